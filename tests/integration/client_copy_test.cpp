// End-to-end copies of a real tree with corvane and corvane-server over 127.0.0.1, in
// every sending mode, with and without metadata, over TCP and TLS.
#include "support/client_mode.h"
#include "support/copy_fixture.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

constexpr uint64_t LARGE_FILE_SIZE = 100ULL << 20;

struct ModeCase {
    const char *name;
    std::vector<std::string> args;
};

const ModeCase kModes[] = {
    {"default", {}},
    {"chunks", {"-s"}},
    {"compression_3", {"-c", "3"}},
    {"chunks_compression_19", {"-s", "-c", "19"}},
    {"sendfile", {"-f"}},
    // A limit far above loopback speed: the limiter runs on every piece but costs no time.
    {"bwlimit", {"--bwlimit", "4194304"}},
};

enum class Transport { TCP, TLS };

// Readable parameters in the test list (and so in ctest's names).
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(Transport t, std::ostream *os) { *os << (t == Transport::TLS ? "tls" : "tcp"); }

// The same cases run over plain TCP and over TLS (with certificates made for the test).
class CopyModes : public ::testing::TestWithParam<std::tuple<Transport, ModeCase>> {
  protected:
    // The tree with its large file is built once for all the cases (each runs in a
    // process of its own) and only read.
    static void SetUpTestSuite() {
        tree_root_ = copy_test::shared_real_tree(CORVANE_BINARY_DIR "/test-cache", LARGE_FILE_SIZE);
        work_ = new TempTree();
        mkdir(work_->path("certs").c_str(), 0755);
        certs_ok_ = transport_test::make_tls_certs(work_->path("certs"), &certs_, &certs_error_);
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
    }
    static copy_test::Receiver receiver(Transport transport) {
        copy_test::Receiver r = copy_test::tcp_receiver();
        if (transport == Transport::TLS) {
            r.name = "tls";
            r.server_args = {"--tls",           "--cert", certs_.server_cert, "--key",
                             certs_.server_key, "--ca",   certs_.ca};
            r.client_args = {"--tls",           "--cert", certs_.client_cert, "--key",
                             certs_.client_key, "--ca",   certs_.ca};
        }
        return r;
    }
    static std::string tree_root_;
    static TempTree *work_;
    static transport_test::TlsCerts certs_;
    static bool certs_ok_;
    static std::string certs_error_;
};

std::string CopyModes::tree_root_;
TempTree *CopyModes::work_ = nullptr;
transport_test::TlsCerts CopyModes::certs_;
bool CopyModes::certs_ok_ = false;
std::string CopyModes::certs_error_;

TEST_P(CopyModes, CopiesTreeExactlyWithAndWithoutMetadata) {
    Transport transport = std::get<0>(GetParam());
    const ModeCase &c = std::get<1>(GetParam());
    ASSERT_FALSE(tree_root_.empty()) << "the shared source tree could not be made";
    if (transport == Transport::TLS) {
        ASSERT_TRUE(certs_ok_) << certs_error_;
    }
    for (bool metadata : {false, true}) {
        SCOPED_TRACE(metadata ? "with -M" : "without -M");
        TempTree out;
        std::vector<std::string> args = c.args;
        if (metadata)
            args.push_back("-M");
        CopyResult r =
            copy_test::run_copy(receiver(transport), tree_root_, "src", out.path("dst"), args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_EQ(copy_test::tree_diff(tree_root_ + "/src", out.path("dst/src"), metadata), "");
    }
}

// Every mode over TCP and TLS, except -f over TLS: the command line refuses it (the
// kernel copy would bypass TLS), and the refusal has its own test.
std::vector<std::tuple<Transport, ModeCase>> copy_mode_cases() {
    std::vector<std::tuple<Transport, ModeCase>> cases;
    for (Transport transport : {Transport::TCP, Transport::TLS})
        for (const ModeCase &mode : kModes)
            if (!(transport == Transport::TLS && std::string(mode.name) == "sendfile"))
                cases.emplace_back(transport, mode);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CopyModes, ::testing::ValuesIn(copy_mode_cases()),
    [](const ::testing::TestParamInfo<std::tuple<Transport, ModeCase>> &param_info) {
        return std::string(std::get<0>(param_info.param) == Transport::TLS ? "tls_" : "tcp_") +
               std::get<1>(param_info.param).name;
    });

// The rate limit really slows the transfer: 600 KiB at 200 KB/s, with one second's worth
// in the bucket at the start, needs about two seconds.
TEST(CopyBwlimit, LimitsTheRate) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_pattern_file(ws.path("src/a.bin"), 300 * 1024, 1);
    copy_test::write_pattern_file(ws.path("src/b.bin"), 300 * 1024, 2);
    auto begin = std::chrono::steady_clock::now();
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"--bwlimit", "200", "-M"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), true), "");
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 30.0);
}

