#include "link/NFSFile.h"

NFSFile::NFSFile(const juce::String& p)
    : path(p.replaceCharacter('\\', '/'))
{
}

juce::String NFSFile::getFileName() const
{
    return path.fromLastOccurrenceOf("/", false, false);
}

// No player share is mounted until the NFS client of the player link exists,
// so no path can be found on one yet.
bool NFSFile::exists() const { return false; }
bool NFSFile::isDirectory() const { return false; }
NFSFileInputStream* NFSFile::createInputStream() const { return nullptr; }
