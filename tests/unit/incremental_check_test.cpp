// Tests of the server's side of the incremental check over a socket pair: the check runs
// on a thread of its own while the test plays the client on the other end.
#include "shared/beneath.h"
#include "shared/check_batch.h"
#include "shared/config.h"
#include "shared/delta.h"
#include "shared/file.h"
#include "shared/file_check.h"
#include "shared/file_save.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "support/delta_reference.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;

ConfigPtr make_config(const std::string &root, bool metadata, bool delta) {
    ConfigPtr config(config_create(strdup(PROTOCOL_VERSION), strdup("src"), strdup(root.c_str()),
                                   true, false, false, false, metadata, 0, false, 0));
    if (config) {
        config->use_incremental = true;
        config->use_delta = delta;
    }
    return config;
}

void set_mtime(const std::string &path, time_t sec, long nsec) {
    timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0));
}

// Runs receive_incremental_check on end b of a socket pair.
class CheckRun {
  public:
    CheckRun(const Config *config, int fd)
        : thread_([this, config, fd] {
              file_.reset(receive_incremental_check(fd, config, &skipped_));
          }) {}
    ~CheckRun() {
        if (thread_.joinable())
            thread_.join();
    }
    File *result() {
        thread_.join();
        return file_.get();
    }
    bool skipped() {
        if (thread_.joinable())
            thread_.join();
        return skipped_;
    }

  private:
    FilePtr file_;
    bool skipped_ = true; // must be cleared by the check
    std::thread thread_;
};

bool send_check(int fd, const char *path, uint64_t size, int64_t mtime) {
    uint8_t raw[16];
    data_store_u64(raw, size);
    data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
    return send_str(fd, path) && send_n_data(fd, raw, 16);
}

bool send_bytes_block(int fd, const std::string &bytes) {
    DataPtr d(data_create_empty(bytes.size()));
    if (!d)
        return false;
    std::memcpy(d->data, bytes.data(), bytes.size());
    return send_data(fd, d.get());
}

class IncrementalCheck : public ::testing::Test {
  protected:
    // The framed I/O keeps buffers per descriptor; the numbers are reused by later tests.
    void TearDown() override {
        io_release(pair_.a());
        io_release(pair_.b());
    }
    TempTree dir_;
    corvane_test::SocketPair pair_;
    std::string root() const { return dir_.root(); }
};

TEST_F(IncrementalCheck, SameSizeAndSecondIsSkippedWhateverTheContent) {
    ASSERT_TRUE(file_test::write_file(dir_.path("a.txt"), "server copy"));
    set_mtime(dir_.path("a.txt"), 1234567, 999);
    ConfigPtr config = make_config(root(), true, true);
    CheckRun run(config.get(), pair_.b());
    ASSERT_TRUE(send_check(pair_.a(), "a.txt", 11, 1234567)); // other content, other nsec
    Status s = -1;
    ASSERT_TRUE(receive_status(pair_.a(), &s));
    EXPECT_EQ(STATUS_OK, s);
    EXPECT_EQ(nullptr, run.result());
    EXPECT_TRUE(run.skipped());
    EXPECT_EQ("server copy", file_test::read_file(dir_.path("a.txt")));
}

TEST_F(IncrementalCheck, WithoutMetadataOnlyAnMtimeOfZeroIsSkipped) {
    ASSERT_TRUE(file_test::write_file(dir_.path("z.txt"), "zz"));
    set_mtime(dir_.path("z.txt"), 0, 0);
    ConfigPtr config = make_config(root(), false, false);
    {
        CheckRun run(config.get(), pair_.b());
        ASSERT_TRUE(send_check(pair_.a(), "z.txt", 2, 0));
        Status s = -1;
        ASSERT_TRUE(receive_status(pair_.a(), &s));
        EXPECT_EQ(STATUS_OK, s);
        EXPECT_TRUE(run.skipped());
    }
    set_mtime(dir_.path("z.txt"), 77, 0);
    CheckRun run(config.get(), pair_.b());
    ASSERT_TRUE(send_check(pair_.a(), "z.txt", 2, 0));
    Status s = -1;
    ASSERT_TRUE(receive_status(pair_.a(), &s));
    EXPECT_EQ(STATUS_NEXT, s);
    ASSERT_TRUE(send_bytes_block(pair_.a(), "new"));
    ASSERT_TRUE(io_flush(pair_.a()));
    File *file = run.result();
    ASSERT_NE(nullptr, file);
    EXPECT_FALSE(run.skipped());
    EXPECT_STREQ("z.txt", file->path);
    EXPECT_EQ(std::string("new"), std::string(reinterpret_cast<char *>(file->data->data), 3));
    EXPECT_EQ(nullptr, file->metadata);
}

