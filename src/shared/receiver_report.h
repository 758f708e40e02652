// receiver_report: what the receiver of a 1.4.0 session tells the client before its
// answer to FINISHED: the files it removed (--delete) and the items it could not store,
// each with its path and, for a failure, the reason in a few words.
//
// Wire (docs/protocol.md, "The receiver's report"), all integers little-endian:
//   i32 REPORT, u64 deleted_total, u64 failed_total, i32 count,
//   count x { i32 kind (0 deleted, 1 failed), string path, string reason }
// followed by the final answer (OK or ERROR). count is at most
// RECEIVER_REPORT_MAX_RECORDS: what does not fit is only counted in the totals.
//
// The receiving side collects into one process-wide record (a connection's process of
// the server serves one session), from any thread. The record holds at most
// RECEIVER_REPORT_MAX_RECORDS entries, so memory does not grow with the session.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries listed in one report; longest reason (bytes).
constexpr int RECEIVER_REPORT_MAX_RECORDS = 1000;
constexpr size_t RECEIVER_REPORT_REASON_MAX = 128;

enum ReceiverReportKind : int32_t {
    RECEIVER_REPORT_DELETED = 0,
    RECEIVER_REPORT_FAILED = 1,
};

// Forgets what an earlier session recorded; called as a session begins.
void receiver_report_clear();
// Notes why the calling thread could not store path (text: what was tried,
// error_number: errno), for the receiver_report_failed that follows.
void receiver_report_note(const char *text, const char *path, int error_number);
// The same with a reason of its own words.
void receiver_report_note_text(const char *path, const char *reason);
// Records an item that could not be stored. A null path takes the path of the calling
// thread's last note; the reason is that note's when it is about the same path.
void receiver_report_failed(const char *path);
// Records a file removed by the walk for extras.
void receiver_report_deleted(const char *path);
// Tells the process's listener (receiver_report_on_item; none: nothing happens) that a
// received file is in place under path. Called from any saving thread.
void receiver_report_stored(const char *path);
// Sets the listener of what the receiver stores and removes, told as (word, path) with
// word "received" or "deleted" (a client's pull itemizes them); null removes it.
using ReceiverItemFn = void (*)(const char *word, const char *path);
void receiver_report_on_item(ReceiverItemFn fn);
// Counts a file a check found unchanged (for the server's session line; not sent).
void receiver_report_unchanged();
[[nodiscard]] uint64_t receiver_report_unchanged_count();
// The totals recorded so far.
void receiver_report_totals(uint64_t *deleted, uint64_t *failed);
// Sends the record as a REPORT block. False when the connection failed.
[[nodiscard]] bool receiver_report_send(int fd);

// Client side: what a report block delivers, entry by entry.
struct ReceiverReportSink {
    void *context;
    void (*entry)(void *context, ReceiverReportKind kind, const char *path, const char *reason);
};
// Reads the block after its REPORT status: calls sink for each entry as it arrives and
// returns the totals. False (after logging why) when the block is malformed, too long
// in any of its parts, or the connection failed.
[[nodiscard]] bool receiver_report_receive(int fd, const ReceiverReportSink &sink,
                                           uint64_t *deleted_total, uint64_t *failed_total);
