// memory_bench: the programs' peak memory on trees of many tiny files, in one run on one
// machine. For each count, a tree of that many files of 0 to 100 bytes, 100 to a
// directory, is generated; then, through a corvane-server started for that count:
//
//   - the full copy with -M into an empty destination, in the default mode, with -m and
//     with -P 4, beside "cp -a" of the same tree;
//   - the no-op resync (--incremental --delete -M, nothing changed) in the same modes,
//     beside "cp -au" onto the up-to-date copy;
//
// printing the time, the client's peak resident memory (wait4; with -P the largest of
// its processes) and the server's (its connection processes, sampled while the client
// runs), and at the end the growth of every row from the first count to each later one
// (time and memory; target: at most 5.5x for 5x the files, and a flat client).
//
//   memory_bench [--counts 100000,500000] [--bin-dir DIR] [--work DIR] [--modes all|default]
//
// The trees go under --work (default $TMPDIR or /tmp); free inodes are checked first:
// a count that does not fit is skipped with a message.
#include "support/process_memory.h"
#include "support/server_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Measure {
    double seconds = -1;
    long client_kib = 0;
    long server_kib = 0;
};

// Runs args in cwd with its output to /dev/null (standard error kept with
// MEMORY_BENCH_SHOW) while the connection processes of server (when not null) are
// sampled: the time, the program's peak (wait4) and the largest connection peak.
Measure run(const std::vector<std::string> &args, const std::string &cwd,
            corvane_test::ServerProcess *server) {
    Measure m;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("MEMORY_BENCH_SHOW"))
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    auto begin = Clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return m;
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, WNOHANG, &usage) != pid) {
        for (pid_t connection :
             server ? corvane_test::children_of(server->pid()) : std::vector<pid_t>{})
            m.server_kib = std::max(m.server_kib, corvane_test::vm_hwm_kib(connection));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.client_kib = usage.ru_maxrss;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        m.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    else
        std::fprintf(stderr, "failed (status %d): %s ...\n", status, args[0].c_str());
    return m;
}

