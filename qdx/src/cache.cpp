#include "cache.h"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "pages.h"
#include "tuning.h"

namespace qdx
{
namespace
{
constexpr uint16_t kBufferMagic = 0x1213;
constexpr uint16_t kFlagDirty = 0x0001;
constexpr uint16_t kFlagInHash = 0x0002;

// Error codes of the caches.
constexpr int kErrBadArgument = 20101;
constexpr int kErrFreeList = 20102;
constexpr int kErrBeyondLast = 20103;
constexpr int kErrNotBuffer = 20104;
constexpr int kErrWriteNotOnce = 20105;
constexpr int kErrNotPinned = 20106;
constexpr int kErrOtherCache = 20108;
constexpr int kErrNoCache = 20110;
constexpr int kErrRequest = 20111;
constexpr int kErrHashSize = 20113;
constexpr int kErrTooManyFiles = 20003;
constexpr int kErrSetArgument = 20501;
constexpr int kErrKind = 20502;
constexpr int kErrCapacity = 120005;
constexpr int kErrLimit = 180013;
constexpr int kErrNoMemory = 1;

struct Cache;

// A buffer: this header, then one block of data. The magic lives in memory
// only and tells a cache buffer from any other pointer handed back.
struct alignas(16) BufferHeader
{
    uint16_t magic;
    uint16_t flags;
    uint16_t kind;
    int16_t pins;
    int32_t block;
    int32_t owner;
    BufferHeader* ringPrev;   // towards the least recently used
    BufferHeader* ringNext;   // towards the most recently used (circular)
    BufferHeader* spareNext;
    Cache* cache;
};
static_assert(sizeof(BufferHeader) % 16 == 0, "block data must stay aligned");
constexpr size_t kLine = 64;
static_assert(sizeof(BufferHeader) <= 48, "the header and the block's first bytes share a cache line");

// A slot of a cache's hash table: the block number is kept beside the
// buffer pointer, so that a lookup compares numbers in the table and touches
// no buffer but the one it finds (each buffer header lies in a page of its
// own, and a chain through the headers costs a memory miss per step).
struct HashSlot
{
    int32_t block;        // meaningful only while buf is set
    uint32_t stamp;       // the cache's touch count (low 32 bits) when the buffer last became the most recent
    BufferHeader* buf;    // nullptr: empty slot
};

struct Cache
{
    CacheSet* set = nullptr;
    int kind = 0;
    int capacity = 0;
    int hashSize = 0;              // slots, a power of two
    int hashCount = 0;             // buffers in the table
    bool writeBack = true;
    int made = 0;                  // buffers made so far
    BufferHeader* mru = nullptr;   // most recent buffer; mru->ringNext is the least recent
    HashSlot* slots = nullptr;     // open addressing with linear probing
    BufferHeader* spare = nullptr;
    uint64_t touches = 0;          // buffers made the most recent so far
    uint64_t nearTop = 0;          // see ringTouch
    long pins = 0;                 // total pins held
    int pinsPastCapacity = 0;      // callers holding leave to pin past the capacity
    AllocRecord alloc{};
    bool allocChanged = false;
    // Blocks of this kind the kind's existing data files hold (files x
    // blocks per file): a new block beyond it needs a file made first.
    int32_t filesEnd = 0;
    // The large chunks later buffers are carved from (see makeBuffer), freed
    // with the cache; buffers made one by one are freed one by one.
    std::vector<void*> chunks;
    unsigned char* chunkNext = nullptr;  // room left in the newest chunk
    int chunkLeft = 0;                   // buffers that still fit there
};

} // namespace

struct CacheSet
{
    FileSet* files = nullptr;
    int blockSize = 0;
    Cache caches[BLOCK_KIND_COUNT];
    // The room in which a flush lays out a run of blocks for one write. It is
    // kept from one flush to the next: memory taken afresh for every flush
    // would be faulted in page by page again each time, for every byte
    // written. Made at the first run, freed with the cache set.
    std::unique_ptr<unsigned char[]> run;
    size_t runBytes = 0;
};

namespace
{
// Every cache-set operation of every workspace holds the process-wide
// block-store lock for its whole run; the guard releases it on every exit.
struct Guard : LockGuard
{
    Guard() : LockGuard(LockId::BlockStore) {}
};

unsigned char* dataOf(BufferHeader* b) { return reinterpret_cast<unsigned char*>(b + 1); }

BufferHeader* headerOf(void* data) { return reinterpret_cast<BufferHeader*>(data) - 1; }

bool isPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// ---- ring ----------------------------------------------------------------

void ringUnlink(Cache& c, BufferHeader* b)
{
    if (b->ringNext == b)
    {
        c.mru = nullptr;
    }
    else
    {
        b->ringPrev->ringNext = b->ringNext;
        b->ringNext->ringPrev = b->ringPrev;
        if (c.mru == b) c.mru = b->ringPrev;
    }
    b->ringNext = b->ringPrev = nullptr;
}

void ringInsertMostRecent(Cache& c, BufferHeader* b)
{
    if (c.mru == nullptr)
    {
        b->ringNext = b->ringPrev = b;
    }
    else
    {
        BufferHeader* lru = c.mru->ringNext;
        b->ringPrev = c.mru;
        b->ringNext = lru;
        c.mru->ringNext = b;
        lru->ringPrev = b;
    }
    c.mru = b;
    ++c.touches;
}

// Makes a buffer the most recent. A buffer is never further from the most
// recent end than the number of buffers made most recent after it, so one
// made most recent fewer than nearTop touches ago is still among the most
// recent eighth of the ring and is left where it is: a large cache then
// spends no pointer updates on its hot blocks, while the least recent end,
// where victims are taken, still holds only buffers left untouched for
// longest (within an eighth of the ring). Small caches (nearTop 0) keep the
// strict order.
// The stamp lives in the buffer's hash slot, so that a hit reads nothing of
// the buffer itself; a stamp older than 2^32 touches may read as recent,
// which only leaves that buffer where it is once more.
inline void ringTouch(Cache& c, HashSlot& s)
{
    BufferHeader* b = s.buf;
    if (c.mru == b) return;
    if (static_cast<uint32_t>(static_cast<uint32_t>(c.touches) - s.stamp) < c.nearTop) return;
    ringUnlink(c, b);
    ringInsertMostRecent(c, b);
    s.stamp = static_cast<uint32_t>(c.touches);
}

// ---- hash ----------------------------------------------------------------

// Home slot of a block. Multiplying by an odd constant permutes the low
// bits, so consecutive block numbers land far apart in the table instead of
// filling one long occupied stretch that linear probing would have to walk.
inline uint32_t homeOf(const Cache& c, int32_t block)
{
    return (static_cast<uint32_t>(block) * 0x9E3779B1u) & static_cast<uint32_t>(c.hashSize - 1);
}

inline HashSlot* hashFindSlot(Cache& c, int32_t block)
{
    const uint32_t mask = static_cast<uint32_t>(c.hashSize - 1);
    for (uint32_t i = homeOf(c, block);; i = (i + 1) & mask)
    {
        HashSlot& s = c.slots[i];
        if (s.buf == nullptr) return nullptr;
        if (s.block == block) return &s;
    }
}

inline BufferHeader* hashFind(Cache& c, int32_t block)
{
    HashSlot* s = hashFindSlot(c, block);
    return s != nullptr ? s->buf : nullptr;
}

HashSlot* placeInTable(HashSlot* slots, int size, const HashSlot& entry)
{
    const uint32_t mask = static_cast<uint32_t>(size - 1);
    uint32_t i = (static_cast<uint32_t>(entry.block) * 0x9E3779B1u) & mask;
    while (slots[i].buf != nullptr) i = (i + 1) & mask;
    slots[i] = entry;
    return &slots[i];
}

// Makes sure one more buffer fits: the table doubles once it would be more
// than three quarters full. Without memory for the bigger table the probes
// just get longer, as long as one slot stays empty; false (code recorded)
// when not even that is left.
bool hashReserve(Cache& c)
{
    if (static_cast<int64_t>(c.hashCount + 1) * 4 <= static_cast<int64_t>(c.hashSize) * 3) return true;
    if (c.hashSize < (1 << 29))
    {
        const int size = c.hashSize * 2;
        auto* slots = static_cast<HashSlot*>(std::calloc(static_cast<size_t>(size), sizeof(HashSlot)));
        if (slots != nullptr)
        {
            for (int i = 0; i < c.hashSize; ++i)
                if (c.slots[i].buf != nullptr) placeInTable(slots, size, c.slots[i]);
            std::free(c.slots);
            c.slots = slots;
            c.hashSize = size;
            return true;
        }
    }
    if (c.hashCount + 1 < c.hashSize) return true;
    set_error(kErrNoMemory);
    return false;
}

// Enters a buffer (its block not in the table yet); room was made by
// hashReserve.
HashSlot* hashInsert(Cache& c, BufferHeader* b)
{
    HashSlot* s = placeInTable(c.slots, c.hashSize, HashSlot{b->block, 0, b});
    ++c.hashCount;
    b->flags |= kFlagInHash;
    return s;
}

void hashRemove(Cache& c, BufferHeader* b)
{
    if ((b->flags & kFlagInHash) == 0) return;
    const uint32_t mask = static_cast<uint32_t>(c.hashSize - 1);
    uint32_t i = homeOf(c, b->block);
    while (c.slots[i].buf != b) i = (i + 1) & mask;
    // Backward-shift deletion: every later entry of the cluster whose home
    // lies at or before the hole moves into it, so no probe stops early.
    for (uint32_t j = (i + 1) & mask; c.slots[j].buf != nullptr; j = (j + 1) & mask)
    {
        const uint32_t home = homeOf(c, c.slots[j].block);
        if (((j - home) & mask) >= ((j - i) & mask))
        {
            c.slots[i] = c.slots[j];
            i = j;
        }
    }
    c.slots[i].buf = nullptr;
    --c.hashCount;
    b->flags &= static_cast<uint16_t>(~kFlagInHash);
}

// Takes a buffer out of the hash onto the spare list; it stays in the ring.
void dropToSpare(Cache& c, BufferHeader* b)
{
    hashRemove(c, b);
    b->flags = 0;
    b->block = 0;
    b->owner = 0;
    b->spareNext = c.spare;
    c.spare = b;
}

// ---- writing ---------------------------------------------------------------

// Writes the block when it is dirty and has a number; the dirty bit stays set
// when the write fails, so the next flush tries again.
int writeBuffer(Cache& c, BufferHeader* b)
{
    if ((b->flags & kFlagDirty) == 0 || b->block == 0) return 0;
    if (fileset_write_block(c.set->files, c.kind, b->block, dataOf(b)) != 0) return -1;
    b->flags &= static_cast<uint16_t>(~kFlagDirty);
    return 0;
}

int writeAlloc(Cache& c)
{
    if (!c.allocChanged) return 0;
    if (fileset_write_alloc(c.set->files, c.kind, c.alloc) != 0) return -1;
    c.allocChanged = false;
    return 0;
}

// ---- getting a buffer ------------------------------------------------------

// The buffer for a block: the cached one (found = true) or a spare, new or
// evicted one set up for the block, in the hash and unpinned. Either way it
// becomes the most recent. nullptr with the code recorded on failure, with
// nothing changed except that an evicted victim may have been written.
BufferHeader* getNewBuffer(Cache& c, int32_t block, int32_t owner);

inline BufferHeader* getBuffer(Cache& c, int32_t block, int32_t owner, bool& found)
{
    HashSlot* s = hashFindSlot(c, block);
    found = s != nullptr;
    if (s == nullptr) return getNewBuffer(c, block, owner);
    ringTouch(c, *s);
    return s->buf;
}

// Room for one more buffer (header and data), cache-line aligned. A cache
// that keeps growing takes its buffers from 2 MB chunks the system may back
// with large pages: a look-up in a cache of many thousand blocks then finds
// the block's page without a miss of the address translation, which with
// one buffer per 4 KB pages costs about as much as the look-up itself.
// The first buffers of a cache come one by one, so that a small cache keeps
// a small footprint. nullptr without memory.
constexpr size_t kChunkBytes = size_t{2} << 20;
constexpr int kBuffersBeforeChunks = 64;

BufferHeader* makeBuffer(Cache& c)
{
    const size_t size = (sizeof(BufferHeader) + static_cast<size_t>(c.set->blockSize) + kLine - 1) / kLine * kLine;
    if (c.chunkLeft == 0 && c.made >= kBuffersBeforeChunks && size * 4 <= kChunkBytes)
    {
        void* chunk = std::aligned_alloc(kChunkBytes, kChunkBytes);
        if (chunk != nullptr)
        {
            c.chunks.push_back(chunk);
            madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
            c.chunkNext = static_cast<unsigned char*>(chunk);
            c.chunkLeft = static_cast<int>(kChunkBytes / size);
        }
    }
    if (c.chunkLeft > 0)
    {
        auto* b = reinterpret_cast<BufferHeader*>(c.chunkNext);
        c.chunkNext += size;
        --c.chunkLeft;
        return b;
    }
    // The buffer is filled as soon as it is returned (read or zeroed).
    void* b = std::aligned_alloc(kLine, size);
    ask_pages(b, size);
    return static_cast<BufferHeader*>(b);
}

// Whether a buffer was carved from one of the chunks, `sorted` in ascending
// order of address: a chunk is aligned to its size, so it is the one at the
// buffer's address rounded down.
bool inChunk(const std::vector<void*>& sorted, const BufferHeader* b)
{
    const auto start = reinterpret_cast<uintptr_t>(b) & ~static_cast<uintptr_t>(kChunkBytes - 1);
    return std::binary_search(sorted.begin(), sorted.end(), reinterpret_cast<void*>(start), std::less<void*>());
}

// getBuffer for a block that is not cached.
__attribute__((noinline)) BufferHeader* getNewBuffer(Cache& c, int32_t block, int32_t owner)
{
    if (!hashReserve(c)) return nullptr;
    BufferHeader* b = nullptr;
    if (c.spare != nullptr)
    {
        b = c.spare;
        c.spare = b->spareNext;
        b->spareNext = nullptr;
    }
    else
    {
        BufferHeader* victim = nullptr;
        if (c.made >= c.capacity && c.mru != nullptr)
        {
            BufferHeader* p = c.mru->ringNext;  // least recently used
            for (;;)
            {
                if (p->pins == 0)
                {
                    victim = p;
                    break;
                }
                if (p == c.mru) break;
                p = p->ringNext;
            }
        }
        if (victim != nullptr)
        {
            if (writeBuffer(c, victim) != 0) return nullptr;
            if (writeAlloc(c) != 0) return nullptr;
            hashRemove(c, victim);
            b = victim;
        }
        else if (c.made < c.capacity || c.pinsPastCapacity > 0)
        {
            // Cache-line aligned, so that the header and the first bytes of
            // the block share one line: a fetch's pin count and the caller's
            // first look at the block cost one memory miss, not two. The
            // data is filled by the caller (read or zeroed), so only the
            // header is cleared here.
            b = makeBuffer(c);
            if (b == nullptr)
            {
                set_error(kErrNoMemory);
                return nullptr;
            }
            std::memset(static_cast<void*>(b), 0, sizeof(BufferHeader));
            b->magic = kBufferMagic;
            b->kind = static_cast<uint16_t>(c.kind);
            b->cache = &c;
            ringInsertMostRecent(c, b);
            ++c.made;
        }
        else
        {
            set_error(CACHE_ALL_PINNED);
            return nullptr;
        }
    }

    b->block = block;
    b->owner = owner;
    b->flags = 0;
    b->pins = 0;
    HashSlot* s = hashInsert(c, b);
    if (c.mru != b)
    {
        ringUnlink(c, b);
        ringInsertMostRecent(c, b);
    }
    s->stamp = static_cast<uint32_t>(c.touches);
    return b;
}

// Gives back a buffer that getBuffer set up but that could not be filled.
void abandonBuffer(Cache& c, BufferHeader* b) { dropToSpare(c, b); }

// Blocks the existing data files of a cache's kind hold.
int32_t kindFilesEnd(const Cache& c)
{
    const FileSet* fs = c.set->files;
    const int64_t end = static_cast<int64_t>(fileset_kind_file_count(fs, c.kind)) * fileset_blocks_per_file(fs);
    return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

// Whether the file set can take block `number` of the cache's kind (a
// block after the kind's existing files): the data files it needs must fit
// under the workspace's file count. Checked before the block is handed out,
// so that a block never exists only in the cache, with no file to hold it.
// 20003 when they do not fit; nothing is changed either way.
bool kindCanGrowTo(const Cache& c, int32_t number)
{
    const FileSet* fs = c.set->files;
    const int64_t perFile = fileset_blocks_per_file(fs);
    const int64_t have = fileset_kind_file_count(fs, c.kind);
    const int64_t ordinal = perFile > 0 ? (static_cast<int64_t>(number) + perFile - 1) / perFile : INT64_MAX;
    const int64_t maxFiles = std::min<int64_t>(fileset_max_files(fs), kFileSetMaxFiles);
    if (ordinal > kFileSetMaxFiles || fileset_file_count(fs) + (ordinal - have) > maxFiles)
    {
        set_error(kErrTooManyFiles);
        return false;
    }
    return true;
}

// Whether an allocation record read from file 0 can be true of a kind: its
// last block within what the most files the workspace may have can hold,
// and a free list whose head and count lie within the blocks in use, both
// empty or both not.
bool allocRecordSound(const AllocRecord& a, const FileSet* fs)
{
    const int64_t capacity = static_cast<int64_t>(fileset_max_files(fs)) * fileset_blocks_per_file(fs);
    if (a.lastBlock < 0 || a.lastBlock > capacity) return false;
    if (a.firstFree < 0 || a.firstFree > a.lastBlock) return false;
    if (a.freeCount < 0 || a.freeCount > a.lastBlock) return false;
    return (a.freeCount == 0) == (a.firstFree == 0);
}

// ---- argument checks -------------------------------------------------------

Cache* cacheOf(CacheSet* cs, int kind)
{
    if (cs == nullptr)
    {
        set_error(kErrSetArgument);
        return nullptr;
    }
    if (kind < 0 || kind >= BLOCK_KIND_COUNT)
    {
        set_error(kErrKind);
        return nullptr;
    }
    return &cs->caches[kind];
}

// Writes the dirty buffers of one cache (those of the owner when it is not 0)
// and then its allocation record; every buffer is tried even after a failure.
// Largest number of bytes one coalesced flush write carries (two blocks at
// least), and the longest gap of clean blocks it bridges.
constexpr size_t kMaxRunBytes = size_t{2} << 20;
constexpr int kMaxGapBlocks = 16;

// Writes the dirty buffers of a flush (owner 0: all) in ascending block
// order, each run of nearby blocks of one data file in one driver write:
// the same bytes reach the same places as with one write per block (a
// bridged clean block is written with the bytes it has on the file), in far
// fewer calls, and with the sync flag on in far fewer commits. A
// failed run keeps its buffers dirty; the per-buffer pass of the flush then
// tries them again one by one and reports the failure.
void writeDirtyRuns(Cache& c, int32_t owner)
{
    std::vector<BufferHeader*> dirty;
    BufferHeader* p = c.mru->ringNext;
    for (;;)
    {
        if ((p->flags & kFlagInHash) != 0 && (p->flags & kFlagDirty) != 0 && p->block != 0
            && (owner == 0 || p->owner == owner))
            dirty.push_back(p);
        if (p == c.mru) break;
        p = p->ringNext;
    }
    if (dirty.size() < 2) return;
    std::sort(dirty.begin(), dirty.end(),
              [](const BufferHeader* a, const BufferHeader* b) { return a->block < b->block; });
    FileSet* fs = c.set->files;
    const size_t blockSize = static_cast<size_t>(c.set->blockSize);
    const int maxRunBlocks = static_cast<int>(std::max<size_t>(2, kMaxRunBytes / blockSize));
    // The set's run room, for the longest run allowed, left uninitialised:
    // every byte written out is copied in first.
    const size_t runRoom = static_cast<size_t>(maxRunBlocks) * blockSize;
    if (c.set->runBytes < runRoom)
    {
        c.set->run.reset(new (std::nothrow) unsigned char[runRoom]);
        c.set->runBytes = c.set->run ? runRoom : 0;
    }
    unsigned char* const run = c.set->run.get();
    std::vector<BufferHeader*> blocks;  // the run's buffers in block order, gap fillers included
    size_t i = 0;
    while (i < dirty.size())
    {
        blocks.assign(1, dirty[i]);
        size_t j = i + 1;
        while (j < dirty.size() && fileset_same_file(fs, dirty[i]->block, dirty[j]->block))
        {
            // A short gap between two dirty blocks is bridged by the cached
            // clean, unpinned copies of the blocks in it, whose bytes are
            // those on the file already.
            const int32_t from = dirty[j - 1]->block;
            const int32_t gap = dirty[j]->block - from - 1;
            if (gap > kMaxGapBlocks
                || static_cast<int>(blocks.size()) + gap + 1 > maxRunBlocks)
                break;
            const size_t mark = blocks.size();
            for (int32_t g = 1; g <= gap; ++g)
            {
                BufferHeader* h = hashFind(c, from + g);
                if (h == nullptr || (h->flags & kFlagInHash) == 0 || (h->flags & kFlagDirty) != 0 || h->pins != 0)
                    break;
                blocks.push_back(h);
            }
            if (blocks.size() != mark + static_cast<size_t>(gap))
            {
                blocks.resize(mark);
                break;
            }
            blocks.push_back(dirty[j]);
            ++j;
        }
        if (j - i >= 2)
        {
            if (run == nullptr) break;  // no memory: the per-buffer pass writes them one by one
            for (size_t k = 0; k < blocks.size(); ++k) std::memcpy(run + k * blockSize, dataOf(blocks[k]), blockSize);
            if (fileset_write_blocks(fs, c.kind, dirty[i]->block, static_cast<int>(blocks.size()), run) == 0)
                for (size_t k = i; k < j; ++k) dirty[k]->flags &= static_cast<uint16_t>(~kFlagDirty);
        }
        i = j;
    }
}

int flushCache(Cache& c, int32_t owner, bool drop, bool withAlloc = true)
{
    int result = 0;
    if (c.mru != nullptr) writeDirtyRuns(c, owner);
    if (c.mru != nullptr)
    {
        BufferHeader* p = c.mru->ringNext;
        for (;;)
        {
            BufferHeader* next = p->ringNext;
            const bool last = (p == c.mru);
            if ((p->flags & kFlagInHash) != 0 && (owner == 0 || p->owner == owner))
            {
                if (writeBuffer(c, p) != 0)
                    result = -1;
                else if (drop && p->pins == 0)
                    dropToSpare(c, p);
            }
            if (last) break;
            p = next;
        }
    }
    if (withAlloc && writeAlloc(c) != 0) result = -1;
    return result;
}

// Writes the changed allocation records of kinds first to last: one that
// changed alone by itself, several in one write from the first changed to
// the last changed (the unchanged ones between are written as they are on
// the file already), so that a synchronising flush commits them at once.
int writeAllocRange(CacheSet& cs, int first, int last)
{
    int lo = -1;
    int hi = -1;
    for (int k = first; k <= last; ++k)
    {
        if (!cs.caches[k].allocChanged) continue;
        if (lo < 0) lo = k;
        hi = k;
    }
    if (lo < 0) return 0;
    if (lo == hi) return writeAlloc(cs.caches[lo]);
    AllocRecord recs[BLOCK_KIND_COUNT];
    for (int k = lo; k <= hi; ++k) recs[k - lo] = cs.caches[k].alloc;
    if (fileset_write_allocs(cs.files, lo, hi - lo + 1, recs) != 0) return -1;
    for (int k = lo; k <= hi; ++k) cs.caches[k].allocChanged = false;
    return 0;
}

void freeCache(Cache& c)
{
    if (c.mru != nullptr)
    {
        std::sort(c.chunks.begin(), c.chunks.end(), std::less<void*>());
        BufferHeader* p = c.mru->ringNext;
        for (;;)
        {
            BufferHeader* next = p->ringNext;
            const bool last = (p == c.mru);
            p->magic = 0;  // a stale pointer handed back later is refused
            if (!inChunk(c.chunks, p)) std::free(p);
            if (last) break;
            p = next;
        }
    }
    for (void* chunk : c.chunks) std::free(chunk);
    c.chunks.clear();
    c.chunks.shrink_to_fit();
    c.chunkNext = nullptr;
    c.chunkLeft = 0;
    c.mru = nullptr;
    c.spare = nullptr;
    c.made = 0;
    c.pins = 0;
    std::free(c.slots);
    c.slots = nullptr;
    c.hashSize = 0;
    c.hashCount = 0;
}
} // namespace

CacheSet* cacheset_make(FileSet* fs)
{
    Guard guard;
    if (fs == nullptr)
    {
        set_error(kErrSetArgument);
        return nullptr;
    }
    const int blockSize = fileset_block_size(fs);
    if (blockSize <= 0)
    {
        set_error(kErrSetArgument);
        return nullptr;
    }

    // Check every kind's settings before anything is made.
    int capacity[BLOCK_KIND_COUNT];
    int hashSize[BLOCK_KIND_COUNT];
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k)
    {
        capacity[k] = tuning_value(cache_size_key(k));
        if (capacity[k] < 3)
        {
            set_error(kErrCapacity);
            return nullptr;
        }
        const int configured = tuning_value(hash_size_key(k));
        if (configured <= 15)
        {
            set_error(kErrHashSize);
            return nullptr;
        }
        if (!isPowerOfTwo(configured))
        {
            set_error(kErrBadArgument);
            return nullptr;
        }
        hashSize[k] = configured;
    }

