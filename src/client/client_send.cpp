// The client's sessions: connecting, sending chunks, the incremental and delta exchange, and the
// threaded sending pipeline.
#include "client/client_send.h"

#include "client/progress.h"
#include "client/read_settle.h"
#include "client/report.h"
#include "client/scanner.h"
#include "shared/array_list.h"
#include "shared/check_batch.h"
#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/content_sum.h"
#include "shared/delta.h"
#include "shared/dry_run.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/log.h"
#include "shared/manifest.h"
#include "shared/multiprocessing.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/session_options.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"
#include "shared/tree_entries.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> g_partial{false};
// The version of the last handshake that the server accepted (a static text), or null.
std::atomic<const char *> g_session_version{nullptr};
// Set once a server refused an offer of this process and a session stepped down to an
// older version (the first stream of several does, the others offer what it agreed).
std::atomic<bool> g_offer_stepped_down{false};
// Set when the server refused the session with a reason (no retry follows).
std::atomic<bool> g_session_refused{false};
// Set when the session was ended because an option needs a newer protocol.
std::atomic<bool> g_refused_option{false};

struct CheckBatchDeleter {
    void operator()(CheckBatch *b) const { send_check_batch_destroy(b); }
};
using CheckBatchPtr = std::unique_ptr<CheckBatch, CheckBatchDeleter>;

struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientCloser>;

constexpr double MEBIBYTE = 1048576.0;

// Whether the file can be opened for its content now, as scanned: the loader's
// look at a file whose content is read only while it is sent, so that a file that cannot
// be read is left out before its message starts.
FileOpen file_readable(File *file) {
    UniqueFd in;
    uint64_t size_now = 0;
    return file_open_content(file, "Could not open the file!", &in, &size_now);
}

// The loader's read of a file into memory: file_load_data's result and messages, except
// that a file that cannot be opened is never taken for an empty one.
FileOpen load_file(File *file) {
    FileLoad loaded = file_content_load(file);
    if (loaded == FILE_LOAD_LOADED)
        return FILE_OPEN_OK;
    return loaded == FILE_LOAD_CHANGED ? FILE_OPEN_CHANGED : FILE_OPEN_FAILED;
}

// Opens the content of a file that the loader left on disk, right before its message,
// and keeps it as the file's content. False, after saying why, when the file cannot be
// opened or is shorter than the scan recorded: its message could not carry the announced
// size, so it is left out while nothing of it has been sent.
bool open_for_message(File *file) {
    UniqueFd in;
    uint64_t size_now = 0;
    if (file_open_content(file, "Could not open the file!", &in, &size_now) != FILE_OPEN_OK)
        return false;
    if (size_now < file->size) {
        log_message(LOG_LEVEL_ERROR, "%s changed since the scan: %llu bytes, %llu recorded",
                    file->path, static_cast<unsigned long long>(size_now),
                    static_cast<unsigned long long>(file->size));
        return false;
    }
    file_content_set_descriptor(file, in.release(), size_now);
    return true;
}

// Files above this size are not loaded whole in a plain session (no compression, no
// chunks): their content is read and sent in pieces, in the same bytes as a loaded file.
constexpr uint64_t SEND_STREAM_THRESHOLD = uint64_t{64} << 20;

// What a file left out for a failed read is logged as: the multithreaded session's
// loader says that it goes on without the file.
const char *load_failure_message(const Config *config) {
    return config->use_multithreading ? "Failed to load file data, skipping"
                                      : "Failed to load file data";
}

// The byte budget of one chunk of the session.
uint64_t chunk_budget(const Config *config) {
    return config->chunk_size > 0 ? config->chunk_size : CONFIG_DEFAULT_CHUNK_SIZE;
}

// True when the file is sent from disk as it is read, never loaded whole: with chunks a
// file that does not fit the chunk budget (it travels as a NEXT message of its own),
// with compression a file large enough for the compression workers, otherwise a file
// above SEND_STREAM_THRESHOLD.
bool send_streams(const Config *config, const File *file) {
    if (config->use_sendfile || config->use_incremental)
        return false;
    if (config->use_chunk_serialization)
        return file->size > chunk_budget(config);
    if (config->use_compression)
        return file->size >= COMPRESS_WORKERS_MIN_SIZE;
    return file->size > SEND_STREAM_THRESHOLD;
}

// A compressed payload made before its message: the file opened by path, and either the
// finished frame in a spool or the decision to send it as raw blocks.
struct PreparedPayload {
    std::string path;
    FileOrigin origin{}; // what the scan saw at path
    uint64_t size = 0;
    int level = 0;
    UniqueFd in;
    bool raw = false;
    std::unique_ptr<CompressedSpool> spool;
    bool ok = false;
    // The file before and after it was read, to tell whether the payload is still its
    // content when its message goes out.
    struct stat before {};
    struct stat after {};
};

// Opens the file, decides whether it compresses and, when it does, compresses size bytes
// of it into a spool (in the workers for a large one). False after saying why, unless
// quiet.
bool prepare_payload(PreparedPayload *p, bool quiet) {
    // Ahead of its message (quiet), a file that cannot be opened as scanned is simply not
    // prepared: the message opens it again and says why.
    if (file_open_scanned(p->path.c_str(), p->origin, quiet ? nullptr : "Could not open the file!",
                          &p->in, &p->before) != FILE_OPEN_OK)
        return false;
    p->raw = compress_fd_stores_raw(p->in.get(), p->size, p->level);
    if (!p->raw) {
        int workers = p->size >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
        p->spool.reset(new (std::nothrow) CompressedSpool(p->level, p->size, workers));
        if (!p->spool ||
            !p->spool->put_fd(p->in.get(), p->size, quiet ? nullptr : p->path.c_str()) ||
            !p->spool->finish()) {
            if (!quiet)
                log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
            p->spool.reset(); // its context stays with the thread that compressed
            return false;
        }
    }
    return !quiet || fstat(p->in.get(), &p->after) == 0;
}

