// The B+-tree under every index: unique keys in blocks of kind IDB, each key
// with one row id (inline count N below 2) or with a duplicate record of up to
// N row ids inline and the rest in an overflow store (dupstore.h).
//
// Block layout (integers little-endian):
//   0   int32 left sibling on the same level (0 none)
//   4   int32 right sibling on the same level (0 none)
//   8   int32 0 in a leaf; the rightmost child in an internal node
//   12  int32 entry count
//   16  entries in ascending key order
// FIX layout (every data type but 9): internal entries {int32 child, key[K]},
// leaf entries {prefix[L], key[K]}, packed at a fixed stride.
// VAR layout (data type 9): each entry starts with a uint16 holding its total
// length (these two bytes included), then {int32 child, key} or {prefix[L],
// key}, the key being its bytes up to and including the terminator.
// The leaf prefix is the row id (W bytes) when N < 2, else the duplicate
// record {int32 count C, 8-byte overflow reference, N x W inline row ids}.
// Entry i of an internal node points to the child holding the keys above key
// i - 1 up to and including key i; the rightmost child holds the keys above the
// last key.
//
// Every count, length, offset and child number read from a block is checked
// against the block before it is used; a block that does not hold together
// fails the operation with 50109 (50102 for a path deeper than 16 levels).
// A sibling link is followed (by a walk, a split, the unlinking of an emptied
// node, drop and clear) only to a node of the same kind whose opposite link
// names the node back; otherwise the operation fails with 50109, and a
// change fails so before it has changed a block.
//
// The tree takes no locks; its callers hold the index lock. Functions
// returning int give 0 (or 1 where stated) on success and -1 after recording
// an error code.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "catalog.h"
#include "dupstore.h"
#include "qdx.h"
#include "typed.h"

struct QdxWorkspace;

