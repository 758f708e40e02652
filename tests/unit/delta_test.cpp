// Tests of the delta engine: checksums, signatures, the matcher (against a plain
// reference matcher), the encoded delta and its application.
#include "shared/delta.h"

#include "support/file_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using SigPtr = DeltaSignaturePtr;
struct FreeDel {
    void operator()(uint8_t *p) const { std::free(p); }
};
using BufPtr = std::unique_ptr<uint8_t, FreeDel>;

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// A Data over a copy of bytes (the record owns the copy).
DataPtr make_data(const Bytes &bytes) {
    Data *d = data_create_empty(bytes.size());
    if (d && !bytes.empty())
        std::memcpy(d->data, bytes.data(), bytes.size());
    return DataPtr(d);
}

Bytes data_bytes(const Data *d) { return Bytes(d->data, d->data + d->size); }

// One instruction in a comparable form.
struct Instr {
    int type;
    uint32_t index;
    uint32_t offset;
    uint32_t length;
    Bytes literal;
    bool operator==(const Instr &o) const {
        return type == o.type && index == o.index && offset == o.offset && length == o.length &&
               literal == o.literal;
    }
};

std::vector<Instr> instrs_of(const Delta *d) {
    std::vector<Instr> out;
    for (uint32_t i = 0; i < d->instruction_count; ++i) {
        const DeltaInstruction &ins = d->instructions[i];
        if (ins.type == DELTA_INSTR_BLOCK_MATCH)
            out.push_back({1, ins.match.block_index, ins.match.block_offset, ins.match.length, {}});
        else
            out.push_back({2, 0, 0, ins.literal.length,
                           Bytes(ins.literal.data, ins.literal.data + ins.literal.length)});
    }
    return out;
}

// The matcher as plainly as it can be written: a from-scratch checksum at every
// position and a scan of all blocks in index order.
std::vector<Instr> reference_compute(const Bytes &data, const DeltaSignature &sig, uint32_t bs) {
    std::vector<Instr> out;
    size_t lit_start = 0;
    bool pending = false;
    size_t p = 0;
    auto flush = [&](size_t end) {
        if (pending && lit_start < end)
            out.push_back({2, 0, 0, static_cast<uint32_t>(end - lit_start),
                           Bytes(data.begin() + lit_start, data.begin() + end)});
        pending = false;
    };
    while (p < data.size()) {
        int64_t found = -1;
        if (data.size() - p >= bs) {
            uint32_t weak = delta_adler32(data.data() + p, bs);
            for (uint32_t j = 0; j < sig.block_count && found < 0; ++j)
                if (sig.blocks[j].adler32 == weak &&
                    sig.blocks[j].xxhash == delta_xxhash32(data.data() + p, bs))
                    found = j;
        }
        if (found >= 0) {
            flush(p);
            out.push_back({1, static_cast<uint32_t>(found), 0, bs, {}});
            p += bs;
        } else {
            if (!pending) {
                lit_start = p;
                pending = true;
            }
            ++p;
        }
    }
    flush(data.size());
    return out;
}

