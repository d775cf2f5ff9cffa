#include "track/AId3V.h"
#include "track/TagFieldAccess.h"

#include "library/SeratoMarkers.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace
{
// Field codes by frameIds entry.
constexpr int fieldCodeByEntry[11] = {
    TagFieldCode::title, TagFieldCode::artist, TagFieldCode::album, TagFieldCode::genre,
    TagFieldCode::year, TagFieldCode::bpm, TagFieldCode::comment, TagFieldCode::trackNumber,
    TagFieldCode::key, TagFieldCode::label, TagFieldCode::picture,
};

const char* const seratoMimeType = "application/octet-stream";

// The offset just after the first 0x00 byte at or after start; size when
// there is none.
size_t afterFirstZero(const uint8_t* data, size_t size, size_t start)
{
    for (size_t i = start; i < size; ++i)
        if (data[i] == 0)
            return i + 1;
    return size;
}

const uint8_t pngSignature[8] = { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };

// The image of a picture frame whose description starts at
// descriptionStart. The description is taken to end at its first 0x00 byte
// whatever the frame's encoding says, since writers disagree on how a
// UTF-16 description is terminated (one byte or an aligned pair). A JPEG is
// found by its start-of-image marker from there on, so a byte left over from
// a UTF-16 terminator does no harm; a PNG is found by its signature, which a
// left-over byte would otherwise precede.
juce::MemoryBlock extractPicture(const Id3Utility& utility, const juce::MemoryBlock& body, size_t descriptionStart,
                                 bool jpeg)
{
    const auto* data = static_cast<const uint8_t*>(body.getData());
    const size_t size = body.getSize();
    if (!jpeg && descriptionStart < size)
    {
        const auto* found = std::search(data + descriptionStart, data + size, std::begin(pngSignature),
                                        std::end(pngSignature));
        if (found != data + size)
            return utility.extractPng(body, static_cast<size_t>(found - data));
    }
    const size_t imageStart = afterFirstZero(data, size, descriptionStart);
    if (imageStart >= size)
        return {};
    return jpeg ? utility.extractJpeg(body, imageStart) : utility.extractPng(body, imageStart);
}

} // namespace

int changeFlagIndexForField(int fieldCode)
{
    switch (fieldCode)
    {
        case TagFieldCode::title: return TagChangeIndex::title;
        case TagFieldCode::artist: return TagChangeIndex::artist;
        case TagFieldCode::album: return TagChangeIndex::album;
        case TagFieldCode::genre: return TagChangeIndex::genre;
        case TagFieldCode::year: return TagChangeIndex::year;
        case TagFieldCode::bpm: return TagChangeIndex::bpm;
        case TagFieldCode::comment: return TagChangeIndex::comment;
        case TagFieldCode::trackNumber: return TagChangeIndex::trackNumber;
        case TagFieldCode::key: return TagChangeIndex::key;
        case TagFieldCode::label: return TagChangeIndex::label;
        case TagFieldCode::picture: return TagChangeIndex::picture;
        default: return -1;
    }
}

AId3V::AId3V(int version, int idLength, int sizeLength)
    : utility(std::make_unique<Id3Utility>()), frameIdLength(idLength), frameSizeLength(sizeLength), versionCode(version)
{
    record.clear();
}

AId3V::~AId3V() = default;

void AId3V::initFrameIds()
{
    frameIds = { "TIT2", "TPE1", "TALB", "TCON", "TYER", "TBPM", "COMM", "TRCK", "TKEY", "TPUB", "APIC" };
}

int AId3V::frameIdToField(const juce::String& frameId)
{
    if (frameId.isEmpty())
        return TagFieldCode::other;
    const int entry = frameIds.indexOf(frameId);
    return entry >= 0 && entry < 11 ? fieldCodeByEntry[entry] : TagFieldCode::other;
}

juce::String AId3V::fieldToFrameId(int fieldCode)
{
    for (int entry = 0; entry < 11 && entry < frameIds.size(); ++entry)
        if (fieldCodeByEntry[entry] == fieldCode)
            return frameIds[entry];
    return {};
}

juce::MemoryBlock AId3V::readRange(juce::InputStream& stream, int64_t from)
{
    const int64_t end = stream.getPosition();
    juce::MemoryBlock bytes;
    if (from < 0 || from >= end)
        return bytes;
    stream.setPosition(from);
    const int64_t wanted = end - from;
    if (wanted > std::numeric_limits<int>::max())
    {
        stream.setPosition(end);
        return bytes;
    }
    bytes.setSize(static_cast<size_t>(wanted), true);
    const int got = stream.read(bytes.getData(), static_cast<int>(wanted));
    bytes.setSize(static_cast<size_t>(std::max(got, 0)));
    stream.setPosition(end);
    return bytes;
}

