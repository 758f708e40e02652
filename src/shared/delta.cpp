// The checksums, the parsed signature and the rolling-checksum matcher with its plan.
#include "shared/delta.h"

#include "shared/utils.h"

#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t ADLER_MOD = 65521;

// Initial room of a plan's step array.
constexpr uint32_t INSTR_INITIAL_CAPACITY = 64;

// Largest run of bytes whose Adler sums cannot overflow 32 bits before reduction.
constexpr size_t ADLER_NMAX = 5552;

#if defined(__SSE2__)
// Sums of 16-byte vectors: over the bytes d[0..16) of each vector, a grows by their sum
// and b by 16 * a + the sum of (16 - k) * d[k], so no dependency runs from byte to byte.
// len is a multiple of 16 and at most ADLER_NMAX rounded down to one.
void adler_vectors(const uint8_t *data, size_t len, uint64_t *a_io, uint64_t *b_io) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sum = zero;     // byte sums so far, in the two 64-bit halves
    __m128i earlier = zero; // the sums before each vector, added up
    __m128i weighted = zero;
    for (size_t i = 0; i < len; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        earlier = _mm_add_epi32(earlier, sum);
        sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), sum);
    uint64_t byte_sum = static_cast<uint64_t>(lanes[0]) + lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), earlier);
    uint64_t earlier_sum = static_cast<uint64_t>(lanes[0]) + lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), weighted);
    uint64_t weighted_sum =
        static_cast<uint64_t>(lanes[0]) + lanes[1] + static_cast<uint64_t>(lanes[2]) + lanes[3];
    *b_io += static_cast<uint64_t>(len) * *a_io + 16 * earlier_sum + weighted_sum;
    *a_io += byte_sum;
}
#endif

// Adler sums of len bytes, continuing from a and b.
void adler_sums(const uint8_t *data, uint64_t len, uint32_t *a_io, uint32_t *b_io) {
    uint64_t a = *a_io;
    uint64_t b = *b_io;
    while (len > 0) {
        size_t n = len < ADLER_NMAX ? static_cast<size_t>(len) : ADLER_NMAX;
        len -= n;
        size_t i = 0;
#if defined(__SSE2__)
        size_t vectors = n / 16 * 16;
        adler_vectors(data, vectors, &a, &b);
        i = vectors;
#endif
        for (; i < n; ++i) {
            a += data[i];
            b += a;
        }
        data += n;
        a %= ADLER_MOD;
        b %= ADLER_MOD;
    }
    *a_io = static_cast<uint32_t>(a);
    *b_io = static_cast<uint32_t>(b);
}

uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Per-process key of the index hashes, so that a peer cannot choose checksums that
// pile up in one probe sequence.
uint64_t index_seed() {
    static const uint64_t seed = [] {
        uint64_t s = 0;
        if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s))
            s = reinterpret_cast<uintptr_t>(&s) ^ 0x9e3779b97f4a7c15ULL;
        return s | 1;
    }();
    return seed;
}

// Lookup structure over a signature's blocks, built once per plan:
//  - a set of the distinct weak checksums (with a small bitmap in front of it, so that
//    most positions without a candidate touch only cache-resident memory);
//  - a map from (weak, strong) to the lowest block index holding that pair.
// Each position costs one weak probe and, on a weak hit, one strong hash and one probe
// of the pair map, whatever the number of blocks sharing a weak checksum.
class BlockIndex {
  public:
    bool build(const DeltaSignature *sig) {
        uint32_t n = sig->block_count;
        if (n == 0 || !sig->blocks)
            return true;
        seed_ = index_seed();
        size_t slots = 16;
        while (slots < static_cast<size_t>(n) * 2)
            slots *= 2;
        mask_ = slots - 1;
        try {
            weak_.assign(slots, 0);
            pairs_.assign(slots, PairSlot{0, 0, 0});
            filter_.assign(FILTER_WORDS, 0);
        } catch (const std::bad_alloc &) {
            return false;
        }
        for (uint32_t j = 0; j < n; ++j) {
            const DeltaBlockSig &blk = sig->blocks[j];
            insert_weak(blk.adler32);
            insert_pair(blk.adler32, blk.xxhash, j);
        }
        return true;
    }

