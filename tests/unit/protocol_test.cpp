// Framed items on the wire, hostile length prefixes, the per-thread descriptor
// overrides, connection buffering and the rate limiter's piece sizes.
#include "shared/log.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using corvane_test::SocketPair;
using file_test::read_exact;
using file_test::write_raw;

// Bytes readable right now without waiting.
size_t readable_now(int fd) {
    uint8_t buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

Bytes u64_bytes(uint64_t v) {
    Bytes b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

struct ItemCase {
    const char *name;
    std::function<bool(int)> send;
    Bytes wire;
    std::function<void(int)> check_receive; // reads the item back and checks it
};

std::vector<ItemCase> item_cases() {
    return {
        {"int -1 is FF FF FF FF",
         [](int fd) { return send_int(fd, -1); },
         {0xff, 0xff, 0xff, 0xff},
         [](int fd) {
             int v = 0;
             ASSERT_TRUE(receive_int(fd, &v));
             EXPECT_EQ(v, -1);
         }},
        {"int 1 is 01 00 00 00",
         [](int fd) { return send_int(fd, 1); },
         {1, 0, 0, 0},
         [](int fd) {
             int v = 0;
             ASSERT_TRUE(receive_int(fd, &v));
             EXPECT_EQ(v, 1);
         }},
        {"status 42 travels unchanged",
         [](int fd) { return send_status(fd, 42); },
         {42, 0, 0, 0},
         [](int fd) {
             Status s = 0;
             ASSERT_TRUE(receive_status(fd, &s));
             EXPECT_EQ(s, 42);
         }},
        {"empty string is eight zero bytes",
         [](int fd) { return send_str(fd, ""); },
         {0, 0, 0, 0, 0, 0, 0, 0},
         [](int fd) {
             char *s = receive_str(fd);
             ASSERT_NE(s, nullptr);
             EXPECT_STREQ(s, "");
             free(s);
         }},
        {"string has a u64 length and no terminator",
         [](int fd) { return send_str(fd, "ab"); },
         {2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'},
         [](int fd) {
             char *s = receive_str(fd);
             ASSERT_NE(s, nullptr);
             EXPECT_STREQ(s, "ab");
             free(s);
         }},
        {"block has a u64 size",
         [](int fd) {
             uint8_t bytes[3] = {9, 0, 7};
             Data d{bytes, 3};
             return send_data(fd, &d);
         },
         {3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 7},
         [](int fd) {
             Data *d = receive_data(fd);
             ASSERT_NE(d, nullptr);
             ASSERT_EQ(d->size, 3u);
             EXPECT_EQ(Bytes(d->data, d->data + 3), (Bytes{9, 0, 7}));
             data_destroy(d);
         }},
        {"empty block is eight zero bytes",
         [](int fd) {
             Data d{nullptr, 0};
             return send_data(fd, &d);
         },
         {0, 0, 0, 0, 0, 0, 0, 0},
         [](int fd) {
             Data *d = receive_data(fd);
             ASSERT_NE(d, nullptr);
             EXPECT_EQ(d->size, 0u);
             data_destroy(d);
         }},
        {"raw bytes have no prefix",
         [](int fd) { return send_n_data(fd, "xyz", 3); },
         {'x', 'y', 'z'},
         [](int fd) {
             char buffer[3];
             ASSERT_TRUE(receive_n_data(fd, buffer, 3));
             EXPECT_EQ(std::string(buffer, 3), "xyz");
         }},
    };
}

class ProtocolItems : public testing::TestWithParam<bool> {};

// The same bytes travel whether or not the connection is buffered.
TEST_P(ProtocolItems, GoldenBytesAndRoundTrip) {
    bool buffered = GetParam();
    for (const ItemCase &c : item_cases()) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        if (buffered) {
            io_buffer_connection(pair.a());
            io_buffer_connection(pair.b());
        }
        ASSERT_TRUE(c.send(pair.a()));
        ASSERT_TRUE(io_flush(pair.a()));
        EXPECT_EQ(read_exact(pair.b(), c.wire.size()), c.wire);
        EXPECT_EQ(readable_now(pair.b()), 0u);
        ASSERT_TRUE(c.send(pair.a()));
        ASSERT_TRUE(io_flush(pair.a()));
        c.check_receive(pair.b());
    }
}

INSTANTIATE_TEST_SUITE_P(BufferedAndDirect, ProtocolItems, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "Buffered" : "Direct";
                         });

TEST(Protocol, StatusNames) {
    const struct {
        Status status;
        const char *name;
    } cases[] = {{0, "OK"},         {1, "ERROR"},       {2, "FINISHED"},  {3, "NEXT"},
                 {4, "CHUNK"},      {5, "MANIFEST"},    {6, "CHECK"},     {7, "DELTA_SIGNATURE"},
                 {8, "DELTA_DATA"}, {9, "CHECK_BATCH"}, {13, "LEFT_OUT"}, {16, "UNKNOWN"},
                 {42, "UNKNOWN"},   {-1, "UNKNOWN"}};
    for (const auto &c : cases)
        EXPECT_STREQ(status_to_string(c.status), c.name) << c.status;
}

TEST(Protocol, DebugLinesNameTheItems) {
    SocketPair pair;
    set_log_level(LOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    bool sent = send_status(pair.a(), 42) && send_status(pair.a(), STATUS_MANIFEST);
    Status s1 = 0, s2 = 0;
    bool received = receive_status(pair.b(), &s1) && receive_status(pair.b(), &s2);
    std::string log = testing::internal::GetCapturedStderr();
    set_log_level(LOG_LEVEL_WARNING);
    ASSERT_TRUE(sent && received);
    for (const char *line :
         {"[DEBUG]:     Sending n Data: 4\n", "[DEBUG]:     Send n Data: 4\n",
          "[DEBUG]: Send Status: UNKNOWN\n", "[DEBUG]: Send Status: MANIFEST\n",
          "[DEBUG]:     Receiving n Data: 4\n", "[DEBUG]:     Received n Data: 4\n",
          "[DEBUG]: Received Status: UNKNOWN\n", "[DEBUG]: Received Status: MANIFEST\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST(Protocol, StringsKeepTheirZeroBytes) {
    SocketPair pair;
    ASSERT_TRUE(write_raw(pair.b(), {3, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b'}));
    char *s = receive_str(pair.a());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::memcmp(s, "a\0b\0", 4), 0);
    free(s);
}

// Announced lengths are claims: the buffer grows only with the bytes that arrive, so a
// huge prefix followed by the end of the stream fails on the missing bytes (and says
// so), never on an allocation of the announced size.
TEST(Protocol, HostileLengthPrefixesFailCleanly) {
    struct Case {
        const char *name;
        uint64_t length;
        bool block;
        bool body_is_read; // false: no buffer can exist, the body stays in the channel
    };
    // Strings are refused at their length (beyond PROTOCOL_STRING_MAX): only a short
    // prefix of the body is read, for the log.
    const Case cases[] = {
        {"string of 4097 bytes", 4097, false, false},
        {"string of 2^40 bytes", uint64_t{1} << 40, false, false},
        {"string of 2^64-1 bytes", UINT64_MAX, false, false},
        {"block of 2^40 bytes", uint64_t{1} << 40, true, true},
        {"block of 2^63 bytes", uint64_t{1} << 63, true, true},
        {"block of 2^64-1 bytes", UINT64_MAX, true, true},
        {"block of 3 MiB with 3000 bytes sent", 3u << 20, true, true},
    };
    for (bool buffered : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ", direct"));
            SocketPair pair;
            if (buffered)
                io_buffer_connection(pair.a());
            Bytes wire = u64_bytes(c.length);
            wire.insert(wire.end(), 3000, 'x');
            ASSERT_TRUE(write_raw(pair.b(), wire));
            shutdown(pair.b(), SHUT_WR);
            testing::internal::CaptureStderr();
            bool got_something;
            if (c.block) {
                Data *d = receive_data(pair.a());
                got_something = d != nullptr;
                data_destroy(d);
            } else {
                char *text = receive_str(pair.a());
                got_something = text != nullptr;
                free(text);
            }
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(got_something);
            if (c.body_is_read) {
                EXPECT_NE(log.find("Connection closed while receiving data"), std::string::npos)
                    << log;
            } else if (c.block) {
                EXPECT_EQ(log, "");
                char rest[3];
                ASSERT_TRUE(receive_n_data(pair.a(), rest, 3));
                EXPECT_EQ(std::string(rest, 3), "xxx");
            } else {
                EXPECT_NE(log.find("Refusing a string of " + std::to_string(c.length) +
                                   " bytes (at most 4096): \"" + std::string(32, 'x') + "\"..."),
                          std::string::npos)
                    << log;
                EXPECT_EQ(log.find(std::string(33, 'x')), std::string::npos) << log;
                // Nothing past the prefix was taken from the channel.
                char rest[3];
                ASSERT_TRUE(receive_n_data(pair.a(), rest, 3));
                EXPECT_EQ(std::string(rest, 3), "xxx");
            }
        }
    }
}

// Bodies larger than the first buffer grow it several times and arrive intact.
TEST(Protocol, LargeBlocksAndStringsArriveWhole) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        SocketPair pair;
        if (buffered) {
            io_buffer_connection(pair.a());
            io_buffer_connection(pair.b());
        }
        size_t size = (5u << 20) + 3;
        Bytes payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
        // The longest string a peer may send; blocks have no such bound.
        std::string text(PROTOCOL_STRING_MAX, 'q');
        bool sent = false;
        std::thread writer([&] {
            Data d{payload.data(), payload.size()};
            sent = send_int(pair.a(), 5) && send_data(pair.a(), &d) &&
                   send_str(pair.a(), text.c_str()) && io_flush(pair.a());
        });
        int five = 0;
        ASSERT_TRUE(receive_int(pair.b(), &five));
        Data *d = receive_data(pair.b());
        char *s = receive_str(pair.b());
        writer.join();
        EXPECT_TRUE(sent);
        EXPECT_EQ(five, 5);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Bytes(d->data, d->data + d->size), payload);
        EXPECT_EQ(std::string(s), text);
        data_destroy(d);
        free(s);
    }
}

