// Chunk payload parser: the first byte chooses the session flags (bit 0 metadata, bit 1
// the rest is one zstd frame of the chunk, as after CHUNK with compression) and, in its
// upper six bits, the size less one of the pieces a second parse is fed; the rest is
// the payload. A chunk that parses is serialized again and must parse to the same files.
#include "fuzz_util.h"

#include "shared/chunk.h"
#include "shared/compression.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

DataPtr copy_bytes(const uint8_t *bytes, size_t size) {
    auto *buffer = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!buffer)
        return nullptr;
    if (size)
        std::memcpy(buffer, bytes, size);
    return DataPtr(data_create(buffer, size));
}

bool same_metadata(const FileMetadata *a, const FileMetadata *b) {
    if (!a || !b)
        return a == b;
    return a->mode == b->mode && a->uid == b->uid && a->gid == b->gid &&
           a->mtime_sec == b->mtime_sec && a->mtime_nsec == b->mtime_nsec;
}

bool same_file(const File *a, const File *b, bool use_metadata) {
    if (std::strcmp(a->path, b->path) != 0 || a->data->size != b->data->size)
        return false;
    if (a->data->size && std::memcmp(a->data->data, b->data->data, a->data->size) != 0)
        return false;
    return !use_metadata || same_metadata(a->metadata, b->metadata);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size < 1)
        return 0;
    const bool use_metadata = data[0] & 1;
    const bool compressed = data[0] & 2;
    DataPtr payload = copy_bytes(data + 1, size - 1);
    if (!payload)
        return 0;
    if (compressed) {
        payload.reset(data_decompress(payload.get()));
        if (!payload)
            return 0;
    }
    ChunkPtr chunk(chunk_deserialize(payload.get(), use_metadata));
    // The receiver parses a chunk as its bytes arrive: any split gives the same answer.
    const size_t piece_size = (data[0] >> 2) + 1;
    ChunkPtr in_pieces(chunk_deserialize_pieces(payload.get(), use_metadata, piece_size));
    FUZZ_CHECK((chunk == nullptr) == (in_pieces == nullptr),
               "pieces of " + std::to_string(piece_size) + " parse as the whole");
    if (!chunk)
        return 0;
    FUZZ_CHECK(in_pieces->element_count == chunk->element_count, "file count in pieces");
    for (int i = 0; i < chunk->element_count; i++)
        FUZZ_CHECK(same_file(chunk->items[i], in_pieces->items[i], use_metadata),
                   "record " + std::to_string(i) + " in pieces");
    FUZZ_CHECK(chunk->element_count >= 0, "");
    FUZZ_CHECK(payload->size > 0 || chunk->element_count == 0, "an empty payload holds no files");
    uint64_t expected = 0;
    for (int i = 0; i < chunk->element_count; i++) {
        const File *file = chunk->items[i];
        FUZZ_CHECK(file && file->path && file->data, "record " + std::to_string(i));
        FUZZ_CHECK(use_metadata || !file->metadata, "metadata without the flag");
        expected += per_file_serialize_size(file, use_metadata);
    }
    // Every record takes at least 16 bytes, and the parser uses the bytes up.
    FUZZ_CHECK(static_cast<uint64_t>(chunk->element_count) * 16 <= payload->size, "");

    DataPtr again(chunk_serialize(chunk.get(), use_metadata));
    FUZZ_CHECK(again != nullptr, "a parsed chunk serializes");
    FUZZ_CHECK(again->size == expected, "serialized size");
    ChunkPtr back(chunk_deserialize(again.get(), use_metadata));
    FUZZ_CHECK(back != nullptr, "a serialized chunk parses");
    FUZZ_CHECK(back->element_count == chunk->element_count, "file count");
    for (int i = 0; i < chunk->element_count; i++)
        FUZZ_CHECK(same_file(chunk->items[i], back->items[i], use_metadata),
                   "record " + std::to_string(i));

    // The compressed form decodes to the same bytes.
    DataPtr frame(chunk_compress(chunk.get(), 1, use_metadata));
    FUZZ_CHECK(frame != nullptr, "a parsed chunk compresses");
    DataPtr plain(data_decompress(frame.get()));
    FUZZ_CHECK(plain && plain->size == again->size &&
                   (plain->size == 0 || std::memcmp(plain->data, again->data, plain->size) == 0),
               "compressed chunk round trip");
    return 0;
}
