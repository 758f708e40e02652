/*
 * Runs the file record through its life in GoogleTest cases: created, loaded from disk, sent over
 * a socket, received, and saved beneath a root directory. Senders write into one end of a socket
 * pair and the other end is read back, so the wire bytes can be compared with hand-written hex,
 * with another sender's output or with the original record. Savers work in temporary trees whose
 * complete listing is compared afterwards, which also exposes leftover temporary files. A sending
 * end is flushed, released and then closed before a reader can see the end of the stream, and
 * messages larger than a socket buffer need a second thread. Error texts are checked by capturing
 * stderr, and GoogleTest allows one such capture at a time.
 */
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/file_send.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using corvane_test::TempTree;
using file_test::exists;
using file_test::hex;
using file_test::list_tree;
using file_test::read_file;
using file_test::write_file;

namespace {

// The raw record goes straight into a FilePtr, so a test that leaves early through an ASSERT still
// gives it up. A null meta means a record without metadata.
FilePtr memory_file(const std::string &path, const std::string &content,
                    const FileMetadata *meta = nullptr) {
    // Qualified because this wrapper has the same name as the helper it calls.
    return FilePtr(file_test::memory_file(path, content, meta));
}

// The umask can be read only by setting it, so a throwaway value goes in and the old one is put
// back at once. The mask belongs to the whole process: a thread creating files between the two
// calls would get 022.
mode_t current_umask() {
    mode_t old = umask(022);
    umask(old);
    return old;
}

// The two-parameter pointer type selects the overload of file_save_to_disk that takes no strategy.
// The captured text is the return value, so the outcome of the save travels through result.
std::string captured(bool (*fn)(const char *, const File *), const char *root, const File *f,
                     bool *result) {
    testing::internal::CaptureStderr();
    *result = fn(root, f);
    return testing::internal::GetCapturedStderr();
}

// A new record must already be usable: data points to an empty block rather than being null, while
// metadata stays null until somebody sets it. Destroying a null record must do nothing.
TEST(FileRecord, CreateAndDestroy) {
    file_destroy(nullptr);
    FilePtr f(file_create("some/path"));
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->path, "some/path");
    ASSERT_NE(f->data, nullptr);
    EXPECT_EQ(f->data->data, nullptr);
    EXPECT_EQ(f->data->size, 0u);
    EXPECT_EQ(f->size, 0u);
    EXPECT_EQ(f->content.kind, FILE_CONTENT_NONE);
    EXPECT_EQ(f->metadata, nullptr);

    struct stat st {};
    // 0100640 is the regular-file type bit plus permissions 0640. The check below compares the
    // whole value, so the type bits must survive the copy.
    st.st_mode = 0100640;
    st.st_uid = 12;
    st.st_gid = 34;
    // A time before 1970 is negative, which an unsigned field would turn into a huge number.
    st.st_mtim.tv_sec = -5;
    st.st_mtim.tv_nsec = 42;
    // The destroy function takes a void pointer, so its type is spelled out as the deleter.
    std::unique_ptr<FileMetadata, void (*)(void *)> m(file_metadata_create(&st),
                                                      file_metadata_destroy);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode, 0100640u);
    EXPECT_EQ(m->uid, 12u);
    EXPECT_EQ(m->gid, 34u);
    EXPECT_EQ(m->mtime_sec, -5);
    EXPECT_EQ(m->mtime_nsec, 42);
}

