// file_send: loading one file's content on the sending side and the one writer of the
// plain file message, with the two senders of the message that the sessions choose from.
// The content is read through shared/content, whose policy decides what a file that
// changed since the scan gives.
//
// Plain file message, little-endian:
//   [string path]          u64 length, then the bytes (only when the path is sent)
//   [metadata byte form]   4 or 32 bytes (only when the session carries metadata)
//   u64 size, then size bytes of content, or of one zstd frame of it when compressed
#pragma once

#include "shared/content.h"
#include "shared/file.h"

#include <cstddef>

// One of the two senders below.
using file_send_fn = bool (*)(File *file, int file_descriptor, bool use_metadata,
                              int compression_level, bool send_path);

// How loading a file's content into memory ended.
enum FileLoad {
    FILE_LOAD_LOADED,   // the content is the file's recorded size of bytes, in memory
    FILE_LOAD_UNOPENED, // the file could not be opened ("Could not open the file!"), or is
                        // no longer a regular file (logged)
    FILE_LOAD_SHORT,    // fewer bytes than recorded, a read error or no memory (printed,
                        // with "Did not read expected amount of bytes from file" logged)
};

// Reads the file's content into memory as its MEMORY content: from the descriptor it
// holds (file_content_length bytes: a file whose content is awaited is sent as it is
// now), else from path (exactly the recorded size; one that shrank is FILE_LOAD_SHORT).
// On failure the content is left as it was.
[[nodiscard]] FileLoad file_content_load(File *file);

// Reads the recorded size of path into the content (allocating it when the content is
// not a buffer of that size yet). True when exactly that many bytes were read; a file of
// size 0 that cannot be opened counts as loaded (0 of 0 bytes were read).
[[nodiscard]] bool file_load_data(File *file);
// Reads the recorded size of path into the existing buffer (a MEMORY content of at
// least that size). Returns the count when it equals the size, else 0.
[[nodiscard]] size_t file_content_to_buffer(File *file);

// How the one writer frames the message and sends its content.
struct FileMessageForm {
    bool send_path;
    bool use_metadata;
    bool kernel_copy;      // a descriptor content may be copied by the kernel (content_send)
    ContentSentFn on_sent; // told of the content's bytes as they go out; may be null
};

// The one writer of the plain file message: [path], [metadata], then the content block
// of file_content_length bytes of the file's content as it is (its loaded bytes, or read
// from its descriptor). False when the message did not go out whole: a write failed, or
// the descriptor ended early or could not be read (as content_send says).
[[nodiscard]] bool file_message_send(int fd, const File *file, const FileMessageForm &form);
// The head of the plain file message: [path], [metadata], then the u64 length of a content
// block of block_length bytes, which the caller sends next. False when a write failed.
[[nodiscard]] bool file_message_send_head(int fd, const File *file, const FileMessageForm &form,
                                          uint64_t block_length);
// The same with the block's bytes taken from block (a compressed form of the content).
[[nodiscard]] bool file_message_send_block(int fd, const File *file, const FileMessageForm &form,
                                           const ContentSource &block);

// Sends the plain file message from the file's content, compressed when
// compression_level > 0 (a content not in memory is loaded for that first). True when
// the whole message went out.
[[nodiscard]] bool file_send_single_calls(File *file, int file_descriptor, bool use_metadata,
                                          int compression_level, bool send_path);
// Same byte stream as file_send_single_calls at level 0, with the content copied from the
// file by the kernel (or read in pieces on a TLS connection): from the descriptor the
// file holds, else from path opened now ("Could not open file for sendfile"), which must
// hold the recorded size. compression_level is unused.
[[nodiscard]] bool file_send_sendfile(File *file, int file_descriptor, bool use_metadata,
                                      int compression_level, bool send_path);
