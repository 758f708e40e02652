// fidelity_bench: a whole-system tree with every option of a faithful copy. The tree holds
// 4,000 small files in 40 directories (modes, links among them, a second name of one file
// in each, a user attribute on every tenth and a FIFO in each), and a 256 MiB sparse
// image with a few MiB of data; in one run on one machine:
//
//   - the full copy with -M -l -H -S -X -A -D -x --incremental --delete -m to a listening
//     corvane-server on loopback, into an empty destination, against
//     "cp -a --sparse=always -x" of the same tree: ratio corvane / cp;
//   - the no-op resync of the same options (nothing changed) against "cp -au" onto an
//     up-to-date copy: ratio resync / cp;
//   - the same no-op resync with --checksum added (every file read on both sides), against
//     the plain resync.
//
//   fidelity_bench [--reps N] [--bin-dir DIR]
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
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string self_dir() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool write_file(const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
}

bool make_tree(const std::string &root) {
    std::error_code ec;
    for (int d = 0; d < 40; d++) {
        std::string dir = root + "/d" + std::to_string(d);
        fs::create_directories(dir, ec);
        for (int f = 0; f < 100; f++) {
            std::string content(static_cast<size_t>(1000 + 97 * f),
                                static_cast<char>('a' + f % 26));
            if (!write_file(dir + "/f" + std::to_string(f), content))
                return false;
        }
        (void)chmod((dir + "/f0").c_str(), 0600);
        (void)symlink("f1", (dir + "/link").c_str());
        (void)link((dir + "/f2").c_str(), (dir + "/f2-again").c_str());
        (void)mkfifo((dir + "/fifo").c_str(), 0600);
        for (int f = 0; f < 100; f += 10)
            (void)setxattr((dir + "/f" + std::to_string(f)).c_str(), "user.bench", "1", 1, 0);
    }
    int fd = open((root + "/disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, off_t{256} << 20) != 0)
        return false;
    std::string island(size_t{1} << 20, 'x');
    for (off_t at : {off_t{0}, off_t{64} << 20, off_t{200} << 20})
        if (pwrite(fd, island.data(), island.size(), at) != static_cast<ssize_t>(island.size()))
            return false;
    return close(fd) == 0;
}

double seconds_of(const std::function<bool()> &run, int reps) {
    (void)run(); // unmeasured
    std::vector<double> times;
    for (int i = 0; i < reps; i++) {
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

} // namespace

int main(int argc, char **argv) {
    int reps = 3;
    std::string bin_dir = self_dir() + "/..";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--bin-dir") == 0)
            bin_dir = fs::absolute(argv[i + 1]).string();
    }
    char tmpl[] = "/tmp/corvane-fidelity-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string ws = tmpl;
    if (!make_tree(ws + "/src")) {
        std::fprintf(stderr, "could not make the tree in %s\n", ws.c_str());
        return 1;
    }
    corvane_test::ServerProcess server;
    if (!server.start({"--trust-all-clients"}, 0, bin_dir + "/corvane-server")) {
        std::fprintf(stderr, "corvane-server did not start: %s\n", server.log().c_str());
        return 1;
    }
    const std::string port = std::to_string(server.port());
    const std::string client = bin_dir + "/corvane";
    auto corvane = [&](const std::string &dst, bool checksum) {
        std::vector<std::string> args = {client,
                                         "-M",
                                         "-l",
                                         "-H",
                                         "-S",
                                         "-X",
                                         "-A",
                                         "-D",
                                         "-x",
                                         "--incremental",
                                         "--delete",
                                         "-m",
                                         "--server-port",
                                         port};
        if (checksum)
            args.push_back("--checksum");
        args.push_back("src");
        args.push_back(dst);
        return run(args, ws);
    };
    double full = seconds_of(
        [&] {
            std::error_code ec;
            fs::remove_all(ws + "/dst", ec);
            return corvane(ws + "/dst", false);
        },
        reps);
    double cp_full = seconds_of(
        [&] {
            std::error_code ec;
            fs::remove_all(ws + "/ref", ec);
            return run({"cp", "-a", "--sparse=always", "-x", "src", ws + "/ref"}, ws);
        },
        reps);
    double resync = seconds_of([&] { return corvane(ws + "/dst", false); }, reps);
    double resync_sum = seconds_of([&] { return corvane(ws + "/dst", true); }, reps);
    double cp_resync = seconds_of(
        [&] {
            return run({"cp", "-au", "--sparse=always", "-x", "src/.", ws + "/ref"}, ws);
        },
        reps);
    server.stop();
    std::error_code ec;
    fs::remove_all(ws, ec);
    if (full < 0 || cp_full < 0 || resync < 0 || resync_sum < 0 || cp_resync < 0)
        return 1;
    std::printf("full copy:        corvane %.3f s, cp -a --sparse=always %.3f s, ratio %.2f\n",
                full, cp_full, full / cp_full);
    std::printf("no-op resync:     corvane %.3f s, cp -au %.3f s, ratio %.2f\n", resync, cp_resync,
                resync / cp_resync);
    std::printf("with --checksum:  corvane %.3f s, ratio to the plain resync %.2f\n", resync_sum,
                resync_sum / resync);
    return 0;
}
