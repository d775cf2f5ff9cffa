// Search conditions and cursors: preparing conditions, the four cursor kinds
// (make, execute, interrupt, close, move, get key, duplicate), materialising
// and intersecting, counting and interrupting.
#include "cursor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "btree.h"
#include "charset.h"
#include "error.h"
#include "index_btree.h"
#include "index_meta.h"
#include "typed.h"
#include "workspace.h"

namespace qdx
{
namespace
{
constexpr int kNoMemory = 1;
constexpr int kBadArgument = 50001;
constexpr int kDamagedRecord = 50109;  // a metadata key without its record
constexpr int kNotOnRow = 150012;
constexpr int kMissingKey = 150015;
constexpr int kStopped = 150018;
constexpr int kNullArgument = 180005;
constexpr int kNotSupported = 180011;
constexpr int kKeyBufferSmall = 180012;
constexpr int kWidthsDiffer = 180105;
// Field numbers a full-text condition keeps (a field list holds at most 16).
constexpr int kMaxFields = 64;

int fail(int code)
{
    set_error(code);
    return -1;
}

// Guards every change of a cursor's inner shape against the propagation of a
// stop request from another thread.
std::mutex& shape_lock()
{
    static std::mutex m;
    return m;
}

bool stopped(const QdxCursor* c) { return c->stop.load() != 0; }

// Bytes a caller passes for a fixed-size value: 16-bit values take 2 bytes
// although their key slot has 4.
int value_size(int dataType, int keySize)
{
    return dataType == QDX_DT_I16 || dataType == QDX_DT_UI16 ? 2 : keySize;
}

bool is_string_type(int dataType) { return dataType == QDX_DT_BYTE_VARCHAR || dataType == QDX_DT_CHAR_VARCHAR; }

bool is_metadata(const QdxIndex* idx) { return idx != nullptr && handle_kind(idx) == HANDLE_METADATA; }

// ---- conditions -----------------------------------------------------------------

void condition_free(Condition* c)
{
    if (c == nullptr) return;
    std::free(c->operands);
    std::free(c->sizes);
    std::free(c->data);
    delete c;
}

// A condition over the given operand bytes (count pieces of the given sizes).
Condition* condition_from(QdxIndex* idx, int op, const void* const* pieces, const int* sizes, int count)
{
    auto* c = new (std::nothrow) Condition;
    if (c == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    c->index = idx;
    c->op = op;
    c->count = count;
    c->operands = static_cast<const void**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
    c->sizes = static_cast<int*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(int)));
    // 8-byte alignment of every operand, for the kinds that read them as numbers.
    size_t padded = 0;
    for (int i = 0; i < count; ++i) padded += (static_cast<size_t>(sizes[i]) + 7) & ~size_t{7};
    c->data = static_cast<uint8_t*>(std::calloc(padded + 8, 1));
    if (c->operands == nullptr || c->sizes == nullptr || c->data == nullptr)
    {
        condition_free(c);
        set_error(kNoMemory);
        return nullptr;
    }
    size_t at = 0;
    for (int i = 0; i < count; ++i)
    {
        std::memcpy(c->data + at, pieces[i], static_cast<size_t>(sizes[i]));
        c->operands[i] = c->data + at;
        c->sizes[i] = sizes[i];
        at += (static_cast<size_t>(sizes[i]) + 7) & ~size_t{7};
    }
    c->operands[count] = nullptr;
    return c;
}

Condition* condition_copy(const Condition* c)
{
    return condition_from(c->index, c->op, c->operands, c->sizes, c->count);
}

// The one-operand equality condition of operand i.
Condition* condition_single(const Condition* c, int i)
{
    return condition_from(c->index, QDX_OP_EQ, c->operands + i, c->sizes + i, 1);
}

// Prepares the operands of a condition on an index (see Condition).
Condition* condition_prepare(QdxIndex* idx, int op, const void* const* operands, int operandSize)
{
    int count = 0;
    if (operands != nullptr)
        while (operands[count] != nullptr) ++count;
    const int dataType = index_data_type(idx);
    const bool strings = is_string_type(dataType) && operandSize == 0;
    const QdxCharsetOps* row = index_charset(idx);
    if (strings && row == nullptr && count > 0)
    {
        set_error(kBadArgument);
        return nullptr;
    }

    // Pieces to copy: for strings the converted copies (freed below) or the
    // caller's strings; for fixed sizes zeroed key-sized slots.
    // A condition of a few operands (nearly every one) keeps these lists
    // and its fixed-size slots on the stack.
    constexpr int kLocalOperands = 4;
    constexpr size_t kLocalFixedBytes = 64;
    const void* localPieces[kLocalOperands + 1] = {};
    void* localConverted[kLocalOperands + 1] = {};
    int localSizes[kLocalOperands + 1] = {};
    alignas(8) uint8_t localFixed[kLocalFixedBytes];
    const bool local = count <= kLocalOperands;
    const void** pieces = local ? localPieces
                                : static_cast<const void**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
    void** converted =
        local ? localConverted : static_cast<void**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(void*)));
    int* sizes = local ? localSizes : static_cast<int*>(std::calloc(static_cast<size_t>(count) + 1, sizeof(int)));
    uint8_t* fixed = nullptr;
    int slot = 0;
    auto cleanup = [&]() {
        for (int i = 0; i < count && converted != nullptr; ++i)
            if (converted[i] != nullptr) free_key_copy(converted[i]);
        if (!local)
        {
            std::free(pieces);
            std::free(converted);
            std::free(sizes);
        }
        if (fixed != localFixed) std::free(fixed);
    };
    if (pieces == nullptr || converted == nullptr || sizes == nullptr)
    {
        cleanup();
        set_error(kNoMemory);
        return nullptr;
    }
    if (strings)
    {
        for (int i = 0; i < count; ++i)
        {
            const void* s = operands[i];
            if (idx->convert != nullptr)
            {
                converted[i] = convert_key(idx->convert, row, s);
                if (converted[i] == nullptr)
                {
                    const int code = last_error();
                    cleanup();
                    set_error(code != 0 ? code : kMissingKey);
                    return nullptr;
                }
                s = converted[i];
            }
            pieces[i] = s;
            sizes[i] = row->byte_length(s, 1);
        }
    }
    else if (count > 0)
    {
        slot = operandSize > 0 ? operandSize : key_size(dataType, index_head(idx)->def.varcharLength);
        if (slot <= 0)
        {
            cleanup();
            return nullptr;
        }
        const int given = operandSize > 0 ? operandSize : value_size(dataType, slot);
        const size_t fixedBytes = static_cast<size_t>(count) * static_cast<size_t>(slot);
        if (fixedBytes <= kLocalFixedBytes)
        {
            fixed = localFixed;
            std::memset(fixed, 0, fixedBytes);
        }
        else
            fixed = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(count), static_cast<size_t>(slot)));
        if (fixed == nullptr)
        {
            cleanup();
            set_error(kNoMemory);
            return nullptr;
        }
        for (int i = 0; i < count; ++i)
        {
            uint8_t* p = fixed + static_cast<size_t>(i) * static_cast<size_t>(slot);
            std::memcpy(p, operands[i], static_cast<size_t>(given));
            pieces[i] = p;
            sizes[i] = slot;
        }
    }

    // Between: reversed bounds are swapped, equal bounds make an equality.
    int finalOp = op;
    int finalCount = count;
    if (op == QDX_OP_BETWEEN && count == 2)
    {
        int order = 0;
        if (typed_compare(index_language(idx), dataType, pieces[0], pieces[1], &order) < 0)
        {
            cleanup();
            return nullptr;
        }
        if (order > 0)
        {
            std::swap(pieces[0], pieces[1]);
            std::swap(sizes[0], sizes[1]);
        }
        else if (order == 0)
        {
            finalOp = QDX_OP_EQ;
            finalCount = 1;
        }
    }
    Condition* c = condition_from(idx, finalOp, pieces, sizes, finalCount);
    cleanup();
    return c;
}

