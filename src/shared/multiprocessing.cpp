#include "shared/multiprocessing.h"

#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/metadata.h"
#include "shared/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <zstd.h>

namespace {

// Outcome of one item as the receive thread sees it.
enum class ItemResult {
    HANDED_OVER, // the item's files (if any) are queued
    LOST,        // the item arrived whole but could not be decoded or queued
    BROKEN,      // a read failed part-way through: the stream position is unknown
};

// How the receive loop ended.
enum class ReceiveEnd {
    FINISHED, // on FINISHED, directly or right after the manifest
    OTHER,    // on an unexpected status: orderly, but not a completed transfer
    FAILED,   // the connection failed or an item could not be handled
};

struct MutexLock {
    explicit MutexLock(pthread_mutex_t *m) : mutex(m) { pthread_mutex_lock(mutex); }
    ~MutexLock() { pthread_mutex_unlock(mutex); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;
    pthread_mutex_t *mutex;
};

void mark_lost(PipelineContextReceiver *ctx) {
    MutexLock lock(&ctx->mutex);
    ctx->files_lost = true;
}

// Hands one file to the write thread (waiting while 100 are queued). The queue owns the
// file from here on; a file that cannot be queued is destroyed and counts as lost.
ItemResult enqueue_file(PipelineContextReceiver *ctx, File *file) {
    ctx->files_queued++;
    if (!queue_enqueue_multithreaded(ctx->queue, file, &ctx->mutex, &ctx->condition_not_empty,
                                     &ctx->condition_not_full)) {
        ctx->files_queued--;
        file_destroy(file);
        mark_lost(ctx);
        return ItemResult::LOST;
    }
    return ItemResult::HANDED_OVER;
}

// A File record that carries no path: a piece of a streamed content (bytes set) or the
// end of one (no bytes). Null when memory runs out.
File *stream_marker(Data *piece) {
    File *marker = file_create("");
    if (!marker) {
        data_destroy(piece);
        return nullptr;
    }
    std::free(marker->path);
    marker->path = nullptr;
    if (piece) {
        data_destroy(marker->data);
        marker->data = piece;
    }
    return marker;
}

bool enqueue_marker(PipelineContextReceiver *ctx, Data *piece) {
    File *marker = stream_marker(piece);
    if (!marker)
        return false;
    if (!queue_enqueue_multithreaded(ctx->queue, marker, &ctx->mutex, &ctx->condition_not_empty,
                                     &ctx->condition_not_full)) {
        file_destroy(marker);
        return false;
    }
    return true;
}

// The content block of an uncompressed plain file message, after its path and metadata:
// an 8-byte size, then the bytes. A small content travels with its File whole; a large
// one is handed over in pieces (see the header), so that no file has to fit in memory.
ItemResult receive_plain_content(PipelineContextReceiver *ctx, int fd, File *file) {
    uint8_t size_bytes[8];
    if (!receive_n_data(fd, size_bytes, sizeof size_bytes)) {
        file_destroy(file);
        return ItemResult::BROKEN;
    }
    uint64_t size = data_load_u64(size_bytes);
    if (size <= PIPELINE_STREAM_PIECE_SIZE) {
        Data *content = data_create_empty(static_cast<size_t>(size));
        if (!content) {
            file_destroy(file);
            return ItemResult::BROKEN; // the bytes stay unread
        }
        if (size > 0 && !receive_n_data(fd, content->data, static_cast<size_t>(size))) {
            data_destroy(content);
            file_destroy(file);
            return ItemResult::BROKEN;
        }
        data_destroy(file->data);
        file->data = content;
        return enqueue_file(ctx, file);
    }
    // The head: a File whose content is announced (size set) but not carried.
    file->data->size = static_cast<size_t>(size);
    if (enqueue_file(ctx, file) != ItemResult::HANDED_OVER)
        return ItemResult::BROKEN; // the content stays unread
    for (uint64_t left = size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, PIPELINE_STREAM_PIECE_SIZE));
        Data *piece = data_create_empty(n);
        if (!piece)
            return ItemResult::BROKEN;
        if (!receive_n_data(fd, piece->data, n)) {
            data_destroy(piece);
            return ItemResult::BROKEN; // no end marker: the write thread drops the file
        }
        if (!enqueue_marker(ctx, piece))
            return ItemResult::BROKEN;
        left -= n;
    }
    return enqueue_marker(ctx, nullptr) ? ItemResult::HANDED_OVER : ItemResult::BROKEN;
}

