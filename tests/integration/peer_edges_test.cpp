// What a hostile or careless peer can make either program do at the edges: names that
// would forge log lines or send terminal controls, a manifest's temporary files, and a
// server that trickles its answers or answers what was never asked.
#include "support/copy_fixture.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include "shared/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

// A forged line and raw terminal controls inside one file name.
const std::string FORGED = "\n[ERROR] forged\x1b[2J\r";
const std::string FORGED_ESCAPED = "\\n[ERROR] forged\\x1b[2J\\r";

// Every forged line or raw ESC byte in text, described; "" when there is none.
std::string forgeries(const std::string &what, const std::string &text) {
    std::string found;
    if (text.find("\n[ERROR] forged") != std::string::npos)
        found += what + " holds a forged line\n";
    if (text.find('\x1b') != std::string::npos)
        found += what + " holds a raw ESC byte\n";
    if (text.find('\r') != std::string::npos)
        found += what + " holds a raw carriage return\n";
    return found.empty() ? "" : found + "--- " + what + ":\n" + text;
}

// Names the client sends and the server prints: files that are stored, a file whose place
// a directory takes ("Could not open File"), and extras that --delete removes
// ("Deleted:"). Neither program's output, at the debug level, with itemized lines and in
// a dry run, carries a forged line or a raw control byte; the names appear escaped.
TEST(PeerNames, AreEscapedWhereverEitherProgramPrintsThem) {
    TempTree ws;
    ASSERT_TRUE(mkdir_r(ws.path("src/dir" + FORGED).c_str()));
    copy_test::write_text(ws.path("src/file" + FORGED), "stored");
    copy_test::write_text(ws.path("src/dir" + FORGED + "/inner" + FORGED), "stored too");
    copy_test::write_text(ws.path("src/blocked" + FORGED), "a directory stands in its place");
    ASSERT_EQ(0, symlink(("target" + FORGED).c_str(), ws.path("src/link" + FORGED).c_str()));
    ASSERT_TRUE(mkdir_r(ws.path("dst/src/blocked" + FORGED + "/keep").c_str()));
    copy_test::write_text(ws.path("dst/src/extra" + FORGED), "removed by --delete");

    copy_test::Receiver receiver = copy_test::tcp_receiver();
    receiver.server_args = {"-v"};
    CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", ws.path("dst"),
                                       {"-v", "-i", "-l", "-M", "--delete"});
    EXPECT_NE(r.status, 0) << "the blocked file cannot be stored\n" << r.err << r.server_log;
    EXPECT_EQ(copy_test::read_text(ws.path("dst/src/file" + FORGED)), "stored");
    EXPECT_FALSE(file_test::exists(ws.path("dst/src/extra" + FORGED)));
    EXPECT_EQ(forgeries("the server's log", r.server_log), "");
    EXPECT_EQ(forgeries("the client's output", r.out), "");
    EXPECT_EQ(forgeries("the client's errors", r.err), "");
    EXPECT_NE(r.server_log.find("  Deleted: src/extra" + FORGED_ESCAPED + "\n"), std::string::npos)
        << r.server_log;
    EXPECT_NE(r.server_log.find("Could not open File: src/blocked" + FORGED_ESCAPED + ": "),
              std::string::npos)
        << r.server_log;

    CopyResult dry = copy_test::run_client({"-n", "-l", "src", ws.path("dry")}, ws.root());
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(forgeries("the dry run's output", dry.out), "");
    EXPECT_NE(dry.out.find("  src/link" + FORGED_ESCAPED + " -> target" + FORGED_ESCAPED + "\n"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("  src/file" + FORGED_ESCAPED + " (6 bytes)\n"), std::string::npos)
        << dry.out;
}

} // namespace
