#pragma once
#include "app/FileExtension.h"
#include "track/MemoChunk.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

//==============================================================================
// Memo file names

// Memo type codes: 0 no extension, 1 any other, 2 ".mmp" (mp3), 3 ".maa"
// (aac), 4 ".mac" (m4a), 5 ".map" (mp4), 6 ".mwv" (wav), 7 ".maf" (aif),
// 8 ".mff" (aiff); extensions compare without regard to ASCII case.
class MemoFileExtension : public FileExtension
{
public:
    using FileExtension::FileExtension;

    int getType() const override;
    bool isSupported() const override;

    // The extension of codes 2 to 8 (with its dot), empty for other codes.
    static juce::String extensionForType(int type);
};

// The name of the hidden folder beside audio files that holds their memo
// files.
extern const char* const memoFolderName; // ".ODJMEMO"

// For a supported audio file (types 2 to 8): its folder + ".ODJMEMO".
// An empty File for any other file.
juce::File getMemoFolder(const juce::File& audioFile);

// For a supported audio file: the memo folder + the audio file's name without
// its extension + the memo extension of its type ("Song.MP3" gives
// ".ODJMEMO/Song.mmp"). An empty File for any other file.
juce::File getMemoFilePath(const juce::File& audioFile);

//==============================================================================
// The chunks of one track's memo file. Each member is null or a chunk of its
// class. Sub-chunks with tags this program does not know are kept as they
// were read, so that rewriting a memo file carries them over.
class MemoFile
{
public:
    // The members in their fixed order.
    enum Slot
    {
        cuePoint = 0,
        hotPoint0 = 1,          // .. hotPoint0 + 7
        loopPoint0 = 9,         // .. loopPoint0 + 1
        cuePointBpm = 11,
        hotPointBpm0 = 12,      // .. hotPointBpm0 + 7
        loopPointBpm0 = 20,     // .. loopPointBpm0 + 1
        waveform = 22,
        waveformBand = 23,
        beatPoint = 24,
        mp3VbrFrame = 25,
        albumArt = 26,
        numSlots = 27,
        numUInt32Slots = 22
    };

    MemoFile() = default;
    virtual ~MemoFile() = default;

    // A new chunk of the slot's class with its default contents (unset for
    // the UInt32 kinds, an empty payload for the others).
    static std::unique_ptr<MemoChunk> createDefaultChunk(int slot);
    // The tag of the slot's class.
    static uint32_t tagForSlot(int slot);
    // The slot whose class has this tag, or -1.
    static int slotForTag(uint32_t tag);

    // Getters: null when the member is absent or the index out of range.
    CuePointInfo* getCuePointInfo() const;
    CuePointBpmInfo* getCuePointBpmInfo() const;
    HotPointInfo* getHotPointInfo(int index) const;
    HotPointBpmInfo* getHotPointBpmInfo(int index) const;
    LoopPointInfo* getLoopPointInfo(int index) const;
    LoopPointBpmInfo* getLoopPointBpmInfo(int index) const;
    WaveformInfo* getWaveformInfo() const;
    WaveformBandInfo* getWaveformBandInfo() const;
    BeatPointInfo* getBeatPointInfo() const;
    Mp3VbrFrameInfo* getMp3VbrFrameInfo() const;
    AlbumArtInfo* getAlbumArtInfo() const;
    MemoChunk* getChunk(int slot) const;

    // Setters: the member becomes a new chunk of its class holding a copy of
    // the given chunk's payload; null deletes the member. They fail, keeping
    // the member, for an index out of range, a chunk whose tag is not the
    // member's, or a failed copy.
    bool setCuePointInfo(const Chunk* chunk);
    bool setCuePointBpmInfo(const Chunk* chunk);
    bool setHotPointInfo(int index, const Chunk* chunk);
    bool setHotPointBpmInfo(int index, const Chunk* chunk);
    bool setLoopPointInfo(int index, const Chunk* chunk);
    bool setLoopPointBpmInfo(int index, const Chunk* chunk);
    bool setWaveformInfo(const Chunk* chunk);
    bool setWaveformBandInfo(const Chunk* chunk);
    bool setBeatPointInfo(const Chunk* chunk);
    bool setMp3VbrFrameInfo(const Chunk* chunk);
    bool setAlbumArtInfo(const Chunk* chunk);
    bool setChunk(int slot, const Chunk* chunk);

    // Sub-chunks of unknown tags, in the order they were read.
    const std::vector<Chunk>& getUnknownChunks() const { return unknownChunks; }
    void setUnknownChunks(std::vector<Chunk> chunks) { unknownChunks = std::move(chunks); }

    // Copies every present member and the unknown chunks of source through
    // the setters; members absent from source are left as they are.
    bool copyFrom(const MemoFile& source);

    // Deletes every member and the unknown chunks.
    void deleteAllChunks();

    // Every member created with its default contents, no unknown chunks: the
    // state a read starts from.
    bool createDefaultChunks();

    // Takes the members from a container payload (the bytes after the 8-byte
    // "MEMO" header). Each member present is looked up by tag and
    // deserialised from the bytes found, bounded by the payload. A UInt32
    // member not found or broken keeps its value; any other member not found
    // or broken is deleted. Well-formed sub-chunks of unknown tags are kept.
    // Does nothing unless every member exists.
    void readContainerPayload(const uint8_t* payload, size_t length);

    // The whole file as the reader takes it: returns whether the bytes begin
    // with "MEMO"; when they do, the rest after the length word (which is
    // ignored) is read with readContainerPayload. Members are first reset to
    // their defaults.
    bool readFromFileBytes(const uint8_t* bytes, size_t length);

    // The memo file's bytes: "MEMO", the container length, then CUEP, H1PT to
    // H8PT, LPP1, LPP2, CUEB, H1PB to H8PB, LP1B, LP2B (an absent one written
    // unset), then WAVE, BEAT, DVBR, DPIC, WVCL when present, then the unknown
    // chunks. progress, when given, receives 0.125, 0.25, 0.375 and 0.5 as
    // the optional chunks are appended.
    bool serializeFile(std::vector<uint8_t>& out, const std::function<void(double)>& progress = {}) const;

private:
    std::array<std::unique_ptr<MemoChunk>, numSlots> chunks;
    std::vector<Chunk> unknownChunks;

    JUCE_DECLARE_NON_COPYABLE(MemoFile)
};