struct DCtxDeleter {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// Decodes a compressed content block (one zstd frame that declares its content size;
// bytes after the frame are ignored) piece by piece as it arrives. Output that fits in
// one piece travels with its File whole; more is streamed like a large plain content.
// A frame that does not decode is read to the end of its block and the file counts as
// lost; a failed read breaks the stream.
class StreamDecoder {
  public:
    StreamDecoder(PipelineContextReceiver *ctx, File *file) : ctx_(ctx), file_(file) {}
    ~StreamDecoder() {
        file_destroy(file_);
        data_destroy(pending_);
    }
    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;

    ItemResult run(int fd) {
        uint8_t size_bytes[8];
        if (!receive_n_data(fd, size_bytes, sizeof size_bytes))
            return ItemResult::BROKEN;
        uint64_t size = data_load_u64(size_bytes);
        dctx_.reset(ZSTD_createDCtx());
        size_t in_capacity =
            static_cast<size_t>(std::min<uint64_t>(size, PIPELINE_STREAM_PIECE_SIZE));
        in_.reset(static_cast<uint8_t *>(std::malloc(in_capacity ? in_capacity : 1)));
        if (!dctx_ || !in_)
            return ItemResult::BROKEN; // the block stays unread
        bool first = true;
        for (uint64_t left = size; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, in_capacity));
            if (!receive_n_data(fd, in_.get(), n))
                return ItemResult::BROKEN;
            left -= n;
            if (decode_ok_ && !frame_done_)
                decode_ok_ = feed(in_.get(), n, first);
            first = false;
        }
        if (size == 0)
            decode_ok_ = feed(nullptr, 0, true);
        if (decode_ok_ && !frame_done_)
            decode_ok_ = finish();
        if (!decode_ok_) {
            log_message(LOG_LEVEL_ERROR, "Failed to receive file");
            mark_lost(ctx_);
            // A streamed head without its end marker is dropped by the write thread.
            return ItemResult::LOST;
        }
        if (!head_sent_) {
            Data *content = take_pending();
            if (!content)
                return ItemResult::BROKEN;
            data_destroy(file_->data);
            file_->data = content;
            File *file = file_;
            file_ = nullptr;
            return enqueue_file(ctx_, file);
        }
        if (pending_fill_ > 0 && !send_pending())
            return ItemResult::BROKEN;
        return enqueue_marker(ctx_, nullptr) ? ItemResult::HANDED_OVER : ItemResult::BROKEN;
    }

  private:
    bool fail(const char *why) {
        log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", why);
        return false;
    }
    bool feed(const uint8_t *bytes, size_t size, bool first) {
        if (first) {
            unsigned long long declared = ZSTD_getFrameContentSize(bytes, size);
            if (ZSTD_isError(static_cast<size_t>(declared))) {
                log_message(LOG_LEVEL_ERROR, "Failed to get decompressed size: %s",
                            ZSTD_getErrorName(static_cast<size_t>(declared)));
                return false;
            }
        }
        ZSTD_inBuffer in{bytes, size, 0};
        while (!frame_done_ && in.pos < in.size) {
            if (!step(&in))
                return false;
        }
        return true;
    }
    // After the last byte of the block: the frame must be complete.
    bool finish() {
        while (!frame_done_) {
            ZSTD_inBuffer in{nullptr, 0, 0};
            size_t before = pending_fill_;
            if (!step(&in))
                return false;
            if (!frame_done_ && pending_fill_ == before)
                return fail("input ends before the end of the frame");
        }
        return true;
    }
    bool step(ZSTD_inBuffer *in) {
        if (!pending_) {
            pending_ = data_create_empty(PIPELINE_STREAM_PIECE_SIZE);
            pending_fill_ = 0;
            if (!pending_)
                return false;
        }
        ZSTD_outBuffer out{pending_->data + pending_fill_,
                           PIPELINE_STREAM_PIECE_SIZE - pending_fill_, 0};
        size_t rc = ZSTD_decompressStream(dctx_.get(), &out, in);
        if (ZSTD_isError(rc))
            return fail(ZSTD_getErrorName(rc));
        pending_fill_ += out.pos;
        if (rc == 0)
            frame_done_ = true;
        // A full piece goes to the write thread, after the head of its file.
        if (pending_fill_ == PIPELINE_STREAM_PIECE_SIZE && !frame_done_)
            return send_pending();
        return true;
    }
    bool send_pending() {
        if (!head_sent_) {
            File *head = file_;
            file_ = nullptr;
            head->data->size = 1; // announced, not carried: the pieces follow
            if (enqueue_file(ctx_, head) != ItemResult::HANDED_OVER)
                return false;
            head_sent_ = true;
        }
        Data *piece = take_pending();
        return piece && enqueue_marker(ctx_, piece);
    }
    // The decoded bytes so far as a Data of exactly their size.
    Data *take_pending() {
        Data *piece = pending_ ? pending_ : data_create_empty(0);
        pending_ = nullptr;
        if (!piece)
            return nullptr;
        if (piece->size != pending_fill_) {
            auto *shrunk = static_cast<uint8_t *>(
                std::realloc(piece->data, pending_fill_ ? pending_fill_ : 1));
            if (shrunk)
                piece->data = shrunk;
            piece->size = pending_fill_;
        }
        pending_fill_ = 0;
        return piece;
    }

    PipelineContextReceiver *ctx_;
    File *file_; // until it is queued
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
    std::unique_ptr<uint8_t, FreeDeleter> in_;
    Data *pending_ = nullptr; // the piece being decoded into
    size_t pending_fill_ = 0;
    bool decode_ok_ = true;
    bool frame_done_ = false;
    bool head_sent_ = false;
};

