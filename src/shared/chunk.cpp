// Serializing, compressing and parsing chunks of File records.
#include "shared/chunk.h"

#include "shared/array_list.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

// Turns arrays of File records into one flat byte payload and back. On the way out, chunk_compress
// runs chunk_serialize and hands the result to data_compress. On the way in, chunk_receive and
// chunk_deserialize_pieces both drive a ChunkParser: expect gives the total, put feeds bytes in
// pieces of whatever size, and finish gives the chunk or null. Records pass from the parser's
// current file to its list and then to the Chunk, with one owner at a time, so a failure at any
// stage frees what was built. Writer and parser must agree on field order and on whether metadata
// is present, since the bytes carry no marker for either.
Chunk *chunk_create(File **items, int element_count) {
    auto *chunk = static_cast<Chunk *>(std::malloc(sizeof(Chunk)));
    if (!chunk) {
        std::perror("ERROR: Could not allocate memory for chunk structure");
        return nullptr;
    }
    // A negative count is taken as 0; cast directly it would become a huge size_t.
    size_t count = element_count > 0 ? static_cast<size_t>(element_count) : 0;
    // An empty chunk still gets one slot, because malloc(0) may return null and that would read as
    // a failure.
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
    // The files go before the array that points to them.
    for (int i = 0; i < chunk->element_count; i++)
        file_destroy(chunk->items[i]);
    std::free(chunk->items);
    std::free(chunk);
}

uint64_t per_file_serialize_size(const File *file, bool use_metadata) {
    // The 16 is the two u64 length fields. Without metadata, the path "a/b" with 5 bytes of
    // content takes 16 + 3 + 5 = 24 bytes.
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
        // The payload carries contents in memory (a record of 0 bytes needs none).
        const File *file = chunk->items[i];
        bool in_memory = file->content.kind == FILE_CONTENT_MEMORY ||
                         (file->content.kind == FILE_CONTENT_NONE && file->size == 0);
        if (!in_memory) {
            log_message(LOG_LEVEL_ERROR, "File %s has no content loaded", chunk->items[i]->path);
            return nullptr;
        }
    }
    DataPtr out(data_create_empty(total));
    if (!out) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for chunk serialization");
        return nullptr;
    }
    // The writes below have no bounds check: they fit because per_file_serialize_size counted the
    // same fields. A field added here must be added there and to the parser's states as well.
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

namespace {

// What one record held in memory costs besides its path and content: the File, its
// Data, the list slot and the allocator's headers.
constexpr uint64_t RECORD_BOOKKEEPING = sizeof(File) + sizeof(Data) + sizeof(void *) + 64;
// Most records of one chunk that move to temporary files (one descriptor each).
constexpr int CHUNK_MAX_SPILLED_RECORDS = 64;

// Parses a serialized chunk fed in pieces, as its bytes arrive. Records are held in
// memory while the chunk's total (bookkeeping, paths, metadata and contents) stays
// within CHUNK_RECEIVE_MEMORY_BOUND; a content that would pass it goes to its own
// unnamed temporary file, and a chunk whose records alone pass it is refused. The
// first failure is logged, and the parser takes nothing after it (refused()).
class ChunkParser : public ByteSink {
  public:
    ChunkParser(bool use_metadata, const char *spill_root)
        : use_metadata_(use_metadata), spill_root_(spill_root),
          list_(array_list_create(file_destroy)) {
        // A constructor can return no error, so a missing list becomes the failed state: put then
        // takes nothing and finish returns null.
        failed_ = !list_;
    }
    ChunkParser(const ChunkParser &) = delete;
    ChunkParser &operator=(const ChunkParser &) = delete;

    // Until this is called, beyond_end accepts every length, and only the path cap, the memory
    // bound and the spill limit apply.
    void expect(uint64_t size) override {
        total_ = size;
        total_known_ = true;
    }
    void put(const uint8_t *bytes, size_t size) override {
        // Each step must use at least one byte or fail, or this loop would not end. A piece may
        // cover several fields or records, or only part of one.
        while (!failed_ && size > 0) {
            size_t used = step(bytes, size);
            bytes += used;
            size -= used;
            // Added after step returns, so begin_path and begin_content see a count without the
            // length bytes just taken. A length that overruns the end by no more than those bytes
            // gets past beyond_end and is rejected by finish as a record cut short.
            consumed_ += used;
        }
    }
    [[nodiscard]] bool refused() const override { return failed_; }
    [[nodiscard]] bool failed() const { return failed_; }

