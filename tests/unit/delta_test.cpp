// Tests of the delta engine: checksums, signatures, the matcher (against a plain
// reference matcher), the encoded delta and its application.
#include "shared/delta.h"
#include "shared/delta_basis.h"
#include "support/delta_reference.h"

#include "support/file_test_util.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using SigPtr = DeltaSignaturePtr;
// The unique_ptr deleter for what delta_apply returns: that buffer is released with std::free, so
// the default delete expression would not fit it. A stateless functor keeps BufPtr the size of a
// plain pointer.
struct FreeDel {
    void operator()(uint8_t *p) const { std::free(p); }
};
using BufPtr = std::unique_ptr<uint8_t, FreeDel>;

// Takes one draw from rng per byte and keeps its low eight bits. With a fixed seed the length
// asked for therefore decides what later draws give, so changing one call changes the data of the
// calls after it in the same test.
Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// A Data over a copy of bytes (the record owns the copy).
DataPtr make_data(const Bytes &bytes) {
    // An allocation that fails is passed on as a null DataPtr. The copy is skipped for empty
    // input, where bytes.data() may be null; the prefix tests do ask for zero bytes.
    Data *d = data_create_empty(bytes.size());
    if (d && !bytes.empty())
        std::memcpy(d->data, bytes.data(), bytes.size());
    return DataPtr(d);
}

// Copies the bytes out, so the result may outlive the record. d must not be null.
Bytes data_bytes(const Data *d) { return Bytes(d->data, d->data + d->size); }

// One instruction in a comparable form.
struct Instr {
    // 1 for a block match and 2 for a literal, the same numbers the encoded form uses as type
    // bytes. Fields that do not belong to the type stay zero or empty, so that the comparison
    // below can look at all of them without knowing the type.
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

// Turns a delta's instructions into values that own their literal bytes, so that deltas with
// different storage (computed, parsed, built by hand) compare by content and not by pointer.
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
    // The scan is greedy from left to right: a match takes bs bytes and the scan goes on behind
    // it, a miss adds one byte to the pending literal. The fast matcher is held to exactly this
    // choice, not just to some delta that rebuilds the content, so a change of strategy there has
    // to be made here as well.
    std::vector<Instr> out;
    size_t lit_start = 0;
    bool pending = false;
    size_t p = 0;
    // Closes the pending literal, which covers [lit_start, end). It has to run before a match is
    // pushed, or the literal would land behind the match and the instructions would be out of
    // order. With nothing pending it adds nothing, so two matches in a row get no empty literal
    // between them.
    auto flush = [&](size_t end) {
        if (pending && lit_start < end)
            out.push_back({2, 0, 0, static_cast<uint32_t>(end - lit_start),
                           Bytes(data.begin() + lit_start, data.begin() + end)});
        pending = false;
    };
    while (p < data.size()) {
        // Wider than a block index and signed, so that -1 can mean "none" without clashing with
        // any 32-bit index.
        int64_t found = -1;
        // A rest shorter than a block is not looked up, even if the signature's last block is just
        // as short. With blocks of 512 and 3 bytes left over, those 3 bytes become a literal.
        if (data.size() - p >= bs) {
            uint32_t weak = delta_adler32(data.data() + p, bs);
            // Stops at the first block where both hashes agree, which makes the lowest index win
            // among equal blocks. The strong hash is worked out only after the weak one has
            // agreed.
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
            // Only the first missed byte sets lit_start; the misses after it just move p. A run of
            // misses thus ends up as one literal and not as many of one byte.
            if (!pending) {
                lit_start = p;
                pending = true;
            }
            ++p;
        }
    }
    // Content that ends in unmatched bytes still has a literal open here; without this call the
    // tail would be missing from the instructions.
    flush(data.size());
    return out;
}

