// Loading a file's content and sending the plain file message.
#include "shared/file_send.h"

#include "shared/compression.h"
#include "shared/log.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/sendfile.h>
#include <unistd.h>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

} // namespace

size_t file_content_to_buffer(File *file) {
    std::unique_ptr<FILE, FileCloser> in(std::fopen(file->path, "rb"));
    if (!in) {
        std::perror("Could not open the file!");
        return 0;
    }
    size_t expected = file->data->size;
    size_t got = 0;
    if (expected > 0 && file->data->data)
        got = std::fread(file->data->data, 1, expected, in.get());
    in.reset();
    if (got != expected) {
        std::perror("Read unexpected number of bytes from File!");
        return 0;
    }
    return got;
}

bool file_load_data(File *file) {
    if (!file)
        return false;
    if (!file->data->data) {
        size_t size = file->data->size;
        file->data->data = static_cast<uint8_t *>(std::malloc(size ? size : 1));
        if (!file->data->data) {
            std::perror("Could not allocate memory for file data");
            return false;
        }
    }
    if (file_content_to_buffer(file) != file->data->size) {
        log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file");
        return false;
    }
    return true;
}

bool file_send_single_calls(File *file, int file_descriptor, bool use_metadata,
                            int compression_level, bool send_path) {
    DataPtr compressed;
    const Data *payload = file->data;
    if (compression_level > 0) {
        Data empty{nullptr, 0};
        compressed.reset(data_compress(file->data->data ? file->data : &empty, compression_level));
        if (!compressed) {
            log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
            return false;
        }
        payload = compressed.get();
    }
    if (send_path && !send_str(file_descriptor, file->path))
        return false;
    if (use_metadata && !metadata_send(file_descriptor, file->metadata))
        return false;
    return send_data(file_descriptor, payload);
}

bool file_send_sendfile(File *file, int file_descriptor, bool use_metadata,
                        int /*compression_level*/, bool send_path) {
    if (send_path && !send_str(file_descriptor, file->path))
        return false;
    if (use_metadata && !metadata_send(file_descriptor, file->metadata))
        return false;
    UniqueFd in(open(file->path, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        std::perror("Could not open file for sendfile");
        return false;
    }
    uint64_t size = file->data->size;
    uint8_t size_bytes[8];
    data_store_u64(size_bytes, size);
    if (!send_n_data(file_descriptor, size_bytes, sizeof size_bytes))
        return false;

    if (io_get_ssl()) {
        // The kernel copy would bypass the TLS stream: read and send in pieces instead.
        std::unique_ptr<uint8_t, FreeDeleter> piece(
            static_cast<uint8_t *>(std::malloc(SEND_PIECE_SIZE)));
        if (!piece) {
            std::perror("Could not allocate memory for file data");
            return false;
        }
        uint64_t sent = 0;
        while (sent < size) {
            size_t want = size - sent < SEND_PIECE_SIZE ? size - sent : SEND_PIECE_SIZE;
            ssize_t n = read(in.get(), piece.get(), want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                std::perror("Could not read file for sending");
                return false;
            }
            if (n == 0) {
                log_message(LOG_LEVEL_ERROR, "File %s ended before its recorded size", file->path);
                return false;
            }
            if (!send_n_data(file_descriptor, piece.get(), static_cast<size_t>(n)))
                return false;
            sent += static_cast<uint64_t>(n);
        }
        return true;
    }

    // Everything buffered for this connection must reach the kernel before the kernel
    // copy appends to it.
    if (!io_flush(file_descriptor))
        return false;
    int read_override = -1, write_override = -1;
    io_get_fds(&read_override, &write_override);
    int out_fd = write_override >= 0 ? write_override : file_descriptor;
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < size) {
        ssize_t n = sendfile(out_fd, in.get(), &offset, size - static_cast<uint64_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("sendfile failed");
            return false;
        }
        if (n == 0) {
            log_message(LOG_LEVEL_ERROR, "File %s ended before its recorded size", file->path);
            return false;
        }
        io_count_sent(static_cast<uint64_t>(n));
    }
    return true;
}
