// Pulls (restores) between the real programs: who may pull what, the refusals the client
// prints, and a server too old to pull from.
#include "shared/config.h"
#include "shared/protocol.h"
#include "shared/pull_request.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using corvane_test::ProgramOptions;
using corvane_test::ProgramResult;
using corvane_test::run_program;
using corvane_test::ServerProcess;
using corvane_test::TempTree;
using transport_test::write_file;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A served tree (root/data/...) beside an empty local directory (out) and a directory
// outside the root that nothing may reach (secret).
class PullTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *dir : {"root", "root/data", "root/data/sub", "out", "secret"})
            ASSERT_EQ(mkdir(tmp_.path(dir).c_str(), 0755), 0);
        write_file(tmp_.path("root/data/a.txt"), "alpha\n");
        write_file(tmp_.path("root/data/sub/b.txt"), "beta\n");
        write_file(tmp_.path("secret/key"), "secret\n");
    }

    // corvane --pull from the listener on port with the options, path and destination.
    ProgramResult pull(int port, const std::vector<std::string> &options, const std::string &path,
                       const std::string &dest = "out") {
        std::vector<std::string> argv{CORVANE_BIN, "--server-port", std::to_string(port), "--pull"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {path, dest});
        ProgramOptions run;
        run.cwd = tmp_.root();
        run.timeout_seconds = 60;
        return run_program(argv, run);
    }

    bool out_empty() { return file_test::list_tree(tmp_.path("out")).empty(); }

    TempTree tmp_;
};

TEST_F(PullTest, ListenerWithoutAllowPullRefusesWithItsReason) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root")})) << server.log();
    ProgramResult r = pull(server.port(), {}, "/data");
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("the server refused: this server does not serve pulls (it was started "
                         "without --allow-pull)"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(out_empty());
    EXPECT_NE(server.log().find("Refusing the pull of /data by 127.0.0.1:"), std::string::npos)
        << server.log();
}

TEST_F(PullTest, AllowPullNeedsARootAtStart) {
    ProgramResult r = run_program({CORVANE_SERVER_BIN, "--allow-pull", "-p", "1"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("--allow-pull needs --root"), std::string::npos) << r.err;
    r = run_program({CORVANE_SERVER_BIN, "--stdio", "--allow-pull"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("--allow-pull needs --root"), std::string::npos) << r.err;
}

// Paths that leave the root, each refused by the server with a reason naming the path,
// and nothing of the secret arrives.
TEST_F(PullTest, PathsOutsideTheRootAreRefused) {
    ASSERT_EQ(symlink(tmp_.path("secret").c_str(), tmp_.path("root/away").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.path("secret").c_str(), tmp_.path("root/data/inner").c_str()), 0);
    write_file(tmp_.path("root/file"), "not a directory\n");
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--allow-pull"})) << server.log();
    const struct {
        const char *path;
        const char *reason;
    } cases[] = {
        {"/away", "away is a symbolic link"},      {"/away/.", "away is a symbolic link"},
        {"away/deeper", "symbolic link"},          {"/data/inner", "inner is a symbolic link"},
        {"/missing", "No such file or directory"}, {"/file", "file is not a directory"},
    };
    for (const auto &c : cases) {
        ProgramResult r = pull(server.port(), {}, c.path);
        EXPECT_EQ(r.exit_status, 1) << c.path << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("the server refused: ") + c.path + ": "),
                  std::string::npos)
            << c.path << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.path << ": " << r.err;
        EXPECT_TRUE(out_empty()) << c.path;
    }
}

// The client refuses what it must not ask for, before it connects.
TEST_F(PullTest, ClientRefusesBadPullsLocally) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--pull", "/data/../x", "out"}, "the path to pull /data/../x is refused"},
        {{"--pull", "/data", "out/../elsewhere"}, "the destination out/../elsewhere is refused"},
        {{"--pull", "-P", "2", "/data", "out"}, "-P/--streams applies to a push only"},
        {{"host:/data", "other:/x"}, "are both remote"},
        {{"--pull", "/data", "host:/x"}, "--pull takes a path on the server and a local"},
        {{"--pull", "--protocol", "1.3.0", "/data", "out"}, "a pull needs protocol 1.4.0"},
        {{"--pull", "/data", "secret/key"}, "the destination secret/key is not a directory"},
        {{"--pull", "-n", "/data", "out"}, "-n/--dry-run applies to a push only"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{CORVANE_BIN, "--server-port", "1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramOptions run;
        run.cwd = tmp_.root();
        ProgramResult r = run_program(argv, run);
        EXPECT_EQ(r.exit_status, 1) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("could not connect"), std::string::npos) << r.err;
    }
}

