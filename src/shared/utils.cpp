// String, path and pattern helpers.
#include "shared/utils.h"

#include "shared/data.h"
#include "shared/temporary.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

ssize_t pread_full(int fd, void *buffer, size_t size, uint64_t offset) {
    auto *bytes = static_cast<char *>(buffer);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_at(int fd, const void *data, size_t size, uint64_t offset) {
    const auto *bytes = static_cast<const char *>(data);
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int open_scratch_file() {
    const char *dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return -1;
    int fd = open_scratch_file_in(dir_fd);
    int error_number = errno;
    close(dir_fd);
    errno = error_number;
    return fd;
}

int open_scratch_file_in(int dir_fd) {
    int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name;
    int slot = -1;
    if (!temporary_make(dir_fd, "corvane-scratch", &name, &slot, [&] {
            fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
            return fd >= 0;
        }))
        return -1;
    (void)unlinkat(dir_fd, name.c_str(), 0);
    temporary_release(slot);
    return fd;
}

char *str_dup(const char *string) {
    if (!string)
        return nullptr;
    size_t length = std::strlen(string);
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, string, length + 1);
    return copy;
}

char *path_cat(const char *path1, const char *path2) {
    if (!path1 || !*path1)
        return str_dup(path2);
    if (!path2 || !*path2)
        return str_dup(path1);
    size_t len1 = std::strlen(path1);
    size_t len2 = std::strlen(path2);
    if (path1[len1 - 1] == '/')
        len1--;
    if (path2[0] == '/') {
        path2++;
        len2--;
    }
    auto *out = static_cast<char *>(std::malloc(len1 + 1 + len2 + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, path1, len1);
    out[len1] = '/';
    std::memcpy(out + len1 + 1, path2, len2);
    out[len1 + 1 + len2] = '\0';
    return out;
}

namespace {

// Creates the directory path (length bytes of it, no trailing "/") and its missing
// parents from the bottom up: one mkdir when only the last level is missing. Returns 1
// when the directory exists afterwards, 0 when a level failed in a way that the
// top-down walk must judge (and report), -1 when memory ran out.
int mkdir_bottom_up(std::string &path, int depth) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return 1;
    if (errno != ENOENT || depth > 4096)
        return 0;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    size_t parent_end = path.find_last_not_of('/', slash);
    if (parent_end == std::string::npos)
        return 0;
    std::string child = path.substr(parent_end + 1);
    path.resize(parent_end + 1);
    int made = mkdir_bottom_up(path, depth + 1);
    path += child;
    if (made != 1)
        return made;
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? 1 : 0;
}

// Every prefix of path in turn: stat, and mkdir when it is missing.
bool mkdir_top_down(const char *path);

} // namespace

bool mkdir_r(const char *path) {
    if (!path)
        return false;
    // The usual case costs one mkdir per missing level and nothing per existing one; a
    // path the bottom-up form cannot settle is walked level by level as always, which
    // gives the same directories and the same message.
    try {
        std::string dir(path);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (!dir.empty() && dir != "/" && mkdir_bottom_up(dir, 0) == 1)
            return true;
    } catch (const std::bad_alloc &) {
    }
    return mkdir_top_down(path);
}

namespace {

bool mkdir_top_down(const char *path) {
    size_t length = std::strlen(path);
    CharPtr copy(str_dup(path));
    // Each component is followed by a "/" that replaces at least one separator or the
    // terminator, so the prefix never outgrows the path plus one byte.
    CharPtr build(static_cast<char *>(std::malloc(length + 2)));
    if (!copy || !build)
        return false;
    size_t used = 0;
    if (path[0] == '/')
        build.get()[used++] = '/';
    build.get()[used] = '\0';

    char *save = nullptr;
    for (char *part = strtok_r(copy.get(), "/", &save); part;
         part = strtok_r(nullptr, "/", &save)) {
        size_t part_len = std::strlen(part);
        std::memcpy(build.get() + used, part, part_len);
        used += part_len;
        build.get()[used++] = '/';
        build.get()[used] = '\0';
        struct stat st;
        if (stat(build.get(), &st) != 0 && mkdir(build.get(), 0755) != 0 && errno != EEXIST) {
            std::perror("Could not create directory");
            return false;
        }
    }
    return true;
}

} // namespace

bool path_next_component(const char **cursor, const char **start, size_t *length) {
    const char *p = *cursor;
    while (*p == '/')
        p++;
    const char *end = p;
    while (*end && *end != '/')
        end++;
    *cursor = end;
    *start = p;
    *length = static_cast<size_t>(end - p);
    return end != p;
}

bool path_is_confined(const char *path) {
    if (!path)
        return false;
    const char *start = nullptr;
    size_t length = 0;
    for (const char *p = path; path_next_component(&p, &start, &length);)
        if (length == 2 && start[0] == '.' && start[1] == '.')
            return false;
    return true;
}

// Name patterns.

namespace {

// Matches pattern[pi..] against str[si..]; memo caches failures (1) per position pair so
// that patterns with many "*" stay linear in the product of both lengths.
bool glob_match_at(const char *pattern, size_t plen, const char *str, size_t slen, size_t pi,
                   size_t si, std::vector<uint8_t> &memo) {
    uint8_t &seen = memo[pi * (slen + 1) + si];
    if (seen)
        return false;
    while (pi < plen) {
        char pc = pattern[pi];
        if (pc == '*') {
            pi++;
            size_t k = si;
            for (; k < slen && str[k] != '/'; k++)
                if (glob_match_at(pattern, plen, str, slen, pi, k, memo))
                    return true;
            si = k;
            continue;
        }
        if (si >= slen)
            break;
        if (pc == '?') {
            if (str[si] == '/')
                break;
        } else if (pc != str[si]) {
            break;
        }
        pi++;
        si++;
    }
    if (pi == plen && si == slen)
        return true;
    seen = 1;
    return false;
}

} // namespace

bool glob_match(const char *pattern, const char *str) {
    if (!pattern || !str)
        return false;
    size_t plen = std::strlen(pattern);
    size_t slen = std::strlen(str);
    try {
        std::vector<uint8_t> memo((plen + 1) * (slen + 1), 0);
        return glob_match_at(pattern, plen, str, slen, 0, 0, memo);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
