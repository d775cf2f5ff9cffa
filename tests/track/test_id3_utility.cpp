// The ID3 byte and text routines, the genre list and the ANSI code page.
#include "TagFixtures.h"

#include "platform/AnsiCodePage.h"
#include "track/Id3Utility.h"
#include "track/TagFileWrite.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

using namespace tagtest;

namespace
{
const Id3Utility util;

juce::MemoryInputStream streamOf(const juce::MemoryBlock& block)
{
    return juce::MemoryInputStream(block, true);
}
} // namespace

TEST(Id3Utility, ReadsSizesSyncsafeAndPlain)
{
    struct Case
    {
        juce::MemoryBlock input;
        int n;
        bool syncsafe;
        uint32_t expected;
    } cases[] = {
        { bytes({ 0, 0, 2, 1 }), 4, true, 257 },
        { bytes({ 0, 0, 2, 1 }), 4, false, 513 },
        { bytes({ 0x7F, 0x7F, 0x7F, 0x7F }), 4, true, 0x0FFFFFFF },
        { bytes({ 0x01, 0xFF, 0x10 }), 3, false, 0x01FF10 },
        // The top bit of a syncsafe byte is not masked: 1 * 128 + 0x80.
        { bytes({ 0x01, 0x80 }), 2, true, 256 },
    };
    for (const auto& c : cases)
    {
        auto in = streamOf(c.input);
        EXPECT_EQ(util.readSize(in, c.n, c.syncsafe), c.expected) << hex(c.input);
        EXPECT_EQ(in.getPosition(), c.n);
    }
}

TEST(Id3Utility, ReadsUnsynchronisedBytesAndSizes)
{
    struct Case
    {
        juce::MemoryBlock input;
        int count;
        bool flag;
        juce::MemoryBlock expected;
    } cases[] = {
        { bytes({ 0xFF, 0x00, 0xE0 }), 2, true, bytes({ 0xFF, 0xE0 }) },
        { bytes({ 0xFF, 0x00, 0xE0 }), 2, false, bytes({ 0xFF, 0x00 }) },
        { bytes({ 0xFF, 0x00, 0x00, 0x41 }), 2, true, bytes({ 0xFF, 0x00 }) },
        { bytes({ 0x00, 0xFF, 0x41 }), 3, true, bytes({ 0x00, 0xFF, 0x41 }) },
        // A stream that ends early delivers zeros.
        { bytes({ 0x41 }), 3, false, bytes({ 0x41, 0, 0 }) },
    };
    for (const auto& c : cases)
    {
        auto in = streamOf(c.input);
        juce::MemoryBlock out((size_t) c.count, true);
        util.readBytes(in, out.getData(), c.count, c.flag);
        EXPECT_EQ(hex(out), hex(c.expected)) << hex(c.input);
    }

    auto in = streamOf(bytes({ 0x00, 0xFF, 0x00, 0x10, 0x20 }));
    EXPECT_EQ(util.readSizeUnsynchronised(in, 4, true), 0x00FF1020u);
    auto plain = streamOf(bytes({ 0x00, 0xFF, 0x00, 0x10 }));
    EXPECT_EQ(util.readSizeUnsynchronised(plain, 4, false), 0x00FF0010u);
    auto raw = streamOf(bytes({ 0x10, 0x20, 0x30, 0x40 }));
    EXPECT_EQ(util.readRawInt32(raw), 0x40302010u);
}

TEST(Id3Utility, EncodesIntegers)
{
    EXPECT_EQ(hex(util.encodeSyncsafe32(257)), "00 00 02 01");
    EXPECT_EQ(hex(util.encodeSyncsafe32(0x0FFFFFFF)), "7f 7f 7f 7f");
    EXPECT_EQ(hex(util.encodeBigEndian32(0x0000FF10)), "00 00 ff 10");
    EXPECT_EQ(hex(util.encodeBigEndian24(0x12345678)), "34 56 78");
    EXPECT_EQ(hex(util.encodeLittleEndian32(0x01FF)), "ff 01 00 00");

    // Syncsafe encoding and reading are inverse for every 28-bit value.
    for (uint32_t v : { 0u, 1u, 127u, 128u, 16383u, 16384u, 2097151u, 0x0ABCDEFu, 0x0FFFFFFFu })
    {
        auto in = streamOf(util.encodeSyncsafe32(v));
        EXPECT_EQ(util.readSize(in, 4, true), v);
    }
}

