// Hard links (-H), special files (-D), extended attributes (-X) and ACLs (-A) with the
// real programs: a tree holding all of them arrives as cp -a makes it, over TCP, TLS and
// SSH, with and without -m; an unchanged tree costs its records only; an untrusted
// session leaves out devices and privileged attributes with a line each; and a hostile
// peer's records can neither link to files the session did not save nor lead out of the
// root, nor pass the caps.
#include "shared/config.h"
#include "shared/data.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/session_options.h"
#include "shared/xattr.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

// Every attribute of the entry at path (not followed), names and values, sorted.
std::string attributes_of(const std::string &path) {
    std::vector<char> names(65536);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    if (n <= 0)
        return "";
    std::map<std::string, std::string> all;
    for (const char *p = names.data(); p < names.data() + n; p += std::strlen(p) + 1) {
        std::string value(65536, '\0');
        ssize_t got = lgetxattr(path.c_str(), p, value.data(), value.size());
        value.resize(got < 0 ? 0 : static_cast<size_t>(got));
        all[p] = value;
    }
    std::ostringstream out;
    for (const auto &[name, value] : all) {
        out << " " << name << "=";
        for (unsigned char c : value)
            out << std::hex << static_cast<int>(c) << std::dec << ".";
    }
    return out.str();
}

// Every entry beneath root (root itself as "."), not following links: kind, permission
// bits, owner, modification time (not a link's), a file's content, a device's number, a
// link's target, the attributes (ACLs among them), and for an inode of several names
// the first of its names here and their count.
std::map<std::string, std::string> describe(const std::string &root) {
    std::map<std::string, std::string> out;
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    std::vector<std::string> paths = {"."};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        paths.push_back(it->path().string().substr(root.size() + 1));
    std::sort(paths.begin(), paths.end());
    for (const std::string &rel : paths) {
        const std::string p = rel == "." ? root : root + "/" + rel;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) {
            out[rel] = "missing";
            continue;
        }
        std::ostringstream d;
        d << (S_ISDIR(st.st_mode)    ? "dir"
              : S_ISLNK(st.st_mode)  ? "link"
              : S_ISFIFO(st.st_mode) ? "fifo"
              : S_ISSOCK(st.st_mode) ? "socket"
              : S_ISCHR(st.st_mode)  ? "chr"
              : S_ISBLK(st.st_mode)  ? "blk"
                                     : "file")
          << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":"
          << st.st_gid;
        if (S_ISLNK(st.st_mode))
            d << " -> " << fs::read_symlink(p).string();
        else
            d << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << attributes_of(p);
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            d << " dev " << major(st.st_rdev) << "," << minor(st.st_rdev);
        if (S_ISREG(st.st_mode)) {
            d << " " << std::hash<std::string>{}(copy_test::read_text(p));
            if (st.st_nlink > 1) {
                auto it = first_name.emplace(std::make_pair(st.st_dev, st.st_ino), rel).first;
                d << " links " << st.st_nlink << " of " << it->second;
            }
        }
        out[rel] = d.str();
    }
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

