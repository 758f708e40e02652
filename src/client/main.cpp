#include "client/client_cli.h"

int main(int argc, char **argv) { return client_cli_main(argc, argv); }
