/*
 * Builds a private sshd together with the client files that reach it, all inside the fixture's
 * temporary directory. start() makes the keys first, picks one port, writes that port into the
 * client and server configurations, and then launches sshd with one PAM setting after the other
 * until a real key login works. Calls made through the wrapper append to a log in the same
 * directory, which recorded_args() later parses back into argument lists. A successful start()
 * leaves sshd running until stop() or the destructor ends it.
 */
#include "support/sshd_fixture.h"

#include "support/server_process.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace transport_test {

namespace {

// Text without a newline comes back whole, because find() then gives npos and substr() takes
// everything.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// Waits (up to 10 s) until the port is listening, without connecting to it.
bool wait_until_listening(int port) {
    // 500 rounds of 20 ms make up the 10 s.
    for (int i = 0; i < 500; ++i) {
        if (corvane_test::port_is_listening(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

bool SshdFixture::start(const std::string &remote_bin_dir, std::string *error) {
    const std::string d = dir_.root();
    // ssh-keygen writes the private key to the given name and the public key beside it with ".pub"
    // added. Both public files are read below, so this loop has to come first.
    for (const char *key : {"host_key", "user_key"}) {
        corvane_test::ProgramResult r =
            corvane_test::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                       "corvane-test", "-f", d + "/" + key});
        if (r.exit_status != 0) {
            *error = "ssh-keygen failed: " + r.err;
            return false;
        }
    }
    write_file(d + "/authorized_keys", read_file(d + "/user_key.pub"));
    // sshd needs its privilege separation directory.
    mkdir("/run/sshd", 0755);

    // The port is chosen once, before the files that contain it are written: known_hosts,
    // ssh_config and each sshd_config must agree on it.
    port_ = corvane_test::free_port();
    const std::string port = std::to_string(port_);
    write_file(d + "/known_hosts",
               "[127.0.0.1]:" + port + " " + first_line(read_file(d + "/host_key.pub")) + "\n");
    // BatchMode makes ssh fail instead of asking a question that no test could answer, and
    // IdentitiesOnly keeps it from offering other keys of an agent.
    write_file(d + "/ssh_config", "Host *\n"
                                  "  Port " +
                                      port +
                                      "\n"
                                      "  IdentityFile " +
                                      d +
                                      "/user_key\n"
                                      "  IdentitiesOnly yes\n"
                                      "  UserKnownHostsFile " +
                                      d +
                                      "/known_hosts\n"
                                      "  GlobalKnownHostsFile /dev/null\n"
                                      "  StrictHostKeyChecking yes\n"
                                      "  BatchMode yes\n"
                                      "  LogLevel ERROR\n");
    // The wrapper records its arguments, one per line, and a line "--end--" per call.
    write_file(d + "/wrap/ssh", "#!/bin/sh\n"
                                "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                                "echo --end--; } >> '" +
                                    d +
                                    "/ssh_args.log'\n"
                                    "exec /usr/bin/ssh -F '" +
                                    d + "/ssh_config' \"$@\"\n");
    // write_file() creates the script without execute permission, and a search along PATH skips
    // files that cannot be executed.
    chmod((d + "/wrap/ssh").c_str(), 0755);

    // Without PAM, sshd itself refuses accounts whose password is locked; with PAM, some
    // containers fail the session set-up. The first that lets the key log in is kept.
    std::string last_error;
    // Both rounds use the same port and rewrite the same sshd_config, so the first server must be
    // gone before the second one starts.
    for (const char *use_pam : {"no", "yes"}) {
        write_file(d + "/sshd_config", "Port " + port +
                                           "\n"
                                           "ListenAddress 127.0.0.1\n"
                                           "HostKey " +
                                           d +
                                           "/host_key\n"
                                           "PidFile none\n"
                                           "AuthorizedKeysFile " +
                                           d +
                                           "/authorized_keys\n"
                                           "PubkeyAuthentication yes\n"
                                           "PasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\n"
                                           "PermitRootLogin prohibit-password\n"
                                           "StrictModes no\n"
                                           "UsePAM " +
                                           use_pam +
                                           "\n"
                                           "PrintMotd no\n"
                                           "X11Forwarding no\n"
                                           "AllowTcpForwarding no\n"
                                           "AllowAgentForwarding no\n"
                                           "SetEnv PATH=" +
                                           remote_bin_dir +
                                           ":/usr/local/bin:/usr/bin:/bin\n"
                                           "LogLevel ERROR\n");
        // With -D sshd stays in the foreground, so the pid held by Background is the server itself
        // and SIGTERM reaches it. With -e it logs to standard error, which Background appends to
        // sshd.log.
        sshd_ = std::make_unique<Background>(
            std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"},
            d + "/sshd.log");
        // A listening port alone does not prove that this sshd owns it, so the process must also
        // still be alive. A failure here ends start() without trying the other PAM setting.
        if (!wait_until_listening(port_) || !sshd_->running()) {
            *error = "sshd did not start: " + sshd_log();
            return false;
        }
        // The probe goes around the wrapper so that it leaves no recorded call.
        corvane_test::ProgramResult probe = corvane_test::run_program(
            {"/usr/bin/ssh", "-F", d + "/ssh_config", "127.0.0.1", "true"});
        // Exit status 0 means that login, session set-up and a remote command all worked, not just
        // the key exchange.
        if (probe.exit_status == 0)
            return true;
        last_error = probe.err;
        // stop() returns only after sshd has been reaped, which frees the port for the next round.
        stop();
    }
    *error = "the key cannot log in to sshd: " + last_error + sshd_log();
    return false;
}

// May be called repeatedly: after reset() the pointer is empty and later calls, such as the one
// from the destructor, do nothing.
void SshdFixture::stop() {
    if (sshd_) {
        (void)sshd_->stop();
        sshd_.reset();
    }
}

// Splits the log at newlines and closes a call at each "--end--". For example "-p\n22\n--end--\n"
// gives one call {"-p", "22"}, and a call without arguments gives an empty list. Before the first
// call there is no log, read_file() returns "" and the result is empty.
std::vector<std::vector<std::string>> SshdFixture::recorded_args() const {
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> current;
    std::string log = read_file(dir_.path("ssh_args.log"));
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        if (line == "--end--") {
            calls.push_back(current);
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    // Arguments not yet followed by "--end--" are left out, so a half-written call is not
    // reported.
    return calls;
}

} // namespace transport_test
