// corvane-server's configuration file reader. The input is read as a whole file.
// Oracles: reading is deterministic; a refusal names a line ("line N: ...", N within the
// input's lines) or the whole file (a NUL byte); an accepted file's roots each have a
// one-component name of their own, an absolute path, an access and identities, and a
// root open to anonymous clients lists "*".
#include "fuzz_util.h"

#include "server/server_config.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size > 65536)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    ServerConfigFile first, second;
    std::string error, error_again;
    bool ok = server_config_parse(text, size, &first, &error);
    bool ok_again = server_config_parse(text, size, &second, &error_again);
    if (ok != ok_again || error != error_again || first.roots.size() != second.roots.size())
        std::abort();
    if (!ok) {
        if (std::memchr(text, '\0', size))
            return 0;
        if (error.compare(0, 5, "line ") != 0)
            std::abort();
        long line = std::strtol(error.c_str() + 5, nullptr, 10);
        size_t lines = 1;
        for (size_t i = 0; i < size; ++i)
            lines += text[i] == '\n';
        if (line < 1 || static_cast<size_t>(line) > lines)
            std::abort();
        return 0;
    }
    std::set<std::string> names;
    for (const ServerRoot &root : first.roots) {
        if (root.name.empty() || root.name.find('/') != std::string::npos || root.name == "." ||
            root.name == ".." || !names.insert(root.name).second)
            std::abort();
        if (root.path.empty() || root.path[0] != '/' || (!root.may_read && !root.may_write) ||
            root.identities.empty())
            std::abort();
        if (root.allow_anonymous && !server_root_admits(root, "*"))
            std::abort();
    }
    return 0;
}
