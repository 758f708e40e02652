// Tree records (directory, symbolic link, metadata) read by the bounded parser and
// applied beneath a receive root, mixed with plain files saved there, as a hostile peer
// would send them. The parser never reads past the input and holds no text above its
// cap; whatever the records say, nothing outside the root is created, changed or
// removed, and no descriptor is left open.
//
// Input: one byte of flags (bit 0: the session carries metadata), then items, each a
// selector byte (0 directory, 1 link, 2 metadata, 3 a plain file whose path is read as a
// directory record's) followed by the bytes of its record.
#include "fuzz_util.h"

#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/file_save.h"
#include "shared/tree_entries.h"

#include <cstring>

namespace {

constexpr int MAX_ITEMS = 64;

class BufferSource : public TreeSource {
  public:
    BufferSource(const uint8_t *data, size_t size) : reader_{data, size} {}
    bool read(void *out, size_t size) override {
        const uint8_t *bytes = nullptr;
        if (!data_reader_bytes(&reader_, size, &bytes))
            return false;
        if (size)
            std::memcpy(out, bytes, size);
        return true;
    }
    bool u8(uint8_t *out) { return data_reader_u8(&reader_, out); }

  private:
    DataReader reader_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    fuzz::TempTree tree;
    if (!tree.ok() || !fuzz::build_receiver_tree(tree))
        fuzz::fail("cannot build the test tree", tree.path());
    const fuzz::Snapshot before = fuzz::snapshot(tree.path(), fuzz::RECEIVER_ROOT);
    const std::string root = tree.sub(fuzz::RECEIVER_ROOT);
    const int fds_before = fuzz::count_open_fds();

    BufferSource source(data, size);
    uint8_t flags = 0;
    (void)source.u8(&flags);
    const bool use_metadata = flags & 1;
    uint8_t selector = 0;
    for (int item = 0; item < MAX_ITEMS && source.u8(&selector); item++) {
        static const Status statuses[] = {STATUS_DIRECTORY, STATUS_SYMLINK, STATUS_METADATA,
                                          STATUS_DIRECTORY};
        const bool plain_file = selector % 4 == 3;
        TreeEntry entry;
        ReceiveResult read = tree_entry_read(&source, statuses[selector % 4], use_metadata, &entry);
        if (read == RECEIVE_BROKEN)
            break;
        FUZZ_CHECK(entry.path.size() <= TREE_PATH_MAX && entry.target.size() <= TREE_TARGET_MAX,
                   "a text above its cap was kept");
        if (read != RECEIVE_OK)
            continue;
        FUZZ_CHECK(entry.path.find('\0') == std::string::npos, "a path with a zero byte");
        if (!plain_file) {
            (void)tree_entry_apply(root.c_str(), entry);
            continue;
        }
        FilePtr file(file_create(entry.path.c_str()));
        if (!file)
            continue;
        static const char content[] = "written by the peer";
        file->data->data = static_cast<uint8_t *>(std::malloc(sizeof content));
        if (!file->data->data)
            continue;
        std::memcpy(file->data->data, content, sizeof content);
        file->data->size = sizeof content;
        (void)file_save_to_disk(root.c_str(), file.get());
    }

    fuzz::check_fds(fds_before, "tree records");
    const std::string diff =
        fuzz::snapshot_diff(before, fuzz::snapshot(tree.path(), fuzz::RECEIVER_ROOT));
    FUZZ_CHECK(diff.empty(), "outside the receive root: " + diff);
    return 0;
}
