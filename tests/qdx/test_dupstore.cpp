// Duplicate-key row-id stores (segment store, row-id-tree store, row-id-chain
// store) on a real file set and cache set with small caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cache.h"
#include "driver.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "kelta.h"
#include "locks.h"
#include "rowlist.h"
#include "segstore.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
constexpr int32_t kIndex = 7;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int32_t rd32(const uint8_t* p)
{
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}
void wr32(uint8_t* p, int32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// A row id as a number: its main part is value >> (8 x secondary), its
// secondary part the low bytes, so numeric order is row-id order.
struct IdCodec
{
    int width;
    int secondary;
    std::vector<uint8_t> encode(uint64_t v) const
    {
        std::vector<uint8_t> out(static_cast<size_t>(width));
        const int main = width - secondary;
        const uint64_t sec = secondary == 0 ? 0 : v & ((uint64_t{1} << (8 * secondary)) - 1);
        const uint64_t m = secondary == 0 ? v : v >> (8 * secondary);
        // Main parts wider than 8 bytes get zero high bytes.
        for (int i = 0; i < main; ++i) out[static_cast<size_t>(i)] = i < 8 ? static_cast<uint8_t>(m >> (8 * i)) : 0;
        for (int i = 0; i < secondary; ++i) out[static_cast<size_t>(main + i)] = static_cast<uint8_t>(sec >> (8 * i));
        return out;
    }
    uint64_t decode(const uint8_t* p) const
    {
        const int main = width - secondary;
        uint64_t m = 0;
        uint64_t sec = 0;
        for (int i = main - 1; i >= 0; --i) m = m << 8 | p[i];
        for (int i = secondary - 1; i >= 0; --i) sec = sec << 8 | p[main + i];
        return secondary == 0 ? m : (m << (8 * secondary)) | sec;
    }
    uint64_t maxValue() const { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }
};

class DupStoreTest : public qdxtest::CoreFilesTest<>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        // Small caches: blocks go out to the files and come back all the time.
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) {
            set_tuning_value(cache_size_key(k), 8);
            set_tuning_value(hash_size_key(k), 16);
        }
        createFiles("qdx_dupstore_");
    }

    void TearDown() override
    {
        dupstore_close(store_);
        store_ = nullptr;
        CoreFilesTest::TearDown();
    }

    // A new file set without a store, for a case that must not meet what an
    // earlier case of its test left.
    void freshFiles()
    {
        TearDown();
        SetUp();
    }

    void makeStore(int selector, int width, int secondary, int chunk)
    {
        selector_ = selector;
        width_ = width;
        secondary_ = secondary;
        chunk_ = chunk;
        address_ = dupstore_create(cs_, selector, width, secondary, kIndex, chunk);
        ASSERT_GT(address_, 0) << last_error();
        store_ = dupstore_open(cs_, selector, width, secondary, kIndex, address_, chunk);
        ASSERT_NE(store_, nullptr) << last_error();
    }

    // A chain store of 8-byte ids whose list `ref` holds the ids 100 on:
    // a whole first block and ten ids in a second.
    static constexpr int kChainBlockIds = (4096 - 20) / 8;
    void makeTwoBlockChain(uint8_t* ref, const IdCodec& codec)
    {
        set_tuning_value(KVT_ORL_CBLK_CNT, 2);
        ASSERT_NO_FATAL_FAILURE(makeStore(DUPSTORE_CHAIN, 8, 0, 4));
        for (int32_t n = 0; n < kChainBlockIds + 10; ++n)
            ASSERT_EQ(dupstore_add(store_, ref, n, codec.encode(100 + n).data()), 0) << n << " " << last_error();
    }

    // Adds the 4-byte ids 1 to `count` to the list `ref` names.
    void addIds(uint8_t* ref, int count)
    {
        for (int i = 0; i < count; ++i) {
            uint8_t id[4];
            wr32(id, i + 1);
            ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << last_error();
        }
    }

    // Closes the store, the cache set and the file set and opens them again.
    void reopen()
    {
        dupstore_close(store_);
        store_ = nullptr;
        reopenFiles();
        if (cs_ == nullptr) return;
        store_ = dupstore_open(cs_, selector_, width_, secondary_, kIndex, address_, chunk_);
        ASSERT_NE(store_, nullptr) << last_error();
    }

    // Changes bytes of a block through the cache.
    void patchBlock(int kind, int32_t block, const std::function<void(uint8_t*)>& fn)
    {
        patchCachedBlock(kind, block, kIndex, fn);
        // The store's blocks changed behind it.
        if (store_ != nullptr) dupstore_forget_blocks(store_);
    }
    std::vector<uint8_t> readBlock(int kind, int32_t block)
    {
        auto* b = static_cast<uint8_t*>(cache_fetch(cs_, kind, block, kIndex));
        EXPECT_NE(b, nullptr) << last_error();
        if (b == nullptr) return {};
        std::vector<uint8_t> copy(b, b + cache_block_size(cs_));
        cache_release(cs_, b, CACHE_UNPIN);
        return copy;
    }

    // Every id of a list, forwards (through fetch 0..n-1) and checked against
    // the backward walk, the collect into a row-id list and the count.
    std::vector<uint64_t> listIds(const uint8_t* ref, int32_t n)
    {
        const IdCodec codec{width_, secondary_};
        std::vector<uint64_t> forward;
        std::vector<uint8_t> id(static_cast<size_t>(width_));
        DupIter it;
        EXPECT_EQ(dupstore_iter_open(store_, &it, ref, n, 0, nullptr), 0) << last_error();
        EXPECT_EQ(dupstore_iter_count(&it), n);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(dupstore_iter_fetch(&it, i, id.data()), 1) << last_error();
            forward.push_back(codec.decode(id.data()));
        }
        EXPECT_EQ(dupstore_iter_fetch(&it, n, id.data()), 0);
        // Reverse direction mid-way, as a cursor turning round does.
        if (n >= 2) {
            EXPECT_EQ(dupstore_iter_fetch(&it, n - 2, id.data()), 1);
            EXPECT_EQ(codec.decode(id.data()), forward[static_cast<size_t>(n - 2)]);
        }
        dupstore_iter_close(&it);

        std::vector<uint64_t> backward;
        EXPECT_EQ(dupstore_iter_open(store_, &it, ref, n, 1, nullptr), 0) << last_error();
        for (int32_t i = n - 1; i >= 0; --i) {
            EXPECT_EQ(dupstore_iter_fetch(&it, i, id.data()), 1) << last_error();
            backward.push_back(codec.decode(id.data()));
        }
        dupstore_iter_close(&it);
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, forward);

        EXPECT_EQ(dupstore_count(store_, ref, n), n);
        std::vector<uint8_t> raw(static_cast<size_t>(n) * width_ + 1);
        EXPECT_EQ(dupstore_collect_raw(store_, ref, n, raw.data(), nullptr), n);
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(codec.decode(raw.data() + static_cast<size_t>(i) * width_), forward[static_cast<size_t>(i)]);
        if (width_ == 2 || width_ == 4 || width_ == 8) {
            RowList* list = rowlist_make(width_, 0, -1, 0, 0);
            EXPECT_EQ(dupstore_collect(store_, ref, n, list, nullptr), 0) << last_error();
            std::vector<uint64_t> collected;
            for (int32_t i = 0; i < list->count; ++i) collected.push_back(codec.decode(rowlist_item(list, i)));
            EXPECT_EQ(collected, forward);
            rowlist_free(list);
        }
        return forward;
    }

    DupStore* store_ = nullptr;
    int32_t address_ = 0;
    int selector_ = 0;
    int width_ = 4;
    int secondary_ = 0;
    int chunk_ = 32;
};

// ---------------------------------------------------------------------------
// Randomized model test: many keys whose lists grow from a few ids in segments
// to large lists and shrink again, against std::set per key.

struct ModelCase
{
    int selector;
    int width;
    int secondary;
    int chunk;
    unsigned seed;
};

class DupStoreModel : public DupStoreTest, public ::testing::WithParamInterface<ModelCase>
{
};

TEST_P(DupStoreModel, MatchesModelThroughGrowthShrinkAndReopen)
{
    const ModelCase mc = GetParam();
    makeStore(mc.selector, mc.width, mc.secondary, mc.chunk);
    const IdCodec codec{mc.width, mc.secondary};
    const int threshold = (dupstore_slots_per_block(store_) - 1) * dupstore_chunk(store_);

    struct Key
    {
        uint8_t ref[8] = {};
        std::set<uint64_t> ids;
        bool everLarge = false;
    };
    constexpr int kKeys = 24;
    std::vector<Key> keys(kKeys);
    std::mt19937 rng(mc.seed);
    // Ids span a range a little wider than the biggest list so adds hit
    // existing ids now and then; width 2 ids stay below 65536.
    const uint64_t span = std::min<uint64_t>(codec.maxValue(), uint64_t{3} * threshold + 5000);
    auto randomId = [&](uint64_t base) { return (base + rng() % span) % (codec.maxValue()) + 1; };

    auto checkKey = [&](Key& k) {
        const int32_t n = static_cast<int32_t>(k.ids.size());
        const std::vector<uint64_t> got = listIds(k.ref, n);
        const OverflowRef r = ovref_read(k.ref);
        const bool chainLarge = mc.selector == DUPSTORE_CHAIN && ovref_is_large(r);
        if (chainLarge) {
            // Chain lists are ordered within each block only.
            std::multiset<uint64_t> bag(got.begin(), got.end());
            ASSERT_EQ(bag, std::multiset<uint64_t>(k.ids.begin(), k.ids.end()));
        } else {
            ASSERT_EQ(got, std::vector<uint64_t>(k.ids.begin(), k.ids.end()));
        }
        if (ovref_is_large(r)) k.everLarge = true;
        // A list moves to the large form past the threshold and never back.
        if (!k.everLarge) {
            ASSERT_LE(n, threshold);
        }
        if (k.everLarge && n > 0) {
            ASSERT_TRUE(ovref_is_large(r));
        }
    };

    int largeSeen = 0;
    const int phases = 6;
    for (int phase = 0; phase < phases; ++phase) {
        const bool growing = phase % 2 == 0;
        const int steps = growing ? 24000 : 16000;
        const uint64_t base = rng();
        for (int step = 0; step < steps; ++step) {
            // A few keys get most of the traffic so their lists grow large.
            const int ki = rng() % 4 == 0 ? static_cast<int>(rng() % kKeys) : static_cast<int>(rng() % 3);
            Key& k = keys[static_cast<size_t>(ki)];
            const int32_t n = static_cast<int32_t>(k.ids.size());
            const int op = static_cast<int>(rng() % 100);
            const int addShare = growing ? 70 : 25;
            if (op < addShare) {
                // Half the adds ascend (the append path), the rest land anywhere.
                uint64_t v = randomId(base);
                if (rng() % 2 == 0 && !k.ids.empty() && *k.ids.rbegin() < codec.maxValue()) v = *k.ids.rbegin() + 1;
                if (rng() % 20 == 0 && !k.ids.empty()) v = *std::next(k.ids.begin(), static_cast<long>(rng() % k.ids.size()));
                const auto enc = codec.encode(v);
                const bool present = k.ids.count(v) != 0;
                const int rc = dupstore_add(store_, k.ref, n, enc.data());
                ASSERT_EQ(rc, present ? 1 : 0) << "add " << v << " n=" << n << " err " << last_error();
                k.ids.insert(v);
            } else if (op < addShare + 20 && n > 0) {
                const uint64_t v = *std::next(k.ids.begin(), static_cast<long>(rng() % k.ids.size()));
                ASSERT_EQ(dupstore_remove(store_, k.ref, n, codec.encode(v).data()), 0) << last_error();
                k.ids.erase(v);
            } else if (op < addShare + 24) {
                // Remove of an absent id fails with the form's code and changes nothing.
                uint64_t v = randomId(base);
                if (k.ids.count(v) != 0) continue;
                const OverflowRef r = ovref_read(k.ref);
                ASSERT_EQ(dupstore_remove(store_, k.ref, n, codec.encode(v).data()), -1);
                const int expected = !ovref_is_large(r) ? 22101 : (mc.selector == DUPSTORE_CHAIN ? 150012 : 10203);
                ASSERT_EQ(last_error(), expected);
            } else if (op < addShare + 28 && n > 0) {
                std::vector<uint8_t> out(static_cast<size_t>(mc.width));
                const bool chainLarge = mc.selector == DUPSTORE_CHAIN && ovref_is_large(ovref_read(k.ref));
                ASSERT_EQ(dupstore_take_first(store_, k.ref, n, out.data()), 0) << last_error();
                const uint64_t v = codec.decode(out.data());
                if (!chainLarge) {
                    ASSERT_EQ(v, *k.ids.begin());
                }
                ASSERT_EQ(k.ids.erase(v), 1u);
            } else if (op < addShare + 29 && (!growing || n < 50)) {
                ASSERT_EQ(dupstore_release(store_, k.ref), 0) << last_error();
                const uint8_t zero[8] = {};
                ASSERT_EQ(std::memcmp(k.ref, zero, 8), 0);
                k.ids.clear();
                k.everLarge = false;
            }
            if (rng() % 300 == 0) checkKey(k);
            if (ovref_is_large(ovref_read(k.ref))) k.everLarge = true;
        }
        for (Key& k : keys) {
            checkKey(k);
            if (ovref_is_large(ovref_read(k.ref))) ++largeSeen;
        }
        reopen();
        for (Key& k : keys) checkKey(k);
    }
    EXPECT_GT(largeSeen, 0);
    // Everything released: a fresh list works in the store afterwards.
    for (Key& k : keys) ASSERT_EQ(dupstore_release(store_, k.ref), 0) << last_error();
    uint8_t ref[8] = {};
    for (int i = 0; i < 3 * threshold; ++i) ASSERT_EQ(dupstore_add(store_, ref, i, codec.encode(1000 + i).data()), 0);
    ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
    ASSERT_EQ(dupstore_count(store_, ref, 3 * threshold), 3 * threshold);
}

