#include "library/GlobalHelpers.h"

#include "app/InternationalString.h"
#include "platform/DebugOutput.h"
#include "platform/WindowsPaths.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>

namespace
{
constexpr int kTextCaution = 73;
constexpr int kTextNoSpace = 74;
constexpr int kTextDatabaseError = 75;
constexpr int kTextOk = 76;

juce::String numberedText(int id)
{
    return InternationalString::getInstance()->get(id);
}

// A path text of the program: an absolute Linux path is turned into its
// Windows form; any other text is taken as a Windows path already.
juce::String asWindowsPath(const juce::String& path)
{
    if (! path.startsWithChar('/'))
        return path;
    const auto windows = ordane::platform::toWindowsPath(juce::File(path));
    return windows.isNotEmpty() ? windows : path;
}

juce::int64 fileSizeOf(const juce::String& path)
{
    if (path.isEmpty())
        return 0;
    const auto file = ordane::platform::fileFromPathText(path);
    return file.existsAsFile() ? file.getSize() : 0;
}

// The safe folder name of a text less its trailing white space, or the
// fallback when that is empty.
juce::String folderNameOf(const juce::String& text, const juce::String& fallback)
{
    if (text.isEmpty())
        return fallback;
    const auto safe = makeSafeFileName(text.trimEnd());
    return safe.isEmpty() ? fallback : safe;
}
} // namespace

//==============================================================================
AlertBoxTexts databaseErrorAlertTexts(int errorCode)
{
    return { numberedText(kTextCaution), numberedText(kTextDatabaseError) + " : " + juce::String(errorCode),
             numberedText(kTextOk) };
}

AlertBoxTexts noSpaceAlertTexts()
{
    return { numberedText(kTextCaution), numberedText(kTextNoSpace), numberedText(kTextOk) };
}

void showAlertBox(const AlertBoxTexts& texts)
{
    // JUCE makes the box with the default look-and-feel's createAlertWindow
    // (the program's alert window; Linux has no native boxes) and runs it
    // modally on the message thread, blocking a calling thread until then.
    juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::InfoIcon, texts.title, texts.message, texts.button);
}

void showDatabaseErrorAlert(int errorCode)
{
    showAlertBox(databaseErrorAlertTexts(errorCode));
}

void showNoSpaceAlert()
{
    showAlertBox(noSpaceAlertTexts());
}

//==============================================================================
juce::String backslashesToSlashes(juce::String path)
{
    return path.replaceCharacter('\\', '/');
}

juce::String slashesToBackslashes(juce::String path)
{
    return path.replaceCharacter('/', '\\');
}

juce::String pathWithoutDrive(juce::String path)
{
    const int separator = path.indexOfChar('\\');
    return separator < 0 ? path : path.substring(separator + 1);
}

juce::String textBeforeLastDot(juce::String path)
{
    const int dot = path.lastIndexOfChar('.');
    return dot < 0 ? juce::String() : path.substring(0, dot);
}

void splitPath(juce::String path, juce::String& folder, juce::String& name)
{
    const int separator = path.lastIndexOfChar('\\');
    folder = path.substring(0, separator + 1);
    name = path.substring(separator + 1);
}

