// Temporary names: their form, the record a signal handler empties, and the sweep of
// names whose process has ended.
#include "shared/temporary.h"

#include "shared/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *MARKER = ".corvane-tmp.";
constexpr size_t MARKER_LENGTH = 13;
constexpr size_t RANDOM_LENGTH = 12;
constexpr const char *DIGITS36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// The start time of process pid in clock ticks after boot, from /proc; false when it
// cannot be read.
bool process_start(pid_t pid, uint64_t *start) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The name in field 2 is in parentheses and may hold anything: count from after it.
    const char *at = std::strrchr(text, ')');
    if (!at)
        return false;
    at++;
    for (int field = 3; field < 22; field++) {
        at = std::strchr(at + 1, ' ');
        if (!at)
            return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(at + 1, &end, 10);
    if (errno != 0 || end == at + 1)
        return false;
    *start = value;
    return true;
}

// This process: its pid and start time, read again after a fork.
TemporaryOwner self() {
    static std::atomic<pid_t> known_pid{0};
    static std::atomic<uint64_t> known_start{0};
    pid_t pid = getpid();
    if (known_pid.load(std::memory_order_acquire) != pid) {
        uint64_t start = 0;
        if (!process_start(pid, &start))
            start = 0;
        known_start.store(start, std::memory_order_relaxed);
        known_pid.store(pid, std::memory_order_release);
    }
    return TemporaryOwner{pid, known_start.load(std::memory_order_relaxed)};
}

std::string random_part() {
    unsigned long long v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        // No entropy to be had: a counter and the clock. A name that collides anyway is
        // only retried, since temporary names are made exclusively.
        static std::atomic<unsigned> counter{0};
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (static_cast<unsigned long long>(counter.fetch_add(1)) << 40) ^
            static_cast<unsigned long long>(ts.tv_nsec) ^
            (static_cast<unsigned long long>(ts.tv_sec) << 20);
    }
    std::string out;
    for (size_t i = 0; i < RANDOM_LENGTH; i++) {
        out.push_back(DIGITS36[v % 36]);
        v /= 36;
    }
    return out;
}

// Reads decimal digits from text up to stop; false when there are none, others, or too
// many.
bool read_decimal(const char **text, char stop, uint64_t *value) {
    const char *at = *text;
    uint64_t v = 0;
    size_t digits = 0;
    for (; *at >= '0' && *at <= '9'; at++, digits++) {
        if (digits == 19)
            return false;
        v = v * 10 + static_cast<uint64_t>(*at - '0');
    }
    if (digits == 0 || *at != stop)
        return false;
    *value = v;
    *text = at;
    return true;
}

// The record of names. A slot is FREE, FILLING (being claimed: its name will not be made
// once the process is stopping), MAKING (the name is being made) or MADE.
enum SlotState : int { FREE, FILLING, MAKING, MADE };
struct Slot {
    std::atomic<int> state{FREE};
    int dir_fd = -1;
    pid_t tid = 0; // the thread that makes the name
    char name[NAME_MAX + 1] = {};
};
Slot g_slots[TEMPORARY_SLOTS];
std::atomic<bool> g_stopping{false};

// The directories swept in this session, by device and inode: a table in which a later
// directory may take an earlier one's place (which then is swept again, at worst).
struct SweptDirectories {
    static constexpr size_t SIZE = 4096;
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        bool used = false;
    };
    std::mutex mutex;
    pid_t pid = 0; // the process the table belongs to: a forked child starts anew
    Entry entries[SIZE];
};
SweptDirectories g_swept;

// True when the directory (dev, ino) is swept for the first time in this session; it is
// then recorded as swept.
bool first_visit(dev_t dev, ino_t ino) {
    size_t index = (static_cast<size_t>(ino) * 0x9e3779b97f4a7c15ull ^ static_cast<size_t>(dev)) %
                   SweptDirectories::SIZE;
    std::lock_guard<std::mutex> lock(g_swept.mutex);
    pid_t pid = getpid();
    if (g_swept.pid != pid) {
        for (auto &entry : g_swept.entries)
            entry.used = false;
        g_swept.pid = pid;
    }
    SweptDirectories::Entry &entry = g_swept.entries[index];
    if (entry.used && entry.dev == dev && entry.ino == ino)
        return false;
    entry = SweptDirectories::Entry{dev, ino, true};
    return true;
}

} // namespace

