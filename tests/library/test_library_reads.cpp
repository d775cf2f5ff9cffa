// The controller's direct and batched reads against the general operations
// they stand in for, on a real library database with shared values,
// deleted tracks and texts in several scripts: the ordering of id lists by
// an index (against a row-id list ordered by the index), the direct record
// and text reads of masters (against the cursor reads), and the keyword
// entry a registration files (against the texts its track reads back, which
// is what an update or a deletion removes).
#include <gtest/gtest.h>

#include "ApplicationTestSupport.h"
#include "LibraryTestSupport.h"
#include "kelta.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

namespace
{
using Id = QdxIndexId;
using IdList = QdxController::IdList;
using librarytest::LogCapture;

constexpr int id(Id i) { return static_cast<int>(i); }

juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

class LibraryReadsTest : public librarytest::ApplicationTest
{
protected:
    LibraryReadsTest() : ApplicationTest("ordane-reads") {}

    // About 150 tracks over a few shared values in Latin, accented Latin,
    // Japanese, Cyrillic and Greek (titles repeat, so that the sort indexes
    // hold ties), one title longer than a direct read holds, then every
    // fifth track deleted. Returns the ids deleted.
    IdList fillLibrary()
    {
        const char* const words[] = { "Night", "été", "夜明け", "ночь", "νύχτα", "love", "Ärger", "さくら", "the mix" };
        std::mt19937 rng { 77 };
        auto pick = [&] { return utf8(words[rng() % std::size(words)]); };
        IdList deleted;
        for (int i = 0; i < 150; ++i)
        {
            TrackTagInfo t;
            t.title = pick() + (rng() % 3 == 0 ? juce::String() : " " + pick());
            t.artist = pick();
            t.album = pick() + " " + juce::String(static_cast<int>(rng() % 4));
            t.genre = pick();
            t.comment = rng() % 2 == 0 ? juce::String() : pick();
            t.key = juce::String(static_cast<int>(1 + rng() % 12)) + "A";
            t.bpm = juce::String(static_cast<int>(80 + rng() % 20));
            t.year = juce::String(static_cast<int>(1990 + rng() % 5));
            t.fullPath = "C:\\Music\\" + pick() + "\\" + juce::String(i) + " " + pick() + ".mp3";
            if (i == 41)
                t.title = juce::String::repeatedString(utf8("長"), 700); // a record of 1404 bytes
            const auto track = app->registerTrack(t);
            EXPECT_NE(track, 0u) << i;
            all.push_back(track);
        }
        for (size_t i = 0; i < all.size(); i += 5)
        {
            EXPECT_TRUE(app->deleteTrack(all[i]));
            deleted.push_back(all[i]);
        }
        return deleted;
    }

    // The ids ordered by a row-id list of them walked in the order of the
    // index: the general path.
    IdList orderedByList(const char* name, const IdList& ids)
    {
        if (!controller->createIdList(static_cast<int>(ids.size())))
            return {};
        controller->insertRowIds(ids);
        auto ordered = controller->getListOrderedByIndex(name);
        controller->releaseIdList();
        return ordered;
    }

