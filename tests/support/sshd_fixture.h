// sshd_fixture: a private OpenSSH server for the SSH transport tests. It runs
// /usr/sbin/sshd on a free 127.0.0.1 port with its own host key and one authorized key,
// puts a chosen directory first on the search path of remote commands, and provides an
// "ssh" wrapper that reaches it (own config, key and known-hosts file) and records the
// argument list it was given. sshd is started and stopped by its process id.
#pragma once

#include "support/temp_tree.h"
#include "support/transport_util.h"

#include <memory>
#include <string>
#include <vector>

namespace transport_test {

class SshdFixture {
  public:
    // Starts sshd; remote_bin_dir is put first on the remote PATH. False with *error set.
    bool start(const std::string &remote_bin_dir, std::string *error);
    // Stops sshd (SIGTERM to its pid, then waits for it).
    void stop();
    ~SshdFixture() { stop(); }

    int port() const { return port_; }
    // Directory holding the "ssh" wrapper; put it first on the client's PATH.
    std::string wrapper_dir() const { return dir_.path("wrap"); }
    // The argument lists the wrapper was started with, one per call, without argv[0].
    std::vector<std::vector<std::string>> recorded_args() const;
    std::string sshd_log() const { return read_file(dir_.path("sshd.log")); }
    const std::string &path() const { return dir_.root(); }

  private:
    corvane_test::TempTree dir_;
    std::unique_ptr<Background> sshd_;
    int port_ = -1;
};

} // namespace transport_test
