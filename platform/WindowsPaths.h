#pragma once
// Windows-style paths on Linux.
//
// Stored formats and network peers carry paths as Windows writes them: a
// drive letter, "\" separators ("E:\VADOZAZ2\a.mp3"), paths relative to a
// drive ("VADOZAZ2\a.mp3", "\VADOZAZ2\a.mp3") and export names of the file
// sharing ("/E/VADOZAZ2"). Inside the program a path is a juce::File. This
// codec converts between the two.
//
// The mapping
// - A "drive" is a folder that stands for the root of a Windows drive:
//     C:  the system root folder (systemRootFolder(): ORDANE_SYSTEM_ROOT, or
//         the user's home folder);
//     D: to Z:  the mount points of mounted removable volumes (USB sticks,
//         card readers), read from /proc/self/mountinfo.
// - The drive of a path is the deepest of these folders that holds it (so a
//   volume mounted inside the home folder is its own drive, and a system
//   root inside a removable volume is still C). A path under none of them
//   (e.g. /opt or /tmp when neither is a drive) has no drive: it has no
//   Windows form and the conversions give an empty text.
// - Letters of removable volumes are given out in a stable order for the
//   run: a mount point keeps its letter for the whole run, also while it is
//   unmounted, so a path text written earlier in the run still means the same
//   folder. Volumes seen for the first time together get letters in the order
//   of their mount point texts, each the lowest letter from D that no mount
//   point seen before holds; once all 23 are taken, a new volume takes over
//   the lowest letter whose mount point is no longer mounted (none free:
//   the volume gets no letter).
// - Drive letters in Windows texts are read without regard to case ("e:\" is
//   drive E); file names keep their case and compare case-sensitively, as
//   Linux does.
// - Separators: "\" and "/" both separate elements when reading a Windows
//   text; "." elements are dropped and ".." goes one folder up but never
//   above the drive's root, so no Windows text leads outside its drive. A
//   name that holds a "\" has no Windows form (it would read back as two
//   names), nor has a UNC path ("\\server\share") a folder. A path without
//   its drive whose first name has ":" as its second character ("a:b\c")
//   reads as a drive letter, as it would on Windows.
//
// Thread safety: a DriveMap may be used from any thread.
#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <vector>

namespace ordane::platform
{
//==============================================================================
// The mount table.

// One line of /proc/self/mountinfo, with the escapes of the kernel ("\040"
// for a blank, "\011" tab, "\012" line feed, "\134" backslash) undone.
struct MountEntry
{
    int mountId = 0;
    int parentId = 0;
    juce::String device;     // "major:minor" of the block device
    juce::String root;       // the folder of the file system mounted here
    juce::String mountPoint; // where it is mounted
    juce::String fsType;
    juce::String source;     // e.g. "/dev/sdb1"
};

// Undoes the octal escapes ("\" followed by three octal digits) of one field
// of the mount table; other text is kept as it is. The bytes are read as
// UTF-8.
juce::String unescapeMountField(const juce::String& field);

// Every well-formed line of a mount table text in the format of
// /proc/self/mountinfo, in table order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(const juce::String& text);

// The text of /proc/self/mountinfo (empty when it cannot be read).
juce::String readSystemMountInfo();

// Whether the block device "major:minor" is a removable volume, judged from a
// folder laid out like /sys/dev/block: the device (or, for a partition, the
// disk that holds it) says removable = 1, or it hangs below a USB device.
// False for devices the folder does not know (tmpfs, network file systems).
bool isRemovableBlockDevice(const juce::File& sysDevBlockFolder, const juce::String& majorMinor);

// isRemovableBlockDevice over /sys/dev/block for the entry's device.
bool isRemovableMount(const MountEntry& entry);

//==============================================================================
// One drive of the map.
struct Drive
{
    juce::juce_wchar letter = 0; // 'C' to 'Z'
    juce::File root;             // the folder that stands for its root
};

// The drive letter map and the path codec.
class DriveMap
{
public:
    using MountTableSource = std::function<juce::String()>;
    using RemovableTest = std::function<bool(const MountEntry&)>;
    using SystemRootSource = std::function<juce::File()>;

