#include "app/Utf8Text.h"

#include <cstring>
#include <vector>

juce::String decodeUtf8Text(const uint8_t* bytes, size_t length, bool* wellFormed)
{
    const size_t n = strnlen(reinterpret_cast<const char*>(bytes), length);

    // Decoded here rather than by the library's check, which lets overlong
    // forms through as they are.
    std::vector<juce::juce_wchar> chars;
    bool valid = true;
    size_t i = 0;
    while (i < n)
    {
        const uint8_t lead = bytes[i];
        const int extra = lead < 0x80 ? 0
                        : (lead & 0xE0) == 0xC0 ? 1
                        : (lead & 0xF0) == 0xE0 ? 2
                        : (lead & 0xF8) == 0xF0 ? 3
                                                : -1;
        if (extra == 0)
        {
            chars.push_back(lead);
            ++i;
            continue;
        }
        uint32_t c = 0;
        bool ok = extra > 0 && i + static_cast<size_t>(extra) < n;
        if (ok)
        {
            c = lead & (0x3Fu >> extra);
            for (int k = 1; k <= extra && ok; ++k)
            {
                const uint8_t b = bytes[i + static_cast<size_t>(k)];
                ok = (b & 0xC0) == 0x80;
                c = (c << 6) | (b & 0x3F);
            }
        }
        // An overlong form (a character in more bytes than it needs, such as
        // C0 80 for NUL) is invalid too: taken as its character it could end
        // the text early.
        static constexpr uint32_t shortestForm[] = { 0, 0x80, 0x800, 0x10000 };
        if (!ok || c < shortestForm[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        {
            chars.push_back(0xFFFD);
            valid = false;
            ++i;
            continue;
        }
        chars.push_back(static_cast<juce::juce_wchar>(c));
        i += static_cast<size_t>(extra) + 1;
    }
    if (wellFormed != nullptr)
        *wellFormed = valid;
    chars.push_back(0);
    return juce::String(juce::CharPointer_UTF32(chars.data()));
}
