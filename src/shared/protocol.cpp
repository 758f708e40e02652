// Framed items on a connection record, and the entries that find the record of a
// descriptor.
#include "shared/protocol.h"

#include "shared/log.h"
#include "shared/tls_pump.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Buffers for received strings and blocks start at this size and double as bytes
// arrive, so a length prefix alone never reserves more than this.
constexpr size_t RECEIVE_INITIAL_BUFFER = size_t{1} << 20;
// Bytes of a refused string or block that reach the log.
constexpr size_t REFUSED_PREFIX_LENGTH = 32;

// The descriptor io_set_ssl last gave a TLS object to (-1: none).
int g_legacy_tls_fd = -1;

// Reads a u64 length prefix and then that many bytes into a buffer that grows as the
// bytes arrive. extra bytes beyond the length are allocated at the end (for a
// terminating zero). Returns a malloc'ed buffer or null; *length gets the prefix.
uint8_t *receive_prefixed(Conn &conn, size_t extra, uint64_t *length) {
    uint64_t announced = 0;
    if (!receive_n_data(conn, &announced, sizeof announced))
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
        if (!receive_n_data(conn, buffer + received, capacity - received)) {
            std::free(buffer);
            return nullptr;
        }
        received = capacity;
    }
    return buffer;
}

// Reads the rest of a string or block whose announced length is past max_length: at
// most a short prefix of it, which goes to the log escaped, and nothing more (the
// stream is then out of step, so the caller ends the exchange).
void refuse_long(Conn &conn, uint64_t length, uint64_t max_length, const char *what) {
    char prefix[REFUSED_PREFIX_LENGTH];
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, sizeof prefix));
    if (!receive_n_data(conn, prefix, n))
        n = 0;
    // The log escapes control bytes; a zero byte would only cut the prefix short.
    for (size_t i = 0; i < n; i++)
        if (prefix[i] == '\0')
            prefix[i] = '?';
    log_message(LOG_LEVEL_ERROR, "Refusing a %s of %llu bytes (at most %llu): \"%.*s\"...", what,
                static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(max_length), static_cast<int>(n), prefix);
}

// The u64 length prefix of a string or block, refused (logged) when it is past max_length.
bool receive_length(Conn &conn, uint64_t max_length, const char *what, uint64_t *length,
                    bool *too_long) {
    if (too_long)
        *too_long = false;
    if (!receive_n_data(conn, length, sizeof *length))
        return false;
    if (*length > max_length) {
        if (too_long)
            *too_long = true;
        refuse_long(conn, *length, max_length, what);
        return false;
    }
    return true;
}

// Exactly length bytes (plus extra zero bytes at the end) in a new malloc'ed buffer.
uint8_t *receive_body(Conn &conn, uint64_t length, size_t extra) {
    auto *buffer = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(length) + extra));
    if (!buffer)
        return nullptr;
    if (!receive_n_data(conn, buffer, static_cast<size_t>(length))) {
        std::free(buffer);
        return nullptr;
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
    case STATUS_DIRECTORY:
        return "DIRECTORY";
    case STATUS_SYMLINK:
        return "SYMLINK";
    case STATUS_METADATA:
        return "METADATA";
    case STATUS_CHECK_BATCH:
        return "CHECK_BATCH";
    case STATUS_LEFT_OUT:
        return "LEFT_OUT";
    case STATUS_PARTIAL:
        return "PARTIAL";
    case STATUS_RESUME:
        return "RESUME";
    case STATUS_PARTIAL_QUERY:
        return "PARTIAL_QUERY";
    case STATUS_PARTIAL_BASIS:
        return "PARTIAL_BASIS";
    case STATUS_REFUSED:
        return "REFUSED";
    case STATUS_REPORT:
        return "REPORT";
    case STATUS_CHECK_BATCH_SUM:
        return "CHECK_BATCH_SUM";
    case STATUS_SESSION_OPTIONS:
        return "SESSION_OPTIONS";
    case STATUS_SPECIAL:
        return "SPECIAL";
    case STATUS_HARDLINK:
        return "HARDLINK";
    case STATUS_XATTRS:
        return "XATTRS";
    default:
        return "UNKNOWN";
    }
}

void io_set_ssl(SSL *ssl) {
    if (ssl) {
        g_legacy_tls_fd = SSL_get_fd(ssl);
        conn_of(g_legacy_tls_fd).set_tls(ssl);
        return;
    }
    if (g_legacy_tls_fd < 0)
        return;
    if (Conn *conn = conn_find(g_legacy_tls_fd))
        conn->set_tls(nullptr);
    g_legacy_tls_fd = -1;
}

SSL *io_get_ssl() { return conn_single_tls(); }

IoAnswerBound::IoAnswerBound(int fd) : IoAnswerBound(conn_of(fd)) {}

IoAnswerBound::IoAnswerBound(Conn &conn) {
    (void)conn.flush(); // a failure here fails the read that follows too
    io_answer_begin();
}

bool io_input_waiting(int fd) { return conn_of(fd).input_waiting(); }

bool io_peer_sent_more(int fd) { return conn_of(fd).peer_sent_more(); }

void io_handshake_end(int fd) {
    (void)io_handshake_deadline_end(fd);
    // No alarm is pending any more: a TLS connection may take threads of its own.
    if (Conn *conn = conn_find(fd))
        tls_start_socket_threads(conn->tls(), conn->timeout());
}

void io_buffer_connection(int fd) {
    if (Conn *conn = conn_find(fd))
        conn->reset(true);
    else
        (void)conn_open(fd, fd, fd);
}

