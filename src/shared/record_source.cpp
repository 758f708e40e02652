// Items of a peer's record read through a bounded source.
#include "shared/record_source.h"

#include "shared/data.h"
#include "shared/protocol.h"

// Reads a record's integers and texts from a byte source and sends texts in the same length-first
// form. The readers stop at the first failed read, and the integer readers then leave *out
// untouched.
bool record_read_u32(RecordSource *source, uint32_t *out) {
    uint8_t bytes[4];
    if (!source->read(bytes, sizeof bytes))
        return false;
    *out = data_load_u32(bytes);
    return true;
}

bool record_read_u64(RecordSource *source, uint64_t *out) {
    uint8_t bytes[8];
    if (!source->read(bytes, sizeof bytes))
        return false;
    *out = data_load_u64(bytes);
    return true;
}

bool record_read_text(RecordSource *source, size_t cap, std::string *out) {
    uint64_t length = 0;
    if (!record_read_u64(source, &length) || length > cap)
        return false;
    // Reached only with length at most cap, so the cast keeps its value. A read that fails after
    // this leaves *out already resized.
    out->resize(static_cast<size_t>(length));
    return length == 0 || source->read(out->data(), out->size());
}

bool record_send_text(int fd, const char *text, size_t length) {
    uint8_t length_bytes[8];
    data_store_u64(length_bytes, length);
    return send_n_data(fd, length_bytes, sizeof length_bytes) &&
           (length == 0 || send_n_data(fd, text, length));
}
