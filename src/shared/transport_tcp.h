// transport_tcp: the two connection records (Server: the listening socket; Client: one
// connection of the client, whichever transport made it) and plain TCP on both sides.
// The listener serves every accepted connection in a child process of its own; TLS
// (transport_tls) and SSH (transport_ssh) fill the same records and share
// client_disconnect and client_delete for the end of a connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Most addresses one listener binds (--bind given that many times).
constexpr int SERVER_MAX_ADDRESSES = 16;

struct Server {
    struct sockaddr_in address;           // the port in network byte order; family and address of
                                          // an IPv4 socket (server_create: the wildcard), else only
                                          // the family of the first socket
    uint32_t address_length;              // sizeof(sockaddr_in)
    int file_descriptor;                  // the (first) listening socket
    SSL_CTX *ssl_ctx;                     // TLS context of a TLS listener, owned; else null
    int listen_fds[SERVER_MAX_ADDRESSES]; // every listening socket; [0] is file_descriptor
    int listen_count;
};

struct Client {
    struct sockaddr_in address; // TCP over IPv4: the server's address; IPv6 and SSH (AF_UNIX):
                                // only the family
    uint32_t address_length;    // TCP: the connected address's length; SSH: 0
    int file_descriptor;        // what every framed operation is given; -1 once closed
    pid_t ssh_child_pid;        // the ssh process of an SSH connection, else -1
    SSL *ssl;                   // TLS connection, owned until client_disconnect; else null
    SSL_CTX *ssl_ctx;           // TLS context, owned until client_delete; else null
};

// Child function of the accept loop: serves the accepted descriptor with its context.
using server_child_fn = void (*)(int fd, void *ctx);

// New Server bound (address reuse on) to the port on all local interfaces, or null
// after printing why ("Could not bind server: ..." when the port is taken).
[[nodiscard]] Server *server_create(int port);
// server_create bound to one numeric IPv4 or IPv6 address (null: every IPv4 interface).
// Null after printing "Invalid bind address" when address is not one.
[[nodiscard]] Server *server_create_on(const char *address, int port);

// Reads a numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "[::1]", "fe80::1%eth0")
// with port into *address. False when text is not one.
[[nodiscard]] bool server_parse_address(const char *text, int port,
                                        struct sockaddr_storage *address, socklen_t *length);
// True for a loopback address (127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6).
[[nodiscard]] bool server_address_is_loopback(const struct sockaddr_storage &address);
// "127.0.0.1" or "::1" (an IPv4 address mapped into IPv6 as its IPv4 form), or "?".
void server_address_text(const struct sockaddr_storage &address, char *text, size_t size);

// A Server listening on every given address (server_parse_address forms), or, with
// none, on every local address of both families: one IPv6 socket that also takes IPv4
// where the system allows it, else an IPv6 and an IPv4 socket, else IPv4 alone on a
// system without IPv6. Null after printing why ("Invalid bind address: ADDR", "Could not
// bind server: ...").
[[nodiscard]] Server *server_create_listeners(const char *const *addresses, int count, int port);

// Closes the listening sockets, frees the TLS context and the record, and sets *server
// to null. A null address or a null *server is ignored.
void server_delete(Server **server);

// Connection processes the listener serves at once by default.
constexpr int SERVER_DEFAULT_MAX_CONNECTIONS = 64;

// Unless set, the listener serves at most this many connections still in their
// handshake (TLS and the settings) and this many from one source address, each at
// most half of the connection limit (at least 1). One address holds at most half of the
// handshake slots (at least 1).
constexpr int SERVER_DEFAULT_MAX_HANDSHAKES = 16;
constexpr int SERVER_DEFAULT_MAX_PER_ADDRESS = 8;
// A connection process ends a handshake (TLS and the settings) not complete after this.
constexpr unsigned SERVER_HANDSHAKE_SECONDS = 10;

// Sets how many connection processes may run at once; a connection beyond that is
// closed before any byte is read, with a WARN line naming the peer's address.
void server_set_max_connections(int count);
// The same for connections still in their handshake, and for connections from one
// source address (0: the default above).
void server_set_max_handshakes(int count);
void server_set_max_per_address(int count);
// The limits in force with the settings made so far (defaults resolved).
[[nodiscard]] int server_max_handshakes();
[[nodiscard]] int server_max_per_address();

// Called in a connection process once its handshake is complete: from then on the
// connection counts only toward the connection and per-address limits.
void server_handshake_done();

// Logs "Start Listening on Port: %d" and serves every connection in a child process
// that calls handler with the accepted socket. Returns (false) only when listening
// failed, after printing why.
bool server_listen(Server *server, void (*handler)(int));

// The accept loop for other listeners: logs "Start TLS Listening on Port: %d", then for
// every connection logs log_fmt at INFO and runs child_fn(fd, child_ctx) in a child
// process. Returns (false) only when listening failed, after printing why.
bool server_accept_loop(Server *server, server_child_fn child_fn, void *child_ctx,
                        const char *log_fmt);

// New Client with an unconnected IPv4 stream socket (TCP_NODELAY set), or null.
[[nodiscard]] Client *client_create();

// Connects to host (a host name, or an IPv4 or IPv6 address, resolved with getaddrinfo;
// every address is tried in order, each on a fresh socket behind the same descriptor
// number) and port. False after printing "Error: cannot connect to HOST:PORT: <reason>".
[[nodiscard]] bool client_connect(Client *client, const char *host, int port);

// Ends the connection: flushes and forgets the framed I/O buffers, shuts TLS down
// (sending the closing alert) and clears its registration, closes the descriptor, and
// waits for the ssh process of an SSH connection. Sends nothing of the protocol.
void client_disconnect(Client *client);

// Frees the TLS context and the record (null is ignored); does not close the descriptor.
void client_delete(Client *client);
