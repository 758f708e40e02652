// Temporary names read from a directory: the reader takes exactly the names of the form
// "." <anything> ".corvane-tmp." <pid> "." <start> "." <12 of [0-9a-z]> (the last marker
// counts), agrees with a plain reference reading of that form, and a name it makes is
// read back as this process's.
#include "fuzz_util.h"

#include "shared/temporary.h"

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The reference: the form read from the end, one character class at a time.
bool reference(const std::string &name, TemporaryOwner *owner) {
    const std::string marker = ".corvane-tmp.";
    size_t at = name.rfind(marker);
    if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0)
        return false;
    std::string rest = name.substr(at + marker.size());
    size_t dot1 = rest.find('.');
    if (dot1 == std::string::npos)
        return false;
    size_t dot2 = rest.find('.', dot1 + 1);
    if (dot2 == std::string::npos)
        return false;
    std::string pid = rest.substr(0, dot1);
    std::string start = rest.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string random = rest.substr(dot2 + 1);
    auto digits = [](const std::string &s) {
        return !s.empty() && s.size() <= 19 &&
               s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(pid) || !digits(start) || random.size() != 12 ||
        random.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string::npos)
        return false;
    unsigned long long p = std::stoull(pid);
    if (p == 0 || p > INT_MAX)
        return false;
    owner->pid = static_cast<pid_t>(p);
    owner->start = std::stoull(start);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    // A directory entry's name: at most NAME_MAX bytes, ending at its first zero byte.
    std::string name(reinterpret_cast<const char *>(data), size < 255 ? size : 255);
    name.resize(std::strlen(name.c_str()));
    TemporaryOwner got, want;
    bool parsed = temporary_name_owner(name.c_str(), &got);
    bool expected = reference(name, &want);
    FUZZ_CHECK(parsed == expected, "the reader and the reference agree on the form");
    if (parsed)
        FUZZ_CHECK(got.pid == want.pid && got.start == want.start, "the same owner");

    // A name made for the input as a target's name is of the form, fits a directory entry
    // and names this process.
    std::string made = temporary_name(name);
    TemporaryOwner mine;
    FUZZ_CHECK(made.size() <= 255, "a made name fits NAME_MAX");
    FUZZ_CHECK(temporary_name_owner(made.c_str(), &mine) && mine.pid == getpid(),
               "a made name is read back as this process's");
    return 0;
}
