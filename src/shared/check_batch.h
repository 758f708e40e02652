// check_batch: the batched check of protocol 1.3.0, in which an incremental session
// asks about many files in one round trip (docs/protocol.md has the reasons).
//
// Request, client to server, integers little-endian:
//   i32 status CHECK_BATCH (9)
//   i32 count N, 1..CHECK_BATCH_MAX_FILES
//   N requests, each as after CHECK:
//     u64 path length L (at most CHECK_BATCH_MAX_PATH), L bytes of path
//     u64 size, i64 modification second
//     in 1.4.0 only: u32 nanoseconds of the modification time (0..999,999,999; 0 where
//       the sender's file system keeps whole seconds)
//     after CHECK_BATCH_SUM (1.4.0, --checksum) only: 16 bytes of XXH3-128 of the content
//       (canonical form); a copy of the same size is unchanged when its sum is the same
//     with use_metadata: u32 mode, u32 uid, u32 gid of the sender's file (mode 0: none);
//       when size and second say unchanged, the server gives its copy whatever of the
//       permission bits, owner and group differ, without the content, and answers OK
//   the N requests together at most CHECK_BATCH_MAX_BYTES bytes (counted with their
//   nanoseconds in 1.4.0)
//
// Answers, server to client, one per request and in their order, each as after CHECK:
//   OK (0)                      unchanged: nothing follows for this file
//   METADATA (12)               1.4.0 only: unchanged content whose permission bits the
//                               server has just given the sender's; nothing follows
//   NEXT (3)                    send it whole
//   DELTA_SIGNATURE (7) + block the signature of the server's copy
//   ERROR (1)                   refused: no answer follows it; the server takes the
//                               contents answered before it and ends the session
//
// Contents, client to server, one item per request answered NEXT or DELTA_SIGNATURE,
// in the order of the requests:
//   NEXT (3) + [metadata] + content block      the whole file
//   DELTA_DATA (8) + delta block + [metadata]   only after a signature
//   LEFT_OUT (13)                               no content after all: the server keeps
//                                               its copy
// The server answers nothing to the contents, as after CHECK; ERROR when one fails.
#pragma once

#include "shared/content_sum.h"
#include "shared/file.h"
#include "shared/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Config;

// Most requests in one batch; a session cuts its batches at this count.
constexpr int CHECK_BATCH_MAX_FILES = 16384;
// Most bytes of the requests of one batch together (each is 24 + its path length, 28
// with nanoseconds).
constexpr size_t CHECK_BATCH_MAX_BYTES = size_t{1} << 20;
// Longest path of a request: the one path cap.
constexpr size_t CHECK_BATCH_MAX_PATH = PROTOCOL_PATH_MAX;
// Most signatures the server sends in one batch: it keeps each copy open until its
// content has arrived. Later delta candidates of the batch are answered NEXT.
constexpr int CHECK_BATCH_MAX_SIGNATURES = 64;
// The client ends a batch early once its files that may get a signature (size within the
// delta limits) reach CHECK_BATCH_MAX_SIGNATURES or, together, this many bytes, since it
// holds every signature of a batch until it sends the contents.
constexpr uint64_t CHECK_BATCH_MAX_DELTA_BYTES = uint64_t{64} << 20;

// Bytes of one encoded request with a path of path_length bytes (with_nanoseconds: the
// 1.4.0 layout).
[[nodiscard]] constexpr size_t check_request_size(size_t path_length, bool with_nanoseconds = false,
                                                  bool with_sum = false) {
    return (with_nanoseconds ? 28 : 24) + (with_sum ? CONTENT_SUM_SIZE : 0) + path_length;
}
// Nanoseconds of a request above this are refused: no time has them.
constexpr uint32_t CHECK_BATCH_MAX_NSEC = 999999999;
// The nanoseconds of a request that carries none (1.3.0): the receiver compares seconds.
constexpr int64_t CHECK_NO_NSEC = -1;

struct CheckRequest {
    std::string path;
    bool path_clean = true; // false: the path held a zero byte (refused when judged)
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = CHECK_NO_NSEC; // 0..CHECK_BATCH_MAX_NSEC in 1.4.0
    FileMetadata owner_mode{};          // with metadata: mode, uid and gid (mode 0: none)
    bool has_sum = false;               // a CHECK_BATCH_SUM request: sum is the content's
    ContentSum sum;
};

// How reading a batch ended.
enum CheckBatchRead {
    CHECK_BATCH_READ_OK,
    CHECK_BATCH_READ_REFUSED, // a count or length beyond the limits (logged); the rest of
                              // the batch is unread
    CHECK_BATCH_READ_BROKEN,  // a read failed (or memory ran out)
};

// Reads the count and the requests that follow the status CHECK_BATCH into *requests
// (replacing what it held), checking every length against the limits before it reads
// what the length announces. with_nanoseconds: the 1.4.0 layout (a nanosecond field
// beyond CHECK_BATCH_MAX_NSEC is refused); with_sums: each request carries a content sum
// (CHECK_BATCH_SUM).
[[nodiscard]] CheckBatchRead check_batch_receive(int fd, std::vector<CheckRequest> *requests,
                                                 bool with_metadata = false,
                                                 bool with_nanoseconds = false,
                                                 bool with_sums = false);

// Sends CHECK_BATCH, the count and one request per file (its path, its recorded size and
// its modification second, 0 without metadata; with_nanoseconds: and its nanoseconds).
// With sums (one per file), the status is CHECK_BATCH_SUM and each request carries its
// sum. True when everything went out.
[[nodiscard]] bool check_batch_send(int fd, File *const *files, int count,
                                    bool with_metadata = false, bool with_nanoseconds = false,
                                    const ContentSum *sums = nullptr);

// Takes over a file that a batch received; false ends the batch (and the session).
using CheckBatchSink = bool (*)(void *context, File *file);

// Serves one batch after the status CHECK_BATCH: reads the requests, answers them all
// (a signature is built, sent and released one file at a time), then receives the
// contents in their order and hands every received file to sink. Returns 0, or -1 when
// the session must end (ERROR has been sent where the exchange calls for it). with_sums:
// after CHECK_BATCH_SUM (a 1.4.0 session only), whose copies of the same size are
// compared by their content sums.
[[nodiscard]] int receive_check_batch(int fd, const Config *config, CheckBatchSink sink,
                                      void *context, bool with_sums = false);
