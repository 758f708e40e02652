// Loading a file's content and the one writer of the plain file message.
#include "shared/file_send.h"

#include "shared/beneath.h"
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
#include <fcntl.h>
#include <string>
#include <unistd.h>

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

namespace {

constexpr int CONTENT_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool same_inode(const struct stat &st, dev_t dev, ino_t ino) {
    return st.st_dev == dev && st.st_ino == ino;
}

FileOpen changed_since_scan(const char *path, bool quiet) {
    if (!quiet)
        log_message(LOG_LEVEL_ERROR, "%s changed since the scan", path);
    return FILE_OPEN_CHANGED;
}

FileOpen open_failed(const char *open_failure_text) {
    if (open_failure_text)
        std::perror(open_failure_text);
    return FILE_OPEN_FAILED;
}

FileOpen not_regular(const char *path, bool quiet) {
    if (!quiet)
        log_message(LOG_LEVEL_ERROR, "%s is no longer a regular file", path);
    return FILE_OPEN_FAILED;
}

// The directory of the last file this thread opened: files come in the order of the
// walk, so the files of one directory mostly follow each other. The descriptor (O_PATH)
// is the directory the scan read, checked by its device and inode when it was opened.
struct OpenedDirectory {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    UniqueFd fd;
};
thread_local OpenedDirectory t_directory;

// Opens the directory dir of a file whose path's first root_length bytes name the scan's
// root, as an O_PATH descriptor: with no_links, the root by its name (as the user gave
// it) and every component below it without following a link; otherwise by its path.
int open_directory(const std::string &dir, size_t root_length, bool no_links) {
    if (!no_links)
        return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The root's name, and the directory's path below it ("" for the root itself).
    const char *root_name = dir.c_str();
    size_t root_name_length =
        std::min(root_length <= 1 ? root_length : root_length - 1, dir.size());
    const char *rel = dir.size() > root_length ? dir.c_str() + root_length : "";
    if (root_length == 0) {
        root_name = ".";
        root_name_length = 1;
        rel = std::strcmp(dir.c_str(), ".") == 0 ? "" : dir.c_str();
    }
    std::string root(root_name, root_name_length);
    UniqueFd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.ok())
        return -1;
    if (rel[0] == '\0')
        return root_fd.release();
    return beneath_open_dir(root_fd.get(), rel, false);
}

// The directory descriptor of path's scanned directory (kept in t_directory), or -1:
// errno set when it could not be opened, 0 when it is another directory than the scan's.
int scanned_directory(const char *path, const FileOrigin &origin) {
    const char *slash = std::strrchr(path, '/');
    std::string dir = !slash          ? std::string(".")
                      : slash == path ? std::string("/")
                                      : std::string(path, slash);
    if (t_directory.fd.ok() && t_directory.path == dir && t_directory.dev == origin.dir_dev &&
        t_directory.ino == origin.dir_ino)
        return t_directory.fd.get();
    t_directory.fd.reset();
    UniqueFd fd(open_directory(dir, origin.root_length, origin.no_links));
    if (!fd.ok()) {
        // Something other than a directory (with -l, also a link on the way) stands
        // where the scan saw one.
        if (errno == ENOTDIR || (origin.no_links && errno == ELOOP))
            errno = 0;
        return -1;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || !same_inode(st, origin.dir_dev, origin.dir_ino)) {
        errno = 0;
        return -1;
    }
    t_directory.path = std::move(dir);
    t_directory.dev = st.st_dev;
    t_directory.ino = st.st_ino;
    t_directory.fd = std::move(fd);
    return t_directory.fd.get();
}

// Opens the name that the scan followed as a link: the link is resolved once into a
// path descriptor, which must be the recorded file, and only that file is then opened
// for reading (through /proc/self/fd, or again by the name where /proc is missing, the
// result checked like any other).
int open_through_link(int dir_fd, const char *name, const FileOrigin &origin) {
    UniqueFd found(openat(dir_fd, name, O_PATH | O_CLOEXEC));
    if (!found.ok())
        return -1;
    struct stat st;
    if (fstat(found.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode) || !same_inode(st, origin.dev, origin.ino))
        return found.release(); // refused by the caller's check
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", found.get());
    int fd = open(proc_path, CONTENT_FLAGS);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    return openat(dir_fd, name, CONTENT_FLAGS);
}

} // namespace

FileOpen file_open_scanned(const char *path, const FileOrigin &origin,
                           const char *open_failure_text, UniqueFd *out, struct stat *now) {
    bool quiet = open_failure_text == nullptr;
    UniqueFd in;
    if (!origin.known) {
        in.reset(open(path, CONTENT_FLAGS));
        if (!in.ok())
            return open_failed(open_failure_text);
    } else {
        int dir_fd = scanned_directory(path, origin);
        if (dir_fd < 0)
            return errno == 0 ? changed_since_scan(path, quiet) : open_failed(open_failure_text);
        const char *slash = std::strrchr(path, '/');
        const char *name = slash ? slash + 1 : path;
        in.reset(origin.through_link && !origin.no_links
                     ? open_through_link(dir_fd, name, origin)
                     : openat(dir_fd, name, CONTENT_FLAGS | O_NOFOLLOW));
        // ELOOP: a link now stands where the scan saw a file.
        if (!in.ok())
            return errno == ELOOP ? changed_since_scan(path, quiet)
                                  : open_failed(open_failure_text);
    }
    if (fstat(in.get(), now) != 0)
        return open_failed(open_failure_text);
    if (!S_ISREG(now->st_mode))
        return not_regular(path, quiet);
    if (origin.known && !same_inode(*now, origin.dev, origin.ino))
        return changed_since_scan(path, quiet);
    *out = std::move(in);
    return FILE_OPEN_OK;
}

FileOpen file_open_content(File *file, const char *open_failure_text, UniqueFd *out,
                           uint64_t *size_now) {
    struct stat now;
    FileOpen opened = file_open_scanned(file->path, file->origin, open_failure_text, out, &now);
    if (opened != FILE_OPEN_OK)
        return opened;
    *size_now = static_cast<uint64_t>(now.st_size);
    if (file->metadata) {
        FileMetadata *m = file->metadata;
        m->mode = now.st_mode;
        m->uid = now.st_uid;
        m->gid = now.st_gid;
        m->mtime_sec = static_cast<int64_t>(now.st_mtim.tv_sec);
        m->mtime_nsec = static_cast<int64_t>(now.st_mtim.tv_nsec);
    }
    return FILE_OPEN_OK;
}

FileLoad file_content_load(File *file) {
    UniqueFd opened;
    int fd = file->content.fd;
    uint64_t size_now = file->content.size;
    uint64_t length = file_content_length(file);
    if (file->content.kind != FILE_CONTENT_DESCRIPTOR) {
        FileOpen result = file_open_content(file, "Could not open the file!", &opened, &size_now);
        if (result != FILE_OPEN_OK)
            return result == FILE_OPEN_CHANGED ? FILE_LOAD_CHANGED : FILE_LOAD_UNOPENED;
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
    if (file_open_content(file, "Could not open the file!", &in, &size_now) != FILE_OPEN_OK)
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
    if (file_open_content(file, "Could not open file for sendfile", &in, &size_now) != FILE_OPEN_OK)
        return false;
    if (size_now < file->size) {
        // Its message could not carry the recorded size: nothing of it is sent.
        log_message(LOG_LEVEL_ERROR, "%s ended before its recorded size", file->path);
        return false;
    }
    return file_message_send_block(file_descriptor, file, form,
                                   content_descriptor(in.get(), file->size));
}
