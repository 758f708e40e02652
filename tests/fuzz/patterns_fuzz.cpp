// The walk's pattern rules and the reader of pattern and list files. The input is read
// as a pattern file (from memory); every line it gives is a pattern, matched against
// texts cut from the input itself. Oracles: a pattern without "**", "[" or "\" matches
// exactly as fnmatch with FNM_PATHNAME does (the C library's own "*" and "?" that never
// cross "/"); replacing "**" by "*" never matches more; the lines read hold no newline
// and are neither blank nor "#" lines (only one final "\r" is dropped: "\r\r" leaves
// "\r"); a listed path's plain form holds no "." or empty component.
#include "fuzz_util.h"

#include "shared/patterns.h"

#include <cstdio>
#include <fnmatch.h>
#include <string>
#include <vector>

namespace {

std::string without_double_stars(std::string pattern) {
    for (size_t at = pattern.find("**"); at != std::string::npos; at = pattern.find("**", at))
        pattern.erase(at, 1);
    return pattern;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size > 4096)
        return 0; // the matcher's table is lines x texts: keep each run small
    std::vector<std::string> lines;
    std::string error;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (size == 0 || !in) {
        if (in)
            std::fclose(in);
        return 0;
    }
    bool read = pattern_stream_read(in, &lines, &error);
    std::fclose(in);
    FUZZ_CHECK(read || !error.empty(), "a failed read says why");
    for (const std::string &line : lines) {
        FUZZ_CHECK(!line.empty() && line[0] != '#', line);
        FUZZ_CHECK(line.find('\n') == std::string::npos, line);
    }
    std::string whole(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> texts = {"", "a", "a/b", whole.substr(0, 64)};
    for (size_t i = 0; i < lines.size() && i < 8; i++)
        texts.push_back(lines[i]);
    for (size_t i = 0; i < lines.size() && i < 16; i++) {
        const std::string &pattern = lines[i];
        if (pattern.find('\0') != std::string::npos)
            continue;
        Pattern compiled = pattern_compile(pattern.c_str());
        (void)compiled;
        std::string single = without_double_stars(pattern);
        for (const std::string &text : texts) {
            if (text.find('\0') != std::string::npos)
                continue;
            bool match = pattern_glob(pattern.c_str(), text.c_str());
            if (pattern.find_first_of("[\\") == std::string::npos &&
                pattern.find("**") == std::string::npos) {
                bool reference = fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
                FUZZ_CHECK(match == reference, pattern + " on " + text);
            }
            if (pattern_glob(single.c_str(), text.c_str()))
                FUZZ_CHECK(match, pattern + " matches less than " + single + " on " + text);
        }
        bool dotdot = false;
        std::string plain = pattern_list_path(pattern, &dotdot);
        FUZZ_CHECK(plain.empty() || (plain.front() != '/' && plain.back() != '/'), plain);
        FUZZ_CHECK(plain.find("//") == std::string::npos, plain);
        FUZZ_CHECK(("/" + plain + "/").find("/./") == std::string::npos, plain);
    }
    return 0;
}
