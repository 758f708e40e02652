#include "shared/send_batch.h"

#include "shared/check_batch.h"
#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/content_sum.h"
#include "shared/delta.h"
#include "shared/dry_run.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/send_check.h"
#include "shared/send_finish.h"
#include "shared/send_observer.h"
#include "shared/send_plan.h"
#include "shared/send_state.h"
#include "shared/spill_list.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "shared/tree_extras.h"
#include "shared/utils.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

struct CheckBatch {
    std::vector<File *> files; // owned
    size_t request_bytes = 0;
    int candidates = 0; // files that may get a signature, and their bytes
    uint64_t candidate_bytes = 0;
    // Of the whole session: the directories whose metadata the receiver must be given
    // again at the end of the walk, since something in them (or they themselves) was
    // made, replaced or sent (1.4.0, where directories are checked in the batches).
    std::unordered_set<std::string> touched;
    bool all_touched = false;      // the set could not be kept: every directory counts
    bool directory_entries = true; // 1.4.0: directories are entries, not records

    CheckBatch() = default;
    CheckBatch(const CheckBatch &) = delete;
    CheckBatch &operator=(const CheckBatch &) = delete;
    ~CheckBatch() { clear(); }
    void clear() {
        for (File *file : files)
            file_destroy(file);
        files.clear();
        request_bytes = 0;
        candidates = 0;
        candidate_bytes = 0;
    }
};

CheckBatch *send_check_batch_create(bool directory_entries) {
    CheckBatch *batch = new (std::nothrow) CheckBatch;
    if (batch)
        batch->directory_entries = directory_entries;
    return batch;
}

void send_check_batch_destroy(CheckBatch *batch) { delete batch; }

namespace {

// True when the receiver may answer the file with a signature (its size is within the
// delta limits; the old copy's size decides the rest).
bool may_get_signature(const File *file, const Config *config) {
    uint64_t size = file->size;
    return config->use_delta && size >= DELTA_MIN_FILE_SIZE && size <= config->delta_max_file_size;
}

// True when the batch cannot take file as well.
bool batch_full_for(const CheckBatch *batch, const File *file, size_t request_bytes,
                    const Config *config) {
    if (batch->files.empty())
        return false;
    if (batch->files.size() >= static_cast<size_t>(CHECK_BATCH_MAX_FILES) ||
        batch->request_bytes + request_bytes > CHECK_BATCH_MAX_BYTES)
        return true;
    return tree_file_kind(file) == TREE_FILE_REGULAR && may_get_signature(file, config) &&
           (batch->candidates >= CHECK_BATCH_MAX_SIGNATURES ||
            batch->candidate_bytes >= CHECK_BATCH_MAX_DELTA_BYTES);
}

struct BatchAnswer {
    CheckAnswer answer = CheckAnswer::FAILURE;
    DeltaSignaturePtr sig;
    PartialOffer offer;
};

// The content sum of every file of the batch (--checksum), read from the file the scan
// saw. A file that cannot be read gets a sum of zeros: it is then asked for, and left
// out when it cannot be opened for its content either. False when memory ran out.
bool batch_content_sums(const CheckBatch *batch, std::vector<ContentSum> *sums) {
    try {
        sums->assign(batch->files.size(), ContentSum{});
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for a check batch");
        return false;
    }
    for (size_t i = 0; i < batch->files.size(); i++) {
        const File *file = batch->files[i];
        if (tree_file_kind(file) != TREE_FILE_REGULAR)
            continue; // a directory or link entry carries no sum
        UniqueFd fd;
        struct stat st;
        if (file_open_scanned(file->path, file->origin, nullptr, &fd, &st) != FILE_OPEN_OK ||
            !content_sum_fd(fd.get(), file->size, &(*sums)[i]))
            (*sums)[i] = ContentSum{};
    }
    return true;
}

} // namespace