INSTANTIATE_TEST_SUITE_P(Stores, DupStoreModel,
                         ::testing::Values(ModelCase{DUPSTORE_TREE, 4, 0, 32, 1}, ModelCase{DUPSTORE_TREE, 8, 0, 16, 2},
                                           ModelCase{DUPSTORE_TREE, 2, 0, 32, 3}, ModelCase{DUPSTORE_TREE, 6, 2, 16, 4},
                                           ModelCase{DUPSTORE_CHAIN, 4, 0, 32, 5}, ModelCase{DUPSTORE_CHAIN, 8, 0, 4, 6},
                                           ModelCase{DUPSTORE_CHAIN, 2, 0, 32, 7}, ModelCase{DUPSTORE_CHAIN, 6, 2, 8, 8},
                                           // Ids wider than a machine word (the chain views summarize them).
                                           ModelCase{DUPSTORE_CHAIN, 12, 4, 8, 9},
                                           // A 2-byte main part with a 2-byte secondary part, odd widths,
                                           // and a main part wider than a machine word.
                                           ModelCase{DUPSTORE_TREE, 4, 2, 32, 10}, ModelCase{DUPSTORE_CHAIN, 4, 2, 16, 11},
                                           ModelCase{DUPSTORE_TREE, 3, 1, 16, 12}, ModelCase{DUPSTORE_CHAIN, 5, 0, 8, 13},
                                           ModelCase{DUPSTORE_TREE, 12, 2, 8, 14}, ModelCase{DUPSTORE_CHAIN, 12, 2, 8, 15}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) {
                             return std::string(info.param.selector == DUPSTORE_TREE ? "Tree" : "Chain") + "W"
                                    + std::to_string(info.param.width) + "S" + std::to_string(info.param.secondary);
                         });

// ---------------------------------------------------------------------------
// Batched removal against single removals: two lists built alike, one loses
// each batch through dupstore_remove_many, the other id by id; both must end
// the same, id for id in iteration order, in segments and in large lists.

TEST_F(DupStoreTest, RemoveManyLeavesListsAsSingleRemovalsDo)
{
    struct Case
    {
        int selector;
        int width;
        int secondary;
        int ids;  // list size at the start
    };
    const Case cases[] = {{DUPSTORE_CHAIN, 4, 0, 60},   {DUPSTORE_CHAIN, 6, 2, 9000}, {DUPSTORE_CHAIN, 4, 0, 5000},
                          {DUPSTORE_TREE, 6, 2, 60},    {DUPSTORE_TREE, 4, 0, 5000},  {DUPSTORE_CHAIN, 12, 4, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "selector " << c.selector << " width " << c.width << " ids " << c.ids);
        dupstore_close(store_);
        store_ = nullptr;
        makeStore(c.selector, c.width, c.secondary, 16);
        const IdCodec codec{c.width, c.secondary};
        std::mt19937 rng(static_cast<unsigned>(c.ids + c.width));
        uint8_t refA[8] = {};
        uint8_t refB[8] = {};
        std::set<uint64_t> model;
        // Rows with several positions each (ids of one row lie together), added
        // mostly ascending and sometimes among older ones.
        for (int i = 0; static_cast<int>(model.size()) < c.ids; ++i) {
            const uint64_t row = rng() % 4 == 0 ? rng() % 4000 + 1 : static_cast<uint64_t>(i) + 4000;
            const uint64_t v = c.secondary > 0 ? (row << 16) | (rng() % 6) : row * 8 + rng() % 6;
            const bool present = model.count(v) != 0;
            const int32_t n = static_cast<int32_t>(model.size());
            ASSERT_EQ(dupstore_add(store_, refA, n, codec.encode(v).data()), present ? 1 : 0) << last_error();
            ASSERT_EQ(dupstore_add(store_, refB, n, codec.encode(v).data()), present ? 1 : 0) << last_error();
            model.insert(v);
        }
        for (int round = 0; round < 60 && !model.empty(); ++round) {
            // A batch: a stretch of neighbouring ids, some ids from anywhere,
            // absent ones, an id given twice, in shuffled or sorted order.
            std::vector<uint64_t> batch;
            const size_t m = 1 + rng() % (round % 10 == 0 ? 90 : 12);
            auto at = std::next(model.begin(), static_cast<long>(rng() % model.size()));
            for (size_t j = 0; j < m; ++j) {
                const int kind = static_cast<int>(rng() % 10);
                if (kind < 6 && at != model.end())
                    batch.push_back(*at++);
                else if (kind < 8)
                    batch.push_back(*std::next(model.begin(), static_cast<long>(rng() % model.size())));
                else if (kind < 9)
                    batch.push_back(rng() % 100000 + 1);
                else if (!batch.empty())
                    batch.push_back(batch[rng() % batch.size()]);
            }
            if (rng() % 2 == 0) std::shuffle(batch.begin(), batch.end(), rng);
            std::vector<std::vector<uint8_t>> enc;
            for (uint64_t v : batch) enc.push_back(codec.encode(v));
            std::vector<const void*> ptrs;
            for (const auto& e : enc) ptrs.push_back(e.data());
            const int32_t n = static_cast<int32_t>(model.size());
            std::vector<uint8_t> gone(batch.size(), 9);
            int32_t removed = -1;
            ASSERT_EQ(dupstore_remove_many(store_, refA, n, ptrs.data(), static_cast<int>(batch.size()), &removed,
                                           gone.data()),
                      0)
                << last_error();
            int32_t expectRemoved = 0;
            for (size_t j = 0; j < batch.size(); ++j) {
                const bool there = model.erase(batch[j]) != 0;
                const int rc = dupstore_remove(store_, refB, n - expectRemoved, ptrs[j]);
                ASSERT_EQ(rc, there ? 0 : -1) << last_error();
                ASSERT_EQ(gone[j], there ? 1 : 0) << "id " << batch[j];
                expectRemoved += there ? 1 : 0;
            }
            ASSERT_EQ(removed, expectRemoved);
            const int32_t left = static_cast<int32_t>(model.size());
            const std::vector<uint64_t> a = listIds(refA, left);
            ASSERT_EQ(a, listIds(refB, left));
            ASSERT_EQ(std::set<uint64_t>(a.begin(), a.end()), model);
            if (!ovref_is_large(ovref_read(refA))) {
                ASSERT_TRUE(std::is_sorted(a.begin(), a.end()));
            }
        }
        // A batch naming every id left empties the list.
        std::vector<std::vector<uint8_t>> enc;
        for (uint64_t v : model) enc.push_back(codec.encode(v));
        std::vector<const void*> ptrs;
        for (const auto& e : enc) ptrs.push_back(e.data());
        std::vector<uint8_t> gone(ptrs.size());
        int32_t removed = -1;
        ASSERT_EQ(dupstore_remove_many(store_, refA, static_cast<int32_t>(model.size()), ptrs.data(),
                                       static_cast<int>(ptrs.size()), &removed, gone.data()),
                  0)
            << last_error();
        EXPECT_EQ(removed, static_cast<int32_t>(model.size()));
        EXPECT_EQ(dupstore_count(store_, refA, static_cast<int32_t>(model.size())), 0);
    }
}

// ---------------------------------------------------------------------------
// Layout and growth on 4096-byte blocks.