// The load is driven by the size in the record, not by the size on disk. One file of 10 bytes is
// loaded with recorded sizes 10, 4 and 11 to cover a match, a file that has grown and one that has
// shrunk.
TEST(FileLoad, ReadsTheRecordedSize) {
    TempTree dir;
    ASSERT_TRUE(write_file(dir.path("f"), "0123456789"));
    FilePtr f(file_create(dir.path("f").c_str()));
    // file_create leaves the size at 0, so it has to be set by hand before loading.
    f->size = 10;
    ASSERT_TRUE(file_load_data(f.get()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f->data->data), 10), "0123456789");

    // Grown since the scan: loaded up to the recorded size.
    FilePtr grown(file_create(dir.path("f").c_str()));
    grown->size = 4;
    ASSERT_TRUE(file_load_data(grown.get()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(grown->data->data), 4), "0123");

    // Shrunk since the scan: both messages.
    FilePtr shrunk(file_create(dir.path("f").c_str()));
    // One byte more than the file holds, the smallest shortage that must be noticed.
    shrunk->size = 11;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file_load_data(shrunk.get()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Read unexpected number of bytes from File!"), std::string::npos) << err;
    EXPECT_NE(err.find("Did not read expected amount of bytes from file"), std::string::npos);

    // Size 0 and missing: the open failure is printed, but 0 of 0 bytes counts as loaded.
    FilePtr missing(file_create(dir.path("none").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(file_load_data(missing.get()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open the file!"), std::string::npos) << err;
    EXPECT_FALSE(file_load_data(nullptr));
}

// What a send function writes on the wire, read back from the other end of a pair.
std::vector<uint8_t> wire_of(file_send_fn fn, File *f, bool use_metadata, int level,
                             bool send_path) {
    // The send finishes before reading starts, all on one thread, so this suits only messages that
    // fit in the socket buffer. Larger ones need a concurrent reader, as in
    // SendfileStreamEqualsSingleCalls.
    corvane_test::SocketPair sp;
    // A failed send skips the flush. Without the flush, bytes still held in a buffer would be
    // missing from the result.
    bool ok = fn(f, sp.a(), use_metadata, level, send_path) && io_flush(sp.a());
    io_release(sp.a());
    // Closing the sending end gives read_all its end of stream; otherwise it would wait for more
    // bytes.
    sp.close_a();
    EXPECT_TRUE(ok);
    return file_test::read_all(sp.b());
}

// Pins the wire format byte by byte. Lengths are 8 bytes, least significant first, so the path
// "ab" becomes 0200000000000000 6162 and the content "xyz" becomes 0300000000000000 78797a.
TEST(FileSend, PlainMessageBytes) {
    FilePtr f = memory_file("ab", "xyz");
    EXPECT_EQ(wire_of(file_send_single_calls, f.get(), false, 0, true),
              hex("0200000000000000 6162 0300000000000000 78797a"));
    // With metadata switched on but none in the record, four zero bytes stand between path and
    // content, telling the receiver that no fields follow.
    EXPECT_EQ(wire_of(file_send_single_calls, f.get(), true, 0, true),
              hex("0200000000000000 6162 00000000 0300000000000000 78797a"));
    EXPECT_EQ(wire_of(file_send_single_calls, f.get(), true, 0, false),
              hex("00000000 0300000000000000 78797a"));
    // A negative level sends the content as it is, just like level 0.
    EXPECT_EQ(wire_of(file_send_single_calls, f.get(), false, -3, false),
              hex("0300000000000000 78797a"));
    FilePtr empty = memory_file("e", "");
    EXPECT_EQ(wire_of(file_send_single_calls, empty.get(), false, 0, false),
              hex("0000000000000000"));

    // Compressed: the block is one zstd frame of the content.
    std::vector<uint8_t> wire = wire_of(file_send_single_calls, f.get(), false, 3, false);
    // Must hold before the subtraction below, which would wrap to a huge size on a shorter
    // message.
    ASSERT_GE(wire.size(), 8u);
    // Borrows the memory of wire, skipping the 8-byte size, so wire has to outlive it.
    Data frame{wire.data() + 8, wire.size() - 8};
    // The size on the wire counts the compressed bytes, not the 3 bytes of the original.
    EXPECT_EQ(data_load_u64(wire.data()), frame.size);
    DataPtr back(data_decompress(&frame));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back->data), back->size), "xyz");
}

// Both senders must produce identical streams, with and without metadata, so that a receiver
// cannot tell which one was used.
TEST(FileSend, SendfileStreamEqualsSingleCalls) {
    TempTree dir;
    std::string content(300000, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern: byte 0 is 0 while
    // byte 256 is 1792 + 1, which is 1 after truncation. A block repeated or taken from a wrong
    // offset is therefore likely to show in the comparison.
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(write_file(dir.path("big"), content));
    FileMetadata meta = {0100600, 1, 2, 3, 4};
    FilePtr f(file_create(dir.path("big").c_str()));
    f->size = content.size();
    f->metadata = new FileMetadata(meta);
    // Needed for file_send_single_calls, which sends the content from memory. file_send_sendfile
    // opens the path itself, as SendfileRefusesAShrunkFile shows by never loading.
    ASSERT_TRUE(file_load_data(f.get()));

    for (bool use_metadata : {false, true}) {
        SCOPED_TRACE(use_metadata);
        // The reader must drain concurrently: the content exceeds the socket buffer.
        std::vector<uint8_t> single, kernel;
        const std::pair<file_send_fn, std::vector<uint8_t> *> senders[] = {
            {file_send_single_calls, &single}, {file_send_sendfile, &kernel}};
        for (auto [fn, out] : senders) {
            corvane_test::SocketPair sp;
            std::vector<uint8_t> got;
            // got is written by the reader and must not be touched here until join returns, which
            // happens only after the sending end is closed.
            std::thread reader([&] { got = file_test::read_all(sp.b()); });
            EXPECT_TRUE(fn(f.get(), sp.a(), use_metadata, 0, true));
            EXPECT_TRUE(io_flush(sp.a()));
            io_release(sp.a());
            sp.close_a();
            reader.join();
            *out = got;
        }
        // Path length 8, the path, metadata 32, content size 8, then the content. The 32 are a
        // 4-byte presence value, 4 bytes each for mode, uid and gid, and 8 each for seconds and
        // nanoseconds.
        EXPECT_EQ(single.size(),
                  8 + dir.path("big").size() + (use_metadata ? 32 : 0) + 8 + content.size());
        EXPECT_TRUE(single == kernel);
    }
}

// The size announced to the peer comes from the record, so a file that cannot supply that many
// bytes has to make the send fail. Here 10 bytes are recorded and 3 exist; the second half has no
// file at all.
TEST(FileSend, SendfileRefusesAShrunkFile) {
    TempTree dir;
    ASSERT_TRUE(write_file(dir.path("f"), "abc"));
    FilePtr f(file_create(dir.path("f").c_str()));
    f->size = 10;
    corvane_test::SocketPair sp;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file_send_sendfile(f.get(), sp.a(), false, 0, false));
    testing::internal::GetCapturedStderr();
    io_release(sp.a());
    FilePtr missing(file_create(dir.path("none").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file_send_sendfile(missing.get(), sp.a(), false, 0, false));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not open file for sendfile"), std::string::npos) << err;
    // Nothing reads the other end in this test; the few bytes that may have been written fit in
    // the socket buffer.
    io_release(sp.a());
}

// The first half sends real records through the sender and decodes them again. The second half
// feeds hand-made broken messages, for which file_receive must return null rather than a partly
// filled record.
TEST(FileReceive, DecodesEveryFormAndFailsCleanly) {
    const FileMetadata meta = {0100751, 5, 6, 1600000000, 777};
    struct Case {
        const char *name;
        // with_record is separate from use_metadata because a stream can have metadata enabled and
        // still carry a file without any.
        bool use_metadata, use_compression, with_record;
    };
    const Case cases[] = {
        {"plain", false, false, false},          {"metadata absent", true, false, false},
        {"metadata present", true, false, true}, {"compressed with metadata", true, true, true},
        {"compressed", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FilePtr f = memory_file("dir/f.txt", "payload bytes", c.with_record ? &meta : nullptr);
        Config config{};
        // The receiver must be told the same settings the sender used: nothing in the plain
        // message bytes announces whether a metadata field follows the path.
        config.use_metadata = c.use_metadata;
        config.use_compression = c.use_compression;
        corvane_test::SocketPair sp;
        // The message is small enough for the socket buffer, so it can be written completely
        // before the receiver starts on the same thread.
        ASSERT_TRUE(file_send_single_calls(f.get(), sp.a(), c.use_metadata,
                                           c.use_compression ? 3 : 0, true));
        ASSERT_TRUE(io_flush(sp.a()));
        io_release(sp.a());
        FilePtr got(file_receive(&config, sp.b()));
        io_release(sp.b());
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got->path, "dir/f.txt");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(got->data->data), got->data->size),
                  "payload bytes");
        // Metadata must be absent when none was sent, not present with zeroes.
        EXPECT_EQ(got->metadata != nullptr, c.with_record);
        if (c.with_record) {
            EXPECT_EQ(got->metadata->mtime_nsec, 777);
        }
    }

    struct Bad {
        const char *name;
        std::string hex_bytes;
        bool use_metadata, use_compression;
    };
    // The messages share a one-byte path, 61. The second announces metadata and ends 2 bytes into
    // it; the third announces 5 content bytes and delivers 2; the fourth delivers all 4 announced
    // bytes, but they spell "text" instead of a frame.
    const Bad bad[] = {
        {"ends after the path", "0100000000000000 61", false, false},
        {"ends inside the metadata", "0100000000000000 61 01000000 0000", true, false},
        {"content cut short", "0100000000000000 61 0500000000000000 6162", false, false},
        {"not a zstd frame", "0100000000000000 61 0400000000000000 74657874", false, true},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        Config config{};
        config.use_metadata = c.use_metadata;
        config.use_compression = c.use_compression;
        corvane_test::SocketPair sp;
        ASSERT_TRUE(file_test::write_raw(sp.a(), hex(c.hex_bytes)));
        // Without the close, a receiver asking for the missing bytes would wait forever instead of
        // seeing the stream end.
        sp.close_a();
        testing::internal::CaptureStderr();
        EXPECT_EQ(file_receive(&config, sp.b()), nullptr);
        testing::internal::GetCapturedStderr();
        io_release(sp.b());
    }
}

