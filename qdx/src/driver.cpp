/*
 * Keeps one process-wide table of file drivers and reaches files through the function pointers in
 * its records. A caller registers an array, looks a driver up by name to get an index, turns the
 * index into a record pointer, and passes that pointer to the drv_ wrappers. Most wrappers check
 * the record, the function and the arguments before calling the driver, then turn a failure into a
 * recorded code and -1. The table has no lock here, so registering or clearing must not overlap
 * with other use.
 */
#include "driver.h"

#include "error.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qdx
{
namespace
{
// Library-owned copies of the registered records. Replaced as a whole by a
// later registration.
FileDriverEntry* records = nullptr;
int recordCount = 0;

// Codes recorded by the wrappers.
constexpr int kNoMemory = 1;
constexpr int kCreateFailed = 2;
constexpr int kOpenFailed = 3;
constexpr int kShortRead = 4;
constexpr int kShortWrite = 5;
constexpr int kSeekFailed = 6;
constexpr int kMkdirFailed = 7;
// Shared by drv_rmdir and drv_remove, so the code alone does not tell a directory from a file.
constexpr int kRemoveFailed = 8;

constexpr int kBadDriverCount = 110001;
constexpr int kNoDrivers = 110002;
constexpr int kUnknownDriver = 110003;

// The driver's own seek origins.
constexpr int kSeekFromStart = 1;
constexpr int kSeekFromEnd = 2;

int fail(int code)
{
    set_error(code);
    return -1;
}

// Moves to offset from the start; 6 on failure.
bool seekFromStart(const FileDriverEntry* d, int fd, long offset)
{
    if (d == nullptr || d->seek == nullptr || fd < 0 || offset < 0 || d->seek(fd, offset, kSeekFromStart) < 0)
    {
        set_error(kSeekFailed);
        return false;
    }
    return true;
}

// Dereferences d without a null check: both callers get here only after a successful seek through
// the same record.
int writeAll(const FileDriverEntry* d, int fd, const void* buffer, int count, int sync)
{
    // Anything but the full count is a failure and is not retried: 4000 returned for a count of
    // 4096 records 5, and bytes the driver already wrote are not undone.
    if (d->write == nullptr || buffer == nullptr || count < 0 || d->write(fd, buffer, count, sync) != count)
        return fail(kShortWrite);
    return 0;
}
} // namespace

int drivers_register(const FileDriverEntry* entries, int count)
{
    // A null array is reported with the same code as a bad count.
    if (count <= 0 || entries == nullptr) return fail(kBadDriverCount);

    auto* copy = static_cast<FileDriverEntry*>(std::malloc(sizeof(FileDriverEntry) * static_cast<size_t>(count)));
    if (copy == nullptr) return fail(kNoMemory);
    std::memcpy(copy, entries, sizeof(FileDriverEntry) * static_cast<size_t>(count));
    // The name is a 32-byte field; a caller's record without a terminator is
    // cut to 31 bytes so that every comparison stays inside it.
    for (int i = 0; i < count; ++i) copy[i].name[sizeof(copy[i].name) - 1] = '\0';

    // The old table goes only once the new copy is complete, so a failed allocation leaves the
    // earlier drivers registered, and entries may even point into the old table.
    drivers_clear();
    records = copy;
    recordCount = count;

    // The inits run after the table is published, so an init that looks up a driver finds the new
    // records.
    for (int i = 0; i < count; ++i)
        if (records[i].init != nullptr) records[i].init();
    return 0;
}

void drivers_clear()
{
    std::free(records);
    records = nullptr;
    recordCount = 0;
}

int driver_find(const char* name)
{
    // Tested before the name, so an empty table fails even for a null name instead of yielding
    // index 0.
    if (records == nullptr || recordCount <= 0) return fail(kNoDrivers);
    if (name == nullptr) return 0;
    for (int i = 0; i < recordCount; ++i)
        if (std::strcmp(records[i].name, name) == 0) return i;
    return fail(kUnknownDriver);
}

// The pointer leads into the table itself and dangles after the next drivers_register or
// drivers_clear.
const FileDriverEntry* driver_at(int index)
{
    if (records == nullptr || index < 0 || index >= recordCount) return nullptr;
    return &records[index];
}

int driver_count() { return recordCount; }

int drv_mkdir(const FileDriverEntry* d, const char* path)
{
    if (d == nullptr || d->mkdir == nullptr || path == nullptr || d->mkdir(path) < 0) return fail(kMkdirFailed);
    return 0;
}

int drv_rmdir(const FileDriverEntry* d, const char* path)
{
    if (d == nullptr || d->rmdir == nullptr || path == nullptr || d->rmdir(path) < 0) return fail(kRemoveFailed);
    return 0;
}

int drv_create(const FileDriverEntry* d, const char* path)
{
    if (d == nullptr || d->create == nullptr || path == nullptr) return fail(kCreateFailed);
    const int fd = d->create(path, kDriverOpenMode);
    // Any negative result is a failure; it is never used as a descriptor.
    if (fd < 0) return fail(kCreateFailed);
    return fd;
}

int drv_remove(const FileDriverEntry* d, const char* path)
{
    if (d == nullptr || d->remove == nullptr || path == nullptr || d->remove(path) < 0) return fail(kRemoveFailed);
    return 0;
}

int drv_open(const FileDriverEntry* d, const char* path)
{
    if (d == nullptr || d->open == nullptr || path == nullptr) return fail(kOpenFailed);
    const int fd = d->open(path, kDriverOpenMode);
    if (fd < 0) return fail(kOpenFailed);
    return fd;
}

void drv_close(const FileDriverEntry* d, int fd)
{
    // A negative descriptor is ignored, so the result of a failed open or create can be passed
    // here.
    if (d == nullptr || d->close == nullptr || fd < 0) return;
    d->close(fd);
}

int drv_read_at(const FileDriverEntry* d, int fd, long offset, void* buffer, int count)
{
    // The seek has already recorded its code.
    if (!seekFromStart(d, fd, offset)) return -1;
    if (d->read == nullptr || buffer == nullptr || count < 0 || d->read(fd, buffer, count) != count)
        return fail(kShortRead);
    return 0;
}

int drv_write_at(const FileDriverEntry* d, int fd, long offset, const void* buffer, int count, int sync)
{
    if (!seekFromStart(d, fd, offset)) return -1;
    return writeAll(d, fd, buffer, count, sync);
}

int drv_append(const FileDriverEntry* d, int fd, const void* buffer, int count)
{
    if (d == nullptr || d->seek == nullptr || fd < 0 || d->seek(fd, 0, kSeekFromEnd) < 0) return fail(kSeekFailed);
    return writeAll(d, fd, buffer, count, 0);
}

bool drv_exists(const FileDriverEntry* d, const char* path)
{
    return d != nullptr && d->is_exist != nullptr && path != nullptr && d->is_exist(path) != 0;
}

long drv_size(const FileDriverEntry* d, int fd)
{
    // No code is set here, so a caller that reports the failure must record its own.
    if (d == nullptr || d->get_size == nullptr || fd < 0) return -1;
    return d->get_size(fd);
}
} // namespace qdx
