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
#pragma once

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
