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

namespace {

// Largest serialized signature the receiver may send for a file of fsize bytes: its old
// copy is at most DELTA_MAX_SIZE_RATIO times as large (and within --delta-max), in
// blocks of the session's block size, each counted at the size of a delta's match.
uint64_t signature_cap(uint64_t fsize, const Config *config) {
    uint64_t block = config->delta_block_size ? config->delta_block_size : 1;
    auto ratio = static_cast<uint64_t>(DELTA_MAX_SIZE_RATIO);
    uint64_t old_bound =
        fsize > config->delta_max_file_size / ratio ? config->delta_max_file_size : fsize * ratio;
    uint64_t blocks = old_bound / block + 1;
    if (blocks > (UINT64_MAX - DELTA_SIGNATURE_HEADER_SIZE) / DELTA_MATCH_SIZE)
        return UINT64_MAX;
    return DELTA_SIGNATURE_HEADER_SIZE + blocks * DELTA_MATCH_SIZE;
}

// The signature's byte block, its length checked against what the old copy could need
// before anything of it is held. Null (logged) when it is too long or a read fails.
} // namespace

Data *send_receive_signature(int fd, const File *file, const Config *config) {
    uint8_t raw[8];
    if (!receive_n_data(fd, raw, sizeof raw))
        return nullptr;
    uint64_t size = data_load_u64(raw);
    uint64_t cap = signature_cap(file->size, config);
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

// DELTA_DATA with the delta of the file's content against sig [+ metadata], or NEXT
// when no delta is worth sending (the caller then sends the whole content). The content
// is matched and its literal runs are sent straight from the descriptor opened before
// the check, by offset (or from the loaded content, when the file has it in memory), so
// the file is never held whole.
Outcome send_delta(Client *client, const File *file, const DeltaSignature *sig,
                   const Config *config, uint64_t fsize) {
    int fd = client->file_descriptor;
    // The delta reads the content where it is: the loaded bytes, or the descriptor by
    // offset.
    const uint8_t *loaded = nullptr;
    int content_fd = -1;
    DeltaPlanPtr plan;
    // A file whose size changed since the check cannot be rebuilt to the announced size.
    struct stat st;
    switch (file->content.kind) {
    case FILE_CONTENT_MEMORY:
        loaded = file->data->data;
        if (file->data->size == fsize && fsize > 0)
            plan.reset(delta_plan_compute_memory(loaded, fsize, sig, config->delta_block_size));
        break;
    case FILE_CONTENT_DESCRIPTOR:
        content_fd = file->content.fd;
        if (fstat(content_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == fsize && fsize > 0)
            plan.reset(delta_plan_compute(content_fd, fsize, sig, config->delta_block_size));
        break;
    case FILE_CONTENT_NONE:
        break;
    }
    if (!plan || !delta_plan_is_worthwhile(plan.get(), fsize)) {
        plan.reset();
        return send_status(fd, STATUS_NEXT) ? Outcome::FAILED : Outcome::BROKEN;
    }
    uint64_t encoded = DELTA_HEADER_SIZE + plan->delta_size;
    uint64_t wire = encoded;
    if (config->use_compression && encoded <= COMPRESS_SPOOL_MEMORY) {
        // A small delta is encoded in memory and compressed in one call.
        DataSink sink;
        sink.expect(encoded);
        if (!delta_plan_write(plan.get(), content_fd, loaded, &sink)) {
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was made", file->path);
            return Outcome::BROKEN;
        }
        DataPtr raw(sink.take());
        if (!raw)
            return Outcome::BROKEN;
        DataPtr payload(data_compress(raw.get(), config->compression_level));
        raw.reset();
        if (!payload || !send_status(fd, STATUS_DELTA_DATA) || !send_data(fd, payload.get()))
            return Outcome::BROKEN;
        wire = payload->size;
    } else if (config->use_compression) {
        // The frame's length goes first: it is made before anything is sent.
        int workers = encoded >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
        CompressedSpool spool(config->compression_level, encoded, workers);
        if (!delta_plan_write(plan.get(), content_fd, loaded, &spool)) {
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was made", file->path);
            return Outcome::BROKEN;
        }
        if (!spool.finish() || !send_status(fd, STATUS_DELTA_DATA) || !spool.send(fd))
            return Outcome::BROKEN;
        wire = spool.size();
    } else {
        uint8_t raw[8];
        data_store_u64(raw, encoded);
        if (!send_status(fd, STATUS_DELTA_DATA) || !send_n_data(fd, raw, sizeof raw))
            return Outcome::BROKEN;
        ConnectionSink sink(fd);
        if (!delta_plan_write(plan.get(), content_fd, loaded, &sink)) {
            // The block is cut short: the session ends here, and the receiver, whose read
            // of it fails, keeps its old copy.
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was sent", file->path);
            return Outcome::BROKEN;
        }
        if (!sink.ok())
            return Outcome::BROKEN;
    }
    send_observer()->item_delta(wire);
    plan.reset();
    if (config_file_metadata(config) && !metadata_send(fd, file->metadata))
        return Outcome::BROKEN;
    return Outcome::DONE;
}
