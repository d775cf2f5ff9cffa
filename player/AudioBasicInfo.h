#pragma once
// The basic facts of an opened audio file, copied by value.
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>

class AudioBasicInfo
{
public:
    AudioBasicInfo() = default;
    AudioBasicInfo(const AudioBasicInfo&) = default;
    AudioBasicInfo& operator=(const AudioBasicInfo&) = default;
    virtual ~AudioBasicInfo() = default;

    // With a reader fills every field; with null (or a reader without an
    // input stream) clears every field.
    void setFromReader(juce::AudioFormatReader* reader);

    const juce::String& getFormatName() const noexcept { return formatName; }
    double getSampleRate() const noexcept { return sampleRate; }
    std::uint32_t getBitsPerSample() const noexcept { return bitsPerSample; }
    double getLengthInSeconds() const noexcept { return lengthInSeconds; }
    std::int32_t getLengthInSamples() const noexcept { return lengthInSamples; }
    std::int32_t getNumChannels() const noexcept { return numChannels; }
    bool isVbr() const noexcept { return vbr; }
    std::int32_t getBitRate() const noexcept { return bitRate; }

private:
    juce::String formatName;
    double sampleRate = 0.0;
    std::uint32_t bitsPerSample = 0;
    double lengthInSeconds = 0.0;
    std::int32_t lengthInSamples = 0;
    std::int32_t numChannels = 0;
    bool vbr = false;
    std::int32_t bitRate = 0;
};
