// The database application layer over real databases in a temporary folder:
// schema set-up, registration and reading back, the refused ids, the kept
// track count, updates of every changeable field, deletion, the attribute
// value sets (no value left that no track uses), keyword search against brute
// force in several scripts, and the orders of the sort operations, all
// checked against a simple in-memory model before and after a reopen.
#include <map>
#include <unistd.h>
#include <gtest/gtest.h>

#include "kelta.h"
#include "library/GlobalHelpers.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "library/SortKeyCollation.h"
#include "qdx.h"
#include "track/TagManager.h"
#include "support/QdxTestSupport.h"
#include "ApplicationTestSupport.h"
#include "LibraryModel.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Id = QdxIndexId;
constexpr int id(Id i) { return static_cast<int>(i); }

// Collation order of two texts, as the sort indexes keep them.
int collate(const juce::String& a, const juce::String& b)
{
    const auto ka = encodeTextKey(a);
    const auto kb = encodeTextKey(b);
    return compareSortKeys(nullptr, ka.data(), kb.data());
}

juce::String today()
{
    const auto now = juce::Time::getCurrentTime();
    return juce::String(now.getYear()) + "/" + juce::String(now.getMonth() + 1) + "/"
           + juce::String(now.getDayOfMonth());
}

class AppTest : public librarytest::ApplicationTest
{
protected:
    AppTest() : ApplicationTest("ordane-app") {}

    static TrackTagInfo track(const juce::String& path, const juce::String& title, const juce::String& artist = {},
                              const juce::String& album = {})
    {
        TrackTagInfo t;
        t.fullPath = path;
        t.title = title;
        t.artist = artist;
        t.album = album;
        return t;
    }

    // Row ids of the index filed under `key`.
    std::set<uint32_t> tracksUnder(Id table, uint32_t key)
    {
        const auto ids = app->getAttributeValueIds(id(table), key);
        return { ids.begin(), ids.end() };
    }

};

// ----------------------------------------------------------------------------
// Schema

TEST_F(AppTest, SchemaIsCompleteAndStandardGenresAreNotDuplicatedOnReopen)
{
    open();
    int count = 0;
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
    {
        EXPECT_TRUE(controller->indexExists(index.name)) << index.name;
        ++count;
    }
    EXPECT_EQ(count, 49);
    for (const auto* never : { "GNR_NAME_SRT", "ART_NAME_SRT", "ALB_NAME_SRT" })
        EXPECT_FALSE(controller->indexExists(never));
    const int genres = controller->countAll(GNR_UNQ_USR_SRT);
    EXPECT_GE(genres, 148);
    reopen();
    EXPECT_EQ(controller->countAll(GNR_UNQ_USR_SRT), genres);
}

// A set-up finds a schema that lost indexes and standard genres: the missing
// indexes come back, the genres are entered again, and a complete schema is
// left as it is.
TEST_F(AppTest, SetUpCompletesLostIndexesAndGenres)
{
    open();
    const auto registered = app->registerTrack(track("C:\\m\\a.mp3", "Kept Title", "Artist"));
    ASSERT_NE(registered, 0u);
    const int genres = controller->countAll(GNR_UNQ_USR_SRT);
    ASSERT_TRUE(controller->deleteTextKey(GNR_UNQ_USR_SRT, "Rock", 1));
    ASSERT_TRUE(controller->deleteTextKey(GNR_UNQ_USR_SRT, "rock", 1));
    ASSERT_EQ(controller->countAll(GNR_UNQ_USR_SRT), genres - 2);
    for (const char* lost : { indexName(Id::TTL_SRT), KEY_SCH, indexName(Id::MEM_TBL) })
        ASSERT_EQ(controller->dropIndex(lost), 0) << lost;

    for (int round = 0; round < 2; ++round)
    {
        reopen();
        for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
            EXPECT_TRUE(controller->indexExists(index.name)) << index.name << " round " << round;
        EXPECT_EQ(controller->countAll(GNR_UNQ_USR_SRT), genres) << round;
        EXPECT_NE(controller->findFirstRowIdByText(GNR_UNQ_USR_SRT, "rock"), 0u) << round;
        // What was not lost is still there; the recreated indexes are empty.
        EXPECT_EQ(app->getTrackRecord(registered).title, "Kept Title") << round;
        EXPECT_EQ(app->getIndexCount(id(Id::TTL_SRT)), 0) << round;
        EXPECT_EQ(app->getIndexCount(id(Id::TTL_UNQ_SRT)), 1) << round;
    }
}

// ----------------------------------------------------------------------------
// Registration and reading

TEST_F(AppTest, RegistrationSharesValuesTrimsAndFillsEmptyNumbers)
{
    open();
    auto a = track("C:\\Music\\ Folder \\a.mp3", "Song A", " Same Artist ", "Album");
    a.bpm = "128";
    a.year = "1999";
    a.trackNumber = "7";
    a.genre = "Rock";
    a.key = "Am";
    a.label = "Label";
    a.comment = "Comment";
    auto b = track("C:\\Music\\b.mp3", "Song B", "Same Artist");
    const auto ia = app->registerTrack(a);
    const auto ib = app->registerTrack(b);
    EXPECT_EQ(ia, 1u);
    EXPECT_EQ(ib, 2u);

    const auto ra = app->getTrackRecord(ia);
    EXPECT_EQ(ra.title, "Song A");
    EXPECT_EQ(ra.artist, "Same Artist");
    EXPECT_EQ(ra.fullPath, "C:\\Music\\ Folder \\a.mp3"); // the folder keeps its blanks
    EXPECT_EQ(ra.bpm, "128");
    EXPECT_EQ(ra.year, "1999");
    EXPECT_EQ(ra.trackNumber, "7");
    EXPECT_EQ(ra.genre, "Rock");
    EXPECT_EQ(ra.key, "Am");
    EXPECT_EQ(ra.label, "Label");
    EXPECT_EQ(ra.comment, "Comment");
    EXPECT_EQ(ra.dateAdded, today());
    EXPECT_EQ(ra.trackId, 1);

    const auto rowA = app->getTrackMasterRow(ia);
    const auto rowB = app->getTrackMasterRow(ib);
    ASSERT_TRUE(rowA && rowB);
    EXPECT_EQ((*rowA)[TrackMasterRow::ArtistId], (*rowB)[TrackMasterRow::ArtistId]);
    EXPECT_EQ(tracksUnder(Id::ART_TBL, (*rowA)[TrackMasterRow::ArtistId]), (std::set<uint32_t> { ia, ib }));
    // The date-added table files the row's date word as it stands (it is not
    // a plus-one number): both tracks are found under it and it lists it back.
    const auto dateWord = (*rowA)[TrackMasterRow::DateAdded];
    EXPECT_EQ(tracksUnder(Id::DAD_TBL, dateWord), (std::set<uint32_t> { ia, ib }));
    EXPECT_EQ(app->getAttributeValues(id(Id::DAD_TBL)), (QdxApplication::IdList { dateWord, dateWord }));
    for (const auto w : { TrackMasterRow::Bpm, TrackMasterRow::Year, TrackMasterRow::TrackNumber,
                          TrackMasterRow::PlaybackCount, TrackMasterRow::Duration, TrackMasterRow::BitRate })
        EXPECT_EQ((*rowB)[w], 1u) << w;
    EXPECT_EQ(app->getMemoState(ia), 1u);
    EXPECT_EQ(app->getTrackIsFile(ia), 1u);
    EXPECT_EQ(app->findTrackIdByPath("C:\\Music\\b.mp3"), ib);
    EXPECT_EQ(app->findTrackIdByPath("C:/Music/b.mp3"), ib);
    EXPECT_EQ(app->findTrackIdByPath("C:\\Music\\c.mp3"), 0u);
    EXPECT_EQ(app->findSameTrack(track("C:\\Music\\b.mp3", "Song B", "Same Artist  ")), ib);
    EXPECT_EQ(app->findSameTrack(track("C:\\Music\\b.mp3", "Other", "Same Artist")), 0u);
    EXPECT_TRUE(app->getTrackRecord(0).fullPath.isEmpty());
    EXPECT_TRUE(app->getTrackRecord(99).fullPath.isEmpty());
}

TEST_F(AppTest, VariantsOfRegistration)
{
    open();
    // No title: the file name less its extension, also in the keyword entry.
    const auto untitled = app->registerTrack(track("C:\\Music\\Night Drive.mp3", ""));
    EXPECT_EQ(app->getTrackRecord(untitled).title, "Night Drive");
    EXPECT_EQ(app->searchKeyword("night", 1), (QdxApplication::IdList { untitled }));

    auto byPath = track("C:\\Music\\Path Only.wav", "ignored");
    byPath.key = "Cm";
    byPath.bpm = "90";
    byPath.year = "2001";
    const auto p = app->registerTrackByPath(byPath);
    const auto rp = app->getTrackRecord(p);
    EXPECT_EQ(rp.title, "Path Only");
    EXPECT_EQ(rp.fullPath, "Music\\Path Only.wav");
    EXPECT_EQ(rp.key, "");
    EXPECT_EQ(rp.bpm, "90");
    EXPECT_EQ(rp.year, "");
    EXPECT_EQ(app->getMemoState(p), 2u);
    EXPECT_EQ(tracksUnder(Id::MEM_TBL, 2), (std::set<uint32_t> { p }));

    auto player = track("E:\\VADOZAZ2\\x.mp3", "");
    player.playerId = 3;
    const auto pl = app->registerPlayerTrack(player);
    const auto rpl = app->getTrackRecord(pl);
    EXPECT_EQ(rpl.title, "x");
    EXPECT_EQ(rpl.fullPath, "3:E:\\VADOZAZ2\\x.mp3");
    EXPECT_EQ(app->findTrackIdByPath("E:\\VADOZAZ2\\x.mp3"), pl);
    EXPECT_EQ(app->getMemoState(pl), 2u);

    // Deleting each leaves nothing behind, keyword entries included.
    for (const auto t : { untitled, p, pl })
        EXPECT_TRUE(app->deleteTrack(t));
    EXPECT_TRUE(app->searchKeyword("x", 0).empty());
    EXPECT_TRUE(app->searchKeyword("night", 0).empty());
    EXPECT_TRUE(app->searchKeyword("path", 0).empty());
}

TEST_F(AppTest, UntitledTrackGetsItsTitleWrittenIntoTheFile)
{
    open();
    const auto file = root.getChildFile("Music").getChildFile("Morning Light.mp3");
    ASSERT_TRUE(file.getParentDirectory().createDirectory());
    juce::MemoryBlock silence(4096, true);
    ASSERT_TRUE(file.replaceWithData(silence.getData(), silence.getSize()));
    const auto t = app->registerTrack(track("C:\\Music\\Morning Light.mp3", ""));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(app->getTrackRecord(t).title, "Morning Light");
    TagManager tags;
    EXPECT_EQ(tags.getTag(file.getFullPathName()).title, "Morning Light");
}

TEST_F(AppTest, FailedRegistrationIsUndoneWhole)
{
    open();
    const auto kept = app->registerTrack(track("C:\\k.mp3", "Kept", "Shared"));
    std::map<juce::String, int> before;
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
        before[index.name] = controller->countAll(index.name);
    // Without the keyword index the last step of a registration fails.
    ASSERT_EQ(controller->dropIndex(KEY_SCH), 0);
    EXPECT_EQ(app->registerTrack(track("C:\\n.mp3", "New", "Shared", "New Album")), 0u);
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
        if (std::strcmp(index.name, KEY_SCH) != 0)
        {
            EXPECT_EQ(controller->countAll(index.name), before[index.name]) << index.name;
        }
    EXPECT_EQ(app->getTrackCount(), 1);
    EXPECT_EQ(app->getTrackRecord(kept).artist, "Shared");
    EXPECT_EQ(app->findTrackIdByPath("C:\\n.mp3"), 0u);
}

