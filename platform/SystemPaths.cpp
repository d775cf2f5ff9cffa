#include "platform/SystemPaths.h"

namespace ordane::platform
{
juce::File systemRootFolder()
{
    const auto overridden = juce::SystemStats::getEnvironmentVariable("ORDANE_SYSTEM_ROOT", {});
    if (overridden.isNotEmpty() && juce::File::isAbsolutePath(overridden))
        return juce::File(overridden);
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
}

juce::File applicationDataFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Vexmoor");
}

juce::File fileBelow(const juce::File& folder, const juce::String& relativePath)
{
    auto path = folder.getFullPathName();
    if (!path.endsWithChar('/'))
        path << '/';
    return juce::File(path + relativePath);
}
} // namespace ordane::platform
