#include "library/QdxController.h"

#include "library/QdxSchema.h"
#include "library/SortKeyCollation.h"
#include "platform/DebugOutput.h"
#include "platform/WindowsPaths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{
// The sort and the intersection work through tables indexed directly by
// track id, allocated once for the process (about 5 MB here, zero pages
// until touched). Ids beyond them go through hash tables instead, so that
// no id is lost however large it is.
constexpr uint32_t kRankTableSize = 1000001;
constexpr uint32_t kFlagTableSize = 1000000;

// The most words of a keyword query searched in one chain of conditions.
constexpr size_t kWordsPerChain = 256;

struct SortTables
{
    uint32_t* rank = nullptr; // title rank + 1 by track id; 0 = not ranked
    uint8_t* flags = nullptr; // membership flags of an intersection
    std::unordered_map<uint32_t, uint32_t> rankBeyond;
    std::unordered_set<uint32_t> flagsBeyond;
    std::vector<std::pair<uint32_t, uint32_t>> scratch; // (rank, track id) of one value
    std::vector<uint32_t> rowIds;                         // row ids of one value

    SortTables()
    {
        rank = static_cast<uint32_t*>(zeroedPages(kRankTableSize * sizeof(uint32_t)));
        flags = static_cast<uint8_t*>(zeroedPages(kFlagTableSize));
        if (rank == nullptr || flags == nullptr)
            std::abort();
    }

    // Memory that reads as zeros, taken straight from the system: its pages
    // are zero-filled only as they are first touched, so making the tables
    // costs nothing in proportion to their size. (calloc would clear them
    // byte by byte whenever the allocator hands out reused heap memory.)
    static void* zeroedPages(size_t bytes)
    {
#if defined(__unix__) || defined(__APPLE__)
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
#else
        return std::calloc(bytes, 1);
#endif
    }
};

// Only touched under the database lock.
SortTables& sortTables()
{
    static SortTables tables;
    return tables;
}

// The lock exists before the program's main code runs.
[[maybe_unused]] const bool databaseLockMade = (QdxController::getDatabaseLock(), true);

// The log lines of indexes a schema check finds in place are held back while
// the check runs (between rememberCatalogue and forgetCatalogue) and written
// in one go: before any other line of the controller, when the check ends,
// and for good once anything failed. The output is the same lines in the same
// order, with one output call instead of one per index. Touched only under
// the database lock (which every line takes: a few lines, such as those of a
// keyword search's field mask, are written before their operation takes it).
struct HeldLines
{
    juce::String text;
    bool holding = false;
};

HeldLines& heldLines()
{
    static HeldLines held;
    return held;
}

// Writes the held lines, if any.
void writeHeldLines()
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    auto& held = heldLines();
    if (held.text.isEmpty())
        return;
    ordane::platform::writeDebugOutput(held.text);
    held.text.clear();
}

// Writes the held lines and `line` after them, in one output call.
void writeLines(const juce::String& line)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    auto& held = heldLines();
    if (held.text.isEmpty())
    {
        ordane::platform::writeDebugOutput(line);
        return;
    }
    held.text << "\n" << line;
    writeHeldLines();
}

void holdLines(bool hold)
{
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    if (!hold)
        writeHeldLines();
    heldLines().holding = hold;
}

void ctrLog(const juce::String& function, const juce::String& text)
{
    writeLines("QDX.CTR->" + function.paddedRight(' ', 17) + ": " + text);
}

// Two lines of one function, written together, or held while a schema
// check runs.
void ctrLog(const juce::String& function, const juce::String& first, const char* second)
{
    const auto prefix = "QDX.CTR->" + function.paddedRight(' ', 17) + ": ";
    const juce::ScopedLock sl(QdxController::getDatabaseLock());
    auto& held = heldLines();
    if (!held.holding)
    {
        writeLines(prefix + first + "\n" + prefix + second);
        return;
    }
    if (held.text.isNotEmpty())
        held.text << "\n";
    held.text << prefix << first << "\n" << prefix << second;
}

void plainLog(const juce::String& text) { writeLines(text); }

juce::String utf8(const char* text) { return juce::String(juce::CharPointer_UTF8(text)); }

const char* resultWord(int result) { return result == 0 ? "success" : "failure"; }

// Open failures that say nothing about the workspace's files: the workspace
// may be perfectly good, so nothing is moved or created over it.
bool isFailureOfTheCaller(int code)
{
    switch (code)
    {
        case 1:      // out of memory
        case 110002: // no drivers registered
        case 110003: // driver name unknown
        case 120002: // open-file count setting
        case 120006: // path too long
        case 180001: // no path
        case 180010: // unknown open option
            return true;
        default:
            return false;
    }
}

// Failures of the file driver (a file or folder that could not be created,
// opened, read, written, sought or removed). A disk that is busy or briefly
// out of reach gives them as well as a damaged workspace, so they prove
// nothing about the files.
bool isDriverFailure(int code) { return code >= 2 && code <= 8; }

// How often an open that failed in the driver is tried again at start, and
// the pause before each try (a little longer each time).
constexpr int kOpenRetries = 2;
constexpr int kOpenRetryPauseMs = 100;

// The code of a name the catalogue does not hold.
constexpr int kUnknownIndexName = 150011;

// A workspace whose files are really missing fails in the driver too (the
// file cannot be opened), and that lasts: it is told apart from a passing
// failure by asking the file system, and only an answer that leaves no doubt
// counts. The files a workspace needs are file 0 ("0.qdx") and the data files
// its file table lists, "1.qdx" up to one less than the table's file count.
// The database library exports nothing that reads the table without opening
// the whole workspace, which fails here; so the count is read from where the
// library keeps it: the 16-bit little-endian number at byte 76 of file 0
// (after the 8-byte header and the 68 bytes of settings). A workspace has
// from 1 to 16 files.
#if defined(__unix__) || defined(__APPLE__)
constexpr off_t kFileCountOffset = 76;
constexpr int kMaxWorkspaceFiles = 16;

juce::File workspaceFile(const juce::File& folder, int n) { return folder.getChildFile(juce::String(n) + ".qdx"); }

// Every block file starts with an 8-byte header; file 0 must at least reach
// its file count.
constexpr off_t kBlockFileHeaderLength = 8;

enum class Presence
{
    Present,
    Absent,   // the folder has no entry of that name
    CutShort, // a plain file too short to hold what every open reads first
    Unknown,  // the file system could not be asked
};