TEST(Id3Utility, UnsynchronisesAndRoundTrips)
{
    struct Case
    {
        juce::MemoryBlock input;
        const char* expected;
    } cases[] = {
        { bytes({ 0xFF, 0xE0 }), "ff 00 e0" },
        { bytes({ 0xFF, 0x00 }), "ff 00 00" },
        { bytes({ 0xFF, 0x41 }), "ff 41" },
        { bytes({ 0x41, 0xFF }), "41 ff" },
        { bytes({ 0xFF, 0xFF, 0xFB }), "ff 00 ff 00 fb" },
        { bytes({}), "" },
    };
    for (const auto& c : cases)
    {
        const auto out = util.unsynchronise(c.input);
        EXPECT_EQ(hex(out), c.expected);
        // Reversing gives the input back, and no false MPEG sync remains.
        EXPECT_EQ(hex(util.resynchronise(out.getData(), out.getSize())), hex(c.input));
        const auto* p = static_cast<const uint8_t*>(out.getData());
        for (size_t i = 0; i + 1 < out.getSize(); ++i)
            EXPECT_FALSE(p[i] == 0xFF && p[i + 1] >= 0xE0) << c.expected;
    }

    // Only the bytes given are looked at: a 0xFF just before them (the end
    // of a frame header, say) does not make their first 0x00 a stuffed byte.
    const auto afterFF = bytes({ 0xFF, 0x00, 0x41 });
    EXPECT_EQ(hex(util.resynchronise(static_cast<const char*>(afterFF.getData()) + 1, 2)), "00 41");

    // Random blocks round-trip through both directions and through the
    // stream reader.
    juce::Random random(42);
    for (int round = 0; round < 50; ++round)
    {
        juce::MemoryBlock block((size_t) random.nextInt(64) + 1);
        for (size_t i = 0; i < block.getSize(); ++i)
            block[i] = (char) (random.nextBool() ? 0xFF : random.nextInt(256));
        const auto out = util.unsynchronise(block);
        EXPECT_EQ(hex(util.resynchronise(out.getData(), out.getSize())), hex(block));
        auto in = streamOf(out);
        juce::MemoryBlock read(block.getSize(), true);
        util.readBytes(in, read.getData(), (int) block.getSize(), true);
        EXPECT_EQ(hex(read), hex(block));
    }
}

