// The ANSI code page: bytes the code page does not define, stateful code
// pages, and the names the setting accepts.
#include "platform/AnsiCodePage.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using namespace ordane::platform;

namespace
{
// Sets a code page for one test and puts the default back afterwards.
struct CodePage
{
    explicit CodePage(const char* name) { ok = setAnsiCodePage(name); }
    ~CodePage() { setAnsiCodePage(defaultAnsiCodePage()); }
    bool ok = false;
};
} // namespace

// An undefined single byte keeps its own number below 0xA0 (as Windows does
// for the gaps of code page 1252) and becomes U+FFFD from 0xA0 on; the text
// goes on after it.
TEST(AnsiCodePage, UndefinedBytesKeepTheirNumberOrBecomeTheReplacement)
{
    struct Case
    {
        const char* codePage;
        std::initializer_list<unsigned char> bytes;
        const char* expected;
    };
    const Case cases[] = {
        { "WINDOWS-1252", { 'a', 0x81, 'b', 0x8D, 0x80 }, "a\xc2\x81" "b\xc2\x8d\xe2\x82\xac" },
        { "SHIFT_JIS", { 0x82, 0xA0, 'z' }, "\xe3\x81\x82" "z" }, // あ
        { "SHIFT_JIS", { 0x80, 'a' }, "\xc2\x80" "a" },
        { "SHIFT_JIS", { 0xA0, 'a' }, "\xef\xbf\xbd" "a" },
        { "SHIFT_JIS", { 'a', 0xFD, 0x82, 0xA0 }, "a\xef\xbf\xbd\xe3\x81\x82" },
        { "SHIFT_JIS", { 'a', 0x82 }, "a\xc2\x82" }, // a lead byte cut off at the end
    };
    for (const auto& c : cases)
    {
        CodePage codePage(c.codePage);
        ASSERT_TRUE(codePage.ok) << c.codePage;
        const std::string in(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(decodeAnsi(in.data(), in.size()).toStdString(), std::string(c.expected)) << c.expected;
    }
}

// A character the code page cannot hold becomes one "?", whatever the length
// of its UTF-8 form, and the text goes on after it.
TEST(AnsiCodePage, CharactersTheCodePageCannotHoldBecomeOneQuestionMarkEach)
{
    struct Case
    {
        const char* what;
        const char* utf8;
        std::string expected;
    };
    const Case cases[] = {
        { "two bytes", "a\xc4\x80" "b", "a?b" },                     // U+0100
        { "three bytes", "a\xe3\x81\x82" "b", "a?b" },               // U+3042
        { "four bytes", "a\xf0\x9f\x8e\xb5" "b", "a?b" },            // U+1F3B5
        { "two in a row", "\xe3\x81\x82\xc4\x80", "??" },
        { "among held characters", "\xc3\xa9\xe3\x81\x82\xe2\x82\xac", "\xe9?\x80" }, // é, U+3042, €
    };
    CodePage codePage("WINDOWS-1252");
    ASSERT_TRUE(codePage.ok);
    for (const auto& c : cases)
    {
        const auto encoded = encodeAnsi(juce::String::fromUTF8(c.utf8));
        EXPECT_EQ(std::string(static_cast<const char*>(encoded.getData()), encoded.getSize()), c.expected) << c.what;
    }
}

TEST(AnsiCodePage, StatefulCodePagesEndInTheirInitialState)
{
    CodePage jis("ISO-2022-JP");
    ASSERT_TRUE(jis.ok);
    // あ is written after a shift to JIS X 0208 and followed by the shift back.
    const auto encoded = encodeAnsi(juce::String::fromUTF8("a\xe3\x81\x82"));
    EXPECT_EQ(std::string(static_cast<const char*>(encoded.getData()), encoded.getSize()),
              std::string("a\x1b$B$\"\x1b(B"));
    EXPECT_EQ(decodeAnsi(encoded.getData(), encoded.getSize()).toStdString(), "a\xe3\x81\x82");
}

// The "?" for a character the code page cannot hold is an ASCII byte: a
// shift to double bytes before it is ended first, or the "?" would be read
// as half of a double-byte character.
TEST(AnsiCodePage, StatefulCodePagesShiftBackBeforeAQuestionMark)
{
    struct Case
    {
        const char* what;
        const char* utf8;
        std::string expected;
        const char* decoded;
    };
    const Case cases[] = {
        { "after a double-byte character", "\xe6\xbc\xa2\xc4\x80" "b", "\x1b$B4A\x1b(B?b", "\xe6\xbc\xa2?b" },
        { "between two of them", "\xe6\xbc\xa2\xc4\x80\xe6\xbc\xa2", "\x1b$B4A\x1b(B?\x1b$B4A\x1b(B",
          "\xe6\xbc\xa2?\xe6\xbc\xa2" },
        { "in the initial state", "a\xc4\x80\xe6\xbc\xa2", "a?\x1b$B4A\x1b(B", "a?\xe6\xbc\xa2" },
    };
    CodePage jis("ISO-2022-JP");
    ASSERT_TRUE(jis.ok);
    for (const auto& c : cases)
    {
        const auto encoded = encodeAnsi(juce::String::fromUTF8(c.utf8));
        EXPECT_EQ(std::string(static_cast<const char*>(encoded.getData()), encoded.getSize()), c.expected) << c.what;
        EXPECT_EQ(decodeAnsi(encoded.getData(), encoded.getSize()).toStdString(), std::string(c.decoded)) << c.what;
    }
}

TEST(AnsiCodePage, EmptyAndUnknownNamesAreRefused)
{
    for (const char* name : { "", "NO-SUCH-CHARSET" })
    {
        EXPECT_FALSE(setAnsiCodePage(name)) << name;
        EXPECT_EQ(getAnsiCodePage(), "WINDOWS-1252") << name;
    }
}
