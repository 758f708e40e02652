// Copies of a whole system tree with the real programs: -x keeps the walk on the source's
// file system (a nested tmpfs arrives as an empty directory), entries that changed kind
// are replaced in one run, and every option that needs protocol 1.4.0 is refused by an
// older server before anything is sent.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using copy_test::CopyResult;
using corvane_test::TempTree;

// A small tmpfs mounted at path for the life of the object (mounting needs root).
class TmpfsMount {
  public:
    // path must already be a directory. A failed mount does not throw: the errno text is kept in
    // error_, so that a test without the rights to mount can skip itself with the reason.
    explicit TmpfsMount(const std::string &path) : path_(path) {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted_)
            error_ = std::string("cannot mount a tmpfs at ") + path + ": " + strerror(errno);
    }
    // MNT_DETACH takes the mount out of the tree even while something still has it open. The tests
    // declare this object after their TempTree, so it is destroyed first and the mount is gone
    // before the tree's own destructor runs.
    ~TmpfsMount() {
        if (mounted_)
            (void)umount2(path_.c_str(), MNT_DETACH);
    }
    // One object owns one mount; a copy would unmount the same path a second time.
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }

  private:
    std::string path_;
    bool mounted_ = false;
    // Stays empty when the mount succeeded.
    std::string error_;
};

// The version goes to the server's --protocol alone, so the client still starts with its own
// default and has to find out that the other side is older.
copy_test::Receiver older_receiver(const char *version) {
    copy_test::Receiver receiver = copy_test::tcp_receiver();
    receiver.server_args = {"--protocol", version};
    return receiver;
}

// -x: the mount point arrives as an empty directory, with and without -m and -l; without
// -x the walk goes into it. With --delete the receiver's files beneath the mount point go.
TEST(OneFileSystem, MountPointsArriveEmpty) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src/mnt")));
    ASSERT_TRUE(fs::create_directories(ws.path("src/sub")));
    // Mounted before anything is written beneath src/mnt, so that inner/f lands on the tmpfs and
    // not in the directory it covers.
    TmpfsMount tmpfs(ws.path("src/mnt"));
    if (!tmpfs.mounted())
        GTEST_SKIP() << tmpfs.error();
    ASSERT_TRUE(fs::create_directories(ws.path("src/mnt/inner")));
    copy_test::write_text(ws.path("src/mnt/inner/f"), "on the tmpfs\n");
    copy_test::write_text(ws.path("src/sub/g"), "on the root's file system\n");
    for (const std::vector<std::string> &extra :
         std::vector<std::vector<std::string>>{{}, {"-m"}, {"-l", "-M"}, {"-m", "-l", "-s"}}) {
        std::string trace;
        for (const std::string &e : extra)
            trace += e + " ";
        SCOPED_TRACE(trace);
        // The round before ended with a copy made without -x, which put inner/f beneath
        // dst/src/mnt. Left there, it would break the check for an empty directory.
        fs::remove_all(ws.path("dst"));
        std::vector<std::string> args = extra;
        args.push_back("-x");
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_EQ("on the root's file system\n", copy_test::read_text(ws.path("dst/src/sub/g")));
        EXPECT_TRUE(fs::is_directory(ws.path("dst/src/mnt")));
        EXPECT_TRUE(fs::is_empty(ws.path("dst/src/mnt")));

        // Drops the -x, which has to be the last argument for this to work. The second run goes
        // over the same destination and now has to bring the mounted file across, which shows that
        // -x alone made the difference.
        args.pop_back();
        r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_EQ("on the tmpfs\n", copy_test::read_text(ws.path("dst/src/mnt/inner/f")));
    }
    // What the receiver holds beneath the mount point is an extra for --delete -x.
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"-x", "--delete"});
    // The last round of the loop left mnt/inner/f at the receiver, so there is something to delete
    // here. The mount point itself and sub/g have to survive.
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    EXPECT_TRUE(fs::is_directory(ws.path("dst/src/mnt")));
    EXPECT_TRUE(fs::is_empty(ws.path("dst/src/mnt")));
    EXPECT_TRUE(fs::exists(ws.path("dst/src/sub/g")));
}

