// multiprocessing: the shared contexts of the two threaded pipelines and the server's
// two-thread receiving pipeline. The receiver context joins a receive thread and a write
// thread of one connection; the sender context joins the client's scanner, loader and
// sender threads (their code lives with the client's session).
//
// Receiving pipeline: the receive thread alone reads (and answers) on the connection and
// hands every File to the write threads through bounded queues, one lane per write thread;
// each write thread saves the files of its lane in arrival order. A path always goes to the
// same lane (by a hash of its components without "." and empty ones, the form the saving
// code resolves), so a later record for a path is saved after every earlier one. A lane
// holds at most ceil(100 / lanes) records. A queued File belongs to its queue, a taken one
// to its write thread. With one lane (the state after pipeline_context_receiver_create)
// receive_thread and write_thread are the plain two-thread pipeline.
//
// Memory: a record carries at most PIPELINE_STREAM_PIECE_SIZE bytes of content in memory
// (a chunk's content that the parser put in a temporary file travels whole with its
// record, as a descriptor), so the files between the threads hold at most
// lanes * ceil(100 / lanes) records (100 for 1, 2, 4 or 5 lanes), plus the piece being
// received and the record each write thread is saving.
//
// The lanes carry PipelineItems. A content of at most PIPELINE_STREAM_PIECE_SIZE bytes (as
// received, after any decompression) travels whole with its File (WHOLE_FILE). A larger one
// travels in pieces, so that a file never has to fit in memory: STREAM_HEAD with its File
// (path and metadata, no content), then one PIECE per piece, then STREAM_END, all in the
// lane of the file's path. A file whose pieces are cut off (by a broken connection, or by a
// content that stops decoding, for which STREAM_ABORT follows) is dropped, never stored in
// part.
//
// The receive thread ends the hand-over by setting receiver_done under the mutex and waking
// every lane; before it processes a manifest it waits until every file queued so far has
// been saved by its lane, so the removal of extras never races with a save. The transfer
// is acknowledged with OK only when it ended on FINISHED (directly or right after the
// manifest) and every file was received and saved, and the removal of extras (if any)
// reached everything it should; otherwise the answer is ERROR.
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
#include "shared/removal.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

struct Chunk;
struct Config;
struct Data;
struct File;
struct SavedPaths;

constexpr int PIPELINE_QUEUE_CAPACITY = 100;
// Most write threads (lanes) of one receiving pipeline.
constexpr int PIPELINE_WRITE_THREADS_MAX = 8;

struct PipelineContextReceiver;

// One write thread's share of the hand-over. Lane 0 is the context's own queue and
// conditions; the others have theirs. All lanes are guarded by the context's mutex.
struct PipelineWriteLane {
    PipelineContextReceiver *context;
    Queue *queue;                        // lane 0: the context's queue; otherwise owned
    pthread_cond_t *condition_not_full;  // waited on by the receive thread
    pthread_cond_t *condition_not_empty; // waited on by the lane's write thread
    pthread_cond_t own_not_full;         // the conditions of lanes other than 0
    pthread_cond_t own_not_empty;
    int limit; // most records queued in this lane at once
};

// What one receiving session did with its files, for the server's log line per session.
struct ReceiveTally {
    unsigned long files_saved = 0;   // files now in place beneath the receive root
    unsigned long files_failed = 0;  // files (or chunks) that arrived but were not stored
    unsigned long files_deleted = 0; // extras removed by the manifest's walk
    bool dry_run = false;            // a dry run: nothing was written (deleted: would go)
};
// Largest content carried whole through the receiver queue; larger ones are streamed.
constexpr size_t PIPELINE_STREAM_PIECE_SIZE = 1048576;

// One record handed from the receive thread to a write thread.
struct PipelineItem {
    enum Kind {
        WHOLE_FILE,   // file with its whole content
        STREAM_HEAD,  // file whose content follows in pieces
        PIECE,        // piece: the next bytes of the streamed content
        STREAM_END,   // the streamed content is complete
        STREAM_ABORT, // the streamed content will not be completed: drop its file
    };
    Kind kind;
    File *file;  // WHOLE_FILE and STREAM_HEAD: owned; otherwise null
    Data *piece; // PIECE: owned; otherwise null
};

// Releases an item and what it carries; null is ignored. The destroyer of the lanes'
// queues.
void pipeline_item_destroy(void *item);

