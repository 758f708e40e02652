// --delete end to end: the receiver keeps exactly what the source has (including files
// the filters leave out), never follows links out of its root, and deletes nothing when
// the source could not be read completely or the manifest is broken. Markers in the
// manifest keep the walk beneath the transferred trees; a walk that cannot reach
// everything (at any depth, under any descriptor limit) says so and answers ERROR; a
// session that does not save never deletes; every session ends with one log line.
#include "support/copy_fixture.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;
using Files = std::vector<std::string>;

void make_dirs(const TempTree &ws, const std::vector<std::string> &dirs) {
    for (const auto &d : dirs)
        ASSERT_TRUE(mkdir_r(ws.path(d).c_str()));
}

void make_files(const TempTree &ws, const std::vector<std::string> &files) {
    for (const auto &f : files) {
        std::string p = ws.path(f);
        std::string dir = p.substr(0, p.rfind('/'));
        ASSERT_TRUE(mkdir_r(dir.c_str()));
        copy_test::write_text(p, "content of " + f);
    }
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// "corvane --delete . dst" run inside src.
CopyResult copy_delete(const TempTree &ws, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{"--delete"};
    args.insert(args.end(), extra.begin(), extra.end());
    return copy_test::run_copy(copy_test::tcp_receiver(), ws.path("src"), ".", ws.path("dst"),
                               args);
}

TEST(Delete, RemovesExactlyTheExtras) {
    struct Case {
        const char *name;
        Files source;
        Files receiver_extra; // files only the receiver has
        Files receiver_dirs;  // directories only the receiver has
        Files after;          // files beneath dst afterwards
        bool root_remains;
        Files deleted_lines; // "  Deleted: " lines expected in the server's log
    };
    const Case cases[] = {
        {"a and sub/c kept, b removed", {"a", "sub/c"}, {"b"}, {}, {"a", "sub/c"}, true, {"b"}},
        {"sub/x and then sub removed", {"a"}, {"sub/x"}, {}, {"a"}, true, {"sub/x"}},
        {"empty source empties and removes the root",
         {},
         {"a", "d/e"},
         {},
         {},
         false,
         {"a", "d/e"}},
        {"empty directory removed", {"a"}, {}, {"void", "deep/er"}, {"a"}, true, {}},
        {"names compared exactly",
         {"a", "B"},
         {"A", "b", "a.1"},
         {},
         {"B", "a"},
         true,
         {"A", "b", "a.1"}},
        {"blanks and UTF-8",
         {"x y/ü ✓.txt"},
         {"x y/ü ✓.old"},
         {},
         {"x y/ü ✓.txt"},
         true,
         {"x y/ü ✓.old"}},
    };
    const std::vector<std::string> modes[] = {{}, {"-s"}, {"-f"}, {"-s", "-c", "5"}, {"-M"}};
    for (const auto &mode : modes)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(mode.empty() ? "default" : mode[0] + (mode.size() > 1 ? " -c" : ""));
            TempTree ws;
            make_dirs(ws, {"src", "dst"});
            std::vector<std::string> src_files, extra;
            for (const auto &f : c.source)
                src_files.push_back("src/" + f);
            for (const auto &f : c.receiver_extra)
                extra.push_back("dst/" + f);
            make_files(ws, src_files);
            make_files(ws, extra);
            for (const auto &d : c.receiver_dirs)
                make_dirs(ws, {"dst/" + d});
            CopyResult r = copy_delete(ws, mode);
            ASSERT_EQ(r.status, 0) << r.err << r.server_log;
            EXPECT_EQ(exists(ws.path("dst")), c.root_remains);
            EXPECT_EQ(copy_test::list_files(ws.path("dst")), c.after);
            for (const auto &f : c.after)
                EXPECT_EQ(copy_test::read_text(ws.path("dst/" + f)), "content of src/" + f);
            EXPECT_NE(r.server_log.find("Deleting files not in manifest...\n"), std::string::npos);
            for (const auto &f : c.deleted_lines)
                EXPECT_NE(r.server_log.find("  Deleted: " + f + "\n"), std::string::npos)
                    << f << "\n"
                    << r.server_log;
        }
}

