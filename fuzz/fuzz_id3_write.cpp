// The ID3 tag writer of ".mp3" and ".aac" files on arbitrary bytes. The
// first three bytes of an input choose a record and the fields to change;
// the rest is the content of an ".mp3" and of an ".aac" file. Each file is
// read through the tag manager, then written through it, and then:
//
// - after a reported success the file reads again and gives every changed
//   field as the reader is to give it (the record's field limits applied)
//   and every other field as before; outside the tag (the ID3v2 tag at the
//   start of an MP3 file, the tag at its position in an AAC file, header,
//   padding and whatever the tag size covers) every byte is the old one, and
//   the tag has not become shorter;
// - after a reported failure the file is byte for byte the old one;
// - either way nothing but the two files is left in the folder.
//
// A file the writer changed is written once more, with another change drawn
// from the same bytes, under the same checks: the writer's own output (new
// padding, kept damage, unsynchronised frames) is input too.
//
// Any violation aborts, so that the fuzzer keeps the input.
#include "fuzz/TagWriteFuzzSupport.h"
#include "track/Id3Utility.h"
#include "track/TagManager.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace
{
// A folder for the files of the run, removed at exit.
const juce::File& folder() { return tagfuzz::folder("ordane-fuzz-id3write-"); }
using tagfuzz::check;

juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}

// Texts for title, artist, album, comment and label: empty (a cleared
// field), plain, Latin-1 and beyond, characters outside the BMP, a 300
// character text that the reader cuts to 255, a text whose UTF-16 form
// holds 0xFF 0x00 pairs (for unsynchronised tags).
juce::String textVariant(int index)
{
    switch (index & 7)
    {
        case 0: return {};
        case 1: return "A";
        case 2: return utf8("Caf\xC3\xA9 \xC3\x9Cml\xC3\xA4ut");
        case 3: return utf8("\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x81\xAE\xE5\xA4\x9C");
        case 4: return utf8("\xF0\x9F\x8E\xB5 Beat \xF0\x9F\x98\x80");
        case 5: return juce::String::repeatedString(utf8("\xD0\x96"), 300);
        case 6: return juce::String::repeatedString("a", 254) + utf8("\xE2\x98\x83xyz");
        default: return utf8("\xC3\xBF\xC3\xBF y \xC3\xBF");
    }
}

// Written text and what the reader gives back for it.
struct Variant
{
    const char* written;
    const char* readBack;
};

// "(17)" is a genre reference the reader turns into the name.
const Variant genres[] = { { "Deep House", "Deep House" }, { "(17)", "Rock" }, { "", "" },
                           { "G\xC3\xA9nre \xE2\x99\xAB", "G\xC3\xA9nre \xE2\x99\xAB" } };
// The writer stores the integer digits ("0" for none); the reader cuts a
// BPM longer than 4 characters to 3.
const Variant bpms[] = { { "128", "128" }, { "128.7", "128" }, { "", "0" }, { "99999", "999" }, { "abc", "0" } };
const Variant years[] = { { "2024", "2024" }, { "19999", "1999" }, { "", "" } };
const Variant keys[] = { { "Abm", "Abm" }, { "F#min", "F#m" }, { "", "" } };
const Variant trackNumbers[] = { { "7/12", "7" }, { "3", "3" }, { "", "" } };

const uint8_t jpeg[] = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01,
                         0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xDB, 0xFF, 0x00, 0xFF, 0xD9 };
const uint8_t png[] = { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0,
                        0,    0,   0,   0,   0,    0,    0,    0,    0, 0, 0, 1,  2,   3,   4,   0,   0, 0,
                        0,    'I', 'E', 'N', 'D',  0xAE, 0x42, 0x60, 0x82 };
const uint8_t gif[] = { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0 };

// The record to write, the flags, and what each field is to read back as.
struct Change
{
    TrackTagInfo record;
    TagChangeFlags flags;
    TrackTagInfo expected; // the read-back value of every field the write stores
};

