// The batched check exchange: requests, answers and signatures of many files at once.
#include "shared/check_batch.h"

#include "shared/config.h"
#include "shared/data.h"
#include "shared/delta.h"
#include "shared/dry_run.h"
#include "shared/file_check.h"
#include "shared/file_receive.h"
#include "shared/log.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/tree_entries.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

// Where a request stands once it has been answered.
// PARTIAL: a partial was offered (shared/partial); the sender answers RESUME or NEXT.
enum class Slot { SKIPPED, WHOLE, SIGNED, PARTIAL };

struct Entry {
    Slot slot = Slot::SKIPPED;
    OldCopy old;                  // open only for SIGNED, until the content has arrived
    bool through_partial = false; // the content goes to its partial (--partial)
    PartialTarget partial;
};

enum class Announce { SENT, NO_DELTA, BROKEN };

// Answers buffered at most before they are handed to the kernel.
constexpr size_t ANSWERS_PER_FLUSH = 512;

// Sends DELTA_SIGNATURE with the signature of the old copy, computed as the copy is
// read. NO_DELTA when no signature can be made for it: nothing was sent.
Announce announce_signature(int fd, const Config *config, const OldCopy *old) {
    // The answers so far reach the client before the work on this copy starts.
    if (!io_flush(fd))
        return Announce::BROKEN;
    switch (send_delta_signature(fd, config, old)) {
    case SIGNATURE_SENT:
        return Announce::SENT;
    case SIGNATURE_NOT_SENT:
        return Announce::NO_DELTA;
    case SIGNATURE_BROKEN:
        break;
    }
    return Announce::BROKEN;
}

// The content of one request answered with a signature, after DELTA_DATA: rebuilt from
// the old copy, which must not have changed meanwhile.
File *receive_batched_delta(int fd, const Config *config, const CheckRequest &request,
                            OldCopy *old) {
    File *file = receive_delta_payload(fd, config, request.path.c_str(), old, request.size);
    old->fd.reset();
    return file;
}

} // namespace

