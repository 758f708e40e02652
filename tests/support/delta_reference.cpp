// The in-memory delta engine that the streaming one is compared with.
#include "support/delta_reference.h"

#include "shared/utils.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Initial room of the instruction array.
constexpr uint32_t INSTR_INITIAL_CAPACITY = 64;

// Only the first count entries are read, so callers must count an entry only once its type and,
// for a literal, its data pointer are set. The type decides which union member is live: a match
// holds just numbers, while a literal owns a malloc'ed buffer. An empty literal may hold a null
// pointer, which free accepts.
void free_instructions(DeltaInstruction *instrs, uint32_t count) {
    if (!instrs)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (instrs[i].type == DELTA_INSTR_LITERAL)
            std::free(instrs[i].literal.data);
    std::free(instrs);
}

// Growable instruction array that owns its literal buffers until released.
struct InstrArray {
    DeltaInstruction *instrs = nullptr;
    // Slots from count up to capacity are uninitialised memory from realloc and must not be read.
    uint32_t capacity = 0;
    uint32_t count = 0;
    // Cleans up on the early returns of delta_compute. Once the instructions are handed to a
    // Delta, instrs must be null here, or both owners would free them.
    ~InstrArray() { free_instructions(instrs, count); }
};

// Room for one more instruction; the capacity doubles from 64. False when the array
// cannot grow (it stays as it was).
bool ensure_capacity(DeltaInstruction **instrs, uint32_t *capacity, uint32_t count) {
    if (count < *capacity)
        return true;
    // Doubling runs 64, 128, 256 and so on up to 2^31. The next doubling wraps to 0 in 32 bits,
    // which the following test turns into a refusal.
    uint32_t new_capacity = *capacity ? *capacity * 2 : INSTR_INITIAL_CAPACITY;
    if (new_capacity <= *capacity)
        return false;
    // The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated. Overwriting *instrs with null would lose the only pointer to it and to the
    // literals it holds.
    void *grown = std::realloc(*instrs, static_cast<size_t>(new_capacity) * sizeof **instrs);
    if (!grown)
        return false;
    *instrs = static_cast<DeltaInstruction *>(grown);
    *capacity = new_capacity;
    return true;
}

// Appends a literal holding a copy of data[start, end); nothing for an empty range.
bool flush_literal(DeltaInstruction **instrs, uint32_t *capacity, uint32_t *count,
                   const uint8_t *data, uint64_t start, uint64_t end) {
    if (start >= end)
        return true;
    uint64_t length = end - start;
    if (length > UINT32_MAX)
        return false; // a literal's length field is 32 bits wide
    if (!ensure_capacity(instrs, capacity, *count))
        return false;
    // The bytes are copied because free_instructions frees each literal on its own, and so that
    // the delta does not depend on the caller's buffer staying alive.
    auto *copy = static_cast<uint8_t *>(std::malloc(length));
    if (!copy)
        return false;
    std::memcpy(copy, data + start, length);
    DeltaInstruction &ins = (*instrs)[*count];
    ins.type = DELTA_INSTR_LITERAL;
    ins.literal.data = copy;
    ins.literal.length = static_cast<uint32_t>(length);
    // The count rises only after the slot is complete, so a failed malloc above leaves an array
    // that can still be released.
    ++*count;
    return true;
}

// Uses the next free slot like flush_literal, but owns no bytes. The offset within the block is 0
// because a step names a block from its start; the encoded form still carries the field.
bool append_match(InstrArray *arr, uint32_t block_index, uint32_t length) {
    if (!ensure_capacity(&arr->instrs, &arr->capacity, arr->count))
        return false;
    DeltaInstruction &ins = arr->instrs[arr->count];
    ins.type = DELTA_INSTR_BLOCK_MATCH;
    ins.match.block_index = block_index;
    ins.match.block_offset = 0;
    ins.match.length = length;
    ++arr->count;
    return true;
}

// A match takes 13 bytes (the type byte and three 32-bit fields), a literal 5 bytes plus its
// content. The sum is made in 64 bits, so a length of 2^32 - 1 still counts in full.
uint64_t instruction_encoded_size(const DeltaInstruction &ins) {
    if (ins.type == DELTA_INSTR_BLOCK_MATCH)
        return DELTA_MATCH_SIZE;
    return DELTA_LITERAL_HEADER_SIZE + static_cast<uint64_t>(ins.literal.length);
}

} // namespace

