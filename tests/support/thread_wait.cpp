// Waiting until a thread of the test process blocks, by the kernel's view of it.
#include "support/thread_wait.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvane_test {

namespace {

// True when the thread sleeps in the futex system call: /proc shows the number of the
// call a blocked thread is in ("running" while it runs).
bool in_futex_wait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number) && number == SYS_futex;
}

std::vector<pid_t> threads_of_this_process() {
    std::vector<pid_t> tids;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return tids;
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            tids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    closedir(dir);
    return tids;
}

template <typename Found> bool poll_until(int timeout_ms, Found found) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (found())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

pid_t this_thread_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool wait_until_blocked(const std::atomic<pid_t> *tid, int timeout_ms) {
    return poll_until(timeout_ms, [tid] {
        pid_t t = tid->load();
        return t != 0 && in_futex_wait(t);
    });
}

pid_t wait_until_other_blocks(std::initializer_list<pid_t> except, int timeout_ms) {
    pid_t self = this_thread_tid();
    pid_t blocked = 0;
    poll_until(timeout_ms, [&] {
        for (pid_t t : threads_of_this_process()) {
            if (t == self || std::find(except.begin(), except.end(), t) != except.end())
                continue;
            if (in_futex_wait(t)) {
                blocked = t;
                return true;
            }
        }
        return false;
    });
    return blocked;
}

} // namespace corvane_test
