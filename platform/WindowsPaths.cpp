/*
 * Converts paths between Linux files and Windows-style texts by way of a table that ties drive
 * letters to folders. The mount table text is parsed into entries, a sysfs check picks out the
 * removable ones, and refreshLocked records their letters in `known`. Look-ups build the present
 * drive list from `known` and the system root, choose a drive, then take apart or join the names
 * below its root. Public look-ups of DriveMap take the lock, re-read an outdated table and only
 * then call the methods ending in Locked, which expect the lock to be held already.
 */
#include "platform/WindowsPaths.h"

#include "platform/SystemPaths.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace ordane::platform
{
namespace
{
constexpr juce::juce_wchar kSystemLetter = 'C';
// D to Z are the 23 letters open to mount points. C stays out of this range, so a volume can't
// collide with the system root.
constexpr juce::juce_wchar kFirstRemovableLetter = 'D';
constexpr juce::juce_wchar kLastLetter = 'Z';

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Works in one pass over the bytes and doesn't scan its output again, so an escaped backslash
// followed by digits stays text. For "\040" the digits give (0 << 6) | (4 << 3) | 0 = 32, a blank.
std::string unescapeBytes(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i)
    {
        // "\ooo" with a value that fits one byte (the first digit 0 to 3).
        if (in[i] == '\\' && i + 3 < in.size() && isOctalDigit(in[i + 1]) && in[i + 1] <= '3' && isOctalDigit(in[i + 2]) && isOctalDigit(in[i + 3]))
        {
            out.push_back(static_cast<char>(((in[i + 1] - '0') << 6) | ((in[i + 2] - '0') << 3) | (in[i + 3] - '0')));
            // Together with the loop's own step this passes all four bytes of the escape.
            i += 3;
        }
        else
        {
            out.push_back(in[i]);
        }
    }
    return out;
}

// Takes whole fields, since a character of several UTF-8 bytes may arrive as several escapes and
// can only be decoded once they are together.
juce::String fromBytes(const std::string& bytes)
{
    return juce::String::fromUTF8(bytes.data(), static_cast<int>(bytes.size()));
}

bool parseInt(std::string_view text, int& value)
{
    if (text.empty())
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12x" stops at the x and fails, as does a number too large
    // for an int.
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "major:minor" with decimal numbers only (it becomes a file name below the
// sysfs folder, so nothing else may pass).
bool isDeviceNumber(const juce::String& text)
{
    const int colon = text.indexOfChar(':');
    // Covers a missing colon (-1), an empty major part and an empty minor part.
    if (colon <= 0 || colon == text.length() - 1)
        return false;
    return text.substring(0, colon).containsOnly("0123456789")
           && text.substring(colon + 1).containsOnly("0123456789");
}

bool readsOne(const juce::File& flagFile)
{
    // The text is trimmed because sysfs ends its values with a line feed. A missing flag file
    // counts as not set.
    return flagFile.existsAsFile() && flagFile.loadFileAsString().trim() == "1";
}

bool isUsbControllerName(const juce::String& name)
{
    return name.startsWith("usb") && name.length() > 3 && name.substring(3).containsOnly("0123456789");
}

// The root counts as held by itself, so a drive's root folder has a drive too.
bool holds(const juce::File& root, const juce::File& file)
{
    return file == root || file.isAChildOf(root);
}

// The names below root on the way to file (file must lie within root).
juce::StringArray namesBelow(const juce::File& root, const juce::File& file)
{
    const auto rootPath = root.getFullPathName();
    auto rest = file.getFullPathName().substring(rootPath.length());
    juce::StringArray names;
    names.addTokens(rest, "/", {});
    // Below "/media/x" the rest starts with "/", below "/" it doesn't. Dropping the empty names
    // makes both cases come out alike.
    names.removeEmptyStrings();
    return names;
}

// Applies the names of a Windows text to a drive's root: "\" and "/"
// separate, "." is dropped, ".." goes up but not above the root.
juce::File resolveBelow(const juce::File& root, const juce::String& rest)
{
    juce::StringArray parts;
    parts.addTokens(rest, "\\/", {});
    juce::StringArray names;
    for (const auto& part : parts)
    {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
        {
            // With nothing left to remove, ".." is simply dropped: "a\..\..\b" gives "b" directly
            // below the root. This works on the text alone and doesn't consult the disk.
            if (! names.isEmpty())
                names.remove(names.size() - 1);
            continue;
        }
        names.add(part);
    }
    if (names.isEmpty())
        return root;
    return fileBelow(root, names.joinIntoString("/"));
}

juce::juce_wchar upperLetter(juce::juce_wchar c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z')
        return c;
    // Zero marks a character that isn't an ASCII letter. No drive has letter 0, so a look-up with
    // it finds nothing.
    return 0;
}
} // namespace

//==============================================================================
juce::String unescapeMountField(const juce::String& field)
{
    return fromBytes(unescapeBytes(field.toStdString()));
}

std::vector<MountEntry> parseMountInfo(const juce::String& text)
{
    std::vector<MountEntry> entries;
    const std::string bytes = text.toStdString();
    size_t lineStart = 0;
    while (lineStart < bytes.size())
    {
        size_t lineEnd = bytes.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = bytes.size();
        const std::string_view line(bytes.data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        // The line is split while blanks inside names are still written as "\040". Undoing the
        // escapes first would break such a name into two fields and shift those after it.
        std::vector<std::string_view> fields;
        size_t pos = 0;
        while (pos <= line.size())
        {
            size_t next = line.find(' ', pos);
            if (next == std::string_view::npos)
                next = line.size();
            if (next > pos)
                fields.push_back(line.substr(pos, next - pos));
            pos = next + 1;
        }

        // id parent major:minor root mount-point options [optional…] - type source super-options
        if (fields.size() < 8)
            continue;
        // Six fixed fields come first, so the search for "-" starts at index 6 and passes over
        // however many optional fields there are. At least the type must follow it; a missing
        // source stays empty.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (separator + 1 >= fields.size())
            continue;

        MountEntry entry;
        if (! parseInt(fields[0], entry.mountId) || ! parseInt(fields[1], entry.parentId))
            continue;
        entry.device = fromBytes(std::string(fields[2]));
        entry.root = fromBytes(unescapeBytes(fields[3]));
        entry.mountPoint = fromBytes(unescapeBytes(fields[4]));
        entry.fsType = fromBytes(unescapeBytes(fields[separator + 1]));
        if (separator + 2 < fields.size())
            entry.source = fromBytes(unescapeBytes(fields[separator + 2]));
        // On Linux isAbsolutePath also accepts a text starting with "~", hence the second test for
        // "/".
        if (! juce::File::isAbsolutePath(entry.mountPoint) || ! entry.mountPoint.startsWithChar('/'))
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

juce::String readSystemMountInfo()
{
    // A proc file reports size 0, so it is read as a stream to its end.
    juce::FileInputStream in(juce::File("/proc/self/mountinfo"));
    if (! in.openedOk())
        return {};
    juce::MemoryBlock data;
    in.readIntoMemoryBlock(data);
    return juce::String::fromUTF8(static_cast<const char*>(data.getData()), static_cast<int>(data.getSize()));
}

bool isRemovableBlockDevice(const juce::File& sysDevBlockFolder, const juce::String& majorMinor)
{
    if (! isDeviceNumber(majorMinor))
        return false;
    std::error_code error;
    // The entry in the sysfs folder is a link into the device tree. Only the resolved path shows
    // the controllers above the device and has the disk as a partition's parent. An unknown device
    // fails here and counts as not removable.
    const auto real = std::filesystem::canonical(
        std::filesystem::path(sysDevBlockFolder.getChildFile(majorMinor).getFullPathName().toStdString()), error);
    if (error)
        return false;
    const juce::File device(juce::String(real.string()));

    juce::StringArray names;
    names.addTokens(device.getFullPathName(), "/", {});
    // A name such as "usb1" anywhere on the path is enough, whatever the removable flag says.
    for (const auto& name : names)
        if (isUsbControllerName(name))
            return true;

    if (readsOne(device.getChildFile("removable")))
        return true;
    // A partition's removable flag lies with the disk that holds it.
    return device.getChildFile("partition").existsAsFile()
           && readsOne(device.getParentDirectory().getChildFile("removable"));
}

bool isRemovableMount(const MountEntry& entry)
{
    return isRemovableBlockDevice(juce::File("/sys/dev/block"), entry.device);
}

//==============================================================================
DriveMap::DriveMap(MountTableSource mountTableIn, RemovableTest isRemovableIn, SystemRootSource systemRootIn,
                   int maxTableAgeMsIn)
    : mountTable(std::move(mountTableIn)),
      isRemovable(std::move(isRemovableIn)),
      systemRoot(std::move(systemRootIn)),
      maxTableAgeMs(maxTableAgeMsIn)
{
    // The table is read here so that the first look-up already finds the volumes. The sources run
    // while the lock is held, so a slow one holds up other threads.
    const juce::ScopedLock sl(lock);
    refreshLocked();
}

DriveMap& DriveMap::getInstance()
{
    // Built on the first call, which therefore reads the mount table; C++ makes this
    // initialisation happen once even with several threads.
    static DriveMap instance(readSystemMountInfo, isRemovableMount, systemRootFolder, 1000);
    return instance;
}

void DriveMap::refresh()
{
    const juce::ScopedLock sl(lock);
    refreshLocked();
}

void DriveMap::refreshIfOldLocked()
{
    // The unsigned subtraction stays right when the millisecond counter wraps round to 0. With a
    // limit of 1000, a table read at 5000 is kept at 6000 and read again at 6001.
    if (maxTableAgeMs > 0 && juce::Time::getMillisecondCounter() - lastReadMs > static_cast<juce::uint32>(maxTableAgeMs))
        refreshLocked();
}

void DriveMap::refreshLocked()
{
    lastReadMs = juce::Time::getMillisecondCounter();
    // `visible` below points into this vector, so it must stay unchanged until the removable tests
    // are done.
    const auto entries = mountTable ? parseMountInfo(mountTable()) : std::vector<MountEntry>();

    // A later mount on the same point hides the earlier one.
    std::map<juce::String, const MountEntry*> visible;
    for (const auto& entry : entries)
        visible[juce::File(entry.mountPoint).getFullPathName()] = &entry;

    std::set<juce::String> removableNow; // in the order of the mount point texts
    for (const auto& [mountPoint, entry] : visible)
        if (isRemovable && isRemovable(*entry))
            removableNow.insert(mountPoint);

    // Must run before letters are given out, because takeFreeLetterLocked may take the letter of
    // an entry that isn't marked as mounted. Entries of vanished volumes stay, which keeps their
    // letters reserved.
    for (auto& [mountPoint, state] : known)
        state.mounted = removableNow.count(mountPoint) != 0;

    // Walks removableNow rather than `known`, as takeFreeLetterLocked may erase from `known`. On a
    // first read "/media/a" gets D and "/media/b" gets E.
    for (const auto& mountPoint : removableNow)
    {
        if (known.count(mountPoint) != 0)
            continue;
        const auto letter = takeFreeLetterLocked();
        if (letter == 0)
            continue; // no letter left; tried again at the next refresh
        known[mountPoint] = Known { letter, true };
    }
}

// Returns a letter without reserving it: the caller must enter it in `known` before asking again,
// or the same one comes back.
juce::juce_wchar DriveMap::takeFreeLetterLocked()
{
    for (auto letter = kFirstRemovableLetter; letter <= kLastLetter; ++letter)
    {
        const bool taken = std::any_of(known.begin(), known.end(),
                                       [letter](const auto& item) { return item.second.letter == letter; });
        if (! taken)
            return letter;
    }
    // Every letter was given out in this run: take over the lowest one whose
    // volume is gone.
    for (auto letter = kFirstRemovableLetter; letter <= kLastLetter; ++letter)
    {
        for (auto it = known.begin(); it != known.end(); ++it)
        {
            if (it->second.letter == letter && ! it->second.mounted)
            {
                // The old mount point is forgotten with its letter. If it is mounted again later,
                // it is treated as new and may get another letter.
                known.erase(it);
                return letter;
            }
        }
    }
    return 0;
}

std::vector<Drive> DriveMap::drivesLocked()
{
    std::vector<Drive> drives;
    // Asked for anew at each call, not cached. An empty folder leaves the list without a C drive.
    const auto root = systemRoot ? systemRoot() : juce::File();
    if (root != juce::File())
        drives.push_back(Drive { kSystemLetter, root });
    std::vector<Drive> removable;
    for (const auto& [mountPoint, state] : known)
        if (state.mounted)
            removable.push_back(Drive { state.letter, juce::File(mountPoint) });
    // `known` is ordered by mount point, not letter: if "/media/b" came first and got D, a later
    // "/media/a" has E but stands before it.
    std::sort(removable.begin(), removable.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
    drives.insert(drives.end(), removable.begin(), removable.end());
    return drives;
}

bool DriveMap::findDriveLocked(const juce::File& file, Drive& drive)
{
    if (file == juce::File())
        return false;
    bool found = false;
    int bestLength = -1;
    for (const auto& candidate : drivesLocked())
    {
        const int length = candidate.root.getFullPathName().length();
        // Roots that hold the same file lie on one chain of folders, so the longest path is the
        // deepest: for a file in "/home/u/stick" that root (13 characters) beats "/home/u" (7). On
        // equal length the earlier candidate stays, so C wins when the system root is itself a
        // removable mount point.
        if (length > bestLength && holds(candidate.root, file))
        {
            drive = candidate;
            bestLength = length;
            found = true;
        }
    }
    return found;
}

juce::File DriveMap::rootOfLetterLocked(juce::juce_wchar letter)
{
    letter = upperLetter(letter);
    for (const auto& drive : drivesLocked())
        if (drive.letter == letter)
            return drive.root;
    return {};
}

std::vector<Drive> DriveMap::getDrives()
{
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    return drivesLocked();
}

juce::juce_wchar DriveMap::getDriveLetter(const juce::File& file)
{
    // Letter and root fetched by two separate calls may come from two different readings of the
    // table.
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    Drive drive;
    return findDriveLocked(file, drive) ? drive.letter : 0;
}

juce::File DriveMap::getDriveRoot(const juce::File& file)
{
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    Drive drive;
    return findDriveLocked(file, drive) ? drive.root : juce::File();
}

juce::File DriveMap::getDriveRootOfLetter(juce::juce_wchar letter)
{
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    return rootOfLetterLocked(letter);
}

juce::String DriveMap::toWindowsPath(const juce::File& file)
{
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    Drive drive;
    if (! findDriveLocked(file, drive))
        return {};
    const auto names = namesBelow(drive.root, file);
    for (const auto& name : names)
        if (name.containsChar('\\'))
            return {};
    // With the root "/home/u", "/home/u/Music/a.mp3" becomes "C:\Music\a.mp3". The root itself has
    // no names and gives "C:\".
    return juce::String::charToString(drive.letter) + ":\\" + names.joinIntoString("\\");
}

juce::String DriveMap::toPathWithoutDrive(const juce::File& file)
{
    const auto path = toWindowsPath(file);
    // Cuts off the three characters of "C:\", which toWindowsPath puts before the names.
    return path.isEmpty() ? juce::String() : path.substring(3);
}

juce::File DriveMap::fromWindowsPath(const juce::String& path, const juce::File& relativeTo)
{
    // Two separators of either kind at the start make a UNC path.
    const auto isSeparator = [](juce::juce_wchar c) { return c == '\\' || c == '/'; };
    // This has to come before the splitting, which drops empty names and would turn
    // "\\server\share" into a folder of the drive. A lone "\" passes, since the character after it
    // reads as 0.
    if (path.isEmpty() || (isSeparator(path[0]) && isSeparator(path[1])))
        return {};
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    if (path.length() >= 2 && path[1] == ':')
    {
        if (upperLetter(path[0]) == 0)
            return {};
        const auto root = rootOfLetterLocked(path[0]);
        if (root == juce::File())
            return {};
        // What follows the colon is taken from the drive's root with or without a separator, so
        // "E:a" and "E:\a" name the same file.
        return resolveBelow(root, path.substring(2));
    }
    Drive drive;
    if (! findDriveLocked(relativeTo, drive))
        return {};
    // relativeTo only selects the drive; its own folder plays no part. "a.mp3" lands directly
    // below the root even if relativeTo lies deeper.
    return resolveBelow(drive.root, path);
}

juce::String DriveMap::toExportName(const juce::File& folder)
{
    const auto path = toWindowsPath(folder);
    if (path.isEmpty())
        return {};
    auto name = "/" + path.substring(0, 1);
    const auto rest = path.substring(3);
    // For a drive's root the rest is empty, and the name ends after the letter, without a trailing
    // "/".
    if (rest.isNotEmpty())
        name << "/" << rest.replaceCharacter('\\', '/');
    return name;
}

juce::File DriveMap::fromExportName(const juce::String& exportName)
{
    if (exportName.length() < 2 || exportName[0] != '/' || upperLetter(exportName[1]) == 0)
        return {};
    // Refuses names such as "/Ex", where the letter is only the start of a longer first name.
    if (exportName.length() > 2 && exportName[2] != '/')
        return {};
    const juce::ScopedLock sl(lock);
    refreshIfOldLocked();
    const auto root = rootOfLetterLocked(exportName[1]);
    if (root == juce::File())
        return {};
    return resolveBelow(root, exportName.substring(2));
}

//==============================================================================
juce::String toWindowsPath(const juce::File& file)
{
    return DriveMap::getInstance().toWindowsPath(file);
}

juce::File fromWindowsPath(const juce::String& path, const juce::File& relativeTo)
{
    return DriveMap::getInstance().fromWindowsPath(path, relativeTo);
}

juce::juce_wchar getDriveLetter(const juce::File& file)
{
    return DriveMap::getInstance().getDriveLetter(file);
}

juce::File getDriveRoot(const juce::File& file)
{
    return DriveMap::getInstance().getDriveRoot(file);
}

juce::File fileFromPathText(const juce::String& path)
{
    if (path.startsWithChar('/'))
        return juce::File(path);
    // No relativeTo is passed, so a text without a drive letter, such as "a\b.mp3", gives
    // juce::File().
    return fromWindowsPath(path);
}
} // namespace ordane::platform
