// The removal walk over a manifest held in an ArrayList.
#include "support/list_removal.h"

#include "shared/array_list.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace {

// The file entries of a list, looked up exactly.
class ListFiles final : public ManifestFiles {
  public:
    // The match is on the exact string, with no normalising: an entry "a/b" does not cover
    // "./a/b".
    bool contains(const std::string &path) const override { return files.count(path) > 0; }
    std::unordered_set<std::string> files;
};

// Splits the list into files and markers in one pass, then hands both to a single walk. A null
// dest_root, rel_path or manifest gives false before anything is removed; a null saved or report
// is passed on as it is.
bool remove_listed(const char *dest_root, const char *rel_path, const ArrayList *manifest,
                   const SavedPaths *saved, bool use_markers, RemovalReport *report) {
    if (!dest_root || !rel_path || !manifest)
        return false;
    ListFiles files;
    // These are the manifest's own pointers, not copies, so the list must stay unchanged until the
    // walk returns.
    std::vector<const char *> markers;
    for (int i = 0; i < manifest->size; i++) {
        const auto *entry = static_cast<const char *>(manifest->items[i]);
        if (!entry)
            continue;
        // A marker never enters files; with use_markers false it is dropped altogether.
        if (manifest_entry_is_marker(entry)) {
            if (use_markers)
                markers.push_back(entry);
        } else {
            files.files.emplace(entry);
        }
    }
    return delete_extras_listed(dest_root, &files, markers, saved, report, rel_path);
}

} // namespace

void delete_extras(const char *dest_root, const ArrayList *manifest) {
    (void)remove_listed(dest_root, "", manifest, nullptr, true, nullptr);
}

void delete_extras_walk(const char *abs_path, const char *rel_path, const ArrayList *manifest) {
    (void)remove_listed(abs_path, rel_path, manifest, nullptr, false, nullptr);
}

bool delete_extras_keeping(const char *dest_root, const ArrayList *manifest,
                           const SavedPaths *saved, RemovalReport *report) {
    return remove_listed(dest_root, "", manifest, saved, true, report);
}
