// partial: what the receiver keeps of a file whose transfer was cut, and how the next
// session resumes it (protocol 1.4.0 sessions with --partial).
//
// While a file of at least PARTIAL_MIN_SIZE bytes is received after a check (or, in a
// session without checks, after the sender's PARTIAL_QUERY for it), its content
// goes to its partial: ".corvane-partial.<name>" in the target's directory (or in the
// session's partial directory, relative to the target's directory), mode 0600, owned
// by the server's user, never under the target's name. The partial carries an extended
// attribute (PARTIAL_XATTR) with the sender's size and modification time it belongs to.
// A session that ends while the content arrives (the client or the connection gone, a
// timeout, SIGTERM or SIGINT) leaves the partial with what was written of it. Once the
// whole content arrived the partial loses its name and its content is saved as any
// received file (a private temporary renamed over the target).
//
// The next check of the same file (same path, size and time) offers the partial:
// STATUS_PARTIAL, u64 bytes held, 16 bytes XXH3-128 of them (canonical form). The sender
// answers STATUS_RESUME and sends [metadata] + a content block of the bytes after the
// held ones, or NEXT and the whole file as usual; with --delta, when the held bytes are
// not the start of its file, STATUS_PARTIAL_BASIS: the receiver answers a signature of
// the held bytes (or NEXT), and the sender's delta against it is rebuilt into a private
// temporary as any delta.
//
// Removal: a partial that does not belong to the file checked under its name is
// removed at that check (as is one of a file found unchanged); partials older than the
// server's bound (partial_set_max_age) are removed by the next --partial session that
// checks a file in their directory; --delete removes them as it removes every entry
// the source does not have.
#pragma once

#include "shared/file.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

struct Config;

// The fixed start of every partial's name.
inline constexpr const char *PARTIAL_PREFIX = ".corvane-partial.";
// The extended attribute that ties a partial to a version of the sender's file.
inline constexpr const char *PARTIAL_XATTR = "user.corvane.partial";
// Smaller files are received as before: a partial of them would save little.
inline constexpr uint64_t PARTIAL_MIN_SIZE = uint64_t{1} << 20;
// The default age after which partials are removed: 7 days.
inline constexpr int64_t PARTIAL_DEFAULT_MAX_AGE = int64_t{7} * 24 * 3600;

// The server's bound on the age (seconds since the last write) of a partial.
void partial_set_max_age(int64_t seconds);

// True in a 1.4.0 session with --partial (both sides, once the handshake is answered).
[[nodiscard]] bool partial_session(const Config *config);
// True when a file of size bytes is received through its partial in this session.
[[nodiscard]] bool partial_applies(const Config *config, uint64_t size);
// Client side, after each handshake: a --partial that the session cannot carry is said
// once ("--partial needs protocol 1.4.0 ...") and the session goes on without it.
void partial_note_session(const Config *config);

// The sender's version of a file that a partial belongs to.
struct PartialRecord {
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = -1; // -1: the request carried whole seconds
};
// Byte form of the record in PARTIAL_XATTR: u8 form 1, u64 size, i64 second, i64 nsec.
constexpr size_t PARTIAL_RECORD_SIZE = 25;
void partial_record_encode(const PartialRecord &record, uint8_t out[PARTIAL_RECORD_SIZE]);
// False unless bytes hold exactly one well-formed record.
[[nodiscard]] bool partial_record_parse(const uint8_t *bytes, size_t size, PartialRecord *out);

// XXH3-128 of a prefix, canonical (big-endian) bytes.
struct PartialHash {
    uint8_t bytes[16] = {};
};
// Hashes the first length bytes of fd, read by offset. False when they cannot be read.
[[nodiscard]] bool partial_hash_fd(int fd, uint64_t length, PartialHash *out);
[[nodiscard]] PartialHash partial_hash_memory(const uint8_t *bytes, size_t length);

// The offer after STATUS_PARTIAL: u64 held + the hash. Bytes on the wire.
constexpr size_t PARTIAL_OFFER_SIZE = 24;
void partial_offer_encode(uint64_t held, const PartialHash &hash, uint8_t out[PARTIAL_OFFER_SIZE]);
// False when the offer cannot stand for a file of file_size bytes (nothing held, or
// more than the file).
[[nodiscard]] bool partial_offer_parse(const uint8_t *bytes, size_t size, uint64_t file_size,
                                       uint64_t *held, PartialHash *hash);