// Each option that needs 1.4.0 is refused by a 1.3.0 or 1.2.0 server with one line
// naming it, status 1, and nothing stored; with -m as well.
TEST(NewerOptions, RefusedByAnOlderServerBeforeSending) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    copy_test::write_text(ws.path("src/f"), "f\n");
    // First the flag given to the client, then the name the refusal must use for it, both
    // spellings where there are two.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"-x", "-x/--one-file-system"}, {"--checksum", "--checksum"}, {"-S", "-S/--sparse"},
        {"-H", "-H/--hard-links"},      {"-D", "-D/--devices"},       {"--specials", "--specials"},
        {"-X", "-X/--xattrs"},          {"-A", "-A/--acls"},
    };
    // 2 versions, 8 options, with and without -m: 32 runs against the same source and destination.
    for (const char *version : {"1.3.0", "1.2.0"})
        for (const auto &[option, name] : options)
            for (bool threads : {false, true}) {
                SCOPED_TRACE(std::string(version) + " " + option + (threads ? " -m" : ""));
                // --incremental goes along in each run, yet the refusal has to name the option
                // under test.
                std::vector<std::string> args = {option, "--incremental"};
                if (threads)
                    args.push_back("-m");
                CopyResult r = copy_test::run_copy(older_receiver(version), ws.root(), "src",
                                                   ws.path("dst"), args);
                EXPECT_EQ(1, r.status) << r.err;
                // For -S and a 1.2.0 server the text is "The server speaks protocol 1.2.0:
                // -S/--sparse needs 1.4.0, nothing is sent".
                EXPECT_NE(std::string::npos,
                          r.err.find("The server speaks protocol " + std::string(version) + ": " +
                                     name + " needs 1.4.0, nothing is sent"))
                    << r.err;
                // The destination is not cleared between rounds, so one copy that got through
                // would fail this check in the later rounds too.
                EXPECT_FALSE(fs::exists(ws.path("dst/src"))) << r.server_log;
            }
}

// The kind of each entry the second run finds changed, and what the first run left there.
void make_kinds(const TempTree &ws, bool second, bool links) {
    // Called twice on one tree: with second false it lays down the first kinds, with second true
    // it swaps them and relies on what the first call made. An ASSERT that fails in here leaves
    // this function but not the test that called it.
    const std::string s = ws.path("src");
    if (!second) {
        ASSERT_TRUE(fs::create_directories(s + "/dir_to_file/inner/deeper"));
        copy_test::write_text(s + "/dir_to_file/inner/deeper/x", "x\n");
        ASSERT_TRUE(fs::create_directories(s + "/dir_to_link/inner"));
        copy_test::write_text(s + "/dir_to_link/inner/y", "y\n");
        ASSERT_TRUE(fs::create_directories(s + "/empty_to_file"));
        copy_test::write_text(s + "/file_to_dir", "file\n");
        if (links) {
            // The link points at a file now. After the second call file_to_dir is a directory, so
            // a link left over at the receiver would lead to a directory.
            ASSERT_EQ(0, symlink("file_to_dir", (s + "/link_to_dir").c_str()));
        }
        return;
    }
    // The whole directory has to go first, since a file cannot be written where a directory
    // stands.
    fs::remove_all(s + "/dir_to_file");
    copy_test::write_text(s + "/dir_to_file", "now a file\n");
    fs::remove_all(s + "/dir_to_link");
    ASSERT_EQ(0, symlink("file_to_dir", (s + "/dir_to_link").c_str()));
    fs::remove_all(s + "/empty_to_file");
    copy_test::write_text(s + "/empty_to_file", "was empty\n");
    if (links) {
        // Without directory records (1.2.0) a file on the way to a new file stays.
        fs::remove(s + "/file_to_dir");
        ASSERT_TRUE(fs::create_directories(s + "/file_to_dir"));
        copy_test::write_text(s + "/file_to_dir/z", "z\n");
        // remove() takes the link and not its target. It has to come before create_directories,
        // which would otherwise follow the link to the new file_to_dir, find a directory there and
        // return false.
        fs::remove(s + "/link_to_dir");
        ASSERT_TRUE(fs::create_directories(s + "/link_to_dir"));
    }
}

