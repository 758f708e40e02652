// tree_entries: the records of a tree that are not file contents: directories, symbolic
// links and metadata alone. The sender puts them into its chunks as File records whose
// FileMetadata carries the entry's own lstat record (file type bits included, also in
// sessions without metadata); the receiver reads them with bounded parsers and applies
// them beneath its receive root without ever following a link.
//
// Records, after their status, little-endian (strings: u64 length, then the bytes):
//   DIRECTORY (10): string path, [metadata form]   the metadata form only with use_metadata
//   SYMLINK   (11): string path, string target, [metadata form]
//   METADATA  (12): string path, metadata form
// No answer follows any of them. A path is at most TREE_PATH_MAX bytes, a target at most
// TREE_TARGET_MAX; neither may hold a zero byte, and a target may not be empty.
//
// Receiver side:
//   DIRECTORY makes sure a directory stands at path (missing directories on the way are
//     created; a link or a non-directory in its place is replaced by a new directory).
//     With metadata, a directory it creates gets the record's permission bits and sticky
//     bit with the owner's rwx added, and an existing one loses the group and other bits
//     the record lacks and gains its sticky bit, so that a directory is never more open
//     than the source's while it fills (a 1777 one is sticky from the start); its exact
//     mode, owner and time come later in a METADATA record.
//   SYMLINK puts a new link in place atomically (made under a temporary name, given its
//     owner and time, renamed over a file or link there); a directory in its place is
//     refused. A link with the same target already there only gets its owner and time.
//   METADATA applies owner, group, mode (set-id bits kept: the owner goes first) and
//     modification time to the entry at path, where they differ, when the entry is of the
//     record's file type; for a link owner and time only.
// Every path is resolved as shared/beneath does: a ".." component or a symbolic link among
// its directories is refused and nothing is made, so a link made by one record is never
// followed by a later one.
#pragma once

#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/record_source.h"
#include "shared/xattr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

inline constexpr size_t TREE_PATH_MAX = PROTOCOL_PATH_MAX; // the one path cap
inline constexpr size_t TREE_TARGET_MAX = 4095;

// True for the three statuses above.
[[nodiscard]] bool tree_status(Status status);
// True for the records of protocol 1.4.0 that tree_entry_read and tree_entry_apply also
// take: SPECIAL (shared/node_file), HARDLINK (shared/hard_links) and XATTRS
// (shared/xattr). A special file or a hard link in place counts as a saved file.
[[nodiscard]] bool tree_extra_status(Status status);
// True for the records whose entry counts as a saved file: links, special files, hard links.
[[nodiscard]] bool tree_status_counts_as_file(Status status);

// What a File of a chunk stands for.
enum TreeFileKind {
    TREE_FILE_REGULAR,   // a file with content (no metadata, or a regular file's)
    TREE_FILE_DIRECTORY, // a directory record
    TREE_FILE_SYMLINK,   // a link; its content is the target text
};
[[nodiscard]] TreeFileKind tree_file_kind(const File *file);

// A directory record for path from its stat record, or null. Its metadata is always set.
[[nodiscard]] File *tree_file_directory(const char *path, const struct stat *stats);
// A link record for path with target (length bytes) from its lstat record, or null.
[[nodiscard]] File *tree_file_symlink(const char *path, const char *target, size_t length,
                                      const struct stat *stats);

// Sends the record of a directory or link File (status included); with use_metadata its
// metadata form goes too. False when a write failed (or the File is regular).
[[nodiscard]] bool tree_file_send(int fd, const File *file, bool use_metadata);
// Sends METADATA, path and the present form of metadata.
[[nodiscard]] bool tree_metadata_send(int fd, const char *path, const FileMetadata *metadata);

// Gives the regular file base of dir_fd, which fstatat showed as *st (not followed), the
// permission bits, owner and group of owner_mode where they differ (its time is left as
// it is). True when nothing failed; false after logging why, with path.
[[nodiscard]] bool tree_apply_owner_mode(int dir_fd, const char *base, const struct stat &st,
                                         const FileMetadata &owner_mode, const char *path);

// Whether the session may change the metadata of the entry base of dir_fd, which fstatat
// showed as st (not followed): trusted, or one it made (shared/trust).
[[nodiscard]] bool tree_entry_own_at(int dir_fd, const char *base, const struct stat &st);

// One received record.
struct TreeEntry {
    Status status = STATUS_ERROR;
    std::string path;
    std::string target; // SYMLINK: the link's target; HARDLINK: the first name's path
    bool has_metadata = false;
    FileMetadata metadata{};
    uint64_t rdev = 0;             // SPECIAL
    uint32_t xattr_carry = 0;      // XATTRS
    std::vector<XattrItem> xattrs; // XATTRS
};

// Where a parser takes its bytes from: a connection or a buffer.
using TreeSource = ByteSource;

// Reads the record that follows status from source into *entry. RECEIVE_BROKEN when the
// bytes ended or a length is above its cap (the stream cannot be followed further);
// RECEIVE_UNDECODED when the record was read whole but is not valid (a zero byte in a text,
// an empty target: logged), RECEIVE_OK otherwise.
[[nodiscard]] ReceiveResult tree_entry_read(TreeSource *source, Status status, bool use_metadata,
                                            TreeEntry *entry);
// tree_entry_read from a connection.
[[nodiscard]] ReceiveResult tree_entry_receive(int fd, Status status, bool use_metadata,
                                               TreeEntry *entry);

// Applies a received record beneath root_directory as described above. True when it is
// in place; false after logging why, with the path.
[[nodiscard]] bool tree_entry_apply(const char *root_directory, const TreeEntry &entry);
