// The receiver's report of removed files and items it could not store.
#include "shared/receiver_report.h"

#include "shared/data.h"
#include "shared/log.h"
#include "shared/protocol.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Entry {
    ReceiverReportKind kind;
    std::string path;
    std::string reason;
};

// The mutex guards entries, deleted and failed; unchanged is atomic and is updated without it. The
// totals can exceed entries.size(), since an item beyond the list's limit is still counted.
struct Record {
    std::mutex mutex;
    std::vector<Entry> entries;
    uint64_t deleted = 0;
    uint64_t failed = 0;
    std::atomic<uint64_t> unchanged{0};
};

Record &the_record() {
    static Record record;
    return record;
}

// A failure note: why a path could not be stored.
struct Note {
    std::string path;
    std::string reason;
};
// The calling thread's last note (for a failure counted without a path), and the last
// notes of every thread (a pipeline notes in the thread that received a file and counts
// the failure in the one that saved it), a few, the newest replacing the oldest.
thread_local Note t_note;
// The notes form a ring: g_notes_next is the slot written next, which holds the oldest note once
// all are in use.
constexpr size_t RECENT_NOTES = 64;
std::mutex g_notes_mutex;
Note g_notes[RECENT_NOTES];
size_t g_notes_next = 0;

void keep_note(const Note &note) {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    g_notes[g_notes_next] = note;
    g_notes_next = (g_notes_next + 1) % RECENT_NOTES;
}

// The reason of the newest note about path ("" when none), which it then forgets.
std::string take_note(const std::string &path) {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    for (size_t i = 0; i < RECENT_NOTES; i++) {
        // Steps back from the newest slot and wraps: with g_notes_next at 3, i = 0, 1, 2 give
        // slots 2, 1, 0 and i = 3 gives 63.
        Note &note = g_notes[(g_notes_next + RECENT_NOTES - 1 - i) % RECENT_NOTES];
        if (!note.reason.empty() && note.path == path) {
            std::string reason = std::move(note.reason);
            note = Note{};
            return reason;
        }
    }
    return {};
}

void add(ReceiverReportKind kind, const char *path, const std::string &reason) {
    Record &record = the_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    // Counting comes before the limit and before anything that allocates, so the totals hold for
    // unlisted items too: with 1000 entries held, the next failure raises failed and adds no
    // entry.
    if (kind == RECEIVER_REPORT_DELETED)
        record.deleted++;
    else
        record.failed++;
    if (record.entries.size() >= static_cast<size_t>(RECEIVER_REPORT_MAX_RECORDS))
        return;
    try {
        std::string text(path ? path : "");
        if (text.size() > PROTOCOL_STRING_MAX)
            text.resize(PROTOCOL_STRING_MAX);
        record.entries.push_back(
            {kind, std::move(text), reason.substr(0, RECEIVER_REPORT_REASON_MAX)});
    } catch (const std::bad_alloc &) {
        // Counted, not listed.
    }
}

} // namespace

void receiver_report_clear() {
    Record &record = the_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.entries.clear();
    record.entries.shrink_to_fit();
    record.deleted = 0;
    record.failed = 0;
    record.unchanged.store(0);
    // Taken while record.mutex is held. receiver_report_failed lets go of the notes before add()
    // locks the record, so the two locks are not taken in the opposite order.
    std::lock_guard<std::mutex> notes(g_notes_mutex);
    for (Note &note : g_notes)
        note = Note{};
}

namespace {

std::atomic<ReceiverItemFn> g_on_item{nullptr};

} // namespace

void receiver_report_stored(const char *path) {
    // One load serves both the test and the call, so a listener removed in between cannot turn the
    // call into one through a null pointer.
    if (ReceiverItemFn fn = g_on_item.load())
        fn("received", path ? path : "");
}

void receiver_report_on_item(ReceiverItemFn fn) { g_on_item.store(fn); }

void receiver_report_unchanged() { the_record().unchanged.fetch_add(1); }

uint64_t receiver_report_unchanged_count() { return the_record().unchanged.load(); }

void receiver_report_note_text(const char *path, const char *reason) {
    try {
        t_note.path = path ? path : "";
        t_note.reason = reason ? reason : "";
        keep_note(t_note);
    } catch (const std::bad_alloc &) {
        // Drops a half-written note, so that a later failure without a path does not take its path
        // from it.
        t_note = Note{};
    }
}

