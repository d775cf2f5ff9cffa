// The compressed audio formats (MP3, MP4, M4A, AAC) and the format manager.
//
// Fixtures are encoded at test time with Debian's ffmpeg into a temporary
// folder. Every decode is checked against the ffmpeg command line decoding
// the same file with trimming off:
//   -flags2 +skip_manual   the decoder keeps the encoder delay and padding
//                          that an MP3's LAME/Info header announces (and that
//                          the MP4 demuxer derives from an edit list),
//                          exporting them as side data instead of cutting;
//   -ignore_editlist 1     (MP4/M4A only: the option belongs to the MP4
//                          demuxer, the others reject it) keeps every packet
//                          of the track, the priming ones included.
// For a 3 s source the default decode is trimmed (MP3: 132300 frames; M4A:
// 133120, the edit list cutting the 1024 priming frames); untrimmed it is 116
// MP3 frames (133632) and 131 AAC packets (134144), which is also what an
// ADTS file (no delay information) gives.
#include <unistd.h>
#include "track/AudioFormatManagerEx.h"
#include "track/QuickTimeAudioFormat.h"
#include "platform/FfmpegAudioDecoder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace
{
const char* const ffmpegPath = "/usr/bin/ffmpeg";

// Two channels of different partials, so that swapped or shifted channels show.
const char* const stereoSource =
    "aevalsrc=0.4*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)*sin(2*PI*3*t)"
    "|0.3*sin(2*PI*660*t)+0.15*sin(2*PI*2500*t):s=44100:d=3";

struct Output
{
    bool ok = false;
    juce::MemoryBlock data;
};

// Runs a program with an argument list (no shell) and keeps its standard output.
Output runTool(const juce::StringArray& args)
{
    Output out;
    juce::ChildProcess process;
    if (! process.start(args, juce::ChildProcess::wantStdOut))
        return out;
    char chunk[65536];
    for (;;)
    {
        const int got = process.readProcessOutput(chunk, sizeof(chunk));
        if (got > 0)
            out.data.append(chunk, (size_t) got);
        else if (! process.isRunning())
            break;
    }
    process.waitForProcessToFinish(60000);
    out.ok = process.getExitCode() == 0;
    return out;
}

juce::StringArray operator+(juce::StringArray a, const juce::StringArray& b)
{
    a.addArray(b);
    return a;
}

bool encode(const juce::StringArray& inputs, const juce::StringArray& options, const juce::File& target)
{
    juce::StringArray args { ffmpegPath, "-nostdin", "-v", "error", "-y" };
    args.addArray(inputs);
    args.addArray(options);
    args.add(target.getFullPathName());
    return runTool(args).ok && target.getSize() > 0;
}

// What ffmpeg decodes, untrimmed, as interleaved 16-bit frames of `channels`.
std::vector<int16_t> referenceDecode(const juce::File& file, int channels, const char* decoder = nullptr)
{
    juce::StringArray args { ffmpegPath, "-nostdin", "-v", "error", "-flags2", "+skip_manual" };
    if (decoder != nullptr)
        args.addArray({ "-c:a", decoder });
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".m4a" || ext == ".mp4")
        args.addArray({ "-ignore_editlist", "1" });
    args.addArray({ "-i", file.getFullPathName(), "-map", "0:a:0", "-f", "s16le", "-ac", juce::String(channels), "-" });
    const auto out = runTool(args);
    std::vector<int16_t> samples(out.data.getSize() / sizeof(int16_t));
    if (out.ok)
        std::memcpy(samples.data(), out.data.getData(), samples.size() * sizeof(int16_t));
    else
        samples.clear();
    return samples;
}

struct Fixture
{
    const char* name;        // file name in the temporary folder
    const char* formatName;  // the format that must open it
    int channels;            // channels the reader must report
    int framesPerRead;       // ten packets of decoded frames
    double sampleRate = 44100.0;
    const char* decoder = nullptr; // the reference's decoder when not ffmpeg's default
};

// The files every decoding test runs on.
const Fixture fixtures[] = {
    { "cbr.mp3", "MP3 file", 2, 11520 },
    { "vbr.mp3", "MP3 file", 2, 11520 },
    { "mono.mp3", "MP3 file", 1, 11520 },
    { "mpeg2.mp3", "MP3 file", 1, 5760, 22050.0 }, // MPEG-2 layer III: 576 frames a packet
    { "cover.mp3", "MP3 file", 2, 11520 },
    { "adts.aac", "AAC file", 2, 10240 },
    { "audio.m4a", "M4A file", 2, 10240 },
    { "cover.m4a", "M4A file", 2, 10240 },
    { "audio.mp4", "MP4 file", 2, 10240 },
    { "surround.aac", "AAC file", 2, 10240 },
    // MPEG-1 layer II under an .mp3 name, decoded in floating point: the
    // fixed-point decoder's rounding state spans the whole stream, and no
    // restart before a packet could reproduce it.
    { "layer2.mp3", "MP3 file", 2, 11520, 44100.0, "mp2float" },
    { "mpeg2-layer2.mp3", "MP3 file", 1, 11520, 24000.0, "mp2float" }, // 1152 frames a packet at the half rates too
    { "alac.m4a", "M4A file", 2, 40960 },         // lossless: every packet decoded once to count it
    { "mp3.mp4", "MP4 file", 2, 11520 },          // MPEG audio in the MP4 container
    // A mono file with a stereo one appended: the stereo part is mixed down
    // to the one channel the stream starts with.
    { "joined.mp3", "MP3 file", 1, 11520 },
};

class DecoderTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new juce::File(juce::File::getSpecialLocation(juce::File::tempDirectory)
                                    .getNonexistentChildFile("ordane-decoder-" + juce::String(static_cast<int>(::getpid())), "", false));
        folder->createDirectory();
        made = makeFixtures();
    }

    static void TearDownTestSuite()
    {
        folder->deleteRecursively();
        delete folder;
        folder = nullptr;
    }

    static juce::File file(const juce::String& name) { return folder->getChildFile(name); }

    // The files one after the other, as a tool that joins MP3 files by
    // copying writes them.
    static bool join(std::initializer_list<juce::File> parts, const juce::File& target)
    {
        juce::MemoryBlock joined;
        for (const auto& part : parts)
        {
            juce::MemoryBlock bytes;
            if (! part.loadFileAsData(bytes))
                return false;
            joined.append(bytes.getData(), bytes.getSize());
        }
        return target.replaceWithData(joined.getData(), joined.getSize());
    }

    static bool makeFixtures()
    {
        const juce::StringArray source { "-f", "lavfi", "-i", stereoSource };
        const auto cover = file("cover.png");
        // Noise substitution draws from the AAC decoder's running random
        // generator, which no restart reproduces; the fixtures leave it out
        // so that reads at any position can be compared bit for bit.
        const juce::StringArray aac { "-c:a", "aac", "-b:a", "128k", "-aac_pns", "0" };
        juce::StringArray withCover = source;
        withCover.addArray({ "-i", cover.getFullPathName(), "-map", "0:a", "-map", "1:v" });

        return encode({ "-f", "lavfi", "-i", "color=c=red:s=32x32:d=1" }, { "-frames:v", "1" }, cover)
               && encode(source, { "-c:a", "libmp3lame", "-b:a", "128k" }, file("cbr.mp3"))
               && encode(source, { "-c:a", "libmp3lame", "-q:a", "4" }, file("vbr.mp3"))
               && encode(source, { "-c:a", "libmp3lame", "-b:a", "64k", "-ac", "1" }, file("mono.mp3"))
               && join({ file("mono.mp3"), file("cbr.mp3") }, file("joined.mp3"))
               && encode(source, { "-c:a", "libmp3lame", "-b:a", "32k", "-ac", "1", "-ar", "22050" }, file("mpeg2.mp3"))
               && encode(withCover, { "-c:a", "libmp3lame", "-b:a", "128k", "-c:v", "png", "-disposition:v", "attached_pic" },
                         file("cover.mp3"))
               && encode(source, { "-c:a", "mp2", "-b:a", "192k", "-f", "mp2" }, file("layer2.mp3"))
               && encode(source, { "-c:a", "mp2", "-b:a", "64k", "-ac", "1", "-ar", "24000", "-f", "mp2" },
                         file("mpeg2-layer2.mp3"))
               && encode(source, { "-c:a", "alac" }, file("alac.m4a"))
               && encode(source, { "-c:a", "libmp3lame", "-b:a", "128k" }, file("mp3.mp4"))
               && encode(source, aac + juce::StringArray { "-f", "adts" }, file("adts.aac"))
               && encode(source, aac, file("audio.m4a"))
               && encode(withCover, aac + juce::StringArray { "-c:v", "png", "-disposition:v", "attached_pic" },
                         file("cover.m4a"))
               && encode(source, aac, file("audio.mp4"))
               && encode({ "-f", "lavfi", "-i",
                           "aevalsrc=0.3*sin(2*PI*300*t)|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*700*t)|0.1*sin(2*PI*60*t)"
                           "|0.2*sin(2*PI*900*t)|0.2*sin(2*PI*1100*t):s=44100:d=2:c=5.1" },
                         aac + juce::StringArray { "-f", "adts" }, file("surround.aac"))
               && encode({ "-f", "lavfi", "-i", "testsrc=s=64x48:d=2", "-f", "lavfi", "-i", stereoSource },
                         { "-shortest", "-c:v", "mpeg4", "-c:a", "aac" }, file("video.mp4"));
    }

    static std::unique_ptr<juce::AudioFormatReader> open(const juce::File& f)
    {
        AudioFormatManagerEx manager;
        manager.registerFormats();
        return std::unique_ptr<juce::AudioFormatReader>(manager.createReaderFor(f));
    }

    // Reads [start, start + count) through the reader; 16-bit values per channel.
    static std::vector<std::vector<int>> readBlock(juce::AudioFormatReader& reader, int64_t start, int count)
    {
        std::vector<std::vector<int>> channels(reader.numChannels, std::vector<int>((size_t) count));
        std::vector<int*> pointers;
        for (auto& c : channels)
            pointers.push_back(c.data());
        if (! reader.read(pointers.data(), (int) pointers.size(), start, count, false))
            return {};
        for (auto& c : channels)
            for (auto& v : c)
                v >>= 16;
        return channels;
    }

    // Reads the whole file: the same length and samples as the command line
    // decode of it.
    static void expectReadsAsTheCommandLine(const juce::File& f, int channels);

    static inline juce::File* folder = nullptr;
    static inline bool made = false;
};

// Compares one block against the reference; frames past its end must be silent.
::testing::AssertionResult sameAsReference(const std::vector<std::vector<int>>& block,
                                           const std::vector<int16_t>& reference, int channels, int64_t start)
{
    if (block.size() != (size_t) channels)
        return ::testing::AssertionFailure() << "read failed or wrong channel count";
    const int64_t frames = (int64_t) reference.size() / channels;
    for (int c = 0; c < channels; ++c)
        for (size_t j = 0; j < block[c].size(); ++j)
        {
            const int64_t pos = start + (int64_t) j;
            const int expected = pos < frames ? reference[(size_t) (pos * channels + c)] : 0;
            if (block[c][j] != expected)
                return ::testing::AssertionFailure() << "channel " << c << " frame " << pos << ": " << block[c][j]
                                                     << " instead of " << expected;
        }
    return ::testing::AssertionSuccess();
}

