// The memo reader against a file whose reads fail part-way. This program
// puts its own read() in front of the C library's, failing the reads of one
// chosen descriptor once a given number of bytes has been served from it.
#include "track/MemoFileReader.h"
#include "track/MemoFileWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

namespace
{
std::atomic<int> failingDescriptor { -1 };
std::atomic<long> servedBytes { 0 };
std::atomic<long> failAfterBytes { 0 };
} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    using ReadFn = ssize_t (*)(int, void*, size_t);
    static const auto realRead = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    if (fd != failingDescriptor.load())
        return realRead(fd, buffer, count);
    if (servedBytes.load() >= failAfterBytes.load())
    {
        errno = EIO;
        return -1;
    }
    const ssize_t got = realRead(fd, buffer, count);
    if (got > 0)
        servedBytes += got;
    return got;
}

namespace
{
// The descriptor this process has open on the file (the newest one).
int descriptorOf(const juce::File& file)
{
    int found = -1;
    for (int fd = 3; fd < 4096; ++fd)
    {
        char link[64];
        char target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (file.getFullPathName() == juce::String::fromUTF8(target))
            found = fd;
    }
    return found;
}

class MemoReadErrors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("ordane_memo_read_errors" + juce::String(static_cast<int>(::getpid())), "",
                                            false);
        ASSERT_TRUE(root.createDirectory().wasOk());
    }
    void TearDown() override
    {
        failingDescriptor = -1;
        root.deleteRecursively();
    }
    juce::File root;
};
} // namespace

// A memo file with a cue, a waveform, band levels and album art, read with
// reads failing after `failAfter` bytes: only a file read to its end counts
// as a memo file; anything less leaves every member at its default, so that
// a caller who changes a cue and writes the memo back cannot drop the rest.
TEST_F(MemoReadErrors, AFileThatCannotBeReadToItsEndIsNoMemoFile)
{
    const juce::File memoPath = getMemoFilePath(root.getChildFile("Song.mp3"));
    MemoFileWriter writer;
    writer.createDefaultChunks();
    writer.getCuePointInfo()->setValue(1350);
    const std::vector<uint8_t> wave(1024, 7), bands(3072, 9), picture(3000, 0xAB);
    writer.getWaveformInfo()->setData(wave.data(), wave.size());
    writer.getWaveformBandInfo()->setData(bands.data(), bands.size());
    writer.getAlbumArtInfo()->setData(picture.data(), picture.size());
    ASSERT_TRUE(writer.prepare(const_cast<juce::File*>(&memoPath)));
    writer.process();
    ASSERT_TRUE(writer.wasWritten());
    const long size = static_cast<long>(memoPath.getSize());
    ASSERT_GT(size, 4096);

    const struct
    {
        long failAfter;
        bool isMemo;
    } cases[] = { { 1L << 40, true }, { 4096, false }, { 8, false },
                  { size - (size - 8) % 1024, false } }; // the last read, which would reach the end, fails
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.failAfter);
        MemoFileReader reader;
        MemoFileReaderParam param { memoPath, 1024 };
        ASSERT_TRUE(reader.prepare(&param));
        servedBytes = 0;
        failAfterBytes = c.failAfter;
        failingDescriptor = descriptorOf(memoPath);
        ASSERT_GE(failingDescriptor.load(), 0);
        reader.process();
        failingDescriptor = -1;

        EXPECT_EQ(reader.isMemo(), c.isMemo);
        EXPECT_EQ(reader.getCuePointInfo()->isSet(), c.isMemo);
        ASSERT_NE(reader.getAlbumArtInfo(), nullptr);
        EXPECT_EQ(reader.getAlbumArtInfo()->getSize(), c.isMemo ? picture.size() : 0u);
        ASSERT_NE(reader.getWaveformBandInfo(), nullptr);
        EXPECT_EQ(reader.getWaveformBandInfo()->getSize(), c.isMemo ? bands.size() : 0u);
    }
}

// A read that is asked to stop before the file's end is no memo file either:
// the members stay at their defaults rather than hold the part read so far.
TEST_F(MemoReadErrors, AStoppedReadIsNoMemoFile)
{
    const juce::File memoPath = getMemoFilePath(root.getChildFile("Song.mp3"));
    MemoFileWriter writer;
    writer.createDefaultChunks();
    writer.getCuePointInfo()->setValue(1350);
    const std::vector<uint8_t> picture(5000, 0xAB);
    writer.getAlbumArtInfo()->setData(picture.data(), picture.size());
    ASSERT_TRUE(writer.prepare(const_cast<juce::File*>(&memoPath)));
    writer.process();
    ASSERT_TRUE(writer.wasWritten());

    for (const bool stopped : { false, true })
    {
        SCOPED_TRACE(stopped);
        MemoFileReader reader;
        MemoFileReaderParam param { memoPath, 1024 };
        ASSERT_TRUE(reader.prepare(&param));
        if (stopped)
            reader.signalThreadShouldExit(); // what stop() sets for a running job
        reader.process();

        EXPECT_EQ(reader.isMemo(), !stopped);
        EXPECT_EQ(reader.getCuePointInfo()->isSet(), !stopped);
        ASSERT_NE(reader.getAlbumArtInfo(), nullptr);
        EXPECT_EQ(reader.getAlbumArtInfo()->getSize(), stopped ? 0u : picture.size());
    }
}
