// The basis side of a delta transfer: the signature written from the old copy, and the
// rebuild of new content from an arriving delta.
#include "shared/delta_basis.h"

#include "shared/utils.h"

#include <xxhash.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

uint64_t delta_signature_serialized_size(uint64_t old_size, uint32_t block_size) {
    if (old_size == 0 || block_size == 0)
        return 0;
    uint64_t count = (old_size - 1) / block_size + 1;
    if (count > UINT32_MAX)
        return 0;
    return DELTA_SIGNATURE_HEADER_SIZE + count * DELTA_SIGNATURE_BLOCK_SIZE;
}

namespace {

// A large old copy is read and summed by several threads at once, each over stretches of
// whole blocks of its own; the pairs still go out in block order.
constexpr unsigned SIGNATURE_WORKERS = 4;
constexpr size_t SIGNATURE_WORKER_BYTES = size_t{2} << 20;
constexpr uint64_t SIGNATURE_PARALLEL_MIN = uint64_t{16} << 20;

// One stretch: the pairs of count whole blocks from first on, read into buf.
struct SignatureJob {
    uint64_t first = 0;
    uint32_t count = 0;
    bool ok = false;
    std::unique_ptr<uint8_t, FreeDeleter> buf;
    std::unique_ptr<uint8_t, FreeDeleter> pairs;
};

void sign_stretch(int fd, uint64_t old_size, uint32_t block_size, SignatureJob *job) {
    uint64_t start = job->first * block_size;
    uint64_t len = static_cast<uint64_t>(job->count) * block_size;
    if (len > old_size - start)
        len = old_size - start;
    job->ok = pread_full(fd, job->buf.get(), static_cast<size_t>(len), start) ==
              static_cast<ssize_t>(len);
    if (!job->ok)
        return;
    for (uint32_t i = 0; i < job->count; ++i) {
        uint64_t offset = static_cast<uint64_t>(i) * block_size;
        auto n = static_cast<uint32_t>(len - offset < block_size ? len - offset : block_size);
        const uint8_t *block = job->buf.get() + offset;
        data_store_u32(job->pairs.get() + 8 * static_cast<size_t>(i), delta_adler32(block, n));
        data_store_u32(job->pairs.get() + 8 * static_cast<size_t>(i) + 4, delta_xxhash32(block, n));
    }
}

// The pairs of all count blocks to out, computed by the workers; *done tells how many
// went out. False when the copy could not be read, or (with *done 0) when the workers'
// buffers could not be had, which leaves the work to the caller.
bool signature_parallel(int fd, uint64_t old_size, uint32_t block_size, uint32_t count,
                        DeltaSinkBuffer *out, uint32_t *done) {
    *done = 0;
    const auto per_job = static_cast<uint32_t>(SIGNATURE_WORKER_BYTES / block_size);
    SignatureJob jobs[SIGNATURE_WORKERS];
    for (SignatureJob &job : jobs) {
        job.buf.reset(
            static_cast<uint8_t *>(std::malloc(static_cast<size_t>(per_job) * block_size)));
        job.pairs.reset(static_cast<uint8_t *>(std::malloc(static_cast<size_t>(per_job) * 8)));
        if (!job.buf || !job.pairs)
            return false;
    }
    while (*done < count) {
        unsigned used = 0;
        for (uint64_t next = *done; used < SIGNATURE_WORKERS && next < count; ++used) {
            jobs[used].first = next;
            jobs[used].count = static_cast<uint32_t>(std::min<uint64_t>(per_job, count - next));
            next += jobs[used].count;
        }
        std::thread threads[SIGNATURE_WORKERS];
        for (unsigned j = 1; j < used; ++j) {
            try {
                threads[j] = std::thread(sign_stretch, fd, old_size, block_size, &jobs[j]);
            } catch (const std::system_error &) {
                sign_stretch(fd, old_size, block_size, &jobs[j]); // no thread: here, then
            }
        }
        sign_stretch(fd, old_size, block_size, &jobs[0]);
        for (unsigned j = 1; j < used; ++j)
            if (threads[j].joinable())
                threads[j].join();
        for (unsigned j = 0; j < used; ++j) {
            if (!jobs[j].ok)
                return false;
            out->add(jobs[j].pairs.get(), static_cast<size_t>(jobs[j].count) * 8);
            *done += jobs[j].count;
        }
    }
    return true;
}

// The header of a signature of count blocks, to out.
void put_signature_header(DeltaSinkBuffer *out, uint64_t old_size, uint32_t block_size,
                          uint32_t count) {
    uint8_t header[DELTA_SIGNATURE_HEADER_SIZE];
    data_store_u64(header, old_size);
    data_store_u32(header + 8, block_size);
    data_store_u32(header + 12, count);
    out->add(header, sizeof header);
}

void put_signature_pair(DeltaSinkBuffer *out, uint32_t adler, uint32_t xxhash) {
    uint8_t pair[DELTA_SIGNATURE_BLOCK_SIZE];
    data_store_u32(pair, adler);
    data_store_u32(pair + 4, xxhash);
    out->add(pair, sizeof pair);
}

// Whatever could not be read still takes its place in the announced length: zero pairs
// for the blocks from done on.
void pad_signature(DeltaSinkBuffer *out, uint32_t done, uint32_t count) {
    const uint8_t zero[DELTA_SIGNATURE_BLOCK_SIZE] = {};
    for (uint32_t i = done; i < count; ++i)
        out->add(zero, sizeof zero);
}

// The sums of the block under way when blocks span pieces.
struct SpanningBlock {
    XXH32_state_t *state = nullptr;
    uint32_t adler = 1;
    uint64_t have = 0;
};

// Sums one piece, read where the blocks signed so far end: the pair of every block it
// completes goes to out and counts in *done_blocks; a block it leaves unfinished is
// carried in span. A block that lies whole in the piece is summed at once, a larger one
// with the streaming form of both checksums.
void sign_piece(const uint8_t *bytes, size_t left, uint64_t old_size, uint32_t block_size,
                SpanningBlock *span, DeltaSinkBuffer *out, uint32_t *done_blocks) {
    while (left > 0) {
        uint64_t block_len = old_size - static_cast<uint64_t>(*done_blocks) * block_size;
        if (block_len > block_size)
            block_len = block_size;
        if (span->have == 0 && left >= block_len) {
            auto len = static_cast<uint32_t>(block_len);
            put_signature_pair(out, delta_adler32(bytes, len), delta_xxhash32(bytes, len));
            ++*done_blocks;
            bytes += len;
            left -= len;
            continue;
        }
        if (span->have == 0) {
            span->adler = 1;
            (void)XXH32_reset(span->state, 0);
        }
        size_t take =
            block_len - span->have < left ? static_cast<size_t>(block_len - span->have) : left;
        span->adler = delta_adler32_continue(span->adler, bytes, take);
        (void)XXH32_update(span->state, bytes, take);
        span->have += take;
        bytes += take;
        left -= take;
        if (span->have == block_len) {
            put_signature_pair(out, span->adler, XXH32_digest(span->state));
            ++*done_blocks;
            span->have = 0;
        }
    }
}

// The pairs of the blocks, from the first, in one pass over the copy in pieces of whole
// blocks where a block fits a piece; *done_blocks tells how many went out. False when
// the copy could not be read, or the pass could not have its buffers.
bool signature_serial(int fd, uint64_t old_size, uint32_t block_size, DeltaSinkBuffer *out,
                      uint32_t *done_blocks) {
    size_t piece_size = DELTA_PIECE_SIZE;
    if (block_size <= DELTA_PIECE_SIZE)
        piece_size = DELTA_PIECE_SIZE / block_size * block_size;
    if (piece_size > old_size)
        piece_size = static_cast<size_t>(old_size);
    std::unique_ptr<uint8_t, FreeDeleter> piece(static_cast<uint8_t *>(std::malloc(piece_size)));
    std::unique_ptr<XXH32_state_t, decltype(&XXH32_freeState)> state(XXH32_createState(),
                                                                     XXH32_freeState);
    if (!piece || !state)
        return false;
    SpanningBlock span;
    span.state = state.get();
    for (uint64_t pos = 0; pos < old_size;) {
        size_t want =
            old_size - pos < piece_size ? static_cast<size_t>(old_size - pos) : piece_size;
        if (pread_full(fd, piece.get(), want, pos) != static_cast<ssize_t>(want))
            return false;
        sign_piece(piece.get(), want, old_size, block_size, &span, out, done_blocks);
        pos += want;
    }
    return true;
}

} // namespace

