// The Data byte buffer and its bounded reader.
#include "shared/data.h"

#include "shared/log.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Pairs a malloc'ed buffer with its length in a heap record, and moves fixed-width integers to and
// from raw bytes. data_create takes the buffer over even when it fails, so data_create_empty can
// return its result directly without a leak. The typed readers share the one bounds check in
// data_reader_bytes, then decode what it points at.
Data *data_create(uint8_t *data, size_t data_size) {
    auto *record = new (std::nothrow) Data{data, data_size};
    if (!record) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for data");
        std::free(data);
        return nullptr;
    }
    return record;
}

Data *data_create_empty(size_t data_size) {
    // malloc(0) may return null; ask for one byte so an empty buffer is still a buffer.
    auto *buffer = static_cast<uint8_t *>(std::malloc(data_size ? data_size : 1));
    if (!buffer) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for empty data");
        return nullptr;
    }
    return data_create(buffer, data_size);
}

// Until a buffer is set, data_reader sees zero remaining bytes here, whatever size says.
Data *data_create_reserve(size_t size) {
    auto *record = new (std::nothrow) Data{nullptr, size};
    if (!record)
        log_message(LOG_LEVEL_ERROR, "Could not allocate memory for data");
    return record;
}

void data_destroy(Data *data) {
    if (!data)
        return;
    // The buffer goes first, since its pointer is lost with the record.
    std::free(data->data);
    delete data;
}

// memcpy allows any alignment, which fields after a delta's one-byte type need; bytes 01 02 00 00
// load as 513.
uint32_t data_load_u32(const uint8_t *src) {
    uint32_t v;
    std::memcpy(&v, src, sizeof v); // wire integers are little-endian, hosts too
    return v;
}

uint64_t data_load_u64(const uint8_t *src) {
    uint64_t v;
    std::memcpy(&v, src, sizeof v);
    return v;
}

void data_store_u32(uint8_t *dst, uint32_t value) { std::memcpy(dst, &value, sizeof value); }

void data_store_u64(uint8_t *dst, uint64_t value) { std::memcpy(dst, &value, sizeof value); }

// Comparing n with remaining, not pos + n with an end, cannot overflow on a huge claimed length.
// *out points into the source buffer and is valid only as long as it.
bool data_reader_bytes(DataReader *r, size_t n, const uint8_t **out) {
    if (n > r->remaining)
        return false;
    *out = r->pos;
    if (n == 0)
        return true; // pos may be null for an empty buffer; never offset it
    r->pos += n;
    r->remaining -= n;
    return true;
}

bool data_reader_u8(DataReader *r, uint8_t *out) {
    const uint8_t *p;
    if (!data_reader_bytes(r, 1, &p))
        return false;
    *out = *p;
    return true;
}

bool data_reader_u32(DataReader *r, uint32_t *out) {
    const uint8_t *p;
    if (!data_reader_bytes(r, 4, &p))
        return false;
    *out = data_load_u32(p);
    return true;
}

// With 7 bytes left this fails, *out stays unwritten and narrower reads can still take them.
bool data_reader_u64(DataReader *r, uint64_t *out) {
    const uint8_t *p;
    if (!data_reader_bytes(r, 8, &p))
        return false;
    *out = data_load_u64(p);
    return true;
}
