#pragma once
// The hotlist shared with the linked players: one entry, and the helpers for
// its two files in the computer's library folder, used at start and shutdown.
#include <juce_core/juce_core.h>

#include <cstdint>

struct HotlistShareEntry
{
    std::uint8_t used = 0;   // 1 for an entry in use
    std::uint8_t flag = 0;   // not 0: the entry is also in the players' history
    std::uint16_t source = 0; // 0 this computer, 1 to 4 a player
    juce::String bpm, genre, artist, album, title, path;
};

// The header file "SHRHTHDR.dat" and the list file "SHRHTLST.dat".
juce::File getSharedHotlistHeaderFile();
juce::File getSharedHotlistListFile();

// 0 when there is no header file; otherwise 2 when its first 32-bit word is 1
// and 1 for any other value (also for a header too short to hold one).
int checkSharedHotlistFile();
// Deletes the header file and, only once it is gone, the list file; true when
// both are gone (a missing file counts as gone).
bool deleteSharedHotlistFiles();
// Makes sure the library folder exists (false when it cannot be created);
// when both files are missing or empty, writes their initial zero words.
bool createSharedHotlistFiles();
