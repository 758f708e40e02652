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
void log_ssl_errors() { (void)tls_take_errors(); }

// Reads a PEM private key; null when the file cannot be read or holds no key.
EVP_PKEY *load_private_key(const char *key_path) {
    BioPtr bio(BIO_new_file(key_path, "r"));
    if (!bio)
        return nullptr;
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

// Presents the certificate cert with its private key; false after logging why.
bool use_own_certificate(SSL_CTX *ctx, const char *cert, const char *key) {
    if (SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) != 1) {
        log_message(LOG_LEVEL_ERROR, "Failed to load certificate: %s", cert);
        log_ssl_errors();
        return false;
    }
    // The key is read on its own first so that a key of another certificate is
    // told apart from a key file that cannot be read.
    PkeyPtr pkey(load_private_key(key));
    if (!pkey) {
        log_message(LOG_LEVEL_ERROR, "Failed to load private key: %s", key);
        log_ssl_errors();
        return false;
    }
    X509 *certificate = SSL_CTX_get0_certificate(ctx);
    if (!certificate || X509_check_private_key(certificate, pkey.get()) != 1) {
        ERR_clear_error();
        log_message(LOG_LEVEL_ERROR, "Private key does not match certificate");
        return false;
    }
    if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) {
        log_message(LOG_LEVEL_ERROR, "Failed to load private key: %s", key);
        log_ssl_errors();
        return false;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        log_message(LOG_LEVEL_ERROR, "Private key does not match certificate");
        return false;
    }
    return true;
}

// A server with a CA file demands a client certificate that chains to it; a client
// always verifies the server, against the CA file when given and else against the
// system's default trust store. False after logging why.
bool set_verification(SSL_CTX *ctx, bool is_server, const char *ca_path) {
    if (ca_path) {
        if (SSL_CTX_load_verify_locations(ctx, ca_path, nullptr) != 1) {
            log_message(LOG_LEVEL_ERROR, "Failed to load CA: %s", ca_path);
            log_ssl_errors();
            return false;
        }
        int mode = SSL_VERIFY_PEER;
        if (is_server)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
        SSL_CTX_set_verify_depth(ctx, TLS_VERIFY_DEPTH);
    } else if (!is_server) {
        // A client never talks to a server it has not verified.
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
            log_ssl_errors();
            return false;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_verify_depth(ctx, TLS_VERIFY_DEPTH);
    }
    return true;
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

    if (cert && key && !use_own_certificate(ctx.get(), cert, key))
        return nullptr;
    if (!set_verification(ctx.get(), is_server, ca_path))
        return nullptr;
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
    } else if (tls_refused_our_certificate(f)) {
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
        SslFailure failure = tls_take_errors();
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
        log_message(LOG_LEVEL_ERROR, "Could not duplicate the TLS connection's socket: %s",
                    std::strerror(errno));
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
    // The handler's connection (it buffers it and releases it before it returns).
    Conn *conn = conn_open(fd, fd, fd);
    if (!conn) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate the connection record");
        close(tls_fd);
        return;
    }
    conn->set_tls(ssl.get());
    ctx->handler(fd);
    io_release(fd); // nothing of the connection may outlive its TLS object
    SSL_shutdown(ssl.get());
    ssl.reset();
    close(tls_fd);
}

} // namespace

bool tls_handshake_arriving(int fd) {
    Conn &conn = conn_of(fd);
    if (conn.tls())
        return false; // already a TLS connection
    int read_fd = -1;
    io_get_fds(&read_fd, nullptr);
    if (read_fd == -1)
        read_fd = conn.in_fd();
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
    conn_of(client->file_descriptor).set_tls(ssl);
    return true;
}
