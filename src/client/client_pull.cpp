// The client's side of a pull: the offer, the request and its answer.
#include "client/client_pull.h"

#include "client/client_send.h"
#include "shared/config.h"
#include "shared/data.h"
#include "shared/file_save.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/pull_request.h"
#include "shared/receive_engine.h"
#include "shared/receiver_report.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "shared/trust.h"
#include "shared/utils.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

struct ClientCloser {
    void operator()(Client *client) const {
        client_disconnect(client);
        client_delete(client);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientCloser>;

// The handshake of a pull names no receive root: the receive root is the client's own.
// While the object lives config's receive root is "", then the local one again.
class EmptyReceiveRoot {
  public:
    explicit EmptyReceiveRoot(Config *config)
        : config_(config), kept_(config->receive_root_directory) {
        config->receive_root_directory = str_dup("");
    }
    ~EmptyReceiveRoot() {
        std::free(config_->receive_root_directory);
        config_->receive_root_directory = kept_;
    }
    EmptyReceiveRoot(const EmptyReceiveRoot &) = delete;
    EmptyReceiveRoot &operator=(const EmptyReceiveRoot &) = delete;
    bool ok() const { return config_->receive_root_directory != nullptr; }

  private:
    Config *config_;
    char *kept_;
};

// Offers 1.4.0 for a pull. True when the server accepted; false after saying why (a
// server that refused the version is too old to pull from).
bool offer_pull(Client *client, Config *config) {
    EmptyReceiveRoot empty(config);
    if (!empty.ok()) {
        log_message(LOG_LEVEL_ERROR, "Out of memory");
        return false;
    }
    ConfigAnswer answer = config_offer(client->file_descriptor, config, PROTOCOL_VERSION_1_4, true);
    if (answer == CONFIG_REFUSED) {
        std::fputs("Error: the server is too old to pull from: it does not speak protocol "
                   "1.4.0\n",
                   stderr);
        return false;
    }
    if (answer != CONFIG_ACCEPTED) {
        // A refusal with a reason was printed; other failures get the SSH explanation.
        if (config->transport == TRANSPORT_SSH && answer != CONFIG_DENIED)
            ssh_explain_failure(client, config->ssh_destination);
        return false;
    }
    return true;
}

// Sends the PULL request and reads its answer. True on OK; false after saying why.
bool request_pull(int fd, const Config *config, const std::string &remote_path, uint64_t bwlimit) {
    PullRequest request;
    if (!pull_request_from_config(config, remote_path, bwlimit, &request)) {
        log_message(LOG_LEVEL_ERROR, "Out of memory");
        return false;
    }
    if (!pull_request_send(fd, request))
        return false;
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status)) {
        log_message(LOG_LEVEL_ERROR, "The server did not answer the pull request");
        return false;
    }
    if (status == STATUS_OK)
        return true;
    if (status == STATUS_REFUSED) {
        CharPtr reason(receive_str_max(fd, CONFIG_REFUSAL_MAX));
        if (!reason) {
            log_message(LOG_LEVEL_ERROR, "The server's refusal of the pull could not be read");
            return false;
        }
        // log_message escapes the server's text.
        log_message(LOG_LEVEL_ERROR, "the server refused: %s", reason.get());
        return false;
    }
    log_message(LOG_LEVEL_ERROR, "The server answered the pull request with %s",
                status_to_string(status));
    return false;
}

// SIGINT and SIGTERM during a pull: the temporary names being filled beneath the local
// destination are removed, as the server's handler removes its own, and the process ends
// as the signal would have ended it.
void stop_receiving(int sig) {
    file_remove_pending_temporaries();
    _exit(128 + sig);
}

void install_stop_handlers() {
    struct sigaction on_stop {};
    on_stop.sa_handler = stop_receiving;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);
}

PullFigures g_figures;
std::mutex g_itemize_mutex;

// The receiver's listener under -i: one line per file stored or removed.
void itemize_item(const char *word, const char *path) {
    std::lock_guard<std::mutex> lock(g_itemize_mutex);
    std::printf("%s %s\n", word, log_escaped(path).c_str());
}

