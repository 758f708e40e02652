// Trusted and untrusted sessions with the real programs: who may set owners and set-ID
// bits, metadata changes that stay with the session's own entries and never reach
// through a hard link, and permission bits without -M in 1.4.0. The tests that need an
// unprivileged client run it as nobody (setpriv), since they run as root.
#include "shared/config.h"
#include "shared/data.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/utils.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

constexpr uid_t ALIEN_UID = 4321;
constexpr gid_t ALIEN_GID = 4322;
constexpr const char *LEFT_OUT = "client is not authenticated";

struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// A source tree nobody can read: a set-user-ID root program and a file of another user.
void make_owned_tree(const TempTree &ws) {
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    ASSERT_EQ(0, chmod(ws.root().c_str(), 0755));
    ASSERT_EQ(0, chmod(ws.path("src").c_str(), 0755));
    copy_test::write_text(ws.path("src/tool"), "#!/bin/sh\nid\n");
    ASSERT_EQ(0, chown(ws.path("src/tool").c_str(), 0, 0));
    ASSERT_EQ(0, chmod(ws.path("src/tool").c_str(), 04755));
    copy_test::write_text(ws.path("src/alien"), "someone else's\n");
    ASSERT_EQ(0, chown(ws.path("src/alien").c_str(), ALIEN_UID, ALIEN_GID));
    ASSERT_EQ(0, chmod(ws.path("src/alien").c_str(), 02644));
}

enum class Peer { TCP, TCP_TRUST_ALL, TLS_VERIFIED, TLS_UNVERIFIED, SSH };

struct PeerCase {
    const char *name;
    Peer peer;
    bool trusted;
};

class SessionTrust : public ::testing::TestWithParam<PeerCase> {};

// With -M, as nobody where the session's trust rests on the server alone: the copy
// keeps the source's owners and set-ID bits only in a trusted session; an untrusted one
// stores them as the server's user, without set-ID bits, and says so once.
TEST_P(SessionTrust, OwnersAndSetIdBitsOnlyFromTrustedPeers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only a root server can give files away";
    const PeerCase &c = GetParam();
    TempTree ws;
    make_owned_tree(ws);
    copy_test::Receiver receiver = copy_test::tcp_receiver();
    copy_test::CopyOptions options;
    transport_test::TlsCerts certs;
    TempTree remote_bin;
    transport_test::SshdFixture sshd;
    switch (c.peer) {
    case Peer::TCP:
        options.unprivileged = true;
        break;
    case Peer::TCP_TRUST_ALL:
        options.unprivileged = true;
        receiver.server_args = {"--trust-all-clients"};
        break;
    case Peer::TLS_VERIFIED:
    case Peer::TLS_UNVERIFIED: {
        std::string error;
        ASSERT_TRUE(fs::create_directories(ws.path("pki")));
        ASSERT_TRUE(transport_test::make_tls_certs(ws.path("pki"), &certs, &error)) << error;
        receiver.server_args = {"--tls", "--cert", certs.server_cert, "--key", certs.server_key};
        receiver.client_args = {"--tls",           "--ca",  certs.ca,        "--cert",
                                certs.client_cert, "--key", certs.client_key};
        // Without --ca the server asks for no certificate, and verifies none.
        if (c.peer == Peer::TLS_VERIFIED)
            receiver.server_args.insert(receiver.server_args.end(), {"--ca", certs.ca});
        break;
    }
    case Peer::SSH: {
        fs::create_directories(remote_bin.root());
        fs::create_symlink(CORVANE_SERVER_BIN, remote_bin.path("corvane-server"));
        std::string error;
        if (!sshd.start(remote_bin.root(), &error))
            GTEST_SKIP() << "the sshd fixture could not start: " << error;
        receiver.client_args = {"-p", std::to_string(sshd.port())};
        receiver.client_env = {"PATH=" + sshd.wrapper_dir() + ":" +
                               std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")};
        receiver.make_dest = [](const std::string &dst) { return "127.0.0.1:" + dst; };
        break;
    }
    }
    ASSERT_TRUE(fs::create_directories(ws.path("dst")));
    CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), {"-M"}, options);
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    struct stat tool = stat_of(ws.path("dst/src/tool"));
    struct stat alien = stat_of(ws.path("dst/src/alien"));
    if (c.trusted) {
        EXPECT_EQ(tool.st_mode & 07777, 04755u);
        EXPECT_EQ(alien.st_uid, ALIEN_UID);
        EXPECT_EQ(alien.st_gid, ALIEN_GID);
        EXPECT_EQ(alien.st_mode & 07777, 02644u);
        EXPECT_EQ(count_of(r.server_log, LEFT_OUT), 0u) << r.server_log;
    } else {
        EXPECT_EQ(tool.st_mode & 07777, 0755u); // the mode, without its set-ID bit
        EXPECT_EQ(tool.st_uid, geteuid());      // the server's user
        EXPECT_EQ(alien.st_uid, geteuid());
        EXPECT_EQ(alien.st_gid, getegid());
        EXPECT_EQ(alien.st_mode & 07777, 0644u);
        EXPECT_EQ(count_of(r.server_log, LEFT_OUT), 1u) << r.server_log;
    }
    // Times are restored either way.
    EXPECT_EQ(tool.st_mtim.tv_sec, stat_of(ws.path("src/tool")).st_mtim.tv_sec);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SessionTrust,
    ::testing::Values(PeerCase{"tcp", Peer::TCP, false},
                      PeerCase{"tcp_trust_all_clients", Peer::TCP_TRUST_ALL, true},
                      PeerCase{"tls_verified_certificate", Peer::TLS_VERIFIED, true},
                      PeerCase{"tls_unverified_client", Peer::TLS_UNVERIFIED, false},
                      PeerCase{"ssh", Peer::SSH, true}),
    [](const ::testing::TestParamInfo<PeerCase> &param) { return std::string(param.param.name); });