TEST(Protocol, IntCutShortByThePeerFails) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        SocketPair pair;
        if (buffered)
            io_buffer_connection(pair.a());
        ASSERT_TRUE(write_raw(pair.b(), {1, 2, 3}));
        shutdown(pair.b(), SHUT_WR);
        testing::internal::CaptureStderr();
        int v = 0;
        bool ok = receive_int(pair.a(), &v);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find("[ERROR]: Connection closed while receiving data"), std::string::npos)
            << log;
    }
}

TEST(Protocol, WriteToAVanishedPeerFails) {
    signal(SIGPIPE, SIG_IGN);
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        SocketPair pair;
        if (buffered)
            io_buffer_connection(pair.a());
        pair.close_b();
        testing::internal::CaptureStderr();
        // Buffered output fails at the latest when it is handed to the kernel.
        bool ok = send_int(pair.a(), 1) && io_flush(pair.a());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find("[ERROR]: Could not send data"), std::string::npos) << log;
    }
}

// The overrides belong to the thread that set them; the buffers to the descriptor the
// callers pass.
TEST(Protocol, DescriptorOverridesArePerThread) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        SocketPair in;   // in.a(): what the override thread reads; the test writes in.b()
        SocketPair out;  // out.a(): where the override thread writes; the test reads out.b()
        int fd = in.a(); // the descriptor every caller passes, as 0 in stdio mode
        if (buffered)
            io_buffer_connection(fd);
        io_set_fds(in.a(), out.a());
        int r = -1, w = -1;
        io_get_fds(&r, &w);
        EXPECT_EQ(r, in.a());
        EXPECT_EQ(w, out.a());
        ASSERT_TRUE(send_int(fd, 5));
        ASSERT_TRUE(write_raw(in.b(), {9, 0, 0, 0}));
        int v = 0;
        ASSERT_TRUE(receive_int(fd, &v)); // flushes the 5 before it waits
        EXPECT_EQ(v, 9);
        EXPECT_EQ(read_exact(out.b(), 4), (Bytes{5, 0, 0, 0}));

        ASSERT_TRUE(send_int(fd, 6)); // buffered for out.a()
        std::thread other([&] {
            int tr = 0, tw = 0;
            io_get_fds(&tr, &tw);
            EXPECT_EQ(tr, -1);
            EXPECT_EQ(tw, -1);
            // Without overrides this thread reads and writes fd itself.
            EXPECT_TRUE(send_int(fd, 7));
            EXPECT_TRUE(io_flush(fd));
            int x = 0;
            EXPECT_TRUE(receive_int(fd, &x));
            EXPECT_EQ(x, 11);
        });
        EXPECT_EQ(read_exact(in.b(), 4), (Bytes{7, 0, 0, 0}));
        ASSERT_TRUE(write_raw(in.b(), {11, 0, 0, 0}));
        other.join();
        EXPECT_EQ(read_exact(out.b(), 4), (Bytes{6, 0, 0, 0}));
        io_set_fds(-1, -1);
        EXPECT_EQ(readable_now(out.b()), 0u);
        EXPECT_EQ(readable_now(in.b()), 0u);
    }
}

