// read_ahead: reads a file's content by offset on a thread of its own, a few pieces ahead
// of the thread that sends it, so that over TLS the file's reads run beside the
// encryption instead of in series with it.
#pragma once

class Conn;

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

// Contents of at least this many bytes are read ahead; smaller ones are read by the
// sending thread, which is cheaper than starting a thread.
constexpr uint64_t READ_AHEAD_MIN_SIZE = uint64_t{8} << 20;
// The pieces read ahead at most, and the size of each.
constexpr size_t READ_AHEAD_BUFFERS = 4;
constexpr size_t READ_AHEAD_PIECE_SIZE = size_t{1} << 20;

// True where reading ahead pays: on a TLS connection (conn), whose sending thread encrypts.
// Over plain TCP the content goes to the kernel by sendfile or in one copy, and a
// hand-over between processors costs about as much as it saves.
[[nodiscard]] bool read_ahead_pays(const Conn &conn);

// The first length bytes of the open file fd, read from offset 0 in pieces of at most
// READ_AHEAD_PIECE_SIZE by the thread of this object, at most READ_AHEAD_BUFFERS pieces
// ahead of the caller. The descriptor must stay open while the object lives.
class ReadAhead {
  public:
    // enabled false, or no thread or memory to be had: running() is false and the caller
    // reads the file itself.
    ReadAhead(int fd, uint64_t length, bool enabled);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    [[nodiscard]] bool running() const { return running_; }
    // The next piece in file order: its byte count with *data pointing at the bytes (valid
    // until the next call), 0 when the file ended before length bytes, or -1 with errno
    // set by the read that failed. Only while running(); not after the last piece, a 0
    // or a -1.
    [[nodiscard]] ssize_t next(const uint8_t **data);

  private:
    void read_loop();

    const int fd_;
    const uint64_t length_;
    bool running_ = false;
    bool holding_ = false; // the caller holds the piece next() returned last
    std::unique_ptr<uint8_t[]> memory_;
    std::thread reader_;

    std::mutex mutex_;
    std::condition_variable filled_;  // a piece read, or the reader's end
    std::condition_variable emptied_; // a piece handed back, or the end
    uint64_t produced_ = 0;           // pieces read so far (counting a final 0 or -1)
    uint64_t consumed_ = 0;           // pieces handed back so far
    ssize_t counts_[READ_AHEAD_BUFFERS] = {};
    int errors_[READ_AHEAD_BUFFERS] = {};
    bool stopping_ = false;
};
