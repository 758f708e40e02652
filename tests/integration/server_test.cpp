// The real corvane-server: stdio mode over a socket pair, the TCP listener with its
// connection processes, and the command line.
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using corvane_test::ProgramResult;
using corvane_test::run_program;
using corvane_test::ServerProcess;
using corvane_test::StdioServer;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v with its lowest byte first whatever the host's byte order, since the shifts work on
// the value and not on memory: 10485760 (0xa00000) becomes 00 00 a0 00.
void put_u32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Same order as put_u32, over eight bytes. String lengths and the last handshake field have this
// width.
void put_u64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A string goes out as its 8-byte length and then its bytes, with no terminator, so "1.2.0" takes
// 13 bytes and an empty string eight zero bytes.
void put_str(Bytes &b, const std::string &s) {
    put_u64(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}

// The handshake of a client with the given version, /a and the receive root (/b by
// default), written by hand; save_to_disk as asked, every other option off.
Bytes handshake(const std::string &version, const std::string &root = "/b",
                bool save_to_disk = false) {
    Bytes b;
    put_str(b, version);
    put_str(b, "/a");
    put_str(b, root);
    // The fields carry no tags, so position alone gives each its meaning: an entry added, dropped
    // or moved here shifts the ones after it. Only the first depends on an argument.
    const uint32_t ints[12] = {save_to_disk ? 1u : 0u, 0, 0, 0, 0, 0, 10485760, 0, 0, 0, 0, 8192};
    for (uint32_t v : ints)
        put_u32(b, v);
    // This last field is 64 bits wide, so it cannot join the array above.
    put_u64(b, 268435456);
    return b;
}

// A status on the wire is a signed 32-bit number; the cast keeps its bits, so 1 becomes 01 00 00
// 00 and a negative value would keep its two's complement form.
Bytes status_bytes(int32_t s) {
    Bytes b;
    put_u32(b, static_cast<uint32_t>(s));
    return b;
}

// Everything the peer sends until it closes (or 20 s pass).
Bytes read_to_end(int fd) {
    // Timeout, error and an orderly close all end the same way, with what has arrived so far. A
    // caller that must know the peer is gone has to check that separately, as the stdio tests do
    // with wait().
    Bytes out;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // The 20 s start afresh on each pass, so they limit a silence and not the whole read. A
        // hang-up also wakes poll, and the read below then sees the end of the stream.
        if (poll(&p, 1, 20000) <= 0)
            return out;
        uint8_t buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        // 0 is the peer's close, a negative value an error such as a connection reset; neither can
        // be followed by more data.
        if (n <= 0)
            return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

// Connects over IPv4 loopback and returns a descriptor the caller must close, or -1. Success only
// means that the kernel completed the connection; the listener may not have accepted it yet, so
// tests read the handshake answer to know that it is being served.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the kernel's own list of the main thread's children. A child that has ended but was not
// waited for is still in it, which lets an empty list prove that no zombie is left. If the file
// cannot be opened the result is empty too, so a test should also see a non-empty list at some
// point.
std::vector<int> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<int> result;
    int child;
    while (in >> child)
        result.push_back(child);
    return result;
}

// Polls condition every 10 ms until it holds or the time is up. The steady clock keeps the
// deadline right when the system time is changed.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a timeout of 0 still tests it once.
    return condition();
}

// Status 0 answers an accepted handshake as well as a successful FINISHED, so a whole session
// reads it twice; status 1 answers a refused version and a session that failed.
const Bytes OK = status_bytes(0);
const Bytes ERROR = status_bytes(1);

} // namespace

TEST(ServerStdio, HandshakeIsTheDocumentedBytesAndFinishedGetsOk) {
    Bytes hs = handshake("1.2.0");
    // 13 bytes of version, 10 each for "/a" and "/b" (8 of length, 2 of text), 12 * 4 of integers
    // and 8 for the last field: 13 + 10 + 10 + 48 + 8 = 89.
    ASSERT_EQ(hs.size(), 89u);
    StdioServer server;
    ASSERT_TRUE(server.start({"--stdio"}));
    ASSERT_TRUE(file_test::write_raw(server.fd(), hs));
    EXPECT_EQ(file_test::read_exact(server.fd(), 4, 20000), OK);
    // Status 2 is FINISHED. No file was sent before it, so this is the shortest session that
    // succeeds.
    ASSERT_TRUE(file_test::write_raw(server.fd(), status_bytes(2)));
    EXPECT_EQ(read_to_end(server.fd()), OK); // and then the server closes
    EXPECT_EQ(server.wait(), 0);
    // An exact comparison: at the default log level a good session writes nothing at all, and even
    // a stray warning fails the test.
    EXPECT_EQ(server.log(), "");
}

