// B-tree searches: the eight search types, stepping over the leaves in both
// directions, the row ids of each key, and the delete of row-id sets.
//
// A range is [start, end) between two leaf positions. Positions are kept
// canonical: a position past the last entry of a leaf stands for the first
// entry of its right sibling, so it is moved there; only the end of the last
// leaf stays as (last leaf, count). Two equal positions thus mean an empty
// range.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "cache.h"
#include "error.h"
#include "locks.h"

namespace qdx
{
namespace
{
int fail(int code)
{
    set_error(code);
    return -1;
}

// Empty leaves a step may pass over before the tree counts as damaged (a
// sound tree has none but an empty root).
constexpr int kMaxHops = 64;

struct Pos
{
    int32_t block = 0;
    int pos = 0;
    bool operator==(const Pos& o) const { return block == o.block && pos == o.pos; }
};
} // namespace

struct BTreeSearchState : BTreeKeyView
{
    BTreeContext* ctx = nullptr;
    BtNode* node = nullptr;  // scratch view
    // The leaf whose parse node holds, at which change count of the tree: a
    // walk along one leaf parses it once while the tree stays unchanged.
    int32_t parsedBlock = 0;
    uint64_t parsedGeneration = 0;
    // The data of that leaf as its last fetch handed it out, unpinned since:
    // a step to another entry of the same leaf reads it there (step_within)
    // instead of fetching the block again.
    uint8_t* parsedData = nullptr;
    // Read-ahead (btree_search_read_ahead): entries copyFirst to copyLast of
    // the leaf block copyBlock, copied at their offsets as they were at
    // layoutGeneration copyGeneration and kindWrites copyWrites; they stand
    // for the block's while both counts stay.
    bool readAhead = false;
    uint8_t* leafCopy = nullptr;  // made at the first copy
    int32_t copyBlock = 0;
    int copyFirst = 0;
    int copyLast = -1;
    uint64_t copyGeneration = 0;
    uint64_t copyWrites = 0;
    bool started = false;
    bool noMatch = false;
    int type = BTS_ALL;
    Pos start, end, cur;
    // The tree's layout count when start and end were located: while it
    // stays, the leaf chain from start to end is the one they were found in.
    uint64_t rangeGeneration = 0;
    int direction = 1;
    bool exhausted = false;
    // onEntry (BTreeKeyView): on a key of the range.
    // Prefix filter: keys must begin with these bytes.
    bool prefixFilter = false;
    std::vector<uint8_t> prefix;
    // The one buffer the pointers below lie in, from the per-thread keep.
    uint8_t* scratch = nullptr;
    size_t scratchSize = 0;
    size_t keyRoom = 0;
    // The current entry, decoded. Every buffer is written before it is read:
    // a key's bytes and the 8 zero bytes after it by decode, the previous key
    // is the key decode moved aside, the ids and rowOut by decode and the
    // row-id fetch.
    // key, keyLen (BTreeKeyView): the key bytes, zero padded.
    uint8_t* prevKey = nullptr;    // the key before it, for the order check
    bool havePrev = false;
    int32_t count = 0;             // row ids of the key
    uint8_t ref[8] = {};
    uint8_t* inlineIds = nullptr;
    int rowIndex = 0;
    uint8_t* rowOut = nullptr;
    DupIter iter;
    bool iterOpen = false;
    std::atomic<int> stop{0};
};

namespace
{
// Search states come and go with every look-up, each with room for two of
// the tree's longest keys (kilobytes): the scratch of freed states is kept
// per thread for the next, unzeroed, since a search writes every byte before
// it reads it. The state itself is always new, so that nothing of one search
// reaches the next.
class ScratchKeep
{
public:
    ~ScratchKeep()
    {
        for (int i = 0; i < count_; ++i) std::free(spare_[i].data);
    }
    // A buffer of at least need bytes, its size in got; null when no memory
    // was left.
    uint8_t* take(size_t need, size_t& got)
    {
        int best = -1;
        for (int i = 0; i < count_; ++i)
            if (spare_[i].size >= need && (best < 0 || spare_[i].size < spare_[best].size)) best = i;
        if (best >= 0)
        {
            uint8_t* p = spare_[best].data;
            got = spare_[best].size;
            spare_[best] = spare_[--count_];
            return p;
        }
        // Small trees' needs are rounded up so that their buffers serve each other.
        got = std::max(need, kMinScratch);
        return static_cast<uint8_t*>(std::malloc(got));
    }
    void give(uint8_t* p, size_t size)
    {
        if (p == nullptr) return;
        if (count_ < kKeep)
        {
            spare_[count_++] = {p, size};
            return;
        }
        // Full: the smallest kept buffer makes way for a larger one.
        int smallest = 0;
        for (int i = 1; i < count_; ++i)
            if (spare_[i].size < spare_[smallest].size) smallest = i;
        if (spare_[smallest].size < size)
        {
            std::free(spare_[smallest].data);
            spare_[smallest] = {p, size};
        }
        else
            std::free(p);
    }

private:
    static constexpr int kKeep = 8;
    static constexpr size_t kMinScratch = 512;
    struct Spare
    {
        uint8_t* data;
        size_t size;
    };
    Spare spare_[kKeep] = {};
    int count_ = 0;
};

thread_local ScratchKeep scratchKeep;

void close_iter(BTreeSearchState* st)
{
    if (st->iterOpen)
    {
        dupstore_iter_close(&st->iter);
        st->iterOpen = false;
    }
}

// Moves a leaf position that stands past its leaf's last entry to the first
// entry of the next leaf.
// Parses leaf b (fetched at d) into the state's node, or takes the parse
// already there when it is of b and the tree has not changed since.
int parse_leaf(BTreeSearchState* st, uint8_t* d, int32_t b)
{
    BTreeContext* ctx = st->ctx;
    BtNode& n = *st->node;
    if (st->parsedBlock == b && b != 0 && st->parsedGeneration == ctx->layoutGeneration)
    {
        n.data = d;
        st->parsedData = d;
        return n.leaf ? 0 : -1;
    }
    st->parsedBlock = 0;
    st->parsedData = nullptr;
    if (bt_parse(ctx, d, b, n) < 0 || !n.leaf) return -1;
    st->parsedBlock = b;
    st->parsedGeneration = ctx->layoutGeneration;
    st->parsedData = d;
    return 0;
}

int canonical(BTreeSearchState* st, Pos& p)
{
    BTreeContext* ctx = st->ctx;
    int32_t from = 0;
    for (int hops = 0;; ++hops)
    {
        if (hops > kMaxHops) return fail(kBtDamaged);
        uint8_t* d = bt_fetch(ctx, p.block);
        if (d == nullptr) return -1;
        if (parse_leaf(st, d, p.block) < 0)
        {
            bt_release(ctx, d, false);
            return fail(kBtDamaged);
        }
        const int count = st->node->count;
        const int32_t right = st->node->right;
        const int32_t left = st->node->left;
        bt_release(ctx, d, false);
        // A leaf entered through a right link names the leaf left behind
        // through its left link (see step).
        if (hops > 0 && left != from) return fail(kBtDamaged);
        if (p.pos < count) return 0;
        if (right == 0)
        {
            p.pos = count;
            return 0;
        }
        from = p.block;
        p.block = right;
        p.pos = 0;
    }
}

int locate(BTreeSearchState* st, const void* probe, BtDescent mode, Pos& out)
{
    // The descent parses into the state's node; the leaf it ends at is the
    // parse canonical then takes.
    BTreeContext* ctx = st->ctx;
    BtPath path;
    st->parsedBlock = 0;
    st->parsedData = nullptr;
    if (bt_descend(ctx, probe, mode, path, st->node) < 0) return -1;
    out.block = path.block[path.depth - 1];
    out.pos = path.pos[path.depth - 1];
    st->parsedBlock = out.block;
    st->parsedGeneration = ctx->layoutGeneration;
    return canonical(st, out);
}

// Entries an equality range is walked over from its start before its end is
// found by a descent instead.
constexpr int kEqualWalk = 8;

// The end of the range of entries equal to probe that starts at s (from a
// lower-bound locate): the first entry from s on that is not equal. Keys of
// the tree's own order are unique, so this takes one comparison or two; a
// caller's comparison may call a longer run equal, which is walked for a few
// entries and otherwise found by an upper-bound descent.
int equal_end(BTreeSearchState* st, const void* probe, const Pos& s, Pos& e)
{
    BTreeContext* ctx = st->ctx;
    Pos p = s;
    for (int steps = 0; steps < kEqualWalk; ++steps)
    {
        uint8_t* d = bt_fetch(ctx, p.block);
        if (d == nullptr) return -1;
        if (parse_leaf(st, d, p.block) < 0)
        {
            bt_release(ctx, d, false);
            return fail(kBtDamaged);
        }
        const bool equal = p.pos < st->node->count && bt_compare_entry(ctx, *st->node, p.pos, probe) == 0;
        bt_release(ctx, d, false);
        if (!equal)
        {
            e = p;
            return 0;
        }
        ++p.pos;
        if (canonical(st, p) < 0) return -1;
    }
    return locate(st, probe, BT_UPPER, e);
}

// Whether key a comes after key b in the direction of travel (0 forward):
// strictly for the tree's own order, in which no two entries are equal; a
// caller's comparison may call distinct keys equal.
bool keeps_order(const BTreeContext* ctx, int c, int direction)
{
    const bool strict = ctx->compare == nullptr;
    return direction == 0 ? (strict ? c > 0 : c >= 0) : (strict ? c < 0 : c <= 0);
}

// Makes the len key bytes at src the state's current key (the one before
// becomes the previous key), with 8 zero bytes after it.
inline void take_key(BTreeSearchState* st, const uint8_t* src, int len)
{
    std::swap(st->prevKey, st->key);
    bt_copy_small(st->key, src, len);
    std::memset(st->key + len, 0, 8);
    st->keyLen = len;
}

// Takes the row-id record of an entry (rec, after the entry head): the only
// row id, or the count, overflow reference and inline ids of a duplicate
// record; only the inline ids the key has are copied. 0 / -1 (a count the
// tree cannot hold).
inline int take_ids(BTreeSearchState* st, const uint8_t* rec)
{
    const BTreeContext* ctx = st->ctx;
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    if (N < 2)
    {
        st->count = 1;
        std::memset(st->ref, 0, 8);
        bt_copy_small(st->inlineIds, rec, W);
        return 0;
    }
    const int32_t count = bt_get32(rec);
    if (count < 1 || (count > N && ctx->overflow == nullptr)) return fail(kBtDamaged);
    st->count = count;
    std::memcpy(st->ref, rec + 4, 8);
    bt_copy_small(st->inlineIds, rec + BTREE_DUP_HEADER, std::min(count, N) * W);
    return 0;
}

// Decodes entry i of the parsed leaf into the state. newLeaf: the walk came
// to this leaf through a sibling link.
//
// The order check that keeps a damaged tree from sending a walk round in a
// loop is paid once per leaf rather than per entry. Within a leaf a walk
// moves by position, which the parse has bounded by the leaf's count, so it
// ends there whatever the keys hold. Across leaves: the key entered through a
// link must follow the key the walk left, and the leaf's key at its far end
// (where the walk will leave it) must not precede the key it entered at. The
// keys at which the walk enters successive leaves thus strictly rise
// (forward) or fall, so no leaf comes round twice while the tree's own order
// is used.
int decode(BTreeSearchState* st, const BtNode& n, int i, int direction, bool newLeaf)
{
    BTreeContext* ctx = st->ctx;
    // The entry's place, worked out once: its prefix after the entry head,
    // then its key (as bt_prefix, bt_key and bt_key_len give them).
    const int at = bt_off(n, i);
    const int prefixSize = bt_prefix_size(ctx, n);
    const uint8_t* rec = n.data + at + bt_entry_head(ctx);
    const int len = bt_off(n, i + 1) - at - bt_entry_head(ctx) - prefixSize;
    if (len < 0 || static_cast<size_t>(len) + 8 > st->keyRoom) return fail(kBtDamaged);
    const int hadKey = st->onEntry || st->havePrev;
    take_key(st, rec + prefixSize, len);
    if (newLeaf)
    {
        if (hadKey && !keeps_order(ctx, btree_compare_keys(ctx, st->key, st->prevKey), direction))
            return fail(kBtDamaged);
        // The far end of the leaf against the key entered at.
        const int far = direction == 0 ? n.count - 1 : 0;
        if (far != i)
        {
            const int c = bt_compare_entry(ctx, n, far, st->key);
            if (direction == 0 ? c < 0 : c > 0) return fail(kBtDamaged);
        }
    }
    st->havePrev = true;
    if (take_ids(st, rec) < 0) return -1;
    close_iter(st);
    return 0;
}

// Whether the state's parse is of the current leaf and still describes it:
// entry positions below the parse's count are entries of that leaf.
bool parse_current(const BTreeSearchState* st)
{
    return st->parsedData != nullptr && st->parsedBlock == st->cur.block
           && st->parsedGeneration == st->ctx->layoutGeneration;
}

// A step to entry p of the current leaf (inside the parse's count) without
// fetching it again: the leaf's data is read in the buffer of its last fetch
// when the cache still holds the block there. The block-store lock is held
// from that check to the end of the read, so that no other thread's fetch
// can evict the buffer or fill it with another block meanwhile; the parse
// being current means that no change of the tree's layout came between. The
// entry's bytes are those of the block now, as a fetch would give them.
// 1 on the entry (decoded), 0 when the buffer no longer holds the leaf (the
// caller fetches it), -1.
int step_within(BTreeSearchState* st, int p, int direction)
{
    BTreeContext* ctx = st->ctx;
    LockGuard hold(LockId::BlockStore);
    if (!cache_still_holds(ctx->cache, st->parsedData, ctx->nodeKind, st->parsedBlock)) return 0;
    BtNode& n = *st->node;
    n.data = st->parsedData;
    if (decode(st, n, p, direction, false) < 0) return -1;
    st->cur.pos = p;
    return 1;
}

// Entries of a leaf left to a walk, from the next one on, at or above which
// it copies the leaf (read-ahead): below it the copy would cost more than
// the locked reads it saves.
constexpr int kCopyFrom = 4;

// Decodes entry p of the current leaf, whose bytes are at data, as decode
// does for a step inside the leaf (without the checks of entering one), and
// puts the walk there.
inline int decode_near(BTreeSearchState* st, const BtNode& n, const uint8_t* data, int p)
{
    const BTreeContext* ctx = st->ctx;
    int at, after;
    if (n.stride != 0)
    {
        at = BTREE_HEADER_SIZE + p * n.stride;
        after = at + n.stride;
    }
    else
    {
        at = n.off[p];
        after = n.off[p + 1];
    }
    const int head = ctx->var ? 2 : 0;
    const int prefixSize = ctx->leafPrefix;
    const uint8_t* rec = data + at + head;
    const int len = after - at - head - prefixSize;
    if (len < 0 || static_cast<size_t>(len) + 8 > st->keyRoom) return fail(kBtDamaged);
    take_key(st, rec + prefixSize, len);
    st->havePrev = true;
    if (take_ids(st, rec) < 0) return -1;
    if (st->iterOpen) close_iter(st);
    st->cur.pos = p;
    return 1;
}

// The step of a walk to the neighbouring entry of its leaf in the state's
// direction, in one piece: what step() does there through step_within and
// decode, without the checks of entering a leaf (the walk stays on the leaf
// it is on, by position, inside the parse's count and the range). Taken when
// the parse is of the current leaf at the tree's change count, and then
// either the state's copy of the leaf still stands for it (read-ahead: same
// block, neither count moved since the copy) or the cache still holds the
// leaf where its last fetch put it (checked, and the entry read, under the
// block-store lock, as step_within does; with read-ahead and enough entries
// left the leaf is copied there). 1 on the entry (decoded as decode does
// it), 0 when step() must take the move, -1.
inline int step_near(BTreeSearchState* st)
{
    BTreeContext* ctx = st->ctx;
    if (st->parsedData == nullptr || st->parsedBlock != st->cur.block
        || st->parsedGeneration != ctx->layoutGeneration)
        return 0;
    const BtNode& n = *st->node;
    int p, left;
    if (st->direction == 0)
    {
        p = st->cur.pos + 1;
        const int limit = st->cur.block == st->end.block ? std::min(st->end.pos, n.count) : n.count;
        if (p >= limit) return 0;
        left = limit - p;
    }
    else
    {
        p = st->cur.pos - 1;
        if (p < 0 || p >= n.count) return 0;
        const int low = st->cur.block == st->start.block ? st->start.pos : 0;
        if (p < low) return 0;
        left = p - low + 1;
    }
    if (st->leafCopy != nullptr && st->copyBlock == st->cur.block && p >= st->copyFirst && p <= st->copyLast
        && st->copyGeneration == ctx->layoutGeneration && st->copyWrites == ctx->kindWrites)
        return decode_near(st, n, st->leafCopy, p);
    LockGuard hold(LockId::BlockStore);
    const uint8_t* data = st->parsedData;
    if (!cache_still_holds(ctx->cache, data, ctx->nodeKind, st->parsedBlock)) return 0;
    if (st->readAhead && left >= kCopyFrom
        && (st->leafCopy != nullptr
            || (st->leafCopy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(ctx->blockSize)))) != nullptr))
    {
        // The entries the walk has left on this leaf, from p on in its
        // direction, copied at their offsets (the parse bounds them by the
        // block).
        const int first = st->direction == 0 ? p : p - left + 1;
        const int last = st->direction == 0 ? p + left - 1 : p;
        const int from = bt_off(n, first);
        const int to = bt_off(n, last + 1);
        std::memcpy(st->leafCopy + from, data + from, static_cast<size_t>(to - from));
        st->copyBlock = st->cur.block;
        st->copyFirst = first;
        st->copyLast = last;
        st->copyGeneration = ctx->layoutGeneration;
        st->copyWrites = ctx->kindWrites;
        data = st->leafCopy;
    }
    return decode_near(st, n, data, p);
}

