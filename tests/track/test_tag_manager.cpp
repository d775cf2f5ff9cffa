// The tag manager: choice of the reader/writer, statuses, field limits,
// broken, unreadable and special files and the repair of ID3v2 tag sizes.
#include "TagFixtures.h"

#include "track/TagManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tagtest;

namespace
{
// Checks the tag manager against small files whose bytes are built in memory, written to a
// temporary folder and handed over by path. A read is judged by the returned record together with
// getStatus(), which describes the latest getTag call and so must be checked before the next one.
// Writes and repairs are judged by reading the file back, either as tags or byte for byte. The
// manager also carries its reader/writer from one call to the next, so the order of calls within a
// test matters. The choice by extension and the field limits are static functions and need no file
// contents.
juce::MemoryBlock titledMp3(const char* title)
{
    return join({ tag(3, 0, frame("TIT2", latin1Body(title)), 10), fakeAudio() });
}

// Takes every free file descriptor (under a lowered limit) so that the next
// open fails; gives them and the limit back when it goes.
class NoFreeDescriptors
{
public:
    // A constructor cannot use ASSERT, so each early return leaves `exhausted` false and the test
    // has to ask full() before relying on the shortage.
    NoFreeDescriptors()
    {
        if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
            return;
        rlimit lowered = saved;
        // Only the soft limit goes down, to 256 at most. The hard limit stays as it was, because
        // an unprivileged process could not raise it again afterwards.
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        for (;;)
        {
            const int fd = ::open("/dev/null", O_RDONLY);
            if (fd < 0)
            {
                // EMFILE means this process has reached its own limit. Another error, such as a
                // system-wide shortage, also ends the loop but does not count as full.
                exhausted = errno == EMFILE;
                break;
            }
            taken.push_back(fd);
        }
    }
    ~NoFreeDescriptors()
    {
        for (int fd : taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool full() const { return exhausted; }

private:
    rlimit saved {};
    std::vector<int> taken;
    bool exhausted = false;
};

// The checks are EXPECTs, so one wrong field does not hide the others. The path is passed
// separately because a missing or special file gives an empty fullPath, while an existing but
// unreadable one keeps its path.
void expectOnlyPath(const TrackTagInfo& t, const juce::String& path)
{
    EXPECT_EQ(t.fullPath, path);
    for (const auto* f : { &t.title, &t.artist, &t.album, &t.genre, &t.year, &t.bpm, &t.comment, &t.trackNumber,
                           &t.key, &t.label })
        EXPECT_TRUE(f->isEmpty()) << path;
    EXPECT_EQ(t.picture.getSize(), 0u);
    EXPECT_FALSE(t.seratoMarkers.present);
}
} // namespace

TEST(TagManager, ChoosesTheReaderWriterByExtension)
{
    // Upper and mixed case count the same as lower case. In "dir.mp3/a" the dot belongs to the
    // folder, so the file itself has no extension and gets no type.
    const std::pair<const char*, int> cases[] = {
        { "a.mp3", TagReaderWriterType::mp3 },  { "a.MP3", TagReaderWriterType::mp3 },
        { "a.m4a", TagReaderWriterType::mp4 },  { "a.Mp4", TagReaderWriterType::mp4 },
        { "a.aac", TagReaderWriterType::aac },  { "a.wav", TagReaderWriterType::wave },
        { "a.aif", TagReaderWriterType::aiff }, { "a.AIFF", TagReaderWriterType::aiff },
        { "a.flac", TagReaderWriterType::none }, { "a", TagReaderWriterType::none },
        { "dir.mp3/a", TagReaderWriterType::none },
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(TagManager::typeForFile(juce::File("/tmp").getChildFile(name)), type) << name;
}

TEST(TagManager, StatusesAndPaths)
{
    TempFolder temp;
    // One manager serves the whole test on purpose: the FLAC step below depends on the MP3 read
    // just before it.
    TagManager manager;

    auto t = manager.getTag("");
    EXPECT_EQ(manager.getStatus(), TagManager::statusEmptyPath);
    expectOnlyPath(t, "");

    t = manager.getTag(temp.file("missing.mp3").getFullPathName());
    EXPECT_EQ(manager.getStatus(), TagManager::statusMissingFile);
    expectOnlyPath(t, "");
    // A folder is not a file.
    t = manager.getTag(temp.get().getFullPathName());
    EXPECT_EQ(manager.getStatus(), TagManager::statusMissingFile);

    const auto upper = temp.file("song.MP3");
    ASSERT_TRUE(writeFile(upper, titledMp3("Upper")));
    t = manager.getTag(upper.getFullPathName());
    EXPECT_EQ(manager.getStatus(), TagManager::statusOk);
    EXPECT_EQ(t.title, "Upper");
    EXPECT_EQ(t.fullPath, upper.getFullPathName());

    // An unsupported type is read by the reader/writer of the previous call
    // and is never written.
    const auto flac = temp.file("song.flac");
    // The content is really an MP3 with an ID3v2 tag, so the MP3 reader left over from song.MP3
    // finds the title. A read of another type placed in between would change the reader used here.
    ASSERT_TRUE(writeFile(flac, titledMp3("Flac")));
    EXPECT_EQ(manager.getTag(flac.getFullPathName()).title, "Flac");
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    TrackTagInfo record;
    record.title = "New";
    EXPECT_FALSE(manager.writeTag(flac.getFullPathName(), record, flags));
    // Comparing the whole file shows that the refused write left no partial change behind.
    EXPECT_EQ(hex(readFile(flac)), hex(titledMp3("Flac")));
    EXPECT_FALSE(manager.writeTag(temp.file("missing.mp3").getFullPathName(), record, flags));
}

TEST(TagManager, BrokenAndUnreadableFilesReadAsTheirPath)
{
    TempFolder temp;
    TagManager manager;
    // The fixed seed gives the same junk on each run, so a failure can be repeated. All junk files
    // draw from this one generator, so reordering the cases changes the bytes each file gets.
    juce::Random random(7);
    auto junk = [&] {
        juce::MemoryBlock block(3000);
        for (size_t i = 0; i < block.getSize(); ++i)
            block[i] = (char) random.nextInt(256);
        return block;
    };
    // A movie atom of 16 bytes whose only child claims 100: the MP4 reader
    // gives up on the file.
    const auto brokenMovie = join({ bigEndian32(16), text("ftypM4A "), bytes({ 0, 0, 0, 0 }), bigEndian32(16),
                                    text("moov"), bigEndian32(100), text("udta"), juce::MemoryBlock(200, true) });
    // Garbage, an empty file and an ID3v2 tag of headers only that claims a
    // huge size hold no readable tags (status 0); a file whose reader gives
    // up is unreadable (status 3). Nothing escapes and each gives only its
    // path.
    struct Case
    {
        const char* name;
        juce::MemoryBlock content;
        int status;
    } cases[] = {
        { "a.m4a", junk(), TagManager::statusOk },
        { "a.mp4", junk(), TagManager::statusOk },
        { "a.wav", junk(), TagManager::statusOk },
        { "a.aif", junk(), TagManager::statusOk },
        { "a.aiff", junk(), TagManager::statusOk },
        { "a.mp3", junk(), TagManager::statusOk },
        { "a.aac", junk(), TagManager::statusOk },
        { "empty.mp3", {}, TagManager::statusOk },
        { "truncated.mp3",
          join({ text("ID3"), bytes({ 3, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F }), text("TIT2"), bytes({ 0x7F, 0xFF, 0xFF, 0xFF }) }),
          TagManager::statusOk },
        { "broken.m4a", brokenMovie, TagManager::statusUnreadable },
        { "broken.mp4", brokenMovie, TagManager::statusUnreadable },
    };
    for (const auto& c : cases)
    {
        const auto file = temp.file(c.name);
        // The empty case must still exist on disk, or it would be reported as missing instead of
        // as a file without tags.
        ASSERT_TRUE(c.content.isEmpty() ? file.create().wasOk() : writeFile(file, c.content)) << c.name;
        const auto t = manager.getTag(file.getFullPathName());
        EXPECT_EQ(manager.getStatus(), c.status) << c.name;
        expectOnlyPath(t, file.getFullPathName());
    }

    // A regular file that cannot be opened: every descriptor is taken.
    const auto file = temp.file("song.mp3");
    ASSERT_TRUE(writeFile(file, titledMp3("Title")));
    // Reading the title while descriptors are free shows that the file itself is fine, so the
    // later failure can only come from the shortage.
    ASSERT_EQ(manager.getTag(file.getFullPathName()).title, "Title");
    // Declared outside the block so that the result outlives the shortage and is checked once the
    // descriptors have been given back.
    TrackTagInfo t;
    {
        NoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.full());
        t = manager.getTag(file.getFullPathName());
    }
    EXPECT_EQ(manager.getStatus(), TagManager::statusUnreadable);
    expectOnlyPath(t, file.getFullPathName());
}

TEST(TagManager, RefusesPipesAndOtherSpecialFiles)
{
    // Opening a named pipe blocks until a writer comes: each call must give
    // up at once instead (without that this test never ends).
    TempFolder temp;
    const auto pipe = temp.file("pipe.mp3");
    ASSERT_EQ(::mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);
    // The link's extension differs from the pipe's, so the refusal is tried for both the MP3 and
    // the MP4 type, and also through a symbolic link.
    const auto link = temp.file("link.m4a");
    ASSERT_TRUE(pipe.createSymbolicLink(link, false));
    TrackTagInfo record;
    record.title = "New";
    TagChangeFlags flags;
    flags[TagChangeIndex::title] = 1;
    for (const auto& special : { pipe, link })
    {
        const auto path = special.getFullPathName();
        // A fresh manager for each path, so the status cannot be left over from the other one.
        TagManager manager;
        const auto t = manager.getTag(path);
        EXPECT_EQ(manager.getStatus(), TagManager::statusMissingFile) << path;
        expectOnlyPath(t, "");
        EXPECT_FALSE(manager.writeTag(path, record, flags)) << path;
        // There is no result to check here; the point is that the call returns instead of blocking
        // on the pipe.
        manager.repairTag(path);
    }

    // A link to a regular file is followed.
    const auto real = temp.file("real.mp3");
    ASSERT_TRUE(writeFile(real, titledMp3("Linked")));
    const auto linked = temp.file("linked.mp3");
    ASSERT_TRUE(real.createSymbolicLink(linked, false));
    TagManager manager;
    EXPECT_EQ(manager.getTag(linked.getFullPathName()).title, "Linked");
    EXPECT_EQ(manager.getStatus(), TagManager::statusOk);
    EXPECT_TRUE(manager.writeTag(linked.getFullPathName(), record, flags));
    // Reading through the real path shows that the write reached the link's target. Had the link
    // been replaced by a new file, this would still say "Linked".
    EXPECT_EQ(manager.getTag(real.getFullPathName()).title, "New");
}

TEST(TagManager, AppliesTheFieldLimits)
{
    TrackTagInfo in;
    in.trackNumber = "03/12";
    in.key = "Abmin";
    in.bpm = "128.0";
    in.year = "2011-05-01";
    in.title = juce::String::repeatedString("t", 300);
    // Exactly at the limit of 255, so it must come through whole.
    in.album = juce::String::repeatedString("a", 255);
    // The two bytes are one character in UTF-8, so the text is 256 characters but 512 bytes.
    // Cutting to 255 characters leaves 510 bytes; a limit counted in bytes would give a much
    // shorter text.
    in.artist = juce::String::repeatedString(juce::String::fromUTF8("\xc3\xa9"), 256);
    in.genre = "House";
    in.comment = juce::String::repeatedString("c", 1000);
    // The label and the path have no limit here: both go in with 300 characters and come out with
    // 300.
    in.label = juce::String::repeatedString("l", 300);
    in.fullPath = juce::String::repeatedString("p", 300);
    const auto out = TagManager::clampFields(in);
    EXPECT_EQ(out.trackNumber, "03");
    EXPECT_EQ(out.key, "Abm");
    EXPECT_EQ(out.bpm, "128");
    EXPECT_EQ(out.year, "2011");
    EXPECT_EQ(out.title.length(), 255);
    EXPECT_EQ(out.album.length(), 255);
    EXPECT_EQ(out.artist.length(), 255); // characters, not bytes
    EXPECT_EQ(out.genre, "House");
    EXPECT_EQ(out.comment.length(), 255);
    EXPECT_EQ(out.label.length(), 300);
    EXPECT_EQ(out.fullPath.length(), 300);

    // The tempo is shortened as text, not rounded or scaled: "1280.5" becomes "128", while "99.5"
    // keeps its fraction.
    const std::pair<const char*, const char*> bpms[] = { { "99.5", "99.5" }, { "128", "128" }, { "1280.5", "128" } };
    for (const auto& [bpm, expected] : bpms)
    {
        TrackTagInfo r;
        r.bpm = bpm;
        EXPECT_EQ(TagManager::clampFields(r).bpm, expected);
    }
    TrackTagInfo r;
    // The track number is the part before the slash, so nothing before it gives an empty text.
    r.trackNumber = "/5";
    EXPECT_EQ(TagManager::clampFields(r).trackNumber, "");
    r.trackNumber = "7";
    EXPECT_EQ(TagManager::clampFields(r).trackNumber, "7");
}

TEST(TagManager, RepairsTheTagSizeOfMp3Files)
{
    TempFolder temp;
    TagManager manager;
    auto mp3 = [&](uint32_t claimedSize, size_t audioStart, size_t audioOffsetInBlock = 0) {
        // A tag whose content runs to audioStart, with the MPEG frame header
        // FF FB there, and a size field that claims claimedSize.
        juce::MemoryBlock content(audioStart + 400, true);
        const auto header = join({ text("ID3"), bytes({ 3, 0, 0 }), syncsafe(claimedSize) });
        content.copyFrom(header.getData(), 0, header.getSize());
        const auto title = frame("TIT2", latin1Body("Repaired"));
        // The frame starts right after the 10-byte header. The zeros from its end up to audioStart
        // act as padding.
        content.copyFrom(title.getData(), 10, title.getSize());
        content[audioStart + audioOffsetInBlock] = (char) 0xFF;
        content[audioStart + audioOffsetInBlock + 1] = (char) 0xFB;
        return content;
    };
    struct Case
    {
        const char* name;
        uint32_t claimed;
        size_t audioStart;
        // The size field does not count the 10-byte header, so the right value is audioStart - 10:
        // 2058 gives 2048 and 2059 gives 2049. A claim of 2058 for audio at 2058 is therefore 10
        // too large, and a claim of 2048 must stay.
        uint32_t expected;
    } cases[] = {
        { "too small", 100, 2058, 2048 },
        { "odd distance", 100, 2059, 2049 },
        { "counts the header", 2058, 2058, 2048 },
        { "right", 2048, 2058, 2048 },
    };
    for (const auto& c : cases)
    {
        const auto file = temp.file("repair.mp3");
        const auto original = mp3(c.claimed, c.audioStart);
        ASSERT_TRUE(writeFile(file, original));
        manager.repairTag(file.getFullPathName());
        const auto after = readFile(file);
        // This has to be an ASSERT: the memcmp below reads as many bytes from `after` as
        // `original` holds and would run past the end of a shorter file.
        ASSERT_EQ(after.getSize(), original.getSize()) << c.name;
        // The stream refers to the bytes of `after` without copying them, so `after` must outlive
        // it.
        juce::MemoryInputStream in(after, false);
        // The size follows "ID3", two version bytes and one flags byte.
        in.setPosition(6);
        uint32_t size = 0;
        // Each of the four bytes carries 7 bits, highest first: 00 00 10 00 in hex gives 16 * 128
        // = 2048. The cast keeps a byte above 0x7F from turning negative.
        for (int i = 0; i < 4; ++i)
            size = size * 128 + (uint8_t) in.readByte();
        EXPECT_EQ(size, c.expected) << c.name;
        // Only the size field changed.
        EXPECT_EQ(std::memcmp((const char*) after.getData() + 10, (const char*) original.getData() + 10,
                              original.getSize() - 10),
                  0)
            << c.name;
        EXPECT_EQ(manager.getTag(file.getFullPathName()).title, "Repaired");
    }

    // No MPEG frame after the tag, no tag at all, other types: unchanged.
    const auto noAudio = temp.file("noaudio.mp3");
    auto content = mp3(100, 2058);
    // Clearing the FF leaves a lone FB, which is no frame header. The tag is otherwise the "too
    // small" case above, which does get repaired.
    content[2058] = 0;
    ASSERT_TRUE(writeFile(noAudio, content));
    manager.repairTag(noAudio.getFullPathName());
    EXPECT_EQ(hex(readFile(noAudio)), hex(content));
    const auto plain = temp.file("plain.mp3");
    ASSERT_TRUE(writeFile(plain, fakeAudio()));
    manager.repairTag(plain.getFullPathName());
    EXPECT_EQ(hex(readFile(plain)), hex(fakeAudio()));
    const auto wav = temp.file("repair.wav");
    // The same bytes are repaired under an .mp3 name, so only the extension keeps this file
    // unchanged.
    ASSERT_TRUE(writeFile(wav, mp3(100, 2058)));
    manager.repairTag(wav.getFullPathName());
    EXPECT_EQ(hex(readFile(wav)), hex(mp3(100, 2058)));
    // An empty or missing path must simply return; there is no file to compare afterwards.
    manager.repairTag("");
    manager.repairTag(temp.file("missing.mp3").getFullPathName());
}
