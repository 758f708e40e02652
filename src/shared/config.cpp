// The Config record, its handshake and the SSH destination rule.
#include "shared/config.h"

#include "shared/log.h"
#include "shared/protocol.h"
#include "shared/transport_tls.h"
#include "shared/utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>

namespace {

// Set by the server's test switches: the newest minor number it serves, so that it
// refuses newer offers as an older server does.
std::atomic<int> g_newest_served{PROTOCOL_MINOR_1_4};

// True when the server serves a peer that offered version.
bool version_spoken(const char *version) {
    int minor = protocol_minor_of(version);
    return minor >= 0 && minor <= g_newest_served.load();
}

using TextPtr = std::unique_ptr<char, FreeDeleter>;

// The copy comes from malloc because config_delete and TextPtr release texts with free. It must be
// given a non-null text; null comes back only when memory runs out.
char *text_copy(const char *s) {
    size_t n = std::strlen(s) + 1;
    auto *copy = static_cast<char *>(std::malloc(n));
    if (copy)
        std::memcpy(copy, s, n);
    return copy;
}

// A null array is skipped whatever count says. Otherwise count must not exceed the entries really
// allocated; a null entry among them is harmless to free.
void free_patterns(char **patterns, int count) {
    if (!patterns)
        return;
    for (int i = 0; i < count; ++i)
        std::free(patterns[i]);
    std::free(patterns);
}

} // namespace

Config *config_create(char *version, char *send_directory, char *receive_directory,
                      bool save_to_disk, bool use_multithreading, bool use_chunk_serialization,
                      bool use_compression, bool use_metadata, int compression_level,
                      bool use_sendfile, uint64_t chunk_size) {
    // The three texts get owners before the record is allocated, so the early return below frees
    // them. Each is released into the record only once the record exists, which leaves exactly one
    // owner at any moment.
    TextPtr version_owner(version), send_owner(send_directory), receive_owner(receive_directory);
    auto *config = new (std::nothrow) Config{};
    if (!config)
        return nullptr;
    config->version = version_owner.release();
    config->send_directory = send_owner.release();
    config->receive_root_directory = receive_owner.release();
    config->save_to_disk = save_to_disk;
    config->use_multithreading = use_multithreading;
    config->use_chunk_serialization = use_chunk_serialization;
    config->use_compression = use_compression;
    config->use_metadata = use_metadata;
    config->compression_level = compression_level;
    config->use_sendfile = use_sendfile;
    // Zero stands for "not given" and becomes 10485760; any other value is kept unchanged.
    config->chunk_size = chunk_size ? chunk_size : CONFIG_DEFAULT_CHUNK_SIZE;
    return config;
}

void config_delete(Config *config) {
    if (!config)
        return;
    // Texts that were never set are null, which free accepts, so a partly filled record can be
    // released here too. config_receive relies on that when it gives up halfway.
    std::free(config->version);
    std::free(config->send_directory);
    std::free(config->receive_root_directory);
    std::free(config->ssh_destination);
    free_patterns(config->exclude_patterns, config->exclude_count);
    free_patterns(config->include_patterns, config->include_count);
    std::free(config->tls_cert);
    std::free(config->tls_key);
    std::free(config->tls_ca);
    // The record was made with new and holds a std::string, so it needs delete to run the
    // destructor; the texts above are malloc'ed and need free.
    delete config;
}

bool is_remote_dest(const char *s) {
    if (!s)
        return false;
    const char *colon = std::strchr(s, ':');
    if (!colon || colon == s)
        return false;
    // Only the part before the first colon is searched: "host:/srv" is remote, while "./a:b" has
    // its slash at index 1, before the colon, and stays a local path.
    for (const char *p = s; p < colon; ++p)
        if (*p == '/')
            return false;
    return true;
}

void config_parse_ssh_dest(Config *config) {
    if (!is_remote_dest(config->receive_root_directory))
        return;
    config->transport = TRANSPORT_SSH;
    // Both copies are made before either field changes, so a failed allocation leaves the texts as
    // they were. For "user@host:/srv" the destination keeps the whole text and the path becomes
    // "/srv"; "host:" gives an empty path.
    TextPtr destination(text_copy(config->receive_root_directory));
    TextPtr path(text_copy(std::strchr(config->receive_root_directory, ':') + 1));
    if (!destination || !path) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for the SSH destination");
        return;
    }
    std::free(config->ssh_destination);
    config->ssh_destination = destination.release();
    std::free(config->receive_root_directory);
    config->receive_root_directory = path.release();
}

