// client_send: the client's side of one transfer. The single-threaded session connects,
// sends the Config, walks the source tree chunk by chunk, sends every chunk, sends the
// deletion manifest when asked, and ends with FINISHED; its dry run lists what would be
// sent. The helpers below (connection, manifest, partial-transfer status) are shared by
// the incremental and the multithreaded senders of this module.
//
// Manifest message: status MANIFEST, i32 count, then count strings (u64 length, bytes),
// each a path relative to the receive root with no leading "/" and no "." or empty
// components; the status FINISHED follows. After the file entries comes one entry per
// transferred tree: the source's path with a trailing "/" ("src/", "a/b/"), none when the
// source is the whole receive root (".").
#pragma once

#include "shared/chunk.h"
#include "shared/file.h"
#include "shared/file_send.h"

#include <cstdint>

struct Config;
struct Client;
struct ArrayList;
struct DirectoryScanner;

// Exit status of a session that completed but left something of the source out: a file
// or directory could not be read, or the walk was incomplete (then no manifest was
// sent). The other statuses are 0 (success), 1 (no session) and -1 (255, no OK).
constexpr int SEND_PARTIAL = 2;

// The protocol version of the last session whose handshake the server accepted
// ("1.3.0" or "1.2.0"), or null when none was.
[[nodiscard]] const char *send_session_version();
// Records version (a static text) as that of a session another process of this
// transfer set up (the streams of -P).
void send_note_session_version(const char *version);
// Records that a server refused this transfer's first offer and a session stepped down
// to an older version (set by send_connect; the streams of -P note it from their first
// session's version). Warnings then name the server, not the user's --protocol, as
// the reason for what the older version cannot carry.
void send_note_offer_stepped_down();

// Records, from any thread, that part of the source could not be read.
void send_mark_partial();
// True once send_mark_partial was called (since the last send_reset_partial).
[[nodiscard]] bool send_partial();
void send_reset_partial();
// A session result adjusted for the partial flag: 0 becomes SEND_PARTIAL when set.
[[nodiscard]] int send_final_status(int result);

// The first option of the config that needs protocol 1.4.0 (its name as the user knows
// it), or null. send_connect ends a session of an older version that has one, before
// anything is sent, with an error naming it; send_option_refused is then true.
[[nodiscard]] const char *send_option_needing_1_4(const Config *config);
[[nodiscard]] bool send_option_refused();

// Connects by the transport the config selects (SSH, TLS or TCP to the config's server_host
// and server_port), without a handshake. Null after printing why.
[[nodiscard]] Client *send_connect_transport(const Config *config);

// Connects by the transport the config selects (SSH, TLS or TCP to the config's
// server_host and server_port) and sends the Config. Returns the connected Client, or
// null after printing why (the client is then released). The caller ends it with
// client_disconnect and client_delete.
[[nodiscard]] Client *send_connect(const Config *config);

// A scanner over the config's source with its patterns and limits. When manifest is not
// null, the scanner adds the manifest entry of every file it meets to it, including the
// files that the filters leave out, so that --delete keeps their copies. A chunk_size
// other than 0 replaces the config's byte budget. Null on failure.
// In a session that carries tree records (send_tree_records) the scanner hands out
// directory records (and link records with use_links), and appends a copy of every
// directory record to directory_list when it is not null.
[[nodiscard]] DirectoryScanner *send_scanner_create(const Config *config, ArrayList *manifest,
                                                    uint64_t chunk_size = 0,
                                                    ArrayList *directory_list = nullptr);

// True when the session carries directory, link and metadata records (protocol 1.3.0).
[[nodiscard]] bool send_tree_records(const Config *config);

// Moves the directory and link records of the chunk to its front (keeping their order and
// that of the files behind them) and sends them. Returns their count, or -1 when a write
// failed.
[[nodiscard]] int send_chunk_tree_records(int fd, Chunk *chunk, const Config *config);
// Sends one directory or link record of the walk (and reports a link as sent). True when
// it went out.
[[nodiscard]] bool send_tree_record(int fd, const File *record, const Config *config);

// Sends a METADATA record for every directory of directory_list (File records from the
// scanner), deepest first, so that each directory's mode and time are set once nothing
// more is written into it. Null sends nothing. 0, or -1 when a write failed.
[[nodiscard]] int send_directory_metadata(int fd, const ArrayList *directory_list);

// The manifest entry of a file path: the path without one leading "/". A new string
// (free), or null.
[[nodiscard]] char *send_manifest_entry(const char *path);

// Sends MANIFEST, the count and the entries. True when everything went out.
[[nodiscard]] bool send_manifest(int fd, const ArrayList *manifest);

