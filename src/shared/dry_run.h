// dry_run: the dry run that asks the receiver (protocol 1.4.0 only). A client with -n
// that reaches a 1.4.0 server sets SESSION_OPTION_DRY_RUN in the SESSION_OPTIONS record
// that opens the session (shared/session_options). The server then judges every check as a real
// session would but writes nothing: it answers a batch's requests with bare verdicts (OK unchanged,
// NEXT whole, DELTA_SIGNATURE without a signature: a delta, METADATA a mode alone would
// change, ERROR refused), reads no contents,
// reads tree records without applying them, and walks for --delete without removing,
// naming each file it would remove in its report (docs/protocol.md, "Dry run that asks").
#pragma once

#include "shared/protocol.h"

// Whether the session of this process is a dry run (the server: since its SESSION_OPTIONS
// record asked for one; the client: since it sent one). Process-wide: a session is one process.
void dry_run_set(bool on);
[[nodiscard]] bool dry_run_on();

// A bare verdict of a dry run's batch, as the client reads it.
enum DryVerdict {
    DRY_VERDICT_UNCHANGED, // OK
    DRY_VERDICT_METADATA,  // METADATA: its mode alone would change
    DRY_VERDICT_WHOLE,     // NEXT
    DRY_VERDICT_DELTA,     // DELTA_SIGNATURE, nothing after it
    DRY_VERDICT_REFUSED,   // ERROR: no verdict follows it
    DRY_VERDICT_BROKEN,    // the read failed, or a status no verdict has (logged)
};
// Reads one verdict.
[[nodiscard]] DryVerdict dry_run_receive_verdict(int fd);
