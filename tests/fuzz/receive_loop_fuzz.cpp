// The server's side of a whole connection fed from a stream: the handshake, then the
// receive loop (or the receiving pipeline when the handshake asks for threads), saving
// into a fresh receive root whatever root the handshake names. The root starts with a
// few old copies (for checks and deltas) and sits two levels below a sentinel directory
// that also holds files of its own; nothing outside the root may be created, changed or
// removed.
#include "fuzz_util.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::TempTree tree;
    if (!tree.ok() || !fuzz::build_receiver_tree(tree))
        fuzz::fail("cannot build the test tree", tree.path());
    const fuzz::Snapshot before = fuzz::snapshot(tree.path(), fuzz::RECEIVER_ROOT);

    const int result = fuzz::serve_stream(data, size, tree.sub(fuzz::RECEIVER_ROOT));

    if (std::getenv("FUZZ_SHOW_TREE")) {
        // What an input did: the session's result and the root's files afterwards.
        std::fprintf(stderr, "session result %d\n", result);
        for (const auto &[path, what] : fuzz::snapshot(tree.sub(fuzz::RECEIVER_ROOT)))
            std::fprintf(stderr, "  %s: %.40s\n", path.c_str(), what.c_str());
    }
    const std::string diff =
        fuzz::snapshot_diff(before, fuzz::snapshot(tree.path(), fuzz::RECEIVER_ROOT));
    FUZZ_CHECK(diff.empty(), "outside the receive root: " + diff);
    return 0;
}
