// Serato library reader ("database V2", crates, "neworder.pref") and the
// marker reader of ID3 GEOB bodies and MP4 freeform items. Every fixture is
// built byte by byte here.
#include "library/SeratoDB.h"
#include "library/SeratoMarkers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using Bytes = std::string; // binary-safe byte buffer

Bytes be32(uint32_t v)
{
    return Bytes { (char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v };
}

Bytes be16(uint16_t v)
{
    return Bytes { (char) (v >> 8), (char) v };
}

Bytes utf16(const std::u16string& text, bool bigEndian)
{
    Bytes out;
    for (char16_t c : text)
    {
        const char hi = (char) (c >> 8), lo = (char) (c & 0xFF);
        out += bigEndian ? Bytes { hi, lo } : Bytes { lo, hi };
    }
    return out;
}

Bytes chunk(const std::string& tag, const Bytes& payload)
{
    return tag + be32((uint32_t) payload.size()) + payload;
}

Bytes cstr(const std::string& s)
{
    return s + std::string(1, '\0');
}

std::string base64(const Bytes& data, size_t lineLength = 0)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3)
    {
        uint32_t group = (uint32_t) (uint8_t) data[i] << 16;
        if (i + 1 < data.size())
            group |= (uint32_t) (uint8_t) data[i + 1] << 8;
        if (i + 2 < data.size())
            group |= (uint32_t) (uint8_t) data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[group & 63] : '=';
    }
    if (lineLength == 0)
        return out;
    std::string wrapped;
    for (size_t i = 0; i < out.size(); i += lineLength)
        wrapped += out.substr(i, lineLength) + (i + lineLength < out.size() ? "\n" : "");
    return wrapped;
}

juce::File makeTempFolder()
{
    auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                      .getChildFile("serato_test_" + juce::Uuid().toString());
    folder.createDirectory();
    return folder;
}

void writeBytes(const juce::File& file, const Bytes& bytes)
{
    file.getParentDirectory().createDirectory();
    if (bytes.empty()) // replaceWithData deletes the file for no data
    {
        ASSERT_TRUE(file.deleteFile() && file.create());
        return;
    }
    ASSERT_TRUE(file.replaceWithData(bytes.data(), bytes.size()));
}

// ---------------------------------------------------------------------------
// Library fixtures

Bytes trackRecord(const std::u16string& path, const std::u16string& title, bool bigEndian)
{
    return chunk("otrk", chunk("ttyp", utf16(u"mp3", bigEndian)) + chunk("pfil", utf16(path, bigEndian))
                             + chunk("tsng", utf16(title, bigEndian)) + chunk("uadd", be32(1700000000)));
}

Bytes databaseFile(bool bigEndian)
{
    return chunk("vrsn", utf16(u"2.0/Serato Scratch LIVE Database", bigEndian))
           + trackRecord(u"Music/house/a.mp3", u"Alpha", bigEndian)
           + trackRecord(u"Music/house/b.mp3", u"Bravo \u00e9\u3042", bigEndian)
           + trackRecord(u"Music/deep/c.mp3", u"Charlie", bigEndian);
}

Bytes crateFile(const std::vector<std::u16string>& paths, bool bigEndian)
{
    Bytes out = chunk("vrsn", utf16(u"1.0/Serato ScratchLive Crate", bigEndian))
                + chunk("osrt", chunk("tvcn", utf16(u"song", bigEndian)) + chunk("brev", Bytes(1, '\0')));
    for (const auto& p : paths)
        out += chunk("otrk", chunk("ptrk", utf16(p, bigEndian)));
    return out;
}

struct LibraryTest : ::testing::Test
{
    juce::File root;
    juce::File serato;

    void SetUp() override
    {
        root = makeTempFolder();
        serato = root.getChildFile("_Serato_");
    }
    void TearDown() override { root.deleteRecursively(); }

    std::shared_ptr<SeratoDB::Database> open()
    {
        auto handle = openSeratoLibrary(root.getFullPathName());
        return handle != nullptr ? handle->getDatabase() : nullptr;
    }

    void writePref(const std::u16string& text, bool bigEndian = true, const Bytes& prefix = {})
    {
        writeBytes(serato.getChildFile("neworder.pref"), prefix + utf16(text, bigEndian));
    }
};

std::vector<juce::String> trackPaths(const std::vector<std::shared_ptr<SeratoDB::SeratoFile>>& tracks)
{
    std::vector<juce::String> out;
    for (const auto& t : tracks)
        out.push_back(t->getPath());
    return out;
}

// The chunk texts are read in either byte order: the version text tells them
// apart. Everything else about the library is the same in both.
class LibraryByteOrder : public LibraryTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(LibraryByteOrder, ReadsTracksCratesAndSubCrates)
{
    const bool bigEndian = GetParam();
    writeBytes(serato.getChildFile("database V2"), databaseFile(bigEndian));
    writePref(u"[begin record]\n[crate]House\n[crate]House%%Deep\n[crate]Lost%%Child\n[crate]Smart\n"
              u"[crate]Missing\n[crate]\n[end record]\n");
    writeBytes(serato.getChildFile("SubCrates/House.crate"),
               crateFile({ u"Music/house/b.mp3", u"Music/none.mp3", u"Music/house/a.mp3" }, bigEndian));
    writeBytes(serato.getChildFile("SubCrates/House%%Deep.crate"), crateFile({ u"Music/deep/c.mp3" }, bigEndian));
    writeBytes(serato.getChildFile("SubCrates/Lost%%Child.crate"), crateFile({ u"Music/deep/c.mp3" }, bigEndian));
    writeBytes(serato.getChildFile("SubCrates/Smart.crate"), crateFile({ u"Music/deep/c.mp3" }, bigEndian));
    writeBytes(serato.getChildFile("SmartCrates/Smart.scrate"), crateFile({}, bigEndian));

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto db = open();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(db, nullptr);

