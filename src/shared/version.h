// version: the program version (set by the build) and the protocol versions this build
// speaks, for the --version output of both programs.
#pragma once

#include <cstdio>

// The version of the programs, for example "0.1.0".
[[nodiscard]] const char *version_program();

// Writes "<program> <version> (protocol <list>)" and a newline to out, the list being
// every protocol version the handshake accepts, oldest first, joined by ", ". True when
// it was written and flushed.
bool version_print(const char *program, FILE *out);