// A large file of a plain session is sent in pieces, never loaded whole: the copy works
// with an address space smaller than the file.
TEST(CopyLarge, PlainSessionStreamsLargeFiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit";
#else
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit is not installed";
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_pattern_file(ws.path("src/huge.bin"), 160ULL << 20, 11);
    copy_test::Receiver limited = copy_test::tcp_receiver();
    CopyResult r = copy_test::run_copy(limited, ws.root(), "src", ws.path("dst"), {},
                                       copy_test::CopyOptions{false, 300, "--as=134217728"});
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), false), "");
#endif
}

// Every source form lands its files at the same place beneath the destination.
TEST(CopyPaths, SourceFormsGiveThePlainPaths) {
    struct PathCase {
        const char *src;
        const char *cwd_rel; // where corvane runs, below the workspace
        const char *stored;  // where the files land, below dst
    };
    const PathCase cases[] = {
        {"src", "", "src"},   {"./src", "", "src"},        {"src/", "", "src"},
        {"src//", "", "src"}, {"./src/./", "", "src"},     {".", "src", ""},
        {"./", "src", ""},    {"src//sub", "", "src/sub"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.src);
        TempTree ws;
        copy_test::make_real_tree(ws.path("src/sub"), 0);
        copy_test::write_text(ws.path("src/top.txt"), "top");
        std::string dst = ws.path("dst");
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), ws.path(c.cwd_rel), c.src, dst, {"-n"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The listing shows the wire paths: never "./", "//" or a trailing "/.".
        EXPECT_EQ(r.out.find("./"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("//"), std::string::npos) << r.out;

        r = copy_test::run_copy(copy_test::tcp_receiver(), ws.path(c.cwd_rel), c.src, dst, {});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        std::string source =
            std::string(c.stored) == "src/sub" ? ws.path("src/sub") : ws.path("src");
        std::string landed = *c.stored ? dst + "/" + c.stored : dst;
        EXPECT_EQ(copy_test::tree_diff(source, landed, false), "");
    }
}

TEST(CopyPaths, DotDotInTheSourceIsRefused) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    for (const char *src : {"..", "src/..", "src/../src", "../x"}) {
        SCOPED_TRACE(src);
        CopyResult r = copy_test::run_client({"-n", src, ws.path("dst")}, ws.path("src"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("must not contain '..'"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A file that cannot be read is left out, the others arrive, and the exit status says
// that the transfer was partial.
TEST(CopyPartial, UnreadableFileIsLeftOutWithStatus2) {
    if (!copy_test::can_make_unreadable())
        GTEST_SKIP() << "no way to run the client without root's privileges";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-f"},
          std::vector<std::string>{"-s"}}) {
        SCOPED_TRACE(args.empty() ? "default" : args[0]);
        TempTree ws;
        mkdir(ws.path("src").c_str(), 0755);
        copy_test::write_text(ws.path("src/a.txt"), "aaa");
        copy_test::write_text(ws.path("src/secret"), "no");
        copy_test::write_text(ws.path("src/z.txt"), "zzz");
        chmod(ws.path("src/secret").c_str(), 0);
        mkdir(ws.path("dst").c_str(), 0777);
        chmod(ws.path("dst").c_str(), 0777);
        copy_test::CopyOptions options;
        options.unprivileged = true;
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                           ws.path("dst"), args, options);
        EXPECT_EQ(r.status, 2) << r.err << r.server_log;
        EXPECT_NE(r.err.find("Failed to load file data"), std::string::npos) << r.err;
        // The multithreaded loader says that it goes on without the file.
        std::vector<std::string> mode = corvane_test::extra_client_args();
        bool threaded = std::find(mode.begin(), mode.end(), "-m") != mode.end();
        EXPECT_EQ(r.err.find("Failed to load file data, skipping") != std::string::npos, threaded)
            << r.err;
        EXPECT_EQ(copy_test::read_text(ws.path("dst/src/a.txt")), "aaa");
        EXPECT_EQ(copy_test::read_text(ws.path("dst/src/z.txt")), "zzz");
        struct stat st;
        EXPECT_NE(stat(ws.path("dst/src/secret").c_str(), &st), 0);
    }
}

TEST(CopySpecial, FifoAndSymlinkLoopArePassedOver) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    mkdir(ws.path("src/sub").c_str(), 0755);
    copy_test::write_text(ws.path("src/sub/f.txt"), "f");
    ASSERT_EQ(mkfifo(ws.path("src/pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("..", ws.path("src/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("sub", ws.path("src/sideways").c_str()), 0);
    CopyResult r =
        copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Skipping src/pipe: not a regular file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Skipping src/sub/up"), std::string::npos) << r.err;
    // A link to a directory elsewhere in the tree is walked like a directory.
    EXPECT_EQ(copy_test::list_files(ws.path("dst/src")),
              (std::vector<std::string>{"sideways/f.txt", "sub/f.txt"}));
}

} // namespace

namespace {

// Directory and path patterns end to end: what they leave out is neither sent nor
// deleted by --delete; a file that only the receiver has beneath an excluded directory
// goes, as for other filtered names.
TEST(CopyFilters, DirectoryAndPathPatternsKeepTheReceiversCopies) {
    TempTree ws;
    for (const char *d : {"src", "src/.git", "src/.git/objects", "src/cache", "src/dir"})
        mkdir(ws.path(d).c_str(), 0755);
    for (const char *f :
         {"src/.git/objects/o", "src/cache/c", "src/keep.txt", "src/x.tmp", "src/dir/file"})
        copy_test::write_text(ws.path(f), "old");
    CopyResult r =
        copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *f :
         {"src/.git/objects/o", "src/cache/c", "src/keep.txt", "src/x.tmp", "src/dir/file"})
        copy_test::write_text(ws.path(f), "new");
    copy_test::write_text(ws.path("src/dir/other"), "new");
    copy_test::write_text(ws.path("dst/src/.git/stale"), "receiver only");

    r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                            {"--delete", "-i", "--exclude", ".git/", "--exclude", "cache/",
                             "--exclude", "dir/file", "--exclude", "*.tmp"});
    ASSERT_EQ(r.status, 0) << r.err << r.server_log;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    // The receiver reports the removal of the extra in a directory that is not excluded.
    EXPECT_EQ(lines, (std::vector<std::string>{"deleted src/.git/stale", "excluded src/.git/",
                                               "excluded src/cache/", "excluded src/dir/file",
                                               "excluded src/x.tmp", "sent src/dir/other",
                                               "sent src/keep.txt"}));
    EXPECT_EQ(copy_test::list_files(ws.path("dst/src")),
              (std::vector<std::string>{".git/objects/o", "cache/c", "dir/file", "dir/other",
                                        "keep.txt", "x.tmp"}));
    for (const char *f :
         {"dst/src/.git/objects/o", "dst/src/cache/c", "dst/src/x.tmp", "dst/src/dir/file"})
        EXPECT_EQ(copy_test::read_text(ws.path(f)), "old") << f;
    EXPECT_EQ(copy_test::read_text(ws.path("dst/src/keep.txt")), "new");
}

} // namespace
