// The dry run that asks the receiver: against a 1.4.0 server it itemizes what the real
// run that follows does, line for line, and leaves the server's tree exactly as it was
// (contents, modes, times, status-change times, no temporaries, no new directories);
// against an older server it lists the source, saying the receiver was not asked.
#include "support/copy_fixture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

// Every entry beneath root, hidden ones included, with its type, mode, size, times
// (modification and status change, to the nanosecond), link target and content.
std::string tree_state(const std::string &root) {
    std::vector<std::string> lines;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0)
            return "cannot stat " + entry.path().string();
        std::ostringstream line;
        line << fs::relative(entry.path(), root).string() << " mode=" << std::oct << st.st_mode
             << std::dec << " size=" << st.st_size << " mtime=" << st.st_mtim.tv_sec << "."
             << st.st_mtim.tv_nsec << " ctime=" << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
        if (S_ISLNK(st.st_mode))
            line << " -> " << fs::read_symlink(entry.path()).string();
        else if (S_ISREG(st.st_mode))
            line << " content=" << copy_test::read_text(entry.path().string());
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}

// The itemized lines of a run's output (a dry run's "would-delete" read as "deleted"),
// sorted: a threaded real run may itemize in another order.
std::vector<std::string> itemized(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Dry run:", 0) == 0)
            continue;
        if (line.rfind("would-delete ", 0) == 0)
            line = "deleted " + line.substr(13);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Removes the last line of *out (the --json object) and returns it.
std::string take_last_line(std::string *out) {
    size_t start = out->rfind('\n', out->size() >= 2 ? out->size() - 2 : 0);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out->substr(start);
    out->resize(start);
    return line;
}

// A server that trusts its clients, so that a mode changed alone is changed in place
// (an untrusted session would send the file again).
copy_test::Receiver trusting() {
    copy_test::Receiver receiver = copy_test::tcp_receiver();
    receiver.server_args = {"--trust-all-clients"};
    return receiver;
}

void set_mtime(const std::string &path, time_t when) {
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A source copied once, then changed in every way a session can tell: content with a
// new size, content of the same size with a new time, a new file in a new directory, a
// file removed at the source, a mode changed alone, a link retargeted; and the
// receiver's copy gains extras (one in a directory the source has, one in a directory
// of its own).
void make_known_differences(TempTree &ws, const std::vector<std::string> &args) {
    fs::create_directories(ws.path("src/sub/deep"));
    for (const char *name : {"a", "b", "c", "sub/d", "sub/deep/e", "gone"})
        copy_test::write_text(ws.path(std::string("src/") + name), std::string("old ") + name);
    ASSERT_EQ(symlink("a", ws.path("src/link").c_str()), 0);
    for (const char *name : {"a", "b", "c", "sub/d", "sub/deep/e", "gone"})
        set_mtime(ws.path(std::string("src/") + name), 1700000000);
    CopyResult first = copy_test::run_copy(trusting(), ws.root(), "src", ws.path("dst"), args);
    ASSERT_EQ(first.status, 0) << first.err << first.server_log;

    copy_test::write_text(ws.path("src/b"), "new content of b, longer");
    copy_test::write_text(ws.path("src/c"), "new c");
    fs::create_directories(ws.path("src/fresh"));
    copy_test::write_text(ws.path("src/fresh/n"), "new file");
    ASSERT_EQ(unlink(ws.path("src/gone").c_str()), 0);
    ASSERT_EQ(chmod(ws.path("src/sub/d").c_str(), 0600), 0);
    ASSERT_EQ(unlink(ws.path("src/link").c_str()), 0);
    ASSERT_EQ(symlink("b", ws.path("src/link").c_str()), 0);
    copy_test::write_text(ws.path("dst/src/sub/extra"), "extra");
    fs::create_directories(ws.path("dst/src/only_here"));
    copy_test::write_text(ws.path("dst/src/only_here/x"), "x");
}

TEST(DryRun, AsksTheReceiverAndMatchesTheRealRunWithoutWriting) {
    const std::vector<std::vector<std::string>> modes = {{}, {"-m"}, {"-l"}};
    for (const std::vector<std::string> &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "single-threaded" : mode[0]);
        TempTree ws;
        std::vector<std::string> args{"--save-to-disk", "--incremental", "--delete", "-i"};
        args.insert(args.end(), mode.begin(), mode.end());
        make_known_differences(ws, args);
        if (HasFatalFailure())
            return;
        const std::string before = tree_state(ws.path("dst"));

        std::vector<std::string> dry_args = args;
        dry_args.insert(dry_args.end(), {"-n", "--json", "-"});
        CopyResult dry =
            copy_test::run_copy(trusting(), ws.root(), "src", ws.path("dst"), dry_args);
        ASSERT_EQ(dry.status, 0) << dry.err << dry.server_log;
        EXPECT_EQ(tree_state(ws.path("dst")), before) << dry.server_log;
        EXPECT_NE(dry.out.find("would-delete src/gone\n"), std::string::npos) << dry.out;
        EXPECT_NE(dry.server_log.find("(dry run"), std::string::npos) << dry.server_log;
        nlohmann::json dry_json = nlohmann::json::parse(take_last_line(&dry.out));
        EXPECT_EQ(dry_json["dry_run"], true);

        std::vector<std::string> real_args = args;
        real_args.insert(real_args.end(), {"--json", "-"});
        CopyResult real =
            copy_test::run_copy(trusting(), ws.root(), "src", ws.path("dst"), real_args);
        ASSERT_EQ(real.status, 0) << real.err << real.server_log;
        nlohmann::json real_json = nlohmann::json::parse(take_last_line(&real.out));
        EXPECT_EQ(itemized(dry.out), itemized(real.out)) << dry.out << "----\n" << real.out;
        EXPECT_EQ(dry_json["files"], real_json["files"]);
        EXPECT_EQ(dry_json["files"]["deleted"], 3); // gone, sub/extra, only_here/x
        // The real run did change the tree: the dry run's sameness was no accident.
        EXPECT_NE(tree_state(ws.path("dst")), before);
    }
}

// Without --incremental a real run sends every file, and so says the dry run; the
// receiver still walks for --delete.
TEST(DryRun, WithoutIncrementalEveryFileIsSent) {
    TempTree ws;
    std::vector<std::string> args{"--save-to-disk", "--incremental", "--delete"};
    make_known_differences(ws, args);
    if (HasFatalFailure())
        return;
    const std::string before = tree_state(ws.path("dst"));
    CopyResult dry = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                         ws.path("dst"), {"--save-to-disk", "--delete", "-n"});
    ASSERT_EQ(dry.status, 0) << dry.err << dry.server_log;
    EXPECT_EQ(tree_state(ws.path("dst")), before);
    CopyResult real = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                          ws.path("dst"), {"--save-to-disk", "--delete", "-i"});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(itemized(dry.out), itemized(real.out)) << dry.out << "----\n" << real.out;
    EXPECT_NE(dry.out.find("sent src/a\n"), std::string::npos) << dry.out;
}

