#include "library/BackupManager.h"

#include "platform/DebugOutput.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* kOpenStateName = "info.ordbk";
constexpr const char* kWorkspaceName = "qdxWork";
constexpr const char* kBackupName = "qdxSub";
constexpr const char* kManifestName = "ordbk.complete";
constexpr const char* kManifestHeader = "ordbk-backup 1";
constexpr size_t kChunk = 1 << 20;

std::atomic<BackupManager::StepHook> stepHook { nullptr };

void step(BackupManager::Step s)
{
    if (auto hook = stepHook.load())
        hook(s);
}

void log(const juce::String& name, const juce::String& text)
{
    ordane::platform::writeDebugOutput("BKUPMGR->" + name.paddedRight(' ', 17) + ": " + text);
}

juce::String errnoText() { return juce::String(std::strerror(errno)); }

juce::File sibling(const juce::File& folder, const juce::String& suffix)
{
    return folder.getSiblingFile(folder.getFileName() + suffix);
}

// One file of a copy: its path relative to the copied folder ("/"
// separators), its size and its hash.
struct FileRecord
{
    juce::String relativePath;
    int64_t size = 0;
    uint64_t hash = 0;
};

// FNV-1a over the bytes of a file, fed chunk by chunk.
struct Fnv64
{
    uint64_t value = 14695981039346656037ull;
    void add(const uint8_t* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i)
        {
            value ^= data[i];
            value *= 1099511628211ull;
        }
    }
};

