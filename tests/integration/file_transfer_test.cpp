// Plain file messages and chunks sent by a test peer to the real corvane-server in
// stdio mode, checked on disk byte for byte.
#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/protocol.h"
#include "shared/utils.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

using corvane_test::TempTree;
using file_test::list_tree;
using file_test::read_file;

namespace {

// Runs whole receive sessions against a real server process and checks its answer, its log and the
// tree it leaves on disk. Peer::open starts the server and sends the config, the sending methods
// follow in whatever order a test needs, and finish comes last, since it reads the final status
// and waits for the process to exit. Peer keeps the Flags given to open, so that later messages
// are encoded the way the config announced. Tests look at the disk and the log after finish, when
// the server can no longer change them. By default a session saves to disk and has every other
// option off.
struct Flags {
    bool save_to_disk = true;
    bool use_metadata = false;
    bool use_compression = false;
    // Only announced in the config. Which messages go out is up to the test: one test below sends
    // chunks with this left off.
    bool use_chunks = false;
    // Picks which of the server's receive loops runs, the pipelined one or the single-threaded
    // one. They can differ in when they answer, which is why finish takes a parameter.
    bool threads = false;
    bool use_delete = false;
};

struct Entry {
    std::string path;
    std::string content;
    // Borrowed, so it must outlive the sending call. It may be null even in a session that uses
    // metadata, as for "empty" below.
    const FileMetadata *meta = nullptr;
};

// The caller takes over the returned File: next() puts it in a FilePtr, chunk() hands it to
// chunk_create.
File *make_file(const Entry &e) { return file_test::memory_file(e.path, e.content, e.meta); }

// The same n and seed give the same string, so a test can build the expected content again instead
// of keeping it. About one byte in seven is drawn from the whole byte range, zero bytes included,
// and the rest are a, b or c, so the content compresses but is not trivial.
std::string random_content(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
    return s;
}

// One session with corvane-server --stdio, driven the way a client drives it.
class Peer {
  public:
    bool open(const std::string &root, const Flags &flags) {
        // Stored before anything is sent, because next() and chunk() choose metadata and
        // compression from it. A mismatch with the config would make the server misread the
        // stream.
        flags_ = flags;
        if (!server_.start({"-v", "--stdio"}))
            return false;
        // The compression level is 5 here and in the sending methods, and 0 when compression is
        // off.
        ConfigPtr config(config_create(str_dup(PROTOCOL_VERSION), str_dup("/src"),
                                       str_dup(root.c_str()), flags.save_to_disk, flags.threads,
                                       flags.use_chunks, flags.use_compression, flags.use_metadata,
                                       flags.use_compression ? 5 : 0, false, 0));
        // config_create has no parameter for this one, so it has to be set between creating the
        // config and sending it.
        if (config)
            config->use_delete = flags.use_delete;
        return config && config_send(server_.fd(), config.get());
    }
    bool next(const Entry &e) {
        FilePtr f(make_file(e));
        return send_status(server_.fd(), STATUS_NEXT) &&
               file_send_single_calls(f.get(), server_.fd(), flags_.use_metadata,
                                      flags_.use_compression ? 5 : 0, true);
    }
    // An empty list is allowed and gives a chunk without records.
    bool chunk(const std::vector<Entry> &entries) {
        std::vector<File *> files;
        for (const auto &e : entries)
            files.push_back(make_file(e));
        ChunkPtr c(chunk_create(files.data(), static_cast<int>(files.size())));
        DataPtr payload(flags_.use_compression ? chunk_compress(c.get(), 5, flags_.use_metadata)
                                               : chunk_serialize(c.get(), flags_.use_metadata));
        // The payload is built before the status goes out, so a chunk that cannot be built sends
        // nothing, rather than a status without its body.
        return payload && send_status(server_.fd(), STATUS_CHUNK) &&
               send_data(server_.fd(), payload.get());
    }
    // The entries as one chunk, or else one file after the other.
    bool send(const std::vector<Entry> &entries, bool as_chunk) {
        if (as_chunk)
            return chunk(entries);
        for (const auto &e : entries)
            if (!next(e))
                return false;
        return true;
    }
    // Sends the given bytes as the chunk's body without checking or compressing them, so a test
    // can include records that chunk_serialize would not write. This fits only sessions without
    // compression.
    bool raw_chunk(const std::vector<uint8_t> &bytes) {
        // Data wants a non-const pointer. The block only borrows the vector's bytes for the length
        // of this call.
        Data d{const_cast<uint8_t *>(bytes.data()), bytes.size()};
        return send_status(server_.fd(), STATUS_CHUNK) && send_data(server_.fd(), &d);
    }
    // The count goes first and then that many strings. Entries pass through c_str(), so one with a
    // zero byte would be cut short there.
    bool manifest(const std::vector<std::string> &entries) {
        if (!send_status(server_.fd(), STATUS_MANIFEST) ||
            !send_int(server_.fd(), static_cast<int>(entries.size())))
            return false;
        for (const auto &e : entries)
            if (!send_str(server_.fd(), e.c_str()))
                return false;
        return true;
    }
    // A status followed by bytes exactly as given.
    bool raw(Status status, const std::vector<uint8_t> &bytes) {
        // No length is added, so the caller must put every length prefix into the bytes, for
        // example with wire_string.
        return send_status(server_.fd(), status) &&
               send_n_data(server_.fd(), bytes.data(), bytes.size());
    }
    // Sends FINISHED (unless the server has already answered) and returns its answer.
    Status finish(bool send_finished = true) {
        // -1 stands for no answer at all, so a closed connection fails a comparison with STATUS_OK
        // as well as one with STATUS_ERROR.
        Status answer = -1;
        // Pass false when the server ends the session by itself. It may have closed its end by
        // then, and sending FINISHED could fail the expectation below.
        if (send_finished) {
            EXPECT_TRUE(send_status(server_.fd(), STATUS_FINISHED));
        }
        // Messages still buffered on this side must leave before the read below, or the test and
        // the server could wait for each other.
        EXPECT_TRUE(io_flush(server_.fd()));
        if (!receive_status(server_.fd(), &answer))
            answer = -1;
        io_release(server_.fd());
        // Stdio mode ends with 0 whatever the session's outcome (a sanitizer report
        // would change that).
        EXPECT_EQ(server_.wait(), 0) << server_.log();
        return answer;
    }
    std::string log() const { return server_.log(); }

