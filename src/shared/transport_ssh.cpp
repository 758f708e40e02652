// The SSH transport: starting ssh with corvane-server --stdio on a socket pair.
#include "shared/transport_ssh.h"

#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Socket buffers of both ends of the pair, so large payloads queue up towards ssh.
constexpr int SSH_SOCKET_BUFFER = 1048576;

// Copies the n bytes at src into a field of field_size bytes; false when they do not fit.
bool copy_field(char *field, size_t field_size, const char *src, size_t n) {
    if (n >= field_size)
        return false;
    std::memcpy(field, src, n);
    field[n] = '\0';
    return true;
}

// Waits for the child pid, retrying when a signal interrupts the wait.
void wait_child(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Descriptions of the errors exec may report, rendered before fork: in the child of a
// multithreaded process only async-signal-safe calls are made, and strerror is not one.
struct ExecErrors {
    static constexpr int CODES[] = {ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP,  ENAMETOOLONG,
                                    E2BIG,  ENOMEM, ETXTBSY, EPERM,   EIO,    EISDIR,
                                    EMFILE, ENFILE, EFAULT,  EINVAL,  ELIBBAD};
    std::string texts[sizeof CODES / sizeof CODES[0]];
    std::string failure; // "exec of <program> failed"
    ExecErrors() {
        for (size_t i = 0; i < sizeof CODES / sizeof CODES[0]; ++i)
            texts[i] = strerror(CODES[i]);
    }
    const char *describe(int errnum) const {
        for (size_t i = 0; i < sizeof CODES / sizeof CODES[0]; ++i)
            if (CODES[i] == errnum)
                return texts[i].c_str();
        return "Unknown error";
    }
};

// Writes "text: description" and a newline to standard error with write(2) only.
void write_error(const char *text, const char *description) {
    struct Piece {
        const char *p;
        size_t n;
    };
    const Piece parts[] = {
        {text, std::strlen(text)}, {": ", 2}, {description, std::strlen(description)}, {"\n", 1}};
    for (const auto &part : parts) {
        ssize_t unused = write(STDERR_FILENO, part.p, part.n);
        (void)unused;
    }
}

// The home directory ssh expands "~" to: the account's, as the password database says.
std::string account_home() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0])
        return found->pw_dir;
    const char *home = getenv("HOME");
    return home ? home : "";
}

// The remote shell and program set by ssh_set_command.
struct SshCommand {
    std::vector<std::string> shell; // empty: "ssh"
    std::string server_path;        // empty: "corvane-server" from the remote PATH
    std::string home_user;          // empty: the remote account's own home
};
SshCommand &ssh_command() {
    static SshCommand command;
    return command;
}

// text as one word for the remote shell: in single quotes, with each "'" as '\''.
// A leading "~/" stays outside the quotes, so that the remote shell expands it.
std::string shell_quote(const std::string &text) {
    std::string prefix;
    std::string rest = text;
    if (rest.rfind("~/", 0) == 0) {
        prefix = "~/";
        rest.erase(0, 2);
    }
    std::string quoted = prefix + "'";
    for (char ch : rest) {
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    return quoted + "'";
}

// The words of the command the remote shell runs (ssh joins them with spaces): the
// server in stdio mode, started in ~user when the destination named one (the user name
// was checked to hold no shell syntax).
std::vector<std::string> remote_command() {
    const SshCommand &command = ssh_command();
    std::vector<std::string> words;
    if (!command.home_user.empty())
        words = {"cd", "~" + command.home_user, "&&", "exec"};
    words.push_back(command.server_path.empty() ? "corvane-server"
                                                : shell_quote(command.server_path));
    words.emplace_back("--stdio");
    return words;
}

// The argument list of the remote shell for the destination. With ssh itself (the
// default, or a command given whose program is ssh): no compression by ssh (-c
// compresses inside the stream), connections shared through a control socket (options
// given in the command come first and so win), the port when it is not ssh's default;
// then the target and the remote command.
std::vector<std::string> ssh_arguments(const RemoteDest &dest, int port) {
    std::string target =
        dest.user[0] ? std::string(dest.user) + "@" + dest.host : std::string(dest.host);
    const SshCommand &command = ssh_command();
    std::vector<std::string> args = command.shell;
    if (args.empty())
        args.emplace_back("ssh");
    std::string program = args[0];
    size_t slash = program.rfind('/');
    if (slash != std::string::npos)
        program.erase(0, slash + 1);
    if (program == "ssh") {
        for (const char *option :
             {"Compression=no", "ControlMaster=auto", "ControlPath=~/.cache/corvane-%r@%h:%p"}) {
            args.emplace_back("-o");
            args.emplace_back(option);
        }
    }
    if (port > 0 && port != 22) {
        args.emplace_back("-p");
        args.push_back(std::to_string(port));
    }
    args.push_back(target);
    for (std::string &word : remote_command())
        args.push_back(std::move(word));
    return args;
}

// Opens the local socket pair with large buffers: *ours stays here, *theirs becomes
// ssh's standard input and output. False after printing why.
bool open_socket_pair(UniqueFd *ours, UniqueFd *theirs) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        perror("socketpair failed");
        return false;
    }
    ours->reset(pair[0]);
    theirs->reset(pair[1]);
    for (int fd : pair) {
        int size = SSH_SOCKET_BUFFER;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return true;
}

