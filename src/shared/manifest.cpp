// Manifest reception: the entries kept in a ManifestIndex, then the removal walk.
#include "shared/manifest.h"

#include "shared/config.h"
#include "shared/log.h"
#include "shared/manifest_index.h"
#include "shared/protocol.h"
#include "shared/removal.h"
#include "shared/utils.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using MarkerList = std::vector<std::unique_ptr<char, FreeDeleter>>;

// Reads the count entries of a manifest, keeping its file entries in files and its
// markers in markers while *kept (a session that does not save keeps nothing). An empty
// entry names no file (the walk never builds an empty path) and is not kept. Once the
// manifest cannot be kept (*kept false), the rest is only read. False when an entry could
// not be read.
bool read_entries(int fd, const Config *config, int count, ManifestIndex *files,
                  MarkerList *markers, bool *kept) {
    for (int i = 0; i < count; i++) {
        std::unique_ptr<char, FreeDeleter> entry(receive_str(fd));
        if (!entry) {
            // Deleting by part of the manifest would remove files the source still has.
            log_message(LOG_LEVEL_ERROR, "Incomplete manifest, nothing deleted");
            return false;
        }
        size_t length = std::strlen(entry.get());
        if (length == 0 || !*kept || !config->save_to_disk)
            continue;
        if (!manifest_entry_is_marker(entry.get())) {
            *kept = files->add(entry.get(), length);
        } else if (markers->size() >= MANIFEST_MAX_MARKERS) {
            log_message(LOG_LEVEL_ERROR,
                        "Cannot keep the manifest: it names more than %zu transferred trees",
                        MANIFEST_MAX_MARKERS);
            *kept = false;
        } else {
            try {
                markers->push_back(std::move(entry));
            } catch (const std::bad_alloc &) {
                log_message(LOG_LEVEL_ERROR, "Cannot keep the manifest: out of memory");
                *kept = false;
            }
        }
    }
    return true;
}

// The removal walk of a manifest that was kept whole.
void remove_unnamed(const Config *config, const ManifestIndex &files, const MarkerList &markers,
                    const SavedPaths *saved, RemovalReport *report) {
    std::fputs("Deleting files not in manifest...\n", stderr);
    try {
        std::vector<const char *> marker_list;
        for (const auto &marker : markers)
            marker_list.push_back(marker.get());
        (void)delete_extras_listed(config->receive_root_directory, &files, marker_list, saved,
                                   report);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Manifest not kept, nothing deleted");
        if (report)
            report->failures++;
    }
}

} // namespace

int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                             int32_t *next_status, RemovalReport *report) {
    int count = 0;
    if (!receive_int(fd, &count))
        return -1;
    if (count < 0) {
        log_message(LOG_LEVEL_ERROR, "Invalid manifest count %d, nothing deleted", count);
        return -1;
    }
    // Its temporary files take their room beside the data, in the receive root's file
    // system, never in $TMPDIR (often memory).
    ManifestIndex files;
    bool kept = !config->save_to_disk || !config->receive_root_directory ||
                files.spill_beside(config->receive_root_directory);
    MarkerList markers;
    if (!read_entries(fd, config, count, &files, &markers, &kept))
        return -1;
    kept = kept && files.seal();
    log_message(LOG_LEVEL_DEBUG, "Manifest of %llu files and %zu transferred trees%s",
                static_cast<unsigned long long>(files.size()), markers.size(),
                files.spilled() ? " (kept in temporary files)" : "");
    const char *root = config->receive_root_directory;
    if (!config->save_to_disk) {
        // The files of such a session were read and dropped: none of them is on the
        // receiver, so a walk would remove the copies the source still has.
        log_message(LOG_LEVEL_WARNING,
                    "Not deleting files beneath %s: the session does not save to disk",
                    root ? root : "");
    } else if (!kept) {
        log_message(LOG_LEVEL_ERROR, "Manifest not kept, nothing deleted");
        if (report)
            report->failures++;
    } else {
        remove_unnamed(config, files, markers, saved, report);
    }
    markers.clear();
    if (!receive_status(fd, next_status))
        return -1;
    return 0;
}
