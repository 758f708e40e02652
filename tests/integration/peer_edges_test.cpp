// What a hostile or careless peer can make either program do at the edges: names that
// would forge log lines or send terminal controls, a manifest's temporary files, and a
// server that trickles its answers or answers what was never asked.
#include "support/copy_fixture.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include "shared/utils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

// A forged line and raw terminal controls inside one file name.
const std::string FORGED = "\n[ERROR] forged\x1b[2J\r";
const std::string FORGED_ESCAPED = "\\n[ERROR] forged\\x1b[2J\\r";

// Every forged line or raw ESC byte in text, described; "" when there is none.
std::string forgeries(const std::string &what, const std::string &text) {
    std::string found;
    if (text.find("\n[ERROR] forged") != std::string::npos)
        found += what + " holds a forged line\n";
    if (text.find('\x1b') != std::string::npos)
        found += what + " holds a raw ESC byte\n";
    if (text.find('\r') != std::string::npos)
        found += what + " holds a raw carriage return\n";
    return found.empty() ? "" : found + "--- " + what + ":\n" + text;
}

// Names the client sends and the server prints: files that are stored, a file whose place
// a directory takes ("Could not open File"), and extras that --delete removes
// ("Deleted:"). Neither program's output, at the debug level, with itemized lines and in
// a dry run, carries a forged line or a raw control byte; the names appear escaped.
TEST(PeerNames, AreEscapedWhereverEitherProgramPrintsThem) {
    TempTree ws;
    ASSERT_TRUE(mkdir_r(ws.path("src/dir" + FORGED).c_str()));
    copy_test::write_text(ws.path("src/file" + FORGED), "stored");
    copy_test::write_text(ws.path("src/dir" + FORGED + "/inner" + FORGED), "stored too");
    copy_test::write_text(ws.path("src/blocked" + FORGED), "a directory stands in its place");
    ASSERT_EQ(0, symlink(("target" + FORGED).c_str(), ws.path("src/link" + FORGED).c_str()));
    ASSERT_TRUE(mkdir_r(ws.path("dst/src/blocked" + FORGED + "/keep").c_str()));
    copy_test::write_text(ws.path("dst/src/blocked" + FORGED + "/keep/old"), "replaced");
    copy_test::write_text(ws.path("dst/src/extra" + FORGED), "removed by --delete");

    copy_test::Receiver receiver = copy_test::tcp_receiver();
    receiver.server_args = {"-v"};
    CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"),
                                       {"-v", "-i", "-l", "-M", "--delete"});
    // --delete replaces the directory that stands where the source has a file.
    EXPECT_EQ(r.status, 0) << r.err << r.server_log;
    EXPECT_EQ(copy_test::read_text(ws.path("dst/src/blocked" + FORGED)),
              "a directory stands in its place");
    EXPECT_EQ(copy_test::read_text(ws.path("dst/src/file" + FORGED)), "stored");
    EXPECT_FALSE(file_test::exists(ws.path("dst/src/extra" + FORGED)));
    EXPECT_EQ(forgeries("the server's log", r.server_log), "");
    EXPECT_EQ(forgeries("the client's output", r.out), "");
    EXPECT_EQ(forgeries("the client's errors", r.err), "");
    EXPECT_NE(r.server_log.find("  Deleted: src/extra" + FORGED_ESCAPED + "\n"), std::string::npos)
        << r.server_log;
    EXPECT_NE(r.server_log.find("  Deleted: src/blocked" + FORGED_ESCAPED + "/keep/old\n"),
              std::string::npos)
        << r.server_log;

    CopyResult dry = copy_test::run_client({"-n", "-l", "src", ws.path("dry")}, ws.root());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(forgeries("the dry run's output", dry.out), "");
    EXPECT_NE(dry.out.find("  src/link" + FORGED_ESCAPED + " -> target" + FORGED_ESCAPED + "\n"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("  src/file" + FORGED_ESCAPED + " (6 bytes)\n"), std::string::npos)
        << dry.out;
}

// A server written here, on a real loopback socket: it accepts one connection, reads the
// client's handshake and accepts it, reads whatever the client sends, and once the client
// waits for an answer (sends nothing for a moment) answers as its mode says.
class HostileServer {
  public:
    enum Mode {
        HONEST,    // OK to FINISHED, then the close
        EARLY_OK,  // an OK with the handshake's answer, never asked for
        DOUBLE_OK, // two OKs to FINISHED
        TRICKLE,   // answers one byte every 1.5 s, never silent for 2 s
    };