    // The six allocation records lie together in file 0: one read.
    AllocRecord allocs[BLOCK_KIND_COUNT];
    if (fileset_read_allocs(fs, allocs) != 0) return nullptr;
    // The records come from a file: a damaged one would hand out blocks
    // that are not there (block 0, whose writes go nowhere) or blocks in use.
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k)
        if (!allocRecordSound(allocs[k], fs))
        {
            set_error(kErrFreeList);
            return nullptr;
        }

    auto* cs = new (std::nothrow) CacheSet();
    if (cs == nullptr)
    {
        set_error(kErrNoMemory);
        return nullptr;
    }
    cs->files = fs;
    cs->blockSize = blockSize;
    const bool writeBack = tuning_value(KVT_WRITE_MODE_CACHE) != 0;

    for (int k = 0; k < BLOCK_KIND_COUNT; ++k)
    {
        Cache& c = cs->caches[k];
        c.set = cs;
        c.kind = k;
        c.capacity = capacity[k];
        // The configured size is where the table starts; it grows with
        // the buffers made.
        c.hashSize = hashSize[k];
        c.hashCount = 0;
        c.nearTop = c.capacity >= 256 ? static_cast<uint64_t>(c.capacity / 8) : 0;
        c.writeBack = writeBack;
        c.slots = static_cast<HashSlot*>(std::calloc(static_cast<size_t>(c.hashSize), sizeof(HashSlot)));
        bool ok = c.slots != nullptr;
        if (!ok) set_error(kErrNoMemory);
        c.alloc = allocs[k];
        if (!ok)
        {
            for (int j = 0; j <= k; ++j) freeCache(cs->caches[j]);
            delete cs;
            return nullptr;
        }
        c.allocChanged = false;
        c.filesEnd = kindFilesEnd(c);
    }
    return cs;
}

