#include "dupstore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "cache.h"
#include "error.h"
#include "rowlist.h"
#include "segstore.h"
#include "tuning.h"

namespace qdx
{
namespace
{
constexpr int kBadArgument = 22001;
constexpr int kBadStoreMagic = 22002;
constexpr int kBadReference = 22005;
constexpr int kResizeTooLarge = 22008;
constexpr int kAbsentFromSegment = 22101;
constexpr int kAbsentFromChain = 150012;
constexpr int kStopped = 150018;
constexpr int kOutOfMemory = 1;

// Row-id-chain store header (kind ODB).
constexpr int cIndex = 0;
constexpr int cAllHead = 4;
constexpr int cFreeHead = 8;
constexpr int cSegHeader = 12;
constexpr int cWidth = 16;
constexpr int cSecondary = 18;
constexpr int cAtOnce = 20;
constexpr int cChunk = 22;
constexpr int cZero = 24;

// Chain block (kind BDB).
constexpr int kNextAll = 0;
constexpr int kNextFree = 4;
constexpr int kCount = 8;
constexpr int kPrev = 12;
constexpr int kNext = 16;
constexpr int kChainIds = 20;

// Parameters the row-id-tree store keeps for its large trees.
constexpr int kTreeSplitPercent = 65;
constexpr int kTreeGrowthMode = 3;
constexpr int kTreeMinChunk = 16;
constexpr int kStackBytes = 48;  // bytes 96 to 143 of the segment store's header block

constexpr int kStopPollIds = 256;
// The paged tree's pins at once: a removal that frees a page on every level
// pins each with both its neighbours and the page above; a split pins each
// split page, the page before it, the page taking the separator, and two new
// pages.
constexpr int kMaxPins = 64;
static_assert(kMaxPins >= 3 * TREE_MAX_LEVELS + 1 && kMaxPins >= 2 * TREE_MAX_LEVELS + 3,
              "the pin table must hold the pins of the largest tree change");

int fail(int code)
{
    set_error(code);
    return -1;
}

bool stopped(const std::atomic<int>* stop) { return stop != nullptr && stop->load() != 0; }
} // namespace

struct DupStore
{
    TreeDesc desc;  // first member: the page functions get back to the store from it
    int selector = 0;
    CacheSet* cs = nullptr;
    int32_t index = 0;
    int width = 0;
    int secondary = 0;
    int chunk = 0;
    int blockSize = 0;
    int32_t address = 0;
    SegStore seg;
    // Row-id-chain store.
    int32_t chainAll = 0;
    int32_t chainFree = 0;
    int atOnce = 1;
    int chainCap = 0;
    // Row-id-tree store.
    int par1 = kTreeSplitPercent;
    int par2 = kTreeGrowthMode;
    uint8_t stack[kStackBytes] = {};
    // Page fetches left to the paged-tree call under way: a tree read from
    // the files could link its leaves in a loop, and one call never needs to
    // visit more pages than the store has.
    int64_t fetchBudget = 0;
    // Pages the paged tree holds pinned, to find their block numbers on free.
    struct Pin
    {
        uint8_t* data = nullptr;
        int32_t block = 0;
        int count = 0;
    } pins[kMaxPins];
    // Blocks of pages the paged tree freed while it held other pages pinned,
    // in the order it freed them: freeing a block rewrites the link of the
    // block before it in the segment store's list of data blocks, which may
    // be one of those pages, and a page pinned twice cannot be written. They
    // are freed once the tree gives back its last pin. A page the tree freed
    // whose block could not be freed (a fetch that failed) waits here too, to
    // be freed at a later release or at the handle's close: the tree names
    // it no more, and nothing else knows it is to go. The store's blocks all
    // go on a drop or a clear, and the waiting ones with them.
    int32_t deferredFrees[kMaxPins] = {};
    int deferredCount = 0;
    // Row-id-chain store: what the chains this handle has walked hold, by
    // their first block: the blocks in chain order, each block's count, a few
    // spans of id ranks (see idRank) that together cover every id of the
    // block, and a rank no id of the chain is above. An add or remove then
    // fetches only the blocks with a span that can hold the id (none for an
    // add above the top) and the block an id goes into. Every write of a
    // chain block through this handle updates the view of its chain; a chain
    // that goes is walked again when next used.
    //
    // What the view keeps of one block lies together: an add or a look-up
    // reads it with one or two memory fetches.
    static constexpr int kSpans = 4;
    struct ChainBlock
    {
        int32_t block = 0;
        int32_t prev = 0;   // the block before it in the chain, 0 for the first
        int32_t count = 0;
        uint64_t spans[2 * kSpans] = {};  // (low, high) pairs; low > high: unused
    };
    struct ChainView
    {
        std::vector<ChainBlock> list;  // in chain order
        uint64_t top = 0;             // valid with hasTop
        bool hasTop = false;
        // The block that last took the top rank (an index into list; a
        // hint only, checked before use): where ascending appends go on.
        size_t topAt = 0;
    };
    // The views by the chain's first block: open addressing over a table of
    // a power of two slots, each holding its view, so that finding a view
    // reads one slot. A view's address holds until the next insert, erase or
    // clear.
    class ViewTable
    {
    public:
        ChainView* find(int32_t key)
        {
            if (slots_.empty()) return nullptr;
            const size_t mask = slots_.size() - 1;
            for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
                Slot& slot = slots_[i];
                if (slot.state == kEmpty) return nullptr;
                if (slot.state == kUsed && slot.key == key) return &slot.view;
            }
        }
        // Adds the view of a key that has none.
        ChainView* insert(int32_t key, ChainView&& view)
        {
            if ((used_ + gone_ + 1) * 2 > slots_.size()) rehash();
            const size_t mask = slots_.size() - 1;
            size_t i = hash(key) & mask;
            while (slots_[i].state == kUsed) i = (i + 1) & mask;
            Slot& slot = slots_[i];
            if (slot.state == kGone) --gone_;
            slot.state = kUsed;
            slot.key = key;
            slot.view = std::move(view);
            ++used_;
            return &slot.view;
        }
        // Drops the view of key, if any.
        void erase(int32_t key)
        {
            if (slots_.empty()) return;
            const size_t mask = slots_.size() - 1;
            for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
                Slot& slot = slots_[i];
                if (slot.state == kEmpty) return;
                if (slot.state == kUsed && slot.key == key) {
                    slot.state = kGone;
                    slot.view = ChainView{};
                    --used_;
                    ++gone_;
                    return;
                }
            }
        }
        void clear()
        {
            slots_.clear();
            used_ = gone_ = 0;
        }

    private:
        static constexpr uint8_t kEmpty = 0;
        static constexpr uint8_t kUsed = 1;
        static constexpr uint8_t kGone = 2;
        struct Slot
        {
            ChainView view;
            int32_t key = 0;
            uint8_t state = kEmpty;
        };
        // The high bits of a multiplicative hash: block numbers that follow
        // each other in steps spread over the table.
        size_t hash(int32_t key) const { return (static_cast<uint32_t>(key) * 0x9E3779B1u) >> shift_; }
        void rehash()
        {
            size_t size = 16;
            shift_ = 28;
            while (size < (used_ + 1) * 4) {
                size *= 2;
                --shift_;
            }
            std::vector<Slot> old(size);
            old.swap(slots_);
            used_ = gone_ = 0;
            const size_t mask = slots_.size() - 1;
            for (Slot& from : old) {
                if (from.state != kUsed) continue;
                size_t i = hash(from.key) & mask;
                while (slots_[i].state == kUsed) i = (i + 1) & mask;
                slots_[i].state = kUsed;
                slots_[i].key = from.key;
                slots_[i].view = std::move(from.view);
                ++used_;
            }
        }
        std::vector<Slot> slots_;
        int shift_ = 28;  // 32 - log2 of the table size
        size_t used_ = 0;
        size_t gone_ = 0;
    };
    ViewTable chains;
    size_t chainBlocksKept = 0;
};

OverflowRef ovref_read(const void* bytes)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    OverflowRef r;
    r.block = seg_rd32(p);
    r.pos = seg_rd16(p + 4);
    r.len = seg_rd16(p + 6);
    return r;
}

void ovref_write(void* bytes, const OverflowRef& ref)
{
    auto* p = static_cast<uint8_t*>(bytes);
    seg_wr32(p, ref.block);
    seg_wr16(p + 4, ref.pos);
    seg_wr16(p + 6, ref.len);
}

