// spill_list: the lists a sending walk keeps until its end, in memory that does not grow
// with the walk. SpillList is an append-only list of byte records: up to a block in
// memory, the rest in a scratch file of this process (unnamed in $TMPDIR, gone when the
// list goes, on every path), read back in the order of addition or in reverse.
// DirectoryList keeps directory records (path and metadata) in one, for their metadata
// at the end of a session and for the final session of the streams.
//
// Layout, in memory and in the scratch file alike: records one after another, each a u32
// little-endian length, then its bytes. The file holds whole blocks of at most the
// block size (a longer record is a block of its own); the list keeps the end offset of
// every block. A directory record is u32 path length, the path, and the metadata byte
// form (shared/metadata).
#pragma once

#include "shared/utils.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct File;

// What a list holds in memory before it writes a block, and the most its file may hold.
constexpr size_t SPILL_LIST_BLOCK = size_t{1} << 20;
constexpr uint64_t SPILL_LIST_MAX = uint64_t{16} << 30;
// The longest record a list takes.
constexpr size_t SPILL_LIST_RECORD_MAX = size_t{1} << 20;

class SpillList {
  public:
    explicit SpillList(size_t block_bytes = SPILL_LIST_BLOCK, uint64_t limit = SPILL_LIST_MAX);
    SpillList(const SpillList &) = delete;
    SpillList &operator=(const SpillList &) = delete;

    // Appends one record of size bytes. False once the list has failed (memory, the
    // scratch file, the limit or a record above SPILL_LIST_RECORD_MAX: logged once;
    // every later call is false too).
    [[nodiscard]] bool add(const void *bytes, size_t size);
    // Appends a text without its zero byte.
    [[nodiscard]] bool add_text(const char *text);

    // A visitor of records; false stops the reading.
    using Visit = std::function<bool(const uint8_t *bytes, size_t size)>;
    // Calls visit for every record in the order of addition (for_each) or the reverse
    // (for_each_reverse). True when every record was visited; false when visit stopped
    // or the scratch file could not be read back (logged).
    [[nodiscard]] bool for_each(const Visit &visit) const;
    [[nodiscard]] bool for_each_reverse(const Visit &visit) const;

    [[nodiscard]] uint64_t size() const { return count_; }
    [[nodiscard]] bool failed() const { return failed_; }
    // True once a block went to the scratch file.
    [[nodiscard]] bool spilled() const { return file_.ok(); }

  private:
    bool fail(const char *what);
    bool write_block();
    bool read_block(size_t index, std::vector<uint8_t> *out) const;
    bool reserve_block(std::vector<uint8_t> *out) const;

    size_t block_bytes_;
    uint64_t limit_;
    uint64_t count_ = 0;
    bool failed_ = false;
    std::vector<uint8_t> memory_;     // the records not yet written
    UniqueFd file_;                   // the scratch file, once a block went there
    std::vector<uint64_t> block_end_; // end offset of every block in the file
    size_t largest_block_ = 0;        // the read buffer is made this size once
};

// Visits the records of one block (bytes as SpillList lays them out) in order or in
// reverse; false when visit stopped or the block is not whole records.
[[nodiscard]] bool spill_list_block_visit(const uint8_t *bytes, size_t size, bool reverse,
                                          const SpillList::Visit &visit);

class DirectoryList {
  public:
    explicit DirectoryList(size_t block_bytes = SPILL_LIST_BLOCK) : list_(block_bytes) {}
    // Appends the path and metadata of a directory record (a File with metadata). False
    // as SpillList::add, or for a record without metadata.
    [[nodiscard]] bool add(const File *record);
    // Calls visit with every record as a File (path and metadata, no content), valid
    // during the call only: in walk order, or deepest first (reverse). False as
    // SpillList::for_each, or for a stored record that does not parse (logged).
    using Visit = std::function<bool(const File &record)>;
    [[nodiscard]] bool for_each(const Visit &visit, bool reverse = false) const;
    [[nodiscard]] uint64_t size() const { return list_.size(); }
    [[nodiscard]] bool failed() const { return list_.failed(); }

  private:
    SpillList list_;
};

// Parses one stored directory record: a new File (path and metadata, free with
// file_destroy), or null when the bytes are not exactly one record.
[[nodiscard]] File *spill_list_directory_decode(const uint8_t *bytes, size_t size);
