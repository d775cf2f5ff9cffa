// One change of a library at a time (a registration, an update of the title,
// artist and genre, a deletion) with each read or each write it makes
// through the file driver failing in turn, on a library of three tracks
// opened the way the program opens it. The change goes through many indexes
// one after another, and a failure part-way through can leave it neither
// undone nor whole. What must hold:
// - a change that reports success is there whole;
// - the next start from the files shows the track wholly as it was or
//   wholly changed (and changed when the change and the close reported
//   success): no track row without its entries, no entry naming a track
//   that is gone, no value counted for a track twice or used by none.
#include "FaultSweepSupport.h"
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include "library/QdxApplication.h"
#include "library/QdxController.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>

namespace
{
using namespace faultsweep;

enum class Failing
{
    None,
    OnlyWrite,       // write N alone
    WritesFrom,      // every write of the change from N on
    OnlyRead,        // read N alone
    ReadsFrom,       // every read of the change from N on
};

const char* failingName(Failing f)
{
    switch (f)
    {
        case Failing::OnlyWrite: return "only write ";
        case Failing::WritesFrom: return "every write from ";
        case Failing::OnlyRead: return "only read ";
        case Failing::ReadsFrom: return "every read from ";
        default: return "nothing ";
    }
}

class ChangeFaultTest : public FaultSweepTest
{
protected:
    juce::String folderPrefix() const override { return "ordane-cfault"; }

