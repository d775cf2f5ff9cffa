// The B-tree core over a real file set and small block caches in a temporary
// folder (KELTA's plain-file functions): a randomized comparison with an
// ordered model across data types, row-id widths, unique trees and trees with
// duplicates (both overflow stores), the edge cases of the layout, and the
// dump stream.
#include <gtest/gtest.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "cache.h"
#include "charset.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "kelta.h"
#include "locks.h"
#include "tuning.h"
#include "typed.h"
#include "btree_walk.h"
#include "support/QdxCoreTestSupport.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace
{
using Bytes = std::string;  // raw bytes of a key or a row id

QdxCatalogRecord makeRecord(int dataType, int varLen, int W, int N, int overflowParam, int selector, int number = 7)
{
    QdxCatalogRecord r{};
    r.def.kind = 0;
    r.def.inlineCount = static_cast<int16_t>(N);
    r.def.overflowParam = static_cast<int16_t>(overflowParam);
    r.def.rowidWidth = static_cast<int16_t>(W);
    r.def.dataType = static_cast<int16_t>(dataType);
    r.def.varcharLength = static_cast<int16_t>(varLen);
    r.def.overflowStore = static_cast<int16_t>(selector);
    r.number = number;
    r.fieldCount = 1;
    std::strcpy(r.name, "t");
    return r;
}

// ---- fixture -------------------------------------------------------------------

// Steps a started search key by key, handing each to `take`, until it ends:
// 0 at its end, or the failure code of the step that failed.
template <typename Take>
int forEachKey(BTreeSearchState* st, int rc, Take&& take)
{
    while (rc == 0)
    {
        const int r = btree_next_key(st);
        if (r <= 0) return r;
        take();
    }
    return rc;
}

class BTreeTest : public qdxtest::FioDriverTest<>
{
protected:
    // A tree of one key more than a leaf holds, split into two leaves: left
    // [0, l), right [l, cap].
    struct TwoLeaves
    {
        int cap = 0;
        int l = 0;
        int32_t leftLeaf = 0;
        int32_t rightLeaf = 0;
    };
    void fillTwoLeaves(TwoLeaves& t)
    {
        createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
        t.cap = ctx_->leafCapacity;
        for (int i = 0; i <= t.cap; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0);
        t.l = t.cap * 80 / 100;
        t.rightLeaf = header(rec_.root, 8);
        t.leftLeaf = header(t.rightLeaf, 0);
        ASSERT_NE(t.leftLeaf, 0);
    }

    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), 8);
        // A root split pins three index blocks at once and nothing pins more.
        set_tuning_value(cache_size_key(IDB), 3);
        dir_ = qdxtest::freshPath(::testing::TempDir(), "qdx_btree_").string();
        driver_ = driver_find("fio");
        ASSERT_GE(driver_, 0);
    }

    void TearDown() override
    {
        closeTree();
        if (cs_ != nullptr) cacheset_close(cs_);
        if (fs_ != nullptr) fileset_close(fs_);
        cs_ = nullptr;
        fs_ = nullptr;
        qdxtest::removeFolder(dir_);
    }

    void createFiles(int blockSize = 4096)
    {
        set_tuning_value(KVT_BLK_SIZE, blockSize);
        fs_ = fileset_create(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << last_error();
        cs_ = cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << last_error();
    }

    void createTree(const QdxCatalogRecord& def, int language = 2, int blockSize = 4096)
    {
        createFiles(blockSize);
        rec_ = def;
        lang_ = language;
        ASSERT_EQ(btree_create(cs_, lang_, &rec_), 0) << last_error();
        ctx_ = btree_open(cs_, lang_, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    // A tree of 1000 short keys, enough for a root above its leaves.
    void createTwoLevelTree()
    {
        createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 32, 4, 0, 0, 0));
        for (int i = 0; i < 1000; ++i)
        {
            const std::string k = "key" + std::to_string(i);
            ASSERT_EQ(btree_insert(ctx_, k.c_str(), &i), 0);
        }
        ASSERT_NE(header(rec_.root, 8), 0) << "the root is an internal node";
    }

    void closeTree()
    {
        btree_close(ctx_);
        ctx_ = nullptr;
    }

    // Closes the tree, the caches and the file set, and opens them again.
    void reopen()
    {
        closeTree();
        ASSERT_EQ(cacheset_close(cs_), 0) << last_error();
        cs_ = nullptr;
        fileset_close(fs_);
        fs_ = fileset_open(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << last_error();
        cs_ = cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << last_error();
        ctx_ = btree_open(cs_, lang_, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    // The tree's leaves in the order of their links, from the first.
    std::vector<int32_t> leafChain()
    {
        std::vector<int32_t> leaves;
        BtPath path;
        if (bt_descend(ctx_, nullptr, BT_FIRST, path) != 0)
        {
            ADD_FAILURE() << last_error();
            return leaves;
        }
        for (int32_t b = path.block[path.depth - 1]; b != 0; b = header(b, 4)) leaves.push_back(b);
        return leaves;
    }

    // Reads a header field of a block (0 left, 4 right, 8 child, 12 count).
    int32_t header(int32_t block, int offset)
    {
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, block, 0));
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return -1;
        const int32_t v = bt_get32(d + offset);
        cache_release(cs_, d, CACHE_UNPIN);
        return v;
    }

    // Applies f to a pinned block and writes it back; the tree is told that
    // its blocks changed behind it.
    void patchBlock(int32_t block, const std::function<void(uint8_t*)>& f)
    {
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, block, 0));
        ASSERT_NE(d, nullptr);
        f(d);
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
        btree_forget_parses(ctx_);
    }

    struct Row
    {
        Bytes key;
        std::vector<Bytes> ids;
    };

    // Runs a search and collects its keys with their row ids.
    int scan(int type, const void* a, const void* b, int direction, std::vector<Row>& out, int keyBytes = 0)
    {
        out.clear();
        BTreeSearchState* st = btree_search_new(ctx_);
        if (st == nullptr) return -1;
        int rc = btree_search_start(st, type, a, b);
        if (rc == 0) rc = btree_set_direction(st, direction);
        rc = forEachKey(st, rc, [&] {
            Row row;
            char kb[8192];
            const int n = btree_get_key(st, kb, keyBytes > 0 ? keyBytes : static_cast<int>(sizeof kb));
            row.key.assign(kb, static_cast<size_t>(n));
            const void* id;
            int w;
            while (btree_fetch_rowid(st, &id, &w) == 1) row.ids.emplace_back(static_cast<const char*>(id), w);
            out.push_back(std::move(row));
        });
        btree_search_free(st);
        return rc;
    }

    std::string dir_;
    int driver_ = -1;
    FileSet* fs_ = nullptr;
    CacheSet* cs_ = nullptr;
    BTreeContext* ctx_ = nullptr;
    QdxCatalogRecord rec_{};
    int lang_ = 2;
};

// ---- randomized model comparison ---------------------------------------------------

struct ModelConfig
{
    const char* name;
    int dataType;
    int varLen;
    int language;
    int W;
    int N;
    int overflowParam;
    int selector;
    int keyKind;     // 0 i32, 1 ui16, 2 double, 3 short bytes, 4 long bytes, 5 UTF-16, 6 fixed string
    int keySpace;    // how many distinct keys the generator draws from (roughly)
    int idSpace;     // row ids are drawn from 1 .. idSpace
    int ops;
    bool heavyKey;   // one key gets enough ids to need a large overflow list
};

void PrintTo(const ModelConfig& c, std::ostream* os) { *os << c.name; }

class BTreeModel : public BTreeTest, public ::testing::WithParamInterface<ModelConfig>
{
protected:
    std::mt19937 rng{12345};

    int K() const { return ctx_->keySize; }

    // A random key in its stored form.
    Bytes randomKey(const ModelConfig& c)
    {
        std::uniform_int_distribution<int> any(0, c.keySpace - 1);
        const int v = any(rng);
        switch (c.keyKind)
        {
        case 0:
        {
            const int32_t x = v - c.keySpace / 2;
            return Bytes(reinterpret_cast<const char*>(&x), 4);
        }
        case 1:
        {
            // The top of the range is the edge that matters for unsigned order.
            const uint16_t x = (v % 5 == 0) ? static_cast<uint16_t>(0xFFFF - v % 3) : static_cast<uint16_t>(v * 7);
            Bytes b(4, '\0');
            std::memcpy(b.data(), &x, 2);
            return b;
        }
        case 2:
        {
            const double x = (v - c.keySpace / 2) / 8.0;
            return Bytes(reinterpret_cast<const char*>(&x), 8);
        }
        case 3:
        case 4:
        {
            static const char alphabet[] = {'a', 'b', 'c', 'd', '\xFF'};
            std::uniform_int_distribution<int> len(c.keyKind == 3 ? 1 : 40, c.keyKind == 3 ? 6 : 300);
            const int n = len(rng);
            Bytes s;
            std::uniform_int_distribution<int> ch(0, 4);
            for (int i = 0; i < n; ++i) s.push_back(alphabet[i < 6 ? ch(rng) : (i % 7 == 0 ? ch(rng) : 0)]);
            if (c.keyKind == 4) s[static_cast<size_t>(n - 1)] = alphabet[ch(rng)];
            s.push_back('\0');
            return s;
        }
        case 5:
        {
            static const uint16_t units[] = {0x41, 0x42, 0x3042, 0xFFFF};
            std::uniform_int_distribution<int> len(1, 4);
            std::uniform_int_distribution<int> ch(0, 3);
            const int n = len(rng);
            Bytes s;
            for (int i = 0; i < n; ++i)
            {
                const uint16_t u = units[ch(rng)];
                s.append(reinterpret_cast<const char*>(&u), 2);
            }
            s.append(2, '\0');
            return s;
        }
        default:
        {
            std::uniform_int_distribution<int> len(1, 6);
            std::uniform_int_distribution<int> ch('a', 'e');
            Bytes s;
            const int n = len(rng);
            for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(ch(rng)));
            s.resize(static_cast<size_t>(K()), '\0');
            return s;
        }
        }
    }

    Bytes randomId(const ModelConfig& c)
    {
        std::uniform_int_distribution<int64_t> any(1, c.idSpace);
        const int64_t v = any(rng) * 0x10001;  // spreads over the high bytes too
        return Bytes(reinterpret_cast<const char*>(&v), static_cast<size_t>(c.W));
    }

    int cmpKeys(const Bytes& a, const Bytes& b) const
    {
        int r = 0;
        typed_compare(lang_, ctx_->dataType, a.data(), b.data(), &r);
        return r;
    }
};

