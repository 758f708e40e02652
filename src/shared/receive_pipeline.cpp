// The receiving pipeline: the receive loop with the consumer that feeds the write lanes.
#include "shared/receive_pipeline.h"

#include "shared/config.h"
#include "shared/log.h"
#include "shared/multiprocessing.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/removal.h"

#include <cstring>
#include <sys/socket.h>

namespace {

// Hands every file to the write lanes; tree records and the manifest are applied on the
// receive thread, after the lanes have saved what came before them where order matters.
class LaneConsumer : public ReceiveConsumer {
  public:
    explicit LaneConsumer(PipelineContextReceiver *context) : ctx_(context) {}
    ReceiveResult next_file(int fd) override {
        return pipeline_receiver_next_file(ctx_, fd, ctx_->config);
    }
    // A file that cannot be queued counts as lost.
    void take_file(File *file) override { (void)pipeline_receiver_enqueue(ctx_, file); }
    void barrier() override { pipeline_receiver_wait_saved(ctx_); }
    void keep(const char *path) override {
        PipelineLock lock(&ctx_->mutex);
        saved_paths_add(ctx_->saved_paths, path);
    }
    void count(bool stored, const char *path) override {
        if (!stored) {
            pipeline_receiver_count_failed(ctx_, path);
            return;
        }
        PipelineLock lock(&ctx_->mutex);
        ctx_->files_saved++;
    }
    // Read by the manifest's walk once every queued file is handled (barrier).
    const SavedPaths *saved_paths() const override { return ctx_->saved_paths; }
    bool cancelled() const override { return ctx_->cancelled.load(); }

  private:
    PipelineContextReceiver *ctx_;
};

// The lanes answer at the end, once they have drained; what does not decode is a failed
// file; a dry run is refused (the lanes write as they receive).
constexpr ReceivePolicy LANES_POLICY{false, false, false};

} // namespace

int receive_thread(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextReceiver *>(pipeline_context);
    int fd;
    const Config *config;
    int read_fd, write_fd;
    {
        PipelineLock lock(&ctx->mutex);
        fd = ctx->file_descriptor;
        config = ctx->config;
        read_fd = ctx->io_read_fd;
        write_fd = ctx->io_write_fd;
    }
    io_set_fds(read_fd, write_fd);
    LaneConsumer consumer(ctx);
    ReceiveEnd end = receive_loop_run(&consumer, LANES_POLICY, config, fd, &ctx->removal);
    {
        PipelineLock lock(&ctx->mutex);
        ctx->finished_ok = end == ReceiveEnd::FINISHED;
        ctx->receiver_done = true;
        for (int i = 0; i < ctx->lane_count; i++)
            pthread_cond_signal(ctx->lanes[i].condition_not_empty);
    }
    return end == ReceiveEnd::FAILED ? 2 : 0;
}

bool pipeline_receiver_run(PipelineContextReceiver *context, Status *answer) {
    PipelineThread receiver{};
    PipelineThread writers[PIPELINE_WRITE_THREADS_MAX]{};
    int err = pipeline_thread_start(&receiver, receive_thread, context);
    if (err) {
        log_message(LOG_LEVEL_ERROR, "Error creating Threads: %s", std::strerror(err));
        return false;
    }
    int started = 0;
    for (; started < context->lane_count; started++) {
        err = pipeline_thread_start(&writers[started], write_lane_thread, &context->lanes[started]);
        if (err)
            break;
    }
    if (err) {
        log_message(LOG_LEVEL_ERROR, "Error creating Threads: %s", std::strerror(err));
        // Stop the receive thread: a blocked socket read fails at once, the loop ends at
        // its next item, and a wait for room in a lane (which may have no write thread)
        // ends on the cancellation. The write threads that run finish their lanes once
        // the receive thread is done; what is left in the others is released with the
        // context.
        {
            PipelineLock lock(&context->mutex);
            context->cancelled.store(true);
            for (int i = 0; i < context->lane_count; i++)
                pthread_cond_broadcast(context->lanes[i].condition_not_full);
        }
        shutdown(context->file_descriptor, SHUT_RDWR);
        (void)pipeline_thread_join(&receiver);
        for (int i = 0; i < started; i++)
            (void)pipeline_thread_join(&writers[i]);
        return false;
    }
    (void)pipeline_thread_join(&receiver);
    for (int i = 0; i < started; i++)
        (void)pipeline_thread_join(&writers[i]);
    // Both threads have ended: their results are visible without the lock.
    bool ok = context->finished_ok && !context->files_lost && !context->save_failed &&
              context->removal.failures == 0;
    *answer = ok ? STATUS_OK : STATUS_ERROR;
    return true;
}

int pipeline_receiver_serve(Config *config, int file_descriptor, ReceiveTally *tally) {
    ReceiveTally unused;
    if (!tally)
        tally = &unused;
    ReceiveDryRunScope dry_run(&tally->dry_run);
    Queue *queue = queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_item_destroy);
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
    // Without the extra lanes the pipeline still works, with one write thread.
    (void)pipeline_receiver_set_write_threads(context, pipeline_receiver_default_write_threads());
    io_get_fds(&context->io_read_fd, &context->io_write_fd);
    Status answer = STATUS_ERROR;
    int result = -1;
    if (pipeline_receiver_run(context, &answer)) {
        // The threads have ended, so this thread is again the only one on the connection,
        // and their results are visible without the lock.
        ReceiveEnd end = context->finished_ok ? ReceiveEnd::FINISHED : ReceiveEnd::FAILED;
        result =
            receive_loop_answer(file_descriptor, config, LANES_POLICY, end,
                                !context->files_lost && !context->save_failed, context->removal);
    }
    // The threads have ended (or never ran): the counts are final.
    tally->files_saved += context->files_saved;
    tally->files_failed += context->files_failed;
    tally->files_deleted += context->removal.deleted;
    pipeline_context_receiver_destroy(context);
    return result;
}
