// copy_fixture: end-to-end copies with the real programs, for the client's tests and for
// anyone who wants to run the same cases over another transport or with other options.
//
//   corvane_test::TempTree ws;                       // temp dir, removed at the end
//   copy_test::make_real_tree(ws.path("src"), 100 << 20);
//   copy_test::Receiver tcp = copy_test::tcp_receiver();      // or a TLS/SSH one
//   copy_test::CopyResult r = copy_test::run_copy(tcp, ws.root(), "src", ws.path("dst"),
//                                                 {"-s", "-c", "3"});
//   EXPECT_EQ(r.status, 0) << r.err;
//   EXPECT_EQ(copy_test::tree_diff(ws.path("src"), ws.path("dst/src"), true), "");
//
// run_copy starts a receiver for each copy (a corvane-server on a free port unless the
// Receiver says otherwise), runs corvane in the given working directory with the source
// as given (so the receiver stores it beneath dst under that relative path), stops the
// receiver by its pid and hands back both programs' output.
#pragma once

#include "support/temp_tree.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace copy_test {

// How a copy reaches its receiver.
struct Receiver {
    std::string name = "tcp";
    // Extra arguments of corvane-server (before "-p <port>").
    std::vector<std::string> server_args;
    // Extra arguments of corvane (e.g. --tls --cert ... --ca ...), put first.
    std::vector<std::string> client_args;
    // Extra environment of corvane ("NAME=value").
    std::vector<std::string> client_env;
    // When set, no server is started: the destination argument is make_dest(dst) (e.g.
    // "root@127.0.0.1:" + dst for SSH), and --server-port is not passed.
    std::function<std::string(const std::string &dst)> make_dest;
};

// A corvane-server listening on a free port of 127.0.0.1, reached over plain TCP.
Receiver tcp_receiver();

struct CopyOptions {
    // Run corvane as the unprivileged user nobody (when the tests run as root), so that
    // unreadable files and directories really are unreadable to it.
    bool unprivileged = false;
    int timeout_seconds = 300;
    // When not empty, corvane runs under "prlimit <limit> --" (e.g. "--as=134217728").
    std::string prlimit;
};

// True when files made unreadable (mode 0) really are unreadable to an unprivileged
// run: the tests do not run as root, or setpriv can drop root's privileges.
bool can_make_unreadable();

struct CopyResult {
    int status = -1;        // corvane's exit status (128 + signal when killed)
    std::string out;        // corvane's standard output
    std::string err;        // corvane's standard error
    std::string server_log; // the receiver's standard error ("" without a server)
};

// Runs "corvane <receiver.client_args> <args> [--server-port P] <src> <dst>" in cwd.
CopyResult run_copy(const Receiver &receiver, const std::string &cwd, const std::string &src,
                    const std::string &dst, const std::vector<std::string> &args,
                    const CopyOptions &options = {});

// Runs corvane with exactly args (no receiver), in cwd when it is not empty.
CopyResult run_client(const std::vector<std::string> &args, const std::string &cwd = "",
                      const std::vector<std::string> &env = {},
                      const std::vector<std::string> &unset_env = {});

// Writes size bytes of a deterministic pattern (distinct in every 64 KiB block, so a
// misplaced block is noticed, yet compressible enough for high zstd levels).
void write_pattern_file(const std::string &path, uint64_t size, unsigned seed);
void write_text(const std::string &path, const std::string &content);
std::string read_text(const std::string &path);

// A tree like a real one below root: nested directories, empty files, names with
// blanks and UTF-8, files of assorted sizes and modes with past modification times,
// and one file of large_size bytes (none when 0).
void make_real_tree(const std::string &root, uint64_t large_size);

// The directory holding "src", a make_real_tree(<dir>/src, large_size) that every test
// process of a build shares: the first process that asks builds it below cache_dir
// (under a lock, so that the others wait for it), and later ones, also of later runs,
// reuse it while make_real_tree still makes the same tree. Tests must only read it.
// "" after printing why it could not be made.
std::string shared_real_tree(const std::string &cache_dir, uint64_t large_size);

// Relative paths of the regular files and symbolic links below root, sorted.
std::vector<std::string> list_files(const std::string &root);

// Empty when a holds files and the regular files below a and below b are the same set
// with the same bytes (and, with metadata, the same permission bits and modification time to the
// nanosecond); otherwise a description of the first difference.
std::string tree_diff(const std::string &a, const std::string &b, bool metadata);

} // namespace copy_test
