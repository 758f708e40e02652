// transport_util: helpers of the transport tests: programs in the background, sample
// trees, and the older names of the shared temporary directory, program runner,
// free-port finder and tree comparison.
#pragma once

#include "support/temp_tree.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace transport_test {

// The older name of corvane_test::TempTree.
using TempDir = corvane_test::TempTree;

struct RunResult {
    int status = -1; // exit status, or 128 + signal number
    std::string out; // standard output
    std::string err; // standard error
};

// Environment changes for a child: "NAME=value" replaces or adds NAME.
using EnvChanges = std::vector<std::string>;

// corvane_test::run_program with only environment changes: runs argv[0] (a path, or a
// name looked up in PATH of the changed environment) to its end with an empty standard
// input, and returns what it printed.
RunResult run_program(const std::vector<std::string> &argv, const EnvChanges &env = {});

// A program running in the background, its standard error going to a file. It is
// ended with SIGTERM (by its pid) when the object ends, unless waited for before.
class Background {
  public:
    Background(const std::vector<std::string> &argv, const std::string &err_path,
               const EnvChanges &env = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits; returns the status as run_program reports it.
    int stop();
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::string err_path_;
};

// corvane_test::free_port: a TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_tcp_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms);

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// Bytes of a deterministic pseudo-random pattern.
std::string pattern_bytes(size_t size, unsigned seed);

// Fills root with a small tree of nested directories, an empty file, names with blanks,
// small files and one file of large_size bytes.
void make_sample_tree(const std::string &root, size_t large_size, unsigned seed);
// copy_test::tree_diff without metadata: empty when every file below a also exists below
// b with the same bytes (and the other way round), and a holds files at all; else a
// description of the first difference.
std::string tree_diff(const std::string &a, const std::string &b);

} // namespace transport_test
