// B-tree core: block layout, compare, descent, create/open/drop/clear,
// insert with splits and delete.
#include "btree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "btree_internal.h"
#include "cache.h"
#include "charset.h"
#include "error.h"
#include "rowlist.h"
#include "tuning.h"
#include "workspace.h"

namespace
{
// A prepared search key in a buffer of a block's size.
struct KeyView
{
    uint8_t* p;
    uint8_t* data() const { return p; }
};
} // namespace

namespace qdx
{
namespace
{
int fail(int code)
{
    set_error(code);
    return -1;
}

int clamp_split(int p) { return (p < 20 || p > 100) ? 80 : p; }


// Bytes of a value of a fixed-size data type that a caller passes (16-bit
// values take 2 bytes although their key slot has 4).
int value_size(int dataType, int keySize)
{
    switch (dataType)
    {
    case QDX_DT_I16:
    case QDX_DT_UI16: return 2;
    default: return keySize;
    }
}

// Fills the derived sizes of a context from its record; 0 / -1.
// The comparisons btree_compare_keys applies. Strings of the character-set
// rows compare by unit until the first difference or the terminator (UTF-16
// by 16-bit unit, the other rows by unsigned byte); they are compared here
// without the call through the row.
enum CompareKind
{
    kCompareTyped = 0,   // typed_compare
    kCompareCaller,      // the caller's compare
    kCompareI32,
    kCompareU32,
    kCompareUnits16,
    kCompareBytes,
    kCompareRow,         // the character-set row's compare
};

void set_compare_kind(BTreeContext* ctx)
{
    const int dt = ctx->dataType;
    int kind = kCompareTyped;
    if (ctx->compare != nullptr && ctx->keyBuffers != nullptr)
        kind = kCompareCaller;
    else if (dt == QDX_DT_I32)
        kind = kCompareI32;
    else if (dt == QDX_DT_UI32 || dt == QDX_DT_SERIAL)
        kind = kCompareU32;
    else if ((dt == QDX_DT_BYTE_VARCHAR || dt == QDX_DT_CHAR_VARCHAR) && ctx->charset != nullptr)
    {
        const int language = charset_language(ctx->charset);
        kind = language == 3 ? kCompareUnits16 : (language >= 0 ? kCompareBytes : kCompareRow);
    }
    ctx->compareKind = kind;
    ctx->utf16Keys = ctx->charset != nullptr && charset_language(ctx->charset) == 3;
}

int derive_sizes(BTreeContext* ctx, int blockSize, int language)
{
    const IndexDefinition& d = ctx->rec.def;
    ctx->def = &ctx->rec.def;
    ctx->dataType = d.dataType & 0xFF;
    const int K = key_size(ctx->dataType, d.varcharLength);
    if (K < 0)
    {
        // key_size records the unknown type; a negative string length is ours.
        if (ctx->dataType == QDX_DT_BYTE_VARCHAR || ctx->dataType == QDX_DT_CHAR_VARCHAR) return fail(kBtTooLong);
        return -1;
    }
    ctx->keySize = K;
    ctx->var = ctx->dataType == QDX_DT_BYTE_VARCHAR;
    ctx->rowidWidth = d.rowidWidth;
    ctx->secondaryWidth = ctx->rec.secondaryWidth;
    ctx->inlineCount = d.inlineCount;
    ctx->indexNumber = ctx->rec.number;
    ctx->blockSize = blockSize;
    ctx->usable = blockSize - BTREE_HEADER_SIZE;
    ctx->language = language;
    ctx->charset = charset_row(language);
    if (ctx->rowidWidth < 1 || ctx->rowidWidth > 255 || ctx->secondaryWidth < 0
        || ctx->secondaryWidth >= ctx->rowidWidth || ctx->inlineCount < 0 || ctx->inlineCount > 255
        || blockSize < 512)
        return fail(kBtBadArgument);
    if ((ctx->dataType == QDX_DT_BYTE_VARCHAR || ctx->dataType == QDX_DT_CHAR_VARCHAR) && ctx->charset == nullptr)
        return fail(30002);
    ctx->unitSize = ctx->charset != nullptr ? charset_unit_size(language) : 1;
    ctx->leafPrefix = ctx->inlineCount < 2 ? ctx->rowidWidth
                                           : BTREE_DUP_HEADER + ctx->inlineCount * ctx->rowidWidth;
    ctx->nodeEntrySize = K + 4;
    ctx->leafEntrySize = K + ctx->leafPrefix;
    if (ctx->var)
    {
        // Any entry of at most half the usable bytes lets a full node split
        // into two halves that both fit.
        ctx->maxKeyBytes = ctx->usable / 2 - 2 - std::max(ctx->leafPrefix, 4);
        if (ctx->maxKeyBytes < 2 * ctx->unitSize) return fail(kBtTooLong);
        ctx->nodeCapacity = BTREE_VAR_MAX_ENTRIES - 1;
        ctx->leafCapacity = BTREE_VAR_MAX_ENTRIES - 1;
    }
    else
    {
        if (K < 1) return fail(kBtTooLong);
        ctx->nodeCapacity = ctx->usable / ctx->nodeEntrySize;
        ctx->leafCapacity = ctx->usable / ctx->leafEntrySize;
        if (ctx->nodeCapacity < 2 || ctx->leafCapacity < 2) return fail(kBtTooLong);
        ctx->maxKeyBytes = K;
    }
    set_compare_kind(ctx);
    return 0;
}

// Writes entries (concatenated stored entries) into a block with its header.
void write_node(const BTreeContext* ctx, uint8_t* data, int32_t left, int32_t right, int32_t rightmost,
                const uint8_t* entries, int bytes, int count)
{
    bt_put32(data + 0, left);
    bt_put32(data + 4, right);
    bt_put32(data + 8, rightmost);
    bt_put32(data + 12, count);
    if (bytes > 0) std::memmove(data + BTREE_HEADER_SIZE, entries, static_cast<size_t>(bytes));
    std::memset(data + BTREE_HEADER_SIZE + bytes, 0, static_cast<size_t>(ctx->usable - bytes));
}

bool node_has_room(const BTreeContext* ctx, const BtNode& n, int entryBytes)
{
    if (ctx->var)
        return n.count + 1 < BTREE_VAR_MAX_ENTRIES
               && (bt_off(n, n.count) - BTREE_HEADER_SIZE) + entryBytes <= ctx->usable;
    return n.count < (n.leaf ? ctx->leafCapacity : ctx->nodeCapacity);
}

// Inserts a stored entry at position pos of a parsed node that has room.
// The parse follows the block: its count and (VAR) entry offsets describe
// the node with the new entry.
void node_insert(BtNode& n, int pos, const uint8_t* entry, int bytes)
{
    uint8_t* at = n.data + bt_off(n, pos);
    std::memmove(at + bytes, at, static_cast<size_t>(bt_off(n, n.count) - bt_off(n, pos)));
    std::memcpy(at, entry, static_cast<size_t>(bytes));
    bt_put32(n.data + 12, n.count + 1);
    if (n.stride == 0)
        for (int i = n.count; i >= pos; --i) n.off[i + 1] = static_cast<uint16_t>(n.off[i] + bytes);
    ++n.count;
}

// Removes entry pos of a parsed node; the parse follows the block, as with
// node_insert.
void node_remove(BtNode& n, int pos)
{
    const int len = bt_entry_len(n, pos);
    uint8_t* at = n.data + bt_off(n, pos);
    const int tail = bt_off(n, n.count) - bt_off(n, pos + 1);
    std::memmove(at, at + len, static_cast<size_t>(tail));
    std::memset(n.data + bt_off(n, n.count) - len, 0, static_cast<size_t>(len));
    bt_put32(n.data + 12, n.count - 1);
    if (n.stride == 0)
        for (int i = pos + 1; i <= n.count; ++i) n.off[i - 1] = static_cast<uint16_t>(n.off[i] - len);
    --n.count;
}

// Builds an internal entry {child, key} from a key stored in a node.
int make_internal_entry(const BTreeContext* ctx, int32_t child, const uint8_t* key, int keyLen, uint8_t* out)
{
    int p = 0;
    const int total = (ctx->var ? 2 : 0) + 4 + keyLen;
    if (ctx->var)
    {
        bt_put16(out, static_cast<uint16_t>(total));
        p = 2;
    }
    bt_put32(out + p, child);
    std::memcpy(out + p + 4, key, static_cast<size_t>(keyLen));
    return total;
}

// Frees the blocks of every level (below the root only when keepRoot).
// freed is set once a block went to the free list (also by a free whose
// write failed): from then on the tree no longer holds all its blocks.
// Sibling links come from the file: a damaged one could lead into another
// index's blocks. Every level is therefore walked and checked first (each
// block's left link names the block before it, its kind is the level's, no
// block comes twice), and blocks are freed only when the whole tree passed.
int free_levels(BTreeContext* ctx, bool keepRoot, bool& freed)
{
    freed = false;
    // First block of each level, down the left edge.
    std::vector<int32_t> firsts;
    int32_t b = ctx->rec.root;
    BtNode* n = new (std::nothrow) BtNode;
    if (n == nullptr) return fail(kBtNoMemory);
    int rc = 0;
    while (b != 0)
    {
        if (firsts.size() >= static_cast<size_t>(BTREE_MAX_LEVELS))
        {
            rc = fail(kBtTooDeep);
            break;
        }
        firsts.push_back(b);
        uint8_t* d = bt_fetch(ctx, b);
        if (d == nullptr || bt_parse(ctx, d, b, *n) < 0)
        {
            if (d != nullptr) bt_release(ctx, d, false);
            rc = -1;
            break;
        }
        const int32_t next = n->leaf ? 0 : (n->count > 0 ? bt_child(ctx, *n, 0) : n->rightmost);
        bt_release(ctx, d, false);
        b = next;
    }
    // The blocks below the root, level by level.
    std::vector<int32_t> blocks;
    std::unordered_set<int32_t> seen;
    seen.insert(ctx->rec.root);
    for (size_t level = 1; rc == 0 && level < firsts.size(); ++level)
    {
        const bool leafLevel = level + 1 == firsts.size();
        int32_t from = 0;
        for (b = firsts[level]; b != 0;)
        {
            if (!seen.insert(b).second)
            {
                rc = fail(kBtDamaged);  // a block of another level, or a loop
                break;
            }
            uint8_t* d = bt_fetch(ctx, b);
            if (d == nullptr)
            {
                rc = -1;
                break;
            }
            const int32_t left = bt_get32(d + 0);
            const int32_t right = bt_get32(d + 4);
            const bool leaf = bt_get32(d + 8) == 0;
            bt_release(ctx, d, false);
            if (left != from || leaf != leafLevel || right < 0)
            {
                rc = fail(kBtDamaged);
                break;
            }
            blocks.push_back(b);
            from = b;
            b = right;
        }
    }
    delete n;
    if (rc < 0) return -1;
    // Every block is freed even after one failed, with the first failure
    // returned: a free whose write fails has put the block on the free list
    // all the same (the cache writes it later), and a block that cannot be
    // read stays (wasted) while the others, whose numbers the walk took,
    // still go. Each block is in the list once, so none is freed twice.
    if (!keepRoot) blocks.push_back(ctx->rec.root);
    FirstFailure first;
    for (const int32_t block : blocks)
    {
        uint8_t* d = bt_fetch(ctx, block);
        if (d == nullptr)
        {
            first.note(-1);
            continue;
        }
        if (bt_free_node(ctx, d) < 0)
        {
            first.note(-1);
            // Refused (pinned elsewhere too): not freed, and the pin went back.
            if (last_error() == kCacheFreeNotPinnedOnce) continue;
        }
        freed = true;
    }
    return first.result();
}
} // namespace

// The kept parses of VAR nodes (see bt_parse).
struct BtParseCache
{
    struct Entry
    {
        uint64_t epoch = 0;
        int32_t left = 0;
        int32_t right = 0;
        int32_t rightmost = 0;
        int count = 0;
        std::vector<uint16_t> off;  // count + 1 offsets
    };
    std::unordered_map<int32_t, Entry> entries;
    size_t offsets = 0;  // offsets kept over all entries
};

// ---- scratch memory ----------------------------------------------------------------

namespace
{
// Freed blocks of one size kept by a thread (nodes, or key buffers of the
// largest block size) and given back to the heap when it ends.
template <size_t Size, int Keep>
struct ScratchPool
{
    void* spare[Keep] = {};
    int count = 0;
    ~ScratchPool()
    {
        for (int i = 0; i < count; ++i) ::operator delete(spare[i]);
    }
    void* take()
    {
        if (count > 0) return spare[--count];
        return ::operator new(Size, std::nothrow);
    }
    void give(void* p)
    {
        if (p == nullptr) return;
        if (count < Keep)
            spare[count++] = p;
        else
            ::operator delete(p);
    }
};

constexpr size_t kKeyBufferBytes = 32768 + 16;  // the largest block and the zero bytes after a key
thread_local ScratchPool<sizeof(BtNode), 8> nodePool;
thread_local ScratchPool<kKeyBufferBytes, 4> keyPool;
} // namespace

void* BtNode::operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (size != sizeof(BtNode)) return ::operator new(size, std::nothrow);
    return nodePool.take();
}

void BtNode::operator delete(void* p) noexcept { nodePool.give(p); }

BtKeyBuffer::BtKeyBuffer(size_t size)
{
    data_ = static_cast<uint8_t*>(size <= kKeyBufferBytes ? keyPool.take() : nullptr);
}

BtKeyBuffer::~BtKeyBuffer() { keyPool.give(data_); }

// ---- blocks ------------------------------------------------------------------

uint8_t* bt_fetch(BTreeContext* ctx, int32_t block)
{
    if (block <= 0)
    {
        set_error(kBtDamaged);
        return nullptr;
    }
    return static_cast<uint8_t*>(cache_fetch(ctx->cache, ctx->nodeKind, block, ctx->indexNumber));
}

int bt_release(BTreeContext* ctx, void* data, bool changed)
{
    if (changed)
    {
        // Which block changed is not known here: no kept parse holds.
        ++ctx->layoutGeneration;
        ++ctx->parseEpoch;
    }
    return cache_release(ctx->cache, data, changed ? CACHE_WRITE : CACHE_UNPIN);
}

