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
#include <sys/stat.h>

// One of the two senders below.
using file_send_fn = bool (*)(File *file, int file_descriptor, bool use_metadata,
                              int compression_level, bool send_path);

// How opening a file for its content ended.
enum FileOpen {
    FILE_OPEN_OK,      // the descriptor is the file the scan recorded, a regular file
    FILE_OPEN_FAILED,  // it could not be opened (open_failure_text in the system's error
                       // form), or is no longer a regular file (logged)
    FILE_OPEN_CHANGED, // another file or a link stands at its name now, or its
                       // directory is not the one the scan read ("%s changed since the
                       // scan", logged)
};

// The one opener of a sent file's content: every sending path (loaded, streamed,
// compressed, sendfile, the incremental check and the delta) opens here, so that what it
// reads is exactly what the scan saw. For a record with a known origin, the directory the
// scan listed it in is opened (with -l every component below the root without following a
// link; a path that now leads elsewhere is refused by the directory's device and inode),
// then the name relative to it: with O_NOFOLLOW where the scan saw a regular file, through
// the link once where the scan followed one (opened as a path first, so that only the
// recorded file is ever opened for reading). The opened file's device and inode must be
// the scan's. Without a known origin the path is opened as it stands. Always read-only,
// without blocking and without becoming a controlling terminal. On FILE_OPEN_OK, *out
// holds the descriptor and *now its fstat. A null open_failure_text says nothing at all
// (a file opened ahead of its message, which says why when it opens it again).
[[nodiscard]] FileOpen file_open_scanned(const char *path, const FileOrigin &origin,
                                         const char *open_failure_text, UniqueFd *out,
                                         struct stat *now);

// file_open_scanned for a record: *size_now is the size the file has now, and the
// record's metadata (when it carries one) becomes that of the opened descriptor, so that
// what is sent with the content describes the file it was read from.
[[nodiscard]] FileOpen file_open_content(File *file, const char *open_failure_text, UniqueFd *out,
                                         uint64_t *size_now);

// How loading a file's content into memory ended.
enum FileLoad {
    FILE_LOAD_LOADED,   // the content is the file's recorded size of bytes, in memory
    FILE_LOAD_CHANGED,  // the file changed since the scan (FILE_OPEN_CHANGED, logged)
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
