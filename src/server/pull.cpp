// The server's side of a pull: the permission, the source's resolution and the answer.
#include "server/pull.h"

#include "server/server_config.h"
#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/pull_request.h"
#include "shared/send_observer.h"
#include "shared/send_session.h"
#include "shared/session_options.h"
#include "shared/trust.h"
#include "shared/utils.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_allowed{false};

// Who a pull session serves, for its permission and its log lines.
struct PullServe {
    bool stdio = false;   // --stdio (trusted when trust_session_trusted says so)
    bool lines = true;    // the session lines are logged
    std::string peer;     // "127.0.0.1:40000", "stdio, ssh from ..."
    std::string identity; // the session identity's label
};

// What a pull session did, for its log line.
struct PullTally {
    std::string path; // the path the client asked for ("" before the request)
    bool answered = false;
};

// Where a permitted pull walks: the directory it starts in (the process's working
// directory once entered) and the walk root beneath it ("." for the contents).
struct PullWalk {
    UniqueFd dir;
    std::string root;
};

// Refuses the session with reason (logged with the peer), as the handshake refuses one.
int refuse(int fd, const PullServe &serve, const std::string &path, const std::string &reason) {
    log_message(LOG_LEVEL_ERROR, "Refusing the pull of %s by %s (%s): %s", path.c_str(),
                serve.peer.c_str(), serve.identity.c_str(), reason.c_str());
    config_send_refusal(fd, PROTOCOL_VERSION_1_4, reason);
    (void)io_flush(fd);
    return -1;
}

// With named roots the path's first component chooses the root (one whose access lets
// the identity read), which becomes the confinement; *rest is the path beneath it.
bool choose_read_root(const std::string &path, std::string *rest, std::string *why) {
    std::string label;
    const ServerRoot *root =
        server_root_claim(path.c_str(), io_get_ssl(), false, rest, why, &label);
    if (!root)
        return false;
    if (!beneath_set_confinement(root->path.c_str())) {
        *why = "root '" + root->name + "' cannot be opened";
        log_message(LOG_LEVEL_ERROR, "Cannot open root '%s' (%s): %s", root->name.c_str(),
                    root->path.c_str(), std::strerror(errno));
        return false;
    }
    if (rest->empty())
        rest->assign(1, '.'); // (assigning the literal trips a false -Wrestrict of GCC 12)
    return true;
}

// Opens the directory a pull of source starts in: beneath the confinement when there is
// one (no link and no ".." on the way, and the entry pulled must be a real directory),
// else by its name as the server's user sees it. False with *why set.
bool open_source(const PullSource &source, PullWalk *walk, std::string *why) {
    const bool confined = beneath_confinement() != nullptr;
    if (confined) {
        std::string root = beneath_confine_root(source.dir.c_str(), why);
        if (root.empty())
            return false;
        walk->dir.reset(beneath_open_root(root.c_str(), false));
    } else {
        walk->dir.reset(
            open(source.dir.empty() ? "." : source.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!walk->dir.ok()) {
        *why = beneath_refused(errno) ? "a symbolic link on the way leads out of the root"
                                      : std::strerror(errno);
        return false;
    }
    walk->root = source.name.empty() ? "." : source.name;
    if (!source.name.empty()) {
        struct stat st {};
        if (fstatat(walk->dir.get(), source.name.c_str(), &st,
                    confined ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            *why = source.name + " is a symbolic link (a pull beneath a root follows none)";
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            *why = source.name + " is not a directory";
            return false;
        }
    }
    if (fchdir(walk->dir.get()) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

// Whether this session may pull at all: a trusted --stdio login always, anything else
// only with --allow-pull.
bool pull_permitted(const PullServe &serve, std::string *why) {
    if ((serve.stdio && trust_session_trusted()) || pull_allowed())
        return true;
    *why = serve.stdio ? "this server serves pulls on an untrusted connection only with "
                         "--allow-pull"
                       : "this server does not serve pulls (it was started without --allow-pull)";
    return false;
}

// Answers the request OK and sends the tree walked from walk_root (in the working
// directory the pull entered) as a client's sending session does, with a log-only
// observer. Beneath a root the walk follows no link. The session's threads (-m) are the
// receiver's: the stream is the same, so one sending thread serves it.
int send_tree(Config *config, int fd, const std::string &walk_root, PullTally *tally) {
    char *root = str_dup(walk_root.c_str());
    if (!root) {
        config_send_refusal(fd, PROTOCOL_VERSION_1_4, "out of memory");
        return -1;
    }
    std::free(config->send_directory);
    config->send_directory = root;
    config->never_follow_links = beneath_confinement() != nullptr;
    config->show_progress = false;
    if (!send_status(fd, STATUS_OK))
        return -1;
    tally->answered = true;
    uint32_t options = session_options_of(config);
    if (options != 0 && !session_options_send(fd, options))
        return -1;
    LogSendObserver observer;
    int result = send_session_run_fd(fd, config, &observer);
    (void)io_flush(fd);
    return result == 0 ? 0 : -1;
}

// Reads the PULL request after a handshake that announced it, checks it, answers OK or
// REFUSED with the reason, and sends the tree. 0 when the client answered the session's
// end with OK, -1 otherwise (logged).
int pull_serve(Config *config, int fd, const PullServe &serve, PullTally *tally) {
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return -1;
    if (status != STATUS_PULL) {
        log_message(LOG_LEVEL_ERROR, "A session without a receive root must pull; %s came",
                    status_to_string(status));
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    PullRequest request;
    std::string why;
    if (!pull_request_receive(fd, &request, &why)) {
        if (why.empty())
            return -1; // the connection failed (logged)
        return refuse(fd, serve, "(unreadable request)", "the pull request is refused: " + why);
    }
    tally->path = request.path;
    if (!pull_permitted(serve, &why))
        return refuse(fd, serve, request.path, why);
    std::string path = request.path;
    if (server_roots_configured() && !choose_read_root(request.path, &path, &why))
        return refuse(fd, serve, request.path, request.path + ": " + why);
    PullSource source;
    PullWalk walk;
    if (!pull_source_split(path, &source, &why) || !open_source(source, &walk, &why))
        return refuse(fd, serve, request.path, request.path + ": " + why);
    // A dry run's sender itemizes on standard output, which is the connection in stdio
    // mode: not served.
    if ((request.flags & PULL_FLAG_DRY_RUN) != 0)
        return refuse(fd, serve, request.path, "a dry run of a pull is not served");
    // --bwlimit of a pull limits the side that sends: this one.
    if (request.bwlimit != 0)
        io_set_bwlimit(request.bwlimit);
    if (!pull_request_apply(request, config))
        return refuse(fd, serve, request.path, "out of memory");
    if (serve.lines)
        log_notice("Pull from %s (%s) of %s (walk %s beneath %s): protocol %s", serve.peer.c_str(),
                   serve.identity.c_str(), request.path.c_str(), walk.root.c_str(),
                   beneath_confinement() ? beneath_confinement() : "the server's file system",
                   config_protocol_text(config));
    return send_tree(config, fd, walk.root, tally);
}

} // namespace

void pull_session(Config *config, int fd, bool stdio, bool lines, const std::string &peer) {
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
        return;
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
}

void pull_set_allowed(bool allowed) { g_allowed.store(allowed); }

bool pull_allowed() { return g_allowed.load(); }

bool pull_handshake(const Config *config) {
    return config && config->version && protocol_minor_of(config->version) >= PROTOCOL_MINOR_1_4 &&
           config->receive_root_directory && config->receive_root_directory[0] == '\0';
}