void DecoderTest::expectReadsAsTheCommandLine(const juce::File& f, int channels)
{
    const auto reference = referenceDecode(f, channels);
    ASSERT_FALSE(reference.empty());
    auto reader = open(f);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->lengthInSamples, (int64_t) reference.size() / channels);
    EXPECT_TRUE(sameAsReference(readBlock(*reader, 0, (int) reader->lengthInSamples), reference, channels, 0));
}

TEST_F(DecoderTest, formatManagerRegistersTheSixFormatsInOrder)
{
    AudioFormatManagerEx manager;
    manager.registerFormats();
    const char* const names[] = { "WAV file", "AIFF file", "MP3 file", "MP4 file", "M4A file", "AAC file" };
    ASSERT_EQ(manager.getNumKnownFormats(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(manager.getKnownFormat(i)->getFormatName(), juce::String(names[i])) << i;
    ASSERT_NE(manager.getDefaultFormat(), nullptr);
    EXPECT_EQ(manager.getDefaultFormat()->getFormatName(), "WAV file");

    const char* const extensions[] = { ".mp3", ".mp4", ".m4a", ".aac" };
    for (int i = 0; i < 4; ++i)
    {
        auto* format = manager.getKnownFormat(2 + i);
        EXPECT_EQ(format->getFileExtensions(), juce::StringArray(extensions[i])) << i;
        EXPECT_TRUE(format->getPossibleSampleRates().isEmpty());
        EXPECT_TRUE(format->getPossibleBitDepths().isEmpty());
        juce::MemoryOutputStream sink;
        EXPECT_EQ(format->createWriterFor(&sink, 44100.0, 2u, 16, {}, 0), nullptr);
    }
    EXPECT_TRUE(isQuickTimeAvailable());
}

// Length, layout and every sample of one sequential pass equal the untrimmed
// command-line decode.
TEST_F(DecoderTest, sequentialReadMatchesTheUntrimmedReference)
{
    ASSERT_TRUE(made);
    for (const auto& fx : fixtures)
    {
        SCOPED_TRACE(fx.name);
        const auto reference = referenceDecode(file(fx.name), fx.channels, fx.decoder);
        ASSERT_FALSE(reference.empty());
        auto reader = open(file(fx.name));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->getFormatName(), juce::String(fx.formatName));
        EXPECT_EQ(reader->numChannels, (unsigned) fx.channels);
        EXPECT_EQ(reader->sampleRate, fx.sampleRate);
        EXPECT_EQ(reader->bitsPerSample, 16u);
        EXPECT_EQ(reader->lengthInSamples, (int64_t) reference.size() / fx.channels);
        auto* qt = dynamic_cast<QTAudioReaderBase*>(reader.get());
        ASSERT_NE(qt, nullptr);
        EXPECT_GT(qt->getBitRate(), 16000);
        EXPECT_EQ(qt->getFramesPerRead(), fx.framesPerRead);

        // Block sizes that do not divide the packet size, ending past the end.
        const int blockSize = 3001;
        for (int64_t start = 0; start < reader->lengthInSamples; start += blockSize)
        {
            const auto block = readBlock(*reader, start, blockSize);
            ASSERT_TRUE(sameAsReference(block, reference, fx.channels, start)) << "block at " << start;
        }
    }
}

// Reads at random positions, backwards and forwards, give the same samples as
// the sequential pass.
TEST_F(DecoderTest, randomPositionsMatchTheSequentialPass)
{
    ASSERT_TRUE(made);
    std::mt19937 random(20261213);
    for (const auto& fx : fixtures)
    {
        SCOPED_TRACE(fx.name);
        const auto reference = referenceDecode(file(fx.name), fx.channels, fx.decoder);
        auto reader = open(file(fx.name));
        ASSERT_NE(reader, nullptr);
        const int64_t length = reader->lengthInSamples;
        ASSERT_EQ(length, (int64_t) reference.size() / fx.channels);

        std::vector<int64_t> starts { length - 100, 0, length / 2, 1, 1151, 1152, 1024, length - 1 };
        for (int i = 0; i < 20; ++i)
            starts.push_back(std::uniform_int_distribution<int64_t>(0, length - 1)(random));
        for (const auto start : starts)
        {
            const int count = std::uniform_int_distribution<int>(1, 5000)(random);
            const auto block = readBlock(*reader, start, count);
            ASSERT_TRUE(sameAsReference(block, reference, fx.channels, start)) << "read at " << start;
        }
    }
}

// The decoder's own read: a request for no frames succeeds anywhere in an
// open stream and writes nothing; a negative count, or any read of a decoder
// that did not open, fails.
TEST_F(DecoderTest, decoderReadsOfNoFramesSucceedOnlyWhenOpen)
{
    ASSERT_TRUE(made);
    juce::FileInputStream in(file("cbr.mp3"));
    ASSERT_TRUE(in.openedOk());
    ordane::platform::FfmpegAudioDecoder decoder(in);
    ASSERT_TRUE(decoder.isOpen());
    const int64_t length = decoder.getLengthInSamples();
    int16_t dest[4] = { 7, 7, 7, 7 };
    for (const int64_t start : { int64_t(0), length / 2, length })
        EXPECT_TRUE(decoder.read(dest, start, 0)) << start;
    EXPECT_FALSE(decoder.read(dest, 0, -1));
    for (const int16_t v : dest)
        EXPECT_EQ(v, 7);

    juce::MemoryInputStream noSound("not a sound file at all", 23, false);
    ordane::platform::FfmpegAudioDecoder closed(noSound);
    EXPECT_FALSE(closed.isOpen());
    EXPECT_FALSE(closed.read(dest, 0, 0));
    EXPECT_FALSE(closed.read(dest, 0, 2));
}

// The reader interleaves by the file's channel count: asking a stereo file for
// one channel gives its left channel, not every other left/right sample.
TEST_F(DecoderTest, fewerDestinationChannelsKeepTheFileStride)
{
    ASSERT_TRUE(made);
    const auto reference = referenceDecode(file("cbr.mp3"), 2);
    auto reader = open(file("cbr.mp3"));
    ASSERT_NE(reader, nullptr);
    const int count = 20000;
    std::vector<int> left((size_t) count);
    int* channels[] = { left.data() };
    ASSERT_TRUE(reader->readSamples(channels, 1, 0, 5000, count));
    for (int j = 0; j < count; ++j)
        ASSERT_EQ(left[(size_t) j] >> 16, reference[(size_t) (5000 + j) * 2]) << j;
}

// A null destination channel is skipped, wherever it sits: the other
// channels still get their own samples.
TEST_F(DecoderTest, nullDestinationChannelsAreSkipped)
{
    ASSERT_TRUE(made);
    const auto reference = referenceDecode(file("cbr.mp3"), 2);
    auto reader = open(file("cbr.mp3"));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->numChannels, 2u);
    const int count = 3000;
    for (int skipped : { 0, 1, 2 })
    {
        SCOPED_TRACE(skipped);
        std::vector<std::vector<int>> dest(3, std::vector<int>((size_t) count, 12345));
        int* channels[] = { dest[0].data(), dest[1].data(), dest[2].data() };
        channels[skipped] = nullptr;
        ASSERT_TRUE(reader->readSamples(channels, 3, 0, 1000, count));
        for (int j = 0; j < count; ++j)
        {
            if (skipped != 0)
            {
                ASSERT_EQ(dest[0][(size_t) j] >> 16, reference[(size_t) (1000 + j) * 2]) << j;
            }
            if (skipped != 1)
            {
                ASSERT_EQ(dest[1][(size_t) j] >> 16, reference[(size_t) (1000 + j) * 2 + 1]) << j;
            }
            if (skipped != 2)
            {
                ASSERT_EQ(dest[2][(size_t) j], 0) << j;
            }
        }
    }
}

