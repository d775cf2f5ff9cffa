// Feeds arbitrary bytes to the compressed-audio decoder as a whole file:
// opening, the length scan and reads at a few positions must never crash,
// hang or read out of bounds, whatever the container claims.
#include "platform/FfmpegAudioDecoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    juce::MemoryInputStream stream(data, size, false);
    ordane::platform::FfmpegAudioDecoder decoder(stream);
    if (!decoder.isOpen()) return 0;

    const int channels = decoder.getNumChannels();
    if (channels < 1 || channels > 2) __builtin_trap();
    const int64_t length = decoder.getLengthInSamples();
    if (length < 0) __builtin_trap();

    std::vector<int16_t> buffer(static_cast<size_t>(1024 * channels));
    decoder.read(buffer.data(), 0, 1024);
    if (length > 0)
    {
        decoder.read(buffer.data(), length / 2, 1024);
        decoder.read(buffer.data(), length - 1, 1024);
    }
    return 0;
}
