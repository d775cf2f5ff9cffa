// The MP4 tag reader and writer on arbitrary bytes. Each input is read as an
// ".m4a" file: the top-level walk, the movie atom tree and the metadata items
// (Serato items included). Only the tag error may come out of the reader.
// When the input reads, it is also written to a temporary ".m4a" file and
// tagged through the tag manager, once with a short and once with a long
// title (in place and by a whole-file rewrite that moves chunk offsets), then
// read back; the writer must never throw, read outside its buffers, or leave
// the file unreadable after reporting success.
//
// The audio must come through a write unchanged. With a small parser of its
// own (the writer's code is not used to check the writer), the target checks
// after a reported success that
//
// - the file is the old one with only the first top-level movie atom
//   replaced: every byte in front of it and every byte behind it is the old
//   one, and a "moov" atom of the new size is where the old one was;
// - every track keeps as many chunk-offset entries as before, and the bytes
//   of every chunk (its length from "stsc" and "stsz" where they parse, else
//   up to the next chunk offset of any track or the end of the top-level atom
//   that holds it) are the old ones at the new offset; a chunk behind the
//   movie atom has moved by exactly the change of the file's length, one in
//   front of it not at all;
// - every flagged field reads back as written and every other one as before.
//
// After a reported failure the file is byte for byte the old one.
#include "fuzz/TagWriteFuzzSupport.h"
#include "track/Mp4Tag.h"
#include "track/TagManager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <unistd.h>

namespace
{
// One scratch file per process (parallel fuzzing jobs each have their own).
// TMPDIR, when set, names the folder it goes in (a memory file system makes
// the writer's flushes cheap).
juce::File scratchFile()
{
    static const juce::File file = [] {
        juce::File base = juce::File::getSpecialLocation(juce::File::tempDirectory);
        if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && juce::File(tmp).isDirectory())
            base = juce::File(tmp);
        return base.getNonexistentChildFile("fuzz-mp4-" + juce::String(::getpid()) + "-", ".m4a", false);
    }();
    return file;
}

using tagfuzz::check;

// The bytes of a file and big-endian reads within them.
struct Bytes
{
    const uint8_t* data;
    uint64_t size;

    bool has(uint64_t at, uint64_t length) const { return at <= size && length <= size - at; }
    uint32_t u32(uint64_t at) const
    {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
    }
    uint64_t u64(uint64_t at) const { return uint64_t(u32(at)) << 32 | u32(at + 4); }
    bool named(uint64_t at, const char* name) const { return has(at, 4) && std::memcmp(data + at, name, 4) == 0; }
};

Bytes bytesOf(const juce::MemoryBlock& block)
{
    return { static_cast<const uint8_t*>(block.getData()), block.getSize() };
}

// An atom: where it starts, its whole length and where its body starts.
struct Box
{
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t body = 0;
    char name[5] = {};
};

// The atoms between from and to, in order; the walk stops at the first one
// whose size is malformed or runs past to (a size of 0 runs to the end, a
// size of 1 is followed by a 64-bit size).
std::vector<Box> boxes(const Bytes& b, uint64_t from, uint64_t to)
{
    std::vector<Box> list;
    uint64_t pos = from;
    while (pos + 8 <= to)
    {
        Box box;
        box.start = pos;
        uint64_t length = b.u32(pos);
        box.body = pos + 8;
        if (length == 1)
        {
            if (pos + 16 > to)
                break;
            length = b.u64(pos + 8);
            box.body = pos + 16;
        }
        else if (length == 0)
        {
            length = to - pos;
        }
        if (length < box.body - pos || length > to - pos)
            break;
        box.length = length;
        std::memcpy(box.name, b.data + pos + 4, 4);
        list.push_back(box);
        pos += length;
    }
    return list;
}

const Box* firstNamed(const std::vector<Box>& list, const char* name)
{
    for (const auto& box : list)
        if (std::memcmp(box.name, name, 4) == 0)
            return &box;
    return nullptr;
}

// The first atom of that name among the children of parent.
std::optional<Box> childOf(const Bytes& b, const Box& parent, const char* name)
{
    const auto list = boxes(b, parent.body, parent.start + parent.length);
    if (const Box* box = firstNamed(list, name))
        return *box;
    return std::nullopt;
}

// One chunk-offset table of a track and the chunk lengths its sample
// tables give (empty when they do not parse).
struct OffsetTable
{
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> lengths;
};

