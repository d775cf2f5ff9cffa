// Feeds arbitrary bytes to the memo file parser as the reader would see a
// whole memo file. Beyond not crashing or reading out of bounds, what was
// read must write out as a file that reads back to the same bytes.
#include "track/MemoFile.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemoFile file;
    file.readFromFileBytes(data, size);

    // The members that carry structures must parse when they were taken.
    if (auto* beat = file.getBeatPointInfo())
    {
        BeatPointBpmArray grid;
        if (beat->getSize() != 0 && !beat->deserializeInto(grid))
            __builtin_trap();
    }
    if (auto* vbr = file.getMp3VbrFrameInfo())
    {
        Mp3VbrFrameBlockArray index;
        if (vbr->getSize() != 0 && !vbr->deserializeInto(index))
            __builtin_trap();
    }
    if (auto* bands = file.getWaveformBandInfo())
    {
        if (auto* wave = file.getWaveformInfo())
        {
            std::unique_ptr<WaveformBuffer> buffer;
            if (wave->createWaveformBuffer(buffer))
                bands->fillWaveformBuffer(*buffer);
        }
    }

    std::vector<uint8_t> first;
    if (!file.serializeFile(first))
        __builtin_trap();

    MemoFile again;
    if (!again.readFromFileBytes(first.data(), first.size()))
        __builtin_trap();
    std::vector<uint8_t> second;
    if (!again.serializeFile(second) || second != first)
        __builtin_trap();
    return 0;
}
