// sparse: the receiver's side of -S (--sparse). In a session that asked for it, every
// saved file has its runs of zeros turned into holes before it is put in place, whatever
// path its content came by (a whole file, a streamed one, a chunk's, a rebuilt delta):
// the content is read back once and each aligned block of zeros is punched out
// (fallocate PUNCH_HOLE, the size kept). The content read is unchanged.
#pragma once

#include <cstdint>

// Block of the holes: a run of zeros shorter than this, or not aligned to it, stays.
inline constexpr uint64_t SPARSE_BLOCK = 4096;

// Whether this process's session saves its files sparse (set once from the session's
// options; off by default).
void sparse_set_session(bool sparse);
[[nodiscard]] bool sparse_session();

// Punches out every SPARSE_BLOCK-aligned block of zeros of the first size bytes of fd
// (open for writing), read through read_fd (the same file, open for reading). False when
// a read fails or the file system has no holes: the file then keeps those blocks, and
// its content is the same either way.
bool sparse_punch_zeros(int fd, int read_fd, uint64_t size);
