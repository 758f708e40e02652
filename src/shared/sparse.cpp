// Runs of zeros of a saved file turned into holes.
#include "shared/sparse.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

std::atomic<bool> g_sparse{false};

constexpr size_t SPARSE_READ = size_t{256} << 10; // a multiple of SPARSE_BLOCK

// size must not pass SPARSE_BLOCK, the length of the zeros compared against.
bool all_zero(const uint8_t *data, size_t size) {
    static const uint8_t zeros[SPARSE_BLOCK] = {};
    return std::memcmp(data, zeros, size) == 0;
}

} // namespace

void sparse_set_session(bool sparse) { g_sparse.store(sparse); }

bool sparse_session() { return g_sparse.load(); }

bool sparse_punch_zeros(int fd, int read_fd, uint64_t size) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[SPARSE_READ]);
    if (!buffer)
        return false;
    uint64_t run_start = 0, run_length = 0; // the zeros met and not punched yet
    // Punches the pending run, if there is one, and resets it. Because the run outlives a single
    // read, zeros that cross a buffer boundary go out in one call. With zeros at blocks 0 and 4096
    // and data at 8192, the data block triggers one punch of 8192 bytes from 0.
    auto punch = [&]() {
        if (run_length == 0)
            return true;
        bool ok = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            static_cast<off_t>(run_start), static_cast<off_t>(run_length)) == 0;
        run_length = 0;
        return ok;
    };
    // Only whole blocks: a file's last partial block stays as it is.
    const uint64_t whole = size - size % SPARSE_BLOCK;
    // A size of 10000 gives a whole of 8192, and the last 1808 bytes are not even read.
    for (uint64_t offset = 0; offset < whole;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(SPARSE_READ, whole - offset));
        ssize_t n = pread(read_fd, buffer.get(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A read that ends inside a block would put every later offset off the block grid, and 0
        // means the file is shorter than size.
        if (n <= 0 || static_cast<size_t>(n) % SPARSE_BLOCK != 0)
            return false;
        for (size_t at = 0; at < static_cast<size_t>(n); at += SPARSE_BLOCK) {
            uint64_t block = offset + at;
            if (all_zero(buffer.get() + at, SPARSE_BLOCK)) {
                if (run_length == 0)
                    run_start = block;
                run_length += SPARSE_BLOCK;
            } else if (!punch()) {
                return false;
            }
        }
        offset += static_cast<uint64_t>(n);
    }
    // A run that reaches the last whole block meets no data block to trigger its punch, so it goes
    // out here.
    return punch();
}
