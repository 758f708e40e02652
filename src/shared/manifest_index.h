// manifest_index: the file entries of a manifest as the removal walk asks for them
// (ManifestFiles), and ManifestIndex, which keeps them in memory that does not grow with
// the manifest: in memory up to a bound, then in unnamed temporary files, with every
// lookup exact.
#pragma once

#include "shared/utils.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A manifest's file entries as the walk asks for them, for manifests kept elsewhere than
// in an ArrayList. contains() is true when path (in the walk's form) is one of them, and
// also when that cannot be told: a file is removed only when it is certainly not named.
class ManifestFiles {
  public:
    virtual ~ManifestFiles() = default;
    [[nodiscard]] virtual bool contains(const std::string &path) const = 0;
};
// What a ManifestIndex holds in memory: index records (16 bytes each) and entry bytes.
constexpr size_t MANIFEST_MEMORY_RECORDS = size_t{1} << 19;
constexpr size_t MANIFEST_MEMORY_BYTES = size_t{8} << 20;
// The most a ManifestIndex writes to its temporary files: 18 bytes per entry plus its
// path, and 16 more per entry while the index is sorted. 10 million paths of 800 bytes
// on average fit; a manifest that needs more cannot be kept (and deletes nothing).
constexpr uint64_t MANIFEST_SPILL_MAX = uint64_t{8} << 30;

// Each entry is stored once (a 2-byte length, then its bytes) and indexed by a 64-bit
// hash with the entry's offset. Up to the bounds everything stays in memory; beyond them
// the entries go to one temporary file and the index to sorted runs in another, merged
// by seal into one sorted file read by offset, with one hash kept in memory per group of
// records. A lookup compares the stored entry on every equal hash, so it is exact.
class ManifestIndex final : public ManifestFiles {
  public:
    // hash_mask keeps only some bits of each hash (a test makes entries collide with it).
    explicit ManifestIndex(size_t memory_records = MANIFEST_MEMORY_RECORDS,
                           size_t memory_bytes = MANIFEST_MEMORY_BYTES,
                           uint64_t hash_mask = ~uint64_t{0});
    // Puts the temporary files into the directory root (a session's receive root, opened
    // as beneath_open_root does, created when missing), so that they take their room
    // beside the data instead of in $TMPDIR, and bounds what they may hold (bytes).
    // Before the first add; without it they go to $TMPDIR, bounded by MANIFEST_SPILL_MAX.
    [[nodiscard]] bool spill_beside(const char *root, uint64_t limit = MANIFEST_SPILL_MAX);
    ManifestIndex(const ManifestIndex &) = delete;
    ManifestIndex &operator=(const ManifestIndex &) = delete;
    // Adds one file entry of at most PROTOCOL_STRING_MAX bytes. False once the index has
    // failed (logged once; every later call is false too).
    [[nodiscard]] bool add(const char *entry, size_t length);
    // Ends the additions. False when the index failed (logged).
    [[nodiscard]] bool seal();
    // After seal: true when path is an entry, and also when the index cannot be read
    // (logged once), so that nothing is removed on a guess.
    [[nodiscard]] bool contains(const std::string &path) const override;
    [[nodiscard]] uint64_t size() const { return count_; }
    // True when part of the index went to temporary files.
    [[nodiscard]] bool spilled() const {
        return entries_fd_.ok() || runs_fd_.ok() || sorted_fd_.ok();
    }

    struct Record {
        uint64_t hash;
        uint64_t offset; // of the entry in the entry store
    };

  private:
    bool fail(const char *what);
    int open_spill();
    bool spill_write(int fd, const void *data, size_t size, uint64_t offset);
    bool spill_entries();
    bool spill_run();
    bool merge();
    bool entry_equals(uint64_t offset, const std::string &path) const;
    bool unreadable() const;

    size_t memory_records_;
    size_t memory_bytes_;
    uint64_t hash_mask_;
    uint64_t count_ = 0;
    bool failed_ = false;
    bool sealed_ = false;
    mutable bool read_failed_ = false;
    std::string spill_root_; // where the temporary files go; empty: $TMPDIR
    bool spill_root_set_ = false;
    uint64_t spill_limit_ = MANIFEST_SPILL_MAX;
    uint64_t spill_bytes_ = 0; // written to the temporary files so far

    // Entries: in bytes_ (at store offset bytes_base_) until they spill to entries_fd_,
    // after which bytes_ is the write buffer of the file.
    std::vector<char> bytes_;
    uint64_t bytes_base_ = 0;
    UniqueFd entries_fd_;

    // Index: records_ in memory (sorted at seal when nothing spilled), or sorted runs of
    // memory_records_ records in runs_fd_, merged into sorted_fd_ with the first hash of
    // every group of group_ records in fences_.
    std::vector<Record> records_;
    UniqueFd runs_fd_;
    uint64_t run_records_ = 0; // records written to runs_fd_
    UniqueFd sorted_fd_;
    std::vector<uint64_t> fences_;
    uint64_t group_ = 0;
    mutable std::vector<Record> group_buffer_;
};
