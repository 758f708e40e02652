// tcp_relay: a TCP relay on 127.0.0.1 for watching what crosses the wire.
//
//   corvane_test::TcpRelay relay(server.port());   // listens on a free loopback port
//   ... connect to relay.port() instead of the server ...
//   relay.wait_done(1);                             // the first connection has ended
//   relay.recorded(0);                              // what that client sent
//   relay.to_server(), relay.to_client()            // bytes each way since reset()
//   relay.cut_after(n)                              // drop connections after n bytes
//
// Connections are served one at a time, in the order they are accepted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane_test {

class TcpRelay {
  public:
    // With record false only the byte counts are kept (for transfers too big to hold).
    // With ipv6 the relay listens on ::1 instead (the target stays on 127.0.0.1).
    explicit TcpRelay(int target_port, bool record = true, bool ipv6 = false);
    ~TcpRelay();
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    // The relay's own port, or 0 when it could not listen.
    int port() const { return port_; }
    // Sets both byte counts back to zero.
    void reset();
    uint64_t to_server() const { return to_server_; }
    uint64_t to_client() const { return to_client_; }
    // Drops every connection (both ends closed at once, as a broken link would) once
    // more than bytes have gone to the server since the last reset; 0: never.
    void cut_after(uint64_t bytes) { cut_after_ = bytes; }
    // Waits (up to 10 s) until n connections have ended since the start.
    bool wait_done(size_t n);
    // The bytes the client of the n-th connection (0-based) sent, once that connection
    // has ended, or "" after 30 s (and always "" when not recording).
    std::string recorded(size_t n);

  private:
    void run();
    std::string pump(int client, int server);
    size_t done();

    int target_port_;
    bool record_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<uint64_t> to_server_{0};
    std::atomic<uint64_t> to_client_{0};
    std::atomic<uint64_t> cut_after_{0};
    std::mutex mutex_;
    std::vector<std::string> streams_; // one per ended connection
};

} // namespace corvane_test
