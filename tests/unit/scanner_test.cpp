// The directory scanner: walk order, chunk budget, filters, paths, links and special
// files, the manifest it records; and the name patterns it uses.
#include "shared/scanner.h"

#include "shared/array_list.h"
#include "shared/chunk.h"
#include "shared/file_send.h"
#include "shared/utils.h"
#include "support/copy_fixture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;

// Lets a unique_ptr own an ArrayList, so a manifest is released even when a failed ASSERT returns
// from the test early.
struct ListDeleter {
    void operator()(ArrayList *l) const { array_list_delete(l); }
};

// What one walk handed out, as plain copies: one inner vector per chunk in the order received,
// holding path and size. Nothing here points into a chunk, so it stays valid after the chunks are
// destroyed.
struct Walked {
    std::vector<std::vector<std::pair<std::string, uint64_t>>> chunks;
    // Flattens the chunks but keeps the order of the walk, which the breadth-first test depends
    // on.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto &c : chunks)
            for (const auto &f : c)
                out.push_back(f.first);
        return out;
    }
    // For tests that compare the whole set of files and should not depend on the order in which
    // they were met. Expected lists must therefore be written in sorted order.
    std::vector<std::string> sorted_paths() const {
        auto p = paths();
        std::sort(p.begin(), p.end());
        return p;
    }
};

// Scanner settings with nothing filtered by default. A zero chunk_size stands for the scanner's
// default budget, and zero for max_size or min_size sets no limit.
struct Options {
    uint64_t chunk_size = 0;
    std::vector<std::string> exclude, include;
    uint64_t max_size = 0, min_size = 0;
    bool use_metadata = false;
};

// Runs a scanner from creation to its end and checks on the way what holds for each chunk. The
// caller keeps ownership of manifest, which may be null for a walk that records none; complete is
// written only if the scanner could be created.
Walked walk(const std::string &root, const Options &o = {}, ArrayList *manifest = nullptr,
            bool *complete = nullptr) {
    // The scanner takes arrays of char *, so the patterns are copied to have writable storage. The
    // copies must not be resized once their data() pointers are taken, and being declared before
    // the scanner they are destroyed after it.
    std::vector<std::string> ex = o.exclude, in = o.include;
    std::vector<char *> exp, inp;
    for (auto &s : ex)
        exp.push_back(s.data());
    for (auto &s : in)
        inp.push_back(s.data());
    DirectoryScannerPtr scanner(directory_scanner_create(
        root.c_str(), o.use_metadata, o.chunk_size, exp.data(), static_cast<int>(exp.size()),
        inp.data(), static_cast<int>(inp.size()), o.max_size, o.min_size));
    EXPECT_TRUE(scanner);
    Walked w;
    // EXPECT_TRUE does not stop the function, and ASSERT cannot be used in one that returns a
    // value, so a null scanner is turned away here before it is used.
    if (!scanner)
        return w;
    // Has to come before the first call of directory_scanner_next, so that the names met from the
    // first directory on are recorded.
    directory_scanner_set_manifest(scanner.get(), manifest);
    while (Chunk *chunk = directory_scanner_next(scanner.get())) {
        // The end of the walk is told by a null chunk, so an empty one is never expected.
        EXPECT_GT(chunk->element_count, 0);
        std::vector<std::pair<std::string, uint64_t>> files;
        for (int i = 0; i < chunk->element_count; i++) {
            // The path is copied into a string here because chunk_destroy below ends the life of
            // the item.
            files.emplace_back(chunk->items[i]->path, chunk->items[i]->size);
            EXPECT_EQ(chunk->items[i]->content.kind, FILE_CONTENT_NONE); // nothing is read
            // Metadata has to be there exactly when it was asked for, so both a missing and an
            // unasked one fail.
            EXPECT_EQ(chunk->items[i]->metadata != nullptr, o.use_metadata);
        }
        w.chunks.push_back(files);
        chunk_destroy(chunk);
    }
    EXPECT_EQ(directory_scanner_next(scanner.get()), nullptr); // stays over
    // Asked after the loop has drained the scanner, since a directory that fails late in the walk
    // can still make it incomplete.
    if (complete)
        *complete = directory_scanner_complete(scanner.get());
    return w;
}