// With --delete an entry that changed kind (directory to file or link, file or link to
// directory) is replaced in the same run, in every protocol version, with and without
// -m and -s. Without --delete a directory in the way stays: one line names it and the
// run ends with 255.
TEST(TypeChanges, ReplacedInOneRun) {
    for (const char *version : {"1.4.0", "1.3.0", "1.2.0"})
        for (const char *mode : {"", "-m", "-s"})
            for (bool with_delete : {true, false}) {
                SCOPED_TRACE(std::string(version) + " " + mode + (with_delete ? " --delete" : ""));
                // A new tree in each of the 18 rounds, because both source and destination are
                // changed by the round.
                TempTree ws;
                // Links travel as links from 1.3.0 on; with 1.2.0 they are passed over.
                bool links = std::string(version) != "1.2.0";
                make_kinds(ws, false, links);
                // The same arguments serve both runs, so the first one has --delete as well, with
                // an empty destination and nothing to remove.
                std::vector<std::string> args = {"--protocol", version, "-M"};
                if (links)
                    args.push_back("-l");
                if (*mode)
                    args.push_back(mode);
                if (with_delete)
                    args.push_back("--delete");
                CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                                   ws.path("dst"), args);
                ASSERT_EQ(0, r.status) << r.err << r.server_log;
                make_kinds(ws, true, links);
                r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                        args);
                const std::string d = ws.path("dst/src");
                if (links) {
                    // symlink_status does not follow links. A plain is_directory(path) would also
                    // accept the old link, because its target file_to_dir is a directory by now.
                    // This stands outside the with_delete branch: a link or file in the way of a
                    // directory gives way without --delete too.
                    EXPECT_TRUE(fs::is_directory(fs::symlink_status(d + "/link_to_dir")));
                }
                if (std::string(version) != "1.2.0") {
                    EXPECT_EQ("z\n", copy_test::read_text(d + "/file_to_dir/z"));
                }
                if (with_delete) {
                    EXPECT_EQ(0, r.status) << r.err << r.server_log;
                    EXPECT_EQ("now a file\n", copy_test::read_text(d + "/dir_to_file"));
                    EXPECT_EQ("was empty\n", copy_test::read_text(d + "/empty_to_file"));
                    if (links) {
                        EXPECT_TRUE(fs::is_symlink(d + "/dir_to_link"));
                    }
                    // The log has to name the deepest file of the old directory, so its contents
                    // were deleted one by one and reported.
                    EXPECT_NE(std::string::npos,
                              r.server_log.find("Deleted: src/dir_to_file/inner/deeper/x"))
                        << r.server_log;
                } else {
                    EXPECT_EQ(255, r.status) << r.err << r.server_log;
                    EXPECT_TRUE(fs::exists(d + "/dir_to_file/inner/deeper/x"));
                    // From 1.3.0 on the first run created the empty directory, which now blocks
                    // the file. With 1.2.0 no directory record was sent, so nothing stands in the
                    // way and the path is no directory.
                    EXPECT_EQ(links, fs::is_directory(d + "/empty_to_file"));
                    EXPECT_NE(std::string::npos,
                              r.server_log.find("Could not open File: src/dir_to_file"))
                        << r.server_log;
                    if (links) {
                        EXPECT_TRUE(fs::exists(d + "/dir_to_link/inner/y"));
                        EXPECT_NE(std::string::npos,
                                  r.server_log.find("Could not save the link src/dir_to_link: a "
                                                    "directory stands in its place"))
                            << r.server_log;
                    }
                }
            }
}

