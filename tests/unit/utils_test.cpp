/*
 * Checks string and path helpers against expected results, and directory creation against a real
 * temporary tree. The table rows run in loops under SCOPED_TRACE, so a failure names its row, and
 * returned strings are held by a smart pointer. The mkdir_r tests first set up what already
 * exists, then make the call and compare its result with the disk: modes, a listing of the tree,
 * or the message caught from standard error.
 */
#include "shared/data.h"
#include "shared/utils.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using corvane_test::TempTree;

namespace {

using Str = CharPtr;

struct PathCatCase {
    const char *name;
    const char *a;
    const char *b;
    const char *result; // null: null result
};

// A join drops at most one slash from each side and puts one between: "x//" becomes "x/", "//y"
// becomes "/y", and the result is "x///y". An empty or null side adds no slash.
const PathCatCase kPathCatCases[] = {
    {"root with slash and absolute path", "/srv/dst/", "/a/b", "/srv/dst/a/b"},
    {"plain relative join", "dst", "a", "dst/a"},
    {"empty first gives second", "", "a", "a"},
    {"empty second gives first", "a", "", "a"},
    {"null first gives second", nullptr, "a", "a"},
    {"null second gives first", "a", nullptr, "a"},
    {"both null give null", nullptr, nullptr, nullptr},
    {"only one slash removed each side", "x//", "//y", "x///y"},
    {"absolute second lands beneath first", "/r", "/etc/passwd", "/r/etc/passwd"},
};

TEST(PathCat, Cases) {
    for (const auto &c : kPathCatCases) {
        SCOPED_TRACE(c.name);
        Str got(path_cat(c.a, c.b));
        if (!c.result) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got.get(), c.result);
        }
    }
}

// The copy must have its own address, and an empty string gives an empty copy, not null.
TEST(StrDup, CopiesAndNull) {
    EXPECT_EQ(str_dup(nullptr), nullptr);
    const char *orig = "hello";
    Str copy(str_dup(orig));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), orig);
    EXPECT_STREQ(copy.get(), "hello");
    Str empty(str_dup(""));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
}

struct ConfinedCase {
    const char *name;
    const char *path;
    bool confined;
};

// A ".." component is refused wherever it stands, without working out where the path ends up, so
// "a/../b" fails too. Names that merely contain dots pass, and so do absolute paths, which
// path_cat places beneath its first argument.
const ConfinedCase kConfinedCases[] = {
    {"plain relative", "a/b/c.txt", true},
    {"absolute", "/abs/f", true},
    {"dot components", "./a/./b", true},
    {"names with dots", "..a/b..", true},
    {"triple dot", ".../x", true},
    {"empty", "", true},
    {"leading parent", "../x", false},
    {"parent escaping in the middle", "a/../../x", false},
    {"parent that stays inside is still refused", "a/../b", false},
    {"trailing parent", "a/..", false},
    {"absolute with parent", "/../etc", false},
    {"doubled slashes around parent", "a//..//b", false},
    {"parent alone", "..", false},
    {"null", nullptr, false},
};

TEST(PathIsConfined, Cases) {
    for (const auto &c : kConfinedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_is_confined(c.path), c.confined);
    }
}

// The mask can only be read by setting it, so it is changed and put back at once. It belongs to
// the whole process, so other threads would briefly see 022.
mode_t current_umask() {
    mode_t old = umask(022);
    umask(old);
    return old;
}

TEST(MkdirR, CreatesEveryLevelWithDefaultMode) {
    TempTree dir;
    std::string target = dir.path("a//b/c/");
    ASSERT_TRUE(mkdir_r(target.c_str()));
    for (const char *level : {"a", "a/b", "a/b/c"}) {
        SCOPED_TRACE(level);
        struct stat st;
        ASSERT_EQ(stat(dir.path(level).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The expected mode follows the mask of whoever runs the test: with 027 it is 0750.
        EXPECT_EQ(st.st_mode & 0777, 0755 & ~current_umask());
    }
    EXPECT_TRUE(mkdir_r(target.c_str())); // existing levels are fine
}

// Whatever part of the path exists already, the same directories exist afterwards.
TEST(MkdirR, MissingLevelsAnywhereInThePath) {
    struct Case {
        const char *name;
        std::vector<std::string> existing;
        const char *path;
        std::vector<std::string> tree;
    };
    // In the dot-dot row "a" is created although the path leads to b/c, because "a/.." cannot be
    // resolved until "a" exists.
    const Case cases[] = {
        {"only the last level missing", {"a", "a/b"}, "a/b/c", {"a/", "a/b/", "a/b/c/"}},
        {"every level missing", {}, "a/b/c", {"a/", "a/b/", "a/b/c/"}},
        {"a dot-dot component", {}, "a/../b/c", {"a/", "b/", "b/c/"}},
        {"doubled and trailing slashes", {"a"}, "a//b///", {"a/", "a/b/"}},
        {"all there", {"a", "a/b"}, "a/b", {"a/", "a/b/"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree dir;
        // Plain mkdir makes one level, so a row must list parents before children.
        for (const auto &e : c.existing)
            ASSERT_EQ(mkdir(dir.path(e).c_str(), 0700), 0);
        ASSERT_TRUE(mkdir_r(dir.path(c.path).c_str()));
        EXPECT_EQ(file_test::list_tree(dir.root()), c.tree);
    }
}

// True from mkdir_r means that the path exists, not that it is a directory; a file in the way
// shows up only when a level beneath it is needed.
TEST(MkdirR, PrefixThatIsAFileIsAcceptedButBelowItFails) {
    TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("f"), "x"));
    EXPECT_TRUE(mkdir_r(dir.path("f").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mkdir_r(dir.path("f/g").c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not create directory"), std::string::npos) << err;
}

} // namespace