// A connection of its own to a listener on 127.0.0.1:port, or -1.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_text(int fd, const std::string &text) {
    uint8_t length[8];
    data_store_u64(length, text.size());
    return send_n_data(fd, length, sizeof length) &&
           (text.empty() || send_n_data(fd, text.data(), text.size()));
}

// socket-activated --stdio, as corvane-server@.service runs it: a listener on a free
// port hands its one accepted TCP connection to corvane-server as standard input and
// output. Such a session is not trusted.
class InetdServer {
  public:
    bool start(const std::vector<std::string> &args) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 ||
            bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        log_ = log_dir_.path("server.log");
        pid_ = fork();
        if (pid_ == 0) {
            int connection = accept(listen_fd_, nullptr, nullptr);
            int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (connection < 0 || log < 0 || dup2(connection, 0) < 0 || dup2(connection, 1) < 0 ||
                dup2(log, 2) < 0)
                _exit(127);
            std::vector<char *> argv{const_cast<char *>(CORVANE_SERVER_BIN)};
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(CORVANE_SERVER_BIN, argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    int port() const { return port_; }
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = -1;
        return corvane_test::decode_status(status);
    }
    std::string log() const { return copy_test::read_text(log_); }
    ~InetdServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }

  private:
    TempTree log_dir_;
    std::string log_;
    int listen_fd_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(SessionTrust, SocketActivatedStdioOnTcpIsNotTrusted) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only a root server can give files away";
    TempTree ws;
    make_owned_tree(ws);
    ASSERT_TRUE(fs::create_directories(ws.path("dst")));
    InetdServer server;
    ASSERT_TRUE(server.start({"--root", ws.path("dst"), "--stdio"}));
    CopyResult r = copy_test::run_client(
        {"-M", "--server-port", std::to_string(server.port()), "src", "backup"}, ws.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.wait(), 0) << server.log();
    EXPECT_EQ(stat_of(ws.path("dst/backup/src/tool")).st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(ws.path("dst/backup/src/alien")).st_uid, 0u);
    EXPECT_EQ(count_of(server.log(), LEFT_OUT), 1u) << server.log();
}

