// The WAV and AIFF tag chunks on arbitrary bytes: each input is the content
// of a ".wav" and of an ".aif" file. It goes through the chunk walk and the
// tag reader (from memory and from the file), then through the write: the
// plan of what to replace and, when the file is accepted, the rewrite with a
// small tag. A rewritten file must have a container size that covers it and
// must give the new title back.
#include "track/AiffChunkTag.h"
#include "track/TagManager.h"
#include "track/WaveChunkTag.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace
{
// A folder for the files of the run, removed at exit.
struct Folder
{
    Folder()
        : dir(juce::File::getSpecialLocation(juce::File::tempDirectory)
                  .getNonexistentChildFile("ordane-fuzz-chunk-", "", false))
    {
        dir.createDirectory();
    }
    ~Folder() { dir.deleteRecursively(); }
    juce::File dir;
};

const juce::File& folder()
{
    static const Folder folder;
    return folder.dir;
}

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

void run(const juce::MemoryBlock& content, bool aiff)
{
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
    if (planned && tagger->commit(file, plan, smallTag()))
    {
        juce::MemoryBlock written;
        file.loadFileAsData(written);
        if (written.getSize() < 12 || containerSize(written, aiff) != uint32_t(written.getSize() - 8))
            __builtin_trap();
        juce::MemoryInputStream in(written, false);
        if (make()->read(in).title != "F")
            __builtin_trap();
    }
    file.deleteFile();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const juce::MemoryBlock content(data, size);
    run(content, false);
    run(content, true);
    return 0;
}
