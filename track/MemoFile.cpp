#include "track/MemoFile.h"

#include "app/ODJAudioFileExtension.h"
#include "platform/SystemPaths.h"

#include <new>

//==============================================================================
// Memo file names

namespace
{
struct MemoExtension
{
    int memoType;
    int audioType;
    const char* extension;
};

// Memo type, the audio type it belongs to, and its extension.
constexpr MemoExtension memoExtensions[] = {
    { 2, AudioFileType::mp3, ".mmp" },
    { 3, AudioFileType::aac, ".maa" },
    { 4, AudioFileType::m4a, ".mac" },
    { 5, AudioFileType::mp4, ".map" },
    { 6, AudioFileType::wav, ".mwv" },
    { 7, AudioFileType::aif, ".maf" },
    { 8, AudioFileType::aiff, ".mff" },
};
} // namespace

const char* const memoFolderName = ".ODJMEMO";

int MemoFileExtension::getType() const
{
    const juce::String extension = file.getFileExtension();
    if (extension.isEmpty())
        return 0;
    for (const auto& e : memoExtensions)
        if (equalsIgnoringAsciiCase(extension, e.extension))
            return e.memoType;
    return 1;
}

bool MemoFileExtension::isSupported() const
{
    const int type = getType();
    return type >= 2 && type <= 8;
}

juce::String MemoFileExtension::extensionForType(int type)
{
    for (const auto& e : memoExtensions)
        if (e.memoType == type)
            return e.extension;
    return {};
}

juce::File getMemoFolder(const juce::File& audioFile)
{
    if (audioFile == juce::File() || !ODJAudioFileExtension(audioFile).isSupported())
        return {};
    return audioFile.getParentDirectory().getChildFile(memoFolderName);
}

juce::File getMemoFilePath(const juce::File& audioFile)
{
    const juce::File folder = getMemoFolder(audioFile);
    if (folder == juce::File())
        return {};

    const int audioType = ODJAudioFileExtension(audioFile).getType();
    // Joined as text, so that the memo of "~Song.mp3" stays beside it.
    for (const auto& e : memoExtensions)
        if (e.audioType == audioType)
            return ordane::platform::fileBelow(folder, audioFile.getFileNameWithoutExtension() + e.extension);
    return {};
}

//==============================================================================
// Members

std::unique_ptr<MemoChunk> MemoFile::createDefaultChunk(int slot)
{
    try
    {
        if (slot == cuePoint)
            return std::make_unique<CuePointInfo>();
        if (slot >= hotPoint0 && slot < hotPoint0 + HotPointInfo::numPoints)
            return std::make_unique<HotPointInfo>(slot - hotPoint0);
        if (slot >= loopPoint0 && slot < loopPoint0 + LoopPointInfo::numPoints)
            return std::make_unique<LoopPointInfo>(slot - loopPoint0);
        if (slot == cuePointBpm)
            return std::make_unique<CuePointBpmInfo>();
        if (slot >= hotPointBpm0 && slot < hotPointBpm0 + HotPointBpmInfo::numPoints)
            return std::make_unique<HotPointBpmInfo>(slot - hotPointBpm0);
        if (slot >= loopPointBpm0 && slot < loopPointBpm0 + LoopPointBpmInfo::numPoints)
            return std::make_unique<LoopPointBpmInfo>(slot - loopPointBpm0);
        switch (slot)
        {
            case waveform: return std::make_unique<WaveformInfo>();
            case waveformBand: return std::make_unique<WaveformBandInfo>();
            case beatPoint: return std::make_unique<BeatPointInfo>();
            case mp3VbrFrame: return std::make_unique<Mp3VbrFrameInfo>();
            case albumArt: return std::make_unique<AlbumArtInfo>();
            default: break;
        }
    }
    catch (const std::bad_alloc&)
    {
    }
    return nullptr;
}

uint32_t MemoFile::tagForSlot(int slot)
{
    if (slot == cuePoint)
        return CuePointInfo::tagValue;
    if (slot >= hotPoint0 && slot < hotPoint0 + HotPointInfo::numPoints)
        return HotPointInfo::tagForIndex(slot - hotPoint0);
    if (slot >= loopPoint0 && slot < loopPoint0 + LoopPointInfo::numPoints)
        return LoopPointInfo::tagForIndex(slot - loopPoint0);
    if (slot == cuePointBpm)
        return CuePointBpmInfo::tagValue;
    if (slot >= hotPointBpm0 && slot < hotPointBpm0 + HotPointBpmInfo::numPoints)
        return HotPointBpmInfo::tagForIndex(slot - hotPointBpm0);
    if (slot >= loopPointBpm0 && slot < loopPointBpm0 + LoopPointBpmInfo::numPoints)
        return LoopPointBpmInfo::tagForIndex(slot - loopPointBpm0);
    switch (slot)
    {
        case waveform: return WaveformInfo::tagValue;
        case waveformBand: return WaveformBandInfo::tagValue;
        case beatPoint: return BeatPointInfo::tagValue;
        case mp3VbrFrame: return Mp3VbrFrameInfo::tagValue;
        case albumArt: return AlbumArtInfo::tagValue;
        default: return 0;
    }
}

