// streams_bench: a transfer over several connections (-P) against one connection,
// measured in one run on this machine: four large files (4 x 256 MiB by default) and
// 20,000 files of 1-16 KiB in 125 directories, copied over plain TCP and over TLS
// (mutual certificates) with -P 1, 2 and 4 into a fresh destination on tmpfs (/dev/shm
// when there is one). Goals: with 4 streams the large-file copy takes at most 0.6 of the
// one-stream time, and TLS with 4 streams reaches at least 0.9 of the rate of TCP with 4.
// Copies alternate between the settings, and the best time of each counts.
// Usage: streams_bench [total MiB of the large files, default 1024] [repetitions,
//        default 3] [number of small files, default 20000]
// The programs are taken from the build directory above this executable (override with
// CORVANE_BIN and CORVANE_SERVER_BIN). Every process is started and ended by its pid.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Callers fill this by position, as in {{}, work, "", work + "/client.log"}, so the order of the
// fields matters. An empty cwd keeps the caller's directory.
struct Options {
    std::vector<std::string> env; // NAME=value added to the environment
    std::string cwd;
    std::string input;  // file for standard input; empty: /dev/null
    std::string output; // file for standard output and error; empty: /dev/null
};

// Returns the child's pid, or -1 when fork fails. The child never returns from here: it ends with
// 126 when the directory change fails and 127 when the program cannot be executed, which wait_for
// hands on as ordinary exit codes.
pid_t spawn(const std::vector<std::string> &argv, const Options &o) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Both files are opened before chdir, so relative paths in input and output are resolved
    // against the parent's directory, not against o.cwd.
    int in = open(o.input.empty() ? "/dev/null" : o.input.c_str(), O_RDONLY);
    // Appending lets many runs share one log: each copy adds to client.log instead of wiping what
    // an earlier one wrote.
    int out = open(o.output.empty() ? "/dev/null" : o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                   0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(126);
    // putenv keeps the pointer rather than a copy. The strings belong to the child's own image of
    // o.env, which stays in place until execvp replaces it.
    for (const auto &e : o.env)
        putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// A signal that interrupts the wait only restarts it. An exit code comes back as it is and a death
// by signal as 128 plus its number, so a process ended by SIGTERM (15) gives 143 and cannot be
// taken for a success.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string> &argv, const Options &o = {}) {
    return wait_for(spawn(argv, o));
}

// The guard matters because kill gives pid 0 and negative values a wider meaning: they address
// groups of processes. Waiting afterwards reaps the child, so it has really ended when this
// returns.
void stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait_for(pid);
    }
}

// The port in the zeroed address is 0, which makes the kernel pick an unused one; getsockname then
// tells which. The socket is closed again so that a server can bind the number. The result is -1
// when either call fails.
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