TEST_P(BTreeModel, MatchesOrderedModelThroughReopen)
{
    const ModelConfig& c = GetParam();
    createTree(makeRecord(c.dataType, c.varLen, c.W, c.N, c.overflowParam, c.selector), c.language);
    const bool dups = c.N >= 2;
    auto keyLess = [this](const Bytes& a, const Bytes& b) { return cmpKeys(a, b) < 0; };
    std::map<Bytes, std::set<Bytes>, decltype(keyLess)> model(keyLess);
    const int W = c.W;
    auto idOrder = [W](const Bytes& a, const Bytes& b) { return rowid_compare(a.data(), b.data(), W) < 0; };

    auto pickExisting = [&](Bytes& key) {
        if (model.empty()) return false;
        auto it = model.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, model.size() - 1)(rng));
        key = it->first;
        return true;
    };

    auto expected = [&](int type, const Bytes* a, const Bytes* b) {
        std::vector<std::pair<Bytes, std::set<Bytes>>> out;
        for (const auto& [k, ids] : model)
        {
            bool in = false;
            switch (type)
            {
            case BTS_EQUAL: in = cmpKeys(k, *a) == 0; break;
            case BTS_PREFIX:
            {
                const size_t n = ctx_->charset->byte_length(a->data(), 0);
                in = n > 0 && k.size() >= n && std::memcmp(k.data(), a->data(), n) == 0;
                break;
            }
            case BTS_BETWEEN: in = cmpKeys(k, *a) >= 0 && cmpKeys(k, *b) <= 0; break;
            case BTS_ALL: in = true; break;
            case BTS_LESS: in = cmpKeys(k, *a) < 0; break;
            case BTS_LESS_EQUAL: in = cmpKeys(k, *a) <= 0; break;
            case BTS_GREATER: in = cmpKeys(k, *a) > 0; break;
            case BTS_GREATER_EQUAL: in = cmpKeys(k, *a) >= 0; break;
            }
            if (in) out.emplace_back(k, ids);
        }
        return out;
    };

    auto checkSearch = [&](int type, const Bytes* a, const Bytes* b, const std::string& what) {
        const auto want = expected(type, a, b);
        std::vector<Row> fwd, bwd;
        ASSERT_EQ(scan(type, a ? a->data() : nullptr, b ? b->data() : nullptr, 0, fwd), 0) << what << last_error();
        ASSERT_EQ(fwd.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i)
        {
            ASSERT_EQ(cmpKeys(fwd[i].key + std::string(8, '\0'), want[i].first), 0) << what << " key " << i;
            std::vector<Bytes> got = fwd[i].ids;
            if (dups && c.selector == DUPSTORE_TREE)
            {
                ASSERT_TRUE(std::is_sorted(got.begin(), got.end(), idOrder)) << what << " row ids out of order";
            }
            std::sort(got.begin(), got.end(), idOrder);
            const std::vector<Bytes> wantIds(want[i].second.begin(), want[i].second.end());
            std::vector<Bytes> sortedWant = wantIds;
            std::sort(sortedWant.begin(), sortedWant.end(), idOrder);
            ASSERT_EQ(got, sortedWant) << what << " ids of key " << i;
        }
        // Backward: the same keys in reverse, each key's row ids in reverse.
        ASSERT_EQ(scan(type, a ? a->data() : nullptr, b ? b->data() : nullptr, 1, bwd), 0);
        ASSERT_TRUE(bwd.empty()) << what << ": a fresh search moved backward leaves the range at once";
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(qdxtest::startWalk(st, 1, type, a ? a->data() : nullptr, b ? b->data() : nullptr), 0);
        size_t i = fwd.size();
        int r;
        while ((r = btree_next_key(st)) == 1)
        {
            ASSERT_GT(i, 0u) << what;
            --i;
            std::vector<Bytes> ids;
            const void* id;
            int w;
            while (btree_fetch_rowid(st, &id, &w) == 1) ids.emplace_back(static_cast<const char*>(id), w);
            std::reverse(ids.begin(), ids.end());
            ASSERT_EQ(ids, fwd[i].ids) << what << " backward ids of key " << i;
        }
        ASSERT_EQ(r, 0) << last_error();
        ASSERT_EQ(i, 0u) << what;
        // Changing direction at the front end walks forward again.
        ASSERT_EQ(btree_set_direction(st, 0), 0);
        size_t again = 0;
        while (btree_next_key(st) == 1) ++again;
        ASSERT_EQ(again, fwd.size()) << what;
        btree_search_free(st);
    };

    auto randomSearch = [&]() {
        const int type = std::uniform_int_distribution<int>(0, 7)(rng);
        const bool stringKey = c.dataType == QDX_DT_BYTE_VARCHAR || c.dataType == QDX_DT_CHAR_VARCHAR;
        Bytes a, b;
        if (!pickExisting(a) || rng() % 3 == 0) a = randomKey(c);
        if (!pickExisting(b) || rng() % 3 == 0) b = randomKey(c);
        if (type == BTS_PREFIX)
        {
            if (!stringKey) return;
            // A prefix of a key: whole code units, terminated.
            const int unit = ctx_->unitSize;
            const size_t len = ctx_->charset->byte_length(a.data(), 0) / unit;
            const size_t keep = len == 0 ? 0 : std::uniform_int_distribution<size_t>(1, len)(rng);
            a.resize(keep * unit);
            a.append(static_cast<size_t>(unit), '\0');
        }
        if (type == BTS_BETWEEN && cmpKeys(a, b) > 0) std::swap(a, b);
        checkSearch(type, &a, &b, "search type " + std::to_string(type));
    };

    auto insertOne = [&](const Bytes& k, const Bytes& id) {
        auto it = model.find(k);
        const int rc = btree_insert(ctx_, k.data(), id.data());
        if (!dups && it != model.end())
        {
            ASSERT_EQ(rc, -1);
            ASSERT_EQ(last_error(), 150017);
            return;
        }
        ASSERT_EQ(rc, 0) << last_error();
        model[k].insert(id);
    };

    // A run of pairs through btree_insert_sorted / btree_delete_sorted: keys
    // drawn from the tree and new ones, several pairs per key, mostly in key
    // order (the order that shares the walks) and sometimes not. The model
    // takes the pairs one by one as the single-pair calls would.
    auto runOfPairs = [&](bool insertRun) {
        const int count = std::uniform_int_distribution<int>(1, 40)(rng);
        std::vector<std::pair<Bytes, Bytes>> pairs;
        for (int i = 0; i < count; ++i)
        {
            Bytes k;
            if (!pairs.empty() && rng() % 4 == 0)
                k = pairs[rng() % pairs.size()].first;
            else if (rng() % 2 == 0 || !pickExisting(k))
                k = randomKey(c);
            Bytes id = randomId(c);
            auto it = model.find(k);
            if (!insertRun && it != model.end() && rng() % 4 != 0)
            {
                auto jt = it->second.begin();
                std::advance(jt, std::uniform_int_distribution<size_t>(0, it->second.size() - 1)(rng));
                id = *jt;
            }
            pairs.emplace_back(k, id);
            // A stretch of neighbouring ids of one key (a row's positions
            // under one gram): the delete takes them from the key's overflow
            // list in one batch.
            if (!insertRun && !model.empty() && rng() % 3 == 0)
            {
                // Mostly the key with the most ids (an overflow list).
                it = model.begin();
                for (auto kt = model.begin(); kt != model.end(); ++kt)
                    if (kt->second.size() > it->second.size()) it = kt;
                if (rng() % 4 == 0) it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
                k = it->first;
                auto jt = it->second.begin();
                std::advance(jt, std::uniform_int_distribution<size_t>(0, it->second.size() - 1)(rng));
                // Now and then longer than one batch of the overflow list takes.
                const int stretch = rng() % 10 == 0 ? 80 : 12;
                for (int s = rng() % stretch; s > 0 && jt != it->second.end(); --s, ++jt) pairs.emplace_back(k, *jt);
            }
        }
        if (rng() % 8 != 0)
            std::stable_sort(pairs.begin(), pairs.end(),
                             [&](const auto& a, const auto& b) { return cmpKeys(a.first, b.first) < 0; });
        // Neighbouring pairs of one key often share one key pointer (as a
        // full-text row's pairs of one gram do): the tree takes the repeated
        // pointer as the key it has prepared already.
        std::vector<const void*> keys, ids;
        for (size_t i = 0; i < pairs.size(); ++i)
        {
            const bool share = i > 0 && pairs[i].first == pairs[i - 1].first && rng() % 4 != 0;
            keys.push_back(share ? keys.back() : pairs[i].first.data());
            ids.push_back(pairs[i].second.data());
        }
        if (insertRun)
        {
            std::vector<uint8_t> added(pairs.size(), 9);
            int done = -1;
            const int rc = btree_insert_sorted(ctx_, keys.data(), ids.data(), count, added.data(), &done);
            int expectDone = count;
            for (int i = 0; i < count; ++i)
            {
                const auto& [k, id] = pairs[static_cast<size_t>(i)];
                auto it = model.find(k);
                if (!dups && it != model.end())
                {
                    expectDone = i;
                    break;
                }
                const bool fresh = it == model.end() || it->second.count(id) == 0;
                ASSERT_EQ(added[static_cast<size_t>(i)], fresh ? 1 : 0) << "pair " << i;
                model[k].insert(id);
            }
            ASSERT_EQ(done, expectDone);
            if (expectDone < count)
            {
                ASSERT_EQ(rc, -1);
                ASSERT_EQ(last_error(), 150017);
            }
            else
                ASSERT_EQ(rc, 0) << last_error();
            return;
        }
        int absent = -1;
        ASSERT_EQ(btree_delete_sorted(ctx_, keys.data(), ids.data(), static_cast<int>(pairs.size()), &absent), 0)
            << last_error();
        int expectAbsent = 0;
        for (const auto& [k, id] : pairs)
        {
            auto it = model.find(k);
            if (it == model.end() || it->second.erase(id) == 0)
            {
                ++expectAbsent;
                continue;
            }
            if (it->second.empty()) model.erase(it);
        }
        ASSERT_EQ(absent, expectAbsent);
    };

    if (c.heavyKey)
    {
        // One key with enough row ids to move its overflow list to a large list.
        const Bytes k = randomKey(c);
        for (int i = 0; i < 1100; ++i)
        {
            int64_t v = (i * 7919) % 5000 + 1;
            insertOne(k, Bytes(reinterpret_cast<const char*>(&v), static_cast<size_t>(W)));
        }
        checkSearch(BTS_EQUAL, &k, nullptr, "heavy key");
    }

    for (int op = 0; op < c.ops; ++op)
    {
        // The first part grows the tree to several levels; the rest mixes.
        const int insertShare = op < c.ops * 6 / 10 ? 80 : 45;
        const int r = std::uniform_int_distribution<int>(0, 99)(rng);
        const int what = r < insertShare ? r * 55 / insertShare : 55 + (r - insertShare) * 45 / (100 - insertShare);
        if (what < 55)
        {
            Bytes k;
            if (what >= 15 || !pickExisting(k)) k = randomKey(c);
            insertOne(k, randomId(c));
        }
        else if (what < 75)
        {
            // Delete one pair: mostly an existing one, sometimes a missing one.
            Bytes k;
            if (!pickExisting(k) || what < 58) k = randomKey(c);
            auto it = model.find(k);
            Bytes id = randomId(c);
            if (it != model.end() && what >= 60)
            {
                auto jt = it->second.begin();
                std::advance(jt, std::uniform_int_distribution<size_t>(0, it->second.size() - 1)(rng));
                id = *jt;
            }
            const int rc = btree_delete(ctx_, k.data(), id.data());
            if (it == model.end())
            {
                ASSERT_EQ(rc, -1);
                ASSERT_EQ(last_error(), 50103);
            }
            else if (it->second.count(id) == 0)
            {
                ASSERT_EQ(rc, -1);
                // A key's only row id is compared like the row id of a unique key.
                ASSERT_EQ(last_error(), dups && it->second.size() > 1 ? 50108 : 50110);
            }
            else
            {
                ASSERT_EQ(rc, 0) << last_error();
                it->second.erase(id);
                if (it->second.empty()) model.erase(it);
            }
        }
        else if (what < 80)
        {
            Bytes k;
            if (!pickExisting(k) || what == 75) k = randomKey(c);
            const int rc = btree_delete(ctx_, k.data(), nullptr);
            if (model.count(k) == 0)
            {
                ASSERT_EQ(rc, -1);
                ASSERT_EQ(last_error(), 50103);
            }
            else
            {
                ASSERT_EQ(rc, 0) << last_error();
                model.erase(k);
            }
        }
        else if (what < 82)
        {
            // Delete every pair of a few row ids.
            std::vector<Bytes> ids;
            for (int i = 0; i < 3; ++i) ids.push_back(randomId(c));
            std::vector<const void*> ptrs;
            for (auto& s : ids) ptrs.push_back(s.data());
            ASSERT_EQ(btree_delete_ids(ctx_, ptrs.data(), static_cast<int>(ptrs.size()), W), 0) << last_error();
            for (auto it = model.begin(); it != model.end();)
            {
                for (auto& s : ids) it->second.erase(s);
                it = it->second.empty() ? model.erase(it) : std::next(it);
            }
        }
        else if (what < 88)
        {
            runOfPairs(what < 85);
        }
        else
        {
            randomSearch();
        }
        if (HasFatalFailure()) return;
        if (op % (c.ops / 4) == c.ops / 4 - 1)
        {
            reopen();
            checkSearch(BTS_ALL, nullptr, nullptr, "after reopen");
            if (HasFatalFailure()) return;
        }
    }
    checkSearch(BTS_ALL, nullptr, nullptr, "final");
    RecordProperty("keys", static_cast<int>(model.size()));
    BtPath deepest;
    ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, deepest), 0);
    RecordProperty("levels", deepest.depth);
    // Emptying the tree key by key leaves an empty root leaf at the same block.
    while (!model.empty())
    {
        ASSERT_EQ(btree_delete(ctx_, model.begin()->first.data(), nullptr), 0) << last_error();
        model.erase(model.begin());
    }
    EXPECT_EQ(header(rec_.root, 8), 0);
    EXPECT_EQ(header(rec_.root, 12), 0);
    checkSearch(BTS_ALL, nullptr, nullptr, "emptied");
}

const ModelConfig kModels[] = {
    {"i32_unique_w4", QDX_DT_I32, 0, 2, 4, 0, 0, 0, 0, 100000, 100000, 12000, false},
    {"ui16_unique_w2", QDX_DT_UI16, 0, 2, 2, 1, 0, 0, 1, 9000, 60000, 8000, false},
    {"double_dups_tree_w8", QDX_DT_DOUBLE, 0, 2, 8, 2, 32, DUPSTORE_TREE, 2, 600, 400, 8000, true},
    {"bytes_short_unique_w4", QDX_DT_BYTE_VARCHAR, 16, 2, 4, 0, 0, 0, 3, 1 << 30, 1000000, 8000, false},
    {"bytes_long_dups_chain_w4", QDX_DT_BYTE_VARCHAR, 512, 2, 4, 2, 32, DUPSTORE_CHAIN, 4, 1 << 30, 50, 5000,
     false},
    {"utf16_dups_tree_w4", QDX_DT_BYTE_VARCHAR, 8, 3, 4, 2, 32, DUPSTORE_TREE, 5, 1 << 30, 40, 5000, false},
    {"charvarchar_fixed_w8", QDX_DT_CHAR_VARCHAR, 12, 2, 8, 1, 0, 0, 6, 1 << 30, 100000, 8000, false},
    {"i32_dups_chain_w4_heavy", QDX_DT_I32, 0, 2, 4, 2, 32, DUPSTORE_CHAIN, 0, 60, 300, 6000, true},
};

INSTANTIATE_TEST_SUITE_P(Configs, BTreeModel, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<ModelConfig>& info) { return info.param.name; });

// ---- layout and edge cases --------------------------------------------------------

TEST_F(BTreeTest, EmptyTreeSearchesFindNothingAndExportIsWidthAndEnd)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
    const int32_t k = 5;
    for (int type = BTS_ALL; type <= BTS_GREATER_EQUAL; ++type)
    {
        std::vector<Row> rows;
        ASSERT_EQ(scan(type, &k, nullptr, 0, rows), 0) << type;
        EXPECT_TRUE(rows.empty()) << type;
    }
    std::string stream;
    DumpWriter w{[](void* u, const void* d, int n) {
                     static_cast<std::string*>(u)->append(static_cast<const char*>(d), n);
                     return 0;
                 },
                 &stream};
    ASSERT_EQ(btree_export(ctx_, w), 0);
    EXPECT_EQ(stream, std::string("\x04\x00\x00", 3));
    const int32_t root = rec_.root;
    ASSERT_EQ(btree_clear(ctx_), 0);
    EXPECT_EQ(ctx_->rec.root, root);
}

TEST_F(BTreeTest, RootSplitKeepsRootBlockAndDeletingEverythingLeavesEmptyRootLeaf)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
    const int32_t root = rec_.root;
    const int cap = ctx_->leafCapacity;  // (4096 - 16) / 8
    for (int i = 0; i < cap; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0);
    EXPECT_EQ(header(root, 8), 0) << "a full root is still a leaf";
    const int32_t extra = cap;
    ASSERT_EQ(btree_insert(ctx_, &extra, &extra), 0);
    EXPECT_NE(header(root, 8), 0) << "the root became an internal node";
    EXPECT_EQ(header(root, 12), 1);
    const int32_t right = header(root, 8);
    // Ascending inserts: the left half keeps 80 percent of the entries.
    EXPECT_EQ(header(right, 12), cap + 1 - cap * 80 / 100);
    EXPECT_EQ(header(right, 0), right - 1) << "the left half was allocated first";
    // Grow to three levels, then delete everything.
    for (int i = cap + 1; i < 220000; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0) << last_error();
    BtPath path;
    ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
    EXPECT_EQ(path.depth, 3);
    for (int i = 0; i < 220000; i += 2) ASSERT_EQ(btree_delete(ctx_, &i, &i), 0) << i;
    int32_t v = 0;
    ASSERT_EQ(btree_lookup(ctx_, &(v = 777), &v), 0);
    EXPECT_EQ(v, 777);
    ASSERT_EQ(btree_lookup(ctx_, &(v = 778), &v), -1);
    EXPECT_EQ(last_error(), 150012);
    for (int i = 1; i < 220000; i += 2) ASSERT_EQ(btree_delete(ctx_, &i, nullptr), 0) << i;
    EXPECT_EQ(header(root, 8), 0);
    EXPECT_EQ(header(root, 12), 0);
    // The freed blocks are reused by the next inserts.
    AllocRecord before{};
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0);
    ASSERT_EQ(cache_flush(cs_, IDB, 0, false), 0);
    ASSERT_EQ(fileset_read_alloc(fs_, IDB, &before), 0);
    EXPECT_GT(before.freeCount, 0);
}

TEST_F(BTreeTest, DeletingTheOnlyKeyOfALeafUnlinksIt)
{
    TwoLeaves t;
    fillTwoLeaves(t);
    if (HasFatalFailure()) return;
    const int cap = t.cap, l = t.l;
    const int32_t rightLeaf = t.rightLeaf;
    // Empty the left one.
    for (int i = 0; i < l; ++i) ASSERT_EQ(btree_delete(ctx_, &i, &i), 0);
    EXPECT_EQ(header(rightLeaf, 0), 0) << "the right leaf lost its left sibling";
    EXPECT_EQ(header(rec_.root, 12), 0) << "the parent entry is gone";
    EXPECT_EQ(header(rec_.root, 8), rightLeaf);
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0);
    EXPECT_EQ(static_cast<int>(rows.size()), cap + 1 - l);
}

