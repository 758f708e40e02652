// delta: the formats and checksums of a delta transfer and the side that holds the new
// content: the parsed signature of the receiver's basis, and the rolling-checksum matcher
// that plans the encoded delta and writes it. The side that holds the basis (its
// signature, the rebuild) is shared/delta_basis. Every record returned here belongs to
// the caller and is released with its *_destroy function.
//
// Byte layouts, all integers little-endian, no padding:
//   signature: u64 file_size, u32 block_size, u32 block_count,
//              then block_count x (u32 adler32, u32 xxhash)
//   delta:     u64 new_file_size, u32 instruction_count, then the instructions:
//              match   = u8 1, u32 block_index, u32 block_offset, u32 length   (13 bytes)
//              literal = u8 2, u32 length, length bytes                      (5 + length)
//
// Everything here and in shared/delta_basis reads the old or new file by offset in
// bounded pieces, so that neither side ever holds either version of a file whole.
#pragma once

#include "shared/compression.h"
#include "shared/data.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Summary of one block of the basis: Adler-32 and XXH32 (seed 0) of its bytes.
struct DeltaBlockSig {
    uint32_t adler32;
    uint32_t xxhash;
};

// Signature of one basis file. Block i covers [i*block_size, min((i+1)*block_size,
// file_size)); the last block is taken over its actual length.
struct DeltaSignature {
    uint64_t file_size;
    uint32_t block_size;
    uint32_t block_count;
    DeltaBlockSig *blocks; // block_count entries, owned (malloc)
};

enum DeltaInstrType : uint8_t {
    DELTA_INSTR_BLOCK_MATCH = 1,
    DELTA_INSTR_LITERAL = 2,
};

// Sizes of the encoded forms.
constexpr size_t DELTA_SIGNATURE_HEADER_SIZE = 16;
constexpr size_t DELTA_SIGNATURE_BLOCK_SIZE = 8;
constexpr size_t DELTA_HEADER_SIZE = 12;
constexpr size_t DELTA_MATCH_SIZE = 13;
constexpr size_t DELTA_LITERAL_HEADER_SIZE = 5;

// Thresholds of a delta transfer.
constexpr uint64_t DELTA_MIN_FILE_SIZE = 16384;
constexpr double DELTA_MAX_SIZE_RATIO = 10.0;
constexpr double DELTA_WORTHWHILE_RATIO = 0.7;

// Adler-32 (RFC 1950) of len bytes; 1 for no bytes.
[[nodiscard]] uint32_t delta_adler32(const uint8_t *data, uint32_t len);
// The Adler-32 of bytes that follow those whose Adler-32 is sum (1 for none yet), for a
// block summed in pieces.
[[nodiscard]] uint32_t delta_adler32_continue(uint32_t sum, const uint8_t *data, uint64_t len);
// XXH32 of len bytes with seed 0.
[[nodiscard]] uint32_t delta_xxhash32(const uint8_t *data, uint32_t len);

// Parses a serialized signature. Null when the block is shorter than its header or than
// the pairs its count announces (checked before anything is allocated for them). Bytes
// after the last pair are ignored; the header's values are otherwise taken as they come.
[[nodiscard]] DeltaSignature *delta_signature_deserialize(const Data *data);
void delta_signature_destroy(DeltaSignature *sig);

struct DeltaSignatureDeleter {
    void operator()(DeltaSignature *sig) const { delta_signature_destroy(sig); }
};
using DeltaSignaturePtr = std::unique_ptr<DeltaSignature, DeltaSignatureDeleter>;

// True when both sizes are at least 16384, the larger is at most max_file_size and
// larger / smaller is at most 10.
[[nodiscard]] bool delta_should_attempt(uint64_t old_size, uint64_t new_size,
                                        uint64_t max_file_size);