    // After the last byte: the chunk, or null after logging why (a record cut short).
    Chunk *finish() {
        if (failed_)
            return nullptr;
        // The only valid end is between records: waiting for a path length with none of its bytes
        // collected.
        if (state_ != State::LENGTH || fill_ > 0) {
            // Indexed by the value of State, so the messages must keep the order of that enum.
            static const char *const why[] = {
                "Invalid chunk format: not enough data for path length",
                "Invalid chunk format: not enough data for path",
                "Invalid chunk format: not enough data for metadata",
                "Invalid chunk format: not enough data for metadata",
                "Invalid chunk format: not enough data for data size",
                "Invalid chunk format: not enough data for file content",
            };
            log_message(LOG_LEVEL_ERROR, "%s", why[static_cast<int>(state_)]);
            return nullptr;
        }
        std::unique_ptr<void *, FreeDeleter> array(array_list_to_array(list_.get()));
        if (!array)
            return nullptr;
        // chunk_create copies the pointers, so the temporary array is freed on return either way.
        Chunk *chunk = chunk_create(reinterpret_cast<File **>(array.get()), list_->size);
        if (!chunk)
            return nullptr;
        // Cleared only once the chunk exists: before that, a failure must leave the list to
        // destroy the records. Left set, list and chunk would both destroy them.
        list_->item_destroyer = nullptr; // the records belong to the chunk now
        return chunk;
    }

  private:
    // In the order of the fields in a record. CONTENT leads back to LENGTH, and the two metadata
    // states are entered only when the session carries metadata.
    enum class State { LENGTH, PATH, METADATA_FLAG, METADATA_BODY, SIZE, CONTENT };

    bool fail(const char *message) {
        log_message(LOG_LEVEL_ERROR, "%s", message);
        failed_ = true;
        return false;
    }
    // Bytes left in the chunk after those consumed so far and the n about to be.
    bool beyond_end(uint64_t n) const { return total_known_ && n > total_ - consumed_; }
    // Counts bytes held in memory; false (and refused) once the chunk passes the bound.
    bool hold(uint64_t n) {
        // held_ never exceeds the bound, here or in begin_content, so the subtraction cannot wrap.
        if (n > CHUNK_RECEIVE_MEMORY_BOUND - held_)
            return fail("Invalid chunk format: its records pass the bound of one chunk");
        held_ += n;
        return true;
    }
    // Collects want bytes of a fixed field into header_; true once they are all there.
    bool gather(const uint8_t *bytes, size_t size, size_t want, size_t *used) {
        // A field may be split between pieces. For 8 wanted bytes arriving as 3 and 5, the first
        // call leaves fill_ at 3 and returns false; the second completes the field.
        size_t n = std::min(size, want - fill_);
        std::memcpy(header_ + fill_, bytes, n);
        fill_ += n;
        *used = n;
        if (fill_ < want)
            return false;
        // Only the counter is reset. The field stays in header_ until the next gather overwrites
        // it, so the caller must read it at once.
        fill_ = 0;
        return true;
    }

    // Handles the front of the bytes for the current state only and returns how many it used; put
    // calls again with the rest.
    size_t step(const uint8_t *bytes, size_t size) {
        size_t used = 0;
        switch (state_) {
        case State::LENGTH:
            if (gather(bytes, size, 8, &used))
                begin_path(data_load_u64(header_));
            return used;
        case State::PATH:
            used = static_cast<size_t>(std::min<uint64_t>(size, need_));
            std::memcpy(path_.get() + path_fill_, bytes, used);
            path_fill_ += used;
            need_ -= used;
            if (need_ == 0)
                end_path();
            return used;
        case State::METADATA_FLAG:
            if (gather(bytes, size, METADATA_ABSENT_SIZE, &used)) {
                if (data_load_u32(header_) == 0) {
                    state_ = State::SIZE;
                } else {
                    fill_ = METADATA_ABSENT_SIZE; // the flag stays in front of the body
                    state_ = State::METADATA_BODY;
                    // Counted before the body arrives, so the memory bound is checked before the
                    // metadata is built.
                    if (!hold(sizeof(FileMetadata) + 16))
                        return used;
                }
            }
            return used;
        case State::METADATA_BODY:
            if (gather(bytes, size, METADATA_PRESENT_SIZE, &used)) {
                // The form starts at the flag kept in header_, so the reader sees the complete
                // metadata form.
                Data form{header_, METADATA_PRESENT_SIZE};
                DataReader reader = data_reader(&form);
                if (!metadata_from_reader(&reader, &file_->metadata))
                    fail("Could not allocate memory for file metadata");
                state_ = State::SIZE;
            }
            return used;
        case State::SIZE:
            if (gather(bytes, size, 8, &used))
                begin_content(data_load_u64(header_));
            return used;
        case State::CONTENT:
            used = static_cast<size_t>(std::min<uint64_t>(size, need_));
            put_content(bytes, used);
            need_ -= used;
            if (need_ == 0)
                end_record();
            return used;
        }
        return size;
    }

