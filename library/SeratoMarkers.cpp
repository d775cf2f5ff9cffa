#include "library/SeratoMarkers.h"

#include "library/SeratoDB.h"
#include "app/Utf8Text.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

void SeratoCueMarker::clearName()
{
    name.clear();
}

SeratoMarkers::SeratoMarkers()
{
    reset();
}

SeratoMarkers::~SeratoMarkers() = default;

void SeratoMarkers::reset()
{
    analysisVersionMajor = -1;
    analysisVersionMinor = -1;
    for (auto& cue : cues)
        cue = SeratoCueMarker();
    for (auto& loop : loops)
        loop = SeratoLoopMarker();
    present = false;
}

SeratoCueMarker SeratoMarkers::getCue(int i) const
{
    if (i < 0 || i >= numCues)
        return {};
    return cues[(size_t) i];
}

namespace SeratoDB
{
DataError::DataError()
    : std::runtime_error("Bad data encountered while trying to read Serato Meta Data.")
{
}
} // namespace SeratoDB

namespace
{
using SeratoDB::DataError;

const char* const octetStreamMime = "application/octet-stream";

// Bounded big-endian reader over [pos, end): every read that would pass the
// end is a DataError.
class BoundedReader
{
public:
    BoundedReader(const uint8_t* data, size_t pos, size_t end) : data(data), pos(pos), end(end) {}

    uint8_t u8()
    {
        need(1);
        return data[pos++];
    }

    uint16_t u16()
    {
        need(2);
        const uint16_t v = (uint16_t) ((data[pos] << 8) | data[pos + 1]);
        pos += 2;
        return v;
    }

    uint32_t u32()
    {
        need(4);
        const uint32_t v = ((uint32_t) data[pos] << 24) | ((uint32_t) data[pos + 1] << 16)
                           | ((uint32_t) data[pos + 2] << 8) | (uint32_t) data[pos + 3];
        pos += 4;
        return v;
    }

    // A NUL-terminated text; the NUL must lie before the end.
    std::string cstring()
    {
        if (pos >= end)
            throw DataError();
        const auto* nul = static_cast<const uint8_t*>(std::memchr(data + pos, 0, end - pos));
        if (nul == nullptr)
            throw DataError();
        std::string s(reinterpret_cast<const char*>(data + pos), (size_t) (nul - (data + pos)));
        pos = (size_t) (nul - data) + 1;
        return s;
    }

    size_t position() const { return pos; }

private:
    void need(size_t n) const
    {
        if (end - pos < n)
            throw DataError();
    }

