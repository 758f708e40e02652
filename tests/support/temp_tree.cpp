// The temporary directory of the tests and its removal.
#include "support/temp_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <vector>

namespace corvane_test {

namespace {

// Returns 0 even when the removal failed, because any other value would make nftw() stop and leave
// the rest of the tree behind.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    (void)::remove(path);
    return 0;
}

// nftw cannot descend into directories without permissions (tests make some so), so
// every directory below root is opened up first.
void open_up_tree(const std::string &root) {
    DIR *dir = opendir(root.c_str());
    if (!dir) {
        chmod(root.c_str(), 0755);
        dir = opendir(root.c_str());
        if (!dir)
            return;
    }
    std::vector<std::string> subdirs;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string p = root + "/" + name;
        struct stat st;
        // lstat() does not follow symbolic links, so a link to a directory is neither chmodded nor
        // entered, and nothing outside the tree is changed through it.
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            chmod(p.c_str(), 0755);
            subdirs.push_back(p);
        }
    }
    // Closing before the recursion keeps a single directory stream open at a time, however deep
    // the tree is.
    closedir(dir);
    for (const auto &s : subdirs)
        open_up_tree(s);
}

} // namespace

TempTree::TempTree() {
    char tmpl[] = "/tmp/corvane-test-XXXXXX";
    // mkdtemp() replaces the X characters in tmpl itself, so tmpl holds the real name afterwards.
    // It creates the directory with mode 0700, hence the chmod() below.
    if (!mkdtemp(tmpl)) {
        std::fprintf(stderr, "TempTree: cannot make a directory from %s: %s\n", tmpl,
                     std::strerror(errno));
        std::abort();
    }
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
}

TempTree::~TempTree() { remove_tree(root_); }

void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        open_up_tree(path);
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS removes links themselves instead of following them.
    nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

} // namespace corvane_test
