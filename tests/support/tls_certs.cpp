#include "support/tls_certs.h"

#include "support/transport_util.h"

#include <vector>

namespace transport_test {

namespace {

bool openssl(const std::vector<std::string> &args, std::string *error) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv);
    if (r.status == 0)
        return true;
    *error = "openssl " + args.at(0) + " failed: " + r.err;
    return false;
}

const std::vector<std::string> EC_KEY = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

bool make_ca(const std::string &dir, const std::string &name, std::string *error) {
    std::vector<std::string> args{"req", "-x509"};
    args.insert(args.end(), EC_KEY.begin(), EC_KEY.end());
    args.insert(args.end(),
                {"-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days",
                 "3", "-subj", "/CN=corvane test " + name, "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    return openssl(args, error);
}

// A leaf certificate name.pem with key name.key, issued by the CA ca.
bool make_leaf(const std::string &dir, const std::string &name, const std::string &ca,
               const std::string &extensions, int serial, std::string *error) {
    std::string base = dir + "/" + name;
    std::vector<std::string> req{"req", "-new"};
    req.insert(req.end(), EC_KEY.begin(), EC_KEY.end());
    req.insert(req.end(),
               {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
    if (!openssl(req, error))
        return false;
    write_file(base + ".ext", extensions);
    return openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".pem", "-CAkey",
                    dir + "/" + ca + ".key", "-set_serial", std::to_string(serial), "-days", "3",
                    "-out", base + ".pem", "-extfile", base + ".ext"},
                   error);
}

} // namespace

bool make_tls_certs(const std::string &dir, TlsCerts *out, std::string *error) {
    const std::string server_ext = "basicConstraints=CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=serverAuth\n"
                                   "subjectAltName=IP:127.0.0.1\n";
    const std::string wrong_ip_ext = "basicConstraints=CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                     "extendedKeyUsage=serverAuth\n"
                                     "subjectAltName=IP:127.0.0.2,DNS:localhost\n";
    const std::string client_ext = "basicConstraints=CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=clientAuth\n";
    if (!make_ca(dir, "ca_a", error) || !make_ca(dir, "ca_b", error) ||
        !make_leaf(dir, "server", "ca_a", server_ext, 1, error) ||
        !make_leaf(dir, "server_wrong_ip", "ca_a", wrong_ip_ext, 2, error) ||
        !make_leaf(dir, "server_other_ca", "ca_b", server_ext, 3, error) ||
        !make_leaf(dir, "client", "ca_a", client_ext, 4, error) ||
        !make_leaf(dir, "client_other_ca", "ca_b", client_ext, 5, error))
        return false;
    std::vector<std::string> stray{"req", "-x509"};
    stray.insert(stray.end(), EC_KEY.begin(), EC_KEY.end());
    stray.insert(stray.end(), {"-keyout", dir + "/stray.key", "-out", dir + "/stray.pem", "-days",
                               "3", "-subj", "/CN=stray"});
    if (!openssl(stray, error))
        return false;
    out->ca = dir + "/ca_a.pem";
    out->other_ca = dir + "/ca_b.pem";
    out->server_cert = dir + "/server.pem";
    out->server_key = dir + "/server.key";
    out->server_wrong_ip_cert = dir + "/server_wrong_ip.pem";
    out->server_wrong_ip_key = dir + "/server_wrong_ip.key";
    out->server_other_ca_cert = dir + "/server_other_ca.pem";
    out->server_other_ca_key = dir + "/server_other_ca.key";
    out->client_cert = dir + "/client.pem";
    out->client_key = dir + "/client.key";
    out->client_other_ca_cert = dir + "/client_other_ca.pem";
    out->client_other_ca_key = dir + "/client_other_ca.key";
    out->stray_key = dir + "/stray.key";
    return true;
}

} // namespace transport_test
