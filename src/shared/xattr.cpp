// Extended attributes and ACLs of an entry: read on the sender, carried, set on the receiver.
#include "shared/xattr.h"

#include "shared/acl.h"
#include "shared/data.h"
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/trust.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// A name shorter than the prefix never matches, because compare then sees only the shorter text:
// "user" does not pass for "user.". The bare prefix itself does match.
bool has_prefix(const std::string &name, const char *prefix) {
    return name.compare(0, std::strlen(prefix), prefix) == 0;
}

bool user_name(const std::string &name) { return has_prefix(name, "user."); }
bool privileged_name(const std::string &name) {
    return has_prefix(name, "security.") || has_prefix(name, "trusted.");
}
// Both names are matched whole, so any other system.* name counts as neither an ACL nor a carried
// attribute.
bool acl_name(const std::string &name) {
    return name == ACL_ACCESS_NAME || name == ACL_DEFAULT_NAME;
}

// The names of the entry at path (lflavour: not followed), split at their zero bytes.
// False with errno set on a failure; ENOTSUP gives none.
bool list_names(const char *path, bool follow, std::vector<std::string> *names) {
    names->clear();
    std::string buffer;
    // The size query and the read are two separate calls, so the list can grow in between. The
    // read then fails with ERANGE and the size is asked for again, four times at most so that a
    // list that keeps growing cannot hold the caller.
    for (int attempt = 0; attempt < 4; attempt++) {
        ssize_t size = follow ? listxattr(path, nullptr, 0) : llistxattr(path, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        if (size == 0)
            return true;
        buffer.resize(static_cast<size_t>(size));
        ssize_t got = follow ? listxattr(path, buffer.data(), buffer.size())
                             : llistxattr(path, buffer.data(), buffer.size());
        if (got < 0 && errno == ERANGE)
            continue; // grew meanwhile
        if (got < 0)
            return false;
        // The list may also have shrunk since the size query; cutting to what was read keeps stale
        // bytes out of the split below.
        buffer.resize(static_cast<size_t>(got));
        size_t start = 0;
        // For the 14 bytes "user.a\0user.b\0" the first zero byte is at 6, which gives "user.a"
        // and moves start to 7; the next is at 13, which gives "user.b" and moves start to 14, the
        // end.
        while (start < buffer.size()) {
            size_t end = buffer.find('\0', start);
            if (end == std::string::npos)
                end = buffer.size();
            if (end > start)
                names->emplace_back(buffer, start, end - start);
            start = end + 1;
        }
        return true;
    }
    // Set explicitly because the callers print errno as the reason.
    errno = ERANGE;
    return false;
}

// The value of name at path, at most XATTR_VALUE_CAP bytes. 1: read; 0: gone or above the
// cap (*too_large then set); -1 with errno on a failure.
int read_value(const char *path, bool follow, const std::string &name, std::string *value,
               bool *too_large) {
    *too_large = false;
    // Offering a buffer of exactly the cap lets one call both read the value and test its size: a
    // larger value fails with ERANGE, and no size query can go out of date.
    value->resize(XATTR_VALUE_CAP);
    ssize_t got = follow ? getxattr(path, name.c_str(), value->data(), value->size())
                         : lgetxattr(path, name.c_str(), value->data(), value->size());
    if (got < 0) {
        if (errno == ENODATA)
            return 0;
        if (errno == ERANGE) {
            *too_large = true;
            return 0;
        }
        return -1;
    }
    // A value of zero bytes is still a successful read, so an attribute that exists but is empty
    // is told apart from one that is gone.
    value->resize(static_cast<size_t>(got));
    return 1;
}

// Sender's count of what one record may hold. xattr_collect uses a single object for attributes
// and ACLs together, and it counts the way xattr_read does, names plus values, so that an admitted
// set is not refused for its count or total at the other end.
class ItemsBudget {
  public:
    // Whether one more item of these sizes stays within the caps; warns (once per file)
    // when not.
    bool admit(const char *path, const std::string &name, size_t value_size) {
        // With 6-byte names and values of 65536 bytes each item counts 65542: fifteen make 983130,
        // and a sixteenth would make 1048672, above the cap of 1048576, so it is refused. A
        // refused item adds nothing to either counter.
        if (count_ < XATTR_COUNT_CAP && total_ + name.size() + value_size <= XATTR_TOTAL_CAP) {
            count_++;
            total_ += name.size() + value_size;
            return true;
        }
        if (!warned_)
            log_message(LOG_LEVEL_WARNING,
                        "Leaving out extended attributes of %s from %s on: more than %u of "
                        "them or %zu bytes together",
                        path, name.c_str(), static_cast<unsigned>(XATTR_COUNT_CAP),
                        XATTR_TOTAL_CAP);
        warned_ = true;
        return false;
    }

  private:
    uint32_t count_ = 0;
    size_t total_ = 0;
    bool warned_ = false;
};

// Shared by the whole process, so the warning appears once however many entries are applied;
// exchange lets exactly one caller see false, even with several threads.
std::atomic<bool> g_privileged_warned{false};

// Needs both a trusted session and effective user 0. The message names the missing root rights
// first when both conditions fail.
bool may_set_privileged(const char *path, const std::string &name) {
    if (trust_session_trusted() && geteuid() == 0)
        return true;
    if (!g_privileged_warned.exchange(true))
        log_message(LOG_LEVEL_WARNING,
                    "Leaving out %s of %s and every security.* and trusted.* attribute of this "
                    "session: %s",
                    name.c_str(), path,
                    geteuid() != 0 ? "the receiver does not run as root"
                                   : "the session is not trusted");
    return false;
}

// Linear search for the first item of that name, or null. The pointer leads into items and is good
// only while that vector is unchanged.
const XattrItem *find_item(const std::vector<XattrItem> &items, const char *name) {
    for (const XattrItem &item : items)
        if (item.name == name)
            return &item;
    return nullptr;
}

} // namespace

