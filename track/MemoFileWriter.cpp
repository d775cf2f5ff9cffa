#include "track/MemoFileWriter.h"

#include "app/SystemUtilities.h"
#include "track/TagFileWrite.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

MemoFileWriter::MemoFileWriter(const MemoFile* source)
{
    if (source != nullptr)
        copyFrom(*source);
}

MemoFileWriter::~MemoFileWriter()
{
    stop();
    discardTemporary();
}

void MemoFileWriter::discardTemporary()
{
    if (output >= 0)
    {
        ::close(output);
        output = -1;
    }
    if (temporary != juce::File())
    {
        ::unlink(temporary.getFullPathName().toRawUTF8());
        temporary = juce::File();
    }
}

bool MemoFileWriter::prepare(void* param)
{
    const juce::File file = param != nullptr ? *static_cast<const juce::File*>(param) : juce::File();
    // Every start, a refused one too, first ends the last run and forgets
    // its result, so that wasWritten() never reports an earlier file.
    stop();
    discardTemporary();
    Progress::reset();
    written = false;
    target = file;
    destination = juce::File();

    if (target == juce::File() || target.isDirectory())
        return false;

    const juce::File folder = target.getParentDirectory();
    if (!folder.isDirectory() && folder.createDirectory().failed())
        return false;
    setFileHidden(folder);

    // A memo file that is a symbolic link (or a chain of them) is replaced at
    // the file the links lead to, and the links stay links; renaming over
    // the link itself would turn it into a plain file and leave the old memo
    // where it points.
    destination = tagfile::resolvedTarget(target);
    // A link whose file is missing does not resolve: follow it by hand to
    // the file it names, so that the link stays a link rather than being
    // replaced by the new memo. A chain that leads nowhere is refused.
    if (destination == target && target.isSymbolicLink())
    {
        destination = tagfile::missingFileOfLink(target);
        if (destination == juce::File())
            return false;
    }

    // A hidden temporary file in the destination's folder, so that the final
    // rename stays on one file system and replaces the old file in one step.
    // The name is random and opened exclusively, so two writers never share
    // it, and short whatever the memo file's name, which may already be as
    // long as a name can be.
    const juce::File temporaryFolder = destination.getParentDirectory();
    for (int attempt = 0; attempt < 8 && output < 0; ++attempt)
    {
        const juce::String suffix = juce::String::toHexString(juce::Random::getSystemRandom().nextInt64());
        const juce::File candidate = temporaryFolder.getChildFile(".memo-" + suffix + ".tmp");
        const int fd = ::open(candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            output = fd;
            temporary = candidate;
        }
        else if (errno != EEXIST)
        {
            break;
        }
    }
    return output >= 0;
}

void MemoFileWriter::process()
{
    if (output < 0)
        return;

    std::vector<uint8_t> bytes;
    bool ok = serializeFile(bytes, [this](double p) { setPosition(p); });
    ok = ok && tagfile::writeAll(output, bytes.data(), bytes.size());
    // A memo file that is replaced keeps its permission bits and, as far as
    // the writer may, its owner and group; a new one is made as any file
    // the writer makes.
    struct stat original {};
    if (ok && ::stat(destination.getFullPathName().toRawUTF8(), &original) == 0 && S_ISREG(original.st_mode))
        ok = tagfile::keepOwnershipAndMode(output, original);
    // The data must be on disk before the rename makes it the memo file.
    ok = ok && ::fsync(output) == 0;
    ok = (::close(output) == 0) && ok;
    output = -1;

    if (ok)
        ok = ::rename(temporary.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) == 0;

    if (ok)
    {
        temporary = juce::File();
        // Make the rename itself durable.
        const int dir = ::open(destination.getParentDirectory().getFullPathName().toRawUTF8(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0)
        {
            ::fsync(dir);
            ::close(dir);
        }
    }
    else
    {
        discardTemporary();
    }

    written = ok;
    // A stopped run leaves its progress short of the total.
    if (!isStopRequested())
        setPosition(getTotal());
}
