/*
 * Converts between the raw bytes of ID3 tags and the values a program works with: sizes, integers,
 * text, genre names and embedded pictures. On the way in, bytes come from a juce::InputStream or a
 * block, have their unsynchronisation undone where the caller says it applies, and then go to
 * decodeText or a picture extractor. On the way out, the encode methods and unsynchronise build
 * blocks, and two file methods pass them to tagfile::rewrite. No method here stores anything in
 * the object; between calls only the stream position and the file change.
 */
#include "track/Id3Utility.h"

#include "platform/AnsiCodePage.h"
#include "track/TagFileWrite.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The position in the table is the genre number, so entries must never be inserted, sorted or
// removed: Blues is 0, Rock is 17, Folk is 80 and SynthPop is 147. Odd spellings are part of the
// values that callers receive.
const char* const id3GenreNames[id3GenreCount] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap",
    "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks",
    "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance",
    "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle",
    "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // Extensions from 80 on.
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera",
    "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam",
    "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle",
    "Duet", "Punk Rock", "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass",
    "Club-House", "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "SynthPop",
};

// Semicolon-separated wildcards, the form JUCE file filters take.
const char* const id3PictureFilePattern = "*.jpg;*.jpeg;*.png";

namespace
{
// The bytes land in the order listed, so the byte order of each encode method is decided by its
// argument list alone.
juce::MemoryBlock bytesOf(std::initializer_list<uint8_t> bytes)
{
    juce::MemoryBlock block;
    for (auto b : bytes)
        block.append(&b, 1);
    return block;
}

// UTF-16 code units to a text; the text ends at the first unit 0. Unpaired
// surrogates become U+FFFD.
juce::String fromUtf16Units(const uint8_t* bytes, size_t unitCount, bool bigEndian)
{
    // A vector rather than direct appends, because the text is built from a zero-terminated UTF-32
    // buffer at the end.
    std::vector<juce::juce_wchar> chars;
    chars.reserve(unitCount + 1);
    auto unitAt = [&](size_t i) -> uint32_t {
        const uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        return bigEndian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
    };
    for (size_t i = 0; i < unitCount; ++i)
    {
        uint32_t u = unitAt(i);
        if (u == 0)
            break;
        // A high surrogate followed by a low one makes one character: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the low half, which would otherwise
        // be read again and become U+FFFD. A high surrogate without its partner falls through to
        // the replacement below, and the next unit is then read by itself.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < unitCount)
        {
            const uint32_t low = unitAt(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                chars.push_back(static_cast<juce::juce_wchar>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            u = 0xFFFD;
        chars.push_back(static_cast<juce::juce_wchar>(u));
    }
    // CharPointer_UTF32 carries no length, so the string would run past the buffer without this
    // terminator.
    chars.push_back(0);
    return juce::String(juce::CharPointer_UTF32(chars.data()));
}

// Adds neither a byte-order mark nor a terminator; encodeText writes both around it. Characters
// from 0x10000 up are split into two surrogates, the reverse of fromUtf16Units: 0x1F600 becomes
// D83D DE00.
void appendUtf16(juce::MemoryBlock& out, const juce::String& text, bool bigEndian)
{
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        auto c = static_cast<uint32_t>(p.getAndAdvance());
        auto put = [&](uint32_t unit) {
            const uint8_t hi = static_cast<uint8_t>(unit >> 8), lo = static_cast<uint8_t>(unit);
            const uint8_t pair[2] = { bigEndian ? hi : lo, bigEndian ? lo : hi };
            out.append(pair, 2);
        };
        if (c >= 0x10000)
        {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        }
        else
        {
            put(c);
        }
    }
}
} // namespace

// Turns a reference such as "(17)" into "Rock". Text that is not wholly of the form "(...)", has
// no leading number inside or names a number outside the table comes back unchanged. Only the
// first pair of brackets counts, so "(17)(4)" also gives "Rock", and so does "(17abc)", since
// reading stops at the first non-digit.
juce::String Id3Utility::genreFromReference(const juce::String& text) const
{
    if (!text.startsWithChar('(') || !text.endsWithChar(')'))
        return text;
    const int open = text.indexOfChar('(');
    const int close = text.indexOfChar(open + 1, ')');
    const juce::String inner = text.substring(open + 1, close);

    // Leading decimal digits, with an optional sign; none read as 0.
    int64_t n = 0;
    auto p = inner.getCharPointer();
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');
    // The limit stops the loop once n has six digits, so a long run of digits cannot overflow;
    // such a value is far outside the table anyway.
    while (juce::CharacterFunctions::isDigit(*p) && n < 100000)
        n = n * 10 + (p.getAndAdvance() - '0');
    if (negative)
        n = -n;

    // Zero also means that no digits were found, as in "(abc)" or "()", so only the exact text
    // "(0)" is taken as genre 0.
    if (n == 0)
        return text == "(0)" ? juce::String(id3GenreNames[0]) : text;
    if (n >= 1 && n < id3GenreCount)
        return juce::String(id3GenreNames[n]);
    return text;
}

namespace
{
// One more byte of a size, most significant first: 7 bits when syncsafe
// (value * 128 + byte, the top bit not masked off), else 8.
uint32_t withSizeByte(uint32_t value, uint8_t byte, bool syncsafe)
{
    return syncsafe ? value * 128 + byte : (value << 8) | byte;
}
} // namespace

// The bytes 00 00 02 01 give 2 * 128 + 1 = 257 when syncsafe and 0x0201 = 513 when not. The caller
// must supply n readable bytes; with more than four, the earliest drop out of the 32-bit result.
uint32_t Id3Utility::decodeSize(const uint8_t* bytes, int n, bool syncsafe)
{
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = withSizeByte(value, bytes[i], syncsafe);
    return value;
}

// Same arithmetic as decodeSize, but it advances the stream by n bytes. JUCE's readByte returns 0
// at the end of the stream, so a truncated size is filled with zero bytes instead of being
// reported.
uint32_t Id3Utility::readSize(juce::InputStream& stream, int n, bool syncsafe) const
{
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
        value = withSizeByte(value, static_cast<uint8_t>(stream.readByte()), syncsafe);
    return value;
}

// Here n counts the bytes of the value, not those consumed: with n = 2 the stream bytes FF 00 E1
// give 0xFFE1 and move the stream on by three.
uint32_t Id3Utility::readSizeUnsynchronised(juce::InputStream& stream, int n, bool unsynchronised) const
{
    uint32_t value = 0;
    for (int i = 0; i < n; ++i)
    {
        auto byte = static_cast<uint8_t>(stream.readByte());
        // The low 8 bits of value are the byte kept last, which works because this method always
        // uses plain 8-bit steps. The byte read in place of the dropped 00 is kept whatever it is,
        // so FF 00 00 yields FF 00.
        if (unsynchronised && i > 0 && (value & 0xFF) == 0xFF && byte == 0x00)
            byte = static_cast<uint8_t>(stream.readByte());
        value = withSizeByte(value, byte, false);
    }
    return value;
}

// Fills all count bytes of the destination, which must have room for them; a count of zero or less
// leaves it untouched. When unsynchronised, count is the number of bytes delivered, and more may
// be taken from the stream.
void Id3Utility::readBytes(juce::InputStream& stream, void* destination, int count, bool unsynchronised) const
{
    auto* out = static_cast<uint8_t*>(destination);
    if (count <= 0)
        return;
    if (!unsynchronised)
    {
        // A short read is padded with zeros so that callers never see stale memory. The max keeps
        // a negative result from moving the start of the fill before the buffer.
        const int got = stream.read(out, count);
        if (got < count)
            std::memset(out + std::max(got, 0), 0, static_cast<size_t>(count - std::max(got, 0)));
        return;
    }
    bool previousWasFF = false;
    for (int i = 0; i < count; ++i)
    {
        auto byte = static_cast<uint8_t>(stream.readByte());
        if (previousWasFF && byte == 0x00)
            byte = static_cast<uint8_t>(stream.readByte());
        out[i] = byte;
        previousWasFF = (byte == 0xFF);
    }
}

// Assembled by shifts with the first byte lowest, so the result doesn't depend on the byte order
// of the machine. Missing bytes count as 0 because readBytes pads them.
uint32_t Id3Utility::readRawInt32(juce::InputStream& stream) const
{
    uint8_t b[4] = {};
    readBytes(stream, b, 4, false);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Spreads the low 28 bits over four bytes of 7 bits each, so 257 becomes 00 00 02 01, which
// decodeSize reads back when syncsafe. Bits 28 to 31 are dropped, so the value must stay below
// 0x10000000.
juce::MemoryBlock Id3Utility::encodeSyncsafe32(uint32_t value) const
{
    return bytesOf({ uint8_t((value >> 21) & 0x7F), uint8_t((value >> 14) & 0x7F),
                     uint8_t((value >> 7) & 0x7F), uint8_t(value & 0x7F) });
}

// The top 8 bits are dropped: 0x01020304 becomes 02 03 04.
juce::MemoryBlock Id3Utility::encodeBigEndian24(uint32_t value) const
{
    return bytesOf({ uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value) });
}

juce::MemoryBlock Id3Utility::encodeBigEndian32(uint32_t value) const
{
    return bytesOf({ uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value) });
}

juce::MemoryBlock Id3Utility::encodeLittleEndian32(uint32_t value) const
{
    return bytesOf({ uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24) });
}