// Attributes are gathered before ACLs, so the ACLs get what the attributes left of the shared
// budget. After a false return items may hold part of the set and should not be sent.
bool xattr_collect(const char *path, uint32_t carry, bool directory,
                   std::vector<XattrItem> *items) {
    items->clear();
    ItemsBudget budget;
    if (carry & XATTR_CARRY_XATTRS) {
        std::vector<std::string> names;
        if (!list_names(path, false, &names)) {
            log_message(LOG_LEVEL_ERROR, "Could not list the extended attributes of %s: %s", path,
                        std::strerror(errno));
            return false;
        }
        // Listing order is up to the file system; sorting makes the record's order, and the choice
        // of what falls past the caps, the same on each run.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            if (!user_name(name) && !privileged_name(name))
                continue; // system.* is the ACLs' (-A) or the file system's own
            if (name.size() > XATTR_NAME_CAP)
                continue;
            XattrItem item{name, {}};
            bool too_large = false;
            // A result of 0 without too_large means the attribute vanished after it was listed; it
            // is then left out without a message.
            int read = read_value(path, false, name, &item.value, &too_large);
            if (read < 0) {
                log_message(LOG_LEVEL_ERROR, "Could not read the attribute %s of %s: %s",
                            name.c_str(), path, std::strerror(errno));
                return false;
            }
            if (too_large)
                log_message(LOG_LEVEL_WARNING,
                            "Leaving out the attribute %s of %s: its value is above %zu bytes",
                            name.c_str(), path, XATTR_VALUE_CAP);
            if (read == 1 && budget.admit(path, name, item.value.size()))
                items->push_back(std::move(item));
        }
    }
    if (carry & XATTR_CARRY_ACLS) {
        for (bool default_acl : {false, true}) {
            // Only directories have a default ACL, so for other entries just the access ACL is
            // read.
            if (default_acl && !directory)
                continue;
            XattrItem item{default_acl ? ACL_DEFAULT_NAME : ACL_ACCESS_NAME, {}};
            if (!posix_acl_text(path, default_acl, &item.value))
                return false;
            if (item.value.size() > XATTR_VALUE_CAP) {
                log_message(LOG_LEVEL_WARNING,
                            "Leaving out the ACL of %s: its text is above %zu bytes", path,
                            XATTR_VALUE_CAP);
                continue;
            }
            // An empty text is not sent. Since carry still has the ACL bit, the receiver takes the
            // missing item to mean that the entry has no such ACL.
            if (!item.value.empty() && budget.admit(path, item.name, item.value.size()))
                items->push_back(std::move(item));
        }
    }
    return true;
}

// The caps are not checked here, so items should come from xattr_collect; a larger set would make
// the receiver end the session. False as soon as one part cannot be sent, which leaves the record
// incomplete on the stream.
bool xattr_send(int fd, const char *path, uint32_t carry, const std::vector<XattrItem> &items) {
    uint8_t head[8];
    // The two numbers go out as one block: carry in bytes 0 to 3, the item count in bytes 4 to 7.
    // Both ACLs and attributes with two items give 3 and 2.
    data_store_u32(head, carry);
    data_store_u32(head + 4, static_cast<uint32_t>(items.size()));
    if (!send_status(fd, STATUS_XATTRS) || !record_send_text(fd, path, std::strlen(path)) ||
        !send_n_data(fd, head, sizeof head))
        return false;
    for (const XattrItem &item : items)
        if (!record_send_text(fd, item.name.data(), item.name.size()) ||
            !record_send_text(fd, item.value.data(), item.value.size()))
            return false;
    return true;
}

