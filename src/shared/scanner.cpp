// The breadth-first walk of the source tree into chunks of File records.
#include "shared/scanner.h"

#include "shared/patterns.h"
#include "shared/report.h"
#include "shared/send_observer.h"

#include "shared/array_list.h"
#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/queue.h"
#include "shared/spill_list.h"
#include "shared/tree_entries.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t SCANNER_DEFAULT_CHUNK_SIZE = CONFIG_DEFAULT_CHUNK_SIZE;
constexpr int SCANNER_QUEUE_CAPACITY = 100;
// A chunk also ends at this many records, so that the records of tiny files held at once
// stay a few MiB however many files the tree has.
constexpr int SCANNER_CHUNK_MAX_RECORDS = 8192;
// Directories read last whose descriptors are kept to open their subdirectories from.
constexpr size_t SCANNER_OPEN_DIRECTORIES = 8;

// One directory on the way from the root to the directory being read; a directory whose
// device and inode match one of these is a link back into its own ancestry.
struct DirNode {
    dev_t dev;
    ino_t ino;
    std::shared_ptr<const DirNode> parent;
};

// A directory waiting in the queue: its path, the chain of directories above it (null for
// the root), and the device and inode the walk saw at its name, which the directory it
// opens later must have. through_link: its name is a symbolic link that the walk followed.
// listing_only: beneath a directory that an exclude pattern leaves out; it is read only
// to name its files in the manifest, so that --delete keeps the receiver's copies.
struct PendingDir {
    char *path; // malloc'ed
    std::shared_ptr<const DirNode> node;
    dev_t dev = 0;
    ino_t ino = 0;
    bool through_link = false;
    bool listing_only = false;
};

// A directory that was read, kept open (read-only) to open its subdirectories from.
struct OpenDirectory {
    dev_t dev;
    ino_t ino;
    UniqueFd fd;
};

void pending_dir_destroy(void *item) {
    auto *pending = static_cast<PendingDir *>(item);
    if (!pending)
        return;
    std::free(pending->path);
    delete pending;
}

} // namespace

struct DirectoryScanner {
    Queue *directories; // of PendingDir, owned
    DIR *current_dir;   // open directory, or null
    char *current_path; // path of current_dir, malloc'ed, or null
    std::shared_ptr<const DirNode> current_node;
    bool use_metadata;
    uint64_t chunk_size;
    char **exclude_patterns; // borrowed
    int exclude_count;
    char **include_patterns; // borrowed
    int include_count;
    uint64_t max_size;
    uint64_t min_size;
    ArrayList *manifest; // borrowed, or null
    // Borrowed, or null: the manifest in a list that spills beyond memory.
    SpillList *manifest_list = nullptr;
    bool complete;
    bool current_listing_only; // current_dir is read for the manifest only
    PatternSet patterns;
    size_t rel_offset;            // where the path below the root starts in a file path
    bool quiet;                   // says nothing and reports no outcome (a walk that counts)
    bool warn_private = false;    // see directory_scanner_warn_private_files
    bool tree_directories;        // hands out directory records
    bool tree_links;              // hands out links as link records instead of following them
    bool never_follow;            // passes links over instead of following them (-l)
    DirectoryList *dir_records;   // borrowed copy of every directory record, or null
    bool root_record_due;         // the root's directory record is still to be handed out
    UniqueFd root_fd{-1};         // the root (O_PATH), once the walk opened it
    bool one_file_system = false; // reads no directory on another device than the root's
    dev_t root_dev = 0;           // the root's device, once the walk opened it
    TreeExtrasOptions extras{};   // what the walk hands to shared/tree_extras
    bool extras_begun = false;    // tree_extras_begin was called for this walk
    // The directories read last, most recent first (at most SCANNER_OPEN_DIRECTORIES).
    std::vector<OpenDirectory> open_directories;
};

