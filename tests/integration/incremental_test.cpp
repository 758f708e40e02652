// End-to-end tests of incremental and delta transfers with the real programs: a
// TCP relay between corvane and corvane-server measures what crosses the wire, and a
// test peer speaking the protocol itself sends hostile checks and deltas to the server.
#include "shared/check_batch.h"
#include "shared/compression.h"
#include "shared/config.h"
#include "shared/delta.h"
#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/file_send.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "support/client_mode.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::TempTree;
using Bytes = std::vector<uint8_t>;

// A peer that has hung up must fail a write, not end the test process.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return out;
}

bool write_bytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void set_times(const std::string &path, time_t atime, time_t mtime) {
    timespec ts[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0)) << path;
}

timespec atime_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_atim;
}

// A sanitizer report in a server process that has already answered would otherwise go
// unnoticed.
void expect_clean_log(const std::string &log) {
    EXPECT_EQ(std::string::npos, log.find("AddressSanitizer")) << log;
    EXPECT_EQ(std::string::npos, log.find("runtime error")) << log;
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Runs corvane in cwd through the relay with the given options; source "src", files
// stored beneath dst.
// With unprivileged set and the tests running as root, corvane runs as nobody, so that
// a file of mode 0000 really is unreadable to it.
corvane_test::ProgramResult run_client(const corvane_test::TcpRelay &relay, const std::string &cwd,
                                       const std::string &dst, std::vector<std::string> opts,
                                       bool unprivileged = false,
                                       const std::string &binary = CORVANE_BIN) {
    std::vector<std::string> args;
    if (unprivileged && geteuid() == 0)
        args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    args.insert(args.end(),
                {binary, "--server-port", std::to_string(relay.port()), "--save-to-disk"});
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    return corvane_test::run_program(corvane_test::client_command(args, opts, "src", dst), options);
}

// Upper bound of what a run that only checks sends: the handshake, one check per file
// (status, string, two 8-byte values) and FINISHED.
uint64_t check_only_bytes(const std::vector<std::string> &paths, const std::string &dst) {
    uint64_t total = 4 * (8 + 16) + 12 * 4 + 8 + dst.size() + 3 + 5 + 4;
    for (const auto &p : paths)
        total += 4 + 8 + p.size() + 16;
    return total;
}

class IncrementalCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        relay_ = std::make_unique<corvane_test::TcpRelay>(server_.port(), false);
        ASSERT_NE(0, relay_->port());
        ASSERT_EQ(0, mkdir(ws_.path("src").c_str(), 0755));
        dst_ = ws_.path("dst");
    }
    void TearDown() override { expect_clean_log(server_.log()); }
    // One run through the relay, expected to end with exit_status.
    void copy(const std::vector<std::string> &opts, int exit_status = 0, bool unprivileged = false,
              std::string *err = nullptr) {
        relay_->reset();
        int before = runs_++;
        corvane_test::ProgramResult r =
            run_client(*relay_, ws_.root(), dst_, opts, unprivileged, binary_);
        ASSERT_EQ(exit_status, r.exit_status) << r.err << "\nserver log:\n" << server_.log();
        ASSERT_TRUE(relay_->wait_done(static_cast<size_t>(before) + 1));
        if (err)
            *err = r.err;
    }
    std::string src(const std::string &rel) const { return ws_.path("src/" + rel); }
    std::string dst(const std::string &rel) const { return dst_ + "/src/" + rel; }

    TempTree ws_;
    corvane_test::ServerProcess server_;
    std::unique_ptr<corvane_test::TcpRelay> relay_;
    std::string dst_;
    int runs_ = 0;
    std::string binary_ = CORVANE_BIN;
};

