// CRC-32/MPEG-2 of the list files: known values and a comparison with an
// independent implementation (python3-crcmod) on random buffers.
#include <unistd.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <cstring>

#include "app/Crc32.h"

namespace
{
struct CrcCase
{
    const char* text;
    uint32_t start;
    uint32_t expected;
};

TEST(ComputeCrc32, KnownValues)
{
    const CrcCase cases[] = {
        { "123456789", 0xFFFFFFFFu, 0x0376E6E7u }, // CRC-32/MPEG-2 check value
        { "abc", 0xFFFFFFFFu, 0x9B73448Cu },
        { "abc", 0x00000000u, 0x2C17398Cu },
        { "\x01", 0x00000000u, 0x04C11DB7u }, // one table entry, no inversion
    };
    for (const auto& c : cases)
    {
        uint32_t result = 0xDEADBEEFu;
        ASSERT_TRUE(computeCrc32(&result, c.start, c.text, (int32_t) std::strlen(c.text))) << c.text;
        EXPECT_EQ(result, c.expected) << c.text << " from " << std::hex << c.start;
    }
}

TEST(ComputeCrc32, ContinuesFromThePreviousResult)
{
    const char* text = "123456789";
    uint32_t first = 0, whole = 0;
    ASSERT_TRUE(computeCrc32(&first, 0xFFFFFFFFu, text, 4));
    ASSERT_TRUE(computeCrc32(&whole, first, text + 4, 5));
    EXPECT_EQ(whole, 0x0376E6E7u);
}

TEST(ComputeCrc32, RefusesBadArgumentsAndLeavesResult)
{
    const uint8_t data[] = { 1, 2, 3 };
    uint32_t result = 0x12345678u;
    EXPECT_FALSE(computeCrc32(&result, 0xFFFFFFFFu, data, 0));
    EXPECT_FALSE(computeCrc32(&result, 0xFFFFFFFFu, data, -1));
    EXPECT_FALSE(computeCrc32(&result, 0xFFFFFFFFu, nullptr, 3));
    EXPECT_FALSE(computeCrc32(nullptr, 0xFFFFFFFFu, data, 3));
    EXPECT_EQ(result, 0x12345678u);
}

// The system's Python carries Debian's python3-crcmod; a python3 earlier on
// the PATH (a virtual environment) may not.
juce::String python = "/usr/bin/python3";

bool runPython(const juce::StringArray& args, juce::String& output)
{
    juce::ChildProcess child;
    juce::StringArray command { python };
    command.addArray(args);
    if (!child.start(command, juce::ChildProcess::wantStdOut))
        return false;
    output = child.readAllProcessOutput();
    return child.waitForProcessToFinish(60000) && child.getExitCode() == 0;
}

TEST(ComputeCrc32, MatchesCrcmodOnRandomBuffers)
{
    juce::String ignored;
    bool haveCrcmod = false;
    for (const char* candidate : { "/usr/bin/python3", "python3" })
    {
        python = candidate;
        if ((haveCrcmod = runPython({ "-c", "import crcmod.predefined" }, ignored)))
            break;
    }
    if (!haveCrcmod)
        GTEST_SKIP() << "python3-crcmod is not installed";

    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getNonexistentChildFile("ordane_crc32" + juce::String(static_cast<int>(::getpid())), "");
    ASSERT_TRUE(folder.createDirectory());

    juce::Random random(20261213);
    constexpr int bufferCount = 40;
    std::vector<uint32_t> starts, ours;
    for (int i = 0; i < bufferCount; ++i)
    {
        // Short buffers (one byte upwards) and longer ones; the first half
        // starts from 0xFFFFFFFF as the list writer does, the rest anywhere.
        const int length = i < 10 ? i + 1 : 1 + random.nextInt(70000);
        juce::MemoryBlock block((size_t) length);
        random.fillBitsRandomly(block.getData(), block.getSize());
        const uint32_t start = i < bufferCount / 2 ? 0xFFFFFFFFu : (uint32_t) random.nextInt();
        ASSERT_TRUE(folder.getChildFile(juce::String(i) + ".bin").replaceWithData(block.getData(), block.getSize()));

        uint32_t crc = 0;
        ASSERT_TRUE(computeCrc32(&crc, start, block.getData(), length));
        starts.push_back(start);
        ours.push_back(crc);
    }

    // crcmod's functions continue from a given register value, which with no
    // final inversion is exactly our start value.
    const char* script =
        "import sys, crcmod.predefined\n"
        "f = crcmod.predefined.mkCrcFun('crc-32-mpeg')\n"
        "folder = sys.argv[1]\n"
        "for i, start in enumerate(sys.argv[2:]):\n"
        "    data = open(folder + '/' + str(i) + '.bin', 'rb').read()\n"
        "    print('%08x' % f(data, int(start)))\n";
    juce::StringArray args { "-c", script, folder.getFullPathName() };
    for (auto s : starts)
        args.add(juce::String((juce::uint64) s));

    juce::String output;
    const bool ran = runPython(args, output);
    folder.deleteRecursively();
    ASSERT_TRUE(ran) << output;

    juce::StringArray lines;
    lines.addLines(output.trim());
    ASSERT_EQ(lines.size(), bufferCount) << output;
    for (int i = 0; i < bufferCount; ++i)
        EXPECT_EQ(ours[(size_t) i], (uint32_t) lines[i].getHexValue64()) << "buffer " << i;
}
} // namespace
