#include "track/MemoChunk.h"

#include "app/AsyncProcessor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

//==============================================================================
// Units

uint32_t samplesToMemoUnits(int64_t samples, double sampleRate)
{
    if (samples < 0 || !(sampleRate > 0.0))
        return 0;

    const double units = std::nearbyint(double(samples) * memoUnitsPerSecond / sampleRate);
    if (!(units < double(memoUnsetValue)))
        return memoUnsetValue - 1;
    return uint32_t(units);
}

int64_t memoUnitsToSamples(uint32_t units, double sampleRate)
{
    if (!(sampleRate > 0.0))
        return 0;
    return int64_t(std::nearbyint(double(units) * sampleRate * (1.0 / memoUnitsPerSecond)));
}

int32_t bpmToTenths(double bpm)
{
    const double tenths = std::nearbyint(bpm * 10.0);
    if (!(tenths >= double(std::numeric_limits<int32_t>::min())))
        return tenths > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
    if (!(tenths <= double(std::numeric_limits<int32_t>::max())))
        return std::numeric_limits<int32_t>::max();
    return int32_t(tenths);
}

float bpmFromTenths(int32_t tenths)
{
    return float(tenths) / 10.0f;
}

//==============================================================================
// Little-endian helpers

namespace memo
{
uint32_t readUInt32(const uint8_t* p) noexcept
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int32_t readInt32(const uint8_t* p) noexcept
{
    return int32_t(readUInt32(p));
}

uint16_t readUInt16(const uint8_t* p) noexcept
{
    return uint16_t(p[0] | (p[1] << 8));
}

float readFloat32(const uint8_t* p) noexcept
{
    const uint32_t bits = readUInt32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void appendUInt32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 24));
}

void appendInt32(std::vector<uint8_t>& out, int32_t v)
{
    appendUInt32(out, uint32_t(v));
}

void appendUInt16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void appendFloat32(std::vector<uint8_t>& out, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    appendUInt32(out, bits);
}

juce::String tagToString(uint32_t tag)
{
    juce::String s;
    for (int i = 0; i < 4; ++i)
    {
        const char c = char((tag >> (8 * i)) & 0xff);
        s << ((c >= 0x20 && c < 0x7f) ? juce::String::charToString(c) : juce::String("?"));
    }
    return s;
}

uint8_t getWaveformByte(const WaveformBuffer& buffer, int point, int byteIndex)
{
    const auto* slot = reinterpret_cast<const uint8_t*>(buffer.getReadPointer(0) + point);
    return slot[byteIndex];
}

void setWaveformByte(WaveformBuffer& buffer, int point, int byteIndex, uint8_t value)
{
    auto* slot = reinterpret_cast<uint8_t*>(buffer.getWritePointer(0) + point);
    slot[byteIndex] = value;
}
} // namespace memo

//==============================================================================
// Chunk

Chunk::Chunk(uint32_t t)
    : tag(t)
{
}

