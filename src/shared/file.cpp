// File records: loading and sending one file, receiving and saving it, the manifest and the
// incremental check.
#include "shared/file.h"

#include "shared/array_list.h"
#include "shared/beneath.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/delta.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/removal.h"
#include "shared/tree_entries.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Pieces in which file content is read when the kernel copy cannot be used.
constexpr size_t SEND_PIECE_SIZE = 256 * 1024;
// Longest part of the target's name reused in its temporary name (NAME_MAX is 255).
constexpr size_t TEMP_BASE_MAX = 200;

std::atomic<unsigned> temp_counter{0};

// Twelve characters of a fresh random name, base 36.
std::string temp_suffix() {
    unsigned long long v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        // No entropy to be had: pid, a counter and the clock. A name that collides anyway
        // is only retried, since temporary names are taken with O_EXCL.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = static_cast<unsigned long long>(getpid()) * 1000003ull ^
            (static_cast<unsigned long long>(temp_counter.fetch_add(1)) << 20) ^
            static_cast<unsigned long long>(ts.tv_nsec) ^
            (static_cast<unsigned long long>(ts.tv_sec) << 32);
    }
    std::string out;
    for (int i = 0; i < 12; i++) {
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

// Prints a failure about path in the system's error form, with the path named:
// "<text>: <path>: <reason>".
void report(const char *text, const char *path) {
    int error_number = errno;
    std::fprintf(stderr, "%s: %s: %s\n", text, path ? path : "", std::strerror(error_number));
    errno = error_number;
}

// Named temporary files being filled or put in place, so that a signal handler can
// remove them before the process ends (unnamed ones vanish by themselves). A slot is
// free at -1, being written at -2, and holds its directory's descriptor otherwise.
struct PendingTemp {
    std::atomic<int> dir_fd{-1};
    char name[NAME_MAX + 1];
};
constexpr int PENDING_SLOTS = 8;
PendingTemp g_pending[PENDING_SLOTS];

// The slot now naming name in dir_fd, or -1 when none is free (the name is then only
// removed by the writer itself).
int pending_register(int dir_fd, const std::string &name) {
    if (name.size() > NAME_MAX)
        return -1;
    for (int i = 0; i < PENDING_SLOTS; i++) {
        int expected = -1;
        if (g_pending[i].dir_fd.compare_exchange_strong(expected, -2)) {
            std::memcpy(g_pending[i].name, name.c_str(), name.size() + 1);
            g_pending[i].dir_fd.store(dir_fd, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void pending_clear(int *slot) {
    if (*slot >= 0)
        g_pending[*slot].dir_fd.store(-1, std::memory_order_release);
    *slot = -1;
}

} // namespace

struct FileWriter {
    std::string path; // named in messages: the received path, or the target given
    std::string base; // the target's name in its directory
    std::string temp; // the temporary file's name there; empty while it has none
    int dir_fd = -1;  // the target's directory (O_PATH); owned
    int fd = -1;      // the content; owned
    int pending = -1; // the registration of the temporary name, or -1
    FileWriter() = default;
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;
    ~FileWriter() {
        if (!temp.empty() && dir_fd >= 0)
            unlinkat(dir_fd, temp.c_str(), 0);
        pending_clear(&pending);
        if (fd >= 0)
            close(fd);
        if (dir_fd >= 0)
            close(dir_fd);
    }
};

namespace {

// Whether the last target put in place was new. While targets turn out new (a first
// copy), a finished file is linked straight under the target's name and needs no look
// at the target first; once one existed (a repeated copy), saves look at the target
// first and replace it. Both orders give the same result; this only picks the one with
// fewer system calls for the session at hand.
std::atomic<bool> g_targets_new{true};

// Whether files can be made without a name (O_TMPFILE) and given one by linking their
// descriptor through /proc. Cleared for good when either turns out not to work here.
std::atomic<bool> g_unnamed_usable{true};

bool unnamed_files_possible() {
    static const bool proc_mounted = access("/proc/self/fd", X_OK) == 0;
    return proc_mounted && g_unnamed_usable.load(std::memory_order_relaxed);
}

std::string fd_link_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string temp_name(const std::string &base) {
    return "." + base.substr(0, TEMP_BASE_MAX) + "." + temp_suffix();
}

// Sets the permission bits of mode on the temporary file. Always explicitly: a new
// file's mode also depends on the umask and on default ACLs of its directory.
void set_mode(int fd, mode_t mode) { (void)!fchmod(fd, mode & 07777); }

// The mode a new file gets without metadata: 0666 less the process's umask, read once
// (from /proc where it is shown, so that no other thread sees a changed umask).
mode_t new_file_mode() {
    static const mode_t mode = [] {
        mode_t mask = 022;
        bool found = false;
        if (FILE *status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    mask = static_cast<mode_t>(value);
                    found = true;
                    break;
                }
            std::fclose(status);
        }
        if (!found) {
            mask = umask(022);
            umask(mask);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

// Gives the writer a fresh temporary name in its directory (registered for removal on a
// signal) and calls make, which creates something under that name; a name found taken
// is replaced by another. False with errno set, and no name kept, when make fails.
template <typename Make> bool with_fresh_temp_name(FileWriter *writer, Make make) {
    for (int attempt = 0; attempt < 100; attempt++) {
        writer->temp = temp_name(writer->base);
        writer->pending = pending_register(writer->dir_fd, writer->temp);
        if (make())
            return true;
        int error_number = errno;
        pending_clear(&writer->pending);
        writer->temp.clear();
        errno = error_number;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Opens the content file in the writer's directory with mode 0600, so that no other
// user can open it before it is complete: unnamed (O_TMPFILE) where the file system
// allows, else under a fresh temporary name. False with errno set.
bool open_content(FileWriter *writer) {
    while (unnamed_files_possible()) {
        writer->fd = openat(writer->dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (writer->fd >= 0)
            return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false; // the named form would meet the same failure
        g_unnamed_usable.store(false, std::memory_order_relaxed);
    }
    return with_fresh_temp_name(writer, [writer] {
        writer->fd = openat(writer->dir_fd, writer->temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return writer->fd >= 0;
    });
}

// Gives the unnamed content file a fresh temporary name in its directory. False with
// errno set.
bool name_unnamed(FileWriter *writer) {
    std::string source = fd_link_path(writer->fd);
    return with_fresh_temp_name(writer, [writer, &source] {
        return linkat(AT_FDCWD, source.c_str(), writer->dir_fd, writer->temp.c_str(),
                      AT_SYMLINK_FOLLOW) == 0;
    });
}

// A writer for base in the directory open as dir_fd (taken over), or null after
// printing "Could not open File" with path.
FileWriter *writer_open_in(int dir_fd, const std::string &base, const char *path) {
    std::unique_ptr<FileWriter> writer(new (std::nothrow) FileWriter);
    if (!writer) {
        close(dir_fd);
        errno = ENOMEM;
        report("Could not open File", path);
        return nullptr;
    }
    writer->dir_fd = dir_fd;
    try {
        writer->path = path;
        writer->base = base;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("Could not open File", path);
        return nullptr;
    }
    if (!open_content(writer.get())) {
        report("Could not open File", path);
        return nullptr;
    }
    return writer.release(); // file_writer_commit or file_writer_abort releases it
}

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

FileWriter *file_writer_open(const char *path) {
    if (!path)
        return nullptr;
    try {
        std::string target = path;
        if (target.empty() || target.back() == '/') {
            errno = EISDIR;
            report("Could not open File", path);
            return nullptr;
        }
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0 && errno == ENOENT) {
            // Missing directories are created only when the directory turns out to be
            // missing, so the common case costs no walk over the levels of the path.
            if (!mkdir_r(dir.c_str()))
                return nullptr;
            dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (dir_fd < 0) {
            report("Could not open File", path);
            return nullptr;
        }
        return writer_open_in(dir_fd, base, path);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("Could not open File", path);
        return nullptr;
    }
}

bool file_writer_write(FileWriter *writer, const void *data, size_t size) {
    if (!writer || writer->fd < 0)
        return false;
    if (size == 0)
        return true;
    if (!write_all(writer->fd, static_cast<const uint8_t *>(data), size)) {
        report("Failed to write all data to disk", writer->path.c_str());
        return false;
    }
    return true;
}

bool file_writer_write_fd(FileWriter *writer, int src_fd, uint64_t size) {
    if (!writer || writer->fd < 0)
        return false;
    loff_t in_offset = 0, out_offset = 0;
    bool kernel_copy = true;
    std::unique_ptr<uint8_t[]> piece;
    while (static_cast<uint64_t>(in_offset) < size) {
        uint64_t left = size - static_cast<uint64_t>(in_offset);
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{1} << 30));
        ssize_t n = -1;
        if (kernel_copy) {
            n = copy_file_range(src_fd, &in_offset, writer->fd, &out_offset, want, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                kernel_copy = false; // another file system or kernel: copy through a buffer
                continue;
            }
        } else {
            if (!piece)
                piece.reset(new (std::nothrow) uint8_t[SEND_PIECE_SIZE]);
            if (!piece) {
                errno = ENOMEM;
                report("Failed to write all data to disk", writer->path.c_str());
                return false;
            }
            n = pread(src_fd, piece.get(), std::min(want, SEND_PIECE_SIZE), in_offset);
            if (n > 0 && !write_all(writer->fd, piece.get(), static_cast<size_t>(n)))
                n = -1;
            if (n > 0) {
                in_offset += n;
                out_offset += n;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the temporary file is shorter than its content
            report("Failed to write all data to disk", writer->path.c_str());
            return false;
        }
    }
    // Later plain writes go after the copied bytes.
    (void)lseek(writer->fd, out_offset, SEEK_SET);
    return true;
}

void file_writer_abort(FileWriter *writer) {
    delete writer; // removes a named temporary file; an unnamed one vanishes on close
}

namespace {

// Puts mode, owner and times on the content file through its descriptor, before the file
// has its final name (and, unnamed, before it has any), so nothing can swap it for
// something else in between and no one sees it with a wider mode than its own. The order
// is that of file_restore_metadata: owner, mode, times (chown clears the set-ID bits, so
// the mode goes after it); results are ignored in the same way. Without metadata the file
// gets the mode of a newly created one.
void set_content_metadata(int fd, const FileMetadata *metadata) {
    if (!metadata) {
        set_mode(fd, new_file_mode());
        return;
    }
    (void)!fchown(fd, metadata->uid, metadata->gid);
    set_mode(fd, metadata->mode);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(metadata->mtime_sec);
    times[1].tv_nsec = static_cast<long>(metadata->mtime_nsec);
    (void)!futimens(fd, times);
}

// Reports a failed save of the writer's file and returns false. ENOENT here means the
// file or its directory went away while it was being saved (a removal racing the
// transfer); say so, naming the file.
bool commit_failed(const FileWriter *writer, const char *message) {
    const char *path = writer->path.c_str();
    if (errno == ENOENT)
        log_message(LOG_LEVEL_ERROR,
                    "Could not save %s: it or its directory was removed during the transfer", path);
    else
        report(message, path);
    return false; // the writer's destructor removes the temporary name
}

enum class CommitResult { SAVED, FAILED, TARGET_TAKEN };

// Links the unnamed content file in place whole, the target believed new (the link fails
// when anything is there: TARGET_TAKEN). Some file systems report deferred write errors
// (quota, space) only at close; the file just put in place is then removed again, which
// leaves what a failed save leaves.
CommitResult link_in_place(FileWriter *writer) {
    const char *base = writer->base.c_str();
    if (linkat(AT_FDCWD, fd_link_path(writer->fd).c_str(), writer->dir_fd, base,
               AT_SYMLINK_FOLLOW) == 0) {
        int closed = close(writer->fd);
        writer->fd = -1;
        if (closed == 0)
            return CommitResult::SAVED;
        report("Failed to write all data to disk", writer->path.c_str());
        unlinkat(writer->dir_fd, base, 0);
        return CommitResult::FAILED;
    }
    if (errno == EEXIST) {
        g_targets_new.store(false, std::memory_order_relaxed);
        return CommitResult::TARGET_TAKEN;
    }
    if (errno == ENOENT || errno == EPERM || errno == EXDEV)
        g_unnamed_usable.store(false, std::memory_order_relaxed); // no linking here
    commit_failed(writer, "Failed to write all data to disk");
    return CommitResult::FAILED;
}

// Replacing the old copy must not change what truncating it in place would have kept:
// its owner (where permitted) and its mode. Owner first, since chown clears set-id bits.
void keep_owner_and_mode(int fd, const struct stat &old) {
    // The process's own ids do not change while it runs.
    static const uid_t euid = geteuid();
    static const gid_t egid = getegid();
    if (old.st_uid != euid || old.st_gid != egid)
        (void)!fchown(fd, old.st_uid, old.st_gid);
    set_mode(fd, old.st_mode);
}

// Puts the content file in place of whatever is (or may be) at the target, under a
// temporary name first and then renamed over it; a directory there is not replaced.
// False after reporting why.
bool replace_target(FileWriter *writer, const FileMetadata *metadata) {
    const char *base = writer->base.c_str();
    // Look at what is there without following a link.
    struct stat old;
    bool have_old = fstatat(writer->dir_fd, base, &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!have_old && errno == ENOENT)
        g_targets_new.store(true, std::memory_order_relaxed);
    if (have_old && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return commit_failed(writer, "Could not open File");
    }
    // A link in the target's place is replaced like any file, its target untouched.
    if (!metadata && have_old && S_ISREG(old.st_mode))
        keep_owner_and_mode(writer->fd, old);
    if (writer->temp.empty() && !name_unnamed(writer))
        return commit_failed(writer, "Failed to write all data to disk");
    int closed = close(writer->fd);
    writer->fd = -1;
    if (closed != 0)
        return commit_failed(writer, "Failed to write all data to disk");
    if (renameat(writer->dir_fd, writer->temp.c_str(), writer->dir_fd, base) != 0)
        return commit_failed(writer, errno == EISDIR ? "Could not open File"
                                                     : "Failed to write all data to disk");
    writer->temp.clear(); // it is the target now
    pending_clear(&writer->pending);
    return true;
}

} // namespace

bool file_writer_commit(FileWriter *writer, const FileMetadata *metadata) {
    std::unique_ptr<FileWriter> owned(writer); // its destructor removes a temporary name
    if (!writer || writer->fd < 0)
        return false;
    set_content_metadata(writer->fd, metadata);
    CommitResult result = CommitResult::TARGET_TAKEN;
    if (writer->temp.empty() && g_targets_new.load(std::memory_order_relaxed))
        result = link_in_place(writer);
    if (result == CommitResult::TARGET_TAKEN)
        result = replace_target(writer, metadata) ? CommitResult::SAVED : CommitResult::FAILED;
    return result == CommitResult::SAVED;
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
    if (file->staged) {
        // Written beneath root_directory when it was received: only its placing is left.
        FileWriter *staged = file->staged;
        file->staged = nullptr; // the commit releases it
        return file_writer_commit(staged, file->metadata);
    }
    if (!file->data->data && file->data->size > 0) {
        log_message(LOG_LEVEL_ERROR, "File %s has no content loaded", file->path);
        return false;
    }
    FileWriter *writer = file_writer_open_beneath(root_directory, file->path, true);
    if (!writer)
        return false;
    bool written = file->content_fd >= 0
                       ? file_writer_write_fd(writer, file->content_fd, file->content_fd_size)
                       : file_writer_write(writer, file->data->data, file->data->size);
    if (!written) {
        file_writer_abort(writer);
        return false;
    }
    return file_writer_commit(writer, file->metadata);
}

void file_remove_pending_temporaries() {
    for (PendingTemp &slot : g_pending) {
        int dir_fd = slot.dir_fd.load(std::memory_order_acquire);
        if (dir_fd >= 0)
            unlinkat(dir_fd, slot.name, 0);
    }
}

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
    try {
        std::string dir, base;
        // The root itself is a directory: refused before anything is made.
        if (!beneath_split(path, &dir, &base)) {
            errno = EISDIR;
            report("Could not open File", path);
            return nullptr;
        }
        int root_fd = beneath_open_root(root_directory, true);
        if (root_fd < 0) {
            if (beneath_refused(errno))
                log_message(LOG_LEVEL_ERROR,
                            "Refusing to write %s: the receive root %s leaves "
                            "the confinement directory",
                            path, root_directory);
            else
                report("Could not open File", path);
            return nullptr;
        }
        int dir_fd = beneath_open_dir(root_fd, dir.c_str(), true);
        int error_number = errno;
        close(root_fd);
        errno = error_number;
        if (dir_fd < 0) {
            if (beneath_refused(errno))
                log_message(LOG_LEVEL_ERROR,
                            "Refusing to write %s: a directory on its way is a symbolic link",
                            path);
            else
                report("Could not open File", path);
            return nullptr;
        }
        return writer_open_in(dir_fd, base, path);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("Could not open File", path);
        return nullptr;
    }
}

namespace {

// Pieces in which a received block is read.
constexpr size_t RECEIVE_PIECE_SIZE = 1048576;
// Largest received file content held in memory before it moves to a temporary file.
constexpr size_t RECEIVE_MEMORY_LIMIT = size_t{8} << 20;

struct DecoderDeleter {
    void operator()(FrameDecoder *d) const { frame_decoder_destroy(d); }
};

// A received path string. *clean is false when its bytes hold a zero byte; the string
// is then cut at the first one. Null when the read failed or memory ran out.
char *receive_path(int fd, bool *clean) {
    *clean = true;
    DataPtr bytes(receive_data_max(fd, PROTOCOL_STRING_MAX, "path"));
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

// The content block of a file message into file: in memory up to
// RECEIVE_MEMORY_LIMIT bytes, in an unnamed temporary file beyond that.
ReceiveResult receive_content_spilling(const Config *config, int fd, File *file) {
    SpillSink sink(config->receive_root_directory, RECEIVE_MEMORY_LIMIT);
    ReceiveResult result = file_receive_block(fd, config->use_compression, &sink);
    if (result == RECEIVE_OK && !sink.take(file))
        return RECEIVE_UNDECODED;
    return result;
}

} // namespace

int file_open_spill(const char *root_directory) {
    constexpr int flags = O_TMPFILE | O_RDWR | O_CLOEXEC;
    if (root_directory) {
        UniqueFd root(beneath_open_root(root_directory, false));
        if (root.ok()) {
            int fd = openat(root.get(), ".", flags, 0600);
            if (fd >= 0)
                return fd;
        }
    }
    const char *tmp = std::getenv("TMPDIR");
    int fd = tmp && *tmp ? open(tmp, flags, 0600) : -1;
    if (fd < 0)
        fd = open("/tmp", flags, 0600);
    if (fd < 0)
        std::perror("Could not create a temporary file for received content");
    return fd;
}

SpillSink::~SpillSink() {
    if (fd_ >= 0)
        close(fd_);
}

bool SpillSink::spill() {
    fd_ = file_open_spill(root_);
    if (fd_ < 0)
        return false;
    DataPtr held(memory_.take());
    if (!held || !write_all(fd_, held->data, held->size)) {
        std::perror("Could not write received content to a temporary file");
        return false;
    }
    return true;
}

void SpillSink::put(const uint8_t *bytes, size_t size) {
    if (!ok_ || size == 0)
        return;
    if (fd_ < 0 && size > limit_ - std::min<uint64_t>(size_, limit_))
        ok_ = spill();
    if (ok_ && fd_ >= 0 && !write_all(fd_, bytes, size)) {
        std::perror("Could not write received content to a temporary file");
        ok_ = false;
    }
    if (ok_ && fd_ < 0) {
        memory_.put(bytes, size);
        ok_ = memory_.ok();
    }
    size_ += size;
}

bool SpillSink::take(File *file) {
    if (!ok_)
        return false;
    if (fd_ >= 0) {
        Data *empty = data_create_reserve(0);
        if (!empty)
            return false;
        data_destroy(file->data);
        file->data = empty;
        if (file->content_fd >= 0)
            close(file->content_fd);
        file->content_fd = fd_;
        file->content_fd_size = size_;
        fd_ = -1;
        return true;
    }
    Data *content = memory_.take();
    if (!content)
        return false;
    data_destroy(file->data);
    file->data = content; // the File owns its content now
    return true;
}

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
        if (sink->refused())
            continue; // the rest is only read, so that the stream stays in step
        if (!compressed)
            sink->put(piece.get(), n);
        else if (decoded)
            decoded = frame_decoder_feed(decoder.get(), piece.get(), n, sink);
    }
    if (compressed && decoded && !sink->refused())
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

namespace {

// Storage of a manifest's entries in large blocks, released together.
class ManifestArena {
  public:
    ManifestArena() = default;
    ~ManifestArena() {
        for (char *block : blocks_)
            std::free(block);
    }
    ManifestArena(const ManifestArena &) = delete;
    ManifestArena &operator=(const ManifestArena &) = delete;
    // A copy of entry in the arena ("" for an empty one, which is not stored), or null
    // when memory ran out.
    const char *keep(const char *entry) {
        size_t length = std::strlen(entry);
        if (length == 0)
            return "";
        if (length + 1 > room_) {
            size_t size = std::max(BLOCK_SIZE, length + 1);
            auto *block = static_cast<char *>(std::malloc(size));
            if (!block)
                return nullptr;
            try {
                blocks_.push_back(block);
            } catch (const std::bad_alloc &) {
                std::free(block);
                return nullptr;
            }
            next_ = block;
            room_ = size;
        }
        char *copy = next_;
        std::memcpy(copy, entry, length + 1);
        next_ += length + 1;
        room_ -= length + 1;
        return copy;
    }

  private:
    static constexpr size_t BLOCK_SIZE = size_t{1} << 20;
    std::vector<char *> blocks_;
    char *next_ = nullptr;
    size_t room_ = 0;
};

} // namespace

int receive_manifest(int fd, const Config *config, int32_t *next_status) {
    return receive_manifest_keeping(fd, config, nullptr, next_status, nullptr);
}

int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                             int32_t *next_status, RemovalReport *report) {
    int count = 0;
    if (!receive_int(fd, &count))
        return -1;
    if (count < 0) {
        log_message(LOG_LEVEL_ERROR, "Invalid manifest count %d, nothing deleted", count);
        return -1;
    }
    // The entries live back to back in blocks of the arena, the list points into them:
    // an entry costs its bytes, its terminator and one list slot. An empty entry names
    // no file (the walk never builds an empty path) and is not kept.
    std::unique_ptr<ArrayList, void (*)(ArrayList *)> manifest(array_list_create(nullptr),
                                                               array_list_delete);
    if (!manifest)
        return -1;
    ManifestArena arena;
    int markers = 0;
    for (int i = 0; i < count; i++) {
        std::unique_ptr<char, FreeDeleter> received(receive_str(fd));
        const char *entry = received ? arena.keep(received.get()) : nullptr;
        if (!entry || (*entry && !array_list_add(manifest.get(), const_cast<char *>(entry)))) {
            // Deleting by part of the manifest would remove files the source still has.
            log_message(LOG_LEVEL_ERROR, "Incomplete manifest, nothing deleted");
            return -1;
        }
        markers += manifest_entry_is_marker(entry) ? 1 : 0;
    }
    log_message(LOG_LEVEL_DEBUG, "Manifest of %d files and %d transferred trees", count - markers,
                markers);
    const char *root = config->receive_root_directory;
    if (!config->save_to_disk) {
        // The files of such a session were read and dropped: none of them is on the
        // receiver, so a walk would remove the copies the source still has.
        log_message(LOG_LEVEL_WARNING,
                    "Not deleting files beneath %s: the session does not save to disk",
                    root ? root : "");
    } else {
        std::fputs("Deleting files not in manifest...\n", stderr);
        (void)delete_extras_keeping(root, manifest.get(), saved, report);
    }
    manifest.reset();
    if (!receive_status(fd, next_status))
        return -1;
    return 0;
}

// Incremental check and delta reception.

namespace {

using BytePtr = std::unique_ptr<uint8_t, FreeDeleter>;

} // namespace

File *receive_whole_file(int fd, const Config *config, const char *path) {
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get()) ||
        receive_content_spilling(config, fd, file.get()) != RECEIVE_OK) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    return file.release(); // the caller owns the record
}

namespace {

// True while the old copy is as check_judge saw it: same size, modification and
// status-change times.
bool old_copy_unchanged(const OldCopy *old) {
    struct stat now;
    return old->fd.ok() && fstat(old->fd.get(), &now) == 0 &&
           static_cast<uint64_t>(now.st_size) == old->size &&
           now.st_mtim.tv_sec == old->seen.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == old->seen.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == old->seen.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == old->seen.st_ctim.tv_nsec;
}

} // namespace

SignatureSent send_delta_signature(int fd, const Config *config, const OldCopy *old) {
    uint64_t size = delta_signature_serialized_size(old->size, config->delta_block_size);
    if (size == 0 || !old_copy_unchanged(old))
        return SIGNATURE_NOT_SENT;
    // The length is known from the copy's size: it goes first, and the pairs follow as
    // they are computed. A copy that cannot be read to its end gets pairs that match
    // nothing, and a delta against it is refused when it arrives.
    uint8_t length[8];
    data_store_u64(length, size);
    if (!send_status(fd, STATUS_DELTA_SIGNATURE) || !send_n_data(fd, length, sizeof length))
        return SIGNATURE_BROKEN;
    ConnectionSink sink(fd);
    (void)delta_signature_write(old->fd.get(), old->size, config->delta_block_size, &sink);
    return sink.ok() ? SIGNATURE_SENT : SIGNATURE_BROKEN;
}

File *receive_delta_payload(int fd, const Config *config, const char *path, const OldCopy *old,
                            uint64_t new_size) {
    // Without a place for the content (or without saving) the delta is still read and
    // checked to its end, so the stream stays in step.
    std::unique_ptr<FileWriter, void (*)(FileWriter *)> writer(
        config->save_to_disk ? file_writer_open_beneath(config->receive_root_directory, path, true)
                             : nullptr,
        file_writer_abort);
    DeltaRebuild rebuild(old->fd.get(), old->size, config->delta_block_size, new_size,
                         writer ? writer->fd : -1);
    ReceiveResult received = file_receive_block(fd, config->use_compression, &rebuild);
    if (received == RECEIVE_BROKEN)
        return nullptr;
    if (received != RECEIVE_OK || !rebuild.finish()) {
        log_message(LOG_LEVEL_ERROR, "Delta for %s does not apply to the old copy: %s", path,
                    rebuild.error() ? rebuild.error() : "it does not decode");
        return nullptr;
    }
    if (!old_copy_unchanged(old)) {
        log_message(LOG_LEVEL_ERROR, "The old copy of %s changed while a delta used it", path);
        return nullptr;
    }
    if (config->save_to_disk && !writer)
        return nullptr; // file_writer_open_beneath has said why
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get()))
        return nullptr;
    file->staged = writer.release(); // the File owns the rebuilt content now
    return file.release();
}

namespace {

// Exactly size bytes read from the open file fd into a new malloc'ed buffer, or null.
uint8_t *read_exactly(int fd, uint64_t size) {
    if (size > SIZE_MAX)
        return nullptr;
    BytePtr buffer(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
    if (!buffer)
        return nullptr;
    uint64_t done = 0;
    while (done < size) {
        size_t want = size - done < (1u << 30) ? static_cast<size_t>(size - done) : (1u << 30);
        ssize_t n = read(fd, buffer.get() + done, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr; // an error, or the file shrank
        done += static_cast<uint64_t>(n);
    }
    return buffer.release(); // the caller owns the content
}

// Flags of a read of an old copy: never through a link in the last component, never
// blocking on a FIFO that took the file's place.
constexpr int OLD_COPY_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// True when the old copy may be skipped: a regular file with the sender's size and
// modification second that cannot hide a change made within that second.
//
// The check carries whole seconds, so a source file changed again within the second in
// which its previous version was read looks identical to that version. The copy's
// status-change time is the moment it was saved (restoring its times and renaming it in
// place set it), which follows the sender's read closely. A copy saved no later than
// the second after its modification second may therefore hold content that was read
// before a later change within that same second: it is treated as changed (delta or
// NEXT), which saves it again with a later status-change time, so that the next run
// skips it. Copies saved well after their modification, the usual case, are skipped as
// before. The rule relies on the two machines' clocks agreeing to within a second.
bool copy_unchanged(const struct stat &st, uint64_t size, int64_t mtime_sec) {
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size ||
        static_cast<int64_t>(st.st_mtim.tv_sec) != mtime_sec)
        return false;
    return static_cast<int64_t>(st.st_ctim.tv_sec) > static_cast<int64_t>(st.st_mtim.tv_sec) + 1;
}

} // namespace

CheckLookup::CheckLookup(const Config *config) : config_(config) {}

int CheckLookup::directory(const std::string &dir) {
    if (!root_tried_) {
        root_tried_ = true;
        root_.reset(beneath_open_root(config_->receive_root_directory, false));
        root_errno_ = errno;
    }
    if (!root_.ok()) {
        errno = root_errno_;
        return -1;
    }
    if (!dir_known_ || dir != dir_) {
        dir_.assign(dir); // may throw bad_alloc: the caller catches it
        dir_known_ = true;
        dir_fd_.reset(beneath_open_dir(root_.get(), dir.c_str(), false));
        dir_errno_ = errno;
    }
    errno = dir_errno_;
    return dir_fd_.get();
}

CheckVerdict check_judge(CheckLookup *lookup, const Config *config, const char *path,
                         bool path_clean, uint64_t size, int64_t mtime_sec, OldCopy *old,
                         const FileMetadata *owner_mode) {
    // Nothing about a file outside the receive root is ever revealed or replaced, and a
    // path cut short by a zero byte would name another file.
    if (!path_clean) {
        log_message(LOG_LEVEL_ERROR, "Refusing a path with a zero byte: %s", path);
        return CHECK_REFUSED;
    }
    if (!path_is_confined(path)) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check of a path outside the receive root: %s",
                    path);
        return CHECK_REFUSED;
    }
    std::string dir, base;
    int dir_fd = -1;
    try {
        if (!beneath_split(path, &dir, &base))
            return CHECK_WHOLE; // names the root itself: no old copy
        dir_fd = lookup->directory(dir);
    } catch (const std::bad_alloc &) {
        return CHECK_REFUSED;
    }
    if (dir_fd < 0) {
        if (beneath_refused(errno)) {
            log_message(LOG_LEVEL_ERROR,
                        "Refusing a check of %s: a directory on its way is a symbolic link", path);
            return CHECK_REFUSED;
        }
        return CHECK_WHOLE;
    }
    // A link in the last component is no old copy: it is neither compared nor read, and
    // saving replaces it.
    struct stat st;
    if (fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return CHECK_WHOLE;
    if (copy_unchanged(st, size, mtime_sec)) {
        // A metadata-only change: applied here, logged when it fails.
        if (owner_mode && owner_mode->mode != 0)
            (void)tree_apply_owner_mode(dir_fd, base.c_str(), st, *owner_mode, path);
        return CHECK_UNCHANGED;
    }
    // Blocks below the floor would make the signature a copy of the old content (one
    // checksum per byte or two), so such a session gets whole files.
    if (!config->use_delta || config->delta_block_size < SIGNATURE_MIN_BLOCK_SIZE ||
        !delta_should_attempt(static_cast<uint64_t>(st.st_size), size, config->delta_max_file_size))
        return CHECK_WHOLE;
    UniqueFd in(openat(dir_fd, base.c_str(), OLD_COPY_FLAGS));
    struct stat now;
    if (!in.ok() || fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_size != st.st_size)
        return CHECK_WHOLE; // no longer the copy that was looked at: no delta
    old->fd = std::move(in);
    old->size = static_cast<uint64_t>(now.st_size);
    old->seen = now;
    return CHECK_DELTA;
}

uint8_t *old_copy_read(const OldCopy *old) {
    struct stat now;
    if (!old->fd.ok() || fstat(old->fd.get(), &now) != 0 ||
        static_cast<uint64_t>(now.st_size) != old->size ||
        now.st_mtim.tv_sec != old->seen.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != old->seen.st_mtim.tv_nsec ||
        now.st_ctim.tv_sec != old->seen.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != old->seen.st_ctim.tv_nsec)
        return nullptr; // changed in place since it was looked at
    if (old->size > SIZE_MAX)
        return nullptr;
    BytePtr buffer(static_cast<uint8_t *>(std::malloc(old->size ? old->size : 1)));
    if (!buffer)
        return nullptr;
    uint64_t done = 0;
    while (done < old->size) {
        uint64_t left = old->size - done;
        size_t want = left < (1u << 30) ? static_cast<size_t>(left) : (1u << 30);
        ssize_t n = pread(old->fd.get(), buffer.get() + done, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr; // an error, or the file shrank
        done += static_cast<uint64_t>(n);
    }
    return buffer.release(); // the caller owns the content
}

uint8_t *old_data_from_path(const char *full_path, uint64_t old_size) {
    if (!full_path)
        return nullptr;
    UniqueFd in(open(full_path, OLD_COPY_FLAGS));
    struct stat st;
    if (!in.ok() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < old_size)
        return nullptr;
    return read_exactly(in.get(), old_size);
}

File *receive_delta_file(int fd, const Config *config, const char *check_path, const OldCopy *old,
                         uint64_t new_size, bool *announced) {
    *announced = false;
    SignatureSent sent = send_delta_signature(fd, config, old);
    if (sent == SIGNATURE_NOT_SENT)
        return nullptr;
    // From here on the signature is announced: no more falling back to NEXT.
    *announced = true;
    if (sent == SIGNATURE_BROKEN)
        return nullptr;
    // The client now matches its file of new_size bytes against the signature.
    io_allow_computation(new_size);
    Status answer = STATUS_ERROR;
    if (!receive_status(fd, &answer))
        return nullptr;
    if (answer == STATUS_DELTA_DATA) {
        File *file = receive_delta_payload(fd, config, check_path, old, new_size);
        if (!file)
            (void)send_status(fd, STATUS_ERROR);
        return file;
    }
    if (answer == STATUS_NEXT)
        return receive_whole_file(fd, config, check_path);
    log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to the delta signature of %s",
                status_to_string(answer), check_path);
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
    CheckLookup lookup(config);
    OldCopy old;
    switch (check_judge(&lookup, config, path.get(), path_clean, check_size, check_mtime, &old)) {
    case CHECK_REFUSED:
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    case CHECK_UNCHANGED:
        if (send_status(fd, STATUS_OK))
            *skipped = true;
        return nullptr;
    case CHECK_DELTA: {
        bool announced = false;
        File *file = receive_delta_file(fd, config, path.get(), &old, check_size, &announced);
        if (file || announced)
            return file;
        break;
    }
    case CHECK_WHOLE:
        break;
    }
    if (!send_status(fd, STATUS_NEXT))
        return nullptr;
    return receive_whole_file(fd, config, path.get());
}
