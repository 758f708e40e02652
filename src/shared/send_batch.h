// send_batch: the batched check of an incremental 1.3.0 session: the files wait in a
// CheckBatch until it is full (by files, request bytes, or files that may get a
// signature), then go as one CHECK_BATCH (shared/check_batch); every answer is read
// before any content goes out, and the contents asked for follow in the batch's order.
// A dry run reads bare verdicts instead and itemizes them.
#pragma once

#include <memory>

struct Chunk;
struct Client;
struct Config;

// The files of an incremental 1.3.0 session waiting for their batched check.
struct CheckBatch;
[[nodiscard]] CheckBatch *send_check_batch_create();
void send_check_batch_destroy(CheckBatch *batch);
struct CheckBatchDeleter {
    void operator()(CheckBatch *b) const { send_check_batch_destroy(b); }
};
using CheckBatchPtr = std::unique_ptr<CheckBatch, CheckBatchDeleter>;

// Sends the batch's checks, reads the answers and sends the contents asked for; the batch
// is empty afterwards. 0, or -1 when the session cannot go on.
[[nodiscard]] int send_check_batch_flush(Client *client, CheckBatch *batch, const Config *config);

// Moves the chunk's files into the batch (the chunk keeps none), sending every batch that
// fills up; directory and link records go at once. 0, or -1 when the session cannot go on.
[[nodiscard]] int send_chunk_batched(Client *client, Chunk *chunk, const Config *config,
                                     CheckBatch *batch);
