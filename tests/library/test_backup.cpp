// Backup and restore of the library database: the open-state file, complete
// and incomplete backups, swaps that a crash interrupted, workspaces that do
// not open, and crashes of child processes killed with SIGKILL at every
// write of the database library and every step of the backup, restore and
// clean close. Every restart must open the database as it was at the last
// completed flush (or the one whose backup was already swapped in), never
// from a partial backup and never as a new empty database.
#include <gtest/gtest.h>

#include "kelta.h"
#include "library/BackupManager.h"
#include "library/QdxController.h"
#include "qdx.h"
#include "support/QdxTestSupport.h"
#include "LibraryTestSupport.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
//==============================================================================
// Fault injection. The "fio" driver wraps KELTA's functions; once armed (in a
// child process only), every block write and every step of the backup unit
// is an event, and the process kills itself at event number killAt, after
// writing half of the block when the event is a write.

enum Stage
{
    BeforeFlush = 1,
    Flush = 2,
    AfterFlush = 3,
    Close = 4,
    Restore = 5,
};

// What a killed child tells its parent, in memory shared by both.
struct Report
{
    int stage;
    int completedRenames; // renames of the backup unit in the stage before the kill
    int events;
};

// The backup removes a replaced copy on a thread of its own, whose steps are
// events too while the test goes on with the next stage: the flags it reads
// are atomic, and the event count, stage and renames are kept under
// eventMutex, so that every event gets a number of its own.
class AtomicFlag
{
public:
    AtomicFlag() = default;
    AtomicFlag(const AtomicFlag& other) : value(other.value.load()) {}
    AtomicFlag& operator=(const AtomicFlag& other)
    {
        value = other.value.load();
        return *this;
    }
    AtomicFlag& operator=(bool newValue)
    {
        value = newValue;
        return *this;
    }
    operator bool() const { return value.load(); }

private:
    std::atomic<bool> value { false };
};

struct Injection
{
    AtomicFlag armed;
    bool failWrites = false;
    // The next this many calls of each kind fail (a large number: every one).
    int failOpens = 0;
    int failReads = 0;
    int failSeeks = 0;
    AtomicFlag limitCopies; // copies meet a file-size limit of one byte (a full disk) until a removal
    AtomicFlag failFileSyncs; // the sync of each file a copy writes fails
    AtomicFlag failFileSizes; // setting the size of a file fails
    AtomicFlag noFreeFiles;   // from the manifest's step to the next step, no file can be opened (too many open)
    AtomicFlag failMarkerFolderSync; // the sync of the folder the manifest was written into fails
    AtomicFlag noExchange;    // the file system cannot exchange two names
    int noExchangeError = EINVAL; // and refuses one with this error
    AtomicFlag noNoReplace;   // the file system cannot refuse to replace a name: such a rename is invalid
    AtomicFlag failPlainRenames; // a rename without flags is refused (the folder is busy)
    int failRenamesFrom = 0;     // from this rename step of the backup unit on, failPlainRenames is set
    int renameSteps = 0;
    AtomicFlag failMovesAside; // a rename to a name for a folder moved aside is refused (busy)
    AtomicFlag failFolderRemovals; // removing an empty folder is refused (it is busy)
    int killAt = 0;
    AtomicFlag killAtRemoval; // killed at the first removal of a folder instead
    int events = 0;
    int stage = 0;
    int renames = 0;
    AtomicFlag removalSeen; // a removal step was counted (on the removal thread too)
    Report* report = nullptr;
} injection;

std::mutex eventMutex;

// Counts one event of an armed injection; the caller holds eventMutex.
void event()
{
    if (!injection.armed)
        return;
    ++injection.events;
    injection.report->events = injection.events;
    if (injection.events == injection.killAt)
    {
        injection.report->stage = injection.stage;
        injection.report->completedRenames = injection.renames;
        ::raise(SIGKILL);
    }
}

void enterStage(int stage)
{
    const std::lock_guard<std::mutex> guard(eventMutex);
    injection.stage = stage;
    injection.renames = 0;
    event();
}

int injectedWrite(int fd, const void* buffer, int count, int sync)
{
    if (injection.failWrites)
        return -1;
    if (injection.armed)
    {
        const std::lock_guard<std::mutex> guard(eventMutex);
        if (injection.events + 1 == injection.killAt && count > 1)
            f_write(fd, buffer, count / 2, 1); // a torn block
        event();
    }
    return f_write(fd, buffer, count, sync);
}

// Set by the backup step that comes right before a sync of a copy, on the
// copying thread: that thread's next fsync fails when it syncs a file (the
// same step comes before the sync of each folder, which goes through).
thread_local bool nextSyncFails = false;

// Set by the manifest's step on the copying thread: that thread's next fsync
// of a folder (the one the manifest went into) fails.
thread_local bool nextFolderSyncFails = false;

// While set, the folders that fsync is called on are noted by inode.
std::atomic<bool> noteFolderSyncs { false };
std::mutex folderSyncMutex;
std::set<ino_t> syncedFolders;
} // namespace

// Every fsync of the program comes here; it is the system's own unless a
// failure was asked for.
extern "C" int fsync(int fd)
{
    struct stat st {};
    if (std::exchange(nextSyncFails, false) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    {
        errno = EIO;
        return -1;
    }
    if (nextFolderSyncFails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        nextFolderSyncFails = false;
        errno = EIO;
        return -1;
    }
    if (noteFolderSyncs && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        const std::lock_guard<std::mutex> guard(folderSyncMutex);
        syncedFolders.insert(st.st_ino);
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

// The same for renames; a file system that has no exchange of two names
// refuses one as invalid.
extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    if (injection.noExchange && (flags & RENAME_EXCHANGE) != 0)
    {
        errno = injection.noExchangeError;
        return -1;
    }
    if (injection.noNoReplace && (flags & RENAME_NOREPLACE) != 0)
    {
        errno = EINVAL;
        return -1;
    }
    if ((injection.failPlainRenames && flags == 0)
        || (injection.failMovesAside && to != nullptr && std::strstr(to, ".broken-") != nullptr))
    {
        errno = EBUSY;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

// The same for the removal of folders.
extern "C" int rmdir(const char* path)
{
    if (injection.failFolderRemovals)
    {
        errno = EBUSY;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_rmdir, path));
}

// The same for positioned writes: while failWritesFrom is not negative, a
// write at or past that offset into a file whose path ends in
// failWritesName fails as on a full disk.
std::atomic<int64_t> failWritesFrom { -1 };
const char* failWritesName = "";

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    if (failWritesFrom.load() >= 0 && offset >= failWritesFrom.load())
    {
        char path[PATH_MAX] = {};
        const auto link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof(path) - 1);
        const size_t nameLength = std::strlen(failWritesName);
        if (n >= static_cast<ssize_t>(nameLength) && std::strcmp(path + n - nameLength, failWritesName) == 0)
        {
            errno = ENOSPC;
            return -1;
        }
    }
    return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buffer, count, offset));
}

// The same for reads: while a file is named here (by device and inode),
// its first readsBeforeFailure reads go through and every later one fails
// as on a damaged disk, or only the next readsToFail ones (when not
// negative) with failReadsError, as a read that a signal interrupted.
namespace
{
std::atomic<dev_t> failReadsDevice { 0 };
std::atomic<ino_t> failReadsInode { 0 };
std::atomic<int> readsBeforeFailure { 0 };
std::atomic<int> readsToFail { -1 };
std::atomic<int> failReadsError { EIO };

// True when this read of `fd` is one to fail (errno then says why).
bool readOfFileFails(int fd)
{
    struct stat st {};
    if (failReadsInode.load() != 0 && readsToFail.load() != 0 && ::fstat(fd, &st) == 0
        && st.st_ino == failReadsInode.load() && st.st_dev == failReadsDevice.load() && readsBeforeFailure-- <= 0)
    {
        if (readsToFail.load() > 0)
            --readsToFail;
        errno = failReadsError.load();
        return true;
    }
    return false;
}
} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    if (readOfFileFails(fd))
        return -1;
    return static_cast<ssize_t>(::syscall(SYS_read, fd, buffer, count));
}

// Reads at a given offset (the look at file 0's table of files) fail alike.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (readOfFileFails(fd))
        return -1;
    return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buffer, count, offset));
}