Presence presenceOf(const juce::File& file, off_t minimumSize)
{
    // lstat, not stat: a link whose target is gone is an entry all the same,
    // and where it points may be a disk that is only out of reach for now.
    // A plain file's length is as certain as its absence: one shorter than
    // its header fails every open the same way, and no retry mends it.
    struct stat st {};
    if (::lstat(file.getFullPathName().toRawUTF8(), &st) == 0)
        return S_ISREG(st.st_mode) && st.st_size < minimumSize ? Presence::CutShort : Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

// The folder exists as a folder and its entries can be read now: only then
// does "no such file" in it mean that the file is not there.
bool folderIsReadable(const juce::File& folder)
{
    const auto name = folder.getFullPathName();
    struct stat st {};
    if (::stat(name.toRawUTF8(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    DIR* dir = ::opendir(name.toRawUTF8());
    if (dir == nullptr)
        return false;
    ::closedir(dir);
    return true;
}

// The folder can be read now and holds no entry at all (one reading of it
// tells both).
bool folderIsReadableAndEmpty(const juce::File& folder)
{
    DIR* dir = ::opendir(folder.getFullPathName().toRawUTF8());
    if (dir == nullptr)
        return false;
    bool empty = true;
    for (;;)
    {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr)
        {
            empty = empty && errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// The file count of file 0's table; 0 when it cannot be read whole or is
// no count a workspace has.
int listedFileCount(const juce::File& fileZero)
{
    const int fd = ::open(fileZero.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t bytes[2] = {};
    ssize_t got = -1;
    do
        got = ::pread(fd, bytes, sizeof bytes, kFileCountOffset);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof bytes))
        return 0;
    const int count = bytes[0] | bytes[1] << 8;
    return count >= 1 && count <= kMaxWorkspaceFiles ? count : 0;
}
#endif

// A file the workspace in `folder` needs and that the file system reports
// absent (no entry of its name in a folder that is there and readable) or
// cut short (a plain file shorter than its header), or none: every file is
// there, or something could not be told for certain (a file that exists but
// cannot be read, a folder that cannot be read, file 0's table that cannot
// be read).
juce::File missingWorkspaceFile(const juce::File& folder)
{
#if defined(__unix__) || defined(__APPLE__)
    if (!folderIsReadable(folder))
        return {};
    juce::File missing;
    const auto fileZero = workspaceFile(folder, 0);
    const auto zero = presenceOf(fileZero, kFileCountOffset + 2);
    if (zero == Presence::Absent || zero == Presence::CutShort)
        missing = fileZero;
    else if (zero == Presence::Present)
    {
        const int count = listedFileCount(fileZero);
        for (int n = 1; n < count; ++n)
        {
            const auto file = workspaceFile(folder, n);
            const auto presence = presenceOf(file, kBlockFileHeaderLength);
            if (presence == Presence::Unknown)
                return {};
            if ((presence == Presence::Absent || presence == Presence::CutShort) && missing == juce::File())
                missing = file;
        }
    }
    // The folder still there and readable after the look: a folder that went
    // away meanwhile (a disk taken out) lost no file of its own.
    return missing != juce::File() && folderIsReadable(folder) ? missing : juce::File();
#else
    juce::ignoreUnused(folder);
    return {};
#endif
}

uint32_t readLe32(const void* p)
{
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16
           | static_cast<uint32_t>(b[3]) << 24;
}

} // namespace

//==============================================================================
juce::CriticalSection& QdxController::getDatabaseLock()
{
    static juce::CriticalSection lock;
    return lock;
}

juce::StringArray QdxController::keywordQueryWords(const juce::String& query)
{
    // Empty words (two blanks in a row, blanks at either end) are left out:
    // the full-text search finds nothing for an empty text, and one empty
    // word would empty the whole result. A word asked for again adds nothing
    // to the result, only one more search of the index and one more level of
    // joined cursors for every time it is repeated (a text of a few words
    // pasted over and over made thousands of searches).
    juce::StringArray tokens;
    tokens.addTokens(query, " ", {});
    juce::StringArray words;
    std::set<juce::String> seen;
    for (const auto& token : tokens)
        if (token.isNotEmpty() && seen.insert(token).second)
            words.add(token);
    return words;
}

QdxController::QdxController(const juce::String& workspacePath, bool isNetworkDatabase, bool backup)
    : path(workspacePath), network(isNetworkDatabase), backupFlag(backup)
{
    parameters.block_size = 16384;
    parameters.file_size_mb = 512;
    parameters.language = QDX_LANG_UTF16;
    parameters.limit_mode = 2;
    serialMasterDefinition = indexDefinition(QdxDefinition::SerialMaster);
    keyMasterDefinition = indexDefinition(QdxDefinition::CallerKeyMaster);
    tableDefinition = indexDefinition(QdxDefinition::AttributeTable);
    sortDefinition = indexDefinition(QdxDefinition::SortIndex);
    keywordDefinition = indexDefinition(QdxDefinition::KeywordIndex);
    openMode = 1;

    const juce::ScopedLock sl(getDatabaseLock());
    // The open state the library found at start.
    int32_t openStateAtStart = 0;
    if (!network && backupFlag)
    {
        backupManager = std::make_unique<BackupManager>(localFolder().getParentDirectory());
        backupManager->recoverInterruptedSwaps();
        openStateAtStart = backupManager->readOpenState();
        restoreBackup();
        markOpen();
        restoreMissingWorkspace();
    }

    if (openWorkspace() || network)
        return;
    // A workspace that exists but does not open is never replaced in place.
    bool leftAsItIs = false;
    if (workspaceFolderHoldsFiles() && !recoverUnopenableWorkspace(leftAsItIs))
    {
        // Left as it is: nothing of it was opened or changed in this run. An
        // open state the last run left at 0 is put back, so that the next
        // start opens it rather than restoring an older backup over it.
        if (leftAsItIs && backupManager != nullptr && openStateAtStart == 0 && backupManager->writeOpenState(0))
        {
            openStateRestored = true;
            openStateMarked = false;
        }
        return;
    }
    if (workspace != nullptr)
        return;
    // The backup that was to replace a missing workspace could not be
    // restored or does not open: it is still the library, so the new empty
    // workspace never replaces it in this run, and the next start restores it
    // again (a failed restore already holds it).
    if (restoreOfMissingWorkspaceTried)
        backupManager->holdBackup("it holds the library that the missing workspace was to be restored from");
    createWorkspace();
    openWorkspace();
    created = workspace != nullptr;
}

QdxController::~QdxController()
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (catalogueRemembered)
        holdLines(false);
    if (workspace != nullptr)
    {
        ctrLog("~QdxController", "the workspace is still open and is closed now");
        closeWorkspace();
    }
    endWalks(); // a list made without a workspace still holds the lock
    if (backupManager != nullptr)
    {
        plainLog("DatabasePath = " + path);
        if (closedCleanly)
        {
            // A failed copy is logged and keeps the previous backup; the
            // workspace itself was closed cleanly, so it is marked closed,
            // unless the backup is held for a restore that failed this run.
            backupManager->backup();
            if (backupManager->isBackupHeld())
                ctrLog("~QdxController", "the backup could not be restored in this run: the open state stays 1, "
                                         "so the next start restores it again");
            else
                backupManager->writeOpenState(0);
        }
        else if (openStateRestored)
        {
            ctrLog("~QdxController", "the workspace was not opened in this run: no backup copy is made and the "
                                     "open state stays as the last run left it");
        }
        else
        {
            ctrLog("~QdxController", "the workspace was not closed cleanly: no backup copy is made and the open "
                                     "state stays 1, so the next start restores the last backup");
        }
    }
    backupManager.reset();
}

//==============================================================================
// Workspace

juce::File QdxController::localFolder() const
{
    auto text = path.replaceCharacter('\\', '/');
    while (text.length() > 1 && text.endsWithChar('/'))
        text = text.dropLastCharacters(1);
    return juce::File::getCurrentWorkingDirectory().getChildFile(text);
}

bool QdxController::workspaceFolderHoldsFiles() const
{
    const auto folder = localFolder();
    return folder.isDirectory() && folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*") > 0;
}

bool QdxController::workspaceFolderIsGoneOrEmpty() const
{
    const auto folder = localFolder();
#if defined(__unix__) || defined(__APPLE__)
    // Only an answer that leaves no doubt counts: a folder that cannot be
    // read may hold a workspace all the same.
    const auto presence = presenceOf(folder, 0);
    if (presence == Presence::Absent)
        return true;
    return presence == Presence::Present && folderIsReadableAndEmpty(folder);
#else
    return !folder.exists()
           || (folder.isDirectory() && folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*") == 0);
#endif
}

void QdxController::restoreMissingWorkspace()
{
    // A workspace folder that is gone, or that holds nothing at all (deleted
    // or emptied by hand or by another program), holds no database: creating
    // a new empty one would have its first flush or clean close copy it over
    // the complete backup, the library itself. The backup takes its place
    // instead. An empty folder holds nothing worth moving aside.
    if (backupManager->isBackupHeld() || !workspaceFolderIsGoneOrEmpty() || !backupManager->hasCompleteBackup())
        return;
    const bool gone = !localFolder().isDirectory();
    ctrLog("openWorkspace", "the workspace folder " + localFolder().getFullPathName()
                                + (gone ? " is missing" : " is empty") + "; the workspace is restored from the backup");
    restoreOfMissingWorkspaceTried = true;
    if (!backupManager->restore())
        ctrLog("openWorkspace", "the backup could not be restored; a new empty workspace is created and the "
                                "backup is kept for the next start");
}

bool QdxController::markOpen()
{
    if (backupManager == nullptr || openStateMarked)
        return true;
    openStateMarked = backupManager->writeOpenState(1);
    if (!openStateMarked)
        ctrLog("markOpen", "the open state could not be marked: until it is, a crash or a failed close would not "
                           "restore the backup at the next start");
    return openStateMarked;
}

void QdxController::restoreBackup()
{
    const int state = backupManager->readOpenState();
    ctrLog("restoreBackup", utf8("リストアチェック - ")
                                + (state != 0 ? utf8("復元の必要あり、復元を開始します") : utf8("復元の必要なし")));
    if (state == 0)
        return;
    if (!backupManager->getBackupFolder().exists())
        ctrLog("restoreBackup", "there is no backup; the workspace is kept as it is");
    else if (!backupManager->restore())
        ctrLog("restoreBackup", "nothing was restored; the workspace is kept as it is");
}

bool QdxController::retryOpen(int& code)
{
    for (int attempt = 1; attempt <= kOpenRetries && isDriverFailure(code); ++attempt)
    {
        ctrLog("openWorkspace", "the workspace did not open (QDX-ERR code " + juce::String(code)
                                    + "); trying again");
        juce::Thread::sleep(kOpenRetryPauseMs * attempt);
        if (openWorkspace())
            return true;
        code = qdx_get_err();
    }
    return false;
}

bool QdxController::recoverUnopenableWorkspace(bool& leftAsItIs)
{
    leftAsItIs = false;
    int code = qdx_get_err();
    // A failure in the driver may pass: the open is tried again before
    // anything is concluded about the files.
    if (retryOpen(code))
        return true;
    // A driver failure that lasts is damage only when a file the workspace
    // needs is missing; anything else may still pass.
    const auto mayPass = [this](int failure, juce::File& missing) {
        missing = isDriverFailure(failure) ? missingWorkspaceFile(localFolder()) : juce::File();
        return isFailureOfTheCaller(failure) || (isDriverFailure(failure) && missing == juce::File());
    };
    juce::File missing;
    if (mayPass(code, missing))
    {
        ctrLog("openWorkspace", "cannot open the workspace now (QDX-ERR code " + juce::String(code)
                                    + "); it is left as it is and no new one is created");
        leftAsItIs = true;
        return false;
    }
    ctrLog("openWorkspace", "the workspace exists but cannot be opened (QDX-ERR code " + juce::String(code) + ")"
                                + (missing != juce::File()
                                       ? ": " + missing.getFullPathName()
                                             + (missing.existsAsFile() ? " is cut short" : " is missing")
                                       : juce::String()));
    // Whatever takes its place, the workspace itself is kept: it may hold
    // more than the backup, or more than anything else can give back.
    const auto moveAside = [this] {
        const auto moved = moveFolderAside(localFolder());
        if (moved == juce::File())
        {
            ctrLog("openWorkspace", "the workspace cannot be moved aside; no new workspace is created");
            return false;
        }
        ctrLog("openWorkspace", "the workspace that cannot be opened was moved to " + moved.getFullPathName());
        return true;
    };
    if (!moveAside())
    {
        leftAsItIs = true;
        return false;
    }
    // The workspace just restored in place of a missing one is the backup's
    // own copy: restoring it again would give the same files.
    if (backupManager != nullptr && backupManager->hasCompleteBackup() && !restoreOfMissingWorkspaceTried)
    {
        ctrLog("openWorkspace", "restoring the workspace from the backup");
        if (backupManager->restore())
        {
            if (openWorkspace())
                return true;
            // The restored copy is judged as the workspace was: a failure in
            // the driver is tried again, and when it lasts with every file
            // there, the copy stays in place and this run has no workspace
            // (the open state stays 1, so the next start restores the backup
            // again). Neither it nor the backup is replaced by a new empty
            // workspace for a failure that may pass.
            code = qdx_get_err();
            if (retryOpen(code))
                return true;
            if (mayPass(code, missing))
            {
                ctrLog("openWorkspace", "cannot open the restored workspace now (QDX-ERR code " + juce::String(code)
                                            + "); it is left in place and no new one is created");
                return false;
            }
        }
        // A restored copy that does not open either goes aside as well (the
        // backup keeps what it holds); a failed restore left no folder.
        if (workspaceFolderHoldsFiles() && !moveAside())
            return false;
    }
    ctrLog("openWorkspace", "a new empty workspace is created in its place");
    return true;
}

namespace
{
// Read and written under the database lock.
int cacheBlocks = QdxController::kDefaultCacheBlocks;
} // namespace

void QdxController::setCacheBlocks(int blocks)
{
    const juce::ScopedLock sl(getDatabaseLock());
    cacheBlocks = blocks;
}

int QdxController::getCacheBlocks()
{
    const juce::ScopedLock sl(getDatabaseLock());
    return cacheBlocks;
}

bool QdxController::openWorkspace()
{
    const juce::ScopedLock sl(getDatabaseLock());
    const auto blocks = std::to_string(cacheBlocks);
    const QdxOption options[] = {
        { "QDX_CACHE_SIZE_IDB", blocks.c_str() }, { "QDX_CACHE_SIZE_ODB", blocks.c_str() },
        { "QDX_CACHE_SIZE_BDB", blocks.c_str() }, { "QDX_CACHE_SIZE_MDB", blocks.c_str() },
        { "QDX_CACHE_SIZE_PDB", blocks.c_str() }, { nullptr, nullptr },
    };
    char driver[16] = {};
    std::strncpy(driver, network ? "fio_n" : "fio", sizeof driver - 1);
    ctrLog("openWorkspace", path + (network ? " (net)" : " (local)"));
    if (workspace != nullptr)
    {
        // A second handle on one workspace would keep a second cache of it.
        ctrLog("openWorkspace", "success (already open)");
        return true;
    }
    if (closeFailed)
    {
        // What the failed close left in the files may be inconsistent: any
        // change or flush made on it would end up in the backup.
        ctrLog("openWorkspace", "its close failed in this run, so it is not opened again before the next start");
        ctrLog("openWorkspace", "no workspace");
        lastResult = -1;
        return false;
    }
    workspace = qdx_opn_wks(path.toRawUTF8(), options, driver);
    lastResult = workspace != nullptr ? 0 : -1;
    if (workspace != nullptr)
    {
        collationUsable.reset();
        closedCleanly = false;
        // Opened after all (through a reopen): marked open again.
        if (openStateRestored && backupManager != nullptr)
        {
            markOpen();
            openStateRestored = false;
        }
    }
    ctrLog("openWorkspace", workspace != nullptr ? "success" : "no workspace");
    return workspace != nullptr;
}

bool QdxController::collationIsUsable()
{
    if (!collationUsable.has_value())
    {
        // Asked of the header once per open, when the first collated index
        // needs it (an open that reads no collated index never asks).
        QdxWorkspaceInfo info {};
        collationUsable = qdx_get_wki(path.toRawUTF8(), &info, network ? "fio_n" : "fio") != 0
                          || info.language == QDX_LANG_UTF16;
        if (!*collationUsable)
            ctrLog("openWorkspace", "the workspace's texts are not UTF-16 (language " + juce::String(info.language)
                                        + "): its files are damaged, and its sort indexes keep the library's own order");
    }
    return *collationUsable;
}

int QdxController::createWorkspace()
{
    const juce::ScopedLock sl(getDatabaseLock());
    char driver[16] = {};
    std::strncpy(driver, network ? "fio_n" : "fio", sizeof driver - 1);
    ctrLog("createWorkspace", path + (network ? " (net)" : " (local)"));
    // A local folder that is gone or holds nothing at all before the
    // creation: whatever a failed creation leaves in it is its own.
    const bool folderWasEmpty = !network && workspaceFolderIsGoneOrEmpty();
    lastResult = qdx_cre_wks(path.toRawUTF8(), &parameters, driver);
    logLastError(lastResult);
    ctrLog("createWorkspace", resultWord(lastResult));
    if (lastResult != 0 && folderWasEmpty)
    {
        // A write of the creation failed, and what it wrote of the files
        // may be anything from nothing to all but a block: a file 0 cut short
        // after its header neither opens nor shows as damaged, so every later
        // start would leave it as it is, with no library. Taken away, the
        // folder is empty again and the next start creates the workspace.
        bool removed = true;
        for (const auto& child : localFolder().findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
            removed &= child.deleteRecursively();
        ctrLog("createWorkspace", removed ? "the files of the failed creation were removed"
                                          : "the files of the failed creation could not all be removed");
    }
    return lastResult;
}

void QdxController::endWalks()
{
    if (currentCursor != nullptr)
    {
        qdx_cls_cur(currentCursor);
        currentCursor = nullptr;
    }
    if (currentIndex != nullptr)
    {
        closeIndex(currentIndex);
        currentIndex = nullptr;
    }
    if (currentList != nullptr)
    {
        qdx_rel_lst(currentList);
        currentList = nullptr;
    }
    // Only the thread that holds the walks can be here.
    if (indexWalkHoldsLock)
    {
        indexWalkHoldsLock = false;
        getDatabaseLock().exit();
    }
    if (listWalkHoldsLock)
    {
        listWalkHoldsLock = false;
        getDatabaseLock().exit();
    }
}

int QdxController::closeWorkspace()
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (workspace == nullptr)
    {
        lastResult = 0;
        return 0;
    }
    endWalks();
    // The close writes the files: a failure or a crash in it must leave the
    // open state 1.
    markOpen();
    // Keyword changes that could not be stored (since the last flush or
    // close reported) make the close report failure; the files themselves
    // still close as usual.
    const bool keywordsStored = closeKeptIndexes();
    holdLines(false);
    catalogueRemembered = false;
    catalogueNames.clear();
    lastResult = qdx_cls_wks(workspace);
    workspace = nullptr;
    logLastError(lastResult);
    // Files that lack what an index kept pending are not a clean close.
    if (indexWorkLost && lastResult == 0)
        lastResult = -1;
    indexWorkLost = false;
    closedCleanly = lastResult == 0;
    ctrLog("closeWorkspace", resultWord(lastResult));
    if (!closedCleanly)
    {
        // Not opened again in this run, and the backup stays the last good
        // copy: the open state stays 1, so the next start restores it.
        closeFailed = true;
        if (backupManager != nullptr)
            backupManager->holdBackup();
    }
    if (!keywordsStored)
        lastResult = -1;
    return lastResult;
}

bool QdxController::reopenWorkspace()
{
    if (network)
        return hasWorkspace();
    const juce::ScopedLock sl(getDatabaseLock());
    const bool wasOpen = workspace != nullptr;
    closeWorkspace();
    // A failed close leaves no workspace for the rest of the run (see
    // closeWorkspace and openWorkspace).
    if (wasOpen && !closedCleanly)
    {
        ctrLog("reopenWorkspace", "the close failed: the workspace is not opened again in this run");
        return false;
    }
    // The files are complete and quiet between the close and the open.
    if (closedCleanly && backupManager != nullptr)
        backupManager->backup();
    if (openWorkspace())
        return true;
    // As at start, an open that failed in the file driver may pass: it is
    // tried again before the run goes on without a workspace.
    int code = qdx_get_err();
    return retryOpen(code);
}

int QdxController::syncCache()
{
    const juce::ScopedLock sl(getDatabaseLock());
    // The flush writes out every change made so far, pending ones included.
    // A keyword change that could not be stored (by this carry-out or one
    // since the last flush or close reported) makes the flush report
    // failure: what it wrote out lacks that change. The workspace is whole
    // all the same (a failed change leaves the row's entry as it was), so it
    // is still written out and backed up.
    carryOutAllPendingKeywords();
    const bool keywordsStored = !takeKeywordChangeFailure();
    // The flush writes the files: a crash in it must leave the open state 1.
    if (workspace != nullptr)
        markOpen();
    lastResult = qdx_syn_cch(workspace);
    logLastError(lastResult);
    ctrLog("syncCache", resultWord(lastResult));
    // The backup is only ever a copy of a flushed workspace. A start after a
    // crash or a failed close restores the backup, so a flush whose copy
    // failed (the disk is full) is not one that start would show: the
    // previous backup is kept, and the flush reports failure. A backup held
    // for this run copies nothing by design (see holdBackup).
    // Files that lack what an index kept pending are neither a flush the
    // library answers from nor a copy worth keeping.
    if (indexWorkLost && lastResult == 0)
    {
        lastResult = -1;
        ctrLog("syncCache", "the files lack part of a change: nothing is backed up");
    }
    bool backedUp = true;
    if (lastResult == 0 && backupManager != nullptr && !backupManager->backup() && !backupManager->isBackupHeld())
    {
        backedUp = false;
        ctrLog("syncCache", "the backup copy failed: a start that restores the backup would not show this flush");
    }
    if (!keywordsStored || !backedUp)
        lastResult = -1;
    return lastResult;
}

bool QdxController::hasWorkspace() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return workspace != nullptr;
}

bool QdxController::wasCreated() const { return created; }

juce::String QdxController::getPath() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return path;
}

juce::String QdxController::getDrive() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (!path.startsWithChar('/'))
        return path.upToFirstOccurrenceOf("\\", false, false);
    if (network)
        return {};
    const auto letter = ordane::platform::getDriveLetter(localFolder());
    return letter != 0 ? juce::String::charToString(letter) + ":" : juce::String();
}

void QdxController::setOpenModeShared()
{
    const juce::ScopedLock sl(getDatabaseLock());
    openMode = 1;
}

void QdxController::setOpenModeExclusive()
{
    const juce::ScopedLock sl(getDatabaseLock());
    openMode = 2;
}

int QdxController::getOpenMode() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return openMode;
}

