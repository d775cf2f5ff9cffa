// Search conditions and cursors. A condition over an index or a row-id list
// becomes a QdxCursor, which is executed once, moved and read, and closed.
//
// Cursor kinds:
//   0 list:         walks a row-id list (a caller's, or a result it owns);
//   1 index search: one search state of an index kind over a prepared
//                   condition;
//   2 any-of:       one equality search per value, merged in row-id order;
//   3 intersection: two cursors, combined at execute into a list (row-id
//                   order, or the order of one side) or merged at each move
//                   when both sides already deliver ascending row ids; in
//                   row-id order a full-text search side runs only among the
//                   rows of the other side (a list, or the other full-text
//                   search, run first).
// An intersection or an any-of may change its inner shape during execute
// (sides replaced by list cursors, the whole cursor becoming a list cursor);
// its handle stays the same.
//
// Threads: qdx_int_cur may come from another thread while an execute runs;
// it sets the stop request of the cursor and of everything inside it, and
// waits until the run has finished. Every change of a cursor's inner shape
// and the propagation of a stop request happen under one process-wide lock,
// so that the interrupting thread never reaches a part that is being freed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "btree.h"
#include "dispatch.h"
#include "handles.h"
#include "qdx.h"
#include "rowlist.h"

namespace qdx
{
struct BTreeSearchState;

enum CursorKind
{
    CURSOR_LIST = 0,
    CURSOR_SEARCH = 1,
    CURSOR_ANY_OF = 2,
    CURSOR_AND = 3
};

// A condition with a private copy of its operands: strings converted by the
// index's convert function (when it has one) and copied with the workspace
// character set, fixed-size values copied into zeroed key-sized slots.
struct Condition
{
    QdxIndex* index = nullptr;
    int op = 0;
    int count = 0;                    // operands
    const void** operands = nullptr;  // count entries and a null one, into data
    int* sizes = nullptr;             // bytes of each operand's copy
    uint8_t* data = nullptr;
};

// The search mode of slot 13 for a condition code, -1 for a code no index
// search serves (102, 108, 109 and anything outside 100 to 111).
int condition_search_mode(int op);

// ---- making cursors ---------------------------------------------------------

// Makes a cursor from a condition: the list kind takes a row-id list or a
// result set with code 100, the index-search kind an index with codes 100 to
// 111 except 102, 108 and 109, the any-of kind an index with code 108.
// fields: full-text field numbers ended by a negative value, or null.
// operandSize: bytes of each fixed-size operand when not the index's key
// size (0: the key size). Null when no kind accepts (102 and 109 record
// nothing further) or after recording the failure's code.
QdxCursor* cursor_make(void* source, int op, const void* const* operands, const short* fields,
                       int operandSize = 0);

// The intersection of two cursors, which it then owns. 180011 when either
// side delivers metadata records or when one side is the other or an
// intersection holding it, 180105 when the row-id widths differ; a mode
// outside 1 to 3 becomes 1.
QdxCursor* cursor_and(QdxCursor* a, QdxCursor* b, int mode);

// ---- using cursors ----------------------------------------------------------

// Runs the cursor once under the shared workspace lock: 0, or -1 with 150018
// (stopped), 140401 (workspace busy) or the search's code. A cursor already
// executed returns 0 at once.
int cursor_execute(QdxCursor* cur);
// Sets the stop request of the cursor and everything inside it, then waits
// until a run in progress has finished. 0.
int cursor_interrupt(QdxCursor* cur);
// Frees the cursor and everything it owns; a caller's row-id list stays.
void cursor_close(QdxCursor* cur);
// 0 next, 1 previous: 1 on a row, 0 past the end; 2 before the first, 3
// after the last: 0. -1 with 150018 once stopped.
int cursor_move(QdxCursor* cur, int dir);
// Copies the current key of an index-search cursor (180011 for other kinds,
// 180012 for a buffer smaller than a fixed-size key).
int cursor_get_key(QdxCursor* cur, void* buffer, int size);
// The current row: its row id (or metadata record) and width, valid until the
// cursor moves or closes (over a caller's list: or the list changes; the row
// is the item at the cursor's place in the list as it is at the call).
// 150012 when the cursor is not on a row.
int cursor_get_data(QdxCursor* cur, const void** rowid, int* width);
// The number of rows, counted on an independent copy; the cursor stays
// where it is.
int cursor_count(QdxCursor* cur);
} // namespace qdx

// A search condition and its cursor in one.
struct QdxCursor
{
    int kind = qdx::CURSOR_LIST;
    int rowidWidth = 0;
    QdxWorkspace* workspace = nullptr;
    // The current row (null when none) and its width.
    const void* row = nullptr;
    int rowWidth = 0;
    int lastDirection = 0;             // of the last move: 0 forward, 1 backward
    std::atomic<int> stop{0};          // stop requested
    std::atomic<int> running{0};       // an execute is in progress
    bool started = false;              // execute was called
    bool executed = false;             // execute succeeded

    // kind 0
    qdx::RowList* list = nullptr;
    bool ownsList = false;
    int position = -1;                 // -1 before the first row, count after the last

