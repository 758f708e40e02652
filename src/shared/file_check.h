// file_check: the server's side of the incremental check (is the old copy unchanged,
// whole file or delta) and the reception of a delta against the old copy.
#pragma once

#include "shared/content_sum.h"

#include "shared/file.h"
#include "shared/metadata.h"

#include "shared/utils.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

struct Config;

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
    CHECK_METADATA,  // unchanged content whose permission bits differed (and were given
                     // the sender's): METADATA in a 1.4.0 batch, else OK
    CHECK_WHOLE,     // NEXT: no copy, or no delta for it
    CHECK_DELTA,     // a delta is worth trying: *old holds the open copy
};

// Judges one check request (path, size, modification second) by the rules of
// receive_incremental_check, sending nothing: refused paths, the unchanged rule, and
// whether a delta may be tried. Looks at the copy with one fstatat in a directory that
// lookup keeps open; opens it only for CHECK_DELTA. With owner_mode (mode not 0), an
// unchanged copy gets the permission bits, owner and group of it that differ.
// content_sum (--checksum): a copy of the request's size is unchanged when the sum of
// its content is this one, whatever its time (with owner_mode the time is then set in
// place too); one of another size is changed.
// mtime_nsec: the nanoseconds of a 1.4.0 request (its sender has waited out the
// timestamp granularity before reading, so the times are compared to the nanosecond
// where both sides have them, and without the racily-clean rule), or -1 (older
// senders: seconds, and the racily-clean rule).
[[nodiscard]] CheckVerdict check_judge(CheckLookup *lookup, const Config *config, const char *path,
                                       bool path_clean, uint64_t size, int64_t mtime_sec,
                                       OldCopy *old, const FileMetadata *owner_mode = nullptr,
                                       int64_t mtime_nsec = -1,
                                       const ContentSum *content_sum = nullptr);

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
// old by offset. A new File whose content is staged; or, when the delta is sound but its
// file cannot be kept (no temporary file could be made, a write failed, or the old copy
// changed since check_judge saw it), a File marked save_failed after logging why, with
// its metadata read and the old copy as it was, so that the session goes on with a
// failed save (nothing is answered to DELTA_DATA); or null when the delta itself is
// refused or the connection broke (logged; the caller sends ERROR and the session
// ends): a delta that would rebuild more than new_size is refused at once, one that
// rebuilds less at its end.
[[nodiscard]] File *receive_delta_payload(int fd, const Config *config, const char *check_path,
                                          const OldCopy *old, uint64_t new_size);

// The delta path of a check for check_path against the old copy that check_judge
// opened: send_delta_signature, the client's answer, then receive_delta_payload or the
// whole file. Returns the rebuilt (or, after the client's NEXT, received) File, or null.
// *announced tells whether the signature had gone out: with a null result and
// *announced false the caller still owes the client an answer.
[[nodiscard]] File *receive_delta_file(int fd, const Config *config, const char *check_path,
                                       const OldCopy *old, uint64_t new_size, bool *announced);

class PartialTarget;
// After the sender answered a partial's offer with PARTIAL_BASIS (--delta): DELTA_SIGNATURE
// and the signature of the partial's held bytes (or NEXT when none can be made: blocks
// below SIGNATURE_MIN_BLOCK_SIZE, fewer than DELTA_MIN_FILE_SIZE bytes held, a file beyond
// --delta-max, a partial that changed since it was hashed), then the sender's delta,
// rebuilt from the partial into a private temporary (the partial's name goes once it
// applied; the rules of receive_delta_payload), or its NEXT and the whole file into a new
// partial. A new File, or null when the session ends (ERROR sent where it is owed; a
// partial whose delta was cut stays).
[[nodiscard]] File *receive_partial_basis(int fd, const Config *config, const char *path,
                                          PartialTarget *target);