// True once the port shows up as listening in /proc/net/tcp (no probe connection).
bool wait_listening(int port) {
    // The kernel prints ports as four upper-case hex digits, so 8080 is searched for as ":1F90".
    // Colon, digits and terminator take 6 of the 8 bytes.
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    // 500 tries with 20 ms between them give a server about 10 seconds to come up.
    for (int i = 0; i < 500; ++i) {
        // Opened anew on each try, because a stream already read to its end would not show sockets
        // added later.
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        while (std::getline(tcp, line)) {
            // local_address is the second field; state 0A is LISTEN.
            if (line.find(std::string(hex) + " 00000000:0000 0A") != std::string::npos)
                return true;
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
    // 131072 words of 8 bytes make the 1 MiB piece.
    std::vector<uint64_t> block(131072);
    // The xorshift steps below turn a zero state into zero for ever, so the start value must not
    // be 0; the seeds 0 to 3 that main passes keep it non-zero. Each seed gives its file different
    // bytes, and the same ones on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t done = 0; done < size;) {
        for (auto &word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        // The last piece may be shorter: for 1.5 MiB the second pass writes only half of the
        // block.
        size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes two steps up from the executable: /build/bench/streams_bench gives /build. When the link
// cannot be read, the result is an empty string.
std::string program_dir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path().string();
}

// The arguments pass through a shell unquoted, so paths in them must hold no spaces or shell
// characters. The names mkdtemp makes from the template in main meet this.
bool openssl(const std::string &args) {
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}

bool make_certs(const std::string &d) {
    // With -nodes the keys are stored unencrypted; otherwise openssl would ask for a passphrase.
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

// The small tree: count files of 1-16 KiB in 125 directories; its bytes.
double make_small_tree(const std::string &root, size_t count) {
    uint64_t x = 0x2545F4914F6CDD1Dull;
    // Rounded up, so that the files fit into at most 125 directories: 20000 files give 20124 / 125
    // = 160 in each, and file 160 is the first one in d1.
    const size_t per_directory = std::max<size_t>(1, (count + 124) / 125);
    double bytes = 0;
    std::string content;
    for (size_t i = 0; i < count; ++i) {
        std::string dir = root + "/d" + std::to_string(i / per_directory);
        if (i % per_directory == 0)
            fs::create_directories(dir);
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder is 0 to 15359, so sizes run from 1024 to 16383 bytes.
        size_t size = 1024 + x % (15 * 1024);
        content.resize(size);
        // The shift stays at or below 55, within the 64 bits of x. The letters therefore repeat
        // every 56 bytes, unlike the contents of the large files.
        for (size_t k = 0; k < size; ++k)
            content[k] = static_cast<char>('a' + (x >> (k % 56)) % 26);
        write_file(dir + "/f" + std::to_string(i), content);
        bytes += static_cast<double>(size);
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv) {
    // An ignored signal stays ignored across fork and exec, so the programs started below inherit
    // this setting.
    signal(SIGPIPE, SIG_IGN);
    size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t small_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
    // Text that is no number parses as 0 and is raised here as well. At 4 MiB each of the four
    // large files still gets 1 MiB.
    total_mib = std::max<size_t>(total_mib, 4);
    repetitions = std::max(repetitions, 1);
    const char *env_client = getenv("CORVANE_BIN");
    const char *env_server = getenv("CORVANE_SERVER_BIN");
    const std::string client = env_client ? env_client : program_dir() + "/corvane";
    const std::string server = env_server ? env_server : program_dir() + "/corvane-server";
    // Checked before anything is created, so this exit has nothing to remove.
    if (access(client.c_str(), X_OK) != 0 || access(server.c_str(), X_OK) != 0) {
        fprintf(stderr, "programs not found: %s, %s\n", client.c_str(), server.c_str());
        return 1;
    }
    char templ[] = "/tmp/corvane-streams-bench-XXXXXX";
    char dest_templ[] = "/dev/shm/corvane-streams-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = templ;
    // mkdtemp rewrites dest_templ in place and runs only when /dev/shm is writable, so the array
    // holds a real directory name only if shm is true.
    const bool shm = access("/dev/shm", W_OK) == 0 && mkdtemp(dest_templ) != nullptr;
    const std::string dest_root = shm ? std::string(dest_templ) : work + "/dest";
    fs::create_directories(work + "/large");
    const size_t file_size = total_mib * 1048576 / 4;
    for (size_t i = 0; i < 4; ++i)
        write_random_file(work + "/large/large" + std::to_string(i) + ".bin", file_size, i);
    const double large_bytes = static_cast<double>(file_size * 4);
    const double small_bytes = make_small_tree(work + "/small", small_count);
    const std::string c = work + "/certs";
    fs::create_directories(c);
    if (!make_certs(c)) {
        fprintf(stderr, "openssl could not make the certificates\n");
        fs::remove_all(work);
        fs::remove_all(dest_root);
        return 1;
    }
    // Both servers listen on loopback only (which also puts them in /proc/net/tcp, where
    // wait_listening looks for them).
    int tcp_port = free_port();
    pid_t tcp_server = spawn({server, "-p", std::to_string(tcp_port), "--bind", "127.0.0.1"},
                             {{}, "", "", work + "/tcp.log"});
    int tls_port = free_port();
    pid_t tls_server =
        spawn({server, "-p", std::to_string(tls_port), "--bind", "127.0.0.1", "--tls", "--cert",
               c + "/server.pem", "--key", c + "/server.key", "--ca", c + "/ca.pem"},
              {{}, "", "", work + "/tls.log"});
    // If a server does not come up, no copy is run and best stays empty; the report then prints
    // FAILED for every setting and the clean-up at the end still takes place.
    bool listening = wait_listening(tcp_port) && wait_listening(tls_port);
    printf("large tree: 4 files, %.1f MiB; small tree: %zu files in 125 directories, %.1f MiB; "
           "destination %s\n",
           large_bytes / 1048576, small_count, small_bytes / 1048576,
           shm ? "on tmpfs (/dev/shm)" : "in /tmp");

    // One copy into a fresh destination; its time in seconds, or -1.
    auto copy = [&](const std::string &tree, bool tls, int streams) {
        // Removing the previous copy comes before the clock starts, so it does not count, and the
        // destination never holds more than one copy.
        const std::string dest = dest_root + "/dst";
        fs::remove_all(dest);
        std::vector<std::string> args{client, "--save-to-disk", "-P", std::to_string(streams)};
        if (tls)
            args.insert(args.end(),
                        {"--server-port", std::to_string(tls_port), "--tls", "--cert",
                         c + "/client.pem", "--key", c + "/client.key", "--ca", c + "/ca.pem"});
        else
            args.insert(args.end(), {"--server-port", std::to_string(tcp_port)});
        // The tree is a relative name such as "large", which works because run starts the client
        // in the work directory. The destination is absolute.
        args.push_back(tree);
        args.push_back(dest);
        // The time covers the client's whole life, from fork to its collected exit.
        auto start = std::chrono::steady_clock::now();
        bool ok = run(args, {{}, work, "", work + "/client.log"}) == 0;
        double t = seconds_since(start);
        return ok ? t : -1.0;
    };

    const int stream_counts[] = {1, 2, 4};
    struct Tree {
        const char *name;
        const char *dir;
        double bytes;
    };
    const Tree trees[] = {{"large", "large", large_bytes}, {"small", "small", small_bytes}};
    // best[tree][tls][streams]
    std::map<std::string, double> best;
    // For example, key("large", true, 4) is "large/tls/4". The goals below look results up by the
    // same tree names.
    auto key = [](const char *tree, bool tls, int streams) {
        return std::string(tree) + (tls ? "/tls/" : "/tcp/") + std::to_string(streams);
    };
    for (const Tree &tree : trees) {
        // Repetitions form the outer loop, so a slow spell of the machine spreads over the
        // settings instead of hitting one. Each pass runs -P 1 over TCP, then over TLS, then -P 2,
        // and so on.
        for (int i = 0; listening && i < repetitions; ++i) {
            for (int streams : stream_counts) {
                for (bool tls : {false, true}) {
                    double t = copy(tree.dir, tls, streams);
                    std::string k = key(tree.name, tls, streams);
                    if (t < 0) {
                        // The mark is final: times of 3.1, a failure and 2.9 leave -2, because the
                        // branch below refuses to replace it.
                        best[k] = -2; // failed once: reported as failed
                    } else if (best.count(k) == 0 || (best[k] > t && best[k] != -2)) {
                        best[k] = t;
                    }
                }
            }
        }
        for (bool tls : {false, true}) {
            // count is asked first because operator[] would insert a 0 for a missing key, which
            // would pass for a measured time.
            double one = best.count(key(tree.name, tls, 1)) ? best[key(tree.name, tls, 1)] : -1;
            for (int streams : stream_counts) {
                double t = best.count(key(tree.name, tls, streams))
                               ? best[key(tree.name, tls, streams)]
                               : -1;
                // Without a valid -P 1 time there is nothing to compare with, so the other stream
                // counts of that protocol are reported as failed too.
                if (t < 0 || one < 0) {
                    printf("%-5s %-3s -P %d  FAILED to measure\n", tree.name, tls ? "TLS" : "TCP",
                           streams);
                    continue;
                }
                printf("%-5s %-3s -P %d  %7.3f s %8.1f MiB/s   time vs -P 1: %.2f\n", tree.name,
                       tls ? "TLS" : "TCP", streams, t, tree.bytes / t / 1048576, t / one);
            }
        }
    }
    // The comparison uses the unrounded value: 0.604 against a goal of 0.6 prints as 0.60 and
    // still counts as NOT met.
    auto goal = [&](const char *what, double value, double target, bool at_most) {
        if (value < 0) {
            printf("%s: FAILED to measure\n", what);
            return;
        }
        bool met = at_most ? value <= target : value >= target;
        printf("%s: %.2f (goal %s %.2f) %s\n", what, value, at_most ? "<=" : ">=", target,
               met ? "met" : "NOT met");
    };
    // A missing or failed time on either side gives -1, which goal reports as not measured.
    auto ratio = [&](const std::string &a, const std::string &b) {
        return best.count(a) && best.count(b) && best[a] > 0 && best[b] > 0 ? best[a] / best[b]
                                                                            : -1.0;
    };
    goal("large TCP: time with -P 4 / time with -P 1",
         ratio(key("large", false, 4), key("large", false, 1)), 0.6, true);
    goal("large TLS: time with -P 4 / time with -P 1",
         ratio(key("large", true, 4), key("large", true, 1)), 0.6, true);
    // A rate ratio: TCP's time over TLS's.
    goal("large -P 4: TLS rate / TCP rate", ratio(key("large", false, 4), key("large", true, 4)),
         0.9, false);
    // Both sides move the same bytes, so the rates reduce to times: 2.0 s over TCP and 2.2 s over
    // TLS give 0.91, which meets the goal.
    goal("small -P 4: TLS rate / TCP rate", ratio(key("small", false, 4), key("small", true, 4)),
         0.9, false);
    // The servers are ended and reaped before the trees go, so neither still writes to its log or
    // the destination during the removal.
    stop(tcp_server);
    stop(tls_server);
    fs::remove_all(work);
    // Without tmpfs this path lies inside work and is already gone; remove_all accepts a missing
    // path.
    fs::remove_all(dest_root);
    // Missed goals and failed measurements also end with 0; only a failed set-up returns 1, so the
    // outcome has to be read from the output.
    return 0;
}
