// tls_pump: TLS on a connection once its handshake is done. The socket threads that
// move a connection's records beside its encryption (a BIO of their own that OpenSSL
// writes to and reads from), and the report of a failed TLS read or write. Below the
// framed I/O, which reads and writes through a connection's TLS object; the handshakes
// and contexts are transport_tls's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct ssl_st SSL;

// After the session's handshake (the caller has no alarm pending): moves the socket reads
// and writes of the TLS connection ssl onto two threads of their own, so that encryption
// and decryption on the session's threads overlap with the kernel's copies. The sender
// thread writes records in batches of up to 256 KiB and at every flush; the receiver
// thread reads up to 1 MiB ahead; both end when the connection is freed (SSL_free), after
// the last records (the close alert) went out. A write that makes no progress for
// timeout_seconds (0: never) fails. Nothing when the threads already run, kernel TLS
// carries the connection, or a thread cannot start (the connection then stays on its
// socket as it was).
void tls_start_socket_threads(SSL *ssl, unsigned timeout_seconds);

// On a connection served by those threads: until called again with -1, the waits of its
// reads for the peer last up to limit_ms instead of the timeout (time granted for the
// peer's computation, for one SSL_read that may first meet records without data). False
// when no such threads serve ssl.
[[nodiscard]] bool tls_set_read_limit(SSL *ssl, int64_t limit_ms);

// Logs why a read or write on a TLS connection failed (result is what SSL_read or
// SSL_write returned): the library's errors, and for a client whose certificate the
// server refused after the handshake (TLS 1.3 tells it only then) a line saying so.
// Empties the error queue; an orderly close by the peer logs nothing.
void tls_log_io_failure(SSL *ssl, int result);

// What the library's error queue says about a failed handshake or a failed read, oldest
// error first. tls_take_errors empties the queue and logs every entry as "SSL error: %s".
struct SslFailure {
    std::vector<int> reasons; // ERR_GET_REASON of each queued error
    [[nodiscard]] bool has(int reason) const;
};
[[nodiscard]] SslFailure tls_take_errors();
// The alert a peer sent to refuse this side's certificate, as OpenSSL names it.
[[nodiscard]] bool tls_refused_our_certificate(const SslFailure &f);
