// temporary: the one form of the names under which a receiver makes things beside their
// targets (file contents, links), the record of the names a process has made, and the
// removal of names whose process has ended.
//
// Form: "." + the target's name (at most TEMPORARY_BASE_MAX bytes of it) + ".corvane-tmp."
// + <pid> + "." + <start> + "." + 12 random characters [0-9a-z], for example
// ".report.pdf.corvane-tmp.4711.982345.k3j9x0ab2mzq". pid is the process that made it
// (decimal), start that process's start time in clock ticks after boot (the 22nd field
// of /proc/<pid>/stat; 0 where it is unknown).
//
// Whose it is: a name's process is gone when kill(pid, 0) fails with ESRCH, or when a
// live process has that pid but another start time than the name gives (the pid was
// reused). A process that runs with that pid and that start time, or whose start time
// cannot be read, is taken to be alive: its names are never removed. The rule relies on
// every server that writes into a tree running on this machine in one pid namespace (a
// server in another container or on another machine sharing the directory would see
// foreign pids as gone).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <sys/types.h>

// Longest part of the target's name kept in a temporary name, so that the whole name
// stays within NAME_MAX (255).
constexpr size_t TEMPORARY_BASE_MAX = 180;

// A fresh temporary name for the target named base in its directory, made by this
// process. May throw std::bad_alloc.
[[nodiscard]] std::string temporary_name(const std::string &base);

// Who made a temporary name.
struct TemporaryOwner {
    pid_t pid = 0;
    uint64_t start = 0;
};

// True when name has the form above; *owner then says whose it is.
[[nodiscard]] bool temporary_name_owner(const char *name, TemporaryOwner *owner);

// True when the process that made a name of owner has ended, by the rule above.
[[nodiscard]] bool temporary_owner_gone(const TemporaryOwner &owner);

// Removes the temporaries in the directory open as dir_fd whose process is gone, once per
// directory (by device and inode) in a session; a later call for a directory already
// swept costs one fstat. Removals are logged at debug level; nothing else is reported.
void temporary_sweep(int dir_fd);
// Starts a new session: every directory is swept again when next written into.
void temporary_sweep_forget();

// The record of the names this process is making or holds, so that a signal that ends it
// removes them first (temporary_remove_all). Making a name is bracketed:
//   int slot = temporary_claim(dir_fd, name);  // before the name is made
//   if (slot == TEMPORARY_STOPPING) fail;      // the process is ending: make nothing
//   make it; temporary_made(slot) when it was made, temporary_release(slot) otherwise
//   ... temporary_release(slot) once the name is gone (renamed or removed)
// dir_fd must stay open until the slot is released. A process holds at most
// TEMPORARY_SLOTS names in the record at once; a name beyond that is TEMPORARY_UNTRACKED
// (made, but only a later session's sweep removes it should the process end first).
constexpr int TEMPORARY_SLOTS = 512;
constexpr int TEMPORARY_UNTRACKED = -1;
constexpr int TEMPORARY_STOPPING = -2;
[[nodiscard]] int temporary_claim(int dir_fd, const char *name);
void temporary_made(int slot);
void temporary_release(int slot);

// Removes every recorded name and makes later claims answer TEMPORARY_STOPPING.
// Async-signal-safe, for the handlers of SIGTERM and SIGINT right before the process
// ends. A name that another thread is making at that moment is waited for (at most two
// seconds), so that it is removed once made.
void temporary_remove_all();

// How many fresh names temporary_make tries when it finds them taken.
constexpr int TEMPORARY_ATTEMPTS = 100;

// Makes something beside the target named base in the directory open as dir_fd under a
// fresh temporary name, recorded for removal on a signal: make() creates it under *name
// and returns true, or false with errno set. A name found taken (EEXIST) is replaced by
// another. True with *name and *slot (the record's slot, released by the caller once the
// name is gone) set; false with errno set (EINTR: the process is ending, nothing was
// made), *name empty and *slot -1.
template <typename Make>
[[nodiscard]] bool temporary_make(int dir_fd, const std::string &base, std::string *name, int *slot,
                                  Make make) {
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
        try {
            *name = temporary_name(base);
        } catch (const std::bad_alloc &) {
            name->clear();
            errno = ENOMEM;
            return false;
        }
        *slot = temporary_claim(dir_fd, name->c_str());
        if (*slot == TEMPORARY_STOPPING) {
            *slot = -1;
            name->clear();
            errno = EINTR;
            return false;
        }
        if (make()) {
            temporary_made(*slot);
            return true;
        }
        int error_number = errno;
        temporary_release(*slot);
        *slot = -1;
        name->clear();
        errno = error_number;
        if (errno != EEXIST)
            return false;
    }
    return false;
}
