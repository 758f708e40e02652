// whole_file: a file's content held whole in memory, as the programs never hold it: a
// file message received into memory, a file read into its record, and bytes written to a
// path. The tests and benchmarks compare the streaming forms with these.
#pragma once

#include "shared/file.h"

#include <cstdint>

struct Config;

// Receives one plain file message (with its path) as the session's flags describe it.
// Returns a new File with the decoded content in memory, or null; a path with a zero
// byte is refused (logged).
[[nodiscard]] File *file_receive(const Config *config, int file_descriptor);

// Reads the recorded size of path into the content (allocating it when the content is
// not a buffer of that size yet). True when exactly that many bytes were read; a file of
// size 0 that cannot be opened counts as loaded (0 of 0 bytes were read).
[[nodiscard]] bool file_load_data(File *file);

// Writes data_size bytes to path through a temporary file renamed over it (a FileWriter),
// creating missing directories. Without metadata an existing file keeps its mode and
// owner, a new one gets 0666 less the umask. Prints "Could not open File" or "Failed to
// write all data to disk", the path and the system error text on failure; the old copy
// is then untouched.
[[nodiscard]] bool to_disk(const char *path, const uint8_t *data, uint64_t data_size);
