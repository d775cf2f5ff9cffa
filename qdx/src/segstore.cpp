#include "segstore.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache.h"
#include "error.h"
#include "tuning.h"

namespace qdx
{
namespace
{
constexpr int kBadArgument = 22001;
constexpr int kBadStoreMagic = 22002;
constexpr int kBadState = 22003;
constexpr int kBadTag = 22004;
constexpr int kBadReference = 22005;
constexpr int kBadBlockMagic = 22006;
constexpr int kOverrun = 22007;
constexpr int kResizeTooLarge = 22008;
constexpr int kOutOfMemory = 1;
// The cache's refusal to write a block pinned more than once (the pin stays).
constexpr int kWriteNotPinnedOnce = 20105;

constexpr uint16_t kStoreMagic = 0x2222;
constexpr uint16_t kBlockMagic = 0x4321;
constexpr uint8_t kUsed = 'u';
constexpr uint8_t kFree = 'f';

// Header field offsets.
constexpr int hMagic = 0;
constexpr int hSlotSize = 2;
constexpr int hSlotsPerBlock = 4;
constexpr int hHighClass = 6;
constexpr int hDataHead = 8;
constexpr int hDataCount = 12;
constexpr int hFreeHead = 16;
constexpr int hFreeCount = 20;
constexpr int hFreeTable = 24;

// Data block field offsets.
constexpr int bMagic = 0;
constexpr int bState = 2;
constexpr int bNext = 4;

int fail(int code)
{
    set_error(code);
    return -1;
}

OverflowRef readLink(const uint8_t* p)
{
    OverflowRef r;
    r.block = seg_rd32(p);
    r.pos = seg_rd16(p + 4);
    r.len = seg_rd16(p + 6);
    return r;
}

void writeLink(uint8_t* p, const OverflowRef& r)
{
    seg_wr32(p, r.block);
    seg_wr16(p + 4, r.pos);
    seg_wr16(p + 6, r.len);
}

void encodeHeader(const SegStore* s, uint8_t* h)
{
    std::memset(h, 0, SEG_HEADER_SIZE);
    seg_wr16(h + hMagic, kStoreMagic);
    seg_wr16(h + hSlotSize, static_cast<uint16_t>(s->slotSize));
    seg_wr16(h + hSlotsPerBlock, static_cast<uint16_t>(s->slotsPerBlock));
    seg_wr16(h + hHighClass, static_cast<uint16_t>(s->highClass));
    seg_wr32(h + hDataHead, s->dataHead);
    seg_wr32(h + hDataCount, s->dataCount);
    seg_wr32(h + hFreeHead, s->freeHead);
    seg_wr32(h + hFreeCount, s->freeCount);
    for (int i = 0; i < SEG_CLASSES; ++i) writeLink(h + hFreeTable + 8 * i, s->freeTable[i]);
}

// The header block, pinned, for a change that must not fail once it marked
// a block: its fetch (which may have to write a block out to make room, and
// fail) comes before the first change, and putHeader cannot fail after it
// but for a write-at-once that leaves the block dirty in the cache.
uint8_t* pinHeader(SegStore* s)
{
    return static_cast<uint8_t*>(cache_fetch(s->cs, s->kind, s->header, s->owner));
}

int putHeader(SegStore* s, uint8_t* h)
{
    encodeHeader(s, h);
    return cache_release(s->cs, h, CACHE_WRITE);
}

// Writes the header after a change that failed part-way, so that it names
// what the store has left, and fails with the change's error code.
int putHeaderAfterFailure(SegStore* s, uint8_t* h)
{
    {
        const KeepCode keep;
        putHeader(s, h);
    }
    return -1;
}

uint8_t* slotAt(uint8_t* block, const SegStore* s, int pos)
{
    return block + SEG_BLOCK_HEADER + static_cast<size_t>(pos - 1) * static_cast<size_t>(s->slotSize);
}

// Whether a slot's tag starts a run (used or free): the slot after a segment
// in its block must, or the segment is not written back (22007).
bool startsRun(uint8_t tag) { return tag == kUsed || tag == kFree; }

// A reference read from a block or a leaf entry must name a run inside one
// block of the store before anything is fetched for it.
bool refValid(const SegStore* s, const OverflowRef& r)
{
    return r.block > 0 && r.pos >= 1 && r.len >= 1 && r.pos <= s->slotsPerBlock && r.len <= s->slotsPerBlock
           && static_cast<int>(r.pos) + static_cast<int>(r.len) - 1 <= s->slotsPerBlock;
}

// Fetches a data block and checks its magic and state (0 = any).
uint8_t* fetchData(SegStore* s, int32_t block, uint8_t state)
{
    if (block <= 0) {
        set_error(kBadReference);
        return nullptr;
    }
    auto* b = static_cast<uint8_t*>(cache_fetch(s->cs, s->kind, block, s->owner));
    if (b == nullptr) return nullptr;
    if (seg_rd16(b + bMagic) != kBlockMagic) {
        cache_release(s->cs, b, CACHE_UNPIN);
        set_error(kBadBlockMagic);
        return nullptr;
    }
    if (state != 0 && b[bState] != state) {
        cache_release(s->cs, b, CACHE_UNPIN);
        set_error(kBadState);
        return nullptr;
    }
    return b;
}

// Takes a block for the store, pinned, changing nothing yet: the head of the
// free-block list or a new block of the store's kind (*fresh).
uint8_t* takeBlock(SegStore* s, int32_t* blockOut, bool* fresh)
{
    *fresh = s->freeHead == 0;
    if (!*fresh) {
        *blockOut = s->freeHead;
        return fetchData(s, s->freeHead, kFree);
    }
    return static_cast<uint8_t*>(cache_allocate(s->cs, s->kind, s->owner, blockOut));
}

// Gives back a block takeBlock handed out, when the header could not be had:
// a new block goes back to the kind's free list. The caller's error code is
// kept.
void returnBlock(SegStore* s, uint8_t* b, bool fresh)
{
    const KeepCode keep;
    cache_release(s->cs, b, fresh ? CACHE_FREE : CACHE_UNPIN);
}

// Makes a block from takeBlock a data block in use at the head of the
// data-block list. The header is not written here.
void markBlockInUse(SegStore* s, uint8_t* b, int32_t block, bool fresh)
{
    if (fresh) {
        seg_wr16(b + bMagic, kBlockMagic);
    } else {
        s->freeHead = seg_rd32(b + bNext);
        if (s->freeCount > 0) --s->freeCount;
    }
    b[bState] = kUsed;
    b[3] = 0;
    seg_wr32(b + bNext, s->dataHead);
    s->dataHead = block;
    ++s->dataCount;
}

// Makes the run {block, pos, len} of a pinned data block a free run at the
// head of its class.
void pushFreeRun(SegStore* s, uint8_t* b, int32_t block, int pos, int len)
{
    const int c = seg_class(len);
    uint8_t* slot = slotAt(b, s, pos);
    slot[0] = kFree;
    writeLink(slot + 1, s->freeTable[c]);
    s->freeTable[c] = OverflowRef{block, static_cast<uint16_t>(pos), static_cast<uint16_t>(len)};
}

// Makes a block from takeBlock a data block in use whose whole slot range is
// one free run of the highest class, and gives up its pin. The block is the
// store's from here on: a write-at-once that fails leaves it dirty in the
// cache for a later write. The header is not written here.
void putDataBlock(SegStore* s, uint8_t* b, int32_t block, bool fresh)
{
    markBlockInUse(s, b, block, fresh);
    pushFreeRun(s, b, block, 1, s->slotsPerBlock);
    cache_release(s->cs, b, CACHE_WRITE);
}

// Adds a data block whose whole slot range is one free run of the highest
// class. The block and the header are both pinned before the first change:
// once the block is marked in use at the head of the data-block list, the
// header must say so, or a block taken from the free-block list would stay
// named as that list's head.
int addDataBlock(SegStore* s)
{
    int32_t block = 0;
    bool fresh = false;
    uint8_t* b = takeBlock(s, &block, &fresh);
    if (b == nullptr) return -1;
    uint8_t* h = pinHeader(s);
    if (h == nullptr) {
        returnBlock(s, b, fresh);
        return -1;
    }
    putDataBlock(s, b, block, fresh);
    putHeader(s, h);
    return 0;
}

// Walks a list of data blocks linked through offset 4 and appends its blocks
// to out. Every data block of every segment store carries the same magic, so
// a damaged link could lead the walk into another store's list: the list
// must hold exactly the count its header gives (else 22005), each block in
// the list's state ('u' on the data-block list, 'f' on the free-block list;
// else 22003).
int walkList(SegStore* s, int32_t head, int32_t count, uint8_t state, std::vector<int32_t>& out)
{
    LoopGuard guard;
    int32_t block = head;
    for (int32_t i = 0; i < count; ++i) {
        if (block == 0 || guard.seen(block)) return fail(kBadReference);
        uint8_t* b = fetchData(s, block, state);
        if (b == nullptr) return -1;
        const int32_t next = seg_rd32(b + bNext);
        cache_release(s->cs, b, CACHE_UNPIN);
        out.push_back(block);
        block = next;
    }
    return block == 0 ? 0 : fail(kBadReference);
}

// Frees every data block of both lists in the block store and empties them
// in the handle (the header is the caller's to write). Both lists are walked
// and checked first: a damaged list frees nothing. A write-at-once that
// fails leaves the block freed all the same (the cache writes it later): the
// frees go on past it, and the first failure is returned. A block that
// cannot be fetched, or that the cache refuses to free, stops the frees
// part-way: the handle's lists then keep just the blocks not freed, which
// are the rest of the data-block list, or of the free-block list, from that
// block on (both are freed in list order), and its free table is emptied, as
// its runs may lie in freed blocks.
int freeAllDataBlocks(SegStore* s)
{
    std::vector<int32_t> blocks;
    if (walkList(s, s->dataHead, s->dataCount, kUsed, blocks) != 0) return -1;
    if (walkList(s, s->freeHead, s->freeCount, kFree, blocks) != 0) return -1;
    // No block can be on both lists: each walk checks its list's state byte.
    // The blocks are freed in list order, so the block store's free list
    // takes them in the order they were freed before.
    size_t freed = 0;
    FirstFailure first;
    while (freed < blocks.size()) {
        void* b = cache_fetch(s->cs, s->kind, blocks[freed], s->owner);
        if (b == nullptr) {
            first.note(-1);
            break;
        }
        if (cache_free_pinned(s->cs, b) != 0) {
            first.note(-1);
            // A block pinned elsewhere too is refused and stays the store's.
            if (last_error() == kCacheFreeNotPinnedOnce) break;
        }
        ++freed;
    }
    const int rc = first.result();
    if (freed == 0) return rc;
    for (auto& e : s->freeTable) e = OverflowRef{};
    const size_t onDataList = static_cast<size_t>(s->dataCount);
    if (freed < onDataList) {
        s->dataHead = blocks[freed];
        s->dataCount = static_cast<int32_t>(onDataList - freed);
        return rc;
    }
    s->dataHead = 0;
    s->dataCount = 0;
    s->freeHead = freed < blocks.size() ? blocks[freed] : 0;
    s->freeCount = static_cast<int32_t>(blocks.size() - freed);
    return rc;
}
} // namespace

int seg_class(int n)
{
    int i = 0;
    while (i < SEG_CLASSES - 1 && (1 << i) < n) ++i;
    return i;
}

int32_t segstore_create(CacheSet* cs, int32_t createTag, int kind, int dataBytes)
{
    if (cs == nullptr || kind < 0 || kind >= BLOCK_KIND_COUNT || dataBytes < SEG_MIN_DATA_BYTES
        || dataBytes > 65534) {
        set_error(kBadArgument);
        return 0;
    }
    SegStore s;
    s.cs = cs;
    s.kind = kind;
    s.owner = createTag;
    s.blockSize = cache_block_size(cs);
    s.slotSize = dataBytes + 1;
    s.slotsPerBlock = (s.blockSize - SEG_BLOCK_HEADER) / s.slotSize;
    if (s.slotsPerBlock < 1 || s.slotsPerBlock > 65535) {
        set_error(kBadArgument);
        return 0;
    }
    s.highClass = seg_class(s.slotsPerBlock);
    auto* h = static_cast<uint8_t*>(cache_allocate(cs, kind, createTag, &s.header));
    if (h == nullptr) return 0;
    encodeHeader(&s, h);
    if (cache_release(cs, h, CACHE_WRITE) != 0 || addDataBlock(&s) != 0) {
        // No store: its header block goes back to the kind's free list, so
        // that no block stays taken that nothing names. The code is the
        // creation's.
        cache_give_back(cs, kind, s.header, createTag);
        return 0;
    }
    return s.header;
}

int segstore_open(SegStore* s, CacheSet* cs, int32_t owner, int kind, int32_t header)
{
    if (s == nullptr || cs == nullptr || kind < 0 || kind >= BLOCK_KIND_COUNT || header <= 0)
        return fail(kBadArgument);
    *s = SegStore{};
    s->cs = cs;
    s->kind = kind;
    s->owner = owner;
    s->header = header;
    s->blockSize = cache_block_size(cs);
    auto* h = static_cast<uint8_t*>(cache_fetch(cs, kind, header, owner));
    if (h == nullptr) return -1;
    const uint16_t magic = seg_rd16(h + hMagic);
    s->slotSize = seg_rd16(h + hSlotSize);
    s->slotsPerBlock = seg_rd16(h + hSlotsPerBlock);
    s->highClass = seg_rd16(h + hHighClass);
    s->dataHead = seg_rd32(h + hDataHead);
    s->dataCount = seg_rd32(h + hDataCount);
    s->freeHead = seg_rd32(h + hFreeHead);
    s->freeCount = seg_rd32(h + hFreeCount);
    for (int i = 0; i < SEG_CLASSES; ++i) s->freeTable[i] = readLink(h + hFreeTable + 8 * i);
    cache_release(cs, h, CACHE_UNPIN);
    // The sizes must be those a creation on this block size gives, or slots
    // would be placed outside the blocks.
    const bool sizesOk = s->slotSize >= SEG_MIN_DATA_BYTES + 1
                         && s->slotsPerBlock == (s->blockSize - SEG_BLOCK_HEADER) / s->slotSize
                         && s->slotsPerBlock >= 1 && s->highClass == seg_class(s->slotsPerBlock);
    if (magic != kStoreMagic || !sizesOk || s->dataHead < 0 || s->freeHead < 0 || s->dataCount < 0
        || s->freeCount < 0)
        return fail(kBadStoreMagic);
    return 0;
}

int segstore_allocate(SegStore* s, int len, OverflowRef* out, uint8_t** data)
{
    if (s == nullptr || out == nullptr || data == nullptr || len < 1 || len > s->slotsPerBlock)
        return fail(kBadArgument);
    int chosen = -1;
    for (int c = seg_class(len); c <= s->highClass; ++c) {
        if (s->freeTable[c].block != 0 && s->freeTable[c].len >= len) {
            chosen = c;
            break;
        }
    }
    if (chosen < 0) {
        if (addDataBlock(s) != 0) return -1;
        chosen = s->highClass;
    }
    const OverflowRef head = s->freeTable[chosen];
    if (!refValid(s, head) || head.len < len) return fail(kBadReference);
    // Both blocks are pinned before the run is taken: a failure after that
    // would leave the header's free table naming a run in use, which the
    // next handle of the store would hand out again.
    uint8_t* h = pinHeader(s);
    if (h == nullptr) return -1;
    uint8_t* b = fetchData(s, head.block, kUsed);
    if (b == nullptr) {
        const int code = last_error();
        cache_release(s->cs, h, CACHE_UNPIN);
        return fail(code);
    }
    uint8_t* slot = slotAt(b, s, head.pos);
    // A run taken whole keeps the slot after it, which must start a run, or
    // segstore_release would refuse to write the new segment back (22007):
    // the run is not taken then, rather than taken in the header while its
    // block is never written.
    const bool whole = head.len == len && head.pos + len <= s->slotsPerBlock;
    const uint8_t after = whole ? slotAt(b, s, head.pos + len)[0] : kFree;
    if (slot[0] != kFree || !startsRun(after)) {
        cache_release(s->cs, b, CACHE_UNPIN);
        cache_release(s->cs, h, CACHE_UNPIN);
        return fail(slot[0] != kFree ? kBadTag : kOverrun);
    }
    s->freeTable[chosen] = readLink(slot + 1);
    slot[0] = kUsed;
    if (head.len > len) pushFreeRun(s, b, head.block, head.pos + len, head.len - len);
    // As in segstore_free, a write-at-once that fails leaves the header dirty.
    putHeader(s, h);
    *out = OverflowRef{head.block, head.pos, static_cast<uint16_t>(len)};
    *data = slot + 1;
    return 0;
}

int segstore_load(SegStore* s, const OverflowRef& ref, uint8_t** data)
{
    if (s == nullptr || data == nullptr) return fail(kBadArgument);
    if (!refValid(s, ref)) return fail(kBadReference);
    uint8_t* b = fetchData(s, ref.block, kUsed);
    if (b == nullptr) return -1;
    uint8_t* slot = slotAt(b, s, ref.pos);
    if (slot[0] != kUsed) {
        cache_release(s->cs, b, CACHE_UNPIN);
        return fail(kBadTag);
    }
    *data = slot + 1;
    return 0;
}

int segstore_check_change(SegStore* s, const OverflowRef& ref, const uint8_t* data)
{
    if (s == nullptr || data == nullptr || !refValid(s, ref)) return fail(kBadArgument);
    const int after = ref.pos + ref.len;
    if (after <= s->slotsPerBlock) {
        const uint8_t tag = data[static_cast<size_t>(ref.len) * static_cast<size_t>(s->slotSize) - 1];
        if (!startsRun(tag)) return fail(kOverrun);
    }
    return 0;
}

int segstore_release(SegStore* s, const OverflowRef& ref, uint8_t* data, bool changed)
{
    if (s == nullptr || data == nullptr || !refValid(s, ref)) return fail(kBadArgument);
    uint8_t* b = data - 1 - SEG_BLOCK_HEADER - static_cast<size_t>(ref.pos - 1) * static_cast<size_t>(s->slotSize);
    if (!changed) return cache_release(s->cs, b, CACHE_UNPIN);
    if (segstore_check_change(s, ref, data) != 0) {
        cache_release(s->cs, b, CACHE_UNPIN);
        return -1;
    }
    return cache_release(s->cs, b, CACHE_WRITE);
}

int segstore_resize(SegStore* s, OverflowRef* ref, int added)
{
    if (s == nullptr || ref == nullptr || added < 1) return fail(kBadArgument);
    const int newLen = ref->len + added;
    if (newLen > s->slotsPerBlock) return fail(kResizeTooLarge);
    const size_t bytes = static_cast<size_t>(ref->len) * static_cast<size_t>(s->slotSize) - 1;
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes));
    if (copy == nullptr) return fail(kOutOfMemory);
    uint8_t* data = nullptr;
    if (segstore_load(s, *ref, &data) != 0) {
        std::free(copy);
        return -1;
    }
    std::memcpy(copy, data, bytes);
    segstore_release(s, *ref, data, false);
    OverflowRef fresh;
    if (segstore_allocate(s, newLen, &fresh, &data) != 0) {
        std::free(copy);
        return -1;
    }
    std::memcpy(data, copy, bytes);
    std::free(copy);
    // On a failure from here on the caller keeps the old segment, and the new
    // one is given back: no slot may stay taken that nothing names.
    if (segstore_release(s, fresh, data, true) != 0 || segstore_free(s, *ref) != 0) {
        const KeepCode keep;
        segstore_free(s, fresh);
        return -1;
    }
    *ref = fresh;
    return 0;
}

