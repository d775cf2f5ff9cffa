// Row-id-chain lists built by ascending appends (each block one dense id
// range) and then changed everywhere: ids leave and come back in every
// block, land between the ranges of blocks or below them all, blocks empty
// and fill again. A reopened store summarizes each chain from a sample of
// the ids of its blocks; removes, batched removes and presence checks must
// still find every id and report every absent one, against a model.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "driver.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxChainIds.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
constexpr int32_t kIndex = 9;

using Shape = qdxtest::IdShape;
using qdxtest::decodeId;
using qdxtest::encodeId;

class ChainLookup : public qdxtest::CoreFilesTest<::testing::TestWithParam<Shape>>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) {
            set_tuning_value(cache_size_key(k), 8);
            set_tuning_value(hash_size_key(k), 16);
        }
        createFiles("qdx_chain_lookup_");
        if (cs_ == nullptr) return;
        const Shape s = GetParam();
        address_ = dupstore_create(cs_, DUPSTORE_CHAIN, s.width, s.secondary, kIndex, 8);
        ASSERT_GT(address_, 0) << last_error();
        store_ = dupstore_open(cs_, DUPSTORE_CHAIN, s.width, s.secondary, kIndex, address_, 8);
        ASSERT_NE(store_, nullptr) << last_error();
    }

    void TearDown() override
    {
        dupstore_close(store_);
        store_ = nullptr;
        CoreFilesTest::TearDown();
    }

    void reopen()
    {
        const Shape s = GetParam();
        dupstore_close(store_);
        store_ = nullptr;
        reopenFiles();
        if (cs_ == nullptr) return;
        store_ = dupstore_open(cs_, DUPSTORE_CHAIN, s.width, s.secondary, kIndex, address_, 8);
        ASSERT_NE(store_, nullptr) << last_error();
    }

    std::multiset<uint64_t> contents(const uint8_t* ref, int32_t n)
    {
        const Shape s = GetParam();
        std::vector<uint8_t> raw(static_cast<size_t>(n) * s.width + 1);
        EXPECT_EQ(dupstore_collect_raw(store_, ref, n, raw.data(), nullptr), n) << last_error();
        std::multiset<uint64_t> got;
        for (int32_t i = 0; i < n; ++i) got.insert(decodeId(s, raw.data() + static_cast<size_t>(i) * s.width));
        return got;
    }

    DupStore* store_ = nullptr;
    int32_t address_ = 0;
};