// An older server is not asked: one offer (no second connection), one line saying so,
// the source's listing, and nothing written.
TEST(DryRun, AnOlderServerIsNotAsked) {
    for (const char *version : {"1.3.0", "1.2.0"}) {
        SCOPED_TRACE(version);
        TempTree ws;
        make_known_differences(ws, {"--save-to-disk", "--incremental", "--delete"});
        if (HasFatalFailure())
            return;
        const std::string before = tree_state(ws.path("dst"));
        copy_test::Receiver older = copy_test::tcp_receiver();
        older.server_args = {"--protocol", version};
        CopyResult dry =
            copy_test::run_copy(older, ws.root(), "src", ws.path("dst"),
                                {"--save-to-disk", "--incremental", "--delete", "-n", "-i"});
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_EQ(dry.err, "Dry run: the receiver was not asked (it does not speak protocol "
                           "1.4.0); the source is listed\n");
        EXPECT_EQ(dry.out.rfind("Dry run: files to be transferred\n", 0), 0u) << dry.out;
        EXPECT_NE(dry.out.find("  src/fresh/n (8 bytes)\n"), std::string::npos) << dry.out;
        size_t offers = 0;
        for (size_t at = dry.server_log.find("Protocol version mismatch"); at != std::string::npos;
             at = dry.server_log.find("Protocol version mismatch", at + 1))
            offers++;
        EXPECT_EQ(offers, 1u) << dry.server_log;
        EXPECT_EQ(tree_state(ws.path("dst")), before);
    }
}

// A mode changed alone costs no content: a 1.4.0 session itemizes it as "metadata" (and
// so does its dry run), an older one as "unchanged"; both give the copy the new mode.
TEST(ItemizeMetadata, AChmodAloneIsMetadata) {
    for (const char *version : {"1.4.0", "1.3.0"}) {
        SCOPED_TRACE(version);
        TempTree ws;
        fs::create_directories(ws.path("src"));
        copy_test::write_text(ws.path("src/f"), "content");
        copy_test::write_text(ws.path("src/g"), "other");
        set_mtime(ws.path("src/f"), 1700000000);
        set_mtime(ws.path("src/g"), 1700000000);
        copy_test::Receiver receiver = trusting();
        if (std::string(version) != "1.4.0")
            receiver.server_args.insert(receiver.server_args.end(), {"--protocol", version});
        const std::vector<std::string> args{"--save-to-disk", "--incremental", "-i"};
        CopyResult first = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(chmod(ws.path("src/f").c_str(), 0700), 0);
        const std::string word = std::string(version) == "1.4.0" ? "metadata" : "unchanged";
        // A 1.4.0 session checks the source directory too.
        auto with_directory = [&](std::vector<std::string> lines) {
            if (std::string(version) == "1.4.0")
                lines.push_back("unchanged src/");
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        if (word == "metadata") {
            std::vector<std::string> dry_args = args;
            dry_args.push_back("-n");
            CopyResult dry =
                copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), dry_args);
            ASSERT_EQ(dry.status, 0) << dry.err;
            EXPECT_EQ(itemized(dry.out), with_directory({"metadata src/f", "unchanged src/g"}));
        }
        CopyResult real = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(real.status, 0) << real.err;
        EXPECT_EQ(itemized(real.out), with_directory({word + " src/f", "unchanged src/g"}));
        struct stat st {};
        ASSERT_EQ(stat(ws.path("dst/src/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // Once in place, the next run finds nothing to do.
        real = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"), args);
        EXPECT_EQ(itemized(real.out), with_directory({"unchanged src/f", "unchanged src/g"}));
    }
}

} // namespace
