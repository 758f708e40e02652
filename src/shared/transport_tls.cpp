// TLS contexts and connections on both sides (OpenSSL).
#include "shared/transport_tls.h"

#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/utils.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Longest chain the peer may present: its certificate plus intermediates up to the CA.
constexpr int TLS_VERIFY_DEPTH = 4;

// OpenSSL's read buffer: with read-ahead one read call takes in this many bytes of
// records instead of a header and a body per 16 KiB record.
constexpr size_t TLS_READ_BUFFER = size_t{256} << 10;
// Encrypted records are gathered in this much memory and handed to the kernel together
// (OpenSSL alone writes every record with a call of its own).
constexpr int TLS_WRITE_BUFFER = 256 << 10;

// First byte of every TLS record that carries a handshake message.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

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

struct SslCtxDeleter {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct SslDeleter {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct BioDeleter {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct tls_child_ctx {
    void (*handler)(int);
    SSL_CTX *ssl_ctx;
};

// Logs every queued library error, oldest first, and empties the queue.
void log_ssl_errors() {
    unsigned long error;
    while ((error = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(error, text, sizeof text);
        log_message(LOG_LEVEL_ERROR, "SSL error: %s", text);
    }
}

// Reads a PEM private key; null when the file cannot be read or holds no key.
EVP_PKEY *load_private_key(const char *key_path) {
    BioPtr bio(BIO_new_file(key_path, "r"));
    if (!bio)
        return nullptr;
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

// Builds a context with TLS 1.2 as the lowest version. The certificate and key are
// presented when both are given. A server with a CA file demands a client certificate
// that chains to it; a client always verifies the server, against the CA file when
// given and else against the system's default trust store.
SSL_CTX *create_ssl_ctx(bool is_server, const char *cert, const char *key, const char *ca_path) {
    SslCtxPtr ctx(SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) {
        log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
        log_ssl_errors();
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
        log_ssl_errors();
        return nullptr;
    }
    // Kernel TLS where the kernel and the library have it; OpenSSL falls back to its own
    // record layer without a word where they do not (tls_tune_connection tells which).
#ifdef SSL_OP_ENABLE_KTLS
    SSL_CTX_set_options(ctx.get(), SSL_OP_ENABLE_KTLS);
#endif
    SSL_CTX_set_default_read_buffer_len(ctx.get(), TLS_READ_BUFFER);

    if (cert && key) {
        if (SSL_CTX_use_certificate_file(ctx.get(), cert, SSL_FILETYPE_PEM) != 1) {
            log_message(LOG_LEVEL_ERROR, "Failed to load certificate: %s", cert);
            log_ssl_errors();
            return nullptr;
        }
        // The key is read on its own first so that a key of another certificate is
        // told apart from a key file that cannot be read.
        PkeyPtr pkey(load_private_key(key));
        if (!pkey) {
            log_message(LOG_LEVEL_ERROR, "Failed to load private key: %s", key);
            log_ssl_errors();
            return nullptr;
        }
        X509 *certificate = SSL_CTX_get0_certificate(ctx.get());
        if (!certificate || X509_check_private_key(certificate, pkey.get()) != 1) {
            ERR_clear_error();
            log_message(LOG_LEVEL_ERROR, "Private key does not match certificate");
            return nullptr;
        }
        if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1) {
            log_message(LOG_LEVEL_ERROR, "Failed to load private key: %s", key);
            log_ssl_errors();
            return nullptr;
        }
        if (SSL_CTX_check_private_key(ctx.get()) != 1) {
            ERR_clear_error();
            log_message(LOG_LEVEL_ERROR, "Private key does not match certificate");
            return nullptr;
        }
    }

    if (ca_path) {
        if (SSL_CTX_load_verify_locations(ctx.get(), ca_path, nullptr) != 1) {
            log_message(LOG_LEVEL_ERROR, "Failed to load CA: %s", ca_path);
            log_ssl_errors();
            return nullptr;
        }
        int mode = SSL_VERIFY_PEER;
        if (is_server)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx.get(), mode, nullptr);
        SSL_CTX_set_verify_depth(ctx.get(), TLS_VERIFY_DEPTH);
    } else if (!is_server) {
        // A client never talks to a server it has not verified.
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
            log_ssl_errors();
            return nullptr;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx.get(), TLS_VERIFY_DEPTH);
    }
    return ctx.release(); // the caller stores it in its Server or Client record
}

// After the handshake: kernel TLS where OpenSSL switched it on, else read-ahead into the
// large read buffer and a write buffer in front of the socket, so that a large payload
// costs one system call per TLS_WRITE_BUFFER bytes instead of one per record. Logs at
// DEBUG which of the two the connection uses.
void tls_tune_connection(SSL *ssl) {
    bool ktls_send = false, ktls_recv = false;
#ifndef OPENSSL_NO_KTLS
    ktls_send = BIO_get_ktls_send(SSL_get_wbio(ssl));
    ktls_recv = BIO_get_ktls_recv(SSL_get_rbio(ssl));
#endif
    if (!ktls_recv)
        SSL_set_read_ahead(ssl, 1);
    if (!ktls_send) {
        BIO *socket_bio = SSL_get_wbio(ssl);
        BIO *buffer = BIO_new(BIO_f_buffer());
        if (buffer && BIO_set_write_buffer_size(buffer, TLS_WRITE_BUFFER) == 1 &&
            BIO_up_ref(socket_bio) == 1) {
            BIO_push(buffer, socket_bio);
            SSL_set0_wbio(ssl, buffer); // takes the chain; drops the old write reference
        } else {
            BIO_free(buffer); // writes simply stay one call per record
            ERR_clear_error();
        }
    }
    log_message(LOG_LEVEL_DEBUG, "TLS connection: %s, cipher %s, kernel TLS: %s",
                SSL_get_version(ssl), SSL_get_cipher_name(ssl),
                ktls_send && ktls_recv ? "sending and receiving"
                : ktls_send            ? "sending only"
                : ktls_recv            ? "receiving only"
                                       : "not in use (OpenSSL encrypts in user space)");
}

// What the library's error queue says about a failed handshake or a failed read, oldest
// error first; the queue is emptied. Every entry is also logged as "SSL error: %s".
struct SslFailure {
    std::vector<int> reasons; // ERR_GET_REASON of each queued error
    bool has(int reason) const {
        for (int r : reasons)
            if (r == reason)
                return true;
        return false;
    }
};

SslFailure take_ssl_errors() {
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

// The alert a peer sent to refuse this side's certificate, as OpenSSL names it.
bool refused_our_certificate(const SslFailure &f) {
    return f.has(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) || f.has(SSL_R_TLSV1_ALERT_UNKNOWN_CA) ||
           f.has(SSL_R_SSLV3_ALERT_BAD_CERTIFICATE) ||
           f.has(SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN) ||
           f.has(SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE) ||
           f.has(SSL_R_TLSV1_ALERT_ACCESS_DENIED) || f.has(SSL_R_TLSV1_ALERT_DECRYPT_ERROR);
}

bool version_refused(const SslFailure &f) {
    return f.has(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) || f.has(SSL_R_UNSUPPORTED_PROTOCOL) ||
           f.has(SSL_R_NO_PROTOCOLS_AVAILABLE) || f.has(SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK);
}

bool answer_not_tls(const SslFailure &f) {
    return f.has(SSL_R_WRONG_VERSION_NUMBER) || f.has(SSL_R_PACKET_LENGTH_TOO_LONG) ||
           f.has(SSL_R_RECORD_LENGTH_MISMATCH) || f.has(SSL_R_HTTP_REQUEST);
}

// One line that says which side refused the client's handshake and why, and what to do.
void report_client_handshake_failure(SSL *ssl, int ssl_error, const SslFailure &f,
                                     const char *host) {
    long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_ERR_IP_ADDRESS_MISMATCH || verify == X509_V_ERR_HOSTNAME_MISMATCH) {
        log_message(LOG_LEVEL_ERROR,
                    "TLS refused by this client: the server's certificate is not valid for the "
                    "address %s (give the server a certificate for that address)",
                    host ? host : "");
    } else if (verify != X509_V_OK) {
        log_message(LOG_LEVEL_ERROR,
                    "TLS refused by this client: the server's certificate is not trusted (%s; "
                    "give --ca the CA file that issued it)",
                    X509_verify_cert_error_string(verify));
    } else if (refused_our_certificate(f)) {
        log_message(LOG_LEVEL_ERROR,
                    "TLS refused by the server: it did not accept this client's certificate "
                    "(give --cert and --key of a certificate issued by the server's CA)");
    } else if (version_refused(f)) {
        log_message(LOG_LEVEL_ERROR,
                    "TLS refused: client and server have no protocol version in common (this "
                    "client needs TLS 1.2 or newer)");
    } else if (answer_not_tls(f)) {
        log_message(LOG_LEVEL_ERROR,
                    "TLS handshake failed: the server's answer is not TLS (it does not listen "
                    "with --tls; connect without --tls or start it with --tls)");
    } else if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN ||
               f.has(SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        log_message(LOG_LEVEL_ERROR,
                    "TLS handshake failed: the server closed the connection without a TLS answer "
                    "(it does not listen with --tls, or it refused the connection; see its log)");
        // Not a byte came back: a listener at one of its connection limits does this.
        if (BIO_number_read(SSL_get_rbio(ssl)) == 0)
            log_message(LOG_LEVEL_ERROR, "the server closed the connection before answering; it "
                                         "may be at its connection limit");
    } else {
        log_message(LOG_LEVEL_ERROR, "TLS handshake failed (see the SSL errors above)");
    }
}

// Performs the handshake on a connected descriptor. A client (peer_ip set) also
// requires the server's certificate to be valid for that IPv4 address. Returns the TLS
// connection owned by the caller, or null after logging why.
SSL *wrap_fd_with_ssl(int fd, SSL_CTX *ctx, bool is_server, const char *peer_ip) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) {
        log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
        log_ssl_errors();
        return nullptr;
    }
    if (SSL_set_fd(ssl.get(), fd) != 1) {
        log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
        log_ssl_errors();
        return nullptr;
    }
    if (!is_server && peer_ip) {
        // An address must be among the certificate's IP names, a host name among its DNS
        // names (and is sent as the server name).
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl.get());
        unsigned char raw[sizeof(struct in6_addr)];
        bool is_address =
            inet_pton(AF_INET, peer_ip, raw) == 1 || inet_pton(AF_INET6, peer_ip, raw) == 1;
        if (is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, peer_ip) != 1
                       : SSL_set1_host(ssl.get(), peer_ip) != 1 ||
                             SSL_set_tlsext_host_name(ssl.get(), peer_ip) != 1) {
            log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
            log_ssl_errors();
            return nullptr;
        }
    }
    ERR_clear_error();
    int result = is_server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
    if (result <= 0) {
        int ssl_error = SSL_get_error(ssl.get(), result);
        log_message(LOG_LEVEL_ERROR, "SSL %s failed", is_server ? "accept" : "connect");
        long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK)
            log_message(LOG_LEVEL_ERROR, "SSL error: %s", X509_verify_cert_error_string(verify));
        SslFailure failure = take_ssl_errors();
        if (!is_server)
            report_client_handshake_failure(ssl.get(), ssl_error, failure, peer_ip);
        return nullptr;
    }
    tls_tune_connection(ssl.get());
    return ssl.release(); // owned by the caller
}

