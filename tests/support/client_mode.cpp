#include "support/client_mode.h"

#include <cstdlib>
#include <sstream>

namespace corvane_test {

std::vector<std::string> extra_client_args() {
    std::vector<std::string> args;
    const char *value = std::getenv(CLIENT_ARGS_ENV);
    if (!value)
        return args;
    std::istringstream words(value);
    for (std::string word; words >> word;)
        args.push_back(word);
    return args;
}

} // namespace corvane_test
