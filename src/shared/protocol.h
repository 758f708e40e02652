// protocol: the framed items of the wire (raw bytes, 32-bit integers and statuses,
// length-prefixed strings and byte blocks), the channel they travel on (a descriptor,
// the per-thread stdio overrides, or the process-wide TLS connection), and the sending
// rate limiter.
//
// Wire items, all integers little-endian:
//   integer / status: 4 bytes, signed 32-bit
//   string:           u64 length L, then L bytes (no terminating zero)
//   byte block:       u64 size N, then N bytes
//
// A connection registered with io_buffer_connection (the transports register every
// connection they make) has a read-ahead buffer and an output buffer that coalesces
// small writes. Buffered output reaches the kernel before a read of that connection
// blocks, when the buffer fills, together with a large payload (one writev, no copy),
// on io_flush and on io_release. Code that writes to the descriptor itself (sendfile)
// calls io_flush first; io_release comes before the descriptor is closed. The buffers
// belong to the descriptor the callers pass (in stdio mode 0), whichever descriptors
// the per-thread overrides make the bytes travel on. Descriptors that were never
// registered are read and written directly, one call per item.
#pragma once

#include "shared/data.h"

#include <cstddef>
#include <cstdint>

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
    STATUS_PARTIAL = 30, // a check's answer: the receiver holds a partial of the file
    STATUS_RESUME = 31,  // the sender's answer to it: the rest of the content follows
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
};
using Status = int32_t;

// Log name of a status; "UNKNOWN" for a value without a name.
[[nodiscard]] const char *status_to_string(Status status);

// Per-thread descriptor overrides; -1 means "use the caller's descriptor".
void io_set_fds(int read_fd, int write_fd);
// Reads the calling thread's overrides (for threads that adopt another thread's).
void io_get_fds(int *read_fd, int *write_fd);
// Registers (or, with null, clears) the process-wide TLS connection.
void io_set_ssl(SSL *ssl);
[[nodiscard]] SSL *io_get_ssl();
// Sets the send rate limit in bytes per second (0 = unlimited) and fills the bucket,
// which holds 0.05 s worth of bytes: the limit holds from the first byte.
void io_set_bwlimit(uint64_t bytes_per_sec);

// Timeouts. A read or write on a descriptor that makes no progress for the timeout
// fails after logging "Connection timed out: ..."; 0 (the initial value) waits forever.
// Descriptors are watched with poll (sockets and pipes alike); TLS reads and writes are
// bounded by the socket's receive and send timeouts, which io_handshake_begin and
// io_handshake_end set.
void io_set_timeout(unsigned seconds);
// What both programs use unless --timeout says otherwise, and the largest --timeout.
constexpr unsigned IO_DEFAULT_TIMEOUT = 300;
constexpr unsigned IO_MAX_TIMEOUT = 1000000;
[[nodiscard]] unsigned io_get_timeout();

// A peer that computes (a block signature of its old copy, a delta against one) sends
// nothing meanwhile, and the protocol has no keep-alive item. io_allow_computation
// grants the next wait of this thread for input from its peer extra time for work over
// that many bytes, at a pessimistic IO_COMPUTE_BYTES_PER_SECOND, on top of the timeout;
// the grant ends with that wait. Nothing without a timeout.
constexpr uint64_t IO_COMPUTE_BYTES_PER_SECOND = uint64_t{8} << 20;
void io_allow_computation(uint64_t bytes);