// --checksum: copies with the source's size and time but other content are found and
// sent, and only they (the bytes to the receiver counted through a relay); without it
// the same run sends nothing. With and without -m and --delta.
TEST(Checksum, SendsExactlyTheFilesWhoseContentDiffers) {
    // The limits below are all measured against this size: 131,072 bytes a file, 12 files,
    // 1,572,864 bytes in all.
    const size_t size = 128 * 1024;
    const int files = 12;
    const std::vector<int> altered = {2, 7, 11};
    for (const char *extra : {"", "-m", "--delta"}) {
        SCOPED_TRACE(extra);
        TempTree ws;
        ASSERT_TRUE(fs::create_directories(ws.path("src/d")));
        for (int i = 0; i < files; i++)
            copy_test::write_pattern_file(ws.path("src/d/f" + std::to_string(i)), size,
                                          static_cast<unsigned>(i + 1));
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start({}));
        // The client is pointed at the relay's port and the relay passes the traffic on to the
        // server, which gives a count of bytes that does not depend on what either program
        // reports.
        corvane_test::TcpRelay relay(server.port(), false);
        ASSERT_NE(0, relay.port());
        // Counts the runs made through this relay. It keeps growing although reset() is called
        // before each run, since wait_done is given the running total.
        size_t connections = 0;
        // One copy through the relay. It returns after the relay has finished with the connection,
        // so that to_server() can be read right afterwards.
        auto run = [&](bool checksum) {
            std::vector<std::string> args = {CORVANE_BIN, "-M", "--incremental"};
            if (checksum)
                args.push_back("--checksum");
            if (*extra)
                args.push_back(extra);
            args.insert(args.end(),
                        {"--server-port", std::to_string(relay.port()), "src", ws.path("dst")});
            corvane_test::ProgramOptions options;
            options.cwd = ws.root();
            relay.reset();
            corvane_test::ProgramResult r = corvane_test::run_program(args, options);
            EXPECT_EQ(0, r.exit_status) << r.err << server.log();
            EXPECT_TRUE(relay.wait_done(++connections));
        };
        run(false);
        // The first run has to carry the content of all 12 files, so that the small counts further
        // down mean something.
        ASSERT_GT(relay.to_server(), files * size);
        // The same size and time, another content (a block in the middle changed).
        for (int i : altered) {
            std::string copy = ws.path("dst/src/d/f" + std::to_string(i));
            // The times are taken before the write, because pwrite sets a new modification time.
            struct stat before {};
            ASSERT_EQ(0, stat(copy.c_str(), &before));
            int fd = open(copy.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // Five bytes at offset 65,536 replace existing ones, so the size stays at 131,072.
            ASSERT_EQ(5, pwrite(fd, "XXXXX", 5, size / 2));
            close(fd);
            // Both times go back with their nanoseconds, which leaves the content as the one
            // difference an incremental run could notice.
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(0, utimensat(AT_FDCWD, copy.c_str(), times, 0));
        }
        run(false);
        // 32,768 bytes leave room for the talk about 12 files but not for the content of a single
        // one.
        EXPECT_LT(relay.to_server(), size / 4) << "an unchanged-looking file was sent";
        run(true);
        // Whole files: three altered ones make at least 393,216 bytes, and a fourth would pass
        // 524,288, so the count must lie between the two. With --delta all three together must
        // stay below the size of one file, as each differs in five bytes.
        uint64_t sent = relay.to_server();
        if (std::string(extra) == "--delta") {
            EXPECT_LT(sent, size) << "the deltas of the altered files";
        } else {
            EXPECT_GT(sent, altered.size() * size);
            EXPECT_LT(sent, (altered.size() + 1) * size) << "more than the altered files went";
        }
        for (int i = 0; i < files; i++)
            EXPECT_EQ(copy_test::read_text(ws.path("src/d/f" + std::to_string(i))),
                      copy_test::read_text(ws.path("dst/src/d/f" + std::to_string(i))))
                << i;
        // The copies are equal again, so --checksum must send as little as a plain incremental
        // run. This rules out that it simply sends everything.
        run(true);
        EXPECT_LT(relay.to_server(), size / 4) << "a file with the same content was sent";
    }
}

// A sparse file of 16 MiB with three islands of data.
void make_sparse(const std::string &path, char fill) {
    // O_TRUNC drops the blocks of an earlier version, so a second call with another fill gives the
    // same layout of data and holes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length without writing makes the whole file one hole; the writes below then
    // allocate just the islands.
    ASSERT_EQ(0, ftruncate(fd, 16 << 20));
    std::string island(100000, fill);
    // The islands start at 0, at 5 MiB and at 16,677,216; the last one ends exactly at the end of
    // the file, so no hole follows it.
    for (off_t at : {off_t{0}, off_t{5} << 20, (off_t{16} << 20) - 100000})
        ASSERT_EQ(static_cast<ssize_t>(island.size()),
                  pwrite(fd, island.data(), island.size(), at));
    close(fd);
}

