// Reading, checking and running corvane's command line.
#include "client/client_cli.h"

#include "client/client_send.h"
#include "client/streams.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/patterns.h"
#include "shared/protocol.h"
#include "shared/report.h"
#include "shared/scanner.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tls.h"
#include "shared/utils.h"
#include "shared/version.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <getopt.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <wordexp.h>

namespace {

// Turns argv and three CORVANE_ environment variables into a ClientCommandLine, validates it and
// runs the transfer it describes. Reading and checking print nothing: they collect messages in
// order and return CLI_RUN to go on, or an exit status to stop. client_cli_main then sets the log
// level, prints the messages, applies the network limits, hands the Config to a session and
// reports the figures. client_cli_check has to follow client_cli_read, since combinations such as
// -f with -c can be judged only once all arguments are known, in whatever order they came.
constexpr int COMPRESSION_LEVEL_MIN = 1;
constexpr int COMPRESSION_LEVEL_MAX = 22;
// client_cli_read puts this into the Config, and a -c without a level leaves it there.
constexpr int DEFAULT_COMPRESSION_LEVEL = 5;
// Both ends are allowed: --delta-block accepts 1k as well as 64k.
constexpr uint64_t DELTA_BLOCK_MIN = 1024;
constexpr uint64_t DELTA_BLOCK_MAX = 65536;
constexpr uint64_t DELTA_MAX_MIN = 16384;
// The largest KB/s value whose byte count (times 1024) fits in 64 bits.
constexpr uint64_t BWLIMIT_MAX_KB = 18014398509481983ULL;

constexpr int PORT_MAX = 65535;

// The result of an option reader for an argument it does not know.
constexpr int UNHANDLED = -2;

// The attribute lets the compiler check the arguments of each call against its format string.
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        return {};
    // The length does not count the closing null, so at most 1023 characters fit; from 1024 on the
    // buffer holds a cut text.
    if (static_cast<size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(length));
    // Longer than the buffer (a long argument quoted back): format once more at size.
    std::string text(static_cast<size_t>(length), '\0');
    // The first vsnprintf used up args, so the list has to be started again.
    va_start(args, format);
    // The extra byte is for the closing null, which lands on the string's own terminator.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// One pass over the arguments: collects what is to be said into the command line.
struct Reader {
    ClientCommandLine *cli;
    Config *config;
    // Indexes into argv rather than texts, so that they can be compared with level_candidate.
    // Index 0 is the program name, which is why 0 can stand for no candidate there.
    int positional[2] = {0, 0};
    int positional_count = 0;
    // A number after -c or -z outside 1-22 is scanned as a positional argument (a
    // source named 2024); it was meant as the level when it leaves one positional too
    // many.
    int level_candidate = 0;

