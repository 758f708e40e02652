// pipeline_bench: corvane -m against the single-threaded session, in one run, on the same
// machine: a few large files and many small files copied over 127.0.0.1 to a listening
// corvane-server that saves them. Prints the median wall time of each mode, the ratio
// single / -m (above 1 means the pipeline is faster), and the peak resident memory of
// both programs (the client from wait4, the server's connection process from its VmHWM).
// A last row copies a tree of many small files (1 to 16 KiB in 125 directories) with -m,
// against "cp -a" of the same tree on the same disk in the same run: the ratio -m / cp
// (below 1 means corvane is faster), with the peak memory of both.
//
//   pipeline_bench [--large-mib N] [--small-count N] [--tree-count N] [--reps N]
//                  [--bin-dir DIR]
//
// The programs are looked up next to the bench's build directory unless --bin-dir says
// where they are.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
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

pid_t spawn(const std::vector<std::string> &args, const std::string &cwd) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Peak resident memory (KiB) of the server's connection processes, sampled from
// /proc while a copy runs: the largest VmHWM seen among the listener's children.
class ServerMemoryProbe {
  public:
    explicit ServerMemoryProbe(pid_t listener) : listener_(listener) {
        thread_ = std::thread([this] {
            while (!stop_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    long stop() {
        stop_ = true;
        thread_.join();
        return peak_kib_;
    }

  private:
    void sample() {
        std::string list = "/proc/" + std::to_string(listener_) + "/task/" +
                           std::to_string(listener_) + "/children";
        std::ifstream children(list);
        for (long child; children >> child;) {
            std::ifstream status("/proc/" + std::to_string(child) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    long kib = std::strtol(line.c_str() + 6, nullptr, 10);
                    peak_kib_ = std::max(peak_kib_, kib);
                }
            }
        }
    }
    pid_t listener_;
    std::atomic<bool> stop_{false};
    long peak_kib_ = 0;
    std::thread thread_;
};

void write_random_file(const std::string &path, size_t size, std::mt19937_64 &rng) {
    std::vector<uint64_t> block(1 << 17);
    std::ofstream out(path, std::ios::binary);
    for (size_t done = 0; done < size;) {
        size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
        for (size_t w = 0; w < (n + 7) / 8; w++)
            block[w] = rng();
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

struct RunResult {
    double seconds = 0;
    long client_peak_kib = 0;
    long server_peak_kib = 0;
    bool ok = false;
};

struct Setup {
    std::string client_bin;
    pid_t server_pid;
    int port;
    std::string work;
};

// "cp -a source dst" in the work directory, with its wall time and peak memory.
RunResult run_cp(const Setup &setup, const std::string &source) {
    std::string dst = setup.work + "/cp-dst";
    fs::remove_all(dst);
    sync();
    const char *cp = access("/bin/cp", X_OK) == 0 ? "/bin/cp" : "/usr/bin/cp";
    RunResult result;
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = spawn({cp, "-a", source, dst}, setup.work);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.client_peak_kib = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

RunResult run_copy(const Setup &setup, const std::string &source,
                   const std::vector<std::string> &options) {
    std::string dst = setup.work + "/dst";
    fs::remove_all(dst);
    // Drop what the previous run wrote from the page cache's dirty queue first, so a
    // run does not pay for its predecessor's write-back.
    sync();
    std::vector<std::string> args = {setup.client_bin, "--server-port", std::to_string(setup.port)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(source);
    args.push_back(dst);
    RunResult result;
    ServerMemoryProbe probe(setup.server_pid);
    auto begin = std::chrono::steady_clock::now();
    pid_t pid = spawn(args, setup.work);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The connection process ends right after its answer; give the probe a last look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    result.server_peak_kib = probe.stop();
    result.client_peak_kib = usage.ru_maxrss;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Workload {
    const char *name;
    std::string source;
    std::vector<std::string> options; // besides -m
};

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    size_t large_mib = 512;
    int small_count = 20000;
    int tree_count = 20000;
    int reps = 3;
    std::string bin_dir = self_dir() + "/..";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--large-mib")
            large_mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (opt == "--small-count")
            small_count = std::atoi(argv[i + 1]);
        else if (opt == "--tree-count")
            tree_count = std::atoi(argv[i + 1]);
        else if (opt == "--reps")
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--bin-dir")
            bin_dir = argv[i + 1];
    }
    std::string client_bin = bin_dir + "/corvane";
    std::string server_bin = bin_dir + "/corvane-server";
    if (access(client_bin.c_str(), X_OK) != 0 || access(server_bin.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "corvane and corvane-server not found in %s (use --bin-dir)\n",
                     bin_dir.c_str());
        return 1;
    }

    char templ[] = "/tmp/corvane-pipeline-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    std::string work = templ;
    std::mt19937_64 rng(7);
    fs::create_directories(work + "/large");
    constexpr size_t LARGE_FILES = 16; // 32 MiB each by default: loaded whole by the client
    for (size_t i = 0; i < LARGE_FILES; i++)
        write_random_file(work + "/large/f" + std::to_string(i), (large_mib << 20) / LARGE_FILES,
                          rng);
    for (int i = 0; i < small_count; i++) {
        std::string dir = work + "/small/d" + std::to_string(i % 50);
        if (i < 50)
            fs::create_directories(dir);
        write_random_file(dir + "/f" + std::to_string(i), 512 + rng() % 7680, rng);
    }

    constexpr int TREE_DIRS = 125;
    for (int i = 0; i < tree_count; i++) {
        std::string dir = work + "/tree/d" + std::to_string(i % TREE_DIRS);
        if (i < TREE_DIRS)
            fs::create_directories(dir);
        write_random_file(dir + "/f" + std::to_string(i), 1024 + rng() % (15 * 1024 + 1), rng);
    }

    int port = free_port();
    pid_t server = spawn({server_bin, "-p", std::to_string(port)}, work);
    for (int i = 0; i < 500 && !port_accepts(port); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Setup setup{client_bin, server, port, work};

    const Workload workloads[] = {
        {"large files", "large", {}},
        {"large files, compressed (-c 1)", "large", {"-c", "1"}},
        {"many small files", "small", {}},
        {"many small files, chunks (-s)", "small", {"-s"}},
    };
    std::printf("pipeline_bench: %zu MiB in %zu large files, %d small files, median of %d\n",
                large_mib, LARGE_FILES, small_count, reps);
    std::printf("%-32s %10s %10s %7s  %22s  %22s\n", "workload", "single s", "-m s", "ratio",
                "client peak KiB (1/-m)", "server peak KiB (1/-m)");
    int failures = 0;
    for (const Workload &w : workloads) {
        std::vector<double> times[2];
        long client_peak[2] = {0, 0}, server_peak[2] = {0, 0};
        // One unmeasured run of each mode warms the page cache and the directories.
        for (int rep = -1; rep < reps; rep++) {
            for (int mode = 0; mode < 2; mode++) {
                std::vector<std::string> options = w.options;
                if (mode == 1)
                    options.insert(options.begin(), "-m");
                RunResult r = run_copy(setup, w.source, options);
                if (!r.ok) {
                    std::fprintf(stderr, "%s: a copy failed\n", w.name);
                    failures++;
                }
                if (rep < 0)
                    continue;
                times[mode].push_back(r.seconds);
                client_peak[mode] = std::max(client_peak[mode], r.client_peak_kib);
                server_peak[mode] = std::max(server_peak[mode], r.server_peak_kib);
            }
        }
        double single = median(times[0]), multi = median(times[1]);
        std::printf("%-32s %10.3f %10.3f %7.2f  %10ld /%10ld  %10ld /%10ld\n", w.name, single,
                    multi, single / multi, client_peak[0], client_peak[1], server_peak[0],
                    server_peak[1]);
        std::fflush(stdout);
    }

    // The tree of small files with -m against cp -a, paired run by run (the order
    // alternates so that neither always follows the other's write-back).
    {
        std::vector<double> copy_times, cp_times;
        long client_peak = 0, server_peak = 0, cp_peak = 0;
        for (int rep = -1; rep < reps; rep++) {
            for (int k = 0; k < 2; k++) {
                bool corvane_turn = (k == 0) == (rep % 2 == 0);
                RunResult r =
                    corvane_turn ? run_copy(setup, "tree", {"-m"}) : run_cp(setup, "tree");
                if (!r.ok) {
                    std::fprintf(stderr, "%s of the tree failed\n",
                                 corvane_turn ? "corvane -m" : "cp -a");
                    failures++;
                }
                if (rep < 0)
                    continue;
                if (corvane_turn) {
                    copy_times.push_back(r.seconds);
                    client_peak = std::max(client_peak, r.client_peak_kib);
                    server_peak = std::max(server_peak, r.server_peak_kib);
                } else {
                    cp_times.push_back(r.seconds);
                    cp_peak = std::max(cp_peak, r.client_peak_kib);
                }
            }
        }
        double multi = median(copy_times), cp = median(cp_times);
        std::printf("\n%d files of 1-16 KiB in %d directories, full copy, median of %d\n",
                    tree_count, TREE_DIRS, reps);
        std::printf("%-32s %10s %10s %7s  %22s  %22s\n", "workload", "cp -a s", "-m s", "-m/cp",
                    "peak KiB cp / client", "server peak KiB");
        std::printf("%-32s %10.3f %10.3f %7.2f  %10ld /%10ld  %22ld\n", "small-file tree (-m)", cp,
                    multi, multi / cp, cp_peak, client_peak, server_peak);
        std::printf("per run (cp -a / -m):");
        for (size_t i = 0; i < copy_times.size(); i++)
            std::printf(" %.3f/%.3f", cp_times[i], copy_times[i]);
        std::printf("\n");
        std::fflush(stdout);
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove_all(work);
    return failures ? 1 : 0;
}