TEST_F(AppTest, TargetDatabaseStoresPathsWithoutTheDrive)
{
    open(QdxDatabaseKind::Target);
    const auto t = app->registerTrack(track("E:\\Music\\a.mp3", "A"));
    ASSERT_NE(t, 0u);
    EXPECT_EQ(app->findTrackIdByPath("Music/a.mp3"), t);
    const auto drive = controller->getDrive();
    EXPECT_EQ(drive, "C:");
    EXPECT_EQ(app->getTrackRecord(t).fullPath, drive + "\\Music\\a.mp3");
    EXPECT_EQ(app->getTrackFullPath(t), drive + "\\Music\\a.mp3");
    EXPECT_EQ(app->searchMetadataIndex(id(Id::PTH_MST), (*app->getTrackMasterRow(t))[TrackMasterRow::FolderId]),
              "Music\\");
    EXPECT_EQ(app->findTrackIdByRecordPath(track("Music\\a.mp3", "")), t);
    EXPECT_EQ(app->findTrackIdByRecordPath(track("Music\\b.mp3", "")), 0u);

    // Paths moved to the database's drive: whatever drive they name, or none.
    EXPECT_EQ(app->getDatabaseDriveRoot(), drive + "\\");
    const std::pair<const char*, juce::String> moved[] = {
        { "E:\\Music\\a.mp3", drive + "\\Music\\a.mp3" },
        { "C:\\x.mp3", drive + "\\x.mp3" },
        { "a.mp3", drive + "\\a.mp3" },
        { "\\Music\\a.mp3", drive + "\\Music\\a.mp3" }, // rooted, without a drive
    };
    for (const auto& [given, expected] : moved)
        EXPECT_EQ(app->pathOnDatabaseDrive(given), expected) << given;
    EXPECT_EQ(QdxApplication::getDriveRootOf("E:\\Music\\a.mp3"), "E:\\");
    EXPECT_EQ(QdxApplication::getDriveRootOf("a.mp3"), "");
}

// A database named by a path in Windows form (a network one) takes its drive
// root from that path, backslash included, and moves paths onto that drive.
TEST_F(AppTest, DatabaseInWindowsFormTakesItsDriveRootFromItsPath)
{
    QdxController network("E:\\Library\\qdxWork\\", true, false);
    const QdxApplication onNetwork(network, QdxDatabaseKind::Target);
    EXPECT_EQ(onNetwork.getDatabasePath(), "E:\\Library\\");
    EXPECT_EQ(onNetwork.getDatabaseDriveRoot(), "E:\\");
    const std::pair<const char*, const char*> moved[] = {
        { "C:\\Music\\a.mp3", "E:\\Music\\a.mp3" },
        { "a.mp3", "E:\\a.mp3" },
    };
    for (const auto& [given, expected] : moved)
        EXPECT_EQ(onNetwork.pathOnDatabaseDrive(given), expected) << given;
}

// A path longer than a key shares its key with every path that starts alike;
// the track's own path decides, which a target database gives with its drive
// in front while the look-up (as the index) has none.
TEST_F(AppTest, TargetDatabaseFindsPathsLongerThanAKey)
{
    open(QdxDatabaseKind::Target);
    const auto prefix = juce::String::repeatedString("x", 300);
    const auto a = app->registerTrack(track("E:\\long\\" + prefix + "A.mp3", "A"));
    const auto b = app->registerTrack(track("E:\\long\\" + prefix + "B.mp3", "B"));
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(app->findTrackIdByPath("long/" + prefix + "A.mp3"), a);
    EXPECT_EQ(app->findTrackIdByPath("long\\" + prefix + "B.mp3"), b);
    EXPECT_EQ(app->findTrackIdByPath("long/" + prefix + "C.mp3"), 0u);
    EXPECT_EQ(app->getTrackFullPath(b), controller->getDrive() + "\\long\\" + prefix + "B.mp3");
}

TEST_F(AppTest, GivenIdsAreCheckedAndRefusalsLeaveNothing)
{
    open(QdxDatabaseKind::ITunesWork, "qdxTunesWork");
    EXPECT_EQ(app->registerTrack(track("C:\\a.mp3", "A", "Artist A"), 500), 500u);
    const struct
    {
        uint32_t given;
        const char* why;
    } refused[] = { { 0, "zero" }, { 500, "duplicate" }, { QdxApplication::kMaxTrackId, "beyond the id tables" },
                    { 0xFFFFFFFFu, "far beyond" } };
    for (const auto& r : refused)
        EXPECT_EQ(app->registerTrack(track("C:\\b.mp3", "B", "Artist B", "Album B"), r.given), 0u) << r.why;
    EXPECT_EQ(app->getTrackRecord(500).artist, "Artist A");
    EXPECT_EQ(app->getIndexCount(id(Id::MSC_MST)), 1);
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 1);  // "Artist B" was never kept
    EXPECT_EQ(app->getIndexCount(id(Id::ALB_MST)), 1);  // only the empty album of A
    EXPECT_EQ(app->findTrackIdByPath("C:\\b.mp3"), 0u);
    // Path-only and player tracks bring no id and are refused whole.
    auto fromPlayer = track("E:\\p.mp3", "P");
    fromPlayer.playerId = 2;
    EXPECT_EQ(app->registerTrackByPath(track("C:\\c.mp3", "")), 0u);
    EXPECT_EQ(app->registerPlayerTrack(fromPlayer), 0u);
    EXPECT_EQ(app->getIndexCount(id(Id::MSC_MST)), 1);
    EXPECT_EQ(app->getTrackCount(), 1);

    // Ids from outside are refused by update and delete too.
    TagChangeFlags flags;
    flags[TagChangeIndex::artist] = 1;
    for (const uint32_t bad : { 0u, 501u, QdxApplication::kMaxTrackId, 0xFFFFFFFFu })
    {
        EXPECT_FALSE(app->updateTrack(bad, flags, track("", "", "X")));
        EXPECT_FALSE(app->deleteTrack(bad));
        EXPECT_FALSE(app->setMemoState(bad, 2));
        EXPECT_FALSE(app->setTrackIsFile(bad, 0));
        if (bad == 501u)
            continue; // in range: these two take it
        const auto row = *app->getTrackMasterRow(500);
        auto newRow = row;
        EXPECT_FALSE(app->updateAttribute(bad, id(Id::ART_TBL), "X", row, newRow)) << bad;
        EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 1) << bad;
        EXPECT_FALSE(app->removeFromAttributeTable(row, id(Id::ART_TBL), bad)) << bad;
    }
    EXPECT_EQ(app->getTrackRecord(500).artist, "Artist A");
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 1);
    EXPECT_EQ(app->getIndexCount(id(Id::MEM_TBL)), 1);
    EXPECT_TRUE(app->registerTrack(track("", "no path")) == 0);
}

TEST_F(AppTest, FullnessFollowsTheKeptCount)
{
    open(QdxDatabaseKind::HotListWork, "qdxHotListWork");
    std::vector<uint32_t> ids;
    for (int i = 0; i < 500; ++i)
    {
        EXPECT_FALSE(app->isDatabaseFull()) << i;
        ids.push_back(app->registerTrack(track("C:\\h\\" + juce::String(i) + ".mp3", "T" + juce::String(i))));
    }
    EXPECT_TRUE(app->isDatabaseFull());
    EXPECT_TRUE(app->deleteTrack(ids[10]));
    EXPECT_FALSE(app->deleteTrack(ids[10])); // a second delete does not count again
    EXPECT_FALSE(app->isDatabaseFull());
    EXPECT_EQ(app->getTrackCount(), 499);
    app->registerTrack(track("C:\\h\\again.mp3", "again"));
    EXPECT_TRUE(app->isDatabaseFull());
    reopen();
    EXPECT_TRUE(app->isDatabaseFull());

    close();
    open(QdxDatabaseKind::MassStorageWork, "qdxMassStrageWork");
    for (int i = 0; i < 600; ++i)
        app->registerTrack(track("C:\\m\\" + juce::String(i) + ".mp3", "M"));
    EXPECT_FALSE(app->isDatabaseFull());
    EXPECT_EQ(app->getTrackCount(), 600);
}

TEST_F(AppTest, TextsLongerThanAKeyStillFindTheirValueAndPath)
{
    open();
    const auto longArtist = juce::String::repeatedString("ab", 140); // 280 units
    const auto prefix = juce::String::repeatedString("x", 300);
    const auto pathA = "C:\\long\\" + prefix + "A.mp3";
    const auto pathB = "C:\\long\\" + prefix + "B.mp3";
    const auto a = app->registerTrack(track(pathA, "A", longArtist));
    const auto b = app->registerTrack(track(pathB, "B", longArtist));
    const auto c = app->registerTrack(track("C:\\c.mp3", "C", longArtist + "z"));
    EXPECT_EQ((*app->getTrackMasterRow(a))[TrackMasterRow::ArtistId],
              (*app->getTrackMasterRow(b))[TrackMasterRow::ArtistId]);
    EXPECT_NE((*app->getTrackMasterRow(a))[TrackMasterRow::ArtistId],
              (*app->getTrackMasterRow(c))[TrackMasterRow::ArtistId]);
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 2);
    EXPECT_EQ(app->getTrackRecord(c).artist, longArtist + "z");
    EXPECT_EQ(app->findTrackIdByPath(pathA), a);
    EXPECT_EQ(app->findTrackIdByPath(pathB), b);
    EXPECT_EQ(app->findTrackIdByPath("C:\\long\\" + prefix + "C.mp3"), 0u);

    auto player = track("E:\\long\\" + prefix + "P.mp3", "P");
    player.playerId = 2;
    const auto p = app->registerPlayerTrack(player);
    EXPECT_EQ(app->findTrackIdByPath(player.fullPath), p);
}

// A lone surrogate (which a text from outside may hold) is stored as U+FFFD,
// in keys and records alike: a text longer than a key finds its value and
// its track as a short one does.
TEST_F(AppTest, LongTextsWithALoneSurrogateFindTheirValueAndPath)
{
    open();
    const auto lone = juce::String::charToString(static_cast<juce::juce_wchar>(0xD83C));
    const struct
    {
        const char* what;
        juce::String text;
    } cases[] = {
        { "short", "ab" + lone + "c" },
        { "longer than a key, surrogate inside the key", "ab" + lone + juce::String::repeatedString("x", 300) },
        { "longer than a key, surrogate beyond it", juce::String::repeatedString("y", 300) + lone + "z" },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto path = "C:\\f" + juce::String(++n) + "\\" + c.text + ".mp3";
        const auto a = app->registerTrack(track(path, "A", c.text));
        const auto b = app->registerTrack(track("C:\\other" + juce::String(n) + ".mp3", "B", c.text));
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        EXPECT_EQ((*app->getTrackMasterRow(a))[TrackMasterRow::ArtistId],
                  (*app->getTrackMasterRow(b))[TrackMasterRow::ArtistId]);
        EXPECT_EQ(app->findTrackIdByPath(path), a);
    }
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), static_cast<int>(std::size(cases)));
}

