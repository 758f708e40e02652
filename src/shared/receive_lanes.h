// receive_lanes: the hand-over of the receiving pipeline, from the thread that
// reads the connection to the write threads, one lane per write thread, and what each
// write thread does with the records of its lane.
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
#pragma once

#include "shared/file_receive.h"
#include "shared/multiprocessing.h"
#include "shared/queue.h"
#include "shared/removal.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

struct Config;
struct Data;
struct File;
struct SavedPaths;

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

// Holds a context's mutex for its lifetime.
class PipelineLock {
  public:
    explicit PipelineLock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~PipelineLock() { pthread_mutex_unlock(mutex_); }
    PipelineLock(const PipelineLock &) = delete;
    PipelineLock &operator=(const PipelineLock &) = delete;

  private:
    pthread_mutex_t *mutex_;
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

// The hand-over, used by the receive thread. A File given to these belongs to the lanes
// from the call on.
// Queues one received file in the lane of its path: whole, or (a content in memory larger
// than a piece) as a head followed by its pieces. False when it could not be queued; it
// then counts as lost.
[[nodiscard]] bool pipeline_receiver_enqueue(PipelineContextReceiver *context, File *file);
// Reads one plain file message after NEXT and queues its file, a content of more than a
// piece in pieces as it arrives. Returns how the message was read; a file that arrived
// but must not be stored (a zero byte in its path) or could not be queued counts as lost.
[[nodiscard]] ReceiveResult pipeline_receiver_next_file(PipelineContextReceiver *context, int fd,
                                                        const Config *config);
// Counts a file as not stored (path null: a lost item) and makes the transfer's answer
// ERROR.
void pipeline_receiver_count_failed(PipelineContextReceiver *context, const char *path);
// Waits until the write threads have finished with every file queued so far.
void pipeline_receiver_wait_saved(PipelineContextReceiver *context);

// Write thread entries; they always return 0. write_thread takes a
// PipelineContextReceiver and serves lane 0, write_lane_thread one of its
// PipelineWriteLane records.
[[nodiscard]] int write_thread(void *pipeline_context);
[[nodiscard]] int write_lane_thread(void *write_lane);