bool same_stat(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when a payload made ahead is that of the file about to be sent, whose content
// descriptor was opened now: the same path, size and level, and the same unchanged file
// from before it was read until now.
bool payload_current(const PreparedPayload *p, const File *file, int level) {
    struct stat now {};
    return p->ok && p->path == file->path && p->size == file->size && p->level == level &&
           file->content.kind == FILE_CONTENT_DESCRIPTOR && fstat(file->content.fd, &now) == 0 &&
           same_stat(p->before, p->after) && same_stat(p->after, now);
}

// The rest of the plain file message of a prepared payload: path, metadata, then the
// frame as one byte block. False when a send failed, or when a file sent as raw blocks
// shrank meanwhile (the message is then cut short).
bool send_prepared(const File *file, int fd, bool use_metadata, PreparedPayload *p) {
    FileMessageForm form{true, use_metadata, false, nullptr};
    uint64_t frame_length = p->raw ? raw_frame_size(p->size, p->level) : p->spool->size();
    if (!file_message_send_head(fd, file, form, frame_length))
        return false;
    if (p->raw) {
        ConnectionSink sink(fd);
        if (!raw_frame_write_fd(p->in.get(), p->size, p->level, &sink, file->path) || !sink.ok())
            return false;
    } else if (!p->spool->send_frame(fd)) {
        return false;
    }
    progress_item_bytes(p->size);
    return true;
}

// The plain file message with the content compressed as it is read from disk: one zstd
// frame, made in a CompressedSpool by the compression workers (its length goes before
// it), or, for a content that does not compress, the frame of raw blocks zstd would
// make, sent straight from the file. Nothing is sent when the file cannot be read or
// compressed before its message starts; a file that shrinks while its raw frame is sent
// ends the message with false.
bool send_file_compressed_streamed(const File *file, int fd, bool use_metadata, int level) {
    PreparedPayload p;
    p.path = file->path;
    p.origin = file->origin;
    p.size = file->size;
    p.level = level;
    return prepare_payload(&p, false) && send_prepared(file, fd, use_metadata, &p);
}

// The thread that compresses large payloads for the session thread: the payload of the
// next large file while the current one is sent (quietly: a payload that turns out not to
// be current is made again, with its messages), and the current one when none was made
// ahead. Every payload compressed in workers is made here, so that one context and its
// worker threads serve the session; one job runs at a time.
class CompressAhead {
  public:
    CompressAhead() = default;
    CompressAhead(const CompressAhead &) = delete;
    CompressAhead &operator=(const CompressAhead &) = delete;
    ~CompressAhead() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // Starts making the payload of size bytes of the file at level. False when no job
    // could start (the thread could not be made, or a job is still held): the caller then
    // makes it itself.
    bool start(const File *file, int level, bool quiet) {
        auto job = std::unique_ptr<PreparedPayload>(new (std::nothrow) PreparedPayload);
        if (!job)
            return false;
        try {
            job->path = file->path;
        } catch (...) {
            return false;
        }
        job->origin = file->origin;
        job->size = file->size;
        job->level = level;
        std::lock_guard<std::mutex> lock(mutex_);
        if (job_ || !running())
            return false;
        job_ = std::move(job);
        quiet_ = quiet;
        done_ = false;
        wake_.notify_all();
        return true;
    }

    // Waits for the job started last and hands it over; null when none was started.
    std::unique_ptr<PreparedPayload> wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!job_)
            return nullptr;
        wake_.wait(lock, [this] { return done_; });
        done_ = false;
        return std::move(job_);
    }

  private:
    // True once the thread runs (made on the first job). Called under the lock.
    bool running() {
        if (thread_.joinable())
            return true;
        try {
            thread_ = std::thread([this] { loop(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || (job_ && !done_); });
            if (!job_ || done_)
                return; // stopped with nothing to do
            PreparedPayload *job = job_.get();
            bool quiet = quiet_;
            lock.unlock();
            compression_set_quiet(quiet);
            job->ok = prepare_payload(job, quiet);
            compression_set_quiet(false);
            lock.lock();
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::unique_ptr<PreparedPayload> job_; // started, running or done, until handed over
    bool quiet_ = false;
    bool done_ = false;
    bool stop_ = false;
};

// The look-ahead of a single-threaded compressed session: the compressing thread, and
// the chunk that follows the one being sent (scanned, not yet prepared).
struct Lookahead {
    CompressAhead ahead;
    const Chunk *following = nullptr;
};

// True when the session's large files are compressed ahead of their messages.
bool compress_ahead_applies(const Config *config) {
    return config->use_compression && !config->use_chunk_serialization &&
           !config->use_incremental && !config->use_sendfile;
}

// The next file after items[index] of chunk, or in the following chunk, that is sent as
// a compressed payload streamed from disk; null when none.
const File *next_streamed(const Chunk *chunk, int index, const Lookahead *look,
                          const Config *config) {
    for (int i = index + 1; i < chunk->element_count; i++) {
        const File *file = chunk->items[i];
        if (tree_file_kind(file) == TREE_FILE_REGULAR &&
            file->content.kind != FILE_CONTENT_MEMORY && send_streams(config, file))
            return file;
    }
    if (!look->following)
        return nullptr;
    for (int i = 0; i < look->following->element_count; i++) {
        const File *file = look->following->items[i];
        if (tree_file_kind(file) == TREE_FILE_REGULAR && send_streams(config, file))
            return file;
    }
    return nullptr;
}

// The rest of the NEXT message of a file compressed on the compressing thread: its
// payload made ahead when that is still the file's content, else made now (with today's
// messages on failure). The payload of next (when not null) is started before this one
// goes out.
bool send_compressed_ahead(int fd, const File *file, const Config *config, Lookahead *look,
                           const File *next) {
    int level = config->compression_level;
    std::unique_ptr<PreparedPayload> payload = look->ahead.wait();
    if (payload && !payload_current(payload.get(), file, level))
        payload.reset();
    if (!payload) {
        if (!look->ahead.start(file, level, false))
            return send_file_compressed_streamed(file, fd, config_file_metadata(config), level);
        payload = look->ahead.wait();
        if (!payload || !payload->ok)
            return false;
    }
    if (next)
        (void)look->ahead.start(next, level, true);
    return send_prepared(file, fd, config_file_metadata(config), payload.get());
}

// Sends a file that the loader left on disk as a NEXT message, its content opened now.
// SENT, LEFT_OUT (logged and reported; nothing of it was sent) or FAILED (the session
// cannot go on).
enum class Sent { SENT, LEFT_OUT, FAILED };
Sent send_next_from_disk(int fd, File *file, const Config *config, file_send_fn send_fn,
                         Lookahead *look = nullptr, const File *next = nullptr) {
    if (!open_for_message(file)) {
        log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
        report_file(REPORT_CHANGED, file->path);
        send_mark_partial();
        return Sent::LEFT_OUT;
    }
    bool sent = false;
    if (config->use_compression && look) {
        sent = send_status(fd, STATUS_NEXT) && send_compressed_ahead(fd, file, config, look, next);
    } else if (config->use_compression) {
        sent = send_status(fd, STATUS_NEXT) &&
               send_file_compressed_streamed(file, fd, config_file_metadata(config),
                                             config->compression_level);
    } else {
        FileMessageForm form{true, config_file_metadata(config), send_fn == file_send_sendfile,
                             progress_item_bytes};
        sent = send_status(fd, STATUS_NEXT) && file_message_send(fd, file, form);
    }
    file_content_clear(file); // the descriptor is not held past its message
    return sent ? Sent::SENT : Sent::FAILED;
}

// Sends items[0..count) as one CHUNK payload.
bool send_chunk_payload(int fd, File **items, int count, const Config *config) {
    Chunk part{items, count};
    if (!send_status(fd, STATUS_CHUNK))
        return false;
    DataPtr payload(config->use_compression ? chunk_compress(&part, config->compression_level,
                                                             config_file_metadata(config))
                                            : chunk_serialize(&part, config_file_metadata(config)));
    return payload && send_data(fd, payload.get());
}

// -s: the files that fit the chunk budget travel in CHUNK payloads, each larger one as
// a NEXT message of its own streamed from disk, all in the chunk's order.
int send_chunk_serialized(int fd, Chunk *chunk, const Config *config) {
    if (chunk->element_count > 0) {
        uint64_t bytes = 0;
        for (int i = 0; i < chunk->element_count; i++)
            bytes += chunk->items[i]->size;
        progress_item_begin(chunk->items[0]->path, bytes);
    }
    int run_start = 0;
    bool any_payload = false;
    for (int i = 0; i <= chunk->element_count; i++) {
        // The loader read the files of the payloads; the others it left on disk.
        bool streamed =
            i < chunk->element_count && chunk->items[i]->content.kind == FILE_CONTENT_NONE;
        if (i < chunk->element_count && !streamed)
            continue;
        // A chunk of small files (or an empty one, which a receiver accepts as before)
        // goes out before the large file that ends its run.
        if (i > run_start || (i == chunk->element_count && !any_payload)) {
            if (!send_chunk_payload(fd, chunk->items + run_start, i - run_start, config))
                return -1;
            any_payload = true;
        }
        run_start = i + 1;
        if (!streamed)
            continue;
        Sent sent = send_next_from_disk(fd, chunk->items[i], config, file_send_single_calls);
        if (sent == Sent::FAILED)
            return -1;
        any_payload = any_payload || sent == Sent::SENT;
    }
    for (int i = 0; i < chunk->element_count; i++)
        report_file(REPORT_SENT, chunk->items[i]->path, chunk->items[i]->size);
    progress_item_end(true);
    return 0;
}

} // namespace

const char *send_session_version() { return g_session_version.load(); }

void send_note_session_version(const char *version) { g_session_version.store(version); }

void send_note_offer_stepped_down() { g_offer_stepped_down.store(true); }

void send_mark_partial() { g_partial.store(true); }

bool send_partial() { return g_partial.load(); }

void send_reset_partial() { g_partial.store(false); }

int send_final_status(int result) {
    if (result == 0 && send_partial())
        return SEND_PARTIAL;
    return result;
}

const char *send_option_needing_1_4(const Config *config) {
    if (config->one_file_system)
        return "-x/--one-file-system";
    if (config->use_checksum)
        return "--checksum";
    if (config->use_sparse)
        return "-S/--sparse";
    return nullptr;
}

bool send_option_refused() { return g_refused_option.load(); }

Client *send_connect_transport(const Config *config) {
    Client *raw = nullptr;
    if (config->transport == TRANSPORT_SSH) {
        if (config->use_sendfile) {
            std::fputs("Error: -f/--sendfile is not supported with SSH transport\n", stderr);
            return nullptr;
        }
        raw = client_connect_ssh(config->ssh_destination, config->ssh_port);
        if (!raw)
            return nullptr; // client_connect_ssh has printed why
    } else {
        raw = client_create();
        bool connected = false;
        if (raw) {
            connected =
                config->use_tls
                    ? client_connect_tls(raw, config->server_host.c_str(), config->server_port,
                                         config->tls_cert, config->tls_key, config->tls_ca)
                    : client_connect(raw, config->server_host.c_str(), config->server_port);
        }
        if (!connected) {
            if (raw) {
                client_disconnect(raw); // closes the socket
                client_delete(raw);
            }
            std::fputs(config->use_tls ? "Error: could not connect to server via TLS\n"
                                       : "Error: could not connect to server\n",
                       stderr);
            return nullptr;
        }
    }
    return raw;
}

namespace {

// The transport's connection, for the offers below.
Client *connect_transport(const Config *config) { return send_connect_transport(config); }

} // namespace

Client *send_connect(const Config *config) {
    ClientPtr client(connect_transport(config));
    if (!client)
        return nullptr;
    // A server that does not speak the offered version refuses it with ERROR and ends
    // the connection; the offer is then made once more, one version older, on a new
    // connection, down to 1.2.0.
    int minor = protocol_minor_of(config->version);
    const char *offered = protocol_text_of(minor);
    ConfigAnswer answer =
        config_offer(client->file_descriptor, config, offered, minor > PROTOCOL_MINOR_1_2);
    while (answer == CONFIG_REFUSED && minor > PROTOCOL_MINOR_1_2) {
        const char *older = protocol_text_of(--minor);
        g_offer_stepped_down.store(true);
        log_message(LOG_LEVEL_INFO, "The server refused protocol %s: connecting again with %s",
                    offered, older);
        offered = older;
        client.reset();
        client.reset(connect_transport(config));
        if (!client)
            return nullptr;
        answer = config_offer(client->file_descriptor, config, offered, minor > PROTOCOL_MINOR_1_2);
    }
    if (answer == CONFIG_DENIED)
        g_session_refused.store(true);
    if (answer != CONFIG_ACCEPTED) {
        // A refusal with a reason is the server's own word: nothing about SSH to explain.
        if (config->transport == TRANSPORT_SSH && answer != CONFIG_DENIED)
            ssh_explain_failure(client.get(), config->ssh_destination);
        return nullptr; // config_offer has logged why; the client is closed on return
    }
    partial_note_session(config);
    const char *spoken = config_protocol_text(config);
    if (const char *option = send_option_needing_1_4(config);
        option && !config_protocol_1_4(config)) {
        log_message(LOG_LEVEL_ERROR,
                    "The server speaks protocol %s: %s needs 1.4.0, nothing is sent", spoken,
                    option);
        g_refused_option.store(true);
        return nullptr;
    }
    g_session_version.store(spoken);
    log_message(LOG_LEVEL_DEBUG, "Speaking protocol %s", spoken);
    io_handshake_end(client->file_descriptor);
    // The options the handshake has no place for go first (1.4.0, only when one is set).
    uint32_t options = session_options_of(config);
    if (options != 0 && !session_options_send(client->file_descriptor, options))
        return nullptr;
    return client.release();
}

char *send_manifest_entry(const char *path) {
    if (!path)
        return nullptr;
    return str_dup(path[0] == '/' ? path + 1 : path);
}

namespace {

// -l in a 1.2.0 session: the server speaks nothing newer (an offer stepped down), or the
// user asked for 1.2.0 (the first offer was 1.2.0 and was taken).
void warn_links_passed_over() {
    if (!g_offer_stepped_down.load())
        log_message(LOG_LEVEL_WARNING,
                    "-l needs protocol %s: symbolic links are passed over, since --protocol %s "
                    "was given",
                    PROTOCOL_VERSION_1_3, PROTOCOL_VERSION);
    else
        log_message(LOG_LEVEL_WARNING,
                    "The server speaks protocol %s: symbolic links are "
                    "passed over (-l needs %s)",
                    PROTOCOL_VERSION, PROTOCOL_VERSION_1_3);
}

} // namespace

DirectoryScanner *send_scanner_create(const Config *config, ArrayList *manifest,
                                      uint64_t chunk_size, ArrayList *directory_list) {
    DirectoryScanner *scanner = directory_scanner_create(
        config->send_directory, config_file_metadata(config),
        chunk_size ? chunk_size : config->chunk_size, config->exclude_patterns,
        config->exclude_count, config->include_patterns, config->include_count, config->max_size,
        config->min_size);
    if (scanner && config->use_files_from &&
        !directory_scanner_set_list(scanner, config->files_from)) {
        directory_scanner_destroy(scanner);
        return nullptr;
    }
    if (scanner) {
        directory_scanner_set_manifest(scanner, manifest);
        bool tree = send_tree_records(config);
        // A dry run has no session: it lists links as links when asked to.
        directory_scanner_set_tree(scanner, tree, config->use_links && (tree || config->dry_run),
                                   directory_list);
        directory_scanner_set_never_follow(scanner, config->use_links);
        directory_scanner_set_one_file_system(scanner, config->one_file_system);
        if (!config->use_metadata && !config_protocol_1_4(config) && !config->dry_run)
            directory_scanner_warn_private_files(scanner);
        if (config->use_links && !tree && !config->dry_run)
            warn_links_passed_over();
    }
    return scanner;
}

bool send_tree_records(const Config *config) { return config_protocol_1_3(config); }

int send_directory_metadata(int fd, const ArrayList *directory_list) {
    if (!directory_list)
        return 0;
    // Deepest first: the walk listed parents before their children.
    for (int i = directory_list->size - 1; i >= 0; i--) {
        const auto *record = static_cast<const File *>(directory_list->items[i]);
        if (!tree_metadata_send(fd, record->path, record->metadata))
            return -1;
    }
    return 0;
}

bool send_manifest(int fd, const ArrayList *manifest) {
    if (!send_status(fd, STATUS_MANIFEST) || !send_int(fd, manifest->size))
        return false;
    for (int i = 0; i < manifest->size; i++)
        if (!send_str(fd, static_cast<const char *>(manifest->items[i])))
            return false;
    return true;
}

namespace {

// A server that answers what was never asked cannot be believed about the rest: the
// session ends in failure. Returns -1.
int unasked_answer() {
    log_message(LOG_LEVEL_ERROR,
                "The server sent an answer that was not asked for: ending the session");
    return -1;
}

} // namespace

namespace {

// Whether the session of this process speaks 1.4.0 (after the handshake).
bool session_speaks_1_4() {
    const char *spoken = g_session_version.load();
    return spoken && protocol_minor_of(spoken) >= PROTOCOL_MINOR_1_4;
}

void report_entry(void *, ReceiverReportKind kind, const char *path, const char *reason) {
    if (kind == RECEIVER_REPORT_DELETED)
        report_receiver_deleted(path);
    else
        report_receiver_failed(path, reason);
}

// Reads the receiver's report after its REPORT status into the run's report; *failed
// gets the count of items it could not store.
bool receive_finish_report(int fd, uint64_t *failed) {
    uint64_t deleted = 0;
    if (!receiver_report_receive(fd, ReceiverReportSink{nullptr, report_entry}, &deleted, failed)) {
        log_message(LOG_LEVEL_ERROR, "Could not read the receiver's report");
        return false;
    }
    report_receiver_totals(deleted, *failed);
    return true;
}

} // namespace

int send_finish(Client *client, const ArrayList *manifest, const ArrayList *directory_list) {
    int fd = client->file_descriptor;
    if (manifest && !send_manifest(fd, manifest))
        return -1;
    if (send_directory_metadata(fd, directory_list) != 0)
        return -1;
    // Every answer asked for has been read: anything waiting now was not asked for.
    if (io_input_waiting(fd))
        return unasked_answer();
    Status answer = STATUS_ERROR;
    if (!send_status(fd, STATUS_FINISHED))
        return -1;
    uint64_t failed = 0;
    bool reported = false;
    {
        IoAnswerBound bound(fd);
        if (!receive_status(fd, &answer))
            return -1;
        // A 1.4.0 receiver reports its removals and failures before its answer.
        if (answer == STATUS_REPORT && session_speaks_1_4()) {
            if (!receive_finish_report(fd, &failed) || !receive_status(fd, &answer))
                return -1;
            reported = true;
        }
    }
    if (answer != STATUS_OK) {
        if (reported && failed > 0)
            std::fprintf(stderr, "Error: the receiver could not store %llu %s\n",
                         static_cast<unsigned long long>(failed), failed == 1 ? "item" : "items");
        else
            std::fputs("Error: the receiver could not store some files; its log names them\n",
                       stderr);
        return -1;
    }
    // The server closes the connection after its last answer; more bytes instead mean
    // that the answers read were not those of this session's requests.
    if (io_peer_sent_more(fd))
        return unasked_answer();
    return 0;
}

int send_chunk_tree_records(int fd, Chunk *chunk, const Config *config) {
    // Stable: the records keep their walk order, and so do the files behind them.
    File **end =
        std::stable_partition(chunk->items, chunk->items + chunk->element_count, [](const File *f) {
            return f && tree_file_kind(f) != TREE_FILE_REGULAR;
        });
    int records = static_cast<int>(end - chunk->items);
    for (int i = 0; i < records; i++)
        if (!send_tree_record(fd, chunk->items[i], config))
            return -1;
    return records;
}

bool send_tree_record(int fd, const File *record, const Config *config) {
    if (!tree_file_send(fd, record, config->use_metadata))
        return false;
    if (tree_file_kind(record) == TREE_FILE_SYMLINK)
        report_file(REPORT_SENT, record->path);
    return true;
}

namespace {

// The path of the source below the receive root: without a leading "/"; "" or "." for
// the whole root.
const char *tree_of(const char *send_directory) {
    return send_directory[0] == '/' ? send_directory + 1 : send_directory;
}

bool whole_root(const char *tree) { return tree[0] == '\0' || std::strcmp(tree, ".") == 0; }

} // namespace

char *send_tree_marker(const char *send_directory) {
    if (!send_directory || whole_root(tree_of(send_directory)))
        return nullptr;
    const char *tree = tree_of(send_directory);
    size_t length = std::strlen(tree);
    auto *marker = static_cast<char *>(std::malloc(length + 2));
    if (!marker)
        return nullptr;
    std::memcpy(marker, tree, length);
    marker[length] = '/';
    marker[length + 1] = '\0';
    return marker;
}

bool send_manifest_add_tree(ArrayList *manifest, const char *send_directory) {
    if (!manifest || !send_directory)
        return false;
    if (whole_root(tree_of(send_directory)))
        return true; // the whole receive root is the transferred tree: no marker
    char *marker = send_tree_marker(send_directory);
    if (!marker || !array_list_add(manifest, marker)) {
        std::free(marker);
        return false;
    }
    return true;
}

bool send_manifest_add_scope(ArrayList *manifest, const Config *config, bool *send) {
    *send = true;
    if (!config->use_files_from)
        return send_manifest_add_tree(manifest, config->send_directory);
    // A receiver that reads no markers would remove everything outside the list.
    if (!config_protocol_1_3(config)) {
        *send = false;
        log_message(LOG_LEVEL_WARNING,
                    "The server speaks protocol %s: --delete with --files-from needs 1.3.0, "
                    "nothing is deleted on the receiver",
                    config_protocol_text(config));
        return true;
    }
    // A listed directory beneath another listed one is covered by that one's marker.
    std::vector<std::string> marked;
    try {
        std::set<std::string> listed(config->files_from_directories.begin(),
                                     config->files_from_directories.end());
        for (const std::string &dir : listed) {
            bool covered = false;
            for (size_t slash = dir.find('/'); slash != std::string::npos && !covered;
                 slash = dir.find('/', slash + 1))
                covered = listed.count(dir.substr(0, slash)) != 0;
            if (!covered)
                marked.push_back(dir);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (marked.empty()) {
        *send = false; // no listed directory: nothing of the list can hold extras
        return true;
    }
    if (marked.size() > MANIFEST_MAX_MARKERS) {
        *send = false;
        log_message(LOG_LEVEL_WARNING,
                    "--files-from lists more than %zu directories: nothing is deleted on the "
                    "receiver",
                    MANIFEST_MAX_MARKERS);
        return true;
    }
    if (!manifest || !config->send_directory)
        return false;
    const char *tree = tree_of(config->send_directory);
    for (const std::string &dir : marked) {
        std::string marker;
        try {
            marker = whole_root(tree) ? dir + "/" : std::string(tree) + "/" + dir + "/";
        } catch (const std::bad_alloc &) {
            return false;
        }
        char *entry = str_dup(marker.c_str());
        if (!entry || !array_list_add(manifest, entry)) {
            std::free(entry);
            return false;
        }
    }
    return true;
}

file_send_fn send_choose_fn(const Config *config) {
    if (config->use_sendfile && !config->use_compression)
        return file_send_sendfile;
    return file_send_single_calls;
}

void send_prepare_chunk(Chunk *chunk, const Config *config) {
    if (config->use_incremental && !config->use_sendfile)
        return; // the incremental send function opens each file when it is checked
    int kept = 0;
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            chunk->items[kept++] = file; // a record without content to read
            continue;
        }
        // Read into memory now, or only looked at: its content is then opened right
        // before its message (so that no chunk in a queue holds descriptors).
        FileOpen opened = config->use_sendfile || send_streams(config, file) ? file_readable(file)
                                                                             : load_file(file);
        if (opened != FILE_OPEN_OK) {
            if (opened != FILE_OPEN_CHANGED)
                log_message(LOG_LEVEL_ERROR, "%s", load_failure_message(config));
            log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
            report_file(opened == FILE_OPEN_CHANGED ? REPORT_CHANGED : REPORT_UNREADABLE,
                        file->path);
            progress_left_out(file->size);
            file_destroy(file);
            send_mark_partial();
            continue;
        }
        chunk->items[kept++] = file;
    }
    for (int i = kept; i < chunk->element_count; i++)
        chunk->items[i] = nullptr;
    chunk->element_count = kept;
}

namespace {
int send_chunk_batched(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch);
int send_chunk_looking_ahead(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch,
                             Lookahead *look);

// True when the session checks its files in batches: incremental, in 1.3.0 (and never
// with chunks, which travel whole).
bool send_batches(const Config *config) {
    return config->use_incremental && !config->use_chunk_serialization &&
           config_protocol_1_3(config);
}
} // namespace

int send_chunk(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch) {
    return send_chunk_looking_ahead(client, chunk, config, batch, nullptr);
}

namespace {
int send_chunk_looking_ahead(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch,
                             Lookahead *look) {
    int fd = client->file_descriptor;
    if (send_batches(config)) {
        if (batch)
            return send_chunk_batched(client, chunk, config, batch);
        CheckBatchPtr own(send_check_batch_create()); // this chunk's files only
        if (!own || send_chunk_batched(client, chunk, config, own.get()) != 0)
            return -1;
        return send_check_batch_flush(client, own.get(), config);
    }
    if (config->use_chunk_serialization) {
        // The chunk's directory and link records go before its CHUNK message, so that a
        // directory is in place before the files of it in the same chunk.
        int records = send_chunk_tree_records(fd, chunk, config);
        if (records < 0)
            return -1;
        Chunk files_only{chunk->items + records, chunk->element_count - records};
        chunk = &files_only;
        if (chunk->element_count == 0)
            return 0;
        return send_chunk_serialized(fd, chunk, config);
    }
    file_send_fn send_fn = send_choose_fn(config);
    int level = 0;
    if (send_fn == file_send_single_calls && config->use_compression)
        level = config->compression_level;
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        // Records in walk order among the files, whatever the chunks' boundaries.
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            if (!send_tree_record(fd, file, config))
                return -1;
            continue;
        }
        progress_item_begin(file->path, file->size);
        if (config->use_incremental) {
            int outcome = send_file_incremental(client, file, config, send_fn);
            if (outcome == -1)
                return -1;
            progress_item_end(outcome == 0);
            continue;
        }
        Sent sent = Sent::FAILED;
        switch (file->content.kind) {
        case FILE_CONTENT_MEMORY: // loaded by the loader
            sent = send_status(fd, STATUS_NEXT) &&
                           send_fn(file, fd, config_file_metadata(config), level, true)
                       ? Sent::SENT
                       : Sent::FAILED;
            break;
        case FILE_CONTENT_NONE: // left on disk by the loader: read while it is sent
        case FILE_CONTENT_DESCRIPTOR:
            sent = look ? send_next_from_disk(fd, file, config, send_fn, look,
                                              next_streamed(chunk, i, look, config))
                        : send_next_from_disk(fd, file, config, send_fn);
            break;
        }
        if (sent == Sent::FAILED)
            return -1;
        if (sent == Sent::SENT)
            report_file(REPORT_SENT, file->path, file->size);
        progress_item_end(sent == Sent::SENT);
    }
    return 0;
}
} // namespace

