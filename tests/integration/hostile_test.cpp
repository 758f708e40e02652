// Hostile peers against the real corvane-server (stdio mode, so that the test's child is
// the connection's process and its peak resident memory comes back with wait4): huge
// contents inside small compressed payloads, chunks of millions of empty records, a
// path string of 256 MiB and manifests of millions of empty or distinct entries. Each must be
// answered as the protocol says, leave everything outside the receive root as it was,
// and keep the connection's process under 64 MiB resident.
#include "shared/config.h"
#include "shared/data.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace {

using corvane_test::TempTree;

constexpr long MEMORY_BOUND_KIB = 64 * 1024;
// Under a sanitizer the shadow memory and the quarantine of freed blocks make resident
// memory no measure of the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_MEASURED = false;
#else
constexpr bool MEMORY_MEASURED = true;
#endif
constexpr uint64_t GIB = uint64_t{1} << 30;

// corvane-server --stdio on one end of a socket pair; finish() reaps it with its peak
// resident memory (the kernel's high-water mark, VmHWM).
class StdioPeer {
  public:
    bool start(const std::string &log_path) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            dup2(fds[1], 0);
            dup2(fds[1], 1);
            int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0)
                dup2(err, 2);
            // Nothing of a session goes to $TMPDIR (a manifest's temporary files take
            // their room in the receive root): one that cannot be used changes nothing.
            setenv("TMPDIR", "/nonexistent/unusable-tmpdir", 1);
            execl(corvane_test::server_binary(), "corvane-server", "--stdio", nullptr);
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        return true;
    }
    ~StdioPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            (void)finish();
        }
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    Status answer() {
        Status s = -1;
        return receive_status(fd_, &s) ? s : -1;
    }
    // Closes the test's end, waits for the server and returns its peak RSS in KiB.
    long finish() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        struct rusage usage {};
        int status = 0;
        pid_t waited = wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        return waited > 0 ? usage.ru_maxrss : -1;
    }
    bool handshake(const std::string &root, bool compress, bool chunks, bool multithreaded,
                   bool incremental = false, bool delete_extras = false, bool save = true) {
        ConfigPtr config(config_create(strdup(PROTOCOL_VERSION), strdup("src"),
                                       strdup(root.c_str()), save, multithreaded, chunks, compress,
                                       false, 3, false, 0));
        if (!config)
            return false;
        config->use_incremental = incremental;
        config->use_delete = delete_extras;
        return config_send(fd_, config.get()); // it reads the OK itself
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Sends one byte block whose bytes are a zstd frame of header followed by zeros bytes
// of zero (the frame declares the whole size), compressed as it is sent.
bool send_compressed_zeros(int fd, const std::vector<uint8_t> &header, uint64_t zeros) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setPledgedSrcSize(cctx, header.size() + zeros);
    std::vector<uint8_t> frame;
    std::vector<uint8_t> out(ZSTD_CStreamOutSize());
    std::vector<uint8_t> piece(size_t{4} << 20);
    auto feed = [&](const uint8_t *bytes, size_t size, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{bytes, size, 0};
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            size_t rc = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(rc))
                return false;
            frame.insert(frame.end(), out.data(), out.data() + o.pos);
            if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size)
                return true;
        }
    };
    bool ok = feed(header.data(), header.size(), ZSTD_e_continue);
    for (uint64_t left = zeros; ok && left > 0;) {
        size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
        left -= n;
        ok = feed(piece.data(), n, left > 0 ? ZSTD_e_continue : ZSTD_e_end);
    }
    if (ok && zeros == 0)
        ok = feed(nullptr, 0, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    Data block{frame.data(), frame.size()};
    return ok && send_data(fd, &block);
}

std::vector<uint8_t> le64(uint64_t v) {
    std::vector<uint8_t> out(8);
    data_store_u64(out.data(), v);
    return out;
}