// ---- cursor basics ------------------------------------------------------------------

QdxCursor* new_cursor(int kind, int width, QdxWorkspace* ws)
{
    auto* c = new (std::nothrow) QdxCursor;
    if (c == nullptr)
    {
        set_error(kNoMemory);
        return nullptr;
    }
    c->kind = kind;
    c->rowidWidth = width;
    c->workspace = ws;
    return c;
}

// Frees what a cursor's kind holds and leaves it an empty list cursor
// without a list. Called under the shape lock when the cursor lives on.
void release_parts(QdxCursor* c)
{
    if (c->ownsList) rowlist_free(c->list);
    c->list = nullptr;
    c->ownsList = false;
    c->position = -1;
    index_search_free(c->search);
    c->search = nullptr;
    c->btree = nullptr;
    c->metaTree = nullptr;
    c->keyView = nullptr;
    c->keyBytes = 0;
    c->metadataRecords = false;
    condition_free(c->condition);
    c->condition = nullptr;
    std::free(c->fields);
    c->fields = nullptr;
    c->bound1 = c->bound2 = nullptr;
    c->positioned = false;
    c->direct = nullptr;
    for (int i = 0; i < c->subCount; ++i) cursor_close(c->subs[i]);
    std::free(c->subs);
    std::free(c->subHas);
    std::free(c->subEnded);
    c->subs = nullptr;
    c->subHas = c->subEnded = nullptr;
    c->subCount = 0;
    c->current = -1;
    cursor_close(c->left);
    cursor_close(c->right);
    c->left = c->right = nullptr;
    c->merging = false;
    c->row = nullptr;
    c->rowWidth = 0;
}

// Turns a cursor into a list cursor over list (owned or not), in place.
void become_list(QdxCursor* c, RowList* list, bool owned)
{
    std::lock_guard<std::mutex> guard(shape_lock());
    release_parts(c);
    c->kind = CURSOR_LIST;
    c->list = list;
    c->ownsList = owned;
    c->position = -1;
    if (owned && list != nullptr) list->stop = &c->stop;
}

// An empty result set of the cursor's width.
RowList* empty_list(QdxCursor* c)
{
    return rowlist_make(c->rowidWidth > 0 ? c->rowidWidth : 4, 0, 0, 0, ROWLIST_SORTED, nullptr, nullptr,
                        nullptr, &c->stop);
}

// Whether the cursor delivers metadata records rather than row ids.
bool delivers_records(const QdxCursor* c)
{
    if (c->kind == CURSOR_SEARCH) return c->condition != nullptr && is_metadata(c->condition->index);
    if (c->kind == CURSOR_ANY_OF) return c->sequential;
    return false;
}

int move_inner(QdxCursor* c, int dir);
int execute_inner(QdxCursor* c);
QdxCursor* duplicate(const QdxCursor* c);

// ---- kind 0: list -----------------------------------------------------------------

int list_execute(QdxCursor*) { return 0; }

void list_interrupt(QdxCursor*) {}

// Steps position over a list of row ids (null: none).
int step_list(QdxCursor* c, const RowList* list, int dir)
{
    const int n = list != nullptr ? list->count : 0;
    if (c->position > n) c->position = n;  // the caller's list may have shrunk
    switch (dir)
    {
    case 0:
        if (c->position < n) ++c->position;
        break;
    case 1:
        if (c->position >= 0) --c->position;
        break;
    case 2:
        c->position = -1;
        c->row = nullptr;
        return 0;
    default:
        c->position = n;
        c->row = nullptr;
        return 0;
    }
    if (c->position >= 0 && c->position < n)
    {
        c->row = rowlist_item(list, c->position);
        c->rowWidth = list->itemSize;
        return 1;
    }
    c->row = nullptr;
    return 0;
}

