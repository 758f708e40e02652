// The File record: creation and destruction.
#include "shared/file.h"

#include "shared/file_save.h"
#include "shared/utils.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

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
    file->staged = nullptr;
    file->content_fd = -1;
    file->content_fd_size = 0;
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
    data_destroy(file->data);
    file_metadata_destroy(file->metadata);
    file_writer_abort(file->staged);
    if (file->content_fd >= 0)
        close(file->content_fd);
    std::free(file->path);
    std::free(file);
}
