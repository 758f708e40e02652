// client_cli: the command line of corvane. It builds the session's Config from built-in
// defaults, the environment (CORVANE_SOURCE_DIR, CORVANE_DEST_DIR, CORVANE_SAVE_TO_DISK,
// CORVANE_RSH),
// the options and two positional arguments, checks the combination, and runs the
// single-threaded or the multithreaded session, whose result is the exit status.
//
// Reading and checking have no effect beyond the records they fill: what they have to
// say is collected in order, and client_cli_main alone prints it and applies the
// process-wide settings (log level, rate limit, timeout, TLS library).
#pragma once

#include "shared/config.h"
#include "shared/protocol.h"

#include <cstdint>
#include <string>
#include <vector>

// Writes the help text to standard output.
void print_usage();

// What the command line asks of the run beyond the Config: the process-wide settings
// and the report's outputs.
struct ClientOptions {
    bool verbose = false;                  // -v, --verbose: debug logging
    uint64_t bwlimit = 0;                  // --bwlimit in bytes per second, 0: no limit
    unsigned timeout = IO_DEFAULT_TIMEOUT; // --timeout in seconds, 0: never
    bool itemize = false;                  // -i, --itemize: one line per file on stdout
    bool stats = false;                    // --stats: a summary on standard error at the end
    std::string json_path;                 // --json: the report's file, "-" for stdout
    bool quiet = false;                    // -q, --quiet: errors only
    std::vector<std::string> rsh;          // -e, --rsh (or CORVANE_RSH): the remote shell
    std::string server_path;               // --server-path: the remote program
    std::string remote_home_user;          // host:~user/dir: the remote program starts in ~user
    int streams = 1;                       // -P, --streams: sessions over as many connections
    bool pull = false;     // --pull, or a remote source over SSH: the server sends the tree
    std::string pull_path; // the path on the server that a pull names
};

// One thing the command line has to say, in the order the arguments raised it.
struct ClientCliMessage {
    enum Kind {
        LOG_INFO, // a log line at LOG_LEVEL_INFO (only recorded after -v)
        WARNING,  // a log line at LOG_LEVEL_WARNING (dropped with -q)
        TEXT,     // text written as it is to standard error
        HELP,     // the help text on standard output
        VERSION,  // the version on standard output
    };
    Kind kind;
    std::string text;
};

// A read command line: the transfer's settings, the run's options and the messages.
struct ClientCommandLine {
    ConfigPtr config;
    ClientOptions options;
    std::vector<ClientCliMessage> messages;
    bool ssh_port_given = false; // -p was used (checked against the transport)
};

// client_cli_read and client_cli_check return this when a session is to run.
inline constexpr int CLI_RUN = -1;

// Reads the environment, the options and the positional arguments into cli (a new
// Config and the options). Returns CLI_RUN, or the exit status when the command line
// ends the program (help, version, a usage error: cli->messages says why).
[[nodiscard]] int client_cli_read(int argc, char **argv, ClientCommandLine *cli);

// Checks the combination of settings and brings the Config into the form the session
// uses (plain source path, metadata for --incremental). Returns CLI_RUN or 1.
[[nodiscard]] int client_cli_check(ClientCommandLine *cli);

// client_cli_read, then client_cli_check when a session is to run.
[[nodiscard]] int client_cli_parse(int argc, char **argv, ClientCommandLine *cli);

// Prints the messages in order. False when the version could not be written.
[[nodiscard]] bool client_cli_print(const std::vector<ClientCliMessage> &messages);

// True when the config's source is a directory that can be read; otherwise prints
// "Error: source directory <path>: <reason>" and returns false.
[[nodiscard]] bool client_cli_check_source(const Config *config);

// The whole program: signals, parsing, the process-wide settings, TLS preparation, the
// source check, the session and the report. Returns the exit status (0-255).
[[nodiscard]] int client_cli_main(int argc, char **argv);
