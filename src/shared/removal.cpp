// The removal of extras beneath a receive root.
#include "shared/removal.h"

#include "shared/beneath.h"
#include "shared/dry_run.h"
#include "shared/log.h"
#include "shared/manifest_index.h"
#include "shared/receiver_report.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

// The saved paths of a session that receives millions of files stay in flat memory: a
// ManifestIndex (exact lookups) with smaller in-memory bounds than a manifest's, since
// both are held while the removal walk runs. It is sealed before the first lookup.
struct SavedPaths {
    explicit SavedPaths(size_t memory_records, size_t memory_bytes)
        : paths(memory_records, memory_bytes) {}
    mutable ManifestIndex paths;
    mutable bool sealed = false;
    mutable bool complete = true;

    // Ends the additions before the first lookup; false when the index failed (it was
    // logged), which makes the record incomplete.
    bool ready() const {
        if (!sealed) {
            sealed = true;
            if (!paths.seal())
                complete = false;
        }
        return complete;
    }
    bool contains(const std::string &path) const { return paths.contains(path); }
};

namespace {

// Every directory below the starting one is opened with these: never through a link.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The walk's form of a path: its components without "." and empty ones, joined by one
// "/". False (and *form unspecified) when a component is "..".
bool normal_form(const char *path, std::string *form) {
    form->clear();
    const char *start = nullptr;
    size_t length = 0;
    for (const char *p = path; path_next_component(&p, &start, &length);) {
        if (length == 1 && *start == '.')
            continue;
        if (length == 2 && start[0] == '.' && start[1] == '.')
            return false;
        if (!form->empty())
            form->push_back('/');
        form->append(start, length);
    }
    return true;
}

std::string join(const std::string &dir, const std::string &name) {
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// What the walk keeps.
struct Keep {
    const ManifestFiles *listed = nullptr; // the manifest's file entries, or null: none
    const SavedPaths *saved = nullptr;     // files saved by the session, or null
    std::unordered_set<std::string> dirs;  // marked directories and those above them, never
                                           // removed (also when a marked one does not exist)
    // The sanitizer's check of the dynamic type probes the object's memory through a pipe,
    // which a walk that has used up its descriptors cannot make: the check would fail on a
    // sound object there, so it is left out of this one call.
    __attribute__((no_sanitize("vptr"))) bool file(const std::string &rel) const {
        return (listed && listed->contains(rel)) || (saved && saved->contains(rel));
    }
};

struct Entry {
    std::string name;
    unsigned char type; // d_type of the listing
};

// Reads the names in the directory open as dir_fd (which may be an O_PATH descriptor),
// except "." and "..". False with errno set when it cannot be listed or read to its end.
bool list_directory(int dir_fd, std::vector<Entry> *entries) {
    struct DirCloser {
        void operator()(DIR *d) const { closedir(d); }
    };
    UniqueFd list_fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!list_fd.ok())
        return false;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(list_fd.get()));
    if (!dir)
        return false;
    list_fd.release(); // the DIR stream owns it now
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir.get());
        if (!entry) {
            if (errno == 0)
                return true;
            int error_number = errno;
            entries->clear();
            errno = error_number;
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        entries->push_back({entry->d_name, entry->d_type});
    }
}

// The iterative walk of one directory tree (see the header): removes the files beneath it
// that keep does not name and the directories below it left empty.
class Walker {
  public:
    // root_text is the directory the relative paths start from, as the operator knows
    // it; the first hidden bytes of a relative path are not shown after it.
    Walker(const char *root_text, const Keep &keep, RemovalReport *report, size_t hidden = 0)
        : root_(root_text), keep_(keep), report_(report), hidden_(hidden) {}

    // Walks the directory open as base, whose path relative to the receive root is
    // base_rel. False when the walk stopped before its end (it has logged why).
    bool walk(UniqueFd base, const std::string &base_rel) {
        try {
            return walk_from(std::move(base), base_rel);
        } catch (const std::bad_alloc &) {
            log_message(LOG_LEVEL_ERROR,
                        "Not enough memory to go on with the removal of extras beneath %s",
                        shown(base_rel).c_str());
            report_->failures++;
            frames_.clear();
            return false;
        }
    }