bool Chunk::serialize(std::vector<uint8_t>& out) const
{
    try
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(data.size() + 8);
        memo::appendUInt32(bytes, tag);
        memo::appendUInt32(bytes, uint32_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        out.swap(bytes);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool Chunk::deserialize(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 8)
        return false;

    const uint32_t newTag = memo::readUInt32(bytes);
    const uint64_t size = memo::readUInt32(bytes + 4);
    if (size > uint64_t(length) - 8)
        return false;

    try
    {
        std::vector<uint8_t> payload(bytes + 8, bytes + 8 + size);
        data.swap(payload);
        tag = newTag;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

void Chunk::setTag(uint32_t newTag)
{
    tag = newTag;
}

uint32_t Chunk::getTag() const
{
    return tag;
}

uint32_t Chunk::getSize() const
{
    return uint32_t(data.size());
}

bool Chunk::setSize(uint32_t newSize)
{
    try
    {
        data.resize(newSize, 0);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

const uint8_t* Chunk::getData() const
{
    return data.empty() ? nullptr : data.data();
}

void Chunk::clear()
{
    std::vector<uint8_t>().swap(data);
}

bool Chunk::append(const void* bytes, size_t length)
{
    if (length == 0)
        return true;
    if (bytes == nullptr)
        return false;
    if (length > size_t(std::numeric_limits<uint32_t>::max()) - data.size())
        return false;

    try
    {
        const auto* p = static_cast<const uint8_t*>(bytes);
        data.insert(data.end(), p, p + length);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool Chunk::setData(const void* bytes, size_t length)
{
    if (bytes == nullptr && length != 0)
        return false;
    if (length > size_t(std::numeric_limits<uint32_t>::max()))
        return false;

    try
    {
        const auto* p = static_cast<const uint8_t*>(bytes);
        std::vector<uint8_t> payload;
        if (length != 0)
            payload.assign(p, p + length);
        data.swap(payload);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool Chunk::deserializeInto(Serializer& serializer) const
{
    return serializer.deserialize(getData(), data.size());
}

bool Chunk::setFromSerializer(const Serializer& serializer)
{
    std::vector<uint8_t> bytes;
    if (!serializer.serialize(bytes))
        return false;
    return setData(bytes.data(), bytes.size());
}

//==============================================================================
// MemoChunk

bool MemoChunk::deserialize(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 8)
        return false;
    if (memo::readUInt32(bytes) != getTag())
        return false;

    const uint64_t size = memo::readUInt32(bytes + 4);
    if (size > uint64_t(length) - 8)
        return false;
    if (!isWellFormedPayload(bytes + 8, size_t(size)))
        return false;

    return Chunk::deserialize(bytes, length);
}

bool MemoChunk::isWellFormedPayload(const uint8_t*, size_t) const
{
    return true;
}

//==============================================================================
// UInt32 chunks

UInt32MemoChunk::UInt32MemoChunk(uint32_t t)
    : MemoChunk(t)
{
    setValue(memoUnsetValue);
}

bool UInt32MemoChunk::getValue(uint32_t& value) const
{
    if (getSize() != 4)
        return false;
    value = memo::readUInt32(getData());
    return true;
}

bool UInt32MemoChunk::isSet() const
{
    uint32_t v = 0;
    return getValue(v) && v != memoUnsetValue;
}

bool UInt32MemoChunk::setValue(uint32_t value)
{
    const uint8_t bytes[4] = { uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) };
    return setData(bytes, sizeof bytes);
}

bool UInt32MemoChunk::isWellFormedPayload(const uint8_t*, size_t length) const
{
    return length == 4;
}

uint32_t HotPointInfo::tagForIndex(int index)
{
    const int i = juce::jlimit(0, numPoints - 1, index);
    return memo::makeTag('H', char('1' + i), 'P', 'T');
}

uint32_t HotPointBpmInfo::tagForIndex(int index)
{
    const int i = juce::jlimit(0, numPoints - 1, index);
    return memo::makeTag('H', char('1' + i), 'P', 'B');
}

uint32_t LoopPointInfo::tagForIndex(int index)
{
    const int i = juce::jlimit(0, numPoints - 1, index);
    return memo::makeTag('L', 'P', 'P', char('1' + i));
}

uint32_t LoopPointBpmInfo::tagForIndex(int index)
{
    const int i = juce::jlimit(0, numPoints - 1, index);
    return memo::makeTag('L', 'P', char('1' + i), 'B');
}

//==============================================================================
// Waveform chunks

static bool stopRequested(bool useStopFlag, const AsyncProcessor* job)
{
    return useStopFlag && job != nullptr && job->isStopRequested();
}

bool WaveformInfo::createWaveformBuffer(std::unique_ptr<WaveformBuffer>& buffer) const
{
    const size_t n = getSize();
    if (n > size_t(std::numeric_limits<int>::max()))
        return false;

    try
    {
        auto result = std::make_unique<WaveformBuffer>(1, int(n));
        result->clear();
        const uint8_t* bytes = getData();
        for (size_t i = 0; i < n; ++i)
            memo::setWaveformByte(*result, int(i), 3, bytes[i]);
        buffer = std::move(result);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool WaveformInfo::setFromWaveformBuffer(const WaveformBuffer& buffer, bool useStopFlag, const AsyncProcessor* job)
{
    if (buffer.getNumChannels() < 1)
        return false;

    try
    {
        const int n = buffer.getNumSamples();
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
        {
            if (stopRequested(useStopFlag, job))
                return false;
            bytes[size_t(i)] = memo::getWaveformByte(buffer, i, 3);
        }
        return setData(bytes.data(), bytes.size());
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool WaveformBandInfo::fillWaveformBuffer(WaveformBuffer& buffer) const
{
    const size_t length = getSize();
    if (length % 3 != 0 || buffer.getNumChannels() < 1)
        return false;

    const size_t n = length / 3;
    if (n > size_t(buffer.getNumSamples()))
        return false;

    const uint8_t* bytes = getData();
    for (size_t plane = 0; plane < 3; ++plane)
        for (size_t j = 0; j < n; ++j)
            memo::setWaveformByte(buffer, int(j), int(plane), bytes[plane * n + j]);
    return true;
}

bool WaveformBandInfo::setFromWaveformBuffer(const WaveformBuffer& buffer, bool useStopFlag, const AsyncProcessor* job)
{
    if (buffer.getNumChannels() < 1)
        return false;

    try
    {
        const size_t n = size_t(buffer.getNumSamples());
        std::vector<uint8_t> bytes(3 * n);
        for (size_t j = 0; j < n; ++j)
        {
            if (stopRequested(useStopFlag, job))
                return false;
            for (size_t plane = 0; plane < 3; ++plane)
                bytes[plane * n + j] = memo::getWaveformByte(buffer, int(j), int(plane));
        }
        return setData(bytes.data(), bytes.size());
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool WaveformBandInfo::isWellFormedPayload(const uint8_t*, size_t length) const
{
    return length % 3 == 0;
}

//==============================================================================
// Beat grid

bool BeatPointBpm::serialize(std::vector<uint8_t>& out) const
{
    try
    {
        std::vector<uint8_t> bytes;
        memo::appendInt32(bytes, position);
        memo::appendInt32(bytes, bpm);
        out.swap(bytes);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool BeatPointBpm::deserialize(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 8)
        return false;
    position = memo::readInt32(bytes);
    bpm = memo::readInt32(bytes + 4);
    return true;
}

bool BeatPointBpmArray::serialize(std::vector<uint8_t>& out) const
{
    if (points.size() > size_t(std::numeric_limits<int32_t>::max() / 8 - 1))
        return false;

    try
    {
        std::vector<uint8_t> bytes;
        bytes.reserve(8 + 8 * points.size());
        memo::appendFloat32(bytes, bpm);
        memo::appendInt32(bytes, int32_t(points.size()));
        for (const auto& p : points)
            memo::appendInt32(bytes, p.position);
        for (const auto& p : points)
            memo::appendInt32(bytes, p.bpm);
        out.swap(bytes);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

int64_t BeatPointBpmArray::impliedLength(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 8)
        return -1;
    const int32_t n = memo::readInt32(bytes + 4);
    if (n < 0)
        return -1;
    return 8 + 8 * int64_t(n);
}

bool BeatPointBpmArray::deserialize(const uint8_t* bytes, size_t length)
{
    const int64_t needed = impliedLength(bytes, length);
    if (needed < 0 || uint64_t(needed) > uint64_t(length))
        return false;

    try
    {
        const size_t n = size_t(memo::readInt32(bytes + 4));
        std::vector<BeatPointBpm> newPoints(n);
        for (size_t j = 0; j < n; ++j)
        {
            newPoints[j].position = memo::readInt32(bytes + 8 + 4 * j);
            newPoints[j].bpm = memo::readInt32(bytes + 8 + 4 * n + 4 * j);
        }
        points.swap(newPoints);
        bpm = memo::readFloat32(bytes);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool BeatPointInfo::isWellFormedPayload(const uint8_t* bytes, size_t length) const
{
    // Empty is this chunk's default contents: no grid.
    if (length == 0)
        return true;
    const int64_t needed = BeatPointBpmArray::impliedLength(bytes, length);
    return needed >= 0 && uint64_t(needed) == uint64_t(length);
}

//==============================================================================
// MP3 frame index

bool Mp3VbrFrameBlock::serialize(std::vector<uint8_t>& out) const
{
    try
    {
        std::vector<uint8_t> bytes;
        memo::appendInt32(bytes, first);
        for (auto e : entries)
            memo::appendUInt16(bytes, e);
        out.swap(bytes);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool Mp3VbrFrameBlock::deserialize(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 4)
        return false;
    const size_t count = (length - 4) / 2;
    if (count > size_t(maxEntries))
        return false;

    std::vector<uint16_t> newEntries(count);
    for (size_t k = 0; k < count; ++k)
        newEntries[k] = memo::readUInt16(bytes + 4 + 2 * k);
    entries.swap(newEntries);
    first = memo::readInt32(bytes);
    return true;
}

bool Mp3VbrFrameBlock::add(uint16_t entry)
{
    if (entries.size() >= size_t(maxEntries))
        return false;
    try
    {
        entries.push_back(entry);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

int64_t Mp3VbrFrameBlockArray::serializedLengthForFrames(int64_t frameCount)
{
    if (frameCount < 0)
        return -1;
    const int64_t fullBlocks = frameCount / Mp3VbrFrameBlock::framesPerBlock;
    const int64_t r = frameCount % Mp3VbrFrameBlock::framesPerBlock;
    return 4 + 32 * fullBlocks + (r != 0 ? 4 + 2 * (r - 1) : 0);
}

bool Mp3VbrFrameBlockArray::serialize(std::vector<uint8_t>& out) const
{
    try
    {
        std::vector<uint8_t> bytes;
        memo::appendInt32(bytes, frameCount);
        std::vector<uint8_t> block;
        for (const auto& b : blocks)
        {
            if (!b.serialize(block))
                return false;
            bytes.insert(bytes.end(), block.begin(), block.end());
        }
        if (bytes.size() > size_t(std::numeric_limits<uint32_t>::max()))
            return false;
        out.swap(bytes);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool Mp3VbrFrameBlockArray::deserialize(const uint8_t* bytes, size_t length)
{
    if (bytes == nullptr || length < 4)
        return false;

    const int32_t count = memo::readInt32(bytes);
    const int64_t needed = serializedLengthForFrames(count);
    if (needed < 0 || uint64_t(needed) > uint64_t(length))
        return false;

    try
    {
        const int64_t fullBlocks = count / Mp3VbrFrameBlock::framesPerBlock;
        const int64_t r = count % Mp3VbrFrameBlock::framesPerBlock;
        std::vector<Mp3VbrFrameBlock> newBlocks(size_t(fullBlocks + (r != 0 ? 1 : 0)));
        size_t offset = 4;
        for (size_t b = 0; b < newBlocks.size(); ++b)
        {
            const bool last = (b == size_t(fullBlocks));
            const size_t blockLength = last ? size_t(4 + 2 * (r - 1)) : 32;
            if (!newBlocks[b].deserialize(bytes + offset, blockLength))
                return false;
            offset += blockLength;
        }
        blocks.swap(newBlocks);
        frameCount = count;
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool Mp3VbrFrameInfo::isWellFormedPayload(const uint8_t* bytes, size_t length) const
{
    // Empty is this chunk's default contents: no index.
    if (length == 0)
        return true;
    if (bytes == nullptr || length < 4)
        return false;
    const int64_t needed = Mp3VbrFrameBlockArray::serializedLengthForFrames(memo::readInt32(bytes));
    return needed >= 0 && uint64_t(needed) == uint64_t(length);
}

//==============================================================================
// Album art

bool AlbumArtInfo::setImage(const juce::Image& image)
{
    if (image.isNull())
        return false;

    juce::JPEGImageFormat jpeg;
    jpeg.setQuality(0.85f);
    juce::MemoryOutputStream stream;
    if (!jpeg.writeImageToStream(image, stream) || stream.getDataSize() == 0)
        return false;
    return setData(stream.getData(), stream.getDataSize());
}

//==============================================================================
// Container

int64_t MemoData::findChunkOffset(const uint8_t* payload, size_t length, uint32_t tag)
{
    if (payload == nullptr)
        return -1;

    // 64-bit offsets: a stated length near 4 GiB cannot wrap the walk, and
    // every step advances by at least the 8-byte header.
    uint64_t offset = 0;
    while (offset + 8 <= uint64_t(length))
    {
        if (memo::readUInt32(payload + offset) == tag)
            return int64_t(offset);

        const uint64_t next = offset + 8 + memo::readUInt32(payload + offset + 4);
        if (next <= offset || next > uint64_t(length))
            break;
        offset = next;
    }
    return -1;
}

const uint8_t* MemoData::findChunk(uint32_t tag, size_t* remaining) const
{
    const int64_t offset = findChunkOffset(getData(), getSize(), tag);
    if (offset < 0)
        return nullptr;
    if (remaining != nullptr)
        *remaining = getSize() - size_t(offset);
    return getData() + offset;
}

bool MemoData::addChunk(const Chunk& chunk)
{
    std::vector<uint8_t> bytes;
    if (!chunk.serialize(bytes))
        return false;
    return append(bytes.data(), bytes.size());
}

template <typename ChunkType, typename... Args>
static bool addOrDefault(MemoData& container, const ChunkType* chunk, Args... args)
{
    if (chunk != nullptr)
        return container.addChunk(*chunk);
    return container.addChunk(ChunkType(args...));
}

bool MemoData::addCuePointInfo(const CuePointInfo* c) { return addOrDefault(*this, c); }
bool MemoData::addCuePointBpmInfo(const CuePointBpmInfo* c) { return addOrDefault(*this, c); }
bool MemoData::addHotPointInfo(int index, const HotPointInfo* c) { return addOrDefault(*this, c, index); }
bool MemoData::addHotPointBpmInfo(int index, const HotPointBpmInfo* c) { return addOrDefault(*this, c, index); }
bool MemoData::addLoopPointInfo(int index, const LoopPointInfo* c) { return addOrDefault(*this, c, index); }
bool MemoData::addLoopPointBpmInfo(int index, const LoopPointBpmInfo* c) { return addOrDefault(*this, c, index); }
bool MemoData::addWaveformInfo(const WaveformInfo* c) { return addOrDefault(*this, c); }
bool MemoData::addWaveformBandInfo(const WaveformBandInfo* c) { return addOrDefault(*this, c); }
bool MemoData::addBeatPointInfo(const BeatPointInfo* c) { return addOrDefault(*this, c); }
bool MemoData::addMp3VbrFrameInfo(const Mp3VbrFrameInfo* c) { return addOrDefault(*this, c); }
bool MemoData::addAlbumArtInfo(const AlbumArtInfo* c) { return addOrDefault(*this, c); }
