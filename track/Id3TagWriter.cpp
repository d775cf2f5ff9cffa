// The writing side of the ID3 tag classes: frames and headers, writing the
// flagged fields of a record into an ID3v2 tag inside a file, and rebuilding
// a tag held in memory.
//
// Every frame the caller does not change is kept byte for byte. The tag
// never shrinks: a smaller frame list is followed by more zero padding, and
// a larger one first takes up the padding. Every change goes through a
// temporary file beside the original, flushed to disk and renamed over it,
// so that a crash or a full disk never leaves a half-written tag. Audio
// bytes are only ever copied, never changed.
#include "track/AId3V.h"
#include "track/TagFieldAccess.h"

#include "platform/AnsiCodePage.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
// ID3v2.4 frame format flag: the frame's data is unsynchronised.
constexpr uint8_t frame24Unsynchronised = 0x02;
// Largest tag size a syncsafe size field can hold.
constexpr uint64_t maxTagSize = 0x0FFFFFFF;

// The order in which fields without a frame get a new one.
constexpr int newFrameOrder[] = {
    TagFieldCode::artist,  TagFieldCode::title, TagFieldCode::album, TagFieldCode::trackNumber,
    TagFieldCode::comment, TagFieldCode::genre, TagFieldCode::year,  TagFieldCode::bpm,
    TagFieldCode::key,     TagFieldCode::picture, TagFieldCode::label,
};

// The integer value of a BPM text as decimal digits: its leading digits
// (after blanks) without leading zeros, "0" when there are none. 128.7
// gives 128.
juce::String bpmDigits(const juce::String& bpm)
{
    const auto digits = bpm.trimStart().initialSectionContainingOnly("0123456789");
    const auto trimmed = digits.trimCharactersAtStart("0");
    return trimmed.isEmpty() ? juce::String("0") : trimmed;
}

