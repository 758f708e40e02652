/*
 * Checks one record of file metadata along its whole path: encoded to bytes, decoded from a
 * buffer, a bounded reader or a socket, and finally applied to a file on disk. An absent record is
 * a zero flag of 4 bytes, and a present one takes 32 bytes. The encoding tests share a sample
 * record and its expected bytes, so a change to the layout has to change both together. Decoded
 * records belong to the caller, and the tests hold them in an owning pointer.
 */
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

using file_test::hex;

namespace {

struct MetaDeleter {
    void operator()(FileMetadata *m) const { delete m; }
};
using MetaPtr = std::unique_ptr<FileMetadata, MetaDeleter>;

const FileMetadata kSample = {0100644, 1000, 1001, 1700000000, 123456789};
// flag 1, mode 0100644 (0x81a4), uid 1000, gid 1001, mtime 1700000000 (0x6553f100), nsec.
const char *kSampleHex = "01000000 a4810000 e8030000 e9030000 00f15365 00000000"
                         " 15cd5b07 00000000";

// Compares field by field, so padding inside the struct cannot matter. A field added to the struct
// needs a term here, or the round trips would not notice its loss.
bool same(const FileMetadata &a, const FileMetadata &b) {
    return a.mode == b.mode && a.uid == b.uid && a.gid == b.gid && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec;
}

// The 0xee filler differs from the zero flag, so bytes left unwritten show up. The cursor must
// advance by exactly the form's length, 4 or 32, because the next value is written where it stops.
TEST(MetadataBuf, GoldenBytes) {
    uint8_t buf[64];
    std::memset(buf, 0xee, sizeof buf);
    uint8_t *cursor = buf;
    metadata_to_buf(&cursor, nullptr);
    EXPECT_EQ(cursor, buf + 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), hex("00000000"));

    cursor = buf;
    metadata_to_buf(&cursor, &kSample);
    EXPECT_EQ(cursor, buf + 32);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 32), hex(kSampleHex));
    EXPECT_EQ(buf[32], 0xee); // nothing written past the form
}

TEST(MetadataBuf, RoundTripsHostileValues) {
    // The extremes catch narrowing and sign errors: -1 and INT64_MIN must come back negative, and
    // all 32 bits of mode, uid and gid must survive.
    const FileMetadata records[] = {
        kSample,
        {0140755, 0, 0, -1, 0}, // socket type bits, time before epoch
        {0xffffffffu, 0xffffffffu, 0xfffffffeu, INT64_MIN, 999999999},
    };
    for (const auto &m : records) {
        uint8_t buf[32];
        uint8_t *w = buf;
        metadata_to_buf(&w, &m);
        const uint8_t *r = buf;
        MetaPtr back(metadata_from_buf(&r));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(r, buf + 32);
        EXPECT_TRUE(same(*back, m));
    }
    const uint8_t absent[4] = {0, 0, 0, 0};
    const uint8_t *r = absent;
    EXPECT_EQ(metadata_from_buf(&r), nullptr);
    EXPECT_EQ(r, absent + 4);
}

