// The batched check of protocol 1.3.0 and its negotiation, with the real programs: a test
// peer speaking the batch itself to corvane-server (every answer in one batch, batches cut
// off, 1.2.0 sessions that must not know the batch), and corvane against a server that
// speaks only 1.2.0 over TCP, TLS and SSH. (The copy suites run once more in 1.2.0 as
// ctest cases of their own, named with the suffix "/1.2.0": see tests/CMakeLists.txt.)
#include "shared/check_batch.h"
#include "shared/config.h"
#include "shared/delta.h"
#include "shared/file.h"
#include "shared/file_receive.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"
#include "shared/transport_tcp.h"
#include "shared/tree_entries.h"
#include "support/copy_fixture.h"
#include "support/delta_reference.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using copy_test::CopyResult;
using corvane_test::TempTree;

const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

Bytes pattern(size_t size, unsigned seed) {
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

void write_bytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An old copy saved well after its modification time, as the unchanged rule wants.
void set_mtime(const std::string &path, time_t mtime) {
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0)) << path;
}

struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};

// A client of the protocol written by the test: the handshake in a chosen version, then
// whatever items a case sends.
class Peer {
  public:
    bool open(int port, const std::string &root, const char *version, bool multithreading) {
        client_.reset(client_create());
        if (!client_ || !client_connect(client_.get(), "127.0.0.1", port))
            return false;
        config_.reset(config_create(strdup(version), strdup("src"), strdup(root.c_str()), true,
                                    multithreading, false, false, false, 3, false, 0));
        if (!config_)
            return false;
        config_->use_incremental = true;
        config_->use_delta = true;
        return config_send(fd(), config_.get());
    }
    int fd() const { return client_->file_descriptor; }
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
    // A batch of (path, size, mtime) requests; with nanoseconds in the 1.4.0 layout.
    struct Request {
        std::string path;
        uint64_t size;
        int64_t mtime;
        uint32_t nsec = 0;
    };
    bool batch(const std::vector<Request> &requests, bool nanoseconds = false) {
        if (!send_status(fd(), STATUS_CHECK_BATCH) ||
            !send_int(fd(), static_cast<int>(requests.size())))
            return false;
        for (const Request &r : requests) {
            uint8_t raw[16];
            data_store_u64(raw, r.size);
            data_store_u64(raw + 8, static_cast<uint64_t>(r.mtime));
            if (!send_str(fd(), r.path.c_str()) || !send_n_data(fd(), raw, 16))
                return false;
            uint8_t nsec[4];
            data_store_u32(nsec, r.nsec);
            if (nanoseconds && !send_n_data(fd(), nsec, sizeof nsec))
                return false;
        }
        return true;
    }
    // True when the server ends the session without answering anything more than, at
    // most, the ERROR with which the pipelined receiver ends a failed transfer.
    bool session_ended() {
        (void)io_flush(fd());
        std::string rest;
        for (;;) {
            pollfd p{fd(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false; // still open
            char buf[64];
            ssize_t n = recv(fd(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            rest.append(buf, static_cast<size_t>(n));
        }
        return rest.empty() || rest == std::string("\x01\x00\x00\x00", 4);
    }
    // Sends what is buffered and ends the connection from this side.
    void hang_up() {
        (void)io_flush(fd());
        client_.reset();
    }

  private:
    std::unique_ptr<Client, ClientCloser> client_;
    ConfigPtr config_;
};

class BatchPeer : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        root_ = ws_.path("root");
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(ws_.path("outside").c_str(), 0755));
        write_bytes(ws_.path("outside/secret"), {'s'});
        write_bytes(root_ + "/same.txt", {'o', 'l', 'd'});
        set_mtime(root_ + "/same.txt", 1000000000);
        old_big_ = pattern(40000, 1);
        write_bytes(root_ + "/big.bin", old_big_);
        set_mtime(root_ + "/big.bin", 1000000000);
        // A few changed bytes in the middle: the delta matches the rest.
        new_big_ = old_big_;
        for (size_t i = 20000; i < 20010; i++)
            new_big_[i] ^= 0x5a;
        ASSERT_TRUE(server_.start({"-v"})) << server_.log();
    }
    bool multithreading() const { return GetParam(); }
    bool open(Peer *peer, const char *version = PROTOCOL_VERSION_1_3) {
        return peer->open(server_.port(), root_, version, multithreading());
    }
    // The delta of new_big_ against the signature the server sent.
    Bytes big_delta(const Data *signature) {
        std::unique_ptr<DeltaSignature, void (*)(DeltaSignature *)> sig(
            delta_signature_deserialize(signature), delta_signature_destroy);
        if (!sig)
            return {};
        std::unique_ptr<Delta, void (*)(Delta *)> delta(
            delta_compute(new_big_.data(), new_big_.size(), sig.get(), 8192), delta_destroy);
        if (!delta)
            return {};
        DataPtr serialized(delta_serialize(delta.get()));
        return serialized ? Bytes(serialized->data, serialized->data + serialized->size) : Bytes{};
    }

    TempTree ws_;
    std::string root_;
    Bytes old_big_, new_big_;
    corvane_test::ServerProcess server_;
};

// One batch holding every answer: unchanged (OK), missing (NEXT), changed and large
// (a signature, answered with a delta), a file the sender can no longer read (LEFT_OUT)
// and, when refused is set, a path outside the root last (ERROR). The files before the
// refused one are stored, as they are by per-file checks, and then the session ends.
TEST_P(BatchPeer, EveryAnswerInOneBatch) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "ending with a refused path" : "all answered");
        write_bytes(root_ + "/big.bin", old_big_);
        set_mtime(root_ + "/big.bin", 1000000000);
        fs::remove(root_ + "/new.txt");
        Peer peer;
        ASSERT_TRUE(open(&peer)) << server_.log();
        std::vector<Peer::Request> requests = {
            {"same.txt", 3, 1000000000},
            {"new.txt", 5, 1700000000},
            {"big.bin", new_big_.size(), 1700000000},
            {"gone.txt", 7, 1700000000},
        };
        if (refused)
            requests.push_back({"../outside/secret", 1, 1});
        ASSERT_TRUE(peer.batch(requests));
        EXPECT_EQ(STATUS_OK, peer.answer());
        EXPECT_EQ(STATUS_NEXT, peer.answer());
        ASSERT_EQ(STATUS_DELTA_SIGNATURE, peer.answer());
        DataPtr sig(receive_data(peer.fd()));
        ASSERT_TRUE(sig);
        EXPECT_EQ(STATUS_NEXT, peer.answer());
        if (refused) {
            EXPECT_EQ(STATUS_ERROR, peer.answer());
        }
        // Contents in the order of the requests.
        ASSERT_TRUE(send_status(peer.fd(), STATUS_NEXT));
        ASSERT_TRUE(peer.send_block({'f', 'r', 'e', 's', 'h'}));
        Bytes delta = big_delta(sig.get());
        ASSERT_FALSE(delta.empty());
        EXPECT_LT(delta.size(), new_big_.size() / 2);
        ASSERT_TRUE(send_status(peer.fd(), STATUS_DELTA_DATA));
        ASSERT_TRUE(peer.send_block(delta));
        ASSERT_TRUE(send_status(peer.fd(), STATUS_LEFT_OUT));
        if (refused) {
            EXPECT_TRUE(peer.session_ended());
        } else {
            ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
            EXPECT_EQ(STATUS_OK, peer.answer()) << server_.log();
        }
        peer.hang_up();
        // With -m the answer to FINISHED follows the saves; after a refusal the
        // connection's process may still be writing: wait for the last file.
        for (int i = 0; i < 100 && read_bytes(root_ + "/big.bin") != new_big_; i++)
            usleep(20000);
        EXPECT_EQ((Bytes{'f', 'r', 'e', 's', 'h'}), read_bytes(root_ + "/new.txt"));
        EXPECT_TRUE(read_bytes(root_ + "/big.bin") == new_big_);
        EXPECT_EQ((Bytes{'o', 'l', 'd'}), read_bytes(root_ + "/same.txt"));
        EXPECT_FALSE(fs::exists(root_ + "/gone.txt"));
        EXPECT_EQ((Bytes{'s'}), read_bytes(ws_.path("outside/secret")));
    }
}