// One step in a direction: 1 on an entry (decoded), 0 out of range, -1.
int step(BTreeSearchState* st, int direction)
{
    BTreeContext* ctx = st->ctx;
    BtNode& n = *st->node;
    int32_t b = st->cur.block;
    if (parse_current(st))
    {
        // Within the leaf the walk is on.
        const int p = st->cur.pos + (direction == 0 ? 1 : -1);
        const bool inRange = direction == 0 ? !(b == st->end.block && p >= st->end.pos)
                                            : !(b == st->start.block && p < st->start.pos);
        if (inRange && p >= 0 && p < n.count)
        {
            const int r = step_within(st, p, direction);
            if (r != 0) return r;
        }
    }
    // Sibling links come from the file: a leaf a hop enters must name the
    // leaf it came from through its opposite link (and be a leaf, which
    // parse_leaf checks), or a damaged link would lead the walk into the
    // blocks of another index.
    int32_t from = 0;
    if (direction == 0)
    {
        int p = st->cur.pos + 1;
        for (int hops = 0;; ++hops)
        {
            if (hops > kMaxHops) return fail(kBtDamaged);
            if (b == st->end.block && p >= st->end.pos) return 0;
            uint8_t* d = bt_fetch(ctx, b);
            if (d == nullptr) return -1;
            if (parse_leaf(st, d, b) < 0 || (hops > 0 && n.left != from))
            {
                bt_release(ctx, d, false);
                return fail(kBtDamaged);
            }
            if (p < n.count)
            {
                // After a hop the walk enters a leaf, also when the link led
                // back to the leaf it left (a leaf linked to itself).
                const int rc = decode(st, n, p, direction, hops > 0 || b != st->cur.block);
                bt_release(ctx, d, false);
                if (rc < 0) return -1;
                st->cur = {b, p};
                return 1;
            }
            const int32_t right = n.right;
            bt_release(ctx, d, false);
            // The chain ends before the leaf the range ends at: in a tree
            // unchanged since the range was found, a link cleared by damage,
            // not the end of the range.
            if (right == 0)
                return b != st->end.block && ctx->layoutGeneration == st->rangeGeneration ? fail(kBtDamaged) : 0;
            from = b;
            b = right;
            p = 0;
        }
    }
    int p = st->cur.pos - 1;
    for (int hops = 0;; ++hops)
    {
        if (hops > kMaxHops) return fail(kBtDamaged);
        uint8_t* d = bt_fetch(ctx, b);
        if (d == nullptr) return -1;
        if (parse_leaf(st, d, b) < 0 || (hops > 0 && n.right != from))
        {
            bt_release(ctx, d, false);
            return fail(kBtDamaged);
        }
        if (p >= n.count) p = n.count - 1;
        if (b == st->start.block && p < st->start.pos)
        {
            bt_release(ctx, d, false);
            return 0;
        }
        if (p >= 0)
        {
            const int rc = decode(st, n, p, direction, hops > 0 || b != st->cur.block);
            bt_release(ctx, d, false);
            if (rc < 0) return -1;
            st->cur = {b, p};
            return 1;
        }
        const int32_t left = n.left;
        bt_release(ctx, d, false);
        // As forward: the chain ends before the leaf the range starts at.
        if (left == 0)
            return b != st->start.block && ctx->layoutGeneration == st->rangeGeneration ? fail(kBtDamaged) : 0;
        from = b;
        b = left;
        p = 0x7FFFFFFF;  // the last entry of that leaf
    }
}

