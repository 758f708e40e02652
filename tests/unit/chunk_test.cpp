/*
 * Checks the byte format of a chunk, a plain run of file records, through serializing,
 * compressing, sending over a socket pair and parsing back. Helpers build chunks from in-memory
 * files and turn results into values that can be compared with written-out hex. No header gives a
 * record count, so the parser goes on until the input ends: zero bytes are a valid empty chunk,
 * and a cut between records cannot be noticed. Damaged bytes for the parser are placed in heap
 * blocks of their exact length.
 */
#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using file_test::hex;

namespace {

// files is a by-value copy that lives no longer than the call, so files.data() is valid only while
// chunk_create runs.
ChunkPtr make_chunk(std::vector<File *> files) {
    return ChunkPtr(chunk_create(files.data(), static_cast<int>(files.size())));
}

std::vector<uint8_t> bytes_of(const Data *d) { return {d->data, d->data + d->size}; }

std::string content_of(const File *f) {
    return std::string(reinterpret_cast<const char *>(f->data->data), f->data->size);
}

const FileMetadata kMeta = {0100644, 1000, 1001, 1700000000, 123456789};
// Little-endian form of kMeta behind a four-byte flag of 1. Mode 0100644 is 0x81a4, hence
// a4810000; 1000 and 1001 take four bytes each, 1700000000 and 123456789 eight each, which makes
// 32 bytes with the flag.
const char *kMetaHex = "01000000 a4810000 e8030000 e9030000 00f15365 00000000 15cd5b07 00000000";

struct GoldenCase {
    const char *name;
    bool use_metadata;
    const FileMetadata *meta;
    std::string hex_bytes;
    size_t size;
};

TEST(Chunk, GoldenBytes) {
    // A record is an eight-byte path length, the path, the metadata part if the session uses it,
    // an eight-byte content size and the content. For a and xyz that is 8 + 1 + 8 + 3 = 20 bytes;
    // absent metadata adds a four-byte zero flag (24), present metadata adds 32 bytes (52).
    const GoldenCase cases[] = {
        {"no metadata", false, nullptr, "0100000000000000 61 0300000000000000 78797a", 20},
        {"metadata flag absent", true, nullptr,
         "0100000000000000 61 00000000 0300000000000000 78797a", 24},
        {"metadata present", true, &kMeta,
         std::string("0100000000000000 61 ") + kMetaHex + " 0300000000000000 78797a", 52},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChunkPtr chunk = make_chunk({file_test::memory_file("a", "xyz", c.meta)});
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(per_file_serialize_size(chunk->items[0], c.use_metadata), c.size);
        DataPtr out(chunk_serialize(chunk.get(), c.use_metadata));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->size, c.size);
        EXPECT_EQ(bytes_of(out.get()), hex(c.hex_bytes));

        // Parsing needs the same use_metadata value as serializing, since the bytes do not say
        // which layout they use.
        ChunkPtr back(chunk_deserialize(out.get(), c.use_metadata));
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(back->element_count, 1);
        EXPECT_STREQ(back->items[0]->path, "a");
        EXPECT_EQ(content_of(back->items[0]), "xyz");
        if (c.meta) {
            ASSERT_NE(back->items[0]->metadata, nullptr);
            EXPECT_EQ(back->items[0]->metadata->mtime_nsec, kMeta.mtime_nsec);
            EXPECT_EQ(back->items[0]->metadata->mode, kMeta.mode);
        } else {
            EXPECT_EQ(back->items[0]->metadata, nullptr);
        }
    }
}

TEST(Chunk, EmptyChunksAndEmptyFiles) {
    ChunkPtr none = make_chunk({});
    ASSERT_NE(none, nullptr);
    DataPtr out(chunk_serialize(none.get(), true));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size, 0u);
    ChunkPtr back(chunk_deserialize(out.get(), true));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->element_count, 0);

    Data nothing{nullptr, 0};
    ChunkPtr from_nothing(chunk_deserialize(&nothing, false));
    ASSERT_NE(from_nothing, nullptr);
    EXPECT_EQ(from_nothing->element_count, 0);

    ChunkPtr empties =
        make_chunk({file_test::memory_file("e", ""), file_test::memory_file("", "")});
    DataPtr ser(chunk_serialize(empties.get(), false));
    // Both length fields are written even when they are 0: 8 + 1 + 8 = 17 bytes for e, then 16 for
    // the nameless file.
    EXPECT_EQ(bytes_of(ser.get()),
              hex("0100000000000000 65 0000000000000000 0000000000000000 0000000000000000"));
    ChunkPtr parsed(chunk_deserialize(ser.get(), false));
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(parsed->element_count, 2);
    EXPECT_EQ(parsed->items[0]->data->size, 0u);
    EXPECT_STREQ(parsed->items[1]->path, "");
}

