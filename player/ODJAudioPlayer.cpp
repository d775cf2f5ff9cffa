#include "player/ODJAudioPlayer.h"

#include "app/ODJAudioFileExtension.h"
#include "app/ODJFileLogger.h"
#include "track/AudioFormatManagerEx.h"

#include <memory>

namespace
{
void logText(const char* text)
{
    if (auto* logger = ODJSingletonFileLogger::getInstance())
        logger->log(text, 0);
}

// Opens a file with the program's format manager: WAV, AIFF and the
// compressed formats (MP3, MP4, M4A, AAC) decoded through FFmpeg. Only the
// format whose extension the file carries tries it; a file no reader opens
// reads as "no channels" (-6).
std::unique_ptr<juce::AudioFormatReader> createReaderFor(const juce::File& file)
{
    AudioFormatManagerEx formats;
    formats.registerFormats();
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
            // An MP3 reader opens the file, but the MPEG version, layer and
            // bit-rate tests need the MP3 frame scan, which is not built yet;
            // until it is, an MP3 file is not accepted.
            return -6;

        default:
            return 255;
    }
}

int checkAudioFileCompliance(const juce::File& file)
{
    return ODJAudioPlayer::checkMediaPlayerCompliance(file);
}