int list_move(QdxCursor* c, int dir) { return step_list(c, c->list, dir); }

QdxCursor* list_duplicate(const QdxCursor* c)
{
    QdxCursor* d = new_cursor(CURSOR_LIST, c->rowidWidth, c->workspace);
    if (d == nullptr) return nullptr;
    d->list = c->list != nullptr ? rowlist_copy(c->list) : empty_list(d);
    if (d->list == nullptr)
    {
        delete d;
        return nullptr;
    }
    d->list->stop = &d->stop;
    d->ownsList = true;
    return d;
}

// ---- kind 1: index search -------------------------------------------------------------

// Fills an index-search cursor from its condition: field numbers, mode,
// bounds and a new search state. 0 / -1.
int search_fill(QdxCursor* c, Condition* cond, const short* fields)
{
    c->condition = cond;
    c->mode = condition_search_mode(cond->op);
    c->bound1 = cond->count > 0 ? cond->operands[0] : nullptr;
    c->bound2 = cond->count > 1 ? cond->operands[1] : nullptr;
    if (fields != nullptr)
    {
        int n = 0;
        while (n < kMaxFields && fields[n] >= 0) ++n;
        c->fields = static_cast<short*>(std::calloc(static_cast<size_t>(n) + 1, sizeof(short)));
        if (c->fields == nullptr) return fail(kNoMemory);
        std::memcpy(c->fields, fields, static_cast<size_t>(n) * sizeof(short));
        c->fields[n] = -1;
    }
    c->search = index_search_new(cond->index);
    if (c->search == nullptr) return -1;
    // A search made has its kind's state: moves and key reads call the
    // kind's methods (or the B-tree's walk) without the checking wrappers.
    if (c->search->methods == &btree_index_methods())
        c->btree = static_cast<BTreeSearchState*>(c->search->state);
    c->metadataRecords = is_metadata(cond->index);
    if (c->metadataRecords && c->search->methods == &meta_index_methods())
        c->metaTree = meta_search_inner_state(c->search->state);
    if (c->btree != nullptr || c->metaTree != nullptr)
        c->keyView = btree_key_view(c->btree != nullptr ? c->btree : c->metaTree);
    const int dataType = index_data_type(cond->index);
    if (!is_string_type(dataType))
        c->keyBytes = std::max(0, key_size(dataType, index_head(cond->index)->def.varcharLength));
    return 0;
}

QdxCursor* search_from_condition(Condition* cond, const short* fields)
{
    QdxIndex* idx = cond->index;
    QdxCursor* c = new_cursor(CURSOR_SEARCH, idx->head.head.rowidWidth, idx->head.head.workspace);
    if (c == nullptr)
    {
        condition_free(cond);
        return nullptr;
    }
    if (search_fill(c, cond, fields) < 0)
    {
        cursor_close(c);
        return nullptr;
    }
    return c;
}

// A metadata key carries one record: a move only steps the keys, and the
// record is read when the row is asked for (resolve_row), so that a walk
// over the keys alone reads no record.
bool lazy_records(const QdxCursor* c) { return c->kind == CURSOR_SEARCH && c->metadataRecords; }

// Reads the record of the key the cursor is on when the move left it
// unread. A key without a record is a damaged index.
int resolve_row(QdxCursor* c)
{
    if (!c->recordPending) return 0;
    c->recordPending = false;
    const void* id = nullptr;
    int width = 0;
    const int r = c->search->methods->nextRowid(c->search->state, &id, &width);
    if (r != 1)
    {
        c->row = nullptr;
        c->positioned = false;
        return r < 0 ? -1 : fail(kDamagedRecord);
    }
    c->row = id;
    c->rowWidth = width;
    return 0;
}

int search_execute(QdxCursor* c)
{
    c->positioned = false;
    c->recordPending = false;
    c->row = nullptr;
    c->direct = nullptr;
    c->position = -1;
    c->searchDirection = -1;
    if (index_search_start(c->search, c->mode, c->bound1, c->bound2, c->fields) != 0) return -1;
    // A full-text search holds its rows as a list: moves step it at once
    // instead of asking the state for each key and row.
    c->direct = index_search_result(c->search);
    return 0;
}

void search_interrupt(QdxCursor* c)
{
    if (c->search != nullptr) index_search_interrupt(c->search);
}

// The next row of a plain B-tree walk in the direction set on its state.
inline int btree_step(QdxCursor* c)
{
    const void* id = nullptr;
    int width = 0;
    const int r = btree_next_row(c->btree, &id, &width);
    if (r == 1)
    {
        c->positioned = true;
        c->row = id;
        c->rowWidth = width;
        return 1;
    }
    c->positioned = false;
    c->row = nullptr;
    return r;
}

// A move over a plain B-tree: one call to the tree's walk steps to the next
// row, its key's next row id or the next key's first. A key of a plain
// B-tree always has a row id and no record is read lazily.
int btree_move(QdxCursor* c, int dir)
{
    BTreeSearchState* st = c->btree;
    if (dir >= 2)
    {
        c->positioned = false;
        c->row = nullptr;
        c->searchDirection = -1;
        return btree_reposition(st, dir) < 0 ? -1 : 0;
    }
    if (c->searchDirection != dir)
    {
        if (btree_set_direction(st, dir) < 0) return -1;
        c->searchDirection = dir;
    }
    return btree_step(c);
}

