// Confined resolution: the same table of paths through openat2 and through the
// component walk that kernels without it get, which must agree on every row.
#include "shared/beneath.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using corvane_test::TempTree;

// root/d/e, root/file, and links: lin -> d (inside), lout -> the outside directory,
// abs -> root/d by its absolute name, d/up -> .., and a dangling one.
class Beneath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // Chosen before any resolution takes place: true forces the component walk, false leaves
        // openat2 to be used.
        beneath_force_walk(GetParam());
        root_ = dir_.path("root");
        outside_ = dir_.path("outside");
        fs::create_directories(root_ + "/d/e");
        fs::create_directories(outside_ + "/o");
        ASSERT_TRUE(file_test::write_file(root_ + "/file", "x"));
        // Link text is stored as given and read from the link's own directory, so d here means
        // root/d whatever the working directory of the test is.
        ASSERT_EQ(0, symlink("d", (root_ + "/lin").c_str()));
        ASSERT_EQ(0, symlink(outside_.c_str(), (root_ + "/lout").c_str()));
        ASSERT_EQ(0, symlink((root_ + "/d").c_str(), (root_ + "/abs").c_str()));
        ASSERT_EQ(0, symlink("..", (root_ + "/d/up").c_str()));
        ASSERT_EQ(0, symlink("nowhere", (root_ + "/dangling").c_str()));
        root_fd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_fd_, 0);
    }
    void TearDown() override {
        close(root_fd_);
        // The choice outlives the fixture, so it is put back for whatever test runs next in this
        // process.
        beneath_force_walk(false);
    }
    TempTree dir_;
    std::string root_, outside_;
    int root_fd_ = -1;
};

// The device and inode of what fd is open on, or of path.
std::pair<dev_t, ino_t> identity_fd(int fd) {
    // Zeroed first, so a failed fstat yields the pair 0, 0 instead of stack garbage.
    struct stat st {};
    fstat(fd, &st);
    return {st.st_dev, st.st_ino};
}
std::pair<dev_t, ino_t> identity(const std::string &path) {
    struct stat st {};
    // lstat does not follow a final link, so a link standing where a directory is expected gives
    // its own inode and the comparison fails.
    lstat(path.c_str(), &st);
    return {st.st_dev, st.st_ino};
}

TEST_P(Beneath, ResolvesOnlyRealDirectoriesBeneathTheRoot) {
    struct Case {
        const char *path;
        bool create;
        int error; // 0: opens the directory expect (relative to the root)
        const char *expect;
    };
    // Creation applies only to the rows that ask for it: missing fails with ENOENT, while
    // d/e/new/deeper gains two levels at once. A .. is refused with EXDEV even when, as in d/../d,
    // it would end up inside the root.
    const Case cases[] = {
        {"", false, 0, ""},
        {"d", false, 0, "d"},
        {"./d//e/", false, 0, "d/e"},
        {"/d/e", false, 0, "d/e"},
        {"missing", false, ENOENT, nullptr},
        {"d/e/new/deeper", true, 0, "d/e/new/deeper"},
        {"lin", false, ELOOP, nullptr}, // a link that stays inside: refused too
        {"lin/e", false, ELOOP, nullptr},
        {"lout", false, ELOOP, nullptr},
        {"lout/o", false, ELOOP, nullptr},
        {"lout/made", true, ELOOP, nullptr}, // nothing is made outside
        {"abs/e", false, ELOOP, nullptr},
        {"d/up/d", false, ELOOP, nullptr},
        {"dangling", true, ELOOP, nullptr},
        {"d/../d", false, EXDEV, nullptr},
        {"..", true, EXDEV, nullptr},
        {"file", false, ENOTDIR, nullptr},
        {"file/x", true, ENOTDIR, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.create ? " (create)" : ""));
        errno = 0;
        int fd = beneath_open_dir(root_fd_, c.path, c.create);
        // Kept at once, because the assertions and close below may change errno.
        int error_number = errno;
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << std::strerror(error_number);
            // Comparing device and inode proves which directory was opened, however its path was
            // spelled.
            EXPECT_EQ(identity(root_ + "/" + c.expect), identity_fd(fd));
            close(fd);
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_EQ(c.error, error_number) << std::strerror(error_number);
            // Only the two confinement errors count as refusals; ENOENT and ENOTDIR are ordinary
            // failures.
            EXPECT_EQ(c.error == ELOOP || c.error == EXDEV, beneath_refused(error_number));
            if (fd >= 0)
                close(fd);
        }
    }
    EXPECT_FALSE(fs::exists(outside_ + "/made"));
    EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
}

// Bool yields false, then true, so each Beneath test runs once per resolver, with the suffix
// naming it.
INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "component_walk" : "openat2";
                         });

TEST(BeneathSplit, SeparatesTheParentFromTheLastComponent) {
    struct Case {
        const char *path;
        bool ok;
        const char *dir;
        const char *base;
    };
    // Leading, doubled and trailing slashes and . components drop out, so ./a//b/./ splits into a
    // and b. A path with no component left, or with .. in it, fails, and its outputs are not
    // checked.
    const Case cases[] = {
        {"a", true, "", "a"},      {"/a/b/c", true, "a/b", "c"}, {"./a//b/./", true, "a", "b"},
        {"", false, "", ""},       {".", false, "", ""},         {"a/../b", false, "", ""},
        {"a/b/..", false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string dir, base;
        ASSERT_EQ(c.ok, beneath_split(c.path, &dir, &base));
        if (c.ok) {
            EXPECT_EQ(c.dir, dir);
            EXPECT_EQ(c.base, base);
        }
    }
}

} // namespace
