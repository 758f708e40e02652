// The sender sends exactly what its scan saw. A hostile owner of part of the source tree
// keeps swapping a file for a link to a root-only file outside the tree while root copies
// the tree, over and over: with -l the secret never reaches the receiver; where links are
// followed it arrives only as the file the scan saw through the link, and then with that
// file's own owner and mode, never readable by others.
#include "support/client_mode.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;

// Rounds of each mode (a few seconds in all: one server, short client runs on a one-file
// tree); CORVANE_RACE_ROUNDS sets another number for a longer run by hand.
constexpr int RACE_ROUNDS = 200;

// The uid of the user who owns the swapped file (nobody).
constexpr uid_t ATTACKER_UID = 65534;

int race_rounds() {
    const char *set = std::getenv("CORVANE_RACE_ROUNDS");
    int rounds = set ? std::atoi(set) : 0;
    return rounds > 0 ? rounds : RACE_ROUNDS;
}

const std::string SECRET = "root's secret, not for anyone else\n";

// Swaps src/x between a regular file of the attacker's (mode 0644) and a link to the
// secret as fast as the kernel allows, by exchanging it with its other form, kept in a
// directory beside the tree, until stopped. Every hundredth swap the file is rewritten,
// so that an incremental session has something to send.
class Swapper {
  public:
    explicit Swapper(const TempTree &ws) : target_(ws.path("src/x")), other_(ws.path("stage/x")) {
        struct stat st;
        ok_ = lstat(target_.c_str(), &st) == 0 &&
              chown(target_.c_str(), ATTACKER_UID, ATTACKER_UID) == 0 &&
              chmod(target_.c_str(), 0644) == 0 &&
              symlink(ws.path("secret").c_str(), other_.c_str()) == 0;
        if (ok_)
            thread_ = std::thread([this] { loop(); });
    }
    ~Swapper() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] unsigned long swaps() const { return swaps_.load(); }

  private:
    void loop() {
        for (unsigned long n = 1; !stop_.load(); n++) {
            if (renameat2(AT_FDCWD, other_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) !=
                0)
                continue;
            swaps_.store(n);
            if (n % 100 != 0)
                continue;
            // The file is at one of the two names: rewrite it there, as its owner would.
            for (const std::string &name : {target_, other_}) {
                int fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0)
                    continue;
                std::string text = "public " + std::to_string(n) + "\n";
                (void)!write(fd, text.data(), text.size());
                close(fd);
            }
        }
    }

    std::string target_;
    std::string other_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> swaps_{0};
    std::thread thread_;
};

struct RaceMode {
    const char *name;
    std::vector<std::string> options;
    bool follows_links;
    bool metadata;
};

// What the receiver holds at dst/src/x after a round.
struct Seen {
    bool secret = false; // any of the secret's bytes
    uid_t uid = 0;
    mode_t mode = 0;
};

Seen look_at_copy(const std::string &path) {
    Seen seen;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return seen; // missing, or a link record: no content of the secret
    struct stat st;
    std::string content(SECRET.size() + 1, '\0');
    ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                    ? pread(fd, content.data(), content.size(), 0)
                    : -1;
    close(fd);
    // Any part of it: a file sent with the scan's size carries only its first bytes.
    seen.secret =
        n > 0 && SECRET.compare(0, static_cast<size_t>(n), content, 0, static_cast<size_t>(n)) == 0;
    seen.uid = st.st_uid;
    seen.mode = st.st_mode & 07777;
    return seen;
}

