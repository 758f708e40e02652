// The timeout, the handshake deadline, the answer bound and the waits they limit.
#include "shared/io_limits.h"

#include "shared/log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Seconds a read or write may make no progress; 0 waits forever.
unsigned io_timeout = 0;

// The handshake deadline (monotonic nanoseconds, 0 = none) and its length in seconds.
int64_t handshake_deadline = 0;
unsigned handshake_seconds = 0;
// Set by SIGALRM when the handshake deadline passed; interrupts a blocked TLS handshake.
volatile sig_atomic_t handshake_expired = 0;
// The timeout message of this process has been logged.
bool timeout_reported = false;
// Extra milliseconds the next wait of this thread for input may last (a peer computing).
thread_local int64_t computation_allowance_ms = 0;
// io_expect_first_answer: while set, a close or reset by the peer is noted, not logged.
thread_local bool quiet_peer_close = false;
thread_local bool peer_closed = false;
// The end of the answer this thread waits for (monotonic nanoseconds, 0 = none), and its
// length in milliseconds for the message.
thread_local int64_t answer_deadline = 0;
thread_local int64_t answer_ms = 0;

// The longest a wait for events may last without progress: the timeout, plus what
// io_allow_computation granted when waiting for input.
int64_t wait_limit_ms(short events, unsigned timeout_seconds) {
    int64_t limit = int64_t{timeout_seconds} * 1000;
    if (events == POLLIN)
        limit += computation_allowance_ms;
    return limit < INT32_MAX ? limit : INT32_MAX;
}

int64_t monotonic_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void on_handshake_alarm(int) { handshake_expired = 1; }

bool answer_timed_out() { return answer_deadline != 0 && monotonic_ns() >= answer_deadline; }

// Sets the receive and send timeouts of a socket (also bounding TLS reads and writes,
// connect and the TLS handshake); not a socket: nothing to do.
void set_socket_timeouts(int fd, unsigned seconds) {
    if (fd < 0)
        return;
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(seconds);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The milliseconds one poll may wait: the timeout's limit, cut to what is left of the
// handshake deadline and, for input, of the answer's bound (0 left: *expired).
int64_t poll_limit_ms(short events, unsigned timeout_seconds, bool *expired) {
    *expired = false;
    int64_t wait_ms = timeout_seconds != 0 ? wait_limit_ms(events, timeout_seconds) : INT32_MAX;
    if (handshake_deadline != 0) {
        int64_t left_ms = (handshake_deadline - monotonic_ns() + 999999) / 1000000;
        wait_ms = std::min(wait_ms, left_ms);
    }
    if (events == POLLIN && answer_deadline != 0) {
        int64_t left_ms = io_answer_left_ms();
        *expired = left_ms == 0;
        wait_ms = std::min(wait_ms, left_ms);
    }
    return wait_ms;
}

void handshake_begin(int fd, bool interrupt, unsigned seconds) {
    handshake_seconds = seconds;
    handshake_expired = 0;
    timeout_reported = false;
    handshake_deadline = monotonic_ns() + int64_t{handshake_seconds} * 1000000000;
    // A second more on the socket, so that the deadline, not the socket, ends a handshake.
    set_socket_timeouts(fd, handshake_seconds + 1);
    if (interrupt) {
        struct sigaction on_alarm {};
        on_alarm.sa_handler = on_handshake_alarm; // no SA_RESTART: blocked calls return
        sigemptyset(&on_alarm.sa_mask);
        sigaction(SIGALRM, &on_alarm, nullptr);
        alarm(handshake_seconds);
    }
}

} // namespace

bool io_handshake_timed_out() {
    return handshake_expired || (handshake_deadline != 0 && monotonic_ns() >= handshake_deadline);
}

void io_report_timeout(bool reading, unsigned timeout_seconds) {
    if (timeout_reported)
        return;
    timeout_reported = true;
    if (reading && answer_timed_out())
        log_message(LOG_LEVEL_ERROR,
                    "Connection timed out: the peer's answer did not arrive whole within %lld "
                    "seconds (see --timeout)",
                    static_cast<long long>((answer_ms + 999) / 1000));
    else if (io_handshake_timed_out())
        log_message(LOG_LEVEL_ERROR,
                    "Connection timed out: the handshake did not complete within %u seconds "
                    "(--timeout)",
                    handshake_seconds);
    else
        log_message(LOG_LEVEL_ERROR,
                    "Connection timed out: the peer %s for %u seconds (see --timeout)",
                    reading ? "sent nothing" : "accepted no data", timeout_seconds);
}

