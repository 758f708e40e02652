/*
 * Keeps an append-only list of byte records whose memory stays near one block: records gather in
 * memory behind a length prefix, and when the next would not fit, the whole block moves to a
 * scratch file. Reading back joins both places, the file's blocks holding the older records and
 * the memory the newest, in order of adding or in reverse. The first failure while adding is
 * logged and makes every later add fail. The directory list is a layer above that packs a path and
 * its metadata into one record and decodes it again for each visit.
 */
#include "shared/spill_list.h"

#include "shared/data.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/metadata.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

// A block size of 0 selects the default. limit bounds the bytes of the scratch file, not those in
// memory.
SpillList::SpillList(size_t block_bytes, uint64_t limit)
    : block_bytes_(block_bytes ? block_bytes : SPILL_LIST_BLOCK), limit_(limit) {}

// Returns false so that a caller can fail and return in one statement. Only the first reason is
// logged.
bool SpillList::fail(const char *what) {
    if (!failed_)
        log_message(LOG_LEVEL_ERROR, "Could not keep the walk's list: %s", what);
    failed_ = true;
    return false;
}

bool SpillList::add(const void *bytes, size_t size) {
    if (failed_)
        return false;
    if (size > SPILL_LIST_RECORD_MAX)
        return fail("a record is too long");
    // Flushing before the append keeps each record whole within one block. With blocks of 100
    // bytes and 90 in memory, a record of 10 needs 90 + 4 + 10 = 104, so the 90 are written first
    // and the new block starts with 14. The test for empty memory lets a record larger than a
    // block form a block of its own.
    if (!memory_.empty() && memory_.size() + 4 + size > block_bytes_ && !write_block())
        return false;
    try {
        // Room for a whole block at once: a block's pages are touched only as it fills.
        if (memory_.capacity() < block_bytes_)
            memory_.reserve(block_bytes_);
        size_t at = memory_.size();
        memory_.resize(at + 4 + size);
        data_store_u32(memory_.data() + at, static_cast<uint32_t>(size));
        // bytes may be null when size is 0, and memcpy must not be given a null pointer even for
        // no bytes.
        if (size > 0)
            std::memcpy(memory_.data() + at + 4, bytes, size);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    count_++;
    return true;
}

// A null text is stored as an empty record, which reads back the same as "".
bool SpillList::add_text(const char *text) { return add(text, text ? std::strlen(text) : 0); }

// Writes the records in memory as the next block of the scratch file (made on the first
// block) and empties the memory, keeping its room for the next block.
bool SpillList::write_block() {
    // block_end_ holds the end offset of each block, so a block starts where the one before it
    // ends: ends of 90 and 140 mean a second block of 50 bytes at 90.
    uint64_t start = block_end_.empty() ? 0 : block_end_.back();
    if (start + memory_.size() > limit_)
        return fail("its temporary file would pass its bound");
    if (!file_.ok()) {
        file_.reset(open_scratch_file());
        if (!file_.ok())
            return fail(std::strerror(errno));
    }
    // pwrite may take only part of the block, so the loop goes on from what was done.
    for (size_t done = 0; done < memory_.size();) {
        ssize_t n = pwrite(file_.get(), memory_.data() + done, memory_.size() - done,
                           static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(n < 0 ? std::strerror(errno) : "its temporary file took nothing");
        done += static_cast<size_t>(n);
    }
    try {
        // The block is entered only once all its bytes are written, so readers never look for a
        // partial one.
        block_end_.push_back(start + memory_.size());
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    // Tracked rather than taken from block_bytes_, because a single long record can make a larger
    // block.
    largest_block_ = std::max(largest_block_, memory_.size());
    memory_.clear();
    return true;
}

// One buffer of the largest block for all the blocks read, so that it never grows (and
// copies) while it is read into.
bool SpillList::reserve_block(std::vector<uint8_t> *out) const {
    try {
        out->reserve(largest_block_);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not read back the walk's list: out of memory");
        return false;
    }
    return true;
}

bool SpillList::read_block(size_t index, std::vector<uint8_t> *out) const {
    uint64_t start = index == 0 ? 0 : block_end_[index - 1];
    auto size = static_cast<size_t>(block_end_[index] - start);
    try {
        out->resize(size);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not read back the walk's list: out of memory");
        return false;
    }
    // The block's size is known from its ends, so a short read is an error and not the end of the
    // list.
    ssize_t n = pread_full(file_.get(), out->data(), size, start);
    if (n < 0 || static_cast<size_t>(n) != size) {
        log_message(LOG_LEVEL_ERROR, "Could not read back the walk's list: %s",
                    n < 0 ? std::strerror(errno) : "its temporary file is short");
        return false;
    }
    return true;
}

// Walks the length-prefixed records of one block. False means either a malformed block or a
// visitor that stopped; the caller cannot tell which. Going forward, records ahead of a malformed
// one have already been visited, while in reverse the whole block is parsed before the first
// visit.
bool spill_list_block_visit(const uint8_t *bytes, size_t size, bool reverse,
                            const SpillList::Visit &visit) {
    // In reverse the record starts are found first: a block holds at most a block's
    // worth of them.
    std::vector<size_t> starts;
    DataReader reader{bytes, size};
    while (reader.remaining > 0) {
        uint32_t length = 0;
        const uint8_t *body = nullptr;
        if (!data_reader_u32(&reader, &length) || !data_reader_bytes(&reader, length, &body))
            return false;
        if (!reverse) {
            if (!visit(body, length))
                return false;
            continue;
        }
        try {
            // Points at the length prefix, 4 bytes before the body. Records of 3 and 5 bytes start
            // at 0 and 7, and are visited as 7, then 0.
            starts.push_back(static_cast<size_t>(body - bytes) - 4);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    for (size_t i = starts.size(); i-- > 0;)
        if (!visit(bytes + starts[i] + 4, data_load_u32(bytes + starts[i])))
            return false;
    return true;
}

// The bytes given to visit last only for that call, since the next block is read into the same
// buffer.
bool SpillList::for_each(const Visit &visit) const {
    std::vector<uint8_t> block;
    if (!reserve_block(&block))
        return false;
    for (size_t i = 0; i < block_end_.size(); i++)
        if (!read_block(i, &block) ||
            !spill_list_block_visit(block.data(), block.size(), false, visit))
            return false;
    return spill_list_block_visit(memory_.data(), memory_.size(), false, visit);
}

// Memory holds the newest records, so it comes first, then the blocks from last to first.
bool SpillList::for_each_reverse(const Visit &visit) const {
    if (!spill_list_block_visit(memory_.data(), memory_.size(), true, visit))
        return false;
    std::vector<uint8_t> block;
    if (!reserve_block(&block))
        return false;
    for (size_t i = block_end_.size(); i-- > 0;)
        if (!read_block(i, &block) ||
            !spill_list_block_visit(block.data(), block.size(), true, visit))
            return false;
    return true;
}

// An incomplete record is turned down without failing the list, so later adds still work.
bool DirectoryList::add(const File *record) {
    if (!record || !record->path || !record->metadata)
        return false;
    size_t path_length = std::strlen(record->path);
    // add checks the size before it touches the bytes, so the null pointer is not read.
    if (path_length > SPILL_LIST_RECORD_MAX)
        return list_.add(nullptr, SPILL_LIST_RECORD_MAX + 1); // fails the list, logged
    std::string bytes;
    try {
        bytes.resize(4 + path_length + METADATA_PRESENT_SIZE);
    } catch (const std::bad_alloc &) {
        return list_.add(nullptr, SPILL_LIST_RECORD_MAX + 1);
    }
    auto *out = reinterpret_cast<uint8_t *>(bytes.data());
    data_store_u32(out, static_cast<uint32_t>(path_length));
    std::memcpy(out + 4, record->path, path_length);
    uint8_t *end = out + 4 + path_length;
    metadata_to_buf(&end, record->metadata);
    // The length comes from where metadata_to_buf left end, not from the size reserved above.
    return list_.add(bytes.data(), static_cast<size_t>(end - out));
}

// Accepts exactly a path and its metadata. A zero byte inside the path is refused because
// file_create takes a C string and would see a shorter path. The caller owns the result; null
// means the record could not be decoded.
File *spill_list_directory_decode(const uint8_t *bytes, size_t size) {
    DataReader reader{bytes, size};
    uint32_t path_length = 0;
    const uint8_t *path = nullptr;
    if (!data_reader_u32(&reader, &path_length) ||
        !data_reader_bytes(&reader, path_length, &path) ||
        std::memchr(path, '\0', path_length) != nullptr)
        return nullptr;
    FileMetadata *metadata = nullptr;
    // Leftover bytes also refuse the record, and by then the metadata exists and has to be freed.
    if (!metadata_from_reader(&reader, &metadata) || !metadata || reader.remaining != 0) {
        file_metadata_destroy(metadata);
        return nullptr;
    }
    std::string text;
    try {
        // The path in the record has no terminator, so it is copied to gain one.
        text.assign(reinterpret_cast<const char *>(path), path_length);
    } catch (const std::bad_alloc &) {
        file_metadata_destroy(metadata);
        return nullptr;
    }
    File *file = file_create(text.c_str());
    if (!file) {
        file_metadata_destroy(metadata);
        return nullptr;
    }
    file->metadata = metadata; // the record owns it now
    return file;
}

// broken separates a record that would not decode, which is logged, from a visitor that stopped
// early, which is not; both return false. Each decoded record lives only for its visit, so a
// visitor must copy what it keeps.
bool DirectoryList::for_each(const Visit &visit, bool reverse) const {
    bool broken = false;
    SpillList::Visit each = [&](const uint8_t *bytes, size_t size) {
        FilePtr record(spill_list_directory_decode(bytes, size));
        if (!record) {
            broken = true;
            return false;
        }
        return visit(*record);
    };
    bool ok = reverse ? list_.for_each_reverse(each) : list_.for_each(each);
    if (broken)
        log_message(LOG_LEVEL_ERROR, "Could not read back the walk's list of directories");
    return ok;
}
