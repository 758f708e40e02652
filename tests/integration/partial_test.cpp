// --partial with the real programs: a large transfer cut at about 60% (the client
// killed, the server's connection process ended with SIGTERM, the connection dropped by
// a relay) leaves a partial that the next run resumes, sending only the rest; the copy
// is exact and no partial is left. Without --partial nothing of a cut run remains, a
// partial of another version of the file is not trusted, and the target's name never
// shows anything but the whole file.
#include "shared/config.h"
#include "shared/data.h"
#include "shared/file_save.h"
#include "shared/partial.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/utils.h"
#include "support/copy_fixture.h"
#include "support/delta_reference.h"
#include "support/server_process.h"
#include "support/tcp_relay.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::ServerProcess;
using corvane_test::TcpRelay;
using corvane_test::TempTree;

// 256 MiB; CORVANE_PARTIAL_TEST_MIB=1024 runs the cases on 1 GiB by hand.
uint64_t file_size() {
    const char *mib = std::getenv("CORVANE_PARTIAL_TEST_MIB");
    uint64_t size = mib ? std::strtoull(mib, nullptr, 10) : 0;
    return (size >= 16 ? size : 256) << 20;
}
const uint64_t FILE_SIZE = file_size();
const uint64_t CUT_AT = FILE_SIZE / 100 * 60;
constexpr const char *PARTIAL_NAME = ".corvane-partial.big";

enum class Cut { KILL_CLIENT, TERM_CONNECTION, DROP_RELAY };

// corvane started in the background with args, its output in log.
pid_t spawn_client(const std::vector<std::string> &args, const std::string &cwd,
                   const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(CORVANE_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CORVANE_BIN, argv.data());
        _exit(127);
    }
    return pid;
}

// The server's children (its connection processes).
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent *e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close_paren = line.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close_paren + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z')
            out.push_back(pid);
    }
    closedir(proc);
    return out;
}

uint64_t size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool same_content(const std::string &a, const std::string &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() ||
            std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0)
            return false;
    }
    return !x && !y;
}

// The names in dir (without "." and "..").
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.emplace_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Watches a directory while a run goes on: every moment the target's name appears (a
// create or a rename onto it) its size is taken, and any write under that name counts.
class TargetWatch {
  public:
    TargetWatch(const std::string &dir, std::string name) : dir_(dir), name_(std::move(name)) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            watch_ = inotify_add_watch(fd_, dir.c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE);
        thread_ = std::thread([this] { run(); });
    }
    ~TargetWatch() {
        finish();
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0 && watch_ >= 0; }
    // Stops watching; the sizes seen at each appearance, and the writes under the name.
    void finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<uint64_t> appearances;
    int writes = 0;

  private:
    void run() {
        alignas(inotify_event) char buf[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = read(fd_, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                auto *e = reinterpret_cast<inotify_event *>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->len == 0 || name_ != e->name)
                    continue;
                if (e->mask & (IN_CREATE | IN_MOVED_TO))
                    appearances.push_back(size_of(dir_ + "/" + name_));
                if (e->mask & (IN_MODIFY | IN_CLOSE_WRITE))
                    writes++;
            }
        }
    }
    std::string dir_, name_;
    int fd_ = -1, watch_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PartialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The relay writes to connections that a cut has closed.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mkdir(ws_.path("src").c_str(), 0755), 0);
        copy_test::write_pattern_file(ws_.path("src/big"), FILE_SIZE, 7);
        ASSERT_EQ(size_of(ws_.path("src/big")), FILE_SIZE);
    }

    std::string target_dir() { return ws_.path("dst/src"); }

    // Runs a copy through a relay to server that is cut as cut says at about 60%, and
    // waits until both programs' sides of it have ended.
    void cut_run(ServerProcess &server, Cut cut, const std::vector<std::string> &extra,
                 const std::string &partial_path) {
        TcpRelay relay(server.port(), false);
        ASSERT_NE(relay.port(), 0);
        if (cut == Cut::DROP_RELAY)
            relay.cut_after(CUT_AT);
        std::vector<std::string> args = mode_;
        args.insert(args.end(), {"--bwlimit", "102400"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"--server-port", std::to_string(relay.port()), "src", ws_.path("dst")});
        pid_t client = spawn_client(args, ws_.root(), ws_.path("cut.log"));
        ASSERT_GT(client, 0);
        if (cut != Cut::DROP_RELAY) {
            // Waits for 60% of the file to be written: into the partial with --partial,
            // and without it as sent through the relay.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until &&
                   (partial_path.empty() ? relay.to_server() : size_of(partial_path)) < CUT_AT)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (cut == Cut::KILL_CLIENT) {
                kill(client, SIGKILL);
            } else {
                std::vector<pid_t> connections = children_of(server.pid());
                ASSERT_EQ(connections.size(), 1u);
                kill(connections[0], SIGTERM);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(client, &status, 0), client);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the cut run succeeded: " << copy_test::read_text(ws_.path("cut.log"));
        // The connection process ends once it sees the connection gone.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!children_of(server.pid()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(children_of(server.pid()).empty());
    }

    // A run with --partial through a counting relay; returns the bytes sent to the server.
    uint64_t resume_run(ServerProcess &server, const std::vector<std::string> &extra,
                        TargetWatch *watch = nullptr) {
        TcpRelay relay(server.port(), false);
        std::vector<std::string> args = mode_;
        args.push_back("--partial");
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"--server-port", std::to_string(relay.port()), "src", ws_.path("dst")});
        copy_test::CopyResult r = copy_test::run_client(args, ws_.root());
        if (watch)
            watch->finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(relay.wait_done(1));
        return relay.to_server();
    }

    // Writes other bytes over the start of the source file, keeping its size and time.
    void change_start_keeping_time() {
        struct stat before {};
        ASSERT_EQ(stat(ws_.path("src/big").c_str(), &before), 0);
        int fd = open(ws_.path("src/big").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::vector<char> other(4096, 'x');
        ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), 4096);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
    }

    void expect_exact_without_partials() {
        EXPECT_TRUE(same_content(ws_.path("src/big"), target_dir() + "/big"));
        for (const std::string &name : names_in(target_dir()))
            EXPECT_EQ(name.find(".corvane-partial."), std::string::npos) << name;
    }

    TempTree ws_;
    // The session's kind: with checks, or without (a partial query for each large file).
    std::vector<std::string> mode_ = {"--incremental"};
};

