// Failing writes through a library session. A short fixed script of work on
// a library opened the way the program opens it (registrations that share
// values, an update of every kind of field, deletions that leave values
// unused, a flush, more work, a close) is run once to count the writes it
// makes through the file driver, then again with each write in turn failing
// (after the first half of its bytes landed, as on a disk that fills up
// mid-write): that write alone, every write from it on until the close, or
// every write and every backup copy from it on (a full disk). The session
// starts on an existing library, or is the first start that creates the
// library and its schema. The script goes on as the program would, and the
// library is started again from its files. What must hold:
// - a call that reports success did what it says, and one that reports
//   failure leaves the library as it was or wholly changed, never half of a
//   track, a value no track uses, or a keyword entry that misses or invents
//   a track;
// - a close that reports success is what the next start shows; after a
//   failed one the next start shows the last flush that reported success (or
//   a later state of the script), never a damaged library, nor an empty one
//   unless nothing of it was ever committed.
#include "FaultSweepSupport.h"
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include "library/BackupManager.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "qdx.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace faultsweep;

class WriteFaultTest : public FaultSweepTest
{
protected:
    juce::String folderPrefix() const override { return "ordane-wfault"; }

    // Where a run starts: a copy of the library with the base tracks, or
    // nothing at all (the first start creates the library and its schema).
    enum class Start
    {
        Existing,
        First,
    };

    // Runs the script from the given start with the injection set up as
    // given (the start counts its writes too), then closes the library as
    // the program does. After every step that reported failure, and before
    // the close, the open library must show exactly what the model holds.
    Outcome runScript(Start start, Fault fault, int failAt, const std::string& context)
    {
        Outcome o;
        root.deleteRecursively();
        if (start == Start::Existing)
        {
            EXPECT_TRUE(pristine.copyDirectoryTo(root));
        }
        injection = WriteInjection {};
        injection.fault = fault;
        injection.failAt = failAt;

        auto ids = start == Start::Existing ? baseIds : std::map<juce::String, uint32_t> {};
        Model model = start == Start::Existing ? baseModel : Model {};
        o.before = model;
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        if (!c->hasWorkspace())
        {
            // Only a first start whose creation failed may go on without a
            // library: the next start creates it.
            EXPECT_EQ(start, Start::First) << context;
            EXPECT_GT(injection.failed, 0) << context;
            c.reset();
            o.writes = injection.writes;
            injection = WriteInjection {};
            limitFileSize(false);
            return o;
        }
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        Session s { *c, *app, model };
        const auto script = makeScript(ids, start == Start::First);
        // With the smallest caches, a write that fails is one that makes
        // room in a cache: the read or the new block that needed the room
        // fails with it. While writes go on failing, a cache full of blocks
        // that cannot be written reads nothing more, and every answer is
        // empty: what the open library shows is not looked at from the first
        // failed write on (the next start is). A write that failed alone can
        // leave a change part-way through (see partialChangesLetThrough):
        // the run ends there.
        const auto viewsWork = [&] {
            return !partialChangesLetThrough || fault == Fault::Only || injection.failed == 0;
        };
        // An index handle closed while a write fails to make room may lose
        // what it held back (see the read sweep): the controller logs it, and
        // fails every flush and the close from then on. Such a run ends at
        // the close's check, as one left part-way through.
        std::optional<librarytest::LogCapture> log;
        if (partialChangesLetThrough)
            log.emplace();
        for (size_t i = 0; i < script.size(); ++i)
        {
            const int failedBefore = injection.failed;
            const bool ok = script[i].run(s);
            o.results.push_back(ok);
            o.after.push_back(model);
            if (ok && script[i].commits)
                o.lastCommit = static_cast<int>(i);
            if (partialChangesLetThrough && !script[i].commits && (!ok || injection.failed != failedBefore)
                && viewsWork())
            {
                WritesWork writes;
                const auto got = viewOf(*app, *c);
                if (!(got == viewOf(model)))
                {
                    o.partial = got;
                    break;
                }
            }
            else if (!ok && !script[i].commits && viewsWork())
            {
                WritesWork writes;
                const auto got = viewOf(*app, *c);
                EXPECT_TRUE(got == viewOf(model)) << context << ": after the failed step " << i << " ("
                                                  << script[i].what << ")\n"
                                                  << describe(got, viewOf(model));
            }
        }
        if (!o.partial.has_value() && viewsWork())
        {
            WritesWork writes;
            const auto got = viewOf(*app, *c);
            if (!(got == viewOf(model)) && log.has_value()
                && log->text().contains("an index closed without what it kept pending"))
                o.partial = got;
            else
                EXPECT_TRUE(got == viewOf(model)) << context << ": before the close\n" << describe(got, viewOf(model));
        }
        app.reset();
        // A run left without a workspace (its set-up's reopen failed to close
        // it) has nothing to close: its close reports success and commits
        // nothing.
        const bool open = c->hasWorkspace();
        o.closed = c->closeWorkspace() == 0 && open;
        o.atClose = model;
        c.reset();
        o.writes = injection.writes;
        o.fullDiskPoints = injection.fullDiskPoints;
        injection = WriteInjection {};
        limitFileSize(false);
        return o;
    }

};

