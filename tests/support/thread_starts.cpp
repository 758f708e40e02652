// Replaces the programs' pipeline_thread_may_start (a weak definition) in the tests
// that link this file.
#include "support/thread_starts.h"

#include "shared/multiprocessing.h"

#include <atomic>

namespace {
std::atomic<int> g_thread_starts_left{-1}; // starts fail once it reaches 0
} // namespace

bool pipeline_thread_may_start() {
    int left = g_thread_starts_left.load();
    if (left == 0)
        return false;
    if (left > 0)
        g_thread_starts_left.store(left - 1);
    return true;
}

void pipeline_thread_fail_after(int starts) { g_thread_starts_left.store(starts); }