namespace
{
// ---------------------------------------------------------------------------
// Row-id order: the main part as an unsigned little-endian integer, then the
// secondary part likewise.

int compareUnsigned(const uint8_t* a, const uint8_t* b, int w)
{
    for (int i = w - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// An unsigned little-endian value of n bytes (1 to 8).
uint64_t loadUnsigned(const uint8_t* p, int n)
{
    switch (n) {
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case 8: {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    default: {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    }
}

int compareIds(const DupStore* s, const uint8_t* a, const uint8_t* b)
{
    const int main = s->width - s->secondary;
    if (main <= 8 && s->secondary <= 8) {
        // Parts that fit a machine word compare as integers.
        const uint64_t ma = loadUnsigned(a, main);
        const uint64_t mb = loadUnsigned(b, main);
        if (ma != mb) return ma < mb ? -1 : 1;
        if (s->secondary == 0) return 0;
        const uint64_t sa = loadUnsigned(a + main, s->secondary);
        const uint64_t sb = loadUnsigned(b + main, s->secondary);
        return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }
    const int c = compareUnsigned(a, b, main);
    return c != 0 ? c : compareUnsigned(a + main, b + main, s->secondary);
}

int treeCompare(const void* a, const void* b, int keySize, int16_t arg, int* result)
{
    const int main = keySize - arg;
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    int c = compareUnsigned(pa, pb, main);
    if (c == 0) c = compareUnsigned(pa + main, pb + main, arg);
    *result = c;
    return 0;
}

// An id of the usual widths (an M-byte main part and an S-byte secondary
// part) as one integer in row-id order.
template <int M, int S>
inline uint64_t wordKey(const uint8_t* p)
{
    uint64_t m = 0;
    std::memcpy(&m, p, M);
    if constexpr (S == 0) {
        return m;
    } else {
        uint64_t v = 0;
        std::memcpy(&v, p + M, S);
        return (m << (8 * S)) | v;
    }
}

// findSorted for those widths: each id compares as one integer.
template <int M, int S>
int findSortedWord(const uint8_t* ids, int32_t n, const uint8_t* id, int32_t* pos)
{
    constexpr size_t w = M + S;
    const uint64_t k = wordKey<M, S>(id);
    const uint64_t last = wordKey<M, S>(ids + static_cast<size_t>(n - 1) * w);
    if (k > last) {
        *pos = n;
        return 0;
    }
    if (k == last) {
        *pos = n - 1;
        return 1;
    }
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const uint64_t x = wordKey<M, S>(ids + static_cast<size_t>(mid) * w);
        if (x == k) {
            *pos = mid;
            return 1;
        }
        if (x < k)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return wordKey<M, S>(ids + static_cast<size_t>(lo) * w) == k ? 1 : 0;
}

// findSorted guided by where most ids of a chain block lie. Defined below.
int findNear(const DupStore* s, const uint8_t* ids, int32_t n, const uint8_t* id, int32_t* pos, uint64_t lo,
             uint64_t hi, int side);

// Where id stands among n ascending ids: 1 found at *pos, 0 not found and
// *pos is where it goes. The last id is tried first, so ascending appends
// need no binary search.
int findSorted(const DupStore* s, const uint8_t* ids, int32_t n, const uint8_t* id, int32_t* pos)
{
    const int w = s->width;
    if (n <= 0) {
        *pos = 0;
        return 0;
    }
    switch (w * 16 + s->secondary) {
    case 2 * 16: return findSortedWord<2, 0>(ids, n, id, pos);
    case 4 * 16: return findSortedWord<4, 0>(ids, n, id, pos);
    case 8 * 16: return findSortedWord<8, 0>(ids, n, id, pos);
    case 4 * 16 + 2: return findSortedWord<2, 2>(ids, n, id, pos);
    case 6 * 16 + 2: return findSortedWord<4, 2>(ids, n, id, pos);
    case 8 * 16 + 4: return findSortedWord<4, 4>(ids, n, id, pos);
    default: break;
    }
    const int last = compareIds(s, id, ids + static_cast<size_t>(n - 1) * w);
    if (last > 0) {
        *pos = n;
        return 0;
    }
    if (last == 0) {
        *pos = n - 1;
        return 1;
    }
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = compareIds(s, id, ids + static_cast<size_t>(mid) * w);
        if (c == 0) {
            *pos = mid;
            return 1;
        }
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return compareIds(s, id, ids + static_cast<size_t>(lo) * w) == 0 ? 1 : 0;
}

// findSorted for the usual widths, with the position guessed first. A chain
// block's ids mostly lie in one dense rank range [lo, hi] (lo, hi: ranks; key
// = rank >> Shift), spread about evenly over it, with a few ids added out of
// order above or below it. side 0: id lies in that range, and the place its
// rank takes there is close to where it stands; side -1 / 1: id is one of
// the few below / above the range, near the start / end of the block. The
// lines around the guess are requested together and bound the search when
// they hold the id between them; else the search goes on in the part before
// or after them. A large block is mostly out of the processor's caches, and
// this reads a few lines at once instead of one line per step of a search
// over the whole block. Any lo, hi and side give the same result, only the
// number of lines read differs.
template <int M, int S, int Shift>
int findNearWord(const uint8_t* ids, int32_t n, const uint8_t* id, int32_t* pos, uint64_t lo, uint64_t hi,
                 int side)
{
    constexpr size_t w = M + S;
    constexpr int32_t kReach = 48;  // ids on each side of the guess
    const uint64_t k = wordKey<M, S>(id);
    auto key = [ids](int32_t i) { return wordKey<M, S>(ids + static_cast<size_t>(i) * w); };
    lo >>= Shift;
    hi >>= Shift;
    int32_t from = 0;
    int32_t to = n;  // the first id not below k lies in [from, to]
    int32_t g = -1;
    if (n <= 2 * kReach + 1) {
        // A small block: all its lines at once.
        const uint8_t* end = ids + static_cast<size_t>(n) * w;
        for (const uint8_t* p = ids; p < end; p += 64) __builtin_prefetch(p);
        __builtin_prefetch(end - 1);
    } else {
        if (side < 0)
            g = 0;
        else if (side > 0)
            g = n - 1;
        else if (lo < hi && lo <= k && k <= hi)
            g = static_cast<int32_t>(static_cast<unsigned __int128>(k - lo) * static_cast<uint64_t>(n - 1)
                                     / (hi - lo));
    }
    if (g >= 0) {
        const int32_t a = std::max<int32_t>(0, g - kReach);
        const int32_t b = std::min<int32_t>(n - 1, g + kReach);
        const uint8_t* end = ids + static_cast<size_t>(b + 1) * w;
        for (const uint8_t* p = ids + static_cast<size_t>(a) * w; p < end; p += 64) __builtin_prefetch(p);
        __builtin_prefetch(end - 1);
        if (k < key(a)) {
            to = a;
        } else if (k > key(b)) {
            from = b + 1;
        } else {
            from = a;
            to = b;
        }
    }
    while (from < to) {
        const int32_t mid = from + (to - from) / 2;
        if (key(mid) < k)
            from = mid + 1;
        else
            to = mid;
    }
    *pos = from;
    return from < n && key(from) == k ? 1 : 0;
}

int findNear(const DupStore* s, const uint8_t* ids, int32_t n, const uint8_t* id, int32_t* pos, uint64_t lo,
             uint64_t hi, int side)
{
    if (n <= 0) {
        *pos = 0;
        return 0;
    }
    switch (s->width * 16 + s->secondary) {
    case 4 * 16: return findNearWord<4, 0, 32>(ids, n, id, pos, lo, hi, side);
    case 8 * 16: return findNearWord<8, 0, 0>(ids, n, id, pos, lo, hi, side);
    case 6 * 16 + 2: return findNearWord<4, 2, 16>(ids, n, id, pos, lo, hi, side);
    case 8 * 16 + 4: return findNearWord<4, 4, 0>(ids, n, id, pos, lo, hi, side);
    default: return findSorted(s, ids, n, id, pos);
    }
}

// Whether place pos of n ids of width w holds id (false outside them): the
// ids of one row lie next to each other, so the place after the id found
// last is tried before a search.
inline bool idIsAt(const uint8_t* ids, int32_t n, int32_t pos, const uint8_t* id, size_t w)
{
    return pos >= 0 && pos < n && std::memcmp(ids + static_cast<size_t>(pos) * w, id, w) == 0;
}

void insertAt(uint8_t* ids, int32_t n, int32_t pos, const void* id, int w)
{
    std::memmove(ids + static_cast<size_t>(pos + 1) * w, ids + static_cast<size_t>(pos) * w,
                 static_cast<size_t>(n - pos) * w);
    std::memcpy(ids + static_cast<size_t>(pos) * w, id, static_cast<size_t>(w));
}

void removeAt(uint8_t* ids, int32_t n, int32_t pos, int w)
{
    std::memmove(ids + static_cast<size_t>(pos) * w, ids + static_cast<size_t>(pos + 1) * w,
                 static_cast<size_t>(n - pos - 1) * w);
    std::memset(ids + static_cast<size_t>(n - 1) * w, 0, static_cast<size_t>(w));
}

// Removes the k ids at positions pos (ascending, distinct) of n ids: each
// stretch between two of them moves once, and the k freed slots at the end
// are zeroed, as k single removals leave them.
void removeAtMany(uint8_t* ids, int32_t n, const int32_t* pos, int k, int w)
{
    if (k <= 0) return;
    int32_t out = pos[0];
    for (int t = 0; t < k; ++t) {
        const int32_t from = pos[t] + 1;
        const int32_t to = t + 1 < k ? pos[t + 1] : n;
        if (to > from)
            std::memmove(ids + static_cast<size_t>(out) * w, ids + static_cast<size_t>(from) * w,
                         static_cast<size_t>(to - from) * w);
        out += to - from;
    }
    std::memset(ids + static_cast<size_t>(n - k) * w, 0, static_cast<size_t>(k) * w);
}

// Positions of the ids one batched removal takes out of one block or
// segment: kept sorted and distinct (an id given twice is removed once).
struct RemovalSet
{
    static constexpr int kMax = 64;
    int32_t pos[kMax];
    int k = 0;
    // Takes position p; false when it is taken already.
    bool take(int32_t p)
    {
        int at = k;
        while (at > 0 && pos[at - 1] >= p) {
            if (pos[at - 1] == p) return false;
            --at;
        }
        std::memmove(pos + at + 1, pos + at, static_cast<size_t>(k - at) * sizeof(int32_t));
        pos[at] = p;
        ++k;
        return true;
    }
};

// Growable byte array for collected ids.
struct IdBuffer
{
    uint8_t* data = nullptr;
    size_t used = 0;
    size_t cap = 0;
    bool owned = true;  // false: a caller's buffer of fixed size, never grown or freed
    IdBuffer() = default;
    IdBuffer(uint8_t* fixed, size_t capacity) : data(fixed), cap(capacity), owned(false) {}
    IdBuffer(const IdBuffer&) = delete;
    IdBuffer& operator=(const IdBuffer&) = delete;
    ~IdBuffer()
    {
        if (owned) std::free(data);
    }
    bool append(const uint8_t* p, size_t bytes)
    {
        if (used + bytes > cap) {
            if (!owned) return false;
            size_t want = cap == 0 ? 1024 : cap * 2;
            while (want < used + bytes) want *= 2;
            auto* grown = static_cast<uint8_t*>(std::realloc(data, want));
            if (grown == nullptr) return false;
            data = grown;
            cap = want;
        }
        std::memcpy(data + used, p, bytes);
        used += bytes;
        return true;
    }
    uint8_t* release()
    {
        uint8_t* p = data;
        data = nullptr;
        used = cap = 0;
        return p;
    }
};

// ---------------------------------------------------------------------------
// Pages of the large row-id trees: whole data blocks of the segment store, the
// page content after the data block's 8-byte header.

DupStore* storeOf(const TreeDesc* d) { return reinterpret_cast<DupStore*>(const_cast<TreeDesc*>(d)); }

// Arms the fetch budget for one paged-tree call; returns the store's tree
// description for that call.
const TreeDesc* arm(DupStore* s)
{
    constexpr int64_t kMostPages = int64_t{1} << 22;
    s->fetchBudget = std::min<int64_t>(s->seg.dataCount, kMostPages) + 2 * TREE_MAX_LEVELS + 8;
    return &s->desc;
}

bool pinAdd(DupStore* s, uint8_t* data, int32_t block)
{
    DupStore::Pin* empty = nullptr;
    for (auto& p : s->pins) {
        if (p.data == data && p.count > 0) {
            ++p.count;
            return true;
        }
        if (p.count == 0 && empty == nullptr) empty = &p;
    }
    if (empty == nullptr) return false;
    *empty = DupStore::Pin{data, block, 1};
    return true;
}

DupStore::Pin* pinFind(DupStore* s, const void* data)
{
    for (auto& p : s->pins)
        if (p.data == data && p.count > 0) return &p;
    return nullptr;
}

void* pageNew(const TreeDesc* d, int32_t* blockOut)
{
    DupStore* s = storeOf(d);
    uint8_t* b = segstore_new_block(&s->seg, blockOut);
    if (b == nullptr) return nullptr;
    if (!pinAdd(s, b, *blockOut)) {
        cache_release(s->cs, b, CACHE_WRITE);
        set_error(kBadArgument);
        return nullptr;
    }
    return b;
}

void* pageFetch(const TreeDesc* d, int32_t block)
{
    DupStore* s = storeOf(d);
    if (s->fetchBudget-- <= 0) {
        set_error(kBadReference);
        return nullptr;
    }
    uint8_t* b = segstore_fetch_block(&s->seg, block);
    if (b == nullptr) return nullptr;
    if (!pinAdd(s, b, block)) {
        cache_release(s->cs, b, CACHE_UNPIN);
        set_error(kBadArgument);
        return nullptr;
    }
    return b;
}

bool pinsHeld(const DupStore* s)
{
    for (const auto& p : s->pins)
        if (p.count > 0) return true;
    return false;
}

// Frees the deferred blocks once the tree holds no page pinned, in the order
// they were deferred. A block that cannot be fetched or freed (the store is
// then as it was) keeps waiting, in its turn, for the next release of the
// tree's last pin. The caller's error code is kept.
void freeDeferred(DupStore* s)
{
    if (s->deferredCount == 0 || pinsHeld(s)) return;
    const KeepCode keep;
    int waiting = 0;
    for (int i = 0; i < s->deferredCount; ++i) {
        const int32_t block = s->deferredFrees[i];
        uint8_t* b = segstore_fetch_block(&s->seg, block);
        if (b == nullptr || segstore_free_block(&s->seg, block, b) != 0) s->deferredFrees[waiting++] = block;
    }
    s->deferredCount = waiting;
}

int pageRelease(const TreeDesc* d, void* page, int request)
{
    DupStore* s = storeOf(d);
    if (DupStore::Pin* p = pinFind(s, page)) --p->count;
    const int rc = cache_release(s->cs, page, request);
    freeDeferred(s);
    return rc;
}

int pageUnpin(const TreeDesc* d, void* page) { return pageRelease(d, page, CACHE_UNPIN); }
int pageWrite(const TreeDesc* d, void* page) { return pageRelease(d, page, CACHE_WRITE); }

int pageFree(const TreeDesc* d, void* page)
{
    DupStore* s = storeOf(d);
    DupStore::Pin* p = pinFind(s, page);
    if (p == nullptr) {
        cache_release(s->cs, page, CACHE_UNPIN);
        return fail(kBadArgument);
    }
    const int32_t block = p->block;
    --p->count;
    // With other pages pinned, or freed before it and waiting, its turn
    // comes once the last pin is given back (in the order the tree freed
    // them). A table full of waiting blocks (never so for one tree call)
    // frees it at once.
    if (s->deferredCount == kMaxPins) return segstore_free_block(&s->seg, block, static_cast<uint8_t*>(page));
    if (!pinsHeld(s) && s->deferredCount == 0) {
        // The tree names the page no more: a block whose free fails waits
        // for a later release, as a deferred one whose free failed does.
        if (segstore_free_block(&s->seg, block, static_cast<uint8_t*>(page)) != 0)
            s->deferredFrees[s->deferredCount++] = block;
        return 0;
    }
    s->deferredFrees[s->deferredCount++] = block;
    const int rc = cache_release(s->cs, page, CACHE_UNPIN);
    freeDeferred(s);
    return rc;
}

// Leave for one tree change to pin all its pages in a small cache of the
// segment store's kind.
int pageAllowPins(const TreeDesc* d, bool allow)
{
    const DupStore* s = storeOf(d);
    return cache_allow_pins_past_capacity(s->cs, s->seg.kind, allow);
}

void setupTreeDesc(DupStore* s)
{
    TreeDesc& d = s->desc;
    d = TreeDesc{};
    d.cache = s->cs;
    d.kind = ODB;
    d.ownerTag = s->index;
    d.keySize = s->width;
    d.compareArg = static_cast<int16_t>(s->secondary);
    d.valueSize = 0;
    d.pageSize = s->blockSize;
    d.headerOffset = SEG_BLOCK_HEADER;
    d.newPage = pageNew;
    d.fetchPage = pageFetch;
    d.releasePage = pageUnpin;
    d.writePage = pageWrite;
    d.freePage = pageFree;
    d.allowPinsPastCapacity = pageAllowPins;
    d.compare = treeCompare;
    d.splitPercent = s->par1;
}

// ---------------------------------------------------------------------------
// Row-id-chain store: header and chain blocks.

void fillChainHeader(const DupStore* s, uint8_t* h)
{
    seg_wr32(h + cIndex, s->index);
    seg_wr32(h + cAllHead, s->chainAll);
    seg_wr32(h + cFreeHead, s->chainFree);
    seg_wr32(h + cSegHeader, s->seg.header);
    seg_wr16(h + cWidth, static_cast<uint16_t>(s->width));
    seg_wr16(h + cSecondary, static_cast<uint16_t>(s->secondary));
    seg_wr16(h + cAtOnce, static_cast<uint16_t>(s->atOnce));
    seg_wr16(h + cChunk, static_cast<uint16_t>(s->chunk));
    seg_wr32(h + cZero, 0);
}

int writeChainHeader(DupStore* s)
{
    auto* h = static_cast<uint8_t*>(cache_fetch(s->cs, ODB, s->address, s->index));
    if (h == nullptr) return -1;
    fillChainHeader(s, h);
    return cache_release(s->cs, h, CACHE_WRITE);
}

// A block of a key's chain, checked: its count fits the block and its
// backward link names the block the walk came from.
uint8_t* fetchChain(DupStore* s, int32_t block, int32_t expectPrev)
{
    if (block <= 0) {
        set_error(kBadReference);
        return nullptr;
    }
    auto* b = static_cast<uint8_t*>(cache_fetch(s->cs, BDB, block, s->index));
    if (b == nullptr) return nullptr;
    const int32_t count = seg_rd32(b + kCount);
    if (count < 0 || count > s->chainCap || seg_rd32(b + kPrev) != expectPrev || seg_rd32(b + kNext) < 0) {
        cache_release(s->cs, b, CACHE_UNPIN);
        set_error(kBadReference);
        return nullptr;
    }
    return b;
}

// Chain blocks kept in views at most; beyond it the views are all dropped.
constexpr size_t kMaxChainBlocksKept = size_t{1} << 20;

void forgetChain(DupStore* s, int32_t first)
{
    DupStore::ChainView* v = s->chains.find(first);
    if (v == nullptr) return;
    s->chainBlocksKept -= v->list.size();
    s->chains.erase(first);
}

void forgetChains(DupStore* s)
{
    s->chains.clear();
    s->chainBlocksKept = 0;
}

// ---- spans of a chain block in a view ------------------------------------
//
// An id's rank is the first 8 bytes of its order (main part, then secondary
// part, most significant byte first), so a <= b gives rank(a) <= rank(b) and
// ids of up to 8 bytes have distinct ranks. A block's spans are rank ranges
// that hold every id of the block between them. Ids were placed into the
// blocks in the order they came: ascending appends fill each block with one
// dense range, while an id added among older ones may go into a block whose
// range is far away. Keeping such an id in a span of its own instead of
// widening the block's range keeps the ranges of the blocks apart, so a
// lookup fetches the one block that holds the id.
uint64_t idRank(const DupStore* s, const uint8_t* id)
{
    // The usual widths in one load each (the same values as below).
    switch (s->width * 16 + s->secondary) {
    case 4 * 16: return wordKey<4, 0>(id) << 32;
    case 8 * 16: return wordKey<8, 0>(id);
    case 6 * 16 + 2: return wordKey<4, 2>(id) << 16;
    case 8 * 16 + 4: return wordKey<4, 4>(id);
    default: break;
    }
    const int w = s->width;
    const int sec = s->secondary;
    const int main = w - sec;
    if (w <= 8) {
        uint64_t v = loadUnsigned(id, main);
        if (sec > 0) v = (v << (8 * sec)) | loadUnsigned(id + main, sec);
        return w == 8 ? v : v << (64 - 8 * w);
    }
    uint64_t v = 0;
    int got = 0;
    for (int i = main - 1; i >= 0 && got < 8; --i, ++got) v = (v << 8) | id[i];
    for (int i = sec - 1; i >= 0 && got < 8; --i, ++got) v = (v << 8) | id[main + i];
    return v;
}

constexpr int kSpans = DupStore::kSpans;

uint64_t* spansOf(DupStore::ChainView& v, size_t i) { return v.list[i].spans; }
const uint64_t* spansOf(const DupStore::ChainView& v, size_t i) { return v.list[i].spans; }

void spansClear(uint64_t* c)
{
    for (int k = 0; k < kSpans; ++k) {
        c[2 * k] = 1;
        c[2 * k + 1] = 0;
    }
}

bool spansHold(const uint64_t* c, uint64_t r)
{
    for (int k = 0; k < kSpans; ++k)
        if (c[2 * k] <= r && r <= c[2 * k + 1]) return true;
    return false;
}

// findNear for the ids of block i of a view: its widest span is taken for
// the block's dense range, and a narrower span that holds the id for a few
// ids below or above it.
int viewFind(const DupStore* s, const DupStore::ChainView& v, size_t i, const uint8_t* ids, int32_t n,
             const uint8_t* id, int32_t* pos)
{
    const uint64_t* c = v.list[i].spans;
    const uint64_t r = idRank(s, id);
    int widest = -1;
    int holds = -1;
    for (int k = 0; k < kSpans; ++k) {
        const uint64_t lo = c[2 * k];
        const uint64_t hi = c[2 * k + 1];
        if (lo > hi) continue;
        if (widest < 0 || hi - lo > c[2 * widest + 1] - c[2 * widest]) widest = k;
        if (lo <= r && r <= hi && (holds < 0 || hi - lo > c[2 * holds + 1] - c[2 * holds])) holds = k;
    }
    if (holds < 0) return findSorted(s, ids, n, id, pos);
    const int side = holds == widest ? 0 : (r < c[2 * widest] ? -1 : 1);
    return findNear(s, ids, n, id, pos, c[2 * widest], c[2 * widest + 1], side);
}

bool spansHaveFree(const uint64_t* c)
{
    for (int k = 0; k < kSpans; ++k)
        if (c[2 * k] > c[2 * k + 1]) return true;
    return false;
}

// Takes rank r into the spans: a free span of its own when there is one,
// else the nearest span widens to it.
void spansAdd(uint64_t* c, uint64_t r)
{
    if (spansHold(c, r)) return;
    int best = -1;
    uint64_t bestDistance = ~uint64_t{0};
    for (int k = 0; k < kSpans; ++k) {
        uint64_t& lo = c[2 * k];
        uint64_t& hi = c[2 * k + 1];
        if (lo > hi) {
            lo = hi = r;
            return;
        }
        const uint64_t d = r < lo ? lo - r : r - hi;
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    uint64_t& lo = c[2 * best];
    uint64_t& hi = c[2 * best + 1];
    if (r < lo)
        lo = r;
    else
        hi = r;
}

// Spans for the n ids of a block (ascending): one dense range, split where
// ids lie far apart (gaps well above the block's mean gap, the widest first).
// rank(id) is idRank for the store's width.
//
// A chain's view takes the spans of every block of the chain when it is
// first used, so this reads few ids of a large block: every kSampleStride-th
// id, then every id of the few sample intervals wide enough to hide a gap
// worth a cut (one cut at the widest gap of each). A gap the samples miss
// only leaves a span wider than needed; spans always cover every id of a
// block in order, because each one starts and ends at ids next to its cuts.
constexpr int32_t kSampleStride = 32;

template <typename Rank>
void spansOneRange(const uint8_t* ids, int32_t n, uint64_t* c, size_t w, Rank rank)
{
    // Out of order (a damaged block): one span over all of them.
    uint64_t lo = rank(ids);
    uint64_t hi = lo;
    for (int32_t k = 1; k < n; ++k) {
        const uint64_t x = rank(ids + static_cast<size_t>(k) * w);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    c[0] = lo;
    c[1] = hi;
}

template <typename Rank>
void spansFromIdsWith(const uint8_t* ids, int32_t n, uint64_t* c, size_t w, Rank rank)
{
    spansClear(c);
    if (n <= 0) return;
    struct Gap
    {
        uint64_t size = 0;
        int32_t at = 0;  // the first id after the gap (sampled: the interval's first id)
    } gaps[kSpans - 1];
    auto keep = [&gaps](uint64_t g, int32_t at) {
        if (g <= gaps[kSpans - 2].size) return;
        int k = kSpans - 2;
        while (k > 0 && gaps[k - 1].size < g) {
            gaps[k] = gaps[k - 1];
            --k;
        }
        gaps[k] = {g, at};
    };
    const uint64_t firstRank = rank(ids);
    const uint64_t lastRank = rank(ids + static_cast<size_t>(n - 1) * w);
    if (lastRank < firstRank) return spansOneRange(ids, n, c, w, rank);
    const uint64_t mean = (lastRank - firstRank) / static_cast<uint64_t>(n);
    int32_t cuts[kSpans - 1];
    int m = 0;
    if (n <= 4 * kSampleStride) {
        uint64_t prev = firstRank;
        for (int32_t j = 1; j < n; ++j) {
            const uint64_t r = rank(ids + static_cast<size_t>(j) * w);
            if (r < prev) return spansOneRange(ids, n, c, w, rank);
            keep(r - prev, j);
            prev = r;
        }
        for (const Gap& g : gaps)
            if (g.size > 0 && g.size / 8 > mean) cuts[m++] = g.at;
    } else {
        // Sample intervals [a, a + stride] (the last one ends at the last
        // id), the widest first.
        uint64_t prev = firstRank;
        for (int32_t a = 0; a < n - 1; a += kSampleStride) {
            const int32_t b = std::min<int32_t>(a + kSampleStride, n - 1);
            const uint64_t r = rank(ids + static_cast<size_t>(b) * w);
            if (r < prev) return spansOneRange(ids, n, c, w, rank);
            keep(r - prev, a);
            prev = r;
        }
        // No single gap of an interval is wider than the interval.
        for (const Gap& g : gaps) {
            if (g.size == 0 || g.size / 8 <= mean) continue;
            const int32_t a = g.at;
            const int32_t b = std::min<int32_t>(a + kSampleStride, n - 1);
            uint64_t before = rank(ids + static_cast<size_t>(a) * w);
            uint64_t widest = 0;
            int32_t at = 0;
            for (int32_t j = a + 1; j <= b; ++j) {
                const uint64_t r = rank(ids + static_cast<size_t>(j) * w);
                if (r < before) return spansOneRange(ids, n, c, w, rank);
                if (r - before > widest) {
                    widest = r - before;
                    at = j;
                }
                before = r;
            }
            if (widest / 8 > mean) cuts[m++] = at;
        }
    }
    for (int k = 1; k < m; ++k)
        for (int j = k; j > 0 && cuts[j - 1] > cuts[j]; --j) std::swap(cuts[j - 1], cuts[j]);
    int32_t from = 0;
    for (int k = 0; k <= m; ++k) {
        const int32_t to = k < m ? cuts[k] : n;  // ids [from, to)
        c[2 * k] = rank(ids + static_cast<size_t>(from) * w);
        c[2 * k + 1] = rank(ids + static_cast<size_t>(to - 1) * w);
        from = to;
    }
}

// spansFromIdsWith with the ranks of the usual widths computed inline (a
// chain's view takes the ranks of every id of each of its blocks).
void spansFromIds(const DupStore* s, const uint8_t* ids, int32_t n, uint64_t* c)
{
    const size_t w = static_cast<size_t>(s->width);
    switch (s->width * 16 + s->secondary) {
    case 4 * 16: return spansFromIdsWith(ids, n, c, w, [](const uint8_t* p) { return wordKey<4, 0>(p) << 32; });
    case 8 * 16: return spansFromIdsWith(ids, n, c, w, [](const uint8_t* p) { return wordKey<8, 0>(p); });
    case 6 * 16 + 2:
        return spansFromIdsWith(ids, n, c, w, [](const uint8_t* p) { return wordKey<4, 2>(p) << 16; });
    case 8 * 16 + 4: return spansFromIdsWith(ids, n, c, w, [](const uint8_t* p) { return wordKey<4, 4>(p); });
    default: return spansFromIdsWith(ids, n, c, w, [s](const uint8_t* p) { return idRank(s, p); });
    }
}

// Records what block i of a view holds now (its pinned data b): its count,
// and its spans kept within its first and last id. An id added to the block
// is taken into its spans before.
void viewNote(const DupStore* s, DupStore::ChainView& v, size_t i, const uint8_t* b)
{
    const int32_t count = seg_rd32(b + kCount);
    v.list[i].count = count;
    uint64_t* c = spansOf(v, i);
    if (count <= 0 || count > s->chainCap) {
        spansClear(c);
        return;
    }
    const uint64_t lo = idRank(s, b + kChainIds);
    const uint64_t hi = idRank(s, b + kChainIds + static_cast<size_t>(count - 1) * s->width);
    for (int k = 0; k < kSpans; ++k) {
        if (c[2 * k] > c[2 * k + 1]) continue;
        c[2 * k] = std::max(c[2 * k], lo);
        c[2 * k + 1] = std::min(c[2 * k + 1], hi);
    }
    if (!v.hasTop || hi >= v.top) {
        v.top = hi;
        v.hasTop = true;
        v.topAt = i;
    }
}

// Appends block `block` (its pinned data b) to a view, spans from its ids.
void viewAppend(const DupStore* s, DupStore::ChainView& v, int32_t block, const uint8_t* b)
{
    DupStore::ChainBlock e;
    e.block = block;
    e.prev = v.list.empty() ? 0 : v.list.back().block;
    v.list.push_back(e);
    const int32_t count = seg_rd32(b + kCount);
    if (count > 0 && count <= s->chainCap) spansFromIds(s, b + kChainIds, count, spansOf(v, v.list.size() - 1));
    viewNote(s, v, v.list.size() - 1, b);
}

// The view of the chain that starts at first, walked (every block checked)
// when the handle has none. nullptr on failure.
DupStore::ChainView* chainView(DupStore* s, int32_t first)
{
    if (DupStore::ChainView* known = s->chains.find(first)) return known;
    DupStore::ChainView v;
    int32_t prev = 0;
    for (int32_t block = first; block != 0;) {
        uint8_t* b = fetchChain(s, block, prev);
        if (b == nullptr) return nullptr;
        const int32_t next = seg_rd32(b + kNext);
        viewAppend(s, v, block, b);
        cache_release(s->cs, b, CACHE_UNPIN);
        prev = block;
        block = next;
    }
    if (s->chainBlocksKept + v.list.size() > kMaxChainBlocksKept) forgetChains(s);
    s->chainBlocksKept += v.list.size();
    return s->chains.insert(first, std::move(v));
}

// Whether block i of a view may hold the id of rank r.
bool viewMayHold(const DupStore::ChainView& v, size_t i, uint64_t r)
{
    return v.list[i].count > 0 && spansHold(spansOf(v, i), r);
}

// Block i of a view, fetched and checked against its chain.
uint8_t* viewFetch(DupStore* s, const DupStore::ChainView& v, size_t i)
{
    return fetchChain(s, v.list[i].block, v.list[i].prev);
}

// Appends a run of atOnce blocks after `last` (0: a new chain), placing
// m ids (ascending) into its blocks in order; more blocks follow while ids are
// left. *firstOut is the first new block. view: the view of the chain, which
// receives the new blocks.
//
// The run's blocks are all taken before any of them is filled, and the run
// is linked after `last` only once it is complete: a run that cannot be had
// whole (a damaged free list, no block left) changes no list, so that the
// list keeps exactly the ids its key counts. Blocks of the free list it
// looked at stay there; blocks it allocated go onto the free list. So too a
// run whose blocks cannot be filled, or whose link into the chain and the
// header naming its blocks taken cannot both be made: it is given back
// whole and the chain stays as it was. *linked (when given) tells after a
// failure whether the run was linked after `last` all the same (a block
// that could not be written back keeps the change in memory): the chain
// then holds its ids.
int chainNewRun(DupStore* s, int32_t last, const uint8_t* ids, int32_t m, int32_t* firstOut,
                DupStore::ChainView* view = nullptr, bool* linked = nullptr)
{
    const int w = s->width;
    const int32_t need = std::max<int32_t>(s->atOnce, m > 0 ? (m - 1) / s->chainCap + 1 : 0);
    std::vector<int32_t> run;
    run.reserve(static_cast<size_t>(need));
    int32_t freeAt = s->chainFree;
    size_t fromFreeList = 0;
    int rc = 0;
    while (rc == 0 && static_cast<int32_t>(run.size()) < need) {
        int32_t block = 0;
        if (freeAt != 0) {
            block = freeAt;
            auto* b = static_cast<uint8_t*>(cache_fetch(s->cs, BDB, block, s->index));
            if (b == nullptr) {
                rc = -1;
                break;
            }
            const int32_t nextFree = seg_rd32(b + kNextFree);
            cache_release(s->cs, b, CACHE_UNPIN);
            // A link back to a block this run took already (the block
            // itself included) would hand that block out twice: in the run
            // and again, or as the free list's new head while in use.
            if (nextFree < 0 || nextFree == block || std::find(run.begin(), run.end(), nextFree) != run.end()) {
                rc = fail(kBadReference);
                break;
            }
            freeAt = nextFree;
            ++fromFreeList;
        } else {
            auto* b = static_cast<uint8_t*>(cache_allocate(s->cs, BDB, s->index, &block));
            if (b == nullptr) {
                rc = -1;
                break;
            }
            seg_wr32(b + kNextAll, s->chainAll);
            s->chainAll = block;
            if (cache_release(s->cs, b, CACHE_WRITE) != 0) rc = -1;
        }
        run.push_back(block);
    }
    // Puts block k of the run at the head of the free list; a block that
    // cannot be had is lost to the store, never to a list.
    auto pushFree = [&](size_t k) {
        auto* b = static_cast<uint8_t*>(cache_fetch(s->cs, BDB, run[k], s->index));
        if (b == nullptr) return;
        seg_wr32(b + kNextFree, s->chainFree);
        s->chainFree = run[k];
        cache_release(s->cs, b, CACHE_WRITE);
    };
    // Writes the header as the lists now stand and fails with code.
    auto failWith = [&](int code) {
        writeChainHeader(s);
        set_error(code);
        return -1;
    };
    if (rc != 0) {
        // The free list is left as it was (every block of it the run took
        // is still on it, in order, since allocation starts only after its
        // end), and the allocated blocks go in front of it.
        const int code = last_error();
        for (size_t k = fromFreeList; k < run.size(); ++k) pushFree(k);
        return failWith(code);
    }
    s->chainFree = freeAt;

    // A run that cannot be filled and linked goes back onto the free list,
    // its blocks in reverse order: those that came from the free list are
    // then linked as they were, so that a header the store could not write
    // still names a free list that holds them all.
    auto giveBack = [&]() {
        const int code = last_error();
        for (size_t k = run.size(); k-- > 0;) pushFree(k);
        return failWith(code);
    };
    int32_t done = 0;
    for (size_t k = 0; rc == 0 && k < run.size(); ++k) {
        const int32_t block = run[k];
        auto* b = static_cast<uint8_t*>(cache_fetch(s->cs, BDB, block, s->index));
        if (b == nullptr) {
            rc = -1;
            break;
        }
        const int32_t take = std::min<int32_t>(m - done, s->chainCap);
        seg_wr32(b + kNextFree, 0);
        seg_wr32(b + kCount, take);
        seg_wr32(b + kPrev, k == 0 ? last : run[k - 1]);
        seg_wr32(b + kNext, k + 1 < run.size() ? run[k + 1] : 0);
        std::memset(b + kChainIds, 0, static_cast<size_t>(s->blockSize - kChainIds));
        if (take > 0) std::memcpy(b + kChainIds, ids + static_cast<size_t>(done) * w, static_cast<size_t>(take) * w);
        done += take;
        if (view != nullptr) {
            viewAppend(s, *view, block, b);
            ++s->chainBlocksKept;
        }
        if (cache_release(s->cs, b, CACHE_WRITE) != 0) rc = -1;
    }
    if (rc != 0) return giveBack();
    // The run joins the chain last, with the header block and the chain's
    // last block both pinned first: a run linked into a chain whose header
    // still named its blocks free would be handed out again.
    auto* h = static_cast<uint8_t*>(cache_fetch(s->cs, ODB, s->address, s->index));
    if (h == nullptr) return giveBack();
    uint8_t* p = nullptr;
    if (last != 0) {
        p = static_cast<uint8_t*>(cache_fetch(s->cs, BDB, last, s->index));
        if (p == nullptr) {
            cache_release(s->cs, h, CACHE_UNPIN);
            return giveBack();
        }
        seg_wr32(p + kNext, run.front());
        if (linked != nullptr) *linked = true;
        rc = cache_release(s->cs, p, CACHE_WRITE);
    }
    fillChainHeader(s, h);
    if (cache_release(s->cs, h, CACHE_WRITE) != 0) {
        // A new chain is named by no list until the caller has its first
        // block: a header kept in memory naming its blocks taken would leave
        // them to nothing.
        if (last == 0) return giveBack();
        rc = -1;
    }
    if (rc == 0) *firstOut = run.front();
    return rc;
}

// Walks a chain from first, calling fn(block data, block number) for each
// block; fn returns 0 to go on, 1 to stop, -1 on failure. The block is
// unpinned after fn unless fn set *keep (then fn owns the pin).
template <typename Fn>
int chainWalk(DupStore* s, int32_t first, Fn fn)
{
    int32_t prev = 0;
    for (int32_t block = first; block != 0;) {
        uint8_t* b = fetchChain(s, block, prev);
        if (b == nullptr) return -1;
        const int32_t next = seg_rd32(b + kNext);
        bool keep = false;
        const int r = fn(b, block, &keep);
        if (!keep) cache_release(s->cs, b, CACHE_UNPIN);
        if (r != 0) return r;
        prev = block;
        block = next;
    }
    return 0;
}

// Whether block i of a view takes an id above every id of the chain: it has
// room and its spans hold the chain's top rank.
bool takesTop(const DupStore* s, const DupStore::ChainView& v, size_t i)
{
    return v.list[i].count < s->chainCap && v.list[i].count > 0 && spansHold(spansOf(v, i), v.top);
}

// Adds id to a chain: 1 there already, 0 added, -1 failure, with *placed
// telling after a failure whether the id is in the chain all the same.
int chainAdd(DupStore* s, int32_t first, const uint8_t* id, bool* placed)
{
    // Every block that may hold the id is searched, so an id already anywhere
    // in the chain is never added a second time. Where it goes: above every
    // id, the last block that holds the highest one and has room (the run of
    // ascending appends goes on); else a block with room whose spans hold it
    // already, then one with a free span, then the first block with room.
    DupStore::ChainView* v = chainView(s, first);
    if (v == nullptr) return -1;
    const uint64_t r = idRank(s, id);
    const bool mayBeThere = v->hasTop && r <= v->top;
    const size_t none = v->list.size();
    size_t target = none;
    // The block found for the id while looking for it stays pinned, with
    // the id's place there, for the insert.
    uint8_t* held = nullptr;
    int32_t heldPos = 0;
    if (!mayBeThere && v->hasTop && v->topAt < none && takesTop(s, *v, v->topAt)) {
        // Ascending appends: the hinted block takes the id unless a later
        // block does too (the last one wins, as in the full look below).
        target = v->topAt;
        for (size_t i = target + 1; i < none; ++i)
            if (takesTop(s, *v, i)) target = i;
    } else {
        size_t inSpan = none;
        size_t withFree = none;
        size_t withRoom = none;
        size_t atTop = none;
        for (size_t i = 0; i < none; ++i) {
            const bool room = v->list[i].count < s->chainCap;
            if (mayBeThere && viewMayHold(*v, i, r)) {
                uint8_t* b = viewFetch(s, *v, i);
                if (b == nullptr) {
                    if (held != nullptr) cache_release(s->cs, held, CACHE_UNPIN);
                    return -1;
                }
                int32_t pos = 0;
                const int found = viewFind(s, *v, i, b + kChainIds, seg_rd32(b + kCount), id, &pos);
                if (found == 1) {
                    cache_release(s->cs, b, CACHE_UNPIN);
                    if (held != nullptr) cache_release(s->cs, held, CACHE_UNPIN);
                    return 1;
                }
                if (room && inSpan == none) {
                    inSpan = i;
                    held = b;
                    heldPos = pos;
                } else {
                    cache_release(s->cs, b, CACHE_UNPIN);
                }
            }
            if (!room) continue;
            if (withRoom == none) withRoom = i;
            if (withFree == none && spansHaveFree(spansOf(*v, i))) withFree = i;
            if (!mayBeThere && v->hasTop && v->list[i].count > 0 && spansHold(spansOf(*v, i), v->top)) atTop = i;
        }
        target = atTop;
        if (target == none) target = inSpan;
        if (target == none) target = withFree;
        if (target == none) target = withRoom;
        if (held != nullptr && target != inSpan) {
            cache_release(s->cs, held, CACHE_UNPIN);
            held = nullptr;
        }
    }
    if (target == none) {
        const int32_t last = v->list.empty() ? 0 : v->list.back().block;
        int32_t runFirst = 0;
        if (chainNewRun(s, last, id, 1, &runFirst, v, placed) == 0) return 0;
        forgetChain(s, first);
        return -1;
    }
    uint8_t* b = held != nullptr ? held : viewFetch(s, *v, target);
    if (b == nullptr) return -1;
    const int32_t count = seg_rd32(b + kCount);
    if (count >= s->chainCap) {
        cache_release(s->cs, b, CACHE_UNPIN);
        forgetChain(s, first);
        return fail(kBadReference);
    }
    int32_t pos = heldPos;
    if (held == nullptr) viewFind(s, *v, target, b + kChainIds, count, id, &pos);
    insertAt(b + kChainIds, count, pos, id, s->width);
    seg_wr32(b + kCount, count + 1);
    spansAdd(spansOf(*v, target), r);
    if (pos == count && count > 0) {
        // Above every id of the block: its first id stays, its spans lay
        // within the first id and the old last one and now reach this one,
        // so viewNote's clipping would leave them as they are.
        v->list[target].count = count + 1;
        if (!v->hasTop || r >= v->top) {
            v->top = r;
            v->hasTop = true;
            v->topAt = target;
        }
    } else {
        viewNote(s, *v, target, b);
    }
    *placed = true;
    return cache_release(s->cs, b, CACHE_WRITE) == 0 ? 0 : -1;
}

// Removes id from a chain; *gone tells whether it left the chain, also
// when writing its block back failed afterwards.
int chainRemove(DupStore* s, int32_t first, const uint8_t* id, bool* gone)
{
    DupStore::ChainView* v = chainView(s, first);
    if (v == nullptr) return -1;
    const uint64_t r = idRank(s, id);
    for (size_t i = 0; i < v->list.size(); ++i) {
        if (!viewMayHold(*v, i, r)) continue;
        uint8_t* b = viewFetch(s, *v, i);
        if (b == nullptr) return -1;
        const int32_t count = seg_rd32(b + kCount);
        int32_t pos = 0;
        if (viewFind(s, *v, i, b + kChainIds, count, id, &pos) != 1) {
            cache_release(s->cs, b, CACHE_UNPIN);
            continue;
        }
        removeAt(b + kChainIds, count, pos, s->width);
        seg_wr32(b + kCount, count - 1);
        viewNote(s, *v, i, b);
        *gone = true;
        return cache_release(s->cs, b, CACHE_WRITE) == 0 ? 0 : -1;
    }
    return fail(kAbsentFromChain);
}

// Removes up to RemovalSet::kMax ids from a chain: the ids that lie in one
// block leave it with one move of its ids. gone[j] tells whether ids[j] was
// there; *removed counts them (also after a failure part-way).
int chainRemoveMany(DupStore* s, int32_t first, const void* const* ids, int m, int32_t* removed, uint8_t* gone)
{
    DupStore::ChainView* v = chainView(s, first);
    if (v == nullptr) return -1;
    const size_t none = v->list.size();
    size_t cur = none;  // the pinned block, with its removals in set
    uint8_t* b = nullptr;
    int32_t count = 0;
    RemovalSet set;
    int32_t after = -1;  // the place after the id found last in the pinned block
    auto flush = [&]() {
        if (cur == none) return 0;
        int rc = 0;
        if (set.k > 0) {
            removeAtMany(b + kChainIds, count, set.pos, set.k, s->width);
            seg_wr32(b + kCount, count - set.k);
            viewNote(s, *v, cur, b);
            rc = cache_release(s->cs, b, CACHE_WRITE) == 0 ? 0 : -1;
        } else {
            cache_release(s->cs, b, CACHE_UNPIN);
        }
        cur = none;
        b = nullptr;
        set.k = 0;
        return rc;
    };
    for (int j = 0; j < m; ++j) {
        const auto* id = static_cast<const uint8_t*>(ids[j]);
        const uint64_t r = idRank(s, id);
        gone[j] = 0;
        int32_t pos = 0;
        // The ids of one row lie next to each other: the place after the id
        // found last is tried before a search.
        if (cur != none) {
            const size_t w = static_cast<size_t>(s->width);
            bool here = idIsAt(b + kChainIds, count, after, id, w);
            if (here)
                pos = after;
            else
                here = spansHold(spansOf(*v, cur), r) && viewFind(s, *v, cur, b + kChainIds, count, id, &pos) == 1;
            if (here) {
                if (set.take(pos)) {
                    gone[j] = 1;
                    ++*removed;
                }
                after = pos + 1;
                continue;
            }
        }
        after = -1;
        for (size_t i = 0; i < v->list.size(); ++i) {
            if (i == cur || !viewMayHold(*v, i, r)) continue;
            if (flush() != 0) return -1;
            uint8_t* c = viewFetch(s, *v, i);
            if (c == nullptr) return -1;
            const int32_t n = seg_rd32(c + kCount);
            if (n < 0 || n > s->chainCap) {
                cache_release(s->cs, c, CACHE_UNPIN);
                forgetChain(s, first);
                return fail(kBadReference);
            }
            if (viewFind(s, *v, i, c + kChainIds, n, id, &pos) != 1) {
                cache_release(s->cs, c, CACHE_UNPIN);
                continue;
            }
            cur = i;
            b = c;
            count = n;
            after = pos + 1;
            set.take(pos);
            gone[j] = 1;
            ++*removed;
            break;
        }
    }
    return flush();
}

// Whether two ids have the same main part (the row id without its
// secondary part).
bool sameMain(const DupStore* s, const uint8_t* a, const uint8_t* b)
{
    return std::memcmp(a, b, static_cast<size_t>(s->width - s->secondary)) == 0;
}

// Whether the ids at positions pos[0..m) (ascending) of n ascending ids are
// every id with their main part: the positions follow each other and the ids
// next to them have another main part. Then any m ascending ids of that main
// part can take their places without breaking the order.
bool wholeRun(const DupStore* s, const uint8_t* ids, int32_t n, const int32_t* pos, int m)
{
    const size_t w = static_cast<size_t>(s->width);
    for (int t = 1; t < m; ++t)
        if (pos[t] != pos[t - 1] + 1) return false;
    const uint8_t* first = ids + static_cast<size_t>(pos[0]) * w;
    if (pos[0] > 0 && sameMain(s, ids + static_cast<size_t>(pos[0] - 1) * w, first)) return false;
    const int32_t after = pos[m - 1] + 1;
    return after >= n || !sameMain(s, ids + static_cast<size_t>(after) * w, first);
}

// The chain form of dupstore_rewrite; *rewritten tells whether new ids went
// into the chain, also when writing a block back failed afterwards.
int chainRewrite(DupStore* s, int32_t first, const void* const* olds, const void* const* news, int m,
                 DupPlace* places, bool placed, bool* rewritten)
{
    DupStore::ChainView* v = chainView(s, first);
    if (v == nullptr) return -1;
    const size_t none = v->list.size();
    const size_t w = static_cast<size_t>(s->width);
    struct Loc
    {
        size_t block;
        int32_t pos;
    } loc[RemovalSet::kMax];
    if (placed) {
        // The places a look-up found; each is checked against the block
        // before anything is written.
        size_t at = 0;
        for (int j = 0; j < m; ++j) {
            if (at >= none || v->list[at].block != places[j].block) {
                at = 0;
                while (at < none && v->list[at].block != places[j].block) ++at;
                if (at == none) return 0;
            }
            loc[j] = {at, places[j].pos};
        }
    } else {
        size_t cur = none;
        uint8_t* b = nullptr;
        int32_t count = 0;
        auto unpin = [&]() {
            if (b != nullptr) cache_release(s->cs, b, CACHE_UNPIN);
            b = nullptr;
            cur = none;
        };
        // Where each old id is (read only).
        for (int j = 0; j < m; ++j) {
            const auto* id = static_cast<const uint8_t*>(olds[j]);
            const uint64_t r = idRank(s, id);
            int32_t pos = 0;
            // The ids of one row lie next to each other: the one after the
            // id just found is tried before a search.
            if (j > 0 && cur != none && loc[j - 1].block == cur
                && idIsAt(b + kChainIds, count, loc[j - 1].pos + 1, id, w)) {
                loc[j] = {cur, loc[j - 1].pos + 1};
                continue;
            }
            if (cur != none && spansHold(spansOf(*v, cur), r)
                && viewFind(s, *v, cur, b + kChainIds, count, id, &pos) == 1) {
                loc[j] = {cur, pos};
                continue;
            }
            bool found = false;
            for (size_t i = 0; i < none && !found; ++i) {
                if (i == cur || !viewMayHold(*v, i, r)) continue;
                uint8_t* c = viewFetch(s, *v, i);
                if (c == nullptr) {
                    unpin();
                    return -1;
                }
                const int32_t n = seg_rd32(c + kCount);
                if (n < 0 || n > s->chainCap) {
                    cache_release(s->cs, c, CACHE_UNPIN);
                    unpin();
                    forgetChain(s, first);
                    return fail(kBadReference);
                }
                if (viewFind(s, *v, i, c + kChainIds, n, id, &pos) != 1) {
                    cache_release(s->cs, c, CACHE_UNPIN);
                    continue;
                }
                unpin();
                cur = i;
                b = c;
                count = n;
                loc[j] = {i, pos};
                found = true;
            }
            if (!found) {
                unpin();
                return 0;
            }
        }
        unpin();
        if (places != nullptr)
            for (int j = 0; j < m; ++j) places[j] = {v->list[loc[j].block].block, loc[j].pos};
        if (news == nullptr) return 1;
    }
    // The new ids go to the places in chain order. In each block the places
    // must hold the old ids and be every id of the row there, so that the
    // new ids keep the block in order.
    int order[RemovalSet::kMax];
    for (int j = 0; j < m; ++j) order[j] = j;
    std::sort(order, order + m, [&](int x, int y) {
        return loc[x].block != loc[y].block ? loc[x].block < loc[y].block : loc[x].pos < loc[y].pos;
    });
    const bool oneBlock = loc[order[0]].block == loc[order[m - 1]].block;
    // A look at one block: -1 failure, 0 the places do not fit, 1 they do
    // (with write, the new ids are in).
    auto visit = [&](int g, int e, int next, bool write) {
        const size_t i = loc[order[g]].block;
        uint8_t* c = viewFetch(s, *v, i);
        if (c == nullptr) return -1;
        const int32_t n = seg_rd32(c + kCount);
        int32_t pos[RemovalSet::kMax];
        bool ok = n >= 0 && n <= s->chainCap;
        for (int t = g; t < e && ok; ++t) {
            pos[t - g] = loc[order[t]].pos;
            ok = pos[t - g] >= 0 && pos[t - g] < n && (t == g || pos[t - g] > pos[t - g - 1]);
        }
        // Which old id stands where does not matter: the row's ids of the
        // block are the ones given (same main part, a whole run).
        if (ok && placed)
            for (int t = g; t < e && ok; ++t)
                ok = std::memcmp(c + kChainIds + static_cast<size_t>(pos[t - g]) * w, olds[order[t]], w) == 0;
        ok = ok && wholeRun(s, c + kChainIds, n, pos, e - g);
        if (!ok || !write) {
            cache_release(s->cs, c, CACHE_UNPIN);
            return ok ? 1 : 0;
        }
        uint64_t* spans = spansOf(*v, i);
        for (int t = g; t < e; ++t) {
            const auto* id = static_cast<const uint8_t*>(news[next++]);
            std::memcpy(c + kChainIds + static_cast<size_t>(pos[t - g]) * w, id, w);
            spansAdd(spans, idRank(s, id));
        }
        viewNote(s, *v, i, c);
        *rewritten = true;
        return cache_release(s->cs, c, CACHE_WRITE) == 0 ? 1 : -1;
    };
    if (oneBlock) return visit(0, m, 0, true);
    // Once a block took its new ids, the other blocks take theirs also
    // when one could not be written back (it keeps the change in memory):
    // the chain then holds every new id, not some of each.
    FirstFailure failure;
    for (int write = 0; write < 2; ++write) {
        int g = 0;
        while (g < m) {
            int e = g + 1;
            while (e < m && loc[order[e]].block == loc[order[g]].block) ++e;
            const int r = visit(g, e, g, write == 1);
            if (r < 0 && !*rewritten) return -1;
            failure.note(r);
            if (r == 0) return write == 0 ? 0 : fail(kBadReference);
            g = e;
        }
    }
    return failure.result() < 0 ? -1 : 1;
}

int chainTakeFirst(DupStore* s, int32_t first, uint8_t* out, bool* taken)
{
    DupStore::ChainView* v = chainView(s, first);
    if (v == nullptr) return -1;
    for (size_t i = 0; i < v->list.size(); ++i) {
        if (v->list[i].count <= 0) continue;
        uint8_t* b = viewFetch(s, *v, i);
        if (b == nullptr) return -1;
        const int32_t count = seg_rd32(b + kCount);
        if (count <= 0) {
            cache_release(s->cs, b, CACHE_UNPIN);
            continue;
        }
        std::memcpy(out, b + kChainIds, static_cast<size_t>(s->width));
        removeAt(b + kChainIds, count, 0, s->width);
        seg_wr32(b + kCount, count - 1);
        viewNote(s, *v, i, b);
        *taken = true;
        return cache_release(s->cs, b, CACHE_WRITE) == 0 ? 0 : -1;
    }
    return fail(kBadReference);  // the list claimed ids it does not hold
}

int chainRelease(DupStore* s, int32_t first)
{
    int pushed = 0;
    forgetChain(s, first);
    const int r = chainWalk(s, first, [&](uint8_t* b, int32_t block, bool* keep) {
        seg_wr32(b + kNextFree, s->chainFree);
        s->chainFree = block;
        ++pushed;
        *keep = true;
        return cache_release(s->cs, b, CACHE_WRITE) == 0 ? 0 : -1;
    });
    const int h = pushed > 0 ? writeChainHeader(s) : 0;
    return r < 0 || h != 0 ? -1 : 0;
}

// Appends up to `limit` ids of a chain (limit < 0: all) to buf; returns the
// number appended or -1.
int32_t chainCollect(DupStore* s, int32_t first, int32_t limit, IdBuffer* buf, const std::atomic<int>* stop)
{
    int32_t got = 0;
    const int r = chainWalk(s, first, [&](uint8_t* b, int32_t, bool*) {
        if (stopped(stop)) return fail(kStopped);
        int32_t count = seg_rd32(b + kCount);
        if (limit >= 0) count = std::min(count, limit - got);
        if (buf != nullptr && count > 0
            && !buf->append(b + kChainIds, static_cast<size_t>(count) * s->width))
            return fail(kOutOfMemory);
        got += count;
        return limit >= 0 && got >= limit ? 1 : 0;
    });
    return r < 0 ? -1 : got;
}

// Frees every chain block of the all-blocks list in the block store. The
// free list is given up first: its blocks are all on the all-blocks list, and
// a walk that stops part-way leaves the ones it has not freed there, for a
// later clear or drop, and no block it freed named free by the store. A free
// whose write fails has freed the block all the same (the cache writes it
// later): the walk goes on past it, with the link read before the free, and
// returns the first failure. Only a block that cannot be read (its link is
// unknown) or that the cache refuses to free stops it.
int chainFreeAll(DupStore* s)
{
    forgetChains(s);
    s->chainFree = 0;
    LoopGuard guard;
    FirstFailure first;
    for (int32_t block = s->chainAll; block != 0;) {
        if (guard.seen(block) || block < 0) {
            first.note(fail(kBadReference));
            return first.result();
        }
        auto* b = static_cast<uint8_t*>(cache_fetch(s->cs, BDB, block, s->index));
        if (b == nullptr) {
            first.note(-1);
            return first.result();
        }
        const int32_t next = seg_rd32(b + kNextAll);
        if (cache_free_pinned(s->cs, b) != 0) {
            first.note(-1);
            // Refused (pinned elsewhere too): the block stays on the list.
            if (last_error() == kCacheFreeNotPinnedOnce) return first.result();
        }
        s->chainAll = next;
        block = next;
    }
    s->chainAll = 0;
    return first.result();
}

// ---------------------------------------------------------------------------
// Large lists of either store.

int largeCreate(DupStore* s, const uint8_t* ids, int32_t m, int32_t* firstOut)
{
    if (s->selector == DUPSTORE_CHAIN) {
        if (chainNewRun(s, 0, ids, m, firstOut) != 0) return -1;
        forgetChain(s, *firstOut);
        return 0;
    }
    const int cap = tree_leaf_capacity(&s->desc);
    const int32_t fill = std::min<int32_t>(m, cap);
    const int32_t root = fill > 0 ? tree_create_filled(arm(s), ids, fill) : tree_create(arm(s));
    if (root == 0) return -1;
    for (int32_t i = fill; i < m; ++i)
        if (tree_insert(arm(s), root, ids + static_cast<size_t>(i) * s->width, nullptr, nullptr) < 0) return -1;
    *firstOut = root;
    return 0;
}

int treeFreeAll(DupStore* s, int32_t root, bool* freedAny);

// Gives up a large list. *freedAny tells whether any of its blocks went back
// to the segment store, so that the caller stops naming the list even when
// the release failed part-way.
int largeRelease(DupStore* s, int32_t first, bool* freedAny)
{
    *freedAny = false;
    if (s->selector == DUPSTORE_CHAIN) {
        // A chain's walk frees as it goes.
        *freedAny = true;
        return chainRelease(s, first);
    }
    return treeFreeAll(s, first, freedAny);
}

// Frees every page of a row-id tree, level by level from the root down
// (an emptied tree is its root page alone). Every page is found first, by a
// walk that changes nothing: a read that fails there leaves the tree whole.
// Once the first page is freed the tree is the list's no more; a free that
// fails after it leaves the pages not yet freed to wait among those the
// tree names no more, freed at a later release (or taken and named by
// nothing when that table is full), never named by a reference to a root
// that is gone and may be handed out again.
int treeFreeAll(DupStore* s, int32_t root, bool* freedAny)
{
    *freedAny = false;
    std::vector<int32_t> pages;
    std::set<int32_t> seen;
    int32_t levelStart = root;
    for (int level = 0; levelStart != 0; ++level) {
        if (level >= TREE_MAX_LEVELS) return fail(kBadReference);
        int32_t below = 0;
        for (int32_t block = levelStart; block != 0;) {
            if (!seen.insert(block).second) return fail(kBadReference);
            auto* page = static_cast<uint8_t*>(pageFetch(arm(s), block));
            if (page == nullptr) return -1;
            const uint8_t* h = page + SEG_BLOCK_HEADER;
            if (block == levelStart) {
                // The first child of an interior page leads to the next
                // level down.
                const int32_t right = seg_rd32(h + 8);
                const int32_t count = seg_rd32(h + 12);
                if (right != 0) below = count > 0 ? seg_rd32(h + TREE_HEADER_SIZE) : right;
            }
            const int32_t next = seg_rd32(h + 4);
            pageUnpin(&s->desc, page);
            pages.push_back(block);
            block = next;
        }
        if (below < 0) return fail(kBadReference);
        levelStart = below;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
        auto* page = static_cast<uint8_t*>(pageFetch(arm(s), pages[i]));
        if (page != nullptr) {
            if (DupStore::Pin* p = pinFind(s, page)) --p->count;
            if (segstore_free_block(&s->seg, pages[i], page) == 0) {
                *freedAny = true;
                continue;
            }
        }
        if (!*freedAny) return -1;
        for (size_t j = i; j < pages.size() && s->deferredCount < kMaxPins; ++j)
            s->deferredFrees[s->deferredCount++] = pages[j];
        return -1;
    }
    return 0;
}

// Adds id to the large list at first: 1 there already, 0 added, -1 failure,
// with *placed telling after a failure whether the id is in the list all the
// same (a block that could not be written back keeps the change in memory).
int largeAdd(DupStore* s, int32_t first, const uint8_t* id, bool* placed)
{
    if (s->selector == DUPSTORE_CHAIN) return chainAdd(s, first, id, placed);
    // The id is looked for first, so that after a failed insert an id the
    // tree holds is the one the insert put there.
    TreePath path;
    const int found = tree_search(arm(s), first, id, nullptr, &path);
    if (found != 0) return found < 0 ? -1 : 1;
    if (tree_insert(arm(s), first, id, id, &path) == 0) return 0;
    // A tree that cannot be read is taken not to hold it; the failure's code
    // stays.
    const KeepCode keep;
    *placed = tree_search(arm(s), first, id, nullptr, nullptr) == 1;
    return -1;
}

// Copies up to limit ids (limit < 0: all) of a large list into buf.
int32_t largeCollect(DupStore* s, int32_t first, int32_t limit, IdBuffer* buf, const std::atomic<int>* stop)
{
    if (s->selector == DUPSTORE_CHAIN) return chainCollect(s, first, limit, buf, stop);
    TreeCursor cursor;
    if (tree_cursor_open(&cursor, arm(s), first, false) != 0) return -1;
    uint8_t id[256];
    int32_t got = 0;
    while (limit < 0 || got < limit) {
        if (got % kStopPollIds == 0 && stopped(stop)) {
            tree_cursor_close(&cursor);
            return fail(kStopped);
        }
        arm(s);
        const int r = tree_cursor_next(&cursor, id);
        if (r < 0) {
            tree_cursor_close(&cursor);
            return -1;
        }
        if (r == 0) break;
        if (buf != nullptr && !buf->append(id, static_cast<size_t>(s->width))) {
            tree_cursor_close(&cursor);
            return fail(kOutOfMemory);
        }
        ++got;
    }
    tree_cursor_close(&cursor);
    return got;
}

// Loads a segment holding n ids; fails with 22005 when n does not fit it.
int loadSegment(DupStore* s, const OverflowRef& r, int32_t n, uint8_t** data)
{
    if (segstore_load(&s->seg, r, data) != 0) return -1;
    if (n > static_cast<int32_t>(r.len) * s->chunk) {
        segstore_release(&s->seg, r, *data, false);
        return fail(kBadReference);
    }
    return 0;
}

// Called before a loaded segment changes: a segment the store would refuse
// to write back (segstore_check_change) is released unchanged and fails the
// call, rather than keeping a change in its cached block, unmarked for
// writing, that the caller takes as made.
int readyToChange(DupStore* s, const OverflowRef& r, uint8_t* data)
{
    if (segstore_check_change(&s->seg, r, data) == 0) return 0;
    const KeepCode keep;
    segstore_release(&s->seg, r, data, false);
    return -1;
}

bool largeThreshold(const DupStore* s, int32_t n) { return n / s->chunk + 1 >= s->seg.slotsPerBlock; }

int checkList(DupStore* s, const uint8_t* ref, int32_t n)
{
    if (s == nullptr || ref == nullptr || n < 0) return fail(kBadArgument);
    return 0;
}
} // namespace

// ---------------------------------------------------------------------------

int32_t dupstore_create(CacheSet* cs, int selector, int width, int secondary, int32_t indexNumber, int chunk)
{
    if (cs == nullptr || (selector != DUPSTORE_CHAIN && selector != DUPSTORE_TREE) || width < 1 || width > 255
        || secondary < 0 || secondary >= width || chunk < 1 || chunk > 65535) {
        set_error(kBadArgument);
        return 0;
    }
    if (selector == DUPSTORE_TREE) {
        // One chunk size for creation and every open: at least 16 ids.
        const int e = std::max(chunk, kTreeMinChunk);
        return segstore_create(cs, 0, ODB, width * e);
    }
    // A free run's link must fit in one slot's data: at least 8 bytes.
    const int e = std::max(chunk, (SEG_MIN_DATA_BYTES + width - 1) / width);
    const int atOnce = std::clamp(tuning_value(KVT_ORL_CBLK_CNT), 1, 65535);
    const int blockSize = cache_block_size(cs);
    if ((blockSize - kChainIds) / width < 1 || e > 65535) {
        set_error(kBadArgument);
        return 0;
    }
    int32_t header = 0;
    auto* h = static_cast<uint8_t*>(cache_allocate(cs, ODB, indexNumber, &header));
    if (h == nullptr) return 0;
    // A store that cannot be made gives its header block back (taken also
    // when its write failed): nothing names it. The code is the creation's.
    auto dropHeader = [&]() {
        cache_give_back(cs, ODB, header, indexNumber);
        return 0;
    };
    // Header first so that the store's address is the lower block.
    if (cache_release(cs, h, CACHE_WRITE) != 0) return dropHeader();
    const int32_t seg = segstore_create(cs, indexNumber, ODB, width * e);
    if (seg == 0) return dropHeader();
    DupStore s;
    s.cs = cs;
    s.index = indexNumber;
    s.address = header;
    s.width = width;
    s.secondary = secondary;
    s.chunk = e;
    s.atOnce = atOnce;
    s.seg.header = seg;
    if (writeChainHeader(&s) != 0) {
        // The segment store goes too.
        const KeepCode keep;
        if (segstore_open(&s.seg, cs, indexNumber, ODB, seg) == 0) segstore_drop(&s.seg);
        return dropHeader();
    }
    return header;
}

DupStore* dupstore_open(CacheSet* cs, int selector, int width, int secondary, int32_t indexNumber, int32_t address,
                        int chunk)
{
    if (cs == nullptr || (selector != DUPSTORE_CHAIN && selector != DUPSTORE_TREE) || width < 1 || width > 255
        || secondary < 0 || secondary >= width || chunk < 1 || address <= 0) {
        set_error(kBadArgument);
        return nullptr;
    }
    auto* s = new (std::nothrow) DupStore;
    if (s == nullptr) {
        set_error(kOutOfMemory);
        return nullptr;
    }
    s->selector = selector;
    s->cs = cs;
    s->index = indexNumber;
    s->width = width;
    s->secondary = secondary;
    s->blockSize = cache_block_size(cs);
    s->address = address;
    int32_t segHeader = address;
    if (selector == DUPSTORE_CHAIN) {
        auto* h = static_cast<const uint8_t*>(cache_fetch(cs, ODB, address, indexNumber));
        if (h == nullptr) {
            delete s;
            return nullptr;
        }
        s->chainAll = seg_rd32(h + cAllHead);
        s->chainFree = seg_rd32(h + cFreeHead);
        segHeader = seg_rd32(h + cSegHeader);
        const int w = seg_rd16(h + cWidth);
        const int sec = seg_rd16(h + cSecondary);
        s->atOnce = seg_rd16(h + cAtOnce);
        s->chunk = seg_rd16(h + cChunk);
        cache_release(cs, const_cast<uint8_t*>(h), CACHE_UNPIN);
        s->chainCap = (s->blockSize - kChainIds) / width;
        if (s->chainAll < 0 || s->chainFree < 0 || segHeader <= 0 || s->atOnce < 1 || s->chunk < 1
            || s->chainCap < 1) {
            delete s;
            set_error(kBadStoreMagic);
            return nullptr;
        }
        if (w != width || sec != secondary) {
            delete s;
            set_error(kBadArgument);
            return nullptr;
        }
    }
    if (segstore_open(&s->seg, cs, indexNumber, ODB, segHeader) != 0) {
        delete s;
        return nullptr;
    }
    const int dataBytes = s->seg.slotSize - 1;
    if (selector == DUPSTORE_TREE) {
        if (dataBytes % width != 0) {
            delete s;
            set_error(kBadStoreMagic);
            return nullptr;
        }
        s->chunk = dataBytes / width;
        if (s->blockSize >= SEG_HEADER_SIZE + kStackBytes) {
            if (auto* h = static_cast<const uint8_t*>(cache_fetch(cs, ODB, address, indexNumber))) {
                std::memcpy(s->stack, h + SEG_HEADER_SIZE, kStackBytes);
                cache_release(cs, const_cast<uint8_t*>(h), CACHE_UNPIN);
            }
        }
    } else if (dataBytes != width * s->chunk) {
        delete s;
        set_error(kBadStoreMagic);
        return nullptr;
    }
    setupTreeDesc(s);
    if (selector == DUPSTORE_TREE && (tree_leaf_capacity(&s->desc) < 2 || tree_interior_capacity(&s->desc) < 2)) {
        delete s;
        set_error(kBadArgument);
        return nullptr;
    }
    return s;
}

void dupstore_close(DupStore* store)
{
    // The blocks a failed free left waiting get a last try: no other handle
    // knows them, and they would stay taken, named by nothing.
    if (store != nullptr) freeDeferred(store);
    delete store;
}

void dupstore_forget_blocks(DupStore* store)
{
    if (store != nullptr) forgetChains(store);
}

int dupstore_drop(DupStore* s)
{
    if (s == nullptr) return fail(kBadArgument);
    // The waiting blocks go with the others (or, after a failure, with those
    // of the next drop or clear): none may be freed again once the store may
    // have handed it out anew.
    s->deferredCount = 0;
    // Each part goes also when one before it failed, and the first failure
    // is returned: nothing names any of them once the store is dropped. A
    // segment store whose drop failed names just the blocks it still has
    // (its header among them), so the drop is made once more for those.
    FirstFailure first;
    auto dropSegments = [&]() {
        if (segstore_drop(&s->seg) == 0) return;
        first.note(-1);
        const KeepCode keep;
        segstore_drop(&s->seg);
    };
    if (s->selector == DUPSTORE_TREE) {
        dropSegments();
        return first.result();
    }
    first.note(cache_free_block(s->cs, ODB, s->address, s->index));
    dropSegments();
    first.note(chainFreeAll(s));
    return first.result();
}

int dupstore_clear(DupStore* s)
{
    if (s == nullptr) return fail(kBadArgument);
    // As for a drop.
    s->deferredCount = 0;
    if (segstore_clear(&s->seg) != 0) return -1;
    if (s->selector == DUPSTORE_TREE) return 0;
    // The header is pinned before the first chain block is freed and written
    // whatever the walk did: it then names no block the clear freed.
    auto* h = static_cast<uint8_t*>(cache_fetch(s->cs, ODB, s->address, s->index));
    if (h == nullptr) return -1;
    const int rc = chainFreeAll(s);
    fillChainHeader(s, h);
    if (cache_release(s->cs, h, CACHE_WRITE) != 0) return -1;
    return rc;
}

int dupstore_selector(const DupStore* s) { return s != nullptr ? s->selector : -1; }
int dupstore_width(const DupStore* s) { return s != nullptr ? s->width : 0; }
int dupstore_chunk(const DupStore* s) { return s != nullptr ? s->chunk : 0; }
int dupstore_slots_per_block(const DupStore* s) { return s != nullptr ? s->seg.slotsPerBlock : 0; }
int32_t dupstore_address(const DupStore* s) { return s != nullptr ? s->address : 0; }

int dupstore_add(DupStore* s, uint8_t* ref, int32_t n, const void* idv, bool* placed)
{
    bool scratch = false;
    if (placed == nullptr) placed = &scratch;
    *placed = false;
    if (checkList(s, ref, n) != 0 || idv == nullptr) return fail(kBadArgument);
    const auto* id = static_cast<const uint8_t*>(idv);
    const int w = s->width;
    OverflowRef r = ovref_read(ref);
    if (ovref_is_large(r)) return largeAdd(s, r.block, id, placed);
    if (ovref_is_empty(r)) {
        if (n != 0) return fail(kBadReference);
        if (largeThreshold(s, 0)) {
            int32_t first = 0;
            if (largeCreate(s, id, 1, &first) != 0) return -1;
            ovref_write(ref, OverflowRef{first, 0, 0});
            return 0;
        }
        uint8_t* data = nullptr;
        if (segstore_allocate(&s->seg, 1, &r, &data) != 0) return -1;
        std::memcpy(data, id, static_cast<size_t>(w));
        // The segment is taken and holds the id also when its block could
        // not be written back: the reference names it, or its slot would
        // stay taken with nothing naming it.
        ovref_write(ref, r);
        *placed = true;
        return segstore_release(&s->seg, r, data, true) == 0 ? 0 : -1;
    }
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0) return -1;
    int32_t pos = 0;
    // An id already there changes nothing, the reference included, so it is
    // looked for before the segment grows or becomes a large list.
    if (findSorted(s, data, n, id, &pos) == 1) {
        segstore_release(&s->seg, r, data, false);
        return 1;
    }
    if (largeThreshold(s, n)) {
        auto* ids = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n + 1) * w));
        if (ids == nullptr) {
            segstore_release(&s->seg, r, data, false);
            return fail(kOutOfMemory);
        }
        std::memcpy(ids, data, static_cast<size_t>(n) * w);
        segstore_release(&s->seg, r, data, false);
        insertAt(ids, n, pos, id, w);
        int32_t first = 0;
        const int rc = largeCreate(s, ids, n + 1, &first);
        std::free(ids);
        if (rc != 0) return -1;
        if (segstore_free(&s->seg, r) != 0) {
            bool freedAny = false;
            largeRelease(s, first, &freedAny);
            return -1;
        }
        ovref_write(ref, OverflowRef{first, 0, 0});
        return 0;
    }
    if (n < static_cast<int32_t>(r.len) * s->chunk) {
        if (readyToChange(s, r, data) != 0) return -1;
        insertAt(data, n, pos, id, w);
        *placed = true;
        if (segstore_release(&s->seg, r, data, true) != 0) return -1;
        return 0;
    }
    // Full: the segment grows by twice its length, at most to one slot less
    // than a block holds.
    segstore_release(&s->seg, r, data, false);
    const int newLen = std::min(3 * static_cast<int>(r.len), s->seg.slotsPerBlock - 1);
    if (newLen <= r.len) return fail(kResizeTooLarge);
    if (segstore_resize(&s->seg, &r, newLen - r.len) != 0) return -1;
    ovref_write(ref, r);
    if (loadSegment(s, r, n, &data) != 0 || readyToChange(s, r, data) != 0) return -1;
    insertAt(data, n, pos, id, w);
    *placed = true;
    return segstore_release(&s->seg, r, data, true) == 0 ? 0 : -1;
}

namespace
{
// Whether id is no longer in the row-id tree at root after a delete of it
// that failed: the tree's delete still makes its changes when a write fails.
// A tree that cannot be read is taken to hold it still. The failure's code
// stays.
bool treeLost(DupStore* s, int32_t root, const void* id)
{
    const KeepCode keep;
    return tree_search(arm(s), root, id, nullptr, nullptr) == 0;
}

// Removes id from the row-id tree at root (10203 when it is not there);
// *gone tells whether it left the tree, also when the delete failed after
// its changes. The id is looked for first, so that after a failed delete an
// id the tree does not hold is one the delete took out.
int treeRemove(DupStore* s, int32_t root, const void* id, bool* gone)
{
    const int found = tree_search(arm(s), root, id, nullptr, nullptr);
    if (found <= 0) return found < 0 ? -1 : fail(kTreeKeyAbsent);
    if (tree_delete(arm(s), root, id) == 0) {
        *gone = true;
        return 0;
    }
    *gone = treeLost(s, root, id);
    return -1;
}
} // namespace

int dupstore_remove(DupStore* s, uint8_t* ref, int32_t n, const void* idv, bool* gone)
{
    bool scratch = false;
    if (gone == nullptr) gone = &scratch;
    *gone = false;
    if (checkList(s, ref, n) != 0 || idv == nullptr) return fail(kBadArgument);
    const auto* id = static_cast<const uint8_t*>(idv);
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_large(r)) {
        if (s->selector == DUPSTORE_CHAIN) return chainRemove(s, r.block, id, gone);
        return treeRemove(s, r.block, id, gone);
    }
    if (ovref_is_empty(r)) return fail(kAbsentFromSegment);
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0) return -1;
    int32_t pos = 0;
    if (findSorted(s, data, n, id, &pos) != 1) {
        segstore_release(&s->seg, r, data, false);
        return fail(kAbsentFromSegment);
    }
    if (readyToChange(s, r, data) != 0) return -1;
    removeAt(data, n, pos, s->width);
    *gone = true;
    return segstore_release(&s->seg, r, data, true) == 0 ? 0 : -1;
}