ReceiveResult xattr_read(RecordSource *source, std::string *path, uint32_t *carry,
                         std::vector<XattrItem> *items) {
    items->clear();
    uint32_t count = 0;
    // The count is bounded before the loop, so a peer cannot make it run, or items grow, beyond
    // XATTR_COUNT_CAP.
    if (read_path(source, path) != PATH_READ_OK || !record_read_u32(source, carry) ||
        !record_read_u32(source, &count) || count > XATTR_COUNT_CAP)
        return RECEIVE_BROKEN;
    size_t total = 0;
    // Bad content is only noted here, not returned at once: the items still have to be read so
    // that the stream stands at the end of this record and the session can go on. A carry of 0 or
    // of 4 is invalid, 1 to 3 are valid.
    bool valid = (*carry & ~XATTR_CARRY_KNOWN) == 0 && *carry != 0 && !path->empty() &&
                 path->find('\0') == std::string::npos;
    for (uint32_t i = 0; i < count; i++) {
        XattrItem item;
        if (!record_read_text(source, XATTR_NAME_CAP, &item.name) ||
            !record_read_text(source, XATTR_VALUE_CAP, &item.value))
            return RECEIVE_BROKEN;
        // Checked after each item, so the sum passes the cap by no more than one item's name and
        // value before the record is given up.
        total += item.name.size() + item.value.size();
        if (total > XATTR_TOTAL_CAP)
            return RECEIVE_BROKEN;
        // Names are checked against the known kinds but not against carry: an ACL item without the
        // ACL bit is accepted here and then ignored by xattr_apply.
        if (item.name.empty() || item.name.find('\0') != std::string::npos ||
            (!user_name(item.name) && !privileged_name(item.name) && !acl_name(item.name)))
            valid = false;
        items->push_back(std::move(item));
    }
    if (!valid) {
        log_message(LOG_LEVEL_ERROR, "Refusing an XATTRS record with an invalid path or name");
        // No item of a refused record reaches the caller, though path and carry keep what was
        // read.
        items->clear();
        return RECEIVE_UNDECODED;
    }
    return RECEIVE_OK;
}

bool xattr_apply(int fd, const struct stat &st, const char *path, uint32_t carry,
                 const std::vector<XattrItem> &items) {
    // The type comes from st, which therefore has to describe the same entry as fd. The test
    // stands before any change is made.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        log_message(LOG_LEVEL_ERROR,
                    "Not applying the extended attributes of %s: neither a file nor a directory",
                    path);
        return false;
    }
    // The f*xattr calls reject an O_PATH descriptor with EBADF, so the entry is reached through
    // its link in /proc. That link must be followed, hence follow is true below; it leads to the
    // opened entry even if path has since been renamed or replaced. /proc has to be mounted.
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    // From here a single failed attribute or ACL is logged or noted and the rest are still tried;
    // only a failed listing stops the work.
    bool ok = true;
    if (carry & XATTR_CARRY_XATTRS) {
        std::vector<std::string> present;
        if (!list_names(entry.c_str(), true, &present)) {
            log_message(LOG_LEVEL_ERROR, "Could not list the extended attributes of %s: %s", path,
                        std::strerror(errno));
            return false;
        }
        // Only user.* names are removed; security.* and trusted.* attributes absent from the
        // record stay. ENODATA means the attribute is already gone, which is the wanted result.
        for (const std::string &name : present)
            if (user_name(name) && !find_item(items, name.c_str()) &&
                removexattr(entry.c_str(), name.c_str()) != 0 && errno != ENODATA) {
                log_message(LOG_LEVEL_ERROR, "Could not remove the attribute %s of %s: %s",
                            name.c_str(), path, std::strerror(errno));
                ok = false;
            }
        for (const XattrItem &item : items) {
            // ACL items hold text, not the value the kernel expects under these names, so they are
            // left to the ACL step below.
            if (acl_name(item.name) ||
                (privileged_name(item.name) && !may_set_privileged(path, item.name)))
                continue;
            std::string now;
            bool too_large = false;
            // An equal value is not written again, which spares the entry a change of its ctime.
            // If the present value is missing, too large or unreadable, the set is tried anyway
            // and reports its own error.
            if (read_value(entry.c_str(), true, item.name, &now, &too_large) == 1 &&
                now == item.value)
                continue;
            if (setxattr(entry.c_str(), item.name.c_str(), item.value.data(), item.value.size(),
                         0) != 0) {
                log_message(LOG_LEVEL_ERROR, "Could not set the attribute %s of %s: %s",
                            item.name.c_str(), path, std::strerror(errno));
                ok = false;
            }
        }
    }
    if (carry & XATTR_CARRY_ACLS) {
        for (bool default_acl : {false, true}) {
            if (default_acl && !S_ISDIR(st.st_mode))
                continue;
            const XattrItem *item =
                find_item(items, default_acl ? ACL_DEFAULT_NAME : ACL_ACCESS_NAME);
            // No item and an empty text mean the same: the entry should have no such ACL. An entry
            // that already has none compares equal and is skipped.
            const std::string wanted = item ? item->value : std::string();
            std::string now;
            // When the present ACL cannot be read it counts as different, so setting it is still
            // attempted.
            if (posix_acl_text(entry.c_str(), default_acl, &now) && now == wanted)
                continue;
            if (!posix_acl_set(entry.c_str(), default_acl, wanted, path))
                ok = false;
        }
    }
    return ok;
}
