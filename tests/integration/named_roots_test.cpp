// corvane-server with a configuration file of named roots: each TLS client certificate
// writes only to the roots that name it, a read-only root refuses pushes, a destination
// naming no root is refused, the per-identity connection limit holds for one
// certificate while another gets through, and a malformed file stops the server at start
// with its line and reason.
#include "server/server_config.h"
#include "support/server_process.h"
#include "support/sshd_fixture.h"
#include "support/temp_tree.h"
#include "support/tls_certs.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using corvane_test::ProgramResult;
using corvane_test::run_program;
using corvane_test::ServerProcess;
using corvane_test::TempTree;
using transport_test::read_file;
using transport_test::write_file;

namespace {

// Uses lstat, not stat, so a symbolic link counts as present even when its target is missing. A
// failing lstat gives false for whatever reason it failed, so false means "could not be seen" and
// not strictly "was not created".
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Certificates for the server and the clients alice, bob, admin and carol (who has no
// root), three roots and the configuration naming them.
class NamedRoots : public ::testing::Test {
  protected:
    // Runs before each TEST_F on a fresh fixture, so no test sees files that another one pushed.
    // The ASSERT macros return from here on failure, and GoogleTest then skips the test body, so
    // the tests can rely on the certificates, directories and server.conf being in place.
    void SetUp() override {
        std::string error;
        ASSERT_EQ(mkdir(tmp_.path("certs").c_str(), 0755), 0);
        ASSERT_TRUE(transport_test::make_tls_certs(tmp_.path("certs"), &certs_, &error)) << error;
        // The name given here is also the file name: push() and pull() later look for
        // certs/<name>.pem and certs/<name>.key. A test that uses a new identity has to make its
        // certificate first, as the laptop-42 test does.
        for (const char *name : {"alice", "bob", "admin", "carol"})
            ASSERT_TRUE(transport_test::make_client_cert(tmp_.path("certs"), name, &error))
                << error;
        // The first four are the directories behind the named roots, and src is what push() sends.
        // The directory names differ from the root names (alice against laptop-alice), so a
        // passing path check shows that the root's name was mapped to its path.
        for (const char *dir : {"alice", "bob", "deploy", "limited", "src"})
            ASSERT_EQ(mkdir(tmp_.path(dir).c_str(), 0755), 0);
        // These 6 bytes count towards the quota arithmetic further down, and several tests compare
        // the content exactly.
        write_file(tmp_.path("src/a.txt"), "alpha\n");
        // The file mixes the accepted spellings on purpose of coverage: "[root name]" and
        // "[root.name]", identities separated by a space or by a comma, and b?b as a pattern
        // matching bob. Because deploy takes identities = *, carol passes its identity check
        // although no other root matches her. There is no allow-pull here, so a listening server
        // serves pulls only when a test adds it on the command line or in a changed copy of this
        // file.
        write_file(tmp_.path("server.conf"), "; three roots\n"
                                             "[server]\n"
                                             "bind = 127.0.0.1\n"
                                             "tls = yes\n"
                                             "cert = " +
                                                 certs_.server_cert +
                                                 "\n"
                                                 "key = " +
                                                 certs_.server_key +
                                                 "\n"
                                                 "ca = " +
                                                 certs_.ca +
                                                 "\n"
                                                 "\n"
                                                 "[root laptop-alice]\n"
                                                 "path = " +
                                                 tmp_.path("alice") +
                                                 "\n"
                                                 "access = write\n"
                                                 "identities = alice admin\n"
                                                 "\n"
                                                 "[root.laptop-bob]\n"
                                                 "path = " +
                                                 tmp_.path("bob") +
                                                 "\n"
                                                 "access = read-write\n"
                                                 "identities = b?b, admin\n"
                                                 "\n"
                                                 "[root deploy]\n"
                                                 "path = " +
                                                 tmp_.path("deploy") +
                                                 "\n"
                                                 "access = read\n"
                                                 "identities = *\n"
                                                 "\n"
                                                 "[root limited]\n"
                                                 "path = " +
                                                 tmp_.path("limited") +
                                                 "\n"
                                                 "access = write\n"
                                                 "identities = alice\n"
                                                 "max-file-size = 1K\n"
                                                 "quota = 3K\n");
    }

    // corvane pushing src to dest with the certificate of name.
    ProgramResult push(int port, const std::string &name, const std::string &dest,
                       const std::vector<std::string> &extra = {}) {
        // The certificate and key are picked by name, while the CA is the one SetUp() created and
        // the server's configuration also names.
        std::vector<std::string> argv{CORVANE_BIN,
                                      "--server-host",
                                      "127.0.0.1",
                                      "--server-port",
                                      std::to_string(port),
                                      "--tls",
                                      "--cert",
                                      tmp_.path("certs/" + name + ".pem"),
                                      "--key",
                                      tmp_.path("certs/" + name + ".key"),
                                      "--ca",
                                      certs_.ca};
        // Extra options go in ahead of the two positional arguments, so src and dest stay last
        // whatever a test adds.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"src", dest});
        corvane_test::ProgramOptions options;
        // The source is the relative name "src", so it resolves only with the temporary tree as
        // working directory. The directory itself is sent along: a push to laptop-alice/new stores
        // alice/new/src/a.txt.
        options.cwd = tmp_.root();
        // Bounds a run that hangs, so a stuck session fails its test instead of blocking the
        // suite.
        options.timeout_seconds = 60;
        return run_program(argv, options);
    }

    // corvane pulling from over TLS with the certificate of name into local.
    ProgramResult pull(int port, const std::string &name, const std::string &from,
                       const std::string &local) {
        // Takes the same connection arguments as push(), but with --pull the first positional
        // argument is the remote path, starting with a root's name, and the second is the local
        // directory.
        std::vector<std::string> argv{CORVANE_BIN,
                                      "--server-host",
                                      "127.0.0.1",
                                      "--server-port",
                                      std::to_string(port),
                                      "--tls",
                                      "--cert",
                                      tmp_.path("certs/" + name + ".pem"),
                                      "--key",
                                      tmp_.path("certs/" + name + ".key"),
                                      "--ca",
                                      certs_.ca,
                                      "--pull",
                                      from,
                                      local};
        corvane_test::ProgramOptions options;
        // A relative local directory lands in the temporary tree, which is where the tests look
        // for it through tmp_.path(local).
        options.cwd = tmp_.root();
        options.timeout_seconds = 60;
        return run_program(argv, options);
    }

    // Holds the certificates, the root directories, the source and the configuration. Paths built
    // from it go into server.conf as absolute ones, which the configuration reader demands for a
    // root's path.
    TempTree tmp_;
    // Filled in by SetUp(). Its server_cert, server_key and ca are file paths, pasted into
    // configuration files and passed to the client as they are.
    transport_test::TlsCerts certs_;
};

// Runs one table of pushes against a server at its default protocol and again at two older ones.
// Who may write where must not depend on the protocol; what differs is whether the client learns
// the reason for a refusal.
TEST_F(NamedRoots, EachCertificateWritesOnlyWhereItsRootsAllow) {
    // The empty string stands for the default: no --protocol option is passed, and the trace calls
    // it 1.4.0.
    for (const char *protocol : {"", "1.3.0", "1.2.0"}) {
        SCOPED_TRACE(std::string("server protocol ") + (*protocol ? protocol : "1.4.0"));
        // The root directories live through all three rounds, so the tag keeps each round's
        // destinations apart. Without it, a file stored in the first round would satisfy the
        // existence checks of the later ones.
        std::string tag = *protocol ? protocol : "new";
        // A new server for each round starts with a log of its own, so a refusal found in it was
        // not written by an earlier round.
        ServerProcess server;
        std::vector<std::string> args{"-v", "--config", tmp_.path("server.conf")};
        if (*protocol)
            args.insert(args.end(), {"--protocol", protocol});
        ASSERT_TRUE(server.start(args)) << server.log();
        int port = server.port();
        struct Case {
            const char *who;
            std::string dest;
            bool ok;
            std::string stored; // a path that holds the file when ok, or must not
            const char *logged; // the server's reason for a refusal
        };
        // The first component of dest chooses the root and the rest is a path below it, so alice's
        // "laptop-alice/new" ends up in alice/new. A leading slash changes nothing, and missing
        // directories such as home are created. The refusals cover an identity the root does not
        // name, a read-only root, an unknown root and a path that climbs out with "..". Their
        // reasons differ from one another, so one case's log entry cannot satisfy another's check.
        const Case cases[] = {
            {"alice", "laptop-alice/" + tag, true, tmp_.path("alice/" + tag + "/src/a.txt"), ""},
            {"alice", "/laptop-alice/home/" + tag, true,
             tmp_.path("alice/home/" + tag + "/src/a.txt"), ""},
            {"bob", "laptop-bob/" + tag, true, tmp_.path("bob/" + tag + "/src/a.txt"), ""},
            {"admin", "laptop-bob/admin-" + tag, true, tmp_.path("bob/admin-" + tag + "/src/a.txt"),
             ""},
            {"alice", "laptop-bob/alice-" + tag, false, tmp_.path("bob/alice-" + tag),
             "may not use root 'laptop-bob'"},
            {"carol", "laptop-alice/carol-" + tag, false, tmp_.path("alice/carol-" + tag),
             "certificate /CN=carol may not use root 'laptop-alice'"},
            {"alice", "deploy/" + tag, false, tmp_.path("deploy/" + tag),
             "root 'deploy' is read-only"},
            {"alice", "nowhere/" + tag, false, tmp_.path("nowhere"), "no root named 'nowhere'"},
            {"alice", "laptop-alice/../bob/" + tag, false, tmp_.path("bob/" + tag + "x"), "leaves"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.who) + " -> " + c.dest);
            ProgramResult r = push(port, c.who, c.dest);
            // Compares success with the expectation in both directions, so a push that should be
            // refused but succeeds fails the test just as a refused good one does.
            EXPECT_EQ(r.exit_status == 0, c.ok) << r.err << server.log();
            EXPECT_EQ(exists(c.stored), c.ok);
            if (!c.ok) {
                EXPECT_NE(server.log().find(c.logged), std::string::npos) << server.log();
                // A 1.4.0 session is told the reason; older ones get ERROR, as before.
                EXPECT_EQ(r.err.find(c.logged) != std::string::npos, !*protocol) << r.err;
            }
        }
        // The table checked only that the file exists; this checks that its content arrived.
        EXPECT_EQ(read_file(tmp_.path("alice/" + tag + "/src/a.txt")), "alpha\n");
        server.stop();
    }
}

// The forced command of an SSH key names its root: the key writes there and nowhere
// else, and a key pinned to the read-only root is refused.
TEST_F(NamedRoots, ForcedCommandsThroughSshPinKeysToTheirRoots) {
    TempTree remote_bin;
    transport_test::SshdFixture sshd;
    std::string error;
    ASSERT_TRUE(sshd.start(remote_bin.root(), &error)) << error;
    // The public key line is appended to the options in authorized_keys below, which makes the two
    // together one complete entry.
    const std::string key = read_file(sshd.path() + "/user_key.pub");
    // The wrapper directory comes first so that a program in it is found before one of the same
    // name elsewhere. The fallback is needed because building a std::string from the null pointer
    // getenv returns for an unset PATH is undefined.
    const std::string path_env = "PATH=" + sshd.wrapper_dir() + ":" +
                                 std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    struct Case {
        const char *pinned;
        std::string dest;
        bool ok;
        std::string stored;
    };
    // Here the root is fixed by the key and not by a certificate. The second case asks for an
    // existing, writable root other than the pinned one. The last asks for a valid root while its
    // key is pinned to a name the configuration lacks, and must fail without falling back to the
    // requested root.
    const Case cases[] = {
        {"laptop-alice", "laptop-alice/ssh", true, tmp_.path("alice/ssh/src/a.txt")},
        {"laptop-alice", "laptop-bob/ssh", false, tmp_.path("bob/ssh")},
        {"laptop-bob", "laptop-bob/ssh", true, tmp_.path("bob/ssh/src/a.txt")},
        {"deploy", "deploy/ssh", false, tmp_.path("deploy/ssh")},
        {"no-such-root", "laptop-alice/nowhere", false, tmp_.path("alice/nowhere")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pinned) + " -> " + c.dest);
        // Rewritten for each case, so the one user key is pinned to a different root each time.
        // With command= sshd runs this line whatever command the client asked for, so the client
        // cannot alter --root-name. The session uses stdin and stdout, so the server's messages go
        // to a file; 2>> appends, since one file gathers the messages of all cases.
        write_file(sshd.path() + "/authorized_keys",
                   "command=\"" + std::string(corvane_test::server_binary()) + " --config " +
                       tmp_.path("server.conf") + " --stdio --root-name " + c.pinned + " 2>>" +
                       tmp_.path("stdio.log") + "\",restrict " + key);
        corvane_test::ProgramOptions options;
        options.cwd = tmp_.root();
        options.env = {path_env};
        options.timeout_seconds = 60;
        ProgramResult r = run_program(
            {CORVANE_BIN, "-p", std::to_string(sshd.port()), "src", "127.0.0.1:" + c.dest},
            options);
        EXPECT_EQ(r.exit_status == 0, c.ok) << r.err << sshd.sshd_log();
        EXPECT_EQ(exists(c.stored), c.ok);
    }
    // Read once after the loop, when the log holds the messages of all five sessions.
    std::string log = read_file(tmp_.path("stdio.log"));
    // The refusal names the key by its pinned root, in the place where a TLS session would name
    // the certificate.
    EXPECT_NE(log.find("Refusing receive root laptop-bob/ssh (ssh key of root laptop-alice): "
                       "ssh key of root laptop-alice may not use root 'laptop-bob'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("root 'deploy' is read-only"), std::string::npos) << log;
    EXPECT_NE(log.find("--root-name no-such-root: no such [root no-such-root]"), std::string::npos)
        << log;
}

// Pulls choose their root as pushes do and need read access: the admin certificate
// pulls from the read-write and the read roots, a write root refuses a pull with its
// reason, a certificate without a root is refused; an SSH key pinned to the read root
// pulls from it, one pinned to a write root is refused.
TEST_F(NamedRoots, PullsNeedReadAccessToTheirRoot) {
    // Written straight into the root directories, so the pulls do not depend on a push having
    // worked first.
    write_file(tmp_.path("bob/b.txt"), "bob's\n");
    write_file(tmp_.path("deploy/app.txt"), "app\n");
    ServerProcess server;
    // server.conf does not enable pulls, so the option does it here. The second server below gets
    // the same effect from its file instead.
    ASSERT_TRUE(server.start({"--config", tmp_.path("server.conf"), "--allow-pull"}))
        << server.log();
    // A null refusal marks a pull that must succeed. For the refused ones stored is left empty and
    // is not looked at.
    struct Case {
        const char *who;
        std::string from;
        std::string stored;  // what holds the pulled file when the pull is allowed
        const char *refusal; // the reason when it is not
    };
    // The roots' three kinds of access all appear: laptop-bob is read-write, deploy is read and
    // laptop-alice is write. Alice may pull from deploy through its "*". Carol is turned away from
    // a readable root because of her identity, while admin is turned away from laptop-alice
    // because of its access.
    const Case cases[] = {
        {"admin", "laptop-bob/.", "pulled-admin-laptop-bob/b.txt", nullptr},
        {"admin", "deploy/.", "pulled-admin-deploy/app.txt", nullptr},
        {"alice", "deploy/.", "pulled-alice-deploy/app.txt", nullptr},
        {"admin", "laptop-alice/.", "", "root 'laptop-alice' is write-only"},
        {"carol", "laptop-bob/.", "", "certificate /CN=carol may not use root 'laptop-bob'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.who) + " <- " + c.from);
        // The name joins the client and the root, so no two cases share a directory: admin with
        // "laptop-bob/." gives "pulled-admin-laptop-bob". The stored paths in the table spell out
        // the same names and must be changed together with this line.
        const std::string local =
            std::string("pulled-") + c.who + "-" + c.from.substr(0, c.from.find('/'));
        ProgramResult r = pull(server.port(), c.who, c.from, local);
        if (!c.refusal) {
            EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
            EXPECT_TRUE(exists(tmp_.path(c.stored))) << r.err;
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            EXPECT_FALSE(exists(tmp_.path(local + "/a.txt")));
        }
    }
    server.stop();

    // The configuration file's allow-pull serves pulls as the option does.
    std::string conf = read_file(tmp_.path("server.conf"));
    // The 9 is the length of "[server]\n". Putting the new line directly after the header keeps it
    // in the [server] section; appended at the end of the file, it would fall into the last root's
    // section.
    conf.replace(conf.find("[server]\n"), 9, "[server]\nallow-pull = yes\n");
    write_file(tmp_.path("server-pull.conf"), conf);
    // The same ServerProcess is started again after stop(), this time without --allow-pull, so the
    // pull can succeed only through the setting in the file.
    ASSERT_TRUE(server.start({"--config", tmp_.path("server-pull.conf")})) << server.log();
    ProgramResult by_file = pull(server.port(), "admin", "deploy/.", "pulled-by-file");
    EXPECT_EQ(by_file.exit_status, 0) << by_file.err << server.log();
    EXPECT_TRUE(exists(tmp_.path("pulled-by-file/app.txt"))) << by_file.err;
    server.stop();

    TempTree remote_bin;
    transport_test::SshdFixture sshd;
    std::string error;
    ASSERT_TRUE(sshd.start(remote_bin.root(), &error)) << error;
    const std::string key = read_file(sshd.path() + "/user_key.pub");
    corvane_test::ProgramOptions options;
    options.cwd = tmp_.root();
    options.env = {"PATH=" + sshd.wrapper_dir() + ":" +
                   std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    options.timeout_seconds = 60;
    for (const char *pinned : {"deploy", "laptop-alice"}) {
        SCOPED_TRACE(std::string("key pinned to ") + pinned);
        // Neither this command nor server.conf says allow-pull, yet the pull from deploy is
        // expected to work: for a pinned key over --stdio the root's read access is enough.
        write_file(sshd.path() + "/authorized_keys",
                   "command=\"" + std::string(corvane_test::server_binary()) + " --config " +
                       tmp_.path("server.conf") + " --stdio --root-name " + pinned + " 2>>" +
                       tmp_.path("stdio.log") + "\",restrict " + key);
        const std::string local = std::string("ssh-") + pinned;
        // Each key asks for the very root it is pinned to, so the refusal for laptop-alice comes
        // from the root's access and not from a mismatch of names.
        ProgramResult r = run_program({CORVANE_BIN, "-p", std::to_string(sshd.port()),
                                       "127.0.0.1:" + std::string(pinned) + "/.", local},
                                      options);
        bool deploy = std::string(pinned) == "deploy";
        EXPECT_EQ(r.exit_status, deploy ? 0 : 1) << r.err << sshd.sshd_log();
        // One comparison serves both keys: app.txt must arrive from deploy and must be absent for
        // the write-only root.
        EXPECT_EQ(exists(tmp_.path(local + "/app.txt")), deploy);
        if (!deploy) {
            EXPECT_NE(r.err.find("root 'laptop-alice' is write-only"), std::string::npos) << r.err;
        }
    }
}

// A certificate is known by its subject alternative names too (DNS, email, URI), each
// matched as a wildcard pattern; its common name alone does not match them.
TEST_F(NamedRoots, SubjectAlternativeNamesMatchWildcards) {
    std::string error;
    // The certificate carries four names to match: the common name laptop-42 and one alternative
    // name each of the kinds DNS, email and URI.
    ASSERT_TRUE(transport_test::make_client_cert(
        tmp_.path("certs"), "laptop-42", &error,
        "DNS:dana.laptops.example.org,email:dana@example.org,URI:urn:corvane:dana"))
        << error;
    // This configuration replaces server.conf altogether, so the identities of the fixture's roots
    // play no part in the result.
    std::string conf = "[server]\nbind = 127.0.0.1\ntls = yes\ncert = " + certs_.server_cert +
                       "\nkey = " + certs_.server_key + "\nca = " + certs_.ca + "\n";
    const char *patterns[] = {"*.laptops.example.org", "dana@example.org", "urn:corvane:*",
                              "laptop-??", "*.example.com"};
    // Each pattern gets a root and a directory of its own, so a push admitted to san2 can only
    // have matched the third pattern. The bound has to follow the number of patterns.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(mkdir(tmp_.path("san" + std::to_string(i)).c_str(), 0755), 0);
        conf += "[root san" + std::to_string(i) +
                "]\npath = " + tmp_.path("san" + std::to_string(i)) +
                "\naccess = write\nidentities = " + patterns[i] + "\n";
    }
    write_file(tmp_.path("san.conf"), conf);
    ServerProcess server;
    ASSERT_TRUE(server.start({"--config", tmp_.path("san.conf")})) << server.log();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(patterns[i]);
        // The first four patterns match one of the certificate's names; only index 4 must be
        // refused.
        bool admitted = i < 4;
        ProgramResult r = push(server.port(), "laptop-42", "san" + std::to_string(i) + "/in");
        EXPECT_EQ(r.exit_status == 0, admitted) << r.err << server.log();
        EXPECT_EQ(exists(tmp_.path("san" + std::to_string(i) + "/in/src/a.txt")), admitted);
        // alice's certificate has no such names.
        if (i < 3) {
            EXPECT_NE(
                push(server.port(), "alice", "san" + std::to_string(i) + "/alice").exit_status, 0);
        }
    }
}

// Pushes to the root limited to 1K a file and 3K a session. A file over a limit makes the client
// exit with an error, but the files that fit are still stored, and the server's log gives the
// reason.
TEST_F(NamedRoots, FileSizeLimitAndQuotaFailSavesWithTheirReasons) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--config", tmp_.path("server.conf")})) << server.log();
    // At 2000 bytes the file is over the 1024 byte limit for one file yet below the 3072 byte
    // quota, so only the size limit can stop it.
    write_file(tmp_.path("src/large.bin"), std::string(2000, 'x'));
    ProgramResult r = push(server.port(), "alice", "limited/size");
    EXPECT_NE(r.exit_status, 0);
    // The session as a whole fails, but the small file beside the large one is saved.
    EXPECT_EQ(read_file(tmp_.path("limited/size/src/a.txt")), "alpha\n");
    EXPECT_FALSE(exists(tmp_.path("limited/size/src/large.bin")));
    EXPECT_NE(server.log().find("File too large"), std::string::npos) << server.log();
    // Without this the size limit would also fail the following pushes, and their error status
    // would no longer show that the quota works.
    ASSERT_EQ(unlink(tmp_.path("src/large.bin").c_str()), 0);

    // 3K for the session: a.txt and three of these five (3006 bytes), not a fourth.
    for (int i = 0; i < 5; ++i)
        write_file(tmp_.path("src/q" + std::to_string(i)), std::string(1000, 'q'));
    r = push(server.port(), "alice", "limited/quota");
    EXPECT_NE(r.exit_status, 0);
    // Counts the files instead of naming them, so the test does not depend on the order in which
    // they are sent. After 6 + 3 * 1000 bytes 66 are left of 3072, too few for another.
    int saved = 0;
    for (int i = 0; i < 5; ++i)
        saved += exists(tmp_.path("limited/quota/src/q" + std::to_string(i)));
    EXPECT_EQ(saved, 3);
    EXPECT_NE(server.log().find("The session's quota of 3072 bytes is used up"), std::string::npos)
        << server.log();
    EXPECT_NE(server.log().find("Disk quota exceeded"), std::string::npos);
    // The same with the receiving pipeline (-m).
    r = push(server.port(), "alice", "limited/pipelined", {"-m"});
    EXPECT_NE(r.exit_status, 0);
    saved = 0;
    for (int i = 0; i < 5; ++i)
        saved += exists(tmp_.path("limited/pipelined/src/q" + std::to_string(i)));
    EXPECT_EQ(saved, 3);
    // The next session has a quota of its own.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(unlink(tmp_.path("src/q" + std::to_string(i)).c_str()), 0);
    // Only a.txt is left in src. The root already holds more than 3K from the pushes before, so
    // success here shows that the quota counts what a session writes and not what the directory
    // contains.
    r = push(server.port(), "alice", "limited/again");
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
}

// --partial keeps no partial of a file the root's limits would not let be saved: the
// file fails as without --partial (the session goes on to the other files), and none of
// its bytes stay beyond the quota.
TEST_F(NamedRoots, PartialOfAFileBeyondTheLimitsIsNotKept) {
    ServerProcess server;
    ASSERT_TRUE(server.start({"--config", tmp_.path("server.conf")})) << server.log();
    // 2 MiB, far over both the 1K file limit and the 3K quota, so even a part kept of it could
    // break the limits.
    write_file(tmp_.path("src/big.bin"), transport_test::pattern_bytes(2 << 20, 3));
    // With a.txt these come to 26 bytes, so they fit the quota easily and must all be saved
    // despite the failing big file.
    for (int i = 0; i < 4; ++i)
        write_file(tmp_.path("src/s" + std::to_string(i)), "small");
    // Each option gets its own directory, so files stored by the first run cannot hide a failure
    // of the second.
    const struct {
        const char *option, *dir;
    } modes[] = {{"--incremental", "checks"}, {"-c", "plain"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.option);
        const std::string dest = std::string("limited/") + mode.dir + "/src";
        ProgramResult r = push(server.port(), "alice", std::string("limited/") + mode.dir,
                               {"--partial", mode.option});
        EXPECT_NE(r.exit_status, 0);
        EXPECT_FALSE(exists(tmp_.path(dest + "/big.bin")));
        // A partial is kept beside its target under this prefixed name, so both names have to be
        // absent.
        EXPECT_FALSE(exists(tmp_.path(dest + "/.corvane-partial.big.bin")));
        EXPECT_EQ(read_file(tmp_.path(dest + "/a.txt")), "alpha\n");
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(read_file(tmp_.path(dest + "/s" + std::to_string(i))), "small");
    }
    EXPECT_NE(server.log().find("File too large"), std::string::npos) << server.log();
    // One server handled both runs, so this covers both: neither may have logged that data went
    // into a partial.
    EXPECT_EQ(server.log().find("into its partial"), std::string::npos) << server.log();
}

// Holds one session of alice open while a second one of hers and one of bob's arrive, then ends it
// and waits for alice to be let in again. The checks in between mean something only while the held
// session is alive, hence the repeated running() assertions.
TEST_F(NamedRoots, PerIdentityLimitHoldsWhileAnotherCertificateGetsThrough) {
    ServerProcess server;
    ASSERT_TRUE(
        server.start({"-v", "--config", tmp_.path("server.conf"), "--max-per-identity", "1"}))
        << server.log();
    // alice's first session is held open: a large file at a low rate.
    ASSERT_EQ(mkdir(tmp_.path("big").c_str(), 0755), 0);
    write_file(tmp_.path("big/large.bin"), transport_test::pattern_bytes(4 << 20, 7));
    std::vector<std::string> argv{CORVANE_BIN,
                                  "--server-host",
                                  "127.0.0.1",
                                  "--server-port",
                                  std::to_string(server.port()),
                                  "--tls",
                                  "--cert",
                                  tmp_.path("certs/alice.pem"),
                                  "--key",
                                  tmp_.path("certs/alice.key"),
                                  "--ca",
                                  certs_.ca,
                                  "--bwlimit",
                                  "64",
                                  tmp_.path("big"),
                                  "laptop-alice/slow"};
    // Runs the client in the background and sends its errors to a file, so the test can go on and
    // push while this session is still transferring.
    transport_test::Background slow(argv, tmp_.path("slow.err"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Starting the process does not mean the server has admitted it. Pushing before this log line
    // could let the second session take alice's only slot and the slow one be refused. The
    // deadline keeps a session that never gets that far from hanging the test.
    while (server.log().find("Session of certificate /CN=alice uses root") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(slow.running()) << slow.err() << server.log();

    ProgramResult second = push(server.port(), "alice", "laptop-alice/second");
    EXPECT_NE(second.exit_status, 0);
    EXPECT_FALSE(exists(tmp_.path("alice/second")));
    // The reason shows that the limit refused the push, not the root's rules, which do allow alice
    // to write here.
    EXPECT_NE(server.log().find("too many connections of certificate /CN=alice at once"),
              std::string::npos)
        << server.log();
    // With a limit of 1, bob gets through only if connections are counted for each certificate and
    // not for the server as a whole.
    ProgramResult other = push(server.port(), "bob", "laptop-bob/meanwhile");
    EXPECT_EQ(other.exit_status, 0) << other.err;
    EXPECT_TRUE(exists(tmp_.path("bob/meanwhile/src/a.txt")));
    // Had the slow session already ended, its slot would have been free and bob's success would
    // show nothing about the limit.
    ASSERT_TRUE(slow.running()) << "the held session ended before the checks";
    slow.stop();
    // Its slot is free again once its process is gone.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ProgramResult after;
    // The server may notice the end of the connection a little later than stop() returns, so a
    // refused push is tried again until one succeeds or 20 seconds are over. The body runs at
    // least once, so after always holds a real result.
    do {
        after = push(server.port(), "alice", "laptop-alice/after");
    } while (after.exit_status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after.exit_status, 0) << after.err << server.log();
}

// Needs no certificates, since the server has to reject each file before it serves anything; hence
// a plain TEST with a tree of its own.
TEST(NamedRootsConfigFile, MalformedFileStopsTheServerWithLineAndReason) {
    TempTree tmp;
    ASSERT_EQ(mkdir(tmp.path("r").c_str(), 0755), 0);
    std::string root = "[root r]\npath = " + tmp.path("r") + "\naccess = write\n";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {root + "identities = a\ncolour = blue\n", "line 5: unknown key 'colour' in [root r]"},
        {"[server]\nport = 8080\nwhat is this\n", "line 3: not a [section] header"},
        {"[server]\nverbose = yes\n", "line 2: unknown key 'verbose' in [server]"},
        {"[servers]\nport = 1\n", "line 2: unknown section [servers]"},
        {"port = 1\n", "line 1: 'port' outside any section"},
        {root, "line 1: [root r] has no 'identities'"},
        {root + "identities = a\naccess = read\n", "line 5: 'access' given twice"},
        {root + "identities = a\nquota = lots\n", "line 5: 'quota' must be a size"},
        {"[root a/b]\npath = /x\n", "line 2: root name 'a/b' is not one path component"},
        {"[root r]\npath = relative\n", "line 2: 'path' must be an absolute path"},
        {root + "identities = a\nallow-anonymous = yes\n",
         "line 1: [root r]: 'allow-anonymous = yes' needs 'identities = *'"},
        {"[server]\nport = 99999\n", "[server] port = 99999 is not valid"},
        {"[server]\ntls = maybe\n", "line 2: 'tls' must be yes or no"},
        {"[server]\n[root empty]\n", "line 2: [root empty] has no 'path'"},
        {root + "identities = a\n  access = write\n",
         "line 5: 'identities' given twice (an indented line continues the value before it)"},
        {root + "identities = a\nallow-anonymous = no\nallow-anonymous = yes\n",
         "line 6: 'allow-anonymous' given twice"},
        {"[nothing]\n; no keys\n[server]\n", "line 1: unknown section [nothing]"},
        {"[server]\ncert = " + std::string(300, 'x') + "\n", "line 2: line longer than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The same file is overwritten for each case, so the expected error prefix with its path
        // stays the same.
        write_file(tmp.path("bad.conf"), c.text);
        corvane_test::ProgramOptions options;
        // A server that accepted a malformed file could go on running, so the time limit turns
        // that into a failed case.
        options.timeout_seconds = 20;
        ProgramResult r = run_program(
            {corvane_test::server_binary(), "--config", tmp.path("bad.conf"), "-p", "1"}, options);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_NE(r.err.find("Error: configuration file " + tmp.path("bad.conf")),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A file that cannot be opened must stop the server as well, with the system's reason; it must
    // not start with default settings.
    ProgramResult missing =
        run_program({corvane_test::server_binary(), "--config", tmp.path("none.conf")});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

// Uses no TLS at all: the client shows no certificate and is let into the one root that allows
// anonymous clients, while another name is still refused.
TEST(NamedRootsConfigFile, CommandLineOverridesTheFileAndAnonymousRootsAreWarnedAbout) {
    TempTree tmp;
    ASSERT_EQ(mkdir(tmp.path("drop").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.path("src").c_str(), 0755), 0);
    write_file(tmp.path("src/a.txt"), "alpha\n");
    // Port 1 in the file would not listen; the command line's -p wins.
    write_file(tmp.path("server.conf"), "[server]\nport = 1\nbind = 127.0.0.1\n"
                                        "[root drop]\npath = " +
                                            tmp.path("drop") +
                                            "\naccess = write\nidentities = *\n"
                                            "allow-anonymous = yes\n");
    ServerProcess server;
    ASSERT_TRUE(server.start({"--config", tmp.path("server.conf")})) << server.log();
    // The warning belongs to the start, so it is looked for before any client has connected.
    EXPECT_NE(server.log().find("Root 'drop' (" + tmp.path("drop") + ") accepts anonymous clients"),
              std::string::npos)
        << server.log();
    corvane_test::ProgramOptions options;
    options.timeout_seconds = 60;
    options.cwd = tmp.root();
    // Without --tls and --cert the server has no identity to match, so this push is accepted
    // through allow-anonymous.
    ProgramResult r = run_program({CORVANE_BIN, "--server-host", "127.0.0.1", "--server-port",
                                   std::to_string(server.port()), "src", "drop/in"},
                                  options);
    EXPECT_EQ(r.exit_status, 0) << r.err << server.log();
    EXPECT_EQ(read_file(tmp.path("drop/in/src/a.txt")), "alpha\n");
    // Anonymous access belongs to the root that grants it; a name that is no root is refused here
    // too.
    r = run_program({CORVANE_BIN, "--server-host", "127.0.0.1", "--server-port",
                     std::to_string(server.port()), "src", "other/in"},
                    options);
    EXPECT_NE(r.exit_status, 0);
}

} // namespace

namespace {

// The installed example reads as it stands (every setting commented out), and with every
// setting taken in: its roots and settings are valid ones.
TEST(NamedRootsConfigFile, ShippedExampleIsValid) {
    // Calls the reader directly in the test process, without starting a server, so the parsed
    // values can be checked one by one.
    ServerConfigFile config;
    std::string error;
    const std::string path = CORVANE_SOURCE_DIR "/examples/server.conf";
    ASSERT_TRUE(server_config_load(path.c_str(), &config, &error)) << error;
    // Shows that the file as shipped defines no roots, so the roots counted further down come from
    // the second parse.
    EXPECT_TRUE(config.roots.empty());
    std::string text = read_file(path), enabled;
    // Walks the text line by line and removes the semicolon from commented settings. Each line
    // keeps its newline and none is dropped, so a line number in a parse error also fits the
    // example file itself.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // When the last line has no newline, end is npos, and substr then takes the rest of the
        // text; otherwise the + 1 includes the newline.
        std::string line = text.substr(at, end == std::string::npos ? end : end - at + 1);
        at = end == std::string::npos ? text.size() : end + 1;
        // A semicolon directly followed by text marks a setting, one followed by a space marks
        // prose. So ";port = 1" becomes "port = 1", while "; three roots" stays a comment. The
        // example file has to keep to this convention, or its prose would be parsed as settings.
        bool setting = line.size() > 1 && line[0] == ';' && line[1] != ' ' && line[1] != '\n';
        enabled += setting ? line.substr(1) : line;
    }
    ASSERT_TRUE(server_config_parse(enabled.data(), enabled.size(), &config, &error))
        << error << "\n"
        << enabled;
    // An ASSERT, because the lines below index into roots and would read past the end if there
    // were fewer than three.
    ASSERT_EQ(config.roots.size(), 3u);
    EXPECT_EQ(config.roots[0].name, "laptop-alice");
    // 200 GiB, or 214748364800 bytes. The ull suffix is needed because the value does not fit a
    // 32-bit int.
    EXPECT_EQ(config.roots[0].quota, 200ull << 30);
    EXPECT_TRUE(config.roots[2].may_read && !config.roots[2].may_write);
    EXPECT_EQ(config.server.tls, 1);
    EXPECT_EQ(config.server.bind.size(), 2u);
    // The example's root = and named roots together are refused by the server at start,
    // not by the reader; the reader keeps both.
    EXPECT_EQ(config.server.root, "/var/lib/corvane");
}

} // namespace