int dupstore_remove_many(DupStore* s, uint8_t* ref, int32_t n, const void* const* ids, int m, int32_t* removed,
                         uint8_t* gone)
{
    if (removed != nullptr) *removed = 0;
    if (checkList(s, ref, n) != 0 || m < 0 || (m > 0 && (ids == nullptr || gone == nullptr)) || removed == nullptr)
        return fail(kBadArgument);
    for (int j = 0; j < m; ++j) {
        if (ids[j] == nullptr) return fail(kBadArgument);
        gone[j] = 0;
    }
    // Batches of at most RemovalSet::kMax ids.
    if (m > RemovalSet::kMax) {
        for (int at = 0; at < m; at += RemovalSet::kMax) {
            int32_t got = 0;
            const int rc = dupstore_remove_many(s, ref, n - *removed, ids + at, std::min(m - at, RemovalSet::kMax),
                                                &got, gone + at);
            *removed += got;
            if (rc != 0) return -1;
        }
        return 0;
    }
    if (m == 0) return 0;
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_large(r)) {
        if (s->selector == DUPSTORE_CHAIN) return chainRemoveMany(s, r.block, ids, m, removed, gone);
        for (int j = 0; j < m; ++j) {
            // An id that left the tree is counted also when the delete
            // failed after its changes.
            bool out = false;
            const int rc = treeRemove(s, r.block, ids[j], &out);
            if (out) {
                gone[j] = 1;
                ++*removed;
            }
            if (rc != 0 && (out || last_error() != kTreeKeyAbsent)) return -1;
        }
        return 0;
    }
    if (ovref_is_empty(r)) return 0;
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0 || readyToChange(s, r, data) != 0) return -1;
    RemovalSet set;
    const size_t w = static_cast<size_t>(s->width);
    int32_t after = -1;  // the place after the id found last
    for (int j = 0; j < m; ++j) {
        const auto* id = static_cast<const uint8_t*>(ids[j]);
        int32_t pos = 0;
        // The ids of one row lie next to each other: the place after the id
        // found last is tried before a search.
        bool found = false;
        if (idIsAt(data, n, after, id, w)) {
            pos = after;
            found = true;
        } else {
            found = findSorted(s, data, n, id, &pos) == 1;
        }
        after = found ? pos + 1 : -1;
        if (found && set.take(pos)) {
            gone[j] = 1;
            ++*removed;
        }
    }
    if (set.k == 0) {
        segstore_release(&s->seg, r, data, false);
        return 0;
    }
    removeAtMany(data, n, set.pos, set.k, s->width);
    return segstore_release(&s->seg, r, data, true) == 0 ? 0 : -1;
}