// Each source form sends paths in the form of the receiver's walk, so nothing that the
// session just wrote is deleted again.
TEST(Delete, KeepsWhatTheSessionWroteForEverySourceForm) {
    struct Case {
        const char *src;
        const char *cwd;
        const char *stored;
    };
    const Case cases[] = {{".", "src", ""},
                          {"./", "src", ""},
                          {"src", "", "src"},
                          {"./src", "", "src"},
                          {"src/", "", "src"},
                          {"src//sub", "", "src/sub"},
                          {"./src//./sub/", "", "src/sub"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        TempTree ws;
        make_files(ws, {"src/top", "src/sub/one", "src/sub/deeper/two"});
        std::string stored = *c.stored ? std::string("dst/") + c.stored : "dst";
        make_files(ws, {stored + "/stale", stored + "/gone/old"});
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.path(c.cwd), c.src,
                                           ws.path("dst"), {"--delete"});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        std::string source = std::string(c.stored).find("sub") != std::string::npos
                                 ? ws.path("src/sub")
                                 : ws.path("src");
        EXPECT_EQ(copy_test::tree_diff(source, ws.path(stored), false), "");
    }
}

// Files the incremental check finds unchanged are not sent again, but they are the
// source's and stay; only the extra goes.
TEST(Delete, UnchangedFilesOfAnIncrementalSessionStay) {
    TempTree ws;
    make_files(ws, {"src/a", "src/sub/b"});
    CopyResult r = copy_delete(ws, {"-M"});
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    make_files(ws, {"dst/extra"});
    r = copy_delete(ws, {"--incremental"});
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    EXPECT_EQ(copy_test::list_files(ws.path("dst")), (Files{"a", "sub/b"}));
    EXPECT_NE(r.server_log.find("  Deleted: extra\n"), std::string::npos) << r.server_log;
}

// An absolute source is stored beneath the destination under its whole path.
TEST(Delete, AbsoluteSource) {
    TempTree ws;
    make_files(ws, {"src/a", "src/sub/b"});
    std::string stored = "dst" + ws.path("src");
    make_files(ws, {stored + "/stale"});
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), "/", ws.path("src") + "/",
                                       ws.path("dst"), {"--delete"});
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path(stored), false), "");
}

