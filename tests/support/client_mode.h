// client_mode: extra corvane options that the end-to-end fixtures put right after the
// program's path, taken from the environment variable CORVANE_TEST_CLIENT_ARGS (split at
// blanks). The pipeline tests rerun the copy suites with it set to "-m", so that every
// end-to-end case also runs through the multithreaded session.
#pragma once

#include <string>
#include <vector>

namespace corvane_test {

inline constexpr const char *CLIENT_ARGS_ENV = "CORVANE_TEST_CLIENT_ARGS";

// The options of CORVANE_TEST_CLIENT_ARGS, or none when it is unset or empty.
std::vector<std::string> extra_client_args();

// The command line start (the program and any options it must have first), then the
// CORVANE_TEST_CLIENT_ARGS options, options, src and dest.
std::vector<std::string> client_command(std::vector<std::string> start,
                                        const std::vector<std::string> &options,
                                        const std::string &src, const std::string &dest);

} // namespace corvane_test
