// Changes within one second through the real programs: the 1.4.0 batched check compares
// modification times to the nanosecond (a 1.3.0 server keeps comparing seconds), a
// tree copied right after it was written is skipped on the next run, and a file
// rewritten while it is sent never leaves a copy that a later run takes for unchanged.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

// How many -i lines of r say what.
// The itemized lines of files that say what (directories, whose lines end in "/", are
// left out: a 1.4.0 session itemizes them too).
int itemized(const CopyResult &r, const std::string &what) {
    std::istringstream lines(r.out);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.rfind(what + " ", 0) == 0 && line.back() != '/';
    return n;
}

void set_mtime(const std::string &path, time_t sec, long nsec) {
    timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0));
}

timespec mtime_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mtim;
}

struct Session {
    const char *name;
    std::vector<std::string> server_args;
    std::vector<std::string> client_args;
    bool nanoseconds; // the session compares nanoseconds
};

void PrintTo(const Session &session, std::ostream *os) { *os << session.name; }

class SameSecond : public ::testing::TestWithParam<Session> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::create_directories(ws_.path("src")));
        ASSERT_TRUE(server_.start(GetParam().server_args)) << server_.log();
    }
    CopyResult sync(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args = GetParam().client_args;
        args.insert(args.end(), {"--server-port", std::to_string(server_.port()), "--incremental",
                                 "-M", "-i", "--save-to-disk"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"src", ws_.path("dst")});
        return copy_test::run_client(args, ws_.root());
    }
    TempTree ws_;
    corvane_test::ServerProcess server_;
};

// A file changed within the second of its time, same size, other nanoseconds: a 1.4.0
// session sends it (with --delta too), a 1.3.0 server keeps the old copy as before. A
// change of the nanoseconds alone reaches the copy's time with -M; a time of whole
// seconds on either side is compared by its seconds.
TEST_P(SameSecond, NanosecondsOfTheTimeDecide) {
    const bool nanoseconds = GetParam().nanoseconds;
    const std::string src = ws_.path("src/f"), copy = ws_.path("dst/src/f");
    const std::string big_src = ws_.path("src/big"), big_copy = ws_.path("dst/src/big");
    // Times well in the past: the copies are saved long after them, as after any
    // ordinary backup, so an older server's racily-clean rule does not resend them.
    const time_t second = 1600000000;
    std::string big(100000, 'b');
    copy_test::write_text(src, "version one");
    copy_test::write_text(big_src, big);
    set_mtime(src, second, 100);
    set_mtime(big_src, second, 100);
    CopyResult r = sync({"--delta"});
    ASSERT_EQ(0, r.status) << r.err << server_.log();
    ASSERT_EQ(2, itemized(r, "sent")) << r.out;

    copy_test::write_text(src, "version two");
    big[50000] = 'X';
    copy_test::write_text(big_src, big);
    set_mtime(src, second, 200);
    set_mtime(big_src, second, 200);
    r = sync({"--delta"});
    ASSERT_EQ(0, r.status) << r.err << server_.log();
    if (nanoseconds) {
        EXPECT_EQ(1, itemized(r, "sent")) << r.out;
        EXPECT_EQ(1, itemized(r, "delta")) << r.out;
        EXPECT_EQ("version two", copy_test::read_text(copy));
        EXPECT_EQ(big, copy_test::read_text(big_copy));
        EXPECT_EQ(200, mtime_of(copy).tv_nsec);
    } else {
        EXPECT_EQ(2, itemized(r, "unchanged")) << r.out;
        EXPECT_EQ("version one", copy_test::read_text(copy));
        EXPECT_EQ(100, mtime_of(copy).tv_nsec);
    }

    // The time alone moves by nanoseconds.
    set_mtime(src, second, 300);
    r = sync();
    ASSERT_EQ(0, r.status) << r.err << server_.log();
    EXPECT_EQ(nanoseconds ? 1 : 0, itemized(r, "sent")) << r.out;
    EXPECT_EQ(nanoseconds ? 300 : 100, mtime_of(copy).tv_nsec);
    EXPECT_EQ(nanoseconds ? "version two" : "version one", copy_test::read_text(copy));

    // The source keeps whole seconds now: seconds are compared.
    set_mtime(src, second, 0);
    r = sync();
    ASSERT_EQ(0, r.status) << r.err << server_.log();
    EXPECT_EQ(0, itemized(r, "sent")) << r.out;
    EXPECT_EQ(2, itemized(r, "unchanged")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Sessions, SameSecond,
                         ::testing::Values(Session{"v14", {}, {}, true},
                                           Session{"v14_threads", {}, {"-m"}, true},
                                           Session{"v13", {"--protocol", "1.3.0"}, {}, false}),
                         [](const ::testing::TestParamInfo<Session> &param_info) {
                             return std::string(param_info.param.name);
                         });

// A tree copied right after it was written (within the second of its times) is skipped
// whole by the next run at once: the sender waited out the times' granularity before it
// read each file, so no copy needs a racily-clean resend.
TEST(FreshTree, CopiedRightAfterItWasWrittenIsANoOpNext) {
    for (const char *mode : {"", "-m"}) {
        SCOPED_TRACE(*mode ? mode : "single-threaded");
        TempTree ws;
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        constexpr int FILES = 60;
        for (int i = 0; i < FILES; i++) {
            std::string dir = ws.path("src/d" + std::to_string(i % 4));
            fs::create_directories(dir);
            if (i % 10 == 0)
                copy_test::write_pattern_file(dir + "/f" + std::to_string(i), 70000, i);
            else
                copy_test::write_text(dir + "/f" + std::to_string(i), "file " + std::to_string(i));
        }
        std::vector<std::string> args{
            "--server-port", std::to_string(server.port()), "--incremental", "--delta", "-M", "-i",
            "--save-to-disk"};
        if (*mode)
            args.insert(args.begin(), mode);
        args.insert(args.end(), {"src", ws.path("dst")});
        CopyResult first = copy_test::run_client(args, ws.root());
        ASSERT_EQ(0, first.status) << first.err << server.log();
        ASSERT_EQ(FILES, itemized(first, "sent")) << first.out;
        CopyResult next = copy_test::run_client(args, ws.root());
        ASSERT_EQ(0, next.status) << next.err << server.log();
        EXPECT_EQ(FILES, itemized(next, "unchanged")) << next.out;
        EXPECT_EQ(0, itemized(next, "sent") + itemized(next, "delta")) << next.out;
        EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), true), "");
    }
}

