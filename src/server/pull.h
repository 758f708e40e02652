// pull: the server's side of a pull (a restore): who may pull what, the PULL request's
// answer, and the sending session that follows it. A pull session reads beneath its
// root and never writes on the server.
//
// Who may pull:
//   - a listener only when started with --allow-pull, which needs --root or named roots;
//     beneath --root, or from a named root whose access is read or read-write;
//   - --stdio whose session is trusted (an SSH login: shared/trust) reads what the user
//     may read (beneath --root or the pinned root when those are given); an untrusted
//     --stdio is served as a listener is.
// Every pull is logged with the peer, the identity and the path; every refusal with its
// reason, which the client is told (REFUSED).
#pragma once

#include <string>

struct Config;

// --allow-pull: this process's listener serves pulls.
void pull_set_allowed(bool allowed);
[[nodiscard]] bool pull_allowed();

// Whether a handshake (before its answer) announces a pull: a 1.4.0 offer whose receive
// root is empty. Such a handshake chooses no root and makes nothing; PULL must follow.
[[nodiscard]] bool pull_handshake(const Config *config);

// What a pull session did, for its log line.
struct PullTally {
    std::string path; // the path the client asked for ("" before the request)
    bool answered = false;
};

// Who a pull session serves, for its permission and its log lines.
struct PullServe {
    bool stdio = false;   // --stdio (trusted when trust_session_trusted says so)
    bool lines = true;    // the session lines are logged
    std::string peer;     // "127.0.0.1:40000", "stdio, ssh from ..."
    std::string identity; // the session identity's label
};

// Serves a pull session on fd after its handshake was answered OK: reads the PULL
// request, checks it, answers OK or REFUSED with the reason, and sends the tree. 0 when
// the client answered the session's end with OK, -1 otherwise (logged).
[[nodiscard]] int pull_serve(Config *config, int fd, const PullServe &serve, PullTally *tally);
