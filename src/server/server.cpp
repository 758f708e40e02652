#include "server/server.h"

#include "shared/chunk.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/multiprocessing.h"
#include "shared/protocol.h"
#include "shared/utils.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

Server *g_server = nullptr;

namespace {

// The state of one single-threaded session: whether every file was stored, and (when
// extras are deleted) which files were, so that the removal walk keeps them.
struct Session {
    const Config *config;
    bool ok = true;
    std::unique_ptr<SavedPaths, void (*)(SavedPaths *)> saved{nullptr, saved_paths_destroy};
};

// Stores a received file when the session saves to disk. A failed save does not end
// the session, but it clears session->ok so that FINISHED is answered with ERROR.
void save_received_file(Session *session, const File *file) {
    if (!session->config->save_to_disk)
        return;
    if (file_save_to_disk(session->config->receive_root_directory, file))
        saved_paths_add(session->saved.get(), file->path);
    else
        session->ok = false;
}

// Item handlers of the receive loop. Each returns false when the session ends at
// this item; it has then sent whatever answer the failure calls for. A handler clears
// session->ok when a file of the session was received but could not be stored.

// NEXT: one plain file message, streamed to disk as it arrives (or decoded and
// dropped without save_to_disk).
bool receive_next_item(Session *session, int fd) {
    const Config *config = session->config;
    bool saved = false;
    const char *root = config->save_to_disk ? config->receive_root_directory : nullptr;
    // A content that did not decode ends the session too, although the stream is still
    // in step: the sender is not producing what the session agreed on.
    if (file_receive_to_disk(config, fd, root, &saved, session->saved.get()) != RECEIVE_OK) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive file");
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    if (config->save_to_disk && !saved)
        session->ok = false;
    return true;
}

// CHUNK: one serialized chunk of files.
bool receive_chunk_item(Session *session, int fd) {
    std::unique_ptr<Chunk, void (*)(void *)> chunk(receive_chunk_data(fd, session->config),
                                                   chunk_destroy);
    if (!chunk) {
        // receive_chunk_data has logged why; no file of the chunk is saved.
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    // In order, so that a later record of the same path wins.
    for (int i = 0; i < chunk->element_count; i++)
        save_received_file(session, chunk->items[i]);
    return true;
}

// CHECK: an incremental check, answered by the check itself.
bool receive_check_item(Session *session, int fd) {
    bool skipped = false;
    FilePtr file(receive_incremental_check(fd, session->config, &skipped));
    if (skipped)
        return true;
    if (!file)
        return false; // the check has sent whatever answer the failure calls for
    save_received_file(session, file.get());
    return true;
}

} // namespace

int receive_files(const Config *config, int fd) {
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return -1;
    Session session{config};
    if (config->use_delete && config->save_to_disk) {
        session.saved.reset(saved_paths_create());
        if (!session.saved) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
    }
    while (status == STATUS_NEXT || status == STATUS_CHUNK || status == STATUS_CHECK) {
        bool item_ok = false;
        if (status == STATUS_NEXT)
            item_ok = receive_next_item(&session, fd);
        else if (status == STATUS_CHUNK)
            item_ok = receive_chunk_item(&session, fd);
        else
            item_ok = receive_check_item(&session, fd);
        if (!item_ok)
            return -1;
        if (!receive_status(fd, &status)) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
    }
    // A manifest that cannot be read ends the session without an answer (and without
    // deleting anything); the status after it is checked below.
    if (status == STATUS_MANIFEST &&
        receive_manifest_keeping(fd, config, session.saved.get(), &status) != 0)
        return -1;
    if (status != STATUS_FINISHED) {
        log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    if (!session.ok) {
        log_message(LOG_LEVEL_ERROR, "Not every file of the session could be saved");
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    if (!send_status(fd, STATUS_OK) || !io_flush(fd))
        return -1;
    return 0;
}

void handler(int file_descriptor) {
    io_buffer_connection(file_descriptor);
    ConfigPtr config(config_receive(file_descriptor));
    if (!config) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive config");
    } else if (config->use_multithreading) {
        // Pipelined receiving: the pipeline takes over the Config and answers FINISHED.
        (void)pipeline_receiver_serve(config.release(), file_descriptor);
    } else {
        (void)receive_files(config.get(), file_descriptor);
    }
    config.reset();
    io_release(file_descriptor);
    close(file_descriptor);
}

void cleanup(int sig) {
    (void)sig;
    // Only async-signal-safe calls here: the process ends at once, so closing the
    // listening socket is all that matters; the system reclaims the rest.
    if (g_server)
        close(g_server->file_descriptor);
    _exit(0);
}

void print_server_usage() {
    static const char *const lines[] = {
        "Corvane Server",
        "Usage: corvane-server [options]",
        "",
        "Options:",
        "  --stdio             Run in stdio mode (SSH transport)",
        "  -p <port>           TCP port (default: 8080, range: 1-65535)",
        "  --tls               Enable TLS encryption",
        "  --cert <path>       TLS certificate file (PEM)",
        "  --key <path>        TLS private key file (PEM)",
        "  --ca <path>         TLS CA certificate file (PEM)",
        "  -v, --verbose       Enable debug logging",
        "  --help              Show this help",
        "  --version           Show the version and exit (-h: same as --help)",
    };
    for (const char *line : lines)
        printf("%s\n", line);
}