namespace {

// How the requests of one batch are laid out.
struct RequestLayout {
    bool metadata;
    bool nanoseconds; // 1.4.0: with nanoseconds, and heads that carry a kind
    bool sums;
};

// Reads the u64 before a path: its length (capped) and, in 1.4.0, the kind of entry.
CheckBatchRead read_head(int fd, const RequestLayout &layout, uint64_t *length, CheckKind *kind) {
    uint8_t head_bytes[8];
    if (!receive_n_data(fd, head_bytes, sizeof head_bytes))
        return CHECK_BATCH_READ_BROKEN;
    uint64_t head = data_load_u64(head_bytes);
    *kind = CheckKind::REGULAR;
    if (layout.nanoseconds) {
        uint64_t kind_bits = head >> 32;
        if (kind_bits > static_cast<uint64_t>(CheckKind::SYMLINK)) {
            log_message(LOG_LEVEL_ERROR, "Refusing a check request of an unknown kind");
            return CHECK_BATCH_READ_REFUSED;
        }
        *kind = static_cast<CheckKind>(kind_bits);
        head &= 0xffffffffu;
    }
    *length = head;
    if (head > CHECK_BATCH_MAX_PATH) {
        log_message(LOG_LEVEL_ERROR,
                    "Refusing a check request with a path of %llu bytes (at most %zu)",
                    static_cast<unsigned long long>(head), CHECK_BATCH_MAX_PATH);
        return CHECK_BATCH_READ_REFUSED;
    }
    return CHECK_BATCH_READ_OK;
}

// Adds bytes to the batch's total; REFUSED (logged) once it is above the limit.
CheckBatchRead count_bytes(size_t *total, size_t bytes) {
    *total += bytes;
    if (*total <= CHECK_BATCH_MAX_BYTES)
        return CHECK_BATCH_READ_OK;
    log_message(LOG_LEVEL_ERROR, "Refusing a check batch of more than %zu bytes of requests",
                CHECK_BATCH_MAX_BYTES);
    return CHECK_BATCH_READ_REFUSED;
}

// A file request after its path: size, second, [nanoseconds], [sum], [mode and owner].
CheckBatchRead read_file_rest(int fd, const RequestLayout &layout, CheckRequest *request) {
    uint8_t raw[16];
    if (!receive_n_data(fd, raw, sizeof raw))
        return CHECK_BATCH_READ_BROKEN;
    request->size = data_load_u64(raw);
    request->mtime_sec = static_cast<int64_t>(data_load_u64(raw + 8));
    if (layout.nanoseconds) {
        uint8_t nsec[4];
        if (!receive_n_data(fd, nsec, sizeof nsec))
            return CHECK_BATCH_READ_BROKEN;
        uint32_t value = data_load_u32(nsec);
        if (value > CHECK_BATCH_MAX_NSEC) {
            log_message(LOG_LEVEL_ERROR, "Refusing a check request with %u nanoseconds in its time",
                        value);
            return CHECK_BATCH_READ_REFUSED;
        }
        request->mtime_nsec = value;
    }
    if (layout.sums) {
        if (!receive_n_data(fd, request->sum.bytes, CONTENT_SUM_SIZE))
            return CHECK_BATCH_READ_BROKEN;
        request->has_sum = true;
    }
    if (layout.metadata) {
        uint8_t owner_mode[12];
        if (!receive_n_data(fd, owner_mode, sizeof owner_mode))
            return CHECK_BATCH_READ_BROKEN;
        request->owner_mode.mode = static_cast<mode_t>(data_load_u32(owner_mode));
        request->owner_mode.uid = static_cast<uid_t>(data_load_u32(owner_mode + 4));
        request->owner_mode.gid = static_cast<gid_t>(data_load_u32(owner_mode + 8));
    }
    return CHECK_BATCH_READ_OK;
}

// A link's target: its length within TREE_TARGET_MAX (counted in the batch's total), then
// the bytes, which may not be empty or hold a zero byte.
CheckBatchRead read_target(int fd, size_t *total, std::string *target) {
    uint8_t length_bytes[8];
    if (!receive_n_data(fd, length_bytes, sizeof length_bytes))
        return CHECK_BATCH_READ_BROKEN;
    uint64_t length = data_load_u64(length_bytes);
    if (length == 0 || length > TREE_TARGET_MAX) {
        log_message(LOG_LEVEL_ERROR, "Refusing a link entry with a target of %llu bytes",
                    static_cast<unsigned long long>(length));
        return CHECK_BATCH_READ_REFUSED;
    }
    CheckBatchRead counted = count_bytes(total, static_cast<size_t>(length));
    if (counted != CHECK_BATCH_READ_OK)
        return counted;
    target->resize(static_cast<size_t>(length));
    if (!receive_n_data(fd, target->data(), target->size()))
        return CHECK_BATCH_READ_BROKEN;
    if (target->find('\0') != std::string::npos) {
        log_message(LOG_LEVEL_ERROR, "Refusing a link entry whose target holds a zero byte");
        return CHECK_BATCH_READ_REFUSED;
    }
    return CHECK_BATCH_READ_OK;
}

// A directory or link entry after its path: [target], [metadata].
CheckBatchRead read_tree_rest(int fd, const RequestLayout &layout, size_t *total,
                              CheckRequest *request) {
    const bool link = request->kind == CheckKind::SYMLINK;
    if (link) {
        CheckBatchRead read = read_target(fd, total, &request->target);
        if (read != CHECK_BATCH_READ_OK)
            return read;
    }
    if (!layout.metadata)
        return CHECK_BATCH_READ_OK;
    uint8_t raw[CHECK_TREE_METADATA_SIZE];
    if (!receive_n_data(fd, raw, sizeof raw))
        return CHECK_BATCH_READ_BROKEN;
    uint32_t nsec = data_load_u32(raw + 20);
    if (nsec > CHECK_BATCH_MAX_NSEC) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check request with %u nanoseconds in its time",
                    nsec);
        return CHECK_BATCH_READ_REFUSED;
    }
    FileMetadata &m = request->tree_metadata;
    // The kind decides the type: a record's type bits always agree with it.
    m.mode = static_cast<mode_t>((data_load_u32(raw) & 07777) | (link ? S_IFLNK : S_IFDIR));
    m.uid = static_cast<uid_t>(data_load_u32(raw + 4));
    m.gid = static_cast<gid_t>(data_load_u32(raw + 8));
    m.mtime_sec = static_cast<int64_t>(data_load_u64(raw + 12));
    m.mtime_nsec = nsec;
    request->has_tree_metadata = true;
    return CHECK_BATCH_READ_OK;
}

