// The batched check exchange: requests, answers and signatures of many files at once.
#include "shared/check_batch.h"

#include "shared/config.h"
#include "shared/data.h"
#include "shared/delta.h"
#include "shared/log.h"
#include "shared/protocol.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

struct WriterAborter {
    void operator()(FileWriter *w) const { file_writer_abort(w); }
};
using WriterPtr = std::unique_ptr<FileWriter, WriterAborter>;

// Where a request stands once it has been answered.
enum class Slot { SKIPPED, WHOLE, SIGNED };

struct Entry {
    Slot slot = Slot::SKIPPED;
    // For SIGNED, until the content has arrived: the open old copy, the place of the
    // rebuilt content (none without save_to_disk), and whether the signature read the
    // copy whole.
    OldCopy old;
    WriterPtr writer;
    bool read_whole = false;
};

enum class Announce { SENT, NO_DELTA, BROKEN };

// Answers buffered at most before they are handed to the kernel.
constexpr size_t ANSWERS_PER_FLUSH = 512;

// Sends what it is given as raw bytes on the connection, until a send fails.
class ConnectionSink : public ByteSink {
  public:
    explicit ConnectionSink(int fd) : fd_(fd) {}
    void put(const uint8_t *bytes, size_t size) override {
        if (ok_)
            ok_ = send_n_data(fd_, bytes, size);
    }
    [[nodiscard]] bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = true;
};

// True when the copy is still as it was judged: size, modification and status-change
// times.
bool copy_unchanged_since(const OldCopy &old) {
    struct stat now;
    return fstat(old.fd.get(), &now) == 0 && now.st_size == old.seen.st_size &&
           now.st_mtim.tv_sec == old.seen.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == old.seen.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == old.seen.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == old.seen.st_ctim.tv_nsec;
}

// Sends DELTA_SIGNATURE with the signature of the old copy, computed and sent in pieces
// as the copy is read. The rebuilt content's place is made first: where it cannot be
// made (or no signature can be built) nothing was sent and the file is asked for whole.
Announce announce_signature(int fd, const Config *config, const CheckRequest &request,
                            Entry *entry) {
    uint64_t sig_size = delta_signature_serialized_size(entry->old.size, config->delta_block_size);
    if (sig_size == 0)
        return Announce::NO_DELTA;
    if (config->save_to_disk) {
        entry->writer.reset(
            file_writer_open_beneath(config->receive_root_directory, request.path.c_str(), true));
        if (!entry->writer)
            return Announce::NO_DELTA;
    }
    // The answers so far reach the client before the work on this copy starts.
    uint8_t length[8];
    data_store_u64(length, sig_size);
    if (!io_flush(fd) || !send_status(fd, STATUS_DELTA_SIGNATURE) ||
        !send_n_data(fd, length, sizeof length))
        return Announce::BROKEN;
    ConnectionSink sink(fd);
    entry->read_whole = delta_signature_write(entry->old.fd.get(), entry->old.size,
                                              config->delta_block_size, &sink);
    return sink.ok() ? Announce::SENT : Announce::BROKEN;
}

// The content of one request answered with a signature, after DELTA_DATA: the delta is
// rebuilt from the old copy into the entry's writer as it arrives. Null when it fails or
// the copy changed while it was used (logged; the caller sends ERROR).
File *receive_batched_delta(int fd, const Config *config, const CheckRequest &request,
                            Entry *entry) {
    FilePtr file(receive_delta_payload(fd, config, request.path.c_str(), entry->old.fd.get(),
                                       entry->old.size, request.size, entry->writer.release()));
    if (file && (!entry->read_whole || !copy_unchanged_since(entry->old))) {
        log_message(LOG_LEVEL_ERROR, "The old copy of %s changed while a delta used it",
                    request.path.c_str());
        file.reset();
    }
    entry->old.fd.reset();
    return file.release(); // the caller owns the record
}

} // namespace

