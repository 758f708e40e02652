// Serializing, compressing and parsing chunks of File records.
#include "shared/chunk.h"

#include "shared/array_list.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {} // namespace

Chunk *chunk_create(File **items, int element_count) {
    auto *chunk = static_cast<Chunk *>(std::malloc(sizeof(Chunk)));
    if (!chunk) {
        std::perror("ERROR: Could not allocate memory for chunk structure");
        return nullptr;
    }
    size_t count = element_count > 0 ? static_cast<size_t>(element_count) : 0;
    chunk->items = static_cast<File **>(std::malloc((count ? count : 1) * sizeof(File *)));
    if (!chunk->items) {
        std::free(chunk);
        return nullptr;
    }
    if (count)
        std::memcpy(chunk->items, items, count * sizeof(File *));
    chunk->element_count = static_cast<int>(count);
    return chunk;
}

void chunk_destroy(void *item) {
    auto *chunk = static_cast<Chunk *>(item);
    if (!chunk)
        return;
    for (int i = 0; i < chunk->element_count; i++)
        file_destroy(chunk->items[i]);
    std::free(chunk->items);
    std::free(chunk);
}

uint64_t per_file_serialize_size(const File *file, bool use_metadata) {
    uint64_t size = 16 + std::strlen(file->path) + file->data->size;
    if (use_metadata)
        size += metadata_serialized_size(file->metadata);
    return size;
}

Data *chunk_serialize(const Chunk *chunk, bool use_metadata) {
    uint64_t total = 0;
    for (int i = 0; i < chunk->element_count; i++)
        total += per_file_serialize_size(chunk->items[i], use_metadata);
    for (int i = 0; i < chunk->element_count; i++) {
        const Data *content = chunk->items[i]->data;
        if (content->size > 0 && !content->data) {
            log_message(LOG_LEVEL_ERROR, "File %s has no content loaded", chunk->items[i]->path);
            return nullptr;
        }
    }
    DataPtr out(data_create_empty(total));
    if (!out) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for chunk serialization");
        return nullptr;
    }
    uint8_t *cursor = out->data;
    for (int i = 0; i < chunk->element_count; i++) {
        const File *file = chunk->items[i];
        uint64_t path_len = std::strlen(file->path);
        data_store_u64(cursor, path_len);
        cursor += 8;
        std::memcpy(cursor, file->path, path_len);
        cursor += path_len;
        if (use_metadata)
            metadata_to_buf(&cursor, file->metadata);
        data_store_u64(cursor, file->data->size);
        cursor += 8;
        if (file->data->size) {
            std::memcpy(cursor, file->data->data, file->data->size);
            cursor += file->data->size;
        }
    }
    return out.release(); // the caller owns the serialized chunk
}

// Bytes after the last record: there are none, since records are taken until the bytes
// are used up; a record that would run past the end rejects the whole chunk.
Chunk *chunk_deserialize(const Data *data, bool use_metadata) {
    std::unique_ptr<ArrayList, ArrayListDeleter> list(array_list_create(file_destroy));
    if (!list)
        return nullptr;
    DataReader reader = data_reader(data);
    while (reader.remaining > 0) {
        uint64_t path_len;
        if (!data_reader_u64(&reader, &path_len)) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: not enough data for path length");
            return nullptr;
        }
        const uint8_t *path_bytes;
        if (path_len > reader.remaining ||
            !data_reader_bytes(&reader, static_cast<size_t>(path_len), &path_bytes)) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: not enough data for path");
            return nullptr;
        }
        // A zero byte would cut the path short, so that it named another file.
        if (path_len > 0 && std::memchr(path_bytes, 0, static_cast<size_t>(path_len))) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: path holds a zero byte");
            return nullptr;
        }
        std::unique_ptr<char, FreeDeleter> path(
            static_cast<char *>(std::malloc(static_cast<size_t>(path_len) + 1)));
        if (!path) {
            std::perror("Could not allocate memory for file path");
            return nullptr;
        }
        if (path_len)
            std::memcpy(path.get(), path_bytes, static_cast<size_t>(path_len));
        path.get()[path_len] = '\0';
        FilePtr file(file_create(path.get()));
        if (!file)
            return nullptr;
        path.reset();

        if (use_metadata && !metadata_from_reader(&reader, &file->metadata)) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: not enough data for metadata");
            return nullptr;
        }
        uint64_t content_size;
        if (!data_reader_u64(&reader, &content_size)) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: not enough data for data size");
            return nullptr;
        }
        const uint8_t *content_bytes;
        if (content_size > reader.remaining ||
            !data_reader_bytes(&reader, static_cast<size_t>(content_size), &content_bytes)) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: not enough data for file content");
            return nullptr;
        }
        size_t size = static_cast<size_t>(content_size);
        auto *bytes = static_cast<uint8_t *>(std::malloc(size ? size : 1));
        if (!bytes) {
            std::perror("Could not allocate memory for file data");
            return nullptr;
        }
        if (size)
            std::memcpy(bytes, content_bytes, size);
        data_destroy(file->data);
        file->data = data_create(bytes, size); // frees bytes itself when it fails
        if (!file->data)
            return nullptr;
        if (!array_list_add(list.get(), file.get()))
            return nullptr;
        file.release(); // the list owns it now
    }

    std::unique_ptr<void *, FreeDeleter> array(array_list_to_array(list.get()));
    if (!array)
        return nullptr;
    Chunk *chunk = chunk_create(reinterpret_cast<File **>(array.get()), list->size);
    if (!chunk)
        return nullptr;
    list->item_destroyer = nullptr; // the records belong to the chunk now
    return chunk;
}

Data *chunk_compress(const Chunk *chunk, int compression_level, bool use_metadata) {
    log_message(LOG_LEVEL_DEBUG, "Starting to compress chunk");
    DataPtr serialized(chunk_serialize(chunk, use_metadata));
    if (!serialized)
        return nullptr;
    Data *compressed = data_compress(serialized.get(), compression_level);
    if (compressed)
        log_message(LOG_LEVEL_DEBUG, "Chunk successfully compressed");
    return compressed;
}

ReceiveResult chunk_receive(int fd, const Config *config, Chunk **out) {
    *out = nullptr;
    DataSink sink;
    ReceiveResult result = file_receive_block(fd, config->use_compression, &sink);
    if (result == RECEIVE_BROKEN) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive chunk data");
        return result;
    }
    DataPtr block(result == RECEIVE_OK ? sink.take() : nullptr);
    if (!block) {
        log_message(LOG_LEVEL_ERROR, config->use_compression ? "Failed to decompress chunk"
                                                             : "Failed to receive chunk data");
        return RECEIVE_UNDECODED;
    }
    *out = chunk_deserialize(block.get(), config->use_metadata);
    if (!*out) {
        log_message(LOG_LEVEL_ERROR, "Failed to deserialize chunk, skipping");
        return RECEIVE_UNDECODED;
    }
    return RECEIVE_OK;
}

Chunk *receive_chunk_data(int fd, const Config *config) {
    Chunk *chunk = nullptr;
    (void)chunk_receive(fd, config, &chunk);
    return chunk;
}
