// thread_wait: waiting for the event "this thread now blocks", for tests that check that
// a call blocks (a consumer on an empty queue, a producer on a full one, a pipeline
// thread that must hold back) without sleeping and hoping the other thread got there.
//
//   std::atomic<pid_t> tid{0};
//   std::thread consumer([&] { tid = corvane_test::this_thread_tid(); take(); });
//   ASSERT_TRUE(corvane_test::wait_until_blocked(&tid));   // it waits inside take()
#pragma once

#include <atomic>
#include <initializer_list>
#include <sys/types.h>

namespace corvane_test {

// The kernel's id of the calling thread.
pid_t this_thread_tid();

// True once the thread *tid names (0: not known yet) sleeps in a futex wait, that is on
// a mutex or a condition variable; false when that does not happen within timeout_ms.
bool wait_until_blocked(const std::atomic<pid_t> *tid, int timeout_ms = 20000);

// The id of a thread of this process, other than the calling one and those in except,
// once it sleeps in a futex wait; 0 when none does within timeout_ms.
pid_t wait_until_other_blocks(std::initializer_list<pid_t> except, int timeout_ms = 20000);

} // namespace corvane_test
