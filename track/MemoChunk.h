#pragma once
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class AsyncProcessor;

// Memo data: the chunks that hold one track's analysis and cue points, their
// serialised forms and the units of their values.
//
// Every integer in memo data is little-endian; the only float (the tempo in
// the BEAT header) is an IEEE 754 single, little-endian. A 4-byte value of
// 0xFFFFFFFF means "not set".

//==============================================================================
// Units

// Positions are unsigned 32-bit counts of 1/900 s.
constexpr double memoUnitsPerSecond = 900.0;
constexpr uint32_t memoUnsetValue = 0xFFFFFFFFu;

// samples x 900 / sampleRate, rounded to nearest (ties to even); 0 for
// negative samples or a rate of 0 or less. Positions past the range of the
// unit (about 55 days) are held at the largest value that is not "unset".
uint32_t samplesToMemoUnits(int64_t samples, double sampleRate);

// units x sampleRate / 900, rounded the same way.
int64_t memoUnitsToSamples(uint32_t units, double sampleRate);

// Tempo is stored as beats per minute times ten: bpm x 10 rounded to nearest
// (ties to even), and back as tenths / 10.
int32_t bpmToTenths(double bpm);
float bpmFromTenths(int32_t tenths);

//==============================================================================
// Little-endian helpers shared by the serialisers.

namespace memo
{
uint32_t readUInt32(const uint8_t* p) noexcept;
int32_t readInt32(const uint8_t* p) noexcept;
uint16_t readUInt16(const uint8_t* p) noexcept;
float readFloat32(const uint8_t* p) noexcept;
void appendUInt32(std::vector<uint8_t>& out, uint32_t v);
void appendInt32(std::vector<uint8_t>& out, int32_t v);
void appendUInt16(std::vector<uint8_t>& out, uint16_t v);
void appendFloat32(std::vector<uint8_t>& out, float v);

// The tag word of four ASCII characters: the first character in the low byte,
// so that the word written little-endian spells the characters in order.
constexpr uint32_t makeTag(char a, char b, char c, char d) noexcept
{
    return uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8)
         | (uint32_t(uint8_t(c)) << 16) | (uint32_t(uint8_t(d)) << 24);
}

constexpr uint32_t makeTag(const char (&s)[5]) noexcept
{
    return makeTag(s[0], s[1], s[2], s[3]);
}

// The four characters of a tag, for diagnostics and tests.
juce::String tagToString(uint32_t tag);
} // namespace memo

//==============================================================================
// Something that turns itself into bytes and back. Both operations report an
// exhausted allocation or unusable input as false.
class Serializer
{
public:
    virtual ~Serializer() = default;

    // Replaces out by the serialised form.
    virtual bool serialize(std::vector<uint8_t>& out) const = 0;

    // Parses length bytes; never reads beyond them. On failure the object is
    // left as it was.
    virtual bool deserialize(const uint8_t* bytes, size_t length) = 0;
};

//==============================================================================
// A tagged record: four-character tag, uint32 payload size, payload.
class Chunk : public Serializer
{
public:
    Chunk() = default;
    explicit Chunk(uint32_t tag);
    Chunk(const Chunk&) = default;
    Chunk& operator=(const Chunk&) = default;
    Chunk(Chunk&&) noexcept = default;
    Chunk& operator=(Chunk&&) noexcept = default;
    ~Chunk() override = default;

    // tag, size, payload: size + 8 bytes.
    bool serialize(std::vector<uint8_t>& out) const override;

    // Takes tag and size from the first 8 bytes and the next size bytes as the
    // payload. Fails when fewer than 8 + size bytes are given.
    bool deserialize(const uint8_t* bytes, size_t length) override;

    virtual void setTag(uint32_t newTag);
    virtual uint32_t getTag() const;
    virtual uint32_t getSize() const;
    // Resizes the payload, keeping its head and zero-filling any growth.
    virtual bool setSize(uint32_t newSize);

