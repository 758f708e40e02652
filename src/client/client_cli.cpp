// Reading, checking and running corvane's command line.
#include "client/client_cli.h"

#include "client/client_send.h"
#include "client/report.h"
#include "client/scanner.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/transport_tls.h"
#include "shared/utils.h"
#include "shared/version.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr int COMPRESSION_LEVEL_MIN = 1;
constexpr int COMPRESSION_LEVEL_MAX = 22;
constexpr int DEFAULT_COMPRESSION_LEVEL = 5;
constexpr uint64_t DELTA_BLOCK_MIN = 1024;
constexpr uint64_t DELTA_BLOCK_MAX = 65536;
constexpr uint64_t DELTA_MAX_MIN = 16384;
// The largest KB/s value whose byte count (times 1024) fits in 64 bits.
constexpr uint64_t BWLIMIT_MAX_KB = 18014398509481983ULL;

constexpr int PORT_MAX = 65535;

// The result of an option reader for an argument it does not know.
constexpr int UNHANDLED = -2;

// Options that take a value: one standing last is reported as missing its value.
constexpr const char *VALUE_OPTIONS[] = {
    "-p",         "--exclude",     "--include",     "--max-size",
    "--min-size", "--delta-block", "--delta-max",   "--source-dir",
    "--dest-dir", "--bwlimit",     "--chunk-size",  "--cert",
    "--key",      "--ca",          "--server-host", "--server-port",
    "--json",     "--timeout",     "--protocol",
};

bool takes_value(const char *arg) {
    for (const char *name : VALUE_OPTIONS)
        if (std::strcmp(arg, name) == 0)
            return true;
    return false;
}

