// The client's readers of what a 1.4.0 server sends beyond a status. The first byte
// chooses the reader (bit 0): the handshake's answer (OK, ERROR, or REFUSED with its
// reason) read by config_offer for an offer of 1.4.0, or the receiver's report block
// (after its REPORT status) read by receiver_report_receive; the rest is what the
// "server" sends. Whatever comes back, the client must not crash, leak memory or
// descriptors, or hang, must return one of its documented results, and a report must
// deliver no more entries than it counts, each within its bounds.
#include "fuzz_util.h"

#include "shared/config.h"
#include "shared/protocol.h"
#include "shared/receiver_report.h"

#include <cstring>
#include <string>

namespace {

struct Seen {
    uint64_t entries[2] = {0, 0};
};

void count_entry(void *context, ReceiverReportKind kind, const char *path, const char *reason) {
    auto *seen = static_cast<Seen *>(context);
    FUZZ_CHECK(kind == RECEIVER_REPORT_DELETED || kind == RECEIVER_REPORT_FAILED,
               "entry kind " + std::to_string(kind));
    FUZZ_CHECK(std::strlen(path) <= PROTOCOL_STRING_MAX, "a path beyond its bound");
    FUZZ_CHECK(std::strlen(reason) <= RECEIVER_REPORT_REASON_MAX, "a reason beyond its bound");
    seen->entries[kind]++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size < 1)
        return 0;
    const bool report = data[0] & 1;
    const int fds_before = fuzz::count_open_fds();
    Config config{};
    static char send_directory[] = "src";
    static char receive_directory[] = "dst";
    config.send_directory = send_directory;
    config.receive_root_directory = receive_directory;
    ConfigAnswer answer = CONFIG_FAILED;
    bool read = false;
    Seen seen;
    uint64_t deleted = 0, failed = 0;
    {
        fuzz::StreamFeeder feeder(data + 1, size - 1);
        if (!feeder.ok())
            fuzz::fail("socketpair");
        io_buffer_connection(feeder.fd());
        if (report)
            read = receiver_report_receive(feeder.fd(), ReceiverReportSink{&seen, count_entry},
                                           &deleted, &failed);
        else
            answer = config_offer(feeder.fd(), &config, PROTOCOL_VERSION_1_4, false);
        io_release(feeder.fd());
        feeder.finish();
    }
    config.send_directory = nullptr;
    config.receive_root_directory = nullptr;
    fuzz::check_fds(fds_before, "the server's answer");
    FUZZ_CHECK(answer == CONFIG_ACCEPTED || answer == CONFIG_REFUSED || answer == CONFIG_FAILED ||
                   answer == CONFIG_DENIED,
               "answer " + std::to_string(answer));
    if (read) {
        FUZZ_CHECK(seen.entries[0] <= deleted && seen.entries[1] <= failed,
                   "more entries than the report counts");
        FUZZ_CHECK(seen.entries[0] + seen.entries[1] <=
                       static_cast<uint64_t>(RECEIVER_REPORT_MAX_RECORDS),
                   "more entries than a report lists");
    }
    return 0;
}
