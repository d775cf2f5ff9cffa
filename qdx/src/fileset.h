// The file set of a workspace: its numbered block files, the header of each
// file, the control record kept in file 0, the mapping of a block number to a
// file and an offset, file growth and the bounded set of open descriptors.
//
// Every operation runs under the block-store lock held by the block caches;
// the file set has no lock of its own. Functions returning int give 0 on
// success and -1 on failure, after recording an error code.
#pragma once

#include <cstdint>

namespace qdx
{
struct FileSet;

// Workspace paths must be shorter than this many bytes (120006).
constexpr int kFileSetPathMax = 256;
// At most this many data files in a workspace, and per kind.
constexpr int kFileSetMaxFiles = 16;

// Creates the folder (an existing folder without a workspace is accepted) and
// file 0 from the tuning values; returns the open file set, or nullptr with
// the code recorded. driver is an index from driver_find.
FileSet* fileset_create(const char* path, int driver);
// Opens the file set of an existing workspace; nullptr with the code recorded.
FileSet* fileset_open(const char* path, int driver);
// Closes every open data file and frees the file set. nullptr is ignored.
void fileset_close(FileSet* fs);
// Removes data files 0 to count - 1, then the folder (8 on failure).
int fileset_delete(const char* path, int driver);

// Block b (from 1) of a kind (SDB 0 .. MDB 5); buffer holds one block.
int fileset_read_block(FileSet* fs, int kind, int block, void* buffer);
// Reads count consecutive blocks from first in one driver read into buffer
// (room for count blocks). The run must lie in one data file
// (fileset_same_file); reading never creates files.
int fileset_read_blocks(FileSet* fs, int kind, int first, int count, void* buffer);
// Reads count (2 to 4) consecutive blocks of one data file in one driver
// read and discards them: for a caller about to read them one by one, whose
// reads then find them in the system's file cache instead of each waiting
// for the device. Best effort: nothing is reported, the error code stays.
// Returns 0.
int fileset_preread(FileSet* fs, int kind, int first, int count);

// The bytes at the start of file 0 that fileset_open reads in one request
// when the file holds them: the control area and the allocation records,
// then the workspace's first blocks (1 to 3 for blocks of up to 16 KB).
constexpr int kFileZeroHead = 4 * 16384;
// Writes one block, creating and pre-sizing the kind's files as needed.
int fileset_write_block(FileSet* fs, int kind, int block, const void* buffer);
// Writes count consecutive blocks from first in one driver write; buffer
// holds them in order. The run must lie in one data file
// (fileset_same_file); the bytes written are those of count single writes.
int fileset_write_blocks(FileSet* fs, int kind, int first, int count, const void* buffer);
// Whether blocks a and b of a kind lie in the same data file.
bool fileset_same_file(const FileSet* fs, int a, int b);

// Allocation record of a kind: the 12 bytes at 112 + 12 * kind in file 0.
struct AllocRecord
{
    int32_t lastBlock;  // last block number in use, 0 when none
    int32_t firstFree;  // first block of the free list, 0 when empty
    int32_t freeCount;  // number of blocks on the free list
};
int fileset_read_alloc(FileSet* fs, int kind, AllocRecord* out);
// The records of every kind (room for six), out[kind], in one read.
int fileset_read_allocs(FileSet* fs, AllocRecord* out);
// Written with the file set's sync flag.
int fileset_write_alloc(FileSet* fs, int kind, const AllocRecord& rec);
// The records of count consecutive kinds from first, in one write (with the
// sync flag); recs[i] belongs to kind first + i.
int fileset_write_allocs(FileSet* fs, int first, int count, const AllocRecord* recs);

// Control record fields and settings of an open file set.
int fileset_block_size(const FileSet* fs);
int fileset_blocks_per_file(const FileSet* fs);
int fileset_max_files(const FileSet* fs);          // maximum number of data files
int fileset_file_count(const FileSet* fs);         // data files that exist
int fileset_max_open(const FileSet* fs);           // descriptors kept open at once
bool fileset_limits_on(const FileSet* fs);         // flag bit 0
int fileset_limit(const FileSet* fs, int kind);    // limit in blocks (0 = none allowed when on)
const char* fileset_name(const FileSet* fs);       // the name field (at most 31 bytes)
const char* fileset_path(const FileSet* fs);       // the workspace folder as given
int fileset_driver(const FileSet* fs);             // driver index

// The sync flag passed on every write (from KVT_WRITE_MODE_SYNC); the caches
// set it for the duration of a synchronising flush.
int fileset_sync(const FileSet* fs);
void fileset_set_sync(FileSet* fs, int sync);
// Commits of a synchronising flush, one per file instead of one per write.
// While deferring, block writes that would carry the sync flag are written
// without it and their data files remembered; fileset_commit_deferred then
// commits each remembered file once (its unchanged header written again with
// the sync flag: the driver commits the file's buffers, so every block
// written before is on the medium when it returns) and stops deferring.
// A commit that fails is reported (-1) after every file was tried.
void fileset_defer_commits(FileSet* fs);
int fileset_commit_deferred(FileSet* fs);

// Files of a kind: how many, and the file number of ordinal n (1-based), or -1.
int fileset_kind_file_count(const FileSet* fs, int kind);
int fileset_file_number(const FileSet* fs, int kind, int ordinal);
// True while data file n has an open descriptor.
bool fileset_is_file_open(const FileSet* fs, int file);
// Number of open descriptors (file 0 included).
int fileset_open_count(const FileSet* fs);

// The name of data file n of a workspace folder: "%s%s%d%s" with the
// folder path, "\\", n and ".qdx". Returns false when out is too small.
bool fileset_file_name(const char* path, int n, char* out, int outSize);
} // namespace qdx
