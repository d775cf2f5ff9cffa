// Audio types by extension, the hidden mark, the version query and the
// logger singleton.
#include <unistd.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <algorithm>
#include <thread>
#include <vector>

#include "app/FileExtension.h"
#include "app/ODJAudioFileExtension.h"
#include "app/ODJFileLogger.h"
#include "app/SystemUtilities.h"

namespace
{
struct PathCase
{
    const char* path;
    int type;
};

class AudioTypeOfFile : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(AudioTypeOfFile, MapsExtensionInAnyLetterCase)
{
    const auto& c = GetParam();
    const ODJAudioFileExtension ext { juce::File(c.path) };
    EXPECT_EQ(ext.getType(), c.type) << c.path;
    EXPECT_EQ(ext.isSupported(), c.type >= 2 && c.type <= 8) << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AudioTypeOfFile,
    ::testing::Values(PathCase { "/music/Track.mp3", 2 }, PathCase { "/music/Track.MP3", 2 },
                      PathCase { "/music/Track.wav", 3 }, PathCase { "/music/Track.wAv", 3 },
                      PathCase { "/music/Track.M4A", 4 }, PathCase { "/music/Track.Mp4", 5 },
                      PathCase { "/music/Track.AAC", 6 }, PathCase { "/music/Track.aIf", 7 },
                      PathCase { "/music/Track.Aiff", 8 }, PathCase { "/music/Track.AIFF", 8 },
                      PathCase { "/music/Track.flac", 1 }, PathCase { "/music/Track.mp3.bak", 1 },
                      PathCase { "/music/Track.mp", 1 }, PathCase { "/music/Track.aiffx", 1 },
                      PathCase { "/music/Track", 0 },
                      // the last dot is in a folder name: no extension
                      PathCase { "/music.d/Track", 0 },
                      // a name ending in a dot has the one-character extension "."
                      PathCase { "/music/Track.", 1 },
                      // a file whose whole name is the extension
                      PathCase { "/music/.mp3", 2 }, PathCase { "/music/.ODJMEMO", 1 }));

struct ExtensionCase
{
    const char* text;
    int type;
};

TEST(AudioTypeForExtension, MapsExtensionTexts)
{
    const ExtensionCase cases[] = {
        { "", 0 },        { ".WAV", 3 },   { ".wav", 3 },  { "wav", 1 },    { "mp3", 1 },
        { ".MP3", 2 },    { ".m4A", 4 },   { ".MP4", 5 },  { ".Aac", 6 },   { ".AIF", 7 },
        { ".aiFF", 8 },   { ".", 1 },      { ".mp3 ", 1 }, { " .mp3", 1 },  { ".ogg", 1 },
        // only ASCII letters fold: a full-width letter is another character
        { ".\xef\xbc\xad" "p3", 1 },
    };
    for (const auto& c : cases)
    {
        const auto text = juce::String::fromUTF8(c.text);
        EXPECT_EQ(audioTypeForExtension(text), c.type) << "'" << c.text << "'";
        EXPECT_EQ(isSupportedAudioExtension(text), c.type >= 2) << "'" << c.text << "'";
    }
}

TEST(FileExtensionText, FoldsTheAsciiLettersOnly)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        { "A", "a", true },        { "Z", "z", true },      { "abcXYZ", "ABCxyz", true }, { "", "", true },
        // the characters next to the letter ranges do not fold
        { "@", "`", false },       { "[", "{", false },     { "a", "b", false },          { "mp3", "mp", false },
        { "mp", "mp3", false },    { "", "a", false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(FileExtension::equalsIgnoringAsciiCase(c.a, c.b), c.equal) << "'" << c.a << "' '" << c.b << "'";
        EXPECT_EQ(FileExtension::equalsIgnoringAsciiCase(c.b, c.a), c.equal) << "'" << c.b << "' '" << c.a << "'";
    }
}

class TempFolder
{
public:
    TempFolder()
        : folder(juce::File::getSpecialLocation(juce::File::tempDirectory)
                     .getNonexistentChildFile("ordane_file_types" + juce::String(static_cast<int>(::getpid())), ""))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }

    juce::File folder;
};

TEST(SetFileHidden, SucceedsOnlyForFilesThatExist)
{
    TempFolder temp;
    const auto memoFolder = temp.folder.getChildFile(".ODJMEMO");
    const auto plainFile = temp.folder.getChildFile("Track.mp3");

    // Missing files fail, also when the name already hides them.
    EXPECT_FALSE(setFileHidden(memoFolder));
    EXPECT_FALSE(setFileHidden(plainFile));

    ASSERT_TRUE(memoFolder.createDirectory());
    ASSERT_TRUE(plainFile.replaceWithText("x"));
    EXPECT_TRUE(setFileHidden(memoFolder));
    EXPECT_TRUE(setFileHidden(plainFile));
    // Nothing was renamed or removed on the way.
    EXPECT_TRUE(memoFolder.isDirectory());
    EXPECT_EQ(plainFile.loadFileAsString(), "x");
}

TEST(WindowsVersion, ReportsLaterThanXp)
{
    const int version = getWindowsVersion();
    EXPECT_GT(version, 0x501);
    EXPECT_FALSE(version >= 0x400 && version <= 0x4FF);

    unsigned int major = 0, minor = 0;
    EXPECT_FALSE(getWindowsVersionNumbers(nullptr, nullptr));
    ASSERT_TRUE(getWindowsVersionNumbers(&major, nullptr));
    ASSERT_TRUE(getWindowsVersionNumbers(nullptr, &minor));
    EXPECT_EQ(version, (int) ((major << 8) | (minor & 0xff)));
}

TEST(ODJSingletonFileLogger, ConcurrentFirstUseMakesOneInstance)
{
    constexpr int threadCount = 8;
    std::vector<ODJSingletonFileLogger*> seen(threadCount, nullptr);
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            seen[(size_t) i] = ODJSingletonFileLogger::getInstance();
            seen[(size_t) i]->log("invalid! file is not MPEG1.", 0);
        });
    go = true;
    for (auto& t : threads)
        t.join();

    ASSERT_NE(seen[0], nullptr);
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(ODJSingletonFileLogger::getInstance(), seen[0]);
}

TEST(ODJSingletonFileLogger, DeletingTheInstanceLetsTheNextUseMakeANewOne)
{
    // At shutdown the framework deletes the logger; a later use must not get
    // the deleted object back. The block freed by the delete is kept taken
    // while the next instance is made, so a new instance cannot have the old
    // address and a stale pointer shows as that address.
    auto* first = ODJSingletonFileLogger::getInstance();
    ASSERT_NE(first, nullptr);
    delete first;

    std::vector<void*> taken;
    for (int i = 0; i < 64; ++i)
        taken.push_back(::operator new(sizeof(ODJSingletonFileLogger)));
    const bool oldBlockTaken = std::find(taken.begin(), taken.end(), (void*) first) != taken.end();

    auto* second = ODJSingletonFileLogger::getInstance();
    ASSERT_NE(second, nullptr);
    second->log("after a new start", 0);
    EXPECT_EQ(ODJSingletonFileLogger::getInstance(), second);

    for (void* block : taken)
        ::operator delete(block);
    if (! oldBlockTaken)
        GTEST_SKIP() << "the allocator did not hand the freed block out again";
    EXPECT_NE(second, first);
}
} // namespace
