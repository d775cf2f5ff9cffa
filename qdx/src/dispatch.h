// Index dispatch: how the exported index and data functions reach the five
// index kinds. Each kind is one row of 22 functions (KindMethods); an open
// index (QdxIndex) carries its catalogue record, its kind's row and the
// kind's context, and holds its index lock exclusively while it exists.
//
// Kinds: 0 plain B-tree, 1 full-text, 2 key trie, 3 Z-order, 4 metadata.
//
// Locking (workspace.h, wslock.h): creating, dropping, listing and reading a
// definition take the workspace lock exclusively; opening (and so clearing)
// takes it shared for the catalogue look-up only. An index lock is held
// exclusively from open to close.
#pragma once

#include <cstdint>

#include "catalog.h"
#include "handles.h"
#include "qdx.h"
#include "workspace.h"
#include "wslock.h"

namespace qdx
{
constexpr int kKindCount = 5;
enum IndexKind
{
    KIND_BTREE = 0,
    KIND_FULL_TEXT = 1,
    KIND_KEY_TRIE = 2,
    KIND_ZORDER = 3,
    KIND_METADATA = 4
};

// Bytes of the zeroed work buffer every data call hands to its kind (one per
// thread, reused by every call: a kind that writes into it clears it again).
constexpr int kWorkBufferSize = 8192;
// Keys a data call passes on after conversion.
constexpr int kMaxPreparedKeys = 31;

// One row of the kind method table. Contexts and search states belong to the
// kind; the library sees them as opaque pointers. Every int slot returns 0 (1
// where stated) on success and -1 after recording a code.
struct KindMethods
{
    // 0: checks the kind's own definition rules, makes the kind's persistent
    // structures and fills the record's kind fields (root, overflow, ...).
    int (*create)(QdxWorkspace* ws, QdxCatalogRecord* rec);
    // 1: appends the index's contents to an open dump file (driver index from
    // driver_find, descriptor fd).
    int (*exportDump)(void* ctx, int fd, int driver);
    // 2: reads back, from offset start, what export wrote; version points at
    // the dump header's version word.
    int (*importDump)(void* ctx, int fd, int driver, long start, const uint32_t* version);
    // 3: frees every block the index owns (the context is still closed by 6).
    int (*drop)(void* ctx);
    // 4: empties the index, keeping it usable.
    int (*clear)(void* ctx);
    // 5: makes the kind's context from the handle's catalogue record.
    void* (*open)(QdxWorkspace* ws, QdxIndex* idx);
    // 6: frees the context.
    void (*close)(void* ctx);
    // 7: installs (or with nulls removes) the caller's key functions.
    int (*setCompare)(void* ctx, QdxCompareFn compare, QdxConvertFn convert);
    // 8: adds one row; value is the row id, or the metadata record of size bytes.
    int (*insert)(void* ctx, const void* const* keys, const void* value, int size, void* work, int flag);
    // 9: removes one (key, row id) pair; a null row id means every row id of the key.
    int (*remove)(void* ctx, const void* const* keys, const void* rowid, void* work, int flag);
    // 10: removes every entry of the given row ids.
    int (*removeIds)(void* ctx, const void* const* rowids, int count, void* work, int flag);
    // 11: replaces a metadata record.
    int (*updateMetadata)(void* ctx, const void* const* keys, const void* record, int size, void* work,
                          int flag);
    // 12: a new search state, or null.
    void* (*searchNew)(void* ctx);
    // 13: positions the state before the first candidate of the mode (0 equal,
    // 1 prefix, 2 between / inside, 3 all, 4 less, 5 less or equal, 6 greater,
    // 7 greater or equal).
    int (*searchStart)(void* state, int mode, const void* bound1, const void* bound2, const short* fields);
    // 14
    void (*searchFree)(void* state);
    // 15: makes a running search stop at its next check (any thread).
    void (*searchInterrupt)(void* state);
    // 16: 1 on the next candidate key, 0 when there is none.
    int (*nextKey)(void* state);
    // 17: 2 before the first, 3 after the last candidate.
    int (*reposition)(void* state, int where);
    // 18: 1 with the current key's next row id and its width, 0 when none is left.
    int (*nextRowid)(void* state, const void** rowid, int* width);
    // 19: never called by the library.
    int (*unused)(void* state);
    // 20: copies the current key; returns the bytes copied.
    int (*getKey)(void* state, void* buffer, int size, int flag);
    // 21: 0 forward, 1 backward.
    int (*setDirection)(void* state, int direction);
    // 22: carries out what the kind keeps pending (null: the kind keeps
    // nothing); called before the index is closed and before a sync.
    int (*flushPending)(void* ctx) = nullptr;
};

// The row of a kind, or null for a kind outside 0 to 4.
const KindMethods* kind_methods(int kind);

// The internal definition of an API definition whose fields passed the
// argument checks of qdx_cre_idx.
IndexDefinition definition_from_api(const QdxIndexInfo& info);
// The reverse mapping: writes the reported fields of a stored definition
// into out (the type field is left alone where the definition does not tell
// the two B-tree types apart).
void definition_to_api(const IndexDefinition& def, QdxIndexInfo* out);
} // namespace qdx

// An open index. Starts with the head shared with row-id lists, whose kind is
// the index kind and whose definition is the catalogue record's.
struct QdxIndex
{
    qdx::IndexHead head;
    qdx::QdxCatalogRecord rec;           // as read from the catalogue at open
    const qdx::KindMethods* methods = nullptr;
    void* context = nullptr;             // made by slot 5
    qdx::LockNode* lock = nullptr;       // held exclusively while the handle exists
    qdx::OpenIndexLink link;             // in the workspace's list of open indexes
    QdxConvertFn convert = nullptr;      // applied to keys before use, or none
};