    // The payload, null when it is empty.
    const uint8_t* getData() const;

    void clear();

    // Null bytes with length 0 changes nothing; null bytes with a length fail.
    // A payload cannot grow beyond what the 32-bit size can hold.
    bool append(const void* bytes, size_t length);

    // clear, then append; on failure the payload is left as it was.
    bool setData(const void* bytes, size_t length);

    // Lets serializer parse this chunk's payload.
    bool deserializeInto(Serializer& serializer) const;

    // Makes the serialised form of serializer this chunk's payload.
    bool setFromSerializer(const Serializer& serializer);

    bool operator==(const Chunk& other) const { return tag == other.tag && data == other.data; }

private:
    uint32_t tag = 0;
    std::vector<uint8_t> data;
};

//==============================================================================
// A chunk with a fixed tag: deserialize also checks the tag.
class MemoChunk : public Chunk
{
public:
    explicit MemoChunk(uint32_t tag) : Chunk(tag) {}

    // Fails unless the first four bytes are this chunk's tag.
    bool deserialize(const uint8_t* bytes, size_t length) override;

protected:
    // Whether a payload has the shape this kind of chunk needs. A chunk that
    // fails this is not taken by deserialize.
    virtual bool isWellFormedPayload(const uint8_t* bytes, size_t length) const;
};

//==============================================================================
// A chunk with one uint32 value; a new one holds 0xFFFFFFFF (not set).
class UInt32MemoChunk : public MemoChunk
{
public:
    explicit UInt32MemoChunk(uint32_t tag);

    // Fails unless the payload is exactly four bytes.
    bool getValue(uint32_t& value) const;
    // getValue succeeds and the value is not 0xFFFFFFFF.
    bool isSet() const;
    bool setValue(uint32_t value);

protected:
    // Exactly four bytes.
    bool isWellFormedPayload(const uint8_t* bytes, size_t length) const override;
};

// "CUEP": cue position, memo units.
class CuePointInfo : public UInt32MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("CUEP");
    CuePointInfo() : UInt32MemoChunk(tagValue) {}
};

// "CUEB": tempo x 10 at the cue.
class CuePointBpmInfo : public UInt32MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("CUEB");
    CuePointBpmInfo() : UInt32MemoChunk(tagValue) {}
};

// "H1PT" .. "H8PT": position of hot cue index + 1, memo units.
class HotPointInfo : public UInt32MemoChunk
{
public:
    static constexpr int numPoints = 8;
    static uint32_t tagForIndex(int index); // index is clamped to 0..7
    explicit HotPointInfo(int index) : UInt32MemoChunk(tagForIndex(index)) {}
};

// "H1PB" .. "H8PB": tempo x 10 at hot cue index + 1.
class HotPointBpmInfo : public UInt32MemoChunk
{
public:
    static constexpr int numPoints = 8;
    static uint32_t tagForIndex(int index); // index is clamped to 0..7
    explicit HotPointBpmInfo(int index) : UInt32MemoChunk(tagForIndex(index)) {}
};

// "LPP1", "LPP2": loop in (index 0) and loop out (index 1), memo units.
class LoopPointInfo : public UInt32MemoChunk
{
public:
    static constexpr int numPoints = 2;
    static uint32_t tagForIndex(int index); // index is clamped to 0..1
    explicit LoopPointInfo(int index) : UInt32MemoChunk(tagForIndex(index)) {}
};

// "LP1B", "LP2B": tempo x 10 at loop in and loop out.
class LoopPointBpmInfo : public UInt32MemoChunk
{
public:
    static constexpr int numPoints = 2;
    static uint32_t tagForIndex(int index); // index is clamped to 0..1
    explicit LoopPointBpmInfo(int index) : UInt32MemoChunk(tagForIndex(index)) {}
};

