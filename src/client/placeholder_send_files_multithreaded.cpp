/*
 * Logs an error, releases the config it was handed and returns 1.
 */
#include "client/client_send.h"
#include "shared/config.h"
#include "shared/log.h"

int send_files_multithreaded(Config *config) {
    log_message(LOG_LEVEL_ERROR, "send_files_multithreaded: not built yet");
    config_delete(config);
    return 1;
}
