// Signature payload parser: a signature that parses serializes back to exactly the bytes
// it came from (header and pairs; later bytes are ignored), and one that is refused is
// shorter than its header or than the pairs its count announces.
#include "fuzz_util.h"

#include "shared/delta.h"
#include "support/delta_reference.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    auto *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        std::memcpy(copy, data, size);
    DataPtr input(data_create(copy, size));
    if (!input)
        return 0;
    DeltaSignature *sig = delta_signature_deserialize(input.get());
    if (!sig) {
        FUZZ_CHECK(size < DELTA_SIGNATURE_HEADER_SIZE ||
                       (size - DELTA_SIGNATURE_HEADER_SIZE) / DELTA_SIGNATURE_BLOCK_SIZE <
                           data_load_u32(data + 12),
                   "a complete signature is refused");
        return 0;
    }
    FUZZ_CHECK(size >= DELTA_SIGNATURE_HEADER_SIZE, "");
    const size_t used = DELTA_SIGNATURE_HEADER_SIZE +
                        static_cast<size_t>(sig->block_count) * DELTA_SIGNATURE_BLOCK_SIZE;
    FUZZ_CHECK(used <= size, "pairs past the end");
    FUZZ_CHECK(sig->block_count == 0 || sig->blocks != nullptr, "");
    Data *again = delta_signature_serialize(sig);
    FUZZ_CHECK(again != nullptr, "a parsed signature serializes");
    FUZZ_CHECK(again->size == used && std::memcmp(again->data, data, used) == 0,
               "signature round trip");
    data_destroy(again);
    delta_signature_destroy(sig);
    return 0;
}