// A 1.3.0 server gets no pull and no push in its place: the client says it is too old.
TEST_F(PullTest, ServerOlderThan140IsTooOldToPullFrom) {
    for (const char *version : {"1.3.0", "1.2.0"}) {
        ServerProcess server;
        ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--protocol", version, "-v"}))
            << server.log();
        ProgramResult r = pull(server.port(), {}, "/data");
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: the server is too old to pull from: it does not speak "
                             "protocol 1.4.0"),
                  std::string::npos)
            << r.err;
        server.stop();
        // One offer, refused; nothing was pushed.
        EXPECT_EQ(server.log().find("Session from"), std::string::npos) << server.log();
        EXPECT_TRUE(out_empty());
    }
}

// Named roots: a read root serves a pull, a write root refuses one with its reason, and
// a pull of a root the anonymous client may not use is refused too.
TEST_F(PullTest, NamedRootsGrantPullsByAccess) {
    ASSERT_EQ(mkdir(tmp_.path("drop").c_str(), 0755), 0);
    write_file(tmp_.path("server.conf"), "[root deploy]\npath = " + tmp_.path("root") +
                                             "\naccess = read\nidentities = *\n"
                                             "allow-anonymous = yes\n"
                                             "[root drop]\npath = " +
                                             tmp_.path("drop") +
                                             "\naccess = write\nidentities = *\n"
                                             "allow-anonymous = yes\n"
                                             "[root private]\npath = " +
                                             tmp_.path("secret") +
                                             "\naccess = read\nidentities = admin\n");
    ServerProcess server;
    ASSERT_TRUE(
        server.start({"--config", tmp_.path("server.conf"), "--allow-pull", "--bind", "127.0.0.1"}))
        << server.log();
    // The read root serves its tree: "deploy/data" is its data directory.
    ProgramResult r = pull(server.port(), {}, "deploy/data");
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(file_test::read_file(tmp_.path("out/data/sub/b.txt")), "beta\n");
    corvane_test::remove_tree(tmp_.path("out"));
    ASSERT_EQ(mkdir(tmp_.path("out").c_str(), 0755), 0);
    r = pull(server.port(), {}, "drop");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("the server refused: drop: root 'drop' is write-only"), std::string::npos)
        << r.err;
    r = pull(server.port(), {}, "private/key");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("anonymous may not use root 'private'"), std::string::npos) << r.err;
    EXPECT_TRUE(out_empty());
    // A push to the read root stays refused.
    ASSERT_EQ(mkdir(tmp_.path("src").c_str(), 0755), 0);
    write_file(tmp_.path("src/x"), "x");
    ProgramOptions run;
    run.cwd = tmp_.root();
    r = run_program({CORVANE_BIN, "--server-port", std::to_string(server.port()), "src", "deploy"},
                    run);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find("root 'deploy' is read-only"), std::string::npos) << r.err;
}

// A peer that speaks the pull's bytes itself: whatever breaks the request's rules is
// refused with a reason, and nothing after an empty receive root but PULL is served.
class RawPull : public PullTest {
  protected:
    int connect_to(int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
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

    // A handshake offering 1.4.0 with an empty receive root; true when answered OK.
    bool handshake(int fd) {
        ConfigPtr config(config_create(strdup(PROTOCOL_VERSION_1_4), strdup("x"), strdup(""), false,
                                       false, false, false, false, 5, false, 0));
        return config_offer(fd, config.get(), PROTOCOL_VERSION_1_4, false) == CONFIG_ACCEPTED;
    }

    // The answer to what was sent: the status and, for REFUSED, the reason.
    std::string answer(int fd) {
        Status status = -1;
        if (!receive_status(fd, &status))
            return "(no answer)";
        if (status != STATUS_REFUSED)
            return status_to_string(status);
        CharPtr reason(receive_str_max(fd, CONFIG_REFUSAL_MAX));
        return reason ? std::string("REFUSED ") + reason.get() : "(no reason)";
    }
};

TEST_F(RawPull, RequestsThatBreakTheRulesAreRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--allow-pull"})) << server.log();
    PullRequest dotdot;
    dotdot.path = "data/../../secret";
    std::vector<uint8_t> body;
    ASSERT_TRUE(pull_request_encode(dotdot, &body));
    std::vector<uint8_t> flagged(body);
    flagged[3] = 0x80; // an unknown flag
    std::vector<uint8_t> trailing(body);
    trailing.push_back(0);
    const struct {
        const char *name;
        std::vector<uint8_t> body;
        const char *expected;
    } cases[] = {
        {"dotdot", body, "REFUSED data/../../secret: the path has a '..' component"},
        {"flag", flagged, "REFUSED the pull request is refused: the request has flags"},
        {"trailing", trailing, "REFUSED the pull request is refused: bytes follow the request"},
    };
    for (const auto &c : cases) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(handshake(fd)) << c.name;
        uint8_t length[4];
        data_store_u32(length, static_cast<uint32_t>(c.body.size()));
        ASSERT_TRUE(send_status(fd, STATUS_PULL) && send_n_data(fd, length, sizeof length) &&
                    send_n_data(fd, c.body.data(), c.body.size()));
        EXPECT_EQ(answer(fd).rfind(c.expected, 0), 0u) << c.name;
        close(fd);
    }
    // A length past the cap is refused before anything of the body is read.
    int fd = connect_to(server.port());
    ASSERT_TRUE(handshake(fd));
    uint8_t length[4];
    data_store_u32(length, PULL_BODY_MAX + 1);
    ASSERT_TRUE(send_status(fd, STATUS_PULL) && send_n_data(fd, length, sizeof length));
    EXPECT_EQ(answer(fd), "REFUSED the pull request is refused: the request's length is out of "
                          "bounds");
    close(fd);
    // After an empty receive root only PULL is served: a file message is answered ERROR.
    fd = connect_to(server.port());
    ASSERT_TRUE(handshake(fd));
    ASSERT_TRUE(send_status(fd, STATUS_NEXT));
    EXPECT_EQ(answer(fd), "ERROR");
    close(fd);
    EXPECT_FALSE(exists(tmp_.path("root/x")));
    EXPECT_TRUE(exists(tmp_.path("secret/key")));
}