bool set_attribute(const std::string &path, const std::string &name, const std::string &value) {
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// Whether the file system of dir keeps user attributes and ACLs (setfacl is the way to
// make an ACL without writing one's own encoder).
bool attributes_supported(const std::string &dir, std::string *why) {
    const std::string probe = dir + "/probe";
    copy_test::write_text(probe, "");
    bool ok = set_attribute(probe, "user.probe", "1");
    if (!ok)
        *why = "the file system keeps no user attributes";
    corvane_test::ProgramResult acl =
        corvane_test::run_program({"setfacl", "-m", "u:nobody:r", probe});
    if (ok && acl.exit_status != 0) {
        *why = "setfacl cannot set an ACL here: " + acl.err;
        ok = false;
    }
    fs::remove(probe);
    return ok;
}

// The tree: hard-link groups within a directory and across directories (also one whose
// other name is outside the tree), a FIFO, a socket, devices (as root), user attributes
// on files and a directory (one binary, one on a linked file), a file capability and a
// trusted attribute (as root), an access ACL on a file and a default ACL on a directory,
// and old directory times.
void make_tree(const TempTree &ws) {
    const std::string s = ws.path("src");
    for (const char *d : {"src/a", "src/b/deep", "src/dev", "src/shared"})
        ASSERT_TRUE(fs::create_directories(ws.path(d)));
    copy_test::write_text(s + "/a/f1", "three names\n");
    ASSERT_EQ(0, link((s + "/a/f1").c_str(), (s + "/b/deep/f1-again").c_str()));
    ASSERT_EQ(0, link((s + "/a/f1").c_str(), (s + "/top").c_str()));
    copy_test::write_pattern_file(s + "/a/g", 200000, 3);
    ASSERT_EQ(0, link((s + "/a/g").c_str(), (s + "/a/g2").c_str()));
    copy_test::write_text(s + "/half", "one name inside\n");
    ASSERT_EQ(0, link((s + "/half").c_str(), ws.path("outside-name").c_str()));
    copy_test::write_text(s + "/plain", "plain\n");
    ASSERT_EQ(0, mkfifo((s + "/dev/fifo").c_str(), 0640));
    ASSERT_EQ(0, mknod((s + "/dev/sock").c_str(), S_IFSOCK | 0755, 0));
    if (geteuid() == 0) {
        ASSERT_EQ(0, mknod((s + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
        ASSERT_EQ(0, mknod((s + "/dev/loop").c_str(), S_IFBLK | 0660, makedev(7, 200)));
    }
    ASSERT_EQ(0, symlink("a/f1", (s + "/lnk").c_str()));
    ASSERT_TRUE(set_attribute(s + "/plain", "user.note", "a note"));
    ASSERT_TRUE(set_attribute(s + "/plain", "user.bin", std::string("\0\1\2\xff", 4)));
    ASSERT_TRUE(set_attribute(s + "/a/f1", "user.group", "shared by three names"));
    ASSERT_TRUE(set_attribute(s + "/b", "user.dir", "on a directory"));
    if (geteuid() == 0) {
        // A file capability (cap_net_bind_service, effective) and a trusted attribute.
        copy_test::write_text(s + "/tool", "#!/bin/sh\n");
        uint8_t capability[20] = {};
        data_store_u32(capability, 0x02000001);
        data_store_u32(capability + 4, 1u << 10);
        ASSERT_TRUE(set_attribute(s + "/tool", "security.capability",
                                  std::string(reinterpret_cast<char *>(capability), 20)));
        ASSERT_TRUE(set_attribute(s + "/tool", "trusted.kept", "in a trusted session"));
    }
    for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
             {"setfacl", "-m", "u:nobody:rw,g:nogroup:r", s + "/a/g"},
             {"setfacl", "-m", "u:nobody:rx", s + "/shared"},
             {"setfacl", "-d", "-m", "u:nobody:rwx,g::r", s + "/shared"}}) {
        corvane_test::ProgramResult r = corvane_test::run_program(cmd);
        ASSERT_EQ(0, r.exit_status) << r.err;
    }
    for (const char *d : {"a", "b/deep", "b", "dev", "shared", "."}) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (s + "/" + d).c_str(), times, AT_SYMLINK_NOFOLLOW)) << d;
    }
}

const std::vector<std::string> ALL = {"-M", "-l", "-H", "-D", "-X", "-A"};

enum class Transport { TCP, TLS, SSH };

