// list_removal: the removal of extras with the manifest given as an ArrayList of strings
// (file paths, and markers ending in "/"), as the tests build manifests; it runs the
// receiver's walk (delete_extras_listed) over the entries of the list.
#pragma once

#include "shared/removal.h"

struct ArrayList;

// Removes every file beneath dest_root that the manifest does not name, then the
// directories left empty, as delete_extras_listed does; writes "  Deleted: %s\n" with
// the relative path to standard error for each removed file. A dest_root that does not
// exist removes nothing and reports nothing.
void delete_extras(const char *dest_root, const ArrayList *manifest);
// The whole-root walk of abs_path, whose path relative to the receive root is rel_path
// (the relative paths compared with the manifest are rel_path joined with the names
// found); markers in the manifest are ignored.
void delete_extras_walk(const char *abs_path, const char *rel_path, const ArrayList *manifest);
// delete_extras that also keeps every path of saved (null: none) and adds what it did to
// *report (null: not wanted). True when nothing failed.
[[nodiscard]] bool delete_extras_keeping(const char *dest_root, const ArrayList *manifest,
                                         const SavedPaths *saved, RemovalReport *report);
