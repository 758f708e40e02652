#include "shared/send_check.h"

#include "shared/compression.h"
#include "shared/config.h"
#include "shared/content.h"
#include "shared/data.h"
#include "shared/delta.h"
#include "shared/dry_run.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/log.h"
#include "shared/metadata.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/read_settle.h"
#include "shared/send_delta.h"
#include "shared/send_observer.h"
#include "shared/send_payload.h"
#include "shared/send_state.h"
#include "shared/transport_tcp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

CheckAnswer send_receive_check_answer(Client *client, const File *file, const Config *config,
                                      DeltaSignaturePtr *sig, PartialOffer *offer) {
    int fd = client->file_descriptor;
    IoAnswerBound bound(fd); // a server that trickles its answer is dropped all the same
    Status s = STATUS_ERROR;
    if (!receive_status(fd, &s))
        return CheckAnswer::FAILURE;
    switch (s) {
    case STATUS_OK:
        return CheckAnswer::UNCHANGED;
    case STATUS_METADATA:
        // Only a 1.4.0 batch's answer: the copy's mode alone was changed.
        if (!config_protocol_1_4(config)) {
            log_message(LOG_LEVEL_ERROR, "Unexpected server status");
            return CheckAnswer::FAILURE;
        }
        return CheckAnswer::METADATA;
    case STATUS_NEXT:
        return CheckAnswer::SEND_WHOLE;
    case STATUS_DELTA_SIGNATURE: {
        DataPtr block(send_receive_signature(fd, file, config));
        if (!block)
            return CheckAnswer::FAILURE;
        sig->reset(delta_signature_deserialize(block.get()));
        if (!*sig) {
            log_message(LOG_LEVEL_ERROR, "Malformed delta signature for %s", file->path);
            return CheckAnswer::FAILURE;
        }
        return CheckAnswer::SIGNATURE;
    }
    case STATUS_PARTIAL: {
        // Only a --partial session hears of partials, and only for files that size.
        uint8_t raw[PARTIAL_OFFER_SIZE];
        if (!partial_applies(config, file->size)) {
            log_message(LOG_LEVEL_ERROR, "Unexpected server status");
            return CheckAnswer::FAILURE;
        }
        if (!receive_n_data(fd, raw, sizeof raw))
            return CheckAnswer::FAILURE;
        if (!partial_offer_parse(raw, sizeof raw, file->size, &offer->held, &offer->hash)) {
            log_message(LOG_LEVEL_ERROR, "Malformed partial offer for %s", file->path);
            return CheckAnswer::FAILURE;
        }
        return CheckAnswer::PARTIAL;
    }
    case STATUS_ERROR:
        log_message(LOG_LEVEL_ERROR, "Server reported error for file");
        return CheckAnswer::REFUSED;
    default:
        log_message(LOG_LEVEL_ERROR, "Unexpected server status");
        return CheckAnswer::FAILURE;
    }
}

