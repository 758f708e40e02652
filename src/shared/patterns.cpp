// The walk's exclude and include rules, the --files-from list and the pattern files.
#include "shared/patterns.h"

#include "shared/log.h"
#include "shared/report.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// The longest line a pattern or list file may hold, in bytes, and the most lines it may
// hold: a file read by mistake (a disk image) ends with a message, not with all memory.
constexpr size_t PATTERN_LINE_MAX = 65536;
// Only kept lines count toward this bound: blank lines and lines starting with # are dropped
// before the count is checked.
constexpr size_t PATTERN_LINES_MAX = 10000000;

// Matches pattern[pi..] against text[si..]; memo marks the pairs already known to fail,
// so that every pair is tried at most once.
struct Matcher {
    const char *pattern;
    size_t plen;
    const char *text;
    size_t slen;
    // One byte per pair of positions, in rows of slen + 1. The end of either string is a position
    // too, so "*.c" against "a.c" takes 4 * 4 = 16 bytes.
    std::vector<uint8_t> memo;

    bool at(size_t pi, size_t si) {
        // The reference stays on the pair this call started with while pi and si move on below, so
        // a failure is recorded for the starting pair. It stays valid because memo is never
        // resized during a match.
        uint8_t &failed = memo[pi * (slen + 1) + si];
        if (failed)
            return false;
        while (pi < plen) {
            char pc = pattern[pi];
            if (pc == '*' && pi + 1 < plen && pattern[pi + 1] == '*') {
                size_t rest = pi + 2;
                bool whole_component = pi == 0 || pattern[pi - 1] == '/';
                if (whole_component && rest < plen && pattern[rest] == '/') {
                    // "**/": no directory at all, or any run of them ending in "/".
                    if (at(rest + 1, si))
                        return true;
                    for (size_t k = si; k < slen; k++)
                        if (text[k] == '/' && at(rest + 1, k + 1))
                            return true;
                } else {
                    // k runs up to slen itself, so that a trailing "**" can take the whole
                    // remaining text, or none of it.
                    for (size_t k = si; k <= slen; k++)
                        if (at(rest, k))
                            return true;
                }
                failed = 1;
                return false;
            }
            // A single star stays within one path component. Each shorter stretch is tried by
            // recursion; the longest, up to the next slash or the end, goes on in this loop. This
            // test comes before the check for used-up text, so "a*" matches "a".
            if (pc == '*') {
                pi++;
                size_t k = si;
                for (; k < slen && text[k] != '/'; k++)
                    if (at(pi, k))
                        return true;
                si = k;
                continue;
            }
            if (si >= slen)
                break;
            if (pc == '?') {
                if (text[si] == '/')
                    break;
            } else if (pc != text[si]) {
                break;
            }
            pi++;
            si++;
        }
        // Both strings must be used up: a pattern never matches just the beginning of a path.
        if (pi == plen && si == slen)
            return true;
        failed = 1;
        return false;
    }
};

bool is_dir_kind(PatternKind kind) {
    return kind == PatternKind::DIR_NAME || kind == PatternKind::DIR_PATH;
}

// Patterns of the two path kinds are compared with rel, the others with name alone.
bool matches(const Pattern &p, const char *name, const char *rel) {
    bool by_path = p.kind == PatternKind::PATH || p.kind == PatternKind::DIR_PATH;
    return pattern_glob(p.text.c_str(), by_path ? rel : name);
}

// True when rel is a listed path or lies beneath one.
bool within_listed(const PatternSet *set, const char *rel) {
    // Cuts one component at a time, "a/b/c" then "a/b" then "a", so a listed "a" covers "a/b/c"
    // but not "ab/c".
    std::string path = rel;
    for (;;) {
        if (set->listed.count(path))
            return true;
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        path.resize(slash);
    }
}

