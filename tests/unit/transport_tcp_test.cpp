// The connection records and plain TCP: listener creation and its failures, client
// connection failures, and the end of a connection.
#include "shared/protocol.h"
#include "shared/transport_tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A socket listening on 127.0.0.1 at an ephemeral port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

TEST(TransportTcp, ServerCreateReportsAPortInUse) {
    Listener taken;
    ASSERT_GT(taken.port, 0);
    testing::internal::CaptureStderr();
    Server *server = server_create(taken.port);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(err, "Could not bind server: Address already in use\n");
}

TEST(TransportTcp, ServerRecordAndDelete) {
    Server *server = server_create(0); // any free port
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->address.sin_family, AF_INET);
    EXPECT_EQ(server->address.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(server->address_length, 16u);
    EXPECT_EQ(server->ssl_ctx, nullptr);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(getsockopt(server->file_descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 1);
    int fd = server->file_descriptor;
    server_delete(&server);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // closed
    server_delete(&server);            // null record
    server_delete(nullptr);            // null address
}

// Host names and IPv6 addresses are resolved; a failure names the host and port.
TEST(TransportTcp, ClientConnectResolvesAndReports) {
    struct Case {
        const char *name;
        const char *host;
        bool listening;
        bool ok;
        const char *message; // start of standard error (with the port after it)
        const char *reason;  // found after the port
    };
    const Case cases[] = {
        {"a host name is resolved", "localhost", true, true, "", ""},
        {"an address", "127.0.0.1", true, true, "", ""},
        {"an unknown name", "no-such-host.invalid", true, false,
         "Error: cannot connect to no-such-host.invalid:", ": "},
        {"nothing listens", "127.0.0.1", false, false, "Error: cannot connect to 127.0.0.1:",
         ": Connection refused (no server is listening there)\n"},
        {"IPv6 in brackets", "::1", false, false,
         "Error: cannot connect to [::1]:", ": Connection refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int port;
        {
            Listener probe;
            port = probe.port;
        }
        Listener listener;
        if (c.listening)
            port = listener.port;
        Client *client = client_create();
        ASSERT_NE(client, nullptr);
        int fd = client->file_descriptor;
        testing::internal::CaptureStderr();
        bool ok = client_connect(client, c.host, port);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << err;
        EXPECT_EQ(client->file_descriptor, fd); // the same number, whatever socket is behind it
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
        if (!c.ok) {
            EXPECT_NE(err.find(std::to_string(port) + c.reason), std::string::npos) << err;
        }
        io_release(client->file_descriptor);
        close(client->file_descriptor);
        client_delete(client);
    }
}

// Every address of a name is tried: a listener on ::1 only is reached as ::1.
TEST(TransportTcp, ClientConnectsOverIpv6) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
    Client *client = client_create();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client_connect(client, "::1", ntohs(a.sin6_port)));
    EXPECT_EQ(client->address.sin_family, AF_INET6);
    int accepted = accept(fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ASSERT_TRUE(send_int(client->file_descriptor, 5));
    client_disconnect(client);
    int value = 0;
    EXPECT_EQ(read(accepted, &value, 4), 4);
    EXPECT_EQ(value, 5);
    close(accepted);
    close(fd);
    client_delete(client);
}

TEST(TransportTcp, ClientConnectsWithNoDelayAndDisconnects) {
    Listener listener;
    Client *client = client_create();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ssh_child_pid, -1);
    EXPECT_EQ(client->ssl, nullptr);
    EXPECT_EQ(client->ssl_ctx, nullptr);
    EXPECT_EQ(client->address_length, 16u);
    ASSERT_TRUE(client_connect(client, "127.0.0.1", listener.port));
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(getsockopt(client->file_descriptor, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_EQ(nodelay, 1);
    int accepted = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Buffered items reach the peer when the connection ends.
    ASSERT_TRUE(send_int(client->file_descriptor, 77));
    client_disconnect(client);
    EXPECT_EQ(client->file_descriptor, -1);
    int value = 0;
    ASSERT_EQ(read(accepted, &value, 4), 4);
    EXPECT_EQ(value, 77);
    char more;
    EXPECT_EQ(read(accepted, &more, 1), 0); // closed
    close(accepted);
    client_delete(client);
    client_delete(nullptr);
}

// The end of an SSH connection closes the socket first, so that ssh sees the end of its
// input, and returns only when that process has ended.
TEST(TransportTcp, DisconnectWaitsForTheSshProcess) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        char byte;
        while (read(pair[1], &byte, 1) > 0) {
        }
        usleep(200 * 1000); // still running for a while after the end of its input
        _exit(3);
    }
    close(pair[1]);
    auto *client = new Client{};
    client->address.sin_family = AF_UNIX;
    client->address_length = 0;
    client->file_descriptor = pair[0];
    client->ssh_child_pid = pid;
    client_disconnect(client);
    EXPECT_EQ(client->ssh_child_pid, -1);
    // Reaped by client_disconnect: the process no longer exists.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    client_delete(client);
}

} // namespace
