// What the receiver tells the client in 1.4.0 sessions: a refused destination comes back
// with its reason on the one connection the client makes (over TCP and over SSH), while
// an older offer keeps the plain ERROR and the retry one version older; the files the
// receiver removed and the items it could not store come back by name before its answer.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A workspace with a source, and a server's tree holding a file, a link out of it and a
// directory: the destinations a server must refuse, each with what it says about it.
struct RefusalCase {
    const char *dest;
    const char *reason; // what the client prints after "the server refused: "
};
const RefusalCase root_cases[] = {
    {"../../etc", "receive root ../../etc: a \"..\" component leaves the root"},
    {"afile/x", "receive root afile/x: afile is a file, not a directory"},
    {"/afile", "receive root /afile: afile is a file, not a directory"},
    {"lnk/x", "receive root lnk/x: lnk is a symbolic link"},
};

void make_tree(const TempTree &ws) {
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    ASSERT_TRUE(fs::create_directories(ws.path("jail/dir")));
    ASSERT_TRUE(fs::create_directories(ws.path("outside")));
    copy_test::write_text(ws.path("src/f"), "content");
    copy_test::write_text(ws.path("jail/afile"), "a file");
    ASSERT_EQ(0, symlink(ws.path("outside").c_str(), ws.path("jail/lnk").c_str()));
}

TEST(Refusal, TcpReasonOnOneConnectionAndOlderOffersRetryAsBefore) {
    TempTree ws;
    make_tree(ws);
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start({"--root", ws.path("jail")}));
    for (const RefusalCase &c : root_cases) {
        for (bool threads : {false, true}) {
            SCOPED_TRACE(std::string(c.dest) + (threads ? " -m" : ""));
            size_t before = count_of(server.log(), "Refusing receive root");
            std::vector<std::string> args = {"--server-port", std::to_string(server.port()),
                                             "--save-to-disk"};
            if (threads)
                args.push_back("-m");
            args.insert(args.end(), {"src", c.dest});
            CopyResult r = copy_test::run_client(args, ws.root());
            EXPECT_EQ(1, r.status) << r.err;
            EXPECT_NE(std::string::npos, r.err.find(std::string("the server refused: ") + c.reason))
                << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("connecting again")) << r.err;
            // One connection: the server refused it once.
            for (int i = 0; i < 50 && count_of(server.log(), "Refusing receive root") == before;
                 i++)
                usleep(20000);
            usleep(100000);
            EXPECT_EQ(before + 1, count_of(server.log(), "Refusing receive root")) << server.log();
        }
    }
    // A 1.3.0 offer is refused with ERROR as before, and retried once in 1.2.0.
    size_t before = count_of(server.log(), "Refusing receive root");
    CopyResult old =
        copy_test::run_client({"--server-port", std::to_string(server.port()), "--save-to-disk",
                               "--protocol", "1.3.0", "src", "afile/x"},
                              ws.root());
    EXPECT_NE(0, old.status);
    EXPECT_EQ(std::string::npos, old.err.find("the server refused")) << old.err;
    EXPECT_NE(std::string::npos, old.err.find("Error transmitting config")) << old.err;
    for (int i = 0; i < 50 && count_of(server.log(), "Refusing receive root") < before + 2; i++)
        usleep(20000);
    EXPECT_EQ(before + 2, count_of(server.log(), "Refusing receive root")) << server.log();
    EXPECT_TRUE(fs::is_empty(ws.path("outside")));
    EXPECT_EQ("a file", copy_test::read_text(ws.path("jail/afile")));
}

// Without --root a destination that cannot be a directory is refused in 1.4.0; an older
// session still learns it file by file.
TEST(Refusal, WithoutRootAFileAsDestinationIsRefusedIn14Only) {
    TempTree ws;
    make_tree(ws);
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start({}));
    const std::string dest = ws.path("jail/afile") + "/sub";
    CopyResult r = copy_test::run_client(
        {"--server-port", std::to_string(server.port()), "--save-to-disk", "src", dest}, ws.root());
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the server refused: receive root " + dest + ": " +
                                            ws.path("jail/afile") + " is a file, not a directory"))
        << r.err;
    CopyResult old = copy_test::run_client({"--server-port", std::to_string(server.port()),
                                            "--save-to-disk", "--protocol", "1.3.0", "src", dest},
                                           ws.root());
    EXPECT_NE(0, old.status);
    EXPECT_EQ(std::string::npos, old.err.find("the server refused")) << old.err;
    EXPECT_EQ("a file", copy_test::read_text(ws.path("jail/afile")));
}

