// receive_pipeline: the server's receiving pipeline for one connection: the receive
// thread runs the receive loop with a consumer that feeds the write lanes
// (receive_lanes), the write threads save, and the transfer is answered once all of
// them have ended.
#pragma once

#include "shared/protocol.h"
#include "shared/receive_lanes.h"
#include "shared/receive_loop.h"

struct Config;

// The receive thread's entry: takes a PipelineContextReceiver; returns 0 after an
// orderly end, 2 after a failure.
[[nodiscard]] int receive_thread(void *pipeline_context);

// Runs the receiving pipeline of one connection to its end: starts the receive thread
// and then one write thread per lane and waits for all of them. Returns true and sets *answer to
// the status that acknowledges the transfer (STATUS_OK or STATUS_ERROR); returns false after
// printing "Error creating Threads" when a thread could not be started (a thread already
// running has then been stopped and joined, and nothing is to be sent).
[[nodiscard]] bool pipeline_receiver_run(PipelineContextReceiver *context, Status *answer);

// The handler's pipelined branch for one connection: creates the queue (100 items,
// pipeline_item_destroy) and the context (which takes over config), splits it into
// pipeline_receiver_default_write_threads() lanes, lets the receive thread adopt the
// calling thread's descriptor overrides (stdio mode), runs the threads, answers the
// transfer with OK or ERROR and destroys the context. Returns 0 when OK was sent, -1
// otherwise. config is released on every path; the descriptor stays open. What the
// session did is added to *tally when it is not null.
[[nodiscard]] int pipeline_receiver_serve(Config *config, int file_descriptor,
                                          ReceiveTally *tally = nullptr);
