// Row-id lists and the library's quicksort: the sorts against the standard
// library's results over many shapes and sizes, the stop request, the three
// intersections and de-duplication against set-based models, and the list
// operations' edge cases and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "typed.h"
#include "handles.h"
#include "qdx.h"
#include "qsort.h"
#include "rowlist.h"

using namespace qdx;

namespace
{
using Pair = std::pair<uint64_t, uint64_t>; // row id, payload

uint64_t widthMask(int width) { return width == 8 ? ~0ull : ((1ull << (8 * width)) - 1); }

// Row ids and payloads are stored in the machine's order; on this platform
// (little-endian) a width-8 row id's numeric value puts its second 32-bit
// word first, which is the row-id order the lists use.
void store(uint8_t* p, uint64_t v, int width) { std::memcpy(p, &v, static_cast<size_t>(width)); }
uint64_t load(const uint8_t* p, int width)
{
    uint64_t v = 0;
    std::memcpy(&v, p, static_cast<size_t>(width));
    return v;
}

struct ListDeleter
{
    void operator()(RowList* l) const { rowlist_free(l); }
};
using ListPtr = std::unique_ptr<RowList, ListDeleter>;

ListPtr makeList(int width, int payloadWidth, uint32_t flags, const std::vector<Pair>& items)
{
    ListPtr list(rowlist_make(width, payloadWidth, 0, 16, flags));
    EXPECT_NE(list, nullptr);
    for (const Pair& p : items)
    {
        uint8_t item[16] = {};
        store(item, p.first, width);
        if (payloadWidth > 0) store(item + width, p.second, payloadWidth);
        EXPECT_EQ(rowlist_add(list.get(), item), 0);
    }
    return list;
}

std::vector<Pair> contents(const RowList* list)
{
    std::vector<Pair> out;
    for (int i = 0; i < list->count; ++i)
    {
        uint64_t payload = list->payloadSize > 0 ? load(rowlist_payload(list, i), list->payloadSize) : 0;
        out.emplace_back(load(rowlist_item(list, i), list->itemSize), payload);
    }
    return out;
}

std::vector<uint64_t> ids(const RowList* list)
{
    std::vector<uint64_t> out;
    for (const Pair& p : contents(list)) out.push_back(p.first);
    return out;
}

std::vector<Pair> sortedPairs(std::vector<Pair> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Input shapes that exercise the pivot choices and the equal-element runs.
enum class Shape { Random, FewValues, AllEqual, Ascending, Descending, OrganPipe };

std::vector<uint64_t> makeIds(Shape shape, size_t n, int width, std::mt19937_64& rng)
{
    std::vector<uint64_t> v(n);
    const uint64_t mask = widthMask(width);
    for (size_t i = 0; i < n; ++i)
    {
        switch (shape)
        {
        case Shape::Random: v[i] = rng() & mask; break;
        case Shape::FewValues: v[i] = (rng() % 4) * (mask / 3); break;
        case Shape::AllEqual: v[i] = mask / 2; break;
        case Shape::Ascending: v[i] = i & mask; break;
        case Shape::Descending: v[i] = (n - i) & mask; break;
        case Shape::OrganPipe: v[i] = (i < n / 2 ? i : n - i) & mask; break;
        }
    }
    return v;
}

const std::vector<size_t> kSizes{0, 1, 2, 5, 6, 7, 8, 9, 39, 40, 41, 42, 100, 1000, 20000};
const std::vector<Shape> kShapes{Shape::Random, Shape::FewValues, Shape::AllEqual,
                                 Shape::Ascending, Shape::Descending, Shape::OrganPipe};
} // namespace

// Every width, size and shape: the row-id sequence equals a stable sort's,
// and the (row id, payload) pairs are the same multiset, so each payload
// (the item's original position) moved with its row id.
TEST(RowListSort, ByRowIdMatchesStableSortAndCarriesPayloads)
{
    std::mt19937_64 rng(1234);
    for (int width : {1, 2, 4, 8})
        for (size_t n : kSizes)
            for (Shape shape : kShapes)
            {
                SCOPED_TRACE("width " + std::to_string(width) + " n " + std::to_string(n) + " shape " +
                             std::to_string(int(shape)));
                std::vector<Pair> input;
                for (uint64_t id : makeIds(shape, n, width, rng)) input.emplace_back(id, input.size());
                ListPtr list = makeList(width, 4, 0, input);

                ASSERT_EQ(rowlist_sort(list.get()), 0);
                std::vector<Pair> model = input;
                std::stable_sort(model.begin(), model.end(),
                                 [](const Pair& a, const Pair& b) { return a.first < b.first; });
                const std::vector<Pair> got = contents(list.get());
                std::vector<uint64_t> modelIds;
                for (const Pair& p : model) modelIds.push_back(p.first);
                EXPECT_EQ(ids(list.get()), modelIds);
                EXPECT_EQ(sortedPairs(got), sortedPairs(input));
                EXPECT_EQ(list->flags & ROWLIST_SORTED, n > 0 ? ROWLIST_SORTED : 0u);
            }
}

// Lists of bare row ids are sorted as numbers: every width and shape gives
// std::sort's sequence.
TEST(RowListSort, BareRowIdsMatchStdSort)
{
    std::mt19937_64 rng(77);
    for (int width : {1, 2, 4, 8})
        for (size_t n : {size_t(41), size_t(30000)})
            for (Shape shape : kShapes)
            {
                SCOPED_TRACE("width " + std::to_string(width) + " n " + std::to_string(n) + " shape " +
                             std::to_string(int(shape)));
                std::vector<Pair> input;
                for (uint64_t id : makeIds(shape, n, width, rng)) input.emplace_back(id, 0);
                ListPtr list = makeList(width, 0, 0, input);
                ASSERT_EQ(rowlist_sort(list.get()), 0);
                std::vector<uint64_t> model;
                for (const Pair& p : input) model.push_back(p.first);
                std::sort(model.begin(), model.end());
                EXPECT_EQ(ids(list.get()), model);
            }
}

// The other keys, with every payload width: by payload, and by row id then
// payload (the whole pair sequence is then determined).
TEST(RowListSort, ByPayloadAndByRowIdThenPayload)
{
    std::mt19937_64 rng(99);
    for (int payloadWidth : {1, 2, 4, 8})
        for (size_t n : {size_t(6), size_t(7), size_t(40), size_t(41), size_t(3000)})
        {
            SCOPED_TRACE("payload width " + std::to_string(payloadWidth) + " n " + std::to_string(n));
            std::vector<Pair> input;
            for (size_t i = 0; i < n; ++i)
                input.emplace_back(rng() % 50, (rng() % 30) * (widthMask(payloadWidth) / 29));

            ListPtr byBoth = makeList(4, payloadWidth, 0, input);
            ASSERT_EQ(rowlist_sort_by_rowid_payload(byBoth.get()), 0);
            EXPECT_EQ(contents(byBoth.get()), sortedPairs(input));

            ListPtr byPayload = makeList(4, payloadWidth, ROWLIST_SORTED, input);
            ASSERT_EQ(rowlist_sort_by_payload(byPayload.get()), 0);
            const std::vector<Pair> got = contents(byPayload.get());
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                                       [](const Pair& a, const Pair& b) { return a.second < b.second; }));
            EXPECT_EQ(sortedPairs(got), sortedPairs(input));
            // No longer in row-id order, so later adds must not treat it so.
            EXPECT_EQ(byPayload->flags & ROWLIST_SORTED, 0u);
        }
}

