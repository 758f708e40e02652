// resync_bench: many small files, in one run on one machine. A tree of 20,000 files of
// 1 to 16 KiB in 125 directories is copied once to a listening corvane-server; then:
//
//   - the no-op resync (--incremental, nothing changed) over TCP, single-threaded and
//     with -m, in protocol 1.3.0 and in 1.2.0, against "cp -au" of the same tree onto an
//     up-to-date copy on the local disk: ratio resync / cp (target: at most 1.5 in 1.3.0);
//   - the round trips of each resync, counted by a relay between the programs (a turn
//     from client-to-server to server-to-client traffic is one round trip);
//   - the 1.3.0 resync through the relay adding 1 ms to each direction (target: under
//     0.5 s);
//   - over SSH (a private sshd on a loopback port, as the tests run it), against the TCP
//     figure plus the time of "ssh host true" with the options corvane gives ssh, in the
//     same run (skipped when sshd cannot be started);
//   - the full copy of the tree with -m into an empty destination against "cp -a" (target:
//     at most 0.8).
//
//   resync_bench [--count N] [--reps N] [--bin-dir DIR] [--no-ssh]
//
// Times are medians of --reps runs after one unmeasured run of each.
#include "support/sshd_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int free_port() {
    int port = -1;
    int fd = listen_loopback(&port);
    close(fd);
    return port;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env = {}) {
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        if (!std::getenv("RESYNC_BENCH_SHOW"))
            dup2(null_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs args to its end: the wall time, or a negative value when it failed.
double timed(const std::vector<std::string> &args, const std::string &cwd,
             const std::vector<std::string> &env = {}) {
    auto begin = Clock::now();
    pid_t pid = spawn(args, cwd, env);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// A relay on 127.0.0.1 that delays every piece by delay_us in its direction and counts
// the round trips: the times traffic turns from the client's direction to the server's
// answers. Connections are served one after the other.
class DelayRelay {
  public:
    DelayRelay(int target_port, int delay_us) : target_(target_port), delay_(delay_us) {
        listen_fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~DelayRelay() {
        stop_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        close(listen_fd_);
        thread_.join();
    }
    int port() const { return port_; }
    uint64_t round_trips() const { return round_trips_; }
    void reset() { round_trips_ = 0; }

  private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    // One direction: a reader that stamps what it reads and a writer that forwards each
    // piece once it is due. A closed reader ends the writer after the last piece.
    void pump(int from, int to, bool to_client) {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Piece> pieces;
        bool done = false;
        std::thread writer([&] {
            for (;;) {
                Piece p;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return done || !pieces.empty(); });
                    if (pieces.empty())
                        break;
                    p = std::move(pieces.front());
                    pieces.pop_front();
                }
                std::this_thread::sleep_until(p.due);
                size_t off = 0;
                while (off < p.bytes.size()) {
                    ssize_t n = send(to, p.bytes.data() + off, p.bytes.size() - off, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    off += static_cast<size_t>(n);
                }
            }
            shutdown(to, SHUT_WR);
        });
        char buf[65536];
        for (;;) {
            ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            // A turn of the conversation: the server answers what the client sent.
            int direction = to_client ? 1 : 0;
            if (last_direction_.exchange(direction) == 0 && direction == 1)
                round_trips_++;
            std::lock_guard<std::mutex> lock(m);
            pieces.push_back({Clock::now() + std::chrono::microseconds(delay_), {buf, buf + n}});
            cv.notify_one();
        }
        {
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_one();
        }
        writer.join();
    }
    void serve() {
        while (!stop_) {
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int server = connect_loopback(target_);
            if (server < 0) {
                close(client);
                continue;
            }
            last_direction_ = -1;
            std::thread up([&] { pump(client, server, false); });
            pump(server, client, true);
            up.join();
            close(client);
            close(server);
        }
    }
    int target_, delay_, listen_fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> last_direction_{-1};
    std::atomic<uint64_t> round_trips_{0};
    std::thread thread_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void write_random_file(const std::string &path, size_t size, std::mt19937_64 &rng) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = rng();
        std::memcpy(&bytes[i], &v, std::min<size_t>(8, size - i));
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

struct Row {
    const char *name;
    std::vector<std::string> args;
    int port; // the server's port, or a relay's
};

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    int count = 20000, reps = 5;
    bool ssh = true;
    std::string bin_dir = self_dir() + "/..";
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        bool has_value = i + 1 < argc;
        if (opt == "--count" && has_value)
            count = std::atoi(argv[++i]);
        else if (opt == "--reps" && has_value)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (opt == "--bin-dir" && has_value)
            bin_dir = argv[++i];
        else if (opt == "--no-ssh")
            ssh = false;
    }
    const std::string client = bin_dir + "/corvane", server_bin = bin_dir + "/corvane-server";
    if (access(client.c_str(), X_OK) != 0 || access(server_bin.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "corvane and corvane-server not found in %s (use --bin-dir)\n",
                     bin_dir.c_str());
        return 1;
    }
    char templ[] = "/tmp/corvane-resync-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = templ;
    chmod(work.c_str(), 0755);
    constexpr int DIRS = 125;
    std::mt19937_64 rng(15);
    for (int i = 0; i < count; i++) {
        std::string dir = work + "/tree/d" + std::to_string(i % DIRS);
        if (i < DIRS)
            fs::create_directories(dir);
        write_random_file(dir + "/f" + std::to_string(i), 1024 + rng() % (15 * 1024 + 1), rng);
    }
    // Modified long ago, so that every saved copy counts as unchanged.
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto &entry : fs::recursive_directory_iterator(work + "/tree"))
        if (entry.is_regular_file())
            fs::last_write_time(entry.path(), past);

    int port = free_port();
    pid_t server = spawn({server_bin, "-p", std::to_string(port)}, work);
    for (int i = 0; i < 500; i++) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int failures = 0;
    auto copy_args = [&](int to_port, std::vector<std::string> extra, const std::string &dst) {
        std::vector<std::string> args = {client, "--server-port", std::to_string(to_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"tree", dst});
        return args;
    };
    // The destinations of the resync, up to date, and the copy that cp -au refreshes.
    if (timed(copy_args(port, {"--incremental"}, work + "/dst"), work) < 0 ||
        timed({"cp", "-a", "tree", work + "/cp-au"}, work) < 0) {
        std::fprintf(stderr, "the first copy failed\n");
        failures++;
    }
    DelayRelay counter(port, 0), slow(port, 1000);

    std::printf("resync_bench: no-op resync of %d files of 1-16 KiB in %d directories, "
                "median of %d\n",
                count, DIRS, reps);
    std::printf("%-44s %9s %9s %12s\n", "run", "s", "ratio", "round trips");
    auto measure = [&](const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {}) {
        std::vector<double> times;
        for (int rep = -1; rep < reps; rep++) {
            double t = timed(args, work, env);
            if (t < 0) {
                std::fprintf(stderr, "failed: %s ...\n", args[0].c_str());
                failures++;
            }
            if (rep >= 0)
                times.push_back(t);
        }
        return median(times);
    };
    const double cp_au = measure({"cp", "-au", "tree/.", work + "/cp-au/"});
    std::printf("%-44s %9.3f %9s %12s\n", "cp -au (local, baseline)", cp_au, "1.00", "-");
    const Row rows[] = {
        {"corvane --incremental, TCP (1.3.0)", {"--incremental"}, port},
        {"corvane --incremental -m, TCP (1.3.0)", {"--incremental", "-m"}, port},
        {"corvane --incremental, TCP (1.2.0)", {"--incremental", "--protocol", "1.2.0"}, port},
        {"corvane --incremental, relay +1 ms each way", {"--incremental"}, slow.port()},
    };
    double tcp_130 = 0;
    for (const Row &row : rows) {
        double t = measure(copy_args(row.port, row.args, work + "/dst"));
        if (tcp_130 == 0)
            tcp_130 = t;
        // The round trips of one more run, counted by the relay.
        counter.reset();
        (void)timed(copy_args(counter.port(), row.args, work + "/dst"), work);
        std::printf("%-44s %9.3f %9.2f %12llu\n", row.name, t, t / cp_au,
                    static_cast<unsigned long long>(counter.round_trips()));
        std::fflush(stdout);
    }
    std::printf("targets: TCP 1.3.0 at most 1.50 x cp -au; through the relay under 0.500 s\n");

    if (ssh) {
        transport_test::SshdFixture sshd;
        const std::string remote_bin = work + "/remote-bin";
        fs::create_directories(remote_bin);
        fs::create_symlink(server_bin, remote_bin + "/corvane-server");
        std::string error;
        if (!sshd.start(remote_bin, &error)) {
            std::printf("ssh: skipped (%s)\n", error.c_str());
        } else {
            std::vector<std::string> env = {
                "PATH=" + sshd.wrapper_dir() + ":" +
                std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
            const std::string p = std::to_string(sshd.port());
            std::vector<std::string> ssh_args = {
                client, "-p", p, "--incremental", "tree", "127.0.0.1:" + work + "/dst"};
            // The first copy over SSH stores beneath the same destination as over TCP.
            // One session set-up: plain, and with the options corvane gives ssh (its
            // control socket costs a little more), which the target counts.
            const double plain_true = measure({"ssh", "127.0.0.1", "true"}, env);
            const double ssh_true =
                measure({"ssh", "-o", "Compression=no", "-o", "ControlMaster=auto", "-o",
                         "ControlPath=~/.cache/corvane-%r@%h:%p", "-p", p, "127.0.0.1", "true"},
                        env);
            const double over_ssh = measure(ssh_args, env);
            std::printf("%-44s %9.3f\n", "ssh 127.0.0.1 true", plain_true);
            std::printf("%-44s %9.3f\n", "ssh (corvane's options) 127.0.0.1 true", ssh_true);
            std::printf("%-44s %9.3f %9.2f   target: at most TCP + ssh true = %.3f\n",
                        "corvane --incremental, SSH (1.3.0)", over_ssh, over_ssh / cp_au,
                        tcp_130 + ssh_true);
            sshd.stop();
        }
    }

    // Full copy into an empty destination: -m against cp -a, alternating.
    std::vector<double> full, cp_a;
    for (int rep = -1; rep < reps; rep++) {
        fs::remove_all(work + "/full");
        fs::remove_all(work + "/cp-a");
        sync();
        bool corvane_first = rep % 2 == 0;
        for (int k = 0; k < 2; k++) {
            bool corvane_turn = (k == 0) == corvane_first;
            double t = corvane_turn ? timed(copy_args(port, {"-m"}, work + "/full"), work)
                                    : timed({"cp", "-a", "tree", work + "/cp-a"}, work);
            if (t < 0)
                failures++;
            if (rep >= 0)
                (corvane_turn ? full : cp_a).push_back(t);
        }
    }
    const double full_m = median(full), cp = median(cp_a);
    std::printf("\nfull copy of the tree, median of %d\n", reps);
    std::printf("%-44s %9.3f %9s\n", "cp -a (local, baseline)", cp, "1.00");
    std::printf("%-44s %9.3f %9.2f   target: at most 0.80\n", "corvane -m, TCP", full_m,
                full_m / cp);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    fs::remove_all(work);
    return failures ? 1 : 0;
}