bool allZero(const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

int expectedMajorVersion(int versionCode)
{
    switch (versionCode)
    {
        case Id3VersionFlags::v22: return 2;
        case Id3VersionFlags::v23: return 3;
        case Id3VersionFlags::v24: return 4;
        default: return 0;
    }
}

// The bytes of a tag after its header with ID3v2.2/2.3 unsynchronisation
// undone (the whole tag is unsynchronised in those versions), and for every
// decoded byte the offset of the stored byte it came from, so that kept
// frames can be copied exactly as they are stored.
struct DecodedTag
{
    juce::MemoryBlock data;
    std::vector<size_t> storedAt; // data.getSize() + 1 entries; the last is the stored length

    DecodedTag(const juce::MemoryBlock& stored, bool resynchronise)
    {
        const auto* in = static_cast<const uint8_t*>(stored.getData());
        const size_t size = stored.getSize();
        data.ensureSize(size);
        storedAt.reserve(size + 1);
        size_t out = 0;
        auto* dst = static_cast<uint8_t*>(data.getData());
        for (size_t i = 0; i < size; ++i)
        {
            // The same rule as the reader: a 0x00 after a stored 0xFF is
            // the inserted byte.
            if (resynchronise && i > 0 && in[i] == 0x00 && in[i - 1] == 0xFF)
                continue;
            dst[out++] = in[i];
            storedAt.push_back(i);
        }
        storedAt.push_back(size);
        data.setSize(out);
    }
};

// The content of a frame's body as the reader sees it: ID3v2.4 frame-level
// unsynchronisation undone, group byte and data-length indicator removed.
// False for compressed or encrypted bodies, which cannot be looked into.
bool frameContent(const juce::MemoryBlock& body, uint8_t formatFlags, int majorVersion, bool tagUnsynchronised,
                  juce::MemoryBlock& content)
{
    const Id3Utility util;
    content = body;
    size_t skip = 0;
    if (majorVersion == 3)
    {
        if ((formatFlags & 0xC0) != 0)
            return false;
        if ((formatFlags & 0x20) != 0)
            skip = 1;
    }
    else if (majorVersion == 4)
    {
        if ((formatFlags & 0x0C) != 0)
            return false;
        if ((formatFlags & frame24Unsynchronised) != 0 || tagUnsynchronised)
            content = util.resynchronise(body.getData(), body.getSize());
        if ((formatFlags & 0x40) != 0)
            skip += 1;
        if ((formatFlags & 0x01) != 0)
            skip += 4;
    }
    if (skip > content.getSize())
        return false;
    content.removeSection(0, skip);
    return true;
}

// An encoding that holds the text: the preferred one, unless it is not an
// ID3 encoding or is the ANSI code page and the text does not survive it;
// UTF-16 with byte-order mark then.
int encodingFor(int preferred, const juce::String& text)
{
    if (preferred < Id3TextEncoding::ansi || preferred > Id3TextEncoding::utf8)
        return Id3TextEncoding::utf16Bom;
    if (preferred == Id3TextEncoding::ansi)
    {
        const auto bytes = ordane::platform::encodeAnsi(text);
        if (ordane::platform::decodeAnsi(bytes.getData(), bytes.getSize()) != text)
            return Id3TextEncoding::utf16Bom;
    }
    return preferred;
}

// The body of a frame for one field.
juce::MemoryBlock frameBody(AId3V& tag, int code, int encoding, const TrackTagInfo& record)
{
    const Id3Utility util;
    switch (code)
    {
        case TagFieldCode::bpm: return util.encodeText(encoding, bpmDigits(record.bpm));
        case TagFieldCode::comment:
        {
            const auto encoded = util.encodeText(encoding, record.comment);
            if (encoded.getSize() == 0)
                return {};
            juce::MemoryBlock body(encoded.getData(), 1);
            body.append("eng", 3);
            // The empty description: a byte-order mark and the terminator in
            // UTF-16 with mark, the two-byte terminator in UTF-16BE, else one
            // 0x00.
            if (encoding == Id3TextEncoding::utf16Bom)
                body.append("\xFF\xFE\0\0", 4);
            else if (encoding == Id3TextEncoding::utf16Be)
                body.append("\0\0", 2);
            else
                body.append("\0", 1);
            body.append(static_cast<const char*>(encoded.getData()) + 1, encoded.getSize() - 1);
            return body;
        }
        case TagFieldCode::picture: return tag.buildPictureBody(record);
        default:
        {
            const auto* text = tagFieldText(record, code);
            return util.encodeText(encoding, text != nullptr ? *text : juce::String());
        }
    }
}

// The frames of a tag after editing, in stored form.
struct FrameEdit
{
    bool ok = false;
    juce::MemoryBlock prefix; // the extended header as stored
    juce::MemoryBlock frames; // kept, replaced and new frames as stored
    juce::MemoryBlock tail;   // what followed the last frame (padding or damage)
    uint32_t framesLength = 0;
};

juce::MemoryBlock slice(const juce::MemoryBlock& block, size_t from, size_t to)
{
    to = std::min(to, block.getSize());
    if (from >= to)
        return {};
    return juce::MemoryBlock(static_cast<const char*>(block.getData()) + from, to - from);
}

// The picture type byte of a picture frame's readable content: after the
// encoding and the three-letter image format in ID3v2.2, after the encoding
// and the terminated MIME type otherwise. -1 when the frame is too short to
// hold one.
int pictureType(const juce::MemoryBlock& content, int majorVersion)
{
    const auto* p = static_cast<const uint8_t*>(content.getData());
    const size_t size = content.getSize();
    size_t at = 4;
    if (majorVersion != 2)
    {
        const auto* end = std::find(p + std::min<size_t>(1, size), p + size, uint8_t(0));
        at = static_cast<size_t>(end - p) + 1;
    }
    return at < size ? p[at] : -1;
}

// The picture types the program's one picture stands for: "other" (0), the
// type it writes, and the front cover (3). A picture change replaces frames
// of these types; back covers, artist pictures and the rest are kept.
bool isCoverType(int type)
{
    return type == 0 || type == 3;
}
} // namespace

// ------------------------------------------------------------ frame building

juce::MemoryBlock AId3V::buildHeader()
{
    const uint8_t major = static_cast<uint8_t>(expectedMajorVersion(versionCode));
    const uint8_t bytes[10] = { 'I', 'D', '3', major, 0, 0, 0, 0, 0, 0 };
    return juce::MemoryBlock(bytes, sizeof(bytes));
}

