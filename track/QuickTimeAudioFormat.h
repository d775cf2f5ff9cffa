#pragma once
#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>

namespace ordane::platform
{
class FfmpegAudioDecoder;
}

// The compressed audio formats (MP3, MP4, M4A, AAC). They read only; decoding
// goes through the FFmpeg layer of platform/, which delivers interleaved
// 16-bit PCM of at most two channels counted from the first decoded sample.

// File extensions of the formats (one each); ".mov" is known but no format
// claims it.
namespace QuickTimeExtensions
{
extern const char* const mp3;
extern const char* const mp4;
extern const char* const m4a;
extern const char* const aac;
extern const char* const mov;
} // namespace QuickTimeExtensions

// True when the decoder behind these formats is present. Start-up uses it to
// decide whether to warn the user; the formats are registered either way.
bool isQuickTimeAvailable();

// The reader shared by the four formats.
class QTAudioReaderBase : public juce::AudioFormatReader
{
public:
    // The reader owns `source` (through juce::AudioFormatReader::input).
    QTAudioReaderBase(juce::InputStream* source, const juce::String& formatName, int packetsPerRead);
    ~QTAudioReaderBase() override;

    bool isOk() const noexcept { return ok; }
    // Bits per second of the encoded stream; 0 when the file states none.
    int getBitRate() const noexcept { return bitRate; }
    int getSamplesPerPacket() const noexcept { return samplesPerPacket; }
    int getFramesPerRead() const noexcept { return framesPerRead; }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override;

private:
    // Fills the buffer with `count` frames starting at `start`.
    bool extract(juce::int64 start, int count);

    bool ok = false;
    int bitRate = 0;
    std::unique_ptr<juce::InputStream> memoryCopy; // the bytes of a stream of unknown length
    std::unique_ptr<ordane::platform::FfmpegAudioDecoder> decoder;
    int samplesPerPacket = 0;
    int packetsPerRead = 0;
    int framesPerRead = 1024;
    juce::HeapBlock<int16_t> buffer;
    juce::int64 position = 0; // the next frame the decoder delivers

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QTAudioReaderBase)
};

class QTMp3AudioReader : public QTAudioReaderBase
{
public:
    explicit QTMp3AudioReader(juce::InputStream* source);
};

class QTMp4AudioReader : public QTAudioReaderBase
{
public:
    explicit QTMp4AudioReader(juce::InputStream* source);
};

class QTM4aAudioReader : public QTAudioReaderBase
{
public:
    explicit QTM4aAudioReader(juce::InputStream* source);
};

class QTAacAudioReader : public QTAudioReaderBase
{
public:
    explicit QTAacAudioReader(juce::InputStream* source);
};

class QuickTimeAudioFormatBase : public juce::AudioFormat
{
public:
    QuickTimeAudioFormatBase(const juce::String& formatName, const char* extension, int flag);

    int getFlag() const noexcept { return flag; }

    juce::Array<int> getPossibleSampleRates() override { return {}; }
    juce::Array<int> getPossibleBitDepths() override { return {}; }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream,
                                             bool deleteStreamIfOpeningFails) override;
    juce::AudioFormatWriter* createWriterFor(juce::OutputStream*, double, unsigned int, int,
                                             const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;

protected:
    virtual QTAudioReaderBase* makeReader(juce::InputStream* sourceStream) = 0;

private:
    const int flag;
};

class QuickTimeMp3AudioFormat : public QuickTimeAudioFormatBase
{
public:
    QuickTimeMp3AudioFormat();

protected:
    QTAudioReaderBase* makeReader(juce::InputStream* sourceStream) override;
};

class QuickTimeMp4AudioFormat : public QuickTimeAudioFormatBase
{
public:
    QuickTimeMp4AudioFormat();

protected:
    QTAudioReaderBase* makeReader(juce::InputStream* sourceStream) override;
};

class QuickTimeM4aAudioFormat : public QuickTimeAudioFormatBase
{
public:
    QuickTimeM4aAudioFormat();

protected:
    QTAudioReaderBase* makeReader(juce::InputStream* sourceStream) override;
};

class QuickTimeAacAudioFormat : public QuickTimeAudioFormatBase
{
public:
    QuickTimeAacAudioFormat();

protected:
    QTAudioReaderBase* makeReader(juce::InputStream* sourceStream) override;
};
