#include "shared/send_payload.h"

#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/content.h"
#include "shared/data.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/send_observer.h"
#include "shared/send_state.h"
#include "shared/tree_entries.h"
#include "shared/utils.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

// Whether the file can be opened for its content now, as scanned: the loader's
// look at a file whose content is read only while it is sent, so that a file that cannot
// be read is left out before its message starts.
FileOpen file_readable(File *file) {
    UniqueFd in;
    uint64_t size_now = 0;
    return file_open_content(file, "Could not open the file!", &in, &size_now);
}

// The loader's read of a file into memory: file_load_data's result and messages, except
// that a file that cannot be opened is never taken for an empty one.
FileOpen load_file(File *file) {
    FileLoad loaded = file_content_load(file);
    if (loaded == FILE_LOAD_LOADED)
        return FILE_OPEN_OK;
    return loaded == FILE_LOAD_CHANGED ? FILE_OPEN_CHANGED : FILE_OPEN_FAILED;
}

// Opens the content of a file that the loader left on disk, right before its message,
// and keeps it as the file's content. False, after saying why, when the file cannot be
// opened or is shorter than the scan recorded: its message could not carry the announced
// size, so it is left out while nothing of it has been sent.
bool open_for_message(File *file) {
    UniqueFd in;
    uint64_t size_now = 0;
    if (file_open_content(file, "Could not open the file!", &in, &size_now) != FILE_OPEN_OK)
        return false;
    if (size_now < file->size) {
        log_message(LOG_LEVEL_ERROR, "%s changed since the scan: %llu bytes, %llu recorded",
                    file->path, static_cast<unsigned long long>(size_now),
                    static_cast<unsigned long long>(file->size));
        return false;
    }
    file_content_set_descriptor(file, in.release(), size_now);
    return true;
}

// What a file left out for a failed read is logged as: the multithreaded session's
// loader says that it goes on without the file.
} // namespace

const char *send_load_failure_message(const Config *config) {
    return config->use_multithreading ? "Failed to load file data, skipping"
                                      : "Failed to load file data";
}