int MemoFile::slotForTag(uint32_t tag)
{
    for (int slot = 0; slot < numSlots; ++slot)
        if (tagForSlot(slot) == tag)
            return slot;
    return -1;
}

MemoChunk* MemoFile::getChunk(int slot) const
{
    if (slot < 0 || slot >= numSlots)
        return nullptr;
    return chunks[size_t(slot)].get();
}

static bool indexInRange(int index, int count)
{
    return index >= 0 && index < count;
}

CuePointInfo* MemoFile::getCuePointInfo() const
{
    return static_cast<CuePointInfo*>(getChunk(cuePoint));
}

CuePointBpmInfo* MemoFile::getCuePointBpmInfo() const
{
    return static_cast<CuePointBpmInfo*>(getChunk(cuePointBpm));
}

HotPointInfo* MemoFile::getHotPointInfo(int index) const
{
    if (!indexInRange(index, HotPointInfo::numPoints))
        return nullptr;
    return static_cast<HotPointInfo*>(getChunk(hotPoint0 + index));
}

HotPointBpmInfo* MemoFile::getHotPointBpmInfo(int index) const
{
    if (!indexInRange(index, HotPointBpmInfo::numPoints))
        return nullptr;
    return static_cast<HotPointBpmInfo*>(getChunk(hotPointBpm0 + index));
}

LoopPointInfo* MemoFile::getLoopPointInfo(int index) const
{
    if (!indexInRange(index, LoopPointInfo::numPoints))
        return nullptr;
    return static_cast<LoopPointInfo*>(getChunk(loopPoint0 + index));
}

LoopPointBpmInfo* MemoFile::getLoopPointBpmInfo(int index) const
{
    if (!indexInRange(index, LoopPointBpmInfo::numPoints))
        return nullptr;
    return static_cast<LoopPointBpmInfo*>(getChunk(loopPointBpm0 + index));
}

WaveformInfo* MemoFile::getWaveformInfo() const
{
    return static_cast<WaveformInfo*>(getChunk(waveform));
}

WaveformBandInfo* MemoFile::getWaveformBandInfo() const
{
    return static_cast<WaveformBandInfo*>(getChunk(waveformBand));
}

BeatPointInfo* MemoFile::getBeatPointInfo() const
{
    return static_cast<BeatPointInfo*>(getChunk(beatPoint));
}

Mp3VbrFrameInfo* MemoFile::getMp3VbrFrameInfo() const
{
    return static_cast<Mp3VbrFrameInfo*>(getChunk(mp3VbrFrame));
}

AlbumArtInfo* MemoFile::getAlbumArtInfo() const
{
    return static_cast<AlbumArtInfo*>(getChunk(albumArt));
}

bool MemoFile::setChunk(int slot, const Chunk* chunk)
{
    if (slot < 0 || slot >= numSlots)
        return false;

    if (chunk == nullptr)
    {
        chunks[size_t(slot)].reset();
        return true;
    }

    if (chunk->getTag() != tagForSlot(slot))
        return false;

    auto copy = createDefaultChunk(slot);
    if (copy == nullptr || !copy->setData(chunk->getData(), chunk->getSize()))
        return false;
    chunks[size_t(slot)] = std::move(copy);
    return true;
}

bool MemoFile::setCuePointInfo(const Chunk* c) { return setChunk(cuePoint, c); }
bool MemoFile::setCuePointBpmInfo(const Chunk* c) { return setChunk(cuePointBpm, c); }

bool MemoFile::setHotPointInfo(int index, const Chunk* c)
{
    return indexInRange(index, HotPointInfo::numPoints) && setChunk(hotPoint0 + index, c);
}

bool MemoFile::setHotPointBpmInfo(int index, const Chunk* c)
{
    return indexInRange(index, HotPointBpmInfo::numPoints) && setChunk(hotPointBpm0 + index, c);
}

bool MemoFile::setLoopPointInfo(int index, const Chunk* c)
{
    return indexInRange(index, LoopPointInfo::numPoints) && setChunk(loopPoint0 + index, c);
}

bool MemoFile::setLoopPointBpmInfo(int index, const Chunk* c)
{
    return indexInRange(index, LoopPointBpmInfo::numPoints) && setChunk(loopPointBpm0 + index, c);
}

bool MemoFile::setWaveformInfo(const Chunk* c) { return setChunk(waveform, c); }
bool MemoFile::setWaveformBandInfo(const Chunk* c) { return setChunk(waveformBand, c); }
bool MemoFile::setBeatPointInfo(const Chunk* c) { return setChunk(beatPoint, c); }
bool MemoFile::setMp3VbrFrameInfo(const Chunk* c) { return setChunk(mp3VbrFrame, c); }
bool MemoFile::setAlbumArtInfo(const Chunk* c) { return setChunk(albumArt, c); }

