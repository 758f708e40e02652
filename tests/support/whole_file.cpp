// Whole-content forms of receiving, loading and writing a file.
#include "support/whole_file.h"

#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/file_send.h"
#include "shared/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Receives the head, then the content, then judges the path. The FilePtr owns the record through
// all three steps, so an early return needs no cleanup of its own.
File *file_receive(const Config *config, int file_descriptor) {
    bool path_clean = true;
    FilePtr file(file_receive_head(config, file_descriptor, &path_clean));
    if (!file)
        return nullptr;
    if (receive_content(config, file_descriptor, file.get(), SIZE_MAX) != RECEIVE_OK)
        return nullptr;
    // This comes after the content has been received, so a refused path does not leave that
    // content unread on the connection.
    if (!file_path_accepted(file->path, path_clean))
        return nullptr;
    return file.release(); // the caller owns the record
}

bool file_load_data(File *file) {
    if (!file)
        return false;
    // The kind is tested first, so data is looked at only for content held in memory; a buffer of
    // the right size is reused.
    if (file->content.kind != FILE_CONTENT_MEMORY || file->data->size != file->size) {
        // An empty file still asks for one byte, because malloc(0) may return null and would look
        // like a failure.
        auto *bytes = file->size <= SIZE_MAX
                          ? static_cast<uint8_t *>(std::malloc(file->size ? file->size : 1))
                          : nullptr;
        if (!bytes) {
            // Set by hand, as a size above SIZE_MAX gets here without a malloc call that could
            // have set errno for perror.
            errno = ENOMEM;
            std::perror("Could not allocate memory for file data");
            return false;
        }
        Data *buffer = data_create(bytes, static_cast<size_t>(file->size));
        if (!buffer)
            return false;
        file_content_set_memory(file, buffer);
    }
    if (file_content_to_buffer(file) != file->size) {
        log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file");
        return false;
    }
    return true;
}

bool to_disk(const char *path, const uint8_t *data, uint64_t data_size) {
    FileWriter *writer = file_writer_open(path);
    if (!writer)
        return false;
    // An opened writer ends in either abort or commit, and a failed commit is reported as a failed
    // write.
    if (!file_writer_write(writer, data, data_size)) {
        file_writer_abort(writer);
        return false;
    }
    return file_writer_commit(writer, nullptr);
}
