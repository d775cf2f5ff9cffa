// Row-id lists: making, growing, sorted insertion, removal, the sorts and
// the intersections used by cursors and the full-text kind.
#include "rowlist.h"
#include "typed.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "error.h"
#include "qsort.h"

namespace qdx
{
namespace
{
// Holds fixed-width row ids, with optional payloads of their own width, in two parallel arrays
// that share one count and one capacity. Adding passes the filter, makes room, then appends or, on
// a list flagged as sorted, inserts in place. The sorted flag steers later calls: it selects
// binary search for removal and lets a sort return at once, so code that reorders items must keep
// it truthful. The intersections are merges that move forward only and therefore need ordered
// input; one sorts its inputs itself, the others rely on the caller. Failures record a code and
// return -1 or nullptr.
constexpr int kOutOfMemory = 1;
constexpr int kReadOnly = 180011;
constexpr int kNotInList = 150011;
constexpr int kBadWidth = 180007;
constexpr int kWidthsDiffer = 180105;
constexpr int kMaxItemBytes = 16; // widest row id plus widest payload

bool valid_item_size(int n) { return n == 1 || n == 2 || n == 4 || n == 8; }
// A payload width of 0 means the list has no payloads; a row id must have a width.
bool valid_payload_size(int n) { return n == 0 || valid_item_size(n); }

// The widths are widened to size_t here so that products with an index or a count are not computed
// in int.
size_t item_bytes(const RowList* list) { return static_cast<size_t>(list->itemSize); }
size_t payload_bytes(const RowList* list) { return static_cast<size_t>(list->payloadSize); }

uint8_t* item_ptr(RowList* list, int i) { return list->items + static_cast<size_t>(i) * item_bytes(list); }
uint8_t* payload_ptr(RowList* list, int i)
{
    return list->payloads + static_cast<size_t>(i) * payload_bytes(list);
}

// The flag is set by rowlist_make_over alone, since rowlist_make masks it out. Code that writes to
// the items tests it first.
bool read_only(const RowList* list) { return (list->flags & ROWLIST_CALLER_ITEMS) != 0; }

// Order of item i against an item given as row id plus payload: row id
// first, then payload.
int compare_at(const RowList* list, int i, const uint8_t* rowid, const uint8_t* payload)
{
    // With a payload width of 0 the payload argument is not read, so callers may pass nullptr or a
    // pointer just past the row id.
    const int r = rowid_compare(rowlist_item(list, i), rowid, list->itemSize);
    if (r != 0 || list->payloadSize == 0) return r;
    return rowid_compare(rowlist_payload(list, i), payload, list->payloadSize);
}

// Item i of a equals item j of b in row id and payload (same sizes).
bool same_item(const RowList* a, int i, const RowList* b, int j)
{
    if (std::memcmp(rowlist_item(a, i), rowlist_item(b, j), item_bytes(a)) != 0) return false;
    return a->payloadSize == 0 || std::memcmp(rowlist_payload(a, i), rowlist_payload(b, j), payload_bytes(a)) == 0;
}

// Makes room for at least one more item by the grow step. On failure
// records 1 and leaves count, capacity and contents as they were.
bool grow(RowList* list)
{
    if (list->count < list->capacity) return true;
    // The sum is taken in 64 bits because count and capacity are 32-bit: a capacity of 2147483600
    // with a step of 100 gives 2147483700, above INT32_MAX, and is refused instead of wrapping.
    const int64_t wanted = static_cast<int64_t>(list->capacity) + list->growStep;
    if (wanted > INT32_MAX)
    {
        set_error(kOutOfMemory);
        return false;
    }
    const size_t n = static_cast<size_t>(wanted);
    auto* items = static_cast<uint8_t*>(std::realloc(list->items, n * item_bytes(list)));
    if (items == nullptr)
    {
        set_error(kOutOfMemory);
        return false;
    }
    // Stored at once, before the payloads are tried: realloc may have freed the old block, so a
    // failure below must not leave the list pointing at it.
    list->items = items;
    if (list->payloadSize > 0)
    {
        auto* payloads = static_cast<uint8_t*>(std::realloc(list->payloads, n * payload_bytes(list)));
        if (payloads == nullptr)
        {
            // The items block is larger now, but the capacity stays the
            // one both arrays have.
            set_error(kOutOfMemory);
            return false;
        }
        list->payloads = payloads;
    }
    list->capacity = static_cast<int32_t>(wanted);
    return true;
}

// Copies one row id or payload; the usual widths as single moves, since
// lists are filled one item at a time by the million.
inline void copy_value(uint8_t* dst, const uint8_t* src, size_t width)
{
    switch (width)
    {
    case 2: std::memcpy(dst, src, 2); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 8: std::memcpy(dst, src, 8); return;
    default: std::memcpy(dst, src, width); return;
    }
}

// Puts an item at position pos, moving the later ones up. Room is there.
void insert_at(RowList* list, int pos, const uint8_t* rowid, const uint8_t* payload)
{
    // The number of items from pos to the end. It is 0 for an append, and both arrays shift by it,
    // so count may go up only after both are done.
    const size_t later = static_cast<size_t>(list->count - pos);
    if (later > 0) std::memmove(item_ptr(list, pos + 1), item_ptr(list, pos), later * item_bytes(list));
    copy_value(item_ptr(list, pos), rowid, item_bytes(list));
    if (list->payloadSize > 0)
    {
        if (later > 0)
            std::memmove(payload_ptr(list, pos + 1), payload_ptr(list, pos), later * payload_bytes(list));
        copy_value(payload_ptr(list, pos), payload, payload_bytes(list));
    }
    ++list->count;
}

// Appends item i of source (same sizes) without filter or ordering.
bool append_from(RowList* list, const RowList* source, int i)
{
    if (!grow(list)) return false;
    // The payload goes in as nullptr when this list has none, which lets rowlist_intersect take
    // bare row ids from a source that carries payloads.
    insert_at(list, list->count, rowlist_item(source, i), list->payloadSize > 0 ? rowlist_payload(source, i) : nullptr);
    return true;
}

// Where a sorted list holds or would hold the item: the midpoint on an equal
// item, else the position where the search ended.
int search_position(const RowList* list, const uint8_t* rowid, const uint8_t* payload)
{
    // In a list of 10, 20, 30, the search for 25 sees 20 and sets pos to 2, then sees 30 and keeps
    // 2, so 25 goes before 30. An empty list gives 0. Equal row ids may be out of payload order,
    // but the row id decides first, so the result still falls inside or at the edge of their run
    // and row-id order holds.
    int low = 0;
    int high = list->count - 1;
    int pos = 0;
    while (low <= high)
    {
        const int mid = low + (high - low) / 2;
        const int r = compare_at(list, mid, rowid, payload);
        if (r == 0) return mid;
        if (r < 0)
        {
            low = mid + 1;
            pos = low;
        }
        else
        {
            high = mid - 1;
            pos = mid;
        }
    }
    return pos;
}

// First position whose row id is not below rowid (list in row-id order).
int lower_bound_rowid(const RowList* list, const uint8_t* rowid)
{
    // For row ids 3, 5, 5, 9 and a target of 5, high falls to 2 and then 1, low rises to 1, and 1
    // is returned, the first of the run. A target of 10 returns the count, so the caller must
    // check the bound before reading.
    int low = 0;
    int high = list->count;
    while (low < high)
    {
        const int mid = low + (high - low) / 2;
        if (rowid_compare(rowlist_item(list, mid), rowid, list->itemSize) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Position of the first item equal in both row id and payload, or -1. The binary search is used
// only if the list is flagged as sorted; otherwise the items are scanned from the start.
int find_item(const RowList* list, const uint8_t* rowid, const uint8_t* payload)
{
    const size_t iw = item_bytes(list);
    const size_t pw = payload_bytes(list);
    auto matches = [&](int i) {
        return std::memcmp(rowlist_item(list, i), rowid, iw) == 0 &&
               (pw == 0 || std::memcmp(rowlist_payload(list, i), payload, pw) == 0);
    };
    if (list->flags & ROWLIST_SORTED)
    {
        // Binary search on the row id, then the run of equal row ids for the
        // payload: equal row ids need not be in payload order.
        for (int i = lower_bound_rowid(list, rowid); i < list->count; ++i)
        {
            if (std::memcmp(rowlist_item(list, i), rowid, iw) != 0) break;
            if (matches(i)) return i;
        }
        return -1;
    }
    for (int i = 0; i < list->count; ++i)
        if (matches(i)) return i;
    return -1;
}

bool same_sizes(const RowList* a, const RowList* b)
{
    return a->itemSize == b->itemSize && a->payloadSize == b->payloadSize;
}
} // namespace

// The caller owns the result and releases it with rowlist_free. A negative capacity or a step
// below 1 takes the default; a capacity of 0 allocates no arrays, and the first add gets them
// through grow, where realloc of a null pointer acts as malloc.
RowList* rowlist_make(int itemSize, int payloadSize, int capacity, int growStep, uint32_t flags,
                      RowFilterFn filter, void* user, void* extra, const std::atomic<int>* stop)
{
    if (!valid_item_size(itemSize) || !valid_payload_size(payloadSize))
    {
        set_error(kBadWidth);
        return nullptr;
    }
    if (capacity < 0) capacity = ROWLIST_DEFAULT_STEP;
    if (growStep < 1) growStep = ROWLIST_DEFAULT_STEP;

    auto* list = new (std::nothrow) RowList{};
    if (list == nullptr)
    {
        set_error(kOutOfMemory);
        return nullptr;
    }
    list->growStep = growStep;
    list->itemSize = static_cast<int16_t>(itemSize);
    list->payloadSize = static_cast<int16_t>(payloadSize);
    // Only the sorted flag is accepted from the caller. If ROWLIST_CALLER_ITEMS got through,
    // rowlist_free would not release the array allocated below.
    list->flags = flags & ROWLIST_SORTED;
    list->filter = filter;
    list->filterUser = user;
    list->filterExtra = extra;
    list->stop = stop;
    if (capacity > 0)
    {
        list->items = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity) * item_bytes(list)));
        if (payloadSize > 0)
            list->payloads = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity) * payload_bytes(list)));
        if (list->items == nullptr || (payloadSize > 0 && list->payloads == nullptr))
        {
            // Either pointer may be null here, which free accepts.
            std::free(list->items);
            std::free(list->payloads);
            delete list;
            set_error(kOutOfMemory);
            return nullptr;
        }
        list->capacity = capacity;
    }
    return list;
}

