// The MP4 tag reader and writer on arbitrary bytes. Each input is read as an
// ".m4a" file: the top-level walk, the movie atom tree and the metadata items
// (Serato items included). Only the tag error may come out of the reader.
// When the input reads, it is also written to a temporary ".m4a" file and
// tagged through the tag manager, once with a short and once with a long
// title (in place and by a whole-file rewrite that moves chunk offsets), then
// read back; the writer must never throw, read outside its buffers, or leave
// the file unreadable after reporting success.
#include "track/Mp4Tag.h"
#include "track/TagManager.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace
{
// One scratch file per process (parallel fuzzing jobs each have their own).
juce::File scratchFile()
{
    static const juce::File file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                       .getNonexistentChildFile("fuzz-mp4-" + juce::String(::getpid()) + "-",
                                                                ".m4a", false);
    return file;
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
        if (manager.writeTag(file.getFullPathName(), record, flags))
        {
            juce::FileInputStream in(file);
            Mp4Tag tag;
            // A file the writer reported as written must read again.
            const TrackTagInfo back = tag.read(in);
            if (flags[0] != 0 && back.title != record.title)
                std::abort();
        }
    }
    file.deleteFile();
    return 0;
}
