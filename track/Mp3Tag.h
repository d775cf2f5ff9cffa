#pragma once
#include "track/ATagsId3.h"

// ".mp3" files: an ID3v2 tag at the start, an ID3v1 trailer at the end.
class Mp3Tag : public ATagsId3
{
public:
    TrackTagInfo read(juce::InputStream& stream) override;

    // Keeps the file's ID3v2 version (2.2 or 2.4) and gives a file without
    // an ID3v2 tag an ID3v2.3 tag; a file with only an ID3v1 trailer gets
    // every non-empty field of the record into that new tag.
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags) override;
};
