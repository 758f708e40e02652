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

namespace {

using BytePtr = std::unique_ptr<uint8_t, FreeDeleter>;

// Where a request stands once it has been answered.
enum class Slot { SKIPPED, WHOLE, SIGNED };

struct Entry {
    Slot slot = Slot::SKIPPED;
    OldCopy old; // open only for SIGNED, until the content has arrived
};

enum class Announce { SENT, NO_DELTA, BROKEN };

// Answers buffered at most before they are handed to the kernel.
constexpr size_t ANSWERS_PER_FLUSH = 512;

// Builds the signature of the old copy and sends DELTA_SIGNATURE with it; the copy's
// content is held only while the signature is built. NO_DELTA when the copy cannot be
// read whole any more or the signature cannot be built: nothing was sent.
Announce announce_signature(int fd, const Config *config, const OldCopy *old) {
    // The answers so far reach the client before the work on this copy starts.
    if (!io_flush(fd))
        return Announce::BROKEN;
    DataPtr serialized;
    {
        BytePtr content(old_copy_read(old));
        if (!content)
            return Announce::NO_DELTA;
        DeltaSignaturePtr sig(
            delta_signature_create(content.get(), old->size, config->delta_block_size));
        if (!sig)
            return Announce::NO_DELTA;
        serialized.reset(delta_signature_serialize(sig.get()));
        if (!serialized)
            return Announce::NO_DELTA;
    }
    if (!send_status(fd, STATUS_DELTA_SIGNATURE) || !send_data(fd, serialized.get()))
        return Announce::BROKEN;
    return Announce::SENT;
}

// The content of one request answered with a signature, after DELTA_DATA: the old copy
// is read again (it must not have changed meanwhile) and the delta applied to it.
File *receive_batched_delta(int fd, const Config *config, const CheckRequest &request,
                            OldCopy *old) {
    BytePtr content(old_copy_read(old));
    uint64_t old_size = old->size;
    old->fd.reset();
    if (!content) {
        log_message(LOG_LEVEL_ERROR, "The old copy of %s changed while its delta was on its way",
                    request.path.c_str());
        return nullptr;
    }
    return receive_delta_payload(fd, config, request.path.c_str(), content.get(), old_size,
                                 request.size);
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
            Announce announced = announce_signature(fd, config, &old);
            if (announced == Announce::BROKEN)
                return -1;
            if (announced == Announce::SENT) {
                entries[i].slot = Slot::SIGNED;
                entries[i].old = std::move(old);
                signatures++;
                continue;
            }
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
            continue;
        }
        if (status == STATUS_NEXT) {
            entry.old.fd.reset();
            file = receive_whole_file(fd, config, request.path.c_str());
            if (!file)
                return -1; // ERROR has been sent
        } else if (status == STATUS_DELTA_DATA && entry.slot == Slot::SIGNED) {
            file = receive_batched_delta(fd, config, request, &entry.old);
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
