// The ID3 tag readers on arbitrary bytes: each input is read as the content
// of an ".mp3" file (ID3v2 tag at the start, ID3v1 trailer at the end) and
// of an ".aac" file (ID3v2.3 tag at the start or near the end), and by each
// ID3 version directly at offset 0. A reader must never read outside the
// input nor fail; whatever it returns is discarded.
#include "track/AId3V.h"
#include "track/AacTag.h"
#include "track/Mp3Tag.h"
#include "track/TagManager.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    juce::MemoryBlock content(data, size);
    {
        juce::MemoryInputStream in(content, false);
        Mp3Tag mp3;
        TagManager::clampFields(mp3.read(in));
    }
    {
        juce::MemoryInputStream in(content, false);
        AacTag aac;
        aac.read(in);
    }
    Id3V11 v11;
    Id3V22 v22;
    Id3V23 v23;
    Id3V24 v24;
    for (AId3V* version : { static_cast<AId3V*>(&v11), static_cast<AId3V*>(&v22), static_cast<AId3V*>(&v23),
                            static_cast<AId3V*>(&v24) })
    {
        juce::MemoryInputStream in(content, false);
        version->read(in);
    }
    return 0;
}
