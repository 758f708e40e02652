// temp_tree: the tests' one temporary directory type. A fresh directory under /tmp
// (mode 0755, so that an unprivileged client can read below it), removed with
// everything beneath it when the object ends, also where a test made parts of it
// unreadable.
//
//   corvane_test::TempTree tree;
//   write_text(tree.path("src/a"), "x");    // tree.root() is the directory itself
#pragma once

#include <string>

namespace corvane_test {

class TempTree {
  public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    const std::string &root() const { return root_; }
    // root() + "/" + rel.
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }

  private:
    std::string root_;
};

// Removes path and everything beneath it (making unreadable directories readable
// first, not crossing into other file systems); nothing happens when it is missing.
void remove_tree(const std::string &path);

} // namespace corvane_test
