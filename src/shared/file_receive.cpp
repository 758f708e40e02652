// Receiving the plain file message and decoding content blocks into sinks.
#include "shared/file_receive.h"

#include "shared/beneath.h"
#include "shared/config.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/removal.h"
#include "shared/saving_thread.h"
#include "shared/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Pieces in which a received block is read.
constexpr size_t RECEIVE_PIECE_SIZE = 1048576;

struct DecoderDeleter {
    void operator()(FrameDecoder *d) const { frame_decoder_destroy(d); }
};

// Writes what it is given to a FileWriter, until a write fails.
class WriterSink : public ByteSink {
  public:
    explicit WriterSink(FileWriter *writer) : writer_(writer) {}
    ~WriterSink() override { file_writer_abort(writer_); }
    WriterSink(const WriterSink &) = delete;
    WriterSink &operator=(const WriterSink &) = delete;
    void put(const uint8_t *bytes, size_t size) override {
        if (writer_ && !file_writer_write(writer_, bytes, size)) {
            file_writer_abort(writer_);
            writer_ = nullptr;
        }
    }
    // Puts the file in place with metadata; false when nothing was to be stored, a
    // write failed or the commit did.
    bool commit(const FileMetadata *metadata) {
        FileWriter *writer = writer_;
        writer_ = nullptr; // commit releases it
        return writer && file_writer_commit(writer, metadata);
    }

  private:
    FileWriter *writer_;
};

} // namespace

// A received path string. *clean is false when its bytes hold a zero byte; the string
// is then cut at the first one. Null when the read failed or memory ran out.
char *receive_path(int fd, bool *clean) {
    *clean = true;
    DataPtr bytes(receive_data_max(fd, PROTOCOL_STRING_MAX, "path"));
    if (!bytes)
        return nullptr;
    auto *path = static_cast<char *>(std::malloc(bytes->size + 1));
    if (!path)
        return nullptr;
    if (bytes->size)
        std::memcpy(path, bytes->data, bytes->size);
    path[bytes->size] = '\0';
    *clean = std::strlen(path) == bytes->size;
    return path;
}

// [metadata] after the path of a file message, into file. False when the read failed.
bool receive_file_metadata(const Config *config, int fd, File *file) {
    if (!config_file_metadata(config))
        return true;
    int ok = 1;
    file->metadata = metadata_receive(fd, &ok);
    if (file->metadata && !config->use_metadata)
        file->metadata->mode_only = true; // a 1.4.0 session without -M
    return ok != 0;
}

// The content block of a file message into file: in memory up to
// RECEIVE_MEMORY_LIMIT bytes, in an unnamed temporary file beyond that.
ReceiveResult receive_content(const Config *config, int fd, File *file, size_t memory_limit) {
    SpillSink sink(config->receive_root_directory, memory_limit, file->path);
    ReceiveResult result = file_receive_block(fd, config->use_compression, &sink);
    if (result == RECEIVE_OK && !sink.take(file))
        return RECEIVE_UNDECODED;
    return result;
}

int file_open_spill(const char *root_directory) {
    constexpr int flags = O_TMPFILE | O_RDWR | O_CLOEXEC;
    if (root_directory) {
        UniqueFd root(beneath_open_root(root_directory, false));
        if (root.ok()) {
            int fd = openat(root.get(), ".", flags, 0600);
            if (fd >= 0)
                return fd;
        }
    }
    const char *tmp = std::getenv("TMPDIR");
    int fd = tmp && *tmp ? open(tmp, flags, 0600) : -1;
    if (fd < 0)
        fd = open("/tmp", flags, 0600);
    if (fd < 0)
        log_message(LOG_LEVEL_ERROR, "Could not create a temporary file for received content: %s",
                    std::strerror(errno));
    return fd;
}

void SpillSink::write_failed() const {
    log_message(LOG_LEVEL_ERROR, "Could not write received content to a temporary file: %s: %s",
                path_ ? path_ : "(unnamed)", std::strerror(errno));
}

SpillSink::~SpillSink() {
    if (fd_ >= 0)
        close(fd_);
}

bool SpillSink::spill() {
    fd_ = file_open_spill(root_);
    if (fd_ < 0)
        return false;
    DataPtr held(memory_.take());
    if (!held || !write_all(fd_, held->data, held->size)) {
        write_failed();
        return false;
    }
    return true;
}