// Copies the peer's first size bytes without consuming them. Waits for them at most as
// long as the socket's receive time-out (none set: without a limit); a signal (the
// handshake deadline's alarm) or the peer's close also ends the wait. Returns the bytes
// seen (size when all came), 0 when the peer closed before any, or -1 (not a socket,
// interrupted, timed out); the caller's own reads then report what happened.
ssize_t peek_first_bytes(int fd, unsigned char *bytes, size_t size) {
    struct timeval limit {};
    socklen_t length = sizeof limit;
    int wait_ms = -1;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, &length) == 0 &&
        (limit.tv_sec > 0 || limit.tv_usec > 0)) {
        long long ms = static_cast<long long>(limit.tv_sec) * 1000 + (limit.tv_usec + 999) / 1000;
        wait_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    struct pollfd readable {
        fd, POLLIN, 0
    };
    if (poll(&readable, 1, wait_ms) <= 0)
        return -1;
    return recv(fd, bytes, size, MSG_PEEK | MSG_WAITALL);
}

// After a refusal has been sent on fd: ends this side's writing and reads (and drops)
// what the peer still sends until it closes, for at most half a second. Closing with
// unread bytes would reset the connection, and a reset can destroy the refusal before
// the peer has read it.
void drain_until_closed(int fd) {
    shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    unsigned char sink[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return;
        struct pollfd readable {
            fd, POLLIN, 0
        };
        int ready = poll(&readable, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            return;
    }
}

// A TLS client opens with a handshake record (content type 22). Anything else on a TLS
// listener is a plain client: it is told so in the one way it can read (a TLS alert,
// whose first bytes it takes for a status it does not know), logged, and dropped.
// Waits for the client's first byte for as long as the socket's receive time-out lets
// it; false when the client is a plain one or closed without a byte. A client that
// stays silent is left to the handshake, which reports it.
bool client_starts_tls(int fd) {
    unsigned char first = 0;
    ssize_t n = peek_first_bytes(fd, &first, 1);
    if (n == 0)
        return false; // closed before its first byte
    if (n < 0)
        return true; // the handshake itself reports the time-out or the failure
    if (first == TLS_HANDSHAKE_RECORD)
        return true;
    log_message(LOG_LEVEL_ERROR,
                "A client without TLS connected to this TLS listener (its first byte is 0x%02x, "
                "not a TLS handshake): the client must connect with --tls",
                first);
    // A fatal protocol_version alert in a TLS 1.2 record.
    static const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};
    (void)send(fd, alert, sizeof alert, MSG_NOSIGNAL);
    drain_until_closed(fd);
    return false;
}

