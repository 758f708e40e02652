// Large files copied with -c by the real programs over a counting relay: a file that
// does not compress travels as the frame of raw blocks zstd would make of it (its size
// plus a few bytes per 128 KiB), one that compresses as a frame made by the workers, and
// either way every byte arrives.
#include "support/client_mode.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;

std::string noise(size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto &c : out)
        c = static_cast<char>(rng());
    return out;
}

std::string text(size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; line++)
        out += "#define CORVANE_VALUE_" + std::to_string(line % 5000) + " (" +
               std::to_string(line * 7 % 1000) + ")\n";
    out.resize(size);
    return out;
}

// Bytes the client sends for one copy of src with the given options.
uint64_t copy_through_relay(const TempTree &ws, const std::vector<std::string> &opts,
                            std::string *log) {
    corvane_test::ServerProcess server;
    if (!server.start())
        return 0;
    corvane_test::TcpRelay relay(server.port(), false);
    std::vector<std::string> args = {CORVANE_BIN, "--server-port", std::to_string(relay.port()),
                                     "--save-to-disk"};
    corvane_test::ProgramOptions options;
    options.cwd = ws.root();
    corvane_test::ProgramResult r = corvane_test::run_program(
        corvane_test::client_command(args, opts, "src", ws.path("dst")), options);
    EXPECT_EQ(0, r.exit_status) << r.err << "\nserver log:\n" << server.log();
    EXPECT_TRUE(relay.wait_done(1));
    *log = server.log();
    return relay.to_server();
}

