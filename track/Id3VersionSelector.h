#pragma once
#include "track/AId3V.h"

#include <memory>

// Finds the ID3 versions a file carries and creates the matching AId3V for
// the tag to read or write, handing it the tag's offset.
class Id3VersionSelector
{
public:
    Id3VersionSelector();
    ~Id3VersionSelector();

    // foundVersions: Id3VersionFlags::v22/v23/v24 for an ID3v2 tag at the
    // start of the stream, plus v11 for an ID3v1 trailer in its last 128
    // bytes.
    void detect(juce::InputStream& stream);

    // Reads the first found version in the order 2.2, 2.3, 2.4, 1.1 (an
    // ID3v2 tag wins over the trailer); a default record when none.
    TrackTagInfo read(juce::InputStream& stream);

    // Writes with the first version of the write mask in the same order;
    // false when there is none or the write failed.
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags);

    // Repairs the size of an ID3v2 tag (2.2, 2.3 or 2.4) at the start of the
    // file, whatever tag offset was used before; false when a wrong size
    // was found and writing the right one failed.
    bool repair(const juce::File& file);

    juce::MemoryBlock rebuild(const juce::MemoryBlock& oldTag, const TrackTagInfo& record,
                              const TagChangeFlags& flags);

    // Makes a new Id3V11, Id3V22, Id3V23 or Id3V24 current for the version
    // flags 1, 2, 4, 8; any other value changes nothing and gives false.
    bool select(int version);

    void setFoundVersions(int versions) { foundVersions = versions; }
    int getFoundVersions() const { return foundVersions; }
    void setWriteMask(int mask) { writeMask = mask; }
    int getWriteMask() const { return writeMask; }
    void setTagOffset(int64_t offset) { tagOffset = offset; }
    int64_t getTagOffset() const { return tagOffset; }
    // Handed to the writing version (AId3V::setFarthestFromEnd).
    void setFarthestFromEnd(int64_t distance) { farthestFromEnd = distance; }

    int getHeaderLength() const { return current->getHeaderLength(); }
    int getSizeFieldOffset() const { return current->getSizeFieldOffset(); }
    int getSizeFieldLength() const { return current->getSizeFieldLength(); }
    juce::MemoryBlock buildHeader() { return current->buildHeader(); }
    Id3v2Header readHeader(juce::InputStream& stream) { return current->readHeader(stream); }
    AId3V& getCurrent() { return *current; }

private:
    static int firstVersionOf(int versions);

    std::unique_ptr<AId3V> current;
    int writeMask = Id3VersionFlags::v23;
    int foundVersions = 0;
    int64_t tagOffset = 0;
    int64_t farthestFromEnd = -1;

    JUCE_DECLARE_NON_COPYABLE(Id3VersionSelector)
};
