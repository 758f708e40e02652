#include "client/client_cli.h"

#include "client/client_send.h"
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
#include <memory>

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

// "read as int": leading blanks and a sign, digits up to the first other character, 0
// without digits.
int read_int(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// "read as unsigned 64-bit": the same, where a leading minus negates modulo 2^64.
uint64_t read_u64(const char *text) { return std::strtoull(text, nullptr, 10); }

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
    std::fflush(stdout);
}

int client_cli_parse(int argc, char **argv, Config **config_out) {
    *config_out = nullptr;
    const char *env_source = std::getenv("CORVANE_SOURCE_DIR");
    const char *env_dest = std::getenv("CORVANE_DEST_DIR");
    const char *env_save = std::getenv("CORVANE_SAVE_TO_DISK");

    ConfigPtr config(config_create(str_dup(PROTOCOL_VERSION), nullptr, nullptr,
                                   is_true_text(env_save), false, false, false, false,
                                   DEFAULT_COMPRESSION_LEVEL, false, 0));
    if (!config || !config->version)
        return fail_memory();
    Config *c = config.get();

    int positional_args[2] = {0, 0};
    int positional_count = 0;
    io_set_timeout(IO_DEFAULT_TIMEOUT);

    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        bool has_value = i + 1 < argc;
        auto is = [arg](const char *name) { return std::strcmp(arg, name) == 0; };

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
            c->ssh_port = read_int(argv[++i]);
        } else if (is("--delete")) {
            c->use_delete = true;
        } else if (is("--exclude") && has_value) {
            if (!append_pattern(&c->exclude_patterns, &c->exclude_count, argv[++i]))
                return fail_memory();
        } else if (is("--include") && has_value) {
            if (!append_pattern(&c->include_patterns, &c->include_count, argv[++i]))
                return fail_memory();
        } else if (is("--max-size") && has_value) {
            c->max_size = read_u64(argv[++i]);
        } else if (is("--min-size") && has_value) {
            c->min_size = read_u64(argv[++i]);
        } else if (is("--incremental")) {
            c->use_incremental = true;
        } else if (is("--delta")) {
            c->use_delta = true;
        } else if (is("--delta-block") && has_value) {
            uint64_t value = read_u64(argv[++i]);
            if (value >= DELTA_BLOCK_MIN && value <= DELTA_BLOCK_MAX)
                c->delta_block_size = static_cast<uint32_t>(value);
            else
                std::fprintf(stderr,
                             "Warning: --delta-block value %llu out of range, using default\n",
                             static_cast<unsigned long long>(value));
        } else if (is("--delta-max") && has_value) {
            uint64_t value = read_u64(argv[++i]);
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
                c->compression_level = level;
                log_message(LOG_LEVEL_INFO, "Set Compression level to %d", level);
                i++;
            }
        } else if (is("--source-dir") && has_value) {
            if (!store_copy(&c->send_directory, argv[++i]))
                return fail_memory();
        } else if (is("--dest-dir") && has_value) {
            if (!store_copy(&c->receive_root_directory, argv[++i]))
                return fail_memory();
        } else if (is("--save-to-disk")) {
            c->save_to_disk = true;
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
            if (!store_copy(&g_server_host_copy, argv[++i]))
                return fail_memory();
            server_host = g_server_host_copy;
        } else if (is("--server-port") && has_value) {
            server_port = read_int(argv[++i]);
        } else if (is("--bwlimit") && has_value) {
            const char *text = argv[++i];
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
            io_set_bwlimit(static_cast<uint64_t>(value) * 1024);
            log_message(LOG_LEVEL_INFO, "Set bandwidth limit to %llu KB/s", value);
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
        } else if (is("--progress")) {
            c->show_progress = true;
        } else if (is("--chunk-size") && has_value) {
            uint64_t value = read_u64(argv[++i]);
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
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "Unknown option: %s\n", arg);
            print_usage();
            return 1;
        } else {
            if (positional_count >= 2) {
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

int client_cli_main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Config *config = nullptr;
    int status = client_cli_parse(argc, argv, &config);
    if (status != -1)
        return status;
    if (config->use_multithreading) {
        // The multithreaded session takes the Config over and releases it.
        return send_files_multithreaded(config);
    }
    ConfigPtr owned(config);
    return send_files(config);
}
