#pragma once
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

// The reader/writer of the tags of one audio format. The base reads a
// default record, writes nothing (reporting false) and repairs nothing; it
// stands for the formats whose reader/writer is not available.
class ATagReadWriter
{
public:
    ATagReadWriter() = default;
    virtual ~ATagReadWriter() = default;

    virtual TrackTagInfo read(juce::InputStream& stream);

    // Writes the flagged fields; true when the file now holds them.
    virtual bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags);

    // Corrects what the format's reader/writer knows to correct; false only
    // when a fault was found and writing its correction failed.
    virtual bool repair(const juce::File& file);

    JUCE_DECLARE_NON_COPYABLE(ATagReadWriter)
};
