// client_pull: the client's side of a pull (a restore). It connects by the transport the
// config selects, offers protocol 1.4.0 only (a server that does not speak it is too old
// to pull from: nothing else is tried, and nothing is pushed), sends the handshake with
// an empty receive root and the PULL request (shared/pull_request), and then receives the
// tree into the local destination as a server receives one.
//
// The local destination (config->receive_root_directory) gets the receiver's whole
// confinement: every received path is resolved beneath it. Owners and set-ID bits are
// taken only from a trusted server: over SSH, or TLS (whose server certificate the client
// always verifies); from a plain TCP server they are left out, as a server leaves them
// out for an untrusted client.
#pragma once

#include <string>

struct Config;

// Runs the pull of remote_path into config->receive_root_directory. Returns the exit
// status: 0 when the session ended with OK, 1 when no session could be set up (also a
// server too old to pull from, or one that refused the pull: both said on standard
// error), 255 when the session did not end with OK.
[[nodiscard]] int pull_files(Config *config, const std::string &remote_path);
