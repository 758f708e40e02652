// client_cli: the command line of corvane. It builds the session's Config from built-in
// defaults, the environment (CORVANE_SOURCE_DIR, CORVANE_DEST_DIR, CORVANE_SAVE_TO_DISK),
// the options and two positional arguments, checks the combination, and runs the
// single-threaded or the multithreaded session, whose result is the exit status.
#pragma once

struct Config;

// Writes the help text to standard output.
void print_usage();

// Reads the command line. Returns -1 with *config_out set to a new Config (the caller
// deletes it) when a session is to run; otherwise the exit status, after printing the
// help text or the reason (*config_out is then null).
[[nodiscard]] int client_cli_parse(int argc, char **argv, Config **config_out);

// The whole program: signals, parsing, TLS preparation and the session. Returns the exit
// status.
[[nodiscard]] int client_cli_main(int argc, char **argv);