// True when the receiver keeps a private file private without -M (a session that carries
// permission bits in any case); otherwise a file sent without -M gets the receiver's
// default mode, whatever its source.
bool private_without_metadata(int port, const TempTree &ws) {
    EXPECT_TRUE(file_test::write_file(ws.path("probe/p"), "private"));
    EXPECT_EQ(0, chmod(ws.path("probe/p").c_str(), 0600));
    corvane_test::ProgramOptions options;
    options.cwd = ws.root();
    corvane_test::ProgramResult r = corvane_test::run_program(
        corvane_test::client_command({CORVANE_BIN, "--server-port", std::to_string(port)}, {},
                                     "probe", ws.path("probe-dst")),
        options);
    struct stat st;
    EXPECT_EQ(0, r.exit_status) << r.err;
    return stat(ws.path("probe-dst/probe/p").c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

TEST(SenderRace, OpensOnlyWhatTheScanSaw) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the race needs root: a root-owned secret and an attacker's file";
    TempTree ws;
    ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
    ASSERT_EQ(0, mkdir(ws.path("stage").c_str(), 0755));
    ASSERT_EQ(0, mkdir(ws.path("probe").c_str(), 0755));
    ASSERT_TRUE(file_test::write_file(ws.path("secret"), SECRET));
    ASSERT_EQ(0, chmod(ws.path("secret").c_str(), 0600));
    ASSERT_TRUE(file_test::write_file(ws.path("src/x"), "public\n"));

    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    // Without -M the mode is checked only where the receiver carries permission bits.
    bool modes_without_metadata = private_without_metadata(server.port(), ws);

    const RaceMode modes[] = {
        {"default", {}, true, false},
        {"-M", {"-M"}, true, true},
        {"-M --incremental --delta", {"-M", "--incremental", "--delta"}, true, true},
        {"-l", {"-l"}, false, false},
        {"-M -l --incremental --delta", {"-M", "-l", "--incremental", "--delta"}, false, true},
        {"-m -M (the pipeline's loader)", {"-m", "-M"}, true, true},
    };
    const int rounds = race_rounds();
    Swapper swapper(ws);
    ASSERT_TRUE(swapper.ok());
    for (const RaceMode &mode : modes) {
        SCOPED_TRACE(mode.name);
        std::string dst = ws.path(std::string("dst-") + std::to_string(&mode - modes));
        int arrived = 0;
        int leaks = 0;
        std::string first_leak;
        for (int round = 0; round < rounds; round++) {
            corvane_test::ProgramOptions options;
            options.cwd = ws.root();
            options.timeout_seconds = 30;
            corvane_test::ProgramResult r = corvane_test::run_program(
                corvane_test::client_command(
                    {CORVANE_BIN, "--server-port", std::to_string(server.port())}, mode.options,
                    "src", dst),
                options);
            // A file left out because it changed since the scan makes the run partial, and
            // one cut short while it is sent ends the session: any status but a crash.
            ASSERT_FALSE(r.timed_out || (r.exit_status > 128 && r.exit_status < 128 + 65))
                << r.exit_status << "\n"
                << r.err;
            Seen seen = look_at_copy(dst + "/src/x");
            if (!seen.secret)
                continue;
            arrived++;
            // Where it may arrive: only through a followed link, as that file's copy.
            bool private_copy = (!mode.metadata && !modes_without_metadata) ||
                                ((seen.mode & 077) == 0 && (!mode.metadata || seen.uid == 0));
            if (mode.follows_links && private_copy)
                continue;
            if (leaks++ == 0)
                first_leak = "round " + std::to_string(round) + ": uid " +
                             std::to_string(seen.uid) + ", mode " + std::to_string(seen.mode) +
                             " (decimal)\n" + r.err;
        }
        EXPECT_EQ(0, leaks) << first_leak;
        std::printf("%s: the secret arrived in %d of %d rounds, %d of them where it must not%s\n",
                    mode.name, arrived, rounds, leaks,
                    mode.metadata || modes_without_metadata ? ""
                                                            : " (modes not carried without -M)");
    }
    std::printf("%lu swaps\n", swapper.swaps());
    // The receiver never wrote through a link it had made.
    EXPECT_EQ(file_test::read_file(ws.path("secret")), SECRET);
}

} // namespace