bool QdxController::hasError() const { return getLastErrorCode() != 0; }

int QdxController::getLastErrorCode() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return lastErrorCode;
}

void QdxController::clearLastError()
{
    const juce::ScopedLock sl(getDatabaseLock());
    lastErrorCode = 0;
}

int QdxController::getLastResult() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return lastResult;
}

uint64_t QdxController::getFailureCount() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return failureCount;
}

void QdxController::noteIncompleteChange()
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (workspace == nullptr)
        return;
    if (!indexWorkLost)
        ctrLog("noteIncompleteChange", "a change left part-way through: this run's flushes and close fail");
    indexWorkLost = true;
}

uint64_t QdxController::getFaultCount() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return faultCount;
}

void QdxController::logFailedRead(int result)
{
    if (result < 0 && qdx_get_err() != kKeyNotFound)
        logLastError(result);
}

void QdxController::logLastError(int result)
{
    if (result == 0)
        return;
    const juce::ScopedLock sl(getDatabaseLock());
    lastErrorCode = qdx_get_err();
    ++failureCount;
    if (lastErrorCode != kKeyNotFound)
        ++faultCount;
    // After a failure every line goes out as it comes, so that the caller's
    // own report of it follows the lines before it.
    holdLines(false);
    plainLog("QDX-ERR code " + juce::String(lastErrorCode));
}