// A text exactly as long as a key (256 units, or 255 before a surrogate
// pair that a cut leaves out) has the same key as the longer texts that
// start with it: looked up after one of them, it still finds its own value
// and its own track.
TEST_F(AppTest, TextsAsLongAsAKeyAreNotTakenForLongerOnes)
{
    open();
    const auto pair = juce::String::charToString(static_cast<juce::juce_wchar>(0x1F3B5));
    const struct
    {
        const char* what;
        juce::String whole;  // as long as a key
        juce::String longer; // the same units and more
    } cases[] = {
        { "256 units", juce::String::repeatedString("x", 256), juce::String::repeatedString("x", 256) + "tail" },
        { "255 units before a pair", juce::String::repeatedString("y", 255),
          juce::String::repeatedString("y", 255) + pair + "z" },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++n;
        const auto longer = app->registerTrack(track("C:\\a" + juce::String(n) + ".mp3", "L", c.longer));
        const auto whole = app->registerTrack(track("C:\\b" + juce::String(n) + ".mp3", "W", c.whole));
        const auto again = app->registerTrack(track("C:\\c" + juce::String(n) + ".mp3", "A", c.whole));
        ASSERT_NE(longer, 0u);
        ASSERT_NE(whole, 0u);
        ASSERT_NE(again, 0u);
        EXPECT_EQ(app->getTrackRecord(whole).artist, c.whole);
        EXPECT_EQ(app->getTrackRecord(longer).artist, c.longer);
        EXPECT_EQ((*app->getTrackMasterRow(whole))[TrackMasterRow::ArtistId],
                  (*app->getTrackMasterRow(again))[TrackMasterRow::ArtistId]);

        // Paths of the same lengths ("C:\" and the rest).
        const auto longPath = "C:\\" + c.longer.substring(3) + ".mp3";
        const auto wholePath = "C:\\" + c.whole.substring(3);
        const auto longPathTrack = app->registerTrack(track(longPath, "LP"));
        const auto wholePathTrack = app->registerTrack(track(wholePath, "WP"));
        EXPECT_EQ(app->findTrackIdByPath(wholePath), wholePathTrack);
        EXPECT_EQ(app->findTrackIdByPath(longPath), longPathTrack);
    }
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 1 + 2 * static_cast<int>(std::size(cases)));
}

TEST_F(AppTest, ConcurrentRegistrationsMakeEachValueOnce)
{
    open();
    const juce::String artists[] = { "One", "Two", "Three" };
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([this, n, &artists] {
            for (int i = 0; i < 40; ++i)
                app->registerTrack(track("C:\\t" + juce::String(n) + "\\" + juce::String(i) + ".mp3", "T",
                                         artists[i % 3], "Album " + juce::String(i % 2)));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(app->getTrackCount(), 160);
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 3);
    EXPECT_EQ(app->getIndexCount(id(Id::ALB_MST)), 2);
    EXPECT_EQ(app->getIndexCount(id(Id::PTH_MST)), 4);
    EXPECT_EQ(app->getIndexCount(id(Id::ART_UNQ_SRT)), 3);
}

TEST_F(AppTest, ClearingTheLibraryStartsAfresh)
{
    open();
    for (int i = 0; i < 3; ++i)
        app->registerTrack(track("C:\\c\\" + juce::String(i) + ".mp3", "T", "A"));
    EXPECT_EQ(app->getTrackCount(), 3);
    app->deleteAllIndexes();
    app->cchSys();
    EXPECT_EQ(app->createVxIndexes(), 0);
    app->cchSys();
    EXPECT_EQ(app->getTrackCount(), 0);
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 0);
    EXPECT_EQ(app->registerTrack(track("C:\\c\\new.mp3", "N", "A")), 1u);
    EXPECT_EQ(app->getTrackCount(), 1);
    EXPECT_EQ(app->findTrackIdByPathCollated("C:/c/new.mp3"), 1u);
}

// The collated look-up by path must not leave the full-path index, which is
// kept in the library's own order, filing or finding paths by the collation
// (which folds case, accents and some punctuation) afterwards.
TEST_F(AppTest, CollatedPathLookUpLeavesTheExactPathIndexAsItIs)
{
    open();
    const juce::String before[] = { "C:\\m\\Song.mp3", "C:\\m\\b.mp3", "C:\\m\\Zed.mp3" };
    const juce::String after[] = { "C:\\m\\song.mp3", "C:\\m\\apple.mp3", "C:\\m\\So-ng.mp3", "C:\\m\\c.mp3" };
    std::map<juce::String, uint32_t> ids;
    for (const auto& p : before)
        ids[p] = app->registerTrack(track(p, "T " + p));
    EXPECT_EQ(app->findTrackIdByPathCollated("C:\\m\\SONG.mp3"), ids["C:\\m\\Song.mp3"]);
    // Exact look-ups right after it: case and punctuation count again.
    EXPECT_EQ(app->findTrackIdByPath("C:\\m\\song.mp3"), 0u);
    EXPECT_EQ(app->findTrackIdByPath("C:\\m\\So-ng.mp3"), 0u);
    for (const auto& p : after)
        ids[p] = app->registerTrack(track(p, "T " + p));
    for (int round = 0; round < 2; ++round)
    {
        for (const auto& [p, t] : ids)
        {
            ASSERT_NE(t, 0u) << p;
            EXPECT_EQ(app->findTrackIdByPath(p), t) << p << " round " << round;
        }
        reopen();
    }
}

TEST_F(AppTest, DurationsAndDates)
{
    const struct
    {
        uint32_t seconds;
        const char* text;
    } durations[] = { { 0, "" }, { 5, "0:05" }, { 65, "1:05" }, { 600, "10:00" }, { 3600, "1:00:00" },
                      { 3605, "1:00:05" }, { 36000 + 59 * 60 + 9, "10:59:09" } };
    for (const auto& d : durations)
        EXPECT_EQ(QdxApplication::formatDuration(d.seconds), d.text) << d.seconds;
    EXPECT_EQ(QdxApplication::formatDate(2014u * 65536 + 2 * 256 + 5), "2014/3/5");
    EXPECT_EQ(QdxApplication::formatDate(QdxApplication::currentDateValue()), today());
}

// ----------------------------------------------------------------------------
// Updating and deleting

TEST_F(AppTest, UpdateRoundsBpmMovesValuesAndMemoState)
{
    open();
    auto rec = track("C:\\u\\a.mp3", "Old", "Artist", "Album");
    rec.label = "Vintage Press";
    const auto t = app->registerTrack(rec);
    const auto other = app->registerTrack(track("C:\\u\\b.mp3", "Other", "Artist"));

    const struct
    {
        const char* bpm;
        uint32_t stored;
    } bpms[] = { { "127.5", 129 }, { "127.4", 128 }, { "128.5", 130 }, { "126.5", 128 }, { "", 1 }, { "-3", 1 } };
    TagChangeFlags bpmFlag;
    bpmFlag[TagChangeIndex::bpm] = 1;
    for (const auto& b : bpms)
    {
        TrackTagInfo change;
        change.bpm = b.bpm;
        ASSERT_TRUE(app->updateTrack(t, bpmFlag, change));
        EXPECT_EQ((*app->getTrackMasterRow(t))[TrackMasterRow::Bpm], b.stored) << b.bpm;
        EXPECT_EQ(tracksUnder(Id::BPM_TBL, b.stored - 1).count(t), 1u) << b.bpm;
        EXPECT_EQ(app->getIndexCount(id(Id::BPM_TBL)), 2);
    }

    const auto oldLabel = (*app->getTrackMasterRow(t))[TrackMasterRow::LabelId];
    TagChangeFlags labelFlag;
    labelFlag[TagChangeIndex::label] = 1;
    TrackTagInfo change;
    change.label = "Fresh Press";
    ASSERT_TRUE(app->updateTrack(t, labelFlag, change));
    const auto newLabel = (*app->getTrackMasterRow(t))[TrackMasterRow::LabelId];
    EXPECT_NE(newLabel, oldLabel);
    EXPECT_TRUE(tracksUnder(Id::LBL_TBL, oldLabel).empty());
    EXPECT_EQ(tracksUnder(Id::LBL_TBL, newLabel), (std::set<uint32_t> { t }));
    EXPECT_TRUE(app->searchMetadataIndex(id(Id::LBL_MST), oldLabel).isEmpty());
    EXPECT_EQ(controller->findFirstRowIdByText(indexName(Id::LBL_UNQ_SRT), "Vintage Press"), 0u);
    EXPECT_EQ(app->searchKeyword("fresh PRESS", 64), (QdxApplication::IdList { t }));
    EXPECT_TRUE(app->searchKeyword("vintage", 0).empty());

    EXPECT_TRUE(app->setMemoState(t, 2));
    EXPECT_EQ(app->getMemoState(t), 2u);
    EXPECT_EQ(tracksUnder(Id::MEM_TBL, 2), (std::set<uint32_t> { t }));
    EXPECT_EQ(tracksUnder(Id::MEM_TBL, 1), (std::set<uint32_t> { other }));
    EXPECT_TRUE(app->setTrackIsFile(t, 0));
    EXPECT_EQ(app->getTrackIsFile(t), 0u);

    // Deleting one of two tracks of an artist keeps the artist; the last drops it.
    const auto artist = (*app->getTrackMasterRow(t))[TrackMasterRow::ArtistId];
    EXPECT_TRUE(app->deleteTrack(t));
    EXPECT_EQ(app->searchMetadataIndex(id(Id::ART_MST), artist), "Artist");
    EXPECT_TRUE(app->deleteTrack(other));
    EXPECT_TRUE(app->searchMetadataIndex(id(Id::ART_MST), artist).isEmpty());
    // Nothing of either track is left in any index but the standard genres.
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
    {
        if (std::strcmp(index.name, GNR_UNQ_USR_SRT) != 0)
        {
            EXPECT_EQ(controller->countAll(index.name), 0) << index.name;
        }
    }
}

// A library that lost a track's memo entry (its MEM_TBL row) still takes a
// new memo state for it: the track ends up filed under the new state, and
// under no other.
TEST_F(AppTest, MemoStateIsSetForATrackThatLostItsMemoEntry)
{
    open();
    const auto t = app->registerTrack(track("C:\\m\\a.mp3", "A"));
    const auto other = app->registerTrack(track("C:\\m\\b.mp3", "B"));
    ASSERT_NE(t, 0u);
    ASSERT_TRUE(controller->deleteTableRow(indexName(Id::MEM_TBL), 1, t));

    EXPECT_TRUE(app->setMemoState(t, 3));
    EXPECT_EQ(app->getMemoState(t), 3u);
    EXPECT_EQ(tracksUnder(Id::MEM_TBL, 3), (std::set<uint32_t> { t }));
    EXPECT_EQ(tracksUnder(Id::MEM_TBL, 1), (std::set<uint32_t> { other }));
}

// An update of numbers alone reads none of the track's texts: with a text
// master that does not open it still goes through, while a change of a text
// field and a deletion, which need the texts the track is stored with, are
// refused and leave the track as it was.
TEST_F(AppTest, WithATextThatDoesNotReadOnlyNumbersAreUpdated)
{
    open();
    auto rec = track("C:\\n\\a.mp3", "Title", "Artist");
    rec.comment = "Note";
    rec.bpm = "120";
    const auto t = app->registerTrack(rec);
    ASSERT_NE(t, 0u);
    // A handle of the comment master held here: the track's texts do not
    // read while it is open.
    struct Held
    {
        QdxIndex* index;
        ~Held()
        {
            if (index != nullptr)
                qdx_cls_idx(index);
        }
    } held { controller->openIndex(indexName(Id::CMM_MST)) };
    ASSERT_NE(held.index, nullptr);

    TagChangeFlags numbers;
    numbers[TagChangeIndex::bpm] = 1;
    numbers[TagChangeIndex::year] = 1;
    TrackTagInfo change;
    change.bpm = "98";
    change.year = "1999";
    EXPECT_TRUE(app->updateTrack(t, numbers, change));
    const auto row = app->getTrackMasterRow(t);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->number(TrackMasterRow::Bpm), 98u);
    EXPECT_EQ(row->number(TrackMasterRow::Year), 1999u);
    EXPECT_EQ(tracksUnder(Id::BPM_TBL, 98), (std::set<uint32_t> { t }));
    EXPECT_TRUE(tracksUnder(Id::BPM_TBL, 120).empty());
    EXPECT_EQ(tracksUnder(Id::RYR_TBL, 1999), (std::set<uint32_t> { t }));

    TagChangeFlags artist;
    artist[TagChangeIndex::artist] = 1;
    change.artist = "Someone Else";
    const auto artistBefore = (*row)[TrackMasterRow::ArtistId];
    EXPECT_FALSE(app->updateTrack(t, artist, change));
    EXPECT_EQ((*app->getTrackMasterRow(t))[TrackMasterRow::ArtistId], artistBefore);

    EXPECT_FALSE(app->deleteTrack(t));
    EXPECT_TRUE(app->trackExists(t));
    EXPECT_EQ(app->findTrackIdByPath("C:\\n\\a.mp3"), t);
    EXPECT_EQ(app->getTrackCount(), 1);
}

