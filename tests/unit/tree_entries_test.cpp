// Tree records: their byte forms read back through the bounded parser (and what it
// refuses), and their application beneath a root.
#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/tree_entries.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A TreeSource over a string in memory, so a parser test can choose the exact bytes that arrive
// and see from left() how many were taken.
class BytesSource : public TreeSource {
  public:
    explicit BytesSource(const std::string &bytes) : bytes_(bytes) {}
    bool read(void *out, size_t size) override {
        // Comparing against what remains cannot wrap, because used_ never passes the size; a sum
        // of used_ and a huge size could. A refused read takes nothing, so left() still counts the
        // bytes that were too few.
        if (size > bytes_.size() - used_)
            return false;
        std::memcpy(out, bytes_.data() + used_, size);
        used_ += size;
        return true;
    }
    size_t left() const { return bytes_.size() - used_; }

  private:
    std::string bytes_;
    size_t used_ = 0;
};

// A string in the records' form: 8 bytes of length, then the bytes with no terminator, so
// text("f") is 9 bytes. The length comes from the std::string, which lets a case carry a zero byte
// inside.
std::string text(const std::string &t) {
    uint8_t length[8];
    data_store_u64(length, t.size());
    return std::string(reinterpret_cast<char *>(length), 8) + t;
}

// The result is cut to however far metadata_to_buf moved end, so a null m gives just the bytes
// written for absent metadata and not the whole buffer.
std::string form(const FileMetadata *m) {
    uint8_t bytes[METADATA_PRESENT_SIZE];
    uint8_t *end = bytes;
    metadata_to_buf(&end, m);
    return std::string(reinterpret_cast<char *>(bytes), static_cast<size_t>(end - bytes));
}

// What the client sends for a directory and a link is what the parser reads back.
TEST(TreeRecords, SentRecordsReadBack) {
    // The set-group-ID bit and the nanoseconds are set so that a record form which dropped either
    // would fail the comparison below.
    struct stat dir_stat {};
    dir_stat.st_mode = S_IFDIR | 02750;
    dir_stat.st_uid = 7;
    dir_stat.st_mtim = {1600000000, 5};
    struct stat link_stat {};
    link_stat.st_mode = S_IFLNK | 0777;
    FilePtr dir(tree_file_directory("src/d", &dir_stat));
    FilePtr link(tree_file_symlink("src/l", "../t", 4, &link_stat));
    ASSERT_TRUE(dir && link);
    EXPECT_EQ(TREE_FILE_DIRECTORY, tree_file_kind(dir.get()));
    EXPECT_EQ(TREE_FILE_SYMLINK, tree_file_kind(link.get()));
    // Sender and receiver get the same flag, as it decides whether directory and link records
    // carry metadata. The separate metadata record carries it under both values.
    for (bool use_metadata : {false, true}) {
        corvane_test::SocketPair pair;
        ASSERT_TRUE(tree_file_send(pair.a(), dir.get(), use_metadata));
        ASSERT_TRUE(tree_file_send(pair.a(), link.get(), use_metadata));
        ASSERT_TRUE(tree_metadata_send(pair.a(), "src/d", dir->metadata));
        // One thread plays both ends, so buffered records must be pushed out before the reads
        // below, which would otherwise wait for them.
        ASSERT_TRUE(io_flush(pair.a()));
        const Status want[] = {STATUS_DIRECTORY, STATUS_SYMLINK, STATUS_METADATA};
        for (Status status : want) {
            Status got = STATUS_OK;
            ASSERT_TRUE(receive_status(pair.b(), &got));
            ASSERT_EQ(status, got);
            TreeEntry entry;
            ASSERT_EQ(RECEIVE_OK, tree_entry_receive(pair.b(), got, use_metadata, &entry));
            EXPECT_EQ(status == STATUS_SYMLINK ? "src/l" : "src/d", entry.path);
            EXPECT_EQ(status == STATUS_SYMLINK ? "../t" : "", entry.target);
            EXPECT_EQ(use_metadata || status == STATUS_METADATA, entry.has_metadata);
            // The metadata record was built from the directory's own, so it is compared with
            // dir_stat as well; the link has a different stat and is left out.
            if (entry.has_metadata && status != STATUS_SYMLINK) {
                EXPECT_EQ(dir_stat.st_mode, entry.metadata.mode);
                EXPECT_EQ(7u, entry.metadata.uid);
                EXPECT_EQ(5, entry.metadata.mtime_nsec);
            }
        }
    }
}

