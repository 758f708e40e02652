// send_batch: the batched check of an incremental session (1.3.0 and later): the files wait in a
// CheckBatch until it is full (by files, request bytes, or files that may get a
// signature), then go as one CHECK_BATCH (shared/check_batch); every answer is read
// before any content goes out, and the contents asked for follow in the batch's order.
// A dry run reads bare verdicts instead and itemizes them.
#pragma once

#include <memory>

class DirectoryList;
struct Chunk;
struct Client;
struct Config;

// The files of an incremental 1.3.0 session waiting for their batched check.
struct CheckBatch;
// directory_entries false: directories go as records even in 1.4.0 (the streams of -P,
// which deal every directory to every stream).
[[nodiscard]] CheckBatch *send_check_batch_create(bool directory_entries = true);
void send_check_batch_destroy(CheckBatch *batch);
struct CheckBatchDeleter {
    void operator()(CheckBatch *b) const { send_check_batch_destroy(b); }
};
using CheckBatchPtr = std::unique_ptr<CheckBatch, CheckBatchDeleter>;

// Sends the batch's checks, reads the answers and sends the contents asked for; the batch
// is empty afterwards. 0, or -1 when the session cannot go on.
[[nodiscard]] int send_check_batch_flush(Client *client, CheckBatch *batch, const Config *config);

// Moves the chunk's files into the batch (the chunk keeps none), sending every batch that
// fills up; before 1.4.0 directory and link records go at once, in 1.4.0 they are entries
// of the batch (shared/check_batch), answered and put in place by the receiver without a
// record: an unchanged one costs its entry alone. 0, or -1 when the session cannot go on.
[[nodiscard]] int send_chunk_batched(Client *client, Chunk *chunk, const Config *config,
                                     CheckBatch *batch);

// Once the walk's last batch has gone (1.4.0): a new list of those records of
// directories (whose metadata goes at the end of the walk) whose entry or contents the
// receiver made, replaced or was sent, so that an unchanged directory costs its entry
// alone; null when every directory keeps its metadata: with --delete, --partial, -H or
// -D (the receiver may then change any directory), in an older session, or when the
// list could not be read or made.
[[nodiscard]] std::unique_ptr<DirectoryList>
send_check_batch_settle_directories(const CheckBatch *batch, const Config *config,
                                    const DirectoryList *directories);