    explicit HostileServer(Mode mode) : mode_(mode) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listen_fd_, 1) == 0 &&
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &length) == 0)
            port_ = ntohs(a.sin_port);
        if (port_ > 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    // Bytes of answers sent after the handshake's.
    size_t answered() const { return answered_; }

  private:
    bool read_exact(int fd, void *out, size_t n) {
        auto *bytes = static_cast<char *>(out);
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            ssize_t got = read(fd, bytes, n);
            if (got <= 0)
                return false;
            bytes += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    bool read_handshake(int fd) {
        for (int i = 0; i < 3; i++) {
            uint64_t length = 0;
            if (!read_exact(fd, &length, sizeof length) || length > 4096)
                return false;
            std::string text(length, '\0');
            if (!read_exact(fd, text.data(), text.size()))
                return false;
        }
        char rest[12 * 4 + 8];
        return read_exact(fd, rest, sizeof rest);
    }
    bool send_statuses(int fd, std::initializer_list<int32_t> statuses) {
        for (int32_t s : statuses) {
            if (send(fd, &s, sizeof s, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof s))
                return false;
            answered_ += sizeof s;
        }
        return true;
    }
    // Reads what the client sends until it has been silent for 300 ms; false once it
    // closed. *finished tells whether its last bytes were FINISHED.
    bool read_until_waiting(int fd, bool *finished) {
        std::string tail;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, 300);
            if (ready == 0) {
                const int32_t finished_status = 2;
                *finished = tail.size() >= 4 &&
                            std::memcmp(tail.data() + tail.size() - 4, &finished_status, 4) == 0;
                return !tail.empty() || !stop_;
            }
            char buffer[65536];
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return false;
            tail.append(buffer, static_cast<size_t>(got));
            if (tail.size() > 8)
                tail.erase(0, tail.size() - 8);
        }
    }
    void serve() {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (read_handshake(fd)) {
            if (mode_ == EARLY_OK) {
                int32_t both[2] = {0, 0}; // the handshake's OK and one more
                (void)!send(fd, both, sizeof both, MSG_NOSIGNAL);
                answered_ += 4;
            } else {
                (void)send_statuses(fd, {0});
            }
            bool finished = false;
            while (!stop_ && read_until_waiting(fd, &finished)) {
                if (mode_ == TRICKLE) {
                    // One zero byte (part of an OK) every 1.5 s until the client goes.
                    for (int i = 0; i < 20 && !stop_; i++) {
                        char zero = 0;
                        if (send(fd, &zero, 1, MSG_NOSIGNAL) != 1)
                            break;
                        answered_++;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    }
                    break;
                }
                if (!finished)
                    continue;
                if (mode_ == DOUBLE_OK)
                    (void)send_statuses(fd, {0, 0});
                else
                    (void)send_statuses(fd, {0});
                break;
            }
        }
        close(fd);
    }

    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> answered_{0};
    std::thread thread_;
};