// CHECK, path, u64 size, i64 modification second; then the receiver's answer.
namespace {

CheckAnswer incremental_check(Client *client, const File *file, const Config *config,
                              DeltaSignaturePtr *sig, PartialOffer *offer) {
    int fd = client->file_descriptor;
    uint8_t raw[16];
    data_store_u64(raw, file->size);
    int64_t mtime = file->metadata ? file->metadata->mtime_sec : 0;
    data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
    if (!send_status(fd, STATUS_CHECK) || !send_str(fd, file->path) || !send_n_data(fd, raw, 8) ||
        !send_n_data(fd, raw + 8, 8))
        return CheckAnswer::FAILURE;
    CheckAnswer answer = send_receive_check_answer(client, file, config, sig, offer);
    // The per-file check has no METADATA answer.
    return answer == CheckAnswer::REFUSED || answer == CheckAnswer::METADATA ? CheckAnswer::FAILURE
                                                                             : answer;
}

// PARTIAL_QUERY, path, u64 size, i64 modification second, u32 nanoseconds; then the
// receiver's answer: NEXT, or its offer of a partial.
CheckAnswer partial_query(Client *client, const File *file, const Config *config,
                          PartialOffer *offer) {
    int fd = client->file_descriptor;
    PartialRecord record;
    record.size = file->size;
    record.mtime_sec = file->metadata ? file->metadata->mtime_sec : 0;
    record.mtime_nsec = file->metadata ? file->metadata->mtime_nsec : 0;
    uint8_t raw[PARTIAL_QUERY_SIZE];
    partial_query_encode(record, raw);
    if (!send_status(fd, STATUS_PARTIAL_QUERY) || !send_str(fd, file->path) ||
        !send_n_data(fd, raw, sizeof raw))
        return CheckAnswer::FAILURE;
    DeltaSignaturePtr sig;
    CheckAnswer answer = send_receive_check_answer(client, file, config, &sig, offer);
    return answer == CheckAnswer::SEND_WHOLE || answer == CheckAnswer::PARTIAL
               ? answer
               : CheckAnswer::FAILURE;
}

// What is said of a file that is left out because its content cannot be read.
// opened tells a file that changed since the scan from one that could not be read.
void report_left_out(const File *file, const Config *config, FileOpen opened = FILE_OPEN_FAILED) {
    if (opened != FILE_OPEN_CHANGED)
        log_message(LOG_LEVEL_ERROR, "%s", send_load_failure_message(config));
    log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
    send_report(opened == FILE_OPEN_CHANGED ? REPORT_CHANGED : REPORT_UNREADABLE, file->path);
    send_mark_partial();
}

// In a batch, a content that cannot be read after all: said, and LEFT_OUT instead of it.
// 0, or -1 when the status cannot be sent.
int leave_out_in_batch(Client *client, const File *file, const Config *config) {
    report_left_out(file, config);
    return send_status(client->file_descriptor, STATUS_LEFT_OUT) ? 0 : -1;
}

// Hands the bytes of the file's content from offset start to its end to sink, read in
// pieces (the loaded bytes, or the descriptor by offset). False when a read failed or
// the sink refused.
bool put_content_rest(const File *file, uint64_t start, uint64_t end, ByteSink *sink) {
    if (file->content.kind == FILE_CONTENT_MEMORY) {
        sink->put(file->data->data + start, static_cast<size_t>(end - start));
        return !sink->refused();
    }
    std::vector<uint8_t> piece(CONTENT_PIECE_SIZE);
    for (uint64_t at = start; at < end;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
        ssize_t got = pread(file->content.fd, piece.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            log_message(LOG_LEVEL_ERROR, "%s ended before its recorded size", file->path);
            return false;
        }
        sink->put(piece.data(), static_cast<size_t>(got));
        if (sink->refused())
            return false;
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// A content block of the content's bytes after the first held ones (a zstd frame of them
// when the session compresses). 0 when sent, -1 when the session cannot go on.
int send_content_rest(int fd, const File *file, const Config *config, uint64_t held) {
    // What the content holds now (a file that shrank since the scan is sent as it is).
    const uint64_t end =
        file->content.kind == FILE_CONTENT_MEMORY ? file->data->size : file->content.size;
    if (held > end)
        return -1;
    const uint64_t rest = end - held;
    try {
        if (config->use_compression) {
            int workers = rest >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
            CompressedSpool spool(config->compression_level, rest, workers);
            if (!put_content_rest(file, held, end, &spool) || !spool.finish() || !spool.send(fd))
                return -1;
            return 0;
        }
        uint8_t raw[8];
        data_store_u64(raw, rest);
        if (!send_n_data(fd, raw, sizeof raw))
            return -1;
        ConnectionSink sink(fd);
        return put_content_rest(file, held, end, &sink) && sink.ok() ? 0 : -1;
    } catch (const std::bad_alloc &) {
        std::perror("Could not allocate memory for file data");
        return -1;
    }
}

// The whole content after the receiver asked for it: [metadata] + content block, from
// the loaded bytes or the descriptor opened before the check, compressed when the session
// compresses (a content on disk read in pieces into a spool, never held whole).
// led_by_next: a batch leads the content with NEXT, which a content that cannot be read
// replaces by LEFT_OUT. 0 when sent (or, in a batch, left out), -1 when the session
// cannot go on.
int send_whole_content(Client *client, File *file, const Config *config, file_send_fn send_fn,
                       bool led_by_next) {
    int fd = client->file_descriptor;
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR && !send_measure_awaited(file))
        return led_by_next ? leave_out_in_batch(client, file, config) : -1;
    int level = send_fn == file_send_single_calls && config->use_compression
                    ? config->compression_level
                    : 0;
    if (led_by_next && !send_status(fd, STATUS_NEXT))
        return -1;
    if (level > 0 && file->content.kind == FILE_CONTENT_DESCRIPTOR)
        return config_file_metadata(config) && !metadata_send(fd, file->metadata)
                   ? -1
                   : send_content_rest(fd, file, config, 0);
    if (level > 0)
        return file_send_single_calls(file, fd, config_file_metadata(config), level, false) ? 0
                                                                                            : -1;
    FileMessageForm form{false, config_file_metadata(config), send_fn == file_send_sendfile,
                         nullptr};
    return file_message_send(fd, file, form) ? 0 : -1;
}

// True when the receiver's partial holds the first bytes of the file as it is now: the
// content is still its recorded size and the XXH3-128 of its first offer.held bytes is
// the offer's.
bool partial_matches(const File *file, const PartialOffer &offer) {
    PartialHash mine;
    if (file->content.kind == FILE_CONTENT_MEMORY) {
        if (file->data->size != file->size)
            return false;
        mine = partial_hash_memory(file->data->data, static_cast<size_t>(offer.held));
    } else if (file->content.kind == FILE_CONTENT_DESCRIPTOR) {
        if (file->content.size != file->size ||
            !partial_hash_fd(file->content.fd, offer.held, &mine))
            return false;
    } else {
        return false;
    }
    return std::memcmp(mine.bytes, offer.hash.bytes, sizeof mine.bytes) == 0;
}

// How the content after an offer went: the rest, a delta against the partial, or whole.
enum class AfterOffer { RESUMED, DELTA, WHOLE };

// Whether a partial whose bytes are not the start of the file is worth a delta against
// it: --delta, and sizes the receiver signs (it answers NEXT to a request it cannot).
bool partial_basis_wanted(const File *file, const PartialOffer &offer, const Config *config) {
    return config->use_delta && offer.held >= DELTA_MIN_FILE_SIZE &&
           file->size <= config->delta_max_file_size;
}

// PARTIAL_BASIS, then the receiver's signature of its partial and the delta against it
// (or NEXT and the whole content, when it signs nothing or no delta is worth sending).
// *way tells which. 0 when sent, -1 when the session cannot go on.
int send_against_partial(Client *client, File *file, const Config *config, file_send_fn send_fn,
                         const PartialOffer &offer, AfterOffer *way) {
    int fd = client->file_descriptor;
    *way = AfterOffer::WHOLE;
    if (!send_status(fd, STATUS_PARTIAL_BASIS))
        return -1;
    io_allow_computation(offer.held); // the receiver reads its partial to sign it
    Status s = STATUS_ERROR;
    {
        IoAnswerBound bound(fd);
        if (!receive_status(fd, &s))
            return -1;
    }
    if (s == STATUS_NEXT)
        return send_whole_content(client, file, config, send_fn, false);
    if (s != STATUS_DELTA_SIGNATURE) {
        log_message(LOG_LEVEL_ERROR, "Unexpected server status");
        return -1;
    }
    DeltaSignaturePtr sig;
    {
        IoAnswerBound bound(fd);
        DataPtr block(send_receive_signature(fd, file, config));
        if (!block)
            return -1;
        sig.reset(delta_signature_deserialize(block.get()));
    }
    if (!sig) {
        log_message(LOG_LEVEL_ERROR, "Malformed delta signature for %s", file->path);
        return -1;
    }
    Outcome outcome = send_delta(client, file, sig.get(), config, file->size);
    if (outcome == Outcome::BROKEN)
        return -1;
    if (outcome == Outcome::DONE) {
        *way = AfterOffer::DELTA;
        return 0;
    }
    return send_whole_content(client, file, config, send_fn, false); // NEXT went out
}

// After the receiver offered a partial: RESUME, [metadata] and a content block of the
// bytes after the held ones when the partial is the start of the file; else, with
// --delta, a delta against the partial (send_against_partial), or NEXT and the whole
// content (which a content that cannot be read replaces, in a batch, by LEFT_OUT). *way
// tells which. 0 when sent (or left out), -1 when the session cannot go on.
int send_after_offer(Client *client, File *file, const Config *config, file_send_fn send_fn,
                     const PartialOffer &offer, bool batched, AfterOffer *way) {
    int fd = client->file_descriptor;
    *way = AfterOffer::WHOLE;
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR && !send_measure_awaited(file))
        return batched ? leave_out_in_batch(client, file, config) : -1;
    if (!partial_matches(file, offer)) {
        if (partial_basis_wanted(file, offer, config)) {
            log_message(LOG_LEVEL_INFO,
                        "The receiver's partial of %s is not this file: a delta against it",
                        file->path);
            return send_against_partial(client, file, config, send_fn, offer, way);
        }
        log_message(LOG_LEVEL_INFO,
                    "The receiver's partial of %s is not this file: sending it whole", file->path);
        if (!batched && !send_status(fd, STATUS_NEXT))
            return -1;
        return send_whole_content(client, file, config, send_fn, batched);
    }
    *way = AfterOffer::RESUMED;
    log_message(LOG_LEVEL_INFO, "Resuming %s after %llu bytes", file->path,
                static_cast<unsigned long long>(offer.held));
    if (!send_status(fd, STATUS_RESUME) ||
        (config_file_metadata(config) && !metadata_send(fd, file->metadata)))
        return -1;
    return send_content_rest(fd, file, config, offer.held);
}

// Before a content of a 1.4.0 batch is read: the file's time must lie beyond its
// timestamp granularity (read_settle.h), because the receiver compares times to the
// nanosecond and keeps no racily-clean rule for such a sender. True with *settled
// recorded when the look afterwards applies.
bool settle_content(const File *file, const Config *config, bool batched, ReadSettled *settled) {
    return batched && config_protocol_1_4(config) &&
           file->content.kind == FILE_CONTENT_DESCRIPTOR &&
           read_settle_wait(file->content.fd, settled);
}

// After a settled content went out: a file whose size or times moved while it was read
// may have sent a mix of two versions. It cannot be taken back (the receiver saves what
// arrived, as with a file that grew while it was sent), so it is said, counted as
// changed, and the run ends partial; its time has moved past the one carried with the
// content (the read began after the wait), so the next run sends it again. True when it
// did not change.
bool settled_content_held(const File *file, const ReadSettled &settled) {
    if (read_settle_unchanged(settled))
        return true;
    log_message(LOG_LEVEL_ERROR, "%s changed while it was read: the next run sends it again",
                file->path);
    send_report(REPORT_CHANGED, file->path);
    send_mark_partial();
    return false;
}

} // namespace

