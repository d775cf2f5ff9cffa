// The process-wide locks: re-entrant for the holding thread, exclusive
// between threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "locks.h"

using namespace qdx;

namespace
{
class LocksTest : public ::testing::Test
{
protected:
    void SetUp() override { created_ = locks_create() == 1; }
    void TearDown() override
    {
        if (created_) locks_destroy();
    }
    bool created_ = false;
};

// Several threads change a plain counter under the block-store lock, each
// change nested two and three takes deep: a lost update shows a take that
// let two threads in, a hang one that let none back in.
TEST_F(LocksTest, NestedTakesExcludeOtherThreads)
{
    ASSERT_TRUE(locks_exist());
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&counter, t] {
            for (int i = 0; i < kRounds; ++i)
            {
                LockGuard outer(LockId::BlockStore);
                {
                    LockGuard inner(LockId::BlockStore);
                    const long seen = counter;
                    if ((i + t) % 2 == 0)
                    {
                        LockGuard innermost(LockId::BlockStore);
                        std::this_thread::yield();
                    }
                    counter = seen + 1;
                }
                ++counter;  // still held after the inner guards are gone
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 2L * kThreads * kRounds);
}

// Without locks (before the first registration or after termination) a
// take does nothing and says so.
TEST_F(LocksTest, TakesWithoutLocksDoNothing)
{
    locks_destroy();
    created_ = false;
    EXPECT_FALSE(locks_exist());
    EXPECT_FALSE(lock_take(LockId::BlockStore));
    lock_release(LockId::BlockStore);
    {
        LockGuard guard(LockId::BlockStore);
    }
    EXPECT_EQ(locks_create(), 1);
    EXPECT_TRUE(lock_take(LockId::BlockStore));
    EXPECT_TRUE(lock_take(LockId::BlockStore));
    lock_release(LockId::BlockStore);
    lock_release(LockId::BlockStore);
    created_ = true;
}
} // namespace
