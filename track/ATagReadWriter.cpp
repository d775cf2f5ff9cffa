/*
 * Leaves stream and file untouched; repair reports true because no correction was attempted and
 * failed.
 */
#include "track/ATagReadWriter.h"

TrackTagInfo ATagReadWriter::read(juce::InputStream&)
{
    return {};
}

bool ATagReadWriter::write(const juce::File&, const TrackTagInfo&, const TagChangeFlags&)
{
    return false;
}

bool ATagReadWriter::repair(const juce::File&)
{
    return true;
}