TEST(ServerStdio, OldVersionIsRefusedWithoutReadingTheSettings) {
    StdioServer server;
    ASSERT_TRUE(server.start({"--stdio"}));
    Bytes version;
    put_str(version, "1.1.0");
    // Only the version: the server must answer without waiting for the rest.
    ASSERT_TRUE(file_test::write_raw(server.fd(), version));
    // The writing side stays open here, so a server that wanted the remaining fields would block,
    // and this read would come back empty after 20 s instead of holding ERROR.
    EXPECT_EQ(read_to_end(server.fd()), ERROR);
    // A refused client is a normal end for the process: the exit status stays 0, and only the
    // answer and the log tell of the refusal.
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.log().find("Protocol version mismatch: client=1.1.0, server=1.2.0\n"),
              std::string::npos)
        << server.log();
}

TEST(ServerStdio, StatusesThatEndTheSession) {
    // after_handshake holds raw bytes and not a status number, so that a case can send nothing or
    // only part of a status: {2, 0} is the first half of a FINISHED.
    struct Case {
        const char *name;
        Bytes after_handshake;
        Bytes answer;
        const char *log_text; // expected in the log, or null for a clean log
    };
    Bytes manifest_then_next = status_bytes(5);
    const Case cases[] = {
        {"finished is acknowledged", status_bytes(2), OK, nullptr},
        {"an unknown status gets ERROR", status_bytes(42), ERROR,
         "Did not receive FINISHED Status"},
        {"ERROR from the client gets ERROR", status_bytes(1), ERROR,
         "Did not receive FINISHED Status"},
        {"a client that leaves after the handshake gets nothing",
         {},
         {},
         "Connection closed while receiving data"},
        {"a status cut short gets nothing", {2, 0}, {}, "Connection closed while receiving data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdioServer server;
        ASSERT_TRUE(server.start({"--stdio"}));
        ASSERT_TRUE(file_test::write_raw(server.fd(), handshake("1.2.0")));
        ASSERT_EQ(file_test::read_exact(server.fd(), 4, 20000), OK);
        ASSERT_TRUE(file_test::write_raw(server.fd(), c.after_handshake));
        // Ends the input but leaves the reading side open. Without it the server would wait for
        // more bytes in the two cases that are cut short and never meet the end of the stream; the
        // answers of the other cases can still be read.
        server.shutdown_write();
        // An empty expected answer means that the server closed without sending any status.
        EXPECT_EQ(read_to_end(server.fd()), c.answer);
        EXPECT_EQ(server.wait(), 0);
        std::string log = server.log();
        // A clean log means no [ERROR] line; unlike the first test, this one lets lines of other
        // levels pass.
        if (c.log_text)
            EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    }
}

// Every option is read before the connection is served, wherever --stdio stands.
TEST(ServerStdio, VerboseCountsBeforeAndAfterStdio) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool debug;
    };
    // The debug flag says what the last of -v and -q leaves in force; where --stdio stands among
    // them must not matter.
    const Case cases[] = {
        {"-v before --stdio logs DEBUG", {"-v", "--stdio"}, true},
        {"--verbose before --stdio logs DEBUG", {"--verbose", "--stdio"}, true},
        {"-v after --stdio is read too", {"--stdio", "-v"}, true},
        {"-q after -v wins", {"-v", "--stdio", "-q"}, false},
        {"--stdio alone stays at WARN", {"--stdio"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdioServer server;
        ASSERT_TRUE(server.start(c.args));
        ASSERT_TRUE(file_test::write_raw(server.fd(), handshake("1.2.0")));
        ASSERT_EQ(file_test::read_exact(server.fd(), 4, 20000), OK);
        ASSERT_TRUE(file_test::write_raw(server.fd(), status_bytes(2)));
        EXPECT_EQ(read_to_end(server.fd()), OK);
        EXPECT_EQ(server.wait(), 0);
        // Read only after wait(), when the server has ended and can add no more lines.
        std::string log = server.log();
        // Comparing with c.debug checks both directions: the line must be there when debug is true
        // and missing when it is false. One line comes from reading the handshake and the other
        // from answering, so both directions of traffic are covered.
        EXPECT_EQ(log.find("[DEBUG]: Received String: 1.2.0") != std::string::npos, c.debug) << log;
        EXPECT_EQ(log.find("[DEBUG]: Send Status: OK") != std::string::npos, c.debug) << log;
    }
}

TEST(ServerListener, ServesTwoClientsAtOnceInTwoProcessesAndLeavesNoZombies) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    int first = connect_to(server.port());
    int second = connect_to(server.port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(file_test::write_raw(first, handshake("1.2.0")));
    ASSERT_EQ(file_test::read_exact(first, 4, 20000), OK);
    // The first connection stays open in the middle of its session while the second
    // runs a whole one.
    ASSERT_TRUE(file_test::write_raw(second, handshake("1.2.0")));
    ASSERT_EQ(file_test::read_exact(second, 4, 20000), OK);
    // Both handshakes have been answered and neither session has ended, so each connection must
    // have its own process now. This also shows that children_of can see them, without which the
    // empty list expected below would prove nothing.
    EXPECT_TRUE(wait_until([&] { return children_of(server.pid()).size() == 2; }))
        << children_of(server.pid()).size();
    // The second session ends in an error on purpose: the first, still open in another process,
    // must get its OK all the same.
    ASSERT_TRUE(file_test::write_raw(second, status_bytes(42)));
    EXPECT_EQ(read_to_end(second), ERROR);
    close(second);
    ASSERT_TRUE(file_test::write_raw(first, status_bytes(2)));
    EXPECT_EQ(read_to_end(first), OK);
    close(first);
    // Ended connection processes are reaped at once: none lingers as a zombie.
    EXPECT_TRUE(wait_until([&] { return children_of(server.pid()).empty(); }))
        << children_of(server.pid()).size();
    // The listener itself must outlive its connection processes, the failed one included, and then
    // stop with status 0.
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
}

TEST(ServerListener, RebindsItsPortRightAfterARestart) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    int port = server.port();
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_test::write_raw(fd, handshake("1.2.0")));
    ASSERT_EQ(file_test::read_exact(fd, 4, 20000), OK);
    ASSERT_TRUE(file_test::write_raw(fd, status_bytes(2)));
    // Reading to the end before closing makes the server the first to close. If this side closed
    // first, TIME_WAIT would fall on the client's port and the restart would prove nothing.
    ASSERT_EQ(read_to_end(fd), OK);
    close(fd);
    EXPECT_EQ(server.stop(), 0);
    // The server closed the connection first, so its side is in TIME_WAIT now.
    ServerProcess again;
    // The very same port is asked for. On Linux, binding a port that still has connections in
    // TIME_WAIT fails unless the socket sets SO_REUSEADDR.
    ASSERT_TRUE(again.start({}, port)) << again.log();
    fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_test::write_raw(fd, handshake("1.2.0")));
    EXPECT_EQ(file_test::read_exact(fd, 4, 20000), OK);
    close(fd);
}