    // kind 1
    qdx::Condition* condition = nullptr;
    qdx::IndexSearch* search = nullptr;
    const void* bound1 = nullptr;
    const void* bound2 = nullptr;
    short* fields = nullptr;           // ended by -1, or null for all fields
    int mode = 0;
    bool positioned = false;           // on a key whose row ids are being read
    bool recordPending = false;        // metadata: on a key whose record is read only when asked for
    int searchDirection = -1;          // the direction last set on the search state; -1 none since it was started or repositioned
    // After execute, the rows of a full-text search (distinct, ascending,
    // owned by the search state), stepped at position like a list; null for
    // the other kinds.
    const qdx::RowList* direct = nullptr;
    // The search state of a plain B-tree index, which moves and key reads
    // call directly; null for the other index kinds.
    qdx::BTreeSearchState* btree = nullptr;
    // The inner tree's search state of a metadata index, whose keys moves
    // step directly (each key carries one record, read when asked for);
    // null for the other index kinds.
    qdx::BTreeSearchState* metaTree = nullptr;
    // The key of the state of btree or metaTree, read in place (null: neither).
    const qdx::BTreeKeyView* keyView = nullptr;
    int keyBytes = 0;                  // a fixed-size key's bytes; 0 for strings
    bool metadataRecords = false;      // the index is a metadata index: rows are its records

    // kind 2
    QdxCursor** subs = nullptr;
    int subCount = 0;
    int current = -1;                  // the sub-cursor of the current row, -1 none
    uint8_t* subHas = nullptr;         // per sub-cursor: on a row in the direction of travel
    uint8_t* subEnded = nullptr;       // per sub-cursor: past its end in that direction
    int anyDirection = 0;
    bool sequential = false;           // metadata records: sub-cursors one after another
    int sequence = -1;                 // sequential: the sub-cursor being read

    // kind 3
    QdxCursor* left = nullptr;
    QdxCursor* right = nullptr;
    int order = 1;                     // 1 row-id order, 2 the left's, 3 the right's
    bool merging = false;
    int mergeEnded = 1;                // -1 none; 0 past the end forward; 1 before the first
};

namespace qdx
{
// The current row when nothing is left to check or read for it (the cursor
// is on a row, no stop was requested, no metadata record is pending, the row
// is not in a caller's list, which may have changed since the move): true
// with the row filled in, false when cursor_get_data must decide.
inline bool cursor_row_ready(const QdxCursor* c, const void** rowid, int* width)
{
    if (c->row == nullptr || c->recordPending || (c->list != nullptr && !c->ownsList)
        || c->stop.load(std::memory_order_relaxed) != 0)
        return false;
    *rowid = c->row;
    *width = c->rowWidth;
    return true;
}

// Stands for the record of a metadata key that has not been read yet.
inline constexpr unsigned char kPendingRecord = 0;

// A move of an executed walk over the keys of a metadata index in the
// direction already set on its inner state, with no stop requested, as
// cursor_move steps it: whether or not the current key's record was read,
// the walk goes on to the next key, whose record stays unread until the row
// is asked for. True with *result its result; false when cursor_move must
// take the move.
inline bool cursor_key_step(QdxCursor* c, int dir, int* result)
{
    if (c->searchDirection != dir || !c->executed || c->kind != CURSOR_SEARCH || c->direct != nullptr
        || c->stop.load(std::memory_order_relaxed) != 0)
        return false;
    c->lastDirection = dir;
    c->recordPending = false;
    const int k = btree_next_key(c->metaTree);
    if (k == 1)
    {
        c->positioned = true;
        c->recordPending = true;
        c->row = &kPendingRecord;
        c->rowWidth = 0;
    }
    else
    {
        c->positioned = false;
        c->row = nullptr;
    }
    *result = k;
    return true;
}

// A move of an executed walk over a plain B-tree in the direction already
// set on its state (dir 0 or 1), with no stop requested: the tree's next
// row, as cursor_move steps it. True with *result its result; false when
// cursor_move must take the move.
inline bool cursor_walk_step(QdxCursor* c, int dir, int* result)
{
    // Only a step takes this road: an unknown direction (which a walk's
    // direction of -1, none set yet, would match) is refused by cursor_move.
    if (dir != 0 && dir != 1) return false;
    BTreeSearchState* st = c->btree;
    if (st == nullptr)
    {
        if (c->metaTree == nullptr) return false;
        return cursor_key_step(c, dir, result);
    }
    if (c->searchDirection != dir || !c->executed || c->kind != CURSOR_SEARCH || c->direct != nullptr
        || c->stop.load(std::memory_order_relaxed) != 0)
        return false;
    c->lastDirection = dir;
    const void* id = nullptr;
    int width = 0;
    const int r = btree_next_row(st, &id, &width);
    if (r == 1)
    {
        c->positioned = true;
        c->row = id;
        c->rowWidth = width;
    }
    else
    {
        c->positioned = false;
        c->row = nullptr;
    }
    *result = r;
    return true;
}

// The current key of a B-tree or metadata walk copied when nothing is left to
// check for it (a walk over such an index, no stop requested, a buffer that
// holds a fixed-size key, the walk on a key): true with the key copied, false
// when cursor_get_key must decide (and record what fails).
inline bool cursor_key_ready(QdxCursor* c, void* buffer, int size)
{
    const BTreeKeyView* v = c->keyView;
    if (v == nullptr || !v->onEntry || c->kind != CURSOR_SEARCH || size < c->keyBytes
        || c->stop.load(std::memory_order_relaxed) != 0)
        return false;
    bt_copy_small(buffer, v->key, std::max(0, std::min(size, v->keyLen)));
    return true;
}
} // namespace qdx