void SpillSink::put(const uint8_t *bytes, size_t size) {
    if (!ok_ || size == 0)
        return;
    if (fd_ < 0 && size > limit_ - std::min<uint64_t>(size_, limit_))
        ok_ = spill();
    if (ok_ && fd_ >= 0 && !write_all(fd_, bytes, size)) {
        write_failed();
        ok_ = false;
    }
    if (ok_ && fd_ < 0) {
        memory_.put(bytes, size);
        ok_ = memory_.ok();
    }
    size_ += size;
}

bool SpillSink::take(File *file) {
    if (!ok_)
        return false;
    if (fd_ >= 0) {
        file_content_set_descriptor(file, fd_, size_); // the File owns the descriptor now
        file->size = size_;
        fd_ = -1;
        return true;
    }
    Data *content = memory_.take();
    if (!content)
        return false;
    file->size = content->size;
    file_content_set_memory(file, content); // the File owns its content now
    return true;
}

ReceiveResult file_receive_block(int file_descriptor, bool compressed, ByteSink *sink) {
    uint8_t size_bytes[8];
    if (!receive_n_data(file_descriptor, size_bytes, sizeof size_bytes))
        return RECEIVE_BROKEN;
    uint64_t size = data_load_u64(size_bytes);
    std::unique_ptr<FrameDecoder, DecoderDeleter> decoder;
    if (compressed) {
        decoder.reset(frame_decoder_create());
        if (!decoder)
            return RECEIVE_BROKEN; // the block stays unread
    } else {
        sink->expect(size);
    }
    size_t piece_size = size < RECEIVE_PIECE_SIZE ? static_cast<size_t>(size) : RECEIVE_PIECE_SIZE;
    std::unique_ptr<uint8_t, FreeDeleter> piece(
        static_cast<uint8_t *>(std::malloc(piece_size ? piece_size : 1)));
    if (!piece) {
        std::perror("Could not allocate memory for file data");
        return RECEIVE_BROKEN;
    }
    bool decoded = true;
    for (uint64_t received = 0; received < size;) {
        size_t n = size - received < piece_size ? static_cast<size_t>(size - received) : piece_size;
        uint8_t *into = compressed ? nullptr : sink->landing(&n);
        if (!into)
            into = piece.get();
        if (!receive_n_data(file_descriptor, into, n))
            return RECEIVE_BROKEN;
        received += n;
        if (sink->refused())
            continue; // the rest is only read, so that the stream stays in step
        if (!compressed)
            sink->put(into, n);
        else if (decoded)
            decoded = frame_decoder_feed(decoder.get(), piece.get(), n, sink);
    }
    if (compressed && decoded && !sink->refused())
        decoded = frame_decoder_finish(decoder.get(), sink);
    return decoded ? RECEIVE_OK : RECEIVE_UNDECODED;
}

File *file_receive_head(const Config *config, int file_descriptor, bool *path_clean) {
    CharPtr path(receive_path(file_descriptor, path_clean));
    if (!path)
        return nullptr;
    FilePtr file(file_create(path.get()));
    if (!file)
        return nullptr;
    path.reset();
    if (!receive_file_metadata(config, file_descriptor, file.get()))
        return nullptr;
    return file.release(); // the caller owns the record
}

ReceiveResult file_receive_to_disk(const Config *config, int file_descriptor,
                                   const char *root_directory, bool *saved, SavedPaths *saved_paths,
                                   SaveStrategy *strategy) {
    *saved = false;
    bool path_clean = true;
    FilePtr head(file_receive_head(config, file_descriptor, &path_clean));
    if (!head)
        return RECEIVE_BROKEN;
    if (!root_directory) {
        DiscardSink sink;
        return file_receive_block(file_descriptor, config->use_compression, &sink);
    }
    WriterSink sink(file_writer_open_beneath(root_directory, head->path, path_clean, strategy));
    SavingSink saving(&sink, saving_thread_pays(conn_of(file_descriptor)));
    ReceiveResult result = file_receive_block(file_descriptor, config->use_compression, &saving);
    saving.finish();
    if (result == RECEIVE_OK)
        *saved = sink.commit(head->metadata);
    if (*saved)
        saved_paths_add(saved_paths, head->path);
    return result;
}

File *receive_whole_file(int fd, const Config *config, const char *path) {
    FilePtr file(file_create(path));
    if (!file || !receive_file_metadata(config, fd, file.get()) ||
        receive_content(config, fd, file.get(), RECEIVE_MEMORY_LIMIT) != RECEIVE_OK) {
        (void)send_status(fd, STATUS_ERROR);
        return nullptr;
    }
    return file.release(); // the caller owns the record
}
