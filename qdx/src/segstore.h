// Segment store: a pool of fixed-size slots in data blocks of one block kind.
// A segment is a run of consecutive slots of one block; the row-id stores keep
// each small overflow list in one segment.
//
// Header block, 96 bytes at offset 0 (little-endian):
//   0 uint16 magic 0x2222        2 uint16 slot size (data bytes + 1 tag byte)
//   4 uint16 slots per block     6 uint16 highest size class
//   8 int32 data-block list     12 int32 data-block count
//  16 int32 free-block list     20 int32 free-block count
//  24 free table: 9 x {int32 block, uint16 position, uint16 length}
// Data block:
//   0 uint16 magic 0x4321   2 uint8 state 'u' / 'f'   3 reserved
//   4 int32 next block of the data-block list or of the free-block list
//   8 slots; slot i (from 1) at 8 + (i - 1) x slot size, each starting with a
//     tag byte: 'u' first slot of a used segment, 'f' first slot of a free run
//     (whose data begin with the link {block, position, length} to the next
//     free run of its size class).
// The slots of a data block are always partitioned into runs (segments and
// free runs); adjacent free runs are never merged. A data block on the
// data-block list is in use ('u'); one on the free-block list ('f') is free.
// Blocks handed out whole (segstore_new_block, the pages of a row-id tree) are
// on the data-block list too, and leave it when freed.
#pragma once

#include <cstdint>
#include <cstdio>

#include "dupstore.h"

namespace qdx
{
constexpr int SEG_HEADER_SIZE = 96;
constexpr int SEG_BLOCK_HEADER = 8;
constexpr int SEG_CLASSES = 9;
constexpr int SEG_MIN_DATA_BYTES = 8;  // a free run's link must fit in one slot

struct SegStore
{
    CacheSet* cs = nullptr;
    int kind = 0;
    int32_t owner = 0;       // owner tag of the store's blocks
    int32_t header = 0;      // header block
    int blockSize = 0;
    int slotSize = 0;
    int slotsPerBlock = 0;
    int highClass = 0;
    int32_t dataHead = 0;
    int32_t dataCount = 0;
    int32_t freeHead = 0;
    int32_t freeCount = 0;
    OverflowRef freeTable[SEG_CLASSES];
};

// Size class of a run of n slots: the smallest i with 2^i >= n, at most 8.
int seg_class(int n);

// Creates a store (one data block is added at once); returns its header block
// or 0. The header block is allocated with createTag, later blocks with the
// owner tag given to segstore_open. 22001: data bytes below 8 (see
// SEG_MIN_DATA_BYTES), a slot that does not fit a block, a kind outside 0-5.
int32_t segstore_create(CacheSet* cs, int32_t createTag, int kind, int dataBytes);
// Reads and checks the header: 22002 bad magic or inconsistent sizes.
int segstore_open(SegStore* s, CacheSet* cs, int32_t owner, int kind, int32_t header);

// A new segment of len slots: its reference and a pointer to its data
// (len x slot size - 1 bytes) in its pinned block. The segment must then be
// given to segstore_release with changed = true. On failure nothing changed;
// 22007 when the run it would take whole is followed by a slot (in its block)
// that starts no run, as segstore_release would refuse the new segment.
int segstore_allocate(SegStore* s, int len, OverflowRef* out, uint8_t** data);
// The data of a used segment, its block pinned. 22005 invalid reference,
// 22006 bad block magic, 22003 block not in use, 22004 tag not 'u'.
int segstore_load(SegStore* s, const OverflowRef& ref, uint8_t** data);
// Unpins the segment's block; after a change writes it, first checking that
// the slot after the segment (when in the block) starts a run (22007). A
// block refused so is given back with the change in it but not marked for
// writing: callers check with segstore_check_change before they change it.
int segstore_release(SegStore* s, const OverflowRef& ref, uint8_t* data, bool changed);
// The check segstore_release makes before it writes a changed segment, on
// the loaded segment as it stands: 0, or -1 with 22007 when the slot after
// it (when in the block) starts no run. Nothing is pinned or released.
int segstore_check_change(SegStore* s, const OverflowRef& ref, const uint8_t* data);
// Moves the segment to a new one `added` slots longer (22008 when that passes
// the slots per block), copying its data; the reference is replaced.
int segstore_resize(SegStore* s, OverflowRef* ref, int added);
// Gives a used segment back as a free run of its size class. On failure
// nothing changed; once the run is free the call succeeds (a write-at-once
// that fails leaves its blocks dirty in the cache for a later write).
int segstore_free(SegStore* s, const OverflowRef& ref);

// A whole data block (state 'u', on the data-block list) whose 8-byte header is
// kept and whose rest the caller owns: pinned data, number in *blockOut. On
// failure nothing changed.
uint8_t* segstore_new_block(SegStore* s, int32_t* blockOut);
// A data block of the store, pinned, after checking its magic and state 'u'.
uint8_t* segstore_fetch_block(SegStore* s, int32_t block);
// Frees a pinned whole data block: off the data-block list, state 'f', onto
// the free-block list. Gives up the pin (also on failure). On failure nothing
// changed (20105 when the block before it on the list is pinned elsewhere);
// once the block is free the call succeeds (a write-at-once that fails
// leaves its blocks dirty in the cache for a later write).
int segstore_free_block(SegStore* s, int32_t block, uint8_t* data);

// Frees every data block and the header block. Both block lists are walked
// first and must hold exactly the counts of the header, each block in its
// list's state; otherwise nothing is freed (22005 for a list that does not
// end at its count or a loop; 22006 / 22003 for a block of another kind or
// state, which is also what a block on both lists meets). A block that
// cannot be fetched or freed stops the frees part-way: the header, kept,
// then names just the blocks not freed, with an empty free table. Once the
// header is freed the call succeeds (a write-at-once that fails leaves it
// dirty in the cache for a later write).
int segstore_drop(SegStore* s);
// Frees every data block, empties the lists and the free table and adds one
// fresh data block; a damaged list frees nothing, and a failure part-way
// leaves the header naming what is left, as for drop. When no block can be
// had for the new data block the store is left with none, and its next
// allocation adds one.
int segstore_clear(SegStore* s);
void segstore_describe(const SegStore* s, FILE* out);

// Little-endian field access shared by the stores.
inline uint16_t seg_rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void seg_wr16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline int32_t seg_rd32(const uint8_t* p)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8
                                | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
inline void seg_wr32(uint8_t* p, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

// Brent's cycle detection for walks along single-linked block lists read from
// files: feed every block visited; true once a block repeats.
struct LoopGuard
{
    int32_t saved = 0;
    int64_t power = 1;
    int64_t steps = 0;
    bool seen(int32_t block)
    {
        if (block == saved) return true;
        if (++steps == power) {
            saved = block;
            power *= 2;
            steps = 0;
        }
        return false;
    }
};
} // namespace qdx
