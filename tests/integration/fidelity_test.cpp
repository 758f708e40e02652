// A faithful copy with the real programs: directories with their modes, owners and
// times, empty directories, symbolic links as links (-l), and metadata-only changes in
// incremental runs, over TCP, TLS and SSH, in protocol 1.3.0 and with --protocol 1.2.0
// (which keeps links followed and sends no directory records). Also a hostile peer whose
// link records try to lead the receiver out of its root.
#include "shared/config.h"
#include "shared/data.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

constexpr time_t OLD_TIME = 1600000000;

void set_mtime(const std::string &path, time_t sec, long nsec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// Every entry beneath root (root itself as "."), not following links: type, permission
// bits, owner, modification time to the nanosecond, and a file's content or a link's
// target.
std::map<std::string, std::string> describe(const std::string &root) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path &p, const std::string &rel) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) {
            out[rel] = "missing";
            return;
        }
        std::ostringstream d;
        d << (S_ISDIR(st.st_mode)   ? "dir"
              : S_ISLNK(st.st_mode) ? "link"
                                    : "file")
          << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":"
          << st.st_gid << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode))
            d << " -> " << fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode))
            d << " " << copy_test::read_text(p.string());
        out[rel] = d.str();
    };
    add(root, ".");
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        add(it->path(), it->path().string().substr(root.size() + 1)); // links unresolved
    return out;
}

std::string diff(const std::map<std::string, std::string> &want,
                 const std::map<std::string, std::string> &got) {
    std::string out;
    for (const auto &[path, what] : want) {
        auto it = got.find(path);
        std::string have = it == got.end() ? "missing" : it->second;
        if (have != what)
            out += path + ": want [" + what + "] got [" + have + "]\n";
    }
    for (const auto &[path, what] : got)
        if (!want.count(path))
            out += path + ": extra [" + what + "]\n";
    return out;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The tree of the issue: a private directory holding an ordinary file, a read-only
// directory, an empty one, a set-group-ID one, another owner, old directory times, and
// links to a file, to a directory, to nothing and out of the tree.
void make_tree(const TempTree &ws) {
    const std::string s = ws.path("src");
    for (const char *d : {"src/priv", "src/ro", "src/empty", "src/sub/deep", "src/shared"})
        ASSERT_TRUE(fs::create_directories(ws.path(d)));
    copy_test::write_text(ws.path("outside.txt"), "outside\n");
    copy_test::write_text(s + "/priv/f", "private\n");
    copy_test::write_text(s + "/ro/x", "read only\n");
    copy_test::write_text(s + "/sub/deep/y", "deep\n");
    ASSERT_EQ(0, chmod((s + "/priv/f").c_str(), 0644));
    ASSERT_EQ(0, chmod((s + "/ro/x").c_str(), 0444));
    copy_test::write_text(s + "/sub/tool", "#!/bin/sh\n");
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown((s + "/sub/tool").c_str(), 1234, 2345));
    }
    ASSERT_EQ(0, chmod((s + "/sub/tool").c_str(), 06755));
    ASSERT_EQ(0, symlink("priv/f", (s + "/lf").c_str()));
    ASSERT_EQ(0, symlink("sub", (s + "/ld").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (s + "/dang").c_str()));
    ASSERT_EQ(0, symlink(ws.path("outside.txt").c_str(), (s + "/out").c_str()));
    if (geteuid() == 0) {
        ASSERT_EQ(0, lchown((s + "/sub").c_str(), 1234, 2345));
        ASSERT_EQ(0, lchown((s + "/lf").c_str(), 1234, 2345));
    }
    ASSERT_EQ(0, chmod((s + "/shared").c_str(), 02770));
    ASSERT_EQ(0, chmod((s + "/priv").c_str(), 0700));
    ASSERT_EQ(0, chmod((s + "/ro").c_str(), 0555));
    // Times last, deepest first, so nothing written afterwards moves them.
    set_mtime(s + "/lf", OLD_TIME - 5, 0);
    int i = 0;
    for (const char *d : {"sub/deep", "sub", "empty", "ro", "priv", "shared", "."})
        set_mtime(s + "/" + d, OLD_TIME + i++, 123456789);
}

