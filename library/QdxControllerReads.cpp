// Direct reads of the controller: the same results as readRecord and
// readText, with fewer library calls (the ordering of ids by an index, which
// uses the intersection's flag table, is in QdxController.cpp). Each
// takes the process-wide database lock for its whole run, as every other
// operation does, and logs failures the same way.
#include "library/QdxController.h"

#include "library/QdxSchema.h"
#include "library/SortKeyCollation.h"

#include <array>
#include <cstring>

namespace
{
// Room for a text of 510 UTF-16 units with its terminator; longer records take
// the general path.
constexpr int kDirectReadBytes = 1024;

bool isSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Appends the UTF-8 form of code point c (below 0x110000, not a surrogate).
char* putUtf8(char* out, uint32_t c)
{
    if (c < 0x80)
    {
        *out++ = static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// decodeText for a record read into the direct buffer: the same string (the
// units up to the first 0; a pair of surrogates as one character, a lone
// surrogate as U+FFFD), put together on the stack in the UTF-8 form the
// string keeps, which it then copies as it stands.
juce::String decodeDirect(const uint8_t* p, size_t size)
{
    const size_t count = size / 2;
    // Three bytes at most for each unit (a pair of units takes four).
    std::array<char, 3 * (kDirectReadBytes / 2)> utf8;
    char* out = utf8.data();
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t u = static_cast<uint32_t>(p[2 * i]) | static_cast<uint32_t>(p[2 * i + 1]) << 8;
        if (u == 0)
            break;
        if (!isSurrogate(u))
        {
            out = putUtf8(out, u);
            continue;
        }
        if (u <= 0xDBFF && i + 1 < count)
        {
            const uint32_t v = static_cast<uint32_t>(p[2 * i + 2]) | static_cast<uint32_t>(p[2 * i + 3]) << 8;
            if (v >= 0xDC00 && v <= 0xDFFF)
            {
                out = putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        out = putUtf8(out, 0xFFFD);
    }
    return juce::String::fromUTF8(utf8.data(), static_cast<int>(out - utf8.data()));
}
} // namespace

int QdxController::readMasterInto(const char* name, uint32_t key, uint8_t* buffer, int size, bool& found)
{
    auto* index = keptIndex(name);
    found = index != nullptr;
    return found ? qdx_get_mtd(index, &key, buffer, size) : 0;
}

juce::MemoryBlock QdxController::readMasterRecord(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    std::array<uint8_t, kDirectReadBytes> buffer;
    bool found = false;
    const int length = readMasterInto(name, key, buffer.data(), static_cast<int>(buffer.size()), found);
    if (!found)
        return {}; // logged as readRecord logs it
    if (length > 0)
        return juce::MemoryBlock(buffer.data(), static_cast<size_t>(length));
    // Absent, too long for the buffer or a failure: readRecord tells which.
    return readRecord(name, key);
}

juce::String QdxController::readMasterText(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    std::array<uint8_t, kDirectReadBytes> buffer;
    bool found = false;
    const int length = readMasterInto(name, key, buffer.data(), static_cast<int>(buffer.size()), found);
    if (!found)
        return {}; // logged as readText logs it
    if (length > 0 && length <= kDirectReadBytes)
        return decodeDirect(buffer.data(), static_cast<size_t>(length));
    return readText(name, key);
}
