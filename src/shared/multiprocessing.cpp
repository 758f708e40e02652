// The threads of both pipelines and the sending pipeline's context.
#include "shared/multiprocessing.h"

#include "shared/array_list.h"
#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/log.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace {

// Bridges the void pointer signature pthread_create demands and the int-returning entry. The
// result goes into the PipelineThread itself, so that structure must stay in place until the
// thread has been joined.
void *thread_trampoline(void *argument) {
    auto *thread = static_cast<PipelineThread *>(argument);
    thread->result = thread->entry(thread->argument);
    return nullptr;
}

} // namespace

// Whether the next thread may start: always in the programs. The test support replaces
// it (a strong definition beside this weak one) to make starts fail.
__attribute__((weak)) bool pipeline_thread_may_start() { return true; }

// WALK_COMPLETE only fills the walk field here; it says nothing about the walk, since walk counts
// for WALK_END items alone.
PipelineSendItem *pipeline_send_item_chunk(Chunk *chunk) {
    return new (std::nothrow)
        PipelineSendItem{PipelineSendItem::CHUNK, chunk, PipelineSendItem::WALK_COMPLETE};
}

PipelineSendItem *pipeline_send_item_walk_end(PipelineSendItem::Walk walk) {
    return new (std::nothrow) PipelineSendItem{PipelineSendItem::WALK_END, nullptr, walk};
}

// Takes a void pointer so that it fits the item_destroyer of a Queue, and pipeline_sender_drain
// calls it directly for the items it takes out.
void pipeline_send_item_destroy(void *item) {
    auto *record = static_cast<PipelineSendItem *>(item);
    if (!record)
        return;
    chunk_destroy(record->chunk);
    delete record;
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
    ctx->cancelled.store(false);

    // Created in this order, destroyed in the same order.
    pthread_mutex_t *mutexes[] = {&ctx->mutex_scanner, &ctx->mutex_loader};
    pthread_cond_t *conds[2][2] = {
        {&ctx->condition_not_full_scanner, &ctx->condition_not_empty_scanner},
        {&ctx->condition_not_full_loader, &ctx->condition_not_empty_loader}};
    int err = 0;
    // These three describe the side being built, for the cleanup below. If the second condition of
    // the loader side fails, side is 1, mutex_made is true and conds_made is 1: the whole scanner
    // side is destroyed, then the loader mutex and condition_not_full_loader only.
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
        // Leaves before the loop's side++ runs. Ending through the loop condition instead would
        // count the half-built side as complete, and the cleanup would destroy a condition that
        // was never initialised.
        if (err)
            break;
    }
    if (err) {
        log_message(LOG_LEVEL_ERROR, "Error initializing synchronization objects: %s",
                    std::strerror(err));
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
        // Only the context goes: config and the queues still belong to the caller after a failure.
        delete ctx;
        return nullptr;
    }
    // Set only once nothing can fail any more, so a failed create leaves the caller's queues as
    // they were.
    queue_scanner->item_destroyer = pipeline_send_item_destroy;
    queue_loader->item_destroyer = pipeline_send_item_destroy;
    return ctx;
}

// The scanner, loader and sender threads must have ended before this call, because destroying a
// mutex or condition that is still in use is undefined.
void pipeline_context_sender_destroy(PipelineContextSender *context) {
    if (!context)
        return;
    delete context->manifest;
    delete context->directories;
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

// Only sets the flag and signals no condition, so a thread waiting on a queue is not woken by it;
// draining is what makes room for a blocked producer.
void pipeline_sender_cancel(PipelineContextSender *context) { context->cancelled.store(true); }

void pipeline_sender_drain(PipelineContextSender *context, bool drain_scanner) {
    Queue *queue = drain_scanner ? context->queue_scanner : context->queue_loader;
    pthread_mutex_t *mutex = drain_scanner ? &context->mutex_scanner : &context->mutex_loader;
    pthread_cond_t *not_empty = drain_scanner ? &context->condition_not_empty_scanner
                                              : &context->condition_not_empty_loader;
    pthread_cond_t *not_full =
        drain_scanner ? &context->condition_not_full_scanner : &context->condition_not_full_loader;
    // Passed by address, so that the dequeue can see the producer set it while this loop is still
    // running.
    const bool *done = drain_scanner ? &context->scanner_done : &context->loader_done;
    while (void *item = queue_dequeue_multithreaded(queue, mutex, not_empty, not_full, done))
        pipeline_send_item_destroy(item);
}

int pipeline_thread_start(PipelineThread *thread, PipelineThreadEntry entry, void *argument) {
    thread->entry = entry;
    thread->argument = argument;
    thread->result = 0;
    if (!pipeline_thread_may_start())
        return EAGAIN;
    // The fields are filled in before this call because the new thread may read them at once. On a
    // non-zero return there is no thread, and the handle must not be joined.
    return pthread_create(&thread->handle, nullptr, thread_trampoline, thread);
}

// Call it once per successful start. The result is read after pthread_join, which guarantees that
// the write in thread_trampoline has happened and is visible.
int pipeline_thread_join(PipelineThread *thread) {
    pthread_join(thread->handle, nullptr);
    return thread->result;
}
