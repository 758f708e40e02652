// Manifest reception: the entries kept in an arena, then the removal walk.
#include "shared/manifest.h"

#include "shared/array_list.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/removal.h"
#include "shared/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Storage of a manifest's entries in large blocks, released together.
class ManifestArena {
  public:
    ManifestArena() = default;
    ~ManifestArena() {
        for (char *block : blocks_)
            std::free(block);
    }
    ManifestArena(const ManifestArena &) = delete;
    ManifestArena &operator=(const ManifestArena &) = delete;
    // A copy of entry in the arena ("" for an empty one, which is not stored), or null
    // when memory ran out.
    const char *keep(const char *entry) {
        size_t length = std::strlen(entry);
        if (length == 0)
            return "";
        if (length + 1 > room_) {
            size_t size = std::max(BLOCK_SIZE, length + 1);
            auto *block = static_cast<char *>(std::malloc(size));
            if (!block)
                return nullptr;
            try {
                blocks_.push_back(block);
            } catch (const std::bad_alloc &) {
                std::free(block);
                return nullptr;
            }
            next_ = block;
            room_ = size;
        }
        char *copy = next_;
        std::memcpy(copy, entry, length + 1);
        next_ += length + 1;
        room_ -= length + 1;
        return copy;
    }

  private:
    static constexpr size_t BLOCK_SIZE = size_t{1} << 20;
    std::vector<char *> blocks_;
    char *next_ = nullptr;
    size_t room_ = 0;
};

} // namespace

int receive_manifest(int fd, const Config *config, int32_t *next_status) {
    return receive_manifest_keeping(fd, config, nullptr, next_status, nullptr);
}

int receive_manifest_keeping(int fd, const Config *config, const SavedPaths *saved,
                             int32_t *next_status, RemovalReport *report) {
    int count = 0;
    if (!receive_int(fd, &count))
        return -1;
    if (count < 0) {
        log_message(LOG_LEVEL_ERROR, "Invalid manifest count %d, nothing deleted", count);
        return -1;
    }
    // The entries live back to back in blocks of the arena, the list points into them:
    // an entry costs its bytes, its terminator and one list slot. An empty entry names
    // no file (the walk never builds an empty path) and is not kept.
    std::unique_ptr<ArrayList, void (*)(ArrayList *)> manifest(array_list_create(nullptr),
                                                               array_list_delete);
    if (!manifest)
        return -1;
    ManifestArena arena;
    int markers = 0;
    for (int i = 0; i < count; i++) {
        std::unique_ptr<char, FreeDeleter> received(receive_str(fd));
        const char *entry = received ? arena.keep(received.get()) : nullptr;
        if (!entry || (*entry && !array_list_add(manifest.get(), const_cast<char *>(entry)))) {
            // Deleting by part of the manifest would remove files the source still has.
            log_message(LOG_LEVEL_ERROR, "Incomplete manifest, nothing deleted");
            return -1;
        }
        markers += manifest_entry_is_marker(entry) ? 1 : 0;
    }
    log_message(LOG_LEVEL_DEBUG, "Manifest of %d files and %d transferred trees", count - markers,
                markers);
    const char *root = config->receive_root_directory;
    if (!config->save_to_disk) {
        // The files of such a session were read and dropped: none of them is on the
        // receiver, so a walk would remove the copies the source still has.
        log_message(LOG_LEVEL_WARNING,
                    "Not deleting files beneath %s: the session does not save to disk",
                    root ? root : "");
    } else {
        std::fputs("Deleting files not in manifest...\n", stderr);
        (void)delete_extras_keeping(root, manifest.get(), saved, report);
    }
    manifest.reset();
    if (!receive_status(fd, next_status))
        return -1;
    return 0;
}

// Incremental check and delta reception.