TEST(Chunk, SeveralFilesKeepOrderAndDuplicates) {
    // Only the first file has metadata, so the flag has to be kept per record, and the repeated
    // path d/x must stay two entries instead of being merged.
    ChunkPtr chunk =
        make_chunk({file_test::memory_file("d/x", "first", &kMeta),
                    file_test::memory_file("y", "yy"), file_test::memory_file("d/x", "second")});
    DataPtr ser(chunk_serialize(chunk.get(), true));
    ChunkPtr back(chunk_deserialize(ser.get(), true));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->element_count, 3);
    EXPECT_EQ(content_of(back->items[0]), "first");
    EXPECT_NE(back->items[0]->metadata, nullptr);
    EXPECT_EQ(content_of(back->items[1]), "yy");
    EXPECT_STREQ(back->items[2]->path, "d/x");
    EXPECT_EQ(content_of(back->items[2]), "second");
    EXPECT_EQ(back->items[2]->metadata, nullptr);
}

// Returns the word parsed on success, otherwise what was written to stderr, so one string tells
// both whether and why parsing failed.
std::string parse_error(const std::vector<uint8_t> &bytes, bool use_metadata) {
    // Copy into an exact-size heap block so the sanitizer sees any read past the end.
    auto *block = static_cast<uint8_t *>(std::malloc(bytes.size() ? bytes.size() : 1));
    // An empty vector may have a null data(), which memcpy does not accept even for a length of 0.
    if (!bytes.empty())
        std::memcpy(block, bytes.data(), bytes.size());
    DataPtr d(data_create(block, bytes.size()));
    testing::internal::CaptureStderr();
    ChunkPtr c(chunk_deserialize(d.get(), use_metadata));
    std::string err = testing::internal::GetCapturedStderr();
    return c ? std::string("parsed") : err;
}

struct TruncCase {
    const char *name;
    std::string hex_bytes;
    bool use_metadata;
    const char *message;
};

