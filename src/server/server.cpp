// The server's connection handler and its receive loop.
#include "server/server.h"
#include "server/pull.h"
#include "server/server_config.h"

#include "shared/beneath.h"
#include "shared/check_batch.h"
#include "shared/chunk.h"
#include "shared/dry_run.h"
#include "shared/file.h"
#include "shared/file_check.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/manifest.h"
#include "shared/multiprocessing.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/removal.h"
#include "shared/session_options.h"
#include "shared/tree_entries.h"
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

// The state of one single-threaded session: whether every file was stored, (when
// extras are deleted) which files were, so that the removal walk keeps them, the counts
// for the session's log line, and how its files are put in place.
struct Session {
    const Config *config;
    ReceiveTally *tally;
    bool ok = true;
    SaveStrategy save_strategy{};
    std::unique_ptr<SavedPaths, void (*)(SavedPaths *)> saved{nullptr, saved_paths_destroy};
};

// Counts one received file of a session that saves to disk, stored or not (then
// reported to the client by path, null: the one the save last named).
void count_file(Session *session, bool stored, const char *path) {
    if (stored) {
        session->tally->files_saved++;
    } else {
        session->tally->files_failed++;
        session->ok = false;
        receiver_report_failed(path);
    }
}

// Stores a received file when the session saves to disk. A failed save does not end
// the session, but it clears session->ok so that FINISHED is answered with ERROR.
void save_received_file(Session *session, const File *file) {
    if (!session->config->save_to_disk)
        return;
    bool stored =
        file_save_to_disk(session->config->receive_root_directory, file, &session->save_strategy);
    if (stored)
        saved_paths_add(session->saved.get(), file->path);
    count_file(session, stored, file->path);
}

// Item handlers of the receive loop. Each returns false when the session ends at
// this item; it has then sent whatever answer the failure calls for. A handler clears
// session->ok when a file of the session was received but could not be stored.

// NEXT: one plain file message, streamed to disk as it arrives (or decoded and
// dropped without save_to_disk).
bool receive_next_item(Session *session, int fd) {
    const Config *config = session->config;
    bool saved = false;
    const char *root = config->save_to_disk ? config->receive_root_directory : nullptr;
    // A content that did not decode ends the session too, although the stream is still
    // in step: the sender is not producing what the session agreed on.
    if (file_receive_to_disk(config, fd, root, &saved, session->saved.get(),
                             &session->save_strategy) != RECEIVE_OK) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive file");
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    if (config->save_to_disk)
        count_file(session, saved, nullptr);
    return true;
}

