// Opening the library as the program does (a local controller with the
// backup flag, then the database object whose set-up checks the schema):
// a set-up that had to repair the schema leaves the repair in the workspace
// files and in the backup before the first read, so that a crash right after
// the open loses nothing of it; a set-up that found a complete schema writes
// nothing and keeps the backup as it is. A workspace that lacks one of its
// files is damaged and replaced at start (by the backup, else by a new empty
// one), while one whose files are all there but do not open is left as it is.
#include <gtest/gtest.h>

#include "kelta.h"
#include "library/BackupManager.h"
#include "library/QdxApplication.h"
#include "ApplicationTestSupport.h"
#include "LibraryTestSupport.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace
{
using Id = QdxIndexId;

// Indexes a damaged schema lost, of each kind the set-up creates: a collated
// sort index, a table, a caller's-key master, the keyword index and the
// user genres (whose standard names the set-up enters again).
const char* const kLost[] = { indexName(Id::TTL_SRT), indexName(Id::MEM_TBL), indexName(Id::MSC_MEMO), KEY_SCH,
                              GNR_UNQ_USR_SRT };

class LibraryOpenTest : public librarytest::DriversTest
{
protected:

    void SetUp() override
    {
        base = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("ordane-libopen" + juce::String(static_cast<int>(::getpid())), "");
        root = base.getChildFile("lib");
        ASSERT_TRUE(root.createDirectory());
        ::setenv("ORDANE_SYSTEM_ROOT", base.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        closeLibrary();
        base.deleteRecursively();
    }

    static juce::String workspacePath(const juce::File& folder)
    {
        return folder.getChildFile("qdxWork").getFullPathName() + "/";
    }

    void openLibrary()
    {
        controller = std::make_unique<QdxController>(workspacePath(root), false, true);
        ASSERT_TRUE(controller->hasWorkspace());
        app = std::make_unique<QdxApplication>(*controller, QdxDatabaseKind::Library);
    }
    // The clean close: the backup copy and the open state 0.
    void closeLibrary()
    {
        app.reset();
        if (controller)
            controller->closeWorkspace();
        controller.reset();
    }

    // A copy of `folder` (without the backup's manifest) as a workspace
    // folder of its own, the state a crash at this moment leaves there.
    juce::File snapshot(const juce::File& folder, const juce::String& name)
    {
        const auto copy = base.getChildFile(name).getChildFile("qdxWork");
        EXPECT_TRUE(copy.createDirectory());
        for (const auto& f : folder.findChildFiles(juce::File::findFiles, false, "*"))
        {
            if (f.getFileName() != BackupManager::manifestName())
            {
                EXPECT_TRUE(f.copyFileTo(copy.getChildFile(f.getFileName()))) << f.getFullPathName();
            }
        }
        return copy.getParentDirectory();
    }

    // The contents of every file of a folder, by name.
    static std::map<juce::String, juce::MemoryBlock> contentsOf(const juce::File& folder)
    {
        std::map<juce::String, juce::MemoryBlock> contents;
        for (const auto& f : folder.findChildFiles(juce::File::findFiles, false, "*"))
            f.loadFileAsData(contents[f.getFileName()]);
        return contents;
    }

    juce::File base, root;
    std::unique_ptr<QdxController> controller;
    std::unique_ptr<QdxApplication> app;
};

} // namespace

// Indexes lost from the schema (the standard genres with their index) are
// found missing and made again by the set-up of the next open; right after
// that open, before anything else runs, the workspace files and the backup
// both hold them, and the data that was there stays readable in both.
TEST_F(LibraryOpenTest, RepairOfALostSchemaIsInTheFilesAndTheBackupRightAfterTheOpen)
{
    openLibrary();
    TrackTagInfo track;
    track.fullPath = "C:\\music\\kept.mp3";
    track.title = "Kept Title";
    track.artist = "Kept Artist";
    const uint32_t id = app->registerTrack(track);
    ASSERT_NE(id, 0u);
    const int genres = controller->countAll(GNR_UNQ_USR_SRT);
    ASSERT_GT(genres, 100);
    closeLibrary();

    // Damaged through the library's own controller, whose clean close backs
    // up the damaged schema: neither the files nor the backup hold them.
    {
        QdxController damaged(workspacePath(root), false, true);
        for (const char* lost : kLost)
            ASSERT_EQ(damaged.dropIndex(lost), 0) << lost;
        ASSERT_EQ(damaged.closeWorkspace(), 0);
    }
    {
        QdxController before(workspacePath(snapshot(root.getChildFile("qdxSub"), "damaged")), false, false);
        for (const char* lost : kLost)
            ASSERT_FALSE(before.indexExists(lost)) << lost;
        before.closeWorkspace();
    }

    openLibrary();
    for (const char* lost : kLost)
        EXPECT_TRUE(controller->indexExists(lost)) << lost;
    EXPECT_EQ(controller->countAll(GNR_UNQ_USR_SRT), genres);

    // What a crash at this point leaves: the workspace folder as it is, and
    // the backup a restart would restore.
    const struct
    {
        const char* what;
        juce::File folder;
    } copies[] = { { "workspace", snapshot(root.getChildFile("qdxWork"), "crash") },
                   { "backup", snapshot(root.getChildFile("qdxSub"), "backup") } };
    for (const auto& copy : copies)
    {
        QdxController plain(workspacePath(copy.folder), false, false);
        ASSERT_TRUE(plain.hasWorkspace()) << copy.what;
        EXPECT_FALSE(plain.wasCreated()) << copy.what;
        for (const char* lost : kLost)
            EXPECT_TRUE(plain.indexExists(lost)) << copy.what << " " << lost;
        EXPECT_EQ(plain.countAll(GNR_UNQ_USR_SRT), genres) << copy.what;
        EXPECT_EQ(plain.readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title") << copy.what;
        plain.closeWorkspace();
    }
    EXPECT_EQ(app->getTrackRecord(id).artist, "Kept Artist");
}

// A schema found complete makes the open write nothing: the workspace files
// and the backup stay byte for byte as the last clean close left them (the
// backup is not copied again), and the track reads back.
TEST_F(LibraryOpenTest, OpenOfACompleteSchemaWritesNothing)
{
    openLibrary();
    TrackTagInfo track;
    track.fullPath = "C:\\music\\a.mp3";
    track.title = "Title A";
    const uint32_t id = app->registerTrack(track);
    ASSERT_NE(id, 0u);
    closeLibrary();

    const auto workspace = contentsOf(root.getChildFile("qdxWork"));
    const auto backup = contentsOf(root.getChildFile("qdxSub"));
    const auto manifest = root.getChildFile("qdxSub").getChildFile(BackupManager::manifestName());
    const auto manifestTime = manifest.getLastModificationTime();
    ASSERT_FALSE(workspace.empty());
    ASSERT_TRUE(manifest.existsAsFile());

    openLibrary();
    EXPECT_EQ(app->getTrackRecord(id).title, "Title A");
    EXPECT_TRUE(contentsOf(root.getChildFile("qdxWork")) == workspace);
    EXPECT_TRUE(contentsOf(root.getChildFile("qdxSub")) == backup);
    EXPECT_EQ(manifest.getLastModificationTime(), manifestTime);
    EXPECT_EQ(BackupManager(root).readOpenState(), 1);
}

//==============================================================================
// Files missing at start

namespace
{
// The name of the workspace file whose every open fails while it is set
// ("1.qdx"), whatever separators the path the driver gets uses.
juce::String failOpensOf;
// How many opens of that file fail before it opens again (negative: all).
int failOpensLeft = -1;

int openFailingFor(const char* path, int mode)
{
    const auto name = juce::String(path).replaceCharacter('\\', '/').fromLastOccurrenceOf("/", false, false);
    if (failOpensOf.isNotEmpty() && name == failOpensOf && failOpensLeft != 0)
    {
        if (failOpensLeft > 0)
            --failOpensLeft;
        return -1;
    }
    return f_open(path, mode);
}

class LibraryStartTest : public LibraryOpenTest
{
protected:
    static void SetUpTestSuite()
    {
        FileDriverEntry fio = qdxtest::makeFioDriver("fio");
        fio.open = openFailingFor;
        const FileDriverEntry drivers[] = { fio, qdxtest::makeFioDriver("fio_n") };
        ASSERT_EQ(qdx_ini_drv(drivers, 2), 0);
    }
    void TearDown() override
    {
        failOpensOf.clear();
        failOpensLeft = -1;
        LibraryOpenTest::TearDown();
    }

    // A new library in an empty folder, opened, with one track registered
    // ("Kept Title"); its id, 0 when it could not be registered.
    uint32_t openNewLibraryWithOneTrack()
    {
        closeLibrary();
        root.deleteRecursively();
        if (!root.createDirectory())
            return 0;
        failOpensOf.clear();
        failOpensLeft = -1;
        openLibrary();
        TrackTagInfo track;
        track.fullPath = "C:\\music\\kept.mp3";
        track.title = "Kept Title";
        return app->registerTrack(track);
    }

    // The same library closed cleanly: its backup equals its workspace and
    // the open state reads 0. Its id, 0 also when the close left the library
    // marked open.
    uint32_t closedLibraryWithOneTrack()
    {
        const uint32_t id = openNewLibraryWithOneTrack();
        closeLibrary();
        return BackupManager(root).readOpenState() == 0 ? id : 0;
    }

    // Starts the library as the program does, with opens that were set to
    // fail failing no more afterwards; what the start logged.
    juce::String startAgain()
    {
        librarytest::LogCapture log;
        controller = std::make_unique<QdxController>(workspacePath(root), false, true);
        failOpensOf.clear();
        return log.text();
    }
};

enum class Outcome
{
    Restored, // moved aside, the backup restored
    Created,  // moved aside, a new empty workspace
    LeftAlone,
};
} // namespace

// A library closed cleanly (its backup equals its workspace), then a file of
// its workspace goes missing or cannot be opened before the next start.
// A file that is not there (file 0, or a data file file 0's table lists:
// the first one, or the last one, which no gap among the names would show),
// or one cut shorter than its header, is damage that no retry mends: the workspace is moved aside as it is and
// the backup takes its place, or a new empty workspace when there is no
// backup. A file that is there but does not open (a folder in its place, a
// link to nothing, opens that keep failing) may be a disk briefly out of
// reach: the workspace, the backup and the open state are left as they are.
TEST_F(LibraryStartTest, MissingFilesAreDamageWhileFilesThatDoNotOpenAreLeftAlone)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    // A file cut to its first `length` bytes.
    const auto cutTo = [](const juce::File& file, int64_t length) {
        ASSERT_EQ(::truncate(file.getFullPathName().toRawUTF8(), static_cast<off_t>(length)), 0);
    };
    // The data file of the highest number: the last one the table lists.
    const auto lastDataFile = [&] {
        int n = 1;
        while (work.getChildFile(juce::String(n + 1) + ".qdx").existsAsFile())
            ++n;
        return work.getChildFile(juce::String(n) + ".qdx");
    };
    const struct
    {
        const char* what;
        bool backup;
        std::function<void()> damage;
        Outcome expected;
    } cases[] = {
        { "file 0 deleted", true, [&] { ASSERT_TRUE(work.getChildFile("0.qdx").deleteFile()); }, Outcome::Restored },
        { "the first data file deleted", true, [&] { ASSERT_TRUE(work.getChildFile("1.qdx").deleteFile()); },
          Outcome::Restored },
        { "the last listed data file deleted", true, [&] { ASSERT_TRUE(lastDataFile().deleteFile()); },
          Outcome::Restored },
        { "file 0 deleted, no backup", false, [&] { ASSERT_TRUE(work.getChildFile("0.qdx").deleteFile()); },
          Outcome::Created },
        { "the last listed data file deleted, no backup", false, [&] { ASSERT_TRUE(lastDataFile().deleteFile()); },
          Outcome::Created },
        { "file 0 cut to nothing", true, [&] { cutTo(work.getChildFile("0.qdx"), 0); }, Outcome::Restored },
        { "file 0 cut before its file count", true, [&] { cutTo(work.getChildFile("0.qdx"), 60); },
          Outcome::Restored },
        // File 0 ending inside its two-byte file count: no count can be read.
        { "file 0 cut within its file count", true, [&] { cutTo(work.getChildFile("0.qdx"), 77); },
          Outcome::Restored },
        { "a data file cut within its header", true, [&] { cutTo(work.getChildFile("1.qdx"), 4); },
          Outcome::Restored },
        { "the last listed data file cut to nothing, no backup", false, [&] { cutTo(lastDataFile(), 0); },
          Outcome::Created },
        { "a folder in place of a data file", true,
          [&] {
              const auto file = work.getChildFile("1.qdx");
              ASSERT_TRUE(file.deleteFile());
              ASSERT_TRUE(file.createDirectory());
          },
          Outcome::LeftAlone },
        { "a data file a link to a file that is not there", true,
          [&] {
              const auto file = work.getChildFile("1.qdx");
              ASSERT_TRUE(file.deleteFile());
              ASSERT_EQ(::symlink(base.getChildFile("elsewhere/1.qdx").getFullPathName().toRawUTF8(),
                                  file.getFullPathName().toRawUTF8()),
                        0);
          },
          Outcome::LeftAlone },
        { "every open of a data file fails", true, [&] { failOpensOf = "1.qdx"; }, Outcome::LeftAlone },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        const uint32_t id = closedLibraryWithOneTrack();
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(work.getChildFile("2.qdx").existsAsFile()) << "the workspace has fewer data files than the test needs";
        if (!t.backup)
        {
            ASSERT_TRUE(sub.deleteRecursively());
        }

        t.damage();
        if (HasFatalFailure())
            return;
        const auto damaged = contentsOf(work);
        const auto backup = contentsOf(sub);

        const auto text = startAgain();
        const auto aside = root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*");

        if (t.expected == Outcome::LeftAlone)
        {
            EXPECT_FALSE(controller->hasWorkspace());
            EXPECT_FALSE(controller->wasCreated());
            EXPECT_TRUE(aside.isEmpty());
            EXPECT_TRUE(contentsOf(work) == damaged);
            EXPECT_TRUE(text.contains("it is left as it is and no new one is created")) << text;
            EXPECT_FALSE(text.contains(" is missing") || text.contains(" is cut short")) << text;
            EXPECT_FALSE(text.contains("BKUPMGR->restore")) << text;
            controller.reset();
            EXPECT_EQ(BackupManager(root).readOpenState(), 0);
        }
        else
        {
            EXPECT_TRUE(controller->hasWorkspace());
            EXPECT_EQ(controller->wasCreated(), t.expected == Outcome::Created);
            if (controller->hasWorkspace())
            {
                EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id),
                          t.expected == Outcome::Restored ? "Kept Title" : "");
            }
            // The workspace as it was, kept beside its replacement.
            EXPECT_EQ(aside.size(), 1);
            if (aside.size() == 1)
            {
                EXPECT_TRUE(aside[0].getFileName().startsWith("qdxWork.broken-")) << aside[0].getFullPathName();
                EXPECT_TRUE(contentsOf(aside[0]) == damaged);
                EXPECT_TRUE(text.contains("was moved to " + aside[0].getFullPathName())) << text;
            }
            EXPECT_TRUE(text.contains(" is missing") || text.contains(" is cut short")) << text;
            controller->closeWorkspace();
            controller.reset();
        }
        // The backup as it was (without one, the clean close of the new
        // workspace made the first).
        if (t.backup)
        {
            EXPECT_TRUE(contentsOf(sub) == backup);
        }
        if (HasFatalFailure())
            return;
    }
}

