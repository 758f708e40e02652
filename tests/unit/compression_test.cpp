/*
 * Compares the compression layer with libzstd, called directly, and with its command-line tool if
 * one is installed. Whole buffers become one frame that declares its content size; decoding relies
 * on that size and fails when it is absent, false or not reached. Files take two further routes: a
 * frame of raw blocks for content that will not shrink, and a spool that is filled, finished and
 * then sent as an eight-byte length followed by the frame. Bulk content comes from seeded
 * generators, one compressible and one not, so a failure can be repeated.
 */
#include "shared/compression.h"
#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zstd.h>

using file_test::hex;

namespace {

// Each byte carries only four random bits, so a compressor can get near half the size but not much
// below.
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
        // Equal sizes mean that the first frame fills the whole output, with no second frame or
        // stray bytes behind it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data, frame->size), frame->size);
        std::vector<uint8_t> frame_bytes = bytes_of(frame.get());
        DataPtr back = decompress(frame_bytes);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bytes_of(back.get()), in);
    }
}

// The text returned on success contains none of the messages searched for, so an unexpected
// success makes those checks fail as well.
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
    // Starting at 20 leaves the frame header whole, so the size can still be read and the failure
    // comes from decoding the blocks.
    for (size_t i = 20; i < damaged.size(); i += 7)
        damaged[i] ^= 0x5a;
    EXPECT_NE(decompress_error(damaged).find("Decompression failed: "), std::string::npos);

    // A frame that does not declare its content size.
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    // The frame is otherwise valid, but with the flag off its size cannot be queried, so it is
    // refused at the same point as plain text.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> undeclared(ZSTD_compressBound(content.size()));
    size_t n =
        ZSTD_compress2(cctx, undeclared.data(), undeclared.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    // n is either a size or an error code, so it must be checked before it is used as a length.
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
        // Cuts up to 64 are tried one by one, which covers the frame header byte by byte; after
        // that the step is 997.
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
    // zstd allows frames to be joined end to end, but this function stops after one: the bytes of
    // the second are ignored without an error.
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
    // 104857600 bytes in under 100000 is a ratio above 1000, so a cap on the ratio would be the
    // wrong way to refuse false claims.
    EXPECT_LT(big->size, 100000u);
    DataPtr back(data_decompress(big.get()));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->size, zeros.size());
    EXPECT_EQ(std::memcmp(back->data, zeros.data(), zeros.size()), 0);
}

// Bytes that no compressor shrinks.
std::vector<uint8_t> noise(size_t n, unsigned seed) {
    // Unlike in random_bytes, all eight bits of each byte are random.
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// An unnamed file holding bytes, open for reading and writing.
UniqueFd file_of(const std::vector<uint8_t> &bytes) {
    // O_TMPFILE gives the file no name, so it vanishes when the descriptor closes and a failing
    // test leaves nothing behind. After a failed write the descriptor is dropped, which callers
    // see through ok().
    UniqueFd fd(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.ok() && !file_test::write_raw(fd.get(), bytes))
        fd.reset();
    return fd;
}

// An empty vector means failure and cannot be mistaken for a frame, as even empty content needs a
// header.
std::vector<uint8_t> raw_frame(const std::vector<uint8_t> &content, int level) {
    UniqueFd in = file_of(content);
    DataSink sink;
    if (!in.ok() || !raw_frame_write_fd(in.get(), content.size(), level, &sink, "input"))
        return {};
    DataPtr frame(sink.take());
    return frame ? bytes_of(frame.get()) : std::vector<uint8_t>{};
}

TEST(Compression, RawFrameIsTheFrameZstdWritesForNoise) {
    // 255 and 256 lie on either side of the step from a one-byte to a two-byte size field, 65791
    // and 65792 of the step to four bytes, because the two-byte form stores the size minus 256.
    // Blocks hold up to 131072 bytes: 4194304 fills exactly 32 of them, and 4194311 leaves 7 for
    // one more.
    struct Case {
        size_t size;
        int level;
    };
    // Single-segment frames and the content size field's four widths; blocks that fill
    // the last one exactly or not; windows of several levels.
    const Case cases[] = {{0, 5},        {1, 3},       {255, 1},     {256, 5},
                          {65791, 5},    {65792, 5},   {131072, 19}, {300000, -5},
                          {4194304, 19}, {4194311, 1}, {4194311, 5}, {2621440 + 5, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes at level " + std::to_string(c.level));
        std::vector<uint8_t> content = noise(c.size, static_cast<unsigned>(c.size));
        std::vector<uint8_t> ours = raw_frame(content, c.level);
        // The frame's size must follow from length and level alone, without reading the content.
        EXPECT_EQ(ours.size(), raw_frame_size(c.size, c.level));
        EXPECT_EQ(ours, bytes_of(compress(content, c.level).get()));
        EXPECT_EQ(ZSTD_getFrameContentSize(ours.data(), ours.size()), c.size);
        DataPtr back = decompress(ours);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bytes_of(back.get()), content);
    }
}

TEST(Compression, RawFrameOfAFileThatShrankFails) {
    std::vector<uint8_t> content = noise(400000, 1);
    UniqueFd in = file_of(content);
    ASSERT_TRUE(in.ok());
    DataSink sink;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(raw_frame_write_fd(in.get(), content.size() + 10, 5, &sink, "shrunk.bin"));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("shrunk.bin ended before its recorded size"),
        std::string::npos);
}

