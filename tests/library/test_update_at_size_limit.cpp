// Track updates in a library database whose index or data blocks have run
// out (a workspace created with a small per-kind size limit, filled until
// registrations fail). An update either stores all of its change or none of
// it and says so; a keyword change that cannot be stored when it is carried
// out leaves the track under its old words and fails the next flush or
// close. Every track stays findable by keyword search
// and is filed once in both title indexes and once in its genre table,
// before and after a close and reopen.
// A new attribute value that cannot be stored is not made at all.
#include <gtest/gtest.h>

#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "ApplicationTestSupport.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace
{
using Id = QdxIndexId;

struct Texts
{
    juce::String title, genre;
};

// The title's own word (a keyword found in no other title: "q12z" is not in
// "q123z").
juce::String titleWord(const juce::String& title) { return title.fromLastOccurrenceOf(" ", false, false); }

struct ModelTrack
{
    Texts record; // the texts the track reads back
    Texts filed;  // the texts its keyword entry holds
    Texts asked;  // the texts the last update asked for
    int updated = -1; // the last update: -1 none, 0 refused, 1 accepted
};

class UpdateAtSizeLimitTest : public librarytest::ApplicationTest
{
protected:
    UpdateAtSizeLimitTest() : ApplicationTest("ordane-limit") {}

    std::map<uint32_t, ModelTrack> model;

    // A library workspace whose blocks of one kind may take `mb` megabytes.
    void createLimited(int kind, int mb)
    {
        QdxWorkspaceInfo p { 16384, 512, QDX_LANG_UTF16, 1, { 64, 64, 64, 64, 64, 64 } };
        p.limit[kind] = mb;
        const auto path = root.getChildFile("qdxWork").getFullPathName() + "/";
        ASSERT_EQ(qdx_cre_wks(path.toRawUTF8(), &p, "fio"), 0);
        open();
    }

    static TrackTagInfo tags(int i, const Texts& t)
    {
        static const char* const artists[] = { "Alpha Band", "Beta Crew", "Gamma", "Delta Force", "Epsilon" };
        TrackTagInfo r;
        r.title = t.title;
        r.genre = t.genre;
        r.artist = artists[i % 5];
        r.album = "Album " + juce::String(i % 4);
        r.fullPath = "C:\\music\\dir" + juce::String(i % 7) + "\\file" + juce::String(i) + ".mp3";
        return r;
    }

    // Registers tracks until registrations fail (a few failures in a row:
    // the blocks have run out).
    void fill()
    {
        static const char* const genres[] = { "House", "Techno", "Trance", "Disco", "Dubstep", "Garage" };
        int failuresInARow = 0;
        for (int i = 0; i < 5000 && failuresInARow < 5; ++i)
        {
            const Texts t { "Song q" + juce::String(i) + "z", genres[(i / 2) % 6] };
            const auto id = app->registerTrack(tags(i, t));
            failuresInARow = id == 0 ? failuresInARow + 1 : 0;
            if (id != 0)
                model[id] = { t, t, t };
        }
        ASSERT_EQ(failuresInARow, 5) << "the limit was never reached";
        ASSERT_GT(model.size(), 50u);
    }

    // A library whose index blocks may take 1 MB, filled until they run out
    // and flushed, then every track changed once: some of the changes do not
    // fit.
    void fillAndChangeAll()
    {
        createLimited(1, 1);
        fill();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(controller->syncCache(), 0);
        updateAll(0);
    }

    // New titles, genres or both for the tracks, each new value a text no
    // track had before; `round` makes each round's texts its own. The new
    // titles are long, so that their keys fill index blocks quickly.
    void updateAll(int round)
    {
        int k = 0;
        for (auto& [id, m] : model)
        {
            const int what = k++ % 3;
            Texts to = m.record;
            TagChangeFlags flags;
            if (what != 1)
            {
                flags[TagChangeIndex::title] = 1;
                to.title = "Retitled " + juce::String::repeatedString("long ", 30) + "r" + juce::String(round) + "x"
                           + juce::String(id) + "z";
            }
            if (what != 0)
            {
                flags[TagChangeIndex::genre] = 1;
                to.genre = "Newgenre" + juce::String(round) + "y" + juce::String(k % 5);
            }
            const bool ok = app->updateTrack(id, flags, tags(static_cast<int>(id), to));
            m.asked = to;
            m.updated = ok ? 1 : 0;
            if (ok)
                m.record = to;
        }
    }

    struct Outcome
    {
        int accepted = 0, refused = 0;
        int keywordsLeftOld = 0; // accepted updates whose keyword entry kept the old words
        std::vector<uint32_t> leftOld; // their tracks
    };

    // Checks every track against the model; nothing may be pending.
    Outcome check(const char* when)
    {
        SCOPED_TRACE(when);
        Outcome out;
        std::map<juce::String, std::set<uint32_t>> searches;
        const auto found = [&](const juce::String& word, int mask) {
            const auto key = juce::String(mask) + ":" + word;
            auto it = searches.find(key);
            if (it == searches.end())
            {
                const auto ids = app->searchKeyword(word, mask);
                it = searches.emplace(key, std::set<uint32_t>(ids.begin(), ids.end())).first;
            }
            return it->second;
        };
        std::multiset<uint32_t> sorted, unique, genreEntries;
        for (const auto id : controller->getAllRowIds(indexName(Id::TTL_SRT)))
            sorted.insert(id);
        for (const auto id : controller->getAllRowIds(indexName(Id::TTL_UNQ_SRT)))
            unique.insert(id);
        for (const auto v : app->getIndexKeys(static_cast<int>(Id::GNR_MST)))
            for (const auto id : app->getAttributeValueIds(static_cast<int>(Id::GNR_TBL), v))
                genreEntries.insert(id);

        for (auto& [id, m] : model)
        {
            SCOPED_TRACE("track " + std::to_string(id));
            out.accepted += m.updated == 1;
            out.refused += m.updated == 0;
            // What the track reads back: the asked-for texts when the update
            // was accepted, the ones before when it was refused.
            const auto record = app->getTrackRecord(id);
            EXPECT_EQ(record.title, m.record.title);
            EXPECT_EQ(record.genre, m.record.genre);

            // Filed once in each title index, under the title it reads back,
            // and once in the genre table, under the genre it reads back.
            EXPECT_EQ(sorted.count(id), 1u);
            EXPECT_EQ(unique.count(id), 1u);
            const auto underTitle = controller->getRowIdsByText(indexName(Id::TTL_UNQ_SRT), record.title);
            EXPECT_EQ(std::count(underTitle.begin(), underTitle.end(), id), 1);
            EXPECT_EQ(genreEntries.count(id), 1u);
            const auto row = app->getTrackMasterRow(id);
            EXPECT_TRUE(row.has_value());
            if (row)
            {
                const auto underGenre =
                    app->getAttributeValueIds(static_cast<int>(Id::GNR_TBL), (*row)[TrackMasterRow::GenreId]);
                EXPECT_EQ(std::count(underGenre.begin(), underGenre.end(), id), 1);
            }

            // Found by keyword under one whole set of words: the ones filed
            // before the update or the ones it stored, never neither and
            // never a mix.
            const auto& was = m.filed;
            const auto& now = m.record;
            const bool oldTitle = found(titleWord(was.title), 1).count(id) != 0;
            const bool oldGenre = found(was.genre, 2).count(id) != 0;
            const bool newTitle = found(titleWord(now.title), 1).count(id) != 0;
            const bool newGenre = found(now.genre, 2).count(id) != 0;
            const bool titleDiffers = now.title != was.title;
            const bool genreDiffers = now.genre != was.genre;
            const bool underOld = oldTitle && oldGenre && (!titleDiffers || !newTitle) && (!genreDiffers || !newGenre);
            const bool underNew = newTitle && newGenre && (!titleDiffers || !oldTitle) && (!genreDiffers || !oldGenre);
            EXPECT_TRUE(underOld || underNew) << "old " << oldTitle << oldGenre << " new " << newTitle << newGenre;
            // A refused update changed nothing, its keywords included.
            EXPECT_TRUE(m.updated != 0 || underOld);
            if (m.updated == 1 && (titleDiffers || genreDiffers) && underOld)
            {
                ++out.keywordsLeftOld;
                out.leftOld.push_back(id);
            }
            if (underNew)
                m.filed = now;
        }
        EXPECT_EQ(static_cast<size_t>(controller->countAll(indexName(Id::MSC_MST))), model.size());
        return out;
    }
};

// Both kinds of block that a full index runs out of: the index blocks (IDB)
// and the data blocks (ODB).
TEST_F(UpdateAtSizeLimitTest, UpdatesOfAFullLibraryAreStoredWholeOrNotAtAll)
{
    const struct
    {
        const char* what;
        int kind;
        int mb;
    } cases[] = { { "index blocks 1 MB", 1, 1 }, { "data blocks 2 MB", 2, 2 } };
    int totalRefused = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        model.clear();
        createLimited(c.kind, c.mb);
        librarytest::LogCapture log;
        fill();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(controller->syncCache(), 0);

        int refused = 0, keywordsLeftOld = 0;
        const auto note = [&](const Outcome& o) {
            refused += o.refused;
            keywordsLeftOld += o.keywordsLeftOld;
        };
        // Round 0: the flush carries the keyword changes out; one that could
        // not be stored fails it (once).
        updateAll(0);
        int synced = controller->syncCache();
        auto o = check("round 0, after the flush");
        note(o);
        EXPECT_EQ(synced != 0, o.keywordsLeftOld > 0);
        EXPECT_EQ(controller->syncCache(), 0);

        // Round 1: a search carries them out and still finds every track
        // (each is filed under one whole set of words); one change that
        // could not be stored fails the next flush.
        updateAll(1);
        // Every track's file name holds "file".
        EXPECT_EQ(app->searchKeyword("file", 128).size(), model.size());
        synced = controller->syncCache();
        o = check("round 1, after a search and a flush");
        note(o);
        EXPECT_EQ(synced != 0, o.keywordsLeftOld > 0);
        // A deleted track whose entry kept its old words is found by none
        // of them.
        for (size_t i = 0; i < o.leftOld.size() && i < 5; ++i)
        {
            const auto id = o.leftOld[i];
            const auto word = titleWord(model.at(id).filed.title);
            ASSERT_TRUE(app->deleteTrack(id));
            model.erase(id);
            const auto ids = app->searchKeyword(word, 0);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << word;
        }

        // Round 2: the close carries them out and fails likewise; the
        // reopened library holds what the checks saw.
        updateAll(2);
        const int closed = controller->closeWorkspace();
        app.reset();
        controller.reset();
        open();
        o = check("round 2, after a close and reopen");
        note(o);
        EXPECT_EQ(closed != 0, o.keywordsLeftOld > 0);
        // Nothing was pending at this close.
        EXPECT_EQ(controller->closeWorkspace(), 0);
        app.reset();
        controller.reset();
        open();
        check("reopened once more");

        // Keyword changes that did not fit: the fault the case is about.
        EXPECT_GT(keywordsLeftOld, 0);
        totalRefused += refused;
        close();
        root.getChildFile("qdxWork").deleteRecursively();
    }
    // Updates whose new keys did not fit were met (with full index blocks).
    EXPECT_GT(totalRefused, 0);
}