bool delta_signature_write(int old_fd, uint64_t old_size, uint32_t block_size, ByteSink *sink) {
    uint64_t total = delta_signature_serialized_size(old_size, block_size);
    if (total == 0 || !sink)
        return false;
    auto count =
        static_cast<uint32_t>((total - DELTA_SIGNATURE_HEADER_SIZE) / DELTA_SIGNATURE_BLOCK_SIZE);
    DeltaSinkBuffer out(sink);
    put_signature_header(&out, old_size, block_size, count);

    uint32_t done_blocks = 0;
    if (old_size >= SIGNATURE_PARALLEL_MIN && block_size <= SIGNATURE_WORKER_BYTES &&
        std::thread::hardware_concurrency() > 1) {
        bool read = signature_parallel(old_fd, old_size, block_size, count, &out, &done_blocks);
        // With nothing sent yet (no buffers for the workers, or the first stretch
        // unreadable) the single pass below does the work and finds the same.
        if (read || done_blocks > 0) {
            pad_signature(&out, done_blocks, count);
            return read;
        }
    }
    bool ok = signature_serial(old_fd, old_size, block_size, &out, &done_blocks);
    pad_signature(&out, done_blocks, count);
    return ok;
}

namespace {
// The refusal of a sound delta whose rebuilt content could not be written.
const char *const REBUILD_NOT_WRITTEN = "the rebuilt content could not be written";
} // namespace

