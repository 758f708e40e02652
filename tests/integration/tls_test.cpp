// TLS against real peers: certificates made by the openssl command, the openssl
// s_server and s_client tools, and the corvane programs over loopback.
#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"
#include "shared/transport_tls.h"
#include "support/client_mode.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace transport_test;
using corvane_test::TempTree;
namespace fs = std::filesystem;

namespace {

// OpenSSL 3 refuses TLS 1.1 at its default security level on its own; the tools are
// told to allow it, so that the refusal seen by the tests is ours.
const char *const OLD_TLS_CIPHERS = "DEFAULT:@SECLEVEL=0";

class TlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As in both programs: a write to a peer that has gone fails instead of ending
        // the process (a server refusing the handshake may reset the connection).
        signal(SIGPIPE, SIG_IGN);
        dir_ = new TempTree();
        certs_ = new TlsCerts();
        std::string error;
        ok_ = make_tls_certs(dir_->root(), certs_, &error);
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

    static TempTree *dir_;
    static TlsCerts *certs_;
    static bool ok_;
};
TempTree *TlsTest::dir_ = nullptr;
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
std::unique_ptr<Background> start_s_server(const TempTree &tmp, const std::string &cert,
                                           const std::string &key,
                                           const std::vector<std::string> &extra, int *port) {
    *port = corvane_test::free_port();
    std::vector<std::string> argv{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(*port), "-cert", cert,
        "-key",    key,        "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Background>(argv, tmp.path("s_server.log"));
    if (!wait_for_port(*port, 10000))
        ADD_FAILURE() << "s_server did not start: " << server->err();
    return server;
}

struct ClientCase {
    const char *name;
    const char *server;     // which server certificate s_server presents
    bool client_has_ca;     // whether the client is given CA "A"
    bool old_protocol_only; // s_server limited to TLS 1.1
    bool accepted;
    const char *reason;        // part of the client's error report when refused
    bool store_has_ca = false; // the default trust store (SSL_CERT_FILE) holds CA "A"
};

const ClientCase kClientCases[] = {
    {"server certificate from the trusted CA", "good", true, false, true, ""},
    {"server certificate from another CA", "other_ca", true, false, false,
     "unable to get local issuer certificate"},
    {"server certificate not valid for 127.0.0.1", "wrong_ip", true, false, false,
     "IP address mismatch"},
    {"no CA file: the system's trust store does not know the test CA", "good", false, false, false,
     "unable to get local issuer certificate"},
    {"server limited to TLS 1.1", "good", true, true, false, "protocol version"},
    {"no CA file, the trust store holds the CA", "good", false, false, true, "", true},
    {"no CA file, trusted CA, certificate for another address", "wrong_ip", false, false, false,
     "IP address mismatch", true},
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
        TempTree tmp;
        int port = 0;
        auto server = start_s_server(tmp, cert, key, extra, &port);

        ClientPtr client(client_create());
        ASSERT_TRUE(client);
        // OpenSSL's default trust store is the file SSL_CERT_FILE names, when set.
        if (c.store_has_ca)
            setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
        testing::internal::CaptureStderr();
        bool connected = client_connect_tls(client.get(), "127.0.0.1", port,
                                            certs_->client_cert.c_str(), certs_->client_key.c_str(),
                                            c.client_has_ca ? certs_->ca.c_str() : nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv("SSL_CERT_FILE");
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
            corvane_test::ProgramResult old_peer = corvane_test::run_program(
                {"sh", "-c",
                 "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -tls1_1 -cipher '" + OLD_TLS_CIPHERS + "' 2>&1"});
            EXPECT_NE(old_peer.out.find("Protocol  : TLSv1.1"), std::string::npos) << old_peer.out;
            EXPECT_EQ(old_peer.out.find("Cipher is (NONE)"), std::string::npos) << old_peer.out;
        }
    }
}

struct ContextCase {
    const char *name;
    std::string TlsCerts::*cert;
    std::string TlsCerts::*key;
    std::string TlsCerts::*ca; // null member: no CA file
    bool missing_file;         // the certificate path names no file
    const char *message;
};

