// The hand-over of the receiving pipeline and its write threads.
#include "shared/receive_lanes.h"

#include "shared/config.h"
#include "shared/data.h"
#include "shared/file.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/receiver_report.h"
#include "shared/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

void mark_lost(PipelineContextReceiver *ctx) {
    PipelineLock lock(&ctx->mutex);
    ctx->files_lost = true;
    ctx->files_failed++;
    receiver_report_failed(nullptr);
}

// Appends a record to one lane, waiting while the lane holds its limit. False when the
// handler has cancelled the pipeline (a lane may then have no write thread) or the queue
// could not take it; the record then stays the caller's.
bool lane_enqueue(PipelineWriteLane *lane, PipelineItem *record) {
    PipelineContextReceiver *ctx = lane->context;
    PipelineLock lock(&ctx->mutex);
    while (lane->queue->size >= lane->limit && !ctx->cancelled.load())
        pthread_cond_wait(lane->condition_not_full, &ctx->mutex);
    if (ctx->cancelled.load() || !queue_enqueue(lane->queue, record))
        return false;
    pthread_cond_signal(lane->condition_not_empty);
    return true;
}

// A new item of kind with the record or piece it carries (taken over: released here when
// the item cannot be made). Null when memory runs out.
PipelineItem *item_create(PipelineItem::Kind kind, File *file, Data *piece) {
    auto *item = new (std::nothrow) PipelineItem{kind, file, piece};
    if (!item) {
        file_destroy(file);
        data_destroy(piece);
    }
    return item;
}

// Hands one file (whole, or the head of a streamed one) to the write thread of its
// path's lane, waiting while that lane is full. The queue owns the file from here on; a
// file that cannot be queued is destroyed and counts as lost.
bool enqueue_file(PipelineContextReceiver *ctx, File *file,
                  PipelineItem::Kind kind = PipelineItem::WHOLE_FILE) {
    ctx->last_lane = pipeline_receiver_lane_of(file->path, ctx->lane_count);
    ctx->files_queued++;
    PipelineItem *item = item_create(kind, file, nullptr);
    if (!item || !lane_enqueue(&ctx->lanes[ctx->last_lane], item)) {
        ctx->files_queued--;
        pipeline_item_destroy(item);
        mark_lost(ctx);
        return false;
    }
    return true;
}

// Queues a piece, the end or the abort of a streamed content in the lane of the last
// file queued: the streamed file's head. False when it could not be queued.
bool enqueue_stream_item(PipelineContextReceiver *ctx, PipelineItem::Kind kind, Data *piece) {
    PipelineItem *item = item_create(kind, nullptr, piece);
    if (!item)
        return false;
    if (!lane_enqueue(&ctx->lanes[ctx->last_lane], item)) {
        pipeline_item_destroy(item);
        return false;
    }
    return true;
}

// Tells the lane of a streamed head whose content will not be completed to drop it now.
// Without it the head would wait in its write thread for the next record of that lane,
// and a manifest waiting for every queued file would wait for it in turn.
void enqueue_abort(PipelineContextReceiver *ctx) {
    // Not queued (no memory, or cancelled): the head is then dropped by the next record
    // of its lane or at the end.
    (void)enqueue_stream_item(ctx, PipelineItem::STREAM_ABORT, nullptr);
}

// Hands the content of one file to the write thread as it arrives: a content of at
// most one piece travels with its File whole; a larger one is streamed (see the header):
// the head (content announced, no bytes), then full pieces, then the end marker.
class QueueSink : public ByteSink {
  public:
    QueueSink(PipelineContextReceiver *ctx, File *file) : ctx_(ctx), file_(file) {}
    ~QueueSink() override {
        if (head_sent_ && !ended_)
            enqueue_abort(ctx_);
        file_destroy(file_);
        data_destroy(pending_);
    }
    QueueSink(const QueueSink &) = delete;
    QueueSink &operator=(const QueueSink &) = delete;