namespace {

// Itemizes a directory or link entry by its answer, a directory with its path ending in
// "/": unchanged, metadata (mode, owner or time alone), or sent (made or replaced).
void report_tree_entry(const File *file, CheckAnswer answer) {
    ReportOutcome outcome = answer == CheckAnswer::UNCHANGED  ? REPORT_UNCHANGED
                            : answer == CheckAnswer::METADATA ? REPORT_METADATA
                                                              : REPORT_SENT;
    if (tree_file_kind(file) == TREE_FILE_SYMLINK) {
        send_report(outcome, file->path);
        return;
    }
    try {
        send_report(outcome, (std::string(file->path) + "/").c_str());
    } catch (const std::bad_alloc &) {
        send_report(outcome, file->path);
    }
}

// The receiver's answer to a directory or link entry (OK, METADATA or NEXT; ERROR
// refuses it). No signature or content ever follows.
CheckAnswer receive_tree_answer(Client *client, const File *file) {
    int fd = client->file_descriptor;
    IoAnswerBound bound(fd);
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return CheckAnswer::FAILURE;
    switch (status) {
    case STATUS_OK:
        return CheckAnswer::UNCHANGED;
    case STATUS_METADATA:
        return CheckAnswer::METADATA;
    case STATUS_NEXT:
        return CheckAnswer::SEND_WHOLE;
    case STATUS_ERROR:
        log_message(LOG_LEVEL_ERROR, "Server reported error for %s", file->path);
        return CheckAnswer::REFUSED;
    default:
        log_message(LOG_LEVEL_ERROR, "Unexpected answer %s to the entry of %s",
                    status_to_string(status), file->path);
        return CheckAnswer::FAILURE;
    }
}

// Notes what the answer to file means for the directories' metadata at the end of the
// walk: anything made, replaced or sent changes the time of the directory it is in, and
// a directory made or whose metadata differed gets its own again.
void note_touched(CheckBatch *batch, const File *file, CheckAnswer answer) {
    try {
        if (answer != CheckAnswer::UNCHANGED && answer != CheckAnswer::METADATA) {
            const char *slash = std::strrchr(file->path, '/');
            batch->touched.emplace(file->path, slash ? static_cast<size_t>(slash - file->path) : 0);
        }
        if (answer != CheckAnswer::UNCHANGED && tree_file_kind(file) == TREE_FILE_DIRECTORY)
            batch->touched.emplace(file->path);
    } catch (const std::bad_alloc &) {
        batch->touched.clear(); // every directory then gets its metadata
        batch->all_touched = true;
    }
}

// A dry run's bare verdicts, one per request of the batch, itemized as a real run would
// itemize the outcome; no content follows. 0, or -1 at a refused path (the receiver
// ends the session there) or a broken answer.
int dry_run_verdicts(int fd, CheckBatch *batch) {
    for (File *file : batch->files) {
        DryVerdict verdict = DRY_VERDICT_BROKEN;
        {
            IoAnswerBound bound(fd);
            verdict = dry_run_receive_verdict(fd);
        }
        if (verdict == DRY_VERDICT_BROKEN)
            return -1;
        if (verdict == DRY_VERDICT_REFUSED) {
            log_message(LOG_LEVEL_ERROR, "Server reported error for file");
            return -1;
        }
        if (tree_file_kind(file) != TREE_FILE_REGULAR)
            report_tree_entry(file, verdict == DRY_VERDICT_UNCHANGED  ? CheckAnswer::UNCHANGED
                                    : verdict == DRY_VERDICT_METADATA ? CheckAnswer::METADATA
                                                                      : CheckAnswer::SEND_WHOLE);
        else if (verdict == DRY_VERDICT_UNCHANGED || verdict == DRY_VERDICT_METADATA)
            send_report(verdict == DRY_VERDICT_METADATA ? REPORT_METADATA : REPORT_UNCHANGED,
                        file->path, file->size);
        else
            send_report(verdict == DRY_VERDICT_DELTA ? REPORT_DELTA : REPORT_SENT, file->path,
                        file->size);
    }
    batch->clear();
    return 0;
}

} // namespace

namespace {

// Reads the answer to every request of the batch (before any content goes out: the
// receiver answers the whole batch before it reads again); an ERROR ends the answers.
// The count of answers before it (all of them when none was refused), or -1 when the
// session cannot go on.
long receive_batch_answers(Client *client, const CheckBatch *batch, const Config *config,
                           std::vector<BatchAnswer> *answers) {
    for (size_t i = 0; i < batch->files.size(); i++) {
        const File *file = batch->files[i];
        BatchAnswer &a = (*answers)[i];
        if (tree_file_kind(file) != TREE_FILE_REGULAR && config_protocol_1_4(config)) {
            a.answer = receive_tree_answer(client, file);
            if (a.answer == CheckAnswer::FAILURE)
                return -1;
            if (a.answer == CheckAnswer::REFUSED)
                return static_cast<long>(i);
            continue;
        }
        send_allow_signature_time(file, config);
        send_allow_partial_time(file, config);
        a.answer = send_receive_check_answer(client, file, config, &a.sig, &a.offer);
        if (a.answer == CheckAnswer::FAILURE)
            return -1;
        if (a.answer == CheckAnswer::REFUSED)
            return static_cast<long>(i);
    }
    return static_cast<long>(batch->files.size());
}

// What goes after one answer of the batch: nothing for an unchanged file, LEFT_OUT for a
// file asked for that cannot be opened now, else its content. 0, or -1 when the session
// cannot go on.
int send_after_batch_answer(Client *client, File *file, const Config *config, file_send_fn send_fn,
                            BatchAnswer *a) {
    if (tree_file_kind(file) != TREE_FILE_REGULAR) {
        report_tree_entry(file, a->answer); // the receiver has put it in place already
        return 0;
    }
    send_observer()->item_begin(file->path, file->size);
    if (a->answer == CheckAnswer::UNCHANGED || a->answer == CheckAnswer::METADATA) {
        send_report(a->answer == CheckAnswer::METADATA ? REPORT_METADATA : REPORT_UNCHANGED,
                    file->path, file->size);
        send_observer()->item_end(false);
        return 0;
    }
    // The file is opened only now that its content is asked for, so an unchanged file
    // costs no more than the scan's look at it.
    if (file->content.kind == FILE_CONTENT_NONE && !send_open_content(file, config)) {
        send_observer()->item_end(false);
        return send_status(client->file_descriptor, STATUS_LEFT_OUT) ? 0 : -1;
    }
    if (send_after_answer(client, file, config, send_fn, a->answer, std::move(a->sig), true,
                          a->offer) != 0)
        return -1;
    send_observer()->item_end(true);
    return 0;
}

} // namespace