bool config_partial_dir_valid(const std::string &dir) {
    if (dir.empty())
        return true;
    return dir.size() <= CONFIG_PARTIAL_DIR_MAX && dir.find('\0') == std::string::npos &&
           dir[0] != '/' && path_is_confined(dir.c_str());
}

bool config_protocol_1_3(const Config *config) {
    return config->protocol_minor.load(std::memory_order_acquire) >= PROTOCOL_MINOR_1_3;
}

bool config_protocol_1_4(const Config *config) {
    return config->protocol_minor.load(std::memory_order_acquire) >= PROTOCOL_MINOR_1_4;
}

const char *config_protocol_text(const Config *config) {
    return protocol_text_of(config->protocol_minor.load(std::memory_order_acquire));
}

int protocol_minor_of(const char *version) {
    if (std::strcmp(version, PROTOCOL_VERSION) == 0)
        return PROTOCOL_MINOR_1_2;
    if (std::strcmp(version, PROTOCOL_VERSION_1_3) == 0)
        return PROTOCOL_MINOR_1_3;
    if (std::strcmp(version, PROTOCOL_VERSION_1_4) == 0)
        return PROTOCOL_MINOR_1_4;
    return -1;
}

bool config_file_metadata(const Config *config) {
    return config->use_metadata || config_protocol_1_4(config);
}

const char *protocol_text_of(int minor) {
    switch (minor) {
    case PROTOCOL_MINOR_1_3:
        return PROTOCOL_VERSION_1_3;
    case PROTOCOL_MINOR_1_4:
        return PROTOCOL_VERSION_1_4;
    default:
        return PROTOCOL_VERSION;
    }
}

void config_refuse_1_3(bool refuse) {
    g_newest_served.store(refuse ? PROTOCOL_MINOR_1_2 : PROTOCOL_MINOR_1_4);
}

void config_refuse_1_4(bool refuse) {
    g_newest_served.store(refuse ? PROTOCOL_MINOR_1_3 : PROTOCOL_MINOR_1_4);
}