int dupstore_rewrite(DupStore* s, uint8_t* ref, int32_t n, const void* const* olds, const void* const* news, int m,
                     DupPlace* places, bool placed, bool* rewritten)
{
    bool scratch = false;
    if (rewritten == nullptr) rewritten = &scratch;
    *rewritten = false;
    if (checkList(s, ref, n) != 0 || m < 1 || m > RemovalSet::kMax || olds == nullptr || (placed && places == nullptr))
        return fail(kBadArgument);
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_empty(r)) return 0;
    if (ovref_is_large(r)) {
        if (s->selector != DUPSTORE_CHAIN) return 0;
        return chainRewrite(s, r.block, olds, news, m, places, placed, rewritten);
    }
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0) return -1;
    const size_t w = static_cast<size_t>(s->width);
    int32_t pos[RemovalSet::kMax];
    bool ok = true;
    for (int j = 0; j < m && ok; ++j) {
        if (placed) {
            pos[j] = places[j].pos;
            ok = places[j].block == 0 && pos[j] >= 0 && pos[j] < n
                 && std::memcmp(data + static_cast<size_t>(pos[j]) * w, olds[j], w) == 0;
        } else {
            // The ids of one row lie next to each other: the one after the
            // id just found is tried before a search.
            if (j > 0 && idIsAt(data, n, pos[j - 1] + 1, static_cast<const uint8_t*>(olds[j]), w))
                pos[j] = pos[j - 1] + 1;
            else
                ok = findSorted(s, data, n, static_cast<const uint8_t*>(olds[j]), &pos[j]) == 1;
            if (ok && places != nullptr) places[j] = {0, pos[j]};
        }
    }
    if (ok && news != nullptr) {
        for (int j = 1; j < m && ok; ++j) ok = pos[j] > pos[j - 1];
        ok = ok && wholeRun(s, data, n, pos, m);
        if (ok) {
            if (readyToChange(s, r, data) != 0) return -1;
            for (int j = 0; j < m; ++j) std::memcpy(data + static_cast<size_t>(pos[j]) * w, news[j], w);
            *rewritten = true;
            return segstore_release(&s->seg, r, data, true) == 0 ? 1 : -1;
        }
    }
    segstore_release(&s->seg, r, data, false);
    return ok ? 1 : 0;
}