    bool has_weak(uint32_t weak) const {
        if (weak_.empty())
            return false;
        uint32_t bit = filter_bit(weak);
        if (!(filter_[bit >> 6] & (1ULL << (bit & 63))))
            return false;
        uint64_t want = static_cast<uint64_t>(weak) | OCCUPIED;
        for (size_t i = slot_of(weak);; i = (i + 1) & mask_) {
            if (weak_[i] == want)
                return true;
            if (weak_[i] == 0)
                return false;
        }
    }

    // Lowest block index with both checksums, or -1.
    int64_t find(uint32_t weak, uint32_t strong) const {
        uint64_t key = pair_key(weak, strong);
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const PairSlot &s = pairs_[i];
            if (!s.used)
                return -1;
            if (s.key == key)
                return s.index;
        }
    }

  private:
    static constexpr uint64_t OCCUPIED = 1ULL << 32;
    static constexpr uint32_t FILTER_BITS_LOG = 19;
    static constexpr size_t FILTER_WORDS = (size_t{1} << FILTER_BITS_LOG) / 64;

    struct PairSlot {
        uint64_t key;
        uint32_t index;
        uint32_t used;
    };

    static uint64_t pair_key(uint32_t weak, uint32_t strong) {
        return (static_cast<uint64_t>(weak) << 32) | strong;
    }
    size_t slot_of(uint64_t key) const { return mix64(key ^ seed_) & mask_; }
    uint32_t filter_bit(uint32_t weak) const {
        return static_cast<uint32_t>(mix64(weak + seed_) >> (64 - FILTER_BITS_LOG));
    }

    void insert_weak(uint32_t weak) {
        uint32_t bit = filter_bit(weak);
        filter_[bit >> 6] |= 1ULL << (bit & 63);
        uint64_t want = static_cast<uint64_t>(weak) | OCCUPIED;
        for (size_t i = slot_of(weak);; i = (i + 1) & mask_) {
            if (weak_[i] == want)
                return;
            if (weak_[i] == 0) {
                weak_[i] = want;
                return;
            }
        }
    }

    // Blocks are inserted in index order, so the first one stored for a pair is the
    // lowest index and later duplicates are dropped.
    void insert_pair(uint32_t weak, uint32_t strong, uint32_t index) {
        uint64_t key = pair_key(weak, strong);
        for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
            PairSlot &s = pairs_[i];
            if (s.used && s.key == key)
                return;
            if (!s.used) {
                s = PairSlot{key, index, 1};
                return;
            }
        }
    }

    uint64_t seed_ = 0;
    size_t mask_ = 0;
    std::vector<uint64_t> weak_;
    std::vector<PairSlot> pairs_;
    std::vector<uint64_t> filter_;
};

// Growable step array of a plan; the capacity doubles from 64.
struct StepArray {
    DeltaStep *steps = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint32_t matches = 0;
    uint64_t encoded = 0;
    ~StepArray() { std::free(steps); }