bool accepted(const BTreeSearchState* st)
{
    if (!st->prefixFilter) return true;
    const int n = static_cast<int>(st->prefix.size());
    return st->keyLen >= n && std::memcmp(st->key, st->prefix.data(), static_cast<size_t>(n)) == 0;
}

void set_before_first(BTreeSearchState* st)
{
    st->cur = {st->start.block, st->start.pos - 1};
    st->direction = 1;
    st->exhausted = true;
    st->onEntry = false;
    st->havePrev = false;
    close_iter(st);
}

void set_after_last(BTreeSearchState* st)
{
    st->cur = st->end;
    st->direction = 0;
    st->exhausted = true;
    st->onEntry = false;
    st->havePrev = false;
    close_iter(st);
}

// The smallest key above every key that begins with prefix (bytes without
// the terminator), in the tree's unit order: the last unit that is not the
// highest value is incremented and the units after it dropped. False when
// every unit is the highest value: no key bounds the range from above.
bool prefix_upper_bound(const std::vector<uint8_t>& prefix, int unit, std::vector<uint8_t>& out)
{
    out = prefix;
    const int units = static_cast<int>(out.size()) / unit;
    for (int i = units - 1; i >= 0; --i)
    {
        if (unit == 2)
        {
            uint16_t v = bt_get16(out.data() + 2 * i);
            if (v != 0xFFFF)
            {
                bt_put16(out.data() + 2 * i, static_cast<uint16_t>(v + 1));
                out.resize(static_cast<size_t>(2 * (i + 1)));
                out.push_back(0);
                out.push_back(0);
                return true;
            }
        }
        else if (out[static_cast<size_t>(i)] != 0xFF)
        {
            ++out[static_cast<size_t>(i)];
            out.resize(static_cast<size_t>(i + 1));
            out.push_back(0);
            return true;
        }
    }
    return false;
}
} // namespace

