// The ssh transport against a real OpenSSH: a private sshd on a loopback port, the
// system's ssh client (through a wrapper that adds the fixture's config), and the
// corvane programs on both ends.
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "support/sshd_fixture.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace transport_test;
namespace fs = std::filesystem;

namespace {

struct DestCase {
    const char *name;
    std::string dest;
    int result;
    std::string user, host, path;
};

TEST(ParseRemoteDest, SplitsAndBoundsTheParts) {
    const DestCase cases[] = {
        {"host and path", "host:/data", 0, "", "host", "/data"},
        {"user, host and path", "alice@example.org:/srv/x", 0, "alice", "example.org",
         "/srv/x"},
        {"an @ after the colon belongs to the path", "host:/a@b", 0, "", "host", "/a@b"},
        {"leading @: empty user", "@host:/p", 0, "", "host", "/p"},
        {"empty path", "host:", 0, "", "host", ""},
        {"second colon stays in the path", "h:/a:b", 0, "", "h", "/a:b"},
        {"no colon", "host/data", -1, "", "", ""},
        {"user of 255 characters", std::string(255, 'u') + "@h:/p", 0, std::string(255, 'u'),
         "h", "/p"},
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
        ASSERT_EQ(parse_remote_dest(c.dest.c_str(), &r), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.remote_path, c.path);
    }
}

TEST(ClientConnectSsh, RefusesInvalidDestinations) {
    for (const char *dest : {"nocolon", "-oProxyCommand=touch /tmp/x:/p"}) {
        SCOPED_TRACE(dest);
        testing::internal::CaptureStderr();
        Client *client = client_connect_ssh(dest, 22);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(err, "Invalid remote destination: " + std::string(dest) + "\n");
        client_delete(client);
    }
}

TEST(ClientConnectSsh, ControlDirectoryIsCreatedPrivate) {
    TempDir home;
    ASSERT_TRUE(ssh_prepare_control_dir(home.path().c_str()));
    struct stat st {};
    ASSERT_EQ(stat(home.sub(".cache").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing directory is kept as it is.
    chmod(home.sub(".cache").c_str(), 0755);
    EXPECT_TRUE(ssh_prepare_control_dir(home.path().c_str()));
    ASSERT_EQ(stat(home.sub(".cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A file in its place, or a home that does not exist, cannot hold the socket.
    TempDir other;
    write_file(other.sub(".cache"), "not a directory");
    EXPECT_FALSE(ssh_prepare_control_dir(other.path().c_str()));
    EXPECT_FALSE(ssh_prepare_control_dir(other.sub("missing").c_str()));
}

TEST(ClientConnectSsh, NoSshOnPathLeavesNoChild) {
    TempDir empty_bin;
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", empty_bin.path().c_str(), 1);
    testing::internal::CaptureStderr();
    Client *client = client_connect_ssh("host:/data", 22);
    std::string err = testing::internal::GetCapturedStderr();
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(client, nullptr);
    client_delete(client);
    EXPECT_EQ(err, "exec of ssh failed: No such file or directory\n"
                   "Error: could not launch 'corvane-server --stdio' on remote\n");
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

class SshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(remote_bin_.path());
        std::string error;
        ASSERT_TRUE(sshd_.start(remote_bin_.path(), &error)) << error;
        client_env_ = {"PATH=" + sshd_.wrapper_dir() + ":" +
                       std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    }

    TempDir remote_bin_;
    SshdFixture sshd_;
    EnvChanges client_env_;
};

TEST_F(SshTest, FixtureRunsRemoteCommands) {
    write_file(remote_bin_.sub("corvane-probe"), "#!/bin/sh\necho probe-ran\n");
    chmod(remote_bin_.sub("corvane-probe").c_str(), 0755);
    RunResult r = run_program({"ssh", "127.0.0.1", "corvane-probe"}, client_env_);
    EXPECT_EQ(r.status, 0) << r.err << sshd_.sshd_log();
    EXPECT_EQ(r.out, "probe-ran\n");
}

} // namespace