    // Every source may be replaced for tests. The mount table is read at
    // construction and by refresh(); with a maximum age above 0 a look-up
    // also re-reads it when it is older than that (the process-wide map uses
    // this, so volumes mounted since are seen without anyone calling refresh).
    DriveMap(MountTableSource mountTable, RemovableTest isRemovable, SystemRootSource systemRoot,
             int maxTableAgeMs = 0);

    // The process-wide map over /proc/self/mountinfo, /sys/dev/block and
    // systemRootFolder(); its table is at most one second old.
    static DriveMap& getInstance();

    // Re-reads the mount table and gives letters to volumes seen for the
    // first time.
    void refresh();

    // C, then every mounted removable volume with a letter, in letter order.
    std::vector<Drive> getDrives();

    // The letter of the drive that holds the file; 0 when none does.
    juce::juce_wchar getDriveLetter(const juce::File& file);
    // The root folder of the drive that holds the file; juce::File() when
    // none does.
    juce::File getDriveRoot(const juce::File& file);
    // The root folder of a drive letter (either case); juce::File() when no
    // mounted volume has it.
    juce::File getDriveRootOfLetter(juce::juce_wchar letter);

    // "E:\VADOZAZ2\a.mp3" for a file; "E:\" for a drive's root; empty when
    // no drive holds the file or a name in its path holds a "\".
    juce::String toWindowsPath(const juce::File& file);
    // The Windows path without its drive: "VADOZAZ2\a.mp3"; empty for a
    // drive's root and where toWindowsPath is empty.
    juce::String toPathWithoutDrive(const juce::File& file);

    // The file of a Windows path text. "X:\…" (or "X:" alone) is on drive X;
    // a text without a letter ("VADOZAZ2\a.mp3" or "\VADOZAZ2\a.mp3") lies
    // below the root of the drive that holds relativeTo. juce::File() for an empty text, a
    // letter no mounted volume has, a text without a letter and no drive
    // holding relativeTo, and UNC paths.
    juce::File fromWindowsPath(const juce::String& path, const juce::File& relativeTo = {});

    // The export name of a folder: "/" letter, then its Windows path without
    // the drive with "/" separators: "/C/VADOZAZ2"; "/C" for a drive's root.
    // Empty where toWindowsPath is empty.
    juce::String toExportName(const juce::File& folder);
    // The folder of an export name ("/E/VADOZAZ2", "/e/VADOZAZ2/", "/E");
    // juce::File() when it does not start with "/" and a letter followed by
    // "/" or nothing, or no mounted volume has the letter.
    juce::File fromExportName(const juce::String& exportName);

private:
    struct Known
    {
        juce::juce_wchar letter = 0;
        bool mounted = false;
    };

    void refreshLocked();
    void refreshIfOldLocked();
    std::vector<Drive> drivesLocked();
    bool findDriveLocked(const juce::File& file, Drive& drive);
    juce::File rootOfLetterLocked(juce::juce_wchar letter);
    juce::juce_wchar takeFreeLetterLocked();

    MountTableSource mountTable;
    RemovableTest isRemovable;
    SystemRootSource systemRoot;
    int maxTableAgeMs;
    juce::uint32 lastReadMs = 0;

    juce::CriticalSection lock;
    std::map<juce::String, Known> known; // by mount point, for the whole run

    JUCE_DECLARE_NON_COPYABLE(DriveMap)
};

//==============================================================================
// Shorthands through DriveMap::getInstance().
juce::String toWindowsPath(const juce::File& file);
juce::File fromWindowsPath(const juce::String& path, const juce::File& relativeTo = {});
juce::juce_wchar getDriveLetter(const juce::File& file);
juce::File getDriveRoot(const juce::File& file);

// A path text as the program meets it: an absolute Linux path (starting with
// "/") is taken as it is, anything else is read as a Windows path.
juce::File fileFromPathText(const juce::String& path);
} // namespace ordane::platform
