// progress: the --progress display of a sending session, on standard error.
//
// When standard error is not a terminal it writes whole lines for scripts: after a
// chunk, at most once per wall-clock second, "Sent %.1f MB  (%.1f MB/s)\n", and at the
// end "Sent %.1f MB  (%.1f MB/s)  Done.\n", counting every file walked and measuring
// time in whole seconds from the session's start (the multithreaded session writes
// none of them).
//
// On a terminal it keeps one line up to date, several times a second, from a thread of
// its own, in both sessions: the fraction of the walk's total handled so far (a second
// walk of the source counts that total meanwhile), the content bytes sent, the rate
// from a monotonic clock, the time left and the current file; it is the log's status
// line, so warnings, errors and -i lines clear it and it is drawn again after them.
// Files found unchanged
// and files left out count as handled but not as sent; a file sent as a delta counts
// with the bytes of its delta only.
//
// Every function is a no-op unless a session with show_progress is running. The item
// functions are called by the one thread that sends, the others by the session's thread.
#pragma once

#include <cstdint>

struct Config;

// Starts the display for a session (after its handshake, when the session is
// single-threaded). The config must outlive progress_session_end.
void progress_session_begin(const Config *config);

// Writes the final line and stops the display's threads.
void progress_session_end();

// A chunk whose walked files add up to chunk_bytes has been sent (the classic lines).
void progress_chunk_sent(uint64_t chunk_bytes);

// The sending of one file (or of one chunk's payload) with bytes of content begins.
void progress_item_begin(const char *path, uint64_t bytes);
// n bytes of the current item's content went out (for items sent piece by piece).
void progress_item_bytes(uint64_t n);
// The current item went out as a delta of wire_bytes bytes.
void progress_item_delta(uint64_t wire_bytes);
// The current item is over: sent (whole or as a delta), or not (unchanged, left out).
void progress_item_end(bool sent);

// A walked file of bytes bytes was left out before its sending began.
void progress_left_out(uint64_t bytes);

// The display of one session, ended when the object goes (or earlier by
// progress_session_end, after which the end is a no-op).
class ProgressSession {
  public:
    explicit ProgressSession(const Config *config) { progress_session_begin(config); }
    ~ProgressSession() { progress_session_end(); }
    ProgressSession(const ProgressSession &) = delete;
    ProgressSession &operator=(const ProgressSession &) = delete;
};
