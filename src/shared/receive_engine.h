// receive_engine: the receiving side of a session, for whichever program receives (the
// server for a copy, the client for a restore). After the handshake it runs the receive
// loop (receive_loop) with the consumer the session asked for: in line (receive_inline)
// or, with threads, the write lanes of the pipeline (receive_pipeline), and answers the
// session's end. It depends on nothing of either program.
#pragma once

#include "shared/config.h"
#include "shared/receive_loop.h"

// Receives one session's items on the connection fd (framed I/O; in stdio mode the
// calling thread's descriptor overrides are the connection's) into root, and answers
// FINISHED. root replaces config->receive_root_directory when it is not null; either way
// every received path is resolved beneath it (no "..", no link among its directories)
// and temporaries are made beside their targets; a directory where the source now
// has a file or a link is replaced only with config->use_delete. config->use_multithreading
// chooses the write lanes. Takes over config. What the session did is added to *tally
// (null: not wanted); errors are logged where they are found. Returns 0 when OK was
// sent, -1 otherwise.
[[nodiscard]] int receive_session(ConfigPtr config, int fd, const char *root,
                                  ReceiveTally *tally = nullptr);
