// Directories and symbolic links checked in the batches of a 1.4.0 session: a resync
// that changed nothing costs each of them its entry, a change of mode, owner or time
// alone is itemized "metadata", a new target is sent and lands, a directory written
// into keeps its time, and the dry run that asks says the same; an older server gets
// the records of before (every link sent again).
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
        "metadata src/",        "metadata src/a",     "metadata src/other/",    "metadata src/sub/",
        "metadata src/touched", "sent src/fresh/",    "sent src/other/new",     "sent src/retarget",
        "sent src/written/w",   "unchanged src/same", "unchanged src/written/",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    EXPECT_EQ(fs::read_symlink(ws.path("dst/src/retarget")), "sub");
    EXPECT_EQ(lstat_of(ws.path("dst/src/sub")).st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(ws.path("dst/src/touched")).st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(lstat_of(ws.path("dst/src/a")).st_mode & 07777, 0600u);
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

} // namespace