    EXPECT_EQ(db->getRoot(), root.getFullPathName());
    const auto& tracks = db->getTracks();
    ASSERT_EQ(tracks.size(), 3u);
    struct Row { const char* path; juce::String title; };
    const Row rows[] = { { "Music/house/a.mp3", "Alpha" },
                         { "Music/house/b.mp3", juce::String::fromUTF8("Bravo \xc3\xa9\xe3\x81\x82") },
                         { "Music/deep/c.mp3", "Charlie" } };
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        bool found = false;
        EXPECT_EQ(tracks[i]->getField("pfil", found), rows[i].path);
        EXPECT_TRUE(found);
        EXPECT_EQ(tracks[i]->getField("tsng", found), rows[i].title);
        EXPECT_TRUE(found);
        // Only tags beginning with p, t or v are texts; absent tags are not found.
        EXPECT_EQ(tracks[i]->getField("uadd", found), "");
        EXPECT_FALSE(found);
        EXPECT_EQ(tracks[i]->getField("tart", found), "");
        EXPECT_FALSE(found);
        EXPECT_EQ(tracks[i]->getDatabase().lock(), db);
    }

    // House on top with House%%Deep below it; the orphan sub-crate, the smart
    // crate and the unnamed line are nowhere; Missing is an empty crate.
    const auto& crates = db->getCrates();
    ASSERT_EQ(crates.size(), 2u);
    EXPECT_EQ(crates[0]->getName(), "House");
    EXPECT_EQ(crates[0]->getPath(), serato.getFullPathName() + "/SubCrates/House.crate");
    EXPECT_EQ(trackPaths(crates[0]->getTracks()),
              (std::vector<juce::String> { "Music/house/b.mp3", "Music/house/a.mp3" }));
    ASSERT_EQ(crates[0]->getChildren().size(), 1u);
    const auto& deep = crates[0]->getChildren()[0];
    EXPECT_EQ(deep->getName(), "House%%Deep");
    EXPECT_EQ(trackPaths(deep->getTracks()), (std::vector<juce::String> { "Music/deep/c.mp3" }));
    EXPECT_TRUE(deep->getChildren().empty());
    EXPECT_EQ(crates[1]->getName(), "Missing");
    EXPECT_TRUE(crates[1]->getTracks().empty());
    // Crate tracks are the database's own track objects.
    EXPECT_EQ(crates[0]->getTracks()[1], tracks[0]);

    EXPECT_NE(out.find("Loading Serato Library at: " + serato.getFullPathName().toStdString() + "/"),
              std::string::npos);
    EXPECT_NE(out.find("Serato Database version: 2.0/Serato Scratch LIVE Database"), std::string::npos);
    EXPECT_NE(out.find("Skipping smart crateSmart"), std::string::npos);
    EXPECT_NE(err.find("Couldn't find file referenced in crate: Music/none.mp3"), std::string::npos);
    // Only track entries are looked up: the column chunks every crate holds
    // are not reported as missing files.
    size_t missingReports = 0;
    for (size_t at = err.find("Couldn't find file"); at != std::string::npos; at = err.find("Couldn't find file", at + 1))
        ++missingReports;
    EXPECT_EQ(missingReports, 1u);
    EXPECT_NE(err.find("Referenced crate Missing did not exist!"), std::string::npos);
    EXPECT_NE(err.find("Couldn't open crate!"), std::string::npos);
    // Whole files end exactly at their last chunk: nothing is reported damaged.
    EXPECT_EQ(err.find("Damaged Serato data"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Serato, LibraryByteOrder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndianTexts" : "LittleEndianTexts"; });

// The byte order of a chunk stream's texts is guessed from the version text:
// the side of the units holding more zero bytes is the high one. Every unit
// counts, the last one too, and a tie reads as little-endian. The text lies
// between non-zero bytes, as it does between a chunk's length and the next
// chunk's tag, so a look at the byte after an odd count would show.
TEST(SeratoTexts, ByteOrderIsGuessedFromWhereTheZeroBytesLie)
{
    struct Case
    {
        const char* what;
        Bytes text;
        bool bigEndian;
    };
    const Case cases[] = {
        { "big-endian ASCII", Bytes("\0a\0b", 4), true },
        { "little-endian ASCII", Bytes("a\0b\0", 4), false },
        { "a tie", Bytes("\0AB\0", 4), false },
        { "the last unit breaks the tie", Bytes("\0AB\0C\0", 6), false },
        { "an odd byte at the end is no unit", Bytes("\0a\0b\0", 5), true },
        { "an odd zero byte at the end breaks no tie", Bytes("\0AB\0\0", 5), false },
        { "no text", Bytes(), false },
    };
    for (const auto& c : cases)
    {
        const Bytes buffer = Bytes(1, '\x7f') + c.text + Bytes(1, '\x7f');
        EXPECT_EQ(SeratoDB::Chunk::looksBigEndian(reinterpret_cast<const uint8_t*>(buffer.data()) + 1, c.text.size()),
                  c.bigEndian)
            << c.what;
    }
}

// The texts of the library are UTF-16 in either byte order: a character
// beyond the first plane (two code units) is one character, and a unit of a
// pair that has no partner becomes U+FFFD, as does nothing else.
TEST(SeratoTexts, SurrogatePairsAreJoinedAndLoneHalvesReplaced)
{
    const juce::String note = juce::String::charToString(static_cast<juce::juce_wchar>(0x1F3B5));
    const juce::String replaced = juce::String::charToString(static_cast<juce::juce_wchar>(0xFFFD));
    struct Case
    {
        const char* what;
        std::u16string units;
        juce::String expected;
    };
    const Case cases[] = {
        { "a pair", { u'a', 0xD83C, 0xDFB5, u'b' }, "a" + note + "b" },
        { "the highest pair", { 0xDBFF, 0xDFFF }, juce::String::charToString(static_cast<juce::juce_wchar>(0x10FFFF)) },
        { "two pairs in a row", { 0xD83C, 0xDFB5, 0xD83C, 0xDFB5 }, note + note },
        { "a high half before a plain unit", { 0xD83C, u'b' }, replaced + "b" },
        { "a high half before another high half", { 0xD83C, 0xD83C, 0xDFB5 }, replaced + note },
        { "a high half at the end", { u'a', u'b', 0xD83C }, "ab" + replaced },
        { "a low half alone", { u'a', 0xDFB5 }, "a" + replaced },
        { "the highest low half alone", { 0xDFFF, u'b' }, replaced + "b" },
        { "a low half before a high half", { 0xDFB5, 0xD83C }, replaced + replaced },
        { "units next to the halves", { 0xD7FF, 0xE000 }, juce::String::charToString(static_cast<juce::juce_wchar>(0xD7FF))
                                                           + juce::String::charToString(static_cast<juce::juce_wchar>(0xE000)) },
    };
    for (const bool bigEndian : { false, true })
    {
        for (const auto& k : cases)
        {
            SCOPED_TRACE(std::string(k.what) + (bigEndian ? " (big-endian)" : " (little-endian)"));
            const auto bytes = utf16(k.units, bigEndian);
            EXPECT_EQ(SeratoDB::utf16ToString(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), bigEndian),
                      k.expected);
            // An odd byte at the end is no unit.
            const auto odd = bytes + Bytes(1, 'x');
            EXPECT_EQ(SeratoDB::utf16ToString(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), bigEndian), k.expected);
        }
    }
}