    // The path of rel as the operator knows it: the receive root joined with it.
    std::string shown(const std::string &rel) const {
        std::string_view visible(rel);
        visible.remove_prefix(std::min(hidden_, visible.size()));
        while (!visible.empty() && visible.front() == '/')
            visible.remove_prefix(1);
        return visible.empty() ? std::string(root_) : join(root_, std::string(visible));
    }

  private:
    struct Frame {
        std::vector<Entry> entries;
        size_t next = 0;       // the next entry to handle
        size_t rel_length = 0; // the length of rel_ for this directory
        std::string name;      // its name in the directory above (empty for the base)
        dev_t dev = 0;
        ino_t ino = 0;
    };

    void failure(const char *what, const std::string &rel, int error_number, const char *after) {
        log_message(LOG_LEVEL_ERROR, "%s %s: %s%s", what, shown(rel).c_str(),
                    std::strerror(error_number), after);
        report_->failures++;
    }

    // Fills frame from the directory open as fd: its identity and its listing.
    static bool read_frame(int fd, Frame *frame) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return false;
        frame->dev = st.st_dev;
        frame->ino = st.st_ino;
        return list_directory(fd, &frame->entries);
    }

    static bool is_directory_of(int fd, const Frame &frame) {
        struct stat st;
        return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == frame.dev &&
               st.st_ino == frame.ino;
    }

    bool walk_from(UniqueFd base, const std::string &base_rel) {
        frames_.clear();
        rel_ = base_rel;
        Frame top;
        top.rel_length = rel_.size();
        UniqueFd cur(fcntl(base.get(), F_DUPFD_CLOEXEC, 0));
        if (!cur.ok() || !read_frame(base.get(), &top)) {
            failure("Cannot walk directory", rel_, errno, "; nothing beneath it is removed");
            return false;
        }
        frames_.push_back(std::move(top));
        while (!frames_.empty()) {
            Frame &frame = frames_.back();
            if (frame.next == frame.entries.size()) {
                if (frames_.size() == 1)
                    break;
                if (!step_up(base.get(), &cur))
                    return false;
                continue;
            }
            Entry entry = std::move(frame.entries[frame.next++]);
            // In place: at a depth of thousands of levels the path is long.
            rel_.resize(frame.rel_length);
            if (!rel_.empty() && rel_.back() != '/')
                rel_ += '/';
            rel_ += entry.name;
            bool is_dir = entry.type == DT_DIR;
            if (entry.type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(cur.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) // gone meanwhile: nothing left to remove
                        failure("Cannot examine", rel_, errno, "; it is not removed");
                    continue;
                }
                is_dir = S_ISDIR(st.st_mode);
            }
            if (is_dir) {
                step_down(&cur, entry.name);
                continue;
            }
            if (keep_.file(rel_))
                continue;
            if (dry_run_on()) {
                // A dry run names what it would remove and removes nothing.
                report_->deleted++;
                receiver_report_deleted(rel_.c_str());
                continue;
            }
            if (unlinkat(cur.get(), entry.name.c_str(), 0) == 0) {
                report_->deleted++;
                receiver_report_deleted(rel_.c_str());
                std::fprintf(stderr, "  Deleted: %s\n", log_escaped(rel_.c_str()).c_str());
            } else if (errno != ENOENT) {
                failure("Could not remove", rel_, errno, "");
            }
        }
        frames_.clear();
        return true;
    }

    // Enters the subdirectory name of *cur (rel_ is its path). A directory that cannot be
    // opened or listed is reported and left as it is.
    void step_down(UniqueFd *cur, const std::string &name) {
        UniqueFd sub(openat(cur->get(), name.c_str(), DIR_FLAGS));
        Frame frame;
        frame.name = name;
        frame.rel_length = rel_.size();
        if (!sub.ok() || !read_frame(sub.get(), &frame)) {
            failure("Cannot walk directory", rel_, errno, "; nothing beneath it is removed");
            return;
        }
        frames_.push_back(std::move(frame));
        *cur = std::move(sub);
    }

    // Leaves the finished directory *cur for the one above it, then removes the finished
    // one if it is empty and not marked. False when the directory above cannot be found
    // again (it was moved away during the walk); the walk then stops.
    bool step_up(int base_fd, UniqueFd *cur) {
        std::string child = std::move(frames_.back().name);
        frames_.pop_back();
        const Frame &parent = frames_.back();
        rel_.resize(parent.rel_length);
        UniqueFd up(openat(cur->get(), "..", DIR_FLAGS));
        if (!is_directory_of(up.get(), parent)) {
            // The finished directory was moved: find the parent again by its names.
            up.reset();
            up = reopen(base_fd);
            if (!is_directory_of(up.get(), parent)) {
                log_message(LOG_LEVEL_ERROR,
                            "Directory %s was moved during the removal of extras; the walk "
                            "stops there",
                            shown(rel_).c_str());
                report_->failures++;
                frames_.clear();
                return false;
            }
        }
        *cur = std::move(up);
        // A directory the session received as a record of its own stays, even when empty.
        std::string finished = join(rel_, child);
        if (!dry_run_on() && (keep_.dirs.empty() || !keep_.dirs.count(finished)) &&
            !(keep_.saved && keep_.saved->contains(finished)))
            (void)unlinkat(cur->get(), child.c_str(), AT_REMOVEDIR); // only when empty
        return true;
    }

    // Opens the directory of the top frame again from the base, name by name.
    UniqueFd reopen(int base_fd) const {
        UniqueFd fd(fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
        for (size_t i = 1; i < frames_.size() && fd.ok(); i++)
            fd = UniqueFd(openat(fd.get(), frames_[i].name.c_str(), DIR_FLAGS));
        return fd;
    }

    const char *root_;
    const Keep &keep_;
    RemovalReport *report_;
    size_t hidden_;
    std::vector<Frame> frames_; // the directories from the base down to the current one
    std::string rel_;           // the path of the entry at hand, relative to the root
};