// CHUNK: one serialized chunk of files.
bool receive_chunk_item(Session *session, int fd) {
    ChunkPtr chunk(receive_chunk_data(fd, session->config));
    if (!chunk) {
        // receive_chunk_data has logged why; no file of the chunk is saved.
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    // In order, so that a later record of the same path wins.
    for (int i = 0; i < chunk->element_count; i++)
        save_received_file(session, chunk->items[i]);
    return true;
}

// CHECK: an incremental check, answered by the check itself.
bool receive_check_item(Session *session, int fd) {
    bool skipped = false;
    FilePtr file(receive_incremental_check(fd, session->config, &skipped));
    if (skipped)
        return true;
    if (!file)
        return false; // the check has sent whatever answer the failure calls for
    save_received_file(session, file.get());
    return true;
}

// DIRECTORY, SYMLINK or METADATA (protocol 1.3.0): one record of the tree, applied at
// once. A record that cannot be applied is counted like a file that could not be stored.
bool receive_tree_item(Session *session, int fd, Status status) {
    const Config *config = session->config;
    TreeEntry entry;
    ReceiveResult received = tree_entry_receive(fd, status, config->use_metadata, &entry);
    if (received != RECEIVE_OK) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive a %s record", status_to_string(status));
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    if (!config->save_to_disk)
        return true;
    if (dry_run_on()) {
        // Nothing is made; the removal of extras keeps the entry as a real run's would.
        if (status != STATUS_METADATA)
            saved_paths_add(session->saved.get(), entry.path.c_str());
        return true;
    }
    bool applied = tree_entry_apply(config->receive_root_directory, entry);
    // A directory the source has is kept by the removal of extras, even when empty.
    if (applied && status != STATUS_METADATA)
        saved_paths_add(session->saved.get(), entry.path.c_str());
    // A link counts as a saved file; directories and metadata count only when they fail.
    if (status == STATUS_SYMLINK || !applied)
        count_file(session, applied, entry.path.c_str());
    return true;
}

// Whether status leads an item of the receive loop in this session.
bool receive_loop_item(const Config *config, Status status) {
    // The batched check and the tree records exist only in 1.3.0; in 1.2.0 their statuses
    // are ones like any other.
    return status == STATUS_NEXT || status == STATUS_CHUNK || status == STATUS_CHECK ||
           ((status == STATUS_CHECK_BATCH || tree_status(status)) && config_protocol_1_3(config)) ||
           ((status == STATUS_CHECK_BATCH_SUM || status == STATUS_SESSION_OPTIONS) &&
            config_protocol_1_4(config));
}

// Sink of a check batch: stores each file it received, as after a CHECK.
bool save_batched_file(void *context, File *file) {
    FilePtr owned(file);
    save_received_file(static_cast<Session *>(context), owned.get());
    return true;
}

// The identity of this connection's peer: the names of its verified TLS certificate, the
// root an SSH key is pinned to (--root-name), or none.
SessionIdentity session_identity(const char *pinned) {
    if (pinned) {
        SessionIdentity identity;
        identity.label = std::string("ssh key of root ") + pinned;
        return identity;
    }
    return server_tls_identity(io_get_ssl());
}

// With named roots: the destination's first component chooses the root, which becomes
// the session's confinement directory, after the identity was checked against it and
// took one of its connection slots. The root's file size limit is the process's
// (RLIMIT_FSIZE: a larger file fails to save with EFBIG) and its quota the session's.
// A refusal is logged with the identity and *refusal tells the client why.
bool choose_named_root(Config *config, std::string *refusal) {
    const char *dest = config->receive_root_directory ? config->receive_root_directory : "";
    std::string rest, reason;
    const ServerRoot *root = nullptr;
    SessionIdentity identity;
    try {
        identity = session_identity(server_root_pinned());
        root = server_root_choose(dest, identity, &rest, &reason);
        if (root && !identity.names.empty() && !server_identity_claim(identity.label)) {
            reason = "too many connections of " + identity.label + " at once";
            root = nullptr;
        }
    } catch (const std::bad_alloc &) {
        reason = "out of memory";
    }
    if (!root) {
        log_message(LOG_LEVEL_ERROR, "Refusing receive root %s (%s): %s", dest,
                    identity.label.c_str(), reason.c_str());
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
    log_message(LOG_LEVEL_INFO, "Session of %s uses root '%s'", identity.label.c_str(),
                root->name.c_str());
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

// A dry run reads no file content: a file message there is refused (logged).
bool dry_run_refuses(Status status) {
    if (!dry_run_on() ||
        (status != STATUS_NEXT && status != STATUS_CHUNK && status != STATUS_CHECK))
        return false;
    log_message(LOG_LEVEL_ERROR, "Refusing %s in a dry run", status_to_string(status));
    return true;
}

} // namespace

int receive_files(const Config *config, int fd, ReceiveTally *tally) {
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return -1;
    ReceiveTally unused;
    Session session{config, tally ? tally : &unused};
    receiver_report_clear();
    // A dry run ends with its session: whatever runs in this process next writes.
    struct DryRunEnd {
        ReceiveTally *tally;
        ~DryRunEnd() {
            tally->dry_run = dry_run_on();
            dry_run_set(false);
        }
    } dry_run_end{session.tally};
    dry_run_set(false); // until SESSION_OPTIONS asks for one
    if (config->use_delete && config->save_to_disk) {
        session.saved.reset(saved_paths_create_beside(config->receive_root_directory));
        if (!session.saved) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
    }
    while (receive_loop_item(config, status)) {
        bool item_ok = false;
        if (dry_run_refuses(status)) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
        if (status == STATUS_NEXT)
            item_ok = receive_next_item(&session, fd);
        else if (status == STATUS_CHUNK)
            item_ok = receive_chunk_item(&session, fd);
        else if (status == STATUS_CHECK)
            item_ok = receive_check_item(&session, fd);
        else if (status == STATUS_CHECK_BATCH || status == STATUS_CHECK_BATCH_SUM)
            item_ok = receive_check_batch(fd, config, save_batched_file, &session,
                                          status == STATUS_CHECK_BATCH_SUM) == 0;
        else if (status == STATUS_SESSION_OPTIONS)
            item_ok = session_options_receive(fd);
        else
            item_ok = receive_tree_item(&session, fd, status);
        if (!item_ok)
            return -1;
        if (!receive_status(fd, &status)) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
    }
    // A manifest that cannot be read ends the session without an answer (and without
    // deleting anything); the status after it is checked below.
    RemovalReport removal;
    if (status == STATUS_MANIFEST &&
        receive_manifest_keeping(fd, config, session.saved.get(), &status, &removal) != 0)
        return -1;
    // In 1.3.0 the directories' metadata may follow the manifest, so that the removal
    // of extras does not change their times.
    while (status == STATUS_METADATA && config_protocol_1_3(config)) {
        if (!receive_tree_item(&session, fd, status))
            return -1;
        if (!receive_status(fd, &status)) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
    }
    session.tally->files_deleted += removal.deleted;
    if (status != STATUS_FINISHED) {
        log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    if (!session.ok)
        log_message(LOG_LEVEL_ERROR, "Not every file of the session could be saved");
    if (removal.failures > 0)
        log_message(LOG_LEVEL_ERROR, "Not every extra file could be removed");
    // In 1.4.0 the report of removals and failures comes before the answer.
    if (config_protocol_1_4(config) && !receiver_report_send(fd))
        return -1;
    if (!session.ok || removal.failures > 0) {
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    if (!send_status(fd, STATUS_OK) || !io_flush(fd))
        return -1;
    return 0;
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

// The result of handler's pull session, which logs its own lines.
constexpr int PULL_SESSION = -2;

// A pull session (server/pull), with its start and end lines.
int serve_pull(Config *config, int fd, bool stdio, bool lines, const std::string &peer) {
    PullServe serve;
    PullTally tally;
    const auto started = std::chrono::steady_clock::now();
    uint64_t sent_before = 0, received = 0;
    io_wire_counts(&sent_before, &received);
    try {
        serve.stdio = stdio;
        serve.lines = lines;
        serve.peer = peer;
        serve.identity = server_session_identity(io_get_ssl()).label;
    } catch (const std::bad_alloc &) {
        (void)send_status(fd, STATUS_ERROR);
        return PULL_SESSION;
    }
    int result = pull_serve(config, fd, serve, &tally);
    uint64_t sent = 0;
    io_wire_counts(&sent, &received);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (lines && tally.answered)
        log_notice("Pull from %s of %s ended: %" PRIu64 " bytes sent, %.3f s, result %s",
                   peer.c_str(), tally.path.c_str(), sent - sent_before, seconds,
                   result == 0 ? "OK" : "ERROR");
    return PULL_SESSION;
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
    std::string root = "(no handshake)";
    io_handshake_end(file_descriptor);
    if (!config) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive config");
    } else if (pull_handshake(config.get())) {
        trust_session_begin(file_descriptor, nullptr);
        result = serve_pull(config.get(), file_descriptor, stdio, lines, peer);
    } else {
        root = config->receive_root_directory ? config->receive_root_directory : "";
        if (lines)
            log_notice("Session from %s into %s: protocol %s%s", peer.c_str(), root.c_str(),
                       config_protocol_text(config.get()), session_options(config.get()).c_str());
        trust_session_begin(file_descriptor, config->receive_root_directory);
        removal_set_replace_directories(config->use_delete);
        if (config->use_multithreading) {
            // Pipelined receiving: the pipeline takes over the Config and answers FINISHED.
            result = pipeline_receiver_serve(config.release(), file_descriptor, &tally);
        } else {
            result = receive_files(config.get(), file_descriptor, &tally);
        }
    }
    config.reset();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A refused handshake has no session: its refusal is logged already.
    if (lines && root != "(no handshake)" && result != PULL_SESSION)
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
