// file: the File record (path, content, optional metadata), loading a file's content on
// the sending side, the two ways of sending the plain file message, and receiving and
// saving files on the receiving side. Records returned here belong to the caller and are
// released with file_destroy.
//
// Plain file message, little-endian:
//   [string path]          u64 length, then the bytes (only when the path is sent)
//   [metadata byte form]   4 or 32 bytes (only when the session carries metadata)
//   u64 size, then size bytes of content, or of one zstd frame of it when compressed
//
// Saving never writes in place: the content goes to a temporary file in the target's
// directory that no other user can open (unnamed with O_TMPFILE where the file system
// allows, else named and created with mode 0600). It gets its final mode, owner and
// times (the metadata, or the old copy's mode and owner) while it still has no name or
// only its temporary one, and is then linked in place (a new target) or renamed over
// the target, so a failed save leaves the old copy untouched.
//
// Every path received from a peer is resolved beneath the session's receive root
// (shared/beneath): a ".." component or a symbolic link among its directories is
// refused and nothing is created; a link in the last component is never followed, and
// saving replaces the link itself.
#pragma once

#include "shared/compression.h"
#include "shared/data.h"
#include "shared/metadata.h"

#include "shared/utils.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>

struct Config;
struct FileWriter;

struct File {
    char *path;             // owned; the sender's path, joined under the root on receipt
    Data *data;             // owned, never null
    FileMetadata *metadata; // owned, or null when no metadata travels
    // Owned, or null. A received file whose content is already in a temporary file of
    // the target's directory (a rebuilt delta) has no bytes in data; saving puts that
    // file in place, and destroying the record without saving removes it.
    mutable FileWriter *staged;
    // Received content too large to hold in memory: an unnamed temporary file holding
    // it from offset 0 (data is then empty). Owned; -1 when the content is in data.
    int content_fd = -1;
    uint64_t content_fd_size = 0;
};

using file_send_fn = bool (*)(File *file, int file_descriptor, bool use_metadata,
                              int compression_level, bool send_path);

// New record with a copy of path, an empty content (no bytes, size 0) and no metadata,
// or null.
[[nodiscard]] File *file_create(const char *path);
// New record filled from stats, or null.
[[nodiscard]] FileMetadata *file_metadata_create(const struct stat *stats);
// Frees a FileMetadata; null is ignored.
void file_metadata_destroy(void *metadata);
// Frees a File with its content, metadata and path; null is ignored.
void file_destroy(void *item);

struct FileDeleter {
    void operator()(File *f) const { file_destroy(f); }
};
using FilePtr = std::unique_ptr<File, FileDeleter>;

// Reads the content's size bytes of path into the content (allocating them when the
// content has no buffer yet). True when exactly that many bytes were read.
[[nodiscard]] bool file_load_data(File *file);
// Reads up to the content's size bytes into the existing buffer. Returns the count when
// it equals the size, else 0.
[[nodiscard]] size_t file_content_to_buffer(File *file);

// Sends the plain file message from the loaded content, compressed when
// compression_level > 0. True when the whole message went out.
[[nodiscard]] bool file_send_single_calls(File *file, int file_descriptor, bool use_metadata,
                                          int compression_level, bool send_path);
// Same byte stream as file_send_single_calls at level 0, with the content copied from the
// file by the kernel (or read in pieces on a TLS connection). compression_level is unused.
[[nodiscard]] bool file_send_sendfile(File *file, int file_descriptor, bool use_metadata,
                                      int compression_level, bool send_path);

// How receiving one item from the peer ended.
enum ReceiveResult {
    RECEIVE_OK,        // read whole and decoded
    RECEIVE_UNDECODED, // read whole, so the next status follows, but its content did not
                       // decode or could not be held (logged)
    RECEIVE_BROKEN,    // a read failed part-way: the position in the stream is unknown
};

// Reads one byte block (u64 size, then the bytes) in pieces and hands its bytes to sink,
// as they are or, when compressed, decoded from the one zstd frame they hold. The block
// is read to its end even when its frame does not decode (RECEIVE_UNDECODED).
// RECEIVE_BROKEN when a read failed (or no piece buffer could be had before reading).
[[nodiscard]] ReceiveResult file_receive_block(int file_descriptor, bool compressed,
                                               ByteSink *sink);

// Reads the start of a plain file message: the path, then [metadata]. Returns a new File
// with an empty content, or null when a read failed (or memory ran out). *path_clean is
// false when the path held a zero byte: the File's path is then cut at it and the file
// must not be stored anywhere.
[[nodiscard]] File *file_receive_head(const Config *config, int file_descriptor, bool *path_clean);

// Receives one plain file message (with its path) as the session's flags describe it.
// Returns a new File with the decoded content, or null; a path with a zero byte is
// refused (logged).
[[nodiscard]] File *file_receive(const Config *config, int file_descriptor);

