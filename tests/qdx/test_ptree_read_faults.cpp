// Adds to and removes from a large list of a row-id-tree store (a paged tree
// whose pages are data blocks of the store) while its block cache has fewer
// buffers than a split or a removal of two levels pins, and the driver's
// reads fail from a chosen read on: whichever read fails, every id the list
// held before is still met by a walk and found by a look-up, and the list
// takes further changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "segstore.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
// Reads left before the driver's reads fail (negative: they never do).
int& g_readsLeft = qdxtest::driverFaults().readsLeft;

constexpr int32_t kIndex = 7;
// Wide ids keep the pages small: 31 ids to a leaf, 30 entries to an
// interior page, so that a list of a thousand ids has three levels.
constexpr int kWidth = 128;

std::vector<uint8_t> idOf(uint32_t v)
{
    std::vector<uint8_t> id(kWidth, 0);
    for (int i = 0; i < 4; ++i) id[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return id;
}

uint32_t valueOf(const uint8_t* id)
{
    return static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 | static_cast<uint32_t>(id[2]) << 16
           | static_cast<uint32_t>(id[3]) << 24;
}

class PagedTreeReadFaults : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    void TearDown() override
    {
        // Closing reads and writes with the driver working.
        g_readsLeft = -1;
        dupstore_close(store_);
        store_ = nullptr;
        FaultyFilesTest::TearDown();
    }

    // New files and an empty list in a new row-id-tree store.
    void start()
    {
        dupstore_close(store_);
        store_ = nullptr;
        // Fewer buffers than the pins of a split or a removal of two levels.
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_ptree_readfault_", 8, ODB, 3));
        address_ = dupstore_create(cs_, DUPSTORE_TREE, kWidth, 0, kIndex, 16);
        ASSERT_GT(address_, 0) << last_error();
        store_ = dupstore_open(cs_, DUPSTORE_TREE, kWidth, 0, kIndex, address_, 16);
        ASSERT_NE(store_, nullptr) << last_error();
        std::memset(ref_, 0, sizeof ref_);
        ids_.clear();
    }

    int add(uint32_t v)
    {
        const int rc = dupstore_add(store_, ref_, static_cast<int32_t>(ids_.size()), idOf(v).data());
        if (rc == 0) ids_.insert(v);
        return rc;
    }

    int remove(uint32_t v)
    {
        const int rc = dupstore_remove(store_, ref_, static_cast<int32_t>(ids_.size()), idOf(v).data());
        if (rc == 0) ids_.erase(v);
        return rc;
    }

    // Data blocks the store has in use: the pages of the tree and more.
    int32_t pagesInUse()
    {
        SegStore seg;
        EXPECT_EQ(segstore_open(&seg, cs_, kIndex, ODB, address_), 0) << last_error();
        return seg.dataCount;
    }

    // A walk over the list meets the ids of ids_ in order, or those with
    // `pending` (an id whose add or remove failed) added or taken out, and a
    // look-up finds each id it met. ids_ then holds what the walk met.
    void expectIds(uint32_t pending)
    {
        const size_t room = ids_.size() + 2;
        std::vector<uint8_t> raw(room * kWidth);
        const int32_t got = dupstore_collect_raw(store_, ref_, static_cast<int32_t>(room), raw.data(), nullptr);
        ASSERT_GE(got, 0) << last_error();
        std::vector<uint32_t> walked;
        for (int32_t i = 0; i < got; ++i) walked.push_back(valueOf(raw.data() + static_cast<size_t>(i) * kWidth));
        std::set<uint32_t> other = ids_;
        if (other.erase(pending) == 0) other.insert(pending);
        const bool asBefore = walked == std::vector<uint32_t>(ids_.begin(), ids_.end());
        const bool pendingDone = walked == std::vector<uint32_t>(other.begin(), other.end());
        ASSERT_TRUE(asBefore || pendingDone) << "the walk met " << walked.size() << " ids, the list held "
                                             << ids_.size() << " (id " << pending << " pending)";
        if (pendingDone) ids_ = other;
        // An add of an id that is there changes nothing and tells so; the
        // pending id, when the walk did not meet it, is not found either.
        for (const uint32_t v : ids_)
            ASSERT_EQ(dupstore_add(store_, ref_, static_cast<int32_t>(ids_.size()), idOf(v).data()), 1)
                << "id " << v << " not found: " << last_error();
        if (ids_.count(pending) == 0) {
            ASSERT_EQ(dupstore_remove(store_, ref_, static_cast<int32_t>(ids_.size()), idOf(pending).data()), -1)
                << "id " << pending << " found but not walked";
            ASSERT_EQ(last_error(), 10203);
        }
    }

    int32_t address_ = 0;
    DupStore* store_ = nullptr;
    uint8_t ref_[DUPSTORE_REF_SIZE] = {};
    std::set<uint32_t> ids_;
};