void warn_one(const Pattern &p, const char *option, const std::string &root_prefix) {
    bool by_path = p.kind == PatternKind::PATH || p.kind == PatternKind::DIR_PATH;
    if (by_path && !p.matched && !root_prefix.empty() &&
        p.text.compare(0, root_prefix.size(), root_prefix) == 0) {
        // With the root "src/app", the pattern "src/app/main.c" leaves "main.c". The message puts
        // a slash before it, since without one pattern_compile would make it a name pattern;
        // "lib/x.c" already holds a slash and needs none.
        std::string below = p.text.substr(root_prefix.size());
        bool dir = p.kind == PatternKind::DIR_PATH;
        log_message(LOG_LEVEL_WARNING,
                    "%s %s matched nothing: patterns are matched below the source directory "
                    "(%s%s%s)",
                    option, p.raw.c_str(), below.find('/') == std::string::npos ? "/" : "",
                    below.c_str(), dir ? "/" : "");
        return;
    }
    // named_directory is filled in by pattern_set_directory_excluded during the walk, so this
    // warning needs a pattern that hit a directory and no file.
    if (p.kind != PatternKind::NAME || p.matched_file || p.named_directory.empty())
        return;
    log_message(LOG_LEVEL_WARNING,
                "%s %s matched no file, but names the directory %s: a pattern ending in / "
                "(%s/) matches directories",
                option, p.raw.c_str(), p.named_directory.c_str(), p.raw.c_str());
}

} // namespace