// Wraps the caller's array without copying it, so the array must outlive the list and stays the
// caller's to release. Adding, removing, clearing and sorting two or more items are refused with
// kReadOnly.
RowList* rowlist_make_over(int itemSize, void* items, int count)
{
    if (!valid_item_size(itemSize))
    {
        set_error(kBadWidth);
        return nullptr;
    }
    auto* list = new (std::nothrow) RowList{};
    if (list == nullptr)
    {
        set_error(kOutOfMemory);
        return nullptr;
    }
    list->count = count < 0 ? 0 : count;
    list->capacity = list->count;
    list->growStep = ROWLIST_DEFAULT_STEP;
    list->itemSize = static_cast<int16_t>(itemSize);
    list->items = static_cast<uint8_t*>(items);
    list->flags = ROWLIST_CALLER_ITEMS;
    return list;
}

void rowlist_free(RowList* list)
{
    if (list == nullptr) return;
    if (!read_only(list)) std::free(list->items);
    std::free(list->payloads);
    delete list;
}

// Keeps the arrays, the capacity and the flags, so refilling needs no allocation until the old
// capacity is reached.
int rowlist_clear(RowList* list)
{
    if (read_only(list))
    {
        set_error(kReadOnly);
        return -1;
    }
    list->count = 0;
    return 0;
}

