// stream_bench: whole transfers of large files by the real programs over loopback TCP,
// each mode timed against the default mode (or the zstd command) in the same run, with
// the peak resident memory of the client and of the server's connection process.
//
//   stream_bench [runs]        (default 3; each figure is the best of the runs)
//
// Rows:
//   4 x 256 MiB of random bytes: default, -s and -c 5, as ratios to the default's time;
//   512 MiB of text (system headers from /usr/include, concatenated into 4 files of
//   128 MiB): -c 5 against `zstd -5 -T0` compressing the same files to /dev/null (speed
//   ratio), and the wire bytes of -c 5 (through a counting relay, in a run of its own)
//   against the size of `zstd -5` output.
#include "support/process_memory.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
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

// A 64-bit type, so that products such as 256 * MIB (268,435,456) and the byte counters compared
// with them are computed in 64 bits.
constexpr uint64_t MIB = uint64_t{1} << 20;

// Paths of the two programs. main sets them before the first Server::start or copy_once, which
// read them.
std::string g_client, g_server;

using corvane_test::children_of;
using corvane_test::vm_hwm_kib;

// Forks and runs args, found through PATH when args[0] has no slash, as with "zstd". Output goes
// to /dev/null unless out_fd is given. The caller has to wait for the returned pid. A program that
// cannot be executed still yields a valid pid and shows up as exit status 127; only a failed fork
// returns a negative value.
pid_t spawn(const std::vector<std::string> &args, const std::string &cwd, int out_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char *> argv;
        // The pointers borrow the strings of args, which stay alive in the child's copy of the
        // memory until execvp replaces it.
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (cwd.empty() || chdir(cwd.c_str()) == 0)
            execvp(argv[0], argv.data());
        // Reached when chdir or execvp failed. _exit leaves out the exit handlers and the stdio
        // buffers copied by fork, so text that the parent has not flushed yet is not printed
        // twice.
        _exit(127);
    }
    return pid;
}