ItemResult receive_compressed_content(PipelineContextReceiver *ctx, int fd, File *file) {
    StreamDecoder decoder(ctx, file);
    return decoder.run(fd);
}

// One plain file message after NEXT: path, [metadata], content block. A failed read
// breaks the stream; content that arrived whole but does not decompress is lost.
ItemResult receive_next_item(PipelineContextReceiver *ctx, int fd, const Config *config) {
    char *path = receive_str(fd);
    if (!path)
        return ItemResult::BROKEN;
    File *file = file_create(path);
    std::free(path);
    if (!file)
        return ItemResult::BROKEN; // the rest of the message was not read
    if (config->use_metadata) {
        int ok = 1;
        file->metadata = metadata_receive(fd, &ok);
        if (!ok) {
            file_destroy(file);
            return ItemResult::BROKEN;
        }
    }
    if (!config->use_compression)
        return receive_plain_content(ctx, fd, file);
    return receive_compressed_content(ctx, fd, file);
}

// One CHUNK item: a byte block holding the serialized (and maybe compressed) chunk. Its
// files are taken out in order and queued one by one; the emptied chunk is destroyed.
ItemResult receive_chunk_enqueue(int fd, PipelineContextReceiver *ctx) {
    const Config *config = ctx->config;
    Data *payload = receive_data(fd);
    if (!payload) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive chunk data");
        return ItemResult::BROKEN;
    }
    if (config->use_compression) {
        Data *decoded = data_decompress(payload);
        data_destroy(payload);
        if (!decoded) {
            log_message(LOG_LEVEL_ERROR, "Failed to decompress chunk");
            mark_lost(ctx);
            return ItemResult::LOST;
        }
        payload = decoded;
    }
    Chunk *chunk = chunk_deserialize(payload, config->use_metadata);
    data_destroy(payload);
    if (!chunk) {
        log_message(LOG_LEVEL_ERROR, "Failed to deserialize chunk, skipping");
        mark_lost(ctx);
        return ItemResult::LOST;
    }
    ItemResult result = ItemResult::HANDED_OVER;
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        chunk->items[i] = nullptr; // the queue owns it from here on
        if (file && enqueue_file(ctx, file) != ItemResult::HANDED_OVER)
            result = ItemResult::LOST;
    }
    chunk_destroy(chunk);
    return result;
}

