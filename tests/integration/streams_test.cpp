// One transfer over several connections (-P): a tree copied by four streams is the source
// entry for entry over TCP, TLS and SSH, and a second run removes an extra and nothing
// else; a stream killed mid-transfer fails the run and nothing is deleted; a server that
// speaks only 1.2.0 gets the same files.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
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

// Every entry beneath root, links not followed: type, permission bits, modification time
// to the nanosecond, and a file's content or a link's target.
std::map<std::string, std::string> describe(const std::string &root) {
    std::map<std::string, std::string> out;
    // The iterator does not yield root itself, so the mode and time of the top directory are not
    // part of the result.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        // Keys are relative so that two trees can be compared. With root "/t/src",
        // "/t/src/many/f1" becomes "many/f1". The added 1 drops the slash, so root must be passed
        // without one at its end.
        std::string rel = it->path().string().substr(root.size() + 1);
        if (lstat(it->path().c_str(), &st) != 0) {
            out[rel] = "missing";
            continue;
        }
        std::ostringstream d;
        // The mask 07777 keeps the setuid, setgid and sticky bits as well. The directory many from
        // make_tree reads "dir 750 1500000002.987654321". Nanoseconds are not padded with zeros,
        // which is enough for text that is only compared.
        d << (S_ISDIR(st.st_mode)   ? "dir"
              : S_ISLNK(st.st_mode) ? "link"
                                    : "file")
          << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_mtim.tv_sec << "."
          << st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode))
            d << " -> " << fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            d << " " << copy_test::read_text(it->path().string());
        out[rel] = d.str();
    }
    return out;
}

// Returns an empty string for equal trees, else the first problem found. The pass over want finds
// missing and differing entries, and the pass over got then finds those that want lacks, so an
// extra is reported only when nothing is missing or different.
std::string first_difference(const std::map<std::string, std::string> &want,
                             const std::map<std::string, std::string> &got) {
    for (const auto &[path, what] : want) {
        auto it = got.find(path);
        if (it == got.end())
            return "missing: " + path;
        if (it->second != what)
            return "differs: " + path;
    }
    for (const auto &[path, what] : got)
        if (!want.count(path))
            return "extra: " + path;
    return "";
}

void set_mtime(const std::string &path, time_t sec) {
    // UTIME_OMIT leaves the access time alone. The odd nanoseconds expose a copy that loses
    // precision: cut to microseconds, the time would end in 987654000 and describe() would differ.
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 987654321}};
    // AT_SYMLINK_NOFOLLOW sets the time of a link itself and not of its target. A failing ASSERT
    // leaves this helper but not its caller.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

// The real tree, many small files (runs for the streams), a link, an empty directory and
// directories with modes and times of their own.
void make_tree(const std::string &src) {
    copy_test::make_real_tree(src, 3u << 20);
    fs::create_directories(src + "/many");
    fs::create_directories(src + "/big");
    for (int i = 0; i < 300; i++)
        copy_test::write_text(src + "/many/f" + std::to_string(i), "small " + std::to_string(i));
    // The sizes run from 1048576 to 1064972 in steps of 4099 and each file has its own pattern
    // argument, so contents swapped between files would show.
    for (int i = 0; i < 5; i++)
        copy_test::write_pattern_file(src + "/big/b" + std::to_string(i), (1u << 20) + 4099u * i,
                                      static_cast<unsigned>(i));
    // No file lies below hollow, so these directories reach the destination only if the transfer
    // carries directories in their own right.
    fs::create_directories(src + "/hollow/inner");
    fs::create_symlink("../README", src + "/many/link");
    // With the common umask of 022 a new directory gets 0755, so 0750 at the destination shows
    // that the mode was transferred.
    ASSERT_EQ(0, chmod((src + "/many").c_str(), 0750));
    // Files of the past: a second run finds them unchanged whatever its time resolution.
    for (const auto &e : fs::recursive_directory_iterator(src))
        if (e.is_regular_file() && !e.is_symlink())
            set_mtime(e.path().string(), 1400000000);
    // Directory times come last because creating an entry changes its parent's modification time.
    // The four values differ, so a time given to the wrong directory is noticed.
    set_mtime(src + "/hollow/inner", 1500000000);
    set_mtime(src + "/hollow", 1500000001);
    set_mtime(src + "/many", 1500000002);
    set_mtime(src + "/big", 1500000003);
}

enum class Transport { TCP, TLS, SSH };

