/*
 * Registers the audio formats in the order JUCE tries them when opening a file, so WAV and AIFF
 * come before the QuickTime formats.
 */
#include "track/AudioFormatManagerEx.h"

#include "track/QuickTimeAudioFormat.h"

void AudioFormatManagerEx::registerFormats()
{
    registerFormat(new juce::WavAudioFormat(), true);
    registerFormat(new juce::AiffAudioFormat(), false);
    registerFormat(new QuickTimeMp3AudioFormat(), false);
    registerFormat(new QuickTimeMp4AudioFormat(), false);
    registerFormat(new QuickTimeM4aAudioFormat(), false);
    registerFormat(new QuickTimeAacAudioFormat(), false);
}
