// server_config: corvane-server's configuration file (INI, read through libinih) and the
// named roots it declares, with the identities that may use each one.
//
//   [server]                      the listener settings the command line also has
//   port = 8443
//   bind = 127.0.0.1 ::1
//   tls = yes
//   cert = /etc/corvane/server.pem
//   ...
//   [root laptop-alice]           (or [root.laptop-alice]) one named root
//   path = /srv/backup/alice
//   access = write                write, read or read-write
//   identities = alice@example.org *.alice.example.org
//   max-file-size = 4G            optional; bytes, or with K, M, G or T (powers of 1024)
//   quota = 100G                  optional; bytes written by one session
//
// A destination whose first component names a root selects it; the rest is taken
// beneath the root's path. Identities are TLS certificate names (the subject's common
// name and the DNS, email and URI subject alternative names) matched as shell wildcards
// (fnmatch, "*" also matches "/"). A connection without an identity (plain TCP, TLS
// without a client certificate) may use only a root with "identities = *" and
// "allow-anonymous = yes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_st SSL;

// The file read when --config is not given, if it exists.
inline constexpr const char *SERVER_CONFIG_DEFAULT_PATH = "/etc/corvane/server.conf";
// Largest configuration file read.
inline constexpr size_t SERVER_CONFIG_MAX_SIZE = 1 << 20;

struct ServerRoot {
    std::string name;
    std::string path; // absolute
    bool may_read = false;
    bool may_write = false;
    std::vector<std::string> identities; // patterns
    bool allow_anonymous = false;
    uint64_t max_file_size = 0; // 0: none
    uint64_t quota = 0;         // bytes written per session; 0: none
    int line = 0;               // of its section header
};

// The [server] section. Empty strings and zero counts are settings the file left out.
struct ServerFileSettings {
    std::vector<std::string> bind;
    std::string port, cert, key, ca, root, max_connections, max_handshakes, max_per_address,
        max_per_identity, timeout;
    int tls = -1;               // -1: not given, else 0 or 1
    int trust_all_clients = -1; // the same
    int allow_pull = -1;        // the same
};

struct ServerConfigFile {
    ServerFileSettings server;
    std::vector<ServerRoot> roots;
};

// Reads a configuration from text (size bytes; NUL bytes are refused). False with *error
// set to "line N: reason" (or a reason about the whole file) when it is malformed: a
// syntax error, a section or key it does not know, a key given twice, a bad value, or a
// root without a path, access or identities.
[[nodiscard]] bool server_config_parse(const char *text, size_t size, ServerConfigFile *out,
                                       std::string *error);
// The same for the file at path: *error is then "PATH: line N: reason" or
// "PATH: <system error>".
[[nodiscard]] bool server_config_load(const char *path, ServerConfigFile *out, std::string *error);

// Whether name matches one of the root's identity patterns.
[[nodiscard]] bool server_root_admits(const ServerRoot &root, const std::string &name);

// The identity of a session: the names it is known by (empty: anonymous) and the text
// its log lines and per-identity limit use.
struct SessionIdentity {
    std::vector<std::string> names;
    std::string label; // "anonymous", "certificate CN=...", "ssh key of root NAME"
};

// The names of a TLS peer's verified certificate: the subject's common names and its
// DNS, email and URI subject alternative names (none without a verified certificate;
// names holding a NUL byte are skipped).
[[nodiscard]] SessionIdentity server_tls_identity(SSL *ssl);
// The identity of this process's session: the root --root-name pins it to, else the
// names of the TLS peer ssl (null: anonymous).
[[nodiscard]] SessionIdentity server_session_identity(SSL *ssl);

// The per-identity connection limit of a listener: every connection process takes one
// of limit slots of its identity, held by a record lock on a file the listener made
// before serving, released by the system when the process ends. server_identity_slots_init
// makes that file (false with errno set); server_identity_claim takes a slot for label
// (true when one was free, or without a limit or file).
[[nodiscard]] bool server_identity_slots_init(int limit);
[[nodiscard]] bool server_identity_claim(const std::string &label);

// The named roots this process serves (roots outlives every session; null: none) and the
// one root --root-name pins every session to (null: chosen by the destination).
void server_roots_set(const std::vector<ServerRoot> *roots, const char *pinned);
// The root of --root-name, or null.
[[nodiscard]] const char *server_root_pinned();
// Whether named roots are configured.
[[nodiscard]] bool server_roots_configured();

// The root a session of identity that pushes (writes) to dest selects: dest's first
// component names it, and the rest of dest (without leading "/") is stored in *rest.
// Null with *reason set when there is no such root, the identity may not use it, or the
// root does not allow writing.
[[nodiscard]] const ServerRoot *server_root_choose(const char *dest,
                                                   const SessionIdentity &identity,
                                                   std::string *rest, std::string *reason);
// server_root_choose for a session that writes (write) or reads (a pull, !write): a
// root without that access is refused ("root 'x' is read-only", "... is write-only").
[[nodiscard]] const ServerRoot *server_root_choose_access(const char *dest,
                                                          const SessionIdentity &identity,
                                                          bool write, std::string *rest,
                                                          std::string *reason);

// The root a session chooses by path (server_root_choose_access) with the identity of
// this process's session (server_session_identity of ssl), once that identity took one
// of its connection slots (server_identity_claim). Null with *reason set otherwise;
// *label is the identity's label either way, for the log.
[[nodiscard]] const ServerRoot *server_root_claim(const char *path, SSL *ssl, bool write,
                                                  std::string *rest, std::string *reason,
                                                  std::string *label);