void QdxController::logOwnError(int code)
{
    const juce::ScopedLock sl(getDatabaseLock());
    lastErrorCode = code;
    ++failureCount;
    ++faultCount;
    holdLines(false);
    plainLog("QDX-ERR code(other)" + juce::String(code));
}

//==============================================================================
// Indexes

bool QdxController::indexExists(const char* name)
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (workspace == nullptr || name == nullptr)
        return false;
    if (catalogueRemembered)
        return std::find(catalogueNames.begin(), catalogueNames.end(), name) != catalogueNames.end();
    QdxIndexInfo info {};
    return qdx_get_ixi(workspace, name, &info) == 0;
}

bool QdxController::indexIsMissing(const char* name)
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (workspace == nullptr || name == nullptr)
        return false;
    if (catalogueRemembered)
        return std::find(catalogueNames.begin(), catalogueNames.end(), name) == catalogueNames.end();
    QdxIndexInfo info {};
    return qdx_get_ixi(workspace, name, &info) != 0 && qdx_get_err() == kUnknownIndexName;
}

void QdxController::rememberCatalogue()
{
    const juce::ScopedLock sl(getDatabaseLock());
    catalogueRemembered = false;
    catalogueNames = getIndexNames();
    // A listing that failed remembers nothing: every question goes to the
    // catalogue then.
    catalogueRemembered = workspace != nullptr && !catalogueNames.empty();
    holdLines(catalogueRemembered);
}

void QdxController::forgetCatalogue()
{
    const juce::ScopedLock sl(getDatabaseLock());
    holdLines(false);
    catalogueRemembered = false;
    catalogueNames.clear();
}

std::vector<std::string> QdxController::getIndexNames()
{
    const juce::ScopedLock sl(getDatabaseLock());
    std::vector<std::string> names;
    if (workspace == nullptr)
        return names;
    // The listing has no size argument: the number of names first, then
    // room for that many names of up to 32 bytes each.
    int count = 0;
    int r = qdx_get_ixl(workspace, nullptr, &count);
    std::vector<char> buffer(static_cast<size_t>(std::max(count, 0)) * 33 + 1, '\0');
    if (r == 0)
        r = qdx_get_ixl(workspace, buffer.data(), &count);
    if (r != 0)
    {
        logLastError(r);
        return names;
    }
    size_t at = 0;
    for (int i = 0; i < count && at < buffer.size() - 1; ++i)
    {
        names.emplace_back(buffer.data() + at);
        at += names.back().size() + 1;
    }
    return names;
}

QdxIndex* QdxController::openIndexNoCheck(const char* name, bool quietWhenMissing)
{
    QdxIndex* index = qdx_opn_idx(workspace, name, openMode);
    if (index == nullptr)
    {
        // Whether the index exists is asked only after a failed open: one
        // catalogue look-up less on every successful open.
        if (!quietWhenMissing || indexExists(name))
            logOwnError(kIndexNotOpened);
        return nullptr;
    }
    if (isCollatedSortIndex(name) && collationIsUsable())
    {
        const int r = installSortCompare(index);
        logLastError(r);
    }
    return index;
}

QdxIndex* QdxController::openIndex(const char* name)
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (workspace == nullptr || name == nullptr)
        return nullptr;
    // The caller's handle needs the index to itself.
    closeKeptIndex(name);
    return openIndexNoCheck(name, true);
}

QdxIndex* QdxController::keptIndex(const char* name, bool quietWhenMissing)
{
    // Every use of an index through the controller sees its pending keyword
    // changes carried out.
    if (!pendingKeywords.empty())
        carryOutPendingKeywords(name);
    return findKeptIndex(name, quietWhenMissing);
}

QdxIndex* QdxController::findKeptIndex(const char* name, bool quietWhenMissing)
{
    if (workspace == nullptr || name == nullptr)
        return nullptr;
    // Callers name indexes by the schema's constant texts, so the address
    // finds the kept index without comparing texts; the one found is still
    // checked by its text (an address may have been reused for another).
    // Runs of calls on one index (a read per value of a list) find it at
    // the place of the last one.
    if (lastKept < keptIndexes.size())
    {
        const auto& k = keptIndexes[lastKept];
        if (k.given == name && k.name == name)
            return k.index;
    }
    // Other calls find the place the slot of the name's address remembers.
    auto& slot = keptSlots[static_cast<size_t>((reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> 58)];
    if (slot != 0 && slot - 1u < keptIndexes.size())
    {
        const auto& k = keptIndexes[slot - 1u];
        if (k.given == name && k.name == name)
        {
            lastKept = slot - 1u;
            return k.index;
        }
    }
    auto found = [&](size_t i) {
        lastKept = i;
        slot = static_cast<uint16_t>(i < 0xFFFF ? i + 1 : 0);
        return keptIndexes[i].index;
    };
    for (size_t i = 0; i < keptIndexes.size(); ++i)
    {
        const auto& k = keptIndexes[i];
        if (k.given == name && k.name == name)
            return found(i);
    }
    for (size_t i = 0; i < keptIndexes.size(); ++i)
    {
        if (keptIndexes[i].name == name)
            return found(i);
    }
    QdxIndex* index = openIndexNoCheck(name, quietWhenMissing);
    if (index != nullptr)
    {
        keptIndexes.push_back({ std::string(name), index, name });
        found(keptIndexes.size() - 1);
    }
    return index;
}

void QdxController::closeKeptIndex(const char* name)
{
    if (name == nullptr)
        return;
    // What needs the index to itself sees its pending changes carried out,
    // and none outlives the kept handle.
    carryOutPendingKeywords(name);
    for (auto it = keptIndexes.begin(); it != keptIndexes.end(); ++it)
    {
        if (it->name == name)
        {
            QdxIndex* index = it->index;
            keptIndexes.erase(it);
            closeIndex(index);
            return;
        }
    }
}

bool QdxController::closeKeptIndexes()
{
    carryOutAllPendingKeywords();
    const bool keywordsStored = !takeKeywordChangeFailure();
    // Taken out of the list first, so that nothing reaches a closed handle.
    auto kept = std::move(keptIndexes);
    keptIndexes.clear();
    for (const auto& k : kept)
        closeIndex(k.index);
    return keywordsStored;
}

void QdxController::closeIndex(QdxIndex* index)
{
    if (index == nullptr)
        return;
    const int result = qdx_cls_idx(index);
    logLastError(result);
    if (result != 0)
    {
        indexWorkLost = true;
        ctrLog("closeIndex", "an index closed without what it kept pending: this run's flushes and close fail");
    }
}

template <typename R, typename Fn>
R QdxController::withIndex(const char* name, R missing, Fn&& body)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return missing;
    return body(index);
}

template <typename Fn>
auto QdxController::withCollation(const char* name, QdxIndex* index, Fn&& body)
{
    if (collationIsUsable())
        logLastError(installSortCompare(index));
    auto result = body();
    if (!isCollatedSortIndex(name))
        logLastError(qdx_set_sfn(index, nullptr, nullptr));
    return result;
}

int QdxController::noteResult(int result)
{
    lastResult = result;
    logLastError(lastResult);
    return lastResult;
}

bool QdxController::openCurrentIndex(const char* name)
{
    auto& lock = getDatabaseLock();
    lock.enter(); // kept for the walk when the open succeeds
    if (currentCursor != nullptr)
    {
        qdx_cls_cur(currentCursor);
        currentCursor = nullptr;
    }
    if (currentIndex != nullptr)
    {
        closeIndex(currentIndex);
        currentIndex = nullptr;
    }
    currentIndexName = juce::String(juce::CharPointer_UTF8(name != nullptr ? name : ""));
    // The walk needs the index to itself.
    closeKeptIndex(name);
    currentIndex = name != nullptr ? openIndexNoCheck(name) : nullptr;
    if (currentIndex == nullptr && name == nullptr)
        logOwnError(kIndexNotOpened);
    return settleWalkLock(currentIndex != nullptr, indexWalkHoldsLock);
}

bool QdxController::settleWalkLock(bool opened, bool& walkHoldsLock)
{
    auto& lock = getDatabaseLock();
    if (opened && !walkHoldsLock)
    {
        // The entry taken by the caller stays for the walk.
        walkHoldsLock = true;
        return true;
    }
    if (!opened && walkHoldsLock)
    {
        // The walk closed by the caller ends here.
        walkHoldsLock = false;
        lock.exit();
    }
    lock.exit();
    return opened;
}

