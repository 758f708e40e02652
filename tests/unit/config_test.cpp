// The session settings: defaults, the handshake bytes in both directions, the version
// check, and the SSH destination rule.
#include "shared/config.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using corvane_test::SocketPair;
using file_test::hex;
using file_test::read_exact;
using file_test::write_raw;

// The 89 bytes of a client with version 1.2.0, /a, /b and the defaults of the example.
const Bytes kHandshake = hex("05 00 00 00 00 00 00 00 31 2e 32 2e 30"
                             " 02 00 00 00 00 00 00 00 2f 61"
                             " 02 00 00 00 00 00 00 00 2f 62"
                             " 01 00 00 00"               // save_to_disk
                             " 00 00 00 00"               // use_multithreading
                             " 01 00 00 00"               // use_chunk_serialization
                             " 00 00 00 00"               // use_compression
                             " 01 00 00 00"               // use_metadata
                             " 03 00 00 00"               // compression_level
                             " 00 00 a0 00"               // chunk_size 10485760
                             " 00 00 00 00"               // use_sendfile
                             " 00 00 00 00"               // use_delete
                             " 00 00 00 00"               // use_incremental
                             " 00 00 00 00"               // use_delta
                             " 00 20 00 00"               // delta_block_size 8192
                             " 00 00 00 10 00 00 00 00"); // delta_max_file_size 2^28

// Gives config_create writable heap strings in place of literals; strdup memory is released with
// free.
char *dup_text(const char *s) { return strdup(s); }

// The values have to stay in step with kHandshake, which the send test compares byte for byte. The
// final 0 asks for the default chunk size, sent as 10485760.
ConfigPtr example_config() {
    return ConfigPtr(config_create(dup_text("1.2.0"), dup_text("/a"), dup_text("/b"), true, false,
                                   true, false, true, 3, false, 0));
}

// Covers both ways of choosing the chunk size: 0 yields the default, while 4096 is kept as given.
// The second config also shows that null texts are accepted at creation; sending is where they are
// refused.
TEST(Config, CreateFillsTheDefaults) {
    ConfigPtr c = example_config();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->chunk_size, 10485760u);
    EXPECT_EQ(c->ssh_port, 22);
    EXPECT_EQ(c->transport, TRANSPORT_TCP);
    EXPECT_EQ(c->delta_block_size, 8192u);
    EXPECT_EQ(c->delta_max_file_size, 268435456u);
    // The flags are joined with ||, so a single one that starts out true fails the expectation.
    EXPECT_FALSE(c->show_progress || c->dry_run || c->use_delete || c->use_incremental ||
                 c->use_delta || c->use_tls);
    EXPECT_EQ(c->ssh_destination, nullptr);
    ConfigPtr sized(config_create(nullptr, nullptr, nullptr, false, false, false, false, false, 0,
                                  false, 4096));
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->chunk_size, 4096u);
}

// Plays the server by hand on the other end of a socket pair and runs every answer twice, without
// and with buffering on the client's end.
TEST(Config, SendWritesTheDocumentedBytesThenWaitsForTheAnswer) {
    struct Case {
        const char *name;
        Status answer;
        bool accepted;
    };
    for (const Case &c :
         {Case{"OK accepts", STATUS_OK, true}, Case{"ERROR refuses", STATUS_ERROR, false},
          Case{"anything else refuses", 42, false}}) {
        SCOPED_TRACE(c.name);
        for (bool buffered : {false, true}) {
            SocketPair pair;
            // With buffers the peer sees the handshake only if config_send flushes before it waits
            // for the answer.
            if (buffered)
                io_buffer_connection(pair.a());
            ConfigPtr config = example_config();
            Bytes seen;
            // The peer needs a thread of its own because config_send does not return until the
            // answer has arrived.
            std::thread server([&] {
                seen = read_exact(pair.b(), kHandshake.size());
                // Nothing beyond the handshake is written before the answer.
                Bytes extra = read_exact(pair.b(), 1, 100);
                EXPECT_TRUE(extra.empty());
                Bytes answer(4);
                // The status travels as its four raw bytes in host order, so 42 goes out as 2a 00
                // 00 00 on a little-endian machine.
                std::memcpy(answer.data(), &c.answer, 4);
                EXPECT_TRUE(write_raw(pair.b(), answer));
            });
            testing::internal::CaptureStderr();
            bool ok = config_send(pair.a(), config.get());
            std::string log = testing::internal::GetCapturedStderr();
            // The join has to come before seen is read, since the other thread fills it.
            server.join();
            EXPECT_EQ(seen, kHandshake);
            EXPECT_EQ(ok, c.accepted);
            // Comparing two truth values checks both directions: the error line is there when the
            // answer refuses and absent when it accepts.
            EXPECT_EQ(log.find("[ERROR]: Error transmitting config") != std::string::npos,
                      !c.accepted)
                << log;
        }
    }
}