// In units of 512 bytes, whatever the block size of the file system. The -1 for a file that cannot
// be read falls outside the range the caller accepts.
long long blocks_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

// -S: the copy of a sparse file holds as many blocks as cp --sparse=always makes (within
// 10%), by every save path: whole files, threads, chunks, compressed streams and rebuilt
// deltas. Without -S the copy is fully allocated.
TEST(Sparse, CopiesKeepTheHolesOfTheSource) {
    TempTree ws;
    ASSERT_TRUE(fs::create_directories(ws.path("src")));
    make_sparse(ws.path("src/sp"), 'a');
    // cp sets the measure instead of a fixed number, because the blocks taken by 300,000 bytes of
    // data depend on the file system.
    corvane_test::ProgramResult cp =
        corvane_test::run_program({"cp", "--sparse=always", ws.path("src/sp"), ws.path("ref")});
    ASSERT_EQ(0, cp.exit_status) << cp.err;
    const long long want = blocks_of(ws.path("ref"));
    // A full copy takes 32,768 blocks and the limit is a quarter of that, 8,192. Above it the
    // reference has no holes worth comparing with, and the checks below would prove nothing.
    ASSERT_LT(want, (16 << 20) / 512 / 4) << "the file system keeps no holes";
    // If cp made 600 blocks, 540 to 660 are accepted.
    auto near = [want](long long got) { return got >= want * 9 / 10 && got <= want * 11 / 10; };
    for (const std::vector<std::string> &extra : std::vector<std::vector<std::string>>{
             {}, {"-m"}, {"-s"}, {"-c"}, {"-m", "-c"}, {"--incremental", "--delta"}}) {
        std::string trace;
        for (const std::string &e : extra)
            trace += e + " ";
        SCOPED_TRACE(trace);
        fs::remove_all(ws.path("dst"));
        std::vector<std::string> args = extra;
        args.push_back("-S");
        CopyResult r =
            copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        // Holes read back as zeros, so this compares the full 16 MiB, a hole in the wrong place
        // included.
        EXPECT_EQ(copy_test::read_text(ws.path("src/sp")),
                  copy_test::read_text(ws.path("dst/src/sp")));
        EXPECT_TRUE(near(blocks_of(ws.path("dst/src/sp"))))
            << blocks_of(ws.path("dst/src/sp")) << " blocks, cp made " << want;
        // Matches the last set alone; {"-m", "-c"} has two entries as well but a different second
        // one. The destination now holds the 'a' version, which gives the next run an old file to
        // build a delta against.
        if (extra.size() == 2 && extra[1] == "--delta") {
            // A rebuilt delta is saved sparse as well.
            make_sparse(ws.path("src/sp"), 'b');
            r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                    args);
            ASSERT_EQ(0, r.status) << r.err << r.server_log;
            EXPECT_EQ(copy_test::read_text(ws.path("src/sp")),
                      copy_test::read_text(ws.path("dst/src/sp")));
            EXPECT_TRUE(near(blocks_of(ws.path("dst/src/sp"))))
                << blocks_of(ws.path("dst/src/sp")) << " blocks after the delta";
            // Puts the first content back, so that whatever follows starts from the same source.
            make_sparse(ws.path("src/sp"), 'a');
        }
    }
    fs::remove_all(ws.path("dst"));
    CopyResult r =
        copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"), {});
    ASSERT_EQ(0, r.status) << r.err << r.server_log;
    // With a reference of 600 blocks this asks for more than 2,400, far below the 32,768 of a full
    // file but out of reach of a sparse one.
    EXPECT_GT(blocks_of(ws.path("dst/src/sp")), want * 4) << "without -S the copy is allocated";
}

