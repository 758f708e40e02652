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
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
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
using corvane_test::TempTree;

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
    // 1.2.0 refuses a planted directory link on the way; 1.3.0, whose directory records
    // put the source's directory in its place (the link itself goes), copies the tree.
    for (const char *protocol : {"1.3.0", "1.2.0"})
        for (const Mode &mode : MODES) {
            for (const Row &row : ROWS) {
                SCOPED_TRACE(std::string(protocol) + ", " + mode.name + ", " + row.name);
                const bool refused = std::string(protocol) == "1.2.0";
                TempTree ws;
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
                std::vector<std::string> args = {"-M", "--save-to-disk", "--protocol", protocol};
                if (threads)
                    args.push_back("-m");
                args.insert(args.end(), mode.args.begin(), mode.args.end());
                CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                                   ws.path("dst"), args);
                EXPECT_EQ(before, snapshot(ws.path("outside"))) << r.err << r.server_log;
                EXPECT_EQ(std::string::npos, r.server_log.find("AddressSanitizer")) << r.server_log;
                EXPECT_EQ(std::string::npos, r.server_log.find("runtime error")) << r.server_log;
                if (through_directory && refused) {
                    EXPECT_NE(0, r.status) << r.err << r.server_log;
                    // The walk may remove a link it does not keep; nothing else may.
                    if (std::string(mode.name) != "manifest") {
                        EXPECT_TRUE(is_link(link));
                    }
                    EXPECT_NE(std::string::npos, r.server_log.find("symbolic link"))
                        << r.server_log;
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
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    ASSERT_TRUE(fs::create_directories(ws.path("victim/.ssh")));
    ASSERT_TRUE(fs::create_directories(ws.path("dst")));
    copy_test::write_text(ws.path("src/authorized_keys"), "attacker key\n");
    copy_test::write_text(ws.path("victim/.ssh/authorized_keys"), "victim key\n");
    ASSERT_EQ(0, symlink(ws.path("victim/.ssh").c_str(), ws.path("dst/src").c_str()));
    std::string before = snapshot(ws.path("victim"));
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"--protocol", "1.2.0"});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(before, snapshot(ws.path("victim")));
    EXPECT_EQ("victim key\n", read_quietly(ws.path("victim/.ssh/authorized_keys")));
    // 1.3.0 puts the source's directory in the link's place and copies into it.
    r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {});
    EXPECT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_EQ(before, snapshot(ws.path("victim")));
    EXPECT_FALSE(is_link(ws.path("dst/src")));
    EXPECT_EQ("attacker key\n", read_quietly(ws.path("dst/src/authorized_keys")));
}

// A test peer on a TCP connection to a listener, or on the socket of a stdio server.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ConfigPtr peer_config(const std::string &root, bool threads) {
    return ConfigPtr(config_create(strdup(PROTOCOL_VERSION), strdup("src"), strdup(root.c_str()),
                                   true, threads, false, false, false, 0, false, 0));
}

