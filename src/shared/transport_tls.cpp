#include "shared/transport_tls.h"

#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest chain the peer may present: its certificate plus intermediates up to the CA.
constexpr int TLS_VERIFY_DEPTH = 4;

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
    int result = is_server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
    if (result <= 0) {
        log_message(LOG_LEVEL_ERROR, "SSL %s failed", is_server ? "accept" : "connect");
        long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK)
            log_message(LOG_LEVEL_ERROR, "SSL error: %s", X509_verify_cert_error_string(verify));
        log_ssl_errors();
        return nullptr;
    }
    return ssl.release(); // owned by the caller
}

// Child function of the TLS accept loop: handshake, then the whole connection over TLS.
// The TLS connection runs on a duplicate of the socket so that it can still send its
// closing alert after the handler has closed the descriptor it was given.
void tls_child_fn(int fd, void *arg) {
    auto *ctx = static_cast<tls_child_ctx *>(arg);
    int tls_fd = dup(fd);
    if (tls_fd < 0) {
        perror("dup");
        return;
    }
    SslPtr ssl(wrap_fd_with_ssl(tls_fd, ctx->ssl_ctx, true, nullptr));
    if (!ssl) {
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
    server_accept_loop(server, tls_child_fn, &ctx, "Received TLS Connection");
    return false;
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
