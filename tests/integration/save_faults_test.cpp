// Saves that fail or are cut short on the receiver: a delta whose rebuilt file cannot be
// written is a failed save like any other, and connection processes that are killed
// leave no temporary file that outlives them.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::ProgramResult;
using corvane_test::ServerProcess;
using corvane_test::TempTree;

// Runs corvane with args, then "--server-port <port> src <dst>", in cwd.
ProgramResult run_client(const std::string &cwd, int port, std::vector<std::string> args,
                         const std::string &dst) {
    args.insert(args.begin(), CORVANE_BIN);
    args.insert(args.end(), {"--server-port", std::to_string(port), "src", dst});
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    options.timeout_seconds = 120;
    return corvane_test::run_program(args, options);
}

// A delta whose rebuild passes the server's file size limit cannot be saved. The files
// after it in the walk (beneath sub/, which a breadth-first walk reaches later) are
// saved, the old copy stays as it was, and FINISHED is answered ERROR: in both receive
// loops, with single checks (a 1.2.0 server) and with batched ones.
TEST(FailedDelta, TheSessionGoesOnAndTheOldCopyStays) {
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit is not installed";
    struct Case {
        const char *name;
        bool threads;
        const char *protocol; // served by the limited server; null: the newest
    };
    const Case cases[] = {
        {"batched checks", false, nullptr},           {"batched checks, -m", true, nullptr},
        {"batched checks (1.3.0)", false, "1.3.0"},   {"single checks (1.2.0)", false, "1.2.0"},
        {"single checks (1.2.0), -m", true, "1.2.0"},
    };
    constexpr uint64_t big_size = 1 << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
        ASSERT_EQ(0, mkdir(ws.path("src/sub").c_str(), 0755));
        copy_test::write_pattern_file(ws.path("src/big.bin"), big_size, 1);
        for (int i = 0; i < 5; i++)
            copy_test::write_text(ws.path("src/sub/f" + std::to_string(i)), "first");
        std::vector<std::string> args = {"--incremental", "--delta"};
        if (c.threads)
            args.push_back("-m");
        {
            ServerProcess plain;
            ASSERT_TRUE(plain.start({"-v"})) << plain.log();
            ProgramResult first = run_client(ws.root(), plain.port(), args, ws.path("dst"));
            ASSERT_EQ(0, first.exit_status) << first.err << plain.log();
        }
        const std::string old_copy = copy_test::read_text(ws.path("dst/src/big.bin"));

        // A few changed bytes in the big file make it a delta; the small files change too.
        copy_test::write_pattern_file(ws.path("src/big.bin"), big_size, 1);
        {
            std::string changed = copy_test::read_text(ws.path("src/big.bin"));
            changed[big_size - 10] ^= 0x5a;
            copy_test::write_text(ws.path("src/big.bin"), changed);
        }
        for (int i = 0; i < 5; i++)
            copy_test::write_text(ws.path("src/sub/f" + std::to_string(i)), "second!");

        std::vector<std::string> server_args = {"--fsize=" + std::to_string(big_size / 2), "--",
                                                corvane_test::server_binary(), "-v"};
        if (c.protocol)
            server_args.insert(server_args.end(), {"--protocol", c.protocol});
        ServerProcess limited;
        ASSERT_TRUE(limited.start(server_args, 0, "/usr/bin/prlimit")) << limited.log();
        ProgramResult second = run_client(ws.root(), limited.port(), args, ws.path("dst"));
        limited.stop();
        std::string log = limited.log();
        EXPECT_EQ(255, second.exit_status) << second.err << log;
        // A 1.4.0 receiver names the file and why; an older one only answers ERROR.
        EXPECT_NE(std::string::npos,
                  second.err.find(c.protocol
                                      ? "the receiver could not store some files"
                                      : "the receiver could not store src/big.bin: "
                                        "the rebuilt content could not be written: File too large"))
            << second.err;
        EXPECT_NE(std::string::npos, log.find("Could not save src/big.bin")) << log;
        EXPECT_NE(std::string::npos, log.find("1 failed")) << log;
        EXPECT_EQ(old_copy, copy_test::read_text(ws.path("dst/src/big.bin")));
        for (int i = 0; i < 5; i++)
            EXPECT_EQ("second!", copy_test::read_text(ws.path("dst/src/sub/f" + std::to_string(i))))
                << i;
        // Nothing of the failed rebuild is left beside its target.
        EXPECT_EQ(
            (std::vector<std::string>{"big.bin", "sub/f0", "sub/f1", "sub/f2", "sub/f3", "sub/f4"}),
            copy_test::list_files(ws.path("dst/src")));
    }
}

