// The facts of an audio file and the media-player compliance check, on WAV
// and AIFF files written into a temporary folder and on compressed files
// (M4A, MP4, AAC, MP3) that ffmpeg encodes there.
#include <unistd.h>
#include "player/ODJAudioPlayer.h"
#include "track/AudioFormatManagerEx.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
const char* const ffmpegPath = "/usr/bin/ffmpeg";

bool haveFfmpeg()
{
    return juce::File(ffmpegPath).existsAsFile();
}

class AudioFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("ordane_compliance" + juce::String(static_cast<int>(::getpid())), "", false);
        ASSERT_TRUE(folder.createDirectory().wasOk());
    }
    void TearDown() override { folder.deleteRecursively(); }

    // Writes numSamples frames of a quiet tone in the format that the
    // extension names (".aif"/".aiff" AIFF, anything else WAV).
    juce::File write(const juce::String& name, double rate, int bits, int channels, int numSamples = 4410)
    {
        auto file = folder.getChildFile(name);
        std::unique_ptr<juce::AudioFormat> format;
        if (name.endsWithIgnoreCase(".aif") || name.endsWithIgnoreCase(".aiff"))
            format = std::make_unique<juce::AiffAudioFormat>();
        else
            format = std::make_unique<juce::WavAudioFormat>();

        auto stream = std::make_unique<juce::FileOutputStream>(file);
        EXPECT_TRUE(stream->openedOk());
        std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
            stream.get(), rate, static_cast<unsigned int>(channels), bits, {}, 0));
        EXPECT_NE(writer, nullptr);
        if (writer == nullptr)
            return file;
        stream.release(); // the writer owns it now

        juce::AudioBuffer<float> buffer(channels, numSamples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample(ch, i, 0.1f * std::sin(0.05f * static_cast<float>(i)));
        EXPECT_TRUE(writer->writeFromAudioSampleBuffer(buffer, 0, numSamples));
        return file;
    }

    // Encodes two seconds of pink noise (the same each run) with ffmpeg into
    // `name`; the extension picks the container (".aac" raw ADTS frames) and
    // the codec (".mp3" MP3, anything else AAC at `kbps`). Runs ffmpeg with an
    // argument list, never through a shell.
    juce::File encode(const juce::String& name, int rate, int channels, int kbps = 128)
    {
        auto file = folder.getChildFile(name);
        const bool mp3 = name.endsWithIgnoreCase(".mp3");
        juce::StringArray args { ffmpegPath, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "anoisesrc=color=pink:amplitude=0.3:duration=2:seed=1:sample_rate=" + juce::String(rate),
                                 "-ac", juce::String(channels), "-c:a", mp3 ? "libmp3lame" : "aac",
                                 "-b:a", juce::String(kbps) + "k" };
        if (name.endsWithIgnoreCase(".aac"))
            args.addArray({ "-f", "adts" });
        args.add(file.getFullPathName());

        juce::ChildProcess process;
        EXPECT_TRUE(process.start(args, 0)) << name;
        EXPECT_TRUE(process.waitForProcessToFinish(60000)) << name;
        EXPECT_EQ(process.getExitCode(), 0u) << name;
        EXPECT_GT(file.getSize(), 0) << name;
        return file;
    }

    juce::File folder;
};

TEST_F(AudioFiles, BasicInfoFromAReader)
{
    auto file = write("tone.wav", 48000.0, 24, 2, 9600);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);

    AudioBasicInfo info;
    info.setFromReader(reader.get());
    EXPECT_EQ(info.getFormatName(), reader->getFormatName());
    EXPECT_EQ(info.getSampleRate(), 48000.0);
    EXPECT_EQ(info.getBitsPerSample(), 24u);
    EXPECT_EQ(info.getNumChannels(), 2);
    EXPECT_EQ(info.getLengthInSamples(), 9600);
    EXPECT_DOUBLE_EQ(info.getLengthInSeconds(), 0.2);
    EXPECT_FALSE(info.isVbr());
    EXPECT_EQ(info.getBitRate(), 2304000);

    info.setFromReader(nullptr);
    EXPECT_EQ(info.getFormatName(), "");
    EXPECT_EQ(info.getSampleRate(), 0.0);
    EXPECT_EQ(info.getBitsPerSample(), 0u);
    EXPECT_EQ(info.getNumChannels(), 0);
    EXPECT_EQ(info.getLengthInSamples(), 0);
    EXPECT_EQ(info.getLengthInSeconds(), 0.0);
    EXPECT_EQ(info.getBitRate(), 0);
}