    void say(ClientCliMessage::Kind kind, std::string text) {
        cli->messages.push_back({kind, std::move(text)});
    }
    // A log line, shown only when -v came earlier (the level is still WARN before it).
    void note(std::string text) {
        if (cli->options.verbose)
            say(ClientCliMessage::LOG_INFO, std::move(text));
    }
    // Returns the exit status, so a caller can record the text and stop in one return statement.
    // Nothing is shown before client_cli_print runs.
    int fail(std::string text) {
        say(ClientCliMessage::TEXT, std::move(text));
        return 1;
    }
    int fail_with_help(std::string text) {
        say(ClientCliMessage::TEXT, std::move(text));
        say(ClientCliMessage::HELP, {});
        return 1;
    }
    int fail_memory() { return fail("Error: out of memory\n"); }
};

// Decimal digits only, the whole text, without overflow.
bool parse_digits(const char *text, size_t length, uint64_t *out) {
    if (length == 0)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        // Signs and blanks are refused here, which strtoull would let pass.
        if (text[i] < '0' || text[i] > '9')
            return false;
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, since the product would wrap. With value 1844674407370955161 a
        // digit 5 still fits and gives the largest 64-bit number, while a digit 6 lowers the bound
        // to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// A port: decimal 1-65535. False after saying why.
bool parse_port(Reader &r, const char *option, const char *text, int *port) {
    uint64_t value = 0;
    // Leading zeros pass, so 0080 is port 80; 0 and 65536 do not. On failure *port keeps its old
    // value.
    if (!parse_digits(text, std::strlen(text), &value) || value < 1 || value > PORT_MAX) {
        r.fail(format_text("Error: %s: '%s' is not a port number (1-65535)\n", option, text));
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

// The multiplier of a size suffix (k, K, M, G: powers of 1024), or 0 for none.
uint64_t suffix_multiplier(char suffix) {
    // k is taken in either case, M and G only as capitals. A lower-case m stays part of the number
    // and is then refused by the digit check.
    switch (suffix) {
    case 'k':
    case 'K':
        return uint64_t{1} << 10;
    case 'M':
        return uint64_t{1} << 20;
    case 'G':
        return uint64_t{1} << 30;
    default:
        return 0;
    }
}

// A size in bytes: decimal digits, optionally followed by k, M or G. False after
// saying why.
bool parse_size(Reader &r, const char *option, const char *text, uint64_t *size) {
    size_t length = std::strlen(text);
    // 64k has the multiplier 1024 and leaves the digits 64, which gives 65536. A lone k leaves no
    // digits and is refused. An empty text has no last character to look at, hence the length
    // test.
    uint64_t multiplier = length > 0 ? suffix_multiplier(text[length - 1]) : 0;
    uint64_t value = 0;
    if (!parse_digits(text, multiplier ? length - 1 : length, &value)) {
        r.fail(
            format_text("Error: %s: '%s' is not a size (bytes, optionally followed by k, M or G)\n",
                        option, text));
        return false;
    }
    // Division avoids the overflow it looks for: 17179869183G fits in 64 bits, 17179869184G would
    // be exactly 2^64.
    if (multiplier && value > UINT64_MAX / multiplier) {
        r.fail(format_text("Error: %s: '%s' is too large\n", option, text));
        return false;
    }
    *size = multiplier ? value * multiplier : value;
    return true;
}

// What a --bwlimit value may be.
constexpr const char *BWLIMIT_FORMS =
    "Error: --bwlimit must be a positive number of KB/s, with an optional k, M or G suffix\n";

// A --bwlimit value in bytes per second: a plain number is KB/s, a suffixed one bytes
// (512k, 10M). False after saying why.
bool parse_bwlimit(Reader &r, const char *text, uint64_t *bytes) {
    size_t length = std::strlen(text);
    uint64_t multiplier = length > 0 ? suffix_multiplier(text[length - 1]) : 0;
    if (multiplier != 0) {
        uint64_t value = 0;
        if (!parse_digits(text, length - 1, &value) || value == 0) {
            r.fail(BWLIMIT_FORMS);
            return false;
        }
        if (value > UINT64_MAX / multiplier) {
            r.fail("Error: --bwlimit value too large\n");
            return false;
        }
        *bytes = value * multiplier;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || value == 0) {
        r.fail(BWLIMIT_FORMS);
        return false;
    }
    if (value > BWLIMIT_MAX_KB) {
        r.fail("Error: --bwlimit value too large\n");
        return false;
    }
    *bytes = static_cast<uint64_t>(value) * 1024;
    return true;
}

// A --timeout value: 0 to IO_MAX_TIMEOUT seconds. False after saying why.
bool parse_timeout(Reader &r, const char *text, unsigned *seconds) {
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull accepts a minus sign and returns the wrapped value, so a leading one is refused by
    // itself. end == text catches an empty argument, which would otherwise pass as 0, a valid
    // timeout that means waiting without limit.
    if (end == text || *end != '\0' || errno == ERANGE || text[0] == '-' ||
        value > IO_MAX_TIMEOUT) {
        r.fail(format_text("Error: invalid --timeout '%s' (must be 0-%u seconds)\n", text,
                           IO_MAX_TIMEOUT));
        return false;
    }
    *seconds = static_cast<unsigned>(value);
    return true;
}

// Replaces *slot by a copy of value, releasing what it held.
bool store_copy(char **slot, const char *value) {
    // The copy is made before the old text is freed, so a failed allocation leaves the slot as it
    // was. An option given twice ends up with its last value.
    char *copy = str_dup(value);
    if (!copy)
        return false;
    std::free(*slot);
    *slot = copy;
    return true;
}

// Grows the array by one element per call; for the first pattern realloc gets a null pointer and
// acts like malloc. If either allocation fails, the array and its count stay as they were and the
// new copy is not leaked.
bool append_pattern(char ***patterns, int *count, const char *value) {
    char *copy = str_dup(value);
    if (!copy)
        return false;
    auto *grown = static_cast<char **>(
        std::realloc(*patterns, sizeof(char *) * static_cast<size_t>(*count + 1)));
    if (!grown) {
        std::free(copy);
        return false;
    }
    grown[*count] = copy;
    *patterns = grown;
    (*count)++;
    return true;
}

// A yes-or-no environment value: 1/0, yes/no, true/false in any case. False for any
// other text.
bool parse_env_flag(const char *text, bool *value) {
    static const char *const YES[] = {"1", "yes", "true"};
    static const char *const NO[] = {"0", "no", "false"};
    for (const char *word : YES)
        if (strcasecmp(text, word) == 0) {
            *value = true;
            return true;
        }
    for (const char *word : NO)
        if (strcasecmp(text, word) == 0) {
            *value = false;
            return true;
        }
    return false;
}

// The level that may follow -c: a signed decimal number that fills the whole argument.
bool parse_level(const char *text, int *level) {
    char *end = nullptr;
    // Text with something after the digits, such as 5x, or a path is no level and stays the next
    // argument. The range is not judged here, because read_switch treats values outside it in its
    // own way.
    long value = std::strtol(text, &end, 10);
    if (*end != '\0')
        return false;
    *level = static_cast<int>(value);
    return true;
}

// Used for an argument that read_switch had set aside as a possible path. parse_level accepted the
// same text there, so its result needs no test here.
int level_out_of_range(Reader &r, const char *text) {
    int level = 0;
    (void)parse_level(text, &level);
    return r.fail(format_text("Error: compression level %d is out of range (1-22)\n", level));
}

// -c or -z: compression, with the level given in the same argument (attached: "-c5",
// "-ac5") or in the next one (next, null when there is none; *i moves past a level
// taken). A next argument is the level when it is a number in range or starts with "-";
// another number is scanned as a positional argument (a source named 2024), and was
// meant as the level when it leaves one positional too many.
int read_compression(Reader &r, const char *option, const char *attached, const char *next,
                     int *i) {
    Config *c = r.config;
    c->use_compression = true;
    r.note("Enabled Compression");
    int level = 0;
    if (attached) {
        if (!parse_level(attached, &level))
            return r.fail(format_text("Error: %s: '%s' is not a compression level (1-22)\n", option,
                                      attached));
        c->compression_level = level;
        r.note(format_text("Set Compression level to %d", level));
    } else if (next && parse_level(next, &level)) {
        bool in_range = level >= COMPRESSION_LEVEL_MIN && level <= COMPRESSION_LEVEL_MAX;
        if (in_range || next[0] == '-') {
            c->compression_level = level;
            r.note(format_text("Set Compression level to %d", level));
            ++*i;
        } else {
            r.level_candidate = *i;
        }
    }
    return CLI_RUN;
}

// The options without a value. CLI_RUN to go on, an exit status, or UNHANDLED.
int read_switch(Reader &r, const char *arg) {
    Config *c = r.config;
    ClientOptions &run = r.cli->options;
    auto is = [arg](const char *name) { return std::strcmp(arg, name) == 0; };
    if (is("--help") || is("-h")) {
        r.say(ClientCliMessage::HELP, {});
        return 0;
    } else if (is("--version")) {
        r.say(ClientCliMessage::VERSION, {});
        return 0;
    } else if (is("-a") || is("--archive")) {
        c->use_compression = true;
        c->use_multithreading = true;
        c->use_metadata = true;
        r.note("Enabled archive mode (-c -m -M)");
    } else if (is("-n") || is("--dry-run")) {
        c->dry_run = true;
    } else if (is("--delete")) {
        c->use_delete = true;
    } else if (is("--incremental")) {
        c->use_incremental = true;
    } else if (is("--delta")) {
        c->use_delta = true;
    } else if (is("--partial")) {
        c->use_partial = true;
    } else if (is("--save-to-disk")) {
        c->save_to_disk = true;
    } else if (is("-l") || is("--links")) {
        c->use_links = true;
    } else if (is("-S") || is("--sparse")) {
        c->use_sparse = true;
    } else if (is("--checksum")) {
        c->use_checksum = true;
    } else if (is("-x") || is("--one-file-system")) {
        c->one_file_system = true;
    } else if (is("-H") || is("--hard-links")) {
        c->use_hard_links = true;
    } else if (is("-D")) {
        c->use_devices = true;
        c->use_specials = true;
    } else if (is("--devices")) {
        c->use_devices = true;
    } else if (is("--specials")) {
        c->use_specials = true;
    } else if (is("-X") || is("--xattrs")) {
        c->use_xattrs = true;
    } else if (is("-A") || is("--acls")) {
        c->use_acls = true;
    } else if (is("-M") || is("--preserve")) {
        c->use_metadata = true;
        r.note("Enabled metadata preservation");
    } else if (is("-f") || is("--sendfile")) {
        c->use_sendfile = true;
        r.note("Enabled sendfile");
    } else if (is("-m")) {
        c->use_multithreading = true;
        r.note("Enabled Multithreading");
    } else if (is("-s")) {
        c->use_chunk_serialization = true;
        r.note("Enabled Chunk Serialization");
    } else if (is("--progress")) {
        c->show_progress = true;
    } else if (is("--tls")) {
        c->use_tls = true;
    } else if (is("-v") || is("--verbose")) {
        run.verbose = true;
    } else if (is("-i") || is("--itemize")) {
        run.itemize = true;
    } else if (is("--stats")) {
        run.stats = true;
    } else if (is("-q") || is("--quiet")) {
        run.quiet = true;
    } else {
        return UNHANDLED;
    }
    return CLI_RUN;
}

// The readers of the valued options that check more than a number: CLI_RUN to go on,
// or an exit status.

int read_include(Reader &r, const char *value) {
    size_t length = std::strlen(value);
    if (length > 0 && value[length - 1] == '/')
        return r.fail(format_text("Error: --include: '%s' is a directory pattern; only "
                                  "--exclude takes those\n",
                                  value));
    if (!append_pattern(&r.config->include_patterns, &r.config->include_count, value))
        return r.fail_memory();
    return CLI_RUN;
}

// A size that must lie in [min, max]: one outside is refused ("<option> value <n>
// <complaint>") with status 1.
int read_bounded_size(Reader &r, const char *option, const char *value, uint64_t min, uint64_t max,
                      const char *complaint, uint64_t *size) {
    uint64_t given = 0;
    if (!parse_size(r, option, value, &given))
        return 1;
    if (given < min || given > max)
        return r.fail(format_text("Error: %s value %llu %s\n", option,
                                  static_cast<unsigned long long>(given), complaint));
    *size = given;
    return CLI_RUN;
}

int read_server_host(Reader &r, const char *value) {
    std::string host = value;
    // An IPv6 address may come in brackets, as in URLs.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty())
        return r.fail("Error: --server-host: the host is empty\n");
    r.config->server_host = std::move(host);
    return CLI_RUN;
}

// The number of streams: 1 to STREAMS_MAX.
int read_streams(Reader &r, const char *value) {
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || n < 1 || n > STREAMS_MAX)
        return r.fail(
            format_text("Error: invalid --streams '%s' (must be 1-%d)\n", value, STREAMS_MAX));
    r.cli->options.streams = static_cast<int>(n);
    return CLI_RUN;
}

// The version offered first; 1.2.0 forces the per-file check exchange.
int read_protocol(Reader &r, const char *value) {
    if (protocol_minor_of(value) < 0)
        return r.fail(format_text("Error: invalid --protocol '%s' (must be %s, %s or %s)\n", value,
                                  PROTOCOL_VERSION_1_4, PROTOCOL_VERSION_1_3, PROTOCOL_VERSION));
    if (!store_copy(&r.config->version, value))
        return r.fail_memory();
    return CLI_RUN;
}

// Splits text into words as a shell would (quotes, backslashes, variables), without
// running one. False with *why set when it cannot be split or asks for a command.
bool split_command(const char *text, std::vector<std::string> *words, const char **why) {
    wordexp_t result{};
    int status = wordexp(text, &result, WRDE_NOCMD);
    switch (status) {
    case 0:
        break;
    case WRDE_BADCHAR:
        *why = "a special character (one of |&;<>(){}) needs quotes";
        return false;
    case WRDE_CMDSUB:
        *why = "command substitution is not run";
        return false;
    case WRDE_SYNTAX:
        *why = "unbalanced quotes";
        return false;
    case WRDE_NOSPACE:
        wordfree(&result);
        *why = "out of memory";
        return false;
    default:
        *why = "it cannot be split into words";
        return false;
    }
    try {
        for (size_t i = 0; i < result.we_wordc; i++)
            words->emplace_back(result.we_wordv[i]);
    } catch (const std::bad_alloc &) {
        wordfree(&result);
        *why = "out of memory";
        return false;
    }
    wordfree(&result);
    return true;
}

// --exclude-from or --include-from: the patterns of a file, one a line.
int read_pattern_file(Reader &r, const char *option, const char *path) {
    std::vector<std::string> lines;
    std::string error;
    if (!pattern_file_read(path, &lines, &error))
        return r.fail(format_text("Error: %s %s: %s\n", option, path, error.c_str()));
    bool exclude = std::strcmp(option, "--exclude-from") == 0;
    for (const std::string &line : lines) {
        if (exclude) {
            if (!append_pattern(&r.config->exclude_patterns, &r.config->exclude_count,
                                line.c_str()))
                return r.fail_memory();
        } else {
            int status = read_include(r, line.c_str());
            if (status != CLI_RUN)
                return status;
        }
    }
    return CLI_RUN;
}

// --files-from: the paths below the source to send, one a line ("-": standard input).
int read_files_from(Reader &r, const char *path) {
    std::vector<std::string> lines;
    std::string error;
    if (!pattern_file_read(path, &lines, &error))
        return r.fail(format_text("Error: --files-from %s: %s\n", path, error.c_str()));
    Config *c = r.config;
    c->use_files_from = true;
    for (const std::string &line : lines) {
        bool dotdot = false;
        std::string plain = pattern_list_path(line, &dotdot);
        if (dotdot)
            return r.fail(format_text("Error: --files-from %s: '%s' leaves the source "
                                      "directory\n",
                                      path, line.c_str()));
        if (plain.empty())
            return r.fail(format_text("Error: --files-from %s: '%s' names the source directory "
                                      "itself (list what is in it)\n",
                                      path, line.c_str()));
        c->files_from.push_back(std::move(plain));
    }
    return CLI_RUN;
}

// -e or --rsh: the remote shell command, split into words as a shell would (quotes,
// backslashes, variables) without running one; command substitution is refused.
int read_rsh(Reader &r, const char *option, const char *value) {
    std::vector<std::string> words;
    const char *why = nullptr;
    if (!split_command(value, &words, &why))
        return r.fail(format_text("Error: %s '%s': %s\n", option, value, why));
    if (words.empty())
        return r.fail(format_text("Error: %s: the command is empty\n", option));
    r.cli->options.rsh = std::move(words);
    return CLI_RUN;
}

// The options that take the next argument as their value. CLI_RUN to go on, an exit
// status, or UNHANDLED. One branch per option, all in one chain so that a new option is
// one more branch beside the others; hence longer than most functions.
int read_valued(Reader &r, const char *arg, const char *value) {
    Config *c = r.config;
    ClientOptions &run = r.cli->options;
    auto is = [arg](const char *name) { return std::strcmp(arg, name) == 0; };
    if (is("-p")) {
        if (!parse_port(r, arg, value, &c->ssh_port))
            return 1;
        r.cli->ssh_port_given = true;
    } else if (is("--exclude")) {
        if (!append_pattern(&c->exclude_patterns, &c->exclude_count, value))
            return r.fail_memory();
    } else if (is("--include")) {
        return read_include(r, value);
    } else if (is("--max-size")) {
        if (!parse_size(r, arg, value, &c->max_size))
            return 1;
    } else if (is("--min-size")) {
        if (!parse_size(r, arg, value, &c->min_size))
            return 1;
    } else if (is("--delta-block")) {
        uint64_t size = c->delta_block_size;
        int status = read_bounded_size(r, arg, value, DELTA_BLOCK_MIN, DELTA_BLOCK_MAX,
                                       "is out of range (1024-65536)", &size);
        c->delta_block_size = static_cast<uint32_t>(size); // at most DELTA_BLOCK_MAX
        return status;
    } else if (is("--delta-max")) {
        return read_bounded_size(r, arg, value, DELTA_MAX_MIN, UINT64_MAX,
                                 "is too small (at least 16384)", &c->delta_max_file_size);
    } else if (is("--source-dir")) {
        if (!store_copy(&c->send_directory, value))
            return r.fail_memory();
    } else if (is("--dest-dir")) {
        if (!store_copy(&c->receive_root_directory, value))
            return r.fail_memory();
    } else if (is("--partial-dir")) {
        // Relative to each target's directory, and never above it.
        if (!config_partial_dir_valid(value))
            return r.fail(format_text("Error: --partial-dir '%s' must be a relative path "
                                      "without '..' components\n",
                                      value));
        c->use_partial = true;
        c->partial_dir.assign(value);
    } else if (is("--server-host")) {
        return read_server_host(r, value);
    } else if (is("--server-port")) {
        if (!parse_port(r, arg, value, &c->server_port))
            return 1;
    } else if (is("--bwlimit")) {
        if (!parse_bwlimit(r, value, &run.bwlimit))
            return 1;
        r.note(format_text("Set bandwidth limit to %llu KB/s",
                           static_cast<unsigned long long>(run.bwlimit / 1024)));
    } else if (is("--timeout")) {
        if (!parse_timeout(r, value, &run.timeout))
            return 1;
    } else if (is("--chunk-size")) {
        uint64_t size = 0;
        if (!parse_size(r, arg, value, &size))
            return 1;
        if (size != 0)
            c->chunk_size = size;
    } else if (is("--cert")) {
        if (!store_copy(&c->tls_cert, value))
            return r.fail_memory();
    } else if (is("--key")) {
        if (!store_copy(&c->tls_key, value))
            return r.fail_memory();
    } else if (is("--ca")) {
        if (!store_copy(&c->tls_ca, value))
            return r.fail_memory();
    } else if (is("--json")) {
        run.json_path = value;
    } else if (is("--protocol")) {
        return read_protocol(r, value);
    } else if (is("--exclude-from") || is("--include-from")) {
        return read_pattern_file(r, arg, value);
    } else if (is("--files-from")) {
        return read_files_from(r, value);
    } else if (is("-e") || is("--rsh")) {
        return read_rsh(r, arg, value);
    } else if (is("--streams")) {
        return read_streams(r, value);
    } else if (is("--server-path")) {
        if (value[0] == '\0')
            return r.fail("Error: --server-path: the path is empty\n");
        run.server_path = value;
    } else {
        return UNHANDLED;
    }
    return CLI_RUN;
}

// The options getopt_long knows. Every long option has a code of its own (LONG_BASE +
// its index), so that a refusal can name the form that was given; the readers take the
// canonical name in name.
constexpr int LONG_BASE = 256;
struct OptionName {
    const char *long_name; // without "--", or null
    char short_name;       // or 0
    int has_arg;           // no_argument, required_argument
};
constexpr OptionName OPTIONS[] = {
    {"help", 'h', no_argument},
    {"version", 0, no_argument},
    {"archive", 'a', no_argument},
    {"dry-run", 'n', no_argument},
    {"delete", 0, no_argument},
    {"incremental", 0, no_argument},
    {"delta", 0, no_argument},
    {"partial", 0, no_argument},
    {"save-to-disk", 0, no_argument},
    {"links", 'l', no_argument},
    {"preserve", 'M', no_argument},
    {"one-file-system", 'x', no_argument},
    {"checksum", 0, no_argument},
    {"sparse", 'S', no_argument},
    {"hard-links", 'H', no_argument},
    {nullptr, 'D', no_argument},
    {"devices", 0, no_argument},
    {"specials", 0, no_argument},
    {"xattrs", 'X', no_argument},
    {"acls", 'A', no_argument},
    {"sendfile", 'f', no_argument},
    {nullptr, 'm', no_argument},
    {nullptr, 's', no_argument},
    {"progress", 0, no_argument},
    {"tls", 0, no_argument},
    {"verbose", 'v', no_argument},
    {"itemize", 'i', no_argument},
    {"stats", 0, no_argument},
    {"quiet", 'q', no_argument},
    {nullptr, 'c', optional_argument},
    {nullptr, 'z', optional_argument},
    {nullptr, 'p', required_argument},
    {"exclude", 0, required_argument},
    {"include", 0, required_argument},
    {"exclude-from", 0, required_argument},
    {"include-from", 0, required_argument},
    {"files-from", 0, required_argument},
    {"max-size", 0, required_argument},
    {"min-size", 0, required_argument},
    {"delta-block", 0, required_argument},
    {"delta-max", 0, required_argument},
    {"partial-dir", 0, required_argument},
    {"source-dir", 0, required_argument},
    {"dest-dir", 0, required_argument},
    {"bwlimit", 0, required_argument},
    {"chunk-size", 0, required_argument},
    {"cert", 0, required_argument},
    {"key", 0, required_argument},
    {"ca", 0, required_argument},
    {"server-host", 0, required_argument},
    {"server-port", 0, required_argument},
    {"json", 0, required_argument},
    {"timeout", 0, required_argument},
    {"protocol", 0, required_argument},
    {"rsh", 'e', required_argument},
    {"server-path", 0, required_argument},
    {"streams", 'P', required_argument},
};
constexpr size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// The name the readers know an option by: "--name" where it has a long form, else "-x".
std::string canonical_name(const OptionName &o) {
    return o.long_name ? std::string("--") + o.long_name : std::string("-") + o.short_name;
}

// The option getopt_long returned as code: a short option character or LONG_BASE + index.
const OptionName *option_of(int code) {
    if (code >= LONG_BASE && static_cast<size_t>(code - LONG_BASE) < OPTION_COUNT)
        return &OPTIONS[code - LONG_BASE];
    for (const OptionName &o : OPTIONS)
        if (o.short_name != 0 && o.short_name == code)
            return &o;
    return nullptr;
}

// The name of the option as the user gave it (for a long one, the text up to "=").
std::string given_name(int code, char **argv, int index) {
    if (code >= LONG_BASE || code == 0) {
        std::string arg = index >= 1 ? argv[index] : "";
        size_t equals = arg.find('=');
        return equals == std::string::npos ? arg : arg.substr(0, equals);
    }
    return std::string("-") + static_cast<char>(code);
}

// getopt_long's tables: the short options ("+" keeps the order of the arguments, so that
// positionals are met where they stand; ":" reports a missing value apart) and the long
// ones.
struct OptionTables {
    std::string short_options = "+:";
    std::vector<option> long_options;
    OptionTables() {
        for (size_t i = 0; i < OPTION_COUNT; i++) {
            const OptionName &o = OPTIONS[i];
            if (o.short_name) {
                short_options += o.short_name;
                if (o.has_arg == required_argument)
                    short_options += ':';
                else if (o.has_arg == optional_argument)
                    short_options += "::";
            }
            if (o.long_name)
                long_options.push_back(
                    {o.long_name, o.has_arg, nullptr, LONG_BASE + static_cast<int>(i)});
        }
        long_options.push_back({nullptr, 0, nullptr, 0});
    }
};

// A positional argument at argv[index].
int read_positional(Reader &r, char **argv, int index) {
    if (r.positional_count >= 2) {
        if (r.level_candidate != 0 &&
            (r.positional[0] == r.level_candidate || r.positional[1] == r.level_candidate))
            return level_out_of_range(r, argv[r.level_candidate]);
        return r.fail_with_help(format_text("Unexpected argument: %s\n", argv[index]));
    }
    r.positional[r.positional_count++] = index;
    return CLI_RUN;
}

// One option that getopt_long returned (code, with its value in optarg).
int read_option(Reader &r, int argc, char **argv, int code, int element) {
    if (code == '?') {
        // An unknown option, or a long one given a value it does not take.
        std::string name = given_name(optopt, argv, element);
        if (optopt >= LONG_BASE)
            return r.fail_with_help(format_text("Error: %s takes no value\n", name.c_str()));
        return r.fail_with_help(format_text("Unknown option: %s\n", name.c_str()));
    }
    if (code == ':') {
        std::string name = given_name(optopt, argv, element);
        return r.fail_with_help(format_text("Error: %s needs a value\n", name.c_str()));
    }
    const OptionName *o = option_of(code);
    if (!o)
        return r.fail_with_help(format_text("Unknown option: %s\n", argv[element]));
    std::string name = canonical_name(*o);
    if (o->short_name == 'c' || o->short_name == 'z') {
        const char *next = optind < argc ? argv[optind] : nullptr;
        return read_compression(r, name.c_str(), optarg, next, &optind);
    }
    if (o->has_arg == no_argument) {
        int status = read_switch(r, name.c_str());
        return status == UNHANDLED
                   ? r.fail_with_help(format_text("Unknown option: %s\n", name.c_str()))
                   : status;
    }
    int status = read_valued(r, name.c_str(), optarg);
    return status == UNHANDLED ? r.fail_with_help(format_text("Unknown option: %s\n", name.c_str()))
                               : status;
}

// The whole scan: options in order, positional arguments where they stand, and after
// "--" positional arguments only.
int read_arguments(Reader &r, int argc, char **argv) {
    static const OptionTables tables;
    optind = 0; // a new scan: getopt forgets any earlier one
    opterr = 0;
    bool options_over = false;
    while (optind < argc || optind == 0) {
        if (options_over) {
            int status = read_positional(r, argv, optind++);
            if (status != CLI_RUN)
                return status;
            continue;
        }
        int before = optind == 0 ? 1 : optind;
        int code = getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(),
                               nullptr);
        if (code == -1) {
            if (optind > before && std::strcmp(argv[before], "--") == 0) {
                options_over = true;
                continue;
            }
            if (optind >= argc)
                break;
            int status = read_positional(r, argv, optind++);
            if (status != CLI_RUN)
                return status;
            continue;
        }
        // The option came from argv[before] (a bundle is read one letter a call, and a
        // value in the next argument moves optind past both).
        int status = read_option(r, argc, argv, code, before);
        if (status != CLI_RUN)
            return status;
    }
    return CLI_RUN;
}

// A remote path is taken relative to the remote home directory, as scp takes it: the
// remote program starts there, so "dir" and "~/dir" travel as "dir", "~" and "" as ".";
// "~user/dir" travels as "dir" with the remote program started in ~user.
int read_remote_path(Reader &r) {
    Config *c = r.config;
    std::string path = c->receive_root_directory;
    if (path.empty() || path[0] != '~')
        return path.empty() && !store_copy(&c->receive_root_directory, ".") ? r.fail_memory()
                                                                            : CLI_RUN;
    size_t slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    for (char ch : user)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-')
            return r.fail(format_text("Error: '%s' is not a user name (in %s)\n", user.c_str(),
                                      path.c_str()));
    if (!user.empty() && user[0] == '-')
        return r.fail(
            format_text("Error: '%s' is not a user name (in %s)\n", user.c_str(), path.c_str()));
    r.cli->options.remote_home_user = user;
    if (!store_copy(&c->receive_root_directory, rest.empty() ? "." : rest.c_str()))
        return r.fail_memory();
    return CLI_RUN;
}

// After the scan: two positional arguments name the source and the destination (which
// may be remote); without any, the environment may name them.
int read_positionals(Reader &r, char **argv, const char *env_source, const char *env_dest) {
    Config *c = r.config;
    if (r.positional_count == 2) {
        if (!store_copy(&c->send_directory, argv[r.positional[0]]) ||
            !store_copy(&c->receive_root_directory, argv[r.positional[1]]))
            return r.fail_memory();
        c->save_to_disk = true;
        config_parse_ssh_dest(c);
        if (c->transport == TRANSPORT_SSH)
            return read_remote_path(r);
    } else if (r.positional_count == 1) {
        if (r.level_candidate != 0 && r.positional[0] == r.level_candidate)
            return level_out_of_range(r, argv[r.level_candidate]);
        return r.fail_with_help("Error: missing destination argument\n");
    } else {
        if (!c->send_directory && env_source && !store_copy(&c->send_directory, env_source))
            return r.fail_memory();
        if (!c->receive_root_directory && env_dest &&
            !store_copy(&c->receive_root_directory, env_dest))
            return r.fail_memory();
    }
    return CLI_RUN;
}

// --files-from: notes which listed paths are directories of the source (--delete reaches
// into those), and warns about listed paths the source does not have.
int check_files_from(Reader &r) {
    Config *c = r.config;
    for (const std::string &listed : c->files_from) {
        std::string path = std::strcmp(c->send_directory, ".") == 0
                               ? listed
                               : std::string(c->send_directory) + "/" + listed;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            r.say(ClientCliMessage::WARNING,
                  format_text("--files-from: %s is not in the source (%s)", listed.c_str(),
                              std::strerror(errno)));
        else if (S_ISDIR(st.st_mode))
            c->files_from_directories.push_back(listed);
    }
    return CLI_RUN;
}

} // namespace

void print_usage() {
    std::printf("Usage:\n");
    std::printf("  corvane [options] <source> <destination>\n");
    std::printf("  corvane [options] --source-dir <src> --dest-dir <dst>\n");
    std::printf("\n");
    std::printf("Destination formats:\n");
    std::printf("  user@host:/path     SSH transport (scp-style remote notation)\n");
    std::printf("  host:/path          SSH transport (current user)\n");
    std::printf("  /local/path         TCP transport (requires server on localhost:%d)\n",
                CONFIG_DEFAULT_SERVER_PORT);
    std::printf("\n");
    std::printf("Options:\n");
    std::printf("  -c [level]          Enable compression (level %d-%d, default %d; -c5 or -c 5)\n",
                COMPRESSION_LEVEL_MIN, COMPRESSION_LEVEL_MAX, DEFAULT_COMPRESSION_LEVEL);
    std::printf("  -z [level]          Alias for -c\n");
    std::printf("  -a, --archive       Archive mode (-c -m -M)\n");
    std::printf("  -n, --dry-run       Show what would be transferred\n");
    std::printf("  -p <port>           SSH port (default: %d)\n", CONFIG_DEFAULT_SSH_PORT);
    std::printf("  -e, --rsh <command> Remote shell command with its options (default: ssh)\n");
    std::printf("  --server-path <p>   Path of corvane-server on the remote host\n");
    std::printf("  --progress          Show transfer progress\n");
    std::printf("  --delete            Delete files on receiver not in source\n");
    std::printf("  --exclude <pattern> Exclude files matching pattern (dir/ for a directory)\n");
    std::printf("  --include <pattern> Only include files matching pattern\n");
    std::printf("  --exclude-from <f>  Read exclude patterns from f, one a line\n");
    std::printf("  --include-from <f>  Read include patterns from f, one a line\n");
    std::printf("  --files-from <f>    Send only the paths listed in f (- for standard input)\n");
    std::printf("  --max-size <n>      Skip files larger than n bytes\n");
    std::printf("  --min-size <n>      Skip files smaller than n bytes\n");
    std::printf("  --incremental       Skip files unchanged since last transfer\n");
    std::printf(
        "  --delta             Delta transfer for changed files (requires --incremental)\n");
    std::printf("  --partial           Keep a cut transfer's file as a partial and resume it\n"
                "                      (protocol 1.4.0; not with -s)\n");
    std::printf("  --partial-dir <dir> Keep partials in dir, relative to each target's\n"
                "                      directory (implies --partial)\n");
    std::printf("  --delta-block <n>   Delta block size in bytes, %llu-%llu (default: %u)\n",
                static_cast<unsigned long long>(DELTA_BLOCK_MIN),
                static_cast<unsigned long long>(DELTA_BLOCK_MAX),
                static_cast<unsigned>(CONFIG_DEFAULT_DELTA_BLOCK_SIZE));
    std::printf("  --delta-max <n>     Max file size for delta transfer (default: %llu)\n",
                static_cast<unsigned long long>(CONFIG_DEFAULT_DELTA_MAX_FILE_SIZE));
    std::printf("  -m                  Enable multithreading\n");
    std::printf("  -s                  Enable chunk serialization\n");
    std::printf("  -f                  Enable sendfile (TCP only, not with -c or -s)\n");
    std::printf("  -v, --verbose       Enable debug logging (with times and levels)\n");
    std::printf("  -q, --quiet         Print errors only\n");
    std::printf("  -M, --preserve      Preserve file metadata\n");
    std::printf("  -l, --links         Copy symbolic links as links instead of following them\n");
    std::printf("  -x, --one-file-system  Do not cross into other file systems (mount points\n"
                "                      arrive as empty directories; needs protocol 1.4.0)\n");
    std::printf("  -S, --sparse        Store runs of zeros as holes on the receiver (needs\n"
                "                      protocol 1.4.0)\n");
    std::printf("  -H, --hard-links    Send the names of a file with several links once, the\n"
                "                      others as links to the first (needs protocol 1.4.0)\n");
    std::printf("  -D                  --devices --specials\n");
    std::printf("  --devices           Make device nodes again (a trusted session of a receiver\n"
                "                      running as root only; needs protocol 1.4.0)\n");
    std::printf("  --specials          Make FIFOs and sockets again (needs protocol 1.4.0)\n");
    std::printf("  -X, --xattrs        Copy extended attributes: user.*, and security.* and\n"
                "                      trusted.* in a trusted session of a root receiver (needs\n"
                "                      protocol 1.4.0)\n");
    std::printf("  -A, --acls          Copy POSIX ACLs (needs protocol 1.4.0)\n");
    std::printf("  --checksum          With --incremental, compare files of the same size by a\n"
                "                      hash of their content (reads every file on both\n"
                "                      sides; needs protocol 1.4.0)\n");
    std::printf("  --chunk-size <n>    Chunk size in bytes (default: %llu)\n",
                static_cast<unsigned long long>(CONFIG_DEFAULT_CHUNK_SIZE));
    std::printf("  --source-dir <path> Source directory\n");
    std::printf("  --dest-dir <path>   Destination directory\n");
    std::printf("  --save-to-disk      Write received files to disk\n");
    std::printf("  --server-host <ip>  Server IP address (default: %s)\n",
                CONFIG_DEFAULT_SERVER_HOST);
    std::printf("  --server-port <n>   Server port (default: %d)\n", CONFIG_DEFAULT_SERVER_PORT);
    std::printf("  --bwlimit <KB/s>    Bandwidth limit in kilobytes per second\n");
    std::printf("  --tls               Enable TLS encryption\n");
    std::printf("  --cert <path>       TLS certificate file (PEM)\n");
    std::printf("  --key <path>        TLS private key file (PEM)\n");
    std::printf("  --ca <path>         TLS CA certificate file (PEM)\n");
    std::printf("  --help              Show this help\n");
    std::printf("  --timeout <s>       Give up after s seconds without progress (default: %u,"
                " 0: never)\n",
                IO_DEFAULT_TIMEOUT);
    std::printf("  --version           Show the version and exit (-h: same as --help)\n");
    std::printf("  -i, --itemize       Print one line per file saying what happened to it\n");
    std::printf("  --stats             Print a summary of the run on standard error\n");
    std::printf("  --json <file|->     Write the run's figures as JSON (- for standard output)\n");
    std::printf("  --protocol <v>      Offer protocol version v: %s (default), %s or %s\n",
                PROTOCOL_VERSION_1_4, PROTOCOL_VERSION_1_3, PROTOCOL_VERSION);
    std::printf("  -P, --streams <n>   Send over n connections at once (1-%d, default 1)\n",
                STREAMS_MAX);
    std::printf("\n");
    std::printf("Short options bundle (-aMl, -ac5), long ones take --opt=value or --opt value,\n");
    std::printf("and -- ends the options.\n");
    std::printf("\n");
    std::printf("Patterns: * and ? never match /, ** matches across /. A pattern ending in /\n");
    std::printf("matches directories, which are then not walked (--delete keeps their files\n");
    std::printf("on the receiver); any other pattern matches files only. A pattern starting\n");
    std::printf("with / is anchored at the source directory; one with / elsewhere matches the\n");
    std::printf("path below it; any other pattern matches names at any depth. Sizes and\n");
    std::printf("--bwlimit take the suffixes k, M and G (powers of 1024); a plain --bwlimit\n");
    std::printf("number is KB/s.\n");
    std::printf("\n");
    std::printf("With -P n the files are dealt to n sessions, each on a connection of its own\n");
    std::printf("(n TLS handshakes, n SSH logins; a server counts each connection), and one\n");
    std::printf("more session after them carries the directories and the --delete list;\n");
    std::printf("--bwlimit is shared by the streams. -m is not used with more than one.\n");
    std::printf("\n");
    std::printf("Repeated backups: corvane -a --incremental --delta --delete src /backup\n");
    std::printf("(--incremental skips unchanged files, --delta sends only the changed blocks\n");
    std::printf("of the others; without them every run sends every file again.)\n");
    std::fflush(stdout);
}

int client_cli_read(int argc, char **argv, ClientCommandLine *cli) {
    *cli = ClientCommandLine{};
    const char *env_source = std::getenv("CORVANE_SOURCE_DIR");
    const char *env_dest = std::getenv("CORVANE_DEST_DIR");
    const char *env_save = std::getenv("CORVANE_SAVE_TO_DISK");
    const char *env_rsh = std::getenv("CORVANE_RSH");
    bool save = false;
    bool save_valid = !env_save || env_save[0] == '\0' || parse_env_flag(env_save, &save);
    cli->config.reset(config_create(str_dup(PROTOCOL_VERSION_1_4), nullptr, nullptr, save, false,
                                    false, false, false, DEFAULT_COMPRESSION_LEVEL, false, 0));
    Reader r{cli, cli->config.get()};
    if (!r.config || !r.config->version)
        return r.fail_memory();
    if (!save_valid)
        return r.fail(format_text("Error: CORVANE_SAVE_TO_DISK: '%s' is not a recognised value "
                                  "(1/0, yes/no, true/false)\n",
                                  env_save));
    if (env_rsh && env_rsh[0] != '\0') {
        int status = read_rsh(r, "CORVANE_RSH", env_rsh);
        if (status != CLI_RUN)
            return status;
    }
    int status = read_arguments(r, argc, argv);
    if (status != CLI_RUN)
        return status;
    return read_positionals(r, argv, env_source, env_dest);
}

int client_cli_check(ClientCommandLine *cli) {
    Reader r{cli, cli->config.get()};
    Config *c = r.config;
    if (!c->send_directory || !c->receive_root_directory)
        return r.fail_with_help("Error: source and destination directories are required\n");
    if (cli->ssh_port_given && c->transport != TRANSPORT_SSH)
        return r.fail("Error: -p sets the SSH port, but the destination is not remote "
                      "(user@host:/path); use --server-port for TCP and TLS\n");
    // A ".." component would place files outside the destination root on the receiver.
    bool has_dotdot = false;
    CharPtr plain_source(directory_scanner_normalize_root(c->send_directory, &has_dotdot));
    if (!plain_source)
        return r.fail_memory();
    if (has_dotdot)
        return r.fail(format_text("Error: source path must not contain '..' components: %s\n",
                                  c->send_directory));
    // The plain form gives wire paths in the form the receiver's deletion walk builds.
    std::free(c->send_directory);
    c->send_directory = plain_source.release();
    if (c->use_compression && (c->compression_level < COMPRESSION_LEVEL_MIN ||
                               c->compression_level > COMPRESSION_LEVEL_MAX))
        return r.fail(format_text("Error: compression level %d is out of range (1-22)\n",
                                  c->compression_level));
    if (c->use_sendfile && (c->use_chunk_serialization || c->use_compression))
        return r.fail("Error: -f/--sendfile cannot be combined with -c (compression) or -s "
                      "(chunk serialization)\n");
    if (c->use_sendfile && c->transport == TRANSPORT_SSH)
        return r.fail("Error: -f/--sendfile is not supported with SSH transport\n");
    // The kernel copy writes file contents straight to the socket, past the TLS layer.
    if (c->use_sendfile && c->use_tls)
        return r.fail("Error: -f/--sendfile cannot be combined with --tls\n");
    if (c->use_incremental) {
        if (c->use_chunk_serialization)
            return r.fail("Error: --incremental is not supported with -s (chunk serialization)\n");
        if (!c->use_metadata) {
            r.note("Enabling metadata preservation for --incremental");
            c->use_metadata = true;
        }
    }
    if (c->use_checksum && !c->use_incremental)
        return r.fail("Error: --checksum requires --incremental\n");
    // A hard link must reach the receiving process that saved its first name, and the
    // attributes the one that saved their file: one connection.
    if ((c->use_hard_links || c->use_xattrs || c->use_acls) && r.cli->options.streams > 1) {
        r.note("Sending over one connection: -H, -X and -A do not use --streams");
        r.cli->options.streams = 1;
    }
    if (c->use_delta) {
        if (!c->use_incremental)
            return r.fail("Error: --delta requires --incremental\n");
        if (c->use_chunk_serialization)
            return r.fail("Error: --delta cannot be combined with -s (chunk serialization)\n");
        if (c->use_sendfile)
            return r.fail("Error: --delta cannot be combined with -f (sendfile)\n");
    }
    if (c->use_partial && c->use_chunk_serialization)
        return r.fail("Error: --partial cannot be combined with -s (chunk serialization)\n");
    if (c->use_tls && (!c->tls_cert || !c->tls_key))
        return r.fail("Error: --tls requires --cert and --key\n");
    return check_files_from(r);
}

int client_cli_parse(int argc, char **argv, ClientCommandLine *cli) {
    int status = client_cli_read(argc, argv, cli);
    // The check is skipped after --help, --version or an error. Otherwise --help alone would fail
    // for want of a source and a destination.
    return status == CLI_RUN ? client_cli_check(cli) : status;
}

bool client_cli_print(const std::vector<ClientCliMessage> &messages) {
    bool ok = true;
    for (const ClientCliMessage &m : messages) {
        switch (m.kind) {
        case ClientCliMessage::LOG_INFO:
            log_message(LOG_LEVEL_INFO, "%s", m.text.c_str());
            break;
        case ClientCliMessage::WARNING:
            log_message(LOG_LEVEL_WARNING, "%s", m.text.c_str());
            break;
        case ClientCliMessage::TEXT:
            std::fputs(m.text.c_str(), stderr);
            break;
        case ClientCliMessage::HELP:
            print_usage();
            break;
        case ClientCliMessage::VERSION:
            ok = version_print("corvane", stdout) && ok;
            break;
        }
    }
    return ok;
}

bool client_cli_check_source(const Config *config) {
    const char *path = config->send_directory;
    struct stat st;
    const char *reason = nullptr;
    // stat follows symbolic links, so a link to a directory is accepted as the source.
    if (stat(path, &st) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        reason = std::strerror(ENOTDIR);
    } else {
        // A directory without read permission still passes stat; opening it shows whether it can
        // be listed.
        DIR *dir = opendir(path);
        if (!dir)
            reason = std::strerror(errno);
        else
            closedir(dir);
    }
    if (reason) {
        std::fprintf(stderr, "Error: source directory %s: %s\n", path, reason);
        return false;
    }
    return true;
}

namespace {

struct FileCloser {
    void operator()(FILE *f) const {
        // With --json - the pointer only borrows stdout, which has to stay open for the rest of
        // the program.
        if (f && f != stdout)
            std::fclose(f);
    }
};
using OutPtr = std::unique_ptr<FILE, FileCloser>;

// Runs the session the config asks for; the multithreaded one takes the Config over.
int run_session(ConfigPtr config, const ClientOptions &run) {
    if (run.streams > 1)
        return send_files_streams(config.get(), run.streams, run.bwlimit);
    if (config->use_multithreading)
        return send_files_multithreaded(config.release());
    return send_files(config.get());
}

} // namespace

int client_cli_main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    ClientCommandLine cli;
    int status = client_cli_parse(argc, argv, &cli);
    // The process-wide settings, applied once here: the log level before the messages,
    // which hold log lines only when -v asked for them.
    // Without -v the lines carry neither time nor level; -q leaves errors only.
    if (cli.options.verbose)
        set_log_level(LOG_LEVEL_DEBUG);
    else if (cli.options.quiet)
        set_log_level(LOG_LEVEL_ERROR);
    log_set_plain(!cli.options.verbose);
    if (!client_cli_print(cli.messages) && status == 0)
        status = 1;
    if (status != CLI_RUN)
        return status;
    const ClientOptions &run = cli.options;
    io_set_timeout(run.timeout);
    if (run.bwlimit != 0)
        io_set_bwlimit(run.bwlimit);
    ssh_set_command(run.rsh, run.server_path, run.remote_home_user);
    ConfigPtr config = std::move(cli.config);
    if (config->use_tls)
        (void)tls_global_init(); // OpenSSL 3 needs no set-up: always true

