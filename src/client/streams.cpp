// The stream processes of a transfer over several connections, and the parent that
// walks, deals and ends the transfer with the final session.
#include "client/streams.h"

#include "client/client_send.h"
#include "client/progress.h"
#include "shared/chunk.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/report.h"
#include "shared/scanner.h"
#include "shared/send_observer.h"
#include "shared/spill_list.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "shared/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum StreamMessageKind : uint32_t {
    STREAM_HELLO = 0x53484c4f,   // the session is set up; minor says its version
    STREAM_FIGURES = 0x53464947, // figures so far
    STREAM_FINAL = 0x5346494e,   // the figures at the end of the session
};

// What a stream tells its parent (both ends are this program, in one machine).
struct StreamFigures {
    uint32_t kind;
    int32_t minor;
    uint64_t handled_bytes; // walked bytes of the files handled (sent, unchanged, left out)
    uint64_t sent;
    uint64_t delta;
    uint64_t unchanged;
    uint64_t unreadable;
    uint64_t content_bytes;
    uint64_t wire_sent;
    uint64_t wire_received;
};
static_assert(sizeof(StreamFigures) <= PIPE_BUF, "one message is one atomic pipe write");

struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientCloser>;

// Writes all of size bytes; false on any failure (the peer end closed, for one).
bool write_all(int fd, const void *bytes, size_t size) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// --- The stream's side ---

StreamFigures figures_now(uint32_t kind, uint64_t handled) {
    ReportFigures f = report_figures();
    StreamFigures m{};
    m.kind = kind;
    m.handled_bytes = handled;
    m.sent = f.sent;
    m.delta = f.delta;
    m.unchanged = f.unchanged;
    m.unreadable = f.unreadable;
    m.content_bytes = f.content_bytes;
    m.wire_sent = f.wire_sent;
    m.wire_received = f.wire_received;
    return m;
}

// Sends a figures message every 200 ms while the stream runs (only with --progress): a
// full pipe drops one, the parent only needs the latest.
class FiguresTicker {
  public:
    FiguresTicker(int fd, const std::atomic<uint64_t> *handled, bool on)
        : fd_(fd), handled_(handled) {
        if (!on)
            return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // the parent then sees the figures at the end only
        }
    }
    ~FiguresTicker() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    FiguresTicker(const FiguresTicker &) = delete;
    FiguresTicker &operator=(const FiguresTicker &) = delete;

  private:
    void run() {
        while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            StreamFigures m = figures_now(STREAM_FIGURES, handled_->load());
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 0) == 1)
                (void)write_all(fd_, &m, sizeof m);
        }
    }
    int fd_;
    const std::atomic<uint64_t> *handled_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Chunk budget of a stream: what the session's chunks hold on the wire with -s, else
// small handovers so that the first files go out at once.
uint64_t stream_chunk_budget(const Config *config) {
    uint64_t budget = config->chunk_size ? config->chunk_size : CONFIG_DEFAULT_CHUNK_SIZE;
    return config->use_chunk_serialization ? budget : std::min<uint64_t>(budget, 1u << 20);
}

// Sends the files gathered in pending as one chunk; false when the session cannot go on.
bool stream_send_pending(Client *client, std::vector<File *> *pending, const Config *config,
                         CheckBatch *batch, std::atomic<uint64_t> *handled) {
    if (pending->empty())
        return true;
    uint64_t bytes = 0;
    for (const File *f : *pending)
        if (tree_file_kind(f) == TREE_FILE_REGULAR)
            bytes += f->size;
    ChunkPtr chunk(chunk_create(pending->data(), static_cast<int>(pending->size())));
    if (!chunk) {
        for (File *f : *pending)
            file_destroy(f);
        pending->clear();
        return false;
    }
    pending->clear();
    send_prepare_chunk(chunk.get(), config);
    if (send_chunk(client, chunk.get(), config, batch) != 0) {
        log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
        return false;
    }
    handled->fetch_add(bytes);
    return true;
}

