#include "player/AudioBasicInfo.h"

#include "app/ODJAudioFileExtension.h"

#include <algorithm>

void AudioBasicInfo::setFromReader(juce::AudioFormatReader* reader)
{
    *this = AudioBasicInfo();

    if (reader == nullptr || reader->input == nullptr)
        return;

    formatName = reader->getFormatName();
    sampleRate = reader->sampleRate;
    bitsPerSample = static_cast<std::uint32_t>(reader->bitsPerSample);
    numChannels = static_cast<std::int32_t>(reader->numChannels);
    lengthInSamples = static_cast<std::int32_t>(std::min<juce::int64>(reader->lengthInSamples, 0x7FFFFFFF));
    lengthInSeconds = sampleRate > 0.0 ? lengthInSamples / sampleRate : 0.0;

    juce::File file;
    if (auto* fileStream = dynamic_cast<juce::FileInputStream*>(reader->input))
        file = fileStream->getFile();

    switch (ODJAudioFileExtension(file).getType())
    {
        case AudioFileType::mp3:
        case AudioFileType::m4a:
        case AudioFileType::mp4:
        case AudioFileType::aac:
            // The MP3 frame scan (constant rate and VBR flag) and the decoder
            // readers that report a bit rate come with the track subsystem's
            // audio formats; until then the bit rate stays 0.
            break;
        default:
            bitRate = static_cast<std::int32_t>(static_cast<std::uint32_t>(sampleRate) * bitsPerSample
                                                * static_cast<std::uint32_t>(numChannels));
            break;
    }
}