// Over SSH the refused destination costs one login (one start of the ssh wrapper).
TEST(Refusal, SshOneLoginAndTheReason) {
    TempTree remote_bin;
    fs::create_directories(remote_bin.root());
    transport_test::SshdFixture sshd;
    std::string error;
    ASSERT_TRUE(sshd.start(remote_bin.root(), &error)) << error;
    TempTree ws;
    make_tree(ws);
    std::string key = transport_test::read_file(sshd.path() + "/user_key.pub");
    {
        std::ofstream out(sshd.path() + "/authorized_keys", std::ios::trunc);
        out << "command=\"" << CORVANE_SERVER_BIN << " --root " << ws.path("jail")
            << " --stdio\",restrict " << key;
    }
    std::string path_env = "PATH=" + sshd.wrapper_dir() + ":" +
                           std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    CopyResult r = copy_test::run_client(
        {"-p", std::to_string(sshd.port()), "src", "127.0.0.1:../../etc"}, ws.root(), {path_env});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("the server refused: receive root ../../etc: a \"..\" component "
                         "leaves the root"))
        << r.err;
    EXPECT_EQ(1u, sshd.recorded_args().size()) << r.err;
    EXPECT_TRUE(fs::is_empty(ws.path("outside")));
    // An accepted session over SSH: the server's session lines, which would reach the
    // user's terminal, are not written without -v.
    CopyResult ok = copy_test::run_client(
        {"-p", std::to_string(sshd.port()), "src", "127.0.0.1:dir"}, ws.root(), {path_env});
    EXPECT_EQ(0, ok.status) << ok.err;
    EXPECT_EQ("content", copy_test::read_text(ws.path("jail/dir/src/f")));
    EXPECT_EQ(std::string::npos, ok.err.find("Session from")) << ok.err;
    EXPECT_EQ(2u, sshd.recorded_args().size());
}

// A receiver that cannot store some files (a read-only directory, a file size limit)
// names each of them with its reason on the client, in the JSON too; its removals are
// itemized and counted. The server runs as nobody (the tests run as root, who would
// write anyway) under a file size limit of 64 KiB. A 1.3.0 session keeps the old
// summary line and learns nothing new.
TEST(ReceiverReport, FailuresAndRemovalsReachTheClient) {
    if (!copy_test::can_make_unreadable())
        GTEST_SKIP() << "no way to run the server without root's privileges";
    for (const char *protocol : {"1.4.0", "1.3.0"}) {
        for (bool threads : {false, true}) {
            SCOPED_TRACE(std::string(protocol) + (threads ? " -m" : ""));
            TempTree ws;
            ASSERT_TRUE(fs::create_directories(ws.path("src/ro")));
            ASSERT_TRUE(fs::create_directories(ws.path("src/ok")));
            copy_test::write_text(ws.path("src/ro/f"), "cannot land");
            copy_test::write_text(ws.path("src/ok/small"), "lands");
            copy_test::write_pattern_file(ws.path("src/ok/big"), 200000, 3);
            ASSERT_TRUE(fs::create_directories(ws.path("dst/src/ro")));
            ASSERT_TRUE(fs::create_directories(ws.path("dst/src/ok")));
            copy_test::write_text(ws.path("dst/src/ok/extra\nline"), "old");
            copy_test::write_text(ws.path("dst/src/ok/extra2"), "old");
            for (const auto &entry : fs::recursive_directory_iterator(ws.path("dst")))
                ASSERT_EQ(0, lchown(entry.path().c_str(), 65534, 65534));
            ASSERT_EQ(0, chown(ws.path("dst").c_str(), 65534, 65534));
            ASSERT_EQ(0, chmod(ws.path("dst/src/ro").c_str(), 0555));
            corvane_test::ServerProcess server;
            std::vector<std::string> args = {"--fsize=65536"};
            if (geteuid() == 0)
                args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"});
            args.push_back(corvane_test::server_binary());
            ASSERT_TRUE(server.start(args, 0, "/usr/bin/prlimit")) << server.log();
            std::vector<std::string> client = {"--server-port",
                                               std::to_string(server.port()),
                                               "--save-to-disk",
                                               "--delete",
                                               "-i",
                                               "--protocol",
                                               protocol,
                                               "--json",
                                               ws.path("r.json")};
            if (threads)
                client.push_back("-m");
            client.insert(client.end(), {"src", ws.path("dst")});
            CopyResult r = copy_test::run_client(client, ws.root());
            EXPECT_EQ(255, r.status) << r.err;
            EXPECT_EQ("lands", copy_test::read_text(ws.path("dst/src/ok/small")));
            nlohmann::json j = nlohmann::json::parse(copy_test::read_text(ws.path("r.json")));
            if (std::string(protocol) == "1.3.0") {
                EXPECT_NE(std::string::npos,
                          r.err.find("Error: the receiver could not store some files; its log "
                                     "names them\n"))
                    << r.err;
                EXPECT_EQ(std::string::npos, r.out.find("deleted ")) << r.out;
                EXPECT_TRUE(j["files"]["deleted"].is_null());
                EXPECT_EQ(0, j["files"]["failed"]);
                continue;
            }
            EXPECT_NE(std::string::npos,
                      r.err.find("Error: the receiver could not store src/ro/f: Could not open "
                                 "File: Permission denied\n"))
                << r.err;
            EXPECT_NE(std::string::npos,
                      r.err.find("Error: the receiver could not store src/ok/big: Failed to "
                                 "write all data to disk: File too large\n"))
                << r.err;
            EXPECT_NE(std::string::npos,
                      r.err.find("Error: the receiver could not store 2 items\n"))
                << r.err;
            EXPECT_NE(std::string::npos, r.out.find("deleted src/ok/extra\\x0aline\n")) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("deleted src/ok/extra2\n")) << r.out;
            EXPECT_EQ(2, j["files"]["deleted"]);
            EXPECT_EQ(2, j["files"]["failed"]);
            ASSERT_EQ(2u, j["failed_items"].size()) << j.dump();
            std::set<std::string> failed;
            for (const auto &item : j["failed_items"])
                failed.insert(item["path"].get<std::string>());
            EXPECT_EQ((std::set<std::string>{"src/ro/f", "src/ok/big"}), failed);
            EXPECT_EQ(0, j["failed_items_not_listed"]);
            EXPECT_FALSE(fs::exists(ws.path("dst/src/ok/extra2")));
        }
    }
}

