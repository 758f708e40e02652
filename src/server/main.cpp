// corvane-server: receives directory trees sent by corvane, as a TCP or TLS listener
// that serves each connection in a process of its own, or on standard input and output
// for one connection (--stdio, started through ssh).
#include "server/server.h"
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

// True when a listener bound to address (null: all) accepts connections from other
// machines, that is, unless it is bound to a loopback address (127.0.0.0/8).
bool reachable_from_outside(const char *address) {
    in_addr parsed{};
    return !address || inet_pton(AF_INET, address, &parsed) != 1 ||
           (ntohl(parsed.s_addr) >> 24) != 127;
}

const char *confinement_text() { return beneath_confinement() ? beneath_confinement() : "none"; }

// Says at start what the listener serves, and warns when any machine that reaches it
// can write: not bound to loopback, no confinement, no client certificates.
void announce_listener(const char *bind_address, int port, bool use_tls, const char *tls_ca) {
    log_message(LOG_LEVEL_INFO, "Listening on %s:%d (transport: %s), root confinement: %s",
                bind_address ? bind_address : "0.0.0.0", port,
                !use_tls ? "TCP"
                : tls_ca ? "TLS with client certificates"
                         : "TLS",
                confinement_text());
    if (reachable_from_outside(bind_address) && !beneath_confinement() && !(use_tls && tls_ca))
        log_message(LOG_LEVEL_WARNING,
                    "Accepting connections from other machines without --root and without "
                    "client certificates (--tls --ca): any client that reaches port %d can "
                    "write wherever this server's user can",
                    port);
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
    bool stdio = false; // --stdio: one connection on 0 and 1; later arguments are not read
    bool verbose = false;
    bool use_tls = false;
    const char *tls_cert = nullptr;
    const char *tls_key = nullptr;
    const char *tls_ca = nullptr;
    int port = CONFIG_DEFAULT_SERVER_PORT;
    const char *bind_address = nullptr; // null: every address
    const char *root = nullptr;         // --root: the confinement directory
    int max_connections = 0;            // 0: the built-in limit
    unsigned timeout = IO_DEFAULT_TIMEOUT;
    bool only_1_2 = false; // --protocol 1.2.0: refuse the 1.3 and 1.4 handshakes
    bool only_1_3 = false; // --protocol 1.3.0: refuse the 1.4 handshake
    bool trust_all_clients = false;
};

// The run goes on after reading the command line.
constexpr int SERVE = -1;

// Reads the arguments into *options. SERVE, or the exit status after printing the help
// text, the version or what is wrong.
int read_server_options(int argc, char **argv, ServerOptions *options) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        bool has_value = i + 1 < argc;
        auto is = [arg](const char *name) { return std::strcmp(arg, name) == 0; };
        if (is("--help") || is("-h")) {
            print_server_usage();
            return 0;
        }
        if (is("--version"))
            return version_print("corvane-server", stdout) ? 0 : 1;
        if (is("--stdio")) {
            options->stdio = true;
            return SERVE;
        }
        if (is("-v") || is("--verbose")) {
            options->verbose = true;
        } else if (is("--tls")) {
            options->use_tls = true;
        } else if (is("--trust-all-clients")) {
            options->trust_all_clients = true;
        } else if (is("--cert") && has_value) {
            options->tls_cert = argv[++i];
        } else if (is("--key") && has_value) {
            options->tls_key = argv[++i];
        } else if (is("--ca") && has_value) {
            options->tls_ca = argv[++i];
        } else if (is("-p") && has_value) {
            const char *value = argv[++i];
            if (!parse_port(value, &options->port)) {
                fprintf(stderr, "Error: invalid port '%s' (must be 1-65535)\n", value);
                return 1;
            }
        } else if (is("--root") && has_value) {
            options->root = argv[++i];
        } else if (is("--bind") && has_value) {
            options->bind_address = argv[++i];
            in_addr parsed{};
            if (inet_pton(AF_INET, options->bind_address, &parsed) != 1) {
                fprintf(stderr,
                        "Error: invalid bind address '%s' (must be a numeric IPv4 address)\n",
                        options->bind_address);
                return 1;
            }
        } else if (is("--max-connections") && has_value) {
            unsigned long long count = 0;
            if (!read_count(arg, argv[++i], 1, MAX_CONNECTIONS_LIMIT, "", &count))
                return 1;
            options->max_connections = static_cast<int>(count);
        } else if (is("--timeout") && has_value) {
            unsigned long long seconds = 0;
            if (!read_count(arg, argv[++i], 0, IO_MAX_TIMEOUT, " seconds", &seconds))
                return 1;
            options->timeout = static_cast<unsigned>(seconds);
        } else if (is("--partial-max-age") && has_value) {
            unsigned long long seconds = 0;
            if (!read_count(arg, argv[++i], 0, UINT32_MAX, " seconds", &seconds))
                return 1;
            partial_set_max_age(static_cast<int64_t>(seconds));
        } else if (is("--protocol") && has_value &&
                   std::strcmp(argv[i + 1], PROTOCOL_VERSION) == 0) {
            // Not in the help: for tests, serve as a server that speaks only 1.2.0.
            ++i;
            options->only_1_2 = true;
        } else if (is("--protocol") && has_value &&
                   std::strcmp(argv[i + 1], PROTOCOL_VERSION_1_3) == 0) {
            // Not in the help: for tests, serve as a server of the 1.3.0 release.
            ++i;
            options->only_1_3 = true;
        } else if (arg[0] == '-') {
            return unknown_option(arg);
        }
        // Anything else that is not an option's value is ignored.
    }
    return SERVE;
}

// The process-wide settings, applied once. False after printing why.
bool apply_server_options(const ServerOptions &options) {
    if (options.verbose)
        set_log_level(LOG_LEVEL_DEBUG);
    io_set_timeout(options.timeout);
    if (options.max_connections > 0)
        server_set_max_connections(options.max_connections);
    if (options.only_1_3)
        config_refuse_1_4(true);
    trust_set_all_clients(options.trust_all_clients);
    if (options.only_1_2)
        config_refuse_1_3(true);
    if (options.root && !beneath_set_confinement(options.root)) {
        fprintf(stderr, "Error: cannot use --root '%s': %s\n", options.root, std::strerror(errno));
        return false;
    }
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
    io_set_fds(0, 1);
    io_handshake_begin(0, true);
    handler(0);
    return 0;
}

int serve_listener(const ServerOptions &options) {
    if (options.tls_ca && !options.use_tls)
        log_message(LOG_LEVEL_WARNING, "--ca has no effect without --tls");

    install_stop_handlers();

    g_server = server_create_on(options.bind_address, options.port);
    if (!g_server) {
        log_message(LOG_LEVEL_ERROR, "Failed to create server");
        return 1;
    }

    if (!options.use_tls) {
        announce_listener(options.bind_address, options.port, false, options.tls_ca);
        (void)server_listen(g_server, handler);
        return 0;
    }

    // TLS listening.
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
    announce_listener(options.bind_address, options.port, true, options.tls_ca);
    (void)server_listen_tls(g_server, handler);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    ServerOptions options;
    int status = read_server_options(argc, argv, &options);
    if (status != SERVE)
        return status;
    if (!apply_server_options(options))
        return 1;
    return options.stdio ? serve_stdio() : serve_listener(options);
}
