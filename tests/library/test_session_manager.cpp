// The session manager over a real library folder below a temporary system
// root: the first start on an empty root, a clean stop and a restart (work
// databases recreated empty, the library kept, the open state), an unclean
// end of a run in a child process killed after a flush, the databases by
// kind, and the two file drivers it registers.
#include <gtest/gtest.h>

#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSchema.h"
#include "library/QdxSessionManager.h"
#include "qdx.h"
#include "tree/TreePanes.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using librarytest::ScopedEnv;

TrackTagInfo makeTrack(const juce::String& title, const juce::String& path)
{
    TrackTagInfo t;
    t.title = title;
    t.artist = "Artist";
    t.album = "Album";
    t.fullPath = path;
    return t;
}

const QdxDatabaseKind kHeldKinds[] = {
    QdxDatabaseKind::Library,         QdxDatabaseKind::ITunesWork, QdxDatabaseKind::MassStorageWork,
    QdxDatabaseKind::HotListWork,     QdxDatabaseKind::SeratoWork,
};

class SessionManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("ordane-session" + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(root.createDirectory());
        env.emplace_back(std::make_unique<ScopedEnv>("ORDANE_SYSTEM_ROOT", root.getFullPathName()));
        env.emplace_back(std::make_unique<ScopedEnv>("HOME", root.getFullPathName()));
        env.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", root.getChildFile(".config").getFullPathName()));
        library = root.getChildFile("VADOZAZ2");
    }

    void TearDown() override
    {
        env.clear();
        root.deleteRecursively();
    }

    std::unique_ptr<QdxSessionManager> start() { return std::make_unique<QdxSessionManager>(getLibraryFolderPath()); }

    int32_t openState() const
    {
        juce::MemoryBlock data;
        if (! library.getChildFile("info.ordbk").loadFileAsData(data) || data.getSize() < 4)
            return -1;
        return static_cast<int32_t>(juce::ByteOrder::littleEndianInt(data.getData()));
    }

    // The names of the schema's indexes that the database really holds.
    static int countSchemaIndexes(QdxApplication& app)
    {
        int count = 0;
        for (const auto& index : schemaIndexes(app.getKind()))
            count += app.getController().indexExists(index.name) ? 1 : 0;
        return count;
    }

    juce::File workFolder(QdxDatabaseKind kind) const { return library.getChildFile(workspaceFolderName(kind)); }

    juce::File root;
    juce::File library;
    std::vector<std::unique_ptr<ScopedEnv>> env;
};

//==============================================================================
TEST_F(SessionManagerTest, FirstStartOnAnEmptyRootMakesTheLibraryFolderAndEveryDatabase)
{
    ASSERT_FALSE(library.exists());
    auto session = start();

    EXPECT_TRUE(library.isDirectory());
    EXPECT_EQ(session->getLibraryFolder(), library.getFullPathName() + "/");
    EXPECT_EQ(openState(), 1) << "the library is marked open while the session runs";
    // The schema set-up settles the new indexes by a reopen, which leaves a
    // first backup copy of the library.
    EXPECT_TRUE(library.getChildFile("qdxSub").isDirectory());

    for (auto kind : kHeldKinds)
    {
        SCOPED_TRACE(workspaceFolderName(kind));
        auto* app = session->getDatabase(kind);
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(app->getKind(), kind);
        EXPECT_TRUE(app->getController().hasWorkspace());
        EXPECT_FALSE(app->getController().isNetwork());
        EXPECT_EQ(app->getController().hasBackup(), kind == QdxDatabaseKind::Library);
        EXPECT_TRUE(workFolder(kind).isDirectory());
        EXPECT_EQ(schemaIndexes(kind).size(), 49u);
        EXPECT_EQ(countSchemaIndexes(*app), 49);
        EXPECT_EQ(app->getTrackCount(), 0);
    }
}