TEST_F(IncrementalCopy, UnchangedTreeSendsOnlyChecksAndReadsNoContent) {
    std::mt19937_64 rng(1);
    const std::vector<std::string> names = {"a.bin", "b.txt", "deep/c.bin", "deep/er/d.bin"};
    ASSERT_EQ(0, mkdir(src("deep").c_str(), 0755));
    ASSERT_EQ(0, mkdir(src("deep/er").c_str(), 0755));
    size_t total = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        size_t size = (i + 1) * 300000 + 17;
        total += size;
        ASSERT_TRUE(write_bytes(src(names[i]), random_bytes(rng, size)));
    }
    copy({"--incremental"});
    EXPECT_GT(relay_->to_server(), total);
    for (const auto &n : names)
        EXPECT_EQ(read_bytes(src(n)), read_bytes(dst(n))) << n;

    // An atime older than the mtime is updated by any read (also under relatime), so an
    // unchanged atime after the run shows that nothing was read.
    const time_t base = 1700000000;
    for (const auto &n : names)
        set_times(src(n), base - 1000, base);
    std::string probe = ws_.path("probe");
    ASSERT_TRUE(write_bytes(probe, Bytes(4096, 1)));
    set_times(probe, base - 1000, base);
    timespec probe_before = atime_of(probe);
    (void)read_bytes(probe);
    bool reads_show = !same_time(probe_before, atime_of(probe));

    // The first run restored the sources' old mtimes; the new ones differ, so align the
    // receiver's copies with one more run and reset the atimes afterwards.
    copy({"--incremental"});
    std::vector<timespec> before;
    for (const auto &n : names) {
        set_times(src(n), base - 1000, base);
        before.push_back(atime_of(src(n)));
    }

    // The per-file exchange of 1.2.0, whose bytes are counted below.
    copy({"--incremental", "--protocol", "1.2.0"});
    std::vector<std::string> wire_paths;
    for (const auto &n : names)
        wire_paths.push_back("src/" + n);
    EXPECT_LE(relay_->to_server(), check_only_bytes(wire_paths, dst_));
    // OK for the handshake, OK for each check, OK for FINISHED.
    EXPECT_EQ(4u * (names.size() + 2), relay_->to_client());
    if (reads_show) {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(same_time(before[i], atime_of(src(names[i])))) << names[i] << " was read";
    } else {
        GTEST_LOG_(INFO) << "this file system does not record reads; checked the wire only";
    }
}

// A 64 MiB file with a few scattered changes travels as a small delta, compressed or not.
TEST_F(IncrementalCopy, ScatteredChangesTravelAsDelta) {
    const size_t size = size_t{64} << 20;
    std::mt19937_64 rng(2);
    Bytes content = random_bytes(rng, size);
    ASSERT_TRUE(write_bytes(src("big.bin"), content));
    copy({"--incremental"});
    ASSERT_EQ(content, read_bytes(dst("big.bin")));

    time_t mtime = 1600000000;
    for (const char *compress : {"", "-c"}) {
        SCOPED_TRACE(*compress ? "compressed" : "uncompressed");
        for (int i = 0; i < 6; ++i) {
            size_t at = (rng() % size) & ~size_t{7};
            for (size_t j = 0; j < 100 && at + j < size; ++j)
                content[at + j] = static_cast<uint8_t>(rng());
        }
        ASSERT_TRUE(write_bytes(src("big.bin"), content));
        set_times(src("big.bin"), mtime, mtime);
        mtime += 100;
        std::vector<std::string> opts = {"--incremental", "--delta"};
        if (*compress)
            opts.push_back(compress);
        copy(opts);
        EXPECT_EQ(content, read_bytes(dst("big.bin")));
        // At most 6 changed blocks of 8 KiB (12 when a change straddles two) plus 13
        // bytes per matched block, before any compression.
        EXPECT_LT(relay_->to_server(), 8192u * 8 * 13 / 8 + 8192u * 12 + 4096);
        EXPECT_LT(relay_->to_server(), size / 200);
        // The signature: 16 + 8 bytes for each of the 8192 blocks.
        EXPECT_GE(relay_->to_client(), 16u + 8 * 8192);
    }
}

// A compressed delta larger than the client keeps in memory (6 MiB of new random bytes
// in a 24 MiB file) is compressed into a temporary file before its length goes out, and
// still rebuilds the file exactly.
TEST_F(IncrementalCopy, LargeCompressedDeltaIsSpooledBeforeItIsSent) {
    const size_t size = size_t{24} << 20;
    std::mt19937_64 rng(33);
    Bytes content = random_bytes(rng, size);
    ASSERT_TRUE(write_bytes(src("big.bin"), content));
    copy({"--incremental"});
    Bytes changed = random_bytes(rng, size_t{6} << 20);
    std::copy(changed.begin(), changed.end(), content.begin() + (size_t{4} << 20) + 5);
    ASSERT_TRUE(write_bytes(src("big.bin"), content));
    set_times(src("big.bin"), 1600000000, 1600000000);
    copy({"--incremental", "--delta", "-c", "1"});
    EXPECT_TRUE(content == read_bytes(dst("big.bin")));
    EXPECT_GT(relay_->to_server(), changed.size());
    EXPECT_LT(relay_->to_server(), changed.size() + (size_t{1} << 20));
}