// The capacity equals the count, so the first add to the copy has to grow it. Items are copied as
// they are, without running the filter again; the filter's pointers and the stop request are
// shared with the source.
RowList* rowlist_copy(const RowList* list)
{
    // The copy owns its items, so it is never read-only.
    RowList* copy = rowlist_make(list->itemSize, list->payloadSize, list->count, list->growStep,
                                 list->flags & ROWLIST_SORTED, list->filter, list->filterUser,
                                 list->filterExtra, list->stop);
    if (copy == nullptr) return nullptr;
    if (list->count > 0)
    {
        std::memcpy(copy->items, list->items, static_cast<size_t>(list->count) * item_bytes(list));
        if (list->payloadSize > 0)
            std::memcpy(copy->payloads, list->payloads, static_cast<size_t>(list->count) * payload_bytes(list));
    }
    copy->count = list->count;
    return copy;
}

// The item is the row id with its payload directly behind it. A return of 0 does not prove that
// the item was stored, because one the filter turns down also gives 0.
int rowlist_add(RowList* list, const void* item)
{
    if (read_only(list))
    {
        set_error(kReadOnly);
        return -1;
    }
    const auto* rowid = static_cast<const uint8_t*>(item);
    if ((list->flags & ROWLIST_SORTED) == 0 && list->filter == nullptr && list->count < list->capacity)
    {
        // The common case of the searches: an append with room for it.
        copy_value(item_ptr(list, list->count), rowid, item_bytes(list));
        if (list->payloadSize > 0)
            copy_value(payload_ptr(list, list->count), rowid + item_bytes(list), payload_bytes(list));
        ++list->count;
        return 0;
    }
    const uint8_t* payload = rowid + item_bytes(list);
    // The filter runs before grow, so a rejected item neither enlarges the list nor fails for lack
    // of memory.
    if (list->filter != nullptr &&
        list->filter(rowid, list->payloadSize > 0 ? payload : nullptr, list->filterUser, list->filterExtra) == 0)
        return 0;
    if (!grow(list)) return -1;
    const int pos = (list->flags & ROWLIST_SORTED) ? search_position(list, rowid, payload) : list->count;
    insert_at(list, pos, rowid, payload);
    return 0;
}

// Removes one item, the first match, even if duplicates follow. The later ones close the gap in
// their old order, so a sorted list stays sorted.
int rowlist_remove(RowList* list, const void* item)
{
    if (read_only(list))
    {
        set_error(kReadOnly);
        return -1;
    }
    const auto* rowid = static_cast<const uint8_t*>(item);
    const int pos = find_item(list, rowid, rowid + item_bytes(list));
    if (pos < 0)
    {
        set_error(kNotInList);
        return -1;
    }
    // Removing position 1 of 4 items moves 2 of them down. The regions overlap, hence memmove.
    const size_t later = static_cast<size_t>(list->count - pos - 1);
    std::memmove(item_ptr(list, pos), item_ptr(list, pos + 1), later * item_bytes(list));
    if (list->payloadSize > 0)
        std::memmove(payload_ptr(list, pos), payload_ptr(list, pos + 1), later * payload_bytes(list));
    --list->count;
    return 0;
}

// An index out of range returns -1 without recording a code. The payload pointer may be nullptr if
// it is not wanted.
int rowlist_get(const RowList* list, int i, void* rowid, void* payload)
{
    if (i < 0 || i >= list->count) return -1;
    std::memcpy(rowid, rowlist_item(list, i), item_bytes(list));
    if (payload != nullptr && list->payloadSize > 0) std::memcpy(payload, rowlist_payload(list, i), payload_bytes(list));
    return 0;
}

