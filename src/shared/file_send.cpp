// Loading a file's content and the one writer of the plain file message.
#include "shared/file_send.h"

#include "shared/compression.h"
#include "shared/log.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies what it is given into a buffer of a fixed size; refuses what would not fit.
class BufferSink : public ByteSink {
  public:
    BufferSink(uint8_t *buffer, uint64_t size) : buffer_(buffer), size_(size) {}
    void put(const uint8_t *bytes, size_t size) override {
        if (refused_ || size > size_ - filled_) {
            refused_ = true;
            return;
        }
        std::memcpy(buffer_ + filled_, bytes, size);
        filled_ += size;
    }
    [[nodiscard]] bool refused() const override { return refused_; }

  private:
    uint8_t *buffer_;
    uint64_t size_;
    uint64_t filled_ = 0;
    bool refused_ = false;
};

// Reads length bytes of the open file fd, which holds size_now bytes, into buffer. False
// after printing why: "Read unexpected number of bytes from File!" when it holds fewer.
bool read_into(const char *path, int fd, uint64_t size_now, uint8_t *buffer, uint64_t length) {
    if (size_now < length) {
        std::perror("Read unexpected number of bytes from File!");
        return false;
    }
    BufferSink sink(buffer, length);
    return content_read(content_descriptor(fd, length), length, &sink, path) == CONTENT_COMPLETE;
}

// A new buffer of size bytes, or null after "Could not allocate memory for file data".
Data *new_buffer(uint64_t size) {
    auto *bytes = size <= SIZE_MAX ? static_cast<uint8_t *>(std::malloc(size ? size : 1)) : nullptr;
    if (!bytes) {
        errno = ENOMEM;
        std::perror("Could not allocate memory for file data");
        return nullptr;
    }
    return data_create(bytes, static_cast<size_t>(size)); // frees bytes on failure (logged)
}

// The file's content as a source to read: its bytes, its descriptor, or nothing.
ContentSource source_of(const File *file) {
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR)
        return content_descriptor(file->content.fd, file_content_length(file));
    if (file->content.kind == FILE_CONTENT_MEMORY)
        return content_memory(file->data->data, file->data->size);
    return content_memory(nullptr, 0);
}

} // namespace

FileLoad file_content_load(File *file) {
    UniqueFd opened;
    int fd = file->content.fd;
    uint64_t size_now = file->content.size;
    uint64_t length = file_content_length(file);
    if (file->content.kind != FILE_CONTENT_DESCRIPTOR) {
        if (!content_open(file->path, "Could not open the file!", &opened, &size_now))
            return FILE_LOAD_UNOPENED;
        fd = opened.get();
        length = file->size;
    }
    DataPtr buffer(new_buffer(length));
    if (!buffer || !read_into(file->path, fd, size_now, buffer->data, length)) {
        log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file");
        return FILE_LOAD_SHORT;
    }
    file_content_set_memory(file, buffer.release()); // the File owns its content now
    return FILE_LOAD_LOADED;
}

size_t file_content_to_buffer(File *file) {
    UniqueFd in;
    uint64_t size_now = 0;
    if (!content_open(file->path, "Could not open the file!", &in, &size_now))
        return 0;
    uint64_t expected = file->size;
    if (file->content.kind != FILE_CONTENT_MEMORY || file->data->size < expected) {
        std::perror("Read unexpected number of bytes from File!");
        return 0;
    }
    if (!read_into(file->path, in.get(), size_now, file->data->data, expected))
        return 0;
    return static_cast<size_t>(expected);
}

bool file_load_data(File *file) {
    if (!file)
        return false;
    if (file->content.kind != FILE_CONTENT_MEMORY || file->data->size != file->size) {
        Data *buffer = new_buffer(file->size);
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

bool file_message_send_head(int fd, const File *file, const FileMessageForm &form,
                            uint64_t block_length) {
    if (form.send_path && !send_str(fd, file->path))
        return false;
    if (form.use_metadata && !metadata_send(fd, file->metadata))
        return false;
    uint8_t size_bytes[8];
    data_store_u64(size_bytes, block_length);
    return send_n_data(fd, size_bytes, sizeof size_bytes);
}

bool file_message_send_block(int fd, const File *file, const FileMessageForm &form,
                             const ContentSource &block) {
    return file_message_send_head(fd, file, form, block.size) &&
           content_send(block, block.size, fd, form.kernel_copy, file->path, form.on_sent);
}

bool file_message_send(int fd, const File *file, const FileMessageForm &form) {
    return file_message_send_block(fd, file, form, source_of(file));
}

bool file_send_single_calls(File *file, int file_descriptor, bool use_metadata,
                            int compression_level, bool send_path) {
    FileMessageForm form{send_path, use_metadata, false, nullptr};
    if (compression_level <= 0)
        return file_message_send(file_descriptor, file, form);
    // One zstd frame of the whole content, made before anything is sent.
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR &&
        file_content_load(file) != FILE_LOAD_LOADED)
        return false;
    Data empty{nullptr, 0};
    DataPtr compressed(data_compress(
        file->content.kind == FILE_CONTENT_MEMORY ? file->data : &empty, compression_level));
    if (!compressed) {
        log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
        return false;
    }
    return file_message_send_block(file_descriptor, file, form,
                                   content_memory(compressed->data, compressed->size));
}

bool file_send_sendfile(File *file, int file_descriptor, bool use_metadata,
                        int /*compression_level*/, bool send_path) {
    FileMessageForm form{send_path, use_metadata, true, nullptr};
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR)
        return file_message_send(file_descriptor, file, form);
    UniqueFd in;
    uint64_t size_now = 0;
    if (!content_open(file->path, "Could not open file for sendfile", &in, &size_now))
        return false;
    if (size_now < file->size) {
        // Its message could not carry the recorded size: nothing of it is sent.
        log_message(LOG_LEVEL_ERROR, "%s ended before its recorded size", file->path);
        return false;
    }
    return file_message_send_block(file_descriptor, file, form,
                                   content_descriptor(in.get(), file->size));
}
