#pragma once
#include <juce_core/juce_core.h>

namespace ordane::platform
{
// Writes a diagnostic line where a debugger would show it: standard error,
// through juce::Logger::outputDebugString.
void writeDebugOutput(const juce::String& text);
} // namespace ordane::platform