// Below 16384 bytes, or with sizes more than ten times apart, a changed file travels whole.
TEST_F(IncrementalCopy, SmallOrFarApartFilesTravelWhole) {
    std::mt19937_64 rng(3);
    ASSERT_TRUE(write_bytes(src("small.bin"), random_bytes(rng, 16383)));
    ASSERT_TRUE(write_bytes(src("grow.bin"), random_bytes(rng, 20000)));
    ASSERT_TRUE(write_bytes(src("edge.bin"), random_bytes(rng, 16384)));
    copy({"--incremental"});

    Bytes small = read_bytes(src("small.bin"));
    small[100] ^= 1;
    ASSERT_TRUE(write_bytes(src("small.bin"), small));
    Bytes grow = read_bytes(src("grow.bin"));
    Bytes more = random_bytes(rng, 180001); // 200001 bytes: just above ten times 20000
    grow.insert(grow.end(), more.begin(), more.end());
    ASSERT_TRUE(write_bytes(src("grow.bin"), grow));
    set_times(src("small.bin"), 1500000000, 1500000000);
    set_times(src("grow.bin"), 1500000000, 1500000000);
    set_times(src("edge.bin"), 1500000000, 1500000000); // unchanged content, new mtime

    copy({"--incremental", "--delta"});
    EXPECT_EQ(small, read_bytes(dst("small.bin")));
    EXPECT_EQ(grow, read_bytes(dst("grow.bin")));
    EXPECT_EQ(read_bytes(src("edge.bin")), read_bytes(dst("edge.bin")));
    // Only edge.bin (16384 bytes on both sides) was offered a delta: its signature of two
    // blocks is 32 bytes; every other answer is a 4-byte status, and the receiver's
    // report before its last answer is an empty one (status, two totals, a count). In
    // 1.4.0 the source directory's entry is answered too.
    const char *args = std::getenv("CORVANE_TEST_CLIENT_ARGS");
    const bool older = args && std::string(args).find("--protocol") != std::string::npos;
    EXPECT_EQ(4u * 5 + 8 + 16 + 2 * 8 + (older ? 0 : 4 + 4 + 8 + 8 + 4), relay_->to_client());
    EXPECT_GT(relay_->to_server(), small.size() + grow.size());
    EXPECT_LT(relay_->to_server(), small.size() + grow.size() + 1000); // edge.bin: a delta
}

// A file that cannot be opened is reported and left out; the others are checked and
// sent, the session ends with the receiver's OK, and the exit status says "partial" (2).
TEST_F(IncrementalCopy, UnreadableFileIsLeftOutWithoutFailingTheSession) {
    // nobody must reach the source and the program (the build tree may lie below a
    // directory closed to others, so a copy of the program is run).
    ASSERT_EQ(0, chmod(ws_.root().c_str(), 0755));
    binary_ = ws_.path("corvane");
    ASSERT_TRUE(write_bytes(binary_, read_bytes(CORVANE_BIN)));
    ASSERT_EQ(0, chmod(binary_.c_str(), 0755));
    std::mt19937_64 rng(4);
    Bytes first = random_bytes(rng, 50000), locked = random_bytes(rng, 30000);
    Bytes last = random_bytes(rng, 70000);
    ASSERT_TRUE(write_bytes(src("1.bin"), first));
    ASSERT_TRUE(write_bytes(src("2.bin"), locked));
    ASSERT_TRUE(write_bytes(src("3.bin"), last));
    copy({"--incremental"});

    Bytes changed = random_bytes(rng, 30000);
    ASSERT_TRUE(write_bytes(src("2.bin"), changed));
    set_times(src("2.bin"), 1400000000, 1400000000);
    ASSERT_EQ(0, chmod(src("2.bin").c_str(), 0));
    ASSERT_TRUE(write_bytes(src("3.bin"), first));
    set_times(src("3.bin"), 1400000000, 1400000000);
    std::string err;
    copy({"--incremental", "--delta"}, 2, true, &err);
    EXPECT_NE(std::string::npos, err.find("Failed to load file data")) << err;
    EXPECT_EQ(locked, read_bytes(dst("2.bin"))); // the receiver keeps its copy
    EXPECT_EQ(first, read_bytes(dst("3.bin")));
    EXPECT_EQ(first, read_bytes(dst("1.bin")));
}

// ---------------------------------------------------------------- test peer

struct ClientDel {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};

// A session with the real server that this test drives by hand.
class Peer {
  public:
    bool open(int port, const std::string &root, bool compress, uint32_t block_size = 0) {
        client_.reset(client_create());
        if (!client_ || !client_connect(client_.get(), "127.0.0.1", port))
            return false;
        ConfigPtr config(config_create(strdup(PROTOCOL_VERSION), strdup("src"),
                                       strdup(root.c_str()), true, false, false, compress, false, 3,
                                       false, 0));
        if (!config)
            return false;
        config->use_incremental = true;
        config->use_delta = true;
        if (block_size)
            config->delta_block_size = block_size;
        return config_send(fd(), config.get());
    }
    int fd() const { return client_->file_descriptor; }
    bool check(const std::string &path, uint64_t size, int64_t mtime) {
        uint8_t raw[16];
        data_store_u64(raw, size);
        data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
        return send_status(fd(), STATUS_CHECK) && send_str(fd(), path.c_str()) &&
               send_n_data(fd(), raw, 16);
    }
    Status answer() {
        Status s = -1;
        return receive_status(fd(), &s) ? s : -1;
    }
    bool send_block(const Bytes &bytes) {
        DataPtr d(data_create_empty(bytes.size()));
        if (!d)
            return false;
        if (!bytes.empty())
            std::memcpy(d->data, bytes.data(), bytes.size());
        return send_data(fd(), d.get());
    }

