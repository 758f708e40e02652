#include "shared/compression.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zstd.h>

using file_test::hex;

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng() & 0x0f); // compressible but not trivially
    return out;
}

DataPtr compress(const std::vector<uint8_t> &bytes, int level) {
    Data in{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    return DataPtr(data_compress(&in, level));
}

DataPtr decompress(const std::vector<uint8_t> &bytes) {
    Data in{const_cast<uint8_t *>(bytes.data()), bytes.size()};
    return DataPtr(data_decompress(&in));
}

std::vector<uint8_t> bytes_of(const Data *d) { return {d->data, d->data + d->size}; }

struct RoundTripCase {
    const char *name;
    size_t size;
    int level;
};

const RoundTripCase kRoundTrips[] = {
    {"empty", 0, 3},
    {"one byte", 1, 3},
    {"small at level 1", 1000, 1},
    {"small at level 22", 1000, 22},
    {"several MiB", 3 * 1048576 + 17, 3},
    {"negative level", 5000, -5},
};

TEST(Compression, RoundTrips) {
    for (const auto &c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in = random_bytes(c.size, 7);
        std::vector<uint8_t> copy = in;
        DataPtr frame = compress(in, c.level);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(in, copy);
        // One frame, declaring its content size.
        EXPECT_EQ(ZSTD_getFrameContentSize(frame->data, frame->size), c.size);
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data, frame->size), frame->size);
        std::vector<uint8_t> frame_bytes = bytes_of(frame.get());
        DataPtr back = decompress(frame_bytes);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bytes_of(back.get()), in);
    }
}

std::string decompress_error(const std::vector<uint8_t> &bytes) {
    testing::internal::CaptureStderr();
    DataPtr out = decompress(bytes);
    std::string err = testing::internal::GetCapturedStderr();
    return out ? std::string("no failure") : err;
}

TEST(Compression, RefusesWhatIsNotOneWellFormedFrame) {
    std::vector<uint8_t> content = random_bytes(200000, 3);
    std::vector<uint8_t> frame = bytes_of(compress(content, 3).get());

    EXPECT_NE(decompress_error({'t', 'e', 'x', 't'}).find("Failed to get decompressed size: "),
              std::string::npos);
    EXPECT_NE(decompress_error({}).find("Failed to get decompressed size: "), std::string::npos);

    std::vector<uint8_t> damaged = frame;
    for (size_t i = 20; i < damaged.size(); i += 7)
        damaged[i] ^= 0x5a;
    EXPECT_NE(decompress_error(damaged).find("Decompression failed: "), std::string::npos);

    // A frame that does not declare its content size.
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> undeclared(ZSTD_compressBound(content.size()));
    size_t n =
        ZSTD_compress2(cctx, undeclared.data(), undeclared.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    undeclared.resize(n);
    EXPECT_NE(decompress_error(undeclared).find("Failed to get decompressed size: "),
              std::string::npos);
}

TEST(Compression, EveryTruncationFailsInsteadOfLooping) {
    std::vector<uint8_t> content = random_bytes(300000, 5);
    std::vector<uint8_t> frame = bytes_of(compress(content, 3).get());
    // Cut at many places, including one byte short of the end.
    for (size_t cut = 1; cut < frame.size(); cut += (cut < 64 ? 1 : 997)) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> part(frame.begin(), frame.begin() + static_cast<long>(cut));
        EXPECT_EQ(decompress(part), nullptr);
    }
    std::vector<uint8_t> short_by_one(frame.begin(), frame.end() - 1);
    EXPECT_NE(decompress_error(short_by_one).find("Decompression failed: "), std::string::npos);
}

TEST(Compression, OnlyTheFirstFrameIsDecoded) {
    std::vector<uint8_t> a = {'f', 'i', 'r', 's', 't'};
    std::vector<uint8_t> b = {'s', 'e', 'c', 'o', 'n', 'd'};
    std::vector<uint8_t> both = bytes_of(compress(a, 3).get());
    std::vector<uint8_t> fb = bytes_of(compress(b, 3).get());
    both.insert(both.end(), fb.begin(), fb.end());
    DataPtr out = decompress(both);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytes_of(out.get()), a);
}

TEST(Compression, ADeclaredSizeIsOnlyAClaim) {
    // Frame header declaring 2^40 bytes (8-byte content size field, 1 KiB window), then
    // one raw last block of 10 bytes. It must fail, not reserve a terabyte.
    std::vector<uint8_t> frame = hex("28b52ffd c0 00 0000000000010000 510000 30313233343536373839");
    testing::internal::CaptureStderr();
    DataPtr out = decompress(frame);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(err.find("Decompression failed: "), std::string::npos) << err;

    // A true declared size that is large but honest still decodes exactly.
    std::vector<uint8_t> zeros(100 * 1048576, 0);
    DataPtr big = compress(zeros, 1);
    ASSERT_NE(big, nullptr);
    EXPECT_LT(big->size, 100000u);
    DataPtr back(data_decompress(big.get()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->size, zeros.size());
    EXPECT_EQ(std::memcmp(back->data, zeros.data(), zeros.size()), 0);
}

bool have_zstd_cli() { return std::system("zstd --version >/dev/null 2>&1") == 0; }

TEST(Compression, InteroperatesWithTheZstdTool) {
    if (!have_zstd_cli())
        GTEST_SKIP() << "zstd command-line tool not installed";
    corvane_test::TempTree dir;
    std::vector<uint8_t> content = random_bytes(1048576 + 333, 11);
    std::string raw(content.begin(), content.end());

    // Ours decoded by the tool.
    DataPtr frame = compress(content, 9);
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(file_test::write_file(dir.path("ours.zst"),
                                      std::string(frame->data, frame->data + frame->size)));
    std::string cmd = "zstd -q -d -f '" + dir.path("ours.zst") + "' -o '" + dir.path("ours") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(file_test::read_file(dir.path("ours")), raw);

    // The tool's frames (from a file, so the size is declared) decoded by us.
    ASSERT_TRUE(file_test::write_file(dir.path("theirs"), raw));
    for (const char *level : {"-1", "-19"}) {
        SCOPED_TRACE(level);
        cmd = std::string("zstd -q -f ") + level + " '" + dir.path("theirs") + "' -o '" +
              dir.path("theirs.zst") + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string z = file_test::read_file(dir.path("theirs.zst"));
        DataPtr back = decompress(std::vector<uint8_t>(z.begin(), z.end()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(back->data, back->data + back->size), raw);
    }
}

} // namespace
