#include "track/TagFileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace tagfile
{
juce::File resolvedTarget(const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return file;
    // realpath() follows every link in the chain and in the folders, and
    // fails on a dangling link or a loop.
    char* resolved = ::realpath(path.toRawUTF8(), nullptr);
    if (resolved == nullptr)
        return file;
    const juce::File target(juce::String::fromUTF8(resolved));
    std::free(resolved);
    return target;
}

bool writeAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool replaceWithTemporary(int out, bool ok, const mode_t* originalMode, const std::string& temporary,
                          const std::string& path)
{
    if (ok && originalMode != nullptr)
        ok = ::fchmod(out, *originalMode & 07777) == 0;
    if (ok)
        ok = ::fsync(out) == 0;
    if (::close(out) != 0)
        ok = false;
    if (ok)
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}
} // namespace tagfile