// Binds to port 0, which makes the kernel choose an unused port, and reads the choice back. The
// socket is closed before returning so that the server can bind the number itself.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Probes the port up to 200 times with 20 ms between tries, so it gives up after about 4 s. Each
// try uses a new socket, because one whose connect failed cannot be relied on for another attempt.
// A successful probe is closed without sending anything.
bool wait_listening(int port) {
    for (int i = 0; i < 200; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A listening corvane-server; its connection processes are its children.
struct Server {
    pid_t pid = -1;
    int port = 0;
    // pid is stored before the wait, so the destructor also ends a server that was started but did
    // not answer in time.
    bool start() {
        port = free_port();
        pid = spawn({g_server, "-p", std::to_string(port)}, "");
        return pid > 0 && wait_listening(port);
    }
    // Waits after the signal, so that the process is reaped before the benchmark exits.
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Relays one connection from its own port to the server's, counting the bytes that go
// towards the server.
struct Relay {
    int listener = -1;
    int port = 0;
    // A plain integer written by the relay's thread; read it only after joining that thread.
    uint64_t to_server = 0;
    std::thread thread;
    // The socket is listening before the thread starts, so port is valid on return and a client
    // can connect at once: the kernel queues the connection until accept. The thread keeps a
    // pointer to this object, which must stay in place until the join.
    void start(int server_port) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this, server_port] {
            int a = accept(listener, nullptr, nullptr);
            int b = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in target{};
            target.sin_family = AF_INET;
            target.sin_port = htons(static_cast<uint16_t>(server_port));
            target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (a < 0 || connect(b, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0)
                return;
            std::vector<char> buffer(1 << 20);
            // Index 0 is the client's side and index 1 the server's; the loop below derives the
            // target and the counting from it.
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            bool open_a = true, open_b = true;
            while (open_a || open_b) {
                if (poll(fds, 2, -1) <= 0)
                    break;
                for (int i = 0; i < 2; i++) {
                    // A hang-up is handled like data, since the end of a stream is only noticed by
                    // read returning 0.
                    if (!(fds[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
                    int to = i == 0 ? b : a;
                    if (n <= 0) {
                        // Passes on the end of this direction only; the other one can still carry
                        // data, such as the server's last answer after the client has finished
                        // sending.
                        shutdown(to, SHUT_WR);
                        // poll ignores a negative descriptor. With the ended stream left in the
                        // set, poll would return at once each time and the loop would spin.
                        fds[i].fd = -1;
                        (i == 0 ? open_a : open_b) = false;
                        continue;
                    }
                    if (i == 0)
                        to_server += static_cast<uint64_t>(n);
                    // A socket may accept only part of a piece, so the rest is offered again from
                    // where the last write stopped.
                    for (ssize_t done = 0; done < n;) {
                        ssize_t w = write(to, buffer.data() + done, static_cast<size_t>(n - done));
                        if (w <= 0)
                            break;
                        done += w;
                    }
                }
            }
            close(a);
            close(b);
        });
    }
    // main has already joined the thread on its normal path, hence the joinable test. The listener
    // is closed last because the thread uses it for accept.
    ~Relay() {
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            close(listener);
    }
};

// Peak memory is in KiB; -1 means not measured, and negative seconds mark a failed copy.
struct Run {
    double seconds = -1;
    long client_kib = -1;
    long server_kib = -1;
};

// One copy of src (below work) to a fresh destination; port is the server's or a relay's.
Run copy_once(const std::string &work, const std::vector<std::string> &mode, const Server &server,
              int port) {
    fs::remove_all(work + "/dst");
    std::vector<std::string> args = {g_client, "--save-to-disk", "--server-port",
                                     std::to_string(port)};
    args.insert(args.end(), mode.begin(), mode.end());
    args.insert(args.end(), {"src", work + "/dst"});
    Run run;
    auto start = std::chrono::steady_clock::now();
    pid_t client = spawn(args, work);
    int status = 0;
    struct rusage usage {};
    // Polls instead of blocking, because the server's connection process must be sampled while it
    // exists. Its figure is a high-water mark, so a sample every 5 ms also covers peaks between
    // samples, except growth after the last one. The price is that the measured time can be about
    // 5 ms too long.
    for (;;) {
        for (pid_t connection : children_of(server.pid))
            run.server_kib = std::max(run.server_kib, vm_hwm_kib(connection));
        // wait4 rather than waitpid, because it also delivers the resource usage from which the
        // client's peak memory is taken.
        if (wait4(client, &status, WNOHANG, &usage) == client)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.client_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "copy with mode args failed (status %d)\n", status);
        run.seconds = -1;
    }
    return run;
}

// Keeps the shortest time but the largest memory peaks, which may come from different runs: 1.2 s
// with 40 MiB and 1.0 s with 36 MiB give 1.0 s with 40 MiB. The first failed run ends the series
// and is returned as it is.
Run best_of(int runs, const std::string &work, const std::vector<std::string> &mode,
            const Server &server) {
    Run best;
    for (int i = 0; i < runs; i++) {
        Run r = copy_once(work, mode, server, server.port);
        if (r.seconds < 0)
            return r;
        if (best.seconds < 0 || r.seconds < best.seconds)
            best.seconds = r.seconds;
        best.client_kib = std::max(best.client_kib, r.client_kib);
        best.server_kib = std::max(best.server_kib, r.server_kib);
    }
    return best;
}

void write_random_files(const std::string &dir, int count, uint64_t size) {
    fs::create_directories(dir);
    std::vector<uint64_t> piece(MIB / 8);
    // State of a xorshift generator. It must not be zero, or every following value would be zero
    // too. The fixed start gives the same bytes in each benchmark run, and since the state carries
    // on from file to file, the files differ.
    uint64_t x = 88172645463325252ull;
    for (int f = 0; f < count; f++) {
        std::FILE *out = std::fopen((dir + "/random" + std::to_string(f) + ".bin").c_str(), "wb");
        // Writes whole pieces of 1 MiB, so size is expected to be a multiple of that; 256 MiB
        // takes 256 pieces.
        for (uint64_t written = 0; written < size; written += MIB) {
            for (auto &w : piece) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            std::fwrite(piece.data(), 1, MIB, out);
        }
        std::fclose(out);
    }
}

// Text files of size bytes each, made of the system's headers end to end (repeated as
// needed). False when there are no headers to read.
bool write_text_files(const std::string &dir, int count, uint64_t size) {
    std::string corpus;
    std::error_code ec;
    // The size is checked before each header, so the corpus can exceed 96 MiB by part of the last
    // one. Passing ec keeps an unreadable directory from throwing.
    for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
         it != fs::recursive_directory_iterator() && corpus.size() < 96 * MIB; it.increment(ec)) {
        if (ec || !it->is_regular_file(ec) || it->path().extension() != ".h")
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        corpus.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (corpus.empty())
        return false;
    fs::create_directories(dir);
    // Read position in the corpus, kept across files. With a corpus of 96 MiB and files of 128
    // MiB, the first file takes 96 MiB and then 32 MiB from the start, and the second begins at 32
    // MiB.
    size_t at = 0;
    for (int f = 0; f < count; f++) {
        std::FILE *out = std::fopen((dir + "/text" + std::to_string(f) + ".h").c_str(), "wb");
        for (uint64_t written = 0; written < size;) {
            // Stops at the end of the corpus or of the file, whichever comes first. The corpus is
            // not empty here, so n is at least 1 and the loop advances.
            size_t n = static_cast<size_t>(std::min<uint64_t>(corpus.size() - at, size - written));
            std::fwrite(corpus.data() + at, 1, n, out);
            written += n;
            at = (at + n) % corpus.size();
        }
        std::fclose(out);
    }
    return true;
}

// Seconds `zstd <level> [-T0] -c files` takes, its output going to out_fd.
double time_zstd(const std::vector<std::string> &files, const std::vector<std::string> &flags,
                 int out_fd) {
    std::vector<std::string> args = {"zstd", "-q", "-c"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), files.begin(), files.end());
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(args, "", out_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // This also covers a missing zstd command, which spawn reports as status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With a baseline that is not positive, as a failed default run leaves it, the ratio is printed as
// 0.00.
void print_row(const char *name, const Run &run, double baseline) {
    std::printf("  %-28s %7.3f s  ratio %5.2f  client %6.1f MiB  server %6.1f MiB\n", name,
                run.seconds, baseline > 0 ? run.seconds / baseline : 0.0, run.client_kib / 1024.0,
                run.server_kib / 1024.0);
}

} // namespace

int main(int argc, char **argv) {
    // Text that is not a number becomes 0 in atoi and is raised to one run.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Without this, a relay write to a connection already closed by its peer would kill the
    // benchmark instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    fs::path self = fs::read_symlink("/proc/self/exe");
    // The programs are expected one directory above the one holding this executable.
    fs::path build = self.parent_path().parent_path();
    g_client = (build / "corvane").string();
    g_server = (build / "corvane-server").string();
    char dir_template[] = "/tmp/stream-bench-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = dir_template;
    Server server;
    if (!server.start()) {
        std::fprintf(stderr, "corvane-server did not start (%s)\n", g_server.c_str());
        fs::remove_all(work);
        return 1;
    }

    std::printf("4 x 256 MiB random (best of %d):\n", runs);
    write_random_files(work + "/src", 4, 256 * MIB);
    Run plain = best_of(runs, work, {}, server);
    Run chunks = best_of(runs, work, {"-s"}, server);
    Run compressed = best_of(runs, work, {"-c", "5"}, server);
    print_row("default", plain, plain.seconds);
    print_row("-s (target <= 1.25)", chunks, plain.seconds);
    print_row("-c 5 (target <= 1.50)", compressed, plain.seconds);
    // The text files go into the same src directory, and copy_once copies all of it, so the random
    // files must be gone first.
    fs::remove_all(work + "/src");

    std::printf("512 MiB of text from /usr/include headers (best of %d):\n", runs);
    if (!write_text_files(work + "/src", 4, 128 * MIB)) {
        std::printf("  no headers under /usr/include: row skipped\n");
    } else {
        std::vector<std::string> files;
        for (int f = 0; f < 4; f++)
            files.push_back(work + "/src/text" + std::to_string(f) + ".h");
        int null_fd = open("/dev/null", O_WRONLY);
        double zstd_seconds = -1;
        for (int i = 0; i < runs; i++) {
            double t = time_zstd(files, {"-5", "-T0"}, null_fd);
            // Takes the shortest successful time, as best_of does for the copies; if every run
            // fails, the value stays -1.
            if (t > 0 && (zstd_seconds < 0 || t < zstd_seconds))
                zstd_seconds = t;
        }
        close(null_fd);
        std::string frame_path = work + "/zstd.out";
        // The output is kept in a file for its size alone. It lies beside src, not in it, and is
        // removed before the copies start.
        int frame_fd = open(frame_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)time_zstd(files, {"-5"}, frame_fd);
        close(frame_fd);
        uint64_t zstd_bytes = fs::file_size(frame_path);
        fs::remove(frame_path);

        Run text = best_of(runs, work, {"-c", "5"}, server);
        // Created after the timed runs, which connect to the server directly, so relaying does not
        // slow the reported time.
        Relay relay;
        relay.start(server.port);
        Run relayed = copy_once(work, {"-c", "5"}, server, relay.port);
        // The thread ends once both directions are closed; only then is to_server complete and
        // free to read from here.
        relay.thread.join();
        (void)relayed;
        std::printf("  zstd -5 -T0 to /dev/null     %7.3f s\n", zstd_seconds);
        // Speed is the inverse ratio of the times: zstd at 2.0 s and the copy at 2.5 s give 0.80,
        // which meets the target.
        std::printf("  -c 5                         %7.3f s  speed %5.2f of zstd (target >= "
                    "0.75)  client %6.1f MiB  server %6.1f MiB\n",
                    text.seconds, text.seconds > 0 ? zstd_seconds / text.seconds : 0.0,
                    text.client_kib / 1024.0, text.server_kib / 1024.0);
        // The wire count includes everything the client sent, protocol messages as well as
        // compressed data, so the ratio also contains their overhead.
        std::printf("  wire %llu bytes, zstd -5 %llu bytes: ratio %5.3f (target <= 1.02)\n",
                    static_cast<unsigned long long>(relay.to_server),
                    static_cast<unsigned long long>(zstd_bytes),
                    zstd_bytes ? static_cast<double>(relay.to_server) / zstd_bytes : 0.0);
    }
    fs::remove_all(work);
    return 0;
}
