// The version text of both programs.
#include "shared/version.h"

#include "shared/config.h"

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by the build"
#endif

namespace {

// Every protocol version the handshake accepts, oldest first; a new one is appended here.
constexpr const char *PROTOCOL_VERSIONS[] = {PROTOCOL_VERSION, PROTOCOL_VERSION_1_3,
                                             PROTOCOL_VERSION_1_4};

} // namespace

const char *version_program() { return CORVANE_VERSION; }

bool version_print(const char *program, FILE *out) {
    bool ok = std::fprintf(out, "%s %s (protocol", program, CORVANE_VERSION) >= 0;
    const char *separator = " ";
    for (const char *version : PROTOCOL_VERSIONS) {
        ok = std::fprintf(out, "%s%s", separator, version) >= 0 && ok;
        separator = ", ";
    }
    ok = std::fputs(")\n", out) >= 0 && ok;
    return std::fflush(out) == 0 && ok;
}
