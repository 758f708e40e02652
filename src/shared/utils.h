// utils: small string and path helpers used across the system. Strings returned here
// are malloc'ed, belong to the caller and are released with free.
#pragma once

#include <cstddef>

// A new copy of string, or null for null (or when memory runs out).
[[nodiscard]] char *str_dup(const char *string);

// Joins two paths with exactly one "/" between them: one trailing "/" is dropped from
// path1 and one leading "/" from path2. A null or empty side gives a copy of the other;
// both null gives null. An absolute path2 therefore lands beneath path1.
[[nodiscard]] char *path_cat(const char *path1, const char *path2);

// Creates every directory of path that is missing (mode 0755 less the umask). True when
// each prefix exists afterwards; prints "Could not create directory" with the system
// error text on failure.
[[nodiscard]] bool mkdir_r(const char *path);

// Steps *cursor along a path to its next component (the text between "/" separators,
// never empty): sets *start and *length and returns true, or returns false at the end.
[[nodiscard]] bool path_next_component(const char **cursor, const char **start, size_t *length);

// True when a path received from a peer stays beneath the directory it is joined to:
// no component of it is "..". Absolute paths are fine (path_cat puts them beneath the
// root); null is not.
[[nodiscard]] bool path_is_confined(const char *path);

// Name patterns.
// True when str as a whole matches pattern: "*" is any run of characters without "/",
// "?" one character other than "/", every other character itself (case-sensitive).
[[nodiscard]] bool glob_match(const char *pattern, const char *str);

// Removal of extras.
// Removes every file beneath dest_root whose path relative to it is not an entry of the
// manifest (an ArrayList of strings, compared exactly, one hash lookup per file), then
// every directory left empty, dest_root included; writes "  Deleted: %s\n" to standard
// error for each removed file. Symbolic links are never followed: a link not in the
// manifest is removed itself, its target untouched. What cannot be read is passed over.
// The walk goes from directory descriptor to directory descriptor and never through a
// symbolic link, so a directory swapped for a link while it runs leads nowhere outside.
struct ArrayList;
void delete_extras(const char *dest_root, const ArrayList *manifest);
// The walk of one directory: abs_path on disk, rel_path its path relative to the root.
void delete_extras_walk(const char *abs_path, const char *rel_path, const ArrayList *manifest);

// The files saved in one session, recorded in the form of the walk's relative paths
// (components joined by one "/", no leading "/", no "." or empty components), so that
// the removal walk keeps them whatever form the manifest gives their names in.
struct SavedPaths;
// A new, empty record (released with saved_paths_destroy), or null.
[[nodiscard]] SavedPaths *saved_paths_create();
void saved_paths_destroy(SavedPaths *saved);
// Records a received path as saved. When memory runs out the record is marked
// incomplete, and a walk given it deletes nothing.
void saved_paths_add(SavedPaths *saved, const char *path);
// delete_extras that also keeps every path of saved (null: none).
void delete_extras_keeping(const char *dest_root, const ArrayList *manifest,
                           const SavedPaths *saved);
