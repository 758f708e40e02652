// The --progress display: figures fed by the sending threads, redrawn by a thread of its own.
#include "client/progress.h"

#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/scanner.h"
#include "shared/send_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr double MEBIBYTE = 1048576.0;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);
constexpr int DEFAULT_COLUMNS = 80;
constexpr size_t LINE_MAX_BYTES = 1024;
// How long the end of a session waits for the count of the walk's total: a session that
// ends quickly has walked the whole tree itself, so the count is about to end as well.
constexpr auto COUNT_GRACE = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// One display per process, shared by up to three threads: the sending thread feeds the counters,
// ticker redraws the line and counter adds up the total. The atomics are read and written without
// the mutex; the strings and flags used with the condition variables need it.
struct Display {
    bool active = false;
    bool terminal = false;
    bool multithreaded = false;

    // The classic lines: whole wall-clock seconds, every walked byte.
    time_t wall_start = 0;
    time_t last_line = 0;
    uint64_t walked_bytes = 0;

    // The terminal line.
    Clock::time_point start;
    std::atomic<uint64_t> total_bytes{0};
    std::atomic<bool> total_known{false};
    std::atomic<bool> stop_counting{false};
    // done_bytes drives the percentage and the time left, sent_bytes the amount and the rate. They
    // part when a file is unchanged, left out or sent as a delta.
    std::atomic<uint64_t> done_bytes{0};
    std::atomic<uint64_t> sent_bytes{0};
    // The current item, touched only by the sending thread.
    uint64_t item_bytes = 0;
    uint64_t item_streamed = 0;
    bool item_delta = false;

    std::mutex mutex; // guards current, stopping and the writing of lines
    std::condition_variable wake;
    bool stopping = false;
    // Notified once the count is over, whether it succeeded or not; counter_finished is its
    // predicate and changes under the mutex too.
    std::condition_variable counted;
    bool counter_finished = false;
    char current[512] = {};
    std::thread ticker;
    std::thread counter;
};

Display g_display;

void classic_line(bool done) {
    time_t now = std::time(nullptr);
    double rate = 0.0;
    time_t elapsed = now - g_display.wall_start;
    // Within the first second elapsed is 0, and the rate stays 0.0 instead of dividing by zero.
    // Later, 5 MiB after 2 seconds gives 2.5 MB/s.
    if (elapsed > 0)
        rate =
            static_cast<double>(g_display.walked_bytes) / (MEBIBYTE * static_cast<double>(elapsed));
    // Whole lines: a script or a log file reads one figure per line.
    std::fprintf(stderr,
                 done ? "Sent %.1f MB  (%.1f MB/s)  Done.\n" : "Sent %.1f MB  (%.1f MB/s)\n",
                 static_cast<double>(g_display.walked_bytes) / MEBIBYTE, rate);
    std::fflush(stderr);
    g_display.last_line = now;
}

// "512 B", "3.4 KB", "12.0 MB", "1.25 GB" (units of 1024).
void format_bytes(double bytes, char *out, size_t size) {
    if (bytes < 1024.0)
        std::snprintf(out, size, "%.0f B", bytes);
    else if (bytes < MEBIBYTE)
        std::snprintf(out, size, "%.1f KB", bytes / 1024.0);
    else if (bytes < MEBIBYTE * 1024.0)
        std::snprintf(out, size, "%.1f MB", bytes / MEBIBYTE);
    else
        std::snprintf(out, size, "%.2f GB", bytes / (MEBIBYTE * 1024.0));
}

// "0:07", "12:30", "3:02:10".
void format_duration(double seconds, char *out, size_t size) {
    // A negative value is how the caller says the time is unknown. The upper bound is 99:59:59, so
    // hours never take more than two digits.
    if (seconds < 0 || seconds > 359999.0) {
        std::snprintf(out, size, "--:--");
        return;
    }
    // Rounds to the nearest second before splitting, so 59.6 becomes 60 and prints as "1:00", not
    // "0:60".
    auto whole = static_cast<unsigned>(seconds + 0.5);
    if (whole >= 3600)
        std::snprintf(out, size, "%u:%02u:%02u", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(out, size, "%u:%02u", whole / 60, whole % 60);
}

// Asked again at each redraw, so a resized window is followed. A failed query or a width under 20,
// including a reported 0, falls back to 80 columns.
int terminal_columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return DEFAULT_COLUMNS;
}

