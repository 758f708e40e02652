// The one-line log on standard error.
#include "shared/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unistd.h>
#include <vector>

const char *const log_level_strings[4] = {"DEBUG", "INFO", "WARN", "ERROR"};

static LogLevel current_log_level = LOG_LEVEL_WARNING;
static std::atomic<bool> plain_lines{false};

void log_set_plain(bool plain) { plain_lines.store(plain); }

namespace {

// The status line. The lock is taken only between log_status_begin and log_status_end
// (a process that never shows a status line, such as the server with its forked
// connection processes, never takes it).
constexpr size_t STATUS_MAX_BYTES = 1024;
constexpr char CLEAR_TO_END[] = "\x1b[K";

std::atomic<bool> g_status_active{false};
std::mutex g_status_mutex; // guards the members below and every write while active
bool g_status_shown = false;
char g_status_text[STATUS_MAX_BYTES];
size_t g_status_length = 0;

void write_stderr(const char *text, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a closed terminal: the line has nowhere to go
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// "\r", the status text, then the erasure of whatever an older, longer form left.
void draw_status() {
    char line[STATUS_MAX_BYTES + 8];
    line[0] = '\r';
    std::memcpy(line + 1, g_status_text, g_status_length);
    std::memcpy(line + 1 + g_status_length, CLEAR_TO_END, sizeof CLEAR_TO_END - 1);
    write_stderr(line, 1 + g_status_length + sizeof CLEAR_TO_END - 1);
}

void clear_status() { write_stderr("\r\x1b[K", 4); }

} // namespace

void log_status_begin() { g_status_active.store(true); }

void log_status_show(const char *text, size_t length) {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    g_status_length = length < STATUS_MAX_BYTES ? length : STATUS_MAX_BYTES;
    std::memcpy(g_status_text, text, g_status_length);
    std::fflush(stderr);
    draw_status();
    g_status_shown = true;
}

void log_status_end(const char *text, size_t length) {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    std::fflush(stderr);
    if (length > 0) {
        g_status_length = length < STATUS_MAX_BYTES ? length : STATUS_MAX_BYTES;
        std::memcpy(g_status_text, text, g_status_length);
        draw_status();
        write_stderr("\n", 1);
    } else if (g_status_shown) {
        clear_status();
    }
    g_status_length = 0;
    g_status_shown = false;
    g_status_active.store(false);
}

void log_write_lines(FILE *out, const char *text, size_t length) {
    if (!g_status_active.load()) {
        fwrite(text, 1, length, out);
        return;
    }
    std::lock_guard<std::mutex> lock(g_status_mutex);
    // Output that goes elsewhere than the terminal leaves the status line alone.
    const bool on_terminal = g_status_shown && (out == stderr || isatty(fileno(out)) == 1);
    if (on_terminal) {
        std::fflush(out);
        clear_status();
    }
    fwrite(text, 1, length, out);
    if (on_terminal) {
        std::fflush(out);
        draw_status();
    }
}

void set_log_level(LogLevel level) { current_log_level = level; }

LogLevel log_get_level() { return current_log_level; }

size_t log_escape(const char *text, size_t length, size_t total, char *out, size_t out_size) {
    if (out_size == 0)
        return 0;
    static const char hex[] = "0123456789abcdef";
    // Room kept for the cut marker and its count.
    constexpr size_t MARKER_ROOM = 48;
    size_t budget = out_size > MARKER_ROOM + 1 ? out_size - 1 - MARKER_ROOM : 0;
    size_t used = 0;
    size_t i = 0;
    for (; i < length; i++) {
        auto byte = static_cast<unsigned char>(text[i]);
        char escaped[4];
        size_t n = 0;
        // C1 controls in UTF-8 (U+0080..U+009F) are two bytes: C2 80..C2 9F.
        bool c1 = byte == 0xc2 && i + 1 < length &&
                  (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        if (byte == '\n' || byte == '\r' || byte == '\t' || byte == '\\') {
            escaped[n++] = '\\';
            escaped[n++] = byte == '\n' ? 'n' : byte == '\r' ? 'r' : byte == '\t' ? 't' : '\\';
        } else if (byte < 0x20 || byte == 0x7f || c1) {
            unsigned char value = c1 ? static_cast<unsigned char>(text[i + 1]) : byte;
            escaped[n++] = '\\';
            escaped[n++] = 'x';
            escaped[n++] = hex[value >> 4];
            escaped[n++] = hex[value & 0xf];
        } else {
            escaped[n++] = static_cast<char>(byte);
        }
        if (used + n > budget)
            break;
        std::memcpy(out + used, escaped, n);
        used += n;
        if (c1)
            i++;
    }
    if (i < length || length < total) {
        int marker = snprintf(out + used, out_size - used, "...[cut, %zu bytes in all]", total);
        if (marker > 0)
            used += static_cast<size_t>(marker) < out_size - used ? static_cast<size_t>(marker)
                                                                  : out_size - used - 1;
    }
    out[used] = '\0';
    return used;
}

std::string log_escaped(const char *text) {
    return text ? log_escaped(text, std::strlen(text)) : std::string();
}

std::string log_escaped(const char *text, size_t length) {
    try {
        // Four bytes at most per byte, and the room log_escape keeps for its marker.
        std::string out(length * 4 + 64, '\0');
        out.resize(log_escape(text, length, length, out.data(), out.size()));
        return out;
    } catch (const std::bad_alloc &) {
        return "?";
    }
}

namespace {

void log_write(LogLevel level, const char *format, va_list args, bool forced = false)
    __attribute__((format(printf, 2, 0)));

} // namespace

void log_notice(const char *format, ...) {
    if (current_log_level > LOG_LEVEL_WARNING)
        return;
    va_list args;
    va_start(args, format);
    log_write(LOG_LEVEL_INFO, format, args, true);
    va_end(args);
}

void log_message(LogLevel level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_write(level, format, args);
    va_end(args);
}

namespace {

// The kinds of log_repeated: their summaries, levels and counts.
struct RepeatKind {
    const char *summary;
    LogLevel level;
    unsigned long count;
};
std::mutex repeat_mutex;
std::vector<RepeatKind> repeat_kinds;

void log_write(LogLevel level, const char *format, va_list args, bool forced) {
    if ((!forced && level < current_log_level) || level < LOG_LEVEL_DEBUG ||
        level > LOG_LEVEL_ERROR)
        return;
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The message is formatted first, then escaped and cut into the line, so that a text
    // from the peer can neither forge lines nor send terminal controls, nor make a line
    // of any length. One write carries the whole line, so lines of concurrent threads do
    // not interleave.
    char body[LOG_MAX_MESSAGE + 1];
    int formatted = vsnprintf(body, sizeof body, format, args);
    if (formatted < 0)
        return;
    size_t body_length = static_cast<size_t>(formatted);
    size_t kept = body_length < LOG_MAX_MESSAGE ? body_length : LOG_MAX_MESSAGE;

    char line[LOG_MAX_MESSAGE + 128];
    int prefix = plain_lines.load()
                     ? 0
                     : snprintf(line, sizeof line,
                                "%04d-%02d-%02d %02d:%02d:%02d [%s]: ", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, log_level_strings[level]);
    if (prefix < 0)
        return;
    size_t used = static_cast<size_t>(prefix);
    // Leaves the last byte of line for the newline.
    used += log_escape(body, kept, body_length, line + used, sizeof line - used - 1);
    line[used] = '\n';
    log_write_lines(stderr, line, used + 1);
}

} // namespace

void log_repeated(LogLevel level, const char *summary, const char *format, ...) {
    if (level < current_log_level)
        return;
    bool shown = true;
    {
        std::lock_guard<std::mutex> lock(repeat_mutex);
        RepeatKind *kind = nullptr;
        for (RepeatKind &k : repeat_kinds)
            if (std::strcmp(k.summary, summary) == 0)
                kind = &k;
        if (!kind) {
            try {
                repeat_kinds.push_back({summary, level, 0});
                kind = &repeat_kinds.back();
            } catch (const std::bad_alloc &) {
            }
        }
        if (kind)
            shown = ++kind->count <= LOG_REPEAT_SHOWN;
    }
    if (!shown)
        return;
    va_list args;
    va_start(args, format);
    log_write(level, format, args);
    va_end(args);
}

void log_repeated_summary() {
    std::vector<RepeatKind> kinds;
    {
        std::lock_guard<std::mutex> lock(repeat_mutex);
        kinds.swap(repeat_kinds);
    }
    for (const RepeatKind &k : kinds)
        if (k.count > LOG_REPEAT_SHOWN)
            log_message(k.level, "%lu more %s", k.count - LOG_REPEAT_SHOWN, k.summary);
}
