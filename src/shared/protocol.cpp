#include "shared/protocol.h"

#include "shared/log.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

thread_local int io_read_fd = -1;
thread_local int io_write_fd = -1;

SSL *io_ssl = nullptr;

uint64_t io_bwlimit = 0;
int64_t bw_tokens = 0;
struct timespec bw_last_refill {};

// With a rate limit every write is at most this many bytes, so the sleep after each
// write stays short and even.
constexpr size_t BW_PIECE_SIZE = 65536;

// Buffers for received strings and blocks start at this size and double as bytes
// arrive, so a length prefix alone never reserves more than this.
constexpr size_t RECEIVE_INITIAL_BUFFER = size_t{1} << 20;

// OpenSSL counts in int; larger requests are split into calls of at most this size.
constexpr size_t SSL_MAX_CALL = size_t{1} << 30;

int io_fd_for_read(int fd) { return io_read_fd != -1 ? io_read_fd : fd; }
int io_fd_for_write(int fd) { return io_write_fd != -1 ? io_write_fd : fd; }

void bw_sleep(int64_t nanoseconds) {
    struct timespec request;
    request.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
    request.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    struct timespec remaining {};
    while (nanosleep(&request, &remaining) == -1) {
        if (errno != EINTR)
            break;
        request = remaining;
    }
}

// Charges n written bytes to the token bucket and sleeps off any debt.
void bw_throttle(size_t n) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed = (static_cast<int64_t>(now.tv_sec) - bw_last_refill.tv_sec) * 1000000000 +
                      (static_cast<int64_t>(now.tv_nsec) - bw_last_refill.tv_nsec);
    bw_last_refill = now;
    int64_t tokens = bw_tokens + static_cast<int64_t>(static_cast<double>(elapsed) *
                                                      static_cast<double>(io_bwlimit) / 1e9);
    if (tokens > static_cast<int64_t>(io_bwlimit))
        tokens = static_cast<int64_t>(io_bwlimit);
    bw_tokens = tokens - static_cast<int64_t>(n);
    if (bw_tokens >= 0)
        return;
    double seconds =
        (static_cast<double>(n) - static_cast<double>(tokens)) / static_cast<double>(io_bwlimit);
    bw_sleep(static_cast<int64_t>(seconds * 1e9));
    bw_tokens = 0;
    clock_gettime(CLOCK_MONOTONIC, &bw_last_refill);
}

// One write call on the channel: the TLS connection if registered, else the descriptor.
// Returns the bytes written, or 0 or less on failure.
ssize_t channel_write(int write_fd, const uint8_t *data, size_t n) {
    if (io_ssl) {
        int count = static_cast<int>(n > SSL_MAX_CALL ? SSL_MAX_CALL : n);
        return SSL_write(io_ssl, data, count);
    }
    return write(write_fd, data, n);
}

// One read call on the channel; returns the bytes read, 0 at the peer's close, or less
// than 0 on failure.
ssize_t channel_read(int read_fd, uint8_t *data, size_t n) {
    if (io_ssl) {
        int count = static_cast<int>(n > SSL_MAX_CALL ? SSL_MAX_CALL : n);
        int result = SSL_read(io_ssl, data, count);
        if (result <= 0) {
            int error = SSL_get_error(io_ssl, result);
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        return result;
    }
    return read(read_fd, data, n);
}

// Reads a u64 length prefix and then that many bytes into a buffer that grows as the
// bytes arrive. extra bytes beyond the length are allocated at the end (for a
// terminating zero). Returns a malloc'ed buffer or null; *length gets the prefix.
uint8_t *receive_prefixed(int fd, size_t extra, uint64_t *length) {
    uint64_t announced = 0;
    if (!receive_n_data(fd, &announced, sizeof announced))
        return nullptr;
    *length = announced;
    if (announced > SIZE_MAX - extra)
        return nullptr; // no buffer of that size can exist; the body stays unread
    size_t total = static_cast<size_t>(announced);
    size_t capacity = total < RECEIVE_INITIAL_BUFFER ? total : RECEIVE_INITIAL_BUFFER;
    auto *buffer = static_cast<uint8_t *>(std::malloc(capacity + extra ? capacity + extra : 1));
    if (!buffer)
        return nullptr;
    size_t received = 0;
    while (received < total) {
        if (received == capacity) {
            size_t grown = capacity > (total - capacity) ? total : capacity * 2;
            auto *larger = static_cast<uint8_t *>(std::realloc(buffer, grown + extra));
            if (!larger) {
                std::free(buffer);
                return nullptr;
            }
            buffer = larger;
            capacity = grown;
        }
        if (!receive_n_data(fd, buffer + received, capacity - received)) {
            std::free(buffer);
            return nullptr;
        }
        received = capacity;
    }
    return buffer;
}

} // namespace

