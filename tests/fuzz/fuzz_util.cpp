/*
 * Carves parameters out of fuzz input, builds, snapshots and removes directory trees, and runs a
 * receiving session against a scripted peer. serve_stream joins the stream parts: it counts
 * descriptors, starts a StreamFeeder on the bytes, reads the Config from the tested end, serves
 * the session, tears everything down and counts again. Tree helpers report trouble through their
 * return value or ignore it, while the check helpers end in fail(), which aborts the process.
 */
#include "fuzz_util.h"

#include "server/server.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/receive_pipeline.h"
#include "shared/utils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fuzz {

void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    // abort() raises SIGABRT, which libFuzzer reports as a crash along with the input. Destructors
    // do not run, so a TempTree alive at this point stays on disk.
    std::abort();
}

uint8_t Input::u8() {
    if (remaining == 0)
        return 0;
    remaining--;
    return *pos++;
}

uint32_t Input::u32() {
    uint32_t v = 0;
    // Little-endian, one u8() per step: the bytes 01 02 00 00 give 0x0201 = 513, and so does an
    // input that ends after 01 02.
    for (int i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
}

// *out points into the input itself, not at a copy, so it lives only as long as the fuzzer's
// buffer. With 3 bytes left, take(10) returns 3 and pos stops exactly at the end.
size_t Input::take(size_t n, const uint8_t **out) {
    if (n > remaining)
        n = remaining;
    *out = pos;
    pos += n;
    remaining -= n;
    return n;
}

void init_once() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // With the signal ignored, writing to a closed socket fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // FUZZ_LOG_DEBUG=1 shows what the code under test does with an input.
    set_log_level(std::getenv("FUZZ_LOG_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR);
}

TempTree::TempTree() {
    // Memory-backed when the machine has it: the tree is rebuilt for every input.
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string templ = std::string(base) + "/corvane-fuzz-XXXXXX";
        // mkdtemp fills in the X's in place, so templ then holds the real name. If both bases
        // fail, path_ stays empty, which ok() reports and the destructor relies on.
        if (mkdtemp(templ.data())) {
            path_ = templ;
            return;
        }
    }
}

TempTree::~TempTree() {
    if (!path_.empty())
        remove_tree(path_);
}

int count_open_fds() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        // The descriptor opendir itself holds is counted too. It is there in every count, so it
        // cancels out when two are compared.
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                count++;
        closedir(dir);
    }
    return count;
}

void check_fds(int before, const char *what) {
    const int after = count_open_fds();
    if (after != before)
        fail("descriptors left open", std::string(what) + ": " + std::to_string(before) +
                                          " before, " + std::to_string(after) + " after");
}

void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // Directories the code under test made unreadable are opened up first.
        chmod(path.c_str(), 0700);
        // Names are collected and the directory closed before recursing, so nothing is removed
        // under a running readdir and depth costs no descriptors.
        std::vector<std::string> names;
        if (DIR *dir = opendir(path.c_str())) {
            while (struct dirent *e = readdir(dir))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            closedir(dir);
        }
        for (const std::string &name : names)
            remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool write_file(const std::string &path, const std::string &content) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first in the expression so the file is closed even after a short write;
    // buffered data may also fail only here, at the flush.
    return std::fclose(f) == 0 && ok;
}