TEST(MetadataReader, FlagValuesAndPrefixes) {
    // Any nonzero flag means present.
    for (const char *flag : {"02000000", "ffffffff"}) {
        SCOPED_TRACE(flag);
        // Dropping eight hex digits removes the sample's 4-byte flag, and the flag under test
        // takes its place.
        std::vector<uint8_t> bytes = hex(std::string(flag) + std::string(kSampleHex).substr(8));
        Data d{bytes.data(), bytes.size()};
        DataReader reader = data_reader(&d);
        FileMetadata *out = nullptr;
        ASSERT_TRUE(metadata_from_reader(&reader, &out));
        MetaPtr owned(out);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(same(*out, kSample));
        EXPECT_EQ(reader.remaining, 0u);
    }
    // Every proper prefix of a present form is rejected and consumes nothing.
    std::vector<uint8_t> bytes = hex(kSampleHex);
    // Lengths run from 0 to 31. At n = 4 the flag already says present but no field follows, and
    // remaining must still be 4, so the flag is not consumed either.
    for (size_t n = 0; n < bytes.size(); n++) {
        SCOPED_TRACE(n);
        Data d{bytes.data(), n};
        DataReader reader = data_reader(&d);
        // A non-null start value proves that failure sets the pointer to null. It is no real
        // object, so it must not be given to an owning pointer.
        FileMetadata *out = reinterpret_cast<FileMetadata *>(1);
        EXPECT_FALSE(metadata_from_reader(&reader, &out));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(reader.remaining, n);
    }
    std::vector<uint8_t> absent = hex("00000000 99");
    Data d{absent.data(), absent.size()};
    DataReader reader = data_reader(&d);
    FileMetadata *out = nullptr;
    // Success with a null record means absent, so callers must tell it from failure by the return
    // value.
    ASSERT_TRUE(metadata_from_reader(&reader, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reader.remaining, 1u); // the byte after the form is left alone
}

TEST(MetadataStream, SendAndReceive) {
    corvane_test::SocketPair sp;
    ASSERT_TRUE(metadata_send(sp.a(), &kSample));
    ASSERT_TRUE(metadata_send(sp.a(), nullptr));
    ASSERT_TRUE(io_flush(sp.a()));
    io_release(sp.a());
    // 36 bytes are the 32 of the present form plus the 4 of the absent one.
    std::vector<uint8_t> wire = file_test::read_all(sp.b(), 36);
    EXPECT_EQ(wire, hex(std::string(kSampleHex) + "00000000"));

    ASSERT_TRUE(file_test::write_raw(sp.a(), wire));
    // 7 is neither result, so the checks prove that the call sets ok.
    int ok = 7;
    MetaPtr got(metadata_receive(sp.b(), &ok));
    EXPECT_EQ(ok, 1);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(same(*got, kSample));
    ok = 7;
    EXPECT_EQ(metadata_receive(sp.b(), &ok), nullptr);
    EXPECT_EQ(ok, 1);

    // The stream ends right after a flag of 1: failure, with and without ok.
    ASSERT_TRUE(file_test::write_raw(sp.a(), hex("01000000 a481")));
    // Only the flag and two of the four mode bytes were sent. Closing this end gives the reader an
    // end of stream instead of a wait for the rest.
    sp.close_a();
    ok = 7;
    EXPECT_EQ(metadata_receive(sp.b(), &ok), nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(metadata_receive(sp.b(), nullptr), nullptr);
    io_release(sp.b());
}

TEST(RestoreMetadata, ModeAndTimeToTheNanosecond) {
    corvane_test::TempTree dir;
    std::string path = dir.path("f");
    ASSERT_TRUE(file_test::write_file(path, "content"));
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    // Keeping the file's own uid and gid means that no change of owner is asked for, so the test
    // needs no privileges.
    FileMetadata m = {0100750, before.st_uid, before.st_gid, 1234567890, 987654321};
    file_restore_metadata(path.c_str(), &m);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(after.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec); // access time untouched
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);

    file_restore_metadata(path.c_str(), nullptr);
    struct stat again;
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_mode, after.st_mode);
    EXPECT_EQ(again.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // A link at the name is the entry: what it names keeps its mode and time.
    std::string link = dir.path("l");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    FileMetadata wide = {0100777, before.st_uid, before.st_gid, 1000000000, 0};
    file_restore_metadata(link.c_str(), &wide);
    // Had the call followed the link, the target would now show mode 0777 and time 1000000000.
    ASSERT_EQ(stat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_mode & 07777, 0750u);
    EXPECT_EQ(again.st_mtim.tv_sec, 1234567890);
    struct stat link_st;
    ASSERT_EQ(lstat(link.c_str(), &link_st), 0);
    EXPECT_EQ(link_st.st_mtim.tv_sec, 1000000000);
}

} // namespace