// The workspace folder is a link to a folder on a disk that is out of reach
// at the start. The link is there, so the folder is not missing: the start
// does not take the backup for the library in its place, and leaves the
// link, the workspace behind it and the backup as they are. Once the disk
// is back, the next start opens the library.
TEST_F(LibraryStartTest, WorkspaceFolderLinkedToADiskOutOfReachIsNotTakenForAMissingOne)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const auto disk = base.getChildFile("disk");
    const auto diskAway = base.getChildFile("disk-away");
    const uint32_t id = closedLibraryWithOneTrack();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(disk.createDirectory());
    ASSERT_TRUE(work.moveFileTo(disk.getChildFile("qdxWork")));
    const auto target = disk.getChildFile("qdxWork").getFullPathName();
    ASSERT_EQ(::symlink(target.toRawUTF8(), work.getFullPathName().toRawUTF8()), 0);
    const auto workspace = contentsOf(disk.getChildFile("qdxWork"));
    const auto backup = contentsOf(sub);
    ASSERT_TRUE(disk.moveFileTo(diskAway));

    const auto text = startAgain();
    EXPECT_FALSE(controller->hasWorkspace());
    EXPECT_FALSE(text.contains(" is missing")) << text;
    EXPECT_FALSE(text.contains("BKUPMGR->restore")) << text;
    controller.reset();
    EXPECT_TRUE(work.isSymbolicLink());
    EXPECT_EQ(work.getLinkedTarget().getFullPathName(), target);
    EXPECT_TRUE(root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*").isEmpty());
    EXPECT_TRUE(contentsOf(sub) == backup);
    EXPECT_TRUE(contentsOf(diskAway.getChildFile("qdxWork")) == workspace);

    ASSERT_TRUE(diskAway.moveFileTo(disk));
    startAgain();
    ASSERT_TRUE(controller->hasWorkspace());
    EXPECT_FALSE(controller->wasCreated());
    EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
    ASSERT_EQ(controller->closeWorkspace(), 0);
    controller.reset();
}

