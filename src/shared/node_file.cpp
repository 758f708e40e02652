// FIFOs, sockets and device nodes as records of a tree.
#include "shared/node_file.h"

#include "shared/file.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/trust.h"

#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Lets unique_ptr release records through file_metadata_destroy on every return path.
struct MetadataDeleter {
    void operator()(FileMetadata *m) const { file_metadata_destroy(m); }
};
using FileMetadataPtr = std::unique_ptr<FileMetadata, MetadataDeleter>;

} // namespace

bool node_file_type(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

bool node_file_send(int fd, const char *path, const struct stat &st) {
    if (!node_file_type(st.st_mode))
        return false;
    FileMetadataPtr metadata(file_metadata_create(&st));
    uint8_t rdev[8];
    data_store_u64(rdev, static_cast<uint64_t>(st.st_rdev));
    // The record is allocated before the status goes out, so a failed allocation sends nothing. A
    // failure later in the chain can leave part of a record on the connection.
    return metadata && send_status(fd, STATUS_SPECIAL) &&
           record_send_text(fd, path, std::strlen(path)) && send_n_data(fd, rdev, sizeof rdev) &&
           metadata_send(fd, metadata.get());
}

ReceiveResult node_file_read(RecordSource *source, std::string *path, uint64_t *rdev,
                             FileMetadata *metadata) {
    if (read_path(source, path) != PATH_READ_OK || !record_read_u64(source, rdev))
        return RECEIVE_BROKEN;
    uint8_t bytes[METADATA_PRESENT_SIZE];
    // The flag is read alone because an absent form ends after these 4 bytes; asking for all 32
    // would take bytes that belong to whatever follows.
    if (!source->read(bytes, METADATA_ABSENT_SIZE))
        return RECEIVE_BROKEN;
    if (data_load_u32(bytes) == 0) {
        log_message(LOG_LEVEL_ERROR, "Refusing a SPECIAL record without metadata");
        return RECEIVE_UNDECODED;
    }
    if (!source->read(bytes + METADATA_ABSENT_SIZE, METADATA_PRESENT_SIZE - METADATA_ABSENT_SIZE))
        return RECEIVE_BROKEN;
    // Both reads filled one buffer, 4 bytes of flag and 28 of body, so the parser can start at the
    // flag.
    const uint8_t *cursor = bytes;
    FileMetadataPtr m(metadata_from_buf(&cursor));
    // The flag is known to be non-zero here, so null can only mean that the allocation failed.
    if (!m)
        return RECEIVE_BROKEN;
    *metadata = *m;
    // A FIFO or socket must carry device number 0: a FIFO with rdev 5 is refused. The outputs are
    // already filled in by then, so callers must go by the result.
    if (!node_file_type(metadata->mode) ||
        (!S_ISCHR(metadata->mode) && !S_ISBLK(metadata->mode) && *rdev != 0)) {
        log_message(LOG_LEVEL_ERROR, "Refusing a SPECIAL record for %s: not a special file",
                    path->c_str());
        return RECEIVE_UNDECODED;
    }
    return RECEIVE_OK;
}

bool node_file_allowed(mode_t mode, const char *path) {
    if (!S_ISCHR(mode) && !S_ISBLK(mode))
        return true;
    // Root is tested before trust, so a receiver that fails both logs one warning.
    if (geteuid() != 0) {
        log_message(LOG_LEVEL_WARNING,
                    "Leaving out the device node %s: the receiver does not run as root", path);
        return false;
    }
    if (!trust_session_trusted()) {
        log_message(LOG_LEVEL_WARNING, "Leaving out the device node %s: the session is not trusted",
                    path);
        return false;
    }
    return true;
}
