#pragma once
#include "track/AChunkTag.h"

// ".wav" files: RIFF/WAVE, little-endian chunk sizes; the ID3 chunk is
// "ID32" or "id3 ".
class WaveChunkTag : public AChunkTag
{
public:
    uint32_t readChunkSize(juce::InputStream& stream) override;

    // Walks every chunk after "RIFF" size "WAVE"; falls back to the "IDCH"
    // locator at the end of the file.
    bool findId3Chunk(juce::InputStream& stream) override;

    juce::MemoryBlock encodeChunkSize(uint32_t value) override;

protected:
    bool isContainer(const uint8_t* header) const override;
    bool isId3ChunkId(const char* id) const override;
};