// The client trusts no server: an answer it did not ask for ends the session in failure,
// and a server that trickles its answer (never silent for the timeout) is dropped once the
// answer has taken twice the timeout, whether it answers FINISHED or a check.
TEST(HostileServers, UnaskedOrTrickledAnswersEndTheSessionInFailure) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        HostileServer::Mode mode;
        std::vector<std::string> args;
        int status;          // the client's exit status: 0, or any other (-1)
        const char *message; // in its standard error
        double at_most;      // seconds the client may take
    };
    const char *unasked = "The server sent an answer that was not asked for: ending the session";
    const char *trickled =
        "Connection timed out: the peer's answer did not arrive whole within 4 seconds";
    const Case cases[] = {
        {"honest", HostileServer::HONEST, {}, 0, "", 5},
        {"an OK before FINISHED", HostileServer::EARLY_OK, {}, -1, unasked, 5},
        {"two OKs to FINISHED", HostileServer::DOUBLE_OK, {}, -1, unasked, 5},
        {"FINISHED answered in a trickle", HostileServer::TRICKLE, {}, -1, trickled, 7.5},
        {"a check answered in a trickle",
         HostileServer::TRICKLE,
         {"--incremental"},
         -1,
         trickled,
         7.5},
    };
    TempTree ws;
    ASSERT_TRUE(mkdir_r(ws.path("src").c_str()));
    copy_test::write_text(ws.path("src/a"), "a");
    copy_test::write_text(ws.path("src/b"), "b");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.mode);
        ASSERT_GT(server.port(), 0);
        std::vector<std::string> args{CORVANE_BIN, "--timeout", "2", "--server-port",
                                      std::to_string(server.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"src", ws.path("dst")});
        corvane_test::ProgramOptions options;
        options.cwd = ws.root();
        options.timeout_seconds = 30;
        auto start = std::chrono::steady_clock::now();
        corvane_test::ProgramResult r = corvane_test::run_program(args, options);
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.status == 0)
            EXPECT_EQ(r.exit_status, 0) << r.err;
        else
            EXPECT_NE(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(elapsed, c.at_most) << r.err;
        if (c.mode == HostileServer::TRICKLE) {
            EXPECT_GT(elapsed, 3.5) << r.err; // it did trickle for a while
            EXPECT_GE(server.answered(), 2u);
        }
    }
}

// Over TLS the server's answer may trickle inside one record that never ends: the client
// drops it in the same time.
TEST(HostileServers, TrickledTlsRecordEndsTheSession) {
    signal(SIGPIPE, SIG_IGN);
    TempTree ws;
    ASSERT_TRUE(mkdir_r(ws.path("src").c_str()));
    copy_test::write_text(ws.path("src/a"), "a");
    transport_test::TlsCerts certs;
    std::string error;
    ASSERT_TRUE(mkdir_r(ws.path("certs").c_str()));
    ASSERT_TRUE(transport_test::make_tls_certs(ws.path("certs"), &certs, &error)) << error;

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length));
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    std::thread server([&] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.server_cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(ctx, certs.ca.c_str(), nullptr) != 1) {
            SSL_CTX_free(ctx);
            return;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        pollfd p{listener, POLLIN, 0};
        int fd = poll(&p, 1, 20000) > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        SSL *ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
        auto read_exact = [&](void *out, size_t n) {
            auto *bytes = static_cast<char *>(out);
            while (n > 0) {
                int got = SSL_read(ssl, bytes, static_cast<int>(n));
                if (got <= 0)
                    return false;
                bytes += got;
                n -= static_cast<size_t>(got);
            }
            return true;
        };
        bool ready = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
        for (int i = 0; ready && i < 3; i++) {
            uint64_t text_length = 0;
            std::string text;
            ready = read_exact(&text_length, sizeof text_length) && text_length <= 4096;
            text.resize(ready ? text_length : 0);
            ready = ready && read_exact(text.data(), text.size());
        }
        char rest[12 * 4 + 8];
        int32_t ok = 0;
        if (ready && read_exact(rest, sizeof rest) && SSL_write(ssl, &ok, sizeof ok) == 4) {
            // The head of an application data record of 16 KiB, then its bytes, one every
            // 1.5 s, straight onto the socket.
            const unsigned char head[] = {0x17, 0x03, 0x03, 0x40, 0x00};
            for (int i = 0; i < 20 && !stop; i++) {
                unsigned char byte = i < 5 ? head[i] : 0;
                if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                trickled++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
        }
        SSL_free(ssl);
        if (fd >= 0)
            close(fd);
        SSL_CTX_free(ctx);
    });
    corvane_test::ProgramOptions options;
    options.cwd = ws.root();
    options.timeout_seconds = 30;
    auto start = std::chrono::steady_clock::now();
    corvane_test::ProgramResult r = corvane_test::run_program(
        {CORVANE_BIN, "--timeout", "2", "--tls", "--cert", certs.client_cert, "--key",
         certs.client_key, "--ca", certs.ca, "--server-port", std::to_string(ntohs(a.sin_port)),
         "src", ws.path("dst")},
        options);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    server.join();
    close(listener);
    EXPECT_NE(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Connection timed out: the peer's answer did not arrive whole within 4 "
                         "seconds"),
              std::string::npos)
        << r.err;
    EXPECT_GT(trickled.load(), 2);
    EXPECT_LT(elapsed, 7.5) << r.err;
}

} // namespace
