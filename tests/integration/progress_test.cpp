// The --progress display: on a pseudo-terminal one updating line with the fraction
// done, the content bytes sent and a real rate (also for transfers far shorter than a
// second, and with -m); off a terminal the classic lines, which the multithreaded
// session does not write.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::ServerProcess;
using corvane_test::TempTree;

struct PtyRun {
    int status = -1;
    std::string screen;             // everything written to the terminal
    std::vector<std::string> lines; // its lines as the terminal shows them in turn
};

// Runs corvane with its standard error (and, with stdout_too, its standard output) on a
// new pseudo-terminal.
PtyRun run_on_pty(const std::vector<std::string> &args, const std::string &cwd,
                  bool stdout_too = false) {
    PtyRun run;
    int master = -1, slave = -1;
    struct winsize size {};
    size.ws_col = 200;
    size.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    std::vector<char *> argv;
    std::string bin = CORVANE_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(stdout_too ? slave : null, 1);
        dup2(slave, 2);
        close(master);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p {
            master, POLLIN, 0
        };
        if (poll(&p, 1, 1000) <= 0)
            continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO once the program has ended and the terminal is closed
        run.screen.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    int wstatus = 0;
    if (std::chrono::steady_clock::now() >= deadline)
        kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    run.status = corvane_test::decode_status(wstatus);
    std::string line;
    for (char c : run.screen) {
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                run.lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        run.lines.push_back(line);
    // The erase-to-end-of-line sequence is not part of what the user reads.
    for (std::string &l : run.lines)
        for (size_t at; (at = l.find("\x1b[K")) != std::string::npos;)
            l.erase(at, 3);
    return run;
}

// The figures of the final line: "100%  sent 2.0 MB in 0.03 s  62.1 MB/s  Done."
struct FinalLine {
    bool found = false;
    std::string percent, sent;
    double rate = 0;
};

double to_bytes(double value, const std::string &unit) {
    if (unit == "KB")
        return value * 1024;
    if (unit == "MB")
        return value * 1048576;
    if (unit == "GB")
        return value * 1073741824.0;
    return value;
}

// Splits "<number> <unit>" (as "62.1 MB") into bytes; false when it is not one.
bool parse_amount(const std::string &text, double *bytes) {
    size_t space = text.find(' ');
    if (space == std::string::npos || space == 0)
        return false;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + space)
        return false;
    std::string unit = text.substr(space + 1);
    if (unit != "B" && unit != "KB" && unit != "MB" && unit != "GB")
        return false;
    *bytes = to_bytes(value, unit);
    return true;
}

// The leading " 45%" of a line, or -1.
int leading_percent(const std::string &line) {
    size_t at = line.find_first_not_of(' ');
    size_t sign = line.find('%');
    if (at == std::string::npos || sign == std::string::npos || sign <= at)
        return -1;
    std::string digits = line.substr(at, sign - at);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(digits);
}

FinalLine final_line(const PtyRun &run) {
    FinalLine f;
    const std::string tail = "/s  Done.";
    for (const std::string &line : run.lines) {
        size_t sent_at = line.find("  sent ");
        size_t in_at = line.find(" in ");
        if (line.size() < tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0 ||
            sent_at == std::string::npos || in_at == std::string::npos)
            continue;
        std::string head = line.substr(0, sent_at);
        head.erase(0, head.find_first_not_of(' '));
        f.percent = head;
        f.sent = line.substr(sent_at + 7, in_at - sent_at - 7);
        std::string before = line.substr(0, line.size() - tail.size());
        size_t rate_at = before.rfind("  ");
        f.found = rate_at != std::string::npos && parse_amount(before.substr(rate_at + 2), &f.rate);
    }
    return f;
}

class ProgressOnTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(ws_.path("src").c_str(), 0755);
        mkdir(ws_.path("src/sub").c_str(), 0755);
        copy_test::write_pattern_file(ws_.path("src/a"), 1048576, 1);
        copy_test::write_pattern_file(ws_.path("src/sub/b"), 1048576, 2);
        copy_test::write_text(ws_.path("src/sub/c"), "small");
        ASSERT_TRUE(server_.start()) << server_.log();
    }
    PtyRun copy(std::vector<std::string> args, bool stdout_too = false) {
        args.insert(args.begin(), "--progress");
        args.insert(args.end(),
                    {"--server-port", std::to_string(server_.port()), "src", ws_.path("dst")});
        return run_on_pty(args, ws_.root(), stdout_too);
    }
    TempTree ws_;
    ServerProcess server_;
};

