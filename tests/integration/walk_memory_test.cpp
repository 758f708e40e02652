// The client's walk in memory that does not grow with the tree: chunks of tiny files end
// at a count of records, and a --delete session whose manifest spills to a scratch file
// removes exactly the extras and sets every directory's metadata, in every mode, leaving
// nothing in $TMPDIR.
#include "shared/chunk.h"
#include "shared/file.h"
#include "shared/scanner.h"
#include "support/copy_fixture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

using corvane_test::TempTree;

void empty_file(const std::string &path) { copy_test::write_text(path, ""); }

TEST(WalkMemory, ChunksOfTinyFilesEndAtACountOfRecords) {
    TempTree ws;
    ASSERT_EQ(mkdir(ws.path("src").c_str(), 0755), 0);
    constexpr int files = 9000;
    for (int i = 0; i < files; i++)
        empty_file(ws.path("src/f" + std::to_string(i)));
    DirectoryScannerPtr scanner(
        directory_scanner_create(ws.path("src").c_str(), false, 0, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(scanner);
    int seen = 0, chunks = 0;
    while (Chunk *chunk = directory_scanner_next(scanner.get())) {
        EXPECT_LE(chunk->element_count, 8192);
        seen += chunk->element_count;
        chunks++;
        chunk_destroy(chunk);
    }
    EXPECT_EQ(seen, files);
    EXPECT_EQ(chunks, 2);
    EXPECT_TRUE(directory_scanner_complete(scanner.get()));
}

TEST(WalkMemory, SpilledManifestDeletesExactlyTheExtras) {
    TempTree ws;
    // 2,000 paths of about 670 bytes: the manifest is past its block in memory.
    const std::string stem(246, 'n'), long_dir(200, 'l');
    for (int d = 0; d < 5; d++) {
        std::string top = ws.path("src/d" + std::to_string(d) + long_dir);
        std::string dir = top + "/" + long_dir;
        ASSERT_TRUE(std::filesystem::create_directories(dir));
        chmod(top.c_str(), 0700 + d * 010);
        for (int i = 0; i < 400; i++)
            empty_file(dir + "/" + stem + std::to_string(1000 + i));
    }
    ASSERT_EQ(mkdir(ws.path("tmp").c_str(), 0700), 0);
    copy_test::Receiver receiver = copy_test::tcp_receiver();
    receiver.client_env = {"TMPDIR=" + ws.path("tmp")};
    for (const char *mode : {"", "-m", "-P"}) {
        SCOPED_TRACE(mode);
        const std::string dst = ws.path(std::string("dst") + (*mode ? mode + 1 : ""));
        ASSERT_TRUE(std::filesystem::create_directories(dst + "/src/d3" + long_dir));
        ASSERT_TRUE(std::filesystem::create_directories(dst + "/src/gone"));
        empty_file(dst + "/src/d3" + long_dir + "/extra");
        empty_file(dst + "/src/gone/x");
        std::vector<std::string> args = {"-M", "--delete"};
        if (std::string(mode) == "-P")
            args.insert(args.end(), {"-P", "2"});
        else if (*mode)
            args.push_back(mode);
        copy_test::CopyResult r = copy_test::run_copy(receiver, ws.root(), "src", dst, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dst + "/src/d3" + long_dir + "/extra"));
        EXPECT_FALSE(std::filesystem::exists(dst + "/src/gone"));
        EXPECT_EQ(copy_test::tree_diff(ws.path("src"), dst + "/src", true), "");
        EXPECT_TRUE(std::filesystem::is_empty(ws.path("tmp")));
    }
}

} // namespace
