// zstd frames: compressing a payload, and the frame decoder behind every received frame.
#include "shared/compression.h"

#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getCParams: the window of a frame of raw blocks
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
    // Straight into the sink's own buffer when it offers one (a copy less per byte);
    // a landing left unfilled is simply not handed over.
    size_t land_size = decoder->out_size;
    uint8_t *land = sink->landing(&land_size);
    if (!land || land_size == 0) {
        land = decoder->out.get();
        land_size = decoder->out_size;
    }
    ZSTD_outBuffer output{land, land_size, 0};
    size_t rc = ZSTD_decompressStream(decoder->dctx.get(), &output, in);
    if (ZSTD_isError(rc))
        return decoder_fail(decoder, ZSTD_getErrorName(rc));
    if (output.pos > 0)
        sink->put(land, output.pos);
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
    return online > 0 ? static_cast<int>(std::min<long>(online, COMPRESS_MAX_WORKERS)) : 1;
}

namespace {

// Set on a thread whose spools work ahead of their messages: a failure there is not
// reported, since the payload is made again, with its messages, when it is sent.
thread_local bool t_quiet = false;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
    if (t_quiet)
        return;
    char text[LOG_MAX_MESSAGE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_message(LOG_LEVEL_ERROR, "%s", text);
}

void say_errno(const char *text) {
    if (!t_quiet)
        std::perror(text);
}

} // namespace

void compression_set_quiet(bool quiet) { t_quiet = quiet; }

namespace {

// Input piece of CompressedSpool::put_fd.
constexpr size_t COMPRESS_READ_PIECE = size_t{1} << 20;

bool set_parameter(ZSTD_CCtx *cctx, ZSTD_cParameter parameter, int value) {
    size_t rc = ZSTD_CCtx_setParameter(cctx, parameter, value);
    if (ZSTD_isError(rc)) {
        say("Compression failed: %s", ZSTD_getErrorName(rc));
        return false;
    }
    return true;
}

// Reads exactly size bytes of fd at offset into buffer. False after logging why, with
// what naming the file (null: quietly).
bool read_exactly(int fd, uint8_t *buffer, size_t size, uint64_t offset, const char *what) {
    ssize_t n = pread_full(fd, buffer, size, offset);
    if (n >= 0 && static_cast<size_t>(n) == size)
        return true;
    if (!what)
        return false;
    if (n < 0)
        say_errno("Read unexpected number of bytes from File!");
    say("%s ended before its recorded size", what);
    return false;
}

} // namespace

namespace {

// The context of the last spool with workers on this thread: its worker threads and
// buffers serve the next large payload, instead of being made and faulted in anew.
thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> t_workers_cctx;

} // namespace

CompressedSpool::CompressedSpool(int compression_level, uint64_t input_size, int workers)
    : out_(static_cast<uint8_t *>(std::malloc(COMPRESS_SPOOL_MEMORY))), reuse_(workers > 0) {
    if (reuse_ && t_workers_cctx) {
        cctx_ = t_workers_cctx.release();
        (void)ZSTD_CCtx_reset(cctx_, ZSTD_reset_session_and_parameters);
    } else {
        cctx_ = ZSTD_createCCtx();
    }
    if (!cctx_ || !out_) {
        say("Failed to create ZSTD compression context");
        return;
    }
    if (!set_parameter(cctx_, ZSTD_c_compressionLevel, compression_level))
        return;
    // A library built without threads refuses workers: the frame is the same, made on
    // this thread.
    if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, workers))) {
        (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, static_cast<int>(COMPRESS_JOB_SIZE));
        // Each job re-reads a quarter of the window before it: with less the ratio drops
        // below one thread's, with more (half the window) a job costs half as much again.
        (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_overlapLog, 7);
    }
    // The frame records its content size, as every receiver requires.
    size_t rc = ZSTD_CCtx_setPledgedSrcSize(cctx_, input_size);
    if (ZSTD_isError(rc)) {
        say("Compression failed: %s", ZSTD_getErrorName(rc));
        return;
    }
    ok_ = true;
}

CompressedSpool::~CompressedSpool() {
    if (reuse_ && cctx_ && !t_workers_cctx)
        t_workers_cctx.reset(cctx_);
    else
        ZSTD_freeCCtx(cctx_);
    std::free(out_);
}

void CompressedSpool::put(const uint8_t *bytes, size_t size) {
    (void)run(bytes, size, ZSTD_e_continue);
}