    // The library: the base tracks and New One, which shares Base One's
    // artist, genre, album and label; Base Two's values are its own.
    void SetUp() override
    {
        FaultSweepTest::SetUp();
        auto c = std::make_unique<QdxController>(workspacePathOf(pristine), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        Session s { *c, *app, baseModel };
        for (const auto& r : { kBase[0], kBase[1], kNew[0] })
        {
            learnWords(r);
            ASSERT_TRUE(registerStep(s, r, baseIds));
        }
        learnWords(kNew[2]);
        addWords("Changed Title Fresh Artist Fresh Genre");
        app.reset();
        ASSERT_EQ(c->closeWorkspace(), 0);
    }

    // A change: it runs on the open library and answers what it reported;
    // `after` is the library as the change makes it.
    struct Change
    {
        const char* what;
        std::function<bool(QdxApplication&)> run;
        Model after;
    };

    Change registration()
    {
        // Its id is the next one: the base library never gave one back.
        auto after = baseModel;
        after[baseModel.rbegin()->first + 1] = modelOf(kNew[2]);
        return { "a registration", [](QdxApplication& a) { return a.registerTrack(kNew[2]) != 0; }, after };
    }

    Change update(const char* what, uint32_t t, const char* artist, const char* genre)
    {
        auto after = baseModel;
        after[t].title = "Changed Title";
        after[t].artist = artist;
        after[t].genre = genre;
        return { what, [t, artist, genre](QdxApplication& a) {
                    TagChangeFlags flags;
                    flags[TagChangeIndex::title] = flags[TagChangeIndex::artist] = flags[TagChangeIndex::genre] = 1;
                    TrackTagInfo r;
                    r.title = "Changed Title";
                    r.artist = artist;
                    r.genre = genre;
                    return a.updateTrack(t, flags, r);
                },
                 after };
    }

    Change deletion(const char* what, uint32_t t)
    {
        auto after = baseModel;
        after.erase(t);
        return { what, [t](QdxApplication& a) { return a.deleteTrack(t); }, after };
    }

    struct Run
    {
        bool ok = false;
        bool closed = false;
        View inSession; // once the driver works again
        View next;      // what the next start shows
        int writes = 0;
        int reads = 0;
    };

    // Runs the change on a copy of the library, its reads or writes failing
    // as given; then the driver works again, the library is looked at and
    // closed, and started again from its files.
    Run runChange(const Change& k, Failing failing, int n)
    {
        Run r;
        root.deleteRecursively();
        EXPECT_TRUE(pristine.copyDirectoryTo(root));
        injection = WriteInjection {};
        readInjection = ReadInjection {};
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        EXPECT_TRUE(c->hasWorkspace());
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        injection = WriteInjection {};
        readInjection = ReadInjection {};
        injection.fault = failing == Failing::OnlyWrite ? Fault::Only
                          : failing == Failing::WritesFrom ? Fault::FromOn
                                                           : Fault::None;
        readInjection.fault = failing == Failing::OnlyRead    ? ReadFault::Only
                              : failing == Failing::ReadsFrom ? ReadFault::Stretch
                                                              : ReadFault::None;
        injection.failAt = readInjection.failAt = n;
        r.ok = k.run(*app);
        r.writes = injection.writes;
        r.reads = readInjection.reads;
        injection = WriteInjection {};
        readInjection = ReadInjection {};
        r.inSession = viewOf(*app, *c);
        app.reset();
        r.closed = c->closeWorkspace() == 0;
        c.reset();
        c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        EXPECT_TRUE(c->hasWorkspace());
        app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        r.next = viewOf(*app, *c);
        app.reset();
        EXPECT_EQ(c->closeWorkspace(), 0);
        return r;
    }

    // Runs the change with each of its reads or writes failing in turn (as
    // many as a run without failures makes), and judges each run.
    // A stride above 1 takes every stride-th of them.
    void sweep(const Change& k, std::initializer_list<Failing> kinds,
               const std::function<void(const Run&, const std::string&)>& judge, int stride = 1)
    {
        const auto clean = runChange(k, Failing::None, 0);
        ASSERT_TRUE(clean.ok) << k.what;
        ASSERT_TRUE(clean.next == viewOf(k.after)) << k.what << "\n" << describe(clean.next, viewOf(k.after));
        for (const auto kind : kinds)
        {
            const bool writes = kind == Failing::OnlyWrite || kind == Failing::WritesFrom;
            const int points = writes ? clean.writes : clean.reads;
            ASSERT_GT(points, 0) << k.what << ": nothing to fail";
            for (int n = 1; n <= points; n += stride)
            {
                const auto context = std::string(k.what) + ", " + failingName(kind) + std::to_string(n) + " failing";
                judge(runChange(k, kind, n), context);
                if (HasFailure())
                    return;
            }
        }
    }
};

// A deletion removes the track's row, then its entry in each index, one
// after another; with the library's caches the first use of an index reads
// its blocks then. A read that fails there leaves that entry behind (a
// keyword entry or a value naming a track that is gone, a value no track
// uses): the deletion must not report success.
TEST_F(ChangeFaultTest, DeletionThatLeavesAnEntryBehindReportsFailure)
{
    ASSERT_FALSE(HasFatalFailure());
    QuietStderr quiet;
    for (const auto& k : { deletion("a deletion of a track with values of its own", baseIds["Base Two"]),
                           deletion("a deletion of a track that shares its values", baseIds["New One"]) })
    {
        int failed = 0;
        sweep(k, { Failing::OnlyRead }, [&](const Run& r, const std::string& context) {
            failed += r.ok ? 0 : 1;
            if (r.ok)
            {
                EXPECT_TRUE(r.inSession == viewOf(k.after)) << context << " reported success\n"
                                                            << describe(r.inSession, viewOf(k.after));
            }
        });
        if (HasFailure())
            return;
        EXPECT_GT(failed, 0) << k.what << ": no deletion failed";
    }
}

// Each change with each of its reads or writes failing in turn: with the
// library's caches, which write nothing before a flush, the reads failing
// alone and every read from one on; with the smallest caches (3 blocks),
// which read and write blocks again part-way through a change, the writes
// failing alone and every write from one on, and the reads failing alone.
// Nothing takes back a change left part-way (the undo of a change that
// failed, or the removals of a deletion, can fail as well): the next start
// must then restore the backup rather than show it.
TEST_F(ChangeFaultTest, NextStartShowsEachChangeWholeOrNotAtAll)
{
    ASSERT_FALSE(HasFatalFailure());
    const Change changes[] = {
        registration(),
        // To a new artist; the old one stays New One's, and the genre is
        // Base Two's.
        update("an update to new and shared values", baseIds["Base One"], "Fresh Artist", "Techno"),
        // Base Two's artist and genre are used by no other track.
        update("an update that leaves values unused", baseIds["Base Two"], "Shared Artist", "Fresh Genre"),
        deletion("a deletion of a track with values of its own", baseIds["Base Two"]),
        deletion("a deletion of a track that shares its values", baseIds["New One"]),
    };
    // Some 800 runs of about 50 ms. Next to a read or write that fails, the
    // one after it mostly fails the same call: the reads failing alone are
    // taken at every other read (every sixth with the smallest caches), the
    // stretches of failing reads at every fifth and those of failing writes
    // at every third.
    const struct
    {
        CacheSetting caches;
        Failing failing;
        int stride;
    } settings[] = {
        { kCacheSettings[0], Failing::OnlyRead, 2 },  { kCacheSettings[0], Failing::ReadsFrom, 5 },
        { kCacheSettings[1], Failing::OnlyWrite, 1 }, { kCacheSettings[1], Failing::WritesFrom, 3 },
        { kCacheSettings[1], Failing::OnlyRead, 6 },
    };
    QuietStderr quiet;
    for (const auto& setting : settings)
    {
        const CacheBlocks blocks(setting.caches.blocks);
        for (const auto& k : changes)
        {
            const auto before = viewOf(baseModel);
            const auto after = viewOf(k.after);
            sweep(
                k, { setting.failing },
                [&](const Run& r, const std::string& context) {
                    const auto where = std::string(setting.caches.what) + ", " + context;
                    if (r.ok)
                    {
                        EXPECT_TRUE(r.inSession == after) << where << " reported success\n"
                                                          << describe(r.inSession, after);
                    }
                    if (r.ok && r.closed)
                    {
                        EXPECT_TRUE(r.next == after) << where << ": the next start lacks the change\n"
                                                     << describe(r.next, after);
                    }
                    else
                    {
                        EXPECT_TRUE(r.next == before || r.next == after)
                            << where << " (" << (r.ok ? "reported success" : "failed") << ", the close "
                            << (r.closed ? "succeeded" : "failed") << "): the next start shows part of it\n"
                            << describe(r.next, r.ok ? after : before);
                    }
                },
                setting.stride);
            if (HasFailure())
                return;
        }
    }
}
} // namespace
