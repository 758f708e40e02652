// scanner: the breadth-first walk of the source tree, handed out as chunks of File
// records (path, size from stat, optional metadata, no content) whose byte total is
// bounded by a budget (and by a count of records, so that a chunk of tiny files stays
// small). A chunk belongs to the caller (chunk_destroy); the scanner is
// released with directory_scanner_destroy.
//
// Tree records (a session that can carry them turns them on): every directory of the
// walk, the root included (unless it is "." or "/"), is handed out as a directory record
// (shared/tree_entries) before anything beneath it, and with links on a symbolic link is
// handed out as a link record instead of being followed. Without links, a link that
// leads nowhere (its target is missing, a component on the way is not a directory, the
// path is too long, or the links loop) is passed over with a warning naming it, and the
// walk stays complete.
//
// Descriptors: every directory is read through a descriptor opened relative to its
// parent's (a few of the last read are kept open) or to the root's, its own name with
// O_NOFOLLOW unless a followed link stands there; it must be the directory the walk saw at
// its name (device and inode), else it is left out as changed and the walk is incomplete.
// Entries are examined relative to their directory. Every file record carries what the
// walk saw (FileOrigin), for the sender to open exactly that file (shared/file_send).
//
// Paths: the root is brought into a plain form first (no "." or empty components, no
// trailing "/"); every file path is the root joined with the names below it by one "/",
// and a root of "." yields bare names. Symbolic links are followed, except to a
// directory that is already on the path from the root (a cycle), which is passed over
// with a warning; FIFOs, sockets and devices are passed over with a warning.
//
// Patterns follow the rules of shared/patterns; an excluded directory is not walked for
// sending, but with a manifest it is still read to name its files there. Include
// patterns that end in "/" are ignored. Every file and directory left out, and why, goes
// to the running sending session's observer (shared/send_observer).
#pragma once

#include "shared/chunk.h"
#include "shared/tree_extras.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ArrayList;
struct DirectoryList;
struct DirectoryScanner;
class SpillList;

// A new scanner over root_directory, or null. chunk_size 0 means 10485760. The pattern
// arrays are borrowed and must outlive the scanner. Nothing is opened yet.
[[nodiscard]] DirectoryScanner *directory_scanner_create(const char *root_directory,
                                                         bool use_metadata, uint64_t chunk_size,
                                                         char **exclude_patterns, int exclude_count,
                                                         char **include_patterns, int include_count,
                                                         uint64_t max_size, uint64_t min_size);

// The next chunk (at least one file, owned by the caller), or null when the walk is over.
[[nodiscard]] Chunk *directory_scanner_next(DirectoryScanner *scanner);

// Closes what is open and frees the scanner with the paths still queued; null is ignored.
void directory_scanner_destroy(DirectoryScanner *scanner);

struct DirectoryScannerDeleter {
    void operator()(DirectoryScanner *scanner) const { directory_scanner_destroy(scanner); }
};
using DirectoryScannerPtr = std::unique_ptr<DirectoryScanner, DirectoryScannerDeleter>;

// Limits the walk to the listed paths below the root (in the form of pattern_list_path):
// a listed file, everything beneath a listed directory, and the directories on the way
// to them. Before the first call of directory_scanner_next; false when memory ran out.
[[nodiscard]] bool directory_scanner_set_list(DirectoryScanner *scanner,
                                              const std::vector<std::string> &list);

// From now on, the scanner appends to manifest (an ArrayList owning malloc'ed strings)
// the entry of every file it meets, offered or left out by a filter, in walk order: the
// path without a leading "/". Null stops it.
void directory_scanner_set_manifest(DirectoryScanner *scanner, ArrayList *manifest);
// The same into a SpillList (shared/spill_list), whose memory does not grow with the walk;
// a failed addition makes the walk incomplete.
void directory_scanner_set_manifest_list(DirectoryScanner *scanner, SpillList *manifest);

// Turns tree records on (before the first call of directory_scanner_next): directory
// records when directories is set, link records when links is set. When directory_list is
// not null (shared/spill_list), the scanner also appends every directory record to it, in
// walk order (parents before their children).
void directory_scanner_set_tree(DirectoryScanner *scanner, bool directories, bool links,
                                DirectoryList *directory_list);

// With never_follow, a symbolic link that is not handed out as a link record is passed
// over with a warning instead of being followed (-l in a session that cannot carry link
// records), and no link on the way to a directory or file is ever followed.
void directory_scanner_set_never_follow(DirectoryScanner *scanner, bool never_follow);

// For a session whose receiver cannot learn a file's mode without -M (a peer older than
// 1.4.0): the first file met that others may not read is named in a warning that such
// files get the receiver's default mode.
void directory_scanner_warn_private_files(DirectoryScanner *scanner);

// With one_file_system the walk does not cross into another file system: a directory on
// a device other than the root's is handed out (as a directory record, where those are
// on) but not read, so that a mount point arrives as an empty directory.
void directory_scanner_set_one_file_system(DirectoryScanner *scanner, bool one_file_system);

// With any of options set, the walk hands its entries to shared/tree_extras: later names
// of hard-link groups and the special files it carries go there instead of the chunks,
// and the attributes of files and directories are noted. A quiet walk hands over nothing.
void directory_scanner_set_extras(DirectoryScanner *scanner, const TreeExtrasOptions &options);

// A quiet scanner prints no message and reports no file's outcome: for a second walk
// of the same tree that only counts what the first one sends.
void directory_scanner_set_quiet(DirectoryScanner *scanner, bool quiet);

// False once the walk failed to read something it should have: a directory that could
// not be opened or read to its end, an entry that could not be examined, or a manifest
// entry that could not be stored. A manifest from such a walk must not be used to
// delete anything.
[[nodiscard]] bool directory_scanner_complete(const DirectoryScanner *scanner);

// The plain form of a source path: "." and empty components removed, no trailing "/"
// ("." for a path that is left empty, "" for "", "/" for the root). Sets *has_dotdot when a
// component is "..". A new string (free), or null.
[[nodiscard]] char *directory_scanner_normalize_root(const char *path, bool *has_dotdot);