DeltaSignature *delta_signature_create(const uint8_t *old_file_data, uint64_t old_file_size,
                                       uint32_t block_size) {
    if (!old_file_data || old_file_size == 0 || block_size == 0)
        return nullptr;
    // Rounds up, so that a short tail gets a block of its own: 10 bytes in blocks of 4 give 9 / 4
    // + 1 = 3 blocks. Size 0 was refused above, so the subtraction cannot wrap.
    uint64_t count = (old_file_size - 1) / block_size + 1; // no overflow near 2^64
    if (count > UINT32_MAX)
        return nullptr;
    DeltaSignaturePtr sig(new (std::nothrow) DeltaSignature{old_file_size, block_size, 0, nullptr});
    if (!sig)
        return nullptr;
    sig->blocks = static_cast<DeltaBlockSig *>(std::malloc(count * sizeof(DeltaBlockSig)));
    if (!sig->blocks)
        return nullptr;
    // Set only once the array exists, so a signature dropped earlier does not announce blocks it
    // lacks.
    sig->block_count = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t start = i * block_size;
        uint64_t rest = old_file_size - start;
        // Only the last block can be shorter: with 10 bytes and blocks of 4, block 2 starts at 8
        // and covers 2 bytes. Both checksums cover just those bytes, without padding.
        uint32_t len = rest < block_size ? static_cast<uint32_t>(rest) : block_size;
        sig->blocks[i].adler32 = delta_adler32(old_file_data + start, len);
        sig->blocks[i].xxhash = delta_xxhash32(old_file_data + start, len);
    }
    return sig.release(); // the caller owns the signature
}

Data *delta_signature_serialize(const DeltaSignature *sig) {
    if (!sig || (sig->block_count > 0 && !sig->blocks))
        return nullptr;
    size_t size = DELTA_SIGNATURE_HEADER_SIZE +
                  static_cast<size_t>(sig->block_count) * DELTA_SIGNATURE_BLOCK_SIZE;
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (!buf)
        return nullptr;
    // The header holds the file size at offset 0, the block size at 8 and the block count at 12.
    // The 8-byte block entries follow from offset 16, so 3 blocks make 40 bytes.
    data_store_u64(buf, sig->file_size);
    data_store_u32(buf + 8, sig->block_size);
    data_store_u32(buf + 12, sig->block_count);
    uint8_t *out = buf + DELTA_SIGNATURE_HEADER_SIZE;
    for (uint32_t i = 0; i < sig->block_count; ++i, out += DELTA_SIGNATURE_BLOCK_SIZE) {
        data_store_u32(out, sig->blocks[i].adler32);
        data_store_u32(out + 4, sig->blocks[i].xxhash);
    }
    return data_create(buf, size); // takes the buffer over, frees it on failure
}

Delta *delta_compute(const uint8_t *new_file_data, uint64_t new_file_size,
                     const DeltaSignature *sig, uint32_t block_size) {
    // The plan decides what is matched and what is literal; the loop below only turns its steps
    // into instructions that own their bytes. A literal step gives its place in the new content, a
    // match step the index of a block of the basis.
    DeltaPlanPtr plan(delta_plan_compute_memory(new_file_data, new_file_size, sig, block_size));
    if (!plan)
        return nullptr;
    InstrArray arr;
    for (uint32_t i = 0; i < plan->step_count; ++i) {
        const DeltaStep &step = plan->steps[i];
        bool ok = step.type == DELTA_INSTR_BLOCK_MATCH
                      ? append_match(&arr, step.block_index, step.length)
                      : flush_literal(&arr.instrs, &arr.capacity, &arr.count, new_file_data,
                                      step.offset, step.offset + step.length);
        if (!ok)
            return nullptr;
    }
    // The delta takes over the array pointer but arr still owns it at this point, so when this
    // allocation fails arr's destructor frees everything. delta_size comes from the plan, and
    // delta_serialize later checks it against the instructions.
    auto *delta = new (std::nothrow) Delta{new_file_size, arr.count, arr.instrs, plan->delta_size};
    if (!delta)
        return nullptr;
    arr.instrs = nullptr; // the delta owns the instructions now
    arr.count = 0;
    return delta;
}