// The receive root is opened as every receiving operation opens it: by its name (links on
// the way included: it is the destination the client named), or beneath the server's
// confinement directory when there is one. Everything below it is reached by descriptors.
int open_root(const char *dest_root) { return beneath_open_root(dest_root, false); }

// Removes the receive root when it is empty. Beneath a confinement directory the root's
// parent is resolved like the root itself, and the confinement directory is never removed.
void remove_root_if_empty(const char *dest_root) {
    if (dry_run_on())
        return;
    const char *confinement = beneath_confinement();
    if (!confinement) {
        (void)rmdir(dest_root);
        return;
    }
    std::string root(dest_root);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t slash = root.rfind('/');
    std::string parent = slash == std::string::npos ? "" : root.substr(0, slash);
    if (slash == std::string::npos || parent.size() < std::strlen(confinement))
        return; // the root is the confinement directory itself
    UniqueFd parent_fd(beneath_open_root(parent.c_str(), false));
    if (parent_fd.ok())
        (void)unlinkat(parent_fd.get(), root.c_str() + slash + 1, AT_REMOVEDIR);
}

// The whole-root walk: every file beneath dest_root, then dest_root itself when empty.
void walk_whole(const char *dest_root, const std::string &rel, const Keep &keep,
                RemovalReport *report) {
    Walker walker(dest_root, keep, report, rel.size());
    UniqueFd root(open_root(dest_root));
    if (!root.ok()) {
        if (errno != ENOENT) { // a root that does not exist has nothing to remove
            log_message(LOG_LEVEL_ERROR, "Cannot walk directory %s: %s; nothing is removed",
                        dest_root, std::strerror(errno));
            report->failures++;
        }
        return;
    }
    if (walker.walk(std::move(root), rel))
        remove_root_if_empty(dest_root);
}

