// file_test_util: helpers of the file-transfer tests: a temporary directory removed with
// its contents, whole-file read and write, hex byte strings, and a connected socket pair.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

struct File;
struct FileMetadata;

namespace file_test {

// A fresh directory under /tmp, removed with everything in it when the object ends.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Removes path and everything beneath it; no error if it is missing.
void remove_tree(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
// Content of path, or an empty string with *ok false when it cannot be read.
std::string read_file(const std::string &path, bool *ok = nullptr);
bool exists(const std::string &path);
// Every entry beneath dir (relative paths, sorted), directories with a trailing "/".
std::vector<std::string> list_tree(const std::string &dir);

// A File whose data is content held in memory (with a copy of meta when given), as the
// scanner would have read it; null when it cannot be made. Free it with file_destroy.
File *memory_file(const std::string &path, const std::string &content,
                  const FileMetadata *meta = nullptr);

// "01 00 ff" -> bytes; spaces are ignored.
std::vector<uint8_t> hex(const std::string &text);

// A connected AF_UNIX stream pair; both ends are closed when the object ends.
class SocketPair {
  public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    int a() const { return fds_[0]; }
    int b() const { return fds_[1]; }
    // Closes one end early (to make the other end see the end of the stream).
    void close_a();
    void close_b();

  private:
    int fds_[2] = {-1, -1};
};

// A connected AF_UNIX pair (SOCK_STREAM or SOCK_SEQPACKET) for tests of the framed I/O:
// the I/O buffers of both ends are released before the ends are closed.
struct IoPair {
    int a = -1, b = -1;
    explicit IoPair(int type = SOCK_STREAM);
    ~IoPair();
    IoPair(const IoPair &) = delete;
    IoPair &operator=(const IoPair &) = delete;
};

// Writes every byte to fd directly (no protocol buffering); false on failure.
bool write_raw(int fd, const void *data, size_t size);
inline bool write_raw(int fd, const std::vector<uint8_t> &bytes) {
    return write_raw(fd, bytes.data(), bytes.size());
}
// Reads until the peer closes (or max bytes), directly from fd.
std::vector<uint8_t> read_all(int fd, size_t max = SIZE_MAX);
// Exactly n bytes directly from fd; fewer when the peer closes first or nothing comes for
// timeout_ms.
std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms = 10000);

} // namespace file_test
