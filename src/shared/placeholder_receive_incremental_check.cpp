// Stand-in until the incremental check lands in the file module; a real definition
// replaces this weak one.
#include "shared/config.h"
#include "shared/file.h"
#include "shared/log.h"

[[gnu::weak]] File *receive_incremental_check(int fd, const Config *config, bool *skipped) {
    (void)fd;
    (void)config;
    *skipped = false;
    log_message(LOG_LEVEL_ERROR, "receive_incremental_check: not built yet");
    return nullptr;
}
