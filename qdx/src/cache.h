// The block caches of a workspace: one cache per block kind (SDB, IDB, ODB,
// BDB, PDB, MDB) over the workspace's file set. A cache hands out pinned
// block buffers, allocates new blocks at the end of its kind or from the
// kind's free list, frees blocks onto that list and writes dirty blocks
// either at once or later (write-back, KVT_WRITE_MODE_CACHE).
//
// Every function takes the process-wide block-store lock for its whole run
// and releases it on every exit. Functions returning int give 0 on success
// and -1 on failure, after recording an error code; pointer results are
// nullptr on failure.
//
// Pins are the caller's to balance: every fetch and every allocate is
// followed by exactly one cache_release of the returned pointer.
#pragma once

#include <cstdint>

namespace qdx
{
struct FileSet;
struct CacheSet;

// Makes the six caches (kind order) over an open file set; each reads its
// kind's allocation record. Capacity from the kind's KVT_CACHE_SIZE_* entry
// (below 3 -> 120005); hash size from KVT_HASH_SIZE_* (15 or less -> 20113,
// not a power of two -> 20101) is the table's starting size: it grows with
// the buffers made. Write-back from KVT_WRITE_MODE_CACHE. An allocation
// record that cannot be true (last block below 0 or beyond what the most
// data files can hold; free-list head or count outside 0..last block; one of
// them 0 without the other) is damage: 20102, nothing made or written. The
// cache set does not own the file set: the caller closes it after
// cacheset_close.
CacheSet* cacheset_make(FileSet* fs);

// Writes every dirty block and changed allocation record of every kind, then
// frees all buffers and the cache set (also when a write failed, which is
// then reported with its driver code). nullptr -> 20501.
int cacheset_close(CacheSet* cs);

// The file set under the caches.
FileSet* cacheset_files(CacheSet* cs);

// Block size of the workspace in bytes (the size of every buffer's data).
int cache_block_size(const CacheSet* cs);

// The code of a fetch or allocation that finds every buffer pinned: callers
// that pin many blocks at once fall back to fewer when they see it.
constexpr int CACHE_ALL_PINNED = 20109;

// Gives (allow) or takes back (!allow) leave to pin past the capacity of
// one kind's cache, for a caller that must hold more blocks at once than a
// small cache has buffers (a split that changes several levels of a tree
// pins every block it changes before it changes the first, so that no read
// can fail half-way): while any leave is given, a fetch or allocation that
// finds every buffer pinned makes one more buffer instead of failing with
// 20109. Leaves nest. The buffers made so stay with the cache, which then
// evicts among them as among the others. Codes: 20501, 20502, 20111 leave
// taken back that was not given.
int cache_allow_pins_past_capacity(CacheSet* cs, int kind, bool allow);

// Block b (from 1) of a kind with owner tag t (kept with the buffer when it
// is read in; 0 when none): pointer to its data, pinned once more.
// Codes: 20501 null set, 20502 kind, 20101 b < 1, 20103 b above the kind's
// last block, 20109 every buffer pinned, driver codes of the read.
void* cache_fetch(CacheSet* cs, int kind, int32_t block, int32_t ownerTag);

// A new block of a kind: from the kind's free list when it has one, else the
// block after the last. Returns its zeroed, pinned data and stores its number
// in *blockOut. A block after the kind's data files gets its file at once
// (the zeroed block is written), so that no block is handed out that the
// files cannot hold. Codes: 20501, 20502, 20101 (null blockOut), 20102 free
// list or allocation record damaged (a link to the block itself included),
// 180013 the kind's size limit is reached (limits on), 20003 the file set
// has no room for the file the block needs, 20109, driver codes; nothing
// is handed out or changed on failure.
void* cache_allocate(CacheSet* cs, int kind, int32_t ownerTag, int32_t* blockOut);

enum CacheRelease
{
    CACHE_UNPIN = 0,  // one pin less; contents unchanged
    CACHE_WRITE = 1,  // the caller changed it: mark dirty (write at once without write-back), one pin less
    CACHE_FREE = 2,   // give the block back to the kind's free list
};
// Codes: 20501, 20101 null data, 20104 not a cache buffer, 20110 buffer
// without cache, 20108 buffer of another cache set, 20106 unpin of an
// unpinned buffer, 20105 write of a buffer not pinned exactly once, 20107
// free of a buffer not pinned exactly once, 20111 unknown request, driver
// codes (the pin is given up all the same; the buffer stays dirty).
int cache_release(CacheSet* cs, void* data, int request);
// cache_release's code for a free refused because the buffer is not pinned
// exactly once: the block is not freed and the caller's pin is still held.
constexpr int kCacheFreeNotPinnedOnce = 20107;
// Frees a block the caller took and nothing names yet (a creation that
// failed, also after the block's own write failed), keeping the last error
// code; a block that cannot be fetched stays taken.
void cache_give_back(CacheSet* cs, int kind, int32_t block, int32_t ownerTag);
// Frees the block of data, a buffer the caller holds pinned, as
// cache_release's CACHE_FREE does. A free the cache refuses because another
// holder has the block pinned too (kCacheFreeNotPinnedOnce) leaves the block
// taken, and the caller's pin is given back: a caller done with the block
// holds no pin on it afterwards either way. 0, or -1 with the code of the
// free (a free whose write failed has freed the block all the same).
int cache_free_pinned(CacheSet* cs, void* data);
// Fetches block `block` of a kind (with ownerTag) and frees it with
// cache_free_pinned, for a caller that gives up a structure the block
// belongs to. 0, or -1 with the code of the fetch or of the free.
int cache_free_block(CacheSet* cs, int kind, int32_t block, int32_t ownerTag);

// Whether data, a buffer cache_fetch handed out for block `block` of `kind`
// whose pin has since been given back, still holds that block: it was not
// evicted, dropped or set up for another block in the meantime. Reads only
// the buffer's header. The answer holds only while the caller keeps the
// block-store lock (LockId::BlockStore), which it then keeps for as long as
// it reads the data without a pin. data must come from this cache set.
bool cache_still_holds(const CacheSet* cs, const void* data, int kind, int32_t block);

// Whether the cache of `kind` holds block `block` now (a fetch of it would
// not read the file).
bool cache_holds_block(CacheSet* cs, int kind, int32_t block);

// Writes every dirty buffer of one kind (only those with ownerTag when it is
// not 0), then the kind's allocation record when it changed. With drop, the
// flushed buffers that are not pinned leave the cache (to its spare list).
int cache_flush(CacheSet* cs, int kind, int32_t ownerTag, bool drop);

// Flush of all kinds: IDB, ODB, BDB, PDB and MDB, with their allocation
// records. With sync, the file set's sync flag is set for the duration (and
// restored afterwards). With includeSdb the SDB cache (workspace header,
// counters, catalogue) and its allocation record are written too, after the
// other kinds, so that a synchronised workspace never holds index blocks its
// catalogue does not describe.
int cache_flush_all(CacheSet* cs, bool sync, bool includeSdb = false);
} // namespace qdx