// Asking a mono file for two channels gives its samples on the first and
// silence on the second, not the first channel again one sample on.
TEST_F(DecoderTest, moreDestinationChannelsThanTheFileAreSilent)
{
    ASSERT_TRUE(made);
    const auto reference = referenceDecode(file("mono.mp3"), 1);
    auto reader = open(file("mono.mp3"));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->numChannels, 1u);
    const int count = 3000;
    std::vector<int> first((size_t) count), second((size_t) count, 12345);
    int* channels[] = { first.data(), second.data() };
    ASSERT_TRUE(reader->readSamples(channels, 2, 0, 2000, count));
    for (int j = 0; j < count; ++j)
    {
        ASSERT_EQ(first[(size_t) j] >> 16, reference[(size_t) (2000 + j)]) << j;
        ASSERT_EQ(second[(size_t) j], 0) << j;
    }
}

// A stream that reads forward only and cannot tell its length.
class ForwardOnlyStream : public juce::InputStream
{
public:
    explicit ForwardOnlyStream(const juce::MemoryBlock& data) : inner(data, true) {}
    juce::int64 getTotalLength() override { return -1; }
    bool isExhausted() override { return inner.isExhausted(); }
    int read(void* dest, int bytes) override { return inner.read(dest, bytes); }
    juce::int64 getPosition() override { return inner.getPosition(); }
    bool setPosition(juce::int64) override { return false; }

private:
    juce::MemoryInputStream inner;
};

// Streams that are not files (no name to go by, or not even a length) decode
// the same.
TEST_F(DecoderTest, readsFromOtherStreams)
{
    ASSERT_TRUE(made);
    for (const char* name : { "vbr.mp3", "adts.aac", "audio.m4a" })
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file(name).loadFileAsData(bytes));
        const auto reference = referenceDecode(file(name), 2);
        for (const bool forwardOnly : { false, true })
        {
            SCOPED_TRACE(juce::String(name) + (forwardOnly ? " forward only" : " in memory"));
            juce::InputStream* stream = forwardOnly ? static_cast<juce::InputStream*>(new ForwardOnlyStream(bytes))
                                                    : new juce::MemoryInputStream(bytes, true);
            QuickTimeMp3AudioFormat format; // the container is found from the content
            std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(stream, true));
            ASSERT_NE(reader, nullptr);
            ASSERT_EQ(reader->lengthInSamples, (int64_t) reference.size() / 2);
            const auto block = readBlock(*reader, 0, (int) reader->lengthInSamples);
            EXPECT_TRUE(sameAsReference(block, reference, 2, 0));
            EXPECT_TRUE(sameAsReference(readBlock(*reader, 70000, 3000), reference, 2, 70000));
        }
    }
}

// A stream that no longer reads as it did when the reader opened it (the file
// was rewritten under the reader) fails the reads that must reposition in it:
// they neither hang nor hand out other samples. The lossless file is used as
// it is several times larger than what the demuxer keeps buffered.
TEST_F(DecoderTest, readsFailWhenTheStreamChangedUnderTheReader)
{
    ASSERT_TRUE(made);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file("alac.m4a").loadFileAsData(bytes));
    ASSERT_GT(bytes.getSize(), 300000u);
    QuickTimeMp3AudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::MemoryInputStream(bytes, false), true));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(readBlock(*reader, reader->lengthInSamples / 2, 1000).size(), 2u);

    bytes.fillWith(0); // the stream reads the block in place
    EXPECT_TRUE(readBlock(*reader, 0, 1000).empty());
}

// A stream over memory that counts the bytes handed out.
class CountingStream : public juce::InputStream
{
public:
    CountingStream(const juce::MemoryBlock& data, int64_t& countIn) : inner(data, false), count(countIn) {}
    juce::int64 getTotalLength() override { return inner.getTotalLength(); }
    bool isExhausted() override { return inner.isExhausted(); }
    int read(void* dest, int bytes) override
    {
        const int got = inner.read(dest, bytes);
        count += std::max(got, 0);
        return got;
    }
    juce::int64 getPosition() override { return inner.getPosition(); }
    bool setPosition(juce::int64 position) override { return inner.setPosition(position); }

private:
    juce::MemoryInputStream inner;
    int64_t& count;
};

