// The walk's lists that spill to a scratch file: the same records in both orders whether
// they stayed in memory or not, the bound, the scratch file gone with the list, and the
// manifest and directory metadata that a session sends from them, byte for byte.
#include "shared/spill_list.h"

#include "shared/file.h"
#include "shared/protocol.h"
#include "shared/send_finish.h"
#include "shared/tree_entries.h"
#include "support/socket_pair.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Each record is distinct because it ends in its own index, while the two remainders vary its
// directory and length. For i = 15, 15 % 7 = 1 and 15 % 13 = 2 give "dir1/xx15". A lost, repeated
// or swapped record therefore shows up in a comparison.
std::vector<std::string> names(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        out.push_back("dir" + std::to_string(i % 7) + "/" + std::string(i % 13, 'x') +
                      std::to_string(i));
    return out;
}

// The visitor never asks to stop, so a false result here means that the reading itself failed. The
// records collected up to then are still returned, and the caller's comparison shows where they
// end.
std::vector<std::string> read_all(const SpillList &list, bool reverse) {
    std::vector<std::string> out;
    SpillList::Visit visit = [&out](const uint8_t *bytes, size_t size) {
        out.emplace_back(reinterpret_cast<const char *>(bytes), size);
        return true;
    };
    EXPECT_TRUE(reverse ? list.for_each_reverse(visit) : list.for_each(visit));
    return out;
}

// The count includes the "." and ".." entries and the descriptor that opendir holds, so only the
// difference between two calls means something.
int open_descriptors() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            count++;
        closedir(dir);
    }
    return count;
}

TEST(SpillList, SameRecordsInBothOrdersInMemoryOrSpilled) {
    struct Case {
        size_t block;
        int count;
        bool spills;
    };
    // The default block holds 500 records in memory, and 64 bytes are soon full. A block of 1 byte
    // is smaller than any record that names() makes, the shortest being 6 bytes. With a count of 0
    // the list holds just the empty record added below.
    for (const Case &c : {Case{SPILL_LIST_BLOCK, 500, false}, Case{64, 500, true},
                          Case{1, 50, true}, Case{64, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.block) + " " + std::to_string(c.count));
        SpillList list(c.block);
        std::vector<std::string> added = names(c.count);
        added.push_back(""); // an empty record is a record too
        for (const std::string &name : added)
            ASSERT_TRUE(list.add(name.data(), name.size()));
        EXPECT_EQ(list.size(), added.size());
        EXPECT_EQ(list.spilled(), c.spills);
        EXPECT_EQ(read_all(list, false), added);
        std::vector<std::string> reversed(added.rbegin(), added.rend());
        EXPECT_EQ(read_all(list, true), reversed);
        // A visitor that stops ends the reading.
        int seen = 0;
        // The visitor returns false at its third record. The list with one record ends before that
        // and reports true with seen = 1; the longer ones report false with seen = 3.
        bool all = list.for_each([&seen](const uint8_t *, size_t) { return ++seen < 3; });
        EXPECT_EQ(all, added.size() < 3);
        EXPECT_EQ(seen, std::min<int>(3, static_cast<int>(added.size())));
    }
}

TEST(SpillList, BoundAndScratchFileGoWithTheList) {
    // Taken before the list exists, so that the one extra descriptor below can only be the scratch
    // file's.
    const int before = open_descriptors();
    {
        SpillList list(16, 64); // blocks of 16 bytes, at most 64 in the file
        int added = 0;
        while (list.add("0123456789", 10))
            added++;
        EXPECT_TRUE(list.failed());
        // Between 4 and 9 records of 10 bytes may fit, around the 64 bytes of the file and a block
        // of 16. The range leaves open what a record costs beyond its own bytes.
        EXPECT_GT(added, 3);
        EXPECT_LT(added, 10);
        EXPECT_FALSE(list.add("x", 1)); // failed for good
        // A failed list still holds its scratch file; the descriptor goes when the list is
        // destroyed at the end of this scope.
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
    SpillList list;
    // The size must be refused before the bytes are touched, since the pointer is null.
    EXPECT_FALSE(list.add(nullptr, SPILL_LIST_RECORD_MAX + 1));
    EXPECT_TRUE(list.failed());
}

// The mode also sets the modification time, so directories with different modes differ in both:
// 0700 is 448, which gives 1448 seconds.
FilePtr directory(const std::string &path, mode_t mode) {
    struct stat stats {};
    stats.st_mode = S_IFDIR | mode;
    stats.st_uid = 7;
    stats.st_mtim.tv_sec = 1000 + static_cast<time_t>(mode);
    return FilePtr(tree_file_directory(path.c_str(), &stats));
}

// The manifest goes out as MANIFEST, the count and one string per entry in their order,
// and the directories' METADATA records deepest first, whether the lists spilled or not.
TEST(SpillList, SessionSendsTheListsByteForByte) {
    // The 300 entries stay in memory with the default block, as 500 did above, and far exceed a
    // block of 32 bytes.
    for (size_t block : {SPILL_LIST_BLOCK, size_t{32}}) {
        SCOPED_TRACE(block);
        SpillList manifest(block);
        std::vector<std::string> entries = names(300);
        for (const std::string &entry : entries)
            ASSERT_TRUE(manifest.add_text(entry.c_str()));
        DirectoryList directories(block);
        // The File is freed at the end of this statement, so the list has to keep its own copy of
        // what it sends later. The mode encodes the index: d/39 gets 0700 + 39 = 0747.
        for (int i = 0; i < 40; i++)
            ASSERT_TRUE(directories.add(directory("d/" + std::to_string(i), 0700 + i).get()));
        corvane_test::SocketPair pair;
        std::vector<std::string> received;
        std::vector<std::string> metadata_paths;
        bool read_ok = false;
        // Reading runs on its own thread because the sender could block on a full socket buffer if
        // nobody emptied it. Each early return leaves read_ok false, and the main thread looks at
        // the results only after the join.
        std::thread reader([&] {
            Status status = STATUS_ERROR;
            int count = -1;
            if (!receive_status(pair.b(), &status) || status != STATUS_MANIFEST ||
                !receive_int(pair.b(), &count))
                return;
            for (int i = 0; i < count; i++) {
                char *entry = receive_str(pair.b());
                if (!entry)
                    return;
                received.emplace_back(entry);
                std::free(entry);
            }
            for (int i = 0; i < 40; i++) {
                TreeEntry entry;
                // The directories were added from 0 to 39 and arrive in reverse, so record i must
                // carry the mode of directory 39 - i.
                if (!receive_status(pair.b(), &status) || status != STATUS_METADATA ||
                    tree_entry_receive(pair.b(), status, true, &entry) != RECEIVE_OK ||
                    entry.metadata.mode != static_cast<mode_t>(S_IFDIR | (0700 + 39 - i)))
                    return;
                metadata_paths.push_back(entry.path);
            }
            read_ok = true;
        });
        EXPECT_TRUE(send_manifest(pair.a(), &manifest));
        EXPECT_EQ(send_directory_metadata(pair.a(), &directories), 0);
        // Without the flush, items still buffered would never reach the reader, and the join below
        // would wait for it.
        EXPECT_TRUE(io_flush(pair.a()));
        reader.join();
        EXPECT_TRUE(read_ok);
        EXPECT_EQ(received, entries);
        ASSERT_EQ(metadata_paths.size(), 40u);
        EXPECT_EQ(metadata_paths.front(), "d/39");
        EXPECT_EQ(metadata_paths.back(), "d/0");
    }
}

} // namespace