// A missing file, or a changed one below the delta thresholds, is asked for whole; the
// answer carries metadata and content but no path.
TEST_F(IncrementalCheck, MissingOrSmallFilesAreRequestedWhole) {
    ASSERT_TRUE(file_test::write_file(dir_.path("small.txt"), std::string(16383, 'x')));
    ConfigPtr config = make_config(root(), true, true);
    struct Case {
        const char *name;
        const char *path;
        uint64_t size;
    };
    const Case cases[] = {{"missing", "sub/new.txt", 5}, {"below 16384", "small.txt", 16383}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CheckRun run(config.get(), pair_.b());
        ASSERT_TRUE(send_check(pair_.a(), c.path, c.size, 42));
        Status s = -1;
        ASSERT_TRUE(receive_status(pair_.a(), &s));
        ASSERT_EQ(STATUS_NEXT, s);
        FileMetadata m{0100640, 1, 2, 42, 7};
        ASSERT_TRUE(metadata_send(pair_.a(), &m));
        ASSERT_TRUE(send_bytes_block(pair_.a(), "hello"));
        ASSERT_TRUE(io_flush(pair_.a()));
        File *file = run.result();
        ASSERT_NE(nullptr, file);
        EXPECT_STREQ(c.path, file->path);
        ASSERT_EQ(5u, file->data->size);
        ASSERT_NE(nullptr, file->metadata);
        EXPECT_EQ(42, file->metadata->mtime_sec);
        EXPECT_EQ(0100640u, file->metadata->mode);
    }
}

TEST_F(IncrementalCheck, DeltaPathOffersTheSignatureOfTheOldCopy) {
    std::string old(20000, '\0');
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<char>(i * 7 + i / 300);
    ASSERT_TRUE(file_test::write_file(dir_.path("d.bin"), old));
    ConfigPtr config = make_config(root(), false, true);
    config->delta_block_size = 4096;
    CheckRun run(config.get(), pair_.b());
    ASSERT_TRUE(send_check(pair_.a(), "d.bin", 20000, 9));
    Status s = -1;
    ASSERT_TRUE(receive_status(pair_.a(), &s));
    ASSERT_EQ(STATUS_DELTA_SIGNATURE, s);
    DataPtr sig_data(receive_data(pair_.a()));
    ASSERT_TRUE(sig_data);
    std::unique_ptr<DeltaSignature, void (*)(DeltaSignature *)> sig(
        delta_signature_deserialize(sig_data.get()), delta_signature_destroy);
    ASSERT_TRUE(sig);
    EXPECT_EQ(20000u, sig->file_size);
    EXPECT_EQ(4096u, sig->block_size);
    ASSERT_EQ(5u, sig->block_count);
    const auto *bytes = reinterpret_cast<const uint8_t *>(old.data());
    EXPECT_EQ(delta_adler32(bytes + 16384, 20000 - 16384), sig->blocks[4].adler32);
    EXPECT_EQ(delta_xxhash32(bytes + 16384, 20000 - 16384), sig->blocks[4].xxhash);

    // The content with its first block changed: a delta against the signature.
    std::string changed = old;
    changed[10] = 'Q';
    std::unique_ptr<Delta, void (*)(Delta *)> delta(
        delta_compute(reinterpret_cast<const uint8_t *>(changed.data()), changed.size(), sig.get(),
                      4096),
        delta_destroy);
    ASSERT_TRUE(delta);
    DataPtr encoded(delta_serialize(delta.get()));
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(send_status(pair_.a(), STATUS_DELTA_DATA));
    ASSERT_TRUE(send_data(pair_.a(), encoded.get()));
    ASSERT_TRUE(io_flush(pair_.a()));
    File *file = run.result();
    ASSERT_NE(nullptr, file);
    // The content is rebuilt in a temporary file beside the old copy, which stays as it
    // is until the caller saves the file.
    EXPECT_EQ(FILE_CONTENT_DESCRIPTOR, file->content.kind);
    ASSERT_NE(nullptr, file->content.staged);
    EXPECT_EQ(changed.size(), file->size);
    EXPECT_EQ(old, file_test::read_file(dir_.path("d.bin")));
    ASSERT_TRUE(file_save_to_disk(root().c_str(), file));
    EXPECT_EQ(changed, file_test::read_file(dir_.path("d.bin")));
}

} // namespace

