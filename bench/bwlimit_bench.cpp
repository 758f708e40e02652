// bwlimit_bench: how closely --bwlimit holds from the first byte. The real programs copy
// one large file over loopback TCP through a counting relay; the relay's byte count is
// sampled every 5 ms from the first byte on.
//
//   bwlimit_bench [KB/s]       (default 2000)
//
// Rows, each a ratio to the limit (1.000 is exact):
//   first second: the bytes of the first second after the first byte;
//   worst 1 s window after the first second: the largest count of any later window;
//   first 10 s: the bytes of the first 10 s, divided by 10 s worth.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
    uint64_t limit_kb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    if (limit_kb == 0) {
        std::fprintf(stderr, "usage: bwlimit_bench [KB/s]\n");
        return 2;
    }
    const double limit = static_cast<double>(limit_kb) * 1024.0;
    corvane_test::TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    // 12 s worth of bytes: the transfer outlasts the 10 s measured.
    copy_test::write_pattern_file(ws.path("src/big"), static_cast<uint64_t>(limit * 12), 1);
    corvane_test::ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "bwlimit_bench: the server could not start\n");
        return 1;
    }
    corvane_test::TcpRelay relay(server.port(), false);
    if (relay.port() == 0) {
        std::fprintf(stderr, "bwlimit_bench: the relay could not listen\n");
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<double, uint64_t>> samples; // seconds since the first byte, bytes
    copy_test::CopyResult result;
    std::thread client([&] {
        result = copy_test::run_client({"--bwlimit", std::to_string(limit_kb), "--server-port",
                                        std::to_string(relay.port()), "src", ws.path("dst")},
                                       ws.root());
    });
    Clock::time_point begin = Clock::now();
    Clock::time_point first{};
    bool started = false;
    for (;;) {
        uint64_t bytes = relay.to_server();
        Clock::time_point now = Clock::now();
        if (!started && bytes > 0) {
            started = true;
            first = now;
        }
        if (started) {
            double t = std::chrono::duration<double>(now - first).count();
            samples.emplace_back(t, bytes);
            if (t > 10.5)
                break;
        } else if (now - begin > std::chrono::seconds(30)) {
            break; // no byte came: the copy's result says why
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.join();
    if (result.status != 0) {
        std::fprintf(stderr, "bwlimit_bench: the copy failed (%d): %s\n", result.status,
                     result.err.c_str());
        return 1;
    }
    // The count at time t: the last sample at or before t.
    auto bytes_at = [&](double t) {
        uint64_t bytes = 0;
        for (const auto &s : samples) {
            if (s.first > t)
                break;
            bytes = s.second;
        }
        return bytes;
    };
    double first_second = static_cast<double>(bytes_at(1.0)) / limit;
    double worst = 0;
    for (double start = 1.0; start + 1.0 <= 10.0; start += 0.05)
        worst =
            std::max(worst, static_cast<double>(bytes_at(start + 1.0) - bytes_at(start)) / limit);
    double ten_seconds = static_cast<double>(bytes_at(10.0)) / (limit * 10.0);
    std::printf("bwlimit %llu KB/s over loopback TCP, one file of %.1f MB\n",
                static_cast<unsigned long long>(limit_kb), limit * 12 / 1048576.0);
    std::printf("  first second:                          %.3f of the limit\n", first_second);
    std::printf("  worst 1 s window after the first:      %.3f of the limit\n", worst);
    std::printf("  first 10 s:                            %.3f of the limit\n", ten_seconds);
    return 0;
}
