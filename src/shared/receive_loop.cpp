// The dispatcher of a receiving session.
#include "shared/receive_loop.h"

#include "shared/check_batch.h"
#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/dry_run.h"
#include "shared/file.h"
#include "shared/file_check.h"
#include "shared/log.h"
#include "shared/manifest.h"
#include "shared/partial.h"
#include "shared/receiver_report.h"
#include "shared/session_options.h"
#include "shared/tree_entries.h"

namespace {

// The state of one run of the loop.
struct Loop {
    ReceiveConsumer *consumer;
    const ReceivePolicy &policy;
    const Config *config;
    int fd;
};

// Whether status leads an item of the receive loop in this session.
bool loop_item(const Config *config, Status status) {
    // The batched check and the tree records exist only in 1.3.0; in 1.2.0 their statuses
    // are ones like any other.
    return status == STATUS_NEXT || status == STATUS_CHUNK || status == STATUS_CHECK ||
           ((status == STATUS_CHECK_BATCH || tree_status(status)) && config_protocol_1_3(config)) ||
           ((status == STATUS_CHECK_BATCH_SUM || status == STATUS_SESSION_OPTIONS ||
             tree_extra_status(status)) &&
            config_protocol_1_4(config)) ||
           (status == STATUS_PARTIAL_QUERY && partial_session(config));
}

// Whether the exchange after status answers its own failures: the checks and the
// session options send whatever answer a failure calls for.
bool answers_itself(Status status) {
    return status == STATUS_CHECK || status == STATUS_CHECK_BATCH ||
           status == STATUS_CHECK_BATCH_SUM || status == STATUS_SESSION_OPTIONS ||
           status == STATUS_PARTIAL_QUERY;
}

// What a read that did not come back whole (result) means for the session: BROKEN when
// the stream is lost, or when the policy ends the session on what did not decode;
// otherwise the item counts as a failed file and the session goes on.
Outcome read_failure(Loop *loop, ReceiveResult result) {
    if (result == RECEIVE_BROKEN || loop->policy.end_on_undecoded)
        return Outcome::BROKEN;
    loop->consumer->count(false, nullptr);
    return Outcome::FAILED;
}

// NEXT: one plain file message.
Outcome next_item(Loop *loop) {
    ReceiveResult read = loop->consumer->next_file(loop->fd);
    if (read == RECEIVE_OK)
        return Outcome::DONE;
    log_message(LOG_LEVEL_ERROR, "Failed to receive file");
    return read_failure(loop, read);
}

// CHUNK: one serialized chunk of files, handed on in order, so that a later record of
// the same path wins.
Outcome chunk_item(Loop *loop) {
    Chunk *chunk = nullptr;
    ReceiveResult read = chunk_receive(loop->fd, loop->config, &chunk);
    if (read != RECEIVE_OK)
        return read_failure(loop, read); // chunk_receive has logged why
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        chunk->items[i] = nullptr; // the consumer owns it from here on
        if (file)
            loop->consumer->take_file(file);
    }
    chunk_destroy(chunk);
    return Outcome::DONE;
}

// CHECK: an incremental check, answered by the check itself.
Outcome check_item(Loop *loop) {
    bool skipped = false;
    File *file = receive_incremental_check(loop->fd, loop->config, &skipped);
    if (skipped)
        return Outcome::DONE;
    if (!file)
        return Outcome::BROKEN;
    loop->consumer->take_file(file);
    return Outcome::DONE;
}

// PARTIAL_QUERY (1.4.0, --partial): a large file of a session without checks, through
// its partial; answered by the query itself.
Outcome query_item(Loop *loop) {
    File *file = partial_receive_query(loop->fd, loop->config);
    if (!file)
        return Outcome::BROKEN;
    loop->consumer->take_file(file);
    return Outcome::DONE;
}

// Sink of a check batch: hands on each file it received, as after a CHECK. The batch
// goes on (its stream stays in step) unless the consumer was cancelled.
bool batched_file(void *context, File *file) {
    auto *consumer = static_cast<ReceiveConsumer *>(context);
    consumer->take_file(file);
    return !consumer->cancelled();
}