namespace {

// A listener at one of its connection limits closes a connection before it reads a
// byte; the client sees its offer go unanswered (end of stream or a reset).
void report_closed_before_answer(int file_descriptor) {
    struct sockaddr_storage address {};
    socklen_t length = sizeof address;
    bool network =
        getsockname(file_descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        (address.ss_family == AF_INET || address.ss_family == AF_INET6);
    if (network)
        log_message(LOG_LEVEL_ERROR, "the server closed the connection before answering; it may "
                                     "be at its connection limit");
    else
        log_message(LOG_LEVEL_ERROR, "Connection closed while receiving data");
}

ConfigAnswer offer_and_read_answer(int file_descriptor, const Config *config, const char *version,
                                   bool quiet_refusal);

} // namespace

ConfigAnswer config_offer(int file_descriptor, const Config *config, const char *version,
                          bool quiet_refusal) {
    // Every text of the handshake must be set: a missing one is refused before anything
    // is written, so the server never sees half a handshake.
    const char *missing = !config                           ? "the settings"
                          : !version                        ? "the protocol version"
                          : !config->send_directory         ? "the source directory"
                          : !config->receive_root_directory ? "the destination directory"
                                                            : nullptr;
    if (missing) {
        log_message(LOG_LEVEL_ERROR, "Cannot send the settings: %s is not set", missing);
        return CONFIG_FAILED;
    }
    io_expect_first_answer(true);
    ConfigAnswer answer = offer_and_read_answer(file_descriptor, config, version, quiet_refusal);
    bool closed = io_peer_closed();
    io_expect_first_answer(false);
    if (answer == CONFIG_FAILED && closed)
        report_closed_before_answer(file_descriptor);
    return answer;
}

namespace {

// Sends the settings of an offer of version. False when a write failed.
bool send_offer(int file_descriptor, const Config *config, const char *version) {
    const int integers[12] = {
        config->save_to_disk ? 1 : 0,
        config->use_multithreading ? 1 : 0,
        config->use_chunk_serialization ? 1 : 0,
        config->use_compression ? 1 : 0,
        config->use_metadata ? 1 : 0,
        config->compression_level,
        static_cast<int>(static_cast<uint32_t>(config->chunk_size)),
        config->use_sendfile ? 1 : 0,
        config->use_delete ? 1 : 0,
        config->use_incremental ? 1 : 0,
        config->use_delta ? 1 : 0,
        static_cast<int>(config->delta_block_size),
    };
    if (!send_str(file_descriptor, version) || !send_str(file_descriptor, config->send_directory) ||
        !send_str(file_descriptor, config->receive_root_directory))
        return false;
    for (int value : integers)
        if (!send_int(file_descriptor, value))
            return false;
    uint64_t max_file_size = config->delta_max_file_size;
    if (!send_n_data(file_descriptor, &max_file_size, sizeof max_file_size))
        return false;
    // 1.4.0 only: i32 partial, string partial directory (after every older field, so a
    // server that refuses the version has read nothing of it).
    return protocol_minor_of(version) < PROTOCOL_MINOR_1_4 ||
           (send_int(file_descriptor, config->use_partial ? 1 : 0) &&
            send_str(file_descriptor, config->partial_dir.c_str()));
}

ConfigAnswer offer_and_read_answer(int file_descriptor, const Config *config, const char *version,
                                   bool quiet_refusal) {
    if (!send_offer(file_descriptor, config, version))
        return CONFIG_FAILED;
    Status status = STATUS_ERROR;
    if (!receive_status(file_descriptor, &status))
        return CONFIG_FAILED;
    if (status == STATUS_OK) {
        config->protocol_minor.store(std::max(protocol_minor_of(version), PROTOCOL_MINOR_1_2),
                                     std::memory_order_release);
        return CONFIG_ACCEPTED;
    }
    if (tls_record_header(reinterpret_cast<const unsigned char *>(&status), sizeof status)) {
        log_message(LOG_LEVEL_ERROR,
                    "The server answered in TLS: it listens with --tls; connect with --tls");
        log_message(LOG_LEVEL_ERROR, "Error transmitting config");
        return CONFIG_FAILED;
    }
    if (status == STATUS_ERROR) {
        log_message(quiet_refusal ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERROR, "Error transmitting config");
        return CONFIG_REFUSED;
    }
    // Only an offer of 1.4.0 can be refused with a reason; an older offer that gets one
    // has an answer it cannot know.
    if (status == STATUS_REFUSED && protocol_minor_of(version) >= PROTOCOL_MINOR_1_4) {
        TextPtr reason(receive_str_max(file_descriptor, CONFIG_REFUSAL_MAX));
        if (!reason) {
            log_message(LOG_LEVEL_ERROR, "Error transmitting config");
            return CONFIG_FAILED;
        }
        // log_message escapes the server's text.
        log_message(LOG_LEVEL_ERROR, "the server refused: %s", reason.get());
        return CONFIG_DENIED;
    }
    log_message(LOG_LEVEL_ERROR, "Error transmitting config");
    return CONFIG_FAILED;
}

} // namespace

bool config_send(int file_descriptor, const Config *config) {
    return config_offer(file_descriptor, config, config ? config->version : nullptr, false) ==
           CONFIG_ACCEPTED;
}

namespace {

// The 1.4.0 handshake's partial settings: i32 partial, string partial directory (at most
// CONFIG_PARTIAL_DIR_MAX bytes, relative, confined). False after sending ERROR for a directory
// that cannot be used, or when a read failed.
bool receive_partial_settings(int file_descriptor, Config *config) {
    int partial = 0;
    if (!receive_int(file_descriptor, &partial))
        return false;
    bool too_long = false;
    CharPtr dir(receive_str_max(file_descriptor, CONFIG_PARTIAL_DIR_MAX, &too_long));
    if (!dir || !config_partial_dir_valid(dir.get())) {
        if (dir || too_long) {
            log_message(LOG_LEVEL_ERROR, "Refusing a partial directory outside the target's");
            (void)send_status(file_descriptor, STATUS_ERROR);
        }
        return false;
    }
    config->use_partial = partial != 0;
    config->partial_dir.assign(dir.get());
    return true;
}

} // namespace

void config_send_refusal(int file_descriptor, const char *version, const std::string &reason) {
    // Best effort: the connection ends either way.
    if (reason.empty() || protocol_minor_of(version) < PROTOCOL_MINOR_1_4) {
        (void)send_status(file_descriptor, STATUS_ERROR);
        return;
    }
    // The text goes as it is, cut: the client escapes whatever it prints of it.
    std::string text = reason.substr(0, CONFIG_REFUSAL_MAX);
    (void)(send_status(file_descriptor, STATUS_REFUSED) && send_str(file_descriptor, text.c_str()));
}

namespace {

// Prints the version mismatch with the client's version (the first length of its total
// bytes), escaped and cut: the peer's text must not forge lines or reach the terminal as
// controls. Then refuses the offer (best effort: the connection ends either way).
void refuse_version(int file_descriptor, const char *text, size_t length, size_t total) {
    char version[LOG_MAX_MESSAGE];
    (void)log_escape(text, length, total, version, sizeof version);
    fprintf(stderr, "Protocol version mismatch: client=%s, server=%s\n", version, PROTOCOL_VERSION);
    (void)send_status(file_descriptor, STATUS_ERROR);
}

// The offered version into config->version. False when a read failed or the version is
// not one this server speaks (refused).
bool receive_version(int file_descriptor, Config *config) {
    // The version is refused at its length when it is longer than any version could
    // be: only a short prefix of it is read, for the message.
    uint64_t version_length = 0;
    if (!receive_n_data(file_descriptor, &version_length, sizeof version_length))
        return false;
    if (version_length > PROTOCOL_VERSION_MAX) {
        char prefix[PROTOCOL_VERSION_MAX];
        if (!receive_n_data(file_descriptor, prefix, sizeof prefix))
            return false;
        refuse_version(file_descriptor, prefix, sizeof prefix,
                       static_cast<size_t>(std::min<uint64_t>(version_length, SIZE_MAX)));
        return false;
    }
    config->version = static_cast<char *>(std::calloc(1, static_cast<size_t>(version_length) + 1));
    if (!config->version ||
        !receive_n_data(file_descriptor, config->version, static_cast<size_t>(version_length)))
        return false;
    log_message(LOG_LEVEL_DEBUG, "Received String: %s", config->version);
    if (!version_spoken(config->version)) {
        size_t length = std::strlen(config->version);
        refuse_version(file_descriptor, config->version, length, length);
        return false;
    }
    return true;
}

// The settings after the version, into config. False when a read failed (or, for the
// partial settings, after their refusal).
bool receive_settings(int file_descriptor, Config *config) {
    config->send_directory = receive_str(file_descriptor);
    if (!config->send_directory)
        return false;
    config->receive_root_directory = receive_str(file_descriptor);
    if (!config->receive_root_directory)
        return false;
    int integers[12];
    for (int &value : integers)
        if (!receive_int(file_descriptor, &value))
            return false;
    config->save_to_disk = integers[0] != 0;
    config->use_multithreading = integers[1] != 0;
    config->use_chunk_serialization = integers[2] != 0;
    config->use_compression = integers[3] != 0;
    config->use_metadata = integers[4] != 0;
    config->compression_level = integers[5];
    config->chunk_size = static_cast<uint64_t>(static_cast<int64_t>(integers[6]));
    config->use_sendfile = integers[7] != 0;
    config->use_delete = integers[8] != 0;
    config->use_incremental = integers[9] != 0;
    config->use_delta = integers[10] != 0;
    config->delta_block_size = static_cast<uint32_t>(integers[11]);
    if (!receive_n_data(file_descriptor, &config->delta_max_file_size,
                        sizeof config->delta_max_file_size))
        return false;
    return protocol_minor_of(config->version) < PROTOCOL_MINOR_1_4 ||
           receive_partial_settings(file_descriptor, config);
}

// Whether accept (null: none) takes the settings; a refusal is answered.
bool accepted(int file_descriptor, Config *config, ConfigAcceptFn accept) {
    if (!accept)
        return true;
    std::string reason;
    bool taken = false;
    try {
        taken = accept(config, &reason);
    } catch (const std::bad_alloc &) {
        reason.clear();
    }
    if (!taken)
        config_send_refusal(file_descriptor, config->version, reason);
    return taken;
}

} // namespace

Config *config_receive(int file_descriptor, ConfigAcceptFn accept) {
    ConfigPtr config(new (std::nothrow) Config{});
    if (!config)
        return nullptr;
    if (tls_handshake_arriving(file_descriptor))
        return nullptr;
    // Everything that does not travel keeps the record's server values (its defaults).
    if (!receive_version(file_descriptor, config.get()) ||
        !receive_settings(file_descriptor, config.get()) ||
        !accepted(file_descriptor, config.get(), accept) ||
        !send_status(file_descriptor, STATUS_OK))
        return nullptr;
    config->protocol_minor.store(protocol_minor_of(config->version), std::memory_order_release);
    return config.release(); // ownership passes to the caller
}
