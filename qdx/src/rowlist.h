// Row-id lists: growable arrays of fixed-width row ids, each with an
// optional payload of fixed width kept in a parallel array. Searches collect
// their rows in them, sort them, intersect them and walk them.
//
// An item as passed to add and remove is the row id immediately followed by
// its payload bytes (payloadSize of them).
#pragma once

#include <atomic>
#include <cstdint>

namespace qdx
{
// Consulted by add: 0 means the item is left out (the add still succeeds).
using RowFilterFn = int (*)(const void* rowid, const void* payload, void* user, void* extra);

enum : uint32_t
{
    ROWLIST_SORTED = 1u,       // items are kept in row-id order
    ROWLIST_CALLER_ITEMS = 2u  // items are the caller's array: read-only, never freed
};

constexpr int ROWLIST_DEFAULT_STEP = 4096;

struct RowList
{
    int32_t count;          // items in use
    int32_t capacity;       // items allocated
    int32_t growStep;       // items added to the capacity when it is full
    int16_t itemSize;       // row-id width: 1, 2, 4 or 8
    int16_t payloadSize;    // 0 (none), 1, 2, 4 or 8
    uint8_t* items;         // count x itemSize bytes
    uint8_t* payloads;      // count x payloadSize bytes, null when payloadSize is 0
    uint32_t flags;         // ROWLIST_*
    RowFilterFn filter;     // optional
    void* filterUser;
    void* filterExtra;
    const std::atomic<int>* stop; // optional stop request: non-zero ends a sort with -1
};

// Row-id order of this module: unsigned comparison by width; widths 1, 2 and
// 4 compare the whole value, width 8 the second 32-bit word first and then
// the first. Gives <0, 0, >0.


// A list without items. capacity < 0 means 4096, growStep < 1 means 4096.
// Records 1 and returns null when memory runs out.
RowList* rowlist_make(int itemSize, int payloadSize, int capacity, int growStep, uint32_t flags,
                      RowFilterFn filter = nullptr, void* user = nullptr, void* extra = nullptr,
                      const std::atomic<int>* stop = nullptr);

// A read-only list over the caller's array of count row ids, which stays the
// caller's. Records 1 and returns null when memory runs out.
RowList* rowlist_make_over(int itemSize, void* items, int count);

// Frees the list, its payloads and its items unless they are the caller's.
// Null is ignored.
void rowlist_free(RowList* list);

// Empties the list. A read-only list refuses with 180011 (-1).
int rowlist_clear(RowList* list);

// A new list with the same sizes, flags (except that the copy owns its
// items) and contents. Records 1 and returns null when memory runs out.
RowList* rowlist_copy(const RowList* list);

// Adds one item (row id followed by its payload). A sorted list inserts it in
// row-id (then payload) order, before an equal item; an unsorted one appends.
// 0 on success, also when the filter leaves the item out; -1 with 180011 for
// a read-only list, with 1 when memory runs out (the list stays as it was).
int rowlist_add(RowList* list, const void* item);

// Removes one item equal in row id and payload. -1 with 180011 for a
// read-only list, with 150011 when the item is not in the list.
int rowlist_remove(RowList* list, const void* item);

// Copies item i out: its row id to rowid and, when payload is not null, its
// payload. -1 when i is outside the list.
int rowlist_get(const RowList* list, int i, void* rowid, void* payload);

inline const uint8_t* rowlist_item(const RowList* list, int i)
{
    return list->items + static_cast<size_t>(i) * static_cast<size_t>(list->itemSize);
}
inline const uint8_t* rowlist_payload(const RowList* list, int i)
{
    return list->payloads + static_cast<size_t>(i) * static_cast<size_t>(list->payloadSize);
}

// The four sorts. Each returns 0, or -1 when the list's stop request ended it
// (the items are then permuted but complete), or -1 with 180011 for a
// read-only list that would have to change.
// By row id, setting the sorted flag; nothing to do for an empty list or one
// already sorted.
int rowlist_sort(RowList* list);
// By row id, leaving the flags alone.
int rowlist_sort_unflagged(RowList* list);
// By payload; the list is no longer in row-id order, so the sorted flag is
// cleared.
int rowlist_sort_by_payload(RowList* list);
// By row id, then payload among equal row ids; flags left alone.
int rowlist_sort_by_rowid_payload(RowList* list);

// The intersections report through *out: a new list, or null when nothing is
// common. They return 0, or -1 on failure (1: out of memory; 180105: the
// row-id widths differ; a sort stopped by the stop request records nothing).

// a and b sorted by row id. Each row id of the smaller list that the larger
// also holds goes into the new list once; the new list is sorted by row id
// and has no payload.
int rowlist_intersect(const RowList* a, const RowList* b, RowList** out);

// first carries each item's position in it as a 4-byte payload. Sorts first
// by row id (flags untouched) and second by row id, then keeps every item of
// first (with its payload) whose row id second holds, in first's original
// order (sorted by payload).
int rowlist_intersect_ordered(RowList* first, RowList* second, RowList** out);

// a and b sorted by row id and payload. The smaller keeps the items (row id
// and payload) that the larger also holds, as many times as both hold them;
// the larger is freed. When nothing is common both are freed and *out is
// null; otherwise *out is the smaller list. On failure (180105 widths or
// payload sizes differ, 180011 the smaller is read-only) both stay as they
// were.
int rowlist_intersect_in_place(RowList* a, RowList* b, RowList** out);

// Clears target and adds the items of source to it, skipping each item
// equal (row id and payload) to the one before it. The two lists have the
// same item and payload sizes (else 180105).
int rowlist_dedupe(const RowList* source, RowList* target);
} // namespace qdx