BTreeSearchState* btree_search_new(BTreeContext* ctx)
{
    if (ctx == nullptr)
    {
        set_error(kBtMissing);
        return nullptr;
    }
    auto* st = new (std::nothrow) BTreeSearchState;
    if (st == nullptr)
    {
        set_error(kBtNoMemory);
        return nullptr;
    }
    st->node = new (std::nothrow) BtNode;
    // Room for the longest key an entry of a sound tree holds and the zero
    // bytes after it (decode refuses a longer one), twice; the inline ids;
    // the row id handed out; each piece starts 8-byte aligned.
    auto aligned = [](size_t n) { return (n + 7) & ~size_t{7}; };
    const size_t keyRoom = static_cast<size_t>(ctx->var ? ctx->maxKeyBytes : ctx->keySize) + 8;
    const size_t keyStride = aligned(keyRoom);
    const size_t idRoom = aligned(static_cast<size_t>(std::max(1, ctx->inlineCount) * ctx->rowidWidth));
    const size_t rowRoom = static_cast<size_t>(ctx->rowidWidth);
    st->scratch =
        st->node != nullptr ? scratchKeep.take(2 * keyStride + idRoom + rowRoom, st->scratchSize) : nullptr;
    if (st->scratch == nullptr)
    {
        delete st->node;
        delete st;
        set_error(kBtNoMemory);
        return nullptr;
    }
    st->ctx = ctx;
    st->keyRoom = keyRoom;
    st->key = st->scratch;
    st->prevKey = st->scratch + keyStride;
    st->inlineIds = st->scratch + 2 * keyStride;
    st->rowOut = st->inlineIds + idRoom;
    return st;
}

