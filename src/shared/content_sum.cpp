// The strong content hash of --checksum.
#include "shared/content_sum.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>
#include <xxhash.h>

namespace {

// Streams the first size bytes of a descriptor through one XXH3 state in pieces of at most 256
// KiB, writing the sum out only once all of them are hashed.
constexpr size_t CONTENT_SUM_BUFFER = size_t{256} << 10;

struct StateDeleter {
    void operator()(XXH3_state_t *state) const { XXH3_freeState(state); }
};

} // namespace

bool content_sum_fd(int fd, uint64_t size, ContentSum *out) {
    std::unique_ptr<XXH3_state_t, StateDeleter> state(XXH3_createState());
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CONTENT_SUM_BUFFER]);
    if (!state || !buffer || XXH3_128bits_reset(state.get()) != XXH_OK)
        return false;
    uint64_t done = 0;
    while (done < size) {
        // For a size of 300000 the reads ask for 262144, then 37856 bytes, so bytes past size
        // never enter the sum.
        size_t want = static_cast<size_t>(std::min<uint64_t>(CONTENT_SUM_BUFFER, size - done));
        ssize_t n = pread(fd, buffer.get(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended early; going on would loop forever, since done would not
        // advance.
        if (n <= 0)
            return false;
        if (XXH3_128bits_update(state.get(), buffer.get(), static_cast<size_t>(n)) != XXH_OK)
            return false;
        done += static_cast<uint64_t>(n);
    }
    XXH128_canonical_t canonical;
    // Canonical bytes are the same whatever the host's byte order, so memcmp works on sums from
    // different machines.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
    static_assert(sizeof canonical.digest == CONTENT_SUM_SIZE);
    std::memcpy(out->bytes, canonical.digest, CONTENT_SUM_SIZE);
    return true;
}

bool content_sum_equal(const ContentSum &a, const ContentSum &b) {
    return std::memcmp(a.bytes, b.bytes, CONTENT_SUM_SIZE) == 0;
}
