// tls_certs: certificates and keys for the TLS tests, made by the openssl command in a
// directory of the test: two unrelated CAs, server certificates for 127.0.0.1 (and one
// for another address), client certificates, and a key of no certificate.
#pragma once

#include <string>

namespace transport_test {

struct TlsCerts {
    std::string ca;                                        // CA "A", trusted by the tests
    std::string other_ca;                                  // CA "B", unrelated to A
    std::string server_cert, server_key;                   // by A, IP SAN 127.0.0.1
    std::string server_wrong_ip_cert, server_wrong_ip_key; // by A, IP SAN 127.0.0.2 only
    std::string server_other_ca_cert, server_other_ca_key; // by B, IP SAN 127.0.0.1
    std::string client_cert, client_key;                   // by A
    std::string client_other_ca_cert, client_other_ca_key; // by B
    std::string stray_key;                                 // belongs to no certificate
};

// Makes every file of TlsCerts inside dir. False with *error set when a command failed.
bool make_tls_certs(const std::string &dir, TlsCerts *out, std::string *error);

// Makes a client certificate with the subject "CN=name" signed by CA "A" of a TlsCerts
// made in dir: dir/name.pem and dir/name.key, with sans (openssl's form, "DNS:a,email:b")
// as its subject alternative names when not empty. False with *error set when it failed.
bool make_client_cert(const std::string &dir, const std::string &name, std::string *error,
                      const std::string &sans = "");

} // namespace transport_test