// The running processes (zombies aside) whose parent is pid: a listener's connection
// processes.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (const struct dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line;
        bool zombie = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0)
                zombie = line.find('Z') != std::string::npos;
            if (line.rfind("PPid:", 0) == 0) {
                if (!zombie && std::stol(line.substr(5)) == pid)
                    found.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

// Starts corvane with args in cwd, its output dropped; its pid.
pid_t start_client(const std::string &cwd, const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Every hidden entry beneath root (the source has none: any is a temporary).
std::vector<std::string> hidden_entries(const std::string &root) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename().string()[0] == '.')
            found.push_back(entry.path().string());
    return found;
}

// Connection processes killed (SIGKILL and SIGTERM, with and without -m, with chunks, tree
// records and whole files) at random moments of many sessions, and temporaries of an
// ended process planted beside them: one more session into the tree, without --delete,
// leaves no temporary anywhere, and a live process's temporary is kept.
TEST(KilledSessions, LeaveNoTemporaryBehindTheNextSession) {
    TempTree ws;
    const std::string src = ws.path("src");
    for (int d = 0; d < 8; d++) {
        std::string dir = src + "/d" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 100; f++)
            copy_test::write_text(dir + "/f" + std::to_string(f),
                                  std::string(static_cast<size_t>(500 + 97 * f), 'a' + f % 26));
        for (int l = 0; l < 20; l++)
            // Appended, not "literal" + std::string, which gcc 12 flags with -Wrestrict.
            ASSERT_EQ(0, symlink(std::string("f").append(std::to_string(l)).c_str(),
                                 (dir + "/l" + std::to_string(l)).c_str()));
        copy_test::write_pattern_file(dir + "/big.bin", 512 * 1024, static_cast<unsigned>(d));
    }
    ServerProcess server;
    ASSERT_TRUE(server.start());
    const std::string dst = ws.path("dst");
    auto client_args = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {CORVANE_BIN, "-l"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--server-port", std::to_string(server.port()), "src", dst});
        return args;
    };
    // A first whole copy gives every later session targets to replace, and its length.
    auto begin = std::chrono::steady_clock::now();
    ProgramResult first = run_client(ws.root(), server.port(), {"-l"}, dst);
    ASSERT_EQ(0, first.exit_status) << first.err << server.log();
    const auto session_ms =
        std::max<long>(20, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - begin)
                                                 .count()));

    const std::vector<std::vector<std::string>> modes = {{},           {"-m"}, {"-s"},
                                                         {"-m", "-s"}, {"-M"}, {"-m", "-M"}};
    std::mt19937 rng(23);
    int killed = 0;
    // Twenty sessions cut short by SIGTERM, then twenty by SIGKILL.
    for (int session = 0; session < 40; session++) {
        const int signal_number = session < 20 ? SIGTERM : SIGKILL;
        pid_t client = start_client(ws.root(), client_args(modes[session % modes.size()]));
        ASSERT_GT(client, 0);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<long>(0, session_ms)(rng)));
        for (pid_t connection : children_of(server.pid()))
            if (kill(connection, signal_number) == 0)
                killed++;
        int status = 0;
        ASSERT_EQ(client, waitpid(client, &status, 0));
        // A connection process that SIGTERM ends removes its own temporaries.
        if (session == 19) {
            while (!children_of(server.pid()).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(std::vector<std::string>{}, hidden_entries(dst));
        }
    }
    EXPECT_GT(killed, 10) << "sessions of " << session_ms << " ms"; // most were cut short
    std::printf("%d connection processes killed, sessions of %ld ms, %zu temporaries left\n",
                killed, session_ms, hidden_entries(dst).size());
    std::fflush(stdout);

    // What a SIGKILL leaves, as an ended process and a live one (this test) name theirs.
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    const std::string live =
        dst + "/src/d1/.f1.corvane-tmp." + std::to_string(getpid()) + ".0." + "abcdefghijkl";
    for (const std::string &planted :
         {dst + "/src/d0/.f3.corvane-tmp." + std::to_string(ended) + ".1.abcdefghijkl",
          dst + "/src/d5/.l2.corvane-tmp." + std::to_string(ended) + ".1.000000000000", live})
        copy_test::write_text(planted, "left");

    ProgramResult last = run_client(ws.root(), server.port(), {"-l"}, dst);
    ASSERT_EQ(0, last.exit_status) << last.err << server.log();
    EXPECT_EQ((std::vector<std::string>{live}), hidden_entries(dst)) << server.log();
    ASSERT_EQ(0, unlink(live.c_str()));
    EXPECT_EQ(copy_test::tree_diff(src, dst + "/src", false), "");
    server.stop();
}

} // namespace
