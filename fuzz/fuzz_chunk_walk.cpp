// The WAV and AIFF tag chunks on arbitrary bytes: each input is the content
// of a ".wav" and of an ".aif" file. It goes through the chunk walk and the
// tag reader (from memory and from the file), then through the write: the
// plan of what to replace and, when the file is accepted, the rewrite with a
// small tag. A rewritten file must have a container size that covers it and
// must give the new title back.
//
// The file is then written once more from its old content, through the tag
// manager, with a record whose fields are flagged by the last byte of the
// input. After either write, with a chunk walk of its own (the writer's code
// is not used to check the writer), the target checks that
//
// - the new file is the old one with one ID3 chunk replaced by the written
//   one (id, size, ID3 tag, "IDCH" locator), or with the written one added
//   at the end (after a pad byte the last chunk left out); the replaced bytes
//   are a whole ID3 chunk (with its pad byte), or, when its size runs past
//   the end of the file, its start; every other byte is the old one, only
//   the container size changes in the header;
// - no format or sound chunk ("fmt " and "data", "COMM" and "SSND") that
//   lies in the file is replaced, and each one is found by a walk of the new
//   file, with the same bytes (but for a sound chunk whose size takes in the
//   ID3 chunk that the file's closing locator names: that chunk is the
//   file's tag, and it is replaced);
// - when the old file walks cleanly to its end and the replaced chunk is
//   one of its chunks, the new file walks cleanly too, with every chunk but
//   the ID3 chunk the same, in the same order;
// - the flagged fields read back as written, the others as before.
//
// A write that reports a failure must leave the file byte for byte the old
// one.
#include "fuzz/TagWriteFuzzSupport.h"
#include "track/AiffChunkTag.h"
#include "track/TagManager.h"
#include "track/WaveChunkTag.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// A folder for the files of the run, removed at exit.
const juce::File& folder() { return tagfuzz::folder("ordane-fuzz-chunk-"); }
using tagfuzz::check;

// "ID3" 3.0, one "TIT2" frame holding "F" (odd length: 10 + 12 bytes + 1).
juce::MemoryBlock smallTag()
{
    static const uint8_t bytes[] = { 'I', 'D', '3', 3, 0, 0, 0, 0, 0, 13, 'T', 'I', 'T', '2',
                                     0,   0,   0,   3, 0, 0, 0, 'F', 0 };
    return juce::MemoryBlock(bytes, sizeof(bytes));
}