    bool append(DeltaStep step) {
        if (count == capacity) {
            uint32_t grown_capacity = capacity ? capacity * 2 : INSTR_INITIAL_CAPACITY;
            if (grown_capacity <= capacity)
                return false;
            void *grown = std::realloc(steps, static_cast<size_t>(grown_capacity) * sizeof *steps);
            if (!grown)
                return false;
            steps = static_cast<DeltaStep *>(grown);
            capacity = grown_capacity;
        }
        steps[count++] = step;
        if (step.type == DELTA_INSTR_BLOCK_MATCH) {
            ++matches;
            encoded += DELTA_MATCH_SIZE;
        } else {
            encoded += DELTA_LITERAL_HEADER_SIZE + static_cast<uint64_t>(step.length);
        }
        return true;
    }
    // A literal run [start, end); nothing for an empty one. A run that continues the
    // last step's literal joins it (when stretches scanned apart are put together). A
    // run longer than a literal's 32-bit length can hold fails.
    bool literal(uint64_t start, uint64_t end) {
        if (start >= end)
            return true;
        if (count > 0 && steps[count - 1].type == DELTA_INSTR_LITERAL &&
            steps[count - 1].offset + steps[count - 1].length == start) {
            DeltaStep &last = steps[count - 1];
            if (end - last.offset > UINT32_MAX)
                return false;
            encoded += end - start;
            last.length = static_cast<uint32_t>(end - last.offset);
            return true;
        }
        if (end - start > UINT32_MAX)
            return false;
        return append(DeltaStep{start, static_cast<uint32_t>(end - start), 0, DELTA_INSTR_LITERAL});
    }
    // The steps of other from position from on: a literal holding from is cut to start
    // there; from must be a position that other's scan visited.
    bool append_from(const StepArray &other, uint64_t from) {
        for (uint32_t i = 0; i < other.count; ++i) {
            const DeltaStep &step = other.steps[i];
            if (step.offset + step.length <= from)
                continue;
            bool ok = step.type == DELTA_INSTR_LITERAL
                          ? literal(std::max(step.offset, from), step.offset + step.length)
                          : append(step);
            if (!ok)
                return false;
        }
        return true;
    }
};

// The new content as the matcher sees it: at(p) points at byte p, and the bytes from
// one before it (when p > 0) to the end of the block starting at p are readable there.
class MemoryWindow {
  public:
    explicit MemoryWindow(const uint8_t *data) : data_(data) {}
    const uint8_t *at(uint64_t p) { return data_ + p; }

  private:
    const uint8_t *data_;
};

// The new content read from a file into a buffer that slides over it, with at(p) as for
// MemoryWindow; null when the file cannot be read that far.
class FileWindow {
  public:
    FileWindow(int fd, uint64_t size, uint32_t block_size) : fd_(fd), size_(size) {
        capacity_ = static_cast<size_t>(block_size) + 1 + DELTA_PIECE_SIZE;
        if (capacity_ > size + 1)
            capacity_ = static_cast<size_t>(size) + 1;
        buf_ = static_cast<uint8_t *>(std::malloc(capacity_));
        block_size_ = block_size;
    }
    ~FileWindow() { std::free(buf_); }
    FileWindow(const FileWindow &) = delete;
    FileWindow &operator=(const FileWindow &) = delete;
    bool ok() const { return buf_ != nullptr; }

    const uint8_t *at(uint64_t p) {
        uint64_t lo = p > 0 ? p - 1 : 0;
        uint64_t hi = p + block_size_ < size_ ? p + block_size_ : size_;
        if (lo < start_ || hi > start_ + have_) {
            size_t keep = 0;
            if (lo >= start_ && lo < start_ + have_) {
                keep = static_cast<size_t>(start_ + have_ - lo);
                std::memmove(buf_, buf_ + (lo - start_), keep);
            }
            start_ = lo;
            have_ = keep;
            uint64_t left = size_ - (start_ + have_);
            size_t want = capacity_ - have_;
            if (want > left)
                want = static_cast<size_t>(left);
            ssize_t n = pread_full(fd_, buf_ + have_, want, start_ + have_);
            if (n < 0)
                return nullptr;
            have_ += static_cast<size_t>(n);
            if (hi > start_ + have_)
                return nullptr; // the file ended early
        }
        return buf_ + (p - start_);
    }

  private:
    int fd_;
    uint64_t size_;
    uint32_t block_size_ = 0;
    uint8_t *buf_ = nullptr;
    size_t capacity_ = 0;
    uint64_t start_ = 0; // file offset of buf_[0]
    size_t have_ = 0;
};

// What the matcher looks at: the index of the signature's blocks and the Adler term of
// every byte leaving the window.
struct MatchTables {
    BlockIndex index;
    uint32_t leave_term[256]; // x * block_size mod 65521
};