// --progress of a pull: the bytes received so far and the rate, once a second while the
// tree arrives and once more at its end. On a terminal the line is redrawn in place;
// elsewhere each report is a line of its own, as the push's display writes them there.
class ReceiveProgress {
  public:
    explicit ReceiveProgress(bool on) {
        if (!on)
            return;
        started_ = std::chrono::steady_clock::now();
        terminal_ = isatty(STDERR_FILENO) == 1;
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
                draw(false);
        });
    }
    ~ReceiveProgress() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        draw(true);
    }
    ReceiveProgress(const ReceiveProgress &) = delete;
    ReceiveProgress &operator=(const ReceiveProgress &) = delete;

  private:
    void draw(bool last) {
        uint64_t sent = 0, received = 0;
        io_wire_counts(&sent, &received);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        double mb = static_cast<double>(received) / (1024.0 * 1024.0);
        std::fprintf(stderr, "%sReceived %.1f MB  (%.1f MB/s)%s", terminal_ ? "\r" : "", mb,
                     seconds > 0 ? mb / seconds : 0.0,
                     last ? "  Done.\n" : (terminal_ ? "" : "\n"));
        std::fflush(stderr);
    }

    std::chrono::steady_clock::time_point started_;
    bool terminal_ = false;
    bool done_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

} // namespace

PullFigures pull_figures() { return g_figures; }

void pull_print_stats(const PullFigures &f, FILE *out) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "Files received: %llu\n", u(f.received));
    std::fprintf(out, "Files unchanged: %llu\n", u(f.unchanged));
    std::fprintf(out, "Files deleted locally: %llu\n", u(f.deleted));
    if (f.failed > 0)
        std::fprintf(out, "Items that could not be stored: %llu\n", u(f.failed));
    std::fprintf(out, "Wire bytes: %llu sent, %llu received\n", u(f.wire_sent), u(f.wire_received));
    double rate =
        f.elapsed_seconds > 0 ? static_cast<double>(f.wire_received) / f.elapsed_seconds : 0;
    std::fprintf(out, "Elapsed: %.3f s, %.1f MB/s received\n", f.elapsed_seconds,
                 rate / (1024.0 * 1024.0));
    std::fflush(out);
}

std::string pull_json(const PullFigures &f, int exit_status, const char *protocol_version) {
    try {
        nlohmann::json object = {
            {"direction", "pull"},
            {"exit_status", exit_status},
            {"protocol_version", protocol_version ? protocol_version : ""},
            {"dry_run", false},
            {"files",
             {{"received", f.received},
              {"unchanged", f.unchanged},
              {"deleted", f.deleted},
              {"failed", f.failed}}},
            {"bytes", {{"wire_sent", f.wire_sent}, {"wire_received", f.wire_received}}},
            {"elapsed_seconds", f.elapsed_seconds},
        };
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception &) {
        return "";
    }
}

int pull_files(ConfigPtr config, const std::string &remote_path, bool itemize, uint64_t bwlimit) {
    const auto started = std::chrono::steady_clock::now();
    if (protocol_minor_of(config->version) < PROTOCOL_MINOR_1_4) {
        std::fprintf(stderr, "Error: a pull needs protocol %s (--protocol %s was asked for)\n",
                     PROTOCOL_VERSION_1_4, config->version ? config->version : "");
        return 1;
    }
    // A destination that exists must be a directory; a missing one is made on receiving.
    struct stat st {};
    if (stat(config->receive_root_directory, &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "Error: the destination %s is not a directory\n",
                     log_escaped(config->receive_root_directory).c_str());
        return 1;
    }
    ClientPtr client(send_connect_transport(config.get()));
    if (!client)
        return 1;
    if (!offer_pull(client.get(), config.get()))
        return 1;
    send_note_session_version(config_protocol_text(config.get()));
    io_handshake_end(client->file_descriptor);
    if (!request_pull(client->file_descriptor, config.get(), remote_path, bwlimit))
        return 1;
    // The receiver's trust in what the server sends: SSH and TLS (whose server certificate
    // the client always verifies) are trusted, plain TCP is not.
    const bool trusted = config->transport == TRANSPORT_SSH || config->use_tls;
    trust_set_receiver_is_client(true);
    trust_session_set(trusted, config->receive_root_directory);
    install_stop_handlers();
    if (itemize)
        receiver_report_on_item(itemize_item);
    ReceiveTally tally;
    int fd = client->file_descriptor;
    int result = -1;
    {
        ReceiveProgress progress(config->show_progress);
        result = receive_session(std::move(config), fd, nullptr, &tally);
        (void)io_flush(fd);
    }
    receiver_report_on_item(nullptr);
    std::fflush(stdout);
    g_figures.received = tally.files_saved;
    g_figures.unchanged = receiver_report_unchanged_count();
    g_figures.deleted = tally.files_deleted;
    g_figures.failed = tally.files_failed;
    io_wire_counts(&g_figures.wire_sent, &g_figures.wire_received);
    g_figures.elapsed_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result == 0 ? 0 : -1;
}
