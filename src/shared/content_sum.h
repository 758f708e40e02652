// content_sum: the strong hash of a file's content that --checksum compares on both
// sides (XXH3-128, its canonical big-endian form), read from an open descriptor in
// pieces so that no file is ever held whole.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CONTENT_SUM_SIZE = 16;

struct ContentSum {
    uint8_t bytes[CONTENT_SUM_SIZE] = {};
};

// The sum of the first size bytes of fd, read with pread from offset 0 (the descriptor's
// offset is untouched). False when a read fails or the file ends before size bytes.
[[nodiscard]] bool content_sum_fd(int fd, uint64_t size, ContentSum *out);

[[nodiscard]] bool content_sum_equal(const ContentSum &a, const ContentSum &b);
