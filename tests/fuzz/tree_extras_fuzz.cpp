// The records sent after a tree's files (SPECIAL, HARDLINK, XATTRS) read by their bounded
// parsers and applied beneath a receive root, mixed with plain files saved there, as a
// hostile peer would send them. The parsers never read past the input and keep nothing
// above its cap; whatever the records say, nothing outside the root is created, changed,
// removed or given another name, and no descriptor is left open.
//
// Input: one byte of flags (bit 0: the session carries metadata; bit 1: it is trusted;
// bit 2: it announced -H), then items, each a selector byte (0 special file, 1 hard link,
// 2 attributes, 3 a plain file whose path is read as a hard link record's path) followed
// by the bytes of its record without its status.
#include "fuzz_util.h"

#include "shared/file.h"
#include "shared/file_save.h"
#include "shared/tree_entries.h"
#include "shared/trust.h"

#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int MAX_ITEMS = 32;

class BufferSource : public RecordSource {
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

nlink_t links_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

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
    trust_session_set((flags & 2) != 0, root.c_str(), 4);
    trust_note_always((flags & 4) != 0);
    uint8_t selector = 0;
    for (int item = 0; item < MAX_ITEMS && source.u8(&selector); item++) {
        static const Status statuses[] = {STATUS_SPECIAL, STATUS_HARDLINK, STATUS_XATTRS,
                                          STATUS_HARDLINK};
        const bool plain_file = selector % 4 == 3;
        TreeEntry entry;
        ReceiveResult read = tree_entry_read(&source, statuses[selector % 4], use_metadata, &entry);
        if (read == RECEIVE_BROKEN)
            break;
        FUZZ_CHECK(entry.path.size() <= TREE_PATH_MAX && entry.target.size() <= TREE_PATH_MAX,
                   "a path above its cap was kept");
        FUZZ_CHECK(entry.xattrs.size() <= XATTR_COUNT_CAP, "more attributes than the cap");
        for (const XattrItem &x : entry.xattrs)
            FUZZ_CHECK(x.name.size() <= XATTR_NAME_CAP && x.value.size() <= XATTR_VALUE_CAP,
                       "an attribute above its cap");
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
        auto *bytes = static_cast<uint8_t *>(std::malloc(sizeof content));
        if (!bytes)
            continue;
        std::memcpy(bytes, content, sizeof content);
        file_content_set_memory(file.get(), data_create(bytes, sizeof content));
        file->size = sizeof content;
        (void)file_save_to_disk(root.c_str(), file.get());
    }
    trust_session_set(true, nullptr);

    fuzz::check_fds(fds_before, "tree extras");
    const std::string diff =
        fuzz::snapshot_diff(before, fuzz::snapshot(tree.path(), fuzz::RECEIVER_ROOT));
    FUZZ_CHECK(diff.empty(), "outside the receive root: " + diff);
    for (const char *outside : {"outside/secret", "outside/dir/x", "d1/beside"})
        FUZZ_CHECK(links_of(tree.sub(outside)) == 1, std::string("a new name for ") + outside);
    return 0;
}
