// send_plan: how a sending session sends its files, decided in one place from the session's
// Config once its handshake has agreed a protocol version: the mode, the compression level,
// the per-file send function and which files travel from disk as they are read. The
// modules of the send engine (send_session, send_payload, send_check, send_batch,
// send_pipeline) ask the plan instead of combining the config's switches themselves.
#pragma once

#include "shared/file_send.h"

#include <cstdint>

struct Config;
struct File;

// How the files of a chunk travel.
enum class SendMode {
    PLAIN,   // one NEXT message per file
    CHUNKS,  // -s: CHUNK payloads, each file too large for the budget in a NEXT of its own
    CHECKS,  // --incremental before 1.3.0: one CHECK per file, its answer awaited
    BATCHED, // --incremental from 1.3.0: CHECK_BATCH, many checks per round trip
};

struct SendPlan {
    SendMode mode = SendMode::PLAIN;
    // -z: contents travel compressed, at level (the config's; 0 without compression).
    bool compress = false;
    int level = 0;
    // The config's -f: the kernel may copy a content (never with compression).
    bool sendfile = false;
    // --incremental: every file is checked (in CHECKS and BATCHED, and in CHUNKS the
    // chunks carry every file whole).
    bool incremental = false;
    // Contents are opened only when a check asks for them, never loaded by the loader.
    bool lazy_load = false;
    // Large files are compressed on a thread of their own ahead of their messages.
    bool compress_ahead = false;
    // Directory, link and metadata records travel (1.3.0).
    bool tree_records = false;
    // File messages carry metadata.
    bool metadata = false;
    // The byte budget of one chunk.
    uint64_t chunk_budget = 0;
    // The per-file send function: file_send_sendfile with -f (without compression), else
    // file_send_single_calls.
    file_send_fn send_fn = file_send_single_calls;
    // The level a plain file message compresses its content with: that of the plan when
    // send_fn compresses, else 0.
    int message_level = 0;

    // True when the file is sent from disk as it is read, never loaded whole: with chunks
    // a file that does not fit the chunk budget (it travels as a NEXT message of its own),
    // with compression a file large enough for the compression workers, otherwise a file
    // above 64 MiB. Never in an incremental or -f session.
    [[nodiscard]] bool streams(const File *file) const;
};

// The plan of a session with this config, after its handshake (the version decides the
// mode of an incremental session and the tree records).
[[nodiscard]] SendPlan send_plan_make(const Config *config);

// True when the session carries directory, link and metadata records (protocol 1.3.0).
[[nodiscard]] bool send_tree_records(const Config *config);

// The per-file send function the config selects (the plan's send_fn).
[[nodiscard]] file_send_fn send_choose_fn(const Config *config);