// A keyword change that did not fit leaves the track filed under its old
// words, which its next change or its deletion removes. Clearing the library
// drops the keyword index with those entries: a new track that gets the same
// id afterwards is filed under its own words, and its change and deletion
// take exactly those out again.
TEST_F(UpdateAtSizeLimitTest, ClearingForgetsTheOldWordsOfChangesThatDidNotFit)
{
    librarytest::LogCapture log;
    fillAndChangeAll();
    if (HasFatalFailure())
        return;
    controller->syncCache();
    const auto o = check("before the clear");
    ASSERT_FALSE(o.leftOld.empty());
    const auto reused = o.leftOld.front();

    app->deleteAllIndexes();
    app->cchSys();
    ASSERT_EQ(app->createVxIndexes(), 0);
    app->cchSys();

    uint32_t id = 0;
    int i = 0;
    for (; i < 5000 && id < reused; ++i)
        id = app->registerTrack(tags(i, { "Fresh f" + juce::String(i) + "q", "Polka" }));
    ASSERT_EQ(id, reused);
    const auto freshWord = "f" + juce::String(i - 1) + "q";
    ASSERT_EQ(app->searchKeyword(freshWord, 1), (QdxApplication::IdList { reused }));

    TagChangeFlags title;
    title[TagChangeIndex::title] = 1;
    ASSERT_TRUE(app->updateTrack(reused, title, tags(i - 1, { "Renamed r7q", "Polka" })));
    EXPECT_TRUE(app->searchKeyword(freshWord, 0).empty());
    EXPECT_EQ(app->searchKeyword("r7q", 1), (QdxApplication::IdList { reused }));

    ASSERT_TRUE(app->deleteTrack(reused));
    EXPECT_TRUE(app->searchKeyword("r7q", 0).empty());
    EXPECT_TRUE(app->searchKeyword(freshWord, 0).empty());
}