TEST_F(DupStoreTest, ChainStoreHeadersAreByteExact)
{
    set_tuning_value(KVT_ORL_CBLK_CNT, 8);
    makeStore(DUPSTORE_CHAIN, 4, 0, 32);
    const std::vector<uint8_t> h = readBlock(ODB, address_);
    EXPECT_EQ(rd32(&h[0]), kIndex);
    EXPECT_EQ(rd32(&h[4]), 0);  // no chain blocks yet
    EXPECT_EQ(rd32(&h[8]), 0);
    const int32_t segHeader = rd32(&h[12]);
    EXPECT_EQ(rd16(&h[16]), 4);
    EXPECT_EQ(rd16(&h[18]), 0);
    EXPECT_EQ(rd16(&h[20]), 8);
    EXPECT_EQ(rd16(&h[22]), 32);
    EXPECT_EQ(rd32(&h[24]), 0);

    const std::vector<uint8_t> s = readBlock(ODB, segHeader);
    EXPECT_EQ(rd16(&s[0]), 0x2222);
    EXPECT_EQ(rd16(&s[2]), 129);  // 4 x 32 data bytes + tag
    EXPECT_EQ(rd16(&s[4]), 31);   // (4096 - 8) / 129
    EXPECT_EQ(rd16(&s[6]), 5);    // class of 31
    const int32_t data = rd32(&s[8]);
    EXPECT_GT(data, 0);
    EXPECT_EQ(rd32(&s[12]), 1);
    EXPECT_EQ(rd32(&s[16]), 0);
    EXPECT_EQ(rd32(&s[20]), 0);
    // The first data block is one free run of 31 slots at the head of class 5.
    for (int c = 0; c < 9; ++c) {
        EXPECT_EQ(rd32(&s[24 + 8 * c]), c == 5 ? data : 0) << c;
        EXPECT_EQ(rd16(&s[28 + 8 * c]), c == 5 ? 1 : 0) << c;
        EXPECT_EQ(rd16(&s[30 + 8 * c]), c == 5 ? 31 : 0) << c;
    }
    const std::vector<uint8_t> d = readBlock(ODB, data);
    EXPECT_EQ(rd16(&d[0]), 0x4321);
    EXPECT_EQ(d[2], 'u');
    EXPECT_EQ(d[8], 'f');

    // The first id takes one slot at position 1; the rest of the block is a
    // free run of 30 slots (class 5).
    uint8_t ref[8] = {};
    const uint8_t id[4] = {0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(dupstore_add(store_, ref, 0, id), 0);
    EXPECT_EQ(rd32(ref), data);
    EXPECT_EQ(rd16(ref + 4), 1);
    EXPECT_EQ(rd16(ref + 6), 1);
    const std::vector<uint8_t> d2 = readBlock(ODB, data);
    EXPECT_EQ(d2[8], 'u');
    EXPECT_EQ(std::memcmp(&d2[9], id, 4), 0);
    EXPECT_EQ(d2[8 + 129], 'f');
}

// With W = 4 and E = 32 a list grows through segments of 1, 3, 9, 27 and 30
// slots, holds 960 ids in segments and becomes a large list at the 961st;
// the chain's first block then holds the ids in order.
TEST_F(DupStoreTest, SegmentGrowthAndMoveToLargeList)
{
    for (int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE}) {
        SCOPED_TRACE(selector);
        dupstore_close(store_);
        makeStore(selector, 4, 0, 32);
        uint8_t ref[8] = {};
        std::vector<int> lengths;
        for (int i = 0; i < 960; ++i) {
            uint8_t id[4];
            wr32(id, 5000 - 5 * i);  // descending: every add goes through the binary search
            ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << i << " " << last_error();
            const OverflowRef r = ovref_read(ref);
            ASSERT_TRUE(ovref_is_segment(r)) << i;
            if (lengths.empty() || lengths.back() != r.len) lengths.push_back(r.len);
        }
        EXPECT_EQ(lengths, (std::vector<int>{1, 3, 9, 27, 30}));
        uint8_t id[4];
        wr32(id, 1);
        ASSERT_EQ(dupstore_add(store_, ref, 960, id), 0) << last_error();
        const OverflowRef r = ovref_read(ref);
        ASSERT_TRUE(ovref_is_large(r));
        std::vector<uint64_t> ids = listIds(ref, 961);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        EXPECT_EQ(ids.front(), 1u);
        EXPECT_EQ(ids.back(), 5000u);
        if (selector == DUPSTORE_CHAIN) {
            const std::vector<uint8_t> b = readBlock(BDB, r.block);
            EXPECT_EQ(rd32(&b[8]), 961);  // count
            EXPECT_EQ(rd32(&b[12]), 0);   // no previous block
            EXPECT_EQ(rd32(&b[20]), 1);   // smallest id first
        }
        // An id already in the large list is reported and not added again.
        wr32(id, 5000);
        EXPECT_EQ(dupstore_add(store_, ref, 961, id), 1);
        EXPECT_EQ(dupstore_count(store_, ref, 961), 961);
    }
}

TEST_F(DupStoreTest, SameIdTwiceInSmallListKeepsOneCopy)
{
    for (int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE}) {
        dupstore_close(store_);
        makeStore(selector, 4, 0, 32);
        uint8_t ref[8] = {};
        uint8_t a[4], b[4];
        wr32(a, 42);
        wr32(b, 7);
        ASSERT_EQ(dupstore_add(store_, ref, 0, a), 0);
        ASSERT_EQ(dupstore_add(store_, ref, 1, b), 0);
        uint8_t before[8];
        std::memcpy(before, ref, 8);
        EXPECT_EQ(dupstore_add(store_, ref, 2, a), 1);
        EXPECT_EQ(dupstore_add(store_, ref, 2, b), 1);
        EXPECT_EQ(std::memcmp(before, ref, 8), 0);
        EXPECT_EQ(listIds(ref, 2), (std::vector<uint64_t>{7, 42}));
    }
}

// A full segment that is asked to take an id it already holds must not move:
// the caller keeps its old reference when the store says nothing changed.
TEST_F(DupStoreTest, PresentIdInFullSegmentLeavesReference)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);  // 16 ids per slot
    uint8_t ref[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(ref, 16));
    ASSERT_EQ(rd16(ref + 6), 1);  // one full slot
    uint8_t before[8];
    std::memcpy(before, ref, 8);
    uint8_t id[4];
    wr32(id, 9);
    EXPECT_EQ(dupstore_add(store_, ref, 16, id), 1);
    EXPECT_EQ(std::memcmp(before, ref, 8), 0);
    EXPECT_EQ(listIds(ref, 16).size(), 16u);
}

// An id in an earlier, full chain block is found even when a later block has room.
TEST_F(DupStoreTest, ChainAddFindsIdInAnyBlock)
{
    uint8_t ref[8] = {};
    const IdCodec codec{8, 0};
    ASSERT_NO_FATAL_FAILURE(makeTwoBlockChain(ref, codec));
    const int cap = kChainBlockIds;
    int32_t n = cap + 10;
    ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
    // Make room in the first block, then re-add an id of the second one.
    ASSERT_EQ(dupstore_remove(store_, ref, n, codec.encode(100).data()), 0);
    --n;
    EXPECT_EQ(dupstore_add(store_, ref, n, codec.encode(100 + cap + 5).data()), 1);
    EXPECT_EQ(dupstore_count(store_, ref, n), n);
    // A new id goes into the first block with room.
    EXPECT_EQ(dupstore_add(store_, ref, n, codec.encode(1).data()), 0);
    std::vector<uint8_t> out(8);
    ASSERT_EQ(dupstore_take_first(store_, ref, n + 1, out.data()), 0);
    EXPECT_EQ(codec.decode(out.data()), 1u);
}

// An id back inside the range of ids of a block with room goes to that
// block, not to an earlier block with room: both blocks of the chain lost an
// id, and the id re-added to the second lands among its neighbours there.
// A list is collected block by block, so the id's place there shows where
// it went.
TEST_F(DupStoreTest, ChainAddOfAnIdInsideABlocksRangeGoesToThatBlock)
{
    uint8_t ref[8] = {};
    const IdCodec codec{8, 0};
    ASSERT_NO_FATAL_FAILURE(makeTwoBlockChain(ref, codec));
    const int cap = kChainBlockIds;
    int32_t n = cap + 10;
    const uint64_t back = 100 + cap + 3;
    for (const uint64_t gone : {uint64_t{100}, back})
        ASSERT_EQ(dupstore_remove(store_, ref, n--, codec.encode(gone).data()), 0) << last_error();
    ASSERT_EQ(dupstore_add(store_, ref, n++, codec.encode(back).data()), 0) << last_error();
    const std::vector<uint64_t> got = listIds(ref, n);
    std::vector<uint64_t> want;
    for (uint64_t v = 101; v < static_cast<uint64_t>(100 + cap + 10); ++v) want.push_back(v);
    EXPECT_EQ(got, want);
}

// An id below the top of a chain that no block's ranges hold goes to a block
// with room and a range to spare before the first block with room: the first
// block keeps four ranges of ids far apart, and the id lands in the second.
// A list is collected block by block, so the id's place there shows where it
// went.
TEST_F(DupStoreTest, ChainAddBetweenRangesPrefersABlockWithARangeToSpare)
{
    set_tuning_value(KVT_ORL_CBLK_CNT, 1);
    makeStore(DUPSTORE_CHAIN, 4, 0, 32);
    const int cap = (4096 - 20) / 4;
    std::vector<uint32_t> ids;
    for (int i = 0; i < cap; ++i) ids.push_back(1000 + 100000 * static_cast<uint32_t>(i / 255) + i % 255);
    for (uint32_t v = 400000; v < 400100; ++v) ids.push_back(v);
    uint8_t ref[8] = {};
    int32_t n = 0;
    for (uint32_t v : ids) {
        uint8_t id[4];
        wr32(id, static_cast<int32_t>(v));
        ASSERT_EQ(dupstore_add(store_, ref, n++, id), 0) << last_error();
    }
    // The first block (the four ranges, full) gets room.
    uint8_t id[4];
    wr32(id, 1000);
    ASSERT_EQ(dupstore_remove(store_, ref, n--, id), 0) << last_error();
    dupstore_forget_blocks(store_);
    wr32(id, 150000);
    ASSERT_EQ(dupstore_add(store_, ref, n++, id), 0) << last_error();
    const std::vector<uint64_t> got = listIds(ref, n);
    ASSERT_EQ(got.size(), static_cast<size_t>(cap + 100));
    EXPECT_EQ(got[static_cast<size_t>(cap - 1)], 150000u);
    EXPECT_EQ(got[static_cast<size_t>(cap)], 400000u);
    EXPECT_EQ(got[static_cast<size_t>(cap - 2)], 300000u + 1000u + 253u);
}

TEST_F(DupStoreTest, ClearedChainStoreUsesFreshChainBlocks)
{
    set_tuning_value(KVT_ORL_CBLK_CNT, 4);
    makeStore(DUPSTORE_CHAIN, 4, 0, 32);
    auto allListLength = [&] {
        const std::vector<uint8_t> h = readBlock(ODB, address_);
        int len = 0;
        for (int32_t b = rd32(&h[4]); b != 0 && len < 1000; ++len) b = rd32(readBlock(BDB, b).data());
        return len;
    };
    uint8_t a[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(a, 1200));
    EXPECT_EQ(allListLength(), 4);
    ASSERT_EQ(dupstore_release(store_, a), 0);
    // Without clear the released blocks are reused from the store's free list.
    uint8_t b[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(b, 1200));
    EXPECT_EQ(allListLength(), 4);
    ASSERT_EQ(dupstore_release(store_, b), 0);
    ASSERT_EQ(dupstore_clear(store_), 0) << last_error();
    const std::vector<uint8_t> h = readBlock(ODB, address_);
    EXPECT_EQ(rd32(&h[4]), 0);
    EXPECT_EQ(rd32(&h[8]), 0);
    EXPECT_EQ(rd16(&h[22]), 32);  // other fields unchanged
    uint8_t c[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(c, 1200));
    EXPECT_EQ(allListLength(), 4);
    EXPECT_EQ(listIds(c, 1200).size(), 1200u);
    reopen();
    EXPECT_EQ(listIds(c, 1200).size(), 1200u);
}

