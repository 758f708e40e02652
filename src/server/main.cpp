// corvane-server: receives directory trees sent by corvane, as a TCP or TLS listener
// that serves each connection in a process of its own, or on standard input and output
// for one connection (--stdio, started through ssh).
#include "server/pull.h"
#include "server/server.h"
#include "server/server_config.h"
#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"
#include "shared/trust.h"
#include "shared/version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The most connection processes --max-connections may allow.
constexpr int MAX_CONNECTIONS_LIMIT = 100000;

// Parses a port in 1..65535 the way strtol reads decimals (leading blanks and a sign
// allowed, nothing left over). False when it is not one.
bool parse_port(const char *text, int *port) {
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > 65535)
        return false;
    *port = static_cast<int>(value);
    return true;
}

// SIGINT and SIGTERM end the process through cleanup (which removes the temporary file
// a connection is filling).
void install_stop_handlers() {
    struct sigaction on_stop {};
    on_stop.sa_handler = cleanup;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);
}

const char *confinement_text() { return beneath_confinement() ? beneath_confinement() : "none"; }

// "127.0.0.1:8080, [::1]:8080": the addresses the listener is bound to; *outside is set
// when any of them is reachable from other machines (not a loopback address).
std::string bound_addresses(const Server *server, bool *outside) {
    std::string text;
    *outside = false;
    for (int i = 0; i < server->listen_count; ++i) {
        struct sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (getsockname(server->listen_fds[i], reinterpret_cast<sockaddr *>(&address), &length) !=
            0)
            continue;
        char host[INET6_ADDRSTRLEN] = "?";
        server_address_text(address, host, sizeof host);
        bool v6 = address.ss_family == AF_INET6 && std::strchr(host, ':');
        unsigned port = address.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
        if (!text.empty())
            text += ", ";
        // Appended piece by piece: gcc 12 mistakes "literal" + std::string for
        // overlapping copies (-Wrestrict) in optimised builds.
        if (v6)
            text += '[';
        text += host;
        text += v6 ? "]:" : ":";
        text += std::to_string(port);
        *outside = *outside || !server_address_is_loopback(address);
    }
    return text;
}

// Says at start what the listener serves, and warns when any machine that reaches it
// can write: bound to any address that is not a loopback one, no confinement, no
// client certificates.
void announce_listener(const Server *server, int port, bool use_tls, const char *tls_ca) {
    bool outside = false;
    std::string addresses;
    try {
        addresses = bound_addresses(server, &outside);
    } catch (const std::bad_alloc &) {
        outside = true;
    }
    log_message(LOG_LEVEL_INFO, "Listening on %s (transport: %s), root confinement: %s",
                addresses.c_str(),
                !use_tls ? "TCP"
                : tls_ca ? "TLS with client certificates"
                         : "TLS",
                confinement_text());
    if (outside && !beneath_confinement() && !(use_tls && tls_ca))
        log_message(LOG_LEVEL_WARNING,
                    "Accepting connections from other machines (on %s) without --root and "
                    "without client certificates (--tls --ca): any client that reaches port %d "
                    "can write wherever this server's user can",
                    addresses.c_str(), port);
}

// Parses a decimal in min..max (digits only, nothing left over). False when it is not.
bool parse_count(const char *text, unsigned long long min, unsigned long long max,
                 unsigned long long *value) {
    errno = 0;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || parsed < min ||
        parsed > max)
        return false;
    *value = parsed;
    return true;
}

// The value of a count option in min..max; false after printing what is wrong with it
// (unit follows the range in the message: "" or " seconds").
bool read_count(const char *option, const char *text, unsigned long long min,
                unsigned long long max, const char *unit, unsigned long long *value) {
    if (parse_count(text, min, max, value))
        return true;
    fprintf(stderr, "Error: invalid %s '%s' (must be %llu-%llu%s)\n", option, text, min, max, unit);
    return false;
}

int unknown_option(const char *arg) {
    fprintf(stderr, "Unknown option: %s\n", arg);
    print_server_usage();
    return 1;
}