CheckBatchRead check_batch_receive(int fd, std::vector<CheckRequest> *requests,
                                   bool with_metadata) {
    int count = 0;
    if (!receive_int(fd, &count))
        return CHECK_BATCH_READ_BROKEN;
    if (count < 1 || count > CHECK_BATCH_MAX_FILES) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check batch of %d files (1 to %d are allowed)",
                    count, CHECK_BATCH_MAX_FILES);
        return CHECK_BATCH_READ_REFUSED;
    }
    try {
        requests->clear();
        requests->reserve(static_cast<size_t>(count));
        size_t total = 0;
        for (int i = 0; i < count; i++) {
            uint8_t length_bytes[8];
            if (!receive_n_data(fd, length_bytes, sizeof length_bytes))
                return CHECK_BATCH_READ_BROKEN;
            uint64_t length = data_load_u64(length_bytes);
            if (length > CHECK_BATCH_MAX_PATH) {
                log_message(LOG_LEVEL_ERROR,
                            "Refusing a check request with a path of %llu bytes (at most %zu)",
                            static_cast<unsigned long long>(length), CHECK_BATCH_MAX_PATH);
                return CHECK_BATCH_READ_REFUSED;
            }
            total += check_request_size(static_cast<size_t>(length));
            if (total > CHECK_BATCH_MAX_BYTES) {
                log_message(LOG_LEVEL_ERROR,
                            "Refusing a check batch of more than %zu bytes of requests",
                            CHECK_BATCH_MAX_BYTES);
                return CHECK_BATCH_READ_REFUSED;
            }
            CheckRequest &request = requests->emplace_back();
            request.path.resize(static_cast<size_t>(length));
            if (length > 0 && !receive_n_data(fd, request.path.data(), request.path.size()))
                return CHECK_BATCH_READ_BROKEN;
            request.path_clean = std::strlen(request.path.c_str()) == request.path.size();
            uint8_t raw[16];
            if (!receive_n_data(fd, raw, sizeof raw))
                return CHECK_BATCH_READ_BROKEN;
            request.size = data_load_u64(raw);
            request.mtime_sec = static_cast<int64_t>(data_load_u64(raw + 8));
            if (with_metadata) {
                uint8_t owner_mode[12];
                if (!receive_n_data(fd, owner_mode, sizeof owner_mode))
                    return CHECK_BATCH_READ_BROKEN;
                request.owner_mode.mode = static_cast<mode_t>(data_load_u32(owner_mode));
                request.owner_mode.uid = static_cast<uid_t>(data_load_u32(owner_mode + 4));
                request.owner_mode.gid = static_cast<gid_t>(data_load_u32(owner_mode + 8));
            }
        }
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for a check batch");
        return CHECK_BATCH_READ_BROKEN;
    }
    return CHECK_BATCH_READ_OK;
}

bool check_batch_send(int fd, File *const *files, int count, bool with_metadata) {
    if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, count))
        return false;
    for (int i = 0; i < count; i++) {
        const File *file = files[i];
        uint8_t raw[16];
        data_store_u64(raw, file->data->size);
        int64_t mtime = file->metadata ? file->metadata->mtime_sec : 0;
        data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
        if (!send_str(fd, file->path) || !send_n_data(fd, raw, sizeof raw))
            return false;
        if (with_metadata) {
            uint8_t owner_mode[12] = {};
            if (file->metadata) {
                data_store_u32(owner_mode, static_cast<uint32_t>(file->metadata->mode));
                data_store_u32(owner_mode + 4, static_cast<uint32_t>(file->metadata->uid));
                data_store_u32(owner_mode + 8, static_cast<uint32_t>(file->metadata->gid));
            }
            if (!send_n_data(fd, owner_mode, sizeof owner_mode))
                return false;
        }
    }
    return true;
}

