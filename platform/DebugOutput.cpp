/*
 * Passes text on unchanged and keeps no state between calls.
 */
#include "platform/DebugOutput.h"

namespace ordane::platform
{
void writeDebugOutput(const juce::String& text)
{
    juce::Logger::outputDebugString(text);
}
} // namespace ordane::platform