// Puts a 00 after an FF that is followed by 00 or by E0 and above, so FF E0 becomes FF 00 E0. An
// existing FF 00 must be stuffed too, becoming FF 00 00, or resynchronise would remove a real data
// byte. An FF at the very end gets nothing added.
juce::MemoryBlock Id3Utility::unsynchronise(const juce::MemoryBlock& block) const
{
    const auto* in = static_cast<const uint8_t*>(block.getData());
    const size_t size = block.getSize();
    juce::MemoryOutputStream out(size + size / 8 + 4);
    for (size_t i = 0; i < size; ++i)
    {
        out.writeByte(static_cast<char>(in[i]));
        if (in[i] == 0xFF && i + 1 < size && (in[i + 1] == 0x00 || in[i + 1] >= 0xE0))
            out.writeByte(0);
    }
    return out.getMemoryBlock();
}

juce::MemoryBlock Id3Utility::resynchronise(const void* bytes, size_t length) const
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    juce::MemoryOutputStream out(length + 1);
    for (size_t i = 0; i < length; ++i)
    {
        // Looks at the input, not at what was written, so only one 00 goes after each FF: FF 00 00
        // becomes FF 00.
        if (i > 0 && in[i] == 0x00 && in[i - 1] == 0xFF)
            continue;
        out.writeByte(static_cast<char>(in[i]));
    }
    return out.getMemoryBlock();
}

