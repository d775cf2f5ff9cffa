#pragma once
// Cue and loop markers that Serato software stores inside audio files, and
// the two entry points through which the tag readers hand the raw tag bytes
// over: the body of an ID3 GEOB frame, or the value of an MP4 "----" item of
// the "com.serato.dj" namespace.

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

// One hot cue. Every field holds its "unset" value until a marker entry
// fills it.
struct SeratoCueMarker
{
    int16_t index = -1;      // 0..7, -1 when unset
    int32_t positionMs = -1; // position in milliseconds, -1 when unset
    uint32_t extra = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    juce::String name; // empty when unset

    void clearName();
};

// One saved loop.
struct SeratoLoopMarker
{
    int16_t index = -1;   // 0..7, -1 when unset
    int32_t startMs = -1; // loop start in milliseconds, -1 when unset
    int32_t endMs = -1;   // loop end in milliseconds, -1 when unset
    uint32_t extra1 = 0xFFFFFFFFu;
    uint32_t extra2 = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    juce::String name; // empty when unset
};

// The Serato data of one track, carried in TrackTagInfo. A parse only sets
// fields, so callers reset the record before reading a file.
class SeratoMarkers
{
public:
    static constexpr int numCues = 8;
    static constexpr int numLoops = 8;

    SeratoMarkers();
    ~SeratoMarkers();
    SeratoMarkers(const SeratoMarkers&) = default;
    SeratoMarkers& operator=(const SeratoMarkers&) = default;

    // Both version fields -1, every cue and loop unset, present cleared.
    void reset();

    // A copy of cue i; an unset cue when i is outside 0..7.
    SeratoCueMarker getCue(int i) const;

    int32_t analysisVersionMajor = -1; // first byte of the "Serato Analysis" object
    int32_t analysisVersionMinor = -1; // second byte
    std::array<SeratoCueMarker, numCues> cues;
    std::array<SeratoLoopMarker, numLoops> loops;
    bool present = false; // at least one Markers2 entry was read
};

// Parses a Serato object (MIME type, file name, description, object data):
// the ID3 reader passes an empty name and the GEOB frame body after its
// text-encoding byte. Returns false when the data are malformed (markers
// filled before the fault stay set), true otherwise. Never throws.
bool parseSeratoGeobFrame(SeratoMarkers& markers, const juce::String& name,
                          const void* bytes, size_t length);

// Base64-decodes the value of an MP4 "----" item, then parses it as a Serato
// object. The MP4 reader passes the item's "name" payload as name and its
// "data" payload as bytes. Returns false on bad base64 or malformed data,
// true otherwise. Never throws.
bool parseSeratoMp4Atom(SeratoMarkers& markers, const juce::String& name,
                        const void* bytes, size_t length);