TEST_F(TlsTest, ClientRefusesBadOwnFiles) {
    const ContextCase cases[] = {
        {"key of another certificate", &TlsCerts::client_cert, &TlsCerts::stray_key, &TlsCerts::ca,
         false, "Private key does not match certificate"},
        {"certificate file missing", &TlsCerts::client_cert, &TlsCerts::client_key, &TlsCerts::ca,
         true, "Failed to load certificate: "},
        {"key file is a certificate", &TlsCerts::client_cert, &TlsCerts::client_cert, &TlsCerts::ca,
         false, "Failed to load private key: "},
        {"CA file is a key", &TlsCerts::client_cert, &TlsCerts::client_key, &TlsCerts::client_key,
         false, "Failed to load CA: "},
    };
    TempTree tmp;
    int port = 0;
    auto server = start_s_server(tmp, certs_->server_cert, certs_->server_key, {}, &port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ClientPtr client(client_create());
        ASSERT_TRUE(client);
        std::string cert = c.missing_file ? tmp.path("no-such.pem") : (*certs_).*c.cert;
        testing::internal::CaptureStderr();
        bool connected = client_connect_tls(client.get(), "127.0.0.1", port, cert.c_str(),
                                            ((*certs_).*c.key).c_str(), ((*certs_).*c.ca).c_str());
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
    EXPECT_FALSE(client_connect_tls(client.get(), "no-such-host.invalid", corvane_test::free_port(),
                                    certs_->client_cert.c_str(), certs_->client_key.c_str(),
                                    certs_->ca.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: cannot connect to no-such-host.invalid:"), std::string::npos) << err;

    ClientPtr second(client_create());
    ASSERT_TRUE(second);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(client_connect_tls(second.get(), "127.0.0.1", corvane_test::free_port(),
                                    certs_->client_cert.c_str(), certs_->client_key.c_str(),
                                    certs_->ca.c_str()));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: cannot connect to 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find(": Connection refused (no server is listening there)"), std::string::npos)
        << err;
}

// The server's log once it holds text: a connection process writes it on its own time,
// so the test waits for it (up to 10 s) instead of reading at once.
std::string log_with(const corvane_test::ServerProcess &server, const std::string &text) {
    for (int i = 0; i < 500; ++i) {
        std::string log = server.log();
        if (log.find(text) != std::string::npos)
            return log;
        usleep(20000);
    }
    return server.log();
}

// A corvane-server listening with TLS: --tls, --cert, --key and, when given, --ca.
bool start_tls_server(corvane_test::ServerProcess *server, const std::string &cert,
                      const std::string &key, const std::string &ca) {
    std::vector<std::string> args{"--tls", "--cert", cert, "--key", key};
    if (!ca.empty()) {
        args.emplace_back("--ca");
        args.push_back(ca);
    }
    return server->start(args);
}

// Runs corvane over TLS from work/src to dest, with the options given before them.
corvane_test::ProgramResult run_tls_client(const TempTree &work, int port,
                                           const std::vector<std::string> &options,
                                           const std::string &dest) {
    corvane_test::ProgramOptions run;
    run.cwd = work.root();
    return corvane_test::run_program(
        corvane_test::client_command({CORVANE_BIN, "--server-port", std::to_string(port)}, options,
                                     "src", dest),
        run);
}

std::vector<std::string> tls_options(const std::string &cert, const std::string &key,
                                     const std::string &ca) {
    std::vector<std::string> out{"--tls", "--cert", cert, "--key", key};
    if (!ca.empty()) {
        out.emplace_back("--ca");
        out.push_back(ca);
    }
    return out;
}

struct ProgramCase {
    const char *name;
    std::string TlsCerts::*server_cert, TlsCerts::*server_key, TlsCerts::*server_ca;
    std::string TlsCerts::*client_cert, TlsCerts::*client_key, TlsCerts::*client_ca;
    bool accepted;
    const char *client_says; // part of the client's standard error when refused
    const char *server_logs; // part of the server's log when refused
};

std::string field(const TlsCerts &certs, std::string TlsCerts::*member) {
    return member ? certs.*member : std::string();
}

TEST_F(TlsTest, ProgramsAuthenticateEachOther) {
    using T = TlsCerts;
    const ProgramCase cases[] = {
        {"mutual authentication", &T::server_cert, &T::server_key, &T::ca, &T::client_cert,
         &T::client_key, &T::ca, true, "", ""},
        {"server without a CA file takes any client certificate", &T::server_cert, &T::server_key,
         nullptr, &T::client_other_ca_cert, &T::client_other_ca_key, &T::ca, true, "", ""},
        {"client certificate from another CA", &T::server_cert, &T::server_key, &T::ca,
         &T::client_other_ca_cert, &T::client_other_ca_key, &T::ca, false, "", "SSL accept failed"},
        {"server certificate from another CA", &T::server_other_ca_cert, &T::server_other_ca_key,
         &T::ca, &T::client_cert, &T::client_key, &T::ca, false, "SSL connect failed",
         "SSL accept failed"},
        {"server certificate for another address", &T::server_wrong_ip_cert,
         &T::server_wrong_ip_key, &T::ca, &T::client_cert, &T::client_key, &T::ca, false,
         "IP address mismatch", "SSL accept failed"},
        {"client without a CA file checks the system's trust store", &T::server_cert,
         &T::server_key, &T::ca, &T::client_cert, &T::client_key, nullptr, false,
         "SSL connect failed", ""},
        {"client key of another certificate", &T::server_cert, &T::server_key, &T::ca,
         &T::client_cert, &T::stray_key, &T::ca, false, "Private key does not match certificate",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree work;
        make_sample_tree(work.path("src"), 300000, 7);
        corvane_test::ServerProcess server;
        ASSERT_TRUE(start_tls_server(&server, field(*certs_, c.server_cert),
                                     field(*certs_, c.server_key), field(*certs_, c.server_ca)))
            << server.log();
        auto r =
            run_tls_client(work, server.port(),
                           tls_options(field(*certs_, c.client_cert), field(*certs_, c.client_key),
                                       field(*certs_, c.client_ca)),
                           work.path("dst"));
        if (c.accepted) {
            EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
            EXPECT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_NE(r.err.find(c.client_says), std::string::npos) << r.err;
            std::string log = log_with(server, c.server_logs);
            EXPECT_NE(log.find(c.server_logs), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(work.path("dst")));
        }
    }
}

// Processes whose parent is pid (the connection processes of a listener).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long child = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || child <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold blanks, so start after the last ')'.
        size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid &&
            state != 'Z')
            out.push_back(static_cast<pid_t>(child));
    }
    closedir(proc);
    return out;
}

