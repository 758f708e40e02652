// transport_tcp: the two connection records (Server: the listening socket; Client: one
// connection of the client, whichever transport made it) and plain TCP on both sides.
// The listener serves every accepted connection in a child process of its own; TLS
// (transport_tls) and SSH (transport_ssh) fill the same records and share
// client_disconnect and client_delete for the end of a connection.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct Server {
    struct sockaddr_in address; // IPv4, wildcard address, the port in network byte order
    uint32_t address_length;    // sizeof(sockaddr_in)
    int file_descriptor;        // the listening socket
    SSL_CTX *ssl_ctx;           // TLS context of a TLS listener, owned; else null
};

struct Client {
    struct sockaddr_in address; // TCP: the server's address; SSH: only the family (AF_UNIX)
    uint32_t address_length;    // TCP: sizeof(sockaddr_in); SSH: 0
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
// server_create bound to one numeric IPv4 address (null: all local interfaces). Null
// after printing "Invalid bind address" when address is not one.
[[nodiscard]] Server *server_create_on(const char *address, int port);

// Closes the listening socket, frees the TLS context and the record, and sets *server
// to null. A null address or a null *server is ignored.
void server_delete(Server **server);

// Connection processes the listener serves at once by default.
constexpr int SERVER_DEFAULT_MAX_CONNECTIONS = 64;

// Sets how many connection processes may run at once; a connection beyond that is
// closed before any byte is read, with a WARN line naming the peer's address.
void server_set_max_connections(int count);

// Logs "Start Listening on Port: %d" and serves every connection in a child process
// that calls handler with the accepted socket. Returns only when listening failed.
bool server_listen(Server *server, void (*handler)(int));

// The accept loop for other listeners: logs "Start TLS Listening on Port: %d", then for
// every connection logs log_fmt at INFO and runs child_fn(fd, child_ctx) in a child
// process. Returns only when listening failed.
void server_accept_loop(Server *server, server_child_fn child_fn, void *child_ctx,
                        const char *log_fmt);

// New Client with an unconnected IPv4 stream socket (TCP_NODELAY set), or null.
[[nodiscard]] Client *client_create();

// Connects to host (a numeric IPv4 address, no name resolution) and port. False after
// printing why.
[[nodiscard]] bool client_connect(Client *client, const char *host, int port);

// Ends the connection: flushes and forgets the framed I/O buffers, shuts TLS down
// (sending the closing alert) and clears its registration, closes the descriptor, and
// waits for the ssh process of an SSH connection. Sends nothing of the protocol.
void client_disconnect(Client *client);

// Frees the TLS context and the record (null is ignored); does not close the descriptor.
void client_delete(Client *client);