TEST_F(LibraryTest, SubCrateFolderIsFoundInEitherSpelling)
{
    writeBytes(serato.getChildFile("database V2"), databaseFile(true));
    writePref(u"[begin record]\n[crate]Lower\n");
    writeBytes(serato.getChildFile("Subcrates/Lower.crate"), crateFile({ u"Music/deep/c.mp3" }, true));
    const auto db = open();
    ASSERT_EQ(db->getCrates().size(), 1u);
    EXPECT_EQ(db->getCrates()[0]->getPath(), serato.getFullPathName() + "/Subcrates/Lower.crate");
    EXPECT_EQ(trackPaths(db->getCrates()[0]->getTracks()), (std::vector<juce::String> { "Music/deep/c.mp3" }));
}

// The "SubCrates" spelling comes first: a crate found under both spellings is
// read from it, and a crate found under neither keeps its path there.
TEST_F(LibraryTest, SubCratesSpellingWinsOverTheLowerCaseOne)
{
    writeBytes(serato.getChildFile("database V2"), databaseFile(true));
    writePref(u"[begin record]\n[crate]Both\n[crate]Neither\n");
    writeBytes(serato.getChildFile("SubCrates/Both.crate"), crateFile({ u"Music/house/a.mp3" }, true));
    writeBytes(serato.getChildFile("Subcrates/Both.crate"), crateFile({ u"Music/deep/c.mp3" }, true));

    ::testing::internal::CaptureStderr();
    const auto db = open();
    ::testing::internal::GetCapturedStderr();
    struct Row { const char* name; const char* path; std::vector<juce::String> tracks; };
    const Row rows[] = { { "Both", "/SubCrates/Both.crate", { "Music/house/a.mp3" } },
                         { "Neither", "/SubCrates/Neither.crate", {} } };
    ASSERT_EQ(db->getCrates().size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(rows[i].name);
        const auto& crate = db->getCrates()[i];
        EXPECT_EQ(crate->getName(), rows[i].name);
        EXPECT_EQ(crate->getPath(), serato.getFullPathName() + rows[i].path);
        EXPECT_EQ(trackPaths(crate->getTracks()), rows[i].tracks);
    }
}

// A crate file lies directly in the crate folder, so a crate name holding a
// path separator names none: the disk's list cannot make the reader open a
// crate or smart crate file outside its library folder. Such a crate reads
// as a missing one.
TEST_F(LibraryTest, CrateNamesWithAPathSeparatorOpenNoFile)
{
    writeBytes(serato.getChildFile("database V2"), databaseFile(true));
    writeBytes(root.getChildFile("Outside.crate"), crateFile({ u"Music/house/a.mp3" }, true));
    writeBytes(root.getChildFile("OutsideSmart.crate"), crateFile({ u"Music/house/b.mp3" }, true));
    writeBytes(root.getChildFile("OutsideSmart.scrate"), crateFile({}, true));
    // A folder link inside the crate folder leads out of it as well.
    ASSERT_TRUE(serato.getChildFile("SubCrates").createDirectory());
    ASSERT_TRUE(root.createSymbolicLink(serato.getChildFile("SubCrates/Link"), true));
    writePref(u"[begin record]\n[crate]../../Outside\n[crate]../../OutsideSmart\n[crate]Link/Outside\n");

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto db = open();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const char* const names[] = { "../../Outside", "../../OutsideSmart", "Link/Outside" };
    ASSERT_EQ(db->getCrates().size(), 3u);
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(names[i]);
        const auto& crate = db->getCrates()[i];
        EXPECT_EQ(crate->getName(), names[i]);
        EXPECT_TRUE(crate->getTracks().empty());
        EXPECT_NE(err.find("Referenced crate " + std::string(names[i]) + " did not exist!"), std::string::npos) << err;
    }
    EXPECT_EQ(out.find("Skipping smart crate"), std::string::npos) << out;
}

