// The wait before a content is read, and the look afterwards.
#include "shared/read_settle.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;

int64_t to_ns(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * NS_PER_SECOND + static_cast<int64_t>(t.tv_nsec);
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

int64_t read_settle_delay(const struct timespec &mtime, const struct timespec &now) {
    int64_t granularity = mtime.tv_nsec != 0 ? READ_SETTLE_FINE_NS : READ_SETTLE_COARSE_NS;
    // Times far from now (a file dated decades off) are not waited for either way; the
    // comparison stays clear of overflow.
    constexpr int64_t FAR = int64_t{1} << 40;
    int64_t mtime_s = static_cast<int64_t>(mtime.tv_sec);
    int64_t now_s = static_cast<int64_t>(now.tv_sec);
    if (mtime_s < now_s - FAR || mtime_s > now_s + FAR)
        return 0;
    int64_t delay = to_ns(mtime) + granularity - to_ns(now);
    // A time in the future beyond the granularity: the clock of whoever set it differs
    // from ours, and no wait makes a later change show.
    if (delay <= 0 || delay > 2 * granularity)
        return 0;
    return delay;
}

bool read_settle_wait(int fd, ReadSettled *settled) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    int64_t delay = read_settle_delay(st.st_mtim, now);
    if (delay > 0) {
        int64_t until = to_ns(now) + delay;
        struct timespec target {};
        target.tv_sec = static_cast<time_t>(until / NS_PER_SECOND);
        target.tv_nsec = static_cast<long>(until % NS_PER_SECOND);
        // An absolute time: a signal only repeats the same wait.
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &target, nullptr) == EINTR) {
        }
        // The file as it is now, after the wait, is the one that is read.
        if (fstat(fd, &st) != 0)
            return false;
    }
    settled->fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    settled->before = st;
    return settled->fd.ok();
}

bool read_settle_unchanged(const ReadSettled &settled) {
    struct stat now;
    const struct stat &before = settled.before;
    return settled.fd.ok() && fstat(settled.fd.get(), &now) == 0 && now.st_size == before.st_size &&
           same_time(now.st_mtim, before.st_mtim) && same_time(now.st_ctim, before.st_ctim);
}
