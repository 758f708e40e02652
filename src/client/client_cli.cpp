#include "client/client_cli.h"

#include "client/client_send.h"
#include "client/report.h"
#include "client/scanner.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_tls.h"
#include "shared/utils.h"
#include "shared/version.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

constexpr int COMPRESSION_LEVEL_MIN = 1;
constexpr int COMPRESSION_LEVEL_MAX = 22;
constexpr int DEFAULT_COMPRESSION_LEVEL = 5;
constexpr uint64_t DELTA_BLOCK_MIN = 1024;
constexpr uint64_t DELTA_BLOCK_MAX = 65536;
constexpr uint64_t DELTA_MAX_MIN = 16384;
// The largest KB/s value whose byte count (times 1024) fits in 64 bits.
constexpr uint64_t BWLIMIT_MAX_KB = 18014398509481983ULL;

// The --server-host copy; server_host points at it (or at the built-in default).
char *g_server_host_copy = nullptr;

constexpr int PORT_MAX = 65535;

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

// A port: decimal 1-65535. False after printing why.
bool parse_port(const char *option, const char *text, int *port) {
    uint64_t value = 0;
    if (!parse_digits(text, std::strlen(text), &value) || value < 1 || value > PORT_MAX) {
        std::fprintf(stderr, "Error: %s: '%s' is not a port number (1-65535)\n", option, text);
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
// printing why.
bool parse_size(const char *option, const char *text, uint64_t *size) {
    size_t length = std::strlen(text);
    uint64_t multiplier = length > 0 ? suffix_multiplier(text[length - 1]) : 0;
    uint64_t value = 0;
    if (!parse_digits(text, multiplier ? length - 1 : length, &value)) {
        std::fprintf(stderr,
                     "Error: %s: '%s' is not a size (bytes, optionally followed by k, M or G)\n",
                     option, text);
        return false;
    }
    if (multiplier && value > UINT64_MAX / multiplier) {
        std::fprintf(stderr, "Error: %s: '%s' is too large\n", option, text);
        return false;
    }
    *size = multiplier ? value * multiplier : value;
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

int fail_memory() {
    std::fputs("Error: out of memory\n", stderr);
    return 1;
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
    std::printf("  /local/path         TCP transport (requires server on localhost:8080)\n");
    std::printf("\n");
    std::printf("Options:\n");
    std::printf("  -c [level]          Enable compression (level 1-22, default 5)\n");
    std::printf("  -z [level]          Alias for -c\n");
    std::printf("  -a, --archive       Archive mode (-c -m -M)\n");
    std::printf("  -n, --dry-run       Show what would be transferred\n");
    std::printf("  -p <port>           SSH port (default: 22)\n");
    std::printf("  --progress          Show transfer progress\n");
    std::printf("  --delete            Delete files on receiver not in source\n");
    std::printf("  --exclude <pattern> Exclude files matching pattern\n");
    std::printf("  --include <pattern> Only include files matching pattern\n");
    std::printf("  --max-size <n>      Skip files larger than n bytes\n");
    std::printf("  --min-size <n>      Skip files smaller than n bytes\n");
    std::printf("  --incremental       Skip files unchanged since last transfer\n");
    std::printf(
        "  --delta             Delta transfer for changed files (requires --incremental)\n");
    std::printf("  --delta-block <n>   Delta block size in bytes (default: %d)\n", 8192);
    std::printf("  --delta-max <n>     Max file size for delta transfer (default: %llu)\n",
                268435456ULL);
    std::printf("  -m                  Enable multithreading\n");
    std::printf("  -s                  Enable chunk serialization\n");
    std::printf("  -f                  Enable sendfile (TCP only, not with -c or -s)\n");
    std::printf("  -v, --verbose       Enable debug logging\n");
    std::printf("  -M, --preserve      Preserve file metadata\n");
    std::printf("  -l, --links         Copy symbolic links as links instead of following them\n");
    std::printf("  --chunk-size <n>    Chunk size in bytes (default: %d)\n", 10485760);
    std::printf("  --source-dir <path> Source directory\n");
    std::printf("  --dest-dir <path>   Destination directory\n");
    std::printf("  --save-to-disk      Write received files to disk\n");
    std::printf("  --server-host <ip>  Server IP address (default: 127.0.0.1)\n");
    std::printf("  --server-port <n>   Server port (default: 8080)\n");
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
    std::printf("  --protocol <v>      Offer protocol version v: 1.3.0 (default) or 1.2.0\n");
    std::printf("\n");
    std::printf("Patterns: * and ? never match /. A pattern ending in / matches directories,\n");
    std::printf("which are then not walked (--delete keeps their files on the receiver);\n");
    std::printf("a pattern with / elsewhere matches the path below the source directory;\n");
    std::printf("any other pattern matches file names. Sizes and --bwlimit take the\n");
    std::printf("suffixes k, M and G (powers of 1024); a plain --bwlimit number is KB/s.\n");
    std::fflush(stdout);
}

int client_cli_parse(int argc, char **argv, Config **config_out, ClientRunOptions *run) {
    *config_out = nullptr;
    ClientRunOptions ignored;
    if (!run)
        run = &ignored;
    *run = ClientRunOptions{};
    const char *env_source = std::getenv("CORVANE_SOURCE_DIR");
    const char *env_dest = std::getenv("CORVANE_DEST_DIR");
    const char *env_save = std::getenv("CORVANE_SAVE_TO_DISK");

    ConfigPtr config(config_create(str_dup(PROTOCOL_VERSION_1_3), nullptr, nullptr,
                                   is_true_text(env_save), false, false, false, false,
                                   DEFAULT_COMPRESSION_LEVEL, false, 0));
    if (!config || !config->version)
        return fail_memory();
    Config *c = config.get();

    int positional_args[2] = {0, 0};
    int positional_count = 0;
    bool ssh_port_given = false;
    // A number after -c or -z outside 1-22 is scanned as a positional argument (a source
    // named 2024); it was meant as the level when it leaves one positional too many.
    int level_candidate = 0;
    io_set_timeout(IO_DEFAULT_TIMEOUT);

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        bool has_value = i + 1 < argc;
        auto is = [arg](const char *name) { return std::strcmp(arg, name) == 0; };
        if (!has_value && takes_value(arg)) {
            std::fprintf(stderr, "Error: %s needs a value\n", arg);
            print_usage();
            return 1;
        }

        if (is("--help") || is("-h")) {
            print_usage();
            return 0;
        } else if (is("--version")) {
            return version_print("corvane", stdout) ? 0 : 1;
        } else if (is("-a") || is("--archive")) {
            c->use_compression = true;
            c->use_multithreading = true;
            c->use_metadata = true;
            log_message(LOG_LEVEL_INFO, "Enabled archive mode (-c -m -M)");
        } else if (is("-n") || is("--dry-run")) {
            c->dry_run = true;
        } else if (is("-p") && has_value) {
            if (!parse_port(arg, argv[++i], &c->ssh_port))
                return 1;
            ssh_port_given = true;
        } else if (is("--delete")) {
            c->use_delete = true;
        } else if (is("--exclude") && has_value) {
            if (!append_pattern(&c->exclude_patterns, &c->exclude_count, argv[++i]))
                return fail_memory();
        } else if (is("--include") && has_value) {
            const char *pattern = argv[i + 1];
            size_t length = std::strlen(pattern);
            if (length > 0 && pattern[length - 1] == '/') {
                std::fprintf(stderr,
                             "Error: --include: '%s' is a directory pattern; only --exclude "
                             "takes those\n",
                             pattern);
                return 1;
            }
            if (!append_pattern(&c->include_patterns, &c->include_count, argv[++i]))
                return fail_memory();
        } else if (is("--max-size") && has_value) {
            if (!parse_size(arg, argv[++i], &c->max_size))
                return 1;
        } else if (is("--min-size") && has_value) {
            if (!parse_size(arg, argv[++i], &c->min_size))
                return 1;
        } else if (is("--incremental")) {
            c->use_incremental = true;
        } else if (is("--delta")) {
            c->use_delta = true;
        } else if (is("--delta-block") && has_value) {
            uint64_t value = 0;
            if (!parse_size(arg, argv[++i], &value))
                return 1;
            if (value >= DELTA_BLOCK_MIN && value <= DELTA_BLOCK_MAX)
                c->delta_block_size = static_cast<uint32_t>(value);
            else
                std::fprintf(stderr,
                             "Warning: --delta-block value %llu out of range, using default\n",
                             static_cast<unsigned long long>(value));
        } else if (is("--delta-max") && has_value) {
            uint64_t value = 0;
            if (!parse_size(arg, argv[++i], &value))
                return 1;
            if (value >= DELTA_MAX_MIN)
                c->delta_max_file_size = value;
            else
                std::fprintf(stderr, "Warning: --delta-max value %llu too small, using default\n",
                             static_cast<unsigned long long>(value));
        } else if (is("-c") || is("-z")) {
            c->use_compression = true;
            log_message(LOG_LEVEL_INFO, "Enabled Compression");
            int level = 0;
            if (has_value && parse_level(argv[i + 1], &level)) {
                bool in_range = level >= COMPRESSION_LEVEL_MIN && level <= COMPRESSION_LEVEL_MAX;
                if (in_range || argv[i + 1][0] == '-') {
                    c->compression_level = level;
                    log_message(LOG_LEVEL_INFO, "Set Compression level to %d", level);
                    i++;
                } else {
                    level_candidate = i + 1;
                }
            }
        } else if (is("--source-dir") && has_value) {
            if (!store_copy(&c->send_directory, argv[++i]))
                return fail_memory();
        } else if (is("--dest-dir") && has_value) {
            if (!store_copy(&c->receive_root_directory, argv[++i]))
                return fail_memory();
        } else if (is("--save-to-disk")) {
            c->save_to_disk = true;
        } else if (is("-l") || is("--links")) {
            c->use_links = true;
        } else if (is("-M") || is("--preserve")) {
            c->use_metadata = true;
            log_message(LOG_LEVEL_INFO, "Enabled metadata preservation");
        } else if (is("-f") || is("--sendfile")) {
            c->use_sendfile = true;
            log_message(LOG_LEVEL_INFO, "Enabled sendfile");
        } else if (is("-m")) {
            c->use_multithreading = true;
            log_message(LOG_LEVEL_INFO, "Enabled Multithreading");
        } else if (is("-s")) {
            c->use_chunk_serialization = true;
            log_message(LOG_LEVEL_INFO, "Enabled Chunk Serialization");
        } else if (is("--server-host") && has_value) {
            std::string host = argv[++i];
            // An IPv6 address may come in brackets, as in URLs.
            if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            if (host.empty()) {
                std::fputs("Error: --server-host: the host is empty\n", stderr);
                return 1;
            }
            if (!store_copy(&g_server_host_copy, host.c_str()))
                return fail_memory();
            server_host = g_server_host_copy;
        } else if (is("--server-port") && has_value) {
            if (!parse_port(arg, argv[++i], &server_port))
                return 1;
        } else if (is("--bwlimit") && has_value) {
            const char *text = argv[++i];
            size_t length = std::strlen(text);
            uint64_t bytes = 0;
            if (length > 0 && suffix_multiplier(text[length - 1]) != 0) {
                // With a suffix the rate is in bytes per second: 512k, 10M.
                uint64_t value = 0;
                if (!parse_digits(text, length - 1, &value) || value == 0) {
                    std::fputs("Error: --bwlimit must be a positive integer\n", stderr);
                    return 1;
                }
                uint64_t multiplier = suffix_multiplier(text[length - 1]);
                if (value > UINT64_MAX / multiplier) {
                    std::fputs("Error: --bwlimit value too large\n", stderr);
                    return 1;
                }
                bytes = value * multiplier;
            } else {
                char *end = nullptr;
                errno = 0;
                unsigned long long value = std::strtoull(text, &end, 10);
                if (errno == ERANGE || *end != '\0' || value == 0) {
                    std::fputs("Error: --bwlimit must be a positive integer\n", stderr);
                    return 1;
                }
                if (value > BWLIMIT_MAX_KB) {
                    std::fputs("Error: --bwlimit value too large\n", stderr);
                    return 1;
                }
                bytes = static_cast<uint64_t>(value) * 1024;
            }
            io_set_bwlimit(bytes);
            log_message(LOG_LEVEL_INFO, "Set bandwidth limit to %llu KB/s",
                        static_cast<unsigned long long>(bytes / 1024));
        } else if (is("--timeout") && has_value) {
            const char *text = argv[++i];
            char *end = nullptr;
            errno = 0;
            unsigned long long value = std::strtoull(text, &end, 10);
            if (end == text || *end != '\0' || errno == ERANGE || text[0] == '-' ||
                value > IO_MAX_TIMEOUT) {
                std::fprintf(stderr, "Error: invalid --timeout '%s' (must be 0-%u seconds)\n", text,
                             IO_MAX_TIMEOUT);
                return 1;
            }
            io_set_timeout(static_cast<unsigned>(value));
        } else if (is("--protocol") && has_value) {
            // The version offered first; 1.2.0 forces the per-file check exchange.
            const char *text = argv[++i];
            if (std::strcmp(text, PROTOCOL_VERSION) != 0 &&
                std::strcmp(text, PROTOCOL_VERSION_1_3) != 0) {
                std::fprintf(stderr, "Error: invalid --protocol '%s' (must be %s or %s)\n", text,
                             PROTOCOL_VERSION, PROTOCOL_VERSION_1_3);
                return 1;
            }
            char *version = str_dup(text);
            if (!version)
                return fail_memory();
            std::free(c->version);
            c->version = version;
        } else if (is("--progress")) {
            c->show_progress = true;
        } else if (is("--chunk-size") && has_value) {
            uint64_t value = 0;
            if (!parse_size(arg, argv[++i], &value))
                return 1;
            if (value != 0)
                c->chunk_size = value;
        } else if (is("--tls")) {
            c->use_tls = true;
        } else if (is("--cert") && has_value) {
            if (!store_copy(&c->tls_cert, argv[++i]))
                return fail_memory();
        } else if (is("--key") && has_value) {
            if (!store_copy(&c->tls_key, argv[++i]))
                return fail_memory();
        } else if (is("--ca") && has_value) {
            if (!store_copy(&c->tls_ca, argv[++i]))
                return fail_memory();
        } else if (is("-v") || is("--verbose")) {
            set_log_level(LOG_LEVEL_DEBUG);
        } else if (is("-i") || is("--itemize")) {
            run->itemize = true;
        } else if (is("--stats")) {
            run->stats = true;
        } else if (is("--json") && has_value) {
            run->json_path = argv[++i];
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "Unknown option: %s\n", arg);
            print_usage();
            return 1;
        } else {
            if (positional_count >= 2) {
                if (level_candidate != 0 && (positional_args[0] == level_candidate ||
                                             positional_args[1] == level_candidate)) {
                    int level = 0;
                    (void)parse_level(argv[level_candidate], &level);
                    std::fprintf(stderr, "Error: compression level %d is out of range (1-22)\n",
                                 level);
                    return 1;
                }
                std::fprintf(stderr, "Unexpected argument: %s\n", arg);
                print_usage();
                return 1;
            }
            positional_args[positional_count++] = i;
        }
    }

    if (positional_count == 2) {
        if (!store_copy(&c->send_directory, argv[positional_args[0]]) ||
            !store_copy(&c->receive_root_directory, argv[positional_args[1]]))
            return fail_memory();
        c->save_to_disk = true;
        config_parse_ssh_dest(c);
    } else if (positional_count == 1) {
        if (level_candidate != 0 && positional_args[0] == level_candidate) {
            int level = 0;
            (void)parse_level(argv[level_candidate], &level);
            std::fprintf(stderr, "Error: compression level %d is out of range (1-22)\n", level);
            return 1;
        }
        std::fputs("Error: missing destination argument\n", stderr);
        print_usage();
        return 1;
    } else {
        if (!c->send_directory && env_source && !store_copy(&c->send_directory, env_source))
            return fail_memory();
        if (!c->receive_root_directory && env_dest &&
            !store_copy(&c->receive_root_directory, env_dest))
            return fail_memory();
    }

    if (!c->send_directory || !c->receive_root_directory) {
        std::fputs("Error: source and destination directories are required\n", stderr);
        print_usage();
        return 1;
    }
    if (ssh_port_given && c->transport != TRANSPORT_SSH) {
        std::fputs("Error: -p sets the SSH port, but the destination is not remote "
                   "(user@host:/path); use --server-port for TCP and TLS\n",
                   stderr);
        return 1;
    }
    // A ".." component would place files outside the destination root on the receiver.
    bool has_dotdot = false;
    char *plain_source = directory_scanner_normalize_root(c->send_directory, &has_dotdot);
    if (!plain_source)
        return fail_memory();
    if (has_dotdot) {
        std::fprintf(stderr, "Error: source path must not contain '..' components: %s\n",
                     c->send_directory);
        std::free(plain_source);
        return 1;
    }
    // The plain form gives wire paths in the form the receiver's deletion walk builds.
    std::free(c->send_directory);
    c->send_directory = plain_source;
    if (c->use_compression && (c->compression_level < COMPRESSION_LEVEL_MIN ||
                               c->compression_level > COMPRESSION_LEVEL_MAX)) {
        std::fprintf(stderr, "Error: compression level %d is out of range (1-22)\n",
                     c->compression_level);
        return 1;
    }
    if (c->use_sendfile && (c->use_chunk_serialization || c->use_compression)) {
        std::fputs("Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk "
                   "serialization)\n",
                   stderr);
        return 1;
    }
    if (c->use_sendfile && c->transport == TRANSPORT_SSH) {
        std::fputs("Error: -f/--sendfile is not supported with SSH transport\n", stderr);
        return 1;
    }
    // The kernel copy writes file contents straight to the socket, past the TLS layer.
    if (c->use_sendfile && c->use_tls) {
        std::fputs("Error: -f/--sendfile cannot be combined with --tls\n", stderr);
        return 1;
    }
    if (c->use_incremental) {
        if (c->use_chunk_serialization) {
            std::fputs("Error: --incremental is not supported with -s (chunk serialization)\n",
                       stderr);
            return 1;
        }
        if (!c->use_metadata) {
            log_message(LOG_LEVEL_INFO, "Enabling metadata preservation for --incremental");
            c->use_metadata = true;
        }
    }
    if (c->use_delta) {
        if (!c->use_incremental) {
            std::fputs("Error: --delta requires --incremental\n", stderr);
            return 1;
        }
        if (c->use_chunk_serialization) {
            std::fputs("Error: --delta cannot be combined with -s (chunk serialization)\n", stderr);
            return 1;
        }
        if (c->use_sendfile) {
            std::fputs("Error: --delta cannot be combined with -f (sendfile)\n", stderr);
            return 1;
        }
    }
    if (c->use_tls) {
        if (!c->tls_cert || !c->tls_key) {
            std::fputs("Error: --tls requires --cert and --key\n", stderr);
            return 1;
        }
        (void)tls_global_init();
    }
    *config_out = config.release();
    return -1;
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
    Config *raw = nullptr;
    ClientRunOptions run;
    int status = client_cli_parse(argc, argv, &raw, &run);
    if (status != -1)
        return status;
    ConfigPtr config(raw);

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