int cacheset_close(CacheSet* cs)
{
    Guard guard;
    if (cs == nullptr)
    {
        set_error(kErrSetArgument);
        return -1;
    }
    int result = 0;
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k)
    {
        if (flushCache(cs->caches[k], 0, false) != 0) result = -1;
        freeCache(cs->caches[k]);
    }
    delete cs;
    return result;
}

FileSet* cacheset_files(CacheSet* cs)
{
    Guard guard;
    if (cs == nullptr)
    {
        set_error(kErrSetArgument);
        return nullptr;
    }
    return cs->files;
}

int cache_block_size(const CacheSet* cs)
{
    Guard guard;
    if (cs == nullptr)
    {
        set_error(kErrSetArgument);
        return -1;
    }
    return cs->blockSize;
}

namespace
{
// cache_fetch of a block that is not cached, or with arguments to check, or
// while the block-store lock is to be taken.
__attribute__((noinline)) void* fetchSlow(CacheSet* cs, int kind, int32_t block, int32_t ownerTag);
} // namespace

int cache_allow_pins_past_capacity(CacheSet* cs, int kind, bool allow)
{
    Guard guard;
    Cache* c = cacheOf(cs, kind);
    if (c == nullptr) return -1;
    if (allow)
        ++c->pinsPastCapacity;
    else if (c->pinsPastCapacity > 0)
        --c->pinsPastCapacity;
    else
    {
        set_error(kErrRequest);
        return -1;
    }
    return 0;
}

