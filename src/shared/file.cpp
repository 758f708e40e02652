// The File record: creation and destruction.
#include "shared/file.h"

#include "shared/log.h"
#include "shared/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

// Builds and frees File records and switches their content between none, bytes in memory and an
// owned descriptor. Both setters and file_destroy go through file_content_clear, so the previous
// buffer, descriptor or writer is released in one place. That function dereferences data, so
// file_create gives the record an empty Data and, if it cannot, undoes its earlier allocations and
// returns null.
File *file_create(const char *path) {
    auto *file = static_cast<File *>(std::malloc(sizeof(File)));
    if (!file) {
        std::perror("ERROR: Could not allocate memory for file struct");
        return nullptr;
    }
    file->path = str_dup(path);
    if (!file->path) {
        std::free(file);
        return nullptr;
    }
    file->data = data_create_reserve(0);
    if (!file->data) {
        std::free(file->path);
        std::free(file);
        return nullptr;
    }
    file->metadata = nullptr;
    file->size = 0;
    file->content = FileContent{FILE_CONTENT_NONE, -1, 0, nullptr};
    file->origin = FileOrigin{};
    file->save_failed = false;
    return file;
}

FileMetadata *file_metadata_create(const struct stat *stats) {
    auto *m = new (std::nothrow) FileMetadata{};
    if (!m) {
        std::perror("ERROR: Could not allocate memory for file metadata");
        return nullptr;
    }
    m->mode = stats->st_mode;
    m->uid = stats->st_uid;
    m->gid = stats->st_gid;
    m->mtime_sec = static_cast<int64_t>(stats->st_mtim.tv_sec);
    m->mtime_nsec = static_cast<int64_t>(stats->st_mtim.tv_nsec);
    return m;
}

void file_metadata_destroy(void *metadata) { delete static_cast<FileMetadata *>(metadata); }

void file_destroy(void *item) {
    auto *file = static_cast<File *>(item);
    if (!file)
        return;
    // Must come before data_destroy, since clearing the content still reaches through file->data.
    file_content_clear(file);
    data_destroy(file->data);
    file_metadata_destroy(file->metadata);
    std::free(file->path);
    std::free(file);
}

void file_content_clear(File *file) {
    std::free(file->data->data);
    file->data->data = nullptr;
    file->data->size = 0;
    // A staged writer owns the descriptor in fd, so only one branch may run: closing fd as well
    // would close it twice.
    if (file->content.staged)
        delete file->content.staged; // closes its descriptor, removes its file
    else if (file->content.fd >= 0)
        close(file->content.fd);
    file->content = FileContent{FILE_CONTENT_NONE, -1, 0, nullptr};
}

void file_content_set_memory(File *file, Data *bytes) {
    file_content_clear(file);
    // The clear freed the old buffer but kept its Data struct, which goes here; bytes must
    // therefore not be the record's own Data.
    data_destroy(file->data);
    file->data = bytes;
    file->content.kind = FILE_CONTENT_MEMORY;
}

void file_content_set_descriptor(File *file, int fd, uint64_t size) {
    // Closes the descriptor held before, so fd must not be that same one.
    file_content_clear(file);
    file->content = FileContent{FILE_CONTENT_DESCRIPTOR, fd, size, nullptr};
}

uint64_t file_content_length(const File *file) {
    switch (file->content.kind) {
    case FILE_CONTENT_MEMORY:
        return file->data->size;
    case FILE_CONTENT_DESCRIPTOR:
        // Scanned at 100 bytes and opened at 150 gives 100; opened at 80 gives 80.
        return std::min(file->content.size, file->size);
    case FILE_CONTENT_NONE:
        break;
    }
    return 0;
}

bool file_path_accepted(const char *path, bool path_clean) {
    if (!path_clean)
        log_message(LOG_LEVEL_ERROR, "Refusing a path with a zero byte: %s", path);
    return path_clean;
}
