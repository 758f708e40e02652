// Scaling of delta_compute: time for a 64 MiB and a 256 MiB file with scattered
// changes (the ratio should stay near 4 for a linear matcher), and a signature whose
// blocks all share one weak checksum against an ordinary signature of the same size.
//
// Then the programs end to end over 127.0.0.1 (skipped with --no-programs): one 256 MiB
// file with 100 scattered 1 KiB changes and an 8 KiB insertion sent with
// "--incremental --delta -M" against its old copy on a listening corvane-server, and the
// same file copied whole in the default mode in the same run: the median wall times,
// their ratio (the target is at most 2), the bytes on the wire (under 2 MiB) and the
// peak resident memory of both programs (under 64 MiB each).
//
//   delta_bench [--reps N] [--bin-dir DIR] [--no-programs]
#include "shared/delta.h"
#include "support/delta_reference.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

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

// ---------------------------------------------------------------- the programs

std::string self_dir() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return ".";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Starts args[0] in cwd with its output dropped; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Peak resident memory (KiB) while a copy runs, sampled from /proc: the largest VmHWM
// among the listener's children (the connection processes) and the client's own. The
// client is sampled rather than taken from wait4, whose figure would also count the
// pages of this process that the child saw before its exec.
class MemoryProbe {
  public:
    MemoryProbe(pid_t listener, pid_t client) : listener_(listener), client_(client) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    long server_kib() const { return server_kib_; }
    long client_kib() const { return client_kib_; }

  private:
    static long vm_hwm(long pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }
    void sample() {
        std::ifstream children("/proc/" + std::to_string(listener_) + "/task/" +
                               std::to_string(listener_) + "/children");
        for (long child; children >> child;)
            server_kib_ = std::max(server_kib_, vm_hwm(child));
        client_kib_ = std::max(client_kib_, vm_hwm(client_));
    }
    pid_t listener_;
    pid_t client_;
    std::atomic<bool> stop_{false};
    long server_kib_ = 0;
    long client_kib_ = 0;
    std::thread thread_;
};

struct RunResult {
    double seconds = 0;
    long client_kib = 0;
    long server_kib = 0;
    uint64_t wire = 0; // bytes both ways, as the client's --json counts them
    bool ok = false;
};