// A read far ahead of the last one repositions near the wanted frames: it
// reads a small part of the stream, not everything from the start up to them
// (which would make every jump into a long track as slow as decoding it).
TEST_F(DecoderTest, aFarReadRepositionsNearTheWantedFrames)
{
    ASSERT_TRUE(made);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file("alac.m4a").loadFileAsData(bytes));
    ASSERT_GT(bytes.getSize(), 300000u); // several times the decoder's read buffer
    const auto reference = referenceDecode(file("alac.m4a"), 2);
    int64_t count = 0;
    QuickTimeMp3AudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(new CountingStream(bytes, count), true));
    ASSERT_NE(reader, nullptr);
    const int64_t length = reader->lengthInSamples;
    ASSERT_TRUE(sameAsReference(readBlock(*reader, length / 10, 1000), reference, 2, length / 10));

    count = 0;
    const int64_t far = length - length / 10;
    EXPECT_TRUE(sameAsReference(readBlock(*reader, far, 1000), reference, 2, far));
    EXPECT_GT(count, 0);
    EXPECT_LT(count, (int64_t) bytes.getSize() / 2);
}

// A big-endian 32-bit number of an MP4 file's bytes.
uint32_t read32(const uint8_t* data, size_t at)
{
    return (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) | data[at + 3];
}

// Where a four-character type (of a box or a sample entry) first stands in
// an MP4 file's bytes, at `from` or after; the size when it is nowhere.
size_t findType(const juce::MemoryBlock& mp4, const char* type, size_t from = 0)
{
    const auto* data = static_cast<const uint8_t*>(mp4.getData());
    for (size_t at = from; at + 4 <= mp4.getSize(); ++at)
        if (std::memcmp(data + at, type, 4) == 0)
            return at;
    return mp4.getSize();
}

// Walks the boxes of an MP4 file's bytes, going into the containers down to
// the sample tables. `visit` gets each box's offset, its type and the offsets
// of the containers it lies in, outermost first; it returns true to end the
// walk. The walk stops at a box whose size does not fit its container.
using BoxVisitor = std::function<bool(size_t at, const juce::String& type, const std::vector<size_t>& parents)>;
void walkBoxes(const juce::MemoryBlock& mp4, const BoxVisitor& visit)
{
    const auto* data = static_cast<const uint8_t*>(mp4.getData());
    std::vector<size_t> parents;
    std::function<bool(size_t, size_t)> walk = [&](size_t at, size_t end) {
        while (at + 8 <= end)
        {
            const size_t size = read32(data, at);
            if (size < 8 || at + size > end)
                return false;
            const juce::String type(reinterpret_cast<const char*>(data + at + 4), 4);
            if (visit(at, type, parents))
                return true;
            if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl")
            {
                parents.push_back(at);
                if (walk(at + 8, at + size))
                    return true;
                parents.pop_back();
            }
            at += size;
        }
        return false;
    };
    walk(0, mp4.getSize());
}

// An MP4 file whose audio track keeps its description but lists no samples:
// the counts of its sample tables are set to 0.
juce::MemoryBlock withoutSamples(juce::MemoryBlock mp4)
{
    auto* data = static_cast<uint8_t*>(mp4.getData());
    walkBoxes(mp4, [&](size_t at, const juce::String& type, const std::vector<size_t>&) {
        if (type == "stts" || type == "stsc" || type == "stco" || type == "co64")
            std::memset(data + at + 12, 0, 4); // entry count
        else if (type == "stsz")
            std::memset(data + at + 16, 0, 4); // sample count
        return false;
    });
    return mp4;
}

// An MP4 file whose audio track names a codec that no decoder knows: the
// type of its sample entry and the object type in its decoder description
// are replaced by values no codec uses.
juce::MemoryBlock withUnknownCodec(juce::MemoryBlock mp4)
{
    auto* data = static_cast<uint8_t*>(mp4.getData());
    const size_t size = mp4.getSize();
    // A descriptor's length is 1 to 4 bytes of 7 bits each.
    const auto skipLength = [&](size_t at) {
        while (at < size && (data[at] & 0x80) != 0)
            ++at;
        return at + 1;
    };
    const size_t entry = findType(mp4, "mp4a");
    const size_t esds = findType(mp4, "esds");
    if (entry == size || esds == size)
        return {};
    std::memcpy(data + entry, "zzzz", 4);
    // After the box's type, its version and flags; then the elementary stream
    // descriptor (tag, length, stream id and flags) and the decoder
    // description's tag and length come before its object type.
    size_t at = esds + 8;
    if (at >= size || data[at] != 0x03)
        return {};
    at = skipLength(at + 1) + 3;
    if (at >= size || data[at] != 0x04)
        return {};
    at = skipLength(at + 1);
    if (at >= size || data[at] != 0x40) // MPEG-4 audio
        return {};
    data[at] = 0xC0; // a value set aside for private use
    return mp4;
}