TEST(ServerListener, PortInUseIsReported) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free port, and getsockname reads back which one; no fixed
    // number can then clash with another program.
    a.sin_port = 0;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // A listening socket keeps its port taken on Linux even against a socket that sets
    // SO_REUSEADDR, so the quick rebinding tested above does not get past it.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &length), 0);
    int port = ntohs(a.sin_port);
    corvane_test::ProgramOptions options;
    // Bounds the run if the server should manage to start: it would then serve on and not exit by
    // itself.
    options.timeout_seconds = 30;
    ProgramResult r =
        run_program({corvane_test::server_binary(), "-p", std::to_string(port)}, options);
    // The holder must stay open until the server has ended, or the port would be free again.
    close(holder);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Could not bind server: Address already in use\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ERROR]: Failed to create server"), std::string::npos) << r.err;
}

TEST(ServerListener, CaWithoutTlsWarnsAndListensInPlainTcp) {
    ServerProcess server;
    // No file needs to exist at this path: without --tls the server must start all the same and
    // serve a plain handshake.
    ASSERT_TRUE(server.start({"--ca", "/nonexistent/ca.pem"})) << server.log();
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_test::write_raw(fd, handshake("1.2.0")));
    EXPECT_EQ(file_test::read_exact(fd, 4, 20000), OK);
    close(fd);
    EXPECT_NE(server.log().find("[WARN]: --ca has no effect without --tls"), std::string::npos)
        << server.log();
}

