// removal: the removal of extras, which leaves beneath a receive root no file that the
// sender's manifest does not name.
//
// A manifest entry is a file path relative to the receive root, compared exactly with the
// paths the walk builds (components joined by one "/", no leading "/", no "." or empty
// components). An entry that ends in "/" is a marker: it names a tree the sender
// transferred ("src/", "a/b/") and is never a file. Without markers the walk covers the
// whole root, and removes the root itself when it ends up empty. With markers it covers
// only the directories they name: each is resolved beneath the root one component at a
// time, never through a symbolic link and never with ".."; a marker that cannot be
// resolved so is refused, logged and removes nothing. A marked directory is kept, empty
// if need be, and a marker whose directory does not exist removes nothing.
//
// The walk never follows a symbolic link (a link not in the manifest is removed itself,
// its target untouched) and is iterative, with at most four descriptors open at any
// depth: the directory it started from, the one it is in, and two more while it steps
// down (the subdirectory and its listing) or up. It steps up through ".." and accepts
// the result only when its device and inode are those it recorded on the way down;
// otherwise it reopens that directory by name from where it started, with the same
// check, or stops. A directory it cannot open or read, an entry it cannot examine and an
// extra it cannot remove are logged with their paths and counted as failures; nothing
// beneath a directory it could not read is removed.
#pragma once

#include "shared/manifest_index.h"

#include <cstddef>
#include <string>
#include <vector>

// What one removal did.
struct RemovalReport {
    unsigned long deleted = 0;  // files and links removed
    unsigned long failures = 0; // directories not walked, markers refused, extras left
};

// Entries that changed kind: a directory of the receiver where the source now has a file
// or a link. Once per session the receiver says whether such a directory may go with what
// it holds (the session's --delete).
void removal_set_replace_directories(bool replace);
// True when the session replaces entries that changed kind.
[[nodiscard]] bool removal_replaces_directories();
// Makes way for a file or link at base of dir_fd (path: its path, for messages): when the
// session may replace directories, a directory there is removed with everything beneath
// it (never through a link, each file named in a "  Deleted:" line). Anything else there
// is left for the caller to replace. False after one line naming the entry when a
// directory stays.
[[nodiscard]] bool removal_make_way(int dir_fd, const char *base, const char *path);

// True when a manifest entry is a marker (ends in "/").
[[nodiscard]] bool manifest_entry_is_marker(const char *entry);

// The files saved in one session, recorded in the form of the walk's relative paths
// (components joined by one "/", no leading "/", no "." or empty components), so that
// the removal walk keeps them whatever form the manifest gives their names in.
// The record holds about SAVED_PATHS_MEMORY_RECORDS paths and SAVED_PATHS_MEMORY_BYTES
// of their bytes in memory and the rest in unnamed temporary files, so that a session of
// millions of files does not grow the process; every lookup is exact.
struct SavedPaths;
constexpr size_t SAVED_PATHS_MEMORY_RECORDS = size_t{1} << 17;
constexpr size_t SAVED_PATHS_MEMORY_BYTES = size_t{2} << 20;
// A new, empty record (released with saved_paths_destroy), or null; the bounds are
// lowered by tests.
[[nodiscard]] SavedPaths *saved_paths_create(size_t memory_records = SAVED_PATHS_MEMORY_RECORDS,
                                             size_t memory_bytes = SAVED_PATHS_MEMORY_BYTES);
// The same with its temporary files in the receive root root (see
// ManifestIndex::spill_beside); null root: as saved_paths_create.
[[nodiscard]] SavedPaths *saved_paths_create_beside(const char *root);
void saved_paths_destroy(SavedPaths *saved);
// Records a received path as saved. When memory or its temporary files fail, or once a
// walk has looked paths up in it, the record is marked incomplete, and a walk given it
// deletes nothing.
void saved_paths_add(SavedPaths *saved, const char *path);

// Removes every file beneath dest_root that the manifest (its file entries files, its
// markers markers) does not name, then the directories left empty, as described above,
// keeping every path of saved (null: none); writes "  Deleted: %s\n" with the relative
// path to standard error for each removed file, and adds what it did to *report (null:
// not wanted). A dest_root that does not exist removes nothing and reports nothing.
// Without markers the whole-root walk starts at dest_root, whose path relative to the
// receive root is rel_path (the relative paths compared with the manifest are rel_path
// joined with the names found). True when nothing failed.
[[nodiscard]] bool delete_extras_listed(const char *dest_root, const ManifestFiles *files,
                                        const std::vector<const char *> &markers,
                                        const SavedPaths *saved, RemovalReport *report,
                                        const char *rel_path = "");
