// Decoding UTF-8 texts read from tags: what is kept, what becomes U+FFFD, and
// that a sequence cut by the end of the buffer is never completed from the
// bytes that follow it in memory.
#include "app/Utf8Text.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
struct Utf8Case
{
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<juce::juce_wchar> expected;
    bool wellFormed;
};

TEST(Utf8Text, KeepsValidCharactersAndReplacesEachBadByte)
{
    const Utf8Case cases[] = {
        { "ascii", { 'D', 'J' }, { 'D', 'J' }, true },
        // The smallest character of each length is valid, not an overlong form.
        { "smallest two-byte character", { 0xC2, 0x80 }, { 0x80 }, true },
        { "smallest three-byte character", { 0xE0, 0xA0, 0x80 }, { 0x800 }, true },
        { "smallest four-byte character", { 0xF0, 0x90, 0x80, 0x80 }, { 0x10000 }, true },
        { "largest character", { 0xF4, 0x8F, 0xBF, 0xBF }, { 0x10FFFF }, true },
        // One below the smallest: the overlong forms of 7F, 7FF and FFFF.
        { "overlong two-byte form", { 0xC1, 0xBF }, { 0xFFFD, 0xFFFD }, false },
        { "overlong three-byte form", { 0xE0, 0x9F, 0xBF }, { 0xFFFD, 0xFFFD, 0xFFFD }, false },
        { "overlong four-byte form", { 0xF0, 0x8F, 0xBF, 0xBF }, { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD }, false },
        { "past U+10FFFF", { 0xF4, 0x90, 0x80, 0x80 }, { 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD }, false },
        { "bad continuation byte", { 0xC3, 'A', 0xE2, 0x82, 'B' }, { 0xFFFD, 'A', 0xFFFD, 0xFFFD, 'B' }, false },
        { "surrogate", { 0xED, 0xA0, 0x80 }, { 0xFFFD, 0xFFFD, 0xFFFD }, false },
        // Both ends of the surrogate range are invalid; the characters just
        // outside it are not.
        { "last surrogate", { 0xED, 0xBF, 0xBF }, { 0xFFFD, 0xFFFD, 0xFFFD }, false },
        { "character before the surrogates", { 0xED, 0x9F, 0xBF }, { 0xD7FF }, true },
        { "character after the surrogates", { 0xEE, 0x80, 0x80 }, { 0xE000 }, true },
        { "stops at the first NUL", { 'a', 0x00, 'b' }, { 'a' }, true },
        { "sequence cut by a NUL", { 'a', 0xC3, 0x00, 0xA9 }, { 'a', 0xFFFD }, false },
    };
    for (const auto& c : cases)
    {
        bool wellFormed = ! c.wellFormed;
        const auto text = decodeUtf8Text(c.bytes.data(), c.bytes.size(), &wellFormed);
        std::vector<juce::juce_wchar> got;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            got.push_back(p.getAndAdvance());
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(wellFormed, c.wellFormed) << c.name;
        // The flag is optional.
        EXPECT_EQ(decodeUtf8Text(c.bytes.data(), c.bytes.size()), text) << c.name;
    }
}

TEST(Utf8Text, ASequenceCutByTheEndOfTheBufferIsNotCompletedFromTheBytesAfterIt)
{
    // "aé" in memory, but the buffer given ends after the lead byte of é: the
    // continuation byte beyond it belongs to something else.
    const uint8_t memory[] = { 'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC };
    const struct
    {
        size_t length;
        std::vector<juce::juce_wchar> expected;
    } cases[] = {
        { 2, { 'a', 0xFFFD } },
        { 4, { 'a', 0xE9, 0xFFFD } },
        { 5, { 'a', 0xE9, 0xFFFD, 0xFFFD } },
        { 6, { 'a', 0xE9, 0x20AC } },
    };
    for (const auto& c : cases)
    {
        bool wellFormed = true;
        const auto text = decodeUtf8Text(memory, c.length, &wellFormed);
        std::vector<juce::juce_wchar> got;
        for (auto p = text.getCharPointer(); ! p.isEmpty();)
            got.push_back(p.getAndAdvance());
        EXPECT_EQ(got, c.expected) << "length " << c.length;
        EXPECT_EQ(wellFormed, c.length == 6) << "length " << c.length;
    }
}
} // namespace
