// transport_tls: TLS (1.2 or newer, OpenSSL) on top of the TCP transport, for the
// listening server and for the client. After a successful handshake the connection is
// registered with the framed I/O (io_set_ssl), so callers keep passing the socket
// descriptor while every byte goes through TLS. Contexts belong to the Server or Client
// record that holds them; the client's TLS connection is ended by client_disconnect.
#pragma once

struct Server;
struct Client;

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
