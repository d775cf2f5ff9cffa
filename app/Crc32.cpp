/*
 * Computes the checksum one byte at a time with a 256-entry table built at compile time.
 */
#include "app/Crc32.h"
#include <array>

namespace
{
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i)
    {
        // The byte starts in the top bits, so eight shifts push it out completely and leave its
        // remainder.
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        table[i] = c;
    }
    return table;
}

constexpr auto crcTable = makeCrcTable();
static_assert(crcTable[1] == 0x04C11DB7u);
} // namespace

bool computeCrc32(uint32_t* result, uint32_t startValue, const void* data, int32_t length)
{
    if (result == nullptr || data == nullptr || length < 1)
        return false;

    auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = startValue;
    // From start value 0, the single byte 1 selects entry 1 and gives 0x04C11DB7.
    for (int32_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ crcTable[(crc >> 24) ^ bytes[i]];

    *result = crc;
    return true;
}