TEST_F(SessionManagerTest, RestartKeepsTheLibraryAndRecreatesTheWorkDatabasesEmpty)
{
    uint32_t libraryId = 0;
    {
        auto session = start();
        libraryId = session->getDatabase(QdxDatabaseKind::Library)->registerTrack(makeTrack("Kept", "C:\\Music\\kept.mp3"));
        ASSERT_NE(libraryId, 0u);
        for (auto kind : QdxSessionManager::workKinds())
            ASSERT_NE(session->getDatabase(kind)->registerTrack(makeTrack("Work", "C:\\Music\\work.mp3"), 7), 0u)
                << workspaceFolderName(kind);
    }

    // After a clean stop: the library, its backup and the open state 0, and
    // no work database.
    EXPECT_EQ(openState(), 0);
    juce::StringArray names;
    for (const auto& f : library.findChildFiles(juce::File::findFilesAndDirectories, false))
        names.add(f.getFileName());
    names.sort(false);
    EXPECT_EQ(names.joinIntoString(","), "info.ordbk,qdxSub,qdxWork");

    auto session = start();
    EXPECT_EQ(openState(), 1);
    auto* lib = session->getDatabase(QdxDatabaseKind::Library);
    EXPECT_TRUE(lib->trackExists(libraryId));
    EXPECT_EQ(lib->findTrackIdByPath("C:\\Music\\kept.mp3"), libraryId);
    EXPECT_EQ(lib->getTrackRecord(libraryId).title, "Kept");
    EXPECT_EQ(countSchemaIndexes(*lib), 49);
    for (auto kind : QdxSessionManager::workKinds())
    {
        SCOPED_TRACE(workspaceFolderName(kind));
        auto* work = session->getDatabase(kind);
        EXPECT_EQ(work->getTrackCount(), 0);
        EXPECT_EQ(work->findTrackIdByPath("C:\\Music\\work.mp3"), 0u);
        EXPECT_EQ(countSchemaIndexes(*work), 49);
    }
}

// A run that ends without the teardown (killed after a flush) leaves the
// open state 1; the next start puts the backup of that flush back over the
// workspace, so a track written to the workspace after the flush is gone,
// and the work databases the run left behind are deleted and made anew.
TEST_F(SessionManagerTest, UncleanEndRestoresTheLibraryFromTheLastFlush)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        auto* session = new QdxSessionManager(getLibraryFolderPath());
        auto* lib = session->getDatabase(QdxDatabaseKind::Library);
        auto* tunes = session->getDatabase(QdxDatabaseKind::ITunesWork);
        if (lib == nullptr || tunes == nullptr)
            ::_exit(2);
        if (lib->registerTrack(makeTrack("Flushed", "C:\\Music\\flushed.mp3")) == 0)
            ::_exit(3);
        lib->synCch(); // flush + backup copy
        if (lib->getController().getLastResult() != 0)
            ::_exit(4);
        if (tunes->registerTrack(makeTrack("Work", "C:\\Music\\work.mp3"), 9) == 0
            || tunes->getController().syncCache() != 0)
            ::_exit(5);
        // A track that reaches the workspace's files but no backup: closing
        // the workspace writes it out without copying it.
        if (lib->registerTrack(makeTrack("After", "C:\\Music\\after.mp3")) == 0)
            ::_exit(6);
        if (lib->getController().closeWorkspace() != 0)
            ::_exit(7);
        ::raise(SIGKILL);
        ::_exit(8);
    }

    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(openState(), 1);
    ASSERT_TRUE(workFolder(QdxDatabaseKind::ITunesWork).isDirectory());
    ASSERT_TRUE(workFolder(QdxDatabaseKind::ITunesWork).getChildFile("left.txt").replaceWithText("x"));

    auto session = start();
    auto* lib = session->getDatabase(QdxDatabaseKind::Library);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(lib->findTrackIdByPath("C:\\Music\\flushed.mp3"), 0u);
    EXPECT_EQ(lib->findTrackIdByPath("C:\\Music\\after.mp3"), 0u) << "the workspace was not restored";
    EXPECT_EQ(lib->getTrackCount(), 1);
    EXPECT_EQ(countSchemaIndexes(*lib), 49);
    auto* tunes = session->getDatabase(QdxDatabaseKind::ITunesWork);
    EXPECT_EQ(tunes->getTrackCount(), 0);
    EXPECT_EQ(tunes->findTrackIdByPath("C:\\Music\\work.mp3"), 0u);
    EXPECT_FALSE(workFolder(QdxDatabaseKind::ITunesWork).getChildFile("left.txt").exists());
    EXPECT_EQ(openState(), 1);

    // The restored library closes cleanly again.
    session.reset();
    EXPECT_EQ(openState(), 0);
}

