/*
 * Decodes MP3, MP4, M4A and AAC audio for JUCE through an FFmpeg-backed decoder, with one shared
 * reader base, one shared format base and a thin subclass of each per file type. A format's
 * createReaderFor has makeReader build the reader, whose constructor opens the decoder and sets ok
 * as its last step; a reader that is not ok is thrown away. Afterwards readSamples cuts a request
 * into blocks, extract decodes each block as interleaved 16-bit samples into one buffer,
 * overwriting the block before, and readSamples spreads it over the caller's channels.
 */
#include "track/QuickTimeAudioFormat.h"

#include "platform/FfmpegAudioDecoder.h"

#include <algorithm>

namespace QuickTimeExtensions
{
const char* const mp3 = ".mp3";
const char* const mp4 = ".mp4";
const char* const m4a = ".m4a";
const char* const aac = ".aac";
const char* const mov = ".mov";
} // namespace QuickTimeExtensions

namespace
{
const char* const mp3FormatName = "MP3 file";
const char* const mp4FormatName = "MP4 file";
const char* const m4aFormatName = "M4A file";
const char* const aacFormatName = "AAC file";

constexpr int defaultPacketsPerRead = 10;
constexpr int minFramesPerRead = 1024;
} // namespace

bool isQuickTimeAvailable()
{
    return ordane::platform::isFfmpegDecoderAvailable();
}

// Failure is not thrown: every early return comes before ok is set, and createReaderFor tests that
// flag.
QTAudioReaderBase::QTAudioReaderBase(juce::InputStream* source, const juce::String& name, int packets)
    : juce::AudioFormatReader(source, name), packetsPerRead(packets)
{
    bitsPerSample = 16;
    usesFloatingPointData = false;
    if (input == nullptr || ! isQuickTimeAvailable())
        return;

    // A stream that cannot tell its length is read into memory first, as the
    // decoder repositions freely.
    juce::InputStream* readFrom = input;
    if (input->getTotalLength() < 0)
    {
        juce::MemoryBlock bytes;
        input->readIntoMemoryBlock(bytes);
        // Held in a member because the decoder keeps reading from it after the constructor ends.
        memoryCopy = std::make_unique<juce::MemoryInputStream>(std::move(bytes));
        readFrom = memoryCopy.get();
    }

    ordane::platform::FfmpegAudioDecoder::Options options;
    // An MP4 file holding more than the sound (a video track, say) is refused.
    options.refuseMultipleTracks = (name == mp4FormatName);
    decoder = std::make_unique<ordane::platform::FfmpegAudioDecoder>(*readFrom, options);
    if (! decoder->isOpen())
    {
        decoder.reset();
        return;
    }

    bitRate = decoder->getBitRate();
    lengthInSamples = decoder->getLengthInSamples();
    samplesPerPacket = decoder->getSamplesPerPacket();
    // Ten packets of 1024 frames give 10240 frames; ten of 64 would give only 640, so the minimum
    // of 1024 applies.
    framesPerRead = std::max(minFramesPerRead, packetsPerRead * samplesPerPacket);
    sampleRate = decoder->getSampleRate();
    numChannels = (unsigned int) decoder->getNumChannels();
    // Sized in samples, not frames, so numChannels must be set first: 10240 stereo frames need
    // 20480 entries.
    buffer.allocate((size_t) framesPerRead * numChannels, true);
    position = 0;
    ok = true;
}

QTAudioReaderBase::~QTAudioReaderBase()
{
    // The decoder reads from `input`, which the base class deletes after this.
    decoder.reset();
}

// Counts are in frames. A count above framesPerRead is refused because it would overrun the
// buffer, and position moves only after a successful decode.
bool QTAudioReaderBase::extract(juce::int64 start, int count)
{
    if (! ok || count > framesPerRead)
        return false;
    if (! decoder->read(buffer.get(), start, count))
        return false;
    position = start + count;
    return true;
}