// A library closed cleanly, then its file 0 goes missing: the start moves
// the workspace aside and restores the backup in its place. When the open
// of that restored copy fails in the driver, the failure may pass like any
// other: the open is tried again, and when it keeps failing the copy stays
// in place and the run has no workspace. The copy is never moved aside for
// a new empty workspace, whose first backup would replace the library's.
// The next start opens the library.
TEST_F(LibraryStartTest, RestoredCopyThatFailsInTheDriverIsNeverReplacedByAnEmptyWorkspace)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const struct
    {
        const char* what;
        int failures; // opens of the restored copy's data file that fail (negative: every one)
        bool opens;
    } cases[] = {
        { "one open of the restored copy fails", 1, true },
        { "every open of the restored copy fails", -1, false },
        // The start's open and both of its tries again fail; a later open
        // would succeed, but this run has given up on the copy.
        { "the restored copy fails as often as the start tries it", 3, false },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        const uint32_t id = closedLibraryWithOneTrack();
        ASSERT_NE(id, 0u);
        const auto backup = contentsOf(sub);
        auto backupFiles = backup;
        backupFiles.erase(BackupManager::manifestName());
        // The damaged workspace fails at file 0: the first open of a data
        // file is the restored copy's.
        ASSERT_TRUE(work.getChildFile("0.qdx").deleteFile());
        failOpensOf = "1.qdx";
        failOpensLeft = t.failures;

        const auto text = startAgain();
        EXPECT_TRUE(text.contains("restoring the workspace from the backup")) << text;
        EXPECT_FALSE(controller->wasCreated()) << text;
        EXPECT_EQ(controller->hasWorkspace(), t.opens) << text;
        // Only the damaged workspace went aside; the restored copy is in place.
        EXPECT_EQ(root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*").size(), 1) << text;
        if (controller->hasWorkspace())
        {
            EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
            EXPECT_EQ(controller->closeWorkspace(), 0);
        }
        else
        {
            EXPECT_TRUE(contentsOf(work) == backupFiles);
        }
        controller.reset();
        EXPECT_TRUE(contentsOf(sub) == backup);
        EXPECT_EQ(BackupManager(root).readOpenState(), t.opens ? 0 : 1);

        controller = std::make_unique<QdxController>(workspacePath(root), false, true);
        ASSERT_TRUE(controller->hasWorkspace());
        EXPECT_FALSE(controller->wasCreated());
        EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
        ASSERT_EQ(controller->closeWorkspace(), 0);
        controller.reset();
        if (HasFatalFailure())
            return;
    }
}