juce::String Id3Utility::decodeAnsi(const void* bytes, size_t length) const
{
    return ordane::platform::decodeAnsi(bytes, length);
}

// The bytes must not include the leading encoding byte that encodeText writes; its value is passed
// as encoding. A null pointer is treated as empty input, and an unknown encoding gives an empty
// string.
juce::String Id3Utility::decodeText(int encoding, const void* bytes, size_t length) const
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    if (in == nullptr)
        length = 0;
    switch (encoding)
    {
        case Id3TextEncoding::ansi:
            return decodeAnsi(in, length);
        case Id3TextEncoding::utf16Bom:
            if (length >= 2 && ((in[0] == 0xFF && in[1] == 0xFE) || (in[0] == 0xFE && in[1] == 0xFF)))
            {
                // Read with four 0x00 bytes added: an odd last byte still
                // forms a unit (its other half 0x00) and the text always ends.
                std::vector<uint8_t> padded(in + 2, in + length);
                // With FF FE 41 00 42 the three bytes after the mark grow to seven, which gives
                // the units 0041, 0042 and 0000, hence "AB".
                padded.resize(padded.size() + 4, 0);
                return fromUtf16Units(padded.data(), padded.size() / 2, in[0] == 0xFE);
            }
            // No byte-order mark: read as UTF-8.
            if (length >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF)
                return decodeUtf8Text(in + 3, length - 3);
            return decodeUtf8Text(in, length);
        case Id3TextEncoding::utf16Be:
            // No padding in this case: an odd last byte is ignored by the division.
            return fromUtf16Units(in, length / 2, true);
        case Id3TextEncoding::utf8:
            return decodeUtf8Text(in, length);
        default:
            return {};
    }
}

