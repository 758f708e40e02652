// The content reader: what a file that changed since the scan gives, and the two ways
// a content reaches the connection.
#include "shared/content.h"

#include "shared/file_send.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"

#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using corvane_test::TempTree;

std::string as_text(const Data *data) {
    return std::string(reinterpret_cast<const char *>(data->data), data->size);
}

// Collects what the reader hands out, and how many pieces it came in.
class CollectSink : public ByteSink {
  public:
    void put(const uint8_t *bytes, size_t size) override {
        text.append(reinterpret_cast<const char *>(bytes), size);
        pieces++;
    }
    std::string text;
    int pieces = 0;
};

// Opens path for its content as a record without a scan's origin is opened.
bool open_for_test(const std::string &path, UniqueFd *fd, uint64_t *size_now) {
    struct stat now;
    if (file_open_scanned(path.c_str(), FileOrigin{}, "open", fd, &now) != FILE_OPEN_OK)
        return false;
    *size_now = static_cast<uint64_t>(now.st_size);
    return true;
}

TEST(ContentOpen, RefusesWhatIsNoLongerARegularFileWithoutWaiting) {
    TempTree dir;
    ASSERT_TRUE(file_test::write_file(dir.path("f"), "0123456789"));
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.path("d").c_str(), 0755), 0);
    struct Case {
        const char *name;
        bool opens;
        const char *says;
    };
    const Case cases[] = {
        {"f", true, ""},
        {"fifo", false, "is no longer a regular file"},
        {"d", false, "is no longer a regular file"},
        {"missing", false, "Could not open for the test"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd;
        uint64_t size_now = 99;
        testing::internal::CaptureStderr();
        // A blocking open of the FIFO would wait here for a writer that never comes.
        auto opened = std::async(std::launch::async, [&] {
            struct stat now;
            bool opened_now =
                file_open_scanned(dir.path(c.name).c_str(), FileOrigin{},
                                  "Could not open for the test", &fd, &now) == FILE_OPEN_OK;
            if (opened_now)
                size_now = static_cast<uint64_t>(now.st_size);
            return opened_now;
        });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(opened.get(), c.opens);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(fd.ok(), c.opens);
        if (c.opens) {
            EXPECT_EQ(size_now, 10u);
        }
    }
}

// Read by offset, in pieces, never past the length asked for; a file cut short after it
// was opened ends the read early with its message, from memory as from a descriptor.
TEST(ContentRead, ReadsTheLengthAskedForAndNoticesAFileCutShort) {
    TempTree dir;
    std::string content(CONTENT_PIECE_SIZE * 2 + 5, 'x');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(file_test::write_file(dir.path("f"), content));
    UniqueFd fd;
    uint64_t size_now = 0;
    ASSERT_TRUE(open_for_test(dir.path("f"), &fd, &size_now));

    // Grown since the scan: only the recorded length is read, in pieces.
    CollectSink grown;
    EXPECT_EQ(
        content_read(content_descriptor(fd.get(), size_now), CONTENT_PIECE_SIZE + 1, &grown, "f"),
        CONTENT_COMPLETE);
    EXPECT_EQ(grown.text, content.substr(0, CONTENT_PIECE_SIZE + 1));
    EXPECT_EQ(grown.pieces, 2);
    DataPtr loaded(content_load(content_descriptor(fd.get(), size_now), 7, "f"));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(as_text(loaded.get()), content.substr(0, 7));

    // The memory form gives the same bytes in one piece.
    CollectSink memory;
    EXPECT_EQ(content_read(
                  content_memory(reinterpret_cast<const uint8_t *>(content.data()), content.size()),
                  content.size(), &memory, "m"),
              CONTENT_COMPLETE);
    EXPECT_EQ(memory.text, content);
    EXPECT_EQ(memory.pieces, 1);

    // Cut short after it was opened (and measured).
    ASSERT_EQ(truncate(dir.path("f").c_str(), 3), 0);
    CollectSink cut;
    testing::internal::CaptureStderr();
    EXPECT_EQ(content_read(content_descriptor(fd.get(), size_now), size_now, &cut, "the file"),
              CONTENT_ENDED_EARLY);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the file ended before its recorded size"), std::string::npos) << err;
    EXPECT_EQ(cut.text, content.substr(0, 3));
    testing::internal::CaptureStderr();
    EXPECT_EQ(content_load(content_descriptor(fd.get(), size_now), size_now, "the file"), nullptr);
    testing::internal::GetCapturedStderr();
}

// What content_send writes, read back from the other end of a socket pair.
std::string sent_bytes(const ContentSource &source, uint64_t length, bool kernel_copy, bool *ok) {
    corvane_test::SocketPair pair;
    std::string got;
    std::thread reader([&] {
        std::vector<uint8_t> all = file_test::read_all(pair.b());
        got.assign(all.begin(), all.end());
    });
    *ok = content_send(source, length, pair.a(), kernel_copy, "f") && io_flush(pair.a());
    io_release(pair.a());
    pair.close_a();
    reader.join();
    return got;
}

TEST(ContentSend, KernelCopyAndPiecesSendTheSameBytes) {
    TempTree dir;
    std::string content(CONTENT_PIECE_SIZE + 300001, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>(i * 13 + i / 509);
    ASSERT_TRUE(file_test::write_file(dir.path("f"), content));
    UniqueFd fd;
    uint64_t size_now = 0;
    ASSERT_TRUE(open_for_test(dir.path("f"), &fd, &size_now));
    for (bool kernel_copy : {false, true}) {
        SCOPED_TRACE(kernel_copy);
        bool ok = false;
        EXPECT_EQ(
            sent_bytes(content_descriptor(fd.get(), size_now), size_now - 1, kernel_copy, &ok),
            content.substr(0, content.size() - 1));
        EXPECT_TRUE(ok);
    }
    // A file cut short under either way fails the send after the bytes it still had.
    ASSERT_EQ(truncate(dir.path("f").c_str(), 10), 0);
    for (bool kernel_copy : {false, true}) {
        SCOPED_TRACE(kernel_copy);
        bool ok = true;
        testing::internal::CaptureStderr();
        std::string got =
            sent_bytes(content_descriptor(fd.get(), size_now), size_now, kernel_copy, &ok);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(got, content.substr(0, 10));
        EXPECT_NE(err.find("f ended before its recorded size"), std::string::npos) << err;
    }
}

} // namespace