TEST_F(DupStoreTest, FreedRunIsReusedBySameOrSmallerAllocation)
{
    const int32_t header = segstore_create(cs_, kIndex, ODB, 64);
    ASSERT_GT(header, 0);
    SegStore s;
    ASSERT_EQ(segstore_open(&s, cs_, kIndex, ODB, header), 0);
    OverflowRef first;
    uint8_t* data = nullptr;
    ASSERT_EQ(segstore_allocate(&s, 5, &first, &data), 0);
    ASSERT_EQ(segstore_release(&s, first, data, true), 0);
    ASSERT_EQ(segstore_free(&s, first), 0);
    OverflowRef again;
    ASSERT_EQ(segstore_allocate(&s, 5, &again, &data), 0);
    ASSERT_EQ(segstore_release(&s, again, data, true), 0);
    EXPECT_EQ(again.block, first.block);
    EXPECT_EQ(again.pos, first.pos);
    ASSERT_EQ(segstore_free(&s, again), 0);
    OverflowRef smaller;
    ASSERT_EQ(segstore_allocate(&s, 3, &smaller, &data), 0);
    ASSERT_EQ(segstore_release(&s, smaller, data, true), 0);
    EXPECT_EQ(smaller.block, first.block);
    EXPECT_EQ(smaller.pos, first.pos);
    EXPECT_EQ(smaller.len, 3);
    // A freed segment cannot be freed twice.
    ASSERT_EQ(segstore_free(&s, smaller), 0);
    EXPECT_EQ(segstore_free(&s, smaller), -1);
    EXPECT_EQ(last_error(), 22004);
    // Resizing past the slots per block is refused with the new length's code.
    OverflowRef big;
    ASSERT_EQ(segstore_allocate(&s, s.slotsPerBlock - 1, &big, &data), 0);
    ASSERT_EQ(segstore_release(&s, big, data, true), 0);
    EXPECT_EQ(segstore_resize(&s, &big, 2), -1);
    EXPECT_EQ(last_error(), 22008);
    // Too few data bytes for a free run's link, or a bad kind.
    EXPECT_EQ(segstore_create(cs_, kIndex, ODB, 4), 0);
    EXPECT_EQ(last_error(), 22001);
    EXPECT_EQ(segstore_create(cs_, kIndex, 6, 64), 0);
    EXPECT_EQ(last_error(), 22001);
}

TEST_F(DupStoreTest, DropFreesEveryBlock)
{
    for (int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE}) {
        SCOPED_TRACE(selector);
        dupstore_close(store_);
        makeStore(selector, 4, 0, 16);
        std::vector<std::vector<uint8_t>> refs(6, std::vector<uint8_t>(8, 0));
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < (k + 1) * 700; ++i) {
                uint8_t id[4];
                wr32(id, i * 3 + k);
                ASSERT_EQ(dupstore_add(store_, refs[k].data(), i, id), 0) << last_error();
            }
        // Shrink one large tree so pages are freed back to the store.
        for (int i = 0; i < 3000; ++i) {
            uint8_t id[4];
            wr32(id, i * 3 + 5);
            ASSERT_EQ(dupstore_remove(store_, refs[5].data(), 4200 - i, id), 0) << last_error();
        }
        ASSERT_EQ(dupstore_drop(store_), 0) << last_error();
        ASSERT_EQ(cache_flush_all(cs_, false), 0);
        AllocRecord odb{}, bdb{};
        ASSERT_EQ(fileset_read_alloc(fs_, ODB, &odb), 0);
        ASSERT_EQ(fileset_read_alloc(fs_, BDB, &bdb), 0);
        // Every block ever allocated is back on the kinds' free lists, once.
        EXPECT_EQ(odb.freeCount, odb.lastBlock) << "ODB";
        EXPECT_EQ(bdb.freeCount, bdb.lastBlock) << "BDB";
        dupstore_close(store_);
        store_ = nullptr;
        // The next round's blocks come from those free lists.
    }
}

// ---------------------------------------------------------------------------
// Damaged stores: every reference and length read from a block is checked.

TEST_F(DupStoreTest, DamagedSegmentsFailWithTheirCodes)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t ref[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(ref, 40));
    const OverflowRef good = ovref_read(ref);
    ASSERT_TRUE(ovref_is_segment(good));
    const int spb = dupstore_slots_per_block(store_);
    const int slotSize = 16 * 4 + 1;

    struct Case
    {
        const char* name;
        OverflowRef ref;
        int32_t n;
        int offsetToDamage;  // byte of the data block to damage, -1 none
        uint8_t value;
        int code;
    };
    const int tag = 8 + (good.pos - 1) * slotSize;
    const int after = 8 + (good.pos + good.len - 1) * slotSize;
    const Case cases[] = {
        {"position 0", {good.block, 0, good.len}, 40, -1, 0, 22005},
        {"length beyond block", {good.block, static_cast<uint16_t>(spb), 2}, 1, -1, 0, 22005},
        {"length above slots per block", {good.block, 1, static_cast<uint16_t>(spb + 1)}, 1, -1, 0, 22005},
        {"block 0", {0, 1, 1}, 1, -1, 0, 22005},
        {"count beyond segment", good, static_cast<int32_t>(good.len) * 16 + 1, -1, 0, 22005},
        {"segment tag", good, 40, tag, 'f', 22004},
        {"block magic", good, 40, 0, 0x99, 22006},
        {"block state", good, 40, 2, 'f', 22003},
        {"overrun after segment", good, 40, after, 'x', 22007},
    };
    const std::vector<uint8_t> saved = readBlock(ODB, good.block);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.offsetToDamage >= 0)
            patchBlock(ODB, good.block, [&](uint8_t* b) { b[c.offsetToDamage] = c.value; });
        uint8_t r[8];
        ovref_write(r, c.ref);
        uint8_t id[4];
        wr32(id, 1000);
        clear_error();
        EXPECT_EQ(dupstore_add(store_, r, c.n, id), -1);
        EXPECT_EQ(last_error(), c.code);
        if (c.code != 22007) {
            // Reading fails alike (the overrun check is for writes only).
            DupIter it;
            EXPECT_EQ(dupstore_iter_open(store_, &it, r, c.n, 0, nullptr), -1);
            EXPECT_EQ(last_error(), c.code);
        }
        patchBlock(ODB, good.block, [&](uint8_t* b) { std::memcpy(b, saved.data(), saved.size()); });
    }
    EXPECT_EQ(listIds(ref, 40).size(), 40u);

    // Remove of an absent id, take-first of an empty list.
    uint8_t id[4];
    wr32(id, 999);
    EXPECT_EQ(dupstore_remove(store_, ref, 40, id), -1);
    EXPECT_EQ(last_error(), 22101);
    uint8_t empty[8] = {};
    EXPECT_EQ(dupstore_take_first(store_, empty, 1, id), -1);
    EXPECT_EQ(last_error(), 22005);

    // A store header with another magic is refused.
    patchBlock(ODB, address_, [](uint8_t* b) { b[0] = 0x23; });
    EXPECT_EQ(dupstore_open(cs_, DUPSTORE_TREE, 4, 0, kIndex, address_, 16), nullptr);
    EXPECT_EQ(last_error(), 22002);
}

// A segment whose block is damaged right after it (the slot there starts no
// run) is one the segment store will not write back after a change. Each
// change of such a segment fails with 22007 before any of its ids move: it
// reports the change not made (the caller keeps its count), and the list
// reads as it was, from the cache and from the files. Such a change used to
// be made in the cached block, which was then given back without being
// marked for writing, while the call reported the change made: the caller
// counted an id the files never got, or one less than they still hold.
TEST_F(DupStoreTest, ChangeOfASegmentTheStoreWillNotWriteBackIsRefusedFirst)
{
    struct Case
    {
        const char* what;
        // The change of the list of 40 ids (1 to 40) at ref: its result, and
        // whether it reports the list changed.
        int (*change)(DupStore* s, uint8_t* ref, bool* changed);
    };
    static const auto id = [](uint32_t v) {
        std::array<uint8_t, 4> b{};
        wr32(b.data(), v);
        return b;
    };
    const Case cases[] = {
        {"add", [](DupStore* s, uint8_t* ref, bool* changed) {
             return dupstore_add(s, ref, 40, id(1000).data(), changed);
         }},
        {"remove", [](DupStore* s, uint8_t* ref, bool* changed) {
             return dupstore_remove(s, ref, 40, id(7).data(), changed);
         }},
        {"remove many", [](DupStore* s, uint8_t* ref, bool* changed) {
             const auto a = id(7), b = id(9);
             const void* ids[] = {a.data(), b.data()};
             int32_t removed = 0;
             uint8_t gone[2] = {};
             const int rc = dupstore_remove_many(s, ref, 40, ids, 2, &removed, gone);
             *changed = removed != 0 || gone[0] != 0 || gone[1] != 0;
             return rc;
         }},
        {"take first", [](DupStore* s, uint8_t* ref, bool* changed) {
             uint8_t out[4];
             return dupstore_take_first(s, ref, 40, out, changed);
         }},
    };
    std::vector<uint64_t> all;
    for (uint64_t v = 1; v <= 40; ++v) all.push_back(v);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(freshFiles());
        ASSERT_NO_FATAL_FAILURE(makeStore(DUPSTORE_TREE, 4, 0, 16));
        uint8_t ref[8] = {};
        ASSERT_NO_FATAL_FAILURE(addIds(ref, 40));
        const OverflowRef seg = ovref_read(ref);
        ASSERT_TRUE(ovref_is_segment(seg));
        ASSERT_LE(seg.pos + seg.len, dupstore_slots_per_block(store_));
        const int after = 8 + (seg.pos + seg.len - 1) * (16 * 4 + 1);
        patchBlock(ODB, seg.block, [&](uint8_t* b) { b[after] = 'x'; });
        bool changed = true;
        set_error(0);
        EXPECT_EQ(c.change(store_, ref, &changed), -1);
        EXPECT_EQ(last_error(), 22007);
        EXPECT_FALSE(changed) << "the change is reported made";
        EXPECT_EQ(listIds(ref, 40), all) << "the cached list changed";
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(listIds(ref, 40), all) << "the list in the files changed";
    }
}