// These copies are to be faithful, owners included: over plain TCP only a server that
// trusts every client restores them (TLS with client certificates and SSH are trusted
// by themselves).
copy_test::Receiver trusted_tcp_receiver() {
    copy_test::Receiver receiver = copy_test::tcp_receiver();
    receiver.server_args = {"--trust-all-clients"};
    return receiver;
}

enum class Transport { TCP, TLS, SSH };

class FaithfulCopy : public ::testing::TestWithParam<std::tuple<Transport, const char *>> {
  protected:
    static void SetUpTestSuite() {
        certs_dir_ = new TempTree();
        certs_ok_ = transport_test::make_tls_certs(certs_dir_->root(), &certs_, &certs_error_);
    }
    static void TearDownTestSuite() {
        delete certs_dir_;
        certs_dir_ = nullptr;
    }
    void SetUp() override {
        Transport transport = std::get<0>(GetParam());
        receiver_ = trusted_tcp_receiver();
        if (transport == Transport::TLS) {
            ASSERT_TRUE(certs_ok_) << certs_error_;
            receiver_.server_args = {"--tls",           "--cert", certs_.server_cert, "--key",
                                     certs_.server_key, "--ca",   certs_.ca};
            receiver_.client_args = {"--tls",           "--cert", certs_.client_cert, "--key",
                                     certs_.client_key, "--ca",   certs_.ca};
        } else if (transport == Transport::SSH) {
            fs::create_directories(remote_bin_.root());
            fs::create_symlink(CORVANE_SERVER_BIN, remote_bin_.path("corvane-server"));
            std::string error;
            ASSERT_TRUE(sshd_.start(remote_bin_.root(), &error)) << error;
            receiver_.client_args = {"-p", std::to_string(sshd_.port())};
            receiver_.client_env = {"PATH=" + sshd_.wrapper_dir() + ":" +
                                    std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")};
            receiver_.make_dest = [](const std::string &dst) { return "127.0.0.1:" + dst; };
        }
    }
    CopyResult copy(const TempTree &ws, std::vector<std::string> args) {
        args.insert(args.begin(), {"--protocol", std::get<1>(GetParam())});
        return copy_test::run_copy(receiver_, ws.root(), "src", ws.path("dst"), args);
    }
    bool protocol_1_3() const { return std::string(std::get<1>(GetParam())) == "1.3.0"; }

    copy_test::Receiver receiver_;
    corvane_test::TempTree remote_bin_;
    transport_test::SshdFixture sshd_;
    static TempTree *certs_dir_;
    static transport_test::TlsCerts certs_;
    static bool certs_ok_;
    static std::string certs_error_;
};

TempTree *FaithfulCopy::certs_dir_ = nullptr;
transport_test::TlsCerts FaithfulCopy::certs_;
bool FaithfulCopy::certs_ok_ = false;
std::string FaithfulCopy::certs_error_;

// With -M -l in 1.3.0 the copy is the source entry for entry; in 1.2.0 links cannot be
// copied as links and are passed over, never followed (each named in a warning), and
// directories keep the receiver's defaults.
TEST_P(FaithfulCopy, MetadataAndLinksArriveAsTheSourceHasThem) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "with -m" : "without -m");
        TempTree ws;
        make_tree(ws);
        std::vector<std::string> args = {"-M", "-l"};
        if (threads)
            args.push_back("-m");
        CopyResult r = copy(ws, args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        if (protocol_1_3()) {
            EXPECT_EQ("", diff(describe(ws.path("src")), describe(ws.path("dst/src"))));
            continue;
        }
        // The user chose 1.2.0: the warning says so, not that the server is old.
        EXPECT_NE(std::string::npos,
                  r.err.find("-l needs protocol 1.3.0: symbolic links are passed over, since "
                             "--protocol 1.2.0 was given"))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("The server speaks")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("symbolic links are passed over")) << r.err;
        for (const char *link : {"lf", "ld", "dang", "out"}) {
            EXPECT_NE(std::string::npos, r.err.find(std::string("Skipping src/") + link +
                                                    ": a symbolic link (not followed with -l)"))
                << r.err;
            EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("dst/src/") + link)));
        }
        EXPECT_EQ("deep\n", copy_test::read_text(ws.path("dst/src/sub/deep/y")));
        EXPECT_FALSE(fs::exists(ws.path("dst/src/empty")));
        EXPECT_EQ(0755u, mode_of(ws.path("dst/src/priv")) & 07777);
    }
}

