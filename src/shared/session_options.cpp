// The SESSION_OPTIONS record.
#include "shared/session_options.h"

#include "shared/config.h"
#include "shared/data.h"
#include "shared/dry_run.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/sparse.h"
#include "shared/trust.h"

uint32_t session_options_of(const Config *config) {
    return (config->use_sparse ? SESSION_OPTION_SPARSE : 0) |
           (config->dry_run ? SESSION_OPTION_DRY_RUN : 0) |
           (config->use_hard_links ? SESSION_OPTION_HARD_LINKS : 0);
}

bool session_options_send(int fd, uint32_t flags) {
    uint8_t raw[4];
    data_store_u32(raw, flags);
    return send_status(fd, STATUS_SESSION_OPTIONS) && send_n_data(fd, raw, sizeof raw);
}

bool session_options_receive(int fd) {
    uint8_t raw[4];
    if (!receive_n_data(fd, raw, sizeof raw))
        return false;
    uint32_t flags = data_load_u32(raw);
    // The check comes before the setters, so a refused record changes nothing. With bits 0 to 2
    // known, flags of 0x9 leave 0x8 after the mask and are refused, though bit 0 alone would pass.
    if ((flags & ~SESSION_OPTIONS_KNOWN) != 0) {
        log_message(LOG_LEVEL_ERROR, "Refusing session options 0x%x: unknown to this server",
                    flags);
        return false;
    }
    // Sparse and hard links follow their bits both ways, so a clear bit turns them off. The dry
    // run below is only turned on: a record without its bit leaves that state alone.
    sparse_set_session((flags & SESSION_OPTION_SPARSE) != 0);
    trust_note_always((flags & SESSION_OPTION_HARD_LINKS) != 0);
    if ((flags & SESSION_OPTION_DRY_RUN) != 0) {
        dry_run_set(true);
        log_message(LOG_LEVEL_INFO, "Dry run: nothing is written");
    }
    return true;
}