// Files the filters leave out still exist in the source: their receiver copies stay.
TEST(Delete, FilteredFilesAreKept) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"exclude", {"--exclude", "*.log"}},
        {"include", {"--include", "*.txt"}},
        {"max-size", {"--max-size", "20"}},
        {"min-size", {"--min-size", "25"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        make_dirs(ws, {"src/logs", "dst/logs"});
        copy_test::write_text(ws.path("src/a.txt"), "short");                     // 5 bytes
        copy_test::write_text(ws.path("src/logs/big.log"), std::string(40, 'L')); // 40 bytes
        copy_test::write_text(ws.path("dst/logs/big.log"), "receiver's own log");
        copy_test::write_text(ws.path("dst/stray"), "not in the source");
        CopyResult r = copy_delete(ws, c.args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_TRUE(exists(ws.path("dst/logs/big.log")));
        EXPECT_FALSE(exists(ws.path("dst/stray")));
    }
}

TEST(Delete, LinksOnTheReceiverAreRemovedNotFollowed) {
    TempTree ws;
    make_files(ws, {"src/keep", "outside/dir/precious", "outside/file"});
    make_dirs(ws, {"dst"});
    ASSERT_EQ(symlink(ws.path("outside/dir").c_str(), ws.path("dst/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(ws.path("outside/file").c_str(), ws.path("dst/filelink").c_str()), 0);
    CopyResult r = copy_delete(ws);
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    EXPECT_FALSE(exists(ws.path("dst/dirlink")));
    EXPECT_FALSE(exists(ws.path("dst/filelink")));
    EXPECT_TRUE(exists(ws.path("outside/dir/precious")));
    EXPECT_TRUE(exists(ws.path("outside/file")));
    EXPECT_EQ(copy_test::list_files(ws.path("dst")), Files{"keep"});
}

// A link that leads nowhere, whatever the error that says so, is passed over with a
// warning and leaves the walk complete: --delete removes an extra in the same run.
TEST(Delete, LinksThatLeadNowhereKeepTheWalkComplete) {
    const std::vector<std::vector<std::string>> modes = {{}, {"--incremental"}, {"-m"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "default" : mode[0]);
        TempTree ws;
        make_files(ws, {"src/a", "src/afile"});
        make_dirs(ws, {"dst"});
        copy_test::write_text(ws.path("dst/stray"), "not in the source");
        const std::string too_long(300, 'n'); // a component above NAME_MAX
        const struct {
            const char *name;
            std::string target;
        } links[] = {
            {"notdir", "afile/x"},                            // ENOTDIR
            {"toolong", too_long + "/x"},                     // ENAMETOOLONG
            {"missing", "nowhere"},                           // ENOENT
            {"loop1", "loop2"},           {"loop2", "loop1"}, // ELOOP
        };
        for (const auto &l : links)
            ASSERT_EQ(symlink(l.target.c_str(), ws.path(std::string("src/") + l.name).c_str()), 0);
        CopyResult r = copy_delete(ws, mode);
        EXPECT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_FALSE(exists(ws.path("dst/stray"))) << r.err << r.server_log;
        EXPECT_EQ(copy_test::list_files(ws.path("dst")), (Files{"a", "afile"}));
        for (const char *name : {"notdir", "toolong", "missing"})
            EXPECT_NE(r.err.find(std::string("Skipping ") + name +
                                 ": a symbolic link that leads nowhere"),
                      std::string::npos)
                << r.err;
        EXPECT_NE(r.err.find("Skipping loop1: a loop of symbolic links"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Could not examine"), std::string::npos) << r.err;
    }
}

// A source that cannot be read completely deletes nothing and reports a partial transfer.
TEST(Delete, IncompleteWalkDeletesNothing) {
    if (!copy_test::can_make_unreadable())
        GTEST_SKIP() << "no way to run the client without root's privileges";
    {
        // A mistyped or empty source (an unset shell variable) never wipes the receiver.
        for (const char *source : {"no-such-dir", "", "a-file"}) {
            SCOPED_TRACE(std::string("source '") + source + "'");
            TempTree ws;
            make_files(ws, {"dst/precious", "a-file"});
            CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), source,
                                               ws.path("dst"), {"--delete"});
            // Refused before connecting.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("Error: source directory "), std::string::npos) << r.err;
            EXPECT_TRUE(exists(ws.path("dst/precious")));
            EXPECT_EQ(r.server_log.find("Deleting files"), std::string::npos);
        }
    }
    {
        SCOPED_TRACE("unreadable subdirectory");
        TempTree ws;
        make_files(ws, {"src/a", "src/locked/inner", "src/later/b"});
        make_files(ws, {"dst/src/locked/inner", "dst/src/stray"});
        chmod(ws.path("src/locked").c_str(), 0);
        copy_test::CopyOptions options;
        options.unprivileged = true;
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                           ws.path("dst"), {"--delete"}, options);
        EXPECT_EQ(r.status, 2) << r.err << r.server_log;
        EXPECT_TRUE(exists(ws.path("dst/src/locked/inner")));
        EXPECT_TRUE(exists(ws.path("dst/src/stray")));
        EXPECT_TRUE(exists(ws.path("dst/src/a")));
        EXPECT_TRUE(exists(ws.path("dst/src/later/b"))); // siblings are still walked
    }
    {
        SCOPED_TRACE("unreadable file keeps its receiver copy");
        TempTree ws;
        make_files(ws, {"src/a", "src/secret", "dst/secret", "dst/stray"});
        chmod(ws.path("src/secret").c_str(), 0);
        copy_test::CopyOptions options;
        options.unprivileged = true;
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.path("src"), ".",
                                           ws.path("dst"), {"--delete"}, options);
        EXPECT_EQ(r.status, 2) << r.err << r.server_log;
        EXPECT_EQ(copy_test::read_text(ws.path("dst/secret")), "content of dst/secret");
        EXPECT_FALSE(exists(ws.path("dst/stray")));
    }
}

// The server's side of a broken manifest, spoken directly over its stdio mode.
class ManifestWire : public ::testing::Test {
  protected:
    void SetUp() override {
        make_files(ws_, {"dst/a", "dst/b"});
        ASSERT_TRUE(server_.start({"--stdio"}));
        ConfigPtr config(config_create(str_dup(PROTOCOL_VERSION), str_dup("src"),
                                       str_dup(ws_.path("dst").c_str()), true, false, false, false,
                                       false, 5, false, 0));
        ASSERT_TRUE(config);
        config->use_delete = true;
        ASSERT_TRUE(config_send(server_.fd(), config.get()));
        ASSERT_TRUE(send_status(server_.fd(), STATUS_MANIFEST));
    }
    // Waits for the end of the session; true when the server sent nothing more.
    bool server_silent() {
        server_.shutdown_write();
        Status s = STATUS_OK;
        bool answered = receive_status(server_.fd(), &s);
        io_release(server_.fd());
        server_.wait();
        return !answered;
    }
    TempTree ws_;
    corvane_test::StdioServer server_;
};

TEST_F(ManifestWire, NegativeCountDeletesNothing) {
    ASSERT_TRUE(send_int(server_.fd(), -1));
    // The server may already have ended the session and closed its end.
    signal(SIGPIPE, SIG_IGN);
    (void)send_status(server_.fd(), STATUS_FINISHED);
    EXPECT_TRUE(server_silent());
    EXPECT_TRUE(exists(ws_.path("dst/a")));
    EXPECT_TRUE(exists(ws_.path("dst/b")));
}

TEST_F(ManifestWire, IncompleteManifestDeletesNothing) {
    ASSERT_TRUE(send_int(server_.fd(), 3));
    ASSERT_TRUE(send_str(server_.fd(), "a"));
    EXPECT_TRUE(server_silent());
    EXPECT_TRUE(exists(ws_.path("dst/a")));
    EXPECT_TRUE(exists(ws_.path("dst/b")));
}

TEST_F(ManifestWire, StatusOtherThanFinishedIsAnsweredWithError) {
    ASSERT_TRUE(send_int(server_.fd(), 1));
    ASSERT_TRUE(send_str(server_.fd(), "a"));
    ASSERT_TRUE(send_status(server_.fd(), STATUS_NEXT));
    Status s = STATUS_OK;
    ASSERT_TRUE(receive_status(server_.fd(), &s));
    EXPECT_EQ(s, STATUS_ERROR);
    io_release(server_.fd());
    server_.wait();
    EXPECT_NE(server_.log().find("Did not receive FINISHED Status"), std::string::npos);
    EXPECT_TRUE(exists(ws_.path("dst/a")));
    EXPECT_FALSE(exists(ws_.path("dst/b"))); // the deletion ran before the check
}

// A test peer that drives corvane-server --stdio through a --delete session, the way a
// client does, with whatever manifest the test gives it. launcher is put before the
// server (prlimit, setpriv) with its arguments.
class DeletePeer {
  public:
    bool open(const std::string &root, bool threads, bool save = true,
              const std::vector<std::string> &launcher = {}) {
        std::string binary = launcher.empty() ? corvane_test::server_binary() : launcher[0];
        std::vector<std::string> args;
        if (!launcher.empty()) {
            args.assign(launcher.begin() + 1, launcher.end());
            args.push_back(corvane_test::server_binary());
        }
        args.insert(args.end(), server_args.begin(), server_args.end());
        args.insert(args.end(), {"-v", "--stdio"});
        if (!server_.start(args, binary))
            return false;
        ConfigPtr config(config_create(str_dup(PROTOCOL_VERSION), str_dup("src"),
                                       str_dup(root.c_str()), save, threads, false, false, false, 0,
                                       false, 0));
        if (!config)
            return false;
        config->use_delete = true;
        return config_send(server_.fd(), config.get());
    }
    bool next(const std::string &path, const std::string &content) {
        FilePtr f(file_test::memory_file(path, content));
        return f && send_status(server_.fd(), STATUS_NEXT) &&
               file_send_single_calls(f.get(), server_.fd(), false, 0, true);
    }
    bool manifest(const std::vector<std::string> &entries) {
        if (!send_status(server_.fd(), STATUS_MANIFEST) ||
            !send_int(server_.fd(), static_cast<int>(entries.size())))
            return false;
        for (const auto &e : entries)
            if (!send_str(server_.fd(), e.c_str()))
                return false;
        return true;
    }
    // Sends FINISHED and returns the answer (-1: none). With expect_clean the server must
    // take FINISHED and end with status 0.
    Status finish(bool expect_clean = true) {
        Status answer = -1;
        bool sent = send_status(server_.fd(), STATUS_FINISHED) && io_flush(server_.fd());
        if (!receive_status(server_.fd(), &answer))
            answer = -1;
        io_release(server_.fd());
        int status = server_.wait();
        if (expect_clean) {
            EXPECT_TRUE(sent);
            EXPECT_EQ(status, 0) << server_.log();
        }
        return answer;
    }
    std::string log() const { return server_.log(); }

    std::vector<std::string> server_args; // given to the server before --stdio

  private:
    corvane_test::StdioServer server_;
};

// The pipelined receiver and the single-threaded loop must behave alike.
const bool kThreadModes[] = {false, true};

// Two trees backed up into one destination, an empty source, and markers the receiver
// must refuse. Before each case the destination holds top, docs/a, docs/old, photos/p1,
// photos/sub/stale and ln -> ../outside.
TEST(DeleteMarkers, DeletionStaysInTheTransferredTree) {
    struct Case {
        const char *name;
        Files sent;
        Files manifest;
        Files after;     // files and links beneath dst afterwards
        Files kept_dirs; // directories that must still be there
        Status answer;
    };
    const Files untouched = {"docs/a", "docs/old", "ln", "photos/p1", "photos/sub/stale", "top"};
    const Case cases[] = {
        {"a second tree keeps the first",
         {"photos/p1", "photos/p2"},
         {"photos/p1", "photos/p2", "photos/"},
         {"docs/a", "docs/old", "ln", "photos/p1", "photos/p2", "top"},
         {},
         STATUS_OK},
        {"an empty source keeps its siblings and its own directory",
         {},
         {"photos/"},
         {"docs/a", "docs/old", "ln", "top"},
         {"photos"},
         STATUS_OK},
        {"without markers the whole root is mirrored", {"a"}, {"a"}, {"a"}, {}, STATUS_OK},
        {"a marker through a link removes nothing", {}, {"ln/"}, untouched, {}, STATUS_ERROR},
        {"markers that leave the root remove nothing",
         {},
         {"../", "../dst/photos/"},
         untouched,
         {},
         STATUS_ERROR},
    };
    for (bool threads : kThreadModes)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(threads ? "pipeline" : "single-threaded");
            TempTree ws;
            make_files(ws, {"dst/top", "dst/docs/a", "dst/docs/old", "dst/photos/p1",
                            "dst/photos/sub/stale", "outside/victim"});
            ASSERT_EQ(symlink("../outside", ws.path("dst/ln").c_str()), 0);
            DeletePeer peer;
            ASSERT_TRUE(peer.open(ws.path("dst"), threads));
            for (const auto &f : c.sent)
                ASSERT_TRUE(peer.next(f, "content of src/" + f));
            ASSERT_TRUE(peer.manifest(c.manifest));
            EXPECT_EQ(peer.finish(), c.answer) << peer.log();
            EXPECT_EQ(copy_test::list_files(ws.path("dst")), c.after) << peer.log();
            for (const auto &f : c.sent)
                EXPECT_EQ(copy_test::read_text(ws.path("dst/" + f)), "content of src/" + f);
            for (const auto &d : c.kept_dirs)
                EXPECT_TRUE(exists(ws.path("dst/" + d))) << d;
            EXPECT_EQ(copy_test::list_files(ws.path("outside")), Files{"victim"});
            if (c.answer == STATUS_ERROR) {
                EXPECT_NE(peer.log().find("Refusing the deletion marker"), std::string::npos)
                    << peer.log();
            }
        }
}

// Deep trees: LEVELS nested directories below dst/deep ("deep/d/d/..."), made and
// examined by descriptors because their paths are far longer than PATH_MAX.
constexpr int LEVELS = 20000;

std::string deep_rel(int levels) {
    std::string rel = "deep";
    for (int i = 1; i < levels; i++)
        rel += "/d";
    return rel;
}

// Makes dst/deep with LEVELS levels; the deepest holds `keep` and `extra`, the middle one
// `mid`.
void make_deep_tree(const std::string &dst) {
    int fd = open(dst.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < LEVELS; level++) {
        const char *name = level == 0 ? "deep" : "d";
        ASSERT_EQ(mkdirat(fd, name, 0755), 0) << level;
        int sub = openat(fd, name, O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(sub, 0) << level;
        fd = sub;
        const char *files[] = {level == LEVELS / 2 ? "mid" : nullptr,
                               level == LEVELS - 1 ? "keep" : nullptr,
                               level == LEVELS - 1 ? "extra" : nullptr};
        for (const char *f : files)
            if (f)
                close(openat(fd, f, O_WRONLY | O_CREAT, 0644));
    }
    close(fd);
}

// Whether dst/<rel> exists, looked up one component at a time.
bool exists_deep(const std::string &dst, const std::string &rel) {
    int fd = open(dst.c_str(), O_RDONLY | O_DIRECTORY);
    size_t start = 0;
    while (fd >= 0) {
        size_t slash = rel.find('/', start);
        std::string name = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        if (slash == std::string::npos) {
            struct stat st;
            bool found = fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            close(fd);
            return found;
        }
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = sub;
        start = slash + 1;
    }
    return false;
}

// A tree 20,000 levels deep is walked completely by a server limited to 32 descriptors.
// Its bottom file has a path far longer than a manifest entry may be (4096 bytes): a
// manifest naming it is refused at that entry and removes nothing; a session that names
// nothing in the tree removes all of it.
TEST(DeleteWalk, DeepTreeUnderALowDescriptorLimit) {
    signal(SIGPIPE, SIG_IGN); // the server stops reading at the refused entry
    TempTree ws;
    make_dirs(ws, {"dst"});
    make_files(ws, {"dst/top"});
    make_deep_tree(ws.path("dst"));
    const std::string bottom = deep_rel(LEVELS);
    const std::vector<std::string> limit = {"/usr/bin/prlimit", "--nofile=32", "--"};
    {
        SCOPED_TRACE("an entry past the bound, single-threaded");
        DeletePeer peer;
        ASSERT_TRUE(peer.open(ws.path("dst"), false, true, limit));
        (void)peer.manifest({"top", bottom + "/keep"});
        EXPECT_NE(peer.finish(false), STATUS_OK);
        EXPECT_NE(peer.log().find("Refusing a string of " + std::to_string(bottom.size() + 5) +
                                  " bytes (at most 4096)"),
                  std::string::npos)
            << peer.log().substr(0, 2000);
        EXPECT_NE(peer.log().find("Incomplete manifest, nothing deleted"), std::string::npos);
        EXPECT_TRUE(exists_deep(ws.path("dst"), bottom + "/keep"));
        EXPECT_TRUE(exists_deep(ws.path("dst"), bottom + "/extra"));
    }
    {
        SCOPED_TRACE("removing everything below, pipelined");
        DeletePeer peer;
        ASSERT_TRUE(peer.open(ws.path("dst"), true, true, limit));
        ASSERT_TRUE(peer.manifest({"top"}));
        EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log().substr(0, 2000);
        EXPECT_EQ(copy_test::list_files(ws.path("dst")), Files{"top"});
        EXPECT_FALSE(exists(ws.path("dst/deep")));
    }
    // The workspace's own clean-up cannot go below PATH_MAX; rm can.
    if (exists(ws.path("dst/deep")))
        (void)corvane_test::run_program({"rm", "-rf", ws.path("dst/deep")});
}

// Under descriptor limits from too few to plenty, every session either removes every
// extra and answers OK, or names each directory it could not open ("Too many open
// files"), keeps everything beneath it, still removes the extras elsewhere and answers
// ERROR. Both outcomes must occur over the range.
TEST(DeleteWalk, DescriptorLimitIsReported) {
    const Files extras = {"stray", "a/extra1", "a/b/extra2", "a/b/c/extra3"};
    bool saw_ok = false, saw_error = false;
    // A server that could not start, or died for want of descriptors, is not written to.
    signal(SIGPIPE, SIG_IGN);
    for (int limit = 4; limit <= 24; limit++) {
        SCOPED_TRACE("--nofile=" + std::to_string(limit));
        TempTree ws;
        make_files(ws, {"dst/keep"});
        for (const auto &f : extras)
            make_files(ws, {"dst/" + f});
        DeletePeer peer;
        // Too few descriptors for the server to start at all, or to get as far as the walk:
        // nothing to judge.
        if (!peer.open(ws.path("dst"), false, true,
                       {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), "--"}) ||
            !peer.manifest({"keep"}))
            continue;
        Status answer = peer.finish(false);
        const std::string log = peer.log();
        if (answer == -1 && log.find("Deleting files") == std::string::npos)
            continue;
        EXPECT_TRUE(exists(ws.path("dst/keep")));
        // The directories the walk reported ("" for the root itself).
        std::vector<std::string> unwalked;
        const std::string prefix = "Cannot walk directory " + ws.path("dst");
        const std::string suffix = ": Too many open files; nothing";
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
            size_t end = log.find(suffix, at);
            ASSERT_NE(end, std::string::npos) << log;
            std::string rel = log.substr(at + prefix.size(), end - at - prefix.size());
            unwalked.push_back(rel.empty() ? rel : rel.substr(1));
        }
        if (answer == STATUS_OK) {
            saw_ok = true;
            EXPECT_TRUE(unwalked.empty()) << log;
        } else {
            EXPECT_EQ(answer, STATUS_ERROR) << log;
            saw_error = true;
            EXPECT_FALSE(unwalked.empty()) << log;
        }
        for (const auto &f : extras) {
            bool beneath_unwalked = false;
            for (const auto &dir : unwalked)
                beneath_unwalked = beneath_unwalked || dir.empty() || f.rfind(dir + "/", 0) == 0;
            EXPECT_EQ(exists(ws.path("dst/" + f)), beneath_unwalked) << f << "\n" << log;
        }
    }
    EXPECT_TRUE(saw_ok);
    EXPECT_TRUE(saw_error);
}

