// transport_tls: TLS (1.2 or newer, OpenSSL) on top of the TCP transport, for the
// listening server and for the client. After a successful handshake the TLS object
// becomes the connection record's (Conn::tls, registered under the socket descriptor),
// so callers keep passing the descriptor while every byte goes through TLS. Contexts belong to the
// Server or Client record that holds them; the client's TLS connection is ended by
// client_disconnect.
#pragma once

struct Server;
struct Client;
typedef struct ssl_st SSL;

#include "shared/tls_pump.h"

#include <cstddef>
#include <cstdint>

// Prepares the library for TLS. OpenSSL initialises itself, so this always returns true.
bool tls_global_init();

// Builds the server's TLS context from PEM files (ca_path may be null: clients are then
// not asked for a certificate) and stores it in server->ssl_ctx. False after logging why.
[[nodiscard]] bool server_create_tls(Server *server, const char *cert_path, const char *key_path,
                                     const char *ca_path);

// Runs the accept loop; every connection process performs the TLS handshake and then
// calls handler with the socket. Returns only when listening failed.
bool server_listen_tls(Server *server, void (*handler)(int));

// Connects client's socket to host and port (client_connect), performs the TLS
// handshake and registers the connection. The server's certificate is always verified,
// against ca_path when given and else against the system's trust store, and it must be
// valid for host: an IP address name for an address, a DNS name for a host name. cert_path/key_path
// (both or neither) are presented to the server. On success client->ssl and client->ssl_ctx are
// set; false after printing why.
[[nodiscard]] bool client_connect_tls(Client *client, const char *host, int port,
                                      const char *cert_path, const char *key_path,
                                      const char *ca_path);

// On a plain connection whose first bytes have not been read yet: true (after logging
// that a TLS client reached a listener without TLS) when the peer opened with a TLS
// ClientHello. Peeks at the socket without consuming, waiting for the first six bytes
// until they come, the peer closes, or a signal or the socket's receive time-out ends
// the wait; false for anything else, including descriptors that are not sockets.
[[nodiscard]] bool tls_handshake_arriving(int fd);

// True when bytes (at least 3) begin like a TLS record header: content type 20..23 and
// protocol version 3.0..3.4, as a plain client sees a TLS server's answer.
[[nodiscard]] bool tls_record_header(const unsigned char *bytes, size_t size);
