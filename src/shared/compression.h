// compression: one zstd frame per payload. data_compress turns a Data into a single
// frame that declares its content size; data_decompress decodes the first frame of a
// Data. Both return a new Data owned by the caller (data_destroy) and never change their
// argument. FrameDecoder is the one decoder behind every received frame: it takes the
// frame in pieces as they arrive and hands the decoded bytes to a ByteSink. A payload too
// large for memory is compressed into a CompressedSpool, or, when it does not compress,
// sent as the frame of raw blocks zstd would make of it.
#pragma once

#include "shared/data.h"
#include "shared/utils.h"

#include <cstddef>
#include <cstdint>

// One zstd frame of the input at compression_level, or null after logging why.
[[nodiscard]] Data *data_compress(const Data *data_to_compress, int compression_level);

// The decoded content of the first frame, or null after logging why. The frame must
// declare its content size; that size is only a claim, so the buffer starts bounded and
// grows as output actually arrives. Bytes after the first frame are ignored; a frame cut
// short fails.
[[nodiscard]] Data *data_decompress(const Data *compressed_data);

// Where decoded (or plain received) bytes go, in order. expect() announces how many
// bytes are claimed to follow (a hint from the peer, never a promise); put() takes the
// next piece. A sink that cannot store a piece keeps its own failure state: the bytes
// are still produced to their end, so the stream stays in step.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void expect(uint64_t size) { (void)size; }
    virtual void put(const uint8_t *bytes, size_t size) = 0;
    // True once the sink wants no more bytes (it failed, or refused what it was given):
    // a receiver then reads the rest of the block without decoding it.
    [[nodiscard]] virtual bool refused() const { return false; }
    // A buffer into which the caller may read the next piece and then hand it to put()
    // without a copy: *size is the piece the caller means to read and is lowered to what
    // the buffer holds. Null (the default) when the sink has none.
    [[nodiscard]] virtual uint8_t *landing(size_t *size) {
        (void)size;
        return nullptr;
    }
};

// A sink that drops what it is given.
class DiscardSink : public ByteSink {
  public:
    void put(const uint8_t *, size_t) override {}
};

// A sink that sends what it is given as raw bytes on a connection (send_n_data), until a
// send fails; ok() tells whether everything went out.
class ConnectionSink : public ByteSink {
  public:
    explicit ConnectionSink(int fd) : fd_(fd) {}
    void put(const uint8_t *bytes, size_t size) override;
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = true;
};

// A sink that collects the bytes in one Data. The first buffer is sized by expect()
// but never beyond a bound; it grows as bytes actually arrive.
class DataSink : public ByteSink {
  public:
    DataSink() = default;
    ~DataSink() override;
    DataSink(const DataSink &) = delete;
    DataSink &operator=(const DataSink &) = delete;
    void expect(uint64_t size) override;
    void put(const uint8_t *bytes, size_t size) override;
    // False once a buffer could not be grown (the bytes after it are dropped).
    [[nodiscard]] bool ok() const { return ok_; }
    // A new Data of exactly the bytes put so far, or null (memory ran out or the sink
    // failed); the sink is empty afterwards.
    [[nodiscard]] Data *take();

  private:
    uint8_t *buffer_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    uint64_t expected_ = 0;
    bool ok_ = true;
};

// Decodes one frame fed in pieces. The first piece must hold the frame header (the
// frame has to declare its content size); bytes after the frame are ignored. Each
// failure is logged ("Failed to get decompressed size: %s", "Decompression failed: %s")
// and the decoder ignores everything after it.
struct FrameDecoder;
// A new decoder, or null after logging why. Released with frame_decoder_destroy.
[[nodiscard]] FrameDecoder *frame_decoder_create();
void frame_decoder_destroy(FrameDecoder *decoder);
// Feeds the next piece of the frame; decoded bytes go to sink. False once decoding
// failed (then and for every later piece).
[[nodiscard]] bool frame_decoder_feed(FrameDecoder *decoder, const uint8_t *bytes, size_t size,
                                      ByteSink *sink);
// After the last piece: flushes what is left and checks that the frame is complete.
[[nodiscard]] bool frame_decoder_finish(FrameDecoder *decoder, ByteSink *sink);