// A leaf a delete empties is freed; when another holder has it pinned the
// cache refuses the free (20107, reported) and the leaf stays taken while
// the delete is done all the same, but the tree's own pin goes back: once
// the other holder lets go nothing holds the leaf, and a flush that drops
// the kind's unpinned buffers takes it out of the cache.
TEST_F(BTreeTest, DeleteGivesBackItsPinOnALeafWhoseFreeIsRefused)
{
    TwoLeaves t;
    fillTwoLeaves(t);
    if (HasFatalFailure()) return;
    const int cap = t.cap, l = t.l;
    const int32_t rightLeaf = t.rightLeaf, leftLeaf = t.leftLeaf;
    // The left leaf keeps its last key.
    for (int i = 0; i + 1 < l; ++i) ASSERT_EQ(btree_delete(ctx_, &i, &i), 0);

    void* held = cache_fetch(cs_, IDB, leftLeaf, 0);
    ASSERT_NE(held, nullptr) << last_error();
    const int last = l - 1;
    clear_error();
    EXPECT_EQ(btree_delete(ctx_, &last, &last), -1);
    EXPECT_EQ(last_error(), 20107);
    EXPECT_EQ(header(rightLeaf, 0), 0) << "the right leaf lost its left sibling";
    ASSERT_EQ(cache_release(cs_, held, CACHE_UNPIN), 0) << last_error();
    ASSERT_EQ(cache_flush(cs_, IDB, 0, true), 0) << last_error();
    EXPECT_FALSE(cache_holds_block(cs_, IDB, leftLeaf)) << "the delete kept its pin on the leaf";
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0);
    EXPECT_EQ(static_cast<int>(rows.size()), cap + 1 - l);

    // A drop meets the same refusal on the leaf left: the holder's pin is
    // still there to give back, and nothing else holds the leaf.
    held = cache_fetch(cs_, IDB, rightLeaf, 0);
    ASSERT_NE(held, nullptr) << last_error();
    clear_error();
    EXPECT_EQ(btree_drop(ctx_), -1);
    EXPECT_EQ(last_error(), 20107);
    ASSERT_EQ(cache_release(cs_, held, CACHE_UNPIN), 0) << last_error();
    ASSERT_EQ(cache_flush(cs_, IDB, 0, true), 0) << last_error();
    EXPECT_FALSE(cache_holds_block(cs_, IDB, rightLeaf)) << "the drop kept its pin on the leaf";
}

// Reads the duplicate record of the first key in the root leaf.
struct DupRecord
{
    int32_t count;
    OverflowRef ref;
    std::vector<int32_t> inlineIds;
};

TEST_F(BTreeTest, DuplicateRecordKeepsSmallestIdsInlineWithTheTreeStore)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 2, 32, DUPSTORE_TREE));
    auto record = [&]() {
        DupRecord r{};
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, rec_.root, 0));
        r.count = bt_get32(d + 16);
        r.ref = ovref_read(d + 20);
        r.inlineIds = {bt_get32(d + 28), bt_get32(d + 32)};
        cache_release(cs_, d, CACHE_UNPIN);
        return r;
    };
    const int32_t key = 42;
    for (int32_t id : {5, 3, 9, 3}) ASSERT_EQ(btree_insert(ctx_, &key, &id), 0) << last_error();
    DupRecord r = record();
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.inlineIds, (std::vector<int32_t>{3, 5}));
    EXPECT_FALSE(ovref_is_empty(r.ref));
    // Deleting an inline id moves the smallest overflow id into the last slot.
    int32_t id = 3;
    ASSERT_EQ(btree_delete(ctx_, &key, &id), 0) << last_error();
    r = record();
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.inlineIds, (std::vector<int32_t>{5, 9}));
    EXPECT_TRUE(ovref_is_empty(r.ref)) << "down to N ids the overflow list is released";
    // Growing and shrinking through the overflow list.
    for (int32_t i = 100; i > 10; --i) ASSERT_EQ(btree_insert(ctx_, &key, &i), 0);
    EXPECT_EQ(record().count, 92);
    EXPECT_EQ(record().inlineIds, (std::vector<int32_t>{5, 9}));
    for (int32_t i = 11; i <= 100; ++i) ASSERT_EQ(btree_delete(ctx_, &key, &i), 0) << i << " " << last_error();
    r = record();
    EXPECT_EQ(r.count, 2);
    EXPECT_TRUE(ovref_is_empty(r.ref));
    id = 77;
    ASSERT_EQ(btree_delete(ctx_, &key, &id), -1);
    EXPECT_EQ(last_error(), 50108);
}

// A key whose chain of overflow ids lost its link to the rest (a damaged
// block) holds fewer ids than its count: deleting the key whole fails with
// the damage instead of deleting the ids it still reaches and reporting the
// key gone while it stays, counting ids that no delete can find.
TEST_F(BTreeTest, DeleteOfAKeyWhoseOverflowChainWasCutFails)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 2, 32, DUPSTORE_CHAIN));
    const int32_t key = 42;
    constexpr int32_t kIds = 3000;  // two inline, the rest in a chain of several blocks
    for (int32_t id = 1; id <= kIds; ++id) ASSERT_EQ(btree_insert(ctx_, &key, &id), 0) << last_error();
    auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, rec_.root, 0));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(bt_get32(d + 16), kIds);
    const OverflowRef ref = ovref_read(d + 20);
    cache_release(cs_, d, CACHE_UNPIN);
    ASSERT_TRUE(ovref_is_large(ref));
    // The first chain block's link to the next one is cleared.
    auto* b = static_cast<uint8_t*>(cache_fetch(cs_, BDB, ref.block, ctx_->indexNumber));
    ASSERT_NE(b, nullptr) << last_error();
    ASSERT_NE(bt_get32(b + 16), 0) << "the chain has a second block";
    bt_put32(b + 16, 0);
    ASSERT_EQ(cache_release(cs_, b, CACHE_WRITE), 0);
    dupstore_forget_blocks(ctx_->overflow);

    clear_error();
    EXPECT_EQ(btree_delete(ctx_, &key, nullptr), -1);
    EXPECT_EQ(last_error(), 50109);
    d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, rec_.root, 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bt_get32(d + 16), kIds) << "no id was deleted";
    cache_release(cs_, d, CACHE_UNPIN);
}

// A tree of up to three inline ids per key and no overflow store: a key
// holding one, two or all three of its ids is deleted whole, and a fourth id
// is refused.
TEST_F(BTreeTest, InlineOnlyDuplicatesAreDeletedWholeAtEveryCount)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 3, 0, 0));
    for (int32_t key = 1; key <= 3; ++key)
        for (int32_t id = 1; id <= key; ++id) ASSERT_EQ(btree_insert(ctx_, &key, &id), 0) << last_error();
    const int32_t full = 3;
    const int32_t extra = 4;
    ASSERT_EQ(btree_insert(ctx_, &full, &extra), -1);
    EXPECT_EQ(last_error(), 150013);
    for (int32_t key = 1; key <= 3; ++key)
    {
        SCOPED_TRACE(key);
        ASSERT_EQ(btree_delete(ctx_, &key, nullptr), 0) << last_error();
        int32_t out = 0;
        EXPECT_EQ(btree_lookup(ctx_, &key, &out), -1);
        EXPECT_EQ(last_error(), 150012);
    }
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0);
    EXPECT_TRUE(rows.empty());
}

TEST_F(BTreeTest, ChainStoreRefusesAPairThatIsAlreadyInline)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 2, 32, DUPSTORE_CHAIN));
    const int32_t key = 1;
    for (int32_t id : {8, 6, 8, 6, 7, 8}) ASSERT_EQ(btree_insert(ctx_, &key, &id), 0);
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_EQUAL, &key, nullptr, 0, rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].ids.size(), 3u) << "each pair is stored once";
}

// Error codes of the tree, one case each.
TEST_F(BTreeTest, ErrorCodes)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
    const int32_t k = 1, id = 10, other = 11;
    ASSERT_EQ(btree_insert(ctx_, &k, &id), 0);
    struct Case
    {
        const char* what;
        std::function<int()> call;
        int code;
    };
    BTreeSearchState* st = btree_search_new(ctx_);
    ASSERT_NE(st, nullptr);
    const int32_t absent = 2;
    const void* const idList[] = {&id};
    const void* const keyList[] = {&k};
    const Case cases[] = {
        {"duplicate key in a unique tree", [&] { return btree_insert(ctx_, &k, &other); }, 150017},
        {"delete of an absent key", [&] { return btree_delete(ctx_, &absent, &id); }, 50103},
        {"delete with another row id", [&] { return btree_delete(ctx_, &k, &other); }, 50110},
        {"prefix search on an integer key", [&] { return btree_search_start(st, BTS_PREFIX, &k, nullptr); }, 50106},
        {"unknown search type", [&] { return btree_search_start(st, 8, &k, nullptr); }, 50107},
        {"search without a search state", [&] { return btree_search_start(nullptr, BTS_ALL, nullptr, nullptr); },
         50101},
        {"lookup of an absent key", [&] { int32_t o; return btree_lookup(ctx_, &absent, &o); }, 150012},
        {"caller compare on an integer key", [&] { return btree_set_compare(ctx_, nullptr, nullptr); }, 180011},
        // A set of row ids to delete compares 1 to W leading bytes: a width of
        // none would match every pair.
        {"delete of row ids by no bytes", [&] { return btree_delete_ids(ctx_, idList, 1, 0); }, 50001},
        {"delete of row ids wider than the tree's", [&] { return btree_delete_ids(ctx_, idList, 1, 5); }, 50001},
        {"delete of row ids without a list", [&] { return btree_delete_ids(ctx_, nullptr, 1, 4); }, 50001},
        {"sorted insert without row ids", [&] { return btree_insert_sorted(ctx_, keyList, nullptr, 1, nullptr, nullptr); },
         50101},
        {"sorted insert without keys", [&] { return btree_insert_sorted(ctx_, nullptr, idList, 1, nullptr, nullptr); },
         50101},
        {"sorted delete without row ids", [&] { return btree_delete_sorted(ctx_, keyList, nullptr, 1, nullptr); }, 50101},
        {"sorted delete without keys", [&] { return btree_delete_sorted(ctx_, nullptr, idList, 1, nullptr); }, 50101},
        {"row id fetch with nowhere for the row id", [&] { int w; return btree_fetch_rowid(st, nullptr, &w); }, 50101},
        {"row id fetch with nowhere for the width", [&] { const void* p; return btree_fetch_rowid(st, &p, nullptr); },
         50101},
        {"export to a driver that does not exist", [&] { return btree_export_file(ctx_, 999, -1); }, 50101},
        {"import from a driver that does not exist", [&] { return btree_import_file(ctx_, 999, -1, 0); }, 50101},
        {"export without a writer", [&] { return btree_export(ctx_, DumpWriter{nullptr, nullptr}); }, 50101},
        {"import without a reader", [&] { return btree_import(ctx_, DumpReader{nullptr, nullptr}); }, 50101},
    };
    for (const Case& c : cases)
    {
        set_error(0);
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(last_error(), c.code) << c.what;
    }
    // None of the refused calls took the pair away.
    int32_t found = 0;
    ASSERT_EQ(btree_lookup(ctx_, &k, &found), 0) << last_error();
    EXPECT_EQ(found, id);
    BTreeSearchState* fresh = btree_search_new(ctx_);
    EXPECT_EQ(btree_next_key(fresh), -1);
    EXPECT_EQ(last_error(), 50116);
    ASSERT_EQ(btree_search_start(fresh, BTS_ALL, nullptr, nullptr), 0);
    char buf[8];
    EXPECT_EQ(btree_get_key(fresh, buf, 8), -1);
    EXPECT_EQ(last_error(), 150012);
    btree_search_free(fresh);
    btree_search_free(st);
}

// A definition is refused by create and by open (and create takes no block)
// when its row ids, its inline count or its character set are out of range,
// or when a node of 4096 bytes cannot hold two of its entries; the largest
// definitions that fit are taken.
TEST_F(BTreeTest, DefinitionsThatCannotFitABlockAreRefused)
{
    struct Case
    {
        const char* what;
        QdxCatalogRecord rec;
        int language;
        int code;  // 0: accepted
    };
    auto withSecondary = [](QdxCatalogRecord r, int s) {
        r.secondaryWidth = static_cast<int16_t>(s);
        return r;
    };
    const Case cases[] = {
        {"row id width 0", makeRecord(QDX_DT_I32, 0, 0, 0, 0, 0), 2, 50001},
        {"row id width 256", makeRecord(QDX_DT_I32, 0, 256, 0, 0, 0), 2, 50001},
        {"secondary part as wide as the row id", withSecondary(makeRecord(QDX_DT_I32, 0, 4, 2, 0, 0), 4), 2, 50001},
        {"inline count 256", makeRecord(QDX_DT_I32, 0, 4, 256, 0, 0), 2, 50001},
        {"inline count -1", makeRecord(QDX_DT_I32, 0, 4, -1, 0, 0), 2, 50001},
        {"string key without a character set", makeRecord(QDX_DT_BYTE_VARCHAR, 20, 4, 0, 0, 0), 9, 30002},
        {"unknown data type", makeRecord(99, 0, 4, 0, 0, 0), 2, 30002},
        {"negative varchar length", makeRecord(QDX_DT_BYTE_VARCHAR, -1, 4, 0, 0, 0), 2, 150013},
        {"fixed string of length 0", makeRecord(QDX_DT_CHAR_VARCHAR, 0, 4, 0, 0, 0), 2, 150013},
        // (4096 - 16) / (K + 4) >= 2 up to K = 2036.
        {"fixed string of 2036 bytes", makeRecord(QDX_DT_CHAR_VARCHAR, 2036, 4, 0, 0, 0), 2, 0},
        {"fixed string of 2037 bytes", makeRecord(QDX_DT_CHAR_VARCHAR, 2037, 4, 0, 0, 0), 2, 150013},
        // A VAR entry takes at most half the block: 2040 - 2 - (12 + 8 N) >= 2
        // up to N = 253.
        {"253 inline ids of 8 bytes", makeRecord(QDX_DT_BYTE_VARCHAR, 100, 8, 253, 0, 0), 2, 0},
        {"254 inline ids of 8 bytes", makeRecord(QDX_DT_BYTE_VARCHAR, 100, 8, 254, 0, 0), 2, 150013},
    };
    createFiles();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        QdxCatalogRecord rec = c.rec;
        set_error(0);
        AllocRecord before{};
        ASSERT_EQ(fileset_read_alloc(fs_, IDB, &before), 0);
        const int created = btree_create(cs_, c.language, &rec);
        if (c.code != 0)
        {
            EXPECT_EQ(created, -1);
            EXPECT_EQ(last_error(), c.code);
            AllocRecord after{};
            ASSERT_EQ(fileset_read_alloc(fs_, IDB, &after), 0);
            EXPECT_EQ(after.lastBlock - after.freeCount, before.lastBlock - before.freeCount) << "no block taken";
            // The same record, given a root, is refused by open.
            rec.root = 1;
            set_error(0);
            EXPECT_EQ(btree_open(cs_, c.language, &rec), nullptr);
            EXPECT_EQ(last_error(), c.code);
            continue;
        }
        ASSERT_EQ(created, 0) << last_error();
        BTreeContext* t = btree_open(cs_, c.language, &rec);
        ASSERT_NE(t, nullptr) << last_error();
        btree_close(t);
    }
}