// Small items wait in the output buffer until the connection reads, is flushed or
// released; a large payload goes out at once together with what waited before it.
TEST(Protocol, BufferedOutputIsHandedOverAtTheDocumentedPoints) {
    SocketPair pair;
    io_buffer_connection(pair.a());
    ASSERT_TRUE(send_int(pair.a(), 1));
    ASSERT_TRUE(send_str(pair.a(), "abc"));
    EXPECT_EQ(readable_now(pair.b()), 0u);
    ASSERT_TRUE(io_flush(pair.a()));
    EXPECT_EQ(readable_now(pair.b()), 15u);
    EXPECT_EQ(read_exact(pair.b(), 15).size(), 15u);

    // Before a blocking read.
    ASSERT_TRUE(send_int(pair.a(), 2));
    std::thread answer([&] {
        Bytes request = read_exact(pair.b(), 4);
        EXPECT_EQ(request, (Bytes{2, 0, 0, 0}));
        EXPECT_TRUE(write_raw(pair.b(), {3, 0, 0, 0}));
    });
    int v = 0;
    ASSERT_TRUE(receive_int(pair.a(), &v));
    answer.join();
    EXPECT_EQ(v, 3);

    // A large payload carries the waiting bytes along, in order.
    Bytes big(100000, 0x5a);
    ASSERT_TRUE(send_int(pair.a(), 4));
    std::thread reader([&] {
        Bytes got = read_exact(pair.b(), 4 + big.size());
        ASSERT_EQ(got.size(), 4 + big.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{4, 0, 0, 0}));
        EXPECT_EQ(Bytes(got.begin() + 4, got.end()), big);
    });
    ASSERT_TRUE(send_n_data(pair.a(), big.data(), big.size()));
    reader.join();

    // When the buffer cannot take the next item, both go out together.
    Bytes piece(1000, 1);
    size_t sent = 0;
    while (readable_now(pair.b()) == 0 && sent < 200000) {
        ASSERT_TRUE(send_n_data(pair.a(), piece.data(), piece.size()));
        sent += piece.size();
    }
    EXPECT_EQ(sent, 66000u); // 65 pieces fit into 65536 bytes, the 66th does not
    EXPECT_EQ(read_exact(pair.b(), sent).size(), sent);
    EXPECT_EQ(readable_now(pair.b()), 0u);

    // On release.
    ASSERT_TRUE(send_int(pair.a(), 8));
    EXPECT_EQ(readable_now(pair.b()), 0u);
    io_release(pair.a());
    EXPECT_EQ(read_exact(pair.b(), 4), (Bytes{8, 0, 0, 0}));
    // Released: direct again.
    ASSERT_TRUE(send_int(pair.a(), 9));
    EXPECT_EQ(read_exact(pair.b(), 4), (Bytes{9, 0, 0, 0}));
}