Id3v2Header AId3V::readHeader(juce::InputStream& stream)
{
    Id3v2Header result;
    const int64_t start = stream.getPosition();
    const int64_t total = stream.getTotalLength();
    if (start < 0 || total - start < headerLength)
        return result;

    uint8_t raw[10] = {};
    if (stream.read(raw, 10) != 10)
        return result;
    if (std::memcmp(raw, "ID3", 3) != 0 || raw[3] < 2 || raw[3] > 4)
        return result;
    isVersion24 = (raw[3] == 4);
    // Flag bits 0 to 4 are undefined in every version; the ID3v2.4 footer
    // flag (bit 4) is among them, so such tags are not read.
    if ((raw[5] & 0x1F) != 0)
        return result;

    Id3v2Header h;
    h.majorVersion = raw[3];
    h.revision = raw[4];
    h.flags = raw[5];
    h.tagSize = static_cast<int32_t>(Id3Utility::decodeSize(raw + 6, 4, true));
    h.unsynchronised = (raw[5] & 0x80) ? 1 : 0;
    // In ID3v2.2 bit 6 marks compression, for which no scheme exists; it is
    // not an extended header.
    h.hasExtendedHeader = (raw[5] & 0x40) != 0 && h.majorVersion >= 3 ? 1 : 0;
    const int64_t tagEnd = start + headerLength + static_cast<uint32_t>(h.tagSize);

    if (h.hasExtendedHeader)
    {
        uint8_t sizeBytes[4] = {};
        if (stream.read(sizeBytes, 4) != 4)
            return result;
        // ID3v2.3 stores the size without itself, as a plain number; ID3v2.4
        // as a syncsafe number that counts the whole extended header.
        const uint32_t size = Id3Utility::decodeSize(sizeBytes, 4, h.majorVersion == 4);
        int64_t skip = h.majorVersion == 4 ? static_cast<int64_t>(size) - 4 : static_cast<int64_t>(size);
        if (skip < 0 || stream.getPosition() + skip > std::min(tagEnd, total))
            return result;
        h.extendedHeaderSize = static_cast<int32_t>(size);
        stream.setPosition(stream.getPosition() + skip);
    }
    header = h;
    return h;
}

juce::String AId3V::decodeTextFrame(const juce::MemoryBlock& body)
{
    if (body.getSize() == 0)
        return {};
    const auto* data = static_cast<const uint8_t*>(body.getData());
    return utility->decodeText(data[0], data + 1, body.getSize() - 1);
}

juce::String AId3V::decodeComment(const juce::MemoryBlock& body, bool& notPlain)
{
    notPlain = true;
    const auto* data = static_cast<const uint8_t*>(body.getData());
    const size_t size = body.getSize();
    if (size < 5)
        return {};
    const int encoding = data[0];
    size_t textStart = 0;
    if (encoding == Id3TextEncoding::utf16Bom || encoding == Id3TextEncoding::utf16Be)
    {
        // The description must be empty: its terminator 0x00 0x00 at offset
        // 4, or at offset 6 after only a byte-order mark. A one-letter
        // description ("FF FE 'A' 00" or "00 'A'", then 00 00) is a described
        // comment, neither read nor replaced.
        const bool noDescription = size > 5 && data[4] == 0 && data[5] == 0;
        const bool onlyAMark = size > 7 && data[6] == 0 && data[7] == 0
                            && ((data[4] == 0xFF && data[5] == 0xFE) || (data[4] == 0xFE && data[5] == 0xFF));
        if (noDescription)
            textStart = 6;
        else if (onlyAMark)
            textStart = 8;
        else
            return {};
    }
    else if (encoding == Id3TextEncoding::ansi || encoding == Id3TextEncoding::utf8)
    {
        if (data[4] != 0)
            return {};
        textStart = 5;
    }
    else
    {
        return {};
    }
    notPlain = false;
    if (textStart >= size)
        return {};
    return utility->decodeText(encoding, data + textStart, size - textStart);
}

juce::MemoryBlock AId3V::readPicture(const juce::MemoryBlock& body)
{
    const auto* data = static_cast<const uint8_t*>(body.getData());
    const size_t size = body.getSize();
    if (size < 2)
        return {};
    const size_t mimeEnd = afterFirstZero(data, size, 1);
    if (mimeEnd >= size)
        return {};
    const juce::String mime = juce::String::fromUTF8(reinterpret_cast<const char*>(data + 1),
                                                     static_cast<int>(mimeEnd - 2));
    const bool jpeg = (mime == "image/jpeg" || mime == "image/jpg");
    const bool png = (mime == "image/png");
    if (!jpeg && !png)
        return {};
    // The picture type byte, then the description.
    return extractPicture(*utility, body, mimeEnd + 1, jpeg);
}

