// Limits of both programs against real peers: the listener's cap on connection
// processes, the timeouts of a stalled or trickling peer (plain, TLS and stdio), slow
// but moving transfers, and log lines that a peer's text cannot forge.
#include "shared/config.h"
#include "shared/protocol.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using corvane_test::ServerProcess;
using corvane_test::TempTree;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP connection to 127.0.0.1:port, or -1.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to timeout_ms for the peer to close fd (end of stream or a reset); discards
// whatever it sends before. True when it closed.
bool closed_by_peer(int fd, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

// True when fd has neither data nor an end of stream waiting.
bool still_idle(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

// Polls cond every 50 ms for up to timeout_ms.
template <typename Cond> bool eventually(Cond cond, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

// Runs corvane with args in cwd and returns what it printed and its status.
corvane_test::ProgramResult run_client(const std::vector<std::string> &args, const std::string &cwd,
                                       int limit = 60) {
    std::vector<std::string> argv{CORVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    options.timeout_seconds = limit;
    return corvane_test::run_program(argv, options);
}

// A small source tree: two files. The client stores it as <destination>/src.
void make_source(const std::string &dir) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    transport_test::write_file(dir + "/a.txt", "alpha\n");
    transport_test::write_file(dir + "/b.bin", transport_test::pattern_bytes(3000, 7));
}

const char *const TIMEOUT_TEXT = "Connection timed out: ";

} // namespace

// The 65th connection is closed before anything is read while 64 idle ones are held
// (the default), and the listener serves again once one of them has ended.
TEST(Limits, MaxConnectionsRefusesBeyondTheDefaultAndRecovers) {
    ServerProcess server;
    // The handshake and per-address limits are raised out of the way: all 64 come from
    // one address (which may hold half of the handshake slots) and stay in their
    // handshake.
    ASSERT_TRUE(server.start({"-v", "--max-handshakes", "128", "--max-per-address", "64"}))
        << server.log();
    std::vector<int> idle;
    for (int i = 0; i < 64; i++) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Every one of the 64 is being served (its process waits for the handshake).
    ASSERT_TRUE(eventually(
        [&] { return count_of(server.log(), "[INFO]: Received Connection") == 64; }, 10000))
        << server.log();
    int extra = connect_to(server.port());
    ASSERT_GE(extra, 0);
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    ASSERT_EQ(getsockname(extra, reinterpret_cast<sockaddr *>(&local), &local_length), 0);
    EXPECT_TRUE(closed_by_peer(extra, 5000));
    close(extra);
    std::string refusal =
        "[WARN]: Refused connection from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
        ": 64 connections are open (--max-connections)";
    EXPECT_TRUE(eventually([&] { return server.log().find(refusal) != std::string::npos; }, 2000))
        << server.log();
    EXPECT_EQ(count_of(server.log(), "Refused connection"), 1u);
    for (int fd : idle)
        EXPECT_TRUE(still_idle(fd));

    // One ends; its process is reaped and a real transfer gets through.
    close(idle.back());
    idle.pop_back();
    TempTree tmp;
    make_source(tmp.path("src"));
    corvane_test::ProgramResult result;
    bool copied = eventually(
        [&] {
            result =
                run_client({"--server-port", std::to_string(server.port()), "src", tmp.path("dst")},
                           tmp.root());
            return result.exit_status == 0;
        },
        5000);
    EXPECT_TRUE(copied) << result.err << server.log();
    EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), tmp.path("dst/src"), false), "");
    for (int fd : idle)
        close(fd);
    EXPECT_EQ(server.stop(), 0);
}