namespace {

// A compressed payload made before its message: the file opened by path, and either the
// finished frame in a spool or the decision to send it as raw blocks.
struct PreparedPayload {
    std::string path;
    FileOrigin origin{}; // what the scan saw at path
    uint64_t size = 0;
    int level = 0;
    UniqueFd in;
    bool raw = false;
    std::unique_ptr<CompressedSpool> spool;
    bool ok = false;
    // The file before and after it was read, to tell whether the payload is still its
    // content when its message goes out.
    struct stat before {};
    struct stat after {};
};

// Opens the file, decides whether it compresses and, when it does, compresses size bytes
// of it into a spool (in the workers for a large one). False after saying why, unless
// quiet.
bool prepare_payload(PreparedPayload *p, bool quiet) {
    // Ahead of its message (quiet), a file that cannot be opened as scanned is simply not
    // prepared: the message opens it again and says why.
    if (file_open_scanned(p->path.c_str(), p->origin, quiet ? nullptr : "Could not open the file!",
                          &p->in, &p->before) != FILE_OPEN_OK)
        return false;
    p->raw = compress_fd_stores_raw(p->in.get(), p->size, p->level);
    if (!p->raw) {
        int workers = p->size >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
        p->spool.reset(new (std::nothrow) CompressedSpool(p->level, p->size, workers));
        if (!p->spool ||
            !p->spool->put_fd(p->in.get(), p->size, quiet ? nullptr : p->path.c_str()) ||
            !p->spool->finish()) {
            if (!quiet)
                log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
            p->spool.reset(); // its context stays with the thread that compressed
            return false;
        }
    }
    return !quiet || fstat(p->in.get(), &p->after) == 0;
}

bool same_stat(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when a payload made ahead is that of the file about to be sent, whose content
// descriptor was opened now: the same path, size and level, and the same unchanged file
// from before it was read until now.
bool payload_current(const PreparedPayload *p, const File *file, int level) {
    struct stat now {};
    return p->ok && p->path == file->path && p->size == file->size && p->level == level &&
           file->content.kind == FILE_CONTENT_DESCRIPTOR && fstat(file->content.fd, &now) == 0 &&
           same_stat(p->before, p->after) && same_stat(p->after, now);
}

// The rest of the plain file message of a prepared payload: path, metadata, then the
// frame as one byte block. False when a send failed, or when a file sent as raw blocks
// shrank meanwhile (the message is then cut short).
bool send_prepared(const File *file, int fd, bool use_metadata, PreparedPayload *p) {
    FileMessageForm form{true, use_metadata, false, nullptr};
    uint64_t frame_length = p->raw ? raw_frame_size(p->size, p->level) : p->spool->size();
    if (!file_message_send_head(fd, file, form, frame_length))
        return false;
    if (p->raw) {
        ConnectionSink sink(fd);
        if (!raw_frame_write_fd(p->in.get(), p->size, p->level, &sink, file->path) || !sink.ok())
            return false;
    } else if (!p->spool->send_frame(fd)) {
        return false;
    }
    send_observer()->item_bytes(p->size);
    return true;
}

// The plain file message with the content compressed as it is read from disk: one zstd
// frame, made in a CompressedSpool by the compression workers (its length goes before
// it), or, for a content that does not compress, the frame of raw blocks zstd would
// make, sent straight from the file. Nothing is sent when the file cannot be read or
// compressed before its message starts; a file that shrinks while its raw frame is sent
// ends the message with false.
bool send_file_compressed_streamed(const File *file, int fd, bool use_metadata, int level) {
    PreparedPayload p;
    p.path = file->path;
    p.origin = file->origin;
    p.size = file->size;
    p.level = level;
    return prepare_payload(&p, false) && send_prepared(file, fd, use_metadata, &p);
}

// The thread that compresses large payloads for the session thread: the payload of the
// next large file while the current one is sent (quietly: a payload that turns out not to
// be current is made again, with its messages), and the current one when none was made
// ahead. Every payload compressed in workers is made here, so that one context and its
// worker threads serve the session; one job runs at a time.
class CompressAhead {
  public:
    CompressAhead() = default;
    CompressAhead(const CompressAhead &) = delete;
    CompressAhead &operator=(const CompressAhead &) = delete;
    ~CompressAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Starts making the payload of size bytes of the file at level. False when no job
    // could start (the thread could not be made, or a job is still held): the caller then
    // makes it itself.
    bool start(const File *file, int level, bool quiet) {
        auto job = std::unique_ptr<PreparedPayload>(new (std::nothrow) PreparedPayload);
        if (!job)
            return false;
        try {
            job->path = file->path;
        } catch (...) {
            return false;
        }
        job->origin = file->origin;
        job->size = file->size;
        job->level = level;
        std::lock_guard<std::mutex> lock(mutex_);
        if (job_ || !running())
            return false;
        job_ = std::move(job);
        quiet_ = quiet;
        done_ = false;
        wake_.notify_all();
        return true;
    }

    // Waits for the job started last and hands it over; null when none was started.
    std::unique_ptr<PreparedPayload> wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!job_)
            return nullptr;
        wake_.wait(lock, [this] { return done_; });
        done_ = false;
        return std::move(job_);
    }

  private:
    // True once the thread runs (made on the first job). Called under the lock.
    bool running() {
        if (thread_.joinable())
            return true;
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || (job_ && !done_); });
            if (!job_ || done_)
                return; // stopped with nothing to do
            PreparedPayload *job = job_.get();
            bool quiet = quiet_;
            lock.unlock();
            compression_set_quiet(quiet);
            job->ok = prepare_payload(job, quiet);
            compression_set_quiet(false);
            lock.lock();
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::unique_ptr<PreparedPayload> job_; // started, running or done, until handed over
    bool quiet_ = false;
    bool done_ = false;
    bool stop_ = false;
};

} // namespace

