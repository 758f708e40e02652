// file_test_util: helpers of the file-transfer tests: whole-file read and write, hex byte
// strings, raw reads and writes of a descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

struct File;
struct FileMetadata;

namespace file_test {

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
