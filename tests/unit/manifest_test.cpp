// The receiver's removal walk: exact comparison, empty directories, missing roots.
#include "shared/array_list.h"
#include "shared/removal.h"
#include "shared/utils.h"
#include "support/copy_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

namespace {

using copy_test::Workspace;

struct ListDeleter {
    void operator()(ArrayList *l) const { array_list_delete(l); }
};
using ListPtr = std::unique_ptr<ArrayList, ListDeleter>;

ListPtr manifest_of(const std::vector<std::string> &entries) {
    ListPtr list(array_list_create(std::free));
    for (const auto &e : entries)
        EXPECT_TRUE(array_list_add(list.get(), str_dup(e.c_str())));
    return list;
}

void touch(const Workspace &ws, const std::string &rel) {
    std::string p = ws.path(rel);
    ASSERT_TRUE(mkdir_r(p.substr(0, p.rfind('/')).c_str()));
    copy_test::write_text(p, rel);
}

TEST(DeleteExtras, ComparesEntriesExactly) {
    Workspace ws;
    touch(ws, "root/a");
    touch(ws, "root/b");
    touch(ws, "root/c");
    touch(ws, "root/sub/d");
    ListPtr manifest = manifest_of({"./a", "/b", "C", "sub/d", "sub/../c"});
    testing::internal::CaptureStderr();
    delete_extras(ws.path("root").c_str(), manifest.get());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(copy_test::list_files(ws.path("root")), std::vector<std::string>{"sub/d"});
    EXPECT_NE(err.find("  Deleted: a\n"), std::string::npos);
    EXPECT_NE(err.find("  Deleted: b\n"), std::string::npos);
    EXPECT_NE(err.find("  Deleted: c\n"), std::string::npos);
}

TEST(DeleteExtras, EmptyManifestRemovesRootAndMissingRootIsQuiet) {
    Workspace ws;
    touch(ws, "root/x/y/z");
    ListPtr empty = manifest_of({});
    delete_extras(ws.path("root").c_str(), empty.get());
    struct stat st;
    EXPECT_NE(lstat(ws.path("root").c_str(), &st), 0);
    testing::internal::CaptureStderr();
    delete_extras(ws.path("never").c_str(), empty.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DeleteExtras, ManyFilesAgainstALargeManifest) {
    // Half of 20000 files are listed, among 10000 entries that name nothing.
    Workspace ws;
    ASSERT_TRUE(mkdir_r(ws.path("root/d").c_str()));
    std::vector<std::string> entries;
    for (int i = 0; i < 20000; i++) {
        std::string name = "d/f" + std::to_string(i);
        copy_test::write_text(ws.path("root/" + name), "");
        if (i % 2 == 0)
            entries.push_back(name);
    }
    for (int i = 0; i < 10000; i++)
        entries.push_back("d/absent" + std::to_string(i));
    ListPtr manifest = manifest_of(entries);
    testing::internal::CaptureStderr();
    delete_extras(ws.path("root").c_str(), manifest.get());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(copy_test::list_files(ws.path("root")).size(), 10000u);
}

} // namespace