TEST(ServerListener, PortsAtTheEdgesOfTheRangeAreAccepted) {
    // prefix is put before the number, so "+" with port 40000 gives "-p +40000". The word "repeat"
    // is a marker for the loop and never reaches the command line.
    struct Case {
        const char *name;
        int port; // 0: a free one
        std::string prefix;
    };
    const Case cases[] = {
        {"65535 is the top of the range", 65535, ""},
        {"a plus sign is accepted", 0, "+"},
        {"leading blanks are accepted", 0, "  "},
        {"a repeated -p overrides the earlier one", 0, "repeat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int port = c.port ? c.port : corvane_test::free_port();
        if (corvane_test::port_is_listening(port))
            continue; // taken by someone else on this machine
        std::vector<std::string> args;
        // Port 1 is itself a valid value, so this case tests that the later -p replaces it, not
        // that a bad value is skipped.
        if (c.prefix == "repeat")
            args = {"-p", "1", "-p", std::to_string(port)};
        else
            args = {"-p", c.prefix + std::to_string(port)};
        ServerProcess server;
        ASSERT_TRUE(server.start(args, port)) << server.log();
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST(ServerCommandLine, StartUpErrorsAndHelp) {
    // Compared byte for byte with the server's output, so a change to the help text must be made
    // here too. The literals join into one string; the empty source line among them adds nothing
    // to it.
    const std::string usage =
        "Corvane Server\n"
        "Usage: corvane-server [options]\n"
        "\n"
        "Options:\n"
        "  --stdio             Run in stdio mode (SSH transport)\n"
        "  -p <port>           TCP port (default: 8080, range: 1-65535)\n"
        "  --tls               Enable TLS encryption\n"
        "  --cert <path>       TLS certificate file (PEM)\n"
        "  --key <path>        TLS private key file (PEM)\n"
        "  --ca <path>         TLS CA certificate file (PEM)\n"
        "  -v, --verbose       Enable debug logging\n"
        "  --help              Show this help\n"
        "  --root <dir>        Store every session beneath <dir> (no path "
        "leaves it)\n"
        "  --bind <addr>       Listen on this IPv4 or IPv6 address (repeatable; default: all "
        "addresses of both families)\n"
        "  --version           Show the version and exit (-h: same as --help)\n"
        "  --trust-all-clients Trust every client: lets ANY client that reaches the server\n"
        "                      create files of any owner, set-user-ID root programs\n"
        "                      included (without it only TLS clients with a verified\n"
        "                      certificate and --stdio not on a network socket are trusted)\n"
        "  --max-connections <n> Connections served at once (default: 64)\n"
        "  --timeout <s>       Give up after s seconds without progress "
        "(default: 300, 0: never)\n"
        "  --max-handshakes <n> Connections still in their handshake at once (default: 16, at "
        "most half of --max-connections); a handshake not done in 10 s is ended\n"
        "  --max-per-address <n> Connections from one address at once (default: 8, at most "
        "half of --max-connections)\n"
        "  -q, --quiet         Print errors only\n"
        "  --config <file>     Settings and named roots (default: /etc/corvane/server.conf when"
        " it exists); options given here override it\n"
        "  --root-name <name>  Serve only the named root <name> (an SSH key's forced command)\n"
        "  --max-per-identity <n> Connections of one client certificate at once (default: no"
        " limit)\n"

        "  --partial-max-age <s> Remove partials older than s seconds (default: 604800)\n"
        "  --allow-pull        Let clients pull (restore) trees from beneath --root or the"
        " named roots that allow reading; every pull is logged\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // Two kinds of failure differ in what they print: a bad value gives one error line and no
    // usage, while an unknown option gives its message on stderr and the whole usage on stdout. An
    // option that lacks its value at the end of the line counts as unknown. The huge port does not
    // fit in 64 bits, so a wrapped conversion would show up here. In {"stray", "--bogus"} the
    // message names only --bogus: a word without a dash is passed over.
    const Case cases[] = {
        {"--help prints the usage", {"--help"}, 0, usage, ""},
        {"--help acts before later bad options", {"--help", "--bogus", "-p", "0"}, 0, usage, ""},
        {"port 0", {"-p", "0"}, 1, "", "Error: invalid port '0' (must be 1-65535)\n"},
        {"port 65536", {"-p", "65536"}, 1, "", "Error: invalid port '65536' (must be 1-65535)\n"},
        {"port 80x", {"-p", "80x"}, 1, "", "Error: invalid port '80x' (must be 1-65535)\n"},
        {"empty port", {"-p", ""}, 1, "", "Error: invalid port '' (must be 1-65535)\n"},
        {"negative port",
         {"-p", "-8080"},
         1,
         "",
         "Error: invalid port '-8080' (must be 1-65535)\n"},
        {"huge port",
         {"-p", "99999999999999999999"},
         1,
         "",
         "Error: invalid port '99999999999999999999' (must be 1-65535)\n"},
        {"-p last is an unknown option", {"-p"}, 1, usage, "Unknown option: -p\n"},
        {"--cert last is an unknown option",
         {"--tls", "--cert"},
         1,
         usage,
         "Unknown option: --cert\n"},
        {"an unknown option", {"stray", "--bogus"}, 1, usage, "Unknown option: --bogus\n"},
        {"--max-connections 0",
         {"--max-connections", "0"},
         1,
         "",
         "Error: invalid --max-connections '0' (must be 1-100000)\n"},
        {"--max-connections 5x",
         {"--max-connections", "5x"},
         1,
         "",
         "Error: invalid --max-connections '5x' (must be 1-100000)\n"},
        {"--timeout -1",
         {"--timeout", "-1"},
         1,
         "",
         "Error: invalid --timeout '-1' (must be 0-1000000 seconds)\n"},
        {"--timeout too large",
         {"--timeout", "1000001"},
         1,
         "",
         "Error: invalid --timeout '1000001' (must be 0-1000000 seconds)\n"},
        {"--tls without a key",
         {"--tls", "--cert", "c.pem"},
         1,
         "",
         "Error: --tls requires --cert and --key\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {corvane_test::server_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // std::string makes this compare the text and not two pointers. The free port keeps a busy
        // default port 8080 from deciding the outcome. The match is by name, so renaming the case
        // in the table silently drops the port.
        if (c.name == std::string("--tls without a key"))
            argv.insert(argv.end(), {"-p", std::to_string(corvane_test::free_port())});
        corvane_test::ProgramOptions options;
        // Ends a case whose options were wrongly accepted, where the server would start listening
        // and never return.
        options.timeout_seconds = 30;
        ProgramResult r = run_program(argv, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A session whose file could not be stored must not be acknowledged as a success.
TEST(ServerStdio, FinishedIsRefusedWhenAFileOfTheSessionWasNotSaved) {
    // Both cases store into this one tree; their file names differ, so neither can pass on a file
    // the other left.
    corvane_test::TempTree tree;
    const std::string &root = tree.root();
    struct Case {
        const char *name;
        std::vector<std::string> paths;
        Bytes answer;
    };
    // The refused path stands between two good ones, to show that the session goes on after it:
    // last.txt must still be stored although the final answer is ERROR.
    const Case cases[] = {
        {"stored files are acknowledged", {"kept.txt", "dir/also.txt"}, OK},
        {"a refused path turns OK into ERROR", {"first.txt", "../escape.txt", "last.txt"}, ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StdioServer server;
        ASSERT_TRUE(server.start({"--stdio"}));
        ASSERT_TRUE(file_test::write_raw(server.fd(), handshake("1.2.0", root, true)));
        ASSERT_EQ(file_test::read_exact(server.fd(), 4, 20000), OK);
        // The whole session is built first and sent in one write, as no answer is due between
        // files. "kept.txt" takes 4 bytes of status, 8 + 8 of path and 8 + 19 of content, 47 in
        // all.
        Bytes items;
        for (const std::string &path : c.paths) {
            put_u32(items, 3); // NEXT
            put_str(items, path);
            put_str(items, "content of " + path); // the content block has the same form
        }
        put_u32(items, 2); // FINISHED
        ASSERT_TRUE(file_test::write_raw(server.fd(), items));
        // The whole reply must be this single status: an extra answer for any file would make the
        // bytes differ.
        EXPECT_EQ(read_to_end(server.fd()), c.answer) << server.log();
        EXPECT_EQ(server.wait(), 0);
        for (const std::string &path : c.paths) {
            // The refused path has no copy to compare; the check after the loop covers it.
            if (path.rfind("..", 0) == 0)
                continue;
            // A file that was not stored fails to open and leaves content empty, so the comparison
            // below reports it.
            std::ifstream in(root + "/" + path);
            std::stringstream content;
            content << in.rdbuf();
            EXPECT_EQ(content.str(), "content of " + path) << path;
        }
    }
    // Looks beside the tree, where "../escape.txt" would have landed had the server followed it
    // out of its receive root.
    EXPECT_NE(access((root + "/../escape.txt").c_str(), F_OK), 0);
}
