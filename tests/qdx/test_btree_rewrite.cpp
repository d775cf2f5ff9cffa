// Row ids of a key rewritten where they stand: btree_rewrite_sorted and
// btree_replace_runs on trees that keep a key's row ids in order (no
// overflow store, or the tree store) rewrite a run of row ids of one main
// part only when the new ids keep the key's order, a refused run leaving the
// key as it was; recorded places that no longer hold are looked up again;
// btree_replace_rowid on keys with several row ids. Row ids are 8 bytes: a
// 4-byte main part and a 4-byte secondary part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "btree.h"
#include "btree_internal.h"
#include "cache.h"
#include "dupstore.h"
#include "error.h"
#include "tuning.h"
#include "typed.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
using Id = std::pair<uint32_t, uint32_t>;  // main part, secondary part

std::string idBytes(const Id& id)
{
    std::string b(8, '\0');
    std::memcpy(b.data(), &id.first, 4);
    std::memcpy(b.data() + 4, &id.second, 4);
    return b;
}

class BTreeRewrite : public qdxtest::CoreFilesTest<::testing::Test>
{
protected:
    // A tree of int32 keys with composite row ids, N inline ids per key and
    // an overflow store (the tree store unless told) when overflowParam >= 1.
    void makeTree(int N, int overflowParam, int selector = DUPSTORE_TREE)
    {
        reset_tuning_table();
        set_tuning_value(KVT_BLK_SIZE, 4096);
        createFiles("qdx_btree_rewrite_");
        ASSERT_NE(cs_, nullptr);
        QdxCatalogRecord rec{};
        rec.def.kind = 0;
        rec.def.inlineCount = static_cast<int16_t>(N);
        rec.def.overflowParam = static_cast<int16_t>(overflowParam);
        rec.def.rowidWidth = 8;
        rec.def.dataType = QDX_DT_I32;
        rec.def.overflowStore = static_cast<int16_t>(selector);
        rec.number = 7;
        rec.fieldCount = 1;
        rec.secondaryWidth = 4;
        std::strcpy(rec.name, "r");
        ASSERT_EQ(btree_create(cs_, 2, &rec), 0) << last_error();
        ctx_ = btree_open(cs_, 2, &rec);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    // Closes the tree and removes its files, for the next case of a table.
    void restart()
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        closeFiles();
        if (!dir_.empty()) qdxtest::removeFolder(dir_);
        dir_.clear();
    }

    // Closes the tree and the files and opens both again: whatever is read
    // afterwards comes from the files.
    void reopen()
    {
        QdxCatalogRecord rec = ctx_->rec;
        btree_close(ctx_);
        ctx_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        ctx_ = btree_open(cs_, 2, &rec);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    void TearDown() override
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        CoreFilesTest::TearDown();
    }

    void insert(int32_t key, const std::vector<Id>& ids)
    {
        for (const Id& id : ids)
        {
            const std::string b = idBytes(id);
            ASSERT_EQ(btree_insert(ctx_, &key, b.data()), 0) << last_error();
        }
    }

    // The row ids of key in the order the tree gives them.
    std::vector<Id> idsOf(int32_t key)
    {
        std::vector<Id> out;
        BTreeSearchState* st = btree_search_new(ctx_);
        EXPECT_NE(st, nullptr);
        if (st == nullptr) return out;
        EXPECT_EQ(btree_search_start(st, BTS_EQUAL, &key, nullptr), 0);
        EXPECT_EQ(btree_set_direction(st, 0), 0);
        if (btree_next_key(st) == 1)
        {
            const void* p = nullptr;
            int w = 0;
            while (btree_fetch_rowid(st, &p, &w) == 1)
            {
                Id id;
                std::memcpy(&id.first, p, 4);
                std::memcpy(&id.second, static_cast<const uint8_t*>(p) + 4, 4);
                out.push_back(id);
            }
        }
        btree_search_free(st);
        return out;
    }

