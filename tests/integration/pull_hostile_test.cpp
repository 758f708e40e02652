// A hostile server against the real corvane pulling from it: a listener in the test that
// speaks the pull protocol (handshake, PULL answered OK) and then sends what no honest
// sender sends: paths with "..", absolute paths, a link and a file through it, an owner
// and set-ID bits over plain TCP, a path string of 256 MiB and a chunk bomb. Nothing
// outside the local destination may change, and the client's peak resident memory stays
// under the bound a server keeps under hostile input.
#include "shared/config.h"
#include "shared/data.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/metadata.h"
#include "shared/protocol.h"
#include "shared/pull_request.h"
#include "shared/tree_entries.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace {

using corvane_test::TempTree;

constexpr long MEMORY_BOUND_KIB = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_MEASURED = false;
#else
constexpr bool MEMORY_MEASURED = true;
#endif

// What the hostile server sends after answering the pull OK.
using Script = std::function<void(int fd)>;

// One connection's worth of a hostile pull server on 127.0.0.1.
class HostileServer {
  public:
    bool listen_on_free_port() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 ||
            bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listen_fd_, 1) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        return true;
    }
    // Serves one pull with script in a thread of its own.
    void serve(Script script) {
        thread_ = std::thread([this, script] {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ConfigPtr config(config_receive(fd));
            Status status = -1;
            PullRequest request;
            std::string why;
            if (config && receive_status(fd, &status) && status == STATUS_PULL &&
                pull_request_receive(fd, &request, &why) && send_status(fd, STATUS_OK)) {
                requested_ = request.path;
                script(fd);
                (void)io_flush(fd);
                // Whatever the client answers, until it closes.
                char sink[4096];
                while (read(fd, sink, sizeof sink) > 0) {
                }
            }
            close(fd);
        });
    }
    // Waits for the served connection's end (the client has closed it).
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }
    ~HostileServer() {
        finish();
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    int port() const { return port_; }
    const std::string &requested() const { return requested_; }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string requested_;
};

struct ClientRun {
    int exit_status = -1;
    long peak_kib = -1;
    std::string err;
};

// Runs corvane with args (stderr to err_path), returning its exit status and peak RSS.
ClientRun run_client(const std::vector<std::string> &args, const std::string &err_path) {
    ClientRun run;
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0)
            dup2(err, 2);
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    struct rusage usage {};
    int status = 0;
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.peak_kib = usage.ru_maxrss;
    }
    run.err = file_test::read_file(err_path);
    return run;
}

// A plain file message of the 1.4.0 metadata form.
bool send_file(int fd, const std::string &path, const std::string &content,
               const FileMetadata *meta = nullptr) {
    FileMetadata plain{};
    plain.mode = S_IFREG | 0644;
    plain.mtime_sec = 1700000000;
    File *file = file_test::memory_file(path, content, meta ? meta : &plain);
    bool ok =
        file && send_status(fd, STATUS_NEXT) && file_send_single_calls(file, fd, true, 0, true);
    file_destroy(file);
    return ok;
}

// One byte block holding a zstd frame of zeros bytes of zero, compressed as it goes.
bool send_compressed_zeros(int fd, uint64_t zeros) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setPledgedSrcSize(cctx, zeros);
    std::vector<uint8_t> frame, out(ZSTD_CStreamOutSize()), piece(size_t{4} << 20);
    bool ok = true;
    for (uint64_t left = zeros; ok && left > 0;) {
        size_t n = left < piece.size() ? static_cast<size_t>(left) : piece.size();
        left -= n;
        ZSTD_inBuffer in{piece.data(), n, 0};
        ZSTD_EndDirective mode = left > 0 ? ZSTD_e_continue : ZSTD_e_end;
        for (;;) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            size_t rc = ZSTD_compressStream2(cctx, &o, &in, mode);
            if (ZSTD_isError(rc)) {
                ok = false;
                break;
            }
            frame.insert(frame.end(), out.data(), out.data() + o.pos);
            if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size)
                break;
        }
    }
    ZSTD_freeCCtx(cctx);
    Data block{frame.data(), frame.size()};
    return ok && send_data(fd, &block);
}

class PullHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dest_ = ws_.path("dest");
        outside_ = ws_.path("outside");
        ASSERT_EQ(0, mkdir(dest_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(outside_.c_str(), 0755));
        ASSERT_TRUE(file_test::write_file(outside_ + "/keep.txt", "outside"));
        ASSERT_TRUE(server_.listen_on_free_port());
    }

    ClientRun pull(Script script, const std::vector<std::string> &options = {}) {
        return pull_from(server_, std::move(script), options);
    }
    ClientRun pull_from(HostileServer &server, Script script,
                        const std::vector<std::string> &options = {}) {
        server.serve(std::move(script));
        std::vector<std::string> args{
            CORVANE_BIN, "--server-port", std::to_string(server.port()), "--timeout",
            "20",        "--pull"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"/data", dest_});
        ClientRun run = run_client(args, ws_.path("client.err"));
        server.finish();
        return run;
    }

    void expect_outside_untouched() {
        EXPECT_EQ(std::vector<std::string>{"keep.txt"}, file_test::list_tree(outside_));
        EXPECT_EQ("outside", file_test::read_file(outside_ + "/keep.txt"));
        EXPECT_FALSE(file_test::exists(ws_.path("escape.txt")));
    }
    void expect_memory_bound(const ClientRun &run) {
        EXPECT_GT(run.peak_kib, 0);
        if (MEMORY_MEASURED) {
            EXPECT_LT(run.peak_kib, MEMORY_BOUND_KIB) << "peak resident KiB of the client";
        }
    }

    TempTree ws_;
    std::string dest_, outside_;
    HostileServer server_;
};