// The largest entries a 4096-byte block takes give nodes (FIX) or leaves
// (VAR) of two entries: the tree splits them, level after level, and keeps
// every key in order through deletes.
TEST_F(BTreeTest, NodesOfTwoEntriesSplitAndKeepTheirKeys)
{
    struct Case
    {
        const char* what;
        QdxCatalogRecord rec;
        int keyBytes;  // bytes a key is given with (FIX: K; VAR: one byte and the terminator)
        int depth;     // fewest levels after the inserts (VAR internal entries are short)
    };
    const Case cases[] = {
        {"fixed strings of 2036 bytes", makeRecord(QDX_DT_CHAR_VARCHAR, 2036, 4, 0, 0, 0), 2036, 4},
        {"one-byte keys with 253 inline ids", makeRecord(QDX_DT_BYTE_VARCHAR, 100, 8, 253, 0, 0), 2, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        createTree(c.rec);
        const int W = c.rec.def.rowidWidth;
        // 60 keys in an order that splits nodes on both sides.
        std::vector<int> order;
        for (int i = 0; i < 60; ++i) order.push_back((i * 37) % 60);
        auto keyOf = [&](int i) {
            Bytes k(static_cast<size_t>(c.keyBytes), '\0');
            k[0] = static_cast<char>('!' + i);
            return k;
        };
        for (const int i : order)
        {
            const Bytes k = keyOf(i);
            Bytes id(static_cast<size_t>(W), '\0');
            id[0] = static_cast<char>(i + 1);
            ASSERT_EQ(btree_insert(ctx_, k.data(), id.data()), 0) << i << " " << last_error();
        }
        if (c.keyBytes == 2)
        {
            // A key of two characters is longer than such an entry may carry.
            const Bytes id(static_cast<size_t>(W), '\1');
            EXPECT_EQ(btree_insert(ctx_, "ab", id.data()), -1);
            EXPECT_EQ(last_error(), 150013);
        }
        BtPath path;
        ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
        EXPECT_GE(path.depth, c.depth);
        reopen();
        std::vector<Row> rows;
        ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows, c.keyBytes), 0);
        ASSERT_EQ(rows.size(), 60u);
        for (int i = 0; i < 60; ++i)
        {
            EXPECT_EQ(static_cast<unsigned char>(rows[static_cast<size_t>(i)].key[0]), '!' + i);
            ASSERT_EQ(rows[static_cast<size_t>(i)].ids.size(), 1u);
            EXPECT_EQ(rows[static_cast<size_t>(i)].ids[0][0], static_cast<char>(i + 1));
        }
        // Every other key deleted, the rest still found.
        for (int i = 0; i < 60; i += 2)
        {
            Bytes id(static_cast<size_t>(W), '\0');
            id[0] = static_cast<char>(i + 1);
            ASSERT_EQ(btree_delete(ctx_, keyOf(i).data(), id.data()), 0) << i << " " << last_error();
        }
        ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows, c.keyBytes), 0);
        ASSERT_EQ(rows.size(), 30u);
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ(static_cast<unsigned char>(rows[static_cast<size_t>(i)].key[0]), '!' + 2 * i + 1);
        TearDown();
    }
}

// Internal nodes of two entries, filled by inserts alone in three orders and
// at several split shares: every internal split keeps an entry on each side
// (a left part of one entry would hand that entry's child the rightmost
// place and keep none), so every internal node has two children and the
// tree is no deeper than log2 of its keys plus one.
TEST_F(BTreeTest, InternalSplitsKeepAnEntryOnEachSide)
{
    enum Order { Ascending, Descending, Shuffled };
    for (const int split : {20, 50, 80, 100})
    {
        for (const Order order : {Ascending, Descending, Shuffled})
        {
            SCOPED_TRACE(::testing::Message() << "split " << split << ", order " << order);
            SetUp();
            QdxCatalogRecord rec = makeRecord(QDX_DT_CHAR_VARCHAR, 2036, 4, 0, 0, 0);
            rec.def.splitPercent = static_cast<int16_t>(split);
            createTree(rec);
            std::vector<int> keys(100);
            for (int i = 0; i < 100; ++i) keys[static_cast<size_t>(i)] = order == Descending ? 99 - i : i;
            if (order == Shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(static_cast<unsigned>(split)));
            for (const int i : keys)
            {
                Bytes k(2036, '\0');
                k[0] = static_cast<char>('!' + i);
                const Bytes id { static_cast<char>(i + 1), 0, 0, 0 };
                ASSERT_EQ(btree_insert(ctx_, k.data(), id.data()), 0) << i << " " << last_error();
            }
            BtPath path;
            ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
            EXPECT_LE(path.depth, 7);
            for (int level = 0; level + 1 < path.depth; ++level)
            {
                int nodes = 0;
                for (int32_t b = path.block[level]; b != 0 && nodes < 200; b = header(b, 4), ++nodes)
                    EXPECT_GT(header(b, 12), 0) << "internal node " << b << " at level " << level;
            }
            std::vector<Row> rows;
            ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows, 2036), 0);
            ASSERT_EQ(rows.size(), 100u);
            TearDown();
        }
    }
}

// A tree of 16 levels, the most a path may have, whose right edge is full
// from its leaf up to its root: nodes and leaves of two entries (fixed
// strings of 2000 bytes). Each node of the edge has two entries whose
// children are nodes of one child each down to a leaf of one key, as deletes
// leave a tree (nodes are never merged). A key after the last one splits
// every node of the edge; the root's split would make a 17th level, which
// no descent may enter: the insert fails with 50102 and leaves every key
// found, and the tree still takes inserts elsewhere and deletes.
TEST_F(BTreeTest, RootSplitBeyondTheLevelLimitIsRefused)
{
    constexpr int kLevels = BTREE_MAX_LEVELS;
    constexpr int K = 2000;
    createTree(makeRecord(QDX_DT_CHAR_VARCHAR, K, 4, 0, 0, 0));
    if (HasFatalFailure()) return;
    ASSERT_EQ(ctx_->nodeCapacity, 2);
    ASSERT_EQ(ctx_->leafCapacity, 2);
    auto keyOf = [](int n) {
        Bytes k(static_cast<size_t>(K), '\0');
        std::snprintf(k.data(), 8, "%06d", n);
        return k;
    };
    // Writes a node: its entries {child or row id, key} and header words.
    auto writeNode = [&](int32_t block, int32_t rightmost, const std::vector<std::pair<int32_t, int>>& entries) {
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, block, rec_.number));
        ASSERT_NE(d, nullptr) << last_error();
        std::memset(d, 0, 4096);
        bt_put32(d + 8, rightmost);
        bt_put32(d + 12, static_cast<int32_t>(entries.size()));
        uint8_t* p = d + BTREE_HEADER_SIZE;
        for (const auto& [word, key] : entries)
        {
            bt_put32(p, word);
            std::memcpy(p + 4, keyOf(key).data(), K);
            p += 4 + K;
        }
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
    };
    auto allocate = [&]() {
        int32_t b = 0;
        void* d = cache_allocate(cs_, IDB, rec_.number, &b);
        EXPECT_NE(d, nullptr) << last_error();
        if (d != nullptr) cache_release(cs_, d, CACHE_WRITE);
        return b;
    };
    // edge[l]: the node of the edge on level l (the root on level 0).
    // chains[j][i]: the nodes below entry i of edge[j], from level j + 1 down.
    std::vector<int32_t> edge(kLevels);
    edge[0] = rec_.root;
    for (int l = 1; l < kLevels; ++l) edge[l] = allocate();
    std::vector<std::array<std::vector<int32_t>, 2>> chains(kLevels - 1);
    for (int j = 0; j + 1 < kLevels; ++j)
        for (int i = 0; i < 2; ++i)
            for (int l = j + 1; l < kLevels; ++l) chains[j][i].push_back(allocate());
    std::vector<int> keys;
    for (int j = 0; j + 1 < kLevels; ++j)
    {
        for (int i = 0; i < 2; ++i)
        {
            const std::vector<int32_t>& chain = chains[j][i];
            const int key = 10 * j + 1 + i;
            for (size_t c = 0; c + 1 < chain.size(); ++c) writeNode(chain[c], chain[c + 1], {});
            writeNode(chain.back(), 0, {{key, key}});
            keys.push_back(key);
        }
        writeNode(edge[j], edge[j + 1], {{chains[j][0][0], 10 * j + 1}, {chains[j][1][0], 10 * j + 2}});
    }
    writeNode(edge[kLevels - 1], 0, {{1000, 1000}, {1001, 1001}});
    keys.push_back(1000);
    keys.push_back(1001);
    // The sibling links of each level, in key order.
    for (int l = 1; l < kLevels; ++l)
    {
        std::vector<int32_t> level;
        for (int j = 0; j < l; ++j)
            for (int i = 0; i < 2; ++i) level.push_back(chains[j][i][static_cast<size_t>(l - j - 1)]);
        level.push_back(edge[l]);
        for (size_t n = 0; n < level.size(); ++n)
            patchBlock(level[n], [&](uint8_t* d) {
                bt_put32(d + 0, n > 0 ? level[n - 1] : 0);
                bt_put32(d + 4, n + 1 < level.size() ? level[n + 1] : 0);
            });
    }
    if (HasFatalFailure()) return;
    auto expectFound = [&](const std::vector<int>& want) {
        for (const int k : want)
        {
            int32_t id = -1;
            EXPECT_EQ(btree_lookup(ctx_, keyOf(k).data(), &id), 0) << k << " " << last_error();
            EXPECT_EQ(id, k);
        }
        std::vector<Row> rows;
        ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows, K), 0) << last_error();
        ASSERT_EQ(rows.size(), want.size());
    };
    ASSERT_NO_FATAL_FAILURE(expectFound(keys));
    BtPath path;
    ASSERT_EQ(bt_descend(ctx_, keyOf(1001).data(), BT_LOWER, path), 0);
    ASSERT_EQ(path.depth, kLevels);

    const int32_t id = 1002;
    EXPECT_EQ(btree_insert(ctx_, keyOf(1002).data(), &id), -1);
    EXPECT_EQ(last_error(), kBtTooDeep);
    ASSERT_NO_FATAL_FAILURE(expectFound(keys));
    // A key that goes into a leaf with room, and the delete of one that
    // empties its leaf, change the tree as ever.
    const int32_t id3 = 3;
    ASSERT_EQ(btree_insert(ctx_, keyOf(3).data(), &id3), 0) << last_error();
    const int32_t id1 = 1;
    ASSERT_EQ(btree_delete(ctx_, keyOf(1).data(), &id1), 0) << last_error();
    keys.erase(keys.begin());
    keys.push_back(3);
    ASSERT_NO_FATAL_FAILURE(expectFound(keys));
}

// A VAR leaf takes entries up to its last usable byte, and splits where its
// entries' bytes reach the split share: the left leaf takes the entries that
// end before the share's byte, and one that ends exactly on it. An entry is
// the length, a 4-byte row id and the key with its terminator: 14 bytes for
// 7-character keys (291 fill 4074 of the 4080 usable bytes; the 4088 bytes
// with the 292nd put the share on an entry's end at 25% and 50%), 15 bytes
// for 8-character keys (272 fill all 4080).
TEST_F(BTreeTest, VarLeafFillsItsBytesAndSplitsAtTheShare)
{
    struct Case
    {
        int keyChars;
        int fit;  // entries the leaf takes before it splits
        int split;
        int left;  // entries of the left leaf after the split
    };
    for (const Case c : {Case{7, 291, 25, 73}, Case{7, 291, 50, 146}, Case{7, 291, 80, 234}, Case{8, 272, 50, 137}})
    {
        SCOPED_TRACE(::testing::Message() << c.keyChars << "-character keys, split " << c.split);
        SetUp();
        QdxCatalogRecord rec = makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0);
        rec.def.splitPercent = static_cast<int16_t>(c.split);
        createTree(rec);
        const auto insertKey = [&](int i) {
            const std::string key = std::string(static_cast<size_t>(c.keyChars) - 6, 'k') + std::to_string(100000 + i);
            return btree_insert(ctx_, key.c_str(), &i);
        };
        for (int i = 0; i < c.fit; ++i) ASSERT_EQ(insertKey(i), 0) << i << " " << last_error();
        EXPECT_EQ(header(rec_.root, 8), 0) << "the root is still the only leaf";
        EXPECT_EQ(header(rec_.root, 12), c.fit);
        ASSERT_EQ(insertKey(c.fit), 0) << last_error();
        BtPath path;
        ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
        ASSERT_EQ(path.depth, 2);
        const int32_t left = path.block[1];
        const int32_t right = header(left, 4);
        EXPECT_EQ(header(left, 12), c.left);
        EXPECT_EQ(header(right, 12), c.fit + 1 - c.left);
        EXPECT_EQ(header(right, 4), 0) << "two leaves";
        TearDown();
    }
}

TEST_F(BTreeTest, VarKeyLongerThanTheVarcharLengthIsRefused)
{
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 5, 4, 0, 0, 0));
    const int32_t id = 1;
    EXPECT_EQ(btree_insert(ctx_, "abcde", &id), 0);
    EXPECT_EQ(btree_insert(ctx_, "abcdef", &id), -1);
    EXPECT_EQ(last_error(), 150013);
    EXPECT_EQ(btree_delete(ctx_, "abcdef", &id), -1);
    EXPECT_EQ(last_error(), 150013);
}

// Entries as they lie in the blocks: FIX {row id, key} in leaves and {child,
// key} in internal nodes; VAR {length, row id, key with terminator}.
TEST_F(BTreeTest, BlockLayoutIsByteExact)
{
    auto blockBytes = [&](int32_t block, int offset, int n) {
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, block, 0));
        Bytes b(reinterpret_cast<const char*>(d + offset), static_cast<size_t>(n));
        cache_release(cs_, d, CACHE_UNPIN);
        return b;
    };
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0));
    const int32_t id = 0x04030201;
    ASSERT_EQ(btree_insert(ctx_, "ab", &id), 0);
    ASSERT_EQ(btree_insert(ctx_, "a", &id), 0);
    EXPECT_EQ(blockBytes(rec_.root, 0, 16), Bytes("\0\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0", 16));
    EXPECT_EQ(blockBytes(rec_.root, 16, 17), Bytes("\x08\0\x01\x02\x03\x04" "a\0" "\x09\0\x01\x02\x03\x04" "ab\0", 17));
    TearDown();
    SetUp();
    createTree(makeRecord(QDX_DT_I16, 0, 2, 0, 0, 0));
    const int cap = ctx_->leafCapacity;  // (4096 - 16) / (4 + 2)
    EXPECT_EQ(cap, 680);
    for (int i = 0; i <= cap; ++i)
    {
        const int16_t k = static_cast<int16_t>(i - 300);
        const uint16_t r = static_cast<uint16_t>(i + 1);
        ASSERT_EQ(btree_insert(ctx_, &k, &r), 0);
    }
    // Root: one entry {left child, separator} and the rightmost child.
    const int32_t left = bt_get32(reinterpret_cast<const uint8_t*>(blockBytes(rec_.root, 16, 4).data()));
    const int l = cap * 80 / 100;
    const int16_t sep = static_cast<int16_t>(l - 1 - 300);
    Bytes want(8, '\0');
    std::memcpy(want.data(), &left, 4);
    std::memcpy(want.data() + 4, &sep, 2);
    EXPECT_EQ(blockBytes(rec_.root, 16, 8), want);
    EXPECT_EQ(blockBytes(rec_.root, 24, 8), Bytes(8, '\0')) << "nothing after the one entry";
    // Leaf entry 0 of the left leaf: row id 1, key -300 in 4 bytes.
    EXPECT_EQ(blockBytes(left, 16, 6), Bytes("\x01\0\xD4\xFE\0\0", 6));
}

