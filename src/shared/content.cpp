// The one reader of a sent file's content: opening, reading in pieces, the kernel copy.
#include "shared/content.h"

#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

ContentSource content_memory(const uint8_t *bytes, uint64_t size) {
    return ContentSource{ContentSource::MEMORY, bytes, -1, size};
}

ContentSource content_descriptor(int fd, uint64_t size) {
    return ContentSource{ContentSource::DESCRIPTOR, nullptr, fd, size};
}

namespace {

// Reads the next piece of a descriptor source at offset into buffer. The count read, 0
// at the end of the file, or -1 after printing the read error.
ssize_t read_piece(int fd, uint8_t *buffer, size_t want, uint64_t offset) {
    for (;;) {
        ssize_t n = pread(fd, buffer, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            std::perror("Read unexpected number of bytes from File!");
        return n;
    }
}

ContentRead ended_early(const char *what) {
    log_message(LOG_LEVEL_ERROR, "%s ended before its recorded size", what);
    return CONTENT_ENDED_EARLY;
}

// Hands the pieces of a descriptor source to put(bytes, size), which returns false to
// stop the read (CONTENT_FAILED). read_ahead: the pieces are read on a thread of their
// own while put runs (when that thread can be had).
template <typename Put>
ContentRead read_descriptor(int fd, uint64_t length, const char *what, Put put,
                            bool read_ahead = false) {
    if (length == 0)
        return CONTENT_COMPLETE;
    size_t piece_size = static_cast<size_t>(std::min<uint64_t>(length, CONTENT_PIECE_SIZE));
    std::unique_ptr<uint8_t, FreeDeleter> piece(static_cast<uint8_t *>(std::malloc(piece_size)));
    if (!piece) {
        std::perror("Could not allocate memory for file data");
        return CONTENT_FAILED;
    }
    ReadAhead ahead(fd, length, read_ahead);
    for (uint64_t done = 0; done < length;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece_size, length - done));
        const uint8_t *bytes = piece.get();
        ssize_t n = ahead.running() ? ahead.next(&bytes) : read_piece(fd, piece.get(), want, done);
        if (n < 0 && ahead.running())
            std::perror("Read unexpected number of bytes from File!");
        if (n < 0)
            return CONTENT_FAILED;
        if (n == 0)
            return ended_early(what);
        if (!put(bytes, static_cast<size_t>(n)))
            return CONTENT_FAILED;
        done += static_cast<uint64_t>(n);
    }
    return CONTENT_COMPLETE;
}

} // namespace

ContentRead content_read(const ContentSource &source, uint64_t length, ByteSink *sink,
                         const char *what, bool read_ahead) {
    sink->expect(length);
    if (source.kind == ContentSource::MEMORY) {
        if (length > 0)
            sink->put(source.bytes, static_cast<size_t>(length));
        return sink->refused() ? CONTENT_FAILED : CONTENT_COMPLETE;
    }
    return read_descriptor(
        source.fd, length, what,
        [sink](const uint8_t *bytes, size_t size) {
            sink->put(bytes, size);
            return !sink->refused();
        },
        read_ahead);
}

namespace {

// Fills a buffer of a known size with what the reader hands out.
class FillSink : public ByteSink {
  public:
    explicit FillSink(uint8_t *buffer) : buffer_(buffer) {}
    void put(const uint8_t *bytes, size_t size) override {
        std::copy_n(bytes, size, buffer_ + filled_);
        filled_ += size;
    }

  private:
    uint8_t *buffer_;
    size_t filled_ = 0;
};

// Sends what the reader hands out on a connection, telling on_sent of every piece.
class SendingSink : public ByteSink {
  public:
    SendingSink(Conn &conn, ContentSentFn on_sent) : conn_(conn), on_sent_(on_sent) {}
    void put(const uint8_t *bytes, size_t size) override {
        ok_ = ok_ && send_n_data(conn_, bytes, size);
        if (ok_ && on_sent_ && size > 0)
            on_sent_(size);
    }
    [[nodiscard]] bool refused() const override { return !ok_; }

  private:
    Conn &conn_;
    ContentSentFn on_sent_;
    bool ok_ = true;
};

} // namespace

Data *content_load(const ContentSource &source, uint64_t length, const char *what) {
    auto *bytes =
        length <= SIZE_MAX ? static_cast<uint8_t *>(std::malloc(length ? length : 1)) : nullptr;
    if (!bytes) {
        errno = ENOMEM;
        std::perror("Could not allocate memory for file data");
        return nullptr;
    }
    DataPtr loaded(data_create(bytes, static_cast<size_t>(length))); // frees bytes on failure
    if (!loaded)
        return nullptr;
    FillSink sink(loaded->data);
    if (content_read(source, length, &sink, what) != CONTENT_COMPLETE)
        return nullptr;
    return loaded.release(); // the caller owns the content
}

namespace {

// The kernel copy of length bytes of fd to the connection: past the TLS stream (there is
// none here) and the rate limiter, straight onto the socket.
bool send_by_kernel(int in_fd, uint64_t length, Conn &conn, const char *what,
                    ContentSentFn on_sent) {
    // Everything buffered for this connection must reach the kernel before the kernel
    // copy appends to it.
    if (!conn.flush())
        return false;
    int read_override = -1, write_override = -1;
    io_get_fds(&read_override, &write_override);
    int out_fd = write_override >= 0 ? write_override : conn.out_fd();
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < length) {
        ssize_t n = sendfile(out_fd, in_fd, &offset, length - static_cast<uint64_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("sendfile failed");
            return false;
        }
        if (n == 0)
            return ended_early(what) == CONTENT_COMPLETE;
        conn.count_sent(static_cast<uint64_t>(n));
        if (on_sent)
            on_sent(static_cast<uint64_t>(n));
    }
    return true;
}

} // namespace

bool content_send(const ContentSource &source, uint64_t length, int fd, bool kernel_copy,
                  const char *what, ContentSentFn on_sent) {
    return content_send(source, length, conn_of(fd), kernel_copy, what, on_sent);
}

bool content_send(const ContentSource &source, uint64_t length, Conn &conn, bool kernel_copy,
                  const char *what, ContentSentFn on_sent) {
    if (source.kind == ContentSource::DESCRIPTOR && kernel_copy && !conn.tls())
        return send_by_kernel(source.fd, length, conn, what, on_sent);
    // Through the connection's own writes (the TLS stream, the rate limiter), in the
    // pieces of the one reader. Over TLS a large content is read on a thread of its own,
    // beside the encryption.
    SendingSink sink(conn, on_sent);
    bool read_ahead = source.kind == ContentSource::DESCRIPTOR && length >= READ_AHEAD_MIN_SIZE &&
                      read_ahead_pays(conn);
    return content_read(source, length, &sink, what, read_ahead) == CONTENT_COMPLETE;
}
