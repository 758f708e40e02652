// session_options: the SESSION_OPTIONS record of protocol 1.4.0, which tells the receiver
// the client's options that change how it saves (and that the handshake has no place
// for). The client sends it once, right after the handshake, and only when a flag is
// set, so a session without such an option is byte for byte what it was:
//   i32 status SESSION_OPTIONS (23), u32 flags (little-endian)
// Bits this build does not know are refused: the session ends.
#pragma once

#include <cstdint>

struct Config;

// -S: the receiver turns runs of zeros into holes (shared/sparse).
inline constexpr uint32_t SESSION_OPTION_SPARSE = 1u << 0;
// -n with a 1.4.0 receiver: the session is a dry run that asks (shared/dry_run).
inline constexpr uint32_t SESSION_OPTION_DRY_RUN = 1u << 1;
// -H: the session sends hard links, so the receiver keeps the record of what it saved in
// every session, trusted ones too (shared/trust, shared/hard_links).
inline constexpr uint32_t SESSION_OPTION_HARD_LINKS = 1u << 2;
inline constexpr uint32_t SESSION_OPTIONS_KNOWN =
    SESSION_OPTION_SPARSE | SESSION_OPTION_DRY_RUN | SESSION_OPTION_HARD_LINKS;

// The flags of the client's config (0: no record is sent).
[[nodiscard]] uint32_t session_options_of(const Config *config);
// Sends the record with flags; true when it went out.
[[nodiscard]] bool session_options_send(int fd, uint32_t flags);
// Reads the flags after the status and applies them to this process's session. False
// after logging why when the read fails or a flag is unknown.
[[nodiscard]] bool session_options_receive(int fd);