// count files of 0 to 100 bytes, 100 to a directory, modified two days ago.
bool make_tree(const std::string &root, int count) {
    std::mt19937 rng(32);
    char bytes[100];
    std::memset(bytes, 'x', sizeof bytes);
    const timespec past[2] = {{time(nullptr) - 172800, 0}, {time(nullptr) - 172800, 0}};
    std::string dir;
    for (int i = 0; i < count; i++) {
        if (i % 100 == 0) {
            dir = root + "/d" + std::to_string(i / 100 / 100) + "/e" + std::to_string(i / 100);
            std::error_code ignored;
            fs::create_directories(dir, ignored);
        }
        std::string path = dir + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        size_t size = rng() % 101;
        bool ok = write(fd, bytes, size) == static_cast<ssize_t>(size) && futimens(fd, past) == 0;
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

struct Row {
    std::string name;
    Measure m;
};

void print_row(int count, const Row &row) {
    if (row.m.client_kib == 0 && row.m.server_kib == 0)
        std::printf("%9d  %-26s %8.3f s\n", count, row.name.c_str(), row.m.seconds);
    else
        std::printf("%9d  %-26s %8.3f s  client %7.1f MiB  server %7.1f MiB\n", count,
                    row.name.c_str(), row.m.seconds, static_cast<double>(row.m.client_kib) / 1024,
                    static_cast<double>(row.m.server_kib) / 1024);
    std::fflush(stdout);
}

std::vector<Row> bench_count(int count, const std::string &work, const std::string &client,
                             const std::string &server_bin, bool all_modes) {
    std::vector<Row> rows;
    const std::string base = work + "/n" + std::to_string(count);
    std::error_code ignored;
    fs::remove_all(base, ignored);
    fs::create_directories(base);
    if (!make_tree(base + "/tree", count)) {
        std::fprintf(stderr, "could not generate %d files under %s\n", count, base.c_str());
        return rows;
    }
    corvane_test::ServerProcess server;
    if (!server.start({"-q"}, 0, server_bin)) {
        std::fprintf(stderr, "corvane-server did not start: %s\n", server.log().c_str());
        return rows;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> modes = {{"default", {}}};
    if (all_modes) {
        modes.push_back({"-m", {"-m"}});
        modes.push_back({"-P 4", {"-P", "4"}});
    }
    auto client_args = [&](const std::vector<std::string> &extra, const std::string &dst) {
        std::vector<std::string> args = {client, "--server-port", std::to_string(server.port()),
                                         "-M"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"tree", dst});
        return args;
    };
    rows.push_back({"cp -a", run({"cp", "-a", "tree", "cp"}, base, nullptr)});
    print_row(count, rows.back());
    rows.push_back({"cp -au (no-op)", run({"cp", "-au", "tree/.", "cp"}, base, nullptr)});
    print_row(count, rows.back());
    fs::remove_all(base + "/cp", ignored);
    for (const auto &[name, extra] : modes) {
        const std::string dst = base + "/dst" + std::to_string(rows.size());
        rows.push_back({"full copy " + name, run(client_args(extra, dst), base, &server)});
        print_row(count, rows.back());
        std::vector<std::string> resync = extra;
        resync.insert(resync.end(), {"--incremental", "--delete"});
        rows.push_back({"no-op resync " + name, run(client_args(resync, dst), base, &server)});
        print_row(count, rows.back());
        fs::remove_all(dst, ignored);
    }
    fs::remove_all(base, ignored);
    return rows;
}

std::vector<int> parse_counts(const std::string &text) {
    std::vector<int> counts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (int n = std::atoi(item.c_str()); n > 0)
            counts.push_back(n);
    return counts;
}

// The growth of every row from the first count to each later one.
void print_growth(const std::map<int, std::vector<Row>> &results) {
    if (results.size() < 2)
        return;
    const auto &[first_count, first] = *results.begin();
    for (const auto &[count, rows] : results) {
        if (count == first_count)
            continue;
        std::printf("growth %d -> %d files (%.1fx):\n", first_count, count,
                    static_cast<double>(count) / first_count);
        for (size_t i = 0; i < rows.size() && i < first.size(); i++) {
            const Measure &a = first[i].m, &b = rows[i].m;
            std::printf("  %-26s time %5.2fx", rows[i].name.c_str(),
                        a.seconds > 0 ? b.seconds / a.seconds : 0.0);
            if (a.client_kib > 0)
                std::printf("  client %5.2fx  server %5.2fx",
                            static_cast<double>(b.client_kib) / static_cast<double>(a.client_kib),
                            a.server_kib > 0 ? static_cast<double>(b.server_kib) /
                                                   static_cast<double>(a.server_kib)
                                             : 0.0);
            std::printf("\n");
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<int> counts = {100000, 500000};
    // The build's programs, beside the server the test support knows.
    std::string bin_dir = fs::path(corvane_test::server_binary()).parent_path().string();
    const char *tmp = std::getenv("TMPDIR");
    std::string work_root = tmp && *tmp ? tmp : "/tmp";
    bool all_modes = true;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        bool has_value = i + 1 < argc;
        if (opt == "--counts" && has_value)
            counts = parse_counts(argv[++i]);
        else if (opt == "--bin-dir" && has_value)
            bin_dir = argv[++i];
        else if (opt == "--work" && has_value)
            work_root = argv[++i];
        else if (opt == "--modes" && has_value)
            all_modes = std::string(argv[++i]) != "default";
    }
    const std::string client = bin_dir + "/corvane", server_bin = bin_dir + "/corvane-server";
    if (access(client.c_str(), X_OK) != 0 || access(server_bin.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "corvane and corvane-server not found in %s (use --bin-dir)\n",
                     bin_dir.c_str());
        return 1;
    }
    std::string templ = work_root + "/corvane-memory-bench-XXXXXX";
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work = templ;
    std::map<int, std::vector<Row>> results;
    for (int count : counts) {
        // The tree, the server's copy and cp's copy, with their directories and a margin.
        struct statvfs vfs {};
        uint64_t needed = static_cast<uint64_t>(count) * 31 / 10 + 10000;
        if (statvfs(work.c_str(), &vfs) != 0 || vfs.f_favail < needed) {
            std::printf("%9d  skipped: %llu free inodes under %s, %llu needed\n", count,
                        static_cast<unsigned long long>(vfs.f_favail), work.c_str(),
                        static_cast<unsigned long long>(needed));
            continue;
        }
        results[count] = bench_count(count, work, client, server_bin, all_modes);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    print_growth(results);
    return 0;
}
