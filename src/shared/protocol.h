// protocol: the framed items of the wire (raw bytes, 32-bit integers and statuses,
// length-prefixed strings and byte blocks, paths) on a connection record (conn). Every
// item has a form that takes the Conn and one that takes the descriptor the connection
// is registered under (conn_of), for code that still passes descriptors.
//
// Wire items, all integers little-endian:
//   integer / status: 4 bytes, signed 32-bit
//   string:           u64 length L, then L bytes (no terminating zero)
//   byte block:       u64 size N, then N bytes
//
// A connection registered with io_buffer_connection (the transports register every
// connection they make) is buffered as conn describes; the buffers belong to the
// connection the callers name (in stdio mode 0), whichever descriptors the per-thread
// overrides make the bytes travel on. Descriptors that were never registered are read and
// written directly, one call per item.
#pragma once

#include "shared/conn.h"
#include "shared/data.h"
#include "shared/io_limits.h"

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct ssl_st SSL;

enum NET_STATUS : int32_t {
    STATUS_OK = 0,
    STATUS_ERROR = 1,
    STATUS_FINISHED = 2,
    STATUS_NEXT = 3,
    STATUS_CHUNK = 4,
    STATUS_MANIFEST = 5,
    STATUS_CHECK = 6,
    STATUS_DELTA_SIGNATURE = 7,
    STATUS_DELTA_DATA = 8,
    // Protocol 1.3.0 only (a 1.2.0 session never sees them).
    STATUS_CHECK_BATCH = 9, // a batch of check requests (docs/protocol.md)
    // Records of the tree beyond file contents (shared/tree_entries).
    STATUS_DIRECTORY = 10,
    STATUS_SYMLINK = 11,
    STATUS_METADATA = 12,
    STATUS_LEFT_OUT = 13, // in a batch's content phase: the sender has no content for
                          // this file after all (it vanished or cannot be read)
    // Protocol 1.4.0 with --partial only (shared/partial).
    STATUS_PARTIAL = 30,       // a check's answer: the receiver holds a partial of the file
    STATUS_RESUME = 31,        // the sender's answer to it: the rest of the content follows
    STATUS_PARTIAL_QUERY = 32, // a plain session's question for a large file's partial
    STATUS_PARTIAL_BASIS = 33, // the sender's answer to an offer: sign the partial for a delta
    // Protocol 1.4.0 only (docs/protocol.md, "Refusal with a reason", "Receiver's report").
    STATUS_REFUSED = 20, // the handshake's answer refusing a session: a reason string follows
    STATUS_REPORT = 21,  // a record of the receiver's report, before its final answer
    // Protocol 1.4.0 only: a check batch whose requests carry content sums (--checksum).
    STATUS_CHECK_BATCH_SUM = 22,
    // Protocol 1.4.0 only: u32 flags of the session (SESSION_OPTION_*), sent once right
    // after the handshake when one is set.
    STATUS_SESSION_OPTIONS = 23,
    // Protocol 1.4.0 only: the client asks to be sent a tree (shared/pull_request), right
    // after a handshake that named no receive root.
    STATUS_PULL = 24,
    // Protocol 1.4.0 only: records of the tree sent after its files, before the manifest
    // (shared/tree_extras; docs/protocol.md, "Hard links, special files, attributes").
    STATUS_SPECIAL = 25,  // a FIFO, socket or device node (-D, shared/node_file)
    STATUS_HARDLINK = 26, // a later name of a hard-link group (-H, shared/hard_links)
    STATUS_XATTRS = 27,   // extended attributes and ACLs of an entry (-X -A, shared/xattr)
};
using Status = int32_t;

// Log name of a status; "UNKNOWN" for a value without a name.
[[nodiscard]] const char *status_to_string(Status status);

// The TLS object of the process's one TLS connection, or null when it has none (or more
// than one). io_set_ssl gives ssl to the connection of the descriptor it runs on (null:
// takes it from the connection that had it). Kept for callers that know no connection;
// a connection's own is Conn::tls().
void io_set_ssl(SSL *ssl);
[[nodiscard]] SSL *io_get_ssl();

// io_answer_begin for the life of the object, once what is buffered for the connection
// has gone out: the time of the answer starts when the request has left.
class IoAnswerBound {
  public:
    explicit IoAnswerBound(int fd);
    explicit IoAnswerBound(Conn &conn);
    ~IoAnswerBound() { io_answer_end(); }
    IoAnswerBound(const IoAnswerBound &) = delete;
    IoAnswerBound &operator=(const IoAnswerBound &) = delete;
};

// Conn::input_waiting and Conn::peer_sent_more of the connection fd.
[[nodiscard]] bool io_input_waiting(int fd);
[[nodiscard]] bool io_peer_sent_more(int fd);

// Ends the handshake deadline (io_handshake_deadline_end) and, on a TLS connection fd,
// starts its socket threads (tls_start_socket_threads): no alarm is pending any more.
void io_handshake_end(int fd);

