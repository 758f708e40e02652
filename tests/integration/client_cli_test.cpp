// The command line of corvane through the real program: help text, every refusal with
// its message and status, option values, environment, dry-run listing, progress lines
// and the session's exit statuses.
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"

#include "client/client_cli.h"
#include "shared/config.h"
#include "shared/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using copy_test::CopyResult;
using corvane_test::TempTree;

// Compared with the program's output as a whole, so a change to the help text, even in its
// spacing, has to be made here too. The adjacent literals join into one string.
const char kHelp[] =
    "Usage:\n"
    "  corvane [options] <source> <destination>\n"
    "  corvane [options] --source-dir <src> --dest-dir <dst>\n"
    "\n"
    "Destination formats:\n"
    "  user@host:/path     SSH transport (scp-style remote notation)\n"
    "  host:/path          SSH transport (current user)\n"
    "  /local/path         TCP transport (requires server on localhost:8080)\n"
    "\n"
    "Options:\n"
    "  -c [level]          Enable compression (level 1-22, default 5; -c5 or -c 5)\n"
    "  -z [level]          Alias for -c\n"
    "  -a, --archive       Archive mode (-c -m -M)\n"
    "  -n, --dry-run       Show what would be transferred\n"
    "  -p <port>           SSH port (default: 22)\n"
    "  -e, --rsh <command> Remote shell command with its options (default: ssh)\n"
    "  --server-path <p>   Path of corvane-server on the remote host\n"
    "  --progress          Show transfer progress\n"
    "  --delete            Delete files on receiver not in source\n"
    "  --exclude <pattern> Exclude files matching pattern (dir/ for a directory)\n"
    "  --include <pattern> Only include files matching pattern\n"
    "  --exclude-from <f>  Read exclude patterns from f, one a line\n"
    "  --include-from <f>  Read include patterns from f, one a line\n"
    "  --files-from <f>    Send only the paths listed in f (- for standard input)\n"
    "  --max-size <n>      Skip files larger than n bytes\n"
    "  --min-size <n>      Skip files smaller than n bytes\n"
    "  --incremental       Skip files unchanged since last transfer\n"
    "  --delta             Delta transfer for changed files (requires --incremental)\n"
    "  --partial           Keep a cut transfer's file as a partial and resume it\n"
    "                      (protocol 1.4.0; not with -s)\n"
    "  --partial-dir <dir> Keep partials in dir, relative to each target's\n"
    "                      directory (implies --partial)\n"
    "  --delta-block <n>   Delta block size in bytes, 1024-65536 (default: 8192)\n"
    "  --delta-max <n>     Max file size for delta transfer (default: 268435456)\n"
    "  -m                  Enable multithreading\n"
    "  -s                  Enable chunk serialization\n"
    "  -f                  Enable sendfile (TCP only, not with -c or -s)\n"
    "  -v, --verbose       Enable debug logging (with times and levels)\n"
    "  -q, --quiet         Print errors only\n"
    "  -M, --preserve      Preserve file metadata\n"
    "  -l, --links         Copy symbolic links as links instead of following them\n"
    "  -x, --one-file-system  Do not cross into other file systems (mount points\n"
    "                      arrive as empty directories; needs protocol 1.4.0)\n"
    "  -S, --sparse        Store runs of zeros as holes on the receiver (needs\n"
    "                      protocol 1.4.0)\n"
    "  -H, --hard-links    Send the names of a file with several links once, the\n"
    "                      others as links to the first (needs protocol 1.4.0)\n"
    "  -D                  --devices --specials\n"
    "  --devices           Make device nodes again (a trusted session of a receiver\n"
    "                      running as root only; needs protocol 1.4.0)\n"
    "  --specials          Make FIFOs and sockets again (needs protocol 1.4.0)\n"
    "  -X, --xattrs        Copy extended attributes: user.*, and security.* and\n"
    "                      trusted.* in a trusted session of a root receiver (needs\n"
    "                      protocol 1.4.0)\n"
    "  -A, --acls          Copy POSIX ACLs (needs protocol 1.4.0)\n"
    "  --checksum          With --incremental, compare files of the same size by a\n"
    "                      hash of their content (reads every file on both\n"
    "                      sides; needs protocol 1.4.0)\n"
    "  --chunk-size <n>    Chunk size in bytes (default: 10485760)\n"
    "  --source-dir <path> Source directory\n"
    "  --dest-dir <path>   Destination directory\n"
    "  --save-to-disk      Write received files to disk\n"
    "  --server-host <ip>  Server IP address (default: 127.0.0.1)\n"
    "  --server-port <n>   Server port (default: 8080)\n"
    "  --bwlimit <KB/s>    Bandwidth limit in kilobytes per second\n"
    "  --tls               Enable TLS encryption\n"
    "  --cert <path>       TLS certificate file (PEM)\n"
    "  --key <path>        TLS private key file (PEM)\n"
    "  --ca <path>         TLS CA certificate file (PEM)\n"
    "  --help              Show this help\n"
    "  --timeout <s>       Give up after s seconds without progress (default: 300, 0: never)\n"
    "  --version           Show the version and exit (-h: same as --help)\n"
    "  -i, --itemize       Print one line per file saying what happened to it\n"
    "  --stats             Print a summary of the run on standard error\n"
    "  --json <file|->     Write the run's figures as JSON (- for standard output)\n"
    "  --protocol <v>      Offer protocol version v: 1.4.0 (default), 1.3.0 or 1.2.0\n"
    "  -P, --streams <n>   Send over n connections at once (1-64, default 1)\n"
    "\n"
    "Short options bundle (-aMl, -ac5), long ones take --opt=value or --opt value,\n"
    "and -- ends the options.\n"
    "\n"
    "Patterns: * and ? never match /, ** matches across /. A pattern ending in /\n"
    "matches directories, which are then not walked (--delete keeps their files\n"
    "on the receiver); any other pattern matches files only. A pattern starting\n"
    "with / is anchored at the source directory; one with / elsewhere matches the\n"
    "path below it; any other pattern matches names at any depth. Sizes and\n"
    "--bwlimit take the suffixes k, M and G (powers of 1024); a plain --bwlimit\n"
    "number is KB/s.\n"
    "\n"
    "With -P n the files are dealt to n sessions, each on a connection of its own\n"
    "(n TLS handshakes, n SSH logins; a server counts each connection), and one\n"
    "more session after them carries the directories and the --delete list;\n"
    "--bwlimit is shared by the streams. -m is not used with more than one.\n"
    "\n"
    "Repeated backups: corvane -a --incremental --delta --delete src /backup\n"
    "(--incremental skips unchanged files, --delta sends only the changed blocks\n"
    "of the others; without them every run sends every file again.)\n";

