// Large files copied with -c by the real programs over a counting relay: a file that
// does not compress travels as the frame of raw blocks zstd would make of it (its size
// plus a few bytes per 128 KiB), one that compresses as a frame made by the workers, and
// either way every byte arrives.
#include "support/client_mode.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using corvane_test::TempTree;

std::string noise(size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto &c : out)
        c = static_cast<char>(rng());
    return out;
}

std::string text(size_t size) {
    std::string out;
    for (int line = 0; out.size() < size; line++)
        out += "#define CORVANE_VALUE_" + std::to_string(line % 5000) + " (" +
               std::to_string(line * 7 % 1000) + ")\n";
    out.resize(size);
    return out;
}

// Bytes the client sends for one copy of src with the given options.
uint64_t copy_through_relay(const TempTree &ws, const std::vector<std::string> &opts,
                            std::string *log) {
    corvane_test::ServerProcess server;
    if (!server.start())
        return 0;
    corvane_test::TcpRelay relay(server.port(), false);
    std::vector<std::string> args = {CORVANE_BIN, "--server-port", std::to_string(relay.port()),
                                     "--save-to-disk"};
    corvane_test::ProgramOptions options;
    options.cwd = ws.root();
    corvane_test::ProgramResult r = corvane_test::run_program(
        corvane_test::client_command(args, opts, "src", ws.path("dst")), options);
    EXPECT_EQ(0, r.exit_status) << r.err << "\nserver log:\n" << server.log();
    EXPECT_TRUE(relay.wait_done(1));
    *log = server.log();
    return relay.to_server();
}

TEST(CompressedStream, NoiseTravelsRawAndTextCompressedEachWhole) {
    struct Case {
        const char *name;
        std::string content;
        double max_wire; // bytes on the wire per byte of the file, at most
        double min_wire;
    };
    const size_t size = (size_t{6} << 20) + 11;
    std::string mixed = noise(size, 2);
    std::string middle = text(size / 3);
    mixed.replace(size / 3, middle.size(), middle);
    const Case cases[] = {
        // The raw frame: its 3-byte block headers cost 1/43690 of the size.
        {"noise", noise(size, 1), 1.0001, 1.0},
        {"text", text(size), 0.05, 0.0},
        {"noise around text", mixed, 0.75, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
        ASSERT_TRUE(file_test::write_file(ws.path("src/big.bin"), c.content));
        std::string log;
        uint64_t wire = copy_through_relay(ws, {"-c", "3"}, &log);
        EXPECT_TRUE(file_test::read_file(ws.path("dst/src/big.bin")) == c.content) << log;
        EXPECT_LE(wire, static_cast<uint64_t>(c.max_wire * static_cast<double>(size)) + 4096);
        EXPECT_GE(wire, static_cast<uint64_t>(c.min_wire * static_cast<double>(size)));
    }
}

} // namespace
