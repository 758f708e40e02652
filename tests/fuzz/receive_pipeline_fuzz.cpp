// The plain receive loop against the receiving pipeline: the same client bytes are served
// once by each into identical fresh trees. Neither may touch anything outside its root, a
// session the loop ends with OK must end with OK in the pipeline, and when both end with
// OK the two roots must hold the same files with the same bytes and modes (modification
// times aside: files without metadata get the time of their saving).
#include "fuzz_util.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::TempTree plain_tree, piped_tree;
    if (!plain_tree.ok() || !piped_tree.ok() || !fuzz::build_receiver_tree(plain_tree) ||
        !fuzz::build_receiver_tree(piped_tree))
        fuzz::fail("cannot build the test trees");
    // One snapshot per tree: the trees' own files carry the second they were written.
    const fuzz::Snapshot plain_before = fuzz::snapshot(plain_tree.path(), fuzz::RECEIVER_ROOT);
    const fuzz::Snapshot piped_before = fuzz::snapshot(piped_tree.path(), fuzz::RECEIVER_ROOT);

    const int plain = fuzz::serve_stream(data, size, plain_tree.sub(fuzz::RECEIVER_ROOT), 0);
    const int piped = fuzz::serve_stream(data, size, piped_tree.sub(fuzz::RECEIVER_ROOT), 1);

    std::string diff =
        fuzz::snapshot_diff(plain_before, fuzz::snapshot(plain_tree.path(), fuzz::RECEIVER_ROOT));
    FUZZ_CHECK(diff.empty(), "receive loop, outside the receive root: " + diff);
    diff =
        fuzz::snapshot_diff(piped_before, fuzz::snapshot(piped_tree.path(), fuzz::RECEIVER_ROOT));
    FUZZ_CHECK(diff.empty(), "pipeline, outside the receive root: " + diff);
    // The pipeline ends some failed sessions with OK (an unknown status ends its
    // transfer), but a session the loop completes must complete in the pipeline too.
    FUZZ_CHECK(plain != 0 || piped == 0, "the loop answered OK, the pipeline did not");
    if (plain != 0 || piped != 0)
        return 0;
    diff = fuzz::snapshot_diff(fuzz::snapshot(plain_tree.sub(fuzz::RECEIVER_ROOT), "", false),
                               fuzz::snapshot(piped_tree.sub(fuzz::RECEIVER_ROOT), "", false));
    FUZZ_CHECK(diff.empty(), "the pipeline's root differs from the loop's: " + diff);
    return 0;
}