char *directory_scanner_normalize_root(const char *path, bool *has_dotdot) {
    if (has_dotdot)
        *has_dotdot = false;
    if (!path)
        return nullptr;
    size_t length = std::strlen(path);
    // The plain form is never longer than the path, and "." needs two bytes.
    auto *out = static_cast<char *>(std::malloc(length + 2));
    if (!out)
        return nullptr;
    size_t used = 0;
    if (path[0] == '/')
        out[used++] = '/';
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '/')
            end++;
        size_t n = static_cast<size_t>(end - p);
        if (n == 0)
            break;
        bool dot = n == 1 && p[0] == '.';
        if (!dot) {
            if (n == 2 && p[0] == '.' && p[1] == '.' && has_dotdot)
                *has_dotdot = true;
            if (used > 0 && out[used - 1] != '/')
                out[used++] = '/';
            std::memcpy(out + used, p, n);
            used += n;
        }
        p = end;
    }
    // An empty path stays empty (and cannot be opened): it must not turn into ".".
    if (used == 0 && length > 0)
        out[used++] = '.';
    out[used] = '\0';
    return out;
}

DirectoryScanner *directory_scanner_create(const char *root_directory, bool use_metadata,
                                           uint64_t chunk_size, char **exclude_patterns,
                                           int exclude_count, char **include_patterns,
                                           int include_count, uint64_t max_size,
                                           uint64_t min_size) {
    if (!root_directory)
        return nullptr;
    auto *scanner = new (std::nothrow) DirectoryScanner();
    if (!scanner)
        return nullptr;
    scanner->use_metadata = use_metadata;
    scanner->chunk_size = chunk_size ? chunk_size : SCANNER_DEFAULT_CHUNK_SIZE;
    scanner->exclude_patterns = exclude_patterns;
    scanner->exclude_count = exclude_count;
    scanner->include_patterns = include_patterns;
    scanner->include_count = include_count;
    scanner->max_size = max_size;
    scanner->min_size = min_size;
    scanner->complete = true;
    if (!pattern_set_init(&scanner->patterns, root_directory, exclude_patterns, exclude_count,
                          include_patterns, include_count)) {
        delete scanner;
        return nullptr;
    }
    scanner->directories = queue_create(SCANNER_QUEUE_CAPACITY, pending_dir_destroy);
    auto *root = new (std::nothrow) PendingDir{};
    if (root)
        root->path = directory_scanner_normalize_root(root_directory, nullptr);
    if (root && root->path) {
        // File paths are the root joined with the names below it; "." gives bare names.
        if (std::strcmp(root->path, ".") == 0)
            scanner->rel_offset = 0;
        else if (std::strcmp(root->path, "/") == 0)
            scanner->rel_offset = 1;
        else
            scanner->rel_offset = std::strlen(root->path) + 1;
    }
    scanner->root_record_due = root && root->path && std::strcmp(root->path, ".") != 0 &&
                               std::strcmp(root->path, "/") != 0 && root->path[0] != '\0';
    if (!scanner->directories || !root || !root->path ||
        !queue_enqueue(scanner->directories, root)) {
        pending_dir_destroy(root);
        directory_scanner_destroy(scanner);
        return nullptr;
    }
    return scanner;
}

void directory_scanner_destroy(DirectoryScanner *scanner) {
    if (!scanner)
        return;
    if (scanner->current_dir)
        closedir(scanner->current_dir);
    std::free(scanner->current_path);
    queue_destroy(scanner->directories);
    if (!scanner->quiet && scanner->complete)
        pattern_set_warn_unmatched(&scanner->patterns);
    delete scanner;
}

void directory_scanner_warn_private_files(DirectoryScanner *scanner) {
    if (scanner)
        scanner->warn_private = true;
}

bool directory_scanner_set_list(DirectoryScanner *scanner, const std::vector<std::string> &list) {
    return scanner && pattern_set_list(&scanner->patterns, list);
}

void directory_scanner_set_one_file_system(DirectoryScanner *scanner, bool one_file_system) {
    if (scanner)
        scanner->one_file_system = one_file_system;
}

void directory_scanner_set_extras(DirectoryScanner *scanner, const TreeExtrasOptions &options) {
    if (scanner)
        scanner->extras = options;
}

void directory_scanner_set_quiet(DirectoryScanner *scanner, bool quiet) {
    if (scanner)
        scanner->quiet = quiet;
}

