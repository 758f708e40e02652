// The manifest's index against a plain set: the input's first bytes choose how much the
// index holds in memory (so that small inputs already spill entries, runs, or both) and
// how many bits of the hash it keeps (so that entries collide); the rest is a list of
// entries separated by '\n' (the first 256 are used). After sealing, every entry is
// found, and a lookup of any string derived from one (cut, extended, changed in its last
// byte) is true exactly when the set holds it.
#include "fuzz_util.h"

#include "shared/manifest_index.h"

#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::Input in{data, size};
    size_t records = 1 + in.u8() % 64;
    size_t bytes = 1 + static_cast<size_t>(in.u8()) * 4;
    const uint64_t masks[] = {0, 1, 0xf, 0xffff, ~uint64_t{0}};
    uint64_t mask = masks[in.u8() % 5];
    const uint8_t *rest = nullptr;
    size_t length = in.take(in.remaining, &rest);
    std::string text(reinterpret_cast<const char *>(rest), length);

    ManifestIndex index(records, bytes, mask);
    std::set<std::string> oracle;
    std::vector<std::string> entries;
    for (size_t start = 0; start <= text.size() && entries.size() < 256;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string entry = text.substr(start, end - start);
        start = end + 1;
        FUZZ_CHECK(index.add(entry.data(), entry.size()), entry);
        oracle.insert(entry);
        entries.push_back(entry);
    }
    FUZZ_CHECK(index.seal(), "seal");
    FUZZ_CHECK(index.size() == entries.size(), std::to_string(index.size()));
    for (const std::string &entry : entries) {
        FUZZ_CHECK(index.contains(entry), entry);
        std::vector<std::string> probes = {entry + "x", entry + '\0', "/" + entry};
        if (!entry.empty()) {
            probes.push_back(entry.substr(0, entry.size() - 1));
            std::string changed = entry;
            changed.back() = static_cast<char>(changed.back() ^ 1);
            probes.push_back(changed);
        }
        for (const std::string &probe : probes)
            FUZZ_CHECK(index.contains(probe) == (oracle.count(probe) > 0), probe);
    }
    return 0;
}
