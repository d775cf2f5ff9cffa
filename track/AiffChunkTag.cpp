/*
 * Finds the ID3 chunk of an AIFF file by walking its chunks in a fixed order, and converts chunk
 * sizes to and from big-endian. A chunk that passes isSoundId3Chunk ends the walk at once; failing
 * that, the first chunk with the right id goes to finishWalk as a candidate.
 */
#include "track/AiffChunkTag.h"

#include <cstring>

namespace
{
// Chunks looked at after "SSND".
constexpr int maxChunksAfterSound = 10;
} // namespace

uint32_t AiffChunkTag::readChunkSize(juce::InputStream& stream)
{
    uint8_t b[4] = {};
    utility->readBytes(stream, b, 4, false);
    // Bytes 00 00 01 02 give 258; the casts keep a first byte of 0x80 or more out of a signed
    // shift.
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

juce::MemoryBlock AiffChunkTag::encodeChunkSize(uint32_t value)
{
    return utility->encodeBigEndian32(value);
}

bool AiffChunkTag::isContainer(const uint8_t* header) const
{
    return std::memcmp(header, "FORM", 4) == 0
        && (std::memcmp(header + 8, "AIFF", 4) == 0 || std::memcmp(header + 8, "AIFC", 4) == 0);
}

bool AiffChunkTag::isId3ChunkId(const char* id) const
{
    return std::memcmp(id, "ID32", 4) == 0;
}

bool AiffChunkTag::findId3Chunk(juce::InputStream& stream)
{
    beginWalk(stream);
    char id[4] = {};
    uint32_t size = 0;
    char form[4] = {};
    if (!readChunkHeader(stream, 0, id, size) || std::memcmp(id, "FORM", 4) != 0 || stream.read(form, 4) != 4
        || std::memcmp(form, "AIFF", 4) != 0)
        return findByLocator(stream);

    // The first chunk follows 12 bytes: "FORM", its size and the form type, four bytes each.
    int64_t pos = 12;
    for (const char* expected : { "COMM", "SSND" })
    {
        if (!readChunkHeader(stream, pos, id, size) || std::memcmp(id, expected, 4) != 0)
            return findByLocator(stream);
        if (std::memcmp(id, "COMM", 4) == 0)
            noteFormatChunk(pos, size);
        pos = nextChunk(stream, pos, size);
    }
    int64_t candidate = -1;
    for (int i = 0; i < maxChunksAfterSound && readChunkHeader(stream, pos, id, size); ++i)
    {
        if (isId3ChunkId(id))
        {
            if (isSoundId3Chunk(stream, pos, size))
            {
                chunkOffset = pos;
                return true;
            }
            if (candidate < 0)
                candidate = pos;
        }
        // Rejected ID3 chunks are stepped over too, so a sound one behind them is still found.
        pos = nextChunk(stream, pos, size);
    }
    return finishWalk(stream, candidate);
}
