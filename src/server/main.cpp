// corvane-server: receives directory trees sent by corvane, as a TCP or TLS listener
// that serves each connection in a process of its own, or on standard input and output
// for one connection (--stdio, started through ssh).
#include "server/server.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"
#include "shared/version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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

int unknown_option(const char *arg) {
    fprintf(stderr, "Unknown option: %s\n", arg);
    print_server_usage();
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);

    bool use_tls = false;
    const char *tls_cert = nullptr;
    const char *tls_key = nullptr;
    const char *tls_ca = nullptr;
    int port = 8080;

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            print_server_usage();
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0)
            return version_print("corvane-server", stdout) ? 0 : 1;
        if (std::strcmp(arg, "--stdio") == 0) {
            // Reads come from descriptor 0 and replies go to descriptor 1, while the
            // connection is known by descriptor 0.
            ssh_stdio_enlarge_pipes();
            io_set_fds(0, 1);
            handler(0);
            return 0;
        }
        if (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--verbose") == 0) {
            set_log_level(LOG_LEVEL_DEBUG);
        } else if (std::strcmp(arg, "--tls") == 0) {
            use_tls = true;
        } else if (std::strcmp(arg, "--cert") == 0 && has_value) {
            tls_cert = argv[++i];
        } else if (std::strcmp(arg, "--key") == 0 && has_value) {
            tls_key = argv[++i];
        } else if (std::strcmp(arg, "--ca") == 0 && has_value) {
            tls_ca = argv[++i];
        } else if (std::strcmp(arg, "-p") == 0 && has_value) {
            const char *value = argv[++i];
            if (!parse_port(value, &port)) {
                fprintf(stderr, "Error: invalid port '%s' (must be 1-65535)\n", value);
                return 1;
            }
        } else if (arg[0] == '-') {
            return unknown_option(arg);
        }
        // Anything else that is not an option's value is ignored.
    }

    if (tls_ca && !use_tls)
        log_message(LOG_LEVEL_WARNING, "--ca has no effect without --tls");

    struct sigaction on_stop {};
    on_stop.sa_handler = cleanup;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);

    g_server = server_create(port);
    if (!g_server) {
        log_message(LOG_LEVEL_ERROR, "Failed to create server");
        return 1;
    }

    if (!use_tls) {
        (void)server_listen(g_server, handler);
        return 0;
    }

    // TLS listening.
    if (!tls_cert || !tls_key) {
        fprintf(stderr, "Error: --tls requires --cert and --key\n");
        server_delete(&g_server);
        return 1;
    }
    (void)tls_global_init();
    if (!server_create_tls(g_server, tls_cert, tls_key, tls_ca)) {
        log_message(LOG_LEVEL_ERROR, "Failed to set up TLS");
        server_delete(&g_server);
        return 1;
    }
    (void)server_listen_tls(g_server, handler);
    return 0;
}
