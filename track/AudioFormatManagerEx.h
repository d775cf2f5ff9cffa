#pragma once
#include <juce_audio_formats/juce_audio_formats.h>

// The format manager every part of the program opens audio files with. The
// formats it registers are deleted with it.
class AudioFormatManagerEx : public juce::AudioFormatManager
{
public:
    AudioFormatManagerEx() = default;

    // WAV (the default format), AIFF, then MP3, MP4, M4A and AAC.
    void registerFormats();

private:
    JUCE_DECLARE_NON_COPYABLE(AudioFormatManagerEx)
};
