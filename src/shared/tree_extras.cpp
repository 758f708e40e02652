// The records of a tree sent after its files: hard links, special files, attributes.
#include "shared/tree_extras.h"

#include "shared/acl.h"
#include "shared/config.h"
#include "shared/log.h"
#include "shared/node_file.h"
#include "shared/xattr.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

struct Special {
    std::string path;
    struct stat st;
};

struct HardLink {
    std::string path;
    std::string first;
};

struct Attributed {
    std::string path;
    bool directory;
};

struct Kept {
    std::mutex mutex;
    TreeExtrasOptions options;
    pid_t owner = 0;
    HardLinkGroups groups;
    std::vector<Special> specials;
    std::vector<HardLink> links;
    std::vector<Attributed> attributed;
    std::unordered_set<std::string> default_acl_directories;

    void clear() {
        groups.clear();
        specials.clear();
        links.clear();
        attributed.clear();
        default_acl_directories.clear();
    }
};

Kept &kept() {
    static Kept *k = new Kept; // lives as long as the process
    return *k;
}

uint32_t carry_of(const TreeExtrasOptions &options) {
    return (options.xattrs ? XATTR_CARRY_XATTRS : 0) | (options.acls ? XATTR_CARRY_ACLS : 0);
}

// Whether the parent directory of path has a default ACL (the lock is held): a copy made
// in it on the receiver inherits that ACL, which the source's entry may lack.
bool in_default_acl_directory(const Kept &k, const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash && k.default_acl_directories.count(std::string(path, slash)) > 0;
}

// Notes path for its attributes when they travel and it has any (ACLs are attributes
// too), or when it lies in a directory with a default ACL; the lock is held.
void note_attributes(Kept &k, const char *path, bool directory) {
    const uint32_t carry = carry_of(k.options);
    if (carry == 0)
        return;
    const bool acls = (carry & XATTR_CARRY_ACLS) != 0;
    if (llistxattr(path, nullptr, 0) <= 0 && !(acls && in_default_acl_directory(k, path)))
        return;
    k.attributed.push_back(Attributed{path, directory});
    if (directory && acls && lgetxattr(path, ACL_DEFAULT_NAME, nullptr, 0) > 0)
        k.default_acl_directories.insert(path);
}

} // namespace

TreeExtrasOptions tree_extras_options(const Config *config) {
    TreeExtrasOptions options;
    if (!config || config->dry_run || !config_protocol_1_4(config))
        return options;
    options.hard_links = config->use_hard_links;
    options.specials = config->use_specials;
    options.devices = config->use_devices;
    options.xattrs = config->use_xattrs;
    options.acls = config->use_acls;
    return options;
}

bool tree_extras_any(const TreeExtrasOptions &o) {
    return o.hard_links || o.specials || o.devices || o.xattrs || o.acls;
}

void tree_extras_begin(const TreeExtrasOptions &options) {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.clear();
    k.options = options;
    k.owner = getpid();
}

bool tree_extras_take_file(const char *path, const struct stat &st) {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    try {
        if (k.options.hard_links) {
            if (const std::string *first = k.groups.first_name(path, st)) {
                k.links.push_back(HardLink{path, *first});
                return true;
            }
        }
        note_attributes(k, path, false);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Out of memory while keeping the links of %s", path);
    }
    return false;
}

void tree_extras_take_directory(const char *path, const struct stat &) {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    try {
        note_attributes(k, path, true);
    } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Out of memory while keeping the attributes of %s", path);
    }
}

bool tree_extras_take_special(const char *path, const struct stat &st) {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    if (!node_file_type(st.st_mode) || !(device ? k.options.devices : k.options.specials))
        return false;
    try {
        k.specials.push_back(Special{path, st});
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool tree_extras_send(int fd, void (*sent)(const char *path)) {
    Kept &k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.owner != getpid())
        return true;
    bool ok = true;
    for (const Special &s : k.specials) {
        ok = ok && node_file_send(fd, s.path.c_str(), s.st);
        if (ok && sent)
            sent(s.path.c_str());
    }
    for (const HardLink &l : k.links) {
        ok = ok && hard_link_send(fd, l.path.c_str(), l.first.c_str());
        if (ok && sent)
            sent(l.path.c_str());
    }
    const uint32_t carry = carry_of(k.options);
    std::vector<XattrItem> items;
    for (const Attributed &a : k.attributed) {
        if (!ok)
            break;
        // A file that cannot be read now is left as it is on the receiver.
        if (!xattr_collect(a.path.c_str(), carry, a.directory, &items))
            continue;
        ok = xattr_send(fd, a.path.c_str(), carry, items);
    }
    k.clear();
    k.owner = 0;
    return ok;
}