// The manifest entry that marks the transferred tree: the source's path (in its plain
// form) without a leading "/" and with a trailing "/", such as "src/" or "a/b/"; null for
// a source of "." or "/" (the whole receive root) or without memory. A new string (free).
[[nodiscard]] char *send_tree_marker(const char *send_directory);

// Appends the tree marker of send_directory after the file entries (nothing for a source
// that is the whole receive root). A receiver that knows markers removes extras only
// beneath them; one that does not never matches an entry ending in "/" with a file.
// False when the manifest is null or the marker cannot be stored (then no manifest may be
// sent: without its marker it would cover the whole receive root).
[[nodiscard]] bool send_manifest_add_tree(ArrayList *manifest, const char *send_directory);

// Appends the markers that scope the receiver's removal: the tree marker, or with
// --files-from one marker per listed directory. *send is set false when no manifest may
// go at all (--files-from without a listed directory, or a session older than 1.3.0,
// whose receiver reads no markers and would remove everything outside the list). False
// when a marker cannot be stored (then no manifest may be sent).
[[nodiscard]] bool send_manifest_add_scope(ArrayList *manifest, const Config *config, bool *send);

// Ends a session: sends the manifest (only when manifest is not null), then FINISHED,
// and reads the answer. Returns 0 when the receiver answered OK, -1 otherwise (after
// saying that the receiver could not store some files when it answered ERROR).
// directory_list (when not null) goes as METADATA records after the manifest
// (send_directory_metadata), so that the removal of extras does not change the times.
[[nodiscard]] int send_finish(Client *client, const ArrayList *manifest,
                              const ArrayList *directory_list = nullptr);

// The per-file send function the config selects: file_send_sendfile with use_sendfile
// (without compression), else file_send_single_calls.
[[nodiscard]] file_send_fn send_choose_fn(const Config *config);

// Loads the content of every file of the chunk (with use_sendfile, and for files above
// 64 MiB in a session without compression or chunks, which send_chunk streams from disk,
// each file is only checked to be readable). A file that cannot be read is logged ("Failed
// to load file data"), destroyed and removed from the chunk (the others keep their
// order), and the transfer is marked partial. Incremental sessions skip this: their
// send function loads each file only when the receiver asks for its content.
void send_prepare_chunk(Chunk *chunk, const Config *config);

// The files of an incremental 1.3.0 session waiting for their batched check.
struct CheckBatch;
[[nodiscard]] CheckBatch *send_check_batch_create();
void send_check_batch_destroy(CheckBatch *batch);
// Sends the batch's checks, reads the answers and sends the contents asked for; the batch
// is empty afterwards. 0, or -1 when the session cannot go on.
[[nodiscard]] int send_check_batch_flush(Client *client, CheckBatch *batch, const Config *config);

// Sends one chunk in the form the config selects: one CHUNK payload, one NEXT message
// per file, or one incremental check per file. In an incremental 1.3.0 session the files
// move into batch instead (the chunk keeps none of them), and every batch that fills up
// is sent: the caller flushes the batch before it ends the session. Without a batch the
// chunk's files make batches of their own. Returns 0 on success, -1 on failure. The
// caller keeps the chunk.
[[nodiscard]] int send_chunk(Client *client, Chunk *chunk, const Config *config,
                             CheckBatch *batch = nullptr);

// The dry run. With a 1.4.0 receiver it asks: the receiver judges every file (and walks
// for --delete) without writing, and each outcome is itemized on standard output
// ("would-delete PATH" for removals). Otherwise one line on standard error says the
// receiver was not asked, and the files of the walk are listed with their total. The
// session needs neither threads nor chunks: config loses both. Results as send_files.
[[nodiscard]] int send_files_dry_run(Config *config);

// The single-threaded session (or its dry run). Returns 0 when the receiver answered
// FINISHED with OK, 1 when no session could be set up, -1 when it did not end with OK,
// and SEND_PARTIAL when it ended with OK but left part of the source out.
[[nodiscard]] int send_files(Config *config);

// Incremental and delta sending.
// Sends one file through the incremental check; loads its content only when the
// receiver asks for it (NEXT or a delta signature). 1: unchanged on the receiver, or
// left out because it cannot be opened (logged, transfer marked partial, nothing sent);
// 0: sent whole or as a delta; -1: failure, the session cannot go on.
[[nodiscard]] int send_file_incremental(Client *client, File *file, const Config *config,
                                        file_send_fn send_fn);

// Multithreaded sending.
[[nodiscard]] int send_files_multithreaded(Config *config);
