// The exported row-id list functions of libqdx.so, end to end through the
// public header: making lists, adding and removing row ids of every width,
// read-only lists over a caller's array, and releasing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qdx.h"

namespace
{
// Puts a code into the error record, so that a later check can only see
// a code the call under test recorded.
void primeError()
{
    // A row-id width of 3 is refused with its own code.
    ASSERT_EQ(qdx_cre_lst(nullptr, 3, 0, 0, 0), nullptr);
    ASSERT_EQ(qdx_get_err(), 180007);
}

std::vector<uint8_t> idOf(uint64_t v, int width)
{
    std::vector<uint8_t> b(static_cast<size_t>(width));
    std::memcpy(b.data(), &v, b.size());
    return b;
}
} // namespace

// Every width, sorted and unsorted: the ids added can each be removed once
// (duplicates as often as they were added), and a further removal records
// 150011. For 8-byte ids both 32-bit words must match.
TEST(QdxApiRowList, AddThenRemoveEveryWidth)
{
    for (int width : {1, 2, 4, 8})
        for (int sorted : {0, 1})
        {
            SCOPED_TRACE("width " + std::to_string(width) + " sorted " + std::to_string(sorted));
            QdxRowList* list = qdx_cre_lst(nullptr, width, 2, 3, sorted);
            ASSERT_NE(list, nullptr);
            const uint64_t high = width == 8 ? (5ull << 32) : 0;
            const std::vector<uint64_t> added{7 | high, 3, 9 | high, 3, 200};
            for (uint64_t v : added) EXPECT_EQ(qdx_add_lst(list, idOf(v, width).data()), 0);

            primeError();
            EXPECT_EQ(qdx_del_lst(list, idOf(5, width).data()), -1);
            EXPECT_EQ(qdx_get_err(), 150011);
            if (width == 8)
            {
                // Same first word, other second word: not in the list.
                EXPECT_EQ(qdx_del_lst(list, idOf(7, width).data()), -1);
                EXPECT_EQ(qdx_get_err(), 150011);
            }
            primeError();
            for (uint64_t v : added) EXPECT_EQ(qdx_del_lst(list, idOf(v, width).data()), 0);
            EXPECT_EQ(qdx_get_err(), 180007); // no removal recorded anything
            for (uint64_t v : {uint64_t(3), 7 | high})
            {
                primeError();
                EXPECT_EQ(qdx_del_lst(list, idOf(v, width).data()), -1);
                EXPECT_EQ(qdx_get_err(), 150011);
            }
            qdx_rel_lst(list);
        }
}

// Capacity -1 and grow step 0 take their defaults; the list keeps growing.
TEST(QdxApiRowList, DefaultsGrowWithoutLimit)
{
    QdxRowList* list = qdx_cre_lst(nullptr, 4, -1, 0, 1);
    ASSERT_NE(list, nullptr);
    for (uint32_t v = 10000; v > 0; --v) ASSERT_EQ(qdx_add_lst(list, &v), 0);
    for (uint32_t v = 1; v <= 10000; ++v) ASSERT_EQ(qdx_del_lst(list, &v), 0);
    const uint32_t one = 1;
    primeError();
    EXPECT_EQ(qdx_del_lst(list, &one), -1);
    EXPECT_EQ(qdx_get_err(), 150011);
    qdx_rel_lst(list);
}

// A list over the caller's array refuses changes and leaves the array to
// the caller, unchanged, after its release.
TEST(QdxApiRowList, ArrayListIsReadOnly)
{
    uint32_t caller[] = {8, 2, 5};
    QdxRowList* list = qdx_cre_arr(nullptr, 4, caller, 3);
    ASSERT_NE(list, nullptr);
    const uint32_t two = 2, six = 6;
    primeError();
    EXPECT_EQ(qdx_add_lst(list, &six), -1);
    EXPECT_EQ(qdx_get_err(), 180011);
    primeError();
    EXPECT_EQ(qdx_del_lst(list, &two), -1);
    EXPECT_EQ(qdx_get_err(), 180011);
    qdx_rel_lst(list);
    EXPECT_EQ(caller[0], 8u);
    EXPECT_EQ(caller[1], 2u);
    EXPECT_EQ(caller[2], 5u);

    // An empty array needs no items.
    QdxRowList* empty = qdx_cre_arr(nullptr, 2, nullptr, 0);
    ASSERT_NE(empty, nullptr);
    qdx_rel_lst(empty);
}

TEST(QdxApiRowList, RefusedArguments)
{
    struct Case { const char* what; int code; bool (*call)(); };
    const Case cases[] = {
        {"cre_lst width 0", 180007, [] { return qdx_cre_lst(nullptr, 0, 0, 0, 0) == nullptr; }},
        {"cre_lst width 16", 180007, [] { return qdx_cre_lst(nullptr, 16, 0, 0, 0) == nullptr; }},
        {"cre_arr null items", 180005, [] { return qdx_cre_arr(nullptr, 4, nullptr, 2) == nullptr; }},
        {"cre_arr negative count", 180005, [] {
             static uint32_t a[1];
             return qdx_cre_arr(nullptr, 4, a, -1) == nullptr;
         }},
        {"cre_arr width 3", 180007, [] {
             static uint8_t a[6];
             return qdx_cre_arr(nullptr, 3, a, 2) == nullptr;
         }},
        {"add_lst null row id", 180005, [] {
             QdxRowList* l = qdx_cre_lst(nullptr, 4, 0, 0, 0);
             const bool refused = qdx_add_lst(l, nullptr) == -1;
             qdx_rel_lst(l);
             return refused;
         }},
        {"del_lst null list", 180005, [] {
             const uint32_t v = 1;
             return qdx_del_lst(nullptr, &v) == -1;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Prime with a code none of the cases expects.
        const uint32_t v = 1;
        QdxRowList* l = qdx_cre_arr(nullptr, 4, const_cast<uint32_t*>(&v), 1);
        ASSERT_EQ(qdx_add_lst(l, &v), -1);
        qdx_rel_lst(l);
        ASSERT_EQ(qdx_get_err(), 180011);
        EXPECT_TRUE(c.call());
        EXPECT_EQ(qdx_get_err(), c.code);
    }
}

TEST(QdxApiRowList, ReleasingNullIsIgnored)
{
    primeError();
    qdx_rel_lst(nullptr);
    EXPECT_EQ(qdx_get_err(), 180007);
}
