// The server's connection handler and its receive loop.
#include "server/server.h"
#include "server/pull.h"
#include "server/server_config.h"

#include "shared/beneath.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/receive_engine.h"
#include "shared/receive_inline.h"
#include "shared/receiver_report.h"
#include "shared/trust.h"
#include "shared/utils.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

Server *g_server = nullptr;

namespace {

// With named roots: the destination's first component chooses the root, which becomes
// the session's confinement directory, after the identity was checked against it and
// took one of its connection slots. The root's file size limit is the process's
// (RLIMIT_FSIZE: a larger file fails to save with EFBIG) and its quota the session's.
// A refusal is logged with the identity and *refusal tells the client why.
bool choose_named_root(Config *config, std::string *refusal) {
    const char *dest = config->receive_root_directory ? config->receive_root_directory : "";
    std::string rest, reason, label;
    const ServerRoot *root = server_root_claim(dest, io_get_ssl(), true, &rest, &reason, &label);
    if (!root) {
        log_message(LOG_LEVEL_ERROR, "Refusing receive root %s (%s): %s", dest, label.c_str(),
                    reason.c_str());
        *refusal = std::string("receive root ") + dest + ": " + reason;
        return false;
    }
    if (!beneath_set_confinement(root->path.c_str())) {
        log_message(LOG_LEVEL_ERROR, "Refusing receive root %s: cannot open root '%s' (%s): %s",
                    dest, root->name.c_str(), root->path.c_str(), std::strerror(errno));
        *refusal =
            std::string("receive root ") + dest + ": root '" + root->name + "' cannot be opened";
        return false;
    }
    if (root->max_file_size) {
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = root->max_file_size;
        (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
    file_save_set_quota(root->quota);
    log_message(LOG_LEVEL_INFO, "Session of %s uses root '%s'", label.c_str(), root->name.c_str());
    std::free(config->receive_root_directory);
    config->receive_root_directory = str_dup(rest.c_str());
    return config->receive_root_directory != nullptr;
}

// Handshake check of a server with a confinement directory (--root): the session's
// receive root becomes the destination taken beneath that directory, so that every
// later use of receive_root_directory names the confined root. A destination that
// would leave the directory is refused, with *reason naming it.
bool confine_session_root(Config *config, std::string *reason) {
    // A pull chooses its root from its request, after the handshake.
    if (pull_handshake(config))
        return true;
    if (server_roots_configured() && !choose_named_root(config, reason))
        return false;
    const char *confinement = beneath_confinement();
    const char *dest = config->receive_root_directory ? config->receive_root_directory : "";
    if (!confinement) {
        // Without one, a destination that cannot be a directory is refused before the
        // session starts in 1.4.0 (older sessions learn it file by file, as they did).
        if (protocol_minor_of(config->version) < PROTOCOL_MINOR_1_4)
            return true;
        std::string problem = beneath_dest_problem(AT_FDCWD, *dest ? dest : ".", true);
        if (problem.empty())
            return true;
        *reason = std::string("receive root ") + dest + ": " + problem;
        log_message(LOG_LEVEL_ERROR, "Refusing %s", reason->c_str());
        return false;
    }
    std::string why;
    std::string root;
    try {
        root = beneath_confine_root(dest, &why);
    } catch (const std::bad_alloc &) {
        why = "out of memory";
    }
    if (root.empty()) {
        log_message(LOG_LEVEL_ERROR, "Refusing receive root %s: %s (beneath %s)", dest, why.c_str(),
                    confinement);
        *reason = std::string("receive root ") + dest + ": " + why;
        return false;
    }
    char *confined = str_dup(root.c_str());
    if (!confined)
        return false;
    log_message(LOG_LEVEL_DEBUG, "Receive root %s confined to %s", dest, confined);
    std::free(config->receive_root_directory);
    config->receive_root_directory = confined;
    return true;
}

} // namespace

int receive_files(const Config *config, int fd, ReceiveTally *tally) {
    return receive_inline(config, fd, tally);
}

namespace {

// Who is at the other end of a connection: "stdio" in stdio mode, else the peer's
// numeric address and port ("127.0.0.1:40000", "[::1]:40000").
std::string session_peer(int fd) {
    int read_fd = -1, write_fd = -1;
    io_get_fds(&read_fd, &write_fd);
    if (read_fd != -1 || write_fd != -1)
        return "stdio";
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
        return "unknown peer";
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "unknown peer";
    // An IPv4 peer of a dual-stack listener is shown as the IPv4 address it is.
    server_address_text(address, host, sizeof host);
    if (std::strchr(host, ':'))
        return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

// Each connection opens the confinement directory anew, so that the session writes into
// what is there now: a file system mounted on it after start-up, or a directory put in
// the place of the old one. While it cannot be opened, sessions are refused.
void reopen_confinement() {
    if (!beneath_reopen_confinement())
        log_message(LOG_LEVEL_ERROR, "Cannot open --root %s: %s; the session is refused",
                    beneath_confinement(), std::strerror(errno));
}

// In stdio mode, the SSH client's address as sshd gives it ("stdio, ssh from 10.0.0.1
// port 52000"), else "stdio".
std::string stdio_peer() {
    const char *connection = std::getenv("SSH_CONNECTION");
    const char *client = std::getenv("SSH_CLIENT");
    const char *text = connection && *connection ? connection : client;
    if (!text || !*text)
        return "stdio";
    // "address port [local address] local port": the first two words.
    std::string words(text);
    size_t first = words.find(' ');
    if (first == std::string::npos)
        return "stdio, ssh from " + words;
    size_t second = words.find(' ', first + 1);
    return "stdio, ssh from " + words.substr(0, first) + " port " +
           words.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
}

// Whether the session lines are written. They are at the default level, silenced by
// -q; in stdio mode the server's standard error is the SSH client's terminal, so there
// they are written only when asked for (-v).
bool session_lines_wanted(bool stdio) { return !stdio || log_get_level() <= LOG_LEVEL_INFO; }

// The settings of a session that tell an operator what it does, as words.
std::string session_options(const Config *config) {
    std::string words;
    auto add = [&words](bool on, const char *word) {
        if (on)
            words += std::string(", ") + word;
    };
    add(!config->save_to_disk, "not saving");
    add(config->use_delete, "delete");
    add(config->use_incremental, "incremental");
    add(config->use_delta, "delta");
    add(config->use_metadata, "metadata");
    add(config->use_multithreading, "threads");
    add(config->use_compression, "compression");
    add(config->use_chunk_serialization, "chunks");
    return words;
}

} // namespace

void handler(int file_descriptor) {
    std::string peer = session_peer(file_descriptor);
    const bool stdio = peer == "stdio";
    if (stdio)
        peer = stdio_peer();
    const bool lines = session_lines_wanted(stdio);
    const auto started = std::chrono::steady_clock::now();
    const uint64_t bytes_before = io_bytes_received();
    io_buffer_connection(file_descriptor);
    reopen_confinement();
    ConfigPtr config(config_receive(file_descriptor, confine_session_root));
    if (config)
        server_handshake_done();
    ReceiveTally tally;
    int result = -1;
    bool pulled = false; // a pull session logs its own lines
    std::string root = "(no handshake)";
    io_handshake_end(file_descriptor);
    if (!config) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive config");
    } else if (pull_handshake(config.get())) {
        trust_session_begin(file_descriptor, nullptr);
        pull_session(config.get(), file_descriptor, stdio, lines, peer);
        pulled = true;
    } else {
        root = config->receive_root_directory ? config->receive_root_directory : "";
        if (lines)
            log_notice("Session from %s into %s: protocol %s%s", peer.c_str(), root.c_str(),
                       config_protocol_text(config.get()), session_options(config.get()).c_str());
        trust_session_begin(file_descriptor, config->receive_root_directory);
        result = receive_session(std::move(config), file_descriptor, nullptr, &tally);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A refused handshake has no session: its refusal is logged already.
    if (lines && root != "(no handshake)" && !pulled)
        log_notice(
            "Session from %s into %s ended: %lu files saved, %" PRIu64
            " unchanged, %lu failed, %lu deleted, %" PRIu64 " bytes received, %.3f s, result %s%s",
            peer.c_str(), root.c_str(), tally.files_saved, receiver_report_unchanged_count(),
            tally.files_failed, tally.files_deleted, io_bytes_received() - bytes_before, seconds,
            result == 0 ? "OK" : "ERROR",
            tally.dry_run ? " (dry run: nothing written, deleted counts what would go)" : "");
    io_release(file_descriptor);
    close(file_descriptor);
}

void cleanup(int sig) {
    (void)sig;
    // Only async-signal-safe calls here: the process ends at once, so removing the
    // temporary file being filled (in a connection's process) and closing the listening
    // socket are all that matter; the system reclaims the rest.
    file_remove_pending_temporaries();
    if (g_server)
        close(g_server->file_descriptor);
    _exit(0);
}

void print_server_usage() {
    static const char *const lines[] = {
        "Corvane Server",
        "Usage: corvane-server [options]",
        "",
        "Options:",
        "  --stdio             Run in stdio mode (SSH transport)",
        "  -p <port>           TCP port (default: 8080, range: 1-65535)",
        "  --tls               Enable TLS encryption",
        "  --cert <path>       TLS certificate file (PEM)",
        "  --key <path>        TLS private key file (PEM)",
        "  --ca <path>         TLS CA certificate file (PEM)",
        "  -v, --verbose       Enable debug logging",
        "  --help              Show this help",
        "  --root <dir>        Store every session beneath <dir> (no path leaves it)",
        ("  --bind <addr>       Listen on this IPv4 or IPv6 address (repeatable; default: all"
         " addresses of both families)"),
        "  --version           Show the version and exit (-h: same as --help)",
        "  --trust-all-clients Trust every client: lets ANY client that reaches the server",
        "                      create files of any owner, set-user-ID root programs",
        "                      included (without it only TLS clients with a verified",
        "                      certificate and --stdio not on a network socket are trusted)",
    };
    for (const char *line : lines)
        printf("%s\n", line);
    printf("  --max-connections <n> Connections served at once (default: %d)\n",
           SERVER_DEFAULT_MAX_CONNECTIONS);
    printf("  --timeout <s>       Give up after s seconds without progress (default: %u,"
           " 0: never)\n",
           IO_DEFAULT_TIMEOUT);
    printf("  --max-handshakes <n> Connections still in their handshake at once (default: %d,"
           " at most half of --max-connections); a handshake not done in %u s is ended\n",
           SERVER_DEFAULT_MAX_HANDSHAKES, SERVER_HANDSHAKE_SECONDS);
    printf("  --max-per-address <n> Connections from one address at once (default: %d,"
           " at most half of --max-connections)\n",
           SERVER_DEFAULT_MAX_PER_ADDRESS);
    printf("  -q, --quiet         Print errors only\n");
    printf("  --config <file>     Settings and named roots (default: %s when it exists);"
           " options given here override it\n",
           SERVER_CONFIG_DEFAULT_PATH);
    printf("  --root-name <name>  Serve only the named root <name> (an SSH key's forced"
           " command)\n");
    printf("  --max-per-identity <n> Connections of one client certificate at once"
           " (default: no limit)\n");
    printf("  --partial-max-age <s> Remove partials older than s seconds (default: %lld)\n",
           static_cast<long long>(PARTIAL_DEFAULT_MAX_AGE));
    printf("  --allow-pull        Let clients pull (restore) trees from beneath --root or the"
           " named roots that allow reading; every pull is logged\n");
}
