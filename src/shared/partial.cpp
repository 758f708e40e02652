// Partials: the kept prefix of a file whose transfer was cut, and its resumption.
#include "shared/partial.h"

#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/data.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>

namespace {

std::atomic<int64_t> g_max_age{PARTIAL_DEFAULT_MAX_AGE};

// The directory whose old partials this thread removed last: a run of checks in one
// directory looks at it once.
thread_local std::string t_cleaned_dir;
thread_local bool t_cleaned = false;

// Removes the partials in dir_fd whose last write is older than the bound.
void remove_old_partials(int dir_fd) {
    // Opened anew for reading: the descriptor given may be a path-only one.
    int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return;
    DIR *dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return;
    }
    const size_t prefix_length = std::strlen(PARTIAL_PREFIX);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t bound = g_max_age.load();
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, PARTIAL_PREFIX, prefix_length) != 0)
            continue;
        struct stat st;
        if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - static_cast<int64_t>(st.st_mtim.tv_sec) > bound &&
            unlinkat(dir_fd, entry->d_name, 0) == 0)
            log_message(LOG_LEVEL_DEBUG, "Removed an old partial %s", entry->d_name);
    }
    closedir(dir);
}

// A ByteSink that writes what it is given to fd at its offset, counting it; path names
// the file in messages. Content that runs past the size its check announced is no
// partial of that version: the partial's name (name in dir) goes at that point, and the
// content goes on into the file, which only its descriptor holds then, as any received
// content. A cut session so never leaves a partial larger than its file was announced.
class AppendSink : public ByteSink {
  public:
    struct Name {
        int dir;
        const std::string *name;
        uint64_t limit; // the announced size
    };
    AppendSink(int fd, uint64_t position, const char *path, Name name)
        : fd_(fd), position_(position), path_(path), name_(name) {}
    void put(const uint8_t *bytes, size_t size) override {
        if (!ok_)
            return;
        if (!unnamed_ && size > name_.limit - std::min(position_, name_.limit)) {
            unnamed_ = true;
            if (unlinkat(name_.dir, name_.name->c_str(), 0) == 0)
                log_message(LOG_LEVEL_DEBUG, "%s is longer than announced: no partial of it",
                            path_);
        }
        if (!write_all(fd_, bytes, size)) {
            log_message(LOG_LEVEL_ERROR, "Failed to write all data to disk: %s: %s", path_,
                        std::strerror(errno));
            ok_ = false;
            return;
        }
        position_ += size;
    }
    [[nodiscard]] bool refused() const override { return !ok_; }
    [[nodiscard]] uint64_t position() const { return position_; }
    [[nodiscard]] bool named() const { return !unnamed_; }

  private:
    int fd_;
    uint64_t position_;
    const char *path_;
    Name name_;
    bool unnamed_ = false;
    bool ok_ = true;
};

// True when a file of size bytes could be put in place by this process: within what the
// session's quota still allows and the file size limit (a named root's), so that a
// partial of it stores nothing the file itself could not. A partial of a file that could
// not be kept would hold bytes the quota never counts; such a file is received as before.
bool partial_fits(uint64_t size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > static_cast<uint64_t>(limit.rlim_cur))
        return false;
    return size <= file_save_quota_left();
}

bool same_version(const PartialRecord &a, const PartialRecord &b) {
    return a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

} // namespace

void partial_set_max_age(int64_t seconds) { g_max_age.store(seconds < 0 ? 0 : seconds); }

bool partial_session(const Config *config) {
    return config->use_partial && config_protocol_1_4(config);
}

bool partial_applies(const Config *config, uint64_t size) {
    return partial_session(config) && config->save_to_disk && size >= PARTIAL_MIN_SIZE;
}

void partial_note_session(const Config *config) {
    static std::atomic<bool> said{false};
    if (config->use_partial && !config_protocol_1_4(config) && !said.exchange(true))
        log_message(LOG_LEVEL_WARNING,
                    "--partial needs protocol 1.4.0 (the server speaks %s): going on without it",
                    config_protocol_text(config));
}

void partial_record_encode(const PartialRecord &record, uint8_t out[PARTIAL_RECORD_SIZE]) {
    out[0] = 1;
    data_store_u64(out + 1, record.size);
    data_store_u64(out + 9, static_cast<uint64_t>(record.mtime_sec));
    data_store_u64(out + 17, static_cast<uint64_t>(record.mtime_nsec));
}

