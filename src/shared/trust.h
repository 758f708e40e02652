// trust: what a receiving session may do to the owners, modes and other metadata of what
// it stores.
//
// A session is trusted when its peer is authenticated: a TLS client whose certificate
// the server verified (--tls --ca), or --stdio whose standard input is not a network
// socket (an SSH login or a local pipe: the peer is whoever started the server). A
// server started with --trust-all-clients trusts every session. Anything else is
// untrusted: plain TCP on a listener, and a socket-activated --stdio whose standard input
// is a TCP socket. Each connection is served by a process of its own, so the trust is
// state of the process; before trust_session_begin a process trusts its session (the
// in-process callers of the receive loop keep their behaviour).
//
// An untrusted session on a server running as root restores modes and times but no
// owners (its files belong to the server's user) and never a set-user-ID or set-group-ID
// bit; the first thing left out is logged, once per session. A server that does not run
// as root can give no file away, so for it the trust changes nothing here.
//
// An untrusted session changes the metadata of no entry but its own: METADATA records
// and metadata-only changes apply only to entries this session created or saved. They
// are known by (device, inode, birth time) noted as they are made: up to
// TRUST_OWN_MEMORY_ENTRIES in memory, beyond that in sorted runs in unnamed temporary
// files beside the received data (at most one run per doubling of the count, merged as
// they pair up), so the memory a session holds for them stays flat. The birth time
// (where the file system keeps one) tells a reused inode number from the entry noted.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Entries of the own-entry record held in memory before they go to a run on disk.
inline constexpr size_t TRUST_OWN_MEMORY_ENTRIES = 65536;

// --trust-all-clients: every session of this process is trusted.
void trust_set_all_clients(bool all);

// Decides the trust of the session served on fd once its transport is up (the TLS
// handshake done): TLS with a verified client certificate, stdio on anything but an IPv4
// or IPv6 socket, or every client trusted. Clears the own-entry record; received data
// spills into receive_root (null: the temporary directory) when the record grows.
void trust_session_begin(int fd, const char *receive_root);
// Sets the trust of this process's session directly (tests, and callers that know the
// peer), clearing the own-entry record, which holds up to memory_entries in memory.
void trust_session_set(bool trusted, const char *receive_root,
                       size_t memory_entries = TRUST_OWN_MEMORY_ENTRIES);
[[nodiscard]] bool trust_session_trusted();

// Whether the session may give its files the owners the peer sent: trusted, or not
// running as root. The first refusal of a session is logged with path.
[[nodiscard]] bool trust_owner_allowed(const char *path);
// mode without its set-user-ID and set-group-ID bits where the session may not set them
// (the first removal of a session is logged with path); otherwise mode as it is.
[[nodiscard]] mode_t trust_mode_allowed(mode_t mode, const char *path);

// Notes the entry open as fd (any descriptor of it, O_PATH included) as one this session
// created or saved. Nothing in a trusted session, where no one asks.
void trust_note_own(int fd);
// The same for the entry name of dir_fd, not followed when it is a link.
void trust_note_own_at(int dir_fd, const char *name);
// With always (a session that sends hard links), entries are noted in a trusted session
// too, so that trust_entry_noted can tell which files the session saved. Cleared when a
// session begins.
void trust_note_always(bool always);
// Notes the regular file name of dir_fd, which this session's check found equal to the
// sender's file, in a trusted session after trust_note_always: a hard link of the session
// may then name it (an unchanged first name of a group that gained a name). An untrusted
// session notes only what it made.
void trust_note_confirmed_at(int dir_fd, const char *name);
// Whether the entry open as fd is one this session noted (also in a trusted session
// after trust_note_always).
[[nodiscard]] bool trust_entry_noted(int fd);
// Whether the session may change the metadata of the entry open as fd: trusted, or an
// entry it noted.
[[nodiscard]] bool trust_metadata_change_allowed(int fd);

// The permission bits (of mode, the peer's) that a copy rebuilt from old, an entry the
// session did not make, may have in an untrusted session: no one the copy lets read may
// be someone old kept out. Group bits only as old gives them to its group when the copy
// keeps that group (else as old gives them to others), other bits only as old gives them.
// mode as it is in a trusted session, or when the entry open as old_fd is the session's.
[[nodiscard]] mode_t trust_rebuilt_mode(mode_t mode, int old_fd, const struct stat &old);
