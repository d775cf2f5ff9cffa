#include "platform/SystemPaths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace ordane::platform
{
namespace
{
// The home folder of the user's entry in the password database; juce::File()
// when there is none.
juce::File homeFolderOfUser()
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return juce::File(juce::String::fromUTF8(found->pw_dir));
}
} // namespace

juce::File systemRootFolder()
{
    const auto overridden = juce::SystemStats::getEnvironmentVariable("ORDANE_SYSTEM_ROOT", {});
    if (overridden.isNotEmpty() && juce::File::isAbsolutePath(overridden))
        return juce::File(overridden);
    // JUCE takes HOME as it is whenever it is set: an empty one gives no file
    // and a relative one a folder below the working folder. Only an absolute
    // HOME names the home folder; otherwise the password database does, as
    // it does when HOME is not set.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '/')
        return juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    return homeFolderOfUser();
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