// Beneath a root the walk follows no link: one that leads out of the root is passed
// over (its target's content never leaves), and a pull writes nothing on the server,
// --delete included.
TEST_F(PullTest, PullBeneathARootFollowsNoLinkAndWritesNothingThere) {
    ASSERT_EQ(symlink(tmp_.path("secret").c_str(), tmp_.path("root/data/away").c_str()), 0);
    ASSERT_EQ(symlink(tmp_.path("secret/key").c_str(), tmp_.path("root/data/key").c_str()), 0);
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--allow-pull"})) << server.log();
    std::vector<std::string> before = file_test::list_tree(tmp_.path("root"));
    ASSERT_EQ(mkdir(tmp_.path("out/data").c_str(), 0755), 0);
    write_file(tmp_.path("out/data/extra"), "extra\n");
    ProgramResult r = pull(server.port(), {"--incremental", "--delete", "--partial"}, "/data");
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(file_test::read_file(tmp_.path("out/data/a.txt")), "alpha\n");
    EXPECT_FALSE(exists(tmp_.path("out/data/away")));
    EXPECT_FALSE(exists(tmp_.path("out/data/key")));
    EXPECT_FALSE(exists(tmp_.path("out/data/extra")));
    EXPECT_EQ(before, file_test::list_tree(tmp_.path("root")));
    EXPECT_NE(server.log().find("Pull from 127.0.0.1:"), std::string::npos) << server.log();
    // The connection process writes its end line after the client has its answer.
    for (int i = 0; i < 100 && server.log().find("of /data ended") == std::string::npos; ++i)
        usleep(50000);
    EXPECT_NE(server.log().find("of /data ended"), std::string::npos) << server.log();
    // With -l they travel as links, never as what they point to.
    r = pull(server.port(), {"-l"}, "/data");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    char target[4096] = {};
    ASSERT_GT(readlink(tmp_.path("out/data/key").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), tmp_.path("secret/key"));
}

// --stdio on a TCP socket (socket activation) is no SSH login: it pulls only with
// --allow-pull, and then only beneath its root, as a listener does.
TEST_F(RawPull, StdioOnANetworkSocketPullsOnlyWithAllowPull) {
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "--allow-pull" : "without --allow-pull");
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), length));
        ASSERT_EQ(0, listen(listener, 1));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
        int fd = connect_to(ntohs(address.sin_port));
        ASSERT_GE(fd, 0);
        int served = accept4(listener, nullptr, nullptr, 0);
        ASSERT_GE(served, 0);
        close(listener);
        pid_t pid = fork();
        if (pid == 0) {
            close(fd); // the test's end: the server must see it close
            dup2(served, 0);
            dup2(served, 1);
            int log = open(tmp_.path("stdio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            if (allow)
                execl(CORVANE_SERVER_BIN, "corvane-server", "--stdio", "--root",
                      tmp_.path("root").c_str(), "--allow-pull", nullptr);
            else
                execl(CORVANE_SERVER_BIN, "corvane-server", "--stdio", "--root",
                      tmp_.path("root").c_str(), nullptr);
            _exit(127);
        }
        close(served);
        ASSERT_TRUE(handshake(fd));
        PullRequest request;
        request.path = "/data";
        ASSERT_TRUE(pull_request_send(fd, request));
        std::string got = answer(fd);
        if (allow)
            EXPECT_EQ(got, "OK");
        else
            EXPECT_EQ(got, "REFUSED this server serves pulls on an untrusted connection only "
                           "with --allow-pull");
        close(fd);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0)) << file_test::read_file(tmp_.path("stdio.log"));
    }
}