// Expected for zero, for text that is no number, for an unknown suffix and for digits beyond 64
// bits. A number that can be read but is too big gets a message of its own.
const char kBwlimitForms[] =
    "Error: --bwlimit must be a positive number of KB/s, with an optional k, M or G suffix\n";

// Unset for every run through client(), so that the case without arguments really has no
// directories and no test picks up a setting from the tester's shell.
const std::vector<std::string> kNoEnv = {"CORVANE_SOURCE_DIR", "CORVANE_DEST_DIR",
                                         "CORVANE_SAVE_TO_DISK", "CORVANE_RSH"};

// Runs the program with nothing added to its environment. Tests with relative paths pass the
// tree's root as cwd; tests that set variables call run_client themselves.
CopyResult client(const std::vector<std::string> &args, const std::string &cwd = "") {
    return copy_test::run_client(args, cwd, {}, kNoEnv);
}

TEST(Cli, HelpTextAndStatus0) {
    CopyResult r = client({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.err, "");
    // --help after an unknown option never runs.
    r = client({"--bogus", "--help"});
    // Options are read in order and the first unknown one ends the reading. The help text is
    // printed in both runs, so the status and standard error are what tell a refusal from a
    // request for help.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown option: --bogus\n");
    EXPECT_EQ(r.out, kHelp);
}

// Status, standard error and standard output are compared exactly, so an extra warning or a second
// message fails a case just as a wrong one does.
TEST(Cli, RefusalsWithMessagesAndStatus1) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err; // whole standard error
        bool help;       // the help text follows on standard output
    };
    // The large bwlimit is 2 to the power 54: times 1024 it is 2 to the power 64, one more than 64
    // bits can hold. After -c, "-1" is read as a level despite its dash, and an empty word counts
    // as level 0. "-a -f" is refused because -a includes compression, and a bad --delta-block is
    // refused even with -n.
    const Case cases[] = {
        {"no arguments", {}, "Error: source and destination directories are required\n", true},
        {"unknown option", {"-Y", "a", "b"}, "Unknown option: -Y\n", true},
        {"-p last", {"a", "b", "-p"}, "Error: -p needs a value\n", true},
        {"--exclude last", {"a", "b", "--exclude"}, "Error: --exclude needs a value\n", true},
        {"third positional", {"a", "b", "c"}, "Unexpected argument: c\n", true},
        {"empty --server-host",
         {"--server-host", "", "a", "b"},
         "Error: --server-host: the host is empty\n",
         false},
        {"one positional", {"a"}, "Error: missing destination argument\n", true},
        {"only --source-dir",
         {"--source-dir", "a"},
         "Error: source and destination directories are required\n",
         true},
        {"bwlimit 0", {"--bwlimit", "0", "a", "b"}, kBwlimitForms, false},
        {"bwlimit abc", {"--bwlimit", "abc", "a", "b"}, kBwlimitForms, false},
        {"bwlimit 0k", {"--bwlimit", "0k", "a", "b"}, kBwlimitForms, false},
        {"bwlimit 10x", {"--bwlimit", "10x", "a", "b"}, kBwlimitForms, false},
        {"bwlimit too large",
         {"--bwlimit", "18014398509481984", "a", "b"},
         "Error: --bwlimit value too large\n",
         false},
        {"bwlimit -1", {"--bwlimit", "-1", "a", "b"}, "Error: --bwlimit value too large\n", false},
        {"bwlimit beyond 64 bits",
         {"--bwlimit", "99999999999999999999", "a", "b"},
         kBwlimitForms,
         false},
        {"level 0",
         {"-c", "0", "a", "b"},
         "Error: compression level 0 is out of range (1-22)\n",
         false},
        {"level 23",
         {"-z", "23", "a", "b"},
         "Error: compression level 23 is out of range (1-22)\n",
         false},
        {"level -1",
         {"-c", "-1", "a", "b"},
         "Error: compression level -1 is out of range (1-22)\n",
         false},
        {"empty level",
         {"-c", "", "a", "b"},
         "Error: compression level 0 is out of range (1-22)\n",
         false},
        {"level out of range with the directory options",
         {"--source-dir", "a", "--dest-dir", "b", "-z", "30"},
         "Error: compression level 30 is out of range (1-22)\n",
         false},
        {"sendfile with compression",
         {"-f", "-c", "a", "b"},
         "Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk "
         "serialization)\n",
         false},
        {"archive with sendfile",
         {"-a", "-f", "a", "b"},
         "Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk "
         "serialization)\n",
         false},
        {"sendfile with chunks",
         {"-s", "--sendfile", "a", "b"},
         "Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk "
         "serialization)\n",
         false},
        {"sendfile with ssh",
         {"-f", "a", "host:/x"},
         "Error: -f/--sendfile is not supported with SSH transport\n",
         false},
        {"incremental with chunks",
         {"--incremental", "-s", "a", "b"},
         "Error: --incremental is not supported with -s (chunk serialization)\n",
         false},
        {"delta alone", {"--delta", "a", "b"}, "Error: --delta requires --incremental\n", false},
        {"partial with chunks",
         {"--partial", "-s", "a", "b"},
         "Error: --partial cannot be combined with -s (chunk serialization)\n",
         false},
        {"delta with -f",
         {"--incremental", "--delta", "-f", "a", "b"},
         "Error: --delta cannot be combined with -f (sendfile)\n",
         false},
        {"tls with only --cert",
         {"--tls", "--cert", "c.pem", "a", "b"},
         "Error: --tls requires --cert and --key\n",
         false},
        {"delta-block below its range",
         {"-n", "--delta-block", "100", "a", "b"},
         "Error: --delta-block value 100 is out of range (1024-65536)\n",
         false},
        {"delta-block above its range",
         {"--delta-block=65537", "a", "b"},
         "Error: --delta-block value 65537 is out of range (1024-65536)\n",
         false},
        {"delta-max too small",
         {"--delta-max", "16383", "a", "b"},
         "Error: --delta-max value 16383 is too small (at least 16384)\n",
         false},
        {"dot-dot source",
         {"x/../y", "b"},
         "Error: source path must not contain '..' components: x/../y\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No working directory is given: the cases are refused over their arguments, so a and b
        // need not exist.
        CopyResult r = client(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // Where no help is due, standard output has to be empty, which keeps the message on
        // standard error from being buried under the long text.
        EXPECT_EQ(r.out, c.help ? kHelp : "");
    }
}

// Parsing itself, where the value of an option is not visible from outside.
TEST(Cli, OptionValues) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Receives the settings as client_cli_parse left them in this process; no client is
        // started and nothing is sent.
        std::function<void(const Config &)> check;
    };
    // Each case is parsed on its own, and its check looks at the fields that its arguments should
    // have changed or left alone.
    const Case cases[] = {
        {"-c 9 then two positionals",
         {"-c", "9", "src", "dst"},
         [](const Config &c) {
             EXPECT_TRUE(c.use_compression);
             // "9" is a number within 1-22, so -c takes it and the two words after it become
             // source and destination.
             EXPECT_EQ(c.compression_level, 9);
             EXPECT_STREQ(c.send_directory, "src");
             EXPECT_STREQ(c.receive_root_directory, "dst");
         }},
        {"-c src dst keeps level 5",
         {"-c", "src", "dst"},
         [](const Config &c) {
             // The word after -c is not a number, so it is not consumed: the level stays at its
             // default and the word is the source.
             EXPECT_EQ(c.compression_level, 5);
             EXPECT_STREQ(c.send_directory, "src");
         }},
        {"-c last only enables",
         {"src", "dst", "-c"},
         [](const Config &c) {
             // With no word left after it, -c still switches compression on and does not complain
             // about a value, unlike -p at the end of the line.
             EXPECT_TRUE(c.use_compression);
             EXPECT_EQ(c.compression_level, 5);
         }},
        {"delta-block limits",
         {"--delta-block", "1024", "--delta-max", "16384", "s", "d"},
         [](const Config &c) {
             // Both are the lowest values accepted: the limits are inclusive, and 16383 for
             // --delta-max is among the refusals above.
             EXPECT_EQ(c.delta_block_size, 1024u);
             EXPECT_EQ(c.delta_max_file_size, 16384u);
         }},
        {"chunk-size 0 is ignored",
         {"--chunk-size", "0", "s", "d"},
         [](const Config &c) { EXPECT_EQ(c.chunk_size, 10485760u); }},
        {"sizes and patterns",
         {"--max-size", "16G", "--min-size", "7", "--exclude", "*.o", "--exclude", "x", "--include",
          "*.c", "s", "d"},
         [](const Config &c) {
             // 16G is 16 times 2 to the power 30, or 17179869184. That does not fit in 32 bits, so
             // both the field and the constant have to be 64 bits wide.
             EXPECT_EQ(c.max_size, 16ULL << 30);
             EXPECT_EQ(c.min_size, 7u);
             // Fatal, so that the index below stays within the list. A repeated --exclude adds to
             // the list in order, which puts "x" at index 1 after "*.o".
             ASSERT_EQ(c.exclude_count, 2);
             EXPECT_STREQ(c.exclude_patterns[1], "x");
             ASSERT_EQ(c.include_count, 1);
             EXPECT_STREQ(c.include_patterns[0], "*.c");
         }},
        {"positionals override the dir options",
         {"--source-dir", "a", "--dest-dir", "b", "s", "d"},
         [](const Config &c) {
             EXPECT_STREQ(c.send_directory, "s");
             EXPECT_STREQ(c.receive_root_directory, "d");
             // Positional directories also switch saving on; the next case shows that the
             // directory options do not.
             EXPECT_TRUE(c.save_to_disk);
         }},
        {"dir options alone do not save",
         {"--source-dir", "a", "--dest-dir", "host:/x"},
         [](const Config &c) {
             EXPECT_FALSE(c.save_to_disk);
             // "host:/x" given through --dest-dir stays on TCP: the remote notation counts for a
             // positional destination, not for this option.
             EXPECT_EQ(c.transport, TRANSPORT_TCP);
         }},
        {"remote destination",
         {"s", "user@host:/srv/x"},
         [](const Config &c) {
             EXPECT_EQ(c.transport, TRANSPORT_SSH);
             // Only the part after the colon is the receiver's directory; user and host are split
             // off.
             EXPECT_STREQ(c.receive_root_directory, "/srv/x");
         }},
        {"local destinations with colons",
         {"s", "./a:b"},
         [](const Config &c) { EXPECT_EQ(c.transport, TRANSPORT_TCP); }},
        {"colon first stays local",
         {"s", ":x"},
         [](const Config &c) {
             // Nothing stands before the colon, so there is no host and the whole word ":x" is a
             // local path. The case before it, "./a:b", is local as well, which gives users a way
             // to name a file with a colon.
             EXPECT_EQ(c.transport, TRANSPORT_TCP);
             EXPECT_STREQ(c.receive_root_directory, ":x");
         }},
        {"incremental switches metadata on",
         {"--incremental", "s", "d"},
         [](const Config &c) { EXPECT_TRUE(c.use_metadata); }},
        {"archive",
         {"-a", "s", "d"},
         [](const Config &c) {
             // One letter sets three switches, the same as -c -m -M.
             EXPECT_TRUE(c.use_compression && c.use_multithreading && c.use_metadata);
         }},
        {"source brought into its plain form",
         {"./s//t/./", "d"},
         [](const Config &c) { EXPECT_STREQ(c.send_directory, "s/t"); }},
        {"dot source", {"./", "d"}, [](const Config &c) { EXPECT_STREQ(c.send_directory, "."); }},
        {"size suffixes",
         {"--max-size", "1k", "--min-size", "2M", "--chunk-size", "1G", "--delta-block", "2k",
          "--delta-max", "1M", "s", "d"},
         [](const Config &c) {
             // The suffixes are powers of 1024: 1k is 1024, 2M is 2097152 and 1G is 1073741824.
             // The 2k for --delta-block is checked against its range as 2048 bytes, not as 2.
             EXPECT_EQ(c.max_size, 1024u);
             EXPECT_EQ(c.min_size, 2u << 20);
             EXPECT_EQ(c.chunk_size, 1u << 30);
             EXPECT_EQ(c.delta_block_size, 2048u);
             EXPECT_EQ(c.delta_max_file_size, 1u << 20);
         }},
        {"a number out of range after -c is the source",
         {"-c", "2024", "/dst"},
         [](const Config &c) {
             // With one word after it, 2024 is taken as the source and -c keeps level 5. Among the
             // refusals, "-z 23 a b" has two more words after the number, and there 23 is an
             // error.
             EXPECT_EQ(c.compression_level, 5);
             EXPECT_STREQ(c.send_directory, "2024");
             EXPECT_STREQ(c.receive_root_directory, "/dst");
         }},
        {"-p with a remote destination",
         {"-p", "2222", "s", "host:/x"},
         [](const Config &c) { EXPECT_EQ(c.ssh_port, 2222); }},
        {"receiver address by default",
         {"s", "d"},
         [](const Config &c) {
             EXPECT_EQ(c.server_host, "127.0.0.1");
             EXPECT_EQ(c.server_port, 8080);
         }},
        {"receiver address given, IPv6 in brackets",
         {"--server-host", "[::1]", "--server-port", "9000", "s", "d"},
         [](const Config &c) {
             // The brackets belong to the notation and are removed, so that the bare address is
             // what is kept.
             EXPECT_EQ(c.server_host, "::1");
             EXPECT_EQ(c.server_port, 9000);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The program's name takes the place of argv[0]; the case's own words start at index 1.
        std::vector<std::string> strings{"corvane"};
        strings.insert(strings.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings themselves, so the vector must not grow or change
        // once they are taken. It is declared before cli and therefore outlives it.
        for (auto &s : strings)
            argv.push_back(s.data());
        // Ends the list with a null pointer as main's argv does; the count passed to the parser
        // leaves it out.
        argv.push_back(nullptr);
        ClientCommandLine cli;
        // Fatal because check dereferences config, which is only worth reading when the command
        // line was accepted.
        ASSERT_EQ(client_cli_parse(static_cast<int>(strings.size()), argv.data(), &cli), CLI_RUN);
        c.check(*cli.config);
    }
}

// The same options in two orders: -v affects what is logged about the options after it, so it has
// to come first to show them all. -n lets the runs end without a receiver.
TEST(Cli, LogLinesFollowVerbose) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    CopyResult r = client({"-n", "-c", "9", "-v", "src", "d"}, ws.root());
    // -c 9 was read before -v, so its line is gone and not printed late.
    EXPECT_EQ(r.err.find("Enabled Compression"), std::string::npos) << r.err;
    r = client({"-n", "-v", "-c", "9", "src", "d"}, ws.root());
    EXPECT_NE(r.err.find("[INFO]: Enabled Compression\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[INFO]: Set Compression level to 9\n"), std::string::npos) << r.err;
}

// Reading and checking act on nothing but the records: the log level, the rate limit
// and the timeout are client_cli_main's to apply, and what is said waits in order.
TEST(Cli, ParsingFillsRecordsWithoutEffects) {
    // -c stands once before -v and once after it, with different levels, so that the texts kept
    // show which of the two they came from.
    std::vector<std::string> strings{
        "corvane",   "-c", "9",         "-v", "--delta-block", "4096", "-c", "3",
        "--bwlimit", "10", "--timeout", "7",  "--incremental", "s",    "d"};
    std::vector<char *> argv;
    for (auto &s : strings)
        argv.push_back(s.data());
    ClientCommandLine cli;
    ASSERT_EQ(client_cli_parse(static_cast<int>(strings.size()), argv.data(), &cli), CLI_RUN);
    // Still the default level although -v was given: the parser only records the wish in
    // options.verbose.
    EXPECT_EQ(log_get_level(), LOG_LEVEL_WARNING);
    EXPECT_TRUE(cli.options.verbose);
    // Stored in bytes per second: 10 KB/s becomes 10 times 1024, or 10240, while the message below
    // keeps the number as typed.
    EXPECT_EQ(cli.options.bwlimit, 10u * 1024);
    EXPECT_EQ(cli.options.timeout, 7u);
    // Set on account of --incremental, which also leaves the last of the messages expected below.
    EXPECT_TRUE(cli.config->use_metadata);
    // The first -c came before -v: its lines are not kept.
    using M = ClientCliMessage;
    std::vector<std::pair<M::Kind, std::string>> said;
    for (const M &m : cli.messages)
        said.emplace_back(m.kind, m.text);
    // Compared as a whole and in order. --delta-block and --timeout came after -v too, but they
    // leave no line.
    const std::vector<std::pair<M::Kind, std::string>> expected = {
        {M::LOG_INFO, "Enabled Compression"},
        {M::LOG_INFO, "Set Compression level to 3"},
        {M::LOG_INFO, "Set bandwidth limit to 10 KB/s"},
        {M::LOG_INFO, "Enabling metadata preservation for --incremental"},
    };
    EXPECT_EQ(said, expected);
}

TEST(Cli, DryRunListing) {
    TempTree ws;
    mkdir(ws.path("empty").c_str(), 0755);
    mkdir(ws.path("one").c_str(), 0755);
    // Exactly 1048576 bytes, so that the total below reads 1.0 MB without rounding.
    copy_test::write_pattern_file(ws.path("one/f"), 1048576, 3);
    // No receiver is listening on this port: a dry run never connects.
    int port = corvane_test::free_port();
    // An empty source is no error: the heading and the total are still printed, with zero files.
    CopyResult r = client({"-n", "--server-port", std::to_string(port), "empty", "d"}, ws.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Dry run: files to be transferred\nTotal: 0 files, 0.0 MB\n");
    // The slash after the source must not show up twice in the listing: the file appears as one/f.
    // This run also covers the long name of -n.
    r = client({"--dry-run", "--server-port", std::to_string(port), "one/", "d"}, ws.root());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "Dry run: files to be transferred\n  one/f (1048576 bytes)\nTotal: 1 files, 1.0 MB\n");
    // A missing source is refused before anything is listed.
    r = client({"-n", "missing", "d"}, ws.root());
    // Even a dry run fails with status 1 here, and not even the heading reaches standard output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: source directory missing: No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, ProgressLines) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    // 3 * 1048576 / 2 is 1572864 bytes, or 1.5 MB. This is below the default chunk size, so the
    // file makes a single chunk.
    copy_test::write_pattern_file(ws.path("src/f"), 3 * 1048576 / 2, 4);
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"--progress"});
    ASSERT_EQ(r.status, 0) << r.err;
    // One chunk: one line during the walk and the final one, each ending in a newline
    // (standard error is a pipe here). Rates come from whole wall-clock seconds, so a
    // short transfer shows 0.0 MB/s unless it happens to cross a second boundary.
    std::vector<std::string> expected;
    // The rate is 1.5 MB over the whole seconds counted: 0.0 when none has passed, 1.5 after one,
    // and 0.8 (0.75 rounded) after two. The first line may see none or one and the final line up
    // to two, which makes six accepted texts.
    for (const char *during : {"0.0", "1.5"})
        for (const char *end : {"0.0", "1.5", "0.8"})
            expected.push_back(std::string("Sent 1.5 MB  (") + during + " MB/s)\nSent 1.5 MB  (" +
                               end + " MB/s)  Done.\n");
    // The whole of standard error has to equal one of the accepted texts, so a further line or a
    // stray warning fails the test.
    EXPECT_NE(std::find(expected.begin(), expected.end(), r.err), expected.end()) << r.err;
}

