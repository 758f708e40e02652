// Payload decompression: data_decompress on arbitrary bytes, checked against a plain
// streaming decode of the first frame with zstd itself; what decodes is compressed again
// and must decode to the same bytes.
#include "fuzz_util.h"

#include "shared/compression.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <zstd.h>

namespace {

// The reference decoder gives up (no verdict) past this much output, and frames that
// declare more are not decoded at all: a few kilobytes of run-length blocks can ask for
// hundreds of megabytes, which only slows the search down.
constexpr size_t REFERENCE_MAX_SIZE = 1ull << 20;

enum class Reference { DECODED, REFUSED, UNKNOWN };

// Decodes the first frame of the input with zstd's streaming decoder into a growing
// buffer. The declared content size only has to be there: like the system's decoder,
// the reference does not trust it for the output's length.
Reference reference_decode(const uint8_t *data, size_t size, std::vector<uint8_t> *out) {
    unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN)
        return Reference::REFUSED;
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx)
        return Reference::UNKNOWN;
    ZSTD_inBuffer in{data, size, 0};
    std::vector<uint8_t> piece(65536);
    for (;;) {
        ZSTD_outBuffer o{piece.data(), piece.size(), 0};
        size_t rc = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(rc))
            return Reference::REFUSED;
        out->insert(out->end(), piece.data(), piece.data() + o.pos);
        if (rc == 0)
            return Reference::DECODED; // the frame is complete
        if (out->size() > REFERENCE_MAX_SIZE)
            return Reference::UNKNOWN;
        if (in.pos == in.size && o.pos < o.size)
            return Reference::REFUSED; // the input ends inside the frame
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN &&
        declared > REFERENCE_MAX_SIZE)
        return 0;
    auto *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!copy)
        return 0;
    if (size)
        std::memcpy(copy, data, size);
    DataPtr input(data_create(copy, size));
    if (!input)
        return 0;
    DataPtr output(data_decompress(input.get()));
    FUZZ_CHECK(input->size == size && (size == 0 || std::memcmp(input->data, data, size) == 0),
               "the argument is unchanged");

    std::vector<uint8_t> expected;
    Reference ref = reference_decode(data, size, &expected);
    // A frame whose blocks hold another size than its header declares may go either way:
    // zstd refuses it when the whole frame is decoded in one pass (as it is when the
    // output piece holds the declared size) and decodes it piece by piece otherwise.
    const bool honest =
        ref == Reference::DECODED && ZSTD_getFrameContentSize(data, size) == expected.size();
    if (honest) {
        FUZZ_CHECK(output != nullptr, "a frame zstd decodes is refused");
    } else if (ref == Reference::REFUSED) {
        FUZZ_CHECK(output == nullptr, "a frame zstd refuses decodes");
    }
    if (!output)
        return 0;
    if (ref == Reference::DECODED)
        FUZZ_CHECK(output->size == expected.size() &&
                       (expected.empty() ||
                        std::memcmp(output->data, expected.data(), expected.size()) == 0),
                   "content differs from zstd's");

    DataPtr again(data_compress(output.get(), 1 + (size % 5)));
    FUZZ_CHECK(again != nullptr, "decoded content compresses");
    FUZZ_CHECK(ZSTD_getFrameContentSize(again->data, again->size) == output->size,
               "the frame declares its size");
    DataPtr back(data_decompress(again.get()));
    FUZZ_CHECK(back && back->size == output->size &&
                   (back->size == 0 || std::memcmp(back->data, output->data, back->size) == 0),
               "compression round trip");
    return 0;
}