void* cache_fetch(CacheSet* cs, int kind, int32_t block, int32_t ownerTag)
{
    // A cached block fetched by a thread that holds the block-store lock
    // already (the usual case, inside an index operation): the look-up and
    // the pin, without taking the lock once more.
    if (cs != nullptr && static_cast<unsigned>(kind) < static_cast<unsigned>(BLOCK_KIND_COUNT) && block >= 1
        && lock_held_here(LockId::BlockStore))
    {
        Cache& c = cs->caches[kind];
        if (block <= c.alloc.lastBlock)
        {
            if (HashSlot* s = hashFindSlot(c, block))
            {
                ringTouch(c, *s);
                BufferHeader* b = s->buf;
                ++b->pins;
                ++c.pins;
                return dataOf(b);
            }
        }
    }
    return fetchSlow(cs, kind, block, ownerTag);
}

namespace
{
void* fetchSlow(CacheSet* cs, int kind, int32_t block, int32_t ownerTag)
{
    Guard guard;
    Cache* c = cacheOf(cs, kind);
    if (c == nullptr) return nullptr;
    if (block < 1)
    {
        set_error(kErrBadArgument);
        return nullptr;
    }
    if (block > c->alloc.lastBlock)
    {
        set_error(kErrBeyondLast);
        return nullptr;
    }
    bool found = false;
    BufferHeader* b = getBuffer(*c, block, ownerTag, found);
    if (b == nullptr) return nullptr;
    if (!found && fileset_read_block(cs->files, kind, block, dataOf(b)) != 0)
    {
        abandonBuffer(*c, b);
        return nullptr;
    }
    ++b->pins;
    ++c->pins;
    return dataOf(b);
}
} // namespace

