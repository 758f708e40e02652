// manifest: receiving the manifest of a --delete session and removing what it does not
// name. Its file entries are kept for the removal walk in a ManifestIndex
// (shared/manifest_index).
#pragma once

#include <cstddef>
#include <cstdint>

struct Config;
struct SavedPaths;

struct RemovalReport;

// Reads the manifest that follows the status MANIFEST (i32 count, then count strings:
// file paths, and markers ending in "/" that name the transferred trees) and the status
// after it into *next_status. When the session saves to disk it writes "Deleting files not
// in manifest...\n" to standard error and removes the files beneath the session's receive
// root that the manifest does not name, keeping the files the session saved (saved; null:
// none), and adds what it removed and what it could not walk to *report (null: not
// wanted); without save_to_disk it removes nothing and logs why. Returns 0, or -1 when
// the count, an entry or the status could not be read; a negative count or an entry that
// cannot be read deletes nothing. A manifest that cannot be kept (more than
// MANIFEST_MAX_MARKERS markers, or its temporary files failed) is read to its end and
// deletes nothing, with the reason logged.
[[nodiscard]] int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                                           int32_t *next_status, RemovalReport *report);

// Markers one manifest may hold (a sender names one per transferred tree).
constexpr size_t MANIFEST_MAX_MARKERS = 1024;