TEST(CompressedStream, NoiseTravelsRawAndTextCompressedEachWhole) {
    struct Case {
        const char *name;
        std::string content;
        double max_wire; // bytes on the wire per byte of the file, at most
        double min_wire;
    };
    const size_t size = (size_t{6} << 20) + 11;
    std::string mixed = noise(size, 2);
    std::string middle = text(size / 3);
    mixed.replace(size / 3, middle.size(), middle);
    const Case cases[] = {
        // The raw frame: its 3-byte block headers cost 1/43690 of the size.
        {"noise", noise(size, 1), 1.0001, 1.0},
        {"text", text(size), 0.05, 0.0},
        {"noise around text", mixed, 0.75, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
        ASSERT_TRUE(file_test::write_file(ws.path("src/big.bin"), c.content));
        std::string log;
        uint64_t wire = copy_through_relay(ws, {"-c", "3"}, &log);
        EXPECT_TRUE(file_test::read_file(ws.path("dst/src/big.bin")) == c.content) << log;
        EXPECT_LE(wire, static_cast<uint64_t>(c.max_wire * static_cast<double>(size)) + 4096);
        EXPECT_GE(wire, static_cast<uint64_t>(c.min_wire * static_cast<double>(size)));
    }
}

// A relay on 127.0.0.1 for one connection that stops reading from the client once it
// has passed hold_after bytes on to the server, until release(): the client's sends then
// block with its socket buffers full.
class HoldingRelay {
  public:
    HoldingRelay(int target_port, uint64_t hold_after) : hold_after_(hold_after) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, target_port] { run(target_port); });
    }
    ~HoldingRelay() {
        release();
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    int port() const { return port_; }
    // Waits (up to 30 s) until the relay holds the client's bytes back.
    bool wait_held() {
        for (int i = 0; i < 3000 && !held_; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return held_;
    }
    void release() { released_ = true; }

  private:
    void run(int target_port) {
        pollfd accept_poll{listen_fd_, POLLIN, 0};
        while (!stop_ && poll(&accept_poll, 1, 100) == 0) {
        }
        if (stop_)
            return;
        int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(target_port));
        if (client >= 0 && server >= 0 &&
            connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            pump(client, server);
        if (client >= 0)
            close(client);
        if (server >= 0)
            close(server);
    }

    void pump(int client, int server) {
        char buffer[65536];
        uint64_t passed = 0;
        bool client_open = true;
        while (!stop_) {
            held_ = passed >= hold_after_ && !released_;
            pollfd fds[2] = {{client, static_cast<short>(client_open && !held_ ? POLLIN : 0), 0},
                             {server, POLLIN, 0}};
            if (poll(fds, 2, 20) < 0)
                return;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    client_open = false;
                    shutdown(server, SHUT_WR);
                } else if (!write_all(server, buffer, static_cast<size_t>(n))) {
                    return;
                } else {
                    passed += static_cast<uint64_t>(n);
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(server, buffer, sizeof buffer);
                if (n <= 0 || !write_all(client, buffer, static_cast<size_t>(n)))
                    return;
            }
        }
    }

    static bool write_all(int fd, const char *bytes, size_t size) {
        while (size > 0) {
            ssize_t n = write(fd, bytes, size);
            if (n <= 0)
                return false;
            bytes += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    uint64_t hold_after_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> stop_{false};
};

// Two large files that compress in part, so that the second one's frame is made by the
// workers while the first one is sent. The copy is held while the first one's message
// goes out, and then the first file is replaced (a new file renamed over it) and the
// second rewritten: the one being sent still arrives as it was opened; the second, when it
// is still the file the scan saw, arrives as it is when its own message starts, whatever
// was compressed of it before, and when another file stands at its name it is left out.
TEST(CompressedStream, FileReplacedAfterItWasCompressedAheadTravelsAsItIsNow) {
    struct Case {
        const char *name;
        size_t new_size_cut;  // the second file's new content is this much shorter
        bool second_replaced; // renamed over, not rewritten in place
        bool second_arrives;
    };
    const Case cases[] = {
        {"rewritten in place, same size: the new content arrives", 0, false, true},
        {"rewritten shorter: left out", 1000, false, false},
        {"replaced by another file: left out", 0, true, false},
    };
    const size_t size = size_t{40} << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
        const std::string names[2] = {"src/one.dat", "src/two.dat"};
        std::string old_content[2], new_content[2];
        for (int f = 0; f < 2; f++) {
            old_content[f] = text(size / 4) + noise(size - size / 4, 10 + f);
            new_content[f] = text(size / 4) + noise(size - size / 4 - c.new_size_cut, 20 + f);
            ASSERT_TRUE(file_test::write_file(ws.path(names[f]), old_content[f]));
        }
        // Which file goes first is the walk's order, the order the directory lists them.
        int first = 0;
        for (const auto &entry : std::filesystem::directory_iterator(ws.path("src"))) {
            first = entry.path().filename() == "one.dat" ? 0 : 1;
            break;
        }
        int second = 1 - first;
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        HoldingRelay relay(server.port(), uint64_t{1} << 20);
        ASSERT_NE(0, relay.port());
        corvane_test::ProgramOptions options;
        options.cwd = ws.root();
        std::vector<std::string> args = {CORVANE_BIN, "--server-port", std::to_string(relay.port()),
                                         "--save-to-disk"};
        corvane_test::ProgramResult r;
        std::thread client([&] {
            r = corvane_test::run_program(
                corvane_test::client_command(args, {"-c", "3"}, "src", ws.path("dst")), options);
        });
        bool held = relay.wait_held();
        // The second file compresses meanwhile (a few tenths of a second).
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int f : {first, second}) {
            if (f == second && !c.second_replaced) {
                EXPECT_TRUE(file_test::write_file(ws.path(names[f]), new_content[f]));
                continue;
            }
            std::string fresh = ws.path(names[f]) + ".new";
            EXPECT_TRUE(file_test::write_file(fresh, new_content[f]));
            EXPECT_EQ(0, std::rename(fresh.c_str(), ws.path(names[f]).c_str()));
        }
        relay.release();
        client.join();
        ASSERT_TRUE(held);
        std::string got[2];
        bool exists[2];
        for (int f = 0; f < 2; f++)
            got[f] = file_test::read_file(ws.path("dst/" + names[f]), &exists[f]);
        EXPECT_TRUE(exists[first] && got[first] == old_content[first]) << r.err;
        if (c.second_arrives) {
            EXPECT_EQ(0, r.exit_status) << r.err;
            EXPECT_TRUE(exists[second] && got[second] == new_content[second]) << r.err;
        } else {
            EXPECT_NE(0, r.exit_status) << r.err;
            EXPECT_FALSE(exists[second]);
            EXPECT_NE(std::string::npos, r.err.find("changed since the scan")) << r.err;
        }
    }
}

} // namespace