// A batch whose connection ends part-way: in the requests nothing is stored; in the
// contents every file whose content arrived whole is stored, and the one cut short is
// not. The server goes on serving other connections.
TEST_P(BatchPeer, BatchCutOffMidWay) {
    struct Case {
        const char *name;
        size_t content_bytes; // of the second file's 5 bytes; SIZE_MAX: cut in the requests
    };
    const Case cases[] = {{"in the requests", SIZE_MAX}, {"in the second content", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ + "/a.txt");
        fs::remove(root_ + "/b.txt");
        Peer peer;
        ASSERT_TRUE(open(&peer));
        if (c.content_bytes == SIZE_MAX) {
            // The count announces three requests; one and a half arrive.
            ASSERT_TRUE(send_status(peer.fd(), STATUS_CHECK_BATCH) && send_int(peer.fd(), 3));
            ASSERT_TRUE(send_str(peer.fd(), "a.txt"));
            uint8_t raw[16] = {};
            ASSERT_TRUE(send_n_data(peer.fd(), raw, 16) && send_str(peer.fd(), "b.txt"));
            peer.hang_up();
        } else {
            ASSERT_TRUE(peer.batch({{"a.txt", 1, 1}, {"b.txt", 5, 1}}));
            EXPECT_EQ(STATUS_NEXT, peer.answer());
            EXPECT_EQ(STATUS_NEXT, peer.answer());
            ASSERT_TRUE(send_status(peer.fd(), STATUS_NEXT) && peer.send_block({'a'}));
            uint8_t head[8];
            data_store_u64(head, 5);
            ASSERT_TRUE(send_status(peer.fd(), STATUS_NEXT) && send_n_data(peer.fd(), head, 8) &&
                        send_n_data(peer.fd(), "bb", c.content_bytes));
            peer.hang_up();
            for (int i = 0; i < 100 && !fs::exists(root_ + "/a.txt"); i++)
                usleep(20000);
            EXPECT_EQ((Bytes{'a'}), read_bytes(root_ + "/a.txt"));
        }
        usleep(100000);
        EXPECT_FALSE(fs::exists(root_ + "/b.txt"));
        if (c.content_bytes == SIZE_MAX) {
            EXPECT_FALSE(fs::exists(root_ + "/a.txt"));
        }
        // The listener still serves.
        Peer next;
        ASSERT_TRUE(open(&next)) << server_.log();
        ASSERT_TRUE(send_status(next.fd(), STATUS_FINISHED));
        EXPECT_EQ(STATUS_OK, next.answer());
    }
}

