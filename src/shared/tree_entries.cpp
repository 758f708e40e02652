// Directory, symbolic-link and metadata records of a tree: sending, receiving and applying them.
#include "shared/tree_entries.h"

#include "shared/beneath.h"
#include "shared/hard_links.h"
#include "shared/log.h"
#include "shared/node_file.h"
#include "shared/removal.h"
#include "shared/temporary.h"
#include "shared/trust.h"
#include "shared/utils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// A metadata form on the connection: the flag, then the record when the flag is not 0.
bool read_metadata(TreeSource *source, bool *present, FileMetadata *out) {
    // The buffer has room for the longer form. The flag is read first and the rest lands right
    // behind it, so the whole form ends up contiguous.
    uint8_t bytes[METADATA_PRESENT_SIZE];
    if (!source->read(bytes, METADATA_ABSENT_SIZE))
        return false;
    *present = data_load_u32(bytes) != 0;
    // A record without metadata is a success: *present is false and *out keeps what it held.
    if (!*present)
        return true;
    if (!source->read(bytes + METADATA_ABSENT_SIZE, METADATA_PRESENT_SIZE - METADATA_ABSENT_SIZE))
        return false;
    // The cursor starts at the flag, not behind it, because metadata_from_buf is handed the
    // complete form.
    const uint8_t *cursor = bytes;
    FileMetadata *m = metadata_from_buf(&cursor);
    if (!m)
        return false;
    *out = *m;
    file_metadata_destroy(m);
    return true;
}

// A string of at most cap bytes. False when the bytes end or the length is above cap.
bool read_text(TreeSource *source, size_t cap, std::string *out) {
    uint8_t length_bytes[8];
    if (!source->read(length_bytes, sizeof length_bytes))
        return false;
    // The length comes from the peer, so it is checked against cap before resize allocates
    // anything. After a refusal the text is still unread and the source no longer stands at a
    // record boundary, which is why tree_entry_read answers RECEIVE_BROKEN.
    uint64_t length = data_load_u64(length_bytes);
    if (length > cap)
        return false;
    out->resize(static_cast<size_t>(length));
    return length == 0 || source->read(out->data(), out->size());
}

// A received string may hold a zero byte, which std::string keeps but every c_str() use stops at:
// "a\0b" has size 3, yet the system calls would act on "a".
bool has_zero_byte(const std::string &text) { return text.find('\0') != std::string::npos; }

// Counterpart of read_text: an 8-byte length, then the bytes without a terminator, so "ab" takes
// 10 bytes and an empty text 8.
bool send_text(int fd, const char *text, size_t length) {
    uint8_t length_bytes[8];
    data_store_u64(length_bytes, length);
    return send_n_data(fd, length_bytes, sizeof length_bytes) &&
           (length == 0 || send_n_data(fd, text, length));
}

// The entry's parent directory beneath root, opened (created when create), and its last
// component. -1 after logging why.
int open_parent(const char *root_directory, const std::string &path, bool create,
                std::string *base) {
    std::string dir;
    // The path is judged before anything is opened or created, so a refused path leaves no
    // directories behind even when create is set.
    if (!path_is_confined(path.c_str()) || !beneath_split(path.c_str(), &dir, base)) {
        log_message(LOG_LEVEL_ERROR, "Refusing %s: it names no entry beneath the receive root",
                    path.c_str());
        return -1;
    }
    UniqueFd root_fd(beneath_open_root(root_directory, create));
    if (!root_fd.ok()) {
        log_message(LOG_LEVEL_ERROR, "Could not open the receive root %s for %s: %s",
                    root_directory, path.c_str(), std::strerror(errno));
        return -1;
    }
    int dir_fd = beneath_open_dir(root_fd.get(), dir.c_str(), create);
    if (dir_fd < 0) {
        if (beneath_refused(errno))
            log_message(LOG_LEVEL_ERROR,
                        "Refusing %s: a directory on its way is a symbolic link or \"..\"",
                        path.c_str());
        else
            log_message(LOG_LEVEL_ERROR, "Could not reach the directory of %s: %s", path.c_str(),
                        std::strerror(errno));
    }
    // The caller owns the descriptor and also receives the -1 of a failed open here. The root's
    // descriptor closes on return, which does not affect dir_fd.
    return dir_fd;
}