int caseBlind(const QdxCharsetOps*, const void* a, const void* b)
{
    return strcasecmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

TEST_F(BTreeTest, CallerCompareOrdersKeysAndSwapsBetweenBounds)
{
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0));
    ASSERT_EQ(btree_set_compare(ctx_, caseBlind, nullptr), 0);
    int32_t id = 0;
    for (const char* k : {"b", "A", "c", "D"}) ASSERT_EQ(btree_insert(ctx_, k, &(++id)), 0);
    EXPECT_EQ(btree_insert(ctx_, "B", &id), -1) << "equal under the caller's order";
    EXPECT_EQ(last_error(), 150017);
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0);
    std::vector<Bytes> keys;
    for (const Row& r : rows) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<Bytes>{Bytes("A\0", 2), Bytes("b\0", 2), Bytes("c\0", 2), Bytes("D\0", 2)}));
    ASSERT_EQ(scan(BTS_BETWEEN, "C", "a", 0, rows), 0);
    EXPECT_EQ(rows.size(), 3u) << "bounds ranked the wrong way round are swapped";
    ASSERT_EQ(scan(BTS_LESS, "C", nullptr, 0, rows), 0);
    EXPECT_EQ(rows.size(), 2u);
    ASSERT_EQ(btree_set_compare(ctx_, nullptr, nullptr), 0);
    ASSERT_EQ(scan(BTS_EQUAL, "b", nullptr, 0, rows), 0);
    EXPECT_EQ(rows.size(), 1u);
}

// A prefix search takes the keys whose bytes begin with the prefix: a
// caller's order (here blind to case) only bounds the stretch it looks
// through, which holds keys of the other case too.
TEST_F(BTreeTest, PrefixSearchUnderACallersOrderTakesKeysBeginningWithThePrefix)
{
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0));
    ASSERT_EQ(btree_set_compare(ctx_, caseBlind, nullptr), 0);
    int32_t id = 0;
    for (const char* k : {"A", "ab", "AC", "abd", "b", "B1"}) ASSERT_EQ(btree_insert(ctx_, k, &(++id)), 0);
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_PREFIX, "a", nullptr, 0, rows), 0);
    std::vector<Bytes> keys;
    for (const Row& r : rows) keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<Bytes>{Bytes("ab\0", 3), Bytes("abd\0", 4)}));
}

// An equality search finds the end of its range by stepping over the equal
// entries after its start, or by a second descent when the run is long: a
// caller's order set after the keys went in may call many stored keys equal.
TEST_F(BTreeTest, EqualitySearchFindsWholeRunsUnderACallersOrder)
{
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0));
    // The 16 case variants of "abcd" between keys that sort alike either way.
    std::vector<std::string> variants;
    for (int m = 0; m < 16; ++m)
    {
        std::string k = "abcd";
        for (int i = 0; i < 4; ++i)
            if (m & (1 << i)) k[static_cast<size_t>(i)] = static_cast<char>(k[static_cast<size_t>(i)] - 32);
        variants.push_back(k);
    }
    int32_t id = 0;
    for (const char* k : {"0", "1", "~"}) ASSERT_EQ(btree_insert(ctx_, k, &(++id)), 0);
    for (const std::string& k : variants) ASSERT_EQ(btree_insert(ctx_, k.c_str(), &(++id)), 0);
    ASSERT_EQ(btree_set_compare(ctx_, caseBlind, nullptr), 0);
    struct Case
    {
        const char* probe;
        size_t keep;  // variants left in the tree
        size_t want;
    };
    const Case cases[] = {{"ABCD", 16, 16}, {"abcd", 16, 16}, {"0", 16, 1}, {"~", 16, 1}, {"abc", 16, 0},
                          {"aBcD", 9, 9},   {"abcd", 8, 8},   {"ABCD", 3, 3}, {"abcd", 1, 1}, {"abcd", 0, 0}};
    for (const Case& c : cases)
    {
        while (variants.size() > c.keep)
        {
            // Deletes go by the tree's own order of the stored key.
            ASSERT_EQ(btree_set_compare(ctx_, nullptr, nullptr), 0);
            std::vector<Row> rows;
            ASSERT_EQ(scan(BTS_EQUAL, variants.back().c_str(), nullptr, 0, rows), 0);
            ASSERT_EQ(rows.size(), 1u);
            ASSERT_EQ(btree_delete(ctx_, variants.back().c_str(), rows[0].ids[0].data()), 0) << last_error();
            variants.pop_back();
            ASSERT_EQ(btree_set_compare(ctx_, caseBlind, nullptr), 0);
        }
        std::vector<Row> rows;
        ASSERT_EQ(scan(BTS_EQUAL, c.probe, nullptr, 0, rows), 0);
        EXPECT_EQ(rows.size(), c.want) << c.probe << " with " << c.keep << " variants";
        for (const Row& r : rows) EXPECT_EQ(strcasecmp(r.key.c_str(), c.probe), 0) << c.probe;
    }
}

TEST_F(BTreeTest, StopFlagEndsALongOverflowWalk)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 2, 32, DUPSTORE_CHAIN));
    const int32_t key = 5;
    for (int32_t id = 1; id <= 1100; ++id) ASSERT_EQ(btree_insert(ctx_, &key, &id), 0);
    BTreeSearchState* st = btree_search_new(ctx_);
    ASSERT_EQ(btree_search_start(st, BTS_EQUAL, &key, nullptr), 0);
    ASSERT_EQ(btree_set_direction(st, 0), 0);
    ASSERT_EQ(btree_next_key(st), 1);
    EXPECT_EQ(btree_current_count(st), 1100);
    const void* id;
    int w;
    ASSERT_EQ(btree_fetch_rowid(st, &id, &w), 1);
    ASSERT_EQ(btree_fetch_rowid(st, &id, &w), 1);
    btree_stop(st);
    EXPECT_EQ(btree_fetch_rowid(st, &id, &w), -1);
    EXPECT_EQ(last_error(), 150018);
    btree_search_free(st);
}

// A begins-with search whose prefix ends in the highest code unit: the upper
// bound of the range must not wrap around to a smaller key.
TEST_F(BTreeTest, PrefixEndingInTheHighestCodeUnitFindsItsKeys)
{
    struct Case
    {
        int language;
        std::vector<Bytes> keys;
        Bytes prefix;
        size_t want;
    };
    const Bytes u16a("\x41\x00", 2), u16max("\xFF\xFF", 2), u16b("\x42\x00", 2), z2("\x00\x00", 2);
    const Case cases[] = {
        {2, {Bytes("a\xFF", 2), Bytes("a\xFFz", 3), Bytes("a\xFF\xFF", 3), Bytes("b", 1), Bytes("a", 1)},
         Bytes("a\xFF", 2), 3},
        {2, {Bytes("\xFF\xFF", 2), Bytes("\xFF", 1), Bytes("\xFF\xFFq", 3), Bytes("q", 1)}, Bytes("\xFF\xFF", 2), 2},
        {3, {u16a + u16max, u16a + u16max + u16b, u16b, u16a}, u16a + u16max, 2},
        {3, {u16max + u16max, u16max, u16a}, u16max, 2},
    };
    for (const Case& c : cases)
    {
        SetUp();
        createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 16, 4, 0, 0, 0), c.language);
        const Bytes term = c.language == 3 ? z2 : Bytes(1, '\0');
        int32_t id = 0;
        for (const Bytes& k : c.keys)
        {
            const Bytes key = k + term;
            ++id;
            ASSERT_EQ(btree_insert(ctx_, key.data(), &id), 0) << last_error();
        }
        std::vector<Row> rows;
        const Bytes prefix = c.prefix + term;
        ASSERT_EQ(scan(BTS_PREFIX, prefix.data(), nullptr, 0, rows), 0);
        EXPECT_EQ(rows.size(), c.want) << "language " << c.language;
        for (const Row& r : rows) EXPECT_EQ(r.key.compare(0, c.prefix.size(), c.prefix), 0);
        const Bytes empty = term;
        ASSERT_EQ(scan(BTS_PREFIX, empty.data(), nullptr, 0, rows), 0);
        EXPECT_TRUE(rows.empty()) << "an empty prefix finds nothing";
        TearDown();
    }
}

// With large blocks and very short keys a VAR block could take thousands of
// entries; it must split before it reaches 1024.
TEST_F(BTreeTest, VarBlockSplitsBeforeReaching1024Entries)
{
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 4, 2, 0, 0, 0), 2, 32768);
    int inserted = 0;
    for (int a = 1; a < 256 && inserted < 3000; ++a)
        for (int b = 1; b < 256 && inserted < 3000; b += 3)
        {
            const char key[3] = {static_cast<char>(a), static_cast<char>(b), 0};
            const uint16_t id = static_cast<uint16_t>(inserted++);
            ASSERT_EQ(btree_insert(ctx_, key, &id), 0) << inserted << " " << last_error();
        }
    // Every leaf, walked from the first.
    BtPath path;
    ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
    ASSERT_GE(path.depth, 2);
    int total = 0;
    for (int32_t b = path.block[path.depth - 1]; b != 0; b = header(b, 4))
    {
        const int n = header(b, 12);
        EXPECT_LT(n, BTREE_VAR_MAX_ENTRIES);
        total += n;
    }
    EXPECT_EQ(total, inserted);
    EXPECT_LT(header(rec_.root, 12), BTREE_VAR_MAX_ENTRIES);
    reopen();
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0) << last_error();
    EXPECT_EQ(static_cast<int>(rows.size()), inserted);
}

// Lengths and links read from blocks are checked before use: damaged words of
// the root (an internal node over leaves), a single negative sibling link
// among them, make walks, lookups and inserts fail; a rightmost child naming
// the root itself makes every descent to it fail at the 16-level limit
// instead of looping.
TEST_F(BTreeTest, DamagedBlocksFailCleanly)
{
    constexpr int32_t kRoot = -100;  // stands for the root's block number
    constexpr int kLastEntry = -1;   // stands for the length of the root's last entry
    struct Case
    {
        const char* what;
        int offset;
        int32_t value;
        bool sixteen;
        int code;  // of the lookup and the insert; 0: not checked
    };
    const Case cases[] = {
        {"count of 1024 entries", 12, 1024, false, 50109},
        {"negative count", 12, -3, false, 50109},
        {"negative left sibling link", 0, -3, false, 50109},
        {"negative right sibling link", 4, -3, false, 50109},
        {"entry length past the block", 16, 0x7FF0, true, 50109},
        {"entry length shorter than its prefix", 16, 3, true, 50109},
        // Two bytes hold only the length: no child, no key, no terminator.
        // On the last entry no entry after it shows the damage.
        {"last entry of its length field only", kLastEntry, 2, true, 50109},
        {"child block out of range", 8, 0x7FFFFFF, false, 0},
        {"rightmost child is the root", 8, kRoot, false, 50102},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        createTwoLevelTree();
        if (HasFatalFailure()) return;
        patchBlock(rec_.root, [&](uint8_t* d) {
            const int32_t value = c.value == kRoot ? rec_.root : c.value;
            int offset = c.offset;
            if (offset == kLastEntry)
            {
                offset = 16;
                for (int32_t i = 1; i < bt_get32(d + 12); ++i) offset += bt_get16(d + offset);
            }
            if (c.sixteen)
                bt_put16(d + offset, static_cast<uint16_t>(value));
            else
                bt_put32(d + offset, value);
        });
        std::vector<Row> rows;
        EXPECT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), -1);
        // "zz" lies above every key: its descent takes the rightmost child.
        int32_t id = 99;
        clear_error();
        EXPECT_EQ(btree_lookup(ctx_, "zz", &id), -1);
        if (c.code != 0)
        {
            EXPECT_EQ(last_error(), c.code);
        }
        clear_error();
        EXPECT_EQ(btree_insert(ctx_, "zz", &id), -1);
        if (c.code != 0)
        {
            EXPECT_EQ(last_error(), c.code);
        }
        TearDown();
    }
}

// Searches of every range type over a tree of several leaves, moved at random:
// turned round on an entry and at either end, set back before the first key
// and after the last, with and without read-ahead. Every move delivers what a
// cursor over the range's keys in order would (the neighbour on the side of
// travel, or the end), so that a turn neither skips an entry nor gives the
// current one again, and reads no entry the read-ahead copy does not hold.
TEST_F(BTreeTest, TurningWalksMatchACursorOverTheRange)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
    if (HasFatalFailure()) return;
    constexpr int kKeys = 3000;  // even keys 0 .. 5998 over several leaves
    for (int32_t i = 0; i < kKeys; ++i)
    {
        const int32_t k = 2 * i;
        ASSERT_EQ(btree_insert(ctx_, &k, &i), 0);
    }
    const int types[] = {BTS_ALL,     BTS_BETWEEN,       BTS_LESS, BTS_LESS_EQUAL,
                         BTS_GREATER, BTS_GREATER_EQUAL, BTS_EQUAL};
    std::mt19937 rng(11);
    long delivered = 0;
    for (int round = 0; round < 300; ++round)
    {
        const int type = types[rng() % (sizeof types / sizeof types[0])];
        // Bounds on keys and between them, and outside the keys.
        int32_t a = static_cast<int32_t>(rng() % (2 * kKeys + 10)) - 5;
        int32_t b = static_cast<int32_t>(rng() % (2 * kKeys + 10)) - 5;
        if (type == BTS_BETWEEN && a > b) std::swap(a, b);
        std::vector<int32_t> want;
        for (int32_t k = 0; k < 2 * kKeys; k += 2)
        {
            const bool in = type == BTS_BETWEEN         ? k >= a && k <= b
                            : type == BTS_LESS          ? k < a
                            : type == BTS_LESS_EQUAL    ? k <= a
                            : type == BTS_GREATER       ? k > a
                            : type == BTS_GREATER_EQUAL ? k >= a
                            : type == BTS_EQUAL         ? k == a
                                                        : true;
            if (in) want.push_back(k);
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " type " << type << " bounds " << a << " " << b);
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        if (rng() % 2 == 0)
        {
            ASSERT_EQ(btree_search_read_ahead(st), 0);
        }
        ASSERT_EQ(btree_search_start(st, type, &a, &b), 0) << last_error();
        // The cursor: before the first key, facing backward, not yet at an end.
        const int n = static_cast<int>(want.size());
        int at = -1, direction = 1;
        bool ended = false;
        for (int move = 0; move < 400; ++move)
        {
            const unsigned action = rng() % 100;
            if (action < 12)
            {
                const int d = static_cast<int>(rng() % 2);
                ASSERT_EQ(btree_set_direction(st, d), 0);
                if (d != direction)
                {
                    direction = d;
                    ended = false;
                }
            }
            else if (action < 15)
            {
                const bool front = rng() % 2 == 0;
                ASSERT_EQ(btree_reposition(st, front ? 2 : 3), 0);
                at = front ? -1 : n;
                direction = front ? 1 : 0;
                ended = true;
            }
            else
            {
                int expected = 0;
                if (!ended)
                {
                    const int next = at + (direction == 0 ? 1 : -1);
                    ended = next < 0 || next >= n;
                    at = ended ? (direction == 0 ? n : -1) : next;
                    expected = ended ? 0 : 1;
                }
                ASSERT_EQ(btree_next_key(st), expected) << "move " << move << " " << last_error();
                if (expected == 1)
                {
                    int32_t k = -1;
                    ASSERT_EQ(btree_get_key(st, &k, 4), 4);
                    ASSERT_EQ(k, want[static_cast<size_t>(at)]) << "move " << move;
                    ++delivered;
                }
            }
        }
        btree_search_free(st);
    }
    EXPECT_GT(delivered, 10000);
}