void* cache_allocate(CacheSet* cs, int kind, int32_t ownerTag, int32_t* blockOut)
{
    Guard guard;
    Cache* c = cacheOf(cs, kind);
    if (c == nullptr) return nullptr;
    if (blockOut == nullptr)
    {
        set_error(kErrBadArgument);
        return nullptr;
    }
    AllocRecord& a = c->alloc;
    BufferHeader* b = nullptr;
    int32_t number = 0;

    if (a.freeCount == 0 && a.firstFree == 0)
    {
        // At the end of the kind.
        if (a.lastBlock >= INT32_MAX)
        {
            set_error(kErrLimit);
            return nullptr;
        }
        number = a.lastBlock + 1;
        if (number < 1)
        {
            set_error(kErrFreeList);
            return nullptr;
        }
        if (fileset_limits_on(cs->files) && number > fileset_limit(cs->files, kind))
        {
            set_error(kErrLimit);
            return nullptr;
        }
        // A block after the kind's files: the file that holds it is made now
        // (by writing the new, zeroed block), not at a later eviction or
        // flush, where a file set without room for it would lose the block.
        bool grows = false;
        if (number > c->filesEnd)
        {
            c->filesEnd = kindFilesEnd(*c);
            grows = number > c->filesEnd;
            if (grows && !kindCanGrowTo(*c, number)) return nullptr;
        }
        bool found = false;
        b = getBuffer(*c, number, ownerTag, found);
        if (b == nullptr) return nullptr;
        const AllocRecord saved = a;
        const bool savedChanged = c->allocChanged;
        a.lastBlock = number;
        std::memset(dataOf(b), 0, static_cast<size_t>(cs->blockSize));
        b->owner = ownerTag;
        b->flags |= kFlagDirty;
        c->allocChanged = true;
        // Without write-back the block and the record are written at once; on
        // failure the allocation is undone, so nothing refers to the block.
        // A record write that failed may have changed the record in the file
        // in part: the record undone is then to be written again.
        bool failed = (grows || !c->writeBack) && writeBuffer(*c, b) != 0;
        bool recordFailed = false;
        if (!failed && !c->writeBack) failed = recordFailed = writeAlloc(*c) != 0;
        if (grows) c->filesEnd = kindFilesEnd(*c);
        if (failed)
        {
            a = saved;
            c->allocChanged = savedChanged || recordFailed;
            abandonBuffer(*c, b);
            return nullptr;
        }
    }
    else
    {
        // From the free list; a count without a head (or the reverse), or a
        // head outside the kind, means the list is damaged.
        if (a.freeCount <= 0 || a.firstFree <= 0 || a.firstFree > a.lastBlock)
        {
            set_error(kErrFreeList);
            return nullptr;
        }
        number = a.firstFree;
        bool found = false;
        b = getBuffer(*c, number, ownerTag, found);
        if (b == nullptr) return nullptr;
        if (!found && fileset_read_block(cs->files, kind, number, dataOf(b)) != 0)
        {
            abandonBuffer(*c, b);
            return nullptr;
        }
        if (b->pins != 0)
        {
            // A block on the free list that someone still holds.
            set_error(kErrFreeList);
            return nullptr;
        }
        int32_t next = 0;
        std::memcpy(&next, dataOf(b), sizeof next);
        // A link to the block itself would hand it out again at once.
        if (next < 0 || next == number || next > a.lastBlock || (next == 0) != (a.freeCount == 1))
        {
            set_error(kErrFreeList);
            return nullptr;
        }
        const AllocRecord saved = a;
        const bool savedChanged = c->allocChanged;
        a.firstFree = next;
        --a.freeCount;
        std::memset(dataOf(b), 0, static_cast<size_t>(cs->blockSize));
        b->owner = ownerTag;
        b->flags |= kFlagDirty;
        c->allocChanged = true;
        bool recordFailed = false;
        if (!c->writeBack && (writeBuffer(*c, b) != 0 || (recordFailed = writeAlloc(*c) != 0)))
        {
            // Undo: the block stays first on the free list with its link, and
            // is written again (as a free block) at the next flush, as is the
            // record when its write failed (the file may hold it in part).
            a = saved;
            c->allocChanged = savedChanged || recordFailed;
            std::memcpy(dataOf(b), &next, sizeof next);
            b->flags |= kFlagDirty;
            return nullptr;
        }
    }

    ++b->pins;
    ++c->pins;
    *blockOut = number;
    return dataOf(b);
}