// The pids whose parent is parent.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat_file(entry.path() / "stat");
        std::string line;
        std::getline(stat_file, line);
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The modes of the files that pid holds open beneath dir (through /proc, so unnamed
// temporary files count too).
std::vector<mode_t> open_file_modes(pid_t pid, const std::string &dir) {
    std::vector<mode_t> modes;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        char target[4096];
        ssize_t n = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        struct stat st {};
        if (std::string(target).rfind(dir + "/", 0) == 0 && stat(entry.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            modes.push_back(st.st_mode);
    }
    return modes;
}

// The names in dir.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// While a file is being received over an old copy, what is being filled is open to no
// one else, and stopping the connection's process (SIGTERM or SIGKILL, listener child or
// stdio server, with or without threads) leaves the old copy alone and nothing beside it.
TEST(TemporaryFiles, PrivateWhileFilledAndGoneWhenTheConnectionIsStopped) {
    struct Case {
        const char *name;
        bool stdio;
        bool threads;
        int signal_number;
    };
    const Case cases[] = {
        {"listener, SIGTERM", false, false, SIGTERM},
        {"listener, SIGKILL", false, false, SIGKILL},
        {"listener with threads, SIGTERM", false, true, SIGTERM},
        {"stdio, SIGTERM", true, false, SIGTERM},
        {"stdio with threads, SIGINT", true, true, SIGINT},
        {"stdio, SIGKILL", true, false, SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("dst/src")));
        copy_test::write_text(ws.path("dst/src/big"), "old copy");
        ASSERT_EQ(0, chmod(ws.path("dst/src/big").c_str(), 0644));
        corvane_test::ServerProcess listener;
        corvane_test::StdioServer stdio;
        int fd = -1;
        pid_t connection = -1;
        if (c.stdio) {
            ASSERT_TRUE(stdio.start({"--stdio"}));
            fd = stdio.fd();
            connection = stdio.pid();
        } else {
            ASSERT_TRUE(listener.start());
            fd = connect_to(listener.port());
            ASSERT_GE(fd, 0);
        }
        ConfigPtr config = peer_config(ws.path("dst"), c.threads);
        ASSERT_TRUE(config_send(fd, config.get()));
        // A file of 64 MiB of which only the first 3 MiB arrive.
        const uint64_t size = 64u << 20;
        uint8_t size_bytes[8];
        data_store_u64(size_bytes, size);
        std::string piece(1u << 20, 'n');
        ASSERT_TRUE(send_status(fd, STATUS_NEXT));
        ASSERT_TRUE(send_str(fd, "src/big"));
        ASSERT_TRUE(send_n_data(fd, size_bytes, 8));
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(send_n_data(fd, piece.data(), piece.size()));
        ASSERT_TRUE(io_flush(fd));
        if (!c.stdio) {
            for (int i = 0; i < 200 && connection < 0; i++) {
                std::vector<pid_t> children = children_of(listener.pid());
                if (!children.empty())
                    connection = children.front();
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GT(connection, 0) << "no connection process";
        }
        std::vector<mode_t> modes;
        for (int i = 0; i < 300 && modes.empty(); i++) {
            modes = open_file_modes(connection, ws.path("dst/src"));
            if (modes.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(modes.empty()) << "the server holds no file in the target's directory";
        for (mode_t mode : modes)
            EXPECT_EQ(0u, mode & 077) << std::oct << mode;
        for (const std::string &name : names_in(ws.path("dst/src"))) {
            struct stat st {};
            ASSERT_EQ(0, lstat(ws.path("dst/src/" + name).c_str(), &st));
            if (name != "big") {
                EXPECT_EQ(0u, st.st_mode & 077) << name;
            }
        }
        ASSERT_EQ(0, kill(connection, c.signal_number));
        if (c.stdio) {
            (void)stdio.wait();
        } else {
            for (int i = 0; i < 500 && kill(connection, 0) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            close(fd);
            io_release(fd);
        }
        EXPECT_EQ(std::vector<std::string>{"big"}, names_in(ws.path("dst/src")));
        EXPECT_EQ("old copy", read_quietly(ws.path("dst/src/big")));
    }
}

// Sync, change a file without changing its size, sync again at once: every round ends
// with an exact copy, also when the change falls within the second of the last sync.
TEST(RacilyClean, ChangesWithinTheSameSecondAreNeverMissed) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start());
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        copy_test::write_text(ws.path("src/small"),
                              std::string(4000, static_cast<char>('a' + round)));
        std::string big(40000, 'b');
        big[static_cast<size_t>(round) * 1000] = 'X';
        copy_test::write_text(ws.path("src/big"), big);
        CopyResult r =
            copy_test::run_client({"--server-port", std::to_string(server.port()), "--incremental",
                                   "--delta", "-M", "--save-to-disk", "src", ws.path("dst")},
                                  ws.root());
        ASSERT_EQ(0, r.status) << r.err << server.log();
        ASSERT_EQ(read_quietly(ws.path("src/small")), read_quietly(ws.path("dst/src/small")));
        ASSERT_EQ(big, read_quietly(ws.path("dst/src/big")));
    }
}

// --root: every destination lands beneath the directory, and one that would leave it
// (by "..", or by a link among its existing directories) is refused at the handshake.
TEST(RootOption, DestinationsLandBeneathTheDirectoryOrAreRefused) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src/sub")));
    ASSERT_TRUE(fs::create_directories(ws.path("jail")));
    ASSERT_TRUE(fs::create_directories(ws.path("outside")));
    ASSERT_EQ(0, symlink(ws.path("outside").c_str(), ws.path("jail/lnk").c_str()));
    copy_test::write_text(ws.path("src/sub/f"), "content");
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start({"--root", ws.path("jail")}));
    struct Case {
        const char *dest;
        const char *landed; // relative to the workspace, or null: refused
    };
    const Case cases[] = {
        {"/srv/backup", "jail/srv/backup/src/sub/f"},
        {"srv/rel", "jail/srv/rel/src/sub/f"},
        {"/", "jail/src/sub/f"},
        {"/srv/../../escape", nullptr},
        {"..", nullptr},
        {"lnk/x", nullptr},
        {"/lnk", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dest);
        for (bool threads : {false, true}) {
            std::vector<std::string> args = {"--server-port", std::to_string(server.port()),
                                             "--save-to-disk"};
            if (threads)
                args.push_back("-m");
            args.insert(args.end(), {"src", c.dest});
            CopyResult r = copy_test::run_client(args, ws.root());
            if (c.landed) {
                EXPECT_EQ(0, r.status) << r.err << server.log();
                EXPECT_EQ("content", read_quietly(ws.path(c.landed)));
            } else {
                EXPECT_NE(0, r.status);
                EXPECT_NE(std::string::npos, server.log().find("Refusing receive root"))
                    << server.log();
            }
        }
    }
    EXPECT_TRUE(fs::is_empty(ws.path("outside")));
    EXPECT_FALSE(fs::exists(ws.path("escape")));
    EXPECT_FALSE(fs::exists(ws.root() + "/../escape"));
}