// fchmod refuses an O_PATH descriptor, but resolving this name leads the kernel to the inode the
// descriptor holds, whatever its directory entry says by now.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Mode of the entry open as the O_PATH descriptor fd (never a link). chmod through the
// descriptor's /proc name reaches the very inode that was opened; where /proc is missing
// the name in its directory is opened without following a link, and changed through that
// descriptor once it is seen to be the same inode. Never through a name that could be
// another entry.
int chmod_opened(int fd, int dir_fd, const char *base, mode_t mode) {
    if (chmod(proc_path(fd).c_str(), mode) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    struct stat opened, now;
    UniqueFd entry(openat(dir_fd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!entry.ok() || fstat(fd, &opened) != 0 || fstat(entry.get(), &now) != 0)
        return -1;
    if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
        errno = ESTALE;
        return -1;
    }
    return fchmod(entry.get(), mode);
}

// Fills the caller's array and returns it, so that it can stand directly in a utimensat call.
// UTIME_OMIT leaves the access time as it is, and tv_sec is then ignored.
struct timespec *mtime_only(const FileMetadata &m, struct timespec times[2]) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(m.mtime_sec);
    times[1].tv_nsec = static_cast<long>(m.mtime_nsec);
    return times;
}

// Applies m to the entry base of dir_fd, which fstatat showed as *st (not followed).
// Owner first: chown clears the set-id bits, which the mode then puts back. Only what
// differs is changed, and only what the session may set (shared/trust). False when a
// change the record asks for failed (logged); a refused chown is not a failure, as in
// file_restore_metadata.
bool apply_to(int dir_fd, const char *base, const struct stat &st, const FileMetadata &m,
              const char *path) {
    const bool owner_differs = st.st_uid != m.uid || st.st_gid != m.gid;
    const bool set_owner = owner_differs && trust_owner_allowed(path);
    if (S_ISLNK(st.st_mode)) {
        if (set_owner)
            (void)fchownat(dir_fd, base, m.uid, m.gid, AT_SYMLINK_NOFOLLOW);
        struct timespec times[2];
        if (st.st_mtim.tv_sec != m.mtime_sec || st.st_mtim.tv_nsec != m.mtime_nsec)
            (void)utimensat(dir_fd, base, mtime_only(m, times), AT_SYMLINK_NOFOLLOW);
        return true;
    }
    UniqueFd fd(openat(dir_fd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (!fd.ok() || fstat(fd.get(), &now) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev) {
        log_message(LOG_LEVEL_ERROR, "Could not apply the metadata of %s: it changed meanwhile",
                    path);
        return false;
    }
    bool owner_changed = set_owner && (now.st_uid != m.uid || now.st_gid != m.gid);
    if (owner_changed)
        (void)fchownat(fd.get(), "", m.uid, m.gid, AT_EMPTY_PATH);
    const mode_t mode = trust_mode_allowed(m.mode & 07777, path);
    if ((owner_changed || (now.st_mode & 07777) != mode) &&
        chmod_opened(fd.get(), dir_fd, base, mode) != 0) {
        log_message(LOG_LEVEL_ERROR, "Could not set the mode of %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    if (now.st_mtim.tv_sec != m.mtime_sec || now.st_mtim.tv_nsec != m.mtime_nsec) {
        struct timespec times[2];
        if (utimensat(AT_FDCWD, proc_path(fd.get()).c_str(), mtime_only(m, times), 0) != 0 &&
            (errno != ENOENT || utimensat(dir_fd, base, times, AT_SYMLINK_NOFOLLOW) != 0)) {
            log_message(LOG_LEVEL_ERROR, "Could not set the time of %s: %s", path,
                        std::strerror(errno));
            return false;
        }
    }
    return true;
}

// A temporary name's slot in the record of names (shared/temporary), released when it
// goes out of scope.
class TemporarySlot {
  public:
    TemporarySlot() = default;
    ~TemporarySlot() { release(); }
    TemporarySlot(const TemporarySlot &) = delete;
    TemporarySlot &operator=(const TemporarySlot &) = delete;
    void hold(int slot) { slot_ = slot; }
    void release() {
        temporary_release(slot_);
        slot_ = -1;
    }

  private:
    int slot_ = -1;
};

// Makes an entry under a fresh temporary name in dir_fd for the entry named base, by
// make(name) (0 or -1 with errno, as the *at calls), recorded in *slot. False with errno
// set (EINTR: the process is ending).
template <typename Make>
bool make_temporary(int dir_fd, const std::string &base, Make make, std::string *temp,
                    TemporarySlot *slot) {
    int claimed = -1;
    if (!temporary_make(dir_fd, base, temp, &claimed, [&] { return make(temp->c_str()) == 0; }))
        return false;
    slot->hold(claimed);
    return true;
}

// Makes a link to target under a fresh temporary name in dir_fd for the entry named base,
// recorded in *slot. False with errno set (EINTR: the process is ending).
bool make_temporary_link(int dir_fd, const std::string &base, const std::string &target,
                         std::string *temp, TemporarySlot *slot) {
    return make_temporary(
        dir_fd, base, [&](const char *name) { return symlinkat(target.c_str(), dir_fd, name); },
        temp, slot);
}

// True when a directory (not a link to one) stands at base: made meanwhile by another
// session of the same transfer.
bool directory_at(int dir_fd, const char *base) {
    struct stat st;
    return fstatat(dir_fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool apply_directory(const char *root_directory, const TreeEntry &entry) {
    std::string base;
    UniqueFd dir_fd(open_parent(root_directory, entry.path, true, &base));
    if (!dir_fd.ok())
        return false;
    const char *path = entry.path.c_str();
    const FileMetadata *m = entry.has_metadata ? &entry.metadata : nullptr;
    // Never wider than the source's mode while the directory fills; the owner may write.
    // The sticky bit is the source's from the start: a shared 1777 directory must not
    // let anyone remove others' files while its own files arrive (mkdir keeps it, and
    // the umask never clears it).
    const mode_t provisional = m ? ((m->mode & (0777 | S_ISVTX)) | 0700) : 0755;
    struct stat st;
    bool exists = fstatat(dir_fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        log_message(LOG_LEVEL_ERROR, "Could not examine %s: %s", path, std::strerror(errno));
        return false;
    }
    if (exists && !S_ISDIR(st.st_mode)) {
        // The source has a directory where the receiver has a file or a link: the entry
        // itself goes (a link's target is untouched). Another session of the same
        // transfer may have replaced it a moment ago: then it is gone already.
        if (unlinkat(dir_fd.get(), base.c_str(), 0) != 0 && errno != ENOENT) {
            log_message(LOG_LEVEL_ERROR, "Could not replace %s by a directory: %s", path,
                        std::strerror(errno));
            return false;
        }
        exists = false;
    }
    if (!exists) {
        if (mkdirat(dir_fd.get(), base.c_str(), provisional) != 0) {
            // Made by someone else meanwhile (another session of the same transfer, for
            // one): not this session's own.
            if (errno == EEXIST && directory_at(dir_fd.get(), base.c_str()))
                return true;
            log_message(LOG_LEVEL_ERROR, "Could not create directory %s: %s", path,
                        std::strerror(errno == EEXIST ? ENOTDIR : errno));
            return false;
        }
        trust_note_own_at(dir_fd.get(), base.c_str());
        return true;
    }
    // An existing directory loses the bits the source lacks and gains its sticky bit
    // (which only narrows what others may do in it).
    mode_t narrowed = (st.st_mode & 07777 & (provisional | 07000)) | (provisional & S_ISVTX);
    if (m && narrowed != (st.st_mode & 07777)) {
        UniqueFd fd(
            openat(dir_fd.get(), base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A directory of an earlier session is not this one's to change (shared/trust).
        if (fd.ok() && !trust_metadata_change_allowed(fd.get()))
            return true;
        if (!fd.ok() || chmod_opened(fd.get(), dir_fd.get(), base.c_str(), narrowed) != 0) {
            log_message(LOG_LEVEL_ERROR, "Could not set the mode of %s: %s", path,
                        std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Whether the session may change the metadata of the entry base of dir_fd, which fstatat
// showed as st: trusted, or one it made (shared/trust).
bool own_entry_at(int dir_fd, const char *base, const struct stat &st) {
    if (trust_session_trusted())
        return true;
    UniqueFd fd(openat(dir_fd, base, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    return fd.ok() && fstat(fd.get(), &now) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino && trust_metadata_change_allowed(fd.get());
}

bool same_link(int dir_fd, const char *base, const std::string &target) {
    // The extra byte exposes longer targets: readlinkat cuts silently, and a link longer than
    // TREE_TARGET_MAX then yields TREE_TARGET_MAX + 1 bytes, which matches no target that
    // read_text accepts. The result has no terminator, so sizes are compared first.
    char buffer[TREE_TARGET_MAX + 1];
    ssize_t n = readlinkat(dir_fd, base, buffer, sizeof buffer);
    return n >= 0 && static_cast<size_t>(n) == target.size() &&
           std::memcmp(buffer, target.data(), target.size()) == 0;
}

bool apply_symlink(const char *root_directory, const TreeEntry &entry) {
    std::string base;
    UniqueFd dir_fd(open_parent(root_directory, entry.path, true, &base));
    if (!dir_fd.ok())
        return false;
    const char *path = entry.path.c_str();
    struct stat st;
    if (fstatat(dir_fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A directory there goes only when the session replaces entries that changed kind.
        if (S_ISDIR(st.st_mode) && !removal_replaces_directories()) {
            log_message(LOG_LEVEL_ERROR,
                        "Could not save the link %s: a directory stands in its place", path);
            return false;
        }
        if (S_ISDIR(st.st_mode) && !removal_make_way(dir_fd.get(), base.c_str(), path))
            return false;
        // The same link stays, and gets its owner and time, when the session may change it;
        // else a new one replaces it.
        if (S_ISLNK(st.st_mode) && same_link(dir_fd.get(), base.c_str(), entry.target) &&
            (!entry.has_metadata || own_entry_at(dir_fd.get(), base.c_str(), st)))
            return !entry.has_metadata ||
                   apply_to(dir_fd.get(), base.c_str(), st, entry.metadata, path);
    }
    temporary_sweep(dir_fd.get());
    std::string temp;
    TemporarySlot slot;
    if (!make_temporary_link(dir_fd.get(), base, entry.target, &temp, &slot)) {
        log_message(LOG_LEVEL_ERROR, "Could not save the link %s: %s", path, std::strerror(errno));
        return false;
    }
    if (entry.has_metadata) {
        const FileMetadata &m = entry.metadata;
        struct timespec times[2];
        if (trust_owner_allowed(path))
            (void)fchownat(dir_fd.get(), temp.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW);
        (void)utimensat(dir_fd.get(), temp.c_str(), mtime_only(m, times), AT_SYMLINK_NOFOLLOW);
    }
    trust_note_own_at(dir_fd.get(), temp.c_str());
    if (renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), base.c_str()) != 0) {
        int error_number = errno;
        (void)unlinkat(dir_fd.get(), temp.c_str(), 0);
        slot.release();
        log_message(LOG_LEVEL_ERROR, "Could not save the link %s: %s", path,
                    error_number == EISDIR || error_number == ENOTEMPTY
                        ? "a directory stands in its place"
                        : std::strerror(error_number));
        return false;
    }
    return true;
}

bool apply_metadata(const char *root_directory, const TreeEntry &entry) {
    if (!entry.has_metadata)
        return true;
    std::string base;
    UniqueFd dir_fd(open_parent(root_directory, entry.path, false, &base));
    if (!dir_fd.ok())
        return false;
    const char *path = entry.path.c_str();
    struct stat st;
    if (fstatat(dir_fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        log_message(LOG_LEVEL_ERROR, "Could not apply the metadata of %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    const FileMetadata &m = entry.metadata;
    if ((st.st_mode & 07777) == (m.mode & 07777) && st.st_uid == m.uid && st.st_gid == m.gid &&
        st.st_mtim.tv_sec == m.mtime_sec && st.st_mtim.tv_nsec == m.mtime_nsec &&
        (st.st_mode & S_IFMT) == (m.mode & S_IFMT))
        return true; // the usual case of an unchanged file: nothing more to look at
    if ((st.st_mode & S_IFMT) != (entry.metadata.mode & S_IFMT)) {
        log_message(LOG_LEVEL_ERROR,
                    "Not applying the metadata of %s: the receiver has another kind of entry "
                    "there",
                    path);
        return false;
    }
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        // A change would reach every other name of the inode too.
        log_message(LOG_LEVEL_WARNING,
                    "Not applying the metadata of %s: it has other hard links; a copy of its "
                    "own takes a changed file",
                    path);
        return true;
    }
    if (!own_entry_at(dir_fd.get(), base.c_str(), st)) {
        log_message(LOG_LEVEL_DEBUG,
                    "Not applying the metadata of %s: an entry of an earlier session, and this "
                    "session is not trusted",
                    path);
        return true;
    }
    return apply_to(dir_fd.get(), base.c_str(), st, entry.metadata, path);
}

// Makes room at base of dir_fd for a new entry of the record (what: its kind, for the
// messages): nothing there, an entry that is no directory (renamed over later), or a
// directory when the session replaces entries that changed kind (removed now). *st and
// *exists say what stands there. False after logging why.
bool make_room(int dir_fd, const char *base, const char *path, const char *what, struct stat *st,
               bool *exists) {
    *exists = fstatat(dir_fd, base, st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*exists) {
        if (errno == ENOENT)
            return true;
        log_message(LOG_LEVEL_ERROR, "Could not examine %s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st->st_mode))
        return true;
    if (!removal_replaces_directories()) {
        log_message(LOG_LEVEL_ERROR, "Could not save the %s %s: a directory stands in its place",
                    what, path);
        return false;
    }
    if (!removal_make_way(dir_fd, base, path))
        return false;
    *exists = false;
    return true;
}

// Renames the entry made as temp in dir_fd over base; false after removing it and logging.
bool rename_into_place(int dir_fd, const std::string &temp, const std::string &base,
                       const char *path, const char *what, TemporarySlot *slot) {
    if (renameat(dir_fd, temp.c_str(), dir_fd, base.c_str()) == 0)
        return true;
    int error_number = errno;
    (void)unlinkat(dir_fd, temp.c_str(), 0);
    slot->release();
    log_message(LOG_LEVEL_ERROR, "Could not save the %s %s: %s", what, path,
                error_number == EISDIR || error_number == ENOTEMPTY
                    ? "a directory stands in its place"
                    : std::strerror(error_number));
    return false;
}

bool apply_special(const char *root_directory, const TreeEntry &entry) {
    const char *path = entry.path.c_str();
    const FileMetadata &m = entry.metadata;
    if (!node_file_allowed(m.mode, path))
        return true; // left out, with a warning
    std::string base;
    UniqueFd dir_fd(open_parent(root_directory, entry.path, true, &base));
    if (!dir_fd.ok())
        return false;
    struct stat st;
    bool exists = false;
    if (!make_room(dir_fd.get(), base.c_str(), path, "special file", &st, &exists))
        return false;
    if (exists && (st.st_mode & S_IFMT) == (m.mode & S_IFMT) &&
        static_cast<uint64_t>(st.st_rdev) == entry.rdev) {
        // The same node: only its metadata, as a METADATA record would have it.
        if (m.mode_only)
            return true;
        TreeEntry metadata;
        metadata.status = STATUS_METADATA;
        metadata.path = entry.path;
        metadata.has_metadata = true;
        metadata.metadata = m;
        return apply_metadata(root_directory, metadata);
    }
    temporary_sweep(dir_fd.get());
    std::string temp;
    TemporarySlot slot;
    const mode_t kind = m.mode & S_IFMT;
    if (!make_temporary(
            dir_fd.get(), base,
            [&](const char *name) {
                return mknodat(dir_fd.get(), name, kind | (m.mode & 0777),
                               static_cast<dev_t>(entry.rdev));
            },
            &temp, &slot)) {
        log_message(LOG_LEVEL_ERROR, "Could not save the special file %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    if (!m.mode_only) {
        // Owner first (chown clears the set-id bits), then the mode, then the time; the
        // node is this session's own, fresh under its temporary name.
        if (trust_owner_allowed(path))
            (void)fchownat(dir_fd.get(), temp.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW);
        (void)fchmodat(dir_fd.get(), temp.c_str(), trust_mode_allowed(m.mode & 07777, path), 0);
        struct timespec times[2];
        (void)utimensat(dir_fd.get(), temp.c_str(), mtime_only(m, times), AT_SYMLINK_NOFOLLOW);
    }
    trust_note_own_at(dir_fd.get(), temp.c_str());
    return rename_into_place(dir_fd.get(), temp, base, path, "special file", &slot);
}

bool apply_hard_link(const char *root_directory, const TreeEntry &entry) {
    const char *path = entry.path.c_str();
    const char *first_path = entry.target.c_str();
    std::string first_base;
    UniqueFd first_dir(open_parent(root_directory, entry.target, false, &first_base));
    if (!first_dir.ok())
        return false;
    UniqueFd first(openat(first_dir.get(), first_base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat first_st;
    if (!first.ok() || fstat(first.get(), &first_st) != 0) {
        log_message(LOG_LEVEL_ERROR, "Could not link %s to %s: %s", path, first_path,
                    std::strerror(errno));
        return false;
    }
    if (!S_ISREG(first_st.st_mode)) {
        log_message(LOG_LEVEL_ERROR, "Refusing to link %s to %s: not a regular file", path,
                    first_path);
        return false;
    }
    std::string base;
    UniqueFd dir_fd(open_parent(root_directory, entry.path, true, &base));
    if (!dir_fd.ok())
        return false;
    struct stat st;
    if (fstatat(dir_fd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == first_st.st_dev && st.st_ino == first_st.st_ino)
        return true; // linked already: an unchanged group costs its records only
    // Only to a file this session saved: a peer cannot give a second name to a file it
    // did not send.
    if (!trust_entry_noted(first.get())) {
        log_message(LOG_LEVEL_ERROR, "Refusing to link %s to %s: this session did not save it",
                    path, first_path);
        return false;
    }
    bool exists = false;
    if (!make_room(dir_fd.get(), base.c_str(), path, "hard link", &st, &exists))
        return false;
    temporary_sweep(dir_fd.get());
    std::string temp;
    TemporarySlot slot;
    const std::string first_proc = proc_path(first.get());
    if (!make_temporary(
            dir_fd.get(), base,
            [&](const char *name) {
                int rc =
                    linkat(AT_FDCWD, first_proc.c_str(), dir_fd.get(), name, AT_SYMLINK_FOLLOW);
                if (rc != 0 && errno == ENOENT) // no /proc: by the descriptor itself
                    rc = linkat(first.get(), "", dir_fd.get(), name, AT_EMPTY_PATH);
                return rc;
            },
            &temp, &slot)) {
        log_message(LOG_LEVEL_ERROR, "Could not link %s to %s: %s", path, first_path,
                    std::strerror(errno));
        return false;
    }
    return rename_into_place(dir_fd.get(), temp, base, path, "hard link", &slot);
}

bool apply_xattrs(const char *root_directory, const TreeEntry &entry) {
    const char *path = entry.path.c_str();
    std::string base;
    UniqueFd dir_fd(open_parent(root_directory, entry.path, false, &base));
    if (!dir_fd.ok())
        return false;
    UniqueFd fd(openat(dir_fd.get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        log_message(LOG_LEVEL_ERROR, "Could not apply the extended attributes of %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    if (!trust_metadata_change_allowed(fd.get())) {
        log_message(LOG_LEVEL_DEBUG,
                    "Not applying the extended attributes of %s: an entry of an earlier session, "
                    "and this session is not trusted",
                    path);
        return true;
    }
    return xattr_apply(fd.get(), st, path, entry.xattr_carry, entry.xattrs);
}

ReceiveResult read_extra(TreeSource *source, Status status, bool use_metadata, TreeEntry *entry) {
    switch (status) {
    case STATUS_SPECIAL: {
        ReceiveResult read = node_file_read(source, &entry->path, &entry->rdev, &entry->metadata);
        entry->has_metadata = read == RECEIVE_OK;
        entry->metadata.mode_only = !use_metadata;
        if (read == RECEIVE_OK && entry->path.find('\0') != std::string::npos) {
            log_message(LOG_LEVEL_ERROR, "Refusing a SPECIAL record with an invalid path");
            return RECEIVE_UNDECODED;
        }
        return read;
    }
    case STATUS_HARDLINK:
        return hard_link_read(source, &entry->path, &entry->target);
    case STATUS_XATTRS:
        return xattr_read(source, &entry->path, &entry->xattr_carry, &entry->xattrs);
    default:
        return RECEIVE_UNDECODED;
    }
}

} // namespace

bool tree_apply_owner_mode(int dir_fd, const char *base, const struct stat &st,
                           const FileMetadata &owner_mode, const char *path) {
    if ((st.st_mode & 07777) == (owner_mode.mode & 07777) && st.st_uid == owner_mode.uid &&
        st.st_gid == owner_mode.gid)
        return true;
    // The copy takes the entry's own time from st, so apply_to finds no time difference and leaves
    // the clock alone unless the entry was written since st was read.
    FileMetadata m = owner_mode;
    m.mtime_sec = st.st_mtim.tv_sec;
    m.mtime_nsec = st.st_mtim.tv_nsec;
    // apply_to builds /proc names as strings, which may throw; callers get a plain false instead,
    // without a log line.
    try {
        return apply_to(dir_fd, base, st, m, path);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool tree_entry_own_at(int dir_fd, const char *base, const struct stat &st) {
    return own_entry_at(dir_fd, base, st);
}

bool tree_status(Status status) {
    return status == STATUS_DIRECTORY || status == STATUS_SYMLINK || status == STATUS_METADATA;
}

bool tree_extra_status(Status status) {
    return status == STATUS_SPECIAL || status == STATUS_HARDLINK || status == STATUS_XATTRS;
}

bool tree_status_counts_as_file(Status status) {
    return status == STATUS_SYMLINK || status == STATUS_SPECIAL || status == STATUS_HARDLINK;
}

TreeFileKind tree_file_kind(const File *file) {
    // The kind is read from the type bits of the mode, so a file without metadata passes as
    // regular.
    if (!file || !file->metadata)
        return TREE_FILE_REGULAR;
    if (S_ISDIR(file->metadata->mode))
        return TREE_FILE_DIRECTORY;
    if (S_ISLNK(file->metadata->mode))
        return TREE_FILE_SYMLINK;
    return TREE_FILE_REGULAR;
}

File *tree_file_directory(const char *path, const struct stat *stats) {
    FilePtr file(file_create(path));
    if (!file)
        return nullptr;
    // From here file owns the metadata, so the early return below frees both through FilePtr.
    file->metadata = file_metadata_create(stats);
    if (!file->metadata || !S_ISDIR(stats->st_mode))
        return nullptr;
    return file.release(); // the caller owns it
}

File *tree_file_symlink(const char *path, const char *target, size_t length,
                        const struct stat *stats) {
    // target need not be terminated, as readlink delivers it. The limits mirror the receiving
    // side, which refuses an empty target and one above TREE_TARGET_MAX.
    if (length == 0 || length > TREE_TARGET_MAX || !S_ISLNK(stats->st_mode))
        return nullptr;
    FilePtr file(file_create(path));
    if (!file)
        return nullptr;
    file->metadata = file_metadata_create(stats);
    auto *bytes = static_cast<uint8_t *>(std::malloc(length));
    // bytes does not belong to file yet and is freed by hand; free accepts null if that was the
    // allocation that failed.
    if (!file->metadata || !bytes) {
        std::free(bytes);
        return nullptr;
    }
    std::memcpy(bytes, target, length);
    file->data->data = bytes;
    file->data->size = length;
    file->size = length;
    file->content.kind = FILE_CONTENT_MEMORY;
    return file.release(); // the caller owns it
}

// Sends status, path, a link's target and then the metadata form, the order in which
// tree_entry_read takes them. A regular file gives false with nothing sent.
bool tree_file_send(int fd, const File *file, bool use_metadata) {
    TreeFileKind kind = tree_file_kind(file);
    if (kind == TREE_FILE_REGULAR)
        return false;
    Status status = kind == TREE_FILE_DIRECTORY ? STATUS_DIRECTORY : STATUS_SYMLINK;
    if (!send_status(fd, status) || !send_text(fd, file->path, std::strlen(file->path)))
        return false;
    if (kind == TREE_FILE_SYMLINK &&
        !send_text(fd, reinterpret_cast<const char *>(file->data->data), file->data->size))
        return false;
    // Without use_metadata not even the absent flag is sent, so both ends must agree on the
    // setting or the receiver misreads what follows.
    return !use_metadata || metadata_send(fd, file->metadata);
}

bool tree_metadata_send(int fd, const char *path, const FileMetadata *metadata) {
    // A null metadata fails before the status goes out, so no half record reaches the peer. The
    // form is sent regardless of any setting, and tree_entry_read expects it for this status.
    return metadata && send_status(fd, STATUS_METADATA) && send_text(fd, path, std::strlen(path)) &&
           metadata_send(fd, metadata);
}

ReceiveResult tree_entry_read(TreeSource *source, Status status, bool use_metadata,
                              TreeEntry *entry) {
    *entry = TreeEntry{};
    entry->status = status;
    if (tree_extra_status(status)) {
        try {
            return read_extra(source, status, use_metadata, entry);
        } catch (const std::bad_alloc &) {
            return RECEIVE_BROKEN; // the record was not read to its end
        }
    }
    if (!tree_status(status))
        return RECEIVE_UNDECODED;
    try {
        if (read_path(source, &entry->path) != PATH_READ_OK)
            return RECEIVE_BROKEN;
        if (status == STATUS_SYMLINK && !read_text(source, TREE_TARGET_MAX, &entry->target))
            return RECEIVE_BROKEN;
    } catch (const std::bad_alloc &) {
        return RECEIVE_BROKEN; // the record was not read to its end
    }
    if ((use_metadata || status == STATUS_METADATA) &&
        !read_metadata(source, &entry->has_metadata, &entry->metadata))
        return RECEIVE_BROKEN;
    if (has_zero_byte(entry->path) || has_zero_byte(entry->target) ||
        (status == STATUS_SYMLINK && entry->target.empty())) {
        log_message(LOG_LEVEL_ERROR, "Refusing a %s record with an invalid path or target",
                    status_to_string(status));
        return RECEIVE_UNDECODED;
    }
    return RECEIVE_OK;
}

ReceiveResult tree_entry_receive(int fd, Status status, bool use_metadata, TreeEntry *entry) {
    ConnSource source(conn_of(fd));
    return tree_entry_read(&source, status, use_metadata, entry);
}

bool tree_entry_apply(const char *root_directory, const TreeEntry &entry) {
    try {
        switch (entry.status) {
        case STATUS_DIRECTORY:
            return apply_directory(root_directory, entry);
        case STATUS_SYMLINK:
            return apply_symlink(root_directory, entry);
        case STATUS_METADATA:
            return apply_metadata(root_directory, entry);
        case STATUS_SPECIAL:
            return apply_special(root_directory, entry);
        case STATUS_HARDLINK:
            return apply_hard_link(root_directory, entry);
        case STATUS_XATTRS:
            return apply_xattrs(root_directory, entry);
        default:
            return false;
        }
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Out of memory while saving %s", entry.path.c_str());
        return false;
    }
}
