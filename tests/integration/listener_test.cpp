// corvane-server's command line and listener against real peers: the option forms
// (bundles, --opt=value, --), --stdio reading every option, listeners on IPv6 and on
// both families, start-up that cannot listen, a root opened anew per connection, and
// the limits that keep unauthenticated peers from starving real clients.
#include "support/copy_fixture.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using corvane_test::ProgramResult;
using corvane_test::run_program;
using corvane_test::ServerProcess;
using corvane_test::StdioServer;
using corvane_test::TempTree;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

void put_u32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes &b, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_str(Bytes &b, const std::string &s) {
    put_u64(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}

// A client's settings handshake for version into the receive root, saving to disk, every
// other option off.
Bytes handshake(const std::string &version, const std::string &root = "/b") {
    Bytes b;
    put_str(b, version);
    put_str(b, "/a");
    put_str(b, root);
    const uint32_t ints[12] = {1, 0, 0, 0, 0, 0, 10485760, 0, 0, 0, 0, 8192};
    for (uint32_t v : ints)
        put_u32(b, v);
    put_u64(b, 268435456);
    if (version == "1.4.0") {
        put_u32(b, 0);  // no --partial
        put_str(b, ""); // partial directory
    }
    return b;
}

const Bytes OK = {0, 0, 0, 0};
const Bytes ERROR = {1, 0, 0, 0};

// One NEXT item of path with its content, then FINISHED.
Bytes one_file_session(const std::string &path, const std::string &content) {
    Bytes b;
    put_u32(b, 3); // NEXT
    put_str(b, path);
    put_str(b, content);
    put_u32(b, 2); // FINISHED
    return b;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A TCP connection to host:port from source (empty: any local address), or -1.
int connect_from(const std::string &source, const std::string &host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closed fd (end of stream or a reset) within timeout_ms; whatever
// it sent before is dropped.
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

// How many of fds the peer has closed (each is given a short look).
size_t closed_count(const std::vector<int> &fds) {
    size_t closed = 0;
    for (int fd : fds)
        closed += closed_by_peer(fd, 20) ? 1 : 0;
    return closed;
}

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

// corvane copying cwd/src to dest through the server at host:port, with extra options.
ProgramResult run_client(const std::string &cwd, const std::string &host, int port,
                         const std::string &dest, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv{CORVANE_BIN, "--server-host", host, "--server-port",
                                  std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"src", dest});
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    options.timeout_seconds = 60;
    return run_program(argv, options);
}

void make_source(const std::string &dir) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    transport_test::write_file(dir + "/a.txt", "alpha\n");
    transport_test::write_file(dir + "/b.bin", transport_test::pattern_bytes(3000, 7));
}

// True when this machine can bind the IPv6 loopback address.
bool has_ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Sends one byte a second on each of fds from the pieces of bytes (each fd its own
// position) until stopped: peers that trickle.
class Trickler {
  public:
    Trickler() = default;
    ~Trickler() { stop(); }
    void add(int fd, Bytes bytes) { peers_.push_back(Peer{fd, std::move(bytes), 0}); }
    void start() {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                for (Peer &p : peers_)
                    if (p.at < p.bytes.size() && send(p.fd, &p.bytes[p.at], 1, MSG_NOSIGNAL) == 1)
                        p.at++;
                for (int i = 0; i < 20 && !stop_.load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<int> fds() const {
        std::vector<int> out;
        for (const Peer &p : peers_)
            out.push_back(p.fd);
        return out;
    }

  private:
    struct Peer {
        int fd;
        Bytes bytes;
        size_t at;
    };
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// Every form of the command line: each row either serves one stdio connection, with the
// settings checked through what the test peer sees (log level, where a file lands, the
// versions served), or ends at start with its message and status 1.
TEST(ListenerCommandLine, FormsAndErrors) {
    TempTree tmp;
    const std::string root = tmp.path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Served: the version offered (1.3.0, whose file message the test writes) and the
        // answer, whether DEBUG lines appear, and where the file of the session lands (""
        // when nothing is checked).
        std::string version;
        Bytes answer;
        bool debug;
        std::string lands;
        // Refused at start (status 1): the standard error.
        std::string err;
    };
    const std::string in_root = root + "/b/f.txt";
    const Case cases[] = {
        {"a bundle of -v and -q: the later wins", {"-vq", "--stdio"}, "1.3.0", OK, false, "", ""},
        {"-qv gives DEBUG", {"-qv", "--stdio"}, "1.3.0", OK, true, "", ""},
        {"--stdio then --root confines",
         {"--stdio", "--root", root},
         "1.3.0",
         OK,
         false,
         in_root,
         ""},
        {"--timeout 5 --stdio --root confines",
         {"--timeout", "5", "--stdio", "--root", root},
         "1.3.0",
         OK,
         false,
         in_root,
         ""},
        {"--root=DIR after --stdio confines",
         {"--stdio", "--root=" + root},
         "1.3.0",
         OK,
         false,
         in_root,
         ""},
        {"--protocol=1.2.0 after --stdio refuses 1.3.0",
         {"--stdio", "--protocol=1.2.0"},
         "1.3.0",
         ERROR,
         false,
         "",
         ""},
        {"--protocol 1.3.0 serves 1.3.0",
         {"--protocol", "1.3.0", "--stdio"},
         "1.3.0",
         OK,
         false,
         "",
         ""},
        {"after -- nothing is an option",
         {"--stdio", "--", "-v", "--bogus"},
         "1.3.0",
         OK,
         false,
         "",
         ""},
        {"a long option abbreviated", {"--verb", "--stdio"}, "1.3.0", OK, true, "", ""},
        {"--root twice",
         {"--root", "a", "--stdio", "--root", "b"},
         "",
         {},
         false,
         "",
         "Error: --root given twice ('a' and 'b'): give one directory\n"},
        {"--root missing at start",
         {"--stdio", "--root", tmp.path("none")},
         "",
         {},
         false,
         "",
         "Error: cannot use --root '" + tmp.path("none") + "': No such file or directory\n"},
        {"-p=80 takes =80 as the value",
         {"-p=80"},
         "",
         {},
         false,
         "",
         "Error: invalid port '=80' (must be 1-65535)\n"},
        {"-p0 joined", {"-p0"}, "", {}, false, "", "Error: invalid port '0' (must be 1-65535)\n"},
        {"--timeout=x",
         {"--timeout=x"},
         "",
         {},
         false,
         "",
         "Error: invalid --timeout 'x' (must be 0-1000000 seconds)\n"},
        {"--max-per-address=0",
         {"--max-per-address=0"},
         "",
         {},
         false,
         "",
         "Error: invalid --max-per-address '0' (must be 1-100000)\n"},
        {"--max-handshakes 5x",
         {"--max-handshakes", "5x"},
         "",
         {},
         false,
         "",
         "Error: invalid --max-handshakes '5x' (must be 1-100000)\n"},
        {"--bind of no address",
         {"--bind", "::1x"},
         "",
         {},
         false,
         "",
         "Error: invalid bind address '::1x' (must be a numeric IPv4 or IPv6 address)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.err.empty()) {
            std::vector<std::string> argv{corvane_test::server_binary()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            corvane_test::ProgramOptions options;
            options.timeout_seconds = 30;
            ProgramResult r = run_program(argv, options);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
            continue;
        }
        std::string lands_dir = c.lands.empty() ? tmp.path("free") : "";
        StdioServer server;
        ASSERT_TRUE(server.start(c.args));
        // Without a confinement the file goes to the receive root as given.
        std::string receive_root = c.lands.empty() ? tmp.path("free") : "/b";
        ASSERT_TRUE(file_test::write_raw(server.fd(), handshake(c.version, receive_root)));
        ASSERT_EQ(file_test::read_exact(server.fd(), 4, 20000), c.answer) << server.log();
        if (c.answer == OK) {
            ASSERT_TRUE(file_test::write_raw(server.fd(), one_file_session("f.txt", c.name)));
            EXPECT_EQ(file_test::read_exact(server.fd(), 4, 20000), OK) << server.log();
        }
        EXPECT_EQ(server.wait(), 0);
        std::string log = server.log();
        EXPECT_EQ(log.find("[DEBUG]") != std::string::npos, c.debug) << log;
        if (!c.lands.empty()) {
            EXPECT_EQ(read_text(c.lands), c.name);
            EXPECT_FALSE(exists("/b/f.txt"));
            unlink(c.lands.c_str());
        }
    }
}

// -q leaves only errors in a listener's log: no start-up lines, none of its warnings.
TEST(ListenerCommandLine, QuietLogsErrorsOnly) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"-q", "--ca", "/nonexistent/ca.pem"})) << server.log();
    int fd = connect_from("", "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    close(fd); // before the handshake: the connection process logs an error
    EXPECT_TRUE(eventually(
        [&] { return server.log().find("[ERROR]: Failed to receive config") != std::string::npos; },
        5000))
        << server.log();
    EXPECT_EQ(server.log().find("[WARN]"), std::string::npos) << server.log();
    EXPECT_EQ(server.log().find("[INFO]"), std::string::npos) << server.log();
    EXPECT_EQ(server.stop(), 0);
}

// A listener that cannot listen says why and exits 1: the port taken (bind), the same
// address twice (the second socket cannot listen), an address of no local interface.
TEST(ListenerStartUp, CannotListenExitsOneWithItsReason) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&a), &length), 0);
    const std::string busy = std::to_string(ntohs(a.sin_port));
    const std::string free_port = std::to_string(corvane_test::free_port());
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"a busy port",
         {"-p", busy, "--bind", "127.0.0.1"},
         "Could not bind server: Address already in use\n"},
        {"a busy port, every address",
         {"-p", busy},
         "Could not bind server: Address already in use\n"},
        {"the same address twice",
         {"-p", free_port, "--bind", "127.0.0.1", "--bind=127.0.0.1"},
         "Could not listen on port!: Address already in use\n"},
        {"an address of no interface",
         {"-p", free_port, "--bind", "192.0.2.1"},
         "Could not bind server: Cannot assign requested address\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{corvane_test::server_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        corvane_test::ProgramOptions options;
        options.timeout_seconds = 30;
        ProgramResult r = run_program(argv, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    close(holder);
}

// Clients over ::1 and 127.0.0.1 reach a listener bound to each address asked for, and
// one without --bind on both families.
TEST(ListenerBind, Ipv6AndBothFamilies) {
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback address (::1 cannot be bound)";
    TempTree tmp;
    make_source(tmp.path("src"));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool v4, v6;
        std::string listening; // part of the "Listening on" line
    };
    const Case cases[] = {
        {"--bind ::1", {"--bind", "::1"}, false, true, "Listening on [::1]:"},
        {"--bind [::1] and 127.0.0.1",
         {"--bind=[::1]", "--bind", "127.0.0.1"},
         true,
         true,
         "Listening on [::1]:"},
        {"no --bind: both families", {}, true, true, "Listening on [::]:"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        std::vector<std::string> args{"-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(server.start(args)) << server.log();
        EXPECT_NE(server.log().find(c.listening), std::string::npos) << server.log();
        for (const char *host : {"127.0.0.1", "::1"}) {
            bool expected = std::string(host) == "::1" ? c.v6 : c.v4;
            std::string dest = tmp.path("dst" + std::to_string(n++));
            ProgramResult r = run_client(tmp.root(), host, server.port(), dest);
            EXPECT_EQ(r.exit_status == 0, expected) << host << ": " << r.err << server.log();
            if (expected) {
                EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), dest + "/src", false), "") << host;
                // The session line names the peer by the family it came over.
                std::string peer = std::string(host) == "::1" ? "from [::1]:" : "from 127.0.0.1:";
                EXPECT_TRUE(
                    eventually([&] { return server.log().find(peer) != std::string::npos; }, 5000))
                    << server.log();
            }
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

// A local IPv4 address that is not a loopback one, or "" when this machine has none.
std::string outside_address() {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (struct ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        auto *in = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

// The open-listener warning looks at every bound address and names them.
TEST(ListenerBind, OpenListenerWarningCoversEveryAddress) {
    const std::string outside = outside_address();
    if (outside.empty())
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    TempTree tmp;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool warns;
    };
    const Case cases[] = {
        {"loopback addresses only", {"--bind", "127.0.0.1", "--bind", "127.0.0.2"}, false},
        {"one address reachable from outside", {"--bind", "127.0.0.1", "--bind", outside}, true},
        {"the same with --root",
         {"--bind", "127.0.0.1", "--bind", outside, "--root", tmp.root()},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server;
        ASSERT_TRUE(server.start(c.args)) << server.log();
        std::string port = std::to_string(server.port());
        std::string warning =
            "[WARN]: Accepting connections from other machines (on 127.0.0.1:" + port + ", " +
            outside + ":" + port + ") without --root";
        EXPECT_EQ(server.log().find("Accepting connections from other machines") !=
                      std::string::npos,
                  c.warns)
            << server.log();
        if (c.warns) {
            EXPECT_NE(server.log().find(warning), std::string::npos) << server.log();
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

// The listener holds nothing open on --root; each connection opens it anew. A root put
// in place of the old one, or a file system mounted on it, receives the next session; a
// missing root refuses sessions (the listener goes on) until it is back.
TEST(ListenerRoot, OpenedAnewForEachConnection) {
    TempTree tmp;
    make_source(tmp.path("src"));
    const std::string root = tmp.path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", root})) << server.log();
    ProgramResult r = run_client(tmp.root(), "127.0.0.1", server.port(), "one");
    ASSERT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_TRUE(exists(root + "/one/src/a.txt"));

    // Replaced by another directory: the old one moves away, a new one takes its name.
    ASSERT_EQ(rename(root.c_str(), tmp.path("old").c_str()), 0);
    r = run_client(tmp.root(), "127.0.0.1", server.port(), "two");
    EXPECT_NE(r.exit_status, 0) << "a missing root must refuse the session";
    EXPECT_NE(server.log().find("Cannot open --root " + root + ": No such file or directory"),
              std::string::npos)
        << server.log();
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    r = run_client(tmp.root(), "127.0.0.1", server.port(), "three");
    ASSERT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), root + "/three/src", false), "");
    EXPECT_FALSE(exists(tmp.path("old") + "/three"));
    EXPECT_FALSE(exists(root + "/two"));
    EXPECT_FALSE(exists(tmp.path("old") + "/two"));

    // A file system mounted on the root after start-up (needs root and a kernel that
    // lets this container mount).
    if (mount("corvane-test", root.c_str(), "tmpfs", 0, "size=16m") != 0) {
        int error = errno;
        EXPECT_EQ(server.stop(), 0);
        GTEST_SKIP() << "cannot mount a tmpfs on the root here: " << std::strerror(error);
    }
    r = run_client(tmp.root(), "127.0.0.1", server.port(), "four");
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), root + "/four/src", false), "");
    // Nothing holds the mount busy once the session is over.
    bool unmounted = eventually([&] { return umount(root.c_str()) == 0; }, 5000);
    EXPECT_TRUE(unmounted) << std::strerror(errno);
    if (!unmounted)
        (void)umount2(root.c_str(), MNT_DETACH);
    // The session went into the mounted file system, not the directory underneath.
    EXPECT_FALSE(exists(root + "/four"));
    EXPECT_TRUE(exists(root + "/three"));
    EXPECT_EQ(server.stop(), 0);
}

// CPU seconds (user and system) that process pid has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A listener out of descriptors (accept fails with EMFILE while connections wait) pauses
// instead of spinning, logs the burst once, and serves again when descriptors are free.
TEST(ListenerLimits, AcceptFailuresPauseAndAreLoggedOncePerBurst) {
    TempTree tmp;
    make_source(tmp.path("src"));
    ServerProcess server;
    // Descriptors 0-2, the listening socket and one per connection process: a handful
    // of connections exhausts them.
    ASSERT_TRUE(server.start({"--nofile=24", "--", corvane_test::server_binary(), "-v",
                              "--max-handshakes", "128", "--max-per-address", "64"},
                             0, "/usr/bin/prlimit"))
        << server.log();
    std::vector<int> idle;
    for (int i = 0; i < 30; ++i) {
        int fd = connect_from("", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    ASSERT_TRUE(eventually(
        [&] {
            return server.log().find("Could not accept the connection: Too many open files") !=
                   std::string::npos;
        },
        5000))
        << server.log();
    double before = cpu_seconds(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double used = cpu_seconds(server.pid()) - before;
    EXPECT_LT(used, 0.3) << "the listener spins on a failing accept";
    EXPECT_EQ(count_of(server.log(), "Could not accept the connection"), 1u) << server.log();
    for (int fd : idle)
        close(fd);
    // The connection processes end, their descriptors come back, accepting resumes.
    ProgramResult r;
    bool copied = eventually(
        [&] {
            r = run_client(tmp.root(), "127.0.0.1", server.port(), tmp.path("dst"));
            return r.exit_status == 0;
        },
        15000);
    EXPECT_TRUE(copied) << r.err << server.log();
    EXPECT_NE(server.log().find("Accepting connections again after"), std::string::npos)
        << server.log();
    EXPECT_EQ(server.stop(), 0);
}

// With --max-connections 8, peers from 127.0.0.3 that trickle their settings handshake a
// byte a second and peers that finished it and trickle their items take at most their
// address's share: a real client from 127.0.0.1 still gets through. A client refused at
// the connection limit says so.
TEST(ListenerLimits, TricklingPeersOfOneAddressDoNotStarveARealClient) {
    TempTree tmp;
    make_source(tmp.path("src"));
    ServerProcess server;
    ASSERT_TRUE(server.start({"-v", "--max-connections", "8"})) << server.log();
    Trickler trickler;
    for (int i = 0; i < 8; ++i) {
        // Finished the handshake, then a NEXT item one byte a second.
        int fd = connect_from("127.0.0.3", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_TRUE(file_test::write_raw(fd, handshake("1.4.0", tmp.path("t"))));
        Bytes answer = file_test::read_exact(fd, 4, 20000);
        Bytes item;
        put_u32(item, 3);
        put_str(item, "slow.txt");
        put_str(item, std::string(100, 'x'));
        trickler.add(fd, answer == OK ? item : Bytes{});
    }
    for (int i = 0; i < 8; ++i) {
        int fd = connect_from("127.0.0.3", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        trickler.add(fd, handshake("1.4.0", tmp.path("t")));
    }
    trickler.start();
    // Four are served (the address's share); the other twelve are closed unread.
    ASSERT_TRUE(eventually([&] { return closed_count(trickler.fds()) == 12; }, 5000))
        << server.log();
    EXPECT_EQ(count_of(server.log(), "[INFO]: Received Connection"), 4u) << server.log();
    EXPECT_NE(server.log().find("4 connections from this address are open (--max-per-address)"),
              std::string::npos)
        << server.log();
    // Refusals reach the log at most once a second; the next line counts the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int more = connect_from("127.0.0.3", "127.0.0.1", server.port());
    ASSERT_GE(more, 0);
    EXPECT_TRUE(closed_by_peer(more, 5000));
    close(more);
    EXPECT_TRUE(eventually(
        [&] {
            return server.log().find("more connections were refused at the limits since the last "
                                     "such line") != std::string::npos;
        },
        5000))
        << server.log();
    EXPECT_LT(count_of(server.log(), "Refused connection from"), 13u) << server.log();
    ProgramResult r = run_client(tmp.root(), "127.0.0.1", server.port(), tmp.path("dst"));
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), tmp.path("dst/src"), false), "");
    trickler.stop();
    for (int fd : trickler.fds())
        close(fd);
    EXPECT_EQ(server.stop(), 0);

    // At the connection limit the listener closes before it reads a byte.
    ServerProcess full;
    ASSERT_TRUE(full.start({"--max-connections", "1"})) << full.log();
    int held = connect_from("", "127.0.0.1", full.port());
    ASSERT_GE(held, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // accepted and counted
    r = run_client(tmp.root(), "127.0.0.1", full.port(), tmp.path("refused"));
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find("the server closed the connection before answering; it may be at its "
                         "connection limit"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Could not receive bytes"), std::string::npos) << r.err;
    close(held);
    EXPECT_EQ(full.stop(), 0);
}

// A TLS listener with client certificates and --max-connections 8: eight peers from
// 127.0.0.3 that send their ClientHello a byte a second hold at most their share of the
// handshake slots, a real client with a certificate gets through meanwhile, and the
// slow handshakes are ended after 10 s. A TLS client refused at the limit says so.
TEST(ListenerLimits, SlowTlsHandshakesDoNotStarveARealClientAndEndAfterTenSeconds) {
    TempTree tmp;
    make_source(tmp.path("src"));
    transport_test::TlsCerts certs;
    std::string error;
    ASSERT_TRUE(transport_test::make_tls_certs(tmp.root(), &certs, &error)) << error;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-v", "--max-connections", "8", "--tls", "--cert", certs.server_cert,
                              "--key", certs.server_key, "--ca", certs.ca}))
        << server.log();
    // The start of a ClientHello record; its length promises more than ever comes.
    const Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03,
                         0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    Trickler trickler;
    auto started = Clock::now();
    for (int i = 0; i < 8; ++i) {
        int fd = connect_from("127.0.0.3", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        trickler.add(fd, hello);
    }
    trickler.start();
    // Two hold the address's half of the four handshake slots; six are closed unread.
    ASSERT_TRUE(eventually([&] { return closed_count(trickler.fds()) == 6; }, 5000))
        << server.log();
    EXPECT_NE(server.log().find("2 connections from this address are in their handshake "
                                "(--max-handshakes)"),
              std::string::npos)
        << server.log();
    ProgramResult r = run_client(
        tmp.root(), "127.0.0.1", server.port(), tmp.path("dst"),
        {"--tls", "--cert", certs.client_cert, "--key", certs.client_key, "--ca", certs.ca});
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(copy_test::tree_diff(tmp.path("src"), tmp.path("dst/src"), false), "");
    // The handshakes that were served are ended by their deadline.
    for (int fd : trickler.fds())
        EXPECT_TRUE(closed_by_peer(fd, 15000));
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_LT(seconds, 14.0);
    EXPECT_TRUE(eventually(
        [&] {
            return count_of(server.log(), "the handshake did not complete within 10 seconds") == 2;
        },
        5000))
        << server.log();
    trickler.stop();
    for (int fd : trickler.fds())
        close(fd);
    EXPECT_EQ(server.stop(), 0);

    ServerProcess full;
    ASSERT_TRUE(full.start({"--max-connections", "1", "--tls", "--cert", certs.server_cert, "--key",
                            certs.server_key}))
        << full.log();
    int held = connect_from("", "127.0.0.1", full.port());
    ASSERT_GE(held, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // accepted and counted
    r = run_client(tmp.root(), "127.0.0.1", full.port(), tmp.path("refused"),
                   {"--tls", "--cert", certs.client_cert, "--key", certs.client_key});
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find("the server closed the connection before answering; it may be at its "
                         "connection limit"),
              std::string::npos)
        << r.err;
    close(held);
    EXPECT_EQ(full.stop(), 0);
}
