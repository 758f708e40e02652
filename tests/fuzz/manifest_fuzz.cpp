// Manifest reception with removal: receive_manifest reads the input from a stream
// connection and removes the files of a fresh receive root that the manifest does not
// name. A plain reading of the input tells what must happen: an incomplete manifest
// removes nothing; a complete one without markers (entries ending in "/") removes
// exactly the unnamed files (symbolic links are judged as themselves) and the
// directories left empty; with markers only what lies beneath the marked directories
// that resolve without a link or ".." is judged so, the marked directories stay, and a
// refused marker is reported; a manifest of more than MANIFEST_MAX_MARKERS markers is
// not kept (reported, nothing removed). Entries are capped at PROTOCOL_STRING_MAX bytes.
// Nothing outside the root (where the links point) is ever touched.
#include "fuzz_util.h"

#include "shared/config.h"
#include "shared/file.h"
#include "shared/manifest.h"
#include "shared/protocol.h"
#include "shared/removal.h"
#include "shared/utils.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Files and links in the root before the walk; directories follow from them.
const char *const ROOT_FILES[] = {"a", "b", "sub/c", "sub/deep/d", "link_out", "link_file"};
const char *const ROOT_DIRS[] = {"sub", "sub/deep", "empty"};

struct Manifest {
    bool count_read = false;  // the count arrived
    bool complete = false;    // the count is not negative and every entry arrived
    bool status_read = false; // and the status after it
    int32_t status = 0;
    std::set<std::string> entries;
    std::vector<std::string> markers;
};

Manifest read_manifest(const uint8_t *data, size_t size) {
    Manifest m;
    fuzz::Input in{data, size};
    if (in.remaining < 4)
        return m;
    m.count_read = true;
    auto count = static_cast<int32_t>(in.u32());
    if (count < 0)
        return m;
    for (int32_t i = 0; i < count; i++) {
        if (in.remaining < 8)
            return m;
        uint64_t length = data_load_u64(in.pos);
        in.pos += 8;
        in.remaining -= 8;
        if (length > PROTOCOL_STRING_MAX || length > in.remaining)
            return m; // the receiver refuses a longer entry: the manifest is incomplete
        std::string entry(reinterpret_cast<const char *>(in.pos), static_cast<size_t>(length));
        std::string text = entry.c_str(); // the receiver's strings end at a zero byte
        if (!text.empty() && text.back() == '/')
            m.markers.push_back(text);
        else
            m.entries.insert(text);
        in.pos += length;
        in.remaining -= length;
    }
    m.complete = true;
    m.status_read = in.remaining >= 4;
    m.status = static_cast<int32_t>(in.u32());
    return m;
}

bool is_root_dir(const std::string &rel) {
    for (const char *dir : ROOT_DIRS)
        if (rel == dir)
            return true;
    return rel.empty();
}

// True when rel lies strictly beneath the directory dir ("" is the root).
bool beneath(const std::string &rel, const std::string &dir) {
    return dir.empty() ? !rel.empty()
                       : rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 &&
                             rel[dir.size()] == '/';
}

// The scopes of the markers: the marked directories that exist, reached through real
// directories only. *refused tells whether any marker was refused (a ".." component, or
// a link or a file on the way); *marked gets every other marker's walk form. A marker
// beneath another marked directory is covered by that one's walk and not looked up.
std::vector<std::string> marker_scopes(const std::vector<std::string> &markers, bool *refused,
                                       std::set<std::string> *marked) {
    *refused = false;
    for (const std::string &marker : markers) {
        std::string form;
        bool dotdot = false;
        size_t start = 0;
        while (start <= marker.size()) {
            size_t slash = marker.find('/', start);
            if (slash == std::string::npos)
                slash = marker.size();
            std::string part = marker.substr(start, slash - start);
            if (part == "..")
                dotdot = true;
            else if (!part.empty() && part != ".")
                form = form.empty() ? part : form + "/" + part;
            start = slash + 1;
        }
        if (dotdot)
            *refused = true;
        else
            marked->insert(form);
    }
    std::vector<std::string> scopes;
    for (const std::string &form : *marked) {
        bool covered = false;
        for (const std::string &other : *marked)
            covered = covered || beneath(form, other);
        if (covered)
            continue;
        // Each directory on the way must be a real one.
        bool exists = true;
        for (size_t end = 0; exists && end != std::string::npos;) {
            end = form.find('/', end + 1);
            std::string prefix = form.substr(0, end);
            if (is_root_dir(prefix))
                continue;
            exists = false;
            for (const char *file : ROOT_FILES)
                if (prefix == file)
                    *refused = true; // a link or a file where a directory should be
        }
        if (exists)
            scopes.push_back(form);
    }
    return scopes;
}

