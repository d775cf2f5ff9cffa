// The memo reader and writer jobs: files on disk, their threads and change
// messages, carrying chunks over, and writes that fail.
#include <fcntl.h>
#include <unistd.h>
#include "track/MemoFileReader.h"
#include "track/MemoFileWriter.h"
#include "TagFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace
{
using namespace memotest;

Bytes fileBytes(const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData(block);
    const auto* p = static_cast<const uint8_t*>(block.getData());
    return Bytes(p, p + block.getSize());
}

void writeBytes(const juce::File& f, const Bytes& bytes)
{
    ASSERT_TRUE(f.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE(f.replaceWithData(bytes.data(), bytes.size()));
}

Bytes payloadOf(const Chunk* chunk)
{
    if (chunk == nullptr || chunk->getSize() == 0)
        return {};
    return Bytes(chunk->getData(), chunk->getData() + chunk->getSize());
}

void expectSameMemo(const MemoFile& a, const MemoFile& b)
{
    for (int slot = 0; slot < MemoFile::numSlots; ++slot)
    {
        SCOPED_TRACE(memo::tagToString(MemoFile::tagForSlot(slot)).toStdString());
        ASSERT_EQ(a.getChunk(slot) == nullptr, b.getChunk(slot) == nullptr);
        EXPECT_EQ(payloadOf(a.getChunk(slot)), payloadOf(b.getChunk(slot)));
    }
    EXPECT_EQ(a.getUnknownChunks(), b.getUnknownChunks());
}

// Counts change messages and notes whether each came on the message thread.
struct JobListener : juce::ChangeListener
{
    void changeListenerCallback(juce::ChangeBroadcaster*) override
    {
        ++calls;
        onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
    }

    int calls = 0;
    bool onMessageThread = true;
};

// Waits for a started job, then lets its change message arrive.
void finish(AsyncProcessor& job, JobListener& listener)
{
    job.waitUntilDone();
    for (int i = 0; i < 1000 && listener.calls == 0; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
}

// Records the thread that runs the work.
template <typename Job>
struct Recording : Job
{
    using Job::Job;
    ~Recording() override { this->stop(); }
    void process() override
    {
        worker = juce::Thread::getCurrentThreadId();
        Job::process();
    }
    std::atomic<juce::Thread::ThreadID> worker { nullptr };
};

class MemoJobs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getNonexistentChildFile("ordane_memo_jobs" + juce::String(static_cast<int>(::getpid())), "", false);
        ASSERT_TRUE(root.createDirectory().wasOk());
    }

    void TearDown() override { root.deleteRecursively(); }

    bool write(MemoFileWriter& writer, juce::File path)
    {
        JobListener listener;
        writer.addChangeListener(&listener);
        const bool started = writer.start(&path);
        if (started)
            finish(writer, listener);
        writer.removeChangeListener(&listener);
        EXPECT_EQ(listener.calls, started ? 1 : 0);
        EXPECT_TRUE(listener.onMessageThread);
        return started && writer.wasWritten();
    }

    bool read(MemoFileReader& reader, juce::File path, int bufferSize = 1024)
    {
        JobListener listener;
        reader.addChangeListener(&listener);
        MemoFileReaderParam param { path, bufferSize };
        const bool started = reader.start(&param);
        if (started)
            finish(reader, listener);
        reader.removeChangeListener(&listener);
        EXPECT_EQ(listener.calls, started ? 1 : 0);
        EXPECT_TRUE(listener.onMessageThread);
        return started;
    }

    juce::File root;
};
} // namespace

TEST_F(MemoJobs, WriterCreatesTheHiddenFolderAndWritesOnItsOwnThread)
{
    const juce::File audio = root.getChildFile("Song.mp3");
    juce::File memoPath = getMemoFilePath(audio);
    ASSERT_FALSE(memoPath.getParentDirectory().exists());

    Recording<MemoFileWriter> writer;
    CuePointInfo cue;
    cue.setValue(1350);
    writer.setCuePointInfo(&cue);

    JobListener listener;
    writer.addChangeListener(&listener);
    ASSERT_TRUE(writer.start(&memoPath));
    finish(writer, listener);
    writer.removeChangeListener(&listener);

    EXPECT_EQ(listener.calls, 1);
    EXPECT_TRUE(listener.onMessageThread);
    EXPECT_NE(writer.worker.load(), nullptr);
    EXPECT_NE(writer.worker.load(), juce::MessageManager::getInstance()->getCurrentMessageThread());
    EXPECT_TRUE(writer.wasWritten());
    EXPECT_DOUBLE_EQ(writer.getProgress(), 1.0);

    const juce::File folder = root.getChildFile(".ODJMEMO");
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_TRUE(folder.isHidden());
    // Only the memo file: no temporary file is left behind.
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);

    Bytes expected = cat({ ascii("MEMO"), { 0x08, 0x01, 0x00, 0x00 } });
    for (const char* tag : fixedTags)
        expected = cat({ expected, u32Chunk(tag, std::strcmp(tag, "CUEP") == 0 ? Bytes { 0x46, 0x05, 0, 0 }
                                                                                : Bytes { 0xFF, 0xFF, 0xFF, 0xFF }) });
    EXPECT_EQ(fileBytes(memoPath), expected);
}