int send_check_batch_flush(Client *client, CheckBatch *batch, const Config *config) {
    if (batch->files.empty())
        return 0;
    const size_t count = batch->files.size();
    int fd = client->file_descriptor;
    std::vector<BatchAnswer> answers;
    try {
        answers.resize(count);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for a check batch");
        return -1;
    }
    std::vector<ContentSum> sums;
    if (config->use_checksum && !batch_content_sums(batch, &sums))
        return -1;
    if (!check_batch_send(fd, batch->files.data(), static_cast<int>(count), config->use_metadata,
                          config_protocol_1_4(config), sums.empty() ? nullptr : sums.data()))
        return -1;
    if (dry_run_on())
        return dry_run_verdicts(fd, batch);
    long answered = receive_batch_answers(client, batch, config, &answers);
    if (answered < 0)
        return -1;
    file_send_fn send_fn = send_choose_fn(config);
    for (long i = 0; i < answered; i++) {
        note_touched(batch, batch->files[i], answers[i].answer);
        if (send_after_batch_answer(client, batch->files[i], config, send_fn, &answers[i]) != 0)
            return -1;
    }
    batch->clear();
    // The receiver ends the session at a refused request, once the contents before it
    // have arrived, as it does after a refused CHECK.
    return static_cast<size_t>(answered) == count ? 0 : -1;
}

int send_chunk_batched(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch) {
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        if (!file)
            continue;
        // Before 1.4.0 directory and link records go at once: nothing in the batch lies
        // beneath them. In 1.4.0 they are entries of the batch, in walk order.
        const TreeFileKind kind = tree_file_kind(file);
        if (kind != TREE_FILE_REGULAR &&
            (!config_protocol_1_4(config) ||
             (kind == TREE_FILE_DIRECTORY && !batch->directory_entries))) {
            if (!send_tree_record(client->file_descriptor, file, config))
                return -1;
            continue;
        }
        size_t path_length = std::strlen(file->path);
        if (path_length > CHECK_BATCH_MAX_PATH) {
            log_message(LOG_LEVEL_ERROR, "Path longer than %zu bytes: %s", CHECK_BATCH_MAX_PATH,
                        file->path);
            log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
            send_report(REPORT_UNREADABLE, file->path);
            send_mark_partial();
            continue;
        }
        size_t request_bytes =
            kind == TREE_FILE_REGULAR
                ? check_request_size(path_length, config_protocol_1_4(config), config->use_checksum)
                : check_tree_request_size(kind == TREE_FILE_SYMLINK, path_length,
                                          kind == TREE_FILE_SYMLINK ? file->data->size : 0,
                                          config->use_metadata);
        if (batch_full_for(batch, file, request_bytes, config) &&
            send_check_batch_flush(client, batch, config) != 0)
            return -1;
        try {
            batch->files.push_back(file);
        } catch (const std::bad_alloc &) {
            log_message(LOG_LEVEL_ERROR, "Could not allocate memory for a check batch");
            return -1;
        }
        chunk->items[i] = nullptr; // the batch owns it now
        batch->request_bytes += request_bytes;
        if (kind == TREE_FILE_REGULAR && may_get_signature(file, config)) {
            batch->candidates++;
            batch->candidate_bytes += file->size;
        }
    }
    return 0;
}

std::unique_ptr<DirectoryList>
send_check_batch_settle_directories(const CheckBatch *batch, const Config *config,
                                    const DirectoryList *directories) {
    // Only a 1.4.0 walk checks its directories; a removal of extras or partials may
    // change any directory on the receiver, which the sender does not see, and so may
    // the hard links and special files made after the walk (shared/tree_extras).
    const TreeExtrasOptions extras = tree_extras_options(config);
    if (!batch || !directories || batch->all_touched || !config_protocol_1_4(config) ||
        config->use_delete || config->use_partial || extras.hard_links || extras.specials ||
        extras.devices)
        return nullptr;
    std::unique_ptr<DirectoryList> settled(new (std::nothrow) DirectoryList());
    if (!settled)
        return nullptr;
    bool kept = directories->for_each([&](const File &record) {
        bool touched = true;
        try {
            touched = batch->touched.count(record.path) != 0;
        } catch (const std::bad_alloc &) {
        }
        return !touched || settled->add(&record);
    });
    // Whatever could not be settled keeps every directory's metadata.
    return kept && !settled->failed() ? std::move(settled) : nullptr;
}