    void expect(uint64_t size) override { expected_ = size; }
    void put(const uint8_t *bytes, size_t size) override {
        while (ok_ && size > 0) {
            if (fill_ == PIPELINE_STREAM_PIECE_SIZE && !flush())
                return;
            if (!reserve())
                return;
            size_t n = std::min(size, capacity_ - fill_);
            std::memcpy(pending_->data + fill_, bytes, n);
            fill_ += n;
            bytes += n;
            size -= n;
        }
    }
    // After the whole content: queues the File with it, or the last piece and the end
    // marker. A streamed head left without its end marker is dropped by the write thread.
    bool finish() {
        if (!ok_)
            return false;
        if (!head_sent_) {
            Data *content = take_pending();
            if (!content)
                return false;
            file_->size = content->size;
            file_content_set_memory(file_, content);
            File *file = file_;
            file_ = nullptr; // enqueue_file owns it now
            return enqueue_file(ctx_, file);
        }
        if (fill_ > 0 && !flush())
            return false;
        ended_ = enqueue_stream_item(ctx_, PipelineItem::STREAM_END, nullptr);
        return ended_ ? true : false;
    }

  private:
    // Room in the pending piece: its first size follows the announced size (a claim,
    // bounded by the piece), and it grows up to a whole piece as bytes arrive.
    bool reserve() {
        if (fill_ < capacity_)
            return true;
        size_t capacity = capacity_ == 0 ? static_cast<size_t>(std::clamp<uint64_t>(
                                               expected_, 1, PIPELINE_STREAM_PIECE_SIZE))
                                         : std::min(capacity_ * 2, PIPELINE_STREAM_PIECE_SIZE);
        if (!pending_) {
            pending_ = data_create_empty(capacity);
        } else {
            auto *grown = static_cast<uint8_t *>(std::realloc(pending_->data, capacity));
            if (grown) {
                pending_->data = grown;
                pending_->size = capacity;
            } else {
                capacity = capacity_;
            }
        }
        ok_ = pending_ && capacity > fill_;
        if (ok_)
            capacity_ = capacity;
        return ok_;
    }
    // Queues the head (once) and the pending piece.
    bool flush() {
        if (!head_sent_) {
            File *head = file_;
            file_ = nullptr;
            ok_ = enqueue_file(ctx_, head, PipelineItem::STREAM_HEAD);
            head_sent_ = ok_;
        }
        if (ok_) {
            Data *piece = take_pending();
            ok_ = piece && enqueue_stream_item(ctx_, PipelineItem::PIECE, piece);
        }
        return ok_;
    }
    // The pending bytes as a Data of exactly their size.
    Data *take_pending() {
        Data *piece = pending_ ? pending_ : data_create_empty(0);
        pending_ = nullptr;
        if (piece && piece->size != fill_) {
            auto *shrunk = static_cast<uint8_t *>(std::realloc(piece->data, fill_ ? fill_ : 1));
            if (shrunk)
                piece->data = shrunk;
            piece->size = fill_;
        }
        fill_ = capacity_ = 0;
        return piece;
    }

    PipelineContextReceiver *ctx_;
    File *file_; // until it is queued
    Data *pending_ = nullptr;
    size_t fill_ = 0;
    size_t capacity_ = 0;
    uint64_t expected_ = 0;
    bool ok_ = true;
    bool head_sent_ = false;
    bool ended_ = false; // the end marker is queued
};

// One plain file message after NEXT: path, [metadata], content block. A failed read
// breaks the stream; a path that must not be stored, or a file that could not be queued
// is lost (counted here); a content that does not decode is left to the caller.
ReceiveResult next_file(PipelineContextReceiver *ctx, int fd, const Config *config) {
    bool path_clean = true;
    File *file = file_receive_head(config, fd, &path_clean);
    if (!file)
        return RECEIVE_BROKEN; // the rest of the message was not read
    if (!file_path_accepted(file->path, path_clean)) {
        file_destroy(file);
        DiscardSink discard;
        if (file_receive_block(fd, config->use_compression, &discard) == RECEIVE_BROKEN)
            return RECEIVE_BROKEN;
        mark_lost(ctx);
        return RECEIVE_OK;
    }
    QueueSink sink(ctx, file);
    // A streamed head without its end marker is dropped.
    ReceiveResult received = file_receive_block(fd, config->use_compression, &sink);
    if (received == RECEIVE_OK && !sink.finish())
        mark_lost(ctx);
    return received;
}

