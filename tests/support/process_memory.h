// process_memory: what /proc says about the memory of the programs a test or bench
// started: a process's peak resident memory and the children of a process (a listener's
// connection processes).
#pragma once

#include <sys/types.h>
#include <vector>

namespace corvane_test {

// The peak resident memory (VmHWM) of pid in KiB, or -1 when it cannot be read (the
// process has ended).
[[nodiscard]] long vm_hwm_kib(pid_t pid);

// The live processes whose parent is parent.
[[nodiscard]] std::vector<pid_t> children_of(pid_t parent);

} // namespace corvane_test
