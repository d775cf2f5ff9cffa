#pragma once
#include "track/ATagsId3.h"
#include "track/Id3Utility.h"

#include <cstdint>
#include <memory>

// The tags of a file built from chunks (RIFF/WAVE, FORM/AIFF): an ID3v2 tag
// inside one chunk. The chunk this class writes is laid out as
//
//   id (4)  size L (4)  ID3 tag (T bytes)  "IDCH" (4)  L (4)      L = T + 8
//
// The trailing "IDCH" locator lets the chunk be found from the end of the
// file when the chunk walk cannot reach it. The subclasses say how chunks
// are walked and in which byte order sizes are stored.
//
// Writing rebuilds the whole file through a temporary file beside it that is
// renamed over the original; the container's size field is set to cover the
// whole file. Written chunks always have an even length, so no pad byte is
// ever needed after them.
class AChunkTag : public ATagsId3
{
public:
    ~AChunkTag() override;

    // The fields of the ID3 chunk's tag; a default record when there is no
    // ID3 chunk. The tag is read only within the chunk's extent.
    TrackTagInfo read(juce::InputStream& stream) override;

    // Writes the flagged fields into the ID3 chunk, or adds one at the end of
    // the file. False (file untouched) when the file is not of the
    // subclass's container type or anything fails.
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags) override;

    // Nothing: the tag-size repair is for an ID3v2 tag at the start of an
    // MP3 file, and these files start with their container header. A file
    // that starts with an ID3 tag is not of this type and is not patched.
    bool repair(const juce::File& file) override;

    // The next four bytes as a chunk size in the container's byte order.
    virtual uint32_t readChunkSize(juce::InputStream& stream) = 0;

    // Looks for the ID3 chunk; sets chunkOffset to the position of its id.
    virtual bool findId3Chunk(juce::InputStream& stream) = 0;

    // A chunk size in the container's byte order.
    virtual juce::MemoryBlock encodeChunkSize(uint32_t value) = 0;

    // findId3Chunk; when it fails, the stream goes back to where it stood
    // and chunkOffset is 0.
    bool locate(juce::InputStream& stream);

    int64_t getChunkOffset() const { return chunkOffset; }

    // What a write replaces: the old chunk (or nothing, at the end of the
    // file) and the old tag that the new one is built from.
    struct ChunkPlan
    {
        bool found = false;       // an ID3 chunk is there
        int64_t fileLength = 0;   // length of the file when planned
        int64_t insertAt = 0;     // where the new chunk goes
        int64_t oldLength = 0;    // bytes of the old chunk replaced (header, data, pad byte)
        int leadingPad = 0;       // a zero byte written before a chunk appended after a last chunk
                                  // that left its pad byte out
        char chunkId[4] = { 'I', 'D', '3', '2' };
        int64_t oldTagLength = 0; // the old tag's bytes, without the locator
        juce::MemoryBlock oldTag; // the old tag as far as its size reaches, at most oldTagLength bytes,
                                  // its size field fitted to that; empty when there is no readable ID3
                                  // header in the chunk
        int id3Version = Id3VersionFlags::v23; // the old tag's version; new tags are ID3v2.3
    };

    // The first half of write: checks the container and finds what to
    // replace. False when the file is not of the container type, a length
    // does not fit the file or the chunk is too large to rewrite; without
    // an ID3 chunk also when the last chunk is cut off by the end of the
    // file, header or data, as a chunk added there would lie inside it.
    bool planWrite(juce::InputStream& stream, ChunkPlan& plan);

    // The second half: puts a new ID3 tag (header, frames, padding) into the
    // file as the plan says. The tag is padded with zeros up to the old
    // tag's length, so that the chunk never shrinks, and to an even length;
    // the locator and the chunk header are added around it. False when the
    // tag is not an ID3v2 tag, the file changed since the plan or writing
    // failed; the original then stays as it was.
    bool commit(const juce::File& file, const ChunkPlan& plan, const juce::MemoryBlock& tag);

protected:
    AChunkTag();

    // The first 12 bytes of the file name the subclass's container type.
    virtual bool isContainer(const uint8_t* header) const = 0;

    // An id of an ID3 chunk this format accepts.
    virtual bool isId3ChunkId(const char* id) const = 0;

    // Reads a chunk header at pos: id and size. False when fewer than 8
    // bytes are left.
    bool readChunkHeader(juce::InputStream& stream, int64_t pos, char* id, uint32_t& size);

    // The position of the chunk after the one at pos with the given size:
    // after an odd size a zero pad byte is skipped when there is one (files
    // that leave it out are walked too).
    int64_t nextChunk(juce::InputStream& stream, int64_t pos, uint32_t size);

    // The ID3 version flag of the tag whose header is at pos: ID3v2.2, 2.3
    // or 2.4; ID3v2.3 when there is no valid header.
    int versionOfTagAt(juce::InputStream& stream, int64_t pos);

    // A walked ID3 chunk is taken at once when it lies wholly inside the file
    // and holds an ID3 header; a damaged one (cut off by the end of the file,
    // or holding no tag) is only a candidate, used when the locator does not
    // name a chunk. So a tag appended after a damaged chunk is still found.
    bool isSoundId3Chunk(juce::InputStream& stream, int64_t pos, uint32_t size);

    // The data length of an ID3 chunk whose size runs past the end of the
    // file (available bytes of data left): its ID3 tag (tagLength, set here),
    // the tag's footer and the locator when they follow it, and any zero
    // bytes after them. What comes after that is kept as the next chunk.
    // -1 when the data holds no ID3 header or the tag runs past the end of
    // the file too, so that nothing bounds the chunk.
    int64_t cutChunkLength(juce::InputStream& stream, int64_t dataStart, int64_t available, int64_t& tagLength);

    // The end of a walk: the locator's chunk, else the candidate (-1 for
    // none).
    bool finishWalk(juce::InputStream& stream, int64_t candidate);

    // The fallback: an "IDCH" locator in the last 8 bytes whose size leads
    // back to the header of an accepted ID3 chunk of that same size. Not
    // taken when that chunk starts inside the file's format chunk (see
    // noteFormatChunk): writing it would overwrite the format.
    bool findByLocator(juce::InputStream& stream);

    // A walk starts with beginWalk and reports the file's format chunk
    // ("fmt ", "COMM") to noteFormatChunk. A format chunk holds a few fields
    // and never another chunk: a chunk the locator names that starts inside
    // it, as far as its size says (even past the end of the file), is not
    // the tag. (A sound chunk may hold the tag: writers that set
    // its size to the rest of the file leave the tag inside it.)
    void beginWalk(juce::InputStream& stream);
    void noteFormatChunk(int64_t pos, uint32_t size);
    // What the locator at the end of the file says (-1: there is none).
    int64_t namedChunkStart = -1;
    uint32_t namedChunkSize = 0;
    bool namedChunkInsideAnother = false;

    std::unique_ptr<Id3Utility> utility;
    TrackTagInfo record;
    int64_t chunkOffset = 0;
    const int chunkHeaderLength = 8;
    const int formSizeOffset = 4;
    const int chunkIdLength = 4;
    const int chunkSizeLength = 4;
};