void directory_scanner_set_tree(DirectoryScanner *scanner, bool directories, bool links,
                                DirectoryList *directory_list) {
    if (!scanner)
        return;
    scanner->tree_directories = directories;
    scanner->tree_links = links;
    scanner->dir_records = directories ? directory_list : nullptr;
}

void directory_scanner_set_never_follow(DirectoryScanner *scanner, bool never_follow) {
    if (scanner)
        scanner->never_follow = never_follow;
}

void directory_scanner_set_manifest(DirectoryScanner *scanner, ArrayList *manifest) {
    if (scanner)
        scanner->manifest = manifest;
}

void directory_scanner_set_manifest_list(DirectoryScanner *scanner, SpillList *manifest) {
    if (scanner)
        scanner->manifest_list = manifest;
}

bool directory_scanner_complete(const DirectoryScanner *scanner) {
    return scanner && scanner->complete;
}

namespace {

void close_current(DirectoryScanner *scanner) {
    if (scanner->current_dir)
        closedir(scanner->current_dir);
    scanner->current_dir = nullptr;
    std::free(scanner->current_path);
    scanner->current_path = nullptr;
    scanner->current_node.reset();
    scanner->current_listing_only = false;
}

// The kept descriptor of the directory with this device and inode, or -1.
int kept_directory(DirectoryScanner *scanner, dev_t dev, ino_t ino) {
    auto &kept = scanner->open_directories;
    for (size_t i = 0; i < kept.size(); i++)
        if (kept[i].dev == dev && kept[i].ino == ino) {
            std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                        kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept.front().fd.get();
        }
    return -1;
}

// Keeps a copy of the descriptor of the directory being read, dropping the one used
// longest ago beyond SCANNER_OPEN_DIRECTORIES.
void keep_directory(DirectoryScanner *scanner, int fd, const struct stat &st) {
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.ok())
        return;
    auto &kept = scanner->open_directories;
    try {
        if (kept.size() >= SCANNER_OPEN_DIRECTORIES)
            kept.pop_back();
        kept.insert(kept.begin(), OpenDirectory{st.st_dev, st.st_ino, std::move(copy)});
    } catch (const std::bad_alloc &) {
        // Not kept: the subdirectories are then opened from the root.
    }
}

// Opens the queued directory for reading, relative to a descriptor: the root by its path
// (as the user named it); a subdirectory from its parent's kept descriptor, or else from
// the root by its path below it. Its own name is opened with O_NOFOLLOW unless the walk
// followed a link there; with link records on, no component below the root is a link
// that is followed. -1 with errno set when it cannot be opened.
int open_pending_directory(DirectoryScanner *scanner, const PendingDir &pending) {
    constexpr int READ_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!pending.node) {
        scanner->root_fd.reset(open(pending.path, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!scanner->root_fd.ok())
            return -1;
        return openat(scanner->root_fd.get(), ".", READ_FLAGS);
    }
    bool strict = scanner->tree_links || scanner->never_follow;
    int flags = READ_FLAGS | (pending.through_link && !strict ? 0 : O_NOFOLLOW);
    const char *slash = std::strrchr(pending.path, '/');
    const char *name = slash ? slash + 1 : pending.path;
    int parent_fd = kept_directory(scanner, pending.node->dev, pending.node->ino);
    if (parent_fd >= 0)
        return openat(parent_fd, name, flags);
    if (!scanner->root_fd.ok()) {
        errno = EBADF;
        return -1;
    }
    const char *rel = pending.path + std::min(scanner->rel_offset, std::strlen(pending.path));
    if (!strict)
        return openat(scanner->root_fd.get(), rel, flags);
    // With link records on: every directory on the way from the root, without a link.
    std::string rel_parent(rel, static_cast<size_t>(std::max(name - 1, rel) - rel));
    UniqueFd parent(beneath_open_dir(scanner->root_fd.get(), rel_parent.c_str(), false));
    if (!parent.ok())
        return -1;
    return openat(parent.get(), name, flags);
}

