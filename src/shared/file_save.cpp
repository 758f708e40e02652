// Saving: the writer of a temporary file, its commit in place, and the registry of
// temporary names that a signal handler removes.
#include "shared/file_save.h"

#include "shared/beneath.h"
#include "shared/log.h"
#include "shared/receiver_report.h"
#include "shared/removal.h"
#include "shared/sparse.h"
#include "shared/temporary.h"
#include "shared/trust.h"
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
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Prints a failure about path in the system's error form, with the path named:
// "<text>: <path>: <reason>". The path is the peer's: it is printed escaped.
void report(const char *text, const char *path) {
    int error_number = errno;
    std::fprintf(stderr, "%s: %s: %s\n", text, log_escaped(path).c_str(),
                 std::strerror(error_number));
    receiver_report_note(text, path, error_number);
    errno = error_number;
}

} // namespace

struct FileWriter final : StagedContent {
    std::string path; // named in messages: the received path, or the target given
    std::string base; // the target's name in its directory
    std::string temp; // the temporary file's name there; empty while it has none
    int dir_fd = -1;  // the target's directory (O_PATH); owned
    int fd = -1;      // the content; owned
    int pending = -1; // the temporary name's slot in the record (shared/temporary), or -1
    // How this writer's file is made and put in place: its opener's, or one of its own.
    SaveStrategy own_strategy;
    SaveStrategy *strategy = &own_strategy;
    FileWriter() = default;
    ~FileWriter() override {
        if (!temp.empty() && dir_fd >= 0)
            unlinkat(dir_fd, temp.c_str(), 0);
        temporary_release(pending);
        if (fd >= 0)
            close(fd);
        if (dir_fd >= 0)
            close(dir_fd);
    }
};

namespace {

std::string fd_link_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Sets the permission bits of mode on the temporary file. Always explicitly: a new
// file's mode also depends on the umask and on default ACLs of its directory.
void set_mode(int fd, mode_t mode) { (void)!fchmod(fd, mode & 07777); }

// The process's umask, read once (from /proc where it is shown, so that no other thread
// sees a changed umask).
mode_t receiver_umask() {
    static const mode_t mask = [] {
        mode_t value = 022;
        bool found = false;
        if (FILE *status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned parsed = 0;
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "Umask: %o", &parsed) == 1) {
                    value = static_cast<mode_t>(parsed);
                    found = true;
                    break;
                }
            std::fclose(status);
        }
        if (!found) {
            value = umask(022);
            umask(value);
        }
        return value;
    }();
    return mask;
}

// The mode a new file gets without metadata: 0666 less the umask.
mode_t new_file_mode() { return static_cast<mode_t>(0666 & ~receiver_umask()); }

// Gives the writer a fresh temporary name in its directory (recorded for removal on a
// signal) and calls make, which creates something under that name (temporary_make).
template <typename Make> bool with_fresh_temp_name(FileWriter *writer, Make make) {
    return temporary_make(writer->dir_fd, writer->base, &writer->temp, &writer->pending, make);
}

