// file: the File record (path, content, optional metadata) that the sending and the
// receiving side pass along, with its creation and destruction. Records returned here
// belong to the caller and are released with file_destroy.
#pragma once

#include "shared/data.h"
#include "shared/metadata.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/stat.h>

// A content already written beside its target by the one that saves it (shared/
// file_save's writer, whose descriptor fd is): saving the record commits it, and
// destroying it without saving removes what it wrote.
struct StagedContent {
    StagedContent() = default;
    StagedContent(const StagedContent &) = delete;
    StagedContent &operator=(const StagedContent &) = delete;
    virtual ~StagedContent() = default;
};

// Where a File's content is.
enum FileContentKind {
    FILE_CONTENT_NONE,       // no content: a scanned record whose file is still to be read,
                             // or a received head whose content travels apart
    FILE_CONTENT_MEMORY,     // the bytes are in the File's data
    FILE_CONTENT_DESCRIPTOR, // an open descriptor holds them (FileContent)
};

// The descriptor form of a content, and its kind.
struct FileContent {
    FileContentKind kind;
    // DESCRIPTOR: owned. On the sending side the file, opened before its check or message;
    // on the receiving side an unnamed temporary file holding the content from offset 0,
    // or the temporary file of a writer (staged: the writer's own descriptor, released
    // with the writer).
    int fd;
    // DESCRIPTOR: the bytes it holds: the file's size when it was opened (sending side),
    // the content's size (receiving side).
    uint64_t size;
    // DESCRIPTOR on the receiving side, when not null: the content is already written
    // beside its target (a rebuilt delta) by this writer, whose descriptor fd is; saving
    // only commits it, and destroying the record without saving removes it. Owned.
    StagedContent *staged;
};

// What the scan saw at a file's name, so that the sender opens that very file: the
// file's device and inode, those of the directory it was listed in, whether the name
// was a symbolic link the scan followed (its target is then what was recorded), and
// whether links are never followed (-l). known is false for a record no scan made; it is
// then opened by its path as it stands. root_length: where the path below the scan's
// root starts in the path (0 for a root of ".", whose files have bare names; 1 for "/";
// else the root's length and its "/").
struct FileOrigin {
    bool known;
    bool through_link;
    bool no_links;
    dev_t dev;
    ino_t ino;
    dev_t dir_dev;
    ino_t dir_ino;
    size_t root_length;
};

struct File {
    char *path;             // owned; the sender's path, joined under the root on receipt
    Data *data;             // owned, never null: the bytes of a MEMORY content, else empty
    FileMetadata *metadata; // owned, or null when no metadata travels
    // The size recorded for the file: on the sending side the scan's, which its check and
    // its message announce whatever the file holds when it is read (shared/content says
    // what happens when the two differ); on the receiving side the content's.
    uint64_t size;
    mutable FileContent content; // saving a staged content consumes its writer
    FileOrigin origin;           // the scan's view on the sending side; unknown elsewhere
    // Receiving side: the content arrived but could not be kept (logged when it was
    // received), so saving the record fails without writing anything or saying more.
    bool save_failed;
};

// Pieces in which file content is read when the kernel copy cannot be used.
constexpr size_t SEND_PIECE_SIZE = 256 * 1024;

// New record with a copy of path, no content (FILE_CONTENT_NONE, size 0, data empty),
// no metadata and save_failed false, or null.
[[nodiscard]] File *file_create(const char *path);
// New record filled from stats, or null.
[[nodiscard]] FileMetadata *file_metadata_create(const struct stat *stats);
// Frees a FileMetadata; null is ignored.
void file_metadata_destroy(void *metadata);
// Frees a File with its content, metadata and path; null is ignored.
void file_destroy(void *item);

struct FileDeleter {
    void operator()(File *f) const { file_destroy(f); }
};
using FilePtr = std::unique_ptr<File, FileDeleter>;

// The content's forms. Each setter releases what the record held before and takes over
// what it is given; file_content_clear leaves no content (data empty). size is left as
// it is. A staged content is set by shared/file_save (file_content_set_staged).
void file_content_clear(File *file);
void file_content_set_memory(File *file, Data *bytes);
void file_content_set_descriptor(File *file, int fd, uint64_t size);

// The bytes a message of the file carries: all of a MEMORY content; of a DESCRIPTOR
// content the recorded size, or what it held when opened when that is less (a file that
// grew is sent as scanned); 0 without content.
[[nodiscard]] uint64_t file_content_length(const File *file);

// Whether a received path may name a file: false, after logging "Refusing a path with a
// zero byte: <path>", when it held a zero byte (path_clean false), since the path is cut
// there and would name another file.
[[nodiscard]] bool file_path_accepted(const char *path, bool path_clean);