// Opens the file whose content the receiver may ask for and keeps it as the file's
// content. Opening reads nothing, so an unchanged file's content is never touched;
// holding the descriptor keeps the content readable if the file is renamed or removed
// meanwhile. False after saying why.
bool send_open_content(File *file, const Config *config) {
    UniqueFd in;
    uint64_t size_now = 0;
    FileOpen opened = file_open_content(file, "Could not open the file!", &in, &size_now);
    if (opened != FILE_OPEN_OK) {
        report_left_out(file, config, opened);
        return false;
    }
    file_content_set_descriptor(file, in.release(), size_now);
    return true;
}

// The receiver may build a signature of an old copy of up to ten times the file's size
// (at most --delta-max) before it answers: the next wait for it is granted that time.
void send_allow_signature_time(const File *file, const Config *config) {
    if (!config->use_delta)
        return;
    io_allow_computation(delta_old_size_bound(file->size, config->delta_max_file_size));
}

// A receiver with a partial of the file hashes it before it answers: the next wait for
// it is granted the time to read that many bytes.
void send_allow_partial_time(const File *file, const Config *config) {
    if (partial_applies(config, file->size))
        io_allow_computation(file->size);
}

// The file's content after the receiver asked for it (send_check.h). The content is
// released afterwards: an incremental session holds one file's content at a time.
int send_after_answer(Client *client, File *file, const Config *config, file_send_fn send_fn,
                      CheckAnswer answer, DeltaSignaturePtr sig, bool batched,
                      const PartialOffer &offer) {
    const uint64_t fsize = file->size;
    int result = 0;
    bool whole = answer != CheckAnswer::SIGNATURE;
    ReadSettled settled;
    bool settle = settle_content(file, config, batched, &settled);
    if (answer == CheckAnswer::PARTIAL) {
        if (file->content.kind == FILE_CONTENT_NONE) {
            if (!batched)
                return -1; // the receiver awaits this file's answer
            return leave_out_in_batch(client, file, config);
        }
        AfterOffer way = AfterOffer::WHOLE;
        result = send_after_offer(client, file, config, send_fn, offer, batched, &way);
        whole = way != AfterOffer::DELTA;
    } else if (!whole) {
        if (file->content.kind == FILE_CONTENT_NONE) {
            if (!batched)
                return -1; // the receiver awaits this file's content
            return leave_out_in_batch(client, file, config);
        }
        Outcome outcome = send_delta(client, file, sig.get(), config, fsize);
        sig.reset();
        if (outcome == Outcome::BROKEN)
            return -1;
        whole = outcome == Outcome::FAILED; // send_delta has sent NEXT then
        if (whole)
            result = send_whole_content(client, file, config, send_fn, false);
    } else {
        result = send_whole_content(client, file, config, send_fn, batched);
    }
    if (result == 0 && (!settle || settled_content_held(file, settled)))
        send_report(whole ? REPORT_SENT : REPORT_DELTA, file->path, fsize);
    file_content_clear(file);
    return result;
}

