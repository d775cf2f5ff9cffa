#pragma once
// Fixtures of the tag tests: a temporary folder, the external tools that make
// audio files, and byte builders for hand-made tags.
#include <unistd.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include "track/TagManager.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tagtest
{
// A folder under the system's temporary folder, removed with the object.
class TempFolder
{
public:
    TempFolder()
        : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("ordane-tags-" + juce::String(static_cast<int>(::getpid())), "", false))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File file(const juce::String& name) const { return folder.getChildFile(name); }
    const juce::File& get() const { return folder; }

private:
    juce::File folder;
};

struct ProcessResult
{
    bool started = false;
    juce::uint32 exitCode = 1;
    juce::String output;
};

// Runs a program with an argument list (no shell) and collects its standard
// output and error.
inline ProcessResult run(const juce::StringArray& args, int timeoutMs = 60000)
{
    ProcessResult result;
    juce::ChildProcess process;
    if (!process.start(args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return result;
    result.started = true;
    result.output = process.readAllProcessOutput();
    process.waitForProcessToFinish(timeoutMs);
    result.exitCode = process.getExitCode();
    return result;
}

inline bool toolExists(const char* path)
{
    return juce::File(path).existsAsFile();
}

// A short sine tone encoded by ffmpeg: "mp3" (MPEG audio) or "adts" (AAC).
inline bool makeAudio(const juce::File& target, const juce::String& format, double seconds = 1.0)
{
    juce::StringArray args { "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=" + juce::String(seconds) };
    if (format == "mp3")
        args.addArray({ "-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0" });
    else
        args.addArray({ "-c:a", "aac", "-b:a", "64k" });
    args.addArray({ "-f", format, target.getFullPathName() });
    const auto r = run(args);
    return r.started && r.exitCode == 0 && target.getSize() > 0;
}

inline juce::MemoryBlock bytes(std::initializer_list<int> values)
{
    juce::MemoryBlock block;
    for (int v : values)
    {
        const auto b = static_cast<uint8_t>(v);
        block.append(&b, 1);
    }
    return block;
}

inline juce::MemoryBlock text(const char* s)
{
    return juce::MemoryBlock(s, std::strlen(s));
}

inline juce::MemoryBlock join(std::initializer_list<juce::MemoryBlock> parts)
{
    juce::MemoryBlock block;
    for (const auto& p : parts)
        block.append(p.getData(), p.getSize());
    return block;
}

inline juce::MemoryBlock syncsafe(uint32_t v)
{
    return bytes({ int((v >> 21) & 0x7F), int((v >> 14) & 0x7F), int((v >> 7) & 0x7F), int(v & 0x7F) });
}

inline juce::MemoryBlock bigEndian32(uint32_t v)
{
    return bytes({ int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF });
}

inline juce::MemoryBlock bigEndian24(uint32_t v)
{
    return bytes({ int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF });
}

// An ID3v2.3 frame (plain sizes) or ID3v2.4 frame (syncsafe sizes).
inline juce::MemoryBlock frame(const char* id, const juce::MemoryBlock& body, bool version4 = false,
                               int formatFlags = 0)
{
    return join({ text(id), version4 ? syncsafe((uint32_t) body.getSize()) : bigEndian32((uint32_t) body.getSize()),
                  bytes({ 0, formatFlags }), body });
}

// An ID3v2.2 frame.
inline juce::MemoryBlock frame22(const char* id, const juce::MemoryBlock& body)
{
    return join({ text(id), bigEndian24((uint32_t) body.getSize()), body });
}

// A Latin-1 text frame body.
inline juce::MemoryBlock latin1Body(const char* s)
{
    return join({ bytes({ 0 }), text(s) });
}

// "ID3", version, revision 0, flags, syncsafe size of the rest, the rest.
inline juce::MemoryBlock tag(int version, int flags, const juce::MemoryBlock& rest, int padding = 0)
{
    juce::MemoryBlock body = rest;
    juce::MemoryBlock zeros((size_t) padding, true);
    body.append(zeros.getData(), zeros.getSize());
    return join({ text("ID3"), bytes({ version, 0, flags }), syncsafe((uint32_t) body.getSize()), body });
}

// A change of the title (and of the picture, when one is given): the record
// and the flags a tag writer takes.
struct TagChange
{
    TrackTagInfo record;
    TagChangeFlags flags;
};

inline TagChange titleChange(const juce::String& title, const juce::MemoryBlock* picture = nullptr)
{
    TagChange c;
    c.record.title = title;
    c.flags[TagChangeIndex::title] = 1;
    if (picture != nullptr)
    {
        c.record.picture = *picture;
        c.flags[TagChangeIndex::picture] = 1;
    }
    return c;
}

// Writes the change through the tag manager, as the program does.
inline bool writeChange(const juce::File& f, const TagChange& c)
{
    TagManager manager;
    return manager.writeTag(f.getFullPathName(), c.record, c.flags);
}

inline bool writeTitle(const juce::File& f, const juce::String& title) { return writeChange(f, titleChange(title)); }

// Some bytes that stand for audio after a tag: MPEG frame headers FF FB.
inline juce::MemoryBlock fakeAudio(size_t size = 600)
{
    juce::MemoryBlock block(size, true);
    auto* p = static_cast<uint8_t*>(block.getData());
    for (size_t i = 0; i + 1 < size; i += 200)
    {
        p[i] = 0xFF;
        p[i + 1] = 0xFB;
    }
    return block;
}

inline bool writeFile(const juce::File& f, const juce::MemoryBlock& content)
{
    f.deleteFile();
    return f.replaceWithData(content.getData(), content.getSize());
}

inline juce::MemoryBlock readFile(const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData(block);
    return block;
}

inline std::string hex(const juce::MemoryBlock& block)
{
    return juce::String::toHexString(block.getData(), (int) block.getSize(), 1).toStdString();
}
// Python shared by the mutagen fixture scripts of the ID3 tests: a tiny JPEG
// and PNG picture and a Serato Markers2 object (needs base64, struct and
// mutagen's GEOB imported before it).
inline constexpr const char* mutagenFixtures = R"PY(JPEG = bytes.fromhex('ffd8ffe000104a46494600010100000100010000ffdbff00ffd9')
PNG = (b'\x89PNG\r\n\x1a\n' + struct.pack('>I', 13) + b'IHDR' + bytes(13) + b'\x01\x02\x03\x04'
       + struct.pack('>I', 0) + b'IEND' + b'\xaeB`\x82')

def serato():
    cue = struct.pack('>HIIBB', 3, 1500, 0x00CC0000, 0, 0) + b'Drop\x00'
    payload = b'\x01\x01' + b'CUE\x00' + struct.pack('>I', len(cue)) + cue
    data = b'\x01\x01' + base64.b64encode(payload) + b'\x00'
    return GEOB(encoding=0, mime='application/octet-stream', filename='', desc='Serato Markers2', data=data)
)PY";
} // namespace tagtest

namespace memotest
{
// Byte builders for hand-made memo files: every multi-byte number is spelled
// out little-endian by the caller, so these only join pieces.
using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes ascii(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// A UInt32 sub-chunk: tag, length 4, the value's four bytes as given.
inline Bytes u32Chunk(const char* tag, Bytes value)
{
    return cat({ ascii(tag), { 0x04, 0x00, 0x00, 0x00 }, value });
}

// The 22 fixed sub-chunks in the order the writer puts them.
inline const char* const fixedTags[22] = {
    "CUEP", "H1PT", "H2PT", "H3PT", "H4PT", "H5PT", "H6PT", "H7PT", "H8PT", "LPP1", "LPP2",
    "CUEB", "H1PB", "H2PB", "H3PB", "H4PB", "H5PB", "H6PB", "H7PB", "H8PB", "LP1B", "LP2B",
};
} // namespace memotest
