// send_finish: the end of a sending session's walk, the same for the single-threaded and
// the threaded session: the deletion manifest with the markers that scope it, the
// directories' metadata, FINISHED and the receiver's answer (with a 1.4.0 receiver's
// report before it); and the directory and link records the walk sends on its way.
//
// Manifest message: status MANIFEST, i32 count, then count strings (u64 length, bytes),
// each a path relative to the receive root with no leading "/" and no "." or empty
// components; the status FINISHED follows. After the file entries comes one entry per
// transferred tree: the source's path with a trailing "/" ("src/", "a/b/"), none when the
// source is the whole receive root (".").
#pragma once

#include <cstdint>

struct Chunk;
struct Client;
struct Config;
struct File;
class DirectoryList;
class SpillList;

// The end of a walk: complete says that the walk read everything it should have (and the
// manifest could be kept). With --delete the manifest gets its scope and goes when the
// walk was complete; when it was not, the transfer is marked partial and standard error
// says that nothing is deleted. Then the directories' metadata, FINISHED and the answer
// (send_finish). 0 when the receiver answered OK, -1 otherwise.
[[nodiscard]] int send_end_of_walk(Client *client, const Config *config, bool complete,
                                   SpillList *manifest, const DirectoryList *directory_list);

// Moves the directory and link records of the chunk to its front (keeping their order and
// that of the files behind them) and sends them. Returns their count, or -1 when a write
// failed.
[[nodiscard]] int send_chunk_tree_records(int fd, Chunk *chunk, const Config *config);
// Sends one directory or link record of the walk (and reports a link as sent). True when
// it went out.
[[nodiscard]] bool send_tree_record(int fd, const File *record, const Config *config);

// Sends a METADATA record for every directory of directory_list (the scanner's records),
// deepest first, so that each directory's mode and time are set once nothing more is
// written into it. Null sends nothing. 0, or -1 when a write failed or the list could not
// be read back.
[[nodiscard]] int send_directory_metadata(int fd, const DirectoryList *directory_list);

// The manifest entry of a file path: the path without one leading "/". A new string
// (free), or null.
[[nodiscard]] char *send_manifest_entry(const char *path);

// Sends MANIFEST, the count and the entries (read back from the list in their order).
// True when everything went out.
[[nodiscard]] bool send_manifest(int fd, const SpillList *manifest);

// The manifest entry that marks the transferred tree: the source's path (in its plain
// form) without a leading "/" and with a trailing "/", such as "src/" or "a/b/"; null for
// a source of "." or "/" (the whole receive root) or without memory. A new string (free).
[[nodiscard]] char *send_tree_marker(const char *send_directory);

// Appends the tree marker of send_directory after the file entries (nothing for a source
// that is the whole receive root). A receiver that knows markers removes extras only
// beneath them; one that does not never matches an entry ending in "/" with a file.
// False when the manifest is null or the marker cannot be stored (then no manifest may be
// sent: without its marker it would cover the whole receive root).
[[nodiscard]] bool send_manifest_add_tree(SpillList *manifest, const char *send_directory);

// Appends the markers that scope the receiver's removal: the tree marker, or with
// --files-from one marker per listed directory. *send is set false when no manifest may
// go at all (--files-from without a listed directory, or a session older than 1.3.0,
// whose receiver reads no markers and would remove everything outside the list). False
// when a marker cannot be stored (then no manifest may be sent).
[[nodiscard]] bool send_manifest_add_scope(SpillList *manifest, const Config *config, bool *send);

// Ends a session: sends the manifest (only when manifest is not null), then FINISHED,
// and reads the answer. Returns 0 when the receiver answered OK, -1 otherwise (after
// saying that the receiver could not store some files when it answered ERROR).
// directory_list (when not null) goes as METADATA records after the manifest
// (send_directory_metadata), so that the removal of extras does not change the times.
[[nodiscard]] int send_finish(Client *client, const SpillList *manifest,
                              const DirectoryList *directory_list = nullptr);