// Reading ahead takes what the peer wrote at once and hands it out item by item.
TEST(Protocol, ReadAheadServesSeveralItems) {
    SocketPair pair;
    io_buffer_connection(pair.a());
    Bytes wire = {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'z', 3, 0, 0, 0};
    ASSERT_TRUE(write_raw(pair.b(), wire));
    int a = 0, c = 0;
    ASSERT_TRUE(receive_int(pair.a(), &a));
    EXPECT_EQ(readable_now(pair.a()), 0u); // everything moved into the read-ahead buffer
    Status b = 0;
    ASSERT_TRUE(receive_status(pair.a(), &b));
    char *s = receive_str(pair.a());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(receive_int(pair.a(), &c));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_STREQ(s, "z");
    EXPECT_EQ(c, 3);
    free(s);
}

// With a limit set no write is larger than 65536 bytes; a packet socket shows each write.
TEST(Protocol, RateLimitedWritesAreAtMost65536Bytes) {
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        SocketPair pair(SOCK_SEQPACKET);
        if (buffered)
            io_buffer_connection(pair.a());
        // A limit so high that no write waits: the bucket holds far more than is sent.
        io_set_bwlimit(uint64_t{1} << 50);
        Bytes block(3 * 65536 + 1, 0x11);
        std::vector<size_t> pieces;
        std::thread reader([&] {
            std::vector<uint8_t> buffer(1 << 20);
            size_t total = 0;
            while (total < block.size() + 4) {
                ssize_t n = recv(pair.b(), buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    break;
                pieces.push_back(static_cast<size_t>(n));
                total += static_cast<size_t>(n);
            }
        });
        bool ok = send_n_data(pair.a(), block.data(), block.size()) && send_int(pair.a(), 1) &&
                  io_flush(pair.a());
        reader.join();
        io_set_bwlimit(0);
        EXPECT_TRUE(ok);
        EXPECT_EQ(pieces, (std::vector<size_t>{65536, 65536, 65536, 1, 4}));
    }
}

