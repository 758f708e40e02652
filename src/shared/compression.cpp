#include "shared/compression.h"

#include "shared/log.h"

#include <cstdlib>
#include <memory>
#include <zstd.h>

namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

constexpr size_t DECOMPRESS_DEFAULT_CAPACITY = 1048576;
// The declared content size is the peer's claim. The first buffer is never larger than
// this; the rest is grown as decoded bytes actually arrive.
constexpr size_t DECOMPRESS_MAX_INITIAL_CAPACITY = 64ull * 1048576;
constexpr size_t DECOMPRESS_STEP_PAST_DECLARED = 65536;

} // namespace

Data *data_compress(const Data *data_to_compress, int compression_level) {
    log_message(LOG_LEVEL_DEBUG, "Starting to compress data");
    size_t capacity = ZSTD_compressBound(data_to_compress->size);
    DataPtr out(data_create_empty(capacity));
    if (!out)
        return nullptr;
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
    if (!cctx) {
        log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD compression context");
        return nullptr;
    }
    size_t rc = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, compression_level);
    if (ZSTD_isError(rc)) {
        log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(rc));
        return nullptr;
    }
    // The whole input goes in with the end directive, so the frame records its size.
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), data_to_compress->size);
    ZSTD_inBuffer in{data_to_compress->data, data_to_compress->size, 0};
    ZSTD_outBuffer output{out->data, capacity, 0};
    for (;;) {
        rc = ZSTD_compressStream2(cctx.get(), &output, &in, ZSTD_e_end);
        if (ZSTD_isError(rc)) {
            log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(rc));
            return nullptr;
        }
        if (rc == 0)
            break;
        if (output.pos == output.size) {
            // Cannot happen with a capacity of ZSTD_compressBound; never spin on it.
            log_message(LOG_LEVEL_ERROR, "Compression failed: %s", "output buffer too small");
            return nullptr;
        }
    }
    out->size = output.pos;
    log_message(LOG_LEVEL_DEBUG, "Data succesfully compressed from %zu to %zu",
                data_to_compress->size, out->size);
    return out.release(); // the caller owns the frame
}

Data *data_decompress(const Data *compressed_data) {
    log_message(LOG_LEVEL_DEBUG, "Start to decompress data");
    const void *src = compressed_data->data;
    size_t src_size = compressed_data->data ? compressed_data->size : 0;
    unsigned long long declared = ZSTD_getFrameContentSize(src, src_size);
    if (ZSTD_isError(static_cast<size_t>(declared))) {
        log_message(LOG_LEVEL_ERROR, "Failed to get decompressed size: %s",
                    ZSTD_getErrorName(static_cast<size_t>(declared)));
        return nullptr;
    }
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
    if (!dctx) {
        log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD decompression context");
        return nullptr;
    }
    size_t capacity = declared == 0 ? DECOMPRESS_DEFAULT_CAPACITY : static_cast<size_t>(declared);
    if (capacity > DECOMPRESS_MAX_INITIAL_CAPACITY)
        capacity = DECOMPRESS_MAX_INITIAL_CAPACITY;
    auto *buffer = static_cast<uint8_t *>(std::malloc(capacity));
    if (!buffer) {
        log_message(LOG_LEVEL_ERROR, "Failed to allocate decompression buffer");
        return nullptr;
    }
    DataPtr out(data_create(buffer, 0)); // frees buffer itself when it fails
    if (!out)
        return nullptr;

    ZSTD_inBuffer in{src, src_size, 0};
    ZSTD_outBuffer output{out->data, capacity, 0};
    for (;;) {
        size_t rc = ZSTD_decompressStream(dctx.get(), &output, &in);
        if (ZSTD_isError(rc)) {
            log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", ZSTD_getErrorName(rc));
            return nullptr;
        }
        if (rc == 0)
            break; // frame fully decoded and flushed
        if (output.pos < output.size) {
            if (in.pos == in.size) {
                // The decoder wants more input, and there is none.
                log_message(LOG_LEVEL_ERROR, "Decompression failed: %s",
                            "input ends before the end of the frame");
                return nullptr;
            }
            continue;
        }
        // Output full: grow towards the declared size first. Once that is reached the
        // decoder only has the frame's end (a checksum) left, or the frame lies about its
        // size and the decoder will say so: a small step is enough either way.
        size_t new_capacity = capacity * 2;
        if (declared != 0 && capacity >= declared)
            new_capacity = capacity + DECOMPRESS_STEP_PAST_DECLARED;
        else if (declared > capacity && declared < new_capacity)
            new_capacity = static_cast<size_t>(declared);
        if (new_capacity < capacity) {
            log_message(LOG_LEVEL_ERROR, "Failed to grow decompression buffer");
            return nullptr;
        }
        auto *grown = static_cast<uint8_t *>(std::realloc(out->data, new_capacity));
        if (!grown) {
            log_message(LOG_LEVEL_ERROR, "Failed to grow decompression buffer");
            return nullptr; // out still owns the old block
        }
        out->data = grown;
        capacity = new_capacity;
        output.dst = grown;
        output.size = capacity;
    }
    out->size = output.pos;
    log_message(LOG_LEVEL_DEBUG, "Decompressed data successfully");
    return out.release(); // the caller owns the decoded bytes
}