// Once per process: a file others may not read goes to a receiver that gives it its
// default mode.
void warn_private_file(const char *path) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        log_message(LOG_LEVEL_WARNING,
                    "The server speaks a protocol older than 1.4.0: files not readable by "
                    "others (the first: %s) are stored with the receiver's default mode; -M "
                    "keeps their modes",
                    path);
}

// Reports what happened to a file, unless the scanner is quiet.
void report_outcome(const DirectoryScanner *scanner, ReportOutcome outcome, const char *path) {
    if (!scanner->quiet)
        send_report(outcome, path);
}

// Reports a directory (its path with a trailing "/").
void report_directory(const DirectoryScanner *scanner, ReportOutcome outcome, const char *path) {
    if (scanner->quiet)
        return;
    try {
        send_report(outcome, (std::string(path) + "/").c_str());
    } catch (const std::bad_alloc &) {
        send_report(outcome, path);
    }
}

enum class OpenResult { OPENED, FAILED, WALK_OVER };

// Opens the next queued directory. FAILED: it could not be opened (reported).
OpenResult open_next_directory(DirectoryScanner *scanner) {
    close_current(scanner);
    if (queue_is_empty(scanner->directories))
        return OpenResult::WALK_OVER;
    auto *pending = static_cast<PendingDir *>(queue_dequeue(scanner->directories));
    if (!pending)
        return OpenResult::WALK_OVER;
    scanner->current_path = pending->path;
    UniqueFd fd(open_pending_directory(scanner, *pending));
    std::shared_ptr<const DirNode> parent = std::move(pending->node);
    bool listing_only = pending->listing_only;
    bool is_root = !parent;
    dev_t expected_dev = pending->dev;
    ino_t expected_ino = pending->ino;
    delete pending;

    struct stat st;
    if (fd.ok() && fstat(fd.get(), &st) != 0)
        fd.reset();
    // Another directory at its name since the walk saw it there, or something else: a
    // link (ELOOP, or ENOTDIR from O_DIRECTORY | O_NOFOLLOW) or a file.
    bool changed = !is_root && (fd.ok() ? st.st_dev != expected_dev || st.st_ino != expected_ino
                                        : errno == ELOOP || errno == ENOTDIR);
    if (changed) {
        if (!scanner->quiet) {
            log_message(LOG_LEVEL_ERROR, "%s changed since the scan", scanner->current_path);
            log_message(LOG_LEVEL_WARNING, "Left out the directory %s", scanner->current_path);
        }
        if (!listing_only)
            report_directory(scanner, REPORT_CHANGED, scanner->current_path);
        scanner->complete = false;
        close_current(scanner);
        return OpenResult::FAILED;
    }
    if (fd.ok())
        keep_directory(scanner, fd.get(), st);
    if (fd.ok() && is_root)
        scanner->root_dev = st.st_dev;
    DIR *dir = fd.ok() ? fdopendir(fd.get()) : nullptr;
    if (dir)
        (void)fd.release(); // the directory stream owns it now
    if (!dir) {
        if (!scanner->quiet) {
            std::perror("Could not open directory");
            log_message(LOG_LEVEL_WARNING, "Left out the directory %s", scanner->current_path);
        }
        if (!listing_only)
            report_directory(scanner, REPORT_UNREADABLE, scanner->current_path);
        scanner->complete = false;
        close_current(scanner);
        return OpenResult::FAILED;
    }
    scanner->current_dir = dir;
    scanner->current_listing_only = listing_only;
    try {
        scanner->current_node =
            std::make_shared<const DirNode>(DirNode{st.st_dev, st.st_ino, std::move(parent)});
    } catch (const std::bad_alloc &) {
        // Without its chain the directory cannot be checked for cycles: pass over it.
        scanner->complete = false;
        close_current(scanner);
        return OpenResult::FAILED;
    }
    return OpenResult::OPENED;
}

bool on_ancestry(const DirNode *node, const struct stat &st) {
    for (; node; node = node->parent.get())
        if (node->dev == st.st_dev && node->ino == st.st_ino)
            return true;
    return false;
}

