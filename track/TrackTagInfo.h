#pragma once
#include "library/SeratoMarkers.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

// The tag record of one track, passed by value. The tag readers fill it from
// an audio file (they never set playCount, dateAdded, duration, bitRate,
// trackId, iTunesTrackId or playerId); the database layer fills it from a
// track row.
class TrackTagInfo
{
public:
    TrackTagInfo();
    TrackTagInfo(const TrackTagInfo&) = default;
    TrackTagInfo& operator=(const TrackTagInfo&) = default;
    ~TrackTagInfo() = default;

    // Every text and the picture empty, the three numbers 0, the Serato
    // markers reset.
    void clear();

    juce::String title;
    juce::String artist;
    juce::String album;
    juce::String genre;       // as shown: numeric ID3 references become names
    juce::String year;        // as found in the tag
    juce::String bpm;         // as text
    juce::String comment;
    juce::String trackNumber;
    juce::String fullPath;
    juce::String key;
    juce::String playCount;   // database only
    juce::String dateAdded;   // database only, year/month/day
    juce::String duration;    // database only
    juce::String bitRate;     // database only
    juce::String label;       // record label (publisher)
    juce::MemoryBlock picture; // JPEG or PNG bytes as stored; empty for none
    int32_t trackId = 0;       // library database id, 0 when not from the database
    int32_t iTunesTrackId = 0; // iTunes import id, else 0
    int32_t playerId = 0;      // 16-bit player number for records of a player, 0 local
    SeratoMarkers seratoMarkers;
};

// Which fields of a TrackTagInfo a write or a database update changes.
namespace TagChangeIndex
{
enum
{
    title = 0,
    artist = 1,
    album = 2,
    genre = 3,
    year = 4,
    bpm = 5,
    comment = 6,
    trackNumber = 7,
    key = 8,
    unused = 9,
    playCount = 10,
    bitRate = 11,
    label = 12,
    duration = 13,
    picture = 14,
    count = 15
};
}

struct TagChangeFlags
{
    TagChangeFlags() { clear(); }

    // Every flag false.
    void clear() { flags.fill(0); }

    uint8_t& operator[](int index) { return flags[static_cast<size_t>(index)]; }
    uint8_t operator[](int index) const { return flags[static_cast<size_t>(index)]; }

    bool any() const
    {
        for (auto f : flags)
            if (f != 0)
                return true;
        return false;
    }

    std::array<uint8_t, TagChangeIndex::count> flags{};
};