// One request of a batch, its bytes added to *total.
CheckBatchRead read_request(int fd, ByteSource *source, const RequestLayout &layout, size_t *total,
                            CheckRequest *request) {
    uint64_t length = 0;
    CheckBatchRead read = read_head(fd, layout, &length, &request->kind);
    if (read != CHECK_BATCH_READ_OK)
        return read;
    const bool file = request->kind == CheckKind::REGULAR;
    read = count_bytes(
        total,
        file ? check_request_size(static_cast<size_t>(length), layout.nanoseconds, layout.sums)
             : check_tree_request_size(request->kind == CheckKind::SYMLINK,
                                       static_cast<size_t>(length), 0, layout.metadata));
    if (read != CHECK_BATCH_READ_OK)
        return read;
    if (read_path_body(source, length, &request->path) != PATH_READ_OK)
        return CHECK_BATCH_READ_BROKEN;
    request->path_clean = std::strlen(request->path.c_str()) == request->path.size();
    return file ? read_file_rest(fd, layout, request) : read_tree_rest(fd, layout, total, request);
}

} // namespace

CheckBatchRead check_batch_receive(int fd, std::vector<CheckRequest> *requests, bool with_metadata,
                                   bool with_nanoseconds, bool with_sums) {
    int count = 0;
    if (!receive_int(fd, &count))
        return CHECK_BATCH_READ_BROKEN;
    if (count < 1 || count > CHECK_BATCH_MAX_FILES) {
        log_message(LOG_LEVEL_ERROR, "Refusing a check batch of %d files (1 to %d are allowed)",
                    count, CHECK_BATCH_MAX_FILES);
        return CHECK_BATCH_READ_REFUSED;
    }
    const RequestLayout layout{with_metadata, with_nanoseconds, with_sums};
    ConnSource source(conn_of(fd));
    try {
        requests->clear();
        requests->reserve(static_cast<size_t>(count));
        size_t total = 0;
        for (int i = 0; i < count; i++) {
            CheckBatchRead read =
                read_request(fd, &source, layout, &total, &requests->emplace_back());
            if (read != CHECK_BATCH_READ_OK)
                return read;
        }
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for a check batch");
        return CHECK_BATCH_READ_BROKEN;
    }
    return CHECK_BATCH_READ_OK;
}

namespace {

// A directory or link File as its 1.4.0 entry: head, path, [target], [metadata].
bool send_tree_request(int fd, const File *file, bool with_metadata) {
    const bool link = tree_file_kind(file) == TREE_FILE_SYMLINK;
    const size_t length = std::strlen(file->path);
    uint8_t head[8];
    data_store_u64(head,
                   (static_cast<uint64_t>(link ? CheckKind::SYMLINK : CheckKind::DIRECTORY) << 32) |
                       length);
    if (!send_n_data(fd, head, sizeof head) || !send_n_data(fd, file->path, length))
        return false;
    if (link) {
        uint8_t target_length[8];
        data_store_u64(target_length, file->data->size);
        if (!send_n_data(fd, target_length, sizeof target_length) ||
            !send_n_data(fd, file->data->data, file->data->size))
            return false;
    }
    if (!with_metadata)
        return true;
    const FileMetadata &m = *file->metadata; // a record's metadata is always set
    uint8_t raw[CHECK_TREE_METADATA_SIZE];
    data_store_u32(raw, static_cast<uint32_t>(m.mode & 07777));
    data_store_u32(raw + 4, static_cast<uint32_t>(m.uid));
    data_store_u32(raw + 8, static_cast<uint32_t>(m.gid));
    data_store_u64(raw + 12, static_cast<uint64_t>(m.mtime_sec));
    data_store_u32(raw + 20, m.mtime_nsec >= 0 && m.mtime_nsec <= CHECK_BATCH_MAX_NSEC
                                 ? static_cast<uint32_t>(m.mtime_nsec)
                                 : 0);
    return send_n_data(fd, raw, sizeof raw);
}

// A file's request: path, size, second, [nanoseconds], [sum], [mode and owner].
bool send_file_request(int fd, const File *file, bool with_metadata, bool with_nanoseconds,
                       const ContentSum *sum) {
    uint8_t raw[16];
    data_store_u64(raw, file->size);
    int64_t mtime = file->metadata ? file->metadata->mtime_sec : 0;
    data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
    if (!send_str(fd, file->path) || !send_n_data(fd, raw, sizeof raw))
        return false;
    if (with_nanoseconds) {
        // A time outside a second's nanoseconds (no stat gives one) goes as whole seconds.
        int64_t nsec = file->metadata ? file->metadata->mtime_nsec : 0;
        uint8_t nsec_bytes[4];
        data_store_u32(nsec_bytes,
                       nsec >= 0 && nsec <= CHECK_BATCH_MAX_NSEC ? static_cast<uint32_t>(nsec) : 0);
        if (!send_n_data(fd, nsec_bytes, sizeof nsec_bytes))
            return false;
    }
    if (sum && !send_n_data(fd, sum->bytes, CONTENT_SUM_SIZE))
        return false;
    if (!with_metadata)
        return true;
    uint8_t owner_mode[12] = {};
    if (file->metadata) {
        data_store_u32(owner_mode, static_cast<uint32_t>(file->metadata->mode));
        data_store_u32(owner_mode + 4, static_cast<uint32_t>(file->metadata->uid));
        data_store_u32(owner_mode + 8, static_cast<uint32_t>(file->metadata->gid));
    }
    return send_n_data(fd, owner_mode, sizeof owner_mode);
}

} // namespace