// What the command line asks of this server. Reading it has no effect; main applies
// the process-wide settings once, then serves.
struct ServerOptions {
    bool stdio = false; // --stdio: one connection on 0 and 1
    int log_level = -1; // -v or -q, the later one; -1: the default
    bool use_tls = false;
    const char *tls_cert = nullptr;
    const char *tls_key = nullptr;
    const char *tls_ca = nullptr;
    int port = CONFIG_DEFAULT_SERVER_PORT;
    std::vector<const char *> bind_addresses; // none: every address of both families
    const char *root = nullptr;               // --root: the confinement directory
    int max_connections = 0;                  // 0: the built-in limit
    int max_handshakes = 0;                   // 0: the built-in limit
    int max_per_address = 0;                  // 0: the built-in limit
    unsigned timeout = IO_DEFAULT_TIMEOUT;
    bool only_1_2 = false; // --protocol 1.2.0: refuse the 1.3 and 1.4 handshakes
    bool only_1_3 = false; // --protocol 1.3.0: refuse the 1.4 handshake
    bool trust_all_clients = false;
    bool allow_pull = false;           // --allow-pull: clients may pull beneath the root(s)
    const char *config_path = nullptr; // --config
    const char *root_name = nullptr;   // --root-name: the named root of every session
    int max_per_identity = 0;          // 0: no limit but the others
    bool root_from_file = false;       // root and bind_addresses come from the file (the
    bool bind_from_file = false;       // command line's replace them)
};

// The run goes on after reading the command line.
constexpr int SERVE = -1;

// A count option's value into *field; SERVE, or 1 after printing what is wrong.
int count_into(const char *option, const char *text, unsigned long long max, int *field) {
    unsigned long long count = 0;
    if (!read_count(option, text, 1, max, "", &count))
        return 1;
    *field = static_cast<int>(count);
    return SERVE;
}

// One option of the command line: its long name (null: none), its short letter (0:
// none), whether it takes a value, and what it does with it (SERVE to read on, or the
// exit status after printing why). Adding an option is adding a row.
struct OptionRow {
    const char *long_name;
    char short_name;
    bool has_value;
    int (*apply)(const char *value, ServerOptions *options);
};

const OptionRow OPTION_ROWS[] = {
    {"help", 'h', false,
     [](const char *, ServerOptions *) {
         print_server_usage();
         return 0;
     }},
    {"version", 0, false,
     [](const char *, ServerOptions *) { return version_print("corvane-server", stdout) ? 0 : 1; }},
    {"stdio", 0, false,
     [](const char *, ServerOptions *o) {
         o->stdio = true;
         return SERVE;
     }},
    {"verbose", 'v', false,
     [](const char *, ServerOptions *o) {
         o->log_level = LOG_LEVEL_DEBUG;
         return SERVE;
     }},
    {"quiet", 'q', false,
     [](const char *, ServerOptions *o) {
         o->log_level = LOG_LEVEL_ERROR;
         return SERVE;
     }},
    {"tls", 0, false,
     [](const char *, ServerOptions *o) {
         o->use_tls = true;
         return SERVE;
     }},
    {"trust-all-clients", 0, false,
     [](const char *, ServerOptions *o) {
         o->trust_all_clients = true;
         return SERVE;
     }},
    {"allow-pull", 0, false,
     [](const char *, ServerOptions *o) {
         o->allow_pull = true;
         return SERVE;
     }},
    {"cert", 0, true,
     [](const char *value, ServerOptions *o) {
         o->tls_cert = value;
         return SERVE;
     }},
    {"key", 0, true,
     [](const char *value, ServerOptions *o) {
         o->tls_key = value;
         return SERVE;
     }},
    {"ca", 0, true,
     [](const char *value, ServerOptions *o) {
         o->tls_ca = value;
         return SERVE;
     }},
    {nullptr, 'p', true,
     [](const char *value, ServerOptions *o) {
         if (parse_port(value, &o->port))
             return SERVE;
         fprintf(stderr, "Error: invalid port '%s' (must be 1-65535)\n", value);
         return 1;
     }},
    {"root", 0, true,
     [](const char *value, ServerOptions *o) {
         // One confinement directory: a second one would silently replace the first.
         if (o->root_from_file) {
             o->root = nullptr;
             o->root_from_file = false;
         }
         if (o->root) {
             fprintf(stderr, "Error: --root given twice ('%s' and '%s'): give one directory\n",
                     o->root, value);
             return 1;
         }
         o->root = value;
         return SERVE;
     }},
    {"bind", 0, true,
     [](const char *value, ServerOptions *o) {
         struct sockaddr_storage address {};
         socklen_t length = 0;
         if (!server_parse_address(value, 0, &address, &length)) {
             fprintf(stderr,
                     "Error: invalid bind address '%s' (must be a numeric IPv4 or IPv6 "
                     "address)\n",
                     value);
             return 1;
         }
         if (o->bind_from_file) {
             o->bind_addresses.clear();
             o->bind_from_file = false;
         }
         if (o->bind_addresses.size() >= static_cast<size_t>(SERVER_MAX_ADDRESSES)) {
             fprintf(stderr, "Error: --bind given more than %d times\n", SERVER_MAX_ADDRESSES);
             return 1;
         }
         o->bind_addresses.push_back(value);
         return SERVE;
     }},
    {"max-connections", 0, true,
     [](const char *value, ServerOptions *o) {
         return count_into("--max-connections", value, MAX_CONNECTIONS_LIMIT, &o->max_connections);
     }},
    {"max-handshakes", 0, true,
     [](const char *value, ServerOptions *o) {
         return count_into("--max-handshakes", value, MAX_CONNECTIONS_LIMIT, &o->max_handshakes);
     }},
    {"max-per-address", 0, true,
     [](const char *value, ServerOptions *o) {
         return count_into("--max-per-address", value, MAX_CONNECTIONS_LIMIT, &o->max_per_address);
     }},
    {"max-per-identity", 0, true,
     [](const char *value, ServerOptions *o) {
         return count_into("--max-per-identity", value, MAX_CONNECTIONS_LIMIT,
                           &o->max_per_identity);
     }},
    {"config", 0, true,
     [](const char *value, ServerOptions *o) {
         o->config_path = value;
         return SERVE;
     }},
    {"root-name", 0, true,
     [](const char *value, ServerOptions *o) {
         o->root_name = value;
         return SERVE;
     }},
    {"timeout", 0, true,
     [](const char *value, ServerOptions *o) {
         unsigned long long seconds = 0;
         if (!read_count("--timeout", value, 0, IO_MAX_TIMEOUT, " seconds", &seconds))
             return 1;
         o->timeout = static_cast<unsigned>(seconds);
         return SERVE;
     }},
    {"partial-max-age", 0, true,
     [](const char *value, ServerOptions *) {
         unsigned long long seconds = 0;
         if (!read_count("--partial-max-age", value, 0, UINT32_MAX, " seconds", &seconds))
             return 1;
         partial_set_max_age(static_cast<int64_t>(seconds));
         return SERVE;
     }},
#ifdef CORVANE_TEST_SWITCHES
    // Only in the test build (corvane-server-test): serve as a server that speaks only
    // 1.2.0, or as one of the 1.3.0 release. Any other value is an unknown option.
    {"protocol", 0, true,
     [](const char *value, ServerOptions *o) {
         if (std::strcmp(value, PROTOCOL_VERSION) == 0)
             o->only_1_2 = true;
         else if (std::strcmp(value, PROTOCOL_VERSION_1_3) == 0)
             o->only_1_3 = true;
         else
             return unknown_option("--protocol");
         return SERVE;
     }},
#endif
};

