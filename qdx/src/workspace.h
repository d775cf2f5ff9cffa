// An open workspace (the handle returned by qdx_opn_wks) and the workspace
// operations: creation, open, close, deletion, reading the header of a closed
// workspace, the counters block, the workspace lock and the list of open
// indexes.
//
// Workspace blocks (kind SDB):
//   block 1  header: uint32 version word 0x00030002, then the 80-byte
//            parameter field (the 40-byte QdxWorkspaceInfo of the creation,
//            then 40 reserved zero bytes)
//   block 2  counters: int32 number of indexes, int32 index counter (the
//            number of the last index created; numbers are never reused)
//   block 3  root of the catalogue tree (catalog.h)
#pragma once

#include <cstdint>

#include "ptree.h"
#include "qdx.h"
#include "wslock.h"

namespace qdx
{
struct FileSet;
struct CacheSet;

// Embedded in every open index handle: its place in the workspace's list of
// open indexes.
struct OpenIndexLink
{
    OpenIndexLink* prev = nullptr;
    OpenIndexLink* next = nullptr;
};

constexpr uint32_t kWorkspaceVersion = 0x00030002;  // bytes 2, 0, 3, 0: version 2.0.3
constexpr int kParamFieldSize = 80;
constexpr int kHeaderBlock = 1;
constexpr int kCountersBlock = 2;
constexpr int kMaxIndexes = 256;
} // namespace qdx

struct QdxWorkspace
{
    uint8_t params[qdx::kParamFieldSize] = {};  // as stored in block 1
    int32_t indexCount = 0;
    int32_t indexCounter = 0;
    qdx::FileSet* fileSet = nullptr;
    qdx::CacheSet* caches = nullptr;
    int driver = -1;
    qdx::OpenIndexLink* openIndexes = nullptr;  // changed under the open-index lock
    qdx::TreeDesc catalog;                     // description of the catalogue tree
    int32_t catalogRoot = 0;
    qdx::LockNode lock;                        // the workspace lock
    qdx::LockNode* indexLocks = nullptr;       // changed under the lock-table lock
};

namespace qdx
{
// Parameters a workspace is created with when the caller gives none:
// 4096-byte blocks, 512 MB files, Shift_JIS, no limits.
QdxWorkspaceInfo default_workspace_info();

// Creates a workspace from checked parameters and leaves it closed: writes
// the sizes, the language and the limits into the tuning table, creates the
// file set and its caches, writes the header and counters blocks and the
// empty catalogue, and closes everything. Files written before a failure
// stay. 0 / -1.
int workspace_create(const char* path, const QdxWorkspaceInfo& info, int driver);

// Checks every option first (unknown key 180010, missing value 180005) so
// that a refused call opens nothing; then writes the options into the tuning
// table, opens the file set and caches and reads the header and counters.
// nullptr on failure, with the code recorded and everything made freed.
QdxWorkspace* workspace_open(const char* path, const QdxOption* options, int driver);

// Closes every index still open on the workspace, closes the caches (every
// dirty block and allocation record is written) and the file set, and frees
// the lock nodes and the handle. Everything is freed even when a write
// fails; the result is then -1 with the driver's code recorded.
int workspace_close(QdxWorkspace* ws);

// Removes the workspace's files and its folder. 0 / -1.
int workspace_delete(const char* path, int driver);

// Reads block 1 of a workspace that need not be open (the file set is opened
// for the read and closed again): the version word and the parameter field.
// 0 / -1.
int workspace_read_header(const char* path, int driver, uint32_t* version, uint8_t params[kParamFieldSize]);

// Version of a workspace on disk as its three version bytes (the first three
// bytes of the version word). 0 / -1.
int workspace_version(const char* path, int driver, unsigned char* major, unsigned char* minor,
                      unsigned char* patch);

// Has every open index carry out what it keeps pending, then writes every
// dirty block of every kind, the workspace blocks included, with the
// driver's sync flag set. 0 / -1 (a failure of the pending work is reported
// after the blocks were written).
int workspace_sync(QdxWorkspace* ws);

// Rewrites block 2 from the handle's index count and counter. 0 / -1.
int workspace_write_counters(QdxWorkspace* ws);

// Block 2 fetched and pinned before a change that the counters must follow:
// its fetch can fail (a read, or the write of a block the cache evicts for
// it), and it then fails before the change is made. nullptr on failure.
// The block goes back through workspace_put_counters, which writes the
// handle's count and counter into it (0 / -1; a write that fails leaves
// them in the cache, which writes them again later), or unchanged through
// workspace_release_counters.
uint8_t* workspace_hold_counters(QdxWorkspace* ws);
int workspace_put_counters(QdxWorkspace* ws, uint8_t* held);
void workspace_release_counters(QdxWorkspace* ws, uint8_t* held);

// The workspace lock, LOCK_SHARED or LOCK_EXCLUSIVE, with bounded retry:
// 0 taken; -1 busy after all attempts (140401) or failed (40401, 40402).
int workspace_lock_take(QdxWorkspace* ws, int type);
int workspace_lock_release(QdxWorkspace* ws);

CacheSet* workspace_caches(const QdxWorkspace* ws);
int workspace_language(const QdxWorkspace* ws);    // 0 Shift_JIS .. 3 UTF-16
int workspace_block_size(const QdxWorkspace* ws);

// The open-index list, changed under the open-index lock.
void workspace_add_open_index(QdxWorkspace* ws, OpenIndexLink* link);
void workspace_remove_open_index(QdxWorkspace* ws, OpenIndexLink* link);

// Closes one open index given its link, removing it from the list; set by
// the index layer so that closing a workspace closes its indexes. 0 / -1.
using OpenIndexCloser = int (*)(OpenIndexLink* link);
void workspace_set_index_closer(OpenIndexCloser closer);

// Carries out what one open index keeps pending (given its link); set by the
// index layer so that a sync writes it too. 0 / -1.
using OpenIndexFlusher = int (*)(OpenIndexLink* link);
void workspace_set_index_flusher(OpenIndexFlusher flusher);
} // namespace qdx