int send_file_incremental(Client *client, File *file, const Config *config, file_send_fn send_fn) {
    if (file->content.kind == FILE_CONTENT_NONE && !send_open_content(file, config))
        return 1; // left out before the check: nothing was sent
    DeltaSignaturePtr sig;
    PartialOffer offer;
    send_allow_signature_time(file, config);
    send_allow_partial_time(file, config);
    CheckAnswer answer = incremental_check(client, file, config, &sig, &offer);
    if (answer == CheckAnswer::FAILURE)
        return -1;
    if (answer == CheckAnswer::UNCHANGED) {
        send_report(REPORT_UNCHANGED, file->path, file->size);
        file_content_clear(file);
        return 1;
    }
    return send_after_answer(client, file, config, send_fn, answer, std::move(sig), false, offer);
}

bool send_queries_partial(const Config *config, const File *file) {
    return !config->use_incremental && !dry_run_on() && partial_applies(config, file->size);
}

int send_file_resumable(Client *client, File *file, const Config *config, file_send_fn send_fn) {
    if (file->content.kind == FILE_CONTENT_NONE && !send_open_content(file, config))
        return 1; // left out before the query: nothing was sent
    PartialOffer offer;
    send_allow_partial_time(file, config);
    CheckAnswer answer = partial_query(client, file, config, &offer);
    if (answer == CheckAnswer::FAILURE)
        return -1;
    return send_after_answer(client, file, config, send_fn, answer, nullptr, false, offer);
}
