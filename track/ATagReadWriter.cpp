#include "track/ATagReadWriter.h"

TrackTagInfo ATagReadWriter::read(juce::InputStream&)
{
    return {};
}

bool ATagReadWriter::write(const juce::File&, const TrackTagInfo&, const TagChangeFlags&)
{
    return false;
}

void ATagReadWriter::repair(const juce::File&) {}
