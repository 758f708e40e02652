// The socket threads of a TLS connection and the report of its failed reads and writes.
#include "shared/tls_pump.h"

#include "shared/io_limits.h"
#include "shared/log.h"
#include "shared/utils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

// Each ring of a connection's socket threads holds this many bytes of TLS records.
constexpr size_t PUMP_RING_SIZE = size_t{2} << 20;
// The sender thread waits for this many bytes (or a flush) before it writes, so that a
// large payload costs one system call per batch instead of one per record.
constexpr size_t PUMP_SEND_BATCH = size_t{256} << 10;
// The receiver thread reads once the receive ring has at least this much room.
constexpr size_t PUMP_MIN_READ = size_t{64} << 10;

// A wait for a condition that another thread makes true. The other thread changes the
// state (sequentially consistent atomics) and then calls wake, which costs nothing while
// nobody sleeps, so a stage that keeps up with its neighbour never touches the mutex.
class Waiter {
  public:
    // Waits until ready() is true or, with limit_ms at 0 or more, that many milliseconds
    // passed; returns ready().
    template <typename Ready> bool wait(Ready ready, int64_t limit_ms = -1) {
        if (ready())
            return true;
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        bool done = true;
        if (limit_ms < 0)
            condition_.wait(lock, ready);
        else
            done = condition_.wait_for(lock, std::chrono::milliseconds(limit_ms), ready);
        sleeping_.store(false);
        return done;
    }
    void wake() {
        if (!sleeping_.load())
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        condition_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::atomic<bool> sleeping_{false};
};

// Socket reads and writes of a TLS connection on two threads of their own. The thread
// that uses the SSL object encrypts into the send ring and decrypts out of the receive
// ring (through the BIO below); the sender thread hands the records to the kernel while
// the next ones are encrypted, and the receiver thread reads the peer's records ahead
// while the last ones are decrypted. Each ring has one producer and one consumer. Its
// positions count bytes since the start; each side copies only between the positions it
// has seen and publishes its own position after the copy.
class SocketPump {
  public:
    // Starts both threads on fd, which must stay open until finish. Null (with nothing
    // read from or written to fd) when a thread or the memory cannot be had.
    static SocketPump *start(int fd, unsigned timeout_seconds);
    ~SocketPump() { finish(); }

    SocketPump(const SocketPump &) = delete;
    SocketPump &operator=(const SocketPump &) = delete;

    // Copies size bytes into the send ring, waiting for room. Returns size, or -1 with
    // errno set once the sender thread has failed.
    int write(const uint8_t *data, size_t size);
    // Makes the sender thread hand everything written so far to the kernel without
    // waiting for a full batch; does not wait for it. False once the sender has failed.
    bool flush();
    // Copies at most size received bytes. Returns the count, 0 at the peer's close, or -1
    // with errno set: the receiver's (or the sender's) failure, or ETIMEDOUT when nothing
    // came for the timeout.
    int read(uint8_t *data, size_t size);
    // Until called again with -1, a read that has to wait for the peer waits up to
    // limit_ms instead of the timeout (the peer computes before it answers).
    void set_read_limit(int64_t limit_ms) { read_limit_ms_ = limit_ms; }
    // True once read has returned the peer's close.
    bool at_eof() const { return eof_returned_; }
    // Lets the sender write what is queued (within its timeout), then ends and joins both
    // threads.
    void finish();

  private:
    SocketPump(int fd, unsigned timeout_seconds) : fd_(fd), timeout_seconds_(timeout_seconds) {}
    void send_loop();
    void receive_loop();
    // Waits until fd_ is ready for events: 1, or 0 when timeout_ms passed (less than 0:
    // without a limit), or -1 once the threads are told to end.
    int wait_socket(short events, int timeout_ms);
    bool input_ready() const {
        return receive_head_.load() != receive_tail_.load() || receive_error_.load() != 0 ||
               receive_eof_.load() || send_error_.load() != 0;
    }
    // A full batch, a flush not yet carried out, or the end (with or without bytes left).
    bool send_due() const {
        uint64_t tail = send_tail_.load();
        return send_head_.load() - tail >= PUMP_SEND_BATCH || send_flushed_.load() > tail ||
               stopping_.load();
    }

    const int fd_;
    const unsigned timeout_seconds_; // without progress for this long a wait fails; 0: never
    UniqueFd stop_fd_;               // an eventfd, readable once the threads must end
    std::unique_ptr<uint8_t[]> send_ring_;
    std::unique_ptr<uint8_t[]> receive_ring_;

