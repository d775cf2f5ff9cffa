/*
 * Finds the ID3 chunk of a RIFF/WAVE file by stepping from chunk header to chunk header. The first
 * ID3 chunk that passes isSoundId3Chunk ends the search; otherwise finishWalk decides, given the
 * first one that did not pass.
 */
#include "track/WaveChunkTag.h"

#include <cstring>

uint32_t WaveChunkTag::readChunkSize(juce::InputStream& stream)
{
    return utility->readRawInt32(stream);
}

juce::MemoryBlock WaveChunkTag::encodeChunkSize(uint32_t value)
{
    return utility->encodeLittleEndian32(value);
}

// Needs at least 12 readable bytes: the size in bytes 4 to 7 is skipped, and the form type is
// compared at byte 8.
bool WaveChunkTag::isContainer(const uint8_t* header) const
{
    return std::memcmp(header, "RIFF", 4) == 0 && std::memcmp(header + 8, "WAVE", 4) == 0;
}

bool WaveChunkTag::isId3ChunkId(const char* id) const
{
    return std::memcmp(id, "ID32", 4) == 0 || std::memcmp(id, "id3 ", 4) == 0;
}

bool WaveChunkTag::findId3Chunk(juce::InputStream& stream)
{
    beginWalk(stream);
    const int64_t total = stream.getTotalLength();
    char id[4] = {};
    uint32_t size = 0;
    char form[4] = {};
    int64_t candidate = -1;
    if (readChunkHeader(stream, 0, id, size) && std::memcmp(id, "RIFF", 4) == 0 && stream.read(form, 4) == 4
        && std::memcmp(form, "WAVE", 4) == 0)
    {
        // Every step moves forward by at least a chunk header, so the walk
        // ends at the end of the stream.
        int64_t pos = 12;
        while (readChunkHeader(stream, pos, id, size))
        {
            if (isId3ChunkId(id))
            {
                if (isSoundId3Chunk(stream, pos, size))
                {
                    chunkOffset = pos;
                    return true;
                }
                // Only the first doubtful chunk is remembered, and the walk goes on because a
                // sound one may follow; -1 means none was seen.
                if (candidate < 0)
                    candidate = pos;
            }
            if (std::memcmp(id, "fmt ", 4) == 0)
                noteFormatChunk(pos, size);
            pos = nextChunk(stream, pos, size);
            if (pos >= total)
                break;
        }
    }
    return finishWalk(stream, candidate);
}
