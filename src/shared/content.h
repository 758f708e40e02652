// content: the one reader of a sent file's content. It opens a file for its content,
// turns a content (bytes in memory, or a descriptor read by offset) into pieces for a
// ByteSink, and copies it to a connection in the kernel where the connection allows.
// Every reader of a file's content on the sending side goes through here, so what
// happens to a file that changed since the scan is decided once, below.
//
// Files that changed since the scan. The scan recorded a size, and that size is what a
// check request or a message announces; what the file holds when it is read may differ.
//   - Replaced by something else (a FIFO, a device, a directory, a link, another file):
//     the one opener (file_open_scanned in shared/file_send) opens without blocking,
//     refuses anything but a regular file ("%s is no longer a regular file"), so no read
//     ever waits for a writer, and refuses any file but the one the scan saw ("%s
//     changed since the scan").
//   - Grown: never more than the recorded size is read; the bytes it grew by are not
//     sent (the next run sends them).
//   - Shrunk before its content goes out: the opener tells the size it has now. The
//     caller leaves such a file out while nothing of it has been sent and the peer does
//     not await it ("%s changed since the scan: %llu bytes, %zu recorded"); a file whose
//     content the peer already asked for is sent with what it holds now, since the
//     content block carries its own length ("%s shrank from %zu to %zu bytes since the
//     scan", a warning).
//   - Shrunk while its content is read, after the length went out: the message cannot
//     be completed. The read ends with CONTENT_ENDED_EARLY ("%s ended before its
//     recorded size") and the session ends; nothing pads the missing bytes.
// A read error is printed in the system's error form as "Read unexpected number of
// bytes from File!".
#pragma once

#include "shared/compression.h"
#include "shared/data.h"
#include "shared/utils.h"

#include <cstddef>
#include <cstdint>

class Conn;

// Largest piece in which a content is read from its descriptor.
constexpr size_t CONTENT_PIECE_SIZE = size_t{1} << 20;

// A content to read: the bytes of a loaded file, or an open descriptor read by offset
// from 0. Not owning: the bytes and the descriptor belong to whoever made the view.
struct ContentSource {
    enum Kind {
        MEMORY,     // bytes: size bytes in memory
        DESCRIPTOR, // fd: a regular file holding (at least when opened) size bytes
    };
    Kind kind;
    const uint8_t *bytes; // MEMORY
    int fd;               // DESCRIPTOR
    uint64_t size;        // the bytes the source holds
};

[[nodiscard]] ContentSource content_memory(const uint8_t *bytes, uint64_t size);
[[nodiscard]] ContentSource content_descriptor(int fd, uint64_t size);

// How reading a content ended.
enum ContentRead {
    CONTENT_COMPLETE,    // all the bytes asked for went to the sink
    CONTENT_ENDED_EARLY, // the descriptor ended before them (logged)
    CONTENT_FAILED,      // a read failed (printed), memory ran out, or the sink refused
};

// Hands the first length bytes of source to sink in order, in pieces of at most
// CONTENT_PIECE_SIZE (a memory source in one piece). length must not exceed the source's
// size. what names the file in messages. The reader owns no state between calls.
// read_ahead: a descriptor's pieces are read on a thread of their own while sink takes
// the last ones (where that thread can be had; the pieces and the policy are the same).
[[nodiscard]] ContentRead content_read(const ContentSource &source, uint64_t length, ByteSink *sink,
                                       const char *what, bool read_ahead = false);

// The first length bytes of source in a new Data (data_destroy), or null: after
// CONTENT_ENDED_EARLY or CONTENT_FAILED (printed as content_read prints), or when memory
// for length bytes cannot be had ("Could not allocate memory for file data").
[[nodiscard]] Data *content_load(const ContentSource &source, uint64_t length, const char *what);

// Writes the first length bytes of source to the connection fd as raw bytes. A
// descriptor source on a connection without TLS is copied by the kernel (sendfile,
// after flushing what the connection has buffered; the bandwidth limit does not apply
// to these bytes); otherwise the pieces go through send_n_data. kernel_copy false keeps
// every byte on send_n_data. on_sent (when not null) is told of every piece that went
// out, with its byte count. False when the connection failed ("sendfile failed" for the
// kernel copy) or the content ended early or could not be read (as content_read).
using ContentSentFn = void (*)(uint64_t bytes);
[[nodiscard]] bool content_send(const ContentSource &source, uint64_t length, int fd,
                                bool kernel_copy, const char *what,
                                ContentSentFn on_sent = nullptr);
// content_send on the connection record itself (the form above finds it for fd).
[[nodiscard]] bool content_send(const ContentSource &source, uint64_t length, Conn &conn,
                                bool kernel_copy, const char *what,
                                ContentSentFn on_sent = nullptr);
