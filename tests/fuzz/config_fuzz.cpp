// Handshake reception: config_receive reads the input from a stream connection (with
// the connection buffering the server's handler sets up). A Config it returns must
// hold exactly the settings a plain reading of the bytes gives, and a complete
// handshake of version "1.2.0", "1.3.0" or "1.4.0" within the length caps (a version of
// at most PROTOCOL_VERSION_MAX bytes, texts of at most PROTOCOL_STRING_MAX; in 1.4.0 the
// partial settings after them, with a usable partial directory) must be accepted.
#include "fuzz_util.h"

#include "shared/config.h"
#include "shared/protocol.h"

#include <cstring>
#include <string>

namespace {

struct Handshake {
    std::string version, send_directory, receive_root;
    int32_t integers[12];
    uint64_t delta_max_file_size;
    // 1.4.0 only: the partial settings after every older field.
    int32_t partial = 0;
    std::string partial_dir;
};

// A length-prefixed text of at most max_length bytes; false when it is longer or the
// bytes end inside it.
bool read_string(fuzz::Input *in, size_t max_length, std::string *out) {
    if (in->remaining < 8)
        return false;
    uint64_t length = data_load_u64(in->pos);
    in->pos += 8;
    in->remaining -= 8;
    if (length > max_length || length > in->remaining)
        return false;
    // The receiver's texts end at their first zero byte.
    out->assign(reinterpret_cast<const char *>(in->pos), static_cast<size_t>(length));
    out->resize(std::strlen(out->c_str()));
    in->pos += length;
    in->remaining -= length;
    return true;
}

// Reads the handshake as its layout describes it; false when the bytes end inside it, a
// length is above its cap, or the version is another one (the reader stops there).
bool read_handshake(const uint8_t *data, size_t size, Handshake *h) {
    fuzz::Input in{data, size};
    if (!read_string(&in, PROTOCOL_VERSION_MAX, &h->version) ||
        (h->version != PROTOCOL_VERSION && h->version != PROTOCOL_VERSION_1_3 &&
         h->version != PROTOCOL_VERSION_1_4))
        return false;
    if (!read_string(&in, PROTOCOL_STRING_MAX, &h->send_directory) ||
        !read_string(&in, PROTOCOL_STRING_MAX, &h->receive_root))
        return false;
    if (in.remaining < 12 * 4 + 8)
        return false;
    for (int32_t &value : h->integers)
        value = static_cast<int32_t>(in.u32());
    h->delta_max_file_size = in.u32();
    h->delta_max_file_size |= static_cast<uint64_t>(in.u32()) << 32;
    if (h->version != PROTOCOL_VERSION_1_4)
        return true;
    // The partial directory must be one the receiver may use (relative and confined).
    if (in.remaining < 4)
        return false;
    h->partial = static_cast<int32_t>(in.u32());
    return read_string(&in, CONFIG_PARTIAL_DIR_MAX, &h->partial_dir) &&
           config_partial_dir_valid(h->partial_dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::init_once();
    const int fds_before = fuzz::count_open_fds();
    fuzz::StreamFeeder feeder(data, size);
    if (!feeder.ok())
        return 0;
    io_buffer_connection(feeder.fd());
    ConfigPtr config(config_receive(feeder.fd()));
    io_release(feeder.fd());
    feeder.finish();
    fuzz::check_fds(fds_before, "config_receive");

    Handshake h;
    const bool complete = read_handshake(data, size, &h);
    FUZZ_CHECK(complete == (config != nullptr),
               complete ? "a complete handshake is refused" : "an incomplete one is accepted");
    if (!config)
        return 0;
    FUZZ_CHECK(config->version && config->send_directory && config->receive_root_directory, "");
    FUZZ_CHECK(h.send_directory == config->send_directory, "send_directory");
    FUZZ_CHECK(h.receive_root == config->receive_root_directory, "receive_root_directory");
    const int32_t *v = h.integers;
    FUZZ_CHECK(config->save_to_disk == (v[0] != 0) && config->use_multithreading == (v[1] != 0) &&
                   config->use_chunk_serialization == (v[2] != 0) &&
                   config->use_compression == (v[3] != 0) && config->use_metadata == (v[4] != 0) &&
                   config->compression_level == v[5] && config->use_sendfile == (v[7] != 0) &&
                   config->use_delete == (v[8] != 0) && config->use_incremental == (v[9] != 0) &&
                   config->use_delta == (v[10] != 0) &&
                   config->delta_block_size == static_cast<uint32_t>(v[11]) &&
                   config->delta_max_file_size == h.delta_max_file_size,
               "settings");
    FUZZ_CHECK(static_cast<uint32_t>(config->chunk_size) == static_cast<uint32_t>(v[6]),
               "chunk_size");
    FUZZ_CHECK(config->use_partial == (h.partial != 0) && config->partial_dir == h.partial_dir,
               "partial settings");
    return 0;
}
