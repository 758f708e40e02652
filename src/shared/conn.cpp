// The connection record: raw bytes through its descriptors or its TLS object, its
// buffers, rate limit and counters, and the registry that finds it by descriptor.
#include "shared/conn.h"

#include "shared/log.h"
#include "shared/tls_pump.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

namespace {

thread_local int io_read_fd = -1;
thread_local int io_write_fd = -1;

std::atomic<uint64_t> io_wire_sent{0};
std::atomic<uint64_t> io_wire_received{0};
std::atomic<uint64_t> g_bytes_received{0};

// The rate limit every new connection takes (io_set_bwlimit).
std::atomic<uint64_t> g_bwlimit{0};

// With a rate limit every write is at most this many bytes, so the sleep after each
// write stays short and even. Below 64 KiB/s a write is at most one second's worth, so
// the receiver never waits more than about a second for the next bytes.
constexpr size_t BW_PIECE_SIZE = 65536;
// The token bucket holds a second's worth of bytes divided by this (0.05 s).
constexpr uint64_t BW_BURST_DIVISOR = 20;

// OpenSSL counts in int; larger requests are split into calls of at most this size.
constexpr size_t SSL_MAX_CALL = size_t{1} << 30;

// A buffered connection's buffers are this large; payloads of at least IO_DIRECT_SIZE
// bytes are never copied into the output buffer: they go to the kernel in the same
// writev as the bytes buffered before them.
constexpr size_t IO_BUFFER_SIZE = 65536;
constexpr size_t IO_DIRECT_SIZE = 16384;

bool same_channel(const Conn::Channel &a, const Conn::Channel &b) {
    return a.ssl ? a.ssl == b.ssl : (!b.ssl && a.fd == b.fd);
}

void nap(int64_t nanoseconds) {
    struct timespec request;
    request.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    request.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    struct timespec remaining {};
    while (nanosleep(&request, &remaining) == -1) {
        if (errno != EINTR)
            break;
        request = remaining;
    }
}

// One write of the parts on a descriptor; returns the bytes written, or -1 with errno
// set (ETIMEDOUT after the timeout message). With a timeout the call never blocks for
// longer than it: a socket is written without waiting once poll has found room, a pipe
// in pieces of at most PIPE_BUF bytes, which the room poll reports always holds.
ssize_t fd_write(int fd, struct iovec *parts, int count, unsigned timeout) {
    if (!io_waits_bounded(timeout))
        return count == 1 ? write(fd, parts[0].iov_base, parts[0].iov_len)
                          : writev(fd, parts, count);
    for (;;) {
        if (!io_wait_ready(fd, POLLOUT, timeout)) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t result = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result >= 0)
            return result;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;
        if (errno != ENOTSOCK)
            return -1;
        size_t take = parts[0].iov_len < PIPE_BUF ? parts[0].iov_len : PIPE_BUF;
        do
            result = write(fd, parts[0].iov_base, take);
        while (result < 0 && errno == EINTR && !io_handshake_timed_out());
        return result;
    }
}

// One SSL_write of at most n bytes (TLS counts are int-sized). Returns the bytes
// written, or 0 or less on failure.
ssize_t tls_write(SSL *ssl, const uint8_t *data, size_t n) {
    int count = static_cast<int>(n > SSL_MAX_CALL ? SSL_MAX_CALL : n);
    ERR_clear_error();
    int result = SSL_write(ssl, data, count);
    if (result <= 0)
        tls_log_io_failure(ssl, result);
    return result;
}

// Hands the encrypted records waiting in the connection's write buffer to the kernel.
bool tls_flush(SSL *ssl) {
    if (BIO_flush(SSL_get_wbio(ssl)) > 0)
        return true;
    ERR_clear_error();
    return false;
}