namespace
{
// cache_release with every check and request, under the block-store lock.
__attribute__((noinline)) int releaseSlow(CacheSet* cs, void* data, int request);
} // namespace

void cache_give_back(CacheSet* cs, int kind, int32_t block, int32_t ownerTag)
{
    const KeepCode keep;
    if (void* data = cache_fetch(cs, kind, block, ownerTag)) cache_release(cs, data, CACHE_FREE);
}

int cache_free_pinned(CacheSet* cs, void* data)
{
    if (cache_release(cs, data, CACHE_FREE) == 0) return 0;
    if (last_error() == kCacheFreeNotPinnedOnce)
    {
        // Not freed: the caller's pin is still held, and goes back.
        const KeepCode keep;
        cache_release(cs, data, CACHE_UNPIN);
    }
    return -1;
}

int cache_free_block(CacheSet* cs, int kind, int32_t block, int32_t ownerTag)
{
    void* data = cache_fetch(cs, kind, block, ownerTag);
    return data != nullptr ? cache_free_pinned(cs, data) : -1;
}

int cache_release(CacheSet* cs, void* data, int request)
{
    // An unpin, or the write of a write-back cache, of a valid pinned buffer
    // by a thread that holds the block-store lock already: the counts and
    // the dirty mark, without taking the lock once more.
    if (cs != nullptr && data != nullptr && lock_held_here(LockId::BlockStore))
    {
        BufferHeader* b = headerOf(data);
        if (b->magic == kBufferMagic && b->cache != nullptr && b->cache->set == cs)
        {
            Cache& c = *b->cache;
            if (request == CACHE_UNPIN && b->pins > 0)
            {
                --b->pins;
                --c.pins;
                return 0;
            }
            if (request == CACHE_WRITE && b->pins == 1 && c.writeBack)
            {
                b->flags |= kFlagDirty;
                --b->pins;
                --c.pins;
                return 0;
            }
        }
    }
    return releaseSlow(cs, data, request);
}

