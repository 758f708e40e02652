// manifest: receiving the manifest of a --delete session and removing what it does not
// name.
#pragma once

#include <cstdint>

struct Config;
struct SavedPaths;

// Reads the manifest that follows the status MANIFEST (i32 count, then count strings:
// file paths, and markers ending in "/" that name the transferred trees) and the status
// after it into *next_status. When the session saves to disk it writes "Deleting files not
// in manifest...\n" to standard error and removes the files beneath the session's receive
// root that the manifest does not name (delete_extras); without save_to_disk it removes
// nothing and logs why. Returns 0, or -1 when the count, an entry or the status could not
// be read; a negative count or an entry that cannot be read deletes nothing.
[[nodiscard]] int receive_manifest(int fd, const Config *config, int32_t *next_status);
// receive_manifest whose walk also keeps the files the session saved (null: none) and
// adds what it removed and what it could not walk to *report (null: not wanted).
struct RemovalReport;
[[nodiscard]] int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                                           int32_t *next_status, RemovalReport *report);