// A first segment placed in a free run of exactly its length, whose block is
// damaged right after that run (the slot there starts no run): the segment
// store would not write the new segment back. The add fails with 22007 before
// the run is taken: it reports the id not placed and leaves the reference
// empty, and the run stays free. It used to be taken in the store's header
// while its block was given back unmarked for writing, with the id reported
// placed: after a reopen the reference named a slot the files still held as
// free, and the slot was lost to every later list.
TEST_F(DupStoreTest, FirstSegmentTheStoreWillNotWriteBackIsRefusedBeforeItIsTaken)
{
    ASSERT_NO_FATAL_FAILURE(makeStore(DUPSTORE_TREE, 4, 0, 16));
    uint8_t gone[8] = {}, kept[8] = {};
    uint8_t id[4];
    wr32(id, 1);
    ASSERT_EQ(dupstore_add(store_, gone, 0, id), 0) << last_error();
    wr32(id, 2);
    ASSERT_EQ(dupstore_add(store_, kept, 0, id), 0) << last_error();
    const OverflowRef freed = ovref_read(gone);
    const OverflowRef next = ovref_read(kept);
    ASSERT_TRUE(ovref_is_segment(freed) && ovref_is_segment(next));
    ASSERT_EQ(next.block, freed.block);
    ASSERT_EQ(next.pos, freed.pos + 1) << "the kept segment must follow the freed one";
    // The freed segment becomes a free run of one slot, followed by a slot
    // whose tag is damaged.
    ASSERT_EQ(dupstore_release(store_, gone), 0) << last_error();
    const int tagAt = 8 + (next.pos - 1) * (16 * 4 + 1);
    patchBlock(ODB, next.block, [&](uint8_t* b) { b[tagAt] = 'x'; });

    uint8_t ref[8] = {};
    bool placed = true;
    wr32(id, 3);
    set_error(0);
    EXPECT_EQ(dupstore_add(store_, ref, 0, id, &placed), -1);
    EXPECT_EQ(last_error(), 22007);
    EXPECT_FALSE(placed) << "the id is reported placed";
    EXPECT_TRUE(ovref_is_empty(ovref_read(ref))) << "the reference names a segment";

    // Mended, the store hands the free run out to the next list.
    ASSERT_NO_FATAL_FAILURE(reopen());
    patchBlock(ODB, next.block, [&](uint8_t* b) { b[tagAt] = 'u'; });
    EXPECT_EQ(listIds(kept, 1), std::vector<uint64_t>{2});
    uint8_t again[8] = {};
    ASSERT_EQ(dupstore_add(store_, again, 0, id), 0) << last_error();
    const OverflowRef taken = ovref_read(again);
    EXPECT_TRUE(taken.block == freed.block && taken.pos == freed.pos) << "the free run was lost";
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(listIds(again, 1), std::vector<uint64_t>{3});
}

// Every data block of every segment store carries the same magic: a damaged
// list link of one store can name another store's blocks. Clear and drop walk
// both lists against the counts of the store's header first and free nothing
// when a list does not end there; the other store keeps all its ids, and the
// mended store clears.
TEST_F(DupStoreTest, DamagedBlockListIntoAnotherStoreFreesNothing)
{
    struct Case
    {
        const char* what;
        int list;          // header offset of the damaged list's head: 8 data blocks, 16 free blocks
        bool intoOther;    // the last block links to the other store's list of the same kind; else the
                           // first block's link is cut
        bool drop;
    };
    const Case cases[] = {
        {"data-block list runs into the other store's, clear", 8, true, false},
        {"free-block list runs into the other store's, clear", 16, true, false},
        {"data-block list runs into the other store's, drop", 8, true, true},
        {"data-block list cut short, clear", 8, false, false},
    };
    auto fill = [&](DupStore* s, uint8_t* ref, int count, int first) {
        for (int i = 0; i < count; ++i) {
            uint8_t id[4];
            wr32(id, first + i);
            ASSERT_EQ(dupstore_add(s, ref, i, id), 0) << last_error();
        }
    };
    auto odbBlocks = [&] {
        EXPECT_EQ(cache_flush_all(cs_, false), 0);
        AllocRecord r{};
        EXPECT_EQ(fileset_read_alloc(fs_, ODB, &r), 0);
        return std::make_pair(r.lastBlock, r.freeCount);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != cases) freshFiles();
        // Store B (the fixture's) and store A, each with a small list, a
        // large list and the pages of a released large list on its
        // free-block list.
        makeStore(DUPSTORE_TREE, 4, 0, 16);
        const int32_t addressA = dupstore_create(cs_, DUPSTORE_TREE, 4, 0, kIndex, 16);
        ASSERT_GT(addressA, 0) << last_error();
        DupStore* a = dupstore_open(cs_, DUPSTORE_TREE, 4, 0, kIndex, addressA, 16);
        ASSERT_NE(a, nullptr) << last_error();
        uint8_t smallB[8] = {}, largeB[8] = {}, goneB[8] = {};
        uint8_t smallA[8] = {}, largeA[8] = {}, goneA[8] = {};
        for (DupStore* s : {store_, a}) {
            const bool isA = s == a;
            fill(s, isA ? smallA : smallB, 40, 1);
            fill(s, isA ? largeA : largeB, 3000, 1000);
            fill(s, isA ? goneA : goneB, 3000, 5000);
            ASSERT_EQ(dupstore_release(s, isA ? goneA : goneB), 0) << last_error();
        }
        const std::vector<uint8_t> hA = readBlock(ODB, addressA);
        const std::vector<uint8_t> hB = readBlock(ODB, address_);
        ASSERT_GT(rd32(&hA[c.list + 4]), 1);
        ASSERT_GT(rd32(&hB[c.list + 4]), 1);
        int32_t damaged = rd32(&hA[c.list]);
        if (c.intoOther)
            while (rd32(&readBlock(ODB, damaged)[4]) != 0) damaged = rd32(&readBlock(ODB, damaged)[4]);
        const int32_t saved = rd32(&readBlock(ODB, damaged)[4]);
        patchBlock(ODB, damaged, [&](uint8_t* b) { wr32(b + 4, c.intoOther ? rd32(&hB[c.list]) : 0); });
        dupstore_forget_blocks(a);

        const auto before = odbBlocks();
        clear_error();
        EXPECT_EQ(c.drop ? dupstore_drop(a) : dupstore_clear(a), -1);
        EXPECT_EQ(last_error(), 22005);
        EXPECT_EQ(odbBlocks(), before) << "no block was freed";
        dupstore_forget_blocks(store_);
        EXPECT_EQ(listIds(smallB, 40).size(), 40u);
        EXPECT_EQ(listIds(largeB, 3000).size(), 3000u);

        patchBlock(ODB, damaged, [&](uint8_t* b) { wr32(b + 4, saved); });
        dupstore_forget_blocks(a);
        EXPECT_EQ(c.drop ? dupstore_drop(a) : dupstore_clear(a), 0) << last_error();
        dupstore_close(a);
        dupstore_forget_blocks(store_);
        EXPECT_EQ(listIds(smallB, 40).size(), 40u);
        EXPECT_EQ(listIds(largeB, 3000).size(), 3000u);
    }
}