class ExtrasCopy : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        receiver_ = copy_test::tcp_receiver();
        receiver_.server_args = {"--trust-all-clients"};
        if (GetParam() == Transport::TLS) {
            std::string error;
            ASSERT_TRUE(transport_test::make_tls_certs(certs_dir_.root(), &certs_, &error))
                << error;
            receiver_.server_args = {"--tls",           "--cert", certs_.server_cert, "--key",
                                     certs_.server_key, "--ca",   certs_.ca};
            receiver_.client_args = {"--tls",           "--cert", certs_.client_cert, "--key",
                                     certs_.client_key, "--ca",   certs_.ca};
        } else if (GetParam() == Transport::SSH) {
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
    copy_test::Receiver receiver_;
    TempTree certs_dir_;
    transport_test::TlsCerts certs_;
    TempTree remote_bin_;
    transport_test::SshdFixture sshd_;
};

// The tree arrives entry for entry as cp -a makes it: contents, modes, owners, times,
// inode sharing, device numbers, attributes and ACLs. A second run with --incremental
// --delete finds it all in place and changes or removes nothing.
TEST_P(ExtrasCopy, MatchesCpArchive) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    std::string why;
    if (!attributes_supported(ws.path("src"), &why))
        GTEST_SKIP() << why;
    make_tree(ws);
    corvane_test::ProgramResult cp =
        corvane_test::run_program({"cp", "-a", ws.path("src"), ws.path("ref")});
    ASSERT_EQ(0, cp.exit_status) << cp.err;
    const auto want = describe(ws.path("ref"));
    ASSERT_NE(std::string::npos, want.at("top").find("links 3 of a/f1"));
    ASSERT_NE(std::string::npos, want.at("shared").find("system.posix_acl_default"));
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-m" : "");
        fs::remove_all(ws.path("dst"));
        std::vector<std::string> args = ALL;
        if (threads)
            args.push_back("-m");
        CopyResult r = copy_test::run_copy(receiver_, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_EQ("", diff(want, describe(ws.path("dst/src")))) << r.server_log;
        args.insert(args.end(), {"--incremental", "--delete"});
        r = copy_test::run_copy(receiver_, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_EQ("", diff(want, describe(ws.path("dst/src")))) << r.server_log;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ExtrasCopy,
                         ::testing::Values(Transport::TCP, Transport::TLS, Transport::SSH),
                         [](const ::testing::TestParamInfo<Transport> &p) {
                             return p.param == Transport::TCP   ? std::string("tcp")
                                    : p.param == Transport::TLS ? std::string("tls")
                                                                : std::string("ssh");
                         });

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// With --incremental an unchanged tree costs its records only: no content goes, and the
// link groups stay one inode each. A name that joins an unchanged group is linked to it;
// a changed attribute travels without the content; a group whose content changed is one
// inode with the new content on the receiver too.
TEST(ExtrasIncremental, UnchangedGroupsCostTheirRecordsOnly) {
    for (const char *threads : {"", "-m"}) {
        SCOPED_TRACE(threads);
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("src/a")));
        ASSERT_TRUE(fs::create_directories(ws.path("src/b")));
        std::string why;
        if (!attributes_supported(ws.path("src"), &why))
            GTEST_SKIP() << why;
        const size_t size = 256 * 1024;
        copy_test::write_pattern_file(ws.path("src/a/big"), size, 7);
        ASSERT_EQ(0, link(ws.path("src/a/big").c_str(), ws.path("src/b/big").c_str()));
        ASSERT_TRUE(set_attribute(ws.path("src/a/big"), "user.v", "1"));
        struct timespec old[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, ws.path("src/a/big").c_str(), old, 0));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start({"--trust-all-clients"}));
        corvane_test::TcpRelay relay(server.port(), false);
        ASSERT_NE(0, relay.port());
        size_t connections = 0;
        auto run = [&]() {
            std::vector<std::string> args = {CORVANE_BIN, "-M", "-H", "-X", "-A", "--incremental"};
            if (*threads)
                args.push_back(threads);
            args.insert(args.end(),
                        {"--server-port", std::to_string(relay.port()), "src", ws.path("dst")});
            corvane_test::ProgramOptions options;
            options.cwd = ws.root();
            relay.reset();
            corvane_test::ProgramResult r = corvane_test::run_program(args, options);
            EXPECT_EQ(0, r.exit_status) << r.err << server.log();
            EXPECT_TRUE(relay.wait_done(++connections));
        };
        run();
        EXPECT_GT(relay.to_server(), size);
        EXPECT_LT(relay.to_server(), 2 * size) << "the second name's content went too";
        EXPECT_EQ(inode_of(ws.path("dst/src/a/big")), inode_of(ws.path("dst/src/b/big")));

        run();
        EXPECT_LT(relay.to_server(), size / 8) << "content of an unchanged tree went";

        // Deeper than the group's names, so the walk meets it after them (the walk reads a
        // directory's subdirectories after it: a group's first name is the one it meets
        // first, and when that one is new its content travels once for the group).
        ASSERT_TRUE(fs::create_directories(ws.path("src/b/c")));
        ASSERT_EQ(0, link(ws.path("src/a/big").c_str(), ws.path("src/b/c/joined").c_str()));
        ASSERT_TRUE(set_attribute(ws.path("src/a/big"), "user.v", "2"));
        run();
        EXPECT_LT(relay.to_server(), size / 8) << "a new name or an attribute sent content";
        EXPECT_EQ(inode_of(ws.path("dst/src/a/big")), inode_of(ws.path("dst/src/b/c/joined")));
        EXPECT_EQ(" user.v=32.", attributes_of(ws.path("dst/src/b/big")));

        // A file older than its directory's default ACL has none; rewritten, its copy must
        // not keep the ACL a new file inherits on the receiver.
        ASSERT_TRUE(fs::create_directories(ws.path("src/acl")));
        copy_test::write_text(ws.path("src/acl/early"), "early\n");
        corvane_test::ProgramResult acl =
            corvane_test::run_program({"setfacl", "-d", "-m", "u:nobody:rwx", ws.path("src/acl")});
        ASSERT_EQ(0, acl.exit_status) << acl.err;
        run();
        copy_test::write_text(ws.path("src/acl/early"), "rewritten\n");
        run();
        EXPECT_EQ("rewritten\n", copy_test::read_text(ws.path("dst/src/acl/early")));
        EXPECT_EQ(attributes_of(ws.path("src/acl/early")),
                  attributes_of(ws.path("dst/src/acl/early")));

        copy_test::write_pattern_file(ws.path("src/b/big"), size, 8); // in place: same inode
        run();
        EXPECT_GT(relay.to_server(), size);
        for (const char *name : {"a/big", "b/big", "b/c/joined"}) {
            EXPECT_EQ(copy_test::read_text(ws.path("src/b/big")),
                      copy_test::read_text(ws.path("dst/src/") + name))
                << name;
            EXPECT_EQ(inode_of(ws.path("dst/src/a/big")), inode_of(ws.path("dst/src/") + name))
                << name;
        }
    }
}