// The look-ahead of a single-threaded compressed session: the compressing thread, and
// the chunk that follows the one being sent (scanned, not yet prepared).
struct Lookahead {
    CompressAhead ahead;
    const Chunk *following = nullptr;
};

Lookahead *send_lookahead_create() { return new (std::nothrow) Lookahead; }

void send_lookahead_destroy(Lookahead *look) { delete look; }

void send_lookahead_follow(Lookahead *look, const Chunk *following) { look->following = following; }

// The next file after items[index] of chunk, or in the following chunk, that is sent as
// a compressed payload streamed from disk; null when none.
const File *send_next_streamed(const Chunk *chunk, int index, const Lookahead *look,
                               const SendPlan &plan) {
    for (int i = index + 1; i < chunk->element_count; i++) {
        const File *file = chunk->items[i];
        if (tree_file_kind(file) == TREE_FILE_REGULAR &&
            file->content.kind != FILE_CONTENT_MEMORY && plan.streams(file))
            return file;
    }
    if (!look->following)
        return nullptr;
    for (int i = 0; i < look->following->element_count; i++) {
        const File *file = look->following->items[i];
        if (tree_file_kind(file) == TREE_FILE_REGULAR && plan.streams(file))
            return file;
    }
    return nullptr;
}

// The rest of the NEXT message of a file compressed on the compressing thread: its
// payload made ahead when that is still the file's content, else made now (with today's
// messages on failure). The payload of next (when not null) is started before this one
// goes out.
namespace {

bool send_compressed_ahead(int fd, const File *file, const SendPlan &plan, Lookahead *look,
                           const File *next) {
    int level = plan.level;
    std::unique_ptr<PreparedPayload> payload = look->ahead.wait();
    if (payload && !payload_current(payload.get(), file, level))
        payload.reset();
    if (!payload) {
        if (!look->ahead.start(file, level, false))
            return send_file_compressed_streamed(file, fd, plan.metadata, level);
        payload = look->ahead.wait();
        if (!payload || !payload->ok)
            return false;
    }
    if (next)
        (void)look->ahead.start(next, level, true);
    return send_prepared(file, fd, plan.metadata, payload.get());
}

// Sends a file that the loader left on disk as a NEXT message, its content opened now.
// DONE, FAILED (logged and reported; nothing of it was sent) or BROKEN.
Outcome send_next_from_disk(int fd, File *file, const SendPlan &plan, file_send_fn send_fn,
                            Lookahead *look = nullptr, const File *next = nullptr) {
    if (!open_for_message(file)) {
        log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
        send_report(REPORT_CHANGED, file->path);
        send_mark_partial();
        return Outcome::FAILED;
    }
    bool sent = false;
    if (plan.compress && look) {
        sent = send_status(fd, STATUS_NEXT) && send_compressed_ahead(fd, file, plan, look, next);
    } else if (plan.compress) {
        sent = send_status(fd, STATUS_NEXT) &&
               send_file_compressed_streamed(file, fd, plan.metadata, plan.level);
    } else {
        FileMessageForm form{true, plan.metadata, send_fn == file_send_sendfile,
                             send_observer_bytes};
        sent = send_status(fd, STATUS_NEXT) && file_message_send(fd, file, form);
    }
    file_content_clear(file); // the descriptor is not held past its message
    return sent ? Outcome::DONE : Outcome::BROKEN;
}

// Sends items[0..count) as one CHUNK payload.
bool send_chunk_payload(int fd, File **items, int count, const SendPlan &plan) {
    Chunk part{items, count};
    if (!send_status(fd, STATUS_CHUNK))
        return false;
    DataPtr payload(plan.compress ? chunk_compress(&part, plan.level, plan.metadata)
                                  : chunk_serialize(&part, plan.metadata));
    return payload && send_data(fd, payload.get());
}

// -s: the files that fit the chunk budget travel in CHUNK payloads, each larger one as
// a NEXT message of its own streamed from disk, all in the chunk's order.
} // namespace