//==============================================================================
// The waveform buffer: one channel, one 32-bit slot per waveform point, used
// as four bytes in memory order: 0 low band, 1 mid band, 2 high band,
// 3 overall level.
using WaveformBuffer = juce::AudioBuffer<float>;

namespace memo
{
uint8_t getWaveformByte(const WaveformBuffer& buffer, int point, int byteIndex);
void setWaveformByte(WaveformBuffer& buffer, int point, int byteIndex, uint8_t value);
} // namespace memo

// "WAVE": one byte per waveform point, its overall level.
class WaveformInfo : public MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("WAVE");
    WaveformInfo() : MemoChunk(tagValue) {}

    // A new buffer with one slot per payload byte, the byte in byte 3 of its
    // slot and the other bytes 0.
    bool createWaveformBuffer(std::unique_ptr<WaveformBuffer>& buffer) const;

    // The payload becomes byte 3 of every slot. When useStopFlag is set and
    // job has been told to stop, the copy ends, the payload is left as it
    // was and the call fails.
    bool setFromWaveformBuffer(const WaveformBuffer& buffer, bool useStopFlag, const AsyncProcessor* job);
};

// "WVCL": three planes of one byte per point: low, mid, high band.
class WaveformBandInfo : public MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("WVCL");
    WaveformBandInfo() : MemoChunk(tagValue) {}

    // Bytes 0, 1 and 2 of the first N slots from the three planes. Fails
    // unless the payload length is a multiple of 3 and the buffer holds at
    // least N = length / 3 slots.
    bool fillWaveformBuffer(WaveformBuffer& buffer) const;

    // The payload becomes the three planes from bytes 0, 1 and 2 of the
    // slots; stoppable like WaveformInfo::setFromWaveformBuffer.
    bool setFromWaveformBuffer(const WaveformBuffer& buffer, bool useStopFlag, const AsyncProcessor* job);

protected:
    bool isWellFormedPayload(const uint8_t* bytes, size_t length) const override;
};

//==============================================================================
// One beat of the grid: position (memo units) and tempo x 10.
class BeatPointBpm : public Serializer
{
public:
    BeatPointBpm() = default;
    BeatPointBpm(int32_t position, int32_t bpmTenths) : position(position), bpm(bpmTenths) {}

    bool serialize(std::vector<uint8_t>& out) const override;   // 8 bytes
    bool deserialize(const uint8_t* bytes, size_t length) override;

    int32_t position = 0;
    int32_t bpm = 0;
};

// The beat grid: the track tempo and the beats. Serialised as float tempo,
// int32 n, n positions, n tempos: 8 + 8n bytes.
class BeatPointBpmArray : public Serializer
{
public:
    bool serialize(std::vector<uint8_t>& out) const override;
    // Fails for null bytes, fewer than 8 bytes, a negative count or fewer
    // than 8 + 8n bytes.
    bool deserialize(const uint8_t* bytes, size_t length) override;

    float getBpm() const { return bpm; }
    void setBpm(float newBpm) { bpm = newBpm; }

    std::vector<BeatPointBpm> points;

    // The exact length the count in a serialised form implies, or -1 when the
    // count is negative or fewer than 8 bytes are given.
    static int64_t impliedLength(const uint8_t* bytes, size_t length);

private:
    float bpm = 0.0f;
};

// "BEAT": a serialised BeatPointBpmArray, exactly as long as its count says,
// or empty (the default contents: no grid).
class BeatPointInfo : public MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("BEAT");
    BeatPointInfo() : MemoChunk(tagValue) {}

protected:
    bool isWellFormedPayload(const uint8_t* bytes, size_t length) const override;
};

//==============================================================================
// One block of the MP3 frame index: the offset of its first frame from the
// first audio frame, then up to 14 16-bit offsets of frames 2..15 of the
// block from its first frame.
class Mp3VbrFrameBlock : public Serializer
{
public:
    static constexpr int maxEntries = 14;
    static constexpr int framesPerBlock = 15;