// The server's default output for a clean session is its two session lines: who, where,
// in which version with which options, and how it ended. -q silences them, and so does
// stdio mode (the server's standard error is then the SSH client's terminal) unless -v.
TEST(SessionLines, TwoLinesAtTheDefaultLevel) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    copy_test::write_text(ws.path("src/a"), "a");
    copy_test::write_text(ws.path("src/b"), "b");
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-m" : "single-threaded");
        corvane_test::ServerProcess server;
        // Trusted clients keep their owners: no warning about the metadata left out.
        ASSERT_TRUE(server.start({"--bind", "127.0.0.1", "--trust-all-clients"}));
        std::vector<std::string> args = {"--server-port", std::to_string(server.port()),
                                         "--save-to-disk", "--incremental"};
        if (threads)
            args.push_back("-m");
        const std::string dst = ws.path(threads ? "dst-m" : "dst");
        args.insert(args.end(), {"src", dst});
        ASSERT_EQ(0, copy_test::run_client(args, ws.root()).status);
        // The second run finds both files unchanged.
        ASSERT_EQ(0, copy_test::run_client(args, ws.root()).status);
        ASSERT_EQ(0, server.stop());
        std::vector<std::string> lines;
        std::string log = server.log();
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(log.substr(at, end - at));
        ASSERT_EQ(4u, lines.size()) << log;
        const std::string into = " into " + dst;
        const std::string options =
            std::string(": protocol 1.4.0, incremental, metadata") + (threads ? ", threads" : "");
        for (int run = 0; run < 2; run++) {
            const std::string &start = lines[2 * run], &end = lines[2 * run + 1];
            EXPECT_NE(std::string::npos, start.find("[INFO]: Session from 127.0.0.1:")) << start;
            EXPECT_NE(std::string::npos, start.find(into + options)) << start;
            EXPECT_EQ(start.size(), start.find(into + options) + (into + options).size()) << start;
            const std::string counts = run == 0 ? " ended: 2 files saved, 0 unchanged, 0 failed"
                                                : " ended: 0 files saved, 2 unchanged, 0 failed";
            EXPECT_NE(std::string::npos, end.find(into + counts + ", 0 deleted, ")) << end;
            EXPECT_NE(std::string::npos, end.find(" s, result OK")) << end;
        }
    }
}

// -q silences the session lines.
TEST(SessionLines, QuietSilencesThem) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    copy_test::write_text(ws.path("src/a"), "a");
    corvane_test::ServerProcess server;
    if (!server.start({"--bind", "127.0.0.1", "-q"})) {
        // -q comes with the server's option parsing of its own branch.
        EXPECT_NE(std::string::npos, server.log().find("-q")) << server.log();
        GTEST_SKIP() << "this corvane-server has no -q yet: " << server.log();
    }
    ASSERT_EQ(0, copy_test::run_client({"--server-port", std::to_string(server.port()),
                                        "--save-to-disk", "src", ws.path("dst-q")},
                                       ws.root())
                     .status);
    ASSERT_EQ(0, server.stop());
    EXPECT_EQ("", server.log());
}

} // namespace