struct PipelineContextReceiver {
    Queue *queue;        // lane 0's PipelineItems waiting to be written; owned
    Config *config;      // owned
    int file_descriptor; // the connection; not owned
    pthread_mutex_t mutex;
    pthread_cond_t condition_not_full;  // signalled by lane 0's write thread: room again
    pthread_cond_t condition_not_empty; // signalled by the receive thread: file or done
    bool receiver_done;                 // no more files will be queued
    // Per-thread descriptor overrides the receive thread adopts (-1: none); in stdio mode
    // they are the handler thread's, so that every answer reaches the peer.
    int io_read_fd;
    int io_write_fd;
    pthread_cond_t condition_saved; // signalled by the write thread after each file
    unsigned long files_queued;     // files handed over so far (receive thread only)
    // The following are guarded by mutex.
    unsigned long files_handled; // files the write thread has finished with
    bool finished_ok;            // the transfer ended on FINISHED (directly or after the manifest)
    bool files_lost;             // a file or chunk arrived but could not be decoded or queued
    bool save_failed;            // the write thread could not save a file
    std::atomic<bool> cancelled; // the handler wants the receive thread to stop
    // Files the write thread saved, kept by the removal walk; owned, only when the
    // session deletes extras (else null). Written by the write thread before it counts
    // a file as handled, read by the receive thread once every queued file is handled.
    SavedPaths *saved_paths;
    // Counted by the write thread (saved, failed) and under mutex by mark_lost (failed).
    unsigned long files_saved;
    unsigned long files_failed;
    // The manifest's walk: written by the receive thread, read after it has ended. A
    // failure of the walk makes the transfer's answer ERROR.
    RemovalReport removal;
    // The write lanes: lane_count of them are in use (1 at creation). Set before any
    // thread starts; last_lane (receive thread only) is where the last file went, so
    // that the pieces of a streamed content follow their head.
    PipelineWriteLane lanes[PIPELINE_WRITE_THREADS_MAX];
    int lane_count;
    int last_lane;
};

// A new context that takes over config and queue (which must be empty; it holds
// PipelineItems from here on, and pipeline_item_destroy becomes its destroyer), or null
// (the caller then keeps them) after printing "Error initializing synchronization
// objects" or failing to allocate.
[[nodiscard]] PipelineContextReceiver *
pipeline_context_receiver_create(Config *config, Queue *queue, int file_descriptor);
// Releases the Config, the queue with the files still in it, and the synchronisation
// objects. The descriptor stays open. Null is ignored.
void pipeline_context_receiver_destroy(PipelineContextReceiver *context);

// Splits the hand-over into count lanes (1 to PIPELINE_WRITE_THREADS_MAX), one per write
// thread, before any thread of the context has started. False (the context keeps one
// lane) when a lane's queue or conditions cannot be made.
[[nodiscard]] bool pipeline_receiver_set_write_threads(PipelineContextReceiver *context, int count);
// The number of write threads pipeline_receiver_serve uses: the machine's processors,
// at most PIPELINE_WRITE_THREADS_DEFAULT_MAX.
constexpr int PIPELINE_WRITE_THREADS_DEFAULT_MAX = 4;
[[nodiscard]] int pipeline_receiver_default_write_threads();
// The lane a path is routed to among count lanes.
[[nodiscard]] int pipeline_receiver_lane_of(const char *path, int count);

// Thread entries. receive_thread returns 0 after an orderly end, 2 after a failure;
// write_thread and write_lane_thread always return 0. receive_thread and write_thread
// take a PipelineContextReceiver (write_thread serves lane 0), write_lane_thread one of
// its PipelineWriteLane records.
[[nodiscard]] int receive_thread(void *pipeline_context);
[[nodiscard]] int write_thread(void *pipeline_context);
[[nodiscard]] int write_lane_thread(void *write_lane);

// Runs the receiving pipeline of one connection to its end: starts the receive thread
// and then one write thread per lane and waits for all of them. Returns true and sets *answer to
// the status that acknowledges the transfer (STATUS_OK or STATUS_ERROR); returns false after
// printing "Error creating Threads" when a thread could not be started (a thread already
// running has then been stopped and joined, and nothing is to be sent).
[[nodiscard]] bool pipeline_receiver_run(PipelineContextReceiver *context, Status *answer);

// The handler's pipelined branch for one connection: creates the queue (100 items,
// pipeline_item_destroy) and the context (which takes over config), splits it into
// pipeline_receiver_default_write_threads() lanes, lets the receive thread adopt the
// calling thread's descriptor overrides (stdio mode), runs the threads, answers the
// transfer with OK or ERROR and destroys the context. Returns 0 when OK was sent, -1
// otherwise. config is released on every path; the descriptor stays open. What the
// session did is added to *tally when it is not null.
[[nodiscard]] int pipeline_receiver_serve(Config *config, int file_descriptor,
                                          ReceiveTally *tally = nullptr);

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
    // Paths of every scanned file (free'd strings), only with use_delete; owned. Written
    // by the scanner thread; read by the sender thread only after it has taken the
    // WALK_END item, which the scanner queued after its last addition.
    ArrayList *manifest;
    std::atomic<bool> cancelled;
    // Directory records of the walk (File records) whose metadata goes at the end, only
    // in sessions with tree records and metadata; owned, handed over like the manifest.
    ArrayList *directories = nullptr;
    // Set by the sender thread once the handshake is over, under mutex_scanner with a
    // broadcast of condition_not_full_scanner: the scanner waits for it, since what it
    // hands out depends on the protocol of the session.
    bool session_known = false;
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
// Test hook: after `starts` more successful starts, pipeline_thread_start fails with
// EAGAIN; a negative value (the default) never fails.
void pipeline_thread_fail_after(int starts);