TEST_F(ProgressOnTerminal, FinalLineShowsFractionAndRealRate) {
    const std::vector<std::vector<std::string>> modes = {{}, {"-m"}, {"-s", "-c", "3"}, {"-M"}};
    for (const auto &mode : modes) {
        std::string name;
        for (const auto &a : mode)
            name += a + " ";
        SCOPED_TRACE("mode: " + name);
        PtyRun run = copy(mode);
        ASSERT_EQ(run.status, 0) << run.screen;
        FinalLine f = final_line(run);
        ASSERT_TRUE(f.found) << run.screen;
        EXPECT_EQ(f.percent, "100%");
        EXPECT_EQ(f.sent, "2.0 MB");
        EXPECT_GT(f.rate, 0.0) << run.screen;
        // Not the lines for scripts.
        EXPECT_EQ(run.screen.find("Sent "), std::string::npos) << run.screen;
        EXPECT_EQ(copy_test::list_files(ws_.path("dst/src")).size(), 3u);
    }
}

// The walk that counts the total says nothing of its own: a file passed over is warned
// about and counted once, also by --stats.
TEST_F(ProgressOnTerminal, CountingWalkAddsNoWarningsOrOutcomes) {
    ASSERT_EQ(mkfifo(ws_.path("src/pipe").c_str(), 0644), 0);
    PtyRun run = copy({"--stats"});
    ASSERT_EQ(run.status, 0) << run.screen;
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = run.screen.find(what); at != std::string::npos;
             at = run.screen.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("Skipping "), 1u) << run.screen;
    EXPECT_NE(run.screen.find("0 unreadable, 1 filtered"), std::string::npos) << run.screen;
}

TEST_F(ProgressOnTerminal, UnchangedAndDeltaBytesAreNotCountedAsSent) {
    // Copies that carry their source's modification time, saved well after it, are
    // what a resync skips: the receiver re-checks copies saved within the second after
    // their modification.
    for (const char *name : {"src/a", "src/sub/b", "src/sub/c"}) {
        struct timeval past[2];
        gettimeofday(&past[0], nullptr);
        past[0].tv_sec -= 100;
        past[1] = past[0];
        ASSERT_EQ(utimes(ws_.path(name).c_str(), past), 0);
    }
    ASSERT_EQ(copy({"--incremental", "-M"}).status, 0);
    // Nothing changed: everything is handled, nothing is sent.
    PtyRun run = copy({"--incremental", "--delta", "-M"});
    ASSERT_EQ(run.status, 0) << run.screen;
    FinalLine f = final_line(run);
    ASSERT_TRUE(f.found) << run.screen;
    EXPECT_EQ(f.percent, "100%");
    EXPECT_EQ(f.sent, "0 B");
    // One block of a 1 MiB file changed: its delta is sent, far less than the file.
    std::string a = copy_test::read_text(ws_.path("src/a"));
    a[500000] = static_cast<char>(a[500000] ^ 0x5a);
    a += "appended";
    copy_test::write_text(ws_.path("src/a"), a);
    run = copy({"--incremental", "--delta", "-M"});
    ASSERT_EQ(run.status, 0) << run.screen;
    f = final_line(run);
    ASSERT_TRUE(f.found) << run.screen;
    EXPECT_EQ(f.percent, "100%");
    EXPECT_NE(f.sent.find(" KB"), std::string::npos) << f.sent;
    EXPECT_EQ(copy_test::read_text(ws_.path("dst/src/a")), a);
}

// A file large enough to be streamed from disk, slowed down to about a second: the
// line moves on while that one file is being sent. Its name holds an escape sequence,
// which the line shows without sending it to the terminal.
TEST_F(ProgressOnTerminal, UpdatesWhileALargeFileIsSent) {
    copy_test::write_pattern_file(ws_.path("src/large\x1b[2J"), 70u << 20, 3);
    for (const char *mode : {"", "-m"}) {
        SCOPED_TRACE(std::string("mode: ") + mode);
        std::vector<std::string> args = {"--bwlimit", "51200"};
        if (*mode)
            args.push_back(mode);
        PtyRun run = copy(args);
        ASSERT_EQ(run.status, 0) << run.screen;
        std::vector<int> percents;
        bool named = false;
        for (const std::string &line : run.lines) {
            size_t left = line.find(" left  ");
            int p = leading_percent(line);
            if (left == std::string::npos || p < 0)
                continue;
            if (p > 0 && p < 100)
                percents.push_back(p);
            named = named || line.substr(left + 7) == "src/large?[2J";
        }
        EXPECT_TRUE(named) << run.screen;
        EXPECT_EQ(run.screen.find("\x1b[2J"), std::string::npos);
        ASSERT_GE(percents.size(), 2u) << run.screen;
        EXPECT_LT(percents.front(), percents.back()) << run.screen;
        FinalLine f = final_line(run);
        ASSERT_TRUE(f.found) << run.screen;
        EXPECT_EQ(f.percent, "100%");
        EXPECT_EQ(f.sent, "72.0 MB");
    }
}