// A leaf entry whose key runs past the longest key the tree takes (a damaged
// block, well formed otherwise: length inside the block, key terminated) is
// refused by a walk with 50109 rather than copied into the walk's key room,
// both where the walk starts and where it steps on within the leaf.
TEST_F(BTreeTest, WalkRefusesALeafKeyLongerThanTheTreeTakes)
{
    struct Case
    {
        int damaged;    // entry of the leaf with the long key
        size_t before;  // entries the walk gives before it
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}})
    {
        const int damaged = c.damaged;
        SCOPED_TRACE(testing::Message() << "entry " << damaged);
        SetUp();
        createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0));
        if (HasFatalFailure()) return;
        const int32_t id = 5;
        ASSERT_EQ(btree_insert(ctx_, "a", &id), 0) << last_error();
        ASSERT_EQ(btree_insert(ctx_, "b", &id), 0) << last_error();
        std::vector<Row> rows;
        ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0) << last_error();
        ASSERT_EQ(rows.size(), 2u);
        // One byte over: the terminator included, the key has maxKeyBytes + 1.
        const std::string longKey(static_cast<size_t>(ctx_->maxKeyBytes), 'x');
        patchBlock(rec_.root, [&](uint8_t* d) {
            // Entries {length, row id, key}: "a" at 16 and "b" after it.
            const int at = 16 + damaged * bt_get16(d + 16);
            const int len = 2 + 4 + static_cast<int>(longKey.size()) + 1;
            bt_put16(d + at, static_cast<uint16_t>(len));
            std::memcpy(d + at + 6, longKey.c_str(), longKey.size() + 1);
            if (damaged == 0) bt_put32(d + 12, 1);  // the long entry covers "b"
        });
        clear_error();
        EXPECT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), -1);
        EXPECT_EQ(last_error(), 50109);
        EXPECT_EQ(rows.size(), c.before) << "only the entries before the damaged one";
        TearDown();
    }
}

// The same refusal where a walk enters a leaf through a sibling link: forward
// at the first entry of the second leaf, backward at the last entry of the
// leaf before the last. The long key keeps the order of its neighbours (the
// original key padded), so that only its length shows the damage; the walk
// gives the entries of the leaf it came from and then fails.
TEST_F(BTreeTest, WalkRefusesALongKeyWhereItEntersALeaf)
{
    for (const int direction : {0, 1})
    {
        SCOPED_TRACE(direction == 0 ? "forward" : "backward");
        SetUp();
        createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 8, 4, 0, 0, 0));
        if (HasFatalFailure()) return;
        for (int32_t i = 0; i < 1000; ++i)
        {
            char k[16];
            std::snprintf(k, sizeof k, "k%04d", static_cast<int>(i));
            ASSERT_EQ(btree_insert(ctx_, k, &i), 0) << last_error();
        }
        const std::vector<int32_t> leaves = leafChain();
        ASSERT_GE(leaves.size(), 2u);
        // Forward: the walk leaves the first leaf for the second; backward:
        // the last leaf for the one before it.
        const int32_t left = direction == 0 ? leaves[0] : leaves[leaves.size() - 1];
        const int32_t entered = direction == 0 ? leaves[1] : leaves[leaves.size() - 2];
        const size_t before = static_cast<size_t>(header(left, 12));
        const int damaged = direction == 0 ? 0 : header(entered, 12) - 1;
        patchBlock(entered, [&](uint8_t* d) {
            // Entries {length, row id, key} from 16 on: the damaged one's key
            // is padded to maxKeyBytes bytes before its terminator, the
            // entries after it move up, and entries the walk reaches only
            // after the damaged one make room for it.
            std::vector<std::string> entries;
            int at = 16;
            for (int32_t i = 0; i < bt_get32(d + 12); ++i)
            {
                const int len = bt_get16(d + at);
                entries.emplace_back(reinterpret_cast<const char*>(d + at), static_cast<size_t>(len));
                at += len;
            }
            std::string& e = entries[static_cast<size_t>(damaged)];
            std::string key = e.substr(6, e.size() - 7);
            key.resize(static_cast<size_t>(ctx_->maxKeyBytes), '0');
            e = e.substr(0, 6) + key + '\0';
            bt_put16(reinterpret_cast<uint8_t*>(&e[0]), static_cast<uint16_t>(e.size()));
            auto bytes = [&] {
                size_t n = 16;
                for (const std::string& x : entries) n += x.size();
                return n;
            };
            while (bytes() > static_cast<size_t>(ctx_->blockSize))
                entries.erase(direction == 0 ? entries.end() - 1 : entries.begin());
            bt_put32(d + 12, static_cast<int32_t>(entries.size()));
            at = 16;
            for (const std::string& x : entries)
            {
                std::memcpy(d + at, x.data(), x.size());
                at += static_cast<int>(x.size());
            }
        });
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        size_t given = 0;
        clear_error();
        EXPECT_EQ(forEachKey(st, qdxtest::startWalk(st, direction), [&] { ++given; }), -1);
        EXPECT_EQ(last_error(), 50109);
        EXPECT_EQ(given, before) << "only the entries of the leaf the walk left";
        btree_search_free(st);
        TearDown();
    }
}

// Drop and clear follow the left edge of the tree down to the leaves before
// freeing anything: a root with no entries whose rightmost child is the root
// itself makes both fail at the 16-level limit, with nothing freed, instead
// of following it for ever.
TEST_F(BTreeTest, DropAndClearStopAtALoopDownTheLeftEdge)
{
    createTwoLevelTree();
    if (HasFatalFailure()) return;
    patchBlock(rec_.root, [&](uint8_t* d) {
        bt_put32(d + 12, 0);
        bt_put32(d + 8, rec_.root);
    });
    clear_error();
    EXPECT_EQ(btree_clear(ctx_), -1);
    EXPECT_EQ(last_error(), 50102);
    clear_error();
    EXPECT_EQ(btree_drop(ctx_), -1);
    EXPECT_EQ(last_error(), 50102);
}

// A sibling link that leads a walk back to a leaf it has passed ends the walk
// with 50109 instead of a loop, also when keys were swapped across the two
// leaves so that every leaf boundary on the loop looks ordered (only the keys
// inside a leaf show the damage), and when a leaf links to itself.
TEST_F(BTreeTest, DamagedSiblingLinksEndTheWalk)
{
    struct Case
    {
        const char* what;
        int direction;  // 0 forward, 1 backward
        bool swapKeys;
        bool self = false;  // the link leads to the leaf it is in
    };
    const Case cases[] = {
        {"right link back to the first leaf", 0, false},
        {"right link back, keys swapped across the loop", 0, true},
        {"left link back to the next leaf, keys swapped across the loop", 1, true},
        {"right link to its own leaf", 0, false, true},
        {"left link to its own leaf", 1, false, true},
    };
    constexpr int kKeys = 2500;
    for (const Case& c : cases)
    {
        SetUp();
        createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
        for (int32_t i = 0; i < kKeys; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0);
        const std::vector<int32_t> leaves = leafChain();
        ASSERT_GE(leaves.size(), 4u);
        const int keyAt = ctx_->leafPrefix;
        const int stride = ctx_->leafEntrySize;
        auto keyOf = [&](int32_t leaf, bool last) {
            const int count = header(leaf, 12);
            return BTREE_HEADER_SIZE + (last ? count - 1 : 0) * stride + keyAt;
        };
        // Forward: A -> B -> A; backward: X -> Y -> X (Y left of X).
        const int32_t from = c.direction == 0 ? leaves[1] : leaves[leaves.size() - 3];
        const int32_t to = c.self ? from : c.direction == 0 ? leaves[0] : leaves[leaves.size() - 2];
        if (c.swapKeys)
        {
            // The key where the walk enters `to` goes to where it leaves
            // `from`, and the other way round.
            const int toOff = keyOf(to, c.direction != 0);
            const int fromOff = keyOf(from, c.direction == 0);
            int32_t toKey = 0;
            int32_t fromKey = 0;
            patchBlock(to, [&](uint8_t* d) { toKey = bt_get32(d + toOff); });
            patchBlock(from, [&](uint8_t* d) { fromKey = bt_get32(d + fromOff); });
            patchBlock(to, [&](uint8_t* d) { bt_put32(d + toOff, fromKey); });
            patchBlock(from, [&](uint8_t* d) { bt_put32(d + fromOff, toKey); });
        }
        patchBlock(from, [&](uint8_t* d) { bt_put32(d + (c.direction == 0 ? 4 : 0), to); });

        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(qdxtest::startWalk(st, c.direction), 0);
        int r = 1;
        int steps = 0;
        while (r == 1 && steps < 3 * kKeys)
        {
            r = btree_next_key(st);
            ++steps;
        }
        EXPECT_EQ(r, -1) << c.what << " after " << steps << " steps";
        EXPECT_EQ(last_error(), 50109) << c.what;
        btree_search_free(st);
        TearDown();
    }
}

// A sibling link cleared to 0 in the middle of the leaf chain (a damaged
// block) looks like the end of the tree: a walk over a tree that has not
// changed since the search started knows the leaf its range ends at and
// fails there with 50109 instead of ending as if the range were done. The
// walk gives the entries before the cut; cuts in the first and in a middle
// leaf, and in a range search that ends further on. An export over such a
// tree fails too.
TEST_F(BTreeTest, ClearedSiblingLinkInsideTheRangeEndsTheWalkWithAnError)
{
    struct Case
    {
        const char* what;
        int direction;  // 0 forward, 1 backward
        int leaf;       // the leaf whose link is cleared, from the walk's first
        int type;       // of the search
    };
    const Case cases[] = {
        {"forward, first leaf", 0, 0, BTS_ALL},
        {"forward, second leaf", 0, 1, BTS_ALL},
        {"backward, last leaf", 1, 0, BTS_ALL},
        {"backward, leaf before the last", 1, 1, BTS_ALL},
        {"forward, range ending in a later leaf", 0, 0, BTS_LESS},
        {"backward, range starting in an earlier leaf", 1, 0, BTS_GREATER_EQUAL},
    };
    constexpr int kKeys = 2500;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
        if (HasFatalFailure()) return;
        for (int32_t i = 0; i < kKeys; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0);
        std::vector<int32_t> leaves = leafChain();
        ASSERT_GE(leaves.size(), 4u);
        if (c.direction != 0) std::reverse(leaves.begin(), leaves.end());
        size_t before = 0;
        for (int i = 0; i <= c.leaf; ++i) before += static_cast<size_t>(header(leaves[static_cast<size_t>(i)], 12));
        // The bound of the range searches lies past the leaf with the cut.
        const int32_t bound = c.direction == 0 ? static_cast<int32_t>(before) + 300
                                               : kKeys - static_cast<int32_t>(before) - 300;
        patchBlock(leaves[static_cast<size_t>(c.leaf)], [&](uint8_t* d) { bt_put32(d + (c.direction == 0 ? 4 : 0), 0); });

        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        std::vector<int32_t> keys;
        clear_error();
        const int rc = forEachKey(st, qdxtest::startWalk(st, c.direction, c.type, &bound), [&] {
            int32_t k = -1;
            EXPECT_EQ(btree_get_key(st, &k, 4), 4);
            keys.push_back(k);
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(last_error(), 50109);
        ASSERT_EQ(keys.size(), before) << "the entries before the cut";
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(keys[i], c.direction == 0 ? static_cast<int32_t>(i) : kKeys - 1 - static_cast<int32_t>(i));
        btree_search_free(st);
        if (c.direction == 0 && c.type == BTS_ALL)
        {
            // An export walks the whole tree forward: it fails rather than
            // write a stream that ends at the cut.
            std::string stream;
            DumpWriter w{[](void* u, const void* d, int n) {
                             static_cast<std::string*>(u)->append(static_cast<const char*>(d), n);
                             return 0;
                         },
                         &stream};
            clear_error();
            EXPECT_EQ(btree_export(ctx_, w), -1);
            EXPECT_EQ(last_error(), 50109);
        }
        TearDown();
    }
}

// ---- damaged links between two trees of one workspace ----------------------------

// Tree A and tree B in one file set, with fixed-size string keys of 200 bytes
// (20 entries a node), so that a few hundred keys make three levels. A
// sibling link of A is damaged to name a block of B; each operation that
// would follow it fails with 50109 before it changes a block, B keeps all its
// keys, and once the link is mended A holds exactly its keys again and the
// operation succeeds.
class TwoTreesTest : public BTreeTest
{
protected:
    static constexpr int kKeySize = 200;
    static constexpr int kW = 4;

    void makeTrees()
    {
        createTree(makeRecord(QDX_DT_CHAR_VARCHAR, kKeySize, kW, 0, 0, 0, 7));
        recB_ = makeRecord(QDX_DT_CHAR_VARCHAR, kKeySize, kW, 0, 0, 0, 8);
        ASSERT_EQ(btree_create(cs_, lang_, &recB_), 0) << last_error();
        b_ = btree_open(cs_, lang_, &recB_);
        ASSERT_NE(b_, nullptr) << last_error();
        ASSERT_EQ(ctx_->leafCapacity, 20);
        ASSERT_EQ(ctx_->nodeCapacity, 20);
        // B's keys lie below and above A's: a walk led from A into B sees
        // them in order when it goes forward into B's last leaf or backward
        // into B's first leaf.
        for (int32_t i = 0; i < 100; ++i) add(b_, modelB_, name(i < 50 ? '0' : 'z', i * 10), i);
        for (int32_t i = 0; i < 800; ++i) add(ctx_, modelA_, name('a', i * 1000), i);
    }

    void TearDown() override
    {
        btree_close(b_);
        b_ = nullptr;
        modelA_.clear();
        modelB_.clear();
        BTreeTest::TearDown();
    }

    static std::string name(char tree, int32_t n)
    {
        char s[16];
        std::snprintf(s, sizeof s, "%c%09d", tree, n);
        return s;
    }
    static int32_t number(const std::string& key) { return std::atoi(key.c_str() + 1); }

    void add(BTreeContext* t, std::map<std::string, int32_t>& model, const std::string& key, int32_t id)
    {
        ASSERT_EQ(btree_insert(t, key.c_str(), &id), 0) << key << " " << last_error();
        model[key] = id;
    }

    // The keys of a search (every key of the tree unless a type and operand
    // are given) walked in one direction, in ascending order; rc receives
    // the walk's end (0, or -1 on a failure).
    std::vector<std::string> walk(BTreeContext* t, int direction, int& rc, int type = BTS_ALL,
                                  const char* operand = nullptr)
    {
        std::vector<std::string> keys;
        BTreeSearchState* st = btree_search_new(t);
        rc = qdxtest::startWalk(st, direction, type, operand);
        rc = forEachKey(st, rc, [&] {
            char k[kKeySize + 1] = {};
            btree_get_key(st, k, kKeySize);
            keys.emplace_back(k);
        });
        btree_search_free(st);
        if (direction != 0) std::reverse(keys.begin(), keys.end());
        return keys;
    }

    static std::vector<std::string> keysOf(const std::map<std::string, int32_t>& model)
    {
        std::vector<std::string> keys;
        for (const auto& [k, id] : model) keys.push_back(k);
        return keys;
    }

    // Walks a tree both ways and compares with its model.
    void expectWhole(BTreeContext* t, const std::map<std::string, int32_t>& model, const char* what)
    {
        for (int direction : {0, 1})
        {
            int rc = -1;
            const std::vector<std::string> keys = walk(t, direction, rc);
            EXPECT_EQ(rc, 0) << what << " direction " << direction << " error " << last_error();
            EXPECT_EQ(keys, keysOf(model)) << what << " direction " << direction;
        }
    }

    // Leaves of a tree from the first, along the right links.
    std::vector<int32_t> leaves(BTreeContext* t)
    {
        BtPath path;
        EXPECT_EQ(bt_descend(t, nullptr, BT_FIRST, path), 0);
        std::vector<int32_t> out;
        for (int32_t b = path.block[path.depth - 1]; b != 0 && out.size() < 1000; b = header(b, 4)) out.push_back(b);
        return out;
    }

    // Children of an internal node, left to right.
    std::vector<int32_t> children(int32_t node)
    {
        std::vector<int32_t> out;
        const int count = header(node, 12);
        for (int i = 0; i < count; ++i) out.push_back(header(node, BTREE_HEADER_SIZE + i * (4 + kKeySize)));
        out.push_back(header(node, 8));
        return out;
    }

    // Keys of a leaf.
    std::vector<std::string> leafKeys(int32_t leaf)
    {
        std::vector<std::string> out;
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, IDB, leaf, 0));
        EXPECT_NE(d, nullptr);
        if (d == nullptr) return out;
        const int count = bt_get32(d + 12);
        for (int i = 0; i < count; ++i)
        {
            const char* k = reinterpret_cast<const char*>(d + BTREE_HEADER_SIZE + i * (kW + kKeySize) + kW);
            out.emplace_back(k, strnlen(k, kKeySize));
        }
        cache_release(cs_, d, CACHE_UNPIN);
        return out;
    }

    // Blocks of the index kind: last allocated and free, after a flush.
    std::pair<int32_t, int32_t> indexBlocks()
    {
        EXPECT_EQ(cache_flush_all(cs_, false), 0);
        AllocRecord r{};
        EXPECT_EQ(fileset_read_alloc(fs_, IDB, &r), 0);
        return {r.lastBlock, r.freeCount};
    }

    QdxCatalogRecord recB_{};
    BTreeContext* b_ = nullptr;
    std::map<std::string, int32_t> modelA_;
    std::map<std::string, int32_t> modelB_;
};

