#pragma once
#include "track/ATagsId3.h"

#include <cstdint>

// ".aac" files: an ID3v2.3 tag at the start of the file or within its last
// 0x40001 bytes.
class AacTag : public ATagsId3
{
public:
    TrackTagInfo read(juce::InputStream& stream) override;
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags) override;

    // The position of the tag: the start of the file when an ID3v2.3 tag is
    // there, else the first "ID3" 0x03 in the last searchLength bytes (the
    // whole stream when it is shorter), else the stream's length.
    int64_t find(juce::InputStream& stream);

    static constexpr int64_t searchLength = 0x40001;
};
