// Framed I/O on a descriptor or a TLS connection, with the rate limit and the timeouts.
#include "shared/protocol.h"

#include "shared/log.h"
#include "shared/transport_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

SSL *io_ssl = nullptr;

std::atomic<uint64_t> io_wire_sent{0};
std::atomic<uint64_t> io_wire_received{0};
std::atomic<uint64_t> g_bytes_received{0};

uint64_t io_bwlimit = 0;
int64_t bw_tokens = 0;
struct timespec bw_last_refill {};

// With a rate limit every write is at most this many bytes, so the sleep after each
// write stays short and even. Below 64 KiB/s a write is at most one second's worth, so
// the receiver never waits more than about a second for the next bytes.
constexpr size_t BW_PIECE_SIZE = 65536;
// The token bucket holds a second's worth of bytes divided by this (0.05 s).
constexpr uint64_t BW_BURST_DIVISOR = 20;

// Seconds a read or write may make no progress; 0 waits forever.
unsigned io_timeout = 0;

// The handshake deadline (monotonic nanoseconds, 0 = none) and its length in seconds.
int64_t handshake_deadline = 0;
unsigned handshake_seconds = 0;
// Set by SIGALRM when the handshake deadline passed; interrupts a blocked TLS handshake.
volatile sig_atomic_t handshake_expired = 0;
// The timeout message of this process has been logged.
bool timeout_reported = false;
// Extra milliseconds the next wait of this thread for input may last (a peer computing).
thread_local int64_t computation_allowance_ms = 0;
// io_expect_first_answer: while set, a close or reset by the peer is noted, not logged.
thread_local bool quiet_peer_close = false;
thread_local bool peer_closed = false;

// True (and noted) when the failure in errno (or an end of stream, eof) is the peer's
// close and the caller asked to hear of it itself.
bool noted_peer_close(bool eof) {
    if (!quiet_peer_close || !(eof || errno == ECONNRESET || errno == EPIPE))
        return false;
    peer_closed = true;
    return true;
}
// The end of the answer this thread waits for (monotonic nanoseconds, 0 = none), and its
// length in milliseconds for the message.
thread_local int64_t answer_deadline = 0;
thread_local int64_t answer_ms = 0;

// The longest a wait for events may last without progress: the timeout, plus what
// io_allow_computation granted when waiting for input.
int64_t wait_limit_ms(short events) {
    int64_t limit = int64_t{io_timeout} * 1000;
    if (events == POLLIN)
        limit += computation_allowance_ms;
    return limit < INT32_MAX ? limit : INT32_MAX;
}

int64_t monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void on_handshake_alarm(int) { handshake_expired = 1; }

bool handshake_timed_out() {
    return handshake_expired || (handshake_deadline != 0 && monotonic_ns() >= handshake_deadline);
}

bool answer_timed_out() { return answer_deadline != 0 && monotonic_ns() >= answer_deadline; }

// Logs (once per process) why the connection ends: the handshake deadline, an answer
// that did not arrive whole in time, or no progress for the timeout.
void report_timeout(bool reading) {
    if (timeout_reported)
        return;
    timeout_reported = true;
    if (reading && answer_timed_out())
        log_message(LOG_LEVEL_ERROR,
                    "Connection timed out: the peer's answer did not arrive whole within %lld "
                    "seconds (see --timeout)",
                    static_cast<long long>((answer_ms + 999) / 1000));
    else if (handshake_timed_out())
        log_message(LOG_LEVEL_ERROR,
                    "Connection timed out: the handshake did not complete within %u seconds "
                    "(--timeout)",
                    handshake_seconds);
    else
        log_message(LOG_LEVEL_ERROR,
                    "Connection timed out: the peer %s for %u seconds (see --timeout)",
                    reading ? "sent nothing" : "accepted no data", io_timeout);
}