TEST(RowListSort, UnflaggedSortLeavesFlagAndSortedListIsNotResorted)
{
    ListPtr list = makeList(4, 0, 0, {{5, 0}, {1, 0}, {3, 0}});
    ASSERT_EQ(rowlist_sort_unflagged(list.get()), 0);
    EXPECT_EQ(ids(list.get()), (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(list->flags & ROWLIST_SORTED, 0u);

    // A list flagged sorted is taken at its word and not sorted again.
    store(list->items, 9, 4);
    store(list->items + 4, 2, 4);
    store(list->items + 8, 7, 4);
    list->flags |= ROWLIST_SORTED;
    ASSERT_EQ(rowlist_sort(list.get()), 0);
    EXPECT_EQ(ids(list.get()), (std::vector<uint64_t>{9, 2, 7}));
}

namespace
{
struct KeyOrder
{
    size_t keyBytes;  // the leading bytes compared, as an unsigned big-endian number
    bool descending;
    size_t calls = 0;
    std::atomic<int>* stopAfter = nullptr; // set to 1 after this many calls
    size_t limit = 0;
};

int compareKeys(const void* a, const void* b, void* user)
{
    auto* order = static_cast<KeyOrder*>(user);
    ++order->calls;
    if (order->stopAfter != nullptr && order->calls == order->limit) order->stopAfter->store(1);
    const int r = std::memcmp(a, b, order->keyBytes);
    return order->descending ? -r : r;
}

using Element = std::vector<uint8_t>;

std::vector<Element> elementsOf(const uint8_t* base, size_t count, size_t size)
{
    std::vector<Element> out;
    for (size_t i = 0; i < count; ++i) out.emplace_back(base + i * size, base + (i + 1) * size);
    return out;
}
} // namespace

// Element sizes on both swap paths (word swaps for 4 and 12 on an aligned
// array; byte swaps for 1, 3, 6 and for 4 on a misaligned one), the user data
// reaching the comparator (descending order), many equal keys.
TEST(QuickSort, MatchesStdSortOverElementSizes)
{
    std::mt19937_64 rng(7);
    struct Case { size_t size; size_t keyBytes; size_t offset; bool descending; };
    const Case cases[] = {{1, 1, 0, false}, {3, 1, 0, true}, {4, 2, 0, false}, {4, 1, 1, true},
                          {6, 2, 0, false}, {12, 1, 0, true}, {12, 4, 0, false}};
    for (const Case& c : cases)
        for (size_t n : {size_t(2), size_t(6), size_t(7), size_t(8), size_t(40), size_t(41), size_t(5000)})
        {
            SCOPED_TRACE("size " + std::to_string(c.size) + " offset " + std::to_string(c.offset) + " n " +
                         std::to_string(n));
            std::vector<uint32_t> storage((n * c.size + c.offset) / 4 + 2);
            uint8_t* base = reinterpret_cast<uint8_t*>(storage.data()) + c.offset;
            for (size_t i = 0; i < n * c.size; ++i) base[i] = uint8_t(rng() % (i % c.size < c.keyBytes ? 5 : 256));
            const std::vector<Element> before = elementsOf(base, n, c.size);

            KeyOrder order{c.keyBytes, c.descending};
            ASSERT_EQ(quicksort(base, n, c.size, compareKeys, &order), 0);
            const std::vector<Element> after = elementsOf(base, n, c.size);

            auto keyLess = [&](const Element& a, const Element& b) {
                const int r = std::memcmp(a.data(), b.data(), c.keyBytes);
                return c.descending ? r > 0 : r < 0;
            };
            std::vector<Element> model = before;
            std::sort(model.begin(), model.end(), keyLess);
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(std::memcmp(after[i].data(), model[i].data(), c.keyBytes), 0) << "at " << i;
            std::vector<Element> a = after, b = before;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b);
            EXPECT_GT(order.calls, 0u);
        }
}

// A stop request ends a sort with -1 before its next partitioning step; the
// elements are then a permutation of what they were.
TEST(QuickSort, StopRequestEndsSortWithItemsComplete)
{
    std::mt19937_64 rng(3);
    std::vector<uint32_t> values(10000);
    for (uint32_t& v : values) v = uint32_t(rng());
    std::vector<uint32_t> work = values;
    std::atomic<int> stop{0};
    KeyOrder order{4, false};
    order.stopAfter = &stop;
    order.limit = 30000; // well inside the sort
    EXPECT_EQ(quicksort(work.data(), work.size(), 4, compareKeys, &order, &stop), -1);
    EXPECT_LT(order.calls, 60000u); // it did not run to the end first
    EXPECT_FALSE(std::is_sorted(work.begin(), work.end()));
    std::vector<uint32_t> a = work, b = values;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);

    // The list sort sees its list's stop request; the sorted flag stays off.
    std::vector<Pair> input;
    for (size_t i = 0; i < 500; ++i) input.emplace_back(rng() % 1000, i);
    ListPtr list = makeList(4, 4, 0, input);
    list->stop = &stop;
    EXPECT_EQ(rowlist_sort(list.get()), -1);
    EXPECT_EQ(list->flags & ROWLIST_SORTED, 0u);
    EXPECT_EQ(sortedPairs(contents(list.get())), sortedPairs(input));
    stop = 0;
    EXPECT_EQ(rowlist_sort(list.get()), 0);
    const std::vector<uint64_t> resorted = ids(list.get());
    EXPECT_TRUE(std::is_sorted(resorted.begin(), resorted.end()));
}

