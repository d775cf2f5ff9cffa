#include "track/Id3VersionSelector.h"

#include <cstring>

Id3VersionSelector::Id3VersionSelector() : current(std::make_unique<Id3V23>()) {}

Id3VersionSelector::~Id3VersionSelector() = default;

void Id3VersionSelector::detect(juce::InputStream& stream)
{
    foundVersions = 0;
    const int64_t total = stream.getTotalLength();
    char bytes[4] = {};
    if (total >= 4 && stream.setPosition(0) && stream.read(bytes, 4) == 4 && std::memcmp(bytes, "ID3", 3) == 0)
    {
        switch (bytes[3])
        {
            case 2: foundVersions |= Id3VersionFlags::v22; break;
            case 3: foundVersions |= Id3VersionFlags::v23; break;
            case 4: foundVersions |= Id3VersionFlags::v24; break;
            default: break;
        }
    }
    if (total >= 128 && stream.setPosition(total - 128) && stream.read(bytes, 3) == 3
        && std::memcmp(bytes, "TAG", 3) == 0)
        foundVersions |= Id3VersionFlags::v11;
}

int Id3VersionSelector::firstVersionOf(int versions)
{
    for (int v : { Id3VersionFlags::v22, Id3VersionFlags::v23, Id3VersionFlags::v24, Id3VersionFlags::v11 })
        if ((versions & v) != 0)
            return v;
    return Id3VersionFlags::none;
}

bool Id3VersionSelector::select(int version)
{
    switch (version)
    {
        case Id3VersionFlags::v11: current = std::make_unique<Id3V11>(); return true;
        case Id3VersionFlags::v22: current = std::make_unique<Id3V22>(); return true;
        case Id3VersionFlags::v23: current = std::make_unique<Id3V23>(); return true;
        case Id3VersionFlags::v24: current = std::make_unique<Id3V24>(); return true;
        default: return false;
    }
}

TrackTagInfo Id3VersionSelector::read(juce::InputStream& stream)
{
    const int version = firstVersionOf(foundVersions);
    if (!select(version))
        return {};
    current->setTagOffset(tagOffset);
    return current->read(stream);
}

bool Id3VersionSelector::write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    const int version = firstVersionOf(writeMask);
    if (!select(version))
        return false;
    current->setTagOffset(tagOffset);
    current->setFarthestFromEnd(farthestFromEnd);
    return current->write(file, record, flags);
}

bool Id3VersionSelector::repair(const juce::File& file)
{
    {
        juce::FileInputStream in(file);
        if (!in.openedOk())
            return true;
        detect(in);
    }
    // A fresh object for the tag at the file's start: the current one may
    // hold the offset of a tag read further into another stream, and would
    // repair whatever lies there, or miss the tag at the start.
    if ((foundVersions & Id3VersionFlags::v22) != 0)
        select(Id3VersionFlags::v22);
    else if ((foundVersions & Id3VersionFlags::v24) != 0)
        select(Id3VersionFlags::v24);
    else
        select(Id3VersionFlags::v23);
    return current->repair(file);
}

juce::MemoryBlock Id3VersionSelector::rebuild(const juce::MemoryBlock& oldTag, const TrackTagInfo& record,
                                              const TagChangeFlags& flags)
{
    return current->rebuild(oldTag, record, flags);
}