uint64_t seed_from_clock() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Applies the delta of new against old and checks every property the matcher promises.
void check_round_trip(const Bytes &old_content, const Bytes &new_content, uint32_t bs) {
    SigPtr sig(delta_signature_create(old_content.data(), old_content.size(), bs));
    ASSERT_TRUE(sig);
    DeltaPtr delta(delta_compute(new_content.data(), new_content.size(), sig.get(), bs));
    ASSERT_TRUE(delta);
    EXPECT_EQ(instrs_of(delta.get()), reference_compute(new_content, *sig, bs));
    BufPtr rebuilt(delta_apply(old_content.data(), old_content.size(), delta.get(), bs));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(0, std::memcmp(rebuilt.get(), new_content.data(), new_content.size()));
    DataPtr encoded(delta_serialize(delta.get()));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(DELTA_HEADER_SIZE + delta->delta_size, encoded->size);
    DeltaPtr parsed(delta_deserialize(encoded.get()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(instrs_of(delta.get()), instrs_of(parsed.get()));
    EXPECT_EQ(delta->delta_size, parsed->delta_size);
    EXPECT_EQ(delta->new_file_size, parsed->new_file_size);
}

// Random edits: overwrite, insert and delete runs at random places.
Bytes mutate(std::mt19937_64 &rng, Bytes content, int edits) {
    for (int e = 0; e < edits; ++e) {
        size_t at = content.empty() ? 0 : rng() % content.size();
        size_t len = 1 + rng() % 300;
        switch (rng() % 3) {
        case 0:
            for (size_t i = at; i < at + len && i < content.size(); ++i)
                content[i] = static_cast<uint8_t>(rng());
            break;
        case 1: {
            Bytes ins = random_bytes(rng, len);
            content.insert(content.begin() + at, ins.begin(), ins.end());
            break;
        }
        default:
            content.erase(content.begin() + at,
                          content.begin() + std::min(content.size(), at + len));
            break;
        }
    }
    return content;
}

// Same Adler-32, different bytes: +1, -2, +1 on three neighbours keeps both sums.
Bytes adler_twin(Bytes block, size_t at) {
    block[at] = static_cast<uint8_t>(block[at] + 1);
    block[at + 1] = static_cast<uint8_t>(block[at + 1] - 2);
    block[at + 2] = static_cast<uint8_t>(block[at + 2] + 1);
    return block;
}

} // namespace

// ---------------------------------------------------------------- checksums

TEST(DeltaChecksum, KnownAnswers) {
    struct Case {
        const char *name;
        std::string input;
        uint32_t adler;
    };
    const Case cases[] = {
        {"empty is 1", "", 1},
        {"single byte a", "a", 0x00620062},
        {"Wikipedia", "Wikipedia", 0x11E60398},
        {"abc", "abc", 0x024d0127},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.adler, delta_adler32(reinterpret_cast<const uint8_t *>(c.input.data()),
                                         static_cast<uint32_t>(c.input.size())));
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t byte = static_cast<uint8_t>(x);
        uint32_t expect = static_cast<uint32_t>(x + 1) + static_cast<uint32_t>(x + 1) * 65536u;
        ASSERT_EQ(expect, delta_adler32(&byte, 1)) << "byte " << x;
    }
    // Long runs of 0xff reduce both sums many times over.
    Bytes ff(100000, 0xff);
    uint32_t a = 1, b = 0;
    for (uint8_t v : ff) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ((b << 16) | a, delta_adler32(ff.data(), static_cast<uint32_t>(ff.size())));

    EXPECT_EQ(0x02CC5D05u, delta_xxhash32(nullptr, 0));
    EXPECT_EQ(0x32D153FFu, delta_xxhash32(reinterpret_cast<const uint8_t *>("abc"), 3));
}

// The matcher's rolled checksum must equal delta_adler32 of every window: a block
// placed at each offset behind random bytes (including runs of 0xff and 0x00, the
// extremes of the rolling arithmetic) has to be found exactly there.
TEST(DeltaChecksum, RollingWindowFindsBlockAtEveryOffset) {
    std::mt19937_64 rng(7);
    const uint32_t bs = 64;
    const Bytes fills[] = {random_bytes(rng, 3 * bs), Bytes(3 * bs, 0xff), Bytes(3 * bs, 0)};
    for (const Bytes &fill : fills) {
        Bytes block = random_bytes(rng, bs);
        SigPtr sig(delta_signature_create(block.data(), block.size(), bs));
        ASSERT_TRUE(sig);
        for (size_t k = 1; k < 2 * bs + 3; ++k) {
            Bytes content(fill.begin(), fill.begin() + k);
            content.insert(content.end(), block.begin(), block.end());
            DeltaPtr delta(delta_compute(content.data(), content.size(), sig.get(), bs));
            ASSERT_TRUE(delta);
            ASSERT_EQ(2u, delta->instruction_count) << "offset " << k;
            EXPECT_EQ(DELTA_INSTR_LITERAL, delta->instructions[0].type);
            EXPECT_EQ(k, delta->instructions[0].literal.length);
            EXPECT_EQ(DELTA_INSTR_BLOCK_MATCH, delta->instructions[1].type);
        }
    }
}