// Cursor over the steps of a stretch scanned on its own, telling whether that scan
// visited a position: every position of a literal run and the first of each match.
// From a visited position on, any scan decides as that one did, since whether the
// window at a position matches, and which block, depends on the position alone.
class VisitedCursor {
  public:
    explicit VisitedCursor(const StepArray *steps) : steps_(steps) {}
    // Positions are asked in increasing order.
    bool visited(uint64_t p) {
        while (i_ < steps_->count && steps_->steps[i_].offset + steps_->steps[i_].length <= p)
            ++i_;
        if (i_ == steps_->count)
            return false;
        const DeltaStep &step = steps_->steps[i_];
        return step.type == DELTA_INSTR_LITERAL ? p >= step.offset : p == step.offset;
    }

  private:
    const StepArray *steps_;
    uint32_t i_ = 0;
};

// The matcher over [start, limit) of content of new_file_size bytes: whole-block
// matches (the lowest index among equal blocks) and maximal literal runs between them,
// appended to out. *end is where the scan stopped: at limit, past it after a match, at
// new_file_size when only short windows remained, or (with sync) at the first position
// that sync's scan visited. False when the content cannot be read or memory runs out.
// One function on purpose: it is the matcher's inner loop, run once per byte of
// literal content, and its rolling state (the two sums, the run of equal bytes, the
// last strong hash) stays in locals that the compiler keeps in registers.
template <typename Window>
bool plan_scan(Window &window, const MatchTables &tables, uint64_t start, uint64_t limit,
               uint64_t new_file_size, uint32_t block_size, StepArray *out, uint64_t *end,
               VisitedCursor *sync) {
    const BlockIndex &index = tables.index;
    uint64_t p = start;
    uint32_t a = 1;
    uint32_t b = 0;
    bool rolling = false; // a and b hold the sums of the full window starting at p - 1
    bool pending = false;
    uint64_t literal_start = 0;
    // Length of the run of equal bytes ending at the window's last byte, capped at
    // block_size + 1. When it reaches block_size + 1 the window equals the one before
    // it, so a strong hash taken there is reused instead of recomputed: a long run of
    // one byte value whose weak checksum hits costs one strong hash, not one per byte.
    const uint64_t run_cap = static_cast<uint64_t>(block_size) + 1;
    uint64_t run = 0;
    uint64_t strong_pos = UINT64_MAX; // position of the last strong hash taken
    uint32_t strong = 0;

    while (p < limit) {
        if (sync && sync->visited(p))
            break;
        if (new_file_size - p < block_size) {
            // Only short windows remain, and a short window never matches.
            if (!pending) {
                literal_start = p;
                pending = true;
            }
            p = new_file_size;
            break;
        }
        const uint8_t *d = window.at(p);
        if (!d)
            return false;
        // d[-1] is the byte before the window (read only when rolling, so p > 0) and
        // d[last] its last byte.
        const int64_t last = static_cast<int64_t>(block_size) - 1;
        if (rolling) {
            uint32_t x = d[-1];
            uint32_t y = d[last];
            a = (a + y + ADLER_MOD - x) % ADLER_MOD;
            b = (b + a + (ADLER_MOD - 1) - tables.leave_term[x]) % ADLER_MOD;
            run = d[last] == d[last - 1] ? (run < run_cap ? run + 1 : run_cap) : 1;
        } else {
            a = 1;
            b = 0;
            adler_sums(d, block_size, &a, &b);
            rolling = true;
            run = 1;
            // Back to byte p - 1 at most, which exists only when p > 0.
            while (run < run_cap && (p > 0 || run <= static_cast<uint64_t>(last)) &&
                   d[last - static_cast<int64_t>(run)] == d[last])
                ++run;
        }
        uint32_t weak = (b << 16) | a;
        int64_t match = -1;
        if (index.has_weak(weak)) {
            if (!(p > 0 && strong_pos == p - 1 && run == run_cap))
                strong = delta_xxhash32(d, block_size);
            strong_pos = p;
            match = index.find(weak, strong);
        }
        if (match >= 0) {
            if (pending && !out->literal(literal_start, p))
                return false;
            pending = false;
            if (!out->append(DeltaStep{p, block_size, static_cast<uint32_t>(match),
                                       DELTA_INSTR_BLOCK_MATCH}))
                return false;
            p += block_size;
            rolling = false;
            continue;
        }
        if (!pending) {
            literal_start = p;
            pending = true;
        }
        ++p;
    }
    *end = p;
    return !pending || out->literal(literal_start, p);
}

