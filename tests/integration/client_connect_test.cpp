// Before and at the connection, through the real programs: option values and sources
// refused before any connection, host names and IPv6 addresses, TLS names, the notice
// of a session that does not save, and the manifest's tree marker on the wire.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include "shared/data.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

const std::vector<std::string> kNoEnv = {"CORVANE_SOURCE_DIR", "CORVANE_DEST_DIR",
                                         "CORVANE_SAVE_TO_DISK"};

// A socket listening on 127.0.0.1 that tells whether anyone connected to it.
struct Watcher {
    int fd = -1;
    // Stays 0 when bind, listen or getsockname fails, so the test can assert on it once instead of
    // checking each call.
    int port = 0;
    Watcher() {
        // accept is never called. The kernel finishes the handshake for a listening socket by
        // itself, so a client's connect succeeds and simply waits in the queue.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Zeroing the address leaves sin_port at 0, which makes bind pick a free port; getsockname
        // then reads back the number chosen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 8) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    ~Watcher() { close(fd); }
    // A zero timeout makes poll report the present state without waiting. A queued connection
    // makes the listening socket readable, and since nothing takes it off the queue, a connection
    // made in one case would still show in the cases after it.
    bool connected() const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
};

TEST(ClientRefusals, BadValuesAndSourcesBeforeConnecting) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message; // a fragment of standard error
    };
    // Fragments that end in a newline also check that nothing follows the message on its line. The
    // two overflow rows differ: 99999999999999999999 is past 2^64 (about 1.8e19) in its digits
    // alone and is "not a size", while 20000000000 fits and passes the limit once multiplied by G,
    // which gives "too large".
    const Case cases[] = {
        {"port not a number",
         {"--server-port", "abc", "src", "dst"},
         "Error: --server-port: 'abc' is not a port number (1-65535)\n"},
        {"port too large", {"--server-port", "70000", "src", "dst"}, "'70000' is not a port"},
        {"port 0", {"--server-port", "0", "src", "dst"}, "'0' is not a port"},
        {"port with a tail", {"--server-port", "80x", "src", "dst"}, "'80x' is not a port"},
        {"ssh port not a number", {"-p", "-5", "src", "host:/x"}, "Error: -p: '-5' is not a port"},
        {"ssh port for a local destination",
         {"-p", "31234", "src", "/dst"},
         "Error: -p sets the SSH port, but the destination is not remote"},
        {"size with an unknown suffix",
         {"--max-size", "1x", "src", "dst"},
         "Error: --max-size: '1x' is not a size (bytes, optionally followed by k, M or G)\n"},
        {"negative size", {"--min-size", "-1", "src", "dst"}, "--min-size: '-1' is not a size"},
        {"size beyond 64 bits",
         {"--chunk-size", "99999999999999999999", "src", "dst"},
         "--chunk-size: '99999999999999999999' is not a size"},
        {"suffixed size beyond 64 bits",
         {"--max-size", "20000000000G", "src", "dst"},
         "Error: --max-size: '20000000000G' is too large\n"},
        {"delta block not a number",
         {"--delta-block", "abc", "src", "dst"},
         "--delta-block: 'abc'"},
        {"include directory pattern",
         {"--include", "docs/", "src", "dst"},
         "Error: --include: 'docs/' is a directory pattern"},
        {"missing value", {"src", "dst", "--json"}, "Error: --json needs a value\n"},
        {"level out of range", {"-c", "0", "src", "dst"}, "compression level 0 is out of range"},
        {"missing source",
         {"missing", "dst"},
         "Error: source directory missing: No such file or directory\n"},
        {"source is a file", {"afile", "dst"}, "Error: source directory afile: Not a directory\n"},
        {"missing source over SSH",
         {"missing", "host:/x"},
         "Error: source directory missing: No such file or directory\n"},
    };
    // The client runs in this directory, so the relative names in the table resolve here: "src" is
    // a directory, "afile" a plain file, and "missing" is deliberately not created.
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("afile"), "x");
    Watcher watcher;
    ASSERT_GT(watcher.port, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The watcher's port goes first, so a case without a --server-port of its own would reach
        // the watcher if the client did connect. A case that tests the option puts its bad value
        // after this one.
        std::vector<std::string> args{"--server-port", std::to_string(watcher.port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CopyResult r = copy_test::run_client(args, ws.root(), {}, kNoEnv);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(watcher.connected());
    }
}

// The second usage form does not save: the client says so before the session.
TEST(ClientNotice, SessionWithoutSavingSaysSo) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "f");
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    // Compared in full, both lines of the literal joined, so a change of wording in the client has
    // to be made here too.
    const std::string notice = "Note: --save-to-disk is not set: the receiver will read the files "
                               "and drop them (nothing is stored or deleted)\n";
    CopyResult r = copy_test::run_client({"--server-port", std::to_string(server.port()),
                                          "--source-dir", "src", "--dest-dir", ws.path("dst")},
                                         ws.root(), {}, kNoEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
    // The same server takes a second session, and --save-to-disk is the one argument added, so the
    // differences checked below come from that option.
    r = copy_test::run_client({"--server-port", std::to_string(server.port()), "--source-dir",
                               "src", "--dest-dir", ws.path("dst"), "--save-to-disk"},
                              ws.root(), {}, kNoEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    // Looks for the bare prefix rather than the whole notice, so a note with other wording fails
    // as well.
    EXPECT_EQ(r.err.find("Note:"), std::string::npos) << r.err;
    EXPECT_EQ(copy_test::read_text(ws.path("dst/src/f")), "f");
}

// --server-host takes names and IPv6 addresses (a relay on ::1 stands in for a server
// bound there).
TEST(ClientHosts, NamesAndIpv6Addresses) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "by name");
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    corvane_test::TcpRelay relay6(server.port(), false, true);
    struct Case {
        const char *host;
        int port;
    };
    // The host name goes straight to the server and is tried on any machine; the IPv6 forms are
    // added when the relay has a port to listen on.
    std::vector<Case> cases{{"localhost", server.port()}};
    if (relay6.port() > 0) {
        cases.push_back({"::1", relay6.port()});
        cases.push_back({"[::1]", relay6.port()});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // Each host gets its own destination, so a file left by an earlier case cannot satisfy the
        // check: "localhost" gives dst-localhost, "::1" gives dst-::1 and "[::1]" gives dst-b.
        std::string dst = ws.path(std::string("dst-") + (c.host[0] == '[' ? "b" : c.host));
        CopyResult r = copy_test::run_client(
            {"--server-host", c.host, "--server-port", std::to_string(c.port), "src", dst},
            ws.root(), {}, kNoEnv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(copy_test::read_text(dst + "/src/f"), "by name");
    }
    // Skipping comes after the loop so that the host name is still tested. A failure recorded
    // there still counts, because GoogleTest reports a test with failures as failed even if it
    // skips later.
    if (relay6.port() == 0)
        GTEST_SKIP() << "no IPv6 loopback: only the host name was tried";
}

