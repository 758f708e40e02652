// Manifest reception with removal: receive_manifest reads the input from a stream
// connection and removes the files of a fresh receive root that the manifest does not
// name. A plain reading of the input tells what must happen: an incomplete manifest
// removes nothing, a complete one removes exactly the unnamed files (symbolic links are
// judged as themselves) and the directories left empty, and nothing outside the root
// (where the links point) is ever touched.
#include "fuzz_util.h"

#include "shared/config.h"
#include "shared/file.h"
#include "shared/removal.h"
#include "shared/utils.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files and links in the root before the walk; directories follow from them.
const char *const ROOT_FILES[] = {"a", "b", "sub/c", "sub/deep/d", "link_out", "link_file"};

struct Manifest {
    bool count_read = false;  // the count arrived
    bool complete = false;    // the count is not negative and every entry arrived
    bool status_read = false; // and the status after it
    int32_t status = 0;
    std::set<std::string> entries;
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
        if (length > in.remaining)
            return m;
        std::string entry(reinterpret_cast<const char *>(in.pos), static_cast<size_t>(length));
        m.entries.insert(entry.c_str()); // the receiver's strings end at a zero byte
        in.pos += length;
        in.remaining -= length;
    }
    m.complete = true;
    m.status_read = in.remaining >= 4;
    m.status = static_cast<int32_t>(in.u32());
    return m;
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
    const int fds_before = fuzz::count_open_fds();
    int result;
    {
        fuzz::StreamFeeder feeder(data, size);
        if (!feeder.ok())
            return 0;
        result = receive_manifest(feeder.fd(), config.get(), &next_status);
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
    if (!m.complete) {
        diff = fuzz::snapshot_diff(root_before, root_after);
        FUZZ_CHECK(diff.empty(), "an incomplete manifest changed the root: " + diff);
        return 0;
    }
    std::set<std::string> kept_dirs;
    for (const char *file : ROOT_FILES) {
        const bool named = m.entries.count(file) > 0;
        FUZZ_CHECK(root_after.count(file) == (named ? 1u : 0u),
                   std::string(named ? "named file removed: " : "extra file kept: ") + file);
        if (named)
            for (std::string dir = file; dir.rfind('/') != std::string::npos;) {
                dir.resize(dir.rfind('/'));
                kept_dirs.insert(dir);
            }
    }
    for (const char *dir : {"sub", "sub/deep", "empty"})
        FUZZ_CHECK(root_after.count(dir) == kept_dirs.count(dir), std::string("directory ") + dir);
    struct stat st;
    const bool root_left = lstat(tree.sub("root").c_str(), &st) == 0;
    FUZZ_CHECK(root_left == !root_after.empty(), "the root stays exactly when something is kept");
    return 0;
}
