// Block caches over a driver whose n-th write fails after writing half of its
// bytes, as a device that fails part-way through a write: whatever the cache
// tells its caller, the files must hold what it then keeps on believing they
// hold, once the caches are closed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cache.h"
#include "error.h"
#include "fileset.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
qdxtest::DriverFaults& g_fault = qdxtest::driverFaults();

class CacheWriteFaults : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    // New files with write-back on or off and a cache of three buffers.
    void start(bool writeBack)
    {
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_cache_write_fault_", 3));
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack ? 1 : 0);
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
    }

    int32_t allocate()
    {
        int32_t block = 0;
        void* d = cache_allocate(cs_, IDB, 0, &block);
        EXPECT_NE(d, nullptr) << last_error();
        if (d == nullptr) return 0;
        std::memcpy(d, &block, sizeof block);
        EXPECT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
        return block;
    }

    void release(int32_t block)
    {
        void* d = cache_fetch(cs_, IDB, block, 0);
        ASSERT_NE(d, nullptr) << last_error();
        ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0) << last_error();
    }

    AllocRecord record()
    {
        AllocRecord r{};
        EXPECT_EQ(fileset_read_alloc(fs_, IDB, &r), 0) << last_error();
        return r;
    }
};

// Without write-back an allocation writes the new block and then the
// allocation record; when the record's write fails the allocation is undone.
// The record in the files may then be half new, so it must be written again:
// the one the files hold after a close is the one from before, and the next
// allocations hand out the same blocks as if nothing had failed. The record
// used to be taken for written: a block at the end stayed counted in use
// with nothing naming it, and a block from the free list left the list's
// head on the next block while the count stayed, which the next allocations
// met as damage (20102).
TEST_F(CacheWriteFaults, FailedRecordWriteOfAnAllocationIsWrittenAgain)
{
    struct Case
    {
        const char* what;
        std::vector<int32_t> freed;      // blocks 1..3 taken, these freed in order
        std::vector<int32_t> handedOut;  // the allocations after the failed one
    };
    const Case cases[] = {
        {"a block at the end", {}, {4, 5}},
        {"a block from the free list", {2, 3}, {3, 2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start(false));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(allocate(), i + 1);
        for (int32_t b : c.freed) ASSERT_NO_FATAL_FAILURE(release(b));
        const AllocRecord before = record();
        g_fault = qdxtest::DriverFaults{};
        g_fault.writeFailAt = 2;  // the block went out, the record fails
        g_fault.writesArmed = true;
        int32_t block = 0;
        EXPECT_EQ(cache_allocate(cs_, IDB, 0, &block), nullptr);
        g_fault.writesArmed = false;
        EXPECT_EQ(g_fault.writesFailed, 1);
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        const AllocRecord after = record();
        EXPECT_EQ(after.lastBlock, before.lastBlock);
        EXPECT_EQ(after.firstFree, before.firstFree);
        EXPECT_EQ(after.freeCount, before.freeCount);
        for (int32_t want : c.handedOut) EXPECT_EQ(allocate(), want);
    }
}
} // namespace