// An MP4 file whose audio sample table has the box of the given type
// replaced by a table of (sample count, value) entries, or gains one when it
// has none. The sample count of the last entry is `samples - taken`, where
// `taken` is the sum of the counts before it. The media data comes before the
// movie header in these files, so no chunk offset moves. Empty when the file
// is not laid out so.
juce::MemoryBlock withSampleTable(const juce::MemoryBlock& mp4, const char* type,
                                  const std::vector<std::pair<uint32_t, int32_t>>& leading, int32_t lastValue)
{
    const auto* data = static_cast<const uint8_t*>(mp4.getData());
    std::vector<size_t> parents; // the boxes holding the sample table, outermost first
    size_t stbl = 0;
    bool found = false;
    walkBoxes(mp4, [&](size_t at, const juce::String& name, const std::vector<size_t>& containers) {
        if (name != "stbl")
            return false;
        stbl = at;
        parents = containers;
        return found = true;
    });
    if (findType(mp4, "mdat") > findType(mp4, "moov") || ! found)
        return {};
    const size_t stblEnd = stbl + read32(data, stbl);
    const size_t stsz = findType(mp4, "stsz", stbl);
    if (stsz + 20 > stblEnd)
        return {};
    uint32_t taken = 0;
    for (const auto& entry : leading)
        taken += entry.first;
    const uint32_t samples = read32(data, stsz + 16);
    if (taken >= samples)
        return {};

    // Version 0 and no flags, then the entries.
    juce::MemoryOutputStream box;
    box.writeIntBigEndian(16 + 8 * int(leading.size() + 1));
    box.write(type, 4);
    box.writeIntBigEndian(0);
    box.writeIntBigEndian(int(leading.size() + 1));
    for (const auto& entry : leading)
    {
        box.writeIntBigEndian(int(entry.first));
        box.writeIntBigEndian(entry.second);
    }
    box.writeIntBigEndian(int(samples - taken));
    box.writeIntBigEndian(lastValue);

    // The old box, or an empty place at the end of the sample table.
    const size_t old = findType(mp4, type, stbl);
    const size_t at = old < stblEnd ? old - 4 : stblEnd;
    const size_t oldSize = old < stblEnd ? read32(data, at) : 0;

    juce::MemoryBlock out(mp4);
    auto* bytes = static_cast<uint8_t*>(out.getData());
    parents.push_back(stbl);
    for (const size_t parent : parents)
    {
        const uint32_t grown = read32(bytes, parent) + uint32_t(box.getDataSize()) - uint32_t(oldSize);
        for (int i = 0; i < 4; ++i)
            bytes[parent + size_t(i)] = uint8_t(grown >> (24 - 8 * i));
    }
    out.removeSection(at, oldSize);
    out.insert(box.getData(), box.getDataSize(), at);
    return out;
}

// Files without decodable sound get no reader, and a caller that keeps its
// stream on failure gets it back unharmed.
TEST_F(DecoderTest, refusesFilesWithoutSound)
{
    ASSERT_TRUE(made);
    ASSERT_TRUE(file("text.mp3").replaceWithText("This is not an MPEG audio stream.\n"));
    ASSERT_TRUE(file("empty.aac").create());
    ASSERT_TRUE(file("cover.png").copyFileTo(file("picture.m4a")));
    juce::MemoryBlock head;
    ASSERT_TRUE(file("audio.m4a").loadFileAsData(head));
    head.setSize(600); // the MP4 header cut short
    ASSERT_TRUE(file("cut.m4a").replaceWithData(head.getData(), head.getSize()));
    juce::MemoryBlock whole;
    ASSERT_TRUE(file("audio.m4a").loadFileAsData(whole));
    const auto noSamples = withoutSamples(whole);
    ASSERT_TRUE(file("nosamples.m4a").replaceWithData(noSamples.getData(), noSamples.getSize()));
    const auto unknown = withUnknownCodec(whole);
    ASSERT_GT(unknown.getSize(), 0u);
    ASSERT_TRUE(file("unknown.m4a").replaceWithData(unknown.getData(), unknown.getSize()));

    for (const char* name : { "text.mp3", "empty.aac", "picture.m4a", "cut.m4a", "nosamples.m4a", "unknown.m4a", "video.mp4" })
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(file(name)), nullptr);
    }

    // The video file as an M4A: its first track is the picture, not sound.
    ASSERT_TRUE(file("video.mp4").copyFileTo(file("video.m4a")));
    EXPECT_EQ(open(file("video.m4a")), nullptr);

    juce::MemoryBlock text("plain text, no audio", 20);
    auto* stream = new juce::MemoryInputStream(text, false);
    QuickTimeAacAudioFormat format;
    EXPECT_EQ(format.createReaderFor(stream, false), nullptr);
    stream->setPosition(0);
    char first[6] = {};
    EXPECT_EQ(stream->read(first, 5), 5);
    EXPECT_STREQ(first, "plain");
    delete stream;
}

// An MP4 file is refused at once when its packets' decode times do not start
// at zero or later and keep rising: the reader finds packets again by those
// times. The same file with its times in order is read.
// - A composition-offset table showing the first packet 1024 ticks early: the
//   demuxer moves every decode time back by the largest early offset (taken
//   from every entry but the last two), so the first lies before zero.
// - A time-to-sample table whose 21st packet takes no time: the 22nd starts
//   where the 21st did, so a reposition could not tell the two apart.
TEST_F(DecoderTest, mp4WhosePacketTimesDoNotRiseFromZeroIsRefused)
{
    ASSERT_TRUE(made);
    juce::MemoryBlock whole;
    ASSERT_TRUE(file("audio.m4a").loadFileAsData(whole));
    ASSERT_NE(open(file("audio.m4a")), nullptr);

    const struct
    {
        const char* name;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "early.m4a", withSampleTable(whole, "ctts", { { 1, -1024 }, { 1, 0 } }, 0) },
        { "stalled.m4a", withSampleTable(whole, "stts", { { 20, 1024 }, { 1, 0 } }, 1024) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.bytes.getSize(), 0u);
        ASSERT_TRUE(file(c.name).replaceWithData(c.bytes.getData(), c.bytes.getSize()));
        EXPECT_EQ(open(file(c.name)), nullptr);
    }
}

