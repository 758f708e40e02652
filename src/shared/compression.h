// compression: one zstd frame per payload. data_compress turns a Data into a single
// frame that declares its content size; data_decompress decodes the first frame of a
// Data. Both return a new Data owned by the caller (data_destroy) and never change their
// argument. FrameDecoder is the one decoder behind every received frame: it takes the
// frame in pieces as they arrive and hands the decoded bytes to a ByteSink.
#pragma once

#include "shared/data.h"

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
// Input handed to one worker at a time; it bounds a worker's memory (input, output and
// the window it overlaps with the job before it) to a few MiB.
constexpr size_t COMPRESS_JOB_SIZE = size_t{1} << 20;
// The worker threads compress_fd uses for a large payload: one per online processor.
[[nodiscard]] int compression_default_workers();
// Compresses size bytes of the open file in_fd, read from offset 0 in pieces, into one
// zstd frame that declares its content size (the frame data_compress would make of the
// same bytes at that level, decodable by any zstd decoder), handing the frame to sink
// as it is produced. workers > 0 compresses in that many zstd worker threads. False
// after logging why: the encoder failed, the file could not be read, or it ended before
// size bytes ("%s ended before its recorded size", with what).
[[nodiscard]] bool compress_fd(int in_fd, uint64_t size, int compression_level, int workers,
                               ByteSink *sink, const char *what);
