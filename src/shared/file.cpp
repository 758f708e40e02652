#include "shared/file.h"

#include "shared/array_list.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/delta.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() {
        if (fd >= 0)
            close(fd);
    }
};

// Pieces in which file content is read when the kernel copy cannot be used.
constexpr size_t SEND_PIECE_SIZE = 256 * 1024;
// Longest part of the target's name reused in its temporary name (NAME_MAX is 255).
constexpr size_t TEMP_BASE_MAX = 200;

std::atomic<unsigned> temp_counter{0};

// A name unlikely to be in use: pid, a process-wide counter and the clock, base 36.
std::string temp_suffix() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The pid is read once per process: a name that collides anyway (a forked process
    // that inherited the value) is only retried, since temporary files are made with
    // O_EXCL.
    static const pid_t pid = getpid();
    unsigned long long v = static_cast<unsigned long long>(pid) * 1000003ull ^
                           (static_cast<unsigned long long>(temp_counter.fetch_add(1)) << 20) ^
                           static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(ts.tv_sec) << 32);
    std::string out;
    for (int i = 0; i < 8; i++) {
        out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
        v /= 36;
    }
    return out;
}

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

struct FileWriter {
    std::string target;
    std::string temp;   // the temporary file's name; empty while it has none
    std::string prefix; // of temporary names: the target's directory, "." + base + "."
    int fd = -1;
};