bool syncPath(const juce::File& path)
{
    const int fd = ::open(path.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool isAllZero(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0)
            return false;
    return true;
}

// Copies one file into a new file, syncs it and reports its size and hash.
// Runs of zero bytes become holes, so that the pre-sized, mostly empty block
// files of a workspace stay sparse in the copy.
bool copyFile(const juce::File& source, const juce::File& destination, int64_t& size, uint64_t& hash,
              juce::String& error)
{
    const int in = ::open(source.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
    {
        error = "cannot read " + source.getFullPathName() + ": " + errnoText();
        return false;
    }
    const int out = ::open(destination.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
    {
        error = "cannot create " + destination.getFullPathName() + ": " + errnoText();
        ::close(in);
        return false;
    }
    std::vector<uint8_t> buffer(kChunk);
    Fnv64 fnv;
    int64_t total = 0;
    bool ok = true;
    for (;;)
    {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            error = "cannot read " + source.getFullPathName() + ": " + errnoText();
            ok = false;
            break;
        }
        if (n == 0)
            break;
        fnv.add(buffer.data(), static_cast<size_t>(n));
        step(BackupManager::Step::WriteData);
        if (isAllZero(buffer.data(), static_cast<size_t>(n)))
        {
            if (::lseek(out, n, SEEK_CUR) < 0)
            {
                error = "cannot seek in " + destination.getFullPathName() + ": " + errnoText();
                ok = false;
                break;
            }
        }
        else if (!writeAll(out, buffer.data(), static_cast<size_t>(n)))
        {
            error = "cannot write " + destination.getFullPathName() + ": " + errnoText();
            ok = false;
            break;
        }
        total += n;
    }
    if (ok && ::ftruncate(out, total) != 0)
    {
        error = "cannot size " + destination.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    if (ok)
    {
        step(BackupManager::Step::SyncFile);
        if (::fsync(out) != 0)
        {
            error = "cannot sync " + destination.getFullPathName() + ": " + errnoText();
            ok = false;
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok)
    {
        error = "cannot close " + destination.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    size = total;
    hash = fnv.value;
    return ok;
}

// The children of a folder in name order.
juce::Array<juce::File> childrenOf(const juce::File& folder)
{
    auto children = folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*");
    children.sort();
    return children;
}

// Copies every file below `source` into the new folder `destination`,
// syncing every file and folder, and lists what it copied.
bool copyTree(const juce::File& source, const juce::File& destination, const juce::String& prefix,
              std::vector<FileRecord>& records, juce::String& error)
{
    if (::mkdir(destination.getFullPathName().toRawUTF8(), 0755) != 0)
    {
        error = "cannot create " + destination.getFullPathName() + ": " + errnoText();
        return false;
    }
    for (const auto& child : childrenOf(source))
    {
        const auto name = child.getFileName();
        if (name.containsAnyOf("\r\n"))
        {
            error = "cannot copy a name holding a line break: " + child.getFullPathName();
            return false;
        }
        const auto target = destination.getChildFile(name);
        if (child.isSymbolicLink())
        {
            error = "cannot copy the link " + child.getFullPathName();
            return false;
        }
        if (child.isDirectory())
        {
            if (!copyTree(child, target, prefix + name + "/", records, error))
                return false;
            continue;
        }
        FileRecord record;
        record.relativePath = prefix + name;
        if (!copyFile(child, target, record.size, record.hash, error))
            return false;
        records.push_back(record);
    }
    step(BackupManager::Step::SyncFile);
    if (!syncPath(destination))
    {
        error = "cannot sync " + destination.getFullPathName() + ": " + errnoText();
        return false;
    }
    return true;
}

juce::String manifestText(const std::vector<FileRecord>& records)
{
    juce::String text = juce::String(kManifestHeader) + "\n";
    for (const auto& r : records)
        text << juce::String(r.size) << " " << juce::String::toHexString(static_cast<juce::int64>(r.hash)).paddedLeft('0', 16)
             << " " << r.relativePath << "\n";
    text << "end " << juce::String(static_cast<int>(records.size())) << "\n";
    return text;
}

// Reads a manifest; false when it is missing, damaged or not ended.
bool readManifest(const juce::File& folder, std::vector<FileRecord>& records)
{
    const auto file = folder.getChildFile(kManifestName);
    if (!file.existsAsFile())
        return false;
    juce::StringArray lines;
    lines.addLines(file.loadFileAsString());
    lines.removeEmptyStrings(false);
    if (lines.size() < 2 || lines[0] != kManifestHeader)
        return false;
    records.clear();
    for (int i = 1; i < lines.size() - 1; ++i)
    {
        const auto& line = lines[i];
        const int a = line.indexOfChar(' ');
        const int b = a < 0 ? -1 : line.indexOfChar(a + 1, ' ');
        if (a <= 0 || b <= a + 1 || b + 1 >= line.length())
            return false;
        const auto sizeText = line.substring(0, a);
        const auto hashText = line.substring(a + 1, b);
        if (!sizeText.containsOnly("0123456789") || hashText.length() != 16 || !hashText.containsOnly("0123456789abcdef"))
            return false;
        FileRecord r;
        r.size = sizeText.getLargeIntValue();
        r.hash = static_cast<uint64_t>(hashText.getHexValue64());
        r.relativePath = line.substring(b + 1);
        if (r.relativePath.startsWithChar('/') || r.relativePath.contains("..") || r.relativePath == kManifestName)
            return false;
        records.push_back(r);
    }
    return lines[lines.size() - 1] == "end " + juce::String(static_cast<int>(records.size()));
}

bool writeManifest(const juce::File& folder, const std::vector<FileRecord>& records, juce::String& error)
{
    step(BackupManager::Step::WriteMarker);
    const auto file = folder.getChildFile(kManifestName);
    const auto text = manifestText(records);
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        error = "cannot create " + file.getFullPathName() + ": " + errnoText();
        return false;
    }
    bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>(text.toRawUTF8()), text.getNumBytesAsUTF8())
              && ::fsync(fd) == 0;
    if (!ok)
        error = "cannot write " + file.getFullPathName() + ": " + errnoText();
    if (::close(fd) != 0 && ok)
    {
        error = "cannot close " + file.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    if (ok && !syncPath(folder))
    {
        error = "cannot sync " + folder.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    return ok;
}

bool renamePath(const juce::File& from, const juce::File& to, unsigned flags)
{
    step(BackupManager::Step::Rename);
    return ::renameat2(AT_FDCWD, from.getFullPathName().toRawUTF8(), AT_FDCWD, to.getFullPathName().toRawUTF8(), flags) == 0;
}

bool removeTree(const juce::File& folder)
{
    if (!folder.exists())
        return true;
    step(BackupManager::Step::Remove);
    return folder.deleteRecursively(false);
}

// Puts the complete folder `fresh` in the place of `target`, whose previous
// contents end up removed. The parent folder is synced after the rename, so
// the new name is on the medium before anything else happens.
bool swapIn(const juce::File& fresh, const juce::File& target, juce::String& error)
{
    const auto parent = target.getParentDirectory();
    if (!target.exists())
    {
        if (!renamePath(fresh, target, RENAME_NOREPLACE) && !renamePath(fresh, target, 0))
        {
            error = "cannot rename " + fresh.getFullPathName() + ": " + errnoText();
            return false;
        }
        syncPath(parent);
        return true;
    }
    if (renamePath(fresh, target, RENAME_EXCHANGE))
    {
        // `fresh` now holds the previous contents.
        syncPath(parent);
        removeTree(fresh);
        syncPath(parent);
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    {
        error = "cannot exchange " + fresh.getFullPathName() + " and " + target.getFullPathName() + ": " + errnoText();
        return false;
    }
    // The file system cannot exchange two names: rename the old folder out of
    // the way first. recoverInterruptedSwaps handles a crash in between.
    const auto old = sibling(target, ".old");
    removeTree(old);
    if (!renamePath(target, old, 0))
    {
        error = "cannot rename " + target.getFullPathName() + ": " + errnoText();
        return false;
    }
    syncPath(parent);
    if (!renamePath(fresh, target, 0))
    {
        error = "cannot rename " + fresh.getFullPathName() + ": " + errnoText();
        renamePath(old, target, 0);
        syncPath(parent);
        return false;
    }
    syncPath(parent);
    removeTree(old);
    syncPath(parent);
    return true;
}

// Checks a folder against its manifest by the sizes of the listed files.
bool matchesManifestSizes(const juce::File& folder, const std::vector<FileRecord>& records)
{
    for (const auto& r : records)
    {
        const auto file = folder.getChildFile(r.relativePath);
        if (!file.existsAsFile() || file.getSize() != r.size)
            return false;
    }
    return true;
}

bool isCompleteCopy(const juce::File& folder)
{
    std::vector<FileRecord> records;
    return folder.isDirectory() && readManifest(folder, records) && matchesManifestSizes(folder, records);
}
} // namespace

//==============================================================================
BackupManager::BackupManager(const juce::File& root)
    : rootFolder(root),
      openStateFile(root.getChildFile(kOpenStateName)),
      workspaceFolder(root.getChildFile(kWorkspaceName)),
      backupFolder(root.getChildFile(kBackupName))
{
}

BackupManager::~BackupManager() = default;

const char* BackupManager::manifestName() { return kManifestName; }

void BackupManager::setStepHook(StepHook hook) { stepHook.store(hook); }

bool BackupManager::backup()
{
    if (!workspaceFolder.isDirectory())
        return true;
    const auto temporary = sibling(backupFolder, ".tmp");
    if (temporary.exists() && !removeTree(temporary))
    {
        log("backup", "failure: cannot remove " + temporary.getFullPathName() + "; the previous backup is kept");
        return false;
    }
    std::vector<FileRecord> records;
    juce::String error;
    bool ok = copyTree(workspaceFolder, temporary, {}, records, error) && writeManifest(temporary, records, error);
    if (ok)
        ok = swapIn(temporary, backupFolder, error);
    if (!ok)
    {
        removeTree(temporary);
        log("backup", "failure: " + error + "; the previous backup is kept");
        return false;
    }
    return true;
}

bool BackupManager::restore()
{
    std::vector<FileRecord> records;
    if (!backupFolder.isDirectory())
        return false;
    if (!readManifest(backupFolder, records) || !matchesManifestSizes(backupFolder, records))
    {
        log("restore", "the backup " + backupFolder.getFullPathName() + " is not complete; nothing is restored");
        return false;
    }
    log("restore", juce::String(juce::CharPointer_UTF8("バックアップDB ")) + backupFolder.getFullPathName()
                       + juce::String(juce::CharPointer_UTF8(" を復元対象DB ")) + workspaceFolder.getFullPathName()
                       + juce::String(juce::CharPointer_UTF8(" に上書きします")));

    const auto temporary = sibling(workspaceFolder, ".tmp");
    juce::String error;
    bool ok = !temporary.exists() || removeTree(temporary);
    if (!ok)
        error = "cannot remove " + temporary.getFullPathName();
    if (ok && ::mkdir(temporary.getFullPathName().toRawUTF8(), 0755) != 0)
    {
        error = "cannot create " + temporary.getFullPathName() + ": " + errnoText();
        ok = false;
    }
    // Copy exactly the files the manifest lists and check each against it.
    for (size_t i = 0; ok && i < records.size(); ++i)
    {
        const auto& r = records[i];
        const auto target = temporary.getChildFile(r.relativePath);
        const auto parent = target.getParentDirectory();
        if (!parent.isDirectory() && !parent.createDirectory())
        {
            error = "cannot create " + parent.getFullPathName();
            ok = false;
            break;
        }
        int64_t size = 0;
        uint64_t hash = 0;
        ok = copyFile(backupFolder.getChildFile(r.relativePath), target, size, hash, error);
        if (ok && (size != r.size || hash != r.hash))
        {
            error = "the backup file " + r.relativePath + " does not match its manifest";
            ok = false;
        }
    }
    if (ok)
    {
        for (const auto& folder : temporary.findChildFiles(juce::File::findDirectories, true))
            syncPath(folder);
        step(Step::SyncFile);
        if (!syncPath(temporary))
        {
            error = "cannot sync " + temporary.getFullPathName() + ": " + errnoText();
            ok = false;
        }
    }
    if (ok)
        ok = swapIn(temporary, workspaceFolder, error);
    if (!ok)
    {
        removeTree(temporary);
        log("restore", "failure: " + error + "; the workspace is left as it was");
        return false;
    }
    return true;
}

int32_t BackupManager::readOpenState() const
{
    uint8_t bytes[4] = { 0, 0, 0, 0 };
    const int fd = ::open(openStateFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t got = 0;
    while (got < sizeof bytes)
    {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
                                | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

bool BackupManager::writeOpenState(int32_t value)
{
    auto fail = [&](const juce::String& why) {
        log("writeOpenState", "failure: " + why);
        return false;
    };
    if (!rootFolder.isDirectory() && !rootFolder.createDirectory())
        return fail("cannot create " + rootFolder.getFullPathName());

    // The bytes after the first four stay as they are.
    juce::MemoryBlock content;
    if (openStateFile.existsAsFile() && !openStateFile.loadFileAsData(content))
        return fail("cannot read " + openStateFile.getFullPathName());
    if (content.getSize() < 4)
        content.setSize(4, true);
    auto* bytes = static_cast<uint8_t*>(content.getData());
    const auto u = static_cast<uint32_t>(value);
    bytes[0] = static_cast<uint8_t>(u);
    bytes[1] = static_cast<uint8_t>(u >> 8);
    bytes[2] = static_cast<uint8_t>(u >> 16);
    bytes[3] = static_cast<uint8_t>(u >> 24);

    const auto temporary = sibling(openStateFile, ".tmp");
    const int fd = ::open(temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot create " + temporary.getFullPathName() + ": " + errnoText());
    step(Step::WriteData);
    bool ok = writeAll(fd, bytes, content.getSize()) && ::fsync(fd) == 0;
    const auto why = errnoText();
    ok = (::close(fd) == 0) && ok;
    if (!ok)
    {
        temporary.deleteFile();
        return fail("cannot write " + temporary.getFullPathName() + ": " + why);
    }
    if (!renamePath(temporary, openStateFile, 0))
    {
        const auto renameError = errnoText();
        temporary.deleteFile();
        return fail("cannot rename " + temporary.getFullPathName() + ": " + renameError);
    }
    syncPath(rootFolder);
    return true;
}

bool BackupManager::hasCompleteBackup() const { return isCompleteCopy(backupFolder); }

void BackupManager::recoverInterruptedSwaps()
{
    // A backup swap that stopped between its two renames leaves no "qdxSub":
    // the new complete copy is in ".tmp", the previous one in ".old".
    const auto backupTemporary = sibling(backupFolder, ".tmp");
    const auto backupOld = sibling(backupFolder, ".old");
    if (!backupFolder.exists())
    {
        for (const auto& candidate : { backupTemporary, backupOld })
        {
            if (isCompleteCopy(candidate) && renamePath(candidate, backupFolder, 0))
            {
                log("recover", "the backup " + candidate.getFullPathName() + " is put back as " + backupFolder.getFullPathName());
                syncPath(rootFolder);
                break;
            }
        }
    }
    // A restore that stopped between its two renames leaves no "qdxWork":
    // the previous workspace is in ".old" and is put back; the open state
    // still says 1, so the restore runs again.
    const auto workspaceTemporary = sibling(workspaceFolder, ".tmp");
    const auto workspaceOld = sibling(workspaceFolder, ".old");
    if (!workspaceFolder.exists() && workspaceOld.isDirectory() && renamePath(workspaceOld, workspaceFolder, 0))
    {
        log("recover", "the workspace " + workspaceOld.getFullPathName() + " is put back as " + workspaceFolder.getFullPathName());
        syncPath(rootFolder);
    }
    for (const auto& leftover : { backupTemporary, backupOld, workspaceTemporary, workspaceOld })
        if (leftover.exists() && !removeTree(leftover))
            log("recover", "cannot remove " + leftover.getFullPathName());
    const auto stateTemporary = sibling(openStateFile, ".tmp");
    if (stateTemporary.existsAsFile())
        stateTemporary.deleteFile();
}

juce::File moveFolderAside(const juce::File& folder)
{
    const auto stamp = juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    auto target = sibling(folder, ".broken-" + stamp);
    for (int n = 2; target.exists(); ++n)
        target = sibling(folder, ".broken-" + stamp + "-" + juce::String(n));
    // Without RENAME_NOREPLACE on this file system, a plain rename to the
    // name just found free.
    if (!renamePath(folder, target, RENAME_NOREPLACE) && (errno != EINVAL || target.exists() || !renamePath(folder, target, 0)))
    {
        log("moveAside", "failure: cannot rename " + folder.getFullPathName() + ": " + errnoText());
        return {};
    }
    syncPath(folder.getParentDirectory());
    log("moveAside", folder.getFullPathName() + " cannot be used and was moved to " + target.getFullPathName());
    return target;
}

//==============================================================================
void clearCollectionFolders(const juce::File& rootFolder)
{
    for (const char* name : { ".CRATE", ".PLAYLIST", ".HISTORY", ".RECENT" })
    {
        const auto folder = rootFolder.getChildFile(name);
        if (folder.exists())
            folder.deleteRecursively(false);
    }
}