// --bwlimit of a pull limits the server, which sends: 768 KiB at 256 KB/s take about
// three seconds (the limiter's bucket holds 0.05 s worth of bytes).
TEST_F(PullTest, BwlimitSlowsTheServersSending) {
    write_file(tmp_.path("root/data/big"), std::string(size_t{768} << 10, 'b'));
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--allow-pull"})) << server.log();
    auto started = std::chrono::steady_clock::now();
    ProgramResult r = pull(server.port(), {"--bwlimit", "256"}, "/data");
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(file_test::read_file(tmp_.path("out/data/big")).size(), size_t{768} << 10);
    EXPECT_GT(seconds, 2.5);
}

// The sender's options work in a pull as in a push: the payload forms (-c, -s, -f, -m),
// the walk's filters and limits (applied by the server), --checksum and -S.
TEST_F(PullTest, SendersOptionsShapeWhatArrives) {
    write_file(tmp_.path("root/data/zeros"), std::string(size_t{1} << 20, '\0'));
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--allow-pull"})) << server.log();
    const std::vector<std::string> all{"a.txt", "sub/", "sub/b.txt", "zeros"};
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> arrives;
    } cases[] = {
        {{"-c"}, all},
        {{"-s"}, all},
        {{"-c", "-s", "--chunk-size", "100"}, all},
        {{"-f"}, all},
        {{"-m", "-c", "3"}, all},
        {{"--incremental", "--checksum"}, all},
        {{"-S"}, all},
        {{"--exclude", "*.txt"}, {"sub/", "zeros"}},
        {{"--include", "b.*"}, {"sub/", "sub/b.txt"}},
        {{"--max-size", "10"}, {"a.txt", "sub/", "sub/b.txt"}},
        {{"--min-size", "10"}, {"sub/", "zeros"}},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const std::string &option : c.options)
            label += option + " ";
        SCOPED_TRACE(label);
        corvane_test::remove_tree(tmp_.path("out"));
        ProgramResult r = pull(server.port(), c.options, "/data/.");
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(file_test::list_tree(tmp_.path("out")), c.arrives);
        for (const std::string &name : c.arrives) {
            if (name.back() != '/') {
                EXPECT_EQ(file_test::read_file(tmp_.path("out/" + name)),
                          file_test::read_file(tmp_.path("root/data/" + name)));
            }
        }
    }
    // -S stores the run of zeros as a hole.
    corvane_test::remove_tree(tmp_.path("out"));
    ASSERT_EQ(pull(server.port(), {"-S"}, "/data/.").exit_status, 0);
    struct stat st {};
    ASSERT_EQ(0, stat(tmp_.path("out/zeros").c_str(), &st));
    EXPECT_LT(st.st_blocks * 512, st.st_size);
}

// The tree's other records travel in a pull when asked for: -X a file's extended
// attributes, -H hard links as links of one file. Without them neither arrives.
TEST_F(PullTest, ExtendedAttributesAndHardLinksArriveWhenAskedFor) {
    if (setxattr(tmp_.path("root/data/a.txt").c_str(), "user.pulled", "yes", 3, 0) != 0)
        GTEST_SKIP() << "no user extended attributes in " << tmp_.root() << ": "
                     << std::strerror(errno);
    ASSERT_EQ(0, link(tmp_.path("root/data/a.txt").c_str(), tmp_.path("root/data/hard").c_str()));
    ServerProcess server;
    ASSERT_TRUE(server.start({"--root", tmp_.path("root"), "--allow-pull"})) << server.log();
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "-X -H" : "without");
        corvane_test::remove_tree(tmp_.path("out"));
        std::vector<std::string> options;
        if (asked)
            options = {"-X", "-H"};
        ProgramResult r = pull(server.port(), options, "/data");
        ASSERT_EQ(r.exit_status, 0) << r.err << server.log();
        char value[16] = {};
        ssize_t n =
            getxattr(tmp_.path("out/data/a.txt").c_str(), "user.pulled", value, sizeof value);
        EXPECT_EQ(n == 3 && std::string(value, 3) == "yes", asked);
        struct stat a {
        }, hard{};
        ASSERT_EQ(0, stat(tmp_.path("out/data/a.txt").c_str(), &a));
        ASSERT_EQ(0, stat(tmp_.path("out/data/hard").c_str(), &hard));
        EXPECT_EQ(a.st_ino == hard.st_ino, asked);
    }
}

} // namespace