TEST_F(DupStoreTest, DamagedChainsFailCleanly)
{
    set_tuning_value(KVT_ORL_CBLK_CNT, 2);
    makeStore(DUPSTORE_CHAIN, 4, 0, 32);
    uint8_t ref[8] = {};
    const int total = 2500;  // three chain blocks of 1019 ids
    ASSERT_NO_FATAL_FAILURE(addIds(ref, total));
    const int32_t first = ovref_read(ref).block;
    const int32_t second = rd32(&readBlock(BDB, first)[16]);
    ASSERT_GT(second, 0);
    struct Case
    {
        const char* name;
        int32_t block;
        int offset;
        int32_t value;
    };
    const Case cases[] = {
        {"count above capacity", first, 8, 5000},
        {"negative count", second, 8, -1},
        {"next loops back", second, 16, first},
        {"previous link wrong", second, 12, second},
        {"next negative", first, 16, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> saved = readBlock(BDB, c.block);
        patchBlock(BDB, c.block, [&](uint8_t* b) { wr32(b + c.offset, c.value); });
        DupIter it;
        EXPECT_EQ(dupstore_iter_open(store_, &it, ref, total, 0, nullptr), -1);
        EXPECT_EQ(last_error(), 22005);
        uint8_t id[4];
        wr32(id, total + 10);
        EXPECT_EQ(dupstore_add(store_, ref, total, id), -1);
        EXPECT_EQ(last_error(), 22005);
        patchBlock(BDB, c.block, [&](uint8_t* b) { std::memcpy(b, saved.data(), saved.size()); });
    }
    EXPECT_EQ(listIds(ref, total).size(), static_cast<size_t>(total));

    uint8_t id[4];
    wr32(id, total + 10);
    EXPECT_EQ(dupstore_remove(store_, ref, total, id), -1);
    EXPECT_EQ(last_error(), 150012);

    // A set stop flag ends a collect.
    std::atomic<int> stop{1};
    RowList* list = rowlist_make(4, 0, -1, 0, 0);
    EXPECT_EQ(dupstore_collect(store_, ref, total, list, &stop), -1);
    EXPECT_EQ(last_error(), 150018);
    rowlist_free(list);
}

// The list of every chain block (linked through the first four bytes of each
// block, headed in the store's header) is walked to free them all on a clear
// or a drop: a link out of range or back into the list ends the walk with
// 22005 instead of handing a bad block number to the cache or going round.
TEST_F(DupStoreTest, DamagedListOfAllChainBlocksStopsClearAndDrop)
{
    struct Case
    {
        const char* name;
        bool loop;  // the head links to itself; else to a negative block
        bool drop;
    };
    const Case cases[] = {
        {"negative link, clear", false, false},
        {"negative link, drop", false, true},
        {"link back to itself, clear", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != cases) freshFiles();
        makeStore(DUPSTORE_CHAIN, 4, 0, 32);
        uint8_t ref[8] = {};
        for (int i = 0; i < 1500; ++i) {
            uint8_t id[4];
            wr32(id, i + 1);
            ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << last_error();
        }
        const int32_t head = rd32(&readBlock(ODB, address_)[4]);
        ASSERT_GT(head, 0);
        patchBlock(BDB, head, [&](uint8_t* b) { wr32(b, c.loop ? head : -7); });
        clear_error();
        EXPECT_EQ(c.drop ? dupstore_drop(store_) : dupstore_clear(store_), -1);
        EXPECT_EQ(last_error(), 22005);
    }
}

// A presence check of several ids tries the place after the id found last
// first; that place is past the list's last id when the id found last is the
// last one, and the zeroed slots there must not pass for the all-zero id.
TEST_F(DupStoreTest, PresenceCheckDoesNotFindTheZeroIdPastTheLastId)
{
    for (const int selector : {DUPSTORE_TREE, DUPSTORE_CHAIN}) {
        SCOPED_TRACE(selector == DUPSTORE_CHAIN ? "chain, large list" : "tree, segment");
        dupstore_close(store_);
        makeStore(selector, 4, 0, 16);
        // 40 ids fill a segment of 48 slots; 1500 make a chain whose last
        // block has room.
        const int total = selector == DUPSTORE_CHAIN ? 1500 : 40;
        uint8_t ref[8] = {};
        for (int i = 0; i < total; ++i) {
            uint8_t id[4];
            wr32(id, i + 1);
            ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << last_error();
        }
        ASSERT_EQ(ovref_is_large(ovref_read(ref)), selector == DUPSTORE_CHAIN);
        uint8_t last[4];
        wr32(last, total);
        const uint8_t zero[4] = {};
        const void* both[2] = {last, zero};
        EXPECT_EQ(dupstore_rewrite(store_, ref, total, both, nullptr, 2), 0);
        const void* lastOnly[1] = {last};
        EXPECT_EQ(dupstore_rewrite(store_, ref, total, lastOnly, nullptr, 1), 1) << last_error();
    }
}

// A rewrite in a chain block changes nothing unless the old ids are the whole
// run of their main part there: new ids in place of part of a run could break
// the block's order.
TEST_F(DupStoreTest, ChainRewriteOfPartOfARunLeavesTheBlockAsItWas)
{
    makeStore(DUPSTORE_CHAIN, 8, 4, 32);
    const IdCodec codec{8, 4};
    auto idOf = [](uint64_t row, uint64_t position) { return row << 32 | position; };
    // Rows 1 to 300 with positions 1 to 3: two chain blocks.
    uint8_t ref[8] = {};
    int32_t n = 0;
    std::vector<uint64_t> before;
    for (uint64_t row = 1; row <= 300; ++row)
        for (uint64_t position = 1; position <= 3; ++position) {
            before.push_back(idOf(row, position));
            ASSERT_EQ(dupstore_add(store_, ref, n++, codec.encode(before.back()).data()), 0) << last_error();
        }
    ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
    const std::vector<uint8_t> o1 = codec.encode(idOf(10, 1)), o2 = codec.encode(idOf(10, 2)),
                               o3 = codec.encode(idOf(10, 3));
    const std::vector<uint8_t> n1 = codec.encode(idOf(10, 5)), n2 = codec.encode(idOf(10, 6)),
                               n3 = codec.encode(idOf(10, 7));
    const void* partOld[2] = {o1.data(), o2.data()};
    const void* partNew[2] = {n1.data(), n2.data()};
    EXPECT_EQ(dupstore_rewrite(store_, ref, n, partOld, partNew, 2), 0) << last_error();
    dupstore_forget_blocks(store_);
    EXPECT_EQ(listIds(ref, n), before);

    const void* wholeOld[3] = {o1.data(), o2.data(), o3.data()};
    const void* wholeNew[3] = {n1.data(), n2.data(), n3.data()};
    ASSERT_EQ(dupstore_rewrite(store_, ref, n, wholeOld, wholeNew, 3), 1) << last_error();
    for (int j = 0; j < 3; ++j) before[static_cast<size_t>(27 + j)] = idOf(10, 5 + static_cast<uint64_t>(j));
    dupstore_forget_blocks(store_);
    EXPECT_EQ(listIds(ref, n), before);
}

TEST_F(DupStoreTest, DamagedTreePagesFailCleanly)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t ref[8] = {};
    const int total = 3000;  // a root over three leaves
    ASSERT_NO_FATAL_FAILURE(addIds(ref, total));
    const int32_t root = ovref_read(ref).block;
    const std::vector<uint8_t> r = readBlock(ODB, root);
    ASSERT_NE(rd32(&r[8 + 8]), 0);  // interior root
    const int32_t leaf = rd32(&r[8 + 16]);
    struct Case
    {
        const char* name;
        int32_t block;
        int offset;
        int32_t value;
        int code;
    };
    const Case cases[] = {
        // Links patched below: to itself both ways, which only the bound on
        // the pages one call fetches stops.
        {"empty leaf linked to itself", leaf, 8 + 12, 0, 22005},
        // The leaf does not name itself as the leaf before it.
        {"leaf linked to itself", leaf, 8 + 4, leaf, 10201},
        {"page magic", leaf, 0, 0x1111, 22006},
        {"page on the free list", leaf, 0, 0x00664321, 22003},
        {"entry count above capacity", leaf, 8 + 12, 5000, 10201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> saved = readBlock(ODB, c.block);
        patchBlock(ODB, c.block, [&](uint8_t* b) {
            wr32(b + c.offset, c.value);
            if (c.code == 22005) {
                wr32(b + 8 + 0, c.block);
                wr32(b + 8 + 4, c.block);
            }
        });
        clear_error();
        std::vector<uint8_t> raw(static_cast<size_t>(total) * 4);
        EXPECT_EQ(dupstore_collect_raw(store_, ref, total, raw.data(), nullptr), -1);
        EXPECT_EQ(last_error(), c.code);
        patchBlock(ODB, c.block, [&](uint8_t* b) { std::memcpy(b, saved.data(), saved.size()); });
    }
    EXPECT_EQ(listIds(ref, total).size(), static_cast<size_t>(total));
    // Release frees every page; the store then serves new lists from them.
    ASSERT_EQ(dupstore_release(store_, ref), 0) << last_error();
    const std::vector<uint8_t> h = readBlock(ODB, address_);
    EXPECT_GE(rd32(&h[20]), 4);  // root and three leaves on the free-block list
}

// A large row-id tree is read through a cursor: fetches in any order (the
// same place again, steps either way, jumps that restart from the nearer end)
// give the id at that place; a list claiming more ids than its tree holds
// fails at the first place past the tree's end.
TEST_F(DupStoreTest, TreeListFetchesInAnyOrder)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t ref[8] = {};
    const int total = 3000;
    for (int i = 0; i < total; ++i) {
        uint8_t id[4];
        wr32(id, 7 * (total - i));  // descending adds: the list holds 7, 14, ..., 21000
        ASSERT_EQ(dupstore_add(store_, ref, i, id), 0);
    }
    ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
    const int32_t order[] = {5, 5, 6, 4, 2999, 2998, 2999, 0, 1500, 1499, 1501, 1501, 2000, 10, 2990, 1, 0, 2999};
    for (int backward = 0; backward < 2; ++backward) {
        DupIter it;
        ASSERT_EQ(dupstore_iter_open(store_, &it, ref, total, backward, nullptr), 0) << last_error();
        for (const int32_t i : order) {
            uint8_t id[4];
            ASSERT_EQ(dupstore_iter_fetch(&it, i, id), 1) << i << " " << last_error();
            EXPECT_EQ(rd32(id), 7 * (i + 1)) << i;
        }
        uint8_t id[4];
        EXPECT_EQ(dupstore_iter_fetch(&it, total, id), 0);
        EXPECT_EQ(dupstore_iter_fetch(&it, -1, id), 0);
        dupstore_iter_close(&it);
    }

    DupIter it;
    ASSERT_EQ(dupstore_iter_open(store_, &it, ref, total + 5, 0, nullptr), 0) << last_error();
    uint8_t id[4];
    for (int32_t i = 0; i < total; ++i) ASSERT_EQ(dupstore_iter_fetch(&it, i, id), 1) << i;
    EXPECT_EQ(rd32(id), 7 * total);
    clear_error();
    EXPECT_EQ(dupstore_iter_fetch(&it, total, id), -1);
    EXPECT_EQ(last_error(), 22005);
    dupstore_iter_close(&it);
}

// A large list emptied by removals keeps its large reference: it counts 0,
// a take-first that believes it holds an id fails as a damaged list and
// changes nothing, and ids added afterwards go into it again.
TEST_F(DupStoreTest, EmptiedLargeListStaysUsable)
{
    for (const int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE}) {
        SCOPED_TRACE(selector);
        dupstore_close(store_);
        store_ = nullptr;
        makeStore(selector, 4, 0, 16);
        uint8_t ref[8] = {};
        const int total = 2500;
        for (int i = 0; i < total; ++i) {
            uint8_t id[4];
            wr32(id, i + 1);
            ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << last_error();
        }
        ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
        const OverflowRef large = ovref_read(ref);
        for (int i = 0; i < total; ++i) {
            uint8_t id[4];
            wr32(id, i + 1);
            ASSERT_EQ(dupstore_remove(store_, ref, total - i, id), 0) << i << " " << last_error();
        }
        EXPECT_EQ(ovref_read(ref).block, large.block);
        EXPECT_EQ(dupstore_count(store_, ref, 0), 0);
        uint8_t out[4];
        clear_error();
        EXPECT_EQ(dupstore_take_first(store_, ref, 1, out), -1);
        EXPECT_EQ(last_error(), 22005);
        for (int i = 0; i < 3; ++i) {
            uint8_t id[4];
            wr32(id, 100 - i);
            ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << last_error();
        }
        std::vector<uint64_t> got = listIds(ref, 3);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<uint64_t>{98, 99, 100}));
        ASSERT_EQ(dupstore_release(store_, ref), 0) << last_error();
    }
}

// Removals in key order from a row-id tree of three levels empty, now and
// then, a leaf and its parent at once, and both pages are freed. Freeing a
// block unlinks it from the segment store's list of data blocks, rewriting
// the block before it there, which can be the other page of the pair, still
// held by the tree: every page must come back all the same, none may stay
// taken or pinned, and the emptied list takes ids again (its root splits).
TEST_F(DupStoreTest, RemovalsFreeingTwoLevelsGiveEveryPageBack)
{
    constexpr int kWidth = 128;  // 31 ids to a leaf, 30 entries to an interior page
    constexpr int kIds = 700;    // three levels
    makeStore(DUPSTORE_TREE, kWidth, 0, 16);
    const IdCodec codec{kWidth, 0};
    auto pagesInUse = [&]() {
        SegStore seg;
        EXPECT_EQ(segstore_open(&seg, cs_, kIndex, ODB, address_), 0) << last_error();
        return seg.dataCount;
    };
    uint8_t ref[8] = {};
    ASSERT_EQ(dupstore_add(store_, ref, 0, codec.encode(1).data()), 0) << last_error();
    ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
    const int32_t rootOnly = pagesInUse();
    for (int i = 2; i <= kIds; ++i)
        ASSERT_EQ(dupstore_add(store_, ref, i - 1, codec.encode(i).data()), 0) << i << ": " << last_error();
    int pairsFreed = 0;
    for (int i = 1; i <= kIds; ++i) {
        const int32_t before = pagesInUse();
        ASSERT_EQ(dupstore_remove(store_, ref, kIds - i + 1, codec.encode(i).data()), 0) << i << ": " << last_error();
        if (before - pagesInUse() == 2) ++pairsFreed;
    }
    EXPECT_GE(pairsFreed, 2);
    EXPECT_EQ(pagesInUse(), rootOnly);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(dupstore_add(store_, ref, i, codec.encode(5 * i + 5).data()), 0) << i << ": " << last_error();
    const std::vector<uint64_t> got = listIds(ref, 100);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front(), 5u);
    EXPECT_EQ(got.back(), 500u);
    ASSERT_EQ(dupstore_release(store_, ref), 0) << last_error();
    EXPECT_EQ(pagesInUse(), rootOnly - 1);
    EXPECT_EQ(dupstore_drop(store_), 0) << last_error();
}