int QdxController::closeCurrentIndex()
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (currentCursor != nullptr)
    {
        qdx_cls_cur(currentCursor);
        currentCursor = nullptr;
    }
    int r = 0;
    if (currentIndex != nullptr)
    {
        r = qdx_cls_idx(currentIndex);
        logLastError(r);
        currentIndex = nullptr;
    }
    if (indexWalkHoldsLock)
    {
        indexWalkHoldsLock = false;
        getDatabaseLock().exit();
    }
    return r;
}

juce::MemoryBlock QdxController::readCurrentIndexRecord(uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (currentIndex == nullptr)
        return {};
    const int length = qdx_get_mtd(currentIndex, &key, nullptr, 0);
    logFailedRead(length);
    if (length <= 0)
        return {};
    juce::MemoryBlock record(static_cast<size_t>(length), true);
    const int r = qdx_get_mtd(currentIndex, &key, record.getData(), length);
    if (r < 0)
    {
        logLastError(r);
        return {};
    }
    record.setSize(static_cast<size_t>(r));
    return record;
}

int QdxController::createLoggedIndex(const char* function, const char* name, const QdxIndexInfo& definition)
{
    const juce::ScopedLock sl(getDatabaseLock());
    const juce::String nameText(juce::CharPointer_UTF8(name != nullptr ? name : ""));
    // The catalogue says whether it exists: nothing is opened for it.
    if (indexExists(name))
    {
        // Nothing can be logged between the two lines: both go out in one
        // write, which halves the output calls of a schema check at open.
        lastResult = 0;
        ctrLog(function, nameText + " already exists", resultWord(0));
        return 0;
    }
    ctrLog(function, nameText + " ");
    const int result = qdx_cre_idx(workspace, name, &definition);
    if (result == 0 && catalogueRemembered)
        catalogueNames.emplace_back(name);
    lastResult = result;
    logLastError(result);
    ctrLog(function, resultWord(result));
    return result == 0 ? 0 : -1;
}

int QdxController::createIndexIfMissing(const char* name, const QdxIndexInfo& definition)
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (indexExists(name))
        return 0;
    lastResult = qdx_cre_idx(workspace, name, &definition);
    if (lastResult == 0 && catalogueRemembered)
        catalogueNames.emplace_back(name);
    logLastError(lastResult);
    return lastResult == 0 ? 0 : -1;
}

int QdxController::createBTreeIndex(const char* name, bool sortIndex)
{
    return createLoggedIndex("createBTreeIndex", name, sortIndex ? sortDefinition : tableDefinition);
}

int QdxController::createMTreeIndex(const char* name)
{
    return createLoggedIndex("createMTreeIndex", name, serialMasterDefinition);
}

int QdxController::createKeyMasterIndex(const char* name) { return createIndexIfMissing(name, keyMasterDefinition); }

int QdxController::createKeywordIndex(const char* name) { return createIndexIfMissing(name, keywordDefinition); }

int QdxController::dropIndex(const char* name)
{
    const juce::ScopedLock sl(getDatabaseLock());
    closeKeptIndex(name);
    lastResult = qdx_del_idx(workspace, name);
    if (lastResult == 0 && catalogueRemembered && name != nullptr)
        catalogueNames.erase(std::remove(catalogueNames.begin(), catalogueNames.end(), name), catalogueNames.end());
    // The entries a keyword change left under their old texts went with the
    // index: a row of an index made again under this name is filed under
    // the texts it is given there.
    if (lastResult == 0 && name != nullptr)
        restoredKeywords.erase(name);
    logLastError(lastResult);
    ctrLog("dropIndex", juce::String(juce::CharPointer_UTF8(name != nullptr ? name : "")) + " "
                            + resultWord(lastResult));
    return lastResult == 0 ? 0 : -1;
}

//==============================================================================
// Data

int64_t QdxController::insertSerialRecord(const char* name, const void* record, int size)
{
    return withIndex(name, int64_t { -1 }, [&](QdxIndex* index) {
        uint32_t key = 0; // the library writes the assigned key into it
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_ins_dat(index, keys, record, size)) == 0 ? static_cast<int64_t>(key) : 0;
    });
}

int64_t QdxController::insertSerialText(const char* name, const juce::String& text)
{
    const auto record = encodeTextRecord(text);
    return insertSerialRecord(name, record.getData(), static_cast<int>(record.getSize()));
}

uint32_t QdxController::insertKeyedRecord(const char* name, uint32_t key, const void* record, int size)
{
    return withIndex(name, uint32_t { 0 }, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_ins_dat(index, keys, record, size)) == 0 ? key : 0;
    });
}

bool QdxController::insertKeyedNumber(const char* name, uint32_t key, uint32_t value)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_ins_dat(index, keys, &value, 4)) == 0;
    });
}

bool QdxController::insertKeyedText(const char* name, uint32_t key, const juce::String& text)
{
    const auto record = encodeTextRecord(text);
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_ins_dat(index, keys, record.getData(), static_cast<int>(record.getSize()))) == 0;
    });
}

bool QdxController::insertTableRow(const char* name, uint32_t key, uint32_t rowId)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_ins_dat(index, keys, &rowId, 0)) == 0;
    });
}

bool QdxController::insertSortKey(const char* name, const juce::String& text, uint32_t rowId)
{
    return insertSortKey(name, encodeTextKey(text), rowId);
}

bool QdxController::insertSortKey(const char* name, const QdxTextKey& key, uint32_t rowId)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        return withCollation(name, index, [&] {
            const void* keys[] = { key.data(), nullptr };
            return noteResult(qdx_ins_dat(index, keys, &rowId, 4)) == 0;
        });
    });
}

bool QdxController::insertKey(const char* name, const juce::String& text, uint32_t rowId)
{
    return insertKey(name, encodeTextKey(text), rowId);
}

bool QdxController::insertKey(const char* name, const QdxTextKey& key, uint32_t rowId)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* keys[] = { key.data(), nullptr };
        return noteResult(qdx_ins_dat(index, keys, &rowId, 4)) == 0;
    });
}

namespace
{
// The eight texts of a keyword entry as the null-ended operand array of an
// insert or a delete.
struct KeywordKeys
{
    std::array<QdxTextKey, 8> texts;
    const void* keys[9] = {};

    explicit KeywordKeys(const std::array<juce::String, 8>& from)
    {
        for (size_t i = 0; i < from.size(); ++i)
        {
            texts[i] = encodeTextKey(from[i]);
            keys[i] = texts[i].data();
        }
    }
};
} // namespace

bool QdxController::insertKeywords(const char* name, const std::array<juce::String, 8>& texts, uint32_t rowId)
{
    KeywordKeys entry(texts);
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return false;
    lastResult = qdx_ins_dat(index, entry.keys, &rowId, 0);
    logLastError(lastResult);
    return lastResult == 0;
}

bool QdxController::deleteKeywords(const char* name, const std::array<juce::String, 8>& texts, uint32_t rowId)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return false;
    // A row whose last change could not be stored is filed under the texts
    // it had before that change.
    auto filed = texts;
    takeRestoredKeywords(name, rowId, filed);
    KeywordKeys entry(filed);
    lastResult = qdx_del_dat(index, entry.keys, &rowId);
    const bool notFiled = lastResult != 0 && qdx_get_err() == kKeyNotFound;
    logLastError(lastResult);
    // The row is not filed under these texts (its entry kept the texts of a
    // change that could not be stored, and a restart forgot them): the
    // removal took out only the words they share. The rest of its entry
    // goes by row id, so that no word keeps naming the row; the answer
    // stays that the entry asked for was not there.
    if (notFiled)
    {
        const void* rowIds[] = { &rowId };
        const int rest = qdx_del_ids(index, rowIds, 1);
        logLastError(rest);
        if (rest != 0)
            lastResult = rest;
    }
    return lastResult == 0;
}

bool QdxController::applyKeywordChange(const char* name, const std::array<juce::String, 8>& oldTexts,
                                       const std::array<juce::String, 8>& newTexts, uint32_t rowId)
{
    // A text that both entries hold at one place is encoded once.
    KeywordKeys removed(oldTexts);
    std::array<QdxTextKey, 8> newKeys;
    const void* added[9] = {};
    for (size_t i = 0; i < oldTexts.size(); ++i)
    {
        if (newTexts[i] == oldTexts[i])
        {
            added[i] = removed.keys[i];
            continue;
        }
        newKeys[i] = encodeTextKey(newTexts[i]);
        added[i] = newKeys[i].data();
    }
    const juce::ScopedLock sl(getDatabaseLock());
    // Each half finds (or opens, logging a failure) the index as the single
    // calls do.
    bool removedWhole = false;
    if (auto* index = findKeptIndex(name))
    {
        lastResult = qdx_del_dat(index, removed.keys, &rowId);
        logLastError(lastResult);
        removedWhole = lastResult == 0;
    }
    auto* index = findKeptIndex(name);
    if (index == nullptr)
        return false;
    lastResult = qdx_ins_dat(index, added, &rowId, 0);
    logLastError(lastResult);
    if (lastResult == 0)
        return true;
    // The new entry did not fit (a failed insert leaves none of it behind),
    // and the removal took the old one out: the row would no longer be
    // found by any of its words. The old entry goes back in; it was filed
    // before and its removal freed its room. (Inserting the new entry before
    // removing the old one is no way out: both share grams at the same
    // positions.) A removal that failed left the old entry as it was.
    if (removedWhole)
    {
        const int restored = qdx_ins_dat(index, removed.keys, &rowId, 0);
        logLastError(restored);
        // The caller keeps the new texts for the row: its next change or
        // removal must start from the ones filed.
        if (restored == 0 && name != nullptr)
            restoredKeywords[name][rowId] = oldTexts;
    }
    return false;
}

namespace
{
// What a pending change counts against the budget: its texts and a fixed
// share for the entry that holds them (the two arrays and the map node).
size_t pendingChangeBytes(const std::array<juce::String, 8>& oldTexts, const std::array<juce::String, 8>& newTexts)
{
    size_t bytes = 2 * sizeof(oldTexts) + 64;
    for (size_t i = 0; i < oldTexts.size(); ++i)
        bytes += oldTexts[i].getNumBytesAsUTF8() + newTexts[i].getNumBytesAsUTF8();
    return bytes;
}
} // namespace