int dupstore_replace_run(DupStore* s, uint8_t* ref, int32_t n, const void* const* olds, int mo,
                         const void* const* news, int mn, const DupPlace* places, bool* replaced)
{
    if (replaced != nullptr) *replaced = false;
    if (checkList(s, ref, n) != 0 || mo < 1 || mo > RemovalSet::kMax || mn < 1 || mn > RemovalSet::kMax
        || olds == nullptr || news == nullptr || places == nullptr)
        return fail(kBadArgument);
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_empty(r)) return 0;
    const size_t w = static_cast<size_t>(s->width);
    // The run's places in ids of count: one after the other, holding the
    // old ids, the whole run of their main part.
    auto fits = [&](const uint8_t* ids, int32_t count, int32_t* pos) {
        for (int j = 0; j < mo; ++j) {
            pos[j] = places[j].pos;
            if (places[j].block != places[0].block || pos[j] < 0 || pos[j] >= count
                || std::memcmp(ids + static_cast<size_t>(pos[j]) * w, olds[j], w) != 0)
                return false;
        }
        return wholeRun(s, ids, count, pos, mo);
    };
    // Moves the ids after the run so that mn new ids take its place, and
    // clears the slots left free at the end, as removals leave them.
    auto replace = [&](uint8_t* ids, int32_t count, int32_t first) {
        const int32_t tail = count - first - mo;
        std::memmove(ids + static_cast<size_t>(first + mn) * w, ids + static_cast<size_t>(first + mo) * w,
                     static_cast<size_t>(tail) * w);
        for (int j = 0; j < mn; ++j) std::memcpy(ids + static_cast<size_t>(first + j) * w, news[j], w);
        if (mn < mo)
            std::memset(ids + static_cast<size_t>(count - mo + mn) * w, 0, static_cast<size_t>(mo - mn) * w);
    };
    int32_t pos[RemovalSet::kMax];
    if (ovref_is_large(r)) {
        if (s->selector != DUPSTORE_CHAIN) return 0;
        DupStore::ChainView* v = chainView(s, r.block);
        if (v == nullptr) return -1;
        size_t i = 0;
        while (i < v->list.size() && v->list[i].block != places[0].block) ++i;
        if (i == v->list.size()) return 0;
        uint8_t* b = viewFetch(s, *v, i);
        if (b == nullptr) return -1;
        const int32_t count = seg_rd32(b + kCount);
        const int32_t after = count - mo + mn;
        if (count < 0 || count > s->chainCap || after > s->chainCap || !fits(b + kChainIds, count, pos)) {
            cache_release(s->cs, b, CACHE_UNPIN);
            return 0;
        }
        replace(b + kChainIds, count, pos[0]);
        seg_wr32(b + kCount, after);
        if (replaced != nullptr) *replaced = true;
        uint64_t* spans = spansOf(*v, i);
        for (int j = 0; j < mn; ++j) spansAdd(spans, idRank(s, static_cast<const uint8_t*>(news[j])));
        viewNote(s, *v, i, b);
        return cache_release(s->cs, b, CACHE_WRITE) == 0 ? 1 : -1;
    }
    // A segment: the new count must fit it and keep it a segment, as adds
    // and removals one by one would.
    const int32_t after = n - mo + mn;
    if (places[0].block != 0 || after > static_cast<int32_t>(r.len) * s->chunk
        || (mn > mo && largeThreshold(s, after - 1)))
        return 0;
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0) return -1;
    if (!fits(data, n, pos)) {
        segstore_release(&s->seg, r, data, false);
        return 0;
    }
    if (readyToChange(s, r, data) != 0) return -1;
    replace(data, n, pos[0]);
    if (replaced != nullptr) *replaced = true;
    return segstore_release(&s->seg, r, data, true) == 0 ? 1 : -1;
}