// An untrusted session (plain TCP, raw records): a METADATA record changes an entry only
// when this session made it; a file of an earlier session, and one with another hard
// link, are left as they are.
TEST(MetadataScope, MetadataRecordsReachOnlyTheSessionsOwnEntries) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "pipelined receiver" : "receive loop");
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("dst/alice")));
        copy_test::write_text(ws.path("dst/alice/private.txt"), "alice's secret\n");
        ASSERT_EQ(0, chmod(ws.path("dst/alice/private.txt").c_str(), 0600));
        ASSERT_EQ(0, chmod(ws.path("dst/alice").c_str(), 0700));
        ASSERT_TRUE(fs::create_directories(ws.path("dst/bob")));
        ASSERT_EQ(0, chmod(ws.path("dst/bob").c_str(), 0755));
        copy_test::write_text(ws.path("outside"), "linked\n");
        ASSERT_EQ(0, chmod(ws.path("outside").c_str(), 0600));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start());
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        ConfigPtr config(config_create(strdup(PROTOCOL_VERSION_1_3), strdup("src"),
                                       strdup(ws.path("dst").c_str()), true, threads, false, false,
                                       true, 0, false, 0));
        ASSERT_TRUE(config_send(fd, config.get()));
        ASSERT_TRUE(config_protocol_1_3(config.get()));
        // The hard link is made after the session's handshake, as a local user could.
        ASSERT_EQ(0, link(ws.path("outside").c_str(), ws.path("dst/linked").c_str()));
        const struct stat alice_before = stat_of(ws.path("dst/alice/private.txt"));
        auto metadata = [&](const std::string &path, mode_t mode) {
            FileMetadata m{mode, 0, 0, 1000000000, 0};
            return send_status(fd, STATUS_METADATA) && send_text(fd, path) && metadata_send(fd, &m);
        };
        FileMetadata own{S_IFREG | 0600, 0, 0, 1000000000, 0};
        ASSERT_TRUE(send_status(fd, STATUS_NEXT) && send_text(fd, "mine") &&
                    metadata_send(fd, &own) && send_text(fd, "this session's\n"));
        FileMetadata narrow{S_IFDIR | 0700, 0, 0, 1000000000, 0};
        ASSERT_TRUE(send_status(fd, STATUS_DIRECTORY) && send_text(fd, "bob") &&
                    metadata_send(fd, &narrow));
        ASSERT_TRUE(metadata("alice/private.txt", S_IFREG | 04777));
        ASSERT_TRUE(metadata("alice", S_IFDIR | 0777));
        ASSERT_TRUE(metadata("linked", S_IFREG | 0666));
        ASSERT_TRUE(metadata("mine", S_IFREG | 0640));
        ASSERT_TRUE(send_status(fd, STATUS_FINISHED));
        Status answer = STATUS_ERROR;
        ASSERT_TRUE(receive_status(fd, &answer)) << server.log();
        EXPECT_EQ(answer, STATUS_OK) << server.log();
        close(fd);
        server.stop();
        struct stat alice = stat_of(ws.path("dst/alice/private.txt"));
        EXPECT_EQ(alice.st_mode & 07777, 0600u);
        EXPECT_EQ(alice.st_mtim.tv_sec, alice_before.st_mtim.tv_sec);
        EXPECT_EQ(stat_of(ws.path("dst/alice")).st_mode & 07777, 0700u);
        EXPECT_EQ(stat_of(ws.path("dst/bob")).st_mode & 07777, 0755u); // not narrowed either
        EXPECT_EQ(stat_of(ws.path("outside")).st_mode & 07777, 0600u);
        // The session's own file takes the record.
        struct stat mine = stat_of(ws.path("dst/mine"));
        EXPECT_EQ(mine.st_mode & 07777, 0640u);
        EXPECT_EQ(mine.st_mtim.tv_sec, 1000000000);
    }
}

