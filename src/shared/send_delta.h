// send_delta: the delta of a file against the signature of the receiver's old copy, sent
// as DELTA_DATA (compressed when the session compresses), and the reading of that
// signature with its length checked against what an old copy could need.
#pragma once

#include "shared/outcome.h"

#include <cstdint>

struct Client;
struct Config;
struct Data;
struct DeltaSignature;
struct File;

// The signature's byte block after a DELTA_SIGNATURE status, its length checked against
// what the old copy of file could need before anything of it is held. Null (logged) when
// it is too long or a read fails.
[[nodiscard]] Data *send_receive_signature(int fd, const File *file, const Config *config);

// Measures the descriptor content of a file whose content the receiver awaits, right
// before it is sent: a file that shrank since the scan is sent with what it holds now
// (the content block carries its own length; logged as a warning). False after saying
// why when it cannot be measured.
[[nodiscard]] bool send_measure_awaited(File *file);

// DELTA_DATA with the delta of the file's content (of fsize bytes) against sig
// [+ metadata]: DONE. When no delta is worth sending NEXT goes instead: FAILED, and the
// caller sends the whole content. BROKEN when the session cannot go on. The content is
// matched and its literal runs are sent straight from the descriptor opened before the
// check, by offset (or from the loaded content), so the file is never held whole.
[[nodiscard]] Outcome send_delta(Client *client, const File *file, const DeltaSignature *sig,
                                 const Config *config, uint64_t fsize);