juce::String AId3V::pictureFormat(const juce::MemoryBlock& picture)
{
    const auto* p = static_cast<const uint8_t*>(picture.getData());
    const size_t size = picture.getSize();
    if (size >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF)
        return "JPEG";
    static const uint8_t pngSignature[8] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
    if (size >= 8 && std::memcmp(p, pngSignature, 8) == 0)
        return "PNG";
    return {};
}

juce::MemoryBlock AId3V::buildPictureBody(const TrackTagInfo& r)
{
    const auto format = pictureFormat(r.picture);
    if (format.isEmpty())
        return {};
    juce::MemoryBlock body;
    body.append("\0", 1); // encoding of the (empty) description
    const juce::String mime = format == "JPEG" ? "image/jpeg" : "image/png";
    body.append(mime.toRawUTF8(), static_cast<size_t>(mime.length()));
    body.append("\0\0\0", 3); // terminator, picture type 0, empty description
    body.append(r.picture.getData(), r.picture.getSize());
    return body;
}

juce::MemoryBlock Id3V22::buildPictureBody(const TrackTagInfo& r)
{
    const auto format = pictureFormat(r.picture);
    if (format.isEmpty())
        return {};
    juce::MemoryBlock body;
    body.append("\0", 1);
    body.append(format == "JPEG" ? "JPG" : "PNG", 3);
    body.append("\0\0", 2); // picture type 0, empty description
    body.append(r.picture.getData(), r.picture.getSize());
    return body;
}

juce::MemoryBlock AId3V::buildFrame(const juce::String& frameId, int encoding, const TrackTagInfo& r)
{
    const auto body = frameBody(*this, frameIdToField(frameId), encoding, r);
    juce::MemoryBlock frame(frameId.toRawUTF8(), 4);
    const auto size = static_cast<uint32_t>(body.getSize());
    const auto sizeBytes = isVersion24 ? utility->encodeSyncsafe32(size) : utility->encodeBigEndian32(size);
    frame.append(sizeBytes.getData(), sizeBytes.getSize());
    frame.append("\0\0", 2);
    frame.append(body.getData(), body.getSize());
    return frame;
}

juce::MemoryBlock Id3V22::buildFrame(const juce::String& frameId, int encoding, const TrackTagInfo& r)
{
    const auto body = frameBody(*this, frameIdToField(frameId), encoding, r);
    juce::MemoryBlock frame(frameId.toRawUTF8(), 3);
    const auto sizeBytes = utility->encodeBigEndian24(static_cast<uint32_t>(body.getSize()));
    frame.append(sizeBytes.getData(), sizeBytes.getSize());
    frame.append(body.getData(), body.getSize());
    return frame;
}

bool AId3V::takeChangeFlag(const juce::String& frameId, TagChangeFlags& flags)
{
    const int code = frameIdToField(frameId);
    // Pictures are handled apart from the text fields (see editFrames).
    if (code == TagFieldCode::picture)
        return false;
    const int index = changeFlagIndexForField(code);
    if (index < 0 || flags[index] == 0)
        return false;
    flags[index] = 0;
    return true;
}

