// Directories and symbolic links checked in the batches of a 1.4.0 session: a resync
// that changed nothing costs each of them its entry, a change of mode, owner or time
// alone is itemized "metadata", a new target is sent and lands, a directory written
// into keeps its time, and the dry run that asks says the same; an older server gets
// the records of before (every link sent again).
#include "shared/check_batch.h"
#include "shared/config.h"
#include "shared/data.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

// The itemized lines of a run's output, sorted (a threaded run may itemize in another
// order), without the dry run's heading.
std::vector<std::string> itemized(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Dry run:", 0) != 0)
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

size_t count_word(const std::vector<std::string> &lines, const std::string &word) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto &line) {
        return line.rfind(word + " ", 0) == 0;
    }));
}

struct stat lstat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

void set_link_mtime(const std::string &path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

void set_mtime(const std::string &path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// One session through a relay that counts the bytes each way; the server trusts its
// clients, so that modes and times apply to entries of earlier sessions.
struct RelayedServer {
    corvane_test::ServerProcess server;
    std::unique_ptr<corvane_test::TcpRelay> relay;

    bool start(const std::string &version) {
        std::vector<std::string> args{"--trust-all-clients"};
        if (version != "1.4.0")
            args.insert(args.end(), {"--protocol", version});
        if (!server.start(args))
            return false;
        relay = std::make_unique<corvane_test::TcpRelay>(server.port(), false);
        return relay->port() > 0;
    }
    CopyResult copy(const TempTree &ws, std::vector<std::string> args) {
        relay->reset();
        args.insert(args.end(),
                    {"--server-port", std::to_string(relay->port()), "src", ws.path("dst")});
        return copy_test::run_client(args, ws.root());
    }
};

const std::vector<std::string> kArgs{"--save-to-disk", "--incremental", "-l", "-i"};

// 1,000 directories, each with a file and a link to it: 3,000 entries below src.
void make_wide_tree(const TempTree &ws) {
    for (int i = 0; i < 1000; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "d%03d", i);
        const std::string dir = ws.path(std::string("src/") + name);
        fs::create_directories(dir);
        copy_test::write_text(dir + "/f", name);
        ASSERT_EQ(symlink("f", (dir + "/l").c_str()), 0);
        set_mtime(dir + "/f", 1700000000);
        set_link_mtime(dir + "/l", 1700000000);
    }
}

// A resync that changed nothing: in 1.4.0 under 64 bytes per entry go up and nothing is
// itemized as sent; a 1.3.0 server gets every link again.
TEST(LinkCheck, AnUnchangedResyncCostsEachEntryItsCheck) {
    for (const char *version : {"1.4.0", "1.3.0"}) {
        SCOPED_TRACE(version);
        TempTree ws;
        make_wide_tree(ws);
        RelayedServer peer;
        ASSERT_TRUE(peer.start(version)) << peer.server.log();
        CopyResult first = peer.copy(ws, kArgs);
        ASSERT_EQ(first.status, 0) << first.err << peer.server.log();
        ASSERT_TRUE(fs::is_symlink(ws.path("dst/src/d999/l")));
        EXPECT_EQ(fs::read_symlink(ws.path("dst/src/d999/l")), "f");
        const uint64_t first_bytes = peer.relay->to_server();

        CopyResult again = peer.copy(ws, kArgs);
        ASSERT_EQ(again.status, 0) << again.err << peer.server.log();
        const uint64_t up = peer.relay->to_server();
        const std::vector<std::string> lines = itemized(again.out);
        std::printf("%s: first run %llu bytes up, resync %llu bytes up (%.1f per entry)\n", version,
                    static_cast<unsigned long long>(first_bytes),
                    static_cast<unsigned long long>(up), static_cast<double>(up) / 3000);
        if (std::string(version) == "1.4.0") {
            EXPECT_LT(up, 64u * 3000);
            EXPECT_EQ(count_word(lines, "sent"), 0u);
            // 1,000 files, 1,000 links, 1,000 directories and src itself.
            EXPECT_EQ(count_word(lines, "unchanged"), 3001u);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "unchanged src/d042/"), lines.end());
            EXPECT_NE(std::find(lines.begin(), lines.end(), "unchanged src/d042/l"), lines.end());
        } else {
            // The records of before: every link is sent again, directories say nothing.
            EXPECT_EQ(count_word(lines, "sent"), 1000u);
            EXPECT_EQ(count_word(lines, "unchanged"), 1000u);
            EXPECT_GT(up, 64u * 3000);
        }
        EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), true), "");
    }
}