// An untrusted session (plain TCP) of a root receiver makes FIFOs and sockets, sets user
// attributes and ACLs, and leaves out device nodes and trusted.* attributes with one line
// each naming them; the run succeeds.
TEST(ExtrasUntrusted, DevicesAndPrivilegedAttributesAreLeftOut) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the source's device and trusted.* attribute";
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    std::string why;
    if (!attributes_supported(ws.path("src"), &why))
        GTEST_SKIP() << why;
    copy_test::write_text(ws.path("src/f"), "f\n");
    ASSERT_TRUE(set_attribute(ws.path("src/f"), "user.kept", "yes"));
    ASSERT_TRUE(set_attribute(ws.path("src/f"), "trusted.secret", "no"));
    ASSERT_EQ(0, mknod(ws.path("src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, mkfifo(ws.path("src/fifo").c_str(), 0600));
    for (const char *threads : {"", "-m"}) {
        SCOPED_TRACE(threads);
        fs::remove_all(ws.path("dst"));
        std::vector<std::string> args = ALL;
        args.push_back("-i");
        if (*threads)
            args.push_back(threads);
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_NE(std::string::npos, r.out.find("sent src/fifo\n")) << r.out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("dst/src/null"))));
        EXPECT_NE(
            std::string::npos,
            r.server_log.find("Leaving out the device node src/null: the session is not trusted"))
            << r.server_log;
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(ws.path("dst/src/fifo"))));
        EXPECT_EQ(" user.kept=79.65.73.", attributes_of(ws.path("dst/src/f")));
        EXPECT_NE(std::string::npos, r.server_log.find("Leaving out trusted.secret of src/f"))
            << r.server_log;
    }
}