TEST_F(MemoJobs, ReaderReadsBackEveryChunkAcrossManyBuffers)
{
    MemoFileWriter writer;
    ASSERT_TRUE(writer.createDefaultChunks());
    juce::Random random(42);
    Bytes wave(1024), bands(3 * 1024), picture(700);
    for (auto& b : wave) b = uint8_t(random.nextInt(256));
    for (auto& b : bands) b = uint8_t(random.nextInt(256));
    for (auto& b : picture) b = uint8_t(random.nextInt(256));
    writer.getWaveformInfo()->setData(wave.data(), wave.size());
    writer.getWaveformBandInfo()->setData(bands.data(), bands.size());
    writer.getAlbumArtInfo()->setData(picture.data(), picture.size());
    writer.getCuePointInfo()->setValue(1350);
    writer.getCuePointBpmInfo()->setValue(1280);
    for (int i = 0; i < 8; ++i)
        writer.getHotPointInfo(i)->setValue(uint32_t(1000 * i));
    writer.getLoopPointInfo(1)->setValue(77);

    BeatPointBpmArray grid;
    grid.setBpm(127.9f);
    grid.points = { { 10, 1279 }, { 431, 1279 }, { 853, 1280 } };
    ASSERT_TRUE(writer.getBeatPointInfo()->setFromSerializer(grid));
    Mp3VbrFrameBlockArray index;
    index.setFrameCount(31);
    index.blocks.resize(3);
    for (int b = 0; b < 3; ++b)
    {
        index.blocks[size_t(b)].first = 417 * 15 * b;
        for (int k = 0; k < (b < 2 ? 14 : 0); ++k)
            index.blocks[size_t(b)].add(uint16_t(417 * (k + 1)));
    }
    ASSERT_TRUE(writer.getMp3VbrFrameInfo()->setFromSerializer(index));

    const juce::File memoPath = getMemoFilePath(root.getChildFile("Track.wav"));
    ASSERT_TRUE(write(writer, memoPath));
    ASSERT_GT(memoPath.getSize(), 4 * 1024);

    Recording<MemoFileReader> reader;
    ASSERT_TRUE(read(reader, memoPath, 100));   // asks for less than the 1024 minimum
    EXPECT_NE(reader.worker.load(), nullptr);
    EXPECT_NE(reader.worker.load(), juce::MessageManager::getInstance()->getCurrentMessageThread());
    EXPECT_TRUE(reader.isMemo());
    expectSameMemo(reader, writer);

    Mp3VbrFrameBlockArray readIndex;
    ASSERT_TRUE(reader.getMp3VbrFrameInfo()->deserializeInto(readIndex));
    EXPECT_EQ(readIndex.getFrameCount(), 31);
    EXPECT_EQ(readIndex.blocks.size(), 3u);
}

TEST_F(MemoJobs, ReaderLeavesDefaultsForForeignFiles)
{
    const Bytes memo = cat({ ascii("MEMO"), { 12, 0, 0, 0 }, u32Chunk("CUEP", { 1, 0, 0, 0 }) });
    const Bytes riff = cat({ ascii("RIFF"), { 12, 0, 0, 0 }, u32Chunk("CUEP", { 1, 0, 0, 0 }) });

    struct Case { const char* name; const Bytes& bytes; bool isMemo; };
    const Case cases[] = {
        { "Other.mmp", riff, false },   // memo name, foreign bytes
        { "Memo.bin", memo, false },    // memo bytes, not a memo file name
        { "Memo.MWV", memo, true },     // extension in capitals
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::File path = root.getChildFile(c.name);
        writeBytes(path, c.bytes);

        MemoFileReader reader;
        ASSERT_TRUE(read(reader, path));
        EXPECT_EQ(reader.isMemo(), c.isMemo);
        for (int slot = 0; slot < MemoFile::numUInt32Slots; ++slot)
            EXPECT_EQ(static_cast<UInt32MemoChunk*>(reader.getChunk(slot))->isSet(), c.isMemo && slot == MemoFile::cuePoint);
        for (int slot = MemoFile::numUInt32Slots; slot < MemoFile::numSlots; ++slot)
        {
            // Not parsed: present and empty; parsed from a file without
            // them: absent.
            EXPECT_EQ(reader.getChunk(slot) != nullptr, !c.isMemo);
            if (reader.getChunk(slot) != nullptr)
            {
                EXPECT_EQ(reader.getChunk(slot)->getSize(), 0u);
            }
        }
    }
}