  private:
    std::unique_ptr<Client, ClientDel> client_;
};

Bytes le64(uint64_t v) {
    Bytes out(8);
    data_store_u64(out.data(), v);
    return out;
}
Bytes le32(uint32_t v) {
    Bytes out(4);
    data_store_u32(out.data(), v);
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes match(uint32_t index, uint32_t offset, uint32_t length) {
    return cat({{1}, le32(index), le32(offset), le32(length)});
}
Bytes literal(const Bytes &bytes) {
    return cat({{2}, le32(static_cast<uint32_t>(bytes.size())), bytes});
}

class HostilePeer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        root_ = ws_.path("root");
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        std::mt19937_64 rng(5);
        old_ = random_bytes(rng, 40000);
        reset_old_copy();
    }
    void TearDown() override { expect_clean_log(server_.log()); }
    void reset_old_copy() { ASSERT_TRUE(write_bytes(root_ + "/f.bin", old_)); }
    // Opens a session, checks f.bin (changed mtime) and reads the signature.
    void offer(Peer *peer, bool compress) {
        ASSERT_TRUE(peer->open(server_.port(), root_, compress));
        ASSERT_TRUE(peer->check("f.bin", old_.size(), 12345));
        ASSERT_EQ(STATUS_DELTA_SIGNATURE, peer->answer());
        DataPtr sig(receive_data(peer->fd()));
        ASSERT_TRUE(sig);
        EXPECT_EQ(16u + 8 * 5, sig->size); // 40000 bytes in blocks of 8192
    }
    void expect_old_copy_intact() {
        EXPECT_EQ(old_, read_bytes(root_ + "/f.bin"));
        EXPECT_EQ(std::vector<std::string>{"f.bin"}, file_test::list_tree(root_));
    }

    TempTree ws_;
    corvane_test::ServerProcess server_;
    std::string root_;
    Bytes old_;
};

TEST_F(HostilePeer, BadDeltasAreAnsweredErrorAndLeaveTheOldCopy) {
    Bytes lit = {'n', 'e', 'w'};
    struct Case {
        const char *name;
        Bytes block;
        bool compress;
    };
    const Case cases[] = {
        {"match past the old copy", cat({le64(8192), le32(1), match(4, 0, 8192)}), false},
        {"match of a whole block reaching one byte past the end",
         cat({le64(8192), le32(1), match(0, 31809, 8192)}), false},
        {"lengths add up to less than the size",
         cat({le64(40000), le32(2), match(0, 0, 8192), literal(lit)}), false},
        {"an instruction writes past the size", cat({le64(2), le32(1), literal(lit)}), false},
        {"size other than the check announced", cat({le64(3), le32(1), literal(lit)}), false},
        {"count beyond the bytes", cat({le64(3), le32(1000), literal(lit)}), false},
        {"unknown instruction type", cat({le64(3), le32(1), {9, 0, 0, 0, 0}}), false},
        {"not a zstd frame in a compressed session", {'j', 'u', 'n', 'k'}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        offer(&peer, c.compress);
        ASSERT_TRUE(send_status(peer.fd(), STATUS_DELTA_DATA));
        ASSERT_TRUE(peer.send_block(c.block));
        EXPECT_EQ(STATUS_ERROR, peer.answer());
        expect_old_copy_intact();
    }
}

TEST_F(HostilePeer, ValidDeltaAndNextAfterSignatureAreStored) {
    // Block 1 of the old copy, then three new bytes, in a 40000-byte file: the rest
    // copied from the old copy's start so the size matches the check.
    Bytes lit = {'n', 'e', 'w'};
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compressed" : "uncompressed");
        reset_old_copy();
        Peer peer;
        offer(&peer, compress);
        Bytes block = cat(
            {le64(40000), le32(3), match(1, 0, 8192), literal(lit), match(0, 0, 40000 - 8192 - 3)});
        if (compress) {
            Data raw{block.data(), block.size()};
            DataPtr packed(data_compress(&raw, 3));
            ASSERT_TRUE(packed);
            block.assign(packed->data, packed->data + packed->size);
        }
        ASSERT_TRUE(send_status(peer.fd(), STATUS_DELTA_DATA));
        ASSERT_TRUE(peer.send_block(block));
        ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
        ASSERT_EQ(STATUS_OK, peer.answer());
        Bytes expect(old_.begin() + 8192, old_.begin() + 16384);
        expect.insert(expect.end(), lit.begin(), lit.end());
        expect.insert(expect.end(), old_.begin(), old_.begin() + (40000 - 8192 - 3));
        EXPECT_EQ(expect, read_bytes(root_ + "/f.bin"));
    }
    {
        SCOPED_TRACE("NEXT after the signature");
        reset_old_copy();
        Peer peer;
        offer(&peer, false);
        ASSERT_TRUE(send_status(peer.fd(), STATUS_NEXT));
        ASSERT_TRUE(peer.send_block({'w', 'h', 'o', 'l', 'e'}));
        ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
        ASSERT_EQ(STATUS_OK, peer.answer());
        EXPECT_EQ((Bytes{'w', 'h', 'o', 'l', 'e'}), read_bytes(root_ + "/f.bin"));
    }
}