TEST_F(SessionManagerTest, GetDatabaseGivesTheFiveHeldKindsAndNothingElse)
{
    auto session = start();
    std::set<QdxApplication*> seen;
    const struct
    {
        int kind;
        bool held;
    } cases[] = { { 0, true }, { 1, false }, { 2, true }, { 3, true }, { 4, true }, { 5, true }, { 6, false }, { -1, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.kind);
        auto* app = session->getDatabase(static_cast<QdxDatabaseKind>(c.kind));
        EXPECT_EQ(app != nullptr, c.held);
        if (app == nullptr)
            continue;
        EXPECT_EQ(static_cast<int>(app->getKind()), c.kind);
        EXPECT_TRUE(seen.insert(app).second) << "one object per kind";
        EXPECT_EQ(app->getController().getPath(),
                  library.getChildFile(workspaceFolderName(app->getKind())).getFullPathName() + "/");
    }
}

// Without a library folder (no system root) no database is made, and above
// all nothing in the folder the program was started in.
TEST_F(SessionManagerTest, NoLibraryFolderMakesNoDatabaseButRegistersTheDrivers)
{
    const auto saved = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE(root.setAsCurrentWorkingDirectory());
    {
        QdxSessionManager session({});
        for (auto kind : kHeldKinds)
            EXPECT_EQ(session.getDatabase(kind), nullptr);
        EXPECT_TRUE(session.getLibraryFolder().isEmpty());
        // The file drivers are registered all the same, for the target and
        // player databases opened elsewhere: an unknown driver name is refused
        // as unknown, not for want of any driver.
        unsigned char major = 0, minor = 0, patch = 0;
        EXPECT_EQ(qdx_get_ver("/nonexistent/", "fio_x", &major, &minor, &patch), -1);
        EXPECT_EQ(qdx_get_err(), 110003);
    }
    unsigned char major = 0, minor = 0, patch = 0;
    EXPECT_EQ(qdx_get_ver("/nonexistent/", "fio_x", &major, &minor, &patch), -1);
    EXPECT_EQ(qdx_get_err(), 110002);
    saved.setAsCurrentWorkingDirectory();
    EXPECT_EQ(root.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 0);
}

TEST_F(SessionManagerTest, RegistersBothFileDriversForItsLifetime)
{
    const auto workspace = (library.getChildFile("qdxWork").getFullPathName() + "/").toStdString();
    unsigned char major = 0, minor = 0, patch = 0;
    {
        auto session = start();

        // "fio" reaches the library's files.
        ASSERT_EQ(qdx_get_ver(workspace.c_str(), "fio", &major, &minor, &patch), 0);
        unsigned char ownMajor = 0, ownMinor = 0, ownPatch = 0;
        ASSERT_EQ(qdx_get_ver(nullptr, nullptr, &ownMajor, &ownMinor, &ownPatch), 0);
        EXPECT_EQ(std::make_tuple(major, minor, patch), std::make_tuple(ownMajor, ownMinor, ownPatch));

        // "fio_n" is known to the library; its functions cannot reach a
        // player yet, so the same files cannot be read through it.
        EXPECT_EQ(qdx_get_ver(workspace.c_str(), "fio_n", &major, &minor, &patch), -1);
        EXPECT_NE(qdx_get_err(), 110002);
        EXPECT_NE(qdx_get_err(), 110003);
        // A name never registered is refused as unknown.
        EXPECT_EQ(qdx_get_ver(workspace.c_str(), "fio_x", &major, &minor, &patch), -1);
        EXPECT_EQ(qdx_get_err(), 110003);

        // A database on a player opens through "fio_n" and is never created.
        const auto playerPath = root.getChildFile("P1").getChildFile("qdxWork").getFullPathName() + "/";
        QdxController player(playerPath, true, false);
        EXPECT_FALSE(player.hasWorkspace());
        EXPECT_FALSE(root.getChildFile("P1").exists());
    }
    // Unregistered at the end of the session.
    EXPECT_EQ(qdx_get_ver(workspace.c_str(), "fio", &major, &minor, &patch), -1);
    EXPECT_EQ(qdx_get_err(), 110002);
}
} // namespace