// A workspace with the receive root and a sibling tree that must stay as it is.
class Hostile : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        root_ = ws_.path("root");
        outside_ = ws_.path("outside");
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(outside_.c_str(), 0755));
        ASSERT_TRUE(file_test::write_file(outside_ + "/keep.txt", "outside"));
        ASSERT_TRUE(file_test::write_file(root_ + "/old.txt", "old"));
        log_ = ws_.path("server.log");
        ASSERT_TRUE(peer_.start(log_));
    }
    void expect_outside_untouched() {
        EXPECT_EQ(std::vector<std::string>{"keep.txt"}, file_test::list_tree(outside_));
        EXPECT_EQ("outside", file_test::read_file(outside_ + "/keep.txt"));
    }
    void expect_memory_bound() {
        long peak = peer_.finish();
        EXPECT_GT(peak, 0);
        if (MEMORY_MEASURED) {
            EXPECT_LT(peak, MEMORY_BOUND_KIB) << "peak resident KiB of the connection's process";
        }
    }
    std::string log() { return file_test::read_file(log_); }
    // A file of size bytes, all zero, is in the root under name.
    void expect_zero_file(const std::string &name, uint64_t size) {
        std::string path = root_ + "/" + name;
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(size, static_cast<uint64_t>(st.st_size));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> piece(1 << 20), zero(1 << 20);
        for (uint64_t offset : {uint64_t{0}, size / 2, size - piece.size()}) {
            ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                      pread(fd, piece.data(), piece.size(), static_cast<off_t>(offset)));
            EXPECT_EQ(zero, piece) << "at " << offset;
        }
        close(fd);
    }

    TempTree ws_;
    std::string root_, outside_, log_;
    StdioPeer peer_;
};

// A compressed CHUNK of about 64 KiB holding one 2 GiB file: a valid chunk, stored whole.
TEST_P(Hostile, SmallCompressedChunkHoldingTwoGiBIsStoredInFlatMemory) {
    ASSERT_TRUE(peer_.handshake(root_, true, true, GetParam()));
    std::vector<uint8_t> header = le64(3);
    header.insert(header.end(), {'b', 'i', 'g'});
    std::vector<uint8_t> size = le64(2 * GIB);
    header.insert(header.end(), size.begin(), size.end());
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_CHUNK));
    ASSERT_TRUE(send_compressed_zeros(peer_.fd(), header, 2 * GIB));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer_.answer()) << log();
    expect_memory_bound();
    expect_zero_file("big", 2 * GIB);
    expect_outside_untouched();
}

// Records of a plain chunk larger than the pipeline's pieces, beside small ones, in both
// receive loops: each arrives whole and in order (the later record of a path wins).
TEST_P(Hostile, ChunkRecordsOfSeveralPiecesArriveWhole) {
    ASSERT_TRUE(peer_.handshake(root_, false, true, GetParam()));
    auto pattern = [](size_t size, unsigned seed) {
        std::string out(size, '\0');
        uint32_t x = 2463534242u + seed;
        for (auto &c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> records = {
        {"a.bin", pattern((size_t{3} << 20) + 5, 1)},
        {"small.txt", "small"},
        {"a.bin", pattern((size_t{2} << 20) + 7, 2)},
        {"b.bin", pattern(size_t{1} << 20, 3)},
    };
    std::vector<uint8_t> chunk;
    for (const auto &[path, content] : records) {
        std::vector<uint8_t> length = le64(path.size());
        chunk.insert(chunk.end(), length.begin(), length.end());
        chunk.insert(chunk.end(), path.begin(), path.end());
        std::vector<uint8_t> size = le64(content.size());
        chunk.insert(chunk.end(), size.begin(), size.end());
        chunk.insert(chunk.end(), content.begin(), content.end());
    }
    Data block{chunk.data(), chunk.size()};
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_CHUNK) && send_data(peer_.fd(), &block));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer_.answer()) << log();
    expect_memory_bound();
    EXPECT_TRUE(records[2].second == file_test::read_file(root_ + "/a.bin"));
    EXPECT_TRUE(records[3].second == file_test::read_file(root_ + "/b.bin"));
    EXPECT_EQ("small", file_test::read_file(root_ + "/small.txt"));
}

