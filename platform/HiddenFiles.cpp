/*
 * Only tests that the path exists; nothing on disk changes.
 */
#include "platform/HiddenFiles.h"

namespace ordane::platform
{
bool markFileHidden(const juce::File& file)
{
    return file.exists();
}
} // namespace ordane::platform