// Content from this size on is matched by several threads, each over a stretch of its
// own, and the stretches are then put together into what one scan would have found.
constexpr uint64_t PLAN_PARALLEL_MIN = uint64_t{32} << 20;
constexpr unsigned PLAN_WORKERS = 4;

// The steps of the whole content from stretches scanned apart. Stretch k began at its
// first position with nothing pending; the scan of the whole arrives at some position
// cur at or after that. Where stretch k visited cur, its steps from cur on are the
// whole scan's; otherwise (cur lies inside one of its matches) the whole scan goes on
// from cur by itself until it reaches a position stretch k visited.
template <typename Window>
bool plan_join(Window &window, const MatchTables &tables, uint64_t new_file_size,
               uint32_t block_size, StepArray *stretches, const uint64_t *ends, unsigned count,
               StepArray *out) {
    uint64_t cur = 0;
    for (unsigned k = 0; k < count; ++k) {
        if (cur >= ends[k])
            continue; // the whole scan is already past this stretch
        VisitedCursor sync(&stretches[k]);
        uint64_t reached = cur;
        if (!sync.visited(cur) && !plan_scan(window, tables, cur, ends[k], new_file_size,
                                             block_size, out, &reached, &sync))
            return false;
        if (reached >= ends[k]) {
            cur = reached;
            continue;
        }
        if (!out->append_from(stretches[k], reached))
            return false;
        cur = ends[k];
    }
    return true;
}

template <typename Window>
DeltaPlan *plan_compute(Window &window, Window *const *extra_windows, uint64_t new_file_size,
                        const DeltaSignature *sig, uint32_t block_size, unsigned workers) {
    std::unique_ptr<MatchTables> tables(new (std::nothrow) MatchTables);
    if (!tables)
        return nullptr;
    try {
        if (!tables->index.build(sig))
            return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    for (uint32_t x = 0; x < 256; ++x)
        tables->leave_term[x] =
            static_cast<uint32_t>((static_cast<uint64_t>(x) * block_size) % ADLER_MOD);

    StepArray steps;
    uint64_t end = 0;
    if (workers <= 1 || new_file_size / workers < block_size) {
        if (!plan_scan(window, *tables, 0, new_file_size, new_file_size, block_size, &steps, &end,
                       nullptr))
            return nullptr;
    } else {
        StepArray stretches[PLAN_WORKERS];
        uint64_t ends[PLAN_WORKERS] = {};
        bool ok[PLAN_WORKERS] = {};
        auto scan = [&](unsigned k) {
            uint64_t from = new_file_size / workers * k;
            uint64_t to = k + 1 == workers ? new_file_size : new_file_size / workers * (k + 1);
            Window &w = k == 0 ? window : *extra_windows[k - 1];
            ok[k] = plan_scan(w, *tables, from, to, new_file_size, block_size, &stretches[k],
                              &ends[k], nullptr);
        };
        std::thread threads[PLAN_WORKERS];
        for (unsigned k = 1; k < workers; ++k) {
            try {
                threads[k] = std::thread(scan, k);
            } catch (const std::system_error &) {
                scan(k); // no thread: here, then
            }
        }
        scan(0);
        for (unsigned k = 1; k < workers; ++k)
            if (threads[k].joinable())
                threads[k].join();
        for (unsigned k = 0; k < workers; ++k)
            if (!ok[k])
                return nullptr;
        if (!plan_join(window, *tables, new_file_size, block_size, stretches, ends, workers,
                       &steps))
            return nullptr;
    }
    auto *plan = new (std::nothrow)
        DeltaPlan{new_file_size, steps.count, steps.matches, steps.steps, steps.encoded};
    if (!plan)
        return nullptr;
    steps.steps = nullptr; // the plan owns its steps now
    return plan;
}

// Threads for matching content of size bytes: workers when asked for, else several for
// large content.
unsigned plan_workers(uint64_t size, unsigned workers) {
    if (workers == 0)
        workers =
            size >= PLAN_PARALLEL_MIN && std::thread::hardware_concurrency() > 1 ? PLAN_WORKERS : 1;
    return std::min(workers, PLAN_WORKERS);
}

} // namespace

