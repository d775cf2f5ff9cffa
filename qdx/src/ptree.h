// Generic paged B+-tree of fixed-size keys and fixed-size values laid out in
// cache blocks. The tree keeps no state of its own: everything it needs (sizes,
// page functions, the key order) comes from the description its owner fills in,
// and a tree is named by its root block, which never changes for its life.
//
// Page layout (all integers little-endian), starting at the header offset:
//   int32 previous page at this level (0 none)
//   int32 next page at this level (0 none)
//   int32 rightmost child (interior pages) or 0 (leaf pages)
//   int32 entry count
// followed by the entries: a leaf entry is {value, key}, an interior entry is
// {int32 child, key}. Child i holds keys less than or equal to key i; the
// rightmost child holds the keys greater than the last key.
#pragma once

#include <cstdint>

namespace qdx
{
struct CacheSet;
struct TreeDesc;

// A new zeroed page, pinned, and its block number; nullptr on failure.
using TreeNewPageFn = void* (*)(const TreeDesc* desc, int32_t* blockOut);
// Page `block`, pinned; nullptr on failure.
using TreeFetchPageFn = void* (*)(const TreeDesc* desc, int32_t block);
// Unpins a page that was not changed; 0 / -1.
using TreeReleasePageFn = int (*)(const TreeDesc* desc, void* page);
// Writes and unpins a changed page; 0 / -1.
using TreeWritePageFn = int (*)(const TreeDesc* desc, void* page);
// Frees the block of a page pinned once; 0 / -1.
using TreeFreePageFn = int (*)(const TreeDesc* desc, void* page);
// Orders key a against key b: *result < 0, 0, > 0. Negative return: failure.
using TreeCompareFn = int (*)(const void* a, const void* b, int keySize, int16_t arg, int* result);
// Called by the walk for each leaf entry {value, key}; negative stops the walk
// with failure.
using TreeVisitFn = int (*)(const void* entry, int valueSize, int keySize, void* user);
// Gives (allow) or takes back (!allow) leave to pin more pages at once than
// the page store has room for: a split or a removal that changes several
// levels pins every page it changes before it changes the first, so that no
// read can fail half-way. Leaves nest. 0 / -1.
using TreePinLeaveFn = int (*)(const TreeDesc* desc, bool allow);

struct TreeDesc
{
    CacheSet* cache = nullptr;  // the workspace's caches (used by the cache page functions)
    int kind = 0;               // block kind of the tree's pages
    int32_t ownerTag = 0;       // owner tag passed to the cache
    int keySize = 0;
    int16_t compareArg = 0;
    int valueSize = 0;
    int pageSize = 0;
    int headerOffset = 0;       // offset of the page header within a page
    TreeNewPageFn newPage = nullptr;
    TreeFetchPageFn fetchPage = nullptr;
    TreeReleasePageFn releasePage = nullptr;
    TreeWritePageFn writePage = nullptr;
    TreeFreePageFn freePage = nullptr;
    TreeCompareFn compare = nullptr;
    TreeVisitFn visit = nullptr;
    int splitPercent = 50;      // share of a full page's entries kept in the left half
    // Optional (nullptr: the store has none, and a change that needs more
    // pages pinned than it can hold fails before changing anything).
    TreePinLeaveFn allowPinsPastCapacity = nullptr;
};

constexpr int TREE_MAX_LEVELS = 8;
constexpr int TREE_HEADER_SIZE = 16;

// Pages and positions visited from the root (level 0) down to a leaf.
struct TreePath
{
    int32_t root = 0;
    int levels = 0;
    int found = 0;
    int32_t block[TREE_MAX_LEVELS] = {};
    int32_t pos[TREE_MAX_LEVELS] = {};
};

struct TreeCursor
{
    const TreeDesc* desc = nullptr;
    int32_t root = 0;
    int32_t leaf = 0;   // current leaf block
    int32_t pos = -1;   // -1 before the first entry, the entry count after the last
    int64_t hops = 0;   // leaves entered through sibling links since the cursor opened
};

// Entries a page can hold: leaf entries {value, key}, interior entries {child, key}.
int tree_leaf_capacity(const TreeDesc* desc);
int tree_interior_capacity(const TreeDesc* desc);

// Root block of a new tree (an empty leaf), or 0 on failure (a page whose
// write failed is given back).
int32_t tree_create(const TreeDesc* desc);
// Root block of a new tree whose one leaf holds the n entries {value, key}
// given in key order, or 0 on failure (as tree_create).
int32_t tree_create_filled(const TreeDesc* desc, const void* entries, int n);

// 1 found (value copied to valueOut when given), 0 not found (the path ends
// at the insertion position), -1 failure.
int tree_search(const TreeDesc* desc, int32_t root, const void* key, void* valueOut, TreePath* path);

// 1 when the key exists already (nothing changed), 0 inserted, -1 failure.
// `path` may be the one an earlier search of the same key filled in on the
// unchanged tree, or nullptr. A page to be split whose previous page does not
// name it back as its next page (a damaged link) records 10201 before
// anything is changed. Every page a split changes is pinned, and every new
// page it needs taken, before any page of the tree changes: when one cannot
// be read or had (the kind's size limit, the driver, a store too small to pin
// them all), the ones taken are given back and the tree is left as it was.
int tree_insert(const TreeDesc* desc, int32_t root, const void* key, const void* value, const TreePath* path);

// The code tree_delete records for an absent key.
constexpr int kTreeKeyAbsent = 10203;
// 0 / -1; an absent key records kTreeKeyAbsent. Emptied pages are freed, never merged;
// a page to be freed whose neighbours do not name it back (a damaged link)
// records 10201 before anything is changed. Every page the delete changes is
// pinned before the first change: one that cannot be read or pinned fails it
// with the tree as it was.
int tree_delete(const TreeDesc* desc, int32_t root, const void* key);

// Positions the cursor before the first entry (atLast false) or after the
// last (atLast true). 0 / -1.
int tree_cursor_open(TreeCursor* cursor, const TreeDesc* desc, int32_t root, bool atLast);
// 1 with the entry {value, key} copied to entryOut, 0 at the end (the cursor
// stays there), -1 failure.
int tree_cursor_next(TreeCursor* cursor, void* entryOut);
int tree_cursor_prev(TreeCursor* cursor, void* entryOut);
void tree_cursor_close(TreeCursor* cursor);

// Calls desc->visit for every leaf entry in key order; a positive limit stops
// after that many entries. 0 / -1.
int tree_walk(const TreeDesc* desc, int32_t root, int limit, void* user);

// Page functions over the description's cache set, block kind and owner tag,
// with leave to pin past the capacity of the kind's cache.
void tree_use_cache_pages(TreeDesc* desc);

} // namespace qdx