// With --timeout 2 the server drops each kind of stalled peer within a few seconds and
// says why: one that sends nothing, one that trickles its handshake a byte a second,
// an idle connection to a TLS listener, one that goes silent after the handshake.
TEST(Limits, ServerDropsStalledPeersWithTheTimeoutMessage) {
    TempTree tmp;
    transport_test::TlsCerts certs;
    std::string error;
    ASSERT_TRUE(transport_test::make_tls_certs(tmp.root(), &certs, &error)) << error;
    enum Peer { SILENT, TRICKLE, SILENT_AFTER_HANDSHAKE };
    struct Case {
        const char *name;
        bool tls;
        Peer peer;
        const char *message;
    };
    const Case cases[] = {
        {"silent peer", false, SILENT,
         "the handshake did not complete within 2 seconds (--timeout)"},
        {"one byte per second", false, TRICKLE,
         "the handshake did not complete within 2 seconds (--timeout)"},
        {"idle connection to a TLS listener", true, SILENT,
         "the handshake did not complete within 2 seconds (--timeout)"},
        {"a byte per second to a TLS listener", true, TRICKLE,
         "the handshake did not complete within 2 seconds (--timeout)"},
        {"silent after the handshake", false, SILENT_AFTER_HANDSHAKE,
         "the peer sent nothing for 2 seconds (see --timeout)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--timeout", "2"};
        if (c.tls)
            args.insert(args.end(),
                        {"--tls", "--cert", certs.server_cert, "--key", certs.server_key});
        ServerProcess server;
        ASSERT_TRUE(server.start(args)) << server.log();
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        std::atomic<bool> stop{false};
        std::thread trickle;
        if (c.peer == TRICKLE) {
            // A TLS record header and a version string's length prefix start the same
            // way as far as the server can tell: bytes that never complete an item.
            trickle = std::thread([&] {
                for (int i = 0; i < 20 && !stop; i++) {
                    if (send(fd, "\x16", 1, MSG_NOSIGNAL) != 1)
                        break;
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                }
            });
        } else if (c.peer == SILENT_AFTER_HANDSHAKE) {
            std::unique_ptr<Config, void (*)(Config *)> config(
                config_create(strdup("1.2.0"), strdup("/src"), strdup(tmp.path("out").c_str()),
                              false, false, false, false, false, 5, false, 0),
                config_delete);
            ASSERT_TRUE(config_send(fd, config.get()));
            start = Clock::now();
        }
        bool closed = closed_by_peer(fd, 10000);
        double elapsed = seconds_since(start);
        stop = true;
        if (trickle.joinable())
            trickle.join();
        close(fd);
        EXPECT_TRUE(closed);
        EXPECT_GT(elapsed, 1.5);
        EXPECT_LT(elapsed, 6.0);
        std::string expected = std::string(TIMEOUT_TEXT) + c.message;
        EXPECT_TRUE(
            eventually([&] { return server.log().find(expected) != std::string::npos; }, 2000))
            << server.log();
        EXPECT_EQ(count_of(server.log(), TIMEOUT_TEXT), 1u) << server.log();
        EXPECT_EQ(server.stop(), 0);
    }
}

