#include "shared/send_delta.h"

#include "shared/compression.h"
#include "shared/config.h"
#include "shared/content.h"
#include "shared/data.h"
#include "shared/delta.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/send_observer.h"
#include "shared/transport_tcp.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

// The signature's byte block, its length checked against what the old copy could need
// before anything of it is held (delta_signature_bound). Null (logged) when it is too long
// or a read fails.
Data *send_receive_signature(int fd, const File *file, const Config *config) {
    uint8_t raw[8];
    if (!receive_n_data(fd, raw, sizeof raw))
        return nullptr;
    uint64_t size = data_load_u64(raw);
    uint64_t cap =
        delta_signature_bound(file->size, config->delta_block_size, config->delta_max_file_size);
    if (size > cap || size > SIZE_MAX) {
        log_message(LOG_LEVEL_ERROR,
                    "The server sent a delta signature of %llu bytes for %s, more than a copy "
                    "of a file of %llu bytes could need (at most %llu): ending the session",
                    static_cast<unsigned long long>(size), file->path,
                    static_cast<unsigned long long>(file->size),
                    static_cast<unsigned long long>(cap));
        return nullptr;
    }
    io_answer_extend(size);
    DataPtr block(data_create_empty(static_cast<size_t>(size)));
    if (!block || (size > 0 && !receive_n_data(fd, block->data, static_cast<size_t>(size))))
        return nullptr;
    return block.release(); // the caller owns the block
}

// Measures the descriptor content of a file whose content the receiver awaits, right
// before it is sent: a file that shrank since the scan is sent with what it holds now
// (the content block carries its own length; logged as a warning). False after printing
// why when it cannot be measured.
bool send_measure_awaited(File *file) {
    struct stat st;
    if (fstat(file->content.fd, &st) != 0) {
        std::perror("Read unexpected number of bytes from File!");
        return false;
    }
    file->content.size = std::min(file->content.size, static_cast<uint64_t>(st.st_size));
    if (file->content.size < file->size)
        log_message(LOG_LEVEL_WARNING, "%s shrank from %llu to %llu bytes since the scan",
                    file->path, static_cast<unsigned long long>(file->size),
                    static_cast<unsigned long long>(file->content.size));
    return true;
}

namespace {

// The content a delta reads, where it is: the loaded bytes, or the descriptor by offset.
struct DeltaSource {
    const uint8_t *loaded = nullptr;
    int fd = -1;
};

// The delta plan of the file's content (of fsize bytes) against sig, with *source set to
// where the content is read; null when the content is not at hand or its size changed
// since the check (it could not be rebuilt to the announced size).
DeltaPlan *plan_delta(const File *file, const DeltaSignature *sig, const Config *config,
                      uint64_t fsize, DeltaSource *source) {
    struct stat st;
    switch (file->content.kind) {
    case FILE_CONTENT_MEMORY:
        source->loaded = file->data->data;
        if (file->data->size == fsize && fsize > 0)
            return delta_plan_compute_memory(source->loaded, fsize, sig, config->delta_block_size);
        break;
    case FILE_CONTENT_DESCRIPTOR:
        source->fd = file->content.fd;
        if (fstat(source->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == fsize && fsize > 0)
            return delta_plan_compute(source->fd, fsize, sig, config->delta_block_size);
        break;
    case FILE_CONTENT_NONE:
        break;
    }
    return nullptr;
}

// DELTA_DATA and the delta of plan compressed: a small one encoded in memory and
// compressed in one call, a larger one in a spool (the frame's length goes first, so it
// is made before anything is sent). *wire gets the bytes sent. False when the session
// cannot go on.
bool send_delta_compressed(int fd, const File *file, const DeltaPlan *plan,
                           const DeltaSource &source, int level, uint64_t *wire) {
    uint64_t encoded = DELTA_HEADER_SIZE + plan->delta_size;
    if (encoded <= COMPRESS_SPOOL_MEMORY) {
        DataSink sink;
        sink.expect(encoded);
        if (!delta_plan_write(plan, source.fd, source.loaded, &sink)) {
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was made", file->path);
            return false;
        }
        DataPtr raw(sink.take());
        if (!raw)
            return false;
        DataPtr payload(data_compress(raw.get(), level));
        raw.reset();
        if (!payload || !send_status(fd, STATUS_DELTA_DATA) || !send_data(fd, payload.get()))
            return false;
        *wire = payload->size;
        return true;
    }
    int workers = encoded >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
    CompressedSpool spool(level, encoded, workers);
    if (!delta_plan_write(plan, source.fd, source.loaded, &spool)) {
        log_message(LOG_LEVEL_ERROR, "%s changed while its delta was made", file->path);
        return false;
    }
    if (!spool.finish() || !send_status(fd, STATUS_DELTA_DATA) || !spool.send(fd))
        return false;
    *wire = spool.size();
    return true;
}

// DELTA_DATA and the delta of plan as it is made, its literal runs read from the source.
bool send_delta_plain(int fd, const File *file, const DeltaPlan *plan, const DeltaSource &source) {
    uint8_t raw[8];
    data_store_u64(raw, DELTA_HEADER_SIZE + plan->delta_size);
    if (!send_status(fd, STATUS_DELTA_DATA) || !send_n_data(fd, raw, sizeof raw))
        return false;
    ConnectionSink sink(fd);
    if (!delta_plan_write(plan, source.fd, source.loaded, &sink)) {
        // The block is cut short: the session ends here, and the receiver, whose read of
        // it fails, keeps its old copy.
        log_message(LOG_LEVEL_ERROR, "%s changed while its delta was sent", file->path);
        return false;
    }
    return sink.ok();
}

} // namespace

Outcome send_delta(Client *client, const File *file, const DeltaSignature *sig,
                   const Config *config, uint64_t fsize) {
    int fd = client->file_descriptor;
    DeltaSource source;
    DeltaPlanPtr plan(plan_delta(file, sig, config, fsize, &source));
    if (!plan || !delta_plan_is_worthwhile(plan.get(), fsize)) {
        plan.reset();
        return send_status(fd, STATUS_NEXT) ? Outcome::FAILED : Outcome::BROKEN;
    }
    uint64_t wire = DELTA_HEADER_SIZE + plan->delta_size;
    bool sent = config->use_compression ? send_delta_compressed(fd, file, plan.get(), source,
                                                                config->compression_level, &wire)
                                        : send_delta_plain(fd, file, plan.get(), source);
    if (!sent)
        return Outcome::BROKEN;
    send_observer()->item_delta(wire);
    plan.reset();
    if (config_file_metadata(config) && !metadata_send(fd, file->metadata))
        return Outcome::BROKEN;
    return Outcome::DONE;
}
