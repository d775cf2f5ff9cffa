#include "track/Mp3Tag.h"

#include "track/AId3V.h"

#include <utility>

TrackTagInfo Mp3Tag::read(juce::InputStream& stream)
{
    selector->detect(stream);
    selector->setTagOffset(0);
    return selector->read(stream);
}

bool Mp3Tag::write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    detectOnFile(file);
    const int found = selector->getFoundVersions();
    selector->setTagOffset(0);
    if ((found & Id3VersionFlags::v22) != 0)
        selector->setWriteMask(Id3VersionFlags::v22);
    else if ((found & Id3VersionFlags::v24) != 0)
        selector->setWriteMask(Id3VersionFlags::v24);
    else
        selector->setWriteMask(Id3VersionFlags::v23);

    if (found == Id3VersionFlags::v11)
    {
        // Only an ID3v1 trailer: the new ID3v2.3 tag also takes every
        // non-empty field that the caller does not change. One write holds
        // both, so a failure leaves the file as it was.
        TagChangeFlags carried = flags;
        const std::pair<int, const juce::String*> texts[] = {
            { TagChangeIndex::title, &record.title },     { TagChangeIndex::artist, &record.artist },
            { TagChangeIndex::album, &record.album },     { TagChangeIndex::genre, &record.genre },
            { TagChangeIndex::trackNumber, &record.trackNumber }, { TagChangeIndex::year, &record.year },
            { TagChangeIndex::comment, &record.comment }, { TagChangeIndex::key, &record.key },
            { TagChangeIndex::bpm, &record.bpm },
        };
        for (const auto& [index, text] : texts)
            if (text->isNotEmpty())
                carried[index] = 1;
        // The record's picture is carried only when the new tag can hold it
        // (a JPEG or a PNG). A picture nobody asked to change must not make
        // the change that was asked for fail; the file held no picture.
        if (AId3V::pictureFormat(record.picture).isNotEmpty())
            carried[TagChangeIndex::picture] = 1;
        return selector->write(file, record, carried);
    }
    return selector->write(file, record, flags);
}