// The chunk lengths from "stsc" and "stsz"; empty when either is missing or
// malformed, or they do not cover every chunk.
std::vector<uint64_t> chunkLengths(const Bytes& b, const Box& stbl, size_t chunks)
{
    const auto stsc = childOf(b, stbl, "stsc");
    const auto stsz = childOf(b, stbl, "stsz");
    if (!stsc || !stsz)
        return {};
    const uint64_t stscEnd = stsc->start + stsc->length;
    const uint64_t stszEnd = stsz->start + stsz->length;
    if (stsc->body + 8 > stscEnd || stsz->body + 12 > stszEnd)
        return {};
    const uint64_t runs = b.u32(stsc->body + 4);
    if ((stscEnd - stsc->body - 8) / 12 < runs)
        return {};
    const uint64_t sampleSize = b.u32(stsz->body + 4);
    const uint64_t samples = b.u32(stsz->body + 8);
    if (sampleSize == 0 && (stszEnd - stsz->body - 12) / 4 < samples)
        return {};

    std::vector<uint64_t> lengths;
    uint64_t sample = 0;
    for (uint64_t run = 0; run < runs && lengths.size() < chunks; ++run)
    {
        const uint64_t at = stsc->body + 8 + run * 12;
        const uint64_t first = b.u32(at);
        const uint64_t perChunk = b.u32(at + 4);
        const uint64_t next = run + 1 < runs ? b.u32(at + 12) : uint64_t(chunks) + 1;
        if (first != lengths.size() + 1 || next <= first)
            return {};
        for (uint64_t chunk = first; chunk < next && lengths.size() < chunks; ++chunk)
        {
            if (samples - sample < perChunk)
                return {};
            uint64_t length = 0;
            if (sampleSize != 0)
                length = sampleSize * perChunk;
            else
                for (uint64_t i = 0; i < perChunk; ++i)
                    length += b.u32(stsz->body + 12 + (sample + i) * 4);
            sample += perChunk;
            lengths.push_back(length);
        }
    }
    if (lengths.size() != chunks)
        return {};
    return lengths;
}

// Every "stco" and "co64" table in the sample table of each track of the
// movie atom, in order.
std::vector<OffsetTable> offsetTables(const Bytes& b, const Box& moov)
{
    std::vector<OffsetTable> tables;
    for (const auto& trak : boxes(b, moov.body, moov.start + moov.length))
    {
        if (std::memcmp(trak.name, "trak", 4) != 0)
            continue;
        std::optional<Box> at = trak;
        for (const char* name : { "mdia", "minf", "stbl" })
            if (at)
                at = childOf(b, *at, name);
        if (!at)
            continue;
        const Box stbl = *at;
        for (const auto& table : boxes(b, stbl.body, stbl.start + stbl.length))
        {
            const bool wide = std::memcmp(table.name, "co64", 4) == 0;
            if (!wide && std::memcmp(table.name, "stco", 4) != 0)
                continue;
            OffsetTable t;
            const uint64_t end = table.start + table.length;
            const uint64_t entry = wide ? 8 : 4;
            if (table.body + 8 <= end)
            {
                const uint64_t count = std::min<uint64_t>(b.u32(table.body + 4), (end - table.body - 8) / entry);
                for (uint64_t i = 0; i < count; ++i)
                {
                    const uint64_t pos = table.body + 8 + i * entry;
                    t.offsets.push_back(wide ? b.u64(pos) : b.u32(pos));
                }
            }
            t.lengths = chunkLengths(b, stbl, t.offsets.size());
            tables.push_back(std::move(t));
        }
    }
    return tables;
}

// A file cut into its first top-level movie atom and the rest.
struct Layout
{
    std::vector<Box> top;
    std::optional<Box> moov;
};

Layout layoutOf(const Bytes& b)
{
    Layout layout;
    layout.top = boxes(b, 0, b.size);
    if (const Box* moov = firstNamed(layout.top, "moov"))
        layout.moov = *moov;
    return layout;
}

// The chunks of the old file keep their bytes in the new one, where the new
// chunk-offset tables say they are.
void checkChunks(const Bytes& oldFile, const Layout& oldLayout, const Bytes& newFile, const Layout& newLayout)
{
    const Box& oldMoov = *oldLayout.moov;
    const Box& newMoov = *newLayout.moov;
    const auto oldTables = offsetTables(oldFile, oldMoov);
    const auto newTables = offsetTables(newFile, newMoov);
    check(oldTables.size() == newTables.size(), "the number of chunk-offset tables changed");

    std::vector<uint64_t> allOffsets;
    for (const auto& t : oldTables)
        allOffsets.insert(allOffsets.end(), t.offsets.begin(), t.offsets.end());
    std::sort(allOffsets.begin(), allOffsets.end());

    const uint64_t moovEnd = oldMoov.start + oldMoov.length;
    const int64_t delta = int64_t(newFile.size) - int64_t(oldFile.size);
    for (size_t t = 0; t < oldTables.size(); ++t)
    {
        const auto& oldTable = oldTables[t];
        const auto& newTable = newTables[t];
        check(oldTable.offsets.size() == newTable.offsets.size(), "a chunk-offset table changed its length");
        for (size_t i = 0; i < oldTable.offsets.size(); ++i)
        {
            const uint64_t at = oldTable.offsets[i];
            if (at >= oldFile.size)
                continue;
            uint64_t length = 0;
            if (!oldTable.lengths.empty())
            {
                length = oldTable.lengths[i];
            }
            else
            {
                // Up to the next chunk of any track, or the end of the
                // top-level atom that holds the chunk.
                uint64_t limit = oldFile.size;
                const auto next = std::upper_bound(allOffsets.begin(), allOffsets.end(), at);
                if (next != allOffsets.end())
                    limit = std::min(limit, *next);
                for (const auto& box : oldLayout.top)
                    if (box.start <= at && at < box.start + box.length)
                        limit = std::min(limit, box.start + box.length);
                length = limit - at;
            }
            length = std::min(length, oldFile.size - at);
            // A chunk that lies in the old movie atom is no media data the
            // writer could keep.
            if (at < moovEnd && at + length > oldMoov.start)
                continue;
            const uint64_t moved = at >= moovEnd ? uint64_t(int64_t(at) + delta) : at;
            if (newTable.offsets[i] != moved)
            {
                std::fprintf(stderr, "table %zu chunk %zu: offset %llu, now %llu, expected %llu\n", t, i,
                             (unsigned long long) at, (unsigned long long) newTable.offsets[i],
                             (unsigned long long) moved);
                check(false, "a chunk offset did not move with its chunk");
            }
            check(newFile.has(moved, length) && std::memcmp(oldFile.data + at, newFile.data + moved, length) == 0,
                  "the bytes of a chunk changed");
        }
    }
}