// Lines are throttled to one per wall-clock second: five quick chunks give the first
// chunk's line (and perhaps one more when a second boundary passes) and the final one.
TEST(Cli, ProgressLinesAreThrottled) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    // 104858 bytes is a tenth of a megabyte, rounded up, so one file shows as 0.1 MB and all five,
    // 524290 bytes, as 0.5 MB.
    for (int i = 0; i < 5; i++)
        copy_test::write_pattern_file(ws.path("src/f" + std::to_string(i)), 104858, 5 + i);
    // A budget of 1000 bytes is smaller than one file, so each file closes a chunk of its own and
    // there are five occasions to print.
    CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src", ws.path("dst"),
                                       {"--progress", "--chunk-size", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t lines = 0;
    for (size_t at = r.err.find("Sent "); at != std::string::npos; at = r.err.find("Sent ", at + 1))
        lines++;
    // The lower bound is the first chunk's line and the final one; the upper bound allows for one
    // second boundary during the copy. Without throttling there would be more than three.
    EXPECT_GE(lines, 2u) << r.err;
    EXPECT_LE(lines, 3u) << r.err;
    // rfind with position 0 can match only at the very start, so this is a test of the prefix: the
    // first line is printed after one file.
    EXPECT_EQ(r.err.rfind("Sent 0.1 MB  (", 0), 0u) << r.err;
    // The newline in front makes sure that the total starts a line of its own and does not
    // continue the one before.
    EXPECT_NE(r.err.find("\nSent 0.5 MB  ("), std::string::npos) << r.err;
    // The last 8 characters are the two spaces, "Done." and the newline, so nothing may follow the
    // final line.
    EXPECT_EQ(r.err.substr(r.err.size() - 8), "  Done.\n");
    // Whole lines for a script or a log file: no carriage return joins them.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

// With -s one CHUNK item travels per chunk of the walk; without it one NEXT per file.
TEST(Cli, ItemsPerChunkOrFile) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    // Six files of 600 bytes: two of them come to 1200 bytes, past the budget of 1000, so the walk
    // yields three chunks.
    for (int i = 0; i < 6; i++)
        copy_test::write_pattern_file(ws.path("src/f" + std::to_string(i)), 600, 7 + i);
    // Counts how often a text occurs in the log. The search goes on one character after each
    // match, and npos ends it.
    auto count = [](const std::string &log, const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    };
    copy_test::Receiver verbose = copy_test::tcp_receiver();
    // The counts below are taken from the receiver's log, and -v is passed so that it records the
    // status of every item it receives.
    verbose.server_args = {"-v"};
    // A budget of 1000 bytes closes a chunk after every second file of 600 bytes.
    CopyResult r = copy_test::run_copy(verbose, ws.root(), "src", ws.path("dst1"),
                                       {"-s", "--chunk-size", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.server_log, "Received Status: CHUNK\n"), 3u);
    // Files sent inside a chunk must not be announced one by one as well.
    EXPECT_EQ(count(r.server_log, "Received Status: NEXT\n"), 0u);
    // The budget stays the same, so the walk still forms chunks, but without -s they do not show
    // in what is sent: one NEXT for each of the six files.
    r = copy_test::run_copy(verbose, ws.root(), "src", ws.path("dst2"), {"--chunk-size", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.server_log, "Received Status: NEXT\n"), 6u);
    EXPECT_EQ(count(r.server_log, "Received Status: CHUNK\n"), 0u);
}