// A source copied once, then changed so that each kind of entry has each outcome.
void make_changes(const TempTree &ws) {
    fs::create_directories(ws.path("src/sub"));
    fs::create_directories(ws.path("src/other"));
    fs::create_directories(ws.path("src/written"));
    copy_test::write_text(ws.path("src/a"), "a");
    copy_test::write_text(ws.path("src/written/w"), "old w");
    ASSERT_EQ(symlink("a", ws.path("src/retarget").c_str()), 0);
    ASSERT_EQ(symlink("a", ws.path("src/touched").c_str()), 0);
    ASSERT_EQ(symlink("a", ws.path("src/same").c_str()), 0);
    ASSERT_EQ(symlink("a", ws.path("src/owned").c_str()), 0);
    for (const char *name : {"a", "written/w"})
        set_mtime(ws.path(std::string("src/") + name), 1700000000);
    for (const char *name : {"sub", "other", "written"})
        set_mtime(ws.path(std::string("src/") + name), 1700000100);
}

void change(const TempTree &ws) {
    ASSERT_EQ(chmod(ws.path("src/sub").c_str(), 0700), 0);
    ASSERT_EQ(unlink(ws.path("src/retarget").c_str()), 0);
    ASSERT_EQ(symlink("sub", ws.path("src/retarget").c_str()), 0);
    set_link_mtime(ws.path("src/touched"), 1600000000);
    // A new owner alone (root gives the link to nobody; otherwise it stays unchanged).
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(ws.path("src/owned").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(ws.path("src/a").c_str(), 0600), 0);
    // A new file changes its directory's time; new content in place does not.
    copy_test::write_text(ws.path("src/other/new"), "new");
    copy_test::write_text(ws.path("src/written/w"), "new content of w");
    set_mtime(ws.path("src/written"), 1700000100);
    fs::create_directories(ws.path("src/fresh"));
}

// Every outcome of a directory and a link, itemized alike by the dry run and the real
// run, and the receiver's entries as the source's afterwards (times of directories
// included, also of one the receiver wrote into while its own entry was unchanged).
TEST(LinkCheck, ChangesAreItemizedAndLand) {
    TempTree ws;
    make_changes(ws);
    RelayedServer peer;
    ASSERT_TRUE(peer.start("1.4.0")) << peer.server.log();
    CopyResult first = peer.copy(ws, kArgs);
    ASSERT_EQ(first.status, 0) << first.err << peer.server.log();
    change(ws);
    std::vector<std::string> dry_args = kArgs;
    dry_args.push_back("-n");
    CopyResult dry = peer.copy(ws, dry_args);
    ASSERT_EQ(dry.status, 0) << dry.err << peer.server.log();
    CopyResult real = peer.copy(ws, kArgs);
    ASSERT_EQ(real.status, 0) << real.err << peer.server.log();
    std::vector<std::string> lines = itemized(real.out);
    EXPECT_EQ(itemized(dry.out), lines);
    // The file written anew goes whole (no --delta).
    std::vector<std::string> expected{
        "metadata src/",          "metadata src/a",
        "metadata src/other/",    "metadata src/sub/",
        "metadata src/touched",   "sent src/fresh/",
        "sent src/other/new",     "sent src/retarget",
        "sent src/written/w",     "unchanged src/same",
        "unchanged src/written/", geteuid() == 0 ? "metadata src/owned" : "unchanged src/owned",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    EXPECT_EQ(fs::read_symlink(ws.path("dst/src/retarget")), "sub");
    EXPECT_EQ(lstat_of(ws.path("dst/src/sub")).st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(ws.path("dst/src/touched")).st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(lstat_of(ws.path("dst/src/a")).st_mode & 07777, 0600u);
    EXPECT_EQ(lstat_of(ws.path("dst/src/owned")).st_uid, lstat_of(ws.path("src/owned")).st_uid);
    for (const char *dir : {"", "/sub", "/other", "/written", "/fresh"}) {
        SCOPED_TRACE(dir);
        struct stat src = lstat_of(ws.path(std::string("src") + dir));
        struct stat dst = lstat_of(ws.path(std::string("dst/src") + dir));
        EXPECT_EQ(dst.st_mtim.tv_sec, src.st_mtim.tv_sec);
        EXPECT_EQ(dst.st_mtim.tv_nsec, src.st_mtim.tv_nsec);
        EXPECT_EQ(dst.st_mode, src.st_mode);
    }
    EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), true), "");

    // Once in place, nothing is left to do.
    CopyResult settled = peer.copy(ws, kArgs);
    ASSERT_EQ(settled.status, 0) << settled.err;
    lines = itemized(settled.out);
    EXPECT_EQ(count_word(lines, "unchanged"), lines.size()) << settled.out;
}