TEST_F(TwoTreesTest, DamagedSiblingLinkIntoAnotherTreeFailsBeforeAnyChange)
{
    enum Action
    {
        kWalkForward,
        kWalkBackward,
        kSearchAbove,  // keys from the damaged leaf's last key on, after it was deleted
        kClear,
        kDrop,
        kEmptyLeaf,   // delete every key of the damaged leaf
        kEmptyNode,   // delete every key under the damaged internal node
        kSplitLeaf,   // fill the damaged leaf, then insert into it
        kSplitNode,   // fill the damaged node and a leaf under it, then insert there
    };
    enum Block
    {
        kFirstLeaf,
        kSecondLeaf,
        kLastLeaf,
        kSecondNode,  // the second node of the level above the leaves
    };
    enum Target
    {
        kBRoot,
        kBFirstLeaf,
        kBLastLeaf,
    };
    struct Case
    {
        const char* what;
        Action action;
        Block block;   // the block of A whose link is damaged
        int link;      // 0 left, 4 right
        Target target;
    };
    const Case cases[] = {
        {"first leaf's right link to B's last leaf, forward walk", kWalkForward, kFirstLeaf, 4, kBLastLeaf},
        {"last leaf's left link to B's first leaf, backward walk", kWalkBackward, kLastLeaf, 0, kBFirstLeaf},
        {"first leaf's right link to B's last leaf, search from its deleted last key", kSearchAbove, kFirstLeaf,
         4, kBLastLeaf},
        {"last leaf's right link to B's root, clear", kClear, kLastLeaf, 4, kBRoot},
        {"second leaf's right link to B's first leaf, drop", kDrop, kSecondLeaf, 4, kBFirstLeaf},
        {"leaf's left link to B's root, deletes empty the leaf", kEmptyLeaf, kSecondLeaf, 0, kBRoot},
        {"leaf's right link to B's last leaf, deletes empty the leaf", kEmptyLeaf, kSecondLeaf, 4, kBLastLeaf},
        {"node's left link to B's root, deletes empty the node", kEmptyNode, kSecondNode, 0, kBRoot},
        {"full leaf's left link to B's root, an insert splits it", kSplitLeaf, kSecondLeaf, 0, kBRoot},
        {"full node's left link to B's root, an insert splits a leaf under it", kSplitNode, kSecondNode, 0, kBRoot},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        makeTrees();
        BtPath path;
        ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
        ASSERT_EQ(path.depth, 3);
        const std::vector<int32_t> leavesA = leaves(ctx_);
        const std::vector<int32_t> leavesB = leaves(b_);
        ASSERT_GE(leavesB.size(), 3u);
        const int32_t secondNode = header(path.block[1], 4);
        ASSERT_NE(secondNode, 0);
        int32_t block = 0;
        switch (c.block)
        {
        case kFirstLeaf: block = leavesA.front(); break;
        case kSecondLeaf: block = leavesA[1]; break;
        case kLastLeaf: block = leavesA.back(); break;
        case kSecondNode: block = secondNode; break;
        }
        const int32_t target = c.target == kBRoot ? recB_.root : c.target == kBFirstLeaf ? leavesB.front()
                                                                                           : leavesB.back();

        // Bring A to the state the operation needs; keys holds what it takes.
        std::vector<std::string> keys;
        if (c.action == kEmptyLeaf) keys = leafKeys(block);
        if (c.action == kSearchAbove)
        {
            // The parent's separator still names the deleted key: a search
            // from it starts past the leaf's last entry, at the first entry
            // of its right sibling.
            keys.push_back(leafKeys(block).back());
            ASSERT_EQ(btree_delete(ctx_, keys.back().c_str(), &modelA_[keys.back()]), 0);
            modelA_.erase(keys.back());
        }
        if (c.action == kEmptyNode)
            for (const int32_t leaf : children(block))
                for (const std::string& k : leafKeys(leaf)) keys.push_back(k);
        if (c.action == kSplitLeaf)
        {
            // Keys between the leaf's first two fill it.
            int32_t n = number(leafKeys(block).front()) + 1;
            for (; header(block, 12) < ctx_->leafCapacity; ++n) add(ctx_, modelA_, name('a', n), n);
            keys.push_back(name('a', n));
        }
        if (c.action == kSplitNode)
        {
            // Keys after the first key under the node split leaves into it
            // until it is full and so is the leaf the next key goes to.
            int32_t n = number(leafKeys(children(block).front()).front()) + 1;
            for (;;)
            {
                ASSERT_LT(n % 1000, 999);
                const std::string next = name('a', n);
                BtPath p;
                char probe[kKeySize + 8] = {};
                std::memcpy(probe, next.c_str(), next.size());
                ASSERT_EQ(bt_descend(ctx_, probe, BT_LOWER, p), 0);
                ASSERT_EQ(p.block[1], block) << "the node did not split";
                if (header(block, 12) == ctx_->nodeCapacity && header(p.block[2], 12) == ctx_->leafCapacity)
                {
                    keys.push_back(next);
                    break;
                }
                add(ctx_, modelA_, next, n++);
            }
        }
        // The keys before the last go; the last one's delete meets the damage.
        for (size_t i = 0; i + 1 < keys.size() && (c.action == kEmptyLeaf || c.action == kEmptyNode); ++i)
        {
            ASSERT_EQ(btree_delete(ctx_, keys[i].c_str(), &modelA_[keys[i]]), 0) << keys[i] << " " << last_error();
            modelA_.erase(keys[i]);
        }

        const int32_t saved = header(block, c.link);
        patchBlock(block, [&](uint8_t* d) { bt_put32(d + c.link, target); });
        const std::pair<int32_t, int32_t> blocksBefore = indexBlocks();
        // The operation; run again (again = true) once the link is mended.
        auto operate = [&](bool again) {
            int rc = -1;
            switch (c.action)
            {
            case kWalkForward:
            case kWalkBackward:
            {
                const std::vector<std::string> got = walk(ctx_, c.action == kWalkForward ? 0 : 1, rc);
                if (again)
                {
                    EXPECT_EQ(got, keysOf(modelA_));
                }
                break;
            }
            case kSearchAbove:
            {
                const std::vector<std::string> got = walk(ctx_, 0, rc, BTS_GREATER_EQUAL, keys.back().c_str());
                std::vector<std::string> want = keysOf(modelA_);
                want.erase(want.begin(), std::lower_bound(want.begin(), want.end(), keys.back()));
                if (again)
                {
                    EXPECT_EQ(got, want);
                }
                break;
            }
            case kClear:
                rc = btree_clear(ctx_);
                if (again && rc == 0) modelA_.clear();
                break;
            case kDrop: rc = btree_drop(ctx_); break;
            case kEmptyLeaf:
            case kEmptyNode:
            {
                int32_t id = modelA_[keys.back()];
                rc = btree_delete(ctx_, keys.back().c_str(), &id);
                if (again && rc == 0) modelA_.erase(keys.back());
                break;
            }
            case kSplitLeaf:
            case kSplitNode:
            {
                const int32_t id = -1;
                rc = btree_insert(ctx_, keys.back().c_str(), &id);
                if (again && rc == 0) modelA_[keys.back()] = id;
                break;
            }
            }
            return rc;
        };
        clear_error();
        EXPECT_EQ(operate(false), -1);
        EXPECT_EQ(last_error(), 50109);
        EXPECT_EQ(indexBlocks(), blocksBefore) << "no block was allocated or freed";
        btree_forget_parses(b_);
        expectWhole(b_, modelB_, "B after the failure");

        patchBlock(block, [&](uint8_t* d) { bt_put32(d + c.link, saved); });
        expectWhole(ctx_, modelA_, "A mended");
        EXPECT_EQ(operate(true), 0) << last_error();
        if (c.action != kDrop) expectWhole(ctx_, modelA_, "A after the operation");
        expectWhole(b_, modelB_, "B after A's operation");
        TearDown();
    }
}

// ---- dump stream --------------------------------------------------------------------

struct MemStream
{
    std::string data;
    size_t at = 0;
    static int write(void* u, const void* d, int n)
    {
        static_cast<MemStream*>(u)->data.append(static_cast<const char*>(d), static_cast<size_t>(n));
        return 0;
    }
    static int read(void* u, void* d, int n)
    {
        auto* s = static_cast<MemStream*>(u);
        if (s->data.size() - s->at < static_cast<size_t>(n))
        {
            set_error(180004);
            return -1;
        }
        std::memcpy(d, s->data.data() + s->at, static_cast<size_t>(n));
        s->at += static_cast<size_t>(n);
        return 0;
    }
};

TEST_F(BTreeTest, DumpStreamRoundTripsThroughAFile)
{
    createTree(makeRecord(QDX_DT_BYTE_VARCHAR, 64, 4, 2, 32, DUPSTORE_TREE));
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i)
    {
        const std::string k = "k" + std::to_string(rng() % 150);
        const int32_t id = static_cast<int32_t>(rng() % 1000);
        ASSERT_EQ(btree_insert(ctx_, k.c_str(), &id), 0);
    }
    const std::string hot = "hot";
    for (int32_t id = 1; id <= 1200; ++id) ASSERT_EQ(btree_insert(ctx_, hot.c_str(), &id), 0);
    std::vector<Row> before;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, before), 0);

    MemStream mem;
    ASSERT_EQ(btree_export(ctx_, DumpWriter{&MemStream::write, &mem}), 0);
    // Layout: width, then the first key's record.
    ASSERT_GE(mem.data.size(), 8u);
    EXPECT_EQ(bt_get16(reinterpret_cast<const uint8_t*>(mem.data.data())), 4);
    EXPECT_EQ(mem.data[2], 1);
    EXPECT_EQ(bt_get16(reinterpret_cast<const uint8_t*>(mem.data.data() + 3)), before[0].key.size());
    EXPECT_EQ(mem.data.back(), 0);

    // Through a file with the driver, into a second tree of the same cache set.
    const std::string file = dir_ + "/dump.bin";
    const FileDriverEntry* d = driver_at(driver_);
    const int fd = d->create(file.c_str(), 19);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(d->write(fd, "HEAD", 4, 0), 4);
    ASSERT_EQ(btree_export_file(ctx_, driver_, fd), 0) << last_error();
    QdxCatalogRecord second = makeRecord(QDX_DT_BYTE_VARCHAR, 64, 4, 2, 32, DUPSTORE_TREE, 8);
    ASSERT_EQ(btree_create(cs_, lang_, &second), 0);
    BTreeContext* other = btree_open(cs_, lang_, &second);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(btree_import_file(other, driver_, fd, 4), 0) << last_error();
    d->close(fd);
    std::swap(other, ctx_);
    std::vector<Row> after;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, after), 0);
    std::swap(other, ctx_);
    btree_close(other);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].ids, before[i].ids);
    }
}