int segstore_free(SegStore* s, const OverflowRef& ref)
{
    if (s == nullptr) return fail(kBadArgument);
    if (!refValid(s, ref)) return fail(kBadReference);
    // Both blocks are pinned before the run is marked free: a failure after
    // the mark would leave the caller's reference naming a run the store
    // hands out again.
    uint8_t* h = pinHeader(s);
    if (h == nullptr) return -1;
    uint8_t* b = fetchData(s, ref.block, kUsed);
    if (b == nullptr) {
        const int code = last_error();
        cache_release(s->cs, h, CACHE_UNPIN);
        return fail(code);
    }
    if (slotAt(b, s, ref.pos)[0] != kUsed) {
        cache_release(s->cs, b, CACHE_UNPIN);
        cache_release(s->cs, h, CACHE_UNPIN);
        return fail(kBadTag);
    }
    pushFreeRun(s, b, ref.block, ref.pos, ref.len);
    // The run is free from here on, in the cache's blocks: a write-at-once
    // that fails leaves them dirty for a later write, and is not a failure
    // of the call.
    cache_release(s->cs, b, CACHE_WRITE);
    putHeader(s, h);
    return 0;
}

uint8_t* segstore_new_block(SegStore* s, int32_t* blockOut)
{
    if (s == nullptr || blockOut == nullptr) {
        set_error(kBadArgument);
        return nullptr;
    }
    // Both blocks pinned before the first change, as in addDataBlock.
    bool fresh = false;
    uint8_t* b = takeBlock(s, blockOut, &fresh);
    if (b == nullptr) return nullptr;
    uint8_t* h = pinHeader(s);
    if (h == nullptr) {
        returnBlock(s, b, fresh);
        return nullptr;
    }
    markBlockInUse(s, b, *blockOut, fresh);
    putHeader(s, h);
    return b;
}