TEST(RowListOrder, WidthEightComparesSecondWordFirst)
{
    const uint32_t low1high2[2] = {1, 2};
    const uint32_t low2high1[2] = {2, 1};
    EXPECT_GT(rowid_compare(low1high2, low2high1, 8), 0);
    EXPECT_LT(rowid_compare(low2high1, low1high2, 8), 0);
    const uint8_t big[4] = {0, 0, 0, 0x80};
    const uint8_t small[4] = {0xff, 0xff, 0xff, 0x7f};
    EXPECT_GT(rowid_compare(big, small, 4), 0); // unsigned
    const uint8_t b1 = 0xff, b2 = 0x01;
    EXPECT_GT(rowid_compare(&b1, &b2, 1), 0);
}

// Adds and removes on one list, checking the contents and the code of each
// refused removal.
TEST(RowListEdit, AddRemoveCases)
{
    struct Step { bool add; uint64_t id; int expectedCode; }; // 0: succeeds
    struct Case
    {
        const char* what;
        int width;
        bool sorted;
        std::vector<Step> steps;
        std::vector<uint64_t> expected;
    };
    const uint64_t low1high2 = (2ull << 32) | 1, low2high1 = (1ull << 32) | 2;
    const Case cases[] = {
        {"sorted list keeps duplicates in order", 4, true,
         {{true, 7, 0}, {true, 3, 0}, {true, 9, 0}, {true, 3, 0}}, {3, 3, 7, 9}},
        {"absent row id is not removed", 4, true,
         {{true, 7, 0}, {true, 3, 0}, {false, 5, 150011}}, {3, 7}},
        {"unsorted list appends and removes the first equal", 2, false,
         {{true, 7, 0}, {true, 3, 0}, {true, 7, 0}, {false, 7, 0}, {false, 4, 150011}}, {3, 7}},
        {"8-byte ids by second word", 8, true,
         {{true, low1high2, 0}, {true, low2high1, 0}}, {low2high1, low1high2}},
        {"8-byte removal needs both words", 8, true,
         {{true, low1high2, 0}, {true, low2high1, 0}, {false, (1ull << 32) | 1, 150011}, {false, low1high2, 0}},
         {low2high1}},
        {"1-byte unsigned", 1, true, {{true, 200, 0}, {true, 100, 0}, {true, 255, 0}, {false, 100, 0}}, {200, 255}},
        {"removing everything", 4, true, {{true, 1, 0}, {false, 1, 0}, {false, 1, 150011}}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ListPtr list(rowlist_make(c.width, 0, 0, 2, c.sorted ? ROWLIST_SORTED : 0u));
        for (const Step& s : c.steps)
        {
            uint8_t item[8];
            store(item, s.id, c.width);
            set_error(42);
            const int r = s.add ? rowlist_add(list.get(), item) : rowlist_remove(list.get(), item);
            EXPECT_EQ(r, s.expectedCode == 0 ? 0 : -1);
            EXPECT_EQ(last_error(), s.expectedCode == 0 ? 42 : s.expectedCode);
        }
        EXPECT_EQ(ids(list.get()), c.expected);
    }
}

// A sorted list with payloads inserts by row id then payload and removes the
// exact (row id, payload) item, also after a row-id-only sort left equal row
// ids in any payload order.
TEST(RowListEdit, PayloadsTakePartInAddAndRemove)
{
    ListPtr list = makeList(4, 2, ROWLIST_SORTED, {{5, 9}, {5, 1}, {2, 4}, {5, 3}});
    EXPECT_EQ(contents(list.get()), (std::vector<Pair>{{2, 4}, {5, 1}, {5, 3}, {5, 9}}));
    uint8_t item[6];
    store(item, 5, 4);
    store(item + 4, 2, 2);
    EXPECT_EQ(rowlist_remove(list.get(), item), -1);
    EXPECT_EQ(last_error(), 150011);

    ListPtr shuffled = makeList(4, 2, 0, {{5, 9}, {5, 1}, {2, 4}, {5, 3}, {5, 7}, {1, 1}, {5, 2}, {5, 8}});
    ASSERT_EQ(rowlist_sort(shuffled.get()), 0);
    for (uint64_t payload : {1, 2, 3, 7, 8, 9})
    {
        store(item + 4, payload, 2);
        EXPECT_EQ(rowlist_remove(shuffled.get(), item), 0) << payload;
    }
    EXPECT_EQ(contents(shuffled.get()), (std::vector<Pair>{{1, 1}, {2, 4}}));
}

namespace
{
int keepEven(const void* rowid, const void* payload, void* user, void* extra)
{
    ++*static_cast<int*>(user);
    EXPECT_EQ(extra, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(payload, nullptr);
    uint32_t v;
    std::memcpy(&v, rowid, 4);
    return v % 2 == 0;
}
} // namespace

TEST(RowListEdit, FilterLeavesItemsOutButAddSucceeds)
{
    int calls = 0;
    ListPtr list(rowlist_make(4, 0, 0, 0, 0, keepEven, &calls, reinterpret_cast<void*>(0x1234)));
    for (uint32_t v = 1; v <= 6; ++v) EXPECT_EQ(rowlist_add(list.get(), &v), 0);
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(ids(list.get()), (std::vector<uint64_t>{2, 4, 6}));
}

TEST(RowListEdit, CapacityAndGrowth)
{
    // Capacity -1 means room for 4096 before growing; growing adds the step.
    ListPtr list(rowlist_make(4, 0, -1, 0, 0));
    EXPECT_EQ(list->capacity, 4096);
    for (uint32_t v = 0; v < 4096; ++v) ASSERT_EQ(rowlist_add(list.get(), &v), 0);
    EXPECT_EQ(list->capacity, 4096);
    uint32_t v = 4096;
    ASSERT_EQ(rowlist_add(list.get(), &v), 0);
    EXPECT_EQ(list->capacity, 8192);

    ListPtr stepped(rowlist_make(2, 2, 3, 5, 0));
    EXPECT_EQ(stepped->capacity, 3);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(rowlist_add(stepped.get(), &i), 0);
    EXPECT_EQ(stepped->capacity, 8);

    // A growth the list cannot take records 1 and leaves it as it was.
    ListPtr full(rowlist_make(4, 4, 1, INT32_MAX, ROWLIST_SORTED));
    const uint32_t first[2] = {5, 50};
    ASSERT_EQ(rowlist_add(full.get(), first), 0);
    const uint32_t second[2] = {1, 10};
    set_error(0);
    EXPECT_EQ(rowlist_add(full.get(), second), -1);
    EXPECT_EQ(last_error(), 1);
    EXPECT_EQ(full->capacity, 1);
    EXPECT_EQ(contents(full.get()), (std::vector<Pair>{{5, 50}}));
}

// A list over the caller's array refuses every change; its copy owns its
// items and may change; freeing either leaves the caller's array alone.
TEST(RowListEdit, ReadOnlyListAndCopy)
{
    uint32_t caller[] = {9, 4, 7};
    RowList* over = rowlist_make_over(4, caller, 3);
    ASSERT_NE(over, nullptr);
    EXPECT_EQ(over->count, 3);
    EXPECT_EQ(over->capacity, 3);
    uint32_t v = 4;
    struct Refusal { const char* what; int (*call)(RowList*, uint32_t*); };
    const Refusal refusals[] = {
        {"add", [](RowList* l, uint32_t* p) { return rowlist_add(l, p); }},
        {"remove", [](RowList* l, uint32_t* p) { return rowlist_remove(l, p); }},
        {"clear", [](RowList* l, uint32_t*) { return rowlist_clear(l); }},
        {"sort", [](RowList* l, uint32_t*) { return rowlist_sort(l); }},
    };
    for (const Refusal& r : refusals)
    {
        SCOPED_TRACE(r.what);
        set_error(0);
        EXPECT_EQ(r.call(over, &v), -1);
        EXPECT_EQ(last_error(), 180011);
    }
    EXPECT_EQ(ids(over), (std::vector<uint64_t>{9, 4, 7}));

    RowList* copy = rowlist_copy(over);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->items, over->items);
    EXPECT_EQ(rowlist_sort(copy), 0);
    EXPECT_EQ(rowlist_remove(copy, &v), 0);
    EXPECT_EQ(ids(copy), (std::vector<uint64_t>{7, 9}));
    rowlist_free(copy);
    rowlist_free(over);
    EXPECT_EQ(caller[0], 9u);
    EXPECT_EQ(caller[1], 4u);
    EXPECT_EQ(caller[2], 7u);

    ListPtr withPayload = makeList(8, 4, ROWLIST_SORTED, {{3, 30}, {1, 10}});
    ListPtr copied(rowlist_copy(withPayload.get()));
    EXPECT_EQ(contents(copied.get()), contents(withPayload.get()));
    EXPECT_EQ(copied->flags, withPayload->flags);
    EXPECT_EQ(rowlist_clear(copied.get()), 0);
    EXPECT_EQ(copied->count, 0);
    EXPECT_EQ(withPayload->count, 2);
}

TEST(RowListEdit, GetCopiesItemOut)
{
    ListPtr list = makeList(8, 2, 0, {{(7ull << 32) | 3, 11}});
    uint64_t id = 0;
    uint16_t payload = 0;
    EXPECT_EQ(rowlist_get(list.get(), 0, &id, &payload), 0);
    EXPECT_EQ(id, (7ull << 32) | 3);
    EXPECT_EQ(payload, 11);
    // Without room for the payload only the row id is copied.
    id = 0;
    EXPECT_EQ(rowlist_get(list.get(), 0, &id, nullptr), 0);
    EXPECT_EQ(id, (7ull << 32) | 3);
    EXPECT_EQ(rowlist_get(list.get(), 1, &id, &payload), -1);
    EXPECT_EQ(rowlist_get(list.get(), -1, &id, &payload), -1);
}

// The Part's fixed intersections and the empty results.
TEST(RowListIntersect, FixedCases)
{
    struct Case
    {
        const char* what;
        std::vector<uint64_t> a, b;
        std::vector<uint64_t> sortedResult; // empty: none
        std::vector<uint64_t> orderedResult;
    };
    const Case cases[] = {
        {"basic", {1, 4, 6}, {2, 4, 6, 8}, {4, 6}, {4, 6}},
        {"first order", {6, 1, 4}, {2, 4, 6, 8}, {4, 6}, {6, 4}},
        {"larger first", {2, 4, 6, 8}, {6, 1, 4}, {4, 6}, {4, 6}},
        {"nothing common", {1, 3}, {2, 4}, {}, {}},
        {"empty side", {}, {2, 4}, {}, {}},
        {"duplicates once", {4, 4, 6}, {4, 4, 4, 9}, {4}, {4, 4}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<Pair> a, b;
        for (uint64_t v : c.a) a.emplace_back(v, a.size());
        for (uint64_t v : c.b) b.emplace_back(v, 0);

        ListPtr sa = makeList(4, 0, ROWLIST_SORTED, a), sb = makeList(4, 0, ROWLIST_SORTED, b);
        RowList* out = reinterpret_cast<RowList*>(1);
        ASSERT_EQ(rowlist_intersect(sa.get(), sb.get(), &out), 0);
        if (c.sortedResult.empty())
            EXPECT_EQ(out, nullptr);
        else
        {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(ids(out), c.sortedResult);
            EXPECT_NE(out->flags & ROWLIST_SORTED, 0u);
            rowlist_free(out);
        }

        ListPtr first = makeList(4, 4, 0, a), second = makeList(4, 0, 0, b);
        out = reinterpret_cast<RowList*>(1);
        ASSERT_EQ(rowlist_intersect_ordered(first.get(), second.get(), &out), 0);
        if (c.orderedResult.empty())
            EXPECT_EQ(out, nullptr);
        else
        {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(ids(out), c.orderedResult);
            rowlist_free(out);
        }
    }
}

// Random lists against set-based models, for every width.
TEST(RowListIntersect, MatchModels)
{
    std::mt19937_64 rng(555);
    for (int width : {1, 2, 4, 8})
        for (int round = 0; round < 40; ++round)
        {
            SCOPED_TRACE("width " + std::to_string(width) + " round " + std::to_string(round));
            const uint64_t range = width == 1 ? 200 : 1 + rng() % 3000;
            const size_t na = rng() % 600, nb = rng() % 600;
            auto randomId = [&] {
                const uint64_t v = rng() % range;
                return width == 8 ? (v << 32) | (rng() % 3) : v; // second word dominates
            };
            std::vector<Pair> a, b;
            for (size_t i = 0; i < na; ++i) a.emplace_back(randomId(), a.size());
            for (size_t i = 0; i < nb; ++i) b.emplace_back(randomId(), rng() % 4);

            std::vector<uint64_t> ua, ub;
            for (const Pair& p : a) ua.push_back(p.first);
            for (const Pair& p : b) ub.push_back(p.first);
            std::sort(ua.begin(), ua.end());
            std::sort(ub.begin(), ub.end());
            ua.erase(std::unique(ua.begin(), ua.end()), ua.end());
            ub.erase(std::unique(ub.begin(), ub.end()), ub.end());
            std::vector<uint64_t> common;
            std::set_intersection(ua.begin(), ua.end(), ub.begin(), ub.end(), std::back_inserter(common));

            // Sorted intersection: each common row id once.
            ListPtr la = makeList(width, 0, 0, a), lb = makeList(width, 0, 0, b);
            ASSERT_EQ(rowlist_sort(la.get()), 0);
            ASSERT_EQ(rowlist_sort(lb.get()), 0);
            RowList* out = nullptr;
            ASSERT_EQ(rowlist_intersect(la.get(), lb.get(), &out), 0);
            EXPECT_EQ(out ? ids(out) : std::vector<uint64_t>{}, common);
            EXPECT_EQ(out == nullptr, common.empty());
            rowlist_free(out);

            // First-list order: every item of a whose row id b holds, in a's
            // order, with its position as payload.
            std::vector<Pair> ordered;
            for (const Pair& p : a)
                if (std::binary_search(common.begin(), common.end(), p.first)) ordered.push_back(p);
            ListPtr first = makeList(width, 4, 0, a), second = makeList(width, 0, 0, b);
            ASSERT_EQ(rowlist_intersect_ordered(first.get(), second.get(), &out), 0);
            EXPECT_EQ(out ? contents(out) : std::vector<Pair>{}, ordered);
            EXPECT_EQ(out == nullptr, ordered.empty());
            rowlist_free(out);

            // In place: pairs common to both, as many times as both hold
            // them; the result is the smaller list itself.
            std::vector<Pair> pa = a, pb = b;
            for (Pair& p : pa) p.second %= 4; // make equal pairs likely
            std::sort(pa.begin(), pa.end());
            std::sort(pb.begin(), pb.end());
            std::vector<Pair> commonPairs;
            std::set_intersection(pa.begin(), pa.end(), pb.begin(), pb.end(), std::back_inserter(commonPairs));
            RowList* ia = makeList(width, 2, ROWLIST_SORTED, pa).release();
            RowList* ib = makeList(width, 2, ROWLIST_SORTED, pb).release();
            RowList* smaller = ia->count <= ib->count ? ia : ib;
            ASSERT_EQ(rowlist_intersect_in_place(ia, ib, &out), 0);
            if (commonPairs.empty())
                EXPECT_EQ(out, nullptr);
            else
            {
                ASSERT_EQ(out, smaller);
                EXPECT_EQ(contents(out), commonPairs);
                rowlist_free(out);
            }
        }
}

TEST(RowListIntersect, WidthsMustAgree)
{
    ListPtr a = makeList(4, 0, ROWLIST_SORTED, {{1, 0}}), b = makeList(8, 0, ROWLIST_SORTED, {{1, 0}});
    RowList* out = nullptr;
    set_error(0);
    EXPECT_EQ(rowlist_intersect(a.get(), b.get(), &out), -1);
    EXPECT_EQ(last_error(), 180105);
    EXPECT_EQ(out, nullptr);
}

// The other intersections and the de-duplication refuse lists of other
// shapes (row-id width, and payload size where both lists keep payloads)
// with 180105 and leave both lists as they were.
TEST(RowListIntersect, OtherShapesAreRefusedAndListsKept)
{
    const std::vector<Pair> items = {{3, 1}, {1, 2}};
    struct Case
    {
        const char* what;
        int widthA, payloadA, widthB, payloadB;
        int (*call)(RowList*, RowList*);
    };
    auto ordered = [](RowList* a, RowList* b) {
        RowList* out = nullptr;
        const int rc = rowlist_intersect_ordered(a, b, &out);
        EXPECT_EQ(out, nullptr);
        return rc;
    };
    auto inPlace = [](RowList* a, RowList* b) {
        RowList* out = nullptr;
        const int rc = rowlist_intersect_in_place(a, b, &out);
        EXPECT_EQ(out, nullptr);
        return rc;
    };
    auto dedupe = [](RowList* a, RowList* b) { return rowlist_dedupe(a, b); };
    const Case cases[] = {
        {"ordered, widths", 4, 4, 8, 0, ordered},
        {"in place, widths", 4, 2, 8, 2, inPlace},
        {"in place, payload sizes", 4, 2, 4, 4, inPlace},
        {"dedupe, widths", 4, 0, 2, 0, dedupe},
        {"dedupe, payload sizes", 4, 1, 4, 0, dedupe},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ListPtr a = makeList(c.widthA, c.payloadA, 0, items), b = makeList(c.widthB, c.payloadB, 0, items);
        set_error(0);
        EXPECT_EQ(c.call(a.get(), b.get()), -1);
        EXPECT_EQ(last_error(), 180105);
        EXPECT_EQ(ids(a.get()), (std::vector<uint64_t>{3, 1}));
        EXPECT_EQ(ids(b.get()), (std::vector<uint64_t>{3, 1}));
    }
}

// In place: a list met with itself keeps every item (an empty one is freed);
// a read-only smaller list is refused with 180011 and both lists stay, unless
// it is empty: nothing is written to it and the result is empty.
TEST(RowListIntersect, InPlaceWithItselfAndWithReadOnlyList)
{
    RowList* self = makeList(4, 0, ROWLIST_SORTED, {{1, 0}, {1, 0}, {5, 0}}).release();
    RowList* out = nullptr;
    ASSERT_EQ(rowlist_intersect_in_place(self, self, &out), 0);
    ASSERT_EQ(out, self);
    EXPECT_EQ(ids(out), (std::vector<uint64_t>{1, 1, 5}));
    rowlist_free(out);
    RowList* empty = makeList(4, 0, ROWLIST_SORTED, {}).release();
    out = empty;
    ASSERT_EQ(rowlist_intersect_in_place(empty, empty, &out), 0);
    EXPECT_EQ(out, nullptr);

    uint32_t caller[] = {2, 4};
    RowList* over = rowlist_make_over(4, caller, 2);
    ASSERT_NE(over, nullptr);
    ListPtr large = makeList(4, 0, ROWLIST_SORTED, {{1, 0}, {2, 0}, {3, 0}, {4, 0}});
    set_error(0);
    out = nullptr;
    EXPECT_EQ(rowlist_intersect_in_place(over, large.get(), &out), -1);
    EXPECT_EQ(last_error(), 180011);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ids(over), (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(ids(large.get()), (std::vector<uint64_t>{1, 2, 3, 4}));
    rowlist_free(over);

    RowList* emptyOver = rowlist_make_over(4, caller, 0);
    ASSERT_NE(emptyOver, nullptr);
    RowList* other = makeList(4, 0, ROWLIST_SORTED, {{2, 0}}).release();
    out = other;
    EXPECT_EQ(rowlist_intersect_in_place(emptyOver, other, &out), 0) << last_error();
    EXPECT_EQ(out, nullptr);
}

// A list an in-place intersection shortened still holds its dropped items
// past its count; narrowed again (as a search narrows by one list after
// another), only the items it holds take part.
TEST(RowListIntersect, InPlaceResultNarrowedAgainKeepsOnlyItsItems)
{
    struct Case
    {
        const char* what;
        std::vector<uint64_t> a, b, c;
        std::vector<uint64_t> result;
    };
    const Case cases[] = {
        {"dropped item met next", {2, 5, 9}, {2, 3, 4, 6}, {2, 5, 9, 12}, {2}},
        {"dropped item after the last match", {2, 9}, {2, 3, 4}, {1, 2, 9, 10}, {2}},
        {"nothing dropped", {3, 7}, {3, 7, 8}, {3, 7, 11}, {3, 7}},
    };
    auto make = [](const std::vector<uint64_t>& v) {
        std::vector<Pair> items;
        for (uint64_t id : v) items.emplace_back(id, 0);
        return makeList(4, 0, ROWLIST_SORTED, items).release();
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.what);
        RowList* once = nullptr;
        ASSERT_EQ(rowlist_intersect_in_place(make(k.a), make(k.b), &once), 0);
        ASSERT_NE(once, nullptr);
        RowList* twice = nullptr;
        ASSERT_EQ(rowlist_intersect_in_place(once, make(k.c), &twice), 0);
        ASSERT_NE(twice, nullptr);
        EXPECT_EQ(ids(twice), k.result);
        rowlist_free(twice);
    }
}

// A row id removed from the end of a list stays in memory past its count.
// No intersection may take it for an item of the list, even where it would
// match the other list's last row id.
TEST(RowListIntersect, ItemRemovedFromTheEndTakesNoPart)
{
    struct Case
    {
        const char* what;
        int (*call)(RowList* shortened, RowList* other, RowList** out);
        bool takesLists;  // the in-place intersection frees or returns both
    };
    const Case cases[] = {
        {"sorted", [](RowList* s, RowList* o, RowList** out) { return rowlist_intersect(o, s, out); }, false},
        {"first-list order",
         [](RowList* s, RowList* o, RowList** out) { return rowlist_intersect_ordered(o, s, out); }, false},
        {"in place", [](RowList* s, RowList* o, RowList** out) { return rowlist_intersect_in_place(o, s, out); },
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RowList* shortened = makeList(4, 0, ROWLIST_SORTED, {{1, 0}, {2, 0}, {3, 0}, {9, 0}}).release();
        const uint8_t nine[4] = {9, 0, 0, 0};
        ASSERT_EQ(rowlist_remove(shortened, nine), 0);
        ASSERT_EQ(ids(shortened), (std::vector<uint64_t>{1, 2, 3}));
        RowList* other = makeList(4, 0, ROWLIST_SORTED, {{9, 0}}).release();
        RowList* out = nullptr;
        ASSERT_EQ(c.call(shortened, other, &out), 0);
        EXPECT_EQ(out, nullptr);
        rowlist_free(out);
        if (!c.takesLists)
        {
            rowlist_free(shortened);
            rowlist_free(other);
        }
    }
}

TEST(RowListDedupe, MatchesUnique)
{
    std::mt19937_64 rng(8);
    std::vector<Pair> input;
    for (int i = 0; i < 3000; ++i) input.emplace_back(rng() % 40, rng() % 3);
    std::sort(input.begin(), input.end());
    ListPtr source = makeList(4, 1, ROWLIST_SORTED, input);
    ListPtr target = makeList(4, 1, ROWLIST_SORTED, {{99, 1}});
    ASSERT_EQ(rowlist_dedupe(source.get(), target.get()), 0);
    std::vector<Pair> model = input;
    model.erase(std::unique(model.begin(), model.end()), model.end());
    EXPECT_EQ(contents(target.get()), model);
}

// The exported list functions leave handles of other kinds alone.
TEST(RowListHandle, OtherHandleKindsAreRefused)
{
    HandleHead fakeIndex{HANDLE_BTREE, 4, nullptr};
    auto* asList = reinterpret_cast<QdxRowList*>(&fakeIndex);
    qdx_rel_lst(asList);
    EXPECT_EQ(fakeIndex.kind, HANDLE_BTREE);
    const uint32_t id = 1;
    EXPECT_EQ(qdx_add_lst(asList, &id), -1);
    EXPECT_EQ(last_error(), 180011);
    set_error(0);
    EXPECT_EQ(qdx_del_lst(asList, &id), -1);
    EXPECT_EQ(last_error(), 180011);

    QdxRowList* list = qdx_cre_lst(nullptr, 8, 4, 4, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->head.kind, HANDLE_ROW_LIST);
    EXPECT_EQ(list->head.rowidWidth, 8);
    EXPECT_EQ(list->list->itemSize, 8);
    EXPECT_NE(list->list->flags & ROWLIST_SORTED, 0u);
    qdx_rel_lst(list);
}