// Nothing travels while the client matches its file against a signature, so the
// server's wait for the answer is granted time for that work (by the file's size) on
// top of --timeout: a client that computes for longer than the timeout is served, one
// silent for longer than the grant is still dropped.
TEST(ComputingPeer, WaitForTheDeltaIsGrantedTimeForTheWork) {
    signal(SIGPIPE, SIG_IGN);
    constexpr uint64_t SIZE = uint64_t{24} << 20; // a grant of 3 s at 8 MiB/s
    std::mt19937_64 rng(11);
    const Bytes old_copy = random_bytes(rng, SIZE);
    const Bytes new_copy(old_copy.rbegin(), old_copy.rend());
    for (int pause_ms : {2000, 5000}) {
        SCOPED_TRACE("silent for " + std::to_string(pause_ms) + " ms");
        TempTree ws;
        const std::string root = ws.path("root");
        ASSERT_EQ(0, mkdir(root.c_str(), 0755));
        ASSERT_TRUE(write_bytes(root + "/big.bin", old_copy));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start({"--timeout", "1"})) << server.log();
        Peer peer;
        ASSERT_TRUE(peer.open(server.port(), root, false));
        ASSERT_TRUE(peer.check("big.bin", SIZE, 12345));
        ASSERT_EQ(STATUS_DELTA_SIGNATURE, peer.answer()) << server.log();
        DataPtr sig(receive_data(peer.fd()));
        ASSERT_TRUE(sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        bool sent = send_status(peer.fd(), STATUS_NEXT) && peer.send_block(new_copy) &&
                    send_status(peer.fd(), STATUS_FINISHED);
        if (pause_ms < 3000) {
            ASSERT_TRUE(sent);
            EXPECT_EQ(STATUS_OK, peer.answer()) << server.log();
            EXPECT_TRUE(read_bytes(root + "/big.bin") == new_copy);
            EXPECT_EQ(server.log().find("Connection timed out"), std::string::npos) << server.log();
        } else {
            EXPECT_EQ(-1, sent ? peer.answer() : -1);
            EXPECT_TRUE(read_bytes(root + "/big.bin") == old_copy);
            EXPECT_NE(server.log().find("Connection timed out"), std::string::npos) << server.log();
        }
    }
}

// The client's wait for the answer to a check is granted time for the receiver to
// build a signature of an old copy up to ten times the file's size: a receiver that
// computes for longer than the client's --timeout is waited for. This receiver is the
// test itself, answering the check after a pause.
TEST(ComputingPeer, ClientWaitsForASignatureBeingBuilt) {
    signal(SIGPIPE, SIG_IGN);
    TempTree ws;
    ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
    std::mt19937_64 rng(12);
    const Bytes content = random_bytes(rng, 2500000); // a grant of about 3 s
    ASSERT_TRUE(write_bytes(ws.path("src/f.bin"), content));
    for (int pause_ms : {2000, 5000}) {
        SCOPED_TRACE("answering after " + std::to_string(pause_ms) + " ms");
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
        ASSERT_EQ(0, listen(listener, 1));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
        std::thread receiver([&] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            ConfigPtr config(config_receive(fd));
            Status status = -1;
            char raw[16];
            std::unique_ptr<char, decltype(&free)> path(nullptr, free);
            if (config && receive_status(fd, &status) && status == STATUS_CHECK &&
                (path.reset(receive_str(fd)), path) && receive_n_data(fd, raw, sizeof raw)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                // Send it whole: its metadata and content block follow, then FINISHED.
                DataPtr block;
                int ok = 0;
                if (send_status(fd, STATUS_NEXT) &&
                    (file_metadata_destroy(metadata_receive(fd, &ok)), ok) &&
                    (block.reset(receive_data(fd)), block) && block->size == content.size() &&
                    receive_status(fd, &status) && status == STATUS_FINISHED)
                    (void)send_status(fd, STATUS_OK);
            }
            close(fd);
        });
        corvane_test::ProgramOptions options;
        options.cwd = ws.root();
        options.timeout_seconds = 60;
        corvane_test::ProgramResult r = corvane_test::run_program(
            {CORVANE_BIN, "--protocol", "1.2.0", "--timeout", "1", "--incremental", "--delta",
             "--server-port", std::to_string(ntohs(address.sin_port)), "src", "/dst"},
            options);
        receiver.join();
        close(listener);
        if (pause_ms < 3000) {
            EXPECT_EQ(0, r.exit_status) << r.err;
        } else {
            EXPECT_EQ(255, r.exit_status) << r.err;
            EXPECT_NE(r.err.find("Connection timed out"), std::string::npos) << r.err;
        }
    }
}

