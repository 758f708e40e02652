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

struct FileWriter;

struct File {
    char *path;             // owned; the sender's path, joined under the root on receipt
    Data *data;             // owned, never null
    FileMetadata *metadata; // owned, or null when no metadata travels
    // Owned, or null. A received file whose content is already in a temporary file of
    // the target's directory (a rebuilt delta) has no bytes in data; saving puts that
    // file in place, and destroying the record without saving removes it.
    mutable FileWriter *staged;
    // Received content too large to hold in memory: an unnamed temporary file holding
    // it from offset 0 (data is then empty). Owned; -1 when the content is in data.
    int content_fd = -1;
    uint64_t content_fd_size = 0;
};

// Pieces in which file content is read when the kernel copy cannot be used.
constexpr size_t SEND_PIECE_SIZE = 256 * 1024;

// New record with a copy of path, an empty content (no bytes, size 0) and no metadata,
// or null.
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
