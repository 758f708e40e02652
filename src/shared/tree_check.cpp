// The receiver's judgement of the directory and link entries of a check batch.
#include "shared/tree_check.h"

#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/tree_entries.h"
#include "shared/trust.h"
#include "shared/utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True when the link base of dir_fd points at target.
bool same_target(int dir_fd, const char *base, const std::string &target) {
    char buffer[TREE_TARGET_MAX + 1];
    ssize_t n = readlinkat(dir_fd, base, buffer, sizeof buffer);
    return n >= 0 && static_cast<size_t>(n) == target.size() &&
           std::memcmp(buffer, target.data(), target.size()) == 0;
}

// Whether the owner of the entry (st) differs from m in a way the receiver can change:
// only a receiver running as root gives entries away, and only where the session may.
bool owner_differs(const struct stat &st, const FileMetadata &m, const char *path) {
    if (st.st_uid == m.uid && st.st_gid == m.gid)
        return false;
    return geteuid() == 0 && trust_owner_allowed(path);
}

// Whether the metadata of the entry (st) differs from m in what a record of its kind
// sets: owner and time for a link, and the permission bits for a directory as well.
bool metadata_differs(const struct stat &st, const FileMetadata &m, bool link, const char *path) {
    if (st.st_mtim.tv_sec != m.mtime_sec || st.st_mtim.tv_nsec != m.mtime_nsec)
        return true;
    if (!link && (st.st_mode & 07777) != trust_mode_allowed(m.mode & 07777, path))
        return true;
    return owner_differs(st, m, path);
}

// The open directory of the entry's path and its last component: CHECK_WHOLE for an
// entry with no copy to look at (*dir_fd -1), CHECK_REFUSED for a refused path (logged).
CheckVerdict find_parent(CheckLookup *lookup, const TreeCheck &entry, int *dir_fd,
                         std::string *base) {
    *dir_fd = -1;
    if (!entry.path_clean) {
        log_message(LOG_LEVEL_ERROR, "Refusing a path with a zero byte: %s", entry.path);
        return CHECK_REFUSED;
    }
    if (!path_is_confined(entry.path)) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check of a path outside the receive root: %s",
                    entry.path);
        return CHECK_REFUSED;
    }
    std::string dir;
    try {
        if (!beneath_split(entry.path, &dir, base))
            return CHECK_WHOLE; // names the root itself: applying it says why it fails
        *dir_fd = lookup->directory(dir);
    } catch (const std::bad_alloc &) {
        return CHECK_REFUSED;
    }
    if (*dir_fd < 0 && beneath_refused(errno)) {
        log_message(LOG_LEVEL_ERROR,
                    "Refusing a check of %s: a directory on its way is a symbolic link",
                    entry.path);
        return CHECK_REFUSED;
    }
    return CHECK_WHOLE;
}

} // namespace

CheckVerdict tree_check_judge(CheckLookup *lookup, const TreeCheck &entry) {
    int dir_fd = -1;
    std::string base;
    CheckVerdict found = find_parent(lookup, entry, &dir_fd, &base);
    if (found == CHECK_REFUSED || dir_fd < 0)
        return found;
    const bool link = entry.kind == CheckKind::SYMLINK;
    struct stat st;
    if (fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return CHECK_WHOLE;
    if (link ? !S_ISLNK(st.st_mode) || !entry.target ||
                   !same_target(dir_fd, base.c_str(), *entry.target)
             : !S_ISDIR(st.st_mode))
        return CHECK_WHOLE;
    if (!entry.metadata || !metadata_differs(st, *entry.metadata, link, entry.path))
        return CHECK_UNCHANGED;
    // What the session may not change stays as it is, and is no change to report.
    return tree_entry_own_at(dir_fd, base.c_str(), st) ? CHECK_METADATA : CHECK_UNCHANGED;
}

bool tree_check_apply(const Config *config, const TreeCheck &entry) {
    TreeEntry record;
    try {
        record.status = entry.kind == CheckKind::SYMLINK ? STATUS_SYMLINK : STATUS_DIRECTORY;
        record.path = entry.path;
        if (entry.target)
            record.target = *entry.target;
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Out of memory while saving %s", entry.path);
        return false;
    }
    record.has_metadata = entry.metadata != nullptr;
    if (entry.metadata)
        record.metadata = *entry.metadata;
    return tree_entry_apply(config->receive_root_directory, record);
}