// Child function of the TLS accept loop: handshake, then the whole connection over TLS.
// The TLS connection runs on a duplicate of the socket so that it can still send its
// closing alert after the handler has closed the descriptor it was given.
void tls_child_fn(int fd, void *arg) {
    auto *ctx = static_cast<tls_child_ctx *>(arg);
    if (!client_starts_tls(fd))
        return;
    int tls_fd = dup(fd);
    if (tls_fd < 0) {
        perror("dup");
        return;
    }
    SslPtr ssl(wrap_fd_with_ssl(tls_fd, ctx->ssl_ctx, true, nullptr));
    if (!ssl) {
        // The client may still be sending (TLS 1.3 clients finish before the server
        // has judged their certificate): let it read the alert first.
        drain_until_closed(tls_fd);
        close(tls_fd);
        return;
    }
    io_set_ssl(ssl.get());
    ctx->handler(fd);
    SSL_shutdown(ssl.get());
    io_set_ssl(nullptr);
    ssl.reset();
    close(tls_fd);
}

} // namespace

void tls_log_io_failure(SSL *ssl, int result) {
    int ssl_error = SSL_get_error(ssl, result);
    if (ssl_error == SSL_ERROR_ZERO_RETURN) {
        ERR_clear_error(); // the peer's orderly close; the caller says so
        return;
    }
    SslFailure failure = take_ssl_errors();
    if (!SSL_is_server(ssl) && refused_our_certificate(failure))
        log_message(LOG_LEVEL_ERROR,
                    "TLS refused by the server: it did not accept this client's certificate "
                    "(give --cert and --key of a certificate issued by the server's CA)");
}