// SetUp puts what differs between the transports into receiver_, so one test body serves them all.
// The certificates are made once for the suite, while an sshd is started per test and only for
// SSH.
class StreamsCopy : public ::testing::TestWithParam<Transport> {
  protected:
    static void SetUpTestSuite() {
        certs_dir_ = new TempTree();
        // The outcome is stored and not asserted here. Only the TLS branch of SetUp checks it, so
        // a machine that cannot make certificates still runs the TCP and SSH tests.
        certs_ok_ = transport_test::make_tls_certs(certs_dir_->root(), &certs_, &certs_error_);
    }
    static void TearDownTestSuite() {
        delete certs_dir_;
        certs_dir_ = nullptr;
    }
    void SetUp() override {
        receiver_ = copy_test::tcp_receiver();
        // A plain TCP session is trusted only when the server says so: an untrusted one
        // may not give the streams' directories their times (README, "-P").
        if (GetParam() == Transport::TCP)
            receiver_.server_args = {"--trust-all-clients"};
        if (GetParam() == Transport::TLS) {
            ASSERT_TRUE(certs_ok_) << certs_error_;
            // Each end gets a certificate and key of its own, and both name the same CA.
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
    TempTree remote_bin_;
    // Constructed for each transport but started only in the SSH branch of SetUp.
    transport_test::SshdFixture sshd_;
    static TempTree *certs_dir_;
    static transport_test::TlsCerts certs_;
    static bool certs_ok_;
    static std::string certs_error_;
};

TempTree *StreamsCopy::certs_dir_ = nullptr;
transport_test::TlsCerts StreamsCopy::certs_;
bool StreamsCopy::certs_ok_ = false;
std::string StreamsCopy::certs_error_;

// The prefix must stand at the start of a line, since rfind with position 0 tries no later place.
// For "sent " the text "sent a" counts, while "resent b" does not.
int count_lines_starting(const std::string &text, const std::string &prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            n++;
    return n;
}

TEST_P(StreamsCopy, FourStreamsCopyTheTreeAndASecondRunRemovesOnlyTheExtra) {
    TempTree ws;
    make_tree(ws.path("src"));
    const std::vector<std::string> args = {"-P", "4",  "--delete",     "-M",
                                           "-l", "-i", "--incremental"};
    CopyResult r = copy_test::run_copy(receiver_, ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_EQ("", first_difference(describe(ws.path("src")), describe(ws.path("dst/src"))));
    // Every file once, whichever stream sent it.
    size_t files = copy_test::list_files(ws.path("src")).size();
    // The "sent" lines of the streams end up in one output, so a file sent by two streams would
    // raise the count and a forgotten one would lower it.
    EXPECT_EQ(static_cast<int>(files), count_lines_starting(r.out, "sent ")) << r.out;

    // Besides adding an entry, this changes the modification time of many, so the comparison after
    // the second run also checks that the directory got its old time back.
    copy_test::write_text(ws.path("dst/src/many/extra"), "not in the source");
    // Lies in dst but not below dst/src, the copied tree, so --delete must leave it alone.
    copy_test::write_text(ws.path("dst/outside"), "beside the tree");
    r = copy_test::run_copy(receiver_, ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_FALSE(fs::exists(ws.path("dst/src/many/extra")));
    EXPECT_TRUE(fs::exists(ws.path("dst/outside")));
    EXPECT_EQ("", first_difference(describe(ws.path("src")), describe(ws.path("dst/src"))));
    // Nothing changed: the second run found every regular file unchanged.
    EXPECT_EQ(0, count_lines_starting(r.out, "sent ") -
                     count_lines_starting(r.out, "sent src/many/link"))
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamsCopy,
                         ::testing::Values(Transport::TCP, Transport::TLS, Transport::SSH),
                         [](const ::testing::TestParamInfo<Transport> &p) {
                             // Gives each instance a readable name, as in ".../TLS". gtest
                             // requires these names to be unique and made of letters, digits and
                             // underscores.
                             switch (p.param) {
                             case Transport::TCP:
                                 return std::string("TCP");
                             case Transport::TLS:
                                 return std::string("TLS");
                             case Transport::SSH:
                                 return std::string("SSH");
                             }
                             // Reached only for a value outside the three enumerators. The lambda
                             // still has to return a string on that path.
                             return std::string("unknown");
                         });

// The children of pid, as the kernel lists them for each of its threads.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    // The kernel keeps children per thread that started them. The client below is started from a
    // second thread of the test, so the main thread's list alone could miss it. For a process that
    // has gone, ec takes the error and the list stays empty.
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;)
            out.push_back(child);
    }
    return out;
}

// The kernel cuts this name to 15 characters. "corvane" and "corvane-server" both fit, so an exact
// comparison tells the client from the server. For a process that has ended the result is empty
// and matches neither.
std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(Streams, AKilledStreamFailsTheRunAndNothingIsDeleted) {
    TempTree ws;
    fs::create_directories(ws.path("src"));
    fs::create_directories(ws.path("dst/src"));
    for (int i = 0; i < 4; i++)
        copy_test::write_pattern_file(ws.path("src/f" + std::to_string(i)), 8u << 20,
                                      static_cast<unsigned>(i));
    copy_test::write_text(ws.path("dst/src/extra"), "kept when the run fails");
    // Tells the search loop that the transfer ended before a stream was found. It does not guard
    // r, which the main thread reads only after join().
    std::atomic<bool> done{false};
    CopyResult r;
    // 32 MiB at 4 MiB/s shared by the streams: several seconds to find and kill one.
    std::thread run([&] {
        r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                {"-P", "4", "--delete", "--bwlimit", "4M"});
        done.store(true);
    });
    pid_t victim = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (victim < 0 && !done.load() && std::chrono::steady_clock::now() < deadline) {
        for (pid_t child : children_of(getpid())) {
            if (comm_of(child) != "corvane")
                continue;
            std::vector<pid_t> streams = children_of(child);
            // Fewer than four children means that the client is still starting its streams, so the
            // loop looks again after a short pause.
            if (streams.size() == 4) {
                // Half a second at 4 MiB/s is about 2 MiB of the 32, so data is flowing when the
                // stream is killed and the end is still far off.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                victim = streams[2];
            }
        }
        if (victim < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (victim > 0) {
        EXPECT_EQ(0, kill(victim, SIGKILL));
    }
    // Has to come before the first ASSERT: returning from the test with the thread still joinable
    // would end the whole program through std::terminate.
    run.join();
    ASSERT_GT(victim, 0) << "no stream process was found; " << r.err;
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Error: a stream failed; nothing is deleted")) << r.err;
    // The extra is not in the source, so a run that went on to its delete step after losing a
    // stream would have removed it.
    EXPECT_TRUE(fs::exists(ws.path("dst/src/extra")));
    EXPECT_EQ(std::string::npos, r.server_log.find("Deleted")) << r.server_log;
}

TEST(Streams, AServerOfProtocol120GetsTheTree) {
    TempTree ws;
    make_tree(ws.path("src"));
    copy_test::Receiver old = copy_test::tcp_receiver();
    old.server_args = {"--protocol", "1.2.0"};
    const std::vector<std::string> args = {"-P", "3", "--delete", "--incremental", "--stats"};
    CopyResult r = copy_test::run_copy(old, ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    // 1.2.0 follows links and carries no directory records: the files are the source's.
    EXPECT_EQ("", copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), false));
    // Links are followed here, so the link in many is sent as a file like the others, and the
    // expected number is the full length of the source's list.
    EXPECT_NE(std::string::npos,
              r.err.find("Files sent whole: " +
                         std::to_string(copy_test::list_files(ws.path("src")).size())))
        << r.err;
    copy_test::write_text(ws.path("dst/src/many/extra"), "not in the source");
    r = copy_test::run_copy(old, ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_FALSE(fs::exists(ws.path("dst/src/many/extra")));
    EXPECT_EQ("", copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), false));
    // With --incremental the second run finds each file unchanged. No other count starts with the
    // digit 0, so the search cannot match a larger number.
    EXPECT_NE(std::string::npos, r.err.find("Files sent whole: 0")) << r.err;
}

