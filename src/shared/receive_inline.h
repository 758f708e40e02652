// receive_inline: the consumer of the receive loop that saves every file on the thread
// that reads the connection, as it arrives (a large plain file message goes straight to
// disk piece by piece), and the single-threaded receiving session built on it.
#pragma once

struct Config;
struct ReceiveTally;

// Receives the items of one session on fd until FINISHED and answers it. Returns 0 when
// FINISHED was answered with OK, -1 otherwise (ERROR answered, or nothing when the
// channel itself failed). FINISHED is answered with ERROR when any file of the session
// could not be stored, or when the manifest's removal of extras could not walk
// everything it should. Files are saved beneath config->receive_root_directory when
// config->save_to_disk is set. What the session did is added to *tally when it is not
// null.
[[nodiscard]] int receive_inline(const Config *config, int fd, ReceiveTally *tally = nullptr);