// Null arguments and a lack of memory for the memo both count as no match.
bool pattern_glob(const char *pattern, const char *text) {
    if (!pattern || !text)
        return false;
    try {
        Matcher m{pattern, std::strlen(pattern), text, std::strlen(text), {}};
        m.memo.assign((m.plen + 1) * (m.slen + 1), 0);
        return m.at(0, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// "build" becomes NAME, "build/" DIR_NAME, "/build" and "a/build" PATH, and "/build/" DIR_PATH.
// The slashes at either end are stripped from the text, and the size tests keep a lone "/" from
// becoming empty.
Pattern pattern_compile(const char *raw) {
    std::string text = raw;
    bool dir = text.size() > 1 && text.back() == '/';
    if (dir)
        text.pop_back();
    bool anchored = text.size() > 1 && text.front() == '/';
    if (anchored)
        text.erase(0, 1);
    bool path = anchored || text.find('/') != std::string::npos;
    Pattern p;
    p.raw = raw;
    p.text = std::move(text);
    if (dir)
        p.kind = path ? PatternKind::DIR_PATH : PatternKind::DIR_NAME;
    else
        p.kind = path ? PatternKind::PATH : PatternKind::NAME;
    return p;
}

bool pattern_set_init(PatternSet *set, const char *root, char **excludes, int exclude_count,
                      char **includes, int include_count) {
    try {
        *set = PatternSet{};
        bool dotdot = false;
        // The root is brought to the form of compiled patterns, without a leading slash:
        // "/srv/data/" gives "srv/data/", which is also how the pattern "/srv/data/x" begins. A
        // root of "." or one with ".." leaves the prefix empty, which turns off that warning.
        std::string plain = pattern_list_path(root ? root : "", &dotdot);
        if (!plain.empty())
            set->root_prefix = plain + "/";
        for (int i = 0; i < exclude_count; i++)
            set->excludes.push_back(pattern_compile(excludes[i]));
        for (int i = 0; i < include_count; i++) {
            Pattern p = pattern_compile(includes[i]);
            // Directory patterns are left out here because pattern_set_file_outcome tests includes
            // against files without looking at their kind.
            if (!is_dir_kind(p.kind))
                set->includes.push_back(std::move(p));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool pattern_set_list(PatternSet *set, const std::vector<std::string> &list) {
    try {
        // Set even for an empty list, which then lets no file through.
        set->use_list = true;
        for (const std::string &path : list) {
            set->listed.insert(path);
            // Records every parent of the path: "a/b/c.txt" adds "a" and "a/b", so the walk can
            // get down to it.
            for (size_t slash = path.find('/'); slash != std::string::npos;
                 slash = path.find('/', slash + 1))
                set->on_way.insert(path.substr(0, slash));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

ReportOutcome pattern_set_file_outcome(PatternSet *set, const char *name, const char *rel) {
    // A file outside the list is no part of the transfer at all.
    if (set->use_list && !within_listed(set, rel))
        return REPORT_NOT_INCLUDED;
    // Excludes win over includes, and the first one that matches ends the search.
    for (Pattern &p : set->excludes)
        if (!is_dir_kind(p.kind) && matches(p, name, rel)) {
            p.matched = p.matched_file = true;
            return REPORT_EXCLUDED;
        }
    if (set->includes.empty())
        return REPORT_SENT;
    bool included = false;
    // No early exit here: each include that matches must be marked, or it would be warned about as
    // unmatched.
    for (Pattern &p : set->includes)
        if (matches(p, name, rel)) {
            p.matched = p.matched_file = true;
            included = true;
        }
    return included ? REPORT_SENT : REPORT_NOT_INCLUDED;
}

// Besides the answer, this notes matches for the later warnings, so it goes through all excludes
// even after one has matched.
bool pattern_set_directory_excluded(PatternSet *set, const char *name, const char *rel) {
    bool excluded = false;
    for (Pattern &p : set->excludes) {
        if (is_dir_kind(p.kind)) {
            if (matches(p, name, rel)) {
                p.matched = true;
                excluded = true;
            }
        } else if (p.kind == PatternKind::NAME && p.named_directory.empty() &&
                   matches(p, name, rel)) {
            try {
                // Only the first directory found is kept, as an example for the message; running
                // out of memory costs just that warning.
                p.named_directory = rel;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    for (Pattern &p : set->includes)
        if (p.kind == PatternKind::NAME && p.named_directory.empty() && matches(p, name, rel)) {
            try {
                p.named_directory = rel;
            } catch (const std::bad_alloc &) {
            }
        }
    return excluded;
}

// A directory is entered when it leads to a listed path, is listed itself or lies beneath a listed
// one.
bool pattern_set_directory_walked(const PatternSet *set, const char *rel) {
    if (!set->use_list)
        return true;
    try {
        return set->on_way.count(rel) || within_listed(set, rel);
    } catch (const std::bad_alloc &) {
        return true; // the files beneath are still checked one by one
    }
}

// Meaningful only after the walk, since the outcome and directory checks set the marks it reads.
void pattern_set_warn_unmatched(const PatternSet *set) {
    for (const Pattern &p : set->excludes)
        warn_one(p, "--exclude", set->root_prefix);
    for (const Pattern &p : set->includes)
        warn_one(p, "--include", set->root_prefix);
}

bool pattern_stream_read(FILE *in, std::vector<std::string> *lines, std::string *error) {
    try {
        std::string line;
        bool more = true;
        while (more) {
            int c = std::fgetc(in);
            if (c != EOF && c != '\n') {
                if (line.size() >= PATTERN_LINE_MAX) {
                    *error = "a line is longer than " + std::to_string(PATTERN_LINE_MAX) + " bytes";
                    return false;
                }
                line.push_back(static_cast<char>(c));
                continue;
            }
            // The end of input closes a line as a newline does, so a last line without a newline
            // is kept.
            more = c != EOF;
            // Stripped before the empty test, so a blank line with a CRLF ending is dropped too.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty() && line[0] != '#') {
                if (lines->size() >= PATTERN_LINES_MAX) {
                    *error = "more than " + std::to_string(PATTERN_LINES_MAX) + " lines";
                    return false;
                }
                lines->push_back(line);
            }
            line.clear();
        }
        // fgetc returns EOF for a read error as well, so the two are told apart here. The lines
        // read before the error stay in *lines.
        if (std::ferror(in)) {
            *error = std::strerror(errno);
            return false;
        }
    } catch (const std::bad_alloc &) {
        *error = std::strerror(ENOMEM);
        return false;
    }
    return true;
}

bool pattern_file_read(const char *path, std::vector<std::string> *lines, std::string *error) {
    bool from_stdin = std::strcmp(path, "-") == 0;
    struct Closer {
        // False for stdin, which this function did not open and leaves open.
        bool close;
        void operator()(FILE *f) const {
            if (f && close)
                std::fclose(f);
        }
    };
    std::unique_ptr<FILE, Closer> in(from_stdin ? stdin : std::fopen(path, "r"),
                                     Closer{!from_stdin});
    if (!in) {
        *error = std::strerror(errno);
        return false;
    }
    return pattern_stream_read(in.get(), lines, error);
}

// Drops empty and "." components: "./a//b/" becomes "a/b". Any ".." empties the result and sets
// *dotdot, which tells it from "." or "/", whose result is empty too.
std::string pattern_list_path(const std::string &path, bool *dotdot) {
    *dotdot = false;
    std::string out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (part == "..")
            *dotdot = true;
        else if (!part.empty() && part != ".")
            out += (out.empty() ? "" : "/") + part;
        at = end + 1;
    }
    if (*dotdot)
        out.clear();
    return out;
}