void AId3V::applySeratoObject(const juce::MemoryBlock& body)
{
    // The GEOB body after its encoding byte is a Serato object.
    parseSeratoGeobFrame(record.seratoMarkers, juce::String(), static_cast<const char*>(body.getData()) + 1,
                         body.getSize() - 1);
}

void AId3V::applyFrame(int fieldCode, const juce::MemoryBlock& body)
{
    switch (fieldCode)
    {
        case TagFieldCode::title:
        case TagFieldCode::artist:
        case TagFieldCode::album:
        case TagFieldCode::bpm:
        case TagFieldCode::year:
        case TagFieldCode::trackNumber:
        case TagFieldCode::key:
        case TagFieldCode::label:
        {
            auto* field = tagFieldText(record, fieldCode);
            if (field->isEmpty())
                *field = decodeTextFrame(body);
            break;
        }
        case TagFieldCode::genre:
            if (record.genre.isEmpty())
                record.genre = utility->genreFromReference(decodeTextFrame(body));
            break;
        case TagFieldCode::comment:
            if (record.comment.isEmpty())
            {
                bool notPlain = true;
                const auto text = decodeComment(body, notPlain);
                if (!notPlain)
                    record.comment = text;
            }
            break;
        case TagFieldCode::picture:
            record.picture = readPicture(body);
            break;
        default:
            break;
    }
}

TrackTagInfo AId3V::read(juce::InputStream& stream)
{
    return readVersion2(stream);
}

TrackTagInfo AId3V::readVersion2(juce::InputStream& stream)
{
    clearRecord();
    const int64_t total = stream.getTotalLength();
    if (tagOffset < 0 || tagOffset >= total || !stream.setPosition(tagOffset))
        return record;
    header = readHeader(stream);
    if (header.majorVersion == 0)
        return record;
    // An ID3v2.2 tag with the compression bit is to be ignored whole.
    if (header.majorVersion == 2 && (header.flags & 0x40) != 0)
        return record;

    // The tag size counts the bytes as stored, after unsynchronisation; the
    // tag is cut where the file ends.
    const int64_t tagStart = tagOffset + headerLength;
    const int64_t tagEnd = std::min<int64_t>(tagStart + static_cast<uint32_t>(header.tagSize), total);
    if (tagEnd <= tagStart || !stream.setPosition(tagStart))
        return record;
    juce::MemoryBlock tag(static_cast<size_t>(tagEnd - tagStart));
    const int got = stream.read(tag.getData(), static_cast<int>(tag.getSize()));
    tag.setSize(static_cast<size_t>(std::max(got, 0)));

    // ID3v2.2 and 2.3 unsynchronise the whole tag after its header; ID3v2.4
    // each frame's data on its own (the header flag then marks every frame).
    if (header.unsynchronised && header.majorVersion < 4)
        tag = utility->resynchronise(tag.getData(), tag.getSize());

    const auto* data = static_cast<const uint8_t*>(tag.getData());
    const size_t size = tag.getSize();
    size_t pos = 0;
    if (header.hasExtendedHeader)
    {
        if (size < 4)
            return record;
        const uint32_t extSize = Id3Utility::decodeSize(data, 4, header.majorVersion == 4);
        const uint64_t skip = header.majorVersion == 4 ? extSize : uint64_t(extSize) + 4;
        if (skip < 4 || skip > size)
            return record;
        pos = static_cast<size_t>(skip);
    }

    const size_t idLength = static_cast<size_t>(frameIdLength);
    const size_t sizeLength = static_cast<size_t>(frameSizeLength);
    const bool hasFrameFlags = header.majorVersion >= 3;
    const size_t frameHeaderLength = idLength + sizeLength + (hasFrameFlags ? 2 : 0);
    const bool version4 = header.majorVersion == 4;

    while (pos + frameHeaderLength <= size && data[pos] != 0)
    {
        bool validId = true;
        for (size_t i = 0; i < idLength; ++i)
            validId = validId && data[pos + i] >= 0x20 && data[pos + i] <= 0x7E;
        if (!validId)
            break;
        const juce::String id(reinterpret_cast<const char*>(data + pos), idLength);
        const uint32_t frameSize = Id3Utility::decodeSize(data + pos + idLength, static_cast<int>(sizeLength), version4);
        const uint8_t formatFlags = hasFrameFlags ? data[pos + idLength + sizeLength + 1] : 0;
        pos += frameHeaderLength;
        if (frameSize == 0)
            continue;
        if (frameSize > size - pos)
            break;
        juce::MemoryBlock body(data + pos, frameSize);
        pos += frameSize;

        // Frame format flags: compressed or encrypted bodies are not text
        // and are passed over; a group byte and the data-length indicator
        // come before the data.
        size_t skip = 0;
        if (header.majorVersion == 3)
        {
            if ((formatFlags & 0xC0) != 0)
                continue;
            if ((formatFlags & 0x20) != 0)
                skip = 1;
        }
        else if (version4)
        {
            if ((formatFlags & 0x0C) != 0)
                continue;
            if ((formatFlags & 0x02) != 0 || header.unsynchronised)
                body = utility->resynchronise(body.getData(), body.getSize());
            if ((formatFlags & 0x40) != 0)
                skip += 1;
            if ((formatFlags & 0x01) != 0)
                skip += 4;
        }
        if (skip > 0)
        {
            if (skip >= body.getSize())
                continue;
            body.removeSection(0, skip);
        }

        // A Serato object: encoding byte 0, then the MIME type
        // "application/octet-stream" and its terminator.
        if (hasFrameFlags && body.getSize() > 2)
        {
            const auto* b = static_cast<const uint8_t*>(body.getData());
            const size_t mimeLength = std::strlen(seratoMimeType);
            if (b[0] == 0 && body.getSize() > mimeLength + 1 && std::memcmp(b + 1, seratoMimeType, mimeLength) == 0
                && b[1 + mimeLength] == 0)
                applySeratoObject(body);
        }

        applyFrame(frameIdToField(id), body);
    }
    return record;
}