// Queues one file of a chunk. A content larger than a piece travels in pieces, as a
// streamed NEXT content does, so that no record in the queue carries more than a piece;
// a content in a temporary file travels with its record (it costs no memory).
bool enqueue_chunk_file(PipelineContextReceiver *ctx, File *file) {
    if (file->content.kind != FILE_CONTENT_MEMORY || file->data->size <= PIPELINE_STREAM_PIECE_SIZE)
        return enqueue_file(ctx, file);
    // The head goes without content: its bytes follow in pieces.
    DataPtr content(data_create_reserve(0));
    if (!content) {
        file_destroy(file);
        mark_lost(ctx);
        return false;
    }
    std::swap(content->data, file->data->data);
    std::swap(content->size, file->data->size);
    file_content_clear(file);
    bool result = enqueue_file(ctx, file, PipelineItem::STREAM_HEAD);
    bool ok = result;
    for (size_t at = 0; ok && at < content->size; at += PIPELINE_STREAM_PIECE_SIZE) {
        size_t n = std::min(PIPELINE_STREAM_PIECE_SIZE, content->size - at);
        Data *piece = data_create_empty(n);
        if (piece)
            std::memcpy(piece->data, content->data + at, n);
        ok = piece && enqueue_stream_item(ctx, PipelineItem::PIECE, piece);
    }
    content.reset();
    if (ok && enqueue_stream_item(ctx, PipelineItem::STREAM_END, nullptr))
        return true;
    if (result) {
        enqueue_abort(ctx);
        mark_lost(ctx);
    }
    return false;
}

// Takes the next record of a lane as queue_dequeue_multithreaded does, but wakes a
// receive thread that waits on the full lane only once a quarter of it is free again (or
// it ran empty): a receiver that is faster than the disk then refills the lane in a run
// instead of sleeping and waking once per file. The lane's bound stays.
void *take_next(PipelineWriteLane *lane) {
    PipelineContextReceiver *ctx = lane->context;
    PipelineLock lock(&ctx->mutex);
    Queue *queue = lane->queue;
    while (queue_is_empty(queue) && !ctx->receiver_done)
        pthread_cond_wait(lane->condition_not_empty, &ctx->mutex);
    if (queue_is_empty(queue))
        return nullptr;
    void *item = queue_dequeue(queue);
    if (lane->limit - queue->size >= lane->limit / 4 || queue_is_empty(queue))
        pthread_cond_signal(lane->condition_not_full);
    return item;
}

// What one write thread does with the items of its lane. With save_to_disk the files
// are stored beneath the root; otherwise only released.
class LaneWriter {
  public:
    explicit LaneWriter(PipelineContextReceiver *ctx) : ctx_(ctx) {
        const char *configured_root = nullptr;
        {
            PipelineLock lock(&ctx->mutex);
            save_ = ctx->config->save_to_disk;
            configured_root = ctx->config->receive_root_directory;
        }
        // A private copy of the root, so this thread reads nothing of the Config afterwards.
        root_ = str_dup(configured_root);
        root_ok_ = !configured_root || root_;
    }
    ~LaneWriter() {
        drop_stream();
        std::free(root_);
    }
    LaneWriter(const LaneWriter &) = delete;
    LaneWriter &operator=(const LaneWriter &) = delete;

    void take(PipelineItem *item) {
        switch (item->kind) {
        case PipelineItem::WHOLE_FILE:
            drop_stream();
            finish_file(!save_ || (root_ok_ && file_save_to_disk(root_, item->file, &strategy_)),
                        item->file->path);
            break;
        case PipelineItem::STREAM_HEAD:
            drop_stream();
            begin_stream(item->file);
            item->file = nullptr; // the stream owns it now
            break;
        case PipelineItem::PIECE:
            if (stream_head_ && stream_writer_ &&
                !file_writer_write(stream_writer_, item->piece->data, item->piece->size)) {
                file_writer_abort(stream_writer_);
                stream_writer_ = nullptr;
                stream_ok_ = false;
            }
            break;
        case PipelineItem::STREAM_END:
            end_stream();
            break;
        case PipelineItem::STREAM_ABORT:
            drop_stream();
            break;
        }
    }

