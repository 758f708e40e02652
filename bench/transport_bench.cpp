// transport_bench: throughput of the encrypted transports against their baselines,
// measured in one run on this machine.
//   TLS: two trees copied by corvane over TLS (mutual certificates), against the same
//        copy over plain TCP: four large files, and 20,000 files of 1-16 KiB in 125
//        directories (goal: TLS reaches at least 0.8 of the TCP throughput in both
//        modes). The times of both, and the peak resident memory (VmHWM) of the client and
//        of the server's connection process, are reported.
//   SSH: the same copy through ssh to a private sshd on 127.0.0.1, against the raw ssh
//        channel carrying the same bytes (cat | ssh 127.0.0.1 'cat > /dev/null'; goal:
//        at least 0.85 of it).
// Each copy runs single-threaded and with -m; baselines and copies alternate, and the
// best time of each counts.
// Usage: transport_bench [total MiB of the large files, default 512] [repetitions,
//        default 5] [tls|ssh|all] [number of small files, default 20000]
// The programs are taken from the build directory above this executable (override with
// CORVANE_BIN and CORVANE_SERVER_BIN). Every process is started and ended by its pid.
#include <algorithm>
#include <arpa/inet.h>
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

// Prepares file trees, certificates and a private SSH set-up in a temporary directory, times child
// processes working on them and prints how they compare. Apart from the openssl calls, children
// start in spawn, which takes their surroundings from this struct; run and run_measured wait for
// the end, while listeners stay up until stop. A listener has to pass wait_listening before the
// first copy, and ServerPeak watches its children from a thread during each timed copy. A time of
// -1 stands for no successful run so far, which report turns into a failure line.
struct Options {
    std::vector<std::string> env; // NAME=value added to the environment
    std::string cwd;
    std::string input;  // file for standard input; empty: /dev/null
    std::string output; // file for standard output and error; empty: /dev/null
};

// Returns the pid at once; the caller has to wait for it, or a zombie stays behind. The lines
// after the fork run in the child alone, which leaves through _exit on an error so that the
// parent's buffered output is not flushed twice. Status 126 means that the directory could not be
// entered, 127 that the program could not be executed.
pid_t spawn(const std::vector<std::string> &argv, const Options &o) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int in = open(o.input.empty() ? "/dev/null" : o.input.c_str(), O_RDONLY);
    // O_APPEND lets repeated runs collect in one log, such as client.log, instead of overwriting
    // it.
    int out = open(o.output.empty() ? "/dev/null" : o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                   0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(126);
    // putenv keeps the pointer, which holds here because o.env lives until execvp replaces the
    // process. This comes before execvp, which looks the program up in the PATH set here.
    for (const auto &e : o.env)
        putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gets 128 plus the signal number, as in a shell: SIGTERM (15)
    // gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string> &argv, const Options &o = {}) {
    return wait_for(spawn(argv, o));
}

// Peak resident memory of processes, in KiB.
struct Peaks {
    // Both memory fields hold the largest value over all runs, failed ones included, whereas
    // client_cpu belongs to one run.
    long client_kib = 0;
    long server_kib = 0;
    double client_cpu = -1; // user + system seconds of the client in its fastest run
};

// Runs argv to its end; *client_kib gets its peak resident memory and *cpu its user and
// system time in seconds.
int run_measured(const std::vector<std::string> &argv, const Options &o, long *client_kib,
                 double *cpu) {
    pid_t pid = spawn(argv, o);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone; getrusage with RUSAGE_CHILDREN would mix in the
    // children waited for earlier. Linux gives ru_maxrss in KiB.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    *client_kib = usage.ru_maxrss;
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The largest VmHWM (peak resident memory, KiB) among the live children of parent.
long children_peak_kib(pid_t parent) {
    long peak = 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    while (dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        // A process may end between readdir and this open. The stream then yields no lines, ppid
        // stays -1 and hwm 0, and the entry is passed over.
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        std::string line;
        long ppid = -1, hwm = 0;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0)
                ppid = std::strtol(line.c_str() + 5, nullptr, 10);
            else if (line.rfind("VmHWM:", 0) == 0)
                hwm = std::strtol(line.c_str() + 6, nullptr, 10);
        }
        if (ppid == parent && hwm > peak)
            peak = hwm;
    }
    closedir(proc);
    return peak;
}