// A memo file of the container tag alone, or of the tag and its length word,
// is a memo without sub-chunks, as when read from bytes: every member is at
// its default and the optional ones are absent.
TEST_F(MemoJobs, ReaderTakesAMemoWithoutSubChunksAsAnEmptyMemo)
{
    struct Case { const char* name; Bytes bytes; };
    const Case cases[] = {
        { "Tag.mmp", ascii("MEMO") },
        { "Header.mmp", cat({ ascii("MEMO"), { 0, 0, 0, 0 } }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const juce::File path = root.getChildFile(c.name);
        writeBytes(path, c.bytes);

        MemoFile fromBytes;
        ASSERT_TRUE(fromBytes.readFromFileBytes(c.bytes.data(), c.bytes.size()));
        MemoFileReader reader;
        ASSERT_TRUE(read(reader, path));
        EXPECT_TRUE(reader.isMemo());
        for (int slot = 0; slot < MemoFile::numUInt32Slots; ++slot)
            EXPECT_FALSE(static_cast<UInt32MemoChunk*>(reader.getChunk(slot))->isSet()) << slot;
        for (int slot = MemoFile::numUInt32Slots; slot < MemoFile::numSlots; ++slot)
            EXPECT_EQ(reader.getChunk(slot), nullptr) << slot;
        expectSameMemo(reader, fromBytes);
    }
}

// A memo file whose name is as long as a name can be is written like any
// other: the temporary file beside it must not need a longer name.
TEST_F(MemoJobs, WriterWritesMemoFilesWithTheLongestNames)
{
    const juce::String ext = getMemoFilePath(root.getChildFile("x.mp3")).getFileExtension();
    const juce::String stem = juce::String::repeatedString(juce::CharPointer_UTF8("\xe6\x9b\xb2"), 80)
                              + juce::String::repeatedString("a", 255 - 240 - ext.getNumBytesAsUTF8());
    const juce::File memoPath = getMemoFilePath(root.getChildFile(stem + ".mp3"));
    ASSERT_EQ(memoPath.getFileName().getNumBytesAsUTF8(), 255u);

    MemoFileWriter writer;
    CuePointInfo cue;
    cue.setValue(77);
    writer.setCuePointInfo(&cue);
    ASSERT_TRUE(write(writer, memoPath));
    EXPECT_EQ(memoPath.getParentDirectory().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
    MemoFileReader reader;
    ASSERT_TRUE(read(reader, memoPath));
    EXPECT_TRUE(reader.isMemo());
    uint32_t value = 0;
    ASSERT_TRUE(reader.getCuePointInfo()->getValue(value));
    EXPECT_EQ(value, 77u);
}

// A memo file that is a symbolic link, a relative one and a chain of two, is
// written through to the file at the end: the links stay links to it, and no
// temporary file is left in either folder.
TEST_F(MemoJobs, WriterWritesThroughLinksAndKeepsThem)
{
    const juce::File store = root.getChildFile("store");
    const juce::File memos = root.getChildFile("memos");
    ASSERT_TRUE(store.createDirectory().wasOk());
    ASSERT_TRUE(memos.createDirectory().wasOk());
    const juce::File real = store.getChildFile("real.mmp");
    const juce::File relative = memos.getChildFile("relative.mmp");
    const juce::File chained = memos.getChildFile("chained.mmp");
    ASSERT_EQ(::symlink("../store/real.mmp", relative.getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE(relative.createSymbolicLink(chained, true));
    uint32_t cueValue = 10;
    {
        MemoFileWriter old;
        CuePointInfo cue;
        cue.setValue(cueValue);
        old.setCuePointInfo(&cue);
        ASSERT_TRUE(write(old, real));
    }

    for (const juce::File& link : { relative, chained })
    {
        SCOPED_TRACE(link.getFileName().toStdString());
        MemoFileWriter writer;
        CuePointInfo cue;
        cue.setValue(++cueValue);
        writer.setCuePointInfo(&cue);
        ASSERT_TRUE(write(writer, link));

        for (const juce::File& l : { relative, chained })
        {
            struct stat st {};
            ASSERT_EQ(::lstat(l.getFullPathName().toRawUTF8(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.getFileName().toStdString() << " is no longer a link";
        }
        MemoFileReader reader;
        ASSERT_TRUE(read(reader, real));
        uint32_t value = 0;
        ASSERT_NE(reader.getCuePointInfo(), nullptr);
        ASSERT_TRUE(reader.getCuePointInfo()->getValue(value));
        EXPECT_EQ(value, cueValue);
        EXPECT_EQ(store.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
        EXPECT_EQ(memos.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 2);
    }
}

// A link whose file does not exist yet: the new memo is created where the
// link points and the link stays; a link that leads nowhere it can write
// (a missing folder, a loop) is refused and left as it is.
TEST_F(MemoJobs, WriterKeepsLinksWhoseFileIsMissing)
{
    const juce::File store = root.getChildFile("store");
    const juce::File memos = root.getChildFile("memos");
    ASSERT_TRUE(store.createDirectory().wasOk());
    ASSERT_TRUE(memos.createDirectory().wasOk());

    struct Link { const char* name; const char* pointsTo; };
    struct Case
    {
        const char* name;
        std::vector<Link> links;    // in memos; the first is the memo path written
        const char* created;        // the file in store that receives the memo, or null when refused
    };
    const Case cases[] = {
        { "relative", { { "a.mmp", "../store/a.mmp" } }, "a.mmp" },
        { "absolute", { { "b.mmp", "STORE/b.mmp" } }, "b.mmp" },
        { "chain", { { "c.mmp", "c2.mmp" }, { "c2.mmp", "../store/c.mmp" } }, "c.mmp" },
        { "missing folder", { { "d.mmp", "../nowhere/d.mmp" } }, nullptr },
        { "loop", { { "e.mmp", "e2.mmp" }, { "e2.mmp", "e.mmp" } }, nullptr },
    };

    uint32_t cueValue = 100;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const auto& l : c.links)
        {
            const juce::String pointsTo = juce::String(l.pointsTo).replace("STORE", store.getFullPathName());
            ASSERT_EQ(::symlink(pointsTo.toRawUTF8(), memos.getChildFile(l.name).getFullPathName().toRawUTF8()), 0);
        }
        MemoFileWriter writer;
        CuePointInfo cue;
        cue.setValue(++cueValue);
        writer.setCuePointInfo(&cue);
        const bool written = write(writer, memos.getChildFile(c.links.front().name));
        EXPECT_EQ(written, c.created != nullptr);

        for (const auto& l : c.links)
        {
            struct stat st {};
            ASSERT_EQ(::lstat(memos.getChildFile(l.name).getFullPathName().toRawUTF8(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.name << " is no longer a link";
        }
        if (c.created != nullptr)
        {
            MemoFileReader reader;
            ASSERT_TRUE(read(reader, store.getChildFile(c.created)));
            uint32_t value = 0;
            ASSERT_TRUE(reader.isMemo());
            ASSERT_TRUE(reader.getCuePointInfo()->getValue(value));
            EXPECT_EQ(value, cueValue);
        }
    }
    // Nothing was left behind: the links, and one memo per written case.
    EXPECT_EQ(memos.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 7);
    EXPECT_EQ(store.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 3);
    EXPECT_FALSE(root.getChildFile("nowhere").exists());
}

TEST_F(MemoJobs, ReaderRefusesMissingFilesWithoutRunning)
{
    // A memo file read well before each refused start: a refused start
    // resets the job, so nothing of the earlier file is reported after it.
    const juce::File memoPath = getMemoFilePath(root.getChildFile("Song.mp3"));
    {
        MemoFileWriter writer;
        writer.createDefaultChunks();
        writer.getCuePointInfo()->setValue(1350);
        ASSERT_TRUE(write(writer, memoPath));
    }
    // A named pipe under a memo name is refused too: opening it would wait
    // for a writer that never comes.
    const juce::File pipe = root.getChildFile("pipe.mmp");
    ASSERT_EQ(::mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);
    MemoFileReaderParam missing { root.getChildFile("none.mmp"), 1024 };
    MemoFileReaderParam folder { root, 1024 };
    MemoFileReaderParam fifo { pipe, 1024 };
    const struct
    {
        const char* name;
        MemoFileReaderParam* param;
    } cases[] = { { "missing", &missing }, { "no parameter", nullptr }, { "folder", &folder }, { "pipe", &fifo } };

    MemoFileReader reader;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(read(reader, memoPath));
        ASSERT_TRUE(reader.isMemo());
        JobListener listener;
        reader.addChangeListener(&listener);
        EXPECT_FALSE(reader.start(c.param));
        EXPECT_FALSE(reader.isRunning());
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        EXPECT_EQ(listener.calls, 0);
        EXPECT_FALSE(reader.isMemo());
        EXPECT_EQ(reader.getCuePointInfo(), nullptr);
        reader.removeChangeListener(&listener);
    }
}

TEST_F(MemoJobs, ReadModifyWriteKeepsUnknownChunksAndOtherMembers)
{
    const juce::File memoPath = getMemoFilePath(root.getChildFile("Mix.m4a"));
    const Bytes original = cat({
        ascii("MEMO"), { 0, 0, 0, 0 },   // wrong length word
        ascii("NEW1"), { 5, 0, 0, 0 }, { 1, 2, 3, 4, 5 },
        ascii("WAVE"), { 2, 0, 0, 0 }, { 0x40, 0x41 },
        u32Chunk("H4PT", { 0x20, 0, 0, 0 }),
        u32Chunk("CUEP", { 0x10, 0, 0, 0 }),
        ascii("NEW2"), { 0, 0, 0, 0 },
    });
    writeBytes(memoPath, original);

    MemoFileReader reader;
    ASSERT_TRUE(read(reader, memoPath));
    ASSERT_TRUE(reader.isMemo());
    ASSERT_EQ(reader.getUnknownChunks().size(), 2u);

    MemoFileWriter writer(&reader);
    CuePointInfo cue;
    cue.setValue(0x30);
    ASSERT_TRUE(writer.setCuePointInfo(&cue));
    ASSERT_TRUE(write(writer, memoPath));

    // The writer's order: the 22 fixed chunks first, then WAVE, then the
    // chunks it does not know.
    const Bytes rewritten = fileBytes(memoPath);
    const Bytes expectedTail = cat({
        ascii("WAVE"), { 2, 0, 0, 0 }, { 0x40, 0x41 },
        ascii("NEW1"), { 5, 0, 0, 0 }, { 1, 2, 3, 4, 5 },
        ascii("NEW2"), { 0, 0, 0, 0 },
    });
    ASSERT_EQ(rewritten.size(), 8 + 264 + expectedTail.size());
    EXPECT_EQ(Bytes(rewritten.begin() + 8, rewritten.begin() + 20), u32Chunk("CUEP", { 0x30, 0, 0, 0 }));
    EXPECT_EQ(Bytes(rewritten.begin() + 272, rewritten.end()), expectedTail);

    MemoFileReader again;
    ASSERT_TRUE(read(again, memoPath));
    EXPECT_EQ(payloadOf(again.getHotPointInfo(3)), Bytes({ 0x20, 0, 0, 0 }));
    EXPECT_EQ(payloadOf(again.getCuePointInfo()), Bytes({ 0x30, 0, 0, 0 }));
    EXPECT_EQ(again.getUnknownChunks(), reader.getUnknownChunks());
    EXPECT_EQ(again.getWaveformBandInfo(), nullptr);
}

TEST_F(MemoJobs, WriterRefusesPathsItCannotWrite)
{
    // The memo folder's parent is a plain file.
    const juce::File plain = root.getChildFile("plain");
    ASSERT_TRUE(plain.replaceWithText("keep"));
    MemoFileWriter writer;
    EXPECT_FALSE(write(writer, plain.getChildFile(".ODJMEMO").getChildFile("x.mmp")));
    EXPECT_EQ(plain.loadFileAsString(), "keep");

    // The memo path is a folder.
    const juce::File folder = root.getChildFile(".ODJMEMO").getChildFile("y.mmp");
    ASSERT_TRUE(folder.createDirectory().wasOk());
    EXPECT_FALSE(write(writer, folder));
    EXPECT_TRUE(folder.isDirectory());

    EXPECT_FALSE(writer.start(nullptr));
    juce::File empty;
    EXPECT_FALSE(writer.start(&empty));

    // A refused start after a good write, whatever refused it: the writer
    // no longer reports the earlier file as written.
    const juce::File good = root.getChildFile(".ODJMEMO").getChildFile("z.mmp");
    juce::File emptyAgain;
    juce::File folderAgain = folder;
    struct Refusal { const char* name; juce::File* path; };
    const Refusal refusals[] = { { "no path", nullptr }, { "empty path", &emptyAgain }, { "folder", &folderAgain } };
    for (const auto& r : refusals)
    {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(write(writer, good));
        EXPECT_FALSE(writer.start(r.path));
        EXPECT_FALSE(writer.wasWritten());
    }
}

// A memo file that is written again keeps its permission bits and, where
// the writer may keep them, its owner and group: a memo kept private, read
// only or shared with a group stays so. Only the superuser may give a file
// another owner, so only it can make such a memo here.
TEST_F(MemoJobs, RewrittenMemoKeepsItsOwnerGroupAndPermissions)
{
    const bool superuser = ::geteuid() == 0;
    constexpr uid_t owner = 4321;
    constexpr gid_t group = 8765;
    const mode_t modes[] = { 0600, 0640, 0664, 0444 };
    for (const mode_t mode : modes)
    {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        const juce::File memoPath = getMemoFilePath(root.getChildFile("Kept" + juce::String(int(mode)) + ".mp3"));
        const std::string path = memoPath.getFullPathName().toStdString();
        MemoFileWriter writer;
        CuePointInfo cue;
        cue.setValue(1);
        ASSERT_TRUE(writer.setCuePointInfo(&cue));
        ASSERT_TRUE(write(writer, memoPath));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (superuser)
        {
            ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        }

        cue.setValue(2);
        ASSERT_TRUE(writer.setCuePointInfo(&cue));
        ASSERT_TRUE(write(writer, memoPath));
        MemoFileReader reader;
        ASSERT_TRUE(read(reader, memoPath));
        EXPECT_EQ(payloadOf(reader.getCuePointInfo()), Bytes({ 2, 0, 0, 0 }));
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        if (superuser)
        {
            EXPECT_EQ(info.st_uid, owner);
            EXPECT_EQ(info.st_gid, group);
        }
    }
}

// A program started without standard input has descriptor 0 free, and the
// temporary file may be given it: that is a file like any other.
TEST_F(MemoJobs, WriterWritesWhenTheTemporaryFileGetsDescriptorZero)
{
    const juce::File memoPath = getMemoFilePath(root.getChildFile("NoInput.mp3"));
    ASSERT_TRUE(memoPath.getParentDirectory().createDirectory().wasOk());
    MemoFileWriter writer;
    CuePointInfo cue;
    cue.setValue(7);
    ASSERT_TRUE(writer.setCuePointInfo(&cue));

    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    const bool written = write(writer, memoPath);
    // The writer closed the descriptor when it was done with it.
    const bool zeroFreeAgain = ::fcntl(0, F_GETFD) == -1;
    ::dup2(savedInput, 0);
    ::close(savedInput);

    EXPECT_TRUE(written);
    EXPECT_TRUE(zeroFreeAgain);
    MemoFileReader reader;
    ASSERT_TRUE(read(reader, memoPath));
    EXPECT_EQ(payloadOf(reader.getCuePointInfo()), Bytes({ 7, 0, 0, 0 }));
}

TEST_F(MemoJobs, FailedWriteReportsFailureAndKeepsTheOldMemo)
{
    const juce::File memoPath = getMemoFilePath(root.getChildFile("Old.aiff"));
    MemoFileWriter first;
    CuePointInfo cue;
    cue.setValue(5);
    first.setCuePointInfo(&cue);
    ASSERT_TRUE(write(first, memoPath));
    const Bytes old = fileBytes(memoPath);
    ASSERT_EQ(old.size(), 272u);

    // A new memo too large for the file-size limit: the disk write fails
    // part-way, as on a full disk.
    MemoFileWriter second;
    WaveformInfo wave;
    const Bytes big(64 * 1024, 0x55);
    wave.setData(big.data(), big.size());
    second.setWaveformInfo(&wave);

    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 8192)
        GTEST_SKIP() << "file-size limit already below the test's needs";
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool written = write(second, memoPath);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(second.wasWritten());
    EXPECT_EQ(fileBytes(memoPath), old);
    EXPECT_EQ(memoPath.getParentDirectory().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);

    // Without the limit the same writer replaces the old file.
    ASSERT_TRUE(write(second, memoPath));
    EXPECT_EQ(memoPath.getSize(), int64_t(8 + 264 + 8 + big.size()));
    EXPECT_EQ(memoPath.getParentDirectory().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);
}