int send_chunk_serialized(int fd, Chunk *chunk, const SendPlan &plan) {
    if (chunk->element_count > 0) {
        uint64_t bytes = 0;
        for (int i = 0; i < chunk->element_count; i++)
            bytes += chunk->items[i]->size;
        send_observer()->item_begin(chunk->items[0]->path, bytes);
    }
    int run_start = 0;
    bool any_payload = false;
    for (int i = 0; i <= chunk->element_count; i++) {
        // The loader read the files of the payloads; the others it left on disk.
        bool streamed =
            i < chunk->element_count && chunk->items[i]->content.kind == FILE_CONTENT_NONE;
        if (i < chunk->element_count && !streamed)
            continue;
        // A chunk of small files (or an empty one, which a receiver accepts as before)
        // goes out before the large file that ends its run.
        if (i > run_start || (i == chunk->element_count && !any_payload)) {
            if (!send_chunk_payload(fd, chunk->items + run_start, i - run_start, plan))
                return -1;
            any_payload = true;
        }
        run_start = i + 1;
        if (!streamed)
            continue;
        Outcome sent = send_next_from_disk(fd, chunk->items[i], plan, file_send_single_calls);
        if (sent == Outcome::BROKEN)
            return -1;
        any_payload = any_payload || sent == Outcome::DONE;
    }
    for (int i = 0; i < chunk->element_count; i++)
        send_report(REPORT_SENT, chunk->items[i]->path, chunk->items[i]->size);
    send_observer()->item_end(true);
    return 0;
}

void send_prepare_chunk(Chunk *chunk, const Config *config) {
    send_prepare_chunk(chunk, config, send_plan_make(config));
}

void send_prepare_chunk(Chunk *chunk, const Config *config, const SendPlan &plan) {
    if (plan.lazy_load)
        return; // the incremental send function opens each file when it is checked
    int kept = 0;
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            chunk->items[kept++] = file; // a record without content to read
            continue;
        }
        // Read into memory now, or only looked at: its content is then opened right
        // before its message (so that no chunk in a queue holds descriptors).
        FileOpen opened =
            plan.sendfile || plan.streams(file) ? file_readable(file) : load_file(file);
        if (opened != FILE_OPEN_OK) {
            if (opened != FILE_OPEN_CHANGED)
                log_message(LOG_LEVEL_ERROR, "%s", send_load_failure_message(config));
            log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
            send_report(opened == FILE_OPEN_CHANGED ? REPORT_CHANGED : REPORT_UNREADABLE,
                        file->path);
            send_observer()->left_out(file->size);
            file_destroy(file);
            send_mark_partial();
            continue;
        }
        chunk->items[kept++] = file;
    }
    for (int i = kept; i < chunk->element_count; i++)
        chunk->items[i] = nullptr;
    chunk->element_count = kept;
}

Outcome send_file_plain(int fd, Chunk *chunk, int index, const SendPlan &plan, Lookahead *look) {
    File *file = chunk->items[index];
    switch (file->content.kind) {
    case FILE_CONTENT_MEMORY: // loaded by the loader
        return send_status(fd, STATUS_NEXT) &&
                       plan.send_fn(file, fd, plan.metadata, plan.message_level, true)
                   ? Outcome::DONE
                   : Outcome::BROKEN;
    case FILE_CONTENT_NONE: // left on disk by the loader: read while it is sent
    case FILE_CONTENT_DESCRIPTOR:
        break;
    }
    if (!look)
        return send_next_from_disk(fd, file, plan, plan.send_fn);
    return send_next_from_disk(fd, file, plan, plan.send_fn, look,
                               send_next_streamed(chunk, index, look, plan));
}
