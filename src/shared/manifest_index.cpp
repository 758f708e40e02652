// The index of a manifest's file entries, in memory up to its bounds and in temporary
// files beyond them.
#include "shared/manifest_index.h"

#include "shared/beneath.h"
#include "shared/log.h"
#include "shared/utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <queue>
#include <unistd.h>
#include <xxhash.h>

namespace {

// Memory the merge reads the runs through, shared among them, and the bounds of one
// run's share (in records).
constexpr size_t MERGE_MEMORY = size_t{8} << 20;
// This floor outranks MERGE_MEMORY: with so many runs that an even share would be smaller, the
// buffers together take more than that.
constexpr size_t MERGE_MIN_RECORDS = 256;
constexpr size_t MERGE_MAX_RECORDS = 65536;
// Records written at a time to the sorted file.
constexpr size_t MERGE_OUT_RECORDS = 65536;
// The sorted file keeps one hash in memory per group of at least this many records, and
// at most MAX_FENCES of them (larger groups for larger manifests).
constexpr uint64_t MIN_GROUP = 256;
constexpr uint64_t MAX_FENCES = uint64_t{1} << 18;
// An entry is stored as a 2-byte little-endian length, then its bytes.
constexpr size_t ENTRY_LENGTH_SIZE = 2;
// The largest length that the two length bytes can express.
constexpr size_t ENTRY_MAX = 65535;

using Record = ManifestIndex::Record;

// Offsets break ties between equal hashes, so a probe with offset 0 sorts no later than any record
// of its hash and lower_bound lands on the first of them.
bool record_less(const Record &a, const Record &b) {
    return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset;
}

// Makes room for needed elements in v, never reserving more than limit of them.
template <typename T> void reserve_bounded(std::vector<T> *v, size_t needed, size_t limit) {
    if (needed <= v->capacity())
        return;
    // Doubles the capacity until limit caps it: capacity 100, needed 101 and limit 150 reserve
    // 150. A needed above limit is not refused; the insertion that follows then grows the vector
    // itself.
    v->reserve(std::min(limit, std::max(needed, v->capacity() * 2)));
}

} // namespace

// The minimum of 1 matters because merge() divides by memory_records_. A narrower hash_mask only
// makes more hashes collide, which lookups settle by comparing the stored entries.
ManifestIndex::ManifestIndex(size_t memory_records, size_t memory_bytes, uint64_t hash_mask)
    : memory_records_(std::max<size_t>(memory_records, 1)),
      memory_bytes_(std::max<size_t>(memory_bytes, 1)), hash_mask_(hash_mask) {}

// The failure is permanent: add() and seal() refuse from then on, and contains() answers true for
// every path, so that nothing counts as unnamed. Returning false lets callers fail and return in
// one statement.
bool ManifestIndex::fail(const char *what) {
    log_message(LOG_LEVEL_ERROR, "Cannot keep the manifest: %s", what);
    failed_ = true;
    return false;
}

