// Inserts into and deletes from a B-tree whose index-block cache has fewer
// buffers than a split or a removal of two levels pins, while the driver's
// reads fail from a chosen read on: whichever read fails, every key the tree
// held before is still found by a lookup and by a walk, and the tree takes
// further changes; no block stays pinned after the failure. The driver also
// counts writes: an insert run that adds nothing writes no block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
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

class BTreeReadFaults : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    void TearDown() override
    {
        // Closing reads and writes with the driver working.
        g_readsLeft = -1;
        btree_close(ctx_);
        ctx_ = nullptr;
        FaultyFilesTest::TearDown();
    }

    static std::string key(int i)
    {
        char s[16];
        std::snprintf(s, sizeof s, "k%06d", i * 7919 % 1000003);
        std::string k(s);
        k.resize(400, 'x');  // ten entries to a block: splits climb soon
        return k;
    }

    void start()
    {
        // Fewer buffers than the pins of a split of two levels and its top.
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_btree_readfault_", 8, IDB, 3));
        rec_ = QdxCatalogRecord{};
        rec_.def.rowidWidth = 4;
        rec_.def.dataType = QDX_DT_BYTE_VARCHAR;
        rec_.def.varcharLength = 500;
        ASSERT_NO_FATAL_FAILURE(createTree());
    }

    // Makes and opens the tree rec_ describes (index 7, one field "f").
    void createTree()
    {
        rec_.number = 7;
        rec_.fieldCount = 1;
        std::strcpy(rec_.name, "f");
        ASSERT_EQ(btree_create(cs_, 2, &rec_), 0) << last_error();
        ctx_ = btree_open(cs_, 2, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    // Every key of [first, count) is found with its row id, and a walk
    // meets those keys only (plus `extra` when it is >= 0, which may or may
    // not be there).
    void expectKeys(int count, int extra, int first = 0)
    {
        for (int i = first; i < count; ++i)
        {
            int32_t id = -1;
            ASSERT_EQ(btree_lookup(ctx_, key(i).c_str(), &id), 0) << "key " << i << " lost: " << last_error();
            ASSERT_EQ(id, i);
        }
        int seen = 0;
        ASSERT_NO_FATAL_FAILURE(walkKeys(seen));
        int32_t id = -1;
        const bool extraThere = extra >= 0 && btree_lookup(ctx_, key(extra).c_str(), &id) == 0;
        EXPECT_EQ(seen, count - first + (extraThere ? 1 : 0));
    }

    // The keys a walk over the whole tree meets.
    void walkKeys(int& seen)
    {
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(btree_search_start(st, BTS_ALL, nullptr, nullptr), 0);
        ASSERT_EQ(btree_set_direction(st, 0), 0);
        seen = 0;
        int r = 0;
        while ((r = btree_next_key(st)) == 1) ++seen;
        btree_search_free(st);
        ASSERT_EQ(r, 0) << last_error();
    }

    // No index block stays pinned after an operation: once the cache drops
    // what it can, it holds none of them.
    void expectNoBlockPinned()
    {
        ASSERT_EQ(cache_flush(cs_, IDB, 0, true), 0) << last_error();
        AllocRecord r{};
        ASSERT_EQ(fileset_read_alloc(fs_, IDB, &r), 0) << last_error();
        for (int32_t b = 1; b <= r.lastBlock; ++b) EXPECT_FALSE(cache_holds_block(cs_, IDB, b)) << "block " << b;
    }

    QdxCatalogRecord rec_{};
    BTreeContext* ctx_ = nullptr;
};

TEST_F(BTreeReadFaults, FailedReadDuringASplitLosesNoKey)
{
    constexpr int kBefore = 120;
    for (int failAt = 0; failAt < 40; ++failAt)
    {
        SCOPED_TRACE("reads before the failure: " + std::to_string(failAt));
        btree_close(ctx_);
        ctx_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(start());
        for (int i = 0; i < kBefore; ++i) ASSERT_EQ(btree_insert(ctx_, key(i).c_str(), &i), 0) << last_error();
        // Inserts go on until one fails at the armed read.
        int i = kBefore;
        g_readsLeft = failAt;
        int failed = -1;
        for (; i < kBefore + 60; ++i)
        {
            if (btree_insert(ctx_, key(i).c_str(), &i) != 0)
            {
                failed = i;
                break;
            }
        }
        g_readsLeft = -1;
        if (failed < 0) continue;
        ASSERT_NO_FATAL_FAILURE(expectNoBlockPinned());
        btree_forget_parses(ctx_);
        ASSERT_NO_FATAL_FAILURE(expectKeys(failed, failed));
    }
}

// Keys deleted in key order empty a leaf every few deletes, and now and then
// its parent: the removal then frees nodes on two levels and takes their
// entries out of the levels above.
TEST_F(BTreeReadFaults, FailedReadDuringARemovalLosesNoKey)
{
    constexpr int kKeys = 120;
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](int a, int b) { return key(a) < key(b); });
    for (int failAt = 0; failAt < 40; ++failAt)
    {
        SCOPED_TRACE("reads before the failure: " + std::to_string(failAt));
        btree_close(ctx_);
        ctx_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(start());
        for (int i = 0; i < kKeys; ++i) ASSERT_EQ(btree_insert(ctx_, key(i).c_str(), &i), 0) << last_error();
        // The first 40 go without a fault, then deletes go on until one
        // fails at the armed read.
        int d = 0;
        for (; d < 40; ++d) ASSERT_EQ(btree_delete(ctx_, key(order[d]).c_str(), &order[d]), 0) << last_error();
        g_readsLeft = failAt;
        int failed = -1;
        for (; d < kKeys; ++d)
        {
            if (btree_delete(ctx_, key(order[d]).c_str(), &order[d]) != 0)
            {
                failed = d;
                break;
            }
        }
        g_readsLeft = -1;
        if (failed < 0) continue;
        ASSERT_NO_FATAL_FAILURE(expectNoBlockPinned());
        btree_forget_parses(ctx_);
        // Renumbered in key order: the keys from `failed` on are there (the
        // one whose delete failed may be gone or not).
        for (int k = failed + 1; k < kKeys; ++k)
        {
            int32_t id = -1;
            ASSERT_EQ(btree_lookup(ctx_, key(order[k]).c_str(), &id), 0) << "key " << k << " lost: " << last_error();
            ASSERT_EQ(id, order[k]);
        }
        int seen = 0;
        ASSERT_NO_FATAL_FAILURE(walkKeys(seen));
        int32_t id = -1;
        const bool failedThere = btree_lookup(ctx_, key(order[failed]).c_str(), &id) == 0;
        EXPECT_EQ(seen, kKeys - failed - 1 + (failedThere ? 1 : 0));
        // The rest goes, and the emptied tree takes new keys.
        for (int k = failedThere ? failed : failed + 1; k < kKeys; ++k)
            ASSERT_EQ(btree_delete(ctx_, key(order[k]).c_str(), &order[k]), 0) << "key " << k << ": " << last_error();
        for (int i = 0; i < kKeys; ++i) ASSERT_EQ(btree_insert(ctx_, key(i).c_str(), &i), 0) << last_error();
        ASSERT_NO_FATAL_FAILURE(expectKeys(kKeys, -1));
    }
}

// A run of pairs the tree holds already, given to btree_insert_sorted in key
// order, changes no leaf: the run walks from each leaf to its right sibling
// and finds every pair there, so no index block is written. The same run
// with a second id for every key then writes leaves (the count sees writes).
TEST_F(BTreeReadFaults, InsertRunOfPairsAlreadyThereWritesNoBlock)
{
    ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_btree_nowrite_", 8));
    rec_ = QdxCatalogRecord{};
    rec_.def.rowidWidth = 4;
    rec_.def.inlineCount = 2;
    rec_.def.dataType = QDX_DT_BYTE_VARCHAR;
    rec_.def.varcharLength = 500;
    ASSERT_NO_FATAL_FAILURE(createTree());
    constexpr int kKeys = 60;
    std::vector<int> order(kKeys);
    for (int i = 0; i < kKeys; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](int a, int b) { return key(a) < key(b); });
    std::vector<std::string> keys;
    std::vector<int32_t> ids;
    for (const int i : order)
    {
        keys.push_back(key(i));
        ids.push_back(i);
        ASSERT_EQ(btree_insert(ctx_, keys.back().c_str(), &ids.back()), 0) << last_error();
    }
    std::vector<const void*> kp;
    std::vector<const void*> ip;
    for (int t = 0; t < kKeys; ++t)
    {
        kp.push_back(keys[t].c_str());
        ip.push_back(&ids[t]);
    }
    BtPath path;
    ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
    ASSERT_GE(path.depth, 2) << "the keys fill more than one leaf";
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    auto runWrites = [&](int expectAdded) {
        EXPECT_EQ(cache_flush(cs_, IDB, 0, false), 0) << last_error();
        faults.writes = 0;
        faults.writesArmed = true;
        std::vector<uint8_t> added(kKeys, 9);
        int done = -1;
        EXPECT_EQ(btree_insert_sorted(ctx_, kp.data(), ip.data(), kKeys, added.data(), &done), 0) << last_error();
        EXPECT_EQ(done, kKeys);
        EXPECT_EQ(added, std::vector<uint8_t>(kKeys, static_cast<uint8_t>(expectAdded)));
        EXPECT_EQ(cache_flush(cs_, IDB, 0, false), 0) << last_error();
        faults.writesArmed = false;
        return faults.writes;
    };
    EXPECT_EQ(runWrites(0), 0) << "an insert that adds nothing wrote blocks";
    for (int32_t& id : ids) id += 1000;
    EXPECT_GT(runWrites(1), 0);
    for (int t = 0; t < kKeys; ++t)
    {
        int32_t first = -1;
        ASSERT_EQ(btree_lookup(ctx_, keys[t].c_str(), &first), 0) << last_error();
        EXPECT_EQ(first, ids[t] - 1000) << t;
    }
}