bool QdxController::replaceKeywords(const char* name, const std::array<juce::String, 8>& oldTexts,
                                    const std::array<juce::String, 8>& newTexts, uint32_t rowId)
{
    const juce::ScopedLock sl(getDatabaseLock());
    // A change is kept only for an index that is open, so that carrying it
    // out later finds the index as the immediate calls would have. One that
    // does not open answers as those calls do: each half looks for it (and
    // logs a failure to open), and the result is false.
    if (findKeptIndex(name) == nullptr)
    {
        findKeptIndex(name);
        return false;
    }
    auto pending = findPendingKeywords(name);
    if (pending != pendingKeywords.end())
    {
        auto row = pending->rows.find(rowId);
        // A change that does not start from the texts the pending one ends
        // with (the caller's view of the row differs from what the pending
        // change put there) cannot be merged: the pending changes of the
        // index are carried out first, so that its removal meets exactly
        // what the immediate calls would have met.
        if (row != pending->rows.end() && row->second.newTexts != oldTexts)
        {
            carryOutPendingKeywords(name);
            pending = pendingKeywords.end();
        }
    }
    if (pending == pendingKeywords.end())
    {
        pendingKeywords.push_back({ std::string(name), {}, 0 });
        pending = std::prev(pendingKeywords.end());
    }
    auto [row, added] = pending->rows.try_emplace(rowId);
    auto& change = row->second;
    // A row whose last change could not be stored is filed under the texts
    // it had before that change: the removal starts from those.
    bool restored = false;
    if (!added)
        pending->bytes -= pendingChangeBytes(change.oldTexts, change.newTexts);
    else
    {
        restored = takeRestoredKeywords(name, rowId, change.oldTexts);
        if (!restored)
            change.oldTexts = oldTexts;
    }
    if ((!added || restored) && newTexts == change.oldTexts)
    {
        // Back to the texts the index holds: nothing to do.
        pending->rows.erase(row);
        if (pending->rows.empty())
            pendingKeywords.erase(pending);
    }
    else
    {
        change.newTexts = newTexts;
        pending->bytes += pendingChangeBytes(change.oldTexts, change.newTexts);
    }
    lastResult = 0;
    if (pendingBytes() > kPendingKeywordBudget)
        carryOutAllPendingKeywords();
    return true;
}

size_t QdxController::getPendingKeywordBytes() const
{
    const juce::ScopedLock sl(getDatabaseLock());
    return pendingBytes();
}

size_t QdxController::pendingBytes() const
{
    size_t bytes = 0;
    for (const auto& p : pendingKeywords)
        bytes += p.bytes;
    return bytes;
}

std::vector<QdxController::PendingKeywordIndex>::iterator QdxController::findPendingKeywords(const char* name)
{
    return std::find_if(pendingKeywords.begin(), pendingKeywords.end(),
                        [name](const PendingKeywordIndex& p) { return p.name == name; });
}

void QdxController::carryOutPendingKeywords(const char* name)
{
    if (pendingKeywords.empty() || name == nullptr)
        return;
    const auto pending = findPendingKeywords(name);
    if (pending == pendingKeywords.end())
        return;
    // Taken out of the list first, so that the calls below find the index
    // without coming back here.
    const auto rows = std::move(pending->rows);
    pendingKeywords.erase(pending);
    // Ascending row ids (the map's order): neighbouring rows share the
    // places of the index they touch.
    // Their failures are not faults of the change that asked for the
    // carry-out either (getFaultCount): a change that fails leaves the row
    // filed under its old texts, and the next flush or close reports it.
    const int kept = lastResult;
    const auto faultsKept = faultCount;
    for (const auto& [rowId, change] : rows)
    {
        // Kept for the next flush or close to report, whatever asked for the
        // carry-out.
        if (!applyKeywordChange(name, change.oldTexts, change.newTexts, rowId))
            keywordChangeFailed = true;
    }
    lastResult = kept;
    faultCount = faultsKept;
}

void QdxController::carryOutAllPendingKeywords()
{
    while (!pendingKeywords.empty())
    {
        const std::string name = pendingKeywords.front().name;
        carryOutPendingKeywords(name.c_str());
    }
}

bool QdxController::takeKeywordChangeFailure()
{
    return std::exchange(keywordChangeFailed, false);
}

bool QdxController::takeRestoredKeywords(const char* name, uint32_t rowId, std::array<juce::String, 8>& texts)
{
    if (restoredKeywords.empty() || name == nullptr)
        return false;
    const auto index = restoredKeywords.find(name);
    if (index == restoredKeywords.end())
        return false;
    const auto row = index->second.find(rowId);
    if (row == index->second.end())
        return false;
    texts = row->second;
    index->second.erase(row);
    if (index->second.empty())
        restoredKeywords.erase(index);
    return true;
}

bool QdxController::deleteKey(const char* name, uint32_t key)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_del_dat(index, keys, nullptr)) == 0;
    });
}

bool QdxController::deleteTableRow(const char* name, uint32_t key, uint32_t rowId)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_del_dat(index, keys, &rowId)) == 0;
    });
}

bool QdxController::deleteRowId(const char* name, uint32_t rowId)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const void* rowIds[] = { &rowId };
        return noteResult(qdx_del_ids(index, rowIds, 1)) == 0;
    });
}

bool QdxController::deleteSortRowId(const char* name, uint32_t rowId)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        return withCollation(name, index, [&] {
            const void* rowIds[] = { &rowId };
            return noteResult(qdx_del_ids(index, rowIds, 1)) == 0;
        });
    });
}

bool QdxController::deleteTextKey(const char* name, const juce::String& text, uint32_t rowId)
{
    return deleteTextPair(name, encodeTextKey(text), rowId, false);
}

bool QdxController::deleteSortKey(const char* name, const juce::String& text, uint32_t rowId)
{
    return deleteTextPair(name, encodeTextKey(text), rowId, true);
}

bool QdxController::deleteTextKey(const char* name, const QdxTextKey& key, uint32_t rowId, bool* pairWasFiled)
{
    return deleteTextPair(name, key, rowId, false, pairWasFiled);
}

bool QdxController::deleteSortKey(const char* name, const QdxTextKey& key, uint32_t rowId, bool* pairWasFiled)
{
    return deleteTextPair(name, key, rowId, true, pairWasFiled);
}

bool QdxController::deleteTextPair(const char* name, const QdxTextKey& key, uint32_t rowId, bool collated,
                                   bool* pairWasFiled)
{
    if (pairWasFiled != nullptr)
        *pairWasFiled = true;
    return withIndex(name, false, [&](QdxIndex* index) {
        // The keyed removal descends to the one pair; only a pair that is
        // not where its text says walks the whole index for its row id.
        const auto remove = [&] {
            const void* keys[] = { key.data(), nullptr };
            if (qdx_del_dat(index, keys, &rowId) == 0)
            {
                lastResult = 0;
                return true;
            }
            if (pairWasFiled != nullptr && qdx_get_err() == kKeyNotFound)
                *pairWasFiled = false;
            const void* rowIds[] = { &rowId };
            return noteResult(qdx_del_ids(index, rowIds, 1)) == 0;
        };
        return collated ? withCollation(name, index, remove) : remove();
    });
}

uint32_t QdxController::updateRecord(const char* name, uint32_t key, const void* record, int size)
{
    return withIndex(name, uint32_t { 0 }, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        return noteResult(qdx_upd_mtd(index, keys, record, size)) == 0 ? key : 0;
    });
}

uint32_t QdxController::updateNumber(const char* name, uint32_t key, uint32_t value)
{
    return updateRecord(name, key, &value, 4);
}

int64_t QdxController::updateText(const char* name, uint32_t key, const juce::String& text)
{
    const auto record = encodeTextRecord(text);
    return withIndex(name, int64_t { -1 }, [&](QdxIndex* index) {
        const void* keys[] = { &key, nullptr };
        const int r = qdx_upd_mtd(index, keys, record.getData(), static_cast<int>(record.getSize()));
        return noteResult(r) == 0 ? static_cast<int64_t>(key) : 0;
    });
}

juce::MemoryBlock QdxController::readRecord(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return {};
    juce::MemoryBlock record;
    const int length = qdx_get_mtd(index, &key, nullptr, 0);
    // Empty for a key the master does not hold; a read that failed is logged
    // as well, so that a caller can tell it from that.
    logFailedRead(length);
    if (length > 0)
    {
        record.setSize(static_cast<size_t>(length), true);
        const int r = qdx_get_mtd(index, &key, record.getData(), length);
        if (r < 0)
        {
            logLastError(r);
            record.reset();
        }
        else
        {
            record.setSize(static_cast<size_t>(r));
        }
    }
    return record;
}

uint32_t QdxController::readNumber(const char* name, uint32_t key)
{
    return withIndex(name, uint32_t { 0 }, [&](QdxIndex* index) {
        uint8_t value[4] = {};
        const int r = qdx_get_mtd(index, &key, value, 4);
        // 0 for a key the master does not hold; a read that failed is logged
        // as well, so that a caller can tell it from that.
        logFailedRead(r);
        return r >= 4 ? readLe32(value) : 0;
    });
}

bool QdxController::recordExists(const char* name, uint32_t key)
{
    return withIndex(name, false, [&](QdxIndex* index) {
        const int length = qdx_get_mtd(index, &key, nullptr, 0);
        // A read that failed answers false too, but logged: it says nothing
        // about whether the record is there.
        logFailedRead(length);
        return length > 0;
    });
}