// Counts and lengths beyond the limits are refused before anything they announce is
// read or held: ERROR, and the session ends.
TEST_P(BatchPeer, OversizedBatchesAreRefused) {
    struct Case {
        const char *name;
        int count;
        uint64_t path_length;
    };
    const Case cases[] = {
        {"no requests", 0, 1},
        {"more files than a batch holds", CHECK_BATCH_MAX_FILES + 1, 1},
        {"a path longer than PATH_MAX", 1, CHECK_BATCH_MAX_PATH + 1},
        {"a path of 2^63 bytes", 1, uint64_t{1} << 63},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(open(&peer));
        uint8_t length[8];
        data_store_u64(length, c.path_length);
        ASSERT_TRUE(send_status(peer.fd(), STATUS_CHECK_BATCH) && send_int(peer.fd(), c.count));
        if (c.count > 0) {
            ASSERT_TRUE(send_n_data(peer.fd(), length, 8));
        }
        EXPECT_EQ(STATUS_ERROR, peer.answer());
        EXPECT_TRUE(peer.session_ended());
    }
    // Requests of long paths that together pass the byte limit: the server stops reading
    // at the limit, so the rest of the batch may not even be taken.
    Peer peer;
    ASSERT_TRUE(open(&peer));
    const std::string long_path(4000, 'p');
    std::vector<Peer::Request> requests(CHECK_BATCH_MAX_BYTES / 4000 + 1, {long_path, 1, 1});
    (void)peer.batch(requests);
    peer.hang_up();
    for (int i = 0; i < 100 && server_.log().find("bytes of requests") == std::string::npos; i++)
        usleep(20000);
    EXPECT_NE(server_.log().find("Refusing a check batch of more than 1048576 bytes of requests"),
              std::string::npos)
        << server_.log();
}

