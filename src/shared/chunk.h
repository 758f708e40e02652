// chunk: a batch of File records sent as one payload after the status CHUNK. A Chunk owns
// its files and is released with chunk_destroy; every Data returned here belongs to the
// caller.
//
// Serialized chunk: per-file records back to back, no count, no header:
//   u64 L, L bytes of path,
//   [metadata byte form: 4 or 32 bytes, only when the session carries metadata],
//   u64 S, S bytes of content
// The reader takes records until the bytes are used up. On the connection the chunk is
// one byte block holding this layout, or one zstd frame of it when compressing.
#pragma once

#include "shared/data.h"
#include "shared/file.h"
#include "shared/file_receive.h"

#include <cstdint>
#include <memory>

struct Config;

// Most bytes one received chunk may hold in memory: its records' bookkeeping, paths and
// metadata, and the contents that fit beside them (a chunk of an honest sender with the
// default budget fits whole). A content beyond it goes to its own unnamed temporary file
// (the File's descriptor content); a chunk whose records alone pass it is refused as damaged.
constexpr uint64_t CHUNK_RECEIVE_MEMORY_BOUND = uint64_t{16} << 20;

struct Chunk {
    File **items; // owned, as are the records
    int element_count;
};

// New chunk with a copy of the array; the File records now belong to it. Null on
// failure (the records then stay with the caller).
[[nodiscard]] Chunk *chunk_create(File **items, int element_count);
// Destroys every file, the array and the record; null is ignored.
void chunk_destroy(void *item);

struct ChunkDeleter {
    void operator()(Chunk *chunk) const { chunk_destroy(chunk); }
};
using ChunkPtr = std::unique_ptr<Chunk, ChunkDeleter>;

// Length of one serialized record: 16 + path length + metadata form + content size.
[[nodiscard]] uint64_t per_file_serialize_size(const File *file, bool use_metadata);
// New Data of exactly the serialized length, or null. Every file's content must be loaded.
[[nodiscard]] Data *chunk_serialize(const Chunk *chunk, bool use_metadata);
// Parses a serialized chunk, or returns null after logging why; never reads past data.
// Contents beyond CHUNK_RECEIVE_MEMORY_BOUND are moved to temporary files.
[[nodiscard]] Chunk *chunk_deserialize(const Data *data, bool use_metadata);
// chunk_deserialize with the bytes handed to the parser piece_size at a time, as they
// arrive from a connection; the result is the same for every piece size.
[[nodiscard]] Chunk *chunk_deserialize_pieces(const Data *data, bool use_metadata,
                                              size_t piece_size);
// One zstd frame of the serialized chunk, or null.
[[nodiscard]] Data *chunk_compress(const Chunk *chunk, int compression_level, bool use_metadata);
// Receives one CHUNK payload and parses it as its bytes arrive (decoding a compressed one
// piece by piece), as the session's flags describe it: *out is
// the new chunk on RECEIVE_OK and null otherwise. RECEIVE_UNDECODED when the block
// arrived whole but did not decompress or parse, RECEIVE_BROKEN when a read failed;
// each is logged.
[[nodiscard]] ReceiveResult chunk_receive(int fd, const Config *config, Chunk **out);
// chunk_receive without the distinction: the chunk, or null after logging why.
[[nodiscard]] Chunk *receive_chunk_data(int fd, const Config *config);
