/*
 * Runs child programs for the tests, probes loopback ports, and writes and reads the files they
 * use. Background starts its child through start(), which prepares the arguments and environment
 * before fork(). A positive pid_ stands for a child not yet reaped; running() and stop() set it to
 * -1 once they have collected it, so that pid is never signalled again. The sample tree is built
 * from seeded pattern bytes, so equal arguments give equal contents.
 */
#include "support/transport_util.h"

#include "support/copy_fixture.h"
#include "support/server_process.h"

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
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace transport_test {

namespace {

// Entries are keyed by the part before "=", so "PATH=/x" replaces the inherited PATH, a new name
// is added, and the last of several changes to one name wins.
std::vector<std::string> changed_environment(const std::vector<std::string> &changes) {
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto &change : changes)
        vars[change.substr(0, change.find('='))] = change;
    std::vector<std::string> out;
    for (auto &[name, entry] : vars)
        out.push_back(entry);
    return out;
}

// Starts argv with the given descriptors as standard input, output and error.
pid_t start(const std::vector<std::string> &argv, const std::vector<std::string> &changes,
            int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> env = changed_environment(changes);
    // The lookup is given the child's environment, with the changes applied, not that of the test
    // process.
    std::string program = corvane_test::lookup_program(argv.at(0), env);
    // These arrays only point into the strings of argv and env, which must stay unchanged until
    // execve(). Both end with the null pointer that execve() requires.
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // Everything that allocates memory is done before this point: in a process with several
    // threads, the child may safely make only async-signal-safe calls until it executes the
    // program.
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2() do not inherit close-on-exec, so the program keeps 0, 1 and 2
        // while the original descriptors close.
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // An ignored signal stays ignored across execve(), so the default is restored in case the
        // test process ignores SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), args.data(), envp.data());
        // Reached only when execve() failed; 127 is the shell's status for a command not found.
        // _exit() avoids flushing the parent's copied stdio buffers a second time.
        _exit(127);
    }
    return pid;
}

} // namespace

// A program that cannot be executed is not reported here; it appears as a child that ends at once,
// which running() detects.
Background::Background(const std::vector<std::string> &argv, const std::string &err_path,
                       const std::vector<std::string> &env)
    : err_path_(err_path) {
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Standard output goes to this file as well as standard error. O_APPEND keeps the output of
    // earlier programs that used the same path.
    int out_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = start(argv, env, in_fd, out_fd, out_fd);
    close(in_fd);
    close(out_fd);
}

Background::~Background() {
    if (pid_ > 0)
        (void)stop();
}

bool Background::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the child lives. When it has ended, this call reaps it and drops its
    // status, so a later stop() returns -1.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int Background::stop() {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // A signal may interrupt the wait, which is then repeated. There is no time limit: the call
    // lasts until the child has ended.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return corvane_test::decode_status(status);
}

std::string Background::err() const { return read_file(err_path_); }

// Unlike a look at the listening state, this makes a real connection and closes it, so the server
// sees one client that sends nothing. With a timeout of 0 no attempt is made.
bool wait_for_port(int port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void write_file(const std::string &path, const std::string &content) {
    // Missing parent directories are created, so callers can name nested paths such as
    // "/a/b/c/deep.bin" directly.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string pattern_bytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The shifts below would keep a state of zero at zero for ever. The seed changes only the low
    // 32 bits, so the upper half of the constant keeps the state nonzero for every seed.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

void make_sample_tree(const std::string &root, size_t large_size, unsigned seed) {
    fs::create_directories(root);
    write_file(root + "/empty.txt", "");
    write_file(root + "/hello.txt", "hello over the wire\n");
    write_file(root + "/name with blanks.txt", pattern_bytes(777, seed + 1));
    write_file(root + "/a/b/c/deep.bin", pattern_bytes(70000, seed + 2));
    write_file(root + "/a/sibling.txt", std::string(5000, 'z'));
    // The sizes grow from 100 bytes for f0 through 411 for f1 to 6009 for f19, each file with its
    // own seed.
    for (int i = 0; i < 20; ++i)
        write_file(root + "/many/f" + std::to_string(i), pattern_bytes(100 + i * 311, seed + i));
    write_file(root + "/large.bin", pattern_bytes(large_size, seed + 99));
}

} // namespace transport_test