  private:
    // Counts a file as handled (and a saved one as kept by the removal walk). The walk
    // reads saved_paths only once every queued file is handled, under the same mutex.
    void finish_file(bool ok, const char *path) {
        PipelineLock lock(&ctx_->mutex);
        ctx_->files_handled++;
        if (!ok) {
            ctx_->save_failed = true;
            ctx_->files_failed++;
            receiver_report_failed(path);
        } else if (save_) {
            saved_paths_add(ctx_->saved_paths, path);
            ctx_->files_saved++;
        }
        pthread_cond_signal(&ctx_->condition_saved);
    }
    void begin_stream(File *head) {
        stream_head_ = head;
        stream_ok_ = true;
        if (save_) {
            if (root_ok_)
                stream_writer_ = file_writer_open_beneath(root_, head->path, true, &strategy_);
            stream_ok_ = stream_writer_ != nullptr;
        }
    }
    void end_stream() {
        if (!stream_head_)
            return; // its head was dropped already
        bool ok = !save_ || (stream_ok_ && stream_writer_ &&
                             file_writer_commit(stream_writer_, stream_head_->metadata));
        stream_writer_ = nullptr;
        finish_file(ok, stream_head_->path);
        file_destroy(stream_head_);
        stream_head_ = nullptr;
    }
    // A stream followed by anything but its end was cut off: its file is dropped.
    void drop_stream() {
        if (!stream_head_)
            return;
        file_writer_abort(stream_writer_);
        stream_writer_ = nullptr;
        file_destroy(stream_head_);
        stream_head_ = nullptr;
        finish_file(false, nullptr);
    }

    PipelineContextReceiver *ctx_;
    bool save_ = false;
    char *root_ = nullptr;
    bool root_ok_ = false;
    SaveStrategy strategy_; // this lane's own: how its files are put in place
    // The streamed file being written: its head record and its writer (null when
    // nothing is written: not saving, or the target could not be opened or written).
    File *stream_head_ = nullptr;
    FileWriter *stream_writer_ = nullptr;
    bool stream_ok_ = true;
};

// Takes the items of one lane until the receive thread has finished and the lane is
// empty.
void write_files(PipelineWriteLane *lane) {
    LaneWriter writer(lane->context);
    while (void *taken = take_next(lane)) {
        writer.take(static_cast<PipelineItem *>(taken));
        pipeline_item_destroy(taken);
    }
}

} // namespace

void pipeline_item_destroy(void *item) {
    auto *record = static_cast<PipelineItem *>(item);
    if (!record)
        return;
    file_destroy(record->file);
    data_destroy(record->piece);
    delete record;
}

PipelineContextReceiver *pipeline_context_receiver_create(Config *config, Queue *queue,
                                                          int file_descriptor) {
    auto *ctx = new (std::nothrow) PipelineContextReceiver{};
    if (!ctx)
        return nullptr;
    ctx->queue = queue;
    queue->item_destroyer = pipeline_item_destroy;
    ctx->config = config;
    ctx->file_descriptor = file_descriptor;
    // The flags, counts and the removal report start cleared (value-initialised).
    ctx->io_read_fd = -1;
    ctx->io_write_fd = -1;
    ctx->lanes[0].context = ctx;
    ctx->lanes[0].queue = queue;
    ctx->lanes[0].condition_not_full = &ctx->condition_not_full;
    ctx->lanes[0].condition_not_empty = &ctx->condition_not_empty;
    ctx->lanes[0].limit = PIPELINE_QUEUE_CAPACITY;
    ctx->lane_count = 1;
    if (config && config->use_delete && config->save_to_disk) {
        ctx->saved_paths = saved_paths_create_beside(config->receive_root_directory);
        if (!ctx->saved_paths) {
            delete ctx;
            return nullptr;
        }
    }

    int err = pthread_mutex_init(&ctx->mutex, nullptr);
    bool mutex_made = err == 0;
    int made = 0;
    pthread_cond_t *conds[] = {&ctx->condition_not_full, &ctx->condition_not_empty,
                               &ctx->condition_saved};
    if (err == 0) {
        for (pthread_cond_t *cond : conds) {
            err = pthread_cond_init(cond, nullptr);
            if (err)
                break;
            made++;
        }
    }
    if (err) {
        log_message(LOG_LEVEL_ERROR, "Error initializing synchronization objects: %s",
                    std::strerror(err));
        for (int i = 0; i < made; i++)
            pthread_cond_destroy(conds[i]);
        if (mutex_made)
            pthread_mutex_destroy(&ctx->mutex);
        saved_paths_destroy(ctx->saved_paths);
        delete ctx;
        return nullptr;
    }
    return ctx;
}