bool QTAudioReaderBase::readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                    juce::int64 startSampleInFile, int numSamples)
{
    if (! ok)
        return false;
    // Samples are interleaved by the decoded channel count; a caller asking
    // for fewer or more channels than the file has must not shift the stride.
    const int stride = (int) numChannels;
    while (numSamples > 0)
    {
        // With framesPerRead at 10240, a request for 25000 frames is decoded as 10240, 10240 and
        // 4520.
        const int count = std::min(framesPerRead, numSamples);
        if (! extract(startSampleInFile, count))
            return false;
        for (int c = 0; c < numDestChannels; ++c)
        {
            int* dest = destChannels[c];
            // JUCE callers pass null for a channel they do not want.
            if (dest == nullptr)
                continue;
            dest += startOffsetInDestBuffer;
            // A mono file read into two channels leaves the second one silent.
            if (c >= stride)
            {
                std::fill(dest, dest + count, 0);
                continue;
            }
            const int16_t* src = buffer.get() + c;
            // Scales 16 bits to the full 32-bit range: 16384 becomes 1073741824, and -32768
            // becomes -2147483648, which still fits an int.
            for (int j = 0; j < count; ++j)
                dest[j] = (int) src[j * stride] * 65536; // 32-bit integer samples
        }
        startSampleInFile += count;
        startOffsetInDestBuffer += count;
        numSamples -= count;
    }
    return true;
}

QTMp3AudioReader::QTMp3AudioReader(juce::InputStream* s) : QTAudioReaderBase(s, mp3FormatName, defaultPacketsPerRead) {}
// The name passed here also switches on the refusal of multiple tracks in the base constructor;
// the other three readers leave it off.
QTMp4AudioReader::QTMp4AudioReader(juce::InputStream* s) : QTAudioReaderBase(s, mp4FormatName, defaultPacketsPerRead) {}
QTM4aAudioReader::QTM4aAudioReader(juce::InputStream* s) : QTAudioReaderBase(s, m4aFormatName, defaultPacketsPerRead) {}
QTAacAudioReader::QTAacAudioReader(juce::InputStream* s) : QTAudioReaderBase(s, aacFormatName, defaultPacketsPerRead) {}

QuickTimeAudioFormatBase::QuickTimeAudioFormatBase(const juce::String& formatName, const char* extension, int f)
    : juce::AudioFormat(formatName, juce::StringArray(extension)), flag(f)
{
}

// The reader owns the stream and deletes it when destroyed, so a successful return hands both to
// the caller.
juce::AudioFormatReader* QuickTimeAudioFormatBase::createReaderFor(juce::InputStream* sourceStream,
                                                                   bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;
    std::unique_ptr<QTAudioReaderBase> reader(makeReader(sourceStream));
    if (reader->isOk())
        return reader.release();
    // Must happen before the return destroys the reader, or the base class would delete the
    // caller's stream.
    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr; // the caller keeps the stream
    return nullptr;
}

QuickTimeMp3AudioFormat::QuickTimeMp3AudioFormat() : QuickTimeAudioFormatBase(mp3FormatName, QuickTimeExtensions::mp3, 1) {}
QuickTimeMp4AudioFormat::QuickTimeMp4AudioFormat() : QuickTimeAudioFormatBase(mp4FormatName, QuickTimeExtensions::mp4, 1) {}
QuickTimeM4aAudioFormat::QuickTimeM4aAudioFormat() : QuickTimeAudioFormatBase(m4aFormatName, QuickTimeExtensions::m4a, 1) {}
QuickTimeAacAudioFormat::QuickTimeAacAudioFormat() : QuickTimeAudioFormatBase(aacFormatName, QuickTimeExtensions::aac, 1) {}

QTAudioReaderBase* QuickTimeMp3AudioFormat::makeReader(juce::InputStream* s) { return new QTMp3AudioReader(s); }
QTAudioReaderBase* QuickTimeMp4AudioFormat::makeReader(juce::InputStream* s) { return new QTMp4AudioReader(s); }
QTAudioReaderBase* QuickTimeM4aAudioFormat::makeReader(juce::InputStream* s) { return new QTM4aAudioReader(s); }
QTAudioReaderBase* QuickTimeAacAudioFormat::makeReader(juce::InputStream* s) { return new QTAacAudioReader(s); }
