#include "app/SystemUtilities.h"
#include "platform/HiddenFiles.h"
#include "platform/WindowsVersion.h"

#include <sys/stat.h>

bool isRegularFile(const juce::File& file)
{
    struct stat info {};
    return ::stat(file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG(info.st_mode);
}

bool setFileHidden(const juce::File& file)
{
    // On Linux isHidden() only looks at the leading dot, so a missing
    // ".ODJMEMO" would count as hidden: check that the file is there first.
    if (!file.exists())
        return false;

    if (file.isHidden())
        return true;

    return ordane::platform::markFileHidden(file);
}

bool getWindowsVersionNumbers(unsigned int* major, unsigned int* minor)
{
    if (major == nullptr && minor == nullptr)
        return false;

    unsigned int maj = 0, min = 0;
    if (!ordane::platform::queryWindowsVersion(maj, min))
        return false;

    if (major != nullptr)
        *major = maj;
    if (minor != nullptr)
        *minor = min;
    return true;
}

int getWindowsVersion()
{
    unsigned int major = 0, minor = 0;
    if (!getWindowsVersionNumbers(&major, &minor))
        return -1;

    return (int) ((major << 8) | (minor & 0xffu));
}