// The same for the setting of a file's size.
extern "C" int ftruncate(int fd, off_t length)
{
    if (injection.failFileSizes)
    {
        errno = EFBIG;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

namespace
{
// The limit of open files the process had before noFreeFiles lowered it.
std::optional<rlimit> filesBeforeTheLimit;

// Puts back the limit of open files noFreeFiles lowered, if it did.
void liftTheFileLimit()
{
    if (filesBeforeTheLimit.has_value())
    {
        ::setrlimit(RLIMIT_NOFILE, &*filesBeforeTheLimit);
        filesBeforeTheLimit.reset();
    }
}

void backupStep(BackupManager::Step step)
{
    if (injection.failFileSyncs && step == BackupManager::Step::SyncFile)
        nextSyncFails = true;
    liftTheFileLimit();
    if (injection.failMarkerFolderSync && step == BackupManager::Step::WriteMarker)
        nextFolderSyncFails = true;
    if (injection.noFreeFiles && step == BackupManager::Step::WriteMarker)
    {
        // The lowest free descriptor is the next one an open would take:
        // a limit at it makes that open fail with EMFILE.
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        filesBeforeTheLimit = limit;
        const int lowest = ::dup(0);
        ::close(lowest);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (injection.limitCopies && (step == BackupManager::Step::WriteData || step == BackupManager::Step::Remove))
    {
        // Lifted again when the failed copy is removed.
        rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = step == BackupManager::Step::Remove ? limit.rlim_max : 1;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (step == BackupManager::Step::Rename && injection.failRenamesFrom > 0
        && ++injection.renameSteps >= injection.failRenamesFrom)
        injection.failPlainRenames = true;
    if (injection.armed && injection.killAtRemoval && step == BackupManager::Step::Remove)
        ::raise(SIGKILL);
    // Unarmed (in the parent, which forks the children) the mutex is left
    // alone, so that no child starts with it held by a thread it lacks.
    if (!injection.armed)
        return;
    const std::lock_guard<std::mutex> guard(eventMutex);
    event();
    if (step == BackupManager::Step::Rename)
        ++injection.renames;
    if (step == BackupManager::Step::Remove)
        injection.removalSeen = true;
}

// Waits (10 s at most) until a removal step has been seen. A flush's backup
// removes the copy it replaced on a thread of its own; waiting for that step
// before the next stage puts its event at the same number in every run, so
// that runs killed at consecutive events cannot step over a stage whose
// only event is its entry.
void awaitRemovalStep()
{
    for (int wait = 0; wait < 1000 && !injection.removalSeen; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool failNext(int& count)
{
    if (count <= 0)
        return false;
    --count;
    return true;
}

int injectedOpen(const char* path, int mode) { return failNext(injection.failOpens) ? -1 : f_open(path, mode); }

int injectedRead(int fd, void* buffer, int count)
{
    return failNext(injection.failReads) ? -1 : f_read(fd, buffer, count);
}

long injectedSeek(int fd, long offset, int whence)
{
    return failNext(injection.failSeeks) ? -1 : f_seek(fd, offset, whence);
}

FileDriverEntry testDriver()
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    e.write = injectedWrite;
    e.open = injectedOpen;
    e.read = injectedRead;
    e.seek = injectedSeek;
    return e;
}

using librarytest::LogCapture;

//==============================================================================
// The database states. State k holds keys 1..kPerState*k in a caller's-key
// master, each with the value key * 1000 + k, kPerState rows per state in an
// attribute table under the state's number, and a collated title per key.

constexpr int kPerState = 60;
const char* kValues = "VALS";
const char* kTable = "TBL";
const char* kTitles = "TTL_SRT";

void makeIndexes(QdxController& c)
{
    ASSERT_EQ(c.createKeyMasterIndex(kValues), 0);
    ASSERT_EQ(c.createBTreeIndex(kTable, false), 0);
    ASSERT_EQ(c.createBTreeIndex(kTitles, true), 0);
}

void applyState(QdxController& c, int k)
{
    for (int i = 1; i <= kPerState * (k - 1); ++i)
        c.updateNumber(kValues, static_cast<uint32_t>(i), static_cast<uint32_t>(i * 1000 + k));
    for (int i = kPerState * (k - 1) + 1; i <= kPerState * k; ++i)
    {
        c.insertKeyedNumber(kValues, static_cast<uint32_t>(i), static_cast<uint32_t>(i * 1000 + k));
        c.insertTableRow(kTable, static_cast<uint32_t>(k), static_cast<uint32_t>(i));
        c.insertSortKey(kTitles, "title " + juce::String(i), static_cast<uint32_t>(i));
    }
}

// The state the database holds, or -1 when it holds none of them whole.
int stateOf(QdxController& c)
{
    const auto keys = c.getAllKeys(kValues);
    if (keys.empty() || keys.size() % kPerState != 0)
        return -1;
    const int k = static_cast<int>(keys.size() / kPerState);
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] != i + 1 || c.readNumber(kValues, keys[i]) != keys[i] * 1000 + static_cast<uint32_t>(k))
            return -1;
    if (c.countAll(kTable) != kPerState * k || c.getAllRowIds(kTitles).size() != keys.size())
        return -1;
    for (int j = 1; j <= k; ++j)
        if (c.countByKey(kTable, static_cast<uint32_t>(j)) != kPerState)
            return -1;
    return k;
}

juce::String workspacePathOf(const juce::File& root) { return root.getChildFile("qdxWork").getFullPathName() + "/"; }

// Every file of `a` equals the file of the same path in `b`, and `b` holds
// no other file except those named in `extra`.
void expectSameFolder(const juce::File& a, const juce::File& b, const juce::StringArray& extra = {})
{
    const auto filesA = a.findChildFiles(juce::File::findFiles, true, "*");
    auto filesB = b.findChildFiles(juce::File::findFiles, true, "*");
    ASSERT_FALSE(filesA.isEmpty());
    for (const auto& fa : filesA)
    {
        const auto fb = b.getChildFile(fa.getRelativePathFrom(a));
        ASSERT_TRUE(fb.existsAsFile()) << fb.getFullPathName();
        juce::MemoryBlock da, db;
        ASSERT_TRUE(fa.loadFileAsData(da));
        ASSERT_TRUE(fb.loadFileAsData(db));
        EXPECT_TRUE(da == db) << fa.getRelativePathFrom(a);
        filesB.removeFirstMatchingValue(fb);
    }
    for (const auto& fb : filesB)
        EXPECT_TRUE(extra.contains(fb.getRelativePathFrom(b))) << "extra file " << fb.getFullPathName();
}

// Writes "big.qdx" into `folder`: 3 MiB of bytes that are never zero, more
// than a copy reads at once, so that a read failure can come after the first
// part of the file was read.
constexpr size_t kBigFileSize = 3u << 20;

juce::File writeBigFile(const juce::File& folder, int seed)
{
    juce::MemoryBlock data(kBigFileSize);
    juce::Random random(seed);
    for (size_t i = 0; i < data.getSize(); ++i)
        static_cast<uint8_t*>(data.getData())[i] = static_cast<uint8_t>(1 + random.nextInt(255));
    const auto big = folder.getChildFile("big.qdx");
    EXPECT_TRUE(big.replaceWithData(data.getData(), data.getSize()));
    return big;
}

int32_t openStateOf(const juce::File& root) { return BackupManager(root).readOpenState(); }

// A clean close: state 0, and the backup equals the workspace.
void expectCleanlyClosed(const juce::File& root)
{
    EXPECT_EQ(openStateOf(root), 0);
    expectSameFolder(root.getChildFile("qdxWork"), root.getChildFile("qdxSub"), { BackupManager::manifestName() });
    for (const char* leftover : { "qdxWork.tmp", "qdxWork.old", "qdxSub.tmp", "qdxSub.old" })
        EXPECT_FALSE(root.getChildFile(leftover).exists()) << leftover;
}

class BackupTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const FileDriverEntry driver = testDriver();
        ASSERT_EQ(qdx_ini_drv(&driver, 1), 0);
        BackupManager::setStepHook(backupStep);
    }

    void SetUp() override
    {
        base = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("ordane-bkup" + juce::String(static_cast<int>(::getpid())), "");
        ASSERT_TRUE(base.createDirectory());
        root = base.getChildFile("lib");
        report = static_cast<Report*>(::mmap(nullptr, sizeof(Report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(report, MAP_FAILED);
    }
    void TearDown() override
    {
        injection = Injection {};
        failWritesFrom = -1;
        ::munmap(report, sizeof(Report));
        base.deleteRecursively();
    }

    // A library with its backup taken, and a copy of that backup in
    // "before" to show that a failed copy leaves the backup as it was.
    struct KeptLibrary
    {
        juce::File work, sub, before;
    };
    KeptLibrary makeLibraryKeepingItsBackup()
    {
        makeLibrary(root, 1);
        KeptLibrary l { root.getChildFile("qdxWork"), root.getChildFile("qdxSub"), base.getChildFile("before") };
        l.before.deleteRecursively();
        EXPECT_TRUE(l.sub.copyDirectoryTo(l.before));
        return l;
    }

    // A backup run with `fault` on fails, logs `message` and leaves the
    // previous copy as it was, with no half-made copy beside it.
    void expectBackupFailsKeepingThePreviousCopy(BackupManager& m, AtomicFlag Injection::*fault, const char* message,
                                                 const KeptLibrary& l)
    {
        {
            LogCapture log;
            injection.*fault = true;
            EXPECT_FALSE(m.backup());
            injection.*fault = false;
            liftTheFileLimit();
            EXPECT_TRUE(log.text().contains(message)) << log.text();
        }
        expectSameFolder(l.before, l.sub);
        expectSameFolder(l.sub, l.before);
        EXPECT_FALSE(root.getChildFile("qdxSub.tmp").exists());
    }

    // A library folder whose database holds state `k`, flushed and closed
    // cleanly after each state.
    void makeLibrary(const juce::File& folder, int states)
    {
        auto c = std::make_unique<QdxController>(workspacePathOf(folder), false, true);
        ASSERT_TRUE(c->wasCreated());
        makeIndexes(*c);
        for (int k = 1; k <= states; ++k)
        {
            applyState(*c, k);
            ASSERT_EQ(c->syncCache(), 0);
        }
        ASSERT_EQ(c->closeWorkspace(), 0);
        c.reset();
        expectCleanlyClosed(folder);
    }

    // Runs `body` in a child process with the injection armed to kill it at
    // event `killAt`. True when the child was killed, false when it ended.
    bool runChild(int killAt, const std::function<void()>& body)
    {
        *report = Report {};
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            injection.report = report;
            injection.killAt = killAt;
            injection.events = 0;
            injection.stage = 0;
            injection.removalSeen = false;
            injection.armed = true;
            body();
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        if (WIFSIGNALED(status))
        {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return false;
    }

    // Opens the library after a crash, checks its state and closes it cleanly.
    void restartAndExpect(const juce::File& folder, int expected, const juce::String& context)
    {
        SCOPED_TRACE(context.toStdString());
        auto c = std::make_unique<QdxController>(workspacePathOf(folder), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        EXPECT_FALSE(c->wasCreated());
        EXPECT_EQ(stateOf(*c), expected);
        EXPECT_EQ(openStateOf(folder), 1);
        ASSERT_EQ(c->closeWorkspace(), 0);
        c.reset();
        expectCleanlyClosed(folder);
    }

    juce::File base, root;
    Report* report = nullptr;
};

//==============================================================================
// Open state and first start

TEST_F(BackupTest, FirstStartMarksOpenRestoresNothingAndCleanCloseCopiesTheWorkspace)
{
    LogCapture log;
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    EXPECT_TRUE(c->wasCreated());
    EXPECT_EQ(openStateOf(root), 1);
    EXPECT_FALSE(root.getChildFile("qdxSub").exists());
    makeIndexes(*c);
    applyState(*c, 1);
    // A reopen settles the workspace on disk and refreshes the backup.
    ASSERT_TRUE(c->reopenWorkspace());
    expectSameFolder(root.getChildFile("qdxWork"), root.getChildFile("qdxSub"), { BackupManager::manifestName() });
    EXPECT_EQ(stateOf(*c), 1);
    ASSERT_EQ(c->closeWorkspace(), 0);
    c.reset();
    expectCleanlyClosed(root);
    const auto text = log.text();
    EXPECT_TRUE(text.contains(juce::String(juce::CharPointer_UTF8("QDX.CTR->restoreBackup    : リストアチェック - 復元の必要なし"))));
    EXPECT_TRUE(text.contains("DatabasePath = " + workspacePathOf(root)));
    EXPECT_FALSE(text.contains("BKUPMGR->restore"));

    // The next start opens the same database without restoring.
    QdxController again(workspacePathOf(root), false, true);
    EXPECT_FALSE(again.wasCreated());
    EXPECT_EQ(stateOf(again), 1);
    again.closeWorkspace();
}

TEST_F(BackupTest, OpenStateFileReadsMissingBytesAsZeroAndKeepsBytesAfterTheFirstFour)
{
    ASSERT_TRUE(root.createDirectory());
    BackupManager m(root);
    EXPECT_EQ(m.readOpenState(), 0);
    struct Case
    {
        std::vector<uint8_t> before;
        int32_t value;
        std::vector<uint8_t> after;
    };
    const Case cases[] = {
        { {}, 1, { 1, 0, 0, 0 } },
        { { 1, 0 }, 0, { 0, 0, 0, 0 } },
        { { 0, 0, 0, 0, 9, 8, 7, 6 }, 1, { 1, 0, 0, 0, 9, 8, 7, 6 } },
        { { 1, 0, 0, 0, 9, 8, 7, 6 }, 0, { 0, 0, 0, 0, 9, 8, 7, 6 } },
        { {}, -2, { 0xFE, 0xFF, 0xFF, 0xFF } },
    };
    for (const auto& k : cases)
    {
        m.getOpenStateFile().deleteFile();
        if (!k.before.empty())
        {
            ASSERT_TRUE(m.getOpenStateFile().replaceWithData(k.before.data(), k.before.size()));
            const int32_t stored = k.before.size() >= 2 ? k.before[0] | k.before[1] << 8 : 0;
            EXPECT_EQ(m.readOpenState(), stored);
        }
        ASSERT_TRUE(m.writeOpenState(k.value));
        juce::MemoryBlock data;
        ASSERT_TRUE(m.getOpenStateFile().loadFileAsData(data));
        EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(data.getData()),
                                       static_cast<const uint8_t*>(data.getData()) + data.getSize()),
                  k.after);
        EXPECT_EQ(m.readOpenState(), k.value);
    }
    EXPECT_FALSE(root.getChildFile("info.ordbk.tmp").exists());
}

// A leftover link under the name of the open state's temporary file is
// removed, not written through: the file it leads to (or would create
// elsewhere) is never touched, and the open state is a file of its own.
TEST_F(BackupTest, OpenStateIsNeverWrittenThroughALeftoverLink)
{
    ASSERT_TRUE(root.createDirectory());
    const auto elsewhere = base.getChildFile("elsewhere");
    ASSERT_TRUE(elsewhere.createDirectory());
    const auto existing = elsewhere.getChildFile("existing");
    const auto missing = elsewhere.getChildFile("missing");
    ASSERT_TRUE(existing.replaceWithText("not the library's"));
    const auto stateFile = root.getChildFile("info.ordbk");
    const auto temporary = root.getChildFile("info.ordbk.tmp");
    for (const auto& target : { missing, existing })
    {
        SCOPED_TRACE(target.getFileName().toStdString());
        stateFile.deleteFile();
        ASSERT_EQ(::symlink(target.getFullPathName().toRawUTF8(), temporary.getFullPathName().toRawUTF8()), 0);
        BackupManager m(root);
        EXPECT_TRUE(m.writeOpenState(1));
        EXPECT_EQ(m.readOpenState(), 1);
        EXPECT_FALSE(stateFile.isSymbolicLink());
        struct stat status {};
        EXPECT_NE(::lstat(temporary.getFullPathName().toRawUTF8(), &status), 0);
        EXPECT_FALSE(missing.exists());
        EXPECT_EQ(existing.loadFileAsString(), "not the library's");
        temporary.deleteFile();
    }
}

// An open state that cannot be written is reported as a failure and leaves
// what stood in its place as it was, also a short file that a full disk
// keeps from being made whole: the library folder is a file, a folder has
// the open state's name, or the disk is full.
TEST_F(BackupTest, OpenStateThatCannotBeWrittenIsAFailureAndKeepsThePreviousBytes)
{
    const auto stateFile = root.getChildFile("info.ordbk");
    const struct
    {
        const char* what;
        std::function<void()> prepare;
        bool fullDisk;
        std::function<bool()> keptAsItWas;
    } cases[] = {
        { "the library folder is a file", [&] { ASSERT_TRUE(root.replaceWithText("x")); }, false,
          [&] { return root.loadFileAsString() == "x"; } },
        { "a folder in the open state's place", [&] { ASSERT_TRUE(stateFile.getChildFile("inner").create().wasOk()); },
          false, [&] { return stateFile.getChildFile("inner").existsAsFile(); } },
        { "the disk is full", [&] {
              ASSERT_TRUE(root.createDirectory());
              const uint8_t shortState[] = { 1, 0 };
              ASSERT_TRUE(stateFile.replaceWithData(shortState, sizeof shortState));
          }, true, [&] { return stateFile.getSize() == 2 && openStateOf(root) == 1; } },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        root.deleteRecursively();
        t.prepare();
        if (HasFatalFailure())
            return;
        BackupManager m(root);
        rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        injection.limitCopies = t.fullDisk;
        const bool written = m.writeOpenState(0);
        injection.limitCopies = false;
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        // A log line written under the limit leaves the error streams failed.
        std::cerr.clear();
        ::clearerr(stderr);

        EXPECT_FALSE(written);
        EXPECT_TRUE(t.keptAsItWas());
        EXPECT_FALSE(root.getChildFile("info.ordbk.tmp").exists());
    }
}

//==============================================================================
// Backups and restores

TEST_F(BackupTest, RestoreUsesOnlyACompleteBackup)
{
    makeLibrary(root, 2);
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const auto firstDataFile = sub.getChildFile("0.qdx");
    ASSERT_TRUE(firstDataFile.existsAsFile());

    struct Case
    {
        const char* what;
        bool sizesMatch; // only the hashes show the damage
        std::function<void()> damage;
    };
    const Case cases[] = {
        { "no manifest", false, [&] { sub.getChildFile(BackupManager::manifestName()).deleteFile(); } },
        { "a file shorter", false, [&] {
              juce::MemoryBlock d;
              firstDataFile.loadFileAsData(d);
              d.setSize(d.getSize() - 1);
              firstDataFile.replaceWithData(d.getData(), d.getSize());
          } },
        { "a byte changed", true, [&] {
              juce::MemoryBlock d;
              firstDataFile.loadFileAsData(d);
              static_cast<uint8_t*>(d.getData())[100] ^= 0x5A;
              firstDataFile.replaceWithData(d.getData(), d.getSize());
          } },
        { "a listed file missing", false, [&] { firstDataFile.deleteFile(); } },
        { "a damaged manifest", false, [&] { sub.getChildFile(BackupManager::manifestName()).replaceWithText("ordbk-backup 1\n12 zz 0.qdx\n"); } },
    };
    // A manifest that lists a path outside the backup or one that no copy
    // writes is damaged: nothing it names is copied.
    const juce::String outside[] = { "../qdxWork/0.qdx", "/etc/hostname", "sub/../../x", "./0.qdx", "a//0.qdx", "a/" };
    std::vector<Case> moreCases(std::begin(cases), std::end(cases));
    for (const auto& path : outside)
        moreCases.push_back({ "a manifest naming an odd path", false, [&sub, path] {
                                 sub.getChildFile(BackupManager::manifestName())
                                     .replaceWithText("ordbk-backup 1\n4 855b556730a34a05 " + path + "\nend 1\n");
                             } });
    // The same with paths that lead to a listed file and its own size: the
    // path alone shows the damage.
    const auto dataFileSize = juce::String(firstDataFile.getSize());
    const juce::String leadingToTheFile[] = { "./0.qdx", "x/../0.qdx", "../qdxSub/0.qdx",
                                              firstDataFile.getFullPathName() };
    for (const auto& path : leadingToTheFile)
        moreCases.push_back({ "a manifest naming an odd path to a listed file", false, [&sub, path, dataFileSize] {
                                 sub.getChildFile(BackupManager::manifestName())
                                     .replaceWithText("ordbk-backup 1\n" + dataFileSize + " 855b556730a34a05 " + path + "\nend 1\n");
                             } });
    // A line whose size or hash is not as a copy writes them damages the
    // manifest, also before a proper end line.
    const juce::String damagedLines[] = { "4x 855b556730a34a05 0.qdx", "4 855b556730a34a0 0.qdx",
                                          "4 855B556730A34A05 0.qdx", "4 855b556730a34a0g 0.qdx",
                                          "4  0.qdx" };
    for (const auto& line : damagedLines)
        moreCases.push_back({ "a manifest line with a damaged size or hash", false, [&sub, line] {
                                 sub.getChildFile(BackupManager::manifestName())
                                     .replaceWithText("ordbk-backup 1\n" + line + "\nend 1\n");
                             } });
    // The same damage to the first file's own line, whose size still reads
    // as the file's size (and in the first two, whose hash reads as its
    // hash): only the form of the line shows the damage.
    juce::StringArray manifestLines;
    manifestLines.addLines(sub.getChildFile(BackupManager::manifestName()).loadFileAsString());
    juce::String realSize, realHash;
    for (const auto& l : manifestLines)
        if (l.endsWith(" 0.qdx"))
        {
            realSize = l.upToFirstOccurrenceOf(" ", false, false);
            realHash = l.fromFirstOccurrenceOf(" ", false, false).upToFirstOccurrenceOf(" ", false, false);
        }
    ASSERT_EQ(realSize, dataFileSize);
    ASSERT_EQ(realHash.length(), 16);
    for (const auto& line : { realSize + "x " + realHash + " 0.qdx", realSize + " 0" + realHash + " 0.qdx",
                              realSize + " " + realHash.dropLastCharacters(1) + " 0.qdx" })
        moreCases.push_back({ "a damaged line that still reads as the file's size", false, [&sub, line] {
                                 sub.getChildFile(BackupManager::manifestName())
                                     .replaceWithText("ordbk-backup 1\n" + line + "\nend 1\n");
                             } });
    // A manifest that is empty, holds its first line only or starts with
    // another first line is no manifest of a copy, even one that ends like
    // a copy of no file: taking it would restore an empty workspace.
    for (const juce::String text : { "", "ordbk-backup 1\n", "ordbk-backup 2\nend 0\n", "end 0\n" })
        moreCases.push_back({ "a manifest without its first line or end line", false, [&sub, text] {
                                 sub.getChildFile(BackupManager::manifestName()).replaceWithText(text);
                             } });
    // The workspace is made different from the backup, so a restore shows.
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    const auto pristine = base.getChildFile("pristine");
    ASSERT_TRUE(sub.copyDirectoryTo(pristine));
    for (const auto& k : moreCases)
    {
        SCOPED_TRACE(k.what);
        sub.deleteRecursively();
        ASSERT_TRUE(pristine.copyDirectoryTo(sub));
        k.damage();
        BackupManager m(root);
        EXPECT_EQ(m.hasCompleteBackup(), k.sizesMatch);
        EXPECT_FALSE(m.restore());
        EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
        EXPECT_FALSE(root.getChildFile("qdxWork.tmp").exists());
    }
    sub.deleteRecursively();
    ASSERT_TRUE(pristine.copyDirectoryTo(sub));
    // A temporary folder left by an earlier restore that stopped is cleared
    // first: none of its files ends up in the restored workspace.
    const auto leftover = root.getChildFile("qdxWork.tmp");
    ASSERT_TRUE(leftover.createDirectory());
    ASSERT_TRUE(leftover.getChildFile("stray").replaceWithText("left by a restore that stopped"));
    BackupManager m(root);
    EXPECT_TRUE(m.hasCompleteBackup());
    EXPECT_TRUE(m.restore());
    EXPECT_FALSE(work.getChildFile("marker").exists());
    EXPECT_FALSE(leftover.exists());
    expectSameFolder(work, sub, { BackupManager::manifestName() });
}

// The identity of the manifest file: a new copy writes a new manifest
// while the previous one still exists, so a copy made anew changes it.
// A file's or folder's inode; 0 when it is not there.
ino_t inodeOf(const juce::File& file)
{
    struct stat st {};
    return ::stat(file.getFullPathName().toRawUTF8(), &st) == 0 ? st.st_ino : 0;
}

ino_t manifestInode(const juce::File& backupFolder)
{
    return inodeOf(backupFolder.getChildFile(BackupManager::manifestName()));
}

// FNV-1a 64 of a file's bytes, one at a time, as the manifest lists it.
juce::String plainFnvHex(const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData(data);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < data.getSize(); ++i)
    {
        h ^= static_cast<const uint8_t*>(data.getData())[i];
        h *= 1099511628211ull;
    }
    return juce::String::toHexString(static_cast<juce::int64>(h)).paddedLeft('0', 16);
}

// A backup taken again copies nothing when nothing was written to the
// workspace since the last copy, and copies anew whenever the workspace or
// the backup changed in any way, also when the workspace file's times are
// set back or its size stays the same. The manifest lists the byte-by-byte
// hash of files that mix zero pages, partial pages and data.
TEST_F(BackupTest, BackupCopiesAgainOnlyWhenSomethingChanged)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    ASSERT_TRUE(work.createDirectory());
    juce::Random random(7);
    auto writeFile = [&](const juce::File& file, int zeroPagesFirst) {
        juce::MemoryBlock data(static_cast<size_t>(zeroPagesFirst) * 4096 + 3 * 4096 + 123, true);
        auto* bytes = static_cast<uint8_t*>(data.getData());
        for (size_t i = static_cast<size_t>(zeroPagesFirst) * 4096; i < data.getSize(); i += 1 + static_cast<size_t>(random.nextInt(300)))
            bytes[i] = static_cast<uint8_t>(1 + random.nextInt(255));
        ASSERT_TRUE(file.replaceWithData(data.getData(), data.getSize()));
    };
    writeFile(work.getChildFile("0.qdx"), 0);
    writeFile(work.getChildFile("1.qdx"), 300); // more than a chunk of zeros first
    ASSERT_TRUE(work.getChildFile("sub").createDirectory());
    writeFile(work.getChildFile("sub/2.qdx"), 2);
    // Times of files written now could share the clock tick of the copy.
    juce::Thread::sleep(50);

    auto m = std::make_unique<BackupManager>(root);
    ASSERT_TRUE(m->backup());
    expectSameFolder(work, sub, { BackupManager::manifestName() });
    const auto manifest = sub.getChildFile(BackupManager::manifestName()).loadFileAsString();
    for (const char* name : { "0.qdx", "1.qdx", "sub/2.qdx" })
        EXPECT_TRUE(manifest.contains(plainFnvHex(work.getChildFile(name)) + " " + name)) << name << "\n" << manifest;

    struct Case
    {
        const char* what;
        std::function<void()> change; // empty: nothing changes
        bool nextStart = false;       // by a manager of a new run, which has seen no workspace yet
    };
    const Case cases[] = {
        { "nothing written", {} },
        { "a workspace file rewritten with its size", [&] { writeFile(work.getChildFile("1.qdx"), 300); } },
        { "a rewrite with its times set back", [&] {
              writeFile(work.getChildFile("0.qdx"), 0);
              work.getChildFile("0.qdx").setLastModificationTime(juce::Time(2001, 0, 1, 0, 0));
          } },
        { "a workspace file added", [&] { writeFile(work.getChildFile("3.qdx"), 0); } },
        { "a workspace file removed", [&] { work.getChildFile("3.qdx").deleteFile(); } },
        { "a workspace file grown", [&] { writeFile(work.getChildFile("0.qdx"), 1); } },
        { "a workspace folder added", [&] { work.getChildFile("empty").createDirectory(); } },
        { "a rewrite with its size after the clock was set back", [&] {
              // The manifest's time lies ahead of the clock now, as when the
              // clock was stepped back after the last copy.
              const auto manifestFile = sub.getChildFile(BackupManager::manifestName());
              ASSERT_TRUE(manifestFile.setLastModificationTime(juce::Time::getCurrentTime() + juce::RelativeTime::minutes(1)));
              writeFile(work.getChildFile("1.qdx"), 300);
          } },
        { "a rewrite with its size after the clock was set back, at the next start", [&] {
              const auto manifestFile = sub.getChildFile(BackupManager::manifestName());
              ASSERT_TRUE(manifestFile.setLastModificationTime(juce::Time::getCurrentTime() + juce::RelativeTime::minutes(1)));
              writeFile(work.getChildFile("1.qdx"), 300);
          }, true },
        { "a workspace file grown after the clock was set back, at the next start", [&] {
              const auto manifestFile = sub.getChildFile(BackupManager::manifestName());
              ASSERT_TRUE(manifestFile.setLastModificationTime(juce::Time::getCurrentTime() + juce::RelativeTime::minutes(1)));
              writeFile(work.getChildFile("1.qdx"), 301);
          }, true },
        { "a backup file changed", [&] { writeFile(sub.getChildFile("sub/2.qdx"), 2); } },
        { "a file added to the backup", [&] { sub.getChildFile("stray").replaceWithText("x"); } },
        { "a backup file removed", [&] { sub.getChildFile("sub/2.qdx").deleteFile(); } },
        // A manifest that no longer reads as one makes the copy incomplete
        // (a restore refuses it), even with every copied file in place.
        { "the backup's manifest damaged", [&] {
              sub.getChildFile(BackupManager::manifestName()).replaceWithText("ordbk-backup 1\n12 zz 0.qdx\n");
          } },
        { "nothing written since", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto before = manifestInode(sub);
        ASSERT_NE(before, 0u);
        if (c.nextStart)
            m = std::make_unique<BackupManager>(root);
        if (c.change)
            c.change();
        ASSERT_TRUE(m->backup());
        EXPECT_EQ(manifestInode(sub) == before, !c.change);
        expectSameFolder(work, sub, { BackupManager::manifestName() });
        EXPECT_TRUE(sub.getChildFile("empty").isDirectory() == work.getChildFile("empty").isDirectory());
        // Whether copied again or not, the manifest lists what is in the
        // backup now.
        const auto listed = sub.getChildFile(BackupManager::manifestName()).loadFileAsString();
        for (const char* name : { "0.qdx", "1.qdx", "sub/2.qdx" })
            EXPECT_TRUE(listed.contains(plainFnvHex(work.getChildFile(name)) + " " + name)) << name << "\n" << listed;
        juce::Thread::sleep(50);
    }
    // What was kept restores as any copy does.
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("after the backup"));
    EXPECT_TRUE(m->restore());
    EXPECT_FALSE(work.getChildFile("marker").exists());
    expectSameFolder(work, sub, { BackupManager::manifestName() });
}

// A workspace that holds folders but no file is copied like any other: the
// copy's manifest lists no file and still makes a complete backup, one that
// is kept while nothing changes and that restores (the files it lists, none).
TEST_F(BackupTest, WorkspaceOfFoldersOnlyMakesACompleteBackup)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    ASSERT_TRUE(work.getChildFile("empty/inner").createDirectory());
    juce::Thread::sleep(50);

    BackupManager m(root);
    ASSERT_TRUE(m.backup());
    EXPECT_TRUE(sub.getChildFile("empty/inner").isDirectory());
    EXPECT_TRUE(m.hasCompleteBackup());
    const auto manifest = manifestInode(sub);
    ASSERT_NE(manifest, 0u);
    EXPECT_TRUE(BackupManager(root).backup());
    EXPECT_EQ(manifestInode(sub), manifest);

    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    EXPECT_TRUE(m.restore());
    EXPECT_FALSE(work.getChildFile("marker").exists());
    EXPECT_TRUE(work.isDirectory());
}

// Any name the workspace's files carry comes back from the backup, also one
// that holds two dots in a row: a copy reported complete is one that
// restores.
TEST_F(BackupTest, NamesHoldingTwoDotsAreBackedUpAndRestored)
{
    makeLibrary(root, 1);
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const char* const names[] = { "notes..txt", "..hidden", "end..", "folder..x/inner..y" };
    for (const auto* name : names)
    {
        const auto file = work.getChildFile(name);
        ASSERT_TRUE(file.getParentDirectory().createDirectory());
        ASSERT_TRUE(file.replaceWithText(name));
    }
    // Times of files written now could share the clock tick of the copy.
    juce::Thread::sleep(50);
    BackupManager m(root);
    ASSERT_TRUE(m.backup());
    EXPECT_TRUE(m.hasCompleteBackup());
    // Nothing changed since: the backup is current and is not copied again.
    const auto manifestBefore = manifestInode(sub);
    EXPECT_TRUE(m.backup());
    EXPECT_EQ(manifestInode(sub), manifestBefore);

    const auto saved = base.getChildFile("saved");
    ASSERT_TRUE(work.copyDirectoryTo(saved));
    ASSERT_TRUE(work.deleteRecursively());
    ASSERT_TRUE(m.restore());
    expectSameFolder(work, saved);
    expectSameFolder(saved, work);
}

// A name that starts with "~" is a name like any other inside the workspace:
// its copy goes into the backup, and a restore puts it back in the
// workspace, never into the home folder or the current folder, which such a
// name would stand for on its own.
TEST_F(BackupTest, NamesStartingWithATildeStayInsideTheLibraryFolder)
{
    makeLibrary(root, 1);
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    // Paths joined by hand: a name is never read as a path of its own here.
    const auto inside = [](const juce::File& folder, const char* name) {
        return juce::File(folder.getFullPathName() + "/" + name);
    };
    // "~" as a folder stands for the home folder, "~name" (no such user) for
    // a name in the current folder: both point into this test's own folders.
    const auto home = base.getChildFile("home");
    const auto current = base.getChildFile("current");
    ASSERT_TRUE(home.createDirectory());
    ASSERT_TRUE(current.createDirectory());
    const juce::String savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    const auto savedCurrent = juce::File::getCurrentWorkingDirectory();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    ASSERT_TRUE(current.setAsCurrentWorkingDirectory());
    struct PutBack
    {
        juce::String home;
        juce::File current;
        ~PutBack()
        {
            ::setenv("HOME", home.toRawUTF8(), 1);
            current.setAsCurrentWorkingDirectory();
        }
    } putBack { savedHome, savedCurrent };

    const char* const names[] = { "~tilde", "~no-such-user-here.qdx", "~/inner" };
    for (const auto* name : names)
    {
        const auto file = inside(work, name);
        ASSERT_TRUE(file.getParentDirectory().createDirectory());
        ASSERT_TRUE(file.replaceWithText(name));
    }
    juce::Thread::sleep(50);
    BackupManager m(root);
    ASSERT_TRUE(m.backup());
    ASSERT_TRUE(m.hasCompleteBackup());
    EXPECT_TRUE(m.backup());
    for (const auto* name : names)
        EXPECT_EQ(inside(sub, name).loadFileAsString(), name) << name;

    ASSERT_TRUE(work.deleteRecursively());
    ASSERT_TRUE(m.restore());
    for (const auto* name : names)
        EXPECT_EQ(inside(work, name).loadFileAsString(), name) << name;
    EXPECT_TRUE(home.findChildFiles(juce::File::findFilesAndDirectories, true, "*").isEmpty());
    EXPECT_TRUE(current.findChildFiles(juce::File::findFilesAndDirectories, true, "*").isEmpty());
}
// Without a workspace folder, or with one that shows nothing, there is no
// database to copy: a backup changes nothing, makes no backup where there
// was none, and is no failure (the flush that asked for it succeeded).
TEST_F(BackupTest, MissingOrEmptyWorkspaceFolderLeavesTheBackupAsItIs)
{
    const struct
    {
        const char* what;
        bool withBackup;
        bool emptyFolder; // else no folder at all
    } cases[] = {
        { "no workspace folder", true, false },
        { "an empty workspace folder", true, true },
        { "no workspace folder and no backup", false, false },
        { "an empty workspace folder and no backup", false, true },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        root.deleteRecursively();
        const auto [work, sub, before] = makeLibraryKeepingItsBackup();
        ASSERT_FALSE(HasFailure());
        if (!t.withBackup)
        {
            ASSERT_TRUE(sub.deleteRecursively());
        }
        ASSERT_TRUE(work.deleteRecursively());
        if (t.emptyFolder)
        {
            ASSERT_TRUE(work.createDirectory());
        }
        BackupManager m(root);
        EXPECT_TRUE(m.backup());
        if (t.withBackup)
        {
            expectSameFolder(before, sub);
            expectSameFolder(sub, before);
        }
        else
        {
            EXPECT_FALSE(sub.exists());
        }
        EXPECT_FALSE(root.getChildFile("qdxSub.tmp").exists());
        EXPECT_EQ(work.isDirectory(), t.emptyFolder);
        if (HasFatalFailure())
            return;
    }
}

// A copy is only complete once the names in its folders are on the medium
// as well: every folder of a backup and of a restored workspace is synced,
// those inside other folders included, and so is the library folder that
// the copy is renamed in. Otherwise a crash could leave a copy whose
// manifest lists files that its folders do not show.
TEST_F(BackupTest, EveryFolderOfACopyAndTheLibraryFolderAreSynced)
{
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    for (const char* name : { "0.qdx", "a/1.qdx", "a/b/2.qdx", "c/3.qdx" })
    {
        const auto file = work.getChildFile(name);
        ASSERT_TRUE(file.getParentDirectory().createDirectory());
        ASSERT_TRUE(file.replaceWithText(name));
    }
    BackupManager m(root);
    const struct
    {
        const char* what;
        std::function<bool()> run;
        juce::File copy;
    } steps[] = {
        { "backup", [&] { return m.backup(); }, sub },
        { "restore", [&] { return m.restore(); }, work },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.what);
        {
            const std::lock_guard<std::mutex> guard(folderSyncMutex);
            syncedFolders.clear();
        }
        noteFolderSyncs = true;
        const bool done = s.run();
        noteFolderSyncs = false;
        ASSERT_TRUE(done);
        const std::lock_guard<std::mutex> guard(folderSyncMutex);
        EXPECT_EQ(syncedFolders.count(inodeOf(root)), 1u);
        EXPECT_EQ(syncedFolders.count(inodeOf(s.copy)), 1u);
        for (const char* folder : { "a", "a/b", "c" })
            EXPECT_EQ(syncedFolders.count(inodeOf(s.copy.getChildFile(folder))), 1u) << folder;
    }
    expectSameFolder(work, sub, { BackupManager::manifestName() });
}

// An entry of the workspace that a copy cannot hold (a link, a named pipe,
// which a read would wait on for ever, a name with a line break, which the
// manifest's lines could not list) fails the backup
// and keeps the previous one, also when the backup was current until that
// entry appeared inside a folder it already holds.
TEST_F(BackupTest, FailedCopyKeepsThePreviousBackup)
{
    const struct
    {
        const char* what;
        const char* folderBackedUpFirst; // nullptr: none
        const char* entry;
        char kind; // 'f' a file, 'l' a link, 'p' a named pipe
    } cases[] = {
        { "a link", nullptr, "link", 'l' },
        { "a named pipe", nullptr, "pipe", 'p' },
        { "a file name with a line break", nullptr, "line\nbreak", 'f' },
        { "a file name with a carriage return in a folder already backed up", "notes", "notes/line\rbreak", 'f' },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        root.deleteRecursively();
        makeLibrary(root, 1);
        const auto work = root.getChildFile("qdxWork");
        const auto sub = root.getChildFile("qdxSub");
        BackupManager m(root);
        if (t.folderBackedUpFirst != nullptr)
        {
            ASSERT_TRUE(work.getChildFile(t.folderBackedUpFirst).createDirectory());
            ASSERT_TRUE(m.backup());
            ASSERT_TRUE(sub.getChildFile(t.folderBackedUpFirst).isDirectory());
        }
        const auto before = base.getChildFile("before");
        ASSERT_TRUE(before.deleteRecursively());
        ASSERT_TRUE(sub.copyDirectoryTo(before));
        const auto entry = work.getChildFile(t.entry).getFullPathName();
        if (t.kind == 'l')
        {
            ASSERT_EQ(::symlink("/etc/hostname", entry.toRawUTF8()), 0);
        }
        else if (t.kind == 'p')
        {
            ASSERT_EQ(::mkfifo(entry.toRawUTF8(), 0644), 0);
        }
        else
        {
            ASSERT_TRUE(juce::File(entry).replaceWithText("stray"));
        }
        LogCapture log;
        EXPECT_FALSE(m.backup());
        expectSameFolder(before, sub);
        expectSameFolder(sub, before);
        EXPECT_FALSE(root.getChildFile("qdxSub.tmp").exists());
        EXPECT_TRUE(log.text().contains("BKUPMGR->backup           : failure"));
        if (HasFatalFailure())
            return;
    }
}

// Reads of `file` fail after its first `reads` reads while this lives.
class FailingReads
{
public:
    FailingReads(const juce::File& file, int reads, int error = EIO, int failures = -1)
    {
        struct stat st {};
        EXPECT_EQ(::stat(file.getFullPathName().toRawUTF8(), &st), 0);
        readsBeforeFailure = reads;
        readsToFail = failures;
        failReadsError = error;
        failReadsDevice = st.st_dev;
        failReadsInode = st.st_ino;
    }
    ~FailingReads()
    {
        failReadsInode = 0;
        readsToFail = -1;
        failReadsError = EIO;
    }
    int failuresLeft() const { return readsToFail.load(); }
};

// A file that cannot be read to its end (the disk is damaged) stops a copy
// that reads it: the backup keeps the previous copy and a restore leaves the
// workspace as it was. The bytes read before the failure are no copy of the
// file, even with a manifest that lists just them.
TEST_F(BackupTest, FileThatCannotBeReadToItsEndStopsBackupAndRestore)
{
    const auto [work, sub, before] = makeLibraryKeepingItsBackup();
    ASSERT_FALSE(HasFailure());
    const auto big = writeBigFile(work, 11);
    ASSERT_FALSE(HasFailure());

    BackupManager m(root);
    {
        LogCapture log;
        FailingReads failing(big, 1);
        EXPECT_FALSE(m.backup());
        EXPECT_TRUE(log.text().contains("cannot read " + big.getFullPathName())) << log.text();
    }
    expectSameFolder(before, sub);
    expectSameFolder(sub, before);
    EXPECT_FALSE(root.getChildFile("qdxSub.tmp").exists());

    // Backed up once the file reads; then the copy's file fails to read.
    ASSERT_TRUE(m.backup());
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    {
        FailingReads failing(sub.getChildFile("big.qdx"), 1);
        EXPECT_FALSE(m.restore());
    }
    EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
    EXPECT_EQ(big.getSize(), static_cast<int64_t>(kBigFileSize));
    EXPECT_FALSE(root.getChildFile("qdxWork.tmp").exists());
    EXPECT_TRUE(m.restore());
    EXPECT_FALSE(work.getChildFile("marker").exists());
    expectSameFolder(work, sub, { BackupManager::manifestName() });
}

// A file whose last chunk cannot be written is no copy, in a backup and in
// a restore, although every byte of it was read and hashed: its end would be
// left as a hole of zeros. The restore leaves the workspace as it was.
TEST_F(BackupTest, FileWhoseLastChunkCannotBeWrittenStopsBackupAndRestore)
{
    const auto [work, sub, before] = makeLibraryKeepingItsBackup();
    ASSERT_FALSE(HasFailure());
    const auto big = writeBigFile(work, 7);
    const auto original = base.getChildFile("big.original");
    ASSERT_TRUE(big.copyFileTo(original));
    ASSERT_FALSE(HasFailure());
    // The big file takes three chunks; the third starts at 2 MiB.
    failWritesName = "/big.qdx";
    const int64_t lastChunk = int64_t { 2 } << 20;

    BackupManager m(root);
    failWritesFrom = lastChunk;
    EXPECT_FALSE(m.backup());
    failWritesFrom = -1;
    expectSameFolder(before, sub);
    expectSameFolder(sub, before);

    ASSERT_TRUE(m.backup());
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    failWritesFrom = lastChunk;
    EXPECT_FALSE(m.restore());
    failWritesFrom = -1;
    EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
    EXPECT_TRUE(big.hasIdenticalContentTo(original));
    EXPECT_FALSE(root.getChildFile("qdxWork.tmp").exists());
}

// A read that a signal interrupts is tried again: the backup and the
// restore copy the whole file as if nothing had happened.
TEST_F(BackupTest, InterruptedReadsAreTriedAgainInBackupAndRestore)
{
    makeLibrary(root, 1);
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const auto big = writeBigFile(work, 5);
    ASSERT_FALSE(HasFailure());

    BackupManager m(root);
    {
        FailingReads interrupted(big, 1, EINTR, 3);
        EXPECT_TRUE(m.backup());
        EXPECT_EQ(interrupted.failuresLeft(), 0);
    }
    expectSameFolder(work, sub, { BackupManager::manifestName() });

    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    {
        FailingReads interrupted(sub.getChildFile("big.qdx"), 1, EINTR, 3);
        EXPECT_TRUE(m.restore());
        EXPECT_EQ(interrupted.failuresLeft(), 0);
    }
    EXPECT_FALSE(work.getChildFile("marker").exists());
    expectSameFolder(work, sub, { BackupManager::manifestName() });

    // The open state is read whole too: an interrupted read does not make
    // a library left open look cleanly closed (0), which would skip the
    // restore at the next start.
    ASSERT_TRUE(m.writeOpenState(-2));
    {
        FailingReads interrupted(m.getOpenStateFile(), 0, EINTR, 2);
        EXPECT_EQ(m.readOpenState(), -2);
        EXPECT_EQ(interrupted.failuresLeft(), 0);
    }
    // And so is the manifest of a current copy: the copy is still seen to be
    // current and kept, not made again.
    juce::Thread::sleep(50);
    ASSERT_TRUE(m.backup());
    const auto manifestBefore = manifestInode(sub);
    ASSERT_NE(manifestBefore, 0u);
    {
        FailingReads interrupted(sub.getChildFile(BackupManager::manifestName()), 0, EINTR, 2);
        EXPECT_TRUE(m.backup());
        EXPECT_EQ(interrupted.failuresLeft(), 0);
    }
    EXPECT_EQ(manifestInode(sub), manifestBefore);
}

// A copy that may not be on the medium is no complete copy: the backup
// reports failure and keeps the previous copy, which a swap would otherwise
// retire for one that no restore takes. So it is when a copied file's size
// cannot be set or its sync fails (in a restore too: its data may never reach
// the disk), when the manifest cannot be created (no file can be opened: too
// many are open), or when the folder cannot be synced after the manifest went
// in.
TEST_F(BackupTest, CopyThatMayNotBeOnTheMediumKeepsThePreviousBackup)
{
    struct Case
    {
        const char* what;
        AtomicFlag Injection::*fault;
        const char* message;
        bool stopsRestore; // the same fault also stops a restore
    };
    const Case cases[] = {
        { "a copied file's size", &Injection::failFileSizes, "cannot size", true },
        { "a copied file's sync", &Injection::failFileSyncs, "cannot sync", true },
        { "no file can be opened", &Injection::noFreeFiles, "cannot create", false },
        { "the folder cannot be synced", &Injection::failMarkerFolderSync, "cannot sync", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto [work, sub, before] = makeLibraryKeepingItsBackup();
        ASSERT_FALSE(HasFailure());
        // A new file in the workspace makes the backup copy it again, and a
        // restore would take it away.
        ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
        {
            BackupManager m(root);
            expectBackupFailsKeepingThePreviousCopy(m, c.fault, c.message, { work, sub, before });
            if (c.stopsRestore)
            {
                injection.*c.fault = true;
                EXPECT_FALSE(m.restore());
                injection.*c.fault = false;
                EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
                EXPECT_FALSE(root.getChildFile("qdxWork.tmp").exists());
                // Without the failure the restore goes through.
                EXPECT_TRUE(m.restore());
                EXPECT_FALSE(work.getChildFile("marker").exists());
            }
            else
            {
                // Without the fault, the next backup copies the workspace.
                EXPECT_TRUE(m.backup());
            }
        } // the manager waits for its removal of the replaced copy to end
        expectSameFolder(work, sub, { BackupManager::manifestName() });
        ASSERT_TRUE(root.deleteRecursively());
        ASSERT_TRUE(before.deleteRecursively());
    }
}

TEST_F(BackupTest, FailedFlushTakesNoBackup)
{
    makeLibrary(root, 1);
    const auto before = base.getChildFile("before");
    ASSERT_TRUE(root.getChildFile("qdxSub").copyDirectoryTo(before));
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    applyState(*c, 2);
    injection.failWrites = true;
    EXPECT_EQ(c->syncCache(), -1);
    EXPECT_TRUE(c->hasError());
    injection.failWrites = false;
    expectSameFolder(before, root.getChildFile("qdxSub"));
    // Its close fails as well: no backup, and the state stays 1, so the next
    // start restores the flushed state 1.
    injection.failWrites = true;
    EXPECT_EQ(c->closeWorkspace(), -1);
    injection.failWrites = false;
    c.reset();
    EXPECT_EQ(openStateOf(root), 1);
    expectSameFolder(before, root.getChildFile("qdxSub"));
    restartAndExpect(root, 1, "after failed flush and close");
}

// A program started without standard input has descriptor 0 free, and a
// file the backup opens may get it: a backup, a restore and the open state
// work there as anywhere else (0 is a descriptor like any other).
TEST_F(BackupTest, BackupRestoreAndOpenStateWorkWithStandardInputClosed)
{
    const auto [work, sub, before] = makeLibraryKeepingItsBackup();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    BackupManager m(root);

    const int savedInput = ::dup(0);
    ASSERT_GE(savedInput, 0);
    ::close(0);
    const bool backedUp = m.backup();
    const bool completeAfterBackup = m.hasCompleteBackup();
    const bool markerRemoved = work.getChildFile("marker").deleteFile();
    const bool restored = m.restore();
    const bool stateWritten = m.writeOpenState(5);
    const int32_t state = m.readOpenState();
    const bool zeroFreeAgain = ::fcntl(0, F_GETFD) == -1;
    ::dup2(savedInput, 0);
    ::close(savedInput);

    EXPECT_TRUE(backedUp);
    EXPECT_TRUE(completeAfterBackup);
    ASSERT_TRUE(markerRemoved);
    EXPECT_TRUE(restored);
    EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
    expectSameFolder(work, sub, { BackupManager::manifestName() });
    EXPECT_TRUE(stateWritten);
    EXPECT_EQ(state, 5);
    EXPECT_EQ(openStateOf(root), 5);
    // Every file was closed when it was done with.
    EXPECT_TRUE(zeroFreeAgain);
}

// Where two names cannot be exchanged, a new copy takes the place of the
// old one by two renames: backups and restores go through all the same,
// whichever of the errors for "not supported" the file system answers.
TEST_F(BackupTest, CopiesAreSwappedInWithoutAnExchangeOfNames)
{
    makeLibrary(root, 1);
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    for (const int error : { EINVAL, ENOSYS, ENOTSUP })
    {
        SCOPED_TRACE(std::strerror(error));
        injection.noExchange = true;
        injection.noExchangeError = error;
        BackupManager m(root);
        ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
        EXPECT_TRUE(m.backup());
        expectSameFolder(work, sub, { BackupManager::manifestName() });
        ASSERT_TRUE(work.getChildFile("marker").deleteFile());
        EXPECT_TRUE(m.restore());
        EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
        expectSameFolder(work, sub, { BackupManager::manifestName() });
        injection.noExchange = false;
        for (const char* leftover : { "qdxWork.tmp", "qdxWork.old", "qdxSub.tmp", "qdxSub.old" })
            EXPECT_FALSE(root.getChildFile(leftover).exists()) << leftover;
        ASSERT_TRUE(work.getChildFile("marker").deleteFile());
    }
}

// Without an exchange of names, a copy whose old folder cannot be renamed
// out of the way is not swapped in: the backup and the restore report the
// failure and leave the copy and the workspace as they were.
TEST_F(BackupTest, CopyWhoseOldFolderCannotBeRenamedAsideIsNotSwappedIn)
{
    const auto [work, sub, before] = makeLibraryKeepingItsBackup();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    BackupManager m(root);
    injection.noExchange = true;
    injection.failPlainRenames = true;
    {
        LogCapture log;
        EXPECT_FALSE(m.backup());
        EXPECT_TRUE(log.text().contains("cannot rename " + sub.getFullPathName())) << log.text();
    }
    expectSameFolder(before, sub);
    expectSameFolder(sub, before);
    {
        LogCapture log;
        EXPECT_FALSE(m.restore());
        EXPECT_TRUE(log.text().contains("cannot rename " + work.getFullPathName())) << log.text();
    }
    EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
    for (const char* leftover : { "qdxWork.tmp", "qdxWork.old", "qdxSub.tmp", "qdxSub.old" })
        EXPECT_FALSE(root.getChildFile(leftover).exists()) << leftover;
}

// Without an exchange of names, a backup whose new copy cannot be renamed
// into place, nor the previous copy put back (every rename fails from then
// on), is reported as failed. A crash before that copy is removed again
// leaves it behind with no backup folder: the next start puts the previous
// backup back, never the copy reported as failed.
TEST_F(BackupTest, CopyReportedAsFailedIsNeverTakenForTheBackup)
{
    const auto [work, sub, before] = makeLibraryKeepingItsBackup();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
    EXPECT_TRUE(runChild(0, [&] {
        injection.noExchange = true;
        // The exchange and the rename of the old copy aside go through.
        injection.failRenamesFrom = 3;
        injection.killAtRemoval = true;
        BackupManager(root).backup();
    }));
    ASSERT_FALSE(sub.exists());
    ASSERT_TRUE(root.getChildFile("qdxSub.tmp").isDirectory());
    ASSERT_TRUE(root.getChildFile("qdxSub.old").isDirectory());
    BackupManager(root).recoverInterruptedSwaps();
    expectSameFolder(before, sub);
    expectSameFolder(sub, before);
}

TEST_F(BackupTest, SwapsInterruptedBetweenTheirRenamesAreRecovered)
{
    makeLibrary(root, 1);
    const auto work = root.getChildFile("qdxWork");
    const auto sub = root.getChildFile("qdxSub");
    const auto reference = base.getChildFile("reference");
    ASSERT_TRUE(sub.copyDirectoryTo(reference));

    // A backup swap stopped after renaming the old copy away: the new
    // complete copy is in ".tmp", the old one in ".old".
    ASSERT_TRUE(sub.moveFileTo(root.getChildFile("qdxSub.old")));
    ASSERT_TRUE(reference.copyDirectoryTo(root.getChildFile("qdxSub.tmp")));
    root.getChildFile("qdxSub.old/0.qdx").replaceWithText("old");
    // A restore stopped likewise leaves the workspace in ".old".
    ASSERT_TRUE(work.moveFileTo(root.getChildFile("qdxWork.old")));
    ASSERT_TRUE(root.getChildFile("qdxWork.tmp").createDirectory());

    BackupManager m(root);
    {
        // The leftovers it removes are removed quietly.
        LogCapture log;
        m.recoverInterruptedSwaps();
        const auto text = log.text();
        EXPECT_TRUE(text.contains("is put back as " + sub.getFullPathName())) << text;
        EXPECT_FALSE(text.contains("cannot remove")) << text;
    }
    expectSameFolder(reference, sub);
    EXPECT_TRUE(work.getChildFile("0.qdx").existsAsFile());
    for (const char* leftover : { "qdxWork.tmp", "qdxWork.old", "qdxSub.tmp", "qdxSub.old" })
        EXPECT_FALSE(root.getChildFile(leftover).exists()) << leftover;

    // An incomplete ".tmp" is never taken for a backup: the old copy is.
    sub.moveFileTo(root.getChildFile("qdxSub.old"));
    ASSERT_TRUE(root.getChildFile("qdxSub.tmp").createDirectory());
    ASSERT_TRUE(root.getChildFile("qdxSub.tmp/0.qdx").replaceWithText("partial"));
    m.recoverInterruptedSwaps();
    expectSameFolder(reference, sub);
    EXPECT_FALSE(root.getChildFile("qdxSub.tmp").exists());
}

// A leftover folder that cannot be removed (it is busy) stays and is named
// in the log; a leftover file beside it is still removed.
TEST_F(BackupTest, LeftoverThatCannotBeRemovedIsReported)
{
    makeLibrary(root, 1);
    const auto stuck = root.getChildFile("qdxWork.tmp");
    const auto removable = root.getChildFile("qdxSub.old");
    ASSERT_TRUE(stuck.createDirectory());
    ASSERT_TRUE(removable.replaceWithText("left by a swap that stopped"));
    BackupManager m(root);
    injection.failFolderRemovals = true;
    juce::String text;
    {
        LogCapture log;
        m.recoverInterruptedSwaps();
        text = log.text();
    }
    injection.failFolderRemovals = false;
    EXPECT_TRUE(text.contains("cannot remove " + stuck.getFullPathName())) << text;
    EXPECT_FALSE(text.contains("cannot remove " + removable.getFullPathName())) << text;
    EXPECT_TRUE(stuck.isDirectory());
    EXPECT_FALSE(removable.exists());
}

// A restore, and a backup, first removes the temporary folder an earlier
// run (or an earlier copy whose removal failed) left behind. When that
// folder cannot be removed (it is busy), nothing is copied into it and
// nothing is swapped in: the copy fails, its report names the folder, and
// the workspace and the backup stay as they were. Once the folder can go,
// the copy goes through.
TEST_F(BackupTest, CopyWhoseLeftoverTemporaryCannotBeRemovedChangesNothing)
{
    const struct
    {
        const char* what;
        bool restore; // else a backup
        const char* temporary;
    } cases[] = {
        { "restore", true, "qdxWork.tmp" },
        { "backup", false, "qdxSub.tmp" },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        if (root.exists())
        {
            ASSERT_TRUE(root.deleteRecursively());
        }
        const auto [work, sub, before] = makeLibraryKeepingItsBackup();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
        const auto stuck = root.getChildFile(t.temporary);
        ASSERT_TRUE(stuck.createDirectory());
        {
            BackupManager m(root);
            const auto copy = [&] { return t.restore ? m.restore() : m.backup(); };
            {
                LogCapture log;
                injection.failFolderRemovals = true;
                EXPECT_FALSE(copy());
                injection.failFolderRemovals = false;
                EXPECT_TRUE(log.text().contains("failure: cannot remove " + stuck.getFullPathName())) << log.text();
            }
            EXPECT_TRUE(work.getChildFile("marker").existsAsFile());
            expectSameFolder(before, sub);
            expectSameFolder(sub, before);
            EXPECT_TRUE(copy());
        } // (a replaced backup copy is removed by the time the manager is gone)
        // A restore takes the marker away, a backup takes it along.
        EXPECT_EQ(work.getChildFile("marker").exists(), !t.restore);
        EXPECT_FALSE(stuck.exists());
        expectSameFolder(work, sub, { BackupManager::manifestName() });
    }
}

// Whatever kind of entry an earlier run left under the name of a temporary
// copy (a link to nothing, a link to itself, a file, a link to a folder
// elsewhere), a backup and a restore clear it and go through. A link is
// removed itself: nothing it leads to is touched.
TEST_F(BackupTest, LeftoverTemporaryOfAnyKindIsClearedWithoutFollowingLinks)
{
    const auto elsewhere = base.getChildFile("elsewhere");
    const struct
    {
        const char* what;
        std::function<void(const juce::File&)> leave;
    } kinds[] = {
        { "a link to nothing", [&](const juce::File& at) {
              ASSERT_EQ(::symlink(base.getChildFile("gone").getFullPathName().toRawUTF8(),
                                  at.getFullPathName().toRawUTF8()), 0);
          } },
        { "a link to itself", [](const juce::File& at) {
              ASSERT_EQ(::symlink(at.getFileName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
          } },
        { "a file", [](const juce::File& at) { ASSERT_TRUE(at.replaceWithText("left by an earlier run")); } },
        { "a link to a folder elsewhere", [&](const juce::File& at) {
              ASSERT_EQ(::symlink(elsewhere.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
          } },
    };
    // One case each; a failed setup ends only its own case.
    const auto check = [&](bool restore, const juce::String& what, const std::function<void(const juce::File&)>& leave) {
        SCOPED_TRACE((restore ? "restore: " : "backup: ") + what.toStdString());
        if (root.exists())
        {
            ASSERT_TRUE(root.deleteRecursively());
        }
        elsewhere.deleteRecursively();
        ASSERT_TRUE(elsewhere.createDirectory());
        ASSERT_TRUE(elsewhere.getChildFile("kept").replaceWithText("not the library's"));
        const auto [work, sub, before] = makeLibraryKeepingItsBackup();
        ASSERT_TRUE(work.getChildFile("marker").replaceWithText("workspace"));
        const auto temporary = root.getChildFile(restore ? "qdxWork.tmp" : "qdxSub.tmp");
        leave(temporary);
        {
            BackupManager m(root);
            EXPECT_TRUE(restore ? m.restore() : m.backup());
        }
        struct stat status {};
        EXPECT_NE(::lstat(temporary.getFullPathName().toRawUTF8(), &status), 0);
        EXPECT_EQ(work.getChildFile("marker").exists(), !restore);
        EXPECT_EQ(sub.getChildFile("marker").exists(), !restore);
        EXPECT_EQ(elsewhere.getChildFile("kept").loadFileAsString(), "not the library's");
        EXPECT_EQ(elsewhere.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);
    };
    for (const bool restore : { false, true })
        for (const auto& kind : kinds)
            check(restore, kind.what, kind.leave);
}

//==============================================================================
// Workspaces that do not open

// A restore that fails (the disk is full) leaves the workspace as it was,
// and nothing later in that run may replace the backup, the last good copy
// of the library: the next start restores it.
TEST_F(BackupTest, RestoreThatFailsKeepsTheBackupForTheNextStart)
{
    makeLibrary(root, 2);
    {
        // Changes after the last flush, then a crash.
        QdxController unsaved(workspacePathOf(root), false, false);
        applyState(unsaved, 3);
        ASSERT_EQ(unsaved.closeWorkspace(), 0);
    }
    ASSERT_TRUE(BackupManager(root).writeOpenState(1));
    ASSERT_EQ(openStateOf(root), 1);
    const auto sub = root.getChildFile("qdxSub");
    const auto before = base.getChildFile("before");
    ASSERT_TRUE(sub.copyDirectoryTo(before));

    LogCapture log;
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    injection.limitCopies = true;
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    injection.limitCopies = false;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    // A log line written under the limit leaves the error streams failed.
    std::cerr.clear();
    ::clearerr(stderr);

    ASSERT_TRUE(c->hasWorkspace());
    EXPECT_EQ(stateOf(*c), 3); // left as it was
    EXPECT_TRUE(log.text().contains("BKUPMGR->restore          : failure"));
    EXPECT_TRUE(log.text().contains("nothing was restored; the workspace is kept as it is"));
    applyState(*c, 4);
    ASSERT_EQ(c->syncCache(), 0);
    ASSERT_TRUE(c->reopenWorkspace());
    ASSERT_EQ(c->closeWorkspace(), 0);
    c.reset();
    expectSameFolder(before, sub);
    expectSameFolder(sub, before);
    EXPECT_EQ(openStateOf(root), 1);
    restartAndExpect(root, 2, "the start after the failed restore");
}

void damageWorkspace(const juce::File& root)
{
    const auto file = root.getChildFile("qdxWork/0.qdx");
    juce::MemoryBlock d;
    ASSERT_TRUE(file.loadFileAsData(d));
    std::memset(d.getData(), 0x77, 8); // the header of file 0
    ASSERT_TRUE(file.replaceWithData(d.getData(), d.getSize()));
}

// A workspace that does not open and cannot be moved aside (the folder is
// busy) stays where it is as it is: the backup is not restored over it and no
// new workspace replaces it, since it may hold more than the backup does.
TEST_F(BackupTest, WorkspaceThatCannotBeMovedAsideIsNeverReplaced)
{
    makeLibrary(root, 2);
    damageWorkspace(root);
    const auto before = base.getChildFile("before");
    ASSERT_TRUE(root.copyDirectoryTo(before));
    LogCapture log;
    injection.failMovesAside = true;
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    injection.failMovesAside = false;
    EXPECT_FALSE(c->hasWorkspace());
    EXPECT_FALSE(c->wasCreated());
    c.reset();
    for (const char* folder : { "qdxWork", "qdxSub" })
    {
        expectSameFolder(before.getChildFile(folder), root.getChildFile(folder));
        expectSameFolder(root.getChildFile(folder), before.getChildFile(folder));
    }
    EXPECT_TRUE(root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*").isEmpty());
    // The open state of the clean close before stays 0, so the next start
    // does not take the older backup for the library either.
    EXPECT_EQ(openStateOf(root), 0);
    const auto text = log.text();
    EXPECT_TRUE(text.contains("the workspace cannot be moved aside")) << text;
    EXPECT_FALSE(text.contains("createWorkspace")) << text;
}

// The damaged workspace is replaced by the backup, and kept beside it: it
// may hold more than the backup does.
TEST_F(BackupTest, WorkspaceThatDoesNotOpenIsRestoredFromTheBackupAndKept)
{
    makeLibrary(root, 2);
    damageWorkspace(root);
    const auto damaged = base.getChildFile("damaged");
    ASSERT_TRUE(root.getChildFile("qdxWork").copyDirectoryTo(damaged));
    LogCapture log;
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    ASSERT_TRUE(c->hasWorkspace());
    EXPECT_FALSE(c->wasCreated());
    EXPECT_EQ(stateOf(*c), 2);
    c->closeWorkspace();
    c.reset();
    expectCleanlyClosed(root);
    const auto aside = root.findChildFiles(juce::File::findDirectories, false, "qdxWork.broken-*");
    ASSERT_EQ(aside.size(), 1);
    expectSameFolder(damaged, aside[0]);
    expectSameFolder(aside[0], damaged);
    const auto text = log.text();
    EXPECT_TRUE(text.contains("the workspace exists but cannot be opened"));
    EXPECT_TRUE(text.contains("was moved to " + aside[0].getFullPathName()));
    EXPECT_TRUE(text.contains("BKUPMGR->restore          : "));
}

// A library whose backup is older than its workspace (state 2 against 3),
// with the open state 0 of a clean close: a copy of the backup at that close
// failed, or the workspace was changed outside the library's controller.
void makeStaleBackup(const juce::File& root)
{
    QdxController plain(workspacePathOf(root), false, false);
    applyState(plain, 3);
    ASSERT_EQ(plain.closeWorkspace(), 0);
    ASSERT_EQ(openStateOf(root), 0);
    ASSERT_TRUE(BackupManager(root).hasCompleteBackup());
}

// The file driver fails while the library is opened at start (the disk is
// busy or briefly out of reach): that proves nothing about the files. A
// failure that passes opens the workspace as it is; one that lasts leaves it
// untouched with no workspace in this run, and the next start opens it. The
// look at which files the workspace needs gives up on a file 0 that cannot
// be read either, instead of trying it again without end. The older backup
// never takes its place, nothing is moved aside or created.
TEST_F(BackupTest, DriverFailuresAtStartNeverReplaceTheWorkspace)
{
    constexpr int kAlways = 1000000;
    const struct
    {
        const char* what;
        int opens, reads, seeks;
        bool opensThisRun;
        bool reopenLater; // a reopen (cchSys) once the disk is back
        bool fileZeroUnreadable = false; // its table of files cannot be read either
    } cases[] = {
        { "one failed open", 1, 0, 0, true, false },
        { "two failed opens, then the last try opens", 2, 0, 0, true, false },
        { "three failed reads", 0, 3, 0, true, false },
        { "three failed seeks", 0, 0, 3, true, false },
        { "opens keep failing", kAlways, 0, 0, false, false },
        { "reads keep failing", 0, kAlways, 0, false, false },
        { "reads keep failing, then a reopen", 0, kAlways, 0, false, true },
        { "reads keep failing, file 0's table of files among them", 0, kAlways, 0, false, false, true },
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.what);
        root.deleteRecursively();
        makeLibrary(root, 2);
        makeStaleBackup(root);
        const auto before = base.getChildFile("before");
        before.deleteRecursively();
        ASSERT_TRUE(root.copyDirectoryTo(before));

        LogCapture log;
        injection.failOpens = t.opens;
        injection.failReads = t.reads;
        injection.failSeeks = t.seeks;
        std::optional<FailingReads> fileZero;
        if (t.fileZeroUnreadable)
            fileZero.emplace(root.getChildFile("qdxWork/0.qdx"), 0);
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        fileZero.reset();
        injection.failOpens = injection.failReads = injection.failSeeks = 0;
        EXPECT_FALSE(c->wasCreated());
        EXPECT_EQ(c->hasWorkspace(), t.opensThisRun);
        if (c->hasWorkspace())
        {
            EXPECT_EQ(stateOf(*c), 3);
            EXPECT_EQ(openStateOf(root), 1);
        }
        else
        {
            // Untouched: the folder, the backup and the open state 0.
            expectSameFolder(before.getChildFile("qdxWork"), root.getChildFile("qdxWork"));
            expectSameFolder(root.getChildFile("qdxWork"), before.getChildFile("qdxWork"));
            expectSameFolder(before.getChildFile("qdxSub"), root.getChildFile("qdxSub"));
            EXPECT_EQ(openStateOf(root), 0);
            if (t.reopenLater)
            {
                // Opened after all: marked open again, closed as usual.
                ASSERT_TRUE(c->reopenWorkspace());
                EXPECT_EQ(stateOf(*c), 3);
                EXPECT_EQ(openStateOf(root), 1);
            }
        }
        c->closeWorkspace();
        c.reset();
        const auto text = log.text();
        EXPECT_FALSE(text.contains("BKUPMGR->restore")) << text;
        EXPECT_FALSE(text.contains("createWorkspace")) << text;
        EXPECT_TRUE(root.findChildFiles(juce::File::findDirectories, false, "qdxWork.*").isEmpty());
        if (!t.opensThisRun && !t.reopenLater)
        {
            EXPECT_TRUE(text.contains("it is left as it is and no new one is created")) << text;
            expectSameFolder(before.getChildFile("qdxSub"), root.getChildFile("qdxSub"));
            EXPECT_EQ(openStateOf(root), 0);
            // The next start, with the disk back, opens the workspace itself.
            auto next = std::make_unique<QdxController>(workspacePathOf(root), false, true);
            ASSERT_TRUE(next->hasWorkspace());
            EXPECT_FALSE(next->wasCreated());
            EXPECT_EQ(stateOf(*next), 3);
            ASSERT_EQ(next->closeWorkspace(), 0);
        }
        else
        {
            expectCleanlyClosed(root);
        }
        if (HasFatalFailure())
            return;
    }
}

// A close that fails inside a reopen (cchSys) leaves files that may be
// inconsistent: nothing opens them again in this run, no flush or close
// copies them over the backup, and the open state stays 1, so the next start
// restores the last flushed library.
TEST_F(BackupTest, FailedCloseInAReopenOpensNothingAndKeepsTheBackup)
{
    makeLibrary(root, 1);
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    applyState(*c, 2);
    ASSERT_EQ(c->syncCache(), 0);
    const auto sub = root.getChildFile("qdxSub");
    const auto flushed = base.getChildFile("flushed");
    ASSERT_TRUE(sub.copyDirectoryTo(flushed));
    applyState(*c, 3);

    LogCapture log;
    injection.failWrites = true;
    EXPECT_FALSE(c->reopenWorkspace());
    injection.failWrites = false;
    EXPECT_FALSE(c->hasWorkspace());
    EXPECT_EQ(openStateOf(root), 1);
    // Nothing later in the run opens the files again or replaces the backup.
    EXPECT_FALSE(c->reopenWorkspace());
    EXPECT_FALSE(c->openWorkspace());
    EXPECT_NE(c->syncCache(), 0);
    EXPECT_EQ(c->closeWorkspace(), 0);
    c.reset();
    EXPECT_TRUE(log.text().contains("QDX.CTR->closeWorkspace   : failure"));
    EXPECT_EQ(openStateOf(root), 1);
    expectSameFolder(flushed, sub);
    expectSameFolder(sub, flushed);
    restartAndExpect(root, 2, "the start after the failed close");
}

// The open state cannot be marked at start (a folder holds its name, taken
// away later in the run). Before the workspace's files are written, by a
// flush or by a close, the mark is tried again: a crash during or after the
// flush, or a close that fails, then leaves the state 1, so the next start
// restores the backup instead of opening files written part-way.
TEST_F(BackupTest, OpenStateNotMarkedAtStartIsMarkedBeforeTheFilesAreWritten)
{
    const struct
    {
        const char* what;
        bool flush; // else a close that fails
    } cases[] = {
        { "a flush", true },
        { "a close that fails", false },
    };
    const auto check = [&](const char* what, bool flush) {
        SCOPED_TRACE(what);
        if (root.exists())
        {
            ASSERT_TRUE(root.deleteRecursively());
        }
        makeLibrary(root, 1);
        const auto stateFile = root.getChildFile("info.ordbk");
        ASSERT_TRUE(stateFile.deleteFile());
        ASSERT_TRUE(stateFile.createDirectory());
        LogCapture log;
        auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
        ASSERT_TRUE(c->hasWorkspace());
        EXPECT_TRUE(log.text().contains("BKUPMGR->writeOpenState   : failure")) << log.text();
        ASSERT_TRUE(stateFile.deleteRecursively());
        EXPECT_EQ(openStateOf(root), 0);
        applyState(*c, 2);
        if (flush)
        {
            ASSERT_EQ(c->syncCache(), 0);
            EXPECT_EQ(openStateOf(root), 1);
            ASSERT_EQ(c->closeWorkspace(), 0);
            c.reset();
            expectCleanlyClosed(root);
            return;
        }
        injection.failWrites = true;
        EXPECT_NE(c->closeWorkspace(), 0);
        injection.failWrites = false;
        c.reset();
        EXPECT_EQ(openStateOf(root), 1);
        restartAndExpect(root, 1, "the start after the failed close");
    };
    for (const auto& t : cases)
        check(t.what, t.flush);
}

// Folders moved aside one after the other (within the same second, as a
// workspace and then its restored copy are) each keep a name of their own:
// none replaces one moved before it, also on a file system that cannot
// refuse to replace a name (the move takes a name found free instead). A
// folder that cannot be moved gives no name.
TEST_F(BackupTest, FoldersMovedAsideNeverReplaceOneAnother)
{
    const auto folder = root.getChildFile("qdxWork");
    LogCapture log;
    for (const bool noReplaceSupported : { true, false })
    {
        SCOPED_TRACE(noReplaceSupported ? "renames that refuse to replace" : "no such renames");
        injection.noNoReplace = !noReplaceSupported;
        std::vector<juce::File> moved;
        for (int n = 0; n < 4; ++n)
        {
            ASSERT_TRUE(folder.createDirectory());
            ASSERT_TRUE(folder.getChildFile("marker").replaceWithText(juce::String(n)));
            const auto aside = moveFolderAside(folder);
            ASSERT_NE(aside, juce::File()) << n;
            ASSERT_FALSE(folder.exists()) << n;
            EXPECT_TRUE(aside.getFileName().startsWith("qdxWork.broken-")) << aside.getFullPathName();
            EXPECT_EQ(aside.getParentDirectory(), root);
            moved.push_back(aside);
        }
        for (size_t n = 0; n < moved.size(); ++n)
        {
            EXPECT_EQ(moved[n].getChildFile("marker").loadFileAsString(), juce::String(static_cast<int>(n)));
            for (size_t m = 0; m < n; ++m)
                EXPECT_NE(moved[n], moved[m]);
        }
        for (const auto& aside : moved)
            ASSERT_TRUE(aside.deleteRecursively());
    }
    EXPECT_EQ(moveFolderAside(root.getChildFile("nothing here")), juce::File());
    EXPECT_TRUE(log.text().contains("failure: cannot rename"));
}

TEST_F(BackupTest, WorkspaceThatDoesNotOpenWithoutBackupIsMovedAside)
{
    makeLibrary(root, 1);
    root.getChildFile("qdxSub").deleteRecursively();
    damageWorkspace(root);
    const auto damaged = base.getChildFile("damaged");
    ASSERT_TRUE(root.getChildFile("qdxWork").copyDirectoryTo(damaged));

    LogCapture log;
    auto c = std::make_unique<QdxController>(workspacePathOf(root), false, true);
    EXPECT_TRUE(c->wasCreated());
    EXPECT_EQ(c->getAllKeys(kValues).size(), 0u);
    c->closeWorkspace();
    c.reset();
    const auto aside = root.findChildFiles(juce::File::findDirectories, false, "qdxWork.broken-*");
    ASSERT_EQ(aside.size(), 1);
    expectSameFolder(damaged, aside[0]);
    expectSameFolder(aside[0], damaged);
    EXPECT_TRUE(log.text().contains("was moved to " + aside[0].getFullPathName()));
}

TEST_F(BackupTest, WorkspaceThatCannotBeOpenedForTheCallersReasonIsLeftAlone)
{
    // A path of 256 bytes or more is refused before any file is read: the
    // workspace says nothing about itself and must stay as it is.
    auto deep = root;
    while (deep.getFullPathName().length() < 260)
        deep = deep.getChildFile("abcdefghijklmnopqrstuvwxyz");
    const auto workspace = deep.getChildFile("qdxWork");
    ASSERT_TRUE(workspace.createDirectory());
    ASSERT_TRUE(workspace.getChildFile("0.qdx").replaceWithText("data"));
    {
        QdxController c(workspace.getFullPathName() + "/", false, true);
        EXPECT_FALSE(c.hasWorkspace());
        EXPECT_FALSE(c.wasCreated());
    }
    EXPECT_EQ(workspace.getChildFile("0.qdx").loadFileAsString(), "data");
    EXPECT_EQ(deep.findChildFiles(juce::File::findDirectories, false).size(), 1);
    // Never opened: no backup, and the open state goes back to the 0 that
    // the last run left (none), so that no later start restores anything
    // over the workspace this run never touched.
    EXPECT_FALSE(deep.getChildFile("qdxSub").exists());
    EXPECT_EQ(openStateOf(deep), 0);
}

//==============================================================================
// Crashes

TEST_F(BackupTest, CrashAtAnyPointOfAFlushOrCloseRestartsAtTheLastCompletedFlush)
{
    const auto pristine = base.getChildFile("pristine");
    makeLibrary(pristine, 1);

    int runs = 0;
    int stagesSeen[6] = {};
    for (int killAt = 1;; ++killAt)
    {
        ASSERT_LT(killAt, 2000) << "the child never ran to its end";
        root.deleteRecursively();
        ASSERT_TRUE(pristine.copyDirectoryTo(root));
        const bool killed = runChild(killAt, [this] {
            injection.armed = false; // the start is covered by the restore test
            auto* c = new QdxController(workspacePathOf(root), false, true);
            injection.armed = true;
            enterStage(BeforeFlush);
            applyState(*c, 2);
            enterStage(Flush);
            c->syncCache();
            awaitRemovalStep();
            enterStage(AfterFlush);
            applyState(*c, 3);
            enterStage(Close);
            c->closeWorkspace();
            delete c;
        });
        ++runs;
        if (!killed)
        {
            // The child ran to its end: a clean close of state 3.
            expectCleanlyClosed(root);
            restartAndExpect(root, 3, "clean run");
            break;
        }
        ASSERT_GE(report->stage, BeforeFlush);
        ++stagesSeen[report->stage];
        int expected = 0;
        switch (report->stage)
        {
            case BeforeFlush: expected = 1; break;
            case Flush: expected = report->completedRenames > 0 ? 2 : 1; break;
            case AfterFlush: expected = 2; break;
            case Close: expected = report->completedRenames > 0 ? 3 : 2; break;
        }
        restartAndExpect(root, expected,
                         "killed at event " + juce::String(killAt) + " in stage " + juce::String(report->stage));
        if (HasFatalFailure())
            return;
    }
    // Every stage was hit, the flush and the close at several points.
    EXPECT_GT(stagesSeen[BeforeFlush], 0);
    EXPECT_GT(stagesSeen[Flush], 5);
    EXPECT_GT(stagesSeen[AfterFlush], 0);
    EXPECT_GT(stagesSeen[Close], 5);
    RecordProperty("runs", runs);
}

// A flush's backup replaces the previous copy, which is then removed. A
// crash during that removal leaves it behind; when the new backup is lost
// as well (deleted by hand), the start must not put that older copy back:
// restoring it would take the library back past the flush that succeeded.
TEST_F(BackupTest, ReplacedCopyLeftByACrashIsNeverPutBackAsTheBackup)
{
    makeLibrary(root, 1);
    ASSERT_TRUE(runChild(0, [this] {
        injection.armed = false;
        auto* c = new QdxController(workspacePathOf(root), false, true);
        applyState(*c, 2);
        injection.killAtRemoval = true;
        injection.armed = true;
        ASSERT_EQ(c->syncCache(), 0);
        // The replaced copy may be removed on a thread of its own.
        for (int i = 0; i < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    })) << "the flush never removed the replaced copy";
    juce::File leftOver;
    for (const char* name : { "qdxSub.tmp", "qdxSub.old" })
        if (root.getChildFile(name).isDirectory())
            leftOver = root.getChildFile(name);
    ASSERT_TRUE(leftOver.isDirectory()) << "the crash left no replaced copy";
    ASSERT_TRUE(root.getChildFile("qdxSub").deleteRecursively());

    restartAndExpect(root, 2, "replaced copy left, backup lost");
}

TEST_F(BackupTest, CrashDuringARestoreRestoresAgainAtTheNextStart)
{
    // A run that flushed state 2 and died with state 3 half-written.
    const auto crashed = base.getChildFile("crashed");
    makeLibrary(crashed, 1);
    ASSERT_TRUE(runChild(1, [&] {
        injection.armed = false;
        auto* c = new QdxController(workspacePathOf(crashed), false, true);
        applyState(*c, 2);
        c->syncCache();
        applyState(*c, 3);
        injection.armed = true;
        enterStage(AfterFlush); // killed here, with nothing closed
    }));
    ASSERT_EQ(openStateOf(crashed), 1);

    int restoreEvents = 0;
    for (int killAt = 1;; ++killAt)
    {
        ASSERT_LT(killAt, 2000);
        root.deleteRecursively();
        ASSERT_TRUE(crashed.copyDirectoryTo(root));
        const bool killed = runChild(killAt, [this] {
            enterStage(Restore);
            QdxController c(workspacePathOf(root), false, true);
            c.closeWorkspace();
            injection.armed = false;
        });
        if (!killed)
            break;
        ++restoreEvents;
        EXPECT_EQ(report->stage, Restore);
        restartAndExpect(root, 2, "killed at restore event " + juce::String(killAt));
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(restoreEvents, 5);
}

//==============================================================================

TEST(CollectionFolders, ClearingRemovesTheFourFoldersOnly)
{
    const auto root = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("ordane-coll" + juce::String(static_cast<int>(::getpid())), "");
    for (const char* name : { ".CRATE/a.crate", ".PLAYLIST/x/b.list", ".HISTORY/h", ".RECENT/r", "qdxWork/0.qdx", ".KEEP/k" })
    {
        ASSERT_TRUE(root.getChildFile(name).create());
    }
    clearCollectionFolders(root);
    for (const char* name : { ".CRATE", ".PLAYLIST", ".HISTORY", ".RECENT" })
        EXPECT_FALSE(root.getChildFile(name).exists()) << name;
    EXPECT_TRUE(root.getChildFile("qdxWork/0.qdx").existsAsFile());
    EXPECT_TRUE(root.getChildFile(".KEEP/k").existsAsFile());
    clearCollectionFolders(root); // nothing left to remove
    root.deleteRecursively();
}
} // namespace