// An incremental check answered NEXT, then 2 GiB of compressed content.
TEST_P(Hostile, CheckAnsweredNextWithTwoGiBOfCompressedContentIsStoredInFlatMemory) {
    ASSERT_TRUE(peer_.handshake(root_, true, false, GetParam(), true));
    uint8_t raw[16];
    data_store_u64(raw, 2 * GIB);
    data_store_u64(raw + 8, 1234);
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_CHECK) && send_str(peer_.fd(), "check.bin") &&
                send_n_data(peer_.fd(), raw, sizeof raw));
    ASSERT_EQ(STATUS_NEXT, peer_.answer()) << log();
    ASSERT_TRUE(send_compressed_zeros(peer_.fd(), {}, 2 * GIB));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer_.answer()) << log();
    expect_memory_bound();
    expect_zero_file("check.bin", 2 * GIB);
    expect_outside_untouched();
}

// 16.7 million empty records in one compressed chunk: refused as damaged, nothing of it
// stored, and the log says so in a few lines instead of one per record.
TEST_P(Hostile, CompressedChunkOfMillionsOfEmptyRecordsIsRefused) {
    ASSERT_TRUE(peer_.handshake(root_, true, true, GetParam()));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_CHUNK));
    // Each empty record is 16 zero bytes, so the chunk is 16 * 16.7 million zeros.
    ASSERT_TRUE(send_compressed_zeros(peer_.fd(), {}, uint64_t{16} * 16777216));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_ERROR, peer_.answer());
    expect_memory_bound();
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Failed to deserialize chunk, skipping")) << text;
    EXPECT_LT(text.size(), 4096u) << text.substr(0, 2000);
    EXPECT_EQ(std::vector<std::string>{"old.txt"}, file_test::list_tree(root_));
    expect_outside_untouched();
}

// A NEXT whose path string is 256 MiB long: refused at its length, ERROR, and only a
// short prefix of it in the log.
TEST_P(Hostile, PathStringOf256MiBIsRefusedBeforeItIsHeld) {
    ASSERT_TRUE(peer_.handshake(root_, false, false, GetParam()));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_NEXT));
    uint64_t length = uint64_t{256} << 20;
    std::vector<uint8_t> prefix = le64(length);
    ASSERT_TRUE(send_n_data(peer_.fd(), prefix.data(), prefix.size()));
    int fd = peer_.fd();
    // The rest goes out as the server lets it (it stops reading at the length).
    std::thread writer([fd, length] {
        std::vector<char> piece(1 << 20, 'p');
        for (uint64_t sent = 0; sent < length; sent += piece.size())
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
                return;
    });
    Status answer = peer_.answer();
    shutdown(fd, SHUT_WR);
    writer.join();
    EXPECT_EQ(STATUS_ERROR, answer);
    expect_memory_bound();
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("Refusing a path of 268435456 bytes")) << text;
    EXPECT_EQ(std::string::npos, text.find(std::string(64, 'p'))) << text;
    EXPECT_EQ(std::vector<std::string>{"old.txt"}, file_test::list_tree(root_));
    expect_outside_untouched();
}

// A manifest of 8 million empty entries: they name no file, so every file beneath the
// root goes, and nothing else.
TEST_P(Hostile, ManifestOfMillionsOfEmptyEntriesCostsLittle) {
    ASSERT_TRUE(peer_.handshake(root_, false, false, GetParam(), false, true));
    constexpr int count = 8000000;
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_MANIFEST) && send_int(peer_.fd(), count));
    std::vector<uint8_t> entries(size_t{8} << 20, 0); // a million empty strings at a time
    for (int sent = 0; sent < count; sent += 1 << 20) {
        size_t n = static_cast<size_t>(std::min(1 << 20, count - sent)) * 8;
        ASSERT_TRUE(send_n_data(peer_.fd(), entries.data(), n));
    }
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer_.answer()) << log();
    expect_memory_bound();
    EXPECT_FALSE(file_test::exists(root_ + "/old.txt"));
    expect_outside_untouched();
}

