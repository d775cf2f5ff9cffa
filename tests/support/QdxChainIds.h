// Row ids of a given width for the tests of row-id lists: a number's main
// part is v >> (8 x secondary) and its secondary part the low bytes, each
// stored low byte first, so that numeric order is row-id order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qdxtest
{
struct IdShape
{
    int width;
    int secondary;
};

inline std::vector<uint8_t> encodeId(const IdShape& s, uint64_t v)
{
    std::vector<uint8_t> out(static_cast<size_t>(s.width));
    const int main = s.width - s.secondary;
    const uint64_t sec = s.secondary == 0 ? 0 : v & ((uint64_t{1} << (8 * s.secondary)) - 1);
    const uint64_t m = s.secondary == 0 ? v : v >> (8 * s.secondary);
    for (int i = 0; i < main; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(i < 8 ? m >> (8 * i) : 0);
    for (int i = 0; i < s.secondary; ++i) out[static_cast<size_t>(main + i)] = static_cast<uint8_t>(sec >> (8 * i));
    return out;
}

inline uint64_t decodeId(const IdShape& s, const uint8_t* p)
{
    const int main = s.width - s.secondary;
    uint64_t m = 0;
    uint64_t sec = 0;
    for (int i = std::min(main, 8) - 1; i >= 0; --i) m = m << 8 | p[i];
    for (int i = s.secondary - 1; i >= 0; --i) sec = sec << 8 | p[main + i];
    return s.secondary == 0 ? m : (m << (8 * s.secondary)) | sec;
}
} // namespace qdxtest