// The session of one stream: connects, says so, sends every file dealt to it, ends with
// FINISHED (no manifest, no directory metadata). Returns the session's exit status.
// Sends the files the parent deals out, in pieces of the chunk budget (or when no more
// are dealt for now), and flushes the last check batch. False when the session cannot
// go on (logged).
bool stream_send_dealt(Client *client, Config *config, CheckBatch *batch, int deal_fd,
                       std::atomic<uint64_t> *handled) {
    DealReader reader(deal_fd);
    const uint64_t budget = stream_chunk_budget(config);
    std::vector<File *> pending;
    uint64_t pending_bytes = 0;
    bool ok = true;
    bool ended = false;
    while (ok && !ended) {
        File *file = nullptr;
        switch (reader.next(&file, pending.empty())) {
        case DealReader::RECORD:
            pending.push_back(file);
            if (tree_file_kind(file) == TREE_FILE_REGULAR)
                pending_bytes += file->size;
            if (pending_bytes >= budget || pending.size() >= 1024) {
                ok = stream_send_pending(client, &pending, config, batch, handled);
                pending_bytes = 0;
            }
            break;
        case DealReader::NONE_YET:
            ok = stream_send_pending(client, &pending, config, batch, handled);
            pending_bytes = 0;
            break;
        case DealReader::END:
            ok = stream_send_pending(client, &pending, config, batch, handled);
            ended = true;
            break;
        case DealReader::BROKEN:
            log_message(LOG_LEVEL_ERROR, "A stream lost its parent's list of files");
            ok = false;
            break;
        }
    }
    for (File *f : pending)
        file_destroy(f);
    if (ok && batch && send_check_batch_flush(client, batch, config) != 0) {
        log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
        ok = false;
    }
    return ok;
}

int stream_run(Config *config, int deal_fd, int report_fd) {
    config->use_delete = false; // the final session carries the manifest
    SendObserverScope observing(send_client_observer());
    ClientPtr client(send_connect(config));
    if (!client)
        return 1;
    StreamFigures hello{};
    hello.kind = STREAM_HELLO;
    hello.minor = config->protocol_minor.load();
    if (!write_all(report_fd, &hello, sizeof hello))
        return -1;
    std::atomic<uint64_t> handled{0};
    CheckBatchPtr batch;
    if (send_plan_make(config).mode == SendMode::BATCHED) {
        // Batches span chunks. Every stream gets every directory, whose record goes at
        // once, so that only the one stream that holds a link checks it.
        batch.reset(send_check_batch_create(false));
        if (!batch)
            return -1;
    }
    int result = -1;
    {
        FiguresTicker ticker(report_fd, &handled, config->show_progress);
        if (stream_send_dealt(client.get(), config, batch.get(), deal_fd, &handled))
            result = send_finish(client.get(), nullptr, nullptr);
    }
    batch.reset();
    client.reset();
    StreamFigures last = figures_now(STREAM_FINAL, handled.load());
    if (!write_all(report_fd, &last, sizeof last))
        return -1;
    return send_final_status(result);
}

// --- The parent's side ---

struct Stream {
    pid_t pid = -1;
    int deal_fd = -1;   // write end of the deal pipe
    int report_fd = -1; // read end of the figures pipe
    uint8_t partial[sizeof(StreamFigures)] = {};
    size_t partial_size = 0;
    StreamFigures latest{};
    bool hello = false;
    bool final = false;
    bool reaped = false;
    bool stopped = false; // ended by the parent after another stream failed
    int status = 0;       // the exit status once reaped, as a session result
};

void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// A session result from a wait status: the exit status (255 as -1), or -1 for a signal.
int session_result_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        int code = WEXITSTATUS(wait_status);
        return code == 255 ? -1 : code;
    }
    return -1;
}

class StreamSet {
  public:
    StreamSet(Config *config, int count, uint64_t bwlimit)
        : config_(config), count_(count), bwlimit_(bwlimit), streams_(count) {}

    ~StreamSet() {
        stop_all();
        for (Stream &s : streams_) {
            close_fd(&s.deal_fd);
            close_fd(&s.report_fd);
        }
        reap_all();
    }
    StreamSet(const StreamSet &) = delete;
    StreamSet &operator=(const StreamSet &) = delete;