TEST_F(PartialTest, CutTransferResumesWithTheRestOnly) {
    const struct {
        Cut cut;
        bool incremental;
        const char *name;
    } cases[] = {
        {Cut::KILL_CLIENT, true, "client killed"},
        {Cut::TERM_CONNECTION, true, "connection process ended with SIGTERM"},
        {Cut::DROP_RELAY, true, "connection dropped"},
        {Cut::KILL_CLIENT, false, "without checks, client killed"},
        {Cut::TERM_CONNECTION, false, "without checks, connection process ended with SIGTERM"},
        {Cut::DROP_RELAY, false, "without checks, connection dropped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mode_ =
            c.incremental ? std::vector<std::string>{"--incremental"} : std::vector<std::string>{};
        corvane_test::remove_tree(ws_.path("dst"));
        ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        const std::string partial = target_dir() + "/" + PARTIAL_NAME;
        cut_run(server, c.cut, {"--partial"}, partial);
        struct stat st {};
        ASSERT_EQ(lstat(partial.c_str(), &st), 0) << server.log();
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_GT(static_cast<uint64_t>(st.st_size), FILE_SIZE / 2);
        EXPECT_LT(static_cast<uint64_t>(st.st_size), FILE_SIZE);
        EXPECT_NE(access((target_dir() + "/big").c_str(), F_OK), 0) << "the target's name shows";

        TargetWatch watch(target_dir(), "big");
        ASSERT_TRUE(watch.ok());
        uint64_t sent = resume_run(server, {}, &watch);
        std::printf("%s: the partial held %llu bytes, the resume sent %llu of %llu\n", c.name,
                    static_cast<unsigned long long>(st.st_size),
                    static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(FILE_SIZE));
        EXPECT_LE(sent, FILE_SIZE / 100 * 45 + (uint64_t{1} << 20));
        expect_exact_without_partials();
        // The target's name appeared once, with the whole file, and was never written to.
        EXPECT_EQ(watch.appearances, std::vector<uint64_t>{FILE_SIZE});
        EXPECT_EQ(watch.writes, 0);
    }
}

TEST_F(PartialTest, WithoutPartialNothingOfACutRunRemains) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    cut_run(server, Cut::KILL_CLIENT, {}, "");
    EXPECT_EQ(names_in(target_dir()), std::vector<std::string>{});
}

TEST_F(PartialTest, PartialOfAnotherContentIsNotTrusted) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    cut_run(server, Cut::KILL_CLIENT, {"--partial"}, target_dir() + "/" + PARTIAL_NAME);
    ASSERT_GT(size_of(target_dir() + "/" + PARTIAL_NAME), 0u);
    change_start_keeping_time();
    uint64_t sent = resume_run(server, {});
    EXPECT_GE(sent, FILE_SIZE);
    expect_exact_without_partials();
}

