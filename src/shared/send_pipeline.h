// send_pipeline: the threaded sending session (-m): a scanner thread walks the tree, a
// loader thread prepares each chunk's contents, and a sender thread, the only one on the
// connection, connects (through the caller's function, so that the walk starts while the
// handshake runs), sends what the loader hands over and ends the walk as the
// single-threaded session does (shared/send_finish). The queues and their guards are
// the pipeline context of shared/multiprocessing.
#pragma once

struct Client;
struct Config;
class SendObserver;

// Connects for the sender thread and makes the handshake: the connected Client (the
// pipeline ends it with client_disconnect and client_delete), or null with *no_session
// set to the sender's result (see send_pipeline_run).
using SendConnectFn = Client *(*)(const Config *config, int *no_session);

// The results of a pipeline: the receiver answered OK; a sending failure or a receiver
// that did not answer OK; the queues, context or threads could not be set up. A connect
// function may set others of its own (positive, other than these).
constexpr int SEND_PIPELINE_OK = 0;
constexpr int SEND_PIPELINE_FAILED = 2;
constexpr int SEND_PIPELINE_NOT_STARTED = -1;

// Runs the pipeline; it owns config and releases it on every path. One of the results
// above, or what connect set when it returned null. observer (not null)
// hears of every file.
[[nodiscard]] int send_pipeline_run(Config *config, SendConnectFn connect, SendObserver *observer);