TEST(Config, SendWithATextUnsetWritesNothingAndFails) {
    struct Case {
        const char *name;
        // A pointer to member, so that one loop body can clear a different text of Config in each
        // case.
        char *Config::*member;
        const char *message;
    };
    for (const Case &c :
         {Case{"version", &Config::version, "the protocol version is not set"},
          Case{"send_directory", &Config::send_directory, "the source directory is not set"},
          Case{"receive_root_directory", &Config::receive_root_directory,
               "the destination directory is not set"}}) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        io_buffer_connection(pair.a());
        ConfigPtr config = example_config();
        // The text is freed before the pointer is cleared, as nothing else would still hold it;
        // the null then keeps the config's own cleanup from freeing it again.
        std::free(config.get()->*c.member);
        config.get()->*c.member = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(config_send(pair.a(), config.get()));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        io_release(pair.a());
        // Closing the write side lets the peer's read finish at the end of the stream instead of
        // waiting for its timeout.
        shutdown(pair.a(), SHUT_WR);
        // The peer sees the end of the stream and not one byte of a handshake.
        EXPECT_TRUE(read_exact(pair.b(), 1, 1000).empty());
    }
}

// Uses values whose bytes all differ or that do not fit the field, to pin down width and byte
// order. The offsets follow from kHandshake: the three texts take 13 + 10 + 10 bytes, so the flags
// start at 33, compression_level is at 53, chunk_size at 57, delta_block_size at 77 and
// delta_max_file_size at 81.
TEST(Config, SendCarriesTheLowBitsAndTheRawMaximum) {
    SocketPair pair;
    ConfigPtr config = example_config();
    // Only the low 32 bits fit the field: 0x34567890 is sent as 90 78 56 34, and the leading 0x12
    // is lost.
    config->chunk_size = 0x1234567890ull;
    config->delta_block_size = 0xfffffffeu;
    config->delta_max_file_size = 0x0102030405060708ull;
    // In two's complement -5 is 0xfffffffb, hence fb ff ff ff on the wire.
    config->compression_level = -5;
    std::thread server([&] {
        Bytes got = read_exact(pair.b(), kHandshake.size());
        // A short read has to stop here, because the slices below reach up to byte 89.
        ASSERT_EQ(got.size(), kHandshake.size());
        EXPECT_EQ(Bytes(got.begin() + 53, got.begin() + 57), hex("fb ff ff ff"));
        EXPECT_EQ(Bytes(got.begin() + 57, got.begin() + 61), hex("90 78 56 34"));
        EXPECT_EQ(Bytes(got.begin() + 77, got.begin() + 81), hex("fe ff ff ff"));
        EXPECT_EQ(Bytes(got.begin() + 81, got.end()), hex("08 07 06 05 04 03 02 01"));
        EXPECT_TRUE(write_raw(pair.b(), hex("00 00 00 00")));
    });
    EXPECT_TRUE(config_send(pair.a(), config.get()));
    server.join();
}

// Needs no second thread: the whole handshake is written into the socket before config_receive
// starts, and the four bytes of the answer wait there until they are read.
TEST(Config, ReceiveReadsTheSettingsAndAnswersOk) {
    SocketPair pair;
    Bytes wire = kHandshake;
    // Byte 45 is the low byte of use_compression (33 + 3 * 4). Any nonzero int has to arrive as
    // true, not just 1.
    wire[45] = 7;                                  // use_compression sent as 7
    std::memcpy(&wire[57], "\xff\xff\xff\xff", 4); // chunk_size -1
    ASSERT_TRUE(write_raw(pair.b(), wire));
    ConfigPtr c(config_receive(pair.a()));
    ASSERT_TRUE(c);
    EXPECT_EQ(read_exact(pair.b(), 4), hex("00 00 00 00"));
    EXPECT_STREQ(c->version, "1.2.0");
    EXPECT_STREQ(c->send_directory, "/a");
    EXPECT_STREQ(c->receive_root_directory, "/b");
    EXPECT_TRUE(c->save_to_disk);
    EXPECT_FALSE(c->use_multithreading);
    EXPECT_TRUE(c->use_chunk_serialization);
    EXPECT_TRUE(c->use_compression);
    EXPECT_TRUE(c->use_metadata);
    EXPECT_EQ(c->compression_level, 3);
    EXPECT_EQ(c->chunk_size, UINT64_MAX); // widened with its sign
    EXPECT_FALSE(c->use_sendfile || c->use_delete || c->use_incremental || c->use_delta);
    EXPECT_EQ(c->delta_block_size, 8192u);
    EXPECT_EQ(c->delta_max_file_size, 268435456u);
    // What never travels keeps the server's values.
    EXPECT_FALSE(c->show_progress || c->dry_run || c->use_tls);
    EXPECT_EQ(c->exclude_patterns, nullptr);
    EXPECT_EQ(c->include_patterns, nullptr);
    EXPECT_EQ(c->ssh_destination, nullptr);
    EXPECT_EQ(c->transport, TRANSPORT_TCP);
    EXPECT_EQ(c->max_size + c->min_size, 0u);
}