// Waits until the write thread has finished with every file queued so far.
void wait_until_saved(PipelineContextReceiver *ctx) {
    MutexLock lock(&ctx->mutex);
    while (ctx->files_handled < ctx->files_queued)
        pthread_cond_wait(&ctx->condition_saved, &ctx->mutex);
}

ReceiveEnd receive_loop(PipelineContextReceiver *ctx, int fd, const Config *config) {
    Status status;
    if (!receive_status(fd, &status))
        return ReceiveEnd::FAILED;
    for (;;) {
        if (ctx->cancelled.load())
            return ReceiveEnd::FAILED;
        ItemResult result = ItemResult::HANDED_OVER;
        switch (status) {
        case STATUS_NEXT:
            result = receive_next_item(ctx, fd, config);
            break;
        case STATUS_CHUNK:
            result = receive_chunk_enqueue(fd, ctx);
            break;
        case STATUS_CHECK: {
            bool skipped = false;
            File *file = receive_incremental_check(fd, config, &skipped);
            if (!skipped) {
                if (!file)
                    return ReceiveEnd::FAILED;
                result = enqueue_file(ctx, file);
            }
            break;
        }
        case STATUS_MANIFEST: {
            // The removal walk must not race with saves of files named before it.
            wait_until_saved(ctx);
            Status next = STATUS_ERROR;
            if (receive_manifest(fd, config, &next) != 0)
                return ReceiveEnd::FAILED;
            if (next != STATUS_FINISHED) {
                log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
                return ReceiveEnd::OTHER;
            }
            return ReceiveEnd::FINISHED;
        }
        case STATUS_FINISHED:
            return ReceiveEnd::FINISHED;
        default:
            log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
            return ReceiveEnd::OTHER;
        }
        if (result == ItemResult::BROKEN) {
            if (status == STATUS_NEXT)
                log_message(LOG_LEVEL_ERROR, "Failed to receive file");
            return ReceiveEnd::FAILED;
        }
        if (!receive_status(fd, &status))
            return ReceiveEnd::FAILED;
    }
}

// Takes the next record as queue_dequeue_multithreaded does, but wakes a receive thread
// that waits on the full queue only once a quarter of it is free again (or it ran
// empty): a receiver that is faster than the disk then refills the queue in a run
// instead of sleeping and waking once per file. The bound of 100 queued records stays.
void *take_next(PipelineContextReceiver *ctx) {
    MutexLock lock(&ctx->mutex);
    Queue *queue = ctx->queue;
    while (queue_is_empty(queue) && !ctx->receiver_done)
        pthread_cond_wait(&ctx->condition_not_empty, &ctx->mutex);
    if (queue_is_empty(queue))
        return nullptr;
    void *item = queue_dequeue(queue);
    if (queue->capacity - queue->size >= queue->capacity / 4 || queue_is_empty(queue))
        pthread_cond_signal(&ctx->condition_not_full);
    return item;
}

