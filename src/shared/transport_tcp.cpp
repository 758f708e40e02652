// The TCP listener with a process per connection, and the TCP client.
#include "shared/transport_tcp.h"

#include "shared/log.h"
#include "shared/protocol.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int LISTEN_BACKLOG = 4096;

struct plain_ctx {
    void (*handler)(int);
};

void plain_child_fn(int fd, void *ctx) { static_cast<plain_ctx *>(ctx)->handler(fd); }

// Small request/answer items must not wait for delayed acknowledgements.
void set_nodelay(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connection processes alive; the SIGCHLD handler reaps them and counts them down.
std::atomic<int> live_children{0};
int max_connections = SERVER_DEFAULT_MAX_CONNECTIONS;

void reap_children(int) {
    int saved_errno = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        live_children.fetch_sub(1);
    errno = saved_errno;
}

void accept_loop(Server *server, server_child_fn child_fn, void *child_ctx, const char *log_fmt) {
    if (listen(server->file_descriptor, LISTEN_BACKLOG) == -1) {
        perror("Could not listen on port!");
        return;
    }
    // Ended connection processes are reaped at once by the handler, which also keeps
    // the count of live ones for --max-connections; the listener never waits.
    struct sigaction reap {};
    reap.sa_handler = reap_children;
    reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&reap.sa_mask);
    sigaction(SIGCHLD, &reap, nullptr);
    for (;;) {
        struct sockaddr_in peer {};
        socklen_t peer_length = sizeof peer;
        int fd = accept(server->file_descriptor, reinterpret_cast<sockaddr *>(&peer), &peer_length);
        if (fd == -1) {
            perror("Could not accept the connection");
            continue;
        }
        if (live_children.load() >= max_connections) {
            char address[INET_ADDRSTRLEN] = "?";
            (void)inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
            log_message(LOG_LEVEL_WARNING,
                        "Refused connection from %s:%u: %d connections are open "
                        "(--max-connections)",
                        address, ntohs(peer.sin_port), max_connections);
            close(fd);
            continue;
        }
        log_message(LOG_LEVEL_INFO, "%s", log_fmt);
        set_nodelay(fd);
        live_children.fetch_add(1);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGCHLD, SIG_DFL);
            close(server->file_descriptor);
            io_handshake_begin(fd, true);
            child_fn(fd, child_ctx);
            (void)io_handshake_check_expired(); // a TLS handshake the deadline ended
            io_release(fd);
            close(fd);
            _exit(0);
        }
        if (pid < 0)
            live_children.fetch_sub(1);
        close(fd);
    }
}

} // namespace

Server *server_create(int port) { return server_create_on(nullptr, port); }

Server *server_create_on(const char *address, int port) {
    in_addr bind_address{};
    bind_address.s_addr = htonl(INADDR_ANY);
    if (address && inet_pton(AF_INET, address, &bind_address) != 1) {
        fprintf(stderr, "Invalid bind address: %s\n", address);
        return nullptr;
    }
    auto *server = new (std::nothrow) Server{};
    if (!server) {
        perror("Could not allocate space for Server");
        return nullptr;
    }
    server->file_descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->file_descriptor == -1) {
        perror("Could not create Socket!");
        delete server;
        return nullptr;
    }
    int one = 1;
    if (setsockopt(server->file_descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1) {
        perror("Error setting a socket option!");
        close(server->file_descriptor);
        delete server;
        return nullptr;
    }
    server->address.sin_family = AF_INET;
    server->address.sin_addr = bind_address;
    server->address.sin_port = htons(static_cast<uint16_t>(port));
    server->address_length = sizeof server->address;
    server->ssl_ctx = nullptr;
    if (bind(server->file_descriptor, reinterpret_cast<sockaddr *>(&server->address),
             server->address_length) == -1) {
        perror("Could not bind server");
        close(server->file_descriptor);
        delete server;
        return nullptr;
    }
    return server;
}

void server_delete(Server **server) {
    if (!server || !*server)
        return;
    close((*server)->file_descriptor);
    if ((*server)->ssl_ctx)
        SSL_CTX_free((*server)->ssl_ctx);
    delete *server;
    *server = nullptr;
}

void server_set_max_connections(int count) { max_connections = count; }

bool server_listen(Server *server, void (*handler)(int)) {
    log_message(LOG_LEVEL_INFO, "Start Listening on Port: %d", ntohs(server->address.sin_port));
    plain_ctx ctx{handler};
    accept_loop(server, plain_child_fn, &ctx, "Received Connection");
    return false;
}

void server_accept_loop(Server *server, server_child_fn child_fn, void *child_ctx,
                        const char *log_fmt) {
    log_message(LOG_LEVEL_INFO, "Start TLS Listening on Port: %d", ntohs(server->address.sin_port));
    accept_loop(server, child_fn, child_ctx, log_fmt);
}