// With --tls a host name must be among the certificate's DNS names, an address among its
// IP names.
TEST(ClientHosts, TlsVerifiesTheNameConnectedTo) {
    TempTree ws;
    mkdir(ws.path("certs").c_str(), 0755);
    transport_test::TlsCerts certs;
    std::string error;
    ASSERT_TRUE(transport_test::make_tls_certs(ws.path("certs"), &certs, &error)) << error;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "secret");
    struct Case {
        const char *name;
        // Pointers into certs, which is declared before the table and outlives it.
        const std::string *cert, *key; // the server's
        const char *host;
        bool accepted;
    };
    const Case cases[] = {
        {"DNS name localhost matches", &certs.server_wrong_ip_cert, &certs.server_wrong_ip_key,
         "localhost", true},
        {"address not among the IP names", &certs.server_wrong_ip_cert, &certs.server_wrong_ip_key,
         "127.0.0.1", false},
        {"name not among the DNS names", &certs.server_cert, &certs.server_key, "localhost", false},
        {"address among the IP names", &certs.server_cert, &certs.server_key, "127.0.0.1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        corvane_test::ServerProcess server;
        // The certificate is fixed when the server starts, so each case needs a server of its own.
        ASSERT_TRUE(server.start({"--tls", "--cert", *c.cert, "--key", *c.key})) << server.log();
        // Refused cases write to dst-n, apart from the accepted ones in dst-y; otherwise the file
        // copied by the first case would be found when the second expects nothing.
        std::string dst = ws.path(std::string("dst-") + (c.accepted ? "y" : "n"));
        CopyResult r = copy_test::run_client(
            {"--tls", "--cert", certs.client_cert, "--key", certs.client_key, "--ca", certs.ca,
             "--server-host", c.host, "--server-port", std::to_string(server.port()), "src", dst},
            ws.root(), {}, kNoEnv);
        EXPECT_EQ(r.status, c.accepted ? 0 : 1) << r.err;
        EXPECT_EQ(copy_test::read_text(dst + "/src/f"), c.accepted ? "secret" : "");
    }
}

std::string le32(uint32_t v) {
    uint8_t b[4];
    data_store_u32(b, v);
    // The length is given explicitly because the bytes contain zeros: for a value such as 5, a
    // string built from the pointer alone would be cut at the first zero.
    return std::string(reinterpret_cast<char *>(b), 4);
}

