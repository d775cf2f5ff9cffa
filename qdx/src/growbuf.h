// Growable byte buffer: reservations of 4-byte-rounded sizes out of one
// contiguous block that either has a fixed capacity or grows in steps of its
// growth unit (moving its data, so addresses from earlier reservations do not
// survive a later one).
#pragma once

#include <cstdint>

namespace qdx
{
constexpr uint16_t GROWBUF_MAGIC = 0xA1A2;
constexpr uint16_t GROWBUF_GROWING = 0;
constexpr uint16_t GROWBUF_FIXED = 1;

struct GrowBuf
{
    uint16_t magic;
    uint16_t mode;          // GROWBUF_FIXED: the whole capacity is allocated at creation
    uint8_t* data;
    int32_t capacity;
    int32_t used;
    int32_t unit;           // the size given at creation
    int32_t reservations;
};

// size > 0, else 10101. A fixed buffer allocates size bytes at once; a
// growing one starts without data. nullptr on failure.
GrowBuf* growbuf_create(int size, int mode);
// Reserves n bytes (n > 0, rounded up to a multiple of 4) and returns their
// address. 10101 bad argument, 10102 not a buffer, 10103 a fixed buffer whose
// used bytes would reach or pass its capacity, 1 out of memory.
void* growbuf_reserve(GrowBuf* buf, int n);
// Reserves n bytes and copies data into them.
void* growbuf_append(GrowBuf* buf, const void* data, int n);
// Frees a buffer; anything without the magic is left alone.
void growbuf_free(GrowBuf* buf);
} // namespace qdx