bool io_flush(int fd) {
    Conn *conn = conn_find(fd);
    return conn ? conn->flush() : true;
}

void io_release(int fd) { conn_close(fd); }

bool send_n_data(Conn &conn, const void *data, size_t data_size) {
    log_message(LOG_LEVEL_DEBUG, "    Sending n Data: %zu", data_size);
    if (!conn.send(data, data_size))
        return false;
    log_message(LOG_LEVEL_DEBUG, "    Send n Data: %zu", data_size);
    return true;
}

bool receive_n_data(Conn &conn, void *data, size_t data_size) {
    log_message(LOG_LEVEL_DEBUG, "    Receiving n Data: %zu", data_size);
    if (!conn.receive(data, data_size))
        return false;
    log_message(LOG_LEVEL_DEBUG, "    Received n Data: %zu", data_size);
    return true;
}

bool send_str(Conn &conn, const char *data) {
    uint64_t length = std::strlen(data);
    if (!send_n_data(conn, &length, sizeof length))
        return false;
    if (!send_n_data(conn, data, static_cast<size_t>(length)))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send String: %s", data);
    return true;
}

char *receive_str(Conn &conn) { return receive_str_max(conn, PROTOCOL_STRING_MAX); }

char *receive_str_max(Conn &conn, size_t max_length, bool *too_long) {
    uint64_t length = 0;
    if (!receive_length(conn, max_length, "string", &length, too_long))
        return nullptr;
    auto *text = reinterpret_cast<char *>(receive_body(conn, length, 1));
    if (text)
        log_message(LOG_LEVEL_DEBUG, "Received String: %s", text);
    return text;
}

Data *receive_data_max(Conn &conn, uint64_t max_size, const char *what, bool *too_long) {
    uint64_t length = 0;
    if (!receive_length(conn, max_size, what, &length, too_long))
        return nullptr;
    uint8_t *buffer = receive_body(conn, length, 1);
    if (!buffer)
        return nullptr;
    return data_create(buffer, static_cast<size_t>(length));
}

bool send_data(Conn &conn, const Data *data) {
    uint64_t size = data->size;
    if (!send_n_data(conn, &size, sizeof size))
        return false;
    if (!send_n_data(conn, data->data, data->size))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send %lld data", static_cast<long long>(size));
    return true;
}

Data *receive_data(Conn &conn) {
    uint64_t size = 0;
    uint8_t *buffer = receive_prefixed(conn, 0, &size);
    if (!buffer)
        return nullptr;
    log_message(LOG_LEVEL_DEBUG, "Received %lld data", static_cast<long long>(size));
    return data_create(buffer, static_cast<size_t>(size));
}

bool send_int(Conn &conn, int data) {
    if (!send_n_data(conn, &data, sizeof data))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send Int: %d", data);
    return true;
}

bool receive_int(Conn &conn, int *data) {
    if (!receive_n_data(conn, data, sizeof *data))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received Int: %d", *data);
    return true;
}

bool send_status(Conn &conn, Status status) {
    if (!send_n_data(conn, &status, sizeof status))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Send Status: %s", status_to_string(status));
    return true;
}

bool receive_status(Conn &conn, Status *status) {
    if (!receive_n_data(conn, status, sizeof *status))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received Status: %s", status_to_string(*status));
    return true;
}

bool send_n_data(int fd, const void *data, size_t data_size) {
    return send_n_data(conn_of(fd), data, data_size);
}
bool receive_n_data(int fd, void *data, size_t data_size) {
    return receive_n_data(conn_of(fd), data, data_size);
}
bool send_str(int fd, const char *data) { return send_str(conn_of(fd), data); }
char *receive_str(int fd) { return receive_str(conn_of(fd)); }
char *receive_str_max(int fd, size_t max_length, bool *too_long) {
    return receive_str_max(conn_of(fd), max_length, too_long);
}
Data *receive_data_max(int fd, uint64_t max_size, const char *what, bool *too_long) {
    return receive_data_max(conn_of(fd), max_size, what, too_long);
}
bool send_data(int fd, const Data *data) { return send_data(conn_of(fd), data); }
Data *receive_data(int fd) { return receive_data(conn_of(fd)); }
bool send_int(int fd, int data) { return send_int(conn_of(fd), data); }
bool receive_int(int fd, int *data) { return receive_int(conn_of(fd), data); }
bool send_status(int fd, Status status) { return send_status(conn_of(fd), status); }
bool receive_status(int fd, Status *status) { return receive_status(conn_of(fd), status); }

PathRead read_path_length(ByteSource *source, uint64_t *length) {
    uint8_t bytes[8];
    if (!source->read(bytes, sizeof bytes))
        return PATH_READ_BROKEN;
    *length = data_load_u64(bytes);
    return *length > PROTOCOL_PATH_MAX ? PATH_READ_TOO_LONG : PATH_READ_OK;
}

PathRead read_path_body(ByteSource *source, uint64_t length, std::string *path) {
    try {
        path->resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        return PATH_READ_BROKEN; // the path was not read to its end
    }
    return length == 0 || source->read(path->data(), path->size()) ? PATH_READ_OK
                                                                   : PATH_READ_BROKEN;
}

PathRead read_path(ByteSource *source, std::string *path, uint64_t *length) {
    uint64_t announced = 0;
    PathRead read = read_path_length(source, &announced);
    if (length)
        *length = announced;
    return read == PATH_READ_OK ? read_path_body(source, announced, path) : read;
}
