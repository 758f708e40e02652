// receive_loop: the one dispatcher of a receiving session. It reads the status that
// announces each item, applies the protocol's gating (batched checks and tree records
// from 1.3.0, summed batches and session options from 1.4.0), reads the item and hands
// what it carries to a ReceiveConsumer: whole files (of a chunk, a check or a batch),
// plain file messages, tree records, the barrier before the manifest, and the manifest's
// removal of extras. Two consumers exist: one saves in line (receive_inline), the other
// feeds the write lanes of the pipeline (receive_lanes). The end of a session is
// answered by receive_loop_answer, once for both.
//
// Failures: an item that fails is logged once where it is found, with its path. A
// session whose stream is lost ends (ReceiveEnd::FAILED); an in-line session answers
// ERROR at that point (unless the exchange that failed answered it), a pipelined one in
// receive_loop_answer after its lanes have drained.
#pragma once

#include "shared/file_receive.h"
#include "shared/outcome.h"
#include "shared/protocol.h"
#include "shared/removal.h"

struct Config;
struct File;
struct SavedPaths;

// What one receiving session did with its files, for the log line per session.
struct ReceiveTally {
    unsigned long files_saved = 0;   // files now in place beneath the receive root
    unsigned long files_failed = 0;  // files (or chunks) that arrived but were not stored
    unsigned long files_deleted = 0; // extras removed by the manifest's walk
    bool dry_run = false;            // a dry run: nothing was written (deleted: would go)
};

// How the receive loop ended.
enum class ReceiveEnd {
    FINISHED, // on FINISHED, directly or right after the manifest
    OTHER,    // on an unexpected status: orderly, but not a completed transfer
    FAILED,   // the connection failed or an item could not be handled
};

// How a consumer wants failures handled.
struct ReceivePolicy {
    // ERROR is answered where the loop fails (in line); else receive_loop_answer answers.
    bool answer_failures;
    // A file message, chunk or record that arrived whole but did not decode ends the
    // session (in line); else it counts as a failed file and the session goes on.
    bool end_on_undecoded;
    // A dry run may be served (in line: nothing is written, files are refused).
    bool dry_run_allowed;
};

// Where the items of a session go. Called from the thread that runs receive_loop_run.
class ReceiveConsumer {
  public:
    virtual ~ReceiveConsumer() = default;
    // NEXT: reads one plain file message and saves or hands on its file. Returns how the
    // message was read; a file that was read but not stored is counted by the consumer,
    // except one whose content did not decode (RECEIVE_UNDECODED), which the loop counts.
    [[nodiscard]] virtual ReceiveResult next_file(int fd) = 0;
    // A received file (of a chunk, a check or a batch), taken over.
    virtual void take_file(File *file) = 0;
    // Returns once every file handed over so far has been stored (or failed).
    virtual void barrier() {}
    // path is in place, so the removal of extras keeps it.
    virtual void keep(const char *path) = 0;
    // An entry was stored or not (path null: a lost item whose path is unknown).
    virtual void count(bool stored, const char *path) = 0;
    // The paths the session saved, for the manifest's walk (null: not kept).
    [[nodiscard]] virtual const SavedPaths *saved_paths() const = 0;
    // True once the consumer wants the loop to stop.
    [[nodiscard]] virtual bool cancelled() const { return false; }
};

// Runs the loop of one session on fd until FINISHED (or the manifest that ends it), an
// unexpected status, or a failure. What the manifest's walk removed and could not walk
// is added to *removal.
[[nodiscard]] ReceiveEnd receive_loop_run(ReceiveConsumer *consumer, const ReceivePolicy &policy,
                                          const Config *config, int fd, RemovalReport *removal);

// Answers the end of a session that ended as end: after FINISHED, in 1.4.0 the report of
// removals and failures, then OK when files_ok and the removal reached everything, else
// ERROR (logged). A failure that the loop answered (policy.answer_failures) gets no
// second answer. Returns 0 when OK was sent, -1 otherwise.
[[nodiscard]] int receive_loop_answer(int fd, const Config *config, const ReceivePolicy &policy,
                                      ReceiveEnd end, bool files_ok, const RemovalReport &removal);

// A dry run ends with its session: whatever runs in this process next writes. Clears
// the dry run at its start and, at its end, records in *dry_run whether the session was
// one and clears it again.
class ReceiveDryRunScope {
  public:
    explicit ReceiveDryRunScope(bool *dry_run);
    ~ReceiveDryRunScope();
    ReceiveDryRunScope(const ReceiveDryRunScope &) = delete;
    ReceiveDryRunScope &operator=(const ReceiveDryRunScope &) = delete;

  private:
    bool *dry_run_;
};
