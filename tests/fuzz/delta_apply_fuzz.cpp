// Delta parsing and application against a fuzzer-chosen basis. Input: u8 block-size
// selector (below 0xf0 it is the block size less one, otherwise a u32 block size
// follows), u16 basis length, the basis, then the encoded delta. A delta that parses
// serializes back to the bytes it came from; delta_apply must agree with a plain
// reference rebuild, byte for byte, and refuse exactly what the reference refuses.
#include "fuzz_util.h"

#include "shared/delta.h"
#include "support/delta_reference.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The content the delta describes, or false when it reaches past the basis or its
// lengths do not add up to new_file_size.
bool reference_apply(const uint8_t *old_data, uint64_t old_size, const Delta *delta,
                     uint32_t block_size, std::vector<uint8_t> *out) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < delta->instruction_count; i++) {
        const DeltaInstruction &ins = delta->instructions[i];
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            unsigned __int128 start =
                static_cast<unsigned __int128>(ins.match.block_index) * block_size +
                ins.match.block_offset;
            if (start + ins.match.length > old_size)
                return false;
            total += ins.match.length;
        } else if (ins.type == DELTA_INSTR_LITERAL) {
            total += ins.literal.length;
        } else {
            return false;
        }
    }
    if (total != delta->new_file_size)
        return false;
    // Every length is bounded by the basis or by the input, so the total is small.
    out->assign(static_cast<size_t>(total), 0);
    size_t at = 0;
    for (uint32_t i = 0; i < delta->instruction_count; i++) {
        const DeltaInstruction &ins = delta->instructions[i];
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            uint64_t start =
                static_cast<uint64_t>(ins.match.block_index) * block_size + ins.match.block_offset;
            if (ins.match.length)
                std::memcpy(out->data() + at, old_data + start, ins.match.length);
            at += ins.match.length;
        } else {
            if (ins.literal.length)
                std::memcpy(out->data() + at, ins.literal.data, ins.literal.length);
            at += ins.literal.length;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::Input in{data, size};
    uint8_t selector = in.u8();
    uint32_t block_size = selector < 0xf0 ? selector + 1u : in.u32();
    size_t old_len = in.u8();
    old_len |= static_cast<size_t>(in.u8()) << 8;
    const uint8_t *old_bytes;
    old_len = in.take(old_len, &old_bytes);
    // The basis in a buffer of its own size; a 1-byte buffer stands for an empty one.
    std::unique_ptr<uint8_t[]> basis(new uint8_t[old_len ? old_len : 1]());
    if (old_len)
        std::memcpy(basis.get(), old_bytes, old_len);

    auto *copy = static_cast<uint8_t *>(std::malloc(in.remaining ? in.remaining : 1));
    if (!copy)
        return 0;
    if (in.remaining)
        std::memcpy(copy, in.pos, in.remaining);
    DataPtr encoded(data_create(copy, in.remaining));
    if (!encoded)
        return 0;
    Delta *delta = delta_deserialize(encoded.get());
    if (!delta)
        return 0;
    FUZZ_CHECK(encoded->size >= DELTA_HEADER_SIZE, "");
    const size_t used = DELTA_HEADER_SIZE + delta->delta_size;
    FUZZ_CHECK(used <= encoded->size, "instructions past the end");
    Data *again = delta_serialize(delta);
    FUZZ_CHECK(again != nullptr, "a parsed delta serializes");
    FUZZ_CHECK(again->size == used && std::memcmp(again->data, encoded->data, used) == 0,
               "delta round trip");
    data_destroy(again);

    std::vector<uint8_t> expected;
    bool valid = reference_apply(basis.get(), old_len, delta, block_size, &expected);
    uint8_t *rebuilt = delta_apply(basis.get(), old_len, delta, block_size);
    FUZZ_CHECK(valid == (rebuilt != nullptr),
               valid ? "a valid delta is refused" : "an invalid delta is applied");
    if (rebuilt)
        FUZZ_CHECK(expected.empty() || std::memcmp(rebuilt, expected.data(), expected.size()) == 0,
                   "rebuilt content");
    std::free(rebuilt);
    delta_destroy(delta);
    return 0;
}
