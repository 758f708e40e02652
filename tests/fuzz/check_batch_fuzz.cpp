// Batch reception: check_batch_receive reads the count and the requests that follow the
// status CHECK_BATCH from a stream connection (buffered as the server's handler has it).
// It must accept exactly the batches that a plain reading of the bytes finds complete and
// within the limits, with the same requests, and refuse or fail on every other input
// without reading past the limits. Every input is read in each layout: 1.3.0 and 1.4.0
// (nanoseconds after the second), each without and with metadata (mode, owner, group),
// and the 1.4.0 layout of CHECK_BATCH_SUM (a 16-byte content sum after the nanoseconds);
// in 1.4.0 a request's head may also announce a directory or link entry.
#include "fuzz_util.h"

#include "shared/check_batch.h"
#include "shared/data.h"
#include "shared/protocol.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

enum class Plain { COMPLETE, OVER_LIMIT, SHORT };

struct Layout {
    bool metadata;
    bool nanoseconds;
    bool sums = false;
};

// A directory or link entry of the 1.4.0 layout after its head: path, [target length
// and target], [mode, uid, gid, second, nanoseconds], its bytes added to *total.
Plain read_plain_tree(fuzz::Input *in, Layout layout, bool link, size_t length, size_t *total,
                      std::vector<CheckRequest> *out) {
    *total += 8 + length + (layout.metadata ? 24 : 0) + (link ? 8 : 0);
    if (*total > CHECK_BATCH_MAX_BYTES)
        return Plain::OVER_LIMIT;
    if (in->remaining < length)
        return Plain::SHORT;
    CheckRequest r;
    r.kind = link ? CheckKind::SYMLINK : CheckKind::DIRECTORY;
    r.path.assign(reinterpret_cast<const char *>(in->pos), length);
    r.path_clean = std::memchr(in->pos, 0, length) == nullptr;
    in->pos += length;
    in->remaining -= length;
    if (link) {
        if (in->remaining < 8)
            return Plain::SHORT;
        uint64_t target = data_load_u64(in->pos);
        in->pos += 8;
        in->remaining -= 8;
        if (target == 0 || target > 4095)
            return Plain::OVER_LIMIT;
        *total += static_cast<size_t>(target);
        if (*total > CHECK_BATCH_MAX_BYTES)
            return Plain::OVER_LIMIT;
        if (in->remaining < target)
            return Plain::SHORT;
        r.target.assign(reinterpret_cast<const char *>(in->pos), static_cast<size_t>(target));
        in->pos += target;
        in->remaining -= static_cast<size_t>(target);
        if (r.target.find('\0') != std::string::npos)
            return Plain::OVER_LIMIT;
    }
    if (layout.metadata) {
        if (in->remaining < 24)
            return Plain::SHORT;
        const uint32_t mode = in->u32(), uid = in->u32(), gid = in->u32();
        const uint64_t second = data_load_u64(in->pos);
        in->pos += 8;
        in->remaining -= 8;
        const uint32_t nsec = in->u32();
        if (nsec > 999999999)
            return Plain::OVER_LIMIT;
        r.has_tree_metadata = true;
        r.tree_metadata.mode = static_cast<mode_t>((mode & 07777) | (link ? S_IFLNK : S_IFDIR));
        r.tree_metadata.uid = static_cast<uid_t>(uid);
        r.tree_metadata.gid = static_cast<gid_t>(gid);
        r.tree_metadata.mtime_sec = static_cast<int64_t>(second);
        r.tree_metadata.mtime_nsec = nsec;
    }
    out->push_back(std::move(r));
    return Plain::COMPLETE;
}

// A file's request after its head: path, size, second, [nanoseconds], [sum], [mode and
// owner], its bytes added to *total.
Plain read_plain_file(fuzz::Input *in, Layout layout, size_t length, size_t *total,
                      std::vector<CheckRequest> *out) {
    // The 1.4.0 request is 4 bytes longer, and counted so.
    *total += static_cast<size_t>(length) + (layout.nanoseconds ? 28 : 24) + (layout.sums ? 16 : 0);
    if (*total > CHECK_BATCH_MAX_BYTES)
        return Plain::OVER_LIMIT;
    if (in->remaining < length + 16)
        return Plain::SHORT;
    CheckRequest r;
    r.path.assign(reinterpret_cast<const char *>(in->pos), static_cast<size_t>(length));
    r.path_clean = std::memchr(in->pos, 0, static_cast<size_t>(length)) == nullptr;
    in->pos += length;
    r.size = data_load_u64(in->pos);
    r.mtime_sec = static_cast<int64_t>(data_load_u64(in->pos + 8));
    in->pos += 16;
    in->remaining -= static_cast<size_t>(length) + 16;
    if (layout.nanoseconds) {
        if (in->remaining < 4)
            return Plain::SHORT;
        uint32_t nsec = in->u32();
        if (nsec > 999999999)
            return Plain::OVER_LIMIT;
        r.mtime_nsec = nsec;
    }
    if (layout.sums) {
        if (in->remaining < 16)
            return Plain::SHORT;
        std::memcpy(r.sum.bytes, in->pos, 16);
        r.has_sum = true;
        in->pos += 16;
        in->remaining -= 16;
    }
    if (layout.metadata) {
        if (in->remaining < 12)
            return Plain::SHORT;
        r.owner_mode.mode = static_cast<mode_t>(in->u32());
        r.owner_mode.uid = static_cast<uid_t>(in->u32());
        r.owner_mode.gid = static_cast<gid_t>(in->u32());
    }
    out->push_back(std::move(r));
    return Plain::COMPLETE;
}

