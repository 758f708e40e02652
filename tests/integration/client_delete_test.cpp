// --delete end to end: the receiver keeps exactly what the source has (including files
// the filters leave out), never follows links out of its root, and deletes nothing when
// the source could not be read completely or the manifest is broken.
#include "support/copy_fixture.h"
#include "support/server_process.h"

#include "shared/config.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using copy_test::Workspace;
using Files = std::vector<std::string>;

void make_dirs(const Workspace &ws, const std::vector<std::string> &dirs) {
    for (const auto &d : dirs)
        ASSERT_TRUE(mkdir_r(ws.path(d).c_str()));
}

void make_files(const Workspace &ws, const std::vector<std::string> &files) {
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
CopyResult copy_delete(const Workspace &ws, const std::vector<std::string> &extra = {}) {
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
            Workspace ws;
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
        Workspace ws;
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
    Workspace ws;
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
    Workspace ws;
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
        Workspace ws;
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
    Workspace ws;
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

// A source that cannot be read completely deletes nothing and reports a partial transfer.
TEST(Delete, IncompleteWalkDeletesNothing) {
    if (!copy_test::can_make_unreadable())
        GTEST_SKIP() << "no way to run the client without root's privileges";
    {
        // A mistyped or empty source (an unset shell variable) never wipes the receiver.
        for (const char *source : {"no-such-dir", "", "a-file"}) {
            SCOPED_TRACE(std::string("source '") + source + "'");
            Workspace ws;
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
        Workspace ws;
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
        Workspace ws;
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
    Workspace ws_;
    corvane_test::StdioServer server_;
};

TEST_F(ManifestWire, NegativeCountDeletesNothing) {
    ASSERT_TRUE(send_int(server_.fd(), -1));
    ASSERT_TRUE(send_status(server_.fd(), STATUS_FINISHED));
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

} // namespace
