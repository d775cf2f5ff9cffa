#pragma once
#include <juce_core/juce_core.h>

namespace ordane::platform
{
// Marks a file or folder hidden. On Linux a leading dot in the name is what
// hides a file, and the program's hidden folders (".ODJMEMO") already have
// one, so there is no attribute to set: this succeeds when the file exists
// and fails when it does not.
bool markFileHidden(const juce::File& file);
} // namespace ordane::platform
