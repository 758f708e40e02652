/*
 * Turns walked files into length-prefixed records for a stream's pipe, chooses the stream that
 * gets each one, and rebuilds the files at the reading end. The encoder and decoder must agree on
 * one layout: a 4-byte body length, then file size, path length, path, metadata, content length
 * and content. The reader buffers raw pipe bytes, cuts whole records out of them and passes each
 * body to the decoder. Balancing keeps no state of its own: the caller holds the loads and the
 * current run between calls.
 */
#include "client/streams_deal.h"

#include "shared/data.h"
#include "shared/file.h"
#include "shared/metadata.h"
#include "shared/tree_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

bool streams_deal_encode(const File *file, std::string *out) {
    size_t path_length = std::strlen(file->path);
    size_t meta = metadata_serialized_size(file->metadata);
    // A link's target travels as its content; a regular file's content is read by the
    // stream itself.
    size_t content = tree_file_kind(file) == TREE_FILE_SYMLINK ? file->data->size : 0;
    // The body leaves out its own 4-byte prefix: a regular file with a 5-byte path gives 8 + 4 + 5
    // + 4 = 21 bytes plus the metadata. The limit is tested before the first append, so a refused
    // file leaves out as it was.
    size_t body = 8 + 4 + path_length + meta + 4 + content;
    if (body > STREAMS_DEAL_MAX_BODY)
        return false;
    uint8_t head[16];
    data_store_u32(head, static_cast<uint32_t>(body));
    data_store_u64(head + 4, file->size);
    data_store_u32(head + 12, static_cast<uint32_t>(path_length));
    out->append(reinterpret_cast<const char *>(head), sizeof head);
    out->append(file->path, path_length);
    uint8_t form[METADATA_PRESENT_SIZE];
    uint8_t *end = form;
    metadata_to_buf(&end, file->metadata);
    out->append(reinterpret_cast<const char *>(form), static_cast<size_t>(end - form));
    uint8_t length[4];
    data_store_u32(length, static_cast<uint32_t>(content));
    out->append(reinterpret_cast<const char *>(length), sizeof length);
    if (content > 0)
        out->append(reinterpret_cast<const char *>(file->data->data), content);
    return true;
}

File *streams_deal_decode(const uint8_t *body, size_t size) {
    DataReader reader{body, size};
    uint64_t file_size = 0;
    uint32_t path_length = 0;
    const uint8_t *path = nullptr;
    // An embedded NUL is refused because file_create takes a C string and would see a shorter
    // path.
    if (!data_reader_u64(&reader, &file_size) || !data_reader_u32(&reader, &path_length) ||
        path_length == 0 || !data_reader_bytes(&reader, path_length, &path) ||
        std::memchr(path, '\0', path_length) != nullptr)
        return nullptr;
    FileMetadata *metadata = nullptr;
    if (!metadata_from_reader(&reader, &metadata))
        return nullptr;
    std::string text(reinterpret_cast<const char *>(path), path_length);
    FilePtr file(file_create(text.c_str()));
    if (!file) {
        // No file holds the metadata yet, so it has to be freed by hand here.
        file_metadata_destroy(metadata);
        return nullptr;
    }
    file->size = file_size;
    file->metadata = metadata;
    uint32_t content_length = 0;
    const uint8_t *content = nullptr;
    if (!data_reader_u32(&reader, &content_length) ||
        !data_reader_bytes(&reader, content_length, &content) || reader.remaining != 0)
        return nullptr;
    // Only a link carries content (its target, never empty).
    bool link = tree_file_kind(file.get()) == TREE_FILE_SYMLINK;
    // Refuses both a link without a target and content on anything that is not a link.
    if (link != (content_length > 0))
        return nullptr;
    if (link) {
        Data *target = data_create_empty(content_length);
        if (!target)
            return nullptr;
        std::memcpy(target->data, content, content_length);
        file_content_set_memory(file.get(), target);
    }
    return file.release();
}

// Adds the file's weight to the chosen load, so the next call sees it. Ties go to the lowest
// index: loads of 50, 20 and 20 pick stream 1. The per-file cost makes many tiny or empty files
// count too.
int streams_deal_pick(uint64_t *load, int count, uint64_t size, StreamsRun *run) {
    auto lightest = [load, count] {
        return static_cast<int>(std::min_element(load, load + count) - load);
    };
    uint64_t weight = size + STREAMS_FILE_COST;
    int stream;
    if (size >= STREAMS_SPREAD_BYTES) {
        stream = lightest(); // a large file on its own; the run of small ones goes on
    } else {
        // Limits are tested before the file is added, so the last file of a run may carry it past
        // STREAMS_RUN_BYTES.
        if (run->stream < 0 || run->stream >= count || run->bytes >= STREAMS_RUN_BYTES ||
            run->files >= STREAMS_RUN_FILES) {
            run->stream = lightest();
            run->bytes = 0;
            run->files = 0;
        }
        stream = run->stream;
        run->bytes += size;
        run->files++;
    }
    load[stream] += weight;
    return stream;
}

// Buffered records are handed out before the pipe is touched. Without wait, a partly received
// record stays buffered and gives NONE_YET.
DealReader::Result DealReader::next(File **out, bool wait) {
    *out = nullptr;
    for (;;) {
        size_t have = end_ - start_;
        if (have >= 4) {
            uint32_t body = data_load_u32(buffer_.data() + start_);
            if (body > STREAMS_DEAL_MAX_BODY)
                return BROKEN;
            if (have >= 4 + static_cast<size_t>(body)) {
                *out = streams_deal_decode(buffer_.data() + start_ + 4, body);
                start_ += 4 + body;
                return *out ? RECORD : BROKEN;
            }
        }
        // A pipe that closes inside a record is BROKEN; only a close on a record boundary is END.
        if (ended_)
            return have == 0 ? END : BROKEN;
        if (!wait) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) == 0)
                return NONE_YET;
        }
        if (!fill())
            return BROKEN;
    }
}

bool DealReader::fill() {
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    // Leaves room for the largest record and at least 64 KiB to read into; a zero-length read
    // would look like the end of the pipe.
    size_t want = std::max<size_t>(end_ + 65536, 4 + STREAMS_DEAL_MAX_BODY);
    if (buffer_.size() < want)
        buffer_.resize(want);
    for (;;) {
        ssize_t n = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            ended_ = true;
        end_ += static_cast<size_t>(n);
        return true;
    }
}
