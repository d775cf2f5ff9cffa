#pragma once
#include "app/FileExtension.h"

// Audio type codes, by extension without regard to case.
namespace AudioFileType
{
enum
{
    none = 0,  // empty extension
    other = 1, // any other extension
    mp3 = 2,
    wav = 3,
    m4a = 4,
    mp4 = 5,
    aac = 6,
    aif = 7,
    aiff = 8
};
}

// The audio type of a file: 0 none, 1 other, 2 ".mp3", 3 ".wav", 4 ".m4a",
// 5 ".mp4", 6 ".aac", 7 ".aif", 8 ".aiff". Codes 2 to 8 are supported.
class ODJAudioFileExtension : public FileExtension
{
public:
    using FileExtension::FileExtension;

    // The extension is the text from the last "." of the full path, dot
    // included, when that dot comes after the last separator.
    int getType() const override;
    bool isSupported() const override;
};

// The same mapping for an extension text given with its leading dot
// (".MP3" gives 2); an empty text gives 0, a text without the dot gives 1.
int audioTypeForExtension(const juce::String& extension);

// audioTypeForExtension(extension) is between 2 and 8.
bool isSupportedAudioExtension(const juce::String& extension);