// A partial whose start is not the file's any more (same size and time, other bytes at
// the start): with --delta it is the basis of a delta, so the rest and the changed block
// travel, not the whole file; with checks and without them, the copy is exact.
TEST_F(PartialTest, ChangedStartWithDeltaUsesThePartialAsBasis) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    const std::string partial = target_dir() + "/" + PARTIAL_NAME;
    cut_run(server, Cut::KILL_CLIENT, {"--partial", "--delta"}, partial);
    const uint64_t held = size_of(partial);
    ASSERT_GT(held, FILE_SIZE / 2);
    change_start_keeping_time();
    // --delta-max covers the file whatever its size (CORVANE_PARTIAL_TEST_MIB).
    TargetWatch watch(target_dir(), "big");
    ASSERT_TRUE(watch.ok());
    uint64_t sent =
        resume_run(server, {"--delta", "--delta-max", std::to_string(FILE_SIZE)}, &watch);
    std::printf("the partial held %llu bytes, the delta against it sent %llu of %llu\n",
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(FILE_SIZE));
    EXPECT_LE(sent, FILE_SIZE - held + (uint64_t{2} << 20)) << server.log();
    expect_exact_without_partials();
    // The rebuilt file took the target's name once, whole, and was never written there.
    EXPECT_EQ(watch.appearances, std::vector<uint64_t>{FILE_SIZE});
    EXPECT_EQ(watch.writes, 0);
}

TEST_F(PartialTest, PartialDirOldPartialsAndDelete) {
    // --partial-dir: the partial lives there, and is resumed from there.
    {
        ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        const std::string partial = target_dir() + "/.parts/" + PARTIAL_NAME;
        cut_run(server, Cut::KILL_CLIENT, {"--partial-dir", ".parts"}, partial);
        ASSERT_GT(size_of(partial), 0u);
        EXPECT_NE(access((target_dir() + "/" + PARTIAL_NAME).c_str(), F_OK), 0);
        uint64_t sent = resume_run(server, {"--partial-dir", ".parts"});
        EXPECT_LE(sent, FILE_SIZE / 100 * 45 + (uint64_t{1} << 20));
        expect_exact_without_partials();
        EXPECT_EQ(names_in(target_dir() + "/.parts"), std::vector<std::string>{});
    }
    // A partial past the server's age bound is removed, not resumed.
    corvane_test::remove_tree(ws_.path("dst"));
    {
        ServerProcess server;
        ASSERT_TRUE(server.start({"--partial-max-age", "1"})) << server.log();
        cut_run(server, Cut::KILL_CLIENT, {"--partial"}, target_dir() + "/" + PARTIAL_NAME);
        ASSERT_GT(size_of(target_dir() + "/" + PARTIAL_NAME), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        uint64_t sent = resume_run(server, {});
        EXPECT_GE(sent, FILE_SIZE);
        expect_exact_without_partials();
    }
    // --delete removes a partial whose file the source no longer has.
    corvane_test::remove_tree(ws_.path("dst"));
    {
        ServerProcess server;
        ASSERT_TRUE(server.start()) << server.log();
        cut_run(server, Cut::KILL_CLIENT, {"--partial"}, target_dir() + "/" + PARTIAL_NAME);
        ASSERT_GT(size_of(target_dir() + "/" + PARTIAL_NAME), 0u);
        ASSERT_EQ(unlink(ws_.path("src/big").c_str()), 0);
        copy_test::write_text(ws_.path("src/small"), "small");
        (void)resume_run(server, {"--delete"});
        EXPECT_EQ(names_in(target_dir()), std::vector<std::string>{"small"});
    }
}

TEST_F(PartialTest, OlderServerGoesOnWithoutPartial) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--protocol", "1.3.0"})) << server.log();
    TcpRelay relay(server.port(), false);
    copy_test::CopyResult r =
        copy_test::run_client({"--incremental", "--partial", "--server-port",
                               std::to_string(relay.port()), "src", ws_.path("dst")},
                              ws_.root());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string said = r.out + r.err;
    size_t first = said.find("--partial needs protocol 1.4.0");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("--partial needs protocol 1.4.0", first + 1), std::string::npos);
    expect_exact_without_partials();

    // A session without checks goes on the same way: no query reaches the older server.
    corvane_test::remove_tree(ws_.path("dst"));
    copy_test::CopyResult plain = copy_test::run_client(
        {"--partial", "--server-port", std::to_string(relay.port()), "src", ws_.path("dst")},
        ws_.root());
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE((plain.out + plain.err).find("--partial needs protocol 1.4.0"), std::string::npos);
    expect_exact_without_partials();
}