    // Rewrites olds to news (one key, same count); handled per pair.
    std::vector<uint8_t> rewrite(int32_t key, const std::vector<Id>& olds, const std::vector<Id>& news,
                                 std::vector<BtPlace>* places = nullptr)
    {
        std::vector<std::string> ob;
        std::vector<std::string> nb;
        for (const Id& id : olds) ob.push_back(idBytes(id));
        for (const Id& id : news) nb.push_back(idBytes(id));
        std::vector<const void*> keys(olds.size(), &key);
        std::vector<const void*> op;
        std::vector<const void*> np;
        for (const auto& b : ob) op.push_back(b.data());
        for (const auto& b : nb) np.push_back(b.data());
        std::vector<uint8_t> handled(olds.size(), 0xEE);
        EXPECT_EQ(btree_rewrite_sorted(ctx_, keys.data(), op.data(), news.empty() ? nullptr : np.data(),
                                       static_cast<int>(olds.size()), handled.data(),
                                       places != nullptr ? places->data() : nullptr),
                  0)
            << last_error();
        return handled;
    }

    // Replaces one run of a key's ids (olds, in order) by news, through the
    // places a rewrite recorded. The call's code; whether the run was
    // replaced in handled.
    int replaceRun(int32_t key, const std::vector<Id>& olds, const std::vector<Id>& news,
                   std::vector<BtPlace>& places, uint8_t& handled)
    {
        std::vector<std::string> ob;
        std::vector<std::string> nb;
        for (const Id& id : olds) ob.push_back(idBytes(id));
        for (const Id& id : news) nb.push_back(idBytes(id));
        std::vector<const void*> op;
        std::vector<const void*> np;
        for (const auto& b : ob) op.push_back(b.data());
        for (const auto& b : nb) np.push_back(b.data());
        BtRun run;
        run.key = &key;
        run.olds = op.data();
        run.oldCount = static_cast<int>(op.size());
        run.news = np.data();
        run.newCount = static_cast<int>(np.size());
        run.places = places.data();
        return btree_replace_runs(ctx_, &run, 1, &handled);
    }

    BTreeContext* ctx_ = nullptr;
};

struct InlineCase
{
    const char* name;
    std::vector<Id> ids;      // the key's ids (all inline)
    std::vector<Id> olds;
    std::vector<Id> news;
    bool rewritten;
};

// Without an overflow store the inline ids keep the key's order: a run is
// rewritten only when it is every id of its main part; a run with another id
// of its main part before or after it, or with an old id missing, is refused.
TEST_F(BTreeRewrite, InlineRunIsRewrittenOnlyWhenTheNewIdsKeepTheOrder)
{
    const std::vector<InlineCase> cases = {
        {"whole run in the middle", {{4, 1}, {5, 1}, {5, 2}, {6, 1}}, {{5, 1}, {5, 2}}, {{5, 7}, {5, 9}}, true},
        {"whole run at the start", {{5, 3}, {6, 1}}, {{5, 3}}, {{5, 0}}, true},
        {"whole run at the end", {{4, 1}, {5, 3}, {5, 4}}, {{5, 3}, {5, 4}}, {{5, 1}, {5, 2}}, true},
        {"same main part before the run", {{4, 1}, {5, 1}, {5, 2}, {6, 1}}, {{5, 2}}, {{5, 0}}, false},
        {"same main part after the run", {{4, 1}, {5, 1}, {5, 2}, {6, 1}}, {{5, 1}}, {{5, 9}}, false},
        {"an old id missing", {{4, 1}, {5, 1}, {6, 1}}, {{5, 1}, {5, 2}}, {{5, 3}, {5, 4}}, false},
        {"an old id given twice", {{4, 1}, {5, 1}, {6, 1}}, {{5, 1}, {5, 1}}, {{5, 3}, {5, 4}}, false},
    };
    for (const InlineCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        makeTree(8, 0);
        insert(10, c.ids);
        insert(20, {{5, 1}});  // a neighbour key that no rewrite touches
        const std::vector<uint8_t> handled = rewrite(10, c.olds, c.news);
        std::vector<Id> expected = c.ids;
        if (c.rewritten)
            for (size_t t = 0; t < c.olds.size(); ++t)
                for (Id& id : expected)
                    if (id == c.olds[t]) id = c.news[t];
        for (const uint8_t h : handled) EXPECT_EQ(h, c.rewritten ? 1 : 0);
        EXPECT_EQ(idsOf(10), expected);
        EXPECT_EQ(idsOf(20), (std::vector<Id>{{5, 1}}));
    }
}

