// The stored records of the walk's lists, read back from their scratch file: the block
// reader visits whole records only (the same ones forward and in reverse), and the
// directory record parser takes exactly one well-formed record or nothing; a record it
// takes is stored again as the same bytes.
#include "fuzz_util.h"

#include "shared/file.h"
#include "shared/spill_list.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    std::vector<std::string> forward, backward;
    bool whole = spill_list_block_visit(data, size, false, [&forward](const uint8_t *b, size_t n) {
        forward.emplace_back(reinterpret_cast<const char *>(b), n);
        return true;
    });
    bool whole_reverse =
        spill_list_block_visit(data, size, true, [&backward](const uint8_t *b, size_t n) {
            backward.emplace_back(reinterpret_cast<const char *>(b), n);
            return true;
        });
    FUZZ_CHECK(whole == whole_reverse, "both directions agree on the block");
    if (whole) {
        FUZZ_CHECK(forward.size() == backward.size(), "the same records both ways");
        for (size_t i = 0; i < forward.size(); i++)
            FUZZ_CHECK(forward[i] == backward[backward.size() - 1 - i], "in reverse order");
    }
    // The parser reads the fuzzer's bytes themselves: a read past them is a sanitizer report.
    FilePtr record(spill_list_directory_decode(data, size));
    if (!record)
        return 0;
    FUZZ_CHECK(record->metadata != nullptr, "a stored directory has metadata");
    DirectoryList list;
    FUZZ_CHECK(list.add(record.get()), "a parsed record can be stored");
    bool same = false;
    FUZZ_CHECK(list.for_each([&](const File &again) {
        same = std::strcmp(again.path, record->path) == 0 &&
               again.metadata->mode == record->metadata->mode &&
               again.metadata->mtime_sec == record->metadata->mtime_sec;
        return true;
    }),
               "the stored record reads back");
    FUZZ_CHECK(same, "the same record");
    return 0;
}
