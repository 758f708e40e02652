// The client's readers of what a 1.4.0 server answers beyond a status: the handshake's
// answer (OK, ERROR, or REFUSED with its reason) read by config_offer for an offer of
// 1.4.0. Whatever comes back, the client must not crash, leak memory or descriptors, or
// hang, and must return one of its documented answers.
#include "fuzz_util.h"

#include "shared/config.h"
#include "shared/protocol.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    const int fds_before = fuzz::count_open_fds();
    Config config{};
    static char send_directory[] = "src";
    static char receive_directory[] = "dst";
    config.send_directory = send_directory;
    config.receive_root_directory = receive_directory;
    ConfigAnswer answer = CONFIG_FAILED;
    {
        fuzz::StreamFeeder feeder(data, size);
        if (!feeder.ok())
            fuzz::fail("socketpair");
        io_buffer_connection(feeder.fd());
        answer = config_offer(feeder.fd(), &config, PROTOCOL_VERSION_1_4, false);
        io_release(feeder.fd());
        feeder.finish();
    }
    config.send_directory = nullptr;
    config.receive_root_directory = nullptr;
    fuzz::check_fds(fds_before, "the handshake's answer");
    FUZZ_CHECK(answer == CONFIG_ACCEPTED || answer == CONFIG_REFUSED || answer == CONFIG_FAILED ||
                   answer == CONFIG_DENIED,
               "answer " + std::to_string(answer));
    return 0;
}
