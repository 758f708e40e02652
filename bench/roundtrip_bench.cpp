// roundtrip_bench: request/answer round trips of handshake-sized messages over loopback
// TCP, with the connection buffers of the framed I/O and without them (the baseline,
// measured in the same run), and the system calls per framed item as strace counts them.
//
//   roundtrip_bench [rounds]        (default 10000)
//
// One round: the client sends 3 strings, 12 integers and 8 raw bytes (89 bytes, as the
// session handshake) and reads one status; the server reads them and answers.
#include "shared/protocol.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int ITEMS_PER_ROUND = 3 + 12 + 1 + 1; // request items and the answer

struct Variant {
    const char *name;
    bool buffered;
    bool nodelay;
};

const Variant VARIANTS[] = {
    {"unbuffered, Nagle on", false, false},
    {"unbuffered, TCP_NODELAY", false, true},
    {"buffered, TCP_NODELAY", true, true},
};

void set_nodelay(int fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

bool send_request(int fd) {
    if (!send_str(fd, "1.2.0") || !send_str(fd, "/a") || !send_str(fd, "/b"))
        return false;
    for (int i = 0; i < 12; ++i)
        if (!send_int(fd, i))
            return false;
    uint64_t raw = 268435456;
    return send_n_data(fd, &raw, sizeof raw);
}

bool receive_request(int fd) {
    for (int i = 0; i < 3; ++i) {
        char *s = receive_str(fd);
        if (!s)
            return false;
        free(s);
    }
    for (int i = 0; i < 12; ++i) {
        int v;
        if (!receive_int(fd, &v))
            return false;
    }
    uint64_t raw;
    return receive_n_data(fd, &raw, sizeof raw);
}

// Runs one variant: a forked server process answers `rounds` requests of this process.
// Returns the seconds the client spent, or a negative value on failure.
double run_variant(const Variant &v, int rounds) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = accept(listener, nullptr, nullptr);
        close(listener);
        set_nodelay(fd, v.nodelay);
        if (v.buffered)
            io_buffer_connection(fd);
        for (int i = 0; i < rounds; ++i)
            if (!receive_request(fd) || !send_status(fd, STATUS_OK))
                _exit(1);
        io_release(fd);
        close(fd);
        _exit(0);
    }
    close(listener);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    set_nodelay(fd, v.nodelay);
    if (v.buffered)
        io_buffer_connection(fd);
    auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int i = 0; i < rounds && ok; ++i) {
        Status answer = STATUS_ERROR;
        ok = send_request(fd) && receive_status(fd, &answer) && answer == STATUS_OK;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    io_release(fd);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// System calls of both processes for `rounds` rounds of a variant, counted by strace,
// or -1 when strace is not available.
long count_syscalls(const char *self, int variant, int rounds) {
    char trace[] = "/tmp/roundtrip-strace-XXXXXX";
    int fd = mkstemp(trace);
    if (fd < 0)
        return -1;
    close(fd);
    std::string command = "strace -f -c -o " + std::string(trace) + " " + self + " --variant " +
                          std::to_string(variant) + " " + std::to_string(rounds) +
                          " >/dev/null 2>&1";
    long total = -1;
    if (system(command.c_str()) == 0) {
        FILE *in = fopen(trace, "r");
        char line[512];
        while (in && fgets(line, sizeof line, in)) {
            // "% time  seconds  usecs/call  calls  [errors]  total"
            double percent, seconds;
            long usecs, calls;
            if (strstr(line, " total") &&
                sscanf(line, "%lf %lf %ld %ld", &percent, &seconds, &usecs, &calls) == 4)
                total = calls;
        }
        if (in)
            fclose(in);
    }
    unlink(trace);
    return total;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--variant") == 0) {
        int rounds = argc >= 4 ? std::atoi(argv[3]) : 1000;
        return run_variant(VARIANTS[std::atoi(argv[2])], rounds) < 0 ? 1 : 0;
    }
    int rounds = argc >= 2 ? std::atoi(argv[1]) : 10000;
    if (rounds < 1)
        rounds = 1;
    printf("%d round trips of %d framed items (89-byte request, 4-byte answer)\n", rounds,
           ITEMS_PER_ROUND);

    double per_round[3];
    for (int i = 0; i < 3; ++i) {
        // With Nagle's algorithm every round can wait for a delayed acknowledgement
        // (tens of milliseconds), so that baseline runs fewer rounds.
        int n = VARIANTS[i].nodelay ? rounds : (rounds < 50 ? rounds : 50);
        double seconds = run_variant(VARIANTS[i], n);
        if (seconds < 0) {
            fprintf(stderr, "variant '%s' failed\n", VARIANTS[i].name);
            return 1;
        }
        per_round[i] = seconds / n * 1e6;
        printf("  %-26s %6d rounds  %9.1f us per round trip\n", VARIANTS[i].name, n, per_round[i]);
    }
    printf("speed-up of buffering over unbuffered with TCP_NODELAY: %.2fx\n",
           per_round[1] / per_round[2]);
    printf("speed-up of buffering over unbuffered with Nagle on:    %.2fx\n",
           per_round[0] / per_round[2]);

    int traced_rounds = rounds < 2000 ? rounds : 2000;
    long calls[3] = {-1, -1, -1};
    for (int i = 1; i < 3; ++i)
        calls[i] = count_syscalls(argv[0], i, traced_rounds);
    if (calls[1] < 0 || calls[2] < 0) {
        printf("strace not available: no system call counts\n");
        return 0;
    }
    double items = 2.0 * traced_rounds * ITEMS_PER_ROUND; // each item is written and read
    printf("system calls per framed item (strace -c, both processes, %d rounds):\n", traced_rounds);
    for (int i = 1; i < 3; ++i)
        printf("  %-26s %6.3f\n", VARIANTS[i].name, calls[i] / items);
    printf("system call ratio unbuffered/buffered: %.1fx\n",
           static_cast<double>(calls[1]) / static_cast<double>(calls[2]));
    return 0;
}