Change makeChange(const uint8_t* control)
{
    Change c;
    auto& r = c.record;
    auto& e = c.expected;
    const int textBase = control[2] & 7;
    r.title = textVariant(control[1] >> 5);
    r.artist = textVariant(textBase);
    r.album = textVariant(textBase + 1);
    r.comment = textVariant(textBase + 2);
    r.label = textVariant(textBase + 3);
    const auto& genre = genres[(control[2] >> 3) & 3];
    const int numbers = control[2] >> 5;
    const auto& bpm = bpms[numbers % 5];
    const auto& year = years[numbers % 3];
    const auto& key = keys[(numbers + 1) % 3];
    const auto& track = trackNumbers[(numbers + 2) % 3];
    r.genre = utf8(genre.written);
    r.bpm = bpm.written;
    r.year = year.written;
    r.key = key.written;
    r.trackNumber = track.written;
    switch ((control[1] >> 3) & 3)
    {
        case 1: r.picture.replaceAll(jpeg, sizeof(jpeg)); break;
        case 2: r.picture.replaceAll(png, sizeof(png)); break;
        case 3: r.picture.replaceAll(gif, sizeof(gif)); break;
        default: break;
    }

    e = TagManager::clampFields(r);
    e.genre = utf8(genre.readBack);
    e.bpm = bpm.readBack;
    e.year = year.readBack;
    e.key = key.readBack;
    e.trackNumber = track.readBack;

    const int byFirst[8] = { TagChangeIndex::title, TagChangeIndex::artist, TagChangeIndex::album,
                             TagChangeIndex::genre, TagChangeIndex::year,   TagChangeIndex::bpm,
                             TagChangeIndex::comment, TagChangeIndex::key };
    for (int bit = 0; bit < 8; ++bit)
        c.flags[byFirst[bit]] = (control[0] >> bit) & 1;
    c.flags[TagChangeIndex::trackNumber] = control[1] & 1;
    c.flags[TagChangeIndex::label] = (control[1] >> 1) & 1;
    c.flags[TagChangeIndex::picture] = (control[1] >> 2) & 1;
    return c;
}

const uint8_t* bytesOf(const juce::MemoryBlock& block)
{
    return static_cast<const uint8_t*>(block.getData());
}

bool startsWithId3(const juce::MemoryBlock& file, size_t at)
{
    return at + 3 <= file.getSize() && std::memcmp(bytesOf(file) + at, "ID3", 3) == 0;
}

// The length of the ID3v2 tag at the offset as the writer takes it: header
// and the declared size (read as the reader reads it), cut where the file
// ends; 0 when no "ID3" is there.
size_t tagLength(const juce::MemoryBlock& file, size_t at)
{
    if (!startsWithId3(file, at) || at + 10 > file.getSize())
        return 0;
    uint64_t size = 0;
    for (size_t i = 6; i < 10; ++i)
        size = size * 128 + bytesOf(file)[at + i];
    return static_cast<size_t>(std::min<uint64_t>(10 + size, file.getSize() - at));
}

// Where an AAC file's tag is: the start when an ID3v2.3 tag is there, else
// the first "ID3" 3 in the last 0x40001 bytes, else the end.
size_t aacTagOffset(const juce::MemoryBlock& file)
{
    const size_t size = file.getSize();
    const uint8_t marker[4] = { 'I', 'D', '3', 3 };
    if (size < 4)
        return size;
    if (std::memcmp(bytesOf(file), marker, 4) == 0)
        return 0;
    for (size_t i = size > 0x40001 ? size - 0x40001 : 0; i + 4 <= size; ++i)
        if (std::memcmp(bytesOf(file) + i, marker, 4) == 0)
            return i;
    return size;
}

bool sameRange(const juce::MemoryBlock& a, size_t aFrom, const juce::MemoryBlock& b, size_t bFrom, size_t length)
{
    return aFrom + length <= a.getSize() && bFrom + length <= b.getSize()
           && std::memcmp(bytesOf(a) + aFrom, bytesOf(b) + bFrom, length) == 0;
}

