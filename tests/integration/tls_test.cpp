// TLS against real peers: certificates made by the openssl command, the openssl
// s_server and s_client tools, and the corvane programs over loopback.
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace transport_test;

namespace {

// OpenSSL 3 refuses TLS 1.1 at its default security level on its own; the tools are
// told to allow it, so that the refusal seen by the tests is ours.
const char *const OLD_TLS_CIPHERS = "DEFAULT:@SECLEVEL=0";

class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        certs_ = new TlsCerts();
        std::string error;
        ok_ = make_tls_certs(dir_->path(), certs_, &error);
        if (!ok_)
            fprintf(stderr, "%s\n", error.c_str());
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete dir_;
        certs_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "certificates could not be made"; }

    static TempDir *dir_;
    static TlsCerts *certs_;
    static bool ok_;
};
TempDir *TlsTest::dir_ = nullptr;
TlsCerts *TlsTest::certs_ = nullptr;
bool TlsTest::ok_ = false;

struct ClientDeleter {
    void operator()(Client *c) const {
        client_disconnect(c);
        client_delete(c);
    }
};
using ClientPtr = std::unique_ptr<Client, ClientDeleter>;

// An openssl s_server on a free port presenting cert/key; extra options follow.
std::unique_ptr<Background> start_s_server(const TempDir &tmp, const std::string &cert,
                                           const std::string &key,
                                           const std::vector<std::string> &extra, int *port) {
    *port = free_tcp_port();
    std::vector<std::string> argv{"openssl", "s_server", "-accept",
                                  "127.0.0.1:" + std::to_string(*port), "-cert", cert,
                                  "-key", key, "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Background>(argv, tmp.sub("s_server.log"));
    if (!wait_for_port(*port, 10000))
        ADD_FAILURE() << "s_server did not start: " << server->err();
    return server;
}

struct ClientCase {
    const char *name;
    const char *server;      // which server certificate s_server presents
    bool client_has_ca;      // whether the client is given CA "A"
    bool old_protocol_only;  // s_server limited to TLS 1.1
    bool accepted;
    const char *reason;      // part of the client's error report when refused
};

const ClientCase kClientCases[] = {
    {"server certificate from the trusted CA", "good", true, false, true, ""},
    {"server certificate from another CA", "other_ca", true, false, false,
     "unable to get local issuer certificate"},
    {"server certificate not valid for 127.0.0.1", "wrong_ip", true, false, false,
     "IP address mismatch"},
    {"no CA file: the system's trust store does not know the test CA", "good", false, false,
     false, "unable to get local issuer certificate"},
    {"server limited to TLS 1.1", "good", true, true, false, "protocol version"},
};

TEST_F(TlsTest, ClientVerifiesTheServer) {
    for (const auto &c : kClientCases) {
        SCOPED_TRACE(c.name);
        std::string cert = certs_->server_cert, key = certs_->server_key;
        if (std::string(c.server) == "other_ca") {
            cert = certs_->server_other_ca_cert;
            key = certs_->server_other_ca_key;
        } else if (std::string(c.server) == "wrong_ip") {
            cert = certs_->server_wrong_ip_cert;
            key = certs_->server_wrong_ip_key;
        }
        std::vector<std::string> extra;
        if (c.old_protocol_only)
            extra = {"-tls1_1", "-cipher", OLD_TLS_CIPHERS};
        TempDir tmp;
        int port = 0;
        auto server = start_s_server(tmp, cert, key, extra, &port);

        ClientPtr client(client_create());
        ASSERT_TRUE(client);
        testing::internal::CaptureStderr();
        bool connected = client_connect_tls(client.get(), "127.0.0.1", port,
                                            certs_->client_cert.c_str(),
                                            certs_->client_key.c_str(),
                                            c.client_has_ca ? certs_->ca.c_str() : nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(connected, c.accepted) << err;
        if (connected) {
            EXPECT_EQ(io_get_ssl(), client->ssl);
            EXPECT_NE(client->ssl_ctx, nullptr);
            // s_server -www answers an HTTP request over the TLS connection.
            const std::string request = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_TRUE(send_n_data(client->file_descriptor, request.data(), request.size()));
            char reply[8] = {};
            EXPECT_TRUE(receive_n_data(client->file_descriptor, reply, 7));
            EXPECT_EQ(std::string(reply), "HTTP/1.");
            client_disconnect(client.get());
            EXPECT_EQ(io_get_ssl(), nullptr);
        } else {
            EXPECT_NE(err.find("SSL connect failed"), std::string::npos) << err;
            EXPECT_NE(err.find(std::string("SSL error: ")), std::string::npos) << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
            EXPECT_EQ(client->ssl, nullptr);
            EXPECT_EQ(client->ssl_ctx, nullptr);
            EXPECT_EQ(io_get_ssl(), nullptr);
        }
        if (c.old_protocol_only) {
            // The same server does complete a TLS 1.1 handshake with a peer that allows it.
            RunResult old_peer = run_program(
                {"sh", "-c",
                 "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -tls1_1 -cipher '" + OLD_TLS_CIPHERS + "' 2>&1"});
            EXPECT_NE(old_peer.out.find("Protocol  : TLSv1.1"), std::string::npos)
                << old_peer.out;
        }
    }
}

struct ContextCase {
    const char *name;
    std::string TlsCerts::*cert;
    std::string TlsCerts::*key;
    std::string TlsCerts::*ca;  // null member: no CA file
    bool missing_file;          // the certificate path names no file
    const char *message;
};

TEST_F(TlsTest, ClientRefusesBadOwnFiles) {
    const ContextCase cases[] = {
        {"key of another certificate", &TlsCerts::client_cert, &TlsCerts::stray_key,
         &TlsCerts::ca, false, "Private key does not match certificate"},
        {"certificate file missing", &TlsCerts::client_cert, &TlsCerts::client_key,
         &TlsCerts::ca, true, "Failed to load certificate: "},
        {"key file is a certificate", &TlsCerts::client_cert, &TlsCerts::client_cert,
         &TlsCerts::ca, false, "Failed to load private key: "},
        {"CA file is a key", &TlsCerts::client_cert, &TlsCerts::client_key,
         &TlsCerts::client_key, false, "Failed to load CA: "},
    };
    TempDir tmp;
    int port = 0;
    auto server = start_s_server(tmp, certs_->server_cert, certs_->server_key, {}, &port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClientPtr client(client_create());
        ASSERT_TRUE(client);
        std::string cert = c.missing_file ? tmp.sub("no-such.pem") : (*certs_).*c.cert;
        testing::internal::CaptureStderr();
        bool connected = client_connect_tls(client.get(), "127.0.0.1", port, cert.c_str(),
                                            ((*certs_).*c.key).c_str(),
                                            ((*certs_).*c.ca).c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(connected);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(client->ssl_ctx, nullptr);
        EXPECT_EQ(io_get_ssl(), nullptr);
    }
}

TEST_F(TlsTest, ClientReportsUnreachableServer) {
    ClientPtr client(client_create());
    ASSERT_TRUE(client);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client_connect_tls(client.get(), "localhost", free_tcp_port(),
                                    certs_->client_cert.c_str(), certs_->client_key.c_str(),
                                    certs_->ca.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not convert host address!: "), std::string::npos) << err;

    ClientPtr second(client_create());
    ASSERT_TRUE(second);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client_connect_tls(second.get(), "127.0.0.1", free_tcp_port(),
                                    certs_->client_cert.c_str(), certs_->client_key.c_str(),
                                    certs_->ca.c_str()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Could not connect to Server!: Connection refused"), std::string::npos)
        << err;
}

} // namespace
