#pragma once
#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace ordane::platform
{
// Decodes the first audio track of an MP3, ADTS AAC or MP4/M4A stream with
// FFmpeg into interleaved signed 16-bit PCM of one or two channels (more
// channels are mixed down to stereo).
//
// Positions count from the first sample the decoder delivers: no encoder
// delay or padding is trimmed (the decoder runs with AV_CODEC_FLAG2_SKIP_MANUAL
// and MP4 edit lists are ignored), so a position means the same thing whatever
// tool decoded the stream untrimmed.
//
// Opening scans the whole stream once, packet by packet, to learn its exact
// length and where each packet starts (MPEG audio and AAC need only the
// demuxer for that; other codecs are decoded once). Reads at any position
// then give the same samples as one sequential pass: the decoder is restarted
// a few packets before the wanted one and its output is discarded up to the
// exact sample. Every packet keeps the frames the scan gave it; one that
// fails to decode leaves silence there, so what follows a damaged stretch
// stays at its position. MPEG layer I and II streams go to FFmpeg's
// floating-point decoders, whose output does not depend on where decoding
// began (the fixed-point ones carry rounding state through the whole stream).
//
// The stream is read through AVIO callbacks and is not owned: it must outlive
// the decoder and know its length (a stream that does not is refused). One
// decoder is used by one thread at a time.
class FfmpegAudioDecoder
{
public:
    struct Options
    {
        // Refuse a stream whose container holds more than one track
        // (attached pictures such as cover art do not count).
        bool refuseMultipleTracks = false;
    };

    FfmpegAudioDecoder(juce::InputStream& source, Options options);
    explicit FfmpegAudioDecoder(juce::InputStream& source) : FfmpegAudioDecoder(source, Options{}) {}
    ~FfmpegAudioDecoder();

    FfmpegAudioDecoder(const FfmpegAudioDecoder&) = delete;
    FfmpegAudioDecoder& operator=(const FfmpegAudioDecoder&) = delete;

    bool isOpen() const noexcept;
    double getSampleRate() const noexcept;
    int getNumChannels() const noexcept;          // 1 or 2 once open
    int64_t getLengthInSamples() const noexcept;  // exact number of decoded frames
    int getBitRate() const noexcept;              // bits per second of the encoded stream, 0 when unknown
    int getSamplesPerPacket() const noexcept;     // frames of the first decoded packet

    // Fills dest with numFrames interleaved frames starting at startSample.
    // Frames at or past the end are silence. False when the decoder is not
    // open or the stream cannot be repositioned.
    bool read(int16_t* dest, int64_t startSample, int numFrames);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// True when FFmpeg offers every demuxer and decoder the four compressed audio
// formats need (MP4/M4A, MP3, ADTS AAC).
bool isFfmpegDecoderAvailable();
} // namespace ordane::platform
