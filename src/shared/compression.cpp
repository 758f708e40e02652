// zstd frames: compressing a payload, and the frame decoder behind every received frame.
#include "shared/compression.h"

#include "shared/log.h"
#include "shared/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>
#include <zstd.h>

namespace {

struct CCtxDeleter {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx *d) const { ZSTD_freeDCtx(d); }
};

// Output piece of the decoder: decoded bytes reach the sink at most this many at a time.
constexpr size_t DECODE_PIECE_SIZE = 1048576;
constexpr size_t DECODE_MIN_PIECE_SIZE = 4096;
constexpr size_t DECOMPRESS_DEFAULT_CAPACITY = 1048576;
constexpr size_t DECOMPRESS_STEP_PAST_DECLARED = 65536;
// The declared content size is the peer's claim. The first buffer is never larger than
// this; the rest is grown as decoded bytes actually arrive.
constexpr size_t DECOMPRESS_MAX_INITIAL_CAPACITY = 64ull * 1048576;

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

// Decoder state: the context, an output piece, and whether the frame is through (or
// decoding failed, after which every piece is ignored).
struct FrameDecoder {
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx;
    std::unique_ptr<uint8_t, FreeDeleter> out; // allocated at the first piece
    size_t out_size = 0;
    bool started = false;
    bool done = false;
    bool failed = false;
};

FrameDecoder *frame_decoder_create() {
    std::unique_ptr<FrameDecoder> decoder(new (std::nothrow) FrameDecoder);
    if (!decoder) {
        log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD decompression context");
        return nullptr;
    }
    decoder->dctx.reset(ZSTD_createDCtx());
    if (!decoder->dctx) {
        log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD decompression context");
        return nullptr;
    }
    return decoder.release(); // frame_decoder_destroy releases it
}

void frame_decoder_destroy(FrameDecoder *decoder) { delete decoder; }

namespace {

bool decoder_fail(FrameDecoder *decoder, const char *why) {
    log_message(LOG_LEVEL_ERROR, "Decompression failed: %s", why);
    decoder->failed = true;
    return false;
}

// One call of the decoder; *progress tells whether it produced output.
bool decoder_step(FrameDecoder *decoder, ZSTD_inBuffer *in, ByteSink *sink, bool *progress) {
    ZSTD_outBuffer output{decoder->out.get(), decoder->out_size, 0};
    size_t rc = ZSTD_decompressStream(decoder->dctx.get(), &output, in);
    if (ZSTD_isError(rc))
        return decoder_fail(decoder, ZSTD_getErrorName(rc));
    if (output.pos > 0)
        sink->put(decoder->out.get(), output.pos);
    *progress = output.pos == output.size;
    if (rc == 0)
        decoder->done = true; // frame fully decoded and flushed
    return true;
}

} // namespace

bool frame_decoder_feed(FrameDecoder *decoder, const uint8_t *bytes, size_t size, ByteSink *sink) {
    if (decoder->failed)
        return false;
    if (!decoder->started) {
        decoder->started = true;
        unsigned long long declared = ZSTD_getFrameContentSize(bytes, size);
        if (ZSTD_isError(static_cast<size_t>(declared))) {
            log_message(LOG_LEVEL_ERROR, "Failed to get decompressed size: %s",
                        ZSTD_getErrorName(static_cast<size_t>(declared)));
            decoder->failed = true;
            return false;
        }
        sink->expect(declared);
        // A small frame gets a small output piece (the claim only sizes the piece, which
        // is bounded either way).
        decoder->out_size = static_cast<size_t>(
            std::clamp<unsigned long long>(declared, DECODE_MIN_PIECE_SIZE, DECODE_PIECE_SIZE));
        decoder->out.reset(static_cast<uint8_t *>(std::malloc(decoder->out_size)));
        if (!decoder->out) {
            log_message(LOG_LEVEL_ERROR, "Failed to allocate decompression buffer");
            decoder->failed = true;
            return false;
        }
    }
    ZSTD_inBuffer in{bytes, size, 0};
    while (!decoder->done && in.pos < in.size) {
        bool full = false;
        if (!decoder_step(decoder, &in, sink, &full))
            return false;
    }
    return true;
}

bool frame_decoder_finish(FrameDecoder *decoder, ByteSink *sink) {
    if (decoder->failed)
        return false;
    if (!decoder->started)
        return frame_decoder_feed(decoder, nullptr, 0, sink);
    while (!decoder->done) {
        // Without input the decoder can only flush; an output piece that is not filled
        // means it waits for input that will never come.
        ZSTD_inBuffer in{nullptr, 0, 0};
        bool full = false;
        if (!decoder_step(decoder, &in, sink, &full))
            return false;
        if (!decoder->done && !full)
            return decoder_fail(decoder, "input ends before the end of the frame");
    }
    return true;
}

void ConnectionSink::put(const uint8_t *bytes, size_t size) {
    if (ok_)
        ok_ = send_n_data(fd_, bytes, size);
}

DataSink::~DataSink() { std::free(buffer_); }

void DataSink::expect(uint64_t size) { expected_ = size; }

