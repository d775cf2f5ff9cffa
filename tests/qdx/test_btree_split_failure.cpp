// An insert whose split climbs more than one level, where a block that one
// of the upper levels needs cannot be had (the index kind's size limit is
// reached, or the driver fails to create the data file the block lies in),
// fails with nothing changed: every key accepted before is still found,
// the failed key is not, no block is lost, and the tree goes on taking
// deletes, also after it is closed and opened again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "cache.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
// One tree (index 2 of the catalogue record `rec_`) on the files of `Files`:
// closed before the files close, and opened again after they reopen.
template <class Files>
class OneTreeTest : public Files
{
protected:
    // A record for keys that are byte strings of `keyBytes`, with 4-byte row ids.
    static QdxCatalogRecord byteKeyRecord(int keyBytes, const char* name)
    {
        QdxCatalogRecord r{};
        r.def.rowidWidth = 4;
        r.def.dataType = QDX_DT_BYTE_VARCHAR;
        r.def.varcharLength = static_cast<int16_t>(keyBytes);
        r.number = 7;
        r.fieldCount = 1;
        std::strcpy(r.name, name);
        return r;
    }

    // Creates the tree `rec_` describes and opens it.
    void createTree()
    {
        ASSERT_EQ(btree_create(this->cs_, 2, &rec_), 0) << last_error();
        ASSERT_NO_FATAL_FAILURE(openTree());
    }

