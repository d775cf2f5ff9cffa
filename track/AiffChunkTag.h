#pragma once
#include "track/AChunkTag.h"

// ".aif" and ".aiff" files: FORM/AIFF, big-endian chunk sizes; the ID3 chunk
// is "ID32".
class AiffChunkTag : public AChunkTag
{
public:
    uint32_t readChunkSize(juce::InputStream& stream) override;

    // Walks only a file whose first two chunks are "COMM" and "SSND", and
    // then at most 10 further chunks; falls back to the "IDCH" locator at
    // the end of the file.
    bool findId3Chunk(juce::InputStream& stream) override;

    juce::MemoryBlock encodeChunkSize(uint32_t value) override;

protected:
    // FORM/AIFF, and FORM/AIFC, whose chunks are laid out alike.
    bool isContainer(const uint8_t* header) const override;
    bool isId3ChunkId(const char* id) const override;
};
