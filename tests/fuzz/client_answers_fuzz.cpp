// The client's side of an incremental exchange fed with the receiver's answers: the first
// byte chooses the session flags (bit 0 metadata, bit 1 compression, bit 2 delta, bit 3
// sendfile, bit 4 a 20000-byte source instead of a 3-byte one); the rest is what the
// "receiver" sends back: the check's answer (OK, NEXT, DELTA_SIGNATURE with a signature,
// ERROR, ...) and then the answer to FINISHED. Whatever comes back, the client must not
// crash, leak memory or descriptors, or hang, must return one of its documented results, and must
// leave its source untouched.
#include "fuzz_util.h"

#include "client/client_send.h"
#include "shared/config.h"
#include "shared/file.h"
#include "shared/protocol.h"
#include "shared/transport_tcp.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    fuzz::TempTree tree;
    const std::string source = tree.sub("source.bin");
    if (!tree.ok() || !fuzz::write_file(source, (flags & 16) ? fuzz::pattern_content(20000, 1)
                                                             : std::string("abc")))
        fuzz::fail("cannot write the source");
    const fuzz::Snapshot before = fuzz::snapshot(tree.path());
    const int fds_before = fuzz::count_open_fds();

    Config config{};
    config.use_incremental = true;
    config.use_metadata = flags & 1;
    config.use_compression = flags & 2;
    config.compression_level = config.use_compression ? 1 : 0;
    config.use_delta = flags & 4;
    config.use_sendfile = flags & 8;
    config.delta_block_size = 1024;

    struct stat st;
    if (stat(source.c_str(), &st) != 0)
        fuzz::fail("stat");
    File *file = file_create(source.c_str());
    if (!file)
        return 0;
    file->size = static_cast<uint64_t>(st.st_size); // loaded only when asked for
    if (config.use_metadata)
        file->metadata = file_metadata_create(&st);

    Client *client = client_create();
    if (!client) {
        file_destroy(file);
        return 0;
    }
    int sent, finished = -2;
    {
        fuzz::StreamFeeder feeder(data + 1, size - 1);
        if (!feeder.ok())
            fuzz::fail("socketpair");
        // The record comes with a socket of its own; the feeder's end takes its place.
        io_release(client->file_descriptor);
        close(client->file_descriptor);
        client->file_descriptor = feeder.fd();
        io_buffer_connection(feeder.fd());
        sent = send_file_incremental(client, file, &config, send_choose_fn(&config));
        if (sent >= 0)
            finished = send_finish(client, nullptr);
        io_release(feeder.fd());
        client->file_descriptor = -1;
        feeder.finish();
    }
    client_delete(client);
    file_destroy(file);

    fuzz::check_fds(fds_before, "the client's exchange");
    FUZZ_CHECK(sent == -1 || sent == 0 || sent == 1, "send result " + std::to_string(sent));
    FUZZ_CHECK(finished == -2 || finished == 0 || finished == -1,
               "finish result " + std::to_string(finished));
    const std::string diff = fuzz::snapshot_diff(before, fuzz::snapshot(tree.path()));
    FUZZ_CHECK(diff.empty(), "the source changed: " + diff);
    return 0;
}
