// The corvane program: everything happens in client_cli_main.
#include "client/client_cli.h"

int main(int argc, char **argv) { return client_cli_main(argc, argv); }