// With the tree store the inline ids are the key's smallest and the list
// holds the rest in order. A run whose ids of its main part continue across
// the border between the inline ids and the list is refused from either
// side: the new ids would land out of order.
TEST_F(BTreeRewrite, RunNextToTheInlineBorderIsRefusedFromEitherSide)
{
    struct BorderCase
    {
        const char* name;
        std::vector<Id> olds;
        std::vector<Id> news;
    };
    // Inline: (4,1) (5,1); list: (5,2) (5,3) (6,1).
    const std::vector<Id> ids = {{4, 1}, {5, 1}, {5, 2}, {5, 3}, {6, 1}};
    const std::vector<BorderCase> cases = {
        {"inline run followed by the list", {{5, 1}}, {{5, 9}}},
        {"list run after an inline id", {{5, 2}, {5, 3}}, {{5, 0}, {5, 7}}},
        {"run across the border", {{5, 1}, {5, 2}, {5, 3}}, {{5, 4}, {5, 5}, {5, 6}}},
    };
    for (const BorderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        makeTree(2, 16);
        insert(10, ids);
        ASSERT_EQ(idsOf(10), ids);
        const std::vector<uint8_t> handled = rewrite(10, c.olds, c.news);
        for (const uint8_t h : handled) EXPECT_EQ(h, 0);
        EXPECT_EQ(idsOf(10), ids);
    }
}

// btree_replace_runs keeps the inline ids as they are and replaces a run of
// the list by another number of ids: a run at the start of the list whose
// main part the last inline id shares is refused, as the new ids could come
// before that id; a run whose main part ends there is replaced in order.
TEST_F(BTreeRewrite, ReplacedRunAtTheStartOfTheListKeepsTheOrder)
{
    struct RunCase
    {
        const char* name;
        std::vector<Id> ids;
        std::vector<Id> olds;
        std::vector<Id> news;
        bool replaced;
        int32_t entryShift = 0;  // the places name another entry of the leaf
        size_t shiftFrom = 0;    // the first place shifted (the ones before stay)
    };
    // As many ids as one run may hold (all of main part 5, in the list) are
    // replaced like a short run.
    std::vector<Id> longRun;
    for (uint32_t s = 0; s < static_cast<uint32_t>(BTREE_RUN_MAX); ++s) longRun.emplace_back(5, s * 2);
    std::vector<Id> withLongRun = {{4, 1}, {4, 2}};
    withLongRun.insert(withLongRun.end(), longRun.begin(), longRun.end());
    withLongRun.emplace_back(6, 1);
    const std::vector<RunCase> cases = {
        {"last inline id of the run's main part", {{4, 1}, {5, 1}, {5, 2}, {5, 3}, {6, 1}}, {{5, 2}, {5, 3}}, {{5, 0}},
         false},
        {"the run's main part only in the list", {{4, 1}, {4, 2}, {5, 2}, {5, 3}, {6, 1}}, {{5, 2}, {5, 3}}, {{5, 0}},
         true},
        {"places naming the next entry", {{4, 1}, {4, 2}, {5, 2}, {5, 3}, {6, 1}}, {{5, 2}, {5, 3}}, {{5, 0}}, false,
         1},
        // Every place of a run must name the first one's entry.
        {"second place naming the next entry", {{4, 1}, {4, 2}, {5, 2}, {5, 3}, {6, 1}}, {{5, 2}, {5, 3}}, {{5, 0}},
         false, 1, 1},
        {"a run of the most ids replaced at once", withLongRun, longRun, {{5, 1}, {5, 3}, {5, 5}}, true},
    };
    for (const RunCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        makeTree(2, 16);
        insert(10, c.ids);
        insert(11, c.ids);  // the entry after key 10's, with the same row ids
        ASSERT_EQ(idsOf(10), c.ids);
        std::vector<BtPlace> places(c.olds.size());
        ASSERT_EQ(rewrite(10, c.olds, {}, &places), (std::vector<uint8_t>(c.olds.size(), 1)));
        for (size_t t = c.shiftFrom; t < places.size(); ++t) places[t].entry += c.entryShift;
        uint8_t handled = 0xEE;
        ASSERT_EQ(replaceRun(10, c.olds, c.news, places, handled), 0) << last_error();
        EXPECT_EQ(handled, c.replaced ? 1 : 0);
        std::vector<Id> expected;
        if (c.replaced)
        {
            for (const Id& id : c.ids)
                if (id.first != 5) expected.push_back(id);
            expected.insert(expected.begin() + 2, c.news.begin(), c.news.end());
        }
        else
            expected = c.ids;
        EXPECT_EQ(idsOf(10), expected);
        EXPECT_EQ(idsOf(11), c.ids);
    }
}