// A session makes progress or ends: a peer that trickles its answer (a byte now and
// then, never silent for the timeout) is dropped all the same once the whole answer has
// taken IO_ANSWER_TIMEOUT_FACTOR times the timeout, plus what io_allow_computation
// granted, plus its announced length at IO_ANSWER_MIN_BYTES_PER_SECOND. Between
// io_answer_begin and io_answer_end every read of this thread that has to wait ends
// there, after logging "Connection timed out: the peer's answer did not arrive whole
// within N seconds (see --timeout)". Nothing without a timeout.
constexpr unsigned IO_ANSWER_TIMEOUT_FACTOR = 2;
constexpr uint64_t IO_ANSWER_MIN_BYTES_PER_SECOND = uint64_t{64} << 10;
void io_answer_begin();
// Gives the answer under way room for bytes more, once its length is known.
void io_answer_extend(uint64_t bytes);
void io_answer_end();
// Milliseconds left for the answer under way on this thread, or -1 when there is none.
[[nodiscard]] int64_t io_answer_left_ms();
// io_answer_begin for the life of the object, once what is buffered for the connection
// fd has gone out: the time of the answer starts when the request has left.
class IoAnswerBound {
  public:
    explicit IoAnswerBound(int fd);
    ~IoAnswerBound() { io_answer_end(); }
    IoAnswerBound(const IoAnswerBound &) = delete;
    IoAnswerBound &operator=(const IoAnswerBound &) = delete;
};

// True when bytes from the peer wait to be read on the connection fd: read ahead into
// its buffer, or, on a descriptor, in the kernel (a TLS connection counts only what it
// has decrypted).
[[nodiscard]] bool io_input_waiting(int fd);
// After the last answer of a session: waits for the peer to close the connection fd, up
// to the timeout but at most 10 s. True when bytes came instead: an answer that was never
// asked for. False at the close, on a failure, or when the wait ended.
[[nodiscard]] bool io_peer_sent_more(int fd);

// The handshake must complete within min(timeout, IO_HANDSHAKE_MAX_SECONDS) seconds in
// all, however slowly the peer trickles its bytes.
constexpr unsigned IO_HANDSHAKE_MAX_SECONDS = 30;

// Starts the handshake deadline of this process for the connection fd (a socket gets
// the deadline as its receive and send timeouts; another descriptor is left alone).
// With interrupt, SIGALRM also interrupts a blocked call at the deadline (a TLS
// handshake); only for a process with a single thread. Nothing without a timeout.
void io_handshake_begin(int fd, bool interrupt);
// io_handshake_begin with a deadline of min(timeout, max_seconds) seconds, also when no
// timeout is set (a listener's connection: a peer that never completes its handshake
// must not hold a slot).
void io_handshake_begin_within(int fd, bool interrupt, unsigned max_seconds);
// Ends the deadline (and the alarm) and gives the socket fd the full timeout; a TLS
// connection then gets its socket threads (tls_start_socket_threads).
void io_handshake_end(int fd);
// True when a handshake is under way and its deadline has passed; logs the timeout
// message unless it has been logged already.
[[nodiscard]] bool io_handshake_check_expired();

// While expecting (for this thread), a send or receive that fails because the peer
// closed or reset the connection logs nothing and io_peer_closed() turns true, so that
// the caller, which knows what such a close means at that point, says so itself.
void io_expect_first_answer(bool expecting);
[[nodiscard]] bool io_peer_closed();

// Gives the connection fd a read-ahead and an output buffer, dropping whatever an
// earlier connection with the same descriptor number left. Without memory for them the
// connection simply stays unbuffered.
void io_buffer_connection(int fd);
// Hands any buffered output of the connection fd to the kernel. False after logging
// "Could not send data".
[[nodiscard]] bool io_flush(int fd);
// Flushes (best effort) and forgets the buffers of the connection fd; call before the
// descriptor is closed.
void io_release(int fd);

// Bytes this process has written to and read from its connections since it started
// (the kernel's count for each write and read, TLS counted before encryption).
void io_wire_counts(uint64_t *sent, uint64_t *received);
// Adds bytes that code wrote to a connection's descriptor itself (sendfile).
void io_count_sent(uint64_t bytes);
// Bytes this process has received through receive_n_data so far, on every connection
// and thread (a connection process of the server serves one session).
[[nodiscard]] uint64_t io_bytes_received();

[[nodiscard]] bool send_n_data(int fd, const void *data, size_t data_size);
[[nodiscard]] bool receive_n_data(int fd, void *data, size_t data_size);
[[nodiscard]] bool send_str(int fd, const char *data);
// Longest path string (a file message's path, a check's path, a manifest entry, a
// directory of the handshake) and longest version string a peer may send.
constexpr size_t PROTOCOL_STRING_MAX = 4096;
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