// The batch as its layout describes it.
Plain read_plain(const uint8_t *data, size_t size, Layout layout, std::vector<CheckRequest> *out) {
    fuzz::Input in{data, size};
    if (in.remaining < 4)
        return Plain::SHORT;
    auto count = static_cast<int32_t>(in.u32());
    if (count < 1 || count > CHECK_BATCH_MAX_FILES)
        return Plain::OVER_LIMIT;
    size_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        if (in.remaining < 8)
            return Plain::SHORT;
        uint64_t length = data_load_u64(in.pos);
        in.pos += 8;
        in.remaining -= 8;
        // In 1.4.0 the head's bits 32 and up are the kind: 0 a file, 1 a directory, 2 a link.
        uint64_t kind = 0;
        if (layout.nanoseconds) {
            kind = length >> 32;
            length &= 0xffffffffu;
            if (kind > 2)
                return Plain::OVER_LIMIT;
        }
        if (length > CHECK_BATCH_MAX_PATH)
            return Plain::OVER_LIMIT;
        if (kind != 0) {
            Plain tree =
                read_plain_tree(&in, layout, kind == 2, static_cast<size_t>(length), &total, out);
            if (tree != Plain::COMPLETE)
                return tree;
            continue;
        }
        Plain file = read_plain_file(&in, layout, static_cast<size_t>(length), &total, out);
        if (file != Plain::COMPLETE)
            return file;
    }
    return Plain::COMPLETE;
}

// Reads data in one layout and holds the result against the plain reading.
void check_layout(const uint8_t *data, size_t size, Layout layout) {
    const int fds_before = fuzz::count_open_fds();
    fuzz::StreamFeeder feeder(data, size);
    if (!feeder.ok())
        return;
    io_buffer_connection(feeder.fd());
    std::vector<CheckRequest> got;
    CheckBatchRead read =
        check_batch_receive(feeder.fd(), &got, layout.metadata, layout.nanoseconds, layout.sums);
    io_release(feeder.fd());
    feeder.finish();
    fuzz::check_fds(fds_before, "check_batch_receive");

    std::vector<CheckRequest> want;
    Plain plain = read_plain(data, size, layout, &want);
    FUZZ_CHECK((plain == Plain::COMPLETE) == (read == CHECK_BATCH_READ_OK), "accepted or not");
    FUZZ_CHECK((plain == Plain::OVER_LIMIT) == (read == CHECK_BATCH_READ_REFUSED), "refused");
    if (read != CHECK_BATCH_READ_OK)
        return;
    FUZZ_CHECK(got.size() == want.size(), "request count");
    for (size_t i = 0; i < got.size(); i++) {
        FUZZ_CHECK(got[i].path == want[i].path, "path " + want[i].path);
        FUZZ_CHECK(got[i].path_clean == want[i].path_clean, "zero byte in " + want[i].path);
        FUZZ_CHECK(got[i].size == want[i].size && got[i].mtime_sec == want[i].mtime_sec &&
                       got[i].mtime_nsec == want[i].mtime_nsec,
                   "size or time of " + want[i].path);
        FUZZ_CHECK(got[i].owner_mode.mode == want[i].owner_mode.mode &&
                       got[i].owner_mode.uid == want[i].owner_mode.uid &&
                       got[i].owner_mode.gid == want[i].owner_mode.gid,
                   "mode or owner of " + want[i].path);
        const FileMetadata &gm = got[i].tree_metadata, &wm = want[i].tree_metadata;
        FUZZ_CHECK(got[i].kind == want[i].kind && got[i].target == want[i].target &&
                       got[i].has_tree_metadata == want[i].has_tree_metadata &&
                       gm.mode == wm.mode && gm.uid == wm.uid && gm.gid == wm.gid &&
                       gm.mtime_sec == wm.mtime_sec && gm.mtime_nsec == wm.mtime_nsec,
                   "directory or link entry " + want[i].path);
        FUZZ_CHECK(got[i].has_sum == want[i].has_sum &&
                       std::memcmp(got[i].sum.bytes, want[i].sum.bytes, 16) == 0,
                   "content sum of " + want[i].path);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    for (Layout layout : {Layout{false, false}, Layout{true, false}, Layout{false, true},
                          Layout{true, true}, Layout{false, true, true}, Layout{true, true, true}})
        check_layout(data, size, layout);
    return 0;
}