// Lengths above their caps break the stream before anything is held; a zero byte or an
// empty target is read to its end and refused; bytes that end early break the stream.
TEST(TreeRecords, ParserRefusals) {
    FileMetadata m{S_IFREG | 0644, 0, 0, 0, 0};
    struct Case {
        const char *name;
        Status status;
        std::string bytes;
        ReceiveResult want;
        size_t left; // bytes the parser must not have taken
    };
    // The last column shows where parsing stopped. Above a cap, just the 8 length bytes are gone
    // and the whole text remains. The cut metadata has 20 bytes: 4 are taken, then a read of more
    // than 16 fails and leaves 16. With absent metadata the 4 bytes of "next" stay for the
    // following record, and an unrelated status takes none of its 9.
    const Case cases[] = {
        {"path above the cap", STATUS_DIRECTORY, text(std::string(TREE_PATH_MAX + 1, 'a')),
         RECEIVE_BROKEN, TREE_PATH_MAX + 1},
        {"path at the cap", STATUS_DIRECTORY, text(std::string(TREE_PATH_MAX, 'a')), RECEIVE_OK, 0},
        {"target above the cap", STATUS_SYMLINK,
         text("l") + text(std::string(TREE_TARGET_MAX + 1, 't')), RECEIVE_BROKEN,
         TREE_TARGET_MAX + 1},
        {"huge length", STATUS_SYMLINK,
         text("l") + std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8), RECEIVE_BROKEN, 0},
        {"zero byte in the path", STATUS_DIRECTORY, text(std::string("a\0b", 3)), RECEIVE_UNDECODED,
         0},
        {"zero byte in the target", STATUS_SYMLINK, text("l") + text(std::string("a\0b", 3)),
         RECEIVE_UNDECODED, 0},
        {"empty target", STATUS_SYMLINK, text("l") + text(""), RECEIVE_UNDECODED, 0},
        {"metadata cut short", STATUS_METADATA, text("f") + form(&m).substr(0, 20), RECEIVE_BROKEN,
         16},
        {"absent metadata", STATUS_METADATA, text("f") + form(nullptr) + "next", RECEIVE_OK, 4},
        {"not a tree status", STATUS_NEXT, text("f"), RECEIVE_UNDECODED, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BytesSource source(c.bytes);
        TreeEntry entry;
        // The flag is false throughout, so the directory and link rows end after their strings,
        // while the STATUS_METADATA rows still read metadata.
        EXPECT_EQ(c.want, tree_entry_read(&source, c.status, false, &entry));
        EXPECT_EQ(c.left, source.left());
        // The caps hold for the entry after a refusal too, not just after RECEIVE_OK.
        EXPECT_LE(entry.path.size(), TREE_PATH_MAX);
        EXPECT_LE(entry.target.size(), TREE_TARGET_MAX);
    }
}

