/*
 * Checks, deletes and creates the two shared hotlist files in the library folder. Paths are built
 * afresh on each call, so a changed folder setting takes effect at once. With no folder set, the
 * check reports no header, deletion counts as done and creation fails.
 */
#include "link/SharedHotlist.h"

#include "tree/TreePanes.h"

namespace
{
juce::File libraryFolder() { return juce::File(getLibraryFolderPath()); }

bool missingOrEmpty(const juce::File& f) { return ! f.existsAsFile() || f.getSize() == 0; }
} // namespace

juce::File getSharedHotlistHeaderFile() { return libraryFolder().getChildFile("SHRHTHDR.dat"); }
juce::File getSharedHotlistListFile() { return libraryFolder().getChildFile("SHRHTLST.dat"); }

int checkSharedHotlistFile()
{
    if (getLibraryFolderPath().isEmpty())
        return 0;

    const auto header = getSharedHotlistHeaderFile();
    if (! header.existsAsFile())
        return 0;

    juce::FileInputStream in(header);
    if (! in.openedOk() || in.getTotalLength() < 4)
        return 1;

    // readInt is little-endian, so the bytes 01 00 00 00 give 2.
    return in.readInt() == 1 ? 2 : 1;
}

bool deleteSharedHotlistFiles()
{
    if (getLibraryFolderPath().isEmpty())
        return true;

    const auto header = getSharedHotlistHeaderFile();
    if (header.exists() && ! header.deleteFile())
        return false;

    const auto list = getSharedHotlistListFile();
    return ! list.exists() || list.deleteFile();
}

bool createSharedHotlistFiles()
{
    if (getLibraryFolderPath().isEmpty())
        return false;

    const auto folder = libraryFolder();
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        return false;

    const auto header = getSharedHotlistHeaderFile();
    const auto list = getSharedHotlistListFile();
    // If either file has content, neither is written, so existing data is kept.
    if (missingOrEmpty(header) && missingOrEmpty(list))
    {
        // State word 0 and count 0; count 0. Each file is written beside
        // itself and renamed into place.
        const char zeros[8] = {};
        // The header's zero state word makes checkSharedHotlistFile return 1 afterwards.
        if (! header.replaceWithData(zeros, 8) || ! list.replaceWithData(zeros, 4))
            return false;
    }
    return true;
}
