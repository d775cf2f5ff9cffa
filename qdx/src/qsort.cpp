// Engineered quicksort over two element stores: a plain array of elements
// with a caller comparator, and a row-id list whose payloads travel with
// their row ids. The algorithm is written once over an "operations" object
// that compares, swaps and block-swaps elements by index.
#include "qsort.h"
#include "typed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "rowlist.h"

namespace qdx
{
namespace
{
constexpr size_t kInsertionBelow = 7; // fewer elements: insertion sort
constexpr size_t kMedianOfNineAbove = 40;

// Exchanges n bytes at p and q (regions do not overlap).
void swap_bytes(uint8_t* p, uint8_t* q, size_t n)
{
    for (size_t i = 0; i < n; ++i) std::swap(p[i], q[i]);
}

// Exchanges n bytes (a multiple of 4) at 4-byte aligned p and q as words.
void swap_words(uint8_t* p, uint8_t* q, size_t n)
{
    for (size_t i = 0; i < n; i += 4)
    {
        uint32_t a, b;
        std::memcpy(&a, p + i, 4);
        std::memcpy(&b, q + i, 4);
        std::memcpy(p + i, &b, 4);
        std::memcpy(q + i, &a, 4);
    }
}

// Exchanges one value of width 1, 2, 4 or 8 (any other width byte by byte).
void swap_value(uint8_t* p, uint8_t* q, int width)
{
    switch (width)
    {
    case 1: std::swap(*p, *q); return;
    case 2: { uint16_t a, b; std::memcpy(&a, p, 2); std::memcpy(&b, q, 2); std::memcpy(p, &b, 2); std::memcpy(q, &a, 2); return; }
    case 4: { uint32_t a, b; std::memcpy(&a, p, 4); std::memcpy(&b, q, 4); std::memcpy(p, &b, 4); std::memcpy(q, &a, 4); return; }
    case 8: { uint64_t a, b; std::memcpy(&a, p, 8); std::memcpy(&b, q, 8); std::memcpy(p, &b, 8); std::memcpy(q, &a, 8); return; }
    default: swap_bytes(p, q, static_cast<size_t>(width)); return;
    }
}

template <typename Ops>
size_t median_of_three(Ops& ops, size_t a, size_t b, size_t c)
{
    return ops.compare(a, b) < 0 ? (ops.compare(b, c) < 0 ? b : (ops.compare(a, c) < 0 ? c : a))
                                 : (ops.compare(b, c) > 0 ? b : (ops.compare(a, c) < 0 ? a : c));
}

// Sorts the n elements from index lo. 0, or -1 when the stop request ended it.
template <typename Ops>
int engineered_sort(Ops& ops, size_t lo, size_t n)
{
    for (;;)
    {
        if (n < kInsertionBelow)
        {
            for (size_t m = lo + 1; m < lo + n; ++m)
                for (size_t l = m; l > lo && ops.compare(l - 1, l) > 0; --l) ops.swap(l, l - 1);
            return 0;
        }
        if (ops.stopped()) return -1;

        // Pivot: middle element; median of three; pseudo-median of nine.
        size_t pm = lo + n / 2;
        if (n > kInsertionBelow)
        {
            size_t pl = lo;
            size_t pn = lo + n - 1;
            if (n > kMedianOfNineAbove)
            {
                const size_t d = n / 8;
                pl = median_of_three(ops, pl, pl + d, pl + 2 * d);
                pm = median_of_three(ops, pm - d, pm, pm + d);
                pn = median_of_three(ops, pn - 2 * d, pn - d, pn);
            }
            pm = median_of_three(ops, pl, pm, pn);
        }
        ops.swap(lo, pm);

        // Three-way partition around the pivot now at lo: equal elements
        // gather at [lo+1, pa) and (pd, end), lesser at [pa, pb), greater at
        // (pc, pd].
        size_t pa = lo + 1;
        size_t pb = pa;
        size_t pc = lo + n - 1;
        size_t pd = pc;
        for (;;)
        {
            int r;
            while (pb <= pc && (r = ops.compare(pb, lo)) <= 0)
            {
                if (r == 0)
                {
                    ops.swap(pa, pb);
                    ++pa;
                }
                ++pb;
            }
            while (pb <= pc && (r = ops.compare(pc, lo)) >= 0)
            {
                if (r == 0)
                {
                    ops.swap(pc, pd);
                    --pd;
                }
                --pc;
            }
            if (pb > pc) break;
            ops.swap(pb, pc);
            ++pb;
            --pc;
        }

        // Move the equal runs from both ends into the middle.
        const size_t end = lo + n;
        size_t r = std::min(pa - lo, pb - pa);
        ops.swap_block(lo, pb - r, r);
        r = std::min(pd - pc, end - pd - 1);
        ops.swap_block(pb, end - r, r);

        const size_t less = pb - pa;
        const size_t greater = pd - pc;
        if (less < greater)
        {
            if (less > 1 && engineered_sort(ops, lo, less) < 0) return -1;
            if (greater <= 1) return 0;
            lo = end - greater;
            n = greater;
        }
        else
        {
            if (greater > 1 && engineered_sort(ops, end - greater, greater) < 0) return -1;
            if (less <= 1) return 0;
            n = less;
        }
    }
}

// Elements of a plain array compared by the caller's function.
struct ArrayOps
{
    uint8_t* base;
    size_t size;
    QuickCompareFn fn;
    void* user;
    const std::atomic<int>* stop;
    bool words;