TEST(Id3Utility, EncodesTexts)
{
    struct Case
    {
        int encoding;
        juce::String text;
        const char* expected;
    } cases[] = {
        { 1, "abc", "01 ff fe 61 00 62 00 63 00 00 00" },
        { 2, "abc", "02 00 61 00 62 00 63 00 00" },
        { 3, "abc", "03 61 62 63 00" },
        { 1, "", "01 ff fe 00 00" },
        { 3, "", "03" },
        { 0, "abc", "00 61 62 63 00" },
        { 0, juce::String::fromUTF8("\xc3\xa9\xe2\x82\xac"), "00 e9 80 00" }, // é and € in Windows-1252
        { 0, juce::String::fromUTF8("\xe2\x98\x83"), "00 3f 00" },           // no snowman: "?"
        // One "?" for each character the code page lacks, whatever the length
        // of its UTF-8 sequence, and the characters around it kept.
        { 0, juce::String::fromUTF8("a\xc4\x81" "b"), "00 61 3f 62 00" },       // U+0101, two bytes
        { 0, juce::String::fromUTF8("a\xf0\x9d\x84\x9e" "b"), "00 61 3f 62 00" }, // U+1D11E, four bytes
        { 1, juce::String::fromUTF8("\xf0\x9d\x84\x9e"), "01 ff fe 34 d8 1e dd 00 00" },
        { 2, juce::String::fromUTF8("\xf0\x90\x80\x80"), "02 d8 00 dc 00 00 00" }, // U+10000, the first pair
        { 2, juce::String::fromUTF8("\xc3\xa9"), "02 00 e9 00 00" },
        { 4, "abc", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(util.encodeText(c.encoding, c.text)), c.expected) << c.encoding << " " << c.text;
}

TEST(Id3Utility, DecodesTexts)
{
    struct Case
    {
        int encoding;
        juce::MemoryBlock input;
        const char* expectedUtf8;
    } cases[] = {
        { 1, bytes({ 0xFE, 0xFF, 0x00, 0x41 }), "A" },
        { 1, bytes({ 0xFF, 0xFE, 0x41, 0x00, 0xE9, 0x00 }), "A\xc3\xa9" },
        { 1, bytes({ 0xFF, 0xFE, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00 }), "A" }, // ends at the terminator
        { 1, bytes({ 0xFF, 0xFE, 0x34, 0xD8, 0x1E, 0xDD }), "\xf0\x9d\x84\x9e" },
        { 1, bytes({ 0xFF, 0xFE, 0x00, 0xD8, 0x00, 0xDC }), "\xf0\x90\x80\x80" },           // U+10000, the lowest pair
        { 1, bytes({ 0xFF, 0xFE, 0xFF, 0xDB, 0xFF, 0xDF }), "\xf4\x8f\xbf\xbf" },           // U+10FFFF, the highest pair
        { 1, bytes({ 0xFF, 0xFE, 0x34, 0xD8 }), "\xef\xbf\xbd" },                // lone surrogate
        { 1, bytes({ 0xFF, 0xFE, 0x41, 0x00, 0x00, 0xDC }), "A\xef\xbf\xbd" },    // a low one after a letter
        // An odd byte count: the last byte pairs with an added 0x00.
        { 1, bytes({ 0xFF, 0xFE, 0x41 }), "A" },
        { 1, bytes({ 0xFF, 0xFE, 0x41, 0x00, 0x42 }), "AB" },
        { 1, bytes({ 0xFE, 0xFF, 0x00, 0x41, 0x00 }), "A" },
        { 1, bytes({ 0xFE, 0xFF, 0x00, 0x41, 0x4E }), "A\xe4\xb8\x80" }, // 4E 00 is U+4E00
        { 1, bytes({ 0xFF, 0xFE }), "" },
        { 1, bytes({ 0xEF, 0xBB, 0xBF, 0x61, 0x62 }), "ab" },                    // no mark: UTF-8
        { 1, bytes({ 0xEF, 0xBB, 0xBF }), "" },                                  // the UTF-8 signature alone
        { 1, bytes({ 0x61, 0x62, 0x63 }), "abc" },                              // nor a UTF-8 signature
        { 2, bytes({ 0x00, 0x41, 0x00, 0x42 }), "AB" },
        { 2, bytes({ 0x00, 0x41, 0x42 }), "A" }, // length / 2 characters
        { 2, bytes({ 0x41 }), "" },              // no whole unit: an empty text
        { 2, juce::MemoryBlock(), "" },
        { 3, bytes({ 0x61, 0xC3, 0xA9, 0x00, 0x62 }), "a\xc3\xa9" },
        { 3, bytes({ 0x61, 0xC3 }), "a\xef\xbf\xbd" },                          // cut sequence
        // Valid sequences next to a bad byte are still decoded.
        { 3, bytes({ 0xC3, 0xA9, 0xFF, 0xE2, 0x82, 0xAC, 0x62 }), "\xc3\xa9\xef\xbf\xbd\xe2\x82\xac" "b" },
        // An overlong form is no character (here it would be a NUL that ends
        // the text early).
        { 3, bytes({ 0x41, 0xC0, 0x80, 0x42, 0xFF }), "A\xef\xbf\xbd\xef\xbf\xbd" "B\xef\xbf\xbd" },
        { 3, bytes({ 0x41, 0xC0, 0x80, 0x42 }), "A\xef\xbf\xbd\xef\xbf\xbd" "B" },
        { 3, bytes({ 0x41, 0xE0, 0x81, 0x81, 0x42, 0xFF }), "A\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "B\xef\xbf\xbd" },
        { 0, bytes({ 0x80, 0xE9, 0x00, 0x41 }), "\xe2\x82\xac\xc3\xa9" },
        { 0, bytes({ 0x81 }), "\xc2\x81" },                                     // undefined in 1252
        { 7, bytes({ 0x41 }), "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(util.decodeText(c.encoding, c.input.getData(), c.input.getSize()).toStdString(),
                  std::string(c.expectedUtf8))
            << c.encoding << " " << hex(c.input);

    // encodeText and decodeText are inverse in every encoding.
    const juce::String sample = juce::String::fromUTF8("Caf\xc3\xa9 \xe2\x82\xac 12");
    for (int encoding = 0; encoding <= 3; ++encoding)
    {
        const auto encoded = util.encodeText(encoding, sample);
        EXPECT_EQ(util.decodeText(encoding, (const char*) encoded.getData() + 1, encoded.getSize() - 1), sample)
            << encoding;
    }
}

TEST(Id3Utility, AnsiCodePageIsASetting)
{
    EXPECT_EQ(ordane::platform::getAnsiCodePage(), "WINDOWS-1252");
    EXPECT_FALSE(ordane::platform::setAnsiCodePage("NO-SUCH-CHARSET"));
    EXPECT_EQ(ordane::platform::getAnsiCodePage(), "WINDOWS-1252");

    ASSERT_TRUE(ordane::platform::setAnsiCodePage("SHIFT_JIS"));
    const auto sjis = bytes({ 0x82, 0xA0, 0x83, 0x41 }); // あ ア
    EXPECT_EQ(util.decodeAnsi(sjis.getData(), sjis.getSize()).toStdString(), "\xe3\x81\x82\xe3\x82\xa2");
    EXPECT_EQ(hex(util.encodeText(0, juce::String::fromUTF8("\xe3\x81\x82"))), "00 82 a0 00");
    ASSERT_TRUE(ordane::platform::setAnsiCodePage(ordane::platform::defaultAnsiCodePage()));
    EXPECT_EQ(util.decodeAnsi(sjis.getData(), 1).toStdString(), "\xe2\x80\x9a"); // ‚ in 1252
}

TEST(Id3Utility, TurnsGenreReferencesIntoNames)
{
    struct Case
    {
        const char* input;
        const char* expected;
    } cases[] = {
        { "(0)", "Blues" },      { "(17)", "Rock" },        { "(13)", "Pop" },
        { "(147)", "SynthPop" }, { "(148)", "(148)" },      { "(255)", "(255)" },
        { "(00)", "(00)" },      { "()", "()" },            { "(Rock)", "(Rock)" },
        { "(13)Pop", "(13)Pop" }, { "Rock", "Rock" },       { "17", "17" },
        { "", "" },              { "(-1)", "(-1)" },        { "(78)", "Rock & Roll" },
        { "(14)", "R&B" },       { "(123)", "A capella" },  { "(99999999999)", "(99999999999)" },
        { "(+5)", "Funk" },      { "(+0)", "(+0)" },        { "(-0)", "(-0)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(util.genreFromReference(c.input).toStdString(), std::string(c.expected)) << c.input;

    // The list's spellings where published copies differ.
    const std::pair<int, const char*> names[] = {
        { 0, "Blues" }, { 14, "R&B" }, { 40, "AlternRock" }, { 67, "Psychadelic" }, { 78, "Rock & Roll" },
        { 79, "Hard Rock" }, { 80, "Folk" }, { 85, "Bebob" }, { 100, "Humour" }, { 123, "A capella" },
        { 127, "Drum & Bass" }, { 128, "Club-House" }, { 132, "BritPop" }, { 146, "JPop" }, { 147, "SynthPop" },
    };
    for (const auto& [index, name] : names)
        EXPECT_STREQ(id3GenreNames[index], name) << index;
    for (int i = 0; i < id3GenreCount; ++i)
        EXPECT_GT(std::strlen(id3GenreNames[i]), 0u) << i;
    EXPECT_STREQ(id3PictureFilePattern, "*.jpg;*.jpeg;*.png");
}

TEST(Id3Utility, ExtractsPictures)
{
    const auto jpeg = bytes({ 0xFF, 0xD8, 0xFF, 0xE0, 0x01, 0x02, 0xFF, 0xD9 });
    const auto withPrefix = join({ bytes({ 0x00, 0xFF, 0x00 }), jpeg });
    EXPECT_EQ(hex(util.extractJpeg(withPrefix, 0)), hex(jpeg));
    EXPECT_EQ(hex(util.extractJpeg(withPrefix, 3)), hex(jpeg));
    EXPECT_EQ(util.extractJpeg(bytes({ 0x01, 0x02, 0x03, 0x04 }), 0).getSize(), 0u);
    EXPECT_EQ(util.extractJpeg(withPrefix, 100).getSize(), 0u);

    const auto png = join({ bytes({ 0x89 }), text("PNG\r\n"), bytes({ 0x1A, 0x0A, 0, 0, 0, 0 }), text("IEND"),
                            bytes({ 0xAE, 0x42, 0x60, 0x82 }) });
    EXPECT_EQ(hex(util.extractPng(png, 0)), hex(png));
    EXPECT_EQ(hex(util.extractPng(join({ png, bytes({ 1, 2, 3 }) }), 0)), hex(png));
    // A CRC cut short by the block's end.
    const juce::MemoryBlock cut(png.getData(), png.getSize() - 2);
    EXPECT_EQ(hex(util.extractPng(cut, 0)), hex(cut));
    EXPECT_EQ(util.extractPng(text("no image chunk end here"), 0).getSize(), 0u);
}

TEST(Id3Utility, WritesWholeFileThroughATemporaryFile)
{
    TempFolder temp;
    const auto file = temp.file("song.mp3");
    ASSERT_TRUE(writeFile(file, text("0123456789")));
    ASSERT_TRUE(util.writeWholeFile(file, text("abc")));
    EXPECT_EQ(readFile(file).toString(), "abc3456789"); // never shortened
    ASSERT_TRUE(util.writeWholeFile(file, text("ABCDEFGHIJKLMN")));
    EXPECT_EQ(readFile(file).toString(), "ABCDEFGHIJKLMN");
    EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 1); // no temporary file left

    // A file that may not be written stays as it was, and the failure is
    // reported.
    // (The super-user may write anything, so the check needs another user.)
    if (geteuid() != 0)
    {
        ASSERT_TRUE(file.setReadOnly(true));
        EXPECT_FALSE(util.writeWholeFile(file, text("xyz")));
        EXPECT_EQ(readFile(file).toString(), "ABCDEFGHIJKLMN");
        file.setReadOnly(false);
    }

    // A missing file is created with the block; a missing folder gives
    // nothing to write into.
    ASSERT_TRUE(util.writeWholeFile(temp.file("new.mp3"), text("abc")));
    EXPECT_EQ(readFile(temp.file("new.mp3")).toString(), "abc");
    EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 2);
    EXPECT_FALSE(util.writeWholeFile(temp.file("missing/song.mp3"), text("abc")));
}

// A link whose file does not exist yet: the block is written where the link
// points and the link stays a link; a link that leads nowhere that can be
// written (a missing folder, a loop) is refused and left as it is.
TEST(Id3Utility, WritesWholeFileThroughALinkToAMissingFile)
{
    TempFolder temp;
    const auto store = temp.file("store");
    const auto links = temp.file("links");
    ASSERT_TRUE(store.createDirectory());
    ASSERT_TRUE(links.createDirectory());

    struct Link
    {
        const char* name;
        const char* pointsTo;
    };
    struct Case
    {
        const char* name;
        std::vector<Link> links; // in links; the first is the path written
        const char* created;     // the file in store that receives the block, or null when refused
    };
    const Case cases[] = {
        { "relative", { { "a.mp3", "../store/a.mp3" } }, "a.mp3" },
        { "chain", { { "b.mp3", "b2.mp3" }, { "b2.mp3", "../store/b.mp3" } }, "b.mp3" },
        { "missing folder", { { "c.mp3", "../nowhere/c.mp3" } }, nullptr },
        { "loop", { { "d.mp3", "d2.mp3" }, { "d2.mp3", "d.mp3" } }, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const auto& l : c.links)
            ASSERT_EQ(::symlink(l.pointsTo, links.getChildFile(l.name).getFullPathName().toRawUTF8()), 0);
        EXPECT_EQ(util.writeWholeFile(links.getChildFile(c.links.front().name), text(c.name)), c.created != nullptr);
        for (const auto& l : c.links)
            EXPECT_TRUE(links.getChildFile(l.name).isSymbolicLink()) << l.name << " is no longer a link";
        if (c.created != nullptr)
        {
            EXPECT_EQ(readFile(store.getChildFile(c.created)).toString(), c.name);
        }
    }
    // Nothing else was made: the links, one file per written case, no
    // temporary file, no folder.
    EXPECT_EQ(links.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 6);
    EXPECT_EQ(store.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 2);
    EXPECT_FALSE(temp.file("nowhere").exists());
}

TEST(Id3Utility, ReplacesARangeOfAFileAndCopiesTheRestFromIt)
{
    TempFolder temp;
    const auto file = temp.file("song.mp3");
    struct Case
    {
        const char* name;
        int64_t offset, length;
        const char* block;
        const char* expected;
    };
    const Case cases[] = {
        { "a longer block inside", 3, 2, "abcd", "012abcd56789" },
        { "a block of the same length", 3, 2, "ab", "012ab56789" },
        { "an insertion at the start", 0, 0, "ab", "ab0123456789" },
        { "an addition at the end", 10, 0, "ab", "0123456789ab" },
        { "the whole file", 0, 10, "abcdefghijkl", "abcdefghijkl" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(file, text("0123456789")));
        ASSERT_TRUE(util.replaceFileRange(file, c.offset, c.length, text(c.block), 10));
        EXPECT_EQ(readFile(file).toString(), c.expected);
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 1); // no temporary file left
    }

    // A file that is no longer the length it was read with, and a range
    // that does not lie inside that length, are refused and the file stays
    // as it was.
    struct Refused
    {
        const char* name;
        int64_t offset, length, expectedLength;
    };
    const Refused refused[] = {
        { "the file grew", 3, 2, 9 },
        { "the file shrank", 3, 2, 11 },
        { "the range runs past the end", 8, 3, 10 },
        { "the range starts past the end", 11, 0, 10 },
        { "a negative offset", -1, 2, 10 },
        { "a negative length", 3, -1, 10 },
    };
    for (const auto& r : refused)
    {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(writeFile(file, text("0123456789")));
        EXPECT_FALSE(util.replaceFileRange(file, r.offset, r.length, text("ab"), r.expectedLength));
        EXPECT_EQ(readFile(file).toString(), "0123456789");
        EXPECT_EQ(temp.get().getNumberOfChildFiles(juce::File::findFiles, "*"), 1);
    }

    // A missing file is not created.
    EXPECT_FALSE(util.replaceFileRange(temp.file("missing.mp3"), 0, 0, text("ab"), 0));
    EXPECT_FALSE(temp.file("missing.mp3").exists());
}

TEST(TagFileWrite, ResolvesEveryLinkOnTheWayToTheFile)
{
    TempFolder temp;
    // temp/music/real.mp3, reached through links to it, to a link, through a
    // linked folder and by a relative link; links that lead nowhere.
    const auto music = temp.file("music");
    ASSERT_TRUE(music.createDirectory());
    const auto real = music.getChildFile("real.mp3");
    ASSERT_TRUE(writeFile(real, text("audio")));
    ASSERT_TRUE(real.createSymbolicLink(temp.file("link1.mp3"), true));
    ASSERT_TRUE(temp.file("link1.mp3").createSymbolicLink(temp.file("link2.mp3"), true));
    ASSERT_TRUE(music.createSymbolicLink(temp.file("folder"), true));
    ASSERT_EQ(::symlink("music/real.mp3", temp.file("relative.mp3").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ(::symlink("missing.mp3", temp.file("dangling.mp3").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ(::symlink("loop-b.mp3", temp.file("loop-a.mp3").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ(::symlink("loop-a.mp3", temp.file("loop-b.mp3").getFullPathName().toRawUTF8()), 0);
    const auto realPath = tagfile::resolvedTarget(real).getFullPathName(); // the temporary folder may itself be linked

    struct Case
    {
        const char* path;
        bool resolves; // else it comes back unchanged
    } cases[] = {
        { "music/real.mp3", true }, { "link1.mp3", true },     { "link2.mp3", true },    { "folder/real.mp3", true },
        { "relative.mp3", true },   { "dangling.mp3", false }, { "loop-a.mp3", false }, { "missing.mp3", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        const auto file = temp.file(c.path);
        EXPECT_EQ(tagfile::resolvedTarget(file).getFullPathName(), c.resolves ? realPath : file.getFullPathName());
    }
    EXPECT_FALSE(juce::File(realPath).isSymbolicLink());
    EXPECT_TRUE(juce::File(realPath).existsAsFile());
}