uint8_t* segstore_fetch_block(SegStore* s, int32_t block)
{
    if (s == nullptr) {
        set_error(kBadArgument);
        return nullptr;
    }
    return fetchData(s, block, kUsed);
}

int segstore_free_block(SegStore* s, int32_t block, uint8_t* data)
{
    if (s == nullptr || data == nullptr || block <= 0) return fail(kBadArgument);
    // Every block the change touches (the header, and the block before this
    // one when it is not the data-block list's head) is pinned before the
    // first change, so that no fetch can fail half-way: a block marked free
    // while the header or its list still names it in use would make the next
    // walk of the lists fail. The caller may hold other blocks pinned, so the
    // pins may pass the cache's capacity.
    if (cache_allow_pins_past_capacity(s->cs, s->kind, true) != 0) {
        const KeepCode keep;
        cache_release(s->cs, data, CACHE_UNPIN);
        return -1;
    }
    const int32_t after = seg_rd32(data + bNext);
    uint8_t* h = pinHeader(s);
    uint8_t* prev = nullptr;
    bool ok = h != nullptr;
    if (ok && s->dataHead != block) {
        // The block before it on the data-block list, kept pinned.
        LoopGuard guard;
        int32_t at = s->dataHead;
        ok = false;
        while (at != 0) {
            if (guard.seen(at)) {
                set_error(kBadReference);
                break;
            }
            uint8_t* p = fetchData(s, at, 0);
            if (p == nullptr) break;
            const int32_t next = seg_rd32(p + bNext);
            if (next == block) {
                prev = p;
                ok = true;
                break;
            }
            cache_release(s->cs, p, CACHE_UNPIN);
            at = next;
        }
        if (at == 0) set_error(kBadReference);  // not on the list
    }
    if (ok && prev != nullptr) {
        // Unlinked first: a block pinned elsewhere too refuses the write
        // (and keeps the pin), and then the link goes back and nothing has
        // changed. A write-at-once that fails leaves the block dirty.
        seg_wr32(prev + bNext, after);
        if (cache_release(s->cs, prev, CACHE_WRITE) != 0 && last_error() == kWriteNotPinnedOnce) {
            seg_wr32(prev + bNext, block);
            cache_release(s->cs, prev, CACHE_UNPIN);
            set_error(kWriteNotPinnedOnce);
            ok = false;
        }
    }
    if (!ok) {
        const KeepCode keep;
        if (h != nullptr) cache_release(s->cs, h, CACHE_UNPIN);
        cache_release(s->cs, data, CACHE_UNPIN);
        cache_allow_pins_past_capacity(s->cs, s->kind, false);
        return -1;
    }
    if (s->dataHead == block) s->dataHead = after;
    if (s->dataCount > 0) --s->dataCount;
    data[bState] = kFree;
    seg_wr32(data + bNext, s->freeHead);
    s->freeHead = block;
    ++s->freeCount;
    // The block is free from here on, as in segstore_free.
    cache_release(s->cs, data, CACHE_WRITE);
    putHeader(s, h);
    cache_allow_pins_past_capacity(s->cs, s->kind, false);
    return 0;
}

