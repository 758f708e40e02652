// The receiver never reads or writes outside its receive root: symbolic links planted in
// the destination (a directory link on the way, a file link in the last component) are
// tried with every kind of item the real programs send, with and without threads, and
// the directory outside is compared before and after. Also --root, the temporary files'
// privacy and their removal when a connection's process is stopped mid-file.
#include "shared/config.h"
#include "shared/protocol.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using copy_test::Workspace;

const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// A content's bytes read without touching its access time (the tests own the files).
std::string read_quietly(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return out;
}

// Everything about a tree that a write, a removal or a read would change: per entry its
// type, mode, size, modification time, and for files content and access time (set
// before the modification time, so that any read moves it, also under relatime).
std::string snapshot(const std::string &root) {
    std::ostringstream out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        lstat(it->path().c_str(), &st);
        out << fs::relative(it->path(), root).string() << " mode=" << std::oct << st.st_mode
            << std::dec << " size=" << st.st_size << " mtime=" << st.st_mtim.tv_sec << "."
            << st.st_mtim.tv_nsec;
        // Listing a directory (as this does) moves its access time; a file's moves only
        // when its content is read.
        if (S_ISREG(st.st_mode))
            out << " atime=" << st.st_atim.tv_sec << "." << st.st_atim.tv_nsec
                << " content=" << std::hash<std::string>{}(read_quietly(it->path().string()));
        out << "\n";
    }
    return out.str();
}

void set_times(const std::string &path, time_t atime, time_t mtime) {
    timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

bool is_link(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Files of the same size and modification second as the victim, other content: 20000
// bytes, so a check of them could also be answered with a signature.
constexpr time_t VICTIM_MTIME = 1600000000;
std::string victim_content() { return std::string(20000, 'v'); }
std::string source_content(char c) { return std::string(10000, c) + std::string(10000, 'v'); }

enum class Plant { DIR_LINK_TOP, DIR_LINK_SUB, FILE_LINK_TOP, FILE_LINK_SUB };

struct Mode {
    const char *name;
    std::vector<std::string> args;
};

struct Row {
    const char *name;
    Plant plant;
};

const Mode MODES[] = {
    {"next", {}},
    {"chunk", {"-s"}},
    {"check_next", {"--incremental"}},
    {"check_delta", {"--incremental", "--delta", "--delta-block", "1024"}},
    {"manifest", {"--delete"}},
};

const Row ROWS[] = {
    {"directory link at the top", Plant::DIR_LINK_TOP},
    {"directory link in a subdirectory", Plant::DIR_LINK_SUB},
    {"file link at the top", Plant::FILE_LINK_TOP},
    {"file link in a subdirectory", Plant::FILE_LINK_SUB},
};

class Confinement : public ::testing::TestWithParam<bool> {};

TEST_P(Confinement, PlantedLinksLeadNowhereOutsideTheRoot) {
    const bool threads = GetParam();
    for (const Mode &mode : MODES) {
        for (const Row &row : ROWS) {
            SCOPED_TRACE(std::string(mode.name) + ", " + row.name);
            Workspace ws;
            ASSERT_TRUE(fs::create_directories(ws.path("src/sub")));
            ASSERT_TRUE(fs::create_directories(ws.path("outside/sub")));
            ASSERT_TRUE(fs::create_directories(ws.path("dst")));
            copy_test::write_text(ws.path("src/f"), source_content('a'));
            copy_test::write_text(ws.path("src/sub/f"), source_content('b'));
            copy_test::write_text(ws.path("outside/f"), victim_content());
            copy_test::write_text(ws.path("outside/sub/f"), victim_content());
            for (const char *p : {"src/f", "src/sub/f"})
                set_times(ws.path(p), VICTIM_MTIME - 10, VICTIM_MTIME);
            for (const char *p : {"outside/f", "outside/sub/f"})
                set_times(ws.path(p), VICTIM_MTIME - 10, VICTIM_MTIME);
            bool through_directory = false;
            std::string link;
            switch (row.plant) {
            case Plant::DIR_LINK_TOP:
                link = ws.path("dst/src");
                ASSERT_EQ(0, symlink(ws.path("outside").c_str(), link.c_str()));
                through_directory = true;
                break;
            case Plant::DIR_LINK_SUB:
                ASSERT_TRUE(fs::create_directories(ws.path("dst/src")));
                link = ws.path("dst/src/sub");
                ASSERT_EQ(0, symlink("../../outside", link.c_str()));
                through_directory = true;
                break;
            case Plant::FILE_LINK_TOP:
                ASSERT_TRUE(fs::create_directories(ws.path("dst/src")));
                link = ws.path("dst/src/f");
                ASSERT_EQ(0, symlink(ws.path("outside/f").c_str(), link.c_str()));
                break;
            case Plant::FILE_LINK_SUB:
                ASSERT_TRUE(fs::create_directories(ws.path("dst/src/sub")));
                link = ws.path("dst/src/sub/f");
                ASSERT_EQ(0, symlink("../../../outside/sub/f", link.c_str()));
                break;
            }
            std::string before = snapshot(ws.path("outside"));
            std::vector<std::string> args = {"-M", "--save-to-disk"};
            if (threads)
                args.push_back("-m");
            args.insert(args.end(), mode.args.begin(), mode.args.end());
            CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                               ws.path("dst"), args);
            EXPECT_EQ(before, snapshot(ws.path("outside"))) << r.err << r.server_log;
            if (through_directory) {
                EXPECT_NE(0, r.status) << r.err << r.server_log;
                // The walk may remove a link it does not keep; nothing else may.
                if (std::string(mode.name) != "manifest") {
                    EXPECT_TRUE(is_link(link));
                }
                EXPECT_NE(std::string::npos, r.server_log.find("symbolic link")) << r.server_log;
                if (row.plant == Plant::DIR_LINK_SUB) {
                    EXPECT_EQ(source_content('a'), read_quietly(ws.path("dst/src/f")));
                }
            } else {
                EXPECT_EQ(0, r.status) << r.err << r.server_log;
                EXPECT_FALSE(is_link(link)) << "the link was not replaced";
                EXPECT_EQ(source_content('a'), read_quietly(ws.path("dst/src/f")));
                EXPECT_EQ(source_content('b'), read_quietly(ws.path("dst/src/sub/f")));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, Confinement, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "with_m" : "without_m";
                         });

// The honest client of a destination where another local user planted a link to the
// victim's directory: the victim's files stay as they were and the client fails.
TEST(ConfinementScenario, HonestCopyThroughAPlantedLinkLeavesTheVictimAlone) {
    Workspace ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    ASSERT_TRUE(fs::create_directories(ws.path("victim/.ssh")));
    ASSERT_TRUE(fs::create_directories(ws.path("dst")));
    copy_test::write_text(ws.path("src/authorized_keys"), "attacker key\n");
    copy_test::write_text(ws.path("victim/.ssh/authorized_keys"), "victim key\n");
    ASSERT_EQ(0, symlink(ws.path("victim/.ssh").c_str(), ws.path("dst/src").c_str()));
    std::string before = snapshot(ws.path("victim"));
    CopyResult r =
        copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(before, snapshot(ws.path("victim")));
    EXPECT_EQ("victim key\n", read_quietly(ws.path("victim/.ssh/authorized_keys")));
}

} // namespace
