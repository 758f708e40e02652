// hard_links: files of a transfer that share an inode (-H), sent once. The sender's walk
// keeps, for each inode with more than one link, the first name it handed out as a file;
// every later name of that inode travels as the HARDLINK record of protocol 1.4.0,
// little-endian:
//   i32 status HARDLINK (26), string path, string first
// where first is the path of the group's first name, sent before as a file of the
// session. No answer follows.
//
// The receiver (shared/tree_entries) links path to the inode at first only when that
// inode is one this session saved or created (shared/trust keeps the record in every
// session that announces -H), so a peer cannot give a second name to a file it did not
// send; a name that is already a link to that inode costs nothing more.
#pragma once

#include "shared/file_receive.h"
#include "shared/record_source.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

// The sender's groups of names of one inode.
class HardLinkGroups {
  public:
    // For a regular file of the walk at path (lstat record st): null when it is the first
    // name of its inode (or has a single link), which is then kept; else the first name,
    // valid until the next call. A group is forgotten once all its links were seen.
    [[nodiscard]] const std::string *first_name(const char *path, const struct stat &st);
    void clear() { groups_.clear(); }

  private:
    struct Key {
        dev_t dev;
        ino_t ino;
        bool operator==(const Key &other) const { return dev == other.dev && ino == other.ino; }
    };
    struct KeyHash {
        size_t operator()(const Key &k) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^
                                         static_cast<uint64_t>(k.dev));
        }
    };
    struct Group {
        std::string first;
        nlink_t left; // names of the inode not seen yet
    };
    std::unordered_map<Key, Group, KeyHash> groups_;
    std::string last_first_;
};

// Sends the record naming path a link to first.
[[nodiscard]] bool hard_link_send(int fd, const char *path, const char *first);

// Reads the record after its status (its paths through protocol's one path reader):
// RECEIVE_BROKEN when the bytes end or a path is above its cap, RECEIVE_UNDECODED (logged)
// for an empty path or one with a zero byte.
[[nodiscard]] ReceiveResult hard_link_read(RecordSource *source, std::string *path,
                                           std::string *first);
