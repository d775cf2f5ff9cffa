// The direct read of a master's text (readMasterText, which decodes the
// record it reads into its own buffer) against the general one (readText):
// records of UTF-16 units of every kind give the same string, as stored.
#include <gtest/gtest.h>

#include "ApplicationTestSupport.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace
{
// Fixture that gives each test a fresh folder of its own and deletes it with everything in it
// afterwards.
class DirectTextTest : public librarytest::DriversTest
{
protected:

    void SetUp() override
    {
        // The process number keeps test programs running at the same time apart, and
        // getNonexistentChildFile changes the name if a folder of that name is left over.
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("ordane-direct-text" + juce::String(static_cast<int>(::getpid())), "");
        // A fatal failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(root.createDirectory());
    }
    void TearDown() override { root.deleteRecursively(); }

    juce::File root;
};

juce::String utf8(const char* s) { return juce::String(juce::CharPointer_UTF8(s)); }

TEST_F(DirectTextTest, DirectTextReadsMatchTheGeneralRead)
{
    QdxController c(root.getChildFile("qdxWork").getFullPathName() + "/", false, false);
    ASSERT_TRUE(c.hasWorkspace());
    const char* artists = indexName(QdxIndexId::ART_MST);
    ASSERT_EQ(c.createMTreeIndex(artists), 0);

    // U+FFFD in UTF-8, expected once for each surrogate that has no partner.
    const juce::String replacement = utf8("\xef\xbf\xbd");
    struct Case
    {
        const char* what;
        std::vector<uint16_t> units;
        bool oddByte; // a byte after the units, which is no unit
        juce::String want;
    };
    // In the pair D83C DFB5 the code point is 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5, or F0 9F
    // 8E B5 in UTF-8. In DBFF DBFF DC00 D800 E000 the first unit stands alone, the next two form
    // U+10FC00, and D800 stands alone because E000 lies just past the low surrogates.
    const Case cases[] = {
        { "ASCII", { 'A', 'l', 'p', 'h', 'a', 0 }, false, "Alpha" },
        { "two- and three-byte forms", { 0xE9, 't', 0xE9, ' ', 0x591C, 0x660E, 0x3051, 0 }, false,
          utf8("\xc3\xa9t\xc3\xa9 \xe5\xa4\x9c\xe6\x98\x8e\xe3\x81\x91") },
        { "a surrogate pair", { 'B', 0xD83C, 0xDFB5, '!', 0 }, false, utf8("B\xf0\x9f\x8e\xb5!") },
        { "the lowest and the highest surrogate pair", { 0xD800, 0xDC00, '-', 0xDBFF, 0xDFFF, 0 }, false,
          utf8("\xf0\x90\x80\x80-\xf4\x8f\xbf\xbf") },
        { "a high surrogate before the units just outside the low ones", { 0xDBFF, 0xDBFF, 0xDC00, 0xD800, 0xE000, 0 },
          false, replacement + utf8("\xf4\x8f\xb0\x80") + replacement + utf8("\xee\x80\x80") },
        { "the units on either side of the surrogates", { 0xD7FF, 0xE000, 0 }, false,
          utf8("\xed\x9f\xbf\xee\x80\x80") },
        { "a lone high surrogate", { 'O', 0xD800, 'x', 0 }, false, "O" + replacement + "x" },
        { "a lone low surrogate", { 0xDC00, 'y', 0 }, false, replacement + "y" },
        { "a high surrogate last, without terminator", { 'z', 0xDBFF }, false, "z" + replacement },
        { "units after the terminator", { 'a', 'b', 0, 'c', 'd', 0 }, false, "ab" },
        { "an odd byte at the end", { 'o', 'k' }, true, "ok" },
        { "only the terminator", { 0 }, false, "" },
        { "the highest units", { 0xFFFF, 0xFFFD, 0x7FF, 0x800, 0x80, 0x7F, 0 }, false,
          utf8("\xef\xbf\xbf\xef\xbf\xbd\xdf\xbf\xe0\xa0\x80\xc2\x80\x7f") },
    };
    // Runs parallel to cases: keys[i] belongs to cases[i].
    std::vector<int64_t> keys;
    for (const auto& k : cases)
    {
        std::vector<uint8_t> bytes;
        for (const auto u : k.units)
        {
            // Units are stored low byte first, so 0x591C becomes 1C 59.
            bytes.push_back(static_cast<uint8_t>(u & 0xFF));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        // "ok" then has five bytes, and the fifth must not show up in the text.
        if (k.oddByte)
            bytes.push_back('!');
        keys.push_back(c.insertSerialRecord(artists, bytes.data(), static_cast<int>(bytes.size())));
        // The key is cast to an unsigned type below, so a zero or negative result has to end the
        // test here.
        ASSERT_GT(keys.back(), 0) << k.what;
    }
    // Reading starts only after all the inserts, so each key has to find its own record among the
    // others.
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(cases[i].what);
        const auto key = static_cast<uint32_t>(keys[i]);
        EXPECT_EQ(c.readMasterText(artists, key), c.readText(artists, key));
        // Agreement alone would also hold if both reads were wrong in the same way, so the text is
        // checked against a fixed string too.
        EXPECT_EQ(c.readMasterText(artists, key), cases[i].want);
    }
    c.closeWorkspace();
}
} // namespace