bool CompressedSpool::put_fd(int in_fd, uint64_t size, const char *what) {
    std::unique_ptr<uint8_t, FreeDeleter> piece(
        static_cast<uint8_t *>(std::malloc(COMPRESS_READ_PIECE)));
    if (!piece) {
        say("Failed to allocate compression buffer");
        return false;
    }
    for (uint64_t offset = 0; offset < size && ok_;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(COMPRESS_READ_PIECE, size - offset));
        if (!read_exactly(in_fd, piece.get(), want, offset, what))
            return false;
        put(piece.get(), want);
        offset += want;
    }
    return ok_;
}

bool CompressedSpool::finish() {
    // The frame stays in memory when it fits; once part of it is in the file, the rest
    // follows it there, so that send reads one place.
    if (!run(nullptr, 0, ZSTD_e_end) || (spilled_ != 0 && have_ != 0 && !spill()))
        return false;
    // The context is done with: the thread's next spool may take it while this one is
    // still being sent.
    if (reuse_ && !t_workers_cctx) {
        t_workers_cctx.reset(cctx_);
        cctx_ = nullptr;
    }
    return true;
}

bool CompressedSpool::send(int fd) {
    uint8_t length[8];
    data_store_u64(length, size());
    return ok_ && send_n_data(fd, length, sizeof length) && send_frame(fd);
}

bool CompressedSpool::send_frame(int fd) {
    if (!ok_)
        return false;
    if (spilled_ == 0)
        return send_n_data(fd, out_, have_);
    for (uint64_t done = 0; done < spilled_;) {
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(COMPRESS_SPOOL_MEMORY, spilled_ - done));
        ssize_t n = pread(spill_.get(), out_, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say_errno("Could not read the compressed content back");
            return false;
        }
        if (!send_n_data(fd, out_, static_cast<size_t>(n)))
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool CompressedSpool::run(const uint8_t *bytes, size_t size, int mode) {
    if (!cctx_)
        return false; // finished: the frame takes nothing more
    auto directive = static_cast<ZSTD_EndDirective>(mode);
    ZSTD_inBuffer in{bytes, size, 0};
    while (ok_) {
        if (have_ == COMPRESS_SPOOL_MEMORY && !spill())
            return false;
        ZSTD_outBuffer out{out_, COMPRESS_SPOOL_MEMORY, have_};
        size_t rc = ZSTD_compressStream2(cctx_, &out, &in, directive);
        have_ = out.pos;
        if (ZSTD_isError(rc)) {
            say("Compression failed: %s", ZSTD_getErrorName(rc));
            ok_ = false;
            break;
        }
        if (directive == ZSTD_e_end ? rc == 0 : in.pos == in.size)
            return true;
    }
    return false;
}

bool CompressedSpool::spill() {
    if (!spill_.ok()) {
        spill_.reset(open_scratch_file());
        if (!spill_.ok()) {
            say_errno("Could not create a temporary file for compressed content");
            return ok_ = false;
        }
    }
    for (size_t done = 0; done < have_;) {
        ssize_t n =
            pwrite(spill_.get(), out_ + done, have_ - done, static_cast<off_t>(spilled_ + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say_errno("Could not write compressed content to a temporary file");
            return ok_ = false;
        }
        done += static_cast<size_t>(n);
    }
    spilled_ += have_;
    have_ = 0;
    return true;
}

namespace {

// Frame layout (RFC 8878): magic number, frame header descriptor, window descriptor
// (absent in a single-segment frame), content size field; each block starts with a
// 3-byte little-endian header of last-block flag (bit 0), type (bits 1-2, 0 = raw)
// and size (bits 3-23).
constexpr uint32_t FRAME_MAGIC = 0xFD2FB528;
constexpr size_t BLOCK_MAX_SIZE = size_t{128} << 10;
constexpr size_t BLOCK_HEADER_SIZE = 3;
constexpr size_t FRAME_HEADER_MAX_SIZE = 4 + 1 + 1 + 8;
// Blocks per piece handed to the sink.
constexpr size_t RAW_BLOCKS_PER_PIECE = 8;
// Samples that decide whether a payload compresses.
constexpr int SAMPLE_COUNT = 8;
constexpr size_t SAMPLE_SIZE = size_t{64} << 10;

struct RawLayout {
    uint8_t header[FRAME_HEADER_MAX_SIZE];
    size_t header_size = 0;
    size_t block_size = BLOCK_MAX_SIZE;
};

// The frame header libzstd writes for size bytes at level (no checksum, no dictionary),
// and the largest block the frame may hold.
RawLayout raw_layout(uint64_t size, int level) {
    RawLayout layout;
    unsigned window_log = ZSTD_getCParams(level, size, 0).windowLog;
    uint64_t window = uint64_t{1} << window_log;
    bool single_segment = window >= size;
    // Content size field: 1 byte only in a single segment, then 2 bytes (less 256), 4, 8.
    int size_code = size >= 0xFFFFFFFFull ? 3 : size >= 65536 + 256 ? 2 : size >= 256 ? 1 : 0;
    uint8_t *p = layout.header;
    for (int i = 0; i < 4; i++)
        *p++ = static_cast<uint8_t>(FRAME_MAGIC >> (8 * i));
    *p++ = static_cast<uint8_t>(size_code << 6 | (single_segment ? 1 << 5 : 0));
    if (!single_segment)
        *p++ = static_cast<uint8_t>((window_log - 10) << 3); // exponent, mantissa 0
    int field = size_code == 0 ? (single_segment ? 1 : 0) : 1 << size_code;
    uint64_t stored = size_code == 1 ? size - 256 : size;
    for (int i = 0; i < field; i++)
        *p++ = static_cast<uint8_t>(stored >> (8 * i));
    layout.header_size = static_cast<size_t>(p - layout.header);
    layout.block_size = static_cast<size_t>(std::min<uint64_t>(BLOCK_MAX_SIZE, window));
    return layout;
}

uint64_t raw_block_count(uint64_t size, size_t block_size) {
    return size == 0 ? 1 : (size + block_size - 1) / block_size; // an empty frame has one
}

} // namespace

uint64_t raw_frame_size(uint64_t size, int compression_level) {
    RawLayout layout = raw_layout(size, compression_level);
    return layout.header_size + raw_block_count(size, layout.block_size) * BLOCK_HEADER_SIZE + size;
}

bool raw_frame_write_fd(int in_fd, uint64_t size, int compression_level, ByteSink *sink,
                        const char *what) {
    RawLayout layout = raw_layout(size, compression_level);
    size_t capacity =
        layout.header_size + RAW_BLOCKS_PER_PIECE * (BLOCK_HEADER_SIZE + layout.block_size);
    std::unique_ptr<uint8_t, FreeDeleter> piece(static_cast<uint8_t *>(std::malloc(capacity)));
    if (!piece) {
        log_message(LOG_LEVEL_ERROR, "Failed to allocate compression buffer");
        return false;
    }
    std::memcpy(piece.get(), layout.header, layout.header_size);
    size_t used = layout.header_size;
    uint64_t blocks = raw_block_count(size, layout.block_size);
    uint64_t offset = 0;
    for (uint64_t block = 0; block < blocks; block++) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(layout.block_size, size - offset));
        uint32_t block_header = static_cast<uint32_t>(n) << 3 | (block + 1 == blocks ? 1 : 0);
        uint8_t *p = piece.get() + used;
        p[0] = static_cast<uint8_t>(block_header);
        p[1] = static_cast<uint8_t>(block_header >> 8);
        p[2] = static_cast<uint8_t>(block_header >> 16);
        if (!read_exactly(in_fd, p + BLOCK_HEADER_SIZE, n, offset, what))
            return false;
        used += BLOCK_HEADER_SIZE + n;
        offset += n;
        if (used + BLOCK_HEADER_SIZE + layout.block_size > capacity || block + 1 == blocks) {
            sink->put(piece.get(), used);
            if (sink->refused())
                return false;
            used = 0;
        }
    }
    return true;
}

