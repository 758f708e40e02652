// Temporary names: whose they are, the sweep that removes those of ended processes (and
// never a live one's), and the removal of a process's own names when a signal ends it.
#include "shared/temporary.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;

// The start time of process pid in clock ticks after boot, as /proc shows it.
uint64_t start_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    for (int i = 3; i <= 22; i++)
        fields >> field;
    return std::stoull(field);
}

std::string name_of(const std::string &base, pid_t pid, uint64_t start) {
    return "." + base + ".corvane-tmp." + std::to_string(pid) + "." + std::to_string(start) +
           ".abcdefghijkl";
}

// A pid that no process has any more: a child that has been reaped.
pid_t ended_pid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(TemporaryName, SaysWhoseItIs) {
    std::string made = temporary_name("report.pdf");
    TemporaryOwner owner;
    ASSERT_TRUE(temporary_name_owner(made.c_str(), &owner)) << made;
    EXPECT_EQ(getpid(), owner.pid);
    EXPECT_EQ(start_of(getpid()), owner.start);
    EXPECT_EQ(0u, made.rfind(".report.pdf.corvane-tmp.", 0)) << made;
    EXPECT_NE(made, temporary_name("report.pdf"));
    // A long name is cut so that the whole stays a valid name.
    std::string longest = temporary_name(std::string(255, 'x'));
    EXPECT_LE(longest.size(), 255u);
    EXPECT_TRUE(temporary_name_owner(longest.c_str(), &owner));

    struct Case {
        const char *name;
        bool ours;
        pid_t pid;
    };
    const Case cases[] = {
        {".a.corvane-tmp.12.345.k3j9x0ab2mzq", true, 12},
        {".a.corvane-tmp.1.2.abcdefghijkl.corvane-tmp.77.0.000000000000", true, 77},
        {"a.corvane-tmp.12.345.k3j9x0ab2mzq", false, 0},  // not hidden
        {".a.corvane-tmp.12.345.k3j9x0ab2mz", false, 0},  // random part short
        {".a.corvane-tmp.12.345.K3J9X0AB2MZQ", false, 0}, // not of the alphabet
        {".a.corvane-tmp.0.345.k3j9x0ab2mzq", false, 0},  // no process has pid 0
        {".a.corvane-tmp.12.k3j9x0ab2mzq", false, 0},     // no start field
        {".a.k3j9x0ab2mzq", false, 0},                    // the form of older versions
        {".a.link.0123456789abcdef", false, 0},           // also
        {".corvane-tmp.12.345.k3j9x0ab2mzq", false, 0},   // no target name
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryOwner read;
        EXPECT_EQ(c.ours, temporary_name_owner(c.name, &read));
        if (c.ours) {
            EXPECT_EQ(c.pid, read.pid);
        }
    }
}

// A process that has ended, or whose pid now belongs to a process started at another
// time, is gone; a live process (and one whose start time is unknown) never is.
TEST(TemporaryName, OwnerGoneOnlyWhenItsProcessEnded) {
    const uint64_t mine = start_of(getpid());
    EXPECT_FALSE(temporary_owner_gone({getpid(), mine}));
    EXPECT_TRUE(temporary_owner_gone({getpid(), mine + 1})); // the pid was reused
    EXPECT_FALSE(temporary_owner_gone({getpid(), 0}));       // start unknown: alive
    EXPECT_FALSE(temporary_owner_gone({1, start_of(1)}));    // alive, another user's
    EXPECT_TRUE(temporary_owner_gone({ended_pid(), 1}));
}

// The sweep removes the names of ended processes (files and links), keeps those of live
// ones and everything else, and looks at one directory once per session.
TEST(TemporarySweep, RemovesOnlyWhatEndedProcessesLeft) {
    TempTree ws;
    pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(live, 0);
    const uint64_t live_start = start_of(live);
    const pid_t ended = ended_pid();
    const std::string dir = ws.root();
    const std::string stale_file = name_of("a", ended, 5);
    const std::string stale_link = name_of("l", ended, 5);
    const std::string reused = name_of("b", live, live_start + 7);
    const std::string live_name = name_of("c", live, live_start);
    const std::string own = temporary_name("d");
    for (const std::string &name :
         {stale_file, reused, live_name, own, std::string(".hidden"), std::string("plain")})
        ASSERT_TRUE(file_test::write_file(dir + "/" + name, "x"));
    ASSERT_EQ(0, symlink("nowhere", (dir + "/" + stale_link).c_str()));

    int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    temporary_sweep_forget();
    temporary_sweep(dir_fd);
    std::vector<std::string> kept = {".c.corvane-tmp." + std::to_string(live) + "." +
                                         std::to_string(live_start) + ".abcdefghijkl",
                                     own, ".hidden", "plain"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, file_test::list_tree(dir));

    // Swept once in this session: a name left later stays until the next session.
    ASSERT_TRUE(file_test::write_file(dir + "/" + stale_file, "x"));
    temporary_sweep(dir_fd);
    EXPECT_TRUE(file_test::exists(dir + "/" + stale_file));
    temporary_sweep_forget();
    temporary_sweep(dir_fd);
    EXPECT_FALSE(file_test::exists(dir + "/" + stale_file));
    close(dir_fd);
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
}

// A signal's handler removes every recorded name, also one that is only being made, and
// no name is made after it. Run in a child, since the process stops making names then.
TEST(TemporaryRecord, RemoveAllLeavesNoNameAndStopsNewOnes) {
    TempTree ws;
    const std::string dir = ws.root();
    pid_t child = fork();
    if (child == 0) {
        int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string made = temporary_name("made"), making = temporary_name("making");
        int a = temporary_claim(dir_fd, made.c_str());
        int b = temporary_claim(dir_fd, making.c_str());
        bool ok = a >= 0 && b >= 0 && file_test::write_file(dir + "/" + made, "x") &&
                  file_test::write_file(dir + "/" + making, "x");
        temporary_made(a); // b stays "being made" on this thread, as when interrupted
        temporary_remove_all();
        ok = ok && temporary_claim(dir_fd, temporary_name("late").c_str()) == TEMPORARY_STOPPING;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::vector<std::string>{}, file_test::list_tree(dir));
}

} // namespace