    // Forks the streams numbered first to last - 1; false (after saying why) when one
    // cannot be started.
    bool start(int first, int last) {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = first; i < last; i++) {
            int deal[2];
            int report[2];
            if (pipe2(deal, O_CLOEXEC) != 0) {
                std::perror("Error: pipe");
                return false;
            }
            if (pipe2(report, O_CLOEXEC) != 0) {
                std::perror("Error: pipe");
                close(deal[0]);
                close(deal[1]);
                return false;
            }
            // A deeper pipe lets the walk run ahead of a stream busy with one large file.
            (void)fcntl(deal[1], F_SETPIPE_SZ, 1 << 20);
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("Error: fork");
                for (int fd : {deal[0], deal[1], report[0], report[1]})
                    close(fd);
                return false;
            }
            if (pid == 0) {
                close(deal[1]);
                close(report[0]);
                for (int j = 0; j < i; j++) {
                    close(streams_[j].deal_fd);
                    close(streams_[j].report_fd);
                }
                std::signal(SIGTERM, SIG_DFL);
                // One itemize line is one write, so that the streams' lines never mix.
                std::setvbuf(stdout, nullptr, _IOLBF, 0);
                // The limit is the whole transfer's: each stream takes its share.
                if (bwlimit_ != 0)
                    io_set_bwlimit(std::max<uint64_t>(1, bwlimit_ / static_cast<uint64_t>(count_)));
                int status = stream_run(config_, deal[0], report[1]);
                std::fflush(stdout);
                std::fflush(stderr);
                _exit(status & 0xff);
            }
            close(deal[0]);
            close(report[1]);
            streams_[i].pid = pid;
            streams_[i].deal_fd = deal[1];
            streams_[i].report_fd = report[0];
        }
        return true;
    }

    // Waits for the first stream's handshake; its protocol minor, or -1 when a stream
    // ended first.
    int wait_hello() {
        for (;;) {
            for (const Stream &s : streams_)
                if (s.hello)
                    return s.latest.minor;
            if (failed())
                return -1;
            if (!service(-1))
                return -1;
        }
    }

    // Deals one record of the walk (it stays with the caller): a file or a link to one
    // stream, a directory record to every stream, so that each session makes the
    // directories of what it sends before its files. False once the transfer fails.
    bool deal(const File *file) {
        if (failed())
            return false;
        if (tree_file_kind(file) == TREE_FILE_DIRECTORY)
            return broadcast(file);
        std::vector<uint64_t> &load = load_;
        if (load.empty())
            load.assign(static_cast<size_t>(count_), 0);
        int pick = streams_deal_pick(load.data(), count_, file->size, &run_);
        buffer_.clear();
        if (!streams_deal_encode(file, &buffer_)) {
            log_message(LOG_LEVEL_ERROR, "Path too long to hand to a stream: %s", file->path);
            send_mark_partial();
            return true;
        }
        Stream &s = streams_[static_cast<size_t>(pick)];
        if (!write_all(s.deal_fd, buffer_.data(), buffer_.size())) {
            // The stream has gone: its exit status says why.
            close_fd(&s.deal_fd);
            note_failure(pick);
            return false;
        }
        (void)service(0);
        return !failed();
    }

    bool broadcast(const File *file) {
        buffer_.clear();
        if (!streams_deal_encode(file, &buffer_)) {
            log_message(LOG_LEVEL_ERROR, "Path too long to hand to a stream: %s", file->path);
            note_failure(-1);
            return false;
        }
        for (int i = 0; i < count_; i++) {
            Stream &s = streams_[static_cast<size_t>(i)];
            if (!write_all(s.deal_fd, buffer_.data(), buffer_.size())) {
                close_fd(&s.deal_fd);
                note_failure(i);
                return false;
            }
        }
        (void)service(0);
        return !failed();
    }

    // Ends the dealing and waits for every stream. The transfer's result so far: 0 when
    // every stream ended with OK, SEND_PARTIAL when one left a file out, else the first
    // failure's status.
    int finish() {
        for (Stream &s : streams_)
            close_fd(&s.deal_fd);
        while (any_open())
            (void)service(-1);
        reap_all();
        if (failed_) {
            if (first_failure_ < 0)
                return -1;
            int status = streams_[static_cast<size_t>(first_failure_)].status;
            return status != 0 && status != SEND_PARTIAL ? status : -1;
        }
        int result = 0;
        for (const Stream &s : streams_) {
            if (s.status == SEND_PARTIAL) {
                if (result == 0)
                    result = SEND_PARTIAL;
            } else if (s.status != 0 || !s.final) {
                return s.status != 0 ? s.status : -1;
            }
        }
        return result;
    }

    // The streams' figures added up (their final ones, or the latest).
    StreamFigures total() const {
        StreamFigures t{};
        for (const Stream &s : streams_) {
            t.handled_bytes += s.latest.handled_bytes;
            t.sent += s.latest.sent;
            t.delta += s.latest.delta;
            t.unchanged += s.latest.unchanged;
            t.unreadable += s.latest.unreadable;
            t.content_bytes += s.latest.content_bytes;
            t.wire_sent += s.latest.wire_sent;
            t.wire_received += s.latest.wire_received;
        }
        return t;
    }

    [[nodiscard]] bool failed() const { return failed_; }

    // Ends the transfer early (a stream could not be started): the others are stopped.
    void abandon() { note_failure(-1); }

  private:
    bool any_open() const {
        for (const Stream &s : streams_)
            if (s.report_fd >= 0)
                return true;
        return false;
    }

    // Reads what the streams have said, waiting up to timeout_ms (-1: until something
    // happens). A stream whose pipe ends is reaped. False when nothing is left to wait for.
    bool service(int timeout_ms) {
        std::vector<pollfd> fds;
        std::vector<int> which;
        for (int i = 0; i < count_; i++) {
            if (streams_[static_cast<size_t>(i)].report_fd >= 0) {
                fds.push_back(pollfd{streams_[static_cast<size_t>(i)].report_fd, POLLIN, 0});
                which.push_back(i);
            }
        }
        if (fds.empty())
            return false;
        int n = poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0 && errno != EINTR)
            return false;
        for (size_t k = 0; n > 0 && k < fds.size(); k++) {
            if (fds[k].revents == 0)
                continue;
            Stream &s = streams_[static_cast<size_t>(which[k])];
            ssize_t got = read(s.report_fd, s.partial + s.partial_size,
                               sizeof(StreamFigures) - s.partial_size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                close_fd(&s.report_fd);
                reap(which[k]);
                continue;
            }
            s.partial_size += static_cast<size_t>(got);
            if (s.partial_size == sizeof(StreamFigures)) {
                StreamFigures m;
                std::memcpy(&m, s.partial, sizeof m);
                s.partial_size = 0;
                take(&s, m);
            }
        }
        if (on_figures_)
            on_figures_();
        return true;
    }

    void take(Stream *s, const StreamFigures &m) {
        switch (m.kind) {
        case STREAM_HELLO:
            s->hello = true;
            s->latest.minor = m.minor;
            break;
        case STREAM_FIGURES:
        case STREAM_FINAL: {
            int32_t minor = s->latest.minor;
            s->latest = m;
            s->latest.minor = minor;
            s->final = m.kind == STREAM_FINAL;
            break;
        }
        default:
            break; // not from this program: ignored
        }
    }

    void reap(int index) {
        Stream &s = streams_[static_cast<size_t>(index)];
        if (s.reaped || s.pid < 0)
            return;
        int wait_status = 0;
        while (waitpid(s.pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
        s.reaped = true;
        s.status = session_result_of(wait_status);
        if (!s.stopped && s.status != 0 && s.status != SEND_PARTIAL)
            note_failure(index);
    }

    void reap_all() {
        for (int i = 0; i < count_; i++)
            reap(i);
    }

    // One stream failed: the others are ended, the transfer fails.
    void note_failure(int index) {
        if (failed_)
            return;
        failed_ = true;
        first_failure_ = index;
        stop_all(index);
    }

    // Ends every stream still running but the one numbered except.
    void stop_all(int except = -1) {
        for (int i = 0; i < count_; i++) {
            Stream &s = streams_[static_cast<size_t>(i)];
            if (i != except && s.pid > 0 && !s.reaped && !s.final && kill(s.pid, SIGTERM) == 0)
                s.stopped = true;
        }
    }

  public:
    // Called after the streams said something (the progress display).
    void set_on_figures(void (*fn)()) { on_figures_ = fn; }

  private:
    Config *config_;
    int count_;
    uint64_t bwlimit_;
    std::vector<Stream> streams_;
    std::vector<uint64_t> load_;
    StreamsRun run_;
    std::string buffer_;
    bool failed_ = false;
    int first_failure_ = 0;
    void (*on_figures_)() = nullptr;
};

// The progress display is fed with what the streams have handled since the last call.
StreamSet *g_progress_set = nullptr;
uint64_t g_progress_shown = 0;

void feed_progress() {
    if (!g_progress_set)
        return;
    uint64_t handled = g_progress_set->total().handled_bytes;
    if (handled <= g_progress_shown)
        return;
    uint64_t fresh = handled - g_progress_shown;
    g_progress_shown = handled;
    progress_item_begin("", fresh);
    progress_item_end(true);
    progress_chunk_sent(fresh);
}

// The final session: the directory records once more (a receiver removing extras keeps
// the directories of its session, empty ones too), the manifest (complete walks only)
// and the directories' metadata. Returns 0, 1 or -1 as a session does.
int final_session(Config *config, const DirectoryList *records, SpillList *manifest,
                  bool walk_complete, const DirectoryList *directories) {
    ClientPtr client(send_connect(config));
    if (!client)
        return 1;
    const int fd = client->file_descriptor;
    if (!records->for_each(
            [fd, config](const File &record) { return send_tree_record(fd, &record, config); }))
        return -1;
    bool complete =
        walk_complete && (!config->use_delete ||
                          (manifest && send_manifest_add_tree(manifest, config->send_directory)));
    if (!complete) {
        send_mark_partial();
        if (config->use_delete)
            std::fputs("Error: the source could not be read completely; "
                       "nothing is deleted on the receiver\n",
                       stderr);
    }
    return send_finish(client.get(), config->use_delete && complete ? manifest : nullptr,
                       directories);
}

struct ProgressFeed {
    explicit ProgressFeed(StreamSet *set) {
        g_progress_set = set;
        g_progress_shown = 0;
    }
    ~ProgressFeed() { g_progress_set = nullptr; }
    ProgressFeed(const ProgressFeed &) = delete;
    ProgressFeed &operator=(const ProgressFeed &) = delete;
};

} // namespace

