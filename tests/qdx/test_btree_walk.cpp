// Walks of a B-tree through one search state while the caches evict its
// leaves and while the tree changes between moves, compared with an ordered
// model: a step within a leaf reads the leaf without fetching it again, and
// must never deliver what a buffer held before it was evicted, reused or
// rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"
#include "typed.h"
#include "btree_walk.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
using Bytes = std::string;

struct WalkConfig
{
    const char* name;
    int dataType;
    int varLen;
    int N;              // inline row ids (below 2: one id per key)
    int overflowParam;
    int selector;
    int keySpace;       // distinct keys drawn from
    int idSpace;        // row ids drawn from 1 .. idSpace
};

void PrintTo(const WalkConfig& c, std::ostream* os) { *os << c.name; }

constexpr int kLanguage = 2;
constexpr int kDamaged = 50109;

class BTreeWalk : public qdxtest::CoreFilesTest<::testing::TestWithParam<WalkConfig>>
{
protected:
    void SetUp() override
    {
        const WalkConfig& c = GetParam();
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        set_tuning_value(KVT_BLK_SIZE, 4096);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), 8);
        // Three index buffers: every look-up between two moves evicts the
        // leaf the walk is on and sets its buffer up for another block.
        set_tuning_value(cache_size_key(IDB), 3);
        createFiles("qdx_btree_walk_");
        if (cs_ == nullptr) return;
        rec_.def.kind = 0;
        rec_.def.inlineCount = static_cast<int16_t>(c.N);
        rec_.def.overflowParam = static_cast<int16_t>(c.overflowParam);
        rec_.def.rowidWidth = 4;
        rec_.def.dataType = static_cast<int16_t>(c.dataType);
        rec_.def.varcharLength = static_cast<int16_t>(c.varLen);
        rec_.def.overflowStore = static_cast<int16_t>(c.selector);
        rec_.number = 7;
        rec_.fieldCount = 1;
        std::strcpy(rec_.name, "w");
        ASSERT_EQ(btree_create(cs_, kLanguage, &rec_), 0) << last_error();
        ctx_ = btree_open(cs_, kLanguage, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    void TearDown() override
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        CoreFilesTest::TearDown();
    }

    bool varKeys() const { return GetParam().dataType == QDX_DT_BYTE_VARCHAR; }

    // A key in its stored form: an int, or a string of varying length with
    // its terminator.
    Bytes key(int v) const
    {
        if (!varKeys()) return Bytes(reinterpret_cast<const char*>(&v), 4);
        Bytes s = "k" + std::to_string(v * 7919 % 100003);
        s.append(static_cast<size_t>(v % 13), 'x');
        s.push_back('\0');
        return s;
    }
    static Bytes id(int v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }

    struct KeyOrder
    {
        int dataType;
        bool operator()(const Bytes& a, const Bytes& b) const
        {
            // Padded copies: the typed compare may read a few bytes past a short key.
            const Bytes pa = a + Bytes(8, '\0'), pb = b + Bytes(8, '\0');
            int r = 0;
            typed_compare(kLanguage, dataType, pa.data(), pb.data(), &r);
            return r < 0;
        }
    };
    using Model = std::map<Bytes, std::set<Bytes>, KeyOrder>;

    void insert(Model& m, int k, int i)
    {
        const Bytes kb = key(k), ib = id(i);
        const bool dups = GetParam().N >= 2;
        auto it = m.find(kb);
        if (it != m.end() && (!dups || it->second.count(ib) != 0)) return;
        ASSERT_EQ(btree_insert(ctx_, (kb + Bytes(8, '\0')).data(), ib.data()), 0) << last_error();
        m[kb].insert(ib);
    }

    void erase(Model& m, Model::iterator it)
    {
        // A whole key of a unique tree; one of its ids otherwise.
        const Bytes kb = it->first + Bytes(8, '\0');
        const Bytes ib = *it->second.begin();
        ASSERT_EQ(btree_delete(ctx_, kb.data(), ib.data()), 0) << last_error();
        it->second.erase(it->second.begin());
        if (it->second.empty() || GetParam().N < 2) m.erase(it);
    }

    // An equality search on another state: its descent fetches blocks
    // through the three buffers, so the walk's leaf is evicted.
    void evict(int v)
    {
        BTreeSearchState* other = btree_search_new(ctx_);
        ASSERT_NE(other, nullptr);
        const Bytes kb = key(v) + Bytes(8, '\0');
        ASSERT_EQ(btree_search_start(other, BTS_EQUAL, kb.data(), nullptr), 0) << last_error();
        ASSERT_GE(btree_next_key(other), 0) << last_error();
        btree_search_free(other);
    }

    // The current entry's key and ids, checked against the model.
    void readEntry(BTreeSearchState* st, const Model& m, Bytes& out, const std::string& what)
    {
        char kb[1024];
        const int n = btree_get_key(st, kb, sizeof kb);
        ASSERT_GT(n, 0) << what;
        out.assign(kb, static_cast<size_t>(n));
        if (!varKeys()) out.resize(4);
        const auto it = m.find(out);
        ASSERT_NE(it, m.end()) << what << ": the walk delivered a key the tree does not hold";
        std::set<Bytes> ids;
        const void* p = nullptr;
        int w = 0;
        int r;
        while ((r = btree_fetch_rowid(st, &p, &w)) == 1) ids.insert(Bytes(static_cast<const char*>(p), w));
        ASSERT_EQ(r, 0) << what << " " << last_error();
        ASSERT_EQ(ids, it->second) << what << ": row ids of a key";
    }

    // Every block of the tree can be written back, which a pin left over
    // from a walk would refuse.
    void expectNoPins()
    {
        ASSERT_EQ(cache_flush(cs_, IDB, 0, false), 0) << last_error();
        AllocRecord a{};
        ASSERT_EQ(fileset_read_alloc(fs_, IDB, &a), 0);
        ASSERT_GT(a.lastBlock, 2);
        for (int32_t b = 1; b <= a.lastBlock; ++b)
        {
            void* d = cache_fetch(cs_, IDB, b, 0);
            ASSERT_NE(d, nullptr) << b << " " << last_error();
            EXPECT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << "block " << b << " still pinned: " << last_error();
        }
    }

    BTreeContext* ctx_ = nullptr;
    QdxCatalogRecord rec_{};
};