  private:
    corvane_test::StdioServer server_;
    Flags flags_;
};

// The modes are octal with the regular-file type bits in front: 0100751 is a file with permissions
// 0751. The two sets differ in mode and time, so a test can tell whose metadata was applied.
const FileMetadata kMetaA = {0100751, 0, 0, 1500000000, 123456789};
// The time is negative, one day before the epoch (-86400 seconds) plus one nanosecond, so signed
// seconds and single nanoseconds both have to survive the transfer.
const FileMetadata kMetaB = {0100600, 0, 0, -86400, 1};

// A failed ASSERT in here leaves only this helper, and the calling test goes on.
void expect_metadata(const std::string &path, const FileMetadata &m) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits on both sides and keeps the permissions with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, m.mode & 07777) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, m.mtime_sec) << path;
    EXPECT_EQ(st.st_mtim.tv_nsec, m.mtime_nsec) << path;
    // Giving a file to another owner takes privilege, so the owner is compared only when the test
    // runs as root.
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, m.uid) << path;
    }
}

struct FlagCase {
    const char *name;
    bool use_metadata;
    bool use_compression;
};
// All four combinations of metadata and compression. The name goes into the failure trace, which
// shows the combination that broke.
const FlagCase kFlagCases[] = {
    {"plain", false, false},
    {"metadata", true, false},
    {"compressed", false, true},
    {"compressed with metadata", true, true},
};