namespace
{
enum class StartOutcome
{
    FromBackup,         // the backup restored in place of the folder and opened
    NewEmpty,           // a new empty workspace, as at a first start
    NewEmptyBackupKept, // a new empty workspace, the backup kept as it is for the next start
};

// Every file of `folder` (and of its subfolders) removed, the folder kept.
void emptyFolder(const juce::File& folder)
{
    for (const auto& f : folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        ASSERT_TRUE(f.isDirectory() ? f.deleteRecursively() : f.deleteFile()) << f.getFullPathName();
    ASSERT_TRUE(folder.isDirectory());
    ASSERT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 0);
}

// One byte of a file changed in place: its size stays as the backup's
// manifest lists it, its contents no longer match.
void alterOneByte(const juce::File& file)
{
    juce::MemoryBlock d;
    ASSERT_TRUE(file.loadFileAsData(d));
    ASSERT_GT(d.getSize(), 100u);
    static_cast<uint8_t*>(d.getData())[100] ^= 0xff;
    ASSERT_TRUE(file.replaceWithData(d.getData(), d.getSize()));
}
} // namespace

// A library closed cleanly (its backup equals its workspace), then its whole
// workspace folder is deleted or emptied before the next start. With a
// complete backup, the start restores it and opens it: the tracks are there,
// also after a clean close and another start, and the backup still holds
// them (a new empty workspace would have been copied over it at the close).
// Without a backup, a new empty workspace is created, as at a first start.
// A backup whose restore fails, or whose restored copy does not open, is kept
// as it is through the run (the new empty workspace never replaces it) and
// the open state stays 1, so the next start restores it again.
TEST_F(LibraryStartTest, MissingOrEmptyWorkspaceFolderIsRestoredFromTheBackup)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const struct
    {
        const char* what;
        bool backup;
        std::function<void()> loss;
        StartOutcome expected;
        int movedAside; // folders "qdxWork.*" after the start
    } cases[] = {
        { "the workspace folder deleted", true, [&] { ASSERT_TRUE(work.deleteRecursively()); },
          StartOutcome::FromBackup, 0 },
        { "the workspace folder emptied", true, [&] { emptyFolder(work); }, StartOutcome::FromBackup, 0 },
        { "the workspace folder deleted, no backup", false, [&] { ASSERT_TRUE(work.deleteRecursively()); },
          StartOutcome::NewEmpty, 0 },
        { "the workspace folder emptied, no backup", false, [&] { emptyFolder(work); }, StartOutcome::NewEmpty, 0 },
        { "the workspace folder deleted, a backup file that fails its check while restored", true,
          [&] {
              alterOneByte(sub.getChildFile("1.qdx"));
              ASSERT_TRUE(BackupManager(root).hasCompleteBackup());
              ASSERT_TRUE(work.deleteRecursively());
          },
          StartOutcome::NewEmptyBackupKept, 0 },
        { "the workspace folder emptied, a backup whose copy does not open", true,
          [&] {
              // The backup of a workspace whose file 0 lost its header.
              const auto file = work.getChildFile("0.qdx");
              juce::MemoryBlock d;
              ASSERT_TRUE(file.loadFileAsData(d));
              std::memset(d.getData(), 0x77, 8);
              ASSERT_TRUE(file.replaceWithData(d.getData(), d.getSize()));
              ASSERT_TRUE(BackupManager(root).backup());
              ASSERT_TRUE(contentsOf(sub)["0.qdx"] == d);
              emptyFolder(work);
          },
          StartOutcome::NewEmptyBackupKept, 1 },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        const uint32_t id = closedLibraryWithOneTrack();
        ASSERT_NE(id, 0u);
        if (!t.backup)
        {
            ASSERT_TRUE(sub.deleteRecursively());
        }
        t.loss();
        if (HasFatalFailure())
            return;
        const auto backup = contentsOf(sub);

        const auto text = startAgain();
        ASSERT_TRUE(controller->hasWorkspace()) << text;
        EXPECT_EQ(controller->wasCreated(), t.expected != StartOutcome::FromBackup) << text;
        EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id),
                  t.expected == StartOutcome::FromBackup ? "Kept Title" : "")
            << text;
        EXPECT_EQ(root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*").size(), t.movedAside) << text;
        EXPECT_EQ(text.contains("is restored from the backup"), t.backup) << text;
        ASSERT_EQ(controller->closeWorkspace(), 0);
        controller.reset();

        if (t.backup)
        {
            // The backup as it was: no empty workspace was copied over it.
            EXPECT_TRUE(contentsOf(sub) == backup);
        }
        EXPECT_EQ(BackupManager(root).readOpenState(), t.expected == StartOutcome::NewEmptyBackupKept ? 1 : 0);
        if (t.expected == StartOutcome::FromBackup)
        {
            // The next start opens the library as it was, and so would the
            // backup.
            controller = std::make_unique<QdxController>(workspacePath(root), false, true);
            ASSERT_TRUE(controller->hasWorkspace());
            EXPECT_FALSE(controller->wasCreated());
            EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
            ASSERT_EQ(controller->closeWorkspace(), 0);
            controller.reset();
            QdxController copy(workspacePath(snapshot(sub, "backup-" + juce::String(static_cast<int>(&t - cases)))), false, false);
            ASSERT_TRUE(copy.hasWorkspace());
            EXPECT_EQ(copy.readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
            copy.closeWorkspace();
        }
        if (HasFatalFailure())
            return;
    }
}