int search_move(QdxCursor* c, int dir)
{
    if (!c->executed)
    {
        // Nothing to see before the search has started.
        c->row = nullptr;
        return 0;
    }
    if (c->direct != nullptr) return step_list(c, c->direct, dir);
    if (c->btree != nullptr) return btree_move(c, dir);
    if (dir >= 2)
    {
        c->positioned = false;
        c->recordPending = false;
        c->row = nullptr;
        c->searchDirection = -1;
        return index_search_reposition(c->search, dir) < 0 ? -1 : 0;
    }
    // Setting the direction the state has already is no change: a walk sets
    // it once, not at every move.
    if (c->searchDirection != dir)
    {
        if (index_search_set_direction(c->search, dir) < 0) return -1;
        c->searchDirection = dir;
    }
    for (;;)
    {
        if (c->positioned && c->recordPending)
        {
            // The key's one record was never read: nothing more on this key.
            c->recordPending = false;
            c->positioned = false;
        }
        if (c->positioned)
        {
            const void* id = nullptr;
            int width = 0;
            const int r = c->search->methods->nextRowid(c->search->state, &id, &width);
            if (r < 0)
            {
                c->row = nullptr;
                return -1;
            }
            if (r == 1)
            {
                c->row = id;
                c->rowWidth = width;
                return 1;
            }
            c->positioned = false;
        }
        if (stopped(c))
        {
            c->row = nullptr;
            return fail(kStopped);
        }
        const int k = c->search->methods->nextKey(c->search->state);
        if (k <= 0)
        {
            c->row = nullptr;
            return k;
        }
        c->positioned = true;
        if (lazy_records(c))
        {
            c->recordPending = true;
            c->row = &kPendingRecord;
            c->rowWidth = 0;
            return 1;
        }
    }
}

int search_get_key(QdxCursor* c, void* buffer, int size)
{
    if (c->keyBytes > 0 && size < c->keyBytes) return fail(kKeyBufferSmall);
    if (c->btree != nullptr) return btree_get_key(c->btree, buffer, size) < 0 ? -1 : 0;
    if (c->metaTree != nullptr) return btree_get_key(c->metaTree, buffer, size) < 0 ? -1 : 0;
    return c->search->methods->getKey(c->search->state, buffer, size, 0) < 0 ? -1 : 0;
}

QdxCursor* search_duplicate(const QdxCursor* c)
{
    Condition* cond = condition_copy(c->condition);
    if (cond == nullptr) return nullptr;
    return search_from_condition(cond, c->fields);
}

// ---- kind 2: any-of --------------------------------------------------------------------

int anyof_alloc(QdxCursor* c, int n)
{
    c->subs = static_cast<QdxCursor**>(std::calloc(static_cast<size_t>(n), sizeof(QdxCursor*)));
    c->subHas = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
    c->subEnded = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n), 1));
    if (c->subs == nullptr || c->subHas == nullptr || c->subEnded == nullptr) return fail(kNoMemory);
    return 0;
}

QdxCursor* anyof_make(QdxIndex* idx, const void* const* operands, int operandSize)
{
    Condition* all = condition_prepare(idx, QDX_OP_ANY, operands, operandSize);
    if (all == nullptr) return nullptr;
    QdxCursor* c = new_cursor(CURSOR_ANY_OF, idx->head.head.rowidWidth, idx->head.head.workspace);
    if (c == nullptr || anyof_alloc(c, all->count) < 0)
    {
        condition_free(all);
        cursor_close(c);
        return nullptr;
    }
    // Metadata keys carry one record each and records have no row-id
    // order: their searches are read one after another.
    c->sequential = is_metadata(idx);
    for (int i = 0; i < all->count; ++i)
    {
        Condition* one = condition_single(all, i);
        QdxCursor* sub = one != nullptr ? search_from_condition(one, nullptr) : nullptr;
        if (sub == nullptr)
        {
            condition_free(all);
            cursor_close(c);
            return nullptr;
        }
        c->subs[c->subCount++] = sub;
    }
    condition_free(all);
    return c;
}

int materialise(QdxCursor* c, bool positions);
void propagate_stop(QdxCursor* c);

int anyof_execute(QdxCursor* c)
{
    for (int i = 0; i < c->subCount; ++i)
    {
        if (stopped(c)) return fail(kStopped);
        QdxCursor* sub = c->subs[i];
        if (execute_inner(sub) < 0) return -1;
        // The row-id-chain store does not keep a key's row ids in order.
        if (!c->sequential && sub->kind == CURSOR_SEARCH
            && index_head(sub->condition->index)->def.overflowStore == 0)
        {
            if (materialise(sub, false) < 0) return -1;
            if (rowlist_sort(sub->list) < 0) return stopped(c) || stopped(sub) ? fail(kStopped) : -1;
        }
    }
    c->current = -1;
    c->sequence = -1;
    c->anyDirection = 0;
    std::memset(c->subHas, 0, static_cast<size_t>(c->subCount));
    std::memset(c->subEnded, 0, static_cast<size_t>(c->subCount));
    return 0;
}

void anyof_interrupt(QdxCursor* c)
{
    for (int i = 0; i < c->subCount; ++i) propagate_stop(c->subs[i]);
}

// Sub-cursors one after another (metadata records).
int anyof_move_sequential(QdxCursor* c, int dir)
{
    const int n = c->subCount;
    if (dir >= 2)
    {
        for (int i = 0; i < n; ++i)
            if (move_inner(c->subs[i], dir) < 0) return -1;
        c->sequence = dir == 2 ? -1 : n;
        c->row = nullptr;
        return 0;
    }
    if (dir == 0 && c->sequence < 0) c->sequence = 0;
    if (dir == 1 && c->sequence >= n) c->sequence = n - 1;
    while (c->sequence >= 0 && c->sequence < n)
    {
        QdxCursor* sub = c->subs[c->sequence];
        const int r = move_inner(sub, dir);
        if (r < 0) return -1;
        if (r == 1)
        {
            if (resolve_row(sub) < 0)
            {
                c->row = nullptr;
                return -1;
            }
            c->row = sub->row;
            c->rowWidth = sub->rowWidth;
            return 1;
        }
        c->sequence += dir == 0 ? 1 : -1;
    }
    c->row = nullptr;
    return 0;
}