// "neworder.pref" is big-endian UTF-16 as written; a byte-order mark or the
// other byte order is recognised from the first line. A wrong first line
// loads no crate at all.
TEST_F(LibraryTest, NeworderPrefForms)
{
    struct Case { const char* what; std::u16string text; bool bigEndian; Bytes prefix; size_t crates; };
    const Case cases[] = {
        { "big endian", u"[begin record]\n[crate]A\n[crate]B\n", true, {}, 2 },
        { "little endian", u"[begin record]\n[crate]A\n[crate]B\n", false, {}, 2 },
        { "mark FE FF", u"[begin record]\n[crate]A\n", true, "\xFE\xFF", 1 },
        { "mark FF FE", u"[begin record]\n[crate]A\n", false, "\xFF\xFE", 1 },
        { "short crate lines ignored", u"[begin record]\n[crate]\n[crat]A\nxx[crate]B\n[crate]C", true, {}, 1 },
        { "wrong first line", u"[begin records]\n[crate]A\n", true, {}, 0 },
        { "empty file", u"", true, {}, 0 },
        { "odd byte count", u"[begin record]\n[crate]A\n", true, {}, 1 },
    };
    writeBytes(serato.getChildFile("database V2"), databaseFile(true));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.prefix + utf16(c.text, c.bigEndian);
        if (std::string(c.what) == "odd byte count")
            bytes += 'x';
        writeBytes(serato.getChildFile("neworder.pref"), bytes);
        ::testing::internal::CaptureStderr();
        const auto db = open();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(db->getCrates().size(), c.crates);
        if (c.crates == 0)
        {
            EXPECT_NE(err.find("First line was not \"[begin record]\", but: \""), std::string::npos) << err;
        }
    }
}

// The lines come from the bytes given and no further, with or without a
// byte-order mark (the buffer here holds one more unit after them).
TEST(SeratoNeworder, LinesAreReadFromTheGivenBytesOnly)
{
    struct Case { const char* what; Bytes prefix; bool bigEndian; };
    const Case cases[] = {
        { "big endian", {}, true },
        { "little endian", {}, false },
        { "mark FE FF", "\xFE\xFF", true },
        { "mark FF FE", "\xFF\xFE", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Bytes given = c.prefix + utf16(u"[begin record]\n[crate]A", c.bigEndian);
        const Bytes buffer = given + utf16(u"B", c.bigEndian);
        EXPECT_EQ(SeratoDB::readNeworderLines(buffer.data(), given.size()),
                  (std::vector<juce::String> { "[begin record]", "[crate]A" }));
    }
}

// A line break ends a line: a text ending in one has no empty line after
// it, while empty lines inside the text are kept and an empty text is one
// empty line.
TEST(SeratoNeworder, ALineBreakEndsALineAndStartsNoEmptyOneAtTheEnd)
{
    const struct
    {
        std::u16string text;
        std::vector<juce::String> lines;
    } cases[] = {
        { u"", { "" } },
        { u"\n", { "" } },
        { u"[begin record]\n[crate]A\n", { "[begin record]", "[crate]A" } },
        { u"[begin record]\n\n[crate]A", { "[begin record]", "", "[crate]A" } },
        { u"[begin record]\n\n", { "[begin record]", "" } },
    };
    for (const auto& c : cases)
    {
        const Bytes bytes = utf16(c.text, true);
        EXPECT_EQ(SeratoDB::readNeworderLines(bytes.data(), bytes.size()), c.lines)
            << "text of " << c.text.size() << " units";
    }
}

// Without a byte-order mark, only a text whose first unit is "[" in
// little-endian order is read as little-endian: a big-endian text whose
// first character has a zero low byte stays big-endian.
TEST(SeratoNeworder, TextWithoutAMarkIsBigEndianUnlessItStartsWithALittleEndianBracket)
{
    const struct
    {
        std::u16string text;
        bool bigEndian;
        std::vector<juce::String> lines;
    } cases[] = {
        { u"\u4E00\n[crate]A", true, { juce::String::fromUTF8("\xe4\xb8\x80"), "[crate]A" } },
        { u"\u0100B", true, { juce::String::fromUTF8("\xc4\x80" "B") } },
        // A first unit that shares one byte with the FE FF mark is text.
        { u"\u00FFB", true, { juce::String::fromUTF8("\xc3\xbf" "B") } },
        { u"\uFE50B", true, { juce::String::fromUTF8("\xef\xb9\x90" "B") } },
        { u"[crate]A", false, { "[crate]A" } },
        { u"[", false, { "[" } }, // one unit: the two bytes alone decide
    };
    for (const auto& c : cases)
    {
        const Bytes bytes = utf16(c.text, c.bigEndian);
        EXPECT_EQ(SeratoDB::readNeworderLines(bytes.data(), bytes.size()), c.lines) << c.lines.front();
    }
}

TEST_F(LibraryTest, MissingFilesGiveAnEmptyLibraryWithAMessage)
{
    ::testing::internal::CaptureStderr();
    auto db = open();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->getTracks().empty());
    EXPECT_TRUE(db->getCrates().empty());
    EXPECT_NE(err.find("No Serato Library found at: " + serato.getFullPathName().toStdString() + "/"),
              std::string::npos);

    writeBytes(serato.getChildFile("database V2"), databaseFile(false));
    ::testing::internal::CaptureStderr();
    db = open();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(db->getTracks().size(), 3u);
    EXPECT_NE(err.find("No creates found at: "), std::string::npos);

    // A device in place of the database is not read (it would never end).
    ASSERT_TRUE(serato.getChildFile("database V2").deleteFile());
    ASSERT_TRUE(juce::File("/dev/zero").createSymbolicLink(serato.getChildFile("database V2"), true));
    ::testing::internal::CaptureStderr();
    db = open();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(db->getTracks().empty());
    EXPECT_NE(err.find("No Serato Library found at: "), std::string::npos);
}