TEST(FileTransfer, NextFilesArriveExactly) {
    // 3145733 bytes: several MiB, and the odd 5 leaves a partial piece at the end for any
    // power-of-two buffer size above one byte.
    const std::string big = random_content(3 * 1048576 + 5, 1);
    for (const auto &c : kFlagCases) {
        SCOPED_TRACE(c.name);
        TempTree dir;
        // Only a name at this point. The directory does not exist yet, so the server has to create
        // the root along with the folders below it.
        std::string root = dir.path("dest");
        Flags flags;
        flags.use_metadata = c.use_metadata;
        flags.use_compression = c.use_compression;
        Peer peer;
        ASSERT_TRUE(peer.open(root, flags));
        const std::vector<Entry> entries = {
            {"dir/sub/f.txt", "hello\n", &kMetaA},
            {"/abs/g", big, &kMetaB},
            {"empty", "", nullptr},
        };
        for (const auto &e : entries)
            ASSERT_TRUE(peer.next(e));
        EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        EXPECT_EQ(read_file(root + "/dir/sub/f.txt"), "hello\n");
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
        EXPECT_TRUE(read_file(root + "/abs/g") == big);
        // An empty string alone would not tell an empty file from one that could not be read, so
        // the flag is checked too.
        bool ok = false;
        EXPECT_EQ(read_file(root + "/empty", &ok), "");
        EXPECT_TRUE(ok);
        // Directories are listed with a trailing slash. The exact list also catches leftovers such
        // as temporary files, and shows that the absolute path /abs/g landed beneath the root.
        EXPECT_EQ(list_tree(root), (std::vector<std::string>{"abs/", "abs/g", "dir/", "dir/sub/",
                                                             "dir/sub/f.txt", "empty"}));
        if (c.use_metadata) {
            expect_metadata(root + "/dir/sub/f.txt", kMetaA);
            expect_metadata(root + "/abs/g", kMetaB);
        }
    }
}

TEST(FileTransfer, ChunksArriveExactlyAndTheLaterDuplicateWins) {
    for (const auto &c : kFlagCases) {
        SCOPED_TRACE(c.name);
        TempTree dir;
        std::string root = dir.path("dest");
        Flags flags;
        flags.use_metadata = c.use_metadata;
        flags.use_compression = c.use_compression;
        flags.use_chunks = true;
        Peer peer;
        ASSERT_TRUE(peer.open(root, flags));
        // A chunk without records must be accepted and must not end the session, since the real
        // chunks follow it.
        ASSERT_TRUE(peer.chunk({}));
        // a/one appears twice in one chunk with different content and metadata. The second record
        // must win on both, so the file ends as "second version" with the mode and time of kMetaB.
        ASSERT_TRUE(peer.chunk({{"a/one", "first version", &kMetaA},
                                {"b", random_content(200000, 2), nullptr},
                                {"a/one", "second version", &kMetaB},
                                {"z", "", nullptr}}));
        ASSERT_TRUE(peer.chunk({{"c/d/e", "third", nullptr}}));
        EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        EXPECT_EQ(read_file(root + "/a/one"), "second version");
        EXPECT_TRUE(read_file(root + "/b") == random_content(200000, 2));
        EXPECT_EQ(read_file(root + "/c/d/e"), "third");
        EXPECT_EQ(list_tree(root),
                  (std::vector<std::string>{"a/", "a/one", "b", "c/", "c/d/", "c/d/e", "z"}));
        if (c.use_metadata) {
            expect_metadata(root + "/a/one", kMetaB);
        }
    }
}

TEST(FileTransfer, WithoutSaveToDiskNothingIsWritten) {
    for (bool chunks : {false, true}) {
        SCOPED_TRACE(chunks);
        TempTree dir;
        std::string root = dir.path("dest");
        Flags flags;
        flags.save_to_disk = false;
        flags.use_chunks = chunks;
        flags.use_compression = true;
        Peer peer;
        ASSERT_TRUE(peer.open(root, flags));
        if (chunks) {
            ASSERT_TRUE(peer.chunk({{"x/y", "data", nullptr}, {"z", "more", nullptr}}));
        } else {
            ASSERT_TRUE(peer.next({"x/y", "data", nullptr}));
        }
        EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
        // Lists the parent of the root, so even an empty dest directory would fail the test.
        EXPECT_TRUE(list_tree(dir.root()).empty());
    }
}

TEST(FileTransfer, HostilePathsCreateNothingOutsideAndFailTheSession) {
    for (bool chunks : {false, true}) {
        SCOPED_TRACE(chunks);
        TempTree dir;
        // The root lies three levels deep so that an escape would still land inside the temporary
        // tree and be listed: ../x would become a/b/x, a/../../y would become a/b/y, and /../../z
        // would become a/z.
        std::string root = dir.path("a/b/dest");
        ASSERT_TRUE(mkdir_r(root.c_str()));
        Flags flags;
        flags.use_chunks = chunks;
        Peer peer;
        ASSERT_TRUE(peer.open(root, flags));
        const std::vector<Entry> entries = {
            {"../x", "escape", nullptr},
            {"a/../../y", "escape", nullptr},
            {"/../../z", "escape", nullptr},
            {"good/file", "stays", nullptr},
        };
        // good/file comes last, so it is saved only if the server goes on after refusing the three
        // paths before it.
        ASSERT_TRUE(peer.send(entries, chunks));
        EXPECT_EQ(peer.finish(), STATUS_ERROR);
        std::string log = peer.log();
        for (const char *p : {"../x", "a/../../y", "/../../z"})
            EXPECT_NE(
                log.find(std::string("Refusing to write a path outside the receive root: ") + p),
                std::string::npos)
                << log;
        EXPECT_EQ(read_file(root + "/good/file"), "stays");
        EXPECT_EQ(list_tree(dir.root()),
                  (std::vector<std::string>{"a/", "a/b/", "a/b/dest/", "a/b/dest/good/",
                                            "a/b/dest/good/file"}));
    }
}