DeltaRebuild::DeltaRebuild(int old_fd, uint64_t old_size, uint32_t block_size,
                           uint64_t expected_size, int out_fd)
    : old_fd_(old_fd), old_size_(old_size), block_size_(block_size), expected_(expected_size),
      out_fd_(out_fd) {
    if (out_fd_ >= 0) {
        out_ = static_cast<uint8_t *>(std::malloc(DELTA_PIECE_SIZE));
        if (!out_) {
            errno = ENOMEM;
            lose_output(); // checked to its end, not written
        }
    }
}

DeltaRebuild::~DeltaRebuild() { std::free(out_); }

void DeltaRebuild::fail(const char *why) {
    if (stage_ != Stage::FAILED)
        error_ = why;
    stage_ = Stage::FAILED;
}

// Stops writing after a failed write (errno says why) and drops what is pending; the
// delta's instructions are still checked to their end.
void DeltaRebuild::lose_output() {
    if (write_errno_ == 0)
        write_errno_ = errno != 0 ? errno : EIO;
    out_fd_ = -1;
    out_have_ = 0;
    copy_length_ = 0;
}

void DeltaRebuild::begin_instruction() {
    field_have_ = 0;
    stage_ = remaining_instructions_ > 0 ? Stage::TYPE : Stage::DONE;
}

void DeltaRebuild::take_match() {
    uint32_t index = data_load_u32(field_);
    uint32_t offset = data_load_u32(field_ + 4);
    uint32_t length = data_load_u32(field_ + 8);
    // At most (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1: no overflow.
    uint64_t source = static_cast<uint64_t>(index) * block_size_ + offset;
    if (source + length > old_size_)
        return fail("it copies bytes past the end of the old copy");
    if (length > expected_ - written_)
        return fail("it rebuilds more than the announced size");
    written_ += length;
    if (!emit_copy(source, length))
        lose_output();
    --remaining_instructions_;
    begin_instruction();
}

void DeltaRebuild::take_field() {
    if (stage_ == Stage::HEADER) {
        if (data_load_u64(field_) != expected_)
            return fail("it rebuilds another size than the announced one");
        remaining_instructions_ = data_load_u32(field_ + 8);
        begin_instruction();
        return;
    }
    if (stage_ == Stage::MATCH)
        return take_match();
    uint32_t length = data_load_u32(field_);
    if (length > expected_ - written_)
        return fail("it rebuilds more than the announced size");
    written_ += length;
    literal_left_ = length;
    field_have_ = 0;
    stage_ = Stage::LITERAL;
    if (length == 0) {
        --remaining_instructions_;
        begin_instruction();
    }
}

