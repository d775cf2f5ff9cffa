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
} // namespace ordane::platform
