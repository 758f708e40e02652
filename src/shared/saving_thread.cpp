// The saving thread of a large received content.
#include "shared/saving_thread.h"

#include "shared/protocol.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>
#include <pthread.h>

bool saving_thread_pays(const Conn &conn) { return conn.tls() != nullptr; }

// inner hears the size first, while no other thread can touch it. A second call while the thread
// runs starts nothing more.
void SavingSink::expect(uint64_t size) {
    inner_->expect(size);
    if (!enabled_ || running_ || size < SAVING_THREAD_MIN_SIZE)
        return;
    memory_.reset(new (std::nothrow) uint8_t[SAVING_THREAD_BUFFERS * SAVING_THREAD_BUFFER_SIZE]);
    if (!memory_)
        return; // saved on this thread, as without the thread
    // The thread takes no signals: an alarm or a termination signal reaches the session's
    // thread, as it did before this one existed.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so signals are blocked just around the
    // creation and restored whether or not it succeeded.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        saver_ = std::thread(&SavingSink::save_loop, this);
        running_ = true;
    } catch (const std::exception &) {
        memory_.reset(); // saved on this thread
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Only the receiving thread advances produced_, so repeated calls return the same buffer until
// queue_filled runs. With 6 produced and 3 consumed, slot 2 is free; with 7 and 3 it waits.
uint8_t *SavingSink::wait_free() {
    std::unique_lock<std::mutex> lock(mutex_);
    emptied_.wait(lock, [this] { return produced_ - consumed_ < SAVING_THREAD_BUFFERS; });
    return memory_.get() + (produced_ % SAVING_THREAD_BUFFERS) * SAVING_THREAD_BUFFER_SIZE;
}

void SavingSink::queue_filled(size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_[produced_ % SAVING_THREAD_BUFFERS] = size;
        ++produced_;
    }
    filled_.notify_one();
}

uint8_t *SavingSink::landing(size_t *size) {
    if (!running_ || *size == 0)
        return nullptr;
    *size = std::min(*size, SAVING_THREAD_BUFFER_SIZE);
    return wait_free();
}

void SavingSink::put(const uint8_t *bytes, size_t size) {
    if (!running_) {
        inner_->put(bytes, size);
        return;
    }
    if (size == 0 || refused_.load())
        return;
    // After landing() this is the buffer it handed out, which is how bytes received in place are
    // recognised.
    uint8_t *next = wait_free();
    if (bytes == next && size <= SAVING_THREAD_BUFFER_SIZE) {
        queue_filled(size); // received in place
        return;
    }
    // A piece of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    for (size_t done = 0; done < size;) {
        uint8_t *buffer = done == 0 ? next : wait_free();
        size_t take = std::min(size - done, SAVING_THREAD_BUFFER_SIZE);
        std::memcpy(buffer, bytes + done, take);
        queue_filled(take);
        done += take;
    }
}

// While the thread runs, inner belongs to it, so only the atomic flag is read.
bool SavingSink::refused() const { return running_ ? refused_.load() : inner_->refused(); }

void SavingSink::save_loop() {
    for (;;) {
        uint8_t *piece;
        size_t size;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            filled_.wait(lock, [this] { return consumed_ < produced_ || ending_; });
            if (consumed_ == produced_)
                return; // ending, and everything is saved
            size_t slot = consumed_ % SAVING_THREAD_BUFFERS;
            piece = memory_.get() + slot * SAVING_THREAD_BUFFER_SIZE;
            size = sizes_[slot];
        }
        // After a refusal pieces are still counted as consumed, or the receiving thread would wait
        // forever for a free buffer.
        if (!refused_.load()) {
            // Runs without the lock so that other buffers can be filled meanwhile; consumed_ rises
            // only afterwards, which keeps this one from being overwritten.
            inner_->put(piece, size);
            if (inner_->refused())
                refused_.store(true);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++consumed_;
        }
        emptied_.notify_one();
    }
}

// Does nothing on a second call, so the destructor may follow an explicit one. running_ falls only
// after the join, when refused() may ask inner directly again.
void SavingSink::finish() {
    if (!running_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    filled_.notify_one();
    saver_.join();
    running_ = false;
}