// Opens the content file in the writer's directory with mode 0600, so that no other
// user can open it before it is complete: unnamed (O_TMPFILE) where the file system
// allows, else under a fresh temporary name. False with errno set.
bool open_content(FileWriter *writer) {
    while (writer->strategy->unnamed()) {
        writer->fd = openat(writer->dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (writer->fd >= 0)
            return true;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false; // the named form would meet the same failure
        writer->strategy->use_named();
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
FileWriter *writer_open_in(int dir_fd, const std::string &base, const char *path,
                           SaveStrategy *strategy) {
    std::unique_ptr<FileWriter> writer(new (std::nothrow) FileWriter);
    if (!writer) {
        close(dir_fd);
        errno = ENOMEM;
        report("Could not open File", path);
        return nullptr;
    }
    writer->dir_fd = dir_fd;
    // Once per directory and session: what ended processes left here goes.
    temporary_sweep(dir_fd);
    if (strategy)
        writer->strategy = strategy;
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
        return writer_open_in(dir_fd, base, path, nullptr);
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

// What is at the target's name, looked at without following a link.
struct Target {
    enum State { NOT_LOOKED, ABSENT, PRESENT, UNKNOWN } state = NOT_LOOKED;
    struct stat st {};
};

Target look_at_target(const FileWriter *writer) {
    Target target;
    if (fstatat(writer->dir_fd, writer->base.c_str(), &target.st, AT_SYMLINK_NOFOLLOW) == 0)
        target.state = Target::PRESENT;
    else
        target.state = errno == ENOENT ? Target::ABSENT : Target::UNKNOWN;
    return target;
}

// Puts owner, mode and times on the content file through its descriptor, in one step
// before the file has its final name (and, unnamed, before it has any), so nothing can
// swap it for something else in between and no one sees it with a wider mode than its
// own. The order is that of file_restore_metadata: owner, mode, times (chown clears the
// set-ID bits, so the mode goes after it); results are ignored in the same way. What an
// untrusted session may not set (owners, set-ID bits) is left out (shared/trust).
// Without metadata (or with a record that carries only the mode) the replaced regular
// file old (null: none) keeps what truncating it in place would have kept: its owner
// (where permitted) and its mode, narrowed to the record's permission bits where it has
// one; any other file gets the mode of a newly created one, from the record's permission
// bits less the umask where it has one.
void set_content_metadata(int fd, const FileMetadata *metadata, const struct stat *old,
                          const char *path) {
    if (metadata && !metadata->mode_only) {
        if (trust_owner_allowed(path))
            (void)!fchown(fd, metadata->uid, metadata->gid);
        set_mode(fd, trust_mode_allowed(metadata->mode, path));
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(metadata->mtime_sec);
        times[1].tv_nsec = static_cast<long>(metadata->mtime_nsec);
        (void)!futimens(fd, times);
    } else if (old) {
        // The process's own ids do not change while it runs.
        static const uid_t euid = geteuid();
        static const gid_t egid = getegid();
        if ((old->st_uid != euid || old->st_gid != egid) && trust_owner_allowed(path))
            (void)!fchown(fd, old->st_uid, old->st_gid);
        // A record with the source's mode narrows the old copy's permission bits to the
        // source's: content that others may not read on the sender never lands in a copy
        // they may read, whatever stood there before.
        mode_t mode = old->st_mode;
        if (metadata)
            mode &= ~static_cast<mode_t>(0777) | (metadata->mode & 0777);
        set_mode(fd, trust_mode_allowed(mode, path));
    } else if (metadata) {
        set_mode(fd, metadata->mode & 0777 & ~receiver_umask()); // as cp gives a new copy
    } else {
        set_mode(fd, new_file_mode());
    }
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

// Links the unnamed content file in place whole, the target believed free (the link
// fails when anything is there: TARGET_TAKEN). Some file systems report deferred write
// errors (quota, space) only at close; the file just put in place is then removed again,
// which leaves what a failed save leaves.
CommitResult link_in_place(FileWriter *writer) {
    const char *base = writer->base.c_str();
    CommitResult result = CommitResult::FAILED;
    if (linkat(AT_FDCWD, fd_link_path(writer->fd).c_str(), writer->dir_fd, base,
               AT_SYMLINK_FOLLOW) == 0) {
        int closed = close(writer->fd);
        writer->fd = -1;
        if (closed == 0) {
            result = CommitResult::SAVED;
        } else {
            report("Failed to write all data to disk", writer->path.c_str());
            unlinkat(writer->dir_fd, base, 0);
        }
    } else if (errno == EEXIST) {
        writer->strategy->target_existed();
        result = CommitResult::TARGET_TAKEN;
    } else {
        if (errno == ENOENT || errno == EPERM || errno == EXDEV)
            writer->strategy->use_named(); // no linking here
        commit_failed(writer, "Failed to write all data to disk");
    }
    return result;
}

// Asks for the deferred write errors of the content file fd through the close of a
// second descriptor of it (file systems that report errors of quota or space at close
// do so at every close). 1: none; 0: one, with errno set; -1: no second descriptor.
int close_duplicate(int fd) {
    int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return -1;
    return close(duplicate) == 0 ? 1 : 0;
}

// Puts the content file in place of whatever is (or may be) at the target, under a
// temporary name first and then renamed over it; a directory there is not replaced (and
// reported as such). False after reporting why. A deferred write error is asked for
// before the file is named, so that it never replaces the old copy; naming and renaming
// then follow each other at once, and a temporary name exists only between the two.
bool rename_over_target(FileWriter *writer) {
    int checked = close_duplicate(writer->fd);
    if (checked == 0)
        return commit_failed(writer, "Failed to write all data to disk");
    if (writer->temp.empty() && !name_unnamed(writer))
        return commit_failed(writer, "Failed to write all data to disk");
    if (checked < 0) {
        // No second descriptor to be had: the content's own close answers first.
        int closed = close(writer->fd);
        writer->fd = -1;
        if (closed != 0)
            return commit_failed(writer, "Failed to write all data to disk");
    }
    bool renamed =
        renameat(writer->dir_fd, writer->temp.c_str(), writer->dir_fd, writer->base.c_str()) == 0;
    if (!renamed && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
        removal_replaces_directories()) {
        // A directory stands there, and the session replaces entries that changed kind.
        if (!removal_make_way(writer->dir_fd, writer->base.c_str(), writer->path.c_str()))
            return false;
        renamed = renameat(writer->dir_fd, writer->temp.c_str(), writer->dir_fd,
                           writer->base.c_str()) == 0;
    }
    if (!renamed)
        return commit_failed(writer, errno == EISDIR ? "Could not open File"
                                                     : "Failed to write all data to disk");
    writer->temp.clear(); // it is the target now
    temporary_release(writer->pending);
    writer->pending = -1;
    if (writer->fd >= 0) {
        (void)close(writer->fd); // its deferred errors were asked for above
        writer->fd = -1;
    }
    return true;
}

// Puts the finished content file of writer in place with metadata. False after reporting
// why.
// With -S the content's runs of zeros become holes (before the times are set: punching
// changes them).
void punch_holes_if_asked(int fd) {
    struct stat st;
    if (!sparse_session() || fstat(fd, &st) != 0)
        return;
    // The content file is open for writing only: it is read through a second descriptor.
    UniqueFd reader(open(fd_link_path(fd).c_str(), O_RDONLY | O_CLOEXEC));
    if (reader.ok())
        (void)sparse_punch_zeros(fd, reader.get(), static_cast<uint64_t>(st.st_size));
}

bool put_in_place(FileWriter *writer, const FileMetadata *metadata) {
    // Without metadata the old copy's owner and mode are kept, so the target is looked at
    // before the metadata step.
    const bool full_metadata = metadata && !metadata->mode_only;
    Target target = full_metadata ? Target{} : look_at_target(writer);
    const struct stat *old = target.state == Target::PRESENT ? &target.st : nullptr;
    if (old && S_ISDIR(old->st_mode)) {
        if (!removal_replaces_directories()) {
            errno = EISDIR;
            return commit_failed(writer, "Could not open File");
        }
        // The session replaces entries that changed kind: the rename puts the file in
        // the directory's place.
        if (!removal_make_way(writer->dir_fd, writer->base.c_str(), writer->path.c_str()))
            return false;
        old = nullptr;
    }
    punch_holes_if_asked(writer->fd);
    // A link in the target's place is replaced like any file, its target untouched.
    set_content_metadata(writer->fd, metadata, old && S_ISREG(old->st_mode) ? old : nullptr,
                         writer->path.c_str());
    // Noted before it has its name, while the descriptor is sure to be this very file (a
    // birth time tells the inode from a later one should the placing fail).
    trust_note_own(writer->fd);
    // An unnamed file is linked straight under the target's name when the look found it
    // free or, not looked at, while the strategy takes targets to be new; anything else
    // is renamed over the target (which fails on a directory, reported as the look
    // reports it).
    bool link = writer->temp.empty() &&
                (full_metadata ? writer->strategy->targets_new() : target.state == Target::ABSENT);
    CommitResult result = link ? link_in_place(writer) : CommitResult::TARGET_TAKEN;
    if (result == CommitResult::TARGET_TAKEN)
        return rename_over_target(writer);
    return result == CommitResult::SAVED;
}

} // namespace

bool SaveStrategy::unnamed() const {
    // Unnamed files are given a name through their descriptor's link in /proc.
    static const bool proc_mounted = access("/proc/self/fd", X_OK) == 0;
    return unnamed_ && proc_mounted;
}

namespace {

std::atomic<uint64_t> g_quota{0};
std::atomic<uint64_t> g_quota_used{0};
std::atomic<bool> g_quota_over{false};

// Charges the writer's file to the quota; false with errno EDQUOT once it is used up.
bool charge_quota(const FileWriter *writer) {
    uint64_t quota = g_quota.load();
    if (quota == 0)
        return true;
    struct stat st {};
    uint64_t size = fstat(writer->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t used = g_quota_used.load();
    while (!g_quota_over.load()) {
        if (size > quota - used) {
            if (!g_quota_over.exchange(true))
                log_message(LOG_LEVEL_ERROR,
                            "The session's quota of %llu bytes is used up (%llu saved): %s and "
                            "every later file are not saved",
                            static_cast<unsigned long long>(quota),
                            static_cast<unsigned long long>(used), writer->path.c_str());
            break;
        }
        if (g_quota_used.compare_exchange_weak(used, used + size))
            return true;
    }
    errno = EDQUOT;
    report("Failed to write all data to disk", writer->path.c_str());
    return false;
}

} // namespace

void file_save_set_quota(uint64_t bytes) {
    g_quota.store(bytes);
    g_quota_used.store(0);
    g_quota_over.store(false);
}

uint64_t file_save_quota_left() {
    uint64_t quota = g_quota.load();
    if (quota == 0)
        return UINT64_MAX;
    uint64_t used = g_quota_used.load();
    return g_quota_over.load() || used >= quota ? 0 : quota - used;
}

bool file_writer_commit(FileWriter *writer, const FileMetadata *metadata) {
    std::unique_ptr<FileWriter> owned(writer); // its destructor removes a temporary name
    return writer && writer->fd >= 0 && charge_quota(writer) && put_in_place(writer, metadata);
}

bool file_save_to_disk(const char *root_directory, const File *file) {
    return file_save_to_disk(root_directory, file, nullptr);
}

bool file_save_to_disk(const char *root_directory, const File *file, SaveStrategy *strategy) {
    if (!file || !file->path || file->save_failed)
        return false; // a content that could not be kept has been reported already
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR && file->content.staged) {
        // Written beneath root_directory when it was received: only its placing is left.
        auto *staged = static_cast<FileWriter *>(file->content.staged);
        file->content = FileContent{FILE_CONTENT_NONE, -1, 0, nullptr}; // the commit releases it
        if (strategy)
            staged->strategy = strategy;
        return file_writer_commit(staged, file->metadata);
    }
    if (file->content.kind == FILE_CONTENT_NONE) {
        log_message(LOG_LEVEL_ERROR, "File %s has no content loaded", file->path);
        return false;
    }
    FileWriter *writer = file_writer_open_beneath(root_directory, file->path, true, strategy);
    if (!writer)
        return false;
    bool written = file->content.kind == FILE_CONTENT_DESCRIPTOR
                       ? file_writer_write_fd(writer, file->content.fd, file->content.size)
                       : file_writer_write(writer, file->data->data, file->data->size);
    if (!written) {
        file_writer_abort(writer);
        return false;
    }
    return file_writer_commit(writer, file->metadata);
}

void file_remove_pending_temporaries() { temporary_remove_all(); }

FileWriter *file_writer_open_beneath(const char *root_directory, const char *path, bool path_clean,
                                     SaveStrategy *strategy) {
    if (!file_path_accepted(path, path_clean))
        return nullptr;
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
        UniqueFd root(beneath_open_root(root_directory, true));
        if (!root.ok()) {
            if (beneath_refused(errno))
                log_message(LOG_LEVEL_ERROR,
                            "Refusing to write %s: the receive root %s leaves "
                            "the confinement directory",
                            path, root_directory);
            else
                report("Could not open File", path);
            return nullptr;
        }
        int dir_fd = beneath_open_dir(root.get(), dir.c_str(), true);
        if (dir_fd < 0) {
            if (beneath_refused(errno))
                log_message(LOG_LEVEL_ERROR,
                            "Refusing to write %s: a directory on its way is a symbolic link",
                            path);
            else
                report("Could not open File", path);
            return nullptr;
        }
        return writer_open_in(dir_fd, base, path, strategy);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        report("Could not open File", path);
        return nullptr;
    }
}

int file_writer_fd(const FileWriter *writer) { return writer ? writer->fd : -1; }

void file_content_set_staged(File *file, FileWriter *writer, uint64_t size) {
    file_content_clear(file);
    file->content = FileContent{FILE_CONTENT_DESCRIPTOR, file_writer_fd(writer), size, writer};
}
