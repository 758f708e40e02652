// streams: one transfer over several connections (-P, --streams N). The client forks N
// stream processes, each with its own connection and an ordinary session of its own; the
// parent walks the source once and deals every regular file to exactly one stream
// through a pipe, so that the streams' bytes balance (a large file goes to the stream
// with the fewest bytes so far, small files go in runs). What needs the whole tree goes
// in one final session of the parent's own, after every stream has ended with OK: the
// directory and link records, the --delete manifest with its tree marker, and the
// directories' metadata. A stream that fails ends the transfer with its exit status and
// no final session (nothing is deleted).
//
// Separate processes, not threads: the framed I/O keeps one TLS connection, the stdio
// overrides, the rate limiter and the wire counters per process.
//
// Deal record (parent to stream, on a pipe; both ends are this program):
//   u32 L (the length of the body, at most STREAMS_DEAL_MAX_BODY), then the body:
//   u64 size (the walk's), u32 P, P bytes of path (no zero byte), metadata byte form.
// Figures message (stream to parent, on a pipe): a StreamFigures record as it is in memory;
// the first one (STREAM_HELLO) says which protocol the stream's session speaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Config;
struct File;

// The most streams one transfer opens.
constexpr int STREAMS_MAX = 64;
// The longest deal body accepted (a path far beyond any the kernel opens).
constexpr uint32_t STREAMS_DEAL_MAX_BODY = 1u << 20;
// Files of at least this many bytes are dealt one by one; smaller ones go in runs of up
// to STREAMS_RUN_BYTES (or STREAMS_RUN_FILES files) to one stream.
constexpr uint64_t STREAMS_SPREAD_BYTES = uint64_t{1} << 20;
constexpr uint64_t STREAMS_RUN_BYTES = uint64_t{1} << 20;
constexpr uint64_t STREAMS_RUN_FILES = 256;
// What one file costs beyond its bytes when the streams' loads are weighed.
constexpr uint64_t STREAMS_FILE_COST = 4096;

// Appends the deal record (length and body) of a regular file's scan record to out.
// False when its path is too long for a record (nothing is appended).
[[nodiscard]] bool streams_deal_encode(const File *file, std::string *out);

// Parses one deal body of size bytes: a new File (path, size, metadata or none, no
// content), or null when the bytes are not exactly one well-formed body.
[[nodiscard]] File *streams_deal_decode(const uint8_t *body, size_t size);

// Picks the stream for a file of size bytes: load[] holds each stream's weighed bytes so
// far and *run the current run (stream, bytes, files); both are updated. Deterministic.
struct StreamsRun {
    int stream = -1;
    uint64_t bytes = 0;
    uint64_t files = 0;
};
[[nodiscard]] int streams_deal_pick(uint64_t *load, int count, uint64_t size, StreamsRun *run);

// The transfer over streams streams (2..STREAMS_MAX) with a shared rate limit of bwlimit
// bytes per second (0: none), or its dry run. Results as send_files: 0, 1 (no session),
// -1 (a session did not end with OK, or a stream died) or SEND_PARTIAL.
[[nodiscard]] int send_files_streams(Config *config, int streams, uint64_t bwlimit);
