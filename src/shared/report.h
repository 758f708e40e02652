// report: what a run of corvane did, file by file. The scanner, the loader and the
// sender record each file's outcome here; -i/--itemize prints one line per outcome on
// standard output as it happens, --stats prints a summary on standard error at the end,
// and --json writes the same figures as one JSON object. One report per process: the
// session functions are shared with the multithreaded pipeline and keep their
// signatures, so its threads record into this module under its own lock.
//
// Itemize lines: "<what> <path>\n", where what is one word (sent, delta, unchanged,
// metadata, excluded, not-included, too-large, too-small, special, loop, unreadable, changed) and
// the path is the wire path (directories end in "/"); control bytes and "\" in the path
// are written as \xHH.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

enum ReportOutcome {
    REPORT_SENT,         // sent whole (a NEXT message, a record of a CHUNK, or after a check)
    REPORT_DELTA,        // sent as a delta against the receiver's copy
    REPORT_UNCHANGED,    // the receiver holds it unchanged
    REPORT_EXCLUDED,     // matched an --exclude pattern
    REPORT_NOT_INCLUDED, // matched none of the --include patterns
    REPORT_TOO_LARGE,    // above --max-size
    REPORT_TOO_SMALL,    // below --min-size
    REPORT_SPECIAL,      // not a regular file (FIFO, socket, device)
    REPORT_LOOP,         // a link back to a directory above it
    REPORT_UNREADABLE,   // could not be opened or read
    REPORT_CHANGED,      // changed since the walk so that it could not be sent as scanned
    REPORT_METADATA,     // content unchanged, its mode changed alone (1.4.0; counted unchanged)
};

// The figures of a run. deleted is -1 when unknown: no receiver reports its deletions,
// so a --delete run cannot tell how many files it removed.
struct ReportFigures {
    uint64_t sent = 0;
    uint64_t delta = 0;
    uint64_t unchanged = 0;
    uint64_t unreadable = 0; // unreadable and changed
    uint64_t filtered = 0;   // patterns, size limits, special files and loops
    int64_t deleted = 0;
    uint64_t failed = 0;        // items the receiver reported it could not store (1.4.0)
    uint64_t content_bytes = 0; // sizes of the files sent whole or as deltas
    uint64_t wire_sent = 0;     // protocol bytes written on the connection
    uint64_t wire_received = 0; // protocol bytes read from it
    double elapsed_seconds = 0;
};

// Starts the report of this run: the clock (monotonic) and the counts from zero.
// itemize turns on the per-file lines; deletions_unknown marks a --delete run.
void report_begin(bool itemize, bool deletions_unknown);

// Records one file (or directory, whose path then ends in "/") and its outcome; size
// is its content size for sent and delta files. Safe from any thread.
void report_file(ReportOutcome outcome, const char *path, uint64_t size = 0);

// The figures so far, with the wire counts of the framed I/O and the time since
// report_begin.
[[nodiscard]] ReportFigures report_figures();

// Adds the counts and wire bytes of figures (another process's part of this run: the
// streams of -P) to the report; deleted and elapsed_seconds are not taken.
void report_add_figures(const ReportFigures &figures);

// The --stats summary, a few lines.
void report_print_stats(const ReportFigures &figures, FILE *out);

// The --json object on one line, with exit_status and the protocol version; "" only
// when it cannot be built.
[[nodiscard]] std::string report_json(const ReportFigures &figures, int exit_status,
                                      const char *protocol_version, bool dry_run);

// What a 1.4.0 receiver reported (shared/receiver_report): a removed file is itemized
// as "deleted PATH" ("would-delete PATH" in a dry run); an item it could not store is printed on
// standard error at every level ("Error: the receiver could not store PATH: REASON", escaped) and
// kept for the JSON, at most REPORT_JSON_FAILED_MAX of them. Safe from any thread.
constexpr size_t REPORT_JSON_FAILED_MAX = 100;
void report_receiver_deleted(const char *path);
void report_receiver_failed(const char *path, const char *reason);
// The report's totals, which count also what it did not list.
void report_receiver_totals(uint64_t deleted, uint64_t failed);

// Turns on the per-file lines (the dry run that asks the receiver prints them always).
void report_itemize_on();

// The itemize word of an outcome.
[[nodiscard]] const char *report_outcome_word(ReportOutcome outcome);