juce::String QdxController::readText(const char* name, uint32_t key)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto* index = keptIndex(name);
    if (index == nullptr)
        return {};
    juce::String text;
    const void* operands[] = { &key, nullptr };
    if (QdxCursor* cursor = qdx_pre_mtc(index, QDX_OP_EQ, operands))
    {
        if (qdx_exe_cur(cursor) == 0)
        {
            qdx_mov_cur(cursor, QDX_MOVE_BEFORE_FIRST);
            const int moved = qdx_mov_cur(cursor, QDX_MOVE_NEXT);
            if (moved == 1)
            {
                const void* data = nullptr;
                int width = 0;
                const int got = qdx_get_dat(cursor, &data, &width);
                if (got == 0 && data != nullptr && width > 0)
                    text = decodeText(data, static_cast<size_t>(width));
                logLastError(got);
            }
            else if (moved < 0)
            {
                // A step that failed (a read of the index) is no absent key.
                logLastError(moved);
            }
        }
        else
        {
            logLastError(-1);
        }
        qdx_cls_cur(cursor);
    }
    else
    {
        logLastError(-1);
    }
    return text;
}

namespace
{
// The ids of a walk are gathered in one buffer kept for the process and
// handed out as a list of their exact length: a walk of many rows then
// allocates its result once, instead of growing it step by step (each step
// a new block, a copy and a first touch of fresh pages). Only used under the
// database lock; a walk started while another one holds the buffer (not
// done today) gathers into a list of its own.
struct WalkBuffer
{
    QdxController::IdList ids;
    bool inUse = false;
};

WalkBuffer& walkBuffer()
{
    static WalkBuffer buffer;
    return buffer;
}

// Above this many entries the buffer is let go after the walk.
constexpr size_t kWalkBufferKept = size_t { 1 } << 20;
} // namespace

template <typename Fn>
bool QdxController::stepRows(QdxCursor* cursor, Fn&& row)
{
    qdx_mov_cur(cursor, QDX_MOVE_BEFORE_FIRST);
    int moved = 0;
    while ((moved = qdx_mov_cur(cursor, QDX_MOVE_NEXT)) == 1)
        row();
    if (moved < 0)
    {
        logLastError(moved);
        return false;
    }
    return true;
}

template <typename Fn>
QdxController::IdList QdxController::walkRows(QdxCursor* cursor, Fn&& take)
{
    if (cursor == nullptr)
    {
        logLastError(-1);
        return {};
    }
    if (qdx_exe_cur(cursor) != 0)
    {
        logLastError(-1);
        return {};
    }
    auto& buffer = walkBuffer();
    IdList own;
    const bool shared = !buffer.inUse;
    IdList& ids = shared ? buffer.ids : own;
    buffer.inUse = true;
    ids.clear();
    if (!stepRows(cursor, [&] { take(cursor, ids); }))
        ids.clear();
    if (!shared)
        return own;
    IdList result(ids.begin(), ids.end());
    ids.clear();
    if (ids.capacity() > kWalkBufferKept)
        IdList().swap(ids);
    buffer.inUse = false;
    return result;
}

template <typename Fn>
QdxController::IdList QdxController::walkCursor(QdxCursor* cursor, Fn&& take)
{
    auto ids = walkRows(cursor, std::forward<Fn>(take));
    qdx_cls_cur(cursor);
    return ids;
}

int QdxController::countCursor(QdxCursor* cursor)
{
    int count = 0;
    if (cursor != nullptr && qdx_exe_cur(cursor) == 0)
    {
        // A count that failed (a read of the index) is no count of 0: it is
        // logged, for a caller to tell the two apart.
        const int counted = qdx_get_cnt(cursor);
        if (counted < 0)
            logLastError(counted);
        count = std::max(0, counted);
    }
    else
    {
        logLastError(-1);
    }
    qdx_cls_cur(cursor);
    return count;
}

namespace
{
void takeRowId(QdxCursor* cursor, QdxController::IdList& ids)
{
    const void* data = nullptr;
    int width = 0;
    if (qdx_get_dat(cursor, &data, &width) == 0 && data != nullptr && width >= 4)
        ids.push_back(readLe32(data));
}
} // namespace

QdxController::IdList QdxController::getAllRowIds(const char* name)
{
    return withIndex(name, IdList {}, [&](QdxIndex* index) { return walkCursor(qdx_pre_all(index), takeRowId); });
}

QdxController::IdList QdxController::getAllKeys(const char* name)
{
    return withIndex(name, IdList {}, [&](QdxIndex* index) {
        return walkCursor(qdx_pre_all(index), [](QdxCursor* c, IdList& out) {
            uint8_t key[4] = {};
            if (qdx_get_key(c, key, 4) == 0)
                out.push_back(readLe32(key));
        });
    });
}

juce::StringArray QdxController::getAllTextKeys(const char* name)
{
    return withIndex(name, juce::StringArray {}, [&](QdxIndex* index) {
        juce::StringArray texts;
        const auto failuresBefore = failureCount;
        walkCursor(qdx_pre_all(index), [&texts](QdxCursor* c, IdList&) {
            // Room for 256 units, the terminator and then some, so that no key
            // of a sort index is ever cut by the buffer.
            uint8_t key[1024] = {};
            if (qdx_get_key(c, key, static_cast<int>(sizeof key)) == 0)
                texts.add(decodeText(key, 512));
        });
        // The walk failed part-way (logged): the texts met are only part.
        if (failureCount != failuresBefore)
            texts.clear();
        return texts;
    });
}

QdxController::IdList QdxController::getRowIdsByKey(const char* name, uint32_t key)
{
    return withIndex(name, IdList {}, [&](QdxIndex* index) {
        const void* operands[] = { &key, nullptr };
        return walkCursor(qdx_pre_btc(index, QDX_OP_EQ, operands), takeRowId);
    });
}

QdxController::IdList QdxController::getRowIdsByText(const char* name, const juce::String& text)
{
    const auto key = encodeTextKey(text);
    return withIndex(name, IdList {}, [&](QdxIndex* index) {
        const void* operands[] = { key.data(), nullptr };
        return walkCursor(qdx_pre_btc(index, QDX_OP_EQ, operands), takeRowId);
    });
}

bool QdxController::mayHaveRowsWithKey(const char* name, uint32_t key)
{
    return withIndex(name, true, [&](QdxIndex* index) {
        const void* operands[] = { &key, nullptr };
        QdxCursor* cursor = qdx_pre_btc(index, QDX_OP_EQ, operands);
        bool found = true;
        if (cursor != nullptr && qdx_exe_cur(cursor) == 0 && qdx_mov_cur(cursor, QDX_MOVE_BEFORE_FIRST) >= 0)
        {
            const int moved = qdx_mov_cur(cursor, QDX_MOVE_NEXT);
            if (moved < 0)
                logLastError(moved);
            found = moved != 0;
        }
        else
        {
            logLastError(-1);
        }
        qdx_cls_cur(cursor);
        return found;
    });
}

uint32_t QdxController::findFirstRowIdByText(const char* name, const juce::String& text)
{
    return findFirstRowId(name, text, false);
}

uint32_t QdxController::findFirstRowIdByCollatedText(const char* name, const juce::String& text)
{
    return findFirstRowId(name, text, true);
}

uint32_t QdxController::findFirstRowId(const char* name, const juce::String& text, bool collated)
{
    const auto key = encodeTextKey(text);
    return withIndex(name, uint32_t { 0 }, [&](QdxIndex* index) {
        const auto find = [&] {
            uint32_t id = 0;
            const void* operands[] = { key.data(), nullptr };
            QdxCursor* cursor = qdx_pre_btc(index, QDX_OP_EQ, operands);
            if (cursor != nullptr && qdx_exe_cur(cursor) == 0)
            {
                qdx_mov_cur(cursor, QDX_MOVE_BEFORE_FIRST);
                if (qdx_mov_cur(cursor, QDX_MOVE_NEXT) == 1)
                {
                    IdList ids;
                    takeRowId(cursor, ids);
                    if (!ids.empty())
                        id = ids.front();
                }
            }
            else
            {
                logLastError(-1);
            }
            qdx_cls_cur(cursor);
            return id;
        };
        return collated ? withCollation(name, index, find) : find();
    });
}

int QdxController::countAll(const char* name)
{
    return withIndex(name, 0, [&](QdxIndex* index) { return countCursor(qdx_pre_all(index)); });
}

int QdxController::countByKey(const char* name, uint32_t key)
{
    return withIndex(name, 0, [&](QdxIndex* index) {
        const void* operands[] = { &key, nullptr };
        return countCursor(qdx_pre_btc(index, QDX_OP_EQ, operands));
    });
}

//==============================================================================
// Row-id lists and cursors

bool QdxController::createIdList(int capacity)
{
    auto& lock = getDatabaseLock();
    lock.enter(); // kept for the walk when the list is made
    if (currentList != nullptr)
    {
        qdx_rel_lst(currentList);
        currentList = nullptr;
    }
    currentList = qdx_cre_lst(workspace, 4, capacity, capacity / 2, 1);
    if (currentList == nullptr)
        logOwnError(kIndexNotOpened);
    return settleWalkLock(currentList != nullptr, listWalkHoldsLock);
}

int QdxController::insertRowIds(const IdList& ids)
{
    const juce::ScopedLock sl(getDatabaseLock());
    int r = 0;
    for (const auto id : ids)
    {
        r = qdx_add_lst(currentList, &id);
        if (r != 0)
            break; // the list refuses every further id as well
    }
    lastResult = r;
    logLastError(r);
    return r;
}

void QdxController::releaseIdList()
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (currentList != nullptr)
    {
        qdx_rel_lst(currentList);
        currentList = nullptr;
    }
    if (listWalkHoldsLock)
    {
        listWalkHoldsLock = false;
        getDatabaseLock().exit();
    }
}