// Samples the connection processes of the listener server every 5 ms while it lives.
class ServerPeak {
  public:
    // thread_ is declared last so that done_ and peak_ are initialised before sample reads them;
    // moved further up, the thread would start on members not yet constructed.
    explicit ServerPeak(pid_t server) : server_(server), thread_([this] { sample(); }) {}
    ~ServerPeak() {
        // The flag has to be set before the join, or the join would never return.
        done_ = true;
        thread_.join();
    }
    long kib() const { return peak_; }

  private:
    void sample() {
        while (!done_) {
            // VmHWM is itself a high-water mark, so a sample late in a process's life also covers
            // its earlier peak.
            long now = children_peak_kib(server_);
            if (now > peak_)
                peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    pid_t server_;
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

void stop(pid_t pid) {
    // A pid of -1 from a failed start must not reach kill, where it would address every process
    // the user may signal. The wait after SIGTERM makes sure the process is gone before its files
    // are removed.
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_for(pid);
    }
}

// Binds to port 0, which makes the kernel pick an unused port, reads that port back and closes the
// socket again. Returns -1 when the bind or the query fails.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True once the port shows up as listening in /proc/net/tcp or /proc/net/tcp6 (a
// dual-stack listener shows only there), without a probe connection.
bool wait_listening(int port) {
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    for (int i = 0; i < 500; ++i) {
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream tcp(table);
            std::string line;
            while (std::getline(tcp, line)) {
                // local_address is the second field, then the remote one; state 0A is
                // LISTEN, with a remote port of 0.
                size_t at = line.find(std::string(hex) + " ");
                if (at != std::string::npos && line.find(":0000 0A ", at) != std::string::npos)
                    return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Incompressible bytes, written in pieces of 1 MiB.
void write_random_file(const std::string &path, size_t size, uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> block(131072);
    // The same seed gives the same bytes, and different seeds keep the large files from being
    // identical. The state must not be 0, because shifting and xoring 0 yields 0 again.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t done = 0; done < size;) {
        for (auto &word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best (shortest) time of repeated runs of fn; fn returns false on failure.
template <typename Fn> double best_time(int repetitions, Fn fn) {
    double best = -1;
    for (int i = 0; i < repetitions; ++i) {
        auto start = std::chrono::steady_clock::now();
        // One failure makes the whole result -1, even after successful runs. The SSH part asks for
        // one repetition per call, so there a failure costs only that run.
        if (!fn(i))
            return -1;
        double t = seconds_since(start);
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

// Goes two levels up from the executable: /x/build/bench/transport_bench gives /x/build. The
// result is empty if the link cannot be read.
std::string program_dir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path().string();
}

// args becomes part of a shell command, so it must not hold characters the shell would split or
// interpret; the directory name made by mkdtemp meets this. The output is dropped and the exit
// status alone decides.
bool openssl(const std::string &args) {
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// The CA comes first because both signing steps read ca.pem and ca.key, and the chain stops at the
// first command that fails. -nodes and -subj keep openssl from asking questions. The serial
// numbers differ because a CA must not issue the same one twice.
bool make_certs(const std::string &d) {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    write_file(d + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
    write_file(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
    return openssl("req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
                   "/ca.pem -days 2 -subj /CN=bench-ca") &&
           openssl("req -new" + ec + "-keyout " + d + "/server.key -out " + d +
                   "/server.csr -subj /CN=server") &&
           openssl("x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -set_serial 1 -days 2 -out " + d + "/server.pem -extfile " + d +
                   "/server.ext") &&
           openssl("req -new" + ec + "-keyout " + d + "/client.key -out " + d +
                   "/client.csr -subj /CN=client") &&
           openssl("x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -set_serial 2 -days 2 -out " + d + "/client.pem -extfile " + d +
                   "/client.ext");
}

// A private sshd on a free port whose remote PATH starts with bin_dir, and an ssh
// wrapper in d/wrap that reaches it. Returns the sshd pid, or -1.
pid_t start_sshd(const std::string &d, const std::string &bin_dir, int *port) {
    for (const char *key : {"host_key", "user_key"})
        if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key}) != 0)
            return -1;
    fs::copy_file(d + "/user_key.pub", d + "/authorized_keys");
    // Some builds of sshd need this directory for privilege separation and do not start without
    // it. The result is ignored because it may already exist.
    mkdir("/run/sshd", 0755);
    *port = free_port();
    const std::string p = std::to_string(*port);
    write_file(d + "/sshd_config", "Port " + p + "\nListenAddress 127.0.0.1\nHostKey " + d +
                                       "/host_key\nPidFile none\nAuthorizedKeysFile " + d +
                                       "/authorized_keys\nPasswordAuthentication no\n"
                                       "KbdInteractiveAuthentication no\n"
                                       "PermitRootLogin prohibit-password\nStrictModes no\n"
                                       "UsePAM no\nSetEnv PATH=" +
                                       bin_dir + ":/usr/bin:/bin\nLogLevel ERROR\n");
    std::ifstream pub(d + "/host_key.pub");
    std::string host_key;
    std::getline(pub, host_key);
    // ssh looks up a host on a non-standard port as [address]:port. The key has to be listed
    // beforehand, because the client configuration insists on a known key and BatchMode rules out
    // a question.
    write_file(d + "/known_hosts", "[127.0.0.1]:" + p + " " + host_key + "\n");
    write_file(d + "/ssh_config", "Host *\n  Port " + p + "\n  IdentityFile " + d +
                                      "/user_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " + d +
                                      "/known_hosts\n  StrictHostKeyChecking yes\n"
                                      "  BatchMode yes\n  LogLevel ERROR\n");
    fs::create_directories(d + "/wrap");
    // The wrapper names /usr/bin/ssh in full: with d/wrap first in PATH, a plain ssh would start
    // the wrapper again without end.
    write_file(d + "/wrap/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F '" + d + "/ssh_config' \"$@\"\n");
    chmod((d + "/wrap/ssh").c_str(), 0755);
    // -D keeps sshd in the foreground, so the pid from spawn is the daemon itself and stop can end
    // it. The full path is needed because sshd executes itself again for connections.
    pid_t pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
                      {{}, "", "", d + "/sshd.log"});
    if (!wait_listening(*port)) {
        stop(pid);
        return -1;
    }
    return pid;
}

// Takes a copy, so sorting leaves the caller's times in order. An even count averages the two
// middle values: 1, 2, 3, 4 gives 2.5. v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char *name, double bytes, double t, double base_t, const char *base_name,
            double goal) {
    if (t < 0 || base_t < 0) {
        printf("%-16s  FAILED to measure\n", name);
        return;
    }
    double mbs = bytes / t / 1048576, base_mbs = bytes / base_t / 1048576;
    // Both sides move the same bytes, so the throughput ratio is the inverse of the times: a
    // baseline of 2.0 s against 2.5 s gives 0.80. The goal is compared with the unrounded value,
    // so 0.797 prints as 0.80 and still misses a goal of 0.8.
    double ratio = base_t / t;
    printf("%-16s  %7.3f s %8.1f MiB/s   %-10s %7.3f s %8.1f MiB/s   ratio %.2f (goal >= %.2f) "
           "%s\n",
           name, t, mbs, base_name, base_t, base_mbs, ratio, goal,
           ratio >= goal ? "met" : "NOT met");
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string which = argc > 3 ? argv[3] : "all";
    const size_t small_count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20000;
    // Leaves at least 1 MiB for each of the four files; text that is not a number reads as 0 and
    // ends up here too.
    if (total_mib < 4)
        total_mib = 4;
    if (repetitions < 1)
        repetitions = 1;
    const char *env_client = getenv("CORVANE_BIN");
    const char *env_server = getenv("CORVANE_SERVER_BIN");
    const std::string client = env_client ? env_client : program_dir() + "/corvane";
    const std::string server = env_server ? env_server : program_dir() + "/corvane-server";
    if (access(client.c_str(), X_OK) != 0 || access(server.c_str(), X_OK) != 0) {
        fprintf(stderr, "programs not found: %s, %s\n", client.c_str(), server.c_str());
        return 1;
    }

    char templ[] = "/tmp/corvane-transport-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = templ;
    const std::string src = work + "/src";
    fs::create_directories(src);
    const size_t file_count = 4;
    const size_t file_size = total_mib * 1048576 / file_count;
    for (size_t i = 0; i < file_count; ++i)
        write_random_file(src + "/large" + std::to_string(i) + ".bin", file_size, i);
    const double bytes = static_cast<double>(file_size * file_count);
    // The small tree: small_count files of 1-16 KiB in 125 directories.
    const std::string small = work + "/small";
    double small_bytes = 0;
    {
        uint64_t x = 0x2545F4914F6CDD1Dull;
        // Rounds up so that at most 125 directories result: 20,000 files give 160 in each, 130
        // files give 2 in each and so 65 directories.
        const size_t per_directory = std::max<size_t>(1, (small_count + 124) / 125);
        std::string content;
        for (size_t i = 0; i < small_count; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The remainder lies in 0-15360, so sizes run from 1024 to 16384 bytes. The fixed
            // start value of x makes each run build the same tree.
            size_t size = 1024 + x % (15 * 1024 + 1);
            content.resize(size);
            // Shifts stay below 56, which leaves at least 8 bits of x for the byte; b * 131 varies
            // the bytes when the shifts repeat.
            for (size_t b = 0; b < size; ++b)
                content[b] = static_cast<char>((x >> (b % 56)) + b * 131);
            std::string dir = small + "/d" + std::to_string(i / per_directory);
            if (i % per_directory == 0)
                fs::create_directories(dir);
            write_file(dir + "/f" + std::to_string(i), content);
            small_bytes += static_cast<double>(size);
        }
    }
    // All files back to back, the raw ssh channel's input.
    const std::string joined = work + "/joined.bin";
    {
        std::ofstream out(joined, std::ios::binary);
        for (size_t i = 0; i < file_count; ++i) {
            std::ifstream in(src + "/large" + std::to_string(i) + ".bin", std::ios::binary);
            out << in.rdbuf();
        }
    }
    fs::create_directories(work + "/certs");
    if (!make_certs(work + "/certs")) {
        fprintf(stderr, "could not make certificates with openssl\n");
        fs::remove_all(work);
        return 1;
    }
    double load[1] = {-1};
    (void)getloadavg(load, 1);
    printf("transport_bench: %zu files of %.1f MiB, best of %d runs each (load average %.1f)\n",
           file_count, static_cast<double>(file_size) / 1048576, repetitions, load[0]);

    // Runs one client copy and tells whether it exited with 0. tree is a relative name because the
    // child starts in work. *client_kib keeps the maximum over calls, so it has to be initialised,
    // while *cpu is overwritten each time.
    auto copy_to = [&](const std::vector<std::string> &extra, const std::string &dest,
                       const std::vector<std::string> &env, const std::string &tree = "src",
                       long *client_kib = nullptr, double *cpu = nullptr) {
        fs::remove_all(dest);
        std::vector<std::string> args{client};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(tree);
        args.push_back(dest);
        long kib = 0;
        double seconds = 0;
        bool ok = run_measured(args, {env, work, "", work + "/client.log"}, &kib, &seconds) == 0;
        if (client_kib)
            *client_kib = kib > *client_kib ? kib : *client_kib;
        if (cpu)
            *cpu = seconds;
        return ok;
    };

    const std::string c = work + "/certs";
    const std::vector<std::vector<std::string>> modes{{}, {"-m"}};
    auto mode_name = [](const std::vector<std::string> &mode) {
        return mode.empty() ? "single" : "-m";
    };

    // Plain TCP and TLS against listeners of the same server program, alternately; the
    // best time of each counts.
    if (which == "all" || which == "tls") {
        int tcp_port = free_port();
        pid_t tcp_server =
            spawn({server, "-p", std::to_string(tcp_port)}, {{}, "", "", work + "/tcp.log"});
        int tls_port = free_port();
        pid_t tls_server =
            spawn({server, "-p", std::to_string(tls_port), "--tls", "--cert", c + "/server.pem",
                   "--key", c + "/server.key", "--ca", c + "/ca.pem"},
                  {{}, "", "", work + "/tls.log"});
        // If a listener does not come up, the loops below make no copies and each report prints
        // its failure line; both servers are still stopped at the end.
        bool listening = wait_listening(tcp_port) && wait_listening(tls_port);
        struct Tree {
            const char *name;
            std::string dir;
            double bytes;
        };
        const Tree trees[] = {{"large", "src", bytes}, {"small", "small", small_bytes}};
        printf("small tree: %zu files in 125 directories, %.1f MiB\n", small_count,
               small_bytes / 1048576);
        for (const auto &tree : trees) {
            for (const auto &mode : modes) {
                double tcp_t = -1, tls_t = -1;
                std::vector<double> tcp_times, tls_times; // every run, for the medians
                Peaks tcp_peak, tls_peak;
                std::vector<std::string> tcp_args = mode, tls_args = mode;
                tcp_args.insert(tcp_args.end(), {"--server-port", std::to_string(tcp_port)});
                tls_args.insert(tls_args.end(), {"--server-port", std::to_string(tls_port), "--tls",
                                                 "--cert", c + "/client.pem", "--key",
                                                 c + "/client.key", "--ca", c + "/ca.pem"});
                auto timed = [&](pid_t listener, const std::vector<std::string> &args, double *best,
                                 Peaks *peak, std::vector<double> *times) {
                    // The sampler lives for one copy only, so the peaks of the two listeners stay
                    // apart. It is still running when kib() is read below, hence the atomic behind
                    // it.
                    ServerPeak server_peak(listener);
                    auto start = std::chrono::steady_clock::now();
                    double cpu = 0;
                    bool ok = copy_to(args, work + "/dst", {}, tree.dir, &peak->client_kib, &cpu);
                    double t = seconds_since(start);
                    if (server_peak.kib() > peak->server_kib)
                        peak->server_kib = server_peak.kib();
                    if (ok)
                        times->push_back(t);
                    // A failed copy leaves the times alone, though its memory has already entered
                    // the peaks.
                    if (ok && (*best < 0 || t < *best)) {
                        *best = t;
                        peak->client_cpu = cpu;
                    }
                };
                // Taking turns spreads slow changes in the machine's load over both sides; running
                // all the TCP copies first would charge them to one side.
                for (int i = 0; listening && i < repetitions; ++i) {
                    timed(tcp_server, tcp_args, &tcp_t, &tcp_peak, &tcp_times);
                    timed(tls_server, tls_args, &tls_t, &tls_peak, &tls_times);
                }
                std::string name = std::string("TLS ") + tree.name + " " + mode_name(mode);
                report(name.c_str(), tree.bytes, tls_t, tcp_t, "plain TCP", 0.8);
                printf("%-16s  peak memory (VmHWM): client %ld KiB (TCP %ld KiB), server "
                       "connection %ld KiB (TCP %ld KiB); client CPU %.2f s (TCP %.2f s)\n",
                       "", tls_peak.client_kib, tcp_peak.client_kib, tls_peak.server_kib,
                       tcp_peak.server_kib, tls_peak.client_cpu, tcp_peak.client_cpu);
                if (!tls_times.empty() && !tcp_times.empty())
                    printf("%-16s  median of the runs: TLS %.3f s, plain TCP %.3f s, ratio %.2f\n",
                           "", median(tls_times), median(tcp_times),
                           median(tcp_times) / median(tls_times));
            }
        }
        stop(tcp_server);
        stop(tls_server);
    }

    // SSH: the raw channel (cat | ssh 127.0.0.1 'cat > /dev/null') and corvane through
    // the same ssh, alternately.
    if (which == "all" || which == "ssh") {
        fs::create_directories(work + "/ssh/bin");
        // The remote PATH starts with this directory, so the program is found there as
        // corvane-server, whatever its file is called.
        fs::create_symlink(server, work + "/ssh/bin/corvane-server");
        int ssh_port = 0;
        pid_t sshd = start_sshd(work + "/ssh", work + "/ssh/bin", &ssh_port);
        if (sshd <= 0)
            fprintf(stderr, "sshd could not be started\n");
        // The wrap directory comes first so that a plain ssh resolves to the wrapper and with it
        // to the private port, key and known_hosts.
        const std::vector<std::string> path_env{
            "PATH=" + work + "/ssh/wrap:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
        // A pipeline's status is that of its last command, here ssh, so a failed connection makes
        // the run fail.
        const std::string raw_command =
            "cat '" + joined + "' | ssh -o Compression=no 127.0.0.1 'cat > /dev/null'";
        for (const auto &mode : modes) {
            double raw_t = -1, ssh_t = -1;
            for (int i = 0; sshd > 0 && i < repetitions; ++i) {
                // One repetition per call lets raw and corvane runs alternate; the best over all
                // rounds is kept here, and a failed run's -1 is ignored.
                double t = best_time(1, [&](int) {
                    return run({"sh", "-c", raw_command}, {path_env, "", "", work + "/raw.log"}) ==
                           0;
                });
                if (t >= 0 && (raw_t < 0 || t < raw_t))
                    raw_t = t;
                t = best_time(
                    1, [&](int) { return copy_to(mode, "127.0.0.1:" + work + "/dst", path_env); });
                if (t >= 0 && (ssh_t < 0 || t < ssh_t))
                    ssh_t = t;
            }
            std::string name = std::string("SSH ") + mode_name(mode);
            report(name.c_str(), bytes, ssh_t, raw_t, "raw ssh", 0.85);
        }
        stop(sshd);
    }

    fs::remove_all(work);
    // The status says only that the benchmark reached its end; a missed goal shows in the output
    // alone.
    return 0;
}