// The sender reads a file whose time lies within the granularity of the moment only
// once that has passed: a time of whole seconds (as a file system that keeps only
// seconds gives) set to the current second is read two seconds after it at the
// earliest, so its copy is saved (its status-change time) no sooner. The receiver would
// not see a change made within that second after an earlier read.
TEST(SenderWait, AFileOfThisSecondIsReadOnceItsSecondsHavePassed) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    copy_test::write_text(ws.path("src/now"), "written this second");
    const time_t second = time(nullptr);
    set_mtime(ws.path("src/now"), second, 0);
    CopyResult r =
        copy_test::run_client({"--server-port", std::to_string(server.port()), "--incremental",
                               "-M", "-i", "--save-to-disk", "src", ws.path("dst")},
                              ws.root());
    ASSERT_EQ(0, r.status) << r.err << server.log();
    ASSERT_EQ(1, itemized(r, "sent")) << r.out;
    struct stat copy {};
    ASSERT_EQ(0, stat(ws.path("dst/src/now").c_str(), &copy));
    // The file times come from a clock that may lag by a scheduler tick: 1.9 s at least.
    const int64_t saved_ns =
        static_cast<int64_t>(copy.st_ctim.tv_sec) * 1000000000 + copy.st_ctim.tv_nsec;
    EXPECT_GE(saved_ns, static_cast<int64_t>(second) * 1000000000 + 1900000000);
    EXPECT_EQ(second, copy.st_mtim.tv_sec);
}

// A file rewritten in place (same size, new bytes) without pause while runs send it:
// whatever those runs left, once the writing stops the next run leaves an exact copy,
// and the run after it finds it unchanged. A run that saw the file change while it read
// it says so and ends with status 2.
TEST(RewrittenWhileSent, NoCopyIsTakenForUnchanged) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    const std::string path = ws.path("src/busy");
    constexpr size_t SIZE = size_t{16} << 20;
    copy_test::write_pattern_file(path, SIZE, 1);
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    auto sync = [&](bool delta) {
        std::vector<std::string> args{
            "--server-port", std::to_string(server.port()), "--incremental", "-M", "-i",
            "--save-to-disk"};
        if (delta)
            args.push_back("--delta");
        args.insert(args.end(), {"src", ws.path("dst")});
        return copy_test::run_client(args, ws.root());
    };
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        std::string block(4096, 'w');
        for (unsigned n = 0; !stop.load(); n++) {
            block[0] = static_cast<char>(n);
            block[1] = static_cast<char>(n >> 8);
            off_t offset = static_cast<off_t>((n * 2654435761u) % (SIZE / 4096)) * 4096;
            if (pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(4096))
                break;
        }
        close(fd);
    });
    int changed_runs = 0;
    for (int run = 0; run < 6; run++) {
        CopyResult r = sync(run % 2 == 1);
        EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status << r.err << server.log();
        if (r.err.find("changed while it was read") != std::string::npos) {
            EXPECT_EQ(2, r.status) << r.err;
            EXPECT_EQ(1, itemized(r, "changed")) << r.out;
            changed_runs++;
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_GT(changed_runs, 0) << "no run saw the file change while it read it";

    CopyResult settled = sync(true);
    ASSERT_EQ(0, settled.status) << settled.err << server.log();
    EXPECT_EQ(0, itemized(settled, "unchanged")) << settled.out;
    ASSERT_TRUE(copy_test::read_text(path) == copy_test::read_text(ws.path("dst/src/busy")));
    CopyResult again = sync(true);
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ(1, itemized(again, "unchanged")) << again.out;
}

} // namespace