// An MP4 file is refused when it holds a track besides the sound, even with
// the sound as its first track; the same file named .m4a is read.
TEST_F(DecoderTest, mp4WithASecondTrackIsRefusedButReadAsM4a)
{
    ASSERT_TRUE(made);
    const auto soundFirst = file("sound-first.mp4");
    ASSERT_TRUE(encode({ "-f", "lavfi", "-i", stereoSource, "-f", "lavfi", "-i", "testsrc=s=64x48:d=2" },
                       { "-map", "0:a", "-map", "1:v", "-shortest", "-c:a", "aac", "-c:v", "mpeg4" }, soundFirst));
    EXPECT_EQ(open(soundFirst), nullptr);

    ASSERT_TRUE(soundFirst.copyFileTo(file("sound-first.m4a")));
    const auto reader = open(file("sound-first.m4a"));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->getFormatName(), "M4A file");
    EXPECT_EQ(reader->numChannels, 2u);
}

// MP3 in MP4 whose tenth packet starts with a header the decoder refuses (a
// reserved field, the bit rate index 15 or free format): the container still
// hands the packet out, the decoder gives nothing for it, and the reader's
// length and samples follow the command-line decode (no silent slot in its
// place).
TEST_F(DecoderTest, mp3PacketWithAReservedHeaderTakesNoFrames)
{
    ASSERT_TRUE(made);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file("mp3.mp4").loadFileAsData(bytes));
    auto* data = static_cast<uint8_t*>(bytes.getData());
    const size_t size = bytes.getSize();
    // The packets lie one after the other from the start of the media data,
    // with the sizes the sample size table lists.
    const size_t mdat = findType(bytes, "mdat", 4);
    const size_t stsz = findType(bytes, "stsz", 4);
    ASSERT_LT(mdat, size);
    ASSERT_LT(stsz, size);
    ASSERT_EQ(read32(data, stsz + 8), 0u); // sizes listed one by one
    size_t at = mdat + 4;
    for (int i = 0; i < 9; ++i)
        at += read32(data, stsz + 16 + 4 * size_t(i));
    ASSERT_LT(at + 4, size);
    ASSERT_EQ(data[at], 0xFF);
    ASSERT_EQ(data[at + 1] & 0xF8, 0xF8); // MPEG-1
    ASSERT_EQ(data[at + 2] & 0xFC, 0x90); // 128 kbit/s, 44.1 kHz
    // Fields of the second and third header bytes set to values the
    // decoder refuses: the reserved version, the bit rate indexes 15 and 0
    // (free format, which the decoder does not read) and the reserved sample
    // rate.
    struct Damage { const char* what; int byte; uint8_t mask; uint8_t value; };
    const Damage damages[] = {
        { "reserved version", 1, 0x18, 0x08 },
        { "bit rate index 15", 2, 0xF0, 0xF0 },
        { "free format (bit rate index 0)", 2, 0xF0, 0x00 },
        { "reserved sample rate", 2, 0x0C, 0x0C },
    };
    for (const auto& d : damages)
    {
        SCOPED_TRACE(d.what);
        juce::MemoryBlock copy(bytes);
        auto* header = static_cast<uint8_t*>(copy.getData()) + at;
        header[d.byte] = uint8_t((header[d.byte] & ~d.mask) | d.value);
        const auto damaged = file("reserved-header.mp4");
        ASSERT_TRUE(damaged.replaceWithData(copy.getData(), copy.getSize()));

        expectReadsAsTheCommandLine(damaged, 2);
    }
}

// An MP3 file cut inside a frame, however few bytes of the frame are left
// (its four header bytes alone too), reads as the command line decodes it:
// the cut frame keeps the frames its header states.
TEST_F(DecoderTest, mp3CutInsideAFrameReadsAsTheCommandLineDecodesIt)
{
    ASSERT_TRUE(made);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file("cbr.mp3").loadFileAsData(bytes));
    const auto* data = static_cast<const uint8_t*>(bytes.getData());
    ASSERT_EQ(std::memcmp(data, "ID3", 3), 0);
    // The frames follow the tag one after the other; at 128 kbit/s and
    // 44.1 kHz one takes 417 bytes, 418 when its padding bit is set.
    size_t at = 10 + ((size_t(data[6]) << 21) | (size_t(data[7]) << 14) | (size_t(data[8]) << 7) | data[9]);
    for (int i = 0; i < 20; ++i)
    {
        ASSERT_LT(at + 4, bytes.getSize());
        ASSERT_EQ(data[at], 0xFF) << at;
        at += 417 + ((data[at + 2] >> 1) & 1);
    }
    ASSERT_EQ(data[at], 0xFF);
    for (const size_t kept : { size_t(4), size_t(5), size_t(200) })
    {
        SCOPED_TRACE(kept);
        const auto cut = file("cut-in-frame.mp3");
        ASSERT_TRUE(cut.replaceWithData(data, at + kept));
        expectReadsAsTheCommandLine(cut, 2);
    }
}

// The bit rate of a raw AAC stream is its average over the whole stream. The
// demuxer's own figure comes from the first frames only: for a stream that
// starts quietly it would be a small part of the real rate.
TEST_F(DecoderTest, rawAacBitRateIsTheAverageOfTheWholeStream)
{
    ASSERT_TRUE(made);
    const auto quiet = file("quiet-start.aac");
    ASSERT_TRUE(encode({ "-f", "lavfi", "-i",
                         "aevalsrc=if(lt(t\\,2)\\,0\\,0.4*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t))"
                         "|if(lt(t\\,2)\\,0\\,0.3*sin(2*PI*660*t)):s=44100:d=5" },
                       { "-c:a", "aac", "-b:a", "128k", "-aac_pns", "0", "-f", "adts" }, quiet));
    auto reader = open(quiet);
    ASSERT_NE(reader, nullptr);
    auto* qt = dynamic_cast<QTAudioReaderBase*>(reader.get());
    ASSERT_NE(qt, nullptr);
    // The file is nothing but the stream's frames.
    const double average = double(quiet.getSize()) * 8.0 * reader->sampleRate / double(reader->lengthInSamples);
    EXPECT_NEAR(qt->getBitRate(), average, average * 0.01);
}