void delta_destroy(Delta *delta) {
    if (!delta)
        return;
    // The instructions go first, since their pointer and count are read from the record that is
    // deleted next.
    free_instructions(delta->instructions, delta->instruction_count);
    delete delta;
}

// A delta of literals alone is refused whatever its size. For 100 new bytes, a match and a 40-byte
// literal encode to 13 + 45 = 58 bytes, a ratio of 0.58 that passes; with a 60-byte literal it is
// 0.78 and fails. The 12-byte header is not counted.
bool delta_is_worthwhile(const Delta *delta, uint64_t new_file_size) {
    if (!delta || delta->instruction_count == 0 || !delta->instructions)
        return false;
    bool has_match = false;
    for (uint32_t i = 0; i < delta->instruction_count && !has_match; ++i)
        has_match = delta->instructions[i].type == DELTA_INSTR_BLOCK_MATCH;
    if (!has_match)
        return false;
    return static_cast<double>(delta->delta_size) / static_cast<double>(new_file_size) <
           DELTA_WORTHWHILE_RATIO;
}

Data *delta_serialize(const Delta *delta) {
    if (!delta || (delta->instruction_count > 0 && !delta->instructions))
        return nullptr;
    // Size the buffer from the instructions themselves, so a record whose delta_size
    // disagrees is refused instead of overrunning the buffer.
    uint64_t body = 0;
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        if (ins.type != DELTA_INSTR_BLOCK_MATCH && ins.type != DELTA_INSTR_LITERAL)
            return nullptr;
        if (ins.type == DELTA_INSTR_LITERAL && ins.literal.length > 0 && !ins.literal.data)
            return nullptr;
        body += instruction_encoded_size(ins);
    }
    // The second test keeps the addition of the header below from wrapping size_t.
    if (body != delta->delta_size || body > SIZE_MAX - DELTA_HEADER_SIZE)
        return nullptr;
    size_t size = DELTA_HEADER_SIZE + static_cast<size_t>(body);
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (!buf)
        return nullptr;
    // The header is the new file size at offset 0 and the instruction count at 8. One match and a
    // 3-byte literal then take 13 + 8 bytes, 33 in all.
    data_store_u64(buf, delta->new_file_size);
    data_store_u32(buf + 8, delta->instruction_count);
    uint8_t *out = buf + DELTA_HEADER_SIZE;
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        *out = static_cast<uint8_t>(ins.type);
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            data_store_u32(out + 1, ins.match.block_index);
            data_store_u32(out + 5, ins.match.block_offset);
            data_store_u32(out + 9, ins.match.length);
            out += DELTA_MATCH_SIZE;
        } else {
            data_store_u32(out + 1, ins.literal.length);
            if (ins.literal.length > 0)
                std::memcpy(out + DELTA_LITERAL_HEADER_SIZE, ins.literal.data, ins.literal.length);
            out += DELTA_LITERAL_HEADER_SIZE + ins.literal.length;
        }
    }
    return data_create(buf, size); // takes the buffer over, frees it on failure
}

