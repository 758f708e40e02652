// patterns: the rules that choose what the walk sends. Exclude and include patterns
// (from the command line or read from pattern files), the --files-from list of paths,
// and the warning for a plain pattern that only ever named a directory.
//
// Rules:
//   "*" and "?" match within one name (never "/"); "**" matches across "/", and "**/"
//   also matches no directory at all ("a/**/b" matches "a/b" and "a/x/y/b").
//   A pattern ending in "/" matches directories only (they are then not walked);
//   any other pattern matches files (and links handed out as links), never directories.
//   A pattern starting with "/" is anchored: it matches the path below the source root.
//   A pattern holding "/" elsewhere (before a trailing one) also matches that path.
//   Any other pattern matches the entry's name, at any depth.
#pragma once

#include "shared/report.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

enum class PatternKind { NAME, PATH, DIR_NAME, DIR_PATH };

// One pattern in the form it is matched in. text: without the trailing "/" and a
// leading "/"; raw: as the user gave it (for messages).
struct Pattern {
    PatternKind kind;
    std::string text;
    std::string raw;
    bool matched = false;        // matched a file or a directory
    bool matched_file = false;   // a plain name pattern matched a file
    std::string named_directory; // a directory whose name a plain name pattern matches
};

// True when text matches the glob pattern by the rules above ("*", "?", "**").
[[nodiscard]] bool pattern_glob(const char *pattern, const char *text);

// The compiled form of a pattern as given. May throw std::bad_alloc.
[[nodiscard]] Pattern pattern_compile(const char *raw);

// The patterns and the list of one walk.
struct PatternSet {
    std::vector<Pattern> excludes;
    std::vector<Pattern> includes; // file patterns only: directory ones are dropped
    bool use_list = false;         // --files-from was given
    std::set<std::string> listed;  // the listed paths below the source root
    std::set<std::string> on_way;  // the directories above a listed path
    std::string root_prefix;       // the source's plain path and "/" ("" for ".")
};

// Fills set from the pattern arrays for a walk of root. False when memory ran out.
[[nodiscard]] bool pattern_set_init(PatternSet *set, const char *root, char **excludes,
                                    int exclude_count, char **includes, int include_count);

// Limits the walk to the listed paths (in the form of pattern_list_path). False when
// memory ran out.
[[nodiscard]] bool pattern_set_list(PatternSet *set, const std::vector<std::string> &list);

// The outcome of the patterns and the list for a file (or a link handed out as one):
// REPORT_SENT when it passes, REPORT_EXCLUDED or REPORT_NOT_INCLUDED. name: the entry's
// name; rel: its path below the source root.
[[nodiscard]] ReportOutcome pattern_set_file_outcome(PatternSet *set, const char *name,
                                                     const char *rel);

// True when an exclude pattern for directories matches the directory. It also notes
// plain name patterns that name it, for pattern_set_warn_unmatched.
[[nodiscard]] bool pattern_set_directory_excluded(PatternSet *set, const char *name,
                                                  const char *rel);

// False when --files-from leaves the directory at rel out of the walk: it is neither
// listed, nor beneath a listed path, nor on the way to one.
[[nodiscard]] bool pattern_set_directory_walked(const PatternSet *set, const char *rel);

// After a walk: one warning per plain exclude or include pattern that matched no file
// but names a directory of the tree, suggesting the directory form; and one per path
// pattern that matched nothing and starts with the source's own path (copied from a
// listing such as "src/doc/"), suggesting the form below the source.
void pattern_set_warn_unmatched(const PatternSet *set);

// Reads the lines of a pattern or list file from path ("-": standard input) into lines:
// one entry a line, each without its line end (a final "\r" is dropped too); blank
// lines and lines starting with "#" are skipped. False with *error set to the reason
// (the system's error text, a line longer than 65536 bytes, more than 10,000,000 lines).
[[nodiscard]] bool pattern_file_read(const char *path, std::vector<std::string> *lines,
                                     std::string *error);

// pattern_file_read from an open stream (left open).
[[nodiscard]] bool pattern_stream_read(FILE *in, std::vector<std::string> *lines,
                                       std::string *error);

// The plain form of a listed path below the source: no leading "/", no "." or empty
// components, no trailing "/". Empty when the path names the root itself or holds a
// ".." component (*dotdot is then set).
[[nodiscard]] std::string pattern_list_path(const std::string &path, bool *dotdot);