// The real client with -M --incremental, second run, metadata-only changes: in an
// untrusted session the copy an earlier session made is replaced, never changed; a copy
// with another hard link is replaced in every session, the other name untouched.
TEST(MetadataScope, MetadataOnlyChangesReplaceInsteadOfChanging) {
    for (bool trust_all : {false, true}) {
        SCOPED_TRACE(trust_all ? "trusted session" : "untrusted session");
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("src")));
        copy_test::write_text(ws.path("src/shared"), "shared content\n");
        copy_test::write_text(ws.path("src/earlier"), "earlier content\n");
        ASSERT_EQ(0, chmod(ws.path("src/shared").c_str(), 0600));
        ASSERT_EQ(0, chmod(ws.path("src/earlier").c_str(), 0600));
        // Modified long ago, so that the check takes an equal time for an unchanged file.
        const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const char *name : {"src/shared", "src/earlier"})
            ASSERT_EQ(0, utimensat(AT_FDCWD, ws.path(name).c_str(), old_times, 0));
        copy_test::Receiver receiver = copy_test::tcp_receiver();
        if (trust_all)
            receiver.server_args = {"--trust-all-clients"};
        const std::vector<std::string> args = {"-M", "--incremental"};
        CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        ASSERT_EQ(0, link(ws.path("dst/src/shared").c_str(), ws.path("other-name").c_str()));
        const struct stat shared_before = stat_of(ws.path("other-name"));
        UniqueFd earlier_fd(open(ws.path("dst/src/earlier").c_str(), O_RDONLY));
        ASSERT_TRUE(earlier_fd.ok());
        ASSERT_EQ(0, chmod(ws.path("src/shared").c_str(), 0644));
        ASSERT_EQ(0, chmod(ws.path("src/earlier").c_str(), 0644));
        r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        // The copies have the new mode, by a new inode where the old one is not this
        // session's to change.
        struct stat shared = stat_of(ws.path("dst/src/shared"));
        struct stat earlier = stat_of(ws.path("dst/src/earlier"));
        EXPECT_EQ(shared.st_mode & 07777, 0644u);
        EXPECT_EQ(earlier.st_mode & 07777, 0644u);
        EXPECT_NE(shared.st_ino, shared_before.st_ino);
        struct stat other = stat_of(ws.path("other-name"));
        EXPECT_EQ(other.st_ino, shared_before.st_ino);
        EXPECT_EQ(other.st_mode & 07777, 0600u);
        EXPECT_EQ(copy_test::read_text(ws.path("dst/src/shared")), "shared content\n");
        struct stat old_earlier {};
        ASSERT_EQ(0, fstat(earlier_fd.get(), &old_earlier));
        if (trust_all) {
            EXPECT_EQ(earlier.st_ino, old_earlier.st_ino); // changed in place, as before
        } else {
            EXPECT_NE(earlier.st_ino, old_earlier.st_ino);
            EXPECT_EQ(old_earlier.st_mode & 07777, 0600u);
        }
    }
}

// A delta against a copy the session did not make carries that copy's content: in an
// untrusted session the rebuilt copy opens it to no one the old copy kept out.
TEST(MetadataScope, DeltaAgainstAnotherSessionsCopyOpensItToNoOneNew) {
    for (bool trust_all : {false, true}) {
        SCOPED_TRACE(trust_all ? "trusted session" : "untrusted session");
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("src")));
        ASSERT_TRUE(fs::create_directories(ws.path("dst/src")));
        copy_test::write_pattern_file(ws.path("dst/src/secret"), 256 << 10, 7);
        ASSERT_EQ(0, chmod(ws.path("dst/src/secret").c_str(), 0600));
        // The client's file: the same blocks, another time, readable by all.
        copy_test::write_pattern_file(ws.path("src/secret"), 256 << 10, 7);
        ASSERT_EQ(0, chmod(ws.path("src/secret").c_str(), 0644));
        const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, ws.path("src/secret").c_str(), old_times, 0));
        copy_test::Receiver receiver = copy_test::tcp_receiver();
        receiver.server_args = {"-v"};
        if (trust_all)
            receiver.server_args.push_back("--trust-all-clients");
        CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"),
                                           {"-M", "--incremental", "--delta"});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        // It went as a delta.
        EXPECT_NE(r.server_log.find("Received Status: DELTA_DATA"), std::string::npos);
        struct stat copy = stat_of(ws.path("dst/src/secret"));
        EXPECT_EQ(copy.st_mode & 07777, trust_all ? 0644u : 0600u);
        EXPECT_EQ(copy.st_mtim.tv_sec, 1000000000);
    }
}

