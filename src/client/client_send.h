// client_send: the client's side of one transfer, a thin driver of the send engine
// (shared/send_session, shared/send_pipeline): it connects by the configured transport,
// offers the protocol and steps down to an older version when the server refuses it,
// runs the session with the client's observer (the run's report and the progress
// display), and sets up the dry run.
#pragma once

#include "shared/send_batch.h"
#include "shared/send_check.h"
#include "shared/send_finish.h"
#include "shared/send_payload.h"
#include "shared/send_plan.h"
#include "shared/send_session.h"
#include "shared/send_state.h"

struct Config;
struct Client;
class SendObserver;

// The first option of the config that needs protocol 1.4.0 (its name as the user knows
// it), or null. send_connect ends a session of an older version that has one, before
// anything is sent, with an error naming it; send_option_refused is then true.
[[nodiscard]] const char *send_option_needing_1_4(const Config *config);
[[nodiscard]] bool send_option_refused();

// Connects by the transport the config selects (SSH, TLS or TCP to the config's server_host
// and server_port), without a handshake. Null after printing why.
[[nodiscard]] Client *send_connect_transport(const Config *config);

// Connects by the transport the config selects (SSH, TLS or TCP to the config's
// server_host and server_port) and sends the Config. Returns the connected Client, or
// null after printing why (the client is then released). The caller ends it with
// client_disconnect and client_delete.
[[nodiscard]] Client *send_connect(const Config *config);

// The client's observer of its sessions: the run's report and the progress display.
[[nodiscard]] SendObserver *send_client_observer();

// The dry run. With a 1.4.0 receiver it asks: the receiver judges every file (and walks
// for --delete) without writing, and each outcome is itemized on standard output
// ("would-delete PATH" for removals). Otherwise one line on standard error says the
// receiver was not asked, and the files of the walk are listed with their total. The
// session needs neither threads nor chunks: config loses both. Results as send_files.
[[nodiscard]] int send_files_dry_run(Config *config);

// The single-threaded session (or its dry run). Returns 0 when the receiver answered
// FINISHED with OK, 1 when no session could be set up, -1 when it did not end with OK,
// and SEND_PARTIAL when it ended with OK but left part of the source out.
[[nodiscard]] int send_files(Config *config);

// The multithreaded session; it owns config. Results as send_files.
[[nodiscard]] int send_files_multithreaded(Config *config);
