// config: the settings of one transfer (Config), the handshake that carries the
// receiver's share of them from client to server, and the rule that turns a
// destination host:path into an SSH destination. A Config owns all its texts and
// pattern arrays (malloc'ed) and is released with config_delete.
//
// Handshake, client to server, written back to back at the start of every connection:
//   string version, string send_directory, string receive_root_directory,
//   12 x i32: save_to_disk, use_multithreading, use_chunk_serialization,
//             use_compression, use_metadata, compression_level,
//             chunk_size (low 32 bits), use_sendfile, use_delete, use_incremental,
//             use_delta, delta_block_size,
//   u64 delta_max_file_size (8 raw bytes)
// then the server answers one status: OK, or ERROR on a version mismatch.
//
// Versions: this build speaks 1.2.0, 1.3.0 (the batched check) and 1.4.0 (see
// docs/protocol.md). The client offers the newest unless told otherwise; a server that
// does not speak it refuses it with ERROR, and the client then connects once more and
// offers the next older one. The server serves each peer in the version it offered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The base protocol version, spoken by every peer; compared byte for byte.
inline constexpr const char *PROTOCOL_VERSION = "1.2.0";
// The version with the batched check exchange.
inline constexpr const char *PROTOCOL_VERSION_1_3 = "1.3.0";
// The newest version, offered first by this build's client.
inline constexpr const char *PROTOCOL_VERSION_1_4 = "1.4.0";
// The minor numbers of the versions above: a session's version is kept as its minor.
inline constexpr int PROTOCOL_MINOR_1_2 = 2;
inline constexpr int PROTOCOL_MINOR_1_3 = 3;
inline constexpr int PROTOCOL_MINOR_1_4 = 4;

enum TransportType {
    TRANSPORT_TCP = 0,
    TRANSPORT_SSH = 1,
};

// Defaults of the settings below; the client's help text prints these values.
inline constexpr int CONFIG_DEFAULT_SSH_PORT = 22;
inline constexpr uint32_t CONFIG_DEFAULT_DELTA_BLOCK_SIZE = 8192;
inline constexpr uint64_t CONFIG_DEFAULT_DELTA_MAX_FILE_SIZE = 268435456;
inline constexpr const char *CONFIG_DEFAULT_SERVER_HOST = "127.0.0.1";
inline constexpr int CONFIG_DEFAULT_SERVER_PORT = 8080;

struct Config {
    char *version = nullptr;
    char *send_directory = nullptr;
    char *receive_root_directory = nullptr;
    bool save_to_disk = false;
    bool use_multithreading = false;
    bool use_chunk_serialization = false;
    bool use_compression = false;
    bool use_sendfile = false;
    bool use_metadata = false;
    bool show_progress = false;
    bool dry_run = false;
    bool use_delete = false;
    int compression_level = 0;
    uint64_t chunk_size = 0;
    int ssh_port = CONFIG_DEFAULT_SSH_PORT;
    TransportType transport = TRANSPORT_TCP;
    char *ssh_destination = nullptr;
    char **exclude_patterns = nullptr;
    int exclude_count = 0;
    char **include_patterns = nullptr;
    int include_count = 0;
    uint64_t max_size = 0;
    uint64_t min_size = 0;
    bool use_incremental = false;
    bool use_delta = false;
    uint32_t delta_block_size = CONFIG_DEFAULT_DELTA_BLOCK_SIZE;
    uint64_t delta_max_file_size = CONFIG_DEFAULT_DELTA_MAX_FILE_SIZE;
    bool use_tls = false;
    char *tls_cert = nullptr;
    char *tls_key = nullptr;
    char *tls_ca = nullptr;
    // The client's receiver address for TCP and TLS (not part of the handshake).
    std::string server_host = CONFIG_DEFAULT_SERVER_HOST;
    int server_port = CONFIG_DEFAULT_SERVER_PORT;
    // Negotiated by the handshake (config_send, config_receive): the minor number of
    // the version the session speaks (PROTOCOL_MINOR_*). Set by the connecting thread
    // and read by others, hence atomic; it is state of the connection, not a setting,
    // so a const Config may record it.
    mutable std::atomic<int> protocol_minor{PROTOCOL_MINOR_1_2};
    // --partial: a cut transfer is kept and resumed (1.4.0 sessions, travels in the
    // handshake); partial_dir: where partials are kept, relative to the target's directory
    // ("" is that directory).
    bool use_partial = false;
    std::string partial_dir;
    bool use_links = false; // -l: links travel as links (client side; 1.3.0 sessions only)
    // --files-from (client side): the walk sends only these paths below the source, and
    // --delete reaches only into the listed directories (files_from_directories).
    bool use_files_from = false;
    std::vector<std::string> files_from;
    std::vector<std::string> files_from_directories;
    // -x (client side, 1.4.0 sessions only): the walk stays on the source's file system.
    bool one_file_system = false;
    // --checksum (client side, 1.4.0 sessions only): files of the same size are compared
    // by their content sums in the batched check.
    bool use_checksum = false;
    // -S (1.4.0 sessions only): the receiver stores runs of zeros as holes (sent to it in
    // the SESSION_OPTIONS record, shared/session_options).
    bool use_sparse = false;
    // Client side, 1.4.0 sessions only (shared/tree_extras): -H, hard-link groups travel
    // once; --specials / --devices (-D both), FIFOs and sockets / device nodes are made
    // again; -X, extended attributes; -A, POSIX ACLs.
    bool use_hard_links = false;
    bool use_specials = false;
    bool use_devices = false;
    bool use_xattrs = false;
    bool use_acls = false;
};