    IdList all;
};

TEST_F(LibraryReadsTest, OrderingByAnIndexMatchesTheOrderedRowIdList)
{
    open();
    const auto deleted = fillLibrary();
    std::mt19937 rng { 5 };

    // Lists: every track; a shuffled half with repeats, deleted tracks and
    // ids no index holds (one beyond the id tables); one track; only ids of
    // nothing.
    IdList shuffled = all;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    IdList mixed(shuffled.begin(), shuffled.begin() + 70);
    mixed.insert(mixed.end(), shuffled.begin(), shuffled.begin() + 10);
    mixed.insert(mixed.end(), deleted.begin(), deleted.end());
    mixed.push_back(999999);
    mixed.push_back(QdxApplication::kMaxTrackId + 5);
    const IdList lists[] = { all, mixed, { shuffled.front() }, { 999999, deleted.front() } };

    const Id indexes[] = { Id::TTL_SRT, Id::ART_SRT, Id::GNRSRT, Id::TTL_UNQ_SRT, Id::FPT_SRT,
                           Id::BPM_TBL, Id::RYR_TBL, Id::ART_TBL, Id::MEM_TBL };
    for (const auto index : indexes)
    {
        for (size_t l = 0; l < std::size(lists); ++l)
        {
            SCOPED_TRACE(std::string(indexName(index)) + " list " + std::to_string(l));
            const auto expected = orderedByList(indexName(index), lists[l]);
            EXPECT_EQ(controller->orderIdsByIndex(indexName(index), lists[l]), expected);
            EXPECT_EQ(app->getSortedTrackIds(lists[l], id(index)), expected);
        }
    }
    // The whole library in title order holds every live track once.
    const auto byTitle = app->getSortedTrackIds(app->getIndexKeys(id(Id::MSC_MST)), id(Id::TTL_SRT));
    EXPECT_EQ(byTitle.size(), all.size() - deleted.size());
    EXPECT_TRUE(app->getSortedTrackIds({}, id(Id::TTL_SRT)).empty());

    // An index that does not exist gives nothing and is logged as one that
    // did not open, as the list path logs it.
    controller->clearLastError();
    LogCapture log;
    EXPECT_TRUE(controller->orderIdsByIndex("NO_SUCH_INDEX", all).empty());
    EXPECT_EQ(controller->getLastErrorCode(), QdxController::kIndexNotOpened);
    EXPECT_TRUE(log.text().contains("QDX-ERR code(other)900002"));
}

TEST_F(LibraryReadsTest, DirectMasterReadsMatchTheCursorReads)
{
    open();
    const auto deleted = fillLibrary();

    std::vector<Id> textMasters { Id::MSC_TITLE };
    for (const auto& set : valueSets())
        textMasters.push_back(set.master);
    for (const auto master : textMasters)
    {
        SCOPED_TRACE(indexName(master));
        auto keys = app->getIndexKeys(id(master));
        ASSERT_FALSE(keys.empty());
        // Keys without a record: none, deleted ones and one beyond the last.
        keys.push_back(0);
        keys.push_back(*std::max_element(keys.begin(), keys.end()) + 1);
        keys.insert(keys.end(), deleted.begin(), deleted.end());
        for (const auto key : keys)
        {
            EXPECT_EQ(controller->readMasterText(indexName(master), key), controller->readText(indexName(master), key))
                << key;
            EXPECT_EQ(controller->readMasterRecord(indexName(master), key),
                      controller->readRecord(indexName(master), key))
                << key;
        }
    }
    // The long title comes back whole.
    EXPECT_EQ(app->getTrackRecord(all[41]).title.length(), 700);

    // Track rows, also of deleted tracks.
    IdList tracks = all;
    tracks.push_back(0);
    for (const auto t : tracks)
        EXPECT_EQ(controller->readMasterRecord(indexName(Id::MSC_MST), t),
                  controller->readRecord(indexName(Id::MSC_MST), t))
            << t;

    // A missing index is nothing, without an error.
    controller->clearLastError();
    EXPECT_EQ(controller->readMasterText("NO_SUCH_INDEX", 1), juce::String());
    EXPECT_EQ(controller->readMasterRecord("NO_SUCH_INDEX", 1).getSize(), 0u);
    EXPECT_EQ(controller->getLastErrorCode(), 0);

    // An index that exists but is held by a walk does not open (after the
    // library's retries): nothing, and 900002 logged once, as readRecord
    // logs it, not once more by a fallback.
    ASSERT_TRUE(app->openTrackIndex());
    const auto live = all[1];
    {
        controller->clearLastError();
        LogCapture log;
        const auto record = controller->readMasterRecord(indexName(Id::MSC_MST), live);
        const auto logged = log.text();
        EXPECT_EQ(record.getSize(), 0u);
        EXPECT_EQ(controller->getLastErrorCode(), QdxController::kIndexNotOpened);
        int lines = 0;
        for (const auto& line : juce::StringArray::fromLines(logged))
            lines += line.trim() == "QDX-ERR code(other)900002" ? 1 : 0;
        EXPECT_EQ(lines, 1) << logged;
    }
    app->closeCurrentIndex();
    EXPECT_EQ(controller->readMasterRecord(indexName(Id::MSC_MST), live),
              controller->readRecord(indexName(Id::MSC_MST), live));
    EXPECT_GT(controller->readMasterRecord(indexName(Id::MSC_MST), live).getSize(), 0u);
}

// A text record that ends without a zero unit (an odd byte after its last
// unit, or no terminator at all, as a damaged or foreign file may hold) reads
// as its whole units, directly as through the cursor. Each is read right
// after a longer text, so that nothing past its end is taken along.
TEST_F(LibraryReadsTest, DirectTextReadsStopAtTheEndOfARecordWithoutAClosingZero)
{
    open();
    const auto master = indexName(valueSets().front().master);
    const auto longer = controller->insertSerialText(master, "ABCDEFGHIJKLMNOP");
    ASSERT_GT(longer, 0);
    const struct
    {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        { "two units, no terminator", { 'X', 0, 'Y', 0 }, "XY" },
        { "two units and an odd byte", { 'X', 0, 'Y', 0, 'Z' }, "XY" },
        { "one unit, no terminator", { 'W', 0 }, "W" },
        { "a terminator cut short", { 'V', 0, 'U', 0, 0 }, "VU" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto key = controller->insertSerialRecord(master, c.bytes.data(), static_cast<int>(c.bytes.size()));
        ASSERT_GT(key, 0);
        for (int round = 0; round < 3; ++round)
        {
            ASSERT_EQ(controller->readMasterText(master, static_cast<uint32_t>(longer)), "ABCDEFGHIJKLMNOP");
            EXPECT_EQ(controller->readMasterText(master, static_cast<uint32_t>(key)), c.text);
            EXPECT_EQ(controller->readText(master, static_cast<uint32_t>(key)), c.text);
        }
    }
}

// The keyword entry of each registration holds the texts its track reads
// back: each field's text finds it under that field, and the deletion (which
// removes the entry by the texts read back) leaves nothing that finds it.
TEST_F(LibraryReadsTest, RegistrationFilesTheKeywordsItsTrackReadsBack)
{
    const juce::juce_wchar surrogateTitle[] = { 'O', 'd', 'd', ' ', 0xD800, 'x', 0 };
    struct Case
    {
        const char* what;
        QdxDatabaseKind kind;
        int mode; // 0 by tags, 1 by path, 2 a player's track
        juce::String path, title, artist, genre, key, label;
    };
    const Case cases[] = {
        { "blanks around the values", QdxDatabaseKind::Library, 0, "C:\\Music\\Blank Song.mp3", "  Spaced Title ",
          "  The Artist  ", " House ", " 8A ", "  Label  " },
        { "no title", QdxDatabaseKind::Library, 0, "C:\\Music\\Untitled Groove.mp3", "", "Someone", "Deep", "1B",
          "" },
        { "by path: no key, title from the file", QdxDatabaseKind::Library, 1, "C:\\Music\\Path Track.wav",
          "Ignored Title", "Nobody", "Soul", "5A", "Indie" },
        { "a player's track", QdxDatabaseKind::Library, 2, "E:\\PLAYER\\Player Song.mp3", "", "Dj", "Techno", "2A",
          "" },
        { "slash in the file name", QdxDatabaseKind::Library, 0, "C:\\Music\\folder/inner/Slashed Name.mp3",
          "Slash", "Artist", "Pop", "3A", "" },
        { "no separator at all", QdxDatabaseKind::Library, 0, "Loose File.mp3", "Loose", "A", "B", "4A", "" },
        { "scripts and case", QdxDatabaseKind::Library, 0, utf8("C:\\Music\\夜明け ÉTÉ.mp3"),
          utf8("ΝΎΧΤΑ Ночь"), utf8("さくら"), utf8("Électro"), "9B", utf8("Лейбл") },
        { "a code point UTF-16 cannot hold", QdxDatabaseKind::Library, 0, "C:\\Music\\Odd.mp3",
          juce::String(juce::CharPointer_UTF32(surrogateTitle)), "Odd Artist", "Odd", "6A", "" },
        { "a target database", QdxDatabaseKind::Target, 0, "D:\\Contents\\Target Song.mp3", "Target Title",
          "Target Artist", "Trance", "7A", "Target Label" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        open(c.kind);
        TrackTagInfo t;
        t.fullPath = c.path;
        t.title = c.title;
        t.artist = c.artist;
        t.genre = c.genre;
        t.key = c.key;
        t.label = c.label;
        t.album = c.artist + " Album";
        t.comment = "Note " + c.genre;
        t.playerId = 4;
        auto registerAs = [&](const TrackTagInfo& record) {
            return c.mode == 0 ? app->registerTrack(record)
                               : (c.mode == 1 ? app->registerTrackByPath(record) : app->registerPlayerTrack(record));
        };
        // A twin in another folder first, so that the track finds its values
        // made already (its file name and the path are its own).
        TrackTagInfo twin = t;
        twin.fullPath = c.path.replace("Music", "Twin").replace("PLAYER", "TWIN").replace("Contents", "Other");
        const uint32_t other = registerAs(twin);
        const uint32_t track = registerAs(t);
        ASSERT_NE(other, 0u);
        ASSERT_NE(track, 0u);
        auto finds = [&](const juce::String& query, int mask) {
            const auto ids = app->searchKeyword(query, mask);
            return std::find(ids.begin(), ids.end(), track) != ids.end();
        };
        const auto texts = QdxApplication::buildKeywordTexts(app->getTrackRecord(track));
        for (int f = 0; f < 8; ++f)
        {
            const auto& text = texts[static_cast<size_t>(f)];
            if (text.trim().isNotEmpty())
            {
                EXPECT_TRUE(finds(text, 1 << f)) << "field " << f << " [" << text << "]";
            }
        }
        ASSERT_TRUE(app->deleteTrack(track));
        for (int f = 0; f < 8; ++f)
        {
            const auto& text = texts[static_cast<size_t>(f)];
            if (text.trim().isNotEmpty())
            {
                EXPECT_FALSE(finds(text, 0)) << "field " << f << " [" << text << "]";
            }
        }
        for (const auto& raw : { t.title, t.artist, t.genre, t.label })
        {
            if (raw.trim().isNotEmpty())
            {
                EXPECT_FALSE(finds(raw, 0)) << "[" << raw << "]";
            }
        }
        close();
        ASSERT_TRUE(root.getChildFile("qdxWork").deleteRecursively());
    }
}
} // namespace