// A 1.4.0 batch carries nanoseconds after each second: the server compares them (a copy
// with other nanoseconds is wanted whole, one with none is compared by its second) and
// refuses a field no time has, ending the session.
TEST_P(BatchPeer, NanosecondsOf14AreComparedAndChecked) {
    timespec ts[2] = {{0, UTIME_OMIT}, {1000000000, 123457}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (root_ + "/same.txt").c_str(), ts, 0));
    Peer peer;
    ASSERT_TRUE(open(&peer, PROTOCOL_VERSION_1_4));
    ASSERT_TRUE(peer.batch({{"same.txt", 3, 1000000000, 123457},
                            {"same.txt", 3, 1000000000, 123458},
                            {"same.txt", 3, 1000000000, 0}},
                           true));
    EXPECT_EQ(STATUS_OK, peer.answer());
    EXPECT_EQ(STATUS_NEXT, peer.answer());
    EXPECT_EQ(STATUS_OK, peer.answer());
    ASSERT_TRUE(send_status(peer.fd(), STATUS_LEFT_OUT));
    ASSERT_TRUE(send_status(peer.fd(), STATUS_FINISHED));
    // A 1.4.0 receiver reports (nothing removed, nothing failed) before its answer.
    EXPECT_EQ(STATUS_REPORT, peer.answer()) << server_.log();
    uint64_t deleted = 1, failed = 1;
    EXPECT_TRUE(receiver_report_receive(
        peer.fd(),
        ReceiverReportSink{
            nullptr, [](void *, ReceiverReportKind, const char *, const char *) { ADD_FAILURE(); }},
        &deleted, &failed));
    EXPECT_EQ(0u, deleted + failed);
    EXPECT_EQ(STATUS_OK, peer.answer()) << server_.log();

    Peer refused;
    ASSERT_TRUE(open(&refused, PROTOCOL_VERSION_1_4));
    ASSERT_TRUE(refused.batch({{"same.txt", 3, 1000000000, 1000000000}}, true));
    EXPECT_EQ(STATUS_ERROR, refused.answer());
    EXPECT_TRUE(refused.session_ended());
    EXPECT_NE(server_.log().find("Refusing a check request with 1000000000 nanoseconds"),
              std::string::npos)
        << server_.log();
    EXPECT_EQ((Bytes{'o', 'l', 'd'}), read_bytes(root_ + "/same.txt"));
}

// A session that negotiated 1.2.0 knows no batch: after per-file checks answered as
// ever, its status gets the same answer as a status that no version knows.
TEST_P(BatchPeer, SessionsOf120KnowNoBatch) {
    Status answers[2] = {-2, -2};
    for (int i = 0; i < 2; i++) {
        Peer peer;
        ASSERT_TRUE(open(&peer, PROTOCOL_VERSION));
        uint8_t raw[16];
        data_store_u64(raw, 3);
        data_store_u64(raw + 8, 1000000000);
        ASSERT_TRUE(send_status(peer.fd(), STATUS_CHECK) && send_str(peer.fd(), "same.txt") &&
                    send_n_data(peer.fd(), raw, 16));
        EXPECT_EQ(STATUS_OK, peer.answer());
        ASSERT_TRUE(send_status(peer.fd(), STATUS_CHECK) && send_str(peer.fd(), "new.txt") &&
                    send_n_data(peer.fd(), raw, 16));
        EXPECT_EQ(STATUS_NEXT, peer.answer());
        ASSERT_TRUE(peer.send_block({'n', 'e', 'w'}));
        if (i == 0)
            ASSERT_TRUE(peer.batch({{"same.txt", 3, 1000000000}}));
        else
            ASSERT_TRUE(send_status(peer.fd(), 42));
        answers[i] = peer.answer();
        EXPECT_EQ((Bytes{'n', 'e', 'w'}), read_bytes(root_ + "/new.txt"));
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0], STATUS_ERROR);
    EXPECT_NE(server_.log().find("Did not receive FINISHED Status"), std::string::npos);
    EXPECT_EQ(server_.log().find("Check batch of"), std::string::npos);
}