// Opens the writer of a streamed file beneath root, with the checks of
// file_save_to_disk. False after logging why.
bool open_stream(const char *root, const File *head, FileWriter **writer) {
    if (!path_is_confined(head->path)) {
        log_message(LOG_LEVEL_ERROR, "Refusing to write a path outside the receive root: %s",
                    head->path);
        return false;
    }
    char *target = path_cat(root, head->path);
    if (!target)
        return false;
    *writer = file_writer_open(target);
    std::free(target);
    return *writer != nullptr;
}

// Takes files until the receive thread has finished and the queue is empty. With save
// set they are stored beneath the root; otherwise they are only released.
void write_files(PipelineContextReceiver *ctx, bool save) {
    const char *configured_root = nullptr;
    {
        MutexLock lock(&ctx->mutex);
        save = save && ctx->config->save_to_disk;
        configured_root = ctx->config->receive_root_directory;
    }
    // A private copy of the root, so this thread reads nothing of the Config afterwards.
    char *root = str_dup(configured_root);
    bool root_ok = !configured_root || root;
    // The streamed file being written: its head record and its writer (null when
    // nothing is written: not saving, or the target could not be opened or written).
    File *stream_head = nullptr;
    FileWriter *stream_writer = nullptr;
    bool stream_ok = true;
    auto finish_file = [ctx](bool ok) {
        MutexLock lock(&ctx->mutex);
        ctx->files_handled++;
        if (!ok)
            ctx->save_failed = true;
        pthread_cond_signal(&ctx->condition_saved);
    };
    // A stream followed by anything but its end marker was cut off: its file is dropped.
    auto drop_stream = [&]() {
        if (!stream_head)
            return;
        file_writer_abort(stream_writer);
        stream_writer = nullptr;
        file_destroy(stream_head);
        stream_head = nullptr;
        finish_file(false);
    };
    while (void *item = take_next(ctx)) {
        File *file = static_cast<File *>(item);
        if (!file->path) { // a piece or the end of the streamed file
            if (stream_head && file->data->size > 0) {
                if (stream_writer &&
                    !file_writer_write(stream_writer, file->data->data, file->data->size)) {
                    file_writer_abort(stream_writer);
                    stream_writer = nullptr;
                    stream_ok = false;
                }
            } else if (stream_head) {
                bool ok = !save || (stream_ok && stream_writer &&
                                    file_writer_commit(stream_writer, stream_head->metadata));
                stream_writer = nullptr;
                file_destroy(stream_head);
                stream_head = nullptr;
                finish_file(ok);
            }
            file_destroy(file);
            continue;
        }
        drop_stream();
        if (!file->data->data && file->data->size > 0) { // the head of a streamed file
            stream_head = file;
            stream_ok = true;
            if (save)
                stream_ok = root_ok && open_stream(root, file, &stream_writer);
            continue;
        }
        bool ok = !save || (root_ok && file_save_to_disk(root, file));
        file_destroy(file);
        finish_file(ok);
    }
    drop_stream();
    std::free(root);
}

void *thread_trampoline(void *argument) {
    auto *thread = static_cast<PipelineThread *>(argument);
    thread->result = thread->entry(thread->argument);
    return nullptr;
}

std::atomic<int> g_thread_starts_left{-1}; // test hook: fail starts once it reaches 0

} // namespace

PipelineContextReceiver *pipeline_context_receiver_create(Config *config, Queue *queue,
                                                          int file_descriptor) {
    auto *ctx = new (std::nothrow) PipelineContextReceiver{};
    if (!ctx)
        return nullptr;
    ctx->queue = queue;
    ctx->config = config;
    ctx->file_descriptor = file_descriptor;
    ctx->receiver_done = false;
    ctx->io_read_fd = -1;
    ctx->io_write_fd = -1;
    ctx->files_queued = 0;
    ctx->files_handled = 0;
    ctx->finished_ok = false;
    ctx->files_lost = false;
    ctx->save_failed = false;
    ctx->cancelled.store(false);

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
        errno = err;
        perror("Error initializing synchronization objects");
        for (int i = 0; i < made; i++)
            pthread_cond_destroy(conds[i]);
        if (mutex_made)
            pthread_mutex_destroy(&ctx->mutex);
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
    pthread_mutex_destroy(&context->mutex);
    pthread_cond_destroy(&context->condition_not_full);
    pthread_cond_destroy(&context->condition_not_empty);
    pthread_cond_destroy(&context->condition_saved);
    delete context;
}