// A reader of a damaged header may state no sample rate at all: the length in
// seconds is then 0, not a division by zero (infinite for any samples).
TEST(AudioBasicInfoFromReader, AReaderWithoutASampleRateHasNoLengthInSeconds)
{
    // A reader on an empty stream that states its own facts.
    struct StatedReader : juce::AudioFormatReader
    {
        StatedReader(double rate, juce::int64 samples) : juce::AudioFormatReader(new juce::MemoryInputStream(nullptr, 0, false), "Stated")
        {
            sampleRate = rate;
            lengthInSamples = samples;
            bitsPerSample = 16;
            numChannels = 2;
        }
        bool readSamples(int* const*, int, int, juce::int64, int) override { return false; }
    };

    struct Case
    {
        double rate;
        juce::int64 samples;
        double seconds;
    };
    const Case cases[] = {
        { 0.0, 44100, 0.0 },
        { 0.0, 0, 0.0 },
        { -1.0, 44100, 0.0 },
        { 22050.0, 44100, 2.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.rate) + " Hz, " + juce::String(c.samples) + " samples");
        StatedReader reader(c.rate, c.samples);
        AudioBasicInfo info;
        info.setFromReader(&reader);
        EXPECT_EQ(info.getSampleRate(), c.rate);
        EXPECT_EQ(info.getLengthInSamples(), c.samples);
        EXPECT_EQ(info.getLengthInSeconds(), c.seconds);
    }
}

TEST_F(AudioFiles, BitRateOfCompressedFilesIsTheEncodedRate)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed at " << ffmpegPath << ": no compressed fixtures";

    struct Case
    {
        const char* name;
        int channels, kbps, tolerancePercent;
    };
    // The MP4 container states the stream's average rate; for a raw ADTS
    // stream the decoder takes the average over the whole stream.
    const Case cases[] = {
        { "stereo128.m4a", 2, 128, 5 },
        { "stereo192.m4a", 2, 192, 5 },
        { "mono64.m4a", 1, 64, 5 },
        { "stereo128.mp4", 2, 128, 5 },
        { "stereo128.aac", 2, 128, 5 },
        { "stereo192.aac", 2, 192, 5 },
    };

    AudioFormatManagerEx formats;
    formats.registerFormats();
    for (const auto& c : cases)
    {
        const auto file = encode(c.name, 44100, c.channels, c.kbps);
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
        ASSERT_NE(reader, nullptr) << c.name;

        AudioBasicInfo info;
        info.setFromReader(reader.get());
        EXPECT_EQ(info.getSampleRate(), 44100.0) << c.name;
        EXPECT_EQ(info.getNumChannels(), c.channels) << c.name;
        EXPECT_EQ(info.getBitsPerSample(), 16u) << c.name;
        EXPECT_NEAR(info.getLengthInSeconds(), 2.0, 0.1) << c.name;
        // The encoded rate lands near the encoder's target; the product of
        // rate, bits and channels (1411200 for stereo) would be far off.
        EXPECT_NEAR(info.getBitRate(), c.kbps * 1000, c.kbps * 10 * c.tolerancePercent) << c.name;
    }

    // A reader of another format on a file named ".m4a" states no encoded
    // rate, so the bit rate stays 0.
    const auto wavData = write("tone.wav", 44100.0, 16, 2);
    const auto misnamed = folder.getChildFile("pcm.m4a");
    ASSERT_TRUE(wavData.moveFileTo(misnamed));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(misnamed.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr);
    AudioBasicInfo info;
    info.setFromReader(reader.get());
    EXPECT_EQ(info.getNumChannels(), 2);
    EXPECT_EQ(info.getBitRate(), 0);
}