// Places recorded by a look-up are checked before they are used: a key whose
// place does not hold (another entry, a leaf that is not there, an inline
// slot that holds another id, no leaf after keys whose leaf held) is looked
// for and rewritten all the same.
TEST_F(BTreeRewrite, PlacesThatDoNotHoldAreLookedUpAgain)
{
    struct PlaceCase
    {
        const char* name;
        void (*spoil)(std::vector<BtPlace>&);
    };
    const std::vector<PlaceCase> cases = {
        {"as recorded", [](std::vector<BtPlace>&) {}},
        {"another entry", [](std::vector<BtPlace>& p) { for (BtPlace& q : p) q.entry -= 1; }},
        {"entry past the leaf", [](std::vector<BtPlace>& p) { for (BtPlace& q : p) q.entry = 500; }},
        {"no leaf", [](std::vector<BtPlace>& p) { for (BtPlace& q : p) q.leaf = 0; }},
        // A key without a place after one whose leaf was taken: the next
        // key's missing leaf is not fetched, it is looked for.
        {"no leaf after a leaf", [](std::vector<BtPlace>& p) { for (size_t t = 2; t < p.size(); ++t) p[t].leaf = 0; }},
        {"another inline slot", [](std::vector<BtPlace>& p) { p[0].pos += 1; }},
    };
    for (const PlaceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        makeTree(8, 0);
        // Keys 0 to 399 over several leaves, each with ids of two main parts.
        for (int32_t k = 0; k < 400; ++k)
        {
            const auto main = static_cast<uint32_t>(k + 10);
            insert(k, {{1, 1}, {main, 1}, {main, 2}});
        }
        std::vector<int32_t> keys = {3, 250, 399};
        std::vector<const void*> kp;
        std::vector<std::string> ob;
        std::vector<std::string> nb;
        for (const int32_t& k : keys)
            for (uint32_t s = 1; s <= 2; ++s)
            {
                kp.push_back(&k);
                ob.push_back(idBytes({static_cast<uint32_t>(k + 10), s}));
                nb.push_back(idBytes({static_cast<uint32_t>(k + 10), s + 4}));
            }
        std::vector<const void*> op;
        std::vector<const void*> np;
        for (const auto& b : ob) op.push_back(b.data());
        for (const auto& b : nb) np.push_back(b.data());
        const int m = static_cast<int>(kp.size());
        std::vector<BtPlace> places(kp.size());
        std::vector<uint8_t> handled(kp.size(), 0);
        ASSERT_EQ(btree_rewrite_sorted(ctx_, kp.data(), op.data(), nullptr, m, handled.data(), places.data()), 0);
        ASSERT_EQ(handled, std::vector<uint8_t>(kp.size(), 1));
        c.spoil(places);
        ASSERT_EQ(btree_rewrite_sorted(ctx_, kp.data(), op.data(), np.data(), m, handled.data(), places.data()), 0)
            << last_error();
        EXPECT_EQ(handled, std::vector<uint8_t>(kp.size(), 1));
        for (int32_t k = 0; k < 400; ++k)
        {
            const bool rewritten = k == 3 || k == 250 || k == 399;
            const uint32_t s = rewritten ? 4 : 0;
            ASSERT_EQ(idsOf(k), (std::vector<Id>{{1, 1}, {k + 10u, 1 + s}, {k + 10u, 2 + s}})) << k;
        }
    }
}

