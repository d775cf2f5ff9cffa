#include "track/TagFileWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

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

bool copyRange(int source, int out, int64_t from, int64_t to)
{
    std::vector<char> buffer(1 << 20);
    int64_t position = from;
    while (to < 0 || position < to)
    {
        size_t want = buffer.size();
        if (to >= 0)
            want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), to - position));
        const ssize_t n = ::pread(source, buffer.data(), want, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return to < 0;
        if (!writeAll(out, buffer.data(), static_cast<size_t>(n)))
            return false;
        position += n;
    }
    return true;
}

int makeTemporaryBeside(const juce::File& target, std::string& temporary)
{
    temporary = target.getParentDirectory()
                    .getChildFile("." + target.getFileName() + ".XXXXXX")
                    .getFullPathName()
                    .toStdString();
    return ::mkstemp(temporary.data());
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
