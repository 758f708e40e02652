// The read-ahead thread of a sent file's content.
#include "shared/read_ahead.h"

#include "shared/conn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <new>
#include <pthread.h>
#include <unistd.h>

bool read_ahead_pays(const Conn &conn) { return conn.tls() != nullptr; }

ReadAhead::ReadAhead(int fd, uint64_t length, bool enabled) : fd_(fd), length_(length) {
    if (!enabled || length == 0)
        return;
    memory_.reset(new (std::nothrow) uint8_t[READ_AHEAD_BUFFERS * READ_AHEAD_PIECE_SIZE]);
    if (!memory_)
        return; // the caller reads the file itself
    // The thread takes no signals: they reach the session's threads, as before it existed.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so the signals are blocked before it starts and
    // the old mask is put back on success and failure alike.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        reader_ = std::thread(&ReadAhead::read_loop, this);
        running_ = true;
    } catch (const std::exception &) {
        memory_.reset();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ReadAhead::~ReadAhead() {
    if (!running_)
        return;
    {
        // Set under the mutex so that the reader cannot miss it between testing its condition and
        // going to sleep. The join must finish before the members, the buffers among them, are
        // destroyed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    emptied_.notify_one();
    reader_.join();
}

void ReadAhead::read_loop() {
    uint64_t offset = 0;
    while (offset < length_) {
        uint8_t *buffer;
        size_t slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            emptied_.wait(
                lock, [this] { return stopping_ || produced_ - consumed_ < READ_AHEAD_BUFFERS; });
            if (stopping_)
                return;
            slot = produced_ % READ_AHEAD_BUFFERS;
            buffer = memory_.get() + slot * READ_AHEAD_PIECE_SIZE;
        }
        size_t want =
            static_cast<size_t>(std::min<uint64_t>(READ_AHEAD_PIECE_SIZE, length_ - offset));
        ssize_t n;
        do {
            // Read without the lock: the slot is not yet counted in produced_, so next() cannot
            // hand it out meanwhile.
            n = pread(fd_, buffer, want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // errno belongs to each thread, so the value travels with the piece and next() sets it
        // again for the caller.
        int error = n < 0 ? errno : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            counts_[slot] = n;
            errors_[slot] = error;
            ++produced_;
        }
        filled_.notify_one();
        if (n <= 0)
            return; // the end of the file or a failed read, handed over as the last piece
        // Advances by what was read, so a short read just makes a smaller piece.
        offset += static_cast<uint64_t>(n);
    }
}

ssize_t ReadAhead::next(const uint8_t **data) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The piece handed out last stays unconsumed until this call, which keeps the reader from
    // overwriting it. With four buffers, piece 5 uses slot 1 again.
    if (holding_) {
        ++consumed_;
        holding_ = false;
        emptied_.notify_one();
    }
    filled_.wait(lock, [this] { return produced_ > consumed_; });
    size_t slot = consumed_ % READ_AHEAD_BUFFERS;
    ssize_t n = counts_[slot];
    if (n < 0)
        errno = errors_[slot];
    *data = memory_.get() + slot * READ_AHEAD_PIECE_SIZE;
    holding_ = true;
    return n;
}