int dupstore_take_first(DupStore* s, uint8_t* ref, int32_t n, void* outv, bool* taken)
{
    bool scratch = false;
    if (taken == nullptr) taken = &scratch;
    *taken = false;
    if (checkList(s, ref, n) != 0 || outv == nullptr || n < 1) return fail(kBadArgument);
    auto* out = static_cast<uint8_t*>(outv);
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_large(r)) {
        if (s->selector == DUPSTORE_CHAIN) return chainTakeFirst(s, r.block, out, taken);
        TreeCursor cursor;
        if (tree_cursor_open(&cursor, arm(s), r.block, false) != 0) return -1;
        arm(s);
        const int got = tree_cursor_next(&cursor, out);
        tree_cursor_close(&cursor);
        if (got < 0) return -1;
        if (got == 0) return fail(kBadReference);
        if (tree_delete(arm(s), r.block, out) == 0) {
            *taken = true;
            return 0;
        }
        *taken = treeLost(s, r.block, out);
        return -1;
    }
    if (ovref_is_empty(r)) return fail(kBadReference);
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0 || readyToChange(s, r, data) != 0) return -1;
    std::memcpy(out, data, static_cast<size_t>(s->width));
    removeAt(data, n, 0, s->width);
    *taken = true;
    return segstore_release(&s->seg, r, data, true) == 0 ? 0 : -1;
}

