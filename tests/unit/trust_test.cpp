// The own-entry record of an untrusted session: entries noted are known, others not,
// also once the record has gone to sorted runs on disk; the runs stay few and live in
// the receive root.
#include "shared/trust.h"

#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>

namespace {

using corvane_test::TempTree;

// Descriptors of this process that are unnamed files of the file system holding dir.
int unnamed_files_beside(const std::string &dir) {
    struct stat root {};
    if (stat(dir.c_str(), &root) != 0)
        return -1;
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (dirent *entry = readdir(fds)) {
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        struct stat st {};
        if (n <= 0 || stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0)
            continue;
        target[n] = '\0';
        if (st.st_dev == root.st_dev && std::string(target).rfind(dir, 0) == 0)
            count++;
    }
    closedir(fds);
    return count;
}

TEST(TrustOwnEntries, NotedEntriesAreKnownInMemoryAndInRuns) {
    TempTree ws;
    const int files = 300;
    std::vector<std::string> paths;
    for (int i = 0; i < files; i++) {
        // Appended, not "literal" + std::string, which gcc 12 flags with -Wrestrict.
        paths.push_back(ws.path(std::string("f").append(std::to_string(i))));
        int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    auto allowed = [](const std::string &path) {
        int fd = open(path.c_str(), O_PATH | O_NOFOLLOW);
        bool result = fd >= 0 && trust_metadata_change_allowed(fd);
        if (fd >= 0)
            close(fd);
        return result;
    };
    for (size_t memory : {size_t{1000}, size_t{7}}) {
        SCOPED_TRACE(memory);
        trust_session_set(false, ws.root().c_str(), memory);
        for (int i = 0; i < files; i += 2) { // every other one is this session's
            int fd = open(paths[static_cast<size_t>(i)].c_str(), O_PATH);
            ASSERT_GE(fd, 0);
            trust_note_own(fd);
            close(fd);
        }
        trust_note_own_at(AT_FDCWD, ws.root().c_str());
        for (int i = 0; i < files; i++)
            EXPECT_EQ(allowed(paths[static_cast<size_t>(i)]), i % 2 == 0) << paths[i];
        EXPECT_TRUE(allowed(ws.root()));
        // 151 entries in runs of at most 7: one run per doubling, beside the data.
        int runs = unnamed_files_beside(ws.root());
        if (memory == 7) {
            EXPECT_GE(runs, 1);
            EXPECT_LE(runs, 5);
        } else {
            EXPECT_EQ(runs, 0);
        }
    }
    // A trusted session may change anything, and keeps no record.
    trust_session_set(true, ws.root().c_str());
    EXPECT_TRUE(allowed(paths[1]));
    EXPECT_EQ(unnamed_files_beside(ws.root()), 0);
}

} // namespace