// A caller holding the header of a chain store pinned makes the cache refuse
// to free it: the drop fails with 20107 and gives back its own pin, so that
// once the caller lets go nothing holds the header (a flush that drops the
// kind's unpinned buffers takes it out of the cache). Such a drop used to
// keep its pin on the header for good.
TEST_F(DupStoreTest, DropWhileTheCallerHoldsTheChainHeader)
{
    ASSERT_NO_FATAL_FAILURE(makeStore(DUPSTORE_CHAIN, 4, 0, 4));
    uint8_t ref[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(ref, 10));
    void* caller = cache_fetch(cs_, ODB, address_, kIndex);
    ASSERT_NE(caller, nullptr) << last_error();
    set_error(0);
    EXPECT_EQ(dupstore_drop(store_), -1);
    EXPECT_EQ(last_error(), 20107);
    ASSERT_EQ(cache_release(cs_, caller, CACHE_UNPIN), 0) << last_error();
    ASSERT_EQ(cache_flush(cs_, ODB, 0, true), 0) << last_error();
    EXPECT_FALSE(cache_holds_block(cs_, ODB, address_)) << "the drop kept its pin on the header";
}

// An add that needs a new run of chain blocks and fails part-way through it
// (a damaged link of the chain free list, or no block left under the file
// set's limit, at the run's second block) fails as a whole: the list keeps
// exactly the ids it had, so that the count its key keeps still fits it, and
// the blocks the run took are not lost.
TEST_F(DupStoreTest, FailedChainRunLeavesTheListAsItWas)
{
    const int cap = (4096 - 20) / 4;  // ids a chain block holds
    // A free list whose second block links back to its head would hand the
    // head out twice (both in the run and as the list's new head).
    enum Variant { LinkedToItself, LinkedBackToItsHead, Limited };
    for (const Variant variant : {LinkedToItself, LinkedBackToItsHead, Limited}) {
        const bool limited = variant == Limited;
        SCOPED_TRACE(limited ? "file set limit"
                             : variant == LinkedToItself ? "damaged free list, linked to itself"
                                                         : "damaged free list, linked back to its head");
        dupstore_close(store_);
        store_ = nullptr;
        closeFiles();
        set_tuning_value(KVT_ORL_CBLK_CNT, 2);
        set_tuning_value(KVT_LIMIT_MODE, limited ? 1 : 0);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(limit_size_key(k), 8);
        set_tuning_value(limit_size_key(BDB), 1);  // 255 blocks of 4096 bytes
        createFiles("qdx_dupstore_run_");
        makeStore(DUPSTORE_CHAIN, 4, 0, 32);
        uint8_t a[8] = {};
        uint8_t c[8] = {};
        auto fill = [&](uint8_t* ref, int from, int to, uint32_t base) {
            for (int i = from; i < to; ++i) {
                uint8_t id[4];
                wr32(id, static_cast<int32_t>(base + i));
                ASSERT_EQ(dupstore_add(store_, ref, i, id), 0) << i << " " << last_error();
            }
        };
        fill(c, 0, 2 * cap, 100000);  // the two blocks of c's run, both full
        ASSERT_TRUE(ovref_is_large(ovref_read(c)));
        int expectedCode = 0;
        if (limited) {
            // Every block but one of the limit taken.
            int32_t b = 0;
            do {
                void* d = cache_allocate(cs_, BDB, kIndex, &b);
                ASSERT_NE(d, nullptr) << last_error();
                ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
            } while (b < 254);
            expectedCode = 180013;
        } else {
            fill(a, 0, 1000, 1);
            ASSERT_EQ(dupstore_release(store_, a), 0) << last_error();  // a's two blocks go on the free list
            const int32_t head = rd32(&readBlock(ODB, address_)[8]);
            ASSERT_GT(head, 0);
            const int32_t second = rd32(&readBlock(BDB, head)[4]);
            ASSERT_GT(second, 0);
            const int32_t to = variant == LinkedToItself ? second : head;
            patchBlock(BDB, second, [&](uint8_t* p) { wr32(p + 4, to); });
            expectedCode = 22005;
        }
        const std::vector<uint8_t> headerBefore = readBlock(ODB, address_);

        uint8_t id[4];
        wr32(id, 5);
        clear_error();
        EXPECT_EQ(dupstore_add(store_, c, 2 * cap, id), -1);
        EXPECT_EQ(last_error(), expectedCode);
        dupstore_forget_blocks(store_);
        EXPECT_EQ(dupstore_count(store_, c, 2 * cap), 2 * cap) << last_error();
        std::vector<uint64_t> got = listIds(c, 2 * cap);
        ASSERT_EQ(got.size(), static_cast<size_t>(2 * cap));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got.front(), 100000u);
        EXPECT_EQ(got.back(), 100000u + 2 * cap - 1);
        if (limited) {
            // The block the run took waits on the free list.
            EXPECT_EQ(rd32(&readBlock(ODB, address_)[8]), 255);
        } else {
            EXPECT_EQ(readBlock(ODB, address_), headerBefore);
        }
        // The list goes on: an id leaves and the new one takes its room.
        uint8_t gone[4];
        wr32(gone, 100000);
        ASSERT_EQ(dupstore_remove(store_, c, 2 * cap, gone), 0) << last_error();
        ASSERT_EQ(dupstore_add(store_, c, 2 * cap - 1, id), 0) << last_error();
        got = listIds(c, 2 * cap);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got.front(), 5u);
    }
}

// Adds refused because no block is left under the file set's limit change
// nothing: with most blocks of the limit taken, random adds to a few lists
// run into it (for new segments, moves to the large form, chain blocks or
// tree pages), and every list keeps exactly the ids whose adds succeeded, in
// both stores.
TEST_F(DupStoreTest, AddsRefusedAtTheLimitKeepEveryList)
{
    for (const int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE}) {
        SCOPED_TRACE(selector);
        dupstore_close(store_);
        store_ = nullptr;
        closeFiles();
        set_tuning_value(KVT_LIMIT_MODE, 1);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(limit_size_key(k), 1);
        createFiles("qdx_dupstore_full_");
        makeStore(selector, 4, 0, 16);
        // Most blocks of the limit taken by others: a few thousand ids fill the rest.
        for (const int kind : {ODB, BDB}) {
            int32_t b = 0;
            do {
                void* d = cache_allocate(cs_, kind, kIndex + 1, &b);
                ASSERT_NE(d, nullptr) << last_error();
                ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
            } while (b < 240);
        }
        constexpr int kLists = 5;
        uint8_t refs[kLists][8] = {};
        std::vector<std::set<uint64_t>> model(kLists);
        std::mt19937 rng(11 + selector);
        int refused = 0;
        for (int step = 0; step < 100000 && refused < 200; ++step) {
            const int k = static_cast<int>(rng() % kLists);
            const uint64_t v = rng() % 5000000 + 1;
            if (model[k].count(v) != 0) continue;
            uint8_t id[4];
            wr32(id, static_cast<int32_t>(v));
            clear_error();
            const int rc = dupstore_add(store_, refs[k], static_cast<int32_t>(model[k].size()), id);
            if (rc == 0) {
                model[k].insert(v);
            } else {
                ASSERT_EQ(rc, -1);
                ASSERT_EQ(last_error(), 180013) << step;
                ++refused;
            }
        }
        ASSERT_GT(refused, 0);
        dupstore_forget_blocks(store_);
        for (int k = 0; k < kLists; ++k) {
            SCOPED_TRACE(k);
            const int32_t n = static_cast<int32_t>(model[k].size());
            ASSERT_EQ(dupstore_count(store_, refs[k], n), n) << last_error();
            std::vector<uint64_t> got = listIds(refs[k], n);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, std::vector<uint64_t>(model[k].begin(), model[k].end()));
        }
    }
}

// A free run named by the free table whose first slot is not tagged free
// (a damaged block) is not handed out: a new list fails with 22004 and the
// list whose slot it is keeps its ids.
TEST_F(DupStoreTest, FreeRunOverAUsedSlotIsNotHandedOut)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t a[8] = {};
    for (int i = 0; i < 3; ++i) {
        uint8_t id[4];
        wr32(id, 10 + i);
        ASSERT_EQ(dupstore_add(store_, a, i, id), 0);
    }
    const OverflowRef seg = ovref_read(a);
    ASSERT_TRUE(ovref_is_segment(seg));
    // The rest of the block is one free run starting right after a's slot.
    const int slotSize = 16 * 4 + 1;
    const int runTag = 8 + (seg.pos + seg.len - 1) * slotSize;
    ASSERT_EQ(readBlock(ODB, seg.block)[static_cast<size_t>(runTag)], 'f');
    patchBlock(ODB, seg.block, [&](uint8_t* b) { b[runTag] = 'u'; });
    uint8_t other[8] = {};
    uint8_t id[4];
    wr32(id, 99);
    clear_error();
    EXPECT_EQ(dupstore_add(store_, other, 0, id), -1);
    EXPECT_EQ(last_error(), 22004);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(other, zero, 8), 0);
    EXPECT_EQ(listIds(a, 3), (std::vector<uint64_t>{10, 11, 12}));
}

// A chain store's header is checked on open: damaged links, counts and sizes
// are refused as a bad store, ids of another shape as a bad argument. The
// mended header opens again with the list intact.
TEST_F(DupStoreTest, DamagedChainStoreHeaderIsRefusedOnOpen)
{
    makeStore(DUPSTORE_CHAIN, 4, 0, 32);
    uint8_t ref[8] = {};
    for (int i = 0; i < 1500; ++i) {  // a large list: a chain block in the header's list
        uint8_t id[4];
        wr32(id, i + 1);
        ASSERT_EQ(dupstore_add(store_, ref, i, id), 0);
    }
    ASSERT_TRUE(ovref_is_large(ovref_read(ref)));
    dupstore_close(store_);
    store_ = nullptr;
    const std::vector<uint8_t> saved = readBlock(ODB, address_);
    ASSERT_GT(rd32(&saved[4]), 0);

    struct Case
    {
        const char* name;
        int offset;
        int size;  // 2 or 4 bytes
        int32_t value;
        int code;
    };
    const Case cases[] = {
        {"negative chain list head", 4, 4, -1, 22002},
        {"negative free list head", 8, 4, -5, 22002},
        {"no segment store", 12, 4, 0, 22002},
        {"negative segment store", 12, 4, -3, 22002},
        {"blocks at once 0", 20, 2, 0, 22002},
        {"chunk 0", 22, 2, 0, 22002},
        {"chunk not the segment size", 22, 2, 16, 22002},
        {"other width", 16, 2, 8, 22001},
        {"other secondary", 18, 2, 2, 22001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        patchBlock(ODB, address_, [&](uint8_t* b) {
            if (c.size == 4) {
                wr32(b + c.offset, c.value);
            } else {
                b[c.offset] = static_cast<uint8_t>(c.value);
                b[c.offset + 1] = static_cast<uint8_t>(c.value >> 8);
            }
        });
        clear_error();
        EXPECT_EQ(dupstore_open(cs_, DUPSTORE_CHAIN, 4, 0, kIndex, address_, 32), nullptr);
        EXPECT_EQ(last_error(), c.code);
        patchBlock(ODB, address_, [&](uint8_t* b) { std::memcpy(b, saved.data(), saved.size()); });
    }
    // Arguments the store cannot have.
    for (const auto& a : {std::array<int, 4>{DUPSTORE_CHAIN, 4, 4, 32}, std::array<int, 4>{DUPSTORE_CHAIN, 0, 0, 32},
                          std::array<int, 4>{DUPSTORE_CHAIN, 4, 0, 0}, std::array<int, 4>{2, 4, 0, 32}}) {
        clear_error();
        EXPECT_EQ(dupstore_open(cs_, a[0], a[1], a[2], kIndex, address_, a[3]), nullptr);
        EXPECT_EQ(last_error(), 22001);
    }
    clear_error();
    EXPECT_EQ(dupstore_open(cs_, DUPSTORE_CHAIN, 4, 0, kIndex, 0, 32), nullptr);
    EXPECT_EQ(last_error(), 22001);

    store_ = dupstore_open(cs_, DUPSTORE_CHAIN, 4, 0, kIndex, address_, 32);
    ASSERT_NE(store_, nullptr) << last_error();
    std::vector<uint64_t> got = listIds(ref, 1500);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 1500u);
    EXPECT_EQ(got.front(), 1u);
    EXPECT_EQ(got.back(), 1500u);
}

