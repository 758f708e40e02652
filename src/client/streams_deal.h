// streams_deal: how the parent of a transfer over several streams (client/streams) deals
// the walk's regular files out to the stream processes: the record that carries a file's
// scan on a pipe, and the choice of the stream that takes it.
//
// Deal record (parent to stream, on a pipe; both ends are this program):
//   u32 L (the length of the body, at most STREAMS_DEAL_MAX_BODY), then the body:
//   u64 size (the walk's), u32 P, P bytes of path (no zero byte), metadata byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct File;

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

// The deal records of the pipe from the parent, read ahead in a buffer of their own.
class DealReader {
  public:
    explicit DealReader(int fd) : fd_(fd) {}

    enum Result { RECORD, NONE_YET, END, BROKEN };

    // The next record into *out (owned by the caller). Without wait, NONE_YET when no
    // whole record is at hand and the pipe has nothing more right now; BROKEN for a
    // record that is too long or malformed, a pipe that ends inside one, or a failed read.
    Result next(File **out, bool wait);

  private:
    bool fill();

    int fd_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
};
