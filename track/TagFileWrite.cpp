#include "track/TagFileWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tagfile
{
namespace
{
// Whether two looks at a path saw one file of one length.
bool sameFileAndLength(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}
} // namespace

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

juce::File missingFileOfLink(const juce::File& link)
{
    std::string path = link.getFullPathName().toStdString();
    for (int hop = 0; hop < 40; ++hop)
    {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
        {
            if (errno != ENOENT)
                return {};
            const auto slash = path.find_last_of('/');
            if (slash == std::string::npos || slash + 1 == path.size())
                return {};
            const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
            char* resolved = ::realpath(folder.c_str(), nullptr);
            if (resolved == nullptr)
                return {};
            std::string result(resolved);
            std::free(resolved);
            if (result.back() != '/')
                result += '/';
            result += path.substr(slash + 1);
            return juce::File(juce::String::fromUTF8(result.c_str()));
        }
        if (!S_ISLNK(info.st_mode))
            return {};

        std::string next(size_t(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), next.data(), next.size());
        if (n <= 0 || size_t(n) >= next.size())
            return {};
        next.resize(size_t(n));
        if (next.front() != '/')
            next = path.substr(0, path.find_last_of('/') + 1) + next;
        path = next;
    }
    return {};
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

bool keepOwnershipAndMode(int out, const struct stat& original)
{
    if (::fchown(out, original.st_uid, original.st_gid) != 0)
    {
        // Failing that, the group alone; failing both, the write goes on.
        [[maybe_unused]] const int groupKept = ::fchown(out, static_cast<uid_t>(-1), original.st_gid);
    }
    return ::fchmod(out, original.st_mode & 07777) == 0;
}

bool replaceWithTemporary(int out, bool ok, const struct stat* original, const std::string& temporary,
                          const std::string& path)
{
    if (ok)
        ok = ::fsync(out) == 0;
    if (::close(out) != 0)
        ok = false;
    // The copy took its time: a file that was removed, replaced (by a link
    // too) or changed in length since it was opened is not the one the new
    // contents were made from, and is left as it is.
    if (ok && original != nullptr)
    {
        struct stat now {};
        ok = ::lstat(path.c_str(), &now) == 0 && sameFileAndLength(now, *original);
    }
    if (ok)
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

bool rewrite(const juce::File& file, const RewriteFill& fill, const RewriteOptions& options)
{
    juce::File target = resolvedTarget(file);
    std::string path = target.getFullPathName().toStdString();

    // The file is looked at before it is opened: opening a pipe would wait
    // for a writer.
    struct stat original {};
    const bool exists = ::stat(path.c_str(), &original) == 0;
    if (!exists && !options.createMissing)
        return false;
    // A link to a file that does not exist yet does not resolve: the new
    // file is made where the link points, so that the link stays a link
    // instead of being replaced. A chain that leads nowhere is refused.
    if (!exists && target.isSymbolicLink())
    {
        target = missingFileOfLink(target);
        if (target == juce::File())
            return false;
        path = target.getFullPathName().toStdString();
    }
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
        // What was opened must be the file looked at above: one replaced,
        // grown or cut short in between is not what the checks (and the
        // caller's reading of it) were about, and is left as it is.
        struct stat opened {};
        if (::fstat(source, &opened) != 0 || !sameFileAndLength(opened, original))
        {
            ::close(source);
            return false;
        }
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

    // The new file takes the owner, group and permission bits of the one it
    // replaces.
    const bool ok = fill(source, out) && (!exists || keepOwnershipAndMode(out, original));
    // The source stays open until the new file is in place: on file systems
    // that make up inode numbers (FAT and exFAT drives) a file no one holds
    // open may come back with another number, which the check before the
    // rename would take for another file.
    const bool replaced = replaceWithTemporary(out, ok, exists ? &original : nullptr, temporary, path);
    if (source >= 0)
        ::close(source);
    return replaced;
}
} // namespace tagfile