// Opens the directory rel (in the walk's form) beneath root_fd one component at a time,
// never through a symbolic link. -1 on failure, with errno ELOOP when a component is a
// link, ENOTDIR when it is something else than a directory, and *at the prefix of rel
// that failed.
int open_beneath(int root_fd, const std::string &rel, std::string *at) {
    UniqueFd fd(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    const char *start = nullptr;
    size_t length = 0;
    for (const char *p = rel.c_str(); fd.ok() && path_next_component(&p, &start, &length);) {
        std::string name(start, length);
        *at = rel.substr(0, static_cast<size_t>(p - rel.c_str()));
        UniqueFd next(openat(fd.get(), name.c_str(), DIR_FLAGS));
        if (!next.ok()) {
            int error_number = errno;
            struct stat st;
            // The kernel reports a link met with O_NOFOLLOW | O_DIRECTORY as ELOOP or
            // ENOTDIR; tell the two apart for the message.
            if ((error_number == ELOOP || error_number == ENOTDIR) &&
                fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                error_number = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            errno = error_number;
            return -1;
        }
        fd = std::move(next);
    }
    return fd.release();
}

// True when a proper ancestor of rel (the root "" included) is marked too: its walk
// covers rel.
bool covered(const std::string &rel, const std::set<std::string> &marked) {
    if (rel.empty())
        return false;
    if (marked.count(""))
        return true;
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        if (marked.count(rel.substr(0, slash)))
            return true;
    return false;
}

// The walk beneath each marked directory.
void walk_marked(const char *dest_root, const std::vector<const char *> &markers, Keep *keep,
                 RemovalReport *report) {
    std::set<std::string> marked;
    for (const char *marker : markers) {
        std::string rel;
        if (!normal_form(marker, &rel)) {
            log_message(LOG_LEVEL_ERROR,
                        "Refusing the deletion marker %s beneath %s: it leaves the receive root; "
                        "nothing beneath it is removed",
                        marker, dest_root);
            report->failures++;
            continue;
        }
        marked.insert(std::move(rel));
    }
    if (marked.empty())
        return;
    for (const std::string &rel : marked) {
        keep->dirs.insert(rel);
        for (size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1))
            keep->dirs.insert(rel.substr(0, slash));
    }
    UniqueFd root(open_root(dest_root));
    if (!root.ok()) {
        if (errno != ENOENT) {
            log_message(LOG_LEVEL_ERROR, "Cannot walk directory %s: %s; nothing is removed",
                        dest_root, std::strerror(errno));
            report->failures++;
        }
        return;
    }
    Walker walker(dest_root, *keep, report);
    for (const std::string &rel : marked) {
        if (covered(rel, marked))
            continue;
        std::string at;
        UniqueFd dir(open_beneath(root.get(), rel, &at));
        if (!dir.ok()) {
            int error_number = errno;
            if (error_number == ENOENT) {
                log_message(LOG_LEVEL_DEBUG, "Nothing to remove beneath %s: it does not exist",
                            walker.shown(rel).c_str());
                continue;
            }
            std::string reason =
                walker.shown(at) + (error_number == ELOOP ? " is a symbolic link"
                                    : error_number == ENOTDIR
                                        ? " is not a directory"
                                        : std::string(": ") + std::strerror(error_number));
            log_message(LOG_LEVEL_ERROR,
                        "Refusing the deletion marker %s/: %s; nothing beneath it is removed",
                        rel.c_str(), reason.c_str());
            report->failures++;
            continue;
        }
        (void)walker.walk(std::move(dir), rel);
    }
}

// The walk below dest_root (at rel_path) that keeps the saved files and what fill puts
// in the Keep record, with the markers fill gives (used with use_markers), and the
// messages and failure count every entry shares. fill may throw std::bad_alloc.
template <typename Fill>
bool walk_keeping(const char *dest_root, const char *rel_path, const SavedPaths *saved,
                  bool use_markers, RemovalReport *report, Fill fill) {
    RemovalReport unused;
    if (!report)
        report = &unused;
    const unsigned long failures_before = report->failures;
    if (saved && !saved->ready()) {
        log_message(LOG_LEVEL_ERROR,
                    "Not enough memory for the manifest; nothing deleted beneath %s", dest_root);
        report->failures++;
        return false;
    }
    try {
        Keep keep;
        keep.saved = saved;
        std::vector<const char *> markers;
        fill(&keep, &markers);
        if (use_markers && !markers.empty())
            walk_marked(dest_root, markers, &keep, report);
        else
            walk_whole(dest_root, rel_path, keep, report);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR,
                    "Not enough memory for the manifest; nothing deleted beneath %s", dest_root);
        report->failures++;
    }
    return report->failures == failures_before;
}

} // namespace

