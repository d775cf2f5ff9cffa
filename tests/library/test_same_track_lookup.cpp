// The same-track look-up across two databases: the library of a session and
// a target database, both below a temporary system root (drive C). A track
// is looked for under the path it would have in the database's music folder
// and under its own path, and is the same only when its tags match.
#include <unistd.h>
#include <gtest/gtest.h>

#include "library/GlobalHelpers.h"
#include "library/QdxApplication.h"
#include "library/QdxController.h"
#include "library/QdxSessionManager.h"
#include "library/SameTrackLookup.h"
#include "table/TableViewComponent.h"
#include "tree/TreePanes.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace
{
using librarytest::ScopedEnv;

TrackTagInfo track(const juce::String& title, const juce::String& artist, const juce::String& album,
                   const juce::String& path)
{
    TrackTagInfo t;
    t.title = title;
    t.artist = artist;
    t.album = album;
    t.fullPath = path;
    return t;
}

class SameTrackLookupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("ordane-same" + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(root.createDirectory());
        env.push_back(std::make_unique<ScopedEnv>("ORDANE_SYSTEM_ROOT", root.getFullPathName()));
        env.push_back(std::make_unique<ScopedEnv>("HOME", root.getFullPathName()));
        env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", root.getChildFile(".config").getFullPathName()));

        session = std::make_unique<QdxSessionManager>(getLibraryFolderPath());
        library = session->getDatabase(QdxDatabaseKind::Library);
        ASSERT_NE(library, nullptr);

        // A target database in C:\Target\VADOZAZ2.
        ASSERT_TRUE(root.getChildFile("Target/VADOZAZ2").createDirectory());
        targetController = std::make_unique<QdxController>(
            root.getChildFile("Target/VADOZAZ2/qdxWork").getFullPathName() + "/", false, false);
        ASSERT_TRUE(targetController->hasWorkspace());
        target = std::make_unique<QdxApplication>(*targetController, QdxDatabaseKind::Target);
    }

    void TearDown() override
    {
        target.reset();
        if (targetController != nullptr)
            targetController->closeWorkspace();
        targetController.reset();
        session.reset();
        env.clear();
        root.deleteRecursively();
    }

    juce::File root;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::unique_ptr<QdxSessionManager> session;
    QdxApplication* library = nullptr;
    std::unique_ptr<QdxController> targetController;
    std::unique_ptr<QdxApplication> target;
};

// Each case registers tracks in one database under its own file number n
// (so the cases do not meet) and looks up the track "Song" by "The Rivers "
// (trailing blank), without album, at C:\m\<n> Song?.mp3. Its music path is
// <database folder>\ODJ_MUSIC\R\The Rivers\Unknown Album\<n> Song_.mp3.
TEST_F(SameTrackLookupTest, FindsTheTrackByMusicPathOrOwnPathWhenTheTagsMatch)
{
    struct Registered
    {
        const char* title;
        const char* artist;
        const char* album;
        const char* path; // "%" stands for the case's number
    };
    struct Case
    {
        const char* name;
        bool inTarget;
        bool autoBackup;
        std::vector<Registered> registered;
        int expected; // 1-based index into registered; 0 = not found
    };
    const char* musicOnTarget = "C:\\Target\\VADOZAZ2\\ODJ_MUSIC\\R\\The Rivers\\Unknown Album\\% Song_.mp3";
    const char* musicInLibrary = "C:\\VADOZAZ2\\ODJ_MUSIC\\R\\The Rivers\\Unknown Album\\% Song_.mp3";
    const char* ownPath = "C:\\m\\% Song?.mp3";

    const std::vector<Case> cases = {
        { "target: music path, same tags", true, false, { { "Song", "The Rivers", "", musicOnTarget } }, 1 },
        { "target: music path, artist and album differ in trailing blanks only",
          true, false, { { "Song", "The Rivers", " ", musicOnTarget } }, 1 },
        { "target: music path, other title", true, false, { { "Other", "The Rivers", "", musicOnTarget } }, 0 },
        { "target: title differs in case only", true, false, { { "song", "The Rivers", "", musicOnTarget } }, 0 },
        { "target: own path without drive", true, false, { { "Song", "The Rivers  ", "", ownPath } }, 1 },
        { "target: other tags at the music path, same at own path",
          true, false, { { "Other", "The Rivers", "", musicOnTarget }, { "Song", "The Rivers", "", ownPath } }, 2 },
        { "target: only in the library's music folder",
          true, true, { { "Song", "The Rivers", "", musicInLibrary } }, 0 },
        { "target: nothing registered", true, false, {}, 0 },
        { "library: own path", false, false, { { "Song", "The Rivers", "", ownPath } }, 1 },
        { "library: own path, other album", false, false, { { "Song", "The Rivers", "B", ownPath } }, 0 },
        { "library: music path, automatic backup off",
          false, false, { { "Song", "The Rivers", "", musicInLibrary } }, 0 },
        { "library: music path, automatic backup on", false, true, { { "Song", "The Rivers", "", musicInLibrary } }, 1 },
        { "library: own path, automatic backup on", false, true, { { "Song", "The Rivers", "", ownPath } }, 1 },
        { "library: music path, other artist", false, true, { { "Song", "Rivers", "", musicInLibrary } }, 0 },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++n;
        auto& db = c.inTarget ? *target : *library;
        std::vector<uint32_t> ids;
        for (const auto& r : c.registered)
        {
            const auto path = juce::String(r.path).replace("%", juce::String(n));
            ids.push_back(db.registerTrack(track(r.title, r.artist, r.album, path)));
            ASSERT_NE(ids.back(), 0u) << path;
        }
        const auto query = track("Song", "The Rivers ", "", juce::String(ownPath).replace("%", juce::String(n)));
        const int expected = c.expected == 0 ? 0 : static_cast<int>(ids[static_cast<size_t>(c.expected - 1)]);
        EXPECT_EQ(checkSamekeyOfQdx(query, db, c.autoBackup), expected);
    }
}

