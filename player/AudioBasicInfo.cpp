#include "player/AudioBasicInfo.h"

#include "app/ODJAudioFileExtension.h"
#include "track/QuickTimeAudioFormat.h"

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
            // An MP3 file's rate (the reader's for a VBR file, else the
            // constant rate of a frame scan) needs the MP3 frame scan, which
            // is not built yet; until it is, the bit rate stays 0.
            break;
        case AudioFileType::m4a:
        case AudioFileType::mp4:
        case AudioFileType::aac:
            // The rate the decoder reports for the encoded stream; 0 when the
            // file states none or the reader is not one of the compressed
            // formats' readers.
            if (auto* compressed = dynamic_cast<QTAudioReaderBase*>(reader))
                bitRate = static_cast<std::int32_t>(std::max(compressed->getBitRate(), 0));
            break;
        default:
            bitRate = static_cast<std::int32_t>(static_cast<std::uint32_t>(sampleRate) * bitsPerSample
                                                * static_cast<std::uint32_t>(numChannels));
            break;
    }
}