// True when row a of sub-cursor ia lies beyond row b of sub-cursor ib in the
// direction (forward: above). Equal rows of two sub-cursors are ordered by
// sub-cursor, so that a row found by several values keeps one place for each
// in both directions.
bool beyond(const void* a, int ia, const void* b, int ib, int width, int dir)
{
    int r = rowid_compare(a, b, width);
    if (r == 0) r = ia < ib ? -1 : (ia > ib ? 1 : 0);
    return dir == 0 ? r > 0 : r < 0;
}

// Steps sub-cursor i once and records whether it is on a row.
int anyof_step(QdxCursor* c, int i, int dir)
{
    const int r = move_inner(c->subs[i], dir);
    if (r < 0) return -1;
    c->subHas[i] = r == 1;
    c->subEnded[i] = r == 0;
    return r;
}

int anyof_move(QdxCursor* c, int dir)
{
    if (!c->executed)
    {
        c->row = nullptr;
        return 0;
    }
    if (c->sequential) return anyof_move_sequential(c, dir);
    const int n = c->subCount;
    const int width = c->rowidWidth;
    if (dir >= 2)
    {
        for (int i = 0; i < n; ++i)
            if (move_inner(c->subs[i], dir) < 0) return -1;
        std::memset(c->subHas, 0, static_cast<size_t>(n));
        std::memset(c->subEnded, 0, static_cast<size_t>(n));
        c->anyDirection = dir == 2 ? 0 : 1;
        c->current = -1;
        c->row = nullptr;
        return 0;
    }
    if (dir != c->anyDirection)
    {
        const int cur = c->current;
        if (cur >= 0)
        {
            // Every other sub-cursor goes to its first row beyond the
            // current one in the new direction; the current one steps on.
            const void* at = c->subs[cur]->row;
            for (int i = 0; i < n; ++i)
            {
                if (i == cur) continue;
                for (;;)
                {
                    if (stopped(c)) return fail(kStopped);
                    const int r = anyof_step(c, i, dir);
                    if (r < 0) return -1;
                    if (r == 0 || beyond(c->subs[i]->row, i, at, cur, width, dir)) break;
                }
            }
            if (anyof_step(c, cur, dir) < 0) return -1;
        }
        else
        {
            std::memset(c->subHas, 0, static_cast<size_t>(n));
            std::memset(c->subEnded, 0, static_cast<size_t>(n));
        }
        c->anyDirection = dir;
    }
    else if (c->current >= 0)
    {
        if (anyof_step(c, c->current, dir) < 0) return -1;
    }
    int best = -1;
    for (int i = 0; i < n; ++i)
    {
        if (!c->subHas[i] && !c->subEnded[i] && anyof_step(c, i, dir) < 0) return -1;
        if (!c->subHas[i]) continue;
        if (best < 0 || beyond(c->subs[best]->row, best, c->subs[i]->row, i, width, dir)) best = i;
    }
    c->current = best;
    if (best < 0)
    {
        c->row = nullptr;
        return 0;
    }
    c->row = c->subs[best]->row;
    c->rowWidth = c->subs[best]->rowWidth;
    return 1;
}

QdxCursor* anyof_duplicate(const QdxCursor* c)
{
    QdxCursor* d = new_cursor(CURSOR_ANY_OF, c->rowidWidth, c->workspace);
    if (d == nullptr || anyof_alloc(d, c->subCount) < 0)
    {
        cursor_close(d);
        return nullptr;
    }
    d->sequential = c->sequential;
    for (int i = 0; i < c->subCount; ++i)
    {
        QdxCursor* sub = duplicate(c->subs[i]);
        if (sub == nullptr)
        {
            cursor_close(d);
            return nullptr;
        }
        d->subs[d->subCount++] = sub;
    }
    return d;
}

// ---- kind 3: intersection -----------------------------------------------------------------

// Takes over a side that is a list cursor with an empty list: this cursor
// becomes a list cursor over the side's list, the other side is closed. A
// caller's list is not taken over: an empty result of this cursor's own
// stands for it, so that rows the caller adds to its list later (which never
// met the other side) do not show in the result. 0 / -1.
int become_side_list(QdxCursor* c, QdxCursor* side)
{
    if (!side->ownsList)
    {
        RowList* empty = empty_list(c);
        if (empty == nullptr) return -1;
        become_list(c, empty, true);
        return 0;
    }
    RowList* list = side->list;
    side->ownsList = false;  // the list now moves to c
    become_list(c, list, true);
    return 0;
}

bool is_empty_list(const QdxCursor* c)
{
    return c->kind == CURSOR_LIST && (c->list == nullptr || c->list->count == 0);
}

// Replaces a list side that does not own its list by an owned copy and
// sorts it by row id, so that a caller's list is never reordered.
int sort_list_side(QdxCursor* side)
{
    const bool sorted = side->list != nullptr && (side->list->flags & ROWLIST_SORTED) != 0;
    if (!side->ownsList && !sorted && materialise(side, false) < 0) return -1;
    if (side->list != nullptr && rowlist_sort(side->list) < 0) return stopped(side) ? fail(kStopped) : -1;
    return 0;
}

// The rows of a side as a list sorted by row id, when it has one without a
// walk: a list cursor's sorted list, an executed full-text search's rows.
const RowList* sorted_rows(const QdxCursor* side)
{
    if (side->kind == CURSOR_LIST)
        return side->list != nullptr && (side->list->flags & ROWLIST_SORTED) != 0 ? side->list : nullptr;
    if (side->kind == CURSOR_SEARCH) return side->direct;
    return nullptr;
}

bool fulltext_text_search(const QdxCursor* side)
{
    return side->kind == CURSOR_SEARCH && !side->started && side->mode == 0 && side->bound1 != nullptr
           && side->condition != nullptr && handle_kind(side->condition->index) == HANDLE_FULL_TEXT;
}