// The child's side of the fork: child_end becomes standard input and output, then ssh
// runs. When exec fails it says why and writes one byte to status_fd. Only
// async-signal-safe calls: the parent may have other threads.
[[noreturn]] void exec_ssh(int child_end, int status_fd, char *const argv[],
                           const ExecErrors &exec_errors) {
    // dup2 leaves the copies open across exec; the original closes on exec.
    if (child_end != STDIN_FILENO)
        (void)dup2(child_end, STDIN_FILENO);
    if (child_end != STDOUT_FILENO)
        (void)dup2(child_end, STDOUT_FILENO);
    if (child_end > STDOUT_FILENO)
        close(child_end);
    else
        (void)fcntl(child_end, F_SETFD, 0); // it is standard input or output itself
    execvp(argv[0], argv);
    write_error(exec_errors.failure.c_str(), exec_errors.describe(errno));
    ssize_t unused = write(status_fd, "x", 1);
    (void)unused;
    _exit(1);
}

// Forks and runs ssh on theirs (closed here afterwards); ours is closed in the child.
// The pid of ssh, or -1 after printing why (including an exec that failed: the child
// is then waited for).
pid_t start_ssh(UniqueFd &ours, UniqueFd &theirs, char *const argv[],
                const ExecErrors &exec_errors) {
    // Both pipe ends close on exec: a successful exec closes the write end, and
    // connections started by other threads never inherit them.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        perror("pipe failed");
        return -1;
    }
    UniqueFd status_read(status_pipe[0]);
    UniqueFd status_write(status_pipe[1]);

    pid_t pid = fork();
    if (pid < 0) {
        perror("fork failed");
        return -1;
    }
    if (pid == 0) {
        close(ours.get());
        close(status_read.get());
        exec_ssh(theirs.get(), status_write.get(), argv, exec_errors);
    }

    theirs.reset();
    status_write.reset();
    // End of file: the exec succeeded; one byte: the child failed to exec.
    char byte = 0;
    ssize_t got;
    while ((got = read(status_read.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    status_read.reset();
    if (got == 1) {
        ours.reset();
        wait_child(pid);
        fputs("Error: could not launch 'corvane-server --stdio' on remote\n", stderr);
        return -1;
    }
    return pid;
}

} // namespace

int parse_remote_dest(const char *dest, RemoteDest *r) {
    if (!dest || !r)
        return -1;
    const char *colon = std::strchr(dest, ':');
    if (!colon)
        return -1;
    const char *path = colon + 1;
    if (!copy_field(r->remote_path, sizeof r->remote_path, path, std::strlen(path)))
        return -1;
    const void *at_found = std::memchr(dest, '@', static_cast<size_t>(colon - dest));
    const char *at = static_cast<const char *>(at_found);
    if (at) {
        if (!copy_field(r->user, sizeof r->user, dest, static_cast<size_t>(at - dest)))
            return -1;
        if (!copy_field(r->host, sizeof r->host, at + 1, static_cast<size_t>(colon - at - 1)))
            return -1;
    } else {
        r->user[0] = '\0';
        if (!copy_field(r->host, sizeof r->host, dest, static_cast<size_t>(colon - dest)))
            return -1;
    }
    // The target is handed to ssh as an argument of its own: one that begins with "-"
    // would be read as an option.
    const char first = r->user[0] ? r->user[0] : r->host[0];
    if (first == '-')
        return -1;
    return 0;
}

bool ssh_prepare_control_dir(const char *home) {
    if (!home || !home[0])
        return false;
    std::string dir = std::string(home) + "/.cache";
    if (mkdir(dir.c_str(), 0700) == 0)
        return true;
    struct stat st {};
    return errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Client *client_connect_ssh(const char *destination, int port) {
    RemoteDest dest;
    if (parse_remote_dest(destination, &dest) != 0) {
        fprintf(stderr, "Invalid remote destination: %s\n", destination ? destination : "");
        return nullptr;
    }

    // Everything the child needs is prepared here: between fork and exec it only
    // duplicates and closes descriptors and calls exec.
    std::vector<std::string> args;
    std::vector<char *> argv;
    std::unique_ptr<ExecErrors> exec_errors;
    try {
        args = ssh_arguments(dest, port);
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        exec_errors = std::make_unique<ExecErrors>();
        exec_errors->failure = "exec of " + args[0] + " failed";
        // ssh refuses to start when the directory of its control socket is missing; a
        // fresh account has no ~/.cache yet. When it cannot be made, ssh says so itself.
        (void)ssh_prepare_control_dir(account_home().c_str());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }

    UniqueFd ours;
    UniqueFd theirs;
    if (!open_socket_pair(&ours, &theirs))
        return nullptr;
    pid_t pid = start_ssh(ours, theirs, argv.data(), *exec_errors);
    if (pid < 0)
        return nullptr;

    auto *client = new (std::nothrow) Client{};
    if (!client) {
        ours.reset();
        wait_child(pid);
        return nullptr;
    }
    // The connection's record, buffered, as on every connection of the transports.
    (void)conn_open(ours.get(), ours.get(), ours.get());
    client->address.sin_family = AF_UNIX;
    client->address_length = 0;
    client->file_descriptor = ours.release(); // the client owns it from here
    client->ssh_child_pid = pid;
    client->ssl = nullptr;
    client->ssl_ctx = nullptr;
    return client; // ended by client_disconnect, freed by client_delete
}

void ssh_set_command(const std::vector<std::string> &shell, const std::string &server_path,
                     const std::string &home_user) {
    SshCommand &command = ssh_command();
    command.shell = shell;
    command.server_path = server_path;
    command.home_user = home_user;
}

void ssh_explain_failure(Client *client, const char *destination) {
    if (!client || client->ssh_child_pid <= 0)
        return;
    if (client->file_descriptor != -1) {
        io_release(client->file_descriptor);
        close(client->file_descriptor);
        client->file_descriptor = -1;
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(client->ssh_child_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    client->ssh_child_pid = -1;
    // The remote shell's status for a command it could not find, which ssh passes on.
    constexpr int COMMAND_NOT_FOUND = 127;
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != COMMAND_NOT_FOUND)
        return;
    RemoteDest dest;
    const char *host = parse_remote_dest(destination, &dest) == 0 ? dest.host : "the remote host";
    const std::string &path = ssh_command().server_path;
    if (path.empty())
        fprintf(stderr, "Error: corvane-server not found on %s (give --server-path)\n", host);
    else
        fprintf(stderr, "Error: %s not found on %s (check --server-path)\n", path.c_str(), host);
}

void ssh_stdio_enlarge_pipes() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
            (void)fcntl(fd, F_SETPIPE_SZ, SSH_SOCKET_BUFFER);
    }
}