// The largest old copy a delta is attempted against for a new file of new_size bytes:
// DELTA_MAX_SIZE_RATIO times its size, at most max_file_size. The receiver may sign that
// much before it answers a check of the file.
[[nodiscard]] uint64_t delta_old_size_bound(uint64_t new_size, uint64_t max_file_size);
// The longest serialized signature a receiver may send for a new file of new_size bytes:
// that of an old copy of delta_old_size_bound bytes in blocks of block_size (0 counts as
// 1), each counted at the size of a delta's match, which is more than a signature pair;
// UINT64_MAX where that does not fit.
[[nodiscard]] uint64_t delta_signature_bound(uint64_t new_size, uint32_t block_size,
                                             uint64_t max_file_size);

// Streaming forms. Every piece of file content is read with pread in pieces of at most
// DELTA_PIECE_SIZE bytes (or one block plus a piece when blocks are larger).
constexpr size_t DELTA_PIECE_SIZE = size_t{1} << 20;

// One step of a plan: a whole-block match, or a literal run of the new content given as
// its range in the new file (the bytes themselves are read when the plan is written).
struct DeltaStep {
    uint64_t offset; // literal: where the run starts in the new content
    uint32_t length; // literal: bytes in the run; match: the block size
    uint32_t block_index;
    DeltaInstrType type;
};

// The instructions of a delta with literals as ranges: whole-block matches (the lowest
// index among equal blocks) and maximal literal runs between them, without a copy of any
// byte.
struct DeltaPlan {
    uint64_t new_file_size;
    uint32_t step_count;
    uint32_t match_count;
    DeltaStep *steps;    // owned (malloc)
    uint64_t delta_size; // encoded length of the steps, without the 12-byte header
};

// The plan of the first new_size bytes of the open file new_fd against sig, read in a
// window that slides over the file (at most block_size + DELTA_PIECE_SIZE bytes held
// per thread), in time linear in new_size whatever the signature holds. workers threads
// match stretches of the file at once (1 to 4; 0: several for large files only), with
// the same result. Null for a null signature, a size or block size of 0, a literal run
// longer than 32 bits can count, when the file cannot be read to new_size, or when
// memory runs out.
[[nodiscard]] DeltaPlan *delta_plan_compute(int new_fd, uint64_t new_size,
                                            const DeltaSignature *sig, uint32_t block_size,
                                            unsigned workers = 0);
// The same over new content held in memory.
[[nodiscard]] DeltaPlan *delta_plan_compute_memory(const uint8_t *new_file_data,
                                                   uint64_t new_file_size,
                                                   const DeltaSignature *sig, uint32_t block_size,
                                                   unsigned workers = 0);
void delta_plan_destroy(DeltaPlan *plan);

struct DeltaPlanDeleter {
    void operator()(DeltaPlan *plan) const { delta_plan_destroy(plan); }
};
using DeltaPlanPtr = std::unique_ptr<DeltaPlan, DeltaPlanDeleter>;
// True when the plan holds at least one match and delta_size / new_file_size < 0.7.
[[nodiscard]] bool delta_plan_is_worthwhile(const DeltaPlan *plan, uint64_t new_file_size);
// Writes the encoded delta of plan (12 + delta_size bytes) to sink in pieces, reading
// the literal runs from new_fd by offset (new_data, when not null, is the content in
// memory instead). False, with fewer bytes written, when the file no longer holds a
// run's bytes.
[[nodiscard]] bool delta_plan_write(const DeltaPlan *plan, int new_fd, const uint8_t *new_data,
                                    ByteSink *sink);

// Collects small encoded pieces and hands them to a sink in larger ones.
class DeltaSinkBuffer {
  public:
    explicit DeltaSinkBuffer(ByteSink *sink) : sink_(sink) {}
    ~DeltaSinkBuffer() { flush(); }
    DeltaSinkBuffer(const DeltaSinkBuffer &) = delete;
    DeltaSinkBuffer &operator=(const DeltaSinkBuffer &) = delete;
    void add(const uint8_t *bytes, size_t size) {
        if (have_ + size > sizeof buf_)
            flush();
        if (size > sizeof buf_) {
            sink_->put(bytes, size);
            return;
        }
        std::memcpy(buf_ + have_, bytes, size);
        have_ += size;
    }
    void flush() {
        if (have_)
            sink_->put(buf_, have_);
        have_ = 0;
    }

  private:
    ByteSink *sink_;
    uint8_t buf_[65536];
    size_t have_ = 0;
};