// Creates a file of size bytes at rel, with any parent directories it needs. A failed ASSERT
// returns from this helper only; the calling test is marked failed but runs on.
void file(const TempTree &ws, const std::string &rel, size_t size) {
    std::string p = ws.path(rel);
    ASSERT_TRUE(mkdir_r(p.substr(0, p.rfind('/')).c_str()));
    copy_test::write_text(p, std::string(size, 'x'));
}

TEST(Scanner, EmptyAndMissingRoots) {
    TempTree ws;
    mkdir(ws.path("empty").c_str(), 0755);
    bool complete = false;
    // An empty root and a missing one both give no chunks. The complete flag is what tells them
    // apart, so a caller cannot judge by the file count.
    EXPECT_TRUE(walk(ws.path("empty"), {}, nullptr, &complete).chunks.empty());
    EXPECT_TRUE(complete);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(walk(ws.path("missing"), {}, nullptr, &complete).chunks.empty());
    std::string err = testing::internal::GetCapturedStderr();
    // The flag was left true by the walk of the empty root, so false here shows that the second
    // walk really wrote it.
    EXPECT_FALSE(complete);
    EXPECT_NE(err.find("Could not open directory: No such file or directory\n"), std::string::npos);
}

TEST(Scanner, BreadthFirstWithPlainPaths) {
    TempTree ws;
    file(ws, "t/top", 1);
    file(ws, "t/d/mid", 1);
    file(ws, "t/d/e/low", 1);
    file(ws, "t/f/mid2", 1);
    // Five spellings of one directory: a trailing slash, doubled slashes and "." components must
    // leave no trace in the paths handed out.
    for (const char *root : {"t", "t/", "./t", "t//", "./t/./"}) {
        SCOPED_TRACE(root);
        std::vector<std::string> p =
            walk(ws.root() + "/" + root).paths(); // an absolute root stays absolute
        ASSERT_EQ(p.size(), 4u);
        // top is the one file directly in the root and low the one deepest down, so breadth-first
        // order fixes the first and last places. The two in between lie at the same depth in d and
        // f, and their order is left open.
        EXPECT_EQ(p[0], ws.path("t/top"));
        EXPECT_EQ(p[3], ws.path("t/d/e/low"));
    }
    // A relative root stays relative; "." gives bare names.
    ASSERT_EQ(chdir(ws.path("t").c_str()), 0);
    EXPECT_EQ(walk(".").sorted_paths(),
              (std::vector<std::string>{"d/e/low", "d/mid", "f/mid2", "top"}));
    EXPECT_EQ(walk("./d/").sorted_paths(), (std::vector<std::string>{"d/e/low", "d/mid"}));
    // The working directory belongs to the whole process. Leaving the temporary tree keeps later
    // tests from starting in a directory that has been removed.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Scanner, ChunkBudget) {
    struct Case {
        const char *name;
        uint64_t chunk_size;
        std::vector<size_t> sizes;
        size_t chunks;
    };
    // In the first case 60 + 50 = 110 passes 100 and closes a chunk, and 10 starts the second; the
    // count of two needs 10 to come last, as 60 + 10 + 50 would fit one chunk. Four empty files
    // total 0, which never passes a budget of 1. A 500-byte file under a budget of 10 is handed
    // out whole, not split or dropped.
    const Case cases[] = {
        {"60 50 10 with budget 100", 100, {60, 50, 10}, 2},
        {"budget 0 is 10 MiB", 0, {60, 50, 10, 4000}, 1},
        {"empty files never close a chunk", 1, {0, 0, 0, 0}, 1},
        {"a file above the budget", 10, {500}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        for (size_t i = 0; i < c.sizes.size(); i++)
            file(ws, "r/f" + std::to_string(i), c.sizes[i]);
        Options o;
        o.chunk_size = c.chunk_size;
        Walked w = walk(ws.path("r"), o);
        ASSERT_EQ(w.chunks.size(), c.chunks);
        // The scanner reads 0 as 10 MiB, so the checks below have to use that number and not the 0
        // that was passed.
        uint64_t budget = c.chunk_size ? c.chunk_size : 10485760;
        for (size_t i = 0; i < w.chunks.size(); i++) {
            uint64_t total = 0;
            for (const auto &f : w.chunks[i])
                total += f.second;
            // Only the file that carries the total past the budget closes a chunk.
            EXPECT_LE(total - w.chunks[i].back().second, budget);
            // The last chunk is closed by the end of the walk and may be below the budget; each
            // earlier one must have passed it. With 60 and 50 the total is 110, above 100, while
            // the total without the last file is 60.
            if (i + 1 < w.chunks.size()) {
                EXPECT_GT(total, budget);
            }
        }
    }
}

TEST(Scanner, FiltersByNameAndSize) {
    struct Case {
        const char *name;
        Options options;
        std::vector<std::string> offered;
    };
    // The pattern also fits the directory name cache.tmp, but a plain pattern tests file names
    // only, so cache.tmp/kept.txt is still offered.
    Options exclude_tmp;
    exclude_tmp.exclude = {"*.tmp"};
    // test.log fits both lists and is not offered: an exclude wins over an include.
    Options include_log;
    include_log.include = {"*.log"};
    include_log.exclude = {"test*"};
    // The files of 5 and 10 bytes sit exactly on the limits and pass; README with 4 bytes and
    // eleven with 11 fall just outside.
    Options sizes;
    sizes.max_size = 10;
    sizes.min_size = 5;
    const Case cases[] = {
        {"exclude at every depth, directories still walked",
         exclude_tmp,
         {"README", "cache.tmp/kept.txt", "main.log", "sub/eleven", "sub/ten", "test.log"}},
        {"include with exclude", include_log, {"main.log"}},
        {"size limits inclusive", sizes, {"cache.tmp/kept.txt", "sub/ten"}},
        {"no filters",
         Options{},
         {"README", "cache.tmp/kept.txt", "cache.tmp/x.tmp", "main.log", "sub/eleven", "sub/ten",
          "sub/x.tmp", "test.log", "x.tmp"}},
    };
    TempTree ws;
    file(ws, "r/x.tmp", 1);
    file(ws, "r/sub/x.tmp", 1);
    file(ws, "r/cache.tmp/x.tmp", 1);
    file(ws, "r/cache.tmp/kept.txt", 5);
    file(ws, "r/test.log", 1);
    file(ws, "r/main.log", 1);
    file(ws, "r/README", 4);
    file(ws, "r/sub/ten", 10);
    file(ws, "r/sub/eleven", 11);
    // Walking "." from inside r gives bare relative paths, so the expected lists need not name the
    // temporary directory.
    ASSERT_EQ(chdir(ws.path("r").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The list frees its entries with free, so the names the scanner adds belong to the list
        // and go with it.
        std::unique_ptr<ArrayList, ListDeleter> manifest(array_list_create(std::free));
        bool complete = false;
        EXPECT_EQ(walk(".", c.options, manifest.get(), &complete).sorted_paths(), c.offered);
        EXPECT_TRUE(complete);
        // The manifest names every file met, whether or not a filter left it out.
        std::vector<std::string> entries;
        for (int i = 0; i < manifest->size; i++)
            entries.emplace_back(static_cast<const char *>(manifest->items[i]));
        std::sort(entries.begin(), entries.end());
        // Nine files were created above, and the count has to stay nine whichever filter is in
        // use.
        EXPECT_EQ(entries.size(), 9u);
    }
    ASSERT_EQ(chdir("/"), 0);
}

// Directory patterns (a trailing "/") leave directories out of the walk; patterns with a
// "/" elsewhere match the path below the root; plain ones keep matching names only.
TEST(Scanner, DirectoryAndPathPatterns) {
    struct Case {
        const char *name;
        std::vector<std::string> exclude, include;
        std::vector<std::string> offered;
    };
    // Names chosen to differ in one point each: .git is a directory while git/.git is a plain
    // file, and cache and dir/file exist both at the root and below sub. The order is the sorted
    // one, as the walk's result is sorted before it is compared.
    const std::vector<std::string> all{".git/HEAD",    ".git/objects/o1", "a.tmp",    "cache/c",
                                       "dir/file",     "dir/other",       "git/.git", "sub/cache/c",
                                       "sub/dir/file", "sub/x.tmp"};
    const Case cases[] = {
        {".git/ at any depth",
         {".git/"},
         {},
         {"a.tmp", "cache/c", "dir/file", "dir/other", "git/.git", "sub/cache/c", "sub/dir/file",
          "sub/x.tmp"}},
        {"plain .git still names files only",
         {".git"},
         {},
         {".git/HEAD", ".git/objects/o1", "a.tmp", "cache/c", "dir/file", "dir/other",
          "sub/cache/c", "sub/dir/file", "sub/x.tmp"}},
        {"cache/ at every depth",
         {"cache/"},
         {},
         {".git/HEAD", ".git/objects/o1", "a.tmp", "dir/file", "dir/other", "git/.git",
          "sub/dir/file", "sub/x.tmp"}},
        {"a directory path",
         {"sub/cache/"},
         {},
         {".git/HEAD", ".git/objects/o1", "a.tmp", "cache/c", "dir/file", "dir/other", "git/.git",
          "sub/dir/file", "sub/x.tmp"}},
        {"dir/file below the root only",
         {"dir/file"},
         {},
         {".git/HEAD", ".git/objects/o1", "a.tmp", "cache/c", "dir/other", "git/.git",
          "sub/cache/c", "sub/dir/file", "sub/x.tmp"}},
        {"a leading / anchors nothing more",
         {"/dir/file"},
         {},
         {".git/HEAD", ".git/objects/o1", "a.tmp", "cache/c", "dir/other", "git/.git",
          "sub/cache/c", "sub/dir/file", "sub/x.tmp"}},
        {"*.tmp as before",
         {"*.tmp"},
         {},
         {".git/HEAD", ".git/objects/o1", "cache/c", "dir/file", "dir/other", "git/.git",
          "sub/cache/c", "sub/dir/file"}},
        {"* stays within a component",
         {"*/file"},
         {},
         {".git/HEAD", ".git/objects/o1", "a.tmp", "cache/c", "dir/other", "git/.git",
          "sub/cache/c", "sub/dir/file", "sub/x.tmp"}},
        {"include by path", {}, {"sub/*"}, {"sub/x.tmp"}},
    };
    TempTree ws;
    for (const std::string &f : all)
        file(ws, "r/" + f, 1);
    // Both spellings hand out paths beginning with "r/", yet the patterns are matched against the
    // part after it: "dir/file" has to fit r/dir/file.
    for (const char *root : {"r", "./r/"}) {
        ASSERT_EQ(chdir(ws.root().c_str()), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " from " + root);
            Options o;
            o.exclude = c.exclude;
            o.include = c.include;
            std::vector<std::string> expected;
            // Adding the same prefix to each name keeps the list sorted, so it can be compared
            // directly.
            for (const std::string &f : c.offered)
                expected.push_back("r/" + f);
            // Without a manifest nothing beneath an excluded directory is read; with one,
            // its files are named there, so that --delete keeps the receiver's copies.
            EXPECT_EQ(walk(root, o).sorted_paths(), expected);
            std::unique_ptr<ArrayList, ListDeleter> manifest(array_list_create(std::free));
            bool complete = false;
            EXPECT_EQ(walk(root, o, manifest.get(), &complete).sorted_paths(), expected);
            EXPECT_TRUE(complete);
            EXPECT_EQ(manifest->size, static_cast<int>(all.size()));
        }
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Scanner, LinksAndSpecialFiles) {
    TempTree ws;
    file(ws, "r/a/f", 3);
    ASSERT_EQ(symlink("..", ws.path("r/a/up").c_str()), 0);   // back to r
    ASSERT_EQ(symlink(".", ws.path("r/a/self").c_str()), 0);  // to a itself
    ASSERT_EQ(symlink("a", ws.path("r/alias").c_str()), 0);   // elsewhere: walked
    ASSERT_EQ(symlink("a/f", ws.path("r/flink").c_str()), 0); // a file link: offered
    ASSERT_EQ(symlink("nowhere", ws.path("r/dangling").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, so the walk has to leave
    // it out without waiting on it.
    ASSERT_EQ(mkfifo(ws.path("r/fifo").c_str(), 0644), 0);
    std::unique_ptr<ArrayList, ListDeleter> manifest(array_list_create(std::free));
    bool complete = false;
    testing::internal::CaptureStderr();
    Walked w = walk(ws.path("r"), {}, manifest.get(), &complete);
    std::string err = testing::internal::GetCapturedStderr();
    // Skipped loops, a dangling link and a special file are not failures to read the tree, so the
    // walk still counts as complete.
    EXPECT_TRUE(complete);
    std::string r = ws.path("r");
    // The file a/f is offered three times: by its own name, through the directory link alias and
    // through the file link flink. The links up and self are met again beneath alias and must be
    // left out there too, or the list would be longer.
    EXPECT_EQ(w.sorted_paths(),
              (std::vector<std::string>{r + "/a/f", r + "/alias/f", r + "/flink"}));
    EXPECT_NE(err.find("Skipping " + r + "/a/up: it leads back"), std::string::npos) << err;
    EXPECT_NE(err.find("Skipping " + r + "/a/self: it leads back"), std::string::npos) << err;
    EXPECT_NE(err.find("Skipping " + r + "/fifo: not a regular file"), std::string::npos) << err;
    // The FIFO exists in the source, so a receiver copy of that name is kept.
    bool fifo_listed = false;
    // The manifest stores names without the leading "/" of an absolute root, hence substr(1) on
    // the expected path.
    for (int i = 0; i < manifest->size; i++)
        fifo_listed |=
            std::string(static_cast<const char *>(manifest->items[i])) == (r + "/fifo").substr(1);
    EXPECT_TRUE(fifo_listed);
}

// Every record carries what the scan saw at its name; the sender's opener gives exactly
// that file, refuses anything else that stands there by then, and describes the file it
// opened.
TEST(Scanner, TheSenderOpensWhatTheScanSaw) {
    TempTree ws;
    file(ws, "r/a/f", 3);
    file(ws, "r/a/g", 4);
    file(ws, "r/a/h", 5);
    file(ws, "r/b/k", 6);
    ASSERT_EQ(symlink("a/f", ws.path("r/flink").c_str()), 0);
    // The whole sequence runs once per link mode on the same tree, so each pass has to leave the
    // tree as the next one needs it.
    for (bool links : {false, true}) {
        SCOPED_TRACE(links ? "-l" : "links followed");
        std::unique_ptr<DirectoryScanner, DirectoryScannerDeleter> scanner(
            directory_scanner_create(ws.path("r").c_str(), true, 0, nullptr, 0, nullptr, 0, 0, 0));
        ASSERT_TRUE(scanner);
        directory_scanner_set_tree(scanner.get(), false, links, nullptr);
        std::vector<FilePtr> files;
        while (Chunk *chunk = directory_scanner_next(scanner.get())) {
            for (int i = 0; i < chunk->element_count; i++) {
                // Takes the record over from its chunk. The slot must then be nulled, or
                // chunk_destroy would free a File that the vector also owns.
                files.emplace_back(chunk->items[i]);
                chunk->items[i] = nullptr;
            }
            chunk_destroy(chunk);
        }
        // Returns a borrowed pointer that stays valid as long as files does, or null when the scan
        // offered no such path.
        auto find = [&](const std::string &rel) -> File * {
            for (auto &f : files)
                if (f->path == ws.path(rel))
                    return f.get();
            return nullptr;
        };
        File *f = find("r/a/f");
        File *flink = find("r/flink");
        ASSERT_NE(f, nullptr);
        struct stat f_st, dir_st;
        ASSERT_EQ(0, stat(ws.path("r/a/f").c_str(), &f_st));
        ASSERT_EQ(0, stat(ws.path("r/a").c_str(), &dir_st));
        // The record identifies the file by its inode and that of the directory holding it, and
        // both must agree with what stat reports for the names.
        EXPECT_TRUE(f->origin.known);
        EXPECT_FALSE(f->origin.through_link);
        EXPECT_EQ(f->origin.no_links, links);
        EXPECT_EQ(f->origin.ino, f_st.st_ino);
        EXPECT_EQ(f->origin.dir_ino, dir_st.st_ino);
        if (links) {
            // A link record: nothing to open.
            ASSERT_NE(flink, nullptr);
            EXPECT_FALSE(flink->origin.known);
        } else {
            // Followed once: the record is the target's.
            ASSERT_NE(flink, nullptr);
            EXPECT_TRUE(flink->origin.through_link);
            EXPECT_EQ(flink->origin.ino, f_st.st_ino);
        }

        UniqueFd fd;
        uint64_t size_now = 0;
        // Opened as scanned, with the opened file's metadata.
        ASSERT_EQ(0, chmod(ws.path("r/a/f").c_str(), 0604));
        ASSERT_EQ(file_open_content(f, "open", &fd, &size_now), FILE_OPEN_OK);
        EXPECT_EQ(size_now, 3u);
        // The mask drops the file type bits and leaves the permissions to compare.
        EXPECT_EQ(f->metadata->mode & 07777, 0604u);
        if (!links) {
            EXPECT_EQ(file_open_content(flink, "open", &fd, &size_now), FILE_OPEN_OK);
        }
        ASSERT_EQ(0, chmod(ws.path("r/a/f").c_str(), 0644));

        // Another file, a link, or another directory at the scanned names.
        struct Case {
            const char *name;
            const char *rel;
            // change alters the tree between scan and open, and undo puts the scanned files back
            // before the next case runs.
            std::function<void()> change;
            std::function<void()> undo;
        };
        const std::string g = ws.path("r/a/g");
        const std::string h = ws.path("r/a/h");
        const Case cases[] = {
            {"replaced by another file", "r/a/g",
             [&] {
                 // The new file is written beside the old one and renamed over it. Both exist at
                 // the same moment, so their inodes differ, while the name and the size of four
                 // bytes stay the same: the size alone would not show the change.
                 copy_test::write_text(g + ".new", "gggg");
                 ASSERT_EQ(0, rename((g + ".new").c_str(), g.c_str()));
             },
             [] {}},
            {"replaced by a link", "r/a/h",
             [&] {
                 // A rename keeps the inode, so undo can bring back the very file that was
                 // scanned. The link points at a readable regular file, which an opener that
                 // followed it would open without any error.
                 ASSERT_EQ(0, rename(h.c_str(), (h + ".old").c_str()));
                 ASSERT_EQ(0, symlink(ws.path("r/b/k").c_str(), h.c_str()));
             },
             [&] {
                 ASSERT_EQ(0, unlink(h.c_str()));
                 ASSERT_EQ(0, rename((h + ".old").c_str(), h.c_str()));
             }},
            {"its directory replaced by a link to one with the same name", "r/b/k",
             [&] {
                 // The path r/b/k still leads to a regular file with the same name and size; what
                 // differs is the directory it is reached through.
                 file(ws, "elsewhere/k", 6);
                 ASSERT_EQ(0, rename(ws.path("r/b").c_str(), ws.path("r/b.old").c_str()));
                 ASSERT_EQ(0, symlink(ws.path("elsewhere").c_str(), ws.path("r/b").c_str()));
             },
             [&] {
                 ASSERT_EQ(0, unlink(ws.path("r/b").c_str()));
                 ASSERT_EQ(0, rename(ws.path("r/b.old").c_str(), ws.path("r/b").c_str()));
             }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            File *record = find(c.rel);
            ASSERT_NE(record, nullptr);
            c.change();
            // A capture has to be ended by GetCapturedStderr before another may begin, so it
            // encloses just the one call.
            testing::internal::CaptureStderr();
            EXPECT_EQ(file_open_content(record, "open", &fd, &size_now), FILE_OPEN_CHANGED);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(record->path + std::string(" changed since the scan")),
                      std::string::npos)
                << err;
            c.undo();
        }
        // The next scan sees the file that is there now.
        ASSERT_EQ(0, unlink(g.c_str()));
        file(ws, "r/a/g", 4);
    }
}

// A directory queued by the walk and replaced by a link (to the very same directory)
// before it is read is left out as changed since the scan, and the walk is incomplete.
TEST(Scanner, QueuedDirectoryReplacedByALinkIsNotRead) {
    for (bool links : {false, true}) {
        SCOPED_TRACE(links ? "-l" : "links followed");
        TempTree ws;
        const int count = 12;
        for (int i = 0; i < count; i++)
            file(ws, "r/d" + std::to_string(i) + "/f", 2);
        std::unique_ptr<DirectoryScanner, DirectoryScannerDeleter> scanner(
            directory_scanner_create(ws.path("r").c_str(), false, 1, nullptr, 0, nullptr, 0, 0, 0));
        ASSERT_TRUE(scanner);
        directory_scanner_set_tree(scanner.get(), false, links, nullptr);
        // The budget of one byte hands out one file a chunk: r has been read, and one of
        // its directories.
        Chunk *first = directory_scanner_next(scanner.get());
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->element_count, 1);
        // The test does not assume which directory is read first; it takes the name from the first
        // file handed out, copied before the chunk is destroyed.
        std::string read_first = first->items[0]->path;
        chunk_destroy(first);
        for (int i = 0; i < count; i++) {
            std::string d = ws.path("r/d" + std::to_string(i));
            // This directory has already been read, so replacing it would test nothing. The other
            // eleven are still waiting in the queue.
            if (read_first == d + "/f")
                continue;
            // The link leads back to the directory the scan queued, so following the name would
            // find the same inode. The change shows only when the name itself is seen to be a
            // link.
            ASSERT_EQ(0, rename(d.c_str(), (d + ".old").c_str()));
            ASSERT_EQ(0, symlink((d + ".old").c_str(), d.c_str()));
        }
        testing::internal::CaptureStderr();
        // Must stay 0: the queued names are now links, and r was read before the ".old" names were
        // added to it, so those are not walked either.
        int later = 0;
        while (Chunk *chunk = directory_scanner_next(scanner.get())) {
            later += chunk->element_count;
            chunk_destroy(chunk);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(later, 0);
        EXPECT_FALSE(directory_scanner_complete(scanner.get()));
        // Appended, not "literal" + std::string, which gcc 12 flags with -Wrestrict.
        const std::string changed = std::string("d")
                                        .append(read_first == ws.path("r/d0/f") ? "1" : "0")
                                        .append(" changed since the scan");
        // Looks for the message of d0, or of d1 when d0 was the one read first, so the name
        // searched for is one that was replaced.
        EXPECT_NE(err.find(changed), std::string::npos) << err;
    }
}

// Descriptors stay flat however deep the tree: a walk of a chain of 1500 directories
// completes under a limit of 32 open descriptors, with links followed and with -l.
TEST(Scanner, DeepTreeUnderASmallDescriptorLimit) {
    TempTree ws;
    constexpr int DEPTH = 1500;
    ASSERT_EQ(0, mkdir(ws.path("r").c_str(), 0755));
    {
        // Each level is created relative to the descriptor of the one above. openat runs before
        // reset closes the old descriptor, so building the chain needs no more than a few at a
        // time.
        UniqueFd dir(open(ws.path("r").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.ok());
        for (int i = 0; i < DEPTH; i++) {
            // One file halfway down, 750 levels below r, and one at level 1499: finding both shows
            // that the walk went on through the depth and did not stop early.
            if (i == DEPTH / 2 || i == DEPTH - 1) {
                int fd = openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                close(fd);
            }
            ASSERT_EQ(0, mkdirat(dir.get(), "d", 0755));
            dir.reset(openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(dir.ok());
        }
    }
    for (bool links : {false, true}) {
        SCOPED_TRACE(links ? "-l" : "links followed");
        // The limit is set in a child process, because lowering it here would also bind the tests
        // that follow.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Soft and hard limit are both 32, and descriptors inherited from the test program
            // take up part of that.
            struct rlimit limit {
                32, 32
            };
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(10);
            // A raw pointer destroyed by hand: _exit runs no destructors, so a smart pointer would
            // not release the scanner in the child.
            DirectoryScanner *scanner = directory_scanner_create(ws.path("r").c_str(), false, 0,
                                                                 nullptr, 0, nullptr, 0, 0, 0);
            if (!scanner)
                _exit(11);
            directory_scanner_set_tree(scanner, false, links, nullptr);
            int found = 0;
            while (Chunk *chunk = directory_scanner_next(scanner)) {
                found += chunk->element_count;
                chunk_destroy(chunk);
            }
            bool complete = directory_scanner_complete(scanner);
            directory_scanner_destroy(scanner);
            // _exit also keeps the child from running the destructor of ws, which belongs to the
            // parent's tree. The codes tell the stages apart: 10 for the limit, 11 for creating
            // the scanner, 12 for an incomplete walk or a wrong file count.
            _exit(complete && found == 2 ? 0 : 12);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // False when a signal ended the child, for example after a crash; the exit code has a
        // meaning only if this holds.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(Scanner, NormalizeRoot) {
    struct Case {
        const char *in, *out;
        bool dotdot;
    };
    // Empty and "." components go, but ".." stays: where a is a link, a/../b need not be b. The
    // flag is raised by a whole component "..", so "..a/b.." leaves it false. A root made up of
    // dots alone becomes "." and an empty one stays empty.
    const Case cases[] = {
        {"src", "src", false},
        {"src/", "src", false},
        {"./src", "src", false},
        {"src//sub", "src/sub", false},
        {"./src/./sub/.", "src/sub", false},
        {".", ".", false},
        {"./", ".", false},
        {"", "", false},
        {"/", "/", false},
        {"//data//", "/data", false},
        {"/./x", "/x", false},
        {"..", "..", true},
        {"a/../b", "a/../b", true},
        {"..a/b..", "..a/b..", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Starts as the opposite of the expected value, so a call that left the flag unwritten
        // would fail the comparison.
        bool dotdot = !c.dotdot;
        char *out = directory_scanner_normalize_root(c.in, &dotdot);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(dotdot, c.dotdot);
        // The normalized path is a new string that the caller has to release with free.
        std::free(out);
    }
}

TEST(GlobMatch, Patterns) {
    struct Case {
        const char *pattern, *str;
        bool match;
    };
    // The pattern has to cover the whole string, so "*.log" fits ".log" with an empty star but not
    // "a.log.1". Neither "*" nor "?" matches a slash, brackets are ordinary characters and case
    // counts. The last case has many stars and no final b to find: a matcher that tried every
    // split would take very long before saying no.
    const Case cases[] = {
        {"a*b*c", "abbc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "acb", false},
        {"*", "", true},
        {"?", "", false},
        {"?", "x", true},
        {"a/*", "a/b/c", false},
        {"a/*", "a/b", true},
        {"*.log", "a.log", true},
        {"*.log", ".log", true},
        {"*.log", "a.log.1", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "a/b", false},
        {"?", "/", false},
        {"ABC", "abc", false},
        {"[a]", "[a]", true},
        {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.str);
        EXPECT_EQ(glob_match(c.pattern, c.str), c.match);
    }
}

} // namespace
