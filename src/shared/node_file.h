// node_file: the FIFOs, sockets and device nodes of a tree (-D), as the SPECIAL record
// of protocol 1.4.0, little-endian:
//   i32 status SPECIAL (25), string path, u64 rdev, metadata form (always present)
// The metadata's file type says what the entry is (a FIFO, a socket, a character or a
// block device); rdev is a device's number (major and minor as the kernel packs them),
// 0 for the others. No answer follows.
//
// The receiver (shared/tree_entries) makes the node under a temporary name and renames
// it into place; a node of the same kind and number already there only gets its
// metadata. A device node is made only in a trusted session of a receiver running as
// root: otherwise one warning line names it and says why it is left out.
#pragma once

#include "shared/file_receive.h"
#include "shared/metadata.h"
#include "shared/record_source.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

// True for the file types the record carries.
[[nodiscard]] bool node_file_type(mode_t mode);

// Sends the record of the entry at path (its lstat record in st).
[[nodiscard]] bool node_file_send(int fd, const char *path, const struct stat &st);

// Reads the record after its status: RECEIVE_BROKEN when the bytes end or the path is
// above cap, RECEIVE_UNDECODED (logged) when the metadata is absent or names another
// file type, RECEIVE_OK otherwise.
[[nodiscard]] ReceiveResult node_file_read(RecordSource *source, std::string *path, uint64_t *rdev,
                                           FileMetadata *metadata);

// Whether this session may make the node of mode (devices: trusted and root). False
// after logging a warning with path.
[[nodiscard]] bool node_file_allowed(mode_t mode, const char *path);