namespace
{
int releaseSlow(CacheSet* cs, void* data, int request)
{
    Guard guard;
    if (cs == nullptr)
    {
        set_error(kErrSetArgument);
        return -1;
    }
    if (data == nullptr)
    {
        set_error(kErrBadArgument);
        return -1;
    }
    BufferHeader* b = headerOf(data);
    if (b->magic != kBufferMagic)
    {
        set_error(kErrNotBuffer);
        return -1;
    }
    if (b->cache == nullptr)
    {
        set_error(kErrNoCache);
        return -1;
    }
    if (b->cache->set != cs)
    {
        set_error(kErrOtherCache);
        return -1;
    }
    Cache& c = *b->cache;

    switch (request)
    {
    case CACHE_UNPIN:
        if (b->pins <= 0)
        {
            set_error(kErrNotPinned);
            return -1;
        }
        --b->pins;
        --c.pins;
        return 0;

    case CACHE_WRITE:
    {
        if (b->pins != 1)
        {
            set_error(kErrWriteNotOnce);
            return -1;
        }
        b->flags |= kFlagDirty;
        int result = 0;
        if (!c.writeBack && (writeBuffer(c, b) != 0 || writeAlloc(c) != 0)) result = -1;
        --b->pins;
        --c.pins;
        return result;
    }

    case CACHE_FREE:
    {
        if (b->pins != 1)
        {
            set_error(kCacheFreeNotPinnedOnce);
            return -1;
        }
        --b->pins;
        --c.pins;
        std::memset(dataOf(b), 0, static_cast<size_t>(c.set->blockSize));
        std::memcpy(dataOf(b), &c.alloc.firstFree, sizeof c.alloc.firstFree);
        c.alloc.firstFree = b->block;
        ++c.alloc.freeCount;
        b->flags |= kFlagDirty;
        c.allocChanged = true;
        if (c.writeBack) return 0;
        int result = 0;
        if (writeBuffer(c, b) == 0)
            dropToSpare(c, b);
        else
            result = -1;
        if (writeAlloc(c) != 0) result = -1;
        return result;
    }

    default:
        set_error(kErrRequest);
        return -1;
    }
}
} // namespace