// Has to come before the first spill, since open_spill() looks at the root when it creates a file
// and files already open stay where they are. A null root returns false without marking the index
// failed.
bool ManifestIndex::spill_beside(const char *root, uint64_t limit) {
    if (!root)
        return false;
    try {
        spill_root_ = root;
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    spill_root_set_ = true;
    spill_limit_ = limit;
    return true;
}

// A new temporary file in the spill directory, or -1 with errno set.
int ManifestIndex::open_spill() {
    if (!spill_root_set_)
        return open_scratch_file();
    UniqueFd root(beneath_open_root(spill_root_.c_str(), true));
    return root.ok() ? open_scratch_file_in(root.get()) : -1;
}

// write_at within the bound of the temporary files; false after logging why.
bool ManifestIndex::spill_write(int fd, const void *data, size_t size, uint64_t offset) {
    // The inner min keeps the unsigned subtraction from wrapping when more than the limit is
    // already written. With a limit of 100 and 90 written, 10 bytes still pass and 11 fail.
    if (size > spill_limit_ - std::min(spill_bytes_, spill_limit_)) {
        // Picks the largest unit that divides the limit exactly, so the printed number is never
        // rounded: 3 GiB prints as 3 GiB, one and a half GiB as 1536 MiB.
        unsigned shift = spill_limit_ % (uint64_t{1} << 30) == 0   ? 30
                         : spill_limit_ % (uint64_t{1} << 20) == 0 ? 20
                                                                   : 0;
        const char *unit = shift == 30 ? "GiB" : shift == 20 ? "MiB" : "bytes";
        char what[160];
        std::snprintf(what, sizeof what,
                      "it needs more than %llu %s of temporary files beside the receive root",
                      static_cast<unsigned long long>(spill_limit_ >> shift), unit);
        return fail(what);
    }
    // Counts bytes written, not bytes currently held: records count once in their run and again in
    // the sorted file.
    spill_bytes_ += size;
    return write_at(fd, data, size, offset) || fail(std::strerror(errno));
}

bool ManifestIndex::add(const char *entry, size_t length) {
    if (failed_ || sealed_)
        return false;
    if (length > ENTRY_MAX)
        return fail("an entry is too long");
    try {
        // Spilling has to precede the building of the record, because it moves bytes_base_ and
        // empties bytes_, which together give the offset. An entry larger than memory_bytes_ is
        // still accepted and exceeds the bound on its own.
        if (bytes_.size() + ENTRY_LENGTH_SIZE + length > memory_bytes_ && !spill_entries())
            return false;
        // The offset counts from the first entry ever added, so it stays valid after a spill: with
        // 1000 bytes spilled and 24 in memory, the next entry is at 1024.
        Record record{XXH3_64bits(entry, length) & hash_mask_, bytes_base_ + bytes_.size()};
        reserve_bounded(&bytes_, bytes_.size() + ENTRY_LENGTH_SIZE + length, memory_bytes_);
        bytes_.push_back(static_cast<char>(length & 0xff));
        bytes_.push_back(static_cast<char>(length >> 8));
        bytes_.insert(bytes_.end(), entry, entry + length);
        reserve_bounded(&records_, records_.size() + 1, memory_records_);
        records_.push_back(record);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    count_++;
    // Spilling exactly when the buffer reaches memory_records_ gives every run but the last that
    // length, and merge() finds the runs by it.
    return records_.size() < memory_records_ || spill_run();
}

bool ManifestIndex::spill_entries() {
    if (!entries_fd_.ok()) {
        entries_fd_.reset(open_spill());
        if (!entries_fd_.ok())
            return fail(std::strerror(errno));
    }
    if (!spill_write(entries_fd_.get(), bytes_.data(), bytes_.size(), bytes_base_))
        return false;
    bytes_base_ += bytes_.size();
    bytes_.clear();
    return true;
}

bool ManifestIndex::spill_run() {
    // Happens in seal() when the last add() has just completed a run.
    if (records_.empty())
        return true;
    if (!runs_fd_.ok()) {
        runs_fd_.reset(open_spill());
        if (!runs_fd_.ok())
            return fail(std::strerror(errno));
    }
    std::sort(records_.begin(), records_.end(), record_less);
    if (!spill_write(runs_fd_.get(), records_.data(), records_.size() * sizeof(Record),
                     run_records_ * sizeof(Record)))
        return false;
    run_records_ += records_.size();
    records_.clear();
    return true;
}

bool ManifestIndex::seal() {
    if (failed_)
        return false;
    if (sealed_)
        return true;
    try {
        // Once some entries are in the file the rest must follow, as entry_equals() reads from one
        // place only. The swap releases the memory, which clear() would keep.
        if (entries_fd_.ok()) {
            if (!spill_entries())
                return false;
            std::vector<char>().swap(bytes_);
        }
        // Entries and records spill independently, so the records may still be all in memory while
        // the entries are in a file.
        if (!runs_fd_.ok()) {
            std::sort(records_.begin(), records_.end(), record_less);
        } else {
            if (!spill_run())
                return false;
            std::vector<Record>().swap(records_);
            if (!merge())
                return false;
        }
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
    sealed_ = true;
    return true;
}

// Merges the sorted runs of runs_fd_ into sorted_fd_, keeping the fences.
namespace {

// One sorted run as the merge reads it, share records at a time.
struct RunReader {
    uint64_t next = 0; // record of the runs' file to read next
    uint64_t end = 0;
    std::vector<Record> buffer;
    size_t at = 0;
};

// The run's next records into its buffer. False when they could not be read.
bool run_refill(int fd, size_t share, RunReader *r) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(share, r->end - r->next));
    r->buffer.resize(n);
    r->at = 0;
    ssize_t got = pread_full(fd, r->buffer.data(), n * sizeof(Record), r->next * sizeof(Record));
    r->next += n;
    return got == static_cast<ssize_t>(n * sizeof(Record));
}

} // namespace

bool ManifestIndex::merge() {
    // Rounded up for a shorter last run: 25 records at 10 per run make 3 runs. There is at least
    // one, since the runs' file is opened only when there are records to write.
    uint64_t runs = (run_records_ + memory_records_ - 1) / memory_records_;
    size_t share = static_cast<size_t>(std::clamp<uint64_t>(MERGE_MEMORY / sizeof(Record) / runs,
                                                            MERGE_MIN_RECORDS, MERGE_MAX_RECORDS));
    std::vector<RunReader> readers(static_cast<size_t>(runs));
    auto refill = [&](RunReader &r) { return run_refill(runs_fd_.get(), share, &r); };
    using Head = std::pair<Record, size_t>;
    // A priority_queue puts its greatest element on top, so the reversed comparison brings up the
    // smallest record.
    auto later = [](const Head &a, const Head &b) { return record_less(b.first, a.first); };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (size_t i = 0; i < readers.size(); i++) {
        readers[i].next = i * memory_records_;
        readers[i].end = std::min<uint64_t>(run_records_, (i + 1) * memory_records_);
        if (!refill(readers[i]))
            return fail("cannot read its sorted runs back");
        if (!readers[i].buffer.empty())
            heads.push({readers[i].buffer[0], i});
    }
    sorted_fd_.reset(open_spill());
    if (!sorted_fd_.ok())
        return fail(std::strerror(errno));
    // Rounded up so that the fences stay within MAX_FENCES: 67108864 entries still fit groups of
    // 256, one more makes them 257.
    group_ = std::max(MIN_GROUP, (count_ + MAX_FENCES - 1) / MAX_FENCES);
    fences_.reserve(static_cast<size_t>((count_ + group_ - 1) / group_));
    std::vector<Record> out;
    out.reserve(MERGE_OUT_RECORDS);
    uint64_t written = 0;
    auto flush = [&] {
        // written already includes the records in out, so the block starts out.size() records
        // earlier.
        bool ok = spill_write(sorted_fd_.get(), out.data(), out.size() * sizeof(Record),
                              (written - out.size()) * sizeof(Record));
        out.clear();
        return ok;
    };
    while (!heads.empty()) {
        auto [record, i] = heads.top();
        heads.pop();
        if (written % group_ == 0)
            fences_.push_back(record.hash);
        out.push_back(record);
        written++;
        if (out.size() == MERGE_OUT_RECORDS && !flush())
            return false;
        RunReader &r = readers[i];
        if (++r.at == r.buffer.size()) {
            // A run read to its end is not pushed again, and the merge finishes when no run has a
            // head left.
            if (r.next == r.end)
                continue;
            if (!refill(r))
                return fail("cannot read its sorted runs back");
        }
        heads.push({r.buffer[r.at], i});
    }
    if (!out.empty() && !flush())
        return false;
    runs_fd_.reset();
    return true;
}

// Returns true so that a path that cannot be checked counts as named and its file is kept. Only
// the first failure is logged, with errno as the caller left it.
bool ManifestIndex::unreadable() const {
    if (!read_failed_)
        log_message(LOG_LEVEL_ERROR,
                    "Cannot read the manifest back: %s; files it may name are kept",
                    std::strerror(errno));
    read_failed_ = true;
    return true;
}

// True when the entry stored at offset is path, and when it cannot be read (logged).
bool ManifestIndex::entry_equals(uint64_t offset, const std::string &path) const {
    if (path.size() > ENTRY_MAX)
        return false;
    if (!entries_fd_.ok()) {
        const char *at = bytes_.data() + offset;
        // Without the unsigned casts a length byte such as 200 could be sign-extended where char
        // is signed.
        size_t length = static_cast<unsigned char>(at[0]) |
                        static_cast<size_t>(static_cast<unsigned char>(at[1])) << 8;
        return length == path.size() &&
               std::memcmp(at + ENTRY_LENGTH_SIZE, path.data(), length) == 0;
    }
    char stored[ENTRY_LENGTH_SIZE + ENTRY_MAX];
    // Reads only as much as a match would need. A short read near the end of the file is no error
    // if the stored length already differs from the path's.
    ssize_t got = pread_full(entries_fd_.get(), stored, ENTRY_LENGTH_SIZE + path.size(), offset);
    if (got < static_cast<ssize_t>(ENTRY_LENGTH_SIZE))
        return unreadable();
    size_t length = static_cast<unsigned char>(stored[0]) |
                    static_cast<size_t>(static_cast<unsigned char>(stored[1])) << 8;
    if (length != path.size())
        return false;
    if (got < static_cast<ssize_t>(ENTRY_LENGTH_SIZE + length))
        return unreadable();
    return std::memcmp(stored + ENTRY_LENGTH_SIZE, path.data(), length) == 0;
}

bool ManifestIndex::contains(const std::string &path) const {
    if (!sealed_ || failed_)
        return true;
    uint64_t hash = XXH3_64bits(path.data(), path.size()) & hash_mask_;
    if (!sorted_fd_.ok()) {
        auto it = std::lower_bound(records_.begin(), records_.end(), Record{hash, 0}, record_less);
        for (; it != records_.end() && it->hash == hash; ++it)
            if (entry_equals(it->offset, path))
                return true;
        return false;
    }
    // The records of hash start in the last group whose first hash is below it, or in the
    // first one that starts with it.
    size_t first = static_cast<size_t>(std::lower_bound(fences_.begin(), fences_.end(), hash) -
                                       fences_.begin());
    // Steps back one group because the hash may begin inside it: with fences 10, 20, 20, 30 and
    // hash 20, the search starts at group 0 and stops at group 3.
    size_t start = first > 0 ? first - 1 : 0;
    for (size_t group = start; group < fences_.size(); group++) {
        if (group > start && fences_[group] > hash)
            return false;
        uint64_t begin = group * group_;
        // The last group may be shorter: 1000 entries in groups of 256 leave 232 for the fourth.
        size_t n = static_cast<size_t>(std::min<uint64_t>(group_, count_ - begin));
        try {
            // The buffer is a member reused by every lookup, so calls on one index must not
            // overlap.
            group_buffer_.resize(n);
        } catch (const std::bad_alloc &) {
            // unreadable() takes its reason from errno, which a failed allocation need not set.
            errno = ENOMEM;
            return unreadable();
        }
        if (pread_full(sorted_fd_.get(), group_buffer_.data(), n * sizeof(Record),
                       begin * sizeof(Record)) != static_cast<ssize_t>(n * sizeof(Record)))
            return unreadable();
        for (const Record &record : group_buffer_) {
            if (record.hash > hash)
                return false;
            if (record.hash == hash && entry_equals(record.offset, path))
                return true;
        }
    }
    return false;
}
