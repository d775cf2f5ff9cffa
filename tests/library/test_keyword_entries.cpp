// The keyword entry of a track against its paths and texts: the lower-cased
// texts and the file-name field, which registration, update and deletion
// each build from the track as stored. An entry that a deletion or an update
// builds differently from the registration would stay behind and keep
// answering searches, so each case registers, updates, deletes and searches.
#include <gtest/gtest.h>

#include "library/GlobalHelpers.h"
#include "library/QdxApplication.h"
#include "ApplicationTestSupport.h"

#include <juce_core/juce_core.h>

#include <clocale>
#include <random>
#include <string>

namespace
{
juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

TEST(LowerCaseText, MatchesTheGeneralConversion)
{
    std::vector<juce::String> texts = {
        "", "a", "Z", "already lower 123", "MiXeD Case Title", "@[`{ AZ az", "I", "\x7f" "ABC",
        utf8("Ünïcode 音楽 ABC"), utf8("ÀÉÎ plain"), utf8("Straße"), utf8("ΑΒΓ"),
        utf8("ひらがな カタカナ 漢字 한국어 ＡＢＣ Ａ"), utf8("\U0001F600 Emoji \U00010400"),
        juce::String::repeatedString("AbC", 200), // longer than a short buffer
        // Characters whose lower case may take more bytes than they do.
        juce::String::repeatedString(utf8("\u023A\u0130\u1E9E"), 100), utf8("A\u023AB"),
    };
    // Every ASCII character, in upper and lower runs.
    juce::String ascii;
    for (int c = 1; c < 128; ++c)
        ascii << juce::String::charToString(static_cast<juce::juce_wchar>(c));
    texts.push_back(ascii);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round)
    {
        juce::String text;
        const int length = static_cast<int>(rng() % 300);
        for (int i = 0; i < length; ++i)
            text << juce::String::charToString(static_cast<juce::juce_wchar>(rng() % 10 == 0 ? 0xC0 + rng() % 64 : 32 + rng() % 95));
        texts.push_back(text);
    }
    // Under the locale of the environment too, where one is set.
    const auto* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string restore = previous != nullptr ? previous : "C";
    for (const char* locale : { "C", "" })
    {
        if (std::setlocale(LC_CTYPE, locale) == nullptr)
            continue;
        for (const auto& text : texts)
            EXPECT_EQ(lowerCaseText(text), text.toLowerCase()) << locale << ": " << text.toStdString();
    }
    std::setlocale(LC_CTYPE, restore.c_str());
    for (const auto& text : texts)
    {
        EXPECT_EQ(lowerCaseText(text), text.toLowerCase()) << text.toStdString();
        EXPECT_EQ(lowerCaseText(text).length(), text.toLowerCase().length());
    }
}

class KeywordEntryTest : public librarytest::ApplicationTest
{
protected:
    KeywordEntryTest() : ApplicationTest("ordane-kwe") {}
};

// The file-name field is what follows the last separator of the path as it
// reads back (folder and name, "/" as "\"), also where the folder does not
// end in a separator (a player's track without a folder keeps "3:" in front
// of its name) or the name holds a "/".
TEST_F(KeywordEntryTest, FileNameFieldFollowsTheStoredPathThroughUpdateAndDeletion)
{
    struct Case
    {
        int mode; // 0 tags, 1 path only, 2 player
        const char* path;
        const char* fileNameWord; // found in field 7 (file name) only while the track exists
        const char* outsideWord;  // a word of the path that field 7 does not hold
    };
    const Case cases[] = {
        { 0, "C:\\Music\\Night DRIVE.mp3", "night drive", "music" },
        { 1, "C:\\Music\\Sub\\Path Only.WAV", "path only.wav", "sub" },
        { 2, "E:\\VADOZAZ2\\Player Song.mp3", "player song", "vadozaz2" },
        { 2, "Bare Player.mp3", "3:bare player", "" },
        { 0, "C:\\Mixed/Slash Name.mp3", "slash name", "mixed" },
        { 0, "NoFolder Track.mp3", "nofolder track", "" },
    };
    open();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        TrackTagInfo record;
        record.fullPath = utf8(c.path);
        record.title = "Some Title";
        record.artist = "The Artist";
        record.playerId = 3;
        const auto t = c.mode == 0 ? app->registerTrack(record)
                                   : (c.mode == 1 ? app->registerTrackByPath(record) : app->registerPlayerTrack(record));
        ASSERT_NE(t, 0u);
        EXPECT_EQ(app->searchKeyword(c.fileNameWord, 128), (QdxApplication::IdList { t }));
        if (*c.outsideWord != 0)
        {
            EXPECT_TRUE(app->searchKeyword(c.outsideWord, 128).empty());
        }

        // An update rewrites the entry: the old title goes, the file name stays.
        TrackTagInfo changed = record;
        changed.title = "Other NAME";
        changed.genre = "Deep House";
        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        flags[TagChangeIndex::genre] = 1;
        ASSERT_TRUE(app->updateTrack(t, flags, changed));
        EXPECT_EQ(app->searchKeyword(c.fileNameWord, 128), (QdxApplication::IdList { t }));
        EXPECT_EQ(app->searchKeyword("other name", 1), (QdxApplication::IdList { t }));
        EXPECT_EQ(app->searchKeyword("deep house", 2), (QdxApplication::IdList { t }));
        EXPECT_TRUE(app->searchKeyword("some title", 0).empty());

        // The deletion takes the whole entry away.
        ASSERT_TRUE(app->deleteTrack(t));
        EXPECT_TRUE(app->searchKeyword(c.fileNameWord, 0).empty());
        EXPECT_TRUE(app->searchKeyword("other name", 0).empty());
        EXPECT_TRUE(app->searchKeyword("artist", 0).empty());
    }
}
} // namespace
