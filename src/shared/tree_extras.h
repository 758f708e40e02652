// tree_extras: the sender's records of a tree that go after every file of the session
// (-H, -D, -X, -A): the links of hard-link groups to their first names, the special
// files, and the extended attributes and ACLs of files and directories. The walk hands
// each entry to tree_extras_take_* as it meets it; at the end of the session, before the
// manifest and the directories' metadata, tree_extras_send sends what was kept: first
// the special files, then the hard links (their first names have been saved by then),
// then the attributes (read from the files again, so a file saved under a new inode gets
// them as the source has them at the end). What is kept is the process's, shared by the
// threads of a session; the sending empties it.
#pragma once

#include "shared/hard_links.h"

#include <sys/stat.h>

struct Config;

struct TreeExtrasOptions {
    bool hard_links = false; // -H
    bool specials = false;   // --specials (FIFOs, sockets)
    bool devices = false;    // --devices (device nodes)
    bool xattrs = false;     // -X
    bool acls = false;       // -A
};

// The options of config, all false in a session of protocol before 1.4.0 or a dry run.
[[nodiscard]] TreeExtrasOptions tree_extras_options(const Config *config);
// True when one of them is set.
[[nodiscard]] bool tree_extras_any(const TreeExtrasOptions &options);

// Starts keeping records for a walk with these options (what was kept is dropped).
void tree_extras_begin(const TreeExtrasOptions &options);

// A regular file the walk hands out as a file record. True when it is a later name of a
// hard-link group: its link is kept and the walk must not send the file. Otherwise its
// attributes are noted when they travel.
[[nodiscard]] bool tree_extras_take_file(const char *path, const struct stat &st);
// A directory the walk hands out: its attributes are noted when they travel.
void tree_extras_take_directory(const char *path, const struct stat &st);
// A FIFO, socket or device node. True when it travels (kept); false when the walk is to
// pass it over as before.
[[nodiscard]] bool tree_extras_take_special(const char *path, const struct stat &st);

// Sends what was kept, on the connection fd, and empties it; sent (when not null) is told
// the path of each special file and hard link that went. Nothing from a process that did
// not keep it (a stream's child). False when a write failed.
[[nodiscard]] bool tree_extras_send(int fd, void (*sent)(const char *path) = nullptr);