namespace qdx
{
// ---- indexes by name ------------------------------------------------------

// Creates an index from an internal definition: name 1 to 31 bytes (150002,
// 150003), fewer than 256 indexes (150001), kind 0 to 4 (150006), exclusive
// workspace lock (140401), name not yet in the catalogue (150004), then the
// kind's slot 0, the catalogue insert and the counters. 0 / -1.
int index_create(QdxWorkspace* ws, const char* name, const IndexDefinition& def);

// Opens an index: shared workspace lock for the look-up (140401), 150011 for
// an unknown name, the index lock taken exclusively with retry (140402), then
// the kind's slot 5. An open index of another name that holds the lock of the
// same number (a damaged catalogue record) fails the open at once with 40501.
// A failed open leaves no handle and holds no lock.
QdxIndex* index_open(QdxWorkspace* ws, const char* name);
// Carries out what the kind keeps pending (slot 22), then releases the index
// lock, leaves the open list, frees the context and the handle. 0 / -1
// (180005 for a null handle; a failure of the pending work is reported with
// its code, and the index is closed all the same).
int index_close(QdxIndex* idx);

// Empties an index by name (open, slot 4, close). 0 / -1.
int index_clear(QdxWorkspace* ws, const char* name);
// Removes an index by name with every block it owns, its lock node and its
// catalogue record. 0 / -1.
int index_drop(QdxWorkspace* ws, const char* name);

// Writes every index name into buffer (when given) as consecutive
// NUL-terminated strings in name order, and their number into *count.
int index_list(QdxWorkspace* ws, char* buffer, int* count);
// Reads the catalogue record of a name (150011 when absent). 0 / -1.
int index_record(QdxWorkspace* ws, const char* name, QdxCatalogRecord* out);

// ---- calls on an open index -------------------------------------------------

// Installs the caller's key functions (slot 7). The convert is kept only on
// kinds 0, 1 and 4 with data type 9 or 10; otherwise the functions are
// removed again and 180011 is recorded.
int index_set_functions(QdxIndex* idx, QdxCompareFn compare, QdxConvertFn convert);

// The data calls: keys are prepared (converted when a convert function is
// set), the slot is called with the thread's 8 KB zeroed work buffer, the
// prepared copies are freed.
int index_insert(QdxIndex* idx, const void* const* keys, const void* value, int size);
int index_delete(QdxIndex* idx, const void* const* keys, const void* rowid);
int index_delete_ids(QdxIndex* idx, const void* const* rowids, int count);
int index_update_metadata(QdxIndex* idx, const void* const* keys, const void* record, int size);

// Keys ready for a kind: the caller's array when the index has no convert
// function, else converted copies owned by this object (at most 31, ended by
// a null entry).
class PreparedKeys
{
public:
    PreparedKeys() = default;
    ~PreparedKeys();
    PreparedKeys(const PreparedKeys&) = delete;
    PreparedKeys& operator=(const PreparedKeys&) = delete;

    // 0, or -1 with 150015 (a missing first key, or a key the convert
    // function refused; copies made so far are freed) or 1 (no memory).
    int prepare(const QdxIndex* idx, const void* const* keys);
    const void* const* keys() const { return keys_; }

private:
    void release();
    const void* const* keys_ = nullptr;
    const void* copies_[kMaxPreparedKeys + 1] = {};
    int copyCount_ = 0;
};

// Language of the index's workspace and its character-set row.
int index_language(const QdxIndex* idx);
const QdxCharsetOps* index_charset(const QdxIndex* idx);

// ---- search states, for the cursors ------------------------------------------

// A kind's search state with the row it belongs to. Every wrapper below
// records 50001 and fails when given no state.
struct IndexSearch
{
    QdxIndex* index = nullptr;
    const KindMethods* methods = nullptr;
    void* state = nullptr;
};

// Slot 12; a failure frees the wrapper and returns null.
IndexSearch* index_search_new(QdxIndex* idx);
int index_search_start(IndexSearch* s, int mode, const void* bound1, const void* bound2, const short* fields);
// Slot 14 and the wrapper; null is ignored.
void index_search_free(IndexSearch* s);
int index_search_interrupt(IndexSearch* s);
int index_search_next_key(IndexSearch* s);
int index_search_reposition(IndexSearch* s, int where);
int index_search_next_rowid(IndexSearch* s, const void** rowid, int* width);
int index_search_get_key(IndexSearch* s, void* buffer, int size, int flag);
int index_search_set_direction(IndexSearch* s, int direction);

// ---- full-text searches: what cursors use beyond the method table ------------

struct RowList;

// The number of values of the rarest gram of a full-text query, a bound on
// the rows its substring search finds (0: a gram is absent); -1 when the
// state is not a full-text search or no such count is at hand (nothing is
// recorded then).
int64_t index_search_estimate(IndexSearch* s, const void* query);
// Starts a full-text substring search (mode 0) that keeps only the rows
// within holds (distinct row ids, ascending, the search's width). 0, or -1
// with the search's code (180011 for a state of another kind).
int index_search_start_within(IndexSearch* s, const void* query, const short* fields, const RowList* within);
// The rows a started full-text search found: distinct row ids, ascending,
// owned by the state and valid until its next start or its free; null for a
// state of another kind.
const RowList* index_search_result(IndexSearch* s);

// The full-text kind's entry points behind the three calls above.
int64_t fulltext_search_estimate(void* state, const void* query);
int fulltext_search_start_within(void* state, const void* query, const short* fields, const RowList* within);
const RowList* fulltext_search_result(void* state);
} // namespace qdx
