// Repair of the size field of an ID3v2 tag at the start of an MP3 or AAC
// file, for files whose tag writer stored a wrong size: the tag is made to
// end where the first audio frame starts.
//
// Every registered file passes through here, so a tag whose declared end is
// already followed by an audio frame header is left exactly as it is. Only
// otherwise is the file searched for the first position that holds a valid
// frame header; a bare pair of sync bytes is not enough, since audio data
// and tag data are full of them.
#include "track/AId3V.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace
{
// The bytes a frame header test looks at: an ADTS header up to its frame
// length field.
constexpr size_t headerWindow = 6;

// An MPEG audio frame header (any version and layer): 11 sync bits, a
// version that is not the reserved one, a layer that is not reserved, a
// bitrate index other than 15 and a sample-rate index other than 3.
bool mpegFrameHeader(const uint8_t* p, size_t available)
{
    if (available < 3 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return false;
    const int version = (p[1] >> 3) & 0x03; // 1 is reserved
    const int layer = (p[1] >> 1) & 0x03;   // 0 is reserved
    const int bitrateIndex = p[2] >> 4;
    const int sampleRateIndex = (p[2] >> 2) & 0x03;
    return version != 1 && layer != 0 && bitrateIndex != 15 && sampleRateIndex != 3;
}

// An ADTS (AAC) frame header: 12 sync bits, layer 0, a sampling-frequency
// index of a defined rate, and a frame length that holds at least the
// header itself.
bool adtsFrameHeader(const uint8_t* p, size_t available)
{
    if (available < headerWindow || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0)
        return false;
    const int sampleRateIndex = (p[2] >> 2) & 0x0F;
    const int frameLength = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    const int headerLength = (p[1] & 0x01) != 0 ? 7 : 9;
    return sampleRateIndex < 13 && frameLength >= headerLength;
}

bool audioFrameHeader(const uint8_t* p, size_t available)
{
    return mpegFrameHeader(p, available) || adtsFrameHeader(p, available);
}

// Whether a frame header stands at position.
bool audioFrameHeaderAt(juce::InputStream& in, int64_t position)
{
    uint8_t bytes[headerWindow] = {};
    if (!in.setPosition(position))
        return false;
    const int got = in.read(bytes, static_cast<int>(headerWindow));
    return got > 0 && audioFrameHeader(bytes, static_cast<size_t>(got));
}

// Whether an ID3v2 tag header starts at position.
bool secondTagAt(juce::InputStream& in, int64_t position)
{
    uint8_t bytes[4] = {};
    return in.setPosition(position) && in.read(bytes, 4) == 4 && std::memcmp(bytes, "ID3", 3) == 0 && bytes[3] >= 2
        && bytes[3] <= 4;
}

// The first position at or after start where a frame header stands, -1 when
// there is none before the end of the stream.
int64_t findAudioFrameHeader(juce::InputStream& in, int64_t start)
{
    if (!in.setPosition(start))
        return -1;
    // Each block is looked at with the first bytes of the next one kept in
    // front, so that a header across the boundary is seen.
    std::vector<uint8_t> buffer((1 << 16) + headerWindow);
    size_t held = 0;             // bytes in the buffer
    int64_t bufferStart = start; // file position of buffer[0]
    for (;;)
    {
        const int got = in.read(buffer.data() + held, static_cast<int>(buffer.size() - held));
        const bool atEnd = got <= 0;
        held += static_cast<size_t>(std::max(got, 0));
        // Positions whose whole window is present; at the end every
        // remaining position is tried with what is left.
        const size_t testable = atEnd ? held : (held >= headerWindow ? held - headerWindow + 1 : 0);
        for (size_t i = 0; i < testable; ++i)
            if (buffer[i] == 0xFF && audioFrameHeader(buffer.data() + i, held - i))
                return bufferStart + static_cast<int64_t>(i);
        if (atEnd)
            return -1;
        std::memmove(buffer.data(), buffer.data() + testable, held - testable);
        held -= testable;
        bufferStart += static_cast<int64_t>(testable);
    }
}
} // namespace

bool AId3V::repair(const juce::File& file)
{
    int64_t audioStart = -1;
    uint32_t tagSize = 0;
    {
        juce::FileInputStream in(file);
        if (!in.openedOk() || !in.setPosition(tagOffset))
            return true;
        const Id3v2Header h = readHeader(in);
        if (h.majorVersion == 0)
            return true;
        tagSize = static_cast<uint32_t>(h.tagSize);

        // A frame header right where the tag says it ends: the size is right.
        const int64_t declaredEnd = tagOffset + headerLength + tagSize;
        if (audioFrameHeaderAt(in, declaredEnd))
            return true;
        // So it is when a second ID3v2 tag starts there (a file tagged again
        // in front of its old tag). A scan would take a byte-order mark or a
        // picture's bytes inside that tag for a frame header and stretch
        // this tag into the middle of the other one.
        if (secondTagAt(in, declaredEnd))
            return true;

        // The scan starts headerLength bytes before the end the header
        // claims, which also catches sizes that wrongly count the header.
        // Every position is examined, so a frame start at an odd distance is
        // not stepped over.
        audioStart = findAudioFrameHeader(in, tagOffset + std::max<int64_t>(tagSize, headerLength));
    }
    if (audioStart < 0)
        return true;
    const int64_t newSize = audioStart - tagOffset - headerLength;
    if (newSize < 0 || newSize == tagSize || newSize > 0x0FFFFFFF)
        return true;

    // Four bytes change in place; the rest of the file is untouched. A write
    // that fails or stops short may leave part of them changed, and a flush
    // that fails may lose them: both are reported, as neither can be undone.
    const auto bytes = utility->encodeSyncsafe32(static_cast<uint32_t>(newSize));
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t written = ::pwrite(fd, bytes.getData(), bytes.getSize(), static_cast<off_t>(tagOffset + sizeFieldOffset));
    const bool stored = written == static_cast<ssize_t>(bytes.getSize()) && ::fsync(fd) == 0;
    ::close(fd);
    return stored;
}