// Keys of a B-tree that keeps two row ids in its leaf entries and the rest in
// a list of its row-id store: one small list is a run of slots in a data
// block of the store's segment store. A delete that leaves a key two ids or
// fewer gives up its list, and the delete of a key's last id gives up what
// is left of it with the entry. Here every such release fails: the reads of
// the files fail while the list's block is in the cache and the segment
// store's header is not. Once the reads work again and every id is deleted,
// the key is gone and every slot of the store is in a free run. The delete
// of the last id used to drop the entry though its list could not be given
// up, and the list's run stayed taken, named by nothing.
class BTreeListReleaseFaults : public BTreeReadFaults
{
protected:
    // The slots of the segment store's free runs: each size class's chain
    // from the header on, through the link each run's first slot holds.
    int freeSlots(const SegStore& seg)
    {
        int total = 0;
        for (const OverflowRef& head : seg.freeTable)
        {
            OverflowRef r = head;
            for (int guard = 0; r.block != 0 && guard < 1000; ++guard)
            {
                total += r.len;
                auto* b = static_cast<uint8_t*>(cache_fetch(cs_, ODB, r.block, rec_.number));
                EXPECT_NE(b, nullptr) << last_error();
                if (b == nullptr) return -1;
                const uint8_t* slot = b + SEG_BLOCK_HEADER + (r.pos - 1) * seg.slotSize;
                EXPECT_EQ(slot[0], 'f') << "a run of the free table that is not free";
                r = OverflowRef{seg_rd32(slot + 1), seg_rd16(slot + 5), seg_rd16(slot + 7)};
                cache_release(cs_, b, CACHE_UNPIN);
            }
        }
        return total;
    }
};

TEST_F(BTreeListReleaseFaults, KeyWhoseListCannotBeGivenUpKeepsIt)
{
    ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_btree_releasefault_", 8));
    rec_ = QdxCatalogRecord{};
    rec_.def.rowidWidth = 4;
    rec_.def.inlineCount = 2;
    rec_.def.overflowParam = 1;
    rec_.def.overflowStore = DUPSTORE_TREE;
    rec_.def.dataType = QDX_DT_BYTE_VARCHAR;
    rec_.def.varcharLength = 16;
    ASSERT_NO_FATAL_FAILURE(createTree());
    const char* key = "k";
    for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(btree_insert(ctx_, key, &id), 0) << last_error();
    SegStore seg;
    ASSERT_EQ(segstore_open(&seg, cs_, rec_.number, ODB, rec_.overflow), 0) << last_error();
    ASSERT_EQ(seg.dataCount, 1);
    ASSERT_LT(freeSlots(seg), seg.slotsPerBlock) << "the third id is not in a list of the store";

    // The ids in turn, the one in the list first: each delete leaves the
    // key two ids or fewer, so each gives up the list, which fails.
    for (int32_t id = 3; id >= 1; --id)
    {
        SCOPED_TRACE("id " + std::to_string(id));
        ASSERT_EQ(cache_flush(cs_, ODB, 0, true), 0) << last_error();
        void* list = cache_fetch(cs_, ODB, seg.dataHead, rec_.number);
        ASSERT_NE(list, nullptr) << last_error();
        ASSERT_EQ(cache_release(cs_, list, CACHE_UNPIN), 0);
        g_readsLeft = 0;
        EXPECT_EQ(btree_delete(ctx_, key, &id), -1);
        g_readsLeft = -1;
    }
    int32_t first = 0;
    ASSERT_EQ(btree_lookup(ctx_, key, &first), 0) << "a key whose list was not given up went: " << last_error();
    EXPECT_EQ(first, 1);

    ASSERT_EQ(btree_delete(ctx_, key, &first), 0) << last_error();
    EXPECT_EQ(btree_lookup(ctx_, key, &first), -1);
    ASSERT_EQ(segstore_open(&seg, cs_, rec_.number, ODB, rec_.overflow), 0) << last_error();
    EXPECT_EQ(freeSlots(seg), seg.dataCount * seg.slotsPerBlock) << "slots left taken";
}
} // namespace
