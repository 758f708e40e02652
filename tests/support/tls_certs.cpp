/*
 * Runs a shell script once for each CA, certificate or key wanted and hands back the paths of the
 * files. Both public functions go through one helper, which starts the script as a child process
 * and turns a nonzero exit status into an error text. A CA has to exist before anything it signs,
 * so make_client_cert needs a directory that make_tls_certs has already filled.
 */
#include "support/tls_certs.h"

#include "support/server_process.h"
#include "support/transport_util.h"

#include <vector>

#ifndef CORVANE_SOURCE_DIR
#error "CORVANE_SOURCE_DIR is set by the build"
#endif

namespace transport_test {

namespace {

// Runs one step of scripts/tls-certs.sh, the recipe the README gives to users.
bool recipe(const std::vector<std::string> &args, std::string *error) {
    // The macro has to be a string literal, since it is joined to the path at compile time.
    std::vector<std::string> argv{"sh", CORVANE_SOURCE_DIR "/scripts/tls-certs.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    corvane_test::ProgramResult r = corvane_test::run_program(argv);
    // The message takes the subcommand and the name from args, so a caller passes at least three
    // entries: "server", dir, "server_wrong_ip" gives "scripts/tls-certs.sh server server_wrong_ip
    // failed: " and the child's error output.
    if (r.exit_status == 0)
        return true;
    *error = "scripts/tls-certs.sh " + args.at(0) + " " + args.at(2) + " failed: " + r.err;
    return false;
}

} // namespace

bool make_tls_certs(const std::string &dir, TlsCerts *out, std::string *error) {
    const std::string days = "3";
    // The || chain stops at the first step that fails, so *error describes that step and *out
    // stays unchanged.
    if (!recipe({"ca", dir, "ca_a", days}, error) || !recipe({"ca", dir, "ca_b", days}, error) ||
        !recipe({"server", dir, "server", "ca_a", "IP:127.0.0.1", days}, error) ||
        !recipe({"server", dir, "server_wrong_ip", "ca_a", "IP:127.0.0.2,DNS:localhost", days},
                error) ||
        !recipe({"server", dir, "server_other_ca", "ca_b", "IP:127.0.0.1", days}, error) ||
        !recipe({"client", dir, "client", "ca_a", days}, error) ||
        !recipe({"client", dir, "client_other_ca", "ca_b", days}, error) ||
        // A key whose certificate none of the others is: a CA of its own.
        !recipe({"ca", dir, "stray", days}, error))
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

bool make_client_cert(const std::string &dir, const std::string &name, std::string *error,
                      const std::string &sans) {
    // Without names the argument is left out altogether instead of being passed as an empty
    // string.
    if (sans.empty())
        return recipe({"client", dir, name, "ca_a", "3"}, error);
    return recipe({"client", dir, name, "ca_a", "3", sans}, error);
}

} // namespace transport_test
