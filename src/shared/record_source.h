// record_source: where a bounded parser of a peer's record takes its bytes from (a
// connection or a buffer), and the items of a record read through it with their caps.
#pragma once

#include "shared/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The source of a record's bytes: protocol's ByteSource (a connection or a buffer).
using RecordSource = ByteSource;

// A little-endian u32 / u64. False when the bytes end.
[[nodiscard]] bool record_read_u32(RecordSource *source, uint32_t *out);
[[nodiscard]] bool record_read_u64(RecordSource *source, uint64_t *out);
// A string (u64 length, then the bytes) of at most cap bytes. False when the bytes end or
// the length is above cap; nothing above cap is ever allocated. May throw std::bad_alloc.
[[nodiscard]] bool record_read_text(RecordSource *source, size_t cap, std::string *out);
// Sends a string of length bytes in the same form. True when every byte went out.
[[nodiscard]] bool record_send_text(int fd, const char *text, size_t length);