    // All checks come before the allocation, so a false length is refused without asking for
    // memory.
    void begin_path(uint64_t length) {
        if (beyond_end(length)) {
            fail("Invalid chunk format: not enough data for path");
            return;
        }
        if (length > PROTOCOL_STRING_MAX) {
            log_message(LOG_LEVEL_ERROR, "Invalid chunk format: a path of %llu bytes (at most %zu)",
                        static_cast<unsigned long long>(length), PROTOCOL_STRING_MAX);
            failed_ = true;
            return;
        }
        // The fixed cost per record is counted too, so a chunk of very many tiny or empty files
        // still meets the bound. The 1 is for the terminator.
        if (!hold(RECORD_BOOKKEEPING + length + 1))
            return;
        path_.reset(static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1)));
        if (!path_) {
            std::perror("Could not allocate memory for file path");
            failed_ = true;
            return;
        }
        path_fill_ = 0;
        need_ = length;
        state_ = State::PATH;
        // With no path byte to come, nothing in the PATH state would close the field.
        if (length == 0)
            end_path();
    }
    void end_path() {
        path_.get()[path_fill_] = '\0';
        // A zero byte would cut the path short, so that it named another file.
        if (std::strlen(path_.get()) != path_fill_) {
            fail("Invalid chunk format: path holds a zero byte");
            return;
        }
        file_.reset(file_create(path_.get()));
        path_.reset();
        if (!file_) {
            failed_ = true;
            return;
        }
        // Both ends must agree on this setting: otherwise the bytes of the content size would be
        // read as a metadata flag, or the reverse.
        state_ = use_metadata_ ? State::METADATA_FLAG : State::SIZE;
    }
    void begin_content(uint64_t size) {
        if (beyond_end(size)) {
            fail("Invalid chunk format: not enough data for file content");
            return;
        }
        need_ = size;
        state_ = State::CONTENT;
        // With 1 MiB held of the 16 MiB bound, a content of exactly 15 MiB stays in memory and one
        // byte more goes to a temporary file. A spilled content adds nothing to held_, so later
        // small contents can still fit in memory.
        if (size <= CHUNK_RECEIVE_MEMORY_BOUND - held_ && size <= SIZE_MAX) {
            held_ += size;
            // One byte for an empty content, so that null always means failure.
            auto *bytes = static_cast<uint8_t *>(std::malloc(size ? static_cast<size_t>(size) : 1));
            Data *content = bytes ? data_create(bytes, static_cast<size_t>(size)) : nullptr;
            if (!content) {
                std::perror("Could not allocate memory for file data");
                failed_ = true;
                return;
            }
            file_content_set_memory(file_.get(), content);
            content_fill_ = 0;
        } else {
            // Counted before the file is opened: 64 records may spill and the 65th refuses the
            // chunk.
            if (++spilled_ > CHUNK_MAX_SPILLED_RECORDS) {
                fail("Invalid chunk format: too many records past the bound of one chunk");
                return;
            }
            int spill = file_open_spill(spill_root_);
            if (spill < 0) {
                failed_ = true;
                return;
            }
            file_content_set_descriptor(file_.get(), spill, size); // the File owns it now
            content_fill_ = 0;
        }
        file_->size = size;
        // An empty content at the end of the chunk has no later byte to close its record, and
        // finish would report it as cut short.
        if (size == 0)
            end_record();
    }
    void put_content(const uint8_t *bytes, size_t size) {
        if (file_->content.kind == FILE_CONTENT_MEMORY) {
            std::memcpy(file_->data->data + content_fill_, bytes, size);
            content_fill_ += size;
            return;
        }
        // Pieces of zeros are left as holes: the temporary file stays small for a
        // content that is mostly empty.
        bool zeros = size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
        // The comparison above matches the piece against itself shifted by one byte: if the first
        // byte is 0 and all neighbours are equal, the whole piece is zeros.
        if (!zeros && !write_at(file_->content.fd, bytes, size, content_fill_)) {
            std::perror("Could not write received content to a temporary file");
            failed_ = true;
            return;
        }
        // Moves past skipped zeros too, so the next write lands at its true offset.
        content_fill_ += size;
    }
    void end_record() {
        // A content that ends in skipped zeros leaves the file short, and this extends it to its
        // full size. If every piece was zeros, nothing has been written before this call.
        if (file_->content.kind == FILE_CONTENT_DESCRIPTOR &&
            ftruncate(file_->content.fd, static_cast<off_t>(file_->content.size)) != 0) {
            std::perror("Could not write received content to a temporary file");
            failed_ = true;
            return;
        }
        // Added before file_ lets go: if this fails, file_ still owns the record and frees it.
        if (!array_list_add(list_.get(), file_.get())) {
            failed_ = true;
            return;
        }
        file_.release(); // the list owns it now
        state_ = State::LENGTH;
    }

    bool use_metadata_;
    // Borrowed, so the string must outlive the parser; null when parsing from memory.
    const char *spill_root_;
    // Owns the finished records until finish hands them to the chunk.
    std::unique_ptr<ArrayList, ArrayListDeleter> list_;
    FilePtr file_; // the record being parsed
    std::unique_ptr<char, FreeDeleter> path_;
    size_t path_fill_ = 0;
    // Sized for the longest fixed field, the full metadata form; the 8-byte lengths share it.
    uint8_t header_[METADATA_PRESENT_SIZE];
    size_t fill_ = 0;
    // Bytes of the current path or content still to come.
    uint64_t need_ = 0;
    // Offset in the current content where the next piece goes, in memory or in the temporary file.
    uint64_t content_fill_ = 0;
    uint64_t total_ = 0;
    uint64_t consumed_ = 0;
    bool total_known_ = false;
    uint64_t held_ = 0;
    int spilled_ = 0;
    State state_ = State::LENGTH;
    bool failed_ = false;
};

} // namespace

