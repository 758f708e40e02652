// send_payload: the contents of a sending session that travel without a check: the
// loader's preparation of a chunk, the plain NEXT message of a file (loaded, or read from
// disk while it is sent, compressed as it is read), the CHUNK payloads of -s, and the
// compress-ahead of a single-threaded compressed session, which compresses the next large
// file on a thread of its own while the current one goes out.
#pragma once

#include "shared/outcome.h"
#include "shared/send_plan.h"

#include <memory>

struct Chunk;
struct Config;
struct File;

// Loads the content of every file of the chunk (with use_sendfile, and for files above
// 64 MiB in a session without compression or chunks, which send_chunk streams from disk,
// each file is only checked to be readable). A file that cannot be read is logged ("Failed
// to load file data"), destroyed and removed from the chunk (the others keep their
// order), and the transfer is marked partial. Incremental sessions skip this: their
// send function loads each file only when the receiver asks for its content.
void send_prepare_chunk(Chunk *chunk, const Config *config);
// The same with the session's plan made already.
void send_prepare_chunk(Chunk *chunk, const Config *config, const SendPlan &plan);

// What a file left out for a failed read is logged as.
[[nodiscard]] const char *send_load_failure_message(const Config *config);

// The compress-ahead of a session (for a plan with compress_ahead), and the chunk that
// follows the one being sent (scanned, not yet prepared; null at the walk's end).
struct Lookahead;
[[nodiscard]] Lookahead *send_lookahead_create();
void send_lookahead_destroy(Lookahead *look);
void send_lookahead_follow(Lookahead *look, const Chunk *following);
struct LookaheadDeleter {
    void operator()(Lookahead *look) const { send_lookahead_destroy(look); }
};
using LookaheadPtr = std::unique_ptr<Lookahead, LookaheadDeleter>;

// The next file after items[index] of chunk, or in the look-ahead's following chunk, that
// is sent as a compressed payload streamed from disk; null when none.
[[nodiscard]] const File *send_next_streamed(const Chunk *chunk, int index, const Lookahead *look,
                                             const SendPlan &plan);

// Sends chunk->items[index] (a regular file) as a NEXT message: its loaded content, or
// opened now and read while it is sent (compressed ahead when look is not null). DONE;
// FAILED when it could not be opened as scanned (logged, reported as changed, the
// transfer marked partial; nothing of it was sent); BROKEN when the session cannot go on.
[[nodiscard]] Outcome send_file_plain(int fd, Chunk *chunk, int index, const SendPlan &plan,
                                      Lookahead *look);

// -s: the files that fit the chunk budget travel in CHUNK payloads, each larger one as a
// NEXT message of its own streamed from disk, all in the chunk's order. 0, or -1 when the
// session cannot go on.
[[nodiscard]] int send_chunk_serialized(int fd, Chunk *chunk, const SendPlan &plan);