// Whole walks in both directions with a look-up between every two moves:
// exactly the model's keys in order, each with its row ids.
TEST_P(BTreeWalk, EvictionBetweenMovesKeepsTheWalkExact)
{
    const WalkConfig& c = GetParam();
    std::mt19937 rng(77);
    Model m(KeyOrder{c.dataType});
    for (int i = 0; i < 6000; ++i)
    {
        insert(m, static_cast<int>(rng() % c.keySpace), 1 + static_cast<int>(rng() % c.idSpace));
        if (HasFatalFailure()) return;
    }
    for (int direction = 0; direction < 2; ++direction)
    {
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(qdxtest::startWalk(st, direction), 0);
        std::vector<Bytes> want;
        for (const auto& kv : m) want.push_back(kv.first);
        if (direction == 1) std::reverse(want.begin(), want.end());
        size_t i = 0;
        int r;
        while ((r = btree_next_key(st)) == 1)
        {
            ASSERT_LT(i, want.size());
            Bytes k;
            readEntry(st, m, k, "entry " + std::to_string(i));
            if (HasFatalFailure()) return;
            ASSERT_EQ(k, want[i]) << "entry " << i << " direction " << direction;
            ++i;
            if (i % 3 != 0) evict(static_cast<int>(rng() % c.keySpace));
            if (HasFatalFailure()) return;
        }
        ASSERT_EQ(r, 0) << last_error();
        EXPECT_EQ(i, want.size());
        btree_search_free(st);
    }
    expectNoPins();
}