void receiver_report_note(const char *text, const char *path, int error_number) {
    try {
        receiver_report_note_text(path,
                                  (std::string(text) + ": " + std::strerror(error_number)).c_str());
    } catch (const std::bad_alloc &) {
        t_note = Note{};
    }
}

void receiver_report_failed(const char *path) {
    try {
        std::string named = path ? path : t_note.path;
        std::string reason = take_note(named);
        // A note serves one failure: the next one without a path in this thread must not repeat
        // this path.
        t_note = Note{};
        add(RECEIVER_REPORT_FAILED, named.c_str(), reason.empty() ? "could not be stored" : reason);
    } catch (const std::bad_alloc &) {
        // add() catches its own allocation failures after counting, so an exception that gets here
        // was thrown before add() ran and the failure is counted once.
        add(RECEIVER_REPORT_FAILED, path ? path : "", std::string());
    }
}

// The listener runs before add() locks the record, so it may ask for the totals, which do not
// include this file yet. A dry run's walk calls this too, for files it leaves in place.
void receiver_report_deleted(const char *path) {
    if (ReceiverItemFn fn = g_on_item.load())
        fn("deleted", path ? path : "");
    try {
        add(RECEIVER_REPORT_DELETED, path, std::string());
    } catch (const std::bad_alloc &) {
    }
}

void receiver_report_totals(uint64_t *deleted, uint64_t *failed) {
    Record &record = the_record();
    std::lock_guard<std::mutex> lock(record.mutex);
    *deleted = record.deleted;
    *failed = record.failed;
}

bool receiver_report_send(int fd) {
    Record &record = the_record();
    // Held for the whole block, so the totals, the count and the entries sent agree; a thread
    // recording an item meanwhile waits until the sending ends.
    std::lock_guard<std::mutex> lock(record.mutex);
    if (!send_status(fd, STATUS_REPORT) ||
        !send_n_data(fd, &record.deleted, sizeof record.deleted) ||
        !send_n_data(fd, &record.failed, sizeof record.failed) ||
        !send_int(fd, static_cast<int>(record.entries.size())))
        return false;
    for (const Entry &entry : record.entries)
        if (!send_int(fd, entry.kind) || !send_str(fd, entry.path.c_str()) ||
            !send_str(fd, entry.reason.c_str()))
            return false;
    return true;
}

// Entries reach the sink before the later ones are checked, so false may follow some calls; the
// caller's totals are written only on success.
bool receiver_report_receive(int fd, const ReceiverReportSink &sink, uint64_t *deleted_total,
                             uint64_t *failed_total) {
    uint64_t deleted = 0, failed = 0;
    int count = 0;
    if (!receive_n_data(fd, &deleted, sizeof deleted) ||
        !receive_n_data(fd, &failed, sizeof failed) || !receive_int(fd, &count))
        return false;
    // The last test catches a sum that wraps: deleted 2^64 - 1 and failed 2 add up to 1, which is
    // below deleted. A count below the sum is valid.
    if (count < 0 || count > RECEIVER_REPORT_MAX_RECORDS ||
        static_cast<uint64_t>(count) > deleted + failed || deleted + failed < deleted) {
        log_message(LOG_LEVEL_ERROR, "The receiver's report is malformed (%d entries)", count);
        return false;
    }
    uint64_t listed[2] = {0, 0};
    for (int i = 0; i < count; i++) {
        int kind = -1;
        if (!receive_int(fd, &kind))
            return false;
        // Must come before kind is used as an index: listed has slots for 0 and 1 only.
        if (kind != RECEIVER_REPORT_DELETED && kind != RECEIVER_REPORT_FAILED) {
            log_message(LOG_LEVEL_ERROR, "The receiver's report has an entry of unknown kind %d",
                        kind);
            return false;
        }
        CharPtr path(receive_str_max(fd, PROTOCOL_STRING_MAX));
        if (!path)
            return false;
        CharPtr reason(receive_str_max(fd, RECEIVER_REPORT_REASON_MAX));
        if (!reason)
            return false;
        // Holds each kind to its own total: with deleted 1 and failed 4, a second deleted entry is
        // refused although a count of 2 passed the check on the sum.
        if (++listed[kind] > (kind == RECEIVER_REPORT_DELETED ? deleted : failed)) {
            log_message(LOG_LEVEL_ERROR, "The receiver's report lists more entries than it counts");
            return false;
        }
        sink.entry(sink.context, static_cast<ReceiverReportKind>(kind), path.get(), reason.get());
    }
    *deleted_total = deleted;
    *failed_total = failed;
    return true;
}
