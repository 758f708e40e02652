// Trusted sessions, the owners and set-ID bits an untrusted one leaves out, and the record
// of the entries a session made.
#include "shared/trust.h"

#include "shared/beneath.h"
#include "shared/data.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// One entry: device, inode and birth time (0 where the file system keeps none).
struct OwnKey {
    uint64_t dev;
    uint64_t ino;
    uint64_t birth;
    bool operator==(const OwnKey &other) const {
        return dev == other.dev && ino == other.ino && birth == other.birth;
    }
    bool operator<(const OwnKey &other) const {
        if (dev != other.dev)
            return dev < other.dev;
        if (ino != other.ino)
            return ino < other.ino;
        return birth < other.birth;
    }
};

struct OwnKeyHash {
    size_t operator()(const OwnKey &k) const {
        uint64_t h = k.ino * 0x9e3779b97f4a7c15ull ^ k.dev * 0xc2b2ae3d27d4eb4full ^ k.birth;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

constexpr size_t KEY_BYTES = sizeof(uint64_t) * 3;

// An unnamed temporary file for a run: in the receive root where it can be made (beside
// the received data, on its file system), else in the temporary directory. -1 on failure.
int open_run_file(const std::string &root) {
    constexpr int flags = O_TMPFILE | O_RDWR | O_CLOEXEC;
    if (!root.empty()) {
        UniqueFd dir(beneath_open_root(root.c_str(), false));
        if (dir.ok()) {
            int fd = openat(dir.get(), ".", flags, 0600);
            if (fd >= 0)
                return fd;
        }
    }
    const char *tmp = std::getenv("TMPDIR");
    int fd = tmp && *tmp ? open(tmp, flags, 0600) : -1;
    return fd >= 0 ? fd : open("/tmp", flags, 0600);
}

bool write_bytes(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void key_store(const OwnKey &k, uint8_t *out) {
    data_store_u64(out, k.dev);
    data_store_u64(out + 8, k.ino);
    data_store_u64(out + 16, k.birth);
}

OwnKey key_load(const uint8_t *in) {
    return OwnKey{data_load_u64(in), data_load_u64(in + 8), data_load_u64(in + 16)};
}

// A sorted run of keys in an unnamed temporary file.
struct Run {
    UniqueFd fd;
    uint64_t count = 0;
};

// Reads the keys of a run in order, a buffer at a time.
class RunReader {
  public:
    explicit RunReader(const Run &run) : run_(run) {}
    // The next key into *out; false at the end or on a read error (*failed then set).
    bool next(OwnKey *out, bool *failed) {
        if (index_ == run_.count)
            return false;
        if (pos_ == fill_) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(run_.count - index_, PIECE));
            if (!read_at(want))
                return *failed = true, false;
            pos_ = 0;
            fill_ = want;
        }
        *out = key_load(buffer_ + pos_ * KEY_BYTES);
        pos_++;
        index_++;
        return true;
    }

  private:
    static constexpr size_t PIECE = 2048;
    bool read_at(size_t keys) {
        size_t bytes = keys * KEY_BYTES, done = 0;
        off_t offset = static_cast<off_t>(index_ * KEY_BYTES);
        while (done < bytes) {
            ssize_t n = pread(run_.fd.get(), buffer_ + done, bytes - done,
                              offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    const Run &run_;
    uint64_t index_ = 0;
    size_t pos_ = 0, fill_ = 0;
    uint8_t buffer_[PIECE * KEY_BYTES];
};

// Appends keys to a run's file, a buffer at a time.
class RunWriter {
  public:
    explicit RunWriter(Run *run) : run_(run) {}
    bool put(const OwnKey &k) {
        key_store(k, buffer_ + fill_ * KEY_BYTES);
        run_->count++;
        return ++fill_ < PIECE || flush();
    }
    bool flush() {
        bool ok = write_bytes(run_->fd.get(), buffer_, fill_ * KEY_BYTES);
        fill_ = 0;
        return ok;
    }

  private:
    static constexpr size_t PIECE = 2048;
    Run *run_;
    size_t fill_ = 0;
    uint8_t buffer_[PIECE * KEY_BYTES];
};

// The entries of this session: a set in memory, then sorted runs on disk whose counts
// at most double from one to the next older one.
class OwnEntries {
  public:
    void reset(const char *receive_root, size_t memory_entries) {
        std::lock_guard<std::mutex> lock(mutex_);
        memory_limit_ = memory_entries > 0 ? memory_entries : 1;
        memory_.clear();
        runs_.clear();
        root_ = receive_root ? receive_root : "";
        spill_failed_ = false;
    }

    void add(const OwnKey &k) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A note that cannot be kept only means that the entry's metadata is left alone.
        if (spill_failed_ && memory_.size() >= memory_limit_)
            return;
        try {
            memory_.insert(k);
            if (memory_.size() >= memory_limit_ && !spill()) {
                spill_failed_ = true;
                log_message(LOG_LEVEL_WARNING,
                            "Could not keep the record of this session's entries on disk: "
                            "the metadata of its later entries is left as saved");
            }
        } catch (const std::bad_alloc &) {
            return; // not noted: as above
        }
    }

    bool contains(const OwnKey &k) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (memory_.count(k))
            return true;
        for (const Run &run : runs_)
            if (run_contains(run, k))
                return true;
        return false;
    }

  private:
    // The memory set becomes the newest run; runs of like size are merged. False when the
    // run could not be written (the set then stays in memory).
    bool spill() {
        std::vector<OwnKey> sorted(memory_.begin(), memory_.end());
        std::sort(sorted.begin(), sorted.end());
        Run run;
        run.fd.reset(open_run_file(root_));
        if (!run.fd.ok())
            return false;
        {
            auto writer = std::make_unique<RunWriter>(&run);
            for (const OwnKey &k : sorted)
                if (!writer->put(k))
                    return false;
            if (!writer->flush())
                return false;
        }
        memory_.clear();
        runs_.push_back(std::move(run));
        while (runs_.size() >= 2 && runs_[runs_.size() - 2].count <= runs_.back().count) {
            Run merged;
            if (!merge(runs_[runs_.size() - 2], runs_.back(), &merged))
                break; // both runs stay: lookups still see every key
            runs_.pop_back();
            runs_.back() = std::move(merged);
        }
        return true;
    }

    bool merge(const Run &a, const Run &b, Run *out) {
        out->fd.reset(open_run_file(root_));
        if (!out->fd.ok())
            return false;
        auto ra = std::make_unique<RunReader>(a);
        auto rb = std::make_unique<RunReader>(b);
        auto writer = std::make_unique<RunWriter>(out);
        bool failed = false;
        OwnKey ka{}, kb{};
        bool has_a = ra->next(&ka, &failed), has_b = rb->next(&kb, &failed);
        while (!failed && (has_a || has_b)) {
            bool take_a = has_a && (!has_b || ka < kb);
            if (!writer->put(take_a ? ka : kb))
                return false;
            if (take_a)
                has_a = ra->next(&ka, &failed);
            else
                has_b = rb->next(&kb, &failed);
        }
        return !failed && writer->flush();
    }

    static bool run_contains(const Run &run, const OwnKey &k) {
        uint64_t low = 0, high = run.count;
        while (low < high) {
            uint64_t mid = low + (high - low) / 2;
            uint8_t bytes[KEY_BYTES];
            if (pread(run.fd.get(), bytes, KEY_BYTES, static_cast<off_t>(mid * KEY_BYTES)) !=
                static_cast<ssize_t>(KEY_BYTES))
                return false;
            OwnKey at = key_load(bytes);
            if (at == k)
                return true;
            if (at < k)
                low = mid + 1;
            else
                high = mid;
        }
        return false;
    }

    std::mutex mutex_;
    std::unordered_set<OwnKey, OwnKeyHash> memory_;
    std::vector<Run> runs_;
    std::string root_;
    size_t memory_limit_ = TRUST_OWN_MEMORY_ENTRIES;
    bool spill_failed_ = false; // notes beyond the memory limit are dropped
};

std::atomic<bool> g_all_clients{false};
std::atomic<bool> g_trusted{true};
std::atomic<bool> g_left_out_logged{false};
std::atomic<bool> g_note_always{false};

// Whether an entry made or saved now is noted.
bool noting() { return !g_trusted.load() || g_note_always.load(); }

OwnEntries &own_entries() {
    static OwnEntries *entries = new OwnEntries; // lives as long as the process
    return *entries;
}

bool running_as_root() {
    static const bool root = geteuid() == 0;
    return root;
}

// The key of the entry name of dir_fd (AT_EMPTY_PATH with "": dir_fd itself), or false.
bool key_of(int dir_fd, const char *name, int flags, OwnKey *out) {
    struct statx sx {};
    if (statx(dir_fd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &sx) != 0)
        return false;
    out->dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    out->ino = sx.stx_ino;
    out->birth =
        (sx.stx_mask & STATX_BTIME)
            ? static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec
            : 0;
    return true;
}

// True when fd is an IPv4 or IPv6 socket.
bool network_socket(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
        return true; // a socket that says nothing of itself is not taken for a local one
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

void log_left_out(const char *what, const char *path) {
    if (g_left_out_logged.exchange(true))
        return;
    log_message(LOG_LEVEL_WARNING,
                "This session's client is not authenticated: received files keep this "
                "server's owner and no set-user-ID or set-group-ID bit (first left out: %s of "
                "%s)",
                what, path ? path : "");
}

} // namespace

void trust_set_all_clients(bool all) { g_all_clients.store(all); }

void trust_session_set(bool trusted, const char *receive_root, size_t memory_entries) {
    g_trusted.store(trusted);
    g_left_out_logged.store(false);
    g_note_always.store(false);
    own_entries().reset(receive_root, memory_entries);
}

void trust_session_begin(int fd, const char *receive_root) {
    bool trusted = g_all_clients.load();
    const char *why = "every client is trusted (--trust-all-clients)";
    int read_fd = -1, write_fd = -1;
    io_get_fds(&read_fd, &write_fd);
    if (trusted) {
    } else if (SSL *ssl = conn_of(fd).tls()) {
        trusted = SSL_get0_peer_certificate(ssl) && SSL_get_verify_result(ssl) == X509_V_OK;
        why =
            trusted ? "TLS client with a verified certificate" : "TLS client without a certificate";
    } else if (read_fd >= 0) {
        trusted = !network_socket(read_fd);
        why =
            trusted ? "standard input is no network socket" : "standard input is a network socket";
    } else {
        (void)fd;
        why = "plain TCP";
    }
    log_message(LOG_LEVEL_DEBUG, "Session %s: %s", trusted ? "trusted" : "not trusted", why);
    trust_session_set(trusted, receive_root);
}

bool trust_session_trusted() { return g_trusted.load(); }

bool trust_owner_allowed(const char *path) {
    if (g_trusted.load() || !running_as_root())
        return true;
    log_left_out("the owner", path);
    return false;
}

mode_t trust_mode_allowed(mode_t mode, const char *path) {
    if ((mode & (S_ISUID | S_ISGID)) == 0 || g_trusted.load() || !running_as_root())
        return mode;
    log_left_out("a set-ID bit", path);
    return mode & ~static_cast<mode_t>(S_ISUID | S_ISGID);
}

void trust_note_own(int fd) {
    OwnKey k{};
    if (noting() && key_of(fd, "", AT_EMPTY_PATH, &k))
        own_entries().add(k);
}

void trust_note_own_at(int dir_fd, const char *name) {
    OwnKey k{};
    if (noting() && key_of(dir_fd, name, AT_SYMLINK_NOFOLLOW, &k))
        own_entries().add(k);
}

void trust_note_always(bool always) { g_note_always.store(always); }

void trust_note_confirmed_at(int dir_fd, const char *name) {
    OwnKey k{};
    if (g_trusted.load() && g_note_always.load() && key_of(dir_fd, name, AT_SYMLINK_NOFOLLOW, &k))
        own_entries().add(k);
}

bool trust_entry_noted(int fd) {
    OwnKey k{};
    return key_of(fd, "", AT_EMPTY_PATH, &k) && own_entries().contains(k);
}

namespace {
// Directories that confined resolution makes belong to the session that made them.
const bool g_made_hook_set = (beneath_set_made_hook(trust_note_own), true);
} // namespace

bool trust_metadata_change_allowed(int fd) {
    if (g_trusted.load())
        return true;
    OwnKey k{};
    return key_of(fd, "", AT_EMPTY_PATH, &k) && own_entries().contains(k);
}

mode_t trust_rebuilt_mode(mode_t mode, int old_fd, const struct stat &old) {
    if (g_trusted.load() || trust_metadata_change_allowed(old_fd))
        return mode;
    const mode_t other = old.st_mode & 07;
    // An untrusted session's files keep the server's group (or get it, not being root).
    const mode_t group = old.st_gid == getegid() ? (old.st_mode & 070) : (other << 3);
    return (mode & ~static_cast<mode_t>(077)) | (mode & group) | (mode & other);
}