juce::String lowerCaseText(const juce::String& text)
{
    // Character by character as toLowerCase converts them, with the ASCII
    // ones (the capitals A to Z lower to a to z, the others stay) done in
    // place of a conversion call. When the character type of the current
    // locale lowers an ASCII capital otherwise (a Turkish one lowers "I" to a
    // dotless i), toLowerCase does all of it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    size_t length = 0;
    bool maybeChanges = false;
    for (; bytes[length] != 0; ++length)
        maybeChanges |= bytes[length] >= 0x80 || (bytes[length] >= 'A' && bytes[length] <= 'Z');
    if (!maybeChanges)
        return text;
    if (juce::CharacterFunctions::toLowerCase('I') != 'i')
        return text.toLowerCase();

    // A lowered character takes at most half as many bytes again as it did
    // (two bytes become three at most, three become four).
    char shortText[512];
    juce::HeapBlock<char> longText;
    char* lowered = shortText;
    const size_t room = 2 * length + 1;
    if (room > sizeof shortText)
    {
        longText.malloc(room);
        lowered = longText.get();
    }
    bool changed = false;
    size_t at = 0;
    char* out = lowered;
    while (at < length)
    {
        const unsigned char c = bytes[at];
        if (c < 0x80)
        {
            const bool capital = c >= 'A' && c <= 'Z';
            changed |= capital;
            *out++ = static_cast<char>(capital ? c + ('a' - 'A') : c);
            ++at;
            continue;
        }
        juce::CharPointer_UTF8 in(reinterpret_cast<const char*>(bytes + at));
        const auto character = in.getAndAdvance();
        const auto next = static_cast<size_t>(reinterpret_cast<const unsigned char*>(in.getAddress()) - bytes);
        // Kana, the CJK ideographs and the Hangul syllables have no case.
        const bool caseless = (character >= 0x3040 && character <= 0x9FFF) || (character >= 0xAC00 && character <= 0xD7A3);
        const auto lower = caseless ? character : juce::CharacterFunctions::toLowerCase(character);
        if (lower == character)
        {
            std::memcpy(out, bytes + at, next - at);
            out += next - at;
        }
        else
        {
            changed = true;
            juce::CharPointer_UTF8 writer(out);
            writer.write(lower);
            out = writer.getAddress();
        }
        at = next;
    }
    if (!changed)
        return text;
    return juce::String(juce::CharPointer_UTF8(lowered), juce::CharPointer_UTF8(out));
}

bool isSameDrive(juce::String a, juce::String b)
{
    const auto driveOf = [](const juce::String& path) {
        const int separator = path.indexOfChar('\\');
        return separator < 0 ? juce::String() : path.substring(0, separator + 1);
    };
    return driveOf(asWindowsPath(a)) == driveOf(asWindowsPath(b));
}

bool isSameFileSize(juce::String a, juce::String b)
{
    return fileSizeOf(a) == fileSizeOf(b);
}

juce::String makeSafeFileName(juce::String name)
{
    for (const auto c : { '<', '>', '?', '/', '\\', '|', ':', '"', '*' })
        name = name.replaceCharacter(static_cast<juce::juce_wchar>(c), '_');

    if (name.containsOnly("_"))
        return {};

    while (name.endsWithChar('.'))
        name = name.dropLastCharacters(1);
    return name;
}

juce::String artistIndexFolderName(juce::String artist)
{
    const juce::String other("#etc");
    for (;;)
    {
        if (artist.isEmpty())
            return other;
        if (! artist.startsWithChar(' '))
            break;
        while (artist.startsWithChar(' '))
            artist = artist.substring(1);
    }

    artist = artist.toUpperCase();
    if (artist.startsWith("THE "))
        artist = artist.substring(4);
    else if (artist.startsWith("A "))
        artist = artist.substring(2);
    else if (artist.startsWith("AN "))
        artist = artist.substring(3);

    if (artist.isEmpty())
        return other;
    const auto first = artist[0];
    if (first >= 'A' && first <= 'Z')
        return juce::String::charToString(first);
    if (first >= '0' && first <= '9')
        return "123";
    return other;
}

juce::String buildTargetMusicPath(juce::String root, const TrackTagInfo& track)
{
    // The file name is the last element of the full path; an absolute Linux
    // path has "/" separators (and a "\" inside a Linux name is made safe
    // below rather than taken for a separator).
    const auto& fullPath = track.fullPath;
    const juce::juce_wchar separator = fullPath.startsWithChar('/') ? '/' : '\\';
    const auto fileName = makeSafeFileName(fullPath.substring(fullPath.lastIndexOfChar(separator) + 1));

    auto path = root + "ODJ_MUSIC" + "\\" + artistIndexFolderName(track.artist);
    ordane::platform::writeDebugOutput(path);

    path << "\\" << folderNameOf(track.artist, "Unknown");
    path << "\\" << folderNameOf(track.album, "Unknown Album");
    path << "\\" << fileName;
    return path;
}

TrackTagInfo withTargetMusicPath(juce::String root, const TrackTagInfo& track)
{
    TrackTagInfo copy(track);
    copy.fullPath = pathWithoutDrive(buildTargetMusicPath(root, track));
    return copy;
}

bool hasSameTags(const TrackTagInfo& a, const TrackTagInfo& b)
{
    return a.title == b.title && a.artist.trimEnd() == b.artist.trimEnd() && a.album.trimEnd() == b.album.trimEnd();
}