// Runs both real ends against each other, so a field that one side writes and the other reads
// differently shows up even where the fixed bytes above do not cover it.
TEST(Config, SendAndReceiveAgree) {
    SocketPair pair;
    io_buffer_connection(pair.a());
    io_buffer_connection(pair.b());
    ConfigPtr sent = example_config();
    // All four are off by default, so finding them on at the receiver proves that they travelled.
    sent->use_delete = sent->use_incremental = sent->use_delta = sent->use_sendfile = true;
    sent->delta_block_size = 1024;
    // 2^40 does not fit in 32 bits; a field cut to that width would arrive as 0.
    sent->delta_max_file_size = uint64_t{1} << 40;
    ConfigPtr received;
    std::thread server([&] {
        received.reset(config_receive(pair.b()));
        // The answer waits in the buffer until the connection reads again or is flushed.
        EXPECT_TRUE(io_flush(pair.b()));
    });
    EXPECT_TRUE(config_send(pair.a(), sent.get()));
    server.join();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->use_delete && received->use_incremental && received->use_delta &&
                received->use_sendfile);
    EXPECT_EQ(received->delta_block_size, 1024u);
    EXPECT_EQ(received->delta_max_file_size, uint64_t{1} << 40);
}

// Only the length 5 and the text "1.1.0" are sent, and the peer's end stays open. A receiver that
// went on to the directories would wait for bytes that do not come, so the refusal has to follow
// from the version alone.
TEST(Config, OtherVersionIsRefusedBeforeTheRestIsRead) {
    SocketPair pair;
    ASSERT_TRUE(write_raw(pair.b(), hex("05 00 00 00 00 00 00 00 31 2e 31 2e 30")));
    testing::internal::CaptureStderr();
    Config *c = config_receive(pair.a());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(err, "Protocol version mismatch: client=1.1.0, server=1.2.0\n");
    EXPECT_EQ(read_exact(pair.b(), 4), hex("01 00 00 00"));
}

// A handshake that ends early gets no answer and no record.
TEST(Config, EveryTruncatedHandshakeFails) {
    // Runs from 0 to 88 bytes, leaving out the complete handshake. The cuts fall inside lengths,
    // texts and numbers as well as between them; at 13, for example, the version is whole and
    // matches but no directory follows.
    for (size_t n = 0; n < kHandshake.size(); ++n) {
        SCOPED_TRACE(n);
        SocketPair pair;
        ASSERT_TRUE(write_raw(pair.b(), Bytes(kHandshake.begin(), kHandshake.begin() + n)));
        // Without this the receiver would wait for the missing bytes instead of seeing the end of
        // the stream.
        shutdown(pair.b(), SHUT_WR);
        testing::internal::CaptureStderr();
        Config *c = config_receive(pair.a());
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(c, nullptr);
        // A timeout of 0 is enough, since config_receive has returned and an answer it had written
        // would already be in the socket.
        EXPECT_TRUE(read_exact(pair.b(), 1, 0).empty());
    }
}

// A destination is remote when a colon follows at least one character and no slash comes before
// it. So "a/b:c" and "./a:b" are local paths, ":x" has no host, and "host:" counts although its
// path is empty.
TEST(Config, RemoteDestinations) {
    const struct {
        const char *text;
        bool remote;
    } cases[] = {
        {nullptr, false},
        {"host:/srv/data", true},
        {"user@host:/srv/data", true},
        {"a:b", true},
        {"host:", true},
        {"/local/path", false},
        {"./a:b", false},
        {"a/b:c", false},
        {":x", false},
        {"plain", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_remote_dest(c.text), c.remote) << (c.text ? c.text : "(null)");
}

// The split is at the first colon: "host:a:b" leaves "a:b" as the root. ssh_destination keeps the
// full text, host and path together, while a local path leaves the transport, the root and the
// null destination as they were.
TEST(Config, ParseSshDestSplitsRemoteDestinations) {
    const struct {
        const char *root;
        TransportType transport;
        const char *destination; // null: unchanged
        const char *new_root;
    } cases[] = {
        {"user@host:/srv/data", TRANSPORT_SSH, "user@host:/srv/data", "/srv/data"},
        {"host:", TRANSPORT_SSH, "host:", ""},
        {"host:a:b", TRANSPORT_SSH, "host:a:b", "a:b"},
        {"/local/dir", TRANSPORT_TCP, nullptr, "/local/dir"},
        {"./x:y", TRANSPORT_TCP, nullptr, "./x:y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root);
        ConfigPtr config(config_create(dup_text("1.2.0"), dup_text("/src"), dup_text(c.root), false,
                                       false, false, false, false, 0, false, 0));
        ASSERT_TRUE(config);
        // Works on the config in place, which is why each case builds a fresh one.
        config_parse_ssh_dest(config.get());
        EXPECT_EQ(config->transport, c.transport);
        if (c.destination)
            EXPECT_STREQ(config->ssh_destination, c.destination);
        else
            EXPECT_EQ(config->ssh_destination, nullptr);
        EXPECT_STREQ(config->receive_root_directory, c.new_root);
    }
}

} // namespace