// A 1.4.0 session of the test's own with a real server, sending batches of directory and
// link entries as the sender encodes them (or raw bytes), and reading the answers.
class EntryPeer {
  public:
    bool open(int port, const std::string &root) {
        client_.reset(client_create());
        if (!client_ || !client_connect(client_.get(), "127.0.0.1", port))
            return false;
        config_.reset(config_create(strdup("1.4.0"), strdup("src"), strdup(root.c_str()), true,
                                    false, false, false, false, 3, false, 0));
        if (!config_)
            return false;
        config_->use_incremental = true;
        return config_send(fd(), config_.get());
    }
    int fd() const { return client_->file_descriptor; }
    Status answer() {
        Status s = -1;
        return receive_status(fd(), &s) ? s : -1;
    }
    // One batch of links (path, target) and directories (path, empty target).
    bool batch(const std::vector<std::pair<std::string, std::string>> &entries) {
        struct stat st {};
        std::vector<FilePtr> files;
        std::vector<File *> raw;
        for (const auto &[path, target] : entries) {
            st.st_mode = target.empty() ? S_IFDIR | 0755 : S_IFLNK | 0777;
            files.emplace_back(target.empty() ? tree_file_directory(path.c_str(), &st)
                                              : tree_file_symlink(path.c_str(), target.data(),
                                                                  target.size(), &st));
            if (!files.back())
                return false;
            raw.push_back(files.back().get());
        }
        return check_batch_send(fd(), raw.data(), static_cast<int>(raw.size()), false, true) &&
               io_flush(fd());
    }
    // A batch of one entry whose head and rest are given as bytes.
    bool raw_batch(uint64_t head, const std::string &rest) {
        uint8_t bytes[8];
        data_store_u64(bytes, head);
        return send_status(fd(), STATUS_CHECK_BATCH) && send_int(fd(), 1) &&
               send_n_data(fd(), bytes, sizeof bytes) &&
               send_n_data(fd(), rest.data(), rest.size()) && io_flush(fd());
    }

  private:
    struct Closer {
        void operator()(Client *c) const {
            client_disconnect(c);
            client_delete(c);
        }
    };
    std::unique_ptr<Client, Closer> client_;
    ConfigPtr config_;
};

// The receiver's answers to entries: new ones are made (NEXT), the same ones found
// unchanged (OK); an entry beneath a link, outside the root, of an unknown kind or with
// a target beyond its cap is refused (ERROR) and nothing is made for it.
TEST(LinkCheck, TheReceiverJudgesEntriesAndRefusesBadOnes) {
    TempTree ws;
    fs::create_directories(ws.path("dst"));
    fs::create_directories(ws.path("outside"));
    ASSERT_EQ(symlink(ws.path("outside").c_str(), ws.path("dst/esc").c_str()), 0);
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    const std::vector<std::pair<std::string, std::string>> entries{
        {"d", ""}, {"d/l", "../t"}, {"l2", "t"}};
    for (Status want : {STATUS_NEXT, STATUS_OK}) {
        EntryPeer peer;
        ASSERT_TRUE(peer.open(server.port(), ws.path("dst"))) << server.log();
        ASSERT_TRUE(peer.batch(entries));
        for (size_t i = 0; i < entries.size(); i++)
            EXPECT_EQ(peer.answer(), want) << entries[i].first << server.log();
    }
    EXPECT_TRUE(fs::is_directory(ws.path("dst/d")));
    EXPECT_EQ(fs::read_symlink(ws.path("dst/d/l")), "../t");
    EXPECT_EQ(fs::read_symlink(ws.path("dst/l2")), "t");

    const uint64_t symlink_kind = uint64_t{2} << 32;
    std::string long_target(8, '\0');
    data_store_u64(reinterpret_cast<uint8_t *>(long_target.data()), TREE_TARGET_MAX + 1);
    struct Bad {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries; // or, when empty:
        uint64_t head;
        std::string rest;
    };
    const std::vector<Bad> bad{
        {"beneath a link", {{"esc/l", "x"}}, 0, ""},
        {"outside the root", {{"../l", "x"}}, 0, ""},
        {"an unknown kind", {}, (uint64_t{3} << 32) | 1, "x"},
        {"a target beyond its cap", {}, symlink_kind | 1, std::string("x").append(long_target)},
        {"an empty target", {}, symlink_kind | 1, std::string("x").append(8, '\0')},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        EntryPeer peer;
        ASSERT_TRUE(peer.open(server.port(), ws.path("dst"))) << server.log();
        ASSERT_TRUE(b.entries.empty() ? peer.raw_batch(b.head, b.rest) : peer.batch(b.entries));
        EXPECT_EQ(peer.answer(), STATUS_ERROR) << server.log();
    }
    EXPECT_TRUE(fs::is_empty(ws.path("outside")));
    std::error_code error;
    EXPECT_FALSE(fs::exists(ws.path("l"), error));
}

} // namespace
