// Backup, then restore: a tree pushed with -M -l to a server is pulled back into an
// empty directory over TCP, TLS and the sshd fixture, with and without -m, and the two
// trees are the same entry for entry (content, mode, owner where root, time, link
// target, empty directories). Then the server's copy changes and a second pull with
// --incremental --delta --delete brings the restored tree level: only the changed
// blocks cross (counted through a relay), extras go, and the trees match again.
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using corvane_test::ProgramOptions;
using corvane_test::ProgramResult;
using corvane_test::run_program;
using corvane_test::ServerProcess;
using corvane_test::TempTree;
using transport_test::read_file;
using transport_test::write_file;

namespace {

enum class Via { TCP, TLS, SSH };

struct Case {
    Via via;
    bool threads;
};

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    const char *via = info.param.via == Via::TCP   ? "Tcp"
                      : info.param.via == Via::TLS ? "Tls"
                                                   : "Ssh";
    return std::string(via) + (info.param.threads ? "Threads" : "Single");
}

// Every entry beneath root, one line each: path, type, permission bits, owner, time (ns),
// and the content or link target, sorted by path.
std::vector<std::string> describe(const std::string &root, bool owners = true,
                                  bool directory_times = true) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string path = it->path().string();
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        std::string line = path.substr(root.size());
        line += S_ISDIR(st.st_mode) ? " dir" : S_ISLNK(st.st_mode) ? " link" : " file";
        if (!S_ISLNK(st.st_mode))
            line += " mode=" + std::to_string(st.st_mode & 07777);
        if (owners && geteuid() == 0)
            line += " owner=" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (!S_ISLNK(st.st_mode) && (directory_times || !S_ISDIR(st.st_mode)))
            line += " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            line += " size=" + std::to_string(st.st_size) +
                    " content=" + std::to_string(std::hash<std::string>{}(read_file(path)));
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