std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char *format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (length < 0)
        return {};
    if (static_cast<size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(length));
    // Longer than the buffer (a long argument quoted back): format once more at size.
    std::string text(static_cast<size_t>(length), '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// One pass over the arguments: collects what is to be said into the command line.
struct Reader {
    ClientCommandLine *cli;
    Config *config;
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
        if (text[i] < '0' || text[i] > '9')
            return false;
        unsigned digit = static_cast<unsigned>(text[i] - '0');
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
    if (!parse_digits(text, std::strlen(text), &value) || value < 1 || value > PORT_MAX) {
        r.fail(format_text("Error: %s: '%s' is not a port number (1-65535)\n", option, text));
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

// The multiplier of a size suffix (k, K, M, G: powers of 1024), or 0 for none.
uint64_t suffix_multiplier(char suffix) {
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
    uint64_t multiplier = length > 0 ? suffix_multiplier(text[length - 1]) : 0;
    uint64_t value = 0;
    if (!parse_digits(text, multiplier ? length - 1 : length, &value)) {
        r.fail(
            format_text("Error: %s: '%s' is not a size (bytes, optionally followed by k, M or G)\n",
                        option, text));
        return false;
    }
    if (multiplier && value > UINT64_MAX / multiplier) {
        r.fail(format_text("Error: %s: '%s' is too large\n", option, text));
        return false;
    }
    *size = multiplier ? value * multiplier : value;
    return true;
}

// A --bwlimit value in bytes per second: a plain number is KB/s, a suffixed one bytes
// (512k, 10M). False after saying why.
bool parse_bwlimit(Reader &r, const char *text, uint64_t *bytes) {
    size_t length = std::strlen(text);
    uint64_t multiplier = length > 0 ? suffix_multiplier(text[length - 1]) : 0;
    if (multiplier != 0) {
        uint64_t value = 0;
        if (!parse_digits(text, length - 1, &value) || value == 0) {
            r.fail("Error: --bwlimit must be a positive integer\n");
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
        r.fail("Error: --bwlimit must be a positive integer\n");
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
    char *copy = str_dup(value);
    if (!copy)
        return false;
    std::free(*slot);
    *slot = copy;
    return true;
}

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

bool is_true_text(const char *text) {
    return text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0);
}

// The level that may follow -c: a signed decimal number that fills the whole argument.
bool parse_level(const char *text, int *level) {
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0')
        return false;
    *level = static_cast<int>(value);
    return true;
}

int level_out_of_range(Reader &r, const char *text) {
    int level = 0;
    (void)parse_level(text, &level);
    return r.fail(format_text("Error: compression level %d is out of range (1-22)\n", level));
}

// The options without a value, and -c/-z with the level that may follow (next, null
// when the option stands last; *i moves past a level taken). CLI_RUN to go on, an exit
// status, or UNHANDLED.
int read_switch(Reader &r, const char *arg, const char *next, int *i) {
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
    } else if (is("-c") || is("-z")) {
        c->use_compression = true;
        r.note("Enabled Compression");
        int level = 0;
        if (next && parse_level(next, &level)) {
            bool in_range = level >= COMPRESSION_LEVEL_MIN && level <= COMPRESSION_LEVEL_MAX;
            if (in_range || next[0] == '-') {
                c->compression_level = level;
                r.note(format_text("Set Compression level to %d", level));
                ++*i;
            } else {
                r.level_candidate = *i + 1;
            }
        }
    } else if (is("--save-to-disk")) {
        c->save_to_disk = true;
    } else if (is("-l") || is("--links")) {
        c->use_links = true;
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

// A size that must lie in [min, max]: one outside is warned about ("<option> value <n>
// <complaint>") and leaves *size as it was, so the run goes on with the default.
int read_bounded_size(Reader &r, const char *option, const char *value, uint64_t min, uint64_t max,
                      const char *complaint, uint64_t *size) {
    uint64_t given = 0;
    if (!parse_size(r, option, value, &given))
        return 1;
    if (given >= min && given <= max)
        *size = given;
    else
        r.say(ClientCliMessage::TEXT,
              format_text("Warning: %s value %llu %s, using default\n", option,
                          static_cast<unsigned long long>(given), complaint));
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

// The version offered first; 1.2.0 forces the per-file check exchange.
int read_protocol(Reader &r, const char *value) {
    if (protocol_minor_of(value) < 0)
        return r.fail(format_text("Error: invalid --protocol '%s' (must be %s, %s or %s)\n", value,
                                  PROTOCOL_VERSION_1_4, PROTOCOL_VERSION_1_3, PROTOCOL_VERSION));
    if (!store_copy(&r.config->version, value))
        return r.fail_memory();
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
                                       "out of range", &size);
        c->delta_block_size = static_cast<uint32_t>(size); // at most DELTA_BLOCK_MAX
        return status;
    } else if (is("--delta-max")) {
        return read_bounded_size(r, arg, value, DELTA_MAX_MIN, UINT64_MAX, "too small",
                                 &c->delta_max_file_size);
    } else if (is("--source-dir")) {
        if (!store_copy(&c->send_directory, value))
            return r.fail_memory();
    } else if (is("--dest-dir")) {
        if (!store_copy(&c->receive_root_directory, value))
            return r.fail_memory();
    } else if (is("--partial-dir")) {
        // Relative to each target's directory, and never above it.
        if (!partial_dir_valid(value))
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
    } else {
        return UNHANDLED;
    }
    return CLI_RUN;
}

// One argument (and the value it takes): an option, or a positional argument.
int read_argument(Reader &r, int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    const char *next = *i + 1 < argc ? argv[*i + 1] : nullptr;
    if (!next && takes_value(arg))
        return r.fail_with_help(format_text("Error: %s needs a value\n", arg));
    int status = read_switch(r, arg, next, i);
    if (status != UNHANDLED)
        return status;
    if (next) {
        status = read_valued(r, arg, next);
        if (status != UNHANDLED) {
            ++*i;
            return status;
        }
    }
    if (arg[0] == '-')
        return r.fail_with_help(format_text("Unknown option: %s\n", arg));
    if (r.positional_count >= 2) {
        if (r.level_candidate != 0 &&
            (r.positional[0] == r.level_candidate || r.positional[1] == r.level_candidate))
            return level_out_of_range(r, argv[r.level_candidate]);
        return r.fail_with_help(format_text("Unexpected argument: %s\n", arg));
    }
    r.positional[r.positional_count++] = *i;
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
    std::printf("  -c [level]          Enable compression (level %d-%d, default %d)\n",
                COMPRESSION_LEVEL_MIN, COMPRESSION_LEVEL_MAX, DEFAULT_COMPRESSION_LEVEL);
    std::printf("  -z [level]          Alias for -c\n");
    std::printf("  -a, --archive       Archive mode (-c -m -M)\n");
    std::printf("  -n, --dry-run       Show what would be transferred\n");
    std::printf("  -p <port>           SSH port (default: %d)\n", CONFIG_DEFAULT_SSH_PORT);
    std::printf("  --progress          Show transfer progress\n");
    std::printf("  --delete            Delete files on receiver not in source\n");
    std::printf("  --exclude <pattern> Exclude files matching pattern\n");
    std::printf("  --include <pattern> Only include files matching pattern\n");
    std::printf("  --max-size <n>      Skip files larger than n bytes\n");
    std::printf("  --min-size <n>      Skip files smaller than n bytes\n");
    std::printf("  --incremental       Skip files unchanged since last transfer\n");
    std::printf(
        "  --delta             Delta transfer for changed files (requires --incremental)\n");
    std::printf("  --partial           Keep a cut transfer's file as a partial and resume it\n"
                "                      (requires --incremental; protocol 1.4.0)\n");
    std::printf("  --partial-dir <dir> Keep partials in dir, relative to each target's\n"
                "                      directory (implies --partial)\n");
    std::printf("  --delta-block <n>   Delta block size in bytes (default: %u)\n",
                static_cast<unsigned>(CONFIG_DEFAULT_DELTA_BLOCK_SIZE));
    std::printf("  --delta-max <n>     Max file size for delta transfer (default: %llu)\n",
                static_cast<unsigned long long>(CONFIG_DEFAULT_DELTA_MAX_FILE_SIZE));
    std::printf("  -m                  Enable multithreading\n");
    std::printf("  -s                  Enable chunk serialization\n");
    std::printf("  -f                  Enable sendfile (TCP only, not with -c or -s)\n");
    std::printf("  -v, --verbose       Enable debug logging\n");
    std::printf("  -M, --preserve      Preserve file metadata\n");
    std::printf("  -l, --links         Copy symbolic links as links instead of following them\n");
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
    std::printf("\n");
    std::printf("Patterns: * and ? never match /. A pattern ending in / matches directories,\n");
    std::printf("which are then not walked (--delete keeps their files on the receiver);\n");
    std::printf("a pattern with / elsewhere matches the path below the source directory;\n");
    std::printf("any other pattern matches file names. Sizes and --bwlimit take the\n");
    std::printf("suffixes k, M and G (powers of 1024); a plain --bwlimit number is KB/s.\n");
    std::fflush(stdout);
}

int client_cli_read(int argc, char **argv, ClientCommandLine *cli) {
    *cli = ClientCommandLine{};
    const char *env_source = std::getenv("CORVANE_SOURCE_DIR");
    const char *env_dest = std::getenv("CORVANE_DEST_DIR");
    const char *env_save = std::getenv("CORVANE_SAVE_TO_DISK");
    cli->config.reset(config_create(str_dup(PROTOCOL_VERSION_1_4), nullptr, nullptr,
                                    is_true_text(env_save), false, false, false, false,
                                    DEFAULT_COMPRESSION_LEVEL, false, 0));
    Reader r{cli, cli->config.get()};
    if (!r.config || !r.config->version)
        return r.fail_memory();
    for (int i = 1; i < argc; i++) {
        int status = read_argument(r, argc, argv, &i);
        if (status != CLI_RUN)
            return status;
    }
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
    if (c->use_delta) {
        if (!c->use_incremental)
            return r.fail("Error: --delta requires --incremental\n");
        if (c->use_chunk_serialization)
            return r.fail("Error: --delta cannot be combined with -s (chunk serialization)\n");
        if (c->use_sendfile)
            return r.fail("Error: --delta cannot be combined with -f (sendfile)\n");
    }
    if (c->use_partial && !c->use_incremental)
        return r.fail("Error: --partial requires --incremental\n");
    if (c->use_tls && (!c->tls_cert || !c->tls_key))
        return r.fail("Error: --tls requires --cert and --key\n");
    return CLI_RUN;
}

int client_cli_parse(int argc, char **argv, ClientCommandLine *cli) {
    int status = client_cli_read(argc, argv, cli);
    return status == CLI_RUN ? client_cli_check(cli) : status;
}

bool client_cli_print(const std::vector<ClientCliMessage> &messages) {
    bool ok = true;
    for (const ClientCliMessage &m : messages) {
        switch (m.kind) {
        case ClientCliMessage::LOG_INFO:
            log_message(LOG_LEVEL_INFO, "%s", m.text.c_str());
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
    if (stat(path, &st) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        reason = std::strerror(ENOTDIR);
    } else {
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
        if (f && f != stdout)
            std::fclose(f);
    }
};
using OutPtr = std::unique_ptr<FILE, FileCloser>;

// Runs the session the config asks for; the multithreaded one takes the Config over.
int run_session(ConfigPtr config) {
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
    if (cli.options.verbose)
        set_log_level(LOG_LEVEL_DEBUG);
    if (!client_cli_print(cli.messages) && status == 0)
        status = 1;
    if (status != CLI_RUN)
        return status;
    const ClientOptions &run = cli.options;
    io_set_timeout(run.timeout);
    if (run.bwlimit != 0)
        io_set_bwlimit(run.bwlimit);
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
        if (!config->save_to_disk && !dry_run)
            std::fputs("Note: --save-to-disk is not set: the receiver will read the files and "
                       "drop them (nothing is stored or deleted)\n",
                       stderr);
        status = run_session(std::move(config));
    }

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
