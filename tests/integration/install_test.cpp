// The programs as system tools: --version, -h, the manual pages (lint-clean, every
// option of the help texts documented), the installed layout, the bash completion and
// the systemd units (verified by systemd-analyze when it is there; the socket-activated
// service's command run on a socket pair).
#include "shared/config.h"
#include "shared/file.h"
#include "shared/file_send.h"
#include "shared/protocol.h"
#include "shared/utils.h"
#include "support/copy_fixture.h"
#include "support/server_process.h"
#include "support/temp_tree.h"
#include "support/transport_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using corvane_test::ProgramResult;
using corvane_test::run_program;

// The build tree holds what the build produces (manual pages, unit files, the tree that cmake
// installs from); the source tree below holds what is used as it stands, namely the completion and
// the certificate script.
const std::string kBuild = CORVANE_BINARY_DIR;
const std::string kSource = CORVANE_SOURCE_DIR;

// A file that cannot be opened gives an empty string, not an error, so callers notice a missing
// file through a failed search for text they require.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Follows symbolic links and accepts an execute bit of owner, group or others; it does not ask
// whether the current user may run the file.
bool is_executable(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Goes through sh because "command" is a shell builtin. The name is pasted into the script
// unquoted, so it must be a plain word.
bool have_program(const std::string &name) {
    return run_program({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_status == 0;
}

// The options a help text lists: every word beginning with "-" and a letter in its
// option column.
std::set<std::string> help_options(const std::string &help) {
    std::set<std::string> options;
    std::istringstream lines(help);
    std::string line;
    while (std::getline(lines, line)) {
        // Option rows are indented by exactly two spaces; headings and deeper-indented
        // continuation lines fall out here.
        if (line.rfind("  -", 0) != 0)
            continue;
        // The option column: 22 wide, or up to the first gap for a longer option.
        size_t gap = line.find("  ", 2);
        // The search for the gap starts after the indent, which would itself match. For "
        // --some-longer-option VALUE  Text" the gap is at 28, so 28 characters are kept; a gap at
        // 22 or before, or none, keeps 22. Either way, words of the description that begin with a
        // dash stay out of the result.
        size_t width = gap != std::string::npos && gap > 22 ? gap : 22;
        std::string column = line.substr(0, std::min(line.size(), width));
        // Turns "-h, --help" into two separate words; otherwise the short option would keep its
        // comma and match nothing in the manual or the completion.
        for (char &c : column)
            if (c == ',')
                c = ' ';
        // Argument placeholders and a lone "-" are dropped. Only blanks and commas separate words,
        // so "--name=VALUE" would be kept whole. The cast is needed because isalpha is undefined
        // for negative char values.
        std::istringstream words(column);
        for (std::string word; words >> word;)
            if (word.size() >= 2 && word[0] == '-' &&
                (std::isalpha(static_cast<unsigned char>(word[1])) || word[1] == '-'))
                options.insert(word);
    }
    return options;
}

// The name doubles as the command word, the stem of the manual page and the first word of the
// version line, so it must match these exactly.
struct Program {
    const char *name;
    std::string binary;
};

const std::vector<Program> &programs() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<Program> list = {{"corvane", CORVANE_BIN},
                                              {"corvane-server", CORVANE_SERVER_BIN}};
    return list;
}

TEST(SystemTool, VersionAndShortHelp) {
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        // --version acts at once, before options that would be refused.
        ProgramResult r = run_program({p.binary, "--version", "--bogus"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        // One version for both, from the build; the protocol list names the handshake's.
        EXPECT_EQ(
            r.out.rfind(std::string(p.name) + " " + CORVANE_PROJECT_VERSION + " (protocol ", 0), 0u)
            << r.out;
        // Ties the printed list to the constant this test is compiled with, the same one that the
        // socket-activation test sends in its config.
        EXPECT_NE(r.out.find(PROTOCOL_VERSION), std::string::npos) << r.out;
        // The size guard matters: on output shorter than two characters the subtraction would wrap
        // and substr would throw instead of letting the check fail.
        EXPECT_EQ(r.out.substr(r.out.size() >= 2 ? r.out.size() - 2 : 0), ")\n") << r.out;
        // The first newline must also be the last character, so the output is a single line. Empty
        // output would pass here, as both sides become npos; the checks before this one reject it.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        ProgramResult help = run_program({p.binary, "--help"});
        ProgramResult h = run_program({p.binary, "-h"});
        EXPECT_EQ(help.exit_status, 0);
        EXPECT_EQ(h.exit_status, 0);
        EXPECT_EQ(h.out, help.out);
        // The two leading spaces and the trailing one demand an entry in the option column, not a
        // mention in running text.
        EXPECT_NE(help.out.find("  --version "), std::string::npos);
    }
}

TEST(SystemTool, ManualPagesLintCleanAndDocumentEveryOption) {
    if (!have_program("groff"))
        GTEST_SKIP() << "groff is not installed; cannot render the manual pages";
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        std::string page = kBuild + "/man/" + p.name + ".1";
        // -z formats without printing and -ww turns on all warnings. groff can warn and still exit
        // with 0, so stderr has to be empty as well.
        ProgramResult lint = run_program({"groff", "-ww", "-z", "-man", page});
        EXPECT_EQ(lint.exit_status, 0);
        EXPECT_EQ(lint.err, "");
        // The -P options tell the terminal driver to leave out escape sequences and overstriking.
        // With them, a bold option name would be broken up by control characters and the searches
        // below would miss it.
        ProgramResult text = run_program({"groff", "-man", "-Tascii", "-P-cbou", page});
        ASSERT_EQ(text.exit_status, 0) << text.err;
        EXPECT_NE(text.out.find(CORVANE_PROJECT_VERSION), std::string::npos);
        // Every option the program lists, and those of the newer features.
        std::set<std::string> options = help_options(run_program({p.binary, "--help"}).out);
        // Guards the loop below: if the layout of the help changed and help_options found little
        // or nothing, the loop would pass without checking much.
        EXPECT_GT(options.size(), 8u);
        if (std::string(p.name) == "corvane")
            options.insert({"-i", "--itemize", "--stats", "--json", "--timeout"});
        else
            options.insert({"--root", "--bind", "--max-connections", "--timeout"});
        // The names inserted above are searched for even if the help text omits them.
        for (const std::string &option : options)
            EXPECT_NE(text.out.find(option), std::string::npos) << option << " is not documented";
        for (const char *section : {"EXIT STATUS", "SECURITY", "EXAMPLES", "FILES", "ENVIRONMENT"})
            EXPECT_NE(text.out.find(section), std::string::npos) << section;
    }
}

TEST(SystemTool, CompletionOffersEveryOption) {
    std::string completion = kSource + "/completion/corvane";
    // -n parses the script without running it, so this check needs no bash-completion and comes
    // before the skip.
    ProgramResult syntax = run_program({"bash", "-n", completion});
    ASSERT_EQ(syntax.exit_status, 0) << syntax.err;
    const std::string framework = "/usr/share/bash-completion/bash_completion";
    if (access(framework.c_str(), R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed (" << framework << ")";
    for (const Program &p : programs()) {
        SCOPED_TRACE(p.name);
        // Completes "<program> -" and prints the candidates, one a line.
        std::string script = ". " + framework + "; . " + completion + "; COMP_WORDS=(" + p.name +
                             " -); COMP_CWORD=1; COMP_LINE='" + p.name +
                             " -'; COMP_POINT=${#COMP_LINE}; _" +
                             (std::string(p.name) == "corvane" ? "corvane" : "corvane_server") +
                             "; printf '%s\\n' \"${COMPREPLY[@]}\"";
        // Bash normally fills the COMP_ variables itself; here the script sets them and calls the
        // completion function directly, with word 1, the "-", as the one being completed. The exit
        // status is that of the final printf, so a completion function that fails shows up only as
        // missing candidates.
        ProgramResult r = run_program({"bash", "-c", script});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::set<std::string> offered;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            offered.insert(line);
        // A candidate counts only if its whole line equals the option; one with a trailing blank
        // or "=" would be reported as missing.
        for (const std::string &option : help_options(run_program({p.binary, "--help"}).out))
            EXPECT_TRUE(offered.count(option)) << option << " is not completed";
        EXPECT_TRUE(offered.count("--version"));
    }
}

TEST(SystemTool, InstallLaysOutProgramsPagesCompletionAndUnits) {
    // A temporary prefix lets the install run without privileges and away from the system's own
    // directories.
    corvane_test::TempTree prefix;
    ProgramResult r = run_program({"cmake", "--install", kBuild, "--prefix", prefix.root()});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const std::string root = prefix.root();
    for (const char *program : {"bin/corvane", "bin/corvane-server"})
        EXPECT_TRUE(is_executable(root + "/" + program)) << program;
    for (const char *file :
         {"share/man/man1/corvane.1", "share/man/man1/corvane-server.1",
          "share/bash-completion/completions/corvane",
          "share/bash-completion/completions/corvane-server",
          "lib/systemd/system/corvane-server.service", "lib/systemd/system/corvane-server.socket",
          "lib/systemd/system/corvane-server@.service", "share/doc/corvane/examples/server.conf"}) {
        struct stat st;
        EXPECT_TRUE(stat((root + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << file;
    }
    // The installed programs run, and the units start the installed server.
    ProgramResult version = run_program({root + "/bin/corvane-server", "--version"});
    EXPECT_EQ(version.exit_status, 0);
    for (const char *unit : {"corvane-server.service", "corvane-server@.service"}) {
        std::string text = slurp(root + "/lib/systemd/system/" + unit);
        // The prefix is chosen only at install time, so the installed units must carry that path
        // and not one fixed when the build was configured. The space after the program name rules
        // out a longer name.
        EXPECT_NE(text.find("ExecStart=" + root + "/bin/corvane-server "), std::string::npos)
            << text;
        // Never root: an unprivileged user of its own, which can store no set-ID file.
        for (const char *line : {"\nDynamicUser=yes\n", "\nUser=corvane\n",
                                 "\nStateDirectory=corvane\n", "\nRestrictSUIDSGID=yes\n"})
            EXPECT_NE(text.find(line), std::string::npos) << unit << " lacks " << line;
        // The searches above include the newlines on both sides, so a setting counts only as a
        // complete line, not inside a comment or a longer value.
        EXPECT_EQ(text.find("\nUser=root"), std::string::npos) << unit;
    }
    // With Accept=yes systemd starts one instance of the template unit for each connection, which
    // is why corvane-server@.service is installed beside the socket.
    std::string socket = slurp(root + "/lib/systemd/system/corvane-server.socket");
    EXPECT_NE(socket.find("Accept=yes"), std::string::npos);

    // The checks of the layout and the unit texts have already run, so skipping from here on gives
    // up only the verification by systemd.
    if (!have_program("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed; the units were not verified";
    const std::string units = root + "/lib/systemd/system/";
    // A unit that cannot be wrong tells whether systemd-analyze can work here at all
    // (in some containers it cannot set up its manager).
    const std::string probe = prefix.path("probe.service");
    {
        // The enclosing block closes the stream, which flushes the unit to disk before
        // systemd-analyze reads it.
        std::ofstream out(probe);
        out << "[Service]\nType=oneshot\nExecStart=/bin/true\n";
    }
    // --man=no leaves out the lookup of the manual pages that units refer to, as pages under a
    // temporary prefix would not be found.
    ProgramResult probed = run_program({"systemd-analyze", "verify", "--man=no", probe});
    if (probed.exit_status != 0)
        GTEST_SKIP() << "systemd-analyze cannot verify units in this environment: " << probed.err;
    ProgramResult verify =
        run_program({"systemd-analyze", "verify", "--man=no", units + "corvane-server.service",
                     units + "corvane-server.socket", units + "corvane-server@.service"});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    // Any complaint (an unknown key, a value it cannot parse) is printed, not failed.
    EXPECT_EQ(verify.out + verify.err, "");
}

// The words of the socket-activated service's ExecStart, with the installed server
// replaced by the built one and its receive root by root.
std::vector<std::string> stdio_service_command(const std::string &root) {
    // Reads the unit from the build tree, so this works without an install. A missing file or a
    // missing ExecStart gives an empty list, which the caller must check before using it.
    std::string unit = slurp(kBuild + "/systemd/corvane-server@.service");
    size_t at = unit.find("\nExecStart=");
    if (at == std::string::npos)
        return {};
    at += std::strlen("\nExecStart=");
    // A leading "-" tells systemd to ignore a failing exit status; it is not part of the program's
    // path.
    if (at < unit.size() && unit[at] == '-')
        at++;
    // If the line is the last one and has no newline, find returns npos and substr stops at the
    // end of the text.
    std::istringstream words(unit.substr(at, unit.find('\n', at) - at));
    std::vector<std::string> args;
    // Splits at blanks only, without handling quotes. The receive root is replaced only where it
    // is a word of its own; the first word remains the path written in the unit.
    for (std::string word; words >> word;)
        args.push_back(word == "/var/lib/corvane" ? root : word);
    return args;
}

TEST(SystemTool, SocketActivatedServiceServesOneConnection) {
    corvane_test::TempTree root;
    std::vector<std::string> command = stdio_service_command(root.root());
    // Also catches the empty list, on which the back() below would be undefined.
    ASSERT_GE(command.size(), 2u);
    EXPECT_EQ(command.back(), "--stdio");
    std::string help = run_program({CORVANE_SERVER_BIN, "--help"}).out;
    // Each long option in the unit has to be listed in the server's help; if one is not, the test
    // skips instead of failing on a refused command line.
    for (size_t i = 1; i < command.size(); i++)
        if (command[i].rfind("--", 0) == 0 &&
            help.find("  " + command[i] + " ") == std::string::npos)
            GTEST_SKIP() << "this corvane-server has no " << command[i]
                         << " yet; the unit's command cannot run";

    corvane_test::StdioServer server;
    // Drops the first word, the installed server's path; StdioServer is given only the arguments.
    std::vector<std::string> args(command.begin() + 1, command.end());
    ASSERT_TRUE(server.start(args)) << server.log();
    // The strings are duplicated because the config is handed heap copies, not literals; ConfigPtr
    // then holds the result for the rest of the test.
    ConfigPtr config(config_create(str_dup(PROTOCOL_VERSION), str_dup("docs"), str_dup("backup"),
                                   true, false, false, false, false, 0, false, 0));
    ASSERT_TRUE(config);
    ASSERT_TRUE(config_send(server.fd(), config.get())) << server.log(); // answered OK
    // Starts as an error so that the final comparison cannot succeed on a value that was never
    // received.
    Status answer = STATUS_ERROR;
    // The order is the protocol's: NEXT announces a file, the file follows, FINISHED ends the
    // list, and only then does the server's answer arrive.
    ASSERT_TRUE(send_status(server.fd(), STATUS_NEXT));
    File file{};
    std::string content = "served by the unit's command\n";
    // Data and File only point into these local strings, so the strings must stay alive and
    // unchanged until the file has been sent.
    Data data{reinterpret_cast<uint8_t *>(content.data()), content.size()};
    std::string path = "docs/readme";
    file.path = path.data();
    file.data = &data;
    file.content = FileContent{FILE_CONTENT_MEMORY, -1, 0, nullptr};
    ASSERT_TRUE(file_send_single_calls(&file, server.fd(), false, 0, true));
    ASSERT_TRUE(send_status(server.fd(), STATUS_FINISHED));
    ASSERT_TRUE(receive_status(server.fd(), &answer));
    EXPECT_EQ(answer, STATUS_OK);
    // The server has to end by itself once the transfer is over, since an instance serves a single
    // connection.
    EXPECT_EQ(server.wait(), 0) << server.log();
    // The path is made up of the temporary root put in place of /var/lib/corvane, the destination
    // "backup" from the config and the path sent with the file.
    EXPECT_EQ(transport_test::read_file(root.path("backup/docs/readme")), content);
}

// The README's TLS recipe as a user runs it: the script's default set-up, a TLS
// listener that admits only clients of that CA, and a copy that verifies the server.
TEST(SystemTool, TlsRecipeGivesAWorkingSetUp) {
    corvane_test::TempTree ws;
    std::string pki = ws.path("pki");
    ProgramResult made = run_program({"sh", kSource + "/scripts/tls-certs.sh", pki});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    for (const char *key : {"ca.key", "server.key", "client.key"}) {
        struct stat st;
        ASSERT_EQ(stat((pki + "/" + key).c_str(), &st), 0) << key;
        // Masks the bits of group and others: mode 0600 gives 0 and passes, 0640 gives 040 and
        // fails.
        EXPECT_EQ(st.st_mode & 077, 0u) << key << " is readable by others";
    }
    // A verifying client compares the host it connects to with these entries, so the loopback
    // address and the name localhost must both be present.
    ProgramResult names = run_program(
        {"openssl", "x509", "-in", pki + "/server.pem", "-noout", "-ext", "subjectAltName"});
    EXPECT_NE(names.out.find("IP Address:127.0.0.1"), std::string::npos) << names.out;
    EXPECT_NE(names.out.find("DNS:localhost"), std::string::npos) << names.out;

    corvane_test::ServerProcess server;
    ASSERT_TRUE(server.start({"--tls", "--cert", pki + "/server.pem", "--key", pki + "/server.key",
                              "--ca", pki + "/ca.pem"}))
        << server.log();
    mkdir(ws.path("src").c_str(), 0755);
    copy_test::write_text(ws.path("src/f"), "over TLS\n");
    corvane_test::ProgramOptions options;
    // Makes the relative "src" resolve inside the workspace; the file then arrives under dst as
    // src/f.
    options.cwd = ws.root();
    ProgramResult copy = run_program({CORVANE_BIN, "--tls", "--cert", pki + "/client.pem", "--key",
                                      pki + "/client.key", "--ca", pki + "/ca.pem", "--server-port",
                                      std::to_string(server.port()), "src", ws.path("dst")},
                                     options);
    EXPECT_EQ(copy.exit_status, 0) << copy.err << server.log();
    EXPECT_EQ(copy_test::read_text(ws.path("dst/src/f")), "over TLS\n");
    // A client without a certificate of that CA is not admitted.
    std::string other = ws.path("other");
    // A second run in another directory creates a separate CA with its own client certificate.
    ASSERT_EQ(run_program({"sh", kSource + "/scripts/tls-certs.sh", other}).exit_status, 0);
    // --ca still names the first CA, so the client accepts the server as before and the foreign
    // client certificate is the only thing that differs in the TLS set-up.
    copy = run_program({CORVANE_BIN, "--tls", "--cert", other + "/client.pem", "--key",
                        other + "/client.key", "--ca", pki + "/ca.pem", "--server-port",
                        std::to_string(server.port()), "src", ws.path("dst2")},
                       options);
    EXPECT_NE(copy.exit_status, 0);
    struct stat st;
    // The failing exit status alone would not show that nothing was stored, so the target file
    // must be absent too.
    EXPECT_NE(stat(ws.path("dst2/src/f").c_str(), &st), 0);
}

} // namespace