// A keyword change of another track that does not fit when a deletion
// carries it out leaves that track under its old words, as a flush would:
// the deletion itself went through whole, says so, and leaves the next
// flush able to back the library up once that change has been reported.
TEST_F(UpdateAtSizeLimitTest, DeletionThatCarriesOutAChangeThatDidNotFitStillSucceeds)
{
    librarytest::LogCapture log;
    fillAndChangeAll();
    if (HasFatalFailure())
        return;
    ASSERT_GT(controller->getPendingKeywordBytes(), 0u);
    const auto gone = model.begin()->first;
    EXPECT_TRUE(app->deleteTrack(gone));
    EXPECT_FALSE(app->trackExists(gone));
    model.erase(gone);
    const auto o = check("after the deletion");
    ASSERT_GT(o.keywordsLeftOld, 0); // the carried-out changes met the full index
    controller->syncCache(); // reports the changes that did not fit
    EXPECT_EQ(controller->syncCache(), 0);
}

// A keyword change that did not fit reports at the flush, and the library
// is still written out whole, the track's entry under its old words; a
// restart forgets which words those were. Deleting such a track afterwards
// still takes its whole entry out: no word of it names the track that is
// gone.
TEST_F(UpdateAtSizeLimitTest, DeletionAfterARestartTakesOutTheOldWordsOfAChangeThatDidNotFit)
{
    librarytest::LogCapture log;
    fillAndChangeAll();
    if (HasFatalFailure())
        return;
    EXPECT_NE(controller->syncCache(), 0);
    const auto o = check("before the restart");
    ASSERT_FALSE(o.leftOld.empty());
    ASSERT_EQ(controller->closeWorkspace(), 0);
    app.reset();
    controller.reset();
    open();
    check("after the restart");

    for (size_t i = 0; i < o.leftOld.size() && i < 5; ++i)
    {
        const auto id = o.leftOld[i];
        const auto& m = model.at(id);
        ASSERT_TRUE(app->deleteTrack(id));
        for (const auto& word : { titleWord(m.filed.title), m.filed.genre })
        {
            const auto ids = app->searchKeyword(word, 0);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << word;
        }
        model.erase(id);
    }
    check("after the deletions");
}

