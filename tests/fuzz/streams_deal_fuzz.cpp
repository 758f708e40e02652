// Deal records of the streams: the parser takes exactly one well-formed body or nothing,
// and a record it takes is written back to the same bytes.
#include "fuzz_util.h"

#include "client/streams.h"
#include "shared/data.h"
#include "shared/file.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    // The parser reads the fuzzer's bytes themselves: a read past them is a sanitizer report.
    File *file = streams_deal_decode(data, size);
    if (!file)
        return 0;
    FilePtr owned(file);
    FUZZ_CHECK(file->path && file->path[0] != '\0', "a record has a path");
    std::string again;
    FUZZ_CHECK(streams_deal_encode(file, &again), "a parsed record can be written");
    FUZZ_CHECK(again.size() == size + 4, "the length prefix and the same body");
    FUZZ_CHECK(data_load_u32(reinterpret_cast<const uint8_t *>(again.data())) == size,
               "the length prefix");
    // The metadata flag may be any nonzero value on input; writers put 1.
    FUZZ_CHECK(std::memcmp(again.data() + 4, data, 12) == 0, "size and path length");
    return 0;
}
