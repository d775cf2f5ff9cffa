#include "player/ODJAudioPlayer.h"

#include "app/ODJAudioFileExtension.h"
#include "app/ODJFileLogger.h"

#include <memory>

namespace
{
void logText(const char* text)
{
    if (auto* logger = ODJSingletonFileLogger::getInstance())
        logger->log(text, 0);
}

// The formats whose readers exist so far: the framework's WAV and AIFF. The
// decoders of MP3, M4A, MP4 and AAC come with the track subsystem's audio
// format manager; until then no reader opens those files and they read as
// "no reader" (-6), which is what the check answers for any unreadable file.
std::unique_ptr<juce::AudioFormatReader> createReaderFor(const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerFormat(new juce::WavAudioFormat(), true);
    formats.registerFormat(new juce::AiffAudioFormat(), false);
    return std::unique_ptr<juce::AudioFormatReader>(formats.createReaderFor(file));
}
} // namespace

int ODJAudioPlayer::checkMediaPlayerCompliance(const juce::File& file)
{
    AudioBasicInfo info;
    {
        auto reader = createReaderFor(file);
        info.setFromReader(reader.get());
    }

    const int channels = info.getNumChannels();
    if (channels == 0)
        return -6;
    if (channels != 1 && channels != 2)
    {
        logText("invalid! file is not stereo or Mono.");
        return -1;
    }

    switch (ODJAudioFileExtension(file).getType())
    {
        case AudioFileType::wav:
        case AudioFileType::aif:
        case AudioFileType::aiff:
            if (info.getSampleRate() != 44100.0)
                return -4;
            return info.getBitsPerSample() >= 16 && info.getBitsPerSample() <= 24 ? 0 : -5;

        case AudioFileType::mp4:
            juce::Logger::outputDebugString(file.getFullPathName() + ":MP4 format Name is " + info.getFormatName());
            [[fallthrough]];
        case AudioFileType::m4a:
        case AudioFileType::aac:
            if (info.getSampleRate() != 44100.0)
            {
                logText("invalid! out of samplerate range");
                return -4;
            }
            return 0;

        case AudioFileType::mp3:
            // The version, layer and bit-rate tests need the MP3 frame scan of
            // the track subsystem; no MP3 reader exists before it, so this is
            // not reached yet.
            return -6;

        default:
            return 255;
    }
}

int checkAudioFileCompliance(const juce::File& file)
{
    return ODJAudioPlayer::checkMediaPlayerCompliance(file);
}