// Writes the encoding byte, the text and its terminator: one 00 for the byte encodings, two for
// UTF-16. "A" with a byte-order mark gives the encoding byte, then FF FE 41 00 00 00. An encoding
// outside 0 to 3 gives an empty block.
juce::MemoryBlock Id3Utility::encodeText(int encoding, const juce::String& text) const
{
    juce::MemoryBlock out;
    if (encoding < 0 || encoding > 3)
        return out;
    const uint8_t encodingByte = static_cast<uint8_t>(encoding);
    out.append(&encodingByte, 1);
    switch (encoding)
    {
        case Id3TextEncoding::ansi:
        {
            const auto ansi = ordane::platform::encodeAnsi(text);
            out.append(ansi.getData(), ansi.getSize());
            out.append("\0", 1);
            break;
        }
        case Id3TextEncoding::utf16Bom:
            out.append("\xFF\xFE", 2);
            appendUtf16(out, text, false);
            out.append("\0\0", 2);
            break;
        case Id3TextEncoding::utf16Be:
            appendUtf16(out, text, true);
            out.append("\0\0", 2);
            break;
        case Id3TextEncoding::utf8:
            // Empty text leaves just the encoding byte here, whereas the other encodings still
            // write a terminator. getNumBytesAsUTF8 does not count the final zero, so it is added
            // separately.
            if (text.isNotEmpty())
            {
                out.append(text.toRawUTF8(), text.getNumBytesAsUTF8());
                out.append("\0", 1);
            }
            break;
        default:
            break;
    }
    return out;
}

// Returns everything from the first FF D8 at or after start to the end of the block, including
// whatever follows the picture. Without that marker the result is empty.
juce::MemoryBlock Id3Utility::extractJpeg(const juce::MemoryBlock& block, size_t start) const
{
    const auto* data = static_cast<const uint8_t*>(block.getData());
    const size_t size = block.getSize();
    for (size_t i = start; i + 1 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xD8)
            return juce::MemoryBlock(data + i, size - i);
    return {};
}

// The picture is taken to begin exactly at start, with no search for a signature, so the caller
// must pass the right position.
juce::MemoryBlock Id3Utility::extractPng(const juce::MemoryBlock& block, size_t start) const
{
    const auto* data = static_cast<const uint8_t*>(block.getData());
    const size_t size = block.getSize();
    for (size_t i = start; i + 4 <= size; ++i)
    {
        if (std::memcmp(data + i, "IEND", 4) == 0)
        {
            // Four bytes of chunk type plus the four-byte checksum that ends a PNG: IEND at 100
            // puts the end at 108. The min shortens this when the block stops inside the checksum.
            const size_t end = std::min(size, i + 8);
            return juce::MemoryBlock(data + start, end - start);
        }
    }
    return {};
}

bool Id3Utility::writeWholeFile(const juce::File& file, const juce::MemoryBlock& block) const
{
    // Written through symbolic links (a whole chain of them) to the file they
    // name; the links stay links. The bytes of a longer original beyond the
    // block stay.
    tagfile::RewriteOptions options;
    options.createMissing = true;
    return tagfile::rewrite(
        file,
        [&block](int source, int out) {
            // A negative source means there is no old file to copy from. Otherwise a 10-byte block
            // over a 30-byte file leaves bytes 10 to 29 as they were.
            return tagfile::writeAll(out, block.getData(), block.getSize())
                && (source < 0 || tagfile::copyRange(source, out, static_cast<int64_t>(block.getSize()), -1));
        },
        options);
}

// Swaps length bytes at offset for the block, which may differ in size: replacing 50 bytes at 100
// with 80 in a 1000-byte file gives 1030. A length of 0 inserts, and an empty block removes the
// range.
bool Id3Utility::replaceFileRange(const juce::File& file, int64_t offset, int64_t length,
                                  const juce::MemoryBlock& block, int64_t expectedLength) const
{
    // The last test subtracts instead of adding offset and length, since that sum could overflow.
    // It relies on the earlier tests having shown that offset lies within expectedLength.
    if (offset < 0 || length < 0 || offset > expectedLength || length > expectedLength - offset)
        return false;
    tagfile::RewriteOptions options;
    // The range was checked against expectedLength only, so the file must still have exactly that
    // size for the offsets to fit it.
    options.accept = [expectedLength](const struct stat& st) {
        return static_cast<int64_t>(st.st_size) == expectedLength;
    };
    return tagfile::rewrite(
        file,
        [&](int source, int out) {
            // An existing file always has a source: missing files are refused.
            return tagfile::copyRange(source, out, 0, offset)
                && tagfile::writeAll(out, block.getData(), block.getSize())
                && tagfile::copyRange(source, out, offset + length, -1);
        },
        options);
}

// Takes the pointer by reference so that the caller's own copy becomes null; a second call then
// deletes null, which does nothing. The object must have been created with new.
void releaseId3Utility(Id3Utility*& utility)
{
    delete utility;
    utility = nullptr;
}