// Inserts and deletes between moves split, merge and free leaves under the
// walk. A move with no change since the one before delivers the model's
// neighbour of the previous key; a move after a change delivers a key the
// tree holds with its current row ids, or ends the walk (a walk goes by
// position: its leaf may have gone, its end position may have moved).
TEST_P(BTreeWalk, ChangesBetweenMovesNeverDeliverStaleEntries)
{
    const WalkConfig& c = GetParam();
    std::mt19937 rng(2024);
    Model m(KeyOrder{c.dataType});
    for (int i = 0; i < 4000; ++i)
    {
        insert(m, static_cast<int>(rng() % c.keySpace), 1 + static_cast<int>(rng() % c.idSpace));
        if (HasFatalFailure()) return;
    }
    BTreeSearchState* st = nullptr;
    int direction = 0;
    bool havePrev = false, changedSinceMove = false, changedSinceStart = false;
    Bytes prev;
    int moves = 0, exact = 0, restarts = 0, changes = 0;
    auto restart = [&]() {
        btree_search_free(st);
        st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        direction = static_cast<int>(rng() % 2);
        ASSERT_EQ(qdxtest::startWalk(st, direction), 0);
        havePrev = changedSinceMove = changedSinceStart = false;
        ++restarts;
    };
    restart();
    for (int step = 0; step < 12000 && !HasFatalFailure(); ++step)
    {
        const unsigned action = rng() % 100;
        if (action < 12 || (action < 20 && m.size() < 500))
        {
            // Inserts, often into keys the tree has (a row id more for a
            // duplicate key is a write of the leaf entry alone).
            for (int n = 1 + static_cast<int>(rng() % 40); n > 0; --n)
                insert(m, static_cast<int>(rng() % c.keySpace), 1 + static_cast<int>(rng() % c.idSpace));
            changedSinceMove = changedSinceStart = true;
            ++changes;
        }
        else if (action < 20)
        {
            // A run of deletes next to the walk's key empties its leaf.
            auto it = havePrev ? m.lower_bound(prev) : m.begin();
            for (int n = static_cast<int>(rng() % 300); n > 0 && !m.empty(); --n)
            {
                if (it == m.end()) it = m.begin();
                const Bytes k = it->first;
                erase(m, it);
                if (HasFatalFailure()) return;
                it = m.upper_bound(k);
            }
            changedSinceMove = changedSinceStart = true;
            ++changes;
        }
        else if (action < 30)
            evict(static_cast<int>(rng() % c.keySpace));
        else if (action < 32)
            restart();
        else if (action < 35 && havePrev && !changedSinceStart)
        {
            // Turning round on an entry: the next move gives the neighbour on the other side.
            direction ^= 1;
            ASSERT_EQ(btree_set_direction(st, direction), 0);
        }
        else
        {
            const int r = btree_next_key(st);
            ++moves;
            if (r < 0)
            {
                // A position in a leaf that was freed and set up as an inner
                // node is refused as damage, never read as entries.
                ASSERT_TRUE(changedSinceStart) << last_error();
                ASSERT_EQ(last_error(), kDamaged);
                restart();
                continue;
            }
            if (r == 0)
            {
                if (!changedSinceStart)
                {
                    // A true end: nothing beyond the previous key.
                    if (havePrev)
                    {
                        ASSERT_TRUE(direction == 0 ? m.upper_bound(prev) == m.end()
                                                   : m.lower_bound(prev) == m.begin());
                    }
                    else
                    {
                        ASSERT_TRUE(m.empty());
                    }
                }
                restart();
                continue;
            }
            Bytes k;
            readEntry(st, m, k, "move " + std::to_string(moves));
            if (HasFatalFailure()) break;
            if (!changedSinceMove)
            {
                Model::const_iterator want;
                if (!havePrev)
                    want = direction == 0 ? m.cbegin() : std::prev(m.cend());
                else if (direction == 0)
                    want = m.upper_bound(prev);
                else
                {
                    want = m.lower_bound(prev);
                    ASSERT_NE(want, m.cbegin());
                    --want;
                }
                ASSERT_NE(want, m.cend());
                ASSERT_EQ(k, want->first) << "move " << moves << " direction " << direction;
                ++exact;
            }
            prev = k;
            havePrev = true;
            changedSinceMove = false;
        }
    }
    btree_search_free(st);
    // The mix must have walked far between changes and changed the tree often.
    EXPECT_GT(exact, 3000);
    EXPECT_GT(changes, 800);
    EXPECT_GT(restarts, 100);
    expectNoPins();
}