bool partial_record_parse(const uint8_t *bytes, size_t size, PartialRecord *out) {
    if (size != PARTIAL_RECORD_SIZE || bytes[0] != 1)
        return false;
    PartialRecord record;
    record.size = data_load_u64(bytes + 1);
    record.mtime_sec = static_cast<int64_t>(data_load_u64(bytes + 9));
    record.mtime_nsec = static_cast<int64_t>(data_load_u64(bytes + 17));
    if (record.mtime_nsec < -1 || record.mtime_nsec > 999999999)
        return false;
    *out = record;
    return true;
}

bool partial_hash_fd(int fd, uint64_t length, PartialHash *out) {
    XXH3_state_t *state = XXH3_createState();
    if (!state)
        return false;
    std::vector<uint8_t> piece;
    bool ok = XXH3_128bits_reset(state) == XXH_OK;
    try {
        piece.resize(size_t{1} << 20);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    uint64_t done = 0;
    while (ok && done < length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - done));
        ssize_t got = pread(fd, piece.data(), want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = false;
            break;
        }
        ok = XXH3_128bits_update(state, piece.data(), static_cast<size_t>(got)) == XXH_OK;
        done += static_cast<uint64_t>(got);
    }
    if (ok) {
        XXH128_canonical_t canonical;
        XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
        std::memcpy(out->bytes, canonical.digest, sizeof out->bytes);
    }
    XXH3_freeState(state);
    return ok;
}

PartialHash partial_hash_memory(const uint8_t *bytes, size_t length) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes, length));
    PartialHash hash;
    std::memcpy(hash.bytes, canonical.digest, sizeof hash.bytes);
    return hash;
}

void partial_offer_encode(uint64_t held, const PartialHash &hash, uint8_t out[PARTIAL_OFFER_SIZE]) {
    data_store_u64(out, held);
    std::memcpy(out + 8, hash.bytes, sizeof hash.bytes);
}

bool partial_offer_parse(const uint8_t *bytes, size_t size, uint64_t file_size, uint64_t *held,
                         PartialHash *hash) {
    if (size != PARTIAL_OFFER_SIZE)
        return false;
    uint64_t count = data_load_u64(bytes);
    if (count == 0 || count > file_size)
        return false;
    *held = count;
    std::memcpy(hash->bytes, bytes + 8, sizeof hash->bytes);
    return true;
}

void partial_query_encode(const PartialRecord &record, uint8_t out[PARTIAL_QUERY_SIZE]) {
    data_store_u64(out, record.size);
    data_store_u64(out + 8, static_cast<uint64_t>(record.mtime_sec));
    int64_t nsec = record.mtime_nsec >= 0 && record.mtime_nsec <= 999999999 ? record.mtime_nsec : 0;
    data_store_u32(out + 16, static_cast<uint32_t>(nsec));
}

bool partial_query_parse(const uint8_t *bytes, size_t size, PartialRecord *out) {
    if (size != PARTIAL_QUERY_SIZE)
        return false;
    uint32_t nsec = data_load_u32(bytes + 16);
    if (nsec > 999999999)
        return false;
    out->size = data_load_u64(bytes);
    out->mtime_sec = static_cast<int64_t>(data_load_u64(bytes + 8));
    out->mtime_nsec = nsec;
    return true;
}