// ---------------------------------------------------------------- signatures

TEST(DeltaSignature, BlockLayout) {
    std::mt19937_64 rng(11);
    const uint32_t bs = 100;
    struct Case {
        const char *name;
        size_t size;
        uint32_t blocks;
        uint32_t last_len;
    };
    const Case cases[] = {
        {"exactly three blocks", 300, 3, 100},
        {"one byte more gives a one-byte block", 301, 4, 1},
        {"shorter than a block", 42, 1, 42},
        {"a single byte", 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes content = random_bytes(rng, c.size);
        SigPtr sig(delta_signature_create(content.data(), content.size(), bs));
        ASSERT_TRUE(sig);
        EXPECT_EQ(c.size, sig->file_size);
        EXPECT_EQ(bs, sig->block_size);
        ASSERT_EQ(c.blocks, sig->block_count);
        for (uint32_t i = 0; i < c.blocks; ++i) {
            uint32_t len = i + 1 == c.blocks ? c.last_len : bs;
            EXPECT_EQ(delta_adler32(content.data() + i * bs, len), sig->blocks[i].adler32);
            EXPECT_EQ(delta_xxhash32(content.data() + i * bs, len), sig->blocks[i].xxhash);
        }
    }
    uint8_t byte = 5;
    EXPECT_EQ(nullptr, delta_signature_create(&byte, 0, bs));
    EXPECT_EQ(nullptr, delta_signature_create(&byte, 1, 0));
    EXPECT_EQ(nullptr, delta_signature_create(nullptr, 1, bs));
    delta_signature_destroy(nullptr);
}

TEST(DeltaSignature, GoldenBytesAndRoundTrip) {
    const uint8_t content[5] = {'a', 'b', 'c', 'd', 'e'};
    SigPtr sig(delta_signature_create(content, 5, 3));
    ASSERT_TRUE(sig);
    DataPtr ser(delta_signature_serialize(sig.get()));
    ASSERT_TRUE(ser);
    uint32_t abc_a = delta_adler32(content, 3), abc_x = delta_xxhash32(content, 3);
    uint32_t de_a = delta_adler32(content + 3, 2), de_x = delta_xxhash32(content + 3, 2);
    Bytes expect = file_test::hex("05 00 00 00 00 00 00 00  03 00 00 00  02 00 00 00");
    for (uint32_t v : {abc_a, abc_x, de_a, de_x})
        for (int s = 0; s < 32; s += 8)
            expect.push_back(static_cast<uint8_t>(v >> s));
    EXPECT_EQ(expect, data_bytes(ser.get()));
    EXPECT_EQ(0x024d0127u, abc_a);

    SigPtr back(delta_signature_deserialize(ser.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(5u, back->file_size);
    EXPECT_EQ(3u, back->block_size);
    ASSERT_EQ(2u, back->block_count);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sig->blocks[i].adler32, back->blocks[i].adler32);
        EXPECT_EQ(sig->blocks[i].xxhash, back->blocks[i].xxhash);
    }

    DeltaSignature empty{7, 8, 0, nullptr};
    DataPtr empty_ser(delta_signature_serialize(&empty));
    ASSERT_TRUE(empty_ser);
    EXPECT_EQ(16u, empty_ser->size);
    EXPECT_EQ(nullptr, delta_signature_serialize(nullptr));
}

TEST(DeltaSignature, ParserRefusals) {
    // Header: file_size 99, block_size 0 (taken as it comes), 2 blocks; then 2 pairs.
    Bytes valid = file_test::hex("63 00 00 00 00 00 00 00  00 00 00 00  02 00 00 00"
                                 "01 00 00 00 02 00 00 00  03 00 00 00 04 00 00 00");
    for (size_t n = 0; n < valid.size(); ++n) {
        DataPtr prefix = make_data(Bytes(valid.begin(), valid.begin() + n));
        EXPECT_EQ(nullptr, delta_signature_deserialize(prefix.get())) << "prefix " << n;
    }
    Bytes extra = valid;
    extra.insert(extra.end(), {9, 9, 9, 9, 9});
    DataPtr extra_data = make_data(extra);
    SigPtr parsed(delta_signature_deserialize(extra_data.get()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(99u, parsed->file_size);
    EXPECT_EQ(0u, parsed->block_size);
    ASSERT_EQ(2u, parsed->block_count);
    EXPECT_EQ(3u, parsed->blocks[1].adler32);
    EXPECT_EQ(4u, parsed->blocks[1].xxhash);

    struct Case {
        const char *name;
        std::string hex;
        bool ok;
        uint32_t count;
    };
    const Case cases[] = {
        {"zero blocks in 16 bytes", "00 00 00 00 00 00 00 00 00 04 00 00 00 00 00 00", true, 0},
        {"count of 2^32-1 with no pairs",
         "00 00 00 00 00 00 00 00 00 04 00 00 ff ff ff ff 01 02 03 04 05 06 07", false, 0},
        {"count one more than the pairs",
         "00 00 00 00 00 00 00 00 00 04 00 00 02 00 00 00 01 02 03 04 05 06 07 08", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DataPtr d = make_data(file_test::hex(c.hex));
        SigPtr s(delta_signature_deserialize(d.get()));
        EXPECT_EQ(c.ok, s != nullptr);
        if (s) {
            EXPECT_EQ(c.count, s->block_count);
        }
    }
    EXPECT_EQ(nullptr, delta_signature_deserialize(nullptr));
}

// ---------------------------------------------------------------- matcher

TEST(DeltaCompute, SizeExamples) {
    std::mt19937_64 rng(23);
    const uint32_t bs = 512;
    const uint32_t k = 20;
    Bytes old_content = random_bytes(rng, bs * k);
    SigPtr sig(delta_signature_create(old_content.data(), old_content.size(), bs));
    ASSERT_TRUE(sig);

    // Identical content: k matches in order, 13 bytes each.
    DeltaPtr same(delta_compute(old_content.data(), old_content.size(), sig.get(), bs));
    ASSERT_TRUE(same);
    ASSERT_EQ(k, same->instruction_count);
    for (uint32_t i = 0; i < k; ++i) {
        EXPECT_EQ(DELTA_INSTR_BLOCK_MATCH, same->instructions[i].type);
        EXPECT_EQ(i, same->instructions[i].match.block_index);
        EXPECT_EQ(0u, same->instructions[i].match.block_offset);
        EXPECT_EQ(bs, same->instructions[i].match.length);
    }
    EXPECT_EQ(13u * k, same->delta_size);
    EXPECT_TRUE(delta_is_worthwhile(same.get(), old_content.size()));

    // One byte in front: a 1-byte literal, then k matches: 6 + 13k.
    Bytes front = old_content;
    front.insert(front.begin(), 0x5a);
    DeltaPtr inserted(delta_compute(front.data(), front.size(), sig.get(), bs));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(k + 1, inserted->instruction_count);
    EXPECT_EQ(6u + 13u * k, inserted->delta_size);

    // One byte changed inside block m: 13(k-1) + 5 + bs.
    const uint32_t m = 7;
    Bytes changed = old_content;
    changed[m * bs + 100] ^= 0x80;
    DeltaPtr one(delta_compute(changed.data(), changed.size(), sig.get(), bs));
    ASSERT_TRUE(one);
    ASSERT_EQ(k, one->instruction_count);
    EXPECT_EQ(DELTA_INSTR_LITERAL, one->instructions[m].type);
    EXPECT_EQ(bs, one->instructions[m].literal.length);
    EXPECT_EQ(m + 1, one->instructions[m + 1].match.block_index);
    EXPECT_EQ(13u * (k - 1) + 5 + bs, one->delta_size);

    // Tail of r bytes after k blocks: k matches and a literal of r bytes.
    Bytes tail = old_content;
    tail.insert(tail.end(), {1, 2, 3});
    DeltaPtr tailed(delta_compute(tail.data(), tail.size(), sig.get(), bs));
    ASSERT_TRUE(tailed);
    ASSERT_EQ(k + 1, tailed->instruction_count);
    EXPECT_EQ(3u, tailed->instructions[k].literal.length);

    // Shorter than a block: one literal, not worthwhile.
    DeltaPtr tiny(delta_compute(old_content.data(), 100, sig.get(), bs));
    ASSERT_TRUE(tiny);
    ASSERT_EQ(1u, tiny->instruction_count);
    EXPECT_EQ(105u, tiny->delta_size);
    EXPECT_FALSE(delta_is_worthwhile(tiny.get(), 100));

    // No blocks in the signature: one literal of everything.
    DeltaSignature none{0, bs, 0, nullptr};
    DeltaPtr lit(delta_compute(old_content.data(), old_content.size(), &none, bs));
    ASSERT_TRUE(lit);
    ASSERT_EQ(1u, lit->instruction_count);
    EXPECT_EQ(old_content.size(), lit->instructions[0].literal.length);

    EXPECT_EQ(nullptr, delta_compute(nullptr, 1, sig.get(), bs));
    EXPECT_EQ(nullptr, delta_compute(old_content.data(), 0, sig.get(), bs));
    EXPECT_EQ(nullptr, delta_compute(old_content.data(), 1, nullptr, bs));
    EXPECT_EQ(nullptr, delta_compute(old_content.data(), 1, sig.get(), 0));
    delta_destroy(nullptr);
}

TEST(DeltaCompute, EqualBlocksNameTheLowestIndex) {
    const uint32_t bs = 256;
    Bytes zeros(bs * 6, 0);
    SigPtr sig(delta_signature_create(zeros.data(), zeros.size(), bs));
    ASSERT_TRUE(sig);
    Bytes new_content(bs * 9 + 10, 0);
    DeltaPtr delta(delta_compute(new_content.data(), new_content.size(), sig.get(), bs));
    ASSERT_TRUE(delta);
    ASSERT_EQ(10u, delta->instruction_count);
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(0u, delta->instructions[i].match.block_index);
    EXPECT_EQ(DELTA_INSTR_LITERAL, delta->instructions[9].type);
}

TEST(DeltaCompute, SeededRandomRoundTrips) {
    std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8, seed_from_clock()};
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::cout << "delta round trip seed " << seed << "\n";
        std::mt19937_64 rng(seed);
        uint32_t bs = 16u << (rng() % 6); // 16 .. 512
        Bytes old_content = random_bytes(rng, 1 + rng() % 40000);
        Bytes new_content = mutate(rng, old_content, 1 + static_cast<int>(rng() % 12));
        if (new_content.empty())
            new_content.push_back(1);
        check_round_trip(old_content, new_content, bs);
    }
}

// Inputs built to trip a matcher: weak collisions whose strong hash differs, runs of
// repeated blocks, a signature whose blocks all share one weak checksum, and one with
// duplicated pairs. The fast matcher must give what the plain one gives.
TEST(DeltaCompute, MatchesReferenceOnAdversarialInputs) {
    std::mt19937_64 rng(99);
    const uint32_t bs = 64;

    // Weak twins: the new content holds Adler twins of old blocks next to originals.
    Bytes old_content = random_bytes(rng, bs * 40);
    Bytes new_content;
    for (int i = 0; i < 40; ++i) {
        Bytes block(old_content.begin() + i * bs, old_content.begin() + (i + 1) * bs);
        if (i % 3 == 0)
            block = adler_twin(block, rng() % (bs - 2));
        new_content.insert(new_content.end(), block.begin(), block.end());
        if (i % 5 == 0)
            new_content.push_back(static_cast<uint8_t>(rng()));
    }
    {
        SCOPED_TRACE("adler twins");
        check_round_trip(old_content, new_content, bs);
        SigPtr sig(delta_signature_create(old_content.data(), old_content.size(), bs));
        Bytes twin = adler_twin(Bytes(old_content.begin(), old_content.begin() + bs), 5);
        ASSERT_EQ(delta_adler32(twin.data(), bs), sig->blocks[0].adler32);
        ASSERT_NE(delta_xxhash32(twin.data(), bs), sig->blocks[0].xxhash);
    }
    {
        SCOPED_TRACE("repeated blocks with changes");
        Bytes rep;
        Bytes a = random_bytes(rng, bs), b = random_bytes(rng, bs);
        for (int i = 0; i < 30; ++i)
            rep.insert(rep.end(), (i % 4 == 1 ? b : a).begin(), (i % 4 == 1 ? b : a).end());
        check_round_trip(rep, mutate(rng, rep, 6), bs);
        check_round_trip(rep, Bytes(rep.begin() + 7, rep.end()), bs);
    }
    {
        SCOPED_TRACE("hostile signature: one weak checksum for every block");
        Bytes content = random_bytes(rng, bs * 50);
        uint32_t weak = delta_adler32(content.data() + 10 * bs, bs);
        std::vector<DeltaBlockSig> blocks(5000);
        for (size_t j = 0; j < blocks.size(); ++j)
            blocks[j] = {weak, static_cast<uint32_t>(rng())};
        blocks[4000].xxhash = delta_xxhash32(content.data() + 10 * bs, bs);
        blocks[4500] = blocks[4000]; // duplicate pair: 4000 must win
        DeltaSignature sig{0, bs, static_cast<uint32_t>(blocks.size()), blocks.data()};
        DeltaPtr delta(delta_compute(content.data(), content.size(), &sig, bs));
        ASSERT_TRUE(delta);
        EXPECT_EQ(instrs_of(delta.get()), reference_compute(content, sig, bs));
        ASSERT_EQ(3u, delta->instruction_count);
        EXPECT_EQ(4000u, delta->instructions[1].match.block_index);
    }
    {
        SCOPED_TRACE("hostile signature naming the checksum of a run of zeros");
        Bytes content(bs * 30, 0);
        Bytes noise = random_bytes(rng, 3 * bs + 5);
        content.insert(content.begin() + 10 * bs + 3, noise.begin(), noise.end());
        Bytes zero_block(bs, 0);
        uint32_t weak = delta_adler32(zero_block.data(), bs);
        std::vector<DeltaBlockSig> blocks(64);
        for (auto &blk : blocks)
            blk = {weak, static_cast<uint32_t>(rng())};
        DeltaSignature sig{0, bs, static_cast<uint32_t>(blocks.size()), blocks.data()};
        DeltaPtr misses(delta_compute(content.data(), content.size(), &sig, bs));
        ASSERT_TRUE(misses);
        EXPECT_EQ(instrs_of(misses.get()), reference_compute(content, sig, bs));
        EXPECT_EQ(1u, misses->instruction_count);
        blocks[33].xxhash = delta_xxhash32(zero_block.data(), bs);
        DeltaPtr hits(delta_compute(content.data(), content.size(), &sig, bs));
        ASSERT_TRUE(hits);
        EXPECT_EQ(instrs_of(hits.get()), reference_compute(content, sig, bs));
        EXPECT_EQ(33u, hits->instructions[0].match.block_index);
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("small alphabet round " + std::to_string(round));
        // Two-letter content makes many windows equal and many weak collisions.
        Bytes small(2000 + rng() % 3000);
        for (auto &v : small)
            v = static_cast<uint8_t>(rng() % 2);
        Bytes changed = mutate(rng, small, 3);
        for (auto &v : changed)
            v = static_cast<uint8_t>(v % 2);
        if (changed.empty())
            changed.push_back(0);
        check_round_trip(small, changed, 16);
    }
}

// ---------------------------------------------------------------- thresholds

TEST(DeltaThresholds, ShouldAttempt) {
    struct Case {
        const char *name;
        uint64_t old_size, new_size, max;
        bool expect;
    };
    const uint64_t s = 20000;
    const Case cases[] = {
        {"both at the minimum and the maximum", 16384, 16384, 16384, true},
        {"old one below the minimum", 16383, 16384, 1 << 30, false},
        {"new one below the minimum", 16384, 16383, 1 << 30, false},
        {"ratio exactly ten", s, 10 * s, 1 << 30, true},
        {"ratio exactly ten, other way", 10 * s, s, 1 << 30, true},
        {"ratio just above ten", s, 10 * s + 1, 1 << 30, false},
        {"maximum one below the larger", s, 2 * s, 2 * s - 1, false},
        {"maximum equal to the larger", s, 2 * s, 2 * s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expect, delta_should_attempt(c.old_size, c.new_size, c.max));
    }
}

TEST(DeltaThresholds, Worthwhile) {
    DeltaInstruction ins[2];
    ins[0].type = DELTA_INSTR_BLOCK_MATCH;
    ins[0].match = {0, 0, 10};
    ins[1].type = DELTA_INSTR_LITERAL;
    ins[1].literal = {nullptr, 0};
    Delta with_match{1000, 2, ins, 700};
    EXPECT_FALSE(delta_is_worthwhile(&with_match, 1000)); // exactly 0.7
    with_match.delta_size = 699;
    EXPECT_TRUE(delta_is_worthwhile(&with_match, 1000));
    Delta literal_only{1000, 1, ins + 1, 1};
    EXPECT_FALSE(delta_is_worthwhile(&literal_only, 1000));
    Delta empty{1000, 0, nullptr, 0};
    EXPECT_FALSE(delta_is_worthwhile(&empty, 1000));
    EXPECT_FALSE(delta_is_worthwhile(nullptr, 1000));
}

// ---------------------------------------------------------------- encoding

TEST(DeltaEncoding, GoldenBytes) {
    uint8_t lit[3] = {0xaa, 0xbb, 0xcc};
    DeltaInstruction ins[2];
    ins[0].type = DELTA_INSTR_BLOCK_MATCH;
    ins[0].match = {2, 1, 5};
    ins[1].type = DELTA_INSTR_LITERAL;
    ins[1].literal = {lit, 3};
    Delta delta{8, 2, ins, 13 + 8};
    DataPtr enc(delta_serialize(&delta));
    ASSERT_TRUE(enc);
    EXPECT_EQ(33u, enc->size);
    EXPECT_EQ(file_test::hex("08 00 00 00 00 00 00 00 02 00 00 00"
                             "01 02 00 00 00 01 00 00 00 05 00 00 00"
                             "02 03 00 00 00 aa bb cc"),
              data_bytes(enc.get()));

    Delta wrong_size{8, 2, ins, 20};
    EXPECT_EQ(nullptr, delta_serialize(&wrong_size));
    EXPECT_EQ(nullptr, delta_serialize(nullptr));

    DeltaPtr back(delta_deserialize(enc.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(instrs_of(&delta), instrs_of(back.get()));
    EXPECT_EQ(21u, back->delta_size);

    // Block 2 of size 3 at offset 1 copies the basis bytes [7, 12).
    const uint8_t basis[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'x', 'y'};
    BufPtr out(delta_apply(basis, 12, back.get(), 3));
    ASSERT_TRUE(out);
    EXPECT_EQ(0, std::memcmp(out.get(), "789xy\xaa\xbb\xcc", 8));
    EXPECT_EQ(nullptr, delta_apply(basis, 11, back.get(), 3)); // one byte past the basis
}

TEST(DeltaEncoding, ParserRefusals) {
    const Bytes valid = file_test::hex("08 00 00 00 00 00 00 00 02 00 00 00"
                                       "01 02 00 00 00 01 00 00 00 05 00 00 00"
                                       "02 03 00 00 00 aa bb cc");
    for (size_t n = 0; n < valid.size(); ++n) {
        DataPtr prefix = make_data(Bytes(valid.begin(), valid.begin() + n));
        EXPECT_EQ(nullptr, delta_deserialize(prefix.get())) << "prefix " << n;
    }
    struct Case {
        const char *name;
        std::string hex;
        bool ok;
        uint32_t count;
    };
    const Case cases[] = {
        {"12 bytes with no instructions", "00 00 00 00 00 00 00 00 00 00 00 00", true, 0},
        {"11 bytes", "00 00 00 00 00 00 00 00 00 00 00", false, 0},
        {"type byte 0", "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00", false, 0},
        {"type byte 3", "00 00 00 00 00 00 00 00 01 00 00 00 03 00 00 00 00", false, 0},
        {"count far beyond the bytes", "00 00 00 00 00 00 00 00 ff ff ff ff 02 00 00 00 00", false,
         0},
        {"count one beyond the instructions",
         "00 00 00 00 00 00 00 00 03 00 00 00 02 00 00 00 00 02 00 00 00 00 01 02 03 04", false, 0},
        {"literal length past the end", "00 00 00 00 00 00 00 00 01 00 00 00 02 09 00 00 00 aa",
         false, 0},
        {"match cut short", "00 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00",
         false, 0},
        {"trailing bytes ignored", "00 00 00 00 00 00 00 00 01 00 00 00 02 01 00 00 00 aa ff ff",
         true, 1},
        {"empty literal ending at the block", "00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 00",
         true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DataPtr d = make_data(file_test::hex(c.hex));
        DeltaPtr delta(delta_deserialize(d.get()));
        EXPECT_EQ(c.ok, delta != nullptr);
        if (delta) {
            EXPECT_EQ(c.count, delta->instruction_count);
        }
    }
    EXPECT_EQ(nullptr, delta_deserialize(nullptr));
}

TEST(DeltaEncoding, ApplyRefusals) {
    Bytes basis(100);
    for (size_t i = 0; i < basis.size(); ++i)
        basis[i] = static_cast<uint8_t>(i);
    uint8_t lit[4] = {1, 2, 3, 4};
    struct Case {
        const char *name;
        uint64_t new_size;
        uint32_t index, offset, length; // a match, then a literal of lit_len bytes
        uint32_t lit_len;
        bool ok;
    };
    const Case cases[] = {
        {"match ends exactly at the basis end", 14, 9, 0, 10, 4, true},
        {"match one byte past the basis", 14, 9, 1, 10, 4, false},
        {"match spanning blocks with an offset", 34, 2, 5, 30, 4, true},
        {"lengths add up to less", 30, 0, 0, 10, 4, false},
        {"an instruction writes past the size", 12, 0, 0, 10, 4, false},
        {"huge index wraps nothing", 14, 0xffffffffu, 0xffffffffu, 10, 4, false},
        {"huge announced size with few bytes", 1ull << 60, 0, 0, 10, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DeltaInstruction ins[2];
        ins[0].type = DELTA_INSTR_BLOCK_MATCH;
        ins[0].match = {c.index, c.offset, c.length};
        ins[1].type = DELTA_INSTR_LITERAL;
        ins[1].literal = {lit, c.lit_len};
        Delta delta{c.new_size, 2, ins, 13 + 5 + c.lit_len};
        BufPtr out(delta_apply(basis.data(), basis.size(), &delta, 10));
        EXPECT_EQ(c.ok, out != nullptr);
        if (out) {
            uint64_t src = uint64_t{c.index} * 10 + c.offset;
            EXPECT_EQ(0, std::memcmp(out.get(), basis.data() + src, c.length));
            EXPECT_EQ(0, std::memcmp(out.get() + c.length, lit, c.lit_len));
        }
    }
    Delta empty{0, 0, nullptr, 0};
    BufPtr zero(delta_apply(basis.data(), basis.size(), &empty, 10));
    EXPECT_TRUE(zero);
    EXPECT_EQ(nullptr, delta_apply(nullptr, 0, &empty, 10));
    EXPECT_EQ(nullptr, delta_apply(basis.data(), basis.size(), nullptr, 10));
}