TEST_F(BTreeTest, MalformedDumpStreamsAreRefused)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 0, 0, 0));
    auto rec = [](int32_t key, int32_t count, std::initializer_list<int32_t> ids) {
        std::string s("\x01\x04\x00", 3);
        s.append(reinterpret_cast<const char*>(&key), 4);
        s.append(reinterpret_cast<const char*>(&count), 4);
        for (int32_t id : ids) s.append(reinterpret_cast<const char*>(&id), 4);
        return s;
    };
    const std::string w4("\x04\x00", 2);
    struct Case
    {
        const char* what;
        std::string stream;
        int code;
    };
    const Case cases[] = {
        {"other row-id width", std::string("\x08\x00\x00", 3), 180004},
        {"bad record tag", w4 + "\x02", 180004},
        {"count of zero", w4 + rec(1, 0, {}), 180004},
        {"two ids in a unique tree", w4 + rec(1, 2, {1, 2}), 180004},
        {"cut short", w4 + rec(1, 1, {1}).substr(0, 9), 180004},
        {"key length not the key size", w4 + std::string("\x01\x05\x00", 3), 180004},
        {"duplicate key", w4 + rec(1, 1, {1}) + rec(1, 1, {2}) + std::string(1, '\0'), 150017},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(btree_clear(ctx_), 0);
        MemStream mem;
        mem.data = c.stream;
        set_error(0);
        EXPECT_EQ(btree_import(ctx_, DumpReader{&MemStream::read, &mem}), -1) << c.what;
        EXPECT_EQ(last_error(), c.code) << c.what;
    }
    ASSERT_EQ(btree_clear(ctx_), 0);
    MemStream good;
    good.data = w4 + rec(3, 1, {30}) + rec(5, 1, {50}) + std::string(1, '\0');
    ASSERT_EQ(btree_import(ctx_, DumpReader{&MemStream::read, &good}), 0) << last_error();
    int32_t out = 0;
    ASSERT_EQ(btree_lookup(ctx_, &(out = 5), &out), 0);
    EXPECT_EQ(out, 50);
}

// A key's duplicate record whose count a damaged leaf gives as none, as
// negative, or as more row ids than the record holds inline in a tree
// without an overflow store: every operation that reads the record's row
// ids fails with 50109 (nothing read past the record), and the tree's other
// keys stay usable.
TEST_F(BTreeTest, DamagedDuplicateCountIsRefusedByEveryOperation)
{
    struct Op
    {
        const char* what;
        std::function<int(BTreeContext*)> call;
        bool needsLowCount;  // also fine when the count is too high (reads only the first id)
    };
    const int32_t key = 5, other = 6;
    const int32_t one = 1, two = 2, nine = 9, ten = 10;
    const Op ops[] = {
        {"lookup", [&](BTreeContext* t) { int32_t out = 0; return btree_lookup(t, &key, &out); }, true},
        {"insert of another id", [&](BTreeContext* t) { return btree_insert(t, &key, &nine); }, false},
        {"insert of an id it holds", [&](BTreeContext* t) { return btree_insert(t, &key, &one); }, true},
        {"delete of a pair", [&](BTreeContext* t) { return btree_delete(t, &key, &two); }, false},
        {"delete of the key", [&](BTreeContext* t) { return btree_delete(t, &key, nullptr); }, false},
        {"replace of a row id", [&](BTreeContext* t) { return btree_replace_rowid(t, &key, &two, &nine); }, false},
        {"rewrite of a row id",
         [&](BTreeContext* t) {
             const void* k[] = {&key};
             const void* o[] = {&two};
             const void* n[] = {&nine};
             uint8_t handled = 0;
             return btree_rewrite_sorted(t, k, o, n, 1, &handled);
         },
         false},
        // The failure stops the call: the later key in the same leaf keeps
        // the pair asked for.
        {"sorted delete of a pair and of a later key's pair",
         [&](BTreeContext* t) {
             const void* k[] = {&key, &other};
             const void* ids[] = {&two, &nine};
             return btree_delete_sorted(t, k, ids, 2, nullptr);
         },
         false},
        {"walk over its row ids",
         [&](BTreeContext* t) {
             BTreeSearchState* st = btree_search_new(t);
             int rc = btree_search_start(st, BTS_ALL, nullptr, nullptr);
             if (rc == 0) rc = btree_set_direction(st, 0);
             const void* id = nullptr;
             int w = 0;
             while (rc == 0)
             {
                 const int r = btree_next_row(st, &id, &w);
                 rc = r < 0 ? -1 : 0;
                 if (r == 0) break;
             }
             btree_search_free(st);
             return rc;
         },
         false},
        {"export",
         [&](BTreeContext* t) {
             MemStream out;
             return btree_export(t, DumpWriter{&MemStream::write, &out});
         },
         false},
    };
    for (const int32_t count : {0, -1, 4})
        for (const Op& op : ops)
        {
            if (count > 3 && op.needsLowCount) continue;
            SCOPED_TRACE(std::string(op.what) + ", count " + std::to_string(count));
            SetUp();
            createTree(makeRecord(QDX_DT_I32, 0, 4, 3, 0, 0));
            for (const int32_t id : {1, 2, 3}) ASSERT_EQ(btree_insert(ctx_, &key, &id), 0);
            for (const int32_t id : {nine, ten}) ASSERT_EQ(btree_insert(ctx_, &other, &id), 0);
            ASSERT_EQ(header(rec_.root, 8), 0) << "the root is the only leaf";
            // Entry 0 of the leaf: {count, overflow reference, 3 row ids}, key.
            patchBlock(rec_.root, [&](uint8_t* d) { bt_put32(d + BTREE_HEADER_SIZE, count); });
            clear_error();
            EXPECT_EQ(op.call(ctx_), -1);
            EXPECT_EQ(last_error(), 50109);
            int32_t out = 0;
            EXPECT_EQ(btree_lookup(ctx_, &other, &out), 0) << last_error();
            EXPECT_EQ(out, nine);
            TearDown();
        }
}

// A row walk (btree_next_row) over keys whose row ids go on past the inline
// ones into the overflow store, with a key of 3000 ids (a large list) among
// them: each direction gives every pair exactly once, the keys in order, and
// the ids of the large list read from the store's tree or chain like the
// others.
TEST_F(BTreeTest, RowWalkGivesEveryRowIdOfALargeOverflowList)
{
    for (const int selector : {DUPSTORE_TREE, DUPSTORE_CHAIN})
    {
        SCOPED_TRACE(selector == DUPSTORE_TREE ? "tree store" : "chain store");
        SetUp();
        createTree(makeRecord(QDX_DT_I32, 0, 4, 2, 32, selector));
        std::map<int32_t, std::multiset<int32_t>> model;
        auto add = [&](int32_t key, int32_t id) {
            ASSERT_EQ(btree_insert(ctx_, &key, &id), 0) << last_error();
            model[key].insert(id);
        };
        for (int32_t key = 1; key <= 5; ++key)
            for (int32_t j = 0; j < 1 + 2 * key; ++j) ASSERT_NO_FATAL_FAILURE(add(key, 100 * key + j));
        for (int32_t id = 100000; id < 103000; ++id) ASSERT_NO_FATAL_FAILURE(add(3, id));
        for (int direction = 0; direction < 2; ++direction)
        {
            SCOPED_TRACE(direction == 0 ? "forward" : "backward");
            BTreeSearchState* st = btree_search_new(ctx_);
            ASSERT_NE(st, nullptr);
            ASSERT_EQ(qdxtest::startWalk(st, direction), 0) << last_error();
            std::vector<int32_t> keys;
            std::map<int32_t, std::multiset<int32_t>> got;
            const void* id = nullptr;
            int w = 0;
            int r;
            while ((r = btree_next_row(st, &id, &w)) == 1)
            {
                ASSERT_EQ(w, 4);
                int32_t key = 0;
                ASSERT_EQ(btree_get_key(st, &key, 4), 4) << last_error();
                if (keys.empty() || keys.back() != key) keys.push_back(key);
                int32_t v = 0;
                std::memcpy(&v, id, 4);
                got[key].insert(v);
            }
            btree_search_free(st);
            ASSERT_EQ(r, 0) << last_error();
            std::vector<int32_t> wantKeys{1, 2, 3, 4, 5};
            if (direction == 1) std::reverse(wantKeys.begin(), wantKeys.end());
            EXPECT_EQ(keys, wantKeys);
            EXPECT_EQ(got, model);
        }
        TearDown();
    }
}

// A list of row ids to delete may name an id more than once and in any
// order: every pair of the ids named goes, every other pair stays.
TEST_F(BTreeTest, DeleteOfRowIdsNamedManyTimesTakesExactlyThosePairs)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 3, 0, 0));
    for (int32_t k = 0; k < 40; ++k)
        for (const int32_t id : {k % 7, 100 + k})
            ASSERT_EQ(btree_insert(ctx_, &k, &id), 0) << k << " " << last_error();
    // Id 3 forty times, then ids 5 and 3 again, and a few ids no pair has.
    std::vector<int32_t> ids(40, 3);
    for (const int32_t id : {5, 3, 999, 5, 998}) ids.push_back(id);
    std::vector<const void*> ptrs;
    for (const int32_t& id : ids) ptrs.push_back(&id);
    ASSERT_EQ(btree_delete_ids(ctx_, ptrs.data(), static_cast<int>(ptrs.size()), 4), 0) << last_error();
    std::vector<Row> rows;
    ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows), 0) << last_error();
    ASSERT_EQ(rows.size(), 40u);
    for (int32_t k = 0; k < 40; ++k)
    {
        std::vector<int32_t> want;
        if (k % 7 != 3 && k % 7 != 5) want.push_back(k % 7);
        want.push_back(100 + k);
        std::vector<int32_t> got;
        for (const Bytes& b : rows[static_cast<size_t>(k)].ids)
        {
            int32_t v = 0;
            std::memcpy(&v, b.data(), 4);
            got.push_back(v);
        }
        EXPECT_EQ(got, want) << "key " << k;
    }
}

TEST_F(BTreeTest, DropFreesEveryBlockForReuse)
{
    createTree(makeRecord(QDX_DT_I32, 0, 4, 2, 32, DUPSTORE_CHAIN));
    for (int32_t i = 0; i < 5000; ++i)
    {
        const int32_t key = i % 1500;
        ASSERT_EQ(btree_insert(ctx_, &key, &i), 0);
    }
    ASSERT_EQ(btree_drop(ctx_), 0) << last_error();
    closeTree();
    ASSERT_EQ(cache_flush(cs_, IDB, 0, false), 0);
    AllocRecord idb{};
    ASSERT_EQ(fileset_read_alloc(fs_, IDB, &idb), 0);
    EXPECT_EQ(idb.freeCount, idb.lastBlock) << "every index block is on the free list";
}

// A unique tree (N below 2) whose definition asks for an overflow store has
// that store made with it though the tree never opens it: dropping the tree
// frees the store's blocks too, with either store and down to the smallest
// overflow parameter that asks for one (1).
TEST_F(BTreeTest, DropOfAUniqueTreeFreesItsUnusedOverflowStore)
{
    const std::vector<std::pair<int, int>> cases = {
        {DUPSTORE_CHAIN, 16}, {DUPSTORE_TREE, 16}, {DUPSTORE_CHAIN, 1}, {DUPSTORE_TREE, 1}};
    for (const auto& [selector, overflowParam] : cases)
    {
        SCOPED_TRACE(testing::Message() << "store " << selector << ", overflow parameter " << overflowParam);
        SetUp();
        createTree(makeRecord(QDX_DT_I32, 0, 4, 1, overflowParam, selector));
        ASSERT_NE(rec_.overflow, 0);
        for (int32_t i = 0; i < 2000; ++i) ASSERT_EQ(btree_insert(ctx_, &i, &i), 0) << last_error();
        ASSERT_EQ(btree_drop(ctx_), 0) << last_error();
        closeTree();
        ASSERT_EQ(cache_flush_all(cs_, false), 0);
        for (const int kind : {IDB, ODB, BDB})
        {
            AllocRecord r{};
            ASSERT_EQ(fileset_read_alloc(fs_, kind, &r), 0);
            EXPECT_EQ(r.freeCount, r.lastBlock) << "every block of kind " << kind << " is free";
        }
        TearDown();
    }
}

// Clearing a tree of three levels whose keys have overflow lists (with either
// store) gives back every block below the root and every block of the lists:
// the blocks in use are those of the new empty tree again, and the tree then
// takes new keys and their row ids.
TEST_F(BTreeTest, ClearFreesEveryBlockAndTakesNewKeys)
{
    for (const int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE})
    {
        SCOPED_TRACE(selector);
        SetUp();
        createTree(makeRecord(QDX_DT_CHAR_VARCHAR, 200, 4, 2, 32, selector));
        // Blocks in use of the index, overflow and chain kinds.
        auto inUse = [&] {
            EXPECT_EQ(cache_flush_all(cs_, false), 0);
            std::vector<int32_t> used;
            for (const int kind : {IDB, ODB, BDB})
            {
                AllocRecord r{};
                EXPECT_EQ(fileset_read_alloc(fs_, kind, &r), 0);
                used.push_back(r.lastBlock - r.freeCount);
            }
            return used;
        };
        const std::vector<int32_t> empty = inUse();
        auto key = [](int n) {
            char s[16];
            std::snprintf(s, sizeof s, "k%09d", n);
            return std::string(s);
        };
        // Keys of one and two row ids, and one key with 3000 (a large list).
        for (int32_t i = 0; i < 600; ++i)
            for (int32_t j = 0; j <= i % 2; ++j)
            {
                const int32_t id = 10 * i + j;
                ASSERT_EQ(btree_insert(ctx_, key(i).c_str(), &id), 0) << last_error();
            }
        for (int32_t id = 100000; id < 103000; ++id)
            ASSERT_EQ(btree_insert(ctx_, key(300).c_str(), &id), 0) << last_error();
        BtPath path;
        ASSERT_EQ(bt_descend(ctx_, nullptr, BT_FIRST, path), 0);
        ASSERT_EQ(path.depth, 3);
        ASSERT_EQ(btree_clear(ctx_), 0) << last_error();
        EXPECT_EQ(inUse(), empty);
        EXPECT_EQ(header(rec_.root, 8), 0);
        EXPECT_EQ(header(rec_.root, 12), 0);

        std::map<std::string, std::set<int32_t>> model;
        for (int32_t i = 0; i < 400; i += 2)
        {
            const int32_t id = i + 1;
            ASSERT_EQ(btree_insert(ctx_, key(i).c_str(), &id), 0) << last_error();
            model[key(i)].insert(id);
        }
        for (int32_t id = 5000; id < 6500; ++id)
        {
            ASSERT_EQ(btree_insert(ctx_, key(7).c_str(), &id), 0) << last_error();
            model[key(7)].insert(id);
        }
        std::vector<Row> rows;
        ASSERT_EQ(scan(BTS_ALL, nullptr, nullptr, 0, rows, 200), 0) << last_error();
        std::map<std::string, std::set<int32_t>> got;
        for (const Row& r : rows)
            for (const Bytes& id : r.ids)
            {
                int32_t v = 0;
                std::memcpy(&v, id.data(), 4);
                got[std::string(r.key.c_str())].insert(v);
            }
        EXPECT_EQ(got, model);
        TearDown();
    }
}
} // namespace