// The query of a session without checks, after STATUS_PARTIAL_QUERY and its path:
// u64 size, i64 modification second, u32 nanoseconds.
constexpr size_t PARTIAL_QUERY_SIZE = 20;
void partial_query_encode(const PartialRecord &record, uint8_t out[PARTIAL_QUERY_SIZE]);
// False unless bytes hold exactly one query whose nanoseconds are below a second.
[[nodiscard]] bool partial_query_parse(const uint8_t *bytes, size_t size, PartialRecord *out);

// Server side of one check whose file is received through its partial.
class PartialTarget {
  public:
    // Finds the partial of path for the sender's version record, in a session where
    // partial_applies. Removes a partial that does not belong and, once per directory
    // in a row, partials older than the bound. False when no partial can be kept for
    // this path (its directory cannot be had, the name is too long): the caller receives
    // as before.
    [[nodiscard]] bool prepare(const Config *config, const char *path, const PartialRecord &record);
    // Bytes of a belonging partial, with their hash; 0 when there is none worth offering.
    [[nodiscard]] uint64_t held() const { return held_; }
    [[nodiscard]] const PartialHash &hash() const { return hash_; }
    // Receives [metadata] + content block into the partial, after the held bytes when
    // resume is set, else from the start. A new File whose content is the whole
    // received content (the partial's name is gone by then), or null: after sending
    // ERROR when the stream is still in step (undecodable content, full disk; the
    // partial is removed), without it when the connection broke (the partial stays).
    [[nodiscard]] File *receive(int fd, const Config *config, const char *path, bool resume);

    // The sender's version of the file this target was prepared for.
    [[nodiscard]] const PartialRecord &record() const { return record_; }
    // The held bytes as the basis of a delta (after STATUS_PARTIAL_BASIS, shared/
    // file_check): the partial opened for reading into *out with its fstat in *seen,
    // when it is still the regular file of this user of held() bytes that was hashed.
    [[nodiscard]] bool open_basis(const Config *config, const char *path, UniqueFd *out,
                                  struct stat *seen) const;
    // Removes the partial's name once a delta against it applied.
    void served(const Config *config, const char *path) const;

  private:
    std::string name_;
    PartialRecord record_;
    uint64_t held_ = 0;
    PartialHash hash_;
};

// Removes the partial of path, if any (a file judged unchanged needs none).
void partial_remove(const Config *config, const char *path);

// Sends the offer: STATUS_PARTIAL, held, hash. False when a send failed.
[[nodiscard]] bool partial_send_offer(int fd, const PartialTarget &target);

// The answer and the content of one per-file check through target (prepared): NEXT and
// the whole file into a new partial when none is held, else the offer, the sender's
// RESUME or NEXT, and the content. As PartialTarget::receive.
[[nodiscard]] File *partial_answer_and_receive(int fd, const Config *config, const char *path,
                                               PartialTarget *target);
// After an offer went out: the sender's RESUME or NEXT, then the content, as
// PartialTarget::receive. PARTIAL_BASIS is not taken here: the check that offered the
// partial serves it (shared/file_check), and a session without checks has no delta.
[[nodiscard]] File *partial_receive_answered(int fd, const Config *config, const char *path,
                                             PartialTarget *target);
// As partial_receive_answered with the sender's answer already read; null (logged,
// nothing sent) for an answer an offer cannot have.
[[nodiscard]] File *partial_receive_after(int fd, const Config *config, const char *path,
                                          PartialTarget *target, Status answer);
// True for the answers to an offer that partial_receive_after takes: RESUME and NEXT.
[[nodiscard]] bool partial_answer_known(Status answer);

// The receiver's side of STATUS_PARTIAL_QUERY (a 1.4.0 session with --partial and
// without checks): the path and the query, then NEXT and the whole file (into a new
// partial where one applies) or the offer and what follows it. A new File to be saved,
// or null when the session ends (ERROR sent for a refused path or query).
[[nodiscard]] File *partial_receive_query(int fd, const Config *config);
