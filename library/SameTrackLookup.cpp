#include "library/SameTrackLookup.h"

#include "library/GlobalHelpers.h"
#include "library/QdxApplication.h"
#include "platform/DebugOutput.h"
#include "platform/WindowsPaths.h"
#include "table/TableViewComponent.h"

namespace
{
// The database folder as a Windows path ending with "\", the root that the
// music-folder paths are built on. A folder of this system ("/…") is turned
// into its Windows form through the path codec; a folder that no drive holds
// has none and is used as it is.
juce::String databaseRoot(const QdxApplication& database)
{
    auto root = database.getDatabasePath();
    if (root.startsWithChar('/'))
    {
        const auto windows = ordane::platform::toWindowsPath(juce::File(root));
        if (windows.isNotEmpty())
            root = windows;
    }
    if (! root.endsWithChar('\\'))
        root << '\\';
    return root;
}

bool isAutoBackupOn()
{
    auto* table = getTrackTable();
    return table != nullptr && table->isAutoBackupOn();
}
} // namespace

int checkSamekeyOfQdx(const TrackTagInfo& track, QdxApplication& database)
{
    return checkSamekeyOfQdx(track, database, isAutoBackupOn());
}

int checkSamekeyOfQdx(const TrackTagInfo& track, QdxApplication& database, bool autoBackupOn)
{
    const bool target = database.getKind() == QdxDatabaseKind::Target;

    // First key: where the track would lie in the database's music folder.
    // Both branches build on the folder with its separator, so that the
    // music folder is a child of it rather than a name glued onto it.
    TrackTagInfo key(track);
    if (target)
        key = withTargetMusicPath(databaseRoot(database), track);
    else if (autoBackupOn)
        key.fullPath = buildTargetMusicPath(databaseRoot(database), track);

    auto id = database.findSameTrack(key);

    // Second key: the track's own path.
    if (id == 0)
    {
        TrackTagInfo second(track);
        second.fullPath = target ? pathWithoutDrive(track.fullPath) : track.fullPath;
        id = database.findSameTrack(second);
    }

    if (id == 0)
    {
        ordane::platform::writeDebugOutput("checkSamekeyOfQdx - no same key");
        return 0;
    }

    const auto registered = database.getTrackRecord(id);
    if (hasSameTags(registered, track))
    {
        ordane::platform::writeDebugOutput("checkSamekeyOfQdx - found same key");
        return static_cast<int>(id);
    }
    ordane::platform::writeDebugOutput("checkSamekeyOfQdx - found same key but tag is deffrence");
    return 0;
}

int checkSamekeyById(QdxApplication& source, QdxApplication& destination, int id)
{
    if (id <= 0)
        return 0;
    return checkSamekeyOfQdx(source.getTrackRecord(static_cast<uint32_t>(id)), destination);
}