// Why a file is left out by the filters, or REPORT_SENT when it passes them. Exclusion is
// tested first, so a name that matches both lists is left out.
ReportOutcome file_filter(DirectoryScanner *scanner, const char *name, const char *rel,
                          uint64_t size) {
    ReportOutcome by_pattern = pattern_set_file_outcome(&scanner->patterns, name, rel);
    if (by_pattern != REPORT_SENT)
        return by_pattern;
    if (scanner->max_size != 0 && size > scanner->max_size)
        return REPORT_TOO_LARGE;
    if (size < scanner->min_size)
        return REPORT_TOO_SMALL;
    return REPORT_SENT;
}

bool directory_excluded(DirectoryScanner *scanner, const char *name, const char *rel) {
    return pattern_set_directory_excluded(&scanner->patterns, name, rel);
}

// Adds the manifest entry of path; a failure makes the manifest unusable for deletion.
void note_in_manifest(DirectoryScanner *scanner, const char *path) {
    if (scanner->manifest_list &&
        !scanner->manifest_list->add_text(path[0] == '/' ? path + 1 : path))
        scanner->complete = false;
    if (!scanner->manifest)
        return;
    char *entry = str_dup(path[0] == '/' ? path + 1 : path);
    if (!entry || !array_list_add(scanner->manifest, entry)) {
        std::free(entry);
        scanner->complete = false;
    }
}

// The path of an entry of the current directory; a root of "." gives the bare name.
char *entry_path(const DirectoryScanner *scanner, const char *name) {
    if (std::strcmp(scanner->current_path, ".") == 0)
        return str_dup(name);
    return path_cat(scanner->current_path, name);
}

// True (after a warning; the walk is incomplete) when path is too long for a record.
bool record_path_too_long(DirectoryScanner *scanner, const char *path) {
    if (std::strlen(path) <= TREE_PATH_MAX)
        return false;
    if (!scanner->quiet)
        log_message(LOG_LEVEL_WARNING, "Left out %s: its path is longer than %zu bytes", path,
                    TREE_PATH_MAX);
    scanner->complete = false;
    return true;
}

// Whether the entries of the current directory go to shared/tree_extras.
bool extras_live(const DirectoryScanner *scanner) {
    return scanner->extras_begun && !scanner->quiet && !scanner->current_listing_only;
}

// Adds the directory record of path to the chunk being gathered (and its copy to the
// directory list); a failure makes the walk incomplete.
void add_directory_record(DirectoryScanner *scanner, ArrayList *chunk_data, const char *path,
                          const struct stat &stats) {
    if (record_path_too_long(scanner, path))
        return;
    FilePtr record(tree_file_directory(path, &stats));
    if (!record || (scanner->dir_records && !scanner->dir_records->add(record.get())) ||
        !array_list_add(chunk_data, record.get())) {
        scanner->complete = false;
        return;
    }
    (void)record.release(); // the chunk's list owns it now
    if (extras_live(scanner))
        tree_extras_take_directory(path, stats);
}

// True for the errors of following a link that say it leads nowhere: its target is
// missing, a component on the way is not a directory, the resolved path is too long, or
// the links loop. The source has no file there.
bool leads_nowhere(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == ENAMETOOLONG ||
           error_number == ELOOP;
}

// Warns about the link at path that could not be followed (error_number is one that
// leads_nowhere accepts).
void warn_unfollowable(const DirectoryScanner *scanner, const char *path, int error_number) {
    if (scanner->quiet || scanner->current_listing_only)
        return;
    log_repeated(
        LOG_LEVEL_WARNING, "symbolic links that lead nowhere, passed over", "Skipping %s: %s", path,
        error_number == ELOOP ? "a loop of symbolic links" : "a symbolic link that leads nowhere");
}

