// Partial record (the extended attribute read back from disk), partial offer (a
// server's answer) and partial query (a sender's question without checks): the parsers
// take exactly their sizes, refuse what cannot stand, and what they take encodes back
// to the same bytes. The first input byte picks the parser (bit 1 the query, else bit 0
// the offer, else the record); for the offer the next 8 bytes are the file size it must
// fit.
#include "fuzz_util.h"

#include "shared/data.h"
#include "shared/partial.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size < 1)
        return 0;
    if ((data[0] & 2) != 0) {
        std::vector<uint8_t> bytes(data + 1, data + size);
        PartialRecord record;
        if (!partial_query_parse(bytes.data(), bytes.size(), &record))
            return 0;
        FUZZ_CHECK(bytes.size() == PARTIAL_QUERY_SIZE, "a query has its one size");
        FUZZ_CHECK(record.mtime_nsec >= 0 && record.mtime_nsec <= 999999999, "nanoseconds");
        uint8_t out[PARTIAL_QUERY_SIZE];
        partial_query_encode(record, out);
        FUZZ_CHECK(std::memcmp(out, bytes.data(), sizeof out) == 0, "round trip of the query");
        return 0;
    }
    const bool offer = (data[0] & 1) != 0;
    // Exactly the fuzzer's bytes on the heap, so a read past them is a sanitizer report.
    if (!offer) {
        std::vector<uint8_t> bytes(data + 1, data + size);
        PartialRecord record;
        bool ok = partial_record_parse(bytes.data(), bytes.size(), &record);
        if (!ok)
            return 0;
        FUZZ_CHECK(bytes.size() == PARTIAL_RECORD_SIZE, "a record has its one size");
        FUZZ_CHECK(record.mtime_nsec >= -1 && record.mtime_nsec <= 999999999, "nanoseconds");
        uint8_t out[PARTIAL_RECORD_SIZE];
        partial_record_encode(record, out);
        FUZZ_CHECK(std::memcmp(out, bytes.data(), sizeof out) == 0, "round trip of the record");
        return 0;
    }
    if (size < 9)
        return 0;
    uint64_t file_size = data_load_u64(data + 1);
    std::vector<uint8_t> bytes(data + 9, data + size);
    uint64_t held = 0;
    PartialHash hash;
    if (!partial_offer_parse(bytes.data(), bytes.size(), file_size, &held, &hash))
        return 0;
    FUZZ_CHECK(bytes.size() == PARTIAL_OFFER_SIZE, "an offer has its one size");
    FUZZ_CHECK(held > 0 && held <= file_size, "held bytes fit the file");
    uint8_t out[PARTIAL_OFFER_SIZE];
    partial_offer_encode(held, hash, out);
    FUZZ_CHECK(std::memcmp(out, bytes.data(), sizeof out) == 0, "round trip of the offer");
    return 0;
}
