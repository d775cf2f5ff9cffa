// Plain B-tree indexes (kind 0) behind the exported data functions, checked
// from the inside: random inserts and deletes through qdx_ins_dat /
// qdx_del_dat / qdx_del_ids against an ordered model, the tree walked
// through the dispatch's search states, across closing and opening the
// workspace; and the catalogue counters, the workspace lock and the index
// lock with its bounded retry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btree.h"
#include "cache.h"
#include "dispatch.h"
#include "fileset.h"
#include "kelta.h"
#include "qdx.h"
#include "tuning.h"
#include "workspace.h"
#include "wslock.h"
#include "support/QdxTestSupport.h"
#include "support/QdxWorkspaceTest.h"

using namespace qdx;

namespace fs = std::filesystem;

namespace
{
using Bytes = std::string;  // a key or a row id as raw bytes
using Model = std::map<Bytes, std::set<Bytes>>;

QdxIndexInfo def(int type, int dataType, int rowidWidth, int unique = 0, int stringLength = 0,
                 int overflowStore = 0)
{
    QdxIndexInfo d{};
    d.type = static_cast<int16_t>(type);
    d.unique = static_cast<int16_t>(unique);
    d.rowid_width = static_cast<int16_t>(rowidWidth);
    d.data_type = static_cast<int16_t>(dataType);
    d.string_length = static_cast<int16_t>(stringLength);
    d.overflow_store = static_cast<int16_t>(overflowStore);
    return d;
}

// Every (key, row id) of an index in key order, through the kind's search
// slots: the keys must come strictly ascending, each with at least one row id.
Model walk(QdxIndex* idx, bool stringKeys)
{
    Model seen;
    IndexSearch* s = index_search_new(idx);
    EXPECT_NE(s, nullptr) << qdx_get_err();
    if (s == nullptr) return seen;
    EXPECT_EQ(index_search_start(s, BTS_ALL, nullptr, nullptr, nullptr), 0) << qdx_get_err();
    EXPECT_EQ(index_search_set_direction(s, 0), 0);
    Bytes previous;
    bool first = true;
    for (;;)
    {
        const int r = index_search_next_key(s);
        EXPECT_GE(r, 0) << qdx_get_err();
        if (r != 1) break;
        char key[600];
        const int length = index_search_get_key(s, key, sizeof key, 0);
        EXPECT_GT(length, 0);
        if (length <= 0) break;
        const Bytes k = stringKeys ? Bytes(key) : Bytes(key, static_cast<size_t>(length));
        if (!first)
        {
            // String keys in byte order; the others are 32-bit integers.
            if (stringKeys)
            {
                EXPECT_LT(previous, k);
            }
            else
            {
                int32_t a = 0, b = 0;
                std::memcpy(&a, previous.data(), 4);
                std::memcpy(&b, k.data(), 4);
                EXPECT_LT(a, b);
            }
        }
        EXPECT_EQ(seen.count(k), 0u) << "key delivered twice";
        first = false;
        previous = k;
        std::set<Bytes>& ids = seen[k];
        const void* rowid = nullptr;
        int width = 0;
        int n = 0;
        while (index_search_next_rowid(s, &rowid, &width) == 1)
        {
            EXPECT_TRUE(ids.insert(Bytes(static_cast<const char*>(rowid), static_cast<size_t>(width))).second)
                << "row id delivered twice";
            ++n;
        }
        EXPECT_GT(n, 0);
    }
    index_search_free(s);
    return seen;
}

class IndexBtreeTest : public qdxtest::WorkspaceTest
{
protected:
    IndexBtreeTest() : WorkspaceTest("qdx_index_btree_") {}

    void TearDown() override
    {
        WorkspaceTest::TearDown();
        reset_tuning_table();
    }