const char *status_to_string(Status status) {
    switch (status) {
    case STATUS_OK:
        return "OK";
    case STATUS_ERROR:
        return "ERROR";
    case STATUS_FINISHED:
        return "FINISHED";
    case STATUS_NEXT:
        return "NEXT";
    case STATUS_CHUNK:
        return "CHUNK";
    case STATUS_MANIFEST:
        return "MANIFEST";
    case STATUS_CHECK:
        return "CHECK";
    case STATUS_DELTA_SIGNATURE:
        return "DELTA_SIGNATURE";
    case STATUS_DELTA_DATA:
        return "DELTA_DATA";
    default:
        return "UNKNOWN";
    }
}

void io_set_fds(int read_fd, int write_fd) {
    io_read_fd = read_fd;
    io_write_fd = write_fd;
}

void io_get_fds(int *read_fd, int *write_fd) {
    if (read_fd)
        *read_fd = io_read_fd;
    if (write_fd)
        *write_fd = io_write_fd;
}

void io_set_ssl(SSL *ssl) { io_ssl = ssl; }

SSL *io_get_ssl() { return io_ssl; }

void io_set_bwlimit(uint64_t bytes_per_sec) {
    io_bwlimit = bytes_per_sec;
    bw_tokens = static_cast<int64_t>(bytes_per_sec);
    clock_gettime(CLOCK_MONOTONIC, &bw_last_refill);
}

bool io_flush(int fd) {
    (void)fd;
    return true;
}

void io_release(int fd) { (void)fd; }

bool send_n_data(int fd, const void *data, size_t data_size) {
    log_message(LOG_LEVEL_DEBUG, "    Sending n Data: %zu", data_size);
    int write_fd = io_fd_for_write(fd);
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t written = 0;
    while (written < data_size) {
        size_t n = data_size - written;
        if (io_bwlimit != 0 && n > BW_PIECE_SIZE)
            n = BW_PIECE_SIZE;
        ssize_t result = channel_write(write_fd, bytes + written, n);
        if (result <= 0) {
            log_message(LOG_LEVEL_ERROR, "Could not send data");
            return false;
        }
        if (io_bwlimit != 0)
            bw_throttle(static_cast<size_t>(result));
        written += static_cast<size_t>(result);
    }
    log_message(LOG_LEVEL_DEBUG, "    Send n Data: %zu", written);
    return true;
}

bool receive_n_data(int fd, void *data, size_t data_size) {
    log_message(LOG_LEVEL_DEBUG, "    Receiving n Data: %zu", data_size);
    int read_fd = io_fd_for_read(fd);
    auto *bytes = static_cast<uint8_t *>(data);
    size_t received = 0;
    while (received < data_size) {
        ssize_t result = channel_read(read_fd, bytes + received, data_size - received);
        if (result == 0) {
            log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
            return false;
        }
        if (result < 0) {
            log_message(LOG_LEVEL_ERROR, "Could not receive bytes");
            return false;
        }
        received += static_cast<size_t>(result);
    }
    log_message(LOG_LEVEL_DEBUG, "    Received n Data: %zu", received);
    return true;
}

bool send_str(int fd, const char *data) {
    uint64_t length = std::strlen(data);
    if (!send_n_data(fd, &length, sizeof length))
        return false;
    if (!send_n_data(fd, data, static_cast<size_t>(length)))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send String: %s", data);
    return true;
}

char *receive_str(int fd) {
    uint64_t length = 0;
    uint8_t *buffer = receive_prefixed(fd, 1, &length);
    if (!buffer)
        return nullptr;
    buffer[length] = 0;
    auto *text = reinterpret_cast<char *>(buffer);
    log_message(LOG_LEVEL_DEBUG, "Received String: %s", text);
    return text;
}

bool send_data(int fd, const Data *data) {
    uint64_t size = data->size;
    if (!send_n_data(fd, &size, sizeof size))
        return false;
    if (!send_n_data(fd, data->data, data->size))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send %lld data", static_cast<long long>(size));
    return true;
}

Data *receive_data(int fd) {
    uint64_t size = 0;
    uint8_t *buffer = receive_prefixed(fd, 0, &size);
    if (!buffer)
        return nullptr;
    log_message(LOG_LEVEL_DEBUG, "Received %lld data", static_cast<long long>(size));
    return data_create(buffer, static_cast<size_t>(size));
}

bool send_int(int fd, int data) {
    if (!send_n_data(fd, &data, sizeof data))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send Int: %d", data);
    return true;
}

bool receive_int(int fd, int *data) {
    if (!receive_n_data(fd, data, sizeof *data))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received Int: %d", *data);
    return true;
}

bool send_status(int fd, Status status) {
    if (!send_n_data(fd, &status, sizeof status))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send Status: %s", status_to_string(status));
    return true;
}

bool receive_status(int fd, Status *status) {
    if (!receive_n_data(fd, status, sizeof *status))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received Status: %s", status_to_string(*status));
    return true;
}
