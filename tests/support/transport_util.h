// transport_util: helpers of the transport tests: programs in the background, waiting
// for a port, and sample trees.
#pragma once

#include "support/temp_tree.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace transport_test {

// A program running in the background, its standard error going to a file, with the
// environment changes env ("NAME=value" replaces or adds NAME). It is ended with SIGTERM
// (by its pid) when the object ends, unless waited for before.
class Background {
  public:
    Background(const std::vector<std::string> &argv, const std::string &err_path,
               const std::vector<std::string> &env = {});
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits; returns the status as corvane_test::run_program reports it.
    int stop();
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::string err_path_;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms);

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
// Bytes of a deterministic pseudo-random pattern.
std::string pattern_bytes(size_t size, unsigned seed);

// Fills root with a small tree of nested directories, an empty file, names with blanks,
// small files and one file of large_size bytes.
void make_sample_tree(const std::string &root, size_t large_size, unsigned seed);

} // namespace transport_test