void set_time(const std::string &path, time_t seconds) {
    struct timespec times[2] = {{seconds, 123456789}, {seconds, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

class PullRoundTrip : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        srv_ = tmp_.path("srv");
        for (const char *dir : {"srv", "src", "src/sub", "src/sub/deep", "src/empty", "certs"})
            ASSERT_EQ(0, mkdir(tmp_.path(dir).c_str(), 0755));
        write_file(tmp_.path("src/a.txt"), "alpha\n");
        write_file(tmp_.path("src/sub/b.txt"), "beta\n");
        write_file(tmp_.path("src/sub/deep/c.txt"), std::string(3000, 'c'));
        write_file(tmp_.path("src/private"), "mine\n");
        ASSERT_EQ(0, chmod(tmp_.path("src/private").c_str(), 0600));
        ASSERT_EQ(0, chmod(tmp_.path("src/empty").c_str(), 0750));
        write_file(tmp_.path("src/big.bin"), transport_test::pattern_bytes(size_t{4} << 20, 7));
        ASSERT_EQ(0, symlink("a.txt", tmp_.path("src/link").c_str()));
        ASSERT_EQ(0, symlink("../missing", tmp_.path("src/sub/dangling").c_str()));
        if (geteuid() == 0) {
            ASSERT_EQ(0, lchown(tmp_.path("src/sub/b.txt").c_str(), 1234, 4321));
        }
        for (const char *path : {"src/a.txt", "src/sub/b.txt", "src/sub/deep/c.txt", "src/private",
                                 "src/big.bin", "src/sub/deep", "src/empty", "src/sub", "src"})
            set_time(tmp_.path(path), 1600000000);
        std::string error;
        ASSERT_TRUE(transport_test::make_tls_certs(tmp_.path("certs"), &certs_, &error)) << error;
    }

    // Starts what the case connects to: a listener (TCP or TLS) beneath srv, or sshd.
    void start_server() {
        const Case c = GetParam();
        if (c.via == Via::SSH) {
            fs::create_directories(remote_bin_.root());
            fs::create_symlink(CORVANE_SERVER_BIN, remote_bin_.path("corvane-server"));
            std::string error;
            ASSERT_TRUE(sshd_.start(remote_bin_.root(), &error)) << error;
            env_ = {"PATH=" + sshd_.wrapper_dir() + ":" +
                    std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
            return;
        }
        // The push keeps its owners: the TLS client's certificate is verified, the plain TCP
        // client is trusted by the switch.
        std::vector<std::string> args{"--root", srv_, "--allow-pull"};
        if (c.via == Via::TLS)
            args.insert(args.end(), {"--tls", "--cert", certs_.server_cert, "--key",
                                     certs_.server_key, "--ca", certs_.ca});
        else
            args.emplace_back("--trust-all-clients");
        ASSERT_TRUE(server_.start(args)) << server_.log();
    }

    // corvane with the case's transport options, the options and the two arguments
    // (port: the listener's, or a relay's in its place).
    ProgramResult corvane(const std::vector<std::string> &options, const std::string &from,
                          const std::string &to, bool pull, int port = 0) {
        const Case c = GetParam();
        std::vector<std::string> argv{CORVANE_BIN};
        if (c.threads)
            argv.emplace_back("-m");
        if (c.via != Via::SSH) {
            argv.insert(argv.end(),
                        {"--server-port", std::to_string(port ? port : server_.port())});
            if (pull)
                argv.emplace_back("--pull");
        }
        if (c.via == Via::TLS)
            argv.insert(argv.end(), {"--tls", "--cert", certs_.client_cert, "--key",
                                     certs_.client_key, "--ca", certs_.ca});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {from, to});
        ProgramOptions run;
        run.cwd = tmp_.root();
        run.env = env_;
        run.timeout_seconds = 120;
        return run_program(argv, run);
    }
    // The pulled tree matches the served one; from a plain TCP server the owners are left
    // out (the files are the client's), with one line saying so, and the metadata of
    // entries an earlier session made is not changed (level: a later pull), so there the
    // times of directories that held a changed entry are not compared.
    void expect_same(const std::string &served, const std::string &pulled, const std::string &err,
                     bool level = false) {
        if (GetParam().via != Via::TCP) {
            EXPECT_EQ(describe(served), describe(pulled));
            return;
        }
        EXPECT_EQ(describe(served, false, !level), describe(pulled, false, !level));
        if (geteuid() != 0)
            return;
        struct stat st {};
        ASSERT_EQ(0, lstat((pulled + "/sub/b.txt").c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_NE(std::string::npos, err.find("The server is not trusted (plain TCP)")) << err;
    }
    // The server's side of a path: "127.0.0.1:ABS" over SSH, else the path beneath --root.
    std::string remote(const std::string &rel) const {
        return GetParam().via == Via::SSH ? "127.0.0.1:" + srv_ + "/" + rel : "/" + rel;
    }

    TempTree tmp_;
    TempTree remote_bin_;
    std::string srv_;
    transport_test::TlsCerts certs_;
    ServerProcess server_;
    transport_test::SshdFixture sshd_;
    std::vector<std::string> env_;
};

TEST_P(PullRoundTrip, BackupThenRestoreThenLevelAgain) {
    start_server();
    ProgramResult r = corvane({"-M", "-l"}, "src", remote(""), false);
    ASSERT_EQ(0, r.exit_status) << r.err;
    ASSERT_EQ(describe(tmp_.path("src")), describe(srv_ + "/src"));

    r = corvane({"-M", "-l"}, remote("src"), "out", true);
    ASSERT_EQ(0, r.exit_status) << r.err << server_.log();
    expect_same(srv_ + "/src", tmp_.path("out/src"), r.err);

    // The server's copy changes: one block of the large file, a small file rewritten, a
    // file gone; the restored tree has an extra the next pull removes.
    {
        int fd = open((srv_ + "/src/big.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string block(8192, 'Z');
        ASSERT_EQ(8192, pwrite(fd, block.data(), block.size(), 1 << 20));
        close(fd);
    }
    write_file(srv_ + "/src/a.txt", "alpha, changed\n");
    ASSERT_EQ(0, unlink((srv_ + "/src/private").c_str()));
    write_file(tmp_.path("out/src/extra"), "extra\n");
    set_time(srv_ + "/src/big.bin", 1700000000);
    set_time(srv_ + "/src/a.txt", 1700000000);

    const std::string json = tmp_.path("pull.json");
    const std::vector<std::string> again{"-M",       "-l", "--incremental", "--delta",
                                         "--delete", "-i", "--json",        json};
    if (GetParam().via == Via::TCP) {
        corvane_test::TcpRelay relay(server_.port(), false);
        ASSERT_GT(relay.port(), 0);
        r = corvane(again, remote("src"), "out", true, relay.port());
        ASSERT_EQ(0, r.exit_status) << r.err << server_.log();
        ASSERT_TRUE(relay.wait_done(1));
        // A few blocks and the small file, not the 4 MiB file again.
        EXPECT_LT(relay.to_client(), uint64_t{256} << 10);
    } else {
        r = corvane(again, remote("src"), "out", true);
        ASSERT_EQ(0, r.exit_status) << r.err;
    }
    // What arrived and what went, itemized and counted.
    EXPECT_NE(std::string::npos, r.out.find("received src/a.txt\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("received src/big.bin\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("deleted src/extra\n")) << r.out;
    // Unchanged files do not arrive again; over plain TCP b.txt does, since its owner here
    // (the client's) differs from the server's and an untrusted session changes no
    // metadata of an earlier session's entry in place.
    if (GetParam().via != Via::TCP) {
        EXPECT_EQ(std::string::npos, r.out.find("received src/sub/b.txt")) << r.out;
    }
    EXPECT_EQ(std::string::npos, r.out.find("received src/sub/deep/c.txt")) << r.out;
    const std::string report = read_file(json);
    EXPECT_NE(std::string::npos, report.find("\"direction\":\"pull\"")) << report;
    EXPECT_NE(std::string::npos, report.find("\"deleted\":2")) << report;
    EXPECT_NE(std::string::npos, report.find("\"exit_status\":0")) << report;
    EXPECT_FALSE(file_test::exists(tmp_.path("out/src/extra")));
    EXPECT_FALSE(file_test::exists(tmp_.path("out/src/private")));
    expect_same(srv_ + "/src", tmp_.path("out/src"), r.err, true);
}

// "DIR/NAME/." lands as the contents of NAME directly in the local directory.
TEST_P(PullRoundTrip, ContentsFormLandsInTheDestinationItself) {
    start_server();
    ASSERT_EQ(0, corvane({"-M", "-l"}, "src", remote(""), false).exit_status);
    ProgramResult r = corvane({"-M", "-l", "--progress"}, remote("src/."), "flat", true);
    ASSERT_EQ(0, r.exit_status) << r.err;
    // Not a terminal: one line a second and a last one.
    EXPECT_NE(std::string::npos, r.err.find("Received ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("MB/s)  Done.\n")) << r.err;
    expect_same(srv_ + "/src", tmp_.path("flat"), r.err);
}

INSTANTIATE_TEST_SUITE_P(Transports, PullRoundTrip,
                         ::testing::Values(Case{Via::TCP, false}, Case{Via::TCP, true},
                                           Case{Via::TLS, false}, Case{Via::TLS, true},
                                           Case{Via::SSH, false}, Case{Via::SSH, true}),
                         case_name);

} // namespace
