// data: the byte buffer record that carries payloads through the system, and a bounded
// cursor for reading peer or disk bytes out of one. A Data owns its buffer and is
// released with data_destroy; buffers are malloc'ed and freed with free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct Data {
    uint8_t *data; // owned; null in a record made by data_create_reserve
    size_t size;   // bytes in data, or bytes it is to have while data is null
};

// Wraps a malloc'ed buffer; ownership passes to the record. Returns null after logging
// "Could not allocate memory for data" (and freeing the buffer) on failure.
[[nodiscard]] Data *data_create(uint8_t *data, size_t data_size);

// A record with a fresh uninitialised buffer of data_size bytes, or null.
[[nodiscard]] Data *data_create_empty(size_t data_size);

// A record with no buffer and size recorded, or null.
[[nodiscard]] Data *data_create_reserve(size_t size);

// Frees the buffer and the record; null is ignored.
void data_destroy(Data *data);

struct DataDeleter {
    void operator()(Data *d) const { data_destroy(d); }
};
using DataPtr = std::unique_ptr<Data, DataDeleter>;

// Owner of a malloc'ed buffer or text (received strings, str_dup copies).
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// Bounded little-endian reader over bytes owned by someone else. It never moves past
// its end: a short read returns false and consumes nothing.
struct DataReader {
    const uint8_t *pos;
    size_t remaining;
};

[[nodiscard]] inline DataReader data_reader(const Data *d) {
    return DataReader{d->data, d->data ? d->size : 0};
}
[[nodiscard]] bool data_reader_u8(DataReader *r, uint8_t *out);
[[nodiscard]] bool data_reader_u32(DataReader *r, uint32_t *out);
[[nodiscard]] bool data_reader_u64(DataReader *r, uint64_t *out);
[[nodiscard]] bool data_reader_bytes(DataReader *r, size_t n, const uint8_t **out);

// Little-endian stores into a caller's buffer (which must have room).
void data_store_u32(uint8_t *dst, uint32_t value);
void data_store_u64(uint8_t *dst, uint64_t value);
[[nodiscard]] uint32_t data_load_u32(const uint8_t *src);
[[nodiscard]] uint64_t data_load_u64(const uint8_t *src);
