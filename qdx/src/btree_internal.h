// Pieces shared by the B-tree sources: the checked view of one block, paths,
// descents and the block helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "btree.h"

namespace qdx
{
constexpr int kBtNoMemory = 1;
constexpr int kBtMissing = 50101;
constexpr int kBtTooDeep = 50102;
constexpr int kBtKeyAbsent = 50103;
constexpr int kBtNotPositioned = 50105;
constexpr int kBtBadPrefix = 50106;
constexpr int kBtBadType = 50107;
constexpr int kBtIdAbsent = 50108;
constexpr int kBtDamaged = 50109;
constexpr int kBtOtherId = 50110;
constexpr int kBtNotStarted = 50116;
constexpr int kBtNotFound = 150012;
constexpr int kBtTooLong = 150013;
constexpr int kBtDuplicate = 150017;
constexpr int kBtBadArgument = 50001;
constexpr int kBtBadDump = 180004;
// Pairs of one key that a batched delete removes from its overflow list in
// one call (btree_delete_sorted).
constexpr int BTREE_RUN_MAX = 64;

inline int32_t bt_get32(const uint8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void bt_put32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t bt_get16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void bt_put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// One block seen through its layout, every offset checked against the block.
struct BtNode
{
    uint8_t* data = nullptr;
    int32_t block = 0;
    int count = 0;
    bool leaf = true;
    int32_t left = 0;
    int32_t right = 0;
    int32_t rightmost = 0;
    // Fixed-size entries: the entry size; entry i starts at the header plus
    // i strides. Variable entries (stride 0): the start offset of each entry,
    // off[count] the end of the last one.
    int stride = 0;
    uint16_t off[BTREE_VAR_MAX_ENTRIES + 1];

    // Nodes come and go with every tree operation: a few freed ones are
    // kept per thread for the next.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
};

// A key buffer of at least `size` bytes for the length of one operation; a
// few freed ones are kept per thread for the next. get() is null when no
// memory was left.
class BtKeyBuffer
{
public:
    explicit BtKeyBuffer(size_t size);
    ~BtKeyBuffer();
    BtKeyBuffer(const BtKeyBuffer&) = delete;
    BtKeyBuffer& operator=(const BtKeyBuffer&) = delete;
    uint8_t* get() const { return data_; }

private:
    uint8_t* data_ = nullptr;
};

// Start offset of entry i of a parsed node; i == count gives the end of the last.
inline int bt_off(const BtNode& n, int i) { return n.stride != 0 ? BTREE_HEADER_SIZE + i * n.stride : n.off[i]; }

// Checks and decodes the block at data: 0, or -1 with 50109 when a count,
// length, offset, link or child word does not fit the block. A VAR node whose
// parse the context keeps from the current layout count is not walked again.
int bt_parse(const BTreeContext* ctx, uint8_t* data, int32_t block, BtNode& node);

// Entry accessors of a parsed node.
inline int bt_prefix_size(const BTreeContext* ctx, const BtNode& n) { return n.leaf ? ctx->leafPrefix : 4; }
inline int bt_entry_head(const BTreeContext* ctx) { return ctx->var ? 2 : 0; }
inline uint8_t* bt_entry(const BtNode& n, int i) { return n.data + bt_off(n, i); }
inline int bt_entry_len(const BtNode& n, int i) { return bt_off(n, i + 1) - bt_off(n, i); }
inline uint8_t* bt_key(const BTreeContext* ctx, const BtNode& n, int i)
{
    return n.data + bt_off(n, i) + bt_entry_head(ctx) + bt_prefix_size(ctx, n);
}
inline int bt_key_len(const BTreeContext* ctx, const BtNode& n, int i)
{
    return bt_entry_len(n, i) - bt_entry_head(ctx) - bt_prefix_size(ctx, n);
}
inline uint8_t* bt_prefix(const BTreeContext* ctx, const BtNode& n, int i)
{
    return n.data + bt_off(n, i) + bt_entry_head(ctx);
}
inline int32_t bt_child(const BTreeContext* ctx, const BtNode& n, int i)
{
    return bt_get32(n.data + bt_off(n, i) + bt_entry_head(ctx));
}

// Copies the first row id of leaf entry i (the only one, or the first inline
// one of a duplicate record) to out. 0 / -1 (a duplicate record that counts
// no row id is damaged).
int bt_first_rowid(BTreeContext* ctx, const BtNode& n, int i, void* out);

// Compares entry i's key with probe (a key in its data-type layout): -1, 0, 1.
int bt_compare_entry(BTreeContext* ctx, const BtNode& n, int i, const void* probe);

// First entry whose key is >= probe (upper false) or > probe (upper true).
int bt_bound(BTreeContext* ctx, const BtNode& n, const void* probe, bool upper);

// Blocks through the cache with the index number as owner tag.
uint8_t* bt_fetch(BTreeContext* ctx, int32_t block);
// Unpins a node; changed: it was written and its layout may have changed.
int bt_release(BTreeContext* ctx, void* data, bool changed);
// Unpins a leaf of which only entry prefixes were written (layout unchanged).
int bt_release_prefix_only(BTreeContext* ctx, void* data);
// Unpins node `block` (its data) after a write that may have changed its
// layout: only that block's kept parse goes.
int bt_release_node(BTreeContext* ctx, void* data, int32_t block);
// Gives node data back to the free list; a node the cache refuses to free
// (pinned elsewhere too) stays taken, with the caller's pin given back.
int bt_free_node(BTreeContext* ctx, void* data);

struct BtPath
{
    int depth = 0;
    int32_t block[BTREE_MAX_LEVELS] = {};
    int pos[BTREE_MAX_LEVELS] = {};
};

enum BtDescent
{
    BT_LOWER,      // first key >= probe
    BT_UPPER,      // first key > probe
    BT_FIRST,      // leftmost leaf, position 0
    BT_LAST,       // rightmost leaf, position count
};
// Records the (block, position) of every level from the root to a leaf.
// With leaf, that node receives the parse of the leaf reached; its data
// pointer is stale after the call (the block is released), its offsets hold
// while the block is unchanged.
// With pinned (and leaf), the leaf stays pinned instead: *pinned receives its
// data, which leaf->data holds as well, and the caller releases it.
int bt_descend(BTreeContext* ctx, const void* probe, BtDescent mode, BtPath& path, BtNode* leaf = nullptr,
               uint8_t** pinned = nullptr);

// Prepares a caller's key for storing: VAR keys are measured (150013 when
// longer than the varchar length or than a block allows), FIX keys copied to
// K bytes (16-bit values and strings without reading past their end). out has
// room for a block; *len receives the stored length.
int bt_prepare_key(BTreeContext* ctx, const void* key, uint8_t* out, int* len);

// Walks every key of the tree in ascending order: visit(st) runs with the
// walk standing on each key in turn (its row ids still to be fetched) and
// gives 0 to go on or -1 to stop. 0, or -1 when the walk or visit failed.
template <typename Visit>
int bt_walk_keys(BTreeContext* ctx, Visit&& visit)
{
    BTreeSearchState* st = btree_search_new(ctx);
    if (st == nullptr) return -1;
    int rc = btree_search_start(st, BTS_ALL, nullptr, nullptr);
    if (rc == 0) rc = btree_set_direction(st, 0);
    while (rc == 0)
    {
        const int r = btree_next_key(st);
        if (r <= 0)
        {
            rc = r;
            break;
        }
        rc = visit(st);
    }
    btree_search_free(st);
    return rc < 0 ? -1 : 0;
}

// Calls each(id, width) for every row id of the key the walk stands on.
// 0 / -1.
template <typename Each>
int bt_each_rowid(BTreeSearchState* st, Each&& each)
{
    const void* id = nullptr;
    int wd = 0;
    int f;
    while ((f = btree_fetch_rowid(st, &id, &wd)) == 1) each(static_cast<const uint8_t*>(id), wd);
    return f < 0 ? -1 : 0;
}
} // namespace qdx
