// Stand-in until the manifest reception lands in the file module; a real definition
// replaces this weak one.
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"

[[gnu::weak]] int receive_manifest(int fd, const Config *config, Status *next_status) {
    (void)fd;
    (void)config;
    (void)next_status;
    log_message(LOG_LEVEL_ERROR, "receive_manifest: not built yet");
    return -1;
}