uint64_t json_number(const std::string &text, const std::string &key) {
    size_t at = text.find("\"" + key + "\":");
    return at == std::string::npos ? 0
                                   : std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

RunResult run_client(const std::string &client, pid_t server, int port, const std::string &work,
                     const std::vector<std::string> &options, const std::string &dst) {
    sync(); // the previous run's write-back is not this run's cost
    std::string json = work + "/run.json";
    std::vector<std::string> args = {client,           "--server-port", std::to_string(port),
                                     "--save-to-disk", "--json",        json};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("src");
    args.push_back(dst);
    RunResult result;
    auto begin = Clock::now();
    pid_t pid = spawn(args, work);
    if (pid < 0)
        return result;
    MemoryProbe probe(server, pid);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return result;
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the probe's last look
    probe.stop();
    result.server_kib = probe.server_kib();
    result.client_kib = probe.client_kib();
    std::ifstream in(json);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    result.wire = json_number(text, "wire_sent") + json_number(text, "wire_received");
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool same_content(const std::string &a, const std::string &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() ||
            std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return !fa && !fb;
}

struct Row {
    std::vector<double> seconds;
    RunResult last;
    long client_kib = 0;
    long server_kib = 0;
    double median() {
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    }
};

int run_programs(const std::string &bin_dir, int reps) {
    std::string client = bin_dir + "/corvane";
    std::string server_bin = bin_dir + "/corvane-server";
    if (access(client.c_str(), X_OK) != 0 || access(server_bin.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "corvane and corvane-server not found in %s (use --bin-dir)\n",
                     bin_dir.c_str());
        return 1;
    }
    char templ[] = "/tmp/corvane-delta-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string work = templ;
    fs::create_directories(work + "/src");
    fs::create_directories(work + "/delta/src");

    // 256 MiB once the 8 KiB are inserted: within the default --delta-max.
    std::mt19937_64 rng(2027);
    const size_t size = (size_t{256} << 20) - 8192;
    std::vector<uint8_t> old_content = random_content(rng, size);
    std::vector<uint8_t> new_content = old_content;
    for (int i = 0; i < 100; ++i) {
        std::vector<uint8_t> change = random_content(rng, 1024);
        size_t at = rng() % (new_content.size() - 1024);
        std::memcpy(new_content.data() + at, change.data(), 1024);
    }
    std::vector<uint8_t> inserted = random_content(rng, 8192);
    new_content.insert(new_content.begin() + static_cast<long>(rng() % new_content.size()),
                       inserted.begin(), inserted.end());
    const std::string old_path = work + "/old.bin";
    const std::string basis = work + "/delta/src/big.bin";
    if (!write_file(old_path, old_content) || !write_file(work + "/src/big.bin", new_content))
        return 1;
    // Nothing large is held while the programs run.
    std::vector<uint8_t>().swap(old_content);
    std::vector<uint8_t>().swap(new_content);

    int port = free_port();
    pid_t server = spawn({server_bin, "-p", std::to_string(port)}, work);
    for (int i = 0; i < 500 && !port_accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Row whole, delta;
    int status = 0;
    for (int rep = 0; rep < reps; ++rep) {
        fs::remove_all(work + "/whole");
        RunResult w = run_client(client, server, port, work, {}, "whole");
        // The old copy is put back with an old modification time before each delta run.
        fs::copy_file(old_path, basis, fs::copy_options::overwrite_existing);
        fs::last_write_time(basis, fs::file_time_type::clock::now() - std::chrono::hours(24));
        RunResult d =
            run_client(client, server, port, work, {"--incremental", "--delta", "-M"}, "delta");
        if (!w.ok || !d.ok) {
            std::fprintf(stderr, "a copy failed (whole %d, delta %d)\n", w.ok, d.ok);
            status = 1;
            break;
        }
        for (auto [row, r] : {std::pair{&whole, w}, std::pair{&delta, d}}) {
            row->seconds.push_back(r.seconds);
            row->last = r;
            row->client_kib = std::max(row->client_kib, r.client_kib);
            row->server_kib = std::max(row->server_kib, r.server_kib);
        }
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (status == 0 && !same_content(work + "/delta/src/big.bin", work + "/src/big.bin")) {
        std::fprintf(stderr, "the delta did not rebuild the new content\n");
        status = 1;
    }
    if (status == 0) {
        double tw = whole.median(), td = delta.median();
        std::printf("\n256 MiB file, 100 scattered 1 KiB changes and an 8 KiB insertion, median "
                    "of %d:\n",
                    reps);
        std::printf("  whole, default mode:            %.3f s, wire %.1f MiB, peak client %ld "
                    "KiB, server %ld KiB\n",
                    tw, whole.last.wire / 1048576.0, whole.client_kib, whole.server_kib);
        std::printf("  --incremental --delta -M:       %.3f s, wire %.2f MiB, peak client %ld "
                    "KiB, server %ld KiB\n",
                    td, delta.last.wire / 1048576.0, delta.client_kib, delta.server_kib);
        std::printf("  ratio delta / whole: %.2f (target at most 2); wire under 2 MiB: %s; "
                    "both under 64 MiB: %s\n",
                    td / tw, delta.last.wire < (uint64_t{2} << 20) ? "yes" : "NO",
                    std::max(delta.client_kib, delta.server_kib) < 65536 ? "yes" : "NO");
    }
    fs::remove_all(work);
    return status;
}

int matcher_rows() {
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

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int reps = 3;
    bool programs = true;
    std::string bin_dir = self_dir() + "/..";
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "--no-programs")
            programs = false;
        else if (opt == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (opt == "--bin-dir" && i + 1 < argc)
            bin_dir = argv[++i];
    }
    if (matcher_rows() != 0)
        return 1;
    return programs ? run_programs(bin_dir, reps) : 0;
}