// Sink of a check batch's directory and link entries (1.4.0): the removal of extras
// keeps what is in place, a link the receiver made counts as a saved file, and an entry
// that could not be put in place as one not stored.
void batched_entry(void *context, const char *path, bool stored, bool counted) {
    auto *consumer = static_cast<ReceiveConsumer *>(context);
    if (stored)
        consumer->keep(path);
    if (!stored || counted)
        consumer->count(stored, path);
}

// SESSION_OPTIONS (1.4.0). A dry run that the consumer cannot serve is refused.
Outcome options_item(Loop *loop) {
    if (!session_options_receive(loop->fd))
        return Outcome::BROKEN;
    if (dry_run_on() && !loop->policy.dry_run_allowed) {
        // A dry run is served in line (its client asks for no threads): the pipeline
        // writes as it receives.
        dry_run_set(false);
        log_message(LOG_LEVEL_ERROR, "Refusing a dry run that asks for threads");
        return Outcome::BROKEN;
    }
    return Outcome::DONE;
}

// Applies one record of the tree. METADATA comes after the contents of the files handed
// over before it; DIRECTORY and SYMLINK need not wait: the walk sends a directory's
// record before anything beneath it and never a file and a link of one path, so nothing
// handed over lies at or below their path, and both sides resolve every path without
// following links. A record that cannot be applied counts like a file not stored.
Outcome apply_tree_record(Loop *loop, Status status, const TreeEntry &entry) {
    const Config *config = loop->config;
    if (!config->save_to_disk)
        return Outcome::DONE;
    const char *path = entry.path.c_str();
    if (dry_run_on()) {
        // Nothing is made; the removal of extras keeps the entry as a real run's would.
        if (status != STATUS_METADATA)
            loop->consumer->keep(path);
        return Outcome::DONE;
    }
    // The records after a tree's files (1.4.0) come after the contents too: a hard link's
    // first name must be saved, attributes go on the saved file.
    if (status == STATUS_METADATA || tree_extra_status(status))
        loop->consumer->barrier();
    bool applied = tree_entry_apply(config->receive_root_directory, entry);
    // A directory the source has is kept by the removal of extras, even when empty.
    if (applied && status != STATUS_METADATA)
        loop->consumer->keep(path);
    // A link counts as a saved file; directories and metadata count only when they fail.
    if (tree_status_counts_as_file(status) || !applied)
        loop->consumer->count(applied, path);
    return applied ? Outcome::DONE : Outcome::FAILED;
}

// DIRECTORY, SYMLINK or METADATA (1.3.0): one record of the tree, applied at once.
Outcome tree_item(Loop *loop, Status status) {
    TreeEntry entry;
    ReceiveResult read = tree_entry_receive(loop->fd, status, loop->config->use_metadata, &entry);
    if (read == RECEIVE_OK)
        return apply_tree_record(loop, status, entry);
    Outcome outcome = read_failure(loop, read);
    if (outcome == Outcome::BROKEN)
        log_message(LOG_LEVEL_ERROR, "Failed to receive a %s record", status_to_string(status));
    return outcome;
}

// A dry run reads no file content: a file message there is refused (logged).
bool dry_run_refuses(Status status) {
    if (!dry_run_on() || (status != STATUS_NEXT && status != STATUS_CHUNK &&
                          status != STATUS_CHECK && status != STATUS_PARTIAL_QUERY))
        return false;
    log_message(LOG_LEVEL_ERROR, "Refusing %s in a dry run", status_to_string(status));
    return true;
}