// Gives the connection fd a read-ahead and an output buffer, dropping whatever an
// earlier connection with the same descriptor number left in them (what a transport
// registered for fd, its descriptors and TLS object, stays). Without memory for them the
// connection simply stays unbuffered.
void io_buffer_connection(int fd);
// Hands any buffered output of the connection fd to the kernel. False after logging
// "Could not send data".
[[nodiscard]] bool io_flush(int fd);
// conn_close: flushes (best effort) and forgets the connection fd; call before the
// descriptor is closed.
void io_release(int fd);

// The framed items, on a connection or on the connection of a descriptor (conn_of).
[[nodiscard]] bool send_n_data(Conn &conn, const void *data, size_t data_size);
[[nodiscard]] bool receive_n_data(Conn &conn, void *data, size_t data_size);
[[nodiscard]] bool send_str(Conn &conn, const char *data);
[[nodiscard]] char *receive_str(Conn &conn);
[[nodiscard]] char *receive_str_max(Conn &conn, size_t max_length, bool *too_long = nullptr);
[[nodiscard]] Data *receive_data_max(Conn &conn, uint64_t max_size, const char *what,
                                     bool *too_long = nullptr);
[[nodiscard]] bool send_data(Conn &conn, const Data *data);
[[nodiscard]] Data *receive_data(Conn &conn);
[[nodiscard]] bool send_int(Conn &conn, int data);
[[nodiscard]] bool receive_int(Conn &conn, int *data);
[[nodiscard]] bool send_status(Conn &conn, Status status);
[[nodiscard]] bool receive_status(Conn &conn, Status *status);

[[nodiscard]] bool send_n_data(int fd, const void *data, size_t data_size);
[[nodiscard]] bool receive_n_data(int fd, void *data, size_t data_size);
[[nodiscard]] bool send_str(int fd, const char *data);
// Longest path a peer may send (a file message's path, a check's path, a manifest
// entry, a tree record's path, a directory of the handshake): the one cap of every path
// read from the wire. Strings without a bound of their own share it.
constexpr size_t PROTOCOL_PATH_MAX = 4096;
constexpr size_t PROTOCOL_STRING_MAX = PROTOCOL_PATH_MAX;
// Longest version string a peer may send.
constexpr size_t PROTOCOL_VERSION_MAX = 64;
// New zero-terminated text owned by the caller (release with free), or null. A string
// announced longer than PROTOCOL_STRING_MAX bytes is refused before any of it is held:
// null, with at most a short escaped prefix of it in the log, and the rest of it unread.
[[nodiscard]] char *receive_str(int fd);
// receive_str with its own bound; *too_long (when not null) tells a refused length from
// a failed read.
[[nodiscard]] char *receive_str_max(int fd, size_t max_length, bool *too_long = nullptr);
// receive_data for a block of at most max_size bytes, refused like a long string (what
// names it in the log).
[[nodiscard]] Data *receive_data_max(int fd, uint64_t max_size, const char *what,
                                     bool *too_long = nullptr);
[[nodiscard]] bool send_data(int fd, const Data *data);
// New Data owned by the caller, or null; the buffer grows only as bytes arrive.
[[nodiscard]] Data *receive_data(int fd);
[[nodiscard]] bool send_int(int fd, int data);
[[nodiscard]] bool receive_int(int fd, int *data);
[[nodiscard]] bool send_status(int fd, Status status);
[[nodiscard]] bool receive_status(int fd, Status *status);

// Where a reader of a record takes its bytes from: a connection or a buffer.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Exactly size bytes into out, or false.
    [[nodiscard]] virtual bool read(void *out, size_t size) = 0;
};

// The bytes of a connection (receive_n_data).
class ConnSource : public ByteSource {
  public:
    explicit ConnSource(Conn &conn) : conn_(conn) {}
    [[nodiscard]] bool read(void *out, size_t size) override {
        return receive_n_data(conn_, out, size);
    }

  private:
    Conn &conn_;
};

// The one reader of a path: a u64 length, then that many bytes (no terminating zero).
enum PathRead {
    PATH_READ_OK,
    PATH_READ_BROKEN,   // the bytes ended, or no memory for the path
    PATH_READ_TOO_LONG, // the length is above PROTOCOL_PATH_MAX: nothing of the path read
};
// The length alone, so that a caller can weigh it before the bytes are read.
[[nodiscard]] PathRead read_path_length(ByteSource *source, uint64_t *length);
// The length bytes of a path whose length read_path_length accepted, into *path.
[[nodiscard]] PathRead read_path_body(ByteSource *source, uint64_t length, std::string *path);
// Both; *length (when not null) gets the length, also one refused.
[[nodiscard]] PathRead read_path(ByteSource *source, std::string *path, uint64_t *length = nullptr);