// Every entry beneath root (root itself as "."), not following links: type, permission
// bits, owner, modification time (not a link's), a file's content and blocks (compared
// apart, within 10%), a link's target.
struct Entry {
    // All that must match exactly, as one line of text such as "file 644 1234:2345
    // 1600000000.123456789" and then the hash of the content.
    std::string what;
    // Stays 0 for directories and links, whose blocks are not compared.
    long long blocks = 0;
};
std::map<std::string, Entry> describe(const std::string &root) {
    std::map<std::string, Entry> out;
    // rel is the key in the map. lstat describes a link itself, so a dangling one is an ordinary
    // entry and not a missing one.
    auto add = [&](const fs::path &p, const std::string &rel) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) {
            out[rel].what = "missing";
            return;
        }
        std::ostringstream d;
        // The mask 07777 keeps the setuid, setgid and sticky bits. std::dec has to come back
        // before the owner, or the ids would print in octal.
        d << (S_ISDIR(st.st_mode)   ? "dir"
              : S_ISLNK(st.st_mode) ? "link"
                                    : "file")
          << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid << ":"
          << st.st_gid;
        if (S_ISLNK(st.st_mode))
            d << " -> " << fs::read_symlink(p).string();
        else
            d << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        // The hash keeps a failure message short. Its value need not be the same in another
        // process, which is enough because both trees are described in this one.
        if (S_ISREG(st.st_mode))
            d << " " << std::hash<std::string>{}(copy_test::read_text(p.string()));
        out[rel] = {d.str(), S_ISREG(st.st_mode) ? static_cast<long long>(st.st_blocks) : 0};
    };
    // The iterator below yields what is beneath root but not root itself.
    add(root, ".");
    // By default the iterator does not descend through links to directories. Cutting root.size() +
    // 1 characters removes the root and one slash, /t/ref/etc/conf becoming etc/conf, so root must
    // come without a slash at its end.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        add(it->path(), it->path().string().substr(root.size() + 1));
    return out;
}

// Returns one line for each difference and an empty string when the trees agree, so that a failed
// test prints the whole list at once.
std::string compare(const std::map<std::string, Entry> &want,
                    const std::map<std::string, Entry> &got) {
    std::string out;
    for (const auto &[path, entry] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            out += path + ": missing\n";
            continue;
        }
        if (it->second.what != entry.what)
            out += path + ": want [" + entry.what + "] got [" + it->second.what + "]\n";
        // A tenth, but at least 8 blocks (4 KiB): 600 blocks may be off by 60, while a file of 8
        // blocks may be off by 8 and not by 0.
        long long slack = std::max(8LL, entry.blocks / 10);
        if (std::llabs(it->second.blocks - entry.blocks) > slack)
            out += path + ": " + std::to_string(it->second.blocks) + " blocks, cp made " +
                   std::to_string(entry.blocks) + "\n";
    }
    // The first pass went through want, so paths found just in got show up here.
    for (const auto &[path, entry] : got)
        if (!want.count(path))
            out += path + ": extra [" + entry.what + "]\n";
    return out;
}

enum class Transport { TCP, TLS, SSH };