bool manifest_entry_is_marker(const char *entry) {
    if (!entry)
        return false;
    size_t length = std::strlen(entry);
    return length > 0 && entry[length - 1] == '/';
}

SavedPaths *saved_paths_create(size_t memory_records, size_t memory_bytes) {
    try {
        return new SavedPaths(memory_records, memory_bytes);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

SavedPaths *saved_paths_create_beside(const char *root) {
    SavedPaths *saved = saved_paths_create();
    if (saved && root && !saved->paths.spill_beside(root)) {
        delete saved;
        return nullptr;
    }
    return saved;
}

void saved_paths_destroy(SavedPaths *saved) { delete saved; }

void saved_paths_add(SavedPaths *saved, const char *path) {
    if (!saved || !path)
        return;
    try {
        std::string form;
        // A path with ".." was never saved; one added after the lookups began would be
        // missed by them, so the record no longer vouches for anything.
        if (normal_form(path, &form) &&
            (saved->sealed || !saved->paths.add(form.data(), form.size())))
            saved->complete = false;
    } catch (const std::bad_alloc &) {
        saved->complete = false;
    }
}

bool delete_extras_listed(const char *dest_root, const ManifestFiles *files,
                          const std::vector<const char *> &markers, const SavedPaths *saved,
                          RemovalReport *report, const char *rel_path) {
    if (!dest_root || !files || !rel_path)
        return false;
    return walk_keeping(dest_root, rel_path, saved, true, report,
                        [files, &markers](Keep *keep, std::vector<const char *> *marked) {
                            keep->listed = files;
                            *marked = markers;
                        });
}

namespace {
std::atomic<bool> g_replace_directories{false};
} // namespace

void removal_set_replace_directories(bool replace) { g_replace_directories.store(replace); }

bool removal_replaces_directories() { return g_replace_directories.load(); }

bool removal_make_way(int dir_fd, const char *base, const char *path) {
    struct stat st;
    if (fstatat(dir_fd, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return true; // nothing there, or an entry that a rename replaces
    if (!g_replace_directories.load()) {
        log_message(LOG_LEVEL_ERROR,
                    "Could not save %s: a directory stands in its place (--delete replaces it)",
                    path);
        return false;
    }
    if (unlinkat(dir_fd, base, AT_REMOVEDIR) == 0 || errno == ENOENT)
        return true; // it was empty
    if (errno != ENOTEMPTY && errno != EEXIST) {
        log_message(LOG_LEVEL_ERROR, "Could not replace the directory %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    UniqueFd sub(openat(dir_fd, base, DIR_FLAGS));
    if (!sub.ok()) {
        log_message(LOG_LEVEL_ERROR, "Could not replace the directory %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    Keep keep; // nothing beneath it is kept: the source has another kind of entry there
    RemovalReport report;
    std::string rel(path);
    Walker walker(path, keep, &report, rel.size());
    if (!walker.walk(std::move(sub), rel) || report.failures > 0)
        return false; // the walk has logged what it left
    if (unlinkat(dir_fd, base, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        log_message(LOG_LEVEL_ERROR, "Could not replace the directory %s: %s", path,
                    std::strerror(errno));
        return false;
    }
    return true;
}