// Payloads at least this large are compressed by zstd's worker threads; smaller ones on
// the calling thread, which is faster for them.
constexpr uint64_t COMPRESS_WORKERS_MIN_SIZE = uint64_t{4} << 20;
// Input handed to one worker at a time. With the window's quarter that a job re-reads
// from the job before it, a worker holds about 6 MiB (input, output, match tables);
// larger jobs gain little speed and cost memory per worker, smaller ones lose ratio.
constexpr size_t COMPRESS_JOB_SIZE = size_t{2} << 20;
// At most this many workers compress one payload. A worker holds about 6 MiB; past
// ten workers an idle machine copies no faster (the receiver decodes on one thread), but
// a loaded one still gains from each, and sixteen keep the client well within 64 MiB
// plus 4 MiB per worker.
constexpr int COMPRESS_MAX_WORKERS = 16;
// The worker threads a large payload is compressed in: one per online processor, up to
// COMPRESS_MAX_WORKERS.
[[nodiscard]] int compression_default_workers();
// One zstd frame of a payload of known size, compressed as its bytes are put and kept in
// memory up to COMPRESS_SPOOL_MEMORY bytes, in an unnamed temporary file ($TMPDIR, else
// /tmp) beyond: a block's length goes before its bytes, so the frame is made before
// anything of it is sent, in memory that does not grow with the payload. A spool with
// workers takes over the context (worker threads and buffers) that the thread's last such
// spool left, and leaves its own for the next one once it is finished (or destroyed): it
// lives until the thread ends.
constexpr size_t COMPRESS_SPOOL_MEMORY = size_t{4} << 20;
// On a thread that compresses payloads ahead of their messages: while quiet, the spools
// and raw frames of this thread report no failure (the caller makes the payload again,
// with its messages, when it is sent).
void compression_set_quiet(bool quiet);
struct ZSTD_CCtx_s;
class CompressedSpool : public ByteSink {
  public:
    // The frame declares input_size, which is exactly what must be put before finish.
    // workers > 0 compresses in that many zstd worker threads.
    CompressedSpool(int compression_level, uint64_t input_size, int workers);
    ~CompressedSpool() override;
    CompressedSpool(const CompressedSpool &) = delete;
    CompressedSpool &operator=(const CompressedSpool &) = delete;
    void put(const uint8_t *bytes, size_t size) override;
    [[nodiscard]] bool refused() const override { return !ok_; }
    // Puts size bytes of the open file in_fd, read by offset from 0. False after logging
    // why (the spool failed, or "%s ended before its recorded size", with what).
    [[nodiscard]] bool put_fd(int in_fd, uint64_t size, const char *what);
    // Ends the frame. False (logged) when compressing or spilling failed, or when what was
    // put is not the declared size.
    [[nodiscard]] bool finish();
    // The frame's length, once finished.
    [[nodiscard]] uint64_t size() const { return spilled_ + have_; }
    // Sends the finished frame as one byte block (u64 length, then the frame); false when
    // a send or the read back from the temporary file failed.
    [[nodiscard]] bool send(int fd);
    // Sends the finished frame's bytes alone, for a caller that sent its length.
    [[nodiscard]] bool send_frame(int fd);

  private:
    bool run(const uint8_t *bytes, size_t size, int mode);
    bool spill();

    ZSTD_CCtx_s *cctx_ = nullptr;
    uint8_t *out_ = nullptr;
    size_t have_ = 0;
    UniqueFd spill_;
    uint64_t spilled_ = 0;
    bool ok_ = false;
    bool reuse_ = false; // the context is kept for the thread's next spool with workers
};

// Payloads that do not compress. zstd stores such input as raw blocks; the frame it
// would write (the frame header of the level and size, then blocks of at most 128 KiB
// with a 3-byte header each) is made here straight from the file, without compressing,
// so its length is known before it is sent.
//
// True when spread samples of size bytes of in_fd, each compressed on this thread at
// compression_level, save less than zstd needs to store a block compressed (1/64 of it).
// False also when the file cannot be read (compressing it will say why).
[[nodiscard]] bool compress_fd_stores_raw(int in_fd, uint64_t size, int compression_level);
// The length of the frame of raw blocks holding size bytes at compression_level.
[[nodiscard]] uint64_t raw_frame_size(uint64_t size, int compression_level);
// Hands the frame of raw blocks holding size bytes of in_fd (read by offset from 0) to
// sink, in pieces of about 1 MiB. False after logging why ("%s ended before its
// recorded size", with what; or the sink refused), with the frame cut short.
[[nodiscard]] bool raw_frame_write_fd(int in_fd, uint64_t size, int compression_level,
                                      ByteSink *sink, const char *what);