QdxController::IdList QdxController::getListOrderedByIndex(const char* name)
{
    const juce::ScopedLock sl(getDatabaseLock());
    if (currentList == nullptr || !openCurrentIndex(name))
        return {};
    QdxCursor* all = qdx_pre_all(currentIndex);
    QdxCursor* listed = qdx_pre_all(currentList);
    if (all != nullptr && listed != nullptr)
        currentCursor = qdx_pre_and(all, listed, QDX_AND_LEFT);
    IdList ids;
    if (currentCursor == nullptr)
    {
        logLastError(-1);
        qdx_cls_cur(all);
        qdx_cls_cur(listed);
    }
    else
    {
        ids = walkRows(currentCursor, takeRowId);
    }
    closeCursorAndIndex();
    return ids;
}

int QdxController::findRowIds(QdxIndex* index, uint32_t value, std::vector<uint32_t>& buffer)
{
    const juce::ScopedLock sl(getDatabaseLock());
    buffer.clear();
    const void* operands[] = { &value, nullptr };
    QdxCursor* cursor = qdx_pre_btc(index, QDX_OP_EQ, operands);
    if (cursor == nullptr || qdx_exe_cur(cursor) != 0)
    {
        logLastError(-1);
        qdx_cls_cur(cursor);
        return 0;
    }
    const bool whole = stepRows(cursor, [&] {
        const void* data = nullptr;
        int width = 0;
        if (qdx_get_dat(cursor, &data, &width) == 0 && data != nullptr && width >= 4)
            buffer.push_back(readLe32(data));
    });
    if (!whole)
        buffer.clear();
    qdx_cls_cur(cursor);
    return static_cast<int>(buffer.size());
}

int QdxController::moveCursor(int direction)
{
    const juce::ScopedLock sl(getDatabaseLock());
    const int r = qdx_mov_cur(currentCursor, direction);
    if (r < 0)
        logLastError(r);
    return r;
}

int QdxController::executeCursor()
{
    const juce::ScopedLock sl(getDatabaseLock());
    lastResult = qdx_exe_cur(currentCursor);
    logLastError(lastResult);
    return lastResult;
}

void QdxController::closeCursor()
{
    const juce::ScopedLock sl(getDatabaseLock());
    qdx_cls_cur(currentCursor);
    currentCursor = nullptr;
}

void QdxController::closeCursorAndIndex()
{
    const juce::ScopedLock sl(getDatabaseLock());
    closeCursor();
    closeCurrentIndex();
}

//==============================================================================
// Search, intersection, sort

QdxController::IdList QdxController::keywordSearch(const char* indexName, const juce::String& query, int fieldMask)
{
    std::vector<short> fields;
    if (fieldMask != 0)
    {
        for (int j = 0; j <= 8; ++j)
        {
            const int bit = 1 << j;
            plainLog("SEARCH ->checkbyte  = " + juce::String(bit));
            if ((fieldMask & bit) != 0)
            {
                plainLog("SEARCH ->add frag!");
                fields.push_back(static_cast<short>(j));
            }
        }
        for (const auto f : fields)
            plainLog("SEARCH ->filter[i] = " + juce::String(f));
        fields.push_back(-1);
    }
    const short* fieldList = fields.empty() ? nullptr : fields.data();

    std::vector<QdxTextKey> keys;
    for (const auto& w : keywordQueryWords(query))
        keys.push_back(encodeTextKey(w));

    const juce::ScopedLock sl(getDatabaseLock());
    if (keys.empty())
        return {};
    // The index's pending changes are carried out first. One that could not
    // be stored is logged and reported by the next flush or close; the row
    // keeps its old texts, so the search still finds what the index holds.
    carryOutPendingKeywords(indexName);
    // A search runs on a handle opened for it (the kept one is closed
    // first), so that what it finds never depends on the state that earlier
    // inserts and removals left in a handle.
    auto* index = openIndex(indexName);
    if (index == nullptr)
        return {};
    // The words are joined into one chain of conditions, each word's search
    // on the one before. The library runs such a chain one level deeper for
    // each word, so a query of very many words (a long text pasted into the
    // search) is searched in chains of at most kWordsPerChain words, and the
    // tracks every chain finds are kept, in the first chain's order.
    IdList ids;
    for (size_t start = 0; start < keys.size(); start += kWordsPerChain)
    {
        const size_t end = std::min(keys.size(), start + kWordsPerChain);
        QdxCursor* condition = qdx_pre_ftc(index, keys[start].data(), fieldList);
        for (size_t i = start + 1; condition != nullptr && i < end; ++i)
        {
            QdxCursor* next = qdx_pre_ftc(index, keys[i].data(), fieldList);
            QdxCursor* both = next != nullptr ? qdx_pre_and(condition, next, QDX_AND_ROWID) : nullptr;
            if (both == nullptr)
            {
                qdx_cls_cur(next);
                qdx_cls_cur(condition);
            }
            condition = both;
        }
        IdList found;
        if (condition == nullptr)
            logLastError(-1);
        else
            found = walkRows(condition, takeRowId);
        qdx_cls_cur(condition);
        ids = start == 0 ? std::move(found) : intersectIds(ids, found);
        if (ids.empty())
            break;
    }
    if (const int r = qdx_cls_idx(index); r != 0)
    {
        logLastError(r);
        plainLog("Index Close Error");
    }
    return ids;
}

QdxController::IdList QdxController::intersectIds(const IdList& first, const IdList& second)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto& t = sortTables();
    for (const auto id : second)
    {
        if (id < kFlagTableSize)
            t.flags[id] = 1;
        else
            t.flagsBeyond.insert(id);
    }
    IdList result;
    result.reserve(std::min(first.size(), second.size()));
    for (const auto id : first)
        if (id < kFlagTableSize ? t.flags[id] != 0 : t.flagsBeyond.count(id) != 0)
            result.push_back(id);
    // Clear only what was set, so that the cost follows the lists' lengths.
    for (const auto id : second)
        if (id < kFlagTableSize)
            t.flags[id] = 0;
    t.flagsBeyond.clear();
    return result;
}

QdxController::IdList QdxController::orderIdsByIndex(const char* name, const IdList& ids)
{
    if (ids.empty())
        return {};
    const juce::ScopedLock sl(getDatabaseLock());
    // The ordered list opened its index without asking whether it exists: a
    // missing index is logged as one that did not open.
    auto* index = workspace != nullptr && name != nullptr ? keptIndex(name, false) : nullptr;
    if (index == nullptr)
    {
        if (workspace == nullptr || name == nullptr)
            logOwnError(kIndexNotOpened);
        return {};
    }
    // One walk of the index keeps the ids asked for as it meets them: the
    // intersection of the walk's order with `ids`, without collecting the
    // whole walk first.
    auto& t = sortTables();
    for (const auto id : ids)
    {
        if (id < kFlagTableSize)
            t.flags[id] = 1;
        else
            t.flagsBeyond.insert(id);
    }
    const bool anyBeyond = !t.flagsBeyond.empty();
    IdList ordered;
    ordered.reserve(ids.size());
    QdxCursor* cursor = qdx_pre_all(index);
    if (cursor == nullptr || qdx_exe_cur(cursor) != 0)
    {
        logLastError(-1);
    }
    else
    {
        // The table's address in a local: the stores of the list would
        // otherwise make the loop read it again for every row.
        const uint8_t* const flags = t.flags;
        const bool whole = stepRows(cursor, [&] {
            const void* data = nullptr;
            int width = 0;
            if (qdx_get_dat(cursor, &data, &width) != 0 || data == nullptr || width < 4)
                return;
            const uint32_t id = readLe32(data);
            if (id < kFlagTableSize ? flags[id] != 0 : anyBeyond && t.flagsBeyond.count(id) != 0)
                ordered.push_back(id);
        });
        if (!whole)
            ordered.clear();
    }
    qdx_cls_cur(cursor);
    // Clear only what was set, so that the cost follows the list's length.
    for (const auto id : ids)
        if (id < kFlagTableSize)
            t.flags[id] = 0;
    t.flagsBeyond.clear();
    return ordered;
}

QdxController::IdList QdxController::sortByAttribute(const IdList& ids, const char* tableName,
                                                     const char* sortIndexName)
{
    const juce::ScopedLock sl(getDatabaseLock());
    auto& t = sortTables();
    // A walk that failed part-way leaves rows out of the order (or out of
    // their place in it): the answer is empty then, the failure logged.
    const auto failuresBefore = failureCount;
    const auto valueOrder = getAllRowIds(sortIndexName);
    const auto titleOrder = getAllRowIds(indexName(QdxIndexId::TTL_SRT));

    auto setRank = [&t](uint32_t id, uint32_t rank) {
        if (id < kRankTableSize)
            t.rank[id] = rank;
        else if (rank != 0)
            t.rankBeyond[id] = rank;
    };
    // Ranks count from 1, so that 0 says "not ranked in this sort".
    for (size_t i = 0; i < titleOrder.size(); ++i)
        setRank(titleOrder[i], static_cast<uint32_t>(std::min<size_t>(i + 1, 0xFFFFFFFEu)));

    IdList ordered;
    if (auto* table = keptIndex(tableName))
    {
        std::unordered_set<uint32_t> seenValues;
        for (const auto value : valueOrder)
        {
            if (!seenValues.insert(value).second)
                continue;
            findRowIds(table, value, t.rowIds);
            t.scratch.clear();
            for (const auto id : t.rowIds)
            {
                uint32_t rank = 0;
                if (id < kRankTableSize)
                    rank = t.rank[id];
                else if (auto it = t.rankBeyond.find(id); it != t.rankBeyond.end())
                    rank = it->second;
                // A track without a title entry follows the titled ones of its value.
                t.scratch.emplace_back(rank != 0 ? rank : 0xFFFFFFFFu, id);
            }
            std::sort(t.scratch.begin(), t.scratch.end());
            for (const auto& pair : t.scratch)
                ordered.push_back(pair.second);
        }
    }
    // Ranks of this sort never leak into a later one (of any database).
    for (const auto id : titleOrder)
        setRank(id, 0);
    t.rankBeyond.clear();
    if (failureCount != failuresBefore)
        return {};
    return intersectIds(ordered, ids);
}
