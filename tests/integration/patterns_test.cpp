// The walk's rules end to end with --delete: "**", anchored patterns, pattern files,
// the warning for a plain pattern that names a directory, and --files-from (from a file
// and from standard input). Every case starts from a receiver that holds an old copy of
// every source file plus extras, so that one run shows what was sent (new content),
// what was kept (old content of what is left out) and what was removed (extras among
// what the run covers, and nothing else).
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include "shared/patterns.h"
#include "shared/utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;
using Files = std::vector<std::string>;

const Files kSource = {"a.c",       "a.o",         "top.txt",      "doc/readme",   "doc/x.o",
                       "lib/doc/y", "lib/top.txt", "lib/deep/b.o", "lib/deep/c.c", "build/out.bin"};
// Files only the receiver has, beneath dst/src.
const Files kExtras = {"extra", "doc/extra", "lib/deep/extra", "build/extra"};

void write_file(const std::string &path, const std::string &text) {
    ASSERT_TRUE(mkdir_r(path.substr(0, path.rfind('/')).c_str()));
    copy_test::write_text(path, text);
}

// src with "new" content, dst/src with "old" copies and the extras.
void make_trees(const TempTree &ws) {
    for (const std::string &f : kSource) {
        write_file(ws.path("src/" + f), "new");
        write_file(ws.path("dst/src/" + f), "old");
    }
    for (const std::string &f : kExtras)
        write_file(ws.path("dst/src/" + f), "extra");
}

// What dst/src holds afterwards: path -> content.
std::map<std::string, std::string> receiver(const TempTree &ws) {
    std::map<std::string, std::string> held;
    for (const std::string &f : copy_test::list_files(ws.path("dst/src")))
        held[f] = copy_test::read_text(ws.path("dst/src/" + f));
    return held;
}

