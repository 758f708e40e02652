// Writes the valid seed inputs of every fuzz corpus, made with the real serializers and
// the client's own senders, into <corpus dir>/<parser>/seed-<name>. The hand-made
// invalid inputs of the corpora are committed next to them as they are.
//   fuzz_make_seeds tests/fuzz/corpus
#include "fuzz_util.h"

#include "client/streams.h"
#include "shared/check_batch.h"
#include "shared/chunk.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/content_sum.h"
#include "shared/delta.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/hard_links.h"
#include "shared/metadata.h"
#include "shared/node_file.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/pull_request.h"
#include "shared/receiver_report.h"
#include "shared/session_options.h"
#include "shared/tree_entries.h"
#include "shared/utils.h"
#include "shared/xattr.h"
#include "support/delta_reference.h"
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Root of the corpus. main sets it once from its argument before the seed functions run; put
// builds its paths from it.
std::string g_dir;

void put(const std::string &parser, const std::string &name, const Bytes &bytes) {
    std::string dir = g_dir + "/" + parser;
    if (!fuzz::make_dirs(dir))
        fuzz::fail("mkdir", dir);
    std::string path = dir + "/seed-" + name;
    if (!fuzz::write_file(path, std::string(bytes.begin(), bytes.end())))
        fuzz::fail("write", path);
    // The pipeline's differential target starts from the same sessions, and the stream
    // form of the chunk parser from the in-memory parser's inputs. A dry run is the loop's
    // alone (its client never asks for threads).
    if (parser == "receive_loop" && name.rfind("dry-run", 0) != 0)
        put("receive_pipeline", name, bytes);
    if (parser == "chunk")
        put("chunk_stream", name, bytes);
}

void must_alloc(const void *p) {
    if (!p)
        fuzz::fail("out of memory");
}