// The two ways for a session to fail have different statuses: 1 when no connection was made, 255
// when the receiver reported an error.
TEST(Cli, SessionStatuses) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "f");
    {
        SCOPED_TRACE("no receiver");
        // A free port with nothing listening on it, so the connection is refused at once and does
        // not run into a timeout.
        int port = corvane_test::free_port();
        CopyResult r = client({"--server-port", std::to_string(port), "src", "d"}, ws.root());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Error: cannot connect to 127.0.0.1:" + std::to_string(port) +
                             ": Connection refused (no server is listening there)\n"),
                  std::string::npos)
            << r.err;
        // A second, general line follows the one with the cause. Both are searched for, so other
        // output around them is allowed.
        EXPECT_NE(r.err.find("Error: could not connect to server\n"), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("receiver answers ERROR");
        // A directory with content stands where the file goes, so it cannot be saved.
        ASSERT_EQ(0, mkdir(ws.path("blocker").c_str(), 0755));
        // The receiver stores the source under its own name below the destination, so src/f is
        // written to blocker/src/f, and that is where the directory has to be.
        ASSERT_EQ(0, mkdir(ws.path("blocker/src").c_str(), 0755));
        ASSERT_EQ(0, mkdir(ws.path("blocker/src/f").c_str(), 0755));
        copy_test::write_text(ws.path("blocker/src/f/x"), "x");
        CopyResult r = copy_test::run_copy(copy_test::tcp_receiver(), ws.root(), "src",
                                           ws.path("blocker"), {});
        // The client itself ran to the end; 255 stands for the error that the receiver reported.
        EXPECT_EQ(r.status, 255) << r.err << r.server_log;
        // A 1.4.0 receiver names each item it could not store.
        EXPECT_NE(r.err.find("Error: the receiver could not store src/f: Could not open File: Is "
                             "a directory\n"),
                  std::string::npos)
            << r.err;
        // The summary comes in addition to the line for each item, and for a single one it says
        // "item", not "items".
        EXPECT_NE(r.err.find("Error: the receiver could not store 1 item\n"), std::string::npos)
            << r.err;
    }
}