// Appends the frame of one field to out in stored form and adds its stored
// length to tagSize, less oldLength: the stored length of the frame it
// replaces (0 for a new frame). Under unsynchronisation the stored length is
// what counts: ID3v2.2/2.3 unsynchronise the whole frame, ID3v2.4 the frame's
// data, whose size field then holds the stored length. A frame whose body
// comes out empty (a picture that is neither JPEG nor PNG) is not written.
void AId3V::appendFrame(const juce::String& frameId, int encoding, const TrackTagInfo& r, uint32_t oldLength,
                        uint32_t& tagSize, juce::MemoryBlock& out)
{
    const int code = frameIdToField(frameId);
    if (code == TagFieldCode::bpm)
        // Digits only. ID3v2.4 has UTF-8; ID3v2.2 and 2.3 know only Latin-1
        // and UTF-16, and the digits are the same bytes in Latin-1.
        encoding = versionCode == Id3VersionFlags::v24 ? Id3TextEncoding::utf8 : Id3TextEncoding::ansi;
    else if (const auto* text = tagFieldText(r, code))
        encoding = encodingFor(encoding, *text);

    juce::MemoryBlock frame = buildFrame(frameId, encoding, r);
    const size_t headerSize = static_cast<size_t>(frameIdLength + frameSizeLength + (versionCode == Id3VersionFlags::v22 ? 0 : 2));
    if (frame.getSize() <= headerSize)
        return;

    if (header.unsynchronised)
    {
        if (versionCode == Id3VersionFlags::v24)
        {
            auto body = utility->unsynchronise(slice(frame, headerSize, frame.getSize()));
            if (static_cast<const uint8_t*>(body.getData())[body.getSize() - 1] == 0xFF)
                body.append("\0", 1);
            juce::MemoryBlock stored(frame.getData(), static_cast<size_t>(frameIdLength));
            const auto sizeBytes = utility->encodeSyncsafe32(static_cast<uint32_t>(body.getSize()));
            stored.append(sizeBytes.getData(), sizeBytes.getSize());
            const uint8_t frameFlags[2] = { 0, frame24Unsynchronised };
            stored.append(frameFlags, 2);
            stored.append(body.getData(), body.getSize());
            frame = stored;
        }
        else
        {
            frame = utility->unsynchronise(frame);
        }
        // A trailing 0xFF gets its 0x00 too, so that the byte after the
        // frame cannot be taken for part of a false sync.
        if (static_cast<const uint8_t*>(frame.getData())[frame.getSize() - 1] == 0xFF)
            frame.append("\0", 1);
    }
    tagSize = tagSize + static_cast<uint32_t>(frame.getSize()) - oldLength;
    out.append(frame.getData(), frame.getSize());
}

// ------------------------------------------------------------ editing frames