// A library closed cleanly, then its file 0 loses its header: the workspace
// does not open, for no reason that may pass, so it goes aside and the backup
// is restored in its place. When the backup cannot stand in for it either (a
// file of it fails its check while restored, or its restored copy does not
// open), a new empty workspace is created: the run has a library to work on,
// and what did not open is kept aside (a failed restore leaves no copy). A
// backup that could not be restored is kept as it is for the next start.
TEST_F(LibraryStartTest, BackupThatCannotReplaceADamagedWorkspaceGivesWayToANewOne)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const auto loseHeader = [](const juce::File& file) {
        juce::MemoryBlock d;
        ASSERT_TRUE(file.loadFileAsData(d));
        std::memset(d.getData(), 0x77, 8);
        ASSERT_TRUE(file.replaceWithData(d.getData(), d.getSize()));
    };
    const struct
    {
        const char* what;
        std::function<void()> damage;
        int movedAside; // folders "qdxWork.*" after the start
        bool backupKept;
    } cases[] = {
        { "the backup fails its check while restored",
          [&] {
              loseHeader(work.getChildFile("0.qdx"));
              alterOneByte(sub.getChildFile("1.qdx"));
              ASSERT_TRUE(BackupManager(root).hasCompleteBackup());
          },
          1, true },
        { "the backup's restored copy does not open",
          [&] {
              loseHeader(work.getChildFile("0.qdx"));
              ASSERT_TRUE(BackupManager(root).backup());
          },
          2, false },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        const uint32_t id = closedLibraryWithOneTrack();
        ASSERT_NE(id, 0u);
        t.damage();
        if (HasFatalFailure())
            return;
        const auto damaged = contentsOf(work);
        const auto backup = contentsOf(sub);

        const auto text = startAgain();
        EXPECT_TRUE(text.contains("restoring the workspace from the backup")) << text;
        ASSERT_TRUE(controller->hasWorkspace()) << text;
        EXPECT_TRUE(controller->wasCreated());
        EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "");
        const auto aside = root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*");
        EXPECT_EQ(aside.size(), t.movedAside) << text;
        // The damaged workspace is among them as it was.
        EXPECT_TRUE(std::any_of(aside.begin(), aside.end(),
                                [&](const juce::File& f) { return contentsOf(f) == damaged; }));
        ASSERT_EQ(controller->closeWorkspace(), 0);
        controller.reset();
        if (t.backupKept)
        {
            EXPECT_TRUE(contentsOf(sub) == backup);
            EXPECT_EQ(BackupManager(root).readOpenState(), 1);
        }
        if (HasFatalFailure())
            return;
    }
}

