// Keyword-entry changes of track updates are kept in memory and carried out
// later (before any other use of the keyword index, before a flush, a close
// or a reopen, and once their texts exceed a budget). Searches must always
// answer as if every change had been made at once, and whatever is written
// out must hold every change.
#include <gtest/gtest.h>

#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "ApplicationTestSupport.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace
{
using IdSet = std::set<uint32_t>;

IdSet asSet(const QdxApplication::IdList& ids) { return IdSet(ids.begin(), ids.end()); }

// Words the texts are made of: few, so that updates, searches and deletions
// keep meeting the same ones; mixed case and a non-ASCII one.
const char* const kWords[] = { "amber", "Birch", "cedar", "Dune", "ember", "fjord", "GROVE", "héron" };

struct Texts
{
    juce::String title, genre, artist;
    bool operator==(const Texts& o) const { return title == o.title && genre == o.genre && artist == o.artist; }
};

struct ModelTrack
{
    Texts texts;
    Texts previous;       // before the last update: an update may go back to it
    juce::String fileName; // the file-name field of the entry
};

class PendingKeywordTest : public librarytest::ApplicationTest
{
protected:
    PendingKeywordTest() : ApplicationTest("ordane-pkw") {}

    std::map<uint32_t, ModelTrack> model;
    std::mt19937 rng { 7261 };
    int serial = 0;

    juce::String word() { return juce::CharPointer_UTF8(kWords[rng() % std::size(kWords)]); }

    Texts randomTexts()
    {
        Texts t;
        t.title = word() + (rng() % 2 == 0 ? " " + word() : juce::String());
        t.genre = rng() % 4 == 0 ? juce::String() : word();
        t.artist = rng() % 4 == 0 ? juce::String() : word() + " " + word();
        return t;
    }

    uint32_t registerTrack(const Texts& texts)
    {
        TrackTagInfo r;
        const juce::String fileName = "f" + juce::String(++serial) + ".mp3";
        r.fullPath = "C:\\Music\\" + fileName;
        r.title = texts.title;
        r.genre = texts.genre;
        r.artist = texts.artist;
        const auto t = app->registerTrack(r);
        EXPECT_NE(t, 0u);
        EXPECT_EQ(model.count(t), 0u);
        if (t != 0)
            model[t] = { texts, texts, fileName };
        return t;
    }

    // Sets the flagged texts of a track (at least one flag).
    void updateTrack(uint32_t t, const Texts& to, bool title, bool genre, bool artist)
    {
        auto& m = model.at(t);
        TagChangeFlags flags;
        TrackTagInfo r;
        Texts next = m.texts;
        if (title)
        {
            flags[TagChangeIndex::title] = 1;
            r.title = next.title = to.title;
        }
        if (genre)
        {
            flags[TagChangeIndex::genre] = 1;
            r.genre = next.genre = to.genre;
        }
        if (artist)
        {
            flags[TagChangeIndex::artist] = 1;
            r.artist = next.artist = to.artist;
        }
        ASSERT_TRUE(app->updateTrack(t, flags, r));
        m.previous = m.texts;
        m.texts = next;
    }

    static std::array<juce::String, 8> fields(const ModelTrack& m)
    {
        return { m.texts.title.toLowerCase(), m.texts.genre.toLowerCase(), m.texts.artist.toLowerCase(), {}, {}, {}, {},
                 m.fileName.toLowerCase() };
    }

    // The tracks whose chosen fields (all for mask 0) hold every word.
    IdSet bruteForce(const juce::String& query, int mask) const
    {
        juce::StringArray words;
        words.addTokens(query.toLowerCase(), " ", "");
        words.removeEmptyStrings();
        IdSet result;
        for (const auto& [t, m] : model)
        {
            const auto f = fields(m);
            bool all = !words.isEmpty();
            for (const auto& w : words)
            {
                bool found = false;
                for (int i = 0; i < 8 && !found; ++i)
                    found = (mask == 0 || (mask & (1 << i)) != 0) && f[static_cast<size_t>(i)].contains(w);
                all &= found;
            }
            if (all)
                result.insert(t);
        }
        return result;
    }

    void checkSearch(QdxApplication& on, const juce::String& query, int mask) const
    {
        EXPECT_EQ(asSet(on.searchKeyword(query, mask)), bruteForce(query, mask)) << "[" << query << "] mask " << mask;
    }

    // Every word in every field and in all of them.
    void checkEveryWord(QdxApplication& on) const
    {
        for (const char* w : kWords)
            for (const int mask : { 0, 1, 2, 4 })
                checkSearch(on, juce::CharPointer_UTF8(w), mask);
    }

    juce::String randomQuery()
    {
        juce::String q = word();
        if (q.length() > 3 && rng() % 2 == 0)
            q = q.substring(1, q.length() - 1); // a part of a word
        if (rng() % 3 == 0)
            q << " " << word();
        return rng() % 2 == 0 ? q.toUpperCase() : q;
    }
};

// Updates (some rows several times, some back to their texts before) mixed
// with searches, deletions and registrations (whose ids may be ones just
// freed), flushes, reopens and a close and open of the whole controller:
// every search answers as the model does.
TEST_F(PendingKeywordTest, SearchesMatchTheModelThroughEveryKindOfUse)
{
    open();
    for (int i = 0; i < 40; ++i)
        registerTrack(randomTexts());
    std::deque<uint32_t> recent; // recently updated tracks: updated, deleted again more often
    for (int op = 0; op < 900 && !HasFatalFailure(); ++op)
    {
        const int what = static_cast<int>(rng() % 100);
        if (model.empty() || what < 10)
        {
            registerTrack(randomTexts());
        }
        else if (what < 60)
        {
            uint32_t t = 0;
            if (!recent.empty() && rng() % 2 == 0)
                t = recent[rng() % recent.size()];
            else
                t = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
            const bool back = rng() % 4 == 0;
            const auto to = back ? model.at(t).previous : randomTexts();
            // At least one of the three.
            const int which = back ? 7 : 1 + static_cast<int>(rng() % 7);
            updateTrack(t, to, (which & 1) != 0, (which & 2) != 0, (which & 4) != 0);
            recent.push_back(t);
            if (recent.size() > 8)
                recent.pop_front();
        }
        else if (what < 75)
        {
            checkSearch(*app, randomQuery(), rng() % 2 == 0 ? 0 : 1 << (rng() % 3));
        }
        else if (what < 87)
        {
            // Mostly a track updated a moment ago; sometimes the newest one,
            // whose id the next registration may take again.
            uint32_t t = model.rbegin()->first;
            if (!recent.empty() && rng() % 3 != 0)
                t = recent.back();
            ASSERT_TRUE(app->deleteTrack(t));
            model.erase(t);
            recent.erase(std::remove(recent.begin(), recent.end(), t), recent.end());
            if (rng() % 2 == 0)
                registerTrack(randomTexts());
        }
        else if (what < 93)
        {
            EXPECT_EQ(controller->syncCache(), 0);
        }
        else if (what < 98)
        {
            app->cchSys();
        }
        else
        {
            reopen();
        }
    }
    checkEveryWord(*app);
    reopen();
    checkEveryWord(*app);
}

// After updates, whatever writes the workspace out (a flush, a close, the
// controller's end) leaves files that a second controller, on a copy of
// them, reads with exactly the new texts.
TEST_F(PendingKeywordTest, WrittenOutWorkspaceHoldsEveryPendingChange)
{
    const struct
    {
        const char* how;
        std::function<void()> writeOut;
    } cases[] = {
        { "flush", [this] { EXPECT_EQ(controller->syncCache(), 0); } },
        { "close", [this] { EXPECT_EQ(controller->closeWorkspace(), 0); } },
        { "controller deleted",
          [this] {
              app.reset();
              controller.reset();
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.how);
        model.clear();
        open();
        std::vector<uint32_t> ids;
        for (int i = 0; i < 12; ++i)
            ids.push_back(registerTrack(randomTexts()));
        ASSERT_EQ(controller->syncCache(), 0);
        for (size_t i = 0; i < ids.size(); ++i)
        {
            // Every second track twice, the last one back where it was.
            updateTrack(ids[i], randomTexts(), true, i % 3 != 0, i % 2 == 0);
            if (i % 2 == 0)
                updateTrack(ids[i], randomTexts(), true, true, false);
        }
        updateTrack(ids.back(), model.at(ids.back()).previous, true, true, true);
        ASSERT_GT(controller->getPendingKeywordBytes(), 0u);
        c.writeOut();

        const auto copy = root.getChildFile("copy");
        copy.deleteRecursively();
        ASSERT_TRUE(root.getChildFile("qdxWork").copyDirectoryTo(copy));
        QdxController second(copy.getFullPathName() + "/", false, false);
        ASSERT_TRUE(second.hasWorkspace());
        QdxApplication secondApp(second, QdxDatabaseKind::Library);
        checkEveryWord(secondApp);
        second.closeWorkspace();
        close();
        root.getChildFile("qdxWork").deleteRecursively();
        copy.deleteRecursively();
    }
}

// Enough pending text to pass the budget is carried out without anything
// else asking for it, and what was carried out and what was still pending
// both answer the searches. The texts of every field count, whichever field
// holds them.
TEST_F(PendingKeywordTest, ChangesBeyondTheBudgetAreCarriedOut)
{
    open();
    // Long texts (the index keeps the start of each), each about a
    // seventieth of the budget, so that the hundred changes pass it once.
    const auto padding = juce::String::repeatedString(
        "pad ", static_cast<int>(QdxController::kPendingKeywordBudget / (4 * 70)));
    const struct
    {
        const char* what;
        size_t field; // the field that holds the padding
    } cases[] = { { "title", 0 }, { "comment", 4 }, { "file name", 7 } };
    constexpr uint32_t kRows = 100;
    QdxController::IdList all;
    uint32_t first = 1;
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        auto texts = [&k](const juce::String& word, const juce::String& pad) {
            std::array<juce::String, 8> t;
            t[0] = word;
            t[7] = "file.mp3";
            if (pad.isNotEmpty())
                t[k.field] << " " << pad;
            return t;
        };
        for (uint32_t r = first; r < first + kRows; ++r)
            ASSERT_TRUE(controller->insertKeywords(KEY_SCH, texts("stale" + juce::String(1000 + r), {}), r));
        size_t previous = 0;
        int carriedOut = 0;
        for (uint32_t r = first; r < first + kRows; ++r)
        {
            ASSERT_TRUE(controller->replaceKeywords(KEY_SCH, texts("stale" + juce::String(1000 + r), {}),
                                                    texts("fresh" + juce::String(1000 + r), padding), r));
            const auto bytes = controller->getPendingKeywordBytes();
            EXPECT_LE(bytes, QdxController::kPendingKeywordBudget) << r;
            carriedOut += bytes < previous ? 1 : 0;
            previous = bytes;
        }
        EXPECT_EQ(carriedOut, 1);
        EXPECT_GT(previous, 0u); // the last ones still pending

        EXPECT_TRUE(controller->keywordSearch(KEY_SCH, "stale", 0).empty());
        for (uint32_t r = first; r < first + kRows; ++r)
        {
            all.push_back(r);
            EXPECT_EQ(controller->keywordSearch(KEY_SCH, "fresh" + juce::String(1000 + r), 1),
                      QdxController::IdList { r });
        }
        auto found = controller->keywordSearch(KEY_SCH, "fresh", 1);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, all);
        EXPECT_EQ(controller->getPendingKeywordBytes(), 0u);
        first += kRows;
    }
}

