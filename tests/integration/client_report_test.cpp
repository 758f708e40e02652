// The report of a run through the real programs: --itemize lines, the --stats summary
// and the --json object, checked against a transfer whose outcome is known file by file
// and against the bytes a relay saw on the wire, for sessions that succeed and fail.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;
using Lines = std::vector<std::string>;

const std::vector<std::string> kNoEnv = {"CORVANE_SOURCE_DIR", "CORVANE_DEST_DIR",
                                         "CORVANE_SAVE_TO_DISK"};

// Sets access and modification time alike, to a whole second with zero nanoseconds. The ASSERT
// needs a void function and returns only from here, so a caller goes on after a failure.
void set_mtime(const std::string &path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The tests fix which lines appear, not their order, so both sides are compared sorted. Duplicates
// are kept, so a file reported twice fails the comparison, as does a stray empty line.
Lines sorted_lines(const std::string &text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

nlohmann::json parse_json(const std::string &text) {
    // The false turns exceptions off: text that is not JSON gives a discarded value, which the
    // check below reports along with the text. That check does not stop the caller, whose first
    // lookup by key in a discarded value throws.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// A source and a receiver copy that differ in a known way: new.txt is new, big.bin
// (256 KiB) changed in the middle (a delta), same.txt is unchanged, x.tmp is left out by
// the pattern and pipe is not a regular file.
struct KnownTransfer {
    TempTree ws;
    uint64_t new_size = 5000;
    uint64_t big_size = 256 * 1024;

    // Order matters: the old state is copied by a first run, and only then is the source changed,
    // so the receiver is left exactly one step behind. The ASSERTs return from this function
    // alone, hence the caller's ASSERT_NO_FATAL_FAILURE.
    void prepare() {
        mkdir(ws.path("src").c_str(), 0755);
        copy_test::write_pattern_file(ws.path("src/big.bin"), big_size, 1);
        copy_test::write_text(ws.path("src/same.txt"), "same");
        copy_test::write_text(ws.path("src/x.tmp"), "tmp");
        set_mtime(ws.path("src/big.bin"), 1000000000);
        set_mtime(ws.path("src/same.txt"), 1000000000);
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        // No --exclude here, so this run has no pattern that leaves x.tmp out; the measured run
        // brings its own.
        CopyResult first =
            copy_test::run_client({"--incremental", "--server-port", std::to_string(server.port()),
                                   "src", ws.path("dst")},
                                  ws.root(), {}, kNoEnv);
        ASSERT_EQ(first.status, 0) << first.err;
        // Ten bytes in the middle change; the size stays.
        int fd = open(ws.path("src/big.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Bytes 100000 to 100009 lie well inside the 262144 of the file, and the open has no
        // O_TRUNC, so the rest of the content stays and can be matched against the receiver's
        // copy.
        ASSERT_EQ(pwrite(fd, "0123456789", 10, 100000), 10);
        close(fd);
        // The write moved the time to the present; this pins it to a fixed second that differs
        // from the one set before the first copy.
        set_mtime(ws.path("src/big.bin"), 1100000000);
        // Created after the first run, like the pipe below, so the receiver has seen neither of
        // them.
        copy_test::write_pattern_file(ws.path("src/new.txt"), new_size, 2);
        ASSERT_EQ(mkfifo(ws.path("src/pipe").c_str(), 0644), 0);
    }
};

TEST(Report, FiguresOfAKnownTransferMatchTheWire) {
    for (const char *mode : {"", "-m"}) {
        SCOPED_TRACE(*mode ? mode : "single-threaded");
        KnownTransfer t;
        ASSERT_NO_FATAL_FAILURE(t.prepare());
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        corvane_test::TcpRelay relay(server.port(), false);
        ASSERT_GT(relay.port(), 0);
        std::vector<std::string> args{"--incremental",
                                      "--delta",
                                      "--exclude",
                                      "*.tmp",
                                      "-i",
                                      "--stats",
                                      "--json",
                                      t.ws.path("r.json"),
                                      "--server-port",
                                      std::to_string(relay.port())};
        if (*mode)
            args.insert(args.begin(), mode);
        args.insert(args.end(), {"src", t.ws.path("dst")});
        CopyResult r = copy_test::run_client(args, t.ws.root(), {}, kNoEnv);
        ASSERT_TRUE(relay.wait_done(1));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(copy_test::read_text(t.ws.path("dst/src/big.bin")),
                  copy_test::read_text(t.ws.path("src/big.bin")));

        // The source directory is checked like its files (1.4.0).
        EXPECT_EQ(sorted_lines(r.out),
                  (Lines{"delta src/big.bin", "excluded src/x.tmp", "sent src/new.txt",
                         "special src/pipe", "unchanged src/", "unchanged src/same.txt"}));
        nlohmann::json j = parse_json(copy_test::read_text(t.ws.path("r.json")));
        EXPECT_EQ(j["exit_status"], 0);
        EXPECT_EQ(j["protocol_version"], "1.4.0"); // as negotiated with this server
        EXPECT_EQ(j["dry_run"], false);
        EXPECT_EQ(j["files"]["sent"], 1);
        EXPECT_EQ(j["files"]["delta"], 1);
        EXPECT_EQ(j["files"]["unchanged"], 2);
        EXPECT_EQ(j["files"]["filtered"], 2);
        EXPECT_EQ(j["files"]["unreadable"], 0);
        EXPECT_EQ(j["files"]["deleted"], 0); // no --delete: nothing can have been deleted
        EXPECT_EQ(j["bytes"]["content"], t.new_size + t.big_size);
        EXPECT_EQ(j["bytes"]["wire_sent"], relay.to_server());
        EXPECT_EQ(j["bytes"]["wire_received"], relay.to_client());
        // The delta carries far less than the changed file.
        EXPECT_LT(relay.to_server(), t.big_size / 2);
        EXPECT_GT(j["elapsed_seconds"].get<double>(), 0.0);

        std::string stats = "Files sent whole: 1\nFiles sent as deltas: 1\nFiles unchanged: 2\n"
                            "Files left out: 0 unreadable, 2 filtered\n"
                            "Files deleted on the receiver: 0\n"
                            "Content bytes: " +
                            std::to_string(t.new_size + t.big_size) +
                            "\nWire bytes: " + std::to_string(relay.to_server()) + " sent, " +
                            std::to_string(relay.to_client()) + " received\nElapsed: ";
        EXPECT_NE(r.err.find(stats), std::string::npos) << r.err;
    }
}

// Sent whole in every sending mode, counted per file and on the wire (the kernel copy
// of -f included); with --delete the deletions are unknown (the receiver does not report
// them), and "--json -" writes the object to standard output.
TEST(Report, ModesAndJsonOnStandardOutput) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    mkdir(ws.path("src/d").c_str(), 0755);
    copy_test::write_text(ws.path("src/a"), "aaaa");
    copy_test::write_pattern_file(ws.path("src/d/b"), 300000, 3);
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{}, {"-s", "-c", "3"}, {"-f"}, {"-m", "-s"}}) {
        SCOPED_TRACE(mode.empty() ? "default" : mode[0] + (mode.size() > 1 ? mode[1] : ""));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        corvane_test::TcpRelay relay(server.port(), false);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--delete", "--json", "-", "--server-port",
                                 std::to_string(relay.port()), "src", ws.path("dst")});
        CopyResult r = copy_test::run_client(args, ws.root(), {}, kNoEnv);
        ASSERT_TRUE(relay.wait_done(1));
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json j = parse_json(r.out);
        EXPECT_EQ(j["files"]["sent"], 2);
        EXPECT_EQ(j["bytes"]["content"], 300004);
        EXPECT_EQ(j["files"]["deleted"], 0); // a 1.4.0 receiver reports its removals
        EXPECT_EQ(j["bytes"]["wire_sent"], relay.to_server());
        EXPECT_EQ(j["bytes"]["wire_received"], relay.to_client());
    }
}