// The root itself is not created beforehand, so the first save has to make it along with the
// parent directories.
TEST(FileSave, PlacesContentBeneathTheRoot) {
    TempTree dir;
    std::string root = dir.path("root");
    struct Case {
        const char *path;
        const char *content;
        const char *lands_at;
    };
    // A leading slash is dropped and "." components vanish, so "/abs/f" lands at abs/f beneath the
    // root and "./dot/./g" at dot/g.
    const Case cases[] = {
        {"dir/sub/f.txt", "nested", "dir/sub/f.txt"},
        {"/abs/f", "absolute", "abs/f"},
        {"empty", "", "empty"},
        {"./dot/./g", "dots", "dot/g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        FilePtr f = memory_file(c.path, c.content);
        ASSERT_TRUE(file_save_to_disk(root.c_str(), f.get()));
        // An unreadable file and an empty one both give an empty string, so for the "empty" case
        // this flag is what proves the file exists.
        bool ok = false;
        EXPECT_EQ(read_file(root + "/" + c.lands_at, &ok), c.content);
        EXPECT_TRUE(ok);
    }
    struct stat st;
    ASSERT_EQ(stat((root + "/dir/sub").c_str(), &st), 0);
    // New directories start from 0755 and new files from 0666, less the umask. With a umask of 022
    // that gives 0755 and 0644.
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~current_umask());
    ASSERT_EQ(stat((root + "/dir/sub/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~current_umask());
    // Nothing but the files themselves: no temporary file stays behind.
    EXPECT_EQ(list_tree(root),
              (std::vector<std::string>{"abs/", "abs/f", "dir/", "dir/sub/", "dir/sub/f.txt",
                                        "dot/", "dot/g", "empty"}));
}

// Covers what survives of an existing target: its mode stays if the record has no metadata, and
// gives way if it has. Later steps reuse the target and the stat result of earlier ones, so the
// order matters.
TEST(FileSave, ReplacesAnOldCopy) {
    TempTree dir;
    std::string target = dir.path("f");
    ASSERT_TRUE(write_file(target, "a much longer old content"));
    // 0604 cannot come from 0666 under a usual umask such as 022, so finding it later shows that
    // it was carried over from the old copy.
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);

    // Without metadata the old copy's mode survives, content is truncated to the new one.
    FilePtr f = memory_file("f", "new");
    ASSERT_TRUE(file_save_to_disk(dir.root().c_str(), f.get()));
    EXPECT_EQ(read_file(target), "new");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // With metadata the sender's mode and time win.
    FileMetadata meta = {0100711, st.st_uid, st.st_gid, 1111111111, 222333444};
    FilePtr g = memory_file("f", "newer", &meta);
    ASSERT_TRUE(file_save_to_disk(dir.root().c_str(), g.get()));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222333444);

    // A symbolic link in the way is replaced, never written through.
    ASSERT_TRUE(write_file(dir.path("outside"), "keep me"));
    ASSERT_EQ(symlink(dir.path("outside").c_str(), dir.path("link").c_str()), 0);
    FilePtr h = memory_file("link", "replaced");
    ASSERT_TRUE(file_save_to_disk(dir.root().c_str(), h.get()));
    EXPECT_EQ(read_file(dir.path("outside")), "keep me");
    EXPECT_EQ(read_file(dir.path("link")), "replaced");
    struct stat lst;
    // lstat looks at the entry itself; stat would follow a surviving link and report the regular
    // file behind it.
    ASSERT_EQ(lstat(dir.path("link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
    EXPECT_EQ(list_tree(dir.root()), (std::vector<std::string>{"f", "link", "outside"}));
}

// Saves of new targets, old copies and directories, in an order that switches between
// them both ways, by one session whose strategy learns from each save: each gives the
// same result whatever came before it.
TEST(FileSave, NewAndExistingTargetsGiveTheSameResultInAnyOrder) {
    const mode_t fresh = 0666 & ~current_umask();
    // The ids of the running user keep the ownership step possible without extra rights.
    const FileMetadata meta = {0100711, geteuid(), getegid(), 1111111111, 5};
    struct Step {
        const char *path;
        const char *old_content; // null: no old copy; "/": a directory is in the way
        mode_t old_mode;
        const FileMetadata *metadata;
        // False marks the directory steps: the save must fail there and leave the directory and
        // its mode as they were.
        bool saved;
        mode_t mode; // expected afterwards
    };
    const Step steps[] = {
        {"new1", nullptr, 0, nullptr, true, fresh},
        {"old1", "old content", 0604, nullptr, true, 0604},
        {"old2", "old content", 0640, nullptr, true, 0640},
        {"new2", nullptr, 0, nullptr, true, fresh},
        {"dir1", "/", 0755, nullptr, false, 0755},
        {"new3", nullptr, 0, &meta, true, 0711},
        {"old3", "old content", 0604, &meta, true, 0711},
        {"dir2", "/", 0755, &meta, false, 0755},
        {"d/new4", nullptr, 0, nullptr, true, fresh},
    };
    // Running the list backwards turns each switch from a new to an existing target into the
    // opposite one.
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        TempTree dir;
        // One strategy serves all steps of a pass, so what it learned carries over from save to
        // save. Each pass starts with a new one and an empty tree.
        SaveStrategy strategy;
        std::vector<Step> order(std::begin(steps), std::end(steps));
        if (reverse)
            std::reverse(order.begin(), order.end());
        for (const Step &step : order) {
            SCOPED_TRACE(step.path);
            std::string target = dir.path(step.path);
            if (step.old_content && std::string(step.old_content) == "/") {
                ASSERT_EQ(mkdir(target.c_str(), step.old_mode), 0);
                // mkdir reduces the requested mode by the umask; chmod sets it exactly, which the
                // later comparison relies on.
                ASSERT_EQ(chmod(target.c_str(), step.old_mode), 0);
            } else if (step.old_content) {
                ASSERT_TRUE(write_file(target, step.old_content));
                ASSERT_EQ(chmod(target.c_str(), step.old_mode), 0);
            }
            FilePtr f = memory_file(step.path, "new content", step.metadata);
            testing::internal::CaptureStderr();
            bool result = file_save_to_disk(dir.root().c_str(), f.get(), &strategy);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(result, step.saved) << err;
            struct stat st;
            // Done after failed saves too, since the directory in the way must still be there.
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, step.mode);
            if (step.saved) {
                EXPECT_EQ(read_file(target), "new content");
                if (step.metadata) {
                    EXPECT_EQ(st.st_mtim.tv_sec, 1111111111);
                }
            } else {
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_NE(err.find("Could not open File"), std::string::npos) << err;
            }
        }
        // No temporary file is left anywhere.
        EXPECT_EQ(list_tree(dir.root()),
                  (std::vector<std::string>{"d/", "d/new4", "dir1/", "dir2/", "new1", "new2",
                                            "new3", "old1", "old2", "old3"}));
    }
}

// Two kinds of failure: targets that cannot be opened, and paths refused because of "..". In both
// cases the tree must look the same afterwards.
TEST(FileSave, FailuresWriteNothing) {
    TempTree dir;
    std::string root = dir.path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(root + "/plain", "x"));
    ASSERT_EQ(mkdir((root + "/adir").c_str(), 0755), 0);
    struct Case {
        const char *path;
        const char *message;
    };
    // "plain/child" needs a directory where a regular file stands, and "" and "adir/" name no
    // file. "a/../../x" climbs out after one step down. "sub/.." stays within the root and is
    // still refused.
    const Case cases[] = {
        {"plain/child", "Could not open File"},
        {"", "Could not open File"},
        {"adir", "Could not open File"},
        {"adir/", "Could not open File"},
        {"../x", "Refusing to write a path outside the receive root: ../x"},
        {"a/../../x", "Refusing to write a path outside the receive root: a/../../x"},
        {"/../y", "Refusing to write a path outside the receive root: /../y"},
        {"sub/..", "Refusing to write a path outside the receive root: sub/.."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        FilePtr f = memory_file(c.path, "hostile");
        bool result = true;
        std::string err = captured(file_save_to_disk, root.c_str(), f.get(), &result);
        EXPECT_FALSE(result);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The listing starts one level above the root, so a file that escaped through "../x" would
    // appear here. It also shows that "a" and "sub" were not created on the way to the refusal.
    EXPECT_EQ(list_tree(dir.root()),
              (std::vector<std::string>{"root/", "root/adir/", "root/plain"}));
    EXPECT_EQ(read_file(root + "/plain"), "x");
}

// A writer gathers pieces out of sight and puts them at the target on commit. Commit and abort
// both end the writer, so w is not used after either until a new one is opened.
TEST(FileWriter, StreamsPiecesAndAbortLeavesNothing) {
    TempTree dir;
    std::string target = dir.path("d/streamed");
    // The directory d does not exist yet; opening or writing must create it for the commit to
    // succeed.
    FileWriter *w = file_writer_open(target.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(file_writer_write(w, "abc", 3));
    ASSERT_TRUE(file_writer_write(w, "def", 3));
    EXPECT_FALSE(exists(target)); // not visible before the commit
    ASSERT_TRUE(file_writer_commit(w, nullptr));
    EXPECT_EQ(read_file(target), "abcdef");

    w = file_writer_open(target.c_str());
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(file_writer_write(w, "zzz", 3));
    // Aborting a writer on an existing target must leave the earlier content in place and no
    // temporary file beside it.
    file_writer_abort(w);
    EXPECT_EQ(read_file(target), "abcdef");
    EXPECT_EQ(list_tree(dir.root()), (std::vector<std::string>{"d/", "d/streamed"}));
}

// A removal racing the save (another run's --delete) takes the directory away between
// the first byte and the commit: the commit fails, names the file and says what
// happened, whether the target was new or replaced an old copy.
TEST(FileWriter, DirectoryRemovedDuringTheSaveIsReported) {
    for (bool old_copy : {false, true}) {
        SCOPED_TRACE(old_copy ? "replacing an old copy" : "a new target");
        TempTree dir;
        std::string target = dir.path("d/e/racing");
        if (old_copy) {
            // d/e is not there yet, so the old copy is made with to_disk, which has to create the
            // parents, and not with write_file.
            ASSERT_TRUE(to_disk(target.c_str(), reinterpret_cast<const uint8_t *>("old"), 3));
        }
        FileWriter *w = file_writer_open(target.c_str());
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(file_writer_write(w, "abc", 3));
        // Removes the parent d and thus everything beneath it, including any temporary file in
        // d/e. The quotes keep a temporary path with spaces in one piece.
        ASSERT_EQ(std::system(("rm -rf '" + dir.path("d") + "'").c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(file_writer_commit(w, nullptr));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Could not save " + target +
                           ": it or its directory was removed during the transfer"),
                  std::string::npos)
            << err;
        // The failed commit must not bring the removed directory back.
        EXPECT_FALSE(exists(dir.path("d")));
    }
}

// A small tmpfs that fills up midway through a write. Needs the right to mount.
class FullDisk : public testing::Test {
  protected:
    void SetUp() override {
        mnt_ = dir_.path("mnt");
        ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
        // 256k is 262144 bytes: the old copy of 100000 fits and the new content of 400000 does
        // not, even on an empty disk. Without the right to mount, the test is skipped rather than
        // failed.
        if (mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    // GoogleTest calls this even after SetUp has skipped or failed, hence the flag. It runs before
    // dir_ is destroyed, so the mount is detached by the time the temporary tree goes away.
    void TearDown() override {
        if (mounted_)
            umount2(mnt_.c_str(), MNT_DETACH);
    }
    TempTree dir_;
    std::string mnt_;
    bool mounted_ = false;
};

// Running out of space must cost the new content, not the old: content and mode of the existing
// file stay, and the partial data is removed.
TEST_F(FullDisk, FailedWriteKeepsTheOldCopy) {
    std::string old_content(100000, 'o');
    ASSERT_TRUE(write_file(mnt_ + "/f", old_content));
    ASSERT_EQ(chmod((mnt_ + "/f").c_str(), 0640), 0);
    // Larger than the whole tmpfs, so the write fails partway whatever the old copy occupies.
    FilePtr f = memory_file("f", std::string(400000, 'n'));
    bool result = true;
    std::string err = captured(file_save_to_disk, mnt_.c_str(), f.get(), &result);
    EXPECT_FALSE(result);
    EXPECT_NE(err.find("Failed to write all data to disk"), std::string::npos) << err;
    EXPECT_EQ(read_file(mnt_ + "/f"), old_content);
    struct stat st;
    ASSERT_EQ(stat((mnt_ + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(list_tree(mnt_), (std::vector<std::string>{"f"}));

    // The space is free again: a file that fits is saved.
    FilePtr small = memory_file("f", "fits");
    EXPECT_TRUE(file_save_to_disk(mnt_.c_str(), small.get()));
    EXPECT_EQ(read_file(mnt_ + "/f"), "fits");
}

} // namespace

namespace {

// The streaming receiver accepts exactly what file_receive accepts and stores the same
// bytes, for every kind of content block.
TEST(FileReceiveToDisk, AgreesWithFileReceive) {
    // 2.5 million bytes, so the content cannot pass through in one small read. The text repeats
    // every 6 characters and compresses well; each 1013th byte is raised by one, so byte 0 is "b"
    // instead of "a".
    std::string text(2500000, '\0');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>("abcabd"[i % 6] + (i % 1013 == 0));
    // Only points into text, which must stay alive and unchanged while the frame is made.
    Data text_data{reinterpret_cast<uint8_t *>(text.data()), text.size()};
    DataPtr frame(data_compress(&text_data, 3));
    std::vector<uint8_t> f(frame->data, frame->data + frame->size);
    Data small{reinterpret_cast<uint8_t *>(const_cast<char *>("tiny")), 4};
    DataPtr small_frame(data_compress(&small, 3));
    std::vector<uint8_t> sf(small_frame->data, small_frame->data + small_frame->size);

    struct Case {
        const char *name;
        bool use_compression;
        std::vector<uint8_t> block;
        bool accepted;
        uint64_t missing = 0; // bytes the size claims beyond the block (the stream ends)
    };
    // Two complete frames back to back. The expected content is not written down; the file on disk
    // just has to match what file_receive returned for the same bytes.
    std::vector<uint8_t> trailing = f;
    trailing.insert(trailing.end(), sf.begin(), sf.end());
    // Zero bytes mean an empty file in raw mode but are an error with compression, because an
    // empty block holds no frame. The cut frames announce their shortened size, so the block
    // arrives whole and the fault shows up in decoding.
    const Case cases[] = {
        {"raw", false, std::vector<uint8_t>(text.begin(), text.end()), true},
        {"raw empty", false, {}, true},
        {"raw, stream ends inside the content", false,
         std::vector<uint8_t>(text.begin(), text.end()), false, 1},
        {"frame", true, f, true},
        {"frame followed by another", true, trailing, true},
        {"frame cut short", true, std::vector<uint8_t>(f.begin(), f.end() - 3), false},
        {"frame cut to its header", true, std::vector<uint8_t>(f.begin(), f.begin() + 9), false},
        {"not a frame", true, {'t', 'e', 'x', 't'}, false},
        {"empty block", true, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Config config{};
        config.use_compression = c.use_compression;
        config.use_metadata = true;
        // Path length 4 and the path a/b", then presence 1, mode 0x81a4, which is octal 0100644,
        // uid and gid 0, 5 seconds and 6 nanoseconds. The checks on the saved file use these
        // values.
        std::vector<uint8_t> message =
            hex("0400000000000000 612f6222 01000000 a4810000"
                " 00000000 00000000 05000000 00000000 06000000 00000000");
        uint8_t size_bytes[8];
        // With missing set to 1 the size claims 2500001 bytes for a block of 2500000, so the
        // stream ends one byte early.
        data_store_u64(size_bytes, c.block.size() + c.missing);
        message.insert(message.end(), size_bytes, size_bytes + 8);
        message.insert(message.end(), c.block.begin(), c.block.end());

        // The message is larger than a socket buffer: write it from a thread.
        auto run = [&](auto receive) {
            corvane_test::SocketPair sp;
            std::thread writer([&] {
                file_test::write_raw(sp.a(), message);
                sp.close_a();
            });
            testing::internal::CaptureStderr();
            receive(sp.b());
            testing::internal::GetCapturedStderr();
            io_release(sp.b());
            // The thread uses sp and message by reference, so it has to finish before they go out
            // of scope.
            writer.join();
        };
        FilePtr whole;
        run([&](int fd) { whole.reset(file_receive(&config, fd)); });
        EXPECT_EQ(whole != nullptr, c.accepted);

        // A block that arrived whole but does not decode leaves the stream in step; one
        // that ends early does not.
        ReceiveResult expected = c.accepted  ? RECEIVE_OK
                                 : c.missing ? RECEIVE_BROKEN
                                             : RECEIVE_UNDECODED;
        TempTree dir;
        ReceiveResult got = RECEIVE_BROKEN;
        bool saved = false;
        run([&](int fd) { got = file_receive_to_disk(&config, fd, dir.root().c_str(), &saved); });
        EXPECT_EQ(got, expected);
        EXPECT_EQ(saved, c.accepted);
        if (c.accepted && whole) {
            std::string on_disk = read_file(dir.path("a/b\""));
            // Compared as a bool so that a mismatch does not print two strings of 2.5 million
            // characters.
            EXPECT_TRUE(on_disk == std::string(reinterpret_cast<char *>(whole->data->data),
                                               whole->data->size));
            struct stat st;
            ASSERT_EQ(stat(dir.path("a/b\"").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_EQ(st.st_mtim.tv_sec, 5);
            EXPECT_EQ(st.st_mtim.tv_nsec, 6);
            EXPECT_EQ(list_tree(dir.root()), (std::vector<std::string>{"a/", "a/b\""}));
        } else {
            // The parent directory may have been created before the fault was noticed; a partial
            // or temporary file may not remain.
            EXPECT_TRUE(list_tree(dir.root()).empty() ||
                        list_tree(dir.root()) == std::vector<std::string>{"a/"});
        }

        // Without a root the content is decoded and dropped with the same verdict.
        run([&](int fd) { got = file_receive_to_disk(&config, fd, nullptr, &saved); });
        EXPECT_EQ(got, expected);
        // The previous run left this true for accepted cases, so the receiver has to reset it
        // itself when there is no root.
        EXPECT_FALSE(saved);
    }
}

} // namespace

namespace {

struct SslCtxDeleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL *s) const { SSL_free(s); }
};

// On a TLS connection the kernel copy would put plain bytes between TLS records; the
// content must go through the TLS stream instead, and the peer must read the same
// message as from file_send_single_calls.
TEST(FileSend, SendfileOnATlsConnectionGoesThroughTls) {
    // The setting applies to the whole process and is not undone, so it also holds for tests that
    // run later.
    signal(SIGPIPE, SIG_IGN); // a failing send must fail, not end the test program
    TempTree dir;
    transport_test::TlsCerts certs;
    std::string error;
    if (!transport_test::make_tls_certs(dir.path(""), &certs, &error))
        GTEST_SKIP() << "cannot make certificates: " << error;
    // A TLS record carries at most 16384 bytes, so this content needs at least 43 of them and
    // leaves many gaps where a stray plain byte would break the stream.
    std::string content(700000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(write_file(dir.path("f"), content));
    FilePtr f(file_create(dir.path("f").c_str()));
    f->size = content.size();
    ASSERT_TRUE(file_load_data(f.get()));

    std::unique_ptr<SSL_CTX, SslCtxDeleter> server_ctx(SSL_CTX_new(TLS_server_method()));
    std::unique_ptr<SSL_CTX, SslCtxDeleter> client_ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(server_ctx && client_ctx);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx.get(), certs.server_cert.c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(server_ctx.get(), certs.server_key.c_str(), SSL_FILETYPE_PEM),
        1);

    // The reference message, taken over a plain socket before TLS is involved. The sender used
    // here is the one the result is measured against.
    std::vector<uint8_t> expected;
    {
        corvane_test::SocketPair plain;
        std::thread reader([&] { expected = file_test::read_all(plain.b()); });
        EXPECT_TRUE(file_send_single_calls(f.get(), plain.a(), false, 0, true));
        EXPECT_TRUE(io_flush(plain.a()));
        io_release(plain.a());
        plain.close_a();
        reader.join();
    }

    corvane_test::SocketPair sp;
    std::vector<uint8_t> got;
    // The server needs its own thread because the handshake takes turns between both ends:
    // SSL_accept here and SSL_connect below wait for each other.
    std::thread server([&] {
        std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(server_ctx.get()));
        // SSL_set_fd does not take over the descriptor, so freeing the SSL object leaves the
        // socket to the pair.
        SSL_set_fd(ssl.get(), sp.b());
        if (SSL_accept(ssl.get()) != 1) {
            // Wakes the client, which would otherwise keep waiting in SSL_connect for an answer.
            shutdown(sp.b(), SHUT_RDWR);
            return;
        }
        uint8_t buf[65536];
        for (;;) {
            // Zero or less covers both the peer's orderly close and an error; either way the bytes
            // gathered so far are what gets compared.
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        // Let a sender that is still writing fail instead of blocking.
        shutdown(sp.b(), SHUT_RDWR);
    });
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(client_ctx.get()));
    SSL_set_fd(ssl.get(), sp.a());
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    // Has to come after the handshake and before the send. The call names no descriptor, so it is
    // reset to null below, before the SSL object is freed and later code uses plain sockets.
    io_set_ssl(ssl.get());
    EXPECT_TRUE(file_send_sendfile(f.get(), sp.a(), false, 0, true));
    // Must happen while the SSL object is still set, so that buffered bytes leave through TLS too.
    EXPECT_TRUE(io_flush(sp.a()));
    io_release(sp.a());
    io_set_ssl(nullptr);
    // Sends the closing alert that ends the server's read loop. It follows the flush, because
    // nothing may be written after it.
    SSL_shutdown(ssl.get());
    sp.close_a();
    // got belongs to the server thread until this returns.
    server.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

} // namespace
