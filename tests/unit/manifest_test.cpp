// The receiver's removal walk: exact comparison, empty directories, missing roots, and
// markers that scope the walk to the transferred trees.
#include "shared/array_list.h"
#include "shared/manifest.h"
#include "shared/manifest_index.h"
#include "shared/removal.h"
#include "shared/utils.h"
#include "support/copy_fixture.h"
#include "support/list_removal.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using corvane_test::TempTree;

// Pairs array_list_delete with unique_ptr, so a list is released even when a failed ASSERT leaves
// a test early.
struct ListDeleter {
    void operator()(ArrayList *l) const { array_list_delete(l); }
};
using ListPtr = std::unique_ptr<ArrayList, ListDeleter>;

// Builds a list that owns a heap copy of each entry, so it does not depend on the lifetime of the
// vector passed in. Failures are reported with EXPECT because ASSERT needs a function that returns
// void.
ListPtr manifest_of(const std::vector<std::string> &entries) {
    ListPtr list(array_list_create(std::free));
    for (const auto &e : entries)
        EXPECT_TRUE(array_list_add(list.get(), str_dup(e.c_str())));
    return list;
}

// Creates the file with its parent directories and writes its own relative path as content, which
// lets a test tell later that a file is still the original. A failed ASSERT here returns from this
// helper only; the calling test goes on.
void touch(const TempTree &ws, const std::string &rel) {
    std::string p = ws.path(rel);
    ASSERT_TRUE(mkdir_r(p.substr(0, p.rfind('/')).c_str()));
    copy_test::write_text(p, rel);
}

TEST(DeleteExtras, ComparesEntriesExactly) {
    TempTree ws;
    touch(ws, "root/a");
    touch(ws, "root/b");
    touch(ws, "root/c");
    touch(ws, "root/sub/d");
    // Only "sub/d" is spelled as the walk spells it. The other entries would reach a, b and c only
    // through normalising or ignoring case, so all three files must go.
    ListPtr manifest = manifest_of({"./a", "/b", "C", "sub/d", "sub/../c"});
    testing::internal::CaptureStderr();
    delete_extras(ws.path("root").c_str(), manifest.get());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(copy_test::list_files(ws.path("root")), std::vector<std::string>{"sub/d"});
    // The line carries the path relative to the root. Searching for substrings leaves the order of
    // the deletions open.
    EXPECT_NE(err.find("  Deleted: a\n"), std::string::npos);
    EXPECT_NE(err.find("  Deleted: b\n"), std::string::npos);
    EXPECT_NE(err.find("  Deleted: c\n"), std::string::npos);
}

// With nothing listed, the file z goes, and the directories it leaves empty go with it, up to and
// including the root. A root that does not exist must produce no message.
TEST(DeleteExtras, EmptyManifestRemovesRootAndMissingRootIsQuiet) {
    TempTree ws;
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
    TempTree ws;
    // The directory is made once here, so the loop can write its files without repeating that step
    // for each.
    ASSERT_TRUE(mkdir_r(ws.path("root/d").c_str()));
    std::vector<std::string> entries;
    for (int i = 0; i < 20000; i++) {
        std::string name = "d/f" + std::to_string(i);
        copy_test::write_text(ws.path("root/" + name), "");
        if (i % 2 == 0)
            entries.push_back(name);
    }
    // These names match no file on disk. They bring the manifest to 20000 entries, and only the
    // 10000 even-numbered ones protect a file.
    for (int i = 0; i < 10000; i++)
        entries.push_back("d/absent" + std::to_string(i));
    ListPtr manifest = manifest_of(entries);
    // Captured only to keep the messages about the removed files out of the test output; the text
    // is dropped.
    testing::internal::CaptureStderr();
    delete_extras(ws.path("root").c_str(), manifest.get());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(copy_test::list_files(ws.path("root")).size(), 10000u);
}

