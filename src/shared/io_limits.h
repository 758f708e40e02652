// io_limits: how long the framed I/O may wait. The timeout of the process (what
// --timeout sets, which every connection takes when it is made), the handshake deadline
// (which a SIGALRM handler ends), the bound of an answer under way and the time granted
// for a peer's computation (both per thread), and the quiet close a caller may ask for.
// The waits themselves (io_wait_ready) and the one timeout message live here too, so that
// the connection record and the TLS socket threads below the framed items share them.
#pragma once

#include <cstdint>

// Timeouts. A read or write on a descriptor that makes no progress for the timeout
// fails after logging "Connection timed out: ..."; 0 (the initial value) waits forever.
// Descriptors are watched with poll (sockets and pipes alike); TLS reads and writes are
// bounded by the socket's receive and send timeouts, which io_handshake_begin and
// io_handshake_end set. io_set_timeout (conn) sets it, on every connection made too.
void io_set_timeout_setting(unsigned seconds);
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
// Bounds the answer under way on this thread to wait_ms from now (io_answer_end ends it).
void io_answer_within(int wait_ms);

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
// Ends the deadline (and the alarm) and gives the socket fd the full timeout. False when
// no deadline ran.
bool io_handshake_deadline_end(int fd);
// True when a handshake is under way and its deadline has passed; logs the timeout
// message unless it has been logged already.
[[nodiscard]] bool io_handshake_check_expired();

// While expecting (for this thread), a send or receive that fails because the peer
// closed or reset the connection logs nothing and io_peer_closed() turns true, so that
// the caller, which knows what such a close means at that point, says so itself.
void io_expect_first_answer(bool expecting);
[[nodiscard]] bool io_peer_closed();
// True (and noted for io_peer_closed) when the failure in errno, or an end of stream
// (eof), is the peer's close and the caller asked to hear of it itself.
[[nodiscard]] bool io_noted_peer_close(bool eof);

// Waits until fd is ready for events (POLLIN or POLLOUT), within timeout_seconds (0:
// none), the time granted for a computation (input), the answer's bound (input) and the
// handshake deadline. False after logging the timeout message. Without any limit it
// returns true at once and the following call simply blocks.
[[nodiscard]] bool io_wait_ready(int fd, short events, unsigned timeout_seconds);
// True when a wait or a write without progress is to be bounded at all.
[[nodiscard]] bool io_waits_bounded(unsigned timeout_seconds);
// True while a handshake deadline has passed (a write retried on EINTR stops then).
[[nodiscard]] bool io_handshake_timed_out();
// Logs (once per process) why the connection ends: the handshake deadline, an answer
// that did not arrive whole in time, or no progress for timeout_seconds.
void io_report_timeout(bool reading, unsigned timeout_seconds);
// The wait for input that the computation granted on this thread allows (timeout_seconds
// plus the grant), or -1 without a grant or a timeout; io_computation_clear ends the grant.
[[nodiscard]] int64_t io_computation_limit_ms(unsigned timeout_seconds);
void io_computation_clear();