    const uint8_t* data;
    size_t pos;
    size_t end;
};

// Marker names are UTF-8; bytes that are not valid UTF-8 (overlong forms
// and surrogates included) are taken as Latin-1 so that no input can produce
// a broken or cut string.
juce::String textFromBytes(const std::string& bytes)
{
    bool wellFormed = false;
    const auto text = decodeUtf8Text(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &wellFormed);
    if (wellFormed)
        return text;
    juce::String s;
    for (unsigned char c : bytes)
        s += juce::String::charToString((juce::juce_wchar) c);
    return s;
}

int base64Value(uint8_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    throw DataError();
}

// Standard base64 alphabet. Line feeds are dropped; the text is padded with
// '=' to a multiple of four, so that a text whose length leaves one
// character over still gives its last byte (the writer of this data leaves
// such texts).
std::vector<uint8_t> decodeBase64(const uint8_t* text, size_t size)
{
    std::vector<uint8_t> chars;
    chars.reserve(size + 3);
    for (size_t i = 0; i < size; ++i)
        if (text[i] != '\n')
            chars.push_back(text[i]);
    while (chars.size() % 4 != 0)
        chars.push_back('=');

    std::vector<uint8_t> out;
    out.reserve(chars.size() / 4 * 3);
    for (size_t i = 0; i < chars.size(); i += 4)
    {
        const uint32_t group = ((uint32_t) base64Value(chars[i]) << 18) | ((uint32_t) base64Value(chars[i + 1]) << 12)
                               | ((uint32_t) base64Value(chars[i + 2]) << 6) | (uint32_t) base64Value(chars[i + 3]);
        int count = 3;
        if (chars[i + 3] == '=')
            --count;
        if (chars[i + 2] == '=')
            --count;
        out.push_back((uint8_t) (group >> 16));
        if (count > 1)
            out.push_back((uint8_t) (group >> 8));
        if (count > 2)
            out.push_back((uint8_t) group);
    }
    return out;
}

// Decoded Markers2 data: two version bytes, then named entries with a
// big-endian length. An empty entry name ends the list: the writer closes
// the entries with one zero byte.
void parseMarkers2(SeratoMarkers& markers, const std::vector<uint8_t>& payload)
{
    const uint8_t* data = payload.data();
    const size_t size = payload.size();
    if (size < 2)
        throw DataError();
    size_t pos = 2;

    while (pos < size)
    {
        BoundedReader header(data, pos, size);
        const std::string entryName = header.cstring();
        if (entryName.empty())
            return;
        const uint32_t length = header.u32();
        pos = header.position();
        if (length == 0 || length > size - pos)
            throw DataError();
        markers.present = true;
        const size_t entryEnd = pos + length;
        BoundedReader entry(data, pos, entryEnd);

        if (entryName == "COLOR")
        {
            entry.u32();
        }
        else if (entryName == "CUE")
        {
            const uint16_t index = entry.u16();
            if (index >= SeratoMarkers::numCues)
                throw DataError();
            SeratoCueMarker cue;
            cue.index = (int16_t) index;
            cue.positionMs = (int32_t) entry.u32();
            cue.extra = entry.u32();
            cue.flag1 = entry.u8();
            cue.flag2 = entry.u8();
            cue.name = textFromBytes(entry.cstring());
            markers.cues[index] = cue;
            std::cout << "Found Cue Point named:" << cue.name.toStdString() << ", at: " << cue.positionMs << "(ms)"
                      << std::endl;
        }
        else if (entryName == "LOOP")
        {
            const uint16_t index = entry.u16();
            if (index >= SeratoMarkers::numLoops)
                throw DataError();
            SeratoLoopMarker loop;
            loop.index = (int16_t) index;
            loop.startMs = (int32_t) entry.u32();
            loop.endMs = (int32_t) entry.u32();
            loop.extra1 = entry.u32();
            loop.extra2 = entry.u32();
            loop.flag1 = entry.u8();
            loop.flag2 = entry.u8();
            loop.name = textFromBytes(entry.cstring());
            markers.loops[index] = loop;
            std::cout << "Found Loop named:" << loop.name.toStdString() << ", from: " << loop.startMs
                      << "(ms) to: " << loop.endMs << "(ms)" << std::endl;
        }
        pos = entryEnd;
    }
}

// A Serato object: MIME type, file name and description, each ended by a NUL,
// then the object data ended by a NUL.
void parseObject(SeratoMarkers& markers, const juce::String& name, const uint8_t* data, size_t size)
{
    BoundedReader reader(data, 0, size);
    const std::string mime = reader.cstring();
    if (mime != octetStreamMime)
        throw DataError();
    reader.cstring(); // file name, unused
    const std::string description = reader.cstring();
    const size_t dataStart = reader.position();

    const bool isAnalysis = name == "analysisVersion" || description == "Serato Analysis";
    const bool isMarkers2 = name == "markersv2" || description == "Serato Markers2";

    // Without a NUL the data run to the end of the container. Only the
    // analysis object of two bytes and the Markers2 object are accepted in
    // that form: both are written so, ending the frame or item.
    const size_t rest = size - dataStart;
    const auto* nul = rest > 0 ? static_cast<const uint8_t*>(std::memchr(data + dataStart, 0, rest)) : nullptr;
    const size_t dataEnd = nul != nullptr ? (size_t) (nul - data) : size;
    if (nul == nullptr && !(isAnalysis && rest == 2) && !isMarkers2)
        throw DataError();

    std::cout << "Trying to read: " << name.toStdString() << ", description: " << description << std::endl;

    const size_t dataSize = dataEnd - dataStart;
    if (isAnalysis && dataSize == 2)
    {
        markers.analysisVersionMajor = data[dataStart];
        markers.analysisVersionMinor = data[dataStart + 1];
        std::cout << "Read analysis version as: " << markers.analysisVersionMajor << "."
                  << markers.analysisVersionMinor << std::endl;
    }
    else if (isMarkers2)
    {
        if (dataSize < 2)
            throw DataError();
        parseMarkers2(markers, decodeBase64(data + dataStart + 2, dataSize - 2));
    }
}
} // namespace

bool parseSeratoGeobFrame(SeratoMarkers& markers, const juce::String& name, const void* bytes, size_t length)
{
    try
    {
        if (bytes == nullptr && length != 0)
            return false;
        parseObject(markers, name, static_cast<const uint8_t*>(bytes), length);
        return true;
    }
    catch (const SeratoDB::DataError&)
    {
        return false;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool parseSeratoMp4Atom(SeratoMarkers& markers, const juce::String& name, const void* bytes, size_t length)
{
    try
    {
        if (bytes == nullptr && length != 0)
            return false;
        const std::vector<uint8_t> object = decodeBase64(static_cast<const uint8_t*>(bytes), length);
        parseObject(markers, name, object.data(), object.size());
        return true;
    }
    catch (const SeratoDB::DataError&)
    {
        return false;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}