// A set-up whose write failed leaves the schema without one of its tables
// for the rest of the run (the next start creates it again). A registration
// or update that then fails must not leave a value it made behind: nothing
// can search that table for tracks filed under the value, so nothing would
// ever drop it, and the value lists would count it for good. A value that
// was there before stays, as its tracks still name it.
TEST_F(WriteFaultTest, ValueMadeByACallThatFailsOnAMissingTableIsDropped)
{
    const struct
    {
        const char* what;
        Id table;
        bool update; // an update of the kept track, else a registration
    } cases[] = {
        { "registration, folder table missing", Id::PTH_TBL, false },
        { "registration, artist table missing", Id::ART_TBL, false },
        { "registration, label table missing", Id::LBL_TBL, false },
        { "update, album table missing", Id::ALB_TBL, true },
        { "update, comment table missing", Id::CMM_TBL, true },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        root.deleteRecursively();
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        Model model;
        std::map<juce::String, uint32_t> ids;
        Session s { *c, *app, model };
        ASSERT_TRUE(registerStep(s, kBase[0], ids));
        const auto kept = ids["Base One"];
        ASSERT_EQ(c->dropIndex(indexName(k.table)), 0);

        if (k.update)
        {
            TagChangeFlags flags;
            flags[TagChangeIndex::album] = flags[TagChangeIndex::comment] = 1;
            TrackTagInfo r;
            r.album = "Never Stored";
            r.comment = "never stored either";
            EXPECT_FALSE(app->updateTrack(kept, flags, r));
        }
        else
        {
            auto r = kNew[1]; // a folder, a genre, an album and a file name of its own
            r.artist = "Unheard Artist";
            r.label = "Unheard Label";
            EXPECT_EQ(app->registerTrack(r), 0u);
        }
        // Each master holds the kept track's value alone, which still reads.
        for (const auto& set : valueSets())
            EXPECT_EQ(app->getIndexCount(id(set.master)), 1) << indexName(set.master);
        EXPECT_EQ(app->getIndexKeys(id(Id::MSC_MST)), (QdxApplication::IdList { kept }));
        const auto back = app->getTrackRecord(kept);
        EXPECT_EQ(back.artist, "Shared Artist");
        EXPECT_EQ(back.album, "First Album");
        EXPECT_EQ(back.comment, "comment of Base One");
        EXPECT_EQ(back.fullPath, kBase[0].fullPath);
        app.reset();
        EXPECT_EQ(c->closeWorkspace(), 0);
        c.reset();
        if (HasFatalFailure())
            return;
    }
}

