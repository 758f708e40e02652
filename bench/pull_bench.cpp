// pull_bench: a pull against the same push in the same run, over loopback to one
// corvane-server --root SRV --allow-pull. Each case is timed both ways, and the ratio
// pull / push is printed:
//
//   - large file:  one 256 MiB file, copied whole into an empty destination;
//   - small files: 4,000 files of 1-10 KB in 40 directories, into an empty destination;
//   - no-op:       the same small-file tree again with --incremental (nothing changed);
//   - delta:       the 256 MiB file with 16 blocks of 8 KiB changed, --incremental --delta.
//
//   pull_bench [--reps N] [--bin-dir DIR]
//
// Times are medians of --reps runs after one unmeasured run of each.
#include "support/server_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A multiple of both the 1 MiB buffer make_large_file writes and the 16 parts touch_blocks divides
// it into, so the file ends exactly at this size and the offsets come out whole.
constexpr off_t LARGE_SIZE = off_t{256} << 20;

// readlink adds no terminating NUL, so the path is built from the returned length; on failure the
// current directory stands in.
std::string self_dir() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// One write must take the whole content, so a short write counts as failure. close comes first in
// the result so that the descriptor is released even when the write failed.
bool write_file(const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

bool make_small_tree(const std::string &root) {
    std::error_code ec;
    // A directory that cannot be created is not reported here: the open in write_file then fails
    // and ends the loop.
    for (int d = 0; d < 40; d++) {
        std::string dir = root + "/d" + std::to_string(d);
        fs::create_directories(dir, ec);
        for (int f = 0; f < 100; f++) {
            // Sizes run from 1000 bytes (f = 0) to 1000 + 97 * 99 = 10603 bytes (f = 99), the same
            // in every directory; the fill letter shifts with d and f.
            std::string content(static_cast<size_t>(1000 + 97 * f),
                                static_cast<char>('a' + (d + f) % 26));
            if (!write_file(dir + "/f" + std::to_string(f), content))
                return false;
        }
    }
    return true;
}

// A file of LARGE_SIZE bytes that does not compress to nothing (a simple generator).
bool make_large_file(const std::string &path) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // 2^18 words of 4 bytes make 1 MiB, so the loop below does 256 writes.
    std::vector<uint32_t> block(1 << 18);
    // The xorshift state must not be zero, or every later word would be zero too. It carries on
    // from block to block, so the blocks differ, while the fixed start gives the same file in
    // every run.
    uint32_t x = 2463534242u;
    bool ok = true;
    for (off_t written = 0; ok && written < LARGE_SIZE;
         written += static_cast<off_t>(block.size() * 4)) {
        for (uint32_t &word : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            word = x;
        }
        ok = write(fd, block.data(), block.size() * 4) == static_cast<ssize_t>(block.size() * 4);
    }
    return close(fd) == 0 && ok;
}

// Changes 16 blocks of 8 KiB spread over the large file (round: a different byte).
bool touch_blocks(const std::string &path, int round) {
    // Without O_CREAT and O_TRUNC the file must already exist and keeps its size; only the bytes
    // under the 16 blocks are replaced.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Consecutive rounds give different letters (1 is 'B', 2 is 'C'), so each call really changes
    // the blocks left by the one before. They start 16 MiB apart, the last at 240 MiB.
    std::string block(8192, static_cast<char>('A' + round % 26));
    bool ok = true;
    for (int i = 0; i < 16; i++)
        ok = ok && pwrite(fd, block.data(), block.size(), (LARGE_SIZE / 16) * i) ==
                       static_cast<ssize_t>(block.size());
    return close(fd) == 0 && ok;
}