// An update refused at a later field (its table does not open) takes back
// the fields before it: a value made for the update goes again, and a value
// that was there before it (made by id, used by no track yet) stays with
// its id.
TEST_F(AppTest, ARefusedUpdateTakesBackOnlyTheValuesItMade)
{
    open();
    const auto t = app->registerTrack(track("C:\\r\\a.mp3", "Title", "Old Artist", "Old Album"));
    ASSERT_NE(t, 0u);
    const auto sharedAlbum = app->getOrCreateAttributeId(id(Id::ALB_MST), "Waiting Album");
    ASSERT_NE(sharedAlbum, 0u);
    const auto rowBefore = app->getTrackMasterRow(t);
    ASSERT_TRUE(rowBefore.has_value());
    const int artists = app->getIndexCount(id(Id::ART_MST));
    const int albums = app->getIndexCount(id(Id::ALB_MST));
    ASSERT_EQ(controller->dropIndex(indexName(Id::LBL_TBL)), 0);

    TagChangeFlags flags;
    flags[TagChangeIndex::artist] = 1;
    flags[TagChangeIndex::album] = 1;
    flags[TagChangeIndex::label] = 1;
    auto change = track({}, {}, "Brand New Artist", "Waiting Album");
    change.label = "Some Label";
    EXPECT_FALSE(app->updateTrack(t, flags, change));

    EXPECT_EQ(app->getTrackMasterRow(t)->words, rowBefore->words);
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), artists);
    EXPECT_EQ(controller->findFirstRowIdByText(indexName(Id::ART_UNQ_SRT), "Brand New Artist"), 0u);
    EXPECT_EQ(controller->findFirstRowIdByText(indexName(Id::LBL_UNQ_SRT), "Some Label"), 0u);
    EXPECT_EQ(app->getIndexCount(id(Id::ALB_MST)), albums);
    EXPECT_EQ(app->searchMetadataIndex(id(Id::ALB_MST), sharedAlbum), "Waiting Album");
    EXPECT_EQ(app->getOrCreateAttributeId(id(Id::ALB_MST), "Waiting Album"), sharedAlbum);
    EXPECT_EQ(tracksUnder(Id::ART_TBL, (*rowBefore)[TrackMasterRow::ArtistId]), (std::set<uint32_t> { t }));
    EXPECT_EQ(tracksUnder(Id::ALB_TBL, (*rowBefore)[TrackMasterRow::AlbumId]), (std::set<uint32_t> { t }));
    EXPECT_TRUE(tracksUnder(Id::ALB_TBL, sharedAlbum).empty());
}

// An update of a field whose old table entry the library lost has nothing
// to remove there: it is stored whole and answers true, the track filed
// under its new value alone.
TEST_F(AppTest, AnUpdateWhoseOldTableEntryIsGoneSucceeds)
{
    open();
    auto first = track("C:\\l\\a.mp3", "Title", "Old Artist");
    first.bpm = "100";
    const auto t = app->registerTrack(first);
    ASSERT_NE(t, 0u);
    const auto row = *app->getTrackMasterRow(t);
    const struct
    {
        Id table;
        TrackMasterRow::Word word;
        int flag;
        uint32_t oldKey; // the table's key of the old value
    } cases[] = {
        { Id::ART_TBL, TrackMasterRow::ArtistId, TagChangeIndex::artist, row[TrackMasterRow::ArtistId] },
        { Id::BPM_TBL, TrackMasterRow::Bpm, TagChangeIndex::bpm, row[TrackMasterRow::Bpm] },
    };
    auto change = track({}, {}, "New Artist");
    change.bpm = "120";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(indexName(c.table));
        ASSERT_TRUE(controller->deleteTableRow(indexName(c.table), c.oldKey, t));
        TagChangeFlags flags;
        flags[c.flag] = 1;
        EXPECT_TRUE(app->updateTrack(t, flags, change));
        const auto newKey = (*app->getTrackMasterRow(t))[c.word];
        EXPECT_NE(newKey, c.oldKey);
        const auto tableKey = c.table == Id::BPM_TBL ? newKey - 1 : newKey;
        EXPECT_EQ(tracksUnder(c.table, tableKey), (std::set<uint32_t> { t }));
        EXPECT_EQ(controller->getAllRowIds(indexName(c.table)), (QdxController::IdList { t }));
    }
    EXPECT_EQ(app->getTrackRecord(t).artist, "New Artist");
}

// A refused title update puts back the old title keys it removed, and only
// those: in a library that lost the track's key in one title index, the
// undo does not file the track there under a key it never had. The update
// is refused by the other title index, which the set-up failed to create.
TEST_F(AppTest, ARefusedTitleUpdatePutsBackOnlyTheTitleKeysItRemoved)
{
    const struct
    {
        Id lost;    // the index that lost the track's key
        Id missing; // the index that refuses the new key
    } cases[] = { { Id::TTL_SRT, Id::TTL_UNQ_SRT }, { Id::TTL_UNQ_SRT, Id::TTL_SRT } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(indexName(c.lost));
        open();
        const auto t = app->registerTrack(track("C:\\w\\a.mp3", "Old Title"));
        const auto other = app->registerTrack(track("C:\\w\\b.mp3", "Old Title"));
        ASSERT_NE(t, 0u);
        ASSERT_NE(other, 0u);
        ASSERT_TRUE(c.lost == Id::TTL_SRT ? controller->deleteSortKey(indexName(c.lost), juce::String("Old Title"), t)
                                          : controller->deleteTextKey(indexName(c.lost), juce::String("Old Title"), t));
        ASSERT_EQ(controller->getAllRowIds(indexName(c.lost)), (QdxController::IdList { other }));
        ASSERT_EQ(controller->dropIndex(indexName(c.missing)), 0);

        TagChangeFlags flags;
        flags[TagChangeIndex::title] = 1;
        EXPECT_FALSE(app->updateTrack(t, flags, track({}, "New Title")));
        EXPECT_EQ(app->getTrackRecord(t).title, "Old Title");
        EXPECT_EQ(controller->getAllRowIds(indexName(c.lost)), (QdxController::IdList { other }));
        EXPECT_TRUE(controller->getRowIdsByText(indexName(c.lost), "New Title").empty());
        close();
        root.getChildFile("qdxWork").deleteRecursively();
    }
}

// updateAttribute replaces one field: the track is filed under the new value
// (an existing value is shared, a new one made), the old value it alone used
// is dropped, and only the given new row's word changes; writing the row is
// the caller's.
TEST_F(AppTest, UpdateAttributeFilesTheTrackUnderTheNewValueOfOneField)
{
    open();
    const auto t = app->registerTrack(track("C:\\v\\a.mp3", "A", "Solo Artist", "Album A"));
    const auto other = app->registerTrack(track("C:\\v\\b.mp3", "B", "Shared Artist", "Album B"));
    const auto otherRow = *app->getTrackMasterRow(other);

    const struct
    {
        Id table;
        const char* text;
        TrackMasterRow::Word word;
        bool numeric;
        uint32_t numberKey; // the stored number plus one, for number tables
    } cases[] = {
        { Id::ART_TBL, "Shared Artist", TrackMasterRow::ArtistId, false, 0 }, // another track's value
        { Id::ALB_TBL, "Brand New Album", TrackMasterRow::AlbumId, false, 0 }, // a value made for it
        { Id::BPM_TBL, "127.5", TrackMasterRow::Bpm, true, 129 },             // rounded like an update
        { Id::RYR_TBL, "1999", TrackMasterRow::Year, true, 2000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        const auto row = *app->getTrackMasterRow(t);
        const auto oldKey = row[c.word];
        auto newRow = row;
        EXPECT_TRUE(app->updateAttribute(t, id(c.table), c.text, row, newRow));

        const auto newKey = newRow[c.word];
        EXPECT_NE(newKey, oldKey);
        for (size_t w = 0; w < newRow.words.size(); ++w)
        {
            if (w != static_cast<size_t>(c.word))
            {
                EXPECT_EQ(newRow.words[w], row.words[w]) << w;
            }
        }
        if (c.numeric)
        {
            EXPECT_EQ(newKey, c.numberKey);
            EXPECT_EQ(tracksUnder(c.table, newKey - 1).count(t), 1u);
            EXPECT_EQ(tracksUnder(c.table, oldKey - 1).count(t), 0u);
        }
        else
        {
            EXPECT_EQ(app->searchMetadataIndex(id(c.table == Id::ART_TBL ? Id::ART_MST : Id::ALB_MST), newKey),
                      c.text);
            EXPECT_EQ(tracksUnder(c.table, newKey).count(t), 1u);
            EXPECT_TRUE(tracksUnder(c.table, oldKey).empty());
            // The old value was this track's alone: it is gone from its master.
            EXPECT_TRUE(
                app->searchMetadataIndex(id(c.table == Id::ART_TBL ? Id::ART_MST : Id::ALB_MST), oldKey).isEmpty());
        }
        const auto bytes = newRow.toBytes();
        ASSERT_NE(controller->updateRecord(indexName(Id::MSC_MST), t, bytes.data(), static_cast<int>(bytes.size())),
                  0u);
    }
    EXPECT_EQ((*app->getTrackMasterRow(t))[TrackMasterRow::ArtistId], otherRow[TrackMasterRow::ArtistId]);
    EXPECT_EQ(tracksUnder(Id::ART_TBL, otherRow[TrackMasterRow::ArtistId]), (std::set<uint32_t> { t, other }));

    // The value it already has changes nothing.
    const auto row = *app->getTrackMasterRow(t);
    auto newRow = row;
    EXPECT_TRUE(app->updateAttribute(t, id(Id::ART_TBL), "Shared Artist", row, newRow));
    EXPECT_EQ(newRow[TrackMasterRow::ArtistId], row[TrackMasterRow::ArtistId]);
    EXPECT_EQ(tracksUnder(Id::ART_TBL, row[TrackMasterRow::ArtistId]), (std::set<uint32_t> { t, other }));

    // A field it does not serve, and a new value that cannot be filed (its
    // table does not open), are refused: false, with the row as it was and
    // no value made.
    const int labels = app->getIndexCount(id(Id::LBL_MST));
    ASSERT_EQ(controller->dropIndex(indexName(Id::LBL_TBL)), 0);
    const struct
    {
        Id table;
        const char* text;
    } refused[] = { { Id::MEM_TBL, "2" }, { Id::LBL_TBL, "Unfiled Label" } };
    for (const auto& r : refused)
    {
        SCOPED_TRACE(indexName(r.table));
        newRow = row;
        EXPECT_FALSE(app->updateAttribute(t, id(r.table), r.text, row, newRow));
        EXPECT_EQ(newRow.words, row.words);
    }
    EXPECT_EQ(app->getIndexCount(id(Id::LBL_MST)), labels);
}

// A flagged field whose stored text or number stays the same keeps its value:
// the row, the tables and the keyword entry stay, and a value that only this
// track uses is not dropped and made anew under another id.
TEST_F(AppTest, FlaggedFieldsThatKeepTheirValueAreLeftAlone)
{
    open();
    auto first = track("C:\\k\\a.mp3", "Same Title", "Solo Artist", "First Album");
    first.genre = "Ambient";
    first.bpm = "120";
    first.label = "Own Label";
    const auto t = app->registerTrack(first);
    // Values made after this track's: one made anew would get another id.
    auto second = track("C:\\k\\b.mp3", "Other", "Someone Else", "Second Album");
    second.genre = "Techno";
    second.label = "Other Label";
    const auto u = app->registerTrack(second);
    const auto before = *app->getTrackMasterRow(t);

    TagChangeFlags flags;
    for (const int f : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                         TagChangeIndex::bpm, TagChangeIndex::label })
        flags[f] = 1;
    auto again = first;
    again.artist = "  Solo Artist ";  // stored trimmed
    again.bpm = "119.6";              // rounds to the stored number
    ASSERT_TRUE(app->updateTrack(t, flags, again));

    EXPECT_EQ(app->getTrackMasterRow(t)->words, before.words);
    const struct
    {
        Id table;
        TrackMasterRow::Word word;
    } tables[] = { { Id::ART_TBL, TrackMasterRow::ArtistId },
                   { Id::ALB_TBL, TrackMasterRow::AlbumId },
                   { Id::GNR_TBL, TrackMasterRow::GenreId },
                   { Id::LBL_TBL, TrackMasterRow::LabelId },
                   { Id::BPM_TBL, TrackMasterRow::Bpm } };
    for (const auto& x : tables)
    {
        EXPECT_EQ(tracksUnder(x.table, before[x.word] - (x.table == Id::BPM_TBL ? 1 : 0)), (std::set<uint32_t> { t }))
            << indexName(x.table);
        EXPECT_EQ(app->getIndexCount(id(x.table)), 2) << indexName(x.table);
    }
    for (const auto master : { Id::ART_MST, Id::ALB_MST, Id::GNR_MST, Id::LBL_MST })
        EXPECT_EQ(app->getIndexKeys(id(master)).size(), 2u) << indexName(master);
    EXPECT_EQ(app->searchKeyword("solo artist", 4), (QdxApplication::IdList { t }));
    EXPECT_EQ(app->searchKeyword("same title", 1), (QdxApplication::IdList { t }));

    // A real change next to an unchanged field: only the changed one moves.
    TagChangeFlags genreAndArtist;
    genreAndArtist[TagChangeIndex::genre] = 1;
    genreAndArtist[TagChangeIndex::artist] = 1;
    again.genre = "Techno";
    ASSERT_TRUE(app->updateTrack(t, genreAndArtist, again));
    const auto after = *app->getTrackMasterRow(t);
    EXPECT_EQ(after[TrackMasterRow::ArtistId], before[TrackMasterRow::ArtistId]);
    EXPECT_EQ(after[TrackMasterRow::GenreId], (*app->getTrackMasterRow(u))[TrackMasterRow::GenreId]);
    EXPECT_TRUE(app->searchMetadataIndex(id(Id::GNR_MST), before[TrackMasterRow::GenreId]).isEmpty());
    EXPECT_EQ(app->searchKeyword("techno", 2).size(), 2u);
    EXPECT_TRUE(app->searchKeyword("ambient", 0).empty());
}