// Under "--root DIR" the walk runs beneath DIR like every other receiving operation: the
// session's root is DIR/<dest>, an empty root is removed but DIR itself never is.
TEST(DeleteWalk, BeneathTheRootConfinement) {
    for (bool threads : kThreadModes) {
        SCOPED_TRACE(threads ? "pipeline" : "single-threaded");
        TempTree ws;
        make_files(ws, {"jail/b/keep", "jail/b/extra", "jail/e/extra", "jail/other"});
        {
            DeletePeer peer;
            peer.server_args = {"--root", ws.path("jail")};
            ASSERT_TRUE(peer.open("/b", threads));
            ASSERT_TRUE(peer.manifest({"keep"}));
            EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        }
        {
            DeletePeer peer;
            peer.server_args = {"--root", ws.path("jail")};
            ASSERT_TRUE(peer.open("e", threads));
            ASSERT_TRUE(peer.manifest({}));
            EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        }
        EXPECT_EQ(copy_test::list_files(ws.path("jail")), (Files{"b/keep", "other"}));
        EXPECT_FALSE(exists(ws.path("jail/e")));
        {
            // The destination "/" is DIR itself: emptied, but kept.
            DeletePeer peer;
            peer.server_args = {"--root", ws.path("jail")};
            ASSERT_TRUE(peer.open("/", threads));
            ASSERT_TRUE(peer.manifest({}));
            EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        }
        EXPECT_EQ(copy_test::list_files(ws.path("jail")), Files{});
        EXPECT_TRUE(exists(ws.path("jail")));
    }
}

