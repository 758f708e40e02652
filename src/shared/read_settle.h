// read_settle: makes the content a sender reads unable to hide a later change that keeps
// the same modification time. A file modified within the timestamp granularity of the
// moment it is read could be changed again after the read and keep that time; the
// receiver, which compares times, would then take its copy of the earlier content for
// unchanged. read_settle_wait waits that granularity out before the read (any change
// after it then gets a later time), and read_settle_unchanged tells afterwards whether
// the file changed while it was read.
//
// Granularity, judged from the file's own time, conservatively: a time with nanoseconds
// comes from a file system that keeps them, whose clock advances in ticks of a few
// milliseconds (one scheduler tick, 10 ms at most); READ_SETTLE_FINE_NS covers that tick
// and leaves a later version at least 20 ms younger, more than the 10 ms step of a
// receiver that keeps less than nanoseconds (exFAT). A time of whole seconds may come
// from one that keeps only seconds (FAT keeps two): READ_SETTLE_COARSE_NS. A time further in the
// future than the granularity is not waited for (no wait of that length could help).
#pragma once

#include "shared/utils.h"

#include <cstdint>
#include <sys/stat.h>

// Granularities waited out, in nanoseconds.
constexpr int64_t READ_SETTLE_FINE_NS = 30 * 1000 * 1000;
constexpr int64_t READ_SETTLE_COARSE_NS = 2 * int64_t{1000000000};

// The file as it was right before its content was read, and a descriptor of it of its
// own (the reader may close the one it was given, as loading a content does).
struct ReadSettled {
    UniqueFd fd;
    struct stat before {};
};

// How long (nanoseconds, 0: none) a file modified at mtime must still wait at the
// real-time moment now before it may be read.
[[nodiscard]] int64_t read_settle_delay(const struct timespec &mtime, const struct timespec &now);

// Waits until the modification time of the open file fd lies beyond the granularity of
// the moment it is read, then records what fstat says of it (and a duplicate of fd) in
// *settled. False when fd cannot be looked at or duplicated (the caller then reads
// without the look afterwards).
[[nodiscard]] bool read_settle_wait(int fd, ReadSettled *settled);

// True when the file still has the size, modification and status-change times that
// read_settle_wait recorded (false when they differ, or fstat fails).
[[nodiscard]] bool read_settle_unchanged(const ReadSettled &settled);