// In stdio mode over pipes (as ssh may run it) a silent client ends the server too.
TEST(Limits, StdioServerOnPipesTimesOut) {
    TempTree tmp;
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    std::string err_path = tmp.path("stdio.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string binary = corvane_test::server_binary();
    std::vector<std::string> args{binary, "--timeout", "2", "--stdio"};
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    auto start = Clock::now();
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    double elapsed = seconds_since(start);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(in[1]);
    close(out[0]);
    EXPECT_TRUE(ended);
    EXPECT_LT(elapsed, 6.0);
    std::string log = transport_test::read_file(err_path);
    EXPECT_NE(log.find(std::string(TIMEOUT_TEXT) +
                       "the handshake did not complete within 2 seconds (--timeout)"),
              std::string::npos)
        << log;
}

// A client facing a server that accepts and never answers gives up with the message
// and the status of a failed connection, over TCP and TLS; one whose server goes silent
// after the handshake gives up with the message too and does not report success.
TEST(Limits, ClientFacingASilentServerExitsWithTheTimeoutMessage) {
    TempTree tmp;
    make_source(tmp.path("src"));
    transport_test::TlsCerts certs;
    std::string error;
    TempTree cert_dir;
    ASSERT_TRUE(transport_test::make_tls_certs(cert_dir.root(), &certs, &error)) << error;
    struct Case {
        const char *name;
        bool tls;
        bool after_handshake;
    };
    const Case cases[] = {{"silent from the start", false, false},
                          {"TLS, silent from the start", true, false},
                          {"silent after the handshake", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        std::thread peer;
        int accepted = -1;
        if (c.after_handshake) {
            // Answers the handshake, then reads nothing more.
            peer = std::thread([&] {
                accepted = accept(listener, nullptr, nullptr);
                if (accepted >= 0)
                    config_delete(config_receive(accepted));
            });
        }
        std::vector<std::string> args{"--timeout", "2", "--server-port",
                                      std::to_string(ntohs(address.sin_port))};
        if (c.tls)
            args.insert(args.end(), {"--tls", "--cert", certs.client_cert, "--key",
                                     certs.client_key, "--ca", certs.ca});
        args.insert(args.end(), {"src", tmp.path("dst")});
        auto start = Clock::now();
        corvane_test::ProgramResult r = run_client(args, tmp.root());
        double elapsed = seconds_since(start);
        if (peer.joinable())
            peer.join();
        if (accepted >= 0)
            close(accepted);
        close(listener);
        EXPECT_LT(elapsed, 6.0);
        EXPECT_GT(elapsed, 1.5);
        if (c.after_handshake) {
            EXPECT_NE(r.exit_status, 0);
            EXPECT_NE(r.err.find(std::string(TIMEOUT_TEXT) + "the peer sent nothing for 2 seconds"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_NE(r.err.find(std::string(TIMEOUT_TEXT) +
                                 "the handshake did not complete within 2 seconds (--timeout)"),
                      std::string::npos)
                << r.err;
        }
    }
}

// A transfer at 1 KB/s takes several times the timeout of both sides, yet never stops
// moving for as long as the timeout, so it completes.
TEST(Limits, SlowButMovingTransferDoesNotTimeOut) {
    TempTree tmp;
    make_source(tmp.path("src"));
    transport_test::write_file(tmp.path("src/c.bin"), transport_test::pattern_bytes(2500, 9));
    for (bool multithreaded : {false, true}) {
        SCOPED_TRACE(multithreaded ? "-m" : "single thread");
        ServerProcess server;
        ASSERT_TRUE(server.start({"--timeout", "2"})) << server.log();
        std::string dst = tmp.path(multithreaded ? "dst_m" : "dst");
        std::vector<std::string> args{
            "--timeout", "2", "--bwlimit", "1", "--server-port", std::to_string(server.port())};
        if (multithreaded)
            args.push_back("-m");
        args.insert(args.end(), {"src", dst});
        auto start = Clock::now();
        corvane_test::ProgramResult r = run_client(args, tmp.root());
        double elapsed = seconds_since(start);
        EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
        EXPECT_GT(elapsed, 3.0); // it really was slower than the timeout
        EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), dst + "/src", false), "");
        EXPECT_EQ(server.log().find(TIMEOUT_TEXT), std::string::npos) << server.log();
        EXPECT_EQ(server.stop(), 0);
    }
}

// A version string of 1 MB full of line breaks, forged log prefixes and terminal
// escapes gives one escaped, shortened line for the refusal, and no line of the log
// (DEBUG ones included) carries a raw control byte or runs on.
TEST(Limits, HostileVersionStringGivesOneEscapedShortLine) {
    std::string version;
    while (version.size() < (1u << 20))
        version += "1.2.0\n2026-01-01 00:00:00 [ERROR]: forged\x1b[2J\r";
    version.resize(1u << 20);
    corvane_test::StdioServer server;
    ASSERT_TRUE(server.start({"-v", "--stdio"}));
    uint64_t length = version.size();
    std::thread writer([&] {
        (void)!write(server.fd(), &length, sizeof length);
        size_t sent = 0;
        while (sent < version.size()) {
            // The server stops reading once it has refused the version.
            ssize_t n =
                send(server.fd(), version.data() + sent, version.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    });
    int32_t answer = -1;
    pollfd entry{server.fd(), POLLIN, 0};
    ASSERT_GT(poll(&entry, 1, 20000), 0);
    ASSERT_EQ(read(server.fd(), &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    writer.join();
    EXPECT_EQ(answer, 1); // ERROR
    EXPECT_EQ(server.wait(), 0);
    std::string log = server.log();
    EXPECT_EQ(count_of(log, "Protocol version mismatch"), 1u);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 [ERROR]: forged"), std::string::npos);
    size_t line_start = 0;
    while (line_start < log.size()) {
        size_t end = log.find('\n', line_start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(line_start, end - line_start);
        EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
        if (line.find("Protocol version mismatch") != std::string::npos) {
            EXPECT_EQ(line.rfind("Protocol version mismatch: client=1.2.0\\n2026-01-01 "
                                 "00:00:00 [ERROR]: forged\\x1b[2J\\r1.2.0",
                                 0),
                      0u)
                << line;
            EXPECT_NE(line.find("...[cut, 1048576 bytes in all], server=1.2.0"), std::string::npos)
                << line;
        }
        line_start = end + 1;
    }
}
