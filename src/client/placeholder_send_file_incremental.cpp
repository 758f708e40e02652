/*
 * Logs an error and returns -1, which callers read as a failed session.
 */
#include "client/client_send.h"
#include "shared/log.h"

int send_file_incremental(Client *, File *, const Config *, file_send_fn) {
    log_message(LOG_LEVEL_ERROR, "send_file_incremental: not built yet");
    return -1;
}