void pipeline_context_receiver_destroy(PipelineContextReceiver *context) {
    if (!context)
        return;
    if (context->config)
        config_delete(context->config);
    queue_destroy(context->queue);
    for (int i = 1; i < context->lane_count; i++) {
        PipelineWriteLane *lane = &context->lanes[i];
        queue_destroy(lane->queue);
        pthread_cond_destroy(&lane->own_not_full);
        pthread_cond_destroy(&lane->own_not_empty);
    }
    saved_paths_destroy(context->saved_paths);
    pthread_mutex_destroy(&context->mutex);
    pthread_cond_destroy(&context->condition_not_full);
    pthread_cond_destroy(&context->condition_not_empty);
    pthread_cond_destroy(&context->condition_saved);
    delete context;
}

bool pipeline_receiver_set_write_threads(PipelineContextReceiver *context, int count) {
    count = std::clamp(count, 1, PIPELINE_WRITE_THREADS_MAX);
    if (context->lane_count != 1)
        return false;
    // Every lane holds at most ceil(100 / count) records, so that all of them together
    // hold no more than the one queue of the plain pipeline (rounded up by the lanes).
    int limit = (PIPELINE_QUEUE_CAPACITY + count - 1) / count;
    int made = 1;
    for (; made < count; made++) {
        PipelineWriteLane *lane = &context->lanes[made];
        lane->context = context;
        lane->limit = limit;
        lane->queue = queue_create(limit, pipeline_item_destroy);
        if (!lane->queue)
            break;
        int err = pthread_cond_init(&lane->own_not_full, nullptr);
        if (err == 0) {
            err = pthread_cond_init(&lane->own_not_empty, nullptr);
            if (err)
                pthread_cond_destroy(&lane->own_not_full);
        }
        if (err) {
            log_message(LOG_LEVEL_ERROR, "Error initializing synchronization objects: %s",
                        std::strerror(err));
            queue_destroy(lane->queue);
            break;
        }
        lane->condition_not_full = &lane->own_not_full;
        lane->condition_not_empty = &lane->own_not_empty;
    }
    if (made < count) {
        for (int i = 1; i < made; i++) {
            queue_destroy(context->lanes[i].queue);
            pthread_cond_destroy(&context->lanes[i].own_not_full);
            pthread_cond_destroy(&context->lanes[i].own_not_empty);
        }
        return false;
    }
    context->lanes[0].limit = count == 1 ? PIPELINE_QUEUE_CAPACITY : limit;
    context->lane_count = count;
    return true;
}

int pipeline_receiver_default_write_threads() {
    unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(processors), 1, PIPELINE_WRITE_THREADS_DEFAULT_MAX);
}

int pipeline_receiver_lane_of(const char *path, int count) {
    if (count <= 1 || !path)
        return 0;
    // FNV-1a over the components as the saving code resolves them: "a//b", "./a/b" and
    // "a/b/" name one file and go to one lane. A path with ".." is refused when saved;
    // its lane does not matter.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](unsigned char c) {
        hash ^= c;
        hash *= 1099511628211ull;
    };
    const char *cursor = path;
    const char *start = nullptr;
    size_t length = 0;
    while (path_next_component(&cursor, &start, &length)) {
        if (length == 1 && start[0] == '.')
            continue;
        mix('/');
        for (size_t i = 0; i < length; i++)
            mix(static_cast<unsigned char>(start[i]));
    }
    return static_cast<int>(hash % static_cast<uint64_t>(count));
}

bool pipeline_receiver_enqueue(PipelineContextReceiver *context, File *file) {
    return enqueue_chunk_file(context, file);
}

ReceiveResult pipeline_receiver_next_file(PipelineContextReceiver *context, int fd,
                                          const Config *config) {
    return next_file(context, fd, config);
}

void pipeline_receiver_count_failed(PipelineContextReceiver *context, const char *path) {
    if (!path) {
        mark_lost(context);
        return;
    }
    PipelineLock lock(&context->mutex);
    context->save_failed = true;
    context->files_failed++;
    receiver_report_failed(path);
}

void pipeline_receiver_wait_saved(PipelineContextReceiver *ctx) {
    PipelineLock lock(&ctx->mutex);
    while (ctx->files_handled < ctx->files_queued)
        pthread_cond_wait(&ctx->condition_saved, &ctx->mutex);
}

int write_thread(void *pipeline_context) {
    write_files(&static_cast<PipelineContextReceiver *>(pipeline_context)->lanes[0]);
    return 0;
}

int write_lane_thread(void *write_lane) {
    write_files(static_cast<PipelineWriteLane *>(write_lane));
    return 0;
}
