// Memo chunks and the memo file format: units, chunk classes, the bytes the
// format prescribes (worked out by hand below), reading files built byte by
// byte, and damaged input.
#include "app/AsyncProcessor.h"
#include "track/MemoFile.h"
#include "TagFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace
{
using namespace memotest;

const Bytes unset { 0xFF, 0xFF, 0xFF, 0xFF };

Bytes serialized(const MemoFile& file)
{
    Bytes out;
    EXPECT_TRUE(file.serializeFile(out));
    return out;
}

Bytes payloadOf(const Chunk* chunk)
{
    if (chunk == nullptr || chunk->getSize() == 0)
        return {};
    return Bytes(chunk->getData(), chunk->getData() + chunk->getSize());
}

// Two memo files hold the same members (present or not, same payloads) and
// the same unknown chunks.
void expectSameMemo(const MemoFile& a, const MemoFile& b)
{
    for (int slot = 0; slot < MemoFile::numSlots; ++slot)
    {
        SCOPED_TRACE(memo::tagToString(MemoFile::tagForSlot(slot)).toStdString());
        ASSERT_EQ(a.getChunk(slot) == nullptr, b.getChunk(slot) == nullptr);
        EXPECT_EQ(payloadOf(a.getChunk(slot)), payloadOf(b.getChunk(slot)));
    }
    EXPECT_EQ(a.getUnknownChunks(), b.getUnknownChunks());
}

uint32_t valueOf(const UInt32MemoChunk* chunk)
{
    uint32_t v = 0;
    EXPECT_NE(chunk, nullptr);
    if (chunk != nullptr)
    {
        EXPECT_TRUE(chunk->getValue(v));
    }
    return v;
}

class IdleJob : public AsyncProcessor
{
public:
    ~IdleJob() override { stop(); }
    void process() override {}
};
} // namespace