// A full-text substring search joined in row-id order with another such
// search or with a list (a caller's, or a joined result): the search looks
// only among the other side's rows. Of two searches the one whose rarest gram
// has fewer values runs first. 0 done (the cursor is a list), 2 not this
// case, -1 on failure.
int and_fulltext(QdxCursor* c)
{
    QdxCursor* a = c->left;
    QdxCursor* b = c->right;
    const bool searchA = fulltext_text_search(a);
    const bool searchB = fulltext_text_search(b);
    QdxCursor* first = nullptr;
    QdxCursor* second = nullptr;
    const RowList* rows = nullptr;
    if (searchA && searchB)
    {
        const int64_t ea = index_search_estimate(a->search, a->bound1);
        if (ea < 0) return 2;
        const int64_t eb = index_search_estimate(b->search, b->bound1);
        if (eb < 0) return 2;
        first = ea <= eb ? a : b;
        second = first == a ? b : a;
        if (execute_inner(first) < 0) return -1;
        rows = first->direct;
    }
    else if (searchA || searchB)
    {
        first = searchA ? b : a;
        second = searchA ? a : b;
        if (first->kind != CURSOR_LIST) return 2;
        // A caller's list in no order is sorted in a copy of its own.
        if (sort_list_side(first) < 0) return -1;
        rows = first->list;
    }
    if (rows == nullptr) return 2;
    if (stopped(c) || stopped(second)) return fail(kStopped);
    second->started = true;
    second->searchDirection = -1;
    if (index_search_start_within(second->search, second->bound1, second->fields, rows) != 0) return -1;
    const RowList* found = index_search_result(second->search);
    RowList* result = found != nullptr && found->count > 0 ? rowlist_copy(found) : empty_list(c);
    if (result == nullptr) return -1;
    become_list(c, result, true);
    return 0;
}

int and_combine(QdxCursor* c)
{
    QdxCursor* a = c->left;
    QdxCursor* b = c->right;
    if (c->order == 1)
    {
        const int r = and_fulltext(c);
        if (r != 2) return r;
    }
    for (QdxCursor* side : {a, b})
        if ((side->kind == CURSOR_SEARCH || side->kind == CURSOR_ANY_OF) && execute_inner(side) < 0) return -1;
    if (move_inner(a, 2) < 0 || move_inner(b, 2) < 0) return -1;

    if (c->order == 2 || c->order == 3)
    {
        QdxCursor* first = c->order == 2 ? a : b;
        QdxCursor* second = c->order == 2 ? b : a;
        if (materialise(first, true) < 0 || materialise(second, false) < 0) return -1;
        RowList* result = nullptr;
        if (rowlist_intersect_ordered(first->list, second->list, &result) < 0)
            return stopped(c) || stopped(first) || stopped(second) ? fail(kStopped) : -1;
        if (result == nullptr && (result = empty_list(c)) == nullptr) return -1;
        become_list(c, result, true);
        return 0;
    }

    for (QdxCursor* side : {a, b})
    {
        if (stopped(c)) return fail(kStopped);
        if (side->kind == CURSOR_SEARCH && side->direct == nullptr
            && (index_head(side->condition->index)->def.overflowStore == 0 || side->condition->op != QDX_OP_EQ))
        {
            if (materialise(side, false) < 0) return -1;
        }
        if (side->kind == CURSOR_LIST && sort_list_side(side) < 0) return -1;
    }
    const bool listA = a->kind == CURSOR_LIST || sorted_rows(a) != nullptr;
    const bool listB = b->kind == CURSOR_LIST || sorted_rows(b) != nullptr;
    if (listA && listB)
    {
        const RowList* la = a->kind == CURSOR_LIST ? a->list : sorted_rows(a);
        const RowList* lb = b->kind == CURSOR_LIST ? b->list : sorted_rows(b);
        RowList* result = nullptr;
        if (la != nullptr && lb != nullptr && rowlist_intersect(la, lb, &result) < 0) return -1;
        if (result == nullptr && (result = empty_list(c)) == nullptr) return -1;
        become_list(c, result, true);
        return 0;
    }
    // Both deliver ascending row ids: merged at each move.
    if (move_inner(a, 2) < 0 || move_inner(b, 2) < 0) return -1;
    c->merging = true;
    c->mergeEnded = 1;
    c->row = nullptr;
    return 0;
}

int and_execute(QdxCursor* c)
{
    if (c->left->kind == CURSOR_AND && execute_inner(c->left) < 0) return -1;
    if (c->right->kind == CURSOR_AND && execute_inner(c->right) < 0) return -1;
    if (stopped(c)) return fail(kStopped);
    // An empty list on either side decides the result without the other.
    if (is_empty_list(c->left)) return become_side_list(c, c->left);
    if (is_empty_list(c->right)) return become_side_list(c, c->right);
    return and_combine(c);
}

void and_interrupt(QdxCursor* c)
{
    propagate_stop(c->left);
    propagate_stop(c->right);
}

int and_end(QdxCursor* c, int dir, int result)
{
    c->row = nullptr;
    c->mergeEnded = dir;
    return result;
}

int and_move(QdxCursor* c, int dir)
{
    if (!c->executed || !c->merging)
    {
        c->row = nullptr;
        return 0;
    }
    QdxCursor* a = c->left;
    QdxCursor* b = c->right;
    if (dir >= 2)
    {
        if (move_inner(a, dir) < 0 || move_inner(b, dir) < 0) return -1;
        c->row = nullptr;
        c->mergeEnded = dir == 2 ? 1 : 0;
        return 0;
    }
    if (c->mergeEnded == dir)
    {
        c->row = nullptr;
        return 0;
    }
    if (c->mergeEnded == 1 - dir)
    {
        // Ended at the other end: both sides start again from there.
        const int where = dir == 0 ? 2 : 3;
        if (move_inner(a, where) < 0 || move_inner(b, where) < 0) return -1;
    }
    c->mergeEnded = -1;
    int r = move_inner(a, dir);
    if (r <= 0) return and_end(c, dir, r);
    r = move_inner(b, dir);
    if (r <= 0) return and_end(c, dir, r);
    const int width = c->rowidWidth;
    for (;;)
    {
        const int cmp = rowid_compare(a->row, b->row, width);
        if (cmp == 0)
        {
            c->row = a->row;
            c->rowWidth = a->rowWidth;
            return 1;
        }
        if (stopped(c)) return and_end(c, dir, fail(kStopped));
        // Advance the side that is behind in the direction of travel.
        QdxCursor* behind = (dir == 0) == (cmp < 0) ? a : b;
        r = move_inner(behind, dir);
        if (r <= 0) return and_end(c, dir, r);
    }
}