// The workspace folder is deleted or emptied while the library is open. The
// reopen (cchSys), a flush and the clean close that follow find no database
// in it and keep the backup of the last flush as it is (an emptied folder
// would otherwise be copied over it); the next start restores it.
TEST_F(LibraryStartTest, WorkspaceFolderLostWhileOpenKeepsTheBackupForTheNextStart)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const struct
    {
        const char* what;
        bool deleted; // else emptied
        bool reopen;  // else a flush
    } cases[] = {
        { "emptied, then a reopen", false, true },
        { "emptied, then a flush", false, false },
        { "deleted, then a reopen", true, true },
        { "deleted, then a flush", true, false },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        const uint32_t id = openNewLibraryWithOneTrack();
        ASSERT_NE(id, 0u);
        ASSERT_EQ(controller->syncCache(), 0);
        const auto backup = contentsOf(sub);
        ASSERT_TRUE(backup.count("0.qdx") == 1);
        if (t.deleted)
        {
            ASSERT_TRUE(work.deleteRecursively());
        }
        else
        {
            emptyFolder(work);
        }
        if (HasFatalFailure())
            return;

        if (t.reopen)
        {
            EXPECT_FALSE(controller->reopenWorkspace());
        }
        else
        {
            controller->syncCache();
        }
        EXPECT_TRUE(contentsOf(sub) == backup);
        closeLibrary();
        EXPECT_TRUE(contentsOf(sub) == backup);

        const auto text = startAgain();
        ASSERT_TRUE(controller->hasWorkspace()) << text;
        EXPECT_FALSE(controller->wasCreated()) << text;
        EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title") << text;
        EXPECT_TRUE(text.contains("is restored from the backup")) << text;
        ASSERT_EQ(controller->closeWorkspace(), 0);
        controller.reset();
        EXPECT_EQ(BackupManager(root).readOpenState(), 0);
        EXPECT_TRUE(contentsOf(sub) == backup);
        if (HasFatalFailure())
            return;
    }
}

