// delta_reference: the in-memory delta engine, which holds whole contents: the
// signature of a buffer, the delta as a list of instructions with their literal bytes,
// its encoded form both ways, and the rebuild of the new content in memory. The programs
// stream (shared/delta, shared/delta_basis); the tests and fuzzers compare what they
// produce with this engine, which is simple enough to be taken as right. Every record
// returned here belongs to the caller and is released with its *_destroy function.
#pragma once

#include "shared/data.h"
#include "shared/delta.h"

#include <cstdint>
#include <memory>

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

// Signature of old content cut into blocks of block_size bytes. Null for null data, a
// size of 0, a block size of 0, a block count beyond 32 bits, or when memory runs out.
[[nodiscard]] DeltaSignature *delta_signature_create(const uint8_t *old_file_data,
                                                     uint64_t old_file_size, uint32_t block_size);
// The serialized signature (16 + 8 * block_count bytes), or null.
[[nodiscard]] Data *delta_signature_serialize(const DeltaSignature *sig);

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