// Ids added in ascending order split the rightmost leaf every twenty adds,
// and now and then its parent below the root too: such a split changes the
// leaf, the leaf before it, the parent, the page before the parent, and the
// root, which takes the separator.
TEST_F(PagedTreeReadFaults, FailedReadDuringASplitLosesNoId)
{
    // A first run finds the first add that splits a leaf and its parent
    // below the root (two new pages; a root split makes two or three).
    ASSERT_NO_FATAL_FAILURE(start());
    uint32_t target = 0;
    bool rootSplit = false;
    for (uint32_t v = 1; v <= 3000 && target == 0; ++v) {
        const int32_t before = pagesInUse();
        ASSERT_EQ(add(v), 0) << last_error();
        const int32_t made = pagesInUse() - before;
        if (made == 3) rootSplit = true;
        if (made == 2 && rootSplit) target = v;
    }
    ASSERT_NE(target, 0u) << "no add split two levels below the root";

    // Then the adds from a few before it go on, with the reads failing from
    // the failAt-th on, until one fails.
    const uint32_t armedFrom = target - 3;
    int failedOnTarget = 0;
    for (int failAt = 0; failAt < 80; ++failAt) {
        SCOPED_TRACE("reads before the failure: " + std::to_string(failAt));
        ASSERT_NO_FATAL_FAILURE(start());
        for (uint32_t v = 1; v < armedFrom; ++v) ASSERT_EQ(add(v), 0) << last_error();
        g_readsLeft = failAt;
        uint32_t failed = 0;
        for (uint32_t v = armedFrom; v < target + 40; ++v) {
            if (add(v) != 0) {
                failed = v;
                break;
            }
        }
        g_readsLeft = -1;
        if (failed == 0) continue;
        if (failed == target) ++failedOnTarget;
        ASSERT_NO_FATAL_FAILURE(expectIds(failed));
        // The list takes further adds and removes.
        for (uint32_t v = failed; v < failed + 60; ++v) ASSERT_GE(add(v), 0) << "id " << v << ": " << last_error();
        for (uint32_t v = 1; v < failed + 60; v += 3) ASSERT_EQ(remove(v), 0) << "id " << v << ": " << last_error();
        ASSERT_NO_FATAL_FAILURE(expectIds(0));
    }
    EXPECT_GE(failedOnTarget, 2) << "the sweep hardly reached the split of two levels";
}

// Ids removed in ascending order from the middle of the list empty a leaf
// every twenty removes, and now and then its parent below the root too:
// that removal frees pages on two levels, rewrites the links of their
// neighbours on both sides and takes an entry out of the root.
TEST_F(PagedTreeReadFaults, FailedReadDuringARemovalLosesNoId)
{
    constexpr uint32_t kIds = 1200;
    std::vector<uint32_t> order;
    for (uint32_t v = kIds / 6; v <= kIds; ++v) order.push_back(v);
    for (uint32_t v = 1; v < kIds / 6; ++v) order.push_back(v);
    // A first run finds the first remove that frees two pages.
    ASSERT_NO_FATAL_FAILURE(start());
    for (uint32_t v = 1; v <= kIds; ++v) ASSERT_EQ(add(v), 0) << last_error();
    size_t target = 0;
    for (size_t i = 0; i < order.size() && target == 0; ++i) {
        const int32_t before = pagesInUse();
        ASSERT_EQ(remove(order[i]), 0) << last_error();
        if (before - pagesInUse() == 2) target = i;
    }
    ASSERT_NE(target, 0u) << "no remove freed two levels";

    const size_t armedFrom = target - 3;
    int failedOnTarget = 0;
    for (int failAt = 0; failAt < 80; ++failAt) {
        SCOPED_TRACE("reads before the failure: " + std::to_string(failAt));
        ASSERT_NO_FATAL_FAILURE(start());
        for (uint32_t v = 1; v <= kIds; ++v) ASSERT_EQ(add(v), 0) << last_error();
        for (size_t i = 0; i < armedFrom; ++i) ASSERT_EQ(remove(order[i]), 0) << last_error();
        g_readsLeft = failAt;
        size_t failed = 0;
        for (size_t i = armedFrom; i < target + 40; ++i) {
            if (remove(order[i]) != 0) {
                failed = i;
                break;
            }
        }
        g_readsLeft = -1;
        if (failed == 0) continue;
        if (failed == target) ++failedOnTarget;
        ASSERT_NO_FATAL_FAILURE(expectIds(order[failed]));
        // The rest goes, and the emptied list takes new ids.
        const std::set<uint32_t> rest = ids_;
        for (const uint32_t v : rest) ASSERT_EQ(remove(v), 0) << "id " << v << ": " << last_error();
        for (uint32_t v = 1; v <= 100; ++v) ASSERT_EQ(add(v * 5), 0) << "id " << v * 5 << ": " << last_error();
        ASSERT_NO_FATAL_FAILURE(expectIds(0));
    }
    EXPECT_GE(failedOnTarget, 2) << "the sweep hardly reached the removal of two levels";
}
} // namespace