namespace
{
// Walks the frames of a tag body (the bytes after the 10-byte header, as
// stored) and produces the edited frame list: frames of flagged fields are
// replaced where they stand, every other frame is copied as stored, and
// fields still flagged afterwards get new frames after the existing ones.
//
// - A comment frame with a description is never replaced (the reader does
//   not take it either); the plain comment is written as a new frame.
// - A field has one frame after the write: later frames of a field whose
//   frame was replaced (later plain comments for the comment) are dropped.
//   The reader takes the first frame that holds a text, so a duplicate left
//   behind a cleared field would bring its old text back.
// - With the picture flag set, the cover frames (picture types 0 and 3) give
//   way to one frame holding the record's picture, added after all kept
//   frames so that readers that take the last picture see it (an empty
//   picture only removes them). Every other picture frame, and one whose
//   type cannot be read, is kept byte for byte. The caller has made sure a
//   picture that is not empty can be stored (pictureRefused).
// - encodingOfReplaced: a replaced frame keeps the encoding of the frame it
//   replaces and new frames take the last such encoding (the in-memory
//   rebuild); otherwise every text goes in UTF-16 with byte-order mark.
FrameEdit editFrames(AId3V& tag, const Id3v2Header& h, const juce::MemoryBlock& stored, const TrackTagInfo& record,
                     TagChangeFlags flags, bool encodingOfReplaced)
{
    FrameEdit edit;
    const int major = h.majorVersion;
    const DecodedTag decoded(stored, h.unsynchronised && major < 4);
    const auto* d = static_cast<const uint8_t*>(decoded.data.getData());
    const size_t size = decoded.data.getSize();

    size_t pos = 0;
    if (h.hasExtendedHeader)
    {
        if (size < 4)
            return edit;
        const uint32_t extSize = Id3Utility::decodeSize(d, 4, major == 4);
        const uint64_t skip = major == 4 ? extSize : uint64_t(extSize) + 4;
        if (skip < 4 || skip > size)
            return edit;
        pos = static_cast<size_t>(skip);
    }
    edit.prefix = slice(stored, 0, decoded.storedAt[pos]);

    const bool replacePictures = flags[TagChangeIndex::picture] != 0;
    // The change flags whose field's frame this write has replaced.
    TagChangeFlags replaced;
    int encoding = Id3TextEncoding::utf16Bom;
    uint32_t length = 0;

    const juce::String pictureId = tag.fieldToFrameId(TagFieldCode::picture);
    const auto idLength = static_cast<size_t>(tag.getFrameIdLength());
    const auto sizeLength = static_cast<size_t>(tag.getFrameSizeLength());
    const bool hasFrameFlags = major >= 3;
    const size_t frameHeaderLength = idLength + sizeLength + (hasFrameFlags ? 2 : 0);

    while (pos + frameHeaderLength <= size && d[pos] != 0)
    {
        bool validId = true;
        for (size_t i = 0; i < idLength; ++i)
            validId = validId && d[pos + i] >= 0x20 && d[pos + i] <= 0x7E;
        if (!validId)
            break;
        const juce::String id(reinterpret_cast<const char*>(d + pos), idLength);
        const uint32_t frameSize = Id3Utility::decodeSize(d + pos + idLength, static_cast<int>(sizeLength), major == 4);
        if (frameSize > size - pos - frameHeaderLength)
            break;
        const size_t bodyStart = pos + frameHeaderLength;
        const size_t frameEnd = bodyStart + frameSize;
        const auto storedFrame = slice(stored, decoded.storedAt[pos], decoded.storedAt[frameEnd]);
        const auto oldLength = static_cast<uint32_t>(storedFrame.getSize());
        const int code = tag.frameIdToField(id);
        const uint8_t formatFlags = hasFrameFlags ? d[pos + idLength + sizeLength + 1] : 0;
        const juce::MemoryBlock body(d + bodyStart, frameSize);

        juce::MemoryBlock content;
        const bool readable = frameContent(body, formatFlags, major, h.unsynchronised, content);
        int oldEncoding = Id3TextEncoding::utf16Bom;
        if (readable && content.getSize() > 0)
            oldEncoding = static_cast<const uint8_t*>(content.getData())[0];
        const int index = changeFlagIndexForField(code);
        bool keep = true;
        bool duplicate = false;
        if (code == TagFieldCode::picture)
        {
            keep = !(replacePictures && readable && isCoverType(pictureType(content, major)));
        }
        else if (code == TagFieldCode::comment)
        {
            bool notPlain = true;
            if (readable)
                tag.decodeComment(content, notPlain);
            duplicate = !notPlain && replaced[index] != 0;
            keep = !duplicate && (notPlain || !tag.takeChangeFlag(id, flags));
        }
        else
        {
            duplicate = index >= 0 && replaced[index] != 0;
            keep = !duplicate && !tag.takeChangeFlag(id, flags);
        }

        if (keep)
        {
            edit.frames.append(storedFrame.getData(), storedFrame.getSize());
            length += oldLength;
        }
        else if (code != TagFieldCode::picture && !duplicate)
        {
            replaced[index] = 1;
            if (encodingOfReplaced)
                encoding = oldEncoding;
            tag.appendFrame(id, encodingOfReplaced ? oldEncoding : Id3TextEncoding::utf16Bom, record, 0, length,
                            edit.frames);
        }
        pos = frameEnd;
    }
    edit.tail = slice(stored, decoded.storedAt[pos], stored.getSize());

    if (!encodingOfReplaced)
        encoding = Id3TextEncoding::utf16Bom;
    for (int code : newFrameOrder)
    {
        if (code == TagFieldCode::picture)
        {
            // An empty picture gives no frame (appendFrame drops empty bodies).
            if (replacePictures)
                tag.appendFrame(pictureId, encoding, record, 0, length, edit.frames);
            continue;
        }
        const int index = changeFlagIndexForField(code);
        if (index >= 0 && flags[index] != 0)
        {
            flags[index] = 0;
            tag.appendFrame(tag.fieldToFrameId(code), encoding, record, 0, length, edit.frames);
        }
    }
    edit.framesLength = length;
    edit.ok = true;
    return edit;
}

// True when a picture change is asked for whose picture cannot be stored
// (neither JPEG nor PNG, or a frame larger than an ID3v2.2 frame's three
// size bytes hold): the write is refused rather than reported done with the
// picture left out.
bool pictureRefused(AId3V& tag, const TrackTagInfo& record, const TagChangeFlags& flags)
{
    if (flags[TagChangeIndex::picture] == 0 || record.picture.getSize() == 0)
        return false;
    const size_t bodySize = tag.buildPictureBody(record).getSize();
    return bodySize == 0 || (tag.getFrameSizeLength() == 3 && bodySize > 0xFFFFFF);
}

// True when the flags ask for anything an ID3 writer stores.
bool changesAnything(const TagChangeFlags& flags)
{
    for (int index : { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album, TagChangeIndex::genre,
                       TagChangeIndex::year, TagChangeIndex::bpm, TagChangeIndex::comment,
                       TagChangeIndex::trackNumber, TagChangeIndex::key, TagChangeIndex::label,
                       TagChangeIndex::picture })
        if (flags[index] != 0)
            return true;
    return false;
}
} // namespace