int btree_search_read_ahead(BTreeSearchState* st)
{
    if (st == nullptr) return fail(kBtMissing);
    st->readAhead = true;
    return 0;
}

void btree_search_free(BTreeSearchState* st)
{
    if (st == nullptr) return;
    std::free(st->leafCopy);
    close_iter(st);
    scratchKeep.give(st->scratch, st->scratchSize);
    delete st->node;
    delete st;
}

int btree_search_start(BTreeSearchState* st, int type, const void* op1, const void* op2)
{
    if (st == nullptr || st->ctx == nullptr) return fail(kBtMissing);
    BTreeContext* ctx = st->ctx;
    close_iter(st);
    st->started = false;
    st->noMatch = false;
    st->type = type;
    st->direction = 1;
    st->exhausted = false;
    st->onEntry = false;
    st->havePrev = false;
    st->prefixFilter = false;
    st->prefix.clear();
    st->keyLen = 0;
    st->count = 0;
    bool empty = false;
    Pos s, e;
    auto needs = [&](const void* op) { return op != nullptr || (set_error(kBtMissing), false); };
    switch (type)
    {
    case BTS_EQUAL:
        if (!needs(op1) || locate(st, op1, BT_LOWER, s) < 0 || equal_end(st, op1, s, e) < 0) return -1;
        break;
    case BTS_PREFIX:
    {
        const bool stringKey = ctx->dataType == QDX_DT_BYTE_VARCHAR || ctx->dataType == QDX_DT_CHAR_VARCHAR;
        if (!stringKey || ctx->rec.fieldCount > 1 || op1 == nullptr) return fail(kBtBadPrefix);
        const int bytes = ctx->charset->byte_length(op1, 0);
        if (bytes <= 0)
        {
            empty = true;
            break;
        }
        const auto* pb = static_cast<const uint8_t*>(op1);
        st->prefix.assign(pb, pb + bytes);
        std::vector<uint8_t> upper;
        const bool bounded = prefix_upper_bound(st->prefix, ctx->unitSize, upper);
        if (locate(st, op1, BT_LOWER, s) < 0) return -1;
        if (bounded)
        {
            if (locate(st, upper.data(), BT_LOWER, e) < 0) return -1;
        }
        else if (locate(st, nullptr, BT_LAST, e) < 0)
            return -1;
        st->prefixFilter = true;
        break;
    }
    case BTS_BETWEEN:
    {
        if (!needs(op1) || !needs(op2)) return -1;
        const void* lo = op1;
        const void* hi = op2;
        if (btree_compare_keys(ctx, lo, hi) > 0)
        {
            if (ctx->compare != nullptr)
                std::swap(lo, hi);
            else
            {
                empty = true;  // nothing lies between a higher and a lower bound
                break;
            }
        }
        if (locate(st, lo, BT_LOWER, s) < 0 || locate(st, hi, BT_UPPER, e) < 0) return -1;
        break;
    }
    case BTS_ALL:
        if (locate(st, nullptr, BT_FIRST, s) < 0 || locate(st, nullptr, BT_LAST, e) < 0) return -1;
        break;
    case BTS_LESS:
    case BTS_LESS_EQUAL:
        if (!needs(op1) || locate(st, nullptr, BT_FIRST, s) < 0
            || locate(st, op1, type == BTS_LESS ? BT_LOWER : BT_UPPER, e) < 0)
            return -1;
        break;
    case BTS_GREATER:
    case BTS_GREATER_EQUAL:
        if (!needs(op1) || locate(st, op1, type == BTS_GREATER ? BT_UPPER : BT_LOWER, s) < 0
            || locate(st, nullptr, BT_LAST, e) < 0)
            return -1;
        break;
    default: return fail(kBtBadType);
    }
    if (empty)
    {
        s = {ctx->rec.root, 0};
        e = s;
    }
    st->start = s;
    st->end = e;
    st->rangeGeneration = ctx->layoutGeneration;
    st->noMatch = s == e;
    st->cur = {s.block, s.pos - 1};
    st->started = true;
    return 0;
}