// Without the options the special files are passed over as before, and no name of a
// group shares an inode on the receiver.
TEST(ExtrasOff, SpecialsPassedOverAndLinksCopied) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    copy_test::write_text(ws.path("src/f"), "f\n");
    ASSERT_EQ(0, link(ws.path("src/f").c_str(), ws.path("src/g").c_str()));
    ASSERT_EQ(0, mkfifo(ws.path("src/fifo").c_str(), 0600));
    CopyResult r =
        copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {"-M"});
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("dst/src/fifo"))));
    EXPECT_NE(inode_of(ws.path("dst/src/f")), inode_of(ws.path("dst/src/g")));
    EXPECT_EQ("f\n", copy_test::read_text(ws.path("dst/src/g")));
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

bool send_u32(int fd, uint32_t value) {
    uint8_t raw[4];
    data_store_u32(raw, value);
    return send_n_data(fd, raw, sizeof raw);
}

bool send_u64(int fd, uint64_t value) {
    uint8_t raw[8];
    data_store_u64(raw, value);
    return send_n_data(fd, raw, sizeof raw);
}

// A hand-made 1.4.0 session of a peer, announcing -H (so that the receiver keeps what it
// saved) when hard_links.
class HostileSession {
  public:
    HostileSession(int port, const std::string &dst, bool threads, bool hard_links) {
        fd_ = connect_to(port);
        if (fd_ < 0)
            return;
        config_.reset(config_create(strdup(PROTOCOL_VERSION_1_4), strdup("src"),
                                    strdup(dst.c_str()), true, threads, false, false, true, 0,
                                    false, 0));
        ok_ = config_ &&
              config_offer(fd_, config_.get(), PROTOCOL_VERSION_1_4, false) == CONFIG_ACCEPTED;
        if (ok_ && hard_links)
            ok_ = session_options_send(fd_, SESSION_OPTION_HARD_LINKS);
    }
    ~HostileSession() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool file(const std::string &path, const std::string &content) {
        return send_status(fd_, STATUS_NEXT) && send_text(fd_, path) &&
               metadata_send(fd_, nullptr) && send_text(fd_, content);
    }
    bool hard_link(const std::string &path, const std::string &first) {
        return send_status(fd_, STATUS_HARDLINK) && send_text(fd_, path) && send_text(fd_, first);
    }
    bool symlink(const std::string &path, const std::string &target) {
        return send_status(fd_, STATUS_SYMLINK) && send_text(fd_, path) && send_text(fd_, target) &&
               metadata_send(fd_, nullptr);
    }
    bool special(const std::string &path, mode_t mode, uint64_t rdev) {
        FileMetadata m{mode, 0, 0, 1600000000, 0};
        return send_status(fd_, STATUS_SPECIAL) && send_text(fd_, path) && send_u64(fd_, rdev) &&
               metadata_send(fd_, &m);
    }
    // FINISHED (when the session still reads), and the answer to it after the
    // receiver's report: STATUS_FINISHED when none came.
    Status finish() {
        (void)(send_status(fd_, STATUS_FINISHED) && io_flush(fd_));
        Status answer = STATUS_FINISHED;
        if (!receive_status(fd_, &answer))
            return STATUS_FINISHED;
        uint64_t deleted = 0, failed = 0;
        if (answer == STATUS_REPORT &&
            (!receiver_report_receive(fd_, ReceiverReportSink{nullptr, ignore_entry}, &deleted,
                                      &failed) ||
             !receive_status(fd_, &answer)))
            return STATUS_FINISHED;
        return answer;
    }