// An ID3v2.3 tag as the tag writer appends it to an AAC file: one picture
// frame whose data is full of ADTS sync words, real frames of the stream
// among them, so that a demuxer resyncing inside the tag would find sound.
juce::MemoryBlock appendedTag(const juce::MemoryBlock& stream)
{
    juce::MemoryBlock picture;
    picture.append(stream.getData(), 20000);
    for (int i = 0; i < 10000; ++i)
    {
        const uint8_t sync[2] = { 0xFF, (uint8_t) (i % 2 == 0 ? 0xF1 : 0xF9) };
        picture.append(sync, 2);
    }
    juce::MemoryBlock body;
    body.append("\0image/jpeg\0\x03\0", 14);
    body.append(picture.getData(), picture.getSize());

    auto put32 = [](juce::MemoryBlock& b, uint32_t v, bool syncsafe) {
        const int shift = syncsafe ? 7 : 8;
        const uint32_t mask = syncsafe ? 0x7F : 0xFF;
        const uint8_t four[4] = { (uint8_t) ((v >> (3 * shift)) & mask), (uint8_t) ((v >> (2 * shift)) & mask),
                                  (uint8_t) ((v >> shift) & mask), (uint8_t) (v & mask) };
        b.append(four, 4);
    };
    juce::MemoryBlock frame;
    frame.append("APIC", 4);
    put32(frame, (uint32_t) body.getSize(), false);
    frame.append("\0\0", 2);
    frame.append(body.getData(), body.getSize());

    juce::MemoryBlock tag;
    tag.append("ID3\x03\0\0", 6);
    put32(tag, (uint32_t) frame.getSize(), true);
    tag.append(frame.getData(), frame.getSize());
    return tag;
}

// Damaged streams open, and reading them to the end neither fails nor runs
// past the stated length; what precedes the damage decodes as in the intact
// file. A tag appended to the stream changes nothing.
TEST_F(DecoderTest, damagedStreamsReadToTheirLength)
{
    ASSERT_TRUE(made);
    enum class Kept
    {
        head, // what precedes the damage
        tail, // also every packet after it: the container's own table keeps them in place
        all,  // the whole decode, at the intact length
    };
    struct Damage
    {
        const char* source;
        const char* name;
        int cutAt;       // keep this many bytes (0: all)
        int garbageAt;   // overwrite 3000 bytes here with a pattern (0: none)
        bool appendTag;  // append an ID3v2.3 tag
        Kept kept;
    };
    const Damage cases[] = {
        { "cbr.mp3", "cut.mp3", 30001, 0, false, Kept::head },
        { "vbr.mp3", "garbage.mp3", 0, 9000, false, Kept::head },
        { "adts.aac", "cut.aac", 25007, 0, false, Kept::head },
        { "adts.aac", "garbage.aac", 0, 20000, false, Kept::head },
        { "audio.m4a", "garbage.m4a", 0, 20000, false, Kept::tail },
        { "adts.aac", "tagged.aac", 0, 0, true, Kept::all },
    };
    for (const auto& d : cases)
    {
        SCOPED_TRACE(d.name);
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file(d.source).loadFileAsData(bytes));
        if (d.cutAt > 0)
            bytes.setSize((size_t) d.cutAt);
        if (d.garbageAt > 0)
            for (int i = 0; i < 3000; ++i)
                bytes[(size_t) (d.garbageAt + i)] = (char) (i * 37 + 11);
        if (d.appendTag)
        {
            const auto tag = appendedTag(bytes);
            bytes.append(tag.getData(), tag.getSize());
        }
        ASSERT_TRUE(file(d.name).replaceWithData(bytes.getData(), bytes.getSize()));

        const auto intact = referenceDecode(file(d.source), 2);
        auto reader = open(file(d.name));
        ASSERT_NE(reader, nullptr);
        const auto all = readBlock(*reader, 0, (int) reader->lengthInSamples + 500);
        ASSERT_EQ(all.size(), 2u);
        // Everything before the damaged byte range (less a few packets of
        // bit reservoir and overlap) equals the intact decode.
        const int64_t safe = 4096;
        std::vector<std::vector<int>> head { std::vector<int>(all[0].begin(), all[0].begin() + safe),
                                             std::vector<int>(all[1].begin(), all[1].begin() + safe) };
        EXPECT_TRUE(sameAsReference(head, intact, 2, 0));
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < 500; ++j)
                ASSERT_EQ(all[c][(size_t) reader->lengthInSamples + j], 0);
        if (d.kept != Kept::head)
        {
            // The intact length, and the samples from `from` on as intact
            // (packets that fail to decode keep their place as silence).
            ASSERT_EQ(reader->lengthInSamples, (int64_t) intact.size() / 2);
            const int64_t from = d.kept == Kept::all ? 0 : reader->lengthInSamples * 6 / 10;
            std::vector<std::vector<int>> tail { std::vector<int>(all[0].begin() + from, all[0].end() - 500),
                                                 std::vector<int>(all[1].begin() + from, all[1].end() - 500) };
            EXPECT_TRUE(sameAsReference(tail, intact, 2, from));
        }
        // Reading again at random places gives what the pass gave.
        std::mt19937 random(7);
        for (int i = 0; i < 10; ++i)
        {
            const int64_t start = std::uniform_int_distribution<int64_t>(0, reader->lengthInSamples - 1)(random);
            const auto block = readBlock(*reader, start, 2000);
            ASSERT_EQ(block.size(), 2u);
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < 2000 && start + j < reader->lengthInSamples; ++j)
                    ASSERT_EQ(block[c][(size_t) j], all[c][(size_t) (start + j)]) << start + j;
        }
    }
}
} // namespace