bool build_tree(const fuzz::TempTree &tree) {
    return fuzz::make_dirs(tree.sub("outside/inner")) &&
           fuzz::write_file(tree.sub("outside/secret"), "outside") &&
           fuzz::write_file(tree.sub("outside/inner/c"), "inner") &&
           fuzz::make_dirs(tree.sub("root/sub/deep")) && fuzz::make_dirs(tree.sub("root/empty")) &&
           fuzz::write_file(tree.sub("root/a"), "a") && fuzz::write_file(tree.sub("root/b"), "b") &&
           fuzz::write_file(tree.sub("root/sub/c"), "c") &&
           fuzz::write_file(tree.sub("root/sub/deep/d"), "d") &&
           symlink("../outside", tree.sub("root/link_out").c_str()) == 0 &&
           symlink("../outside/secret", tree.sub("root/link_file").c_str()) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::TempTree tree;
    if (!tree.ok() || !build_tree(tree))
        fuzz::fail("cannot build the test tree", tree.path());
    const fuzz::Snapshot outside = fuzz::snapshot(tree.path(), "root");
    const fuzz::Snapshot root_before = fuzz::snapshot(tree.sub("root"));

    ConfigPtr config(new Config{});
    config->receive_root_directory = str_dup(tree.sub("root").c_str());
    config->save_to_disk = true;
    int32_t next_status = -1;
    RemovalReport report;
    const int fds_before = fuzz::count_open_fds();
    int result;
    {
        fuzz::StreamFeeder feeder(data, size);
        if (!feeder.ok())
            return 0;
        result =
            receive_manifest_keeping(feeder.fd(), config.get(), nullptr, &next_status, &report);
        feeder.finish();
    }
    fuzz::check_fds(fds_before, "receive_manifest");

    std::string diff = fuzz::snapshot_diff(outside, fuzz::snapshot(tree.path(), "root"));
    FUZZ_CHECK(diff.empty(), "outside the receive root: " + diff);

    const Manifest m = read_manifest(data, size);
    FUZZ_CHECK((result == 0) == m.status_read, "result " + std::to_string(result));
    if (result == 0)
        FUZZ_CHECK(next_status == m.status, "the status after the manifest");
    const fuzz::Snapshot root_after = fuzz::snapshot(tree.sub("root"));
    if (!m.complete || m.markers.size() > MANIFEST_MAX_MARKERS) {
        diff = fuzz::snapshot_diff(root_before, root_after);
        FUZZ_CHECK(diff.empty(), "an incomplete or unkept manifest changed the root: " + diff);
        FUZZ_CHECK(!m.complete || report.failures > 0, "an unkept manifest is not reported");
        return 0;
    }
    // Without markers the whole root is judged; with them only their scopes.
    const bool scoped = !m.markers.empty();
    bool refused = false;
    std::set<std::string> marked;
    const std::vector<std::string> scopes =
        scoped ? marker_scopes(m.markers, &refused, &marked) : std::vector<std::string>{""};
    auto in_scope = [&](const std::string &rel) {
        for (const std::string &scope : scopes)
            if (beneath(rel, scope))
                return true;
        return false;
    };
    FUZZ_CHECK((report.failures > 0) == refused, "failures " + std::to_string(report.failures));
    std::set<std::string> kept;
    for (const char *file : ROOT_FILES) {
        const bool keep = m.entries.count(file) > 0 || !in_scope(file);
        FUZZ_CHECK(root_after.count(file) == (keep ? 1u : 0u),
                   std::string(keep ? "kept file removed: " : "extra file kept: ") + file);
        if (keep)
            kept.insert(file);
    }
    kept.insert(marked.begin(), marked.end());
    for (const char *dir : ROOT_DIRS) {
        bool keep = !in_scope(dir) || marked.count(dir) > 0;
        for (const std::string &rel : kept)
            keep = keep || beneath(rel, dir);
        FUZZ_CHECK(root_after.count(dir) == (keep ? 1u : 0u), std::string("directory ") + dir);
    }
    struct stat st;
    const bool root_left = lstat(tree.sub("root").c_str(), &st) == 0;
    FUZZ_CHECK(root_left == (scoped || !root_after.empty()),
               "the root stays exactly when something is kept or the walk is scoped");
    return 0;
}
