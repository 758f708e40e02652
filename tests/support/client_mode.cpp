/*
 * Builds client command lines for the end-to-end tests by putting options from the environment
 * between the fixed start of a command and the caller's own options.
 */
#include "support/client_mode.h"

#include <cstdlib>
#include <sstream>

namespace corvane_test {

std::vector<std::string> extra_client_args() {
    std::vector<std::string> args;
    const char *value = std::getenv(CLIENT_ARGS_ENV);
    if (!value)
        return args;
    // Splitting is by whitespace alone and quotes group nothing, so an option's value cannot
    // contain a space.
    std::istringstream words(value);
    for (std::string word; words >> word;)
        args.push_back(word);
    return args;
}

std::vector<std::string> client_command(std::vector<std::string> start,
                                        const std::vector<std::string> &options,
                                        const std::string &src, const std::string &dest) {
    std::vector<std::string> mode_args = extra_client_args();
    start.insert(start.end(), mode_args.begin(), mode_args.end());
    start.insert(start.end(), options.begin(), options.end());
    start.push_back(src);
    start.push_back(dest);
    return start;
}

} // namespace corvane_test
