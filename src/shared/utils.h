// utils: small string and path helpers used across the system, and the owner of a
// descriptor. Strings returned here are malloc'ed, belong to the caller and are released
// with free.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

// Owns one descriptor (-1: none); closing keeps errno as it was.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Reads up to size bytes of fd at offset, again after short reads and EINTR: the count
// read, short only where the file ends, or -1 with errno set.
[[nodiscard]] ssize_t pread_full(int fd, void *buffer, size_t size, uint64_t offset);
// Writes all size bytes of data to fd at offset, again after short writes and EINTR.
// False with errno set (ENOSPC when the file takes no more bytes).
[[nodiscard]] bool write_at(int fd, const void *data, size_t size, uint64_t offset);
// Writes size bytes to fd, going on after short writes. False with errno set (EIO for a
// write that made no progress).
[[nodiscard]] bool write_all(int fd, const uint8_t *data, size_t size);

// A scratch file of this process that no other can open: unnamed in $TMPDIR (else /tmp),
// or, where the file system has no unnamed files, named and removed at once. Read and
// write, closed on exec; -1 with errno set when none can be made.
[[nodiscard]] int open_scratch_file();
// The same in the directory open as dir_fd (an O_PATH descriptor will do), so that the
// scratch file takes its room from that directory's file system. The named form is a
// temporary name of shared/temporary (".corvane-scratch.corvane-tmp.<pid>...") made with
// O_EXCL and removed at once.
[[nodiscard]] int open_scratch_file_in(int dir_fd);

// A new copy of string, or null for null (or when memory runs out).
[[nodiscard]] char *str_dup(const char *string);

// Joins two paths with exactly one "/" between them: one trailing "/" is dropped from
// path1 and one leading "/" from path2. A null or empty side gives a copy of the other;
// both null gives null. An absolute path2 therefore lands beneath path1.
[[nodiscard]] char *path_cat(const char *path1, const char *path2);

// Creates every directory of path that is missing (mode 0755 less the umask). True when
// each prefix exists afterwards; prints "Could not create directory" with the system
// error text on failure.
[[nodiscard]] bool mkdir_r(const char *path);

// Steps *cursor along a path to its next component (the text between "/" separators,
// never empty): sets *start and *length and returns true, or returns false at the end.
[[nodiscard]] bool path_next_component(const char **cursor, const char **start, size_t *length);

// True when a path received from a peer stays beneath the directory it is joined to:
// no component of it is "..". Absolute paths are fine (path_cat puts them beneath the
// root); null is not.
[[nodiscard]] bool path_is_confined(const char *path);

// Name patterns.
// True when str as a whole matches pattern: "*" is any run of characters without "/",
// "?" one character other than "/", every other character itself (case-sensitive).
[[nodiscard]] bool glob_match(const char *pattern, const char *str);
