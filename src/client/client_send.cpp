// The client's sessions: connecting by the configured transport with the fallback to
// older protocol versions, the dry run's connection, and the drivers of the send engine
// (shared/send_session, shared/send_pipeline) with the client's observer.
#include "client/client_send.h"

#include "client/progress.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/send_observer.h"
#include "shared/send_pipeline.h"
#include "shared/send_session.h"
#include "shared/send_state.h"
#include "shared/session_options.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

namespace {

struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientCloser>;

// Set when the server refused the session with a reason (no retry follows).
std::atomic<bool> g_session_refused{false};
// Set when the session was ended because an option needs a newer protocol.
std::atomic<bool> g_refused_option{false};

} // namespace

const char *send_option_needing_1_4(const Config *config) {
    if (config->one_file_system)
        return "-x/--one-file-system";
    if (config->use_checksum)
        return "--checksum";
    if (config->use_sparse)
        return "-S/--sparse";
    if (config->use_hard_links)
        return "-H/--hard-links";
    if (config->use_specials || config->use_devices)
        return config->use_devices ? "-D/--devices" : "--specials";
    if (config->use_xattrs)
        return "-X/--xattrs";
    if (config->use_acls)
        return "-A/--acls";
    return nullptr;
}

bool send_option_refused() { return g_refused_option.load(); }

namespace {

// Connects by the transport the config selects; null after printing why.
Client *connect_transport(const Config *config) {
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
        send_note_offer_stepped_down();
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
    send_note_session_version(spoken);
    log_message(LOG_LEVEL_DEBUG, "Speaking protocol %s", spoken);
    io_handshake_end(client->file_descriptor);
    // The options the handshake has no place for go first (1.4.0, only when one is set).
    uint32_t options = session_options_of(config);
    if (options != 0 && !session_options_send(client->file_descriptor, options))
        return nullptr;
    return client.release();
}
namespace {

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
    send_note_session_version(config_protocol_text(config));
    io_handshake_end(client->file_descriptor);
    // The record that makes the session a dry run (with the other options).
    if (!session_options_send(client->file_descriptor, session_options_of(config))) {
        *why = "the session options could not be sent";
        return nullptr;
    }
    return client.release();
}

// The client's observer: the run's report, and the progress display.
class ClientObserver final : public ReportSendObserver {
  public:
    void session_begin(const Config *config) override { progress_session_begin(config); }
    void session_end() override { progress_session_end(); }
    void chunk_sent(uint64_t chunk_bytes) override { progress_chunk_sent(chunk_bytes); }
    void item_begin(const char *path, uint64_t bytes) override { progress_item_begin(path, bytes); }
    void item_bytes(uint64_t n) override { progress_item_bytes(n); }
    void item_delta(uint64_t wire_bytes) override { progress_item_delta(wire_bytes); }
    void item_end(bool sent) override { progress_item_end(sent); }
    void left_out(uint64_t bytes) override { progress_left_out(bytes); }
};

ClientObserver g_client_observer;

// The pipeline's results when its connection failed: the server refused the session with a
// reason, or -f was asked over SSH.
constexpr int PIPELINE_REFUSED = 3;
constexpr int PIPELINE_NO_SSH_SENDFILE = 1;

// The pipeline's connection: send_connect, and the sender's result when it failed.
Client *connect_for_pipeline(const Config *config, int *no_session) {
    Client *client = send_connect(config);
    if (client)
        return client;
    if (g_session_refused.load())
        *no_session = PIPELINE_REFUSED;
    else if (config->transport == TRANSPORT_SSH && config->use_sendfile)
        *no_session = PIPELINE_NO_SSH_SENDFILE;
    return nullptr;
}

} // namespace

SendObserver *send_client_observer() { return &g_client_observer; }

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
        return send_list_files(config);
    }
    SendObserverScope observing(&g_client_observer);
    return send_dry_run_session(client.get(), config, checks);
}

int send_files(Config *config) {
    if (config->dry_run)
        return send_files_dry_run(config);
    ClientPtr client(send_connect(config));
    if (!client)
        return 1;
    return send_session_run(client.get(), config, &g_client_observer);
}

int send_files_multithreaded(Config *config) {
    if (config->dry_run) {
        ConfigPtr owned(config);
        return send_files_dry_run(config);
    }
    int sender_result = send_pipeline_run(config, connect_for_pipeline, &g_client_observer);
    // A refused session ends as the single-threaded client ends it.
    if (sender_result == SEND_PIPELINE_NOT_STARTED || sender_result == PIPELINE_REFUSED ||
        send_option_refused())
        return 1;
    return send_final_status(sender_result == SEND_PIPELINE_OK ? 0 : -1);
}
