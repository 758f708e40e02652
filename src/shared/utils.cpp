#include "shared/utils.h"

#include "shared/array_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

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

// Removal of extras.

namespace {

using ManifestSet = std::unordered_set<std::string_view>;

void delete_extras_walk_set(const char *abs_path, const char *rel_path, const ManifestSet &keep) {
    std::vector<std::string> names;
    {
        DIR *dir = opendir(abs_path);
        if (!dir)
            return;
        // The names are read first and the stream closed before anything is removed or
        // descended into, so deep trees hold one open directory at a time.
        try {
            while (struct dirent *entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                names.emplace_back(entry->d_name);
            }
        } catch (const std::bad_alloc &) {
            closedir(dir);
            return; // an unread listing deletes nothing
        }
        closedir(dir);
    }
    for (const std::string &name : names) {
        CharPtr abs(path_cat(abs_path, name.c_str()));
        CharPtr rel(path_cat(rel_path, name.c_str()));
        if (!abs || !rel)
            continue;
        struct stat st;
        // lstat: a symbolic link is judged as itself, never followed out of the root.
        if (lstat(abs.get(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            delete_extras_walk_set(abs.get(), rel.get(), keep);
            continue;
        }
        if (keep.count(std::string_view(rel.get())))
            continue;
        if (unlink(abs.get()) == 0)
            std::fprintf(stderr, "  Deleted: %s\n", rel.get());
    }
    rmdir(abs_path);
}

} // namespace

void delete_extras_walk(const char *abs_path, const char *rel_path, const ArrayList *manifest) {
    if (!abs_path || !rel_path || !manifest)
        return;
    try {
        ManifestSet keep;
        keep.reserve(static_cast<size_t>(manifest->size));
        for (int i = 0; i < manifest->size; i++)
            if (manifest->items[i])
                keep.emplace(static_cast<const char *>(manifest->items[i]));
        delete_extras_walk_set(abs_path, rel_path, keep);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "Not enough memory for the manifest; nothing deleted\n");
    }
}

void delete_extras(const char *dest_root, const ArrayList *manifest) {
    delete_extras_walk(dest_root, "", manifest);
}
