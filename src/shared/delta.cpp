// Block signatures, the rolling-checksum matcher and the encoded delta.
#include "shared/delta.h"

#include <xxhash.h>

#include <sys/random.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr uint32_t ADLER_MOD = 65521;
// Largest run of bytes whose Adler sums cannot overflow 32 bits before reduction.
constexpr uint32_t ADLER_NMAX = 5552;

// Initial room of the instruction array.
constexpr uint32_t INSTR_INITIAL_CAPACITY = 64;

// Adler sums of len bytes, continuing from a and b.
void adler_sums(const uint8_t *data, uint64_t len, uint32_t *a_io, uint32_t *b_io) {
    uint32_t a = *a_io;
    uint32_t b = *b_io;
    while (len > 0) {
        uint32_t n = len < ADLER_NMAX ? static_cast<uint32_t>(len) : ADLER_NMAX;
        len -= n;
        for (uint32_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        data += n;
        a %= ADLER_MOD;
        b %= ADLER_MOD;
    }
    *a_io = a;
    *b_io = b;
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

// Lookup structure over a signature's blocks, built once per delta_compute:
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

void free_instructions(DeltaInstruction *instrs, uint32_t count) {
    if (!instrs)
        return;
    for (uint32_t i = 0; i < count; ++i)
        if (instrs[i].type == DELTA_INSTR_LITERAL)
            std::free(instrs[i].literal.data);
    std::free(instrs);
}

// Growable instruction array that owns its literal buffers until released.
struct InstrArray {
    DeltaInstruction *instrs = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    ~InstrArray() { free_instructions(instrs, count); }
};

// Room for one more instruction; the capacity doubles from 64. False when the array
// cannot grow (it stays as it was).
bool ensure_capacity(DeltaInstruction **instrs, uint32_t *capacity, uint32_t count) {
    if (count < *capacity)
        return true;
    uint32_t new_capacity = *capacity ? *capacity * 2 : INSTR_INITIAL_CAPACITY;
    if (new_capacity <= *capacity)
        return false;
    void *grown = std::realloc(*instrs, static_cast<size_t>(new_capacity) * sizeof **instrs);
    if (!grown)
        return false;
    *instrs = static_cast<DeltaInstruction *>(grown);
    *capacity = new_capacity;
    return true;
}

// Appends a literal holding a copy of data[start, end); nothing for an empty range.
bool flush_literal(DeltaInstruction **instrs, uint32_t *capacity, uint32_t *count,
                   const uint8_t *data, uint64_t start, uint64_t end) {
    if (start >= end)
        return true;
    uint64_t length = end - start;
    if (length > UINT32_MAX)
        return false; // a literal's length field is 32 bits wide
    if (!ensure_capacity(instrs, capacity, *count))
        return false;
    auto *copy = static_cast<uint8_t *>(std::malloc(length));
    if (!copy)
        return false;
    std::memcpy(copy, data + start, length);
    DeltaInstruction &ins = (*instrs)[*count];
    ins.type = DELTA_INSTR_LITERAL;
    ins.literal.data = copy;
    ins.literal.length = static_cast<uint32_t>(length);
    ++*count;
    return true;
}

bool append_match(InstrArray *arr, uint32_t block_index, uint32_t length) {
    if (!ensure_capacity(&arr->instrs, &arr->capacity, arr->count))
        return false;
    DeltaInstruction &ins = arr->instrs[arr->count];
    ins.type = DELTA_INSTR_BLOCK_MATCH;
    ins.match.block_index = block_index;
    ins.match.block_offset = 0;
    ins.match.length = length;
    ++arr->count;
    return true;
}

uint64_t instruction_encoded_size(const DeltaInstruction &ins) {
    if (ins.type == DELTA_INSTR_BLOCK_MATCH)
        return DELTA_MATCH_SIZE;
    return DELTA_LITERAL_HEADER_SIZE + static_cast<uint64_t>(ins.literal.length);
}

} // namespace

uint32_t delta_adler32(const uint8_t *data, uint32_t len) {
    uint32_t a = 1;
    uint32_t b = 0;
    if (data)
        adler_sums(data, len, &a, &b);
    return (b << 16) | a;
}

uint32_t delta_xxhash32(const uint8_t *data, uint32_t len) { return XXH32(data, len, 0); }

DeltaSignature *delta_signature_create(const uint8_t *old_file_data, uint64_t old_file_size,
                                       uint32_t block_size) {
    if (!old_file_data || old_file_size == 0 || block_size == 0)
        return nullptr;
    uint64_t count = (old_file_size - 1) / block_size + 1; // no overflow near 2^64
    if (count > UINT32_MAX)
        return nullptr;
    DeltaSignaturePtr sig(new (std::nothrow) DeltaSignature{old_file_size, block_size, 0, nullptr});
    if (!sig)
        return nullptr;
    sig->blocks = static_cast<DeltaBlockSig *>(std::malloc(count * sizeof(DeltaBlockSig)));
    if (!sig->blocks)
        return nullptr;
    sig->block_count = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t start = i * block_size;
        uint64_t rest = old_file_size - start;
        uint32_t len = rest < block_size ? static_cast<uint32_t>(rest) : block_size;
        sig->blocks[i].adler32 = delta_adler32(old_file_data + start, len);
        sig->blocks[i].xxhash = delta_xxhash32(old_file_data + start, len);
    }
    return sig.release(); // the caller owns the signature
}

