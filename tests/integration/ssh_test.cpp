// The ssh transport against a real OpenSSH: a private sshd on a loopback port, the
// system's ssh client (through a wrapper that adds the fixture's config), and the
// corvane programs on both ends.
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "support/client_mode.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/temp_tree.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace transport_test;
using corvane_test::TempTree;
namespace fs = std::filesystem;

namespace {

// One row of the parse table: dest goes in, result is the expected return value, and user, host
// and path are the expected parts. On rows with a nonzero result the three parts are not compared,
// so they stay empty there.
struct DestCase {
    const char *name;
    std::string dest;
    int result;
    std::string user, host, path;
};

// The length rows come in pairs around each limit: a user or host of 255 characters is accepted
// and one of 256 refused, a path of 4095 accepted and one of 4096 refused. Whoever changes a limit
// must move both rows of its pair.
TEST(ParseRemoteDest, SplitsAndBoundsTheParts) {
    const DestCase cases[] = {
        {"host and path", "host:/data", 0, "", "host", "/data"},
        {"user, host and path", "alice@example.org:/srv/x", 0, "alice", "example.org", "/srv/x"},
        {"an @ after the colon belongs to the path", "host:/a@b", 0, "", "host", "/a@b"},
        {"leading @: empty user", "@host:/p", 0, "", "host", "/p"},
        {"empty path", "host:", 0, "", "host", ""},
        {"second colon stays in the path", "h:/a:b", 0, "", "h", "/a:b"},
        {"no colon", "host/data", -1, "", "", ""},
        {"user of 255 characters", std::string(255, 'u') + "@h:/p", 0, std::string(255, 'u'), "h",
         "/p"},
        {"user of 256 characters", std::string(256, 'u') + "@h:/p", -1, "", "", ""},
        {"host of 255 characters", std::string(255, 'h') + ":/p", 0, "", std::string(255, 'h'),
         "/p"},
        {"host of 256 characters", std::string(256, 'h') + ":/p", -1, "", "", ""},
        {"path of 4095 characters", "h:" + std::string(4095, 'p'), 0, "", "h",
         std::string(4095, 'p')},
        {"path of 4096 characters", "h:" + std::string(4096, 'p'), -1, "", "", ""},
        {"host that ssh would read as an option", "-oProxyCommand=x:/p", -1, "", "", ""},
        {"user that ssh would read as an option", "-oProxyCommand=x@h:/p", -1, "", "", ""},
        {"leading @ and a host beginning with -", "@-oX:/p", -1, "", "", ""},
        {"a dash later in the target is harmless", "a-b@c-d:/p", 0, "a-b", "c-d", "/p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RemoteDest r;
        // An ASSERT, because the comparisons below make sense only when the return value was the
        // expected one. It ends the whole test, so rows after a failing one are not tried.
        ASSERT_EQ(parse_remote_dest(c.dest.c_str(), &r), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.remote_path, c.path);
    }
}

// The first string fails for want of a colon. The second has one, so it splits into the host
// "-oProxyCommand=touch /tmp/x" and the path "/p", and is refused for the leading dash of its
// host.
TEST(ClientConnectSsh, RefusesInvalidDestinations) {
    for (const char *dest : {"nocolon", "-oProxyCommand=touch /tmp/x:/p"}) {
        SCOPED_TRACE(dest);
        // gtest allows one stderr capture at a time, so each round must end its capture with
        // GetCapturedStderr before the next round starts another.
        testing::internal::CaptureStderr();
        Client *client = client_connect_ssh(dest, 22);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(client, nullptr);
        // The whole of stderr is compared, not searched, so a further line printed by a later
        // stage of connecting would fail the test as well.
        EXPECT_EQ(err, "Invalid remote destination: " + std::string(dest) + "\n");
        // EXPECT_EQ does not stop the test, so a client returned against expectation still reaches
        // this call. On the expected path it is given null.
        client_delete(client);
    }
}

// The control path passed to ssh (see expected_args) lies in ~/.cache, and ssh does not make that
// directory for its socket. The helper takes the home as an argument, so a temporary one serves
// here and the real ~/.cache is not touched.
TEST(ClientConnectSsh, ControlDirectoryIsCreatedPrivate) {
    TempTree home;
    ASSERT_TRUE(ssh_prepare_control_dir(home.root().c_str()));
    struct stat st {};
    ASSERT_EQ(stat(home.path(".cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits that st_mode also carries. 0700 keeps other accounts away
    // from the socket that will lie in the directory.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing directory is kept as it is.
    chmod(home.path(".cache").c_str(), 0755);
    EXPECT_TRUE(ssh_prepare_control_dir(home.root().c_str()));
    ASSERT_EQ(stat(home.path(".cache").c_str(), &st), 0);
    // 0755 must survive: a directory the user already has keeps its mode, even when that is wider
    // than the 0700 a new one gets.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A file in its place, or a home that does not exist, cannot hold the socket.
    TempTree other;
    write_file(other.path(".cache"), "not a directory");
    EXPECT_FALSE(ssh_prepare_control_dir(other.root().c_str()));
    // Here the parent of .cache is missing too. The false result shows that the helper does not
    // make up for a missing home.
    EXPECT_FALSE(ssh_prepare_control_dir(other.path("missing").c_str()));
}

// client_connect_ssh runs inside the test process here, so it looks for ssh with this process's
// own PATH. Pointing that at an empty directory makes the exec fail while the rest of the launch
// goes its normal way.
TEST(ClientConnectSsh, NoSshOnPathLeavesNoChild) {
    TempTree empty_bin;
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", empty_bin.root().c_str(), 1);
    testing::internal::CaptureStderr();
    Client *client = client_connect_ssh("host:/data", 22);
    std::string err = testing::internal::GetCapturedStderr();
    // Put back right after the call, because the environment belongs to the whole process and
    // later tests need their programs found again.
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(client, nullptr);
    client_delete(client);
    // Both messages are required, in this order: first the reason the exec failed, with the
    // system's text for ENOENT, then the error of the connection attempt as a whole.
    EXPECT_EQ(err, "exec of ssh failed: No such file or directory\n"
                   "Error: could not launch 'corvane-server --stdio' on remote\n");
    // Cleared so that the ECHILD checked below can only come from this waitpid.
    errno = 0;
    // With WNOHANG, waitpid returns 0 while a child still runs and a pid when one has ended but
    // was not reaped. It returns -1 with ECHILD only when the process has no child left, so both
    // kinds of leftover fail the test.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Each test gets its own sshd and a client PATH on which the fixture's ssh wrapper comes first.
// The wrapper's calls pile up in recorded_args() over a test, so tests with several runs compare
// with an earlier count or look at the last entry.
class SshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(remote_bin_.root());
        if (link_server_)
            fs::create_symlink(CORVANE_SERVER_BIN, remote_bin_.path("corvane-server"));
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an sshd
        // that did not start.
        ASSERT_TRUE(sshd_.start(remote_bin_.root(), &error)) << error;
        // PATH is searched from left to right, so "ssh" finds the wrapper before the system's
        // client. The former PATH follows it so that other programs are still found.
        client_env_ = {"PATH=" + sshd_.wrapper_dir() + ":" +
                       std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    }

    // Runs corvane from work/src to the destination with the options before them.
    corvane_test::ProgramResult run_client(const TempTree &work,
                                           const std::vector<std::string> &options,
                                           const std::string &dest) {
        corvane_test::ProgramOptions run;
        // Running in the work directory lets the source be the relative name "src", which then
        // arrives as dst/src. The remote side is this same machine, so the tests read the result
        // straight from the work tree.
        run.cwd = work.root();
        run.env = client_env_;
        return corvane_test::run_program(
            corvane_test::client_command({CORVANE_BIN}, options, "src", dest), run);
    }

    // The arguments corvane must give ssh (after argv[0]) for target and port.
    static std::vector<std::string> expected_args(const std::string &target, int port) {
        // The list is compared element by element, so order matters. Port 2222 gives eleven words:
        // these six, "-p", "2222", the target, "corvane-server" and "--stdio". Port 22 gives nine.
        // The tilde stays unexpanded because ssh itself resolves it.
        std::vector<std::string> args{"-o", "Compression=no",
                                      "-o", "ControlMaster=auto",
                                      "-o", "ControlPath=~/.cache/corvane-%r@%h:%p"};
        // Neither 0 nor 22 may turn into a -p. On ssh's command line -p overrides the configured
        // Port, so passing 22 would defeat a port set in the user's ssh configuration.
        if (port > 0 && port != 22) {
            args.emplace_back("-p");
            args.push_back(std::to_string(port));
        }
        args.push_back(target);
        args.emplace_back("corvane-server");
        args.emplace_back("--stdio");
        return args;
    }

    static std::string user_name() {
        // getpwuid points into static storage that a later call may overwrite, so the name is
        // returned as a copy. It gives null for a uid without an entry, as can happen in a
        // container, and "root" is used then.
        const passwd *pw = getpwuid(getuid());
        return pw ? pw->pw_name : "root";
    }

    // SetUp reads this once. When false, corvane-server is not linked into the remote directory,
    // and the remote shell cannot find it by its bare name.
    bool link_server_ = true;
    TempTree remote_bin_;
    // Declared after remote_bin_ and therefore destroyed before it, so the directory handed to
    // start() outlives the object that uses it.
    SshdFixture sshd_;
    std::vector<std::string> client_env_;
};

class SshWithoutServerTest : public SshTest {
  protected:
    void SetUp() override {
        // Must come before the base SetUp, which acts on the flag. Set afterwards, the link would
        // already exist and the tests of a missing server would find one.
        link_server_ = false;
        SshTest::SetUp();
    }
};

// One client run. with_user puts the account's name and an @ before the host, and options come
// first on the command line, ahead of the -p pair that with_port adds.
struct CopyCase {
    const char *name;
    bool with_user;
    bool with_port; // -p PORT; else ssh's configured port is used and no -p is passed
    std::vector<std::string> options;
};

TEST_F(SshTest, CopiesTrees) {
    const CopyCase cases[] = {
        {"user@host: with -p", true, true, {}},
        {"host: with -p", false, true, {}},
        {"host: without -p", false, false, {}},
        {"-p 22 passes no port to ssh", true, false, {"-p", "22"}},
        {"user@host: without -p, chunks compressed", true, false, {"-s", "-c"}},
        {"multithreaded", true, true, {"-m"}},
        {"multithreaded with chunks", false, true, {"-m", "-s", "-c", "4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree work;
        make_sample_tree(work.path("src"), 9 * 1024 * 1024 + 3, 21);
        std::string target = c.with_user ? user_name() + "@127.0.0.1" : "127.0.0.1";
        std::vector<std::string> options = c.options;
        if (c.with_port) {
            options.emplace_back("-p");
            options.push_back(std::to_string(sshd_.port()));
        }
        // The sshd and its record last for the whole test while the work tree is new in each
        // round, so calls are counted relative to this number.
        size_t calls_before = sshd_.recorded_args().size();
        auto r = run_client(work, options, target + ":" + work.path("dst"));
        EXPECT_EQ(r.exit_status, 0) << r.err << sshd_.sshd_log();
        EXPECT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");
        auto calls = sshd_.recorded_args();
        // One transfer means exactly one start of ssh, in the multithreaded rows too. The ASSERT
        // also keeps back() below from being called on an empty list.
        ASSERT_EQ(calls.size(), calls_before + 1);
        // For rows without with_port, 22 makes expected_args leave out -p. The same expectation
        // thus covers a run with no port at all and one with an explicit "-p 22".
        EXPECT_EQ(calls.back(), expected_args(target, c.with_port ? sshd_.port() : 22));
    }
}

TEST_F(SshTest, IncrementalDeltaTransfer) {
    TempTree work;
    make_sample_tree(work.path("src"), 3 * 1024 * 1024, 5);
    const std::vector<std::string> options{"--incremental", "--delta", "-p",
                                           std::to_string(sshd_.port())};
    const std::string dest = "127.0.0.1:" + work.path("dst");
    auto first = run_client(work, options, dest);
    // The second run is about updating a complete copy, so the test stops here if the first one
    // did not produce it.
    ASSERT_EQ(first.exit_status, 0) << first.err;
    ASSERT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");

    // Change a few bytes in the middle of the large file and grow it; replace a small one.
    std::string large = read_file(work.path("src/large.bin"));
    // Six bytes replace six, so the bytes behind the change keep their offsets. In a file of
    // 3145728 bytes the change starts at 1572864. The 40000 bytes appended next alter the size, so
    // the file differs from its copy whatever the resolution of the clock.
    large.replace(large.size() / 2, 6, "CHANGE");
    large += pattern_bytes(40000, 77);
    write_file(work.path("src/large.bin"), large);
    write_file(work.path("src/hello.txt"), "a new greeting\n");
    auto second = run_client(work, options, dest);
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");
}

TEST_F(SshTest, DeleteRemovesExtras) {
    TempTree work;
    make_sample_tree(work.path("src"), 100000, 8);
    // The extras lie below dst/src, the directory that the source maps to. One is at its top and
    // one two levels down, so the removal has to descend into subdirectories.
    write_file(work.path("dst/src/extra.txt"), "not in the source");
    write_file(work.path("dst/src/a/b/old.bin"), "stale");
    auto r = run_client(work, {"--delete", "-p", std::to_string(sshd_.port())},
                        "127.0.0.1:" + work.path("dst"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");
    // The tree comparison already shows that the extras are gone. This checks that the client also
    // reports removals on its stderr.
    EXPECT_NE(r.err.find("Deleted: "), std::string::npos) << r.err;
}

// ssh expands "~" of the control path to the account's home directory from the password
// database. A private mount namespace puts an empty directory over that home, so the
// transfer runs as on a fresh account without ~/.cache.
TEST_F(SshTest, FirstTransferWithoutCacheDirectory) {
    TempTree work, empty_home;
    make_sample_tree(work.path("src"), 200000, 4);
    const passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // After the script, sh takes the next word as $0, so empty_home is $1 and the account's home
    // $2. "shift 2" leaves the corvane command in "$@", and exec makes its exit status that of the
    // whole run. Status 99 is kept for a failed mount, to tell it from a failure of the client.
    std::vector<std::string> args{"unshare",
                                  "-m",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$1\" \"$2\" || exit 99; shift 2; exec \"$@\"",
                                  "sh",
                                  empty_home.root(),
                                  pw->pw_dir,
                                  CORVANE_BIN,
                                  "-p",
                                  std::to_string(sshd_.port()),
                                  "src",
                                  "127.0.0.1:" + work.path("dst")};
    corvane_test::ProgramOptions run;
    run.cwd = work.root();
    run.env = client_env_;
    auto r = corvane_test::run_program(args, run);
    // Either step can be forbidden to the test user: unshare reports its own failure on stderr,
    // the bind mount ends in 99. Both say something about the machine and not about corvane, so
    // the test is skipped.
    if (r.exit_status == 99 || r.err.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");
    // The mount is gone with its namespace, but what was written through it landed in empty_home
    // itself. A .cache found here was therefore made at ~/.cache during the run.
    struct stat st {};
    ASSERT_EQ(stat(empty_home.path(".cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The destination splits into an empty user, the host "-oProxyCommand=touch pwned" and the path
// "x". Without the check on the host, ssh would get a target that it reads as an option.
TEST_F(SshTest, InvalidDestinationNeverReachesSsh) {
    TempTree work;
    make_sample_tree(work.path("src"), 10, 1);
    // No "/" before the colon, so the client takes it for a remote destination; ssh
    // would run the command (in the client's working directory) if it read an option.
    auto r = run_client(work, {}, "@-oProxyCommand=touch pwned:x");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Invalid remote destination: @-oProxyCommand="), std::string::npos)
        << r.err;
    // An empty record shows that the wrapper was not started at all. The file check after it looks
    // for the command's effect in the work directory, where run_client starts the client.
    EXPECT_TRUE(sshd_.recorded_args().empty());
    EXPECT_FALSE(fs::exists(work.path("pwned")));
}

TEST_F(SshTest, MissingSshProgram) {
    TempTree work, empty_bin;
    make_sample_tree(work.path("src"), 10, 1);
    // Replaces the PATH built in SetUp, so the client finds neither the wrapper nor the system's
    // ssh.
    client_env_ = {"PATH=" + empty_bin.root()};
    struct MissingCase {
        std::vector<std::string> options;
        int status;
    };
    // The messages are the same in both modes but the exit status is not: 1 for a single-threaded
    // run and 255 with -m.
    const MissingCase cases[] = {{{}, 1}, {{"-m"}, 255}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "single-threaded" : "multithreaded");
        auto r = run_client(work, c.options, "127.0.0.1:" + work.path("dst"));
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_NE(r.err.find("exec of ssh failed: No such file or directory\n"
                             "Error: could not launch 'corvane-server --stdio' on remote\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(SshWithoutServerTest, HandshakeFailsClearly) {
    TempTree work;
    make_sample_tree(work.path("src"), 1000, 2);
    auto r =
        run_client(work, {"-p", std::to_string(sshd_.port())}, "127.0.0.1:" + work.path("dst"));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // The remote shell says what is missing; the handshake then finds the channel closed.
    // (bash says "command not found", dash "not found").
    EXPECT_NE(r.err.find("corvane-server: "), std::string::npos) << r.err;
    // Searched for apart from the program's name because shells differ in the words they put
    // around it.
    EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Connection closed while receiving data"), std::string::npos) << r.err;
    // The destination is created by the server side, which did not run, so a failed handshake
    // leaves no trace on disk.
    EXPECT_FALSE(fs::exists(work.path("dst")));
}

// Runs ssh without corvane, so a failure here points at the sshd, the wrapper or the remote PATH
// and not at the transport. The probe is written after sshd has started, so remote_bin_ must be
// searched when the command runs.
TEST_F(SshTest, FixtureRunsRemoteCommands) {
    write_file(remote_bin_.path("corvane-probe"), "#!/bin/sh\necho probe-ran\n");
    // The remote shell starts the probe by its bare name, which needs the execute bit.
    chmod(remote_bin_.path("corvane-probe").c_str(), 0755);
    corvane_test::ProgramOptions options;
    options.env = client_env_;
    corvane_test::ProgramResult r =
        corvane_test::run_program({"ssh", "127.0.0.1", "corvane-probe"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err << sshd_.sshd_log();
    EXPECT_EQ(r.out, "probe-ran\n");
}

} // namespace

namespace {

// The files below root, or an empty list when it does not exist.
std::vector<std::string> files_below(const std::string &root) {
    // A missing destination then compares unequal to a source that has files, and the test reports
    // a plain mismatch.
    return fs::exists(root) ? copy_test::list_files(root) : std::vector<std::string>{};
}

// A directory name in the remote (here: the test user's) home directory that no other
// run uses, removed again at the end.
class HomeDir {
  public:
    // Works out the names but creates nothing: the directory appears when a transfer writes into
    // it. The process id keeps test processes that run at the same time apart.
    HomeDir() {
        const passwd *pw = getpwuid(getuid());
        home_ = pw && pw->pw_dir ? pw->pw_dir : "/root";
        name_ = "corvane-ssh-test-" + std::to_string(getpid());
    }
    // Also runs when an ASSERT leaves the test early, so no files stay behind in the real home.
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~HomeDir() {
        std::error_code ignored;
        fs::remove_all(path(), ignored);
    }
    const std::string &name() const { return name_; }
    // The absolute place of an entry, for checks on this side, while name() is the part that goes
    // into a destination. With home /home/u and process 123, path("tilde/src") is
    // /home/u/corvane-ssh-test-123/tilde/src.
    std::string path(const std::string &below = "") const {
        return home_ + "/" + name_ + (below.empty() ? "" : "/" + below);
    }

  private:
    std::string home_;
    std::string name_;
};

TEST_F(SshTest, RemotePathsAreTakenFromTheRemoteHome) {
    TempTree work;
    make_sample_tree(work.path("src"), 20, 3);
    const std::vector<std::string> sent = files_below(work.path("src"));
    HomeDir home;
    // dest is the destination as a user would type it, and landed is where the tree must then be
    // found, so each spelling is checked in a directory of its own.
    struct Case {
        const char *name;
        std::string dest;
        std::string landed; // below the home test directory
    };
    const Case cases[] = {
        {"host:~/dir", "127.0.0.1:~/" + home.name() + "/tilde", "tilde"},
        {"host:dir", "127.0.0.1:" + home.name() + "/plain", "plain"},
        {"host:~user/dir", "127.0.0.1:~" + user_name() + "/" + home.name() + "/user", "user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_client(work, {"-M"}, c.dest);
        ASSERT_EQ(r.exit_status, 0) << r.err << sshd_.sshd_log();
        EXPECT_EQ(files_below(home.path(c.landed + "/src")), sent);
        // A tilde taken as an ordinary name on the client's side would leave a directory called
        // "~" in its working directory.
        EXPECT_FALSE(fs::exists(work.path("~")));
    }
    EXPECT_FALSE(fs::exists(home.path("~")));
    // --delete works beneath the home-relative root as beneath any other.
    write_file(home.path("tilde/src/extra"), "extra");
    auto r = run_client(work, {"--delete"}, "127.0.0.1:~/" + home.name() + "/tilde");
    ASSERT_EQ(r.exit_status, 0) << r.err << sshd_.sshd_log();
    // The list equals the source's again, so the extra file is gone and nothing else went with it.
    EXPECT_EQ(files_below(home.path("tilde/src")), sent);
}

// -e with ssh's own options in place of the fixture's wrapper: the key, the known hosts
// and the port come from the command, with quoting as a shell would read it.
TEST_F(SshTest, RshCommandWithOptions) {
    TempTree work;
    make_sample_tree(work.path("src"), 20, 4);
    const std::string d = sshd_.path();
    // The absolute path keeps the wrapper on PATH out of play. The quotes must hold
    // "UserKnownHostsFile <dir>/known_hosts" together as one argument to -o, where ssh accepts a
    // space in place of "=". BatchMode makes ssh fail where it would otherwise wait for a
    // password.
    const std::string rsh = "/usr/bin/ssh -i " + d +
                            "/user_key -o IdentitiesOnly=yes -o "
                            "'UserKnownHostsFile " +
                            d +
                            "/known_hosts' -o BatchMode=yes "
                            "-o \"LogLevel ERROR\" -o Port=" +
                            std::to_string(sshd_.port());
    for (const bool from_env : {false, true}) {
        SCOPED_TRACE(from_env ? "CORVANE_RSH" : "-e");
        size_t calls_before = sshd_.recorded_args().size();
        corvane_test::ProgramOptions run;
        run.cwd = work.root();
        // A copy, so the CORVANE_RSH added in the second round does not get into client_env_.
        run.env = client_env_;
        std::vector<std::string> options;
        if (from_env)
            run.env.push_back("CORVANE_RSH=" + rsh);
        else
            options = {"-e", rsh};
        // Each round has its own destination, so the second cannot pass on files that the first
        // left there.
        std::string dst = work.path(from_env ? "dst-env" : "dst-e");
        auto r = corvane_test::run_program(
            corvane_test::client_command({CORVANE_BIN}, options, "src", "127.0.0.1:" + dst), run);
        ASSERT_EQ(r.exit_status, 0) << r.err << sshd_.sshd_log();
        EXPECT_EQ(files_below(dst + "/src"), files_below(work.path("src")));
        // The wrapper on PATH was not used.
        EXPECT_EQ(sshd_.recorded_args().size(), calls_before);
    }
}

TEST_F(SshWithoutServerTest, ServerPathAndMissingProgram) {
    TempTree work;
    make_sample_tree(work.path("src"), 20, 5);
    {
        SCOPED_TRACE("no corvane-server on the remote PATH");
        auto r = run_client(work, {}, "127.0.0.1:" + work.path("dst"));
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("Error: corvane-server not found on 127.0.0.1 (give --server-path)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(work.path("dst")));
    }
    {
        SCOPED_TRACE("--server-path to a program outside PATH");
        TempTree elsewhere;
        // The space in the name is the point: unquoted, the remote shell would read it as a
        // program "my" with an argument "server".
        fs::create_symlink(CORVANE_SERVER_BIN, elsewhere.path("my server"));
        auto r = run_client(work, {"--server-path", elsewhere.path("my server")},
                            "127.0.0.1:" + work.path("dst"));
        ASSERT_EQ(r.exit_status, 0) << r.err << sshd_.sshd_log();
        EXPECT_EQ(files_below(work.path("dst/src")), files_below(work.path("src")));
        auto calls = sshd_.recorded_args();
        ASSERT_FALSE(calls.empty());
        // "--stdio" is the last argument, so the one before it is the server program. ssh joins
        // the command's words with spaces for the remote shell, hence the quotes must be part of
        // the argument itself.
        EXPECT_EQ(calls.back()[calls.back().size() - 2], "'" + elsewhere.path("my server") + "'");
    }
    {
        SCOPED_TRACE("--server-path to a program that is not there");
        auto r = run_client(work, {"--server-path=/nonexistent/corvane-server"},
                            "127.0.0.1:" + work.path("dst2"));
        EXPECT_EQ(r.exit_status, 1) << r.err;
        // The advice differs from the first case: with a path already given the user is told to
        // check --server-path, without one to give it.
        EXPECT_NE(r.err.find("Error: /nonexistent/corvane-server not found on 127.0.0.1 (check "
                             "--server-path)\n"),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