// An eight-byte length followed by the characters, with no terminator: "src/" takes 8 + 4 = 12
// bytes.
std::string wire_str(const std::string &s) {
    uint8_t b[8];
    data_store_u64(b, s.size());
    return std::string(reinterpret_cast<char *>(b), 8) + s;
}

// After the file entries the manifest names the transferred tree with a trailing "/";
// a source of "." (the whole receive root) sends none.
TEST(ClientManifest, TreeMarkerFollowsTheFileEntries) {
    struct Case {
        const char *name;
        const char *cwd; // below the workspace
        const char *src;
        std::vector<std::string> entries;
    };
    // The marker follows the cleaned path, not the text typed: "./src//a/" gives "src/a/". Run
    // from src/a with ".", the file is plain "f" and the list has one entry.
    const Case cases[] = {
        {"relative source", "", "src", {"src/a/f", "src/"}},
        {"source in its plain form", "", "./src//a/", {"src/a/f", "src/a/"}},
        {"the whole root", "src/a", ".", {"f"}},
    };
    for (const char *mode : {"", "-m"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            // Tree, server and relay are new for each run, so recording 0 below belongs to this
            // run's client.
            TempTree ws;
            ASSERT_EQ(mkdir(ws.path("src").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(ws.path("src/a").c_str(), 0755), 0);
            copy_test::write_text(ws.path("src/a/f"), "f");
            corvane_test::ServerProcess server;
            ASSERT_TRUE(server.start()) << server.log();
            corvane_test::TcpRelay relay(server.port());
            std::vector<std::string> args{"--delete", "--server-port",
                                          std::to_string(relay.port())};
            // The empty mode stands for no extra option; pushing it would hand the client an empty
            // argument.
            if (*mode)
                args.push_back(mode);
            args.insert(args.end(), {c.src, ws.path("dst")});
            CopyResult r = copy_test::run_client(args, ws.path(c.cwd), {}, kNoEnv);
            EXPECT_EQ(r.status, 0) << r.err;
            // The count includes the marker. For "src" the tail is 4 + 4 bytes of head, 8 + 7 for
            // "src/a/f", 8 + 4 for "src/" and 4 for the closing number, 35 in all.
            std::string tail = le32(5) + le32(static_cast<uint32_t>(c.entries.size()));
            for (const std::string &e : c.entries)
                tail += wire_str(e);
            tail += le32(2);
            std::string sent = relay.recorded(0);
            // Must stop the test here: with a shorter recording the subtraction below would wrap
            // around and substr would throw.
            ASSERT_GE(sent.size(), tail.size());
            // Compares just the end of the stream, so what the client sends earlier may change
            // without breaking this test.
            EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);
        }
    }
}

} // namespace

namespace {

// With the real receiver the marker scopes --delete to the transferred tree.
TEST(ClientManifest, DeleteStaysWithinTheTransferredTree) {
    TempTree ws;
    for (const char *d : {"docs", "photos", "empty", "dst"})
        ASSERT_EQ(mkdir(ws.path(d).c_str(), 0755), 0);
    copy_test::write_text(ws.path("docs/d.txt"), "d");
    copy_test::write_text(ws.path("photos/p.jpg"), "p");
    // The working directory is a parameter because the last copy runs from inside docs with "." as
    // its source.
    auto copy = [&](const std::string &cwd, const std::string &src) {
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), cwd, src, ws.path("dst"), {"--delete"});
        EXPECT_EQ(r.status, 0) << r.err << r.server_log;
    };
    // The order matters: photos must leave docs alone, and then a tree without files must leave
    // both alone, although it has no file entry to tell which tree was sent.
    copy(ws.root(), "docs");
    copy(ws.root(), "photos");
    copy(ws.root(), "empty");
    EXPECT_EQ(copy_test::list_files(ws.path("dst")),
              (std::vector<std::string>{"docs/d.txt", "photos/p.jpg"}));
    // An extra inside a transferred tree goes; "." mirrors the whole destination.
    copy_test::write_text(ws.path("dst/docs/extra"), "x");
    copy(ws.root(), "docs");
    EXPECT_EQ(copy_test::list_files(ws.path("dst")),
              (std::vector<std::string>{"docs/d.txt", "photos/p.jpg"}));
    // Here d.txt lands directly in dst, and docs/d.txt and photos/p.jpg both go, since neither is
    // a path in the source as seen from docs.
    copy(ws.path("docs"), ".");
    EXPECT_EQ(copy_test::list_files(ws.path("dst")), (std::vector<std::string>{"d.txt"}));
}

} // namespace
