// delta: block signatures of a basis file, the rolling-checksum matcher, and the
// encoded delta that rebuilds new content from the basis. Every record returned
// here belongs to the caller and is released with its *_destroy function.
//
// Byte layouts, all integers little-endian, no padding:
//   signature: u64 file_size, u32 block_size, u32 block_count,
//              then block_count x (u32 adler32, u32 xxhash)
//   delta:     u64 new_file_size, u32 instruction_count, then the instructions:
//              match   = u8 1, u32 block_index, u32 block_offset, u32 length   (13 bytes)
//              literal = u8 2, u32 length, length bytes                      (5 + length)
//
// The in-memory functions hold whole contents; the streaming ones below read the old or
// new file by offset in bounded pieces and produce or consume the same bytes, so that
// neither side ever holds either version of a file whole.
#pragma once

#include "shared/compression.h"
#include "shared/data.h"

#include <cstddef>
#include <cstdint>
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

struct DeltaInstruction {
    DeltaInstrType type;
    union {
        struct {
            uint32_t block_index;
            uint32_t block_offset;
            uint32_t length;
        } match;
        struct {
            uint8_t *data; // owned (malloc); null only when length is 0
            uint32_t length;
        } literal;
    };
};

struct Delta {
    uint64_t new_file_size;
    uint32_t instruction_count;
    DeltaInstruction *instructions; // owned (malloc)
    uint64_t delta_size; // encoded length of the instructions, without the 12-byte header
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
// XXH32 of len bytes with seed 0.
[[nodiscard]] uint32_t delta_xxhash32(const uint8_t *data, uint32_t len);

// Signature of old content cut into blocks of block_size bytes. Null for null data, a
// size of 0, a block size of 0, a block count beyond 32 bits, or when memory runs out.
[[nodiscard]] DeltaSignature *delta_signature_create(const uint8_t *old_file_data,
                                                     uint64_t old_file_size, uint32_t block_size);
// The serialized signature (16 + 8 * block_count bytes), or null.
[[nodiscard]] Data *delta_signature_serialize(const DeltaSignature *sig);
// Parses a serialized signature. Null when the block is shorter than its header or than
// the pairs its count announces (checked before anything is allocated for them). Bytes
// after the last pair are ignored; the header's values are otherwise taken as they come.
[[nodiscard]] DeltaSignature *delta_signature_deserialize(const Data *data);
void delta_signature_destroy(DeltaSignature *sig);

struct DeltaSignatureDeleter {
    void operator()(DeltaSignature *sig) const { delta_signature_destroy(sig); }
};
using DeltaSignaturePtr = std::unique_ptr<DeltaSignature, DeltaSignatureDeleter>;

// Instructions that rebuild new content from the basis that sig describes: whole-block
// matches (the lowest index among equal blocks) and maximal literal runs between them.
// Runs in time linear in new_file_size whatever the signature holds. Null for null
// arguments, a size or block size of 0, a literal run longer than 32 bits can count, or
// when memory runs out.
[[nodiscard]] Delta *delta_compute(const uint8_t *new_file_data, uint64_t new_file_size,
                                   const DeltaSignature *sig, uint32_t block_size);
void delta_destroy(Delta *delta);

struct DeltaDeleter {
    void operator()(Delta *delta) const { delta_destroy(delta); }
};
using DeltaPtr = std::unique_ptr<Delta, DeltaDeleter>;

// True when both sizes are at least 16384, the larger is at most max_file_size and
// larger / smaller is at most 10.
[[nodiscard]] bool delta_should_attempt(uint64_t old_size, uint64_t new_size,
                                        uint64_t max_file_size);
// True when the delta holds at least one match and delta_size / new_file_size < 0.7.
[[nodiscard]] bool delta_is_worthwhile(const Delta *delta, uint64_t new_file_size);

// The encoded delta (12 + delta_size bytes), or null.
[[nodiscard]] Data *delta_serialize(const Delta *delta);
// Parses an encoded delta. Null for a block shorter than 12 bytes, an instruction count
// the block cannot hold, an unknown type byte, or an instruction that runs past the end.
// Bytes after the last instruction are ignored; new_file_size is checked by delta_apply.
[[nodiscard]] Delta *delta_deserialize(const Data *data);
// Rebuilds the new content from old_size bytes of basis: a malloc'ed buffer of
// new_file_size bytes owned by the caller (released with free), or null when a match
// reaches past the basis, the lengths do not add up to new_file_size, or memory runs
// out. The lengths are checked before the output is allocated. A delta whose
// new_file_size is 0 yields a 1-byte buffer so that success is never null.
[[nodiscard]] uint8_t *delta_apply(const uint8_t *old_data, uint64_t old_size, const Delta *delta,
                                   uint32_t block_size);

// Streaming forms. Every piece of file content is read with pread in pieces of at most
// DELTA_PIECE_SIZE bytes (or one block plus a piece when blocks are larger).
constexpr size_t DELTA_PIECE_SIZE = size_t{1} << 20;

// Length of the serialized signature of old_size bytes in blocks of block_size, or 0
// when there would be none (a size or block size of 0, or a block count beyond 32 bits).
[[nodiscard]] uint64_t delta_signature_serialized_size(uint64_t old_size, uint32_t block_size);
// Writes the serialized signature of the first old_size bytes of the open file old_fd
// to sink, in pieces, reading the file once. Exactly
// delta_signature_serialized_size bytes go to sink whatever happens: when the file
// cannot be read to old_size (an error, or it shrank), the pairs from there on are
// zero, which no block can match (an Adler-32 is never 0), and the result is false.
[[nodiscard]] bool delta_signature_write(int old_fd, uint64_t old_size, uint32_t block_size,
                                         ByteSink *sink);

// One step of a plan: a whole-block match, or a literal run of the new content given as
// its range in the new file (the bytes themselves are read when the plan is written).
struct DeltaStep {
    uint64_t offset; // literal: where the run starts in the new content
    uint32_t length; // literal: bytes in the run; match: the block size
    uint32_t block_index;
    DeltaInstrType type;
};

// The instructions of a delta with literals as ranges: what delta_compute finds, without
// a copy of any byte.
struct DeltaPlan {
    uint64_t new_file_size;
    uint32_t step_count;
    uint32_t match_count;
    DeltaStep *steps;    // owned (malloc)
    uint64_t delta_size; // encoded length of the steps, without the 12-byte header
};

// The plan of the first new_size bytes of the open file new_fd against sig, read in a
// window that slides over the file (at most block_size + DELTA_PIECE_SIZE bytes held
// per thread). Same instructions as delta_compute over the same bytes. workers threads
// match stretches of the file at once (1 to 4; 0: several for large files only), with
// the same result. Null for the argument cases of delta_compute, when the file cannot be
// read to new_size, or when memory runs out.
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
// delta_is_worthwhile for a plan.
[[nodiscard]] bool delta_plan_is_worthwhile(const DeltaPlan *plan, uint64_t new_file_size);
// Writes the encoded delta of plan (12 + delta_size bytes) to sink in pieces, reading
// the literal runs from new_fd by offset (new_data, when not null, is the content in
// memory instead). False, with fewer bytes written, when the file no longer holds a
// run's bytes.
[[nodiscard]] bool delta_plan_write(const DeltaPlan *plan, int new_fd, const uint8_t *new_data,
                                    ByteSink *sink);

// Rebuilds new content from an encoded delta fed in pieces as it arrives (the ByteSink
// side) and the open old copy old_fd of old_size bytes: literal bytes are written to
// out_fd as they come, copied blocks are copied from old_fd by offset (in the kernel
// where it can), so neither the delta nor either content is held. out_fd -1 checks the
// delta without writing anything. The delta must announce expected_size as its
// new_file_size, and is refused as soon as it would rebuild more than that; a refusal
// keeps its reason for error() and ignores the rest of the stream. When the rebuilt
// content cannot be written (a file size limit, a full disk, an old copy that can no
// longer be read), writing stops but the rest of the delta is still checked, so that a
// delta that is sound apart from that failure tells so through write_error().
class DeltaRebuild : public ByteSink {
  public:
    DeltaRebuild(int old_fd, uint64_t old_size, uint32_t block_size, uint64_t expected_size,
                 int out_fd);
    ~DeltaRebuild() override;
    DeltaRebuild(const DeltaRebuild &) = delete;
    DeltaRebuild &operator=(const DeltaRebuild &) = delete;
    void put(const uint8_t *bytes, size_t size) override;
    // After the last piece: true when every announced instruction arrived, they rebuilt
    // exactly expected_size bytes and all of them were written.
    [[nodiscard]] bool finish();
    // Why the delta was refused, or null.
    [[nodiscard]] const char *error() const { return error_; }
    // The error number of the first failed write (or read of the old copy) of a delta
    // whose instructions were otherwise sound, or 0. Set only once finish() has failed.
    [[nodiscard]] int write_error() const;

  private:
    enum class Stage { HEADER, TYPE, MATCH, LITERAL_HEADER, LITERAL, DONE, FAILED };
    void fail(const char *why);
    void lose_output();
    void begin_instruction();
    void take_match();
    bool emit(const uint8_t *bytes, size_t size);
    bool emit_copy(uint64_t source, uint64_t length);
    bool flush_copy();
    bool flush_out();

    int old_fd_;
    uint64_t old_size_;
    uint32_t block_size_;
    uint64_t expected_;
    int out_fd_;
    Stage stage_ = Stage::HEADER;
    uint8_t field_[DELTA_MATCH_SIZE] = {};
    size_t field_have_ = 0;
    uint32_t remaining_instructions_ = 0;
    uint32_t literal_left_ = 0;
    uint64_t written_ = 0;     // bytes of new content accounted for so far
    uint64_t copy_source_ = 0; // a pending copy of old content, merged while contiguous
    uint64_t copy_length_ = 0;
    uint8_t *out_ = nullptr; // pending output, DELTA_PIECE_SIZE bytes
    size_t out_have_ = 0;
    bool in_kernel_ = true; // copy_file_range works between the two files
    const char *error_ = nullptr;
    int write_errno_ = 0; // the first failed write; writing has stopped since
};
