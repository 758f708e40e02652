// server_process: runs the real programs from tests.
//
//   corvane_test::ServerProcess server;            // a listening corvane-server
//   ASSERT_TRUE(server.start({"-v"}));              // "-p <free port>" is added last
//   int port = server.port();                       // on 127.0.0.1
//   ... connect, transfer ...
//   int status = server.stop();                     // SIGTERM to its pid, then wait
//   std::string log = server.log();                 // everything it wrote to stderr
//
//   corvane_test::StdioServer peer;                 // corvane-server --stdio
//   ASSERT_TRUE(peer.start({"-v", "--stdio"}));     // the full argument list
//   send_status(peer.fd(), ...);                    // one end of a socket pair is its
//   int status = peer.wait();                       // stdin and stdout
//
//   corvane_test::ProgramOptions options;         // environment changes, stdin,
//   options.env = {"CORVANE_DEST_DIR=/tmp/x"};    // working directory, time-out
//   corvane_test::ProgramResult r = corvane_test::run_program({CORVANE_BIN, "--help"}, options);
//   r.exit_status, r.out, r.err
//
// Every process is ended by its pid only, and is stopped and reaped by the destructor
// when a test did not do so itself. The server binary defaults to the build's
// corvane-server.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane_test {

// Path of the built corvane-server ("" when this build has none).
const char *server_binary();

struct ProgramOptions {
    std::vector<std::string> env;       // "NAME=value": replaces or adds NAME
    std::vector<std::string> unset_env; // names removed from the environment
    std::string stdin_data;             // written to the program's standard input
    std::string cwd;                    // working directory; empty = the test's
    int timeout_seconds = 300;          // then SIGKILL; exit_status reports it
};

struct ProgramResult {
    int exit_status = -1; // exit status, or 128 + signal number when killed
    bool timed_out = false;
    std::string out; // standard output
    std::string err; // standard error
};

// A wait status as the exit status, 128 + the signal number when the child was killed,
// or -1 otherwise.
int decode_status(int status);

// Runs args[0] (a path, or a name looked up in PATH) with args to its end and returns
// its exit status and output.
ProgramResult run_program(const std::vector<std::string> &args, const ProgramOptions &options = {});

// A program name without "/" looked up in the PATH of env (a child's environment, which
// a test may have changed), as the child's own shell would; other names as they are.
[[nodiscard]] std::string lookup_program(const std::string &name,
                                         const std::vector<std::string> &env);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// True when some socket of this machine listens on TCP port (IPv4 or IPv6), as /proc
// shows.
bool port_is_listening(int port);

// A listening corvane-server on a free port.
class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts binary with extra_args and then "-p <port>" (port 0: a free one, retried if
    // another program takes it first) and waits until it listens. When extra_args hold
    // "-p" themselves nothing is appended and port must name the port they select.
    // False when it ended or did not listen within the time; log() then tells why.
    bool start(const std::vector<std::string> &extra_args = {}, int port = 0,
               const std::string &binary = server_binary(),
               const std::vector<std::string> &env = {});
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running();
    // SIGTERM, then waits for it (SIGKILL after 10 s). Returns its exit status (128 +
    // signal when killed), or -1 when it was not running.
    int stop();
    // Its standard error so far.
    std::string log() const;

  private:
    bool start_once(const std::vector<std::string> &extra_args, int port, const std::string &binary,
                    const std::vector<std::string> &env);
    pid_t pid_ = -1;
    int port_ = 0;
    int exit_status_ = -1;
    std::string log_path_;
};

// corvane-server with one end of a socket pair as its standard input and output.
class StdioServer {
  public:
    StdioServer() = default;
    ~StdioServer();
    StdioServer(const StdioServer &) = delete;
    StdioServer &operator=(const StdioServer &) = delete;

    bool start(const std::vector<std::string> &args = {"--stdio"},
               const std::string &binary = server_binary());
    // The test's end of the socket pair.
    int fd() const { return fd_; }
    // Ends the test's writing direction (the server reads end of stream).
    void shutdown_write();
    // Closes the test's end and waits for the process; returns its exit status.
    int wait();
    pid_t pid() const { return pid_; }
    std::string log() const;

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string log_path_;
};

} // namespace corvane_test
