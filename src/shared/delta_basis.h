// delta_basis: the side of a delta transfer that holds the old copy (the basis): the
// signature it sends, written from the file in pieces, and the rebuild of the new content
// from the encoded delta as it arrives. Formats and checksums are those of shared/delta.
#pragma once

#include "shared/data.h"
#include "shared/delta.h"

#include <cstddef>
#include <cstdint>

// Length of the serialized signature of old_size bytes in blocks of block_size, or 0
// when there would be none (a size or block size of 0, or a block count beyond 32 bits).
[[nodiscard]] uint64_t delta_signature_serialized_size(uint64_t old_size, uint32_t block_size);
// Writes the serialized signature of the first old_size bytes of the open file old_fd
// to sink, in pieces, reading the file once. Exactly
// delta_signature_serialized_size bytes go to sink whatever happens: when the file
// cannot be read to old_size (an error, or it shrank), the pairs from there on are
// zero, which no block can match (an Adler-32 is never 0), and the result is false.
[[nodiscard]] bool delta_signature_write(int old_fd, uint64_t old_size, uint32_t block_size,
                                         ByteSink *sink);

// Rebuilds new content from an encoded delta fed in pieces as it arrives (the ByteSink
// side) and the open old copy old_fd of old_size bytes: literal bytes are written to
// out_fd as they come, copied blocks are copied from old_fd by offset (in the kernel
// where it can), so neither the delta nor either content is held. out_fd -1 checks the
// delta without writing anything. The delta must announce expected_size as its
// new_file_size, and is refused as soon as it would rebuild more than that; a refusal
// keeps its reason for error() and ignores the rest of the stream. When the rebuilt
// content cannot be written (a file size limit, a full disk, an old copy that can no
// longer be read), writing stops but the rest of the delta is still checked, so that a
// delta that is sound apart from that failure tells so through write_error().
class DeltaRebuild : public ByteSink {
  public:
    DeltaRebuild(int old_fd, uint64_t old_size, uint32_t block_size, uint64_t expected_size,
                 int out_fd);
    ~DeltaRebuild() override;
    DeltaRebuild(const DeltaRebuild &) = delete;
    DeltaRebuild &operator=(const DeltaRebuild &) = delete;
    void put(const uint8_t *bytes, size_t size) override;
    // After the last piece: true when every announced instruction arrived, they rebuilt
    // exactly expected_size bytes and all of them were written.
    [[nodiscard]] bool finish();
    // Why the delta was refused, or null.
    [[nodiscard]] const char *error() const { return error_; }
    // The error number of the first failed write (or read of the old copy) of a delta
    // whose instructions were otherwise sound, or 0. Set only once finish() has failed.
    [[nodiscard]] int write_error() const;

  private:
    enum class Stage { HEADER, TYPE, MATCH, LITERAL_HEADER, LITERAL, DONE, FAILED };
    void fail(const char *why);
    void lose_output();
    void begin_instruction();
    void take_match();
    // The header, match or literal header in field_ is complete: takes it.
    void take_field();
    bool emit(const uint8_t *bytes, size_t size);
    bool emit_copy(uint64_t source, uint64_t length);
    bool flush_copy();
    bool flush_out();

    int old_fd_;
    uint64_t old_size_;
    uint32_t block_size_;
    uint64_t expected_;
    int out_fd_;
    Stage stage_ = Stage::HEADER;
    uint8_t field_[DELTA_MATCH_SIZE] = {};
    size_t field_have_ = 0;
    uint32_t remaining_instructions_ = 0;
    uint32_t literal_left_ = 0;
    uint64_t written_ = 0;     // bytes of new content accounted for so far
    uint64_t copy_source_ = 0; // a pending copy of old content, merged while contiguous
    uint64_t copy_length_ = 0;
    uint8_t *out_ = nullptr; // pending output, DELTA_PIECE_SIZE bytes
    size_t out_have_ = 0;
    bool in_kernel_ = true; // copy_file_range works between the two files
    const char *error_ = nullptr;
    int write_errno_ = 0; // the first failed write; writing has stopped since
};
