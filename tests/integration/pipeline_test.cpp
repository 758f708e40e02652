// The threaded pipelines end to end: the byte stream of -m against the single-threaded
// session, senders that must stop early, and the pipelined server facing a client that
// stops or misbehaves. (The copy suites run again with "corvane -m" as ctest cases of
// their own, named with the suffix "/m": see tests/CMakeLists.txt.)
#include "client/client_send.h"
#include "shared/config.h"
#include "shared/multiprocessing.h"
#include "shared/protocol.h"
#include "support/client_mode.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/thread_starts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;

// Offset of use_multithreading in the handshake: three strings (u64 length and bytes),
// then save_to_disk.
size_t multithreading_offset(const std::string &stream) {
    size_t pos = 0;
    for (int i = 0; i < 3; i++) {
        uint64_t len = 0;
        if (stream.size() < pos + 8)
            return std::string::npos;
        memcpy(&len, stream.data() + pos, 8);
        pos += 8 + len;
    }
    return pos + 4;
}

struct StreamCase {
    const char *name;
    std::vector<std::string> args;
};
const StreamCase kStreamCases[] = {
    {"plain", {}},
    {"chunks_compressed_metadata", {"-s", "-c", "3", "-M"}},
    {"delete_metadata", {"--delete", "-M"}},
    {"sendfile", {"-f"}},
    {"incremental_delta", {"--incremental", "--delta", "-c"}},
};

// Apart from the handshake's use_multithreading field the client sends the same bytes
// with and without -m.
TEST(PipelineStream, SameBytesAsTheSingleThreadedSession) {
    TempTree tree;
    copy_test::make_real_tree(tree.path("src"), 3 << 20);
    for (const StreamCase &c : kStreamCases) {
        SCOPED_TRACE(c.name);
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start());
        corvane_test::TcpRelay relay(server.port());
        ASSERT_NE(relay.port(), 0);
        std::string streams[2];
        TempTree out; // the same destination for both runs, emptied in between
        for (int run = 0; run < 2; run++) {
            std::filesystem::remove_all(out.path("dst"));
            std::vector<std::string> args = {CORVANE_BIN};
            if (run == 1)
                args.push_back("-m");
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(),
                        {"--server-port", std::to_string(relay.port()), "src", out.path("dst")});
            corvane_test::ProgramOptions options;
            options.cwd = tree.root();
            corvane_test::ProgramResult r = corvane_test::run_program(args, options);
            ASSERT_EQ(r.exit_status, 0) << r.err << server.log();
            streams[run] = relay.recorded(static_cast<size_t>(run));
            EXPECT_EQ(copy_test::tree_diff(tree.path("src"), out.path("dst/src"), false), "");
        }
        ASSERT_GT(streams[0].size(), 3u << 20);
        size_t offset = multithreading_offset(streams[0]);
        ASSERT_LT(offset + 4, streams[0].size());
        ASSERT_EQ(streams[0].size(), streams[1].size());
        EXPECT_EQ(streams[0].substr(offset, 4), std::string("\0\0\0\0", 4));
        EXPECT_EQ(streams[1].substr(offset, 4), std::string("\1\0\0\0", 4));
        streams[1][offset] = '\0';
        EXPECT_TRUE(streams[0] == streams[1]) << "the streams differ beyond the handshake";
    }
}

// A listener that accepts one connection at a time and answers each handshake as told:
// with ERROR, or with OK and then closes after reading some bytes.
class RefusingServer {
  public:
    explicit RefusingServer(bool accept_handshake) : accept_(accept_handshake) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~RefusingServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    void run() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            char buffer[4096];
            ssize_t n = read(c, buffer, sizeof buffer); // the handshake (89-odd bytes)
            uint8_t answer[4] = {accept_ ? uint8_t{0} : uint8_t{1}, 0, 0, 0};
            if (n > 0 && write(c, answer, 4) == 4 && accept_) {
                for (int i = 0; i < 4 && read(c, buffer, sizeof buffer) > 0; i++) {
                }
            }
            close(c);
        }
    }
    bool accept_;
    int fd_;
    int port_ = 0;
    std::thread thread_;
};

// More than both queues' worth of chunks (one file per chunk): the scanner and loader
// fill their queues while the sender fails; the program must still end promptly.
void make_many_chunks(const std::string &src) {
    mkdir(src.c_str(), 0755);
    for (int i = 0; i < 260; i++)
        copy_test::write_text(src + "/f" + std::to_string(i), std::string(65536, 'a' + i % 26));
}

TEST(PipelineSender, EarlyEndOfTheSenderEndsThePipeline) {
    TempTree ws;
    make_many_chunks(ws.path("src"));
    RefusingServer refusing(false), vanishing(true);
    struct Case {
        const char *name;
        int port;
        const char *message;
    } cases[] = {
        {"refused handshake", refusing.port(), "Error transmitting config"},
        {"receiver vanishes after the handshake", vanishing.port(),
         "Error: unexpected error while sending chunk"},
        {"no receiver", corvane_test::free_port(), "Error: could not connect to server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        corvane_test::ProgramOptions options;
        options.cwd = ws.root();
        options.timeout_seconds = 60;
        auto begin = std::chrono::steady_clock::now();
        corvane_test::ProgramResult r =
            corvane_test::run_program({CORVANE_BIN, "-m", "--chunk-size", "1", "--server-port",
                                       std::to_string(c.port), "src", ws.path("dst")},
                                      options);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 255) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(seconds, 30.0);
    }
}