// A directory the walk cannot open is named in the log, answers ERROR, and keeps
// everything beneath it; its siblings are still walked.
TEST(DeleteWalk, UnreadableDirectoryIsReportedAndKept) {
    if (!copy_test::can_make_unreadable())
        GTEST_SKIP() << "no way to run the server without root's privileges";
    for (bool threads : kThreadModes) {
        SCOPED_TRACE(threads ? "pipeline" : "single-threaded");
        TempTree ws;
        make_files(ws, {"dst/keep", "dst/stray", "dst/locked/inner", "dst/later/extra"});
        std::vector<std::string> launcher;
        if (geteuid() == 0) {
            // The server runs as nobody, who must own what it is to remove.
            for (const char *p : {"dst", "dst/keep", "dst/stray", "dst/locked", "dst/locked/inner",
                                  "dst/later", "dst/later/extra"})
                ASSERT_EQ(chown(ws.path(p).c_str(), 65534, 65534), 0) << p;
            launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        ASSERT_EQ(chmod(ws.path("dst/locked").c_str(), 0), 0);
        DeletePeer peer;
        ASSERT_TRUE(peer.open(ws.path("dst"), threads, true, launcher));
        ASSERT_TRUE(peer.manifest({"keep"}));
        EXPECT_EQ(peer.finish(), STATUS_ERROR) << peer.log();
        ASSERT_EQ(chmod(ws.path("dst/locked").c_str(), 0755), 0);
        EXPECT_EQ(copy_test::list_files(ws.path("dst")), (Files{"keep", "locked/inner"}));
        EXPECT_FALSE(exists(ws.path("dst/later")));
        EXPECT_NE(peer.log().find("Cannot walk directory " + ws.path("dst/locked") +
                                  ": Permission denied; nothing beneath it is removed"),
                  std::string::npos)
            << peer.log();
    }
}

// A session that does not save the files it receives never deletes anything.
TEST(DeleteWalk, NoDeletionWithoutSaving) {
    for (bool threads : kThreadModes) {
        SCOPED_TRACE(threads ? "pipeline" : "single-threaded");
        TempTree ws;
        make_files(ws, {"dst/a", "dst/b"});
        DeletePeer peer;
        ASSERT_TRUE(peer.open(ws.path("dst"), threads, false));
        ASSERT_TRUE(peer.next("a", "new a"));
        ASSERT_TRUE(peer.manifest({"a"}));
        EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        EXPECT_EQ(copy_test::list_files(ws.path("dst")), (Files{"a", "b"}));
        EXPECT_EQ(copy_test::read_text(ws.path("dst/a")), "content of dst/a");
        EXPECT_NE(peer.log().find("Not deleting files beneath " + ws.path("dst") +
                                  ": the session does not save to disk"),
                  std::string::npos)
            << peer.log();
        EXPECT_EQ(peer.log().find("Deleting files not in manifest"), std::string::npos);
    }
}

// Whether some line of log matches pattern, where each "#" stands for a run of digits;
// the numbers of the first matching line go to *numbers.
bool log_has_line(const std::string &log, const std::string &pattern,
                  std::vector<unsigned long> *numbers = nullptr) {
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        for (size_t from = 0;
             (from = line.find(pattern.substr(0, pattern.find('#')), from)) != std::string::npos;
             from++) {
            std::vector<unsigned long> found;
            size_t l = from, p = 0;
            while (p < pattern.size() && l < line.size()) {
                if (pattern[p] == '#') {
                    size_t digits = l;
                    while (digits < line.size() &&
                           std::isdigit(static_cast<unsigned char>(line[digits])))
                        digits++;
                    if (digits == l)
                        break;
                    found.push_back(std::stoul(line.substr(l, digits - l)));
                    l = digits;
                    p++;
                } else if (pattern[p] == line[l]) {
                    l++;
                    p++;
                } else {
                    break;
                }
            }
            if (p == pattern.size()) {
                if (numbers)
                    *numbers = found;
                return true;
            }
        }
    }
    return false;
}