// A row-id-tree store opened with a width whose ids do not fill its slots
// whole was made for other ids: refused as a bad store.
TEST_F(DupStoreTest, TreeStoreOpenedWithWidthNotDividingItsSlotsIsRefused)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);  // 64 data bytes a slot
    clear_error();
    EXPECT_EQ(dupstore_open(cs_, DUPSTORE_TREE, 3, 0, kIndex, address_, 16), nullptr);
    EXPECT_EQ(last_error(), 22002);
    DupStore* other = dupstore_open(cs_, DUPSTORE_TREE, 8, 0, kIndex, address_, 16);
    ASSERT_NE(other, nullptr) << last_error();  // 8 ids of 8 bytes a slot
    EXPECT_EQ(dupstore_chunk(other), 8);
    dupstore_close(other);
}

// A chain store's slots must hold a free run's link (8 data bytes): a chunk
// of fewer ids than that takes is raised to it at creation, and the store
// opens with the raised chunk.
TEST_F(DupStoreTest, ChainStoreChunkIsRaisedToHoldAFreeRunsLink)
{
    struct Case
    {
        int width;
        int chunk;
        int expected;
    };
    const Case cases[] = {{4, 1, 2}, {2, 1, 4}, {2, 3, 4}, {3, 1, 3}, {8, 1, 1}, {4, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " chunk " + std::to_string(c.chunk));
        ASSERT_NO_FATAL_FAILURE(makeStore(DUPSTORE_CHAIN, c.width, 0, c.chunk));
        EXPECT_EQ(dupstore_chunk(store_), c.expected);
        ASSERT_NO_FATAL_FAILURE(reopen());
        EXPECT_EQ(dupstore_chunk(store_), c.expected);
        dupstore_close(store_);
        store_ = nullptr;
    }
}

// Creation checks its arguments as opening does: a store of either kind with
// ids it cannot hold is never made.
TEST_F(DupStoreTest, CreateRefusesArgumentsNoStoreCanHave)
{
    struct Case
    {
        const char* name;
        int width;
        int secondary;
        int chunk;
        bool made;
    };
    const Case cases[] = {
        {"secondary part the whole id", 4, 4, 16, false},
        {"secondary part wider than the id", 4, 5, 16, false},
        {"negative secondary part", 4, -1, 16, false},
        {"width 0", 0, 0, 16, false},
        {"width 256", 256, 0, 16, false},
        {"chunk 0", 4, 0, 0, false},
        {"chunk 65536", 4, 0, 65536, false},
        {"all but one byte secondary", 4, 3, 16, true},
        {"one-byte ids, chunk 1", 1, 0, 1, true},
    };
    for (const int selector : {DUPSTORE_CHAIN, DUPSTORE_TREE})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (selector == DUPSTORE_CHAIN ? ", chain" : ", tree"));
            clear_error();
            const int32_t address = dupstore_create(cs_, selector, c.width, c.secondary, kIndex, c.chunk);
            if (!c.made) {
                EXPECT_EQ(address, 0);
                EXPECT_EQ(last_error(), 22001);
                continue;
            }
            ASSERT_GT(address, 0) << last_error();
            DupStore* s = dupstore_open(cs_, selector, c.width, c.secondary, kIndex, address, c.chunk);
            EXPECT_NE(s, nullptr) << last_error();
            dupstore_close(s);
        }
    clear_error();
    EXPECT_EQ(dupstore_create(nullptr, DUPSTORE_CHAIN, 4, 0, kIndex, 16), 0);
    EXPECT_EQ(last_error(), 22001);
    clear_error();
    EXPECT_EQ(dupstore_create(cs_, 2, 4, 0, kIndex, 16), 0);
    EXPECT_EQ(last_error(), 22001);
}

// Collecting into the caller's buffer and taking the first id need a store,
// a list and somewhere to put the ids, and adding needs a store, a list of a
// count of none or more and the id; removing several ids needs a store, such
// a list, a count of none or more and the flags to report on; a call without
// one is refused, removes nothing and leaves the list as it was.
TEST_F(DupStoreTest, ListCallsRefuseMissingArguments)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t ref[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(ref, 3));
    uint8_t out[16] = {};
    const uint32_t id = 9;
    enum Call { Collect, TakeFirst, Add, RemoveMany };
    struct Case
    {
        const char* name;
        Call call;
        DupStore* store;
        uint8_t* ref;
        uint8_t* out;  // the id to add for Add, the removal flags for RemoveMany
        int32_t n = 3;
        int m = 1;     // ids to remove for RemoveMany
    };
    const Case cases[] = {
        {"collect, no buffer", Collect, store_, ref, nullptr},
        {"collect, no store", Collect, nullptr, ref, out},
        {"collect, no list", Collect, store_, nullptr, out},
        {"take first, no buffer", TakeFirst, store_, ref, nullptr},
        {"take first, no store", TakeFirst, nullptr, ref, out},
        {"take first, no list", TakeFirst, store_, nullptr, out},
        {"add, no id", Add, store_, ref, nullptr},
        {"add, no store", Add, nullptr, ref, out},
        {"add, no list", Add, store_, nullptr, out},
        {"add, negative count", Add, store_, ref, out, -1},
        // A removal of no ids still needs a list to remove them from.
        {"remove many, no store", RemoveMany, nullptr, ref, out, 3, 0},
        {"remove many, no list", RemoveMany, store_, nullptr, out, 3, 0},
        {"remove many, negative count", RemoveMany, store_, ref, out, -1},
        {"remove many, negative id count", RemoveMany, store_, ref, out, 3, -1},
        {"remove many, no flags", RemoveMany, store_, ref, nullptr},
    };
    // The id RemoveMany would take away, present in the list.
    uint8_t two[4];
    wr32(two, 2);
    const void* removeIds[1] = {two};
    std::memcpy(out, &id, sizeof id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_error();
        int rc = 0;
        switch (c.call) {
        case Collect: rc = dupstore_collect_raw(c.store, c.ref, c.n, c.out, nullptr); break;
        case TakeFirst: rc = dupstore_take_first(c.store, c.ref, c.n, c.out); break;
        case Add: rc = dupstore_add(c.store, c.ref, c.n, c.out); break;
        case RemoveMany: {
            int32_t removed = -1;
            rc = dupstore_remove_many(c.store, c.ref, c.n, removeIds, c.m, &removed, c.out);
            EXPECT_EQ(removed, 0);
            break;
        }
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(last_error(), 22001);
    }
    uint8_t empty[8] = {};
    EXPECT_EQ(dupstore_collect_raw(store_, empty, 0, nullptr, nullptr), 0) << last_error();
    const std::vector<uint64_t> expected{1, 2, 3};
    EXPECT_EQ(listIds(ref, 3), expected);
}

// A rewrite takes 1 to 64 old ids and needs them: any other count, or no
// olds, is refused and leaves the list as it was.
TEST_F(DupStoreTest, RewriteRefusesCountsOutsideOneToSixtyFour)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t ref[8] = {};
    ASSERT_NO_FATAL_FAILURE(addIds(ref, 3));
    uint8_t present[4];
    wr32(present, 2);
    uint8_t replacement[4];
    wr32(replacement, 9);
    uint8_t absent[4];
    wr32(absent, 7);
    std::vector<const void*> olds(65, absent);
    olds[0] = present;
    const std::vector<const void*> news(65, replacement);
    struct Case
    {
        const char* name;
        const void* const* olds;
        int count;
    };
    const Case cases[] = {
        {"no ids", olds.data(), 0},
        {"a negative count", olds.data(), -1},
        {"one id past the limit", olds.data(), 65},
        {"no olds", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_error();
        EXPECT_EQ(dupstore_rewrite(store_, ref, 3, c.olds, news.data(), c.count), -1);
        EXPECT_EQ(last_error(), 22001);
        EXPECT_EQ(listIds(ref, 3), (std::vector<uint64_t>{1, 2, 3}));
    }
}

TEST_F(DupStoreTest, DescribesStoreAndList)
{
    makeStore(DUPSTORE_TREE, 4, 0, 16);
    uint8_t ref[8] = {};
    for (int i = 0; i < 3; ++i) {
        uint8_t id[4];
        wr32(id, 10 * (i + 1));
        ASSERT_EQ(dupstore_add(store_, ref, i, id), 0);
    }
    // The four 12-byte entries of the segment stack after the segment
    // header (count, block, two 16-bit fields) are listed as read at open.
    patchBlock(ODB, address_, [](uint8_t* b) {
        for (int i = 0; i < 4; ++i) {
            uint8_t* e = b + 96 + 12 * i;
            wr32(e, 100 + i);
            wr32(e + 4, 200 + i);
            e[8] = static_cast<uint8_t>(30 + i);
            e[9] = 0;
            e[10] = static_cast<uint8_t>(40 + i);
            e[11] = 1;
        }
    });
    reopen();
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    dupstore_describe(store_, out);
    EXPECT_EQ(dupstore_describe_list(store_, ref, 3, out), 0);
    uint8_t empty[8] = {};
    EXPECT_EQ(dupstore_describe_list(store_, empty, 0, out), -1);
    std::fclose(out);
    const std::string s(text, size);
    std::free(text);
    EXPECT_NE(s.find(" per chunk item count       : 16\n"), std::string::npos) << s;
    EXPECT_NE(s.find("  segment byte size             : 65\n"), std::string::npos);
    EXPECT_NE(s.find("  segment max count             : 62\n"), std::string::npos);
    EXPECT_NE(s.find("001 rno:[10]\n002 rno:[20]\n003 rno:[30]\n"), std::string::npos);
    EXPECT_NE(s.find(" *** CRL DEBUG LIST: counter 0 ***\n"), std::string::npos);
    EXPECT_NE(s.find("[0] count:100  sb:200 sp:30 sc:296\n[1] count:101  sb:201 sp:31 sc:297\n"
                     "[2] count:102  sb:202 sp:32 sc:298\n[3] count:103  sb:203 sp:33 sc:299\n"),
              std::string::npos)
        << s;
}
} // namespace