bool cache_still_holds(const CacheSet* cs, const void* data, int kind, int32_t block)
{
    // The caller holds the block-store lock (see cache.h). Buffers are freed
    // only with their cache set, so a header stays readable until then.
    if (cs == nullptr || data == nullptr) return false;
    const BufferHeader* b = reinterpret_cast<const BufferHeader*>(data) - 1;
    return b->magic == kBufferMagic && b->cache != nullptr && b->cache->set == cs && b->kind == kind
           && (b->flags & kFlagInHash) != 0 && b->block == block;
}

bool cache_holds_block(CacheSet* cs, int kind, int32_t block)
{
    Guard guard;
    if (cs == nullptr || kind < 0 || kind >= BLOCK_KIND_COUNT) return false;
    Cache& c = cs->caches[kind];
    if (c.slots == nullptr || c.hashSize <= 0) return false;
    const BufferHeader* h = hashFind(c, block);
    return h != nullptr && (h->flags & kFlagInHash) != 0;
}

int cache_flush(CacheSet* cs, int kind, int32_t ownerTag, bool drop)
{
    Guard guard;
    Cache* c = cacheOf(cs, kind);
    if (c == nullptr) return -1;
    return flushCache(*c, ownerTag, drop);
}

int cache_flush_all(CacheSet* cs, bool sync, bool includeSdb)
{
    Guard guard;
    if (cs == nullptr)
    {
        set_error(kErrSetArgument);
        return -1;
    }
    const int savedSync = fileset_sync(cs->files);
    if (sync) fileset_set_sync(cs->files, 1);
    // A synchronising flush commits each data file once, after all its index
    // blocks were written, instead of once per write: nothing below depends
    // on the order in which the index blocks reach the medium, only on all of
    // them being there before the allocation records and the workspace
    // blocks are written. With the sync flag on for every write (the tuning
    // table's choice) each write still commits by itself.
    const bool deferCommits = sync && savedSync == 0;
    if (deferCommits) fileset_defer_commits(cs->files);
    int result = 0;
    // The index blocks of every kind, then their allocation records together.
    for (int k = IDB; k < BLOCK_KIND_COUNT; ++k)
        if (flushCache(cs->caches[k], 0, false, false) != 0) result = -1;
    if (deferCommits && fileset_commit_deferred(cs->files) != 0) result = -1;
    if (writeAllocRange(*cs, IDB, BLOCK_KIND_COUNT - 1) != 0) result = -1;
    // The workspace blocks last: once they reach the files, every index block
    // they point to is there already.
    if (includeSdb && flushCache(cs->caches[SDB], 0, false) != 0) result = -1;
    if (sync) fileset_set_sync(cs->files, savedSync);
    return result;
}
} // namespace qdx
