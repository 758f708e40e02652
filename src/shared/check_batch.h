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
// In 1.4.0 the u64 before the path is a head: its low 32 bits are the path length, bits
// 32 to 39 the kind of entry (CheckKind: 0 a file, as above; 1 a directory; 2 a symbolic
// link), the rest 0 (else refused). A directory or link entry carries no size, time or
// sum; after its path:
//   SYMLINK only: u64 target length T (1..TREE_TARGET_MAX, no zero byte), T bytes
//   with use_metadata: u32 mode, u32 uid, u32 gid, i64 modification second, u32
//     nanoseconds (0..999,999,999)
// and its answer is OK (unchanged), METADATA (mode, owner or time alone differed: put in
// place), NEXT (made or replaced from the entry) or ERROR (refused); no content follows
// any of them (shared/tree_check).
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
#include "shared/tree_check.h"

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
// Bytes of the metadata of a directory or link entry.
constexpr size_t CHECK_TREE_METADATA_SIZE = 24;
// Bytes of one encoded directory entry (target_length 0) or link entry (1.4.0).
[[nodiscard]] constexpr size_t check_tree_request_size(bool link, size_t path_length,
                                                       size_t target_length, bool with_metadata) {
    return 8 + path_length + (link ? 8 + target_length : 0) +
           (with_metadata ? CHECK_TREE_METADATA_SIZE : 0);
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
    CheckKind kind = CheckKind::REGULAR; // 1.4.0: a directory or link entry
    std::string target;                  // SYMLINK: the link's target
    bool has_tree_metadata = false;      // a directory or link entry with use_metadata
    FileMetadata tree_metadata{};        // its mode (with the kind's type bits), owner, time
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
// sum. With with_nanoseconds (1.4.0) a directory or link File goes as its entry (no
// sum: its place in sums is passed over). True when everything went out.
[[nodiscard]] bool check_batch_send(int fd, File *const *files, int count,
                                    bool with_metadata = false, bool with_nanoseconds = false,
                                    const ContentSum *sums = nullptr);

// Where the entries of a batch go on the receiver.
struct CheckBatchSink {
    void *context = nullptr;
    // Takes over a file that a batch received; false ends the batch (and the session).
    bool (*file)(void *context, File *file) = nullptr;
    // A directory or link entry of a 1.4.0 batch (sessions that save only): stored (in
    // place, whether it was unchanged, put in place or a dry run's) or not (the failure
    // logged); counted: a link the receiver made or replaced, which counts as a saved
    // file. Null: nothing to tell.
    void (*entry)(void *context, const char *path, bool stored, bool counted) = nullptr;
};

// Serves one batch after the status CHECK_BATCH: reads the requests, answers them all
// (a signature is built, sent and released one file at a time), then receives the
// contents in their order and hands every received file to sink (and, in 1.4.0, tells
// it of every directory and link entry). Returns 0, or -1 when
// the session must end (ERROR has been sent where the exchange calls for it). with_sums:
// after CHECK_BATCH_SUM (a 1.4.0 session only), whose copies of the same size are
// compared by their content sums.
[[nodiscard]] int receive_check_batch(int fd, const Config *config, const CheckBatchSink &sink,
                                      bool with_sums = false);