// One SSL_read; returns the bytes read, 0 at the peer's close, or less than 0 on failure.
// A granted computation outlasts the timeout: the socket threads' waits within this read
// take the grant, or without them the peer's first bytes are awaited here.
ssize_t tls_read(SSL *ssl, uint8_t *data, size_t n, unsigned timeout) {
    bool granted = false;
    int64_t limit_ms = io_computation_limit_ms(timeout);
    if (limit_ms >= 0) {
        granted = tls_set_read_limit(ssl, limit_ms);
        if (granted) {
            io_computation_clear(); // this read's waits on the socket threads have it
        } else if (!SSL_has_pending(ssl) && SSL_get_rfd(ssl) >= 0 &&
                   !io_wait_ready(SSL_get_rfd(ssl), POLLIN, timeout)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    int count = static_cast<int>(n > SSL_MAX_CALL ? SSL_MAX_CALL : n);
    ERR_clear_error();
    int result = SSL_read(ssl, data, count);
    if (granted)
        (void)tls_set_read_limit(ssl, -1);
    if (result <= 0) {
        int error = SSL_get_error(ssl, result);
        tls_log_io_failure(ssl, result);
        return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    return result;
}

// A failed read or write: the timeout (a socket timeout ends a TLS call), a close the
// caller asked to hear of, or message.
void report_failure(bool reading, unsigned timeout, const char *message) {
    if (errno == ETIMEDOUT || (timeout != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        io_report_timeout(reading, timeout);
    else if (!io_noted_peer_close(false))
        log_message(LOG_LEVEL_ERROR, "%s", message);
}

} // namespace

void RateLimit::set(uint64_t bytes_per_sec) {
    limit_ = bytes_per_sec;
    // The bucket starts empty: the first bytes already wait their turn, so the first
    // second, too, carries no more than the limit (a full bucket would add a twentieth).
    tokens_ = 0;
    clock_gettime(CLOCK_MONOTONIC, &last_refill_);
}

size_t RateLimit::piece_size() const {
    if (limit_ == 0)
        return SIZE_MAX;
    return limit_ < BW_PIECE_SIZE ? static_cast<size_t>(limit_) : BW_PIECE_SIZE;
}

// The size of the token bucket in bytes: 1/BW_BURST_DIVISOR of a second at the limit.
int64_t RateLimit::capacity() const {
    uint64_t capacity = limit_ / BW_BURST_DIVISOR;
    if (capacity == 0)
        capacity = 1;
    return capacity > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(capacity);
}

void RateLimit::charge(size_t n) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed = (static_cast<int64_t>(now.tv_sec) - last_refill_.tv_sec) * 1000000000 +
                      (static_cast<int64_t>(now.tv_nsec) - last_refill_.tv_nsec);
    last_refill_ = now;
    // The bucket holds at most BW_BURST_DIVISOR-th of a second of bytes, so that no
    // burst after a pause lifts the rate over a second noticeably above the limit. The
    // refill is compared in double first: with a very high limit and a long pause it
    // does not fit in 64 bits.
    const int64_t full = capacity();
    double refill = static_cast<double>(elapsed) * static_cast<double>(limit_) / 1e9;
    int64_t tokens = full;
    if (refill < static_cast<double>(full - tokens_))
        tokens = tokens_ + static_cast<int64_t>(refill);
    if (tokens > full)
        tokens = full;
    tokens_ = tokens - static_cast<int64_t>(n);
    if (tokens_ >= 0)
        return;
    double seconds =
        (static_cast<double>(n) - static_cast<double>(tokens)) / static_cast<double>(limit_);
    nap(static_cast<int64_t>(seconds * 1e9));
    tokens_ = 0;
    clock_gettime(CLOCK_MONOTONIC, &last_refill_);
}

// The buffers of a buffered connection, allocated on first use. Only one thread at a
// time moves bytes on a connection, so they need no lock.
struct Conn::Buffers {
    uint8_t *in = nullptr; // read-ahead: bytes in_pos..in_len are unread
    size_t in_pos = 0;
    size_t in_len = 0;
    Channel in_channel{-1, nullptr};
    uint8_t *out = nullptr; // output: out_len bytes wait for out_channel
    size_t out_len = 0;
    Channel out_channel{-1, nullptr};

    Buffers() = default;
    Buffers(const Buffers &) = delete;
    Buffers &operator=(const Buffers &) = delete;
    ~Buffers() {
        std::free(in);
        std::free(out);
    }
};

Conn::Conn(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd), timeout_(io_get_timeout()) {
    rate_.set(g_bwlimit.load(std::memory_order_relaxed));
}

Conn::~Conn() { delete buffers_; }

void Conn::reset(bool buffered) {
    delete buffers_;
    buffers_ = buffered ? new (std::nothrow) Buffers() : nullptr;
    sent_.store(0, std::memory_order_relaxed);
    received_.store(0, std::memory_order_relaxed);
}

void Conn::count_sent(uint64_t bytes) {
    sent_.fetch_add(bytes, std::memory_order_relaxed);
    io_wire_sent.fetch_add(bytes, std::memory_order_relaxed);
}

// A TLS connection ignores the overrides: every byte goes through its TLS object.
Conn::Channel Conn::write_channel() const {
    return Channel{tls_ ? -1 : (io_write_fd != -1 ? io_write_fd : out_fd_), tls_};
}

Conn::Channel Conn::read_channel() const {
    return Channel{tls_ ? -1 : (io_read_fd != -1 ? io_read_fd : in_fd_), tls_};
}

ssize_t Conn::read_some(const Channel &channel, uint8_t *data, size_t n) {
    if (channel.ssl)
        return tls_read(channel.ssl, data, n, timeout());
    ssize_t result;
    do {
        if (!io_wait_ready(channel.fd, POLLIN, timeout())) {
            errno = ETIMEDOUT;
            return -1;
        }
        result = read(channel.fd, data, n);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Writes the bytes of head and then those of body completely, in as few calls as the
// channel accepts (a descriptor gets both in one writev). With a rate limit no call
// carries more than the limiter's piece and each is charged to it. False after logging
// "Could not send data".
bool Conn::write_all(const Channel &channel, const uint8_t *head, size_t head_size,
                     const uint8_t *body, size_t body_size) {
    while (head_size + body_size > 0) {
        size_t limit = rate_.piece_size();
        ssize_t result;
        errno = 0; // a failure below is told apart by its own error number
        if (channel.ssl) {
            result = head_size > 0 ? tls_write(channel.ssl, head, std::min(head_size, limit))
                                   : tls_write(channel.ssl, body, std::min(body_size, limit));
        } else {
            struct iovec parts[2];
            int count = 0;
            size_t head_take = std::min(head_size, limit);
            size_t body_take = std::min(body_size, limit - head_take);
            if (head_take > 0)
                parts[count++] = {const_cast<uint8_t *>(head), head_take};
            if (body_take > 0)
                parts[count++] = {const_cast<uint8_t *>(body), body_take};
            result = fd_write(channel.fd, parts, count, timeout());
        }
        // With a rate limit every piece leaves at once, so that the pace stays even.
        if (result > 0 && channel.ssl && rate_.limit() != 0 && !tls_flush(channel.ssl))
            result = -1;
        if (result <= 0) {
            report_failure(false, timeout(), "Could not send data");
            return false;
        }
        count_sent(static_cast<uint64_t>(result));
        if (rate_.limit() != 0)
            rate_.charge(static_cast<size_t>(result));
        size_t written = static_cast<size_t>(result);
        size_t from_head = std::min(written, head_size);
        head += from_head;
        head_size -= from_head;
        written -= from_head;
        body += written;
        body_size -= written;
    }
    // TLS records wait in the write buffer in front of the socket until here.
    if (channel.ssl && rate_.limit() == 0 && !tls_flush(channel.ssl)) {
        log_message(LOG_LEVEL_ERROR, "Could not send data");
        return false;
    }
    return true;
}

// Hands the pending output to the kernel; the buffer is empty afterwards either way.
bool Conn::flush_buffers() {
    if (!buffers_ || buffers_->out_len == 0)
        return true;
    size_t pending = buffers_->out_len;
    buffers_->out_len = 0;
    return write_all(buffers_->out_channel, buffers_->out, pending, nullptr, 0);
}

bool Conn::flush() { return flush_buffers(); }

bool Conn::send(const void *data, size_t size) {
    Channel channel = write_channel();
    const auto *bytes = static_cast<const uint8_t *>(data);
    Buffers *b = buffers_;
    if (!b)
        return write_all(channel, bytes, size, nullptr, 0);
    // Pending bytes of another channel (another thread's override) go out first.
    if (b->out_len > 0 && !same_channel(b->out_channel, channel) && !flush_buffers())
        return false;
    if (!b->out)
        b->out = static_cast<uint8_t *>(std::malloc(IO_BUFFER_SIZE));
    if (size < IO_DIRECT_SIZE && b->out && b->out_len + size <= IO_BUFFER_SIZE) {
        if (size > 0)
            std::memcpy(b->out + b->out_len, bytes, size);
        b->out_len += size;
        b->out_channel = channel;
        return b->out_len < IO_BUFFER_SIZE || flush_buffers();
    }
    size_t pending = b->out_len;
    b->out_len = 0;
    return write_all(channel, b->out, pending, bytes, size);
}

// Reads into data (or, for a short request of a buffered connection, ahead into its
// buffer) until size bytes arrived; false after logging why.
bool Conn::receive(void *data, size_t size) {
    Channel channel = read_channel();
    auto *bytes = static_cast<uint8_t *>(data);
    size_t received = 0;
    Buffers *b = buffers_;
    if (b && b->in_pos < b->in_len) {
        if (same_channel(b->in_channel, channel)) {
            size_t take = std::min(b->in_len - b->in_pos, size);
            std::memcpy(bytes, b->in + b->in_pos, take);
            b->in_pos += take;
            received = take;
        } else {
            b->in_pos = b->in_len = 0; // read ahead from another channel
        }
    }
    while (received < size) {
        // The peer may be waiting for what we buffered before it answers.
        if (b && !flush_buffers())
            return false;
        size_t wanted = size - received;
        if (b && !b->in && wanted < IO_BUFFER_SIZE)
            b->in = static_cast<uint8_t *>(std::malloc(IO_BUFFER_SIZE));
        bool read_ahead = b && b->in && wanted < IO_BUFFER_SIZE;
        errno = 0; // a failure below is told apart by its own error number
        ssize_t result = read_ahead ? read_some(channel, b->in, IO_BUFFER_SIZE)
                                    : read_some(channel, bytes + received, wanted);
        if (result == 0) {
            if (!io_noted_peer_close(true))
                log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
            return false;
        }
        if (result < 0) {
            report_failure(true, timeout(), "Could not receive bytes");
            return false;
        }
        size_t got = static_cast<size_t>(result);
        received_.fetch_add(got, std::memory_order_relaxed);
        io_wire_received.fetch_add(got, std::memory_order_relaxed);
        if (read_ahead) {
            size_t take = std::min(got, wanted);
            std::memcpy(bytes + received, b->in, take);
            b->in_channel = channel;
            b->in_pos = take;
            b->in_len = got;
            got = take;
        }
        received += got;
    }
    g_bytes_received.fetch_add(received, std::memory_order_relaxed);
    return true;
}

bool Conn::input_waiting() {
    if (buffers_ && buffers_->in_pos < buffers_->in_len)
        return true;
    Channel channel = read_channel();
    if (channel.ssl)
        return SSL_pending(channel.ssl) > 0;
    int available = 0;
    return ioctl(channel.fd, FIONREAD, &available) == 0 && available > 0;
}

bool Conn::peer_sent_more() {
    if (input_waiting())
        return true;
    Channel channel = read_channel();
    uint8_t byte = 0;
    int wait_ms = timeout() != 0 && timeout() < 10 ? static_cast<int>(timeout()) * 1000 : 10000;
    if (channel.ssl) {
        // The socket threads' wait is bounded as an answer's is; a peer that closes gives
        // 0 at once.
        io_answer_within(wait_ms);
        ERR_clear_error();
        int result = SSL_read(channel.ssl, &byte, 1);
        ERR_clear_error();
        io_answer_end();
        return result > 0;
    }
    struct pollfd entry {
        channel.fd, POLLIN, 0
    };
    int ready;
    do
        ready = poll(&entry, 1, wait_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    ssize_t n;
    do
        n = read(channel.fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

namespace {

// Every registered connection by its key. Lookups take the mutex; the records themselves
// are used by one thread at a time.
std::mutex registry_mutex;
std::unordered_map<int, std::unique_ptr<Conn>> *registry = nullptr;

// Registers conn under key (the caller holds the mutex); false without memory.
bool registry_put(int key, std::unique_ptr<Conn> conn) {
    try {
        if (!registry)
            registry = new std::unordered_map<int, std::unique_ptr<Conn>>();
        (*registry)[key] = std::move(conn);
        return true;
    } catch (const std::bad_alloc &) {
        if (registry)
            registry->erase(key);
        return false;
    }
}

} // namespace

Conn *conn_find(int fd) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!registry)
        return nullptr;
    auto it = registry->find(fd);
    return it == registry->end() ? nullptr : it->second.get();
}

Conn &conn_of(int fd) {
    {
        // Found, or made and registered under the same lock: two threads that meet a
        // new descriptor at once share one record.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (registry) {
            auto it = registry->find(fd);
            if (it != registry->end())
                return *it->second;
        }
        std::unique_ptr<Conn> made(new (std::nothrow) Conn(fd, fd));
        Conn *conn = made.get();
        if (conn && registry_put(fd, std::move(made)))
            return *conn;
    }
    // Without memory: a plain record of this thread, pointed at fd for this call.
    thread_local Conn stand_in(-1, -1);
    stand_in.~Conn();
    new (&stand_in) Conn(fd, fd);
    return stand_in;
}

Conn *conn_open(int key, int in_fd, int out_fd) {
    std::unique_ptr<Conn> made(new (std::nothrow) Conn(in_fd, out_fd));
    if (!made)
        return nullptr;
    made->reset(true);
    Conn *conn = made.get();
    std::lock_guard<std::mutex> lock(registry_mutex);
    return registry_put(key, std::move(made)) ? conn : nullptr;
}

void conn_close(int key) {
    std::unique_ptr<Conn> conn;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!registry)
            return;
        auto it = registry->find(key);
        if (it == registry->end())
            return;
        conn = std::move(it->second);
        registry->erase(it);
    }
    (void)conn->flush();
}

SSL *conn_single_tls() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    SSL *found = nullptr;
    if (registry)
        for (auto &entry : *registry)
            if (SSL *ssl = entry.second->tls()) {
                if (found && found != ssl)
                    return nullptr;
                found = ssl;
            }
    return found;
}

void io_set_timeout(unsigned seconds) {
    io_set_timeout_setting(seconds);
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (registry)
        for (auto &entry : *registry)
            entry.second->set_timeout(seconds);
}

void io_set_bwlimit(uint64_t bytes_per_sec) {
    g_bwlimit.store(bytes_per_sec, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (registry)
        for (auto &entry : *registry)
            entry.second->rate().set(bytes_per_sec);
}

void io_set_fds(int read_fd, int write_fd) {
    io_read_fd = read_fd;
    io_write_fd = write_fd;
}

void io_get_fds(int *read_fd, int *write_fd) {
    if (read_fd)
        *read_fd = io_read_fd;
    if (write_fd)
        *write_fd = io_write_fd;
}

void io_wire_counts(uint64_t *sent, uint64_t *received) {
    if (sent)
        *sent = io_wire_sent.load(std::memory_order_relaxed);
    if (received)
        *received = io_wire_received.load(std::memory_order_relaxed);
}

void io_count_sent(uint64_t bytes) { io_wire_sent.fetch_add(bytes, std::memory_order_relaxed); }

uint64_t io_bytes_received() { return g_bytes_received.load(std::memory_order_relaxed); }