// Hands out the link name of the current directory as a link record, unless a name
// pattern leaves it out. The size limits do not apply: a link has no content.
void add_link_record(DirectoryScanner *scanner, ArrayList *chunk_data, const char *name,
                     const char *path, const char *rel, const struct stat &stats) {
    ReportOutcome by_pattern = pattern_set_file_outcome(&scanner->patterns, name, rel);
    if (by_pattern != REPORT_SENT) {
        report_outcome(scanner, by_pattern, path);
        note_in_manifest(scanner, path);
        return;
    }
    if (record_path_too_long(scanner, path))
        return;
    char target[TREE_TARGET_MAX + 1];
    ssize_t n = readlinkat(dirfd(scanner->current_dir), name, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) > TREE_TARGET_MAX) {
        if (!scanner->quiet)
            log_message(LOG_LEVEL_WARNING, "Left out the link %s: %s", path,
                        n < 0 ? std::strerror(errno) : "its target is too long");
        report_outcome(scanner, REPORT_UNREADABLE, path);
        scanner->complete = false;
        return;
    }
    FilePtr record(tree_file_symlink(path, target, static_cast<size_t>(n), &stats));
    if (!record || !array_list_add(chunk_data, record.get())) {
        scanner->complete = false;
        return;
    }
    (void)record.release(); // the chunk's list owns it now
    note_in_manifest(scanner, path);
}

Chunk *chunk_data_to_chunk(ArrayList *chunk_data) {
    void **chunk_items = array_list_to_array(chunk_data);
    if (!chunk_items) {
        array_list_delete(chunk_data);
        return nullptr;
    }
    Chunk *chunk = chunk_create(reinterpret_cast<File **>(chunk_items), chunk_data->size);
    std::free(chunk_items);
    if (chunk)
        chunk_data->item_destroyer = nullptr; // the records now belong to the chunk
    array_list_delete(chunk_data);
    return chunk;
}

// Opens the next queued directory, adding the root's directory record when the walk
// starts; the results are those of open_next_directory.
OpenResult start_next_directory(DirectoryScanner *scanner, ArrayList *chunk_data) {
    OpenResult opened = open_next_directory(scanner);
    if (opened != OpenResult::OPENED || !scanner->root_record_due)
        return opened;
    scanner->root_record_due = false;
    struct stat root_stats;
    if (scanner->tree_directories && fstat(dirfd(scanner->current_dir), &root_stats) == 0)
        add_directory_record(scanner, chunk_data, scanner->current_path, root_stats);
    return opened;
}

// The next entry of the current directory, or null when it has none left (it is then
// closed; a read error makes the walk incomplete).
struct dirent *read_next_entry(DirectoryScanner *scanner) {
    errno = 0;
    struct dirent *entry = readdir(scanner->current_dir);
    if (!entry) {
        if (errno != 0) {
            if (!scanner->quiet)
                std::perror("Could not read directory");
            scanner->complete = false;
        }
        close_current(scanner);
    }
    return entry;
}

// Says that the entry at path could not be examined (the walk missed something).
void examine_failed(DirectoryScanner *scanner, const char *path, int error_number) {
    if (!scanner->quiet)
        std::fprintf(stderr, "Could not examine %s: %s\n", path, std::strerror(error_number));
    scanner->complete = false;
    if (!scanner->current_listing_only)
        report_outcome(scanner, REPORT_UNREADABLE, path);
}