void DeltaRebuild::put(const uint8_t *bytes, size_t size) {
    while (size > 0) {
        switch (stage_) {
        case Stage::DONE:
        case Stage::FAILED:
            return; // bytes after the last instruction, or after a refusal, are ignored
        case Stage::HEADER:
        case Stage::MATCH:
        case Stage::LITERAL_HEADER: {
            size_t need = stage_ == Stage::HEADER  ? DELTA_HEADER_SIZE
                          : stage_ == Stage::MATCH ? DELTA_MATCH_SIZE - 1
                                                   : DELTA_LITERAL_HEADER_SIZE - 1;
            size_t take = need - field_have_ < size ? need - field_have_ : size;
            std::memcpy(field_ + field_have_, bytes, take);
            field_have_ += take;
            bytes += take;
            size -= take;
            if (field_have_ == need)
                take_field(); // a refusal there ends the stream at the next byte
            break;
        }
        case Stage::TYPE: {
            uint8_t type = *bytes++;
            --size;
            field_have_ = 0;
            if (type == DELTA_INSTR_BLOCK_MATCH)
                stage_ = Stage::MATCH;
            else if (type == DELTA_INSTR_LITERAL)
                stage_ = Stage::LITERAL_HEADER;
            else
                return fail("it holds an unknown instruction");
            break;
        }
        case Stage::LITERAL: {
            size_t take = literal_left_ < size ? literal_left_ : size;
            if (!emit(bytes, take))
                lose_output();
            literal_left_ -= static_cast<uint32_t>(take);
            bytes += take;
            size -= take;
            if (literal_left_ == 0) {
                --remaining_instructions_;
                begin_instruction();
            }
            break;
        }
        }
    }
}

bool DeltaRebuild::finish() {
    if (stage_ == Stage::FAILED)
        return false;
    if (stage_ != Stage::DONE) {
        fail("it ends before its last instruction");
        return false;
    }
    if (written_ != expected_) {
        fail("its lengths do not add up to the announced size");
        return false;
    }
    if (!flush_copy() || !flush_out())
        lose_output();
    if (write_errno_ != 0) {
        fail(REBUILD_NOT_WRITTEN);
        return false;
    }
    return true;
}

int DeltaRebuild::write_error() const { return error_ == REBUILD_NOT_WRITTEN ? write_errno_ : 0; }

bool DeltaRebuild::emit(const uint8_t *bytes, size_t size) {
    if (out_fd_ < 0)
        return true;
    if (!flush_copy())
        return false;
    while (size > 0) {
        size_t take = DELTA_PIECE_SIZE - out_have_ < size ? DELTA_PIECE_SIZE - out_have_ : size;
        std::memcpy(out_ + out_have_, bytes, take);
        out_have_ += take;
        bytes += take;
        size -= take;
        if (out_have_ == DELTA_PIECE_SIZE && !flush_out())
            return false;
    }
    return true;
}

bool DeltaRebuild::emit_copy(uint64_t source, uint64_t length) {
    if (out_fd_ < 0 || length == 0)
        return true;
    if (copy_length_ > 0 && copy_source_ + copy_length_ == source) {
        copy_length_ += length; // the next block of the old copy: one larger copy
        return true;
    }
    if (!flush_copy())
        return false;
    copy_source_ = source;
    copy_length_ = length;
    return true;
}

bool DeltaRebuild::flush_out() {
    if (!write_all(out_fd_, out_, out_have_))
        return false;
    out_have_ = 0;
    return true;
}

bool DeltaRebuild::flush_copy() {
    if (copy_length_ == 0)
        return true;
    if (!flush_out())
        return false;
    uint64_t source = copy_source_;
    uint64_t left = copy_length_;
    copy_length_ = 0;
    // In the kernel first: no copy through this process, and a shared extent where the
    // file system can make one. Where it cannot, the bytes go through the buffer.
    while (left > 0 && in_kernel_) {
        auto off = static_cast<off_t>(source);
        size_t want = left < (size_t{1} << 30) ? static_cast<size_t>(left) : (size_t{1} << 30);
        ssize_t n = copy_file_range(old_fd_, &off, out_fd_, nullptr, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF || errno == EPERM)) {
            in_kernel_ = false; // done with pread and write from here on
            break;
        }
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the old copy shrank
            return false;
        }
        source += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
    }
    while (left > 0) {
        size_t want = left < DELTA_PIECE_SIZE ? static_cast<size_t>(left) : DELTA_PIECE_SIZE;
        ssize_t got = pread_full(old_fd_, out_, want, source);
        if (got != static_cast<ssize_t>(want)) {
            if (got >= 0)
                errno = EIO; // the old copy shrank
            return false;
        }
        out_have_ = want;
        if (!flush_out())
            return false;
        source += want;
        left -= want;
    }
    return true;
}