int btree_next_key(BTreeSearchState* st)
{
    if (st == nullptr) return fail(kBtMissing);
    if (!st->started) return fail(kBtNotStarted);
    if (st->noMatch || st->exhausted) return 0;
    const int dir = st->direction;
    for (;;)
    {
        int r = step_near(st);
        if (r == 0) r = step(st, dir);
        if (r < 0)
        {
            st->onEntry = false;
            return -1;
        }
        if (r == 0)
        {
            if (dir == 0)
                set_after_last(st);
            else
                set_before_first(st);
            return 0;
        }
        if (accepted(st)) break;
    }
    st->onEntry = true;
    st->rowIndex = dir == 0 ? -1 : (st->ctx->inlineCount >= 2 ? st->count : 1);
    return 1;
}

int btree_fetch_rowid(BTreeSearchState* st, const void** rowid, int* width)
{
    if (st == nullptr || rowid == nullptr || width == nullptr) return fail(kBtMissing);
    if (!st->started) return fail(kBtNotStarted);
    if (!st->onEntry) return 0;
    BTreeContext* ctx = st->ctx;
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    const int C = st->count;
    const int next = st->rowIndex + (st->direction == 0 ? 1 : -1);
    if (next < 0 || next >= C)
    {
        st->rowIndex = next < 0 ? -1 : C;
        return 0;
    }
    if (N < 2 || next < N)
        std::memcpy(st->rowOut, st->inlineIds + next * W, static_cast<size_t>(W));
    else
    {
        if (!st->iterOpen)
        {
            if (dupstore_iter_open(ctx->overflow, &st->iter, st->ref, C - N, st->direction, &st->stop) < 0)
                return -1;
            st->iterOpen = true;
        }
        const int r = dupstore_iter_fetch(&st->iter, next - N, st->rowOut);
        if (r < 0) return -1;
        if (r == 0) return fail(kBtDamaged);  // the list holds fewer ids than the key counts
    }
    st->rowIndex = next;
    *rowid = st->rowOut;
    *width = W;
    return 1;
}

int btree_next_row(BTreeSearchState* st, const void** rowid, int* width)
{
    if (!st->started) return fail(kBtNotStarted);
    const int W = st->ctx->rowidWidth;
    const int N = st->ctx->inlineCount;
    for (;;)
    {
        if (st->onEntry)
        {
            const int next = st->rowIndex + (st->direction == 0 ? 1 : -1);
            if (next >= 0 && next < st->count)
            {
                if (N < 2 || next < N)
                {
                    // An inline id: handed out where decode put it, which
                    // stays as it is until the state moves to another key.
                    st->rowIndex = next;
                    *rowid = st->inlineIds + next * W;
                    *width = W;
                    return 1;
                }
                // One of the overflow store. An iterator that holds the
                // key's ids in a buffer hands the id out where it lies there
                // (as its fetch would copy it), until the state moves to
                // another key and closes it. (The tree opens its store with
                // its own row-id width: the buffer holds W bytes per id.)
                const int i = next - N;
                if (st->iterOpen && st->iter.mode == 1 && i < st->iter.n)
                {
                    st->rowIndex = next;
                    *rowid = st->iter.ids + static_cast<size_t>(i) * static_cast<size_t>(W);
                    *width = W;
                    return 1;
                }
                const int r = btree_fetch_rowid(st, rowid, width);
                if (r != 0) return r;
            }
            else
                st->rowIndex = next < 0 ? -1 : st->count;
        }
        // The next key of the leaf the walk is on, as btree_next_key steps
        // to it when every key is accepted; its first row id is handed out
        // above.
        if (!st->noMatch && !st->exhausted && !st->prefixFilter)
        {
            const int r = step_near(st);
            if (r < 0)
            {
                st->onEntry = false;
                return -1;
            }
            if (r == 1)
            {
                st->onEntry = true;
                // The key's first row id in the direction when it is an
                // inline one (forward always: a key has one at least).
                const int first = st->direction == 0 ? 0 : st->count - 1;
                if (N < 2 || first < N)
                {
                    st->rowIndex = first;
                    *rowid = st->inlineIds + first * W;
                    *width = W;
                    return 1;
                }
                st->rowIndex = st->direction == 0 ? -1 : (N >= 2 ? st->count : 1);
                continue;
            }
        }
        const int k = btree_next_key(st);
        if (k <= 0) return k;
    }
}