// Only the first top-level movie atom differs, and it is a movie atom of its
// new length in the same place.
void checkLayout(const Bytes& oldFile, const Layout& oldLayout, const Bytes& newFile, const Layout& newLayout)
{
    check(oldLayout.moov.has_value(), "a file without a movie atom was written");
    const Box& oldMoov = *oldLayout.moov;
    check(newLayout.moov.has_value() && newLayout.moov->start == oldMoov.start,
          "the movie atom is not where it was");
    const Box& newMoov = *newLayout.moov;
    const uint64_t oldAfter = oldFile.size - oldMoov.start - oldMoov.length;
    check(newFile.size == newMoov.start + newMoov.length + oldAfter, "the bytes behind the movie atom changed length");
    check(std::memcmp(oldFile.data, newFile.data, oldMoov.start) == 0, "bytes in front of the movie atom changed");
    check(std::memcmp(oldFile.data + oldMoov.start + oldMoov.length, newFile.data + newMoov.start + newMoov.length,
                      oldAfter)
              == 0,
          "bytes behind the movie atom changed");
    check(oldMoov.body == oldMoov.start + 8 && newMoov.body == newMoov.start + 8,
          "the movie atom took a 64-bit size");
}

std::optional<TrackTagInfo> readTags(const juce::MemoryBlock& content)
{
    juce::MemoryInputStream in(content, false);
    Mp4Tag tag;
    try
    {
        return tag.read(in);
    }
    catch (const Mp4TagError&)
    {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    juce::MemoryBlock content(data, size);
    bool parsed = false;
    {
        juce::MemoryInputStream in(content, false);
        Mp4Tag tag;
        try
        {
            TagManager::clampFields(tag.read(in));
            parsed = true;
        }
        catch (const Mp4TagError&)
        {
        }
    }
    if (!parsed || size == 0)
        return 0;
    const auto before = readTags(content);
    if (!before)
        return 0;

    const juce::File file = scratchFile();
    TagManager manager;
    for (int round = 0; round < 2; ++round)
    {
        if (!file.replaceWithData(content.getData(), content.getSize()))
            break;
        TrackTagInfo record;
        record.title = juce::String::repeatedString("t", round == 0 ? 3 : 3000);
        record.genre = (data[0] & 1) != 0 ? "Rock" : "Not A Listed Genre";
        record.trackNumber = "7";
        record.bpm = "128";
        static const uint8_t png[] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0 };
        record.picture.replaceAll(png, sizeof(png));
        TagChangeFlags flags;
        for (int i : { 0, 3, 5, 7, 14 })
            flags[i] = ((data[0] >> (i % 8)) & 1) != 0 || round == 1;
        const bool ok = manager.writeTag(file.getFullPathName(), record, flags);
        juce::MemoryBlock now;
        check(file.loadFileAsData(now) || now.getSize() == 0, "the written file cannot be loaded");
        if (!ok)
        {
            check(now == content, "a failed write changed the file");
            continue;
        }
        {
            juce::FileInputStream in(file);
            Mp4Tag tag;
            // A file the writer reported as written must read again.
            const TrackTagInfo back = tag.read(in);
            if (flags[0] != 0 && back.title != record.title)
                std::abort();
        }
        bool anyFlag = false;
        for (int i : { 0, 3, 5, 7, 14 })
            anyFlag = anyFlag || flags[i] != 0;
        if (!anyFlag)
        {
            check(now == content, "a write without a flagged field changed the file");
            continue;
        }
        const Bytes oldFile = bytesOf(content);
        const Bytes newFile = bytesOf(now);
        const Layout oldLayout = layoutOf(oldFile);
        const Layout newLayout = layoutOf(newFile);
        checkLayout(oldFile, oldLayout, newFile, newLayout);
        checkChunks(oldFile, oldLayout, newFile, newLayout);
        const auto after = readTags(now);
        check(after.has_value(), "the written file does not read");
        tagfuzz::checkFields(*before, *after, record, flags, false);
    }
    file.deleteFile();
    return 0;
}
