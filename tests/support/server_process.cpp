/*
 * Starts programs with fork and exec, collects their output and makes sure they are reaped.
 * run_program drives one child to its end through three pipes and a poll loop, while ServerProcess
 * and StdioServer keep a child running beside the test and send its standard error to a temporary
 * log file. Both classes end a child through wait_for and terminate, and pid_ goes back to -1 once
 * a child has been waited for, so that a later call cannot signal a reused pid. ServerProcess
 * learns that its child is ready by looking for the port in /proc, not by connecting to it.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace corvane_test {

namespace {

// Environment of a child: the current one with the changes applied.
std::vector<std::string> child_environment(const std::vector<std::string> &env,
                                           const std::vector<std::string> &unset_env) {
    // A name present in both lists ends up set, because the entries of env are appended whatever
    // unset_env holds. Inherited entries of the same name are dropped first, so the child does not
    // see an old value ahead of the new one.
    std::vector<std::string> result;
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = name_of(entry);
        bool dropped = false;
        for (const auto &u : unset_env)
            dropped |= (u == name);
        for (const auto &c : env)
            dropped |= (name_of(c) == name);
        if (!dropped)
            result.push_back(entry);
    }
    for (const auto &c : env)
        result.push_back(c);
    return result;
}

// The result points into strings, which must outlive it and stay unmodified until exec. The
// closing null is what exec needs to find the end of the array.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> result;
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

std::string make_log_path() {
    // mkstemp fills in the X characters and creates the file, which is why the later opens of this
    // path do without O_CREAT.
    char path[] = "/tmp/corvane-server-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd != -1)
        close(fd);
    return path;
}

// Gives an empty string for a file that cannot be opened.
std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for pid up to timeout_ms; returns the decoded status or -1 if still running.
int wait_for(pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The child is asked before the clock is checked, so a time-out of 0 still makes one full
        // check; running() and start_once rely on that. A returned status also means the child is
        // reaped and its pid must not be used again.
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return decode_status(status);
        if (r == -1 && errno != EINTR)
            return -1;
        // -2 means still running, and callers compare with it; -1 is a failed waitpid or a status
        // that decode_status cannot express.
        if (std::chrono::steady_clock::now() >= deadline)
            return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// SIGTERM, a grace period, then SIGKILL; returns the decoded status.
int terminate(pid_t pid) {
    // A child that dies of SIGTERM (15) gives 143, one that needs SIGKILL (9) gives 137. Each wait
    // lasts up to 10 s, so a call can take about 20 s.
    kill(pid, SIGTERM);
    int status = wait_for(pid, 10000);
    if (status == -2) {
        kill(pid, SIGKILL);
        status = wait_for(pid, 10000);
    }
    return status;
}

} // namespace

std::string lookup_program(const std::string &name, const std::vector<std::string> &env) {
    if (name.find('/') != std::string::npos)
        return name;
    std::string path_value;
    // The last PATH entry wins when env holds several.
    for (const auto &entry : env)
        if (entry.rfind("PATH=", 0) == 0)
            path_value = entry.substr(5);
    std::stringstream dirs(path_value);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty element stands for the current directory: "/a::/b" with name x tries /a/x, ./x
        // and /b/x in that order.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

int decode_status(int status) {
    // An exit with 3 gives 3 and death by signal 9 gives 137; a program that itself exits with 137
    // cannot be told apart from the latter.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

const char *server_binary() {
#ifdef CORVANE_SERVER_BIN
    return CORVANE_SERVER_BIN;
#else
    return "";
#endif
}

ProgramResult run_program(const std::vector<std::string> &args, const ProgramOptions &options) {
    ProgramResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes at
    // 0, 1 and 2 do not carry the flag. If the child kept the write end of its own input, it would
    // never read end of file there.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        return result;
    // The strings and pointer arrays are built before fork, so that the child has no memory to
    // allocate between fork and exec.
    std::vector<std::string> argv_strings = args;
    std::vector<std::string> env_strings = child_environment(options.env, options.unset_env);
    std::string program = lookup_program(argv_strings.at(0), env_strings);
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Exit status 126 marks a working directory that could not be entered, 127 a program that
        // could not be executed.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // A test that ignores SIGPIPE must not hand that on to the programs it runs.
        signal(SIGPIPE, SIG_DFL);
        execvpe(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end, the reads
    // below would never see end of file and the loop would run into the time-out.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    size_t stdin_written = 0;
    int stdin_fd = in_pipe[1];
    // With no input the pipe is closed at once, so a program that reads its standard input gets
    // end of file instead of waiting.
    if (options.stdin_data.empty()) {
        close(stdin_fd);
        stdin_fd = -1;
    } else {
        // A blocking write of large input could stall here while the child is itself blocked on a
        // full output pipe; non-blocking writes let the loop drain output in between.
        fcntl(stdin_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    // The loop ends when both output pipes reach end of file, not when the child exits, so output
    // still in the pipes is collected. A process that inherited them keeps the loop going too.
    while (out_fd != -1 || err_fd != -1) {
        struct pollfd fds[3];
        int n = 0;
        if (out_fd != -1)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd != -1)
            fds[n++] = {err_fd, POLLIN, 0};
        if (stdin_fd != -1)
            fds[n++] = {stdin_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The child killed here is still reaped below, so a timed-out run normally reports 137
        // along with timed_out.
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // An interrupted poll leaves every revents at the 0 set above, so the pass below does
        // nothing and the remaining time is computed afresh.
        if (poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == stdin_fd) {
                ssize_t w = write(stdin_fd, options.stdin_data.data() + stdin_written,
                                  options.stdin_data.size() - stdin_written);
                // A pipe may accept only part of the data; stdin_written remembers where the next
                // write continues. Closing after the last byte gives the program its end of file.
                if (w > 0)
                    stdin_written += static_cast<size_t>(w);
                if (w < 0 || stdin_written == options.stdin_data.size()) {
                    close(stdin_fd);
                    stdin_fd = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            std::string &target = fds[i].fd == out_fd ? result.out : result.err;
            if (r > 0) {
                target.append(buffer, static_cast<size_t>(r));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    // Only descriptors that the loop left open are still other than -1, for example after a
    // time-out or when the program never read all its input.
    for (int fd : {stdin_fd, out_fd, err_fd})
        if (fd != -1)
            close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    result.exit_status = decode_status(status);
    return result;
}

namespace {

// True when a listener could bind port on every address of both families right now.
bool port_bindable(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) { // no IPv6: the IPv4 wildcard
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    // With IPV6_V6ONLY off the wildcard bind covers IPv4 as well, so a port taken in either family
    // is refused.
    int off = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    struct sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

int free_port() {
    // Below the kernel's range of ephemeral ports (32768 and up by default), so that no
    // outgoing connection of a test running beside this one takes the port before the
    // server binds it; the start differs per process and per call.
    constexpr int FIRST = 20000, COUNT = 12000;
    // Seeded on the first call only; later calls continue the sequence, so successive calls try
    // different ports.
    static unsigned next =
        static_cast<unsigned>(getpid()) * 7919u +
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < COUNT; attempt++) {
        next = next * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, hence the shift. With next at 256000,
        // 256000 >> 8 is 1000 and the port is 21000; results stay within 20000 to 31999.
        int port = FIRST + static_cast<int>((next >> 8) % COUNT);
        if (port_bindable(port))
            return port;
    }
    // 0 tells the caller that no attempt found a bindable port.
    return 0;
}

bool port_is_listening(int port) {
    // IPv4 sockets, and IPv6 ones (a dual-stack listener shows only there).
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            unsigned slot = 0, local_port = 0, remote_port = 0, state = 0;
            char local_address[64] = "", remote_address[64] = "";
            // Ports and state are hexadecimal in these tables: a local port field of 1F90 is 8080,
            // and state 0A is a listening socket. The width 63 leaves room for the terminator in
            // the 64-byte buffers.
            if (sscanf(line.c_str(), " %u: %63[0-9A-Fa-f]:%x %63[0-9A-Fa-f]:%x %x", &slot,
                       local_address, &local_port, remote_address, &remote_port, &state) == 6 &&
                static_cast<int>(local_port) == port && state == 0x0A)
                return true;
        }
    }
    return false;
}

ServerProcess::~ServerProcess() {
    stop();
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

bool ServerProcess::start(const std::vector<std::string> &extra_args, int port,
                          const std::string &binary, const std::vector<std::string> &env) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt with port 0 picks a new port. start_once empties the log first, so the
        // message searched for below comes from this attempt.
        if (start_once(extra_args, port ? port : free_port(), binary, env))
            return true;
        // A given port is not retried; a picked one may have been taken meanwhile.
        if (port || log().find("Could not bind server") == std::string::npos)
            return false;
    }
    return false;
}

bool ServerProcess::start_once(const std::vector<std::string> &extra_args, int port,
                               const std::string &binary, const std::vector<std::string> &env) {
    // A server still running from an earlier start is ended first, since pid_ can track only one
    // child. The log path is reused, and opening it with O_TRUNC discards the earlier output.
    stop();
    if (log_path_.empty())
        log_path_ = make_log_path();
    port_ = port;
    std::vector<std::string> argv_strings = {binary};
    argv_strings.insert(argv_strings.end(), extra_args.begin(), extra_args.end());
    bool has_port = false;
    for (const auto &arg : extra_args)
        has_port |= (arg == "-p");
    if (!has_port) {
        argv_strings.push_back("-p");
        argv_strings.push_back(std::to_string(port));
    }
    // Prepared before fork for the same reason as in run_program.
    std::vector<std::string> env_strings = child_environment(env, {});
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (log_fd == -1)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(log_fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(log_fd);
    if (pid < 0)
        return false;
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_is_listening(port))
            return true;
        // Notices a child that ended before listening, so a failed start returns at once instead
        // of after the full 20 s.
        int status = wait_for(pid_, 0);
        if (status != -2) {
            exit_status_ = status;
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop();
    return false;
}

bool ServerProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = wait_for(pid_, 0);
    if (status == -2)
        return true;
    // wait_for has reaped the child, so pid_ is cleared here; a stop() after this returns -1, not
    // the saved status.
    exit_status_ = status;
    pid_ = -1;
    return false;
}

int ServerProcess::stop() {
    if (pid_ <= 0)
        return -1;
    exit_status_ = terminate(pid_);
    pid_ = -1;
    return exit_status_;
}

std::string ServerProcess::log() const { return log_path_.empty() ? "" : read_whole(log_path_); }

StdioServer::~StdioServer() {
    if (fd_ != -1)
        close(fd_);
    // fd_ is closed first because a server waiting for input would otherwise not see end of stream
    // and would use up the whole 10 s.
    if (pid_ > 0) {
        // Closing our end usually lets it finish; a stuck one is ended.
        if (wait_for(pid_, 10000) == -2)
            terminate(pid_);
    }
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

bool StdioServer::start(const std::vector<std::string> &args, const std::string &binary) {
    int pair[2];
    // Close-on-exec keeps the test's end out of this child and of others started later; a stray
    // copy would hold the stream open after the test closes its own.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    log_path_ = make_log_path();
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    std::vector<std::string> argv_strings = {binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv = c_strings(argv_strings);
    pid_t pid = fork();
    if (pid == 0) {
        // One socket serves as both standard input and output, so the test reads and writes
        // through the single descriptor fd().
        dup2(pair[1], 0);
        dup2(pair[1], 1);
        if (log_fd != -1)
            dup2(log_fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Without this close the test would never read end of stream after the server exits.
    close(pair[1]);
    if (log_fd != -1)
        close(log_fd);
    if (pid < 0) {
        close(pair[0]);
        return false;
    }
    pid_ = pid;
    fd_ = pair[0];
    return true;
}

void StdioServer::shutdown_write() {
    // Only the writing direction ends; fd_ stays open, so the test can still read the server's
    // remaining output.
    if (fd_ != -1)
        shutdown(fd_, SHUT_WR);
}

int StdioServer::wait() {
    // Closing comes before waiting so that the server sees end of stream. Output not yet read is
    // lost, and fd() is -1 afterwards.
    if (fd_ != -1) {
        close(fd_);
        fd_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    // Allows 60 s before the child is terminated; a second call finds pid_ cleared and returns -1.
    int status = wait_for(pid_, 60000);
    if (status == -2)
        status = terminate(pid_);
    pid_ = -1;
    return status;
}

std::string StdioServer::log() const { return log_path_.empty() ? "" : read_whole(log_path_); }

} // namespace corvane_test