int receive_thread(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextReceiver *>(pipeline_context);
    int fd;
    const Config *config;
    int read_fd, write_fd;
    {
        MutexLock lock(&ctx->mutex);
        fd = ctx->file_descriptor;
        config = ctx->config;
        read_fd = ctx->io_read_fd;
        write_fd = ctx->io_write_fd;
    }
    io_set_fds(read_fd, write_fd);
    ReceiveEnd end = receive_loop(ctx, fd, config);
    {
        MutexLock lock(&ctx->mutex);
        ctx->finished_ok = end == ReceiveEnd::FINISHED;
        ctx->receiver_done = true;
        pthread_cond_signal(&ctx->condition_not_empty);
    }
    return end == ReceiveEnd::FAILED ? 2 : 0;
}

int write_thread(void *pipeline_context) {
    write_files(static_cast<PipelineContextReceiver *>(pipeline_context), true);
    return 0;
}

bool pipeline_receiver_run(PipelineContextReceiver *context, Status *answer) {
    PipelineThread receiver{}, writer{};
    int err = pipeline_thread_start(&receiver, receive_thread, context);
    if (err) {
        errno = err;
        perror("Error creating Threads");
        return false;
    }
    err = pipeline_thread_start(&writer, write_thread, context);
    if (err) {
        errno = err;
        perror("Error creating Threads");
        // Stop the receive thread: a blocked socket read fails at once, the loop ends at
        // its next item, and taking the queued files here releases a blocked enqueue.
        context->cancelled.store(true);
        shutdown(context->file_descriptor, SHUT_RDWR);
        write_files(context, false);
        (void)pipeline_thread_join(&receiver);
        return false;
    }
    (void)pipeline_thread_join(&receiver);
    (void)pipeline_thread_join(&writer);
    // Both threads have ended: their results are visible without the lock.
    bool ok = context->finished_ok && !context->files_lost && !context->save_failed;
    *answer = ok ? STATUS_OK : STATUS_ERROR;
    return true;
}

int pipeline_receiver_serve(Config *config, int file_descriptor) {
    Queue *queue = queue_create(PIPELINE_QUEUE_CAPACITY, file_destroy);
    if (!queue) {
        config_delete(config);
        return -1;
    }
    PipelineContextReceiver *context =
        pipeline_context_receiver_create(config, queue, file_descriptor);
    if (!context) {
        queue_destroy(queue);
        config_delete(config);
        return -1;
    }
    io_get_fds(&context->io_read_fd, &context->io_write_fd);
    Status answer = STATUS_ERROR;
    int result = -1;
    if (pipeline_receiver_run(context, &answer)) {
        // The threads have ended, so this thread is again the only one on the connection.
        if (answer != STATUS_OK)
            log_message(LOG_LEVEL_ERROR, "Transfer incomplete, answering ERROR");
        if (send_status(file_descriptor, answer) && io_flush(file_descriptor) &&
            answer == STATUS_OK)
            result = 0;
    }
    pipeline_context_receiver_destroy(context);
    return result;
}

