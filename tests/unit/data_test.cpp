// The bounded reader every parser of peer and disk bytes reads through: values in
// little-endian order, and no read past the end, whatever length is asked for.
#include "shared/data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Selects the reader function a step calls; the first three have fixed widths of 1, 4 and 8 bytes.
enum class Op { U8, U32, U64, BYTES };

// One read and the state expected after it. A failed read is recorded with value 0 and with
// remaining unchanged from the step before.
struct Step {
    Op op;
    size_t n;         // the length asked for (BYTES only)
    bool ok;          // the read succeeds
    uint64_t value;   // the value read; for BYTES the offset the bytes start at
    size_t remaining; // bytes left afterwards
};

struct Case {
    const char *name;
    std::vector<uint8_t> input;
    std::vector<Step> steps;
};

// Each case runs its steps on one reader, so later steps also prove where earlier ones left the
// position. After the refused SIZE_MAX read, for example, the last step still gets three bytes
// starting at offset 1.
const Case kCases[] = {
    {"values are little-endian and follow each other",
     {0x7f, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 0x80},
     {{Op::U8, 0, true, 0x7f, 12},
      {Op::U32, 0, true, 0x04030201, 8},
      {Op::U64, 0, true, 0x8007060504030201ULL, 0}}},
    {"a read one byte short fails and consumes nothing",
     {1, 2, 3},
     {{Op::U32, 0, false, 0, 3}, {Op::BYTES, 4, false, 0, 3}, {Op::BYTES, 3, true, 0, 0}}},
    {"a u64 with seven bytes left fails, the u32 inside them still reads",
     {1, 2, 3, 4, 5, 6, 7},
     {{Op::U64, 0, false, 0, 7}, {Op::U32, 0, true, 0x04030201, 3}, {Op::U8, 0, true, 5, 2}}},
    {"an empty buffer gives nothing but zero-length reads",
     {},
     {{Op::U8, 0, false, 0, 0}, {Op::BYTES, 0, true, 0, 0}, {Op::BYTES, 1, false, 0, 0}}},
    {"zero-length reads at the end succeed and stay there",
     {9},
     {{Op::U8, 0, true, 9, 0}, {Op::BYTES, 0, true, 1, 0}, {Op::U8, 0, false, 0, 0}}},
    {"a length near SIZE_MAX cannot wrap the bound",
     {1, 2, 3, 4},
     {{Op::BYTES, 1, true, 0, 3},
      {Op::BYTES, SIZE_MAX, false, 0, 3},
      {Op::BYTES, SIZE_MAX - 1, false, 0, 3},
      {Op::BYTES, 3, true, 1, 0}}},
};

// Drives the table through the reader and checks result, value and remaining after each step.
TEST(DataReader, ReadsWithinItsBounds) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.input;
        // An empty input is passed as a null pointer with size 0, so the empty-buffer case also
        // covers a record without storage.
        Data data{bytes.empty() ? nullptr : bytes.data(), bytes.size()};
        DataReader reader = data_reader(&data);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            uint64_t value = 0;
            bool ok = false;
            switch (s.op) {
            case Op::U8: {
                // The filler makes a read that reports success without storing anything visible,
                // as 0xee would not match the table. On failure the variable is ignored and 0 is
                // compared.
                uint8_t v = 0xee;
                ok = data_reader_u8(&reader, &v);
                value = ok ? v : 0;
                break;
            }
            case Op::U32: {
                uint32_t v = 0xeeeeeeee;
                ok = data_reader_u32(&reader, &v);
                value = ok ? v : 0;
                break;
            }
            case Op::U64: {
                uint64_t v = 0xeeeeeeeeeeeeeeeeULL;
                ok = data_reader_u64(&reader, &v);
                value = ok ? v : 0;
                break;
            }
            case Op::BYTES: {
                const uint8_t *p = nullptr;
                ok = data_reader_bytes(&reader, s.n, &p);
                // The reader hands out a pointer into the buffer, so the offset from its start is
                // comparable across runs. The null test keeps a zero-length read on the empty
                // buffer out of the pointer subtraction.
                if (ok && p)
                    value = static_cast<uint64_t>(p - bytes.data());
                break;
            }
            }
            EXPECT_EQ(ok, s.ok);
            EXPECT_EQ(value, s.value);
            EXPECT_EQ(reader.remaining, s.remaining);
        }
    }
}

// A record with no buffer (data_create_reserve) reads as empty, whatever size it
// records.
TEST(DataReader, RecordWithoutBufferIsEmpty) {
    DataPtr reserved(data_create_reserve(100));
    ASSERT_TRUE(reserved);
    DataReader reader = data_reader(reserved.get());
    // The reserved size of 100 must not become readable length: with no bytes behind it, even a
    // one-byte read has to fail.
    EXPECT_EQ(reader.remaining, 0u);
    uint8_t byte = 0;
    EXPECT_FALSE(data_reader_u8(&reader, &byte));
}

} // namespace