namespace qdx
{
struct CacheSet;
struct BtParseCache;

constexpr int BTREE_MAX_LEVELS = 16;
constexpr int BTREE_HEADER_SIZE = 16;
// A VAR block holds fewer entries than this; a block claiming more is damaged.
constexpr int BTREE_VAR_MAX_ENTRIES = 1024;
constexpr int BTREE_DUP_HEADER = 12;  // count C and overflow reference

// Search types.
enum BTreeSearchType
{
    BTS_EQUAL = 0,
    BTS_PREFIX = 1,
    BTS_BETWEEN = 2,
    BTS_ALL = 3,
    BTS_LESS = 4,
    BTS_LESS_EQUAL = 5,
    BTS_GREATER = 6,
    BTS_GREATER_EQUAL = 7,
};

// The search type of a condition operator (100 to 111), -1 for any other.
int btree_search_type_of_op(int op);

// The open tree of one index.
struct BTreeContext
{
    CacheSet* cache = nullptr;
    int32_t indexNumber = 0;       // owner tag of every block
    int nodeKind = 1;              // IDB
    int overflowKind = 2;          // ODB
    QdxCatalogRecord rec{};        // copy of the index's catalogue record
    const IndexDefinition* def = &rec.def;
    int dataType = 0;              // low byte of the definition's data type
    int keySize = 0;               // K
    bool var = false;              // VAR layout (data type 9)
    int rowidWidth = 0;            // W
    int secondaryWidth = 0;        // S
    int inlineCount = 0;           // N (0 and 1 both mean one row id per key)
    int blockSize = 0;
    int usable = 0;                // U = block size - 16
    int leafPrefix = 0;            // L
    int language = 0;
    const QdxCharsetOps* charset = nullptr;
    int unitSize = 1;              // bytes of one code unit / terminator
    int nodeEntrySize = 0;         // FIX: K + 4
    int leafEntrySize = 0;         // FIX: K + L
    int nodeCapacity = 0;          // FIX: U / (K + 4)
    int leafCapacity = 0;          // FIX: U / (K + L)
    int maxKeyBytes = 0;           // VAR: the longest key (terminator included) an entry may carry
    DupStore* overflow = nullptr;  // present when the overflow parameter is 1 or more
    QdxCompareFn compare = nullptr;  // caller compare (null: typed compare)
    QdxConvertFn convert = nullptr;
    CallerKeyBuffers* keyBuffers = nullptr;  // for the caller compare
    // Which comparison btree_compare_keys applies, fixed when the data type,
    // the character set or the caller compare is set (see btree.cpp).
    int compareKind = 0;
    // The character set is the UTF-16 row: a key's characters are its 16-bit
    // units, measured in one pass when a key is prepared.
    bool utf16Keys = false;
    // Counts the changes to the layout of the tree's node blocks (entries
    // added, removed or moved, links changed, blocks freed or rewritten); a
    // parse of a node taken at one count holds while it stays. A write that
    // changes only the bytes of a leaf entry's prefix (its row id or
    // duplicate record) keeps the count.
    uint64_t layoutGeneration = 0;
    // The parses of VAR nodes, by block (null: none kept). A parse holds
    // while its epoch is the context's and its block was not written with a
    // layout change since (such a write through bt_release_node drops the
    // block's parse; one that inserted or removed a single entry keeps it
    // up to date; any other bumps the epoch).
    BtParseCache* parses = nullptr;
    uint64_t parseEpoch = 0;
    // Counts the changes made through the index kind that owns the tree, for
    // the kinds whose walks read ahead (btree_search_read_ahead): such a kind
    // bumps it for each change it makes to the tree, those that leave
    // layoutGeneration as it is (a leaf entry's prefix rewritten) included.
    uint64_t kindWrites = 0;
};

// ---- life cycle ---------------------------------------------------------

// Makes the tree of an index: fixes the split percentage (below 20 or above
// 100 becomes 80), allocates the root as an empty leaf and, when the overflow
// parameter is 1 or more, creates the overflow store. Writes the root block,
// the overflow-store address and the split percentage into rec, which the
// caller stores in the catalogue. 150013 when a key cannot fit a block.
int btree_create(CacheSet* cs, int language, QdxCatalogRecord* rec);
int btree_create(QdxWorkspace* ws, QdxCatalogRecord* rec);

// Opens the tree described by rec (copied into the context). 1 no memory;
// 150013 a key too large for the block size; 30002 an unknown data type.
BTreeContext* btree_open(CacheSet* cs, int language, const QdxCatalogRecord* rec);
BTreeContext* btree_open(QdxWorkspace* ws, const QdxCatalogRecord* rec);
// Frees the context and its overflow store handle. Null is ignored.
void btree_close(BTreeContext* ctx);

// Frees every block of every level, the root included, then the overflow
// store. The context is still to be closed. Every level is walked and checked
// first: a damaged level (50109) frees nothing.
int btree_drop(BTreeContext* ctx);
// Frees the tree btree_create made for rec when nothing names it yet (the
// creation of what it was made for failed), keeping the last error code; a
// tree that cannot be opened keeps its blocks.
void btree_give_back(QdxWorkspace* ws, const QdxCatalogRecord* rec);
// Frees every block below the root, rewrites the root as an empty leaf and
// empties the overflow store; a damaged level frees nothing, as for drop.
int btree_clear(BTreeContext* ctx);

// Forgets every parse of a node the context keeps, and what its overflow
// store keeps of its blocks: for a caller that changed the tree's blocks
// through the cache directly rather than through these functions.
void btree_forget_parses(BTreeContext* ctx);

// Installs (or with nulls removes) the caller's key functions; only on data
// type 9 (else 180011).
int btree_set_compare(BTreeContext* ctx, QdxCompareFn compare, QdxConvertFn convert);

// Orders two keys by the tree's compare: -1, 0 or 1.
int btree_compare_keys(BTreeContext* ctx, const void* a, const void* b);

// ---- changes ------------------------------------------------------------

// Inserts the pair (key, row id). 150013 a VAR key longer than the varchar
// length (or too long for a block); 150017 the key exists and N < 2; 50102
// the root would split in a tree of BTREE_MAX_LEVELS levels. With N >= 2 a
// pair that exists already changes nothing and succeeds.
int btree_insert(BTreeContext* ctx, const void* key, const void* rowid);

// Deletes one pair, or with a null row id the key with all its row ids.
// 50103 key absent; 50110 the key (N < 2) has another row id; 50108 the row id
// is not among the key's; 150013 as for insert.
int btree_delete(BTreeContext* ctx, const void* key, const void* rowid);

// Files the key under newRowid instead of oldRowid: what btree_delete of
// (key, oldRowid) followed by btree_insert of (key, newRowid) leaves, with
// the same codes when the key or its row id is absent. A key of a unique
// tree (N < 2) keeps its entry, whose row id is rewritten in place.
int btree_replace_rowid(BTreeContext* ctx, const void* key, const void* oldRowid, const void* newRowid);

// Inserts count pairs (keys[i], rowids[i]) as btree_insert does, one after
// the other, stopping at the first failure (-1 with its code). Pairs whose
// keys come in ascending order (equal keys next to each other) share the
// walks down the tree: the pairs that land on one leaf take one walk; any
// order is correct, only slower. added (null: not wanted) receives for each
// pair handled 1 when it was added, 0 when it was there already; *done
// (null: not wanted) the number of pairs handled without failure, and with
// them the pair that failed when the tree took it all the same (a block that
// could not be written back keeps the change in memory; added gives it 1).
int btree_insert_sorted(BTreeContext* ctx, const void* const* keys, const void* const* rowids, int count,
                        uint8_t* added, int* done);

// Deletes count pairs (keys[i], rowids[i]), in the order and with the shared
// walks of btree_insert_sorted. A pair that is not in the tree (the key
// absent, 50103; another row id, 50110; the row id not among the key's,
// 50108) is passed over and counted in *absent (null: not wanted); any other
// failure stops the call (-1 with its code).
int btree_delete_sorted(BTreeContext* ctx, const void* const* keys, const void* const* rowids, int count,
                        int* absent);

// Gives pairs new row ids where they stand: pair i's row id olds[i] becomes
// news[i]. The pairs come in key order, the pairs of one key one after the
// other with the same key pointer, their old and new row ids ascending and
// of one main part (the row id without its secondary part). The pairs of a
// key are rewritten together, without moving any other row id, when every
// old one is there and the new ones can take their places in order; else
// that key is left as it was. handled[i] receives 1 for each pair rewritten.
// With news null nothing changes and handled tells which keys hold every old
// row id given for them, and places (when given) receive where each old
// row id of those keys stands. Given with news, the places such a look-up
// recorded are used instead of looking again (each is checked before it is
// written; a key whose place does not hold is looked for): the tree must not
// have changed since. Only trees with N >= 2. 0 / -1 (the pairs handled
// before a failure are marked).
struct BtPlace
{
    int32_t leaf = 0;    // the leaf block of the key's entry
    int32_t entry = 0;   // the entry's index there
    int32_t block = -1;  // -1: inline slot pos; else the overflow list's place (DupPlace)
    int32_t pos = 0;
};
int btree_rewrite_sorted(BTreeContext* ctx, const void* const* keys, const void* const* olds,
                         const void* const* news, int count, uint8_t* handled, BtPlace* places = nullptr);

// One key's row ids of one main part to be replaced by others of that main
// part, in a different number: olds (ascending, oldCount of them) where a
// look-up by btree_rewrite_sorted found them (places), news ascending.
struct BtRun
{
    const void* key = nullptr;
    const void* const* olds = nullptr;
    int oldCount = 0;
    const void* const* news = nullptr;
    int newCount = 0;
    const BtPlace* places = nullptr;
};
// Replaces each run where its old row ids stand, when they all lie in one
// block of the key's overflow list with room for the change, the key keeps
// more row ids than fit inline, and the tree has not changed since the
// look-up (each place is checked): the ids after them move once. handled[i]
// receives 1 for each run replaced; any other is left as it was. 0 / -1.
int btree_replace_runs(BTreeContext* ctx, const BtRun* runs, int count, uint8_t* handled);

// Deletes every pair whose row id's first `width` bytes equal one of the
// count ids given (width 1 to W).
int btree_delete_ids(BTreeContext* ctx, const void* const* rowids, int count, int width);

// Copies the row id (W bytes) of key to out; 150012 when the key is absent.
// With N >= 2 the first row id of the key is copied.
int btree_lookup(BTreeContext* ctx, const void* key, void* out);

// ---- searches -----------------------------------------------------------

struct BTreeSearchState;

// A new search state over the tree (1 no memory, 50101 no context).
BTreeSearchState* btree_search_new(BTreeContext* ctx);
void btree_search_free(BTreeSearchState* st);

// Positions the state for a search of a type (BTreeSearchType) with its
// operands (op2 only for BTS_BETWEEN; none for BTS_ALL). After the start, a
// forward move reaches the first key of the range and a backward move leaves
// the range at once. 50106 prefix search on a key that is not a single
// varchar field, 50107 unknown type.
int btree_search_start(BTreeSearchState* st, int type, const void* op1, const void* op2);

// Moves to the next key in the current direction: 1 on a key, 0 at the end of
// the range (the state is then repositioned at that end), -1 on failure
// (50116 never started).
int btree_next_key(BTreeSearchState* st);

// The next row id of the current key in the current direction: 1 with *rowid
// pointing at W bytes (valid until the state moves) and *width = W; 0 when the
// key has no further row id (or the state is not on a key).
int btree_fetch_rowid(BTreeSearchState* st, const void** rowid, int* width);

// One step of a walk: the current key's next row id in the current
// direction, else the first row id of the next key of the range, as
// btree_fetch_rowid and btree_next_key would give them one after the other
// (a key the walk is not on counts as one without further row ids). 1 on a
// row (*rowid valid until the state moves), 0 at the end of the range (the
// state is then repositioned at that end), -1 on failure.
int btree_next_row(BTreeSearchState* st, const void** rowid, int* width);

// 2: before the first key of the range; 3: after the last.
int btree_reposition(BTreeSearchState* st, int where);
// 0 forward, 1 backward.
int btree_set_direction(BTreeSearchState* st, int direction);

// Copies the current key (VAR: its bytes with the terminator; FIX: K bytes),
// cut to size, to buffer; returns the bytes copied. 150012 when not on a key.
int btree_get_key(BTreeSearchState* st, void* buffer, int size);

// Number of row ids of the current key (0 when not on a key).
int btree_current_count(const BTreeSearchState* st);

// Lets the walks of the state step over the entries of a leaf in a private
// copy of the leaf, taken under the block-store lock, instead of reading the
// cached block under that lock at each step. The copy serves while the
// tree's layoutGeneration and kindWrites stay as they were when it was
// taken (a walk without memory for the copy reads the cached block). Only
// for a tree every change of which bumps kindWrites (the B-tree and
// metadata index kinds count theirs).
int btree_search_read_ahead(BTreeSearchState* st);

// Copies n bytes of a key or of row ids; the usual 4 and 8 (numbers, row
// ids) as copies of fixed size, which compile to single moves.
inline void bt_copy_small(void* to, const void* from, int n)
{
    if (n == 4)
        std::memcpy(to, from, 4);
    else if (n == 8)
        std::memcpy(to, from, 8);
    else
        std::memcpy(to, from, static_cast<size_t>(n));
}

// What a walk's hot path reads of a search state in place: the current key,
// keyLen bytes at key, while onEntry. Part of every search state
// (btree_key_view gives it), valid while the state lives, changed by its
// moves.
struct BTreeKeyView
{
    uint8_t* key = nullptr;
    int keyLen = 0;
    bool onEntry = false;
};
const BTreeKeyView* btree_key_view(const BTreeSearchState* st);

// Asks a running search to stop (callable from another thread); long
// overflow walks then fail with 150018.
void btree_stop(BTreeSearchState* st);

// ---- dump stream ----------------------------------------------------------
//   uint16 row-id width W
//   per key in ascending order: uint8 1; uint16 key length (VAR: bytes with
//   the terminator; FIX: K); the key; int32 number of row ids; the row ids
//   (W bytes each) in iteration order
//   uint8 0

struct DumpWriter
{
    int (*write)(void* user, const void* data, int size);  // 0 / -1 (code recorded)
    void* user;
};
struct DumpReader
{
    int (*read)(void* user, void* data, int size);  // 0 when all size bytes were read, else -1
    void* user;
};

int btree_export(BTreeContext* ctx, const DumpWriter& out);
// Inserts every pair of the stream. A stream that does not hold together
// (width other than the tree's, a key of a wrong length or without its
// terminator, a count below 1, or above 1 when N < 2, a bad record tag)
// fails with 180004; a short stream with its reader's code.
int btree_import(BTreeContext* ctx, const DumpReader& in);

// The same through a file driver (index from driver_find) and an open
// descriptor: export appends at the end of the file; import reads from
// offset start on.
int btree_export_file(BTreeContext* ctx, int driver, int fd);
int btree_import_file(BTreeContext* ctx, int driver, int fd, long start);
} // namespace qdx