// The largest limits the command line accepts mean "practically unlimited": a pause of a
// couple of seconds refills more than 64 bits can count, and that must not turn into a
// debt that stalls the next write for as long as the pause.
TEST(Protocol, PauseUnderAHugeRateLimitDoesNotStallTheNextWrite) {
    struct Case {
        uint64_t limit; // bytes per second
        int pause_ms;   // long enough for pause x limit to pass 2^63
    };
    for (Case c :
         {Case{3000000000000000000, 3200}, Case{uint64_t{18014398509481983} * 1024, 600}}) {
        SCOPED_TRACE(c.limit);
        SocketPair pair(SOCK_STREAM);
        io_set_bwlimit(c.limit);
        ASSERT_TRUE(send_int(pair.a(), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        auto start = std::chrono::steady_clock::now();
        bool ok = send_int(pair.a(), 2);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        io_set_bwlimit(0);
        EXPECT_TRUE(ok);
        EXPECT_LT(seconds, 1.0);
    }
}

TEST(Protocol, DataRecords) {
    data_destroy(nullptr);
    Data *reserved = data_create_reserve(17);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->data, nullptr);
    EXPECT_EQ(reserved->size, 17u);
    data_destroy(reserved);
    Data *empty = data_create_empty(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);
    data_destroy(empty);
}

} // namespace

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A descriptor pair of either kind: ends[0] is read by the code under test or fed by
// the peer, ends[1] the other way round.
struct Channel2 {
    int ends[2] = {-1, -1};
    explicit Channel2(bool socket) {
        int made = socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : pipe(ends);
        EXPECT_EQ(made, 0);
    }
    ~Channel2() {
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
    }
};

} // namespace