TEST_F(AudioFiles, ComplianceCodesOfEveryAudioType)
{
    struct Case
    {
        const char* name;
        double rate;
        int bits, channels, code;
    };
    // Rows of ".m4a", ".mp4", ".aac" and ".mp3" files are encoded by ffmpeg
    // (their bit depth is not used); the others are written as WAV or AIFF.
    const Case cases[] = {
        { "stereo16.wav", 44100.0, 16, 2, 0 },
        { "mono24.wav", 44100.0, 24, 1, 0 },
        { "upper.WAV", 44100.0, 16, 2, 0 },
        { "rate48k.wav", 48000.0, 16, 2, -4 },
        { "bits32.wav", 44100.0, 32, 2, -5 },
        { "bits8.wav", 44100.0, 8, 2, -5 },
        // The sample rate is tested before the bit depth.
        { "both.wav", 48000.0, 8, 2, -4 },
        // The channel test comes first of all.
        { "surround.wav", 48000.0, 16, 6, -1 },
        { "stereo16.aiff", 44100.0, 16, 2, 0 },
        { "rate22k.aif", 22050.0, 16, 2, -4 },
        // A WAV reader opens ".bwf", which is no supported audio type.
        { "broadcast.bwf", 44100.0, 16, 2, 255 },
        { "stereo44.m4a", 44100.0, 0, 2, 0 },
        { "mono44.m4a", 44100.0, 0, 1, 0 },
        { "upper44.M4A", 44100.0, 0, 2, 0 },
        { "rate48k.m4a", 48000.0, 0, 2, -4 },
        { "stereo44.mp4", 44100.0, 0, 2, 0 },
        { "rate32k.mp4", 32000.0, 0, 2, -4 },
        { "stereo44.aac", 44100.0, 0, 2, 0 },
        { "mono44.aac", 44100.0, 0, 1, 0 },
        { "rate48k.aac", 48000.0, 0, 2, -4 },
        // An MP3 file opens, but without the frame scan's version, layer and
        // bit-rate tests it is not accepted.
        { "stereo44.mp3", 44100.0, 0, 2, -6 },
    };

    bool compressedSkipped = false;
    for (const auto& c : cases)
    {
        const juce::String name(c.name);
        const bool compressed = name.endsWithIgnoreCase(".m4a") || name.endsWithIgnoreCase(".mp4")
                                || name.endsWithIgnoreCase(".aac") || name.endsWithIgnoreCase(".mp3");
        if (compressed && ! haveFfmpeg())
        {
            compressedSkipped = true;
            continue;
        }
        const auto file = compressed ? encode(name, static_cast<int>(c.rate), c.channels)
                                     : write(name, c.rate, c.bits, c.channels);
        EXPECT_EQ(ODJAudioPlayer::checkMediaPlayerCompliance(file), c.code) << c.name;
        EXPECT_EQ(checkAudioFileCompliance(file), c.code) << c.name;
    }
    if (compressedSkipped)
        GTEST_SKIP() << "ffmpeg is not installed at " << ffmpegPath << ": the compressed rows were not run";
}

TEST_F(AudioFiles, FilesNoReaderOpensGiveMinusSix)
{
    const auto fakeMp3 = folder.getChildFile("text.mp3");
    ASSERT_TRUE(fakeMp3.replaceWithText("not audio"));
    EXPECT_EQ(checkAudioFileCompliance(fakeMp3), -6);

    // The compressed formats' readers refuse what they cannot decode.
    for (const char* name : { "text.m4a", "text.mp4", "text.aac" })
    {
        const auto fake = folder.getChildFile(name);
        ASSERT_TRUE(fake.replaceWithText("not audio either"));
        EXPECT_EQ(checkAudioFileCompliance(fake), -6) << name;
    }

    const auto brokenWav = folder.getChildFile("broken.wav");
    ASSERT_TRUE(brokenWav.replaceWithText("RIFF but nothing else"));
    EXPECT_EQ(checkAudioFileCompliance(brokenWav), -6);

    // A WAV under a name no reader claims is not read at all.
    const auto renamed = write("tone.wav", 44100.0, 16, 2);
    const auto text = folder.getChildFile("tone.txt");
    ASSERT_TRUE(renamed.moveFileTo(text));
    EXPECT_EQ(checkAudioFileCompliance(text), -6);

    EXPECT_EQ(checkAudioFileCompliance(folder.getChildFile("missing.wav")), -6);
}
} // namespace
