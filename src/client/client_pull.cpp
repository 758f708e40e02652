// The client's side of a pull: the offer, the request and its answer.
#include "client/client_pull.h"

#include "client/client_send.h"
#include "shared/config.h"
#include "shared/data.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/pull_request.h"
#include "shared/transport_ssh.h"
#include "shared/transport_tcp.h"
#include "shared/utils.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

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
bool request_pull(int fd, const Config *config, const std::string &remote_path) {
    PullRequest request;
    if (!pull_request_from_config(config, remote_path, &request)) {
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

} // namespace

int pull_files(Config *config, const std::string &remote_path) {
    if (protocol_minor_of(config->version) < PROTOCOL_MINOR_1_4) {
        std::fprintf(stderr, "Error: a pull needs protocol %s (--protocol %s was asked for)\n",
                     PROTOCOL_VERSION_1_4, config->version ? config->version : "");
        return 1;
    }
    ClientPtr client(send_connect_transport(config));
    if (!client)
        return 1;
    if (!offer_pull(client.get(), config))
        return 1;
    send_note_session_version(config_protocol_text(config));
    io_handshake_end(client->file_descriptor);
    if (!request_pull(client->file_descriptor, config, remote_path))
        return 1;
    // No receiving session is part of this build: a server that said OK is left at once.
    log_message(LOG_LEVEL_ERROR, "This client cannot receive a pulled tree yet");
    return 1;
}
