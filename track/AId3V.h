#pragma once
#include "track/Id3Utility.h"
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

// The fields an ID3 frame can carry, linking frame ids, record fields and
// change flags.
namespace TagFieldCode
{
enum
{
    other = 0, // any frame the program does not use
    title = 1,
    artist = 2,
    album = 3,
    bpm = 4,
    genre = 5,
    year = 6,
    trackNumber = 7,
    comment = 8,
    key = 9,
    unused = 10,
    picture = 11,
    label = 12
};
}

// The index of a field's change flag (TagChangeIndex) for a field code, -1
// for codes 0 and 10.
int changeFlagIndexForField(int fieldCode);

// ID3 versions, as found in a file and as chosen for writing.
namespace Id3VersionFlags
{
enum
{
    none = 0,
    v11 = 1,
    v22 = 2,
    v23 = 4,
    v24 = 8
};
}

// An ID3v2 header as read; all zero when no valid header is at the offset.
struct Id3v2Header
{
    uint8_t majorVersion = 0; // 2, 3 or 4; 0 when there is no valid header
    uint8_t revision = 0;
    uint8_t flags = 0; // bit 7 unsynchronisation, bit 6 extended header
    int32_t tagSize = 0; // the tag without its 10-byte header
    int32_t extendedHeaderSize = 0;
    uint8_t unsynchronised = 0;
    uint8_t hasExtendedHeader = 0;
};

// The reader and writer of one ID3 tag inside a file, at a given offset.
// The subclasses fix the version. A fresh object serves one operation: the
// caller sets the offset, then calls read, write or repair.
class AId3V
{
public:
    virtual ~AId3V();

    // The tag's fields. Nothing is reported: a damaged tag yields what was
    // read before the damage. Every size is checked against the stream.
    virtual TrackTagInfo read(juce::InputStream& stream);

    // Writes the flagged fields into the tag at the offset; false when the
    // file was not changed.
    virtual bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags);

    // Corrects the size field of an ID3v2 tag at the start of an MP3 or AAC
    // file so that the tag ends where the first audio frame (MPEG audio or
    // ADTS) starts. A tag whose declared end is followed by a valid frame
    // header is left as it is. False when a wrong size was found and the
    // right one could not be written and flushed to disk: the file may then
    // hold part of the new size, as four bytes overwritten in place cannot
    // be changed all at once. True otherwise: the change reached the disk,
    // or nothing was found to change.
    virtual bool repair(const juce::File& file);

    // "JPEG", "PNG" or empty (a picture no tag holds), by the image's
    // signature.
    static juce::String pictureFormat(const juce::MemoryBlock& picture);
    virtual juce::MemoryBlock buildPictureBody(const TrackTagInfo& record);
    virtual juce::MemoryBlock buildHeader();
    virtual juce::MemoryBlock buildFrame(const juce::String& frameId, int encoding, const TrackTagInfo& record);

    // The image of a picture frame's body; empty for an unknown format.
    virtual juce::MemoryBlock readPicture(const juce::MemoryBlock& body);

    virtual void initFrameIds();
    virtual int frameIdToField(const juce::String& frameId);
    virtual juce::String fieldToFrameId(int fieldCode);

    // Stores one frame's body into the record: texts only into empty
    // fields (the first frame of a kind wins), pictures always (the last
    // wins).
    virtual void applyFrame(int fieldCode, const juce::MemoryBlock& body);

    // Writer steps.
    bool takeChangeFlag(const juce::String& frameId, TagChangeFlags& flags);
    void appendFrame(const juce::String& frameId, int encoding, const TrackTagInfo& record, uint32_t oldBodySize,
                     uint32_t& tagSize, juce::MemoryBlock& out);
    // The tag oldTag (empty or not an ID3 tag: none) with the flagged fields
    // written; an empty block when the tag cannot be rebuilt (another
    // version, flags or an extended header it cannot take apart, a picture
    // that is neither JPEG nor PNG).
    juce::MemoryBlock rebuild(const juce::MemoryBlock& oldTag, const TrackTagInfo& record, const TagChangeFlags& flags);

    void setTagOffset(int64_t offset) { tagOffset = offset; }
    int64_t getTagOffset() const { return tagOffset; }
    // How far from the end of the file a tag that does not start the file
    // may start after a write (-1: anywhere), for containers whose readers
    // look for the tag only that far back. A write that would move the tag's
    // start farther away is refused: the tag would be written but never
    // found again.
    void setFarthestFromEnd(int64_t distance) { farthestFromEnd = distance; }
    void clearRecord() { record.clear(); }

    // Reads an ID3v2 header at the stream's position and leaves the stream
    // at the first frame (after any extended header). A header that is not
    // "ID3" 2/3/4, that has one of the flag bits 0 to 4 set, or whose sizes
    // do not fit in the stream comes back cleared.
    Id3v2Header readHeader(juce::InputStream& stream);

    juce::String decodeTextFrame(const juce::MemoryBlock& body);

    // The text of a comment frame with an empty description; notPlain is set
    // (and the text empty) when the frame has a description.
    juce::String decodeComment(const juce::MemoryBlock& body, bool& notPlain);

    // The bytes from position from up to the stream's current position; the
    // stream stays where it was.
    juce::MemoryBlock readRange(juce::InputStream& stream, int64_t from);

    int getHeaderLength() const { return headerLength; }
    int getSizeFieldOffset() const { return sizeFieldOffset; }
    int getSizeFieldLength() const { return sizeFieldLength; }
    int getFrameIdLength() const { return frameIdLength; }
    int getFrameSizeLength() const { return frameSizeLength; }
    int getVersionCode() const { return versionCode; }
    const Id3v2Header& getHeader() const { return header; }