// Damaged databases: every length is checked against its container; what was
// read before the damage stays, nothing is thrown.
TEST_F(LibraryTest, DamagedDatabasesLoadWhatPrecedesTheDamage)
{
    const Bytes version = chunk("vrsn", utf16(u"2.0/Serato Scratch LIVE Database", true));
    const Bytes track = trackRecord(u"Music/a.mp3", u"A", true);
    Bytes deep = chunk("pfil", utf16(u"x", true));
    for (int i = 0; i < 9; ++i)
        deep = chunk("otrk", deep);
    Bytes deepOk = chunk("pfil", utf16(u"x", true));
    for (int i = 0; i < 7; ++i)
        deepOk = chunk("otrk", deepOk);
    Bytes lengthPastContainer = chunk("otrk", chunk("pfil", utf16(u"x", true)));
    lengthPastContainer[15] = (char) (lengthPastContainer[15] + 1); // pfil claims one byte more than otrk holds

    struct Case { const char* what; Bytes bytes; size_t tracks; bool versionError; };
    const Case cases[] = {
        { "empty file", "", 0, true },
        { "short header", Bytes("vrsn\0\0", 6), 0, true },
        { "version length past end", "vrsn" + be32(1000) + "ab", 0, true },
        { "version length one byte past end", "vrsn" + be32(3) + "ab", 0, true },
        // A library of no tracks yet: the version alone fills the file.
        { "version alone", version, 0, false },
        { "no version first", track + track, 0, true },
        { "truncated last track", version + track + track.substr(0, track.size() - 3), 1, false },
        { "track length 0xFFFFFFFF", version + track + "otrk" + be32(0xFFFFFFFFu) + "abc", 1, false },
        { "trailing partial header", version + track + "ot", 1, false },
        { "child length past container", version + track + lengthPastContainer + track, 1, false },
        { "nesting too deep", version + track + deep + track, 1, false },
        { "nesting at the limit", version + track + deepOk, 2, false },
        // A chunk of no bytes that ends its container fits it exactly.
        { "an empty field ending a track", version + chunk("otrk", chunk("pfil", utf16(u"x", true)) + chunk("tsng", "")),
          1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        writeBytes(serato.getChildFile("database V2"), c.bytes);
        ::testing::internal::CaptureStderr();
        const auto db = open();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->getTracks().size(), c.tracks);
        EXPECT_EQ(err.find("Corrupted Serato Database did not start with Version info!") != std::string::npos,
                  c.versionError);
    }
}

TEST_F(LibraryTest, DamagedCratesKeepTheTracksReadBeforeTheDamage)
{
    writeBytes(serato.getChildFile("database V2"), databaseFile(true));
    writePref(u"[begin record]\n[crate]Cut\n[crate]NoVersion\n");
    Bytes cut = crateFile({ u"Music/house/a.mp3", u"Music/house/b.mp3" }, true);
    cut.resize(cut.size() - 5);
    writeBytes(serato.getChildFile("SubCrates/Cut.crate"), cut);
    writeBytes(serato.getChildFile("SubCrates/NoVersion.crate"),
               chunk("otrk", chunk("ptrk", utf16(u"Music/house/a.mp3", true))));

    ::testing::internal::CaptureStderr();
    const auto db = open();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(db->getCrates().size(), 2u);
    EXPECT_EQ(trackPaths(db->getCrates()[0]->getTracks()), (std::vector<juce::String> { "Music/house/a.mp3" }));
    EXPECT_TRUE(db->getCrates()[1]->getTracks().empty());
    EXPECT_NE(err.find("Corrupted Serato crate did not start with Version info!"), std::string::npos);
    EXPECT_NE(err.find("Damaged Serato data (a length passes its container) in: "
                       + serato.getChildFile("SubCrates/Cut.crate").getFullPathName().toStdString()),
              std::string::npos)
        << err;
}

// The root "/" stands for the user's music folder.
TEST_F(LibraryTest, SlashRootReadsTheMusicFolder)
{
    const juce::String oldHome = juce::SystemStats::getEnvironmentVariable("HOME", {});
    setenv("HOME", root.getFullPathName().toRawUTF8(), 1);
    const juce::File music = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    writeBytes(music.getChildFile("_Serato_/database V2"), databaseFile(true));

    const auto handle = openSeratoLibrary("/");
    setenv("HOME", oldHome.toRawUTF8(), 1);
    ASSERT_TRUE(music.isAChildOf(root));
    EXPECT_EQ(handle->getDatabase()->getRoot(), "/");
    EXPECT_EQ(handle->getDatabase()->getTracks().size(), 3u);
}

// ---------------------------------------------------------------------------
// Marker fixtures

