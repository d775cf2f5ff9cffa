// Repair of the size field of an ID3v2 tag at the start of an MP3 file,
// for files whose tag writer stored a wrong size: the tag is made to end
// where the first MPEG audio frame starts.
#include "track/AId3V.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

void AId3V::repair(const juce::File& file)
{
    int64_t audioStart = -1;
    uint32_t tagSize = 0;
    {
        juce::FileInputStream in(file);
        if (!in.openedOk() || !in.setPosition(tagOffset))
            return;
        const Id3v2Header h = readHeader(in);
        if (h.majorVersion == 0)
            return;
        tagSize = static_cast<uint32_t>(h.tagSize);

        // The scan starts headerLength bytes before the end the header
        // claims, which also catches sizes that wrongly count the header.
        // Every position is examined, so a frame start at an odd distance is
        // not stepped over.
        const int64_t scanStart = tagOffset + std::max<int64_t>(tagSize, headerLength);
        if (!in.setPosition(scanStart))
            return;
        juce::BufferedInputStream buffered(in, 1 << 16);
        int previous = -1;
        int64_t position = scanStart;
        while (!buffered.isExhausted())
        {
            const int byte = static_cast<uint8_t>(buffered.readByte());
            if (previous == 0xFF && (byte == 0xFA || byte == 0xFB || byte == 0xFF))
            {
                audioStart = position - 1;
                break;
            }
            previous = byte;
            ++position;
        }
    }
    if (audioStart < 0)
        return;
    const int64_t newSize = audioStart - tagOffset - headerLength;
    if (newSize < 0 || newSize == tagSize || newSize > 0x0FFFFFFF)
        return;

    // Four bytes change in place; the rest of the file is untouched.
    const auto bytes = utility->encodeSyncsafe32(static_cast<uint32_t>(newSize));
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t written = ::pwrite(fd, bytes.getData(), bytes.getSize(), static_cast<off_t>(tagOffset + sizeFieldOffset));
    if (written == static_cast<ssize_t>(bytes.getSize()))
        ::fsync(fd);
    ::close(fd);
}
