/*
 * Hands out space from one malloc'd block by moving a used count forward; single reservations are
 * never given back, only the whole buffer is. Appending goes through reserving, so the argument,
 * magic and capacity checks sit in one place. Failures record a code and return nullptr with the
 * buffer's contents and counts unchanged.
 */
#include "growbuf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "error.h"

namespace qdx
{
namespace
{
constexpr int kBadArgument = 10101;
constexpr int kBadMagic = 10102;
constexpr int kFixedFull = 10103;
constexpr int kOutOfMemory = 1;
} // namespace

GrowBuf* growbuf_create(int size, int mode)
{
    if (size <= 0) {
        set_error(kBadArgument);
        return nullptr;
    }
    auto* buf = static_cast<GrowBuf*>(std::calloc(1, sizeof(GrowBuf)));
    if (buf == nullptr) {
        set_error(kOutOfMemory);
        return nullptr;
    }
    buf->magic = GROWBUF_MAGIC;
    buf->mode = static_cast<uint16_t>(mode);
    buf->unit = size;
    // Any other mode grows: data stays null and capacity 0, so the first reservation allocates.
    if (mode == GROWBUF_FIXED) {
        buf->data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
        if (buf->data == nullptr) {
            std::free(buf);
            set_error(kOutOfMemory);
            return nullptr;
        }
        buf->capacity = size;
    }
    return buf;
}

void* growbuf_reserve(GrowBuf* buf, int n)
{
    if (buf == nullptr || n <= 0) {
        set_error(kBadArgument);
        return nullptr;
    }
    if (buf->magic != GROWBUF_MAGIC) {
        set_error(kBadMagic);
        return nullptr;
    }
    // Worked out in 64 bits, as rounding up or adding to used could overflow an int.
    const long long rounded = (static_cast<long long>(n) + 3) / 4 * 4;
    const long long wanted = buf->used + rounded;
    // Equality counts as full, so used stays below capacity: a fixed buffer of 64 bytes holds at
    // most 60.
    if (wanted >= buf->capacity) {
        if (buf->mode == GROWBUF_FIXED) {
            set_error(kFixedFull);
            return nullptr;
        }
        // The next multiple of unit above wanted: with unit 64, used 60 and n 2, wanted is 64 and
        // capacity becomes 128.
        const long long capacity = static_cast<long long>(buf->unit) * (wanted / buf->unit + 1);
        if (capacity > INT_MAX) {
            set_error(kOutOfMemory);
            return nullptr;
        }
        // The result is kept apart from buf->data because a failed realloc leaves the old block
        // allocated and still owned by buf.
        auto* data = static_cast<uint8_t*>(std::realloc(buf->data, static_cast<size_t>(capacity)));
        if (data == nullptr) {
            set_error(kOutOfMemory);
            return nullptr;
        }
        buf->data = data;
        buf->capacity = static_cast<int32_t>(capacity);
    }
    uint8_t* at = buf->data + buf->used;
    buf->used = static_cast<int32_t>(wanted);
    buf->reservations += 1;
    return at;
}

void* growbuf_append(GrowBuf* buf, const void* data, int n)
{
    if (data == nullptr) {
        set_error(kBadArgument);
        return nullptr;
    }
    // data must not point into buf itself, since growing may move the block before the copy.
    auto* at = static_cast<uint8_t*>(growbuf_reserve(buf, n));
    if (at != nullptr) {
        std::memcpy(at, data, static_cast<size_t>(n));
        // Zero the rounding bytes so that nothing stale follows the data.
        std::memset(at + n, 0, static_cast<size_t>((4 - n % 4) % 4));
    }
    return at;
}

void growbuf_free(GrowBuf* buf)
{
    if (buf == nullptr || buf->magic != GROWBUF_MAGIC) return;
    buf->magic = 0;
    // Null for a growing buffer that never got a reservation, which free accepts.
    std::free(buf->data);
    std::free(buf);
}
} // namespace qdx