Delta *delta_deserialize(const Data *data) {
    if (!data || !data->data)
        return nullptr;
    DataReader r = data_reader(data);
    uint64_t new_file_size;
    uint32_t count;
    if (!data_reader_u64(&r, &new_file_size) || !data_reader_u32(&r, &count))
        return nullptr;
    // The smallest instruction (an empty literal) takes 5 bytes: a count the block
    // cannot hold is refused before the array is allocated.
    if (count > r.remaining / DELTA_LITERAL_HEADER_SIZE)
        return nullptr;
    // Starts with no instructions and a delta_size of 0; both totals grow as instructions are
    // read. On an early return the holder then frees just the literals read so far and leaves the
    // uninitialised slots alone.
    DeltaPtr delta(new (std::nothrow) Delta{new_file_size, 0, nullptr, 0});
    if (!delta)
        return nullptr;
    // With a count of 0 the pointer stays null, which delta_serialize and delta_apply accept for
    // an empty list.
    if (count > 0) {
        delta->instructions = static_cast<DeltaInstruction *>(
            std::malloc(static_cast<size_t>(count) * sizeof(DeltaInstruction)));
        if (!delta->instructions)
            return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type;
        if (!data_reader_u8(&r, &type))
            return nullptr;
        DeltaInstruction &ins = delta->instructions[i];
        if (type == DELTA_INSTR_BLOCK_MATCH) {
            uint32_t index, offset, length;
            // The type byte has been consumed, so 12 bytes of the match must remain.
            if (r.remaining < DELTA_MATCH_SIZE - 1)
                return nullptr;
            if (!data_reader_u32(&r, &index) || !data_reader_u32(&r, &offset) ||
                !data_reader_u32(&r, &length))
                return nullptr;
            ins.type = DELTA_INSTR_BLOCK_MATCH;
            ins.match.block_index = index;
            ins.match.block_offset = offset;
            ins.match.length = length;
            // The encoded form does not carry delta_size, so it is summed up again here. It must
            // agree with instruction_encoded_size, or delta_serialize would refuse the parsed
            // delta.
            delta->delta_size += DELTA_MATCH_SIZE;
        } else if (type == DELTA_INSTR_LITERAL) {
            uint32_t length;
            const uint8_t *bytes;
            if (!data_reader_u32(&r, &length) || !data_reader_bytes(&r, length, &bytes))
                return nullptr;
            uint8_t *copy = nullptr;
            if (length > 0) {
                copy = static_cast<uint8_t *>(std::malloc(length));
                if (!copy)
                    return nullptr;
                std::memcpy(copy, bytes, length);
            }
            ins.type = DELTA_INSTR_LITERAL;
            ins.literal.data = copy;
            ins.literal.length = length;
            delta->delta_size += DELTA_LITERAL_HEADER_SIZE + static_cast<uint64_t>(length);
        } else {
            return nullptr;
        }
        delta->instruction_count = i + 1; // the record owns what has been read so far
    }
    return delta.release(); // the caller owns the delta
}

// Works in two passes: the first checks every instruction and adds up the lengths, the second
// copies without further checks. block_size must be the one the signature was made with, since a
// match names its source by block index.
uint8_t *delta_apply(const uint8_t *old_data, uint64_t old_size, const Delta *delta,
                     uint32_t block_size) {
    if (!old_data || !delta || (delta->instruction_count > 0 && !delta->instructions))
        return nullptr;
    // Check every instruction against the basis and the announced size before the
    // output (whose size the peer chose) is allocated.
    uint64_t total = 0;
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        uint64_t length;
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            length = ins.match.length;
            // At most (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1: no overflow.
            uint64_t source =
                static_cast<uint64_t>(ins.match.block_index) * block_size + ins.match.block_offset;
            // With blocks of 4 and a basis of 10 bytes, a match of block 2 starts at 8: length 2
            // ends at 10 and passes, length 3 ends at 11 and is refused.
            if (source + length > old_size)
                return nullptr;
        } else if (ins.type == DELTA_INSTR_LITERAL) {
            length = ins.literal.length;
            if (length > 0 && !ins.literal.data)
                return nullptr;
        } else {
            return nullptr;
        }
        // total never exceeds new_file_size, so the subtraction cannot wrap, whereas total +
        // length could. With 10 bytes announced and 8 covered, a length of 3 exceeds the remaining
        // 2.
        if (length > delta->new_file_size - total)
            return nullptr;
        total += length;
    }
    // A sum that falls short is refused too, as the end of the output would otherwise stay
    // uninitialised.
    if (total != delta->new_file_size || total > SIZE_MAX)
        return nullptr;
    // malloc(0) may return null, which the caller would take for a failure, hence at least 1 byte.
    std::unique_ptr<uint8_t, FreeDeleter> out(
        static_cast<uint8_t *>(std::malloc(total ? static_cast<size_t>(total) : 1)));
    if (!out)
        return nullptr;
    uint8_t *w = out.get();
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            // The same formula as in the checking pass; the two must stay alike, because the copy
            // relies on the range tested there.
            uint64_t source =
                static_cast<uint64_t>(ins.match.block_index) * block_size + ins.match.block_offset;
            std::memcpy(w, old_data + source, ins.match.length);
            w += ins.match.length;
        } else if (ins.literal.length > 0) {
            std::memcpy(w, ins.literal.data, ins.literal.length);
            w += ins.literal.length;
        }
    }
    return out.release(); // the caller owns the rebuilt content
}