// Draws the terminal line (through the log, which clears it around every other line and
// draws it again after it); the caller holds the mutex.
void terminal_line(bool done) {
    double elapsed = std::chrono::duration<double>(Clock::now() - g_display.start).count();
    uint64_t sent = g_display.sent_bytes.load();
    uint64_t handled = g_display.done_bytes.load();
    // total_known is loaded before total_bytes, the reverse of the order count_walk stores them
    // in, so a true flag guarantees that the total read is the finished one.
    bool known = g_display.total_known.load();
    uint64_t total = g_display.total_bytes.load();
    double rate = elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0;

    char percent[8] = " --%";
    if (known) {
        // An empty source shows 100%. The total comes from a separate walk, so handled can pass it
        // if files grow meanwhile; the result is then held at 100. Otherwise 750 of 1000 bytes
        // gives 75%.
        uint64_t value = total == 0 || handled >= total ? 100 : handled * 100 / total;
        std::snprintf(percent, sizeof percent, "%3u%%", static_cast<unsigned>(value));
    }
    char sent_text[32], rate_text[32], time_text[32];
    format_bytes(static_cast<double>(sent), sent_text, sizeof sent_text);
    format_bytes(rate, rate_text, sizeof rate_text);

    char line[LINE_MAX_BYTES];
    int length = 0;
    if (done) {
        if (elapsed < 60)
            std::snprintf(time_text, sizeof time_text, "%.2f s", elapsed);
        else
            format_duration(elapsed, time_text, sizeof time_text);
        length = std::snprintf(line, sizeof line, "%s  sent %s in %s  %s/s  Done.", percent,
                               sent_text, time_text, rate_text);
    } else {
        // Stays -1, shown as "--:--", until the total is known and something was handled. The
        // estimate uses handled bytes, not sent ones, so unchanged files count as progress: 250 MB
        // of 1000 MB handled in 10 s leaves 750 / 25 = 30 s, "0:30".
        double left = -1;
        if (known && handled > 0 && elapsed > 0)
            left = static_cast<double>(total > handled ? total - handled : 0) /
                   (static_cast<double>(handled) / elapsed);
        format_duration(left, time_text, sizeof time_text);
        int head = std::snprintf(line, sizeof line, "%s  sent %s  %s/s  %s left  ", percent,
                                 sent_text, rate_text, time_text);
        if (head < 0)
            return;
        // The current file fills what the terminal's width leaves, keeping its end.
        int room = terminal_columns() - 1 - head;
        const char *name = g_display.current;
        int name_length = static_cast<int>(std::strlen(name));
        const char *ellipsis = "";
        // With fewer than 4 columns the ellipsis would leave no place for any of the name, so the
        // name is dropped.
        if (room < 4) {
            name = "";
        } else if (name_length > room) {
            // Skips the front of the name so that its last room - 3 bytes follow the ellipsis:
            // with room 20 and a 50-byte name, 33 bytes are skipped and 17 kept.
            name += name_length - (room - 3);
            while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80)
                name++; // not into the middle of a UTF-8 sequence
            ellipsis = "...";
        }
        length = head + std::snprintf(line + head, sizeof line - static_cast<size_t>(head), "%s%s",
                                      ellipsis, name);
    }
    if (length <= 0)
        return;
    // snprintf returns the length the text would have had, which can exceed the buffer; the clamp
    // keeps the log from reading past the 1023 bytes really written.
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
    if (done)
        log_status_end(line, size);
    else
        log_status_show(line, size);
}

// Holds the mutex while drawing and gives it up only while waiting. The predicate ends the wait as
// soon as stopping is set, without sitting out the interval.
void tick() {
    std::unique_lock<std::mutex> lock(g_display.mutex);
    while (!g_display.stopping) {
        terminal_line(false);
        g_display.wake.wait_for(lock, REDRAW_INTERVAL, [] { return g_display.stopping; });
    }
}

// Walks the source once more to learn the total the fraction is taken of.
void count_walk(const Config *config) {
    DirectoryScannerPtr scanner(send_scanner_create(config, nullptr));
    if (!scanner)
        return;
    directory_scanner_set_quiet(scanner.get(), true); // the session's own walk says it all
    uint64_t bytes = 0;
    while (!g_display.stop_counting.load()) {
        Chunk *chunk = directory_scanner_next(scanner.get());
        if (!chunk) {
            // The total is published only after the whole walk, and before the flag that makes it
            // valid. A walk that is stopped early or has no scanner leaves total_known false, and
            // the line keeps " --%".
            g_display.total_bytes.store(bytes);
            g_display.total_known.store(true);
            return;
        }
        for (int i = 0; i < chunk->element_count; i++)
            bytes += chunk->items[i]->size;
        chunk_destroy(chunk);
    }
}

// Reports the end even when count_walk gave up, so that progress_session_end does not wait out its
// grace period for a count that will never come.
void count_total(const Config *config) {
    count_walk(config);
    std::lock_guard<std::mutex> lock(g_display.mutex);
    g_display.counter_finished = true;
    g_display.counted.notify_all();
}

// std::thread's constructor throws when the system cannot start a thread. Catching that lets the
// transfer go on; *thread then stays not joinable, which the end of the session checks before
// joining.
template <typename Fn> bool start_thread(std::thread *thread, Fn fn) {
    try {
        *thread = std::thread(fn);
        return true;
    } catch (const std::system_error &) {
        return false; // the line is then drawn only at the end
    }
}

} // namespace