// Title updates and deletions among tracks that share a title (exactly, for
// the collation only, or in the first 256 units a key keeps) and a path:
// each takes its own track, and only it, out of the title and path indexes,
// in the library and in a target database (paths kept without the drive).
TEST_F(AppTest, TitleUpdatesAndDeletionsTakeOnlyTheirOwnTrackOutOfTheSortIndexes)
{
    const juce::String longStart = juce::String::repeatedString("y", 256);
    for (const auto kind : { QdxDatabaseKind::Library, QdxDatabaseKind::Target })
    {
        open(kind, kind == QdxDatabaseKind::Library ? "lib" : "target");
        const juce::String titles[] = { "Same", "Same", "The Same", "Same", longStart + "a", longStart + "b" };
        const juce::String paths[] = { "C:\\d\\1.mp3", "C:\\d\\2.mp3", "C:\\d\\1.mp3",
                                       "C:\\d\\4.mp3", "C:\\d\\5.mp3", "C:\\d\\6.mp3" };
        std::map<uint32_t, juce::String> titleOf;
        for (size_t i = 0; i < 6; ++i)
        {
            const auto t = app->registerTrack(track(paths[i], titles[i]));
            ASSERT_NE(t, 0u);
            titleOf[t] = titles[i];
        }
        const auto ids = [this](Id index) {
            const auto all = controller->getAllRowIds(indexName(index));
            return std::multiset<uint32_t>(all.begin(), all.end());
        };
        const auto expectIndexesHold = [&](const char* when) {
            std::multiset<uint32_t> tracks;
            for (const auto& [t, title] : titleOf)
            {
                tracks.insert(t);
                EXPECT_EQ(app->getTrackRecord(t).title, title) << when;
            }
            EXPECT_EQ(ids(Id::TTL_SRT), tracks) << when;
            EXPECT_EQ(ids(Id::TTL_UNQ_SRT), tracks) << when;
            EXPECT_EQ(ids(Id::FPT_SRT), tracks) << when;
            // The keyword entries follow the titles, also where an update
            // wrote a title again as it was.
            std::set<uint32_t> withSame;
            for (const auto& [t, title] : titleOf)
                if (title.toLowerCase().contains("same"))
                    withSame.insert(t);
            const auto found = app->searchKeyword("same", 1);
            EXPECT_EQ(std::set<uint32_t>(found.begin(), found.end()), withSame) << when;
            // Every title is found under its own text in the exact index.
            for (const auto& [t, title] : titleOf)
            {
                std::set<uint32_t> expected;
                for (const auto& [u, other] : titleOf)
                    if (encodeTextKey(other).bytes == encodeTextKey(title).bytes)
                        expected.insert(u);
                const auto under = app->getSortedTrackIds({ t }, id(Id::TTL_SRT));
                EXPECT_EQ(under, (QdxApplication::IdList { t })) << when;
                EXPECT_EQ(expected.count(controller->findFirstRowIdByText(indexName(Id::TTL_UNQ_SRT), title)), 1u)
                    << when;
            }
        };

        TagChangeFlags titleFlag;
        titleFlag[TagChangeIndex::title] = 1;
        const struct
        {
            uint32_t track;
            const char* title;
        } updates[] = { { 2, "New" }, { 3, "Same" }, { 6, "Short" }, { 1, "New" }, { 4, "Same" } };
        for (const auto& u : updates)
        {
            TrackTagInfo change;
            change.title = u.title;
            ASSERT_TRUE(app->updateTrack(u.track, titleFlag, change));
            titleOf[u.track] = u.title;
            expectIndexesHold(u.title);
        }
        for (const uint32_t t : { 1u, 5u, 3u })
        {
            ASSERT_TRUE(app->deleteTrack(t));
            titleOf.erase(t);
            expectIndexesHold("deleted");
        }
        close();
    }
}

// Values shared by several tracks, values equal only for the collation and
// values equal in the first 256 units: updating every text field of one
// track and deleting tracks drops exactly the values no track uses any more,
// each from its master and both sort indexes, and keeps all others (their
// own ids and no other under the same key).
TEST_F(AppTest, UnusedValuesLeaveTheirSortIndexesAndSharedOnesStay)
{
    open();
    const juce::String longStart = juce::String::repeatedString("z", 256);
    const juce::String texts[] = { "Shared", "Shared", "The Shared", "SHARED", longStart + "1", longStart + "2" };
    auto withField = [](TrackTagInfo t, int field, const juce::String& text) {
        switch (field)
        {
            case TagChangeIndex::artist: t.artist = text; break;
            case TagChangeIndex::album: t.album = text; break;
            case TagChangeIndex::genre: t.genre = text; break;
            case TagChangeIndex::key: t.key = text; break;
            case TagChangeIndex::comment: t.comment = text; break;
            case TagChangeIndex::label: t.label = text; break;
            default: break;
        }
        return t;
    };
    const int fields[] = { TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                           TagChangeIndex::key, TagChangeIndex::comment, TagChangeIndex::label };
    std::set<uint32_t> tracks;
    for (size_t i = 0; i < 6; ++i)
    {
        // Tracks 1 and 3 share a folder; every track has its file name.
        auto t = track("C:\\v\\" + juce::String(i % 2) + "\\f" + juce::String(i) + ".mp3", "T" + juce::String(i));
        for (const int f : fields)
            t = withField(t, f, texts[i]);
        const auto id = app->registerTrack(t);
        ASSERT_NE(id, 0u);
        tracks.insert(id);
    }
    const auto expectValuesOfTracks = [&](const juce::String& when) {
        for (const auto& set : valueSets())
        {
            std::set<uint32_t> used;
            for (const auto t : tracks)
                used.insert((*app->getTrackMasterRow(t)).words[static_cast<size_t>(set.rowWord)]);
            const auto inSort = controller->getAllRowIds(indexName(set.sort));
            const auto inUnique = controller->getAllRowIds(indexName(set.uniqueSort));
            EXPECT_EQ(std::multiset<uint32_t>(inSort.begin(), inSort.end()),
                      std::multiset<uint32_t>(used.begin(), used.end())) << indexName(set.sort) << " " << when;
            EXPECT_EQ(std::multiset<uint32_t>(inUnique.begin(), inUnique.end()),
                      std::multiset<uint32_t>(used.begin(), used.end())) << indexName(set.uniqueSort) << " " << when;
            EXPECT_EQ(controller->countAll(indexName(set.master)), static_cast<int>(used.size()))
                << indexName(set.master) << " " << when;
        }
    };
    expectValuesOfTracks("registered");

    // Each field of one track after another moves to a new value: the values
    // it leaves are dropped where no other track uses them.
    const struct
    {
        uint32_t track;
        const char* text;
    } moves[] = { { 3, "Moved" }, { 2, "Moved" }, { 6, "Shared" }, { 1, "The Shared" }, { 5, "SHARED" } };
    for (const int f : fields)
    {
        TagChangeFlags flag;
        flag[f] = 1;
        for (const auto& m : moves)
        {
            ASSERT_TRUE(app->updateTrack(m.track, flag, withField({}, f, m.text)));
            expectValuesOfTracks("field " + juce::String(f) + " of track " + juce::String(m.track) + " to " + m.text);
        }
    }
    for (const uint32_t t : { 3u, 4u, 1u })
    {
        ASSERT_TRUE(app->deleteTrack(t));
        tracks.erase(t);
        expectValuesOfTracks("track " + juce::String(t) + " deleted");
    }
}

// A value whose use cannot be checked (its table does not open) is kept: the
// other track that uses it keeps its text, and the id is not handed out again.
TEST_F(AppTest, AValueWhoseUseCannotBeCheckedIsKept)
{
    open();
    const auto first = app->registerTrack(track("C:\\k\\1.mp3", "One", "Shared"));
    const auto second = app->registerTrack(track("C:\\k\\2.mp3", "Two", "Shared"));
    ASSERT_EQ(controller->dropIndex(indexName(Id::ART_TBL)), 0);
    app->deleteTrack(first);
    EXPECT_EQ(app->getTrackRecord(second).artist, "Shared");
    EXPECT_EQ(app->getIndexCount(id(Id::ART_MST)), 1);
    ASSERT_EQ(app->createVxIndexes(), 0); // the table back, empty
    const auto third = app->registerTrack(track("C:\\k\\3.mp3", "Three", "Other"));
    EXPECT_EQ(app->getTrackRecord(second).artist, "Shared");
    EXPECT_EQ(app->getTrackRecord(third).artist, "Other");
}