// The server's line at the end of each session: who, where, and what came of it (in
// stdio mode with -v only; the peer then also names the SSH client when the
// environment has one, so only the rest of the line is matched).
TEST(SessionLog, OneLinePerSession) {
    for (bool threads : kThreadModes) {
        SCOPED_TRACE(threads ? "pipeline" : "single-threaded");
        TempTree ws;
        make_files(ws, {"dst/old"});
        DeletePeer peer;
        ASSERT_TRUE(peer.open(ws.path("dst"), threads));
        ASSERT_TRUE(peer.next("new", std::string(1000, 'n')));
        ASSERT_TRUE(peer.next("../escape", "refused"));
        ASSERT_TRUE(peer.manifest({"new"}));
        EXPECT_EQ(peer.finish(), STATUS_ERROR);
        std::vector<unsigned long> numbers;
        ASSERT_TRUE(log_has_line(peer.log(),
                                 " into " + ws.path("dst") +
                                     " ended: 1 files saved, 0 unchanged, 1 failed, 1 deleted, "
                                     "# bytes received, #.# s, result ERROR",
                                 &numbers))
            << peer.log();
        EXPECT_GT(numbers.at(0), 1000u);
    }
    {
        SCOPED_TRACE("tcp");
        TempTree ws;
        make_files(ws, {"src/a", "src/sub/b", "dst/extra"});
        copy_test::Receiver receiver = copy_test::tcp_receiver();
        receiver.server_args = {"-v"};
        CopyResult r =
            copy_test::run_copy(receiver, ws.path("src"), ".", ws.path("dst"), {"--delete"});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_TRUE(log_has_line(r.server_log,
                                 "Session from 127.0.0.1:# into " + ws.path("dst") +
                                     " ended: 2 files saved, 0 unchanged, 0 failed, 1 deleted, "
                                     "# bytes received, #.# s, result OK"))
            << r.server_log;
    }
}

} // namespace