// The per-file check of a 1.4.0 --partial session, played by the test against the real
// server: a content cut short is kept, offered to the next check of the same version
// (held bytes and their XXH3-128), and completed by RESUME with the rest; a check of
// another version gets NEXT and the partial is gone.
struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};

class Session {
  public:
    bool open(int port, const std::string &root, bool delta = false) {
        client_.reset(client_create());
        if (!client_ || !client_connect(client_.get(), "127.0.0.1", port))
            return false;
        config_.reset(config_create(strdup(PROTOCOL_VERSION_1_4), strdup("src"),
                                    strdup(root.c_str()), true, false, false, false, false, 3,
                                    false, 0));
        if (!config_)
            return false;
        config_->use_incremental = true;
        config_->use_partial = true;
        config_->use_delta = delta;
        return config_send(fd(), config_.get());
    }
    int fd() const { return client_->file_descriptor; }
    Status answer() {
        Status st = -1;
        return receive_status(fd(), &st) ? st : -1;
    }
    bool check(const char *path, uint64_t size, int64_t mtime) {
        uint8_t raw[16];
        data_store_u64(raw, size);
        data_store_u64(raw + 8, static_cast<uint64_t>(mtime));
        return send_status(fd(), STATUS_CHECK) && send_str(fd(), path) &&
               send_n_data(fd(), raw, sizeof raw);
    }
    // [metadata] (the absent form: a 1.4.0 session always carries it) and a content
    // block announcing total bytes, of which bytes[from, to) are sent.
    bool block(const std::vector<uint8_t> &bytes, size_t from, size_t to, uint64_t total) {
        uint8_t raw[12] = {};
        data_store_u64(raw + 4, total);
        // Written past the connection's buffers, so that what went out is exactly these
        // bytes when the connection is dropped right after.
        return io_flush(fd()) && write_all(fd(), raw, sizeof raw) &&
               write_all(fd(), bytes.data() + from, to - from);
    }
    void hang_up() {
        (void)io_flush(fd());
        client_.reset();
    }

  private:
    std::unique_ptr<Client, ClientCloser> client_;
    ConfigPtr config_;
};

// Waits until the server's connection processes have ended.
void wait_for_sessions(ServerProcess &server) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!children_of(server.pid()).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The real server and a 3 MiB file whose first session is cut after 2 MiB.
class PartialPerFileCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(server.start({"-v"})) << server.log();
        for (size_t i = 0; i < size; i++)
            bytes[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    }
    // A first session (with --delta when delta) that sends the first 2 MiB of big and
    // hangs up; the bytes its partial kept.
    size_t cut_first(bool delta) {
        Session first;
        EXPECT_TRUE(first.open(server.port(), root, delta));
        EXPECT_TRUE(first.check("big", size, 1700000000));
        EXPECT_EQ(first.answer(), STATUS_NEXT);
        EXPECT_TRUE(first.block(bytes, 0, cut, size));
        first.hang_up();
        wait_for_sessions(server);
        return static_cast<size_t>(size_of(partial));
    }

    // Ends session, whose last item was big's content: big is the file, and its partial
    // is gone. The session's end is awaited rather than read: a 1.4.0 server sends its
    // report records before the final answer.
    void finish_with_the_file(Session &session) {
        ASSERT_TRUE(send_status(session.fd(), STATUS_FINISHED) && io_flush(session.fd()));
        wait_for_sessions(server);
        session.hang_up();
        std::ifstream in(root + "/big", std::ios::binary);
        std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == bytes) << server.log();
        EXPECT_EQ(access(partial.c_str(), F_OK), -1);
    }

    TempTree ws;
    ServerProcess server;
    const std::string root = ws.path("dst");
    const size_t size = size_t{3} << 20, cut = size_t{2} << 20;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size);
    const std::string partial = root + "/" + PARTIAL_NAME;
};

