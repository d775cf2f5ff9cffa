#pragma once
// The program's default typeface on Linux.
//
// The program asks for the face named in "font.ini", or for "ＭＳ Ｐゴシック"
// when there is no such file. Neither is normally installed here, and JUCE on
// Linux draws no text at all with a default face that is missing, so the
// requested name is resolved against the installed faces: the name (trimmed)
// when it is installed, else "IPAPGothic", else "DejaVu Sans".
#include <juce_graphics/juce_graphics.h>

namespace ordane::platform
{
// The face asked for when "font.ini" does not exist.
juce::String defaultRequestedTypefaceName();

// The faces tried, in order, when the requested one is not installed.
juce::StringArray fallbackTypefaceNames();

// The face name held by a "font.ini" file: its whole text when the file
// exists, otherwise defaultRequestedTypefaceName(). The text is returned as
// written; resolveTypefaceName trims it.
juce::String readTypefaceNameFile(const juce::File& fontIni);

// The installed face to use for a requested one, given the family names that
// are installed (compared exactly, as JUCE's font lookup does): the trimmed
// request when installed, else the first installed face of
// fallbackTypefaceNames(); empty when none of them is installed, which leaves
// JUCE's own choice of default face in place.
juce::String resolveTypefaceName(const juce::String& requested, const juce::StringArray& installed);

// The same against the faces installed on this machine.
juce::String resolveTypefaceName(const juce::String& requested);

// The family names of the faces installed on this machine (read once).
const juce::StringArray& installedTypefaceNames();

// True when a face of that family name is installed on this machine.
bool isTypefaceInstalled(const juce::String& name);
} // namespace ordane::platform
