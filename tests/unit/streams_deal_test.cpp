// The streams' deal records and the dealing rule: records come back as they went, and
// the streams' loads balance for large files and for many small ones, in runs.
#include "client/streams.h"
#include "shared/file.h"
#include "shared/tree_entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The encoder puts 4 bytes in front of the body, and the decoder takes the body alone. The caller
// owns the File that comes back.
File *decode_record(const std::string &record) {
    EXPECT_GE(record.size(), 4u);
    return streams_deal_decode(reinterpret_cast<const uint8_t *>(record.data()) + 4,
                               record.size() - 4);
}

TEST(StreamsDeal, RecordsComeBackAsTheyWent) {
    // This file has a size but no metadata, so the record must also carry the absence of metadata.
    FilePtr plain(file_create("src/plain file"));
    plain->size = 1u << 30;
    struct stat st {};
    st.st_mode = S_IFREG | 0640;
    st.st_mtim.tv_sec = 1600000000;
    st.st_mtim.tv_nsec = 5;
    FilePtr with_meta(file_create("src/meta"));
    with_meta->metadata = file_metadata_create(&st);
    st.st_mode = S_IFDIR | 0750;
    FilePtr dir(tree_file_directory("src/dir", &st));
    // The same stat is reused with a new mode, so the times set above also apply to the directory
    // and the link. The target is 4 bytes long, without a terminator.
    st.st_mode = S_IFLNK | 0777;
    FilePtr link(tree_file_symlink("src/link", "../t", 4, &st));
    ASSERT_TRUE(plain && with_meta && dir && link);
    for (const File *f : {plain.get(), with_meta.get(), dir.get(), link.get()}) {
        SCOPED_TRACE(f->path);
        std::string record;
        ASSERT_TRUE(streams_deal_encode(f, &record));
        FilePtr back(decode_record(record));
        ASSERT_TRUE(back);
        EXPECT_STREQ(f->path, back->path);
        EXPECT_EQ(f->size, back->size);
        EXPECT_EQ(tree_file_kind(f), tree_file_kind(back.get()));
        ASSERT_EQ(f->metadata != nullptr, back->metadata != nullptr);
        if (f->metadata) {
            EXPECT_EQ(f->metadata->mode, back->metadata->mode);
            EXPECT_EQ(f->metadata->mtime_nsec, back->metadata->mtime_nsec);
        }
        // Only a link's target travels in the record. A regular file comes back with its size but
        // with empty data, even the one of 1 GiB.
        if (tree_file_kind(f) == TREE_FILE_SYMLINK) {
            ASSERT_EQ(4u, back->data->size);
            EXPECT_EQ(0, std::memcmp("../t", back->data->data, 4));
        } else {
            EXPECT_EQ(0u, back->data->size);
        }
        // Cut short or with a byte too many, the body is refused.
        EXPECT_EQ(nullptr, streams_deal_decode(reinterpret_cast<const uint8_t *>(record.data()) + 4,
                                               record.size() - 5));
        // The 4 leading bytes are dropped first, so the added zero byte is the only difference
        // from the body accepted above.
        std::string longer = record.substr(4) + '\0';
        EXPECT_EQ(nullptr, streams_deal_decode(reinterpret_cast<const uint8_t *>(longer.data()),
                                               longer.size()));
    }
}

struct Dealt {
    std::vector<uint64_t> bytes;
    std::vector<int> picks;
};

// The loads are never written here: streams_deal_pick has to keep them up to date itself, and run
// carries its state from one file to the next. The bytes per stream are summed separately from the
// picks, so the tests don't depend on the dealer's own accounting.
Dealt deal(int streams, const std::vector<uint64_t> &sizes) {
    std::vector<uint64_t> load(static_cast<size_t>(streams), 0);
    Dealt out;
    out.bytes.assign(static_cast<size_t>(streams), 0);
    StreamsRun run;
    for (uint64_t size : sizes) {
        int pick = streams_deal_pick(load.data(), streams, size, &run);
        EXPECT_GE(pick, 0);
        EXPECT_LT(pick, streams);
        out.bytes[static_cast<size_t>(pick)] += size;
        out.picks.push_back(pick);
    }
    return out;
}

TEST(StreamsDeal, LargeFilesSpreadOverTheStreams) {
    // Four equal files for four streams: each stream must get exactly one.
    Dealt d = deal(4, std::vector<uint64_t>(4, uint64_t{256} << 20));
    for (uint64_t b : d.bytes)
        EXPECT_EQ(uint64_t{256} << 20, b);
    // Uneven sizes: no stream carries more than the largest file beyond the lightest.
    std::vector<uint64_t> sizes;
    // The sizes run 1, 8, 2, 9 MiB and so on. As 7 and 13 share no factor, each size from 1 to 13
    // MiB occurs within any 13 files in a row, which makes 13 MiB the bound below.
    for (int i = 0; i < 40; i++)
        sizes.push_back((uint64_t{1} << 20) * static_cast<uint64_t>(1 + (i * 7) % 13));
    d = deal(3, sizes);
    auto [low, high] = std::minmax_element(d.bytes.begin(), d.bytes.end());
    EXPECT_LE(*high - *low, uint64_t{13} << 20);
}

TEST(StreamsDeal, SmallFilesGoInRunsAndBalance) {
    Dealt d = deal(4, std::vector<uint64_t>(20000, 1000));
    auto [low, high] = std::minmax_element(d.bytes.begin(), d.bytes.end());
    // A perfect deal gives each stream 5,000,000 bytes; the streams may differ by one full run of
    // files.
    EXPECT_LE(*high - *low, STREAMS_RUN_FILES * 1000);
    // Runs: consecutive files mostly share a stream.
    int switches = 0;
    for (size_t i = 1; i < d.picks.size(); i++)
        switches += d.picks[i] != d.picks[i - 1];
    // Full runs change stream at most once per STREAMS_RUN_FILES files, with one more allowed for
    // rounding. At least 4 changes mean 5 runs or more, so some stream is picked again after the
    // dealer has left it.
    EXPECT_LE(switches, static_cast<int>(20000 / STREAMS_RUN_FILES) + 1);
    EXPECT_GE(switches, 4);
}

} // namespace
