// The dry run's record and its bare verdicts.
#include "shared/dry_run.h"

#include "shared/log.h"

#include <atomic>

namespace {
// Holds one process-wide flag, off until it is set, and turns a status read from the peer into a
// verdict. A failed read and an unexpected status both come back as DRY_VERDICT_BROKEN.
std::atomic<bool> g_dry_run{false};
} // namespace

void dry_run_set(bool on) { g_dry_run.store(on); }

bool dry_run_on() { return g_dry_run.load(); }

DryVerdict dry_run_receive_verdict(int fd) {
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return DRY_VERDICT_BROKEN;
    switch (status) {
    case STATUS_OK:
        return DRY_VERDICT_UNCHANGED;
    case STATUS_METADATA:
        return DRY_VERDICT_METADATA;
    case STATUS_NEXT:
        return DRY_VERDICT_WHOLE;
    case STATUS_DELTA_SIGNATURE:
        return DRY_VERDICT_DELTA;
    case STATUS_ERROR:
        return DRY_VERDICT_REFUSED;
    default:
        break;
    }
    // Reached only when a status was read but maps to no verdict; a failed read returned earlier
    // without this message.
    log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to a check of a dry run",
                status_to_string(status));
    return DRY_VERDICT_BROKEN;
}