uint32_t containerSize(const juce::MemoryBlock& file, bool aiff)
{
    const auto* p = static_cast<const uint8_t*>(file.getData()) + 4;
    return aiff ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

// A file's bytes, read in the container's byte order.
struct Bytes
{
    const uint8_t* data;
    int64_t size;
    bool aiff;

    uint32_t u32(int64_t at) const
    {
        const uint8_t* p = data + at;
        return aiff ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                    : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    bool is(int64_t at, const char* text, int64_t length = 4) const
    {
        return at >= 0 && at + length <= size && std::memcmp(data + at, text, size_t(length)) == 0;
    }
    bool same(int64_t at, const Bytes& other, int64_t otherAt, int64_t length) const
    {
        return length >= 0 && at >= 0 && otherAt >= 0 && at + length <= size && otherAt + length <= other.size
            && std::memcmp(data + at, other.data + otherAt, size_t(length)) == 0;
    }
};

Bytes bytesOf(const juce::MemoryBlock& block, bool aiff)
{
    return { static_cast<const uint8_t*>(block.getData()), int64_t(block.getSize()), aiff };
}

bool isId3ChunkId(const Bytes& b, int64_t at)
{
    return b.is(at, "ID32") || (!b.aiff && b.is(at, "id3 "));
}

bool isSoundChunkId(const Bytes& b, int64_t at)
{
    return b.aiff ? (b.is(at, "COMM") || b.is(at, "SSND")) : (b.is(at, "fmt ") || b.is(at, "data"));
}

struct Chunk
{
    int64_t start = 0;
    int64_t length = 0; // header, data and pad byte
    int64_t bytes = 0;  // header and data
    bool whole = true;  // the size does not run past the end of the file
};

// The chunks after the 12-byte container header; after an odd size a zero
// byte is the pad byte. clean: the walk ends at the end of the file.
std::vector<Chunk> walk(const Bytes& b, bool& clean)
{
    std::vector<Chunk> chunks;
    int64_t pos = 12;
    while (pos + 8 <= b.size)
    {
        const int64_t size = b.u32(pos + 4);
        Chunk c;
        c.start = pos;
        c.length = 8 + size;
        c.bytes = c.length;
        if (pos + c.length > b.size)
        {
            c.length = b.size - pos;
            c.bytes = c.length;
            c.whole = false;
            chunks.push_back(c);
            clean = false;
            return chunks;
        }
        if ((size & 1) != 0 && pos + c.length < b.size && b.data[pos + c.length] == 0)
            ++c.length;
        chunks.push_back(c);
        pos += c.length;
    }
    clean = pos == b.size;
    return chunks;
}

// Where the new file holds the written chunk and which old bytes it took
// the place of.
struct Replacement
{
    int64_t removedStart = 0; // in both files: the first byte not kept from the old file
    int64_t removedEnd = 0;   // in the old file
    int64_t chunkStart = 0;   // the written chunk, in the new file
    int64_t chunkLength = 0;
};

// Is the new file the old one with the written chunk at q put in place of
// one old ID3 chunk, or added at the end?
bool explains(const Bytes& oldFile, const Bytes& newFile, int64_t q, int64_t length, int pad, Replacement& found)
{
    const int64_t at = q - pad;
    const int64_t tail = newFile.size - q - length;
    if (at < 12 || tail < 0 || tail > oldFile.size - at)
        return false;
    if (!oldFile.same(0, newFile, 0, 4) || !oldFile.same(8, newFile, 8, at - 8)
        || !oldFile.same(oldFile.size - tail, newFile, q + length, tail))
        return false;
    const int64_t removedEnd = oldFile.size - tail;
    if (removedEnd == at)
    {
        // Added at the end (whether a pad byte goes first is checked by
        // the walk of the new file).
        if (tail != 0)
            return false;
    }
    else
    {
        if (pad != 0 || !isId3ChunkId(oldFile, at) || at + 8 > oldFile.size)
            return false;
        const int64_t size = oldFile.u32(at + 4);
        const int64_t removed = removedEnd - at;
        if (at + 8 + size <= oldFile.size)
        {
            const bool padded = (size & 1) != 0 && removed == 8 + size + 1 && oldFile.data[at + 8 + size] == 0;
            if (removed != 8 + size && !padded)
                return false;
        }
        else if (removed < 8 + 10 || !oldFile.is(at + 8, "ID3", 3))
        {
            // A chunk cut off by the end of the file is bounded by its tag.
            return false;
        }
    }
    found = { at, removedEnd, q, length };
    return true;
}

// What is wrong with the new file if the written chunk and the old bytes it
// took the place of are r; nullptr when nothing is.
const char* faultWith(const Bytes& oldFile, const Bytes& newFile, const Replacement& r)
{
    const int64_t shift = newFile.size - oldFile.size;
    auto moved = [&](int64_t pos) { return pos < r.removedStart ? pos : pos + shift; };

    bool oldClean = false;
    bool newClean = false;
    const auto oldChunks = walk(oldFile, oldClean);
    const auto newChunks = walk(newFile, newClean);
    auto newChunkAt = [&](int64_t pos) -> const Chunk* {
        for (const auto& c : newChunks)
            if (c.start == pos)
                return &c;
        return nullptr;
    };

    // The replaced chunk is the one the locator at the end of the old file
    // names. A sound chunk whose size takes in such a chunk (a writer that
    // set the sound chunk's size to the rest of the file, and a rewrite of
    // that tag since) holds the tag the reader shows: that tag is replaced,
    // the sound before it is kept. A format chunk never holds it.
    const bool namedByLocator = r.removedEnd == oldFile.size && r.removedEnd - r.removedStart >= 16
                             && oldFile.is(oldFile.size - 8, "IDCH")
                             && int64_t(oldFile.u32(oldFile.size - 4)) == r.removedEnd - r.removedStart - 8;

    // Format and sound chunks.
    for (const auto& c : oldChunks)
    {
        if (!isSoundChunkId(oldFile, c.start) || !c.whole)
            continue;
        if (namedByLocator && c.start + 8 <= r.removedStart && r.removedStart < c.start + c.bytes)
            continue;
        if (!(c.start + c.length <= r.removedStart || c.start >= r.removedEnd))
            return "a sound chunk was replaced";
        const Chunk* n = newChunkAt(moved(c.start));
        if (n == nullptr || n->bytes != c.bytes)
            return "a sound chunk is not found in the written file";
        if (!newFile.same(n->start, oldFile, c.start, c.bytes))
            return "a sound chunk changed";
    }

    // The chunk list of a clean file.
    const bool replacedWalked = r.removedEnd == r.removedStart
                             || std::any_of(oldChunks.begin(), oldChunks.end(),
                                            [&](const Chunk& c) { return c.start == r.removedStart; });
    if (!oldClean || !replacedWalked)
        return nullptr;
    if (!newClean)
        return "the written file does not walk to its end";
    std::vector<Chunk> oldKept;
    std::vector<Chunk> newKept;
    for (const auto& c : oldChunks)
        if (c.start != r.removedStart || r.removedEnd == r.removedStart)
            oldKept.push_back(c);
    for (const auto& c : newChunks)
        if (c.start != r.chunkStart)
            newKept.push_back(c);
    if (oldKept.size() != newKept.size())
        return "the written file holds other chunks";
    for (size_t i = 0; i < oldKept.size(); ++i)
        if (oldKept[i].bytes != newKept[i].bytes
            || !oldFile.same(oldKept[i].start, newFile, newKept[i].start, oldKept[i].bytes))
            return "a chunk changed or moved out of order";
    return nullptr;
}

void checkRewrite(const juce::MemoryBlock& oldBlock, const juce::MemoryBlock& newBlock, bool aiff)
{
    const Bytes oldFile = bytesOf(oldBlock, aiff);
    const Bytes newFile = bytesOf(newBlock, aiff);
    check(oldFile.size >= 12 && newFile.size >= 12, "a file shorter than its container header was written");

    // The written chunk: an ID3 chunk that holds an ID3 tag and ends in a
    // locator of its own size, of even length. More than one place can
    // explain the new file: a tag written with the old tag's own bytes
    // leaves the file as it was, and then any chunk-like ID3 block of the
    // old file explains it too, even one lying in another chunk's data. The
    // file passes when one explanation holds; otherwise the first one's
    // fault is reported.
    const char* fault = nullptr;
    for (int64_t q = 12; q + 8 <= newFile.size; ++q)
    {
        if (!isId3ChunkId(newFile, q))
            continue;
        const int64_t size = newFile.u32(q + 4);
        if (size < 18 || (size & 1) != 0 || q + 8 + size > newFile.size || !newFile.is(q + 8, "ID3", 3)
            || !newFile.is(q + size, "IDCH") || newFile.u32(q + size + 4) != uint32_t(size))
            continue;
        for (int pad = 0; pad <= 1; ++pad)
        {
            Replacement r;
            if (pad == 1 && (q <= 12 || newFile.data[q - 1] != 0))
                continue;
            if (!explains(oldFile, newFile, q, 8 + size, pad, r))
                continue;
            const char* found = faultWith(oldFile, newFile, r);
            if (found == nullptr)
                return;
            if (fault == nullptr)
                fault = found;
        }
    }
    check(false, fault != nullptr ? fault : "the file is not the old one with one ID3 chunk replaced or added");
}

// The record written through the tag manager; every field reads back as
// written.
TrackTagInfo fullRecord()
{
    static const uint8_t jpeg[] = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,
                                    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9 };
    TrackTagInfo r;
    r.title = "Night Drive";
    r.artist = "Artist";
    r.album = "Album";
    r.genre = "Deep House";
    r.year = "2024";
    r.bpm = "128";
    r.comment = "Comment";
    r.trackNumber = "7";
    r.key = "Abm";
    r.label = "Label";
    r.picture.replaceAll(jpeg, sizeof(jpeg));
    return r;
}

TagChangeFlags flagsOf(uint8_t control)
{
    using namespace TagChangeIndex;
    TagChangeFlags flags;
    const int byBit[8] = { title, artist, album, genre, year, bpm, comment, key };
    for (int bit = 0; bit < 8; ++bit)
        flags[byBit[bit]] = (control >> bit) & 1;
    flags[trackNumber] = ((control >> 0) ^ (control >> 1)) & 1;
    flags[label] = ((control >> 2) ^ (control >> 3)) & 1;
    flags[picture] = ((control >> 4) ^ (control >> 5)) & 1;
    return flags;
}


juce::MemoryBlock load(const juce::File& file)
{
    juce::MemoryBlock now;
    check(file.loadFileAsData(now) || now.getSize() == 0, "the file cannot be loaded");
    return now;
}

void run(const juce::MemoryBlock& content, bool aiff, uint8_t control)
{
    tagfuzz::currentFile = aiff ? "input.aif" : "input.wav";
    auto make = [aiff]() -> std::unique_ptr<AChunkTag> {
        if (aiff)
            return std::make_unique<AiffChunkTag>();
        return std::make_unique<WaveChunkTag>();
    };
    {
        juce::MemoryInputStream in(content, false);
        TagManager::clampFields(make()->read(in));
    }

    const auto file = folder().getChildFile(aiff ? "input.aif" : "input.wav");
    file.deleteFile();
    if (!file.replaceWithData(content.getData(), content.getSize()) && content.getSize() > 0)
        return;
    auto tagger = make();
    AChunkTag::ChunkPlan plan;
    bool planned = false;
    {
        juce::FileInputStream in(file);
        if (!in.openedOk())
            return;
        tagger->read(in);
        planned = tagger->planWrite(in, plan);
    }
    if (planned)
    {
        const bool ok = tagger->commit(file, plan, smallTag());
        juce::MemoryBlock written = load(file);
        if (!ok)
        {
            check(written == content, "a failed rewrite changed the file");
        }
        else
        {
            if (written.getSize() < 12 || containerSize(written, aiff) != uint32_t(written.getSize() - 8))
                __builtin_trap();
            juce::MemoryInputStream in(written, false);
            if (make()->read(in).title != "F")
                __builtin_trap();
            checkRewrite(content, written, aiff);
        }
    }

    // The whole write through the tag manager, from the old content.
    file.deleteFile();
    if (!file.replaceWithData(content.getData(), content.getSize()) && content.getSize() > 0)
        return;
    TagManager manager;
    const TrackTagInfo before = manager.getTag(file.getFullPathName());
    const bool readable = manager.getStatus() == TagManager::statusOk;
    const TrackTagInfo record = fullRecord();
    const TagChangeFlags flags = flagsOf(control);
    const bool ok = manager.writeTag(file.getFullPathName(), record, flags);
    const juce::MemoryBlock written = load(file);
    if (!ok)
    {
        check(written == content, "a failed write changed the file");
    }
    else
    {
        checkRewrite(content, written, aiff);
        const TrackTagInfo after = manager.getTag(file.getFullPathName());
        check(manager.getStatus() == TagManager::statusOk, "the written file does not read");
        if (readable)
            tagfuzz::checkFields(before, after, record, flags, true);
    }
    file.deleteFile();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const juce::MemoryBlock content(data, size);
    const uint8_t control = size > 0 ? data[size - 1] : 0;
    run(content, false, control);
    run(content, true, control);
    return 0;
}
