// Scaling of delta_compute: time for a 64 MiB and a 256 MiB file with scattered
// changes (the ratio should stay near 4 for a linear matcher), and a signature whose
// blocks all share one weak checksum against an ordinary signature of the same size.
#include "shared/delta.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t BLOCK = 8192;

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> random_content(std::mt19937_64 &rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// One changed byte in every MiB and a few inserted bytes, so that the scan walks
// literal regions byte by byte as well as whole matched blocks.
std::vector<uint8_t> scatter_changes(std::mt19937_64 &rng, const std::vector<uint8_t> &old) {
    std::vector<uint8_t> out = old;
    for (size_t at = 4096; at < out.size(); at += 1 << 20)
        out[at + rng() % 1000] ^= 0x5a;
    for (int i = 0; i < 8; ++i)
        out.insert(out.begin() + static_cast<long>(rng() % out.size()), 3, 0x77);
    return out;
}

// Best of three runs, to keep other load on the machine out of the ratios.
double seconds_for(const std::vector<uint8_t> &content, const DeltaSignature *sig,
                   uint32_t *instructions) {
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        Delta *delta = delta_compute(content.data(), content.size(), sig, BLOCK);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!delta) {
            std::fprintf(stderr, "delta_compute failed\n");
            std::exit(1);
        }
        *instructions = delta->instruction_count;
        delta_destroy(delta);
        if (run == 0 || secs < best)
            best = secs;
    }
    return best;
}

double scaled_run(std::mt19937_64 &rng, size_t size) {
    std::vector<uint8_t> old_content = random_content(rng, size);
    std::vector<uint8_t> new_content = scatter_changes(rng, old_content);
    DeltaSignature *sig = delta_signature_create(old_content.data(), old_content.size(), BLOCK);
    if (!sig)
        std::exit(1);
    uint32_t count = 0;
    double secs = seconds_for(new_content, sig, &count);
    std::printf("%4zu MiB, scattered changes: %.3f s, %u instructions\n", size >> 20, secs, count);
    delta_signature_destroy(sig);
    return secs;
}

} // namespace

int main() {
    std::mt19937_64 rng(2026);
    double t64 = scaled_run(rng, size_t{64} << 20);
    double t256 = scaled_run(rng, size_t{256} << 20);
    std::printf("ratio 256 MiB / 64 MiB: %.2f (linear: 4, quadratic: 16)\n\n", t256 / t64);

    // 16 MiB of content that matches nothing, so every position is looked up. The
    // ordinary signature comes from unrelated content; the hostile one gives all its
    // blocks one weak checksum, that of a run of zeros, and the content holds such runs.
    const size_t n = size_t{16} << 20;
    std::vector<uint8_t> content = random_content(rng, n);
    std::memset(content.data() + n / 2, 0, n / 8);
    std::vector<uint8_t> unrelated = random_content(rng, size_t{32} << 20);
    DeltaSignature *ordinary = delta_signature_create(unrelated.data(), unrelated.size(), BLOCK);
    if (!ordinary)
        return 1;
    std::vector<uint8_t> zeros(BLOCK, 0);
    uint32_t zero_weak = delta_adler32(zeros.data(), BLOCK);
    std::vector<DeltaBlockSig> blocks(ordinary->block_count);
    for (auto &b : blocks)
        b = {zero_weak, static_cast<uint32_t>(rng())};
    DeltaSignature hostile{unrelated.size(), BLOCK, static_cast<uint32_t>(blocks.size()),
                           blocks.data()};
    uint32_t c1 = 0, c2 = 0;
    double t_ord = seconds_for(content, ordinary, &c1);
    double t_host = seconds_for(content, &hostile, &c2);
    std::printf("16 MiB vs %u blocks, ordinary signature: %.3f s\n", ordinary->block_count, t_ord);
    std::printf("16 MiB vs %u blocks, all one weak checksum: %.3f s\n", hostile.block_count,
                t_host);
    std::printf("ratio hostile / ordinary: %.2f (a scan of equal-weak blocks would be ~%u)\n",
                t_host / t_ord, hostile.block_count);
    delta_signature_destroy(ordinary);
    return 0;
}
