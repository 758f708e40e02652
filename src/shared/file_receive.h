// file_receive: receiving the plain file message (see file_send.h for its bytes) into
// memory, into a temporary file, or piece by piece to disk, and the content-block decoder
// that hands a message's content to a sink.
//
// Every path received from a peer is resolved beneath the session's receive root
// (shared/beneath): a ".." component or a symbolic link among its directories is
// refused and nothing is created; a link in the last component is never followed, and
// saving replaces the link itself.
#pragma once

#include "shared/compression.h"
#include "shared/data.h"
#include "shared/file.h"
#include "shared/outcome.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

struct Config;

// How receiving one item from the peer ended: the item's Outcome, under the names that
// say what each means for a received item.
using ReceiveResult = Outcome;
// Read whole and decoded.
inline constexpr Outcome RECEIVE_OK = Outcome::DONE;
// Read whole, so the next status follows, but its content did not decode or could not be
// held (logged).
inline constexpr Outcome RECEIVE_UNDECODED = Outcome::FAILED;
// A read failed part-way: the position in the stream is unknown.
inline constexpr Outcome RECEIVE_BROKEN = Outcome::BROKEN;

// Reads one byte block (u64 size, then the bytes) in pieces and hands its bytes to sink,
// as they are or, when compressed, decoded from the one zstd frame they hold. The block
// is read to its end even when its frame does not decode (RECEIVE_UNDECODED).
// RECEIVE_BROKEN when a read failed (or no piece buffer could be had before reading).
[[nodiscard]] ReceiveResult file_receive_block(int file_descriptor, bool compressed,
                                               ByteSink *sink);

// Reads the start of a plain file message: the path, then [metadata]. Returns a new File
// with an empty content, or null when a read failed (or memory ran out). *path_clean is
// false when the path held a zero byte: the File's path is then cut at it and the file
// must not be stored anywhere.
[[nodiscard]] File *file_receive_head(const Config *config, int file_descriptor, bool *path_clean);

// Receives one plain file message (with its path) as the session's flags describe it,
// handing the content to disk piece by piece as it arrives, so a file never has to fit
// in memory; a path with a zero byte is refused (logged).
// root null: the content is decoded and dropped. Returns how the message was read;
// *saved tells whether the file is now in place beneath root. A file that cannot be
// stored (refused path, full disk) is still read to its end. A stored file's path is
// added to saved_paths when it is not null. The file is saved as strategy says (see
// file_writer_open_beneath).
struct SavedPaths;
class SaveStrategy;
[[nodiscard]] ReceiveResult file_receive_to_disk(const Config *config, int file_descriptor,
                                                 const char *root_directory, bool *saved,
                                                 SavedPaths *saved_paths = nullptr,
                                                 SaveStrategy *strategy = nullptr);

// A new unnamed temporary file for received content that is too large to hold in
// memory: in the receive root when it can be resolved (the same file system as the
// targets, so that saving copies in the kernel), else in $TMPDIR or /tmp. -1 after
// printing why. It vanishes when its descriptor is closed.
[[nodiscard]] int file_open_spill(const char *root_directory);

// A sink that holds received content in memory up to memory_limit bytes and moves it to
// an unnamed temporary file (file_open_spill) beyond that, so that a content of any size
// costs at most the limit in memory. take() hands the content to a File.
class SpillSink : public ByteSink {
  public:
    // path names the content in messages (null: none).
    SpillSink(const char *root_directory, size_t memory_limit, const char *path = nullptr)
        : root_(root_directory), limit_(memory_limit), path_(path) {}
    ~SpillSink() override;
    SpillSink(const SpillSink &) = delete;
    SpillSink &operator=(const SpillSink &) = delete;
    // The first buffer follows the announced size, up to the memory limit.
    void expect(uint64_t size) override { memory_.expect(std::min<uint64_t>(size, limit_)); }
    void put(const uint8_t *bytes, size_t size) override;
    [[nodiscard]] bool refused() const override { return !ok_; }
    // Moves what was put into file (its memory or descriptor content); false when the sink
    // failed (memory or the temporary file; logged) and file is left as it was.
    [[nodiscard]] bool take(File *file);

  private:
    bool spill();
    void write_failed() const;
    const char *root_;
    size_t limit_;
    const char *path_;
    DataSink memory_;
    int fd_ = -1;
    uint64_t size_ = 0;
    bool ok_ = true;
};

// A received path string. *clean is false when its bytes hold a zero byte; the string
// is then cut at the first one. Null when the read failed or memory ran out.
[[nodiscard]] char *receive_path(int fd, bool *clean);
// [metadata] after the path of a file message, into file. False when the read failed.
[[nodiscard]] bool receive_file_metadata(const Config *config, int fd, File *file);
// Largest received file content that receive_whole_file holds in memory before it moves
// to a temporary file.
constexpr size_t RECEIVE_MEMORY_LIMIT = size_t{8} << 20;
// The content block of a file message into file's content (its size with it): in memory
// up to memory_limit bytes (SIZE_MAX: always), in an unnamed temporary file beyond that.
// RECEIVE_UNDECODED also when the content could not be held (logged).
[[nodiscard]] ReceiveResult receive_content(const Config *config, int fd, File *file,
                                            size_t memory_limit);

// The rest of a whole file after NEXT: [metadata], then the content block (one zstd
// frame of it with compression). A new File with path check_path, or null after sending
// ERROR.
[[nodiscard]] File *receive_whole_file(int fd, const Config *config, const char *check_path);