// A receiver that refuses the handshake: it reads what arrives, answers ERROR and
// records whether anything came after the settings.
TEST(Cli, RefusedHandshakeEndsWithStatus1) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below reads which it was.
    addr.sin_port = 0;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    int port = ntohs(addr.sin_port);

    // Filled by the peer thread alone and read by the test only after the join, so it needs no
    // lock.
    std::string received;
    // Takes the locals by reference, so the thread has to be joined before they go out of scope.
    std::thread peer([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // The settings of a session end with the 8 bytes of delta_max_file_size; read
        // until the client stops writing (it waits for the answer).
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // Half a second of silence is taken as the end of the settings. The bytes are collected
        // without being parsed, so the peer does not depend on their layout.
        while (poll(&p, 1, 500) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            // Zero means that the client closed the connection and a negative value that reading
            // failed; either way nothing more will come.
            if (n <= 0)
                break;
            received.append(buf, static_cast<size_t>(n));
        }
        // The answer ERROR as a four-byte number, lowest byte first.
        const unsigned char error[4] = {1, 0, 0, 0};
        (void)!write(fd, error, sizeof error);
        // Anything the client sends after the refusal would show up here.
        while (poll(&p, 1, 2000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            // The marker goes in front of each late piece, so finding it in received proves that
            // the client went on sending after the refusal.
            received.append("|after|").append(buf, static_cast<size_t>(n));
        }
        close(fd);
    });
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "f");
    // In 1.2.0, so that the refusal is final (a refused 1.3.0 offer is made again in 1.2.0).
    CopyResult r = client(
        {"--protocol", "1.2.0", "--server-port", std::to_string(port), "src", "dst"}, ws.root());
    // Has to come before received is examined and before the listener that the thread accepts on
    // is closed.
    peer.join();
    close(listener);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error transmitting config"), std::string::npos) << r.err;
    // No file data may follow a refused handshake: the client has to read the answer before it
    // sends its first item.
    EXPECT_EQ(received.find("|after|"), std::string::npos);
    // version, source and destination travel first.
    EXPECT_NE(received.find("1.2.0"), std::string::npos);
}