namespace
{
// A sort that would reorder the caller's array is refused.
int sort_list(RowList* list, ListSortKey key)
{
    // This test comes before the read-only one, so a caller's array of one item passes as already
    // sorted.
    if (list->count < 2) return 0;
    if (read_only(list))
    {
        set_error(kReadOnly);
        return -1;
    }
    return rowlist_quicksort(list, key);
}
} // namespace

int rowlist_sort(RowList* list)
{
    // An empty list returns without gaining the flag, so later adds to it append.
    if (list->count == 0 || (list->flags & ROWLIST_SORTED)) return 0;
    if (sort_list(list, ListSortKey::RowId) < 0) return -1;
    // Set only after a complete sort; a stopped one leaves the items permuted and the flag clear.
    list->flags |= ROWLIST_SORTED;
    return 0;
}

// Sorts even when the flag is set, and leaves it alone: on an unflagged list later adds still
// append.
int rowlist_sort_unflagged(RowList* list) { return sort_list(list, ListSortKey::RowId); }

int rowlist_sort_by_payload(RowList* list)
{
    if (list->payloadSize == 0) return 0;
    const int r = sort_list(list, ListSortKey::Payload);
    // Even a stopped sort has moved items out of row-id order.
    if (list->count > 1 && !read_only(list)) list->flags &= ~ROWLIST_SORTED;
    return r;
}

// This order brings items equal in row id and payload together, as rowlist_dedupe needs, and is
// the one rowlist_intersect_in_place compares by.
int rowlist_sort_by_rowid_payload(RowList* list) { return sort_list(list, ListSortKey::RowIdThenPayload); }

// Both lists must already be in row-id order; this is not checked. The result is a new list of
// distinct row ids without payloads, and an empty intersection returns 0 with *out null.
int rowlist_intersect(const RowList* a, const RowList* b, RowList** out)
{
    *out = nullptr;
    if (a->itemSize != b->itemSize)
    {
        set_error(kWidthsDiffer);
        return -1;
    }
    if (a->count == 0 || b->count == 0) return 0;
    const RowList* small = a->count <= b->count ? a : b;
    const RowList* large = small == a ? b : a;
    const int width = small->itemSize;

    // Each item of the smaller list is appended at most once, so this capacity suffices and
    // append_from never has to reallocate. Row ids arrive in ascending order, which makes the
    // sorted flag true throughout.
    RowList* result = rowlist_make(width, 0, small->count, 0, ROWLIST_SORTED);
    if (result == nullptr) return -1;
    int j = 0;
    for (int i = 0; i < small->count && j < large->count; ++i)
    {
        const uint8_t* x = rowlist_item(small, i);
        if (i > 0 && std::memcmp(x, rowlist_item(small, i - 1), item_bytes(small)) == 0) continue;
        while (j < large->count && rowid_compare(rowlist_item(large, j), x, width) < 0) ++j;
        if (j < large->count && rowid_compare(rowlist_item(large, j), x, width) == 0 &&
            !append_from(result, small, i))
        {
            rowlist_free(result);
            return -1;
        }
    }
    if (result->count == 0)
        rowlist_free(result);
    else
        *out = result;
    return 0;
}

// Keeps the items of first whose row id occurs in second, in payload order. Both inputs are sorted
// in place by row id, so their earlier order is lost, but they remain the caller's.
int rowlist_intersect_ordered(RowList* first, RowList* second, RowList** out)
{
    *out = nullptr;
    if (first->itemSize != second->itemSize)
    {
        set_error(kWidthsDiffer);
        return -1;
    }
    if (first->count == 0 || second->count == 0) return 0;
    if (rowlist_sort_unflagged(first) < 0 || rowlist_sort(second) < 0) return -1;

    const int width = first->itemSize;
    RowList* result = rowlist_make(width, first->payloadSize, first->count, 0, 0, nullptr, nullptr,
                                   nullptr, first->stop);
    if (result == nullptr) return -1;
    // j stays put after a match, so repeated row ids in first all survive: row id 3 with two
    // payloads against a single 3 in second gives two items.
    int j = 0;
    for (int i = 0; i < first->count && j < second->count; ++i)
    {
        const uint8_t* x = rowlist_item(first, i);
        while (j < second->count && rowid_compare(rowlist_item(second, j), x, width) < 0) ++j;
        if (j < second->count && rowid_compare(rowlist_item(second, j), x, width) == 0 &&
            !append_from(result, first, i))
        {
            rowlist_free(result);
            return -1;
        }
    }
    if (result->count == 0)
    {
        rowlist_free(result);
        return 0;
    }
    if (rowlist_sort_by_payload(result) < 0)
    {
        rowlist_free(result);
        return -1;
    }
    *out = result;
    return 0;
}

