/*
 * Gives tests plain ways to put bytes somewhere and get them back: whole files on disk, directory
 * listings, File objects filled from memory, and raw descriptor traffic. The functions share no
 * state and report trouble through their return value: false, null or a shorter result. The
 * descriptor loops resume after EINTR and after partial transfers, so callers need not loop
 * themselves.
 */
#include "support/file_test_util.h"

#include "shared/file.h"
#include "shared/metadata.h"
#include "shared/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_test {

bool write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<bool>(out);
}

std::string read_file(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = static_cast<bool>(in);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static void list_into(const std::string &dir, const std::string &rel,
                      std::vector<std::string> &out) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = dir + "/" + name;
        struct stat st;
        // Because lstat does not follow links, a link to a directory is listed as a plain entry
        // and never entered, which keeps link cycles from recursing forever.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            out.push_back(rel + name + "/");
            // Carries the path down as a prefix: file b in directory a yields "a/" and then "a/b".
            list_into(full, rel + name + "/", out);
        } else {
            out.push_back(rel + name);
        }
    }
    closedir(d);
}

std::vector<std::string> list_tree(const std::string &dir) {
    std::vector<std::string> out;
    list_into(dir, "", out);
    // readdir gives no fixed order, so sorting makes lists comparable. The order is by bytes:
    // "a.txt" comes before "a/".
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    // Takes digits in pairs, so "01 00 ff" becomes 0100ff and then 1, 0, 255; a lone last digit is
    // ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

File *memory_file(const std::string &path, const std::string &content, const FileMetadata *meta) {
    File *f = file_create(path.c_str());
    if (!f)
        return nullptr;
    // The extra byte keeps the request above zero for empty content, where malloc(0) may return
    // null and look like a failure.
    auto *bytes = static_cast<uint8_t *>(std::malloc(content.size() + 1));
    if (!bytes) {
        file_destroy(f);
        return nullptr;
    }
    std::memcpy(bytes, content.data(), content.size());
    file_content_set_memory(f, data_create(bytes, content.size()));
    f->size = content.size();
    if (meta)
        f->metadata = new FileMetadata(*meta);
    return f;
}

bool write_raw(int fd, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write may accept only part of the data, so the rest is offered again from where it
        // stopped.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> read_all(int fd, size_t max) {
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    while (out.size() < max) {
        // Capping each read leaves bytes beyond max in the descriptor for a later reader.
        size_t want = std::min(sizeof buf, max - out.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms) {
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
        pollfd p = {fd, POLLIN, 0};
        // The time limit restarts for each chunk, so a slow but steady peer can take longer than
        // timeout_ms in total.
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t r = read(fd, out.data() + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += static_cast<size_t>(r);
    }
    // Cuts off the zero bytes that were never filled, so the size tells the caller how much
    // arrived.
    out.resize(done);
    return out;
}

} // namespace file_test
