/*
 * Passes tag operations to the version selector, and before a write opens the file to find which
 * tag versions it holds.
 */
#include "track/ATagsId3.h"

ATagsId3::ATagsId3() : selector(std::make_unique<Id3VersionSelector>()) {}

ATagsId3::~ATagsId3() = default;

TrackTagInfo ATagsId3::read(juce::InputStream& stream)
{
    return selector->read(stream);
}

void ATagsId3::detectOnFile(const juce::File& file)
{
    juce::FileInputStream in(file);
    if (in.openedOk())
        selector->detect(in);
    else
        selector->setFoundVersions(Id3VersionFlags::none);
}

bool ATagsId3::write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    detectOnFile(file);
    // Must follow the detection, because the mask is copied from the versions just found on this
    // file.
    selector->setWriteMask(selector->getFoundVersions());
    return selector->write(file, record, flags);
}

bool ATagsId3::repair(const juce::File& file)
{
    return selector->repair(file);
}
