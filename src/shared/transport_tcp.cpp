// The TCP listener with a process per connection, and the TCP client.
#include "shared/transport_tcp.h"

#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Accepts IPv4 connections and serves each in a forked process, and opens client connections over
// IPv4 or IPv6. server_create_on only binds; listening starts in accept_loop, which server_listen
// and server_accept_loop both enter and which shares the count of live children with the SIGCHLD
// handler. On the client side, client_create registers buffers and a deadline under a descriptor
// number, and client_connect puts fresh sockets behind that same number. client_disconnect has to
// run before client_delete, which closes no descriptor and waits for no process.
constexpr int LISTEN_BACKLOG = 4096;

struct plain_ctx {
    void (*handler)(int);
};

// Adapts a handler that takes only a descriptor to the callback form of accept_loop. ctx points to
// a local of server_listen, which outlives the loop, and the forked child has its own copy.
void plain_child_fn(int fd, void *ctx) { static_cast<plain_ctx *>(ctx)->handler(fd); }

// Small request/answer items must not wait for delayed acknowledgements.
void set_nodelay(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int max_connections = SERVER_DEFAULT_MAX_CONNECTIONS;
int max_handshakes = 0;  // 0: the default
int max_per_address = 0; // 0: the default

// In a connection process: the write end of the pipe the listener watches. One byte on
// it says the handshake is complete; its closing at the process's end says it ended.
int g_status_fd = -1;

int64_t monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A limit given as 0 takes its default, at most half of the connection limit.
int resolved_limit(int given, int fallback) {
    if (given > 0)
        return given;
    int half = max_connections / 2 > 0 ? max_connections / 2 : 1;
    return fallback < half ? fallback : half;
}

// One connection process of the listener.
struct Child {
    pid_t pid;
    int status_fd;    // read end of its status pipe
    bool handshaking; // until its byte arrives
    std::string address;
};

// Pauses accepting after a failure that more tries would only repeat (no descriptor,
// no memory): 100 ms at first, twice as long after each failure in a row, at most 5 s.
// The first failure of a burst is logged, the rest are counted, and the end of the
// burst says how many there were.
class AcceptPause {
  public:
    void failed(int error_number) {
        delay_ms_ = delay_ms_ == 0 ? 100 : (delay_ms_ * 2 > 5000 ? 5000 : delay_ms_ * 2);
        until_ms_ = monotonic_ms() + delay_ms_;
        if (failures_++ == 0)
            log_message(LOG_LEVEL_ERROR,
                        "Could not accept the connection: %s (pausing; further failures are "
                        "counted until an accept succeeds)",
                        std::strerror(error_number));
    }
    void succeeded() {
        if (failures_ > 0)
            log_message(LOG_LEVEL_WARNING, "Accepting connections again after %lu failed attempts",
                        failures_);
        failures_ = 0;
        delay_ms_ = 0;
        until_ms_ = 0;
    }
    // Milliseconds left of the pause (0: none).
    int remaining_ms() const {
        int64_t left = until_ms_ - monotonic_ms();
        return left > 0 ? static_cast<int>(left) : 0;
    }

  private:
    unsigned long failures_ = 0;
    int delay_ms_ = 0;
    int64_t until_ms_ = 0;
};

// The listening process's state: its sockets and its connection processes.
class Listener {
  public:
    Listener(Server *server, server_child_fn child_fn, void *child_ctx, const char *log_fmt)
        : server_(server), child_fn_(child_fn), child_ctx_(child_ctx), log_fmt_(log_fmt) {}
    [[noreturn]] void run();

  private:
    void watch_children(const std::vector<struct pollfd> &ready, size_t first);
    void accept_from(int listen_fd);
    // Why a connection from address is not served, or null when it is.
    const char *refusal(const std::string &address, int *limit) const;
    // Logs a refusal: at most one line a second, so that a flood of connections cannot
    // flood the log; the next line says how many went unlogged.
    void log_refusal(const char *address, unsigned port, int limit, const char *why);
    // Serves fd in a new connection process that holds status_write; the listener keeps
    // status_read. False when the process cannot be made (the listener pauses); every
    // descriptor given is closed then.
    bool serve(int fd, int status_read, int status_write, std::string address);
    [[noreturn]] void run_child(int fd, int status_fd);

    Server *server_;
    server_child_fn child_fn_;
    void *child_ctx_;
    const char *log_fmt_;
    std::vector<Child> children_;
    AcceptPause pause_;
    int64_t refusal_logged_ms_ = -1;
    unsigned long refusals_unlogged_ = 0;
};

void Listener::log_refusal(const char *address, unsigned port, int limit, const char *why) {
    int64_t now = monotonic_ms();
    if (refusal_logged_ms_ >= 0 && now - refusal_logged_ms_ < 1000) {
        refusals_unlogged_++;
        return;
    }
    if (refusals_unlogged_ > 0)
        log_message(LOG_LEVEL_WARNING,
                    "%lu more connections were refused at the limits since the last such line",
                    refusals_unlogged_);
    refusals_unlogged_ = 0;
    refusal_logged_ms_ = now;
    bool v6 = std::strchr(address, ':') != nullptr;
    log_message(LOG_LEVEL_WARNING, "Refused connection from %s%s%s:%u: %d %s", v6 ? "[" : "",
                address, v6 ? "]" : "", port, limit, why);
}

void Listener::run() {
    std::vector<struct pollfd> fds;
    for (;;) {
        int wait_ms = pause_.remaining_ms();
        fds.clear();
        try {
            for (int i = 0; i < server_->listen_count; ++i)
                fds.push_back(
                    {server_->listen_fds[i], static_cast<short>(wait_ms ? 0 : POLLIN), 0});
            for (const Child &child : children_)
                fds.push_back({child.status_fd, POLLIN, 0});
        } catch (const std::bad_alloc &) {
            pause_.failed(ENOMEM);
            poll(nullptr, 0, pause_.remaining_ms());
            continue;
        }
        int ready = poll(fds.data(), fds.size(), wait_ms ? wait_ms : -1);
        if (ready < 0) {
            if (errno != EINTR)
                pause_.failed(errno);
            continue;
        }
        // Ended processes first: they free the slots that new connections may take.
        watch_children(fds, static_cast<size_t>(server_->listen_count));
        for (int i = 0; i < server_->listen_count; ++i)
            if (fds[static_cast<size_t>(i)].revents & POLLIN)
                accept_from(server_->listen_fds[i]);
    }
}

void Listener::watch_children(const std::vector<struct pollfd> &ready, size_t first) {
    // From the last, so that erasing leaves the earlier ones where ready has them.
    for (size_t i = children_.size(); i-- > 0;) {
        if (ready[first + i].revents == 0)
            continue;
        Child &child = children_[i];
        char byte = 0;
        ssize_t n = read(child.status_fd, &byte, 1);
        if (n > 0) {
            child.handshaking = false;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // The process closed its end as it ended: reap it now (it never lingers).
        close(child.status_fd);
        while (waitpid(child.pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

const char *Listener::refusal(const std::string &address, int *limit) const {
    int handshaking = 0;
    int same_address = 0;
    int same_address_handshaking = 0;
    for (const Child &child : children_) {
        handshaking += child.handshaking ? 1 : 0;
        bool same = child.address == address;
        same_address += same ? 1 : 0;
        same_address_handshaking += same && child.handshaking ? 1 : 0;
    }
    if (static_cast<int>(children_.size()) >= max_connections) {
        *limit = max_connections;
        return "connections are open (--max-connections)";
    }
    if (handshaking >= server_max_handshakes()) {
        *limit = server_max_handshakes();
        return "connections are in their handshake (--max-handshakes)";
    }
    if (same_address >= server_max_per_address()) {
        *limit = server_max_per_address();
        return "connections from this address are open (--max-per-address)";
    }
    // One address never holds more than half of the handshake slots, so that peers of
    // one address that never finish leave room for everyone else.
    int address_handshakes = server_max_handshakes() / 2 > 0 ? server_max_handshakes() / 2 : 1;
    if (same_address_handshaking >= address_handshakes) {
        *limit = address_handshakes;
        return "connections from this address are in their handshake (--max-handshakes)";
    }
    return nullptr;
}

void Listener::accept_from(int listen_fd) {
    // A bounded number per wake-up, so that one busy socket does not hold up the others.
    for (int round = 0; round < 64; ++round) {
        // The status pipe first: without descriptors for it the connection stays queued
        // (not accepted and dropped) until the pause is over.
        int status_pipe[2];
        if (pipe2(status_pipe, O_CLOEXEC) == -1) {
            pause_.failed(errno);
            return;
        }
        UniqueFd pipe_read(status_pipe[0]);
        UniqueFd pipe_write(status_pipe[1]);
        struct sockaddr_storage peer {};
        socklen_t peer_length = sizeof peer;
        int accepted =
            accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
        if (accepted == -1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue; // that connection is gone; the next may be fine
            pause_.failed(errno);
            return;
        }
        UniqueFd fd(accepted);
        char text[INET6_ADDRSTRLEN] = "?";
        server_address_text(peer, text, sizeof text);
        unsigned port = peer.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
        std::string address;
        try {
            address = text;
            children_.reserve(children_.size() + 1);
        } catch (const std::bad_alloc &) {
            pause_.failed(ENOMEM);
            return;
        }
        int limit = 0;
        if (const char *why = refusal(address, &limit)) {
            log_refusal(text, port, limit, why);
            pause_.succeeded(); // the listener takes connections again
            continue;
        }
        if (!serve(fd.release(), pipe_read.release(), pipe_write.release(), std::move(address)))
            return; // paused
    }
}

bool Listener::serve(int fd, int status_read, int status_write, std::string address) {
    log_message(LOG_LEVEL_INFO, "%s", log_fmt_);
    set_nodelay(fd);
    pid_t pid = fork();
    if (pid == 0) {
        close(status_read);
        run_child(fd, status_write);
    }
    int error_number = errno;
    close(status_write);
    close(fd);
    if (pid < 0) {
        close(status_read);
        pause_.failed(error_number); // the connection is dropped
        return false;
    }
    // Room was reserved before: this cannot throw.
    children_.push_back(Child{pid, status_read, true, std::move(address)});
    pause_.succeeded();
    return true;
}

void Listener::run_child(int fd, int status_fd) {
    signal(SIGCHLD, SIG_DFL);
    for (int i = 0; i < server_->listen_count; ++i)
        close(server_->listen_fds[i]);
    for (const Child &child : children_)
        close(child.status_fd);
    g_status_fd = status_fd;
    io_handshake_begin_within(fd, true, SERVER_HANDSHAKE_SECONDS);
    child_fn_(fd, child_ctx_);
    (void)io_handshake_check_expired(); // a TLS handshake the deadline ended
    io_release(fd);
    close(fd);
    _exit(0);
}

// Listens on every socket of server (non-blocking, so that a connection that went away
// before accept never blocks the loop). False after printing why.
bool start_listening(Server *server) {
    for (int i = 0; i < server->listen_count; ++i) {
        int fd = server->listen_fds[i];
        if (listen(fd, LISTEN_BACKLOG) == -1) {
            perror("Could not listen on port!");
            return false;
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
            perror("Could not listen on port!");
            return false;
        }
    }
    return true;
}

bool accept_loop(Server *server, server_child_fn child_fn, void *child_ctx, const char *log_fmt) {
    if (!start_listening(server))
        return false;
    // Connection processes are reaped by the loop when their status pipe closes.
    signal(SIGCHLD, SIG_DFL);
    Listener listener(server, child_fn, child_ctx, log_fmt);
    listener.run();
}

// One socket bound to address, or -1 with errno set and *step naming what failed in the
// texts of the messages.
int bind_one(const struct sockaddr_storage &address, socklen_t length, int v6only,
             const char **step) {
    *step = "Could not create Socket!";
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    int one = 1;
    *step = "Error setting a socket option!";
    bool ok =
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        (v6only < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0);
    if (ok) {
        *step = "Could not bind server";
        ok = bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    }
    if (!ok) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Adds a socket bound to address to server; false after printing why.
bool add_listener(Server *server, const struct sockaddr_storage &address, socklen_t length,
                  int v6only) {
    const char *step = nullptr;
    int fd = bind_one(address, length, v6only, &step);
    if (fd == -1) {
        perror(step);
        return false;
    }
    server->listen_fds[server->listen_count++] = fd;
    return true;
}

bool no_ipv6(int error_number) {
    return error_number == EAFNOSUPPORT || error_number == EPROTONOSUPPORT ||
           error_number == EADDRNOTAVAIL;
}

// Binds every local address of both families (see server_create_listeners).
bool add_wildcard_listeners(Server *server, int port) {
    struct sockaddr_storage any6 {};
    socklen_t length6 = 0;
    struct sockaddr_storage any4 {};
    socklen_t length4 = 0;
    (void)server_parse_address("::", port, &any6, &length6);
    (void)server_parse_address("0.0.0.0", port, &any4, &length4);
    const char *step = nullptr;
    int fd = bind_one(any6, length6, 0, &step);
    if (fd != -1) {
        server->listen_fds[server->listen_count++] = fd;
        return true; // one socket for both families
    }
    if (no_ipv6(errno))
        return add_listener(server, any4, length4, -1); // a system without IPv6
    if (errno == EADDRINUSE) {
        perror(step);
        return false;
    }
    // IPv6 sockets here cannot take IPv4: one socket of each family.
    return add_listener(server, any6, length6, 1) && add_listener(server, any4, length4, -1);
}

} // namespace

bool server_parse_address(const char *text, int port, struct sockaddr_storage *address,
                          socklen_t *length) {
    if (!text || !*text)
        return false;
    std::string host = text;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    char port_text[16];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port_text, &hints, &found) != 0 || !found)
        return false;
    bool ok = found->ai_addrlen <= sizeof *address;
    if (ok) {
        std::memset(address, 0, sizeof *address);
        std::memcpy(address, found->ai_addr, found->ai_addrlen);
        *length = found->ai_addrlen;
    }
    freeaddrinfo(found);
    return ok;
}

bool server_address_is_loopback(const struct sockaddr_storage &address) {
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
    }
    return false;
}

void server_address_text(const struct sockaddr_storage &address, char *text, size_t size) {
    const char *done = nullptr;
    if (address.ss_family == AF_INET) {
        done = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text,
                         static_cast<socklen_t>(size));
    } else if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
        done = IN6_IS_ADDR_V4MAPPED(&in6)
                   ? inet_ntop(AF_INET, &in6.s6_addr[12], text, static_cast<socklen_t>(size))
                   : inet_ntop(AF_INET6, &in6, text, static_cast<socklen_t>(size));
    }
    if (!done && size > 1) {
        text[0] = '?';
        text[1] = '\0';
    }
}

Server *server_create(int port) { return server_create_on(nullptr, port); }

Server *server_create_on(const char *address, int port) {
    const char *any = "0.0.0.0";
    return server_create_listeners(address ? &address : &any, 1, port);
}

Server *server_create_listeners(const char *const *addresses, int count, int port) {
    if (count > SERVER_MAX_ADDRESSES) {
        log_message(LOG_LEVEL_ERROR, "Invalid bind address: more than %d", SERVER_MAX_ADDRESSES);
        return nullptr;
    }
    std::vector<struct sockaddr_storage> parsed(static_cast<size_t>(count));
    std::vector<socklen_t> lengths(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (!server_parse_address(addresses[i], port, &parsed[static_cast<size_t>(i)],
                                  &lengths[static_cast<size_t>(i)])) {
            log_message(LOG_LEVEL_ERROR, "Invalid bind address: %s", addresses[i]);
            return nullptr;
        }
    }
    auto *server = new (std::nothrow) Server{};
    if (!server) {
        perror("Could not allocate space for Server");
        return nullptr;
    }
    server->listen_count = 0;
    server->ssl_ctx = nullptr;
    bool ok = count == 0 ? add_wildcard_listeners(server, port) : true;
    for (int i = 0; ok && i < count; ++i)
        ok = add_listener(server, parsed[static_cast<size_t>(i)], lengths[static_cast<size_t>(i)],
                          parsed[static_cast<size_t>(i)].ss_family == AF_INET6 ? 1 : -1);
    if (!ok) {
        for (int i = 0; i < server->listen_count; ++i)
            close(server->listen_fds[i]);
        delete server;
        return nullptr;
    }
    server->file_descriptor = server->listen_fds[0];
    struct sockaddr_storage first {};
    socklen_t first_length = sizeof first;
    (void)getsockname(server->file_descriptor, reinterpret_cast<sockaddr *>(&first), &first_length);
    if (first.ss_family == AF_INET)
        std::memcpy(&server->address, &first, sizeof server->address);
    else
        server->address.sin_family = static_cast<sa_family_t>(first.ss_family);
    server->address.sin_port = htons(static_cast<uint16_t>(port));
    server->address_length = sizeof server->address;
    return server;
}

void server_delete(Server **server) {
    if (!server || !*server)
        return;
    for (int i = 0; i < (*server)->listen_count; ++i)
        close((*server)->listen_fds[i]);
    if ((*server)->ssl_ctx)
        SSL_CTX_free((*server)->ssl_ctx);
    delete *server;
    *server = nullptr;
}

void server_set_max_connections(int count) { max_connections = count; }
void server_set_max_handshakes(int count) { max_handshakes = count; }
void server_set_max_per_address(int count) { max_per_address = count; }
int server_max_handshakes() {
    return resolved_limit(max_handshakes, SERVER_DEFAULT_MAX_HANDSHAKES);
}
int server_max_per_address() {
    return resolved_limit(max_per_address, SERVER_DEFAULT_MAX_PER_ADDRESS);
}

void server_handshake_done() {
    if (g_status_fd < 0)
        return;
    char byte = 1;
    while (write(g_status_fd, &byte, 1) == -1 && errno == EINTR) {
    }
}

bool server_listen(Server *server, void (*handler)(int)) {
    log_message(LOG_LEVEL_INFO, "Start Listening on Port: %d", ntohs(server->address.sin_port));
    plain_ctx ctx{handler};
    return accept_loop(server, plain_child_fn, &ctx, "Received Connection");
}

bool server_accept_loop(Server *server, server_child_fn child_fn, void *child_ctx,
                        const char *log_fmt) {
    log_message(LOG_LEVEL_INFO, "Start TLS Listening on Port: %d", ntohs(server->address.sin_port));
    return accept_loop(server, child_fn, child_ctx, log_fmt);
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
    // The connection's record, buffered; it replaces whatever an earlier connection with
    // the same descriptor number left behind (without memory, conn_of makes a plain one).
    (void)conn_open(fd, fd, fd);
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
        (void)conn_open(fd, fd, fd);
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

// On failure the client is neither closed nor freed; the caller still has to disconnect and delete
// it.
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
        // For EAI_SYSTEM the reason is in errno; other resolver codes have texts of their own.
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
            // The address field holds only an IPv4 sockaddr. An IPv6 one is larger and would
            // overrun it, so then just the family is recorded, though address_length still gets
            // the full length.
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

// Frees the TLS context, which client_disconnect leaves alone, and then the client itself.
void client_delete(Client *client) {
    if (!client)
        return;
    if (client->ssl_ctx)
        SSL_CTX_free(client->ssl_ctx);
    delete client;
}
