#pragma once
#include <juce_core/juce_core.h>

namespace ordane::platform
{
// The folder that stands for the root of the drive holding the Windows
// folder: the user's home folder, or ORDANE_SYSTEM_ROOT when it is set (tests
// always set it to a temporary folder).
juce::File systemRootFolder();

// The program's application-data folder: the XDG config folder + "/Vexmoor".
juce::File applicationDataFolder();

// The file at `relativePath` ("/" separators) below `folder`, joined as text.
// juce::File::getChildFile takes a path that starts with "~" for one in a
// home folder, so a file or folder named "~" or "~notes" would be looked
// for, or written, somewhere other than in `folder`.
juce::File fileBelow(const juce::File& folder, const juce::String& relativePath);
} // namespace ordane::platform
