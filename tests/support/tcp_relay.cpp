// tcp_relay: forwards each accepted connection to the target port on 127.0.0.1 with a
// poll loop, counting the bytes each way and keeping what the client sent.
#include "support/tcp_relay.h"

#include "support/file_test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane_test {

namespace {

// Port 0 makes bind pick a free port, which the constructor uses for its own listener.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

} // namespace

TcpRelay::TcpRelay(int target_port, bool record, bool ipv6)
    : target_port_(target_port), record_(record) {
    listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    sockaddr *bound =
        ipv6 ? reinterpret_cast<sockaddr *>(&addr6) : reinterpret_cast<sockaddr *>(&addr);
    socklen_t len = ipv6 ? sizeof addr6 : sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, bound, len) != 0 || listen(listen_fd_, 4) != 0)
        return;
    // Writes the chosen port into the same structure that was bound, addr or addr6, from which
    // port_ is then read.
    if (getsockname(listen_fd_, bound, &len) != 0)
        return;
    port_ = ntohs(ipv6 ? addr6.sin6_port : addr.sin_port);
    // The thread starts last, when listen_fd_ and port_ are set; after an earlier return there is
    // no thread to join.
    thread_ = std::thread([this] { run(); });
}

TcpRelay::~TcpRelay() {
    // The shutdown wakes a blocked accept4 with an error, which ends run(). The descriptor is
    // closed only after the join, so its number cannot be reused while the thread still uses it. A
    // connection in progress is finished first.
    if (listen_fd_ >= 0)
        shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

void TcpRelay::reset() {
    // Only the byte counters restart; finished streams stay, so the indexes for recorded() keep
    // counting on.
    to_server_ = 0;
    to_client_ = 0;
}

size_t TcpRelay::done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

bool TcpRelay::wait_done(size_t n) {
    // Up to 1000 sleeps of 10 ms, about 10 s; recorded() below allows about 30 s.
    for (int i = 0; i < 1000 && done() < n; ++i)
        usleep(10000);
    return done() >= n;
}

std::string TcpRelay::recorded(size_t n) {
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (streams_.size() > n)
                return streams_[n];
        }
        usleep(10000);
    }
    // An empty result can mean a time-out, a connection without data, or recording switched off.
    return "";
}

void TcpRelay::run() {
    // Connections are served one after another, so streams_ is in the order of acceptance; a
    // second client waits in the backlog until the first is done.
    for (;;) {
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(target_port_);
        std::string bytes;
        if (server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            bytes = pump(client, server);
        if (server >= 0)
            close(server);
        close(client);
        // The stream is added after both sockets are closed, so a rise in done() means the
        // connection is over. A failed connect to the target adds an empty entry.
        std::lock_guard<std::mutex> lock(mutex_);
        streams_.push_back(std::move(bytes));
    }
}

std::string TcpRelay::pump(int client, int server) {
    std::string recorded;
    char buf[1 << 16];
    bool client_open = true, server_open = true;
    while (client_open || server_open) {
        // A side that has ended asks for no more input, while the other direction keeps flowing.
        pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                         {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
        // An error or 30 s without traffic in either direction ends the connection.
        if (poll(fds, 2, 30000) <= 0)
            break;
        for (int side = 0; side < 2; ++side) {
            if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int from = side == 0 ? client : server;
            int to = side == 0 ? server : client;
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0) {
                // Passes the end of stream on as a half-close, so the other side can still answer.
                shutdown(to, SHUT_WR);
                (side == 0 ? client_open : server_open) = false;
                continue;
            }
            (side == 0 ? to_server_ : to_client_) += static_cast<uint64_t>(n);
            if (side == 0 && record_)
                recorded.append(buf, static_cast<size_t>(n));
            // Checked after counting but before forwarding: with a cut of 100000 and two client
            // reads of 65536, the second brings the count to 131072 and is recorded but not sent
            // on. A cut of 0 means no limit.
            uint64_t cut = cut_after_.load();
            if (cut != 0 && to_server_.load() > cut)
                return recorded; // both ends are closed by the caller
            if (!file_test::write_raw(to, buf, static_cast<size_t>(n)))
                return recorded;
        }
    }
    return recorded;
}

} // namespace corvane_test