// No directory is given as an argument, so source and destination both come from the environment.
// Whether the file is written then depends on CORVANE_SAVE_TO_DISK.
TEST(Cli, EnvironmentSession) {
    TempTree ws;
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "from env");
    struct Case {
        // Null stands for a variable that is not set at all, which is expected to act like "No" or
        // "0".
        const char *save;
        bool saved;
    };
    // "TRUE" and "true" are both accepted, and "No" with a capital: upper and lower case make no
    // difference.
    const Case cases[] = {{nullptr, false}, {"TRUE", true}, {"yes", true}, {"No", false},
                          {"0", false},     {"true", true}, {"1", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.save ? c.save : "unset");
        // A new tree and a new server for each case, so that a file saved by an earlier case
        // cannot be mistaken for the result of this one.
        TempTree out;
        corvane_test::ServerProcess server;
        ASSERT_TRUE(server.start());
        std::vector<std::string> env{"CORVANE_SOURCE_DIR=src",
                                     "CORVANE_DEST_DIR=" + out.path("dst")};
        std::vector<std::string> unset;
        if (c.save)
            env.push_back(std::string("CORVANE_SAVE_TO_DISK=") + c.save);
        else
            unset.push_back("CORVANE_SAVE_TO_DISK");
        CopyResult r = copy_test::run_client({"--server-port", std::to_string(server.port())},
                                             ws.root(), env, unset);
        server.stop();
        // The session succeeds even when nothing is to be saved, so the status alone cannot show
        // whether the file was written.
        EXPECT_EQ(r.status, 0) << r.err;
        // For the cases that do not save, the file is missing, and read_text is expected to give
        // an empty string for it.
        EXPECT_EQ(copy_test::read_text(out.path("dst/src/f")), c.saved ? "from env" : "");
    }
}

} // namespace
