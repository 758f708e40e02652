// Metadata records: their byte form and restoring them on a saved file.
#include "shared/metadata.h"

#include "shared/protocol.h"
#include "shared/utils.h"

#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 28 bytes: three fields of 4 and two of 8. The offsets in decode_body and metadata_to_buf and the
// widths in metadata_send must all agree with it.
constexpr size_t METADATA_BODY_SIZE = METADATA_PRESENT_SIZE - METADATA_ABSENT_SIZE;

// Fields after the flag, in wire order: mode, uid, gid (4 bytes each), mtime (8 + 8).
void decode_body(const uint8_t *body, FileMetadata *m) {
    m->mode = static_cast<mode_t>(data_load_u32(body));
    m->uid = static_cast<uid_t>(data_load_u32(body + 4));
    m->gid = static_cast<gid_t>(data_load_u32(body + 8));
    // The times travel as unsigned 64-bit values and are cast back, so a negative time, from
    // before 1970, survives the trip.
    m->mtime_sec = static_cast<int64_t>(data_load_u64(body + 12));
    m->mtime_nsec = static_cast<int64_t>(data_load_u64(body + 20));
}

} // namespace

size_t metadata_serialized_size(const FileMetadata *m) {
    return m ? METADATA_PRESENT_SIZE : METADATA_ABSENT_SIZE;
}

// Writes at *buf and moves it past the record. There is no bounds check: the caller provides
// metadata_serialized_size(m) bytes.
void metadata_to_buf(uint8_t **buf, const FileMetadata *m) {
    uint8_t *p = *buf;
    data_store_u32(p, m ? 1 : 0);
    p += 4;
    if (m) {
        data_store_u32(p, static_cast<uint32_t>(m->mode));
        data_store_u32(p + 4, static_cast<uint32_t>(m->uid));
        data_store_u32(p + 8, static_cast<uint32_t>(m->gid));
        data_store_u64(p + 12, static_cast<uint64_t>(m->mtime_sec));
        data_store_u64(p + 20, static_cast<uint64_t>(m->mtime_nsec));
        p += METADATA_BODY_SIZE;
    }
    *buf = p;
}

// The caller must know that the flag, and the body after a nonzero flag, lie within the buffer.
// Null means either no metadata or no memory, but *buf moves past the whole record in both cases,
// so parsing can continue. The caller owns the result.
FileMetadata *metadata_from_buf(const uint8_t **buf) {
    const uint8_t *p = *buf;
    uint32_t present = data_load_u32(p);
    p += 4;
    *buf = p;
    if (present == 0)
        return nullptr;
    *buf = p + METADATA_BODY_SIZE;
    auto *m = new (std::nothrow) FileMetadata{};
    if (m)
        decode_body(p, m);
    return m;
}

bool metadata_from_reader(DataReader *reader, FileMetadata **out) {
    *out = nullptr;
    // Works on a copy that is stored back only on success, so a truncated record or a failed
    // allocation leaves the caller's reader where it was. True with a null *out means the record
    // carries no metadata.
    DataReader r = *reader;
    uint32_t present;
    if (!data_reader_u32(&r, &present))
        return false;
    if (present != 0) {
        const uint8_t *body;
        if (!data_reader_bytes(&r, METADATA_BODY_SIZE, &body))
            return false;
        auto *m = new (std::nothrow) FileMetadata{};
        if (!m)
            return false;
        decode_body(body, m);
        *out = m;
    }
    *reader = r;
    return true;
}

bool metadata_send(int file_descriptor, const FileMetadata *m) {
    uint8_t bytes[METADATA_PRESENT_SIZE];
    uint8_t *end = bytes;
    // The function advances the pointer it is given, so it gets end, and bytes still marks the
    // start for sending.
    metadata_to_buf(&end, m);
    if (!m)
        return send_n_data(file_descriptor, bytes, METADATA_ABSENT_SIZE);
    // Flag, mode, uid, gid, mtime_sec, mtime_nsec: one write each.
    static constexpr size_t widths[] = {4, 4, 4, 4, 8, 8};
    // The offsets run 0, 4, 8, 12, 16, 24 and end at 32, the full record.
    size_t offset = 0;
    for (size_t width : widths) {
        if (!send_n_data(file_descriptor, bytes + offset, width))
            return false;
        offset += width;
    }
    return true;
}

// Null is returned both for absent metadata and for failure, and only *ok tells them apart: 1 for
// a flag of 0 or a decoded body, 0 for a failed read or allocation. ok may be null, and the caller
// owns the result.
FileMetadata *metadata_receive(int file_descriptor, int *ok) {
    int status_ok = 0;
    FileMetadata *result = nullptr;
    uint8_t flag[METADATA_ABSENT_SIZE];
    if (receive_n_data(file_descriptor, flag, sizeof flag)) {
        if (data_load_u32(flag) == 0) {
            status_ok = 1;
        } else {
            uint8_t body[METADATA_BODY_SIZE];
            if (receive_n_data(file_descriptor, body, sizeof body)) {
                result = new (std::nothrow) FileMetadata{};
                if (result) {
                    decode_body(body, result);
                    status_ok = 1;
                }
            }
        }
    }
    if (ok)
        *ok = status_ok;
    return result;
}

void file_restore_metadata(const char *path, const FileMetadata *metadata) {
    if (!path || !metadata)
        return;
    // The entry itself, never what a link in its place names: owner, mode and time go
    // through a descriptor of it (its /proc name for the mode and time).
    UniqueFd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0)
        return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(metadata->mtime_sec);
    times[1].tv_nsec = static_cast<long>(metadata->mtime_nsec);
    // Results are ignored on purpose: a receiver that may not chown still applies the
    // mode and the times.
    (void)fchownat(fd.get(), "", metadata->uid, metadata->gid, AT_EMPTY_PATH);
    if (S_ISLNK(st.st_mode)) {
        (void)utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
        return;
    }
    // Owner first: chown clears the set-user-ID and set-group-ID bits, which the mode
    // then puts back.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    (void)chmod(proc.c_str(), metadata->mode & 07777);
    (void)utimensat(AT_FDCWD, proc.c_str(), times, 0);
}