uint32_t delta_adler32(const uint8_t *data, uint32_t len) {
    uint32_t a = 1;
    uint32_t b = 0;
    if (data)
        adler_sums(data, len, &a, &b);
    return (b << 16) | a;
}

uint32_t delta_adler32_continue(uint32_t sum, const uint8_t *data, uint64_t len) {
    uint32_t a = sum & 0xffff;
    uint32_t b = sum >> 16;
    adler_sums(data, len, &a, &b);
    return (b << 16) | a;
}

uint32_t delta_xxhash32(const uint8_t *data, uint32_t len) { return XXH32(data, len, 0); }

DeltaSignature *delta_signature_deserialize(const Data *data) {
    if (!data || !data->data)
        return nullptr;
    DataReader r = data_reader(data);
    uint64_t file_size;
    uint32_t block_size;
    uint32_t block_count;
    if (!data_reader_u64(&r, &file_size) || !data_reader_u32(&r, &block_size) ||
        !data_reader_u32(&r, &block_count))
        return nullptr;
    // The count is a claim: refuse it unless the block really holds that many pairs.
    if (block_count > r.remaining / DELTA_SIGNATURE_BLOCK_SIZE)
        return nullptr;
    DeltaSignaturePtr sig(new (std::nothrow) DeltaSignature{file_size, block_size, 0, nullptr});
    if (!sig)
        return nullptr;
    if (block_count > 0) {
        sig->blocks =
            static_cast<DeltaBlockSig *>(std::malloc(block_count * sizeof(DeltaBlockSig)));
        if (!sig->blocks)
            return nullptr;
    }
    sig->block_count = block_count;
    for (uint32_t i = 0; i < block_count; ++i) {
        if (!data_reader_u32(&r, &sig->blocks[i].adler32) ||
            !data_reader_u32(&r, &sig->blocks[i].xxhash))
            return nullptr; // cannot happen after the check above
    }
    return sig.release(); // the caller owns the signature
}

void delta_signature_destroy(DeltaSignature *sig) {
    if (!sig)
        return;
    std::free(sig->blocks);
    delete sig;
}

bool delta_should_attempt(uint64_t old_size, uint64_t new_size, uint64_t max_file_size) {
    if (old_size < DELTA_MIN_FILE_SIZE || new_size < DELTA_MIN_FILE_SIZE)
        return false;
    uint64_t larger = old_size > new_size ? old_size : new_size;
    uint64_t smaller = old_size > new_size ? new_size : old_size;
    if (larger > max_file_size)
        return false;
    return static_cast<double>(larger) / static_cast<double>(smaller) <= DELTA_MAX_SIZE_RATIO;
}

uint64_t delta_old_size_bound(uint64_t new_size, uint64_t max_file_size) {
    auto ratio = static_cast<uint64_t>(DELTA_MAX_SIZE_RATIO);
    return new_size > max_file_size / ratio ? max_file_size : new_size * ratio;
}

uint64_t delta_signature_bound(uint64_t new_size, uint32_t block_size, uint64_t max_file_size) {
    uint64_t block = block_size ? block_size : 1;
    // One block more than whole ones, counted before it is added so that it cannot wrap.
    uint64_t blocks = delta_old_size_bound(new_size, max_file_size) / block;
    if (blocks >= (UINT64_MAX - DELTA_SIGNATURE_HEADER_SIZE) / DELTA_MATCH_SIZE)
        return UINT64_MAX;
    return DELTA_SIGNATURE_HEADER_SIZE + (blocks + 1) * DELTA_MATCH_SIZE;
}

