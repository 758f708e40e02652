// The receiving side of a session.
#include "shared/receive_engine.h"

#include "shared/log.h"
#include "shared/receive_inline.h"
#include "shared/receive_pipeline.h"
#include "shared/removal.h"
#include "shared/utils.h"

#include <cstdlib>

int receive_session(ConfigPtr config, int fd, const char *root, ReceiveTally *tally) {
    if (!config)
        return -1;
    if (root) {
        char *copy = str_dup(root);
        if (!copy) {
            log_message(LOG_LEVEL_ERROR, "Out of memory for the receive root %s", root);
            return -1;
        }
        std::free(config->receive_root_directory);
        config->receive_root_directory = copy;
    }
    // A directory where the source now has a file or a link goes only with --delete.
    removal_set_replace_directories(config->use_delete);
    // The pipeline takes over the Config and answers FINISHED.
    if (config->use_multithreading)
        return pipeline_receiver_serve(config.release(), fd, tally);
    return receive_inline(config.get(), fd, tally);
}