int btree_reposition(BTreeSearchState* st, int where)
{
    if (st == nullptr) return fail(kBtMissing);
    if (!st->started) return fail(kBtNotStarted);
    if (where == 2)
        set_before_first(st);
    else if (where == 3)
        set_after_last(st);
    else
        return fail(kBtBadArgument);
    return 0;
}

int btree_set_direction(BTreeSearchState* st, int direction)
{
    if (st == nullptr) return fail(kBtMissing);
    direction = direction != 0 ? 1 : 0;
    if (direction != st->direction)
    {
        st->exhausted = false;
        st->direction = direction;
    }
    return 0;
}

int btree_get_key(BTreeSearchState* st, void* buffer, int size)
{
    if (st == nullptr || buffer == nullptr) return fail(kBtMissing);
    if (!st->onEntry) return fail(kBtNotFound);
    const int n = std::max(0, std::min(size, st->keyLen));
    bt_copy_small(buffer, st->key, n);
    return n;
}

const BTreeKeyView* btree_key_view(const BTreeSearchState* st) { return st; }

int btree_current_count(const BTreeSearchState* st) { return st != nullptr && st->onEntry ? st->count : 0; }

void btree_stop(BTreeSearchState* st)
{
    if (st != nullptr) st->stop.store(1);
}

// ---- delete of row-id sets ---------------------------------------------------

int btree_delete_ids(BTreeContext* ctx, const void* const* rowids, int count, int width)
{
    if (ctx == nullptr) return fail(kBtMissing);
    if (count <= 0) return 0;
    if (rowids == nullptr || width < 1 || width > ctx->rowidWidth) return fail(kBtBadArgument);
    const size_t w = static_cast<size_t>(width);
    std::vector<uint8_t> wanted;
    wanted.reserve(w * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        if (rowids[i] == nullptr) return fail(kBtBadArgument);
        const auto* p = static_cast<const uint8_t*>(rowids[i]);
        wanted.insert(wanted.end(), p, p + w);
    }
    // Sorted byte strings, for membership tests by binary search.
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return std::memcmp(&wanted[a * w], &wanted[b * w], w) < 0;
    });
    std::vector<uint8_t> sorted;
    sorted.reserve(wanted.size());
    for (int i : order) sorted.insert(sorted.end(), &wanted[i * w], &wanted[i * w] + w);
    auto member = [&](const uint8_t* id) {
        int lo = 0, hi = count;
        while (lo < hi)
        {
            const int mid = (lo + hi) / 2;
            const int c = std::memcmp(&sorted[mid * w], id, w);
            if (c == 0) return true;
            if (c < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return false;
    };

    // One pass collects the pairs; they are deleted after it, so that the
    // walk never runs over blocks that change under it.
    struct Pair
    {
        size_t keyAt;
        size_t idAt;
    };
    std::vector<uint8_t> keys;
    std::vector<uint8_t> ids;
    std::vector<Pair> pairs;
    const int rc = bt_walk_keys(ctx, [&](BTreeSearchState* st) {
        bool keyKept = false;
        return bt_each_rowid(st, [&](const uint8_t* id, int wd) {
            if (!member(id)) return;
            if (!keyKept)
            {
                keys.insert(keys.end(), st->key, st->key + st->keyLen);
                keys.insert(keys.end(), 8, 0);
                keyKept = true;
            }
            pairs.push_back({keys.size() - static_cast<size_t>(st->keyLen) - 8, ids.size()});
            ids.insert(ids.end(), id, id + wd);
        });
    });
    if (rc < 0) return -1;
    for (const Pair& p : pairs)
        if (btree_delete(ctx, &keys[p.keyAt], &ids[p.idAt]) < 0) return -1;
    return 0;
}
} // namespace qdx