// The look-up the program makes reads the automatic-backup switch of the
// main window's track table: with it on, a track filed in the library's
// music folder is the same track as the one looked for; with it off, only
// the track's own path counts.
TEST_F(SameTrackLookupTest, ProgramLookUpFollowsTheTrackTablesAutomaticBackup)
{
    const auto filed = library->registerTrack(
        track("Song", "The Rivers", "", "C:\\VADOZAZ2\\ODJ_MUSIC\\R\\The Rivers\\Unknown Album\\1 Song_.mp3"));
    ASSERT_NE(filed, 0u);
    const auto query = track("Song", "The Rivers ", "", "C:\\m\\1 Song?.mp3");
    auto* table = getTrackTable();
    ASSERT_NE(table, nullptr);
    for (const bool on : { true, false })
    {
        table->setAutoBackup(on);
        EXPECT_EQ(checkSamekeyOfQdx(query, *library), on ? static_cast<int>(filed) : 0) << "automatic backup " << on;
    }
}

TEST_F(SameTrackLookupTest, ByIdLooksForALibraryTrackOnTheTarget)
{
    const auto inLibrary = library->registerTrack(track("Help", "The Rivers ", "", "C:\\m\\01 Help?.mp3"));
    const auto onlyInLibrary = library->registerTrack(track("Alone", "Nobody", "", "C:\\m\\alone.mp3"));
    ASSERT_NE(inLibrary, 0u);
    ASSERT_NE(onlyInLibrary, 0u);
    const auto onTarget = target->registerTrack(
        track("Help", "The Rivers", "", "C:\\Target\\VADOZAZ2\\ODJ_MUSIC\\R\\The Rivers\\Unknown Album\\01 Help_.mp3"));
    ASSERT_NE(onTarget, 0u);

    EXPECT_EQ(checkSamekeyById(*library, *target, static_cast<int>(inLibrary)), static_cast<int>(onTarget));
    EXPECT_EQ(checkSamekeyById(*library, *target, static_cast<int>(onlyInLibrary)), 0);
    EXPECT_EQ(checkSamekeyById(*library, *target, 0), 0);
    EXPECT_EQ(checkSamekeyById(*library, *target, 999), 0);
    // And back: the target's track, read with the target's drive in front,
    // is in the library under its own path only when the tags match: the
    // library holds it at C:\m, not in the target's music folder.
    EXPECT_EQ(checkSamekeyById(*target, *library, static_cast<int>(onTarget)), 0);
}
} // namespace