// The expected receiver: sent files "new", other source files "old", kept extras.
std::map<std::string, std::string> expect(const Files &sent, const Files &kept_extras) {
    std::map<std::string, std::string> held;
    for (const std::string &f : kSource)
        held[f] = "old";
    for (const std::string &f : sent)
        held[f] = "new";
    for (const std::string &f : kept_extras)
        held[f] = "extra";
    return held;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(Patterns, GlobRules) {
    struct Case {
        const char *pattern;
        const char *text;
        bool match;
    };
    const Case cases[] = {
        {"*.o", "a.o", true},
        {"*.o", "d/a.o", false},
        {"**.o", "d/e/a.o", true},
        {"**/*.o", "a.o", true},
        {"**/*.o", "d/e/a.o", true},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "ab", false},
        {"a/**", "a/x/y", true},
        {"a/**", "b/x", false},
        {"x**/b", "x/b", true},
        {"?", "/", false},
        {"a*b*c*d", "aXbXcX", false},
        {"", "", true},
        {"**", "", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pattern_glob(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

TEST(Patterns, RulesWithDelete) {
    struct Case {
        const char *name;
        std::vector<std::string> args; // before --delete src dst
        std::string pattern_file;      // written to ws/patterns when not empty
        Files sent;
    };
    auto all_but = [&](const Files &left_out) {
        Files sent;
        for (const std::string &f : kSource)
            if (std::find(left_out.begin(), left_out.end(), f) == left_out.end())
                sent.push_back(f);
        return sent;
    };
    const Case cases[] = {
        {"** crosses directories",
         {"--exclude", "**/*.o"},
         "",
         all_but({"a.o", "doc/x.o", "lib/deep/b.o"})},
        {"a plain name matches at any depth",
         {"--exclude=*.o"},
         "",
         all_but({"a.o", "doc/x.o", "lib/deep/b.o"})},
        {"anchored file pattern", {"--exclude", "/top.txt"}, "", all_but({"top.txt"})},
        {"anchored directory pattern",
         {"--exclude", "/doc/"},
         "",
         all_but({"doc/readme", "doc/x.o"})},
        {"directory pattern at any depth",
         {"--exclude", "doc/"},
         "",
         all_but({"doc/readme", "doc/x.o", "lib/doc/y"})},
        {"path with ** below a directory",
         {"--exclude", "lib/**"},
         "",
         all_but({"lib/doc/y", "lib/top.txt", "lib/deep/b.o", "lib/deep/c.c"})},
        {"exclude-from with comments and blank lines",
         {"--exclude-from", "patterns"},
         "# objects\n*.o\n\n#build output\nbuild/\r\n",
         all_but({"a.o", "doc/x.o", "lib/deep/b.o", "build/out.bin"})},
        {"include-from",
         {"--include-from", "patterns"},
         "*.c\n# and text\n/top.txt\n",
         {"a.c", "lib/deep/c.c", "top.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree ws;
        make_trees(ws);
        if (!c.pattern_file.empty())
            copy_test::write_text(ws.path("patterns"), c.pattern_file);
        std::vector<std::string> args = c.args;
        args.push_back("--delete");
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        // Every extra goes, also beneath an excluded directory (its source files are
        // named in the manifest, extras are not); what the patterns leave out is kept.
        EXPECT_EQ(receiver(ws), expect(c.sent, {}));
    }
}

TEST(Patterns, PlainNameOfADirectoryIsWarnedAboutOnce) {
    TempTree ws;
    make_trees(ws);
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"--exclude", "deep", "--exclude", "doc"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both name directories only (doc two of them): each gets its warning, once.
    EXPECT_EQ(count_of(r.err, "--exclude doc matched no file, but names the directory "), 1u)
        << r.err;
    EXPECT_NE(r.err.find("(doc/) matches directories"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "--exclude deep matched no file"), 1u) << r.err;
    // A plain pattern matches files only: everything was sent.
    EXPECT_EQ(receiver(ws), expect(kSource, kExtras));
    // A pattern that matches a file gets no warning, nor does a quiet run.
    write_file(ws.path("src/lib/deep/doc"), "a file named doc");
    r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                            {"--exclude", "doc"});
    EXPECT_EQ(r.err.find("matched no file"), std::string::npos) << r.err;
    r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                            {"-q", "--exclude", "deep"});
    EXPECT_EQ(r.err, "");
    // A path copied from a listing, with the source's own name in front, matches nothing
    // below the source: the warning shows the form that does.
    r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                            {"-n", "--exclude", "src/doc/", "--exclude", "src/lib/top.txt"});
    EXPECT_EQ(r.err, "--exclude src/doc/ matched nothing: patterns are matched below the source "
                     "directory (/doc/)\n"
                     "--exclude src/lib/top.txt matched nothing: patterns are matched below the "
                     "source directory (lib/top.txt)\n");
    EXPECT_NE(r.out.find("src/doc/readme"), std::string::npos) << r.out;
}

TEST(Patterns, FilesFromScopesTheDelete) {
    const std::string list = "# what to send\ndoc\n./lib/deep/c.c\n\nmissing/file\n";
    const Files sent = {"doc/readme", "doc/x.o", "lib/deep/c.c"};
    // Extras outside the listed directory doc stay, also beside a listed file.
    const Files kept = {"extra", "lib/deep/extra", "build/extra"};
    {
        SCOPED_TRACE("from a file");
        TempTree ws;
        make_trees(ws);
        copy_test::write_text(ws.path("list"), list);
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                           ws.path("dst"), {"--files-from", "list", "--delete"});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_EQ(receiver(ws), expect(sent, kept));
        EXPECT_NE(r.err.find("--files-from: missing/file is not in the source"), std::string::npos)
            << r.err;
    }
    {
        SCOPED_TRACE("from standard input, with -m and an exclude");
        TempTree ws;
        make_trees(ws);
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start());
        std::string command = "cd '" + ws.root() +
                              "' && " CORVANE_BIN
                              " -m --exclude '*.o' --files-from - --delete --server-port " +
                              std::to_string(server.port()) + " src '" + ws.path("dst") + "' 2>&1";
        FILE *in = popen(command.c_str(), "w");
        ASSERT_NE(in, nullptr);
        std::fputs(list.c_str(), in);
        int status = pclose(in);
        server.stop();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(receiver(ws), expect({"doc/readme", "lib/deep/c.c"}, kept));
    }
    {
        SCOPED_TRACE("only files listed: nothing can be an extra");
        TempTree ws;
        make_trees(ws);
        copy_test::write_text(ws.path("list"), "a.c\nlib/top.txt\n");
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                           ws.path("dst"), {"--files-from", "list", "--delete"});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_EQ(receiver(ws), expect({"a.c", "lib/top.txt"}, kExtras));
    }
    {
        SCOPED_TRACE("a 1.2.0 session reads no markers: nothing is deleted");
        TempTree ws;
        make_trees(ws);
        copy_test::write_text(ws.path("list"), list);
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                {"--protocol", "1.2.0", "--files-from", "list", "--delete"});
        ASSERT_EQ(r.status, 0) << r.err << r.server_log;
        EXPECT_EQ(receiver(ws), expect(sent, kExtras));
        EXPECT_NE(r.err.find("--delete with --files-from needs 1.3.0"), std::string::npos) << r.err;
    }
}

TEST(Patterns, ListAndPatternFileRefusals) {
    TempTree ws;
    copy_test::write_text(ws.path("up"), "../etc/passwd\n");
    copy_test::write_text(ws.path("root"), "./\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--exclude-from", "nothing-here", "a", "b"},
         "Error: --exclude-from nothing-here: No such file or directory\n"},
        {{"--files-from=up", "a", "b"},
         "Error: --files-from up: '../etc/passwd' leaves the source directory\n"},
        {{"--files-from", "root", "a", "b"},
         "Error: --files-from root: './' names the source directory itself (list what is in "
         "it)\n"},
    };
    for (const Case &c : cases) {
        CopyResult r = copy_test::run_client(c.args, ws.root());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace
