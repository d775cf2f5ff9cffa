#include "fileset.h"

#include "driver.h"
#include "error.h"
#include "locks.h"
#include "pages.h"
#include "tuning.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace qdx
{
namespace
{
// Codes recorded by the file set.
constexpr int kNoMemory = 1;
constexpr int kMkdirFailed = 7;
constexpr int kBadArgument = 20001;
constexpr int kTooManyFiles = 20003;
constexpr int kFileExists = 20004;
constexpr int kBadMagic = 20005;
constexpr int kBadKind = 20006;
constexpr int kBadFormat = 20007;
constexpr int kBadOrdinal = 20008;
constexpr int kNoSuchFile = 20009;
constexpr int kNoDrivers = 110002;
constexpr int kUnknownDriver = 110003;
constexpr int kBadFileCount = 120001;
constexpr int kBadOpenCount = 120002;
constexpr int kBadFileSize = 120003;
constexpr int kBadBlockSize = 120004;
constexpr int kPathTooLong = 120006;

// The header at the start of every data file.
constexpr uint16_t kMagic = 0x3535;
constexpr uint16_t kFormat = 2;
constexpr int kHeaderSize = 8;

// Layout of file 0 after its header.
constexpr long kSettingsOffset = 8;     // block size .. name
constexpr int kSettingsSize = 68;
constexpr long kFileTableOffset = 76;   // file count, reserved, kind[16]
constexpr int kFileTableSize = 36;
constexpr long kAllocOffset = 112;      // six allocation records
constexpr int kAllocSize = 12;
constexpr int kControlEnd = kAllocOffset + BLOCK_KIND_COUNT * kAllocSize;  // 184
constexpr int kNameSize = 32;

constexpr int32_t kFlagLimits = 1;
constexpr int kFileNameMax = kFileSetPathMax + 32;
constexpr int kPrereadMax = 4;  // blocks one preread takes at most

struct OpenFile
{
    int fd = -1;
};

// ---- little-endian fields -------------------------------------------------

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int32_t get32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

int fail(int code)
{
    set_error(code);
    return -1;
}
} // namespace

struct FileSet
{
    int driver = 0;
    char path[kFileSetPathMax] = {};
    int sync = 0;
    int maxOpen = 0;

    // Control record.
    uint16_t blockSize = 0;
    uint16_t maxFiles = 0;
    int32_t blocksPerFile = 0;
    int32_t flags = 0;
    int32_t limit[BLOCK_KIND_COUNT] = {};
    char name[kNameSize] = {};
    uint16_t fileCount = 0;
    uint16_t kindOf[kFileSetMaxFiles] = {};

    // File numbers of each kind in ordinal order.
    int kindFiles[BLOCK_KIND_COUNT][kFileSetMaxFiles] = {};
    int kindCount[BLOCK_KIND_COUNT] = {};

    // Open descriptors by file number, and the open files other than file 0
    // in the order they were opened (earliest first).
    OpenFile files[kFileSetMaxFiles];
    int ring[kFileSetMaxFiles] = {};
    int ringCount = 0;

    // Block writes whose commit waits for fileset_commit_deferred, and the
    // data files (by number) they went to.
    bool deferCommits = false;
    bool commitDue[kFileSetMaxFiles] = {};
};

namespace
{
// The driver record of an index, recording 110002 / 110003 when there is none.
const FileDriverEntry* driverOf(int index)
{
    const FileDriverEntry* d = driver_at(index);
    if (d == nullptr) set_error(driver_count() == 0 ? kNoDrivers : kUnknownDriver);
    return d;
}

const FileDriverEntry* driverOf(const FileSet* fs) { return driverOf(fs->driver); }

// Empty path 20001, a path of 256 bytes or more 120006.
bool checkPath(const char* path)
{
    if (path == nullptr || path[0] == '\0')
    {
        set_error(kBadArgument);
        return false;
    }
    if (std::strlen(path) >= static_cast<size_t>(kFileSetPathMax))
    {
        set_error(kPathTooLong);
        return false;
    }
    return true;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The last element of the folder path, whichever separator the path uses
// (trailing separators ignored), cut to fit the 32-byte field with its
// terminator. The field is always NUL-terminated and zero-padded.
void folderName(const char* path, char (&out)[kNameSize])
{
    std::memset(out, 0, sizeof(out));
    size_t end = std::strlen(path);
    while (end > 0 && isSeparator(path[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !isSeparator(path[start - 1])) --start;
    size_t length = end - start;
    if (length > sizeof(out) - 1) length = sizeof(out) - 1;
    std::memcpy(out, path + start, length);
}

bool validBlockSize(int size) { return size >= 4096 && size <= 32768 && size % 4096 == 0; }

// Bytes of a full data file: slot 0 holds the header, then c blocks.
long fullFileSize(const FileSet* fs) { return (static_cast<long>(fs->blocksPerFile) + 1) * fs->blockSize; }

// Offset of block b (from 1) within its file.
long blockOffset(const FileSet* fs, int64_t block)
{
    return static_cast<long>(((block - 1) % fs->blocksPerFile + 1) * fs->blockSize);
}

// Ordinal of the kind's file holding block b: ceil(b / c); 0 or less for b < 1.
int64_t blockOrdinal(const FileSet* fs, int64_t block)
{
    if (block < 1) return 0;
    return (block + fs->blocksPerFile - 1) / fs->blocksPerFile;
}

void encodeSettings(const FileSet* fs, uint8_t* p)
{
    put16(p + 0, fs->blockSize);
    put16(p + 2, fs->maxFiles);
    put32(p + 4, fs->blocksPerFile);
    put32(p + 8, fs->flags);
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) put32(p + 12 + 4 * k, fs->limit[k]);
    std::memcpy(p + 36, fs->name, kNameSize);
}

void decodeSettings(FileSet* fs, const uint8_t* p)
{
    fs->blockSize = get16(p + 0);
    fs->maxFiles = get16(p + 2);
    fs->blocksPerFile = get32(p + 4);
    fs->flags = get32(p + 8);
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) fs->limit[k] = get32(p + 12 + 4 * k);
    std::memcpy(fs->name, p + 36, kNameSize);
    fs->name[kNameSize - 1] = '\0';
}

void encodeFileTable(const FileSet* fs, uint8_t* p)
{
    std::memset(p, 0, kFileTableSize);
    put16(p + 0, fs->fileCount);
    for (int f = 0; f < kFileSetMaxFiles; ++f) put16(p + 4 + 2 * f, fs->kindOf[f]);
}

void encodeHeader(uint8_t* p, int kind, int ordinal)
{
    put16(p + 0, kMagic);
    put16(p + 2, static_cast<uint16_t>(kind));
    put16(p + 4, kFormat);
    put16(p + 6, static_cast<uint16_t>(ordinal));
}

bool fileName(const FileSet* fs, int n, char (&out)[kFileNameMax])
{
    if (!fileset_file_name(fs->path, n, out, kFileNameMax))
    {
        set_error(kPathTooLong);
        return false;
    }
    return true;
}

int openCount(const FileSet* fs) { return (fs->files[0].fd >= 0 ? 1 : 0) + fs->ringCount; }

void closeFile(FileSet* fs, int n)
{
    if (fs->files[n].fd < 0) return;
    drv_close(driver_at(fs->driver), fs->files[n].fd);
    fs->files[n].fd = -1;
    for (int i = 0; i < fs->ringCount; ++i)
    {
        if (fs->ring[i] != n) continue;
        std::memmove(fs->ring + i, fs->ring + i + 1, sizeof(int) * static_cast<size_t>(fs->ringCount - i - 1));
        --fs->ringCount;
        break;
    }
}

// Makes room for one more descriptor by closing the file opened earliest;
// file 0 is never in the ring and so never closed this way.
void makeRoom(FileSet* fs)
{
    while (openCount(fs) >= fs->maxOpen && fs->ringCount > 0) closeFile(fs, fs->ring[0]);
}

void addOpen(FileSet* fs, int n, int fd)
{
    fs->files[n].fd = fd;
    if (n != 0 && fs->ringCount < kFileSetMaxFiles) fs->ring[fs->ringCount++] = n;
}

// Checks the 8-byte header of a file against the file's expected kind and
// ordinal: 20005 magic, 20006 kind, 20007 format, 20008 ordinal.
int checkHeaderBytes(const uint8_t* h, int kind, int ordinal)
{
    if (get16(h + 0) != kMagic) return fail(kBadMagic);
    if (get16(h + 2) != kind) return fail(kBadKind);
    if (get16(h + 4) != kFormat) return fail(kBadFormat);
    if (get16(h + 6) != ordinal) return fail(kBadOrdinal);
    return 0;
}

// Reads the header of an open file and checks it.
int checkHeader(const FileDriverEntry* d, int fd, int kind, int ordinal)
{
    uint8_t h[kHeaderSize];
    if (drv_read_at(d, fd, 0, h, kHeaderSize) != 0) return -1;
    return checkHeaderBytes(h, kind, ordinal);
}

// Room for reads made only to bring blocks into the system's file cache:
// one for every file set of the process, kept, used under the block-store
// lock. Memory taken afresh would be faulted in page by page at each use,
// which is what a cold start waits for; its pages are asked for once, when
// it is made. nullptr without memory.
uint8_t* prereadRoom(size_t need)
{
    static std::unique_ptr<uint8_t[]> room;
    static size_t roomBytes = 0;
    if (roomBytes < need)
    {
        room.reset(new (std::nothrow) uint8_t[need]);
        roomBytes = room ? need : 0;
        ask_pages(room.get(), roomBytes);
    }
    return room.get();
}

// Opens existing data file n, the kind's file of the given ordinal.
int openExisting(FileSet* fs, int n, int kind, int ordinal)
{
    const FileDriverEntry* d = driverOf(fs);
    if (d == nullptr) return -1;
    char name[kFileNameMax];
    if (!fileName(fs, n, name)) return -1;
    makeRoom(fs);
    const int fd = drv_open(d, name);
    if (fd < 0) return -1;
    if (checkHeader(d, fd, kind, ordinal) != 0)
    {
        drv_close(d, fd);
        return -1;
    }
    addOpen(fs, n, fd);
    return fd;
}

// Writes one zero byte at the last byte of a full file, fixing its length.
int presize(FileSet* fs, int fd)
{
    const uint8_t zero = 0;
    return drv_write_at(driver_at(fs->driver), fd, fullFileSize(fs) - 1, &zero, 1, fs->sync);
}

// Creates the next data file, as the kind's file of the given ordinal.
int createFile(FileSet* fs, int kind, int ordinal)
{
    const FileDriverEntry* d = driverOf(fs);
    if (d == nullptr) return -1;
    if (fs->fileCount >= fs->maxFiles || fs->fileCount >= kFileSetMaxFiles) return fail(kTooManyFiles);
    const int n = fs->fileCount;
    char name[kFileNameMax];
    if (!fileName(fs, n, name)) return -1;
    if (drv_exists(d, name)) return fail(kFileExists);

    makeRoom(fs);
    const int fd = drv_create(d, name);
    if (fd < 0) return -1;
    uint8_t h[kHeaderSize];
    encodeHeader(h, kind, ordinal);
    if (drv_write_at(d, fd, 0, h, kHeaderSize, fs->sync) != 0)
    {
        // The file was never recorded in file 0; leaving it would refuse
        // every later growth with 20004.
        drv_close(d, fd);
        if (d->remove != nullptr) d->remove(name);
        return -1;
    }

    fs->kindFiles[kind][fs->kindCount[kind]++] = n;
    fs->kindOf[n] = static_cast<uint16_t>(kind);
    ++fs->fileCount;
    addOpen(fs, n, fd);

    uint8_t table[kFileTableSize];
    encodeFileTable(fs, table);
    if (drv_write_at(d, fs->files[0].fd, kFileTableOffset, table, kFileTableSize, fs->sync) != 0)
    {
        // File 0 does not list the new file: blocks written to it would be
        // lost at the next open, and the file left behind would refuse every
        // later growth of the kind with 20004. Forget it, remove it, and put
        // the table of the files that stay back in file 0 in case the failed
        // write changed part of it.
        const int code = last_error();
        closeFile(fs, n);
        --fs->fileCount;
        fs->kindFiles[kind][--fs->kindCount[kind]] = 0;
        fs->kindOf[n] = 0;
        if (d->remove != nullptr) d->remove(name);
        encodeFileTable(fs, table);
        drv_write_at(d, fs->files[0].fd, kFileTableOffset, table, kFileTableSize, fs->sync);
        set_error(code);
        return -1;
    }
    return fd;
}

// Descriptor of the kind's file of ordinal n; with grow, missing files of the
// kind are created (and all but the newest pre-sized) on the way.
int reachFile(FileSet* fs, int kind, int64_t n, bool grow)
{
    if (n < 1 || n > kFileSetMaxFiles) return fail(kBadOrdinal);
    const int ordinal = static_cast<int>(n);

    if (fs->kindCount[kind] >= ordinal)
    {
        const int f = fs->kindFiles[kind][ordinal - 1];
        if (f < 0 || f >= fs->fileCount || f >= kFileSetMaxFiles) return fail(kNoSuchFile);
        if (fs->files[f].fd >= 0) return fs->files[f].fd;
        return openExisting(fs, f, kind, ordinal);
    }
    if (!grow) return fail(kNoSuchFile);

    if (fs->kindCount[kind] >= 1)
    {
        const int last = reachFile(fs, kind, fs->kindCount[kind], false);
        if (last < 0) return -1;
        if (drv_size(driver_at(fs->driver), last) < fullFileSize(fs) && presize(fs, last) != 0) return -1;
    }
    int fd = -1;
    for (int o = fs->kindCount[kind] + 1; o <= ordinal; ++o)
    {
        fd = createFile(fs, kind, o);
        if (fd < 0) return -1;
        if (o < ordinal && presize(fs, fd) != 0) return -1;
    }
    return fd;
}

bool checkBlockArgs(const FileSet* fs, int kind, const void* buffer)
{
    if (fs == nullptr || kind < 0 || kind >= BLOCK_KIND_COUNT || buffer == nullptr || fs->files[0].fd < 0)
    {
        set_error(kBadArgument);
        return false;
    }
    return true;
}

// Writes one zero byte at the last byte of block b of a kind (pre-sizing to a
// limit at creation).
int touchBlockEnd(FileSet* fs, int kind, int block)
{
    const int fd = reachFile(fs, kind, blockOrdinal(fs, block), true);
    if (fd < 0) return -1;
    const uint8_t zero = 0;
    return drv_write_at(driver_at(fs->driver), fd, blockOffset(fs, block) + fs->blockSize - 1, &zero, 1, fs->sync);
}

// The limit in blocks for L MB: trunc(L * 1048576 / block size - 1); 0 for
// no positive limit.
int32_t limitBlocks(int megabytes, int blockSize)
{
    if (megabytes <= 0) return 0;
    const double blocks = static_cast<double>(megabytes) * 1048576.0 / blockSize - 1.0;
    return blocks >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(blocks);
}

// Blocks per file c: the file size in bytes over the block size, minus the
// header slot, computed in floating point and truncated.
int32_t blocksPerFile(int megabytes, int blockSize)
{
    return static_cast<int32_t>(static_cast<double>(megabytes) * 1048576.0 / blockSize - 1.0);
}

FileSet* newFileSet(const char* path, int driver)
{
    auto* fs = new (std::nothrow) FileSet;
    if (fs == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    fs->driver = driver;
    std::memcpy(fs->path, path, std::strlen(path) + 1);
    fs->sync = tuning_value(KVT_WRITE_MODE_SYNC);
    fs->maxOpen = tuning_value(KVT_FILE_MAX_OPEN_COUNT);
    return fs;
}

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }
} // namespace

bool fileset_file_name(const char* path, int n, char* out, int outSize)
{
    if (path == nullptr || out == nullptr || outSize <= 0) return false;
    const int written = std::snprintf(out, static_cast<size_t>(outSize), "%s%s%d%s", path, "\\", n, ".qdx");
    return written >= 0 && written < outSize;
}

FileSet* fileset_create(const char* path, int driver)
{
    if (!checkPath(path)) return nullptr;
    const FileDriverEntry* d = driverOf(driver);
    if (d == nullptr) return nullptr;

    const int maxFiles = tuning_value(KVT_FILE_MAX_CREATE_COUNT);
    const int blockSize = tuning_value(KVT_BLK_SIZE);
    const int fileSize = tuning_value(KVT_FILE_MAX_SIZE);
    if (!inRange(maxFiles, 8, kFileSetMaxFiles)) return set_error(kBadFileCount), nullptr;
    if (!validBlockSize(blockSize)) return set_error(kBadBlockSize), nullptr;
    if (!inRange(fileSize, 8, 2000)) return set_error(kBadFileSize), nullptr;
    if (!inRange(tuning_value(KVT_FILE_MAX_OPEN_COUNT), 8, kFileSetMaxFiles)) return set_error(kBadOpenCount), nullptr;

    FileSet* fs = newFileSet(path, driver);
    if (fs == nullptr) return nullptr;
    fs->blockSize = static_cast<uint16_t>(blockSize);
    fs->maxFiles = static_cast<uint16_t>(maxFiles);
    fs->blocksPerFile = blocksPerFile(fileSize, blockSize);
    if (tuning_value(KVT_LIMIT_MODE) != 0)
    {
        fs->flags |= kFlagLimits;
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) fs->limit[k] = limitBlocks(tuning_value(limit_size_key(k)), blockSize);
    }
    folderName(path, fs->name);

    // A folder that exists already is accepted (its file 0 must not exist);
    // only a folder that can be neither found nor made fails with 7.
    if (!drv_exists(d, path) && (d->mkdir == nullptr || d->mkdir(path) < 0) && !drv_exists(d, path))
    {
        set_error(kMkdirFailed);
        delete fs;
        return nullptr;
    }
    char name[kFileNameMax];
    if (!fileName(fs, 0, name))
    {
        delete fs;
        return nullptr;
    }
    if (drv_exists(d, name))
    {
        // A workspace is there already: nothing is written.
        set_error(kFileExists);
        delete fs;
        return nullptr;
    }
    const int fd = drv_create(d, name);
    if (fd < 0)
    {
        delete fs;
        return nullptr;
    }
    fs->fileCount = 1;
    fs->kindOf[0] = SDB;
    fs->kindFiles[SDB][0] = 0;
    fs->kindCount[SDB] = 1;
    addOpen(fs, 0, fd);

    uint8_t control[kControlEnd] = {};
    encodeHeader(control, SDB, 1);
    encodeSettings(fs, control + kSettingsOffset);
    encodeFileTable(fs, control + kFileTableOffset);
    if (drv_write_at(d, fd, 0, control, kControlEnd, fs->sync) != 0)
    {
        fileset_close(fs);
        return nullptr;
    }

    if (fs->flags & kFlagLimits)
    {
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k)
        {
            if (fs->limit[k] > 0 && touchBlockEnd(fs, k, fs->limit[k]) != 0)
            {
                fileset_close(fs);
                return nullptr;
            }
        }
    }
    return fs;
}

FileSet* fileset_open(const char* path, int driver)
{
    if (!checkPath(path)) return nullptr;
    const FileDriverEntry* d = driverOf(driver);
    if (d == nullptr) return nullptr;
    if (!inRange(tuning_value(KVT_FILE_MAX_OPEN_COUNT), 8, kFileSetMaxFiles)) return set_error(kBadOpenCount), nullptr;

    FileSet* fs = newFileSet(path, driver);
    if (fs == nullptr) return nullptr;
    char name[kFileNameMax];
    if (!fileName(fs, 0, name))
    {
        delete fs;
        return nullptr;
    }
    const int fd = drv_open(d, name);
    if (fd < 0)
    {
        delete fs;
        return nullptr;
    }
    addOpen(fs, 0, fd);

    auto failOpen = [fs](int code) -> FileSet* {
        if (code != 0) set_error(code);
        fileset_close(fs);
        return nullptr;
    };

    // The header, the settings and the file table lie one after the other at
    // the start of file 0: one read takes them. A file too short for that
    // read is read piece by piece, so that it fails where it always did.
    static_assert(kSettingsOffset == kHeaderSize && kFileTableOffset == kSettingsOffset + kSettingsSize,
                  "the control area's pieces are contiguous");
    uint8_t control[kFileTableOffset + kFileTableSize];
    const uint8_t* const settings = control + kSettingsOffset;
    const uint8_t* const table = control + kFileTableOffset;
    // The first read takes the whole head of file 0 when the file holds it
    // (the control area, the allocation records and the first workspace
    // blocks, which the open reads next): one device read brings them all
    // into the system's file cache. A shorter file is read as before.
    bool haveControl = false;
    {
        LockGuard blockStore(LockId::BlockStore);
        const int saved = last_error();
        uint8_t* head = prereadRoom(kFileZeroHead);
        if (head != nullptr && drv_read_at(d, fd, 0, head, kFileZeroHead) == 0)
        {
            std::memcpy(control, head, sizeof control);
            haveControl = true;
        }
        else if (last_error() != saved)
            set_error(saved);
    }
    if (haveControl || drv_read_at(d, fd, 0, control, sizeof control) == 0)
    {
        if (checkHeaderBytes(control, SDB, 1) != 0) return failOpen(0);
    }
    else if (checkHeader(d, fd, SDB, 1) != 0
             || drv_read_at(d, fd, kSettingsOffset, control + kSettingsOffset, kSettingsSize) != 0
             || drv_read_at(d, fd, kFileTableOffset, control + kFileTableOffset, kFileTableSize) != 0)
        return failOpen(0);
    decodeSettings(fs, settings);
    fs->fileCount = get16(table);
    for (int f = 0; f < kFileSetMaxFiles; ++f) fs->kindOf[f] = get16(table + 4 + 2 * f);

    // File 0 comes from outside: every value that sizes an array or divides
    // an offset is checked before it is used.
    if (!validBlockSize(fs->blockSize)) return failOpen(kBadBlockSize);
    if (!inRange(fs->maxFiles, 8, kFileSetMaxFiles)) return failOpen(kBadFileCount);
    // Blocks per file as creation makes them from 8 to 2000 MB files; a
    // larger count would grow files far beyond any workspace's size.
    if (fs->blocksPerFile < blocksPerFile(8, fs->blockSize) || fs->blocksPerFile > blocksPerFile(2000, fs->blockSize))
        return failOpen(kBadFileSize);
    if (fs->fileCount < 1) return failOpen(kNoSuchFile);
    if (fs->fileCount > fs->maxFiles) return failOpen(kTooManyFiles);

    // The data files kept open are opened first and their headers read
    // after: a driver that starts reading a file's start when it opens it
    // then has every header on its way before the first is checked.
    int ordinalOf[kFileSetMaxFiles] = {};
    for (int f = 0; f < fs->fileCount; ++f)
    {
        const int kind = fs->kindOf[f];
        if (kind >= BLOCK_KIND_COUNT || (f == 0 && kind != SDB)) return failOpen(kBadKind);
        fs->kindFiles[kind][fs->kindCount[kind]++] = f;
        ordinalOf[f] = fs->kindCount[kind];
    }
    const int kept = std::min<int>(fs->fileCount, fs->maxOpen);
    for (int f = 1; f < kept; ++f)
    {
        char dataName[kFileNameMax];
        if (!fileName(fs, f, dataName)) return failOpen(0);
        const int dataFd = drv_open(d, dataName);
        if (dataFd < 0) return failOpen(0);
        addOpen(fs, f, dataFd);
    }
    for (int f = 1; f < kept; ++f)
        if (checkHeader(d, fs->files[f].fd, fs->kindOf[f], ordinalOf[f]) != 0) return failOpen(0);
    return fs;
}

void fileset_close(FileSet* fs)
{
    if (fs == nullptr) return;
    for (int n = kFileSetMaxFiles - 1; n >= 0; --n) closeFile(fs, n);
    delete fs;
}

int fileset_delete(const char* path, int driver)
{
    if (!checkPath(path)) return -1;
    const FileDriverEntry* d = driverOf(driver);
    if (d == nullptr) return -1;

    char name[kFileNameMax];
    if (!fileset_file_name(path, 0, name, kFileNameMax)) return fail(kPathTooLong);
    const int fd = drv_open(d, name);
    if (fd < 0) return -1;
    uint8_t count[2];
    const int read = drv_read_at(d, fd, kFileTableOffset, count, 2);
    drv_close(d, fd);
    if (read != 0) return -1;

    // A workspace never has more than 16 files; a damaged count removes no
    // more than that, and file 0 always goes.
    int fileCount = get16(count);
    if (fileCount < 1) fileCount = 1;
    if (fileCount > kFileSetMaxFiles) fileCount = kFileSetMaxFiles;
    for (int n = 0; n < fileCount; ++n)
    {
        if (!fileset_file_name(path, n, name, kFileNameMax)) return fail(kPathTooLong);
        if (drv_remove(d, name) != 0) return -1;
    }
    return drv_rmdir(d, path);
}

namespace
{
// Whether count blocks from first lie in one file. The last block's number is
// counted so that runs near the top of the range do not overflow.
bool oneFileRun(const FileSet* fs, int first, int count)
{
    return count >= 1 && first <= INT_MAX - (count - 1) && fileset_same_file(fs, first, first + (count - 1));
}
} // namespace

int fileset_read_block(FileSet* fs, int kind, int block, void* buffer)
{
    if (!checkBlockArgs(fs, kind, buffer)) return -1;
    // Reading never creates files: a block in a file the kind does not have
    // yet was never written.
    const int fd = reachFile(fs, kind, blockOrdinal(fs, block), false);
    if (fd < 0) return -1;
    return drv_read_at(driver_at(fs->driver), fd, blockOffset(fs, block), buffer, fs->blockSize);
}

int fileset_read_blocks(FileSet* fs, int kind, int first, int count, void* buffer)
{
    if (!checkBlockArgs(fs, kind, buffer)) return -1;
    if (!oneFileRun(fs, first, count))
    {
        set_error(kBadArgument);
        return -1;
    }
    const int fd = reachFile(fs, kind, blockOrdinal(fs, first), false);
    if (fd < 0) return -1;
    return drv_read_at(driver_at(fs->driver), fd, blockOffset(fs, first), buffer, fs->blockSize * count);
}

namespace
{
// The sync flag of a block write to the kind's file of the given ordinal
// (an existing file: the write has reached it). While commits are deferred
// the file is remembered and the write goes without the flag.
int blockWriteSync(FileSet* fs, int kind, int ordinal)
{
    if (!fs->deferCommits || fs->sync == 0) return fs->sync;
    const int f = fileset_file_number(fs, kind, ordinal);
    if (f < 0) return fs->sync;
    fs->commitDue[f] = true;
    return 0;
}
} // namespace

int fileset_preread(FileSet* fs, int kind, int first, int count)
{
    LockGuard blockStore(LockId::BlockStore);
    // Block numbers near the top of the range (read from damaged data) are
    // refused without overflowing, as for any run.
    if (fs == nullptr || kind < 0 || kind >= BLOCK_KIND_COUNT || count < 2 || count > kPrereadMax
        || !oneFileRun(fs, first, count))
        return 0;
    uint8_t* room = prereadRoom(static_cast<size_t>(fs->blockSize) * static_cast<size_t>(count));
    if (room == nullptr) return 0;
    // Best effort: a failure is left to the reads that follow, which report
    // it as ever; the caller's error code stays.
    const int saved = last_error();
    if (fileset_read_blocks(fs, kind, first, count, room) != 0 && last_error() != saved) set_error(saved);
    return 0;
}

int fileset_write_block(FileSet* fs, int kind, int block, const void* buffer)
{
    if (!checkBlockArgs(fs, kind, buffer)) return -1;
    const int ordinal = blockOrdinal(fs, block);
    const int fd = reachFile(fs, kind, ordinal, true);
    if (fd < 0) return -1;
    return drv_write_at(driver_at(fs->driver), fd, blockOffset(fs, block), buffer, fs->blockSize,
                        blockWriteSync(fs, kind, ordinal));
}

int fileset_write_blocks(FileSet* fs, int kind, int first, int count, const void* buffer)
{
    if (!checkBlockArgs(fs, kind, buffer)) return -1;
    if (!oneFileRun(fs, first, count))
    {
        set_error(kBadArgument);
        return -1;
    }
    const int ordinal = blockOrdinal(fs, first);
    const int fd = reachFile(fs, kind, ordinal, true);
    if (fd < 0) return -1;
    return drv_write_at(driver_at(fs->driver), fd, blockOffset(fs, first), buffer, fs->blockSize * count,
                        blockWriteSync(fs, kind, ordinal));
}

bool fileset_same_file(const FileSet* fs, int a, int b)
{
    return fs != nullptr && a >= 1 && b >= 1 && blockOrdinal(fs, a) == blockOrdinal(fs, b);
}

namespace
{
// The allocation records of count consecutive kinds from first, in one read.
int readAllocs(FileSet* fs, int first, int count, AllocRecord* out)
{
    if (!checkBlockArgs(fs, first, out)) return -1;
    const FileDriverEntry* d = driverOf(fs);
    if (d == nullptr) return -1;
    uint8_t p[kAllocSize * BLOCK_KIND_COUNT];
    if (drv_read_at(d, fs->files[0].fd, kAllocOffset + kAllocSize * first, p, kAllocSize * count) != 0) return -1;
    for (int i = 0; i < count; ++i)
    {
        out[i].lastBlock = get32(p + kAllocSize * i);
        out[i].firstFree = get32(p + kAllocSize * i + 4);
        out[i].freeCount = get32(p + kAllocSize * i + 8);
    }
    return 0;
}
} // namespace

int fileset_read_alloc(FileSet* fs, int kind, AllocRecord* out) { return readAllocs(fs, kind, 1, out); }

int fileset_read_allocs(FileSet* fs, AllocRecord* out)
{
    return readAllocs(fs, 0, BLOCK_KIND_COUNT, out);
}

int fileset_write_alloc(FileSet* fs, int kind, const AllocRecord& rec)
{
    if (!checkBlockArgs(fs, kind, &rec)) return -1;
    const FileDriverEntry* d = driverOf(fs);
    if (d == nullptr) return -1;
    uint8_t p[kAllocSize];
    put32(p, rec.lastBlock);
    put32(p + 4, rec.firstFree);
    put32(p + 8, rec.freeCount);
    return drv_write_at(d, fs->files[0].fd, kAllocOffset + kAllocSize * kind, p, kAllocSize, fs->sync);
}