// Stores file beneath root_directory: refuses a path with a ".." component or a
// symbolic link among its directories (logged with the path), creates missing
// directories, replaces the target atomically and restores the metadata. True when the content was
// written completely and is in place.
[[nodiscard]] bool file_save_to_disk(const char *root_directory, const File *file);

// Writes data_size bytes to path through a temporary file renamed over it, creating
// missing directories. Without metadata an existing file keeps its mode and owner, a new
// one gets 0666 less the umask. Prints "Could not open File" or "Failed to write all data
// to disk", the path and the system error text on failure; the old copy is then untouched.
[[nodiscard]] bool to_disk(const char *path, const uint8_t *data, uint64_t data_size);

// Streaming form of to_disk: open, write any number of pieces, then commit (restoring
// metadata, or the old copy's mode and owner when metadata is null, and renaming over
// the target) or abort. Commit and abort both release the writer, and neither leaves the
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

// Receives one plain file message (with its path) like file_receive, but hands the
// content to disk piece by piece as it arrives, so a file never has to fit in memory.
// root null: the content is decoded and dropped. Returns how the message was read;
// *saved tells whether the file is now in place beneath root. A file that cannot be
// stored (refused path, full disk) is still read to its end. A stored file's path is
// added to saved_paths when it is not null.
struct SavedPaths;
[[nodiscard]] ReceiveResult file_receive_to_disk(const Config *config, int file_descriptor,
                                                 const char *root_directory, bool *saved,
                                                 SavedPaths *saved_paths = nullptr);

// The writer for a received path beneath root, resolved as file_save_to_disk does, or
// null after logging why (with the path).
[[nodiscard]] FileWriter *file_writer_open_beneath(const char *root_directory, const char *path,
                                                   bool path_clean);

// Removes the named temporary files that writers of this process are filling or
// putting in place. Async-signal-safe: for the handlers of SIGTERM and SIGINT, right
// before the process ends (unnamed temporary files vanish by themselves).
void file_remove_pending_temporaries();

// A new unnamed temporary file for received content that is too large to hold in
// memory: in the receive root when it can be resolved (the same file system as the
// targets, so that saving copies in the kernel), else in $TMPDIR or /tmp. -1 after
// printing why. It vanishes when its descriptor is closed.
[[nodiscard]] int file_open_spill(const char *root_directory);

// A sink that holds received content in memory up to memory_limit bytes and moves it to
// an unnamed temporary file (file_open_spill) beyond that, so that a content of any size
// costs at most the limit in memory. take() hands the content to a File.
class SpillSink : public ByteSink {
  public:
    SpillSink(const char *root_directory, size_t memory_limit)
        : root_(root_directory), limit_(memory_limit) {}
    ~SpillSink() override;
    SpillSink(const SpillSink &) = delete;
    SpillSink &operator=(const SpillSink &) = delete;
    void put(const uint8_t *bytes, size_t size) override;
    [[nodiscard]] bool refused() const override { return !ok_; }
    // Moves what was put into file (its data, or its content_fd); false when the sink
    // failed (memory or the temporary file; logged) and file is left as it was.
    [[nodiscard]] bool take(File *file);

  private:
    bool spill();
    const char *root_;
    size_t limit_;
    DataSink memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    bool ok_ = true;
};

// Manifest reception.
// Reads the manifest that follows the status MANIFEST (i32 count, then count strings:
// file paths, and markers ending in "/" that name the transferred trees) and the status
// after it into *next_status. When the session saves to disk it writes "Deleting files not
// in manifest...\n" to standard error and removes the files beneath the session's receive
// root that the manifest does not name (delete_extras); without save_to_disk it removes
// nothing and logs why. Returns 0, or -1 when the count, an entry or the status could not
// be read; a negative count or an entry that cannot be read deletes nothing.
[[nodiscard]] int receive_manifest(int fd, const Config *config, int32_t *next_status);
// receive_manifest whose walk also keeps the files the session saved (null: none) and
// adds what it removed and what it could not walk to *report (null: not wanted).
struct RemovalReport;
[[nodiscard]] int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                                           int32_t *next_status, RemovalReport *report);

// Incremental check and delta reception.
// Smallest block size of a signature the receiver sends: with smaller blocks the
// signature would reveal the old copy (one Adler-32 per byte recovers it).
constexpr uint32_t SIGNATURE_MIN_BLOCK_SIZE = 512;
// Check request after the status CHECK: string path, u64 size, i64 modification second.
// The server answers OK (unchanged: skip), NEXT (send it whole: [metadata] + content),
// DELTA_SIGNATURE + one byte block with the signature of its copy (the client answers
// DELTA_DATA + the delta block [+ metadata], or NEXT + [metadata] + content), or ERROR.