// ----------------------------------------------------------------------------
// Lists

TEST_F(AppTest, ListsOfValues)
{
    open();
    auto a = track("C:\\l\\a.mp3", "A");
    a.genre = "rock"; // a standard name in lower case
    a.bpm = "128";
    auto b = track("C:\\l\\b.mp3", "B");
    b.genre = "Vaporfunk";
    b.bpm = "128";
    auto c = track("C:\\l\\c.mp3", "C");
    c.genre = "Jazz";
    // Starts as the standard "Rock" does, and is no standard name itself:
    // the standard names are told apart by their whole text.
    auto d = track("C:\\l\\d.mp3", "D");
    d.genre = "Rocksteady";
    const auto ia = app->registerTrack(a);
    const auto ib = app->registerTrack(b);
    app->registerTrack(c);
    app->registerTrack(d);
    EXPECT_EQ(app->getNonStandardGenres(), juce::StringArray("Rocksteady", "Vaporfunk"));
    EXPECT_EQ(tracksUnder(Id::BPM_TBL, 128), (std::set<uint32_t> { ia, ib }));
    auto bpms = app->getAttributeValues(id(Id::BPM_TBL));
    EXPECT_EQ(std::count(bpms.begin(), bpms.end(), 128u), 2);
    EXPECT_TRUE(app->getAttributeValues(id(Id::MSK_TBL)).empty());
    EXPECT_TRUE(app->getAttributeValueIds(19, 1).empty());
    // Numbers outside the attribute tables give no ids, also where the index
    // they name holds the key asked for (a master keyed by the track id or
    // the value id).
    const auto genreOfA = (*app->getTrackMasterRow(ia))[TrackMasterRow::GenreId];
    const struct
    {
        Id index;
        uint32_t key;
    } outside[] = { { Id::MSC_MST, ia },
                    { Id::MSC_TITLE, ia },
                    { Id::GNR_MST, genreOfA },
                    { Id::MSC_MEMO, ia },
                    { Id::MSC_ISFILE, ib } };
    for (const auto& o : outside)
        EXPECT_TRUE(app->getAttributeValueIds(id(o.index), o.key).empty()) << indexName(o.index);
    EXPECT_TRUE(app->getSortedTrackIds({}, id(Id::TTL_SRT)).empty());

    ASSERT_TRUE(app->openTrackIndex());
    const auto row = app->readCurrentIndexRow(ia);
    const auto missing = app->readCurrentIndexRow(77);
    app->closeCurrentIndex();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->words, app->getTrackMasterRow(ia)->words);
    EXPECT_FALSE(missing.has_value());
}

// A value asked for by master and text is found when a track already uses it
// and made once otherwise; texts are kept trimmed except folders and file
// names; masters outside 2 to 9 give 0 and make nothing.
TEST_F(AppTest, AttributeIdsAreFoundOrMadeOncePerText)
{
    open();
    const auto registered = app->registerTrack(track("C:\\v\\a.mp3", "A", "Known Artist"));
    const auto row = app->getTrackMasterRow(registered);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(app->getOrCreateAttributeId(3, "  Known Artist\t"), (*row)[TrackMasterRow::ArtistId]);

    struct Case
    {
        int master;
        const char* given;
        const char* kept;
    };
    const Case cases[] = {
        { 2, " Deep House ", "Deep House" },   { 3, "\tNew Artist\n", "New Artist" }, { 4, "Album ", "Album" },
        { 5, " C:\\x\\ ", " C:\\x\\ " }, { 6, " note", "note" },                { 7, " 8A ", "8A" },
        { 8, "Label  ", "Label" },             { 9, " a.mp3 ", " a.mp3 " },
    };
    std::map<int, uint32_t> made;
    for (const auto& c : cases)
    {
        const int before = app->getIndexCount(c.master);
        const auto valueId = app->getOrCreateAttributeId(c.master, c.given);
        ASSERT_NE(valueId, 0u) << c.master;
        EXPECT_EQ(app->getIndexCount(c.master), before + 1) << c.master;
        EXPECT_EQ(app->searchMetadataIndex(c.master, valueId), c.kept) << c.master;
        EXPECT_EQ(app->getOrCreateAttributeId(c.master, c.given), valueId) << c.master;
        EXPECT_EQ(app->getOrCreateAttributeId(c.master, c.kept), valueId) << c.master;
        EXPECT_EQ(app->getIndexCount(c.master), before + 1) << c.master;
        made[c.master] = valueId;
    }
    // A folder or file name with other blanks is another value.
    EXPECT_NE(app->getOrCreateAttributeId(5, "C:\\x\\"), made[5]);
    EXPECT_NE(app->getOrCreateAttributeId(9, "a.mp3"), made[9]);

    for (const int master : { -1, 0, 1, 10, 41 })
        EXPECT_EQ(app->getOrCreateAttributeId(master, "Anything"), 0u) << master;

    reopen();
    for (const auto& c : cases)
        EXPECT_EQ(app->getOrCreateAttributeId(c.master, c.given), made[c.master]) << c.master;
}

// ----------------------------------------------------------------------------
// The model test

// Texts in several scripts, emoji included; blanks at the ends of some to be
// trimmed; empty ones.
const char* const kWords[] = { "alpha",    "Beta",      "gamma",          "Δέλτα",   "ЖУК",      "жук",
                               "日本語",   "カタカナ",  "한국어",         "عربى",    "🎵",       "😀x",
                               "the end",  "A Side",    "café",           "ÉCOLE",   "ßtraße",   "Zebra" };

juce::String randomText(std::mt19937& rng, int maxWords)
{
    std::uniform_int_distribution<int> count(0, maxWords);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kWords)) - 1);
    juce::String text;
    const int n = count(rng);
    for (int i = 0; i < n; ++i)
        text << (i > 0 ? " " : "") << juce::String(juce::CharPointer_UTF8(kWords[pick(rng)]));
    if (n > 0 && rng() % 5 == 0)
        text = " " + text + "  ";
    return text;
}

juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

// Texts that differ only in case, width, kana, accents, an article or
// punctuation (which the collation ignores), blanks and tabs, emoji, and
// texts around the 256 units at which sort and keyword keys are cut.
const std::vector<juce::String>& variedTexts()
{
    static const std::vector<juce::String> texts = [] {
        std::vector<juce::String> t;
        for (const char* s : { "", " ", "abc", "ABC", "ａｂｃ", "ＡＢＣ", "ｶﾀｶﾅ", "カタカナ", "かたかな", "ｶﾞｷﾞ",
                               "ガギ", "The Beatles", "Beatles", "the beatles", "AB/CD", "ABCD", "Café", "CAFÉ",
                               "Straße", "STRASSE", "İz", "Ωmega", "ωMEGA", "日本語", "🎵🎶", "x\ty", " lead",
                               "\xe3\x80\x80ideo\xe3\x80\x80", "Rock", "rock", "An", "1", "01" })
            t.push_back(utf8(s));
        for (int n : { 255, 256, 257, 300 })
            t.push_back(juce::String::repeatedString("a", n));
        t.push_back(juce::String::repeatedString("b", 300) + "END");
        t.push_back(juce::String::repeatedString("b", 300) + "FIN");
        t.push_back(juce::String::repeatedString("c", 255) + utf8("🎵"));
        t.push_back(juce::String::repeatedString("c", 255) + utf8("🎶"));
        return t;
    }();
    return texts;
}

// Number texts: empty, negative, fractions, trailing text, and values at
// and beyond the largest one a track keeps.
const char* const kNumberTexts[] = { "", "0", "1", "-1", "127.5", "127.4", " 12 ", "12abc", "abc",
                                     "4294967294", "4294967295", "99999999999", "0.4", "300" };

// A number text as registration and update store it: its leading whole
// number, 0 for none or a negative one, at most 0xFFFFFFFE.
uint32_t storedNumberOf(const juce::String& text)
{
    const auto value = text.trim().getLargeIntValue();
    return value <= 0 ? 0u : static_cast<uint32_t>(std::min<juce::int64>(value, 0xFFFFFFFELL));
}

// A BPM text as an update stores it: its value plus 0.0005 to single
// precision, rounded to the nearest whole number, ties to even.
uint32_t updatedBpmOf(const juce::String& text)
{
    const float value = static_cast<float>(text.getDoubleValue() + 0.0005);
    if (!std::isfinite(value) || value <= 0.0f)
        return 0;
    return static_cast<uint32_t>(std::min(std::nearbyint(static_cast<double>(value)), 4294967294.0));
}