// Gives a seed that differs from run to run. Whoever uses it has to print it, as the random round
// trips do, or a failure could not be repeated.
uint64_t seed_from_clock() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Applies the delta of new against old and checks every property the matcher promises.
void check_round_trip(const Bytes &old_content, const Bytes &new_content, uint32_t bs) {
    // Both contents must hold at least one byte, since the signature and the matcher return null
    // for a size of zero. The fatal assertions leave only this function, so a caller's loop goes
    // on with its next case after a failure here.
    SigPtr sig(delta_signature_create(old_content.data(), old_content.size(), bs));
    ASSERT_TRUE(sig);
    DeltaPtr delta(delta_compute(new_content.data(), new_content.size(), sig.get(), bs));
    ASSERT_TRUE(delta);
    // Comes before the rebuild check because it is the stricter one: a delta that names another
    // equal block, or splits a literal in two, would still rebuild the right bytes but fail here.
    EXPECT_EQ(instrs_of(delta.get()), reference_compute(new_content, *sig, bs));
    BufPtr rebuilt(delta_apply(old_content.data(), old_content.size(), delta.get(), bs));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(0, std::memcmp(rebuilt.get(), new_content.data(), new_content.size()));
    DataPtr encoded(delta_serialize(delta.get()));
    ASSERT_TRUE(encoded);
    // delta_size counts the encoded instructions without the header. In the golden example below
    // that is 21 bytes of instructions behind a header of 12, 33 in all.
    EXPECT_EQ(DELTA_HEADER_SIZE + delta->delta_size, encoded->size);
    DeltaPtr parsed(delta_deserialize(encoded.get()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(instrs_of(delta.get()), instrs_of(parsed.get()));
    EXPECT_EQ(delta->delta_size, parsed->delta_size);
    EXPECT_EQ(delta->new_file_size, parsed->new_file_size);
}

// Random edits: overwrite, insert and delete runs at random places.
Bytes mutate(std::mt19937_64 &rng, Bytes content, int edits) {
    // The content is taken by value, so the caller's original stays as it was and can serve as the
    // old side. Zero edits give the content back unchanged, and deletions may leave it empty,
    // which callers have to handle before they compute a delta.
    for (int e = 0; e < edits; ++e) {
        size_t at = content.empty() ? 0 : rng() % content.size();
        size_t len = 1 + rng() % 300;
        switch (rng() % 3) {
        case 0:
            // An overwrite is clipped at the end of the content, so this edit keeps the length,
            // while the other two shift what follows and move blocks off their old alignment.
            for (size_t i = at; i < at + len && i < content.size(); ++i)
                content[i] = static_cast<uint8_t>(rng());
            break;
        case 1: {
            Bytes ins = random_bytes(rng, len);
            content.insert(content.begin() + at, ins.begin(), ins.end());
            break;
        }
        default:
            // The end is clamped to the content's size: at 90 in 100 bytes with a length of 300,
            // the last 10 bytes go. On empty content the range is empty and nothing happens.
            content.erase(content.begin() + at,
                          content.begin() + std::min(content.size(), at + len));
            break;
        }
    }
    return content;
}

// Same Adler-32, different bytes: +1, -2, +1 on three neighbours keeps both sums.
Bytes adler_twin(Bytes block, size_t at) {
    // If the last of the three bytes has weight w in the second sum, the changes add up to (w+2) -
    // 2(w+1) + w = 0, and in the plain sum to 1 - 2 + 1 = 0. This holds as long as none of the
    // three bytes wraps around, and at + 2 must lie inside the block.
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
    // The values can be worked out by hand, with the second sum in the high half. For "abc" the
    // low sum is 1 + 97 + 98 + 99 = 295 = 0x127 and the high one 98 + 196 + 295 = 589 = 0x24d.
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
        // For a single byte both sums are x + 1, at most 256 and so below the modulus 65521. For x
        // = 255 the checksum is 0x01000100.
        uint32_t expect = static_cast<uint32_t>(x + 1) + static_cast<uint32_t>(x + 1) * 65536u;
        ASSERT_EQ(expect, delta_adler32(&byte, 1)) << "byte " << x;
    }
    // Long runs of 0xff reduce both sums many times over.
    Bytes ff(100000, 0xff);
    // Reducing after each byte is slow but leaves no room for overflow: both sums stay below
    // 65521. Without any reduction the second sum over these 100000 bytes would come to about 1.3
    // * 10^12, far beyond 32 bits, so an implementation that reduces in batches has to keep its
    // batches short enough.
    uint32_t a = 1, b = 0;
    for (uint8_t v : ff) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ((b << 16) | a, delta_adler32(ff.data(), static_cast<uint32_t>(ff.size())));

    // These are the published XXH32 answers for seed 0. A null pointer is accepted along with a
    // length of zero.
    EXPECT_EQ(0x02CC5D05u, delta_xxhash32(nullptr, 0));
    EXPECT_EQ(0x32D153FFu, delta_xxhash32(reinterpret_cast<const uint8_t *>("abc"), 3));
}

// The matcher's rolled checksum must equal delta_adler32 of every window: a block
// placed at each offset behind random bytes (including runs of 0xff and 0x00, the
// extremes of the rolling arithmetic) has to be found exactly there.
TEST(DeltaChecksum, RollingWindowFindsBlockAtEveryOffset) {
    std::mt19937_64 rng(7);
    const uint32_t bs = 64;
    // Each fill is three blocks long, 192 bytes, which covers the longest prefix taken from it
    // below, 2 * 64 + 2 = 130 bytes.
    const Bytes fills[] = {random_bytes(rng, 3 * bs), Bytes(3 * bs, 0xff), Bytes(3 * bs, 0)};
    for (const Bytes &fill : fills) {
        Bytes block = random_bytes(rng, bs);
        SigPtr sig(delta_signature_create(block.data(), block.size(), bs));
        ASSERT_TRUE(sig);
        // Starts at 1 because without a prefix there would be no literal and the expected count of
        // two would not hold. It runs past two whole blocks, so the window has rolled on for more
        // than its own length, dropping bytes it took in while rolling and not just those it
        // started with.
        for (size_t k = 1; k < 2 * bs + 3; ++k) {
            Bytes content(fill.begin(), fill.begin() + k);
            content.insert(content.end(), block.begin(), block.end());
            DeltaPtr delta(delta_compute(content.data(), content.size(), sig.get(), bs));
            ASSERT_TRUE(delta);
            // Two instructions with a first literal of k bytes pin the match to offset k. A rolled
            // checksum that had drifted would miss the block, and since the block ends the
            // content, all of it would come out as a single literal.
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
    // The count is the size divided by the block size, rounded up. 301 bytes in blocks of 100 give
    // 4 blocks, the last of 1 byte; 42 bytes give one short block.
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
            // The last block is hashed over the bytes it really has and is not padded to the block
            // size. For 301 bytes the fourth pair covers just the byte at offset 300.
            uint32_t len = i + 1 == c.blocks ? c.last_len : bs;
            EXPECT_EQ(delta_adler32(content.data() + i * bs, len), sig->blocks[i].adler32);
            EXPECT_EQ(delta_xxhash32(content.data() + i * bs, len), sig->blocks[i].xxhash);
        }
    }
    uint8_t byte = 5;
    // An empty file, a block size of zero and a null content have no signature: creation returns
    // null and not a signature without blocks. Destroying null does nothing.
    EXPECT_EQ(nullptr, delta_signature_create(&byte, 0, bs));
    EXPECT_EQ(nullptr, delta_signature_create(&byte, 1, 0));
    EXPECT_EQ(nullptr, delta_signature_create(nullptr, 1, bs));
    delta_signature_destroy(nullptr);
}

TEST(DeltaSignature, GoldenBytesAndRoundTrip) {
    // Five bytes in blocks of three give the blocks "abc" and "de", so the serialized form is a
    // header of 16 bytes and two pairs of 8, 32 bytes in all.
    const uint8_t content[5] = {'a', 'b', 'c', 'd', 'e'};
    SigPtr sig(delta_signature_create(content, 5, 3));
    ASSERT_TRUE(sig);
    DataPtr ser(delta_signature_serialize(sig.get()));
    ASSERT_TRUE(ser);
    uint32_t abc_a = delta_adler32(content, 3), abc_x = delta_xxhash32(content, 3);
    uint32_t de_a = delta_adler32(content + 3, 2), de_x = delta_xxhash32(content + 3, 2);
    // The header holds the file size in 8 bytes, then the block size and the block count in 4
    // each, lowest byte first. Pairs follow in block order, the weak checksum before the strong
    // hash. A change to this layout changes what is exchanged, so it has to fail here even if
    // writer and parser still agree with each other.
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

    // With a count of zero the null block pointer is not a reason to refuse, and the result is the
    // bare header. The signature is a local value that owns nothing, so it is not put into a
    // SigPtr.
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
    // Goes through all lengths from 0 to 31, so the cut falls inside each header field and inside
    // both pairs. The full 32 bytes are left out because they do parse.
    for (size_t n = 0; n < valid.size(); ++n) {
        DataPtr prefix = make_data(Bytes(valid.begin(), valid.begin() + n));
        EXPECT_EQ(nullptr, delta_signature_deserialize(prefix.get())) << "prefix " << n;
    }
    // Five bytes more than the count calls for are ignored: the count decides where the pairs end,
    // not the size of the data.
    Bytes extra = valid;
    extra.insert(extra.end(), {9, 9, 9, 9, 9});
    DataPtr extra_data = make_data(extra);
    SigPtr parsed(delta_signature_deserialize(extra_data.get()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(99u, parsed->file_size);
    // A parsed block size may be zero although delta_signature_create refuses to make such a
    // signature. Code that divides by a parsed block size has to check it first.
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
    // 2^32-1 pairs of 8 bytes would need 34359738360 bytes, while 7 follow the header. The
    // comparison has to be made in more than 32 bits and before memory is taken for the pairs. In
    // the last case the count is 2 and the 8 bytes hold one pair.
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
    // Twenty blocks of 512 bytes make an old copy of 10240 bytes. The sizes below follow from an
    // encoded match of 13 bytes (a type byte and three 32-bit numbers) and an encoded literal of 5
    // bytes plus its content.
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
    // Moves all old blocks off their alignment by one byte. The matcher has to find them again at
    // offsets 1, 513 and so on; the literal costs 1 + 4 + 1 = 6 bytes and the total is 266.
    front.insert(front.begin(), 0x5a);
    DeltaPtr inserted(delta_compute(front.data(), front.size(), sig.get(), bs));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(k + 1, inserted->instruction_count);
    EXPECT_EQ(6u + 13u * k, inserted->delta_size);

    // One byte changed inside block m: 13(k-1) + 5 + bs.
    const uint32_t m = 7;
    Bytes changed = old_content;
    // Flips a bit at offset 7 * 512 + 100 = 3684. Block 7 no longer matches and is sent whole as a
    // literal, and block 8 is found right behind it: 13 * 19 + 5 + 512 = 764 bytes.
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
    // 100 bytes cannot fill a window of 512, so nothing is looked up, and the literal's 5 extra
    // bytes make the delta larger than the content itself.
    ASSERT_TRUE(tiny);
    ASSERT_EQ(1u, tiny->instruction_count);
    EXPECT_EQ(105u, tiny->delta_size);
    EXPECT_FALSE(delta_is_worthwhile(tiny.get(), 100));

    // No blocks in the signature: one literal of everything.
    DeltaSignature none{0, bs, 0, nullptr};
    // A signature without blocks, here with a null block pointer, is valid input and means that
    // nothing can match. That differs from a null signature, which is refused below together with
    // null content, a size of zero and a block size of zero.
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
    // All six old blocks have the same pair of hashes, so the index is open to choice, and the
    // lowest has to win. The nine whole blocks of new content all name block 0, and the 10 bytes
    // left over become the tenth instruction, a literal.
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
    // Eight fixed seeds keep a known set of inputs, and the clock adds a new one per run. The seed
    // is printed as well as traced, so it is on record even if the run ends in a crash.
    std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8, seed_from_clock()};
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::cout << "delta round trip seed " << seed << "\n";
        std::mt19937_64 rng(seed);
        uint32_t bs = 16u << (rng() % 6); // 16 .. 512
        Bytes old_content = random_bytes(rng, 1 + rng() % 40000);
        Bytes new_content = mutate(rng, old_content, 1 + static_cast<int>(rng() % 12));
        // Deletions can remove everything, and the matcher returns null for a size of zero, so one
        // byte is put back to keep the case valid.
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
        // Every third block becomes a twin with the weak checksum of its original. The position is
        // drawn below bs - 2 = 62, so the three changed bytes end at offset 63 at the latest and
        // stay inside the block.
        if (i % 3 == 0)
            block = adler_twin(block, rng() % (bs - 2));
        new_content.insert(new_content.end(), block.begin(), block.end());
        // An extra byte after every fifth block pushes what follows off the multiples of 64, so
        // the blocks are not all met at aligned offsets.
        if (i % 5 == 0)
            new_content.push_back(static_cast<uint8_t>(rng()));
    }
    {
        SCOPED_TRACE("adler twins");
        check_round_trip(old_content, new_content, bs);
        SigPtr sig(delta_signature_create(old_content.data(), old_content.size(), bs));
        // Checks the construction itself on the first old block: the twin must share the weak
        // checksum and differ in the strong hash. Otherwise the round trip above could pass
        // without a single weak collision in it.
        Bytes twin = adler_twin(Bytes(old_content.begin(), old_content.begin() + bs), 5);
        ASSERT_EQ(delta_adler32(twin.data(), bs), sig->blocks[0].adler32);
        ASSERT_NE(delta_xxhash32(twin.data(), bs), sig->blocks[0].xxhash);
    }
    {
        SCOPED_TRACE("repeated blocks with changes");
        Bytes rep;
        Bytes a = random_bytes(rng, bs), b = random_bytes(rng, bs);
        // Lays the two blocks out as a b a a, over and over. The signature thus has 30 blocks but
        // only two different pairs, and the matcher must settle on the first index of each.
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
        // Of 5000 candidates with the right weak checksum, 4000 is the first given the right
        // strong hash. The matcher has to look past thousands of equal weak checksums and must not
        // give up on the chain early.
        blocks[4000].xxhash = delta_xxhash32(content.data() + 10 * bs, bs);
        blocks[4500] = blocks[4000]; // duplicate pair: 4000 must win
        DeltaSignature sig{0, bs, static_cast<uint32_t>(blocks.size()), blocks.data()};
        DeltaPtr delta(delta_compute(content.data(), content.size(), &sig, bs));
        ASSERT_TRUE(delta);
        EXPECT_EQ(instrs_of(delta.get()), reference_compute(content, sig, bs));
        // Block 10 of the content is the one that matches: a literal of 640 bytes before it, the
        // match, and a literal of 39 * 64 = 2496 bytes after it.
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
        // All 64 blocks name the weak checksum of a zero block, but with random strong hashes.
        // Windows of zeros then pass the weak test and fail the strong one at offset after offset,
        // and the whole content has to come out as one literal.
        for (auto &blk : blocks)
            blk = {weak, static_cast<uint32_t>(rng())};
        DeltaSignature sig{0, bs, static_cast<uint32_t>(blocks.size()), blocks.data()};
        DeltaPtr misses(delta_compute(content.data(), content.size(), &sig, bs));
        ASSERT_TRUE(misses);
        EXPECT_EQ(instrs_of(misses.get()), reference_compute(content, sig, bs));
        EXPECT_EQ(1u, misses->instruction_count);
        // sig points at this vector's storage, so the change is seen by the next delta_compute
        // without building a new signature. The vector must not be resized while sig is in use.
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
        // mutate writes and inserts bytes of any value, so the content is brought back to zeros
        // and ones. Without this the edited places would stand out and collide far less.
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
    // The smaller file must have at least 16384 bytes, the larger may be at most ten times the
    // smaller, and the larger must not exceed the maximum. All three limits are inclusive: 20000
    // against 200000 is attempted, 20000 against 200001 is not.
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

// The old copy a receiver may sign is ten times the file at most (and within the
// session's maximum); its signature is bounded at a match's size per block.
TEST(DeltaThresholds, SignatureBound) {
    struct Case {
        const char *name;
        uint64_t new_size;
        uint32_t block;
        uint64_t max;
        uint64_t old_bound;
        uint64_t signature_bound;
    };
    // The signature bound is 16 + (old bound / block size + 1) * 13. For a file of 1000 bytes in
    // blocks of 100 the old copy is at most 10000 bytes, which gives 16 + 101 * 13 = 1329. A real
    // pair takes 8 bytes, so real signatures stay below it. In the last row ten times the size no
    // longer fits 64 bits, and both results stop at the largest value instead of wrapping to a
    // small one.
    const Case cases[] = {
        {"ten times the file", 1000, 100, uint64_t{1} << 30, 10000, 16 + 101 * 13},
        {"the maximum", 1000, 100, 5000, 5000, 16 + 51 * 13},
        {"block size 0 counts as 1", 3, 0, 100, 30, 16 + 31 * 13},
        {"empty file", 0, 100, 100, 0, 16 + 13},
        {"no room left", UINT64_MAX / 10 + 1, 1, UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.old_bound, delta_old_size_bound(c.new_size, c.max));
        EXPECT_EQ(c.signature_bound, delta_signature_bound(c.new_size, c.block, c.max));
    }
}

TEST(DeltaThresholds, Worthwhile) {
    // The instructions live on the stack and the deltas below just point at them, so none of these
    // deltas may be handed to delta_destroy. The empty literal has a null pointer, which is fine
    // as long as its length is zero.
    DeltaInstruction ins[2];
    ins[0].type = DELTA_INSTR_BLOCK_MATCH;
    ins[0].match = {0, 0, 10};
    ins[1].type = DELTA_INSTR_LITERAL;
    ins[1].literal = {nullptr, 0};
    Delta with_match{1000, 2, ins, 700};
    EXPECT_FALSE(delta_is_worthwhile(&with_match, 1000)); // exactly 0.7
    with_match.delta_size = 699;
    EXPECT_TRUE(delta_is_worthwhile(&with_match, 1000));
    // Even an encoded size of 1 against 1000 is not enough here: without a block match there is
    // nothing to gain from the old copy, so the answer is no whatever the size says. The same goes
    // for a delta without instructions.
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
    // The match takes 13 bytes and the literal 1 + 4 + 3 = 8. The new file size is what the two
    // produce, 5 + 3 = 8. With the 12 bytes of the header the encoded form has 33 bytes.
    Delta delta{8, 2, ins, 13 + 8};
    DataPtr enc(delta_serialize(&delta));
    ASSERT_TRUE(enc);
    EXPECT_EQ(33u, enc->size);
    EXPECT_EQ(file_test::hex("08 00 00 00 00 00 00 00 02 00 00 00"
                             "01 02 00 00 00 01 00 00 00 05 00 00 00"
                             "02 03 00 00 00 aa bb cc"),
              data_bytes(enc.get()));

    // The instructions encode to 21 bytes and the delta claims 20. The writer refuses the mismatch
    // rather than running past the size it was told or leaving a gap.
    Delta wrong_size{8, 2, ins, 20};
    EXPECT_EQ(nullptr, delta_serialize(&wrong_size));
    EXPECT_EQ(nullptr, delta_serialize(nullptr));

    DeltaPtr back(delta_deserialize(enc.get()));
    ASSERT_TRUE(back);
    EXPECT_EQ(instrs_of(&delta), instrs_of(back.get()));
    EXPECT_EQ(21u, back->delta_size);

    // Block 2 of size 3 at offset 1 copies the basis bytes [7, 12).
    const uint8_t basis[12] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'x', 'y'};
    // The encoded form does not carry the block size, so the caller has to pass the one the
    // signature was made with. With 3, block 2 begins at byte 6; another value would copy other
    // bytes.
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
    // Parsing checks the structure alone. The rows with trailing bytes announce a new size of 0
    // and still parse with a literal of one byte; whether lengths and announced size agree is
    // checked when the delta is applied. In the row with count 3, two empty literals take 10 bytes
    // and the 4 left over are too few for a third instruction.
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
    // The byte at offset i has the value i, so a copy taken from the wrong place shows up in the
    // comparison below.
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
    // With blocks of 10 and a basis of 100 bytes, index 9 with length 10 covers [90, 100) and just
    // fits, while offset 1 would end at 101. The spanning match covers [25, 55). The huge index
    // lies at 47244640245, so the position has to be computed in 64 bits. In the rows about sizes
    // the instructions give 14 bytes against 30, 12 or 2^60 announced.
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
        // The encoded size is kept right in every case, so a refusal comes from the field under
        // test and not from a size that does not add up.
        Delta delta{c.new_size, 2, ins, 13 + 5 + c.lit_len};
        BufPtr out(delta_apply(basis.data(), basis.size(), &delta, 10));
        EXPECT_EQ(c.ok, out != nullptr);
        if (out) {
            uint64_t src = uint64_t{c.index} * 10 + c.offset;
            EXPECT_EQ(0, std::memcmp(out.get(), basis.data() + src, c.length));
            EXPECT_EQ(0, std::memcmp(out.get() + c.length, lit, c.lit_len));
        }
    }
    // A delta that rebuilds an empty file succeeds with a buffer that is not null, since null is
    // the sign of failure. A null basis is refused even though no byte of it would be needed.
    Delta empty{0, 0, nullptr, 0};
    BufPtr zero(delta_apply(basis.data(), basis.size(), &empty, 10));
    EXPECT_TRUE(zero);
    EXPECT_EQ(nullptr, delta_apply(nullptr, 0, &empty, 10));
    EXPECT_EQ(nullptr, delta_apply(basis.data(), basis.size(), nullptr, 10));
}

// ---------------------------------------------------------------- streaming forms

namespace {

// A file holding bytes, open for reading and writing, removed with its directory.
class TempFile {
  public:
    // path_ is built from dir_, so dir_ has to stay declared before path_: members are initialised
    // in the order of declaration, whatever the order written here.
    explicit TempFile(const Bytes &bytes, const char *name = "f") : path_(dir_.path(name)) {
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A write that fails or falls short leaves the object with fd -1, the same as a failed
        // open, so a test has one thing to check. Empty content skips the write.
        if (fd_ >= 0 && !bytes.empty() &&
            write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TempFile() {
        // The destructor's body runs before the members are destroyed, so the descriptor is closed
        // before the directory goes.
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would hold the same descriptor and close it a second time, by when the number may
    // belong to another file.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Asks for the size as it is now and reads from offset 0 with pread, so it does not matter
    // where earlier writes left the file position. It does move that position to the end. A short
    // read gives empty content.
    Bytes contents() const {
        Bytes out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
        if (!out.empty() &&
            pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
            out.clear();
        return out;
    }

  private:
    corvane_test::TempTree dir_;
    std::string path_;
    int fd_ = -1;
};

// Collects what a streaming writer produces.
class BytesSink : public ByteSink {
  public:
    // Joins the pieces and forgets where they were cut, so tests that use this sink compare the
    // bytes produced and not how they were handed over.
    void put(const uint8_t *bytes, size_t size) override {
        out.insert(out.end(), bytes, bytes + size);
    }
    Bytes out;
};

// Gives the reference bytes for the streaming writer. Failure comes back as empty content, which
// cannot pass for a signature because even one without blocks has its 16 header bytes.
Bytes serialized_signature(const Bytes &content, uint32_t bs) {
    SigPtr sig(delta_signature_create(content.data(), content.size(), bs));
    if (!sig)
        return {};
    DataPtr data(delta_signature_serialize(sig.get()));
    return data ? data_bytes(data.get()) : Bytes{};
}

using PlanPtr = DeltaPlanPtr;

// Feeds bytes to sink in pieces of random sizes (1 byte up to a few blocks).
void feed_in_pieces(ByteSink *sink, const Bytes &bytes, std::mt19937_64 &rng) {
    // One draw in four limits the piece to 3 bytes, the others to 20000. The tiny pieces cut
    // through headers and 32-bit fields, the large ones carry several instructions at once. Empty
    // input leads to no call of put at all.
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min(bytes.size() - at, size_t{1} + rng() % (rng() % 4 == 0 ? 3 : 20000));
        sink->put(bytes.data() + at, n);
        at += n;
    }
}

} // namespace

// The signature read from a file in pieces is byte for byte the serialized signature of
// the same content held in memory, also for blocks larger than a read piece and for a
// last block of any length.
TEST(DeltaStreaming, SignatureFromFileEqualsTheSerializedOne) {
    std::mt19937_64 rng(21);
    // A block longer than one read piece: its hashes have to be carried across at least two reads.
    const uint32_t big = static_cast<uint32_t>(DELTA_PIECE_SIZE) + 4099;
    const struct {
        size_t size;
        uint32_t bs;
    } cases[] = {{1, 8192},
                 {8192 * 3, 8192},
                 {8192 * 3 + 1, 8192},
                 {3 * DELTA_PIECE_SIZE + 517, 512},
                 {3 * DELTA_PIECE_SIZE + 517, 3000}, // blocks straddle the pieces' ends
                 {2 * static_cast<size_t>(big) + 77, big},
                 {(size_t{17} << 20) + 5, 3000}, // large enough for several readers at once
                 {static_cast<size_t>(big) - 1, big}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.bs));
        Bytes content = random_bytes(rng, c.size);
        TempFile file(content);
        ASSERT_GE(file.fd(), 0);
        BytesSink sink;
        EXPECT_TRUE(delta_signature_write(file.fd(), c.size, c.bs, &sink));
        EXPECT_EQ(serialized_signature(content, c.bs), sink.out);
        // The length is known from the two sizes before anything is read, and the writer has to
        // keep to it. For 8192 * 3 + 1 bytes in blocks of 8192 that is 16 + 4 * 8 = 48 bytes.
        EXPECT_EQ(sink.out.size(), delta_signature_serialized_size(c.size, c.bs));
    }
    // Zero stands for "no such signature": an empty file, a block size of zero, or more blocks
    // than the 32-bit count can hold.
    EXPECT_EQ(0u, delta_signature_serialized_size(0, 512));
    EXPECT_EQ(0u, delta_signature_serialized_size(100, 0));
    EXPECT_EQ(0u, delta_signature_serialized_size(uint64_t{1} << 40, 1)); // count > 32 bits
}

// A copy shorter than the size it was announced with still yields exactly the announced
// length, with pairs that no block can match, and reports the failure.
TEST(DeltaStreaming, ShrunkCopyKeepsTheAnnouncedLength) {
    std::mt19937_64 rng(22);
    for (size_t size : {3 * DELTA_PIECE_SIZE, size_t{40} << 20}) {
        SCOPED_TRACE(size);
        Bytes content = random_bytes(rng, size);
        // The file holds the first half of the content while the writer is told the full size, as
        // if the copy had shrunk after its size was announced.
        TempFile file(Bytes(content.begin(), content.begin() + static_cast<long>(size / 2)));
        BytesSink sink;
        // The result is false, yet the sink has received a signature of full length. A receiver
        // that was promised a length stays in step, so the length alone does not tell whether the
        // signature is good.
        EXPECT_FALSE(delta_signature_write(file.fd(), content.size(), 4096, &sink));
        Bytes expected = serialized_signature(content, 4096);
        ASSERT_EQ(expected.size(), sink.out.size());
        // What was read before the end keeps its pairs, at least the first piece's, and
        // everything after them is zero.
        size_t read_pairs = 16;
        // Counts bytes, despite its name, and starts behind the 16 bytes of the header. It stops
        // at the first byte that differs from the full content's signature.
        while (read_pairs < expected.size() && sink.out[read_pairs] == expected[read_pairs])
            ++read_pairs;
        EXPECT_GE(read_pairs, 16 + DELTA_PIECE_SIZE / 4096 * 8);
        // Half the file gives size / 2 / 4096 pairs of 8 bytes. One pair more is allowed because a
        // zero written for a missing pair can happen to equal the true byte there, which carries
        // the count on a little.
        EXPECT_LE(read_pairs, 16 + size / 2 / 4096 * 8 + 8);
        EXPECT_TRUE(std::all_of(sink.out.begin() + static_cast<long>(read_pairs), sink.out.end(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// The plan matched over a file in a sliding window finds the instructions the in-memory
// matcher finds, and its encoded form, with the literals read from the file, is the
// in-memory delta's encoded form.
TEST(DeltaStreaming, PlanFromFileEncodesLikeTheInMemoryDelta) {
    std::mt19937_64 rng(23);
    const uint32_t big = static_cast<uint32_t>(DELTA_PIECE_SIZE) + 333;
    const struct {
        size_t size;
        uint32_t bs;
        int edits;
    } cases[] = {{3 * DELTA_PIECE_SIZE + 5, 4096, 40}, // windows slide across many pieces
                 {3 * DELTA_PIECE_SIZE + 5, 1, 0},
                 {200000, 700, 300},
                 {3 * static_cast<size_t>(big), big, 3}, // a block larger than a piece
                 {5000, 8192, 2}};                       // shorter than a block
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.bs));
        Bytes old_content = random_bytes(rng, c.size);
        Bytes new_content = mutate(rng, old_content, c.edits);
        // The old content stays random, so the blocks of one byte have many duplicates. The steps
        // then number one for each byte of the run, which makes the plan as long as it can get for
        // this size.
        if (c.bs == 1)
            new_content.assign(c.size, 7); // a run of one byte value, matched at every step
        SigPtr sig(delta_signature_create(old_content.data(), old_content.size(), c.bs));
        ASSERT_TRUE(sig);
        DeltaPtr delta(delta_compute(new_content.data(), new_content.size(), sig.get(), c.bs));
        ASSERT_TRUE(delta);
        DataPtr expected(delta_serialize(delta.get()));
        ASSERT_TRUE(expected);

        TempFile file(new_content);
        // The plan records offsets and lengths, and the literal bytes are fetched when it is
        // written. The content must therefore stay the same between delta_plan_compute and
        // delta_plan_write.
        PlanPtr plan(delta_plan_compute(file.fd(), new_content.size(), sig.get(), c.bs));
        ASSERT_TRUE(plan);
        EXPECT_EQ(delta->instruction_count, plan->step_count);
        EXPECT_EQ(delta->delta_size, plan->delta_size);
        EXPECT_EQ(delta_is_worthwhile(delta.get(), new_content.size()),
                  delta_plan_is_worthwhile(plan.get(), new_content.size()));
        BytesSink from_file;
        // The literals come from one of two sources: a descriptor with a null pointer, or, as
        // below, memory with -1 for the descriptor. Both have to produce the same bytes from the
        // same plan.
        ASSERT_TRUE(delta_plan_write(plan.get(), file.fd(), nullptr, &from_file));
        EXPECT_TRUE(data_bytes(expected.get()) == from_file.out);
        BytesSink from_memory;
        ASSERT_TRUE(delta_plan_write(plan.get(), -1, new_content.data(), &from_memory));
        EXPECT_TRUE(from_memory.out == from_file.out);
    }
}

// A file that ends before the size it is matched or sent with is refused, not padded.
TEST(DeltaStreaming, PlanRefusesAFileShorterThanItsSize) {
    std::mt19937_64 rng(24);
    Bytes content = random_bytes(rng, 50000);
    SigPtr sig(delta_signature_create(content.data(), content.size(), 1024));
    ASSERT_TRUE(sig);
    TempFile shorter(Bytes(content.begin(), content.begin() + 30000));
    EXPECT_EQ(nullptr, delta_plan_compute(shorter.fd(), content.size(), sig.get(), 1024));

    Bytes changed = content;
    // Offset 40000 lies in block 39, which covers [39936, 40960) and so becomes a literal. The cut
    // to 35000 bytes comes before it. Without this change the plan would hold nothing but matches
    // and the short tail.
    changed[40000] ^= 1; // a literal in the tail
    TempFile file(changed);
    PlanPtr plan(delta_plan_compute(file.fd(), changed.size(), sig.get(), 1024));
    ASSERT_TRUE(plan);
    // The plan is already made and stays valid; what is missing are the literal bytes it points
    // to. Writing has to notice the short read and fail rather than send made-up bytes.
    ASSERT_EQ(0, ftruncate(file.fd(), 35000));
    BytesSink sink;
    EXPECT_FALSE(delta_plan_write(plan.get(), file.fd(), nullptr, &sink));
}

// The rebuild from a delta fed in pieces of any size writes exactly what delta_apply
// builds, and refuses what it refuses; a delta that would rebuild more than announced
// is refused at the instruction that passes the size, before its bytes are written.
TEST(DeltaStreaming, RebuildAgreesWithApply) {
    std::mt19937_64 rng(25);
    const uint32_t bs = 4096;
    // Ten whole blocks and a last one of 123 bytes, 41083 in all, so block 10 exists but is short.
    // The cases at the old end rely on that length.
    Bytes old_content = random_bytes(rng, 10 * bs + 123);
    const uint64_t old_size = old_content.size();
    Bytes lit = random_bytes(rng, 3 * DELTA_PIECE_SIZE / 2); // a literal over several pieces
    auto le32 = [](uint32_t v) {
        Bytes b(4);
        data_store_u32(b.data(), v);
        return b;
    };
    auto le64 = [](uint64_t v) {
        Bytes b(8);
        data_store_u64(b.data(), v);
        return b;
    };
    // Builds encoded deltas from parts: a header of 12 bytes (the new size in 8, the count in 4),
    // matches of 13 bytes and literals of 5 bytes plus content. Writing them by hand allows inputs
    // that the serializer would refuse to make.
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto match = [&](uint32_t index, uint32_t offset, uint32_t length) {
        return cat({{1}, le32(index), le32(offset), le32(length)});
    };
    auto literal = [&](const Bytes &bytes) {
        return cat({{2}, le32(static_cast<uint32_t>(bytes.size())), bytes});
    };
    // A delta can be tiny and still rebuild a lot: 12 + 10 * 13 = 142 bytes ask for ten copies of
    // 41083 bytes, 410830 in all.
    Bytes ten_copies = cat({le64(10 * old_size), le32(10)});
    for (int i = 0; i < 10; ++i)
        ten_copies = cat({ten_copies, match(0, 0, static_cast<uint32_t>(old_size))});
    ASSERT_EQ(142u, ten_copies.size());
    Bytes ten_copies_small = ten_copies;
    // Overwrites just the new size at the front and keeps the ten instructions. The first copy
    // fills the announced size exactly, and the second has to be refused before it writes.
    data_store_u64(ten_copies_small.data(), old_size); // announces one copy's size
    struct Case {
        const char *name;
        Bytes encoded;
        uint64_t expected; // the size the check announced
        bool ok;
        uint64_t written_at_most; // by a refused rebuild
    };
    // The last column follows from when the fault can be seen. A wrong size in the header is known
    // before any output, so 0 bytes. A sum that falls short shows at the end, when the 3 literal
    // bytes may be written already, and a literal that breaks off may have left its first 2 bytes.
    const Case cases[] = {
        {"matches, a long literal and a spanning match",
         cat({le64(2 * bs + lit.size() + 5000), le32(4), match(3, 0, bs), literal(lit),
              match(9, 0, bs), match(1, 100, 5000)}),
         2 * bs + lit.size() + 5000, true, 0},
        {"bytes after the last instruction are ignored",
         cat({le64(3), le32(1), literal({1, 2, 3}), {9, 9, 9}}), 3, true, 0},
        {"no instructions, no bytes", cat({le64(0), le32(0)}), 0, true, 0},
        {"empty literal", cat({le64(3), le32(2), literal({}), literal({1, 2, 3})}), 3, true, 0},
        {"ten whole copies of the old copy", ten_copies, 10 * old_size, true, 0},
        {"ten whole copies where one was announced", ten_copies_small, old_size, false, old_size},
        {"another size than announced", ten_copies, old_size, false, 0},
        {"a match ending exactly at the old end", cat({le64(123), le32(1), match(10, 0, 123)}), 123,
         true, 0},
        {"a match one byte past the old end", cat({le64(124), le32(1), match(10, 0, 124)}), 124,
         false, 0},
        {"a huge index", cat({le64(5), le32(1), match(0xffffffffu, 0xffffffffu, 5)}), 5, false, 0},
        {"lengths add up to less", cat({le64(10), le32(1), literal({1, 2, 3})}), 10, false, 3},
        {"a literal past the announced size", cat({le64(2), le32(1), literal(lit)}), 2, false, 0},
        {"cut short inside a literal", cat({le64(5), le32(1), {2, 5, 0, 0, 0, 1, 2}}), 5, false, 2},
        {"count beyond the instructions", cat({le64(3), le32(2), literal({1, 2, 3})}), 3, false, 3},
        {"unknown instruction type", cat({le64(3), le32(1), {3, 0, 0, 0, 0}}), 3, false, 0},
        {"header cut short", Bytes{1, 2, 3}, 0, false, 0},
    };
    TempFile old_file(old_content, "old");
    for (const auto &c : cases) {
        // Split 0 hands over the whole delta in one call, the other two cut it at random places.
        // The verdict must not depend on where the cuts fall.
        for (int split = 0; split < 3; ++split) {
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(split));
            TempFile out(Bytes{}, "out");
            {
                DeltaRebuild rebuild(old_file.fd(), old_size, bs, c.expected, out.fd());
                if (split == 0)
                    rebuild.put(c.encoded.data(), c.encoded.size());
                else
                    feed_in_pieces(&rebuild, c.encoded, rng);
                // finish has to be called after the last put, because a delta that breaks off or
                // adds up to too little cannot be told from an unfinished one before that. error()
                // is null exactly when finish returns true.
                EXPECT_EQ(c.ok, rebuild.finish());
                EXPECT_EQ(c.ok, rebuild.error() == nullptr) << rebuild.error();
            }
            Bytes written = out.contents();
            DataPtr data(make_data(c.encoded));
            DeltaPtr parsed(delta_deserialize(data.get()));
            // delta_apply is not told what size was announced, so the comparison with c.expected
            // is made here. Without it the row with another size than announced would apply
            // cleanly while the rebuild refuses it.
            BufPtr applied(parsed && parsed->new_file_size == c.expected
                               ? delta_apply(old_content.data(), old_size, parsed.get(), bs)
                               : nullptr);
            EXPECT_EQ(c.ok, applied != nullptr);
            if (c.ok) {
                ASSERT_EQ(c.expected, written.size());
                EXPECT_TRUE(written.empty() ||
                            std::memcmp(applied.get(), written.data(), written.size()) == 0);
            } else {
                // A refused rebuild may leave the start of the content in the output, so the
                // caller has to discard the file on failure. What is promised is the limit: no
                // more than the announced size gets written.
                EXPECT_LE(written.size(), c.written_at_most);
            }
        }
    }
    // Checking without writing: the same verdicts, nothing written anywhere.
    DeltaRebuild check_only(old_file.fd(), old_size, bs, old_size, -1);
    // With -1 as the output no write is tried, so the refusal comes from the delta itself and
    // write_error stays 0.
    check_only.put(ten_copies_small.data(), ten_copies_small.size());
    EXPECT_FALSE(check_only.finish());
    EXPECT_EQ(0, check_only.write_error());

    // An output that refuses every write (opened for reading only): a sound delta is still
    // read to its end and says why its content is missing; a refused one says it is refused.
    for (const Case &c : {cases[0], cases[10]}) {
        // The two cases are picked by position: 0 is a valid delta and 10 the one whose lengths
        // add up to less. A new case belongs at the end of the table, or these numbers have to
        // move with it.
        SCOPED_TRACE(std::string("unwritable output, ") + c.name);
        TempFile out(Bytes{}, "out");
        int read_only = open(out.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(read_only, 0);
        {
            DeltaRebuild rebuild(old_file.fd(), old_size, bs, c.expected, read_only);
            feed_in_pieces(&rebuild, c.encoded, rng);
            EXPECT_FALSE(rebuild.finish());
            // Both rebuilds fail, and write_error tells them apart: EBADF, what write gives on a
            // descriptor opened for reading, if the delta was sound, and 0 if the delta is to
            // blame, even though its literal could not be written either.
            EXPECT_EQ(c.ok ? EBADF : 0, rebuild.write_error()) << rebuild.error();
        }
        close(read_only);
        EXPECT_TRUE(out.contents().empty());
    }
}

// Matching stretches of the content on several threads and putting them together gives
// exactly the single scan's steps, whatever lies at the stretches' seams: matches that
// straddle them, literals that run across them, equal blocks that match everywhere.
TEST(DeltaStreaming, ParallelPlanEqualsTheSingleScan) {
    std::mt19937_64 rng(26);
    const uint32_t bs = 1024;
    const size_t size = 600 * bs + 77;
    Bytes old_content = random_bytes(rng, size);
    std::vector<std::pair<std::string, Bytes>> contents;
    contents.emplace_back("scattered edits", mutate(rng, old_content, 60));
    // Three bytes go in near each quarter of the content, at offsets 153619, 307240 and 460860.
    // The size is taken anew each time, so the later offsets allow for the bytes already inserted.
    Bytes seams = old_content;
    for (size_t k = 1; k < 4; ++k) // bytes inserted and changed right at the seams
        seams.insert(seams.begin() + static_cast<long>(seams.size() / 4 * k), 3, 0x55);
    contents.emplace_back("edits at the seams", seams);
    contents.emplace_back("one byte value throughout", Bytes(size, 0));
    Bytes shifted(old_content.begin() + 1, old_content.end());
    contents.emplace_back("everything shifted by one", shifted);
    contents.emplace_back("unrelated", random_bytes(rng, size));
    // Against a zero basis the all-zero content matches at each offset, so where a match begins
    // depends entirely on where the one before it ended. A worker that starts in the middle may
    // settle on another alignment than the single scan, and joining the stretches has to undo
    // that.
    Bytes zeros_old(size, 0);
    for (const auto &[name, new_content] : contents) {
        for (const Bytes *basis : {&old_content, &zeros_old}) {
            SCOPED_TRACE(name + (basis == &zeros_old ? ", zero basis" : ""));
            SigPtr sig(delta_signature_create(basis->data(), basis->size(), bs));
            ASSERT_TRUE(sig);
            // One worker gives the single scan that the others are measured against. It is made
            // once for each pair of content and basis and serves both the file and the memory
            // form.
            PlanPtr single(delta_plan_compute_memory(new_content.data(), new_content.size(),
                                                     sig.get(), bs, 1));
            ASSERT_TRUE(single);
            TempFile file(new_content);
            for (unsigned workers = 2; workers <= 4; ++workers) {
                for (bool from_file : {false, true}) {
                    SCOPED_TRACE(std::to_string(workers) + (from_file ? " file" : " memory"));
                    PlanPtr parallel(from_file ? delta_plan_compute(file.fd(), new_content.size(),
                                                                    sig.get(), bs, workers)
                                               : delta_plan_compute_memory(new_content.data(),
                                                                           new_content.size(),
                                                                           sig.get(), bs, workers));
                    ASSERT_TRUE(parallel);
                    // Must be a fatal check: the loop below reads the parallel plan's steps up to
                    // the single plan's count and would run past the end of a shorter one.
                    ASSERT_EQ(single->step_count, parallel->step_count);
                    EXPECT_EQ(single->delta_size, parallel->delta_size);
                    EXPECT_EQ(single->match_count, parallel->match_count);
                    for (uint32_t i = 0; i < single->step_count; ++i) {
                        const DeltaStep &a = single->steps[i];
                        const DeltaStep &b = parallel->steps[i];
                        // block_index is compared for literals too, so a parallel plan has to fill
                        // that field just as the single scan does, even where no block is named.
                        ASSERT_TRUE(a.type == b.type && a.offset == b.offset &&
                                    a.length == b.length && a.block_index == b.block_index)
                            << "step " << i;
                    }
                }
            }
        }
    }
}