// Markers (entries ending in "/") limit the walk to the directories they name. The tree
// before each case: top, docs/a, docs/old, photos/p1, photos/sub/stale, and the links
// ln -> ../outside and photos/up -> .. (outside holds victim).
TEST(DeleteExtras, MarkersScopeTheWalk) {
    struct Case {
        const char *name;
        std::vector<std::string> manifest;
        std::vector<std::string> after;      // files and links beneath the root afterwards
        std::vector<std::string> empty_dirs; // directories that must remain, empty
        bool ok;                             // no marker refused, nothing failed
        unsigned long deleted;
    };
    // The result is compared as a vector, so this list and the others in the table must keep the
    // order that list_files returns.
    const std::vector<std::string> all = {"docs/a",           "docs/old",  "ln", "photos/p1",
                                          "photos/sub/stale", "photos/up", "top"};
    // The deleted count covers files and links, not directories: in the first case
    // photos/sub/stale and the link photos/up go, giving 2; in the nested case docs/old,
    // photos/p1, photos/up and photos/sub/stale give 4. A missing tree is no failure, while a
    // refused marker makes the result false even if another marker did its work.
    const Case cases[] = {
        {"one tree; its siblings stay",
         {"photos/p1", "photos/"},
         {"docs/a", "docs/old", "ln", "photos/p1", "top"},
         {},
         true,
         2},
        {"an empty source keeps its directory, empty",
         {"photos/"},
         {"docs/a", "docs/old", "ln", "top"},
         {"photos"},
         true,
         3},
        {"marker forms are normalised",
         {"./photos//sub/"},
         {"docs/a", "docs/old", "ln", "photos/p1", "photos/up", "top"},
         {"photos/sub"},
         true,
         1},
        {"a nested marker is kept inside an outer one",
         {"docs/a", "docs/", "photos/", "photos/sub/"},
         {"docs/a", "ln", "top"},
         {"photos/sub"},
         true,
         4},
        {"a missing tree removes nothing", {"nope/x/"}, all, {}, true, 0},
        {"the root marker walks everything and keeps the root", {"/"}, {}, {""}, true, 7},
        {"a marker through a link is refused", {"ln/", "photos/up/docs/"}, all, {}, false, 0},
        {"a marker that leaves the root is refused", {"../", "photos/../docs/"}, all, {}, false, 0},
        {"a marker naming a file is refused", {"top/"}, all, {}, false, 0},
        {"a refused marker leaves the others working",
         {"ln/", "photos/p1", "photos/"},
         {"docs/a", "docs/old", "ln", "photos/p1", "top"},
         {},
         false,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The walk changes the tree, so each case starts from a fresh one.
        TempTree ws;
        // Names that begin with "outside" are created beside the root, the others beneath it.
        for (const char *f :
             {"top", "docs/a", "docs/old", "photos/p1", "photos/sub/stale", "outside/victim"})
            touch(ws, std::string(std::strncmp(f, "outside", 7) == 0 ? "" : "root/") + f);
        // Both targets are relative to the directory holding the link: ln leads out of the root,
        // while photos/up leads back to the root itself. So "photos/up/docs/" would end at a
        // directory inside the root and is still refused, because a link lies on the way.
        ASSERT_EQ(symlink("../outside", ws.path("root/ln").c_str()), 0);
        ASSERT_EQ(symlink("..", ws.path("root/photos/up").c_str()), 0);
        ListPtr manifest = manifest_of(c.manifest);
        RemovalReport report;
        testing::internal::CaptureStderr();
        bool ok = delete_extras_keeping(ws.path("root").c_str(), manifest.get(), nullptr, &report);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << err;
        EXPECT_EQ(report.failures == 0, c.ok);
        EXPECT_EQ(report.deleted, c.deleted) << err;
        EXPECT_EQ(copy_test::list_files(ws.path("root")), c.after) << err;
        // An empty directory does not show in the list of files and links, so its presence is
        // checked by itself. The name "" stands for the root.
        for (const auto &d : c.empty_dirs) {
            struct stat st;
            EXPECT_EQ(lstat(ws.path("root/" + d).c_str(), &st), 0) << d;
        }
        // The content is what touch wrote, which shows that removing ln did not reach through the
        // link.
        EXPECT_EQ(copy_test::read_text(ws.path("outside/victim")), "outside/victim");
        if (!c.ok) {
            EXPECT_NE(err.find("Refusing the deletion marker"), std::string::npos) << err;
        }
    }
}

// Plain file entries alone keep the whole-root walk, and markers never count as files.
TEST(DeleteExtras, MarkersAreNeverFiles) {
    EXPECT_TRUE(manifest_entry_is_marker("src/"));
    EXPECT_TRUE(manifest_entry_is_marker("/"));
    EXPECT_FALSE(manifest_entry_is_marker("src"));
    EXPECT_FALSE(manifest_entry_is_marker(""));
    TempTree ws;
    touch(ws, "root/src/a");
    touch(ws, "root/other");
    ListPtr manifest = manifest_of({"src/a", "src/"});
    testing::internal::CaptureStderr();
    // Had "src/" scoped this walk, root/other would have survived; here it is removed like any
    // unlisted file.
    delete_extras_walk(ws.path("root").c_str(), "", manifest.get()); // markers ignored
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(copy_test::list_files(ws.path("root")), std::vector<std::string>{"src/a"});
}

// The index behind a received manifest, in memory and spilled to its temporary files,
// with hashes cut short so that many entries share one: a lookup is true exactly for the
// entries added.
// The files a session saved stay whatever the manifest says, also once their record has
// gone to temporary files (bounds lowered to 64 paths and 1 KiB): exactly the others go.
// A path recorded after a walk has looked paths up makes the next walk delete nothing.
TEST(SavedPaths, KeepExactlyTheSavedFilesInMemoryAndSpilled) {
    for (size_t records : {size_t{1} << 16, size_t{64}}) {
        SCOPED_TRACE(records);
        TempTree ws;
        ASSERT_TRUE(mkdir_r(ws.path("root/d").c_str()));
        std::unique_ptr<SavedPaths, void (*)(SavedPaths *)> saved(
            saved_paths_create(records, records == 64 ? 1024 : size_t{1} << 20),
            saved_paths_destroy);
        ASSERT_TRUE(saved);
        std::vector<std::string> kept;
        for (int i = 0; i < 3000; i++) {
            std::string name = "d/f" + std::to_string(i);
            copy_test::write_text(ws.path("root/" + name), "");
            if (i % 3 == 0) {
                // Recorded in the received forms; the walk looks them up in its own.
                saved_paths_add(saved.get(),
                                ((i % 2 ? "./d//f" : "d/f") + std::to_string(i)).c_str());
                kept.push_back(name);
            }
        }
        saved_paths_add(saved.get(), "d/f1/../f2"); // never saved: not kept
        ListPtr empty = manifest_of({});
        RemovalReport report;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(
            delete_extras_keeping(ws.path("root").c_str(), empty.get(), saved.get(), &report));
        testing::internal::GetCapturedStderr();
        std::vector<std::string> left = copy_test::list_files(ws.path("root"));
        std::sort(left.begin(), left.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(left, kept);
        EXPECT_EQ(report.deleted, 2000u);

        touch(ws, "root/late");
        saved_paths_add(saved.get(), "late");
        touch(ws, "root/extra");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(
            delete_extras_keeping(ws.path("root").c_str(), empty.get(), saved.get(), &report));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("nothing deleted"),
                  std::string::npos);
        EXPECT_EQ(copy_test::list_files(ws.path("root")).size(), kept.size() + 2);
    }
}

// The index behind a received manifest, in memory and spilled to its temporary files,
// with hashes cut short so that many entries share one: a lookup is true exactly for the
// entries added.
TEST(ManifestIndex, LookupsAreExactInMemoryAndSpilled) {
    struct Case {
        const char *name;
        size_t records; // index records held in memory
        size_t bytes;   // entry bytes held in memory (at least 64 KiB)
        uint64_t mask;  // bits of the hash kept
        int count;      // entries added
        bool spilled;
    };
    // A mask of 0xf leaves 16 hash values for 3000 entries, and a mask of 0 gives every entry the
    // same one, so a correct answer then has to come from comparing the entries themselves.
    const Case cases[] = {
        {"in memory", MANIFEST_MEMORY_RECORDS, MANIFEST_MEMORY_BYTES, ~uint64_t{0}, 20000, false},
        {"entries spilled", MANIFEST_MEMORY_RECORDS, 65536, ~uint64_t{0}, 20000, true},
        {"index spilled in many runs", 700, MANIFEST_MEMORY_BYTES, ~uint64_t{0}, 20000, true},
        {"both spilled, sixteen hashes", 1000, 4096, 0xf, 3000, true},
        {"in memory, one hash", MANIFEST_MEMORY_RECORDS, MANIFEST_MEMORY_BYTES, 0, 600, false},
        {"both spilled, one hash", 100, 1000, 0, 600, true},
        {"empty", MANIFEST_MEMORY_RECORDS, MANIFEST_MEMORY_BYTES, ~uint64_t{0}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManifestIndex index(c.records, c.bytes, c.mask);
        std::vector<std::string> added;
        // For example, 97 gives 98 times "x" and then "97", and 98 gives "dir7/f98". The number at
        // the end keeps all entries distinct.
        for (int i = 0; i < c.count; i++) {
            // Short paths, and every 97th up to 300 bytes long; none holds a "~".
            std::string entry = i % 97 == 0
                                    ? std::string(1 + i % 300, 'x') + std::to_string(i)
                                    : "dir" + std::to_string(i % 13) + "/f" + std::to_string(i);
            added.push_back(entry);
            ASSERT_TRUE(index.add(entry.data(), entry.size()));
        }
        // A duplicate is accepted and counted: size() reports additions, not distinct entries,
        // hence the extra one expected below.
        if (c.count > 0) { // the first entry twice
            ASSERT_TRUE(index.add(added[0].data(), added[0].size()));
        }
        // The index is sealed after the last add and before the first lookup.
        ASSERT_TRUE(index.seal());
        EXPECT_EQ(index.spilled(), c.spilled);
        EXPECT_EQ(index.size(), static_cast<uint64_t>(c.count + (c.count > 0 ? 1 : 0)));
        for (const std::string &entry : added) {
            ASSERT_TRUE(index.contains(entry)) << entry;
        }
        for (int i = 0; i < c.count; i += 7) {
            const std::string &entry = added[static_cast<size_t>(i)];
            // Near misses of a real entry: longer at either end, the same length with another last
            // byte, and the marker form. None was added, since no entry holds "~" or ends in "/".
            for (const std::string &absent :
                 {entry + "~", "~" + entry, entry.substr(0, entry.size() - 1) + "~", entry + "/"}) {
                EXPECT_FALSE(index.contains(absent)) << absent;
            }
        }
        // Looks like a real entry, but the numbers added stop at count - 1.
        EXPECT_FALSE(index.contains("dir1/f" + std::to_string(c.count + 1)));
        EXPECT_FALSE(index.contains(""));
    }
}

// Targets of this process's descriptors that lie below dir (unnamed files show as
// "<dir>/#<inode> (deleted)").
std::vector<std::string> descriptors_below(const std::string &dir) {
    std::vector<std::string> found;
    for (int fd = 0; fd < 1024; fd++) {
        char target[4096];
        ssize_t n =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0)
            found.emplace_back(target, static_cast<size_t>(n));
    }
    return found;
}

// Told where the data goes, the index spills into that directory (created when missing),
// never into $TMPDIR, and leaves no name there; past its bound it fails, saying so, and
// keeps nothing more.
TEST(ManifestIndex, SpillsBesideTheDataWithinItsBound) {
    TempTree ws;
    std::string root = ws.path("receive/root");
    const char *old_tmpdir = std::getenv("TMPDIR");
    std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
    setenv("TMPDIR", ws.path("no such dir").c_str(), 1);
    {
        ManifestIndex index(100, 1000);
        ASSERT_TRUE(index.spill_beside(root.c_str()));
        for (int i = 0; i < 3000; i++) {
            std::string entry = "d/f" + std::to_string(i);
            ASSERT_TRUE(index.add(entry.data(), entry.size()));
        }
        ASSERT_TRUE(index.seal());
        EXPECT_TRUE(index.spilled());
        EXPECT_TRUE(index.contains("d/f2999"));
        EXPECT_FALSE(index.contains("d/f3000"));
        std::vector<std::string> spills = descriptors_below(root);
        EXPECT_GE(spills.size(), 2u);
        EXPECT_EQ(copy_test::list_files(root), std::vector<std::string>());
    }
    EXPECT_EQ(descriptors_below(root), std::vector<std::string>());

    // 3000 entries of about 8 bytes need some 60 KiB of temporary files (more with the
    // sorted index): a bound of 32 KiB is met part way.
    ManifestIndex bounded(100, 1000);
    ASSERT_TRUE(bounded.spill_beside(root.c_str(), 32 << 10));
    testing::internal::CaptureStderr();
    bool all_added = true;
    for (int i = 0; i < 3000 && all_added; i++) {
        std::string entry = "d/f" + std::to_string(i);
        all_added = bounded.add(entry.data(), entry.size());
    }
    EXPECT_FALSE(all_added && bounded.seal());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Cannot keep the manifest: it needs more than 32768 bytes of temporary files "
                 "beside the receive root"),
        std::string::npos)
        << err;
    EXPECT_FALSE(bounded.add("x", 1));

    // Without a place of its own it goes to $TMPDIR, which here cannot be used.
    ManifestIndex elsewhere(100, 1000);
    testing::internal::CaptureStderr();
    bool spilled = true;
    for (int i = 0; i < 3000 && spilled; i++) {
        std::string entry = "d/f" + std::to_string(i);
        spilled = elsewhere.add(entry.data(), entry.size());
    }
    (void)testing::internal::GetCapturedStderr();
    EXPECT_FALSE(spilled);
    if (old_tmpdir)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

} // namespace