// A new value whose text the master blocks cannot take is not made: nothing
// of it is left in its sort indexes (an entry there naming no value would be
// listed, and sorted by, as a value no track uses), and every value that is
// made reads back.
TEST_F(UpdateAtSizeLimitTest, ValuesThatCannotBeStoredLeaveNoSortEntries)
{
    createLimited(5, 1);
    librarytest::LogCapture log;
    for (const auto& set : valueSets())
    {
        const int master = static_cast<int>(set.master);
        SCOPED_TRACE(indexName(set.master));
        // New values until one is refused (the master blocks have run out).
        bool refused = false;
        for (int i = 0; i < 20000 && !refused; ++i)
        {
            const auto text = "Value " + juce::String(master) + "n" + juce::String(i) + " "
                              + juce::String::repeatedString("padding ", 20) + "end";
            const auto id = app->getOrCreateAttributeId(master, text);
            refused = id == 0;
            if (id != 0)
            {
                EXPECT_EQ(app->searchMetadataIndex(master, id), text);
            }
        }
        EXPECT_TRUE(refused) << "the limit was never reached";
        const auto values = app->getIndexKeys(master);
        const std::set<uint32_t> made(values.begin(), values.end());
        for (const auto sortId : { set.sort, set.uniqueSort })
            for (const auto id : controller->getAllRowIds(indexName(sortId)))
                EXPECT_EQ(made.count(id), 1u) << indexName(sortId) << " names value " << id;
    }
}
} // namespace