int bt_release_node(BTreeContext* ctx, void* data, int32_t block)
{
    ++ctx->layoutGeneration;
    if (ctx->parses != nullptr)
    {
        const auto it = ctx->parses->entries.find(block);
        if (it != ctx->parses->entries.end())
        {
            ctx->parses->offsets -= it->second.off.size();
            ctx->parses->entries.erase(it);
        }
    }
    return cache_release(ctx->cache, data, CACHE_WRITE);
}

int bt_free_node(BTreeContext* ctx, void* data)
{
    ++ctx->layoutGeneration;
    ++ctx->parseEpoch;
    // A node the cache refuses to free (pinned elsewhere too) stays taken,
    // and the pin goes back: no caller releases a node it asked to free.
    return cache_free_pinned(ctx->cache, data);
}

int bt_release_prefix_only(BTreeContext* ctx, void* data) { return cache_release(ctx->cache, data, CACHE_WRITE); }

namespace
{
// Unpins a leaf whose entry prefixes may have been written (changed).
int release_prefix(BTreeContext* ctx, void* data, bool changed)
{
    return changed ? bt_release_prefix_only(ctx, data) : bt_release(ctx, data, false);
}
} // namespace

// ---- parses of VAR nodes -------------------------------------------------------
//
// Finding an entry of a VAR node needs the start of every entry, which only a
// walk over the whole node gives. The walk of each node is kept by block
// with the context's parse epoch; a later parse of the same block in the same
// epoch takes the offsets from there. A write that changes a node's layout
// drops that block's kept walk (bt_release_node) or, where the block is not
// named, starts a new epoch (bt_release, bt_free_node); one entry inserted or
// removed (node_insert, node_remove) keeps the walk, brought up to date with
// the node (release_parsed). The node's header
// words are compared as well, so that a kept parse never describes a header
// other than the block's.

namespace
{
// Offsets kept at most (2 bytes each); beyond it the kept parses are dropped.
constexpr size_t kParseCacheMaxOffsets = size_t{1} << 21;

int parse_block(const BTreeContext* ctx, uint8_t* data, int32_t block, BtNode& n);

void keep_parse(BtParseCache* pc, uint64_t epoch, const BtNode& n)
{
    const size_t need = static_cast<size_t>(n.count) + 1;
    if (pc->offsets + need > kParseCacheMaxOffsets)
    {
        pc->entries.clear();
        pc->offsets = 0;
    }
    BtParseCache::Entry& e = pc->entries[n.block];
    pc->offsets -= e.off.size();
    e.epoch = epoch;
    e.left = n.left;
    e.right = n.right;
    e.rightmost = n.rightmost;
    e.count = n.count;
    e.off.assign(n.off, n.off + need);
    pc->offsets += need;
}
} // namespace

void btree_forget_parses(BTreeContext* ctx)
{
    if (ctx == nullptr) return;
    ++ctx->layoutGeneration;
    ++ctx->parseEpoch;
    if (ctx->parses != nullptr)
    {
        ctx->parses->entries.clear();
        ctx->parses->offsets = 0;
    }
    dupstore_forget_blocks(ctx->overflow);
}

int bt_parse(const BTreeContext* ctx, uint8_t* data, int32_t block, BtNode& n)
{
    BtParseCache* pc = ctx->parses;
    if (!ctx->var || pc == nullptr) return parse_block(ctx, data, block, n);
    const auto it = pc->entries.find(block);
    if (it != pc->entries.end())
    {
        const BtParseCache::Entry& e = it->second;
        if (e.epoch == ctx->parseEpoch && e.left == bt_get32(data + 0) && e.right == bt_get32(data + 4)
            && e.rightmost == bt_get32(data + 8) && e.count == bt_get32(data + 12))
        {
            n.data = data;
            n.block = block;
            n.left = e.left;
            n.right = e.right;
            n.rightmost = e.rightmost;
            n.count = e.count;
            n.leaf = e.rightmost == 0;
            n.stride = 0;
            std::memcpy(n.off, e.off.data(), e.off.size() * sizeof(uint16_t));
            return 0;
        }
    }
    if (parse_block(ctx, data, block, n) < 0)
    {
        if (it != pc->entries.end())
        {
            pc->offsets -= it->second.off.size();
            pc->entries.erase(it);
        }
        return -1;
    }
    keep_parse(pc, ctx->parseEpoch, n);
    return 0;
}

namespace
{
// Unpins node n (at its data) after node_insert or node_remove, which kept
// its parse in step with the block: that parse is kept for the next visit
// of the block instead of a walk over the whole node.
int release_parsed(BTreeContext* ctx, const BtNode& n)
{
    ++ctx->layoutGeneration;
    if (ctx->var && ctx->parses != nullptr) keep_parse(ctx->parses, ctx->parseEpoch, n);
    return cache_release(ctx->cache, n.data, CACHE_WRITE);
}
} // namespace

namespace
{
int parse_block(const BTreeContext* ctx, uint8_t* data, int32_t block, BtNode& n)
{
    n.data = data;
    n.block = block;
    n.left = bt_get32(data + 0);
    n.right = bt_get32(data + 4);
    n.rightmost = bt_get32(data + 8);
    n.count = bt_get32(data + 12);
    n.leaf = n.rightmost == 0;
    if (n.left < 0 || n.right < 0 || n.rightmost < 0 || n.count < 0) return fail(kBtDamaged);
    const int prefix = bt_prefix_size(ctx, n);
    if (!ctx->var)
    {
        const int cap = n.leaf ? ctx->leafCapacity : ctx->nodeCapacity;
        if (n.count > cap) return fail(kBtDamaged);
        const int stride = n.leaf ? ctx->leafEntrySize : ctx->nodeEntrySize;
        // Fixed entries are found by their stride; a 16 or 32 KB block holds
        // more of them than the offset table of variable entries has room for.
        n.stride = stride;
        return 0;
    }
    n.stride = 0;
    if (n.count >= BTREE_VAR_MAX_ENTRIES) return fail(kBtDamaged);
    const int end = ctx->blockSize;
    const int unit = ctx->unitSize;
    int p = BTREE_HEADER_SIZE;
    const int minLen = 2 + prefix + unit;
    // A unit is one or two bytes: the length check is a mask, the
    // terminator test one load.
    const int unitMask = unit - 1;
    for (int i = 0; i < n.count; ++i)
    {
        if (p + 2 > end) return fail(kBtDamaged);
        const int len = bt_get16(data + p);
        if (len < minLen || p + len > end || ((len - 2 - prefix) & unitMask) != 0) return fail(kBtDamaged);
        // The key ends with its terminator inside the entry.
        const uint8_t* last = data + p + len - unit;
        if (unit == 2 ? (last[0] | last[1]) != 0 : last[0] != 0) return fail(kBtDamaged);
        n.off[i] = static_cast<uint16_t>(p);
        p += len;
    }
    n.off[n.count] = static_cast<uint16_t>(p);
    return 0;
}

// Two NUL-terminated strings of 16-bit little-endian units in unit order.
inline __attribute__((always_inline)) int compare_units16(const uint8_t* a, const uint8_t* b)
{
    for (;; a += 2, b += 2)
    {
        const uint16_t ua = bt_get16(a);
        const uint16_t ub = bt_get16(b);
        if (ua != ub) return ua < ub ? -1 : 1;
        if (ua == 0) return 0;
    }
}
} // namespace