// An old copy rewritten in place between its signature and the delta would rebuild a mix
// of two versions: the file is not saved, the rewritten copy stays, and the session goes
// on to answer FINISHED with ERROR (nothing is answered to the delta itself).
TEST_F(HostilePeer, OldCopyChangedAfterTheSignatureFailsTheDelta) {
    Peer peer;
    offer(&peer, false);
    Bytes rewritten = old_;
    rewritten[100] ^= 0xff;
    {
        std::fstream io(root_ + "/f.bin", std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(100);
        io.put(static_cast<char>(rewritten[100]));
    }
    // The file system's clock may not have moved since the copy was looked at.
    set_times(root_ + "/f.bin", 1000, 1000);
    ASSERT_TRUE(send_status(peer.fd(), STATUS_DELTA_DATA));
    ASSERT_TRUE(peer.send_block(cat({le64(40000), le32(1), match(0, 0, 40000)})));
    ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_ERROR, peer.answer());
    EXPECT_EQ(rewritten, read_bytes(root_ + "/f.bin"));
    EXPECT_EQ(std::vector<std::string>{"f.bin"}, file_test::list_tree(root_));
    EXPECT_NE(std::string::npos, server_.log().find("changed while a delta used it"))
        << server_.log();
}

// A delta whose file has no place to go any more (its directory was moved away after the
// signature, and a file took its name) is read to its end and counts as a failed save: the next
// file of the session is saved, the old copy is untouched, FINISHED is answered ERROR.
TEST_F(HostilePeer, DeltaWithoutAPlaceToSaveGoesOnWithTheSession) {
    ASSERT_EQ(0, mkdir((root_ + "/d").c_str(), 0755));
    ASSERT_TRUE(write_bytes(root_ + "/d/f.bin", old_));
    Peer peer;
    ASSERT_TRUE(peer.open(server_.port(), root_, false));
    ASSERT_TRUE(peer.check("d/f.bin", old_.size(), 12345));
    ASSERT_EQ(STATUS_DELTA_SIGNATURE, peer.answer());
    DataPtr sig(receive_data(peer.fd()));
    ASSERT_TRUE(sig);
    ASSERT_EQ(0, rename((root_ + "/d").c_str(), (root_ + "/moved").c_str()));
    ASSERT_TRUE(file_test::write_file(root_ + "/d", "a file"));
    ASSERT_TRUE(send_status(peer.fd(), STATUS_DELTA_DATA));
    ASSERT_TRUE(peer.send_block(cat({le64(40000), le32(2), literal({'n'}), match(0, 0, 39999)})));
    FilePtr next(file_test::memory_file("after.txt", "after"));
    ASSERT_TRUE(next);
    ASSERT_TRUE(send_status(peer.fd(), STATUS_NEXT));
    ASSERT_TRUE(file_send_single_calls(next.get(), peer.fd(), false, 0, true));
    ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_ERROR, peer.answer());
    EXPECT_EQ(old_, read_bytes(root_ + "/moved/f.bin"));
    EXPECT_EQ("after", file_test::read_file(root_ + "/after.txt"));
    EXPECT_EQ((std::vector<std::string>{"after.txt", "d", "f.bin", "moved/", "moved/f.bin"}),
              file_test::list_tree(root_));
    EXPECT_NE(std::string::npos, server_.log().find("d/f.bin")) << server_.log();
}

// A check never reveals anything about a file outside the receive root.
TEST_F(HostilePeer, ChecksOutsideTheRootAreAnsweredError) {
    std::string outside = ws_.path("outside.bin");
    ASSERT_TRUE(write_bytes(outside, old_));
    set_times(outside, 1000, 1000);
    for (const char *path : {"../outside.bin", "sub/../../outside.bin", "/../outside.bin"}) {
        SCOPED_TRACE(path);
        Peer peer;
        ASSERT_TRUE(peer.open(server_.port(), root_, false));
        ASSERT_TRUE(peer.check(path, old_.size(), 1000)); // would be "unchanged"
        EXPECT_EQ(STATUS_ERROR, peer.answer());
        EXPECT_EQ(-1, peer.answer()); // the session has ended
    }
    EXPECT_EQ(old_, read_bytes(outside));
}

} // namespace

namespace {

// A stream that ends inside the check request is answered ERROR.
TEST_F(HostilePeer, StreamEndingAfterThePathIsAnsweredError) {
    Peer peer;
    ASSERT_TRUE(peer.open(server_.port(), root_, false));
    ASSERT_TRUE(send_status(peer.fd(), STATUS_CHECK));
    ASSERT_TRUE(send_str(peer.fd(), "f.bin"));
    ASSERT_TRUE(io_flush(peer.fd()));
    ASSERT_EQ(0, shutdown(peer.fd(), SHUT_WR));
    EXPECT_EQ(STATUS_ERROR, peer.answer());
    expect_old_copy_intact();
}

} // namespace

