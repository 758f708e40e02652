// Chunk reception from a stream against the in-memory parser: the first byte chooses the
// session flags (bit 0 metadata, bit 1 compressed) and whether the rest is sent as one
// byte block (bit 2 clear: a u64 size is put in front of it) or as raw stream bytes.
// chunk_receive must agree with chunk_deserialize (after data_decompress) on the same
// block: the same files, or a refusal; a block that arrived whole is never "broken".
#include "fuzz_util.h"

#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <zstd.h>

namespace {

bool same_metadata(const FileMetadata *a, const FileMetadata *b) {
    if (!a || !b)
        return a == b;
    return a->mode == b->mode && a->uid == b->uid && a->gid == b->gid &&
           a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec;
}

bool same_file(const File *a, const File *b) {
    return std::strcmp(a->path, b->path) == 0 && a->data->size == b->data->size &&
           (a->data->size == 0 || std::memcmp(a->data->data, b->data->data, a->data->size) == 0) &&
           same_metadata(a->metadata, b->metadata);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size < 1)
        return 0;
    const bool use_metadata = data[0] & 1;
    const bool compressed = data[0] & 2;
    const bool raw = data[0] & 4;
    const uint8_t *payload = data + 1;
    const size_t payload_size = size - 1;
    if (compressed) {
        // Frames that declare huge contents only slow the search down.
        unsigned long long declared = ZSTD_getFrameContentSize(payload, payload_size);
        if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN &&
            declared > (1u << 24))
            return 0;
    }

    std::vector<uint8_t> stream;
    if (!raw) {
        stream.resize(8);
        data_store_u64(stream.data(), payload_size);
    }
    stream.insert(stream.end(), payload, payload + payload_size);

    Config config{};
    config.use_metadata = use_metadata;
    config.use_compression = compressed;
    Chunk *received_raw = nullptr;
    const int fds_before = fuzz::count_open_fds();
    ReceiveResult result;
    {
        fuzz::StreamFeeder feeder(stream.data(), stream.size());
        if (!feeder.ok())
            return 0;
        result = chunk_receive(feeder.fd(), &config, &received_raw);
        feeder.finish();
    }
    fuzz::check_fds(fds_before, "chunk_receive");
    ChunkPtr received(received_raw);
    FUZZ_CHECK((result == RECEIVE_OK) == (received != nullptr), "result and chunk disagree");
    if (raw)
        return 0; // no in-memory counterpart: it only must not misbehave

    FUZZ_CHECK(result != RECEIVE_BROKEN, "a block that arrived whole is reported broken");
    auto *copy = static_cast<uint8_t *>(std::malloc(payload_size ? payload_size : 1));
    if (!copy)
        return 0;
    if (payload_size)
        std::memcpy(copy, payload, payload_size);
    DataPtr block(data_create(copy, payload_size));
    if (!block)
        return 0;
    bool honest = true;
    if (compressed) {
        DataPtr plain(data_decompress(block.get()));
        // A frame whose blocks hold another size than its header declares may be
        // refused by one decoder and decoded by the other (see decompress_fuzz).
        honest = plain && ZSTD_getFrameContentSize(payload, payload_size) == plain->size;
        block = std::move(plain);
    }
    ChunkPtr expected(block ? chunk_deserialize(block.get(), use_metadata) : nullptr);
    if (!honest && (!expected || !received))
        return 0;
    FUZZ_CHECK((expected != nullptr) == (received != nullptr),
               expected ? "a chunk the parser takes is refused" : "a refused chunk is received");
    if (!expected)
        return 0;
    FUZZ_CHECK(expected->element_count == received->element_count, "file count");
    for (int i = 0; i < expected->element_count; i++)
        FUZZ_CHECK(same_file(expected->items[i], received->items[i]),
                   "record " + std::to_string(i));
    return 0;
}