mode_t current_umask() {
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// Without -M a new copy gets the source's permission bits less the receiver's umask in
// 1.4.0, in every way a file travels; a 1.3.0 server gives its default mode, and the
// client warns once when a file others may not read is in the transfer.
TEST(ModeWithoutMetadata, NewCopiesKeepTheSourcesPermissionBits) {
    struct Case {
        const char *name;
        const char *server_protocol; // null: 1.4.0
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"1.4.0 plain", nullptr, {}},
        {"1.4.0 chunks", nullptr, {"-s"}},
        {"1.4.0 threads", nullptr, {"-m"}},
        {"1.4.0 compressed", nullptr, {"-c", "3"}},
        {"1.3.0", "1.3.0", {}},
    };
    const mode_t mask = current_umask();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("src")));
        copy_test::write_text(ws.path("src/id_ed25519"), "private key\n");
        copy_test::write_text(ws.path("src/run.sh"), "#!/bin/sh\n");
        copy_test::write_text(ws.path("src/readme"), "public\n");
        ASSERT_EQ(0, chmod(ws.path("src/id_ed25519").c_str(), 0600));
        ASSERT_EQ(0, chmod(ws.path("src/run.sh").c_str(), 04755));
        ASSERT_EQ(0, chmod(ws.path("src/readme").c_str(), 0666));
        copy_test::Receiver receiver = copy_test::tcp_receiver();
        if (c.server_protocol)
            receiver.server_args = {"--protocol", c.server_protocol};
        CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), c.args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        const mode_t key = stat_of(ws.path("dst/src/id_ed25519")).st_mode & 07777;
        const mode_t tool = stat_of(ws.path("dst/src/run.sh")).st_mode & 07777;
        const mode_t readme = stat_of(ws.path("dst/src/readme")).st_mode & 07777;
        const std::string warning = "files not readable by others";
        if (!c.server_protocol) {
            EXPECT_EQ(key, 0600u & ~mask);
            EXPECT_EQ(tool, 0755u & ~mask); // executable, never set-ID without -M
            EXPECT_EQ(readme, 0666u & ~mask);
            EXPECT_EQ(count_of(r.err, warning), 0u) << r.err;
        } else {
            EXPECT_EQ(key, 0666u & ~mask);
            EXPECT_EQ(count_of(r.err, warning), 1u) << r.err;
        }
        if (c.server_protocol)
            continue;
        // A copy that is replaced keeps its old mode, narrowed to the source's bits: new
        // private content never lands in the old, readable copy.
        copy_test::write_text(ws.path("src/readme"), "now private\n");
        ASSERT_EQ(0, chmod(ws.path("src/readme").c_str(), 0600));
        r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), c.args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_EQ(copy_test::read_text(ws.path("dst/src/readme")), "now private\n");
        EXPECT_EQ(stat_of(ws.path("dst/src/readme")).st_mode & 07777, 0600u & ~mask);
    }
    // No warning when every file may be read by others.
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    copy_test::write_text(ws.path("src/readme"), "public\n");
    ASSERT_EQ(0, chmod(ws.path("src/readme").c_str(), 0644));
    copy_test::Receiver old_server = copy_test::tcp_receiver();
    old_server.server_args = {"--protocol", "1.3.0"};
    CopyResult r = copy_test::run_copy(old_server, ws.root(), "src", ws.path("dst"), {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("files not readable by others"), std::string::npos) << r.err;
}

} // namespace