// Serves one check on the server. Returns a new File to be saved, or null. *skipped is
// true only when the file was judged unchanged and OK went out; a null result with
// *skipped false ends the session (ERROR has been sent where the exchange calls for it).
// A path with a ".." component is answered ERROR before anything is looked up, one with
// a symbolic link among its directories before the old copy is looked at. A link in
// the last component, or anything but a regular file, is no old copy (NEXT). OK only
// when size and second agree and the copy was saved later than the second after its
// modification second; no signature is built with blocks below
// SIGNATURE_MIN_BLOCK_SIZE (NEXT instead).
[[nodiscard]] File *receive_incremental_check(int fd, const Config *config, bool *skipped);

// Where the checks of one batch look for old copies: the session's receive root and the
// directory of the last check stay open (a directory that cannot be opened is
// remembered too), so that a run of checks in one directory costs one fstatat each.
// Lives no longer than one batch, so that a directory replaced meanwhile is seen anew.
class CheckLookup {
  public:
    explicit CheckLookup(const Config *config);
    // The open directory dir (relative to the root, as beneath_split gives it), or -1
    // with errno set. May throw std::bad_alloc.
    int directory(const std::string &dir);

  private:
    const Config *config_;
    UniqueFd root_;
    bool root_tried_ = false;
    int root_errno_ = 0;
    std::string dir_;
    bool dir_known_ = false;
    UniqueFd dir_fd_;
    int dir_errno_ = 0;
};

// The old copy a delta is built against: open, with its size and what fstat said of it
// when the check looked at it.
struct OldCopy {
    UniqueFd fd;
    uint64_t size = 0;
    struct stat seen {};
};

// What the server answers to one check request.
enum CheckVerdict {
    CHECK_REFUSED,   // the path is refused (logged): ERROR, and the session ends
    CHECK_UNCHANGED, // OK: the copy is unchanged
    CHECK_WHOLE,     // NEXT: no copy, or no delta for it
    CHECK_DELTA,     // a delta is worth trying: *old holds the open copy
};

// Judges one check request (path, size, modification second) by the rules of
// receive_incremental_check, sending nothing: refused paths, the unchanged rule, and
// whether a delta may be tried. Looks at the copy with one fstatat in a directory that
// lookup keeps open; opens it only for CHECK_DELTA. With owner_mode (mode not 0), an
// unchanged copy gets the permission bits, owner and group of it that differ.
[[nodiscard]] CheckVerdict check_judge(CheckLookup *lookup, const Config *config, const char *path,
                                       bool path_clean, uint64_t size, int64_t mtime_sec,
                                       OldCopy *old, const FileMetadata *owner_mode = nullptr);

// The whole content of an old copy that check_judge opened, in a new malloc'ed buffer
// (free), or null when it cannot be read whole or changed (size, modification or
// status-change time) since it was judged.
[[nodiscard]] uint8_t *old_copy_read(const OldCopy *old);

// The rest of a whole file after NEXT: [metadata], then the content block (one zstd
// frame of it with compression). A new File with path check_path, or null after sending
// ERROR.
[[nodiscard]] File *receive_whole_file(int fd, const Config *config, const char *check_path);

// How sending a signature ended.
enum SignatureSent {
    SIGNATURE_SENT,     // DELTA_SIGNATURE and the whole signature went out
    SIGNATURE_NOT_SENT, // nothing was sent: no signature for that size, or the copy changed
    SIGNATURE_BROKEN,   // a send failed part-way
};

// Sends DELTA_SIGNATURE and the signature of the old copy that check_judge opened (the
// session's delta_block_size), computed in pieces while the copy is read, so the copy
// is never held. A copy that cannot be read to its end gets pairs that match nothing.
[[nodiscard]] SignatureSent send_delta_signature(int fd, const Config *config, const OldCopy *old);

// The rest of a delta after DELTA_DATA: the delta block, then [metadata]. The content is
// rebuilt as the block arrives straight into the temporary file of check_path beneath
// the receive root (checked and dropped without save_to_disk), copied blocks read from
// old by offset. A new File whose content is staged, or null on any failure (logged;
// the caller sends ERROR; the old copy stays as it was): a delta that would rebuild more
// than new_size is refused at once, one that rebuilds less at its end, and an old copy
// that changed since check_judge saw it fails the delta.
[[nodiscard]] File *receive_delta_payload(int fd, const Config *config, const char *check_path,
                                          const OldCopy *old, uint64_t new_size);

// Exactly old_size bytes of the regular file full_path in a new malloc'ed buffer (free),
// or null when it cannot be read whole (or its last component is a symbolic link).
// The check itself never holds an old copy whole: it reads it by offset.
[[nodiscard]] uint8_t *old_data_from_path(const char *full_path, uint64_t old_size);

// The delta path of a check for check_path against the old copy that check_judge
// opened: send_delta_signature, the client's answer, then receive_delta_payload or the
// whole file. Returns the rebuilt (or, after the client's NEXT, received) File, or null.
// *announced tells whether the signature had gone out: with a null result and
// *announced false the caller still owes the client an answer.
[[nodiscard]] File *receive_delta_file(int fd, const Config *config, const char *check_path,
                                       const OldCopy *old, uint64_t new_size, bool *announced);