// Only the two input files are in the folder (temporary files are hidden).
void checkFolderHoldsOnlyInputs()
{
    const auto children = folder().findChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles,
                                                  false, "*", juce::File::FollowSymlinks::no);
    const auto all = folder().findChildFiles(juce::File::findFilesAndDirectories, false, "*",
                                             juce::File::FollowSymlinks::no);
    check(all.size() <= 2 && children.size() == all.size(), "a file other than the inputs is left in the folder");
}

// The picture of a written file after its cover pictures were removed: none,
// or one of the pictures the file held before (a kept back cover), found as
// stored or with unsynchronisation undone.
bool pictureFromOldFile(const juce::MemoryBlock& picture, const juce::MemoryBlock& old)
{
    if (picture.getSize() == 0)
        return true;
    auto contains = [&picture](const juce::MemoryBlock& in) {
        const auto* begin = bytesOf(in);
        const auto* end = begin + in.getSize();
        return std::search(begin, end, bytesOf(picture), bytesOf(picture) + picture.getSize()) != end;
    };
    return contains(old) || contains(Id3Utility().resynchronise(old.getData(), old.getSize()));
}

// Writes the change into the file, which holds content, and checks the
// outcome; the file's new content when the write succeeded and changed it.
std::optional<juce::MemoryBlock> writeAndCheck(const juce::File& file, const juce::MemoryBlock& content,
                                               const Change& change, bool aac)
{
    const juce::MemoryBlock& old = content;
    TagManager manager;
    const TrackTagInfo before = manager.getTag(file.getFullPathName());

    // An MP3 file with only an ID3v1 trailer gets a new tag that also holds
    // every field of the record that is not empty; the record's picture only
    // when a tag can hold it (the GIF is left out, not refused).
    const bool v2AtStart = content.getSize() >= 4 && startsWithId3(content, 0) && bytesOf(content)[3] >= 2
                           && bytesOf(content)[3] <= 4;
    const bool trailer = content.getSize() >= 128 && std::memcmp(bytesOf(content) + content.getSize() - 128, "TAG", 3) == 0;
    const bool onlyTrailer = !aac && !v2AtStart && trailer;
    TagChangeFlags stored = change.flags;
    if (onlyTrailer)
    {
        const auto& r = change.record;
        const std::pair<int, const juce::String*> texts[] = {
            { TagChangeIndex::title, &r.title },     { TagChangeIndex::artist, &r.artist },
            { TagChangeIndex::album, &r.album },     { TagChangeIndex::genre, &r.genre },
            { TagChangeIndex::trackNumber, &r.trackNumber }, { TagChangeIndex::year, &r.year },
            { TagChangeIndex::comment, &r.comment }, { TagChangeIndex::key, &r.key },
            { TagChangeIndex::bpm, &r.bpm },
        };
        for (const auto& [index, text] : texts)
            if (text->isNotEmpty())
                stored[index] = 1;
        if (r.picture.getSize() > 0 && r.picture != juce::MemoryBlock(gif, sizeof(gif)))
            stored[TagChangeIndex::picture] = 1;
    }
    const bool refused = stored[TagChangeIndex::picture] != 0 && change.record.picture == juce::MemoryBlock(gif, sizeof(gif));

    const bool ok = manager.writeTag(file.getFullPathName(), change.record, change.flags);
    checkFolderHoldsOnlyInputs();
    juce::MemoryBlock now;
    check(file.loadFileAsData(now) || now.getSize() == 0, "the written file cannot be loaded");
    if (!ok)
    {
        check(now == old, "a failed write changed the file");
        return std::nullopt;
    }
    check(!refused, "a picture that is neither JPEG nor PNG was reported written");
    if (now == old)
        return std::nullopt;

    // The byte ranges: the tag at the offset, before and after.
    const size_t offset = aac ? aacTagOffset(old) : 0;
    const size_t oldLength = tagLength(old, offset);
    check(startsWithId3(now, offset), "no ID3 tag where the tag was written");
    const size_t newLength = tagLength(now, offset);
    check(newLength >= 10 && offset + newLength <= now.getSize(), "the written tag's size runs past the file");
    {
        uint64_t declared = 0;
        for (size_t i = 6; i < 10; ++i)
            declared = declared * 128 + bytesOf(now)[offset + i];
        check(declared + 10 == newLength, "the written tag's size runs past the file");
    }
    check(newLength >= oldLength, "the tag became shorter");
    check(sameRange(old, 0, now, 0, offset), "bytes before the tag changed");
    check(now.getSize() - offset - newLength == old.getSize() - offset - oldLength,
          "the bytes after the tag changed in length");
    check(sameRange(old, offset + oldLength, now, offset + newLength, old.getSize() - offset - oldLength),
          "bytes after the tag changed");
    if (oldLength > 0)
        check(sameRange(old, offset, now, offset, 6), "the tag header's version or flags changed");

    const TrackTagInfo after = manager.getTag(file.getFullPathName());
    check(manager.getStatus() == TagManager::statusOk, "the written file does not read");

    const auto& e = change.expected;
    const std::pair<int, juce::String TrackTagInfo::*> fields[] = {
        { TagChangeIndex::title, &TrackTagInfo::title },     { TagChangeIndex::artist, &TrackTagInfo::artist },
        { TagChangeIndex::album, &TrackTagInfo::album },     { TagChangeIndex::genre, &TrackTagInfo::genre },
        { TagChangeIndex::year, &TrackTagInfo::year },       { TagChangeIndex::bpm, &TrackTagInfo::bpm },
        { TagChangeIndex::comment, &TrackTagInfo::comment }, { TagChangeIndex::trackNumber, &TrackTagInfo::trackNumber },
        { TagChangeIndex::key, &TrackTagInfo::key },         { TagChangeIndex::label, &TrackTagInfo::label },
    };
    for (const auto& [index, member] : fields)
    {
        if (stored[index] != 0)
        {
            if (after.*member != e.*member)
            {
                std::fprintf(stderr, "field %d: wrote \"%s\", expected \"%s\", read \"%s\"\n", index,
                             (change.record.*member).toRawUTF8(), (e.*member).toRawUTF8(), (after.*member).toRawUTF8());
                check(false, "a written field does not read back");
            }
        }
        else if (!onlyTrailer && after.*member != before.*member)
        {
            std::fprintf(stderr, "field %d: was \"%s\", read \"%s\"\n", index, (before.*member).toRawUTF8(),
                         (after.*member).toRawUTF8());
            check(false, "a field that was not written changed");
        }
    }
    if (stored[TagChangeIndex::picture] != 0)
    {
        if (change.record.picture.getSize() > 0)
            check(after.picture == change.record.picture, "the written picture does not read back");
        else
            check(pictureFromOldFile(after.picture, old), "a removed picture reads back as a new one");
    }
    else if (!onlyTrailer)
    {
        check(after.picture == before.picture, "the picture changed without being written");
    }
    return now;
}

// The content written as the file, then the change, then (on what the writer
// made of it) a second change.
void run(const juce::MemoryBlock& content, const Change& change, const Change& second, bool aac)
{
    const auto file = folder().getChildFile(aac ? "input.aac" : "input.mp3");
    tagfuzz::currentFile = aac ? "input.aac" : "input.mp3";
    file.deleteFile();
    if (!file.replaceWithData(content.getData(), content.getSize()) && content.getSize() > 0)
        return;
    juce::MemoryBlock old;
    if (!file.loadFileAsData(old) || old != content)
        return;
    if (const auto written = writeAndCheck(file, old, change, aac))
        writeAndCheck(file, *written, second, aac);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const Change change = makeChange(data);
    // The second change: the control bytes turned, so that other fields
    // change, other texts are written and the picture changes its state.
    const uint8_t turned[3] = { data[1], static_cast<uint8_t>(data[2] ^ 0x5A), data[0] };
    const Change second = makeChange(turned);
    const juce::MemoryBlock content(data + 3, size - 3);
    run(content, change, second, false);
    run(content, change, second, true);
    return 0;
}
