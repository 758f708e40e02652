#include "shared/send_pipeline.h"

#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/multiprocessing.h"
#include "shared/queue.h"
#include "shared/scanner.h"
#include "shared/send_batch.h"
#include "shared/send_finish.h"
#include "shared/send_observer.h"
#include "shared/send_payload.h"
#include "shared/send_plan.h"
#include "shared/send_session.h"
#include "shared/send_state.h"
#include "shared/spill_list.h"
#include "shared/transport_tcp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

namespace {

struct SenderContextDeleter {
    void operator()(PipelineContextSender *c) const { pipeline_context_sender_destroy(c); }
};
using SenderContextPtr = std::unique_ptr<PipelineContextSender, SenderContextDeleter>;

struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientCloser>;

// What the sender thread is given: the pipeline, how it connects, whom it tells.
struct PipelineRun {
    PipelineContextSender *ctx;
    SendConnectFn connect;
    SendObserver *observer;
};

struct QueueDeleter {
    void operator()(Queue *q) const { queue_destroy(q); }
};
using QueuePtr = std::unique_ptr<Queue, QueueDeleter>;

// Chunks hand files from thread to thread. Where their boundaries do not show on the
// wire (every mode but -s sends file after file), smaller chunks let the loader and the
// sender start sooner and bound the contents queued between the threads; the walk order,
// and so every byte sent, stays the same.
constexpr uint64_t PIPELINE_HANDOVER_BYTES = uint64_t{1} << 20;

uint64_t pipeline_chunk_size(const Config *config) {
    if (config->use_chunk_serialization)
        return 0; // the config's budget: one CHUNK message per chunk
    uint64_t budget = config->chunk_size ? config->chunk_size : CONFIG_DEFAULT_CHUNK_SIZE;
    return std::min(budget, PIPELINE_HANDOVER_BYTES);
}

// One of the pipeline's two queues, with what guards it.
struct HandOver {
    Queue *queue;
    pthread_mutex_t *mutex;
    pthread_cond_t *not_empty;
    pthread_cond_t *not_full;
    bool *done;

