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

// Serves the pull session of a handshake that announced one (pull_handshake) on fd: reads
// the PULL request, checks it, answers OK or REFUSED with the reason, and sends the tree,
// with the session's start and end lines when lines is set (peer names the other end
// there, stdio says whether it is --stdio).
void pull_session(Config *config, int fd, bool stdio, bool lines, const std::string &peer);