namespace {

// Peak resident memory (KiB) of the server's connection processes while a test drives
// them: the largest VmHWM among the listener's children, sampled every millisecond.
class ConnectionMemory {
  public:
    explicit ConnectionMemory(pid_t listener) : listener_(listener) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ConnectionMemory() { (void)stop(); }
    ConnectionMemory(const ConnectionMemory &) = delete;
    ConnectionMemory &operator=(const ConnectionMemory &) = delete;
    // The peak so far, with one more look; -1 when no connection process was seen.
    long peak_kib() {
        sample();
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }
    long stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return peak_kib();
    }

  private:
    void sample() {
        std::ifstream children("/proc/" + std::to_string(listener_) + "/task/" +
                               std::to_string(listener_) + "/children");
        for (long child; children >> child;) {
            std::ifstream status("/proc/" + std::to_string(child) + "/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmHWM:", 0) == 0) {
                    long kib = std::strtol(line.c_str() + 6, nullptr, 10);
                    std::lock_guard<std::mutex> lock(mutex_);
                    peak_ = std::max(peak_, kib);
                }
            }
        }
    }
    pid_t listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    long peak_ = -1;
    std::thread thread_;
};

constexpr long MEMORY_BOUND_KIB = 64 * 1024;

// The connection's peak memory against the bound. Thread sanitizer's shadow memory grows
// with every page touched, so under it only the presence of the process is checked.
void expect_within_bound(long peak_kib) {
    EXPECT_GT(peak_kib, 0) << "no connection process was seen";
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_kib, MEMORY_BOUND_KIB);
#endif
}

// A large old copy on the server, and peers that make the server read it.
class HostileMemory : public ::testing::Test {
  protected:
    static constexpr size_t OLD_SIZE = size_t{64} << 20;
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        root_ = ws_.path("root");
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        std::mt19937_64 rng(31);
        old_ = random_bytes(rng, OLD_SIZE);
        ASSERT_TRUE(write_bytes(root_ + "/big.bin", old_));
    }
    void TearDown() override { expect_clean_log(server_.log()); }
    // Checks big.bin (changed mtime) announcing new_size and reads the whole signature;
    // returns its length.
    uint64_t offer(Peer *peer, uint64_t new_size, uint32_t block_size, Bytes *first_bytes) {
        if (!peer->open(server_.port(), root_, false, block_size) ||
            !peer->check("big.bin", new_size, 12345) || peer->answer() != STATUS_DELTA_SIGNATURE)
            return 0;
        uint8_t raw[8];
        if (!receive_n_data(peer->fd(), raw, sizeof raw))
            return 0;
        uint64_t length = data_load_u64(raw);
        Bytes piece(1 << 20);
        for (uint64_t done = 0; done < length;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - done));
            if (!receive_n_data(peer->fd(), piece.data(), n))
                return 0;
            if (first_bytes && done == 0)
                first_bytes->assign(piece.begin(), piece.begin() + static_cast<long>(n));
            done += n;
        }
        return length;
    }
    void expect_old_copy_intact() {
        EXPECT_TRUE(read_bytes(root_ + "/big.bin") == old_);
        EXPECT_EQ(std::vector<std::string>{"big.bin"}, file_test::list_tree(root_));
    }

    TempTree ws_;
    corvane_test::ServerProcess server_;
    std::string root_;
    Bytes old_;
};

// A signature in blocks of 512 bytes of a 64 MiB copy (1 MiB of pairs) is built and
// sent while the copy is read in pieces: the connection's process never holds it.
TEST_F(HostileMemory, SmallBlockSignatureOfALargeCopyIsStreamed) {
    ConnectionMemory memory(server_.pid());
    Peer peer;
    Bytes head;
    uint64_t length = offer(&peer, OLD_SIZE, 512, &head);
    ASSERT_EQ(16u + 8u * (OLD_SIZE / 512), length) << server_.log();
    ASSERT_GE(head.size(), 24u);
    EXPECT_EQ(OLD_SIZE, data_load_u64(head.data()));
    EXPECT_EQ(512u, data_load_u32(head.data() + 8));
    EXPECT_EQ(delta_adler32(old_.data(), 512), data_load_u32(head.data() + 16));
    EXPECT_EQ(delta_xxhash32(old_.data(), 512), data_load_u32(head.data() + 20));
    expect_within_bound(memory.peak_kib());
    ASSERT_TRUE(send_status(peer.fd(), STATUS_NEXT));
    ASSERT_TRUE(peer.send_block({'n', 'e', 'w'}));
    ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
    EXPECT_EQ(STATUS_OK, peer.answer());
    EXPECT_EQ((Bytes{'n', 'e', 'w'}), read_bytes(root_ + "/big.bin"));
}

