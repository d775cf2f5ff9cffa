// The writing side of the ID3 tag classes: frames, headers, writing flagged
// fields into a tag and rebuilding a tag in memory. Not written yet: every
// write reports that the file was left unchanged.
#include "track/AId3V.h"

bool AId3V::write(const juce::File&, const TrackTagInfo&, const TagChangeFlags&)
{
    return false;
}

bool Id3V22::write(const juce::File&, const TrackTagInfo&, const TagChangeFlags&)
{
    return false;
}

juce::MemoryBlock AId3V::buildPictureBody(const TrackTagInfo&)
{
    return {};
}

juce::MemoryBlock Id3V22::buildPictureBody(const TrackTagInfo&)
{
    return {};
}

juce::MemoryBlock AId3V::buildHeader()
{
    return {};
}

juce::MemoryBlock AId3V::buildFrame(const juce::String&, int, const TrackTagInfo&)
{
    return {};
}

juce::MemoryBlock Id3V22::buildFrame(const juce::String&, int, const TrackTagInfo&)
{
    return {};
}

bool AId3V::takeChangeFlag(const juce::String&, TagChangeFlags&)
{
    return false;
}

void AId3V::appendFrame(const juce::String&, int, const TrackTagInfo&, uint32_t, uint32_t&, juce::MemoryBlock&) {}

juce::MemoryBlock AId3V::rebuild(const juce::MemoryBlock& oldTag, const TrackTagInfo&, const TagChangeFlags&)
{
    return oldTag;
}