int dupstore_release(DupStore* s, uint8_t* ref)
{
    if (s == nullptr || ref == nullptr) return fail(kBadArgument);
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_empty(r)) return 0;
    if (ovref_is_large(r)) {
        bool freedAny = false;
        const int rc = largeRelease(s, r.block, &freedAny);
        // A list whose blocks went (partly) to the free list must not be
        // reachable any more, even when the release failed part-way.
        if (rc == 0 || freedAny) ovref_write(ref, OverflowRef{});
        return rc;
    }
    if (segstore_free(&s->seg, r) != 0) return -1;
    ovref_write(ref, OverflowRef{});
    return 0;
}

namespace
{
// Appends the ids of a list (at most n) to buf; *count receives their number.
int collectInto(DupStore* s, const uint8_t* ref, int32_t n, const std::atomic<int>* stop, IdBuffer* buf,
                int32_t* count)
{
    *count = 0;
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_empty(r)) {
        if (n != 0) return fail(kBadReference);
        return 0;
    }
    if (ovref_is_large(r)) {
        const int32_t got = largeCollect(s, r.block, n, buf, stop);
        if (got < 0) return -1;
        *count = got;
        return 0;
    }
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0) return -1;
    const bool ok = n == 0 || buf->append(data, static_cast<size_t>(n) * s->width);
    segstore_release(&s->seg, r, data, false);
    if (!ok) return fail(kOutOfMemory);
    *count = n;
    return 0;
}