// Paths that leave the destination, each in a session of its own: "..", an absolute
// path into another directory, and a link record followed by a file or a directory
// through the link. Nothing outside the destination changes; an absolute path lands
// beneath it, the others fail the session and the link itself (a record like any other)
// is the only entry made.
TEST_F(PullHostile, PathsLeavingTheDestinationStoreNothingOutsideIt) {
    const std::string outside = outside_;
    auto send_link = [outside](int fd) {
        // The stat records of a real link and directory stand for the records' metadata.
        struct stat st {};
        ASSERT_EQ(0, lstat("/proc/self/cwd", &st));
        File *link = tree_file_symlink("lnk", outside.c_str(), outside.size(), &st);
        ASSERT_TRUE(link && tree_file_send(fd, link, true));
        file_destroy(link);
    };
    const struct {
        const char *name;
        Script script;
    } cases[] = {
        {"dotdot", [](int fd) { ASSERT_TRUE(send_file(fd, "../escape.txt", "x")); }},
        {"absolute", [outside](int fd) { ASSERT_TRUE(send_file(fd, outside + "/abs.txt", "x")); }},
        {"file through a link",
         [send_link](int fd) {
             send_link(fd);
             ASSERT_TRUE(send_file(fd, "lnk/through.txt", "x"));
         }},
        {"directory through a link",
         [send_link](int fd) {
             send_link(fd);
             struct stat st {};
             ASSERT_EQ(0, lstat("/", &st));
             File *dir = tree_file_directory("lnk/sub", &st);
             ASSERT_TRUE(dir && tree_file_send(fd, dir, true));
             file_destroy(dir);
         }},
    };
    for (const auto &c : cases) {
        HostileServer server;
        ASSERT_TRUE(server.listen_on_free_port());
        ClientRun run = pull_from(server, [&c](int fd) {
            c.script(fd);
            (void)send_status(fd, STATUS_FINISHED);
        });
        EXPECT_EQ("/data", server.requested()) << c.name;
        expect_outside_untouched();
        EXPECT_FALSE(file_test::exists(outside_ + "/abs.txt")) << c.name;
        if (std::string(c.name) == "absolute") {
            // Taken beneath the destination, as a server takes it beneath its root.
            EXPECT_EQ(0, run.exit_status) << run.err;
            EXPECT_EQ("x", file_test::read_file(dest_ + outside_ + "/abs.txt"));
        } else {
            EXPECT_NE(0, run.exit_status) << c.name << ": " << run.err;
            for (const std::string &entry : file_test::list_tree(dest_))
                EXPECT_EQ("lnk", entry) << c.name;
        }
        expect_memory_bound(run);
        corvane_test::remove_tree(dest_);
        ASSERT_EQ(0, mkdir(dest_.c_str(), 0755));
    }
}

// Over plain TCP the server is not trusted: the owner it sends and the set-user-ID bit
// are left out, and one line says so.
TEST_F(PullHostile, OwnersAndSetIdBitsFromPlainTcpAreLeftOut) {
    if (geteuid() != 0)
        GTEST_SKIP() << "owners can be given away only by root";
    ClientRun run = pull(
        [](int fd) {
            FileMetadata meta{};
            meta.mode = S_IFREG | S_ISUID | S_ISGID | 0755;
            meta.uid = 4242;
            meta.gid = 4242;
            meta.mtime_sec = 1700000000;
            ASSERT_TRUE(send_file(fd, "suid", "#!/bin/sh\n", &meta));
            ASSERT_TRUE(send_status(fd, STATUS_FINISHED));
        },
        {"-M"});
    struct stat st {};
    ASSERT_EQ(0, lstat((dest_ + "/suid").c_str(), &st)) << run.err;
    EXPECT_EQ(0u, st.st_mode & (S_ISUID | S_ISGID));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_NE(std::string::npos, run.err.find("The server is not trusted (plain TCP)")) << run.err;
}

// A path string of 256 MiB is refused at its length; a compressed chunk of millions of
// empty records is refused as damaged. Neither costs the client more than the bound.
TEST_F(PullHostile, OversizedStringIsRefusedBeforeItIsHeld) {
    ClientRun run = pull([](int fd) {
        ASSERT_TRUE(send_status(fd, STATUS_NEXT));
        uint8_t length[8];
        data_store_u64(length, uint64_t{256} << 20);
        ASSERT_TRUE(send_n_data(fd, length, sizeof length));
        std::vector<char> piece(1 << 20, 'p');
        for (int i = 0; i < 256; ++i)
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
                return;
    });
    EXPECT_NE(0, run.exit_status);
    EXPECT_NE(std::string::npos, run.err.find("Refusing a path of 268435456 bytes")) << run.err;
    EXPECT_TRUE(file_test::list_tree(dest_).empty());
    expect_outside_untouched();
    expect_memory_bound(run);
}

TEST_F(PullHostile, ChunkBombIsRefusedInFlatMemory) {
    ClientRun run = pull(
        [](int fd) {
            ASSERT_TRUE(send_status(fd, STATUS_CHUNK));
            ASSERT_TRUE(send_compressed_zeros(fd, uint64_t{16} * 16777216));
            ASSERT_TRUE(send_status(fd, STATUS_FINISHED));
        },
        {"-s", "-c"});
    EXPECT_NE(0, run.exit_status);
    EXPECT_TRUE(file_test::list_tree(dest_).empty());
    expect_outside_untouched();
    expect_memory_bound(run);
}

} // namespace