    std::atomic<uint64_t> send_head_{0}, send_tail_{0}, send_flushed_{0};
    std::atomic<uint64_t> receive_head_{0}, receive_tail_{0};
    std::atomic<int> send_error_{0};    // errno of the sender's failure; 0 while it works
    std::atomic<int> receive_error_{0}; // errno of the receiver's failure
    std::atomic<bool> receive_eof_{false};
    std::atomic<bool> stopping_{false};
    // Only the thread that uses the SSL object touches these two.
    bool eof_returned_ = false;
    int64_t read_limit_ms_ = -1; // a wait's limit, or -1 for the timeout
    bool finished_ = false;
    Waiter sender_wake_;   // a batch, a flush or the end for the sender
    Waiter send_room_;     // room in the send ring, or the sender's end
    Waiter receiver_wake_; // room in the receive ring, or the end
    Waiter input_;         // received bytes, the close or a failure
    std::thread sender_;
    std::thread receiver_;
};

SocketPump *SocketPump::start(int fd, unsigned timeout_seconds) {
    std::unique_ptr<SocketPump> pump(new (std::nothrow) SocketPump(fd, timeout_seconds));
    if (!pump)
        return nullptr;
    pump->send_ring_.reset(new (std::nothrow) uint8_t[PUMP_RING_SIZE]);
    pump->receive_ring_.reset(new (std::nothrow) uint8_t[PUMP_RING_SIZE]);
    pump->stop_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!pump->send_ring_ || !pump->receive_ring_ || !pump->stop_fd_.ok())
        return nullptr;
    // The threads take no signals: an alarm or a termination signal reaches the threads
    // of the session, as it did before these two existed.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        // The sender first: until the receiver runs too, nothing has been read from fd,
        // so a failure leaves the connection as it was.
        pump->sender_ = std::thread(&SocketPump::send_loop, pump.get());
        pump->receiver_ = std::thread(&SocketPump::receive_loop, pump.get());
    } catch (const std::exception &) {
        // Without threads the connection goes on as it was; finish joins what started.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!pump->receiver_.joinable())
        return nullptr;
    return pump.release(); // owned by the BIO that carries the connection
}

int SocketPump::wait_socket(short events, int timeout_ms) {
    for (;;) {
        struct pollfd entries[2] = {{fd_, events, 0}, {stop_fd_.get(), POLLIN, 0}};
        int ready = poll(entries, 2, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return 1; // the read or write itself reports the failure
        if (entries[1].revents != 0)
            return -1;
        return ready > 0 ? 1 : 0;
    }
}

void SocketPump::send_loop() {
    const int timeout_ms = timeout_seconds_ == 0 ? -1
                           : timeout_seconds_ > INT_MAX / 1000
                               ? INT_MAX
                               : static_cast<int>(timeout_seconds_ * 1000);
    for (;;) {
        sender_wake_.wait([this] { return send_due(); });
        uint64_t tail = send_tail_.load();
        uint64_t pending = send_head_.load() - tail;
        if (pending == 0) {
            if (stopping_.load())
                return;
            continue; // a flush of what had been sent already
        }
        size_t start = static_cast<size_t>(tail % PUMP_RING_SIZE);
        size_t first = std::min(static_cast<size_t>(pending), PUMP_RING_SIZE - start);
        struct iovec parts[2] = {{send_ring_.get() + start, first},
                                 {send_ring_.get(), static_cast<size_t>(pending) - first}};
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
        ssize_t sent = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            int error = 0;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                int waited = wait_socket(POLLOUT, timeout_ms);
                if (waited == 0)
                    error = ETIMEDOUT; // the peer accepted nothing for the timeout
                else if (waited < 0)
                    error = ECANCELED;
            } else {
                error = errno != 0 ? errno : EIO;
            }
            if (error != 0) {
                send_error_.store(error);
                send_room_.wake();
                input_.wake();
                return;
            }
            continue;
        }
        send_tail_.store(tail + static_cast<uint64_t>(sent));
        send_room_.wake();
    }
}

void SocketPump::receive_loop() {
    for (;;) {
        receiver_wake_.wait([this] {
            return stopping_.load() ||
                   PUMP_RING_SIZE - (receive_head_.load() - receive_tail_.load()) >= PUMP_MIN_READ;
        });
        if (stopping_.load())
            return;
        uint64_t head = receive_head_.load();
        size_t room = PUMP_RING_SIZE - static_cast<size_t>(head - receive_tail_.load());
        size_t start = static_cast<size_t>(head % PUMP_RING_SIZE);
        size_t first = std::min(room, PUMP_RING_SIZE - start);
        struct iovec parts[2] = {{receive_ring_.get() + start, first},
                                 {receive_ring_.get(), room - first}};
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = parts[1].iov_len > 0 ? 2 : 1;
        ssize_t got = recvmsg(fd_, &message, MSG_DONTWAIT);
        if (got > 0) {
            receive_head_.store(head + static_cast<uint64_t>(got));
            input_.wake();
            continue;
        }
        if (got == 0) {
            receive_eof_.store(true);
            input_.wake();
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // The peer may stay silent for as long as the session waits for this side:
            // the reading thread's wait, not this one, has the timeout.
            if (wait_socket(POLLIN, -1) < 0)
                return;
            continue;
        }
        receive_error_.store(errno != 0 ? errno : EIO);
        input_.wake();
        return;
    }
}