// On success both inputs are used up: one is freed and the other returned, or both freed if
// nothing matches. On failure neither is freed. Both must be ordered by row id, then payload.
int rowlist_intersect_in_place(RowList* a, RowList* b, RowList** out)
{
    *out = nullptr;
    if (!same_sizes(a, b))
    {
        set_error(kWidthsDiffer);
        return -1;
    }
    if (a == b)
    {
        // A list intersected with itself keeps everything.
        if (a->count == 0)
            rowlist_free(a);
        else
            *out = a;
        return 0;
    }
    RowList* small = a->count <= b->count ? a : b;
    RowList* large = small == a ? b : a;
    // The survivors are written over the smaller list, so it must own its items. An empty one is
    // let through, as nothing will be written.
    if (read_only(small) && small->count > 0)
    {
        set_error(kReadOnly);
        return -1;
    }
    // kept never passes i, so no unread item is overwritten. With 2, 5, 9 against 1, 2, 9, 10, the
    // 2 stays, 5 is skipped, and 9 moves from position 2 to position 1, leaving kept at 2. Both
    // indexes advance on a match, so duplicates pair off one to one.
    int kept = 0;
    int i = 0;
    int j = 0;
    while (i < small->count && j < large->count)
    {
        const int r = compare_at(small, i, rowlist_item(large, j),
                                 large->payloadSize > 0 ? rowlist_payload(large, j) : nullptr);
        if (r < 0)
            ++i;
        else if (r > 0)
            ++j;
        else
        {
            if (kept != i)
            {
                std::memcpy(item_ptr(small, kept), rowlist_item(small, i), item_bytes(small));
                if (small->payloadSize > 0)
                    std::memcpy(payload_ptr(small, kept), rowlist_payload(small, i), payload_bytes(small));
            }
            ++kept;
            ++i;
            ++j;
        }
    }
    rowlist_free(large);
    if (kept == 0)
    {
        rowlist_free(small);
        return 0;
    }
    small->count = kept;
    *out = small;
    return 0;
}

// Only neighbours are compared, so 7, 7, 9, 7 becomes 7, 9, 7 unless the source is ordered. The
// target is emptied before the source is read, so they must be two different lists.
int rowlist_dedupe(const RowList* source, RowList* target)
{
    if (!same_sizes(source, target))
    {
        set_error(kWidthsDiffer);
        return -1;
    }
    if (rowlist_clear(target) < 0) return -1;
    uint8_t item[kMaxItemBytes];
    for (int i = 0; i < source->count; ++i)
    {
        if (i > 0 && same_item(source, i, source, i - 1)) continue;
        // The row id and payload sit in separate arrays and are joined here into the layout
        // rowlist_add expects.
        std::memcpy(item, rowlist_item(source, i), item_bytes(source));
        if (source->payloadSize > 0)
            std::memcpy(item + item_bytes(source), rowlist_payload(source, i), payload_bytes(source));
        // The target's own filter and sorted flag apply, so it may end up with fewer items or
        // another order. A failure leaves it partly filled.
        if (rowlist_add(target, item) < 0) return -1;
    }
    return 0;
}
} // namespace qdx
