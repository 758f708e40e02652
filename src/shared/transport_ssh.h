// transport_ssh: reaches a remote corvane-server through the system's ssh program.
// client_connect_ssh starts "ssh ... <target> corvane-server --stdio" (or the remote shell
// and program set by ssh_set_command) with its standard
// input and output on one end of a local socket pair and hands out a Client whose
// descriptor is the other end; client_disconnect closes it and waits for ssh.
#pragma once

#include <string>
#include <vector>

struct Client;

// A destination user@host:path or host:path, split into its parts (each zero-terminated).
struct RemoteDest {
    char user[256]; // empty when the destination names no user
    char host[256];
    char remote_path[4096];
};

// Splits dest at its first colon (and the first "@" before it) into r. Returns 0, or -1
// when there is no colon, a part is too long for its field, or the ssh target (user@host,
// or host alone) would begin with "-" and so be read by ssh as an option.
[[nodiscard]] int parse_remote_dest(const char *dest, RemoteDest *r);

// Makes sure the directory of ssh's control socket (~/.cache of the given home
// directory) exists, creating it with mode 0700 when missing. Returns true when it
// exists afterwards.
[[nodiscard]] bool ssh_prepare_control_dir(const char *home);

// Starts ssh to the destination (port <= 0 or 22: ssh's default port) and returns a new
// Client connected to the remote server's standard input and output, or null after
// printing why. Whether the remote server really runs shows in the handshake.
[[nodiscard]] Client *client_connect_ssh(const char *destination, int port);

// Sets, for the connections started from now on, the remote shell command (its words;
// empty: "ssh"), the remote program (empty: "corvane-server" found in the remote PATH)
// and the user whose home directory the remote program starts in (empty: the account's
// own; a name of letters, digits, ".", "_" and "-" only).
void ssh_set_command(const std::vector<std::string> &shell, const std::string &server_path,
                     const std::string &home_user);

// After a handshake over ssh failed: closes the connection, waits for ssh, and when the
// remote shell could not find the program (status 127), says so naming the host of
// destination and --server-path.
void ssh_explain_failure(Client *client, const char *destination);

// The remote side: in stdio mode the server's standard input and output are usually
// pipes from sshd. Grows them to 1 MiB each (like the client's socket buffers) so that
// fewer, larger pieces cross them; anything that is not a pipe, or a refused size, is
// left as it is.
void ssh_stdio_enlarge_pipes();
