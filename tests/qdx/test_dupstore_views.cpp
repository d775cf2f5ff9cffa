// A store handle keeps a summary of every chain list it has used, found by
// the chain's first block. With hundreds of chain lists in use at once (as
// an n-gram index has), summaries are made, found again after many others
// were made, dropped when a list is released and made anew when a new list
// starts at a block a released one had. Every list must still match a model
// through all of that, and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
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
constexpr int32_t kIndex = 12;

using Shape = qdxtest::IdShape;
using qdxtest::decodeId;
using qdxtest::encodeId;

class ManyChains : public qdxtest::CoreFilesTest<::testing::TestWithParam<Shape>>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 64);
        createFiles("qdx_many_chains_");
        if (cs_ == nullptr) return;
        const Shape s = GetParam();
        address_ = dupstore_create(cs_, DUPSTORE_CHAIN, s.width, s.secondary, kIndex, 8);
        ASSERT_GT(address_, 0) << last_error();
        open();
    }

    void TearDown() override
    {
        dupstore_close(store_);
        store_ = nullptr;
        CoreFilesTest::TearDown();
    }

    void open()
    {
        const Shape s = GetParam();
        store_ = dupstore_open(cs_, DUPSTORE_CHAIN, s.width, s.secondary, kIndex, address_, 8);
        ASSERT_NE(store_, nullptr) << last_error();
    }

    DupStore* store_ = nullptr;
    int32_t address_ = 0;
};

TEST_P(ManyChains, ListsMatchModelWhileSummariesComeAndGo)
{
    const Shape s = GetParam();
    const int threshold = (dupstore_slots_per_block(store_) - 1) * dupstore_chunk(store_);
    struct Key
    {
        uint8_t ref[8] = {};
        std::set<uint64_t> ids;
    };
    constexpr int kKeys = 150;
    std::vector<Key> keys(kKeys);
    std::mt19937 rng(23u + static_cast<unsigned>(s.width));
    auto add = [&](Key& k, uint64_t v) {
        const int expected = k.ids.count(v) != 0 ? 1 : 0;
        ASSERT_EQ(dupstore_add(store_, k.ref, static_cast<int32_t>(k.ids.size()), encodeId(s, v).data()), expected)
            << v << " " << last_error();
        k.ids.insert(v);
    };
    auto check = [&](Key& k) {
        const auto n = static_cast<int32_t>(k.ids.size());
        std::vector<uint8_t> raw(static_cast<size_t>(n) * s.width + 1);
        ASSERT_EQ(dupstore_collect_raw(store_, k.ref, n, raw.data(), nullptr), n) << last_error();
        std::vector<uint64_t> got;
        for (int32_t i = 0; i < n; ++i) got.push_back(decodeId(s, raw.data() + static_cast<size_t>(i) * s.width));
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, std::vector<uint64_t>(k.ids.begin(), k.ids.end()));
    };
    // Every list grows past the threshold, all of them in turns, so the
    // handle makes the summaries of many chains one after another.
    const int target = threshold + 40;
    for (int round = 0; round < target; round += 16)
        for (int k = 0; k < kKeys; ++k)
            for (int j = round; j < std::min(round + 16, target); ++j) add(keys[static_cast<size_t>(k)], 10 + 3 * static_cast<uint64_t>(j));
    for (Key& k : keys) ASSERT_TRUE(ovref_is_large(ovref_read(k.ref)));

    for (int phase = 0; phase < 3; ++phase) {
        for (int step = 0; step < 6000; ++step) {
            Key& k = keys[rng() % kKeys];
            const int op = static_cast<int>(rng() % 100);
            const auto n = static_cast<int32_t>(k.ids.size());
            if (op < 35 && n > 0) {
                const uint64_t v = *std::next(k.ids.begin(), static_cast<long>(rng() % k.ids.size()));
                ASSERT_EQ(dupstore_remove(store_, k.ref, n, encodeId(s, v).data()), 0) << v << " " << last_error();
                k.ids.erase(v);
            } else if (op < 75) {
                add(k, 1 + rng() % (4 * static_cast<uint64_t>(target)));
            } else if (op < 95 && n > 0) {
                const uint64_t v = *std::next(k.ids.begin(), static_cast<long>(rng() % k.ids.size()));
                const auto id = encodeId(s, v);
                const void* olds[1] = {id.data()};
                ASSERT_EQ(dupstore_rewrite(store_, k.ref, n, olds, nullptr, 1), 1) << v << " " << last_error();
            } else {
                // The list goes; a new one, often on the blocks just freed,
                // takes its place.
                ASSERT_EQ(dupstore_release(store_, k.ref), 0) << last_error();
                k.ids.clear();
                const uint64_t base = rng() % 1000;
                for (int j = 0; j < threshold + 5; ++j) add(k, base + 2 * static_cast<uint64_t>(j));
                ASSERT_TRUE(ovref_is_large(ovref_read(k.ref)));
            }
        }
        for (Key& k : keys) check(k);
        // A new handle summarizes every chain anew from the blocks.
        dupstore_close(store_);
        store_ = nullptr;
        open();
        for (Key& k : keys) check(k);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, ManyChains, ::testing::Values(Shape{4, 0}, Shape{6, 2}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return "W" + std::to_string(info.param.width) + "S"
                                    + std::to_string(info.param.secondary);
                         });
} // namespace