bool io_waits_bounded(unsigned timeout_seconds) {
    return timeout_seconds != 0 || handshake_deadline != 0;
}

bool io_wait_ready(int fd, short events, unsigned timeout_seconds) {
    if (!io_waits_bounded(timeout_seconds))
        return true;
    for (;;) {
        if (io_handshake_timed_out()) {
            io_report_timeout(events == POLLIN, timeout_seconds);
            return false;
        }
        bool expired = false;
        int64_t wait_ms = poll_limit_ms(events, timeout_seconds, &expired);
        if (expired) {
            io_report_timeout(true, timeout_seconds);
            return false;
        }
        struct pollfd entry {
            fd, events, 0
        };
        int ready = poll(&entry, 1, static_cast<int>(wait_ms));
        if (events == POLLIN && ready >= 0)
            computation_allowance_ms = 0; // the peer answered, or the wait ends here
        if (ready > 0)
            return true; // readable, writable, or an error the next call reports
        if (ready == 0 && !io_handshake_timed_out()) {
            io_report_timeout(events == POLLIN, timeout_seconds);
            return false;
        }
        if (ready < 0 && errno != EINTR)
            return true; // let the read or write itself report the failure
    }
}

int64_t io_computation_limit_ms(unsigned timeout_seconds) {
    if (computation_allowance_ms <= 0 || timeout_seconds == 0)
        return -1;
    return wait_limit_ms(POLLIN, timeout_seconds);
}

void io_computation_clear() { computation_allowance_ms = 0; }

bool io_noted_peer_close(bool eof) {
    if (!quiet_peer_close || !(eof || errno == ECONNRESET || errno == EPIPE))
        return false;
    peer_closed = true;
    return true;
}

void io_set_timeout_setting(unsigned seconds) {
    io_timeout = seconds;
    timeout_reported = false;
}

unsigned io_get_timeout() { return io_timeout; }

void io_allow_computation(uint64_t bytes) {
    if (io_timeout == 0)
        return;
    uint64_t ms = bytes / (IO_COMPUTE_BYTES_PER_SECOND / 1000);
    computation_allowance_ms = ms < INT32_MAX ? static_cast<int64_t>(ms) : INT32_MAX;
}

void io_answer_begin() {
    if (io_timeout == 0)
        return;
    answer_ms = int64_t{io_timeout} * 1000 * IO_ANSWER_TIMEOUT_FACTOR + computation_allowance_ms;
    answer_deadline = monotonic_ns() + answer_ms * 1000000;
}

void io_answer_within(int wait_ms) {
    answer_ms = wait_ms;
    answer_deadline = monotonic_ns() + int64_t{wait_ms} * 1000000;
}

void io_answer_extend(uint64_t bytes) {
    if (answer_deadline == 0)
        return;
    uint64_t ms = std::min<uint64_t>(bytes / (IO_ANSWER_MIN_BYTES_PER_SECOND / 1000), INT32_MAX);
    answer_ms += static_cast<int64_t>(ms);
    answer_deadline += static_cast<int64_t>(ms) * 1000000;
}

void io_answer_end() {
    answer_deadline = 0;
    answer_ms = 0;
}

int64_t io_answer_left_ms() {
    if (answer_deadline == 0)
        return -1;
    int64_t left = (answer_deadline - monotonic_ns() + 999999) / 1000000;
    return left > 0 ? left : 0;
}

void io_expect_first_answer(bool expecting) {
    quiet_peer_close = expecting;
    peer_closed = false;
}

bool io_peer_closed() { return peer_closed; }

void io_handshake_begin(int fd, bool interrupt) {
    if (io_timeout == 0)
        return;
    handshake_begin(fd, interrupt,
                    io_timeout < IO_HANDSHAKE_MAX_SECONDS ? io_timeout : IO_HANDSHAKE_MAX_SECONDS);
}

void io_handshake_begin_within(int fd, bool interrupt, unsigned max_seconds) {
    if (max_seconds == 0)
        return;
    handshake_begin(fd, interrupt,
                    io_timeout != 0 && io_timeout < max_seconds ? io_timeout : max_seconds);
}

bool io_handshake_deadline_end(int fd) {
    if (handshake_deadline == 0)
        return false;
    alarm(0);
    handshake_deadline = 0;
    handshake_expired = 0;
    set_socket_timeouts(fd, io_timeout);
    return true;
}

bool io_handshake_check_expired() {
    if (handshake_deadline == 0 || !io_handshake_timed_out())
        return false;
    io_report_timeout(true, io_timeout);
    return true;
}