// A wire string: u64 length, then the bytes (which may hold zero bytes).
std::vector<uint8_t> wire_string(const std::string &bytes) {
    // For "a" this gives 01 and seven zero bytes, then 61. The length comes from size() and not
    // from a terminator, so a path can carry a zero byte, which a C string cannot.
    std::vector<uint8_t> out(8);
    data_store_u64(out.data(), bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Paths that name no file beneath the root: a zero byte that would cut the path short
// ("a" is not what the sender named), the root itself, and a directory. None of them
// may write anything, and the session is not acknowledged as good.
TEST(FileTransfer, PathsThatNameNoFileWriteNothingAndFailTheSession) {
    // The length 10 is needed: without it the constructor would stop at the zero byte and give
    // just "a". Joined to the root without the cut, the path would lead to x beside dest.
    const std::string nul_path("a\0/../../x", 10);
    const std::vector<std::string> paths = {nul_path, "", "/", ".", "sub", "sub/"};
    for (bool threads : {false, true}) {
        for (bool chunks : {false, true}) {
            SCOPED_TRACE(std::string(threads ? "pipelined " : "") + (chunks ? "chunk" : "next"));
            TempTree dir;
            std::string root = dir.path("dest");
            // Makes "sub" and "sub/" name a directory that already exists.
            ASSERT_TRUE(mkdir_r((root + "/sub").c_str()));
            Flags flags;
            flags.threads = threads;
            Peer peer;
            ASSERT_TRUE(peer.open(root, flags));
            // Each message: path, then an 8-byte size and the content "zz".
            const std::vector<uint8_t> content = file_test::hex("0200000000000000 7a7a");
            // The records simply follow one another, with no count in front.
            std::vector<uint8_t> chunk;
            for (const std::string &path : paths) {
                std::vector<uint8_t> record = wire_string(path);
                record.insert(record.end(), content.begin(), content.end());
                // The path with the zero byte stays out of this chunk. It would get the whole
                // chunk refused, and the other paths would not be tried one by one.
                if (chunks && path != nul_path) {
                    chunk.insert(chunk.end(), record.begin(), record.end());
                } else if (!chunks) {
                    ASSERT_TRUE(peer.raw(STATUS_NEXT, record));
                }
            }
            // Goes out before the chunks, because the single-threaded loop stops at the refused
            // chunk and would not read a file sent after it.
            ASSERT_TRUE(peer.next({"good", "stays", nullptr}));
            if (chunks) {
                ASSERT_TRUE(peer.raw_chunk(chunk));
                // A chunk with a zero byte in a path is refused as a whole.
                std::vector<uint8_t> bad = wire_string(nul_path);
                bad.insert(bad.end(), content.begin(), content.end());
                ASSERT_TRUE(peer.raw_chunk(bad));
            }
            // The single-threaded loop ends at the refused chunk and answers at once.
            EXPECT_EQ(peer.finish(threads || !chunks), STATUS_ERROR);
            std::string log = peer.log();
            EXPECT_NE(log.find(chunks ? "Invalid chunk format: path holds a zero byte"
                                      : "Refusing a path with a zero byte: a"),
                      std::string::npos)
                << log;
            EXPECT_EQ(read_file(root + "/good"), "stays");
            // Listed from above the root, so that a file written beside dest would show up. The
            // directory sub must still be there and still be empty.
            EXPECT_EQ(list_tree(dir.root()),
                      (std::vector<std::string>{"dest/", "dest/good", "dest/sub/"}));
        }
    }
}

// A check never looks up a path cut short by a zero byte.
TEST(FileTransfer, ACheckOfAPathWithAZeroByteIsAnsweredError) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads);
        TempTree dir;
        std::string root = dir.path("dest");
        ASSERT_TRUE(mkdir_r(root.c_str()));
        // This is the file a shortened path would find.
        ASSERT_TRUE(file_test::write_file(root + "/a", "old"));
        Flags flags;
        flags.threads = threads;
        Peer peer;
        ASSERT_TRUE(peer.open(root, flags));
        // Four bytes: a, zero, slash, x. The length is given for the same reason as in the test
        // above.
        std::vector<uint8_t> check = wire_string(std::string("a\0/x", 4));
        // Size 3 and time 0. The size is that of the stored "old", so a lookup of the shortened
        // path would find a file of matching size.
        std::vector<uint8_t> size_and_time = file_test::hex("0300000000000000 0000000000000000");
        check.insert(check.end(), size_and_time.begin(), size_and_time.end());
        ASSERT_TRUE(peer.raw(STATUS_CHECK, check));
        // The answer to the check is itself the ERROR that ends the session, so no FINISHED is
        // sent.
        EXPECT_EQ(peer.finish(false), STATUS_ERROR);
        EXPECT_NE(peer.log().find("Refusing a path with a zero byte: a"), std::string::npos)
            << peer.log();
        EXPECT_EQ(read_file(root + "/a"), "old");
    }
}

