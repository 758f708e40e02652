/*
 * Makes source trees, runs the client on them, with a server where the receiver needs one, and
 * compares the results. Generated content depends only on size and seed, so a tree can be kept on
 * disk and reused while its stamp matches what the code would build now. Running and comparing
 * meet only through paths: run_copy reports status and output, and tree_diff judges the files. The
 * sorted order of list_files matters to dating, describing and comparing files alike.
 */
#include "support/copy_fixture.h"
#include "support/client_mode.h"
#include "support/temp_tree.h"

#include "support/server_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CORVANE_BIN
#define CORVANE_BIN "corvane"
#endif

namespace copy_test {

namespace {

// Appends paths relative to root, such as "docs/guide.txt". Directories are not listed themselves,
// so an empty one leaves no trace, and one that cannot be opened adds nothing.
void list_into(const std::string &root, const std::string &rel, std::vector<std::string> *out) {
    std::string dir_path = rel.empty() ? root : root + "/" + rel;
    DIR *dir = opendir(dir_path.c_str());
    if (!dir)
        return;
    // Gathering the names first lets the directory be closed before any descent, so one directory
    // is open at a time however deep the tree is.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    for (const auto &name : names) {
        std::string r = rel.empty() ? name : rel + "/" + name;
        // lstat does not follow links: a link to a directory is listed, not entered, so a link
        // cycle cannot trap the recursion.
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            list_into(root, r, out);
        else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
            out->push_back(r);
    }
}

// Compares two files piece by piece; "" when equal.
std::string compare_content(const std::string &a, const std::string &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return "cannot open " + (fa ? b : a);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    uint64_t offset = 0;
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // The last read of a file comes up short, so gcount, not the stream state, tells how much
        // to compare. The offset reported is the start of the 1 MiB piece: a difference at byte
        // 1500000 shows as 1048576.
        std::streamsize na = fa.gcount(), nb = fb.gcount();
        if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0)
            return "content differs near offset " + std::to_string(offset) + ": " + b;
        if (na == 0)
            return "";
        offset += static_cast<uint64_t>(na);
    }
}

} // namespace

Receiver tcp_receiver() { return Receiver{}; }

// Root can read files whatever their mode bits say, so a root run needs setpriv, with which
// run_copy drops the client to uid 65534.
bool can_make_unreadable() { return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) == 0; }