    uint8_t* at(size_t i) const { return base + i * size; }
    int compare(size_t i, size_t j) const { return fn(at(i), at(j), user); }
    bool stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed) != 0; }
    void swap(size_t i, size_t j) const
    {
        if (i != j) swap_block(i, j, 1);
    }
    void swap_block(size_t i, size_t j, size_t n) const
    {
        if (n == 0) return;
        if (words)
            swap_words(at(i), at(j), n * size);
        else
            swap_bytes(at(i), at(j), n * size);
    }
};

// Items of a row-id list; every swap of row ids also swaps their payloads.
struct ListOps
{
    RowList* list;
    ListSortKey key;

    uint8_t* item(size_t i) const { return list->items + i * static_cast<size_t>(list->itemSize); }
    uint8_t* payload(size_t i) const { return list->payloads + i * static_cast<size_t>(list->payloadSize); }
    bool hasPayload() const { return list->payloadSize > 0 && list->payloads != nullptr; }

    int compare(size_t i, size_t j) const
    {
        if (key == ListSortKey::Payload)
            return hasPayload() ? rowid_compare(payload(i), payload(j), list->payloadSize) : 0;
        const int r = rowid_compare(item(i), item(j), list->itemSize);
        if (r != 0 || key == ListSortKey::RowId || !hasPayload()) return r;
        return rowid_compare(payload(i), payload(j), list->payloadSize);
    }
    bool stopped() const { return list->stop != nullptr && list->stop->load(std::memory_order_relaxed) != 0; }
    void swap(size_t i, size_t j) const
    {
        if (i == j) return;
        swap_value(item(i), item(j), list->itemSize);
        if (hasPayload()) swap_value(payload(i), payload(j), list->payloadSize);
    }
    void swap_block(size_t i, size_t j, size_t n) const
    {
        for (size_t k = 0; k < n; ++k) swap(i + k, j + k);
    }
};
} // namespace

int quicksort(void* base, size_t count, size_t size, QuickCompareFn compare, void* user,
              const std::atomic<int>* stop)
{
    if (base == nullptr || count < 2 || size == 0 || compare == nullptr) return 0;
    const bool words = reinterpret_cast<uintptr_t>(base) % 4 == 0 && size % 4 == 0;
    ArrayOps ops{static_cast<uint8_t*>(base), size, compare, user, stop, words};
    return engineered_sort(ops, 0, count);
}

namespace
{
// Unsigned value of a row id or payload of width 1, 2, 4 or 8 in the order
// of rowid_compare (width 8: the second word is the high one, which is the
// little-endian reading of the eight bytes).
uint64_t ordered_value(const uint8_t* p, int width)
{
    switch (width)
    {
    case 1: return *p;
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
    }
}

void store_value(uint8_t* p, int width, uint64_t v)
{
    switch (width)
    {
    case 1: *p = static_cast<uint8_t>(v); return;
    case 2: { const auto x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); return; }
    case 4: { const auto x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); return; }
    default: std::memcpy(p, &v, 8); return;
    }
}

bool plain_width(int w) { return w == 1 || w == 2 || w == 4 || w == 8; }

// Sorts lists whose whole item (row id, and payload when the order includes
// it) is the sort key as one 64-bit number, so items of equal keys are
// identical and any order among them is the same list. 1 when done, 0 when
// the list does not qualify (or memory is short) and the general sort runs.
int sort_as_numbers(RowList* list, ListSortKey key)
{
    const int w = list->itemSize;
    const bool payload = list->payloadSize > 0 && list->payloads != nullptr;
    const int pw = payload ? list->payloadSize : 0;
    if (!plain_width(w)) return 0;
    if (key == ListSortKey::Payload) return 0;
    if (key == ListSortKey::RowId && payload) return 0;  // equal row ids may carry different payloads
    if (payload && (!plain_width(pw) || w + pw > 8)) return 0;
    const size_t n = static_cast<size_t>(list->count);
    std::unique_ptr<uint64_t[]> keys(new (std::nothrow) uint64_t[n]);
    if (keys == nullptr) return 0;
    const int shift = 8 * pw;
    for (size_t i = 0; i < n; ++i)
    {
        uint64_t v = ordered_value(list->items + i * static_cast<size_t>(w), w);
        if (payload) v = (v << shift) | ordered_value(list->payloads + i * static_cast<size_t>(pw), pw);
        keys[i] = v;
    }
    std::sort(keys.get(), keys.get() + n);
    const uint64_t payloadMask = shift == 0 ? 0 : (shift >= 64 ? ~0ull : ((1ull << shift) - 1));
    for (size_t i = 0; i < n; ++i)
    {
        store_value(list->items + i * static_cast<size_t>(w), w, payload ? keys[i] >> shift : keys[i]);
        if (payload) store_value(list->payloads + i * static_cast<size_t>(pw), pw, keys[i] & payloadMask);
    }
    return 1;
}
} // namespace

int rowlist_quicksort(RowList* list, ListSortKey key)
{
    if (list == nullptr || list->count < 2) return 0;
    // A stop request ends a sort at its first partitioning step, which a
    // list below the insertion-sort size never reaches.
    const ListOps stopCheck{list, key};
    if (static_cast<size_t>(list->count) >= kInsertionBelow && stopCheck.stopped()) return -1;
    if (sort_as_numbers(list, key) == 1) return 0;
    ListOps ops{list, key};
    return engineered_sort(ops, 0, static_cast<size_t>(list->count));
}
} // namespace qdx