void DataSink::put(const uint8_t *bytes, size_t size) {
    if (!ok_ || size == 0)
        return;
    if (size > capacity_ - size_) {
        if (size > SIZE_MAX - size_) {
            ok_ = false;
            return;
        }
        size_t needed = size_ + size;
        // The claimed size is only trusted up to a bound. Without a claim the buffer
        // doubles; past the claim only the frame's end is left (or the decoder will
        // reject the frame for its lie), so a small step is enough.
        size_t capacity = capacity_;
        if (capacity == 0) {
            uint64_t first = expected_ > 0 ? expected_ : DECOMPRESS_DEFAULT_CAPACITY;
            capacity =
                static_cast<size_t>(std::min<uint64_t>(first, DECOMPRESS_MAX_INITIAL_CAPACITY));
        } else if (expected_ > capacity && expected_ <= SIZE_MAX) {
            capacity = static_cast<size_t>(std::min<uint64_t>(expected_, capacity * 2ull));
        } else if (expected_ > 0) {
            capacity = needed > SIZE_MAX - DECOMPRESS_STEP_PAST_DECLARED
                           ? needed
                           : needed + DECOMPRESS_STEP_PAST_DECLARED;
        } else {
            capacity = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
        }
        if (capacity < needed)
            capacity = needed;
        auto *grown = static_cast<uint8_t *>(std::realloc(buffer_, capacity));
        if (!grown) {
            log_message(LOG_LEVEL_ERROR, "Failed to grow decompression buffer");
            ok_ = false;
            return;
        }
        buffer_ = grown;
        capacity_ = capacity;
    }
    std::memcpy(buffer_ + size_, bytes, size);
    size_ += size;
}

Data *DataSink::take() {
    if (!ok_)
        return nullptr;
    uint8_t *bytes = buffer_;
    size_t size = size_;
    buffer_ = nullptr;
    size_ = capacity_ = 0;
    if (!bytes) {
        bytes = static_cast<uint8_t *>(std::malloc(1));
        if (!bytes)
            return nullptr;
    }
    return data_create(bytes, size); // frees bytes itself when it fails
}

Data *data_decompress(const Data *compressed_data) {
    log_message(LOG_LEVEL_DEBUG, "Start to decompress data");
    std::unique_ptr<FrameDecoder> decoder(frame_decoder_create());
    if (!decoder)
        return nullptr;
    DataSink sink;
    const uint8_t *src = compressed_data->data;
    size_t src_size = src ? compressed_data->size : 0;
    if (!frame_decoder_feed(decoder.get(), src, src_size, &sink) ||
        !frame_decoder_finish(decoder.get(), &sink))
        return nullptr;
    Data *out = sink.take();
    if (!out)
        return nullptr;
    log_message(LOG_LEVEL_DEBUG, "Decompressed data successfully");
    return out; // the caller owns the decoded bytes
}

int compression_default_workers() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(std::min<long>(online, 256)) : 1;
}

namespace {

// Input piece of compress_fd.
constexpr size_t COMPRESS_READ_PIECE = size_t{1} << 20;
// Output piece of compress_fd: the frame reaches the sink at most this many at a time.
constexpr size_t COMPRESS_OUT_PIECE = size_t{1} << 20;

bool set_parameter(ZSTD_CCtx *cctx, ZSTD_cParameter parameter, int value) {
    size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(rc)) {
        log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(rc));
        return false;
    }
    return true;
}

} // namespace

bool compress_fd(int in_fd, uint64_t size, int compression_level, int workers, ByteSink *sink,
                 const char *what) {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
    if (!cctx) {
        log_message(LOG_LEVEL_ERROR, "Failed to create ZSTD compression context");
        return false;
    }
    if (!set_parameter(cctx.get(), ZSTD_c_compressionLevel, compression_level))
        return false;
    // A library built without threads refuses workers: the frame is the same, made on
    // this thread.
    if (workers > 0 &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, workers))) {
        (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_jobSize,
                                     static_cast<int>(COMPRESS_JOB_SIZE));
        // Small jobs that see half the window before them compress about as well as one
        // thread does; with the default overlap they lose a fifth of the ratio.
        (void)ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_overlapLog, 8);
    }
    // The frame records its content size, as every receiver requires.
    size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size);
    if (ZSTD_isError(rc)) {
        log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(rc));
        return false;
    }
    std::unique_ptr<uint8_t[]> in_piece(new (std::nothrow) uint8_t[COMPRESS_READ_PIECE]);
    std::unique_ptr<uint8_t[]> out_piece(new (std::nothrow) uint8_t[COMPRESS_OUT_PIECE]);
    if (!in_piece || !out_piece) {
        log_message(LOG_LEVEL_ERROR, "Failed to allocate compression buffer");
        return false;
    }
    uint64_t offset = 0;
    for (;;) {
        size_t got = 0;
        if (offset < size) {
            size_t want =
                static_cast<size_t>(std::min<uint64_t>(COMPRESS_READ_PIECE, size - offset));
            while (got < want) {
                ssize_t n = pread(in_fd, in_piece.get() + got, want - got,
                                  static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    if (n < 0)
                        std::perror("Read unexpected number of bytes from File!");
                    log_message(LOG_LEVEL_ERROR, "%s ended before its recorded size", what);
                    return false;
                }
                got += static_cast<size_t>(n);
            }
            offset += got;
        }
        ZSTD_EndDirective mode = offset < size ? ZSTD_e_continue : ZSTD_e_end;
        ZSTD_inBuffer input{in_piece.get(), got, 0};
        for (;;) {
            ZSTD_outBuffer output{out_piece.get(), COMPRESS_OUT_PIECE, 0};
            rc = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
            if (ZSTD_isError(rc)) {
                log_message(LOG_LEVEL_ERROR, "Compression failed: %s", ZSTD_getErrorName(rc));
                return false;
            }
            if (output.pos > 0)
                sink->put(out_piece.get(), output.pos);
            if (sink->refused())
                return false;
            // continue: done once the piece is taken; end: once the frame is flushed.
            bool done = mode == ZSTD_e_end ? rc == 0 : input.pos == input.size;
            if (done)
                break;
        }
        if (mode == ZSTD_e_end)
            return true;
    }
}