// The close and open again of a library (the set-up's reopen, and any later
// one) tries an open that failed in the file driver again, as the start
// does: one failed open of a data file costs the run nothing. An open that
// keeps failing leaves the run without a workspace, and the next start opens
// the library as it was.
TEST_F(LibraryStartTest, ReopenTriesAnOpenThatFailedInTheDriverAgain)
{
    const struct
    {
        const char* what;
        int failures; // opens of a data file that fail (negative: every one)
        bool opens;
    } cases[] = {
        { "one open fails", 1, true },
        { "every open fails", -1, false },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        const uint32_t id = openNewLibraryWithOneTrack();
        ASSERT_NE(id, 0u);
        ASSERT_EQ(controller->syncCache(), 0);

        failOpensOf = "1.qdx";
        failOpensLeft = t.failures;
        EXPECT_EQ(controller->reopenWorkspace(), t.opens);
        failOpensOf.clear();
        EXPECT_EQ(controller->hasWorkspace(), t.opens);
        if (t.opens)
        {
            EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
        }
        closeLibrary();

        controller = std::make_unique<QdxController>(workspacePath(root), false, true);
        ASSERT_TRUE(controller->hasWorkspace());
        EXPECT_FALSE(controller->wasCreated());
        EXPECT_EQ(controller->readMasterText(indexName(Id::MSC_TITLE), id), "Kept Title");
        ASSERT_EQ(controller->closeWorkspace(), 0);
        controller.reset();
    }
}