DeltaPlan *delta_plan_compute(int new_fd, uint64_t new_size, const DeltaSignature *sig,
                              uint32_t block_size, unsigned workers) {
    if (new_fd < 0 || !sig || new_size == 0 || block_size == 0)
        return nullptr;
    workers = plan_workers(new_size, workers);
    FileWindow window(new_fd, new_size, block_size);
    if (!window.ok())
        return nullptr;
    std::unique_ptr<FileWindow> extra[PLAN_WORKERS - 1];
    FileWindow *extra_windows[PLAN_WORKERS - 1] = {};
    for (unsigned k = 1; k < workers; ++k) {
        extra[k - 1].reset(new (std::nothrow) FileWindow(new_fd, new_size, block_size));
        if (!extra[k - 1] || !extra[k - 1]->ok())
            return nullptr;
        extra_windows[k - 1] = extra[k - 1].get();
    }
    return plan_compute(window, extra_windows, new_size, sig, block_size, workers);
}

DeltaPlan *delta_plan_compute_memory(const uint8_t *new_file_data, uint64_t new_file_size,
                                     const DeltaSignature *sig, uint32_t block_size,
                                     unsigned workers) {
    if (!new_file_data || !sig || new_file_size == 0 || block_size == 0)
        return nullptr;
    workers = plan_workers(new_file_size, workers);
    // The content is only read: every thread may look through the same window.
    MemoryWindow window(new_file_data);
    MemoryWindow *extra_windows[PLAN_WORKERS - 1] = {&window, &window, &window};
    return plan_compute(window, extra_windows, new_file_size, sig, block_size, workers);
}

void delta_plan_destroy(DeltaPlan *plan) {
    if (!plan)
        return;
    std::free(plan->steps);
    delete plan;
}

bool delta_plan_is_worthwhile(const DeltaPlan *plan, uint64_t new_file_size) {
    if (!plan || plan->step_count == 0 || plan->match_count == 0)
        return false;
    return static_cast<double>(plan->delta_size) / static_cast<double>(new_file_size) <
           DELTA_WORTHWHILE_RATIO;
}

bool delta_plan_write(const DeltaPlan *plan, int new_fd, const uint8_t *new_data, ByteSink *sink) {
    if (!plan || !sink || (plan->step_count > 0 && !plan->steps))
        return false;
    DeltaSinkBuffer out(sink);
    uint8_t head[DELTA_MATCH_SIZE];
    data_store_u64(head, plan->new_file_size);
    data_store_u32(head + 8, plan->step_count);
    out.add(head, DELTA_HEADER_SIZE);
    std::unique_ptr<uint8_t, FreeDeleter> piece;
    for (uint32_t i = 0; i < plan->step_count; ++i) {
        const DeltaStep &step = plan->steps[i];
        head[0] = static_cast<uint8_t>(step.type);
        if (step.type == DELTA_INSTR_BLOCK_MATCH) {
            data_store_u32(head + 1, step.block_index);
            data_store_u32(head + 5, 0);
            data_store_u32(head + 9, step.length);
            out.add(head, DELTA_MATCH_SIZE);
            continue;
        }
        data_store_u32(head + 1, step.length);
        out.add(head, DELTA_LITERAL_HEADER_SIZE);
        if (new_data) {
            out.add(new_data + step.offset, step.length);
            continue;
        }
        if (!piece) {
            piece.reset(static_cast<uint8_t *>(std::malloc(DELTA_PIECE_SIZE)));
            if (!piece)
                return false;
        }
        for (uint64_t done = 0; done < step.length;) {
            size_t want = step.length - done < DELTA_PIECE_SIZE
                              ? static_cast<size_t>(step.length - done)
                              : DELTA_PIECE_SIZE;
            if (pread_full(new_fd, piece.get(), want, step.offset + done) !=
                static_cast<ssize_t>(want))
                return false;
            out.add(piece.get(), want);
            done += want;
        }
    }
    return true;
}
