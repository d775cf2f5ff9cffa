#pragma once
// A path on a linked player's share. Its first element is the player slot's
// mount name "P1" to "P4"; every "\" of a given path becomes "/".
#include <juce_core/juce_core.h>

class NFSFileInputStream;

class NFSFile
{
public:
    NFSFile() = default;
    explicit NFSFile(const juce::String& path);
    NFSFile(const NFSFile&) = default;
    NFSFile& operator=(const NFSFile&) = default;

    const juce::String& getFullPathName() const noexcept { return path; }
    // The text after the last "/", the whole path when it has none.
    juce::String getFileName() const;
    bool isEmpty() const noexcept { return path.isEmpty(); }

    // The path names a file or a folder on a mounted player's share.
    bool exists() const;
    // The path opens as a folder on a mounted player's share.
    bool isDirectory() const;
    // A new stream over the file (owned by the caller), or null when the path
    // names no file.
    NFSFileInputStream* createInputStream() const;

    bool operator==(const NFSFile& other) const { return path == other.path; }
    bool operator!=(const NFSFile& other) const { return path != other.path; }

private:
    juce::String path;
};