// The client against a receiver played by the test: it answers a batch of a, b, c by
// name (a unchanged, b wanted whole, c refused) and records what the client sends next.
// The client sends the content of each file answered NEXT before the refused one, in the
// order of its requests, nothing after it, and ends with "Server reported error for file".
TEST(BatchClient, RefusalEndsTheBatchAfterTheContentsBeforeIt) {
    TempTree ws;
    fs::create_directories(ws.path("src"));
    for (const char *name : {"a", "b", "c"})
        copy_test::write_text(ws.path(std::string("src/") + name), std::string("content ") + name);
    int port = 0;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
    port = ntohs(address.sin_port);
    std::vector<std::string> order, contents;
    bool batch_read = false, ended = false;
    std::thread receiver([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        ConfigPtr config(config_receive(fd));
        Status status = -1;
        std::vector<CheckRequest> requests;
        // The source directory's record comes first in 1.3.0; the test reads it past.
        bool read_ok = config && config_protocol_1_3(config.get()) && receive_status(fd, &status);
        TreeEntry record;
        while (read_ok && tree_status(status))
            read_ok = tree_entry_receive(fd, status, config->use_metadata, &record) == RECEIVE_OK &&
                      receive_status(fd, &status);
        if (read_ok && status == STATUS_CHECK_BATCH &&
            check_batch_receive(fd, &requests, config->use_metadata,
                                config_protocol_1_4(config.get())) == CHECK_BATCH_READ_OK) {
            batch_read = true;
            size_t wanted = 0;
            for (const CheckRequest &r : requests) {
                // A 1.4.0 batch begins with the source directory's entry: unchanged.
                if (r.kind != CheckKind::REGULAR) {
                    (void)send_status(fd, STATUS_OK);
                    continue;
                }
                std::string base = r.path.substr(r.path.rfind('/') + 1);
                order.push_back(base);
                Status answer = base == "a" ? STATUS_OK : base == "b" ? STATUS_NEXT : STATUS_ERROR;
                (void)send_status(fd, answer);
                if (answer == STATUS_ERROR)
                    break;
                wanted += answer == STATUS_NEXT;
            }
            for (size_t i = 0; i < wanted; i++) {
                int ok = 0;
                DataPtr block;
                if (receive_status(fd, &status) && status == STATUS_NEXT &&
                    (file_metadata_destroy(metadata_receive(fd, &ok)), ok) &&
                    (block.reset(receive_data(fd)), block))
                    contents.emplace_back(block->data, block->data + block->size);
            }
            char c;
            ended = recv(fd, &c, 1, 0) == 0;
        }
        close(fd);
    });
    CopyResult r = copy_test::run_client(
        {"--incremental", "--server-port", std::to_string(port), "src", "/dst"}, ws.root());
    receiver.join();
    close(listener);
    ASSERT_TRUE(batch_read) << r.err;
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Server reported error for file"), std::string::npos) << r.err;
    EXPECT_TRUE(ended);
    // Only b's content, and only when b was asked about before c.
    size_t b = std::find(order.begin(), order.end(), "b") - order.begin();
    size_t c = std::find(order.begin(), order.end(), "c") - order.begin();
    EXPECT_EQ(contents, b < c ? std::vector<std::string>{"content b"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Receivers, BatchPeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return std::string(param_info.param ? "pipelined" : "single");
                         });

// Small tree for the negotiation cases: a few files and one directory.
void make_small_tree(const std::string &src) {
    fs::create_directories(src + "/sub");
    copy_test::write_text(src + "/a.txt", "alpha");
    copy_test::write_text(src + "/sub/b.txt", "beta");
    copy_test::write_pattern_file(src + "/sub/c.bin", 70000, 3);
}

enum class Transport { TCP, TLS, SSH };

struct NegotiationCase {
    const char *name;
    Transport transport;
    bool multithreading;
};

const NegotiationCase kNegotiationCases[] = {
    {"tcp", Transport::TCP, false}, {"tcp_m", Transport::TCP, true},
    {"tls", Transport::TLS, false}, {"tls_m", Transport::TLS, true},
    {"ssh", Transport::SSH, false}, {"ssh_m", Transport::SSH, true},
};

void PrintTo(const NegotiationCase &c, std::ostream *os) { *os << c.name; }

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {
  protected:
    // A receiver of the case's transport whose server is this build's (newest empty), or
    // one that speaks only up to newest.
    bool receiver(const std::string &newest, copy_test::Receiver *out, std::string *error) {
        copy_test::Receiver r = copy_test::tcp_receiver();
        const NegotiationCase &c = GetParam();
        if (!newest.empty())
            r.server_args = {"--protocol", newest};
        r.server_args.push_back("-v");
        if (c.transport == Transport::TLS) {
            if (certs_.ca.empty()) {
                fs::create_directories(ws_.path("certs"));
                if (!transport_test::make_tls_certs(ws_.path("certs"), &certs_, error))
                    return false;
            }
            r.server_args.insert(r.server_args.end(),
                                 {"--tls", "--cert", certs_.server_cert, "--key", certs_.server_key,
                                  "--ca", certs_.ca});
            r.client_args = {"--tls",           "--cert", certs_.client_cert, "--key",
                             certs_.client_key, "--ca",   certs_.ca};
        } else if (c.transport == Transport::SSH) {
            // The remote corvane-server, first on the remote PATH: a script that runs this
            // build's server, as one of an older version while the flag file names it,
            // and keeps its log.
            const std::string flag = ws_.path("only-version");
            if (!newest.empty())
                copy_test::write_text(flag, newest);
            else
                fs::remove(flag);
            if (sshd_.port() < 0) {
                const std::string bin = ws_.path("remote-bin");
                fs::create_directories(bin);
                std::ofstream script(bin + "/corvane-server");
                script << "#!/bin/sh\nif [ -e " << flag << " ]; then set -- --protocol \"$(cat "
                       << flag << ")\" \"$@\"; "
                       << "fi\nexec " << CORVANE_SERVER_BIN << " -v \"$@\" 2>>"
                       << ws_.path("remote.log") << "\n";
                script.close();
                fs::permissions(bin + "/corvane-server",
                                fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
                if (!sshd_.start(bin, error))
                    return false;
            }
            r.client_args = {"-p", std::to_string(sshd_.port())};
            r.client_env = {"PATH=" + sshd_.wrapper_dir() + ":" +
                            std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
            r.make_dest = [](const std::string &dst) { return "127.0.0.1:" + dst; };
            r.server_args.clear();
        }
        if (c.multithreading)
            r.client_args.push_back("-m");
        *out = r;
        return true;
    }
    std::string server_log(const CopyResult &r) const {
        return GetParam().transport == Transport::SSH ? copy_test::read_text(ws_.path("remote.log"))
                                                      : r.server_log;
    }

    TempTree ws_;
    transport_test::TlsCerts certs_;
    transport_test::SshdFixture sshd_;
};

// This build's programs agree on 1.4.0 and check in batches; against a server of an
// older version the client connects once more for each older version until one is
// accepted, saying so only with -v; both copy the tree exactly, the second run only
// checking.
TEST_P(Negotiation, AgreesOnNewestOrFallsBack) {
    make_small_tree(ws_.path("src"));
    struct Server {
        const char *newest;   // the server's newest version ("" for this build's)
        const char *spoken;   // the version the session must end in
        const char *refusals; // the versions the client must have been refused
    };
    for (const Server &server : {Server{"", "1.4.0", ""}, Server{"1.3.0", "1.3.0", "1.4.0"},
                                 Server{"1.2.0", "1.2.0", "1.4.0 1.3.0"}}) {
        SCOPED_TRACE(std::string("server of ") + server.spoken);
        copy_test::Receiver r;
        std::string error;
        ASSERT_TRUE(receiver(server.newest, &r, &error)) << error;
        const std::string dst = ws_.path(std::string("dst") + server.spoken);
        const bool older = *server.newest != 0;
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "-v" : "quiet");
            std::vector<std::string> args = {"--incremental", "--delta"};
            if (verbose)
                args.push_back("-v");
            CopyResult res = copy_test::run_copy(r, ws_.root(), "src", dst, args);
            ASSERT_EQ(res.status, 0) << res.err << server_log(res);
            EXPECT_EQ(copy_test::tree_diff(ws_.path("src"), dst + "/src", false), "");
            const std::string log = server_log(res);
            std::istringstream refused(server.refusals);
            for (std::string version; refused >> version;) {
                const std::string said = "The server refused protocol " + version;
                EXPECT_EQ(res.err.find(said) != std::string::npos, verbose) << res.err;
                EXPECT_NE(log.find("Protocol version mismatch: client=" + version),
                          std::string::npos)
                    << log;
            }
            EXPECT_EQ(res.err.find("Error transmitting config") == std::string::npos,
                      !verbose || !older)
                << res.err;
            if (verbose) {
                EXPECT_NE(res.err.find("Speaking protocol " + std::string(server.spoken)),
                          std::string::npos)
                    << res.err;
            }
            if (std::string(server.spoken) == "1.2.0") {
                EXPECT_EQ(log.find("Check batch of"), std::string::npos) << log;
            } else {
                EXPECT_NE(log.find("Check batch of"), std::string::npos) << log;
            }
            if (!older) {
                EXPECT_EQ(log.find("Protocol version mismatch"), std::string::npos) << log;
            }
        }
        if (GetParam().transport == Transport::SSH)
            fs::remove(ws_.path("remote.log"));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Negotiation, ::testing::ValuesIn(kNegotiationCases),
                         [](const ::testing::TestParamInfo<NegotiationCase> &param_info) {
                             return std::string(param_info.param.name);
                         });

// --protocol 1.2.0 makes the client offer 1.2.0 and check file by file: the wire holds
// the 1.2.0 handshake and no batch.
TEST(ForcedProtocol, OffersOnly120) {
    TempTree ws;
    make_small_tree(ws.path("src"));
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    corvane_test::TcpRelay relay(server.port());
    ASSERT_GT(relay.port(), 0);
    for (const char *version : {"1.2.0", "1.3.0"}) {
        SCOPED_TRACE(version);
        CopyResult r =
            copy_test::run_client({"--protocol", version, "--incremental", "--server-port",
                                   std::to_string(relay.port()), "src", ws.path("dst")},
                                  ws.root());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(relay.wait_done(2));
    const std::string old_session = relay.recorded(0), new_session = relay.recorded(1);
    EXPECT_EQ(old_session.substr(8, 5), "1.2.0");
    EXPECT_EQ(new_session.substr(8, 5), "1.3.0");
    const std::string batch_status("\x09\x00\x00\x00", 4);
    const std::string check_status("\x06\x00\x00\x00", 4);
    // The first status after the handshake (its 24 + 3 strings + 56 bytes).
    auto first_status = [](const std::string &s) {
        size_t pos = 0;
        for (int i = 0; i < 3; i++) {
            uint64_t len = 0;
            std::memcpy(&len, s.data() + pos, 8);
            pos += 8 + len;
        }
        return s.substr(pos + 56, 4);
    };
    EXPECT_EQ(first_status(old_session), check_status);
    // 1.3.0 starts with the source directory's record (DIRECTORY, 10), then the batch.
    EXPECT_EQ(first_status(new_session), std::string("\x0a\x00\x00\x00", 4));
    EXPECT_NE(new_session.find(batch_status), std::string::npos);
    CopyResult bad = copy_test::run_client({"--protocol", "1.5.0", "src", "dst"}, ws.root());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: invalid --protocol '1.5.0' (must be 1.4.0, 1.3.0 or 1.2.0)\n");
}

} // namespace
