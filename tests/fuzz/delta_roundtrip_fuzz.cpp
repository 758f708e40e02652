// Delta round trip: a basis and a new content derived from the input, the basis's
// signature through its byte form, the delta of the new content against it through its
// byte form, applied to the basis: the result must be the new content.
// Input: u8 block-size selector, u8 mode, u16 basis length, the basis, then (mode 0) the
// new content as it is, or (mode 1) u16 a, u16 b, u16 c, u16 d and then inserted bytes:
// new = basis[a..b) + inserted + basis[c..d) (bounds clamped to the basis).
#include "fuzz_util.h"

#include "shared/delta.h"
#include "support/delta_reference.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t BLOCK_SIZES[] = {1, 2, 3, 4, 7, 8, 16, 31, 64, 100, 512, 4096, 8192, 65536};

size_t take_u16(fuzz::Input *in) {
    size_t v = in->u8();
    return v | static_cast<size_t>(in->u8()) << 8;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::Input in{data, size};
    uint8_t selector = in.u8();
    uint32_t block_size =
        selector < 0x80 ? BLOCK_SIZES[selector % std::size(BLOCK_SIZES)] : 1u + (selector & 0x7f);
    uint8_t mode = in.u8();
    const uint8_t *old_bytes;
    size_t old_len = in.take(take_u16(&in), &old_bytes);
    std::vector<uint8_t> basis(old_bytes, old_bytes + old_len);
    std::vector<uint8_t> target;
    if (mode & 1) {
        size_t a = std::min(take_u16(&in), old_len), b = std::min(take_u16(&in), old_len);
        size_t c = std::min(take_u16(&in), old_len), d = std::min(take_u16(&in), old_len);
        if (a < b)
            target.insert(target.end(), basis.begin() + a, basis.begin() + b);
        target.insert(target.end(), in.pos, in.pos + in.remaining);
        if (c < d)
            target.insert(target.end(), basis.begin() + c, basis.begin() + d);
    } else {
        target.assign(in.pos, in.pos + in.remaining);
    }
    if (basis.empty() || target.empty())
        return 0;

    DeltaSignaturePtr sig(delta_signature_create(basis.data(), basis.size(), block_size));
    FUZZ_CHECK(sig != nullptr, "signature of a non-empty basis");
    const uint64_t blocks = (basis.size() + block_size - 1) / block_size;
    FUZZ_CHECK(sig->block_count == blocks && sig->file_size == basis.size() &&
                   sig->block_size == block_size,
               "signature header");
    for (uint32_t i = 0; i < sig->block_count; i++) {
        size_t start = static_cast<size_t>(i) * block_size;
        auto len = static_cast<uint32_t>(std::min<size_t>(block_size, basis.size() - start));
        FUZZ_CHECK(sig->blocks[i].adler32 == delta_adler32(basis.data() + start, len) &&
                       sig->blocks[i].xxhash == delta_xxhash32(basis.data() + start, len),
                   "block sums");
    }
    DataPtr sig_bytes(delta_signature_serialize(sig.get()));
    FUZZ_CHECK(sig_bytes != nullptr, "");
    DeltaSignaturePtr sig_back(delta_signature_deserialize(sig_bytes.get()));
    FUZZ_CHECK(sig_back && sig_back->block_count == sig->block_count &&
                   std::memcmp(sig_back->blocks, sig->blocks,
                               sig->block_count * sizeof(DeltaBlockSig)) == 0,
               "signature byte form");

    DeltaPtr delta(delta_compute(target.data(), target.size(), sig_back.get(), block_size));
    FUZZ_CHECK(delta != nullptr, "delta of a non-empty content");
    FUZZ_CHECK(delta->new_file_size == target.size(), "new size");
    DataPtr delta_bytes(delta_serialize(delta.get()));
    FUZZ_CHECK(delta_bytes && delta_bytes->size == DELTA_HEADER_SIZE + delta->delta_size,
               "delta byte length");
    DeltaPtr delta_back(delta_deserialize(delta_bytes.get()));
    FUZZ_CHECK(delta_back != nullptr, "a serialized delta parses");
    // Matches name whole blocks of the basis at offset 0.
    for (uint32_t i = 0; i < delta_back->instruction_count; i++) {
        const DeltaInstruction &ins = delta_back->instructions[i];
        if (ins.type == DELTA_INSTR_BLOCK_MATCH)
            FUZZ_CHECK(ins.match.block_index < sig->block_count && ins.match.block_offset == 0,
                       "match outside the signature");
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> rebuilt(
        delta_apply(basis.data(), basis.size(), delta_back.get(), block_size), &std::free);
    FUZZ_CHECK(rebuilt != nullptr, "a computed delta applies");
    FUZZ_CHECK(std::memcmp(rebuilt.get(), target.data(), target.size()) == 0,
               "apply(compute(old, new)) != new");

    // Stretches matched apart on several threads and put together find the same steps,
    // and their encoded form is the delta's.
    for (unsigned workers = 2; workers <= 4; ++workers) {
        DeltaPlan *plan = delta_plan_compute_memory(target.data(), target.size(), sig_back.get(),
                                                    block_size, workers);
        FUZZ_CHECK(plan && plan->step_count == delta->instruction_count &&
                       plan->delta_size == delta->delta_size,
                   "parallel plan");
        struct Collect : ByteSink {
            std::vector<uint8_t> out;
            void put(const uint8_t *bytes, size_t size) override {
                out.insert(out.end(), bytes, bytes + size);
            }
        } sink;
        FUZZ_CHECK(delta_plan_write(plan, -1, target.data(), &sink), "");
        FUZZ_CHECK(sink.out.size() == delta_bytes->size &&
                       std::memcmp(sink.out.data(), delta_bytes->data, sink.out.size()) == 0,
                   "parallel plan's encoded form");
        delta_plan_destroy(plan);
    }
    return 0;
}