// btree_replace_rowid on keys with several row ids leaves what a delete of
// the old pair and an insert of the new one leave, and refuses (changing
// nothing) an old row id the key does not have, also when it is the new one.
TEST_F(BTreeRewrite, ReplacingARowIdOfAKeyWithSeveral)
{
    struct ReplaceCase
    {
        const char* name;
        std::vector<uint32_t> ids;  // main parts, secondary 0
        uint32_t from;
        uint32_t to;
        int code;                    // 0: done
        std::vector<uint32_t> after;  // when done
    };
    const std::vector<ReplaceCase> cases = {
        {"old absent, every id inline", {1, 2}, 3, 4, 50108, {}},
        {"old absent, ids in the list", {1, 2, 3, 4}, 9, 8, 50108, {}},
        {"old is new, in the list", {1, 2, 3, 4}, 4, 4, 0, {1, 2, 3, 4}},
        {"old is new, inline", {1, 2, 3, 4}, 1, 1, 0, {1, 2, 3, 4}},
        {"old is new, absent, ids in the list", {1, 2, 3, 4}, 9, 9, 50108, {}},
        {"old is new, absent, every id inline", {1, 2}, 9, 9, 50108, {}},
        {"old in the list", {1, 2, 3, 4}, 3, 7, 0, {1, 2, 4, 7}},
        {"new one smaller than the inline ids", {5, 6, 7}, 7, 1, 0, {1, 5, 6}},
        {"new one among the key's already", {1, 2, 3}, 1, 3, 0, {2, 3}},
        {"the key's only id is another", {5}, 6, 7, 50110, {}},
    };
    constexpr int kNoStore = -1;
    for (const int selector : {kNoStore, static_cast<int>(DUPSTORE_CHAIN), static_cast<int>(DUPSTORE_TREE)})
        for (const ReplaceCase& c : cases)
        {
            if (selector == kNoStore && c.ids.size() > 2) continue;  // without a store a key holds two ids
            SCOPED_TRACE(std::string(c.name) + " / store " + std::to_string(selector));
            restart();
            makeTree(2, selector == kNoStore ? 0 : 16, selector == kNoStore ? DUPSTORE_TREE : selector);
            std::vector<Id> ids;
            for (const uint32_t v : c.ids) ids.push_back({v, 0});
            insert(10, ids);
            insert(11, {{1, 0}});
            const int32_t key = 10;
            const std::string from = idBytes({c.from, 0});
            const std::string to = idBytes({c.to, 0});
            set_error(0);
            const int r = btree_replace_rowid(ctx_, &key, from.data(), to.data());
            std::vector<Id> expected;
            if (c.code == 0)
            {
                EXPECT_EQ(r, 0) << last_error();
                for (const uint32_t v : c.after) expected.push_back({v, 0});
            }
            else
            {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(last_error(), c.code);
                expected = ids;
            }
            std::vector<Id> got = idsOf(10);
            // The chain store keeps a key's ids in no particular order.
            if (selector == DUPSTORE_CHAIN) std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(idsOf(11), (std::vector<Id>{{1, 0}}));
        }
}

