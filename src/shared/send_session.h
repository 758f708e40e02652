// send_session: the sending session of a tree, run on a connection whose handshake is
// over, by either program: the walk (shared/scanner) chunk by chunk, each chunk sent in
// the form the session's plan (shared/send_plan) selects, then the end of the walk
// (shared/send_finish). The dry run that asks a 1.4.0 receiver, and the local listing
// of a dry run that cannot, are here too. What becomes of each file goes to the
// session's observer (shared/send_observer).
#pragma once

#include <cstdint>

class DirectoryList;
class SpillList;
struct CheckBatch;
struct Chunk;
struct Client;
struct Config;
struct DirectoryScanner;
class SendObserver;
struct SendPlan;

// The session on client (connected; the handshake and the session options sent): walks
// config->send_directory, sends every chunk, then the manifest (--delete), the
// directories' metadata and FINISHED. observer (not null) hears of every file. 0 when the
// receiver answered OK, -1 when it did not, SEND_PARTIAL when it did but part of the
// source was left out.
[[nodiscard]] int send_session_run(Client *client, const Config *config, SendObserver *observer);
// The same on a bare connected descriptor (framed I/O goes through what is registered
// for it, such as its TLS connection); the caller keeps and closes it.
[[nodiscard]] int send_session_run_fd(int fd, const Config *config, SendObserver *observer);

// The dry run on client (connected to a 1.4.0 receiver, the dry run's session options
// sent): the walk's records and checks (checks: batched checks of the files), the
// manifest, FINISHED and the receiver's report. 0, -1 or SEND_PARTIAL as a session.
[[nodiscard]] int send_dry_run_session(Client *client, const Config *config, bool checks);

// The dry run without a receiver: the walk's files on standard output and their total.
// 0, 1 when the walk cannot start, SEND_PARTIAL when it was incomplete.
[[nodiscard]] int send_list_files(const Config *config);

// A scanner over the config's source with its patterns and limits. When manifest is not
// null, the scanner adds the manifest entry of every file it meets to it, including the
// files that the filters leave out, so that --delete keeps their copies. A chunk_size
// other than 0 replaces the config's byte budget. Null on failure.
// In a session that carries tree records (send_tree_records) the scanner hands out
// directory records (and link records with use_links), and appends a copy of every
// directory record to directory_list when it is not null.
[[nodiscard]] DirectoryScanner *send_scanner_create(const Config *config, SpillList *manifest,
                                                    uint64_t chunk_size = 0,
                                                    DirectoryList *directory_list = nullptr);

// Sends one chunk in the form the config selects: one CHUNK payload, one NEXT message
// per file, or one incremental check per file. In an incremental 1.3.0 session the files
// move into batch instead (the chunk keeps none of them), and every batch that fills up
// is sent: the caller flushes the batch before it ends the session. Without a batch the
// chunk's files make batches of their own. Returns 0 on success, -1 on failure. The
// caller keeps the chunk.
[[nodiscard]] int send_chunk(Client *client, Chunk *chunk, const Config *config,
                             CheckBatch *batch = nullptr);
// The same with the session's plan made already.
[[nodiscard]] int send_chunk(Client *client, Chunk *chunk, const Config *config,
                             const SendPlan &plan, CheckBatch *batch);