    // Queues item for the next thread (waiting while 100 items are queued); the queue
    // owns it from here on. An item that cannot be made or queued is released.
    void put(PipelineSendItem *item) const {
        if (item && !queue_enqueue_multithreaded(queue, item, mutex, not_empty, not_full))
            pipeline_send_item_destroy(item);
    }
    // The next item (the taker owns it), or null once the producer has ended and the
    // queue is empty.
    [[nodiscard]] PipelineSendItem *take() const {
        return static_cast<PipelineSendItem *>(
            queue_dequeue_multithreaded(queue, mutex, not_empty, not_full, done));
    }
    // Ends the producer's side: the done flag under the mutex, then a signal.
    void end() const {
        pthread_mutex_lock(mutex);
        *done = true;
        pthread_cond_signal(not_empty);
        pthread_mutex_unlock(mutex);
    }
};

HandOver scanner_queue(PipelineContextSender *ctx) {
    return HandOver{ctx->queue_scanner, &ctx->mutex_scanner, &ctx->condition_not_empty_scanner,
                    &ctx->condition_not_full_scanner, &ctx->scanner_done};
}

HandOver loader_queue(PipelineContextSender *ctx) {
    return HandOver{ctx->queue_loader, &ctx->mutex_loader, &ctx->condition_not_empty_loader,
                    &ctx->condition_not_full_loader, &ctx->loader_done};
}

// The directory scanner of the pipeline, made once the handshake is known (what the walk
// hands out depends on the session's protocol); null when it cannot be made or the
// pipeline was cancelled meanwhile.
DirectoryScanner *pipeline_scanner_create(PipelineContextSender *ctx) {
    const Config *config = ctx->config;
    pthread_mutex_lock(&ctx->mutex_scanner);
    while (!ctx->session_known)
        pthread_cond_wait(&ctx->condition_not_full_scanner, &ctx->mutex_scanner);
    DirectoryScanner *scanner = nullptr;
    if (!ctx->cancelled.load()) {
        if (config->use_metadata && send_tree_records(config))
            ctx->directories = new (std::nothrow) DirectoryList();
        if (!config->use_metadata || !send_tree_records(config) || ctx->directories)
            scanner = send_scanner_create(config, ctx->manifest, pipeline_chunk_size(config),
                                          ctx->directories);
    }
    pthread_mutex_unlock(&ctx->mutex_scanner);
    return scanner;
}

// Waits while the records in flight and the chunk's records would be more than
// PIPELINE_RECORDS_IN_FLIGHT (one chunk always goes), then counts the chunk's records in.
// A cancelled pipeline drains without lowering the count: the wait looks at the
// cancellation every few milliseconds.
void wait_for_room(PipelineContextSender *ctx, uint64_t records) {
    pthread_mutex_lock(&ctx->mutex_scanner);
    while (ctx->records_in_flight > 0 &&
           ctx->records_in_flight + records > PIPELINE_RECORDS_IN_FLIGHT &&
           !ctx->cancelled.load()) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 20 * 1000 * 1000;
        if (until.tv_nsec >= 1000 * 1000 * 1000) {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        pthread_cond_timedwait(&ctx->condition_not_full_scanner, &ctx->mutex_scanner, &until);
    }
    ctx->records_in_flight += records;
    pthread_mutex_unlock(&ctx->mutex_scanner);
}

// Lowers the records in flight by those of a chunk that was sent, waking the scanner.
void records_sent(PipelineContextSender *ctx, uint64_t records) {
    pthread_mutex_lock(&ctx->mutex_scanner);
    ctx->records_in_flight -= std::min(records, ctx->records_in_flight);
    pthread_cond_broadcast(&ctx->condition_not_full_scanner);
    pthread_mutex_unlock(&ctx->mutex_scanner);
}

// Scanner thread: walks the tree and queues its chunks (no content yet) for the loader,
// then the walk's end. With use_delete the scanner fills the context's manifest as it
// walks.
int scan_directory_multithreaded(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextSender *>(pipeline_context);
    DirectoryScannerPtr scanner(pipeline_scanner_create(ctx));
    PipelineSendItem::Walk walk =
        scanner ? PipelineSendItem::WALK_COMPLETE : PipelineSendItem::WALK_NO_SCANNER;
    while (scanner) {
        if (ctx->cancelled.load()) {
            walk = PipelineSendItem::WALK_INCOMPLETE;
            break;
        }
        Chunk *chunk = directory_scanner_next(scanner.get());
        if (!chunk) {
            if (!directory_scanner_complete(scanner.get()))
                walk = PipelineSendItem::WALK_INCOMPLETE;
            break;
        }
        const int records = chunk->element_count;
        PipelineSendItem *item = pipeline_send_item_chunk(chunk);
        if (!item) {
            chunk_destroy(chunk);
            walk = PipelineSendItem::WALK_INCOMPLETE; // a chunk of the walk is missing
            break;
        }
        wait_for_room(ctx, static_cast<uint64_t>(records));
        scanner_queue(ctx).put(item);
    }
    scanner_queue(ctx).put(pipeline_send_item_walk_end(walk));
    scanner_queue(ctx).end();
    return 0;
}

// Loader thread: prepares the files of each chunk for sending (as the single-threaded
// session does, lazily in incremental sessions) and passes every item on. Once the
// pipeline is cancelled it only discards chunks, so a blocked scanner finishes.
int load_files_multithreaded(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextSender *>(pipeline_context);
    const Config *config = ctx->config;
    // Made at the first chunk: the scanner hands out none before the handshake is over.
    std::optional<SendPlan> plan;
    while (PipelineSendItem *item = scanner_queue(ctx).take()) {
        switch (item->kind) {
        case PipelineSendItem::CHUNK:
            if (ctx->cancelled.load()) {
                pipeline_send_item_destroy(item);
                continue;
            }
            if (!plan)
                plan = send_plan_make(config);
            send_prepare_chunk(item->chunk, config, *plan);
            break;
        case PipelineSendItem::WALK_END:
            break;
        }
        loader_queue(ctx).put(item);
    }
    loader_queue(ctx).end();
    return 0;
}

// Ends the pipeline early: the scanner stops, the loader discards, and this thread
// takes what the loader still queues, so every thread comes to its end.
void stop_sending_pipeline(PipelineContextSender *ctx) {
    pipeline_sender_cancel(ctx);
    pipeline_sender_drain(ctx, false);
}

// Tells the scanner thread that the handshake is over (or will not happen).
void announce_session(PipelineContextSender *ctx) {
    pthread_mutex_lock(&ctx->mutex_scanner);
    ctx->session_known = true;
    pthread_cond_broadcast(&ctx->condition_not_full_scanner);
    pthread_mutex_unlock(&ctx->mutex_scanner);
}

// Sends every chunk the loader hands over and flushes the last check batch. *walk is how
// the walk ended (WALK_INCOMPLETE when the items ended without saying). False when the
// session cannot go on.
bool send_handed_chunks(PipelineContextSender *ctx, Client *client, const SendPlan &plan,
                        CheckBatch *batch, PipelineSendItem::Walk *walk) {
    *walk = PipelineSendItem::WALK_INCOMPLETE;
    while (PipelineSendItem *taken = loader_queue(ctx).take()) {
        std::unique_ptr<PipelineSendItem, void (*)(void *)> item(taken, pipeline_send_item_destroy);
        switch (item->kind) {
        case PipelineSendItem::CHUNK:
            if (send_chunk(client, item->chunk, ctx->config, plan, batch) != 0)
                return false;
            records_sent(ctx, static_cast<uint64_t>(item->chunk->element_count));
            break;
        case PipelineSendItem::WALK_END:
            *walk = item->walk;
            break;
        }
    }
    return !batch || send_check_batch_flush(client, batch, ctx->config) == 0;
}

// Sender thread: the only thread on the connection. SEND_PIPELINE_OK after the
// receiver's OK, what the connect function set when it could not connect, else
// SEND_PIPELINE_FAILED.
int send_chunks_multithreaded(void *pipeline_run) {
    auto *run = static_cast<PipelineRun *>(pipeline_run);
    PipelineContextSender *ctx = run->ctx;
    const Config *config = ctx->config;
    int no_session = SEND_PIPELINE_FAILED;
    ClientPtr client(run->connect(config, &no_session));
    if (!client)
        pipeline_sender_cancel(ctx); // the scanner, woken next, walks nothing
    announce_session(ctx);
    if (!client) {
        stop_sending_pipeline(ctx);
        return no_session;
    }
    CheckBatchPtr batch;
    // The plan of the whole session, decided once now that the handshake is over.
    const SendPlan plan = send_plan_make(config);
    if (plan.mode == SendMode::BATCHED)
        batch.reset(send_check_batch_create()); // batches span chunks
    PipelineSendItem::Walk walk = PipelineSendItem::WALK_INCOMPLETE;
    if ((plan.mode == SendMode::BATCHED && !batch) ||
        !send_handed_chunks(ctx, client.get(), plan, batch.get(), &walk)) {
        std::fputs("Error: unexpected error while sending chunk\n", stderr);
        batch.reset();
        client.reset(); // the receiver sees the end of the stream at once
        stop_sending_pipeline(ctx);
        return SEND_PIPELINE_FAILED;
    }
    // The WALK_END item came after the scanner's last addition to the manifest and the
    // directory list: both are final and visible here.
    if (walk == PipelineSendItem::WALK_NO_SCANNER)
        return SEND_PIPELINE_FAILED;
    std::unique_ptr<DirectoryList> settled =
        send_check_batch_settle_directories(batch.get(), config, ctx->directories);
    int result = send_end_of_walk(client.get(), config, walk == PipelineSendItem::WALK_COMPLETE,
                                  ctx->manifest, settled ? settled.get() : ctx->directories);
    return result == 0 ? SEND_PIPELINE_OK : SEND_PIPELINE_FAILED;
}

// A thread of the pipeline could not be started (err): says so, and brings the started
// threads that run (threads[0..started), in start order) to their end, this thread
// standing in for the missing consumer, before the context may go.
void abandon_start(PipelineContextSender *ctx, int err, PipelineThread *threads, int started) {
    errno = err;
    std::perror("Error creating threads.");
    if (started == 0)
        return;
    pipeline_sender_cancel(ctx);
    announce_session(ctx); // no handshake will come
    if (started == 1)
        pipeline_sender_drain(ctx, true); // stands in for the loader
    else
        stop_sending_pipeline(ctx); // stands in for the sender
    for (int i = 0; i < started; i++)
        (void)pipeline_thread_join(&threads[i]);
}

} // namespace