TEST_F(PartialPerFileCheck, CutContentIsOfferedAndResumed) {
    // What arrived before the connection ended is kept (the last bytes sent may be lost
    // with the connection).
    const size_t kept = cut_first(false);
    ASSERT_GT(kept, 0u) << server.log();
    ASSERT_LE(kept, cut);

    Session second;
    ASSERT_TRUE(second.open(server.port(), root));
    ASSERT_TRUE(second.check("big", size, 1700000000));
    ASSERT_EQ(second.answer(), STATUS_PARTIAL) << server.log();
    uint8_t offer[PARTIAL_OFFER_SIZE];
    ASSERT_TRUE(receive_n_data(second.fd(), offer, sizeof offer));
    uint64_t held = 0;
    PartialHash hash;
    ASSERT_TRUE(partial_offer_parse(offer, sizeof offer, size, &held, &hash));
    EXPECT_EQ(held, kept);
    PartialHash mine = partial_hash_memory(bytes.data(), kept);
    EXPECT_EQ(std::memcmp(hash.bytes, mine.bytes, sizeof mine.bytes), 0);

    ASSERT_TRUE(send_status(second.fd(), STATUS_RESUME));
    ASSERT_TRUE(second.block(bytes, kept, size, size - kept));
    finish_with_the_file(second);

    // Cut again, then checked as another version: no offer, and the partial goes.
    ASSERT_EQ(unlink((root + "/big").c_str()), 0);
    ASSERT_GT(cut_first(false), 0u);
    Session fourth;
    ASSERT_TRUE(fourth.open(server.port(), root));
    ASSERT_TRUE(fourth.check("big", size, 1700000001));
    EXPECT_EQ(fourth.answer(), STATUS_NEXT);
    ASSERT_TRUE(fourth.block(bytes, 0, size, size));
    // The session's end is awaited rather than read: a 1.4.0 server sends its report
    // records before the final answer.
    ASSERT_TRUE(send_status(fourth.fd(), STATUS_FINISHED) && io_flush(fourth.fd()));
    wait_for_sessions(server);
    fourth.hang_up();
    EXPECT_EQ(size_of(root + "/big"), size);
    EXPECT_EQ(access(partial.c_str(), F_OK), -1);
}

// With --delta, a partial whose start is not the file's: the sender's PARTIAL_BASIS gets
// a signature of exactly the held bytes, and a delta against them rebuilds the file,
// after which the partial is gone.
TEST_F(PartialPerFileCheck, ChangedStartIsRebuiltAgainstThePartial) {
    const size_t kept = cut_first(true);
    ASSERT_GT(kept, size_t{1} << 20) << server.log();
    for (size_t i = 0; i < 4096; i++)
        bytes[i] ^= 0x5a; // the sender's file now starts otherwise

    Session second;
    ASSERT_TRUE(second.open(server.port(), root, true));
    ASSERT_TRUE(second.check("big", size, 1700000000));
    ASSERT_EQ(second.answer(), STATUS_PARTIAL) << server.log();
    uint8_t offer[PARTIAL_OFFER_SIZE];
    ASSERT_TRUE(receive_n_data(second.fd(), offer, sizeof offer));
    ASSERT_TRUE(send_status(second.fd(), STATUS_PARTIAL_BASIS));
    ASSERT_EQ(second.answer(), STATUS_DELTA_SIGNATURE) << server.log();
    uint8_t length[8];
    ASSERT_TRUE(receive_n_data(second.fd(), length, sizeof length));
    DataPtr block(data_create_empty(static_cast<size_t>(data_load_u64(length))));
    ASSERT_TRUE(block && receive_n_data(second.fd(), block->data, block->size));
    DeltaSignaturePtr sig(delta_signature_deserialize(block.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->file_size, kept);
    DeltaPtr delta(delta_compute(bytes.data(), size, sig.get(), sig->block_size));
    ASSERT_TRUE(delta && delta_is_worthwhile(delta.get(), size));
    DataPtr payload(delta_serialize(delta.get()));
    const uint8_t no_metadata[4] = {};
    ASSERT_TRUE(payload && send_status(second.fd(), STATUS_DELTA_DATA) &&
                send_data(second.fd(), payload.get()) &&
                send_n_data(second.fd(), no_metadata, sizeof no_metadata));
    finish_with_the_file(second);
}

// A content that runs past the size its check announced is no partial of that file: a
// session cut after that point leaves nothing.
TEST_F(PartialPerFileCheck, ContentLongerThanAnnouncedLeavesNoPartial) {
    const size_t announced = size_t{1} << 20;
    Session session;
    ASSERT_TRUE(session.open(server.port(), root));
    ASSERT_TRUE(session.check("long", announced, 1700000000));
    ASSERT_EQ(session.answer(), STATUS_NEXT);
    // Well past the announced size: the receiver writes in pieces of up to 1 MiB.
    ASSERT_TRUE(session.block(bytes, 0, size, 2 * size));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    session.hang_up();
    wait_for_sessions(server);
    EXPECT_EQ(names_in(root), std::vector<std::string>{}) << server.log();
}

} // namespace
