// send_state: what a process's sending sessions learn and keep: whether part of the source
// could not be read (the run then ends partial), the protocol version of the last session
// whose handshake the receiver accepted, and whether an offer had to step down to an older
// version. Safe from any thread.
#pragma once

// Exit status of a session that completed but left something of the source out: a file
// or directory could not be read, or the walk was incomplete (then no manifest was
// sent). The other statuses are 0 (success), 1 (no session) and -1 (255, no OK).
constexpr int SEND_PARTIAL = 2;

// The protocol version of the last session whose handshake the server accepted
// ("1.3.0" or "1.2.0"), or null when none was.
[[nodiscard]] const char *send_session_version();
// Records version (a static text) as that of the session just set up, or of one another
// process of this transfer set up (the streams of -P).
void send_note_session_version(const char *version);
// Records that a server refused this transfer's first offer and a session stepped down
// to an older version (the streams of -P note it from their first session's version).
// Warnings then name the server, not the user's --protocol, as the reason for what the
// older version cannot carry.
void send_note_offer_stepped_down();
[[nodiscard]] bool send_offer_stepped_down();
// Whether the session of this process speaks 1.4.0 (after the handshake).
[[nodiscard]] bool send_session_speaks_1_4();

// Records, from any thread, that part of the source could not be read.
void send_mark_partial();
// True once send_mark_partial was called (since the last send_reset_partial).
[[nodiscard]] bool send_partial();
void send_reset_partial();
// A session result adjusted for the partial flag: 0 becomes SEND_PARTIAL when set.
[[nodiscard]] int send_final_status(int result);