int SocketPump::write(const uint8_t *data, size_t size) {
    size_t done = 0;
    uint64_t head = send_head_.load();
    while (done < size) {
        size_t room = 0;
        send_room_.wait([&] {
            room = PUMP_RING_SIZE - static_cast<size_t>(head - send_tail_.load());
            return room > 0 || send_error_.load() != 0;
        });
        if (send_error_.load() != 0) {
            errno = send_error_.load();
            return -1;
        }
        size_t start = static_cast<size_t>(head % PUMP_RING_SIZE);
        size_t take = std::min({size - done, room, PUMP_RING_SIZE - start});
        std::memcpy(send_ring_.get() + start, data + done, take);
        head += take;
        done += take;
        send_head_.store(head);
        if (head - send_tail_.load() >= PUMP_SEND_BATCH)
            sender_wake_.wake();
    }
    return static_cast<int>(size);
}

bool SocketPump::flush() {
    if (send_error_.load() != 0) {
        errno = send_error_.load();
        return false;
    }
    send_flushed_.store(send_head_.load());
    sender_wake_.wake();
    return true;
}

int SocketPump::read(uint8_t *data, size_t size) {
    int64_t limit_ms = timeout_seconds_ == 0 ? -1 : int64_t{timeout_seconds_} * 1000;
    if (read_limit_ms_ >= 0 && limit_ms >= 0)
        limit_ms = std::max(limit_ms, read_limit_ms_);
    // An answer under way must arrive whole in its time, however it trickles.
    int64_t answer_left_ms = io_answer_left_ms();
    if (answer_left_ms >= 0 && (limit_ms < 0 || answer_left_ms < limit_ms))
        limit_ms = answer_left_ms;
    if (!input_.wait([this] { return input_ready(); }, limit_ms)) {
        errno = ETIMEDOUT;
        return -1;
    }
    uint64_t tail = receive_tail_.load();
    uint64_t available = receive_head_.load() - tail;
    if (available == 0) {
        if (receive_eof_.load()) {
            eof_returned_ = true;
            return 0;
        }
        errno = receive_error_.load() != 0 ? receive_error_.load() : send_error_.load();
        return -1;
    }
    size_t start = static_cast<size_t>(tail % PUMP_RING_SIZE);
    size_t take =
        std::min({size, static_cast<size_t>(available), PUMP_RING_SIZE - start, size_t{INT_MAX}});
    std::memcpy(data, receive_ring_.get() + start, take);
    receive_tail_.store(tail + take);
    receiver_wake_.wake();
    return static_cast<int>(take);
}

void SocketPump::finish() {
    if (finished_)
        return;
    finished_ = true;
    if (sender_.joinable()) {
        // What the session wrote last (the close alert) still goes out.
        send_flushed_.store(send_head_.load());
        sender_wake_.wake();
        send_room_.wait(
            [this] { return send_tail_.load() == send_head_.load() || send_error_.load() != 0; });
    }
    stopping_.store(true);
    sender_wake_.wake();
    receiver_wake_.wake();
    uint64_t one = 1;
    ssize_t written = ::write(stop_fd_.get(), &one, sizeof one);
    (void)written; // a counter this small cannot overflow
    if (sender_.joinable())
        sender_.join();
    if (receiver_.joinable())
        receiver_.join();
}

// The BIO through which OpenSSL reaches a connection's socket threads. Its data is the
// SocketPump, which it owns; the SSL object holds it as both its read and its write BIO.
int pump_bio_write(BIO *bio, const char *data, int size) {
    if (size <= 0)
        return 0;
    auto *pump = static_cast<SocketPump *>(BIO_get_data(bio));
    return pump->write(reinterpret_cast<const uint8_t *>(data), static_cast<size_t>(size));
}

int pump_bio_read(BIO *bio, char *data, int size) {
    if (size <= 0)
        return 0;
    auto *pump = static_cast<SocketPump *>(BIO_get_data(bio));
    return pump->read(reinterpret_cast<uint8_t *>(data), static_cast<size_t>(size));
}

long pump_bio_ctrl(BIO *bio, int command, long, void *) {
    auto *pump = static_cast<SocketPump *>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH:
        return pump && pump->flush() ? 1 : 0;
    case BIO_CTRL_EOF:
        // As a socket BIO says after its read returned the close, so that OpenSSL tells
        // a close without a close alert apart from a failed read.
        return pump && pump->at_eof() ? 1 : 0;
    case BIO_C_GET_FD:
        return -1; // the socket belongs to the threads (see tls_set_read_limit)
    default:
        return 0;
    }
}