// Records are taken until the bytes are used up; a record that would run past the end
// rejects the whole chunk.
Chunk *chunk_deserialize(const Data *data, bool use_metadata) {
    return chunk_deserialize_pieces(data, use_metadata, data->size);
}

Chunk *chunk_deserialize_pieces(const Data *data, bool use_metadata, size_t piece_size) {
    ChunkParser parser(use_metadata, nullptr);
    parser.expect(data->size);
    // A step of 0 would never advance the loop below.
    if (piece_size == 0)
        piece_size = 1;
    // The last piece is cut to what remains: 10 bytes in pieces of 4 go in as 4, 4 and 2. A
    // refusal ends the loop early, and finish then returns null.
    for (size_t at = 0; at < data->size && !parser.refused(); at += piece_size)
        parser.put(data->data + at, std::min(piece_size, data->size - at));
    return parser.finish();
}

Data *chunk_compress(const Chunk *chunk, int compression_level, bool use_metadata) {
    log_message(LOG_LEVEL_DEBUG, "Starting to compress chunk");
    // The serialized form is held until return, so it and the compressed copy are in memory
    // together.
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
    // Asks config_file_metadata rather than use_metadata, because a session without -M may still
    // carry metadata on the wire, as the end of this function shows.
    ChunkParser parser(config_file_metadata(config), config->receive_root_directory);
    ReceiveResult result = file_receive_block(fd, config->use_compression, &parser);
    if (result == RECEIVE_BROKEN) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive chunk data");
        return result;
    }
    // A parser that refused has already logged its reason, so that case goes on to finish, which
    // returns null. Only a failure outside the parser is reported here.
    if (result != RECEIVE_OK && !parser.failed()) {
        log_message(LOG_LEVEL_ERROR, config->use_compression ? "Failed to decompress chunk"
                                                             : "Failed to receive chunk data");
        return RECEIVE_UNDECODED;
    }
    *out = parser.finish();
    if (!*out) {
        log_message(LOG_LEVEL_ERROR, "Failed to deserialize chunk, skipping");
        return RECEIVE_UNDECODED;
    }
    if (!config->use_metadata) // a 1.4.0 session without -M: the permission bits only
        for (int i = 0; i < (*out)->element_count; i++)
            if ((*out)->items[i]->metadata)
                (*out)->items[i]->metadata->mode_only = true;
    return RECEIVE_OK;
}

Chunk *receive_chunk_data(int fd, const Config *config) {
    // chunk_receive leaves this null on every failure, so its result can be dropped.
    Chunk *chunk = nullptr;
    (void)chunk_receive(fd, config, &chunk);
    return chunk;
}
