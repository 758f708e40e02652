// fuzz_util: helpers shared by the fuzz targets: a cursor that splits the fuzzer's bytes
// into parameters, temporary directory trees with snapshots for "nothing outside was
// touched" checks, and a feeder thread that plays the peer of a stream.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace fuzz {

// Aborts with a message; a fuzz target's way of reporting a wrong result.
[[noreturn]] void fail(const char *what, const std::string &detail = "");

#define FUZZ_CHECK(cond, detail)                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::fuzz::fail(#cond, (detail));                                                         \
    } while (0)

// Takes parameters off the front of the input; past its end every read yields 0.
struct Input {
    const uint8_t *pos;
    size_t remaining;

    uint8_t u8();
    uint32_t u32();
    // Up to n bytes (fewer at the end of the input).
    size_t take(size_t n, const uint8_t **out);
};

// One-time setup of every target: SIGPIPE ignored, log threshold at errors only (debug
// with FUZZ_LOG_DEBUG set).
void init_once();

// A fresh directory under /dev/shm (or /tmp), removed with everything beneath it when the object
// ends.
class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string sub(const std::string &rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// The receiving side's test tree: a receive root two levels below the tree's top (so a
// path that climbs out of it still lands inside the tree), holding old copies with the
// modification second OLD_MTIME: old.bin (20000 bytes, pattern_content(20000, 1)),
// small.txt ("hello") and sub/inner.bin (pattern_content(40000, 2)); beside it files of
// the tree's own: outside/secret, outside/dir/x and d1/beside.
inline constexpr const char *RECEIVER_ROOT = "d1/d2/root";
inline constexpr long OLD_MTIME = 1700000000;
bool build_receiver_tree(const TempTree &tree);
// size deterministic pseudo-random bytes.
std::string pattern_content(size_t size, unsigned seed);

// Number of descriptors open in this process (a target compares it before and after an
// input to catch a descriptor that the code under test never closes).
int count_open_fds();
// Fails when the process has another number of descriptors open than before.
void check_fds(int before, const char *what);

// Removes path and everything beneath it without following symbolic links.
void remove_tree(const std::string &path);
bool write_file(const std::string &path, const std::string &content);
bool make_dirs(const std::string &path);

// Every entry beneath dir by relative path, with its type, mode and content (file bytes
// and, with with_mtime, modification second; link target), skipping the subtree named
// skip (relative to dir; empty skips nothing).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::string &dir, const std::string &skip = "", bool with_mtime = true);
// Names the first difference of two snapshots, or "" when they are equal.
std::string snapshot_diff(const Snapshot &before, const Snapshot &after);

// Plays the peer of one stream connection: a thread writes the bytes into one end of a
// socket pair, then half-closes it, and reads (and drops) everything the other side
// sends until that side is closed. fd() is the end the code under test uses.
class StreamFeeder {
  public:
    StreamFeeder(const uint8_t *data, size_t size);
    ~StreamFeeder();
    StreamFeeder(const StreamFeeder &) = delete;
    StreamFeeder &operator=(const StreamFeeder &) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int fd() const { return fds_[0]; }
    // Closes the tested end (after io_release) and waits for the peer thread.
    void finish();

  private:
    void run();
    int fds_[2] = {-1, -1};
    const uint8_t *data_;
    size_t size_;
    std::thread thread_;
    bool masked_ = false;
    sigset_t saved_mask_;
};

// Serves one connection whose client bytes are data, like the server's handler: the
// handshake, then the receive loop or (when the handshake asks for threads, or when
// threads is 1; threads 0 never) the receiving pipeline, saving beneath root whatever
// root the handshake names. Returns the session's result (0 when FINISHED was answered
// OK), or -2 when the handshake was refused. Fails when a descriptor is left open.
int serve_stream(const uint8_t *data, size_t size, const std::string &root, int threads = -1);

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