// Sets the receive and send timeouts of a socket (also bounding TLS reads and writes,
// connect and the TLS handshake); not a socket: nothing to do.
void set_socket_timeouts(int fd, unsigned seconds) {
    if (fd < 0)
        return;
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(seconds);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Waits until fd is ready for events, within the timeout and the handshake deadline.
// Returns false after logging the timeout message. Without either limit it returns true
// at once and the following call simply blocks.
bool wait_ready(int fd, short events) {
    if (io_timeout == 0 && handshake_deadline == 0)
        return true;
    for (;;) {
        if (handshake_timed_out()) {
            report_timeout(events == POLLIN);
            return false;
        }
        int64_t wait_ms = io_timeout != 0 ? wait_limit_ms(events) : INT32_MAX;
        if (handshake_deadline != 0) {
            int64_t left_ms = (handshake_deadline - monotonic_ns() + 999999) / 1000000;
            if (left_ms < wait_ms)
                wait_ms = left_ms;
        }
        if (events == POLLIN && answer_deadline != 0) {
            int64_t left_ms = io_answer_left_ms();
            if (left_ms == 0) {
                report_timeout(true);
                return false;
            }
            if (left_ms < wait_ms)
                wait_ms = left_ms;
        }
        struct pollfd entry {
            fd, events, 0
        };
        int ready = poll(&entry, 1, static_cast<int>(wait_ms));
        if (events == POLLIN && ready >= 0)
            computation_allowance_ms = 0; // the peer answered, or the wait ends here
        if (ready > 0)
            return true; // readable, writable, or an error the next call reports
        if (ready == 0 && !handshake_timed_out()) {
            report_timeout(events == POLLIN);
            return false;
        }
        if (ready < 0 && errno != EINTR)
            return true; // let the read or write itself report the failure
    }
}

// One write of the parts on a descriptor; returns the bytes written, or -1 with errno
// set (ETIMEDOUT after the timeout message). With a timeout the call never blocks for
// longer than it: a socket is written without waiting once poll has found room, a pipe
// in pieces of at most PIPE_BUF bytes, which the room poll reports always holds.
ssize_t fd_write(int fd, struct iovec *parts, int count) {
    if (io_timeout == 0 && handshake_deadline == 0)
        return count == 1 ? write(fd, parts[0].iov_base, parts[0].iov_len)
                          : writev(fd, parts, count);
    for (;;) {
        if (!wait_ready(fd, POLLOUT)) {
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
        while (result < 0 && errno == EINTR && !handshake_timed_out());
        return result;
    }
}

// Buffers for received strings and blocks start at this size and double as bytes
// arrive, so a length prefix alone never reserves more than this.
constexpr size_t RECEIVE_INITIAL_BUFFER = size_t{1} << 20;
// Bytes of a refused string or block that reach the log.
constexpr size_t REFUSED_PREFIX_LENGTH = 32;

// OpenSSL counts in int; larger requests are split into calls of at most this size.
constexpr size_t SSL_MAX_CALL = size_t{1} << 30;

int io_fd_for_read(int fd) { return io_read_fd != -1 ? io_read_fd : fd; }
int io_fd_for_write(int fd) { return io_write_fd != -1 ? io_write_fd : fd; }

void bw_sleep(int64_t nanoseconds) {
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

// The size of the token bucket in bytes: 1/BW_BURST_DIVISOR of a second at the limit.
int64_t bw_capacity() {
    uint64_t capacity = io_bwlimit / BW_BURST_DIVISOR;
    if (capacity == 0)
        capacity = 1;
    return capacity > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(capacity);
}

// Charges n written bytes to the token bucket and sleeps off any debt.
void bw_throttle(size_t n) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed = (static_cast<int64_t>(now.tv_sec) - bw_last_refill.tv_sec) * 1000000000 +
                      (static_cast<int64_t>(now.tv_nsec) - bw_last_refill.tv_nsec);
    bw_last_refill = now;
    // The bucket holds at most BW_BURST_DIVISOR-th of a second of bytes, so that no
    // burst after a pause lifts the rate over a second noticeably above the limit. The
    // refill is compared in double first: with a very high limit and a long pause it
    // does not fit in 64 bits.
    const int64_t capacity = bw_capacity();
    double refill = static_cast<double>(elapsed) * static_cast<double>(io_bwlimit) / 1e9;
    int64_t tokens = capacity;
    if (refill < static_cast<double>(capacity - bw_tokens))
        tokens = bw_tokens + static_cast<int64_t>(refill);
    if (tokens > capacity)
        tokens = capacity;
    bw_tokens = tokens - static_cast<int64_t>(n);
    if (bw_tokens >= 0)
        return;
    double seconds =
        (static_cast<double>(n) - static_cast<double>(tokens)) / static_cast<double>(io_bwlimit);
    bw_sleep(static_cast<int64_t>(seconds * 1e9));
    bw_tokens = 0;
    clock_gettime(CLOCK_MONOTONIC, &bw_last_refill);
}

// Where bytes travel: the TLS connection when one is registered, else a descriptor.
struct Channel {
    int fd;
    SSL *ssl;
};

bool same_channel(const Channel &a, const Channel &b) {
    return a.ssl ? a.ssl == b.ssl : (!b.ssl && a.fd == b.fd);
}

Channel write_channel(int fd) { return Channel{io_ssl ? -1 : io_fd_for_write(fd), io_ssl}; }
Channel read_channel(int fd) { return Channel{io_ssl ? -1 : io_fd_for_read(fd), io_ssl}; }

// Per-connection buffers of a registered connection. Only one thread at a time moves
// bytes on a connection, so a Connection itself needs no lock; the table does.
constexpr size_t IO_BUFFER_SIZE = 65536;
// Payloads of at least this many bytes are never copied into the output buffer: they go
// to the kernel in the same writev as the bytes buffered before them.
constexpr size_t IO_DIRECT_SIZE = 16384;

struct Connection {
    uint8_t *in = nullptr; // read-ahead: bytes in_pos..in_len are unread
    size_t in_pos = 0;
    size_t in_len = 0;
    Channel in_channel{-1, nullptr};
    uint8_t *out = nullptr; // output: out_len bytes wait for out_channel
    size_t out_len = 0;
    Channel out_channel{-1, nullptr};

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        std::free(in);
        std::free(out);
    }
};

std::mutex connections_mutex;
std::unordered_map<int, std::unique_ptr<Connection>> *connections = nullptr;

// The buffers of a registered connection, or null for an unbuffered descriptor.
Connection *find_connection(int fd) {
    std::lock_guard<std::mutex> lock(connections_mutex);
    if (!connections)
        return nullptr;
    auto it = connections->find(fd);
    return it == connections->end() ? nullptr : it->second.get();
}

// One write call on the channel of at most n bytes (TLS counts are int-sized). Returns
// the bytes written, or 0 or less on failure.
ssize_t channel_write(const Channel &channel, const uint8_t *data, size_t n) {
    if (channel.ssl) {
        int count = static_cast<int>(n > SSL_MAX_CALL ? SSL_MAX_CALL : n);
        ERR_clear_error();
        int result = SSL_write(channel.ssl, data, count);
        if (result <= 0)
            tls_log_io_failure(channel.ssl, result);
        return result;
    }
    return write(channel.fd, data, n);
}

// Hands the encrypted records waiting in the connection's write buffer to the kernel.
bool ssl_flush(SSL *ssl) {
    if (BIO_flush(SSL_get_wbio(ssl)) > 0)
        return true;
    ERR_clear_error();
    return false;
}

// One read call on the channel; returns the bytes read, 0 at the peer's close, or less
// than 0 on failure. A read interrupted by a signal handler is repeated.
ssize_t channel_read(const Channel &channel, uint8_t *data, size_t n) {
    if (channel.ssl) {
        // A granted computation outlasts the timeout: the socket threads' waits within this
        // read take the grant, or without them the peer's first bytes are awaited here.
        bool granted = false;
        if (computation_allowance_ms > 0 && io_timeout != 0) {
            granted = tls_set_read_limit(channel.ssl, wait_limit_ms(POLLIN));
            if (granted) {
                computation_allowance_ms = 0; // this read's waits on the socket threads have it
            } else if (!SSL_has_pending(channel.ssl) && SSL_get_rfd(channel.ssl) >= 0 &&
                       !wait_ready(SSL_get_rfd(channel.ssl), POLLIN)) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
        int count = static_cast<int>(n > SSL_MAX_CALL ? SSL_MAX_CALL : n);
        ERR_clear_error();
        int result = SSL_read(channel.ssl, data, count);
        if (granted)
            (void)tls_set_read_limit(channel.ssl, -1);
        if (result <= 0) {
            int error = SSL_get_error(channel.ssl, result);
            tls_log_io_failure(channel.ssl, result);
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        return result;
    }
    ssize_t result;
    do {
        if (!wait_ready(channel.fd, POLLIN)) {
            errno = ETIMEDOUT;
            return -1;
        }
        result = read(channel.fd, data, n);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Writes the bytes of head and then those of body completely, in as few calls as the
// channel accepts (a descriptor gets both in one writev). With a rate limit no call
// carries more than BW_PIECE_SIZE bytes and each is charged to the limiter. False after
// logging "Could not send data".
bool channel_write_all(const Channel &channel, const uint8_t *head, size_t head_size,
                       const uint8_t *body, size_t body_size) {
    while (head_size + body_size > 0) {
        size_t limit = SIZE_MAX;
        if (io_bwlimit != 0)
            limit = io_bwlimit < BW_PIECE_SIZE ? static_cast<size_t>(io_bwlimit) : BW_PIECE_SIZE;
        ssize_t result;
        errno = 0; // a failure below is told apart by its own error number
        if (channel.ssl) {
            if (head_size > 0)
                result = channel_write(channel, head, head_size < limit ? head_size : limit);
            else
                result = channel_write(channel, body, body_size < limit ? body_size : limit);
        } else {
            struct iovec parts[2];
            int count = 0;
            size_t head_take = head_size < limit ? head_size : limit;
            size_t body_take = body_size < limit - head_take ? body_size : limit - head_take;
            if (head_take > 0)
                parts[count++] = {const_cast<uint8_t *>(head), head_take};
            if (body_take > 0)
                parts[count++] = {const_cast<uint8_t *>(body), body_take};
            result = fd_write(channel.fd, parts, count);
        }
        // With a rate limit every piece leaves at once, so that the pace stays even.
        if (result > 0 && channel.ssl && io_bwlimit != 0 && !ssl_flush(channel.ssl))
            result = -1;
        if (result <= 0) {
            if (errno == ETIMEDOUT ||
                (io_timeout != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                report_timeout(false); // a socket timeout ended a TLS write
            else if (!noted_peer_close(false))
                log_message(LOG_LEVEL_ERROR, "Could not send data");
            return false;
        }
        io_wire_sent.fetch_add(static_cast<uint64_t>(result), std::memory_order_relaxed);
        if (io_bwlimit != 0)
            bw_throttle(static_cast<size_t>(result));
        size_t written = static_cast<size_t>(result);
        size_t from_head = written < head_size ? written : head_size;
        head += from_head;
        head_size -= from_head;
        written -= from_head;
        body += written;
        body_size -= written;
    }
    // TLS records wait in the write buffer in front of the socket until here.
    if (channel.ssl && io_bwlimit == 0 && !ssl_flush(channel.ssl)) {
        log_message(LOG_LEVEL_ERROR, "Could not send data");
        return false;
    }
    return true;
}

// Hands the connection's pending output to the kernel; the buffer is empty afterwards
// either way.
bool connection_flush(Connection *connection) {
    if (connection->out_len == 0)
        return true;
    size_t pending = connection->out_len;
    connection->out_len = 0;
    return channel_write_all(connection->out_channel, connection->out, pending, nullptr, 0);
}

// Reads a u64 length prefix and then that many bytes into a buffer that grows as the
// bytes arrive. extra bytes beyond the length are allocated at the end (for a
// terminating zero). Returns a malloc'ed buffer or null; *length gets the prefix.
uint8_t *receive_prefixed(int fd, size_t extra, uint64_t *length) {
    uint64_t announced = 0;
    if (!receive_n_data(fd, &announced, sizeof announced))
        return nullptr;
    *length = announced;
    if (announced > SIZE_MAX - extra)
        return nullptr; // no buffer of that size can exist; the body stays unread
    size_t total = static_cast<size_t>(announced);
    size_t capacity = total < RECEIVE_INITIAL_BUFFER ? total : RECEIVE_INITIAL_BUFFER;
    auto *buffer = static_cast<uint8_t *>(std::malloc(capacity + extra ? capacity + extra : 1));
    if (!buffer)
        return nullptr;
    size_t received = 0;
    while (received < total) {
        if (received == capacity) {
            size_t grown = capacity > (total - capacity) ? total : capacity * 2;
            auto *larger = static_cast<uint8_t *>(std::realloc(buffer, grown + extra));
            if (!larger) {
                std::free(buffer);
                return nullptr;
            }
            buffer = larger;
            capacity = grown;
        }
        if (!receive_n_data(fd, buffer + received, capacity - received)) {
            std::free(buffer);
            return nullptr;
        }
        received = capacity;
    }
    return buffer;
}

} // namespace

const char *status_to_string(Status status) {
    switch (status) {
    case STATUS_OK:
        return "OK";
    case STATUS_ERROR:
        return "ERROR";
    case STATUS_FINISHED:
        return "FINISHED";
    case STATUS_NEXT:
        return "NEXT";
    case STATUS_CHUNK:
        return "CHUNK";
    case STATUS_MANIFEST:
        return "MANIFEST";
    case STATUS_CHECK:
        return "CHECK";
    case STATUS_DELTA_SIGNATURE:
        return "DELTA_SIGNATURE";
    case STATUS_DELTA_DATA:
        return "DELTA_DATA";
    case STATUS_DIRECTORY:
        return "DIRECTORY";
    case STATUS_SYMLINK:
        return "SYMLINK";
    case STATUS_METADATA:
        return "METADATA";
    case STATUS_CHECK_BATCH:
        return "CHECK_BATCH";
    case STATUS_LEFT_OUT:
        return "LEFT_OUT";
    case STATUS_PARTIAL:
        return "PARTIAL";
    case STATUS_RESUME:
        return "RESUME";
    case STATUS_REFUSED:
        return "REFUSED";
    case STATUS_REPORT:
        return "REPORT";
    case STATUS_CHECK_BATCH_SUM:
        return "CHECK_BATCH_SUM";
    case STATUS_SESSION_OPTIONS:
        return "SESSION_OPTIONS";
    case STATUS_PULL:
        return "PULL";
    default:
        return "UNKNOWN";
    }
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

void io_set_ssl(SSL *ssl) { io_ssl = ssl; }

SSL *io_get_ssl() { return io_ssl; }

void io_set_bwlimit(uint64_t bytes_per_sec) {
    io_bwlimit = bytes_per_sec;
    // The bucket starts empty: the first bytes already wait their turn, so the first
    // second, too, carries no more than the limit (a full bucket would add a twentieth).
    bw_tokens = 0;
    clock_gettime(CLOCK_MONOTONIC, &bw_last_refill);
}

void io_set_timeout(unsigned seconds) {
    io_timeout = seconds;
    timeout_reported = false;
}

unsigned io_get_timeout() { return io_timeout; }

void io_allow_computation(uint64_t bytes) {
    if (io_timeout == 0)
        return;
    uint64_t ms = bytes / (IO_COMPUTE_BYTES_PER_SECOND / 1000);
    computation_allowance_ms = ms < INT32_MAX ? static_cast<int64_t>(ms) : INT32_MAX;
}

void io_answer_begin() {
    if (io_timeout == 0)
        return;
    answer_ms = int64_t{io_timeout} * 1000 * IO_ANSWER_TIMEOUT_FACTOR + computation_allowance_ms;
    answer_deadline = monotonic_ns() + answer_ms * 1000000;
}

IoAnswerBound::IoAnswerBound(int fd) {
    (void)io_flush(fd); // a failure here fails the read that follows too
    io_answer_begin();
}

void io_answer_extend(uint64_t bytes) {
    if (answer_deadline == 0)
        return;
    uint64_t ms = std::min<uint64_t>(bytes / (IO_ANSWER_MIN_BYTES_PER_SECOND / 1000), INT32_MAX);
    answer_ms += static_cast<int64_t>(ms);
    answer_deadline += static_cast<int64_t>(ms) * 1000000;
}

void io_answer_end() {
    answer_deadline = 0;
    answer_ms = 0;
}

int64_t io_answer_left_ms() {
    if (answer_deadline == 0)
        return -1;
    int64_t left = (answer_deadline - monotonic_ns() + 999999) / 1000000;
    return left > 0 ? left : 0;
}

bool io_input_waiting(int fd) {
    Connection *connection = find_connection(fd);
    if (connection && connection->in_pos < connection->in_len)
        return true;
    Channel channel = read_channel(fd);
    if (channel.ssl)
        return SSL_pending(channel.ssl) > 0;
    int available = 0;
    return ioctl(channel.fd, FIONREAD, &available) == 0 && available > 0;
}

bool io_peer_sent_more(int fd) {
    if (io_input_waiting(fd))
        return true;
    Channel channel = read_channel(fd);
    uint8_t byte = 0;
    int wait_ms = io_timeout != 0 && io_timeout < 10 ? static_cast<int>(io_timeout) * 1000 : 10000;
    if (channel.ssl) {
        // The socket threads' wait is bounded as an answer's is; a peer that closes gives
        // 0 at once.
        answer_ms = wait_ms;
        answer_deadline = monotonic_ns() + int64_t{wait_ms} * 1000000;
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

void handshake_begin(int fd, bool interrupt, unsigned seconds) {
    handshake_seconds = seconds;
    handshake_expired = 0;
    timeout_reported = false;
    handshake_deadline = monotonic_ns() + int64_t{handshake_seconds} * 1000000000;
    // A second more on the socket, so that the deadline, not the socket, ends a handshake.
    set_socket_timeouts(fd, handshake_seconds + 1);
    if (interrupt) {
        struct sigaction on_alarm {};
        on_alarm.sa_handler = on_handshake_alarm; // no SA_RESTART: blocked calls return
        sigemptyset(&on_alarm.sa_mask);
        sigaction(SIGALRM, &on_alarm, nullptr);
        alarm(handshake_seconds);
    }
}

} // namespace

void io_expect_first_answer(bool expecting) {
    quiet_peer_close = expecting;
    peer_closed = false;
}

bool io_peer_closed() { return peer_closed; }

void io_handshake_begin(int fd, bool interrupt) {
    if (io_timeout == 0)
        return;
    handshake_begin(fd, interrupt,
                    io_timeout < IO_HANDSHAKE_MAX_SECONDS ? io_timeout : IO_HANDSHAKE_MAX_SECONDS);
}

void io_handshake_begin_within(int fd, bool interrupt, unsigned max_seconds) {
    if (max_seconds == 0)
        return;
    handshake_begin(fd, interrupt,
                    io_timeout != 0 && io_timeout < max_seconds ? io_timeout : max_seconds);
}

void io_handshake_end(int fd) {
    if (handshake_deadline != 0) {
        alarm(0);
        handshake_deadline = 0;
        handshake_expired = 0;
        set_socket_timeouts(fd, io_timeout);
    }
    // No alarm is pending any more: a TLS connection may take threads of its own.
    tls_start_socket_threads(io_ssl);
}

bool io_handshake_check_expired() {
    if (handshake_deadline == 0 || !handshake_timed_out())
        return false;
    report_timeout(true);
    return true;
}

void io_buffer_connection(int fd) {
    auto *connection = new (std::nothrow) Connection();
    if (!connection)
        return;
    std::unique_ptr<Connection> owner(connection);
    std::lock_guard<std::mutex> lock(connections_mutex);
    try {
        if (!connections)
            connections = new std::unordered_map<int, std::unique_ptr<Connection>>();
        (*connections)[fd] = std::move(owner);
    } catch (const std::bad_alloc &) {
        // Stays (or becomes) unbuffered.
        if (connections)
            connections->erase(fd);
    }
}

bool io_flush(int fd) {
    Connection *connection = find_connection(fd);
    return connection ? connection_flush(connection) : true;
}

void io_release(int fd) {
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        if (!connections)
            return;
        auto it = connections->find(fd);
        if (it == connections->end())
            return;
        connection = std::move(it->second);
        connections->erase(it);
    }
    (void)connection_flush(connection.get());
}

void io_wire_counts(uint64_t *sent, uint64_t *received) {
    if (sent)
        *sent = io_wire_sent.load(std::memory_order_relaxed);
    if (received)
        *received = io_wire_received.load(std::memory_order_relaxed);
}

void io_count_sent(uint64_t bytes) { io_wire_sent.fetch_add(bytes, std::memory_order_relaxed); }

bool send_n_data(int fd, const void *data, size_t data_size) {
    log_message(LOG_LEVEL_DEBUG, "    Sending n Data: %zu", data_size);
    Channel channel = write_channel(fd);
    const auto *bytes = static_cast<const uint8_t *>(data);
    Connection *connection = find_connection(fd);
    bool ok;
    if (!connection) {
        ok = channel_write_all(channel, bytes, data_size, nullptr, 0);
    } else {
        // Pending bytes of another channel (another thread's override) go out first.
        if (connection->out_len > 0 && !same_channel(connection->out_channel, channel) &&
            !connection_flush(connection))
            return false;
        if (!connection->out)
            connection->out = static_cast<uint8_t *>(std::malloc(IO_BUFFER_SIZE));
        if (data_size < IO_DIRECT_SIZE && connection->out &&
            connection->out_len + data_size <= IO_BUFFER_SIZE) {
            if (data_size > 0)
                std::memcpy(connection->out + connection->out_len, bytes, data_size);
            connection->out_len += data_size;
            connection->out_channel = channel;
            ok = connection->out_len < IO_BUFFER_SIZE || connection_flush(connection);
        } else {
            size_t pending = connection->out_len;
            connection->out_len = 0;
            ok = channel_write_all(channel, connection->out, pending, bytes, data_size);
        }
    }
    if (!ok)
        return false;
    log_message(LOG_LEVEL_DEBUG, "    Send n Data: %zu", data_size);
    return true;
}

bool receive_n_data(int fd, void *data, size_t data_size) {
    log_message(LOG_LEVEL_DEBUG, "    Receiving n Data: %zu", data_size);
    Channel channel = read_channel(fd);
    auto *bytes = static_cast<uint8_t *>(data);
    size_t received = 0;
    Connection *connection = find_connection(fd);
    if (connection && connection->in_pos < connection->in_len) {
        if (same_channel(connection->in_channel, channel)) {
            size_t available = connection->in_len - connection->in_pos;
            size_t take = available < data_size ? available : data_size;
            std::memcpy(bytes, connection->in + connection->in_pos, take);
            connection->in_pos += take;
            received = take;
        } else {
            connection->in_pos = connection->in_len = 0; // read ahead from another channel
        }
    }
    while (received < data_size) {
        // The peer may be waiting for what we buffered before it answers.
        if (connection && !connection_flush(connection))
            return false;
        size_t wanted = data_size - received;
        if (connection && !connection->in && wanted < IO_BUFFER_SIZE)
            connection->in = static_cast<uint8_t *>(std::malloc(IO_BUFFER_SIZE));
        bool read_ahead = connection && connection->in && wanted < IO_BUFFER_SIZE;
        errno = 0; // a failure below is told apart by its own error number
        ssize_t result = read_ahead ? channel_read(channel, connection->in, IO_BUFFER_SIZE)
                                    : channel_read(channel, bytes + received, wanted);
        if (result == 0) {
            if (!noted_peer_close(true))
                log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
            return false;
        }
        if (result < 0) {
            if (errno == ETIMEDOUT ||
                (io_timeout != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                report_timeout(true); // a socket timeout ended a TLS read
            else if (!noted_peer_close(false))
                log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
            return false;
        }
        size_t got = static_cast<size_t>(result);
        io_wire_received.fetch_add(got, std::memory_order_relaxed);
        if (read_ahead) {
            size_t take = got < wanted ? got : wanted;
            std::memcpy(bytes + received, connection->in, take);
            connection->in_channel = channel;
            connection->in_pos = take;
            connection->in_len = got;
            got = take;
        }
        received += got;
    }
    g_bytes_received.fetch_add(received, std::memory_order_relaxed);
    log_message(LOG_LEVEL_DEBUG, "    Received n Data: %zu", received);
    return true;
}

uint64_t io_bytes_received() { return g_bytes_received.load(std::memory_order_relaxed); }

bool send_str(int fd, const char *data) {
    uint64_t length = std::strlen(data);
    if (!send_n_data(fd, &length, sizeof length))
        return false;
    if (!send_n_data(fd, data, static_cast<size_t>(length)))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send String: %s", data);
    return true;
}

namespace {

// Reads the rest of a string or block whose announced length is past max_length: at
// most a short prefix of it, which goes to the log escaped, and nothing more (the
// stream is then out of step, so the caller ends the exchange).
void refuse_long(int fd, uint64_t length, uint64_t max_length, const char *what) {
    char prefix[REFUSED_PREFIX_LENGTH];
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof prefix));
    if (!receive_n_data(fd, prefix, n))
        n = 0;
    // The log escapes control bytes; a zero byte would only cut the prefix short.
    for (size_t i = 0; i < n; i++)
        if (prefix[i] == '\0')
            prefix[i] = '?';
    log_message(LOG_LEVEL_ERROR, "Refusing a %s of %llu bytes (at most %llu): \"%.*s\"...", what,
                static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(max_length), static_cast<int>(n), prefix);
}

// The u64 length prefix of a string or block, refused (logged) when it is past max_length.
bool receive_length(int fd, uint64_t max_length, const char *what, uint64_t *length,
                    bool *too_long) {
    if (too_long)
        *too_long = false;
    if (!receive_n_data(fd, length, sizeof *length))
        return false;
    if (*length > max_length) {
        if (too_long)
            *too_long = true;
        refuse_long(fd, *length, max_length, what);
        return false;
    }
    return true;
}

// Exactly length bytes (plus extra zero bytes at the end) in a new malloc'ed buffer.
uint8_t *receive_body(int fd, uint64_t length, size_t extra) {
    auto *buffer = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(length) + extra));
    if (!buffer)
        return nullptr;
    if (!receive_n_data(fd, buffer, static_cast<size_t>(length))) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

} // namespace

char *receive_str(int fd) { return receive_str_max(fd, PROTOCOL_STRING_MAX); }

char *receive_str_max(int fd, size_t max_length, bool *too_long) {
    uint64_t length = 0;
    if (!receive_length(fd, max_length, "string", &length, too_long))
        return nullptr;
    auto *text = reinterpret_cast<char *>(receive_body(fd, length, 1));
    if (text)
        log_message(LOG_LEVEL_DEBUG, "Received String: %s", text);
    return text;
}

Data *receive_data_max(int fd, uint64_t max_size, const char *what, bool *too_long) {
    uint64_t length = 0;
    if (!receive_length(fd, max_size, what, &length, too_long))
        return nullptr;
    uint8_t *buffer = receive_body(fd, length, 1);
    if (!buffer)
        return nullptr;
    return data_create(buffer, static_cast<size_t>(length));
}

bool send_data(int fd, const Data *data) {
    uint64_t size = data->size;
    if (!send_n_data(fd, &size, sizeof size))
        return false;
    if (!send_n_data(fd, data->data, data->size))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send %lld data", static_cast<long long>(size));
    return true;
}

Data *receive_data(int fd) {
    uint64_t size = 0;
    uint8_t *buffer = receive_prefixed(fd, 0, &size);
    if (!buffer)
        return nullptr;
    log_message(LOG_LEVEL_DEBUG, "Received %lld data", static_cast<long long>(size));
    return data_create(buffer, static_cast<size_t>(size));
}

bool send_int(int fd, int data) {
    if (!send_n_data(fd, &data, sizeof data))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send Int: %d", data);
    return true;
}

bool receive_int(int fd, int *data) {
    if (!receive_n_data(fd, data, sizeof *data))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received Int: %d", *data);
    return true;
}

bool send_status(int fd, Status status) {
    if (!send_n_data(fd, &status, sizeof status))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send Status: %s", status_to_string(status));
    return true;
}

bool receive_status(int fd, Status *status) {
    if (!receive_n_data(fd, status, sizeof *status))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received Status: %s", status_to_string(*status));
    return true;
}