namespace {

// Whether the last target put in place was new. While targets turn out new (a first
// copy), a save moves its file in with a rename that refuses to replace anything and
// needs no look at the target first; once one existed (a repeated copy), saves look at
// the target first and replace it. Both orders give the same result; this only picks
// the one with fewer system calls for the session at hand.
std::atomic<bool> g_targets_new{true};

// Whether files can be made without a name (O_TMPFILE) and given one by linking their
// descriptor through /proc. Cleared for good when either turns out not to work here.
std::atomic<bool> g_unnamed_usable{true};

bool unnamed_files_possible() {
    static const bool proc_mounted = access("/proc/self/fd", X_OK) == 0;
    return proc_mounted && g_unnamed_usable.load(std::memory_order_relaxed);
}

std::string fd_link_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed temporary file open as fd a fresh temporary name. False with errno
// set.
bool name_unnamed(FileWriter *writer, int fd) {
    std::string source = fd_link_path(fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        writer->temp = writer->prefix + temp_suffix();
        if (linkat(AT_FDCWD, source.c_str(), AT_FDCWD, writer->temp.c_str(), AT_SYMLINK_FOLLOW) ==
            0)
            return true;
        if (errno != EEXIST)
            break;
    }
    writer->temp.clear();
    return false;
}

// Sets the permission bits of mode on the temporary file. Always explicitly: a new
// file's mode also depends on the umask and on default ACLs of its directory.
void set_mode(int fd, mode_t mode) { (void)!fchmod(fd, mode & 07777); }

} // namespace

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
    std::free(file->path);
    std::free(file);
}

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
    if (in.fd < 0) {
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
            ssize_t n = read(in.fd, piece.get(), want);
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
        ssize_t n = sendfile(out_fd, in.fd, &offset, size - static_cast<uint64_t>(offset));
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

FileWriter *file_writer_open(const char *path) {
    if (!path)
        return nullptr;
    std::unique_ptr<FileWriter> writer(new (std::nothrow) FileWriter);
    if (!writer)
        return nullptr;
    try {
        writer->target = path;
        size_t length = writer->target.size();
        if (length == 0 || writer->target.back() == '/') {
            errno = EISDIR;
            std::perror("Could not open File");
            return nullptr;
        }
        size_t slash = writer->target.rfind('/');
        std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : writer->target.substr(0, slash);
        std::string base =
            slash == std::string::npos ? writer->target : writer->target.substr(slash + 1);
        // What the target is now (a directory cannot be replaced) is looked at when the
        // file is put in place.

        if (base.size() > TEMP_BASE_MAX)
            base.resize(TEMP_BASE_MAX);
        writer->prefix =
            (slash == std::string::npos ? std::string() : writer->target.substr(0, slash + 1)) +
            "." + base + ".";
        // Missing directories are created only when the directory turns out to be
        // missing, so the common case costs no walk over the levels of the path.
        bool made_dirs = false;
        // While targets are new, the file is made without a name: it costs the
        // directory no entry until it is linked in place whole, and it vanishes by
        // itself if the save is abandoned.
        while (g_targets_new.load(std::memory_order_relaxed) && unnamed_files_possible()) {
            writer->fd = open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
            if (writer->fd >= 0)
                return writer.release(); // file_writer_commit or file_writer_abort releases it
            if (errno == ENOENT && !made_dirs) {
                if (!mkdir_r(dir.c_str()))
                    return nullptr;
                made_dirs = true;
                continue;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                break; // the named form below meets the same failure and reports it
            g_unnamed_usable.store(false, std::memory_order_relaxed);
        }
        for (int attempt = 0; attempt < 100; attempt++) {
            writer->temp = writer->prefix + temp_suffix();
            writer->fd = open(writer->temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (writer->fd < 0 && errno == ENOENT && !made_dirs) {
                if (!mkdir_r(dir.c_str()))
                    return nullptr;
                made_dirs = true;
                continue;
            }
            if (writer->fd >= 0 || errno != EEXIST)
                break;
        }
        if (writer->fd < 0) {
            std::perror("Could not open File");
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        std::perror("Could not open File");
        return nullptr;
    }
    return writer.release(); // file_writer_commit or file_writer_abort releases it
}

bool file_writer_write(FileWriter *writer, const void *data, size_t size) {
    if (!writer || writer->fd < 0)
        return false;
    if (size == 0)
        return true;
    if (!write_all(writer->fd, static_cast<const uint8_t *>(data), size)) {
        std::perror("Failed to write all data to disk");
        return false;
    }
    return true;
}

void file_writer_abort(FileWriter *writer) {
    if (!writer)
        return;
    if (writer->fd >= 0)
        close(writer->fd);
    if (!writer->temp.empty())
        unlink(writer->temp.c_str());
    delete writer;
}

bool file_writer_commit(FileWriter *writer, const FileMetadata *metadata) {
    if (!writer)
        return false;
    std::unique_ptr<FileWriter> owned(writer);
    UniqueFd fd(writer->fd);
    writer->fd = -1;
    const char *temp = writer->temp.c_str();
    const char *target = writer->target.c_str();
    // Metadata goes on through the descriptor, so nothing can swap the temporary file
    // for something else in between. The order is that of file_restore_metadata:
    // mode, owner, times; results are ignored in the same way.
    if (metadata) {
        set_mode(fd.fd, metadata->mode);
        (void)!fchown(fd.fd, metadata->uid, metadata->gid);
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(metadata->mtime_sec);
        times[1].tv_nsec = static_cast<long>(metadata->mtime_nsec);
        (void)!futimens(fd.fd, times);
    }
    auto fail = [&](const char *message, const char *remove) {
        std::perror(message);
        unlink(remove);
        return false;
    };
    if (writer->temp.empty()) {
        // An unnamed file: linked in place when the target is new (the link fails
        // when anything is there), else given a temporary name for the replacement.
        if (linkat(AT_FDCWD, fd_link_path(fd.fd).c_str(), AT_FDCWD, target, AT_SYMLINK_FOLLOW) ==
            0) {
            int closed = close(fd.fd);
            fd.fd = -1;
            return closed == 0 || fail("Failed to write all data to disk", target);
        }
        if (errno == EEXIST)
            g_targets_new.store(false, std::memory_order_relaxed);
        else if (errno == ENOENT || errno == EPERM || errno == EXDEV)
            g_unnamed_usable.store(false, std::memory_order_relaxed); // no linking here
        if (!name_unnamed(writer, fd.fd)) {
            std::perror("Failed to write all data to disk");
            return false;
        }
        temp = writer->temp.c_str();
    } else if (g_targets_new.load(std::memory_order_relaxed)) {
        // A new target: nothing to keep and nothing to look at first. Some file systems
        // report deferred write errors (quota, space) only at close; the file just put
        // in place is then removed again, which leaves what a failed save leaves.
        if (renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
            int closed = close(fd.fd);
            fd.fd = -1;
            return closed == 0 || fail("Failed to write all data to disk", target);
        }
        if (errno == EEXIST)
            g_targets_new.store(false, std::memory_order_relaxed);
        else if (errno != EINVAL && errno != ENOSYS) // not refused for lack of support
            return fail("Failed to write all data to disk", temp);
    }
    struct stat old;
    if (stat(target, &old) == 0) {
        if (S_ISDIR(old.st_mode)) {
            errno = EISDIR;
            return fail("Could not open File", temp);
        }
        // Replacing the old copy must not change what truncating it in place would have
        // kept: its owner (where permitted) and its mode. Owner first, since chown clears
        // set-id bits.
        if (!metadata && S_ISREG(old.st_mode)) {
            // The process's own ids do not change while it runs.
            static const uid_t euid = geteuid();
            static const gid_t egid = getegid();
            if (old.st_uid != euid || old.st_gid != egid)
                (void)!fchown(fd.fd, old.st_uid, old.st_gid);
            set_mode(fd.fd, old.st_mode);
        }
    } else if (errno == ENOENT) {
        g_targets_new.store(true, std::memory_order_relaxed);
    }
    int closed = close(fd.fd);
    fd.fd = -1;
    if (closed != 0)
        return fail("Failed to write all data to disk", temp);
    if (rename(temp, target) != 0)
        return fail(errno == EISDIR ? "Could not open File" : "Failed to write all data to disk",
                    temp);
    return true;
}

bool to_disk(const char *path, const uint8_t *data, uint64_t data_size) {
    FileWriter *writer = file_writer_open(path);
    if (!writer)
        return false;
    if (!file_writer_write(writer, data, data_size)) {
        file_writer_abort(writer);
        return false;
    }
    return file_writer_commit(writer, nullptr);
}

bool file_save_to_disk(const char *root_directory, const File *file) {
    if (!file || !file->path)
        return false;
    if (!file->data->data && file->data->size > 0) {
        log_message(LOG_LEVEL_ERROR, "File %s has no content loaded", file->path);
        return false;
    }
    FileWriter *writer = file_writer_open_beneath(root_directory, file->path, true);
    if (!writer)
        return false;
    if (!file_writer_write(writer, file->data->data, file->data->size)) {
        file_writer_abort(writer);
        return false;
    }
    return file_writer_commit(writer, file->metadata);
}

namespace {

// True when path has a component other than "." (so that it names something beneath
// the directory it is joined to, not that directory itself).
bool names_an_entry(const char *path) {
    const char *start = nullptr;
    size_t length = 0;
    for (const char *p = path; path_next_component(&p, &start, &length);)
        if (length > 1 || *start != '.')
            return true;
    return false;
}

} // namespace

FileWriter *file_writer_open_beneath(const char *root_directory, const char *path,
                                     bool path_clean) {
    if (!path_clean) {
        log_message(LOG_LEVEL_ERROR, "Refusing a path with a zero byte: %s", path);
        return nullptr;
    }
    if (!path_is_confined(path)) {
        log_message(LOG_LEVEL_ERROR, "Refusing to write a path outside the receive root: %s", path);
        return nullptr;
    }
    // The root itself is a directory: refused before a temporary file would be made
    // beside it, outside the root.
    if (!names_an_entry(path)) {
        errno = EISDIR;
        std::perror("Could not open File");
        return nullptr;
    }
    CharPtr target(path_cat(root_directory, path));
    if (!target)
        return nullptr;
    return file_writer_open(target.get());
}

namespace {

// Pieces in which a received block is read.
constexpr size_t RECEIVE_PIECE_SIZE = 1048576;

struct DecoderDeleter {
    void operator()(FrameDecoder *d) const { frame_decoder_destroy(d); }
};

// A received path string. *clean is false when its bytes hold a zero byte; the string
// is then cut at the first one. Null when the read failed or memory ran out.
char *receive_path(int fd, bool *clean) {
    *clean = true;
    DataPtr bytes(receive_data(fd));
    if (!bytes)
        return nullptr;
    auto *path = static_cast<char *>(std::malloc(bytes->size + 1));
    if (!path)
        return nullptr;
    if (bytes->size)
        std::memcpy(path, bytes->data, bytes->size);
    path[bytes->size] = '\0';
    *clean = std::strlen(path) == bytes->size;
    return path;
}

// Writes what it is given to a FileWriter, until a write fails.
class WriterSink : public ByteSink {
  public:
    explicit WriterSink(FileWriter *writer) : writer_(writer) {}
    ~WriterSink() override { file_writer_abort(writer_); }
    WriterSink(const WriterSink &) = delete;
    WriterSink &operator=(const WriterSink &) = delete;
    void put(const uint8_t *bytes, size_t size) override {
        if (writer_ && !file_writer_write(writer_, bytes, size)) {
            file_writer_abort(writer_);
            writer_ = nullptr;
        }
    }
    // Puts the file in place with metadata; false when nothing was to be stored, a
    // write failed or the commit did.
    bool commit(const FileMetadata *metadata) {
        FileWriter *writer = writer_;
        writer_ = nullptr; // commit releases it
        return writer && file_writer_commit(writer, metadata);
    }

  private:
    FileWriter *writer_;
};

// [metadata] after the path of a file message, into file. False when the read failed.
bool receive_file_metadata(const Config *config, int fd, File *file) {
    if (!config->use_metadata)
        return true;
    int ok = 1;
    file->metadata = metadata_receive(fd, &ok);
    return ok != 0;
}

// The content block of a file message into file's content, in memory.
ReceiveResult receive_content_to_memory(const Config *config, int fd, File *file) {
    DataSink sink;
    ReceiveResult result = file_receive_block(fd, config->use_compression, &sink);
    if (result != RECEIVE_OK)
        return result;
    Data *content = sink.take();
    if (!content)
        return RECEIVE_UNDECODED;
    data_destroy(file->data);
    file->data = content; // the File owns its content now
    return RECEIVE_OK;
}

} // namespace

ReceiveResult file_receive_block(int file_descriptor, bool compressed, ByteSink *sink) {
    uint8_t size_bytes[8];
    if (!receive_n_data(file_descriptor, size_bytes, sizeof size_bytes))
        return RECEIVE_BROKEN;
    uint64_t size = data_load_u64(size_bytes);
    std::unique_ptr<FrameDecoder, DecoderDeleter> decoder;
    if (compressed) {
        decoder.reset(frame_decoder_create());
        if (!decoder)
            return RECEIVE_BROKEN; // the block stays unread
    } else {
        sink->expect(size);
    }
    size_t piece_size = size < RECEIVE_PIECE_SIZE ? static_cast<size_t>(size) : RECEIVE_PIECE_SIZE;
    std::unique_ptr<uint8_t, FreeDeleter> piece(
        static_cast<uint8_t *>(std::malloc(piece_size ? piece_size : 1)));
    if (!piece) {
        std::perror("Could not allocate memory for file data");
        return RECEIVE_BROKEN;
    }
    bool decoded = true;
    for (uint64_t received = 0; received < size;) {
        size_t n = size - received < piece_size ? static_cast<size_t>(size - received) : piece_size;
        if (!receive_n_data(file_descriptor, piece.get(), n))
            return RECEIVE_BROKEN;
        received += n;
        if (!compressed)
            sink->put(piece.get(), n);
        else if (decoded)
            decoded = frame_decoder_feed(decoder.get(), piece.get(), n, sink);
    }
    if (compressed && decoded)
        decoded = frame_decoder_finish(decoder.get(), sink);
    return decoded ? RECEIVE_OK : RECEIVE_UNDECODED;
}

File *file_receive_head(const Config *config, int file_descriptor, bool *path_clean) {
    CharPtr path(receive_path(file_descriptor, path_clean));
    if (!path)
        return nullptr;
    FilePtr file(file_create(path.get()));
    if (!file)
        return nullptr;
    path.reset();
    if (!receive_file_metadata(config, file_descriptor, file.get()))
        return nullptr;
    return file.release(); // the caller owns the record
}

File *file_receive(const Config *config, int file_descriptor) {
    bool path_clean = true;
    FilePtr file(file_receive_head(config, file_descriptor, &path_clean));
    if (!file)
        return nullptr;
    if (receive_content_to_memory(config, file_descriptor, file.get()) != RECEIVE_OK)
        return nullptr;
    if (!path_clean) {
        log_message(LOG_LEVEL_ERROR, "Refusing a path with a zero byte: %s", file->path);
        return nullptr;
    }
    return file.release(); // the caller owns the record
}

ReceiveResult file_receive_to_disk(const Config *config, int file_descriptor,
                                   const char *root_directory, bool *saved,
                                   SavedPaths *saved_paths) {
    *saved = false;
    bool path_clean = true;
    FilePtr head(file_receive_head(config, file_descriptor, &path_clean));
    if (!head)
        return RECEIVE_BROKEN;
    if (!root_directory) {
        DiscardSink sink;
        return file_receive_block(file_descriptor, config->use_compression, &sink);
    }
    WriterSink sink(file_writer_open_beneath(root_directory, head->path, path_clean));
    ReceiveResult result = file_receive_block(file_descriptor, config->use_compression, &sink);
    if (result == RECEIVE_OK)
        *saved = sink.commit(head->metadata);
    if (*saved)
        saved_paths_add(saved_paths, head->path);
    return result;
}

// Manifest reception.

int receive_manifest(int fd, const Config *config, int32_t *next_status) {
    return receive_manifest_keeping(fd, config, nullptr, next_status);
}

int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                             int32_t *next_status) {
    int count = 0;
    if (!receive_int(fd, &count))
        return -1;
    if (count < 0) {
        log_message(LOG_LEVEL_ERROR, "Invalid manifest count %d, nothing deleted", count);
        return -1;
    }
    std::unique_ptr<ArrayList, void (*)(ArrayList *)> manifest(array_list_create(std::free),
                                                               array_list_delete);
    if (!manifest)
        return -1;
    for (int i = 0; i < count; i++) {
        char *entry = receive_str(fd);
        if (!entry || !array_list_add(manifest.get(), entry)) {
            std::free(entry);
            // Deleting by part of the manifest would remove files the source still has.
            log_message(LOG_LEVEL_ERROR, "Incomplete manifest, nothing deleted");
            return -1;
        }
    }
    std::fputs("Deleting files not in manifest...\n", stderr);
    delete_extras_keeping(config->receive_root_directory, manifest.get(), saved);
    manifest.reset();
    if (!receive_status(fd, next_status))
        return -1;
    return 0;
}

// Incremental check and delta reception.

namespace {

struct SignatureDeleter {
    void operator()(DeltaSignature *s) const { delta_signature_destroy(s); }
};
struct DeltaRecordDeleter {
    void operator()(Delta *d) const { delta_destroy(d); }
};
using BytePtr = std::unique_ptr<uint8_t, FreeDeleter>;

// The rest of a whole-file answer, after NEXT: [metadata], then the content block
// (one zstd frame of it with compression). Sends ERROR and returns null on failure.
File *receive_whole_file(int fd, const Config *config, const char *path) {
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get()) ||
        receive_content_to_memory(config, fd, file.get()) != RECEIVE_OK) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    return file.release(); // the caller owns the record
}

// After DELTA_DATA: the delta block, then [metadata]. Rebuilds the content from the old
// copy; null on any failure (the caller sends ERROR). Nothing is written to disk here,
// so a delta that does not apply leaves the old copy as it was.
File *receive_delta_payload(int fd, const Config *config, const char *path, const uint8_t *old_data,
                            uint64_t old_size, uint64_t new_size) {
    DataSink sink;
    if (file_receive_block(fd, config->use_compression, &sink) != RECEIVE_OK)
        return nullptr;
    DataPtr block(sink.take());
    if (!block)
        return nullptr;
    std::unique_ptr<Delta, DeltaRecordDeleter> delta(delta_deserialize(block.get()));
    block.reset();
    if (!delta) {
        log_message(LOG_LEVEL_ERROR, "Malformed delta for %s", path);
        return nullptr;
    }
    if (delta->new_file_size != new_size) {
        log_message(LOG_LEVEL_ERROR, "Delta for %s rebuilds %llu bytes, the check announced %llu",
                    path, static_cast<unsigned long long>(delta->new_file_size),
                    static_cast<unsigned long long>(new_size));
        return nullptr;
    }
    BytePtr rebuilt(delta_apply(old_data, old_size, delta.get(), config->delta_block_size));
    if (!rebuilt) {
        log_message(LOG_LEVEL_ERROR, "Delta for %s does not apply to the old copy", path);
        return nullptr;
    }
    uint64_t rebuilt_size = delta->new_file_size;
    delta.reset();
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get()))
        return nullptr;
    DataPtr content(data_create(rebuilt.release(), static_cast<size_t>(rebuilt_size)));
    if (!content)
        return nullptr; // data_create has freed the buffer
    data_destroy(file->data);
    file->data = content.release(); // the File owns its content now
    return file.release();
}

} // namespace

