// Opening the library as the program does (a local controller with the
// backup flag, then the database object whose set-up checks the schema):
// a set-up that had to repair the schema leaves the repair in the workspace
// files and in the backup before the first read, so that a crash right after
// the open loses nothing of it; a set-up that found a complete schema writes
// nothing and keeps the backup as it is.
#include <gtest/gtest.h>

#include "kelta.h"
#include "library/BackupManager.h"
#include "library/QdxApplication.h"
#include "ApplicationTestSupport.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"

#include <juce_core/juce_core.h>

#include <unistd.h>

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