Bytes object(const std::string& description, const Bytes& data, bool nulAfterData = true)
{
    return cstr("application/octet-stream") + cstr("") + cstr(description) + data
           + (nulAfterData ? Bytes(1, '\0') : Bytes());
}

Bytes entry(const std::string& name, const Bytes& data)
{
    return cstr(name) + be32((uint32_t) data.size()) + data;
}

Bytes cueData(uint16_t index, uint32_t ms, uint32_t extra, uint8_t f1, uint8_t f2, const std::string& name)
{
    return be16(index) + be32(ms) + be32(extra) + Bytes { (char) f1, (char) f2 } + cstr(name);
}

Bytes loopData(uint16_t index, uint32_t start, uint32_t end, uint32_t e1, uint32_t e2, const std::string& name)
{
    return be16(index) + be32(start) + be32(end) + be32(e1) + be32(e2) + Bytes { 0, 1 } + cstr(name);
}

// The object data of a Markers2 object: two version bytes and the base64
// text of the payload.
Bytes markers2Data(const Bytes& payload, size_t lineLength = 72)
{
    return "\x01\x01" + base64(payload, lineLength);
}

Bytes geobMarkers2(const Bytes& payload)
{
    return object("Serato Markers2", markers2Data(payload));
}

bool parseGeob(SeratoMarkers& m, const Bytes& body)
{
    return parseSeratoGeobFrame(m, {}, body.data(), body.size());
}

bool parseMp4(SeratoMarkers& m, const juce::String& name, const std::string& text)
{
    return parseSeratoMp4Atom(m, name, text.data(), text.size());
}

void expectCue(const SeratoCueMarker& c, int index, int ms, uint32_t extra, int f1, int f2, const juce::String& name)
{
    EXPECT_EQ(c.index, index);
    EXPECT_EQ(c.positionMs, ms);
    EXPECT_EQ(c.extra, extra);
    EXPECT_EQ(c.flag1, f1);
    EXPECT_EQ(c.flag2, f2);
    EXPECT_EQ(c.name, name);
}

void expectUnsetCue(const SeratoCueMarker& c) { expectCue(c, -1, -1, 0, 0, 0, ""); }

void expectUnsetLoop(const SeratoLoopMarker& l)
{
    EXPECT_EQ(l.index, -1);
    EXPECT_EQ(l.startMs, -1);
    EXPECT_EQ(l.endMs, -1);
    EXPECT_EQ(l.extra1, 0xFFFFFFFFu);
    EXPECT_EQ(l.extra2, 0u);
    EXPECT_EQ(l.flag1, 0);
    EXPECT_EQ(l.flag2, 0);
    EXPECT_EQ(l.name, "");
}

void expectUnset(const SeratoMarkers& m)
{
    EXPECT_EQ(m.analysisVersionMajor, -1);
    EXPECT_EQ(m.analysisVersionMinor, -1);
    for (const auto& c : m.cues)
        expectUnsetCue(c);
    for (const auto& l : m.loops)
        expectUnsetLoop(l);
    EXPECT_FALSE(m.present);
}

// A payload as written: version, colour, two cues, a loop, an unknown entry,
// a cue whose entry holds more bytes than its fields, and the closing zero.
Bytes fullPayload()
{
    return "\x01\x01" + entry("COLOR", be32(0x00FFFFFF))
           + entry("CUE", cueData(3, 1500, 0x00CC0000, 0, 0, "Intro"))
           + entry("CUE", cueData(0, 0, 0x00CC8800, 1, 2, ""))
           + entry("LOOP", loopData(7, 2000, 6000, 0xFFFFFFFF, 0x0027AAE1, "Build \xe2\x86\x91"))
           + entry("BPMLOCK", Bytes(1, '\0'))
           + entry("CUE", cueData(5, 0x7FFFFFFF, 7, 0xFF, 0x80, "Outro") + "padding")
           + Bytes(1, '\0');
}

void expectFull(const SeratoMarkers& m)
{
    EXPECT_TRUE(m.present);
    expectCue(m.cues[3], 3, 1500, 0x00CC0000, 0, 0, "Intro");
    expectCue(m.cues[0], 0, 0, 0x00CC8800, 1, 2, "");
    expectCue(m.cues[5], 5, 0x7FFFFFFF, 7, 0xFF, 0x80, "Outro");
    for (int i : { 1, 2, 4, 6, 7 })
        expectUnsetCue(m.cues[(size_t) i]);
    const auto& l = m.loops[7];
    EXPECT_EQ(l.index, 7);
    EXPECT_EQ(l.startMs, 2000);
    EXPECT_EQ(l.endMs, 6000);
    EXPECT_EQ(l.extra1, 0xFFFFFFFFu);
    EXPECT_EQ(l.extra2, 0x0027AAE1u);
    EXPECT_EQ(l.flag1, 0);
    EXPECT_EQ(l.flag2, 1);
    EXPECT_EQ(l.name, juce::String::fromUTF8("Build \xe2\x86\x91"));
    for (int i = 0; i < 7; ++i)
        expectUnsetLoop(m.loops[(size_t) i]);
    EXPECT_EQ(m.analysisVersionMajor, -1);
}

TEST(SeratoMarkers, ConstructionResetGetCueAndCopy)
{
    SeratoMarkers m;
    expectUnset(m);
    ASSERT_TRUE(parseGeob(m, geobMarkers2(fullPayload())));
    expectCue(m.getCue(3), 3, 1500, 0x00CC0000, 0, 0, "Intro");
    for (int i : { -1, 8, 9 })
        expectUnsetCue(m.getCue(i));

    const SeratoMarkers copy = m;
    expectFull(copy);
    SeratoMarkers assigned;
    assigned = m;
    expectFull(assigned);

    auto cue = m.getCue(3);
    cue.clearName();
    EXPECT_EQ(cue.name, "");
    EXPECT_EQ(m.cues[3].name, "Intro");

    m.analysisVersionMajor = 2;
    m.reset();
    expectUnset(m);
}