namespace {

// The dry run without a receiver: the walk's files on standard output and their total.
int list_files_locally(const Config *config) {
    DirectoryScannerPtr scanner(send_scanner_create(config, nullptr));
    if (!scanner)
        return 1;
    std::fputs("Dry run: files to be transferred\n", stdout);
    int file_count = 0;
    uint64_t total_bytes = 0;
    while (Chunk *raw = directory_scanner_next(scanner.get())) {
        ChunkPtr chunk(raw);
        for (int i = 0; i < chunk->element_count; i++) {
            const File *file = chunk->items[i];
            if (tree_file_kind(file) == TREE_FILE_SYMLINK) {
                // Names are printed escaped: one line per entry whatever they hold.
                std::printf(
                    "  %s -> %s\n", log_escaped(file->path).c_str(),
                    log_escaped(reinterpret_cast<const char *>(file->data->data), file->data->size)
                        .c_str());
                continue;
            }
            std::printf("  %s (%llu bytes)\n", log_escaped(file->path).c_str(),
                        static_cast<unsigned long long>(file->size));
            total_bytes += file->size;
        }
        file_count += chunk->element_count;
    }
    bool complete = directory_scanner_complete(scanner.get());
    std::printf("Total: %d files, %.1f MB\n", file_count,
                static_cast<double>(total_bytes) / MEBIBYTE);
    std::fflush(stdout);
    return complete ? 0 : SEND_PARTIAL;
}

// Offers 1.4.0 for a dry run, once: an older server is not asked (its ERROR is final, no
// second connection). The connected client, or null with *why saying why it was not
// asked (empty when the server refused the session with its reason).
Client *connect_dry_run(const Config *config, std::string *why) {
    if (protocol_minor_of(config->version) < PROTOCOL_MINOR_1_4) {
        *why = std::string("--protocol ") + (config->version ? config->version : "") +
               " was asked for";
        return nullptr;
    }
    ClientPtr client(connect_transport(config));
    if (!client) {
        *why = "it could not be reached";
        return nullptr;
    }
    ConfigAnswer answer = config_offer(client->file_descriptor, config, PROTOCOL_VERSION_1_4, true);
    if (answer == CONFIG_DENIED) {
        g_session_refused.store(true);
        why->clear();
        return nullptr;
    }
    if (answer != CONFIG_ACCEPTED) {
        *why =
            answer == CONFIG_REFUSED ? "it does not speak protocol 1.4.0" : "the handshake failed";
        return nullptr;
    }
    g_session_version.store(config_protocol_text(config));
    io_handshake_end(client->file_descriptor);
    // The record that makes the session a dry run (with the other options).
    if (!session_options_send(client->file_descriptor, session_options_of(config))) {
        *why = "the session options could not be sent";
        return nullptr;
    }
    return client.release();
}

// The chunk of a dry run: records go as in a real run (the receiver's walk for --delete
// keeps what they name), regular files into the batch when the session checks them, else
// each is itemized as sent, as a real run sends it.
int dry_run_chunk(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch) {
    if (batch)
        return send_chunk_batched(client, chunk, config, batch);
    for (int i = 0; i < chunk->element_count; i++) {
        const File *file = chunk->items[i];
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            if (!send_tree_record(client->file_descriptor, file, config))
                return -1;
            continue;
        }
        report_file(REPORT_SENT, file->path, file->size);
    }
    return 0;
}

