// What corvane writes on standard error in a run that goes well: warnings of one kind
// that repeat are shown for the first few and then counted in one line, lines carry
// time and level only with -v, and -q leaves nothing at all.
#include "support/copy_fixture.h"
#include "support/temp_tree.h"

#include "shared/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

size_t lines_of(const std::string &text) { return count_of(text, "\n"); }

TEST(ClientOutput, RepeatedWarningsAreSummarised) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    mkdir(ws.path("src/links").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "f");
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(symlink(("nowhere" + std::to_string(i)).c_str(),
                          ws.path("src/links/l" + std::to_string(i)).c_str()),
                  0);
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(mkfifo(ws.path("src/fifo" + std::to_string(i)).c_str(), 0644), 0);

    CopyResult r =
        copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_of(r.err, ": a symbolic link that leads nowhere\n"), LOG_REPEAT_SHOWN) << r.err;
    EXPECT_EQ(count_of(r.err, ": not a regular file\n"), LOG_REPEAT_SHOWN) << r.err;
    EXPECT_EQ(count_of(r.err, "\n95 more symbolic links that lead nowhere, passed over\n"), 1u)
        << r.err;
    EXPECT_EQ(count_of(r.err, "\n2 more special files (not regular files), passed over\n"), 1u)
        << r.err;
    // Five of each kind and two summaries, with no times and no levels.
    EXPECT_EQ(lines_of(r.err), 2 * LOG_REPEAT_SHOWN + 2) << r.err;
    EXPECT_EQ(r.err.find("[WARN]"), std::string::npos) << r.err;

    // -v: the full form, every line.
    r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {"-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" [WARN]: Skipping src/links/l"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" [WARN]: 95 more symbolic links"), std::string::npos) << r.err;

    // -q: nothing at all on success, whatever the tree holds, in both session forms.
    for (const char *mode : {"-q", "-qm"}) {
        SCOPED_TRACE(mode);
        r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                {mode});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    // -q still says what went wrong.
    r = copy_test::run_client({"-q", "missing", "dst"}, ws.root());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: source directory missing: No such file or directory\n");
}

} // namespace