// Without -M and -l: links followed as before, directories with the receiver's defaults;
// 1.3.0 still creates the empty directory.
TEST_P(FaithfulCopy, WithoutOptionsLinksAreFollowed) {
    TempTree ws;
    make_tree(ws);
    CopyResult r = copy(ws, {});
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_NE(std::string::npos,
              r.err.find("Skipping src/dang: a symbolic link that leads nowhere"))
        << r.err;
    EXPECT_FALSE(fs::is_symlink(ws.path("dst/src/lf")));
    EXPECT_EQ("private\n", copy_test::read_text(ws.path("dst/src/lf")));
    EXPECT_EQ("outside\n", copy_test::read_text(ws.path("dst/src/out")));
    EXPECT_TRUE(fs::is_directory(ws.path("dst/src/ld/deep")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("dst/src/dang"))));
    EXPECT_EQ(0755u, mode_of(ws.path("dst/src/priv")) & 07777);
    EXPECT_EQ(protocol_1_3(), fs::is_directory(ws.path("dst/src/empty")));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, FaithfulCopy,
    ::testing::Combine(::testing::Values(Transport::TCP, Transport::TLS, Transport::SSH),
                       ::testing::Values("1.3.0", "1.2.0")),
    [](const ::testing::TestParamInfo<std::tuple<Transport, const char *>> &p) {
        Transport transport = std::get<0>(p.param);
        std::string name = transport == Transport::TCP   ? "tcp"
                           : transport == Transport::TLS ? "tls"
                                                         : "ssh";
        std::string version = std::get<1>(p.param);
        return name + "_" + (version == "1.3.0" ? "1_3" : "1_2");
    });

// A second run over what the first left: a directory that became a link, a link that
// became a directory, a file that became a link and a changed link target all arrive as
// the source now has them; a link is never put in place of a directory.
TEST(FaithfulCopyAgain, ChangedKindsAreReplaced) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src/was_dir")));
    ASSERT_TRUE(fs::create_directories(ws.path("src/target")));
    copy_test::write_text(ws.path("src/was_file"), "file\n");
    ASSERT_EQ(0, symlink("target", ws.path("src/was_link").c_str()));
    ASSERT_EQ(0, symlink("one", ws.path("src/moved").c_str()));
    const std::vector<std::string> args = {"-M", "-l"};
    CopyResult r =
        copy_test::run_copy(trusted_tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(0, r.status) << r.err << r.server_log;

    fs::remove(ws.path("src/was_link"));
    ASSERT_TRUE(fs::create_directories(ws.path("src/was_link")));
    copy_test::write_text(ws.path("src/was_link/inside"), "inside\n");
    fs::remove(ws.path("src/was_file"));
    ASSERT_EQ(0, symlink("target", ws.path("src/was_file").c_str()));
    fs::remove(ws.path("src/moved"));
    ASSERT_EQ(0, symlink("two", ws.path("src/moved").c_str()));
    r = copy_test::run_copy(trusted_tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_EQ("", diff(describe(ws.path("src")), describe(ws.path("dst/src"))));

    // The directory on the receiver stays a directory when the source turns it into a link.
    fs::remove(ws.path("src/was_dir"));
    ASSERT_EQ(0, symlink("target", ws.path("src/was_dir").c_str()));
    r = copy_test::run_copy(trusted_tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.server_log.find("a directory stands in its place"))
        << r.server_log;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws.path("dst/src/was_dir"))));
}

// --delete keeps the empty directories and the links the source has, and the directories'
// times survive the removal of extras beside them.
TEST(FaithfulCopyAgain, DeleteKeepsEmptyDirectoriesLinksAndTimes) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src/empty")));
    ASSERT_TRUE(fs::create_directories(ws.path("dst/src")));
    copy_test::write_text(ws.path("src/f"), "f\n");
    copy_test::write_text(ws.path("dst/src/extra"), "extra\n");
    ASSERT_EQ(0, symlink("f", ws.path("src/l").c_str()));
    set_mtime(ws.path("src/empty"), OLD_TIME, 0);
    set_mtime(ws.path("src"), OLD_TIME + 1, 0);
    for (const char *threads : {"", "-m"}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> args = {"-M", "-l", "--delete"};
        if (*threads)
            args.push_back(threads);
        CopyResult r =
            copy_test::run_copy(trusted_tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_EQ("", diff(describe(ws.path("src")), describe(ws.path("dst/src"))));
        copy_test::write_text(ws.path("dst/src/extra"), "extra again\n");
    }
}