// The whole-system tree, copied with -M -l -S -x over TCP, TLS and SSH, with and without
// -m, compared entry for entry with what cp -a --sparse=always -x makes of it.
class WholeTree : public ::testing::TestWithParam<Transport> {
  protected:
    // Turns the plain TCP receiver into the one for the transport under test. A failed ASSERT in
    // here keeps the test body from running.
    void SetUp() override {
        receiver_ = copy_test::tcp_receiver();
        receiver_.server_args = {"--trust-all-clients"};
        if (GetParam() == Transport::TLS) {
            std::string error;
            ASSERT_TRUE(transport_test::make_tls_certs(certs_dir_.root(), &certs_, &error))
                << error;
            // Replaces the argument list set above, so --trust-all-clients is gone with TLS. Each
            // side shows its own certificate and both name the same CA.
            receiver_.server_args = {"--tls",           "--cert", certs_.server_cert, "--key",
                                     certs_.server_key, "--ca",   certs_.ca};
            receiver_.client_args = {"--tls",           "--cert", certs_.client_cert, "--key",
                                     certs_.client_key, "--ca",   certs_.ca};
        } else if (GetParam() == Transport::SSH) {
            fs::create_directories(remote_bin_.root());
            // The link gives the server program under test the name corvane-server, in a directory
            // of its own that is handed to the sshd.
            fs::create_symlink(CORVANE_SERVER_BIN, remote_bin_.path("corvane-server"));
            std::string error;
            ASSERT_TRUE(sshd_.start(remote_bin_.root(), &error)) << error;
            receiver_.client_args = {"-p", std::to_string(sshd_.port())};
            // The wrapper directory stands first in PATH, so a program in it is found before the
            // system's one of the same name. Without a PATH in the environment /usr/bin stands in
            // for the rest.
            receiver_.client_env = {"PATH=" + sshd_.wrapper_dir() + ":" +
                                    std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin")};
            receiver_.make_dest = [](const std::string &dst) { return "127.0.0.1:" + dst; };
        }
    }
    copy_test::Receiver receiver_;
    TempTree certs_dir_;
    transport_test::TlsCerts certs_;
    TempTree remote_bin_;
    // Declared last and so destroyed first, while the directory in remote_bin_ it was started with
    // still exists.
    transport_test::SshdFixture sshd_;
};

TEST_P(WholeTree, MatchesCpArchive) {
    TempTree ws;
    const std::string s = ws.path("src");
    ASSERT_TRUE(fs::create_directories(s + "/etc/private"));
    ASSERT_TRUE(fs::create_directories(s + "/var/empty"));
    ASSERT_TRUE(fs::create_directories(s + "/mnt"));
    copy_test::write_text(s + "/etc/conf", "key = value\n");
    copy_test::write_text(s + "/etc/private/secret", "secret\n");
    ASSERT_EQ(0, chmod((s + "/etc/private/secret").c_str(), 0600));
    ASSERT_EQ(0, chmod((s + "/etc/private").c_str(), 0700));
    // Plain numeric ids, which need no account on the machine; describe() compares them as
    // numbers.
    ASSERT_EQ(0, chown((s + "/etc/conf").c_str(), 1234, 2345));
    make_sparse(s + "/var/disk.img", 'd');
    // One link with a target and one without: both have to arrive with their text unchanged.
    ASSERT_EQ(0, symlink("../etc/conf", (s + "/var/conf").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (s + "/var/dangling").c_str()));
    TmpfsMount tmpfs(s + "/mnt");
    if (!tmpfs.mounted())
        GTEST_SKIP() << tmpfs.error();
    copy_test::write_text(s + "/mnt/on-tmpfs", "not copied with -x\n");
    // This reaches the root of the tmpfs, which covers the directory made above and would
    // otherwise have the mode 1777.
    ASSERT_EQ(0, chmod((s + "/mnt").c_str(), 0755));
    // Comes after the last entry is made, since creating one sets a new modification time on its
    // directory. The access time is left alone, and the odd nanoseconds show a time cut to whole
    // seconds.
    for (const char *d : {"etc/private", "etc", "var/empty", "var", "mnt", "."}) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (s + "/" + d).c_str(), times, AT_SYMLINK_NOFOLLOW)) << d;
    }
    // ref does not exist yet, so cp makes src into ref itself. The client puts src beneath its
    // destination, which is why dst/src is compared with ref further down.
    corvane_test::ProgramResult cp = corvane_test::run_program(
        {"cp", "-a", "--sparse=always", "-x", ws.path("src"), ws.path("ref")});
    ASSERT_EQ(0, cp.exit_status) << cp.err;
    const auto want = describe(ws.path("ref"));
    // Makes sure that cp itself kept the mount point and left out what is on it; otherwise the
    // comparison would ask for the wrong tree.
    ASSERT_TRUE(want.count("mnt") && !want.count("mnt/on-tmpfs"));
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-m" : "");
        fs::remove_all(ws.path("dst"));
        std::vector<std::string> args = {"-M", "-l", "-S", "-x"};
        if (threads)
            args.push_back("-m");
        CopyResult r = copy_test::run_copy(receiver_, ws.root(), "src", ws.path("dst"), args);
        ASSERT_EQ(0, r.status) << r.err << r.server_log;
        EXPECT_EQ("", compare(want, describe(ws.path("dst/src"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeTree,
                         ::testing::Values(Transport::TCP, Transport::TLS, Transport::SSH),
                         [](const ::testing::TestParamInfo<Transport> &p) {
                             // The name becomes the end of the test's name, as in
                             // Transports/WholeTree.MatchesCpArchive/tls, and must be unique for
                             // each value.
                             return p.param == Transport::TCP   ? std::string("tcp")
                                    : p.param == Transport::TLS ? std::string("tls")
                                                                : std::string("ssh");
                         });

} // namespace