bool check_batch_send(int fd, File *const *files, int count, bool with_metadata,
                      bool with_nanoseconds, const ContentSum *sums) {
    if (!send_status(fd, sums ? STATUS_CHECK_BATCH_SUM : STATUS_CHECK_BATCH) ||
        !send_int(fd, count))
        return false;
    for (int i = 0; i < count; i++) {
        const File *file = files[i];
        bool sent = with_nanoseconds && tree_file_kind(file) != TREE_FILE_REGULAR
                        ? send_tree_request(fd, file, with_metadata)
                        : send_file_request(fd, file, with_metadata, with_nanoseconds,
                                            sums ? &sums[i] : nullptr);
        if (!sent)
            return false;
    }
    return true;
}

namespace {

// What the answers to one batch came to.
struct Answers {
    size_t answered = 0; // requests whose contents follow, in order
    bool refused = false;
    int signatures = 0, unchanged = 0, whole = 0;
};

// The requests of one batch with an entry for each, or false after sending ERROR (as
// after a CHECK whose request cannot be read: the session ends).
bool read_batch(int fd, const Config *config, std::vector<CheckRequest> *requests,
                std::vector<Entry> *entries, bool with_sums) {
    CheckBatchRead read = check_batch_receive(fd, requests, config->use_metadata,
                                              config_protocol_1_4(config), with_sums);
    if (read == CHECK_BATCH_READ_OK) {
        try {
            entries->resize(requests->size());
        } catch (const std::bad_alloc &) {
            read = CHECK_BATCH_READ_BROKEN;
        }
    }
    if (read != CHECK_BATCH_READ_OK) {
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    return true;
}

// Judges the request at place i of its batch and sends its answer (ERROR, OK, a
// signature or NEXT), noting it in entry and answers; false when the connection broke.
bool answer_request(int fd, const Config *config, CheckLookup *lookup, const CheckRequest &request,
                    size_t i, Entry *entry, Answers *answers) {
    OldCopy old;
    CheckVerdict verdict = check_judge(
        lookup, config, request.path.c_str(), request.path_clean, request.size, request.mtime_sec,
        &old, &request.owner_mode, request.mtime_nsec, request.has_sum ? &request.sum : nullptr);
    if (verdict == CHECK_REFUSED) {
        answers->refused = true;
        return send_status(fd, STATUS_ERROR);
    }
    if (verdict == CHECK_UNCHANGED || verdict == CHECK_METADATA) {
        if (partial_session(config) && !dry_run_on())
            partial_remove(config, request.path.c_str()); // the copy is whole
        // A 1.4.0 sender learns that the copy's mode alone was changed.
        Status answer =
            verdict == CHECK_METADATA && config_protocol_1_4(config) ? STATUS_METADATA : STATUS_OK;
        if (!send_status(fd, answer) || ((i + 1) % ANSWERS_PER_FLUSH == 0 && !io_flush(fd)))
            return false;
        entry->slot = Slot::SKIPPED;
        answers->unchanged++;
        receiver_report_unchanged();
        return true;
    }
    if (dry_run_on()) {
        // A dry run's verdicts are bare, and no content follows them.
        bool delta = verdict == CHECK_DELTA && answers->signatures < CHECK_BATCH_MAX_SIGNATURES;
        old.fd.reset();
        entry->slot = Slot::SKIPPED;
        if (delta)
            answers->signatures++;
        else
            answers->whole++;
        return send_status(fd, delta ? STATUS_DELTA_SIGNATURE : STATUS_NEXT) &&
               ((i + 1) % ANSWERS_PER_FLUSH != 0 || io_flush(fd));
    }
    // With --partial a large file comes through its partial (offered when it holds a
    // prefix of this version of the file); the content phase receives it.
    if (partial_applies(config, request.size) &&
        entry->partial.prepare(
            config, request.path.c_str(),
            PartialRecord{request.size, request.mtime_sec, request.mtime_nsec})) {
        entry->through_partial = true;
        old.fd.reset();
        if (entry->partial.held() > 0) {
            if (!partial_send_offer(fd, entry->partial))
                return false;
            entry->slot = Slot::PARTIAL;
            answers->whole++;
            return (i + 1) % ANSWERS_PER_FLUSH != 0 || io_flush(fd);
        }
        verdict = CHECK_WHOLE;
    }
    if (verdict == CHECK_DELTA && answers->signatures < CHECK_BATCH_MAX_SIGNATURES) {
        Announce announced = announce_signature(fd, config, &old);
        if (announced == Announce::BROKEN)
            return false;
        if (announced == Announce::SENT) {
            entry->slot = Slot::SIGNED;
            entry->old = std::move(old);
            answers->signatures++;
            return true;
        }
    }
    if (!send_status(fd, STATUS_NEXT))
        return false;
    entry->slot = Slot::WHOLE;
    answers->whole++;
    // A long batch on a slow disk keeps the client's wait moving.
    return (i + 1) % ANSWERS_PER_FLUSH != 0 || io_flush(fd);
}

// Judges the directory or link entry at place i of its batch, puts it in place when it
// differs (not in a dry run), tells sink, and sends its answer (OK, METADATA, NEXT or
// ERROR); no content follows. False when the connection broke.
bool answer_tree_request(int fd, const Config *config, CheckLookup *lookup,
                         const CheckRequest &request, size_t i, const CheckBatchSink &sink,
                         Answers *answers) {
    TreeCheck entry{request.kind, request.path.c_str(), request.path_clean,
                    request.kind == CheckKind::SYMLINK ? &request.target : nullptr,
                    request.has_tree_metadata ? &request.tree_metadata : nullptr};
    CheckVerdict verdict = tree_check_judge(lookup, entry);
    if (verdict == CHECK_REFUSED) {
        answers->refused = true;
        return send_status(fd, STATUS_ERROR);
    }
    bool stored = true;
    if (verdict == CHECK_UNCHANGED) {
        answers->unchanged++;
        // A link counts among the files, as a made one counts among the saved files.
        if (request.kind == CheckKind::SYMLINK)
            receiver_report_unchanged();
    } else {
        answers->whole++;
        if (!dry_run_on() && config->save_to_disk)
            stored = tree_check_apply(config, entry);
    }
    // A link made counts as a saved file, as its record does.
    const bool counted =
        verdict == CHECK_WHOLE && request.kind == CheckKind::SYMLINK && !dry_run_on();
    if (sink.entry && config->save_to_disk)
        sink.entry(sink.context, request.path.c_str(), stored, counted);
    Status answer = verdict == CHECK_UNCHANGED  ? STATUS_OK
                    : verdict == CHECK_METADATA ? STATUS_METADATA
                                                : STATUS_NEXT;
    return send_status(fd, answer) && ((i + 1) % ANSWERS_PER_FLUSH != 0 || io_flush(fd));
}

// Answers every request in order up to a refused one, which ends the answers; false
// when the connection broke.
bool answer_requests(int fd, const Config *config, CheckLookup *lookup,
                     const std::vector<CheckRequest> &requests, std::vector<Entry> *entries,
                     const CheckBatchSink &sink, Answers *answers) {
    answers->answered = requests.size();
    for (size_t i = 0; i < requests.size(); i++) {
        bool answered =
            requests[i].kind == CheckKind::REGULAR
                ? answer_request(fd, config, lookup, requests[i], i, &(*entries)[i], answers)
                : answer_tree_request(fd, config, lookup, requests[i], i, sink, answers);
        if (!answered)
            return false;
        if (answers->refused) {
            answers->answered = i;
            break;
        }
    }
    return true;
}

// The content of one request answered with NEXT or a signature: its status, then the
// whole file or the delta. True with *file null when the sender left the file out;
// false when the session ends (with ERROR sent where it is owed).
bool receive_content(int fd, const Config *config, const CheckRequest &request, Entry *entry,
                     File **file) {
    *file = nullptr;
    // The client may match its file against the signature before it answers.
    if (entry->slot == Slot::SIGNED)
        io_allow_computation(request.size);
    // The client hashes the offered prefix of its file before it answers.
    if (entry->slot == Slot::PARTIAL)
        io_allow_computation(entry->partial.held());
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return false;
    if (status == STATUS_LEFT_OUT) {
        log_message(LOG_LEVEL_DEBUG, "The sender left out %s", request.path.c_str());
        entry->old.fd.reset();
        return true;
    }
    if (entry->slot == Slot::PARTIAL && status == STATUS_PARTIAL_BASIS && config->use_delta) {
        *file = receive_partial_basis(fd, config, request.path.c_str(), &entry->partial);
        return *file != nullptr;
    }
    if (entry->slot == Slot::PARTIAL && partial_answer_known(status)) {
        *file = partial_receive_after(fd, config, request.path.c_str(), &entry->partial, status);
        return *file != nullptr;
    }
    if (status == STATUS_NEXT) {
        entry->old.fd.reset();
        *file = entry->through_partial
                    ? entry->partial.receive(fd, config, request.path.c_str(), false)
                    : receive_whole_file(fd, config, request.path.c_str());
        return *file != nullptr; // without a file, ERROR has been sent
    }
    if (status == STATUS_DELTA_DATA && entry->slot == Slot::SIGNED) {
        *file = receive_batched_delta(fd, config, request, &entry->old);
        if (!*file) {
            (void)send_status(fd, STATUS_ERROR);
            return false;
        }
        return true;
    }
    log_message(LOG_LEVEL_ERROR, "Unexpected %s for %s in the contents of a check batch",
                status_to_string(status), request.path.c_str());
    return false;
}

// The contents of the first answered requests, in order, each file handed to sink; false
// when the session ends.
bool receive_contents(int fd, const Config *config, const std::vector<CheckRequest> &requests,
                      std::vector<Entry> *entries, size_t answered, const CheckBatchSink &sink) {
    for (size_t i = 0; i < answered; i++) {
        Entry &entry = (*entries)[i];
        if (entry.slot == Slot::SKIPPED)
            continue;
        File *file = nullptr;
        if (!receive_content(fd, config, requests[i], &entry, &file))
            return false;
        if (file && !sink.file(sink.context, file))
            return false;
    }
    return true;
}

} // namespace

int receive_check_batch(int fd, const Config *config, const CheckBatchSink &sink, bool with_sums) {
    std::vector<CheckRequest> requests;
    std::vector<Entry> entries;
    if (!read_batch(fd, config, &requests, &entries, with_sums))
        return -1;

    // Every request is answered before any content is read; a refused one ends the
    // answers (and, once the contents before it have arrived, the session).
    CheckLookup lookup(config);
    Answers answers;
    if (!answer_requests(fd, config, &lookup, requests, &entries, sink, &answers))
        return -1;
    log_message(LOG_LEVEL_DEBUG,
                "Check batch of %zu files: %d unchanged, %d whole, %d signatures%s",
                requests.size(), answers.unchanged, answers.whole, answers.signatures,
                answers.refused ? ", refused" : "");

    if (!receive_contents(fd, config, requests, &entries, answers.answered, sink))
        return -1;
    return answers.refused ? -1 : 0;
}
