// Metadata byte form: the bounded reader must take 0 bytes (failure), 4 (absent) or 32
// (present) and agree with the unbounded reader; a present record written again gives
// the same 28 bytes after the flag.
#include "fuzz_util.h"

#include "shared/file.h"
#include "shared/metadata.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    // A reader over exactly the fuzzer's bytes, so a read past them is a sanitizer report.
    DataReader reader{data, size};
    FileMetadata *parsed = nullptr;
    bool ok = metadata_from_reader(&reader, &parsed);
    const size_t used = size - reader.remaining;
    if (!ok) {
        FUZZ_CHECK(parsed == nullptr && used == 0 && reader.pos == data,
                   "failure consumes nothing");
        uint32_t flag = size >= 4 ? data_load_u32(data) : 0;
        FUZZ_CHECK(size < 4 || (flag != 0 && size < METADATA_PRESENT_SIZE),
                   "a complete form is refused");
        return 0;
    }
    FUZZ_CHECK(size >= 4, "a form needs its flag");
    const bool present = data_load_u32(data) != 0;
    FUZZ_CHECK(present == (parsed != nullptr), "presence follows the flag");
    FUZZ_CHECK(used == (present ? METADATA_PRESENT_SIZE : METADATA_ABSENT_SIZE), "bytes taken");
    FUZZ_CHECK(metadata_serialized_size(parsed) == used, "serialized size");

    uint8_t out[METADATA_PRESENT_SIZE];
    uint8_t *end = out;
    metadata_to_buf(&end, parsed);
    FUZZ_CHECK(static_cast<size_t>(end - out) == used, "written size");
    FUZZ_CHECK(data_load_u32(out) == (present ? 1u : 0u), "writers put 1 or 0");
    FUZZ_CHECK(std::memcmp(out + 4, data + 4, used - 4) == 0, "round trip of the record");

    const uint8_t *cursor = data;
    FileMetadata *unbounded = metadata_from_buf(&cursor);
    FUZZ_CHECK(static_cast<size_t>(cursor - data) == used, "unbounded reader advance");
    FUZZ_CHECK((unbounded != nullptr) == present, "unbounded reader presence");
    if (present)
        FUZZ_CHECK(unbounded->mode == parsed->mode && unbounded->uid == parsed->uid &&
                       unbounded->gid == parsed->gid && unbounded->mtime_sec == parsed->mtime_sec &&
                       unbounded->mtime_nsec == parsed->mtime_nsec,
                   "both readers agree");
    file_metadata_destroy(unbounded);
    file_metadata_destroy(parsed);
    return 0;
}