// What a terminal shows of one line's bytes: a carriage return moves to its start, the
// erase sequence clears from there to its end, other bytes overwrite in place.
std::string shown(const std::string &raw) {
    std::string line;
    size_t column = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\r') {
            column = 0;
        } else if (raw.compare(i, 3, "\x1b[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            if (column < line.size())
                line[column] = raw[i];
            else
                line.push_back(raw[i]);
            column++;
        }
    }
    return line;
}

// The progress line as drawn: a leading " --%" or "NN%" and the bytes sent.
bool is_progress(const std::string &line) {
    size_t sign = line.find("%  sent ");
    return sign != std::string::npos && sign >= 3 && line.find_first_not_of(" -0123456789") >= sign;
}

// Warnings, errors and -i lines (standard output on the same terminal) while the
// progress line is shown: each one first clears the progress line, so that the
// terminal shows it whole with nothing of the progress line around it, and the progress
// line is drawn again right after it.
TEST_F(ProgressOnTerminal, OtherLinesClearTheProgressLineAndItIsDrawnAgain) {
    copy_test::write_pattern_file(ws_.path("src/a_big"), 3u << 20, 7);
    for (int i = 0; i < 5; i++)
        copy_test::write_text(ws_.path("src/sub/s" + std::to_string(i)), "small");
    ASSERT_EQ(mkfifo(ws_.path("src/sub/pipe").c_str(), 0644), 0);
    for (const char *mode : {"", "-m"}) {
        SCOPED_TRACE(std::string("mode: ") + mode);
        std::vector<std::string> args = {"-i", "--bwlimit", "2048"};
        if (*mode)
            args.push_back(mode);
        PtyRun run = copy(args, true);
        ASSERT_EQ(run.status, 0) << run.screen;
        // The terminal's own line discipline writes every newline as "\r\n".
        std::vector<std::string> raw;
        for (size_t start = 0; start < run.screen.size();) {
            size_t end = run.screen.find('\n', start);
            if (end == std::string::npos)
                end = run.screen.size();
            raw.push_back(run.screen.substr(start, end - start));
            start = end + 1;
        }
        bool drawn = false, done = false;
        size_t items = 0, cleared_around = 0;
        std::string skipping;
        for (size_t i = 0; i < raw.size(); i++) {
            const std::string line = shown(raw[i]);
            drawn = drawn || raw[i].find("%  sent ") != std::string::npos;
            if (line.empty())
                continue;
            if (is_progress(line)) {
                // Only the final form of the progress line stays on the screen.
                EXPECT_EQ(line.substr(line.size() - 5), "Done.") << line;
                EXPECT_FALSE(done) << run.screen;
                done = true;
                continue;
            }
            EXPECT_EQ(line.find("%  sent "), std::string::npos) << "residue: " << line;
            if (line.rfind("sent src/", 0) == 0)
                items++;
            if (line.find("Skipping ") != std::string::npos)
                skipping = line;
            if (!drawn || done || i + 1 >= raw.size())
                continue;
            // Drawn again right after the line (leading carriage returns aside).
            const std::string next = raw[i + 1].substr(raw[i + 1].find_first_not_of('\r'));
            EXPECT_TRUE(is_progress(shown(next.substr(0, next.find("\x1b[K")))))
                << "not drawn again after: " << line << "\n"
                << next;
            cleared_around++;
        }
        EXPECT_TRUE(done) << run.screen;
        EXPECT_EQ(items, 9u) << run.screen;
        EXPECT_FALSE(skipping.empty()) << run.screen; // the warning, a line of its own
        // The large file is sent at 2 MB/s: the lines after it come while the progress
        // line is shown.
        EXPECT_GE(cleared_around, 5u) << run.screen;
        EXPECT_EQ(copy_test::list_files(ws_.path("dst/src")).size(), 9u);
    }
}

// Off a terminal the multithreaded session writes no progress lines (the lines of the
// single-threaded session are checked by the command-line tests).
TEST(ProgressOffTerminal, MultithreadedWritesNoLines) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_pattern_file(ws.path("src/f"), 100000, 4);
    copy_test::CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                                  ws.path("dst"), {"--progress", "-m"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

} // namespace
