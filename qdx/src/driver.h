// The registered file drivers and the library's thin wrappers around their
// functions. The library performs no file input or output of its own: every
// workspace names the driver through which its files are reached.
#pragma once

#include "qdx.h"

namespace qdx
{
// Copies count records into library-owned memory (replacing earlier ones, in
// the order given), then calls each non-null init once.
// count <= 0 -> 110001; allocation failure -> 1. Returns 0 / -1.
int drivers_register(const FileDriverEntry* entries, int count);

// Frees the copied records.
void drivers_clear();

// Index of the named driver (exact byte-wise comparison of the name).
// No records -> 110002; null name -> the first record (index 0);
// unknown name -> 110003. Returns -1 on failure.
int driver_find(const char* name);

// The record at index, or nullptr when there is none.
const FileDriverEntry* driver_at(int index);

// Number of registered records.
int driver_count();

// Mode the library passes to the driver's create and open.
constexpr int kDriverOpenMode = 19;

// Wrappers. Each records its code and returns -1 when the driver fails (a
// missing function in the record counts as a failure of that function).
int drv_mkdir(const FileDriverEntry* d, const char* path);     // 7
int drv_rmdir(const FileDriverEntry* d, const char* path);     // 8
int drv_create(const FileDriverEntry* d, const char* path);    // descriptor; 2
int drv_remove(const FileDriverEntry* d, const char* path);    // 8
int drv_open(const FileDriverEntry* d, const char* path);      // descriptor; 3
void drv_close(const FileDriverEntry* d, int fd);              // never passes a negative descriptor on
// count bytes at offset: seek from the start (6), then read (short read 4).
int drv_read_at(const FileDriverEntry* d, int fd, long offset, void* buffer, int count);
// count bytes at offset with the given sync flag: seek (6), write (short write 5).
int drv_write_at(const FileDriverEntry* d, int fd, long offset, const void* buffer, int count, int sync);
// count bytes at the end of the file (seek 0 from the end, write with sync 0): 6 / 5.
int drv_append(const FileDriverEntry* d, int fd, const void* buffer, int count);
// True when the path exists; records nothing.
bool drv_exists(const FileDriverEntry* d, const char* path);
// Size of the open file, negative on failure; records nothing.
long drv_size(const FileDriverEntry* d, int fd);
} // namespace qdx
