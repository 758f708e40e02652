// file_save: writing a received file beneath the receive root and putting it in place.
//
// Saving never writes in place: the content goes to a temporary file in the target's
// directory that no other user can open (unnamed with O_TMPFILE where the file system
// allows, else named and created with mode 0600). It gets its final mode, owner and
// times (the metadata, or the old copy's mode and owner) while it still has no name or
// only its temporary one, and is then linked in place (a new target) or renamed over
// the target, so a failed save leaves the old copy untouched. Temporary names have the
// one form of shared/temporary (the making process's pid and start time in the name);
// the first writer a session opens in a directory removes the temporaries there whose
// process has ended.
//
// Every path received from a peer is resolved beneath the session's receive root
// (shared/beneath): a ".." component or a symbolic link among its directories is
// refused and nothing is created; a link in the last component is never followed, and
// saving replaces the link itself.
#pragma once

#include "shared/file.h"
#include "shared/metadata.h"

#include <cstddef>
#include <cstdint>

// How one session (or one write thread of a session) makes its files and puts them in
// place, learnt from its first saves and then kept: unnamed content files (O_TMPFILE)
// linked in place through /proc, or named temporary files renamed over their targets;
// and whether targets are taken to be new, so that a file with metadata is linked under
// its name without a look at the target first (a first copy) or renamed over it (a
// repeated one). Every form leaves the same result on disk; the strategy only spares
// system calls. A writer opened without one decides for itself alone. Not for sharing
// between threads: each thread that saves holds its own.
class SaveStrategy {
  public:
    // Whether content files are made unnamed and linked in place.
    [[nodiscard]] bool unnamed() const;
    // The file system refused unnamed files, or linking them: named ones from now on.
    void use_named() { unnamed_ = false; }
    [[nodiscard]] bool targets_new() const { return targets_new_; }
    // A target was there already (a repeated copy): later files are renamed over theirs.
    void target_existed() { targets_new_ = false; }

  private:
    bool unnamed_ = true;
    bool targets_new_ = true;
};

// Stores file beneath root_directory: refuses a path with a ".." component or a
// symbolic link among its directories (logged with the path), creates missing
// directories, replaces the target atomically and restores the metadata. True when the content was
// written completely and is in place; false without a word for a record marked
// save_failed (its failure was reported when it arrived).
[[nodiscard]] bool file_save_to_disk(const char *root_directory, const File *file);
// file_save_to_disk as the session that strategy belongs to saves its files.
[[nodiscard]] bool file_save_to_disk(const char *root_directory, const File *file,
                                     SaveStrategy *strategy);

// Writing data to path through a temporary file renamed over it, creating missing
// directories: open, write any number of pieces, then commit (restoring
// metadata, or the old copy's mode and owner when metadata is null, and renaming over
// the target; a new file without metadata gets 0666 less the umask) or abort. Commit and
// abort both release the writer, and neither leaves the
// temporary file behind on failure; after a failed write the caller aborts.
// file_writer_open prints "Could not open File" on failure, write and commit print
// "Failed to write all data to disk". Nothing is flushed to stable storage (no fsync).
struct FileWriter;
[[nodiscard]] FileWriter *file_writer_open(const char *path);
[[nodiscard]] bool file_writer_write(FileWriter *writer, const void *data, size_t size);
[[nodiscard]] bool file_writer_commit(FileWriter *writer, const FileMetadata *metadata);
void file_writer_abort(FileWriter *writer);
// Copies size bytes of the file src_fd from offset 0 into the writer (in the kernel where
// the file systems allow). Prints "Failed to write all data to disk" on failure.
[[nodiscard]] bool file_writer_write_fd(FileWriter *writer, int src_fd, uint64_t size);

// The content descriptor of a writer (open for writing, at offset 0 until written to),
// or -1 for null.
[[nodiscard]] int file_writer_fd(const FileWriter *writer);

// Makes the content of file the one writer has written (of size bytes), releasing what
// the record held before: saving the record commits the writer, destroying the record
// aborts it.
void file_content_set_staged(File *file, FileWriter *writer, uint64_t size);

// The writer for a received path beneath root, resolved as file_save_to_disk does, or
// null after logging why (with the path). The writer makes and places its file as
// strategy says (null: as it decides for itself), and keeps strategy until it is
// committed or aborted.
[[nodiscard]] FileWriter *file_writer_open_beneath(const char *root_directory, const char *path,
                                                   bool path_clean,
                                                   SaveStrategy *strategy = nullptr);

// The bytes the files this process puts in place may hold together (0: no limit; a
// named root's quota for its session). A commit that would pass it fails with EDQUOT
// ("Disk quota exceeded"), and so does every later one: the session's saving is over.
// The first refusal logs the quota.
void file_save_set_quota(uint64_t bytes);
// The bytes the quota still allows (UINT64_MAX without one, 0 once it is used up).
[[nodiscard]] uint64_t file_save_quota_left();

// Removes the named temporary files (and links) that this process is filling or putting
// in place, waiting for a name that another thread is making at that moment, and makes
// no more (temporary_remove_all). Async-signal-safe: for the handlers of SIGTERM and
// SIGINT, right before the process ends (unnamed temporary files vanish by themselves).
void file_remove_pending_temporaries();