Data *delta_signature_serialize(const DeltaSignature *sig) {
    if (!sig || (sig->block_count > 0 && !sig->blocks))
        return nullptr;
    size_t size = DELTA_SIGNATURE_HEADER_SIZE +
                  static_cast<size_t>(sig->block_count) * DELTA_SIGNATURE_BLOCK_SIZE;
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (!buf)
        return nullptr;
    data_store_u64(buf, sig->file_size);
    data_store_u32(buf + 8, sig->block_size);
    data_store_u32(buf + 12, sig->block_count);
    uint8_t *out = buf + DELTA_SIGNATURE_HEADER_SIZE;
    for (uint32_t i = 0; i < sig->block_count; ++i, out += DELTA_SIGNATURE_BLOCK_SIZE) {
        data_store_u32(out, sig->blocks[i].adler32);
        data_store_u32(out + 4, sig->blocks[i].xxhash);
    }
    return data_create(buf, size); // takes the buffer over, frees it on failure
}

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

Delta *delta_compute(const uint8_t *new_file_data, uint64_t new_file_size,
                     const DeltaSignature *sig, uint32_t block_size) {
    if (!new_file_data || !sig || new_file_size == 0 || block_size == 0)
        return nullptr;
    BlockIndex index;
    InstrArray arr;
    try {
        if (!index.build(sig))
            return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (!ensure_capacity(&arr.instrs, &arr.capacity, arr.count))
        return nullptr;

    // x * block_size mod 65521 for each leaving byte x of the rolling update.
    uint32_t leave_term[256];
    for (uint32_t x = 0; x < 256; ++x)
        leave_term[x] = static_cast<uint32_t>((static_cast<uint64_t>(x) * block_size) % ADLER_MOD);

    const uint8_t *d = new_file_data;
    uint64_t p = 0;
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

    while (p < new_file_size) {
        if (new_file_size - p < block_size) {
            // Only short windows remain, and a short window never matches.
            if (!pending) {
                literal_start = p;
                pending = true;
            }
            break;
        }
        uint64_t end = p + block_size - 1;
        if (rolling) {
            uint32_t x = d[p - 1];
            uint32_t y = d[end];
            a = (a + y + ADLER_MOD - x) % ADLER_MOD;
            b = (b + a + (ADLER_MOD - 1) - leave_term[x]) % ADLER_MOD;
            run = d[end] == d[end - 1] ? (run < run_cap ? run + 1 : run_cap) : 1;
        } else {
            a = 1;
            b = 0;
            adler_sums(d + p, block_size, &a, &b);
            rolling = true;
            run = 1;
            while (run < run_cap && end >= run && d[end - run] == d[end])
                ++run;
        }
        uint32_t weak = (b << 16) | a;
        int64_t match = -1;
        if (index.has_weak(weak)) {
            if (!(p > 0 && strong_pos == p - 1 && run == run_cap))
                strong = delta_xxhash32(d + p, block_size);
            strong_pos = p;
            match = index.find(weak, strong);
        }
        if (match >= 0) {
            if (pending &&
                !flush_literal(&arr.instrs, &arr.capacity, &arr.count, d, literal_start, p))
                return nullptr;
            pending = false;
            if (!append_match(&arr, static_cast<uint32_t>(match), block_size))
                return nullptr;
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
    if (pending &&
        !flush_literal(&arr.instrs, &arr.capacity, &arr.count, d, literal_start, new_file_size))
        return nullptr;

    auto *delta = new (std::nothrow) Delta{new_file_size, arr.count, arr.instrs, 0};
    if (!delta)
        return nullptr;
    for (uint32_t i = 0; i < arr.count; ++i)
        delta->delta_size += instruction_encoded_size(arr.instrs[i]);
    arr.instrs = nullptr; // the delta owns the instructions now
    arr.count = 0;
    return delta;
}

void delta_destroy(Delta *delta) {
    if (!delta)
        return;
    free_instructions(delta->instructions, delta->instruction_count);
    delete delta;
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

bool delta_is_worthwhile(const Delta *delta, uint64_t new_file_size) {
    if (!delta || delta->instruction_count == 0 || !delta->instructions)
        return false;
    bool has_match = false;
    for (uint32_t i = 0; i < delta->instruction_count && !has_match; ++i)
        has_match = delta->instructions[i].type == DELTA_INSTR_BLOCK_MATCH;
    if (!has_match)
        return false;
    return static_cast<double>(delta->delta_size) / static_cast<double>(new_file_size) <
           DELTA_WORTHWHILE_RATIO;
}

Data *delta_serialize(const Delta *delta) {
    if (!delta || (delta->instruction_count > 0 && !delta->instructions))
        return nullptr;
    // Size the buffer from the instructions themselves, so a record whose delta_size
    // disagrees is refused instead of overrunning the buffer.
    uint64_t body = 0;
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        if (ins.type != DELTA_INSTR_BLOCK_MATCH && ins.type != DELTA_INSTR_LITERAL)
            return nullptr;
        if (ins.type == DELTA_INSTR_LITERAL && ins.literal.length > 0 && !ins.literal.data)
            return nullptr;
        body += instruction_encoded_size(ins);
    }
    if (body != delta->delta_size || body > SIZE_MAX - DELTA_HEADER_SIZE)
        return nullptr;
    size_t size = DELTA_HEADER_SIZE + static_cast<size_t>(body);
    auto *buf = static_cast<uint8_t *>(std::malloc(size));
    if (!buf)
        return nullptr;
    data_store_u64(buf, delta->new_file_size);
    data_store_u32(buf + 8, delta->instruction_count);
    uint8_t *out = buf + DELTA_HEADER_SIZE;
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        *out = static_cast<uint8_t>(ins.type);
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            data_store_u32(out + 1, ins.match.block_index);
            data_store_u32(out + 5, ins.match.block_offset);
            data_store_u32(out + 9, ins.match.length);
            out += DELTA_MATCH_SIZE;
        } else {
            data_store_u32(out + 1, ins.literal.length);
            if (ins.literal.length > 0)
                std::memcpy(out + DELTA_LITERAL_HEADER_SIZE, ins.literal.data, ins.literal.length);
            out += DELTA_LITERAL_HEADER_SIZE + ins.literal.length;
        }
    }
    return data_create(buf, size); // takes the buffer over, frees it on failure
}

Delta *delta_deserialize(const Data *data) {
    if (!data || !data->data)
        return nullptr;
    DataReader r = data_reader(data);
    uint64_t new_file_size;
    uint32_t count;
    if (!data_reader_u64(&r, &new_file_size) || !data_reader_u32(&r, &count))
        return nullptr;
    // The smallest instruction (an empty literal) takes 5 bytes: a count the block
    // cannot hold is refused before the array is allocated.
    if (count > r.remaining / DELTA_LITERAL_HEADER_SIZE)
        return nullptr;
    DeltaPtr delta(new (std::nothrow) Delta{new_file_size, 0, nullptr, 0});
    if (!delta)
        return nullptr;
    if (count > 0) {
        delta->instructions = static_cast<DeltaInstruction *>(
            std::malloc(static_cast<size_t>(count) * sizeof(DeltaInstruction)));
        if (!delta->instructions)
            return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type;
        if (!data_reader_u8(&r, &type))
            return nullptr;
        DeltaInstruction &ins = delta->instructions[i];
        if (type == DELTA_INSTR_BLOCK_MATCH) {
            uint32_t index, offset, length;
            if (r.remaining < DELTA_MATCH_SIZE - 1)
                return nullptr;
            if (!data_reader_u32(&r, &index) || !data_reader_u32(&r, &offset) ||
                !data_reader_u32(&r, &length))
                return nullptr;
            ins.type = DELTA_INSTR_BLOCK_MATCH;
            ins.match.block_index = index;
            ins.match.block_offset = offset;
            ins.match.length = length;
            delta->delta_size += DELTA_MATCH_SIZE;
        } else if (type == DELTA_INSTR_LITERAL) {
            uint32_t length;
            const uint8_t *bytes;
            if (!data_reader_u32(&r, &length) || !data_reader_bytes(&r, length, &bytes))
                return nullptr;
            uint8_t *copy = nullptr;
            if (length > 0) {
                copy = static_cast<uint8_t *>(std::malloc(length));
                if (!copy)
                    return nullptr;
                std::memcpy(copy, bytes, length);
            }
            ins.type = DELTA_INSTR_LITERAL;
            ins.literal.data = copy;
            ins.literal.length = length;
            delta->delta_size += DELTA_LITERAL_HEADER_SIZE + static_cast<uint64_t>(length);
        } else {
            return nullptr;
        }
        delta->instruction_count = i + 1; // the record owns what has been read so far
    }
    return delta.release(); // the caller owns the delta
}

uint8_t *delta_apply(const uint8_t *old_data, uint64_t old_size, const Delta *delta,
                     uint32_t block_size) {
    if (!old_data || !delta || (delta->instruction_count > 0 && !delta->instructions))
        return nullptr;
    // Check every instruction against the basis and the announced size before the
    // output (whose size the peer chose) is allocated.
    uint64_t total = 0;
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        uint64_t length;
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            length = ins.match.length;
            // At most (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1: no overflow.
            uint64_t source =
                static_cast<uint64_t>(ins.match.block_index) * block_size + ins.match.block_offset;
            if (source + length > old_size)
                return nullptr;
        } else if (ins.type == DELTA_INSTR_LITERAL) {
            length = ins.literal.length;
            if (length > 0 && !ins.literal.data)
                return nullptr;
        } else {
            return nullptr;
        }
        if (length > delta->new_file_size - total)
            return nullptr;
        total += length;
    }
    if (total != delta->new_file_size || total > SIZE_MAX)
        return nullptr;
    std::unique_ptr<uint8_t, FreeDeleter> out(
        static_cast<uint8_t *>(std::malloc(total ? static_cast<size_t>(total) : 1)));
    if (!out)
        return nullptr;
    uint8_t *w = out.get();
    for (uint32_t i = 0; i < delta->instruction_count; ++i) {
        const DeltaInstruction &ins = delta->instructions[i];
        if (ins.type == DELTA_INSTR_BLOCK_MATCH) {
            uint64_t source =
                static_cast<uint64_t>(ins.match.block_index) * block_size + ins.match.block_offset;
            std::memcpy(w, old_data + source, ins.match.length);
            w += ins.match.length;
        } else if (ins.literal.length > 0) {
            std::memcpy(w, ins.literal.data, ins.literal.length);
            w += ins.literal.length;
        }
    }
    return out.release(); // the caller owns the rebuilt content
}
