// Tests of the sender's wait before a read and its look afterwards, on real files.
#include "shared/read_settle.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t MS = 1000 * 1000;

timespec at(time_t sec, long nsec) { return timespec{sec, nsec}; }

// The wait a file's time asks for: none for a time past its granularity or far in the
// future, the rest of the granularity otherwise (fine with nanoseconds, two seconds
// without).
TEST(ReadSettle, DelayCoversTheGranularityOfTheTime) {
    const timespec now = at(1700000000, 500 * MS);
    const struct {
        const char *name;
        timespec mtime;
        int64_t delay;
    } cases[] = {
        {"fine, long ago", at(1699999999, 500 * MS), 0},
        {"fine, 5 ms ago", at(1700000000, 495 * MS), READ_SETTLE_FINE_NS - 5 * MS},
        {"fine, exactly the granularity ago", at(1700000000, 470 * MS), 0},
        {"fine, 10 ms ahead", at(1700000000, 510 * MS), READ_SETTLE_FINE_NS + 10 * MS},
        {"fine, far ahead", at(1700000001, 500 * MS), 0},
        {"whole second, half a second ago", at(1700000000, 0), READ_SETTLE_COARSE_NS - 500 * MS},
        {"whole second, 3 s ago", at(1699999997, 0), 0},
        {"whole second, a second ahead", at(1700000001, 0), READ_SETTLE_COARSE_NS + 500 * MS},
        {"far in the past", at(-(time_t{1} << 50), 1), 0},
        {"far in the future", at(time_t{1} << 50, 0), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.delay, read_settle_delay(c.mtime, now));
    }
}

// A file written just now is read only once the clock has passed its time by the
// granularity; the look afterwards sees a change of the content, of the times alone,
// and nothing when nothing happened, also after the reader closed its descriptor.
TEST(ReadSettle, WaitsForAFreshFileAndSeesChangesAfterwards) {
    corvane_test::TempTree dir;
    const std::string path = dir.path("f");
    ASSERT_TRUE(file_test::write_file(path, "0123456789"));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ReadSettled settled;
    ASSERT_TRUE(read_settle_wait(fd, &settled));
    timespec now{};
    ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME, &now));
    EXPECT_EQ(0, read_settle_delay(st.st_mtim, now));
    close(fd); // the look afterwards keeps its own descriptor
    EXPECT_TRUE(read_settle_unchanged(settled));

    // Same size, new content.
    int w = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(1, pwrite(w, "x", 1, 3));
    close(w);
    EXPECT_FALSE(read_settle_unchanged(settled));

    // Times set back to what they were: the status-change time still moved.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_settle_wait(fd, &settled));
    close(fd);
    timespec times[2] = {{0, UTIME_OMIT}, settled.before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    EXPECT_FALSE(read_settle_unchanged(settled));
}

} // namespace