// The removal walk never deletes a file that the session has just saved, even when the
// manifest names it in another form than the walk's ("./x/a" for x/a); other files not
// in the manifest go.
TEST(FileTransfer, ManifestNeverRemovesAFileTheSessionSaved) {
    // These are saved as x/a, y/b and z, while the manifest repeats the spellings used here.
    // Comparing the strings as they stand would take all three saved files for extras.
    const std::vector<std::string> sent = {"./x/a", "y//b", "/z"};
    for (bool threads : {false, true}) {
        for (bool chunks : {false, true}) {
            SCOPED_TRACE(std::string(threads ? "pipelined " : "") + (chunks ? "chunk" : "next"));
            TempTree dir;
            std::string root = dir.path("dest");
            ASSERT_TRUE(mkdir_r((root + "/y").c_str()));
            ASSERT_TRUE(file_test::write_file(root + "/old", "extra"));
            // An extra in a directory that also receives a file: y/extra must go while y/ and y/b
            // stay.
            ASSERT_TRUE(file_test::write_file(root + "/y/extra", "extra"));
            Flags flags;
            flags.threads = threads;
            flags.use_chunks = chunks;
            flags.use_delete = true;
            Peer peer;
            ASSERT_TRUE(peer.open(root, flags));
            std::vector<Entry> entries;
            for (const auto &p : sent)
                entries.push_back({p, "new " + p, nullptr});
            ASSERT_TRUE(peer.send(entries, chunks));
            // Follows the files, so they are already part of the session when the manifest
            // arrives.
            ASSERT_TRUE(peer.manifest(sent));
            EXPECT_EQ(peer.finish(), STATUS_OK) << peer.log();
            EXPECT_EQ(list_tree(root), (std::vector<std::string>{"x/", "x/a", "y/", "y/b", "z"}));
            EXPECT_EQ(read_file(root + "/x/a"), "new ./x/a");
        }
    }
}

