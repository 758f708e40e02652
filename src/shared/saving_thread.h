// saving_thread: hands the pieces of a large received content to a thread of its own
// that gives them to the sink which stores them, so that the thread reading the
// connection (and, over TLS, decrypting it) never waits for the file's writes. The
// receiving thread reads each piece straight into the next free buffer (landing), so the
// hand-over costs no copy.
#pragma once

#include "shared/compression.h"

class Conn;

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Contents of at least this many bytes are saved on the thread; smaller ones go straight
// to the inner sink, which is cheaper than starting a thread.
constexpr uint64_t SAVING_THREAD_MIN_SIZE = uint64_t{8} << 20;
// The buffers between the receiving thread and the saving thread, and their size (the
// size of a received piece).
constexpr size_t SAVING_THREAD_BUFFERS = 4;
constexpr size_t SAVING_THREAD_BUFFER_SIZE = size_t{1} << 20;

// True where saving beside the receiving thread pays: on a TLS connection, whose
// receiving thread decrypts. Over plain TCP the kernel's copy is all the receiving
// thread does, and the hand-over between processors costs about as much as it saves.
[[nodiscard]] bool saving_thread_pays(const Conn &conn);

// A sink in front of inner. Until expect() announces a content of at least
// SAVING_THREAD_MIN_SIZE bytes (and when the thread or its buffers cannot be had) every
// piece goes straight to inner on the caller's thread; after it, pieces are queued and
// inner->put() runs on the saving thread, one piece at a time and in order. inner is
// touched by one thread at a time only, and by no other thread once finish() returned.
class SavingSink : public ByteSink {
  public:
    // enabled false: a plain pass-through to inner.
    SavingSink(ByteSink *inner, bool enabled) : inner_(inner), enabled_(enabled) {}
    ~SavingSink() override { finish(); }
    SavingSink(const SavingSink &) = delete;
    SavingSink &operator=(const SavingSink &) = delete;

    void expect(uint64_t size) override;
    // The next free buffer (waiting until the saving thread has emptied one), with *size
    // lowered to the buffer's size, while the thread runs; else null. The buffer stays
    // reserved until put() is given it.
    uint8_t *landing(size_t *size) override;
    // Queues the landing buffer when bytes is it, else copies the bytes into free buffers
    // and queues them (or, without the thread, hands them to inner).
    void put(const uint8_t *bytes, size_t size) override;
    // Whether inner refused a piece: seen by the receiving thread once the saving thread
    // met it (a few pieces later than without the thread; those are dropped as well).
    [[nodiscard]] bool refused() const override;
    // Waits until every queued piece has been given to inner, and ends the thread.
    void finish();

  private:
    void save_loop();
    // Waits until the buffer of the next piece is free and returns it.
    uint8_t *wait_free();
    // Queues the next piece, of size bytes in the buffer wait_free returned.
    void queue_filled(size_t size);

    ByteSink *const inner_;
    const bool enabled_;
    bool running_ = false; // the saving thread runs; touched by the receiving thread only
    std::unique_ptr<uint8_t[]> memory_;
    std::thread saver_;

    std::mutex mutex_;
    std::condition_variable filled_;  // a piece queued, or the end
    std::condition_variable emptied_; // a buffer saved
    uint64_t produced_ = 0;           // pieces queued so far
    uint64_t consumed_ = 0;           // pieces given to inner so far
    size_t sizes_[SAVING_THREAD_BUFFERS] = {};
    bool ending_ = false;
    std::atomic<bool> refused_{false}; // inner refused a piece
};