// Changes of one row carried out later leave the entry, and report the
// failures, as the immediate removal and insert of each would have: a
// removal that fails (texts not filed) is logged and kept as the last error
// while the insert still happens; a change that follows on from a pending
// one merges with it; one that does not follow on is not merged. A row
// changed back to the texts the index holds leaves nothing pending.
TEST_F(PendingKeywordTest, LaterChangesEndAsImmediateOnesWould)
{
    struct Step
    {
        const char* from;
        const char* to;
    };
    const struct
    {
        const char* what;
        const char* filed;
        std::vector<Step> steps;
        std::vector<const char*> found;
        std::vector<const char*> gone;
        bool failure;
        bool pending; // a change is left to carry out after the steps
    } cases[] = {
        { "removal of texts never filed", "held", { { "never", "fresh" } }, { "held", "fresh" }, { "never" }, true, true },
        { "two changes in a row", "one", { { "one", "two" }, { "two", "three" } }, { "three" }, { "one", "two" }, false,
          true },
        { "back to the filed texts", "one", { { "one", "two" }, { "two", "one" } }, { "one" }, { "two" }, false, false },
        { "a change that does not follow on",
          "one",
          { { "one", "two" }, { "other", "three" } },
          { "two", "three" },
          { "one", "other" },
          true,
          true },
    };
    open();
    uint32_t row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++row;
        // Words of this case only.
        auto text = [row](const char* w) { return juce::String(w) + "x" + juce::String(row); };
        auto entry = [&text](const char* w) {
            std::array<juce::String, 8> t;
            t[0] = text(w);
            return t;
        };
        ASSERT_TRUE(controller->insertKeywords(KEY_SCH, entry(c.filed), row));
        controller->clearLastError();
        librarytest::LogCapture log;
        for (const auto& step : c.steps)
            EXPECT_TRUE(controller->replaceKeywords(KEY_SCH, entry(step.from), entry(step.to), row));
        EXPECT_EQ(controller->getPendingKeywordBytes() > 0, c.pending);
        for (const char* w : c.found)
            EXPECT_EQ(controller->keywordSearch(KEY_SCH, text(w), 0), QdxController::IdList { row }) << w;
        for (const char* w : c.gone)
            EXPECT_TRUE(controller->keywordSearch(KEY_SCH, text(w), 0).empty()) << w;
        EXPECT_EQ(log.text().contains("QDX-ERR code"), c.failure);
        EXPECT_EQ(controller->hasError(), c.failure);
    }
}
// A call that names no index (a null name) finds nothing while keyword
// changes are pending, and leaves those changes as they were: the searches
// after it answer with the new texts.
TEST_F(PendingKeywordTest, CallsNamingNoIndexLeaveThePendingChangesAlone)
{
    open();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(registerTrack(randomTexts()));
    ASSERT_EQ(controller->syncCache(), 0);
    for (const auto t : ids)
        updateTrack(t, randomTexts(), true, true, true);
    const auto pending = controller->getPendingKeywordBytes();
    ASSERT_GT(pending, 0u);
    EXPECT_EQ(controller->countAll(nullptr), 0);
    EXPECT_TRUE(controller->getAllRowIds(nullptr).empty());
    EXPECT_EQ(controller->getPendingKeywordBytes(), pending);
    checkEveryWord(*app);
}
} // namespace
