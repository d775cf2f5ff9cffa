// The global helpers: alert boxes, path and name helpers, the artist index
// folder, the music path of a track on a target drive and the tag comparison.
#include "library/GlobalHelpers.h"
#include "support/TempSystemRoot.h"

#include "app/InternationalString.h"
#include "app/MainComponent.h"
#include "app/VxAlertWindow.h"
#include "app/VxLookAndFeel.h"
#include "table/TableViewContainerComponent.h"

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <thread>

namespace
{
// Decodes the literal explicitly as UTF-8, because juce::String's plain constructor from const
// char* is meant for ASCII only.
const juce::String u8(const char* text)
{
    return juce::String::fromUTF8(text);
}

// The title is fixed to "Help", and the tag comparison below relies on that when it changes only
// the case. Fields not set here keep their defaults.
TrackTagInfo track(const juce::String& artist, const juce::String& album, const juce::String& fullPath)
{
    TrackTagInfo t;
    t.title = "Help";
    t.artist = artist;
    t.album = album;
    t.fullPath = fullPath;
    return t;
}
} // namespace

//==============================================================================
// Alerts

class AlertTest : public ::testing::Test
{
protected:
    // GoogleTest calls this once, before the first test of the suite, so the language is in place
    // before these tests ask for a text.
    static void SetUpTestSuite()
    {
        // The numbered texts read the language once, when the table is made.
        ::setenv("LANGUAGE", "en_US", 1);
    }

    AlertTest() { juce::LookAndFeel::setDefaultLookAndFeel(&laf); }
    // The body of the destructor runs before the member laf is destroyed, so JUCE is not left with
    // a default that points to a dead object.
    ~AlertTest() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // Records the first modal box that appears and closes it.
    struct BoxCloser : juce::Timer
    {
        // Runs on the message thread, also while a box blocks its caller, because the modal loop
        // keeps dispatching timer messages. That is what lets a test close a box it is itself
        // waiting for.
        void timerCallback() override
        {
            // With no box up yet, the timer keeps running and looks again at the next tick.
            auto* modal = juce::Component::getCurrentlyModalComponent();
            if (modal == nullptr)
                return;
            // Stopped before the box is closed, so that a later box can't overwrite what was
            // recorded.
            stopTimer();
            // A box of another class leaves isProgramBox false but is still closed below, so the
            // waiting call returns and the test fails at its check instead of hanging.
            if (auto* box = dynamic_cast<VxAlertWindow*>(modal))
            {
                isProgramBox = true;
                title = box->getName();
                description = box->getDescription();
                numButtons = box->getNumButtons();
                icon = box->getAlertType();
                // The last text button found wins, so buttonText is only unambiguous together with
                // the check that numButtons is 1.
                for (auto* child : box->getChildren())
                    if (auto* button = dynamic_cast<juce::TextButton*>(child))
                        buttonText = button->getButtonText();
            }
            // Comes last because the box may be deleted once its modal state has ended, so
            // everything must be read from it before.
            modal->exitModalState(0);
        }

        // The starting values differ from what the tests expect, so a field that was not filled in
        // can't pass by chance.
        bool isProgramBox = false;
        juce::String title, description, buttonText;
        int numButtons = 0;
        juce::MessageBoxIconType icon = juce::MessageBoxIconType::NoIcon;
    };

    VxLookAndFeel laf;
};

TEST_F(AlertTest, TextsOfTheTwoBoxes)
{
    struct Case
    {
        AlertBoxTexts texts;
        const char* message;
    };
    // The error number is appended in decimal with its sign, so -3 ends the message as " : -3".
    const Case cases[] = {
        { databaseErrorAlertTexts(900002), "Database Error occurred.\n : 900002" },
        { databaseErrorAlertTexts(-3), "Database Error occurred.\n : -3" },
        { noSpaceAlertTexts(), "The operation can't be completed because the media's remaining size is not enough or "
                               "an unknown system error occurred.\n" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.texts.title, "Caution");
        EXPECT_EQ(c.texts.message, c.message);
        EXPECT_EQ(c.texts.button, "OK");
    }
}