std::string temporary_name(const std::string &base) {
    TemporaryOwner owner = self();
    // Built by appending: gcc 12 mistakes "literal" + std::string for overlapping copies
    // (-Wrestrict) in optimised builds.
    std::string name(1, '.');
    name.append(base, 0, TEMPORARY_BASE_MAX);
    name += MARKER;
    name += std::to_string(owner.pid);
    name += '.';
    name += std::to_string(owner.start);
    name += '.';
    name += random_part();
    return name;
}

bool temporary_name_owner(const char *name, TemporaryOwner *owner) {
    if (!name || name[0] != '.')
        return false;
    // The last marker: the target's name may hold the marker itself.
    const char *marker = nullptr;
    for (const char *at = std::strstr(name + 1, MARKER); at; at = std::strstr(at + 1, MARKER))
        marker = at;
    if (!marker)
        return false;
    const char *at = marker + MARKER_LENGTH;
    uint64_t pid = 0, start = 0;
    if (!read_decimal(&at, '.', &pid) || pid == 0 || pid > INT_MAX)
        return false;
    at++;
    if (!read_decimal(&at, '.', &start))
        return false;
    at++;
    if (std::strlen(at) != RANDOM_LENGTH || std::strspn(at, DIGITS36) != RANDOM_LENGTH)
        return false;
    owner->pid = static_cast<pid_t>(pid);
    owner->start = start;
    return true;
}

bool temporary_owner_gone(const TemporaryOwner &owner) {
    if (owner.pid <= 0)
        return false;
    if (kill(owner.pid, 0) != 0 && errno == ESRCH)
        return true;
    // A process with that pid runs (or may: EPERM): another one only when its start time
    // is known on both sides and differs.
    uint64_t start = 0;
    return owner.start != 0 && process_start(owner.pid, &start) && start != owner.start;
}

void temporary_sweep(int dir_fd) {
    struct stat st;
    if (dir_fd < 0 || fstat(dir_fd, &st) != 0 || !first_visit(st.st_dev, st.st_ino))
        return;
    int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return;
    DIR *dir = fdopendir(list_fd);
    if (!dir) {
        close(list_fd);
        return;
    }
    const TemporaryOwner me = self();
    while (const struct dirent *entry = readdir(dir)) {
        TemporaryOwner owner;
        if (!temporary_name_owner(entry->d_name, &owner))
            continue;
        if (owner.pid == me.pid && owner.start == me.start)
            continue; // this process's own, being made or filled
        if (temporary_owner_gone(owner) && unlinkat(dir_fd, entry->d_name, 0) == 0)
            log_message(LOG_LEVEL_DEBUG, "Removed %s, left behind by process %d that has ended",
                        entry->d_name, static_cast<int>(owner.pid));
    }
    closedir(dir);
}

void temporary_sweep_forget() {
    std::lock_guard<std::mutex> lock(g_swept.mutex);
    for (auto &entry : g_swept.entries)
        entry.used = false;
}

int temporary_claim(int dir_fd, const char *name) {
    size_t length = std::strlen(name);
    if (length > NAME_MAX)
        return g_stopping.load() ? TEMPORARY_STOPPING : TEMPORARY_UNTRACKED;
    for (Slot &slot : g_slots) {
        int expected = FREE;
        if (!slot.state.compare_exchange_strong(expected, FILLING))
            continue;
        slot.dir_fd = dir_fd;
        slot.tid = gettid();
        std::memcpy(slot.name, name, length + 1);
        // Either the handler sees MAKING (and waits for the name before removing it) or
        // this thread sees it stopping (and makes nothing): both accesses are seq_cst.
        slot.state.store(MAKING);
        if (g_stopping.load()) {
            slot.state.store(FREE);
            return TEMPORARY_STOPPING;
        }
        return static_cast<int>(&slot - g_slots);
    }
    return g_stopping.load() ? TEMPORARY_STOPPING : TEMPORARY_UNTRACKED;
}

void temporary_made(int slot) {
    if (slot >= 0 && slot < TEMPORARY_SLOTS)
        g_slots[slot].state.store(MADE);
}

void temporary_release(int slot) {
    if (slot >= 0 && slot < TEMPORARY_SLOTS)
        g_slots[slot].state.store(FREE);
}

void temporary_remove_all() {
    g_stopping.store(true);
    const pid_t me = gettid();
    // Two seconds in all for names other threads are making right now.
    long wait_left_ms = 2000;
    for (Slot &slot : g_slots) {
        int state = slot.state.load();
        while (state == MAKING && slot.tid != me && wait_left_ms > 0) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
            wait_left_ms--;
            state = slot.state.load();
        }
        // MAKING on this very thread: the interrupted call may have made the name or not.
        if (state == MAKING || state == MADE)
            (void)unlinkat(slot.dir_fd, slot.name, 0);
    }
}
