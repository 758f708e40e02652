// file_send: loading one file's content on the sending side and the two ways of sending
// the plain file message.
//
// Plain file message, little-endian:
//   [string path]          u64 length, then the bytes (only when the path is sent)
//   [metadata byte form]   4 or 32 bytes (only when the session carries metadata)
//   u64 size, then size bytes of content, or of one zstd frame of it when compressed
#pragma once

#include "shared/file.h"

#include <cstddef>

// One of the two senders below.
using file_send_fn = bool (*)(File *file, int file_descriptor, bool use_metadata,
                              int compression_level, bool send_path);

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