int receive_check_batch(int fd, const Config *config, CheckBatchSink sink, void *context) {
    std::vector<CheckRequest> requests;
    std::vector<Entry> entries;
    CheckBatchRead read = check_batch_receive(fd, &requests, config->use_metadata);
    if (read == CHECK_BATCH_READ_OK) {
        try {
            entries.resize(requests.size());
        } catch (const std::bad_alloc &) {
            read = CHECK_BATCH_READ_BROKEN;
        }
    }
    if (read != CHECK_BATCH_READ_OK) {
        // As after a CHECK whose request cannot be read: ERROR, and the session ends.
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }

    // Every request is answered before any content is read; a refused one ends the
    // answers (and, once the contents before it have arrived, the session).
    CheckLookup lookup(config);
    size_t answered = requests.size();
    bool refused = false;
    int signatures = 0, unchanged = 0, whole = 0;
    for (size_t i = 0; i < requests.size(); i++) {
        const CheckRequest &request = requests[i];
        OldCopy old;
        CheckVerdict verdict =
            check_judge(&lookup, config, request.path.c_str(), request.path_clean, request.size,
                        request.mtime_sec, &old, &request.owner_mode);
        if (verdict == CHECK_REFUSED) {
            if (!send_status(fd, STATUS_ERROR))
                return -1;
            answered = i;
            refused = true;
            break;
        }
        if (verdict == CHECK_UNCHANGED) {
            if (!send_status(fd, STATUS_OK) || ((i + 1) % ANSWERS_PER_FLUSH == 0 && !io_flush(fd)))
                return -1;
            entries[i].slot = Slot::SKIPPED;
            unchanged++;
            continue;
        }
        if (verdict == CHECK_DELTA && signatures < CHECK_BATCH_MAX_SIGNATURES) {
            entries[i].old = std::move(old);
            Announce announced = announce_signature(fd, config, request, &entries[i]);
            if (announced == Announce::BROKEN)
                return -1;
            if (announced == Announce::SENT) {
                entries[i].slot = Slot::SIGNED;
                signatures++;
                continue;
            }
            entries[i].old.fd.reset();
            entries[i].writer.reset();
        }
        if (!send_status(fd, STATUS_NEXT))
            return -1;
        entries[i].slot = Slot::WHOLE;
        whole++;
        // A long batch on a slow disk keeps the client's wait moving.
        if ((i + 1) % ANSWERS_PER_FLUSH == 0 && !io_flush(fd))
            return -1;
    }
    log_message(LOG_LEVEL_DEBUG,
                "Check batch of %zu files: %d unchanged, %d whole, %d signatures%s",
                requests.size(), unchanged, whole, signatures, refused ? ", refused" : "");

    for (size_t i = 0; i < answered; i++) {
        const CheckRequest &request = requests[i];
        Entry &entry = entries[i];
        if (entry.slot == Slot::SKIPPED)
            continue;
        // The client may match its file against the signature before it answers.
        if (entry.slot == Slot::SIGNED)
            io_allow_computation(request.size);
        Status status = STATUS_ERROR;
        if (!receive_status(fd, &status))
            return -1;
        File *file = nullptr;
        if (status == STATUS_LEFT_OUT) {
            log_message(LOG_LEVEL_DEBUG, "The sender left out %s", request.path.c_str());
            entry.old.fd.reset();
            entry.writer.reset();
            continue;
        }
        if (status == STATUS_NEXT) {
            entry.old.fd.reset();
            entry.writer.reset();
            file = receive_whole_file(fd, config, request.path.c_str());
            if (!file)
                return -1; // ERROR has been sent
        } else if (status == STATUS_DELTA_DATA && entry.slot == Slot::SIGNED) {
            file = receive_batched_delta(fd, config, request, &entry);
            if (!file) {
                (void)send_status(fd, STATUS_ERROR);
                return -1;
            }
        } else {
            log_message(LOG_LEVEL_ERROR, "Unexpected %s for %s in the contents of a check batch",
                        status_to_string(status), request.path.c_str());
            return -1;
        }
        if (!sink(context, file))
            return -1;
    }
    return refused ? -1 : 0;
}
