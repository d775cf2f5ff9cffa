// Block caches used the way the index operations use them: by a thread that
// holds the block-store lock already, so that fetches and releases of cached
// blocks take their short way. Random traffic over more blocks than buffers
// (with write-back and without) is checked against a plain copy of every
// block, with the refusals of wrong releases, and every block is read back
// from the files after a close.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
class CacheUnderLockTest : public qdxtest::CoreFilesTest<::testing::TestWithParam<int>>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        set_tuning_value(KVT_WRITE_MODE_CACHE, GetParam());
        // More buffers than a cache makes one by one, fewer than the blocks.
        set_tuning_value(KVT_CACHE_SIZE_PDB, 200);
        set_tuning_value(KVT_HASH_SIZE_PDB, 16);
        createFiles("qdx_cache_lock_");
        if (cs_ != nullptr) bs_ = cache_block_size(cs_);
    }

    int bs_ = 0;
};

// A block's contents: a fill byte with the block number in its first bytes.
void fill(unsigned char* d, int size, int32_t block, unsigned char v)
{
    std::memset(d, v, static_cast<size_t>(size));
    std::memcpy(d, &block, sizeof block);
}

bool holds(const unsigned char* d, int size, int32_t block, unsigned char v)
{
    int32_t b = 0;
    std::memcpy(&b, d, sizeof b);
    return b == block && d[sizeof b] == v && d[size - 1] == v;
}

TEST_P(CacheUnderLockTest, RandomTrafficMatchesAPlainCopy)
{
    std::map<int32_t, unsigned char> live;
    std::mt19937 rng(5 + static_cast<unsigned>(GetParam()));
    {
        const LockGuard held(LockId::BlockStore);
        for (int i = 0; i < 500; ++i)
        {
            int32_t b = 0;
            auto* d = static_cast<unsigned char*>(cache_allocate(cs_, PDB, 0, &b));
            ASSERT_NE(d, nullptr) << last_error();
            const auto v = static_cast<unsigned char>(rng());
            fill(d, bs_, b, v);
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
            live[b] = v;
        }
        for (int step = 0; step < 20000; ++step)
        {
            // A hot set that stays cached, and the rest, which keeps evicting.
            const int32_t b = rng() % 3 != 0 ? static_cast<int32_t>(1 + rng() % 100)
                                              : static_cast<int32_t>(1 + rng() % 500);
            auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
            ASSERT_NE(d, nullptr) << "block " << b << ": " << last_error();
            ASSERT_TRUE(holds(d, bs_, b, live[b])) << "block " << b << " step " << step;
            switch (rng() % 6)
            {
            case 0:
            {
                const auto v = static_cast<unsigned char>(rng());
                fill(d, bs_, b, v);
                ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
                live[b] = v;
                break;
            }
            case 1:
            {
                // A second pin: a write is refused until one pin is given back.
                auto* again = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
                ASSERT_EQ(again, d);
                EXPECT_EQ(cache_release(cs_, d, CACHE_WRITE), -1);
                EXPECT_EQ(last_error(), 20105);
                ASSERT_EQ(cache_release(cs_, again, CACHE_UNPIN), 0);
                ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
                EXPECT_EQ(cache_release(cs_, d, CACHE_UNPIN), -1) << "unpinned twice";
                EXPECT_EQ(last_error(), 20106);
                break;
            }
            default: ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0); break;
            }
            if (step % 5000 == 4999)
            {
                ASSERT_EQ(cache_flush_all(cs_, false), 0) << last_error();
            }
        }
        // Beyond the last block and outside the buffers: refused as ever.
        EXPECT_EQ(cache_fetch(cs_, PDB, 501, 0), nullptr);
        EXPECT_EQ(last_error(), 20103);
        alignas(16) unsigned char notABuffer[64] = {};
        EXPECT_EQ(cache_release(cs_, notABuffer + 48, CACHE_UNPIN), -1);
        EXPECT_EQ(last_error(), 20104);
        // So are a missing cache set and a missing buffer.
        set_error(0);
        EXPECT_EQ(cache_fetch(nullptr, PDB, 1, 0), nullptr);
        EXPECT_EQ(last_error(), 20501);
        set_error(0);
        EXPECT_EQ(cache_release(cs_, nullptr, CACHE_UNPIN), -1);
        EXPECT_EQ(last_error(), 20101);
    }
    reopenFiles();
    for (const auto& [b, v] : live)
    {
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
        ASSERT_NE(d, nullptr) << "block " << b << ": " << last_error();
        EXPECT_TRUE(holds(d, bs_, b, v)) << "block " << b;
        ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(WriteModes, CacheUnderLockTest, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param != 0 ? "WriteBack" : "WriteThrough");
                         });
} // namespace
