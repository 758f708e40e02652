// send_check: the incremental exchange of one file: the receiver's answer to a check
// (parsed here for the single CHECK of a pre-1.3.0 session and for every answer of a
// batch, shared/check_batch encoding the batch's requests), and what goes after it: a
// delta (send_delta), the rest after the receiver's partial (or a delta against it),
// the whole content, or nothing for an unchanged file. Also the partial query of a
// session without checks (--partial, 1.4.0), which leads to the same contents.
#pragma once

#include "shared/delta.h"
#include "shared/file_send.h"
#include "shared/partial.h"

#include <cstdint>

struct Client;
struct Config;
struct File;

// What the receiver answered to a check. REFUSED: the receiver answered ERROR (logged);
// FAILURE: anything else that ends the session. PARTIAL: the receiver holds a prefix of
// the file (--partial, 1.4.0): the offer says how many bytes and their hash.
enum class CheckAnswer { UNCHANGED, METADATA, SEND_WHOLE, SIGNATURE, PARTIAL, REFUSED, FAILURE };
struct PartialOffer {
    uint64_t held = 0;
    PartialHash hash;
};

// The receiver's answer to one check request. With DELTA_SIGNATURE the parsed signature
// is stored in *sig, with PARTIAL the offer in *offer.
[[nodiscard]] CheckAnswer send_receive_check_answer(Client *client, const File *file,
                                                    const Config *config, DeltaSignaturePtr *sig,
                                                    PartialOffer *offer);

// Opens the file whose content the receiver may ask for and keeps it as the file's
// content. Opening reads nothing, so an unchanged file's content is never touched;
// holding the descriptor keeps the content readable if the file is renamed or removed
// meanwhile. False after saying why (the file is reported and the transfer partial).
[[nodiscard]] bool send_open_content(File *file, const Config *config);

// The receiver may build a signature of an old copy of up to ten times the file's size
// (at most --delta-max) before it answers: the next wait for it is granted that time.
void send_allow_signature_time(const File *file, const Config *config);
// A receiver with a partial of the file hashes it before it answers: the next wait for
// it is granted the time to read that many bytes.
void send_allow_partial_time(const File *file, const Config *config);

// The file's content after the receiver asked for it (SEND_WHOLE, SIGNATURE or PARTIAL):
// a delta, the rest after the partial (RESUME), a delta against the partial when its
// bytes are not the file's start and the session has --delta (PARTIAL_BASIS, a round trip
// for the partial's signature), or the whole file. In a batch each content is led by a
// status: NEXT before the whole file, and LEFT_OUT instead when the content cannot be
// read after all. 0 when sent (or, in a batch, left out), -1 when the session cannot go
// on. The content is released afterwards: an incremental session holds one file's
// content at a time.
[[nodiscard]] int send_after_answer(Client *client, File *file, const Config *config,
                                    file_send_fn send_fn, CheckAnswer answer, DeltaSignaturePtr sig,
                                    bool batched, const PartialOffer &offer = PartialOffer{});

// Sends one file through the incremental check; loads its content only when the
// receiver asks for it (NEXT or a delta signature). 1: unchanged on the receiver, or
// left out because it cannot be opened (logged, transfer marked partial, nothing sent);
// 0: sent whole or as a delta; -1: failure, the session cannot go on.
[[nodiscard]] int send_file_incremental(Client *client, File *file, const Config *config,
                                        file_send_fn send_fn);

// True when a session without checks asks the receiver for a partial of file before its
// content: --partial in 1.4.0, a file large enough to have one, not a dry run.
[[nodiscard]] bool send_queries_partial(const Config *config, const File *file);
// Sends one file of such a session through PARTIAL_QUERY: the rest after the receiver's
// partial, a delta against it, or the whole file. As send_file_incremental (never 1 for
// an unchanged file: nothing is judged unchanged).
[[nodiscard]] int send_file_resumable(Client *client, File *file, const Config *config,
                                      file_send_fn send_fn);