namespace {

// An old copy worth a delta: 20000 bytes, written well before the check.
void write_old_copy(const std::string &path) {
    ASSERT_TRUE(file_test::write_file(path, std::string(20000, 'o')));
    set_mtime(path, 9, 0);
}

// The old copy a delta is built against is the one the check judged: a missing copy
// gives none, and a copy that shrank since it was judged gets no signature.
TEST_F(IncrementalCheck, AnOldCopyIsUsedOnlyWhileItIsAsJudged) {
    write_old_copy(dir_.path("d.bin"));
    ConfigPtr config = make_config(root(), false, true);
    config->delta_block_size = 4096;
    CheckLookup lookup(config.get());
    OldCopy old;
    EXPECT_EQ(CHECK_WHOLE,
              check_judge(&lookup, config.get(), "missing.bin", true, 20000, 10, &old));
    EXPECT_FALSE(old.fd.ok());
    ASSERT_EQ(CHECK_DELTA, check_judge(&lookup, config.get(), "d.bin", true, 20000, 10, &old));
    EXPECT_EQ(20000u, old.size);
    ASSERT_EQ(0, truncate(dir_.path("d.bin").c_str(), 10000));
    EXPECT_EQ(SIGNATURE_NOT_SENT, send_delta_signature(pair_.b(), config.get(), &old));
}

// No signature is built with blocks below 512 bytes: with them it would spell out the
// old copy.
TEST_F(IncrementalCheck, BlocksBelowTheFloorGetTheWholeFile) {
    write_old_copy(dir_.path("d.bin"));
    ConfigPtr config = make_config(root(), false, true);
    const struct {
        uint32_t block_size;
        Status answer;
    } cases[] = {{1, STATUS_NEXT}, {511, STATUS_NEXT}, {512, STATUS_DELTA_SIGNATURE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block_size);
        config->delta_block_size = c.block_size;
        CheckRun run(config.get(), pair_.b());
        ASSERT_TRUE(send_check(pair_.a(), "d.bin", 20000, 10));
        Status s = -1;
        ASSERT_TRUE(receive_status(pair_.a(), &s));
        ASSERT_EQ(c.answer, s);
        if (s == STATUS_DELTA_SIGNATURE) {
            DataPtr sig(receive_data(pair_.a()));
            ASSERT_TRUE(sig);
            ASSERT_TRUE(send_status(pair_.a(), STATUS_NEXT));
        }
        ASSERT_TRUE(send_bytes_block(pair_.a(), "whole"));
        ASSERT_TRUE(io_flush(pair_.a()));
        File *file = run.result();
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(5u, file->data->size);
    }
}

// A copy saved within the second after its modification second may hide a later change
// of the same size within that second: it is not skipped. Modified well before it was
// saved, it is.
TEST_F(IncrementalCheck, RacilyCleanCopiesAreNotSkipped) {
    ASSERT_TRUE(file_test::write_file(dir_.path("r.txt"), "fresh"));
    struct stat st {};
    ASSERT_EQ(0, stat(dir_.path("r.txt").c_str(), &st));
    ConfigPtr config = make_config(root(), false, false);
    {
        CheckRun run(config.get(), pair_.b());
        ASSERT_TRUE(send_check(pair_.a(), "r.txt", 5, st.st_mtim.tv_sec));
        Status s = -1;
        ASSERT_TRUE(receive_status(pair_.a(), &s));
        ASSERT_EQ(STATUS_NEXT, s);
        ASSERT_TRUE(send_bytes_block(pair_.a(), "newer"));
        ASSERT_TRUE(io_flush(pair_.a()));
        ASSERT_NE(nullptr, run.result());
        EXPECT_FALSE(run.skipped());
    }
    set_mtime(dir_.path("r.txt"), time(nullptr) - 2, 0); // saved (ctime) 2 s later
    ASSERT_EQ(0, stat(dir_.path("r.txt").c_str(), &st));
    CheckRun run(config.get(), pair_.b());
    ASSERT_TRUE(send_check(pair_.a(), "r.txt", 5, st.st_mtim.tv_sec));
    Status s = -1;
    ASSERT_TRUE(receive_status(pair_.a(), &s));
    EXPECT_EQ(STATUS_OK, s);
    EXPECT_TRUE(run.skipped());
}

// The time rule of check_judge: an older sender's request (no nanoseconds) compares
// seconds and keeps the racily-clean rule; a 1.4.0 request compares nanoseconds where
// both sides have them (either side 0: seconds alone; a copy on a file system of a
// coarser step, seen in its trailing zeros, by the sender's time cut to that step) and
// takes a copy saved right after its modification as it is.
TEST_F(IncrementalCheck, NanosecondsDecideWhereBothSidesHaveThem) {
    ConfigPtr config = make_config(root(), true, false);
    const time_t recent = time(nullptr);
    const struct {
        const char *name;
        time_t copy_sec;
        long copy_nsec;
        int64_t request_sec;
        int64_t request_nsec;
        CheckVerdict verdict;
    } cases[] = {
        {"old: other nanoseconds", 1000, 100, 1000, CHECK_NO_NSEC, CHECK_UNCHANGED},
        {"old: saved within the second", recent, 100, recent, CHECK_NO_NSEC, CHECK_WHOLE},
        {"1.4: same nanoseconds", 1000, 100, 1000, 100, CHECK_UNCHANGED},
        {"1.4: other nanoseconds", 1000, 100, 1000, 200, CHECK_WHOLE},
        {"1.4: other second", 1000, 100, 1001, 100, CHECK_WHOLE},
        {"1.4: sender keeps seconds", 1000, 100, 1000, 0, CHECK_UNCHANGED},
        {"1.4: receiver keeps seconds", 1000, 0, 1000, 100, CHECK_UNCHANGED},
        {"1.4: saved within the second", recent, 100, recent, 100, CHECK_UNCHANGED},
        {"1.4: receiver keeps 100 ns", 1000, 123456700, 1000, 123456789, CHECK_UNCHANGED},
        {"1.4: receiver keeps 10 ms", 1000, 120000000, 1000, 129999999, CHECK_UNCHANGED},
        {"1.4: past the copy's step", 1000, 120000000, 1000, 130000000, CHECK_WHOLE},
        {"1.4: below the copy's time", 1000, 123456700, 1000, 123456699, CHECK_WHOLE},
        {"1.4: a step is 10 ms at most", 1000, 100000000, 1000, 110000000, CHECK_WHOLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(file_test::write_file(dir_.path("t.txt"), "twelve bytes"));
        set_mtime(dir_.path("t.txt"), c.copy_sec, c.copy_nsec);
        CheckLookup lookup(config.get());
        OldCopy old;
        EXPECT_EQ(c.verdict, check_judge(&lookup, config.get(), "t.txt", true, 12, c.request_sec,
                                         &old, nullptr, c.request_nsec));
    }
}

// A check through a directory link is refused before the old copy is looked at; a link
// in the last component is no old copy, even with the outside file's size and second.
// Both ways of resolving give the same answers.
class IncrementalCheckLinks : public IncrementalCheck, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { beneath_force_walk(GetParam()); }
    void TearDown() override {
        beneath_force_walk(false);
        IncrementalCheck::TearDown();
    }
};

TEST_P(IncrementalCheckLinks, LinksAreNeverFollowed) {
    TempTree outside;
    write_old_copy(outside.path("victim"));
    ASSERT_EQ(0, symlink(outside.root().c_str(), dir_.path("dirlink").c_str()));
    ASSERT_EQ(0, symlink(outside.path("victim").c_str(), dir_.path("filelink").c_str()));
    ConfigPtr config = make_config(root(), false, true);
    config->delta_block_size = 1024;
    const struct {
        const char *path;
        Status answer;
    } cases[] = {{"dirlink/victim", STATUS_ERROR}, {"filelink", STATUS_NEXT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        CheckRun run(config.get(), pair_.b());
        ASSERT_TRUE(send_check(pair_.a(), c.path, 20000, 9));
        Status s = -1;
        ASSERT_TRUE(receive_status(pair_.a(), &s));
        ASSERT_EQ(c.answer, s);
        if (s == STATUS_NEXT) {
            ASSERT_TRUE(send_bytes_block(pair_.a(), "mine"));
            ASSERT_TRUE(io_flush(pair_.a()));
            ASSERT_NE(nullptr, run.result());
        } else {
            EXPECT_EQ(nullptr, run.result());
        }
        EXPECT_FALSE(run.skipped());
    }
}

INSTANTIATE_TEST_SUITE_P(Resolution, IncrementalCheckLinks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "component_walk" : "openat2";
                         });

} // namespace