// The dry run that asks a 1.4.0 receiver (connected as client, the dry run's session
// options sent): the walk's
// records and checks, the manifest, FINISHED and the receiver's report. 0, -1 or
// SEND_PARTIAL as a session.
int dry_run_session(Client *client, const Config *config, bool checks) {
    dry_run_set(true);
    report_itemize_on();
    std::fputs("Dry run: the receiver's answers (nothing is written)\n", stdout);
    ArrayListPtr manifest;
    if (config->use_delete) {
        manifest.reset(array_list_create(std::free));
        if (!manifest)
            return -1;
    }
    DirectoryScannerPtr scanner(send_scanner_create(config, manifest.get()));
    CheckBatchPtr batch;
    if (checks)
        batch.reset(send_check_batch_create());
    if (!scanner || (checks && !batch))
        return -1;
    while (Chunk *raw = directory_scanner_next(scanner.get())) {
        ChunkPtr chunk(raw);
        if (dry_run_chunk(client, chunk.get(), config, batch.get()) != 0)
            return -1;
    }
    if (batch && send_check_batch_flush(client, batch.get(), config) != 0)
        return -1;
    bool scoped = true;
    bool complete =
        directory_scanner_complete(scanner.get()) &&
        (!config->use_delete || send_manifest_add_scope(manifest.get(), config, &scoped));
    if (!complete) {
        send_mark_partial();
        if (config->use_delete)
            std::fputs("Error: the source could not be read completely; "
                       "nothing would be deleted on the receiver\n",
                       stderr);
    }
    int result =
        send_finish(client, config->use_delete && complete && scoped ? manifest.get() : nullptr);
    return send_final_status(result);
}

} // namespace

int send_files_dry_run(Config *config) {
    // Only the batched check asks about files, and no content travels: the session
    // needs neither threads nor chunks on either side. A real run with chunks sends every
    // file whole.
    const bool checks = config->use_incremental && !config->use_chunk_serialization;
    config->use_multithreading = false;
    config->use_chunk_serialization = false;
    std::string why;
    ClientPtr client(connect_dry_run(config, &why));
    if (!client) {
        if (g_session_refused.load())
            return 1;
        std::fprintf(stderr, "Dry run: the receiver was not asked (%s); the source is listed\n",
                     why.c_str());
        return list_files_locally(config);
    }
    return dry_run_session(client.get(), config, checks);
}

int send_files(Config *config) {
    if (config->dry_run)
        return send_files_dry_run(config);

    ClientPtr client(send_connect(config));
    if (!client)
        return 1;

    ArrayListPtr manifest;
    bool manifest_ok = true;
    if (config->use_delete) {
        manifest.reset(array_list_create(std::free));
        manifest_ok = manifest != nullptr;
    }
    // The directories' metadata goes at the end, once their contents are in place.
    ArrayListPtr directories;
    if (config->use_metadata && send_tree_records(config)) {
        directories.reset(array_list_create(file_destroy));
        if (!directories)
            return -1;
    }
    DirectoryScannerPtr scanner(send_scanner_create(config, manifest.get(), 0, directories.get()));
    if (!scanner)
        return -1;

    progress_session_begin(config);
    bool walk_ok = true;
    CheckBatchPtr batch;
    if (send_batches(config)) {
        batch.reset(send_check_batch_create()); // batches span chunks
        if (!batch)
            walk_ok = false;
    }

    // With compression the next chunk is scanned before the current one is sent, so that
    // its first large file compresses while the current one goes out.
    std::unique_ptr<Lookahead> look;
    if (walk_ok && compress_ahead_applies(config))
        look.reset(new (std::nothrow) Lookahead);
    ChunkPtr chunk(walk_ok ? directory_scanner_next(scanner.get()) : nullptr);
    while (walk_ok && chunk) {
        uint64_t chunk_bytes = 0;
        for (int i = 0; i < chunk->element_count; i++)
            chunk_bytes += chunk->items[i]->size;
        send_prepare_chunk(chunk.get(), config);
        ChunkPtr following;
        if (look) {
            following.reset(directory_scanner_next(scanner.get()));
            look->following = following.get();
        }
        if (send_chunk_looking_ahead(client.get(), chunk.get(), config, batch.get(), look.get()) !=
            0) {
            log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
            walk_ok = false;
            break;
        }
        progress_chunk_sent(chunk_bytes);
        chunk = look ? std::move(following) : ChunkPtr(directory_scanner_next(scanner.get()));
    }
    if (look)
        look->following = nullptr;
    if (walk_ok && batch && send_check_batch_flush(client.get(), batch.get(), config) != 0) {
        log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
        walk_ok = false;
    }

    int result = -1;
    if (walk_ok) {
        bool scoped = true;
        bool complete =
            directory_scanner_complete(scanner.get()) && manifest_ok &&
            (!config->use_delete || send_manifest_add_scope(manifest.get(), config, &scoped));
        if (!complete) {
            send_mark_partial();
            if (config->use_delete)
                std::fputs("Error: the source could not be read completely; "
                           "nothing is deleted on the receiver\n",
                           stderr);
        }
        result = send_finish(client.get(),
                             config->use_delete && complete && scoped ? manifest.get() : nullptr,
                             directories.get());
    }
    progress_session_end();
    scanner.reset();
    client.reset(); // client_disconnect, client_delete
    return send_final_status(result);
}