// Applies records beneath a root that is itself a subdirectory of the temporary tree. That leaves
// room beside the root for files and directories which a record must not reach. SetUp only names
// the root; each test creates it along with its first directories.
class TreeApply : public ::testing::Test {
  protected:
    void SetUp() override { root_ = dir_.root() + "/root"; }
    // Builds the entry by hand, without the parser. A null m means the record came without
    // metadata.
    bool apply(Status status, const std::string &path, const std::string &target = "",
               const FileMetadata *m = nullptr) {
        TreeEntry entry;
        entry.status = status;
        entry.path = path;
        entry.target = target;
        entry.has_metadata = m != nullptr;
        if (m)
            entry.metadata = *m;
        return tree_entry_apply(root_.c_str(), entry);
    }
    std::string at(const std::string &rel) const { return root_ + "/" + rel; }
    // Uses lstat, so a link is reported as a link and not as what it points to. A missing path
    // gives 0, which is no file type.
    static mode_t mode_of(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    corvane_test::TempTree dir_;
    std::string root_;
};

// A link replaces a file or a link in one rename and is never written through; a
// directory is never replaced by one.
TEST_F(TreeApply, LinksReplaceFilesAndLinksButNotDirectories) {
    ASSERT_TRUE(fs::create_directories(at("d/keep")));
    file_test::write_file(at("d/f"), "old");
    file_test::write_file(dir_.root() + "/outside", "outside");
    ASSERT_TRUE(apply(STATUS_SYMLINK, "d/f", dir_.root() + "/outside"));
    EXPECT_EQ(dir_.root() + "/outside", fs::read_symlink(at("d/f")).string());
    // At this point d/f is a link to the outside file, so writing through it would change that
    // file's text, which is read back below.
    ASSERT_TRUE(apply(STATUS_SYMLINK, "d/f", "elsewhere"));
    EXPECT_EQ("elsewhere", fs::read_symlink(at("d/f")).string());
    EXPECT_EQ("outside", file_test::read_file(dir_.root() + "/outside"));
    // The directory is empty, so this shows that even one that could simply be removed is kept.
    EXPECT_FALSE(apply(STATUS_SYMLINK, "d/keep", "x"));
    EXPECT_TRUE(S_ISDIR(mode_of(at("d/keep"))));
    // No temporary name is left behind.
    EXPECT_EQ(std::vector<std::string>({"f", "keep/"}), file_test::list_tree(at("d")));
}

// A directory record puts a directory in place of a link (the link's target untouched)
// and narrows an existing directory at once; the metadata record then sets the exact
// mode with its set-group-ID bit after the owner, and the time.
TEST_F(TreeApply, DirectoriesNarrowAtOnceAndGetTheirMetadataLast) {
    ASSERT_TRUE(fs::create_directories(at("wide")));
    ASSERT_TRUE(fs::create_directories(dir_.root() + "/target"));
    // An unusual mode, different from those in the records, so that a change made through a link
    // would show in the check at the end.
    ASSERT_EQ(0, chmod((dir_.root() + "/target").c_str(), 0751));
    ASSERT_EQ(0, chmod(at("wide").c_str(), 0755));
    ASSERT_EQ(0, symlink((dir_.root() + "/target").c_str(), at("was_link").c_str()));
    FileMetadata private_dir{S_IFDIR | 0700, getuid(), getgid(), 1600000000, 42};
    ASSERT_TRUE(apply(STATUS_DIRECTORY, "wide", "", &private_dir));
    EXPECT_EQ(0700u, mode_of(at("wide")) & 07777);
    // Must run while was_link is still a link: following it would create sub inside the outside
    // target. After the next record it is a real directory and the same path would be beneath the
    // root.
    EXPECT_FALSE(apply(STATUS_DIRECTORY, "was_link/sub", "", &private_dir));
    ASSERT_TRUE(apply(STATUS_DIRECTORY, "was_link", "", &private_dir));
    EXPECT_TRUE(S_ISDIR(mode_of(at("was_link"))));
    EXPECT_TRUE(fs::is_directory(dir_.root() + "/target"));

    // Root can hand a directory to any group, so it uses the next group number to prove that the
    // group is really set: from group 0 the record asks for 1. Other users keep their own group,
    // since they may not give it to one they are not in.
    FileMetadata shared{S_IFDIR | 02770, getuid(), getgid() + (geteuid() == 0 ? 1 : 0), 1600000000,
                        42};
    ASSERT_TRUE(apply(STATUS_METADATA, "wide", "", &shared));
    struct stat st {};
    ASSERT_EQ(0, lstat(at("wide").c_str(), &st));
    // The mask 07777 keeps the set-group-ID bit in the comparison; 0777 would hide its loss.
    EXPECT_EQ(02770u, st.st_mode & 07777);
    EXPECT_EQ(shared.gid, st.st_gid);
    EXPECT_EQ(1600000000, st.st_mtim.tv_sec);
    EXPECT_EQ(42, st.st_mtim.tv_nsec);
    // The wrong kind of entry, or a link on the way, is refused.
    FileMetadata file_mode{S_IFREG | 0777, 0, 0, 0, 0};
    // The record describes a regular file but the path is a directory, so its mode must not be
    // applied.
    EXPECT_FALSE(apply(STATUS_METADATA, "wide", "", &file_mode));
    // The link leads out of the root, so up/target names the outside directory. Its mode staying
    // 0751 and not becoming 0700 shows that nothing was applied through the link.
    ASSERT_TRUE(apply(STATUS_SYMLINK, "up", dir_.root()));
    EXPECT_FALSE(apply(STATUS_METADATA, "up/target", "", &private_dir));
    EXPECT_EQ(0751u, mode_of(dir_.root() + "/target") & 07777);
    EXPECT_EQ(std::vector<std::string>(), file_test::list_tree(dir_.root() + "/target"));
}

} // namespace

// A shared directory is sticky from its directory record on, before its files arrive and
// before its metadata record: new (under any umask) or already there and wider.
TEST_F(TreeApply, SharedDirectoriesAreStickyWhileTheyFill) {
    struct Case {
        const char *name;
        mode_t umask_bits;
        mode_t existing; // 0: the directory is new
        mode_t source;
        mode_t want;
    };
    const Case cases[] = {
        {"new, umask 0", 0, 0, 01777, 01777},
        {"new, umask 022", 022, 0, 01777, 01755},
        {"new, owner only", 0, 0, 01700, 01700},
        {"existing wide, not sticky", 022, 0777, 01777, 01777},
        {"existing narrower", 022, 0750, 01777, 01750},
        {"not sticky at the source", 0, 0, 0777, 0777},
    };
    ASSERT_TRUE(fs::create_directories(root_));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string("d_") + std::to_string(&c - cases);
        if (c.existing) {
            ASSERT_EQ(0, mkdir(at(name).c_str(), 0700));
            ASSERT_EQ(0, chmod(at(name).c_str(), c.existing));
        }
        FileMetadata m{S_IFDIR | c.source, getuid(), getgid(), 1600000000, 0};
        mode_t previous = umask(c.umask_bits);
        bool applied = apply(STATUS_DIRECTORY, name, "", &m);
        umask(previous);
        ASSERT_TRUE(applied);
        EXPECT_EQ(c.want, mode_of(at(name)) & 07777);
        // A file arriving now finds the directory as it is; the metadata record then
        // gives the exact mode.
        ASSERT_TRUE(apply(STATUS_METADATA, name, "", &m));
        EXPECT_EQ(c.source, mode_of(at(name)) & 07777);
    }
}
