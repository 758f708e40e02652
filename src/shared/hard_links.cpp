// Names of one inode sent once, the others as links to the first.
#include "shared/hard_links.h"

#include "shared/log.h"
#include "shared/protocol.h"

#include <cstring>

// Remembers the first name seen for each device and inode pair, so later names can travel as link
// records, which the other two functions write and read in the same order.
const std::string *HardLinkGroups::first_name(const char *path, const struct stat &st) {
    if (!S_ISREG(st.st_mode) || st.st_nlink < 2)
        return nullptr;
    Key key{st.st_dev, st.st_ino};
    auto found = groups_.find(key);
    if (found == groups_.end()) {
        // This name is already counted: with st_nlink 3, left starts at 2 and the third name
        // brings it to 0.
        groups_.emplace(key, Group{path, st.st_nlink - 1});
        return nullptr;
    }
    // Copied before the erase below, which would destroy the string the returned pointer needs.
    last_first_ = found->second.first;
    if (--found->second.left == 0)
        groups_.erase(found);
    return &last_first_;
}

bool hard_link_send(int fd, const char *path, const char *first) {
    return send_status(fd, STATUS_HARDLINK) && record_send_text(fd, path, std::strlen(path)) &&
           record_send_text(fd, first, std::strlen(first));
}

ReceiveResult hard_link_read(RecordSource *source, std::string *path, std::string *first) {
    if (read_path(source, path) != PATH_READ_OK || read_path(source, first) != PATH_READ_OK)
        return RECEIVE_BROKEN;
    // Both strings are already consumed here, so a refusal leaves the source just past this
    // record.
    if (path->empty() || first->empty() || path->find('\0') != std::string::npos ||
        first->find('\0') != std::string::npos) {
        log_message(LOG_LEVEL_ERROR, "Refusing a HARDLINK record with an invalid path");
        return RECEIVE_UNDECODED;
    }
    return RECEIVE_OK;
}