// Incremental and delta sending.

namespace {

// REFUSED: the receiver answered ERROR (logged); FAILURE: anything else that ends the
// session.
// PARTIAL: the receiver holds a prefix of the file (--partial, 1.4.0): the offer says
// how many bytes and their hash.
enum class CheckAnswer { UNCHANGED, METADATA, SEND_WHOLE, SIGNATURE, PARTIAL, REFUSED, FAILURE };
struct PartialOffer {
    uint64_t held = 0;
    PartialHash hash;
};
enum class DeltaOutcome { SENT, FALL_BACK, FAILURE };

// Largest serialized signature the receiver may send for a file of fsize bytes: its old
// copy is at most DELTA_MAX_SIZE_RATIO times as large (and within --delta-max), in
// blocks of the session's block size, each counted at the size of a delta's match.
uint64_t signature_cap(uint64_t fsize, const Config *config) {
    uint64_t block = config->delta_block_size ? config->delta_block_size : 1;
    auto ratio = static_cast<uint64_t>(DELTA_MAX_SIZE_RATIO);
    uint64_t old_bound =
        fsize > config->delta_max_file_size / ratio ? config->delta_max_file_size : fsize * ratio;
    uint64_t blocks = old_bound / block + 1;
    if (blocks > (UINT64_MAX - DELTA_SIGNATURE_HEADER_SIZE) / DELTA_MATCH_SIZE)
        return UINT64_MAX;
    return DELTA_SIGNATURE_HEADER_SIZE + blocks * DELTA_MATCH_SIZE;
}

// The signature's byte block, its length checked against what the old copy could need
// before anything of it is held. Null (logged) when it is too long or a read fails.
Data *receive_signature(int fd, const File *file, const Config *config) {
    uint8_t raw[8];
    if (!receive_n_data(fd, raw, sizeof raw))
        return nullptr;
    uint64_t size = data_load_u64(raw);
    uint64_t cap = signature_cap(file->size, config);
    if (size > cap || size > SIZE_MAX) {
        log_message(LOG_LEVEL_ERROR,
                    "The server sent a delta signature of %llu bytes for %s, more than a copy "
                    "of a file of %llu bytes could need (at most %llu): ending the session",
                    static_cast<unsigned long long>(size), file->path,
                    static_cast<unsigned long long>(file->size),
                    static_cast<unsigned long long>(cap));
        return nullptr;
    }
    io_answer_extend(size);
    DataPtr block(data_create_empty(static_cast<size_t>(size)));
    if (!block || (size > 0 && !receive_n_data(fd, block->data, static_cast<size_t>(size))))
        return nullptr;
    return block.release(); // the caller owns the block
}

// The receiver's answer to one check request. With DELTA_SIGNATURE the parsed signature
// is stored in *sig.
CheckAnswer receive_check_answer(Client *client, const File *file, const Config *config,
                                 DeltaSignaturePtr *sig, PartialOffer *offer) {
    int fd = client->file_descriptor;
    IoAnswerBound bound(fd); // a server that trickles its answer is dropped all the same
    Status s = STATUS_ERROR;
    if (!receive_status(fd, &s))
        return CheckAnswer::FAILURE;
    switch (s) {
    case STATUS_OK:
        return CheckAnswer::UNCHANGED;
    case STATUS_METADATA:
        // Only a 1.4.0 batch's answer: the copy's mode alone was changed.
        if (!config_protocol_1_4(config)) {
            log_message(LOG_LEVEL_ERROR, "Unexpected server status");
            return CheckAnswer::FAILURE;
        }
        return CheckAnswer::METADATA;
    case STATUS_NEXT:
        return CheckAnswer::SEND_WHOLE;
    case STATUS_DELTA_SIGNATURE: {
        DataPtr block(receive_signature(fd, file, config));
        if (!block)
            return CheckAnswer::FAILURE;
        sig->reset(delta_signature_deserialize(block.get()));
        if (!*sig) {
            log_message(LOG_LEVEL_ERROR, "Malformed delta signature for %s", file->path);
            return CheckAnswer::FAILURE;
        }
        return CheckAnswer::SIGNATURE;
    }
    case STATUS_PARTIAL: {
        // Only a --partial session hears of partials, and only for files that size.
        uint8_t raw[PARTIAL_OFFER_SIZE];
        if (!partial_applies(config, file->size)) {
            log_message(LOG_LEVEL_ERROR, "Unexpected server status");
            return CheckAnswer::FAILURE;
        }
        if (!receive_n_data(fd, raw, sizeof raw))
            return CheckAnswer::FAILURE;
        if (!partial_offer_parse(raw, sizeof raw, file->size, &offer->held, &offer->hash)) {
            log_message(LOG_LEVEL_ERROR, "Malformed partial offer for %s", file->path);
            return CheckAnswer::FAILURE;
        }
        return CheckAnswer::PARTIAL;
    }
    case STATUS_ERROR:
        log_message(LOG_LEVEL_ERROR, "Server reported error for file");
        return CheckAnswer::REFUSED;
    default:
        log_message(LOG_LEVEL_ERROR, "Unexpected server status");
        return CheckAnswer::FAILURE;
    }
}

// CHECK, path, u64 size, i64 modification second; then the receiver's answer.
CheckAnswer incremental_check(Client *client, const File *file, const Config *config,
                              DeltaSignaturePtr *sig, PartialOffer *offer) {
    int fd = client->file_descriptor;
    uint8_t raw[16];
    data_store_u64(raw, file->size);
    int64_t mtime = file->metadata ? file->metadata->mtime_sec : 0;
    data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
    if (!send_status(fd, STATUS_CHECK) || !send_str(fd, file->path) || !send_n_data(fd, raw, 8) ||
        !send_n_data(fd, raw + 8, 8))
        return CheckAnswer::FAILURE;
    CheckAnswer answer = receive_check_answer(client, file, config, sig, offer);
    // The per-file check has no METADATA answer.
    return answer == CheckAnswer::REFUSED || answer == CheckAnswer::METADATA ? CheckAnswer::FAILURE
                                                                             : answer;
}

// Measures the descriptor content of a file whose content the receiver awaits, right
// before it is sent: a file that shrank since the scan is sent with what it holds now
// (the content block carries its own length; logged as a warning). False after printing
// why when it cannot be measured.
bool measure_awaited(File *file) {
    struct stat st;
    if (fstat(file->content.fd, &st) != 0) {
        std::perror("Read unexpected number of bytes from File!");
        return false;
    }
    file->content.size = std::min(file->content.size, static_cast<uint64_t>(st.st_size));
    if (file->content.size < file->size)
        log_message(LOG_LEVEL_WARNING, "%s shrank from %llu to %llu bytes since the scan",
                    file->path, static_cast<unsigned long long>(file->size),
                    static_cast<unsigned long long>(file->content.size));
    return true;
}

// DELTA_DATA with the delta of the file's content against sig [+ metadata], or NEXT
// when no delta is worth sending (the caller then sends the whole content). The content
// is matched and its literal runs are sent straight from the descriptor opened before
// the check, by offset (or from the loaded content, when the file has it in memory), so
// the file is never held whole.
DeltaOutcome send_delta(Client *client, const File *file, const DeltaSignature *sig,
                        const Config *config, uint64_t fsize) {
    int fd = client->file_descriptor;
    // The delta reads the content where it is: the loaded bytes, or the descriptor by
    // offset.
    const uint8_t *loaded = nullptr;
    int content_fd = -1;
    DeltaPlanPtr plan;
    // A file whose size changed since the check cannot be rebuilt to the announced size.
    struct stat st;
    switch (file->content.kind) {
    case FILE_CONTENT_MEMORY:
        loaded = file->data->data;
        if (file->data->size == fsize && fsize > 0)
            plan.reset(delta_plan_compute_memory(loaded, fsize, sig, config->delta_block_size));
        break;
    case FILE_CONTENT_DESCRIPTOR:
        content_fd = file->content.fd;
        if (fstat(content_fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == fsize && fsize > 0)
            plan.reset(delta_plan_compute(content_fd, fsize, sig, config->delta_block_size));
        break;
    case FILE_CONTENT_NONE:
        break;
    }
    if (!plan || !delta_plan_is_worthwhile(plan.get(), fsize)) {
        plan.reset();
        return send_status(fd, STATUS_NEXT) ? DeltaOutcome::FALL_BACK : DeltaOutcome::FAILURE;
    }
    uint64_t encoded = DELTA_HEADER_SIZE + plan->delta_size;
    uint64_t wire = encoded;
    if (config->use_compression && encoded <= COMPRESS_SPOOL_MEMORY) {
        // A small delta is encoded in memory and compressed in one call.
        DataSink sink;
        sink.expect(encoded);
        if (!delta_plan_write(plan.get(), content_fd, loaded, &sink)) {
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was made", file->path);
            return DeltaOutcome::FAILURE;
        }
        DataPtr raw(sink.take());
        if (!raw)
            return DeltaOutcome::FAILURE;
        DataPtr payload(data_compress(raw.get(), config->compression_level));
        raw.reset();
        if (!payload || !send_status(fd, STATUS_DELTA_DATA) || !send_data(fd, payload.get()))
            return DeltaOutcome::FAILURE;
        wire = payload->size;
    } else if (config->use_compression) {
        // The frame's length goes first: it is made before anything is sent.
        int workers = encoded >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
        CompressedSpool spool(config->compression_level, encoded, workers);
        if (!delta_plan_write(plan.get(), content_fd, loaded, &spool)) {
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was made", file->path);
            return DeltaOutcome::FAILURE;
        }
        if (!spool.finish() || !send_status(fd, STATUS_DELTA_DATA) || !spool.send(fd))
            return DeltaOutcome::FAILURE;
        wire = spool.size();
    } else {
        uint8_t raw[8];
        data_store_u64(raw, encoded);
        if (!send_status(fd, STATUS_DELTA_DATA) || !send_n_data(fd, raw, sizeof raw))
            return DeltaOutcome::FAILURE;
        ConnectionSink sink(fd);
        if (!delta_plan_write(plan.get(), content_fd, loaded, &sink)) {
            // The block is cut short: the session ends here, and the receiver, whose read
            // of it fails, keeps its old copy.
            log_message(LOG_LEVEL_ERROR, "%s changed while its delta was sent", file->path);
            return DeltaOutcome::FAILURE;
        }
        if (!sink.ok())
            return DeltaOutcome::FAILURE;
    }
    progress_item_delta(wire);
    plan.reset();
    if (config_file_metadata(config) && !metadata_send(fd, file->metadata))
        return DeltaOutcome::FAILURE;
    return DeltaOutcome::SENT;
}

} // namespace

namespace {

// What is said of a file that is left out because its content cannot be read.
// opened tells a file that changed since the scan from one that could not be read.
void report_left_out(const File *file, const Config *config, FileOpen opened = FILE_OPEN_FAILED) {
    if (opened != FILE_OPEN_CHANGED)
        log_message(LOG_LEVEL_ERROR, "%s", load_failure_message(config));
    log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
    report_file(opened == FILE_OPEN_CHANGED ? REPORT_CHANGED : REPORT_UNREADABLE, file->path);
    send_mark_partial();
}

// Opens the file whose content the receiver may ask for and keeps it as the file's
// content. Opening reads nothing, so an unchanged file's content is never touched;
// holding the descriptor keeps the content readable if the file is renamed or removed
// meanwhile. False after saying why.
bool open_content(File *file, const Config *config) {
    UniqueFd in;
    uint64_t size_now = 0;
    FileOpen opened = file_open_content(file, "Could not open the file!", &in, &size_now);
    if (opened != FILE_OPEN_OK) {
        report_left_out(file, config, opened);
        return false;
    }
    file_content_set_descriptor(file, in.release(), size_now);
    return true;
}

// The receiver may build a signature of an old copy of up to ten times the file's size
// (at most --delta-max) before it answers: the next wait for it is granted that time.
void allow_signature_time(const File *file, const Config *config) {
    if (!config->use_delta)
        return;
    uint64_t size = file->size;
    uint64_t old_bound =
        size > config->delta_max_file_size / 10 ? config->delta_max_file_size : size * 10;
    io_allow_computation(old_bound);
}

// A receiver with a partial of the file hashes it before it answers: the next wait for
// it is granted the time to read that many bytes.
void allow_partial_time(const File *file, const Config *config) {
    if (partial_applies(config, file->size))
        io_allow_computation(file->size);
}

// In a batch, a content that cannot be read after all: said, and LEFT_OUT instead of it.
// 0, or -1 when the status cannot be sent.
int leave_out_in_batch(Client *client, const File *file, const Config *config) {
    report_left_out(file, config);
    return send_status(client->file_descriptor, STATUS_LEFT_OUT) ? 0 : -1;
}

// The whole content after the receiver asked for it: [metadata] + content block, from
// the loaded bytes or the descriptor opened before the check, compressed when the session
// compresses (a compressed content is read into memory first). led_by_next: a batch
// leads the content with NEXT, which a content that cannot be read replaces by LEFT_OUT.
// 0 when sent (or, in a batch, left out), -1 when the session cannot go on.
int send_whole_content(Client *client, File *file, const Config *config, file_send_fn send_fn,
                       bool led_by_next) {
    int fd = client->file_descriptor;
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR && !measure_awaited(file))
        return led_by_next ? leave_out_in_batch(client, file, config) : -1;
    int level = send_fn == file_send_single_calls && config->use_compression
                    ? config->compression_level
                    : 0;
    if (level > 0 && file->content.kind == FILE_CONTENT_DESCRIPTOR &&
        file_content_load(file) != FILE_LOAD_LOADED)
        return led_by_next ? leave_out_in_batch(client, file, config) : -1;
    if (led_by_next && !send_status(fd, STATUS_NEXT))
        return -1;
    if (level > 0)
        return file_send_single_calls(file, fd, config_file_metadata(config), level, false) ? 0
                                                                                            : -1;
    FileMessageForm form{false, config_file_metadata(config), send_fn == file_send_sendfile,
                         nullptr};
    return file_message_send(fd, file, form) ? 0 : -1;
}

// Hands the bytes of the file's content from offset start to its end to sink, read in
// pieces (the loaded bytes, or the descriptor by offset). False when a read failed or
// the sink refused.
bool put_content_rest(const File *file, uint64_t start, uint64_t end, ByteSink *sink) {
    if (file->content.kind == FILE_CONTENT_MEMORY) {
        sink->put(file->data->data + start, static_cast<size_t>(end - start));
        return !sink->refused();
    }
    std::vector<uint8_t> piece(CONTENT_PIECE_SIZE);
    for (uint64_t at = start; at < end;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
        ssize_t got = pread(file->content.fd, piece.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            log_message(LOG_LEVEL_ERROR, "%s ended before its recorded size", file->path);
            return false;
        }
        sink->put(piece.data(), static_cast<size_t>(got));
        if (sink->refused())
            return false;
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// True when the receiver's partial holds the first bytes of the file as it is now: the
// content is still its recorded size and the XXH3-128 of its first offer.held bytes is
// the offer's.
bool partial_matches(const File *file, const PartialOffer &offer) {
    PartialHash mine;
    if (file->content.kind == FILE_CONTENT_MEMORY) {
        if (file->data->size != file->size)
            return false;
        mine = partial_hash_memory(file->data->data, static_cast<size_t>(offer.held));
    } else if (file->content.kind == FILE_CONTENT_DESCRIPTOR) {
        if (file->content.size != file->size ||
            !partial_hash_fd(file->content.fd, offer.held, &mine))
            return false;
    } else {
        return false;
    }
    return std::memcmp(mine.bytes, offer.hash.bytes, sizeof mine.bytes) == 0;
}

// After the receiver offered a partial: RESUME, [metadata] and a content block of the
// bytes after the held ones when the partial is the start of the file, else NEXT and the
// whole content (which a content that cannot be read replaces, in a batch, by LEFT_OUT).
// *resumed tells which. 0 when sent (or left out), -1 when the session cannot go on.
int send_after_offer(Client *client, File *file, const Config *config, file_send_fn send_fn,
                     const PartialOffer &offer, bool batched, bool *resumed) {
    int fd = client->file_descriptor;
    *resumed = false;
    if (file->content.kind == FILE_CONTENT_DESCRIPTOR && !measure_awaited(file))
        return batched ? leave_out_in_batch(client, file, config) : -1;
    if (!partial_matches(file, offer)) {
        log_message(LOG_LEVEL_INFO,
                    "The receiver's partial of %s is not this file: sending it whole", file->path);
        if (!batched && !send_status(fd, STATUS_NEXT))
            return -1;
        return send_whole_content(client, file, config, send_fn, batched);
    }
    *resumed = true;
    log_message(LOG_LEVEL_INFO, "Resuming %s after %llu bytes", file->path,
                static_cast<unsigned long long>(offer.held));
    const uint64_t rest = file->size - offer.held;
    if (!send_status(fd, STATUS_RESUME) ||
        (config->use_metadata && !metadata_send(fd, file->metadata)))
        return -1;
    try {
        if (config->use_compression) {
            int workers = rest >= COMPRESS_WORKERS_MIN_SIZE ? compression_default_workers() : 0;
            CompressedSpool spool(config->compression_level, rest, workers);
            if (!put_content_rest(file, offer.held, file->size, &spool) || !spool.finish() ||
                !spool.send(fd))
                return -1;
            return 0;
        }
        uint8_t raw[8];
        data_store_u64(raw, rest);
        if (!send_n_data(fd, raw, sizeof raw))
            return -1;
        ConnectionSink sink(fd);
        return put_content_rest(file, offer.held, file->size, &sink) && sink.ok() ? 0 : -1;
    } catch (const std::bad_alloc &) {
        std::perror("Could not allocate memory for file data");
        return -1;
    }
}

// Before a content of a 1.4.0 batch is read: the file's time must lie beyond its
// timestamp granularity (read_settle.h), because the receiver compares times to the
// nanosecond and keeps no racily-clean rule for such a sender. True with *settled
// recorded when the look afterwards applies.
bool settle_content(const File *file, const Config *config, bool batched, ReadSettled *settled) {
    return batched && config_protocol_1_4(config) &&
           file->content.kind == FILE_CONTENT_DESCRIPTOR &&
           read_settle_wait(file->content.fd, settled);
}

// After a settled content went out: a file whose size or times moved while it was read
// may have sent a mix of two versions. It cannot be taken back (the receiver saves what
// arrived, as with a file that grew while it was sent), so it is said, counted as
// changed, and the run ends partial; its time has moved past the one carried with the
// content (the read began after the wait), so the next run sends it again. True when it
// did not change.
bool settled_content_held(const File *file, const ReadSettled &settled) {
    if (read_settle_unchanged(settled))
        return true;
    log_message(LOG_LEVEL_ERROR, "%s changed while it was read: the next run sends it again",
                file->path);
    report_file(REPORT_CHANGED, file->path);
    send_mark_partial();
    return false;
}

// The file's content after the receiver asked for it (SEND_WHOLE or SIGNATURE): a delta,
// or the whole file. In a batch each content is led by a status: NEXT before the whole
// file, and LEFT_OUT instead when the content cannot be read after all. 0 when sent (or,
// in a batch, left out), -1 when the session cannot go on. The content is released
// afterwards: an incremental session holds one file's content at a time.
int send_after_answer(Client *client, File *file, const Config *config, file_send_fn send_fn,
                      CheckAnswer answer, DeltaSignaturePtr sig, bool batched,
                      const PartialOffer &offer = PartialOffer{}) {
    const uint64_t fsize = file->size;
    int result = 0;
    bool whole = answer != CheckAnswer::SIGNATURE;
    ReadSettled settled;
    bool settle = settle_content(file, config, batched, &settled);
    if (answer == CheckAnswer::PARTIAL) {
        if (file->content.kind == FILE_CONTENT_NONE) {
            if (!batched)
                return -1; // the receiver awaits this file's answer
            return leave_out_in_batch(client, file, config);
        }
        bool resumed = false;
        result = send_after_offer(client, file, config, send_fn, offer, batched, &resumed);
    } else if (!whole) {
        if (file->content.kind == FILE_CONTENT_NONE) {
            if (!batched)
                return -1; // the receiver awaits this file's content
            return leave_out_in_batch(client, file, config);
        }
        DeltaOutcome outcome = send_delta(client, file, sig.get(), config, fsize);
        sig.reset();
        if (outcome == DeltaOutcome::FAILURE)
            return -1;
        whole = outcome == DeltaOutcome::FALL_BACK; // send_delta has sent NEXT then
        if (whole)
            result = send_whole_content(client, file, config, send_fn, false);
    } else {
        result = send_whole_content(client, file, config, send_fn, batched);
    }
    if (result == 0 && (!settle || settled_content_held(file, settled)))
        report_file(whole ? REPORT_SENT : REPORT_DELTA, file->path, fsize);
    file_content_clear(file);
    return result;
}

} // namespace

int send_file_incremental(Client *client, File *file, const Config *config, file_send_fn send_fn) {
    if (file->content.kind == FILE_CONTENT_NONE && !open_content(file, config))
        return 1; // left out before the check: nothing was sent
    DeltaSignaturePtr sig;
    PartialOffer offer;
    allow_signature_time(file, config);
    allow_partial_time(file, config);
    CheckAnswer answer = incremental_check(client, file, config, &sig, &offer);
    if (answer == CheckAnswer::FAILURE)
        return -1;
    if (answer == CheckAnswer::UNCHANGED) {
        report_file(REPORT_UNCHANGED, file->path, file->size);
        file_content_clear(file);
        return 1;
    }
    return send_after_answer(client, file, config, send_fn, answer, std::move(sig), false, offer);
}

// The batched check.

struct CheckBatch {
    std::vector<File *> files; // owned
    size_t request_bytes = 0;
    int candidates = 0; // files that may get a signature, and their bytes
    uint64_t candidate_bytes = 0;

    CheckBatch() = default;
    CheckBatch(const CheckBatch &) = delete;
    CheckBatch &operator=(const CheckBatch &) = delete;
    ~CheckBatch() { clear(); }
    void clear() {
        for (File *file : files)
            file_destroy(file);
        files.clear();
        request_bytes = 0;
        candidates = 0;
        candidate_bytes = 0;
    }
};

CheckBatch *send_check_batch_create() { return new (std::nothrow) CheckBatch; }

void send_check_batch_destroy(CheckBatch *batch) { delete batch; }

namespace {

// True when the receiver may answer the file with a signature (its size is within the
// delta limits; the old copy's size decides the rest).
bool may_get_signature(const File *file, const Config *config) {
    uint64_t size = file->size;
    return config->use_delta && size >= DELTA_MIN_FILE_SIZE && size <= config->delta_max_file_size;
}

// True when the batch cannot take file as well.
bool batch_full_for(const CheckBatch *batch, const File *file, size_t request_bytes,
                    const Config *config) {
    if (batch->files.empty())
        return false;
    if (batch->files.size() >= static_cast<size_t>(CHECK_BATCH_MAX_FILES) ||
        batch->request_bytes + request_bytes > CHECK_BATCH_MAX_BYTES)
        return true;
    return may_get_signature(file, config) &&
           (batch->candidates >= CHECK_BATCH_MAX_SIGNATURES ||
            batch->candidate_bytes >= CHECK_BATCH_MAX_DELTA_BYTES);
}

struct BatchAnswer {
    CheckAnswer answer = CheckAnswer::FAILURE;
    DeltaSignaturePtr sig;
    PartialOffer offer;
};

// The content sum of every file of the batch (--checksum), read from the file the scan
// saw. A file that cannot be read gets a sum of zeros: it is then asked for, and left
// out when it cannot be opened for its content either. False when memory ran out.
bool batch_content_sums(const CheckBatch *batch, std::vector<ContentSum> *sums) {
    try {
        sums->assign(batch->files.size(), ContentSum{});
    } catch (const std::bad_alloc &) {
        std::perror("Could not allocate memory for a check batch");
        return false;
    }
    for (size_t i = 0; i < batch->files.size(); i++) {
        const File *file = batch->files[i];
        UniqueFd fd;
        struct stat st;
        if (file_open_scanned(file->path, file->origin, nullptr, &fd, &st) != FILE_OPEN_OK ||
            !content_sum_fd(fd.get(), file->size, &(*sums)[i]))
            (*sums)[i] = ContentSum{};
    }
    return true;
}

} // namespace

namespace {

// A dry run's bare verdicts, one per request of the batch, itemized as a real run would
// itemize the outcome; no content follows. 0, or -1 at a refused path (the receiver
// ends the session there) or a broken answer.
int dry_run_verdicts(int fd, CheckBatch *batch) {
    for (File *file : batch->files) {
        DryVerdict verdict = DRY_VERDICT_BROKEN;
        {
            IoAnswerBound bound(fd);
            verdict = dry_run_receive_verdict(fd);
        }
        if (verdict == DRY_VERDICT_BROKEN)
            return -1;
        if (verdict == DRY_VERDICT_REFUSED) {
            log_message(LOG_LEVEL_ERROR, "Server reported error for file");
            return -1;
        }
        if (verdict == DRY_VERDICT_UNCHANGED || verdict == DRY_VERDICT_METADATA)
            report_file(verdict == DRY_VERDICT_METADATA ? REPORT_METADATA : REPORT_UNCHANGED,
                        file->path, file->size);
        else
            report_file(verdict == DRY_VERDICT_DELTA ? REPORT_DELTA : REPORT_SENT, file->path,
                        file->size);
    }
    batch->clear();
    return 0;
}

} // namespace

int send_check_batch_flush(Client *client, CheckBatch *batch, const Config *config) {
    if (batch->files.empty())
        return 0;
    const size_t count = batch->files.size();
    int fd = client->file_descriptor;
    std::vector<BatchAnswer> answers;
    try {
        answers.resize(count);
    } catch (const std::bad_alloc &) {
        std::perror("Could not allocate memory for a check batch");
        return -1;
    }
    std::vector<ContentSum> sums;
    if (config->use_checksum && !batch_content_sums(batch, &sums))
        return -1;
    if (!check_batch_send(fd, batch->files.data(), static_cast<int>(count), config->use_metadata,
                          config_protocol_1_4(config), sums.empty() ? nullptr : sums.data()))
        return -1;
    if (dry_run_on())
        return dry_run_verdicts(fd, batch);
    // Every answer is read before any content goes out: the receiver answers the whole
    // batch before it reads again. An ERROR ends the answers.
    size_t answered = count;
    for (size_t i = 0; i < count; i++) {
        const File *file = batch->files[i];
        allow_signature_time(file, config);
        allow_partial_time(file, config);
        answers[i].answer =
            receive_check_answer(client, file, config, &answers[i].sig, &answers[i].offer);
        if (answers[i].answer == CheckAnswer::FAILURE)
            return -1;
        if (answers[i].answer == CheckAnswer::REFUSED) {
            answered = i;
            break;
        }
    }
    file_send_fn send_fn = send_choose_fn(config);
    for (size_t i = 0; i < answered; i++) {
        File *file = batch->files[i];
        progress_item_begin(file->path, file->size);
        if (answers[i].answer == CheckAnswer::UNCHANGED ||
            answers[i].answer == CheckAnswer::METADATA) {
            report_file(answers[i].answer == CheckAnswer::METADATA ? REPORT_METADATA
                                                                   : REPORT_UNCHANGED,
                        file->path, file->size);
            progress_item_end(false);
            continue;
        }
        // The file is opened only now that its content is asked for, so an unchanged
        // file costs no more than the scan's look at it.
        if (file->content.kind == FILE_CONTENT_NONE && !open_content(file, config)) {
            progress_item_end(false);
            if (!send_status(fd, STATUS_LEFT_OUT))
                return -1;
            continue;
        }
        if (send_after_answer(client, file, config, send_fn, answers[i].answer,
                              std::move(answers[i].sig), true, answers[i].offer) != 0)
            return -1;
        progress_item_end(true);
    }
    batch->clear();
    // The receiver ends the session at a refused request, once the contents before it
    // have arrived, as it does after a refused CHECK.
    return answered == count ? 0 : -1;
}

namespace {

// Moves the chunk's files into the batch (the chunk keeps none), sending every batch
// that fills up.
int send_chunk_batched(Client *client, Chunk *chunk, const Config *config, CheckBatch *batch) {
    for (int i = 0; i < chunk->element_count; i++) {
        File *file = chunk->items[i];
        if (!file)
            continue;
        // Directory and link records go at once: nothing in the batch lies beneath them.
        if (tree_file_kind(file) != TREE_FILE_REGULAR) {
            if (!send_tree_record(client->file_descriptor, file, config))
                return -1;
            continue;
        }
        size_t path_length = std::strlen(file->path);
        if (path_length > CHECK_BATCH_MAX_PATH) {
            log_message(LOG_LEVEL_ERROR, "Path longer than %zu bytes: %s", CHECK_BATCH_MAX_PATH,
                        file->path);
            log_message(LOG_LEVEL_WARNING, "Left out %s", file->path);
            report_file(REPORT_UNREADABLE, file->path);
            send_mark_partial();
            continue;
        }
        size_t request_bytes =
            check_request_size(path_length, config_protocol_1_4(config), config->use_checksum);
        if (batch_full_for(batch, file, request_bytes, config) &&
            send_check_batch_flush(client, batch, config) != 0)
            return -1;
        try {
            batch->files.push_back(file);
        } catch (const std::bad_alloc &) {
            std::perror("Could not allocate memory for a check batch");
            return -1;
        }
        chunk->items[i] = nullptr; // the batch owns it now
        batch->request_bytes += request_bytes;
        if (may_get_signature(file, config)) {
            batch->candidates++;
            batch->candidate_bytes += file->size;
        }
    }
    return 0;
}

} // namespace

// Multithreaded sending.

namespace {

struct SenderContextDeleter {
    void operator()(PipelineContextSender *c) const { pipeline_context_sender_destroy(c); }
};
using SenderContextPtr = std::unique_ptr<PipelineContextSender, SenderContextDeleter>;

struct QueueDeleter {
    void operator()(Queue *q) const { queue_destroy(q); }
};
using QueuePtr = std::unique_ptr<Queue, QueueDeleter>;

// Chunks hand files from thread to thread. Where their boundaries do not show on the
// wire (every mode but -s sends file after file), smaller chunks let the loader and the
// sender start sooner and bound the contents queued between the threads; the walk order,
// and so every byte sent, stays the same.
constexpr uint64_t PIPELINE_HANDOVER_BYTES = uint64_t{1} << 20;

uint64_t pipeline_chunk_size(const Config *config) {
    if (config->use_chunk_serialization)
        return 0; // the config's budget: one CHUNK message per chunk
    uint64_t budget = config->chunk_size ? config->chunk_size : CONFIG_DEFAULT_CHUNK_SIZE;
    return std::min(budget, PIPELINE_HANDOVER_BYTES);
}

// One of the pipeline's two queues, with what guards it.
struct HandOver {
    Queue *queue;
    pthread_mutex_t *mutex;
    pthread_cond_t *not_empty;
    pthread_cond_t *not_full;
    bool *done;

    // Queues item for the next thread (waiting while 100 items are queued); the queue
    // owns it from here on. An item that cannot be made or queued is released.
    void put(PipelineSendItem *item) const {
        if (item && !queue_enqueue_multithreaded(queue, item, mutex, not_empty, not_full))
            pipeline_send_item_destroy(item);
    }
    // The next item (the taker owns it), or null once the producer has ended and the
    // queue is empty.
    [[nodiscard]] PipelineSendItem *take() const {
        return static_cast<PipelineSendItem *>(
            queue_dequeue_multithreaded(queue, mutex, not_empty, not_full, done));
    }
    // Ends the producer's side: the done flag under the mutex, then a signal.
    void end() const {
        pthread_mutex_lock(mutex);
        *done = true;
        pthread_cond_signal(not_empty);
        pthread_mutex_unlock(mutex);
    }
};

HandOver scanner_queue(PipelineContextSender *ctx) {
    return HandOver{ctx->queue_scanner, &ctx->mutex_scanner, &ctx->condition_not_empty_scanner,
                    &ctx->condition_not_full_scanner, &ctx->scanner_done};
}

HandOver loader_queue(PipelineContextSender *ctx) {
    return HandOver{ctx->queue_loader, &ctx->mutex_loader, &ctx->condition_not_empty_loader,
                    &ctx->condition_not_full_loader, &ctx->loader_done};
}

// The directory scanner of the pipeline, made once the handshake is known (what the walk
// hands out depends on the session's protocol); null when it cannot be made or the
// pipeline was cancelled meanwhile.
DirectoryScanner *pipeline_scanner_create(PipelineContextSender *ctx) {
    const Config *config = ctx->config;
    pthread_mutex_lock(&ctx->mutex_scanner);
    while (!ctx->session_known)
        pthread_cond_wait(&ctx->condition_not_full_scanner, &ctx->mutex_scanner);
    DirectoryScanner *scanner = nullptr;
    if (!ctx->cancelled.load()) {
        if (config->use_metadata && send_tree_records(config))
            ctx->directories = array_list_create(file_destroy);
        if (!config->use_metadata || !send_tree_records(config) || ctx->directories)
            scanner = send_scanner_create(config, ctx->manifest, pipeline_chunk_size(config),
                                          ctx->directories);
    }
    pthread_mutex_unlock(&ctx->mutex_scanner);
    return scanner;
}

// Scanner thread: walks the tree and queues its chunks (no content yet) for the loader,
// then the walk's end. With use_delete the scanner fills the context's manifest as it
// walks.
int scan_directory_multithreaded(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextSender *>(pipeline_context);
    DirectoryScannerPtr scanner(pipeline_scanner_create(ctx));
    PipelineSendItem::Walk walk =
        scanner ? PipelineSendItem::WALK_COMPLETE : PipelineSendItem::WALK_NO_SCANNER;
    while (scanner) {
        if (ctx->cancelled.load()) {
            walk = PipelineSendItem::WALK_INCOMPLETE;
            break;
        }
        Chunk *chunk = directory_scanner_next(scanner.get());
        if (!chunk) {
            if (!directory_scanner_complete(scanner.get()))
                walk = PipelineSendItem::WALK_INCOMPLETE;
            break;
        }
        PipelineSendItem *item = pipeline_send_item_chunk(chunk);
        if (!item) {
            chunk_destroy(chunk);
            walk = PipelineSendItem::WALK_INCOMPLETE; // a chunk of the walk is missing
            break;
        }
        scanner_queue(ctx).put(item);
    }
    scanner_queue(ctx).put(pipeline_send_item_walk_end(walk));
    scanner_queue(ctx).end();
    return 0;
}

// Loader thread: prepares the files of each chunk for sending (as the single-threaded
// session does, lazily in incremental sessions) and passes every item on. Once the
// pipeline is cancelled it only discards chunks, so a blocked scanner finishes.
int load_files_multithreaded(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextSender *>(pipeline_context);
    const Config *config = ctx->config;
    while (PipelineSendItem *item = scanner_queue(ctx).take()) {
        switch (item->kind) {
        case PipelineSendItem::CHUNK:
            if (ctx->cancelled.load()) {
                pipeline_send_item_destroy(item);
                continue;
            }
            send_prepare_chunk(item->chunk, config);
            break;
        case PipelineSendItem::WALK_END:
            break;
        }
        loader_queue(ctx).put(item);
    }
    loader_queue(ctx).end();
    return 0;
}

// Ends the pipeline early: the scanner stops, the loader discards, and this thread
// takes what the loader still queues, so every thread comes to its end.
void stop_sending_pipeline(PipelineContextSender *ctx) {
    pipeline_sender_cancel(ctx);
    pipeline_sender_drain(ctx, false);
}

// Tells the scanner thread that the handshake is over (or will not happen).
void announce_session(PipelineContextSender *ctx) {
    pthread_mutex_lock(&ctx->mutex_scanner);
    ctx->session_known = true;
    pthread_cond_broadcast(&ctx->condition_not_full_scanner);
    pthread_mutex_unlock(&ctx->mutex_scanner);
}

// Sends every chunk the loader hands over and flushes the last check batch. *walk is how
// the walk ended (WALK_INCOMPLETE when the items ended without saying). False when the
// session cannot go on.
bool send_handed_chunks(PipelineContextSender *ctx, Client *client, CheckBatch *batch,
                        PipelineSendItem::Walk *walk) {
    *walk = PipelineSendItem::WALK_INCOMPLETE;
    while (PipelineSendItem *taken = loader_queue(ctx).take()) {
        std::unique_ptr<PipelineSendItem, void (*)(void *)> item(taken, pipeline_send_item_destroy);
        switch (item->kind) {
        case PipelineSendItem::CHUNK:
            if (send_chunk(client, item->chunk, ctx->config, batch) != 0)
                return false;
            break;
        case PipelineSendItem::WALK_END:
            *walk = item->walk;
            break;
        }
    }
    return !batch || send_check_batch_flush(client, batch, ctx->config) == 0;
}

// Sender thread: the only thread on the connection. 0 after the receiver's OK, 1 for
// sendfile over SSH, 3 when the server refused the session with a reason, 2 after any
// other connection, handshake or sending failure.
int send_chunks_multithreaded(void *pipeline_context) {
    auto *ctx = static_cast<PipelineContextSender *>(pipeline_context);
    const Config *config = ctx->config;
    ClientPtr client(send_connect(config));
    if (!client)
        pipeline_sender_cancel(ctx); // the scanner, woken next, walks nothing
    announce_session(ctx);
    if (!client) {
        stop_sending_pipeline(ctx);
        if (g_session_refused.load())
            return 3;
        return config->transport == TRANSPORT_SSH && config->use_sendfile ? 1 : 2;
    }
    CheckBatchPtr batch;
    if (send_batches(config))
        batch.reset(send_check_batch_create()); // batches span chunks
    PipelineSendItem::Walk walk = PipelineSendItem::WALK_INCOMPLETE;
    if ((send_batches(config) && !batch) ||
        !send_handed_chunks(ctx, client.get(), batch.get(), &walk)) {
        std::fputs("Error: unexpected error while sending chunk\n", stderr);
        batch.reset();
        client.reset(); // the receiver sees the end of the stream at once
        stop_sending_pipeline(ctx);
        return 2;
    }
    // The WALK_END item came after the scanner's last addition to the manifest and the
    // directory list: both are final and visible here.
    if (walk == PipelineSendItem::WALK_NO_SCANNER)
        return 2;
    bool scoped = true;
    bool complete =
        walk == PipelineSendItem::WALK_COMPLETE &&
        (!config->use_delete || send_manifest_add_scope(ctx->manifest, config, &scoped));
    if (!complete) {
        send_mark_partial();
        if (config->use_delete)
            std::fputs("Error: the source could not be read completely; "
                       "nothing is deleted on the receiver\n",
                       stderr);
    }
    int result = send_finish(client.get(),
                             config->use_delete && complete && scoped ? ctx->manifest : nullptr,
                             ctx->directories);
    return result == 0 ? 0 : 2;
}

// A thread of the pipeline could not be started (err): says so, and brings the started
// threads that run (threads[0..started), in start order) to their end, this thread
// standing in for the missing consumer, before the context may go.
void abandon_start(PipelineContextSender *ctx, int err, PipelineThread *threads, int started) {
    errno = err;
    std::perror("Error creating threads.");
    if (started == 0)
        return;
    pipeline_sender_cancel(ctx);
    announce_session(ctx); // no handshake will come
    if (started == 1)
        pipeline_sender_drain(ctx, true); // stands in for the loader
    else
        stop_sending_pipeline(ctx); // stands in for the sender
    for (int i = 0; i < started; i++)
        (void)pipeline_thread_join(&threads[i]);
}

} // namespace

int send_files_multithreaded(Config *config) {
    ConfigPtr owned(config); // this session releases the Config on every path
    if (config->dry_run)
        return send_files_dry_run(config);

    QueuePtr queue_scanner(queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_send_item_destroy));
    QueuePtr queue_loader(queue_create(PIPELINE_QUEUE_CAPACITY, pipeline_send_item_destroy));
    if (!queue_scanner || !queue_loader)
        return 1;
    SenderContextPtr ctx(
        pipeline_context_sender_create(config, queue_scanner.get(), queue_loader.get()));
    if (!ctx)
        return 1;
    // The context owns the Config and both queues from here on.
    (void)owned.release();
    (void)queue_scanner.release();
    (void)queue_loader.release();
    if (config->use_delete)
        ctx->manifest = array_list_create(std::free); // null: no manifest is sent

    // Started in this order: scanner, loader, sender.
    PipelineThread threads[3] = {};
    const PipelineThreadEntry entries[3] = {scan_directory_multithreaded, load_files_multithreaded,
                                            send_chunks_multithreaded};
    ProgressSession progress(config); // a line on a terminal only; ends before ctx
    for (int started = 0; started < 3; started++) {
        int err = pipeline_thread_start(&threads[started], entries[started], ctx.get());
        if (err) {
            abandon_start(ctx.get(), err, threads, started);
            return 1;
        }
    }
    (void)pipeline_thread_join(&threads[0]);
    (void)pipeline_thread_join(&threads[1]);
    int sender_result = pipeline_thread_join(&threads[2]);
    progress_session_end();
    ctx.reset();
    // A refused session ends as the single-threaded client ends it.
    if (sender_result == 3 || send_option_refused())
        return 1;
    return send_final_status(sender_result == 0 ? 0 : -1);
}
