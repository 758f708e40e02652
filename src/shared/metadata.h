// metadata: the part of an inode that travels with a file (mode, owner, group,
// modification time), its byte form on the connection and inside a chunk, and its
// restoration on a file once the content is on disk. Records are plain allocations
// made by file_metadata_create / metadata_*_receive and freed by file_metadata_destroy.
//
// Byte form, little-endian, no padding:
//   i32 present (0: nothing follows; any other value: a record follows, writers put 1)
//   u32 mode, u32 uid, u32 gid, i64 mtime_sec, i64 mtime_nsec
// An absent record is 4 bytes, a present one 32 bytes.
#pragma once

#include "shared/data.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct FileMetadata {
    mode_t mode; // whole st_mode: file type and permission bits
    uid_t uid;
    gid_t gid;
    int64_t mtime_sec;  // seconds since the epoch
    int64_t mtime_nsec; // 0..999999999 for a record built from stat
    // Not on the wire: the record came in a session without -M (1.4.0 sends the form
    // anyway), so only its permission bits count, for a new copy, masked by the umask.
    bool mode_only = false;
};

constexpr size_t METADATA_ABSENT_SIZE = 4;
constexpr size_t METADATA_PRESENT_SIZE = 32;

// Bytes the byte form of m takes: 4 for null, 32 otherwise.
[[nodiscard]] size_t metadata_serialized_size(const FileMetadata *m);

// Writes the byte form of m (or the absent flag for null) at *buf and advances *buf by
// 4 or 32. No bounds check: the caller has sized the buffer.
void metadata_to_buf(uint8_t **buf, const FileMetadata *m);

// Reads one byte form at *buf and advances *buf by 4 or 32. Returns a new record, or
// null when the flag says none. The caller has checked that the bytes are there; bounded
// parsers use metadata_from_reader instead.
[[nodiscard]] FileMetadata *metadata_from_buf(const uint8_t **buf);

// Bounded variant: reads one byte form from the reader. Returns true and sets *out (a
// new record, or null for an absent one) on success; returns false, consuming nothing
// and setting *out to null, when the bytes end inside the form or the record cannot be
// allocated.
[[nodiscard]] bool metadata_from_reader(DataReader *reader, FileMetadata **out);

// Sends the byte form of m (absent form for null). True when every byte went out.
[[nodiscard]] bool metadata_send(int file_descriptor, const FileMetadata *m);

// Reads one byte form from the connection. Returns a new record or null; *ok (when not
// null) is 1 when the read succeeded (null then means "no metadata") and 0 when the
// stream failed or the record could not be allocated.
[[nodiscard]] FileMetadata *metadata_receive(int file_descriptor, int *ok);

// Applies owner, mode (low twelve bits, set-ID bits included) and modification time to
// the entry at path, in that order, through a descriptor of it: a symbolic link there is
// not followed (it gets the owner and the time only). Nothing happens for a null record;
// failures are ignored.
void file_restore_metadata(const char *path, const FileMetadata *metadata);
