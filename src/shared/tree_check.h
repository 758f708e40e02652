// tree_check: the receiver's side of a directory or symbolic-link entry of a 1.4.0 check
// batch (shared/check_batch). The entry carries what its record would (a link's target;
// with metadata the mode, owner, group and modification time), so the receiver judges it
// against what it holds and, when it differs, puts it in place from the entry itself: no
// record and no content follows.
//
// Verdicts (the answers of check_batch):
//   CHECK_UNCHANGED  a directory stands at the path (a link there: with the same target),
//                    and with metadata its mode, owner and time are the entry's, or the
//                    session may not change them (shared/trust); nothing is done
//   CHECK_METADATA   the same entry, whose mode, owner or time alone differ: applied as a
//                    record of its kind would apply it (a directory's own mode only
//                    narrowed; its exact mode, owner and time come with the directories'
//                    metadata at the end of the walk, which the sender then sends)
//   CHECK_WHOLE      nothing there, another kind of entry, or another target: made or
//                    replaced as a DIRECTORY or SYMLINK record is applied
//   CHECK_REFUSED    a path with a zero byte, a ".." component, or a symbolic link among
//                    its directories (logged): the batch ends as after a refused file
// An owner counts only where the receiver may give entries away (it runs as root and the
// session may set owners); permission bits count through the session's trust, so that a
// mode that can never be reached is not judged changed on every run.
#pragma once

#include "shared/file_check.h"
#include "shared/metadata.h"

#include <string>

struct Config;

// What an entry of a batch stands for.
enum class CheckKind : unsigned char { REGULAR = 0, DIRECTORY = 1, SYMLINK = 2 };

// A directory or link entry as it arrived: metadata is null without it.
struct TreeCheck {
    CheckKind kind = CheckKind::DIRECTORY;
    const char *path = nullptr;
    bool path_clean = true;
    const std::string *target = nullptr; // SYMLINK only
    const FileMetadata *metadata = nullptr;
};

// Judges the entry as above, looking at the receiver's copy through lookup; changes
// nothing.
[[nodiscard]] CheckVerdict tree_check_judge(CheckLookup *lookup, const TreeCheck &entry);

// Puts the entry in place beneath the session's receive root after a CHECK_METADATA or
// CHECK_WHOLE verdict. True when it is in place; false after logging why, with the path.
[[nodiscard]] bool tree_check_apply(const Config *config, const TreeCheck &entry);
