// PULL request bodies: the parser takes only a body that keeps every rule of the layout,
// what it takes encodes back to the same bytes, and the path it carries splits into a
// directory and a name without a ".." component.
#include "fuzz_util.h"

#include "shared/pull_request.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    // Exactly the fuzzer's bytes on the heap, so a read past them is a sanitizer report.
    std::vector<uint8_t> body(data, data + size);
    PullRequest request;
    std::string why;
    if (!pull_request_parse(body.data(), body.size(), &request, &why)) {
        FUZZ_CHECK(!why.empty(), "a refusal says why");
        return 0;
    }
    FUZZ_CHECK((request.flags & ~PULL_FLAGS_KNOWN) == 0, "only known flags");
    FUZZ_CHECK(!request.path.empty() && request.path.size() <= PULL_PATH_MAX, "path bounds");
    std::vector<uint8_t> again;
    FUZZ_CHECK(pull_request_encode(request, &again), "a parsed request encodes");
    FUZZ_CHECK(again == body, "round trip of the request");
    PullSource source;
    if (pull_source_split(request.path, &source, &why)) {
        FUZZ_CHECK(source.name.find('/') == std::string::npos, "a name is one component");
        FUZZ_CHECK(source.name != "." && source.name != "..", "a name is an entry");
        const std::string joined = "/" + source.dir + "/";
        FUZZ_CHECK(joined.find("/../") == std::string::npos, "no '..' in the directory");
    }
    return 0;
}
