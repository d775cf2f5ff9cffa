#pragma once
#include "track/ATagReadWriter.h"
#include "track/Id3VersionSelector.h"

#include <memory>

// A reader/writer whose tag is an ID3 tag inside the file; the version
// selector finds and creates the tag's version.
class ATagsId3 : public ATagReadWriter
{
public:
    ATagsId3();
    ~ATagsId3() override;

    // Reads with the versions as they stand (none unless a subclass set
    // them).
    TrackTagInfo read(juce::InputStream& stream) override;

    // Detects the versions on the file and writes with them.
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags) override;

    bool repair(const juce::File& file) override;

protected:
    // Detects the versions of the file's tags; no version when the file
    // cannot be opened.
    void detectOnFile(const juce::File& file);

    std::unique_ptr<Id3VersionSelector> selector;
};