  private:
    static void ignore_entry(void *, ReceiverReportKind, const char *, const char *) {}
    int fd_ = -1;
    bool ok_ = false;
    ConfigPtr config_;
};

// Hard links of a hostile peer: to a file of an earlier session, to one the session saved
// in a session that did not announce -H, through a link out of the root, with "..", and to
// a directory are refused; only a link to a file this session saved is made.
TEST(ExtrasHostilePeer, HardLinksOnlyToFilesTheSessionSaved) {
    for (bool threads : {false, true})
        for (bool trusted : {false, true}) {
            SCOPED_TRACE(std::string(threads ? "threads " : "") + (trusted ? "trusted" : ""));
            TempTree ws;
            ASSERT_TRUE(fs::create_directories(ws.path("dst/src/dir")));
            ASSERT_TRUE(fs::create_directories(ws.path("outside")));
            copy_test::write_text(ws.path("dst/src/earlier"), "an earlier session's\n");
            copy_test::write_text(ws.path("outside/victim"), "victim\n");
            corvane_test::ServerProcess server;
            ASSERT_TRUE(server.start(trusted ? std::vector<std::string>{"--trust-all-clients"}
                                             : std::vector<std::string>{}));
            {
                HostileSession peer(server.port(), ws.path("dst"), threads, true);
                ASSERT_TRUE(peer.ok()) << server.log();
                ASSERT_TRUE(peer.file("src/mine", "mine\n"));
                ASSERT_TRUE(peer.symlink("src/out", ws.path("outside")));
                ASSERT_TRUE(peer.hard_link("src/l-earlier", "src/earlier"));
                ASSERT_TRUE(peer.hard_link("src/l-out", "src/out/victim"));
                ASSERT_TRUE(peer.hard_link("src/l-up", "../outside/victim"));
                ASSERT_TRUE(peer.hard_link("src/l-dir", "src/dir"));
                ASSERT_TRUE(peer.hard_link("src/out/new", "src/mine"));
                ASSERT_TRUE(peer.hard_link("src/l-mine", "src/mine"));
                EXPECT_EQ(STATUS_ERROR, peer.finish()) << server.log();
            }
            {
                // Without -H announced, a trusted session keeps no record of what it saved,
                // so nothing may be linked; an untrusted one keeps it always.
                HostileSession peer(server.port(), ws.path("dst"), threads, false);
                ASSERT_TRUE(peer.ok()) << server.log();
                ASSERT_TRUE(peer.file("src/second", "second\n"));
                ASSERT_TRUE(peer.hard_link("src/l-second", "src/second"));
                EXPECT_EQ(trusted ? STATUS_ERROR : STATUS_OK, peer.finish()) << server.log();
            }
            server.stop();
            const std::string d = ws.path("dst/src");
            for (const char *refused : {"l-earlier", "l-out", "l-up", "l-dir"})
                EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/" + refused))) << refused;
            EXPECT_EQ(!trusted, fs::exists(fs::symlink_status(d + "/l-second")));
            EXPECT_FALSE(fs::exists(ws.path("outside/new")));
            EXPECT_EQ("victim\n", copy_test::read_text(ws.path("outside/victim")));
            struct stat victim {};
            ASSERT_EQ(0, stat(ws.path("outside/victim").c_str(), &victim));
            EXPECT_EQ(1u, victim.st_nlink);
            EXPECT_EQ(inode_of(d + "/mine"), inode_of(d + "/l-mine")) << server.log();
            EXPECT_NE(std::string::npos,
                      server.log().find(
                          "Refusing to link src/l-earlier to src/earlier: this session did not "
                          "save it"))
                << server.log();
        }
}