//==============================================================================
TEST(MemoUnits, PositionsAndTemposRoundToNearestEven)
{
    struct Case { int64_t samples; double rate; uint32_t units; };
    const Case cases[] = {
        { 66150, 44100.0, 1350 },   // 1.5 s
        { 1, 1800.0, 0 },           // 0.5 units: tie goes to even 0
        { 3, 1800.0, 2 },           // 1.5 units: tie goes to even 2
        { 5, 1800.0, 2 },           // 2.5 units: tie goes to even 2
        { -1, 44100.0, 0 },
        { 44100, 0.0, 0 },
        { 44100, -1.0, 0 },
        { int64_t(1) << 50, 44100.0, 0xFFFFFFFEu }, // beyond the unit's range, still "set"
    };
    for (const auto& c : cases)
        EXPECT_EQ(samplesToMemoUnits(c.samples, c.rate), c.units) << c.samples << " @ " << c.rate;

    EXPECT_EQ(memoUnitsToSamples(1350, 44100.0), 66150);
    EXPECT_EQ(memoUnitsToSamples(0xFFFFFFFEu, 900.0), int64_t(0xFFFFFFFEu));
    EXPECT_EQ(memoUnitsToSamples(1350, 0.0), 0);
    EXPECT_EQ(memoUnitsToSamples(1350, -44100.0), 0);

    EXPECT_EQ(bpmToTenths(128.0), 1280);
    EXPECT_EQ(bpmToTenths(0.25), 2);  // 2.5 -> 2
    EXPECT_EQ(bpmToTenths(0.75), 8);  // 7.5 -> 8
    // Tempi beyond what 32 bits hold stay at the nearest end rather than wrap.
    EXPECT_EQ(bpmToTenths(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(bpmToTenths(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(bpmToTenths(-12.25), -122);  // -122.5 -> -122
    EXPECT_FLOAT_EQ(bpmFromTenths(1285), 128.5f);
}

//==============================================================================
TEST(MemoChunks, TagsOfTheMemberClassesInFileOrder)
{
    for (int slot = 0; slot < MemoFile::numUInt32Slots; ++slot)
        EXPECT_EQ(memo::tagToString(MemoFile::tagForSlot(slot)), juce::String(fixedTags[slot]));

    EXPECT_EQ(memo::tagToString(HotPointInfo(4).getTag()), "H5PT");
    EXPECT_EQ(memo::tagToString(LoopPointBpmInfo(1).getTag()), "LP2B");
    EXPECT_EQ(memo::tagToString(MemoFile::tagForSlot(MemoFile::waveformBand)), "WVCL");
    EXPECT_EQ(memo::tagToString(MemoFile::tagForSlot(MemoFile::albumArt)), "DPIC");
    EXPECT_EQ(MemoFile::slotForTag(memo::makeTag("XTRA")), -1);
    EXPECT_EQ(MemoFile::slotForTag(0), -1);

    // An unknown tag read from a damaged file is shown with its printable
    // characters (the space included) and "?" for every other byte.
    EXPECT_EQ(memo::tagToString(memo::makeTag("ab ~")), juce::String("ab ~"));
    EXPECT_EQ(memo::tagToString(memo::makeTag('A', '\x00', '\x1F', '\x7F')), juce::String("A???"));
    EXPECT_EQ(memo::tagToString(0xFF80C3E9u), juce::String("????"));
}

TEST(MemoChunks, UInt32ChunkStartsUnsetAndSerialisesAsTagLengthValue)
{
    CuePointInfo cue;
    EXPECT_FALSE(cue.isSet());
    Bytes out;
    ASSERT_TRUE(cue.serialize(out));
    EXPECT_EQ(out, u32Chunk("CUEP", unset));

    ASSERT_TRUE(cue.setValue(0));
    EXPECT_TRUE(cue.isSet());
    ASSERT_TRUE(cue.serialize(out));
    EXPECT_EQ(out, u32Chunk("CUEP", { 0, 0, 0, 0 }));

    // A payload of any other length reads as not set.
    ASSERT_TRUE(cue.append("\x01", 1));
    uint32_t v = 0;
    EXPECT_FALSE(cue.getValue(v));
    EXPECT_FALSE(cue.isSet());
}

TEST(MemoChunks, PayloadEditingAndParsingRespectBounds)
{
    Chunk chunk(memo::makeTag("ABCD"));
    EXPECT_TRUE(chunk.append(nullptr, 0));
    EXPECT_FALSE(chunk.append(nullptr, 3));
    ASSERT_TRUE(chunk.setData("xyz", 3));
    EXPECT_FALSE(chunk.setData(nullptr, 2));
    EXPECT_EQ(payloadOf(&chunk), ascii("xyz"));   // a failed setData keeps the payload
    ASSERT_TRUE(chunk.setData(nullptr, 0));
    EXPECT_EQ(chunk.getData(), nullptr);

    // The stated size must fit in what is given.
    const Bytes fits = cat({ ascii("ABCD"), { 2, 0, 0, 0 }, { 7, 8 } });
    const Bytes cut = cat({ ascii("ABCD"), { 3, 0, 0, 0 }, { 7, 8 } });
    const Bytes huge = cat({ ascii("ABCD"), { 0xF8, 0xFF, 0xFF, 0xFF }, { 7, 8 } });
    EXPECT_TRUE(chunk.deserialize(fits.data(), fits.size()));
    EXPECT_EQ(payloadOf(&chunk), Bytes({ 7, 8 }));
    EXPECT_FALSE(chunk.deserialize(cut.data(), cut.size()));
    EXPECT_FALSE(chunk.deserialize(huge.data(), huge.size()));
    EXPECT_FALSE(chunk.deserialize(fits.data(), 7));
    EXPECT_EQ(payloadOf(&chunk), Bytes({ 7, 8 }));

    // Resizing keeps the leading bytes and fills new room with zeros.
    EXPECT_TRUE(chunk.setSize(4));
    EXPECT_EQ(payloadOf(&chunk), Bytes({ 7, 8, 0, 0 }));
    EXPECT_TRUE(chunk.setSize(1));
    EXPECT_EQ(payloadOf(&chunk), Bytes({ 7 }));

    // A memo chunk takes only its own tag.
    WaveformInfo wave;
    EXPECT_FALSE(wave.deserialize(fits.data(), fits.size()));
    const Bytes waveBytes = cat({ ascii("WAVE"), { 2, 0, 0, 0 }, { 7, 8 } });
    EXPECT_TRUE(wave.deserialize(waveBytes.data(), waveBytes.size()));
    // Nor a header cut short, or no bytes at all: refused, the payload kept.
    EXPECT_FALSE(wave.deserialize(waveBytes.data(), 7));
    EXPECT_FALSE(wave.deserialize(nullptr, 0));
    EXPECT_EQ(payloadOf(&wave), Bytes({ 7, 8 }));
}

TEST(MemoChunks, BeatGridSerialisesAsTempoCountPositionsTempos)
{
    BeatPointBpmArray grid;
    grid.setBpm(128.0f);
    Bytes out;
    ASSERT_TRUE(grid.serialize(out));
    EXPECT_EQ(out, Bytes({ 0x00, 0x00, 0x00, 0x43, 0, 0, 0, 0 }));   // n = 0: 8 bytes

    grid.points = { { 100, 1280 }, { 500, 1281 } };
    ASSERT_TRUE(grid.serialize(out));
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x43, 0x02, 0x00, 0x00, 0x00,
        0x64, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00,
        0x00, 0x05, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00,
    };
    EXPECT_EQ(out, expected);

    BeatPointBpmArray back;
    ASSERT_TRUE(back.deserialize(expected.data(), expected.size()));
    EXPECT_EQ(back.getBpm(), 128.0f);
    ASSERT_EQ(back.points.size(), 2u);
    EXPECT_EQ(back.points[1].position, 500);
    EXPECT_EQ(back.points[1].bpm, 1281);

    EXPECT_FALSE(back.deserialize(expected.data(), expected.size() - 1));
    // A count whose byte length overflows 32 bits must not pass as short.
    const Bytes overflow = { 0, 0, 0, 0x43, 0x00, 0x00, 0x00, 0x20 };
    EXPECT_FALSE(back.deserialize(overflow.data(), overflow.size()));
    const Bytes negative = { 0, 0, 0, 0x43, 0xFF, 0xFF, 0xFF, 0xFF };
    EXPECT_FALSE(back.deserialize(negative.data(), negative.size()));

    // One beat by itself: position, then tempo.
    ASSERT_TRUE(BeatPointBpm(100, 1280).serialize(out));
    EXPECT_EQ(out, Bytes({ 0x64, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00 }));
    BeatPointBpm beat;
    ASSERT_TRUE(beat.deserialize(out.data(), out.size()));
    EXPECT_EQ(std::make_pair(beat.position, beat.bpm), std::make_pair(100, 1280));
    EXPECT_FALSE(beat.deserialize(out.data(), 7));
}

TEST(MemoChunks, FrameIndexBlocksOf15Frames)
{
    struct Case { int32_t frames; int64_t length; };
    const Case cases[] = { { 0, 4 }, { 1, 8 }, { 15, 36 }, { 16, 40 }, { 17, 42 }, { 30, 68 }, { -1, -1 } };
    for (const auto& c : cases)
        EXPECT_EQ(Mp3VbrFrameBlockArray::serializedLengthForFrames(c.frames), c.length) << c.frames;

    Mp3VbrFrameBlock block;
    for (int k = 0; k < Mp3VbrFrameBlock::maxEntries; ++k)
        ASSERT_TRUE(block.add(uint16_t(k)));
    EXPECT_FALSE(block.add(99));

    // One block by itself: its first frame's offset, then the entries. Fewer
    // bytes than the offset needs are refused and the block kept as it was.
    const Bytes blockBytes = { 0x45, 0x23, 0x01, 0x00, 0xCD, 0xAB };
    Mp3VbrFrameBlock single;
    ASSERT_TRUE(single.deserialize(blockBytes.data(), blockBytes.size()));
    EXPECT_FALSE(single.deserialize(blockBytes.data(), 3));
    EXPECT_FALSE(single.deserialize(nullptr, 0));
    EXPECT_EQ(single.first, 0x12345);
    EXPECT_EQ(single.entries, std::vector<uint16_t>({ 0xABCD }));

    // F = 17: a full block and a block of two frames (first + one entry).
    Mp3VbrFrameBlockArray index;
    index.setFrameCount(17);
    index.blocks.resize(2);
    index.blocks[0].first = 0;
    for (int k = 0; k < 14; ++k)
        index.blocks[0].add(uint16_t(0x100 * (k + 1)));
    index.blocks[1].first = 0x12345;
    index.blocks[1].add(0xABCD);

    Bytes out;
    ASSERT_TRUE(index.serialize(out));
    Bytes expected = { 0x11, 0, 0, 0, 0, 0, 0, 0 };
    for (int k = 0; k < 14; ++k)
        expected.insert(expected.end(), { 0x00, uint8_t(k + 1) });
    expected.insert(expected.end(), { 0x45, 0x23, 0x01, 0x00, 0xCD, 0xAB });
    EXPECT_EQ(out, expected);

    Mp3VbrFrameBlockArray back;
    ASSERT_TRUE(back.deserialize(expected.data(), expected.size()));
    EXPECT_EQ(back.getFrameCount(), 17);
    ASSERT_EQ(back.blocks.size(), 2u);
    EXPECT_EQ(back.blocks[0].entries.size(), 14u);
    EXPECT_EQ(back.blocks[0].entries[13], 0x0E00);
    EXPECT_EQ(back.blocks[1].first, 0x12345);
    EXPECT_EQ(back.blocks[1].entries, std::vector<uint16_t>({ 0xABCD }));
    EXPECT_FALSE(back.deserialize(expected.data(), expected.size() - 2));

    // A count that fills its last block exactly: full blocks only, no short one.
    Mp3VbrFrameBlockArray even;
    even.setFrameCount(30);
    even.blocks.resize(2);
    for (int b = 0; b < 2; ++b)
    {
        even.blocks[size_t(b)].first = 1000 * (b + 1);
        for (int k = 0; k < 14; ++k)
            even.blocks[size_t(b)].add(uint16_t(100 * b + k));
    }
    ASSERT_TRUE(even.serialize(out));
    ASSERT_EQ(int64_t(out.size()), Mp3VbrFrameBlockArray::serializedLengthForFrames(30));
    ASSERT_TRUE(back.deserialize(out.data(), out.size()));
    EXPECT_EQ(back.getFrameCount(), 30);
    ASSERT_EQ(back.blocks.size(), 2u);
    EXPECT_EQ(back.blocks[1].first, 2000);
    ASSERT_EQ(back.blocks[1].entries.size(), 14u);
    EXPECT_EQ(back.blocks[1].entries[13], 113);
    Bytes again;
    ASSERT_TRUE(back.serialize(again));
    EXPECT_EQ(again, out);

    // The frame index chunk takes a payload exactly as long as its count
    // says, the index of no frames (the count alone) included.
    const struct
    {
        Bytes payload;
        bool taken;
    } payloads[] = {
        { {}, true },
        { { 0, 0, 0, 0 }, true },
        { { 1, 0, 0, 0, 0x45, 0x23, 0x01, 0x00 }, true },
        { { 0, 0, 0 }, false },
        { { 0, 0, 0, 0, 0 }, false },
        { { 1, 0, 0, 0, 0x45, 0x23, 0x01 }, false },
    };
    for (const auto& p : payloads)
    {
        const Bytes bytes = cat({ ascii("DVBR"), { uint8_t(p.payload.size()), 0, 0, 0 }, p.payload });
        Mp3VbrFrameInfo info;
        EXPECT_EQ(info.deserialize(bytes.data(), bytes.size()), p.taken) << p.payload.size() << " bytes";
    }
}

TEST(MemoChunks, WaveformBufferBytes)
{
    WaveformInfo wave;
    ASSERT_TRUE(wave.setData("\x10\x20\x30", 3));
    std::unique_ptr<WaveformBuffer> buffer;
    ASSERT_TRUE(wave.createWaveformBuffer(buffer));
    ASSERT_EQ(buffer->getNumSamples(), 3);
    EXPECT_EQ(memo::getWaveformByte(*buffer, 1, 3), 0x20);
    EXPECT_EQ(memo::getWaveformByte(*buffer, 1, 0), 0);

    WaveformBandInfo bands;
    ASSERT_TRUE(bands.setData("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9));
    ASSERT_TRUE(bands.fillWaveformBuffer(*buffer));
    // Point 2: low from plane 0, mid from plane 1, high from plane 2; the
    // overall level stays.
    EXPECT_EQ(memo::getWaveformByte(*buffer, 2, 0), 3);
    EXPECT_EQ(memo::getWaveformByte(*buffer, 2, 1), 6);
    EXPECT_EQ(memo::getWaveformByte(*buffer, 2, 2), 9);
    EXPECT_EQ(memo::getWaveformByte(*buffer, 2, 3), 0x30);

    WaveformBandInfo back;
    ASSERT_TRUE(back.setFromWaveformBuffer(*buffer, true, nullptr));
    EXPECT_EQ(payloadOf(&back), payloadOf(&bands));
    WaveformInfo waveBack;
    ASSERT_TRUE(waveBack.setFromWaveformBuffer(*buffer, false, nullptr));
    EXPECT_EQ(payloadOf(&waveBack), ascii("\x10\x20\x30"));

    // Fewer band points than the buffer holds: only those points take band
    // bytes; the points after them keep theirs.
    WaveformInfo longer;
    ASSERT_TRUE(longer.setData("\x10\x20\x30\x40", 4));
    std::unique_ptr<WaveformBuffer> longBuffer;
    ASSERT_TRUE(longer.createWaveformBuffer(longBuffer));
    ASSERT_TRUE(bands.fillWaveformBuffer(*longBuffer));
    for (int byteIndex = 0; byteIndex < 3; ++byteIndex)
    {
        EXPECT_EQ(memo::getWaveformByte(*longBuffer, 2, byteIndex), 3 * (byteIndex + 1)) << byteIndex;
        EXPECT_EQ(memo::getWaveformByte(*longBuffer, 3, byteIndex), 0) << byteIndex;
    }
    EXPECT_EQ(memo::getWaveformByte(*longBuffer, 3, 3), 0x40);

    // Not a multiple of 3, or more points than the buffer holds.
    WaveformBandInfo odd;
    ASSERT_TRUE(odd.setData("\x01\x02\x03\x04", 4));
    EXPECT_FALSE(odd.fillWaveformBuffer(*buffer));
    WaveformBandInfo large;
    ASSERT_TRUE(large.setData(Bytes(12).data(), 12));
    EXPECT_FALSE(large.fillWaveformBuffer(*buffer));

    // A job told to stop ends the copy and leaves the payload as it was.
    IdleJob job;
    job.signalThreadShouldExit();
    ASSERT_TRUE(job.isStopRequested());
    EXPECT_FALSE(back.setFromWaveformBuffer(*buffer, true, &job));
    EXPECT_FALSE(waveBack.setFromWaveformBuffer(*buffer, true, &job));
    EXPECT_EQ(payloadOf(&back), payloadOf(&bands));
    EXPECT_EQ(payloadOf(&waveBack), ascii("\x10\x20\x30"));
    EXPECT_TRUE(waveBack.setFromWaveformBuffer(*buffer, false, &job));
}

TEST(MemoChunks, AlbumArtIsAJpegFile)
{
    AlbumArtInfo art;
    EXPECT_FALSE(art.setImage(juce::Image()));
    EXPECT_EQ(art.getSize(), 0u);

    juce::Image image(juce::Image::RGB, 8, 6, true);
    image.setPixelAt(3, 3, juce::Colours::red);
    ASSERT_TRUE(art.setImage(image));
    const Bytes jpeg = payloadOf(&art);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    const juce::Image decoded = juce::ImageFileFormat::loadFrom(jpeg.data(), jpeg.size());
    EXPECT_EQ(decoded.getWidth(), 8);
    EXPECT_EQ(decoded.getHeight(), 6);
}

//==============================================================================
TEST(MemoFileMembers, SettersCopyPayloadsAndCheckTagsAndIndexes)
{
    MemoFile file;
    CuePointInfo cue;
    cue.setValue(1350);
    ASSERT_TRUE(file.setCuePointInfo(&cue));
    cue.setValue(7);   // the member holds a copy
    EXPECT_EQ(valueOf(file.getCuePointInfo()), 1350u);

    // A chunk of another tag is refused and the member kept.
    EXPECT_FALSE(file.setCuePointBpmInfo(&cue));
    EXPECT_EQ(file.getCuePointBpmInfo(), nullptr);
    HotPointInfo hot5(4);
    hot5.setValue(99);
    EXPECT_FALSE(file.setHotPointInfo(3, &hot5));
    ASSERT_TRUE(file.setHotPointInfo(4, &hot5));
    EXPECT_EQ(valueOf(file.getHotPointInfo(4)), 99u);
    HotPointBpmInfo hotBpm2(2);
    hotBpm2.setValue(1285);
    EXPECT_FALSE(file.setHotPointBpmInfo(1, &hotBpm2));
    ASSERT_TRUE(file.setHotPointBpmInfo(2, &hotBpm2));
    EXPECT_EQ(valueOf(file.getHotPointBpmInfo(2)), 1285u);
    EXPECT_EQ(file.getHotPointBpmInfo(1), nullptr);

    // A plain chunk with the right tag is taken into the member's class.
    Chunk plain(memo::makeTag("LP2B"));
    plain.setData("\x05\x00\x00\x00", 4);
    ASSERT_TRUE(file.setLoopPointBpmInfo(1, &plain));
    EXPECT_EQ(valueOf(file.getLoopPointBpmInfo(1)), 5u);

    EXPECT_FALSE(file.setHotPointInfo(8, &hot5));
    EXPECT_FALSE(file.setLoopPointInfo(-1, nullptr));
    EXPECT_EQ(file.getHotPointInfo(8), nullptr);
    EXPECT_EQ(file.getHotPointBpmInfo(-1), nullptr);
    EXPECT_EQ(file.getLoopPointInfo(2), nullptr);
    EXPECT_EQ(file.getLoopPointBpmInfo(2), nullptr);

    // A slot number outside the file is refused, whether it would clear a
    // member or set one (no slot there has a tag, so neither has a chunk of
    // tag 0), and the members stay as they were.
    Chunk untagged(0);
    for (int slot : { -1, int(MemoFile::numSlots) })
    {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(file.setChunk(slot, nullptr));
        EXPECT_FALSE(file.setChunk(slot, &untagged));
    }
    EXPECT_EQ(valueOf(file.getCuePointInfo()), 1350u);
    EXPECT_EQ(valueOf(file.getLoopPointBpmInfo(1)), 5u);

    ASSERT_TRUE(file.setCuePointInfo(nullptr));
    EXPECT_EQ(file.getCuePointInfo(), nullptr);
}

// Copying takes the source's present members and its unknown chunks; a
// member the source lacks keeps the target's. Copying a file onto itself
// changes nothing and succeeds.
TEST(MemoFileMembers, CopyTakesPresentMembersAndKeepsTheRest)
{
    MemoFile source;
    CuePointInfo cue;
    cue.setValue(40);
    ASSERT_TRUE(source.setCuePointInfo(&cue));
    source.setUnknownChunks({ Chunk(memo::makeTag("ZZZ1")) });

    MemoFile target;
    cue.setValue(9);
    HotPointInfo hot(2);
    hot.setValue(77);
    ASSERT_TRUE(target.setCuePointInfo(&cue));
    ASSERT_TRUE(target.setHotPointInfo(2, &hot));

    EXPECT_TRUE(target.copyFrom(source));
    EXPECT_EQ(valueOf(target.getCuePointInfo()), 40u);
    EXPECT_EQ(valueOf(target.getHotPointInfo(2)), 77u);
    EXPECT_EQ(target.getUnknownChunks(), source.getUnknownChunks());

    const Bytes before = serialized(target);
    EXPECT_TRUE(target.copyFrom(target));
    EXPECT_EQ(serialized(target), before);
}

TEST(MemoFileNames, ExtensionsAndPaths)
{
    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("Music");
    struct Case { const char* audio; const char* memo; };
    const Case cases[] = {
        { "Song.MP3", "Song.mmp" }, { "a.wav", "a.mwv" }, { "b.m4a", "b.mac" }, { "c.mp4", "c.map" },
        { "d.AAC", "d.maa" }, { "e.aif", "e.maf" }, { "f.aiff", "f.mff" }, { "two.dots.mp3", "two.dots.mmp" },
        // Names that a path parser could take for something other than a
        // plain name: a home-folder shorthand, leading dots.
        { "~Song.mp3", "~Song.mmp" }, { "~.wav", "~.mwv" }, { "..x.mp3", "..x.mmp" }, { ".hidden.aiff", ".hidden.mff" },
    };
    for (const auto& c : cases)
    {
        const juce::File audio(folder.getFullPathName() + "/" + c.audio);
        ASSERT_EQ(audio.getParentDirectory(), folder) << c.audio;
        EXPECT_EQ(getMemoFolder(audio), folder.getChildFile(".ODJMEMO")) << c.audio;
        // The expected path is spelled out rather than built by the same
        // path calls the code under test uses.
        EXPECT_EQ(getMemoFilePath(audio).getFullPathName(), folder.getFullPathName() + "/.ODJMEMO/" + c.memo) << c.audio;
        EXPECT_TRUE(MemoFileExtension(getMemoFilePath(audio)).isSupported()) << c.audio;
    }
    for (const char* unsupported : { "x.flac", "noext", "x.mmp" })
    {
        EXPECT_EQ(getMemoFolder(folder.getChildFile(unsupported)), juce::File()) << unsupported;
        EXPECT_EQ(getMemoFilePath(folder.getChildFile(unsupported)), juce::File()) << unsupported;
    }

    struct TypeCase { const char* name; int type; };
    const TypeCase types[] = {
        { "t.mmp", 2 }, { "t.maa", 3 }, { "t.mac", 4 }, { "t.map", 5 }, { "t.MWV", 6 },
        { "t.maf", 7 }, { "t.mff", 8 }, { "t", 0 }, { "t.mp3", 1 },
    };
    for (const auto& t : types)
    {
        EXPECT_EQ(MemoFileExtension(folder.getChildFile(t.name)).getType(), t.type) << t.name;
        if (t.type >= 2)
        {
            EXPECT_TRUE(MemoFileExtension::extensionForType(t.type).equalsIgnoreCase(folder.getChildFile(t.name).getFileExtension()));
        }
    }
    EXPECT_EQ(MemoFileExtension::extensionForType(1), juce::String());
    EXPECT_EQ(MemoFileExtension::extensionForType(9), juce::String());
}

//==============================================================================
// Golden bytes: the file the format prescribes for fixed members, written out
// from the layout.

TEST(MemoFileBytes, EmptyMemoIs22UnsetChunks)
{
    Bytes expected = cat({ ascii("MEMO"), { 0x08, 0x01, 0x00, 0x00 } });   // 264
    for (const char* tag : fixedTags)
        expected = cat({ expected, u32Chunk(tag, unset) });
    ASSERT_EQ(expected.size(), 272u);

    MemoFile empty;
    EXPECT_EQ(serialized(empty), expected);
}

TEST(MemoFileBytes, EveryChunkInWriterOrder)
{
    MemoFile file;
    CuePointInfo cue;
    cue.setValue(1350);
    file.setCuePointInfo(&cue);
    HotPointInfo hot3(2);
    hot3.setValue(0);
    file.setHotPointInfo(2, &hot3);
    LoopPointBpmInfo loopInBpm(0);
    loopInBpm.setValue(1280);
    file.setLoopPointBpmInfo(0, &loopInBpm);

    WaveformInfo wave;
    wave.setData("\x01\x02\x03", 3);
    file.setWaveformInfo(&wave);

    BeatPointBpmArray grid;
    grid.setBpm(128.0f);
    grid.points = { { 100, 1280 } };
    BeatPointInfo beat;
    ASSERT_TRUE(beat.setFromSerializer(grid));
    file.setBeatPointInfo(&beat);

    Mp3VbrFrameBlockArray index;
    index.setFrameCount(1);
    index.blocks.resize(1);
    index.blocks[0].first = 0x0400;
    Mp3VbrFrameInfo vbr;
    ASSERT_TRUE(vbr.setFromSerializer(index));
    file.setMp3VbrFrameInfo(&vbr);

    AlbumArtInfo art;   // an empty picture still writes its chunk
    file.setAlbumArtInfo(&art);

    WaveformBandInfo bands;
    bands.setData("\x0A\x0B\x0C\x0D\x0E\x0F", 6);
    file.setWaveformBandInfo(&bands);

    Bytes head;
    for (int i = 0; i < 22; ++i)
    {
        Bytes value = unset;
        if (i == 0)
            value = { 0x46, 0x05, 0x00, 0x00 };   // CUEP 1350
        if (i == 3)
            value = { 0x00, 0x00, 0x00, 0x00 };   // H3PT 0
        if (i == 20)
            value = { 0x00, 0x05, 0x00, 0x00 };   // LP1B 1280
        head = cat({ head, u32Chunk(fixedTags[i], value) });
    }
    const Bytes waveChunk = cat({ ascii("WAVE"), { 3, 0, 0, 0 }, { 1, 2, 3 } });
    const Bytes beatChunk = cat({ ascii("BEAT"), { 16, 0, 0, 0 },
                                  { 0x00, 0x00, 0x00, 0x43, 1, 0, 0, 0, 0x64, 0, 0, 0, 0x00, 0x05, 0, 0 } });
    const Bytes vbrChunk = cat({ ascii("DVBR"), { 8, 0, 0, 0 }, { 1, 0, 0, 0, 0x00, 0x04, 0, 0 } });
    const Bytes picChunk = cat({ ascii("DPIC"), { 0, 0, 0, 0 } });
    const Bytes bandChunk = cat({ ascii("WVCL"), { 6, 0, 0, 0 }, { 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F } });
    // 264 + 11 + 24 + 16 + 8 + 14 = 337 = 0x151
    const Bytes expected = cat({ ascii("MEMO"), { 0x51, 0x01, 0x00, 0x00 }, head,
                                 waveChunk, beatChunk, vbrChunk, picChunk, bandChunk });

    std::vector<double> progress;
    Bytes out;
    ASSERT_TRUE(file.serializeFile(out, [&](double p) { progress.push_back(p); }));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(progress, std::vector<double>({ 0.125, 0.25, 0.375, 0.5 }));
}

//==============================================================================
// Reading

TEST(MemoFileRead, HandBuiltFileReadsBackIntoTheSameMembers)
{
    // Sub-chunks in an order of their own, an unknown one among them, a wrong
    // container length, and no hot cue 8 at all.
    const Bytes file = cat({
        ascii("MEMO"), { 0x01, 0x00, 0x00, 0x00 },
        ascii("WVCL"), { 3, 0, 0, 0 }, { 7, 8, 9 },
        u32Chunk("LPP2", { 0x10, 0x27, 0, 0 }),             // 10000
        ascii("XTRA"), { 2, 0, 0, 0 }, { 0xBE, 0xEF },
        u32Chunk("CUEB", { 0x01, 0x05, 0, 0 }),             // 1281
        ascii("BEAT"), { 8, 0, 0, 0 }, { 0, 0, 0xF0, 0x42, 0, 0, 0, 0 },   // 120.0, n 0
        u32Chunk("CUEP", { 0x46, 0x05, 0, 0 }),
        ascii("DPIC"), { 2, 0, 0, 0 }, { 0xFF, 0xD8 },
        u32Chunk("H2PT", { 0x00, 0x00, 0x01, 0x00 }),       // 65536
    });

    MemoFile read;
    ASSERT_TRUE(read.readFromFileBytes(file.data(), file.size()));

    MemoFile expected;
    ASSERT_TRUE(expected.createDefaultChunks());
    expected.getLoopPointInfo(1)->setValue(10000);
    expected.getCuePointBpmInfo()->setValue(1281);
    expected.getCuePointInfo()->setValue(1350);
    expected.getHotPointInfo(1)->setValue(65536);
    expected.getWaveformBandInfo()->setData("\x07\x08\x09", 3);
    expected.getBeatPointInfo()->setData("\x00\x00\xF0\x42\x00\x00\x00\x00", 8);
    expected.getAlbumArtInfo()->setData("\xFF\xD8", 2);
    expected.setWaveformInfo(nullptr);      // absent from the file
    expected.setMp3VbrFrameInfo(nullptr);
    Chunk extra(memo::makeTag("XTRA"));
    extra.setData("\xBE\xEF", 2);
    expected.setUnknownChunks({ extra });

    expectSameMemo(read, expected);
    EXPECT_FALSE(read.getHotPointInfo(7)->isSet());

    BeatPointBpmArray grid;
    ASSERT_TRUE(read.getBeatPointInfo()->deserializeInto(grid));
    EXPECT_EQ(grid.getBpm(), 120.0f);
    EXPECT_TRUE(grid.points.empty());
}

TEST(MemoFileRead, UnknownChunksSurviveReadModifyWrite)
{
    const Bytes original = cat({
        ascii("MEMO"), { 0, 0, 0, 0 },
        ascii("ZZZ1"), { 0, 0, 0, 0 },
        u32Chunk("CUEP", { 1, 0, 0, 0 }),
        ascii("ZZZ2"), { 3, 0, 0, 0 }, { 1, 2, 3 },
        // A tag of four zero bytes names no member either.
        { 0, 0, 0, 0 }, { 1, 0, 0, 0 }, { 7 },
    });
    MemoFile first;
    ASSERT_TRUE(first.readFromFileBytes(original.data(), original.size()));
    ASSERT_EQ(first.getUnknownChunks().size(), 3u);

    first.getCuePointInfo()->setValue(2);
    const Bytes rewritten = serialized(first);
    // The unknown chunks follow the members, in the order read.
    const Bytes tail = cat({ ascii("ZZZ1"), { 0, 0, 0, 0 }, ascii("ZZZ2"), { 3, 0, 0, 0 }, { 1, 2, 3 },
                             { 0, 0, 0, 0 }, { 1, 0, 0, 0 }, { 7 } });
    ASSERT_GE(rewritten.size(), tail.size());
    EXPECT_EQ(Bytes(rewritten.end() - long(tail.size()), rewritten.end()), tail);

    MemoFile second;
    ASSERT_TRUE(second.readFromFileBytes(rewritten.data(), rewritten.size()));
    EXPECT_EQ(valueOf(second.getCuePointInfo()), 2u);
    EXPECT_EQ(second.getUnknownChunks(), first.getUnknownChunks());
    // Reading the rewrite and writing it again changes nothing.
    EXPECT_EQ(serialized(second), rewritten);
}

// Damaged files: each reads without touching bytes beyond those given, and
// a damaged member reads as absent (UInt32 kinds unset, the others null).
TEST(MemoFileRead, DamagedInputReadsAsAbsentMembers)
{
    const Bytes header = cat({ ascii("MEMO"), { 0, 0, 0, 0 } });
    const Bytes cue = u32Chunk("CUEP", { 9, 0, 0, 0 });

    struct Case
    {
        const char* name;
        Bytes bytes;
        bool isMemo;
        bool cueSet;
        std::vector<int> presentOptional;   // slots of the five optional members left
        size_t unknown;
    };
    const int B = MemoFile::beatPoint, V = MemoFile::mp3VbrFrame, C = MemoFile::waveformBand,
              P = MemoFile::albumArt;

    const Case cases[] = {
        { "empty file", {}, false, false, {}, 0 },
        { "three bytes", ascii("MEM"), false, false, {}, 0 },
        { "other magic", cat({ ascii("RIFF"), { 0, 0, 0, 0 }, cue }), false, false, {}, 0 },
        { "tag only", ascii("MEMO"), true, false, {}, 0 },
        { "header only", header, true, false, {}, 0 },
        { "good cue", cat({ header, cue }), true, true, {}, 0 },
        { "cue cut short", cat({ header, ascii("CUEP"), { 4, 0, 0, 0 }, { 9, 0 } }), true, false, {}, 0 },
        { "cue header cut", cat({ header, ascii("CUEP"), { 4, 0 } }), true, false, {}, 0 },
        { "cue of 8 bytes", cat({ header, ascii("CUEP"), { 8, 0, 0, 0 }, { 9, 0, 0, 0, 0, 0, 0, 0 } }), true, false, {}, 0 },
        { "cue after a trailing cut chunk", cat({ header, cue, ascii("DPIC"), { 9, 0, 0, 0 }, { 1 } }), true, true, {}, 0 },
        // A length that wraps a 32-bit offset back onto itself must end the
        // walk, not loop; the chunk after it cannot be found.
        { "wrapping length", cat({ header, ascii("XXXX"), { 0xF8, 0xFF, 0xFF, 0xFF }, cue }), true, false, {}, 0 },
        { "largest length", cat({ header, ascii("XXXX"), { 0xFF, 0xFF, 0xFF, 0xFF }, cue }), true, false, {}, 0 },
        { "beat count past payload", cat({ header, cue, ascii("BEAT"), { 8, 0, 0, 0 }, { 0, 0, 0, 0, 1, 0, 0, 0 } }), true, true, {}, 0 },
        { "beat count overflowing 32 bits", cat({ header, ascii("BEAT"), { 8, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0, 0, 0x20 } }), true, false, {}, 0 },
        { "beat count negative", cat({ header, ascii("BEAT"), { 8, 0, 0, 0 }, { 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF } }), true, false, {}, 0 },
        { "beat longer than its count", cat({ header, ascii("BEAT"), { 9, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0, 0, 0, 0 } }), true, false, {}, 0 },
        { "empty beat", cat({ header, ascii("BEAT"), { 0, 0, 0, 0 } }), true, false, { B }, 0 },
        { "empty frame index", cat({ header, ascii("DVBR"), { 0, 0, 0, 0 } }), true, false, { V }, 0 },
        { "good beat", cat({ header, ascii("BEAT"), { 8, 0, 0, 0 }, { 0, 0, 0, 0, 0, 0, 0, 0 } }), true, false, { B }, 0 },
        { "frame index short", cat({ header, ascii("DVBR"), { 8, 0, 0, 0 }, { 16, 0, 0, 0, 0, 0, 0, 0 } }), true, false, {}, 0 },
        { "frame index huge count", cat({ header, ascii("DVBR"), { 4, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0x7F } }), true, false, {}, 0 },
        { "frame index negative", cat({ header, ascii("DVBR"), { 4, 0, 0, 0 }, { 0xFF, 0xFF, 0xFF, 0xFF } }), true, false, {}, 0 },
        { "good frame index", cat({ header, ascii("DVBR"), { 8, 0, 0, 0 }, { 1, 0, 0, 0, 5, 0, 0, 0 } }), true, false, { V }, 0 },
        { "bands not a multiple of 3", cat({ header, ascii("WVCL"), { 4, 0, 0, 0 }, { 1, 2, 3, 4 } }), true, false, {}, 0 },
        { "empty picture", cat({ header, ascii("DPIC"), { 0, 0, 0, 0 } }), true, false, { P }, 0 },
        { "picture past the end", cat({ header, ascii("DPIC"), { 0, 1, 0, 0 }, { 0xFF, 0xD8 } }), true, false, {}, 0 },
        { "unknown then cut bands", cat({ header, ascii("QQQQ"), { 1, 0, 0, 0 }, { 0 }, ascii("WVCL"), { 6, 0, 0, 0 }, { 1, 2, 3 } }), true, false, {}, 1 },
        { "good bands", cat({ header, ascii("WVCL"), { 3, 0, 0, 0 }, { 1, 2, 3 } }), true, false, { C }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a sanitiser sees any read beyond.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() + 1]);
        if (!c.bytes.empty())
            std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());

        MemoFile file;
        EXPECT_EQ(file.readFromFileBytes(exact.get(), c.bytes.size()), c.isMemo);
        for (int slot = 0; slot < MemoFile::numUInt32Slots; ++slot)
        {
            auto* member = static_cast<UInt32MemoChunk*>(file.getChunk(slot));
            ASSERT_NE(member, nullptr);
            EXPECT_EQ(member->isSet(), slot == MemoFile::cuePoint && c.cueSet) << slot;
            EXPECT_EQ(member->getSize(), 4u);
        }
        for (int slot = MemoFile::numUInt32Slots; slot < MemoFile::numSlots; ++slot)
        {
            const bool expectPresent = !c.isMemo
                || std::find(c.presentOptional.begin(), c.presentOptional.end(), slot) != c.presentOptional.end();
            EXPECT_EQ(file.getChunk(slot) != nullptr, expectPresent) << memo::tagToString(MemoFile::tagForSlot(slot));
        }
        EXPECT_EQ(file.getUnknownChunks().size(), c.unknown);
        // Whatever was read writes out as a well-formed file.
        Bytes out;
        EXPECT_TRUE(file.serializeFile(out));
        EXPECT_GE(out.size(), 272u);
    }
}
