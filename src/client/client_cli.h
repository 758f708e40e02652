// client_cli: the command line of corvane. It builds the session's Config from built-in
// defaults, the environment (CORVANE_SOURCE_DIR, CORVANE_DEST_DIR, CORVANE_SAVE_TO_DISK),
// the options and two positional arguments, checks the combination, and runs the
// single-threaded or the multithreaded session, whose result is the exit status.
#pragma once

#include <string>

struct Config;

// Writes the help text to standard output.
void print_usage();

// What the command line asks of the run beyond the Config: the report's outputs.
struct ClientRunOptions {
    bool itemize = false;  // -i, --itemize: one line per file on standard output
    bool stats = false;    // --stats: a summary on standard error at the end
    std::string json_path; // --json: the JSON report's file, "-" for standard output
};

// Reads the command line. Returns -1 with *config_out set to a new Config (the caller
// deletes it) when a session is to run; otherwise the exit status, after printing the
// help text or the reason (*config_out is then null). run (when not null) gets the
// report options.
[[nodiscard]] int client_cli_parse(int argc, char **argv, Config **config_out,
                                   ClientRunOptions *run = nullptr);

// True when the config's source is a directory that can be read; otherwise prints
// "Error: source directory <path>: <reason>" and returns false.
[[nodiscard]] bool client_cli_check_source(const Config *config);

// The whole program: signals, parsing, TLS preparation, the source check, the session
// and the report. Returns the exit status (0-255).
[[nodiscard]] int client_cli_main(int argc, char **argv);