// Longest --partial-dir that travels in the 1.4.0 handshake.
inline constexpr size_t CONFIG_PARTIAL_DIR_MAX = 1024;
// True when dir is a usable --partial-dir: empty, or relative without a ".." component
// or a zero byte, at most CONFIG_PARTIAL_DIR_MAX bytes.
[[nodiscard]] bool config_partial_dir_valid(const std::string &dir);

// True when the session negotiated protocol 1.3.0 or later; valid on both sides once
// the handshake has been answered OK (before it, false).
[[nodiscard]] bool config_protocol_1_3(const Config *config);
// True when the session negotiated protocol 1.4.0 or later (same validity).
[[nodiscard]] bool config_protocol_1_4(const Config *config);
// True when the file messages of the session (NEXT, the records of a CHUNK, the content
// after a check or a delta) carry the metadata form: with -M, and in every 1.4.0 session,
// where a receiver without -M takes only the permission bits for a new copy.
[[nodiscard]] bool config_file_metadata(const Config *config);
// The version text of the session's version ("1.2.0", "1.3.0" or "1.4.0").
[[nodiscard]] const char *config_protocol_text(const Config *config);
// The minor number of a version this build speaks, or -1 for any other text.
[[nodiscard]] int protocol_minor_of(const char *version);
// The version text of a minor number this build speaks (the base version otherwise).
[[nodiscard]] const char *protocol_text_of(int minor);

// Chunk size used when config_create is given 0.
inline constexpr uint64_t CONFIG_DEFAULT_CHUNK_SIZE = 10485760;

// New Config with the given settings and defaults for the rest, or null when the record
// cannot be allocated. Takes over the three texts (malloc'ed or null) in every case:
// on failure they are freed.
[[nodiscard]] Config *config_create(char *version, char *send_directory, char *receive_directory,
                                    bool save_to_disk, bool use_multithreading,
                                    bool use_chunk_serialization, bool use_compression,
                                    bool use_metadata, int compression_level, bool use_sendfile,
                                    uint64_t chunk_size);

// Releases every text, both pattern arrays and the record; null is ignored.
void config_delete(Config *config);

struct ConfigDeleter {
    void operator()(Config *c) const { config_delete(c); }
};
using ConfigPtr = std::unique_ptr<Config, ConfigDeleter>;

// True when s names a remote destination: it has a colon that is not its first
// character and no "/" stands before that colon (host:path, user@host:path).
[[nodiscard]] bool is_remote_dest(const char *s);

// When receive_root_directory is remote: transport becomes TRANSPORT_SSH,
// ssh_destination a copy of the whole text, receive_root_directory the part after the
// first colon. If a copy cannot be made the transport still becomes TRANSPORT_SSH but
// ssh_destination stays null (so connecting fails instead of writing locally).
void config_parse_ssh_dest(Config *config);

// Client side of the handshake: sends the settings with config->version and reads the
// answer. True when the server answered OK (and then records whether the session speaks
// 1.3.0); false after logging why. A null version, send_directory or
// receive_root_directory writes nothing and gives false.
[[nodiscard]] bool config_send(int file_descriptor, const Config *config);

// Longest reason a REFUSED answer carries (the server cuts it, the client refuses longer).
inline constexpr size_t CONFIG_REFUSAL_MAX = 512;

// How a handshake offered in one version ended.
enum ConfigAnswer {
    CONFIG_ACCEPTED, // OK: the session speaks the offered version
    CONFIG_REFUSED,  // ERROR: the server refused the offer (a version it does not speak,
                     // or a setting it does not accept)
    CONFIG_FAILED,   // no answer, or another one (logged)
    CONFIG_DENIED,   // REFUSED (1.4.0 offers only): the server speaks the version but
                     // refuses the session for the reason it gave (logged)
};
// config_send with version in place of config->version. A refusal is logged only at
// debug level when quiet_refusal is set (the caller then tries an older version).
[[nodiscard]] ConfigAnswer config_offer(int file_descriptor, const Config *config,
                                        const char *version, bool quiet_refusal);

// Test switch of the server: true makes config_receive refuse 1.3.0 and later exactly as
// a server that speaks only 1.2.0 does (the version-mismatch message and ERROR).
void config_refuse_1_3(bool refuse);
// Test switch of the server: true makes config_receive refuse 1.4.0 and later exactly as
// a server of the 1.3.0 release does.
void config_refuse_1_4(bool refuse);

// Server side of the handshake: reads the settings, checks the version and answers OK
// (or ERROR on a mismatch). New Config owned by the caller, or null. When accept is
// given it sees the settings before the answer: false refuses the session (accept has
// logged why) and the result is null. The refusal is REFUSED with *reason (cut to
// CONFIG_REFUSAL_MAX bytes) when the client offered 1.4.0 and accept gave a
// reason, else ERROR.
using ConfigAcceptFn = bool (*)(Config *config, std::string *reason);
[[nodiscard]] Config *config_receive(int file_descriptor, ConfigAcceptFn accept = nullptr);
// The refusal config_receive answers: REFUSED with reason (cut to CONFIG_REFUSAL_MAX
// bytes) to an offer of 1.4.0 when there is a reason, else ERROR.
void config_send_refusal(int file_descriptor, const char *version, const std::string &reason);