uint8_t *old_data_from_path(const char *full_path, uint64_t old_size) {
    if (!full_path || old_size > SIZE_MAX)
        return nullptr;
    BytePtr buffer(static_cast<uint8_t *>(std::malloc(old_size ? old_size : 1)));
    if (!buffer)
        return nullptr;
    std::unique_ptr<FILE, FileCloser> in(std::fopen(full_path, "rb"));
    if (!in)
        return nullptr;
    if (std::fread(buffer.get(), 1, old_size, in.get()) != old_size)
        return nullptr;
    return buffer.release(); // the caller owns the old content
}

File *receive_delta_file(int fd, const Config *config, const char *check_path, uint8_t *old_data,
                         uint64_t old_size, uint64_t new_size, bool *announced) {
    BytePtr old_content(old_data);
    *announced = false;
    std::unique_ptr<DeltaSignature, SignatureDeleter> sig(
        delta_signature_create(old_content.get(), old_size, config->delta_block_size));
    if (!sig)
        return nullptr;
    DataPtr serialized(delta_signature_serialize(sig.get()));
    if (!serialized)
        return nullptr;
    // From here on the signature is announced: no more falling back to NEXT.
    *announced = true;
    bool sent = send_status(fd, STATUS_DELTA_SIGNATURE) && send_data(fd, serialized.get());
    serialized.reset();
    sig.reset(); // the signature is not needed once it is on its way
    if (!sent)
        return nullptr;
    Status answer = STATUS_ERROR;
    if (!receive_status(fd, &answer))
        return nullptr;
    if (answer == STATUS_DELTA_DATA) {
        File *file =
            receive_delta_payload(fd, config, check_path, old_content.get(), old_size, new_size);
        if (!file)
            (void)send_status(fd, STATUS_ERROR);
        return file;
    }
    if (answer == STATUS_NEXT) {
        old_content.reset();
        return receive_whole_file(fd, config, check_path);
    }
    log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to a delta signature",
                status_to_string(answer));
    return nullptr;
}

