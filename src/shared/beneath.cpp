// Resolving peer paths beneath a directory descriptor, through openat2 or a component walk.
#include "shared/beneath.h"

#include "shared/data.h"
#include "shared/utils.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Whether openat2 may be tried: cleared for good once the kernel turns out not to have it.
std::atomic<bool> g_openat2_usable{true};
std::atomic<bool> g_force_walk{false};
std::atomic<BeneathMadeFn> g_made_hook{nullptr};

// The confinement directory: its text (empty: none) and an O_PATH descriptor of it (-1
// while it is not open: closed in the listener, or missing when it was last opened, with
// the error number of that open in g_confinement_errno).
std::string g_confinement_text;
int g_confinement_fd = -1;
int g_confinement_errno = 0;

bool confined() { return !g_confinement_text.empty(); }

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool is_dot(const char *start, size_t length) { return length == 1 && start[0] == '.'; }
bool is_dot_dot(const char *start, size_t length) {
    return length == 2 && start[0] == '.' && start[1] == '.';
}

// After a component could not be opened as a directory with O_NOFOLLOW: ELOOP when it is
// a symbolic link (the kernel reports either ELOOP or ENOTDIR for one), else the error
// as it was.
void classify_failure(int dir_fd, const std::string &name) {
    int error_number = errno;
    struct stat st;
    if ((error_number == ENOTDIR || error_number == ELOOP) &&
        fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        error_number = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    errno = error_number;
}

// The walk: one openat per component, each refusing links, from root_fd down.
int walk(int root_fd, const char *rel_dir, bool create) {
    UniqueFd current(openat(root_fd, ".", DIR_FLAGS));
    if (!current.ok())
        return -1;
    const char *cursor = rel_dir;
    const char *start = nullptr;
    size_t length = 0;
    while (path_next_component(&cursor, &start, &length)) {
        if (is_dot(start, length))
            continue;
        if (is_dot_dot(start, length)) {
            errno = EXDEV;
            return -1;
        }
        std::string name(start, length);
        int next = openat(current.get(), name.c_str(), DIR_FLAGS | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            bool made = mkdirat(current.get(), name.c_str(), 0755) == 0;
            if (!made && errno != EEXIST)
                return -1;
            next = openat(current.get(), name.c_str(), DIR_FLAGS | O_NOFOLLOW);
            BeneathMadeFn hook = g_made_hook.load();
            if (made && next >= 0 && hook)
                hook(next);
        }
        if (next < 0) {
            classify_failure(current.get(), name);
            return -1;
        }
        current.reset(next);
    }
    return current.release();
}

// True when rel_dir has a ".." component.
bool has_dot_dot(const char *rel_dir) {
    const char *cursor = rel_dir;
    const char *start = nullptr;
    size_t length = 0;
    while (path_next_component(&cursor, &start, &length))
        if (is_dot_dot(start, length))
            return true;
    return false;
}

// openat2 of rel_dir beneath root_fd; -1 with errno, ENOSYS when the kernel lacks it.
int resolve_openat2(int root_fd, const char *rel_dir) {
    struct open_how how {};
    how.flags = DIR_FLAGS;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
    // An empty path is not a path for openat2; "." is the directory itself.
    const char *path = *rel_dir ? rel_dir : ".";
    for (int attempt = 0; attempt < 8; attempt++) {
        long fd = syscall(SYS_openat2, root_fd, path, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced with the lookup; the kernel asks for a retry.
        if (errno != EAGAIN)
            return -1;
    }
    return -1;
}

} // namespace

bool beneath_refused(int error_number) { return error_number == ELOOP || error_number == EXDEV; }

void beneath_set_made_hook(BeneathMadeFn hook) { g_made_hook.store(hook); }

void beneath_force_walk(bool force) { g_force_walk.store(force); }

int beneath_open_dir(int root_fd, const char *rel_dir, bool create) {
    if (!rel_dir) {
        errno = EINVAL;
        return -1;
    }
    while (*rel_dir == '/')
        rel_dir++; // beneath root_fd whatever the form: openat2 refuses absolute paths
    // ".." is refused by its text, before any lookup, so both ways agree on it.
    if (has_dot_dot(rel_dir)) {
        errno = EXDEV;
        return -1;
    }
    if (!g_force_walk.load() && g_openat2_usable.load(std::memory_order_relaxed)) {
        int fd = resolve_openat2(root_fd, rel_dir);
        if (fd >= 0)
            return fd;
        // ENOSYS: no openat2 in this kernel. EPERM: a system-call filter (container
        // runtimes) that does not know it; nothing else makes it fail that way here.
        if (errno == ENOSYS || errno == EPERM)
            g_openat2_usable.store(false, std::memory_order_relaxed);
        else if (errno != ENOENT || !create)
            return -1; // openat2 reports a link on the way as ELOOP, as the walk does
        // Else something is missing: the walk creates it, level by level.
    }
    return walk(root_fd, rel_dir, create);
}

bool beneath_split(const char *path, std::string *dir, std::string *base) {
    dir->clear();
    base->clear();
    if (!path)
        return false;
    const char *cursor = path;
    const char *start = nullptr;
    size_t length = 0;
    while (path_next_component(&cursor, &start, &length)) {
        if (is_dot(start, length))
            continue;
        if (is_dot_dot(start, length))
            return false;
        if (!base->empty()) {
            if (!dir->empty())
                dir->push_back('/');
            dir->append(*base);
        }
        base->assign(start, length);
    }
    return !base->empty();
}

bool beneath_set_confinement(const char *dir) {
    if (!dir || !*dir) {
        errno = ENOENT;
        return false;
    }
    int fd = open(dir, DIR_FLAGS);
    if (fd < 0)
        return false;
    try {
        g_confinement_text = dir;
    } catch (const std::bad_alloc &) {
        close(fd);
        errno = ENOMEM;
        return false;
    }
    if (g_confinement_fd >= 0)
        close(g_confinement_fd);
    g_confinement_fd = fd;
    g_confinement_errno = 0;
    return true;
}

void beneath_close_confinement() {
    if (g_confinement_fd >= 0)
        close(g_confinement_fd);
    g_confinement_fd = -1;
    g_confinement_errno = 0;
}

bool beneath_reopen_confinement() {
    if (!confined())
        return true;
    beneath_close_confinement();
    g_confinement_fd = open(g_confinement_text.c_str(), DIR_FLAGS);
    if (g_confinement_fd >= 0)
        return true;
    g_confinement_errno = errno;
    return false;
}

const char *beneath_confinement() { return confined() ? g_confinement_text.c_str() : nullptr; }

std::string beneath_confine_root(const char *dest, std::string *reason) {
    reason->clear();
    if (!dest || !confined()) {
        *reason = "no confinement directory";
        return {};
    }
    if (g_confinement_fd < 0) {
        *reason = std::string("the directory cannot be opened: ") +
                  std::strerror(g_confinement_errno ? g_confinement_errno : EBADF);
        return {};
    }
    if (has_dot_dot(dest)) {
        *reason = "a \"..\" component leaves the root";
        return {};
    }
    // The directories of dest that exist already must be real directories; the rest is
    // created beneath the confinement directory when the first file is saved.
    UniqueFd existing(beneath_open_dir(g_confinement_fd, dest, false));
    if (!existing.ok() && errno != ENOENT) {
        int error_number = errno;
        *reason = beneath_dest_problem(g_confinement_fd, dest, false);
        if (reason->empty())
            *reason = beneath_refused(error_number) ? "a symbolic link on the way leads out of it"
                                                    : std::strerror(error_number);
        return {};
    }
    CharPtr joined(path_cat(g_confinement_text.c_str(), dest));
    if (!joined) {
        *reason = "out of memory";
        return {};
    }
    return joined.get();
}

std::string beneath_dest_problem(int dir_fd, const char *dest, bool follow_links) {
    if (!dest)
        return {};
    std::string prefix = dest[0] == '/' && dir_fd == AT_FDCWD ? "/" : "";
    const char *cursor = dest;
    const char *start = nullptr;
    size_t length = 0;
    while (path_next_component(&cursor, &start, &length)) {
        if (is_dot(start, length))
            continue;
        if (!prefix.empty() && prefix.back() != '/')
            prefix += '/';
        prefix.append(start, length);
        // By name (no confinement) ".." is a path like any other.
        if (is_dot_dot(start, length) && dir_fd != AT_FDCWD)
            return "a \"..\" component leaves the root";
        const char *name = prefix.c_str();
        // Beneath a directory descriptor the path is relative to it, whatever dest says.
        struct stat st {};
        if (fstatat(dir_fd, name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return {}; // the rest is made when the first file is saved
            if (errno == ENOTDIR)
                return prefix + ": a component on the way is not a directory";
            return prefix + ": " + std::strerror(errno);
        }
        if (S_ISLNK(st.st_mode))
            return prefix + " is a symbolic link";
        if (!S_ISDIR(st.st_mode))
            return prefix + (S_ISREG(st.st_mode) ? " is a file" : " is a special file") +
                   ", not a directory";
    }
    return {};
}

int beneath_open_root(const char *root, bool create) {
    if (!root) {
        errno = EINVAL;
        return -1;
    }
    if (confined()) {
        if (g_confinement_fd < 0) {
            errno = g_confinement_errno ? g_confinement_errno : EBADF;
            return -1;
        }
        // The root is the confinement directory's text followed by what lies beneath.
        size_t n = g_confinement_text.size();
        if (std::strncmp(root, g_confinement_text.c_str(), n) != 0 ||
            (root[n] != '\0' && root[n] != '/' && g_confinement_text.back() != '/')) {
            errno = EXDEV;
            return -1;
        }
        return beneath_open_dir(g_confinement_fd, root + n, create);
    }
    const char *name = *root ? root : ".";
    int fd = open(name, DIR_FLAGS);
    if (fd < 0 && errno == ENOENT && create) {
        if (!mkdir_r(name))
            return -1;
        fd = open(name, DIR_FLAGS);
    }
    return fd;
}