// When a thread of the sending pipeline cannot be started, the threads already running
// are ended first and the session reports 1.
TEST(PipelineSender, FailedThreadStartEndsTheRunningThreads) {
    TempTree ws;
    make_many_chunks(ws.path("src"));
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start());
    for (int started : {0, 1, 2}) {
        SCOPED_TRACE(started);
        Config *config = config_create(strdup("1.2.0"), strdup(ws.path("src").c_str()),
                                       strdup(ws.path("dst").c_str()), true, true, false, false,
                                       false, 0, false, 1);
        ASSERT_NE(config, nullptr);
        config->server_port = server.port();
        pipeline_thread_fail_after(started);
        auto session =
            std::async(std::launch::async, [config] { return send_files_multithreaded(config); });
        ASSERT_EQ(session.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(session.get(), 1);
        pipeline_thread_fail_after(-1);
    }
}

// A raw client of the pipelined server: the library's own handshake, then items.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~RawClient() {
        io_release(fd_);
        close(fd_);
    }
    int fd() const { return fd_; }
    bool handshake(const std::string &root) {
        Config *config = config_create(strdup("1.2.0"), strdup("src"), strdup(root.c_str()), true,
                                       true, false, false, false, 0, false, 0);
        bool ok = connected_ && config && config_send(fd_, config);
        if (config)
            config_delete(config);
        return ok;
    }
    bool send_file(const std::string &path, const std::string &content) {
        Data block{reinterpret_cast<uint8_t *>(const_cast<char *>(content.data())), content.size()};
        return send_status(fd_, STATUS_NEXT) && send_str(fd_, path.c_str()) &&
               send_data(fd_, &block);
    }
    // Everything the server still sends until it closes the connection.
    std::string rest() {
        (void)io_flush(fd_);
        std::string bytes;
        char buffer[256];
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 20000) == 1) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return bytes;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes + "<no end of stream>";
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Files that arrived whole are written, the transfer is answered with ERROR (never OK),
// and the server closes the connection.
TEST(PipelineServer, ClientThatStopsOrMisbehavesGetsErrorAndClose) {
    signal(SIGPIPE, SIG_IGN);
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start());
    struct Case {
        const char *name;
        bool (*tail)(RawClient &);
    } cases[] = {
        {"stops in the middle of a file",
         [](RawClient &c) {
             uint8_t size[8] = {0, 0x10, 0, 0, 0, 0, 0, 0}; // 4096 announced, 3 sent
             bool ok = send_status(c.fd(), STATUS_NEXT) && send_str(c.fd(), "cut.txt") &&
                       send_n_data(c.fd(), size, 8) && send_n_data(c.fd(), "abc", 3) &&
                       io_flush(c.fd());
             shutdown(c.fd(), SHUT_WR);
             return ok;
         }},
        {"unexpected status after the files",
         [](RawClient &c) { return send_status(c.fd(), STATUS_DELTA_DATA); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        RawClient client(server.port());
        ASSERT_TRUE(client.handshake(ws.path("dst")));
        for (int i = 0; i < 5; i++)
            ASSERT_TRUE(client.send_file("d/f" + std::to_string(i), "file " + std::to_string(i)));
        ASSERT_TRUE(c.tail(client));
        EXPECT_EQ(client.rest(), std::string("\1\0\0\0", 4)) << server.log();
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(copy_test::read_text(ws.path("dst/d/f" + std::to_string(i))),
                      "file " + std::to_string(i));
        EXPECT_NE(access(ws.path("dst/cut.txt").c_str(), F_OK), 0);
    }
}

// Ten thousand records for two thousand paths to the real pipelined server, each path
// sent again and again in other spellings (some of them as streamed contents larger
// than a queue piece, some back to back): the server's write threads leave exactly the
// last record of every path, and the transfer is answered OK.
TEST(PipelineServer, RepeatedPathsLeaveTheLastRecordOfEach) {
    signal(SIGPIPE, SIG_IGN);
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start());
    TempTree ws;
    RawClient client(server.port());
    ASSERT_TRUE(client.handshake(ws.path("dst")));
    constexpr int PATHS = 2000, ROUNDS = 5;
    auto spelling = [](int k, int round) {
        // Appended, not "literal" + std::string, which gcc 12 flags with -Wrestrict.
        std::string dir = std::string("r/d").append(std::to_string(k % 40));
        std::string base = std::string("f").append(std::to_string(k));
        switch (round) {
        case 1:
            return "./" + dir + "/" + base;
        case 2:
            return dir + "//" + base;
        case 3:
            return "/" + dir + "/./" + base;
        default:
            return dir + "/" + base;
        }
    };
    auto final_content = [](int k) { return "final " + std::to_string(k); };
    const std::string streamed(3 << 20, 's');
    int records = 0;
    for (int round = 0; round < ROUNDS; round++) {
        for (int k = 0; k < PATHS; k++) {
            std::string content;
            if (round == ROUNDS - 1)
                content = final_content(k);
            else if (round == ROUNDS - 2 && k % 250 == 0)
                content = streamed; // slow to save, right before the short last record
            else
                content = std::string(static_cast<size_t>(1024 + (k * 37 + round) % 8192),
                                      static_cast<char>('a' + round));
            if (round == ROUNDS - 1 && k % 10 == 0) {
                ASSERT_TRUE(client.send_file(spelling(k, 2), "almost " + std::to_string(k)));
                records++;
            }
            ASSERT_TRUE(client.send_file(spelling(k, round), content)) << k << " " << round;
            records++;
        }
    }
    ASSERT_GE(records, 10000);
    ASSERT_TRUE(send_status(client.fd(), STATUS_FINISHED));
    EXPECT_EQ(client.rest(), std::string("\0\0\0\0", 4)) << server.log();
    int files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(ws.path("dst")))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, PATHS) << "temporary or stray files are left";
    for (int k = 0; k < PATHS; k++)
        ASSERT_EQ(copy_test::read_text(ws.path("dst/" + spelling(k, 0))), final_content(k)) << k;
}

} // namespace