int segstore_drop(SegStore* s)
{
    if (s == nullptr || s->cs == nullptr) return fail(kBadArgument);
    // The header is pinned before the first block is freed, as for a clear:
    // a drop that fails part-way writes it naming the blocks left.
    uint8_t* h = pinHeader(s);
    if (h == nullptr) return -1;
    if (freeAllDataBlocks(s) != 0) return putHeaderAfterFailure(s, h);
    // The header is free once the cache took it, as a block is in
    // segstore_free_block: a write-at-once that fails leaves it dirty for a
    // later write, and the store is gone (a drop made again would free it a
    // second time). Only a refusal (another holder has it pinned) keeps it,
    // with the pin still ours: the pin goes back, or no drop could ever free
    // the header, and the cached header names what the store has left (no
    // block), as the handle does; it cannot be marked for writing while
    // another holder has it pinned.
    if (cache_release(s->cs, h, CACHE_FREE) != 0 && last_error() == kCacheFreeNotPinnedOnce) {
        const KeepCode keep;
        encodeHeader(s, h);
        cache_release(s->cs, h, CACHE_UNPIN);
        return -1;
    }
    s->header = 0;
    return 0;
}

int segstore_clear(SegStore* s)
{
    if (s == nullptr || s->cs == nullptr) return fail(kBadArgument);
    // The header is pinned before the first block is freed and written once,
    // last, whatever failed in between: it then names exactly the blocks the
    // store still has, and never a block freed or one taken for the store.
    uint8_t* h = pinHeader(s);
    if (h == nullptr) return -1;
    if (freeAllDataBlocks(s) != 0) return putHeaderAfterFailure(s, h);
    for (auto& e : s->freeTable) e = OverflowRef{};
    // The free-block list is empty now: the new data block is a new block of
    // the kind. When none can be had the store is left with no data block,
    // and its next allocation adds one.
    int32_t block = 0;
    bool fresh = false;
    uint8_t* b = takeBlock(s, &block, &fresh);
    if (b == nullptr) return putHeaderAfterFailure(s, h);
    putDataBlock(s, b, block, fresh);
    putHeader(s, h);
    return 0;
}

