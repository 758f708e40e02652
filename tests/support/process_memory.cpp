// Reads peak resident memory and parent links from /proc.
#include "support/process_memory.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane_test {

long vm_hwm_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    while (dirent *entry = proc ? readdir(proc) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat_file, line);
        // The command name in parentheses may hold spaces: the fields after it follow
        // the last ')'.
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 > line.size())
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            out.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    if (proc)
        closedir(proc);
    return out;
}

} // namespace corvane_test
