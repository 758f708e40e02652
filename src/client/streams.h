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
// Figures message (stream to parent, on a pipe): a StreamFigures record as it is in memory;
// the first one (STREAM_HELLO) says which protocol the stream's session speaks.
#pragma once

#include "client/streams_deal.h"

#include <cstdint>

struct Config;

// The most streams one transfer opens.
constexpr int STREAMS_MAX = 64;
// The transfer over streams streams (2..STREAMS_MAX) with a shared rate limit of bwlimit
// bytes per second (0: none), or its dry run. Results as send_files: 0, 1 (no session),
// -1 (a session did not end with OK, or a stream died) or SEND_PARTIAL.
[[nodiscard]] int send_files_streams(Config *config, int streams, uint64_t bwlimit);