// Copies the bytes, so the result stays valid after d is destroyed; a null d gives an empty
// vector.
Bytes bytes_of(const Data *d) { return d ? Bytes(d->data, d->data + d->size) : Bytes(); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in order with nothing between them, so lengths and status codes must already be
// inside the parts.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Low byte first, for example 3000 (0x0BB8) becomes B8 0B. Higher bits are dropped, so v must stay
// below 65536.
Bytes u16le(size_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// A new Data holding a copy of the bytes of s.
Data *data_of(const std::string &s) {
    // The extra byte keeps the request above zero for an empty s, so a null result can only mean
    // that memory ran out. It is not counted in the size given to data_create.
    auto *bytes = static_cast<uint8_t *>(std::malloc(s.size() + 1));
    must_alloc(bytes);
    std::memcpy(bytes, s.data(), s.size());
    return data_create(bytes, s.size());
}

// Everything fn writes to a connection, captured by a thread on the other end; answer
// is written to that other end first (as a peer's replies would be).
Bytes capture(const std::function<void(int)> &fn, const Bytes &answer = {}) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        fuzz::fail("socketpair");
    // The answer is queued before fn runs, so fn finds it at its first read. Nobody is reading yet
    // at this point, so it has to fit into the socket's buffer; a short write counts as a failure.
    if (!answer.empty() &&
        write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
        fuzz::fail("answer");
    Bytes out;
    // Reading has to go on while fn writes: fn would block as soon as its output filled the socket
    // buffer. Only this thread touches out until the join.
    std::thread reader([&] {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(fds[1], buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
    });
    fn(fds[0]);
    // Half-closing gives the reader its end of file. Without it read would keep waiting, because
    // fds[0] is still open, and the join would never return.
    shutdown(fds[0], SHUT_WR);
    reader.join();
    close(fds[0]);
    close(fds[1]);
    return out;
}

// Callers pass the sending call itself as ok, so the step happens while the argument is evaluated;
// removing a must would remove bytes from the seed, not just a check.
void must(bool ok, const char *what) {
    if (!ok)
        fuzz::fail("seed step failed", what);
}

// Builds a File whose content comes from memory rather than from disk. The caller releases it,
// either with file_destroy or through the chunk it is put into.
File *make_file(const std::string &path, const std::string &content, const FileMetadata *meta) {
    File *f = file_create(path.c_str());
    must(f != nullptr, "file_create");
    auto *bytes = static_cast<uint8_t *>(std::malloc(content.size() + 1));
    std::memcpy(bytes, content.data(), content.size());
    file_content_set_memory(f, data_create(bytes, content.size()));
    f->size = content.size();
    // f gets a copy of its own, so the shared constant kMeta is never handed over to an object
    // that is destroyed later.
    if (meta)
        f->metadata = new FileMetadata(*meta);
    return f;
}

// A regular file with permissions 0640. Its time, 1700000123, lies 123 seconds after OLD_MTIME, so
// it differs from that of the old copies in the receiver's tree.
const FileMetadata kMeta = {0100640, 0, 0, 1700000123, 456789};

struct Settings {
    bool multithreading = false, chunks = false, compression = false, metadata = false;
    bool incremental = false, delta = false, remove = false, partial = false;
    int level = 0;
    uint32_t block_size = 1024;
};

Bytes handshake(const Settings &s, const std::string &version = PROTOCOL_VERSION) {
    ConfigPtr config(config_create(str_dup(version.c_str()), str_dup("/src"), str_dup("/dest"),
                                   true, s.multithreading, s.chunks, s.compression, s.metadata,
                                   s.level, false, 0));
    must(config != nullptr, "config_create");
    config->use_delete = s.remove;
    config->use_incremental = s.incremental;
    config->use_delta = s.delta;
    config->use_partial = s.partial;
    config->delta_block_size = s.block_size;
    Bytes ok(4, 0); // the server's OK
    return capture([&](int fd) { must(config_send(fd, config.get()), "config_send"); }, ok);
}

Bytes status(Status st) {
    return capture([&](int fd) { must(send_status(fd, st), "send_status"); });
}

// One file as it appears in a session: the status NEXT, then what the real sender writes. meta is
// used only when the settings ask for metadata, and a level of 0 is passed when compression is
// off.
Bytes next_file(const std::string &path, const std::string &content, const Settings &s,
                const FileMetadata *meta = &kMeta) {
    File *f = make_file(path, content, s.metadata ? meta : nullptr);
    Bytes out = capture([&](int fd) {
        must(send_status(fd, STATUS_NEXT), "NEXT");
        must(file_send_single_calls(f, fd, s.metadata, s.compression ? s.level : 0, true),
             "file_send_single_calls");
    });
    file_destroy(f);
    return out;
}

// Three files that differ on purpose: a nested path and an empty file are included, and the middle
// one never has metadata, so a chunk with metadata on mixes entries with and without it. Callers
// release only the chunk.
Chunk *make_chunk(const Settings &s) {
    File *files[] = {make_file("c1.txt", "first file of the chunk", s.metadata ? &kMeta : nullptr),
                     make_file("deep/er/c2.bin", fuzz::pattern_content(300, 7), nullptr),
                     make_file("empty", "", s.metadata ? &kMeta : nullptr)};
    Chunk *chunk = chunk_create(files, 3);
    must(chunk != nullptr, "chunk_create");
    return chunk;
}

// The payload is complete once it is serialized, so the chunk can be destroyed before anything is
// sent.
Bytes chunk_item(const Settings &s) {
    Chunk *chunk = make_chunk(s);
    DataPtr payload(s.compression ? chunk_compress(chunk, s.level, s.metadata)
                                  : chunk_serialize(chunk, s.metadata));
    chunk_destroy(chunk);
    must(payload != nullptr, "chunk payload");
    return cat({status(STATUS_CHUNK),
                capture([&](int fd) { must(send_data(fd, payload.get()), "send_data"); })});
}

// A single check request: status, path, then 16 raw bytes with the size in the first eight and the
// modification second in the last eight. The cast keeps the bit pattern of a negative time. The &&
// chain sends the parts in this order and stops at the first failure.
Bytes check_item(const std::string &path, uint64_t size, int64_t mtime) {
    return capture([&](int fd) {
        uint8_t raw[16];
        data_store_u64(raw, size);
        data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
        must(send_status(fd, STATUS_CHECK) && send_str(fd, path.c_str()) &&
                 send_n_data(fd, raw, sizeof raw),
             "check");
    });
}

// PARTIAL_QUERY of a 1.4.0 --partial session without checks: path, size, time.
Bytes partial_query(const std::string &path, uint64_t size, int64_t mtime, uint32_t nsec) {
    return capture([&](int fd) {
        uint8_t raw[PARTIAL_QUERY_SIZE];
        data_store_u64(raw, size);
        data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
        data_store_u32(raw + 16, nsec);
        must(send_status(fd, STATUS_PARTIAL_QUERY) && send_str(fd, path.c_str()) &&
                 send_n_data(fd, raw, sizeof raw),
             "partial query");
    });
}

// After the server's NEXT answer to a check: [metadata] + content block.
Bytes whole_answer(const std::string &content, const Settings &s) {
    DataPtr plain(data_of(content));
    // body ends up as sole owner either way: of a new compressed block, or of plain's data, which
    // release hands over so that it is freed once.
    DataPtr body(s.compression ? data_compress(plain.get(), s.level) : plain.release());
    return capture([&](int fd) {
        // Here the metadata goes before the content, while delta_answer sends it after the delta.
        if (s.metadata)
            must(metadata_send(fd, &kMeta), "metadata_send");
        must(send_data(fd, body.get()), "content");
    });
}

// DELTA_DATA with the delta of new_content against old_content's signature.
Bytes delta_answer(const std::string &old_content, const std::string &new_content,
                   const Settings &s) {
    // old_content must equal the receiver's copy byte for byte and the block size must be the one
    // from the handshake, because the delta refers to parts of that copy.
    DeltaSignature *sig = delta_signature_create(
        reinterpret_cast<const uint8_t *>(old_content.data()), old_content.size(), s.block_size);
    Delta *delta = delta_compute(reinterpret_cast<const uint8_t *>(new_content.data()),
                                 new_content.size(), sig, s.block_size);
    // Stops the run when the two contents have too little in common, so a change to them cannot
    // quietly turn this into a seed with an unsuitable delta.
    must(delta && delta_is_worthwhile(delta, new_content.size()), "delta");
    DataPtr payload(delta_serialize(delta));
    // The argument is evaluated before reset frees the old block, so compressing the payload into
    // its own replacement works.
    if (s.compression)
        payload.reset(data_compress(payload.get(), s.level));
    delta_destroy(delta);
    delta_signature_destroy(sig);
    return capture([&](int fd) {
        must(send_status(fd, STATUS_DELTA_DATA) && send_data(fd, payload.get()), "DELTA_DATA");
        if (s.metadata)
            must(metadata_send(fd, &kMeta), "metadata");
    });
}

struct BatchRequest {
    std::string path;
    uint64_t size;
    int64_t mtime;
    uint32_t nsec = 0; // sent only in the 1.4.0 layout
};

// The count and the requests of a check batch, as they follow the status CHECK_BATCH;
// with metadata each request carries kMeta's mode, owner and group, with nanoseconds
// (the 1.4.0 layout) its nanoseconds after the second.
// With sums (CHECK_BATCH_SUM), each request carries the sum of content_sum_of(path).
Bytes batch_requests(const std::vector<BatchRequest> &requests, bool with_metadata = false,
                     bool with_nanoseconds = false, const std::vector<ContentSum> *sums = nullptr) {
    return capture([&](int fd) {
        must(send_int(fd, static_cast<int>(requests.size())), "count");
        for (const BatchRequest &r : requests) {
            uint8_t raw[16];
            data_store_u64(raw, r.size);
            data_store_u64(raw + 8, static_cast<uint64_t>(r.mtime));
            must(send_str(fd, r.path.c_str()) && send_n_data(fd, raw, sizeof raw), "request");
            if (with_nanoseconds) {
                uint8_t nsec[4];
                data_store_u32(nsec, r.nsec);
                must(send_n_data(fd, nsec, sizeof nsec), "nanoseconds");
            }
            if (sums) {
                size_t index = static_cast<size_t>(&r - requests.data());
                must(send_n_data(fd, (*sums)[index].bytes, CONTENT_SUM_SIZE), "content sum");
            }
            if (with_metadata) {
                uint8_t owner_mode[12];
                data_store_u32(owner_mode, kMeta.mode);
                data_store_u32(owner_mode + 4, kMeta.uid);
                data_store_u32(owner_mode + 8, kMeta.gid);
                must(send_n_data(fd, owner_mode, sizeof owner_mode), "owner and mode");
            }
        }
    });
}

// A 1.4.0 batch (after its status) of a file, a directory and a link beneath it, as the
// sender encodes it (check_batch_send), with or without metadata.
Bytes tree_batch(bool with_metadata, const std::string &target = "../a") {
    struct stat st {};
    st.st_mode = S_IFDIR | 02755;
    st.st_uid = 1000;
    st.st_gid = 100;
    st.st_mtim.tv_sec = 1700000000;
    st.st_mtim.tv_nsec = 999999999;
    FilePtr dir(tree_file_directory("sub", &st));
    st.st_mode = S_IFLNK | 0777;
    FilePtr link(tree_file_symlink("sub/l", target.data(), target.size(), &st));
    FilePtr file(file_create("a"));
    must(dir && link && file, "tree records");
    file->size = 1;
    File *files[] = {file.get(), dir.get(), link.get()};
    Bytes sent = capture(
        [&](int fd) { must(check_batch_send(fd, files, 3, with_metadata, true), "tree batch"); });
    return Bytes(sent.begin() + 4, sent.end()); // the status CHECK_BATCH is not the batch's
}

// Only the count and the entries. In a session the caller puts STATUS_MANIFEST in front; the seeds
// of the manifest target start directly with the count.
Bytes manifest(const std::vector<std::string> &entries) {
    return capture([&](int fd) {
        must(send_int(fd, static_cast<int>(entries.size())), "count");
        for (const std::string &e : entries)
            must(send_str(fd, e.c_str()), "entry");
    });
}

void chunk_seeds() {
    // Bit 0 of flags turns metadata on and bit 1 compression, so 2 is a compressed chunk without
    // metadata. The same number is the seed's first byte, ahead of the payload.
    for (int flags = 0; flags < 4; flags++) {
        Settings s;
        s.metadata = flags & 1;
        s.compression = flags & 2;
        s.level = 3;
        Chunk *chunk = make_chunk(s);
        DataPtr payload(s.compression ? chunk_compress(chunk, 3, s.metadata)
                                      : chunk_serialize(chunk, s.metadata));
        chunk_destroy(chunk);
        put("chunk", "three-files-" + std::to_string(flags),
            cat({{static_cast<uint8_t>(flags)}, bytes_of(payload.get())}));
    }
}

void metadata_seeds() {
    // The cast gives both elements one type; a bare nullptr beside &kMeta would leave the list's
    // type undeducible.
    for (const FileMetadata *m : {static_cast<const FileMetadata *>(nullptr), &kMeta}) {
        uint8_t buf[METADATA_PRESENT_SIZE];
        uint8_t *end = buf;
        // metadata_to_buf moves end past what it wrote, so buf to end is exactly the encoded form,
        // whichever of the two it is.
        metadata_to_buf(&end, m);
        put("metadata", m ? "present" : "absent", Bytes(buf, end));
    }
}

// Deal records of a regular file (with and without metadata), a directory and a link,
// without their length prefix (the parser takes a body).
void streams_deal_seeds() {
    struct stat dir_stats {};
    dir_stats.st_mode = S_IFDIR | 0750;
    struct stat link_stats {};
    link_stats.st_mode = S_IFLNK | 0777;
    FilePtr plain(make_file("src/a file", "", nullptr));
    plain->size = 123456;
    FilePtr with_meta(make_file("src/b", "", &kMeta));
    with_meta->size = 7;
    FilePtr dir(tree_file_directory("src/dir", &dir_stats));
    FilePtr link(tree_file_symlink("src/link", "../target", 9, &link_stats));
    must(plain && with_meta && dir && link, "deal records");
    const std::pair<const char *, const File *> seeds[] = {{"file", plain.get()},
                                                           {"file-metadata", with_meta.get()},
                                                           {"directory", dir.get()},
                                                           {"link", link.get()}};
    for (const auto &[name, file] : seeds) {
        std::string record;
        must(streams_deal_encode(file, &record), "streams_deal_encode");
        put("streams_deal", name, Bytes(record.data() + 4, record.data() + record.size()));
    }
}

void decompress_seeds() {
    // Three contents at two levels give six seeds, frame-0-level1 to frame-2-level19; the empty
    // content is compressed to a frame as well.
    const std::string contents[] = {"", "hello hello hello hello", fuzz::pattern_content(5000, 3)};
    int i = 0;
    for (const std::string &c : contents) {
        DataPtr plain(data_of(c));
        for (int level : {1, 19}) {
            DataPtr frame(data_compress(plain.get(), level));
            must(frame != nullptr, "data_compress");
            put("decompress", "frame-" + std::to_string(i) + "-level" + std::to_string(level),
                bytes_of(frame.get()));
        }
        i++;
    }
}

void delta_seeds() {
    const std::string old_content = fuzz::pattern_content(3000, 4);
    // The basis is rearranged: bytes 500 to 1999, 13 new bytes, bytes 0 to 699, then 2100 to 2999,
    // 3113 bytes in all. So blocks move, 500 to 699 occur twice and 2000 to 2099 are gone.
    std::string new_content = old_content.substr(500, 1500) + "inserted text" +
                              old_content.substr(0, 700) + old_content.substr(2100);
    // The selector below stores a size up to 240 as size - 1 in one byte and a larger one as FF
    // with four bytes, low byte first: 3 gives 02, 64 gives 3F, 700 gives FF BC 02 00 00. With 700
    // the basis ends in a partial block of 200 bytes.
    for (uint32_t block : {3u, 64u, 700u}) {
        const std::string b = std::to_string(block);
        DeltaSignature *sig = delta_signature_create(
            reinterpret_cast<const uint8_t *>(old_content.data()), old_content.size(), block);
        DataPtr sig_bytes(delta_signature_serialize(sig));
        put("delta_signature", "block" + b, bytes_of(sig_bytes.get()));
        Delta *delta = delta_compute(reinterpret_cast<const uint8_t *>(new_content.data()),
                                     new_content.size(), sig, block);
        DataPtr delta_bytes(delta_serialize(delta));
        // delta_apply input: block-size selector, u16 basis length, basis, delta.
        Bytes selector = block <= 0xf0 ? Bytes{static_cast<uint8_t>(block - 1)}
                                       : Bytes{0xff, static_cast<uint8_t>(block),
                                               static_cast<uint8_t>(block >> 8), 0, 0};
        put("delta_apply", "block" + b,
            cat({selector, u16le(old_content.size()), text(old_content),
                 bytes_of(delta_bytes.get())}));
        delta_destroy(delta);
        delta_signature_destroy(sig);
    }
    // delta_roundtrip input: selector, mode, u16 basis length, basis, then the new content
    // (mode 0) or a splice of the basis around inserted bytes (mode 1).
    const std::string small_old = fuzz::pattern_content(600, 5);
    // The new content is the basis without its first 100 bytes plus "tail", 504 bytes. It has no
    // length in front and runs to the end of the seed.
    put("delta_roundtrip", "raw",
        cat({{6},
             {0},
             u16le(small_old.size()),
             text(small_old),
             text(small_old.substr(100) + "tail")}));
    put("delta_roundtrip", "splice",
        cat({{0x83},
             {1},
             u16le(small_old.size()),
             text(small_old),
             u16le(64),
             u16le(400),
             u16le(10),
             u16le(600),
             text("inserted")}));
}

void session_seeds() {
    Settings plain;
    put("config", "plain", handshake(plain));
    Settings all;
    all.multithreading = all.chunks = all.compression = all.metadata = true;
    all.incremental = all.delta = all.remove = true;
    all.level = 5;
    all.block_size = 8192;
    put("config", "all-settings", handshake(all));

    const Bytes finished = status(STATUS_FINISHED);
    put("receive_loop", "next-plain",
        cat({handshake(plain), next_file("a.txt", "alpha", plain),
             next_file("/dir/b.txt", "bravo", plain), next_file("empty", "", plain), finished}));

    Settings meta_z;
    meta_z.metadata = meta_z.compression = true;
    meta_z.level = 3;
    put("receive_loop", "next-metadata-compressed",
        cat({handshake(meta_z), next_file("m.txt", fuzz::pattern_content(2000, 9), meta_z),
             next_file("old.bin", "replaced", meta_z), finished}));

    Settings chunks;
    chunks.chunks = true;
    put("receive_loop", "chunk-plain", cat({handshake(chunks), chunk_item(chunks), finished}));
    Settings chunks_all = meta_z;
    chunks_all.chunks = true;
    put("receive_loop", "chunk-metadata-compressed",
        cat({handshake(chunks_all), chunk_item(chunks_all), finished}));

    // Checks against the root's old copies: small.txt is unchanged (OK), new.txt is
    // missing (NEXT, then the whole content follows).
    Settings incr;
    incr.incremental = true;
    incr.metadata = true;
    put("receive_loop", "check-skip-and-whole",
        cat({handshake(incr), check_item("small.txt", 5, 1700000000), check_item("new.txt", 7, 1),
             whole_answer("new one", incr), finished}));

    // old.bin (20000 bytes) against a new content of 22000: the server answers with the
    // signature, the stream goes on with the delta.
    const std::string old_bin = fuzz::pattern_content(20000, 1);
    const std::string new_bin =
        old_bin.substr(0, 9000) + fuzz::pattern_content(2000, 77) + old_bin.substr(9000);
    for (bool compressed : {false, true}) {
        Settings d;
        d.incremental = d.delta = d.metadata = true;
        d.compression = compressed;
        d.level = 2;
        d.block_size = 1024;
        put("receive_loop", compressed ? "delta-compressed" : "delta",
            cat({handshake(d), check_item("old.bin", new_bin.size(), 1),
                 delta_answer(old_bin, new_bin, d), finished}));
    }

    // Protocol 1.3.0: one batch with every answer (unchanged, missing, a signature, a file
    // the sender leaves out), the contents in their order, and a batch ending in a
    // refused path; single-threaded and pipelined.
    for (bool pipelined : {false, true}) {
        Settings d;
        d.incremental = d.delta = d.metadata = true;
        d.multithreading = pipelined;
        d.block_size = 1024;
        const std::string suffix = pipelined ? "-pipelined" : "";
        put("receive_loop", "batch-every-answer" + suffix,
            cat({handshake(d, PROTOCOL_VERSION_1_3), status(STATUS_CHECK_BATCH),
                 batch_requests({{"small.txt", 5, 1700000000},
                                 {"new.txt", 7, 1},
                                 {"old.bin", new_bin.size(), 1},
                                 {"gone.txt", 3, 1}},
                                d.metadata),
                 status(STATUS_NEXT), whole_answer("new one", d), delta_answer(old_bin, new_bin, d),
                 status(STATUS_LEFT_OUT), finished}));
        // Entries the receiver puts in place from the batch itself: no content follows.
        put("receive_loop", "batch-tree-entries" + suffix,
            cat({handshake(d, PROTOCOL_VERSION_1_4), status(STATUS_CHECK_BATCH),
                 tree_batch(d.metadata), status(STATUS_NEXT), whole_answer("a", d), finished}));
        put("receive_loop", "batch-nanoseconds" + suffix,
            cat({handshake(d, PROTOCOL_VERSION_1_4), status(STATUS_CHECK_BATCH),
                 batch_requests({{"small.txt", 5, 1700000000, 5},
                                 {"new.txt", 7, 1, 999999999},
                                 {"old.bin", new_bin.size(), 1, 1}},
                                d.metadata, true),
                 status(STATUS_NEXT), whole_answer("new one", d), delta_answer(old_bin, new_bin, d),
                 finished}));
        put("receive_loop", "batch-refused" + suffix,
            cat({handshake(d, PROTOCOL_VERSION_1_3), status(STATUS_CHECK_BATCH),
                 batch_requests({{"new.txt", 7, 1}, {"../../outside/secret", 1, 1}}, d.metadata),
                 status(STATUS_NEXT), whole_answer("new one", d), finished}));
    }
    // --checksum's batch (1.4.0): small.txt has the sum of the root's copy (unchanged
    // although its time differs), old.bin another one (sent whole).
    for (bool pipelined : {false, true}) {
        Settings d;
        d.incremental = d.metadata = true;
        d.multithreading = pipelined;
        std::vector<ContentSum> sums(2);
        int memfd = memfd_create("sum", MFD_CLOEXEC);
        must(memfd >= 0 && write(memfd, "hello", 5) == 5 && content_sum_fd(memfd, 5, &sums[0]),
             "content sum");
        close(memfd);
        put("receive_loop", std::string("batch-sums") + (pipelined ? "-pipelined" : ""),
            cat({handshake(d, PROTOCOL_VERSION_1_4), status(STATUS_CHECK_BATCH_SUM),
                 batch_requests({{"small.txt", 5, 1, 0}, {"old.bin", 20000, 1, 0}}, d.metadata,
                                true, &sums),
                 status(STATUS_NEXT), whole_answer("replaced", d), finished}));
    }
    // -S's SESSION_OPTIONS record (1.4.0) before the files, and one with a bit unknown.
    for (uint32_t flags : {SESSION_OPTION_SPARSE, 0x80000001u}) {
        Settings d;
        Bytes options = capture([&](int fd) { must(session_options_send(fd, flags), "options"); });
        put("receive_loop", flags == SESSION_OPTION_SPARSE ? "session-sparse" : "session-unknown",
            cat({handshake(d, PROTOCOL_VERSION_1_4), options,
                 next_file("zeros.bin", std::string(20000, '\0') + "end", d), finished}));
    }
    // The dry run that asks: bare verdicts, no contents, a removal walk that removes
    // nothing; and a file message, which a dry run refuses.
    {
        Settings d;
        d.incremental = d.delta = d.metadata = d.remove = true;
        d.block_size = 1024;
        const Bytes requests = batch_requests({{"small.txt", 5, 1700000000, 5},
                                               {"new.txt", 7, 1, 0},
                                               {"old.bin", new_bin.size(), 1, 1}},
                                              d.metadata, true);
        const Bytes dry = capture(
            [&](int fd) { must(session_options_send(fd, SESSION_OPTION_DRY_RUN), "options"); });
        put("receive_loop", "dry-run",
            cat({handshake(d, PROTOCOL_VERSION_1_4), dry, status(STATUS_CHECK_BATCH), requests,
                 status(STATUS_MANIFEST), manifest({"new.txt"}), finished}));
        put("receive_loop", "dry-run-file-message",
            cat({handshake(d, PROTOCOL_VERSION_1_4), dry, next_file("a.txt", "alpha", d),
                 finished}));
    }
    // Protocol 1.3.0 tree records: a directory, links out of the root and files, records
    // and metadata through them, a file replaced by a directory and a link.
    for (bool pipelined : {false, true}) {
        Settings d;
        d.metadata = true;
        d.multithreading = pipelined;
        const std::string suffix = pipelined ? "-pipelined" : "";
        const FileMetadata dir_meta = {040700, 0, 0, 1600000000, 5};
        const FileMetadata link_meta = {0120777, 0, 0, 1600000001, 0};
        auto record = [](Status st, const std::string &path, const std::string &target,
                         const FileMetadata *m, bool with_form) {
            return capture([&](int fd) {
                must(send_status(fd, st) && send_str(fd, path.c_str()), "record");
                if (st == STATUS_SYMLINK)
                    must(send_str(fd, target.c_str()), "target");
                if (with_form)
                    must(metadata_send(fd, m), "record metadata");
            });
        };
        put("receive_loop", "tree-records" + suffix,
            cat({handshake(d, PROTOCOL_VERSION_1_3),
                 record(STATUS_DIRECTORY, "d", "", &dir_meta, true),
                 record(STATUS_SYMLINK, "d/up", "../..", &link_meta, true),
                 record(STATUS_SYMLINK, "abs", "/", nullptr, true),
                 next_file("d/up/outside/secret", "through a link", d),
                 record(STATUS_DIRECTORY, "abs/tmp", "", &dir_meta, true),
                 record(STATUS_METADATA, "d/up", "", &dir_meta, true),
                 record(STATUS_SYMLINK, "small.txt", "old.bin", &link_meta, true),
                 record(STATUS_DIRECTORY, "old.bin", "", nullptr, true),
                 next_file("d/f", "inside", d), record(STATUS_METADATA, "d", "", &dir_meta, true),
                 finished}));
    }
    put("check_batch", "three",
        batch_requests({{"a", 1, 2}, {"sub/b.txt", 20000, 1700000000}, {"", 0, 0}}));
    put("check_batch", "one-long-path",
        batch_requests({{std::string(CHECK_BATCH_MAX_PATH, 'p'), 5, 1}}));
    // The 1.4.0 layout, with the largest nanoseconds a time has, without and with
    // metadata.
    const std::vector<BatchRequest> timed = {
        {"a", 1, 2, 250}, {"sub/b.txt", 20000, 1700000000, 999999999}, {"", 0, 0, 0}};
    put("check_batch", "v14-nanoseconds", batch_requests(timed, false, true));
    put("check_batch", "v14-nanoseconds-metadata", batch_requests(timed, true, true));
    // CHECK_BATCH_SUM's layout: a content sum after the nanoseconds.
    std::vector<ContentSum> timed_sums(timed.size());
    for (size_t i = 0; i < timed_sums.size(); i++)
        std::memset(timed_sums[i].bytes, static_cast<int>(0x11 * (i + 1)), CONTENT_SUM_SIZE);
    put("check_batch", "v14-sums", batch_requests(timed, false, true, &timed_sums));
    put("check_batch", "v14-sums-metadata", batch_requests(timed, true, true, &timed_sums));
    // Directory and link entries of 1.4.0 among the files.
    put("check_batch", "v14-tree-entries", tree_batch(false));
    put("check_batch", "v14-tree-entries-metadata", tree_batch(true));
    put("check_batch", "v14-tree-longest-target",
        tree_batch(true, std::string(TREE_TARGET_MAX, 't')));

    Settings del;
    del.remove = true;
    put("receive_loop", "manifest",
        cat({handshake(del), next_file("kept.txt", "kept", del), status(STATUS_MANIFEST),
             manifest({"kept.txt", "sub/inner.bin"}), finished}));

    Settings mt = chunks_all;
    mt.multithreading = true;
    mt.remove = true;
    put("receive_loop", "pipelined",
        cat({handshake(mt), next_file("p1", "pipelined one", mt), chunk_item(mt),
             status(STATUS_MANIFEST), manifest({"p1", "c1.txt", "deep/er/c2.bin", "empty"}),
             finished}));

    // Refused or failing sessions.
    // --partial without checks (1.4.0): a query answered NEXT (below the partial's size)
    // and its content, one with nanoseconds out of range, one for a path outside the root.
    Settings part;
    part.metadata = part.partial = true;
    put("receive_loop", "partial-query",
        cat({handshake(part, PROTOCOL_VERSION_1_4), partial_query("q.bin", 5, 1700000000, 7),
             whole_answer("hello", part), next_file("after.txt", "after", part), finished}));
    put("receive_loop", "partial-query-bad-nsec",
        cat({handshake(part, PROTOCOL_VERSION_1_4),
             partial_query("q.bin", 5, 1700000000, 1000000000), whole_answer("hello", part),
             finished}));
    put("receive_loop", "partial-query-outside",
        cat({handshake(part, PROTOCOL_VERSION_1_4), partial_query("../../outside/secret", 5, 1, 0),
             whole_answer("hello", part), finished}));
    // The query is no item of a session without --partial, nor of 1.3.0: the session ends.
    Settings no_part;
    no_part.metadata = true;
    put("receive_loop", "partial-query-without-partial",
        cat({handshake(no_part, PROTOCOL_VERSION_1_4), partial_query("q.bin", 5, 1, 0),
             whole_answer("hello", no_part), finished}));
    put("receive_loop", "partial-query-1.3.0",
        cat({handshake(part, PROTOCOL_VERSION_1_3), partial_query("q.bin", 5, 1, 0),
             whole_answer("hello", part), finished}));
    put("receive_loop", "version-mismatch", cat({handshake(plain, "1.1.0"), finished}));
    put("receive_loop", "dotdot-path",
        cat({handshake(plain), next_file("../../escape.txt", "x", plain),
             next_file("sub/../../../outside/secret", "x", plain), finished}));
    put("receive_loop", "no-finished",
        cat({handshake(plain), next_file("a", "a", plain), status(STATUS_OK)}));

    put("manifest", "two-entries", cat({manifest({"a", "sub/c"}), finished}));
    put("manifest", "everything",
        cat({manifest({"a", "b", "sub/c", "sub/deep/d", "link_out", "link_file"}), finished}));
    put("manifest", "empty", cat({manifest({}), finished}));
    put("manifest", "inexact-entries",
        cat({manifest({"./a", "/b", "SUB/c", "sub//c", "link_out/secret"}), finished}));
    put("manifest", "wrong-status", cat({manifest({"a"}), status(STATUS_NEXT)}));
    // Markers (entries ending in "/") scope the walk to the trees they name.
    put("manifest", "marker-one-tree", cat({manifest({"sub/c", "sub/"}), finished}));
    put("manifest", "marker-empty-tree", cat({manifest({"sub/deep/"}), finished}));
    put("manifest", "marker-root", cat({manifest({"a", "/"}), finished}));
    put("manifest", "marker-through-link",
        cat({manifest({"link_out/", "link_out/inner/", "a"}), finished}));
    put("manifest", "marker-dotdot-and-file",
        cat({manifest({"../root/", "a/", "sub/"}), finished}));
    put("manifest", "marker-nested-and-missing",
        cat({manifest({"sub/", "sub/deep/", "nope/x/", "./sub//deep/"}), finished}));
}

// The receiver's answers to the client's check of its source (client_answers target):
// flags byte, then the answer to the check, then the answer to FINISHED.
void client_answer_seeds() {
    const Bytes ok = status(STATUS_OK);
    put("client_answers", "unchanged", cat({{0}, ok, ok}));
    put("client_answers", "send-whole", cat({{3}, status(STATUS_NEXT), ok}));
    put("client_answers", "send-whole-sendfile", cat({{8}, status(STATUS_NEXT), ok}));
    put("client_answers", "refused", cat({{0}, status(STATUS_ERROR)}));
    // A batch's METADATA answer has no place in the per-file check.
    put("client_answers", "metadata-per-file", cat({{1}, status(STATUS_METADATA), ok}));
    put("client_answers", "finished-refused", cat({{0}, ok, status(STATUS_ERROR)}));
    for (unsigned seed : {1u, 9u}) {
        // Seed 1 is the source's own content (a delta of matches), 9 another one.
        const std::string basis = fuzz::pattern_content(seed == 1 ? 20000 : 18000, seed);
        DeltaSignature *sig = delta_signature_create(
            reinterpret_cast<const uint8_t *>(basis.data()), basis.size(), 1024);
        DataPtr sig_bytes(delta_signature_serialize(sig));
        delta_signature_destroy(sig);
        Bytes block = capture([&](int fd) { must(send_data(fd, sig_bytes.get()), "sig"); });
        for (uint8_t flags : {uint8_t{4 | 16}, uint8_t{1 | 2 | 4 | 16}})
            put("client_answers",
                "signature-" + std::to_string(seed) + "-flags" + std::to_string(flags),
                cat({{flags}, status(STATUS_DELTA_SIGNATURE), block, ok}));
    }
}

// What a 1.4.0 server answers the handshake, and its report before the answer to
// FINISHED (server_answers target): a reader byte (0 handshake, 1 report), then the bytes.
void server_answer_seeds() {
    Bytes reason = capture([](int fd) {
        must(send_str(fd, "receive root afile/x: afile is a file, not a directory"), "reason");
    });
    Bytes control = capture([](int fd) { must(send_str(fd, "bad\n\x1b[2Jname"), "reason"); });
    put("server_answers", "accepted", cat({{0}, status(STATUS_OK)}));
    put("server_answers", "error", cat({{0}, status(STATUS_ERROR)}));
    put("server_answers", "refused", cat({{0}, status(STATUS_REFUSED), reason}));
    put("server_answers", "refused-controls", cat({{0}, status(STATUS_REFUSED), control}));
    put("server_answers", "refused-cut", cat({{0}, status(STATUS_REFUSED)}));
    // Reports as the server's collector writes them.
    receiver_report_clear();
    Bytes empty = capture([](int fd) { must(receiver_report_send(fd), "report"); });
    receiver_report_deleted("src/old");
    receiver_report_note("Could not open File", "src/ro/f", EACCES);
    receiver_report_failed("src/ro/f");
    receiver_report_note("Failed to write all data to disk", "src/big", EFBIG);
    receiver_report_failed(nullptr);
    Bytes some = capture([](int fd) { must(receiver_report_send(fd), "report"); });
    receiver_report_clear();
    // The status itself is read by the caller: the block starts after it.
    put("server_answers", "report-empty", cat({{1}, Bytes(empty.begin() + 4, empty.end())}));
    put("server_answers", "report-entries", cat({{1}, Bytes(some.begin() + 4, some.end())}));
}

// PULL request bodies: a bare path, and one with every field.
void pull_request_seeds() {
    PullRequest plain;
    plain.path = "/srv/backup/src";
    Bytes bytes;
    must(pull_request_encode(plain, &bytes), "pull request");
    put("pull_request", "plain", bytes);
    PullRequest full;
    full.path = "laptop/home/./u/.";
    full.flags = PULL_FLAG_LINKS | PULL_FLAG_CHECKSUM | PULL_FLAG_DRY_RUN;
    full.max_size = 1 << 20;
    full.min_size = 1;
    full.bwlimit = 512 << 10;
    full.excludes = {"*.o", "build/"};
    full.includes = {"**/*.c"};
    bytes.clear();
    must(pull_request_encode(full, &bytes), "pull request");
    put("pull_request", "full", bytes);
}

// The records sent after a tree's files, as their writers make them, without their status:
// a flags byte, then selector and record (tree_extras_fuzz's layout).
void tree_extras_seeds() {
    auto body = [](const Bytes &sent) { return Bytes(sent.begin() + 4, sent.end()); };
    struct stat fifo {};
    fifo.st_mode = S_IFIFO | 0640;
    fifo.st_mtim.tv_sec = 1700000000;
    struct stat device = fifo;
    device.st_mode = S_IFCHR | 0666;
    device.st_rdev = makedev(1, 3);
    Bytes special = body(capture([&](int fd) { must(node_file_send(fd, "p", fifo), "fifo"); }));
    Bytes node = body(capture([&](int fd) { must(node_file_send(fd, "n", device), "dev"); }));
    // A plain file "x" (read as a hard link record), then a link to it and one to a file
    // of an earlier session.
    Bytes file_x = body(capture([](int fd) { must(hard_link_send(fd, "x", "-"), "x"); }));
    Bytes link_x = body(capture([](int fd) { must(hard_link_send(fd, "y", "x"), "link"); }));
    Bytes link_old = body(capture([](int fd) { must(hard_link_send(fd, "z", "old.bin"), "old"); }));
    const std::vector<XattrItem> items = {{"user.a", "1"}, {"user.b", std::string("\0\1", 2)}};
    Bytes attrs =
        body(capture([&](int fd) { must(xattr_send(fd, "x", XATTR_CARRY_XATTRS, items), "x"); }));
    const std::vector<XattrItem> acl = {
        {"system.posix_acl_access", "user::rw-,user:65534:r--,group::r--,mask::r--,other::r--"}};
    Bytes acls =
        body(capture([&](int fd) { must(xattr_send(fd, "x", XATTR_CARRY_ACLS, acl), "acl"); }));
    put("tree_extras", "nodes", cat({{1}, {0}, special, {0}, node}));
    put("tree_extras", "links", cat({{4}, {3}, file_x, {1}, link_x, {1}, link_old}));
    put("tree_extras", "links-trusted", cat({{6}, {3}, file_x, {1}, link_x, {1}, link_old}));
    put("tree_extras", "attributes", cat({{2}, {3}, file_x, {2}, attrs, {2}, acls}));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <corpus dir>\n");
        return 2;
    }
    fuzz::init_once();
    g_dir = argv[1];
    chunk_seeds();
    metadata_seeds();
    streams_deal_seeds();
    decompress_seeds();
    delta_seeds();
    session_seeds();
    client_answer_seeds();
    server_answer_seeds();
    pull_request_seeds();
    tree_extras_seeds();
    return 0;
}