QdxCursor* and_duplicate(const QdxCursor* c)
{
    QdxCursor* d = new_cursor(CURSOR_AND, c->rowidWidth, c->workspace);
    if (d == nullptr) return nullptr;
    d->order = c->order;
    d->left = duplicate(c->left);
    d->right = d->left != nullptr ? duplicate(c->right) : nullptr;
    if (d->right == nullptr)
    {
        cursor_close(d);
        return nullptr;
    }
    return d;
}

// ---- the cursor kinds table ---------------------------------------------------------------

struct CursorOps
{
    int (*execute)(QdxCursor*);
    void (*interrupt)(QdxCursor*);
    int (*move)(QdxCursor*, int);
    QdxCursor* (*duplicate)(const QdxCursor*);
};

const CursorOps kOps[] = {
    {list_execute, list_interrupt, list_move, list_duplicate},
    {search_execute, search_interrupt, search_move, search_duplicate},
    {anyof_execute, anyof_interrupt, anyof_move, anyof_duplicate},
    {and_execute, and_interrupt, and_move, and_duplicate},
};

int execute_inner(QdxCursor* c)
{
    if (stopped(c)) return fail(kStopped);
    if (c->executed) return 0;
    c->started = true;
    const int r = kOps[c->kind].execute(c);
    if (r == 0) c->executed = true;
    return r;
}

int move_inner(QdxCursor* c, int dir)
{
    if (stopped(c)) return fail(kStopped);
    const int r = c->kind == CURSOR_SEARCH ? search_move(c, dir) : kOps[c->kind].move(c, dir);
    if (dir < 2) c->lastDirection = dir;
    return r;
}

// The copy of a part whose stop was requested (a side the caller interrupted
// after the join) is stopped as well: a count then meets the stop as the
// cursor's own run does.
QdxCursor* duplicate(const QdxCursor* c)
{
    QdxCursor* d = kOps[c->kind].duplicate(c);
    if (d != nullptr && stopped(c)) d->stop.store(1);
    return d;
}

// Sets the stop request of a cursor and of everything inside it. The caller
// holds the shape lock.
void propagate_stop(QdxCursor* c)
{
    if (c == nullptr) return;
    c->stop.store(1);
    kOps[c->kind].interrupt(c);
}

// Walks a cursor into a list it then owns (a list cursor owning its list is
// kept as it is unless positions are wanted): each row id, with its
// sequence number 0, 1, 2 ... as a 4-byte payload when positions are wanted.
int materialise(QdxCursor* c, bool positions)
{
    if (c->kind == CURSOR_LIST && !positions)
    {
        if (c->ownsList && c->list != nullptr) return 0;
        RowList* copy = c->list != nullptr ? rowlist_copy(c->list) : empty_list(c);
        if (copy == nullptr) return -1;
        become_list(c, copy, true);
        return 0;
    }
    const int width = c->rowidWidth;
    RowList* list = rowlist_make(width, positions ? 4 : 0, -1, 0, 0, nullptr, nullptr, nullptr, &c->stop);
    if (list == nullptr) return -1;
    uint8_t item[16] = {};
    int32_t sequence = 0;
    int r = move_inner(c, 2);
    while (r == 0)
    {
        if (stopped(c))
        {
            r = fail(kStopped);
            break;
        }
        r = move_inner(c, 0);
        if (r <= 0) break;
        if (resolve_row(c) < 0)
        {
            r = -1;
            break;
        }
        if (c->rowWidth != width)
        {
            r = fail(kWidthsDiffer);
            break;
        }
        std::memcpy(item, c->row, static_cast<size_t>(width));
        if (positions) std::memcpy(item + width, &sequence, 4);
        ++sequence;
        r = rowlist_add(list, item) < 0 ? -1 : 0;
    }
    if (r < 0)
    {
        rowlist_free(list);
        return -1;
    }
    become_list(c, list, true);
    return 0;
}

// Whether tree is the cursor c or holds it as a side of its intersections,
// at any depth.
bool holds(const QdxCursor* tree, const QdxCursor* c)
{
    if (tree == c) return true;
    return tree->kind == CURSOR_AND && (holds(tree->left, c) || holds(tree->right, c));
}

bool accepts_list(const void* source, int op)
{
    const int kind = handle_kind(source);
    return op == QDX_OP_ALL && (kind == HANDLE_ROW_LIST || kind == HANDLE_RESULT_SET);
}
} // namespace

int condition_search_mode(int op)
{
    switch (op)
    {
    case QDX_OP_EQ: return 0;
    case QDX_OP_PREFIX: return 1;
    case QDX_OP_BETWEEN:
    case QDX_OP_RECT: return 2;
    case QDX_OP_ALL: return 3;
    case QDX_OP_LT: return 4;
    case QDX_OP_LE: return 5;
    case QDX_OP_GT: return 6;
    case QDX_OP_GE: return 7;
    default: return -1;
    }
}

