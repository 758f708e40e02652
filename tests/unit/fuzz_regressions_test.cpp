// Faults and edge cases found by the fuzz targets (tests/fuzz), each kept as a named case
// with the input that showed it; the same inputs sit in the targets' corpora.
#include "shared/compression.h"
#include "shared/protocol.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <vector>

using file_test::hex;

namespace {

void ignore_signal(int) {}

// A blocking read on a connection that a signal interrupts (its handler installed without
// SA_RESTART, as libFuzzer's timeout alarm is) goes on reading: found as a manifest that
// was read whole but reported -1 once in a few thousand runs.
TEST(FuzzRegression, ReadInterruptedBySignalGoesOn) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the blocked read returns EINTR
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    corvane_test::SocketPair pair;
    const pthread_t reader = pthread_self();
    std::atomic<bool> done{false};
    std::thread peer([&] {
        // Interrupt the reader several times while it waits, then send the integer.
        for (int i = 0; i < 5 && !done; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_kill(reader, SIGUSR1);
        }
        const std::vector<uint8_t> bytes = hex("2a000000");
        EXPECT_TRUE(file_test::write_raw(pair.b(), bytes));
    });
    int value = 0;
    const bool ok = receive_int(pair.a(), &value);
    done = true;
    peer.join();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, 42);
}

// The content size in a frame header is a claim: a frame that declares 11862016 bytes
// and holds one empty last block decodes to what it holds, as zstd's streaming decoder
// sees it (the one-shot decoder refuses it). Corpus: decompress/declared-size-larger-
// than-content.
TEST(FuzzRegression, FrameDeclaringMoreThanItHolds) {
    std::vector<uint8_t> frame = hex("28b52ffd 80 00 0000b500 010000");
    Data input{frame.data(), frame.size()};
    DataPtr out(data_decompress(&input));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size, 0u);
}

} // namespace
