// conn: the connection record. A transport makes one Conn for every connection: the
// descriptor bytes are read from and the one they are written to (one socket, or stdin
// and stdout), the TLS object when the connection is encrypted, the read-ahead and output
// buffers, the sending rate limit, the timeout and the byte counters. Raw bytes move
// through it; the framed items (protocol) are built on top.
//
// Every Conn is registered under a key, the descriptor its callers know it by (the socket,
// 0 in stdio mode): conn_of(fd) finds it, so code that still passes a descriptor reaches
// the same record. A descriptor no transport registered gets a plain unbuffered record of
// its own on first use.
//
// Buffering: a buffered Conn reads ahead into a 64 KiB buffer and gathers small writes.
// Buffered output reaches the kernel before a read of that connection blocks, when the
// buffer fills, together with a large payload (one writev, no copy), on flush and on
// conn_close. Code that writes to the descriptor itself (sendfile) flushes first.
#pragma once

#include "shared/io_limits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

typedef struct ssl_st SSL;

// The sending rate limit of one connection: a token bucket that holds a twentieth of a
// second's worth of bytes and starts empty, so that the limit holds from the first byte.
class RateLimit {
  public:
    // bytes_per_sec 0: unlimited.
    void set(uint64_t bytes_per_sec);
    [[nodiscard]] uint64_t limit() const { return limit_; }
    // The most bytes one write may carry under the limit (SIZE_MAX without one).
    [[nodiscard]] size_t piece_size() const;
    // Charges n written bytes and sleeps off any debt.
    void charge(size_t n);

  private:
    [[nodiscard]] int64_t capacity() const;
    uint64_t limit_ = 0;
    int64_t tokens_ = 0;
    struct timespec last_refill_ {};
};

class Conn {
  public:
    // A record for the descriptors given, unbuffered, with the process's timeout and rate
    // limit (io_set_timeout, io_set_bwlimit).
    Conn(int in_fd, int out_fd);
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    [[nodiscard]] int in_fd() const { return in_fd_; }
    [[nodiscard]] int out_fd() const { return out_fd_; }
    // The TLS object every byte goes through, or null for a plain connection. The Conn
    // does not own it: the transport that made it shuts it down and frees it after
    // conn_close.
    [[nodiscard]] SSL *tls() const { return tls_; }
    void set_tls(SSL *ssl) { tls_ = ssl; }
    [[nodiscard]] unsigned timeout() const { return timeout_.load(std::memory_order_relaxed); }
    void set_timeout(unsigned seconds) { timeout_.store(seconds, std::memory_order_relaxed); }
    [[nodiscard]] RateLimit &rate() { return rate_; }
    // Bytes written to and read from this connection (the kernel's count for each call,
    // TLS counted before encryption).
    [[nodiscard]] uint64_t bytes_sent() const { return sent_.load(std::memory_order_relaxed); }
    [[nodiscard]] uint64_t bytes_received() const {
        return received_.load(std::memory_order_relaxed);
    }
    // Adds bytes that code wrote to out_fd() itself (sendfile).
    void count_sent(uint64_t bytes);

    // Gives the connection fresh buffers (buffered) or none, dropping whatever the old
    // ones held unread or unsent, and zeroes the counters.
    void reset(bool buffered);

    // The bytes whole; false after logging why (a close by the peer, a failure, the
    // timeout).
    [[nodiscard]] bool send(const void *data, size_t size);
    [[nodiscard]] bool receive(void *data, size_t size);
    // Hands buffered output to the kernel. False after logging "Could not send data".
    [[nodiscard]] bool flush();
    // True when bytes from the peer wait to be read: read ahead into the buffer, or in
    // the kernel (a TLS connection counts only what it has decrypted).
    [[nodiscard]] bool input_waiting();
    // After the last answer of a session: waits for the peer to close, up to the timeout
    // but at most 10 s. True when bytes came instead.
    [[nodiscard]] bool peer_sent_more();

    // Where bytes travel (the TLS object, else a descriptor). Internal to the connection's
    // own reads and writes.
    struct Channel {
        int fd;
        SSL *ssl;
    };

  private:
    struct Buffers;
    [[nodiscard]] Channel read_channel() const;
    [[nodiscard]] Channel write_channel() const;
    [[nodiscard]] bool write_all(const Channel &channel, const uint8_t *head, size_t head_size,
                                 const uint8_t *body, size_t body_size);
    [[nodiscard]] ssize_t read_some(const Channel &channel, uint8_t *data, size_t n);
    [[nodiscard]] bool flush_buffers();

    int in_fd_;
    int out_fd_;
    SSL *tls_ = nullptr;
    std::atomic<unsigned> timeout_;
    RateLimit rate_;
    Buffers *buffers_ = nullptr; // null: unbuffered
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> received_{0};
};

// The connection registered under fd, made (plain, unbuffered, reading and writing fd)
// when there is none. Without memory for a record, a record of this thread stands in.
[[nodiscard]] Conn &conn_of(int fd);
// The connection registered under fd, or null.
[[nodiscard]] Conn *conn_find(int fd);
// Registers a new connection under key that reads in_fd and writes out_fd, buffered,
// replacing (without a flush) what was registered there. Null without memory.
Conn *conn_open(int key, int in_fd, int out_fd);
// Flushes (best effort) and forgets the connection registered under key; call before its
// descriptors are closed. The TLS object, if any, stays the transport's.
void conn_close(int key);

// The TLS object of the one registered connection that has one; null when none or
// several have one.
[[nodiscard]] SSL *conn_single_tls();

// The process's setting, which every connection takes when it is made: io_set_timeout
// and io_set_bwlimit change it on every registered connection too.
void io_set_timeout(unsigned seconds);
// Sets the send rate limit in bytes per second (0 = unlimited) and empties the bucket.
void io_set_bwlimit(uint64_t bytes_per_sec);

// Per-thread descriptor overrides for code that passes one descriptor for both ways (the
// stdio mode's 0 and 1); -1 means "use the connection's own". While set, a plain
// connection used from this thread reads read_fd and writes write_fd.
void io_set_fds(int read_fd, int write_fd);
// Reads the calling thread's overrides (for threads that adopt another thread's).
void io_get_fds(int *read_fd, int *write_fd);

// Bytes this process has written to and read from all its connections since it started.
void io_wire_counts(uint64_t *sent, uint64_t *received);
// Adds bytes that code wrote to a connection's descriptor itself to the process's count
// (Conn::count_sent also counts them for the connection).
void io_count_sent(uint64_t bytes);
// Bytes this process has received through framed reads so far, on every connection and
// thread (a connection process of the server serves one session).
[[nodiscard]] uint64_t io_bytes_received();