File *receive_incremental_check(int fd, const Config *config, bool *skipped) {
    *skipped = false;
    bool path_clean = true;
    CharPtr path(receive_path(fd, &path_clean));
    if (!path) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    uint8_t raw[16];
    if (!receive_n_data(fd, raw, 8) || !receive_n_data(fd, raw + 8, 8)) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    uint64_t check_size = data_load_u64(raw);
    auto check_mtime = static_cast<int64_t>(data_load_u64(raw + 8));
    // Nothing about a file outside the receive root is ever revealed or replaced, and a
    // path cut short by a zero byte would name another file.
    if (!path_clean) {
        log_message(LOG_LEVEL_ERROR, "Refusing a path with a zero byte: %s", path.get());
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    if (!path_is_confined(path.get())) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check of a path outside the receive root: %s",
                    path.get());
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    CharPtr full_path(path_cat(config->receive_root_directory, path.get()));
    struct stat st;
    if (full_path && stat(full_path.get(), &st) == 0) {
        if (static_cast<uint64_t>(st.st_size) == check_size &&
            static_cast<int64_t>(st.st_mtim.tv_sec) == check_mtime) {
            if (send_status(fd, STATUS_OK))
                *skipped = true;
            return nullptr;
        }
        // Only a regular file can serve as the basis (reading a FIFO or device could
        // block or never end).
        if (config->use_delta && S_ISREG(st.st_mode) &&
            delta_should_attempt(static_cast<uint64_t>(st.st_size), check_size,
                                 config->delta_max_file_size)) {
            auto old_size = static_cast<uint64_t>(st.st_size);
            uint8_t *old_data = old_data_from_path(full_path.get(), old_size);
            if (old_data) {
                bool announced = false;
                File *file = receive_delta_file(fd, config, path.get(), old_data, old_size,
                                                check_size, &announced);
                if (file || announced)
                    return file;
            }
        }
    }
    full_path.reset();
    if (!send_status(fd, STATUS_NEXT))
        return nullptr;
    return receive_whole_file(fd, config, path.get());
}