// Copies the ids of a list (at most n) into a new buffer; *count receives
// their number.
int collectAll(DupStore* s, const uint8_t* ref, int32_t n, const std::atomic<int>* stop, uint8_t** out,
               int32_t* count)
{
    *out = nullptr;
    IdBuffer buf;
    if (collectInto(s, ref, n, stop, &buf, count) != 0) return -1;
    *out = buf.release();
    return 0;
}
} // namespace

int dupstore_collect(DupStore* s, const uint8_t* ref, int32_t n, RowList* out, const std::atomic<int>* stop)
{
    if (checkList(s, ref, n) != 0 || out == nullptr || out->itemSize != s->width || out->payloadSize != 0)
        return fail(kBadArgument);
    uint8_t* ids = nullptr;
    int32_t count = 0;
    if (collectAll(s, ref, n, stop, &ids, &count) != 0) return -1;
    int rc = 0;
    for (int32_t i = 0; i < count && rc == 0; ++i) rc = rowlist_add(out, ids + static_cast<size_t>(i) * s->width);
    std::free(ids);
    return rc;
}

int32_t dupstore_collect_raw(DupStore* s, const uint8_t* ref, int32_t n, uint8_t* out, const std::atomic<int>* stop)
{
    if (checkList(s, ref, n) != 0 || (out == nullptr && n > 0)) return fail(kBadArgument);
    // Collected straight into the caller's buffer, which has room for n ids:
    // no list stops later than that.
    IdBuffer buf(out, static_cast<size_t>(std::max<int32_t>(n, 0)) * s->width);
    int32_t count = 0;
    if (collectInto(s, ref, n, stop, &buf, &count) != 0) return -1;
    return count;
}

int32_t dupstore_count(DupStore* s, const uint8_t* ref, int32_t n)
{
    if (checkList(s, ref, n) != 0) return -1;
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_empty(r)) return n == 0 ? 0 : fail(kBadReference);
    if (ovref_is_large(r)) {
        const int32_t got = largeCollect(s, r.block, n + 1, nullptr, nullptr);
        if (got < 0) return -1;
        if (got > n) return fail(kBadReference);
        return got;
    }
    uint8_t* data = nullptr;
    if (loadSegment(s, r, n, &data) != 0) return -1;
    segstore_release(&s->seg, r, data, false);
    return n;
}

int dupstore_iter_open(DupStore* s, DupIter* it, const uint8_t* ref, int32_t n, int backward,
                       const std::atomic<int>* stop)
{
    if (checkList(s, ref, n) != 0 || it == nullptr) return fail(kBadArgument);
    *it = DupIter{};
    it->store = s;
    it->stop = stop;
    const OverflowRef r = ovref_read(ref);
    if (s->selector == DUPSTORE_TREE && ovref_is_large(r)) {
        it->entry = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(s->width)));
        if (it->entry == nullptr) return fail(kOutOfMemory);
        if (tree_cursor_open(&it->cursor, arm(s), r.block, backward != 0) != 0) {
            std::free(it->entry);
            it->entry = nullptr;
            return -1;
        }
        it->mode = 2;
        it->root = r.block;
        it->n = n;
        it->current = backward != 0 ? n : -1;
        return 0;
    }
    int32_t count = 0;
    if (collectAll(s, ref, n, stop, &it->ids, &count) != 0) return -1;
    it->mode = 1;
    it->n = count;
    return 0;
}

int dupstore_iter_fetch(DupIter* it, int32_t i, void* out)
{
    if (it == nullptr || it->mode == 0 || out == nullptr) return fail(kBadArgument);
    DupStore* s = it->store;
    const int w = s->width;
    if (i < 0 || i >= it->n) return 0;
    if (it->mode == 1) {
        std::memcpy(out, it->ids + static_cast<size_t>(i) * w, static_cast<size_t>(w));
        return 1;
    }
    if (i == it->current) {
        std::memcpy(out, it->entry, static_cast<size_t>(w));
        return 1;
    }
    if (i != it->current + 1 && i != it->current - 1) {
        // A jump: restart from the nearer end.
        const bool fromEnd = i >= it->n / 2;
        if (tree_cursor_open(&it->cursor, arm(s), it->root, fromEnd) != 0) return -1;
        it->current = fromEnd ? it->n : -1;
    }
    int32_t steps = 0;
    while (it->current != i) {
        if (++steps % kStopPollIds == 0 && stopped(it->stop)) return fail(kStopped);
        const bool forward = i > it->current;
        arm(s);
        const int r = forward ? tree_cursor_next(&it->cursor, it->entry) : tree_cursor_prev(&it->cursor, it->entry);
        if (r < 0) return -1;
        if (r == 0) {
            // The tree holds fewer ids than the list claims.
            it->current = forward ? it->n : -1;
            return fail(kBadReference);
        }
        it->current += forward ? 1 : -1;
    }
    std::memcpy(out, it->entry, static_cast<size_t>(w));
    return 1;
}

int32_t dupstore_iter_count(const DupIter* it) { return it != nullptr ? it->n : 0; }

void dupstore_iter_close(DupIter* it)
{
    if (it == nullptr) return;
    std::free(it->ids);
    std::free(it->entry);
    tree_cursor_close(&it->cursor);
    *it = DupIter{};
}

void dupstore_describe(DupStore* s, FILE* out)
{
    if (s == nullptr || out == nullptr) return;
    if (s->selector == DUPSTORE_TREE) {
        std::fprintf(out, "\n***  ROW ID LIST Information ***\n\n");
        std::fprintf(out, " per chunk item count       : %d\n", s->chunk);
        std::fprintf(out, " item size                  : %d\n", s->width);
        std::fprintf(out, " par 1                      : %d\n", s->par1);
        std::fprintf(out, " par 2                      : %d\n", s->par2);
    }
    segstore_describe(&s->seg, out);
    if (s->selector == DUPSTORE_TREE) {
        std::fprintf(out, "\n[segment stack -- row id list]\n");
        for (int i = 0; i < 4; ++i) {
            const uint8_t* p = s->stack + 12 * i;
            std::fprintf(out, "[%d] count:%ld  sb:%ld sp:%d sc:%d\n", i, static_cast<long>(seg_rd32(p)),
                         static_cast<long>(seg_rd32(p + 4)), seg_rd16(p + 8), seg_rd16(p + 10));
        }
    }
}

int dupstore_describe_list(DupStore* s, const uint8_t* ref, int32_t n, FILE* out)
{
    if (checkList(s, ref, n) != 0 || out == nullptr) return -1;
    if (n == 0) {
        std::fprintf(out, " *** CRL DEBUG LIST: counter 0 ***\n");
        return -1;
    }
    const OverflowRef r = ovref_read(ref);
    if (ovref_is_empty(r)) {
        std::fprintf(out, " *** CRL DBEUG LIST: segment ptr not found ***\n");
        return -1;
    }
    uint8_t* ids = nullptr;
    int32_t count = 0;
    if (collectAll(s, ref, n, nullptr, &ids, &count) != 0) return -1;
    const int main = std::min(s->width - s->secondary, 8);
    for (int32_t i = 0; i < count; ++i) {
        uint64_t v = 0;
        const uint8_t* id = ids + static_cast<size_t>(i) * s->width;
        for (int b = main - 1; b >= 0; --b) v = v << 8 | id[b];
        std::fprintf(out, ovref_is_large(r) ? "%06d rno:[%ld]\n" : "%03d rno:[%ld]\n", i + 1, static_cast<long>(v));
    }
    std::free(ids);
    return 0;
}
} // namespace qdx
