// Duplicate-key row-id stores: where a B-tree that keeps duplicates puts the
// row ids of a key that do not fit inline in its leaf entry (the key's
// "overflow list").
//
// Two forms, chosen per index by the overflow store selector:
//   DUPSTORE_CHAIN (0): small lists in segments, large lists in chains of
//                       blocks of kind BDB (ids ordered within each block only);
//   DUPSTORE_TREE  (1): small lists in segments, large lists in a paged tree of
//                       row ids whose pages are data blocks of the segment store
//                       (ids in row-id order throughout).
// Both keep a small list ascending in one segment of the store's segment store
// (slots of blocks of kind ODB) and move it to the large form once it would
// nearly fill a block. Every block is fetched through the workspace's cache set
// with the index number as owner tag.
//
// The overflow reference of a key (8 bytes in its leaf entry, little-endian):
//   int32 block; uint16 segment position (from 1); uint16 segment length.
// All zero: no list. Block non-zero with both 16-bit fields 0: a large list
// whose first tree page / chain block is `block`. Anything else: a segment.
// The list functions take a pointer to those 8 bytes and update them in place.
//
// Row ids are `width` bytes: a (width - secondary)-byte unsigned little-endian
// main part followed by a `secondary`-byte unsigned little-endian part; they
// are ordered by the main part, then the secondary part.
//
// `n` is always the number of ids the caller believes the list holds (the
// key's count minus its inline count). It is checked against the list before
// anything is read, like every length and reference read from a block: a
// damaged list fails with an error code and never reads outside a buffer.
//
// All int functions return 0 (or 1 where stated) on success and -1 after
// recording an error code (error.h). Codes: 22001 invalid argument, 22002 bad
// segment store magic, 22003 a block in the wrong state, 22004 a bad segment
// or free-run tag, 22005 an invalid reference (also a damaged chain or an n
// that does not fit the list), 22006 bad data-block magic, 22007 overrun of a
// written segment (also of a new one: its free run is followed by a slot that
// starts no run), 22008 a resize beyond a block, 22101 remove of an id absent
// from a segment, 150012 remove of an id absent from a chain, 150018 walk
// stopped by the stop flag, 1 no memory, plus the cache's codes and, for large
// row-id trees, the paged tree's (10201 a damaged page, 10203 remove of an
// absent id).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ptree.h"

