// server: the receiving side of a connection. handler serves one connection from the
// handshake to its end and hands the session to the receive engine (receive_engine);
// receive_files is the single-threaded session; cleanup is the listener's signal
// handler; g_server is the listening socket it closes.
#pragma once

#include "shared/config.h"
#include "shared/receive_loop.h"
#include "shared/transport_tcp.h"

// The listening socket of this process, or null (before listening, in stdio mode, and
// after cleanup).
extern Server *g_server;

// Serves one connection: handshake, then the receive loop (or the receiving pipeline
// when the client asked for threads); releases the Config and closes file_descriptor.
void handler(int file_descriptor);

// The single-threaded receive loop of one session (receive_inline): receives items until
// FINISHED. Returns 0 when FINISHED was answered with OK, -1 otherwise (ERROR answered,
// or nothing when the channel itself failed). What the session did is added to *tally
// when it is not null.
[[nodiscard]] int receive_files(const Config *config, int fd, ReceiveTally *tally = nullptr);

// Signal handler of the listening modes: closes the listening socket and ends the
// process with status 0.
[[noreturn]] void cleanup(int sig);

// Writes the usage text to standard output.
void print_server_usage();
