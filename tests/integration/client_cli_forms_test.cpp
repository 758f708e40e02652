// The conventional forms of corvane's command line (bundled short options, --opt=value,
// "--", options after the positionals), each checked through the handshake a test peer
// receives over loopback, and the refusals of malformed forms with their messages.
#include "support/copy_fixture.h"
#include "support/temp_tree.h"

#include "shared/config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

// Names handed to run_client to be taken out of the client's environment, so that a value left in
// the tester's shell cannot stand in for an argument or change a message.
const std::vector<std::string> kNoEnv = {"CORVANE_SOURCE_DIR", "CORVANE_DEST_DIR",
                                         "CORVANE_SAVE_TO_DISK", "CORVANE_RSH"};

// A peer on a loopback port that reads one handshake with the receiver's own reader,
// answers it and closes the connection: the client then ends with an error, and the
// settings it sent are in config.
class HandshakePeer {
  public:
    // A failed step returns early and leaves port_ at 0 with no thread running; the test has to
    // check port() before it uses the peer.
    HandshakePeer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // sin_port is still 0 from the initialiser, so bind lets the kernel pick a free port, and
        // getsockname is needed afterwards to learn which one it was.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        // The socket already listens here, so a client that connects before accept runs waits in
        // the backlog. The thread holds this, hence the join in the destructor.
        thread_ = std::thread([this] {
            pollfd p{listener_, POLLIN, 0};
            // The limit of 10 seconds keeps wait() from hanging when the client refuses its
            // arguments and never connects; config then stays empty.
            if (poll(&p, 1, 10000) <= 0)
                return;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            config.reset(config_receive(fd));
            close(fd);
        });
    }
    // Joins before closing, because the thread polls and accepts on listener_. It also covers a
    // test that left through a failed ASSERT before calling wait().
    ~HandshakePeer() {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    int port() const { return port_; }
    // After this join the thread's write to config is complete and may be read. The thread is then
    // no longer joinable, so the destructor skips its own join.
    void wait() {
        if (thread_.joinable())
            thread_.join();
    }
    // Filled on the peer's thread, so read it only after wait(). It is empty when no connection
    // came in time or the handshake could not be read.
    ConfigPtr config;

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The peer hangs up after the settings, so the client's exit status says nothing here and is not
// checked; its error text is only shown when no settings arrived.
TEST(CliForms, HandshakeOfEachForm) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    // A source whose name starts with a dash, for the case in which "--" has to keep it from being
    // read as a bundle of options.
    mkdir(ws.path("-odd").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "f");
    copy_test::write_text(ws.path("-odd/f"), "f");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::function<void(const Config &)> check;
    };
    const Case cases[] = {
        {"-aMl bundles three switches",
         {"-aMl", "src", "dst"},
         [](const Config &c) {
             EXPECT_TRUE(c.use_compression && c.use_multithreading && c.use_metadata);
             // No digits follow the c that -a stands for, so the level is the default of 5.
             EXPECT_EQ(c.compression_level, 5);
             EXPECT_STREQ(c.send_directory, "src");
             EXPECT_STREQ(c.receive_root_directory, "dst");
         }},
        {"-ac9: a valued option ends the bundle",
         {"-ac9", "src", "dst"},
         [](const Config &c) {
             // In "-ac9" the letter a is a switch, then c takes the rest of the word, "9", as its
             // value; a level of 5 would mean the digit was lost.
             EXPECT_TRUE(c.use_multithreading && c.use_metadata);
             EXPECT_EQ(c.compression_level, 9);
         }},
        {"-c7 attached",
         {"-c7", "src", "dst"},
         [](const Config &c) {
             EXPECT_TRUE(c.use_compression);
             EXPECT_EQ(c.compression_level, 7);
             // Tells -c from -a, which would have switched multithreading on as well.
             EXPECT_FALSE(c.use_multithreading);
         }},
        {"-c 7 apart, as before",
         {"-c", "7", "src", "dst"},
         [](const Config &c) { EXPECT_EQ(c.compression_level, 7); }},
        {"-c alone before the source",
         {"-c", "src", "dst"},
         [](const Config &c) {
             // The value of -c is optional: "src" is no number, so it stays the source and the
             // level keeps its default.
             EXPECT_TRUE(c.use_compression);
             EXPECT_EQ(c.compression_level, 5);
             EXPECT_STREQ(c.send_directory, "src");
         }},
        {"-sm and options after the positionals",
         {"src", "dst", "-sm", "--delete"},
         [](const Config &c) {
             EXPECT_TRUE(c.use_chunk_serialization && c.use_multithreading && c.use_delete);
         }},
        {"--opt=value and --opt value",
         {"--delta-block=2048", "--chunk-size", "1M", "--incremental", "--delta", "src", "dst"},
         [](const Config &c) {
             EXPECT_EQ(c.delta_block_size, 2048u);
             // "1M" is 1 times 1024 times 1024, that is 1048576, and comes from the form with the
             // value in a word of its own.
             EXPECT_EQ(c.chunk_size, 1u << 20);
             // use_metadata is true although no argument asks for it: --incremental switches it
             // on.
             EXPECT_TRUE(c.use_incremental && c.use_delta && c.use_metadata);
         }},
        {"-- ends the options",
         {"-M", "--", "-odd", "dst"},
         [](const Config &c) {
             EXPECT_TRUE(c.use_metadata);
             EXPECT_STREQ(c.send_directory, "-odd");
         }},
        {"a unique abbreviation of a long option",
         {"--increm", "src", "dst"},
         [](const Config &c) { EXPECT_TRUE(c.use_incremental); }},
        {"--protocol=1.3.0",
         {"--protocol=1.3.0", "src", "dst"},
         [](const Config &c) { EXPECT_STREQ(c.version, "1.3.0"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A peer accepts a single connection, so every case gets a new one.
        HandshakePeer peer;
        ASSERT_NE(peer.port(), 0);
        // The port goes in front of the case's own words: placed after "--" it would be taken as a
        // further positional argument.
        std::vector<std::string> args = {"--server-port=" + std::to_string(peer.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CopyResult r = copy_test::run_client(args, ws.root(), {}, kNoEnv);
        peer.wait();
        // Has to be fatal, since the next line dereferences config.
        ASSERT_TRUE(peer.config) << r.err;
        c.check(*peer.config);
    }
}

// These forms are expected to fail before a source or a connection is needed, so no directory and
// no peer is set up.
TEST(CliForms, RefusedForms) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
        // Whether the help text is expected on standard output. Mistakes in the form of the
        // command line print it; a refused value of a known option gives the message alone.
        bool help;
    };
    // "--del" is ambiguous because --delete and --delta both begin with it, and it is reported
    // like an unknown option. In "a -- b -c" the last word is a third positional, not the
    // compression switch.
    const Case cases[] = {
        {"unknown letter inside a bundle", {"-aQl", "a", "b"}, "Unknown option: -Q\n", true},
        {"unknown long option with a value",
         {"--bogus=1", "a", "b"},
         "Unknown option: --bogus\n",
         true},
        {"switch given a value",
         {"--delete=yes", "a", "b"},
         "Error: --delete takes no value\n",
         true},
        {"ambiguous abbreviation", {"--del", "a", "b"}, "Unknown option: --del\n", true},
        {"-p last in a bundle without value", {"a", "b", "-ap"}, "Error: -p needs a value\n", true},
        {"--rsh without value", {"a", "b", "--rsh"}, "Error: --rsh needs a value\n", true},
        {"attached level that is no number",
         {"-cv", "a", "b"},
         "Error: -c: 'v' is not a compression level (1-22)\n",
         false},
        {"attached level out of range",
         {"-ac30", "a", "b"},
         "Error: compression level 30 is out of range (1-22)\n",
         false},
        {"third positional after --", {"a", "--", "b", "-c"}, "Unexpected argument: -c\n", true},
        {"unbalanced quotes in -e",
         {"-e", "ssh -o 'x", "a", "h:/b"},
         "Error: --rsh 'ssh -o 'x': unbalanced quotes\n",
         false},
        {"command substitution in -e",
         {"--rsh=ssh $(id)", "a", "h:/b"},
         "Error: --rsh 'ssh $(id)': command substitution is not run\n",
         false},
        {"a ~user that is no user name",
         {"a", "h:~a;b/x"},
         "Error: 'a;b' is not a user name (in ~a;b/x)\n",
         false},
        {"bwlimit with an unknown suffix",
         {"--bwlimit=2T", "a", "b"},
         "Error: --bwlimit must be a positive number of KB/s, with an optional k, M or G suffix\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CopyResult r = copy_test::run_client(c.args, "", {}, kNoEnv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Checks only that something was printed or not, without comparing the help text itself.
        EXPECT_EQ(r.out.empty(), !c.help);
    }
}

TEST(CliForms, EnvironmentValuesAreChecked) {
    for (const char *value : {"2", "on", "yes please"}) {
        SCOPED_TRACE(value);
        // The variable under test is left out of the list of names to unset, which holds the other
        // three.
        CopyResult r =
            copy_test::run_client({"a", "b"}, "", {std::string("CORVANE_SAVE_TO_DISK=") + value},
                                  {"CORVANE_SOURCE_DIR", "CORVANE_DEST_DIR", "CORVANE_RSH"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Error: CORVANE_SAVE_TO_DISK: '") + value +
                             "' is not a recognised value (1/0, yes/no, true/false)\n");
    }
    // The destination is remote because the command is for the SSH transport. The message names
    // the variable, not --rsh, so that the user knows where the bad value came from.
    CopyResult r =
        copy_test::run_client({"a", "h:/b"}, "", {"CORVANE_RSH=ssh 'x"},
                              {"CORVANE_SOURCE_DIR", "CORVANE_DEST_DIR", "CORVANE_SAVE_TO_DISK"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: CORVANE_RSH 'ssh 'x': unbalanced quotes\n");
}

} // namespace