// Each mismatch between the two sides is told to the user of the client, with what was
// refused and by whom, at once (no time-out is involved), and the listener keeps no
// connection process for it.
TEST_F(TlsTest, MismatchesAreReportedOnTheClientAtOnce) {
    using T = TlsCerts;
    struct MismatchCase {
        const char *name;
        bool server_tls, client_tls;
        std::string T::*server_cert, T::*server_key;
        std::string T::*client_cert, T::*client_key;
        const char *client_says;
        const char *server_logs;
    };
    const MismatchCase cases[] = {
        {"server certificate from an untrusted CA", true, true, &T::server_other_ca_cert,
         &T::server_other_ca_key, &T::client_cert, &T::client_key,
         "TLS refused by this client: the server's certificate is not trusted "
         "(unable to get local issuer certificate",
         "SSL accept failed"},
        {"server certificate for another address", true, true, &T::server_wrong_ip_cert,
         &T::server_wrong_ip_key, &T::client_cert, &T::client_key,
         "the server's certificate is not valid for the address 127.0.0.1", "SSL accept failed"},
        {"client certificate the server does not accept", true, true, &T::server_cert,
         &T::server_key, &T::client_other_ca_cert, &T::client_other_ca_key,
         "TLS refused by the server: it did not accept this client's certificate",
         "SSL accept failed"},
        {"TLS client, plain listener", false, true, &T::server_cert, &T::server_key,
         &T::client_cert, &T::client_key,
         "the server closed the connection without a TLS answer (it does not listen with --tls",
         "A TLS client connected to this listener without TLS"},
        {"plain client, TLS listener", true, false, &T::server_cert, &T::server_key,
         &T::client_cert, &T::client_key,
         "The server answered in TLS: it listens with --tls; connect with --tls",
         "A client without TLS connected to this TLS listener"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree work;
        make_sample_tree(work.path("src"), 50000, 5);
        corvane_test::ServerProcess server;
        if (c.server_tls) {
            ASSERT_TRUE(start_tls_server(&server, (*certs_).*c.server_cert, (*certs_).*c.server_key,
                                         certs_->ca))
                << server.log();
        } else {
            ASSERT_TRUE(server.start()) << server.log();
        }
        std::vector<std::string> options;
        if (c.client_tls)
            options = tls_options((*certs_).*c.client_cert, (*certs_).*c.client_key, certs_->ca);
        auto start = std::chrono::steady_clock::now();
        auto r = run_tls_client(work, server.port(), options, work.path("dst"));
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(r.exit_status, 0) << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(seconds, 1.0) << r.err;
        EXPECT_NE(r.err.find(c.client_says), std::string::npos) << r.err;
        std::string log = log_with(server, c.server_logs);
        EXPECT_NE(log.find(c.server_logs), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(work.path("dst/src")));
        // The connection process has ended well within a second.
        std::vector<pid_t> left = children_of(server.pid());
        for (int i = 0; i < 50 && !left.empty(); ++i) {
            usleep(20000);
            left = children_of(server.pid());
        }
        EXPECT_TRUE(left.empty()) << left.size() << " connection processes left";
        EXPECT_TRUE(server.running());
    }
}

TEST_F(TlsTest, ServerRefusesClientWithoutCertificate) {
    corvane_test::ServerProcess server;
    ASSERT_TRUE(start_tls_server(&server, certs_->server_cert, certs_->server_key, certs_->ca))
        << server.log();
    ClientPtr client(client_create());
    ASSERT_TRUE(client);
    testing::internal::CaptureStderr();
    // Under TLS 1.3 the client's side of the handshake may complete before the server
    // has looked at the (missing) certificate; the refusal then ends the first exchange.
    bool connected = client_connect_tls(client.get(), "127.0.0.1", server.port(), nullptr, nullptr,
                                        certs_->ca.c_str());
    Status status = STATUS_OK;
    bool answered = connected && send_status(client->file_descriptor, STATUS_FINISHED) &&
                    receive_status(client->file_descriptor, &status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answered) << err;
    std::string log = log_with(server, "certificate");
    EXPECT_NE(log.find("SSL accept failed"), std::string::npos) << log;
    EXPECT_NE(log.find("certificate"), std::string::npos) << log;
}

TEST_F(TlsTest, ServerRefusesBadFilesAtStartUp) {
    struct StartCase {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    const StartCase cases[] = {
        {"key of another certificate",
         {"--tls", "--cert", certs_->server_cert, "--key", certs_->stray_key},
         "Private key does not match certificate"},
        {"missing certificate file",
         {"--tls", "--cert", dir_->path("none.pem"), "--key", certs_->server_key},
         "Failed to load certificate: "},
        {"CA file that holds no certificate",
         {"--tls", "--cert", certs_->server_cert, "--key", certs_->server_key, "--ca",
          certs_->server_key},
         "Failed to load CA: "},
        {"--tls without --key",
         {"--tls", "--cert", certs_->server_cert},
         "Error: --tls requires --cert and --key\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{corvane_test::server_binary(), "-p",
                                      std::to_string(corvane_test::free_port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = corvane_test::run_program(args);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (std::string(c.name) != "--tls without --key") {
            EXPECT_NE(r.err.find("Failed to set up TLS"), std::string::npos) << r.err;
        }
    }
}

TEST_F(TlsTest, ServerRefusesTls11Peer) {
    corvane_test::ServerProcess server;
    ASSERT_TRUE(start_tls_server(&server, certs_->server_cert, certs_->server_key, ""))
        << server.log();
    const std::string connect =
        "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
        " -cipher '" + OLD_TLS_CIPHERS + "' ";
    corvane_test::ProgramResult old_peer =
        corvane_test::run_program({"sh", "-c", connect + "-tls1_1 2>&1"});
    EXPECT_NE(old_peer.out.find("alert protocol version"), std::string::npos) << old_peer.out;
    EXPECT_NE(old_peer.out.find("Cipher is (NONE)"), std::string::npos) << old_peer.out;
    // The same tool settings with TLS 1.2 complete the handshake.
    corvane_test::ProgramResult new_peer =
        corvane_test::run_program({"sh", "-c", connect + "-tls1_2 2>&1"});
    EXPECT_NE(new_peer.out.find("Protocol  : TLSv1.2"), std::string::npos) << new_peer.out;
    EXPECT_EQ(new_peer.out.find("Cipher is (NONE)"), std::string::npos) << new_peer.out;
    std::string log = log_with(server, "unsupported protocol");
    EXPECT_NE(log.find("SSL accept failed"), std::string::npos) << log;
    EXPECT_NE(log.find("unsupported protocol"), std::string::npos) << log;
}

// Whole trees over TLS with the session's different senders and encodings.
TEST_F(TlsTest, CopiesTrees) {
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-s", "-c"}, {"-m"}, {"-m", "-s", "-c", "3"}, {"--incremental", "--delta"}};
    corvane_test::ServerProcess server;
    ASSERT_TRUE(start_tls_server(&server, certs_->server_cert, certs_->server_key, certs_->ca))
        << server.log();
    for (const auto &options : option_sets) {
        std::string label;
        for (const auto &o : options)
            label += o + " ";
        SCOPED_TRACE("options: " + label);
        TempTree work;
        make_sample_tree(work.path("src"), 12 * 1024 * 1024 + 5, 11);
        std::vector<std::string> all =
            tls_options(certs_->client_cert, certs_->client_key, certs_->ca);
        all.insert(all.end(), options.begin(), options.end());
        auto r = run_tls_client(work, server.port(), all, work.path("dst"));
        EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
        EXPECT_EQ(copy_test::tree_diff(work.path("src"), work.path("dst/src"), false), "");
    }
}

// Files large enough to be read ahead on the client (a streamed file) and saved on a
// thread of their own on the server arrive whole and exact, in both modes; a file that
// cannot be saved fails over TLS as it fails over plain TCP.
TEST_F(TlsTest, LargeFilesPassTheReadAheadAndSavingThreads) {
    corvane_test::ServerProcess tls_server, tcp_server;
    ASSERT_TRUE(start_tls_server(&tls_server, certs_->server_cert, certs_->server_key, certs_->ca))
        << tls_server.log();
    ASSERT_TRUE(tcp_server.start({})) << tcp_server.log();
    TempTree work;
    make_sample_tree(work.path("src"), (size_t{64} << 20) + 4099, 21);
    write_file(work.path("src/nine.bin"), pattern_bytes((size_t{9} << 20) + 1, 22));
    const std::vector<std::string> tls =
        tls_options(certs_->client_cert, certs_->client_key, certs_->ca);
    for (const auto &mode : std::vector<std::vector<std::string>>{{}, {"-m"}}) {
        SCOPED_TRACE(mode.empty() ? "default mode" : "-m");
        std::vector<std::string> options = tls;
        options.insert(options.end(), mode.begin(), mode.end());
        const std::string dest = work.path(mode.empty() ? "dst" : "dst-m");
        auto r = run_tls_client(work, tls_server.port(), options, dest);
        EXPECT_EQ(r.exit_status, 0) << r.err << tls_server.log();
        EXPECT_EQ(copy_test::tree_diff(work.path("src"), dest + "/src", false), "");
    }
    // The large file's place is taken by a directory on the receiving side.
    auto blocked = [&](const std::string &dest) {
        fs::create_directories(dest + "/src/large.bin/inside");
        return dest;
    };
    auto over_tcp = run_tls_client(work, tcp_server.port(), {}, blocked(work.path("tcp-blocked")));
    auto over_tls = run_tls_client(work, tls_server.port(), tls, blocked(work.path("tls-blocked")));
    EXPECT_NE(over_tcp.exit_status, 0);
    EXPECT_EQ(over_tls.exit_status, over_tcp.exit_status) << over_tls.err;
    EXPECT_TRUE(read_file(work.path("tcp-blocked/src/nine.bin")) ==
                read_file(work.path("src/nine.bin")));
    EXPECT_TRUE(read_file(work.path("tls-blocked/src/nine.bin")) ==
                read_file(work.path("src/nine.bin")));
    EXPECT_TRUE(fs::is_directory(work.path("tls-blocked/src/large.bin/inside")));
}

// One write of more bytes than OpenSSL's int-sized calls can take: 2 GiB and a few bytes,
// read from untouched (all-zero) pages so that the sender needs no memory for them.
constexpr size_t HUGE_WRITE = (size_t{1} << 31) + 12345;

void count_zero_bytes_handler(int fd) {
    // No settings follow the TLS handshake here: the stream is data from the start, and
    // the handshake deadline must not cut a slow (sanitized) transfer of 2 GiB.
    io_handshake_end(fd);
    constexpr size_t PIECE = size_t{64} << 20;
    std::vector<uint8_t> buffer(PIECE);
    uint64_t received = 0;
    bool all_zero = true;
    while (received < HUGE_WRITE) {
        size_t n = std::min(PIECE, static_cast<size_t>(HUGE_WRITE - received));
        if (!receive_n_data(fd, buffer.data(), n))
            break;
        for (size_t i = 0; i < n; i += 4096)
            all_zero = all_zero && buffer[i] == 0;
        received += n;
    }
    (void)send_n_data(fd, &received, sizeof received);
    (void)send_status(fd, all_zero ? STATUS_OK : STATUS_ERROR);
    (void)io_flush(fd);
}

TEST_F(TlsTest, WriteLargerThanIntRange) {
    int port = corvane_test::free_port();
    pid_t listener = fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) {
        Server *server = server_create(port);
        if (!server || !server_create_tls(server, certs_->server_cert.c_str(),
                                          certs_->server_key.c_str(), nullptr))
            _exit(1);
        (void)server_listen_tls(server, count_zero_bytes_handler);
        _exit(1);
    }
    ASSERT_TRUE(wait_for_port(port, 10000));
    void *zeros =
        mmap(nullptr, HUGE_WRITE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    ClientPtr client(client_create());
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        client_connect_tls(client.get(), "127.0.0.1", port, nullptr, nullptr, certs_->ca.c_str()));
    EXPECT_TRUE(send_n_data(client->file_descriptor, zeros, HUGE_WRITE));
    uint64_t received = 0;
    Status status = STATUS_ERROR;
    EXPECT_TRUE(receive_n_data(client->file_descriptor, &received, sizeof received));
    EXPECT_TRUE(receive_status(client->file_descriptor, &status));
    EXPECT_EQ(received, HUGE_WRITE);
    EXPECT_EQ(status, STATUS_OK);
    client.reset();
    munmap(zeros, HUGE_WRITE);
    kill(listener, SIGTERM);
    waitpid(listener, nullptr, 0);
}

// A listener in a process of its own whose connection processes run handler over TLS
// (server certificate, no client CA) with the progress timeout off; ended by its pid.
class TlsListener {
  public:
    TlsListener(const TlsCerts &certs, void (*handler)(int)) : port_(corvane_test::free_port()) {
        pid_ = fork();
        if (pid_ == 0) {
            io_set_timeout(0);
            Server *server = server_create(port_);
            if (!server || !server_create_tls(server, certs.server_cert.c_str(),
                                              certs.server_key.c_str(), nullptr))
                _exit(1);
            (void)server_listen_tls(server, handler);
            _exit(1);
        }
        if (pid_ < 0 || !wait_for_port(port_, 10000))
            ADD_FAILURE() << "the TLS listener did not start";
    }
    ~TlsListener() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    TlsListener(const TlsListener &) = delete;
    TlsListener &operator=(const TlsListener &) = delete;
    int port() const { return port_; }

  private:
    int port_;
    pid_t pid_ = -1;
};

// Bytes that differ from position to position, so that a lost, doubled or reordered
// piece shows.
std::vector<uint8_t> patterned(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Ends the session's handshake as the server does (which gives the connection its
// threads), then sends back every block it receives until an empty one, answers OK and
// returns: its process then shuts the connection down with the close alert.
void echo_handler(int fd) {
    io_handshake_end(fd);
    for (;;) {
        uint64_t size = 0;
        if (!receive_n_data(fd, &size, sizeof size) || size == 0)
            break;
        std::vector<uint8_t> block(size);
        if (!receive_n_data(fd, block.data(), block.size()) ||
            !send_n_data(fd, block.data(), block.size()))
            return;
    }
    (void)send_status(fd, STATUS_OK);
    (void)io_flush(fd);
}

// Blocks of many sizes both ways through the connections' threads, byte for byte: small
// items, record boundaries, and blocks that wrap the rings several times. At the end
// the server's close alert still arrives, so the client sees an orderly close.
TEST_F(TlsTest, ThreadsCarryBothDirectionsAndTheCloseAlert) {
    TlsListener listener(*certs_, echo_handler);
    ClientPtr client(client_create());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client_connect_tls(client.get(), "127.0.0.1", listener.port(), nullptr, nullptr,
                                   certs_->ca.c_str()));
    int fd = client->file_descriptor;
    testing::internal::CaptureStderr();
    set_log_level(LOG_LEVEL_DEBUG);
    io_handshake_end(fd);
    set_log_level(LOG_LEVEL_WARNING);
    std::string started = testing::internal::GetCapturedStderr();
    EXPECT_NE(started.find("TLS connection: socket reads and writes on threads of their own"),
              std::string::npos)
        << started;

    const size_t sizes[] = {1, 100, 16383, 16384, 16385, (size_t{3} << 20) + 7, size_t{40} << 20};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        SCOPED_TRACE("block of " + std::to_string(size) + " bytes");
        std::vector<uint8_t> block = patterned(size, seed++);
        uint64_t length = size;
        ASSERT_TRUE(send_n_data(fd, &length, sizeof length));
        ASSERT_TRUE(send_n_data(fd, block.data(), block.size()));
        std::vector<uint8_t> echo(size);
        ASSERT_TRUE(receive_n_data(fd, echo.data(), echo.size()));
        EXPECT_TRUE(echo == block);
    }
    uint64_t end = 0;
    Status status = STATUS_ERROR;
    ASSERT_TRUE(send_n_data(fd, &end, sizeof end));
    ASSERT_TRUE(receive_status(fd, &status));
    EXPECT_EQ(status, STATUS_OK);
    testing::internal::CaptureStderr();
    int more = 0;
    EXPECT_FALSE(receive_int(fd, &more));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Connection closed while receiving data"), std::string::npos) << err;
    EXPECT_EQ(err.find("SSL error"), std::string::npos) << err;
}

// Ends the session's handshake, reads nothing for two seconds, then sends the number 7
// and reads until the client goes.
void late_answer_handler(int fd) {
    io_handshake_end(fd);
    sleep(2);
    if (!send_int(fd, 7) || !io_flush(fd))
        return;
    uint8_t sink[65536];
    while (receive_n_data(fd, sink, sizeof sink)) {
    }
}

// The progress timeout holds on connections with threads: a peer that sends nothing, or
// takes nothing, ends the wait after the timeout with its message, and time granted for
// the peer's computation outlasts it.
TEST_F(TlsTest, TimeoutsHoldOnConnectionsWithThreads) {
    struct Case {
        const char *name;
        bool writing;       // the client writes far more than the peer's buffers take
        uint64_t computing; // bytes of the peer's computation granted before the read
        bool succeeds;
        const char *message; // part of the client's standard error on failure
    };
    const Case cases[] = {
        {"silent peer", false, 0, false, "Connection timed out: the peer sent nothing for 1 "},
        {"peer that takes nothing", true, 0, false,
         "Connection timed out: the peer accepted no data for 1 "},
        {"granted computation", false, IO_COMPUTE_BYTES_PER_SECOND * 3, true, ""},
    };
    TlsListener listener(*certs_, late_answer_handler);
    constexpr size_t FLOOD = size_t{256} << 20; // untouched zero pages
    void *zeros =
        mmap(nullptr, FLOOD, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        io_set_timeout(1);
        ClientPtr client(client_create());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client_connect_tls(client.get(), "127.0.0.1", listener.port(), nullptr, nullptr,
                                       certs_->ca.c_str()));
        int fd = client->file_descriptor;
        io_handshake_end(fd);
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        bool ok;
        int answer = 0;
        if (c.writing) {
            ok = send_n_data(fd, zeros, FLOOD);
        } else {
            io_allow_computation(c.computing);
            ok = receive_int(fd, &answer);
        }
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string err = testing::internal::GetCapturedStderr();
        client.reset();
        io_set_timeout(0);
        EXPECT_EQ(ok, c.succeeds) << err;
        if (c.succeeds) {
            EXPECT_EQ(answer, 7);
            EXPECT_GT(elapsed, 1.5);
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_GE(elapsed, 0.9);
            EXPECT_LT(elapsed, 1.9);
        }
    }
    munmap(zeros, FLOOD);
}

TEST_F(TlsTest, SendfileIsRefusedWithTls) {
    TempTree work;
    make_sample_tree(work.path("src"), 1000, 3);
    auto r = run_tls_client(work, corvane_test::free_port(),
                            {"--tls", "--cert", certs_->client_cert, "--key", certs_->client_key,
                             "--ca", certs_->ca, "-f"},
                            work.path("dst"));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: -f/--sendfile cannot be combined with --tls\n");
}

} // namespace