void progress_session_begin(const Config *config) {
    // A session still running is closed first: its threads must be joined before the state below
    // is reset and their std::thread objects are assigned again.
    if (g_display.active)
        progress_session_end();
    if (!config || !config->show_progress)
        return;
    g_display.active = true;
    g_display.multithreaded = config->use_multithreading;
    g_display.terminal = isatty(STDERR_FILENO) == 1;
    g_display.wall_start = std::time(nullptr);
    // Zero makes the first chunk print a line at once, since the current time is far more than a
    // second past it.
    g_display.last_line = 0;
    g_display.walked_bytes = 0;
    // Without a terminal no thread is started and the log gets no status line; the classic lines
    // are written directly by progress_chunk_sent and progress_session_end.
    if (!g_display.terminal)
        return;
    g_display.start = Clock::now();
    g_display.total_bytes.store(0);
    g_display.total_known.store(false);
    g_display.stop_counting.store(false);
    g_display.done_bytes.store(0);
    g_display.sent_bytes.store(0);
    g_display.item_bytes = 0;
    g_display.item_streamed = 0;
    g_display.item_delta = false;
    {
        std::lock_guard<std::mutex> lock(g_display.mutex);
        g_display.stopping = false;
        g_display.counter_finished = false;
        g_display.current[0] = '\0';
    }
    log_status_begin(); // before any thread that draws or writes lines starts
    (void)start_thread(&g_display.counter, [config] { count_total(config); });
    (void)start_thread(&g_display.ticker, tick);
}

void progress_session_end() {
    if (!g_display.active)
        return;
    // Cleared first, so a second call, such as the one from ProgressSession's destructor, returns
    // at once.
    g_display.active = false;
    if (!g_display.terminal) {
        if (!g_display.multithreaded)
            classic_line(true);
        return;
    }
    {
        // The wait releases the mutex, so the ticker keeps drawing during the grace period.
        // stopping is set under the same mutex, so the ticker cannot miss it between testing its
        // predicate and going to sleep.
        std::unique_lock<std::mutex> lock(g_display.mutex);
        if (g_display.counter.joinable())
            g_display.counted.wait_for(lock, COUNT_GRACE,
                                       [] { return g_display.counter_finished; });
        g_display.stopping = true;
    }
    // Makes a count that outlasted the grace period stop before its next chunk; the join below
    // waits for at most the chunk in progress.
    g_display.stop_counting.store(true);
    g_display.wake.notify_all();
    if (g_display.ticker.joinable())
        g_display.ticker.join();
    if (g_display.counter.joinable())
        g_display.counter.join();
    std::lock_guard<std::mutex> lock(g_display.mutex);
    // Drawn after both threads are joined, so no redraw can follow the final line.
    terminal_line(true);
}

void progress_chunk_sent(uint64_t chunk_bytes) {
    if (!g_display.active || g_display.terminal || g_display.multithreaded)
        return;
    g_display.walked_bytes += chunk_bytes;
    if (std::time(nullptr) - g_display.last_line >= 1)
        classic_line(false);
}

void progress_item_begin(const char *path, uint64_t bytes) {
    if (!g_display.active || !g_display.terminal)
        return;
    g_display.item_bytes = bytes;
    g_display.item_streamed = 0;
    g_display.item_delta = false;
    std::lock_guard<std::mutex> lock(g_display.mutex);
    // A path longer than 511 bytes loses its end here, and a null path shows as an empty name.
    std::snprintf(g_display.current, sizeof g_display.current, "%s", path ? path : "");
    // A name is shown, never obeyed: control bytes would move the cursor or recolour.
    for (char &c : g_display.current)
        if (c != '\0' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f))
            c = '?';
}

void progress_item_bytes(uint64_t n) {
    if (!g_display.active || !g_display.terminal)
        return;
    g_display.item_streamed += n;
    g_display.done_bytes.fetch_add(n);
    g_display.sent_bytes.fetch_add(n);
}

void progress_item_delta(uint64_t wire_bytes) {
    if (!g_display.active || !g_display.terminal)
        return;
    // The delta adds only its wire bytes to the sent figure; the file's full size reaches
    // done_bytes in progress_item_end. A 10 MB file sent as a 200 KB delta thus counts as 10 MB
    // handled and 200 KB sent.
    g_display.item_delta = true;
    g_display.sent_bytes.fetch_add(wire_bytes);
}

void progress_item_end(bool sent) {
    if (!g_display.active || !g_display.terminal)
        return;
    // What progress_item_bytes has not yet counted: for a 100-byte item with 40 streamed, 60
    // remain. If a file grew and more was streamed than announced, the rest is 0 instead of
    // wrapping round.
    uint64_t rest = g_display.item_bytes > g_display.item_streamed
                        ? g_display.item_bytes - g_display.item_streamed
                        : 0;
    g_display.done_bytes.fetch_add(rest);
    // An unchanged item adds nothing to the sent figure, and a delta has already added its own
    // bytes, so only an item sent whole counts its rest here.
    if (sent && !g_display.item_delta)
        g_display.sent_bytes.fetch_add(rest);
    // With the item cleared, another end without a begin adds nothing.
    g_display.item_bytes = 0;
    g_display.item_streamed = 0;
    g_display.item_delta = false;
}

void progress_left_out(uint64_t bytes) {
    if (!g_display.active || !g_display.terminal)
        return;
    // These bytes are part of the counted total, so they must count as handled for the percentage
    // to reach 100.
    g_display.done_bytes.fetch_add(bytes);
}