bool compress_fd_stores_raw(int in_fd, uint64_t size, int compression_level) {
    if (size == 0)
        return false;
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
    size_t sample_size = static_cast<size_t>(std::min<uint64_t>(SAMPLE_SIZE, size));
    size_t bound = ZSTD_compressBound(sample_size);
    std::unique_ptr<uint8_t, FreeDeleter> sample(static_cast<uint8_t *>(std::malloc(sample_size)));
    std::unique_ptr<uint8_t, FreeDeleter> out(static_cast<uint8_t *>(std::malloc(bound)));
    if (!cctx || !sample || !out)
        return false;
    int count = size / SAMPLE_COUNT >= sample_size ? SAMPLE_COUNT : 1;
    for (int i = 0; i < count; i++) {
        // From the start to the end of the file, evenly spaced.
        uint64_t last = size - sample_size;
        uint64_t offset = i == count - 1 ? last : last / (count - 1) * i;
        if (!read_exactly(in_fd, sample.get(), sample_size, offset, nullptr))
            return false;
        size_t n = ZSTD_compressCCtx(cctx.get(), out.get(), bound, sample.get(), sample_size,
                                     compression_level);
        if (ZSTD_isError(n) || n < sample_size - sample_size / 64)
            return false;
    }
    return true;
}
