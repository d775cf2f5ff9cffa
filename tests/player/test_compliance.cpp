// The facts of an audio file and the media-player compliance check, on WAV
// and AIFF files written into a temporary folder.
#include <unistd.h>
#include "player/ODJAudioPlayer.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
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

TEST_F(AudioFiles, ComplianceCodesOfWavAndAiff)
{
    struct Case
    {
        const char* name;
        double rate;
        int bits, channels, code;
    };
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
    };

    for (const auto& c : cases)
    {
        const auto file = write(c.name, c.rate, c.bits, c.channels);
        EXPECT_EQ(ODJAudioPlayer::checkMediaPlayerCompliance(file), c.code) << c.name;
        EXPECT_EQ(checkAudioFileCompliance(file), c.code) << c.name;
    }
}

TEST_F(AudioFiles, FilesNoReaderOpensGiveMinusSix)
{
    const auto fakeMp3 = folder.getChildFile("text.mp3");
    ASSERT_TRUE(fakeMp3.replaceWithText("not audio"));
    EXPECT_EQ(checkAudioFileCompliance(fakeMp3), -6);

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