namespace {

// The directory of path's partial beneath the root (made when missing), relative form
// in *rel, the partial's name in *name; -1 when there is none to be had.
int open_partial_dir(const Config *config, const char *path, std::string *rel, std::string *name,
                     bool create) {
    std::string dir, base;
    try {
        if (!beneath_split(path, &dir, &base))
            return -1;
        *name = std::string(PARTIAL_PREFIX) + base;
        if (name->size() > NAME_MAX)
            return -1; // no room for the prefix: received as before
        *rel = dir;
        if (!config->partial_dir.empty())
            *rel = dir.empty() ? config->partial_dir : dir + "/" + config->partial_dir;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    UniqueFd root(beneath_open_root(config->receive_root_directory, create));
    if (!root.ok())
        return -1;
    int dir_fd = beneath_open_dir(root.get(), rel->c_str(), create);
    // Once per directory in a row: partials past the age bound go.
    if (dir_fd >= 0 && (!t_cleaned || t_cleaned_dir != *rel)) {
        remove_old_partials(dir_fd);
        try {
            t_cleaned_dir = *rel;
            t_cleaned = true;
        } catch (const std::bad_alloc &) {
            t_cleaned = false;
        }
    }
    return dir_fd;
}

} // namespace

bool PartialTarget::prepare(const Config *config, const char *path, const PartialRecord &record) {
    if (!partial_fits(record.size))
        return false;
    std::string rel;
    UniqueFd dir_fd(open_partial_dir(config, path, &rel, &name_, true));
    if (!dir_fd.ok())
        return false;
    const int dir = dir_fd.get();
    record_ = record;
    held_ = 0;
    UniqueFd in(openat(dir, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.ok())
        return true; // none (or none that can be read: it is replaced when the file arrives)
    struct stat st;
    uint8_t raw[PARTIAL_RECORD_SIZE + 1];
    ssize_t length = fgetxattr(in.get(), PARTIAL_XATTR, raw, sizeof raw);
    PartialRecord kept;
    // Only a regular file of this user, tied to exactly this version of the sender's
    // file and no longer than it, is offered; anything else at the name goes.
    bool belongs = fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                   length > 0 && partial_record_parse(raw, static_cast<size_t>(length), &kept) &&
                   same_version(kept, record) && static_cast<uint64_t>(st.st_size) <= record.size;
    if (!belongs) {
        if (unlinkat(dir, name_.c_str(), 0) == 0)
            log_message(LOG_LEVEL_DEBUG, "Removed a partial of another version of %s", path);
        return true;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > 0 && partial_hash_fd(in.get(), size, &hash_))
        held_ = size;
    return true;
}

namespace {

// The partial named name in dir, open to be written: a resumed one cut to the held bytes
// that were offered (and hashed) and positioned after them, or a new one carrying record
// (an old one of that name removed first). Not open when it cannot be had.
int open_partial_to_write(int dir, const std::string &name, bool resume, uint64_t held,
                          const PartialRecord &record) {
    UniqueFd out;
    if (resume) {
        out.reset(openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (out.ok() && (fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                         static_cast<uint64_t>(st.st_size) < held ||
                         ftruncate(out.get(), static_cast<off_t>(held)) != 0 ||
                         lseek(out.get(), static_cast<off_t>(held), SEEK_SET) < 0))
            out.reset();
        return out.release();
    }
    (void)unlinkat(dir, name.c_str(), 0);
    out.reset(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    uint8_t raw[PARTIAL_RECORD_SIZE];
    partial_record_encode(record, raw);
    if (out.ok() && fsetxattr(out.get(), PARTIAL_XATTR, raw, sizeof raw, 0) != 0) {
        // A file system without user attributes keeps no partials.
        out.reset();
        (void)unlinkat(dir, name.c_str(), 0);
    }
    return out.release();
}

} // namespace

File *PartialTarget::receive(int fd, const Config *config, const char *path, bool resume) {
    // The directory is opened anew: a batch holds many targets, but no descriptor each.
    std::string rel, name;
    UniqueFd dir_fd(open_partial_dir(config, path, &rel, &name, true));
    const int dir = dir_fd.get();
    UniqueFd out;
    uint64_t start = 0;
    // Short of the root vanishing, the directory and the name are there.
    if (dir >= 0 && name == name_ && partial_fits(record_.size))
        out.reset(open_partial_to_write(dir, name_, resume, held_, record_));
    // Without a partial to write, a whole file is received as before.
    if (!out.ok() && !resume)
        return receive_whole_file(fd, config, path);
    if (resume)
        start = held_;
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get())) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr; // the connection is gone: the partial stays
    }
    AppendSink sink(out.get(), start, path, AppendSink::Name{dir, &name_, record_.size});
    // Without a partial to append to, the rest is read and dropped, so the ERROR below
    // arrives where the client awaits an answer.
    ByteSink *target = &sink;
    DiscardSink discard;
    if (!out.ok())
        target = &discard;
    ReceiveResult received = file_receive_block(fd, config->use_compression, target);
    if (received == RECEIVE_BROKEN) {
        // The session ends here: what was written stays as the partial.
        if (sink.named())
            log_message(LOG_LEVEL_INFO, "Kept %llu bytes of %s as a partial",
                        static_cast<unsigned long long>(sink.position()), path);
        return nullptr;
    }
    // The content is whole now (or cannot be used): the partial's name goes either way,
    // and the descriptor alone keeps the content for the save.
    (void)unlinkat(dir, name_.c_str(), 0);
    if (received != RECEIVE_OK || !out.ok() || sink.refused()) {
        log_message(LOG_LEVEL_ERROR, "Could not receive %s into its partial", path);
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    uint64_t total = sink.position();
    file_content_set_descriptor(file.get(), out.release(), total); // the File owns it now
    file->size = total;
    return file.release();
}

void partial_remove(const Config *config, const char *path) {
    std::string rel, name;
    UniqueFd dir(open_partial_dir(config, path, &rel, &name, false));
    if (dir.ok())
        (void)unlinkat(dir.get(), name.c_str(), 0);
}

bool partial_send_offer(int fd, const PartialTarget &target) {
    uint8_t raw[PARTIAL_OFFER_SIZE];
    partial_offer_encode(target.held(), target.hash(), raw);
    return send_status(fd, STATUS_PARTIAL) && send_n_data(fd, raw, sizeof raw);
}

File *partial_answer_and_receive(int fd, const Config *config, const char *path,
                                 PartialTarget *target) {
    if (target->held() == 0) {
        if (!send_status(fd, STATUS_NEXT))
            return nullptr;
        return target->receive(fd, config, path, false);
    }
    if (!partial_send_offer(fd, *target))
        return nullptr;
    // The sender hashes as many bytes of its file before it answers.
    io_allow_computation(target->held());
    return partial_receive_answered(fd, config, path, target);
}

File *partial_receive_answered(int fd, const Config *config, const char *path,
                               PartialTarget *target) {
    Status answer = STATUS_ERROR;
    if (!receive_status(fd, &answer))
        return nullptr;
    return partial_receive_after(fd, config, path, target, answer);
}

bool partial_answer_known(Status answer) {
    return answer == STATUS_RESUME || answer == STATUS_NEXT;
}

File *partial_receive_after(int fd, const Config *config, const char *path, PartialTarget *target,
                            Status answer) {
    if (!partial_answer_known(answer)) {
        log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to the partial of %s",
                    status_to_string(answer), path);
        return nullptr;
    }
    return target->receive(fd, config, path, answer == STATUS_RESUME);
}

bool PartialTarget::open_basis(const Config *config, const char *path, UniqueFd *out,
                               struct stat *seen) const {
    std::string rel, name;
    UniqueFd dir(open_partial_dir(config, path, &rel, &name, false));
    if (!dir.ok() || name != name_ || held_ == 0)
        return false;
    UniqueFd in(openat(dir.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        static_cast<uint64_t>(st.st_size) != held_)
        return false;
    *out = std::move(in);
    *seen = st;
    return true;
}

void PartialTarget::served(const Config *config, const char *path) const {
    std::string rel, name;
    UniqueFd dir(open_partial_dir(config, path, &rel, &name, false));
    if (dir.ok() && name == name_ && unlinkat(dir.get(), name_.c_str(), 0) == 0)
        log_message(LOG_LEVEL_DEBUG, "The partial of %s served as a delta basis", path);
}

File *partial_receive_query(int fd, const Config *config) {
    bool clean = true;
    CharPtr path(receive_path(fd, &clean));
    uint8_t raw[PARTIAL_QUERY_SIZE];
    PartialRecord record;
    if (!path || !receive_n_data(fd, raw, sizeof raw)) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    if (!clean || !path_is_confined(path.get()) || !partial_query_parse(raw, sizeof raw, &record)) {
        log_message(LOG_LEVEL_ERROR, "Refusing a partial query for %s", path.get());
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    PartialTarget target;
    if (partial_applies(config, record.size) && target.prepare(config, path.get(), record))
        return partial_answer_and_receive(fd, config, path.get(), &target);
    if (!send_status(fd, STATUS_NEXT))
        return nullptr;
    return receive_whole_file(fd, config, path.get());
}