// Records past a cap or not valid end the session at once (ERROR), and nothing of them is
// made; an untrusted session's device is left out with a line.
TEST(ExtrasHostilePeer, RecordsPastTheirCapsEndTheSession) {
    struct Case {
        const char *name;
        std::function<bool(HostileSession &)> send;
    };
    const std::vector<Case> cases = {
        {"a FIFO with a device number",
         [](HostileSession &p) { return p.special("src/x", S_IFIFO | 0644, 5); }},
        {"a regular file as a special one",
         [](HostileSession &p) { return p.special("src/x", S_IFREG | 0644, 0); }},
        {"a special file without metadata",
         [](HostileSession &p) {
             return send_status(p.fd(), STATUS_SPECIAL) && send_text(p.fd(), "src/x") &&
                    send_u64(p.fd(), 0) && metadata_send(p.fd(), nullptr);
         }},
        {"a path above its cap",
         [](HostileSession &p) { return p.hard_link(std::string(5000, 'p'), "src/x"); }},
        {"an empty first name", [](HostileSession &p) { return p.hard_link("src/x", ""); }},
        {"too many attributes",
         [](HostileSession &p) {
             return send_status(p.fd(), STATUS_XATTRS) && send_text(p.fd(), "src/x") &&
                    send_u32(p.fd(), XATTR_CARRY_XATTRS) && send_u32(p.fd(), XATTR_COUNT_CAP + 1);
         }},
        {"a value above its cap",
         [](HostileSession &p) {
             return send_status(p.fd(), STATUS_XATTRS) && send_text(p.fd(), "src/x") &&
                    send_u32(p.fd(), XATTR_CARRY_XATTRS) && send_u32(p.fd(), 1) &&
                    send_text(p.fd(), "user.a") && send_u64(p.fd(), XATTR_VALUE_CAP + 1);
         }},
        {"a name of another namespace",
         [](HostileSession &p) {
             return send_status(p.fd(), STATUS_XATTRS) && send_text(p.fd(), "src/x") &&
                    send_u32(p.fd(), XATTR_CARRY_XATTRS) && send_u32(p.fd(), 1) &&
                    send_text(p.fd(), "system.sockprotoname") && send_text(p.fd(), "v");
         }},
        {"unknown carry bits",
         [](HostileSession &p) {
             return send_status(p.fd(), STATUS_XATTRS) && send_text(p.fd(), "src/x") &&
                    send_u32(p.fd(), 4) && send_u32(p.fd(), 0);
         }},
    };
    for (bool threads : {false, true}) {
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("dst/src")));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start());
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threads ? " threads" : ""));
            HostileSession peer(server.port(), ws.path("dst"), threads, true);
            ASSERT_TRUE(peer.ok()) << server.log();
            ASSERT_TRUE(peer.file("src/x", "x\n"));
            ASSERT_TRUE(c.send(peer));
            Status answer = peer.finish();
            EXPECT_TRUE(answer == STATUS_ERROR || answer == STATUS_FINISHED) << server.log();
        }
        {
            HostileSession peer(server.port(), ws.path("dst"), threads, true);
            ASSERT_TRUE(peer.ok()) << server.log();
            ASSERT_TRUE(peer.special("src/null", S_IFCHR | 0666, makedev(1, 3)));
            ASSERT_TRUE(peer.special("src/fifo", S_IFIFO | 0644, 0));
            EXPECT_EQ(STATUS_OK, peer.finish()) << server.log();
        }
        server.stop();
        EXPECT_FALSE(fs::exists(fs::symlink_status(ws.path("dst/src/null"))));
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(ws.path("dst/src/fifo"))));
        EXPECT_EQ("x\n", copy_test::read_text(ws.path("dst/src/x")));
        EXPECT_EQ("", attributes_of(ws.path("dst/src/x")));
        EXPECT_NE(std::string::npos, server.log().find("Leaving out the device node src/null"))
            << server.log();
    }
}

} // namespace
