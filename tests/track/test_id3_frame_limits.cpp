// Frame sizes at the limit of their size field. An ID3v2.2 frame states its
// size in three bytes, so a picture frame holds at most 0xFFFFFF bytes of
// body; a larger picture cannot be stored in such a tag and the write is
// refused instead of storing a size that has lost its high bits.
#include "TagFixtures.h"
#include "track/AId3V.h"
#include "track/Mp3Tag.h"
#include "track/TagManager.h"

#include <gtest/gtest.h>

using namespace tagtest;

namespace
{
// The largest body a three-byte frame size holds.
constexpr size_t maxFrameBody22 = 0xFFFFFF;

// An ID3v2.2 picture body is the encoding byte, "JPG", the picture type and
// the empty description's terminator, then the image.
constexpr size_t pictureBodyOverhead22 = 6;

// A JPEG signature followed by a non-zero pattern, size bytes in all.
juce::MemoryBlock bigJpeg(size_t size)
{
    juce::MemoryBlock picture(size, false);
    auto* p = static_cast<uint8_t*>(picture.getData());
    for (size_t i = 0; i < size; ++i)
        p[i] = uint8_t(0x20 + i % 91);
    p[0] = 0xFF;
    p[1] = 0xD8;
    p[2] = 0xFF;
    return picture;
}

TrackTagInfo readMp3(const juce::File& f)
{
    juce::FileInputStream in(f);
    return Mp3Tag().read(in);
}
} // namespace

TEST(Id3FrameLimits, AnId3v22PictureLargerThanAFrameHoldsIsRefusedAndOneThatFitsReadsBack)
{
    const auto oldTag = tag(2, 0, frame22("TT2", latin1Body("Old")), 50);
    const auto mp3 = join({ oldTag, fakeAudio(1000) });

    struct Case
    {
        const char* name;
        size_t pictureSize;
        bool stored;
    };
    const Case cases[] = {
        { "body fills the size field", maxFrameBody22 - pictureBodyOverhead22, true },
        { "body one byte over", maxFrameBody22 - pictureBodyOverhead22 + 1, false },
    };

    TempFolder temp;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto picture = bigJpeg(c.pictureSize);
        const auto change = titleChange("New", &picture);

        // Through the file, as the program writes an MP3 with an ID3v2.2 tag.
        const auto f = temp.file("song.mp3");
        ASSERT_TRUE(writeFile(f, mp3));
        EXPECT_EQ(writeChange(f, change), c.stored);
        const auto read = readMp3(f);
        if (c.stored)
        {
            EXPECT_EQ(read.title, "New");
            EXPECT_TRUE(read.picture == picture);
        }
        else
        {
            EXPECT_TRUE(readFile(f) == mp3);
            EXPECT_EQ(read.title, "Old");
            EXPECT_EQ(read.picture.getSize(), 0u);
        }

        // The in-memory rebuild, as the WAV and AIFF chunk writers use it: a
        // refusal gives no tag at all.
        Id3V22 writer;
        const auto rebuilt = writer.rebuild(oldTag, change.record, change.flags);
        if (c.stored)
        {
            juce::MemoryInputStream in(rebuilt, false);
            Id3V22 reader;
            const auto fromRebuilt = reader.read(in);
            EXPECT_EQ(fromRebuilt.title, "New");
            EXPECT_TRUE(fromRebuilt.picture == picture);
        }
        else
        {
            EXPECT_EQ(rebuilt.getSize(), 0u);
        }
    }
}