// UTF-16 units of a text as a keyword key keeps them: the first 256, never
// half a pair.
std::u16string keywordUnits(const juce::String& text)
{
    std::u16string units;
    auto p = text.getCharPointer();
    for (auto c = p.getAndAdvance(); c != 0; c = p.getAndAdvance())
    {
        const auto cp = static_cast<uint32_t>(c);
        if (cp >= 0x10000)
        {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        else
        {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    if (units.size() > 256)
        units.resize(units[255] >= 0xD800 && units[255] <= 0xDBFF ? 255 : 256);
    return units;
}

using librarytest::keywordFields;
using librarytest::kNumberTables;
using librarytest::ModelTrack;
using librarytest::modelOf;
using librarytest::numberText;

class ModelTest : public AppTest
{
protected:
    std::map<uint32_t, ModelTrack> model;
    std::mt19937 rng { 20261213 };
    int serial = 0;
    // Varied: texts from variedTexts(), number texts of every shape, paths of
    // every shape (some registered before), all three registrations.
    bool varied = false;
    std::vector<juce::String> givenPaths;

    juce::String text(int maxWords)
    {
        return varied ? variedTexts()[rng() % variedTexts().size()] : randomText(rng, maxWords);
    }
    juce::String randomNumberText() { return kNumberTexts[rng() % std::size(kNumberTexts)]; }

    juce::String randomPath()
    {
        if (!varied)
        {
            const juce::String folders[] = { "C:\\Music\\", "C:\\Music\\Ünïcode 音楽\\", "C:\\Other Folder\\" };
            return folders[rng() % 3] + randomText(rng, 2) + " " + juce::String(++serial) + ".mp3";
        }
        if (!givenPaths.empty() && rng() % 6 == 0)
            return givenPaths[rng() % givenPaths.size()]; // registered again
        auto name = text(0).replaceCharacters("\\/", "__");
        if (rng() % 3 == 0)
            name << " " << juce::String(++serial);
        switch (rng() % 8)
        {
            case 0: return name + ".mp3";                      // no folder
            case 1: return "C:\\Music\\";                      // no file name
            case 2: return "C:/Music/" + name + ".mp3";        // slashes
            case 3: return "C:\\Mixed/Sub\\" + name + ".a.b"; // both
            default:
            {
                const juce::String folders[] = { "C:\\Music\\", "C:\\music\\", utf8("C:\\Ｍusic\\"), "C:\\ Sp \\" };
                const juce::String extensions[] = { ".mp3", "", "." };
                return folders[rng() % std::size(folders)] + name + extensions[rng() % std::size(extensions)];
            }
        }
    }

    TrackTagInfo randomRecord()
    {
        TrackTagInfo r;
        r.title = varied && rng() % 4 == 0 ? juce::String() : text(3);
        r.artist = text(1);
        r.album = text(1);
        r.genre = text(1);
        r.comment = text(2);
        r.key = text(1);
        r.label = text(1);
        if (varied)
        {
            r.bpm = randomNumberText();
            r.year = randomNumberText();
            r.trackNumber = randomNumberText();
        }
        else
        {
            r.bpm = rng() % 3 == 0 ? juce::String() : juce::String(60 + rng() % 120);
            r.year = rng() % 3 == 0 ? juce::String() : juce::String(1950 + rng() % 70);
            r.trackNumber = juce::String(rng() % 20);
        }
        r.fullPath = randomPath();
        return r;
    }

    void registerRandom()
    {
        auto r = randomRecord();
        auto m = modelOf(r);
        m.bpm = storedNumberOf(r.bpm);
        m.year = storedNumberOf(r.year);
        m.trackNumber = storedNumberOf(r.trackNumber);
        const auto kind = app->getKind();
        uint32_t t = 0;
        const auto mode = varied && kind != QdxDatabaseKind::ITunesWork ? rng() % 3 : 0;
        if (mode == 0)
        {
            // A target keeps its paths without the drive; an iTunes work
            // database files the track under the id given.
            uint32_t given = 0;
            if (kind == QdxDatabaseKind::ITunesWork)
                do
                    given = 1 + static_cast<uint32_t>(rng() % 999998); // 999999 is no track
                while (model.count(given) != 0);
            t = app->registerTrack(r, given);
            if (given != 0)
            {
                ASSERT_EQ(t, given);
            }
            if (kind == QdxDatabaseKind::Target)
            {
                m.folder = pathWithoutDrive(m.folder);
                m.filedPath = pathWithoutDrive(m.filedPath);
            }
        }
        else if (mode == 1)
        {
            // Without the drive, a title from the file name, no key, year or
            // track number; analysed.
            t = app->registerTrackByPath(r);
            m.folder = pathWithoutDrive(m.folder);
            m.filedPath = pathWithoutDrive(m.filedPath);
            m.title = textBeforeLastDot(m.fileName);
            m.key = {};
            m.year = m.trackNumber = 0;
            m.memo = 2;
        }
        else
        {
            // The player's number in front of the folder, none in the path.
            r.playerId = 1 + static_cast<int>(rng() % 4);
            t = app->registerPlayerTrack(r);
            m.folder = juce::String(r.playerId) + ":" + m.folder;
            m.key = {};
            m.year = m.trackNumber = 0;
            m.memo = 2;
        }
        ASSERT_NE(t, 0u) << r.fullPath;
        ASSERT_EQ(model.count(t), 0u);
        model[t] = m;
        givenPaths.push_back(r.fullPath);
    }

    // The full path of a track as it reads back.
    juce::String readPath(const ModelTrack& m) const
    {
        const auto path = slashesToBackslashes(m.folder + m.fileName);
        return app->getKind() == QdxDatabaseKind::Target ? controller->getDrive() + "\\" + path : path;
    }

    uint32_t randomTrack()
    {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        return it->first;
    }

    void updateRandom()
    {
        const auto t = randomTrack();
        auto& m = model[t];
        TagChangeFlags flags;
        TrackTagInfo r;
        // Every changeable field, each flagged at random.
        auto flag = [&](int f) {
            const bool set = rng() % 2 == 0;
            flags[f] = set ? 1 : 0;
            return set;
        };
        if (flag(TagChangeIndex::title))
            m.title = r.title = text(3);
        if (flag(TagChangeIndex::artist))
            m.artist = (r.artist = text(1)).trim();
        if (flag(TagChangeIndex::album))
            m.album = (r.album = text(1)).trim();
        if (flag(TagChangeIndex::genre))
            m.genre = (r.genre = text(1)).trim();
        if (flag(TagChangeIndex::comment))
            m.comment = (r.comment = text(2)).trim();
        if (flag(TagChangeIndex::key))
            m.key = (r.key = text(1)).trim();
        if (flag(TagChangeIndex::label))
            m.label = (r.label = text(1)).trim();
        if (varied)
        {
            // Every number field from a number text of any shape.
            const struct
            {
                int flag;
                uint32_t ModelTrack::*field;
                juce::String TrackTagInfo::*text;
            } numbers[] = { { TagChangeIndex::year, &ModelTrack::year, &TrackTagInfo::year },
                            { TagChangeIndex::bpm, &ModelTrack::bpm, &TrackTagInfo::bpm },
                            { TagChangeIndex::trackNumber, &ModelTrack::trackNumber, &TrackTagInfo::trackNumber },
                            { TagChangeIndex::playCount, &ModelTrack::playCount, &TrackTagInfo::playCount },
                            { TagChangeIndex::duration, &ModelTrack::duration, &TrackTagInfo::duration },
                            { TagChangeIndex::bitRate, &ModelTrack::bitRate, &TrackTagInfo::bitRate } };
            for (const auto& n : numbers)
            {
                if (!flag(n.flag))
                    continue;
                const auto given = r.*(n.text) = randomNumberText();
                m.*(n.field) = n.flag == TagChangeIndex::bpm ? updatedBpmOf(given) : storedNumberOf(given);
            }
        }
        else
        {
            if (flag(TagChangeIndex::year))
                r.year = juce::String(m.year = 1900 + rng() % 120);
            if (flag(TagChangeIndex::bpm))
                r.bpm = juce::String(m.bpm = 60 + rng() % 140);
            if (flag(TagChangeIndex::trackNumber))
                r.trackNumber = juce::String(m.trackNumber = rng() % 30);
            if (flag(TagChangeIndex::playCount))
                r.playCount = juce::String(m.playCount = rng() % 50);
            if (flag(TagChangeIndex::duration))
                r.duration = juce::String(m.duration = rng() % 8000);
            if (flag(TagChangeIndex::bitRate))
                r.bitRate = juce::String(m.bitRate = 64 + rng() % 257);
        }
        ASSERT_TRUE(app->updateTrack(t, flags, r));
        if (rng() % 4 == 0)
        {
            m.memo = 1 + rng() % 3;
            ASSERT_TRUE(app->setMemoState(t, m.memo));
        }
        if (varied && rng() % 4 == 0)
        {
            m.isFile = rng() % 2;
            ASSERT_TRUE(app->setTrackIsFile(t, m.isFile));
        }
    }

    void deleteRandom()
    {
        const auto t = randomTrack();
        ASSERT_TRUE(app->deleteTrack(t));
        model.erase(t);
    }

    // Makes count random changes: half of them registrations (all of them while
    // there are fewer than five tracks), then updates, then deletions.
    // Stops at the first fatal failure.
    void changeRandomly(int count)
    {
        for (int op = 0; op < count; ++op)
        {
            const int what = static_cast<int>(rng() % 10);
            if (model.size() < 5 || what < 5)
                registerRandom();
            else if (what < 8)
                updateRandom();
            else
                deleteRandom();
            if (HasFatalFailure())
                return;
        }
    }

    // The model checked in the open database and again after it was opened again.
    void checkAgainstModelAcrossReopen()
    {
        checkAgainstModel();
        reopen();
        checkAgainstModel();
    }

    // The tracks whose chosen fields contain every non-empty word.
    std::set<uint32_t> bruteForce(const juce::String& query, int mask)
    {
        juce::StringArray words;
        words.addTokens(query.toLowerCase(), " ", "");
        words.removeEmptyStrings(false); // a tab is a word
        std::set<uint32_t> result;
        if (words.isEmpty())
            return result;
        for (const auto& [t, m] : model)
        {
            const auto fields = keywordFields(m);
            bool all = true;
            for (const auto& w : words)
            {
                bool found = false;
                for (int f = 0; f < 8 && !found; ++f)
                    if ((mask == 0 || (mask & (1 << f)) != 0)
                        && keywordUnits(fields[static_cast<size_t>(f)]).find(keywordUnits(w)) != std::u16string::npos)
                        found = true;
                all &= found;
            }
            if (all)
                result.insert(t);
        }
        return result;
    }

    void checkSearches(int rounds)
    {
        int answered = 0;
        for (int i = 0; i < rounds; ++i)
        {
            juce::String query;
            const int words = 1 + static_cast<int>(rng() % 3);
            for (int w = 0; w < words; ++w)
            {
                juce::String word = varied ? text(1) : utf8(kWords[rng() % std::size(kWords)]);
                // Parts of folders, which no file name field holds.
                const char* const folderWords[] = { "music", "sub", "c:", "1:" };
                if (varied && rng() % 4 == 0)
                    word = folderWords[rng() % std::size(folderWords)];
                if (word.length() > 16)
                {
                    // A piece of a long text, before or beyond the part that
                    // its keyword key keeps.
                    const int start = static_cast<int>(rng() % static_cast<unsigned>(word.length() - 15));
                    word = word.substring(start, start + 16);
                }
                // Parts of words, in any case, and runs of blanks between them.
                if (word.length() > 2 && rng() % 2 == 0)
                    word = word.substring(static_cast<int>(rng() % 2), word.length() - static_cast<int>(rng() % 2));
                if (rng() % 2 == 0)
                    word = word.toUpperCase();
                query << word << juce::String::repeatedString(" ", 1 + static_cast<int>(rng() % 3));
            }
            if (rng() % 3 == 0)
                query = "  " + query;
            const int mask = rng() % 3 == 0 ? static_cast<int>(rng() % 256) : 0;
            const auto found = app->searchKeyword(query, mask);
            const std::set<uint32_t> got(found.begin(), found.end());
            EXPECT_EQ(got.size(), found.size()) << "duplicates for [" << query << "]";
            EXPECT_EQ(got, bruteForce(query, mask)) << "[" << query << "] mask " << mask;
            answered += got.empty() ? 0 : 1;
        }
        // The queries are drawn from the texts in use: most find something.
        EXPECT_GT(answered, rounds / (varied ? 8 : 4));
    }

    void checkAgainstModel()
    {
        SCOPED_TRACE("tracks " + std::to_string(model.size()));
        ASSERT_EQ(app->getIndexCount(id(Id::MSC_MST)), static_cast<int>(model.size()));
        EXPECT_EQ(app->getTrackCount(), static_cast<int>(model.size()));

        std::map<Id, std::map<juce::String, std::set<uint32_t>>> valueTracks; // master -> text -> tracks
        std::map<juce::String, std::set<uint32_t>> pathTracks; // a path registered again files two tracks
        for (const auto& [t, m] : model)
            pathTracks[backslashesToSlashes(m.filedPath)].insert(t);
        for (const auto& [t, m] : model)
        {
            const auto r = app->getTrackRecord(t);
            EXPECT_EQ(r.title, m.title) << t;
            EXPECT_EQ(r.artist, m.artist) << t;
            EXPECT_EQ(r.album, m.album) << t;
            EXPECT_EQ(r.genre, m.genre) << t;
            EXPECT_EQ(r.comment, m.comment) << t;
            EXPECT_EQ(r.key, m.key) << t;
            EXPECT_EQ(r.label, m.label) << t;
            EXPECT_EQ(r.fullPath, readPath(m)) << t;
            EXPECT_EQ(r.bpm, numberText(m.bpm)) << t;
            EXPECT_EQ(r.year, numberText(m.year)) << t;
            EXPECT_EQ(r.trackNumber, numberText(m.trackNumber)) << t;
            EXPECT_EQ(r.playCount, numberText(m.playCount)) << t;
            EXPECT_EQ(r.bitRate, numberText(m.bitRate)) << t;
            EXPECT_EQ(r.duration, QdxApplication::formatDuration(m.duration)) << t;
            EXPECT_EQ(app->getTrackDuration(t), m.duration) << t;
            EXPECT_EQ(r.dateAdded, today());
            EXPECT_EQ(app->getMemoState(t), m.memo) << t;
            EXPECT_EQ(app->getTrackIsFile(t), m.isFile) << t;
            EXPECT_EQ(pathTracks[backslashesToSlashes(m.filedPath)].count(app->findTrackIdByPath(m.filedPath)), 1u)
                << t << " " << m.filedPath;
            valueTracks[Id::GNR_MST][m.genre].insert(t);
            valueTracks[Id::ART_MST][m.artist].insert(t);
            valueTracks[Id::ALB_MST][m.album].insert(t);
            valueTracks[Id::PTH_MST][m.folder].insert(t);
            valueTracks[Id::CMM_MST][m.comment].insert(t);
            valueTracks[Id::MSK_MST][m.key].insert(t);
            valueTracks[Id::LBL_MST][m.label].insert(t);
            valueTracks[Id::FNM_MST][m.fileName].insert(t);
        }

        // Each value set holds exactly the values in use, in all three places,
        // and its table files each track under its value.
        for (const auto& set : valueSets())
        {
            const auto& expected = valueTracks[set.master];
            const auto ids = app->getIndexKeys(id(set.master));
            ASSERT_EQ(ids.size(), expected.size()) << indexName(set.master);
            std::set<uint32_t> idSet(ids.begin(), ids.end());
            for (const auto v : ids)
            {
                const auto text = app->searchMetadataIndex(id(set.master), v);
                const auto it = expected.find(text);
                ASSERT_TRUE(it != expected.end()) << indexName(set.master) << " keeps unused [" << text << "]";
                EXPECT_EQ(tracksUnder(set.table, v), it->second) << indexName(set.table) << " [" << text << "]";
                // (A key as long as the index keeps may find a longer text.)
                if (keywordUnits(text).size() < 255)
                {
                    EXPECT_EQ(controller->findFirstRowIdByText(indexName(set.uniqueSort), text), v);
                }
            }
            if (set.table == Id::GNR_TBL || set.table == Id::ART_TBL || set.table == Id::ALB_TBL)
            {
                // The browser's value list: one value id per track, as stored.
                std::multiset<uint32_t> perTrack;
                for (const auto v : ids)
                    for (size_t k = expected.at(app->searchMetadataIndex(id(set.master), v)).size(); k > 0; --k)
                        perTrack.insert(v);
                const auto values = app->getAttributeValues(id(set.table));
                EXPECT_EQ(std::multiset<uint32_t>(values.begin(), values.end()), perTrack) << indexName(set.table);
            }
            for (const auto sortIndex : { set.sort, set.uniqueSort })
            {
                const auto rows = app->getAllRowIds(id(sortIndex));
                EXPECT_EQ(std::set<uint32_t>(rows.begin(), rows.end()), idSet) << indexName(sortIndex);
                EXPECT_EQ(rows.size(), idSet.size()) << indexName(sortIndex);
            }
            // The values in the collation's order of their sort index.
            const auto values = app->getSortedTrackIds(ids, id(set.sort));
            ASSERT_EQ(values.size(), ids.size()) << indexName(set.sort);
            for (size_t i = 1; i < values.size(); ++i)
                EXPECT_LE(collate(app->searchMetadataIndex(id(set.master), values[i - 1]),
                                  app->searchMetadataIndex(id(set.master), values[i])),
                          0)
                    << indexName(set.sort) << " " << i;
        }

        // Number tables hold every track's number as callers see it.
        for (const auto& n : kNumberTables)
        {
            std::multiset<uint32_t> expected;
            for (const auto& [t, m] : model)
                expected.insert(m.*(n.field));
            const auto values = app->getAttributeValues(id(n.table));
            EXPECT_EQ(std::multiset<uint32_t>(values.begin(), values.end()), expected) << indexName(n.table);
            // Browsing a number finds the tracks that have it.
            for (const auto v : std::set<uint32_t>(expected.begin(), expected.end()))
            {
                std::set<uint32_t> tracks;
                for (const auto& [t, m] : model)
                    if (m.*(n.field) == v)
                        tracks.insert(t);
                EXPECT_EQ(tracksUnder(n.table, v), tracks) << indexName(n.table) << " " << v;
            }
        }
        for (uint32_t memo = 1; memo <= 3; ++memo)
        {
            std::set<uint32_t> expected;
            for (const auto& [t, m] : model)
                if (m.memo == memo)
                    expected.insert(t);
            EXPECT_EQ(tracksUnder(Id::MEM_TBL, memo), expected) << memo;
        }
        for (const auto index : { Id::MSC_TITLE, Id::MSC_MEMO, Id::MSC_ISFILE, Id::TTL_SRT, Id::TTL_UNQ_SRT,
                                  Id::FPT_SRT, Id::DAD_TBL })
            EXPECT_EQ(app->getIndexCount(id(index)), static_cast<int>(model.size())) << indexName(index);
        // One keyword entry per track: none left behind by an update or a deletion.
        EXPECT_EQ(controller->countAll(KEY_SCH), static_cast<int>(model.size()));

        checkOrders();
        checkSearches(60);
    }

    void checkOrders()
    {
        QdxApplication::IdList all;
        for (const auto& [t, m] : model)
            all.push_back(t);
        std::shuffle(all.begin(), all.end(), rng);
        QdxApplication::IdList some(all.begin(), all.begin() + static_cast<long>(all.size() / 2));
        some.push_back(999999); // not a track: dropped

        const auto byTitle = app->getSortedTrackIds(some, id(Id::TTL_SRT));
        ASSERT_EQ(byTitle.size(), some.size() - 1);
        EXPECT_EQ(std::set<uint32_t>(byTitle.begin(), byTitle.end()),
                  std::set<uint32_t>(some.begin(), some.end() - 1));
        for (size_t i = 1; i < byTitle.size(); ++i)
            EXPECT_LE(collate(model[byTitle[i - 1]].title, model[byTitle[i]].title), 0) << i;

        // Sorted by each text column: by its value, tracks of one value by title.
        const std::pair<Id, juce::String ModelTrack::*> columns[] = {
            { Id::GNR_TBL, &ModelTrack::genre },   { Id::ART_TBL, &ModelTrack::artist },
            { Id::ALB_TBL, &ModelTrack::album },   { Id::PTH_TBL, &ModelTrack::folder },
            { Id::CMM_TBL, &ModelTrack::comment }, { Id::MSK_TBL, &ModelTrack::key },
            { Id::LBL_TBL, &ModelTrack::label },   { Id::FNM_TBL, &ModelTrack::fileName },
        };
        for (const auto& [table, field] : columns)
        {
            const auto set = std::find_if(valueSets().begin(), valueSets().end(),
                                          [table = table](const QdxValueSet& v) { return v.table == table; });
            const auto sorted = app->sortTrackIds(some, id(table), id(set->sort));
            ASSERT_EQ(sorted.size(), some.size() - 1) << indexName(table);
            EXPECT_EQ(std::set<uint32_t>(sorted.begin(), sorted.end()),
                      std::set<uint32_t>(some.begin(), some.end() - 1))
                << indexName(table);
            for (size_t i = 1; i < sorted.size(); ++i)
            {
                const auto& a = model[sorted[i - 1]];
                const auto& b = model[sorted[i]];
                EXPECT_LE(collate(a.*field, b.*field), 0) << indexName(table) << " " << i;
                if (a.*field == b.*field)
                {
                    EXPECT_LE(collate(a.title, b.title), 0) << indexName(table) << " " << i;
                }
            }
        }

        const auto both = app->intersectIdLists(all, some);
        EXPECT_EQ(both, QdxApplication::IdList(all.begin(), all.begin() + static_cast<long>(all.size() / 2)));
    }
};

TEST_F(ModelTest, RandomRegisterUpdateDeleteMatchTheModelAcrossReopen)
{
    open();
    for (int round = 0; round < 3; ++round)
    {
        changeRandomly(120);
        if (HasFatalFailure())
            return;
        checkAgainstModelAcrossReopen();
    }
    // Emptied again, nothing is left but the standard genres.
    while (!model.empty())
        deleteRandom();
    for (const auto& index : schemaIndexes(QdxDatabaseKind::Library))
    {
        if (std::strcmp(index.name, GNR_UNQ_USR_SRT) != 0)
        {
            EXPECT_EQ(controller->countAll(index.name), 0) << index.name;
        }
    }
}

// Texts alike but for case, width, kana, accents, articles or punctuation,
// texts around the length of a key, numbers of every shape, paths registered
// again or without a folder, a file name or backslashes, tracks registered
// by tags, by path and from a player: in a library, a target and an iTunes
// work database.
TEST_F(ModelTest, VariedTracksOfEveryRegistrationMatchTheModelAcrossReopen)
{
    varied = true;
    const struct
    {
        QdxDatabaseKind kind;
        const char* folder;
    } databases[] = { { QdxDatabaseKind::Library, "qdxWork" },
                      { QdxDatabaseKind::Target, "qdxTargetWork" },
                      { QdxDatabaseKind::ITunesWork, "qdxTunesWork" } };
    for (const auto& database : databases)
    {
        SCOPED_TRACE(database.folder);
        close();
        model.clear();
        givenPaths.clear();
        open(database.kind, database.folder);
        for (int round = 0; round < 3; ++round)
        {
            changeRandomly(100);
            if (HasFatalFailure())
                return;
            checkAgainstModelAcrossReopen();
            if (HasFailure())
                return;
        }
    }
}

TEST_F(ModelTest, KeywordSearchMatchesBruteForceOnThousandsOfTracks)
{
    open();
    for (int i = 0; i < 2500; ++i)
    {
        registerRandom();
        if (HasFatalFailure())
            return;
    }
    checkSearches(300);
    // Blanks alone ask for nothing.
    EXPECT_TRUE(app->searchKeyword("   ", 0).empty());
}

// A query of very many different words (a long text pasted into the search)
// is answered as a short one is, by the tracks that hold every word, and
// needs no more stack than a short one: the search runs on a thread with a
// 256 KB stack, which a few thousand words joined into one condition ran
// out of (the threads of the program have more, and a longer text runs out
// of theirs alike). Two tracks share every text but the title and the file
// name; the words are 5000 pieces of the shared texts, with one more word
// last or first that tells the tracks apart.
TEST_F(AppTest, QueryOfVeryManyWordsFindsTheTracksHoldingEveryWord)
{
    open();
    std::mt19937 rng(5);
    const auto randomText = [&rng] {
        juce::String text;
        for (int i = 0; i < 250; ++i)
            text << juce::String::charToString(static_cast<juce::juce_wchar>('a' + rng() % 26));
        return text;
    };
    TrackTagInfo a;
    a.artist = randomText();
    a.album = randomText();
    a.genre = randomText();
    a.comment = randomText();
    a.key = randomText();
    a.label = randomText();
    auto b = a;
    a.title = "titlea";
    a.fullPath = "C:\\m\\a.mp3";
    b.title = "titleb";
    b.fullPath = "C:\\m\\b.mp3";
    const auto idA = app->registerTrack(a);
    const auto idB = app->registerTrack(b);
    ASSERT_NE(idA, 0u);
    ASSERT_NE(idB, 0u);

    std::set<juce::String> pieces;
    for (int length = 3; pieces.size() < 5000; ++length)
        for (const auto& text : { a.artist, a.album, a.genre, a.comment, a.key, a.label })
            for (int at = 0; at + length <= text.length(); ++at)
                pieces.insert(text.substring(at, at + length));
    juce::String words;
    for (const auto& piece : pieces)
        words << piece << " ";

    struct Search : juce::Thread
    {
        explicit Search(std::function<void()> w) : juce::Thread("search", 256 * 1024), work(std::move(w)) {}
        void run() override { work(); }
        std::function<void()> work;
    };
    const struct
    {
        const char* what;
        juce::String query;
        QdxApplication::IdList expected;
    } cases[] = {
        { "shared words only", words, { idA, idB } },
        { "a word of one title last", words + "titlea", { idA } },
        { "a word of one title first", "titleb " + words, { idB } },
        { "a word neither holds last", words + "nowhere", {} },
    };
    for (const auto& c : cases)
    {
        QdxApplication::IdList found;
        Search search([&] { found = app->searchKeyword(c.query, 0); });
        ASSERT_TRUE(search.startThread());
        ASSERT_TRUE(search.waitForThreadToExit(-1));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected) << c.what;
    }
}
} // namespace