TEST_P(ChainLookup, AscendingChainsMatchModelUnderChanges)
{
    const Shape s = GetParam();
    const int perBlock = (cache_block_size(cs_) - 20) / s.width;
    struct Key
    {
        uint8_t ref[8] = {};
        std::set<uint64_t> ids;
    };
    std::vector<Key> keys(3);
    std::mt19937 rng(17u + static_cast<unsigned>(s.width));
    // Ascending appends with gaps between ids (ids between them are absent):
    // several blocks per list, each with its own range.
    constexpr uint64_t kStep = 7;
    for (size_t k = 0; k < keys.size(); ++k) {
        Key& key = keys[k];
        const int total = perBlock * static_cast<int>(3 + 2 * k) + 5;
        for (int i = 0; i < total; ++i) {
            const uint64_t v = 1000 + static_cast<uint64_t>(i) * kStep;
            ASSERT_EQ(dupstore_add(store_, key.ref, static_cast<int32_t>(key.ids.size()), encodeId(s, v).data()), 0)
                << last_error();
            key.ids.insert(v);
        }
        ASSERT_TRUE(ovref_is_large(ovref_read(key.ref)));
    }
    reopen();
    auto pickPresent = [&](Key& key) { return *std::next(key.ids.begin(), static_cast<long>(rng() % key.ids.size())); };
    auto check = [&](Key& key) {
        const auto n = static_cast<int32_t>(key.ids.size());
        ASSERT_EQ(contents(key.ref, n), std::multiset<uint64_t>(key.ids.begin(), key.ids.end()));
    };
    for (int phase = 0; phase < 4; ++phase) {
        // Phases 0 and 1 keep every id on the grid of the appends; later ones
        // also add ids between the ranges of blocks.
        const bool offGrid = phase >= 2;
        for (int step = 0; step < 3000; ++step) {
            Key& key = keys[rng() % keys.size()];
            const auto n = static_cast<int32_t>(key.ids.size());
            const uint64_t top = key.ids.empty() ? 1000 : *key.ids.rbegin();
            const int op = static_cast<int>(rng() % 100);
            if (op < 30 && n > 0) {
                const uint64_t v = pickPresent(key);
                ASSERT_EQ(dupstore_remove(store_, key.ref, n, encodeId(s, v).data()), 0) << v << " " << last_error();
                key.ids.erase(v);
            } else if (op < 45) {
                // Absent ids: between ids, below all, above all.
                const uint64_t choices[] = {1000 + (rng() % (top - 999 + 1)) / kStep * kStep + 3, 1 + rng() % 900,
                                            top + 1 + rng() % 50};
                const uint64_t v = choices[rng() % 3];
                if (key.ids.count(v) != 0 || n == 0) continue;
                ASSERT_EQ(dupstore_remove(store_, key.ref, n, encodeId(s, v).data()), -1);
                ASSERT_EQ(last_error(), 150012);
                const auto id = encodeId(s, v);
                const void* olds[1] = {id.data()};
                ASSERT_EQ(dupstore_rewrite(store_, key.ref, n, olds, nullptr, 1), 0);
            } else if (op < 60 && n > 0) {
                // Presence of a few present ids at once.
                std::vector<std::vector<uint8_t>> ids;
                for (int j = 0; j < 3; ++j) ids.push_back(encodeId(s, pickPresent(key)));
                const void* olds[3] = {ids[0].data(), ids[1].data(), ids[2].data()};
                ASSERT_EQ(dupstore_rewrite(store_, key.ref, n, olds, nullptr, 3), 1) << last_error();
            } else if (op < 75) {
                // Back on the grid (often into a block that lost ids), or off it.
                uint64_t v = 1000 + (rng() % ((top - 1000) / kStep + 2)) * kStep;
                if (offGrid && rng() % 2 == 0) v += 1 + rng() % (kStep - 1);
                const int rc = dupstore_add(store_, key.ref, n, encodeId(s, v).data());
                ASSERT_EQ(rc, key.ids.count(v) != 0 ? 1 : 0) << v << " " << last_error();
                key.ids.insert(v);
            } else if (op < 85) {
                const uint64_t v = top + kStep;
                ASSERT_EQ(dupstore_add(store_, key.ref, n, encodeId(s, v).data()), 0) << last_error();
                key.ids.insert(v);
            } else if (n > 8) {
                // A batch: present ids (one of them twice) and an absent one.
                std::vector<uint64_t> vs;
                for (int j = 0; j < 5; ++j) vs.push_back(pickPresent(key));
                vs.push_back(vs[0]);
                vs.push_back(top + 3);
                std::vector<std::vector<uint8_t>> enc;
                for (uint64_t v : vs) enc.push_back(encodeId(s, v));
                std::vector<const void*> ptrs;
                for (auto& e : enc) ptrs.push_back(e.data());
                std::vector<uint8_t> gone(vs.size());
                int32_t removed = 0;
                ASSERT_EQ(dupstore_remove_many(store_, key.ref, n, ptrs.data(), static_cast<int>(ptrs.size()), &removed,
                                               gone.data()),
                          0)
                    << last_error();
                const std::set<uint64_t> distinct(vs.begin(), vs.end() - 1);
                ASSERT_EQ(removed, static_cast<int32_t>(distinct.size()));
                ASSERT_EQ(gone.back(), 0);
                for (uint64_t v : distinct) key.ids.erase(v);
            }
            if (step % 500 == 0) check(key);
        }
        for (Key& key : keys) check(key);
        reopen();
        for (Key& key : keys) check(key);
    }
    // Lists thinned to two ids (most blocks empty), then ids below all of
    // them and back on the grid go in again.
    for (Key& key : keys) {
        while (key.ids.size() > 2) {
            const uint64_t v = pickPresent(key);
            ASSERT_EQ(dupstore_remove(store_, key.ref, static_cast<int32_t>(key.ids.size()), encodeId(s, v).data()), 0)
                << last_error();
            key.ids.erase(v);
        }
        for (uint64_t v = 50; v < 50 + 300 * kStep; v += kStep) {
            const int expected = key.ids.count(v) != 0 ? 1 : 0;
            ASSERT_EQ(dupstore_add(store_, key.ref, static_cast<int32_t>(key.ids.size()), encodeId(s, v).data()),
                      expected)
                << last_error();
            key.ids.insert(v);
        }
        check(key);
        // Blocks that hold ids far apart, summarized anew.
        reopen();
        for (uint64_t v = 50; v < 50 + 300 * kStep; v += 2 * kStep) {
            ASSERT_EQ(dupstore_remove(store_, key.ref, static_cast<int32_t>(key.ids.size()), encodeId(s, v).data()), 0)
                << last_error();
            key.ids.erase(v);
        }
        check(key);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ChainLookup,
                         ::testing::Values(Shape{4, 0}, Shape{6, 2}, Shape{8, 0}, Shape{8, 4}, Shape{3, 0},
                                           Shape{12, 4}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return "W" + std::to_string(info.param.width) + "S"
                                    + std::to_string(info.param.secondary);
                         });
// Blocks whose ids are spread very unevenly over their ranges: a dense run,
// then ids ever farther apart, plus a few ids added far below or above the
// others. A look-up that guesses an id's place from where its value lies in
// a block's range is then far off for most ids; presence checks, removals
// and adds must still find every id and miss every absent one. (Widths whose
// ids can hold the spread values.)
class SkewedChain : public ChainLookup
{
protected:
    // Every id of the model is found, the list holds exactly the model, and
    // the values next to each id that the model lacks are reported absent.
    void checkAgainst(const std::set<uint64_t>& model)
    {
        const Shape s = GetParam();
        const auto n = static_cast<int32_t>(model.size());
        std::vector<uint8_t> raw(static_cast<size_t>(n) * s.width + 1);
        ASSERT_EQ(dupstore_collect_raw(store_, ref_, n, raw.data(), nullptr), n) << last_error();
        std::multiset<uint64_t> got;
        for (int32_t i = 0; i < n; ++i) got.insert(decodeId(s, raw.data() + static_cast<size_t>(i) * s.width));
        ASSERT_EQ(got, std::multiset<uint64_t>(model.begin(), model.end()));
        for (uint64_t v : model) {
            const auto id = encodeId(s, v);
            const void* olds[1] = {id.data()};
            ASSERT_EQ(dupstore_rewrite(store_, ref_, n, olds, nullptr, 1), 1) << v << " " << last_error();
            for (uint64_t near : {v - 1, v + 1}) {
                if (model.count(near) != 0) continue;
                const auto other = encodeId(s, near);
                const void* absent[1] = {other.data()};
                ASSERT_EQ(dupstore_rewrite(store_, ref_, n, absent, nullptr, 1), 0) << near;
            }
        }
    }

    uint8_t ref_[8] = {};
};

TEST_P(SkewedChain, UnevenBlocksMatchModel)
{
    const Shape s = GetParam();
    const int perBlock = (cache_block_size(cs_) - 20) / s.width;
    std::set<uint64_t> model;
    auto add = [&](uint64_t v) {
        const int expected = model.count(v) != 0 ? 1 : 0;
        ASSERT_EQ(dupstore_add(store_, ref_, static_cast<int32_t>(model.size()), encodeId(s, v).data()), expected)
            << v << " " << last_error();
        model.insert(v);
    };
    // Per block's worth of ids: a dense run of even values, then values
    // farther and farther apart.
    uint64_t v = 1u << 20;
    const int total = perBlock * 5 / 2;
    for (int i = 0; i < total; ++i) {
        const int inBlock = i % perBlock;
        v += inBlock < perBlock / 2 ? 2 : 2 + 2 * static_cast<uint64_t>(inBlock - perBlock / 2) * 40;
        add(v);
    }
    ASSERT_TRUE(ovref_is_large(ovref_read(ref_)));
    const uint64_t top = v;
    reopen();
    checkAgainst(model);
    // Ids far below and far above every other, and some into the sparse
    // parts: blocks with room take them at their ends or among their ids.
    std::mt19937 rng(5u + static_cast<unsigned>(s.width));
    for (int i = 0; i < 40; ++i) {
        const auto m = static_cast<int32_t>(model.size());
        auto nth = [&](int32_t k) { return *std::next(model.begin(), k); };
        const uint64_t below = 1 + 2 * static_cast<uint64_t>(rng() % 1000);
        add(below);
        // Into the sparse half of some block: between two ids far apart.
        const int32_t at = static_cast<int32_t>(rng() % static_cast<uint32_t>(m - 1));
        const uint64_t a = nth(at);
        const uint64_t b = nth(at + 1);
        if (b - a > 2) add(a + 1 + 2 * (rng() % ((b - a) / 2)));
    }
    // Room in the blocks (removals from the dense and the sparse parts)
    // lets later adds land among the old ids.
    std::vector<uint64_t> all(model.begin(), model.end());
    for (size_t i = 0; i < all.size(); i += 3) {
        ASSERT_EQ(dupstore_remove(store_, ref_, static_cast<int32_t>(model.size()), encodeId(s, all[i]).data()), 0)
            << all[i] << " " << last_error();
        model.erase(all[i]);
    }
    for (int i = 0; i < 60; ++i) add(top + 1000 + 2 * static_cast<uint64_t>(rng() % 1000));
    for (size_t i = 0; i < all.size(); i += 9) add(all[i]);
    checkAgainst(model);
    reopen();
    checkAgainst(model);
    // Absent ids are not removed; the batch removal finds the present ones.
    const auto n = static_cast<int32_t>(model.size());
    ASSERT_EQ(dupstore_remove(store_, ref_, n, encodeId(s, top + 1).data()), -1);
    ASSERT_EQ(last_error(), 150012);
    std::vector<uint64_t> batch;
    const std::vector<uint64_t> left(model.begin(), model.end());
    for (size_t i = 0; i < left.size() && batch.size() < 6; i += 97) batch.push_back(left[i]);
    std::vector<std::vector<uint8_t>> enc;
    for (uint64_t x : batch) enc.push_back(encodeId(s, x));
    std::vector<const void*> ptrs;
    for (auto& e : enc) ptrs.push_back(e.data());
    std::vector<uint8_t> gone(batch.size());
    int32_t removed = 0;
    ASSERT_EQ(dupstore_remove_many(store_, ref_, n, ptrs.data(), static_cast<int>(ptrs.size()), &removed, gone.data()),
              0)
        << last_error();
    ASSERT_EQ(removed, static_cast<int32_t>(batch.size()));
    for (uint64_t x : batch) model.erase(x);
    checkAgainst(model);
}

INSTANTIATE_TEST_SUITE_P(Widths, SkewedChain,
                         ::testing::Values(Shape{4, 0}, Shape{6, 2}, Shape{8, 0}, Shape{8, 4}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return "W" + std::to_string(info.param.width) + "S"
                                    + std::to_string(info.param.secondary);
                         });
} // namespace
