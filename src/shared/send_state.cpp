#include "shared/send_state.h"

#include "shared/config.h"

#include <atomic>

namespace {

std::atomic<bool> g_partial{false};
// The version of the last handshake that the server accepted (a static text), or null.
std::atomic<const char *> g_session_version{nullptr};
// Set once a server refused an offer of this process and a session stepped down to an
// older version (the first stream of several does, the others offer what it agreed).
std::atomic<bool> g_offer_stepped_down{false};

} // namespace

const char *send_session_version() { return g_session_version.load(); }

void send_note_session_version(const char *version) { g_session_version.store(version); }

void send_note_offer_stepped_down() { g_offer_stepped_down.store(true); }

bool send_offer_stepped_down() { return g_offer_stepped_down.load(); }

bool send_session_speaks_1_4() {
    const char *spoken = g_session_version.load();
    return spoken && protocol_minor_of(spoken) >= PROTOCOL_MINOR_1_4;
}

void send_mark_partial() { g_partial.store(true); }

bool send_partial() { return g_partial.load(); }

void send_reset_partial() { g_partial.store(false); }

int send_final_status(int result) {
    if (result == 0 && send_partial())
        return SEND_PARTIAL;
    return result;
}