// The first start creates the workspace; when a write of that creation
// fails (the first part of it may have landed), the run goes on without a
// library, and what the creation left must go again: a file 0 cut short
// after its header is neither opened nor judged damaged by the next start,
// which would then leave it as it is, and so would every start after it,
// with no library ever.
TEST_F(WriteFaultTest, FailedCreationLeavesNoFilesAndTheNextStartCreatesTheLibrary)
{
    // The writes of a creation.
    const auto work = root.getChildFile("qdxWork");
    const auto path = workspacePathOf(root);
    ASSERT_TRUE(work.createDirectory());
    const QdxWorkspaceInfo params { 16384, 512, QDX_LANG_UTF16, 2, { 0, 0, 0, 0, 0, 0 } };
    injection = WriteInjection {};
    ASSERT_EQ(qdx_cre_wks(path.toRawUTF8(), &params, "fio"), 0) << qdx_get_err();
    const int writes = injection.writes;
    ASSERT_GE(writes, 2);

    int failedCreations = 0;
    for (const auto fault : { Fault::Only, Fault::FromOn })
    {
        for (int n = 1; n <= writes; ++n)
        {
            const auto context = std::string(fault == Fault::Only ? "only write " : "every write from ")
                                 + std::to_string(n) + " of the creation fails";
            SCOPED_TRACE(context);
            root.deleteRecursively();
            injection = WriteInjection {};
            injection.fault = fault;
            injection.failAt = n;
            bool opened = false;
            {
                QuietStderr quiet;
                QdxController first(path, false, true);
                opened = first.hasWorkspace();
                injection = WriteInjection {};
                first.closeWorkspace();
            }
            if (!opened)
            {
                ++failedCreations;
                EXPECT_TRUE(work.findChildFiles(juce::File::findFiles, true, "*").isEmpty());
            }
            QuietStderr quiet;
            QdxController next(path, false, true);
            EXPECT_TRUE(next.hasWorkspace());
            EXPECT_EQ(next.wasCreated(), !opened);
            EXPECT_TRUE(root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*").isEmpty());
            EXPECT_EQ(next.closeWorkspace(), 0);
        }
    }
    EXPECT_GT(failedCreations, 0);
}

// A flush writes the workspace and then copies it to the backup, which a
// start after a crash or a failed close restores. When the copy fails (the
// disk filled up), that start shows the previous backup: the flush must
// report failure, and the next flush or close copies again.
TEST_F(WriteFaultTest, FlushWhoseBackupCopyFailsReportsFailure)
{
    makePristine();
    ASSERT_FALSE(HasFatalFailure());
    const struct
    {
        const char* what;
        bool copiesFail;
        bool closeFails;
    } cases[] = {
        { "the copy fails, then the close", true, true },
        { "the copy fails, the close succeeds", true, false },
        { "the copy succeeds, the close fails", false, true },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        root.deleteRecursively();
        ASSERT_TRUE(pristine.copyDirectoryTo(root));
        const auto before = base.getChildFile("before");
        before.deleteRecursively();
        ASSERT_TRUE(root.getChildFile("qdxSub").copyDirectoryTo(before));
        auto ids = baseIds;
        Model model = baseModel;
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        Session s { *c, *app, model };
        ASSERT_TRUE(registerStep(s, kNew[0], ids));
        const Model flushed = model;

        injection.failCopies = k.copiesFail;
        {
            QuietStderr quiet;
            EXPECT_EQ(c->syncCache(), k.copiesFail ? -1 : 0);
        }
        injection.failCopies = false;
        limitFileSize(false);
        if (k.copiesFail)
        {
            // The previous backup is kept whole.
            const auto sub = root.getChildFile("qdxSub");
            for (const auto& f : before.findChildFiles(juce::File::findFiles, true, "*"))
            {
                EXPECT_TRUE(sub.getChildFile(f.getRelativePathFrom(before)).hasIdenticalContentTo(f))
                    << f.getFileName();
            }
        }
        ASSERT_TRUE(registerStep(s, kNew[1], ids));
        app.reset();
        injection.fault = k.closeFails ? Fault::FromOn : Fault::None;
        injection.failAt = 1;
        EXPECT_EQ(c->closeWorkspace(), k.closeFails ? -1 : 0);
        injection = WriteInjection {};
        c.reset();

        // After the failed close, the start restores the backup: the flush's
        // state when its copy succeeded, else the library as it was before.
        Outcome o;
        o.before = baseModel;
        if (!k.copiesFail)
            o.after = { flushed };
        o.lastCommit = k.copiesFail ? -1 : 0;
        o.closed = !k.closeFails;
        o.atClose = model;
        restartAndCheck(o, k.what);
        if (HasFatalFailure())
            return;
    }
}

// Every write of a session fails in turn, alone and as the first of all
// writes up to the close, and the disk fills up at every write and at the
// start of every backup copy; in a session on an existing library and in the
// first start, which creates the library and its schema before the script;
// with the library's caches and with the smallest ones (3 blocks), with
// which a write that fails is one that makes room for a block (see
// runScript for what those runs let through).
TEST_F(WriteFaultTest, FailingWriteAtEveryPointLosesNothingCommitted)
{
    makePristine();
    ASSERT_FALSE(HasFatalFailure());

    const struct
    {
        const char* what;
        Start start;
    } starts[] = { { "existing library", Start::Existing }, { "first start", Start::First } };
    const struct
    {
        const char* what;
        Fault fault;
    } faults[] = { { "only write", Fault::Only }, { "every write from", Fault::FromOn },
                   { "the disk full from event", Fault::FullDisk } };
    // Every write point is swept (a stride of 1): the caches hold every
    // block until a flush or a close, so a session makes a few dozen writes
    // only. Most of the sweep's time goes to the synced backup copies of its
    // runs: some 15 s on a quiet machine. With 3-block caches, a session
    // writes blocks out as it goes to make room: some 570 writes on an
    // existing library and 1070 in a first start (and as many full-disk
    // points). Swept at every point, that takes some six minutes, so every
    // seventh point is taken (a stride of 7), which keeps the program under
    // about 90 s.
    const struct
    {
        CacheSetting caches;
        int stride;
    } settings[] = { { kCacheSettings[0], 1 }, { kCacheSettings[1], 7 } };

    QuietStderr quiet;
    const auto started = std::chrono::steady_clock::now();
    int points = 0;
    int runs = 0;
    for (const auto& setting : settings)
    {
        const CacheBlocks blocks(setting.caches.blocks);
        for (const auto& start : starts)
        {
            const auto name = std::string(setting.caches.what) + ", " + start.what;
            const auto clean = runScript(start.start, Fault::None, 0, name + ", clean run");
            ASSERT_FALSE(HasFailure());
            for (size_t i = 0; i < clean.results.size(); ++i)
                ASSERT_TRUE(clean.results[i]) << name << ": step " << i << " fails without a fault";
            ASSERT_TRUE(clean.closed);
            restartAndCheck(clean, name + ", clean run");
            ASSERT_GT(clean.writes, 10) << name << ": too few writes to sweep";
            points += static_cast<int>(clean.fullDiskPoints.size());
            RecordProperty(name + " writes", clean.writes);
            RecordProperty(name + " full-disk points", static_cast<int>(clean.fullDiskPoints.size()));
            for (const auto& fault : faults)
            {
                std::vector<int> failAts;
                if (fault.fault == Fault::FullDisk)
                {
                    for (size_t i = 0; i < clean.fullDiskPoints.size(); i += static_cast<size_t>(setting.stride))
                        failAts.push_back(clean.fullDiskPoints[i]);
                }
                else
                {
                    for (int n = 1; n <= clean.writes; n += setting.stride)
                        failAts.push_back(n);
                }
                for (const int n : failAts)
                {
                    const auto context = name + ", " + fault.what + " " + std::to_string(n) + " fails";
                    const auto o = runScript(start.start, fault.fault, n, context);
                    if (HasFatalFailure())
                        return;
                    restartAndCheck(o, context);
                    ++runs;
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("points", points);
    RecordProperty("runs", runs);
    RecordProperty("seconds", std::to_string(seconds));
}

// A start creates the indexes the library lacks (one that was dropped, or
// lost with a file of its own). The masters come first; when they are all
// there but a later index cannot be created (here the keyword index, whose
// creation writes a block out of the 3-block cache to make room, and that
// write fails), the creation as a whole reports failure and logs it, so that
// the library is not taken for complete. The masters are left as they were,
// and a later creation with writes working makes the missing index.
TEST_F(WriteFaultTest, IndexCreationThatFailsAfterTheMastersReportsFailure)
{
    makePristine();
    ASSERT_FALSE(HasFatalFailure());
    const juce::String created = juce::CharPointer_UTF8("DB用QDXインデックスを生成");
    const juce::String notCreated = juce::CharPointer_UTF8("DB用QDXインデックスの生成に失敗");
    const struct
    {
        const char* what;
        Fault fault;
        int result;
    } cases[] = {
        { "writes work", Fault::None, 0 },
        { "every write fails", Fault::FromOn, -1 },
    };
    const CacheBlocks blocks(3);
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        QuietStderr quiet;
        root.deleteRecursively();
        ASSERT_TRUE(pristine.copyDirectoryTo(root));
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        auto app = std::make_unique<QdxApplication>(*c, QdxDatabaseKind::Library);
        ASSERT_EQ(c->dropIndex(KEY_SCH), 0);
        ASSERT_EQ(c->syncCache(), 0);

        injection = WriteInjection {};
        injection.fault = k.fault;
        injection.failAt = 1;
        int result = 0;
        juce::String logged;
        {
            librarytest::LogCapture log;
            result = app->createVxIndexes();
            logged = log.text();
        }
        const int failed = injection.failed;
        injection = WriteInjection {};
        EXPECT_EQ(failed > 0, k.fault != Fault::None);
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(logged.contains(created), k.result == 0) << logged;
        EXPECT_EQ(logged.contains(notCreated), k.result != 0) << logged;
        EXPECT_EQ(c->indexExists(KEY_SCH), k.result == 0);
        EXPECT_EQ(app->getIndexKeys(id(Id::MSC_MST)).size(), baseModel.size());

        EXPECT_EQ(app->createVxIndexes(), 0);
        EXPECT_TRUE(c->indexExists(KEY_SCH));
        app.reset();
        c->closeWorkspace();
        c.reset();
    }
}
} // namespace
