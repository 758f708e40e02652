// Saves that fail or are cut short on the receiver: a delta whose rebuilt file cannot be
// written is a failed save like any other, and connection processes that are killed
// leave no temporary file that outlives them.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::ProgramResult;
using corvane_test::ServerProcess;
using corvane_test::TempTree;

// Runs corvane with args, then "--server-port <port> src <dst>", in cwd.
ProgramResult run_client(const std::string &cwd, int port, std::vector<std::string> args,
                         const std::string &dst) {
    args.insert(args.begin(), CORVANE_BIN);
    args.insert(args.end(), {"--server-port", std::to_string(port), "src", dst});
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    options.timeout_seconds = 120;
    return corvane_test::run_program(args, options);
}

// A delta whose rebuild passes the server's file size limit cannot be saved. The files
// after it in the walk (beneath sub/, which a breadth-first walk reaches later) are
// saved, the old copy stays as it was, and FINISHED is answered ERROR: in both receive
// loops, with single checks (a 1.2.0 server) and with batched ones.
TEST(FailedDelta, TheSessionGoesOnAndTheOldCopyStays) {
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "prlimit is not installed";
    struct Case {
        const char *name;
        bool threads;
        const char *protocol; // served by the limited server; null: the newest
    };
    const Case cases[] = {
        {"batched checks", false, nullptr},
        {"batched checks, -m", true, nullptr},
        {"single checks (1.2.0)", false, "1.2.0"},
        {"single checks (1.2.0), -m", true, "1.2.0"},
    };
    constexpr uint64_t big_size = 1 << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        ASSERT_EQ(0, mkdir(ws.path("src").c_str(), 0755));
        ASSERT_EQ(0, mkdir(ws.path("src/sub").c_str(), 0755));
        copy_test::write_pattern_file(ws.path("src/big.bin"), big_size, 1);
        for (int i = 0; i < 5; i++)
            copy_test::write_text(ws.path("src/sub/f" + std::to_string(i)), "first");
        std::vector<std::string> args = {"--incremental", "--delta"};
        if (c.threads)
            args.push_back("-m");
        {
            ServerProcess plain;
            ASSERT_TRUE(plain.start({"-v"})) << plain.log();
            ProgramResult first = run_client(ws.root(), plain.port(), args, ws.path("dst"));
            ASSERT_EQ(0, first.exit_status) << first.err << plain.log();
        }
        const std::string old_copy = copy_test::read_text(ws.path("dst/src/big.bin"));

        // A few changed bytes in the big file make it a delta; the small files change too.
        copy_test::write_pattern_file(ws.path("src/big.bin"), big_size, 1);
        {
            std::string changed = copy_test::read_text(ws.path("src/big.bin"));
            changed[big_size - 10] ^= 0x5a;
            copy_test::write_text(ws.path("src/big.bin"), changed);
        }
        for (int i = 0; i < 5; i++)
            copy_test::write_text(ws.path("src/sub/f" + std::to_string(i)), "second!");

        std::vector<std::string> server_args = {"--fsize=" + std::to_string(big_size / 2), "--",
                                                corvane_test::server_binary(), "-v"};
        if (c.protocol)
            server_args.insert(server_args.end(), {"--protocol", c.protocol});
        ServerProcess limited;
        ASSERT_TRUE(limited.start(server_args, 0, "/usr/bin/prlimit")) << limited.log();
        ProgramResult second = run_client(ws.root(), limited.port(), args, ws.path("dst"));
        limited.stop();
        std::string log = limited.log();
        EXPECT_EQ(255, second.exit_status) << second.err << log;
        EXPECT_NE(std::string::npos, second.err.find("the receiver could not store some files"))
            << second.err;
        EXPECT_NE(std::string::npos, log.find("Could not save src/big.bin")) << log;
        EXPECT_NE(std::string::npos, log.find("1 failed")) << log;
        EXPECT_EQ(old_copy, copy_test::read_text(ws.path("dst/src/big.bin")));
        for (int i = 0; i < 5; i++)
            EXPECT_EQ("second!", copy_test::read_text(ws.path("dst/src/sub/f" + std::to_string(i))))
                << i;
        // Nothing of the failed rebuild is left beside its target.
        EXPECT_EQ(
            (std::vector<std::string>{"big.bin", "sub/f0", "sub/f1", "sub/f2", "sub/f3", "sub/f4"}),
            copy_test::list_files(ws.path("dst/src")));
    }
}

} // namespace
