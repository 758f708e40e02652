// The read-ahead of a sent file's content: every byte in order up to the length asked
// for, the end of a file that shrank, and a failed read with its error, each in the place
// where a read on the sending thread would have met it.
#include "shared/read_ahead.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string pattern(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7919) ^ (i >> 11));
    return out;
}

struct ReadCase {
    const char *name;
    size_t file_size;
    uint64_t length;    // asked for
    size_t expect_read; // bytes before the end of the reads
    bool ends_early;    // a 0 follows them
};

const ReadCase kReadCases[] = {
    {"several pieces and a partial one", 5 * READ_AHEAD_PIECE_SIZE + 4321,
     5 * READ_AHEAD_PIECE_SIZE + 4321, 5 * READ_AHEAD_PIECE_SIZE + 4321, false},
    {"more pieces than buffers", 3 * READ_AHEAD_BUFFERS *READ_AHEAD_PIECE_SIZE,
     3 * READ_AHEAD_BUFFERS *READ_AHEAD_PIECE_SIZE, 3 * READ_AHEAD_BUFFERS *READ_AHEAD_PIECE_SIZE,
     false},
    {"a file that grew: only the length is read", 3 * READ_AHEAD_PIECE_SIZE,
     2 * READ_AHEAD_PIECE_SIZE + 1, 2 * READ_AHEAD_PIECE_SIZE + 1, false},
    {"a file that shrank ends early", 2 * READ_AHEAD_PIECE_SIZE + 10, 4 * READ_AHEAD_PIECE_SIZE,
     2 * READ_AHEAD_PIECE_SIZE + 10, true},
};

TEST(ReadAhead, ReadsTheLengthInOrder) {
    for (const auto &c : kReadCases) {
        SCOPED_TRACE(c.name);
        corvane_test::TempTree dir;
        const std::string content = pattern(c.file_size);
        ASSERT_TRUE(file_test::write_file(dir.path("f"), content));
        int fd = open(dir.path("f").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got;
        bool ended = false;
        {
            ReadAhead ahead(fd, c.length, true);
            ASSERT_TRUE(ahead.running());
            while (got.size() < c.length) {
                const uint8_t *bytes = nullptr;
                ssize_t n = ahead.next(&bytes);
                ASSERT_GE(n, 0);
                if (n == 0) {
                    ended = true;
                    break;
                }
                ASSERT_LE(static_cast<size_t>(n), READ_AHEAD_PIECE_SIZE);
                got.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(n));
            }
        }
        close(fd);
        EXPECT_EQ(ended, c.ends_early);
        ASSERT_EQ(got.size(), c.expect_read);
        EXPECT_TRUE(got == content.substr(0, c.expect_read));
    }
}

TEST(ReadAhead, AFailedReadComesWithItsError) {
    corvane_test::TempTree dir;
    int fd = open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        ReadAhead ahead(fd, READ_AHEAD_MIN_SIZE, true);
        ASSERT_TRUE(ahead.running());
        const uint8_t *bytes = nullptr;
        errno = 0;
        EXPECT_EQ(ahead.next(&bytes), -1);
        EXPECT_EQ(errno, EISDIR);
    }
    close(fd);
}

TEST(ReadAhead, StopsWhenLeftBeforeTheEnd) {
    corvane_test::TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("f"), pattern(8 * READ_AHEAD_PIECE_SIZE)));
    int fd = open(dir.path("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The reader waits for a free buffer when the sender gives up after one piece.
        ReadAhead ahead(fd, 8 * READ_AHEAD_PIECE_SIZE, true);
        const uint8_t *bytes = nullptr;
        EXPECT_EQ(ahead.next(&bytes), static_cast<ssize_t>(READ_AHEAD_PIECE_SIZE));
    }
    close(fd);
    ReadAhead disabled(-1, 100, false);
    EXPECT_FALSE(disabled.running());
}

} // namespace
