#include "shared/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;
} // namespace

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

bool mkdir_r(const char *path) {
    if (!path)
        return false;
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
    for (char *part = strtok_r(copy.get(), "/", &save); part; part = strtok_r(nullptr, "/", &save)) {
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

bool path_is_confined(const char *path) {
    if (!path)
        return false;
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        const char *end = p;
        while (*end && *end != '/')
            end++;
        if (end - p == 2 && p[0] == '.' && p[1] == '.')
            return false;
        p = end;
    }
    return true;
}