int send_files_streams(Config *config, int streams, uint64_t bwlimit) {
    if (config->dry_run)
        return send_files_dry_run(config);
    streams = std::clamp(streams, 1, STREAMS_MAX);

    // The first stream sets up its session alone: a server that cannot be reached or
    // refuses the offer says so once, and the others offer the version it accepted.
    StreamSet set(config, streams, bwlimit);
    int minor = set.start(0, 1) ? set.wait_hello() : -1;
    if (minor < 0) {
        int failed = set.finish();
        return failed != 0 && failed != SEND_PARTIAL ? failed : 1;
    }
    send_note_session_version(protocol_text_of(minor));
    if (minor != protocol_minor_of(config->version))
        send_note_offer_stepped_down(); // the first stream's server refused the offer
    char *spoken = str_dup(protocol_text_of(minor));
    if (!spoken)
        return -1;
    std::free(config->version);
    config->version = spoken;
    // Every stream speaks to the same server: the walk hands out what their sessions carry.
    config->protocol_minor.store(minor);
    if (!set.start(1, streams)) {
        set.abandon();
        return set.finish();
    }

    std::unique_ptr<SpillList> manifest;
    if (config->use_delete)
        manifest.reset(new (std::nothrow) SpillList());
    std::unique_ptr<DirectoryList> directories;
    if (config->use_metadata && send_tree_records(config))
        directories.reset(new (std::nothrow) DirectoryList());
    std::unique_ptr<DirectoryList> directory_records(new (std::nothrow) DirectoryList());
    if (!directory_records || (config->use_metadata && send_tree_records(config) && !directories))
        return -1;
    DirectoryScannerPtr scanner(send_scanner_create(config, manifest.get(), 0, directories.get()));
    if (!scanner)
        return -1;

    ProgressFeed feed(&set);
    set.set_on_figures(feed_progress);
    ProgressSession progress(config);
    bool dealt = true;
    while (dealt) {
        ChunkPtr chunk(directory_scanner_next(scanner.get()));
        if (!chunk)
            break;
        for (int i = 0; dealt && i < chunk->element_count; i++) {
            File *file = chunk->items[i];
            dealt = set.deal(file);
            // Kept for the final session, whose removal of extras spares them.
            if (dealt && tree_file_kind(file) == TREE_FILE_DIRECTORY)
                dealt = directory_records->add(file);
        }
    }
    bool walk_complete =
        dealt && directory_scanner_complete(scanner.get()) && (!config->use_delete || manifest);
    scanner.reset();
    int result = set.finish();
    feed_progress();
    StreamFigures figures = set.total();
    ReportFigures add{};
    add.sent = figures.sent;
    add.delta = figures.delta;
    add.unchanged = figures.unchanged;
    add.unreadable = figures.unreadable;
    add.content_bytes = figures.content_bytes;
    add.wire_sent = figures.wire_sent;
    add.wire_received = figures.wire_received;
    report_add_figures(add);
    if (!dealt && result == 0)
        result = -1; // the walk could not hand out everything: no manifest
    if (result != 0 && result != SEND_PARTIAL) {
        if (config->use_delete)
            std::fputs("Error: a stream failed; nothing is deleted on the receiver\n", stderr);
        progress_session_end();
        return result;
    }
    // Without --delete and without directory metadata the final session would carry
    // nothing: the streams have made every directory.
    bool final_needed = config->use_delete || directories;
    if (!final_needed && !walk_complete)
        send_mark_partial();
    int final_result = final_needed ? final_session(config, directory_records.get(), manifest.get(),
                                                    walk_complete, directories.get())
                                    : 0;
    progress_session_end();
    if (final_result != 0)
        return final_result;
    return send_final_status(result);
}
