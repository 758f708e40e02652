// pull_request: the PULL request of protocol 1.4.0, with which a client asks the server
// to send it a tree (a restore), and the rules for the path it names.
//
// A pull session's handshake names an empty receive root (the receiver is the client);
// right after the handshake is answered OK the client sends:
//   i32 status PULL (24)
//   u32 body length N                   1..PULL_BODY_MAX
//   N bytes of body:
//     u32 flags                         PULL_FLAG_*; an unknown bit is refused
//     u64 max_size, u64 min_size        the walk's size limits (0: none)
//     u64 bwlimit                       the sender's rate in bytes per second (0: none)
//     string path                       1..PULL_PATH_MAX bytes, no NUL, no ".." component
//     u32 count E, E x string           --exclude patterns
//     u32 count I, I x string           --include patterns
//   (strings: u64 length, then the bytes; each at most PULL_PATH_MAX; nothing may
//   follow the last list)
// and the server answers i32 OK, or i32 REFUSED with a string reason (at most
// CONFIG_REFUSAL_MAX bytes), then sends the tree as a client sends one, while the client
// answers as a receiver does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Config;

// Flags of the request: the sender's options that the handshake has no place for.
inline constexpr uint32_t PULL_FLAG_LINKS = 1u << 0;           // -l
inline constexpr uint32_t PULL_FLAG_ONE_FILE_SYSTEM = 1u << 1; // -x
inline constexpr uint32_t PULL_FLAG_CHECKSUM = 1u << 2;        // --checksum
inline constexpr uint32_t PULL_FLAG_SPARSE = 1u << 3;          // -S (sent back as a session option)
inline constexpr uint32_t PULL_FLAG_DRY_RUN = 1u << 4;         // -n
inline constexpr uint32_t PULL_FLAG_HARD_LINKS = 1u << 5;      // -H
inline constexpr uint32_t PULL_FLAG_SPECIALS = 1u << 6;        // --specials
inline constexpr uint32_t PULL_FLAG_DEVICES = 1u << 7;         // --devices
inline constexpr uint32_t PULL_FLAG_XATTRS = 1u << 8;          // -X
inline constexpr uint32_t PULL_FLAG_ACLS = 1u << 9;            // -A
inline constexpr uint32_t PULL_FLAGS_KNOWN = (1u << 10) - 1;

// Largest body, path or pattern, and entries of one list.
inline constexpr uint32_t PULL_BODY_MAX = 1u << 20;
inline constexpr size_t PULL_PATH_MAX = 4096;
inline constexpr uint32_t PULL_LIST_MAX = 65536;

struct PullRequest {
    uint32_t flags = 0;
    uint64_t max_size = 0;
    uint64_t min_size = 0;
    uint64_t bwlimit = 0; // --bwlimit: the server sends at most this many bytes a second
    std::string path;
    std::vector<std::string> excludes;
    std::vector<std::string> includes;
};

// The body of request, appended to *out. False (nothing said) when a text is empty where
// it must not be, too long, or holds a NUL byte, a list is too long or the body would
// pass PULL_BODY_MAX, or memory ran out.
[[nodiscard]] bool pull_request_encode(const PullRequest &request, std::vector<uint8_t> *out);
// Parses a body of exactly size bytes into *request. False with *why set (a few words)
// when it breaks any rule of the layout above, trailing bytes included.
[[nodiscard]] bool pull_request_parse(const uint8_t *body, size_t size, PullRequest *request,
                                      std::string *why);

// Sends the status and the encoded request. False when it cannot be encoded (logged) or
// a write failed.
[[nodiscard]] bool pull_request_send(int fd, const PullRequest &request);
// Reads the body length and the body after the status PULL and parses it. False with
// *why set when the request breaks a rule (its bytes are then consumed when its length
// was acceptable), or with *why empty when the connection failed.
[[nodiscard]] bool pull_request_receive(int fd, PullRequest *request, std::string *why);

// The request for the client's config: the walk's patterns, limits and flags, with path
// and the rate limit bwlimit. False when memory ran out.
[[nodiscard]] bool pull_request_from_config(const Config *config, const std::string &path,
                                            uint64_t bwlimit, PullRequest *request);
// Applies the request's walk settings to the sending session's config (patterns, limits,
// -l, -x, --checksum, -S, -n, -H, --specials, --devices, -X, -A). False when memory ran
// out.
[[nodiscard]] bool pull_request_apply(const PullRequest &request, Config *config);

// What a pull of path names: the directory whose entry is taken (dir, "" for the start
// directory or the root) and that entry's name, or, for a path that names a directory's
// contents ("DIR/NAME/.", "/", "."), the directory itself in dir with name empty.
// Empty components and "." inside the path are dropped; a leading "/" is kept in dir.
struct PullSource {
    std::string dir;
    std::string name; // empty: the contents of dir
};
// False with *why set when path is empty, holds a NUL byte or a ".." component, or is
// longer than PULL_PATH_MAX.
[[nodiscard]] bool pull_source_split(const std::string &path, PullSource *source, std::string *why);