// The same Markers2 data reach the reader as a GEOB body (found by its
// description) and as an MP4 item (found by its name), in every wrapping the
// writers use.
TEST(SeratoMarkers, ReadsMarkers2InEveryWrapping)
{
    const Bytes payload = fullPayload();
    struct Case { const char* what; bool mp4; juce::String name; Bytes bytes; };
    const Case cases[] = {
        { "GEOB, base64 in lines", false, {}, geobMarkers2(payload) },
        { "GEOB, base64 in one line", false, {}, object("Serato Markers2", markers2Data(payload, 0)) },
        { "GEOB, data ends the frame", false, {}, object("Serato Markers2", markers2Data(payload), false) },
        { "GEOB, zero padding after the data", false, {}, geobMarkers2(payload) + Bytes(400, '\0') },
        { "MP4 by name", true, "markersv2", base64(object("", markers2Data(payload)), 72) },
        { "MP4 by description, no NUL after data", true, "other",
          base64(object("Serato Markers2", markers2Data(payload), false)) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SeratoMarkers m;
        testing::internal::CaptureStdout();
        const bool ok = c.mp4 ? parseMp4(m, c.name, c.bytes) : parseGeob(m, c.bytes);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        expectFull(m);
        EXPECT_NE(out.find("Found Cue Point named:Intro, at: 1500(ms)"), std::string::npos) << out;
        EXPECT_NE(out.find("from: 2000(ms) to: 6000(ms)"), std::string::npos) << out;
    }
}

// Names are UTF-8; a name whose bytes are not UTF-8 (as an older writer
// stored Latin-1, or not the shortest form) reads as Latin-1, byte by byte,
// instead of being lost or cut.
TEST(SeratoMarkers, NamesThatAreNotUtf8ReadAsLatin1)
{
    struct Case { const char* what; Bytes name; juce::String expected; };
    const Case cases[] = {
        { "UTF-8", "Caf\xc3\xa9", juce::String::fromUTF8("Caf\xc3\xa9") },
        { "Latin-1", "Caf\xe9", juce::String::fromUTF8("Caf\xc3\xa9") },
        { "a cut UTF-8 sequence", "Up \xe2\x86", juce::String::fromUTF8("Up \xc3\xa2\xc2\x86") },
        { "bytes of the upper half", "\xff\xa0\x80", juce::String::fromUTF8("\xc3\xbf\xc2\xa0\xc2\x80") },
        // Forms a lenient check lets through: C0 80 would end the name at "A".
        { "an overlong form", "A\xc0\x80" "B", juce::String::fromUTF8("A\xc3\x80\xc2\x80" "B") },
        { "a surrogate", "\xed\xa0\x80", juce::String::fromUTF8("\xc3\xad\xc2\xa0\xc2\x80") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SeratoMarkers m;
        testing::internal::CaptureStdout();
        const bool ok = parseGeob(m, geobMarkers2("\x01\x01" + entry("CUE", cueData(2, 10, 0, 0, 0, c.name))
                                                  + entry("LOOP", loopData(1, 5, 9, 0xFFFFFFFF, 0, c.name))
                                                  + Bytes(1, '\0')));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        EXPECT_EQ(m.cues[2].name, c.expected);
        EXPECT_EQ(m.loops[1].name, c.expected);
    }
}

// Base64 texts whose length leaves one character over, and payloads without
// the closing zero, read as well.
TEST(SeratoMarkers, Markers2PayloadEnds)
{
    const Bytes cue = entry("CUE", cueData(3, 1500, 0, 0, 0, "A"));
    struct Case { const char* what; Bytes data; bool ok; bool present; };
    const Case cases[] = {
        { "closing zero", markers2Data("\x01\x01" + cue + Bytes(1, '\0')), true, true },
        { "no closing zero", markers2Data("\x01\x01" + cue), true, true },
        { "version only", markers2Data("\x01\x01"), true, false },
        // Version and cue take 24 bytes, 32 characters; the "A" after them
        // decodes to the closing zero.
        { "length one over a multiple of four", "\x01\x01" + base64("\x01\x01" + cue) + "A", true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SeratoMarkers m;
        EXPECT_EQ(parseGeob(m, object("Serato Markers2", c.data)), c.ok);
        EXPECT_EQ(m.present, c.present);
        if (c.present)
            expectCue(m.cues[3], 3, 1500, 0, 0, 0, "A");
    }
}

TEST(SeratoMarkers, AnalysisVersion)
{
    struct Case { const char* what; bool mp4; juce::String name; Bytes bytes; bool ok; int major; int minor; };
    const Case cases[] = {
        { "two bytes and NUL", false, {}, object("Serato Analysis", "\x02\x01"), true, 2, 1 },
        { "two bytes ending the frame", false, {}, object("Serato Analysis", "\x02\x01", false), true, 2, 1 },
        // Also one byte and its NUL: read that way.
        { "two bytes with a zero, ending the frame", false, {}, object("Serato Analysis", Bytes("\x05\x00", 2), false),
          true, -1, -1 },
        { "MP4 by name", true, "analysisVersion", base64(object("", "\x02\x01", false)), true, 2, 1 },
        { "three bytes and no NUL", false, {}, object("Serato Analysis", "\x02\x01\x07", false), false, -1, -1 },
        { "one byte", false, {}, object("Serato Analysis", "\x02"), true, -1, -1 },
        { "three bytes", false, {}, object("Serato Analysis", "\x02\x01\x07"), true, -1, -1 },
        { "other description", false, {}, object("Serato Overview", "\x02\x01"), true, -1, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SeratoMarkers m;
        EXPECT_EQ(c.mp4 ? parseMp4(m, c.name, c.bytes) : parseGeob(m, c.bytes), c.ok);
        EXPECT_EQ(m.analysisVersionMajor, c.major);
        EXPECT_EQ(m.analysisVersionMinor, c.minor);
        EXPECT_FALSE(m.present);
    }
}

// Malformed objects and payloads return false and throw nothing; markers of
// entries read before the fault stay.
TEST(SeratoMarkers, MalformedDataFailsCleanly)
{
    const Bytes cue0 = entry("CUE", cueData(0, 100, 0, 0, 0, "first"));
    const Bytes v = "\x01\x01";
    auto m2 = [](const Bytes& payload) { return geobMarkers2(payload); };
    Bytes cueNameUnterminated = cstr("CUE") + be32(13) + cueData(2, 5, 0, 0, 0, "ab").substr(0, 13);
    struct Case { const char* what; Bytes body; bool firstCueKept; };
    const Case cases[] = {
        { "empty", "", false },
        { "wrong MIME", cstr("application/octet-strea") + cstr("") + cstr("Serato Markers2") + markers2Data(v + cue0) + '\0', false },
        { "MIME unterminated", "application/octet-stream", false },
        { "file name unterminated", cstr("application/octet-stream") + "file", false },
        { "description unterminated", cstr("application/octet-stream") + cstr("") + "Serato Markers2", false },
        { "other object without NUL after data", object("Serato Overview", "\x01\x02", false), false },
        { "Markers2 data of one byte", object("Serato Markers2", "\x01"), false },
        { "payload of one byte", object("Serato Markers2", "\x01\x01" + base64("\x01")), false },
        { "bad base64 character", object("Serato Markers2", "\x01\x01" + base64(v + cue0).substr(0, 8) + "*AAA"), false },
        { "cue index 8", m2(v + cue0 + entry("CUE", cueData(8, 1, 0, 0, 0, "x"))), true },
        { "loop index 8", m2(v + cue0 + entry("LOOP", loopData(8, 1, 2, 0, 0, "x"))), true },
        { "entry length 0", m2(v + cue0 + cstr("COLOR") + be32(0)), true },
        { "entry length past the payload", m2(v + cue0 + cstr("COLOR") + be32(5) + be32(1)), true },
        { "entry length 0xFFFFFFFF", m2(v + cue0 + cstr("COLOR") + be32(0xFFFFFFFFu) + be32(1)), true },
        { "length field cut", m2(v + cue0 + cstr("COLOR") + Bytes(2, '\0')), true },
        { "entry name unterminated", m2(v + cue0 + "COL"), true },
        { "colour shorter than its field", m2(v + cue0 + entry("COLOR", "\x01\x02")), true },
        { "cue fields past the entry", m2(v + cue0 + entry("CUE", cueData(1, 1, 0, 0, 0, "x").substr(0, 9))), true },
        { "cue name past the entry", m2(v + cue0 + cueNameUnterminated + entry("COLOR", be32(0))), true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SeratoMarkers m;
        bool ok = true;
        EXPECT_NO_THROW(ok = parseGeob(m, c.body));
        EXPECT_FALSE(ok);
        if (c.firstCueKept)
        {
            expectCue(m.cues[0], 0, 100, 0, 0, 0, "first");
            EXPECT_TRUE(m.present);
        }
        else
        {
            expectUnset(m);
        }
        for (int i = 1; i < 8; ++i)
            expectUnsetCue(m.cues[(size_t) i]);
        for (const auto& l : m.loops)
            expectUnsetLoop(l);
    }

    // MP4 values that are not base64 at all.
    for (const std::string& text : { std::string("!!!!"), std::string("YWJj\r\nZGVm"), std::string("YW Jj") })
    {
        SeratoMarkers m;
        EXPECT_FALSE(parseMp4(m, "markersv2", text)) << text;
        expectUnset(m);
    }
    SeratoMarkers m;
    EXPECT_FALSE(parseSeratoMp4Atom(m, "markersv2", nullptr, 0));
    EXPECT_FALSE(parseSeratoGeobFrame(m, {}, nullptr, 0));
    // A null buffer that claims bytes is refused without being read.
    for (const size_t length : { size_t(1), size_t(64) })
    {
        EXPECT_FALSE(parseSeratoMp4Atom(m, "markersv2", nullptr, length)) << length;
        EXPECT_FALSE(parseSeratoGeobFrame(m, "markersv2", nullptr, length)) << length;
    }
    expectUnset(m);
}

// Objects other than the analysis and Markers2 objects are accepted and
// change nothing.
TEST(SeratoMarkers, OtherObjectsAreIgnored)
{
    const Bytes markersV1 = Bytes("\x02\x05\x00\x00\x00\x0e", 6);
    for (const Bytes& body : { object("Serato Markers_", markersV1), object("Serato Autotags", "128.00"),
                               object("", markers2Data("\x01\x01" + entry("CUE", cueData(1, 1, 0, 0, 0, "x")))) })
    {
        SeratoMarkers m;
        EXPECT_TRUE(parseGeob(m, body));
        expectUnset(m);
    }
}
} // namespace