bool MemoFile::copyFrom(const MemoFile& source)
{
    if (&source == this)
        return true;

    bool ok = true;
    for (int slot = 0; slot < numSlots; ++slot)
        if (const auto* chunk = source.getChunk(slot))
            ok = setChunk(slot, chunk) && ok;

    try
    {
        unknownChunks = source.unknownChunks;
    }
    catch (const std::bad_alloc&)
    {
        ok = false;
    }
    return ok;
}

void MemoFile::deleteAllChunks()
{
    for (auto& chunk : chunks)
        chunk.reset();
    std::vector<Chunk>().swap(unknownChunks);
}

bool MemoFile::createDefaultChunks()
{
    deleteAllChunks();
    for (int slot = 0; slot < numSlots; ++slot)
    {
        chunks[size_t(slot)] = createDefaultChunk(slot);
        if (chunks[size_t(slot)] == nullptr)
        {
            deleteAllChunks();
            return false;
        }
    }
    return true;
}

//==============================================================================
// Reading

void MemoFile::readContainerPayload(const uint8_t* payload, size_t length)
{
    for (const auto& chunk : chunks)
        if (chunk == nullptr)
            return;

    if (payload == nullptr)
        length = 0;

    for (int slot = 0; slot < numSlots; ++slot)
    {
        auto& member = chunks[size_t(slot)];
        const int64_t offset = MemoData::findChunkOffset(payload, length, member->getTag());

        // The member parses the sub-chunk bounded by what is left of the
        // container, so a stated length past its end fails rather than reads
        // beyond it.
        const bool ok = offset >= 0 && member->deserialize(payload + offset, length - size_t(offset));
        if (!ok && slot >= numUInt32Slots)
            member.reset();
    }

    // Keep every well-formed sub-chunk this program does not know, so that
    // a rewrite carries it over. The walk ends at the first sub-chunk that
    // does not fit, since nothing after it can be found reliably.
    std::vector<Chunk> unknown;
    uint64_t offset = 0;
    while (offset + 8 <= uint64_t(length))
    {
        const uint32_t tag = memo::readUInt32(payload + offset);
        const uint64_t next = offset + 8 + memo::readUInt32(payload + offset + 4);
        if (next <= offset || next > uint64_t(length))
            break;

        if (slotForTag(tag) < 0)
        {
            Chunk chunk;
            if (!chunk.deserialize(payload + offset, size_t(next - offset)))
                break;
            try
            {
                unknown.push_back(std::move(chunk));
            }
            catch (const std::bad_alloc&)
            {
                break;
            }
        }
        offset = next;
    }
    unknownChunks.swap(unknown);
}

bool MemoFile::readFromFileBytes(const uint8_t* bytes, size_t length)
{
    if (!createDefaultChunks())
        return false;

    if (bytes == nullptr || length < 4 || memo::readUInt32(bytes) != MemoData::tagValue)
        return false;

    // The container length word is ignored: the payload is the rest of the
    // file.
    if (length >= 8)
        readContainerPayload(bytes + 8, length - 8);
    else
        readContainerPayload(nullptr, 0);
    return true;
}

//==============================================================================
// Writing

bool MemoFile::serializeFile(std::vector<uint8_t>& out, const std::function<void(double)>& progress) const
{
    auto report = [&progress](double value) {
        if (progress)
            progress(value);
    };

    MemoData container;

    // The 22 UInt32 members always, an absent one as a new (unset) chunk.
    if (!container.addCuePointInfo(getCuePointInfo()))
        return false;
    for (int i = 0; i < HotPointInfo::numPoints; ++i)
        if (!container.addHotPointInfo(i, getHotPointInfo(i)))
            return false;
    for (int i = 0; i < LoopPointInfo::numPoints; ++i)
        if (!container.addLoopPointInfo(i, getLoopPointInfo(i)))
            return false;
    if (!container.addCuePointBpmInfo(getCuePointBpmInfo()))
        return false;
    for (int i = 0; i < HotPointBpmInfo::numPoints; ++i)
        if (!container.addHotPointBpmInfo(i, getHotPointBpmInfo(i)))
            return false;
    for (int i = 0; i < LoopPointBpmInfo::numPoints; ++i)
        if (!container.addLoopPointBpmInfo(i, getLoopPointBpmInfo(i)))
            return false;

    // The optional members only when present.
    if (auto* c = getWaveformInfo(); c != nullptr && !container.addWaveformInfo(c))
        return false;
    report(0.125);
    if (auto* c = getBeatPointInfo(); c != nullptr && !container.addBeatPointInfo(c))
        return false;
    report(0.25);
    if (auto* c = getMp3VbrFrameInfo(); c != nullptr && !container.addMp3VbrFrameInfo(c))
        return false;
    report(0.375);
    if (auto* c = getAlbumArtInfo(); c != nullptr && !container.addAlbumArtInfo(c))
        return false;
    report(0.5);
    if (auto* c = getWaveformBandInfo(); c != nullptr && !container.addWaveformBandInfo(c))
        return false;

    for (const auto& chunk : unknownChunks)
        if (!container.addChunk(chunk))
            return false;

    return container.serialize(out);
}