// ---------------------------------------------------------------- ID3v1.1

Id3V11::Id3V11() : AId3V(Id3VersionFlags::v11, 0, 0)
{
    initFrameIds();
}

void Id3V11::initFrameIds()
{
    frameIds.clear();
}

TrackTagInfo Id3V11::read(juce::InputStream& stream)
{
    clearRecord();
    const int64_t total = stream.getTotalLength();
    if (total < 128)
        return record;
    tagOffset = total - 128;
    uint8_t t[128] = {};
    if (!stream.setPosition(tagOffset) || stream.read(t, 128) != 128 || std::memcmp(t, "TAG", 3) != 0)
        return record;

    record.title = utility->decodeAnsi(t + 3, 30);
    record.artist = utility->decodeAnsi(t + 33, 30);
    record.album = utility->decodeAnsi(t + 63, 30);
    record.year = utility->decodeAnsi(t + 93, 4);
    if (t[125] != 0)
    {
        record.comment = utility->decodeAnsi(t + 97, 30);
    }
    else
    {
        // ID3v1.1: a 28-byte comment, then the track number; 0 means none.
        record.comment = utility->decodeAnsi(t + 97, 28);
        if (t[126] != 0)
            record.trackNumber = juce::String(static_cast<int>(t[126]));
    }
    // The genre byte names an entry of the list's first 128; 128 and above
    // (the last entries of the list included) give no genre.
    if (t[127] < 128)
        record.genre = id3GenreNames[t[127]];
    return record;
}

// ---------------------------------------------------------------- ID3v2.2

Id3V22::Id3V22() : AId3V(Id3VersionFlags::v22, 3, 3)
{
    initFrameIds();
}

void Id3V22::initFrameIds()
{
    frameIds = { "TT2", "TP1", "TAL", "TCO", "TYE", "TBP", "COM", "TRK", "TKE", "TPB", "PIC" };
}

TrackTagInfo Id3V22::read(juce::InputStream& stream)
{
    return readVersion2(stream);
}

juce::MemoryBlock Id3V22::readPicture(const juce::MemoryBlock& body)
{
    const auto* data = static_cast<const uint8_t*>(body.getData());
    const size_t size = body.getSize();
    if (size < 6)
        return {};
    const bool jpeg = std::memcmp(data + 1, "JPG", 3) == 0;
    const bool png = std::memcmp(data + 1, "PNG", 3) == 0;
    if (!jpeg && !png)
        return {};
    // Encoding byte, format, picture type byte, then the description.
    return extractPicture(*utility, body, 5, jpeg);
}

// ---------------------------------------------------------------- ID3v2.3 / 2.4

Id3V23::Id3V23() : AId3V(Id3VersionFlags::v23, 4, 4)
{
    initFrameIds();
}

Id3V24::Id3V24() : AId3V(Id3VersionFlags::v24, 4, 4)
{
    initFrameIds();
}

void Id3V24::initFrameIds()
{
    AId3V::initFrameIds();
    frameIds.set(4, "TDRC");
}

