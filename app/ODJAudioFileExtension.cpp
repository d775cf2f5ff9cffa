/*
 * Maps an extension to its AudioFileType code through one table search, which both the free
 * support check and the class methods use.
 */
#include "app/ODJAudioFileExtension.h"

int audioTypeForExtension(const juce::String& extension)
{
    if (extension.isEmpty())
        return AudioFileType::none;

    // The order must match the enum from mp3 on, because the code is mp3 plus the index: ".m4a" at
    // index 2 gives 4.
    static const char* const known[] = { ".mp3", ".wav", ".m4a", ".mp4", ".aac", ".aif", ".aiff" };
    for (int i = 0; i < (int) std::size(known); ++i)
        if (FileExtension::equalsIgnoringAsciiCase(extension, known[i]))
            return AudioFileType::mp3 + i;

    return AudioFileType::other;
}

bool isSupportedAudioExtension(const juce::String& extension)
{
    const int type = audioTypeForExtension(extension);
    return type >= AudioFileType::mp3 && type <= AudioFileType::aiff;
}

int ODJAudioFileExtension::getType() const
{
    return audioTypeForExtension(file.getFileExtension());
}

bool ODJAudioFileExtension::isSupported() const
{
    const int type = getType();
    return type >= AudioFileType::mp3 && type <= AudioFileType::aiff;
}