Client *client_create() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        perror("Could not create Socket!");
        return nullptr;
    }
    auto *client = new (std::nothrow) Client{};
    if (!client) {
        close(fd);
        return nullptr;
    }
    // Buffered framed I/O; this also drops anything an earlier connection with the
    // same descriptor number left behind.
    io_buffer_connection(fd);
    set_nodelay(fd);
    // Connecting and the handshake (TLS and the session's) run under the deadline.
    io_handshake_begin(fd, false);
    client->file_descriptor = fd;
    client->address.sin_family = AF_INET;
    client->address_length = sizeof client->address;
    client->ssh_child_pid = -1;
    client->ssl = nullptr;
    client->ssl_ctx = nullptr;
    return client;
}

namespace {

// "host:port", with an IPv6 address in brackets.
std::string endpoint_text(const char *host, int port) {
    // Built by appending: gcc 12 mistakes "literal" + std::string for overlapping copies
    // (-Wrestrict) in optimised builds.
    const bool bracket = std::strchr(host, ':') != nullptr;
    std::string text;
    if (bracket)
        text += '[';
    text += host;
    if (bracket)
        text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

// Puts a new socket of family behind the client's descriptor number (its framed I/O
// buffers are registered under that number). False with errno set.
bool client_fresh_socket(Client *client, int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    if (client->file_descriptor == -1) {
        client->file_descriptor = fd;
        io_buffer_connection(fd);
    } else if (fd != client->file_descriptor) {
        // The new socket keeps the old one's timeouts (the handshake deadline).
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            struct timeval limit {};
            socklen_t length = sizeof limit;
            if (getsockopt(client->file_descriptor, SOL_SOCKET, option, &limit, &length) == 0)
                (void)setsockopt(fd, SOL_SOCKET, option, &limit, length);
        }
        if (dup3(fd, client->file_descriptor, O_CLOEXEC) == -1) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        close(fd);
    }
    set_nodelay(client->file_descriptor);
    return true;
}

} // namespace

bool client_connect(Client *client, const char *host, int port) {
    std::string where;
    try {
        where = endpoint_text(host, port);
    } catch (const std::bad_alloc &) {
        where = "the server";
    }
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    struct addrinfo *found = nullptr;
    int resolved = getaddrinfo(host, port_text, &hints, &found);
    if (resolved != 0) {
        std::fprintf(stderr, "Error: cannot connect to %s: %s\n", where.c_str(),
                     resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved));
        return false;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> addresses(found, freeaddrinfo);
    // Every address in the order the resolver gives them; a failed connect leaves its
    // socket unusable, so each attempt gets a fresh one.
    int last_error = EADDRNOTAVAIL;
    for (const struct addrinfo *a = addresses.get(); a; a = a->ai_next) {
        if (!client_fresh_socket(client, a->ai_family)) {
            last_error = errno;
            continue;
        }
        int connected;
        do
            connected = connect(client->file_descriptor, a->ai_addr, a->ai_addrlen);
        while (connected == -1 && errno == EINTR);
        if (connected == 0) {
            if (a->ai_family == AF_INET && a->ai_addrlen == sizeof client->address)
                std::memcpy(&client->address, a->ai_addr, sizeof client->address);
            else
                client->address.sin_family = static_cast<sa_family_t>(a->ai_family);
            client->address_length = static_cast<uint32_t>(a->ai_addrlen);
            return true;
        }
        last_error = errno;
        log_message(LOG_LEVEL_DEBUG, "Connecting to an address of %s failed: %s", where.c_str(),
                    std::strerror(last_error));
    }
    if (last_error == ECONNREFUSED)
        std::fprintf(stderr, "Error: cannot connect to %s: %s (no server is listening there)\n",
                     where.c_str(), std::strerror(last_error));
    else
        std::fprintf(stderr, "Error: cannot connect to %s: %s\n", where.c_str(),
                     std::strerror(last_error));
    return false;
}

void client_disconnect(Client *client) {
    if (!client)
        return;
    // A connection ended by its handshake deadline (a TLS handshake fails without
    // saying why) is reported as the timeout it was.
    (void)io_handshake_check_expired();
    if (client->file_descriptor != -1)
        io_release(client->file_descriptor);
    if (client->ssl) {
        SSL_shutdown(client->ssl);
        SSL_free(client->ssl);
        client->ssl = nullptr;
        io_set_ssl(nullptr);
    }
    if (client->file_descriptor != -1) {
        close(client->file_descriptor);
        client->file_descriptor = -1;
    }
    if (client->ssh_child_pid > 0) {
        while (waitpid(client->ssh_child_pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        client->ssh_child_pid = -1;
    }
}

void client_delete(Client *client) {
    if (!client)
        return;
    if (client->ssl_ctx)
        SSL_CTX_free(client->ssl_ctx);
    delete client;
}