    bool serialize(std::vector<uint8_t>& out) const override;   // 4 + 2k bytes
    // first from bytes 0..3, then (length - 4) / 2 entries; fails for fewer
    // than 4 bytes or more than 14 entries.
    bool deserialize(const uint8_t* bytes, size_t length) override;

    // Fails when the block already holds 14 entries.
    bool add(uint16_t entry);

    int32_t first = 0;
    std::vector<uint16_t> entries;
};

// The MP3 frame index: the frame count F and the blocks covering frames
// 15b..15b+14.
class Mp3VbrFrameBlockArray : public Serializer
{
public:
    bool serialize(std::vector<uint8_t>& out) const override;
    // Takes F and reads the blocks it implies; fails for a negative F or
    // fewer bytes than F implies.
    bool deserialize(const uint8_t* bytes, size_t length) override;

    void setFrameCount(int32_t count) { frameCount = count; }
    int32_t getFrameCount() const { return frameCount; }

    std::vector<Mp3VbrFrameBlock> blocks;

    // 4 + 32 floor(F/15) + (r ? 4 + 2(r-1) : 0) with r = F mod 15, or -1 for
    // a negative F.
    static int64_t serializedLengthForFrames(int64_t frameCount);

private:
    int32_t frameCount = 0;
};

// "DVBR": a serialised Mp3VbrFrameBlockArray, exactly as long as its frame
// count says, or empty (the default contents: no index).
class Mp3VbrFrameInfo : public MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("DVBR");
    Mp3VbrFrameInfo() : MemoChunk(tagValue) {}

protected:
    bool isWellFormedPayload(const uint8_t* bytes, size_t length) const override;
};

//==============================================================================
// "DPIC": the album art as a complete JPEG file.
class AlbumArtInfo : public MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("DPIC");
    AlbumArtInfo() : MemoChunk(tagValue) {}

    // Encodes the image as JPEG (quality 85 of 100) and makes the bytes the
    // payload; fails for a null image or a failed encode.
    bool setImage(const juce::Image& image);
};

//==============================================================================
// "MEMO": the container, the serialised forms of other chunks back to back.
class MemoData : public MemoChunk
{
public:
    static constexpr uint32_t tagValue = memo::makeTag("MEMO");
    MemoData() : MemoChunk(tagValue) {}

    // The first sub-chunk with that tag whose 8-byte header lies inside the
    // payload, or null; remaining (when not null) receives the number of
    // payload bytes from that address to the end. The walk stops at a
    // sub-chunk whose stated length reaches past the payload.
    const uint8_t* findChunk(uint32_t tag, size_t* remaining = nullptr) const;

    // The same walk over any container payload: the offset of the first
    // sub-chunk with the tag, or -1.
    static int64_t findChunkOffset(const uint8_t* payload, size_t length, uint32_t tag);

    // Appends a chunk's serialised form.
    bool addChunk(const Chunk& chunk);

    // Append the given member, or a newly constructed one of its class (unset
    // for the UInt32 kinds, an empty payload for the others) when null.
    bool addCuePointInfo(const CuePointInfo* chunk);
    bool addCuePointBpmInfo(const CuePointBpmInfo* chunk);
    bool addHotPointInfo(int index, const HotPointInfo* chunk);
    bool addHotPointBpmInfo(int index, const HotPointBpmInfo* chunk);
    bool addLoopPointInfo(int index, const LoopPointInfo* chunk);
    bool addLoopPointBpmInfo(int index, const LoopPointBpmInfo* chunk);
    bool addWaveformInfo(const WaveformInfo* chunk);
    bool addWaveformBandInfo(const WaveformBandInfo* chunk);
    bool addBeatPointInfo(const BeatPointInfo* chunk);
    bool addMp3VbrFrameInfo(const Mp3VbrFrameInfo* chunk);
    bool addAlbumArtInfo(const AlbumArtInfo* chunk);
};