// ------------------------------------------------------------ file writer

bool AId3V::write(const juce::File& file, const TrackTagInfo& r, const TagChangeFlags& flags)
{
    const int major = expectedMajorVersion(versionCode);
    if (major == 0)
        return false; // the ID3v1 trailer is never written

    juce::MemoryBlock headerBytes, stored;
    int64_t fileLength = 0;
    int64_t oldTagLength = 0; // header included; 0 when there is no tag
    Id3v2Header h;
    {
        juce::FileInputStream in(file);
        if (!in.openedOk())
            return false;
        fileLength = in.getTotalLength();
        if (tagOffset < 0 || tagOffset > fileLength)
            return false;
        if (!changesAnything(flags))
            return true;
        if (pictureRefused(*this, r, flags))
            return false;

        char magic[3] = {};
        const bool tagThere = fileLength - tagOffset >= 3 && in.setPosition(tagOffset) && in.read(magic, 3) == 3
                              && std::memcmp(magic, "ID3", 3) == 0;
        if (tagThere)
        {
            in.setPosition(tagOffset);
            h = readHeader(in);
            // A tag this writer cannot take apart (another version, flags it
            // does not know, a compressed ID3v2.2 tag) is left alone rather
            // than buried under a new one.
            if (h.majorVersion != major || (major == 2 && (h.flags & 0x40) != 0))
                return false;
            const int64_t tagStart = tagOffset + headerLength;
            const int64_t tagEnd = std::min<int64_t>(tagStart + static_cast<uint32_t>(h.tagSize), fileLength);
            oldTagLength = tagEnd - tagOffset;
            headerBytes.setSize(static_cast<size_t>(headerLength));
            stored.setSize(static_cast<size_t>(tagEnd - tagStart));
            if (!in.setPosition(tagOffset)
                || in.read(headerBytes.getData(), headerLength) != headerLength
                || in.read(stored.getData(), static_cast<int>(stored.getSize())) != static_cast<int>(stored.getSize()))
                return false;
        }
    }
    header = h;
    isVersion24 = versionCode == Id3VersionFlags::v24;

    const auto edit = editFrames(*this, h, stored, r, flags, false);
    if (!edit.ok)
        return false;
    if (oldTagLength == 0 && edit.frames.getSize() == 0)
        return true; // nothing to store (a picture removed from a file without tag)

    // The new tag body: the extended header, the frames, then what followed
    // them. Zero padding is room to use; anything else there is kept as it
    // is. The tag never becomes shorter than it was: when it would, zeros
    // fill the gap between the frames and what followed them, so that those
    // bytes keep their place at the end of the tag. A damaged frame there
    // that ran past the end of the tag still does, instead of taking in the
    // new zeros and reading as a frame it never was.
    const bool keepTail = !allZero(edit.tail.getData(), edit.tail.getSize());
    juce::MemoryBlock body = edit.prefix;
    body.append(edit.frames.getData(), edit.frames.getSize());
    const size_t tailLength = keepTail ? edit.tail.getSize() : 0;
    const size_t oldBodyLength = stored.getSize();
    if (body.getSize() + tailLength < oldBodyLength)
    {
        const size_t gap = oldBodyLength - body.getSize() - tailLength;
        body.append(juce::MemoryBlock(gap, true).getData(), gap);
    }
    if (keepTail)
        body.append(edit.tail.getData(), edit.tail.getSize());
    if (body.getSize() > maxTagSize)
        return false;

    juce::MemoryBlock newTag = oldTagLength > 0 ? headerBytes : buildHeader();
    newTag.copyFrom(utility->encodeSyncsafe32(static_cast<uint32_t>(body.getSize())).getData(), sizeFieldOffset,
                    static_cast<size_t>(sizeFieldLength));
    newTag.append(body.getData(), body.getSize());

    const bool sameLength = static_cast<int64_t>(newTag.getSize()) == oldTagLength;
    if (oldTagLength > 0 && sameLength)
    {
        juce::MemoryBlock old = headerBytes;
        old.append(stored.getData(), stored.getSize());
        if (old == newTag)
            return true;
    }

    // A tag that its reader looks for only near the end of the file must
    // still start within that reach, or the fields written would be lost to
    // every later read and write.
    const int64_t newFileLength = fileLength - oldTagLength + static_cast<int64_t>(newTag.getSize());
    if (farthestFromEnd >= 0 && tagOffset > 0 && newFileLength - tagOffset > farthestFromEnd)
        return false;

    // The file is rebuilt around the new tag in a temporary file that
    // replaces it: the bytes before the tag, the new tag, then the bytes
    // after the old tag, both copied from the file a piece at a time, so a
    // recording of hours (or a file over 2 GB) needs no more memory than a
    // short one. A file whose length changed since it was read is left
    // alone.
    return utility->replaceFileRange(file, tagOffset, oldTagLength, newTag, fileLength);
}