TEST_F(AlertTest, BoxIsTheProgramsAlertWindowAndBlocksUntilClosed)
{
    BoxCloser closer;
    // The timer must be running before the call, which blocks until something closes the box.
    closer.startTimer(20);
    showDatabaseErrorAlert(42); // returns once the closer has ended the box
    // Fatal, since the fields below hold only their defaults if no program box was recorded.
    ASSERT_TRUE(closer.isProgramBox);
    const auto expected = databaseErrorAlertTexts(42);
    EXPECT_EQ(closer.title, expected.title);
    // The window joins title and message with a full stop and a blank: "Caution. Database Error
    // occurred.", then a new line and " : 42".
    EXPECT_EQ(closer.description, expected.title + ". " + expected.message);
    EXPECT_EQ(closer.numButtons, 1);
    EXPECT_EQ(closer.icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ(closer.buttonText, expected.button);
}

// The "DB Process" job shows the no-space box from its own thread.
TEST_F(AlertTest, BoxFromAnotherThreadIsShownOnTheMessageThread)
{
    BoxCloser closer;
    closer.startTimer(20);
    // Atomic because the job thread sets it while this thread polls it.
    std::atomic<bool> done { false };
    std::thread job([&done] {
        showNoSpaceAlert();
        done = true;
    });
    // This thread plays the message thread: the box and the closer's timer both depend on its
    // loop. It runs in slices of 10 ms, at most 500 of them, which is about five seconds, and
    // stops early once the job is done.
    for (int i = 0; i < 500 && ! done; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    // Joined ahead of the fatal check, because leaving the test with a joinable std::thread would
    // terminate the program.
    job.join();
    ASSERT_TRUE(closer.isProgramBox);
    EXPECT_EQ(closer.description, noSpaceAlertTexts().title + ". " + noSpaceAlertTexts().message);
}

//==============================================================================
// Path and name helpers

TEST(PathHelpers, SeparatorsDriveDotAndSplit)
{
    EXPECT_EQ(backslashesToSlashes(u8("C:\\a\\日本\\b/c")), u8("C:/a/日本/b/c"));
    EXPECT_EQ(slashesToBackslashes(u8("/C/VADOZAZ2/日本/")), u8("\\C\\VADOZAZ2\\日本\\"));

    struct DriveCase
    {
        const char* in;
        const char* out;
    };
    // What goes is the text up to and including the first backslash, not a fixed two characters:
    // "\a" gives "a", while "file.mp3" has no backslash and stays whole.
    for (const auto& c : { DriveCase { "E:\\VADOZAZ2\\a.mp3", "VADOZAZ2\\a.mp3" }, DriveCase { "file.mp3", "file.mp3" },
                           DriveCase { "\\a", "a" }, DriveCase { "E:\\", "" }, DriveCase { "", "" },
                           DriveCase { "日:\\曲\\a", "曲\\a" } })
        EXPECT_EQ(pathWithoutDrive(u8(c.in)), u8(c.out)) << c.in;

    // The last dot counts even when it is in a folder name, so "C:\a.b\file" is cut to "C:\a".
    // Without a dot the result is empty, not the whole text.
    for (const auto& c : { DriveCase { "C:\\a.b\\file", "C:\\a" }, DriveCase { "C:\\file", "" },
                           DriveCase { "C:\\m\\x.tar.gz", "C:\\m\\x.tar" }, DriveCase { ".mp3", "" },
                           DriveCase { "C:\\曲.mp3", "C:\\曲" }, DriveCase { "", "" } })
        EXPECT_EQ(textBeforeLastDot(u8(c.in)), u8(c.out)) << c.in;

    struct SplitCase
    {
        const char* path;
        const char* folder;
        const char* name;
    };
    // The last backslash stays with the folder, so folder and name put together give the path
    // again in each case.
    for (const auto& c : { SplitCase { "C:\\m\\曲.mp3", "C:\\m\\", "曲.mp3" }, SplitCase { "a.mp3", "", "a.mp3" },
                           SplitCase { "C:\\m\\", "C:\\m\\", "" }, SplitCase { "\\x", "\\", "x" },
                           SplitCase { "", "", "" } })
    {
        // Filled beforehand to show that both outputs are overwritten even when the result is
        // empty.
        juce::String folder = "old", name = "old";
        splitPath(u8(c.path), folder, name);
        EXPECT_EQ(folder, u8(c.folder)) << c.path;
        EXPECT_EQ(name, u8(c.name)) << c.path;
    }
}

TEST(PathHelpers, SameDrive)
{
    TempSystemRoot root { "ordane_helpers" };
    // The file is not created, as this comparison is about the paths alone.
    const auto onC = root.folder.getChildFile("m/a.mp3").getFullPathName();
    struct Case
    {
        juce::String a, b;
        bool same;
    };
    // The text before the first separator decides. Two paths that start with "VADOZAZ2" therefore
    // match without a drive letter, and "a.mp3" and "b.mp3" match because neither has such a part.
    const Case cases[] = {
        { "C:\\a", "C:\\b", true },
        { "C:\\a", "c:\\b", false }, // case matters
        { "C:\\a", "E:\\a", false },
        { "a.mp3", "b.mp3", true },  // no separator in either
        { "C:\\a", "a.mp3", false },
        { "VADOZAZ2\\a", "VADOZAZ2\\b", true },
        { onC, "C:\\x", true },      // a Linux path on the system root is on C
        { onC, "E:\\m\\a.mp3", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSameDrive(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(PathHelpers, SameFileSize)
{
    TempSystemRoot root { "ordane_helpers" };
    // Writes a file of the given number of zero bytes into the folder that serves as drive C and
    // returns its Linux path. The cases reach the same file as "C:\" plus its name.
    const auto write = [&root](const char* name, int size) {
        auto file = root.folder.getChildFile(name);
        file.replaceWithData(juce::MemoryBlock(static_cast<size_t>(size), true).getData(), static_cast<size_t>(size));
        return file.getFullPathName();
    };
    const auto ten = write("ten.bin", 10);
    write("ten too.bin", 10);
    write("eleven.bin", 11);
    write("empty.bin", 0);
    root.folder.getChildFile("folder").createDirectory();
    struct Case
    {
        juce::String a, b;
        bool same;
    };
    // Anything that is not found as a file has size 0. "C:\TEN.BIN" is thus 0 against 10 and
    // differs, while a missing file equals the empty one.
    const Case cases[] = {
        { "C:\\ten.bin", "C:\\ten too.bin", true },
        { "C:\\ten.bin", "C:\\eleven.bin", false },
        { ten, "C:\\ten too.bin", true },          // a Linux path and a Windows path
        { "C:\\missing.bin", "C:\\empty.bin", true }, // missing counts as 0
        { "C:\\missing.bin", "C:\\ten.bin", false },
        { "Q:\\ten.bin", "C:\\empty.bin", true },   // no drive Q: not found, size 0
        { "C:\\TEN.BIN", "C:\\ten.bin", false },    // names compare with case
        { "C:\\folder", "C:\\empty.bin", true },    // a folder is not a file
        { "", "C:\\ten.bin", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSameFileSize(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(PathHelpers, LibraryFolderWithSeparatorIsOnDriveC)
{
    {
        // The inner block ends this root before the variable is set by hand below.
        TempSystemRoot root { "ordane_helpers" };
        EXPECT_EQ(getLibraryFolderPathWithSeparator(), "C:\\VADOZAZ2\\");
    }
    // No system root folder: no library folder, only the separator.
    ::setenv("ORDANE_SYSTEM_ROOT", "/nonexistent/ordane/root", 1);
    // Not fatal, so that the variable is removed again even if this check fails and later tests
    // don't inherit it.
    EXPECT_EQ(getLibraryFolderPathWithSeparator(), "\\");
    ::unsetenv("ORDANE_SYSTEM_ROOT");
}

TEST(PathHelpers, TrackTableOfTheMainComponent)
{
    TempSystemRoot root { "ordane_helpers" };
    auto* main = TheMainComponent::getInstance();
    ASSERT_NE(main, nullptr);
    // The cast gives null for a component of another type, which the next check catches before the
    // pointer is used.
    auto* container = dynamic_cast<TableViewContainerComponent*>(main->getComponent(ComponentTypes::tableContainer));
    ASSERT_NE(container, nullptr);
    // Checked separately, because two null pointers would pass the comparison below.
    EXPECT_NE(getTrackTable(), nullptr);
    EXPECT_EQ(getTrackTable(), container->getTable());
    // The test deletes the instance itself, while the temporary root, destroyed at the end of the
    // scope, still exists.
    delete main;
}

//==============================================================================
// Names

TEST(Names, SafeFileName)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // Forbidden characters become underscores, a name of nothing but underscores becomes empty,
    // and the dots at the end go last. "?." turns into "_.", which is not only underscores, and
    // then into "_". For "x. ." one dot goes and the blank before it stops the trimming.
    const Case cases[] = {
        { "???", "" },
        { "AB/CD", "AB_CD" },
        { "Vol. 2...", "Vol. 2" },
        { "...", "" },
        { "", "" },
        { "<>?/\\|:\"*", "" },
        { "a<b>c?d/e\\f|g:h\"i*j", "a_b_c_d_e_f_g_h_i_j" },
        { "__", "" },
        { "?.", "_" }, // not underscores only before the dots go
        { "a_.", "a_" },
        { "x. .", "x. " },
        { "曲名?", "曲名_" },
        { ".hidden", ".hidden" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeSafeFileName(u8(c.in)), u8(c.out)) << c.in;
}

TEST(Names, ArtistIndexFolder)
{
    struct Case
    {
        const char* artist;
        const char* folder;
    };
    // Leading blanks go first, then one article with the blank after it, in any case. The next
    // character decides: a Latin letter gives its capital, a digit "123", anything else or nothing
    // "#etc". "A An B" leaves "An B" and so "A"; "The  Two" leaves a blank in front and so "#etc".
    // The accented names are split into several literals because a following "b" would be read as
    // part of the hex escape.
    const Case cases[] = {
        { "The Rivers", "R" },
        { "a-one", "A" },       // no blank after the A: no article
        { "An Artist", "A" },   // the rest after the article starts with A
        { "   the x", "X" },
        { "2Step", "123" },
        { "9", "123" },
        { "0 Degrees", "123" },
        { "\xc3\x89" "b\xc3\xa8" "ne", "#etc" }, // accented capital
        { "\xc3\xa9" "b\xc3\xa8" "ne", "#etc" },
        { "", "#etc" },
        { "THE ", "#etc" },
        { "   ", "#etc" },
        { "the beatles", "B" },
        { "THE", "T" },
        { "A", "A" },
        { "AN ", "#etc" },
        { "A An B", "A" },      // one article only
        { "The  Two", "#etc" }, // nothing trimmed after the article
        { "!!!", "#etc" },
        { "\tTab", "#etc" },    // only blanks lead
        { "zz", "Z" },
        { "\xe3\x81\x82\xe3\x81\x84", "#etc" },      // hiragana
        { "\xe3\x82\xab\xe3\x82\xbf", "#etc" },      // katakana
        { "\xef\xbd\xb6\xef\xbe\x80", "#etc" },      // half-width katakana
        { "\xe6\xbc\xa2\xe5\xad\x97", "#etc" },      // kanji
        { "\xef\xbc\xa1\xef\xbc\xa2", "#etc" },      // full-width Latin letters
        { "\xef\xbc\x91\xef\xbc\x92", "#etc" },      // full-width digits
    };
    for (const auto& c : cases)
        EXPECT_EQ(artistIndexFolderName(u8(c.artist)), u8(c.folder)) << c.artist;
}

TEST(Names, TargetMusicPath)
{
    const juce::String root = "E:\\VADOZAZ2\\";
    const auto longArtist = juce::String::repeatedString("x", 255);
    // Each of the 200 characters takes three bytes in UTF-8, 600 in all, so a limit counted in
    // bytes would show as well as one counted in characters.
    const auto longJapanese = juce::String::repeatedString(u8("\xe6\x9b\xb2"), 200);
    struct Case
    {
        juce::String artist, album, fullPath, expected;
    };
    const Case cases[] = {
        { "The Rivers ", "", "C:\\m\\01 Help?.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\R\\The Rivers\\Unknown Album\\01 Help_.mp3" },
        { "AC/DC ", "Back: In *Black*", "C:\\a.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\A\\AC_DC\\Back_ In _Black_\\a.mp3" },
        { "", "???", "C:\\a.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\#etc\\Unknown\\Unknown Album\\a.mp3" },
        { "   ", "  \t", "C:\\a.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\#etc\\Unknown\\Unknown Album\\a.mp3" },
        { " The Rivers", "Live...", "C:\\a.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\R\\ The Rivers\\Live\\a.mp3" },
        { "2Step", "A", "C:\\m\\", "E:\\VADOZAZ2\\ODJ_MUSIC\\123\\2Step\\A\\" }, // no file name
        { "x", "y", "song.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\X\\x\\y\\song.mp3" },
        { "x", "y", "C:\\m\\...", "E:\\VADOZAZ2\\ODJ_MUSIC\\X\\x\\y\\" },
        // Linux full paths: the last "/" element is the name; a "\" in it is
        // made safe.
        { "x", "y", "/home/u/m/01 Help?.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\X\\x\\y\\01 Help_.mp3" },
        { "x", "y", "/home/u/a\\b.mp3", "E:\\VADOZAZ2\\ODJ_MUSIC\\X\\x\\y\\a_b.mp3" },
        // Long names are kept whole.
        { longArtist, longJapanese, "C:\\" + longJapanese + ".mp3",
          "E:\\VADOZAZ2\\ODJ_MUSIC\\X\\" + longArtist + "\\" + longJapanese + "\\" + longJapanese + ".mp3" },
        { u8("\xe3\x81\x82 / B"), "y", "C:\\a.mp3",
          u8("E:\\VADOZAZ2\\ODJ_MUSIC\\#etc\\\xe3\x81\x82 _ B\\y\\a.mp3") },
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildTargetMusicPath(root, track(c.artist, c.album, c.fullPath)), c.expected) << c.artist;

    // The root is used as it is.
    EXPECT_EQ(buildTargetMusicPath("E:\\VADOZAZ2", track("x", "y", "C:\\a.mp3")),
              "E:\\VADOZAZ2ODJ_MUSIC\\X\\x\\y\\a.mp3");
}

TEST(Names, WithTargetMusicPathDropsTheDriveAndKeepsTheRest)
{
    // Genre, id and picture play no part in the path, so they show that the other fields are
    // carried over into the copy.
    auto source = track("The Rivers ", "", "C:\\m\\01 Help?.mp3");
    source.genre = "Rock";
    source.trackId = 17;
    source.picture.append("jpg", 3);
    const auto copy = withTargetMusicPath("E:\\VADOZAZ2\\", source);
    // The target path built for "E:\VADOZAZ2\" without its leading "E:\".
    EXPECT_EQ(copy.fullPath, "VADOZAZ2\\ODJ_MUSIC\\R\\The Rivers\\Unknown Album\\01 Help_.mp3");
    EXPECT_EQ(copy.title, source.title);
    EXPECT_EQ(copy.artist, source.artist);
    EXPECT_EQ(copy.genre, "Rock");
    EXPECT_EQ(copy.trackId, 17);
    EXPECT_EQ(copy.picture, source.picture);
    // The new path goes into the returned copy only; the track passed in keeps its own.
    EXPECT_EQ(source.fullPath, "C:\\m\\01 Help?.mp3");
}

TEST(Names, SameTagsFieldByField)
{
    TrackTagInfo base = track("Artist", "Album", "C:\\a.mp3");
    struct Case
    {
        const char* what;
        std::function<void(TrackTagInfo&)> change;
        bool same;
    };
    // Only title, artist and album decide, and case matters in the title and artist cases here.
    // Blanks and tabs at the end are ignored for artist and album but count in the title, so "Help
    // " differs from "Help" while "Artist" with " \t " after it is still the same.
    const Case cases[] = {
        { "nothing", [](TrackTagInfo&) {}, true },
        { "title case", [](TrackTagInfo& t) { t.title = "help"; }, false },
        { "title trailing blank", [](TrackTagInfo& t) { t.title << " "; }, false },
        { "artist trailing blanks", [](TrackTagInfo& t) { t.artist << " \t "; }, true },
        { "artist leading blank", [](TrackTagInfo& t) { t.artist = " " + t.artist; }, false },
        { "artist case", [](TrackTagInfo& t) { t.artist = "ARTIST"; }, false },
        { "album trailing blank", [](TrackTagInfo& t) { t.album << " "; }, true },
        { "album other", [](TrackTagInfo& t) { t.album = "Albums"; }, false },
        { "album emptied", [](TrackTagInfo& t) { t.album = ""; }, false },
        { "genre", [](TrackTagInfo& t) { t.genre = "Pop"; }, true },
        { "year, bpm, key", [](TrackTagInfo& t) { t.year = "1999"; t.bpm = "128"; t.key = "Am"; }, true },
        { "full path", [](TrackTagInfo& t) { t.fullPath = "E:\\other.mp3"; }, true },
        { "ids", [](TrackTagInfo& t) { t.trackId = 5; t.playerId = 2; }, true },
    };
    for (const auto& c : cases)
    {
        // Each case starts from a new copy, so changes don't add up from one case to the next.
        TrackTagInfo other = base;
        c.change(other);
        EXPECT_EQ(hasSameTags(base, other), c.same) << c.what;
        // Repeated with the arguments swapped, because the ignored blanks may be on either side.
        EXPECT_EQ(hasSameTags(other, base), c.same) << c.what;
    }
}