// Stats the entry name (at path) of the current directory into stats, relative to the
// open directory (never walking the path's components again): the entry itself, and where
// links are followed, a link's target, resolved once (*through_link is then set). False,
// after saying why where the walk missed something, when it names nothing that can be
// stat'ed: an entry gone since it was listed, or a link that leads nowhere (a warning; the
// walk stays complete).
bool stat_entry(DirectoryScanner *scanner, const char *name, const char *path, struct stat *stats,
                bool *through_link) {
    std::memset(stats, 0, sizeof *stats);
    *through_link = false;
    int dir_fd = dirfd(scanner->current_dir);
    if (fstatat(dir_fd, name, stats, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            examine_failed(scanner, path, errno);
        return false;
    }
    if (!S_ISLNK(stats->st_mode) || scanner->tree_links)
        return true;
    if (scanner->never_follow) {
        // Neither followed nor handed out: the name exists in the source, so the
        // receiver's copy is kept.
        if (!scanner->current_listing_only) {
            if (!scanner->quiet)
                log_repeated(LOG_LEVEL_WARNING, "symbolic links not followed with -l, passed over",
                             "Skipping %s: a symbolic link (not followed with -l)", path);
            report_outcome(scanner, REPORT_SPECIAL, path);
        }
        note_in_manifest(scanner, path);
        return false;
    }
    if (fstatat(dir_fd, name, stats, 0) == 0) {
        *through_link = true;
        return true;
    }
    int saved = errno;
    if (leads_nowhere(saved))
        warn_unfollowable(scanner, path, saved);
    else
        examine_failed(scanner, path, saved);
    return false;
}

// Queues the subdirectory at path (taken over when it is queued) for reading, after
// adding its directory record; a link back into its own ancestry is skipped, and an
// excluded one is read only for the manifest, if there is one.
void queue_subdirectory(DirectoryScanner *scanner, ArrayList *chunk_data, const char *name,
                        CharPtr &path, const char *rel, const struct stat &stats,
                        bool through_link) {
    bool listing_only = scanner->current_listing_only;
    if (on_ancestry(scanner->current_node.get(), stats)) {
        if (!scanner->quiet)
            log_message(LOG_LEVEL_WARNING, "Skipping %s: it leads back to a directory above it",
                        path.get());
        if (!listing_only)
            report_directory(scanner, REPORT_LOOP, path.get());
        return;
    }
    // A directory that --files-from leaves out is no part of the transfer.
    if (!listing_only && !pattern_set_directory_walked(&scanner->patterns, rel))
        return;
    bool excluded = !listing_only && directory_excluded(scanner, name, rel);
    if (excluded) {
        report_directory(scanner, REPORT_EXCLUDED, path.get());
        // Not walked for sending; with a manifest its files are still named there.
        if (!scanner->manifest && !scanner->manifest_list)
            return;
    }
    if (scanner->one_file_system && stats.st_dev != scanner->root_dev) {
        // A mount point: the directory travels, its contents do not.
        if (scanner->tree_directories && !listing_only && !excluded)
            add_directory_record(scanner, chunk_data, path.get(), stats);
        return;
    }
    auto *pending = new (std::nothrow) PendingDir{};
    if (!pending) {
        scanner->complete = false;
        return;
    }
    if (scanner->tree_directories && !listing_only && !excluded)
        add_directory_record(scanner, chunk_data, path.get(), stats);
    pending->path = path.release(); // the pending record owns the path now
    pending->node = scanner->current_node;
    pending->dev = stats.st_dev;
    pending->ino = stats.st_ino;
    pending->through_link = through_link;
    pending->listing_only = listing_only || excluded;
    if (!queue_enqueue(scanner->directories, pending)) {
        pending_dir_destroy(pending);
        scanner->complete = false;
    }
}

// Passes over the FIFO, device or socket at path. Reading one could block or never end;
// the name still exists in the source, so the receiver's copy is kept.
void skip_special_file(DirectoryScanner *scanner, const char *path) {
    if (!scanner->current_listing_only) {
        if (!scanner->quiet)
            log_repeated(LOG_LEVEL_WARNING, "special files (not regular files), passed over",
                         "Skipping %s: not a regular file", path);
        report_outcome(scanner, REPORT_SPECIAL, path);
    }
    note_in_manifest(scanner, path);
}

// Hands the FIFO, socket or device at path to shared/tree_extras when the walk carries
// it and the filters keep it; true when it is taken care of (carried or filtered out).
bool take_special_file(DirectoryScanner *scanner, const char *name, const char *path,
                       const char *rel, const struct stat &stats) {
    if (!extras_live(scanner))
        return false;
    ReportOutcome filtered = file_filter(scanner, name, rel, 0);
    if (filtered != REPORT_SENT) {
        report_outcome(scanner, filtered, path);
    } else if (!tree_extras_take_special(path, stats)) {
        return false;
    }
    note_in_manifest(scanner, path);
    return true;
}

// Adds the file record of the regular file at path, unless the filters leave it out;
// true when it was added.
bool add_file_record(DirectoryScanner *scanner, ArrayList *chunk_data, const char *name,
                     const char *path, const char *rel, const struct stat &stats,
                     bool through_link) {
    uint64_t size = static_cast<uint64_t>(stats.st_size);
    if (scanner->current_listing_only) {
        note_in_manifest(scanner, path);
        return false;
    }
    ReportOutcome filtered = file_filter(scanner, name, rel, size);
    if (filtered != REPORT_SENT) {
        report_outcome(scanner, filtered, path);
        note_in_manifest(scanner, path);
        return false;
    }
    FilePtr file(file_create(path));
    if (!file) {
        scanner->complete = false;
        return false;
    }
    file->size = size;
    // The sender opens this very file: by its directory, which is the one being read.
    file->origin = FileOrigin{true,
                              through_link,
                              scanner->tree_links || scanner->never_follow,
                              stats.st_dev,
                              stats.st_ino,
                              scanner->current_node->dev,
                              scanner->current_node->ino,
                              scanner->rel_offset};
    if (scanner->use_metadata)
        file->metadata = file_metadata_create(&stats);
    else if (scanner->warn_private && !scanner->quiet && (stats.st_mode & S_IROTH) == 0)
        warn_private_file(path);
    note_in_manifest(scanner, path);
    if (!array_list_add(chunk_data, file.get())) {
        scanner->complete = false;
        return false;
    }
    (void)file.release(); // the list owns it now
    return true;
}

// Takes the entry name of the current directory into the walk by its kind; true when it
// added a file record, whose size is then in *file_size.
bool scan_entry(DirectoryScanner *scanner, ArrayList *chunk_data, const char *name,
                uint64_t *file_size) {
    CharPtr path(entry_path(scanner, name));
    if (!path) {
        scanner->complete = false;
        return false;
    }
    struct stat stats;
    bool through_link = false;
    if (!stat_entry(scanner, name, path.get(), &stats, &through_link))
        return false;
    const char *rel = path.get() + std::min(scanner->rel_offset, std::strlen(path.get()));
    if (S_ISLNK(stats.st_mode)) {
        if (scanner->current_listing_only)
            note_in_manifest(scanner, path.get());
        else
            add_link_record(scanner, chunk_data, name, path.get(), rel, stats);
        return false;
    }
    if (S_ISDIR(stats.st_mode)) {
        queue_subdirectory(scanner, chunk_data, name, path, rel, stats, through_link);
        return false;
    }
    if (!S_ISREG(stats.st_mode)) {
        if (!take_special_file(scanner, name, path.get(), rel, stats))
            skip_special_file(scanner, path.get());
        return false;
    }
    if (!add_file_record(scanner, chunk_data, name, path.get(), rel, stats, through_link))
        return false;
    if (extras_live(scanner) && tree_extras_take_file(path.get(), stats)) {
        // A later name of a hard-link group: it travels as a link to the first.
        file_destroy(chunk_data->items[--chunk_data->size]);
        return false;
    }
    *file_size = static_cast<uint64_t>(stats.st_size);
    return true;
}

} // namespace