namespace qdx
{
struct CacheSet;
struct RowList;

enum DupStoreSelector
{
    DUPSTORE_CHAIN = 0,  // row-id-chain store
    DUPSTORE_TREE = 1,   // row-id-tree store
};

constexpr int DUPSTORE_REF_SIZE = 8;

struct OverflowRef
{
    int32_t block = 0;
    uint16_t pos = 0;
    uint16_t len = 0;
};
OverflowRef ovref_read(const void* bytes);
void ovref_write(void* bytes, const OverflowRef& ref);
inline bool ovref_is_empty(const OverflowRef& r) { return r.block == 0 && r.pos == 0 && r.len == 0; }
inline bool ovref_is_large(const OverflowRef& r) { return r.block != 0 && r.pos == 0 && r.len == 0; }
inline bool ovref_is_segment(const OverflowRef& r) { return !ovref_is_empty(r) && !ovref_is_large(r); }

struct DupStore;  // an open store

// Creates a store for a B-tree: selector 0 or 1, row-id width (1 to 255),
// secondary width (0 to width - 1), the index number (owner tag of the
// store's blocks) and the chunk parameter E (the index definition's overflow
// parameter, 1 or more). The chain store takes its blocks-at-once count from
// KVT_ORL_CBLK_CNT. Returns the store's header block number (its address, kept
// in the index definition), or 0 on failure.
int32_t dupstore_create(CacheSet* cs, int selector, int width, int secondary, int32_t indexNumber, int chunk);

// Opens the store at `address`. The chunk size is read from the store's own
// header, so `chunk` is only checked for being 1 or more. nullptr on failure.
DupStore* dupstore_open(CacheSet* cs, int selector, int width, int secondary, int32_t indexNumber,
                        int32_t address, int chunk);
// Frees the handle (nothing is written). Null is ignored.
void dupstore_close(DupStore* store);

// Frees every block of the store, its header included. The handle is still to
// be closed and must not be used for anything else.
int dupstore_drop(DupStore* store);
// Forgets what the handle keeps of the contents of its blocks: for a caller
// that changed the store's blocks through the cache directly.
void dupstore_forget_blocks(DupStore* store);
// Empties the store (every list is gone) and keeps its header block.
int dupstore_clear(DupStore* store);

int dupstore_selector(const DupStore* store);
int dupstore_width(const DupStore* store);
int dupstore_chunk(const DupStore* store);           // row ids per slot, E
int dupstore_slots_per_block(const DupStore* store);
int32_t dupstore_address(const DupStore* store);

// Adds id to the list (ref updated in place). 1 when the id is already there
// (nothing changed), 0 when added, -1 on failure. *placed (when given) tells
// after a failure whether the id is in the list all the same: a block that
// could not be written back keeps the change in memory, and the list then
// holds n + 1 ids.
int dupstore_add(DupStore* store, uint8_t* ref, int32_t n, const void* id, bool* placed = nullptr);
// Removes id (22101 absent from a segment or an empty list, 150012 absent
// from a chain, 10203 absent from a large row-id tree). *gone (when given)
// tells whether the id left the list, also after a failure: a block that
// could not be written back keeps the change in memory, and the list then
// holds n - 1 ids.
int dupstore_remove(DupStore* store, uint8_t* ref, int32_t n, const void* id, bool* gone = nullptr);
// Removes several ids (m of them, any order) from one list: ids that lie in
// one block or segment leave it with one move of the ids after them. An id
// that is not there is skipped (gone[j] = 0); gone[j] = 1 for each id
// removed and *removed counts them, also when a failure stops the call
// part-way. The list ends as the same ids removed one by one leave it.
// 0, or -1 on failure.
int dupstore_remove_many(DupStore* store, uint8_t* ref, int32_t n, const void* const* ids, int m,
                         int32_t* removed, uint8_t* gone);
// Where an id of a list stands: block 0 and its index in a segment list, or
// the chain block that holds it and its index there.
struct DupPlace
{
    int32_t block = 0;
    int32_t pos = 0;
};
// Replaces m ids of one main part (olds, ascending, 1 to 64 of them) by m
// other ids of that main part (news, ascending) where they stand, without
// moving any other id: 1 when done, 0 when the list is left unchanged because
// an old id is absent, an id sits next to another of that main part that is
// not among olds (the new ids could not keep the order there), or the list is
// a large row-id tree. With news null only whether every old id is in the
// list is told (1 / 0; a row-id tree gives 0), and places (when given)
// receive where each old id stands. With placed, the old ids are taken at
// those places instead of being looked for (each checked there first: 0
// when one is not). -1 on failure. *rewritten (when given) tells whether
// the new ids are in the list, also after a failure: a block that could not
// be written back keeps the change in memory.
int dupstore_rewrite(DupStore* store, uint8_t* ref, int32_t n, const void* const* olds, const void* const* news,
                     int m, DupPlace* places = nullptr, bool placed = false, bool* rewritten = nullptr);
// Replaces the mo ids of one main part that stand at places (one after the
// other in one segment or chain block, as a look-up found them; each is
// checked there) by mn ids of that main part (ascending), moving the ids
// after them once: 1 done, 0 when the list is left unchanged (a place does
// not hold, the ids are not the whole run of their main part there, the
// block or segment has no room for the change, the segment would have to
// grow or become a large list, a row-id tree). The list then holds
// n - mo + mn ids; *replaced (null: not wanted) tells so also when writing
// the block back failed afterwards. -1 on failure.
int dupstore_replace_run(DupStore* store, uint8_t* ref, int32_t n, const void* const* olds, int mo,
                         const void* const* news, int mn, const DupPlace* places, bool* replaced = nullptr);
// Removes one id and copies it to out (width bytes): the smallest one of a
// segment or a row-id tree, the first id of the first non-empty chain block.
// n must be 1 or more. *taken (when given) tells whether the id left the
// list, also when writing its block back failed afterwards: out then holds
// it, and the caller must keep it, or another row's id is lost.
int dupstore_take_first(DupStore* store, uint8_t* ref, int32_t n, void* out, bool* taken = nullptr);
// Gives up the list (whatever it still holds) and zeroes the reference.
int dupstore_release(DupStore* store, uint8_t* ref);
// Appends every id of the list to `out` (a row-id list of the store's width,
// no payload), in iteration order, stopping after n ids. stop may be null; a
// set stop flag ends the walk with 150018.
int dupstore_collect(DupStore* store, const uint8_t* ref, int32_t n, RowList* out,
                     const std::atomic<int>* stop);
// Copies the ids of the list, at most n, in iteration order into out (room
// for n x width bytes); for widths a row-id list does not take. Returns the
// number copied, or -1.
int32_t dupstore_collect_raw(DupStore* store, const uint8_t* ref, int32_t n, uint8_t* out,
                             const std::atomic<int>* stop);
// The number of ids the list really holds (at most n are looked for: a count
// above n is reported as a damaged list, 22005). -1 on failure.
int32_t dupstore_count(DupStore* store, const uint8_t* ref, int32_t n);

// Iteration over one list. Segment lists are copied at open, chain lists are
// collected at open, row-id trees are walked with a cursor. The iterator does
// not see later changes of the list; reopen it after a change.
struct DupIter
{
    DupStore* store = nullptr;
    const std::atomic<int>* stop = nullptr;
    int mode = 0;               // 0 closed, 1 buffered ids, 2 tree cursor
    int32_t n = 0;              // ids in the list
    int32_t current = -1;       // index of the id the tree cursor stands on
    uint8_t* ids = nullptr;     // buffered ids (mode 1), n x width bytes
    uint8_t* entry = nullptr;   // scratch for a tree cursor entry (mode 2)
    TreeCursor cursor;          // mode 2
    int32_t root = 0;           // mode 2
};
// Opens an iterator over the list; backward positions the tree cursor at the
// last id instead of the first (the usual first fetch of each direction is
// then cheap). 0 / -1.
int dupstore_iter_open(DupStore* store, DupIter* it, const uint8_t* ref, int32_t n, int backward,
                       const std::atomic<int>* stop);
// Copies id i (0 to n - 1, in iteration order) to out: 1, or 0 when i is
// outside the list, -1 on failure. Stepping i by one in either direction costs
// one cursor step; other moves restart from the nearer end.
int dupstore_iter_fetch(DupIter* it, int32_t i, void* out);
// The number of ids the iterator delivers.
int32_t dupstore_iter_count(const DupIter* it);
void dupstore_iter_close(DupIter* it);

// Diagnostic descriptions: the store (segment store, and for the row-id-tree
// store its parameters), and one key's list (returns -1 for n = 0).
void dupstore_describe(DupStore* store, FILE* out);
int dupstore_describe_list(DupStore* store, const uint8_t* ref, int32_t n, FILE* out);
} // namespace qdx
