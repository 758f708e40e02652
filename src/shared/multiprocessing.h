// multiprocessing: the threads of both pipelines (a joinable thread with an int result)
// and the sending pipeline's context, which joins the client's scanner, loader and
// sender threads (their code lives with the client's session). The receiving pipeline is
// in receive_lanes and receive_pipeline.
//
// Sending pipeline: PipelineSendItems flow scanner -> queue_scanner -> loader ->
// queue_loader -> sender, each queue bounded at 100 items. Every chunk of the walk
// travels as a CHUNK item, and the walk's end follows as one WALK_END item that says how
// it ended; the loader prepares each chunk's files (their content source says what it
// did) and passes the WALK_END item on. Each done flag is set under its queue's mutex
// and followed by a signal on that queue's not-empty condition. cancelled stops the
// scanner and makes the loader discard chunks, so that a sender that ends early (or a
// pipeline that could not start all its threads) drains to an end.
#pragma once

#include "shared/array_list.h"
#include "shared/protocol.h"
#include "shared/queue.h"
#include "shared/spill_list.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

struct Chunk;
struct Config;
struct Data;
struct File;
struct SavedPaths;

constexpr int PIPELINE_QUEUE_CAPACITY = 100;
constexpr uint64_t PIPELINE_RECORDS_IN_FLIGHT = 32768;

// One record handed from a thread of the sending pipeline to the next.
struct PipelineSendItem {
    enum Kind {
        CHUNK,    // chunk: the next files of the walk, in walk order
        WALK_END, // the walk is over (the last item of its queue); walk says how
    };
    enum Walk {
        WALK_COMPLETE,   // the whole tree was read
        WALK_INCOMPLETE, // part of it could not be read, or the walk was stopped
        WALK_NO_SCANNER, // the directory scanner could not be created
    };
    Kind kind;
    Chunk *chunk; // CHUNK: owned; otherwise null
    Walk walk;    // WALK_END
};

// A new CHUNK item that takes over chunk, or null (the caller keeps the chunk).
[[nodiscard]] PipelineSendItem *pipeline_send_item_chunk(Chunk *chunk);
// A new WALK_END item, or null.
[[nodiscard]] PipelineSendItem *pipeline_send_item_walk_end(PipelineSendItem::Walk walk);
// Releases an item and its chunk; null is ignored. The destroyer of the sender's queues.
void pipeline_send_item_destroy(void *item);

struct PipelineContextSender {
    Config *config;                // owned
    Queue *queue_scanner;          // items from the scanner to the loader; owned
    pthread_mutex_t mutex_scanner; // guards queue_scanner and scanner_done
    pthread_cond_t condition_not_full_scanner;
    pthread_cond_t condition_not_empty_scanner;
    bool scanner_done;
    Queue *queue_loader;          // items from the loader to the sender; owned
    pthread_mutex_t mutex_loader; // guards queue_loader and loader_done
    pthread_cond_t condition_not_full_loader;
    pthread_cond_t condition_not_empty_loader;
    bool loader_done;
    // Paths of every scanned file (shared/spill_list), only with use_delete; owned. Written
    // by the scanner thread; read by the sender thread only after it has taken the
    // WALK_END item, which the scanner queued after its last addition.
    SpillList *manifest;
    std::atomic<bool> cancelled;
    // Directory records of the walk whose metadata goes at the end, only
    // in sessions with tree records and metadata; owned, handed over like the manifest.
    DirectoryList *directories = nullptr;
    // Set by the sender thread once the handshake is over, under mutex_scanner with a
    // broadcast of condition_not_full_scanner: the scanner waits for it, since what it
    // hands out depends on the protocol of the session.
    bool session_known = false;
    // File records walked but not yet sent: the scanner waits while there are more than
    // PIPELINE_RECORDS_IN_FLIGHT, so that a walk of tiny files does not fill both queues
    // with records. The sender lowers it after each chunk and broadcasts
    // condition_not_full_scanner under mutex_scanner.
    uint64_t records_in_flight = 0;
};

// A new context that takes over config and both queues (which must be empty; they hold
// PipelineSendItems from here on, and pipeline_send_item_destroy becomes their
// destroyer), or null (the caller then keeps them) after printing "Error initializing
// synchronization objects" or failing to allocate. manifest starts null.
[[nodiscard]] PipelineContextSender *
pipeline_context_sender_create(Config *config, Queue *queue_scanner, Queue *queue_loader);
// Releases the manifest, the Config, both queues with the chunks still in them, and the
// synchronisation objects. Null is ignored.
void pipeline_context_sender_destroy(PipelineContextSender *context);

// Asks the scanner and loader threads to stop early: the scanner stops walking, the
// loader discards what it takes. The queues must still be drained by their consumers
// (or by pipeline_sender_drain) for blocked producers to finish.
void pipeline_sender_cancel(PipelineContextSender *context);
// Takes and destroys the items of the scanner queue (drain_scanner) or the loader queue
// until its producer has finished.
void pipeline_sender_drain(PipelineContextSender *context, bool drain_scanner);

// A joinable thread running an int-returning entry.
using PipelineThreadEntry = int (*)(void *);
struct PipelineThread {
    pthread_t handle;
    PipelineThreadEntry entry;
    void *argument;
    int result;
};
// Starts entry(argument). Returns 0, or the error number when no thread could be made.
[[nodiscard]] int pipeline_thread_start(PipelineThread *thread, PipelineThreadEntry entry,
                                        void *argument);
// Waits for a started thread and returns its result.
int pipeline_thread_join(PipelineThread *thread);
// Whether pipeline_thread_start may start the next thread: always, in the programs. Its
// definition here is weak, so that the test support can make starts fail.
[[nodiscard]] bool pipeline_thread_may_start();