bool make_dirs(const std::string &path) {
    // Starting at 1 keeps the leading "/" of an absolute path from yielding an empty prefix. "a/b"
    // makes "a", then "a/b"; existing ones pass through EEXIST.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string prefix = path.substr(0, i);
            if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

std::string pattern_content(size_t size, unsigned seed) {
    std::string s(size, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < size; i++) {
        // Unsigned arithmetic wraps, so the sequence depends on the seed alone and a shorter size
        // gives a prefix of a longer one. Seed 1 first gives x = 0x41C67EA6, and bits 16 to 23
        // make the byte 0xC6; the lowest bits of such a generator repeat too soon to be useful.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

static bool put_old(const std::string &path, const std::string &content) {
    if (!write_file(path, content))
        return false;
    // Set after the write, which would itself move the modification time.
    struct timespec times[2] = {{OLD_MTIME, 0}, {OLD_MTIME, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool build_receiver_tree(const TempTree &tree) {
    std::string root = tree.sub(RECEIVER_ROOT);
    // The order matters: write_file creates no parents, and d1 exists for d1/beside only because
    // root + "/sub" was made before it.
    return make_dirs(tree.sub("outside/dir")) && make_dirs(root + "/sub") &&
           write_file(tree.sub("outside/secret"), "outside the root") &&
           write_file(tree.sub("outside/dir/x"), "x") &&
           write_file(tree.sub("d1/beside"), "beside the root") &&
           put_old(root + "/old.bin", pattern_content(20000, 1)) &&
           put_old(root + "/small.txt", "hello") &&
           put_old(root + "/sub/inner.bin", pattern_content(40000, 2));
}

static void snapshot_into(const std::string &abs, const std::string &rel, const std::string &skip,
                          bool with_mtime, Snapshot *out) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(abs.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    for (const std::string &name : names) {
        std::string child_abs = abs + "/" + name;
        std::string child_rel = rel.empty() ? name : rel + "/" + name;
        // Skipping before the recursion leaves out the entry and everything beneath it.
        if (!skip.empty() && child_rel == skip)
            continue;
        struct stat st;
        if (lstat(child_abs.c_str(), &st) != 0) {
            (*out)[child_rel] = "?";
            continue;
        }
        char mode[32];
        std::snprintf(mode, sizeof mode, " %o", static_cast<unsigned>(st.st_mode));
        if (S_ISDIR(st.st_mode)) {
            (*out)[child_rel] = std::string("dir") + mode;
            snapshot_into(child_abs, child_rel, skip, with_mtime, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink adds no terminating NUL, so the string is built from n; a failure records
            // an empty target.
            ssize_t n = readlink(child_abs.c_str(), target, sizeof target);
            (*out)[child_rel] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            std::string content;
            if (FILE *f = std::fopen(child_abs.c_str(), "rb")) {
                char buf[4096];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                    content.append(buf, n);
                std::fclose(f);
            }
            char extra[64] = "";
            if (with_mtime)
                std::snprintf(extra, sizeof extra, " mtime %lld",
                              static_cast<long long>(st.st_mtime));
            (*out)[child_rel] = std::string("file") + mode + extra + " " + content;
        }
    }
}

Snapshot snapshot(const std::string &dir, const std::string &skip, bool with_mtime) {
    Snapshot out;
    snapshot_into(dir, "", skip, with_mtime, &out);
    return out;
}

// The first pass finds removals and changes, so the second needs to look only for new paths. A
// creation is therefore named only when nothing was removed or changed.
std::string snapshot_diff(const Snapshot &before, const Snapshot &after) {
    for (const auto &[path, what] : before) {
        auto it = after.find(path);
        if (it == after.end())
            return "removed: " + path;
        if (it->second != what)
            return "changed: " + path;
    }
    for (const auto &[path, what] : after)
        if (!before.count(path))
            return "created: " + path;
    return "";
}

StreamFeeder::StreamFeeder(const uint8_t *data, size_t size) : data_(data), size_(size) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    // The thread starts before SIGALRM is blocked below because a new thread inherits its
    // creator's mask. It reads data_ without copying, so the bytes must outlive finish().
    thread_ = std::thread([this] { run(); });
    // libFuzzer's timeout alarm (SIGALRM, whose handler does not restart calls) is left
    // to the peer thread, which retries its calls, while the code under test runs here
    // and in the threads it starts.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    masked_ = pthread_sigmask(SIG_BLOCK, &alarm, &saved_mask_) == 0;
}

StreamFeeder::~StreamFeeder() { finish(); }

// Closing the tested end makes run() see the end of the stream and return; only after the join may
// its own descriptor be closed. Each step resets its state, so the destructor can call this again.
// The signal mask belongs to a thread, so this must run on the one that constructed the object.
void StreamFeeder::finish() {
    if (fds_[0] >= 0) {
        close(fds_[0]);
        fds_[0] = -1;
    }
    if (thread_.joinable())
        thread_.join();
    if (masked_) {
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
        masked_ = false;
    }
    if (fds_[1] >= 0) {
        close(fds_[1]);
        fds_[1] = -1;
    }
}

void StreamFeeder::run() {
    int fd = fds_[1];
    size_t sent = 0;
    bool write_open = true;
    if (size_ == 0) {
        // The loop half-closes after sending the last byte; with no bytes to send, it has to
        // happen here.
        shutdown(fd, SHUT_WR);
        write_open = false;
    }
    char sink[65536];
    for (;;) {
        // POLLOUT is requested only while bytes remain, since an idle socket is almost always
        // writable and poll would spin.
        struct pollfd p = {fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            // Draining replies keeps the tested side from blocking on a full buffer, and
            // MSG_DONTWAIT keeps this thread from getting stuck in either direction.
            ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return; // the tested end is closed
        }
        if (write_open && (p.revents & POLLOUT)) {
            // A send may be partial: if 4 of 10 bytes are accepted, the next round sends 6 from
            // data_ + 4.
            ssize_t n = send(fd, data_ + sent, size_ - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                write_open = false;
            if (sent == size_ || !write_open) {
                shutdown(fd, SHUT_WR);
                write_open = false;
            }
        }
    }
}

int serve_stream(const uint8_t *data, size_t size, const std::string &root, int threads) {
    // Counted before the feeder opens its socket pair, so both ends must be closed again by the
    // final check.
    const int fds_before = count_open_fds();
    StreamFeeder feeder(data, size);
    if (!feeder.ok())
        fail("socketpair");
    const int fd = feeder.fd();
    io_buffer_connection(fd);
    ConfigPtr config(config_receive(fd));
    int result = -2;
    if (config) {
        char *root_copy = str_dup(root.c_str());
        if (!root_copy)
            fail("out of memory");
        std::free(config->receive_root_directory);
        config->receive_root_directory = root_copy;
        config->save_to_disk = true;
        if (threads >= 0)
            config->use_multithreading = threads == 1;
        // release() leaves config empty, so the reset() below frees the Config only on the other
        // paths.
        if (config->use_multithreading)
            result = pipeline_receiver_serve(config.release(), fd); // takes over the Config
        else
            result = receive_files(config.get(), fd);
    }
    config.reset();
    // Must precede finish(), which closes fd, while the number still names this connection.
    // finish() in turn must precede the count, as it closes both ends.
    io_release(fd);
    feeder.finish();
    check_fds(fds_before, "the session");
    return result;
}

} // namespace fuzz
