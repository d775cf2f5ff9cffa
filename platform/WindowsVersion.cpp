/*
 * Copies the header's two fixed numbers to the caller, asking no system.
 */
#include "platform/WindowsVersion.h"

namespace ordane::platform
{
bool queryWindowsVersion(unsigned int& major, unsigned int& minor)
{
    major = reportedMajorVersion;
    minor = reportedMinorVersion;
    return true;
}
} // namespace ordane::platform
