// Typed compare, key sizes, row-id order and the caller's key functions.
#include "typed.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "charset.h"
#include "error.h"

namespace qdx
{
namespace
{
constexpr int kMissingValue = 30001;
constexpr int kUnknownType = 30002;
constexpr int kMissingKey = 150015;
constexpr int kBadArgument = 50001;
constexpr int kOutOfMemory = 1;

// Copies the bytes instead of casting the pointer, so a key may lie at an address not aligned for
// T.
template <typename T>
T load(const void* p, int offset = 0)
{
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + offset, sizeof v);
    return v;
}

// Compares rather than subtracts, so extreme values such as INT32_MIN against 1 cannot overflow.
template <typename T>
int order(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// A total order for floating-point keys: NaN below every number, equal to
// another NaN; numbers by value (so -0 equals +0).
template <typename F>
int float_order(F a, F b)
{
    // A NaN is neither less nor greater than anything, so order() alone would call it equal to
    // every number and the order would no longer be transitive.
    const bool na = std::isnan(a);
    const bool nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
    return order(a, b);
}

// Date as year x 10000 + month x 100 + day (int16 year, uint8 month and day).
int32_t date_number(const void* p)
{
    // 15 March 2024 gives 20240315. Numeric order is calendar order as long as month and day stay
    // below 100.
    return int32_t(load<int16_t>(p, 0)) * 10000 + int32_t(load<uint8_t>(p, 2)) * 100 + load<uint8_t>(p, 3);
}

// Time of day as hour x 10000 + minute x 100 + second, the bytes read signed.
int32_t clock_number(const void* p)
{
    // The clock bytes follow the four date bytes: 13:05:09 gives 130509. Byte 7 of the key is not
    // read, so keys that differ only there compare equal.
    return int32_t(load<int8_t>(p, 4)) * 10000 + int32_t(load<int8_t>(p, 5)) * 100 + load<int8_t>(p, 6);
}

// The time of day matters only between equal dates.
int compare_time(const void* a, const void* b)
{
    const int c = order(date_number(a), date_number(b));
    return c != 0 ? c : order(clock_number(a), clock_number(b));
}

// Unsigned little-endian number of width bytes.
int compare_le(const unsigned char* a, const unsigned char* b, int width)
{
    // The most significant byte is the last one, so the scan runs downwards and the first
    // difference decides. With width 3, 00 01 00 (256) against FF 00 00 (255) ties at byte 2 and
    // is settled by byte 1. A width of 0 compares equal.
    for (int i = width - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}
} // namespace

int typed_compare(int language, int dataType, const void* a, const void* b, int* result)
{
    // On this and the other failures *result is left as it was.
    if (a == nullptr || b == nullptr || result == nullptr)
    {
        set_error(kMissingValue);
        return -1;
    }
    int c;
    switch (dataType & 0xFF)
    {
    case QDX_DT_I8: c = order(load<int8_t>(a), load<int8_t>(b)); break;
    case QDX_DT_I16: c = order(load<int16_t>(a), load<int16_t>(b)); break;
    case QDX_DT_I32: c = order(load<int32_t>(a), load<int32_t>(b)); break;
    case QDX_DT_UI8: c = order(load<uint8_t>(a), load<uint8_t>(b)); break;
    case QDX_DT_UI16: c = order(load<uint16_t>(a), load<uint16_t>(b)); break;
    case QDX_DT_UI32:
    case QDX_DT_SERIAL: c = order(load<uint32_t>(a), load<uint32_t>(b)); break;
    case QDX_DT_FLOAT: c = float_order(load<float>(a), load<float>(b)); break;
    case QDX_DT_DOUBLE: c = float_order(load<double>(a), load<double>(b)); break;
    case QDX_DT_BYTE_VARCHAR:
    case QDX_DT_CHAR_VARCHAR:
    {
        const QdxCharsetOps* row = charset_row(language);
        if (row == nullptr)
        {
            set_error(kUnknownType);
            return -1;
        }
        // The row's compare may return any negative or positive number, since the sign is reduced
        // to -1, 0 or 1 after the switch.
        c = row->compare(a, b);
        break;
    }
    case QDX_DT_DATE: c = order(date_number(a), date_number(b)); break;
    case QDX_DT_TIME: c = compare_time(a, b); break;
    case QDX_DT_TIMESTAMP:
        c = compare_time(a, b);
        // The signed 32-bit field after the eight date and time bytes only breaks ties.
        if (c == 0) c = order(load<int32_t>(a, 8), load<int32_t>(b, 8));
        break;
    // Orders by the first signed 32-bit value and then by the second, so (1, 9) comes before (2,
    // 0).
    case QDX_DT_POINT:
        c = order(load<int32_t>(a, 0), load<int32_t>(b, 0));
        if (c == 0) c = order(load<int32_t>(a, 4), load<int32_t>(b, 4));
        break;
    default: set_error(kUnknownType); return -1;
    }
    *result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return 0;
}

int key_size(int dataType, int stringLength)
{
    switch (dataType & 0xFF)
    {
    case QDX_DT_I8:
    case QDX_DT_UI8: return 1;
    case QDX_DT_DOUBLE:
    case QDX_DT_TIME:
    case QDX_DT_POINT: return 8;
    case QDX_DT_TIMESTAMP: return 12;
    // The caller's length is passed back unchecked.
    case QDX_DT_BYTE_VARCHAR:
    case QDX_DT_CHAR_VARCHAR: return stringLength;
    // A 16-bit key takes four bytes, but typed_compare loads only the first two, so the other two
    // have no effect on the order.
    case QDX_DT_I16:
    case QDX_DT_I32:
    case QDX_DT_UI16:
    case QDX_DT_UI32:
    case QDX_DT_FLOAT:
    case QDX_DT_DATE:
    case QDX_DT_SERIAL: return 4;
    default: set_error(kUnknownType); return -1;
    }
}

int rowid_compare(const void* a, const void* b, int width)
{
    switch (width)
    {
    case 1: return order(load<uint8_t>(a), load<uint8_t>(b));
    case 2: return order(load<uint16_t>(a), load<uint16_t>(b));
    case 4: return order(load<uint32_t>(a), load<uint32_t>(b));
    case 8:
    {
        // The word at offset 4 is the high half: low word FFFFFFFF with high word 0 sorts below
        // low word 0 with high word 1.
        const int c = order(load<uint32_t>(a, 4), load<uint32_t>(b, 4));
        return c != 0 ? c : order(load<uint32_t>(a, 0), load<uint32_t>(b, 0));
    }
    default:
        return compare_le(static_cast<const unsigned char*>(a), static_cast<const unsigned char*>(b), width);
    }
}

int rowid_compare_composite(const void* a, const void* b, int width, int secondary)
{
    // A secondary size that leaves either part empty means there is no split, and the whole id is
    // compared at once.
    if (secondary <= 0 || secondary >= width) return rowid_compare(a, b, width);
    // For width 12 and secondary 4, bytes 0-7 are compared first and bytes 8-11 only on a tie.
    // Comparing all 12 bytes as one number would instead give the last bytes the most weight.
    const int main = width - secondary;
    const int c = rowid_compare(a, b, main);
    if (c != 0) return c;
    return rowid_compare(static_cast<const unsigned char*>(a) + main, static_cast<const unsigned char*>(b) + main,
                         secondary);
}

namespace
{
// The copy of one argument of a caller compare: the probe's copy when the
// argument is the probe, otherwise a bounded copy into `room`.
inline const void* caller_copy(const QdxCharsetOps* row, const void* key, unsigned char* room,
                               const CallerKeyBuffers& buffers)
{
    // The probe is recognised by its address, not its content, so a key changed in place after
    // caller_set_probe would still be compared by its old copy. The null test keeps a null key
    // from matching an unset probeAt.
    if (key != nullptr && key == buffers.probeAt) return buffers.probe;
    charset_bounded_copy(row, room, kCallerKeyBufferSize, key);
    return room;
}

// The caller's function may return any int; only its sign is passed on.
inline int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }
} // namespace

int caller_compare(QdxCompareFn compare, const QdxCharsetOps* row, const void* a, const void* b,
                   CallerKeyBuffers& buffers)
{
    // Each argument has its own buffer, so the second copy does not overwrite the first. The next
    // compare reuses both, so one CallerKeyBuffers must not serve two compares at the same time.
    const void* x = caller_copy(row, a, buffers.first, buffers);
    const void* y = caller_copy(row, b, buffers.second, buffers);
    return sign(compare(row, x, y));
}

int caller_compare_stored(QdxCompareFn compare, const QdxCharsetOps* row, const void* stored, int storedBytes,
                          int unit, const void* probe, CallerKeyBuffers& buffers)
{
    // The mask tests alignment: unit 2 gives mask 1 and refuses odd addresses, unit 1 gives mask 0
    // and accepts any. The unit must be a power of two. A stored size of 2049 or of 0 falls back
    // to the copy.
    const bool inPlace = storedBytes > 0 && storedBytes <= kCallerKeyBufferSize
                         && (reinterpret_cast<uintptr_t>(stored) & static_cast<uintptr_t>(unit - 1)) == 0;
    const void* x = inPlace ? stored : caller_copy(row, stored, buffers.first, buffers);
    const void* y = caller_copy(row, probe, buffers.second, buffers);
    return sign(compare(row, x, y));
}

void caller_set_probe(const QdxCharsetOps* row, const void* key, CallerKeyBuffers& buffers)
{
    // Replaces any earlier probe, as there is room for one. The address is recorded only after the
    // copy is made.
    charset_bounded_copy(row, buffers.probe, kCallerKeyBufferSize, key);
    buffers.probeAt = key;
}

void* convert_key(QdxConvertFn convert, const QdxCharsetOps* row, const void* key)
{
    if (convert == nullptr || row == nullptr)
    {
        set_error(kBadArgument);
        return nullptr;
    }
    if (key == nullptr)
    {
        set_error(kMissingKey);
        return nullptr;
    }
    // The result is not freed here. It is copied before returning, so the library does not depend
    // on how long the function keeps its storage.
    const void* converted = convert(row, key);
    if (converted == nullptr)
    {
        set_error(kMissingKey);
        return nullptr;
    }
    // The row's copy is given no limit, so the allocation relies on this size covering the
    // terminator too.
    const int size = row->byte_length(converted, 1);
    void* copy = std::malloc(static_cast<size_t>(size));
    if (copy == nullptr)
    {
        set_error(kOutOfMemory);
        return nullptr;
    }
    row->copy(copy, converted);
    return copy;
}

// Pairs with the malloc in convert_key; null is accepted and does nothing.
void free_key_copy(void* copy) { std::free(copy); }
} // namespace qdx