int pump_bio_destroy(BIO *bio) {
    delete static_cast<SocketPump *>(BIO_get_data(bio)); // finishes the threads
    BIO_set_data(bio, nullptr);
    return 1;
}

int pump_bio_type() {
    static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
    return type;
}

// The method of the pump BIO, made once for the process; null without memory.
const BIO_METHOD *pump_bio_method() {
    static BIO_METHOD *const method = [] {
        BIO_METHOD *made = BIO_meth_new(pump_bio_type(), "corvane socket threads");
        if (made && (BIO_meth_set_write(made, pump_bio_write) != 1 ||
                     BIO_meth_set_read(made, pump_bio_read) != 1 ||
                     BIO_meth_set_ctrl(made, pump_bio_ctrl) != 1 ||
                     BIO_meth_set_destroy(made, pump_bio_destroy) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

// The socket threads serving ssl, or null.
SocketPump *pump_of(SSL *ssl) {
    BIO *bio = ssl ? SSL_get_rbio(ssl) : nullptr;
    if (!bio || BIO_method_type(bio) != pump_bio_type())
        return nullptr;
    return static_cast<SocketPump *>(BIO_get_data(bio));
}

struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

} // namespace

bool SslFailure::has(int reason) const {
    for (int r : reasons)
        if (r == reason)
            return true;
    return false;
}

SslFailure tls_take_errors() {
    SslFailure failure;
    unsigned long error;
    while ((error = ERR_get_error()) != 0) {
        failure.reasons.push_back(ERR_GET_REASON(error));
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        log_message(LOG_LEVEL_ERROR, "SSL error: %s", text);
    }
    return failure;
}

bool tls_refused_our_certificate(const SslFailure &f) {
    return f.has(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) || f.has(SSL_R_TLSV1_ALERT_UNKNOWN_CA) ||
           f.has(SSL_R_SSLV3_ALERT_BAD_CERTIFICATE) ||
           f.has(SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN) ||
           f.has(SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE) ||
           f.has(SSL_R_TLSV1_ALERT_ACCESS_DENIED) || f.has(SSL_R_TLSV1_ALERT_DECRYPT_ERROR);
}

void tls_log_io_failure(SSL *ssl, int result) {
    int ssl_error = SSL_get_error(ssl, result);
    if (ssl_error == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error(); // the peer's orderly close; the caller says so
        return;
    }
    SslFailure failure = tls_take_errors();
    if (!SSL_is_server(ssl) && tls_refused_our_certificate(failure))
        log_message(LOG_LEVEL_ERROR,
                    "TLS refused by the server: it did not accept this client's certificate "
                    "(give --cert and --key of a certificate issued by the server's CA)");
}

void tls_start_socket_threads(SSL *ssl, unsigned timeout_seconds) {
    if (!ssl || pump_of(ssl))
        return;
#ifndef OPENSSL_NO_KTLS
    if (BIO_get_ktls_send(SSL_get_wbio(ssl)) || BIO_get_ktls_recv(SSL_get_rbio(ssl)))
        return; // the kernel builds the records; OpenSSL writes to the socket itself
#endif
    int fd = SSL_get_fd(ssl);
    const BIO_METHOD *method = pump_bio_method();
    if (fd < 0 || !method)
        return;
    // Records still in the write buffer reach the socket before the threads take it.
    if (BIO_flush(SSL_get_wbio(ssl)) <= 0) {
        ERR_clear_error();
        return;
    }
    BioPtr bio(BIO_new(method));
    if (!bio || BIO_up_ref(bio.get()) != 1) {
        ERR_clear_error();
        return; // the connection stays on the socket as it is
    }
    SocketPump *pump = SocketPump::start(fd, timeout_seconds);
    if (!pump) {
        BIO_free(bio.get()); // the reference taken for writing
        return;
    }
    BIO_set_data(bio.get(), pump); // the BIO owns the pump from here on
    BIO_set_init(bio.get(), 1);
    // One reference each for reading and writing; the old BIOs are freed, the socket
    // stays open. Read-ahead records already in OpenSSL's buffer are read first.
    SSL_set0_rbio(ssl, bio.get());
    SSL_set0_wbio(ssl, bio.release());
    log_message(LOG_LEVEL_DEBUG, "TLS connection: socket reads and writes on threads of their own");
}

bool tls_set_read_limit(SSL *ssl, int64_t limit_ms) {
    SocketPump *pump = pump_of(ssl);
    if (!pump)
        return false;
    pump->set_read_limit(limit_ms);
    return true;
}
