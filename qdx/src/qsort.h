// The library's quicksort (Bentley and McIlroy's engineered quicksort):
// insertion sort below 7 elements, the middle element as pivot at 7, the
// median of three for 8 to 40, the pseudo-median of nine above 40, and a
// three-way partition that gathers the elements equal to the pivot at both
// ends and swaps them into the middle. The smaller side is sorted by
// recursion and the larger by iteration, so the stack stays shallow.
#pragma once

#include <atomic>
#include <cstddef>

namespace qdx
{
struct RowList;

// Comparator of the general quicksort: <0, 0, >0; user is passed through.
using QuickCompareFn = int (*)(const void* a, const void* b, void* user);

// Sorts count elements of size bytes at base. Elements are swapped as 32-bit
// words when base and size are multiples of 4, else byte by byte. When stop
// is given and becomes non-zero, the sort ends before its next partitioning
// step and returns -1, leaving the elements permuted but complete; else 0.
int quicksort(void* base, size_t count, size_t size, QuickCompareFn compare, void* user,
              const std::atomic<int>* stop = nullptr);

// What the list sort orders by.
enum class ListSortKey
{
    RowId,
    Payload,
    RowIdThenPayload
};

// Sorts a row-id list in place, moving each payload with its row id. Checks
// the list's stop request before each partitioning step: -1 when it is set
// (items permuted but complete), else 0. Flags are not touched.
int rowlist_quicksort(RowList* list, ListSortKey key);
} // namespace qdx