// A 142-byte delta of ten copies of the whole old copy builds nothing large: refused at
// its header when it announces ten times the checked size, and at the second copy when
// it announces the checked size; the old copy stays and no temporary file is left.
TEST_F(HostileMemory, TenWholeCopiesAreRefusedWithoutBuildingThem) {
    for (uint64_t announced : {uint64_t{10} * OLD_SIZE, uint64_t{OLD_SIZE}}) {
        SCOPED_TRACE("delta announcing " + std::to_string(announced) + " bytes");
        ConnectionMemory memory(server_.pid());
        Peer peer;
        ASSERT_NE(0u, offer(&peer, OLD_SIZE, 0, nullptr)) << server_.log();
        Bytes delta = cat({le64(announced), le32(10)});
        for (int i = 0; i < 10; ++i)
            delta = cat({delta, match(0, 0, static_cast<uint32_t>(OLD_SIZE))});
        ASSERT_EQ(142u, delta.size());
        ASSERT_TRUE(send_status(peer.fd(), STATUS_DELTA_DATA));
        ASSERT_TRUE(peer.send_block(delta));
        EXPECT_EQ(STATUS_ERROR, peer.answer());
        EXPECT_EQ(-1, peer.answer()); // the session has ended
        expect_within_bound(memory.stop());
        expect_old_copy_intact();
    }
    EXPECT_NE(std::string::npos, server_.log().find("does not apply")) << server_.log();
}

// A server that answers a check with a signature length of 3 GiB, far more than a copy
// of the file could need, ends the client's session before the client reads it: the
// client stops reading at once, so the server gets no further than the socket buffers.
TEST(HostileServer, HugeSignatureLengthEndsTheClientSession) {
    signal(SIGPIPE, SIG_IGN);
    TempTree ws;
    ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
    std::mt19937_64 rng(32);
    ASSERT_TRUE(write_bytes(ws.path("src/f.bin"), random_bytes(rng, 100000)));
    // The per-file check of 1.2.0 and the batch of 1.3.0 read the signature alike.
    for (const char *version : {"1.2.0", "1.3.0"}) {
        SCOPED_TRACE(version);
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
        ASSERT_EQ(0, listen(listener, 1));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
        std::atomic<uint64_t> delivered{0};
        std::thread server([&] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            ConfigPtr config(config_receive(fd));
            Status status = -1;
            char raw[16];
            std::unique_ptr<char, decltype(&free)> path(nullptr, free);
            std::vector<CheckRequest> requests;
            // In 1.3.0 the source directory's record comes first; the test reads it past.
            bool read_ok = config && receive_status(fd, &status);
            TreeEntry record;
            while (read_ok && tree_status(status))
                read_ok =
                    tree_entry_receive(fd, status, config->use_metadata, &record) == RECEIVE_OK &&
                    receive_status(fd, &status);
            bool asked =
                read_ok &&
                (status == STATUS_CHECK
                     ? (path.reset(receive_str(fd)), path) && receive_n_data(fd, raw, sizeof raw)
                     : status == STATUS_CHECK_BATCH &&
                           check_batch_receive(fd, &requests, config->use_metadata,
                                               config_protocol_1_4(config.get())) ==
                               CHECK_BATCH_READ_OK);
            if (asked) {
                uint8_t size[8];
                data_store_u64(size, uint64_t{3} << 30);
                if (send_status(fd, STATUS_DELTA_SIGNATURE) && send_n_data(fd, size, sizeof size) &&
                    io_flush(fd)) {
                    // The claimed pairs, until the client hangs up.
                    std::vector<uint8_t> pairs(1 << 20, 0x41);
                    for (uint64_t sent = 0; sent < (uint64_t{3} << 30);) {
                        ssize_t n = send(fd, pairs.data(), pairs.size(), MSG_NOSIGNAL);
                        if (n <= 0)
                            break;
                        sent += static_cast<uint64_t>(n);
                        delivered = sent;
                    }
                }
            }
            close(fd);
        });
        corvane_test::ProgramOptions options;
        options.cwd = ws.root();
        options.timeout_seconds = 60;
        corvane_test::ProgramResult r = corvane_test::run_program(
            corvane_test::client_command({CORVANE_BIN, "--protocol", version, "--server-port",
                                          std::to_string(ntohs(address.sin_port)),
                                          "--save-to-disk"},
                                         {"--incremental", "--delta"}, "src", ws.path("dst")),
            options);
        server.join();
        close(listener);
        EXPECT_NE(0, r.exit_status) << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(std::string::npos, r.err.find("delta signature of 3221225472 bytes")) << r.err;
        EXPECT_LT(delivered.load(), uint64_t{64} << 20);
    }
}

} // namespace
