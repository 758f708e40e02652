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

#include "shared/config.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Runs the pull of remote_path into config->receive_root_directory (taking config over).
// Returns the exit
// status: 0 when the session ended with OK, 1 when no session could be set up (also a
// server too old to pull from, or one that refused the pull: both said on standard
// error), 255 when the session did not end with OK.
// With itemize, every file put in place is a line "received PATH" on standard output,
// every removal "deleted PATH" (paths escaped as log lines are).
// bwlimit (bytes per second, 0: none) is the rate the server is asked to send at.
[[nodiscard]] int pull_files(ConfigPtr config, const std::string &remote_path, bool itemize,
                             uint64_t bwlimit);

// What the last pull of this process received, for --stats and --json.
struct PullFigures {
    uint64_t received = 0;  // files and links put in place
    uint64_t unchanged = 0; // files a check found unchanged
    uint64_t deleted = 0;   // extras removed (--delete)
    uint64_t failed = 0;    // items that arrived but could not be stored
    uint64_t wire_sent = 0, wire_received = 0;
    double elapsed_seconds = 0;
};
[[nodiscard]] PullFigures pull_figures();
// The --stats summary of a pull, a few lines.
void pull_print_stats(const PullFigures &figures, FILE *out);
// The --json object of a pull on one line ("" only when it cannot be built): the figures,
// exit_status, the protocol version and "direction": "pull".
[[nodiscard]] std::string pull_json(const PullFigures &figures, int exit_status,
                                    const char *protocol_version);
