// Points the system root (drive C) at a fresh temporary folder for the life
// of the object, so that what the program keeps on the system drive (the
// library folder among it) lands there, and removes the folder at the end.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <unistd.h>

class TempSystemRoot
{
public:
    explicit TempSystemRoot(const juce::String& prefix = "ordane_root")
        : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile(prefix + juce::String(static_cast<int>(::getpid())), "", false))
    {
        folder.createDirectory();
        ::setenv("ORDANE_SYSTEM_ROOT", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~TempSystemRoot()
    {
        ::unsetenv("ORDANE_SYSTEM_ROOT");
        folder.deleteRecursively();
    }
    TempSystemRoot(const TempSystemRoot&) = delete;
    TempSystemRoot& operator=(const TempSystemRoot&) = delete;

    const juce::File folder;
};