bool Id3V22::write(const juce::File& file, const TrackTagInfo& r, const TagChangeFlags& flags)
{
    // The frame layout differences (ids, sizes, no frame flags, picture
    // format) come from the version's lengths and overrides.
    return AId3V::write(file, r, flags);
}

// ------------------------------------------------------------ in-memory rebuild

// Every refusal gives an empty block, which is no ID3 tag, so that the
// caller stores nothing and reports the failure.
juce::MemoryBlock AId3V::rebuild(const juce::MemoryBlock& oldTag, const TrackTagInfo& r, const TagChangeFlags& flags)
{
    const int major = expectedMajorVersion(versionCode);
    if (major == 0 || pictureRefused(*this, r, flags))
        return {};
    Id3v2Header h;
    if (oldTag.getSize() >= 3 && std::memcmp(oldTag.getData(), "ID3", 3) == 0)
    {
        juce::MemoryInputStream in(oldTag, false);
        h = readHeader(in);
        // A tag of another version, or one that cannot be taken apart (flag
        // bits it does not know, an extended header that does not fit, a
        // compressed ID3v2.2 tag), is refused rather than mixed with frames
        // of this version or stored back unchanged as if written.
        if (h.majorVersion != major || (major == 2 && (h.flags & 0x40) != 0))
            return {};
    }
    header = h;
    isVersion24 = versionCode == Id3VersionFlags::v24;

    // The frames run to the end of the old bytes; nothing after the last
    // frame is kept.
    const juce::MemoryBlock stored =
        h.majorVersion != 0 ? slice(oldTag, static_cast<size_t>(headerLength), oldTag.getSize()) : juce::MemoryBlock();
    const auto edit = editFrames(*this, h, stored, r, flags, true);
    if (!edit.ok)
        return {};

    juce::MemoryBlock out = h.majorVersion != 0 ? slice(oldTag, 0, static_cast<size_t>(headerLength)) : buildHeader();
    out.append(edit.prefix.getData(), edit.prefix.getSize());
    out.append(edit.frames.getData(), edit.frames.getSize());
    const auto size = static_cast<uint32_t>(out.getSize() - static_cast<size_t>(headerLength));
    out.copyFrom(utility->encodeSyncsafe32(size).getData(), sizeFieldOffset, static_cast<size_t>(sizeFieldLength));
    return out;
}