int fileset_write_allocs(FileSet* fs, int first, int count, const AllocRecord* recs)
{
    if (count < 1 || first + count > BLOCK_KIND_COUNT)
    {
        set_error(kBadArgument);
        return -1;
    }
    if (!checkBlockArgs(fs, first, recs)) return -1;
    const FileDriverEntry* d = driverOf(fs);
    if (d == nullptr) return -1;
    uint8_t p[kAllocSize * BLOCK_KIND_COUNT];
    for (int i = 0; i < count; ++i)
    {
        put32(p + kAllocSize * i, recs[i].lastBlock);
        put32(p + kAllocSize * i + 4, recs[i].firstFree);
        put32(p + kAllocSize * i + 8, recs[i].freeCount);
    }
    return drv_write_at(d, fs->files[0].fd, kAllocOffset + kAllocSize * first, p, kAllocSize * count, fs->sync);
}

int fileset_block_size(const FileSet* fs) { return fs ? fs->blockSize : 0; }
int fileset_blocks_per_file(const FileSet* fs) { return fs ? fs->blocksPerFile : 0; }
int fileset_max_files(const FileSet* fs) { return fs ? fs->maxFiles : 0; }
int fileset_file_count(const FileSet* fs) { return fs ? fs->fileCount : 0; }
int fileset_max_open(const FileSet* fs) { return fs ? fs->maxOpen : 0; }
bool fileset_limits_on(const FileSet* fs) { return fs && (fs->flags & kFlagLimits) != 0; }
int fileset_limit(const FileSet* fs, int kind)
{
    return (fs && kind >= 0 && kind < BLOCK_KIND_COUNT) ? fs->limit[kind] : 0;
}
const char* fileset_name(const FileSet* fs) { return fs ? fs->name : ""; }
const char* fileset_path(const FileSet* fs) { return fs ? fs->path : ""; }
int fileset_driver(const FileSet* fs) { return fs ? fs->driver : -1; }
int fileset_sync(const FileSet* fs) { return fs ? fs->sync : 0; }
void fileset_set_sync(FileSet* fs, int sync)
{
    if (fs) fs->sync = sync;
}

void fileset_defer_commits(FileSet* fs)
{
    if (fs) fs->deferCommits = true;
}

int fileset_commit_deferred(FileSet* fs)
{
    if (fs == nullptr) return 0;
    fs->deferCommits = false;
    int result = 0;
    for (int f = 0; f < kFileSetMaxFiles; ++f)
    {
        if (!fs->commitDue[f]) continue;
        fs->commitDue[f] = false;
        const int kind = fs->kindOf[f];
        int ordinal = 0;
        for (int o = 1; o <= fs->kindCount[kind]; ++o)
            if (fs->kindFiles[kind][o - 1] == f) ordinal = o;
        // The header as the file was created with it: the same bytes again.
        uint8_t h[kHeaderSize];
        encodeHeader(h, kind, ordinal);
        const int fd = ordinal > 0 ? reachFile(fs, kind, ordinal, false) : -1;
        if (fd < 0 || drv_write_at(driver_at(fs->driver), fd, 0, h, kHeaderSize, 1) != 0) result = -1;
    }
    return result;
}

int fileset_kind_file_count(const FileSet* fs, int kind)
{
    return (fs && kind >= 0 && kind < BLOCK_KIND_COUNT) ? fs->kindCount[kind] : 0;
}

int fileset_file_number(const FileSet* fs, int kind, int ordinal)
{
    if (!fs || kind < 0 || kind >= BLOCK_KIND_COUNT || ordinal < 1 || ordinal > fs->kindCount[kind]) return -1;
    return fs->kindFiles[kind][ordinal - 1];
}

bool fileset_is_file_open(const FileSet* fs, int file)
{
    return fs && file >= 0 && file < kFileSetMaxFiles && fs->files[file].fd >= 0;
}

int fileset_open_count(const FileSet* fs) { return fs ? openCount(fs) : 0; }
} // namespace qdx