void segstore_describe(const SegStore* s, FILE* out)
{
    if (s == nullptr || out == nullptr) return;
    std::fprintf(out, "\n***  Segment Information ***\n\n");
    std::fprintf(out, "[store information]\n");
    std::fprintf(out, "  segment byte size             : %d\n", s->slotSize);
    std::fprintf(out, "  segment max count             : %d\n", s->slotsPerBlock);
    std::fprintf(out, "  segment max idx               : %d\n", s->highClass);
    std::fprintf(out, "  segment block list            : %ld\n", static_cast<long>(s->dataHead));
    std::fprintf(out, "  segment block total count     : %ld\n", static_cast<long>(s->dataCount));
    std::fprintf(out, "  segment free table            \n");
    std::fprintf(out, "   ---------------\n");
    for (int i = 0; i < SEG_CLASSES; ++i)
        std::fprintf(out, "    [%d]  sb:[%ld] sp:[%d] sc:[%d]\n", i, static_cast<long>(s->freeTable[i].block),
                     s->freeTable[i].pos, s->freeTable[i].len);
    std::fprintf(out, "   ---------------\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "[memory information]\n");
    std::fprintf(out, "  segment root                  : %ld\n", static_cast<long>(s->header));
    std::fprintf(out, "  group no                      : %ld\n", static_cast<long>(s->owner));
    std::fprintf(out, "  block type                    : %d\n", s->kind);
    std::fprintf(out, "   ---------------\n");
}
} // namespace qdx