// A whole run of one main part inside the list is rewritten there, and the
// key's ids stay in order.
TEST_F(BTreeRewrite, WholeRunInTheTreeStoreListIsRewritten)
{
    makeTree(2, 16);
    insert(10, {{1, 1}, {2, 1}, {5, 2}, {5, 3}, {6, 1}});
    const std::vector<uint8_t> handled = rewrite(10, {{5, 2}, {5, 3}}, {{5, 0}, {5, 8}});
    EXPECT_EQ(handled, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(idsOf(10), (std::vector<Id>{{1, 1}, {2, 1}, {5, 0}, {5, 8}, {6, 1}}));
}

// A recorded place that names the entry of another key holding the very same
// ids at the very same slots is not taken: the key at the place is checked
// first, so the other key keeps its ids and the key asked for is looked up
// and rewritten.
TEST_F(BTreeRewrite, PlaceOfAnotherKeyWithTheSameIdsIsNotTaken)
{
    makeTree(8, 0);
    const std::vector<Id> ids = {{5, 1}, {5, 2}};
    insert(20, ids);
    insert(21, ids);
    std::vector<BtPlace> places(ids.size());
    ASSERT_EQ(rewrite(21, ids, {}, &places), (std::vector<uint8_t>{1, 1}));
    for (BtPlace& p : places)
    {
        ASSERT_EQ(p.entry, 1) << "key 21 is the second entry of the root leaf";
        p.entry = 0;
    }
    EXPECT_EQ(rewrite(21, ids, {{5, 5}, {5, 6}}, &places), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(idsOf(20), ids);
    EXPECT_EQ(idsOf(21), (std::vector<Id>{{5, 5}, {5, 6}}));
}

// A pair without its old row id fails the call (50101) where it stands: the
// keys before it on the same leaf are rewritten and marked, the pair and the
// keys after it are left as they were.
TEST_F(BTreeRewrite, PairWithoutItsOldIdStopsTheCallThere)
{
    makeTree(8, 0);
    const int32_t keys[] = {10, 20, 30};
    for (const int32_t k : keys) insert(k, {{5, 1}});
    const std::string oldId = idBytes({5, 1});
    const std::string newId = idBytes({5, 2});
    const void* kp[] = {&keys[0], &keys[1], &keys[2]};
    const void* op[] = {oldId.data(), nullptr, oldId.data()};
    const void* np[] = {newId.data(), newId.data(), newId.data()};
    std::vector<uint8_t> handled(3, 0xEE);
    set_error(0);
    EXPECT_EQ(btree_rewrite_sorted(ctx_, kp, op, np, 3, handled.data()), -1);
    EXPECT_EQ(last_error(), 50101);
    EXPECT_EQ(handled, (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_EQ(idsOf(10), (std::vector<Id>{{5, 2}}));
    EXPECT_EQ(idsOf(20), (std::vector<Id>{{5, 1}}));
    EXPECT_EQ(idsOf(30), (std::vector<Id>{{5, 1}}));
}

// A run replaced by another number of ids changes the key's count in its
// leaf entry: after the files are closed and opened again the key has its
// new ids, no more and no fewer.
TEST_F(BTreeRewrite, ReplacedRunKeepsTheKeysCountAcrossAReopen)
{
    struct CountCase
    {
        const char* name;
        std::vector<Id> news;
    };
    const std::vector<CountCase> cases = {
        {"fewer ids", {{5, 0}}},
        {"more ids", {{5, 0}, {5, 4}, {5, 8}}},
    };
    const std::vector<Id> ids = {{4, 1}, {4, 2}, {5, 2}, {5, 3}, {6, 1}};
    const std::vector<Id> olds = {{5, 2}, {5, 3}};
    for (const CountCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        restart();
        makeTree(2, 16);
        insert(10, ids);
        std::vector<BtPlace> places(olds.size());
        ASSERT_EQ(rewrite(10, olds, {}, &places), (std::vector<uint8_t>{1, 1}));
        // The inserts' blocks written first: only the replace marks the
        // leaf changed from here on.
        ASSERT_EQ(cache_flush_all(cs_, false), 0) << last_error();
        uint8_t handled = 0;
        ASSERT_EQ(replaceRun(10, olds, c.news, places, handled), 0) << last_error();
        ASSERT_EQ(handled, 1);
        std::vector<Id> expected = {{4, 1}, {4, 2}};
        expected.insert(expected.end(), c.news.begin(), c.news.end());
        expected.push_back({6, 1});
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(idsOf(10), expected);
    }
}
} // namespace