    void reopen()
    {
        ASSERT_EQ(qdx_cls_wks(ws_), 0) << qdx_get_err();
        ws_ = qdx_opn_wks(path_.c_str(), nullptr, "fio");
        ASSERT_NE(ws_, nullptr) << qdx_get_err();
    }
};

struct Config
{
    const char* name;
    QdxIndexInfo info;
    bool unique;
    bool stringKeys;
};

// Cases print by name (the default would print the struct's bytes, padding
// included).
void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

class IndexBtreeModelTest : public IndexBtreeTest, public ::testing::WithParamInterface<Config>
{
};

TEST_P(IndexBtreeModelTest, RandomChangesMatchTheModel)
{
    const Config& c = GetParam();
    ASSERT_EQ(qdx_cre_idx(ws_, "ix", &c.info), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    const int W = c.info.rowid_width;

    std::mt19937 rng(1234);
    auto makeKey = [&](int n) {
        if (c.stringKeys) return "k" + std::to_string(n * 2654435761u % 100000);
        const int32_t v = n * 7 - 2000;
        return Bytes(reinterpret_cast<const char*>(&v), 4);
    };
    auto makeRowid = [&](int n) {
        const uint64_t v = static_cast<uint64_t>(n) * 0x100000001ull;
        Bytes b(reinterpret_cast<const char*>(&v), 8);
        b.resize(static_cast<size_t>(W));
        if (W == 2) b = Bytes(reinterpret_cast<const char*>(&v), 2);
        return b;
    };

    Model model;
    auto pairExists = [&](const Bytes& k, const Bytes& r) {
        auto it = model.find(k);
        return it != model.end() && it->second.count(r) != 0;
    };
    const int rounds = 10000;
    for (int i = 0; i < rounds; ++i)
    {
        const int op = static_cast<int>(rng() % 100);
        const Bytes key = makeKey(static_cast<int>(rng() % 2000));
        const Bytes rowid = makeRowid(1 + static_cast<int>(rng() % (c.unique ? 100000 : 40)));
        const void* keys[] = {key.data(), nullptr};
        if (op < 60)
        {
            const bool refused = c.unique && model.count(key) != 0;
            const int r = qdx_ins_dat(idx, keys, rowid.data(), 0);
            ASSERT_EQ(r, refused ? -1 : 0) << i << " " << qdx_get_err();
            if (refused)
                ASSERT_EQ(qdx_get_err(), 150017);
            else
                model[key].insert(rowid);
        }
        else if (op < 90)
        {
            // Mostly a pair that exists.
            Bytes k = key, r = rowid;
            if (!model.empty() && op < 85)
            {
                auto it = model.lower_bound(key);
                if (it == model.end()) it = model.begin();
                k = it->first;
                auto id = it->second.begin();
                std::advance(id, static_cast<long>(rng() % it->second.size()));
                r = *id;
            }
            const void* dkeys[] = {k.data(), nullptr};
            const bool present = pairExists(k, r);
            ASSERT_EQ(qdx_del_dat(idx, dkeys, r.data()), present ? 0 : -1) << i << " " << qdx_get_err();
            if (present)
            {
                model[k].erase(r);
                if (model[k].empty()) model.erase(k);
            }
            else
            {
                ASSERT_EQ(qdx_get_err(), 150012);
            }
        }
        else if (op < 97)
        {
            const bool present = model.count(key) != 0;
            ASSERT_EQ(qdx_del_dat(idx, keys, nullptr), present ? 0 : -1) << i << " " << qdx_get_err();
            if (present)
                model.erase(key);
            else
                ASSERT_EQ(qdx_get_err(), 150012);
        }
        else
        {
            const Bytes other = makeRowid(1 + static_cast<int>(rng() % 40));
            const void* ids[] = {rowid.data(), other.data()};
            ASSERT_EQ(qdx_del_ids(idx, ids, 2), 0) << i << " " << qdx_get_err();
            for (auto it = model.begin(); it != model.end();)
            {
                it->second.erase(rowid);
                it->second.erase(other);
                it = it->second.empty() ? model.erase(it) : std::next(it);
            }
        }

        if ((i + 1) % 2500 == 0)
        {
            SCOPED_TRACE(i);
            ASSERT_EQ(walk(idx, c.stringKeys), model);
        }
        if (i + 1 == rounds / 2)
        {
            // The index stays open: closing the workspace closes it.
            ASSERT_NO_FATAL_FAILURE(reopen());
            idx = qdx_opn_idx(ws_, "ix", 0);
            ASSERT_NE(idx, nullptr) << qdx_get_err();
            ASSERT_EQ(walk(idx, c.stringKeys), model);
        }
    }
    ASSERT_GT(model.size(), 100u);

    // Clear empties the tree and leaves it usable.
    ASSERT_EQ(qdx_cls_idx(idx), 0);
    ASSERT_EQ(qdx_clr_idx(ws_, "ix"), 0) << qdx_get_err();
    idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    EXPECT_TRUE(walk(idx, c.stringKeys).empty());
    const Bytes key = makeKey(1), rowid = makeRowid(1);
    const void* keys[] = {key.data(), nullptr};
    ASSERT_EQ(qdx_ins_dat(idx, keys, rowid.data(), 0), 0) << qdx_get_err();
    EXPECT_EQ(walk(idx, c.stringKeys), (Model{{key, {rowid}}}));
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IndexBtreeModelTest,
    ::testing::Values(Config{"unique_i32", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4), true, false},
                      Config{"flagged_dups_i32", def(QDX_IDX_BTREE, QDX_DT_I32, 8, 1), true, false},
                      Config{"dups_chain_i32", def(QDX_IDX_BTREE, QDX_DT_I32, 4, 0, 0, 0), false, false},
                      Config{"dups_tree_i32", def(QDX_IDX_BTREE, QDX_DT_I32, 8, 0, 0, 1), false, false},
                      Config{"unique_text", def(QDX_IDX_UNIQUE_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 40), true, true},
                      Config{"dups_tree_text", def(QDX_IDX_BTREE, QDX_DT_BYTE_VARCHAR, 2, 0, 40, 1), false, true}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

char g_upper[64];
// Refuses keys beginning with "x"; turns every other key to capitals.
const void* refuseXUpperRest(const QdxCharsetOps* row, const void* key)
{
    if (static_cast<const char*>(key)[0] == 'x') return nullptr;
    return row->ascii_small_to_capital(key, g_upper);
}

TEST_F(IndexBtreeTest, PreparedKeysAreConvertedCopies)
{
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_BYTE_VARCHAR, 4, 0, 20);
    ASSERT_EQ(qdx_cre_idx(ws_, "ix", &d), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();

    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back("key" + std::to_string(i));
    std::vector<const void*> keys;
    for (const std::string& t : texts) keys.push_back(t.c_str());
    keys.push_back(nullptr);

    {
        // Without a convert function the caller's keys go through as they are.
        PreparedKeys prepared;
        ASSERT_EQ(prepared.prepare(idx, keys.data()), 0);
        EXPECT_EQ(prepared.keys(), keys.data());
    }
    ASSERT_EQ(qdx_set_sfn(idx, nullptr, refuseXUpperRest), 0) << qdx_get_err();
    {
        // Converted copies of the first 31 keys, then the end marker.
        PreparedKeys prepared;
        ASSERT_EQ(prepared.prepare(idx, keys.data()), 0) << qdx_get_err();
        const void* const* got = prepared.keys();
        for (int i = 0; i < kMaxPreparedKeys; ++i)
        {
            ASSERT_NE(got[i], nullptr) << i;
            EXPECT_NE(got[i], keys[static_cast<size_t>(i)]);
            EXPECT_NE(got[i], static_cast<const void*>(g_upper));
            std::string upper = texts[static_cast<size_t>(i)];
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_STREQ(static_cast<const char*>(got[i]), upper.c_str());
        }
        EXPECT_EQ(got[kMaxPreparedKeys], nullptr);
    }
    {
        // A refused second key fails the whole preparation (the copy of the
        // first is freed) with 150015.
        const void* two[] = {"fine", "xrefused", nullptr};
        PreparedKeys prepared;
        EXPECT_EQ(prepared.prepare(idx, two), -1);
        EXPECT_EQ(qdx_get_err(), 150015);
        EXPECT_EQ(prepared.keys(), nullptr);
        const void* none[] = {nullptr};
        EXPECT_EQ(prepared.prepare(idx, none), -1);
        EXPECT_EQ(qdx_get_err(), 150015);
    }
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

TEST_F(IndexBtreeTest, CountersNumbersAndLockNodes)
{
    EXPECT_EQ(ws_->indexCount, 0);
    EXPECT_EQ(ws_->indexCounter, 0);
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4);
    for (const char* name : {"one", "two", "three"}) ASSERT_EQ(qdx_cre_idx(ws_, name, &d), 0) << qdx_get_err();

    // A refused creation changes nothing.
    const QdxIndexInfo refused = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_SERIAL, 4);
    EXPECT_EQ(qdx_cre_idx(ws_, "four", &refused), -1);
    EXPECT_EQ(qdx_get_err(), 150005);
    IndexDefinition badKind = definition_from_api(d);
    badKind.kind = 7;
    EXPECT_EQ(index_create(ws_, "four", badKind), -1);
    EXPECT_EQ(qdx_get_err(), 150006);
    EXPECT_EQ(ws_->indexCount, 3);
    EXPECT_EQ(ws_->indexCounter, 3);

    // Opening "two" makes its lock node; dropping it removes the node.
    QdxIndex* two = qdx_opn_idx(ws_, "two", 0);
    ASSERT_NE(two, nullptr) << qdx_get_err();
    const int32_t twoNumber = two->rec.number;
    EXPECT_EQ(twoNumber, 2);
    ASSERT_EQ(qdx_cls_idx(two), 0);
    auto hasLockNode = [&](int32_t number) {
        for (LockNode* n = ws_->indexLocks; n != nullptr; n = n->next)
            if (n->key == number) return true;
        return false;
    };
    EXPECT_TRUE(hasLockNode(twoNumber));
    ASSERT_EQ(qdx_del_idx(ws_, "two"), 0) << qdx_get_err();
    EXPECT_FALSE(hasLockNode(twoNumber));
    EXPECT_EQ(ws_->indexCount, 2);
    EXPECT_EQ(ws_->indexCounter, 3);

    // Numbers are never reused, and the counters are on disk.
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(ws_->indexCount, 2);
    EXPECT_EQ(ws_->indexCounter, 3);
    ASSERT_EQ(qdx_cre_idx(ws_, "four", &d), 0) << qdx_get_err();
    QdxCatalogRecord rec{};
    ASSERT_EQ(index_record(ws_, "four", &rec), 0);
    EXPECT_EQ(rec.number, 4);
    EXPECT_EQ(rec.fieldCount, 1);
    EXPECT_EQ(rec.def.kind, 0);
    EXPECT_GT(rec.root, 0);
    ASSERT_EQ(index_record(ws_, "three", &rec), 0);
    EXPECT_EQ(rec.number, 3);
}

// An interrupt reaches the search state behind the dispatch: a walk over the
// many row ids of one key stops with 150018 at its next step.
TEST_F(IndexBtreeTest, InterruptStopsAWalkOverTheRowIdsOfAKey)
{
    const QdxIndexInfo d = def(QDX_IDX_BTREE, QDX_DT_I32, 4);
    ASSERT_EQ(qdx_cre_idx(ws_, "ix", &d), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    const int32_t key = 5;
    const void* keys[] = {&key, nullptr};
    for (int32_t id = 1; id <= 1100; ++id) ASSERT_EQ(qdx_ins_dat(idx, keys, &id, 0), 0) << qdx_get_err();

    IndexSearch* s = index_search_new(idx);
    ASSERT_NE(s, nullptr) << qdx_get_err();
    ASSERT_EQ(index_search_start(s, BTS_EQUAL, &key, nullptr, nullptr), 0) << qdx_get_err();
    ASSERT_EQ(index_search_set_direction(s, 0), 0);
    ASSERT_EQ(index_search_next_key(s), 1);
    const void* rowid = nullptr;
    int width = 0;
    ASSERT_EQ(index_search_next_rowid(s, &rowid, &width), 1) << qdx_get_err();
    ASSERT_EQ(index_search_next_rowid(s, &rowid, &width), 1) << qdx_get_err();
    EXPECT_EQ(index_search_interrupt(s), 0);
    EXPECT_EQ(index_search_next_rowid(s, &rowid, &width), -1);
    EXPECT_EQ(qdx_get_err(), 150018);
    EXPECT_EQ(index_search_interrupt(nullptr), -1);
    index_search_free(s);
    EXPECT_EQ(qdx_cls_idx(idx), 0);
}

TEST_F(IndexBtreeTest, IndexLockIsExclusiveWithBoundedRetry)
{
    set_tuning_value(KVT_LOCK_RETRY, 3);
    set_tuning_value(KVT_LOCK_SLEEP, 1);
    const QdxIndexInfo d = def(QDX_IDX_BTREE, QDX_DT_I32, 4);
    ASSERT_EQ(qdx_cre_idx(ws_, "ix", &d), 0) << qdx_get_err();
    QdxIndex* idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();

    // Busy for a second open, for clear and for drop, also in this thread.
    EXPECT_EQ(qdx_opn_idx(ws_, "ix", 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 140402);
    EXPECT_EQ(qdx_clr_idx(ws_, "ix"), -1);
    EXPECT_EQ(qdx_get_err(), 140402);
    EXPECT_EQ(qdx_del_idx(ws_, "ix"), -1);
    EXPECT_EQ(qdx_get_err(), 140402);
    // Those failures left the workspace lock free: catalogue calls work.
    QdxIndexInfo got{};
    EXPECT_EQ(qdx_get_ixi(ws_, "ix", &got), 0) << qdx_get_err();
    // The index is untouched and still usable through its handle.
    const int32_t k = 1, r = 2;
    const void* keys[] = {&k, nullptr};
    EXPECT_EQ(qdx_ins_dat(idx, keys, &r, 0), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx), 0);

    idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_del_dat(idx, keys, &r), 0) << qdx_get_err();
    ASSERT_EQ(qdx_cls_idx(idx), 0);
}

TEST_F(IndexBtreeTest, IndexNumberSharedByTwoRecordsIsDamageNotABusyLock)
{
    // Few, short attempts: a wait for the lock ends in 140402.
    set_tuning_value(KVT_LOCK_RETRY, 3);
    set_tuning_value(KVT_LOCK_SLEEP, 1);
    const QdxIndexInfo d = def(QDX_IDX_BTREE, QDX_DT_I32, 4);
    for (const char* name : {"one", "two"}) ASSERT_EQ(qdx_cre_idx(ws_, name, &d), 0) << qdx_get_err();
    // A damaged catalogue: the record of "two" carries the number of "one".
    QdxCatalogRecord one{};
    QdxCatalogRecord two{};
    ASSERT_EQ(index_record(ws_, "one", &one), 0);
    ASSERT_EQ(index_record(ws_, "two", &two), 0);
    ASSERT_NE(one.number, two.number);
    two.number = one.number;
    ASSERT_EQ(catalog_delete(ws_, "two"), 0) << qdx_get_err();
    ASSERT_EQ(catalog_insert(ws_, two), 0) << qdx_get_err();
    ASSERT_NO_FATAL_FAILURE(reopen());

    // Whichever of the two is open, the other is refused as damaged at
    // once; a second open of the open one is only busy, as ever.
    for (const auto& [open, other] : {std::pair{"one", "two"}, std::pair{"two", "one"}})
    {
        SCOPED_TRACE(open);
        QdxIndex* idx = qdx_opn_idx(ws_, open, 0);
        ASSERT_NE(idx, nullptr) << qdx_get_err();
        EXPECT_EQ(qdx_opn_idx(ws_, other, 0), nullptr);
        EXPECT_EQ(qdx_get_err(), 40501);
        EXPECT_EQ(qdx_opn_idx(ws_, open, 0), nullptr);
        EXPECT_EQ(qdx_get_err(), 140402);
        // The refusals left the open index and its lock as they were.
        const int32_t k = 5, r = 6;
        const void* keys[] = {&k, nullptr};
        EXPECT_EQ(qdx_ins_dat(idx, keys, &r, 0), 0) << qdx_get_err();
        EXPECT_EQ(qdx_del_dat(idx, keys, &r), 0) << qdx_get_err();
        ASSERT_EQ(qdx_cls_idx(idx), 0);
    }
}

TEST_F(IndexBtreeTest, SecondOpenWaitsForTheFirstClose)
{
    // Enough attempts that the holder's close always comes within them.
    set_tuning_value(KVT_LOCK_RETRY, 1000);
    set_tuning_value(KVT_LOCK_SLEEP, 5);
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4);
    ASSERT_EQ(qdx_cre_idx(ws_, "ix", &d), 0) << qdx_get_err();
    QdxIndex* held = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(held, nullptr) << qdx_get_err();

    std::atomic<bool> started{false};
    QdxIndex* second = nullptr;
    std::thread waiter([&] {
        started = true;
        second = qdx_opn_idx(ws_, "ix", 0);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(qdx_cls_idx(held), 0);
    waiter.join();
    ASSERT_NE(second, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_cls_idx(second), 0);
}

TEST_F(IndexBtreeTest, BusyWorkspaceLock)
{
    set_tuning_value(KVT_LOCK_RETRY, 2);
    set_tuning_value(KVT_LOCK_SLEEP, 1);
    const QdxIndexInfo d = def(QDX_IDX_UNIQUE_BTREE, QDX_DT_I32, 4);
    ASSERT_EQ(qdx_cre_idx(ws_, "ix", &d), 0) << qdx_get_err();

    // Held shared (as by a running search): opening works, catalogue changes
    // and reads that need it exclusively do not.
    ASSERT_EQ(workspace_lock_take(ws_, LOCK_SHARED), 0);
    QdxIndex* idx = qdx_opn_idx(ws_, "ix", 0);
    EXPECT_NE(idx, nullptr) << qdx_get_err();
    if (idx != nullptr)
    {
        EXPECT_EQ(qdx_cls_idx(idx), 0);
    }
    EXPECT_EQ(qdx_cre_idx(ws_, "other", &d), -1);
    EXPECT_EQ(qdx_get_err(), 140401);
    int count = 0;
    EXPECT_EQ(qdx_get_ixl(ws_, nullptr, &count), -1);
    EXPECT_EQ(qdx_get_err(), 140401);
    EXPECT_EQ(qdx_del_idx(ws_, "ix"), -1);
    EXPECT_EQ(qdx_get_err(), 140401);
    ASSERT_EQ(workspace_lock_release(ws_), 0);

    // Held exclusively: even the look-up of an open waits and gives up.
    ASSERT_EQ(workspace_lock_take(ws_, LOCK_EXCLUSIVE), 0);
    EXPECT_EQ(qdx_opn_idx(ws_, "ix", 0), nullptr);
    EXPECT_EQ(qdx_get_err(), 140401);
    EXPECT_EQ(qdx_clr_idx(ws_, "ix"), -1);
    EXPECT_EQ(qdx_get_err(), 140401);
    ASSERT_EQ(workspace_lock_release(ws_), 0);

    // Nothing was left held.
    EXPECT_EQ(qdx_get_ixl(ws_, nullptr, &count), 0) << qdx_get_err();
    EXPECT_EQ(count, 1);
    idx = qdx_opn_idx(ws_, "ix", 0);
    ASSERT_NE(idx, nullptr) << qdx_get_err();
    EXPECT_EQ(qdx_cls_idx(idx), 0);
    EXPECT_EQ(ws_->lock.state, LOCK_FREE);
}

TEST_F(IndexBtreeTest, DropFreesTheBlocksForReuse)
{
    // Fill an index with keys of several row ids over many blocks, drop it,
    // and fill a second one alike: the dropped blocks are reused, so no kind
    // grows.
    const QdxIndexInfo d = def(QDX_IDX_BTREE, QDX_DT_I32, 4, 0, 0, 1);
    auto fill = [&](const char* name) {
        ASSERT_EQ(qdx_cre_idx(ws_, name, &d), 0) << qdx_get_err();
        QdxIndex* idx = qdx_opn_idx(ws_, name, 0);
        ASSERT_NE(idx, nullptr) << qdx_get_err();
        for (int32_t n = 0; n < 15000; ++n)
        {
            const int32_t k = n % 3000, r = n / 3000 + 1;
            const void* keys[] = {&k, nullptr};
            ASSERT_EQ(qdx_ins_dat(idx, keys, &r, 0), 0) << qdx_get_err();
        }
        ASSERT_EQ(qdx_cls_idx(idx), 0);
    };
    auto lastBlocks = [&] {
        std::vector<int32_t> last;
        for (int kind : {IDB, ODB, BDB})
        {
            AllocRecord rec{};
            EXPECT_EQ(fileset_read_alloc(cacheset_files(ws_->caches), kind, &rec), 0);
            last.push_back(rec.lastBlock);
        }
        return last;
    };
    ASSERT_NO_FATAL_FAILURE(fill("first"));
    ASSERT_NO_FATAL_FAILURE(reopen());
    const std::vector<int32_t> before = lastBlocks();
    EXPECT_GT(before[0], 20);
    EXPECT_GT(before[1], 0);
    ASSERT_EQ(qdx_del_idx(ws_, "first"), 0) << qdx_get_err();
    ASSERT_NO_FATAL_FAILURE(fill("second"));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(lastBlocks(), before);
}
} // namespace