constexpr size_t OPTION_COUNT = sizeof OPTION_ROWS / sizeof OPTION_ROWS[0];

// getopt_long's code for row i: its short letter, or a number past every character.
int option_code(size_t i) {
    return OPTION_ROWS[i].short_name ? OPTION_ROWS[i].short_name : 256 + static_cast<int>(i);
}

const OptionRow *row_of(int code) {
    for (size_t i = 0; i < OPTION_COUNT; ++i)
        if (option_code(i) == code)
            return &OPTION_ROWS[i];
    return nullptr;
}

// The option as the user wrote it, for "Unknown option: %s": a long option as written
// (without a "=value"), "-x" for a letter, alone or in a bundle.
std::string written_option(char **argv, int code) {
    const char *arg = argv[optind - 1];
    std::string written(arg, std::strcspn(arg, "="));
    const OptionRow *row = row_of(code);
    bool is_long = written.size() > 2 && written.compare(0, 2, "--") == 0;
    if (code == 0 || (is_long && row && row->long_name &&
                      std::strncmp(row->long_name, written.c_str() + 2, written.size() - 2) == 0))
        return written;
    return std::string("-") + static_cast<char>(code);
}

// Reads the arguments into *options: short options bundle ("-vq", "-p8080", "-vp 8080"),
// long ones take "--opt value" and "--opt=value", "--" ends the options, and other
// arguments are ignored. Every option is read before anything is served; --help and
// --version act where they stand. SERVE, or the exit status after printing the help
// text, the version or what is wrong.
int read_server_options(int argc, char **argv, ServerOptions *options) {
    std::vector<struct option> longs;
    std::string shorts = ":"; // a missing value is told apart from an unknown option
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        const OptionRow &row = OPTION_ROWS[i];
        if (row.long_name)
            longs.push_back({row.long_name, row.has_value ? required_argument : no_argument,
                             nullptr, option_code(i)});
        if (row.short_name) {
            shorts += row.short_name;
            if (row.has_value)
                shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    opterr = 0; // the messages are ours
    optind = 1;
    int code;
    while ((code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (code == '?' || code == ':')
            return unknown_option(written_option(argv, optopt).c_str());
        const OptionRow *row = row_of(code);
        int status = row ? row->apply(optarg, options) : unknown_option(argv[optind - 1]);
        if (status != SERVE)
            return status;
    }
    return SERVE;
}

// The configuration file of this process, kept for its whole life (the named roots).
ServerConfigFile g_config_file;

const OptionRow *row_named(const char *name) {
    for (const OptionRow &row : OPTION_ROWS)
        if (row.long_name && std::strcmp(row.long_name, name) == 0)
            return &row;
    return nullptr;
}

// Applies one [server] setting of the file as the command line's option would.
int apply_file_setting(const char *path, const char *key, const char *option, const char *value,
                       ServerOptions *options) {
    const OptionRow *row = option ? row_named(option) : &OPTION_ROWS[0];
    if (!option)
        for (const OptionRow &each : OPTION_ROWS)
            if (each.short_name == 'p')
                row = &each;
    int status = row->apply(value, options);
    if (status != SERVE)
        fprintf(stderr, "Error: configuration file %s: [server] %s = %s is not valid\n", path, key,
                value);
    return status;
}

// With a configuration file (--config, else SERVER_CONFIG_DEFAULT_PATH when it exists):
// *options becomes the file's settings with the command line's over them. SERVE, or 1
// after printing what is wrong (the file's line and the reason for a malformed one).
int read_config_file(int argc, char **argv, ServerOptions *options) {
    const char *path = options->config_path;
    if (!path && access(SERVER_CONFIG_DEFAULT_PATH, F_OK) == 0)
        path = SERVER_CONFIG_DEFAULT_PATH;
    if (!path)
        return SERVE;
    std::string error;
    if (!server_config_load(path, &g_config_file, &error)) {
        fprintf(stderr, "Error: configuration file %s\n", error.c_str());
        return 1;
    }
    const ServerFileSettings &file = g_config_file.server;
    ServerOptions merged;
    const struct {
        const char *key;
        const char *option; // null: -p
        const std::string &value;
    } settings[] = {
        {"port", nullptr, file.port},
        {"cert", "cert", file.cert},
        {"key", "key", file.key},
        {"ca", "ca", file.ca},
        {"root", "root", file.root},
        {"max-connections", "max-connections", file.max_connections},
        {"max-handshakes", "max-handshakes", file.max_handshakes},
        {"max-per-address", "max-per-address", file.max_per_address},
        {"max-per-identity", "max-per-identity", file.max_per_identity},
        {"timeout", "timeout", file.timeout},
    };
    for (const auto &setting : settings)
        if (!setting.value.empty() && apply_file_setting(path, setting.key, setting.option,
                                                         setting.value.c_str(), &merged) != SERVE)
            return 1;
    for (const std::string &address : file.bind)
        if (apply_file_setting(path, "bind", "bind", address.c_str(), &merged) != SERVE)
            return 1;
    merged.use_tls = file.tls == 1;
    merged.trust_all_clients = file.trust_all_clients == 1;
    merged.allow_pull = file.allow_pull == 1;
    merged.root_from_file = merged.root != nullptr;
    merged.bind_from_file = !merged.bind_addresses.empty();
    int status = read_server_options(argc, argv, &merged);
    if (status != SERVE)
        return status;
    if (merged.root && !g_config_file.roots.empty()) {
        if (merged.root_from_file) {
            fprintf(stderr,
                    "Error: configuration file %s: [server] root and [root NAME] sections "
                    "cannot be used together\n",
                    path);
            return 1;
        }
        // The command line's --root overrides the file's roots.
        log_message(LOG_LEVEL_WARNING, "--root %s given: the named roots of %s are not served",
                    merged.root, path);
        g_config_file.roots.clear();
    }
    *options = merged;
    return SERVE;
}

// Checks --root-name against the named roots and hands them to the sessions; warns when
// a root admits anonymous clients. False after printing why.
bool apply_named_roots(const ServerOptions &options) {
    const std::vector<ServerRoot> &roots = g_config_file.roots;
    if (options.root_name) {
        bool known = false;
        for (const ServerRoot &root : roots)
            known = known || root.name == options.root_name;
        if (!known) {
            fprintf(stderr, "Error: --root-name %s: no such [root %s] in the configuration\n",
                    options.root_name, options.root_name);
            return false;
        }
    }
    server_roots_set(&roots, options.root_name);
    if (!roots.empty() && !options.stdio && !(options.use_tls && options.tls_ca))
        log_message(LOG_LEVEL_WARNING,
                    "Named roots without client certificates (--tls --ca): clients are "
                    "anonymous and may use only roots with allow-anonymous = yes");
    for (const ServerRoot &root : roots)
        if (root.allow_anonymous)
            log_message(LOG_LEVEL_WARNING,
                        "Root '%s' (%s) accepts anonymous clients (allow-anonymous = yes): any "
                        "client that reaches this server can write there",
                        root.name.c_str(), root.path.c_str());
    return true;
}

// The process-wide settings, applied once. False after printing why.
bool apply_server_options(const ServerOptions &options) {
    if (options.log_level >= 0)
        set_log_level(static_cast<LogLevel>(options.log_level));
    io_set_timeout(options.timeout);
    if (options.max_connections > 0)
        server_set_max_connections(options.max_connections);
    server_set_max_handshakes(options.max_handshakes);
    server_set_max_per_address(options.max_per_address);
    if (options.only_1_3)
        config_refuse_1_4(true);
    trust_set_all_clients(options.trust_all_clients);
    if (!apply_named_roots(options))
        return false;
    if (options.only_1_2)
        config_refuse_1_3(true);
    if (options.root && !beneath_set_confinement(options.root)) {
        fprintf(stderr, "Error: cannot use --root '%s': %s\n", options.root, std::strerror(errno));
        return false;
    }
    // A pull reads beneath a root only: never the whole file system of the server.
    if (options.allow_pull && !options.root && g_config_file.roots.empty()) {
        fprintf(stderr, "Error: --allow-pull needs --root (or named roots in a configuration "
                        "file): pulls read only beneath a root\n");
        return false;
    }
    pull_set_allowed(options.allow_pull);
    return true;
}

// --stdio: reads come from descriptor 0 and replies go to descriptor 1, while the
// connection is known by descriptor 0.
int serve_stdio() {
    ssh_stdio_enlarge_pipes();
    install_stop_handlers();
    log_message(LOG_LEVEL_INFO,
                "Serving one connection on standard input and output "
                "(transport: SSH stdio), root confinement: %s",
                confinement_text());
    (void)conn_open(0, 0, 1); // known by descriptor 0; without memory the overrides carry it
    io_set_fds(0, 1);
    io_handshake_begin(0, true);
    handler(0);
    return 0;
}

// Listens until stopped by a signal; returns (1) only when it cannot listen.
int serve_listener(const ServerOptions &options) {
    if (options.tls_ca && !options.use_tls)
        log_message(LOG_LEVEL_WARNING, "--ca has no effect without --tls");

    install_stop_handlers();
    if (!server_identity_slots_init(options.max_per_identity)) {
        fprintf(stderr, "Error: cannot keep the per-identity connection limit: %s\n",
                std::strerror(errno));
        return 1;
    }

    g_server =
        server_create_listeners(options.bind_addresses.data(),
                                static_cast<int>(options.bind_addresses.size()), options.port);
    if (!g_server) {
        log_message(LOG_LEVEL_ERROR, "Failed to create server");
        return 1;
    }
    if (options.use_tls) {
        if (!options.tls_cert || !options.tls_key) {
            fprintf(stderr, "Error: --tls requires --cert and --key\n");
            server_delete(&g_server);
            return 1;
        }
        (void)tls_global_init();
        if (!server_create_tls(g_server, options.tls_cert, options.tls_key, options.tls_ca)) {
            log_message(LOG_LEVEL_ERROR, "Failed to set up TLS");
            server_delete(&g_server);
            return 1;
        }
    }
    // The root was checked at start; each connection opens it anew, and the listener
    // holds nothing open on it.
    beneath_close_confinement();
    announce_listener(g_server, options.port, options.use_tls, options.tls_ca);
    if (options.allow_pull)
        log_message(LOG_LEVEL_INFO, "Serving pulls (--allow-pull) beneath %s",
                    options.root ? options.root : "the named roots that allow reading");
    if (options.use_tls)
        (void)server_listen_tls(g_server, handler);
    else
        (void)server_listen(g_server, handler);
    // The listener has printed why it could not listen.
    log_message(LOG_LEVEL_ERROR, "Failed to listen on port %d", options.port);
    server_delete(&g_server);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // A write beyond the file size limit fails with EFBIG (a failed save) instead of
    // ending the process.
    signal(SIGXFSZ, SIG_IGN);
    ServerOptions options;
    int status = SERVE;
    try {
        status = read_server_options(argc, argv, &options);
        if (status == SERVE)
            status = read_config_file(argc, argv, &options);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "Error: out of memory\n");
        return 1;
    }
    if (status != SERVE)
        return status;
    if (!apply_server_options(options))
        return 1;
    return options.stdio ? serve_stdio() : serve_listener(options);
}