// Calls prepare before every run but outside the timed span, and gives the median, or -1 as soon
// as either fails. reps must be at least 1, since an empty list has no median; an even count takes
// the upper middle value, the third of four.
double seconds_of(const std::function<bool()> &prepare, const std::function<bool()> &run,
                  int reps) {
    if (!prepare() || !run()) // unmeasured
        return -1;
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
        if (!prepare())
            return -1;
        auto start = Clock::now();
        if (!run())
            return -1;
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool run(const std::vector<std::string> &args, const std::string &cwd) {
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    corvane_test::ProgramResult r = corvane_test::run_program(args, options);
    if (r.exit_status != 0)
        std::fprintf(stderr, "%s failed (%d): %s\n", args[0].c_str(), r.exit_status, r.err.c_str());
    return r.exit_status == 0;
}

// remove_all treats a missing path as success, so this also works as the preparation of a first
// run, when the destination does not exist yet.
bool remove_dir(const std::string &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

} // namespace

int main(int argc, char **argv) {
    int reps = 3;
    std::string bin_dir = self_dir() + "/..";
    // Options are read in pairs, so a last one without a value is ignored. A --reps value that is
    // not a number becomes 0 and is raised to 1. The --bin-dir path is made absolute because the
    // client is started with the workspace as its directory.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--bin-dir") == 0)
            bin_dir = fs::absolute(argv[i + 1]).string();
    }
    char tmpl[] = "/tmp/corvane-pull-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string ws = tmpl;
    // The server gets this directory as its --root, so it is made before the start.
    fs::create_directories(ws + "/srv");
    if (!make_small_tree(ws + "/small") || !make_large_file(ws + "/large/big.bin")) {
        std::fprintf(stderr, "could not make the trees in %s\n", ws.c_str());
        return 1;
    }
    corvane_test::ServerProcess server;
    if (!server.start({"--root", ws + "/srv", "--allow-pull", "--trust-all-clients", "-q"}, 0,
                      bin_dir + "/corvane-server")) {
        std::fprintf(stderr, "corvane-server did not start: %s\n", server.log().c_str());
        return 1;
    }
    const std::string port = std::to_string(server.port());
    const std::string client = bin_dir + "/corvane";
    // A push of src into the server's DEST, and a pull of the server's src into ws/DEST.
    auto push = [&](const std::string &src, const std::string &dest,
                    const std::vector<std::string> &options) {
        // src is relative and resolves against ws, the working directory run sets; dest is a path
        // under the server's root, so "/" puts the tree "large" at ws/srv/large.
        std::vector<std::string> args{client, "-M", "--server-port", port};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {src, dest});
        return run(args, ws);
    };
    auto pull = [&](const std::string &src, const std::string &dest,
                    const std::vector<std::string> &options) {
        std::vector<std::string> args{client, "-M", "--server-port", port, "--pull"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {src, ws + "/" + dest});
        return run(args, ws);
    };
    auto nothing = [] { return true; };
    struct Row {
        const char *name;
        double push, pull;
    };
    // The order matters: each row uses the trees left by earlier ones, and within a row the braces
    // evaluate left to right, so the push finishes before the pull that reads its result.
    std::vector<Row> rows;
    // The server's copies the pulls read are the pushes' results.
    rows.push_back({"large file",
                    seconds_of([&] { return remove_dir(ws + "/srv/large"); },
                               [&] { return push("large", "/", {}); }, reps),
                    seconds_of([&] { return remove_dir(ws + "/back-large"); },
                               [&] { return pull("/large", "back-large", {}); }, reps)});
    rows.push_back({"small files",
                    seconds_of([&] { return remove_dir(ws + "/srv/small"); },
                               [&] { return push("small", "/", {}); }, reps),
                    seconds_of([&] { return remove_dir(ws + "/back-small"); },
                               [&] { return pull("/small", "back-small", {}); }, reps)});
    // Nothing is removed here: srv/small and back-small are still complete from the last runs of
    // the row above. Placed before that row, this one would time full copies.
    rows.push_back(
        {"no-op",
         seconds_of(
             nothing, [&] { return push("small", "/", {"--incremental"}); }, reps),
         seconds_of(
             nothing, [&] { return pull("/small", "back-small", {"--incremental"}); }, reps)});
    // Shared by both directions so that the letters go on changing: with 3 reps the push uses
    // rounds 1 to 4 (the first unmeasured) and the pull 5 to 8. The push changes the local source,
    // the pull the server's copy, each time the side being read.
    int round = 0;
    rows.push_back(
        {"delta",
         seconds_of([&] { return touch_blocks(ws + "/large/big.bin", ++round); },
                    [&] {
                        return push("large", "/", {"--incremental", "--delta"});
                    },
                    reps),
         seconds_of([&] { return touch_blocks(ws + "/srv/large/big.bin", ++round); },
                    [&] {
                        return pull("/large", "back-large", {"--incremental", "--delta"});
                    },
                    reps)});
    // The server's root lies inside ws, so it is stopped before the tree is deleted.
    server.stop();
    remove_dir(ws);
    bool ok = true;
    for (const Row &row : rows) {
        // A case with a failed side has no ratio; the other rows are still printed, and the exit
        // status becomes 1.
        if (row.push < 0 || row.pull < 0) {
            ok = false;
            continue;
        }
        // Above 1 the pull is slower: 0.9 s against a push of 0.6 s prints 1.50.
        std::printf("%-12s push %.3f s, pull %.3f s, ratio pull / push %.2f\n", row.name, row.push,
                    row.pull, row.pull / row.push);
    }
    return ok ? 0 : 1;
}
