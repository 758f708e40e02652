// The send engine run as the server will run it for a restore: on a bare connected
// descriptor whose handshake the caller made, with an observer of the caller's own and
// nothing of the client program (no progress display, no report unless the observer
// records one), against the real corvane-server.
#include "shared/config.h"
#include "shared/protocol.h"
#include "shared/report.h"
#include "shared/send_observer.h"
#include "shared/send_session.h"
#include "shared/send_state.h"
#include "shared/session_options.h"
#include "shared/transport_tcp.h"
#include "support/file_test_util.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

struct ClientCloser {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};

// Keeps what the engine said of each file, and how many items it said went out.
class RecordingObserver final : public SendObserver {
  public:
    void file_outcome(ReportOutcome outcome, const char *path, uint64_t) override {
        outcomes[path] = outcome;
    }
    void item_end(bool sent) override { items_sent += sent ? 1 : 0; }
    std::map<std::string, ReportOutcome> outcomes;
    int items_sent = 0;
};

// Runs one session of the engine from root's "src" to root's "dst" in version, on a
// descriptor connected and handshaken here. The engine's result, or -100 when the
// session could not be set up.
int run_engine(int port, const std::string &root, const char *version, bool incremental,
               SendObserver *observer) {
    std::unique_ptr<Client, ClientCloser> client(client_create());
    if (!client || !client_connect(client.get(), "127.0.0.1", port))
        return -100;
    ConfigPtr config(config_create(strdup(version), strdup("src"), strdup("dst"), true, false,
                                   false, false, true, 3, false, 0));
    if (!config)
        return -100;
    config->use_incremental = incremental;
    int fd = client->file_descriptor;
    if (config_offer(fd, config.get(), version, false) != CONFIG_ACCEPTED)
        return -100;
    io_handshake_end(fd);
    // The options the handshake has no place for (1.4.0, only when one is set).
    uint32_t options = session_options_of(config.get());
    if (options != 0 && !session_options_send(fd, options))
        return -100;
    // The walk's paths are relative to the working directory, as the client's are.
    std::string here = std::filesystem::current_path().string();
    if (chdir(root.c_str()) != 0)
        return -100;
    int result = send_session_run_fd(fd, config.get(), observer);
    if (chdir(here.c_str()) != 0)
        return -100;
    return result;
}

class SendEngine : public ::testing::TestWithParam<const char *> {};

// Both a plain and an incremental session arrive whole; the observer hears of every
// file, and the run's report (which the observer does not feed) stays empty. A second
// incremental session finds everything unchanged.
TEST_P(SendEngine, RunsOnABareDescriptorWithTheCallersObserver) {
    const char *version = GetParam();
    corvane_test::TempTree ws;
    std::filesystem::create_directories(ws.path("src/sub"));
    ASSERT_TRUE(file_test::write_file(ws.path("src/a"), std::string(100000, 'a')));
    ASSERT_TRUE(file_test::write_file(ws.path("src/sub/b"), "bee"));
    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start({"-v", "--root", ws.root()})) << server.log();
    report_begin(false, false);
    send_reset_partial();

    RecordingObserver first;
    ASSERT_EQ(run_engine(server.port(), ws.root(), version, false, &first), 0) << server.log();
    EXPECT_EQ(file_test::read_file(ws.path("dst/src/a")), std::string(100000, 'a'));
    EXPECT_EQ(file_test::read_file(ws.path("dst/src/sub/b")), "bee");
    EXPECT_EQ(first.outcomes["src/a"], REPORT_SENT);
    EXPECT_EQ(first.outcomes["src/sub/b"], REPORT_SENT);
    EXPECT_EQ(first.items_sent, 2);
    EXPECT_EQ(report_figures().sent, 0u);

    // The check compares size and modification time (a time of the last moments is never
    // taken for unchanged): sources and copies get the same old time.
    const auto old_time =
        std::filesystem::last_write_time(ws.path("src/a")) - std::chrono::hours(1);
    for (const char *name : {"src/a", "src/sub/b"}) {
        std::filesystem::last_write_time(ws.path(name), old_time);
        std::filesystem::last_write_time(ws.path(std::string("dst/") + name), old_time);
    }
    RecordingObserver second;
    ASSERT_EQ(run_engine(server.port(), ws.root(), version, true, &second), 0) << server.log();
    EXPECT_EQ(second.outcomes["src/a"], REPORT_UNCHANGED);
    EXPECT_EQ(second.outcomes["src/sub/b"], REPORT_UNCHANGED);
    EXPECT_EQ(second.items_sent, 0);
    EXPECT_FALSE(send_partial());

    LogSendObserver log_only; // the server's observer
    ASSERT_TRUE(file_test::write_file(ws.path("src/sub/b"), "bumblebee"));
    ASSERT_EQ(run_engine(server.port(), ws.root(), version, true, &log_only), 0) << server.log();
    EXPECT_EQ(file_test::read_file(ws.path("dst/src/sub/b")), "bumblebee");
    EXPECT_EQ(report_figures().sent, 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, SendEngine, ::testing::Values("1.2.0", "1.3.0", "1.4.0"),
                         [](const ::testing::TestParamInfo<const char *> &param_info) {
                             return std::string("v1_") + param_info.param[2];
                         });

} // namespace