protected:
    AId3V(int versionCode, int frameIdLength, int frameSizeLength);

    // Reads the frames of an ID3v2 tag (any of 2.2, 2.3, 2.4) at tagOffset.
    TrackTagInfo readVersion2(juce::InputStream& stream);

    // Hands a frame body that holds a Serato object to the marker parser.
    void applySeratoObject(const juce::MemoryBlock& body);

    std::unique_ptr<Id3Utility> utility;
    TrackTagInfo record;
    Id3v2Header header;
    bool isVersion24 = false;
    int64_t tagOffset = 0;
    int64_t farthestFromEnd = -1;
    int headerLength = 10;
    int sizeFieldOffset = 6;
    int sizeFieldLength = 4;
    int frameIdLength = 4;
    int frameSizeLength = 4;
    int versionCode = 0;
    juce::StringArray frameIds; // 11 ids, by frameIds entry

    JUCE_DECLARE_NON_COPYABLE(AId3V)
};

// The 128-byte ID3v1.1 trailer at the end of a file.
class Id3V11 : public AId3V
{
public:
    Id3V11();
    TrackTagInfo read(juce::InputStream& stream) override;
    void initFrameIds() override;
};

// ID3v2.2: three-letter frame ids, three-byte sizes, no frame flags.
class Id3V22 : public AId3V
{
public:
    Id3V22();
    TrackTagInfo read(juce::InputStream& stream) override;
    bool write(const juce::File& file, const TrackTagInfo& record, const TagChangeFlags& flags) override;
    juce::MemoryBlock buildPictureBody(const TrackTagInfo& record) override;
    juce::MemoryBlock buildFrame(const juce::String& frameId, int encoding, const TrackTagInfo& record) override;
    juce::MemoryBlock readPicture(const juce::MemoryBlock& body) override;
    void initFrameIds() override;
};

class Id3V23 : public AId3V
{
public:
    Id3V23();
};

// ID3v2.4: syncsafe frame sizes, "TDRC" for the year.
class Id3V24 : public AId3V
{
public:
    Id3V24();
    void initFrameIds() override;
};