// An untrusted plain TCP session changes only what it made: the files get their metadata
// from the stream that saved them; the directories, made by the streams, keep theirs.
TEST(Streams, AnUntrustedServerGetsTheFilesWithTheirMetadata) {
    TempTree ws;
    make_tree(ws.path("src"));
    // The receiver has no --trust-all-clients, unlike the TCP case of StreamsCopy. describe()
    // would be too strict here, as it also compares the modes and times of directories.
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"-P", "4", "-M", "-l", "--delete"});
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_EQ("", copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), true));
    EXPECT_TRUE(fs::is_directory(ws.path("dst/src/hollow/inner")));
    EXPECT_TRUE(fs::is_symlink(ws.path("dst/src/many/link")));
}

TEST(Streams, BadStreamCountsAreRefused) {
    // "0" and "65" are numbers outside the accepted range, "-1" is negative and "x" is no number.
    // "2x" starts with a valid count, so the parser must look at the whole word and not stop after
    // the digits.
    for (const char *bad : {"0", "65", "x", "-1", "2x"}) {
        CopyResult r = copy_test::run_client({"-P", bad, "src", "dst"});
        EXPECT_EQ(1, r.status) << bad;
        // The message names the long option even though -P was typed, so this one text covers both
        // spellings.
        EXPECT_NE(std::string::npos, r.err.find("Error: invalid --streams")) << bad << r.err;
    }
}

} // namespace