int send_pipeline_run(Config *config, SendConnectFn connect, SendObserver *observer) {
    ConfigPtr owned(config); // this session releases the Config on every path

    QueuePtr queue_scanner(queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_send_item_destroy));
    QueuePtr queue_loader(queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_send_item_destroy));
    if (!queue_scanner || !queue_loader)
        return SEND_PIPELINE_NOT_STARTED;
    SenderContextPtr ctx(
        pipeline_context_sender_create(config, queue_scanner.get(), queue_loader.get()));
    if (!ctx)
        return SEND_PIPELINE_NOT_STARTED;
    // The context owns the Config and both queues from here on.
    (void)owned.release();
    (void)queue_scanner.release();
    (void)queue_loader.release();
    if (config->use_delete)
        ctx->manifest = new (std::nothrow) SpillList(); // null: no manifest is sent

    // Started in this order: scanner, loader, sender.
    PipelineThread threads[3] = {};
    const PipelineThreadEntry entries[3] = {scan_directory_multithreaded, load_files_multithreaded,
                                            send_chunks_multithreaded};
    PipelineRun run{ctx.get(), connect, observer};
    void *arguments[3] = {ctx.get(), ctx.get(), &run};
    SendObserverScope observing(observer);
    SendObservedSession observed(config); // ends before ctx
    for (int started = 0; started < 3; started++) {
        int err = pipeline_thread_start(&threads[started], entries[started], arguments[started]);
        if (err) {
            abandon_start(ctx.get(), err, threads, started);
            return SEND_PIPELINE_NOT_STARTED;
        }
    }
    (void)pipeline_thread_join(&threads[0]);
    (void)pipeline_thread_join(&threads[1]);
    int sender_result = pipeline_thread_join(&threads[2]);
    observed.end();
    ctx.reset();
    return sender_result;
}