    // The JSON file is opened before anything happens, so that a run whose report
    // cannot be written does not start.
    OutPtr json_out;
    if (!run.json_path.empty()) {
        json_out.reset(run.json_path == "-" ? stdout : std::fopen(run.json_path.c_str(), "w"));
        if (!json_out) {
            std::fprintf(stderr, "Error: --json %s: %s\n", run.json_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    report_begin(run.itemize, config->use_delete);
    const bool dry_run = config->dry_run;
    const std::string version = config->version ? config->version : PROTOCOL_VERSION;

    if (!client_cli_check_source(config.get())) {
        status = 1;
    } else {
        if (!config->save_to_disk && !dry_run && !run.quiet)
            std::fputs("Note: --save-to-disk is not set: the receiver will read the files and "
                       "drop them (nothing is stored or deleted)\n",
                       stderr);
        status = run_session(std::move(config), run);
    }
    log_repeated_summary();

    // The exit status the system reports: -1 becomes 255.
    int exit_status = status & 0xff;
    if (run.stats || json_out) {
        std::fflush(stdout);
        ReportFigures figures = report_figures();
        if (run.stats)
            report_print_stats(figures, stderr);
        if (json_out) {
            // The version the session spoke, once a server accepted one, else the offer.
            const char *spoken = send_session_version();
            std::string json =
                report_json(figures, exit_status, spoken ? spoken : version.c_str(), dry_run);
            if (json.empty() || std::fprintf(json_out.get(), "%s\n", json.c_str()) < 0 ||
                std::fflush(json_out.get()) != 0) {
                std::fprintf(stderr, "Error: --json %s: the report could not be written\n",
                             run.json_path.c_str());
                if (exit_status == 0)
                    exit_status = 1;
            }
        }
    }
    return exit_status;
}