// A session the receiver answers with ERROR still writes its report, with the status
// the program exits with; so does one that never connects.
TEST(Report, FailedSessionsStillReport) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "content");
    // A directory with content stands where the file goes, so it cannot be saved.
    std::filesystem::create_directories(ws.path("blocker/src/f"));
    copy_test::write_text(ws.path("blocker/src/f/x"), "in the way");
    {
        SCOPED_TRACE("receiver answers ERROR");
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        corvane_test::TcpRelay relay(server.port(), false);
        CopyResult r =
            copy_test::run_client({"--stats", "--json", ws.path("r.json"), "--server-port",
                                   std::to_string(relay.port()), "src", ws.path("blocker")},
                                  ws.root(), {}, kNoEnv);
        ASSERT_TRUE(relay.wait_done(1));
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_NE(r.err.find("Error: the receiver could not store 1 item\n"), std::string::npos)
            << r.err;
        nlohmann::json j = parse_json(copy_test::read_text(ws.path("r.json")));
        EXPECT_EQ(j["exit_status"], 255);
        EXPECT_EQ(j["files"]["sent"], 1); // sent, but not stored
        EXPECT_EQ(j["bytes"]["wire_sent"], relay.to_server());
        EXPECT_EQ(j["bytes"]["wire_received"], relay.to_client());
        EXPECT_NE(r.err.find("Files sent whole: 1\n"), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("no receiver");
        CopyResult r =
            copy_test::run_client({"--json", ws.path("none.json"), "--server-port",
                                   std::to_string(corvane_test::free_port()), "src", "dst"},
                                  ws.root(), {}, kNoEnv);
        EXPECT_EQ(r.status, 1);
        nlohmann::json j = parse_json(copy_test::read_text(ws.path("none.json")));
        EXPECT_EQ(j["exit_status"], 1);
        EXPECT_EQ(j["files"]["sent"], 0);
        EXPECT_EQ(j["bytes"]["wire_sent"], 0);
    }
    {
        SCOPED_TRACE("a JSON file that cannot be written stops the run first");
        CopyResult r = copy_test::run_client(
            {"--json", ws.path("no/such/dir/r.json"), "src", "dst"}, ws.root(), {}, kNoEnv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("Error: --json " + ws.path("no/such/dir/r.json") + ": ", 0), 0u)
            << r.err;
    }
}

