// The streaming rebuild against a fuzzer-chosen basis, fed in pieces: the input format of
// the delta_apply target (u8 block-size selector, below 0xf0 the block size less one,
// otherwise a u32 block size follows; u16 basis length, the basis, then the encoded
// delta), so its corpus serves here too. The pieces' sizes come from a hash of the
// input. The rebuild must accept exactly the deltas that delta_deserialize and
// delta_apply accept for the size the delta announces, write exactly what delta_apply
// builds, and refuse the same delta when another size was announced.
#include "fuzz_util.h"

#include "shared/delta.h"
#include "shared/delta_basis.h"
#include "support/delta_reference.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            close(fd);
    }
};

// The file's whole content.
std::vector<uint8_t> contents(int fd) {
    off_t size = lseek(fd, 0, SEEK_END);
    std::vector<uint8_t> out(size > 0 ? static_cast<size_t>(size) : 0);
    if (!out.empty() && pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
        fuzz::fail("reading the rebuilt content back");
    return out;
}

// Feeds bytes to sink in pieces whose sizes follow seed.
void feed(ByteSink *sink, const uint8_t *bytes, size_t size, uint32_t seed) {
    for (size_t at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > size - at)
            n = size - at;
        sink->put(bytes + at, n);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::Input in{data, size};
    uint8_t selector = in.u8();
    uint32_t block_size = selector < 0xf0 ? selector + 1u : in.u32();
    size_t old_len = in.u8();
    old_len |= static_cast<size_t>(in.u8()) << 8;
    const uint8_t *old_bytes;
    old_len = in.take(old_len, &old_bytes);
    std::vector<uint8_t> basis(old_bytes, old_bytes + old_len);
    const uint8_t *encoded = in.pos;
    const size_t encoded_size = in.remaining;

    FdCloser old_fd{memfd_create("old", MFD_CLOEXEC)};
    if (old_fd.fd < 0 ||
        (old_len && write(old_fd.fd, basis.data(), old_len) != static_cast<ssize_t>(old_len)))
        return 0;

    // What the in-memory functions decide for the size the delta announces.
    uint64_t announced = encoded_size >= DELTA_HEADER_SIZE ? data_load_u64(encoded) : 0;
    std::vector<uint8_t> copy(encoded, encoded + encoded_size);
    Data view{copy.data(), copy.size()};
    Delta *delta = copy.empty() ? nullptr : delta_deserialize(&view);
    uint8_t *applied = nullptr;
    if (delta) {
        const uint8_t *basis_ptr =
            basis.empty() ? reinterpret_cast<const uint8_t *>("") : basis.data();
        applied = delta_apply(basis_ptr, old_len, delta, block_size);
    }
    delta_destroy(delta);

    uint32_t seed = XXH32(data, size, 0);
    FdCloser out_fd{memfd_create("out", MFD_CLOEXEC)};
    if (out_fd.fd < 0) {
        std::free(applied);
        return 0;
    }
    bool ok;
    {
        DeltaRebuild rebuild(old_fd.fd, old_len, block_size, announced, out_fd.fd);
        feed(&rebuild, encoded, encoded_size, seed);
        ok = rebuild.finish();
        FUZZ_CHECK(ok == (rebuild.error() == nullptr), "an error exactly on a refusal");
    }
    FUZZ_CHECK(ok == (applied != nullptr), ok ? "the rebuild accepts what delta_apply refuses"
                                              : "the rebuild refuses what delta_apply accepts");
    std::vector<uint8_t> written = contents(out_fd.fd);
    if (ok) {
        FUZZ_CHECK(written.size() == announced, "rebuilt size");
        FUZZ_CHECK(written.empty() || std::memcmp(written.data(), applied, written.size()) == 0,
                   "rebuilt content");
    } else {
        FUZZ_CHECK(written.size() <= announced, "a refused rebuild wrote past the size");
    }
    std::free(applied);

    // Checking without writing gives the same verdict; another announced size is refused.
    DeltaRebuild check_only(old_fd.fd, old_len, block_size, announced, -1);
    feed(&check_only, encoded, encoded_size, seed ^ 0x5bd1e995u);
    FUZZ_CHECK(check_only.finish() == ok, "checking alone decides otherwise");
    DeltaRebuild other(old_fd.fd, old_len, block_size, announced + 1, -1);
    other.put(encoded, encoded_size);
    FUZZ_CHECK(!other.finish(), "a delta of another size than announced is accepted");
    return 0;
}