TEST(Compression, SamplesDecideWhetherAFileIsStoredRaw) {
    const size_t size = 8 * 1048576;
    std::vector<uint8_t> random = noise(size, 2);
    std::vector<uint8_t> text = random_bytes(size, 3);
    // Noise but for a compressible stretch in the middle, and noise with a run of zeros.
    std::vector<uint8_t> mixed = random;
    // Replaces 2 MiB from offset 3 MiB, so both ends stay noise and only a sample from between
    // them can tell.
    std::memcpy(mixed.data() + 3 * size / 8, text.data(), size / 4);
    std::vector<uint8_t> zeros = random;
    // The last 64 KiB are 1/128 of the file, so the decision has to look at its very end.
    std::memset(zeros.data() + size - 65536, 0, 65536);
    struct Case {
        const char *name;
        const std::vector<uint8_t> *content;
        uint64_t size;
        bool raw;
    };
    const Case cases[] = {
        {"noise", &random, size, true},
        {"text", &text, size, false},
        {"noise with a compressible middle", &mixed, size, false},
        {"noise ending in zeros", &zeros, size, false},
        {"short noise", &random, 1000, true},
        {"empty", &random, 0, false},
        {"shorter than recorded", &random, size + 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file gets at most size bytes, so the last row records one byte more than exists, and
        // the expected answer is then false.
        std::vector<uint8_t> bytes(c.content->begin(),
                                   c.content->begin() +
                                       static_cast<long>(std::min<uint64_t>(c.size, size)));
        UniqueFd in = file_of(bytes);
        ASSERT_TRUE(in.ok());
        EXPECT_EQ(compress_fd_stores_raw(in.get(), c.size, 5), c.raw);
    }
}

// The block a spool sends, read back from the file it was sent to.
std::vector<uint8_t> spool_block(CompressedSpool *spool) {
    UniqueFd out(open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!out.ok() || !spool->send(out.get()))
        return {};
    // Writing starts at offset 0 of a fresh file, so the current offset afterwards is the number
    // of bytes that send wrote.
    std::vector<uint8_t> block(static_cast<size_t>(lseek(out.get(), 0, SEEK_CUR)));
    if (pread(out.get(), block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()))
        return {};
    return block;
}

TEST(Compression, SpoolSendsOneFrameFromMemoryOrItsTemporaryFile) {
    struct Case {
        const char *name;
        std::vector<uint8_t> content;
        int workers;
    };
    // The spool keeps 4 MiB in memory: noise of 6 MiB spills, text of 6 MiB does not.
    const Case cases[] = {
        {"small, one thread", random_bytes(100000, 4), 0},
        {"text in workers", random_bytes(6 * 1048576, 5), 2},
        {"noise spilled, one thread", noise(6 * 1048576, 6), 0},
        {"noise spilled, in workers", noise(6 * 1048576 + 3, 7), 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd in = file_of(c.content);
        ASSERT_TRUE(in.ok());
        // The content size is declared before any input, since it goes into the frame header; 0
        // workers means a single thread.
        CompressedSpool spool(5, c.content.size(), c.workers);
        ASSERT_TRUE(spool.put_fd(in.get(), c.content.size(), "input"));
        // finish has to come before size and send, as the frame's length is not settled until the
        // last block is out.
        ASSERT_TRUE(spool.finish());
        std::vector<uint8_t> block = spool_block(&spool);
        ASSERT_EQ(block.size(), 8 + spool.size());
        uint64_t length = 0;
        // The length is little-endian, so the loop begins at byte 7, the most significant: 05 01
        // followed by six zero bytes gives 1 * 256 + 5 = 261.
        for (int i = 7; i >= 0; i--)
            length = length << 8 | block[static_cast<size_t>(i)];
        EXPECT_EQ(length, spool.size());
        std::vector<uint8_t> frame(block.begin() + 8, block.end());
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        DataPtr back = decompress(frame);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bytes_of(back.get()), c.content);
    }
}

TEST(Compression, SpoolRefusesInputOtherThanDeclared) {
    std::vector<uint8_t> content = random_bytes(5000, 8);
    for (int workers : {0, 2}) {
        for (uint64_t declared : {uint64_t{4999}, uint64_t{5001}}) {
            SCOPED_TRACE(std::to_string(declared) + " with " + std::to_string(workers));
            CompressedSpool spool(3, declared, workers);
            testing::internal::CaptureStderr();
            // With 5001 declared, nothing is wrong until the input ends, so the verdict is taken
            // from finish and the capture spans both calls.
            spool.put(content.data(), content.size());
            EXPECT_FALSE(spool.finish());
            EXPECT_NE(testing::internal::GetCapturedStderr().find("Compression failed: "),
                      std::string::npos);
        }
    }
    {
        // The failed spool's context, taken over by the next one with workers, starts clean.
        CompressedSpool spool(3, content.size(), 2);
        spool.put(content.data(), content.size());
        ASSERT_TRUE(spool.finish());
        std::vector<uint8_t> block = spool_block(&spool);
        // spool_block returns an empty vector on failure, and begin() + 8 would then be out of
        // range.
        ASSERT_GT(block.size(), 8u);
        DataPtr back = decompress(std::vector<uint8_t>(block.begin() + 8, block.end()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bytes_of(back.get()), content);
    }
    // A file shorter than what the spool is asked to read.
    UniqueFd in = file_of(content);
    ASSERT_TRUE(in.ok());
    // Declared and requested sizes agree at 6000, so the 5000-byte file is the only mismatch and
    // put_fd itself has to fail.
    CompressedSpool spool(3, 6000, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(spool.put_fd(in.get(), 6000, "short.txt"));
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("short.txt ended before its recorded size"),
        std::string::npos);
}

// system gives the shell's exit status, which is 0 only if the tool was found and ran.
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

    // A frame of raw blocks decoded by the tool.
    std::vector<uint8_t> random = noise(1048576 + 7, 12);
    // 1 MiB + 7 bytes makes eight full blocks and a short last one, so the tool also meets a
    // partial raw block.
    std::vector<uint8_t> stored = raw_frame(random, 5);
    ASSERT_TRUE(
        file_test::write_file(dir.path("raw.zst"), std::string(stored.begin(), stored.end())));
    cmd = "zstd -q -d -f '" + dir.path("raw.zst") + "' -o '" + dir.path("raw") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(file_test::read_file(dir.path("raw")), std::string(random.begin(), random.end()));

    // The tool's frames (from a file, so the size is declared) decoded by us.
    ASSERT_TRUE(file_test::write_file(dir.path("theirs"), raw));
    for (const char *level : {"-1", "-19"}) {
        SCOPED_TRACE(level);
        // -f is needed because the second pass writes over the theirs.zst of the first.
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
