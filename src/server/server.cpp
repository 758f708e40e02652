#include "server/server.h"

#include "shared/chunk.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shared/multiprocessing.h"
#include "shared/protocol.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

Server *g_server = nullptr;

namespace {

struct FileDeleter {
    void operator()(File *f) const { file_destroy(f); }
};
using FilePtr = std::unique_ptr<File, FileDeleter>;

// Stores a received file when the session saves to disk. A failed save does not end
// the session, but it clears *session_ok so that FINISHED is answered with ERROR.
void save_received_file(const Config *config, const File *file, bool *session_ok) {
    if (!config->save_to_disk)
        return;
    if (!file_save_to_disk(config->receive_root_directory, file))
        *session_ok = false;
}

// Item handlers of the receive loop. Each returns false when the session ends at
// this item; it has then sent whatever answer the failure calls for. A handler clears
// *session_ok when a file of the session was received but could not be stored.

// NEXT: one plain file message, streamed to disk as it arrives (or decoded and
// dropped without save_to_disk).
bool receive_next_item(const Config *config, int fd, bool *session_ok) {
    bool saved = false;
    const char *root = config->save_to_disk ? config->receive_root_directory : nullptr;
    // A content that did not decode ends the session too, although the stream is still
    // in step: the sender is not producing what the session agreed on.
    if (file_receive_to_disk(config, fd, root, &saved) != RECEIVE_OK) {
        log_message(LOG_LEVEL_ERROR, "Failed to receive file");
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    if (config->save_to_disk && !saved)
        *session_ok = false;
    return true;
}

// CHUNK: one serialized chunk of files.
bool receive_chunk_item(const Config *config, int fd, bool *session_ok) {
    std::unique_ptr<Chunk, void (*)(void *)> chunk(receive_chunk_data(fd, config), chunk_destroy);
    if (!chunk) {
        // receive_chunk_data has logged why; no file of the chunk is saved.
        (void)send_status(fd, STATUS_ERROR);
        return false;
    }
    // In order, so that a later record of the same path wins.
    for (int i = 0; i < chunk->element_count; i++)
        save_received_file(config, chunk->items[i], session_ok);
    return true;
}

// CHECK: an incremental check, answered by the check itself.
bool receive_check_item(const Config *config, int fd, bool *session_ok) {
    bool skipped = false;
    FilePtr file(receive_incremental_check(fd, config, &skipped));
    if (skipped)
        return true;
    if (!file)
        return false; // the check has sent whatever answer the failure calls for
    save_received_file(config, file.get(), session_ok);
    return true;
}

// MANIFEST: the list of the source's paths, then the status after it in *status.
// Returns 0, or -1 when the session ends (the answer, if any, has been sent).
int receive_manifest_item(const Config *config, int fd, Status *status) {
    // A manifest that cannot be read ends the session without an answer (and without
    // deleting anything); the status after it is checked by the loop.
    return receive_manifest(fd, config, status);
}

} // namespace

int receive_files(const Config *config, int fd) {
    Status status = STATUS_ERROR;
    if (!receive_status(fd, &status))
        return -1;
    bool session_ok = true;
    while (status == STATUS_NEXT || status == STATUS_CHUNK || status == STATUS_CHECK) {
        bool item_ok = false;
        if (status == STATUS_NEXT)
            item_ok = receive_next_item(config, fd, &session_ok);
        else if (status == STATUS_CHUNK)
            item_ok = receive_chunk_item(config, fd, &session_ok);
        else
            item_ok = receive_check_item(config, fd, &session_ok);
        if (!item_ok)
            return -1;
        if (!receive_status(fd, &status)) {
            (void)send_status(fd, STATUS_ERROR);
            return -1;
        }
    }
    if (status == STATUS_MANIFEST && receive_manifest_item(config, fd, &status) != 0)
        return -1;
    if (status != STATUS_FINISHED) {
        log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
        (void)send_status(fd, STATUS_ERROR);
        return -1;
    }
    if (!session_ok) {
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
    };
    for (const char *line : lines)
        printf("%s\n", line);
}
