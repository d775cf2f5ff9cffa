#pragma once
// Free helpers shared by the library layer, the "DB Process" job, the folder
// reader, the iTunes dialog, the track table and the player link.
//
// Paths in these helpers are Windows path texts with "\" separators
// ("E:\VADOZAZ2\a.mp3"); the codec of platform/WindowsPaths.h says which
// folder each drive letter stands for. The text helpers work on characters
// of juce::String, never on bytes. Where a helper reaches the file system
// (isSameFileSize) or compares drives (isSameDrive), an absolute Linux path
// (starting with "/") is accepted as well and goes through the codec.
#include "track/TrackTagInfo.h"

#include <juce_core/juce_core.h>

class TableViewComponent;

//==============================================================================
// Alert boxes.

// The texts of one message box.
struct AlertBoxTexts
{
    juce::String title;
    juce::String message;
    juce::String button;
};

// Numbered texts 73 (title), 75 followed by " : " and the code in decimal,
// 76 (button).
AlertBoxTexts databaseErrorAlertTexts(int errorCode);
// Numbered texts 73, 74 and 76.
AlertBoxTexts noSpaceAlertTexts();

// A modal message box with the information icon and one button, made by the
// default look-and-feel (the program's alert window). Blocks until the user
// closes it; may be called from any thread (the box is shown on the message
// thread).
void showAlertBox(const AlertBoxTexts& texts);

// A failed database operation.
void showDatabaseErrorAlert(int errorCode);
// A copy to a drive failed.
void showNoSpaceAlert();

//==============================================================================
// Path and name helpers. Each takes its text by value and returns a new text.

// Every "\" replaced by "/".
juce::String backslashesToSlashes(juce::String path);
// Every "/" replaced by "\".
juce::String slashesToBackslashes(juce::String path);
// The text after the first "\" (the whole text when there is none):
// "E:\VADOZAZ2\a.mp3" gives "VADOZAZ2\a.mp3".
juce::String pathWithoutDrive(juce::String path);
// The text before the last "." (the path less its extension); empty when
// there is no ".".
juce::String textBeforeLastDot(juce::String path);
// folder = the text up to and including the last "\", name = the rest; with
// no "\" the folder is empty and the name is the whole text.
void splitPath(juce::String path, juce::String& folder, juce::String& name);
// The same text as text.toLowerCase(), made in one pass that converts only
// the characters beyond ASCII through the character functions; a text that
// lowering leaves as it is comes back without a copy.
juce::String lowerCaseText(const juce::String& text);
// The texts up to and including the first "\" of each are equal, compared
// exactly (case matters); two texts without any "\" count as the same drive.
// An absolute Linux path is first turned into its Windows form.
bool isSameDrive(juce::String a, juce::String b);
// The two files have the same size in bytes; a file that does not exist (or
// cannot be found) counts as size 0.
bool isSameFileSize(juce::String a, juce::String b);

// The library folder of the library tree as a Windows path, followed by "\"
// ("C:\VADOZAZ2\").
juce::String getLibraryFolderPathWithSeparator();
// The track table of the main component's track-table container; null when
// there is no main component or container.
TableViewComponent* getTrackTable();

// The name made fit to be one element of a Windows path: each of
// < > ? / \ | : " * becomes "_"; a result of "_" only (or empty) becomes the
// empty text; otherwise trailing "." characters are removed.
juce::String makeSafeFileName(juce::String name);

// The index folder of an artist: "A" to "Z" for an artist starting with that
// letter (after leading blanks and, upper-cased, one leading "THE ", "A " or
// "AN "), "123" for a digit, "#etc" for anything else and for an empty
// artist.
juce::String artistIndexFolderName(juce::String artist);

// The path of a track's file in the music folder under root (a Windows path
// ending with "\", used unchanged):
// root + "ODJ_MUSIC\" + index folder + "\" + artist folder + "\" + album
// folder + "\" + file name. The artist and album folders are the safe names
// of the texts less trailing white space ("Unknown", "Unknown Album" when
// that is empty); the file name is the safe name of the last element of the
// track's full path (empty when that comes out empty).
juce::String buildTargetMusicPath(juce::String root, const TrackTagInfo& track);

// A copy of the track whose full path is buildTargetMusicPath without its
// drive: the path a target database stores.
TrackTagInfo withTargetMusicPath(juce::String root, const TrackTagInfo& track);

// The titles are equal, and the artists and the albums are equal after
// trailing white space is removed from each; case matters. No other field is
// compared.
bool hasSameTags(const TrackTagInfo& a, const TrackTagInfo& b);
