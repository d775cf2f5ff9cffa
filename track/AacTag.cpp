/*
 * Locates the ID3v2.3 tag of an AAC file and leaves its reading and writing to the selector. Both
 * paths fix the version instead of detecting it, and set the offset before they call the selector.
 */
#include "track/AacTag.h"

#include <algorithm>
#include <cstring>

int64_t AacTag::find(juce::InputStream& stream)
{
    static const char marker[4] = { 'I', 'D', '3', 3 };
    const int64_t total = stream.getTotalLength();
    if (total < 4)
        return std::max<int64_t>(total, 0);

    char start[4] = {};
    if (stream.setPosition(0) && stream.read(start, 4) == 4 && std::memcmp(start, marker, 4) == 0)
        return 0;

    // A file of 0x50001 bytes is searched from 0x10000, one shorter than searchLength from 0.
    const int64_t windowStart = std::max<int64_t>(0, total - searchLength);
    const auto windowLength = static_cast<size_t>(total - windowStart);
    juce::MemoryBlock window(windowLength);
    if (!stream.setPosition(windowStart))
        return total;
    const int got = stream.read(window.getData(), static_cast<int>(windowLength));
    const auto* data = static_cast<const char*>(window.getData());
    // Bounded by the bytes actually read, so a short or failed read never compares unread memory.
    for (int64_t i = 0; i + 4 <= got; ++i)
        if (std::memcmp(data + i, marker, 4) == 0)
            return windowStart + i;
    // The end of the stream is an offset where AId3V::write can append a new tag.
    return total;
}

TrackTagInfo AacTag::read(juce::InputStream& stream)
{
    selector->setFoundVersions(Id3VersionFlags::v23);
    selector->setTagOffset(find(stream));
    return selector->read(stream);
}

bool AacTag::write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    selector->setFoundVersions(Id3VersionFlags::v23);
    {
        juce::FileInputStream in(file);
        if (!in.openedOk())
            return false;
        selector->setTagOffset(find(in));
    }
    selector->setWriteMask(Id3VersionFlags::v23);
    // A tag away from the start must stay where find() looks for it.
    selector->setFarthestFromEnd(searchLength);
    return selector->write(file, record, flags);
}
