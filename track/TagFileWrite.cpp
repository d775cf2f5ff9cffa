#include "track/TagFileWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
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

int makeTemporaryIn(const juce::File& folder, std::string& temporary)
{
    if (folder == juce::File() || !folder.isDirectory())
        return -1;
    temporary = folder.getChildFile(".ordane-tag-XXXXXX").getFullPathName().toStdString();
    return ::mkostemp(temporary.data(), O_CLOEXEC);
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

bool rewrite(const juce::File& file, const RewriteFill& fill, const RewriteOptions& options)
{
    const juce::File target = resolvedTarget(file);
    const std::string path = target.getFullPathName().toStdString();

    // The file is looked at before it is opened: opening a pipe would wait
    // for a writer.
    struct stat original {};
    const bool exists = ::stat(path.c_str(), &original) == 0;
    if (!exists && !options.createMissing)
        return false;
    if (exists
        && (!S_ISREG(original.st_mode) || ::access(path.c_str(), W_OK) != 0
            || (options.accept && !options.accept(original))))
        return false;

    int source = -1;
    if (exists)
    {
        source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0)
            return false;
    }

    std::string temporary;
    int out = makeTemporaryIn(target.getParentDirectory(), temporary);
    if (out < 0 && options.fallbackFolder)
        out = makeTemporaryIn(options.fallbackFolder(), temporary);
    if (out < 0)
    {
        if (source >= 0)
            ::close(source);
        return false;
    }

    const bool ok = fill(source, out);
    if (source >= 0)
        ::close(source);
    return replaceWithTemporary(out, ok, exists ? &original.st_mode : nullptr, temporary, path);
}
} // namespace tagfile
