// Connection records: several connections of different kinds in one process, each with
// its own TLS object, buffers and counters, exchanging framed items in turn.
#include "shared/conn.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;
using transport_test::TlsCerts;

constexpr int ROUNDS = 40;

struct CtxDeleter {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
struct ClientDeleter {
    void operator()(Client *client) const {
        client_disconnect(client);
        client_delete(client);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientDeleter>;

// A loopback listening socket on a free port.
int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length))
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

// The peer's side of one connection, on a thread of its own: accepts one connection
// (over TLS with cert and key when given), then answers every framed request (an int and
// a string) with the int plus tag and the string reversed, until FINISHED.
class EchoPeer {
  public:
    EchoPeer(const std::string &cert, const std::string &key, int tag) : tag_(tag) {
        listen_fd_ = listen_loopback(&port_);
        if (!cert.empty()) {
            ctx_.reset(SSL_CTX_new(TLS_server_method()));
            ok_ = ctx_ &&
                  SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoPeer() {
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    bool ok() const { return ok_ && listen_fd_ >= 0; }
    SSL *tls() const { return tls_; }

  private:
    void serve() {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::unique_ptr<SSL, SslDeleter> ssl;
        Conn *conn = conn_open(fd, fd, fd);
        if (conn && ctx_) {
            ssl.reset(SSL_new(ctx_.get()));
            if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1)
                conn = nullptr;
            else
                conn->set_tls(ssl.get());
            tls_ = ssl.get();
        }
        if (conn) {
            io_handshake_end(fd); // a TLS connection takes socket threads of its own
            answer(*conn);
        }
        conn_close(fd);
        if (ssl)
            SSL_shutdown(ssl.get());
        ssl.reset();
        close(fd);
    }
    void answer(Conn &conn) {
        for (;;) {
            Status status = STATUS_ERROR;
            if (!receive_status(conn, &status) || status != STATUS_NEXT)
                return;
            int value = 0;
            if (!receive_int(conn, &value))
                return;
            std::unique_ptr<char, decltype(&std::free)> text(receive_str(conn), std::free);
            if (!text)
                return;
            std::string reversed(text.get());
            reversed.assign(reversed.rbegin(), reversed.rend());
            if (!send_int(conn, value + tag_) || !send_str(conn, reversed.c_str()) || !conn.flush())
                return;
        }
    }

    int tag_;
    int listen_fd_ = -1;
    int port_ = 0;
    bool ok_ = true;
    SSL *tls_ = nullptr;
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
    std::thread thread_;
};

// One request and its answer on the connection of fd, through the descriptor entries.
void exchange(int fd, int round, int tag) {
    std::string text = "round " + std::to_string(round) + " on " + std::to_string(fd);
    ASSERT_TRUE(send_status(fd, STATUS_NEXT));
    ASSERT_TRUE(send_int(fd, round));
    ASSERT_TRUE(send_str(fd, text.c_str()));
    int value = 0;
    ASSERT_TRUE(receive_int(fd, &value));
    std::unique_ptr<char, decltype(&std::free)> answer(receive_str(fd), std::free);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(value, round + tag);
    EXPECT_EQ(std::string(answer.get()), std::string(text.rbegin(), text.rend()));
}

// Two TLS connections, each to a server with a certificate of its own CA, and a plain
// one, all in this process at once: every connection keeps its own TLS object, and
// requests interleaved across them all reach the right peer and come back whole.
TEST(Conn, TwoTlsConnectionsAndAPlainOneInOneProcess) {
    signal(SIGPIPE, SIG_IGN);
    TempTree dir;
    ASSERT_EQ(mkdir(dir.path("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.path("b").c_str(), 0700), 0);
    TlsCerts first, second;
    std::string error;
    ASSERT_TRUE(transport_test::make_tls_certs(dir.path("a"), &first, &error)) << error;
    ASSERT_TRUE(transport_test::make_tls_certs(dir.path("b"), &second, &error)) << error;

    EchoPeer peer_a(first.server_cert, first.server_key, 1000);
    EchoPeer peer_b(second.server_cert, second.server_key, 2000);
    EchoPeer peer_plain("", "", 3000);
    ASSERT_TRUE(peer_a.ok() && peer_b.ok() && peer_plain.ok());

    ClientPtr a(client_create()), b(client_create()), plain(client_create());
    ASSERT_TRUE(a && b && plain);
    ASSERT_TRUE(client_connect_tls(a.get(), "127.0.0.1", peer_a.port(), nullptr, nullptr,
                                   first.ca.c_str()));
    // Each client trusts only its own server's CA: the other one's would be refused.
    ASSERT_TRUE(client_connect_tls(b.get(), "127.0.0.1", peer_b.port(), nullptr, nullptr,
                                   second.ca.c_str()));
    ASSERT_TRUE(client_connect(plain.get(), "127.0.0.1", peer_plain.port()));
    io_handshake_end(a->file_descriptor);

    EXPECT_EQ(conn_of(a->file_descriptor).tls(), a->ssl);
    EXPECT_EQ(conn_of(b->file_descriptor).tls(), b->ssl);
    EXPECT_NE(a->ssl, b->ssl);
    EXPECT_EQ(conn_of(plain->file_descriptor).tls(), nullptr);
    // With several TLS connections there is no one process-wide connection to name.
    EXPECT_EQ(io_get_ssl(), nullptr);

    const int fds[] = {a->file_descriptor, plain->file_descriptor, b->file_descriptor};
    const int tags[] = {1000, 3000, 2000};
    for (int round = 0; round < ROUNDS; round++)
        for (int i = 0; i < 3; i++)
            exchange(fds[(i + round) % 3], round, tags[(i + round) % 3]);

    // Each connection counted its own bytes; a plain one counts exactly the wire bytes:
    // per round a status, an int and the string "round R on FD" with its length.
    uint64_t expected = 0;
    for (int round = 0; round < ROUNDS; round++)
        expected += 4 + 4 + 8 + 10 + std::to_string(round).size() +
                    std::to_string(plain->file_descriptor).size();
    EXPECT_EQ(conn_of(plain->file_descriptor).bytes_sent(), expected);
    EXPECT_GT(conn_of(a->file_descriptor).bytes_received(), 0u);
    EXPECT_GT(conn_of(b->file_descriptor).bytes_received(), 0u);

    for (int fd : fds)
        ASSERT_TRUE(send_status(fd, STATUS_FINISHED) && io_flush(fd));
}

// A record that reads one descriptor and writes another, as the stdio server's: the
// items travel on its own descriptors without per-thread overrides, and giving it buffers
// later (as the session's handler does) keeps them.
TEST(Conn, ARecordReadsAndWritesItsOwnDescriptors) {
    corvane_test::SocketPair in, out;
    const int key = in.a();
    ASSERT_NE(conn_open(key, in.a(), out.a()), nullptr);
    io_buffer_connection(key);
    ASSERT_EQ(conn_of(key).in_fd(), in.a());
    ASSERT_EQ(conn_of(key).out_fd(), out.a());
    ASSERT_TRUE(file_test::write_raw(in.b(), {7, 0, 0, 0}));
    ASSERT_TRUE(send_int(key, 5));
    int value = 0;
    ASSERT_TRUE(receive_int(key, &value)); // flushes the 5 before it waits
    EXPECT_EQ(value, 7);
    EXPECT_EQ(file_test::read_exact(out.b(), 4), (std::vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_EQ(conn_of(key).bytes_sent(), 4u);
    EXPECT_EQ(conn_of(key).bytes_received(), 4u);
    io_release(key);
    EXPECT_EQ(conn_find(key), nullptr);
}

} // namespace