// After a -M copy, chmod and chown alone reach the receiver in an incremental run
// without the content crossing the wire (bytes counted through a relay); 1.2.0 leaves
// the old mode and owner, as it always did.
TEST(MetadataOnly, ChmodAndChownTravelWithoutContent) {
    const size_t size = 256 * 1024;
    for (const char *protocol : {"1.3.0", "1.2.0"})
        for (const char *threads : {"", "-m"}) {
            SCOPED_TRACE(std::string(protocol) + " " + threads);
            TempTree ws;
            ASSERT_TRUE(fs::create_directories(ws.path("src/d")));
            copy_test::write_pattern_file(ws.path("src/d/f"), size, 1);
            copy_test::write_pattern_file(ws.path("src/g"), size, 2);
            ASSERT_EQ(0, chmod(ws.path("src/d/f").c_str(), 0644));
            corvane_test::ServerProcess server;
            ASSERT_TRUE(server.start({"--trust-all-clients"}));
            corvane_test::TcpRelay relay(server.port(), false);
            ASSERT_NE(0, relay.port());
            auto run = [&](int connection) {
                std::vector<std::string> args = {CORVANE_BIN, "--protocol", protocol, "-M",
                                                 "--incremental"};
                if (*threads)
                    args.push_back(threads);
                args.insert(args.end(),
                            {"--server-port", std::to_string(relay.port()), "src", ws.path("dst")});
                corvane_test::ProgramOptions options;
                options.cwd = ws.root();
                corvane_test::ProgramResult r = corvane_test::run_program(args, options);
                EXPECT_EQ(0, r.exit_status) << r.err << server.log();
                EXPECT_TRUE(relay.wait_done(static_cast<size_t>(connection)));
            };
            run(1);
            ASSERT_GT(relay.to_server(), 2 * size);
            // Old enough that the racily-clean rule takes the copies as they are.
            set_mtime(ws.path("src/d/f"), OLD_TIME, 0);
            set_mtime(ws.path("src/g"), OLD_TIME, 0);
            run(2);

            ASSERT_EQ(0, chmod(ws.path("src/d/f").c_str(), 0640));
            bool root = geteuid() == 0;
            if (root) {
                ASSERT_EQ(0, chown(ws.path("src/g").c_str(), 4321, 4322));
            }
            relay.reset();
            run(3);
            EXPECT_LT(relay.to_server(), size / 4) << "content went over the wire";
            struct stat f {
            }, g{};
            ASSERT_EQ(0, stat(ws.path("dst/src/d/f").c_str(), &f));
            ASSERT_EQ(0, stat(ws.path("dst/src/g").c_str(), &g));
            bool applied = std::string(protocol) == "1.3.0";
            EXPECT_EQ(applied ? 0640u : 0644u, f.st_mode & 07777);
            if (root) {
                EXPECT_EQ(applied, g.st_uid == 4321 && g.st_gid == 4322);
            }
            EXPECT_EQ(OLD_TIME, f.st_mtim.tv_sec);
            EXPECT_EQ(copy_test::read_text(ws.path("src/d/f")),
                      copy_test::read_text(ws.path("dst/src/d/f")));
        }
}