QdxCursor* cursor_make(void* source, int op, const void* const* operands, const short* fields, int operandSize)
{
    if (source == nullptr)
    {
        set_error(kNullArgument);
        return nullptr;
    }
    // Kind 0: a row-id list or a result set, every row.
    if (accepts_list(source, op))
    {
        auto* handle = static_cast<QdxRowList*>(source);
        QdxCursor* c = new_cursor(CURSOR_LIST, handle->head.rowidWidth, handle->head.workspace);
        if (c == nullptr) return nullptr;
        c->list = handle->list;
        c->ownsList = handle->head.kind == HANDLE_RESULT_SET;
        if (c->ownsList)
        {
            // A result set handed over is owned from now on; its handle goes.
            handle->list = nullptr;
            delete handle;
            if (c->list != nullptr) c->list->stop = &c->stop;
        }
        return c;
    }
    if (!is_index_kind(handle_kind(source))) return nullptr;
    auto* idx = static_cast<QdxIndex*>(source);
    // Kind 1: one search over the index.
    if (condition_search_mode(op) >= 0)
    {
        Condition* cond = condition_prepare(idx, op, operands, operandSize);
        if (cond == nullptr) return nullptr;
        return search_from_condition(cond, fields);
    }
    // Kind 2: any of several values.
    if (op == QDX_OP_ANY) return anyof_make(idx, operands, operandSize);
    return nullptr;
}

QdxCursor* cursor_and(QdxCursor* a, QdxCursor* b, int mode)
{
    if (holds(a, b) || holds(b, a))
    {
        // One cursor cannot be both sides, nor a side and inside the other
        // side: closing the intersection would free it twice.
        set_error(kNotSupported);
        return nullptr;
    }
    if (delivers_records(a) || delivers_records(b))
    {
        set_error(kNotSupported);
        return nullptr;
    }
    if (a->rowidWidth != b->rowidWidth)
    {
        set_error(kWidthsDiffer);
        return nullptr;
    }
    QdxCursor* c = new_cursor(CURSOR_AND, a->rowidWidth, a->workspace != nullptr ? a->workspace : b->workspace);
    if (c == nullptr) return nullptr;
    c->left = a;
    c->right = b;
    c->order = mode >= 1 && mode <= 3 ? mode : 1;
    // A stop requested on a side before the join holds for the whole.
    if (stopped(a) || stopped(b)) c->stop.store(1);
    return c;
}

int cursor_execute(QdxCursor* cur)
{
    cur->running.store(1);
    cur->started = true;
    if (stopped(cur))
    {
        cur->running.store(0);
        return fail(kStopped);
    }
    if (cur->executed)
    {
        cur->running.store(0);
        return 0;
    }
    QdxWorkspace* ws = cur->workspace;
    if (ws != nullptr && workspace_lock_take(ws, LOCK_SHARED) != 0)
    {
        cur->running.store(0);
        return -1;
    }
    const int r = execute_inner(cur);
    if (ws != nullptr)
    {
        const int code = last_error();
        workspace_lock_release(ws);
        set_error(code);
    }
    cur->running.store(0);
    return r;
}

int cursor_interrupt(QdxCursor* cur)
{
    if (cur->stop.exchange(1) != 0) return 0;
    {
        std::lock_guard<std::mutex> guard(shape_lock());
        kOps[cur->kind].interrupt(cur);
    }
    while (cur->running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

void cursor_close(QdxCursor* cur)
{
    if (cur == nullptr) return;
    release_parts(cur);
    delete cur;
}

int cursor_move(QdxCursor* cur, int dir)
{
    if (dir < 0 || dir > 3) return fail(kNullArgument);
    // An executed search stepped straight: a full-text search's rows as a
    // list, a plain B-tree walk in the direction already set on its state
    // (so dir is 0 or 1) by the tree's step.
    if (cur->kind == CURSOR_SEARCH && cur->executed)
    {
        if (cur->direct != nullptr)
        {
            if (stopped(cur)) return fail(kStopped);
            if (dir < 2) cur->lastDirection = dir;
            return step_list(cur, cur->direct, dir);
        }
        if (cur->btree != nullptr && cur->searchDirection == dir)
        {
            if (stopped(cur)) return fail(kStopped);
            cur->lastDirection = dir;
            return btree_step(cur);
        }
        int r = 0;
        if (cur->metaTree != nullptr && cursor_key_step(cur, dir, &r)) return r;
    }
    return move_inner(cur, dir);
}

int cursor_get_key(QdxCursor* cur, void* buffer, int size)
{
    if (stopped(cur)) return fail(kStopped);
    if (cur->kind != CURSOR_SEARCH) return fail(kNotSupported);
    return search_get_key(cur, buffer, size);
}

int cursor_get_data(QdxCursor* cur, const void** rowid, int* width)
{
    if (stopped(cur)) return fail(kStopped);
    if (cur->row != nullptr && cur->list != nullptr && !cur->ownsList)
    {
        // The caller may have changed its list since the move: an add that
        // grew it moved the items elsewhere, a removal shifted them or took
        // the row away. The row is the item at the cursor's place now.
        const RowList* list = cur->list;
        cur->row = cur->position >= 0 && cur->position < list->count ? rowlist_item(list, cur->position) : nullptr;
    }
    if (cur->row == nullptr) return fail(kNotOnRow);
    if (resolve_row(cur) < 0) return -1;
    *rowid = cur->row;
    *width = cur->rowWidth;
    return 0;
}

int cursor_count(QdxCursor* cur)
{
    if (stopped(cur)) return fail(kStopped);
    QdxCursor* copy = duplicate(cur);
    if (copy == nullptr) return -1;
    int n = -1;
    if (cursor_execute(copy) == 0 && move_inner(copy, 2) == 0)
    {
        n = 0;
        for (;;)
        {
            if (stopped(cur))
            {
                n = fail(kStopped);
                break;
            }
            const int r = move_inner(copy, 0);
            if (r < 0) n = -1;
            if (r <= 0) break;
            ++n;
        }
    }
    cursor_close(copy);
    return n;
}
} // namespace qdx