// One item announced by status (which loop_item accepts).
Outcome dispatch_item(Loop *loop, Status status) {
    switch (status) {
    case STATUS_NEXT:
        return next_item(loop);
    case STATUS_CHUNK:
        return chunk_item(loop);
    case STATUS_CHECK:
        return check_item(loop);
    case STATUS_PARTIAL_QUERY:
        return query_item(loop);
    case STATUS_CHECK_BATCH:
    case STATUS_CHECK_BATCH_SUM:
        return receive_check_batch(loop->fd, loop->config,
                                   CheckBatchSink{loop->consumer, batched_file, batched_entry},
                                   status == STATUS_CHECK_BATCH_SUM) == 0
                   ? Outcome::DONE
                   : Outcome::BROKEN;
    case STATUS_SESSION_OPTIONS:
        return options_item(loop);
    default:
        return tree_item(loop, status);
    }
}

// The end of a loop that failed: ERROR is answered here when the policy says so and the
// exchange that failed has not answered it.
ReceiveEnd fail(Loop *loop, bool answered) {
    if (loop->policy.answer_failures && !answered)
        (void)send_status(loop->fd, STATUS_ERROR);
    return ReceiveEnd::FAILED;
}

// The manifest and what may follow it: in 1.3.0 the directories' metadata, so that the
// removal of extras does not change their times; then FINISHED.
ReceiveEnd manifest_tail(Loop *loop, RemovalReport *removal) {
    // The removal walk must not race with saves of files named before it.
    loop->consumer->barrier();
    Status status = STATUS_ERROR;
    // A manifest that cannot be read ends the session without an answer (and without
    // deleting anything).
    if (receive_manifest_keeping(loop->fd, loop->config, loop->consumer->saved_paths(), &status,
                                 removal) != 0)
        return ReceiveEnd::FAILED;
    while (status == STATUS_METADATA && config_protocol_1_3(loop->config)) {
        if (tree_item(loop, status) == Outcome::BROKEN || !receive_status(loop->fd, &status))
            return fail(loop, false);
    }
    if (status != STATUS_FINISHED) {
        log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
        return ReceiveEnd::OTHER;
    }
    return ReceiveEnd::FINISHED;
}

} // namespace

ReceiveEnd receive_loop_run(ReceiveConsumer *consumer, const ReceivePolicy &policy,
                            const Config *config, int fd, RemovalReport *removal) {
    Loop loop{consumer, policy, config, fd};
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return ReceiveEnd::FAILED;
    receiver_report_clear();
    while (loop_item(config, status)) {
        if (consumer->cancelled())
            return ReceiveEnd::FAILED;
        if (dry_run_refuses(status))
            return fail(&loop, false);
        if (dispatch_item(&loop, status) == Outcome::BROKEN)
            return fail(&loop, answers_itself(status));
        if (!receive_status(fd, &status))
            return fail(&loop, false);
    }
    if (status == STATUS_MANIFEST)
        return manifest_tail(&loop, removal);
    if (status == STATUS_FINISHED)
        return ReceiveEnd::FINISHED;
    log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
    return ReceiveEnd::OTHER;
}

int receive_loop_answer(int fd, const Config *config, const ReceivePolicy &policy, ReceiveEnd end,
                        bool files_ok, const RemovalReport &removal) {
    if (end == ReceiveEnd::FAILED && policy.answer_failures)
        return -1; // answered where it failed, or by the exchange that failed
    const bool ok = end == ReceiveEnd::FINISHED && files_ok && removal.failures == 0;
    if (end == ReceiveEnd::FINISHED) {
        if (!files_ok)
            log_message(LOG_LEVEL_ERROR, "Not every file of the session could be saved");
        if (removal.failures > 0)
            log_message(LOG_LEVEL_ERROR, "Not every extra file could be removed");
        // In 1.4.0 the report of removals and failures comes before the answer.
        if (config_protocol_1_4(config) && !receiver_report_send(fd))
            return -1;
    }
    if (!send_status(fd, ok ? STATUS_OK : STATUS_ERROR) || !io_flush(fd))
        return -1;
    return ok ? 0 : -1;
}

ReceiveDryRunScope::ReceiveDryRunScope(bool *dry_run) : dry_run_(dry_run) {
    dry_run_set(false); // until SESSION_OPTIONS asks for one
}

ReceiveDryRunScope::~ReceiveDryRunScope() {
    *dry_run_ = dry_run_on();
    dry_run_set(false);
}
