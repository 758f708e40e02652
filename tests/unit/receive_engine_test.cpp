// The receive engine's entry as a program other than the server runs it: a Config from
// no handshake, the root given beside it, over a socket pair, with each consumer (in
// line and the write lanes).
#include "shared/config.h"
#include "shared/data.h"
#include "shared/protocol.h"
#include "shared/receive_engine.h"
#include "shared/session_options.h"
#include "support/file_test_util.h"
#include "support/socket_pair.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using corvane_test::TempTree;

bool send_plain_file(int fd, const std::string &path, const std::string &content) {
    Data block{reinterpret_cast<uint8_t *>(const_cast<char *>(content.data())), content.size()};
    return send_status(fd, STATUS_NEXT) && send_str(fd, path.c_str()) && send_data(fd, &block);
}

class ReceiveEngine : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        root_ = ws_.path("dest");
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    }
    // Runs the engine on fd with the consumer of the test's parameter. The session's
    // Config names a root that does not exist; the engine is given root_.
    std::future<int> serve(int fd, int minor = PROTOCOL_MINOR_1_2) {
        ConfigPtr config(config_create(strdup("1.2.0"), strdup("src"),
                                       strdup("/nonexistent/not-this-root"), true, GetParam(),
                                       false, false, false, 3, false, 0));
        EXPECT_NE(config, nullptr);
        config->protocol_minor.store(minor); // as a handshake would have agreed
        return std::async(std::launch::async, [this, fd, c = config.release()] {
            return receive_session(ConfigPtr(c), fd, root_.c_str(), &tally_);
        });
    }
    // Ends the client's sending with FINISHED and waits for the session and its answer
    // (-1: none came before the session ended).
    Status finish(std::future<int> *served, int *result) {
        EXPECT_TRUE(send_status(pair_.a(), STATUS_FINISHED));
        return end(served, result);
    }
    Status end(std::future<int> *served, int *result) {
        (void)io_flush(pair_.a());
        *result = served->get();
        pair_.close_b(); // a missing answer then reads as the end of the stream
        Status status = -1;
        return receive_status(pair_.a(), &status) ? status : -1;
    }

    TempTree ws_;
    std::string root_;
    corvane_test::SocketPair pair_;
    ReceiveTally tally_;
};

// Files land beneath the root the engine was given, and the session ends with OK.
TEST_P(ReceiveEngine, SavesBeneathTheGivenRoot) {
    auto served = serve(pair_.b());
    ASSERT_TRUE(send_plain_file(pair_.a(), "a.txt", "first"));
    ASSERT_TRUE(send_plain_file(pair_.a(), "sub/b.txt", std::string(3u << 20, 'b')));
    int result = 0;
    EXPECT_EQ(finish(&served, &result), STATUS_OK);
    EXPECT_EQ(result, 0);
    EXPECT_EQ("first", file_test::read_file(root_ + "/a.txt"));
    EXPECT_EQ(std::string(3u << 20, 'b'), file_test::read_file(root_ + "/sub/b.txt"));
    EXPECT_EQ(tally_.files_saved, 2u);
    EXPECT_EQ(tally_.files_failed, 0u);
}

// A path that would leave the root is stored nowhere; the session goes on and its end
// is answered with ERROR.
TEST_P(ReceiveEngine, PathLeavingTheRootIsRefused) {
    auto served = serve(pair_.b());
    ASSERT_TRUE(send_plain_file(pair_.a(), "../escaped.txt", "outside"));
    ASSERT_TRUE(send_plain_file(pair_.a(), "kept.txt", "inside"));
    int result = 0;
    EXPECT_EQ(finish(&served, &result), STATUS_ERROR);
    EXPECT_EQ(result, -1);
    EXPECT_EQ((std::vector<std::string>{"dest/", "dest/kept.txt"}),
              file_test::list_tree(ws_.root()));
    EXPECT_EQ(tally_.files_saved, 1u);
    EXPECT_EQ(tally_.files_failed, 1u);
}

// A tree record's status means nothing before 1.3.0: it ends the session with ERROR,
// and the record's bytes are not read as one.
TEST_P(ReceiveEngine, TreeRecordBefore130EndsTheSession) {
    auto served = serve(pair_.b());
    ASSERT_TRUE(send_status(pair_.a(), STATUS_DIRECTORY));
    ASSERT_TRUE(send_str(pair_.a(), "made-by-a-record"));
    int result = 0;
    EXPECT_EQ(end(&served, &result), STATUS_ERROR);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(file_test::list_tree(root_).empty());
}

// A dry run reads no file content: in line every kind of file message is refused with
// ERROR before its bytes are read; the lanes refuse the dry run itself.
TEST_P(ReceiveEngine, DryRunRefusesFileMessagesWithError) {
    for (Status status : {STATUS_NEXT, STATUS_CHUNK, STATUS_CHECK}) {
        SCOPED_TRACE(status_to_string(status));
        corvane_test::SocketPair pair;
        auto served = serve(pair.b(), PROTOCOL_MINOR_1_4);
        uint32_t flags = SESSION_OPTION_DRY_RUN;
        ASSERT_TRUE(send_status(pair.a(), STATUS_SESSION_OPTIONS));
        ASSERT_TRUE(send_n_data(pair.a(), &flags, sizeof flags));
        ASSERT_TRUE(send_status(pair.a(), status));
        ASSERT_TRUE(io_flush(pair.a()));
        EXPECT_EQ(served.get(), -1);
        pair.close_b(); // a missing answer then reads as the end of the stream
        Status answer = -1;
        ASSERT_TRUE(receive_status(pair.a(), &answer));
        EXPECT_EQ(answer, STATUS_ERROR);
        EXPECT_TRUE(file_test::list_tree(root_).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Consumers, ReceiveEngine, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? "Lanes" : "Inline";
                         });

} // namespace