// The forced command of the README pins an SSH key to one tree: whatever destination the
// client names, the files land beneath the directory of the command.
TEST(RootOption, ForcedCommandThroughSsh) {
    corvane_test::TempTree remote_bin;
    fs::create_directories(remote_bin.root());
    transport_test::SshdFixture sshd;
    std::string error;
    ASSERT_TRUE(sshd.start(remote_bin.root(), &error)) << error;
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    ASSERT_TRUE(fs::create_directories(ws.path("pinned")));
    copy_test::write_text(ws.path("src/f"), "over ssh");
    // command="/usr/local/bin/corvane-server --root /srv/backup/alice --stdio",restrict KEY
    std::string key = transport_test::read_file(sshd.path() + "/user_key.pub");
    std::string line = "command=\"" + std::string(CORVANE_SERVER_BIN) + " --root " +
                       ws.path("pinned") + " --stdio\",restrict " + key;
    {
        std::ofstream out(sshd.path() + "/authorized_keys", std::ios::trunc);
        out << line;
    }
    std::string path_env = "PATH=" + sshd.wrapper_dir() + ":" +
                           std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (const char *dest : {"/home/alice/elsewhere", "../../etc"}) {
        SCOPED_TRACE(dest);
        CopyResult r = copy_test::run_client(
            {"-p", std::to_string(sshd.port()), "src", std::string("127.0.0.1:") + dest}, ws.root(),
            {path_env});
        if (std::string(dest) == "../../etc") {
            EXPECT_NE(0, r.status) << r.err;
        } else {
            EXPECT_EQ(0, r.status) << r.err << sshd.sshd_log();
            EXPECT_EQ("over ssh", read_quietly(ws.path("pinned/home/alice/elsewhere/src/f")));
        }
    }
    EXPECT_FALSE(fs::exists("/home/alice/elsewhere/src/f"));
}

} // namespace