// A leaf whose two sibling links both name itself (a damaged file): a walk
// that leaves it is led straight back into it, past the check of the link
// it came through. Entering the leaf again must end the walk with 50109
// rather than deliver its keys once more, round after round. The first leaf
// is damaged for a forward walk, the last one for a backward walk.
TEST_P(BTreeWalk, LeafLinkedToItselfEndsTheWalk)
{
    const WalkConfig& c = GetParam();
    Model m(KeyOrder{c.dataType});
    for (int i = 0; i < 2000; ++i)
    {
        insert(m, i, 1 + i % c.idSpace);
        if (HasFatalFailure()) return;
    }
    for (int direction = 0; direction < 2; ++direction)
    {
        SCOPED_TRACE(direction == 0 ? "forward" : "backward");
        BtPath path;
        ASSERT_EQ(bt_descend(ctx_, nullptr, direction == 0 ? BT_FIRST : BT_LAST, path), 0) << last_error();
        const int32_t leaf = path.block[path.depth - 1];
        ASSERT_NE(leaf, rec_.root) << "the tree must have more than one leaf";
        uint8_t links[8];
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, leaf, 0));
        ASSERT_NE(d, nullptr);
        std::memcpy(links, d, 8);
        bt_put32(d, leaf);
        bt_put32(d + 4, leaf);
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
        btree_forget_parses(ctx_);

        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(qdxtest::startWalk(st, direction), 0);
        int r = 1;
        size_t steps = 0;
        while (r == 1 && steps <= 2 * m.size())
        {
            r = btree_next_key(st);
            ++steps;
        }
        btree_search_free(st);
        EXPECT_EQ(r, -1) << "after " << steps << " steps";
        EXPECT_EQ(last_error(), kDamaged);

        d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, leaf, 0));
        ASSERT_NE(d, nullptr);
        std::memcpy(d, links, 8);
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
        btree_forget_parses(ctx_);
    }
}

// A search read far ahead, set back before its first key, then the keys
// from its first on deleted over more than a leaf holds: turned forward
// again, it leaves its start leaf for the next one and delivers a key the
// tree holds (entering that leaf, its order check must not compare that key
// with one read before the search was set back) or ends.
TEST_P(BTreeWalk, SearchSetBackBeforeItsFirstKeyStepsOverDeletedKeys)
{
    const WalkConfig& c = GetParam();
    Model m(KeyOrder{c.dataType});
    for (int i = 0; i < 1500; ++i)
    {
        insert(m, i, 1 + i % c.idSpace);
        if (HasFatalFailure()) return;
    }
    constexpr int kStartAt = 250;
    const Bytes op = std::next(m.begin(), kStartAt)->first + Bytes(8, '\0');
    BTreeSearchState* st = btree_search_new(ctx_);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(btree_search_start(st, BTS_GREATER_EQUAL, op.data(), nullptr), 0) << last_error();
    ASSERT_EQ(btree_set_direction(st, 0), 0);
    Bytes k;
    for (int step = 0; step < 1000; ++step)
    {
        ASSERT_EQ(btree_next_key(st), 1) << last_error();
        readEntry(st, m, k, "read ahead");
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(btree_reposition(st, 2), 0);
    for (int n = 0; n < 400; ++n)
    {
        const Bytes kb = std::next(m.begin(), kStartAt)->first;
        while (m.count(kb) != 0)
        {
            erase(m, m.find(kb));
            if (HasFatalFailure()) return;
        }
    }
    ASSERT_EQ(btree_set_direction(st, 0), 0);
    const int r = btree_next_key(st);
    ASSERT_GE(r, 0) << last_error();
    if (r == 1) readEntry(st, m, k, "after the deletes");
    btree_search_free(st);
}

const WalkConfig kWalks[] = {
    {"i32_unique", QDX_DT_I32, 0, 0, 0, 0, 20000, 100000},
    {"bytes_dups_tree", QDX_DT_BYTE_VARCHAR, 40, 2, 32, DUPSTORE_TREE, 2500, 60},
    {"bytes_dups_chain", QDX_DT_BYTE_VARCHAR, 40, 2, 32, DUPSTORE_CHAIN, 2500, 60},
};

INSTANTIATE_TEST_SUITE_P(Configs, BTreeWalk, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<WalkConfig>& info) { return info.param.name; });
} // namespace