Chunk *directory_scanner_next(DirectoryScanner *scanner) {
    if (!scanner)
        return nullptr;
    if (!scanner->extras_begun && !scanner->quiet && tree_extras_any(scanner->extras)) {
        tree_extras_begin(scanner->extras);
        scanner->extras_begun = true;
    }
    ArrayListPtr chunk_data(array_list_create(file_destroy));
    if (!chunk_data)
        return nullptr;
    uint64_t chunk_data_size = 0;

    for (;;) {
        if (!scanner->current_dir) {
            OpenResult opened = start_next_directory(scanner, chunk_data.get());
            if (opened == OpenResult::WALK_OVER)
                break;
            if (opened == OpenResult::FAILED) {
                if (chunk_data->size > 0)
                    break;
                continue;
            }
        }
        struct dirent *entry = read_next_entry(scanner);
        if (!entry)
            continue;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        uint64_t file_size = 0;
        if (!scan_entry(scanner, chunk_data.get(), name, &file_size))
            continue;
        chunk_data_size += file_size;
        if (chunk_data_size > scanner->chunk_size || chunk_data->size >= SCANNER_CHUNK_MAX_RECORDS)
            break;
    }

    if (chunk_data->size == 0)
        return nullptr;
    return chunk_data_to_chunk(chunk_data.release());
}
