// log: one-line messages on standard error, prefixed with the local time and a level
// name, filtered by a process-wide threshold (WARN until set_log_level changes it).
// The module also owns the status line: one line at the bottom of a terminal on
// standard error that a display (the client's --progress) keeps redrawing in place.
// While one is shown, every other line written through this module first clears it,
// and it is drawn again after that line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

enum LogLevel {
    LOG_LEVEL_DEBUG = 0,
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_WARNING = 2,
    LOG_LEVEL_ERROR = 3,
};

// Names of the levels in log lines, indexed by LogLevel.
extern const char *const log_level_strings[4];

// Sets the threshold below which messages are dropped.
void set_log_level(LogLevel level);

// Returns the current threshold.
[[nodiscard]] LogLevel log_get_level();

// Plain lines leave out the time and the level: "message\n" (the client's form unless
// -v asks for the full one). Off until set.
void log_set_plain(bool plain);

// How many messages of one kind log_repeated prints before it only counts them.
constexpr unsigned long LOG_REPEAT_SHOWN = 5;

// log_message for a message of a kind that may repeat many times in a run (summary
// names the kind, as in "symbolic links that lead nowhere, passed over"): the first
// LOG_REPEAT_SHOWN of a kind are written, the others only counted. summary must be a
// static text; kinds are told apart by its contents. Thread-safe.
void log_repeated(LogLevel level, const char *summary, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes, for every kind of log_repeated with messages left unwritten, one line "N more
// <summary>" at the kind's level, and starts counting anew.
void log_repeated_summary();

// A line of the INFO kind written also at the default threshold (WARNING), not above it
// (a program's -q): for the few lines an operator always wants, one per session.
void log_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Longest message part of a log line, in bytes after escaping; longer messages are cut
// and end with "...[cut, N bytes in all]".
constexpr size_t LOG_MAX_MESSAGE = 512;

// Copies the first length bytes of text (a prefix of a text of total bytes) into out as
// printable text: newline, carriage return, tab and backslash become \n, \r, \t and
// \\, other control bytes (C0, DEL and the UTF-8 form of C1) \xNN. What does not fit
// into out_size - 1 bytes, and anything beyond length, is replaced by the cut marker.
// Always zero-terminates out (out_size > 0); returns the bytes stored before the zero.
size_t log_escape(const char *text, size_t length, size_t total, char *out, size_t out_size);

// The whole of text (null: "") escaped as by log_escape, never cut: for a name printed
// outside a log line ("Deleted: <name>", "<text>: <path>: <reason>"), so that a name a
// peer chose can neither forge lines nor send terminal controls. "?" when memory runs out.
[[nodiscard]] std::string log_escaped(const char *text);
// The same for the length bytes at text.
[[nodiscard]] std::string log_escaped(const char *text, size_t length);

// Writes "YYYY-MM-DD HH:MM:SS [LEVEL]: message\n" to standard error when level is at
// or above the threshold. The message is escaped as by log_escape and cut to
// LOG_MAX_MESSAGE bytes, so that text from a peer cannot forge lines or send terminal
// controls.
void log_message(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Announces a status line, before the threads that write lines meanwhile start: from
// here to log_status_end every line written through this module is serialised with it.
void log_status_begin();
// Draws the status line text (length bytes, no line end; the caller fits it to the
// terminal's width) in place of the one shown, on standard error.
void log_status_show(const char *text, size_t length);
// Ends the status line: leaves text as its last form followed by a newline, or, with
// length 0, clears it.
void log_status_end(const char *text, size_t length);
// Writes length bytes of text (whole lines, the last ending in a newline) to out. While
// a status line is shown and out is standard error or a terminal, the status line is
// cleared first and drawn again after the text.
void log_write_lines(FILE *out, const char *text, size_t length);