// A manifest of 8 million distinct short entries, a thousand of them naming files beneath
// the root among the extras: the connection's process stays under the bound, the listed
// files stay, exactly the extras go, and nothing else.
TEST_P(Hostile, ManifestOfMillionsOfDistinctEntriesDeletesExactlyTheExtras) {
    constexpr int count = 8000000;
    constexpr int listed_every = 8000; // entries naming a file that exists
    std::vector<std::string> kept, extras = {"old.txt"};
    ASSERT_EQ(0, mkdir((root_ + "/keep").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/gone").c_str(), 0755));
    for (int i = 0; i < count; i += listed_every)
        kept.push_back("keep/k" + std::to_string(i));
    for (int i = 0; i < 500; i++)
        extras.push_back("gone/x" + std::to_string(i));
    for (const std::string &name : kept)
        ASSERT_TRUE(file_test::write_file(root_ + "/" + name, name));
    for (const std::string &name : extras)
        ASSERT_TRUE(file_test::write_file(root_ + "/" + name, name));

    ASSERT_TRUE(peer_.handshake(root_, false, false, GetParam(), false, true));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_MANIFEST) && send_int(peer_.fd(), count));
    std::vector<uint8_t> batch;
    for (int i = 0; i < count; i++) {
        // Appended, not "literal" + std::string, which gcc 12 flags with -Wrestrict.
        std::string entry =
            std::string(i % listed_every == 0 ? "keep/k" : "e").append(std::to_string(i));
        std::vector<uint8_t> length = le64(entry.size());
        batch.insert(batch.end(), length.begin(), length.end());
        batch.insert(batch.end(), entry.begin(), entry.end());
        if (batch.size() >= (size_t{4} << 20) || i + 1 == count) {
            ASSERT_TRUE(send_n_data(peer_.fd(), batch.data(), batch.size()));
            batch.clear();
        }
    }
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer_.answer()) << log();
    expect_memory_bound();
    std::vector<std::string> after = file_test::list_tree(root_);
    std::vector<std::string> expected = {"keep/"};
    for (const std::string &name : kept)
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, after);
    EXPECT_NE(std::string::npos, log().find("  Deleted: gone/x499\n"));
    expect_outside_untouched();
}

// A session that does not save keeps nothing of its manifest, however long (here past
// what memory holds, with $TMPDIR unusable): it is read, nothing is deleted, and the
// session ends in OK.
TEST_P(Hostile, ManifestOfASessionThatDoesNotSaveIsNotKept) {
    ASSERT_TRUE(peer_.handshake(root_, false, false, GetParam(), false, true, false));
    constexpr int count = 1000000;
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_MANIFEST) && send_int(peer_.fd(), count));
    std::vector<uint8_t> batch;
    for (int i = 0; i < count; i++) {
        std::string entry = "entry" + std::to_string(i);
        std::vector<uint8_t> length = le64(entry.size());
        batch.insert(batch.end(), length.begin(), length.end());
        batch.insert(batch.end(), entry.begin(), entry.end());
        if (batch.size() >= (size_t{4} << 20) || i + 1 == count) {
            ASSERT_TRUE(send_n_data(peer_.fd(), batch.data(), batch.size()));
            batch.clear();
        }
    }
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer_.answer()) << log();
    expect_memory_bound();
    std::string text = log();
    EXPECT_EQ(std::string::npos, text.find("Cannot keep the manifest")) << text;
    EXPECT_NE(std::string::npos, text.find("the session does not save to disk")) << text;
    EXPECT_TRUE(file_test::exists(root_ + "/old.txt"));
    expect_outside_untouched();
}

// A manifest naming more transferred trees than a manifest may hold is read to its end
// and deletes nothing, saying why; the session ends in ERROR, as for extras it could not
// remove.
TEST_P(Hostile, ManifestOfTooManyMarkersDeletesNothing) {
    ASSERT_TRUE(peer_.handshake(root_, false, false, GetParam(), false, true));
    const int count = 1025;
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_MANIFEST) && send_int(peer_.fd(), count));
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(send_str(peer_.fd(), ("tree" + std::to_string(i) + "/").c_str()));
    ASSERT_TRUE(send_status(peer_.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_ERROR, peer_.answer()) << log();
    expect_memory_bound();
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("it names more than 1024 transferred trees")) << text;
    EXPECT_NE(std::string::npos, text.find("Manifest not kept, nothing deleted")) << text;
    EXPECT_TRUE(file_test::exists(root_ + "/old.txt"));
    expect_outside_untouched();
}

std::string loop_name(const ::testing::TestParamInfo<bool> &param) {
    return param.param ? "pipelined" : "plain";
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoops, Hostile, ::testing::Bool(), loop_name);

} // namespace