int btree_compare_keys(BTreeContext* ctx, const void* a, const void* b)
{
    if (a != nullptr && b != nullptr)
    {
        switch (ctx->compareKind)
        {
        case kCompareCaller: return caller_compare(ctx->compare, ctx->charset, a, b, *ctx->keyBuffers);
        case kCompareI32:
        {
            const int32_t x = bt_get32(static_cast<const uint8_t*>(a));
            const int32_t y = bt_get32(static_cast<const uint8_t*>(b));
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case kCompareU32:
        {
            uint32_t x;
            uint32_t y;
            std::memcpy(&x, a, 4);
            std::memcpy(&y, b, 4);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        case kCompareUnits16:
            return compare_units16(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b));
        case kCompareBytes:
        {
            const auto* pa = static_cast<const uint8_t*>(a);
            const auto* pb = static_cast<const uint8_t*>(b);
            while (*pa != 0 && *pa == *pb)
            {
                ++pa;
                ++pb;
            }
            return *pa < *pb ? -1 : (*pa > *pb ? 1 : 0);
        }
        case kCompareRow:
        {
            const int c = ctx->charset->compare(a, b);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        default: break;
        }
    }
    else if (ctx->compareKind == kCompareCaller)
        return caller_compare(ctx->compare, ctx->charset, a, b, *ctx->keyBuffers);
    int r = 0;
    if (typed_compare(ctx->language, ctx->dataType, a, b, &r) < 0) return 0;
    return r;
}

namespace
{
// A FIX string key fills its K bytes; it is compared as a terminated copy.
__attribute__((noinline)) int compare_fixed_string(BTreeContext* ctx, const uint8_t* key, const void* probe)
{
    uint8_t tmp[4096 + 8];
    uint8_t* buf = tmp;
    std::vector<uint8_t> big;
    if (ctx->keySize + 8 > static_cast<int>(sizeof tmp))
    {
        big.resize(static_cast<size_t>(ctx->keySize) + 8);
        buf = big.data();
    }
    std::memcpy(buf, key, static_cast<size_t>(ctx->keySize));
    std::memset(buf + ctx->keySize, 0, 8);
    return btree_compare_keys(ctx, buf, probe);
}

// The caller's compare of a stored VAR key, passed where it lies in the block
// when the compare sees it whole (see caller_compare_stored). Kept out of
// line, so that the other comparisons need no stack frame.
__attribute__((noinline)) int compare_caller_entry(BTreeContext* ctx, const BtNode& n, int i, const void* probe)
{
    return caller_compare_stored(ctx->compare, ctx->charset, bt_key(ctx, n, i), bt_key_len(ctx, n, i), ctx->unitSize,
                                 probe, *ctx->keyBuffers);
}
} // namespace

int bt_compare_entry(BTreeContext* ctx, const BtNode& n, int i, const void* probe)
{
    const uint8_t* key = bt_key(ctx, n, i);
    if (!ctx->var && ctx->dataType == QDX_DT_CHAR_VARCHAR) return compare_fixed_string(ctx, key, probe);
    if (ctx->compareKind == kCompareUnits16 && probe != nullptr)
    {
        // A stored VAR key ends with its terminator inside its entry: the
        // comparison of btree_compare_keys, without the call.
        return compare_units16(key, static_cast<const uint8_t*>(probe));
    }
    if (ctx->compareKind == kCompareCaller && ctx->var && probe != nullptr)
        return compare_caller_entry(ctx, n, i, probe);
    return btree_compare_keys(ctx, key, probe);
}

namespace
{
// bt_compare_entry with the comparisons of UTF-16 keys of VAR nodes (the
// full-text tree's grams) and of 32-bit integer keys of FIX nodes (the
// masters and the tables) inline: the searches within a node compare many
// entries in a row.
inline __attribute__((always_inline)) int compare_entry(BTreeContext* ctx, const BtNode& n, int i, const void* probe)
{
    if (probe != nullptr)
    {
        const int kind = ctx->compareKind;
        if (ctx->var)
        {
            if (kind == kCompareUnits16)
            {
                return compare_units16(n.data + n.off[i] + 2 + bt_prefix_size(ctx, n),
                                       static_cast<const uint8_t*>(probe));
            }
        }
        else if (kind == kCompareU32 || kind == kCompareI32)
        {
            const uint8_t* key = n.data + BTREE_HEADER_SIZE + i * n.stride + bt_prefix_size(ctx, n);
            if (kind == kCompareU32)
            {
                uint32_t x;
                uint32_t y;
                std::memcpy(&x, key, 4);
                std::memcpy(&y, probe, 4);
                return x < y ? -1 : (x > y ? 1 : 0);
            }
            const int32_t x = bt_get32(key);
            const int32_t y = bt_get32(static_cast<const uint8_t*>(probe));
            return x < y ? -1 : (x > y ? 1 : 0);
        }
    }
    return bt_compare_entry(ctx, n, i, probe);
}
} // namespace

int bt_bound(BTreeContext* ctx, const BtNode& n, const void* probe, bool upper)
{
    int lo = 0;
    int hi = n.count;
    while (lo < hi)
    {
        const int mid = (lo + hi) / 2;
        const int c = compare_entry(ctx, n, mid, probe);
        if (c < 0 || (upper && c == 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int bt_descend(BTreeContext* ctx, const void* probe, BtDescent mode, BtPath& path, BtNode* leaf, uint8_t** pinned)
{
    if (pinned != nullptr) *pinned = nullptr;
    BtNode* n = leaf != nullptr ? leaf : new (std::nothrow) BtNode;
    if (n == nullptr) return fail(kBtNoMemory);
    path.depth = 0;
    int32_t b = ctx->rec.root;
    int rc = 0;
    for (;;)
    {
        if (path.depth >= BTREE_MAX_LEVELS)
        {
            rc = fail(kBtTooDeep);
            break;
        }
        uint8_t* d = bt_fetch(ctx, b);
        if (d == nullptr)
        {
            rc = -1;
            break;
        }
        if (bt_parse(ctx, d, b, *n) < 0)
        {
            bt_release(ctx, d, false);
            rc = -1;
            break;
        }
        int pos;
        switch (mode)
        {
        case BT_FIRST: pos = 0; break;
        case BT_LAST: pos = n->count; break;
        default: pos = bt_bound(ctx, *n, probe, mode == BT_UPPER); break;
        }
        path.block[path.depth] = b;
        path.pos[path.depth] = pos;
        ++path.depth;
        if (n->leaf)
        {
            if (pinned != nullptr && leaf != nullptr)
                *pinned = d;
            else
                bt_release(ctx, d, false);
            break;
        }
        const int32_t child = pos < n->count ? bt_child(ctx, *n, pos) : n->rightmost;
        bt_release(ctx, d, false);
        if (child <= 0)
        {
            rc = fail(kBtDamaged);
            break;
        }
        b = child;
    }
    if (n != leaf) delete n;
    return rc;
}

namespace
{
// Every operation that prepares keys (bt_prepare_key) holds one of these:
// the caller compare's probe copy refers to the operation's prepared key,
// which goes away with the operation, so the reference is dropped then.
struct ProbeScope
{
    BTreeContext* ctx;
    explicit ProbeScope(BTreeContext* c) : ctx(c) {}
    ~ProbeScope()
    {
        if (ctx != nullptr && ctx->keyBuffers != nullptr) ctx->keyBuffers->probeAt = nullptr;
    }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
};
} // namespace

int bt_prepare_key(BTreeContext* ctx, const void* key, uint8_t* out, int* len)
{
    if (key == nullptr) return fail(150015);
    if (ctx->var)
    {
        const QdxCharsetOps* row = ctx->charset;
        int bytes;
        if (ctx->utf16Keys)
        {
            // The row's character count and byte length, from one pass over
            // the units.
            const auto* p = static_cast<const uint8_t*>(key);
            int units = 0;
            while (bt_get16(p + 2 * units) != 0) ++units;
            if (units > ctx->rec.def.varcharLength) return fail(kBtTooLong);
            bytes = 2 * units + 2;
        }
        else
        {
            if (row->char_count(key) > ctx->rec.def.varcharLength) return fail(kBtTooLong);
            bytes = row->byte_length(key, 1);
        }
        if (bytes > ctx->maxKeyBytes) return fail(kBtTooLong);
        std::memcpy(out, key, static_cast<size_t>(bytes));
        std::memset(out + bytes, 0, 8);
        *len = bytes;
        // The operation compares this key against many stored ones: the
        // caller compare's copy of it is made here, once.
        if (ctx->compareKind == kCompareCaller) caller_set_probe(row, out, *ctx->keyBuffers);
        return 0;
    }
    std::memset(out, 0, static_cast<size_t>(ctx->keySize) + 8);
    if (ctx->dataType == QDX_DT_CHAR_VARCHAR)
        charset_bounded_copy(ctx->charset, out, ctx->keySize, key);
    else
        std::memcpy(out, key, static_cast<size_t>(value_size(ctx->dataType, ctx->keySize)));
    *len = ctx->keySize;
    return 0;
}

int btree_search_type_of_op(int op)
{
    switch (op)
    {
    case QDX_OP_ALL: return BTS_ALL;
    case QDX_OP_EQ: return BTS_EQUAL;
    case QDX_OP_LT: return BTS_LESS;
    case QDX_OP_GT: return BTS_GREATER;
    case QDX_OP_LE: return BTS_LESS_EQUAL;
    case QDX_OP_GE: return BTS_GREATER_EQUAL;
    case QDX_OP_PREFIX: return BTS_PREFIX;
    case QDX_OP_BETWEEN:
    case QDX_OP_RECT: return BTS_BETWEEN;
    default: return -1;
    }
}

// ---- life cycle --------------------------------------------------------------

int btree_create(CacheSet* cs, int language, QdxCatalogRecord* rec)
{
    if (cs == nullptr || rec == nullptr) return fail(kBtMissing);
    rec->def.splitPercent = static_cast<int16_t>(clamp_split(rec->def.splitPercent));
    BTreeContext probe;
    probe.rec = *rec;
    if (derive_sizes(&probe, cache_block_size(cs), language) < 0) return -1;
    int32_t root = 0;
    void* d = cache_allocate(cs, IDB, rec->number, &root);
    if (d == nullptr) return -1;
    // A creation that fails gives the root back: nothing names it yet (a
    // root whose write failed is taken all the same).
    auto dropRoot = [&]() {
        cache_give_back(cs, IDB, root, rec->number);
        return -1;
    };
    std::memset(d, 0, static_cast<size_t>(cache_block_size(cs)));
    if (cache_release(cs, d, CACHE_WRITE) < 0) return dropRoot();
    int32_t overflow = 0;
    if (rec->def.overflowParam >= 1)
    {
        overflow = dupstore_create(cs, rec->def.overflowStore, rec->def.rowidWidth, rec->secondaryWidth,
                                   rec->number, rec->def.overflowParam);
        if (overflow == 0) return dropRoot();
    }
    rec->root = root;
    rec->overflow = overflow;
    return 0;
}

int btree_create(QdxWorkspace* ws, QdxCatalogRecord* rec)
{
    if (ws == nullptr) return fail(kBtMissing);
    return btree_create(workspace_caches(ws), workspace_language(ws), rec);
}

BTreeContext* btree_open(CacheSet* cs, int language, const QdxCatalogRecord* rec)
{
    if (cs == nullptr || rec == nullptr)
    {
        set_error(kBtMissing);
        return nullptr;
    }
    auto* ctx = new (std::nothrow) BTreeContext;
    if (ctx == nullptr)
    {
        set_error(kBtNoMemory);
        return nullptr;
    }
    ctx->cache = cs;
    ctx->rec = *rec;
    ctx->rec.def.splitPercent = static_cast<int16_t>(clamp_split(ctx->rec.def.splitPercent));
    if (derive_sizes(ctx, cache_block_size(cs), language) < 0 || ctx->rec.root <= 0)
    {
        if (ctx->rec.root <= 0) set_error(kBtMissing);
        delete ctx;
        return nullptr;
    }
    if (ctx->var)
    {
        // Without room for the kept parses every parse walks its node.
        ctx->parses = new (std::nothrow) BtParseCache;
    }
    if (ctx->rec.def.overflowParam >= 1 && ctx->inlineCount >= 2)
    {
        const int chunk = std::max<int>(ctx->rec.def.overflowParam, 16);
        ctx->overflow = dupstore_open(cs, ctx->rec.def.overflowStore, ctx->rowidWidth, ctx->secondaryWidth,
                                      ctx->indexNumber, ctx->rec.overflow, chunk);
        if (ctx->overflow == nullptr)
        {
            delete ctx->parses;
            delete ctx;
            return nullptr;
        }
    }
    return ctx;
}

BTreeContext* btree_open(QdxWorkspace* ws, const QdxCatalogRecord* rec)
{
    if (ws == nullptr)
    {
        set_error(kBtMissing);
        return nullptr;
    }
    return btree_open(workspace_caches(ws), workspace_language(ws), rec);
}

void btree_close(BTreeContext* ctx)
{
    if (ctx == nullptr) return;
    dupstore_close(ctx->overflow);
    delete ctx->keyBuffers;
    delete ctx->parses;
    delete ctx;
}

int btree_drop(BTreeContext* ctx)
{
    if (ctx == nullptr) return fail(kBtMissing);
    // The row-id store goes also when the tree's blocks could not all be
    // freed: nothing names either once the index is dropped.
    FirstFailure first;
    bool freed = false;
    first.note(free_levels(ctx, false, freed));
    if (ctx->overflow != nullptr)
    {
        first.note(dupstore_drop(ctx->overflow));
        dupstore_close(ctx->overflow);
        ctx->overflow = nullptr;
    }
    else if (ctx->rec.overflow != 0 && ctx->rec.def.overflowParam >= 1)
    {
        DupStore* s = dupstore_open(ctx->cache, ctx->rec.def.overflowStore, ctx->rowidWidth, ctx->secondaryWidth,
                                    ctx->indexNumber, ctx->rec.overflow, ctx->rec.def.overflowParam);
        first.note(s != nullptr ? dupstore_drop(s) : -1);
        dupstore_close(s);
    }
    return first.result();
}

void btree_give_back(QdxWorkspace* ws, const QdxCatalogRecord* rec)
{
    const KeepCode keep;
    BTreeContext* t = btree_open(ws, rec);
    if (t != nullptr)
    {
        btree_drop(t);
        btree_close(t);
    }
}

int btree_clear(BTreeContext* ctx)
{
    if (ctx == nullptr) return fail(kBtMissing);
    // A failure before any block was freed leaves the tree as it was. Once
    // one was, the root is emptied and the row-id store cleared all the
    // same, with the first failure reported: a root that still named freed
    // blocks would share them with whatever the next allocations make. The
    // root is therefore pinned before the first block is freed.
    uint8_t* d = bt_fetch(ctx, ctx->rec.root);
    if (d == nullptr) return -1;
    bool freed = false;
    FirstFailure first;
    first.note(free_levels(ctx, true, freed));
    if (first.rc < 0 && !freed)
    {
        bt_release(ctx, d, false);
        return first.result();
    }
    std::memset(d, 0, static_cast<size_t>(ctx->blockSize));
    first.note(bt_release(ctx, d, true));
    if (ctx->overflow != nullptr) first.note(dupstore_clear(ctx->overflow));
    return first.result();
}

int btree_set_compare(BTreeContext* ctx, QdxCompareFn compare, QdxConvertFn convert)
{
    if (ctx == nullptr) return fail(kBtMissing);
    if (ctx->dataType != QDX_DT_BYTE_VARCHAR) return fail(180011);
    if (compare != nullptr && ctx->keyBuffers == nullptr)
    {
        ctx->keyBuffers = new (std::nothrow) CallerKeyBuffers;
        if (ctx->keyBuffers == nullptr) return fail(kBtNoMemory);
    }
    ctx->compare = compare;
    ctx->convert = convert;
    set_compare_kind(ctx);
    return 0;
}

// ---- insert ------------------------------------------------------------------

namespace
{
// Whether two row ids of W bytes are equal (the usual widths without a call).
bool same_id(const uint8_t* a, const uint8_t* b, int W)
{
    uint32_t x = 0;
    uint32_t y = 0;
    switch (W)
    {
    case 4:
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x == y;
    case 6:
    {
        uint16_t u = 0;
        uint16_t v = 0;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + 4, 2);
        std::memcpy(&v, b + 4, 2);
        return x == y && u == v;
    }
    case 8:
    {
        uint64_t p = 0;
        uint64_t q = 0;
        std::memcpy(&p, a, 8);
        std::memcpy(&q, b, 8);
        return p == q;
    }
    default: return std::memcmp(a, b, static_cast<size_t>(W)) == 0;
    }
}

// Adds a row id to the duplicate record of entry pos of the pinned leaf,
// which stays pinned. written is set when the leaf's bytes changed (also on
// a failure, when the overflow reference moved), added when the id was not
// among the key's before.
int dup_add_in(BTreeContext* ctx, BtNode& leaf, int pos, const uint8_t* rowid, bool& written, bool& added)
{
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    uint8_t* rec = bt_prefix(ctx, leaf, pos);
    int32_t C = bt_get32(rec);
    uint8_t* ref = rec + 4;
    uint8_t* ids = rec + BTREE_DUP_HEADER;
    added = false;
    if (C < 1) return fail(kBtDamaged);
    const int inl = std::min<int32_t>(C, N);
    for (int i = 0; i < inl; ++i)
        if (same_id(ids + i * W, rowid, W)) return 0;  // the pair exists
    if (C > N && ctx->overflow == nullptr) return fail(kBtDamaged);
    uint8_t refBefore[8];
    std::memcpy(refBefore, ref, 8);
    auto after_store = [&](bool changed, int rc) {
        if (changed || std::memcmp(refBefore, ref, 8) != 0) written = true;
        return rc;
    };
    const bool sorted = ctx->overflow == nullptr || dupstore_selector(ctx->overflow) == DUPSTORE_TREE;
    if (C < N)
    {
        int j = inl;
        if (sorted)
        {
            j = 0;
            while (j < inl && rowid_compare_composite(ids + j * W, rowid, W, ctx->secondaryWidth) < 0) ++j;
            std::memmove(ids + (j + 1) * W, ids + j * W, static_cast<size_t>((inl - j) * W));
        }
        std::memcpy(ids + j * W, rowid, static_cast<size_t>(W));
        bt_put32(rec, C + 1);
        written = true;
        added = true;
        return 0;
    }
    // The inline slots are full and the tree keeps no overflow store.
    if (ctx->overflow == nullptr) return fail(kBtTooLong);
    // A list change whose block could not be written back still holds in
    // memory (the block is written again later): when the id went into the
    // list all the same, the entry counts it, and the failure is reported
    // after. Else the list would hold an id more than the entry counts, and
    // the list's last id (another row's) would be lost.
    bool placed = false;
    // The new id's place among the inline ids; an unordered record's ids
    // go after them, into the list.
    int j = N;
    if (sorted)
    {
        j = 0;
        while (j < N && rowid_compare_composite(ids + j * W, rowid, W, ctx->secondaryWidth) < 0) ++j;
    }
    if (j == N)
    {
        const int r = dupstore_add(ctx->overflow, ref, C - N, rowid, &placed);
        if (r < 0 && !placed) return after_store(false, -1);
        if (r <= 0)
        {
            bt_put32(rec, C + 1);
            added = true;
        }
        return after_store(r <= 0, r < 0 ? -1 : 0);
    }
    // The largest inline id makes room for the new one.
    uint8_t displaced[256];
    std::memcpy(displaced, ids + (N - 1) * W, static_cast<size_t>(W));
    const int r = dupstore_add(ctx->overflow, ref, C - N, displaced, &placed);
    if (r < 0 && !placed) return after_store(false, -1);
    std::memmove(ids + (j + 1) * W, ids + j * W, static_cast<size_t>((N - 1 - j) * W));
    std::memcpy(ids + j * W, rowid, static_cast<size_t>(W));
    if (r <= 0) bt_put32(rec, C + 1);
    added = true;
    return after_store(true, r < 0 ? -1 : 0);
}

// Adds a row id to the duplicate record of entry pos of the pinned leaf;
// releases the leaf.
int dup_add(BTreeContext* ctx, BtNode& leaf, int pos, const uint8_t* rowid)
{
    bool written = false;
    bool added = false;
    const int rc = dup_add_in(ctx, leaf, pos, rowid, written, added);
    const int released = release_prefix(ctx, leaf.data, written);
    return rc < 0 ? -1 : released;
}

// Builds the leaf entry of a new key.
int make_leaf_entry(const BTreeContext* ctx, const uint8_t* key, int keyLen, const uint8_t* rowid, uint8_t* out)
{
    const int W = ctx->rowidWidth;
    int p = ctx->var ? 2 : 0;
    const int total = p + ctx->leafPrefix + keyLen;
    std::memset(out, 0, static_cast<size_t>(total));
    if (ctx->var) bt_put16(out, static_cast<uint16_t>(total));
    if (ctx->inlineCount >= 2)
    {
        bt_put32(out + p, 1);
        p += BTREE_DUP_HEADER;
    }
    std::memcpy(out + p, rowid, static_cast<size_t>(W));
    std::memcpy(out + (ctx->var ? 2 : 0) + ctx->leafPrefix, key, static_cast<size_t>(keyLen));
    return total;
}

// Picks the split point of n combined entries with start offsets off[0..n]
// (off[n] the total): the left part takes entries [0, s). An internal left
// part hands its last entry's child the rightmost place and drops the entry,
// so it takes two where both parts still fit: with one it would keep none, a
// node of a single child, and such nodes stacking up make the tree deeper at
// every root split until it reaches the level limit.
int choose_split(const BTreeContext* ctx, const std::vector<int>& off, int n, int oldCount, int pos, bool leaf)
{
    const int least = leaf || n < 3 ? 1 : 2;
    const int P = ctx->rec.def.splitPercent;
    if (!ctx->var)
    {
        int l = oldCount * P / 100;
        l = std::clamp(l, 1, oldCount - 1);
        return std::max(l + (pos < l ? 1 : 0), least);
    }
    const int total = off[n];
    const int target = total * P / 100;
    int s = 1;
    while (s < n - 1 && off[s] < target) ++s;
    // Both parts must fit the usable bytes.
    int lo = 1;
    while (lo < n - 1 && total - off[lo] > ctx->usable) ++lo;
    int hi = n - 1;
    while (hi > 1 && off[hi] > ctx->usable) --hi;
    lo = std::max(lo, std::min(least, hi));
    if (lo <= hi) s = std::clamp(s, lo, hi);
    return s;
}

// Sibling links come from the file: before a change follows one, the
// neighbour it names must name the node back through its opposite link (the
// right link of a left neighbour, the left link of a right neighbour) and be
// of the node's kind (leaf or internal). Otherwise a damaged link would let a
// change of this tree rewrite or free a block of another index.
inline bool links_back(const uint8_t* neighbour, int32_t block, bool leaf, bool isLeft)
{
    return bt_get32(neighbour + (isLeft ? 4 : 0)) == block && (bt_get32(neighbour + 8) == 0) == leaf;
}

// The same check on a neighbour that is not pinned: 0, or -1 (50109 when it
// does not link back).
int check_neighbour(BTreeContext* ctx, int32_t block, bool leaf, int32_t neighbour, bool isLeft)
{
    if (neighbour == block) return fail(kBtDamaged);
    uint8_t* d = bt_fetch(ctx, neighbour);
    if (d == nullptr) return -1;
    const bool ok = links_back(d, block, leaf, isLeft);
    bt_release(ctx, d, false);
    return ok ? 0 : fail(kBtDamaged);
}

// One node that an insert splits: the node as the insert found it, its
// entries with the new one in place and where they divide, and the blocks
// the split takes.
struct SplitLevel
{
    int32_t block = 0;
    int32_t left = 0;  // the node's header words before the split
    int32_t right = 0;
    int32_t rightmost = 0;
    int32_t count = 0;
    bool leaf = false;
    int pos = 0;               // where the new entry goes
    std::vector<uint8_t> buf;  // the old entries with the new one at pos
    std::vector<int> off;      // the start of each entry in buf, then the end
    int s = 0;                 // the left part takes entries [0, s)
    std::vector<uint8_t> up;   // the entry the parent takes (its child is a)
    int32_t a = 0;             // the new block of the left part
    int32_t c = 0;             // the new block of a root's right part
};

// Whether block data still has the header the split was worked out from.
bool same_header(const uint8_t* d, const SplitLevel& L)
{
    return bt_get32(d + 0) == L.left && bt_get32(d + 4) == L.right && bt_get32(d + 8) == L.rightmost
           && bt_get32(d + 12) == L.count;
}

// Works out the split of the parsed node n (pinned at d) that takes entry at
// pos, changing nothing: fills L, with the entry for the parent naming child
// 0 until the left part has its block. 0 / -1 (50109).
int plan_split(const BTreeContext* ctx, const BtNode& n, const uint8_t* d, int pos,
               const std::vector<uint8_t>& entry, SplitLevel& L)
{
    L.block = n.block;
    L.left = n.left;
    L.right = n.right;
    L.rightmost = n.rightmost;
    L.count = n.count;
    L.leaf = n.leaf;
    L.pos = pos;
    const int elen = static_cast<int>(entry.size());
    // The old entries with the new one at pos.
    const int count = n.count + 1;
    const int oldBytes = bt_off(n, n.count) - BTREE_HEADER_SIZE;
    L.buf.resize(static_cast<size_t>(oldBytes + elen));
    L.off.assign(static_cast<size_t>(count + 1), 0);
    const int before = bt_off(n, pos) - BTREE_HEADER_SIZE;
    std::memcpy(L.buf.data(), d + BTREE_HEADER_SIZE, static_cast<size_t>(before));
    std::memcpy(L.buf.data() + before, entry.data(), static_cast<size_t>(elen));
    std::memcpy(L.buf.data() + before + elen, d + bt_off(n, pos), static_cast<size_t>(oldBytes - before));
    for (int i = 0; i < count; ++i)
    {
        if (i < pos)
            L.off[i] = bt_off(n, i) - BTREE_HEADER_SIZE;
        else if (i == pos)
            L.off[i] = before;
        else
            L.off[i] = bt_off(n, i - 1) - BTREE_HEADER_SIZE + elen;
    }
    L.off[count] = oldBytes + elen;
    if (count < 2) return fail(kBtDamaged);
    L.s = choose_split(ctx, L.off, count, n.count, pos, n.leaf);
    // Only entries longer than a block allows (a damaged block) leave a part
    // that does not fit.
    if (L.off[L.s] > ctx->usable || L.off[count] - L.off[L.s] > ctx->usable) return fail(kBtDamaged);
    // Separator: the last key of the left part.
    const int sepStart = L.off[L.s - 1];
    const int head = (ctx->var ? 2 : 0) + (n.leaf ? ctx->leafPrefix : 4);
    const int sepKeyLen = L.off[L.s] - sepStart - head;
    L.up.resize(static_cast<size_t>(sepKeyLen + 6));
    const int upLen = make_internal_entry(ctx, 0, L.buf.data() + sepStart + head, sepKeyLen, L.up.data());
    L.up.resize(static_cast<size_t>(upLen));
    return 0;
}

// Writes the left part of a worked-out split into block data d: entries
// [0, s), or [0, s - 1) with the last one's child as rightmost child in an
// internal node.
void write_left(const BTreeContext* ctx, uint8_t* d, const SplitLevel& L, int32_t left, int32_t right)
{
    if (L.leaf)
        write_node(ctx, d, left, right, 0, L.buf.data(), L.off[L.s], L.s);
    else
        write_node(ctx, d, left, right, bt_get32(L.buf.data() + L.off[L.s - 1] + (ctx->var ? 2 : 0)), L.buf.data(),
                   L.off[L.s - 1], L.s - 1);
}

// Writes the right part of a worked-out split (entries [s, count), with the
// node's old rightmost child in an internal node) into block data d.
void write_right(const BTreeContext* ctx, uint8_t* d, const SplitLevel& L, int32_t left, int32_t right)
{
    const int total = static_cast<int>(L.off.size()) - 1;
    write_node(ctx, d, left, right, L.leaf ? 0 : L.rightmost, L.buf.data() + L.off[L.s], L.off[total] - L.off[L.s],
               total - L.s);
}

// Gives back the blocks an insert took before it had to stop (and a pinned
// one, when not null), keeping the code of the failure. A block that cannot
// be read back stays taken, named by no node.
int give_back(BTreeContext* ctx, const std::vector<int32_t>& blocks, uint8_t* pinned = nullptr)
{
    const int code = last_error();
    if (pinned != nullptr) bt_free_node(ctx, pinned);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    {
        uint8_t* d = bt_fetch(ctx, *it);
        if (d != nullptr) bt_free_node(ctx, d);
    }
    if (last_error() != code) set_error(code);
    return -1;
}

// Leave for one operation to pin more index blocks at once than the
// tree's cache has buffers, given back when it ends.
class PinsPastCapacity
{
public:
    explicit PinsPastCapacity(BTreeContext* ctx)
        : ctx_(ctx), given_(cache_allow_pins_past_capacity(ctx->cache, ctx->nodeKind, true) == 0)
    {
    }
    ~PinsPastCapacity()
    {
        if (given_) cache_allow_pins_past_capacity(ctx_->cache, ctx_->nodeKind, false);
    }
    PinsPastCapacity(const PinsPastCapacity&) = delete;
    PinsPastCapacity& operator=(const PinsPastCapacity&) = delete;
    bool given() const { return given_; }

private:
    BTreeContext* ctx_;
    bool given_;
};

// Inserts a prepared entry at the position the path records on level
// `level`, splitting nodes upwards as needed.
//
// A split that climbs changes blocks on several levels. It is therefore
// worked out first, reading the path and changing nothing; then every block
// it needs is taken and filled (named by no node yet, they change nothing
// either) and every old block it changes is pinned; only then are the old
// blocks rewritten, with no read left to fail. A failure before that point
// (a block that cannot be had: the kind's size limit, the driver; a damaged
// node or link) gives the new blocks back and leaves the tree as it was.
int insert_up(BTreeContext* ctx, BtPath& path, int level, std::vector<uint8_t> entry)
{
    std::unique_ptr<BtNode> n(new (std::nothrow) BtNode);
    if (n == nullptr) return fail(kBtNoMemory);
    std::vector<SplitLevel> splits;  // from the lowest level up
    int32_t top = 0;                 // the node that takes the last separator; 0: the root splits
    int topPos = 0;
    for (;;)
    {
        const int32_t b = path.block[level];
        const int pos = path.pos[level];
        uint8_t* d = bt_fetch(ctx, b);
        if (d == nullptr) return -1;
        if (bt_parse(ctx, d, b, *n) < 0 || pos < 0 || pos > n->count)
        {
            bt_release(ctx, d, false);
            return fail(kBtDamaged);
        }
        const int elen = static_cast<int>(entry.size());
        if (node_has_room(ctx, *n, elen))
        {
            if (splits.empty())
            {
                node_insert(*n, pos, entry.data(), elen);
                return release_parsed(ctx, *n);
            }
            top = b;
            topPos = pos;
            if (bt_release(ctx, d, false) < 0) return -1;
            break;
        }
        splits.emplace_back();
        SplitLevel& L = splits.back();
        int rc = plan_split(ctx, *n, d, pos, entry, L);
        // The old left sibling's right link is rewritten: it must name this
        // node (links_back).
        if (rc == 0 && level > 0 && n->left != 0) rc = check_neighbour(ctx, b, n->leaf, n->left, true);
        if (bt_release(ctx, d, false) < 0 || rc < 0) return -1;
        if (level == 0) break;
        entry = L.up;
        --level;
    }
    const bool rootSplit = top == 0;
    // A root split adds a level: a tree that has the most levels a descent
    // may pass would be left with a path no descent can follow.
    if (rootSplit && path.depth >= BTREE_MAX_LEVELS) return fail(kBtTooDeep);
    // A block met twice (on two levels, or as a node and a sibling) is damage.
    {
        std::vector<int32_t> seen;
        for (size_t i = 0; i < splits.size(); ++i)
        {
            seen.push_back(splits[i].block);
            if (!(rootSplit && i + 1 == splits.size()) && splits[i].left != 0) seen.push_back(splits[i].left);
        }
        if (!rootSplit) seen.push_back(top);
        std::sort(seen.begin(), seen.end());
        if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return fail(kBtDamaged);
    }
    const int childAt = ctx->var ? 2 : 0;

    // The new blocks, from the lowest level up (the order of the splits).
    std::vector<int32_t> made;
    for (size_t i = 0; i < splits.size(); ++i)
    {
        SplitLevel& L = splits[i];
        const bool isRoot = rootSplit && i + 1 == splits.size();
        if (i > 0) bt_put32(L.buf.data() + L.off[L.pos] + childAt, splits[i - 1].a);
        auto* da = static_cast<uint8_t*>(cache_allocate(ctx->cache, ctx->nodeKind, ctx->indexNumber, &L.a));
        if (da == nullptr) return give_back(ctx, made);
        uint8_t* dc = nullptr;
        if (isRoot)
        {
            // The root keeps its block: both halves move to new blocks.
            dc = static_cast<uint8_t*>(cache_allocate(ctx->cache, ctx->nodeKind, ctx->indexNumber, &L.c));
            if (dc == nullptr) return give_back(ctx, made, da);
        }
        write_left(ctx, da, L, isRoot ? 0 : L.left, isRoot ? L.c : L.block);
        if (isRoot) write_right(ctx, dc, L, L.a, 0);
        bt_put32(L.up.data() + childAt, L.a);
        made.push_back(L.a);
        const int r1 = bt_release_node(ctx, da, L.a);
        int r2 = 0;
        if (isRoot)
        {
            made.push_back(L.c);
            r2 = bt_release_node(ctx, dc, L.c);
        }
        if (r1 < 0 || r2 < 0) return give_back(ctx, made);
    }

    // Every old block that changes is pinned before the first of them
    // changes, so that none of them has to be read again (a read, or the
    // write of a block the cache gives up for it, could fail half-way and
    // leave a node split without its separator in the parent). A cache with
    // fewer buffers than the split pins grows for it: the pins are bounded
    // by twice the tree's height, plus one.
    struct Held
    {
        uint8_t* d = nullptr;   // the node
        uint8_t* dl = nullptr;  // its old left sibling
    };
    std::vector<Held> held(splits.size());
    uint8_t* topData = nullptr;
    auto unpin = [&]() {
        for (Held& h : held)
        {
            if (h.d != nullptr) bt_release(ctx, h.d, false);
            if (h.dl != nullptr) bt_release(ctx, h.dl, false);
            h = Held{};
        }
        if (topData != nullptr) bt_release(ctx, topData, false);
        topData = nullptr;
    };
    // Stops before any old block changed: every pin and every new block goes.
    auto abandon = [&]() {
        const int code = last_error();
        unpin();
        set_error(code);
        return give_back(ctx, made);
    };
    {
        const PinsPastCapacity leave(ctx);
        if (!leave.given()) return abandon();
        for (size_t i = 0; i < splits.size(); ++i)
        {
            const SplitLevel& L = splits[i];
            const bool isRoot = rootSplit && i + 1 == splits.size();
            held[i].d = bt_fetch(ctx, L.block);
            if (held[i].d == nullptr) return abandon();
            if (!same_header(held[i].d, L))
            {
                fail(kBtDamaged);
                return abandon();
            }
            if (isRoot || L.left == 0) continue;
            held[i].dl = bt_fetch(ctx, L.left);
            if (held[i].dl == nullptr) return abandon();
            if (!links_back(held[i].dl, L.block, L.leaf, true))
            {
                fail(kBtDamaged);
                return abandon();
            }
        }
        if (!rootSplit)
        {
            topData = bt_fetch(ctx, top);
            if (topData == nullptr) return abandon();
            if (bt_parse(ctx, topData, top, *n) < 0 || topPos > n->count
                || !node_has_room(ctx, *n, static_cast<int>(splits.back().up.size())))
            {
                fail(kBtDamaged);
                return abandon();
            }
        }
    }

    // The old blocks, from the lowest level up. A write that fails leaves its
    // block changed in the cache (the cache writes it again later): the
    // remaining levels are still changed, so that the tree in the cache stays
    // whole, and the first failure is reported.
    FirstFailure first;
    auto note = [&](int r) { first.note(r); };
    for (size_t i = 0; i < splits.size(); ++i)
    {
        const SplitLevel& L = splits[i];
        const bool isRoot = rootSplit && i + 1 == splits.size();
        uint8_t* d = held[i].d;
        uint8_t* dl = held[i].dl;
        held[i] = Held{};
        if (isRoot)
        {
            write_node(ctx, d, 0, 0, L.c, L.up.data(), static_cast<int>(L.up.size()), 1);
            note(bt_release_node(ctx, d, L.block));
            break;
        }
        write_right(ctx, d, L, L.a, L.right);
        if (dl != nullptr) bt_put32(dl + 4, L.a);
        note(bt_release_node(ctx, d, L.block));
        if (dl != nullptr) note(bt_release_node(ctx, dl, L.left));
    }
    if (!rootSplit)
    {
        const std::vector<uint8_t>& sep = splits.back().up;
        topData = nullptr;
        node_insert(*n, topPos, sep.data(), static_cast<int>(sep.size()));
        note(release_parsed(ctx, *n));
    }
    return first.result();
}
} // namespace

int btree_insert(BTreeContext* ctx, const void* key, const void* rowid)
{
    const ProbeScope probeScope(ctx);
    if (ctx == nullptr || rowid == nullptr) return fail(kBtMissing);
    // bt_prepare_key fills the key and the zero bytes after it; the rest of
    // the room is never read, so it is not cleared.
    const BtKeyBuffer kbuf(static_cast<size_t>(ctx->blockSize) + 8);
    if (kbuf.get() == nullptr) return fail(kBtNoMemory);
    const KeyView k{kbuf.get()};
    int klen = 0;
    if (bt_prepare_key(ctx, key, k.data(), &klen) < 0) return -1;
    BtPath path;
    BtNode* n = new (std::nothrow) BtNode;
    if (n == nullptr) return fail(kBtNoMemory);
    uint8_t* d = nullptr;
    if (bt_descend(ctx, k.data(), BT_LOWER, path, n, &d) < 0)
    {
        delete n;
        return -1;
    }
    const int leafLevel = path.depth - 1;
    const int32_t b = path.block[leafLevel];
    const int pos = path.pos[leafLevel];
    // The descent left the leaf it parsed last pinned.
    if (d == nullptr || n->data != d || n->block != b || !n->leaf)
    {
        if (d != nullptr) bt_release(ctx, d, false);
        delete n;
        return fail(kBtDamaged);
    }
    if (pos < n->count && compare_entry(ctx, *n, pos, k.data()) == 0)
    {
        int rc;
        if (ctx->inlineCount < 2)
        {
            bt_release(ctx, d, false);
            rc = fail(kBtDuplicate);
        }
        else
            rc = dup_add(ctx, *n, pos, static_cast<const uint8_t*>(rowid));
        delete n;
        return rc;
    }
    bt_release(ctx, d, false);
    delete n;
    std::vector<uint8_t> entry(static_cast<size_t>(2 + ctx->leafPrefix + klen));
    const int elen = make_leaf_entry(ctx, k.data(), klen, static_cast<const uint8_t*>(rowid), entry.data());
    entry.resize(static_cast<size_t>(elen));
    return insert_up(ctx, path, leafLevel, std::move(entry));
}

// ---- delete ------------------------------------------------------------------

namespace
{
// Removes the entry at the leaf position of the path, freeing emptied
// non-root nodes and removing their parent entries in turn.
//
// Every block the removal changes (each node it frees with both its
// siblings, and the node that loses an entry) is read, checked and pinned
// before the first of them changes, so that no read is left to fail
// half-way: a node freed while its parent still named it would be reused
// for something else. A cache with fewer buffers than the removal pins grows
// for it. A failure before the first change leaves the tree as it was; a
// write that fails later leaves its block changed in the cache (written
// again later), the remaining blocks are still changed, and the first
// failure is reported.
int delete_up(BTreeContext* ctx, const BtPath& path)
{
    std::unique_ptr<BtNode> n(new (std::nothrow) BtNode);
    if (n == nullptr) return fail(kBtNoMemory);
    struct Freed
    {
        int32_t block = 0;
        int32_t left = 0;
        int32_t right = 0;
        uint8_t* d = nullptr;
        uint8_t* dl = nullptr;  // the left sibling, when there is one
        uint8_t* dr = nullptr;  // the right sibling, when there is one
    };
    std::vector<Freed> freed;  // from the leaf up
    uint8_t* kept = nullptr;   // the node that loses an entry (parsed in n)
    int32_t keptBlock = 0;
    int keptPos = 0;
    auto abandon = [&](int code) {
        for (const Freed& f : freed)
        {
            for (uint8_t* p : {f.d, f.dl, f.dr})
                if (p != nullptr) bt_release(ctx, p, false);
        }
        if (kept != nullptr) bt_release(ctx, kept, false);
        set_error(code);
        return -1;
    };
    {
        // Taken once a node is to be freed: a removal that only takes an
        // entry out of its leaf pins that leaf alone.
        std::optional<PinsPastCapacity> leave;
        for (int level = path.depth - 1; level >= 0 && kept == nullptr; --level)
        {
            const int32_t b = path.block[level];
            const int pos = path.pos[level];
            uint8_t* d = bt_fetch(ctx, b);
            if (d == nullptr) return abandon(last_error());
            if (bt_parse(ctx, d, b, *n) < 0 || pos < 0 || pos > n->count || (n->leaf && pos == n->count)
                || (level < path.depth - 1 && n->leaf))
            {
                bt_release(ctx, d, false);
                return abandon(kBtDamaged);
            }
            const bool root = level == 0;
            if (root || (n->leaf ? n->count > 1 : n->count > 0))
            {
                kept = d;
                keptBlock = b;
                keptPos = pos;
                break;
            }
            if (!leave)
            {
                leave.emplace(ctx);
                if (!leave->given())
                {
                    bt_release(ctx, d, false);
                    return abandon(last_error());
                }
            }
            Freed f;
            f.block = b;
            f.left = n->left;
            f.right = n->right;
            f.d = d;
            freed.push_back(f);
            Freed& g = freed.back();
            if (g.left == b || g.right == b || (g.left != 0 && g.left == g.right)) return abandon(kBtDamaged);
            if (g.left != 0 && (g.dl = bt_fetch(ctx, g.left)) == nullptr) return abandon(last_error());
            if (g.right != 0 && (g.dr = bt_fetch(ctx, g.right)) == nullptr) return abandon(last_error());
            if ((g.dl != nullptr && !links_back(g.dl, b, n->leaf, true))
                || (g.dr != nullptr && !links_back(g.dr, b, n->leaf, false)))
                return abandon(kBtDamaged);
        }
        if (kept == nullptr) return abandon(kBtDamaged);
        // A block met twice (on two levels, or as a node and a sibling) is
        // damage: it could not be changed twice.
        if (!freed.empty())
        {
            std::vector<int32_t> seen{keptBlock};
            for (const Freed& f : freed)
            {
                seen.push_back(f.block);
                if (f.left != 0) seen.push_back(f.left);
                if (f.right != 0) seen.push_back(f.right);
            }
            std::sort(seen.begin(), seen.end());
            if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return abandon(kBtDamaged);
        }
    }

    FirstFailure first;
    auto note = [&](int r) { first.note(r); };
    for (const Freed& f : freed)
    {
        if (f.dl != nullptr)
        {
            bt_put32(f.dl + 4, f.right);
            note(bt_release_node(ctx, f.dl, f.left));
        }
        if (f.dr != nullptr)
        {
            bt_put32(f.dr + 0, f.left);
            note(bt_release_node(ctx, f.dr, f.right));
        }
        note(bt_free_node(ctx, f.d));
    }
    // n still holds the parse of the kept node (parsed last).
    uint8_t* d = kept;
    if (n->leaf || keptPos < n->count)
    {
        node_remove(*n, keptPos);
        note(release_parsed(ctx, *n));
    }
    else if (n->count == 0)
    {
        // The root's only child went: the root becomes an empty leaf.
        std::memset(d, 0, static_cast<size_t>(ctx->blockSize));
        note(bt_release_node(ctx, d, keptBlock));
    }
    else
    {
        // The rightmost child went: the last entry's child takes its place.
        n->rightmost = bt_child(ctx, *n, n->count - 1);
        bt_put32(d + 8, n->rightmost);
        node_remove(*n, n->count - 1);
        note(release_parsed(ctx, *n));
    }
    return first.result();
}

// Locates key: the path to its leaf position; 1 found, 0 absent, -1 failure.
// With leaf, that node keeps the parse of the leaf (stale data pointer, as
// after bt_descend) for a caller that fetches the leaf again.
int locate(BTreeContext* ctx, const uint8_t* key, BtPath& path, BtNode* leaf = nullptr)
{
    BtNode* n = leaf != nullptr ? leaf : new (std::nothrow) BtNode;
    if (n == nullptr) return fail(kBtNoMemory);
    if (bt_descend(ctx, key, BT_LOWER, path, n) < 0)
    {
        if (n != leaf) delete n;
        return -1;
    }
    const int32_t b = path.block[path.depth - 1];
    const int pos = path.pos[path.depth - 1];
    uint8_t* d = bt_fetch(ctx, b);
    if (d == nullptr)
    {
        if (n != leaf) delete n;
        return -1;
    }
    // The leaf as the descent parsed it; its buffer is taken anew.
    n->data = d;
    int rc = 0;
    if (n->block != b)
        rc = fail(kBtDamaged);
    else if (!n->leaf)
        rc = fail(kBtDamaged);
    else
        rc = (pos < n->count && compare_entry(ctx, *n, pos, key) == 0) ? 1 : 0;
    bt_release(ctx, d, false);
    if (n != leaf) delete n;
    return rc;
}

bool absent_code(int code) { return code == 22101 || code == 150012 || code == 10203; }

// Removes rowid from entry pos of the pinned leaf (whose key is the one to
// delete); the leaf stays pinned. written is set when the leaf's bytes
// changed; removeEntry when the entry itself must go because the id was its
// last one: the caller releases the leaf and removes the entry (delete_up).
int delete_in_leaf(BTreeContext* ctx, BtNode& n, int pos, const uint8_t* rowid, bool& written, bool& removeEntry)
{
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    removeEntry = false;
    uint8_t* rec = bt_prefix(ctx, n, pos);
    if (N < 2)
    {
        if (std::memcmp(rec, rowid, static_cast<size_t>(W)) != 0) return fail(kBtOtherId);
        removeEntry = true;
        return 0;
    }
    const int32_t C = bt_get32(rec);
    uint8_t* ref = rec + 4;
    uint8_t* ids = rec + BTREE_DUP_HEADER;
    if (C < 1 || (C > N && ctx->overflow == nullptr)) return fail(kBtDamaged);
    if (C == 1)
    {
        if (std::memcmp(ids, rowid, static_cast<size_t>(W)) != 0) return fail(kBtOtherId);
        if (ctx->overflow != nullptr && !ovref_is_empty(ovref_read(ref)))
        {
            // A list left from a release that failed before goes first: one
            // that cannot be given up keeps the entry and its id, or its
            // blocks would stay taken with nothing naming them. A release
            // may zero the reference even when it fails (a chain freed
            // part-way), which the leaf must then keep.
            uint8_t refBefore[DUPSTORE_REF_SIZE];
            std::memcpy(refBefore, ref, DUPSTORE_REF_SIZE);
            const int rc = dupstore_release(ctx->overflow, ref);
            if (std::memcmp(refBefore, ref, DUPSTORE_REF_SIZE) != 0) written = true;
            if (rc < 0) return -1;
        }
        removeEntry = true;
        return 0;
    }
    const int inl = std::min<int32_t>(C, N);
    int j = -1;
    for (int i = 0; i < inl; ++i)
        if (same_id(ids + i * W, rowid, W))
        {
            j = i;
            break;
        }
    uint8_t refBefore[8];
    std::memcpy(refBefore, ref, 8);
    auto finish = [&](bool changed, int rc) {
        if (changed || std::memcmp(refBefore, ref, 8) != 0) written = true;
        return rc;
    };
    // A list change whose block could not be written back still holds in
    // memory (the block is written again later): the entry follows it, and
    // the failure is reported after.
    int rc = 0;
    if (j >= 0)
    {
        uint8_t refill[256];
        const bool fromOverflow = C > N;
        if (fromOverflow)
        {
            bool taken = false;
            if (dupstore_take_first(ctx->overflow, ref, C - N, refill, &taken) < 0)
            {
                // The id taken from the list is another row's: it takes the
                // freed inline place, or it would be lost.
                if (!taken) return finish(false, -1);
                rc = -1;
            }
        }
        std::memmove(ids + j * W, ids + (j + 1) * W, static_cast<size_t>((inl - 1 - j) * W));
        if (fromOverflow)
            std::memcpy(ids + (inl - 1) * W, refill, static_cast<size_t>(W));
        else
            std::memset(ids + (inl - 1) * W, 0, static_cast<size_t>(W));
    }
    else if (C > N)
    {
        bool gone = false;
        if (dupstore_remove(ctx->overflow, ref, C - N, rowid, &gone) < 0)
        {
            const int code = last_error();
            if (!gone)
            {
                finish(false, 0);
                return absent_code(code) ? fail(kBtIdAbsent) : fail(code);
            }
            // The id left the list all the same: the entry no longer counts it.
            rc = -1;
        }
    }
    else
        return fail(kBtIdAbsent);
    const int32_t newC = C - 1;
    bt_put32(rec, newC);
    if (newC <= N && ctx->overflow != nullptr && !ovref_is_empty(ovref_read(ref)))
    {
        const int code = last_error();
        const int released = dupstore_release(ctx->overflow, ref);
        if (rc < 0) set_error(code);  // the first failure's code
        if (released < 0) return finish(true, -1);
    }
    return finish(true, rc);
}

// Removes a run of row ids of one key (entry pos of the pinned leaf), as m
// calls of delete_in_leaf in turn would, but ids that lie in the overflow
// list one after another leave it in one batch (one move per list block
// instead of one per id). Stops after the id whose removal empties the entry
// (removeEntry). *done: the ids dealt with; *missing: those of them absent.
int delete_run_in_leaf(BTreeContext* ctx, BtNode& n, int pos, const uint8_t* const* run, int m, bool& written,
                       bool& removeEntry, int* done, int* missing)
{
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    removeEntry = false;
    *done = 0;
    *missing = 0;
    auto isInline = [&](const uint8_t* rec, int inl, const uint8_t* rowid) {
        const uint8_t* ids = rec + BTREE_DUP_HEADER;
        for (int i = 0; i < inl; ++i)
            if (same_id(ids + i * W, rowid, W)) return true;
        return false;
    };
    int t = 0;
    while (t < m)
    {
        uint8_t* rec = bt_prefix(ctx, n, pos);
        const int32_t C = bt_get32(rec);
        if (N >= 2 && ctx->overflow != nullptr && C > N)
        {
            const int inl = N;
            int u = t;
            while (u < m && !isInline(rec, inl, run[u])) ++u;
            if (u - t >= 2)
            {
                uint8_t* ref = rec + 4;
                uint8_t gone[BTREE_RUN_MAX];
                int32_t removed = 0;
                const int rc = dupstore_remove_many(ctx->overflow, ref, C - N,
                                                    reinterpret_cast<const void* const*>(run + t), u - t, &removed,
                                                    gone);
                if (removed > 0 || rc != 0) written = true;
                const int32_t newC = C - removed;
                bt_put32(rec, newC);
                if (rc != 0) return -1;
                *missing += (u - t) - removed;
                if (newC <= N && !ovref_is_empty(ovref_read(ref)) && dupstore_release(ctx->overflow, ref) < 0)
                    return -1;
                t = u;
                *done = t;
                continue;
            }
        }
        if (delete_in_leaf(ctx, n, pos, run[t], written, removeEntry) < 0)
        {
            const int code = last_error();
            if (code != kBtOtherId && code != kBtIdAbsent) return -1;
            ++*missing;
        }
        *done = ++t;
        if (removeEntry) break;
    }
    return 0;
}

// Releases a leaf after delete_in_leaf or dup_add_in; a failure of the
// operation keeps its own code.
int release_after(BTreeContext* ctx, uint8_t* d, bool written, int rc)
{
    if (rc >= 0) return release_prefix(ctx, d, written);
    const int code = last_error();
    release_prefix(ctx, d, written);
    set_error(code);
    return -1;
}

// Deletes one (key, row id) pair of a prepared key.
int delete_pair(BTreeContext* ctx, const uint8_t* key, const uint8_t* rowid)
{
    BtPath path;
    BtNode* n = new (std::nothrow) BtNode;
    if (n == nullptr) return fail(kBtNoMemory);
    const int found = locate(ctx, key, path, n);
    if (found <= 0) delete n;
    if (found < 0) return -1;
    if (found == 0) return fail(kBtKeyAbsent);
    const int32_t b = path.block[path.depth - 1];
    const int pos = path.pos[path.depth - 1];
    uint8_t* d = bt_fetch(ctx, b);
    if (d == nullptr)
    {
        delete n;
        return -1;
    }
    // The leaf as locate parsed it, unchanged since; only the buffer is new.
    n->data = d;
    if (n->block != b || pos >= n->count)
    {
        bt_release(ctx, d, false);
        delete n;
        return fail(kBtDamaged);
    }
    bool written = false;
    bool removeEntry = false;
    const int rc = delete_in_leaf(ctx, *n, pos, rowid, written, removeEntry);
    delete n;
    const int released = release_after(ctx, d, written, rc);
    if (rc < 0) return -1;
    if (removeEntry) return delete_up(ctx, path);
    return released;
}

// Every row id of the key at the leaf position of the path, in order.
int collect_ids(BTreeContext* ctx, const BtPath& path, std::vector<uint8_t>& out)
{
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    const int32_t b = path.block[path.depth - 1];
    const int pos = path.pos[path.depth - 1];
    uint8_t* d = bt_fetch(ctx, b);
    if (d == nullptr) return -1;
    BtNode* n = new (std::nothrow) BtNode;
    if (n == nullptr)
    {
        bt_release(ctx, d, false);
        return fail(kBtNoMemory);
    }
    int rc = 0;
    if (bt_parse(ctx, d, b, *n) < 0 || pos >= n->count)
    {
        bt_release(ctx, d, false);
        delete n;
        return fail(kBtDamaged);
    }
    const uint8_t* rec = bt_prefix(ctx, *n, pos);
    if (N < 2)
        out.assign(rec, rec + W);
    else
    {
        const int32_t C = bt_get32(rec);
        if (C < 1 || (C > N && ctx->overflow == nullptr))
            rc = fail(kBtDamaged);
        else
        {
            const int inl = std::min<int32_t>(C, N);
            out.assign(rec + BTREE_DUP_HEADER, rec + BTREE_DUP_HEADER + inl * W);
            if (C > N)
            {
                // The count comes from a block: it sizes nothing before the
                // list has confirmed it.
                RowList* list = rowlist_make(W, 0, std::min<int32_t>(C - N, 4096), 4096, 0);
                if (list == nullptr)
                    rc = -1;
                else
                {
                    if (dupstore_collect(ctx->overflow, rec + 4, C - N, list, nullptr) < 0)
                        rc = -1;
                    else if (list->count != C - N)
                        rc = fail(kBtDamaged);  // the list holds fewer ids than the key counts
                    else
                        out.insert(out.end(), list->items, list->items + static_cast<size_t>(list->count) * W);
                    rowlist_free(list);
                }
            }
        }
    }
    bt_release(ctx, d, false);
    delete n;
    return rc;
}
} // namespace

int btree_delete(BTreeContext* ctx, const void* key, const void* rowid)
{
    const ProbeScope probeScope(ctx);
    if (ctx == nullptr) return fail(kBtMissing);
    // bt_prepare_key fills the key and the zero bytes after it; the rest of
    // the room is never read, so it is not cleared.
    const BtKeyBuffer kbuf(static_cast<size_t>(ctx->blockSize) + 8);
    if (kbuf.get() == nullptr) return fail(kBtNoMemory);
    const KeyView k{kbuf.get()};
    int klen = 0;
    if (bt_prepare_key(ctx, key, k.data(), &klen) < 0) return -1;
    if (rowid != nullptr) return delete_pair(ctx, k.data(), static_cast<const uint8_t*>(rowid));
    BtPath path;
    const int found = locate(ctx, k.data(), path);
    if (found < 0) return -1;
    if (found == 0) return fail(kBtKeyAbsent);
    std::vector<uint8_t> ids;
    if (collect_ids(ctx, path, ids) < 0) return -1;
    const int W = ctx->rowidWidth;
    for (size_t i = 0; i + W <= ids.size(); i += static_cast<size_t>(W))
        if (delete_pair(ctx, k.data(), ids.data() + i) < 0) return -1;
    return 0;
}

int bt_first_rowid(BTreeContext* ctx, const BtNode& n, int pos, void* out)
{
    // The only row id, or the first inline one of a duplicate record.
    const uint8_t* rec = bt_prefix(ctx, n, pos);
    if (ctx->inlineCount >= 2)
    {
        if (bt_get32(rec) < 1) return fail(kBtDamaged);
        rec += BTREE_DUP_HEADER;
    }
    std::memcpy(out, rec, static_cast<size_t>(ctx->rowidWidth));
    return 0;
}

// ---- runs of pairs -----------------------------------------------------------

namespace
{
// First entry at or after `from` whose key is >= probe.
int bound_from(BTreeContext* ctx, const BtNode& n, const void* probe, int from)
{
    int lo = from;
    int hi = n.count;
    while (lo < hi)
    {
        const int mid = (lo + hi) / 2;
        if (compare_entry(ctx, n, mid, probe) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Whether the prepared key k belongs to the pinned leaf n after entry pos,
// the entry of the pair before: k is not below that entry's key (so above
// every key left of this leaf) and not above the leaf's last key (so not in
// a leaf to its right). Then *next receives its position in the leaf.
bool stays_on_leaf(BTreeContext* ctx, const BtNode& n, int pos, const uint8_t* k, int* next)
{
    if (n.count == 0 || pos >= n.count) return false;
    const int c = compare_entry(ctx, n, pos, k);
    if (c > 0) return false;
    if (c == 0)
    {
        *next = pos;
        return true;
    }
    // Keys of one run lie close together: steps of growing length from pos
    // find the range of the key before a binary search within it.
    int below = pos;  // its key is below k
    int step = 1;
    for (;;)
    {
        const int at = below + step;
        if (at >= n.count)
        {
            // k is above every key of the leaf up to its last one.
            if (below == n.count - 1 || compare_entry(ctx, n, n.count - 1, k) < 0) return false;
            *next = bound_from(ctx, n, k, below + 1);
            return true;
        }
        if (compare_entry(ctx, n, at, k) >= 0)
        {
            // The key's place is in (below, at].
            int lo = below + 1;
            int hi = at;
            while (lo < hi)
            {
                const int mid = (lo + hi) / 2;
                if (compare_entry(ctx, n, mid, k) < 0)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            *next = lo;
            return true;
        }
        below = at;
        step *= 2;
    }
}

// Scratch of a run: a key buffer of a block's size and a node.
struct RunScratch
{
    std::unique_ptr<BtKeyBuffer> key;
    std::unique_ptr<BtNode> node;
    bool make(const BTreeContext* ctx)
    {
        key.reset(new (std::nothrow) BtKeyBuffer(static_cast<size_t>(ctx->blockSize) + 8));
        node.reset(new (std::nothrow) BtNode);
        return key != nullptr && key->get() != nullptr && node != nullptr;
    }
};

// Walks down to the leaf of prepared key k and pins it: the path, the parse
// in n (with its buffer) and the key's position there. 0 / -1.
int descend_pinned(BTreeContext* ctx, const uint8_t* k, BtPath& path, BtNode& n)
{
    uint8_t* d = nullptr;
    if (bt_descend(ctx, k, BT_LOWER, path, &n, &d) < 0) return -1;
    if (d == nullptr || n.data != d || n.block != path.block[path.depth - 1] || !n.leaf)
    {
        if (d != nullptr) bt_release(ctx, d, false);
        return fail(kBtDamaged);
    }
    return 0;
}

// Readies pair i of a batch: its row id must be given (kBtMissing), and its
// key is prepared into k unless k holds it already. 0 / -1.
int prepare_pair(BTreeContext* ctx, const void* const* keys, const void* const* rowids, int i, bool prepared,
                 uint8_t* k, int* klen)
{
    if (rowids[i] == nullptr) return fail(kBtMissing);
    if (!prepared && bt_prepare_key(ctx, keys[i], k, klen) < 0) return -1;
    return 0;
}

// Readies pair i (prepare_pair) and descends to the leaf its key belongs
// in, pinned and parsed into n (descend_pinned). 0 / -1.
int prepare_and_descend(BTreeContext* ctx, const void* const* keys, const void* const* rowids, int i, bool prepared,
                        uint8_t* k, int* klen, BtPath& path, BtNode& n)
{
    if (prepare_pair(ctx, keys, rowids, i, prepared, k, klen) < 0) return -1;
    return descend_pinned(ctx, k, path, n);
}
} // namespace

namespace
{
// Prepares key and descends to its leaf, which stays pinned while `at` runs
// with it, the key's place there and whether the entry at that place holds
// the key; `at` unpins the leaf and gives the result. The prepared key and
// the 8 zero bytes after it: a fixed-size key of up to 56 bytes on the
// stack, anything longer in a buffer of the pool. -1 when the key cannot be
// prepared or the descent fails.
template <typename At>
int at_key_leaf(BTreeContext* ctx, const void* key, At at)
{
    alignas(8) uint8_t local[64];
    const bool small = !ctx->var && ctx->keySize + 8 <= static_cast<int>(sizeof local);
    std::optional<BtKeyBuffer> kbuf;
    if (!small) kbuf.emplace(static_cast<size_t>(ctx->blockSize) + 8);
    uint8_t* k = small ? local : kbuf->get();
    if (k == nullptr) return fail(kBtNoMemory);
    int klen = 0;
    if (bt_prepare_key(ctx, key, k, &klen) < 0) return -1;
    BtPath path;
    BtNode* n = new (std::nothrow) BtNode;
    if (n == nullptr) return fail(kBtNoMemory);
    if (descend_pinned(ctx, k, path, *n) < 0)
    {
        delete n;
        return -1;
    }
    const int pos = path.pos[path.depth - 1];
    const bool found = pos < n->count && compare_entry(ctx, *n, pos, k) == 0;
    const int rc = at(*n, pos, found);
    delete n;
    return rc;
}
} // namespace

// One descent, which keeps the leaf it ends at pinned until the row id is
// copied.
int btree_lookup(BTreeContext* ctx, const void* key, void* out)
{
    const ProbeScope probeScope(ctx);
    if (ctx == nullptr || out == nullptr) return fail(kBtMissing);
    return at_key_leaf(ctx, key, [&](BtNode& n, int pos, bool found) {
        const int rc = found ? bt_first_rowid(ctx, n, pos, out) : fail(kBtNotFound);
        bt_release(ctx, n.data, false);
        return rc;
    });
}

namespace
{
// Where the old row id of a replacement stands, looked up before anything
// changes: 1 among the key's inline ids, 0 in its overflow list or not there
// at all (only the list can tell), -1 failure with the code btree_delete
// would give (the key absent; the id not among the ids of a key with one id
// or with all its ids inline). *count receives the key's number of row ids.
int find_old_id(BTreeContext* ctx, const void* key, const uint8_t* rowid, int32_t* count)
{
    return at_key_leaf(ctx, key, [&](BtNode& n, int pos, bool found) {
        int rc = 0;
        if (!found)
            rc = fail(kBtKeyAbsent);
        else
        {
            const int W = ctx->rowidWidth;
            const int N = ctx->inlineCount;
            const uint8_t* rec = bt_prefix(ctx, n, pos);
            const int32_t C = bt_get32(rec);
            *count = C;
            if (C < 1 || (C > N && ctx->overflow == nullptr))
                rc = fail(kBtDamaged);
            else
            {
                const int inl = std::min<int32_t>(C, N);
                for (int i = 0; i < inl && rc == 0; ++i)
                    if (same_id(rec + BTREE_DUP_HEADER + i * W, rowid, W)) rc = 1;
                if (rc == 0 && C == 1)
                    rc = fail(kBtOtherId);
                else if (rc == 0 && C <= N)
                    rc = fail(kBtIdAbsent);
            }
        }
        if (rc < 0)
        {
            const int code = last_error();
            bt_release(ctx, n.data, false);
            set_error(code);
            return -1;
        }
        return bt_release(ctx, n.data, false) < 0 ? -1 : rc;
    });
}

// Replaces a row id of a key with several. The new pair goes in before the
// old one goes: the other way round, an insert that cannot have a block it
// needs (the kind's size limit) fails after the removal and loses the pair.
// An insert that fails changes nothing, and a removal takes no new block.
// Only when the new pair cannot go in first (the key's inline slots are full
// and the tree has no overflow store, or the place the new id takes is full
// and no block can be had) does the old one go first, to make that room; if
// the new pair still cannot go in, the old one is put back where it was.
int replace_in_list(BTreeContext* ctx, const void* key, const uint8_t* oldRowid, const uint8_t* newRowid)
{
    int32_t count = 0;
    const int at = find_old_id(ctx, key, oldRowid, &count);
    if (at < 0) return -1;
    const bool same = same_id(oldRowid, newRowid, ctx->rowidWidth);
    if (same && at == 1) return 0;
    uint8_t added = 0;
    int done = 0;
    if (btree_insert_sorted(ctx, &key, reinterpret_cast<const void* const*>(&newRowid), 1, &added, &done) < 0)
    {
        if (same) return -1;
        if (btree_delete(ctx, key, oldRowid) != 0) return -1;
        if (btree_insert(ctx, key, newRowid) == 0) return 0;
        const int code = last_error();
        btree_insert(ctx, key, oldRowid);
        return fail(code);
    }
    if (same && added == 0) return 0;  // the pair is there and stays
    if (!same && btree_delete(ctx, key, oldRowid) == 0) return 0;
    // The old id is not among the key's (or its removal failed): the new pair
    // goes again if it was not there before.
    const int code = same ? kBtIdAbsent : last_error();
    if (added != 0) btree_delete(ctx, key, newRowid);
    return fail(code);
}
} // namespace

int btree_replace_rowid(BTreeContext* ctx, const void* key, const void* oldRowid, const void* newRowid)
{
    if (ctx == nullptr || oldRowid == nullptr || newRowid == nullptr) return fail(kBtMissing);
    if (ctx->inlineCount >= 2)
    {
        const ProbeScope probeScope(ctx);
        return replace_in_list(ctx, key, static_cast<const uint8_t*>(oldRowid), static_cast<const uint8_t*>(newRowid));
    }
    const ProbeScope probeScope(ctx);
    return at_key_leaf(ctx, key, [&](BtNode& n, int pos, bool found) {
        int rc = 0;
        if (!found)
            rc = fail(kBtKeyAbsent);
        else
        {
            // The key's only row id is its entry's prefix: rewritten in place,
            // the entry stays where it is.
            uint8_t* rec = bt_prefix(ctx, n, pos);
            const auto W = static_cast<size_t>(ctx->rowidWidth);
            if (std::memcmp(rec, oldRowid, W) != 0)
                rc = fail(kBtOtherId);
            else
            {
                std::memcpy(rec, newRowid, W);
                return bt_release_prefix_only(ctx, n.data);
            }
        }
        bt_release(ctx, n.data, false);
        return rc;
    });
}

int btree_insert_sorted(BTreeContext* ctx, const void* const* keys, const void* const* rowids, int count,
                        uint8_t* added, int* done)
{
    const ProbeScope probeScope(ctx);
    if (done != nullptr) *done = 0;
    if (ctx == nullptr) return fail(kBtMissing);
    if (count <= 0) return 0;
    if (keys == nullptr || rowids == nullptr) return fail(kBtMissing);
    RunScratch scratch;
    if (!scratch.make(ctx)) return fail(kBtNoMemory);
    uint8_t* k = scratch.key->get();
    BtNode& n = *scratch.node;
    int i = 0;
    int rc = 0;
    int klen = 0;
    bool prepared = false;  // k holds keys[i]
    while (i < count && rc == 0)
    {
        BtPath path;
        if (prepare_and_descend(ctx, keys, rowids, i, prepared, k, &klen, path, n) < 0)
        {
            rc = -1;
            break;
        }
        prepared = false;
        const int leafLevel = path.depth - 1;
        int pos = path.pos[leafLevel];
        bool written = false;
        bool pinned = true;
        bool hopped = false;  // n is a right sibling of the leaf the path leads to
        for (;;)
        {
            const auto* rowid = static_cast<const uint8_t*>(rowids[i]);
            if (pos < n.count && compare_entry(ctx, n, pos, k) == 0)
            {
                if (ctx->inlineCount < 2)
                {
                    rc = fail(kBtDuplicate);
                    break;
                }
                bool add = false;
                if (dup_add_in(ctx, n, pos, rowid, written, add) < 0)
                {
                    // An id the entry took although a write failed is in the
                    // tree: the pair counts as handled and added, so that a
                    // caller that takes its pairs out again takes it too.
                    if (add)
                    {
                        if (added != nullptr) added[i] = 1;
                        ++i;
                    }
                    rc = -1;
                    break;
                }
                if (added != nullptr) added[i] = add ? 1 : 0;
                if (++i == count) break;
                // k holds keys[i - 1]: a repeated key pointer needs no preparing.
                if (prepare_pair(ctx, keys, rowids, i, keys[i] == keys[i - 1], k, &klen) < 0)
                {
                    rc = -1;
                    break;
                }
                prepared = true;
                int next = 0;
                if (stays_on_leaf(ctx, n, pos, k, &next))
                {
                    pos = next;
                    continue;
                }
                // The key lies above every key of this leaf: the next leaf
                // holds it when it holds a key at least as high. Only a key
                // found there is taken there; any other walks down anew.
                if (n.count == 0 || n.right == 0 || compare_entry(ctx, n, n.count - 1, k) >= 0) break;
                const int32_t from = n.block;
                const int32_t right = n.right;
                pinned = false;
                if (release_prefix(ctx, n.data, written) < 0)
                {
                    rc = -1;
                    break;
                }
                written = false;
                uint8_t* d = bt_fetch(ctx, right);
                if (d == nullptr)
                {
                    rc = -1;
                    break;
                }
                if (bt_parse(ctx, d, right, n) < 0 || !n.leaf || n.left != from || n.count == 0
                    || compare_entry(ctx, n, n.count - 1, k) < 0)
                {
                    bt_release(ctx, d, false);
                    break;
                }
                pinned = true;
                hopped = true;
                pos = bound_from(ctx, n, k, 0);
                continue;
            }
            // A new key goes in through the path of the leaf the descent
            // reached; after a move to a sibling the path leads elsewhere.
            if (hopped) break;
            // A new key: an entry goes in at pos, through the path of this
            // leaf (no node changed its layout since the descent).
            pinned = false;
            if (release_prefix(ctx, n.data, written) < 0)
            {
                rc = -1;
                break;
            }
            std::vector<uint8_t> entry(static_cast<size_t>(2 + ctx->leafPrefix + klen));
            const int elen = make_leaf_entry(ctx, k, klen, rowid, entry.data());
            entry.resize(static_cast<size_t>(elen));
            path.pos[leafLevel] = pos;
            if (insert_up(ctx, path, leafLevel, std::move(entry)) < 0)
            {
                rc = -1;
                break;
            }
            if (added != nullptr) added[i] = 1;
            ++i;
            prepared = false;
            break;
        }
        if (pinned) rc = release_after(ctx, n.data, written, rc) < 0 ? -1 : rc;
    }
    if (done != nullptr) *done = i;
    return rc < 0 ? -1 : 0;
}

int btree_delete_sorted(BTreeContext* ctx, const void* const* keys, const void* const* rowids, int count,
                        int* absent)
{
    const ProbeScope probeScope(ctx);
    if (absent != nullptr) *absent = 0;
    if (ctx == nullptr) return fail(kBtMissing);
    if (count <= 0) return 0;
    if (keys == nullptr || rowids == nullptr) return fail(kBtMissing);
    RunScratch scratch;
    if (!scratch.make(ctx)) return fail(kBtNoMemory);
    uint8_t* k = scratch.key->get();
    BtNode& n = *scratch.node;
    int missing = 0;
    int i = 0;
    int rc = 0;
    int klen = 0;
    bool prepared = false;
    const uint8_t* run[BTREE_RUN_MAX];
    while (i < count && rc == 0)
    {
        BtPath path;
        if (prepare_and_descend(ctx, keys, rowids, i, prepared, k, &klen, path, n) < 0)
        {
            rc = -1;
            break;
        }
        prepared = false;
        const int leafLevel = path.depth - 1;
        int pos = path.pos[leafLevel];
        bool written = false;
        bool removeEntry = false;
        for (;;)
        {
            const auto* rowid = static_cast<const uint8_t*>(rowids[i]);
            bool nextPrepared = false;  // k holds keys[i + 1] already
            if (pos < n.count && compare_entry(ctx, n, pos, k) == 0)
            {
                // The pairs after this one with the same key form a run
                // whose overflow ids go in batches.
                int j = i + 1;
                if (ctx->inlineCount >= 2 && ctx->overflow != nullptr)
                {
                    run[0] = rowid;
                    while (j < count && j - i < BTREE_RUN_MAX && rowids[j] != nullptr)
                    {
                        // k holds the entry's key here; the same key pointer
                        // again is that key without preparing or comparing.
                        if (keys[j] != keys[j - 1])
                        {
                            // A key that fails to prepare ends the run; it fails
                            // again in its turn, after the pairs before it went.
                            if (bt_prepare_key(ctx, keys[j], k, &klen) < 0) break;
                            nextPrepared = true;
                            if (compare_entry(ctx, n, pos, k) != 0) break;
                            nextPrepared = false;
                        }
                        run[j - i] = static_cast<const uint8_t*>(rowids[j]);
                        ++j;
                    }
                }
                if (j - i > 1)
                {
                    int done = 0;
                    int runMissing = 0;
                    const int r = delete_run_in_leaf(ctx, n, pos, run, j - i, written, removeEntry, &done,
                                                     &runMissing);
                    missing += runMissing;
                    if (r < 0)
                    {
                        rc = -1;
                        break;
                    }
                    if (removeEntry)
                    {
                        // The pair that emptied the entry; the rest of the
                        // run looks for the key anew after the entry went.
                        i += done - 1;
                        path.pos[leafLevel] = pos;
                        break;
                    }
                    i = j - 1;
                }
                else
                {
                    if (delete_in_leaf(ctx, n, pos, rowid, written, removeEntry) < 0)
                    {
                        const int code = last_error();
                        if (code != kBtOtherId && code != kBtIdAbsent)
                        {
                            rc = -1;
                            break;
                        }
                        ++missing;
                    }
                    if (removeEntry)
                    {
                        path.pos[leafLevel] = pos;
                        break;
                    }
                }
            }
            else
                ++missing;  // the key is absent
            if (++i == count) break;
            // k holds keys[i] (nextPrepared) or else keys[i - 1].
            if (prepare_pair(ctx, keys, rowids, i, nextPrepared || keys[i] == keys[i - 1], k, &klen) < 0)
            {
                rc = -1;
                break;
            }
            prepared = true;
            int next = 0;
            // An absent key's position holds the entry after it, or none.
            const int at = pos < n.count ? pos : n.count - 1;
            if (at < 0 || !stays_on_leaf(ctx, n, at, k, &next)) break;
            pos = next;
        }
        rc = release_after(ctx, n.data, written, rc) < 0 ? -1 : rc;
        if (rc == 0 && removeEntry)
        {
            // The entry goes with its last row id; the layout changes, so
            // the next pair walks down anew.
            if (delete_up(ctx, path) < 0)
                rc = -1;
            else
            {
                ++i;
                prepared = false;
            }
        }
    }
    if (absent != nullptr) *absent = missing;
    return rc < 0 ? -1 : 0;
}
} // namespace qdx

// ---- rewriting the row ids of a run in place ---------------------------------

namespace qdx
{
namespace
{
// Room for the overflow places of one run, left unset (a DupPlace array
// would zero all BTREE_RUN_MAX of them on every call): only the places
// written are read.
struct DupPlaceRoom
{
    DupPlaceRoom() {}
    union
    {
        DupPlace at[BTREE_RUN_MAX];
    };
};

// Whether the last of a key's inline ids (`inlineIds`, `inl` of them) has
// the main part of `id`, the first old id of a run in the key's ordered
// overflow list. The list's own checks cannot see that neighbour: new ids
// smaller than it would follow it, so such a run is not rewritten in place.
bool lastInlineSharesMainPart(const BTreeContext* ctx, const uint8_t* inlineIds, int inl, const void* id)
{
    const int W = ctx->rowidWidth;
    return std::memcmp(inlineIds + (inl - 1) * W, id, static_cast<size_t>(W - ctx->secondaryWidth)) == 0;
}

// The m old row ids (ascending, one main part) of entry pos of the pinned
// leaf n get the m new ones (ascending, the same main part) in their places:
// 1 done, 0 not done (an old id absent, or the new ones could not take the
// places without breaking the order: nothing changed), -1 on failure. With
// news null only whether every old id is there is told, and places (when
// given) receive where each one stands. With placed the old ids are taken
// at those places (each checked there). written is set when the leaf's
// bytes changed.
int rewrite_entry(BTreeContext* ctx, BtNode& n, int pos, const void* const* olds, const void* const* news, int m,
                  bool& written, BtPlace* places, bool placed)
{
    const int W = ctx->rowidWidth;
    const int N = ctx->inlineCount;
    uint8_t* rec = bt_prefix(ctx, n, pos);
    const int32_t C = bt_get32(rec);
    uint8_t* ref = rec + 4;
    uint8_t* ids = rec + BTREE_DUP_HEADER;
    if (C < 1 || (C > N && ctx->overflow == nullptr)) return fail(kBtDamaged);
    const int inl = std::min<int32_t>(C, N);
    const bool sorted = ctx->overflow == nullptr || dupstore_selector(ctx->overflow) == DUPSTORE_TREE;
    int slots[BTREE_RUN_MAX];
    int inlineCount = 0;
    const void* ovOld[BTREE_RUN_MAX];
    int ovAt[BTREE_RUN_MAX];
    DupPlaceRoom ovRoom;
    DupPlace* ovPlace = ovRoom.at;
    int ovm = 0;
    for (int t = 0; t < m; ++t)
    {
        const auto* id = static_cast<const uint8_t*>(olds[t]);
        int at = -1;
        if (placed)
        {
            if (places[t].block < 0)
            {
                at = places[t].pos;
                if (at < 0 || at >= inl || !same_id(ids + at * W, id, W)) return 0;
            }
            else
                ovPlace[ovm] = DupPlace{places[t].block, places[t].pos};
        }
        else
            for (int s = 0; s < inl; ++s)
                if (same_id(ids + s * W, id, W))
                {
                    at = s;
                    break;
                }
        if (at >= 0)
        {
            if (places != nullptr && !placed) places[t] = BtPlace{n.block, pos, -1, at};
            slots[inlineCount++] = at;
        }
        else
        {
            ovAt[ovm] = t;
            ovOld[ovm++] = olds[t];
        }
    }
    if (ovm > 0 && C <= N) return 0;
    if (news == nullptr)
    {
        if (ovm == 0) return 1;
        const int r = dupstore_rewrite(ctx->overflow, ref, C - N, ovOld, nullptr, ovm, ovPlace, false);
        if (r == 1 && places != nullptr)
            for (int u = 0; u < ovm; ++u) places[ovAt[u]] = BtPlace{n.block, pos, ovPlace[u].block, ovPlace[u].pos};
        return r;
    }
    std::sort(slots, slots + inlineCount);
    for (int t = 1; t < inlineCount; ++t)
        if (slots[t] == slots[t - 1]) return 0;  // an id given twice
    const int S = ctx->secondaryWidth;
    if (sorted && inlineCount > 0)
    {
        // The inline ids hold the key's smallest in order: the row's must be
        // all of its ids, one after the other, none of them in the overflow
        // list.
        if (ovm > 0) return 0;
        for (int t = 1; t < inlineCount; ++t)
            if (slots[t] != slots[t - 1] + 1) return 0;
        const uint8_t* first = ids + slots[0] * W;
        if (slots[0] > 0 && std::memcmp(ids + (slots[0] - 1) * W, first, static_cast<size_t>(W - S)) == 0) return 0;
        const int after = slots[inlineCount - 1] + 1;
        if (after < inl && std::memcmp(ids + after * W, first, static_cast<size_t>(W - S)) == 0) return 0;
        if (after == inl && C > N) return 0;
    }
    if (sorted && inlineCount == 0 && ovm > 0 && lastInlineSharesMainPart(ctx, ids, inl, ovOld[0])) return 0;
    // The smallest new ids take the inline places, the rest the overflow
    // list's (inline ids of an unsorted record keep no order).
    // A list that took its new ids but could not be written back keeps them
    // in memory: the inline ids follow it, and the failure is still told.
    int r = 1;
    if (ovm > 0)
    {
        bool rewritten = false;
        r = dupstore_rewrite(ctx->overflow, ref, C - N, ovOld, news + inlineCount, ovm, placed ? ovPlace : nullptr,
                             placed, &rewritten);
        if (r == 0 || (r < 0 && !rewritten)) return r;
    }
    for (int t = 0; t < inlineCount; ++t) std::memcpy(ids + slots[t] * W, news[t], static_cast<size_t>(W));
    if (inlineCount > 0) written = true;
    return r;
}

// Makes leaf `want` the one a pass over recorded places holds: the leaf d
// held before (leaf, written when its bytes changed) is released first,
// then want is pinned in d and parsed into n. A block that is no leaf is not
// held (d null, leaf 0). -1 when the release or the fetch failed (d null).
int hold_leaf(BTreeContext* ctx, int32_t want, uint8_t*& d, int32_t& leaf, bool& written, BtNode& n)
{
    if (d != nullptr && release_prefix(ctx, d, written) < 0)
    {
        d = nullptr;
        return -1;
    }
    written = false;
    leaf = want;
    d = bt_fetch(ctx, leaf);
    if (d == nullptr) return -1;
    if (bt_parse(ctx, d, leaf, n) < 0 || !n.leaf)
    {
        bt_release(ctx, d, false);
        d = nullptr;
        leaf = 0;
    }
    return 0;
}

// btree_rewrite_sorted through the places a look-up recorded: each key's
// entry is taken at its place in its leaf (checked there); a key whose
// place does not hold goes the searching way.
int rewrite_placed(BTreeContext* ctx, const void* const* keys, const void* const* olds, const void* const* news,
                   int count, uint8_t* handled, BtPlace* places)
{
    RunScratch scratch;
    if (!scratch.make(ctx)) return fail(kBtNoMemory);
    uint8_t* k = scratch.key->get();
    BtNode& n = *scratch.node;
    std::vector<int> rest;
    uint8_t* d = nullptr;
    int32_t leaf = 0;
    bool written = false;
    int rc = 0;
    int i = 0;
    while (i < count)
    {
        int j = i + 1;
        while (j < count && j - i < BTREE_RUN_MAX && keys[j] == keys[i]) ++j;
        bool ok = places[i].leaf > 0;
        for (int t = i + 1; t < j && ok; ++t)
            ok = places[t].leaf == places[i].leaf && places[t].entry == places[i].entry;
        if (ok && places[i].leaf != leaf && hold_leaf(ctx, places[i].leaf, d, leaf, written, n) < 0)
        {
            rc = -1;
            break;
        }
        const int entry = places[i].entry;
        ok = ok && d != nullptr && entry >= 0 && entry < n.count;
        int klen = 0;
        if (ok)
        {
            if (prepare_pair(ctx, keys, olds, i, false, k, &klen) < 0)
            {
                rc = -1;
                break;
            }
            ok = compare_entry(ctx, n, entry, k) == 0;
        }
        int r = 0;
        if (ok)
        {
            r = rewrite_entry(ctx, n, entry, olds + i, news + i, j - i, written, places + i, true);
            if (r < 0)
            {
                rc = -1;
                break;
            }
        }
        if (r == 1)
            for (int t = i; t < j; ++t) handled[t] = 1;
        else
            for (int t = i; t < j; ++t) rest.push_back(t);
        i = j;
    }
    if (d != nullptr) rc = release_after(ctx, d, written, rc) < 0 ? -1 : rc;
    if (rc < 0 || rest.empty()) return rc;
    // The keys whose places did not hold, looked for.
    std::vector<const void*> rk(rest.size());
    std::vector<const void*> ro(rest.size());
    std::vector<const void*> rn(rest.size());
    std::vector<uint8_t> rh(rest.size());
    for (size_t t = 0; t < rest.size(); ++t)
    {
        rk[t] = keys[rest[t]];
        ro[t] = olds[rest[t]];
        rn[t] = news[rest[t]];
    }
    rc = btree_rewrite_sorted(ctx, rk.data(), ro.data(), rn.data(), static_cast<int>(rest.size()), rh.data());
    for (size_t t = 0; t < rest.size(); ++t) handled[rest[t]] = rh[t];
    return rc;
}
} // namespace

int btree_rewrite_sorted(BTreeContext* ctx, const void* const* keys, const void* const* olds,
                         const void* const* news, int count, uint8_t* handled, BtPlace* places)
{
    const ProbeScope probeScope(ctx);
    if (ctx == nullptr || (count > 0 && (keys == nullptr || olds == nullptr || handled == nullptr)))
        return fail(kBtMissing);
    for (int i = 0; i < count; ++i) handled[i] = 0;
    if (count <= 0 || ctx->inlineCount < 2) return 0;
    if (news != nullptr && places != nullptr) return rewrite_placed(ctx, keys, olds, news, count, handled, places);
    RunScratch scratch;
    if (!scratch.make(ctx)) return fail(kBtNoMemory);
    uint8_t* k = scratch.key->get();
    BtNode& n = *scratch.node;
    int i = 0;
    int rc = 0;
    int klen = 0;
    bool prepared = false;  // k holds keys[i]
    while (i < count && rc == 0)
    {
        BtPath path;
        if (prepare_and_descend(ctx, keys, olds, i, prepared, k, &klen, path, n) < 0)
        {
            rc = -1;
            break;
        }
        prepared = false;
        int pos = path.pos[path.depth - 1];
        bool written = false;
        for (;;)
        {
            // The run of pairs of this key (the same key pointer).
            int j = i + 1;
            while (j < count && j - i < BTREE_RUN_MAX && keys[j] == keys[i]) ++j;
            if (pos < n.count && compare_entry(ctx, n, pos, k) == 0)
            {
                const int r = rewrite_entry(ctx, n, pos, olds + i, news != nullptr ? news + i : nullptr, j - i,
                                            written, places != nullptr ? places + i : nullptr, false);
                if (r < 0)
                {
                    rc = -1;
                    break;
                }
                if (r == 1)
                    for (int t = i; t < j; ++t) handled[t] = 1;
            }
            i = j;
            if (i == count) break;
            if (prepare_pair(ctx, keys, olds, i, false, k, &klen) < 0)
            {
                rc = -1;
                break;
            }
            prepared = true;
            int next = 0;
            const int at = pos < n.count ? pos : n.count - 1;
            if (at < 0 || !stays_on_leaf(ctx, n, at, k, &next)) break;
            pos = next;
        }
        rc = release_after(ctx, n.data, written, rc) < 0 ? -1 : rc;
    }
    return rc < 0 ? -1 : 0;
}
int btree_replace_runs(BTreeContext* ctx, const BtRun* runs, int count, uint8_t* handled)
{
    const ProbeScope probeScope(ctx);
    if (ctx == nullptr || (count > 0 && (runs == nullptr || handled == nullptr))) return fail(kBtMissing);
    for (int i = 0; i < count; ++i) handled[i] = 0;
    if (count <= 0 || ctx->inlineCount < 2 || ctx->overflow == nullptr) return 0;
    RunScratch scratch;
    if (!scratch.make(ctx)) return fail(kBtNoMemory);
    uint8_t* k = scratch.key->get();
    BtNode& n = *scratch.node;
    const int N = ctx->inlineCount;
    const bool sorted = dupstore_selector(ctx->overflow) == DUPSTORE_TREE;
    uint8_t* d = nullptr;
    int32_t leaf = 0;
    bool written = false;
    int rc = 0;
    for (int i = 0; i < count && rc == 0; ++i)
    {
        const BtRun& run = runs[i];
        if (run.oldCount < 1 || run.oldCount > BTREE_RUN_MAX || run.newCount < 1 || run.newCount > BTREE_RUN_MAX)
            continue;
        // Every old row id in the overflow list of one entry.
        bool ok = run.places[0].leaf > 0;
        DupPlaceRoom room;
        DupPlace* places = room.at;
        for (int t = 0; t < run.oldCount && ok; ++t)
        {
            const BtPlace& p = run.places[t];
            ok = p.leaf == run.places[0].leaf && p.entry == run.places[0].entry && p.block >= 0;
            places[t] = DupPlace{p.block, p.pos};
        }
        if (!ok) continue;
        if (run.places[0].leaf != leaf && hold_leaf(ctx, run.places[0].leaf, d, leaf, written, n) < 0)
        {
            rc = -1;
            break;
        }
        if (d == nullptr) continue;
        const int entry = run.places[0].entry;
        if (entry < 0 || entry >= n.count) continue;
        int klen = 0;
        if (bt_prepare_key(ctx, run.key, k, &klen) < 0)
        {
            rc = -1;
            break;
        }
        if (compare_entry(ctx, n, entry, k) != 0) continue;
        uint8_t* rec = bt_prefix(ctx, n, entry);
        const int32_t C = bt_get32(rec);
        const int32_t after = C - run.oldCount + run.newCount;
        // The inline ids stay as they are, and the overflow list keeps ids.
        if (C <= N || after <= N) continue;
        if (sorted && lastInlineSharesMainPart(ctx, rec + BTREE_DUP_HEADER, N, run.olds[0])) continue;
        bool replaced = false;
        const int r = dupstore_replace_run(ctx->overflow, rec + 4, C - N, run.olds, run.oldCount, run.news,
                                           run.newCount, places, &replaced);
        if (r < 0)
        {
            // The entry's count follows its list also when writing the
            // list's block back failed.
            if (replaced)
            {
                bt_put32(rec, after);
                written = true;
            }
            rc = -1;
            break;
        }
        if (r == 1)
        {
            bt_put32(rec, after);
            written = true;
            handled[i] = 1;
        }
    }
    if (d != nullptr) rc = release_after(ctx, d, written, rc) < 0 ? -1 : rc;
    return rc < 0 ? -1 : 0;
}
} // namespace qdx