bool tls_handshake_arriving(int fd) {
    if (io_get_ssl())
        return false; // already a TLS connection
    int read_fd = -1;
    io_get_fds(&read_fd, nullptr);
    if (read_fd == -1)
        read_fd = fd;
    // A ClientHello: record type 22, version 3.x, two length bytes, handshake type 1.
    unsigned char head[6] = {};
    ssize_t n = peek_first_bytes(read_fd, head, sizeof head);
    if (n != static_cast<ssize_t>(sizeof head))
        return false; // not a socket, or too little to tell: the protocol reads go on
    if (head[0] != TLS_HANDSHAKE_RECORD || head[1] != 0x03 || head[2] > 0x04 || head[5] != 0x01)
        return false;
    log_message(LOG_LEVEL_ERROR,
                "A TLS client connected to this listener without TLS (it opened with a TLS "
                "handshake where a length was expected): start the server with --tls, or "
                "connect without --tls");
    return true;
}

bool tls_record_header(const unsigned char *bytes, size_t size) {
    return size >= 3 && bytes[0] >= 0x14 && bytes[0] <= 0x17 && bytes[1] == 0x03 &&
           bytes[2] <= 0x04;
}

void tls_start_socket_threads(SSL *ssl) {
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
    SocketPump *pump = SocketPump::start(fd, io_get_timeout());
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

bool tls_global_init() { return true; }

bool server_create_tls(Server *server, const char *cert_path, const char *key_path,
                       const char *ca_path) {
    if (!server)
        return false;
    SSL_CTX *ctx = create_ssl_ctx(true, cert_path, key_path, ca_path);
    if (!ctx)
        return false;
    if (server->ssl_ctx)
        SSL_CTX_free(server->ssl_ctx);
    server->ssl_ctx = ctx; // freed by server_delete
    return true;
}

bool server_listen_tls(Server *server, void (*handler)(int)) {
    tls_child_ctx ctx{handler, server->ssl_ctx};
    return server_accept_loop(server, tls_child_fn, &ctx, "Received TLS Connection");
}

bool client_connect_tls(Client *client, const char *host, int port, const char *cert_path,
                        const char *key_path, const char *ca_path) {
    if (!client_connect(client, host, port))
        return false; // client_connect has printed why
    SSL_CTX *ctx = create_ssl_ctx(false, cert_path, key_path, ca_path);
    if (!ctx)
        return false;
    client->ssl_ctx = ctx;
    SSL *ssl = wrap_fd_with_ssl(client->file_descriptor, ctx, false, host);
    if (!ssl) {
        SSL_CTX_free(ctx);
        client->ssl_ctx = nullptr;
        return false;
    }
    client->ssl = ssl; // shut down and freed by client_disconnect
    io_set_ssl(ssl);
    return true;
}