PipelineContextSender *pipeline_context_sender_create(Config *config, Queue *queue_scanner,
                                                      Queue *queue_loader) {
    auto *ctx = new (std::nothrow) PipelineContextSender{};
    if (!ctx)
        return nullptr;
    ctx->config = config;
    ctx->queue_scanner = queue_scanner;
    ctx->queue_loader = queue_loader;
    ctx->scanner_done = false;
    ctx->loader_done = false;
    ctx->manifest = nullptr;
    ctx->walk_complete = false;
    ctx->scanner_failed = false;
    ctx->cancelled.store(false);

    // Created in this order, destroyed in the same order.
    pthread_mutex_t *mutexes[] = {&ctx->mutex_scanner, &ctx->mutex_loader};
    pthread_cond_t *conds[2][2] = {
        {&ctx->condition_not_full_scanner, &ctx->condition_not_empty_scanner},
        {&ctx->condition_not_full_loader, &ctx->condition_not_empty_loader}};
    int err = 0;
    int side = 0, conds_made = 0;
    bool mutex_made = false;
    for (side = 0; side < 2 && !err; side++) {
        mutex_made = false;
        conds_made = 0;
        err = pthread_mutex_init(mutexes[side], nullptr);
        if (err)
            break;
        mutex_made = true;
        for (pthread_cond_t *cond : conds[side]) {
            err = pthread_cond_init(cond, nullptr);
            if (err)
                break;
            conds_made++;
        }
        if (err)
            break;
    }
    if (err) {
        errno = err;
        perror("Error initializing synchronization objects");
        // side is the side that failed; everything of the sides before it exists.
        for (int s = 0; s < side; s++) {
            pthread_mutex_destroy(mutexes[s]);
            pthread_cond_destroy(conds[s][0]);
            pthread_cond_destroy(conds[s][1]);
        }
        if (mutex_made)
            pthread_mutex_destroy(mutexes[side]);
        for (int c = 0; c < conds_made; c++)
            pthread_cond_destroy(conds[side][c]);
        delete ctx;
        return nullptr;
    }
    return ctx;
}

void pipeline_context_sender_destroy(PipelineContextSender *context) {
    if (!context)
        return;
    array_list_delete(context->manifest);
    if (context->config)
        config_delete(context->config);
    queue_destroy(context->queue_scanner);
    queue_destroy(context->queue_loader);
    pthread_mutex_destroy(&context->mutex_scanner);
    pthread_cond_destroy(&context->condition_not_full_scanner);
    pthread_cond_destroy(&context->condition_not_empty_scanner);
    pthread_mutex_destroy(&context->mutex_loader);
    pthread_cond_destroy(&context->condition_not_full_loader);
    pthread_cond_destroy(&context->condition_not_empty_loader);
    delete context;
}

void pipeline_sender_cancel(PipelineContextSender *context) { context->cancelled.store(true); }

void pipeline_sender_drain(PipelineContextSender *context, bool drain_scanner) {
    Queue *queue = drain_scanner ? context->queue_scanner : context->queue_loader;
    pthread_mutex_t *mutex = drain_scanner ? &context->mutex_scanner : &context->mutex_loader;
    pthread_cond_t *not_empty = drain_scanner ? &context->condition_not_empty_scanner
                                              : &context->condition_not_empty_loader;
    pthread_cond_t *not_full =
        drain_scanner ? &context->condition_not_full_scanner : &context->condition_not_full_loader;
    const bool *done = drain_scanner ? &context->scanner_done : &context->loader_done;
    while (void *chunk = queue_dequeue_multithreaded(queue, mutex, not_empty, not_full, done))
        chunk_destroy(chunk);
}

int pipeline_thread_start(PipelineThread *thread, PipelineThreadEntry entry, void *argument) {
    thread->entry = entry;
    thread->argument = argument;
    thread->result = 0;
    int left = g_thread_starts_left.load();
    if (left == 0)
        return EAGAIN;
    if (left > 0)
        g_thread_starts_left.store(left - 1);
    return pthread_create(&thread->handle, nullptr, thread_trampoline, thread);
}

int pipeline_thread_join(PipelineThread *thread) {
    pthread_join(thread->handle, nullptr);
    return thread->result;
}

void pipeline_thread_fail_after(int starts) { g_thread_starts_left.store(starts); }