// Files left out because they cannot be read, and control bytes in names.
TEST(Report, ItemizeUnreadableAndEscapedNames) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/line\nbreak"), "x");
    copy_test::write_text(ws.path("src/back\\slash"), "y");
    // Decides the whole expectation: if true, two unreadable entries are added and the status must
    // be 2; if false, only the two odd names are copied and it must be 0.
    bool unreadable = copy_test::can_make_unreadable();
    if (unreadable) {
        copy_test::write_text(ws.path("src/secret"), "no");
        chmod(ws.path("src/secret").c_str(), 0);
        mkdir(ws.path("src/closed").c_str(), 0755);
        copy_test::write_text(ws.path("src/closed/inner"), "no");
        // Closed only after inner was written, since a directory with mode 0 would refuse the new
        // file to an ordinary user.
        chmod(ws.path("src/closed").c_str(), 0);
    }
    mkdir(ws.path("dst").c_str(), 0777);
    // mkdir's mode is cut by the umask, chmod's is not; the copy may run unprivileged and still
    // has to write here.
    chmod(ws.path("dst").c_str(), 0777);
    copy_test::CopyOptions options;
    options.unprivileged = unreadable;
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"-i"}, options);
    EXPECT_EQ(r.status, unreadable ? 2 : 0) << r.err << r.server_log;
    // The newline (0x0a) is escaped so that each file keeps to one line, and the backslash (0x5c)
    // so that a name containing one cannot be mistaken for an escape.
    Lines expected{"sent src/back\\x5cslash", "sent src/line\\x0abreak"};
    if (unreadable) {
        // A closed directory gets one line, marked by the trailing slash; inner is not named, as
        // the directory cannot be listed.
        expected.push_back("unreadable src/closed/");
        expected.push_back("unreadable src/secret");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_lines(r.out), expected);
}

} // namespace