    void openTree()
    {
        ctx_ = btree_open(this->cs_, 2, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    void closeTree()
    {
        btree_close(ctx_);
        ctx_ = nullptr;
    }

    void reopen()
    {
        closeTree();
        ASSERT_NO_FATAL_FAILURE(this->reopenFiles());
        ASSERT_NO_FATAL_FAILURE(openTree());
    }

    void TearDown() override
    {
        closeTree();
        Files::TearDown();
    }

    BTreeContext* ctx_ = nullptr;
    QdxCatalogRecord rec_{};
};

struct SplitFailureCase
{
    const char* name;
    int keyBytes;           // every key is this long (a byte string)
    int limitMb;            // > 0: the index blocks are limited to this; 0: the driver's create fails
    int failingAllocation;  // the new block of the insert that cannot be had (from 1)
    int minDepth;           // the tree has at least these levels before that insert
    bool rootSplits;        // the insert's split reaches the root (which takes two new blocks)
};

void PrintTo(const SplitFailureCase& c, std::ostream* os) { *os << c.name; }

class BTreeSplitFailure : public OneTreeTest<qdxtest::SplitFailureTest<SplitFailureCase>>
{
protected:
    // New files and tree; `padding` index blocks are taken before the tree's
    // own, which moves every block of the tree up by as many.
    void start(const SplitFailureCase& c, int padding, bool limits) override
    {
        closeTree();
        ASSERT_NO_FATAL_FAILURE(startFiles("qdx_btsplit_", IDB, cacheBlocks_, c.limitMb, limits, padding));
        rec_ = byteKeyRecord(c.keyBytes, "t");
        ASSERT_NO_FATAL_FAILURE(createTree());
    }

    // Key i: distinct, in no order, keyBytes long.
    static std::string key(const SplitFailureCase& c, int i)
    {
        char head[16];
        std::snprintf(head, sizeof head, "%06d-", (i * 7919) % 100000);
        std::string k(head);
        k.resize(static_cast<size_t>(c.keyBytes), static_cast<char>('a' + i % 26));
        return k;
    }

    int insert(const SplitFailureCase& c, int i) override
    {
        const std::string k = key(c, i);
        const int32_t id = i + 1;
        return btree_insert(ctx_, k.c_str(), &id);
    }

    int depth(const SplitFailureCase&) override
    {
        BtPath path;
        return bt_descend(ctx_, nullptr, BT_FIRST, path) == 0 ? path.depth : -1;
    }

    int erase(const SplitFailureCase& c, int i) override { return btree_delete(ctx_, key(c, i).c_str(), nullptr); }

    // Every key of `present` is found with its row id, no key of `absent`
    // is, and a walk over the whole tree meets exactly `present` in order.
    void expectKeys(const SplitFailureCase& c, const std::vector<int>& present,
                    const std::vector<int>& absent) override
    {
        std::vector<std::string> want;
        for (const int i : present)
        {
            const std::string k = key(c, i);
            int32_t id = 0;
            ASSERT_EQ(btree_lookup(ctx_, k.c_str(), &id), 0) << "key " << i << " lost: " << last_error();
            EXPECT_EQ(id, i + 1) << i;
            want.push_back(k);
        }
        for (const int i : absent)
        {
            int32_t id = 0;
            EXPECT_EQ(btree_lookup(ctx_, key(c, i).c_str(), &id), -1) << "key " << i << " present";
            EXPECT_EQ(last_error(), kBtNotFound);
        }
        std::sort(want.begin(), want.end());
        std::vector<std::string> got;
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(btree_search_start(st, BTS_ALL, nullptr, nullptr), 0) << last_error();
        ASSERT_EQ(btree_set_direction(st, 0), 0);
        int r = 0;
        std::vector<char> kb(static_cast<size_t>(c.keyBytes) + 16);
        while ((r = btree_next_key(st)) > 0)
        {
            // The key's bytes with their terminator.
            const int n = btree_get_key(st, kb.data(), static_cast<int>(kb.size()));
            got.emplace_back(kb.data(), n > 0 ? static_cast<size_t>(n - 1) : 0);
        }
        btree_search_free(st);
        EXPECT_EQ(r, 0) << last_error();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the walk does not meet the accepted keys";
    }

    // Builds the case's tree, makes the chosen insert fail and checks that
    // it changed nothing; deletes still go through, and everything holds
    // from the files.
    void failedInsertChangesNothing(const SplitFailureCase& c)
    {
        int target = -1;
        std::vector<int> kept;
        std::vector<int> gone;
        ASSERT_NO_FATAL_FAILURE(failInsertThenDelete(c, 5000, target, kept, gone));
        ASSERT_NO_FATAL_FAILURE(expectKeys(c, kept, gone));
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_NO_FATAL_FAILURE(expectKeys(c, kept, gone));
    }

    int cacheBlocks_ = 3;
};

// With the fewest index buffers a cache may have, and with enough for every
// block a split changes to be pinned at once.
TEST_P(BTreeSplitFailure, FailedInsertChangesNothing)
{
    for (const int cacheBlocks : {3, 64})
    {
        SCOPED_TRACE(cacheBlocks);
        cacheBlocks_ = cacheBlocks;
        ASSERT_NO_FATAL_FAILURE(failedInsertChangesNothing(GetParam()));
    }
}

// 4096-byte blocks throughout: keys of 407 bytes give a node eight or so
// entries, keys of 1500 bytes two. A split below the root takes one new block
// a level, the root's two (both halves move).
INSTANTIATE_TEST_SUITE_P(
    Cases, BTreeSplitFailure,
    ::testing::Values(SplitFailureCase{"Limit_TwoLevels_ParentBlock", 407, 1, 2, 3, false},
                      SplitFailureCase{"Limit_ThreeLevels_TopBlock", 1500, 1, 3, 4, false},
                      SplitFailureCase{"Limit_RootSplit_FirstRootBlock", 407, 1, 2, 2, true},
                      SplitFailureCase{"Limit_RootSplit_SecondRootBlock", 1500, 1, 3, 2, true},
                      SplitFailureCase{"Create_TwoLevels_ParentBlock", 407, 0, 2, 3, false},
                      SplitFailureCase{"Create_RootSplit_SecondRootBlock", 1500, 0, 4, 3, true}),
    [](const ::testing::TestParamInfo<SplitFailureCase>& info) { return info.param.name; });

// ---- row-id replacement at the size limit ------------------------------------

struct ReplaceCase
{
    const char* name;
    int store;      // overflow store of the index
    int limitKind;  // the block kind the key's large list takes its blocks from
    bool farFails;  // an old id far from the new one's place frees no room there
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

// A key with many row ids (a large overflow list) in an index whose list
// blocks have reached the kind's size limit. Replacing one of its row ids by
// one whose place in the list is full (so that adding it would need a block)
// fails with nothing changed: the old pair is not lost. Replacing by one whose
// place the old id frees still works. Both hold after closing and reopening.
class ReplaceRowidAtLimit : public OneTreeTest<qdxtest::CoreFilesTest<::testing::TestWithParam<ReplaceCase>>>
{
protected:
    static constexpr int kIds = 3000;  // even row ids 2 .. 2 * kIds

    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_BLK_SIZE, 4096);
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(limit_size_key(k), 8);
        set_tuning_value(KVT_LIMIT_MODE, 1);
        set_tuning_value(limit_size_key(GetParam().limitKind), 1);
        ASSERT_NO_FATAL_FAILURE(createFiles("qdx_btreplace_"));
        rec_ = byteKeyRecord(8, "d");
        rec_.def.inlineCount = 2;
        rec_.def.overflowParam = 16;
        rec_.def.overflowStore = static_cast<int16_t>(GetParam().store);
        ASSERT_NO_FATAL_FAILURE(createTree());
    }

    // Every row id of the key, in the order the index gives them.
    std::vector<int32_t> ids()
    {
        std::vector<int32_t> out;
        BTreeSearchState* st = btree_search_new(ctx_);
        EXPECT_NE(st, nullptr);
        if (st == nullptr) return out;
        EXPECT_EQ(btree_search_start(st, BTS_EQUAL, kKey, nullptr), 0) << last_error();
        EXPECT_EQ(btree_set_direction(st, 0), 0);
        EXPECT_EQ(btree_next_key(st), 1) << last_error();
        const void* id = nullptr;
        int w = 0;
        while (btree_fetch_rowid(st, &id, &w) == 1) {
            int32_t v = 0;
            std::memcpy(&v, id, 4);
            out.push_back(v);
        }
        btree_search_free(st);
        return out;
    }

    void expectIds(const std::set<int32_t>& want)
    {
        std::vector<int32_t> got = ids();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "the key's row ids changed";
    }

    // The key with zero bytes after it (searches read past its terminator).
    static constexpr char kKey[16] = "dupkey";
};

TEST_P(ReplaceRowidAtLimit, FullPlaceKeepsTheOldPair)
{
    const int kind = GetParam().limitKind;
    std::set<int32_t> model;
    for (int32_t i = 1; i <= kIds; ++i) {
        const int32_t id = 2 * i;
        ASSERT_EQ(btree_insert(ctx_, kKey, &id), 0) << id << ": " << last_error();
        model.insert(id);
    }
    // Every block the kind may have is taken.
    for (;;) {
        int32_t b = 0;
        void* d = cache_allocate(cs_, kind, 0, &b);
        if (d == nullptr) {
            ASSERT_EQ(last_error(), 180013);
            break;
        }
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
    }
    // Odd ids go in until one needs a block: its place is full.
    int32_t full = 0;
    for (int32_t id = 1; id < 2 * kIds && full == 0; id += 2) {
        if (btree_insert(ctx_, kKey, &id) == 0) {
            model.insert(id);
            continue;
        }
        ASSERT_EQ(last_error(), 180013) << id;
        full = id;
    }
    ASSERT_NE(full, 0) << "no place of the list filled up";
    ASSERT_NO_FATAL_FAILURE(expectIds(model));

    // An old id far from that place: in a sorted list it frees no room
    // there, and the replacement fails with both ids as they were; a chain
    // takes the new id where the old one left room.
    const int32_t far = full < kIds ? 2 * kIds : 2;
    ASSERT_TRUE(model.count(far));
    set_error(0);
    if (GetParam().farFails) {
        EXPECT_EQ(btree_replace_rowid(ctx_, kKey, &far, &full), -1);
        EXPECT_EQ(last_error(), 180013);
    } else {
        ASSERT_EQ(btree_replace_rowid(ctx_, kKey, &far, &full), 0) << last_error();
        model.erase(far);
        model.insert(full);
    }
    ASSERT_NO_FATAL_FAILURE(expectIds(model));

    // An id next to the full place leaves room there for the new one.
    const int32_t fresh = GetParam().farFails ? full : full + 2;
    const int32_t near = fresh + 1;
    ASSERT_TRUE(model.count(near));
    ASSERT_FALSE(model.count(fresh));
    EXPECT_EQ(btree_replace_rowid(ctx_, kKey, &near, &fresh), 0) << last_error();
    model.erase(near);
    model.insert(fresh);
    ASSERT_NO_FATAL_FAILURE(expectIds(model));

    // An old id the key does not have changes nothing either.
    const int32_t absent = near;
    const int32_t other = 2 * kIds + 1;
    EXPECT_EQ(btree_replace_rowid(ctx_, kKey, &absent, &other), -1);
    EXPECT_EQ(last_error(), 50108);
    ASSERT_NO_FATAL_FAILURE(expectIds(model));

    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_NO_FATAL_FAILURE(expectIds(model));
}

INSTANTIATE_TEST_SUITE_P(Stores, ReplaceRowidAtLimit,
                         ::testing::Values(ReplaceCase{"RowIdTree", DUPSTORE_TREE, ODB, true},
                                           ReplaceCase{"Chain", DUPSTORE_CHAIN, BDB, false}),
                         [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });
} // namespace