// Uses args as they stand: unlike run_copy, it starts no server and adds no options from the
// environment.
CopyResult run_client(const std::vector<std::string> &args, const std::string &cwd,
                      const std::vector<std::string> &env,
                      const std::vector<std::string> &unset_env) {
    std::vector<std::string> argv{CORVANE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    corvane_test::ProgramOptions options;
    options.cwd = cwd;
    options.env = env;
    options.unset_env = unset_env;
    corvane_test::ProgramResult r = corvane_test::run_program(argv, options);
    CopyResult result;
    result.status = r.exit_status;
    result.out = r.out;
    result.err = r.err;
    return result;
}

CopyResult run_copy(const Receiver &receiver, const std::string &cwd, const std::string &src,
                    const std::string &dst, const std::vector<std::string> &args,
                    const CopyOptions &options) {
    CopyResult result;
    corvane_test::ServerProcess server;
    std::vector<std::string> argv;
    // Each wrapper executes the rest of the line, so the order is setpriv, then prlimit, then the
    // client.
    if (options.unprivileged && geteuid() == 0)
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!options.prlimit.empty())
        argv.insert(argv.end(), {"/usr/bin/prlimit", options.prlimit, "--"});
    argv.push_back(CORVANE_BIN);
    std::vector<std::string> mode_args = corvane_test::extra_client_args();
    argv.insert(argv.end(), mode_args.begin(), mode_args.end());
    argv.insert(argv.end(), receiver.client_args.begin(), receiver.client_args.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::string dest = dst;
    // With make_dest the receiver supplies the destination and no server is started here.
    // Otherwise the server must be started before the command is complete, because its port goes
    // into the options.
    if (receiver.make_dest) {
        dest = receiver.make_dest(dst);
    } else {
        if (!server.start(receiver.server_args)) {
            result.err = "corvane-server did not start: " + server.log();
            return result;
        }
        argv.push_back("--server-port");
        argv.push_back(std::to_string(server.port()));
    }
    argv.push_back(src);
    argv.push_back(dest);
    corvane_test::ProgramOptions program_options;
    program_options.cwd = cwd;
    program_options.env = receiver.client_env;
    program_options.timeout_seconds = options.timeout_seconds;
    corvane_test::ProgramResult r = corvane_test::run_program(argv, program_options);
    result.status = r.exit_status;
    result.out = r.out;
    result.err = r.err;
    if (!receiver.make_dest) {
        // Each connection is served by a child of the listener; give the last one a
        // moment to finish its deletion report before the listener is stopped.
        server.stop();
        result.server_log = server.log();
    }
    return result;
}

void write_text(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, which shared_real_tree relies on when
// there is no stamp yet.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fills a 4 MiB pool once and copies blocks from shifting places in it, which is cheaper than
// generating each byte of a large file. Size 0 leaves an empty file.
void write_pattern_file(const std::string &path, uint64_t size, unsigned seed) {
    constexpr size_t POOL = 1 << 22;
    constexpr size_t BLOCK = 1 << 16;
    std::vector<unsigned char> pool(POOL);
    // The xorshift steps below would turn a zero state into zero forever; the seed changes only
    // the low 32 bits, so the start is nonzero.
    uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
    for (auto &b : pool) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<unsigned char> block(BLOCK);
    for (uint64_t written = 0, index = 0; written < size; index++) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(BLOCK, size - written));
        // The modulus keeps a whole block inside the pool: index 1 starts at 506816, and index 9
        // gives 4561344, which wraps to 432576.
        size_t from = static_cast<size_t>((index * 7919 * 64) % (POOL - BLOCK));
        std::memcpy(block.data(), pool.data() + from, BLOCK);
        std::memcpy(block.data(), &index, sizeof index); // every block differs
        out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

void make_real_tree(const std::string &root, uint64_t large_size) {
    const char *dirs[] = {"",
                          "docs",
                          "docs/notes",
                          "docs/notes/2024",
                          "src",
                          "src/lib",
                          "src/lib/deep/er/still",
                          "with space",
                          "ünïcödé ✓",
                          "empty-files"};
    for (const char *d : dirs) {
        std::string p = *d ? root + "/" + d : root;
        std::string acc;
        for (size_t i = 0; i <= p.size(); i++) {
            // Makes the prefix before each slash and then the full path, so parents come before
            // children. mkdir on an existing directory just fails, and the empty prefix of an
            // absolute path is skipped.
            if (i == p.size() || p[i] == '/') {
                acc = p.substr(0, i);
                if (!acc.empty())
                    mkdir(acc.c_str(), 0755);
            }
        }
    }
    struct Entry {
        const char *path;
        size_t size;
        mode_t mode;
    };
    const Entry entries[] = {
        {"README", 1200, 0644},
        {"docs/guide.txt", 70000, 0640},
        {"docs/notes/todo list.md", 333, 0600},
        {"docs/notes/2024/jan.log", 4096, 0644},
        {"src/main.c", 9000, 0644},
        {"src/run.sh", 150, 0755},
        {"src/lib/util.c", 123457, 0644},
        {"src/lib/deep/er/still/bottom.bin", 65536 * 3 + 7, 0644},
        {"with space/a file with spaces.txt", 42, 0644},
        {"ünïcödé ✓/grüße 日本.txt", 2048, 0664},
        {"empty-files/zero", 0, 0644},
        {"empty-files/also zero", 0, 0600},
        {"empty-top", 0, 0644},
    };
    unsigned seed = 1;
    for (const Entry &e : entries) {
        std::string p = root + "/" + e.path;
        // A seed per file makes contents differ, so mixed-up files show in a comparison. chmod
        // follows because the umask could clear bits such as group write in 0664.
        write_pattern_file(p, e.size, seed++);
        chmod(p.c_str(), e.mode);
    }
    if (large_size > 0)
        write_pattern_file(root + "/src/large.bin", large_size, 99);
    // Past modification times with nanoseconds, distinct per file.
    long i = 0;
    // Dates are set last because writing a file would reset them. The sorted list makes them
    // repeatable: the second file gets 1500086400 seconds and 123456790 nanoseconds.
    for (const std::string &rel : list_files(root)) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = 1500000000 + i * 86400;
        times[1].tv_nsec = 123456789 + i;
        utimensat(AT_FDCWD, (root + "/" + rel).c_str(), times, 0);
        i++;
    }
}

namespace {

// Describes the tree below root: every file's path, size, mode bits, modification time
// and a hash of its content.
std::string describe_tree(const std::string &root) {
    std::ostringstream text;
    for (const std::string &rel : list_files(root)) {
        std::string path = root + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return "";
        // Mode bits print in decimal, so the line for README begins "README 1200 420
        // 1500000000.123456789", 420 being 0644.
        text << rel << ' ' << st.st_size << ' ' << (st.st_mode & 07777) << ' ' << st.st_mtim.tv_sec
             << '.' << st.st_mtim.tv_nsec << ' ' << std::hash<std::string>{}(read_text(path))
             << '\n';
    }
    return text.str();
}

// What make_real_tree makes today for large_size: the small files in full, and the
// large file's size and first bytes (its pattern differs from block to block only by
// the block's index).
std::string real_tree_stamp(uint64_t large_size) {
    corvane_test::TempTree fresh;
    // Size 0 leaves out src/large.bin, so a stamp stays cheap for a huge tree. Without that file
    // later dates shift, which does no harm since stamps are compared only with stamps.
    make_real_tree(fresh.path("src"), 0);
    // Seed 99 must stay the one make_real_tree uses for large.bin, or a change there would not
    // show in the stamp.
    write_pattern_file(fresh.path("head"), 1 << 16, 99);
    return "large " + std::to_string(large_size) + " " +
           std::to_string(std::hash<std::string>{}(read_text(fresh.path("head")))) + "\n" +
           describe_tree(fresh.path("src"));
}

} // namespace

// Returns the directory that holds src and stamp, or an empty string on failure. Reuse is decided
// from the stamp file alone, so callers must leave the tree unchanged.
std::string shared_real_tree(const std::string &cache_dir, uint64_t large_size) {
    if (mkdir(cache_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "shared_real_tree: cannot make %s: %s\n", cache_dir.c_str(),
                     std::strerror(errno));
        return "";
    }
    std::string entry = cache_dir + "/real-tree-" + std::to_string(large_size);
    // The lock file lies beside the entry because the entry itself gets removed and replaced.
    // Other processes wait here during a build and then find a matching stamp.
    int lock = open((entry + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        std::fprintf(stderr, "shared_real_tree: cannot lock %s.lock: %s\n", entry.c_str(),
                     std::strerror(errno));
        if (lock >= 0)
            close(lock);
        return "";
    }
    std::string stamp = real_tree_stamp(large_size);
    if (read_text(entry + "/stamp") != stamp) {
        corvane_test::remove_tree(entry);
        // Building under another name and renaming at the end means the entry appears only with
        // its tree and stamp written. Leftovers of an interrupted build are cleared first.
        std::string building = entry + ".building";
        corvane_test::remove_tree(building);
        mkdir(building.c_str(), 0755);
        make_real_tree(building + "/src", large_size);
        write_text(building + "/stamp", stamp);
        if (rename(building.c_str(), entry.c_str()) != 0) {
            std::fprintf(stderr, "shared_real_tree: cannot rename %s: %s\n", building.c_str(),
                         std::strerror(errno));
            entry.clear();
        }
    }
    close(lock); // releases the lock
    return entry;
}

std::vector<std::string> list_files(const std::string &root) {
    std::vector<std::string> out;
    list_into(root, "", &out);
    std::sort(out.begin(), out.end());
    return out;
}

// Returns an empty string when the trees match, otherwise the first difference found. Directories
// are not compared, and modes and times only when metadata is set.
std::string tree_diff(const std::string &a, const std::string &b, bool metadata) {
    std::vector<std::string> fa = list_files(a), fb = list_files(b);
    // A comparison of two empty trees proves nothing about a transfer.
    if (fa.empty())
        return "no files in " + a;
    if (fa != fb) {
        std::string d = "file sets differ:";
        // binary_search needs both lists sorted, as list_files returns them.
        for (const auto &f : fa)
            if (!std::binary_search(fb.begin(), fb.end(), f))
                d += " missing " + f + ";";
        for (const auto &f : fb)
            if (!std::binary_search(fa.begin(), fa.end(), f))
                d += " extra " + f + ";";
        return d;
    }
    for (const auto &rel : fa) {
        std::string pa = a + "/" + rel, pb = b + "/" + rel;
        struct stat sa, sb;
        // stat follows links, so a symbolic link is compared by the file it points to, and a
        // dangling one is reported here.
        if (stat(pa.c_str(), &sa) != 0 || stat(pb.c_str(), &sb) != 0)
            return "cannot stat " + rel;
        if (sa.st_size != sb.st_size)
            return "size differs: " + rel;
        std::string c = compare_content(pa, pb);
        if (!c.empty())
            return c;
        if (metadata) {
            if ((sa.st_mode & 07777) != (sb.st_mode & 07777))
                return "mode differs: " + rel;
            if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec || sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec)
                return "mtime differs: " + rel;
        }
    }
    return "";
}

} // namespace copy_test