// A read or write that makes no progress for the timeout fails with the timeout
// message, on sockets and on pipes alike (the stdio mode and ssh talk through either).
TEST(Protocol, TimeoutEndsAStalledReadOrWrite) {
    for (bool socket : {true, false}) {
        for (bool reading : {true, false}) {
            SCOPED_TRACE(std::string(socket ? "socket " : "pipe ") + (reading ? "read" : "write"));
            Channel2 channel(socket);
            io_set_timeout(1);
            testing::internal::CaptureStderr();
            auto start = std::chrono::steady_clock::now();
            bool ok;
            if (reading) {
                int value = 0;
                ok = receive_int(channel.ends[0], &value);
            } else {
                // Far more than the channel holds; nobody reads the other end.
                Bytes block(8 << 20, 0x5a);
                ok = send_n_data(channel.ends[1], block.data(), block.size());
            }
            double elapsed = seconds_since(start);
            std::string err = testing::internal::GetCapturedStderr();
            io_set_timeout(0);
            EXPECT_FALSE(ok);
            EXPECT_GE(elapsed, 0.9);
            EXPECT_LT(elapsed, 4.0);
            std::string expected = reading ? "Connection timed out: the peer sent nothing for 1 "
                                             "seconds (see --timeout)"
                                           : "Connection timed out: the peer accepted no data "
                                             "for 1 seconds (see --timeout)";
            EXPECT_NE(err.find(expected), std::string::npos) << err;
        }
    }
}

// Bytes that keep coming, however slowly, never time out; the handshake deadline ends
// a trickle that has not completed in time, and io_handshake_end lifts it.
TEST(Protocol, SlowProgressKeepsGoingButTheHandshakeHasADeadline) {
    for (bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "within the handshake" : "after the handshake");
        SocketPair pair(SOCK_STREAM);
        io_set_timeout(handshake ? 2 : 1);
        if (handshake)
            io_handshake_begin(pair.a(), false);
        std::thread trickle([&] {
            for (int i = 0; i < 8; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (!write_raw(pair.b(), "x", 1))
                    break;
            }
        });
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        uint8_t buffer[8];
        bool ok = receive_n_data(pair.a(), buffer, sizeof buffer);
        double elapsed = seconds_since(start);
        std::string err = testing::internal::GetCapturedStderr();
        io_handshake_end(pair.a());
        trickle.join();
        if (handshake) {
            EXPECT_FALSE(ok);
            EXPECT_NEAR(elapsed, 2.0, 0.7);
            EXPECT_NE(err.find("Connection timed out: the handshake did not complete within 2 "
                               "seconds (--timeout)"),
                      std::string::npos)
                << err;
            // After the handshake only the progress timeout applies.
            write_raw(pair.b(), "yz", 2);
            EXPECT_TRUE(receive_n_data(pair.a(), buffer, 2));
        } else {
            EXPECT_TRUE(ok) << err;
            EXPECT_GT(elapsed, 2.0);
        }
        io_set_timeout(0);
    }
}

// Below 64 KiB/s a rate-limited write carries at most one second's worth, so the peer
// never waits much longer than a second for the next bytes (and its timeout does not
// mistake a slow sender for a dead one).
TEST(Protocol, SlowRateLimitWritesAtMostOneSecondOfBytes) {
    SocketPair pair(SOCK_SEQPACKET);
    io_set_bwlimit(1000);
    Bytes block(2500, 0x22);
    std::vector<size_t> pieces;
    std::thread reader([&] {
        uint8_t buffer[65536];
        size_t total = 0;
        while (total < block.size()) {
            ssize_t n = recv(pair.b(), buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pieces.push_back(static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
    });
    bool ok = send_n_data(pair.a(), block.data(), block.size());
    reader.join();
    io_set_bwlimit(0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(pieces, (std::vector<size_t>{1000, 1000, 500}));
}