TEST(Chunk, MalformedInputGivesItsMessage) {
    const std::string valid = "0100000000000000 61 0300000000000000 78797a";
    // A length of ffffffffffffffff would wrap round if added to an offset, so it has to be
    // compared with the bytes that remain. In the last row the 20 bytes are read as path a, then
    // 03000000 as the flag, which leaves 7 bytes: too few for the eight-byte size, let alone for
    // metadata.
    const TruncCase cases[] = {
        {"last byte cut off", "0100000000000000 61 0300000000000000 7879", false,
         "Invalid chunk format: not enough data for file content"},
        {"cut to five bytes", "0100000000", false,
         "Invalid chunk format: not enough data for path length"},
        {"path longer than the rest", "0900000000000000 616263", false,
         "Invalid chunk format: not enough data for path"},
        {"huge path length", "ffffffffffffffff 61", false,
         "Invalid chunk format: not enough data for path"},
        {"no room for the size", "0100000000000000 61 030000", false,
         "Invalid chunk format: not enough data for data size"},
        {"huge content size", "0100000000000000 61 ffffffffffffffff 78", false,
         "Invalid chunk format: not enough data for file content"},
        {"ends inside the flag", "0100000000000000 61 0100", true, "Invalid chunk format"},
        {"ends inside a present record", "0100000000000000 61 01000000 a4810000 e803", true,
         "Invalid chunk format"},
        {"second record cut", valid + " 01", false,
         "Invalid chunk format: not enough data for path length"},
        {"written without metadata, read with it", valid, true, "Invalid chunk format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err = parse_error(hex(c.hex_bytes), c.use_metadata);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(Chunk, EveryProperPrefixOfOneRecordIsRejected) {
    ChunkPtr chunk = make_chunk({file_test::memory_file("dir/name", "content bytes", &kMeta)});
    DataPtr ser(chunk_serialize(chunk.get(), true));
    std::vector<uint8_t> all = bytes_of(ser.get());
    // Starts at 1 because no bytes at all parse as an empty chunk. A single record is used, since
    // a cut between two records would leave a valid shorter chunk. This one takes 8 + 8 + 32 + 8 +
    // 13 = 69 bytes, so lengths 1 to 68 are tried.
    for (size_t n = 1; n < all.size(); n++) {
        SCOPED_TRACE(n);
        EXPECT_NE(parse_error({all.begin(), all.begin() + static_cast<long>(n)}, true), "parsed");
    }
    // The full length must parse, or the loop above would also pass with a parser that rejects
    // everything.
    EXPECT_EQ(parse_error(all, true), "parsed");
}

TEST(Chunk, CompressedPayloadIsOneFrameOfTheSerializedChunk) {
    ChunkPtr chunk = make_chunk({file_test::memory_file("a", std::string(5000, 'q'), &kMeta),
                                 file_test::memory_file("b", "")});
    DataPtr ser(chunk_serialize(chunk.get(), true));
    DataPtr frame(chunk_compress(chunk.get(), 5, true));
    ASSERT_NE(frame, nullptr);
    DataPtr back(data_decompress(frame.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(bytes_of(back.get()), bytes_of(ser.get()));
}

TEST(Chunk, ReceiveFromTheConnection) {
    ChunkPtr chunk =
        make_chunk({file_test::memory_file("p/q", "hello"), file_test::memory_file("r", "world")});
    Config config{};
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        config.use_compression = compress;
        config.use_metadata = false;
        DataPtr payload(compress ? chunk_compress(chunk.get(), 3, false)
                                 : chunk_serialize(chunk.get(), false));
        corvane_test::SocketPair sp;
        ASSERT_TRUE(send_data(sp.a(), payload.get()));
        // One thread plays both ends, so the payload has to be flushed, and has to fit in the
        // socket's buffer, before the receiving side starts; the plain form is only 46 bytes.
        ASSERT_TRUE(io_flush(sp.a()));
        io_release(sp.a());
        ChunkPtr got(receive_chunk_data(sp.b(), &config));
        io_release(sp.b());
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->element_count, 2);
        EXPECT_STREQ(got->items[1]->path, "r");
        EXPECT_EQ(content_of(got->items[1]), "world");
    }
    // A compressing session given a plain chunk, and a stream cut short.
    config.use_compression = true;
    DataPtr plain(chunk_serialize(chunk.get(), false));
    corvane_test::SocketPair sp;
    ASSERT_TRUE(send_data(sp.a(), plain.get()));
    ASSERT_TRUE(io_flush(sp.a()));
    io_release(sp.a());
    testing::internal::CaptureStderr();
    EXPECT_EQ(receive_chunk_data(sp.b(), &config), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to decompress chunk"), std::string::npos) << err;
    // The length prefix promises 0x10 = 16 bytes and two follow. Closing the sending end turns the
    // wait for the other 14 into an end of stream; left open, the receiver would block.
    ASSERT_TRUE(file_test::write_raw(sp.a(), hex("1000000000000000 0102")));
    sp.close_a();
    testing::internal::CaptureStderr();
    EXPECT_EQ(receive_chunk_data(sp.b(), &config), nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to receive chunk data"), std::string::npos) << err;
    io_release(sp.b());
}

// Seeded random damage to valid chunks: every result is either a clean rejection or a
// chunk whose records all lie within the input, never a read past it (sanitizer build).
TEST(Chunk, RandomDamageNeverReadsPastTheEnd) {
    const unsigned seed = 20261220;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ChunkPtr chunk = make_chunk({file_test::memory_file("dir/a", "first content", &kMeta),
                                 file_test::memory_file("b", ""),
                                 file_test::memory_file("c/d/e", std::string(300, 'z'))});
    for (bool use_metadata : {false, true}) {
        DataPtr ser(chunk_serialize(chunk.get(), use_metadata));
        std::vector<uint8_t> valid = bytes_of(ser.get());
        for (int round = 0; round < 2000; round++) {
            std::vector<uint8_t> bytes = valid;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; i++)
                bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
            // The new length runs from 0 to the full size inclusive, so some rounds are only
            // damaged and others are cut as well, possibly down to nothing.
            bytes.resize(rng() % (bytes.size() + 1));
            auto *block = static_cast<uint8_t *>(std::malloc(bytes.size() ? bytes.size() : 1));
            if (!bytes.empty())
                std::memcpy(block, bytes.data(), bytes.size());
            DataPtr d(data_create(block, bytes.size()));
            testing::internal::CaptureStderr();
            ChunkPtr parsed(chunk_deserialize(d.get(), use_metadata));
            testing::internal::GetCapturedStderr();
            if (parsed) {
                uint64_t total = 0;
                for (int i = 0; i < parsed->element_count; i++)
                    total += per_file_serialize_size(parsed->items[i], use_metadata);
                // Adding up the record sizes shows that an accepted chunk accounts for the whole
                // input: a record reaching beyond the end, or bytes left over, would break the
                // equality.
                EXPECT_EQ(total, bytes.size());
            }
        }
    }
}

} // namespace
