/*
 * Turns the session's Config into a SendPlan of plain values. send_plan_make asks mode_of,
 * send_choose_fn and send_tree_records once; streams then judges each file from the stored fields,
 * without the Config. A plan made before the protocol version is agreed could hold the wrong mode.
 */
#include "shared/send_plan.h"

#include "shared/compression.h"
#include "shared/config.h"
#include "shared/file.h"

namespace {

// Files above this size are not loaded whole in a plain session (no compression, no
// chunks): their content is read and sent in pieces, in the same bytes as a loaded file.
constexpr uint64_t SEND_STREAM_THRESHOLD = uint64_t{64} << 20;

SendMode mode_of(const Config *config) {
    // -s outranks --incremental: with both set this test fails and the next picks CHUNKS, whatever
    // the version.
    if (config->use_incremental && !config->use_chunk_serialization && config_protocol_1_3(config))
        return SendMode::BATCHED;
    if (config->use_chunk_serialization)
        return SendMode::CHUNKS;
    return config->use_incremental ? SendMode::CHECKS : SendMode::PLAIN;
}

} // namespace

bool SendPlan::streams(const File *file) const {
    if (sendfile || incremental)
        return false;
    // Tested before compress, so under -s the budget alone decides, even with -z; a file exactly
    // as large still fits.
    if (mode == SendMode::CHUNKS)
        return file->size > chunk_budget;
    if (compress)
        return file->size >= COMPRESS_WORKERS_MIN_SIZE;
    return file->size > SEND_STREAM_THRESHOLD;
}

SendPlan send_plan_make(const Config *config) {
    SendPlan plan;
    plan.mode = mode_of(config);
    plan.compress = config->use_compression;
    plan.level = config->use_compression ? config->compression_level : 0;
    plan.sendfile = config->use_sendfile;
    plan.incremental = config->use_incremental;
    plan.lazy_load = config->use_incremental && !config->use_sendfile;
    plan.compress_ahead = config->use_compression && !config->use_chunk_serialization &&
                          !config->use_incremental && !config->use_sendfile;
    plan.tree_records = send_tree_records(config);
    plan.metadata = config_file_metadata(config);
    plan.chunk_budget = config->chunk_size > 0 ? config->chunk_size : CONFIG_DEFAULT_CHUNK_SIZE;
    plan.send_fn = send_choose_fn(config);
    // Needs send_fn and level set first: -f with -z at level 3 gives 3, -f alone gives 0.
    plan.message_level = plan.send_fn == file_send_single_calls ? plan.level : 0;
    return plan;
}

bool send_tree_records(const Config *config) { return config_protocol_1_3(config); }

file_send_fn send_choose_fn(const Config *config) {
    // Compression wins over -f, since a kernel copy would send the bytes uncompressed.
    if (config->use_sendfile && !config->use_compression)
        return file_send_sendfile;
    return file_send_single_calls;
}