TEST(FileTransfer, BadChunkIsAnsweredWithErrorAndNothingIsSaved) {
    TempTree dir;
    std::string root = dir.path("dest");
    Flags flags;
    flags.use_chunks = true;
    Peer peer;
    ASSERT_TRUE(peer.open(root, flags));
    // One good record, then a record whose content runs past the end.
    std::vector<uint8_t> bytes = file_test::hex(
        "0100000000000000 61 0300000000000000 78797a 0100000000000000 62 0500000000000000 7879");
    // The first record is path "a" with the 3 bytes "xyz". The second is path "b" announcing 5
    // bytes of content, of which only the 2 bytes "xy" are there.
    ASSERT_TRUE(peer.raw_chunk(bytes));
    EXPECT_EQ(peer.finish(false), STATUS_ERROR);
    std::string log = peer.log();
    EXPECT_NE(log.find("Invalid chunk format: not enough data for file content"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to deserialize chunk, skipping"), std::string::npos);
    // Even the good first record is not stored, so the chunk is checked to its end before any file
    // is written, and dest is not created.
    EXPECT_TRUE(list_tree(dir.root()).empty());
}

// The receive root on a small tmpfs that a file cannot fit on.
TEST(FileTransfer, FullDiskKeepsTheOldCopyAndFailsTheSession) {
    TempTree dir;
    std::string root = dir.path("mnt");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // Mounting usually takes root, so the test is skipped where it is not allowed.
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Runs on every way out of the test, a failed ASSERT included. Being declared after dir, it is
    // destroyed first, so the mount is gone before the temporary tree is removed. MNT_DETACH lets
    // the unmount succeed even if the mount is still in use.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{root};

    // 150000 bytes fit into the 512 KiB (524288 bytes) of the mount, while the 2097152 bytes sent
    // later under the same name do not.
    const std::string old_content = random_content(150000, 3);
    ASSERT_TRUE(file_test::write_file(root + "/f", old_content));
    // Both passes share the mount, so the second one also relies on the first having left the old
    // copy of f intact.
    for (bool chunks : {false, true}) {
        SCOPED_TRACE(chunks);
        Flags flags;
        flags.use_chunks = chunks;
        flags.use_compression = true;
        Peer peer;
        ASSERT_TRUE(peer.open(root, flags));
        const std::vector<Entry> entries = {{"f", random_content(2 * 1048576, 4), nullptr},
                                            {"small", "fits", nullptr}};
        ASSERT_TRUE(peer.send(entries, chunks));
        EXPECT_EQ(peer.finish(), STATUS_ERROR);
        std::string log = peer.log();
        EXPECT_NE(log.find("Failed to write all data to disk"), std::string::npos) << log;
        EXPECT_TRUE(read_file(root + "/f") == old_content);
        EXPECT_EQ(read_file(root + "/small"), "fits");
        // No partly written file may remain, as it would also take the little room that "small"
        // needs.
        EXPECT_EQ(list_tree(root), (std::vector<std::string>{"f", "small"}));
    }
}

TEST(FileTransfer, UndecodableContentEndsTheSessionWithError) {
    TempTree dir;
    std::string root = dir.path("dest");
    Flags flags;
    flags.use_compression = true;
    Peer peer;
    ASSERT_TRUE(peer.open(root, flags));
    ASSERT_TRUE(peer.next({"good", "saved before the bad one", nullptr}));
    // A plain file message whose content block is not a zstd frame.
    std::vector<uint8_t> bytes =
        file_test::hex("0300000000000000 626164 0400000000000000 74657874");
    // The path is "bad" (length 3) and the content block is the 4 bytes "text", which lack the
    // magic number that starts a zstd frame.
    ASSERT_TRUE(peer.raw(STATUS_NEXT, bytes));
    EXPECT_EQ(peer.finish(false), STATUS_ERROR);
    std::string log = peer.log();
    EXPECT_NE(log.find("Failed to get decompressed size: "), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to receive file"), std::string::npos) << log;
    // The file received before the bad one stays, and nothing is left under the name "bad".
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"good"}));
}

TEST(FileTransfer, AFileThatCannotBeStoredDoesNotStopTheOthers) {
    TempTree dir;
    std::string root = dir.path("dest");
    ASSERT_TRUE(mkdir_r(root.c_str()));
    // A regular file where the next path needs a directory, so plain/child cannot be created.
    ASSERT_TRUE(file_test::write_file(root + "/plain", "a file, not a directory"));
    Flags flags;
    Peer peer;
    ASSERT_TRUE(peer.open(root, flags));
    // The server has to read these 3 MiB off the stream even though it cannot store them.
    // Otherwise it would take the middle of the content for the next message, and "after" would be
    // lost.
    ASSERT_TRUE(peer.next({"plain/child", random_content(3 * 1048576, 9), nullptr}));
    ASSERT_TRUE(peer.next({"after", "still saved", nullptr}));
    // FINISHED is sent as usual because the session runs to its end; the failed file shows only in
    // the final answer.
    EXPECT_EQ(peer.finish(), STATUS_ERROR);
    std::string log = peer.log();
    EXPECT_NE(log.find("Could not open File"), std::string::npos) << log;
    EXPECT_EQ(read_file(root + "/after"), "still saved");
    EXPECT_EQ(read_file(root + "/plain"), "a file, not a directory");
    EXPECT_EQ(list_tree(root), (std::vector<std::string>{"after", "plain"}));
}

} // namespace