// A test peer on a TCP connection to a listener.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// A peer that speaks 1.3.0 and sends links out of the root, then files, directories and
// metadata through them: the receiver writes nothing outside its root, keeps the links
// as links, and answers FINISHED with ERROR.
TEST(HostilePeer, LinksOutOfTheRootLeadNowhere) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "pipelined receiver" : "receive loop");
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("outside/sub")));
        ASSERT_TRUE(fs::create_directories(ws.path("dst")));
        copy_test::write_text(ws.path("outside/victim"), "victim\n");
        ASSERT_EQ(0, chmod(ws.path("outside").c_str(), 0755));
        const auto before = describe(ws.path("outside"));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start());
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        ConfigPtr config(config_create(strdup(PROTOCOL_VERSION_1_3), strdup("src"),
                                       strdup(ws.path("dst").c_str()), true, threads, false, false,
                                       true, 0, false, 0));
        ASSERT_TRUE(config_send(fd, config.get()));
        ASSERT_TRUE(config_protocol_1_3(config.get()));
        FileMetadata wide{S_IFDIR | 0777, 0, 0, OLD_TIME, 0};
        FileMetadata file_mode{S_IFREG | 0777, 0, 0, OLD_TIME, 0};
        auto link = [&](const std::string &path, const std::string &target) {
            return send_status(fd, STATUS_SYMLINK) && send_text(fd, path) &&
                   send_text(fd, target) && metadata_send(fd, nullptr);
        };
        auto file = [&](const std::string &path) {
            return send_status(fd, STATUS_NEXT) && send_text(fd, path) &&
                   metadata_send(fd, nullptr) && send_text(fd, "pwned\n");
        };
        auto directory = [&](const std::string &path) {
            return send_status(fd, STATUS_DIRECTORY) && send_text(fd, path) &&
                   metadata_send(fd, &wide);
        };
        auto metadata = [&](const std::string &path, const FileMetadata *m) {
            return send_status(fd, STATUS_METADATA) && send_text(fd, path) && metadata_send(fd, m);
        };
        ASSERT_TRUE(link("src/abs", ws.path("outside")));
        ASSERT_TRUE(link("src/rel", "../../outside"));
        ASSERT_TRUE(link("src/victim", ws.path("outside/victim")));
        for (const char *via : {"src/abs", "src/rel"}) {
            std::string v = via;
            ASSERT_TRUE(file(v + "/victim"));
            ASSERT_TRUE(file(v + "/new"));
            ASSERT_TRUE(directory(v + "/sub/made"));
            ASSERT_TRUE(metadata(v + "/sub", &wide));
            ASSERT_TRUE(metadata(v + "/victim", &file_mode));
            ASSERT_TRUE(link(v + "/l", "x"));
        }
        // The last component a link: metadata is refused for the wrong kind, and a file
        // replaces the link itself.
        ASSERT_TRUE(metadata("src/victim", &file_mode));
        ASSERT_TRUE(metadata("src/abs", &wide));
        ASSERT_TRUE(link("../escape", "x"));
        ASSERT_TRUE(file("src/victim"));
        ASSERT_TRUE(send_status(fd, STATUS_FINISHED) && io_flush(fd));
        Status answer = STATUS_OK;
        ASSERT_TRUE(receive_status(fd, &answer));
        EXPECT_EQ(STATUS_ERROR, answer);
        close(fd);
        server.stop();
        EXPECT_EQ("", diff(before, describe(ws.path("outside")))) << server.log();
        EXPECT_TRUE(fs::is_symlink(ws.path("dst/src/abs")));
        EXPECT_TRUE(fs::is_symlink(ws.path("dst/src/rel")));
        EXPECT_EQ("pwned\n", copy_test::read_text(ws.path("dst/src/victim")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("escape"))));
        EXPECT_NE(std::string::npos, server.log().find("symbolic link")) << server.log();
    }
}

// -l against a server that speaks only 1.2.0 (the client offered its newest): the warning
// names the server's version as the reason, and the link is passed over.
TEST(LinksWithAnOldServer, WarningNamesTheServersVersion) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directory(ws.path("src")));
    copy_test::write_text(ws.path("src/f"), "f\n");
    ASSERT_EQ(0, symlink("f", ws.path("src/l").c_str()));
    copy_test::Receiver old_server = copy_test::tcp_receiver();
    old_server.server_args = {"--protocol", "1.2.0"};
    CopyResult r = copy_test::run_copy(old_server, ws.root(), "src", ws.path("dst"), {"-l"});
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_NE(std::string::npos,
              r.err.find("The server speaks protocol 1.2.0: symbolic links are passed over (-l "
                         "needs 1.3.0)"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("--protocol 1.2.0 was given")) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("dst/src/l"))));
    EXPECT_EQ("f\n", copy_test::read_text(ws.path("dst/src/f")));
}

} // namespace
