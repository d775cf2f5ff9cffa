// Shared fixture for the QDX tests that work on a file set and its block
// caches directly (the qdx_core programs): the process-wide locks and the
// "fio" driver once per suite, a file set in a fresh temporary folder, and
// closing and reopening both so that blocks come back from the files; and,
// for tests of a block that cannot be had, a driver whose create fails once,
// files with one block kind limited, and the run of a tree insert whose
// split fails at a chosen new block.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "kelta.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxTestSupport.h"

namespace qdxtest
{
// The process-wide locks and the "fio" driver, set up once per suite.
template <class Base = ::testing::Test>
class FioDriverTest : public Base
{
protected:
    static void SetUpTestSuite()
    {
        qdx::locks_create();
        const FileDriverEntry e = makeFioDriver();
        ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    }
};

template <class Base = ::testing::Test>
class CoreFilesTest : public FioDriverTest<Base>
{
protected:

    // Creates the file set and its caches in a fresh folder named after
    // `prefix`, with the tuning values the fixture set before. Files and a
    // folder made before in the same test are closed and removed first:
    // nothing names them any more once dir_ names the new folder.
    void createFiles(const char* prefix)
    {
        closeFiles();
        if (!dir_.empty()) removeFolder(dir_);
        dir_ = freshPath(::testing::TempDir(), prefix).string();
        driver_ = qdx::driver_find("fio");
        ASSERT_GE(driver_, 0);
        fs_ = qdx::fileset_create(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << qdx::last_error();
        cs_ = qdx::cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << qdx::last_error();
    }

    // Closes the caches (writing what they hold) and the files, and opens
    // both again: everything read afterwards comes from the files.
    void reopenFiles()
    {
        ASSERT_EQ(qdx::cacheset_close(cs_), 0) << qdx::last_error();
        cs_ = nullptr;
        qdx::fileset_close(fs_);
        fs_ = qdx::fileset_open(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << qdx::last_error();
        cs_ = qdx::cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << qdx::last_error();
    }

    // Closes and removes any files before, and creates new ones in a folder
    // named after `prefix`: 4096-byte blocks, 8 MB data files, every kind's
    // cache `cacheBlocks` buffers but `kind`'s (when >= 0) `kindBlocks`.
    // The files are closed under the tuning values they were opened with.
    void restartFiles(const char* prefix, int cacheBlocks, int kind = -1, int kindBlocks = 0)
    {
        closeFiles();
        qdx::reset_tuning_table();
        qdx::set_tuning_value(qdx::KVT_BLK_SIZE, 4096);
        qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, 8);
        for (int k = 0; k < qdx::BLOCK_KIND_COUNT; ++k) qdx::set_tuning_value(qdx::cache_size_key(k), cacheBlocks);
        if (kind >= 0) qdx::set_tuning_value(qdx::cache_size_key(kind), kindBlocks);
        ASSERT_NO_FATAL_FAILURE(createFiles(prefix));
    }

    // Changes bytes of a block through the cache: pinned for `owner`, handed
    // to fn, written back.
    void patchCachedBlock(int kind, int32_t block, int32_t owner, const std::function<void(uint8_t*)>& fn)
    {
        auto* b = static_cast<uint8_t*>(qdx::cache_fetch(cs_, kind, block, owner));
        ASSERT_NE(b, nullptr) << qdx::last_error();
        fn(b);
        ASSERT_EQ(qdx::cache_release(cs_, b, qdx::CACHE_WRITE), 0) << qdx::last_error();
    }

    // Closes the caches and the files, if open, leaving the folder.
    void closeFiles()
    {
        if (cs_ != nullptr) qdx::cacheset_close(cs_);
        if (fs_ != nullptr) qdx::fileset_close(fs_);
        cs_ = nullptr;
        fs_ = nullptr;
    }

    void TearDown() override
    {
        closeFiles();
        if (!dir_.empty()) removeFolder(dir_);
    }

    std::string dir_;
    int driver_ = -1;
    qdx::FileSet* fs_ = nullptr;
    qdx::CacheSet* cs_ = nullptr;
};

// Files over the "fio" driver of makeFaultyFioDriver, for sweeps of device
// errors: reads and writes work until the test arms driverFaults(), which
// each test starts and ends unarmed.
template <class Base = ::testing::Test>
class FaultyFilesTest : public CoreFilesTest<Base>
{
protected:
    static void SetUpTestSuite()
    {
        qdx::locks_create();
        const FileDriverEntry e = makeFaultyFioDriver();
        ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    }

    void SetUp() override { driverFaults() = DriverFaults{}; }

    void TearDown() override
    {
        driverFaults() = DriverFaults{};
        CoreFilesTest<Base>::TearDown();
    }
};

// The "fio" driver's create, failing once while `failNextCreate` is set (as
// when a data file cannot be made).
inline bool failNextCreate = false;
inline int faultyCreate(const char* path, int mode)
{
    if (failNextCreate)
    {
        failNextCreate = false;
        return -1;
    }
    return f_create(path, mode);
}

// Files for tests of a block that cannot be had: the "fio" driver with the
// create above, and files started over in a fresh folder with one block kind
// limited and blocks of it taken ahead of the test's own.
template <class Base = ::testing::Test>
class LimitedFilesTest : public CoreFilesTest<Base>
{
protected:
    static void SetUpTestSuite()
    {
        qdx::locks_create();
        FileDriverEntry e = makeFioDriver();
        e.create = faultyCreate;
        ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
    }

    void TearDown() override
    {
        CoreFilesTest<Base>::TearDown();
        failNextCreate = false;
    }

    // Closes and removes any files before, and creates new ones in a folder
    // named after `prefix`: 4096-byte blocks, 8 MB data files, every kind's
    // cache 8 blocks and limit 8 MB, but `kind` has `cacheBlocks` buffers
    // and, when `limitMb` > 0, that limit (enforced only if `limits`). Then
    // `padding` blocks of `kind` are taken, which moves every later block of
    // the kind up by as many.
    void startFiles(const char* prefix, int kind, int cacheBlocks, int limitMb, bool limits, int padding)
    {
        this->closeFiles();
        if (!this->dir_.empty()) removeFolder(this->dir_);
        qdx::reset_tuning_table();
        qdx::set_tuning_value(qdx::KVT_BLK_SIZE, 4096);
        qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, 8);
        for (int k = 0; k < qdx::BLOCK_KIND_COUNT; ++k)
        {
            qdx::set_tuning_value(qdx::cache_size_key(k), 8);
            qdx::set_tuning_value(qdx::limit_size_key(k), 8);
        }
        qdx::set_tuning_value(qdx::cache_size_key(kind), cacheBlocks);
        qdx::set_tuning_value(qdx::KVT_LIMIT_MODE, limits && limitMb > 0 ? 1 : 0);
        if (limitMb > 0) qdx::set_tuning_value(qdx::limit_size_key(kind), limitMb);
        kind_ = kind;
        ASSERT_NO_FATAL_FAILURE(this->createFiles(prefix));
        for (int i = 0; i < padding; ++i)
        {
            int32_t b = 0;
            void* d = qdx::cache_allocate(this->cs_, kind, 0, &b);
            ASSERT_NE(d, nullptr) << qdx::last_error();
            ASSERT_EQ(qdx::cache_release(this->cs_, d, qdx::CACHE_WRITE), 0);
        }
    }

    // The limited kind's allocation record as the files hold it after a flush.
    qdx::AllocRecord alloc()
    {
        qdx::AllocRecord r{};
        EXPECT_EQ(qdx::cache_flush(this->cs_, kind_, 0, false), 0) << qdx::last_error();
        EXPECT_EQ(qdx::fileset_read_alloc(this->fs_, kind_, &r), 0) << qdx::last_error();
        return r;
    }

    int kind_ = qdx::SDB;
};

// An insert into a tree whose split climbs, where one new block it needs
// cannot be had: the kind's size limit is reached or the driver fails to
// create the data file the block lies in. `Case` names the failure with
// `limitMb` (> 0: the kind's blocks are limited to this; 0: the driver's
// create fails), `failingAllocation` (the new block of the insert that cannot
// be had, from 1), `minDepth` (the tree has at least these levels before that
// insert) and `rootSplits` (the insert's split reaches the root, which takes
// two new blocks). The fixture gives the tree's own operations.
template <class Case>
class SplitFailureTest : public LimitedFilesTest<::testing::TestWithParam<Case>>
{
protected:
    // New files and tree; `padding` blocks of the tree's kind are taken before
    // the tree's own, and the kind's limit is enforced only if `limits`.
    virtual void start(const Case& c, int padding, bool limits) = 0;
    virtual int depth(const Case& c) = 0;
    virtual int insert(const Case& c, int i) = 0;
    virtual int erase(const Case& c, int i) = 0;
    // Every key of `present` is found with its value, no key of `absent` is,
    // and a walk over the tree meets exactly `present` in order.
    virtual void expectKeys(const Case& c, const std::vector<int>& present, const std::vector<int>& absent) = 0;

    // Builds the case's tree, makes the chosen insert (`target`) fail and
    // checks that it changed nothing, then deletes every third key accepted
    // before it and checks the rest. `kept` and `gone` are then the keys the
    // tree should and should not hold.
    void failInsertThenDelete(const Case& c, int maxInserts, int& target, std::vector<int>& kept,
                              std::vector<int>& gone)
    {
        // A first run finds the insert that needs at least failingAllocation
        // new blocks in a tree of minDepth levels, splitting the root or not
        // as the case asks, and the blocks in use before it (with no size
        // limit, which changes no layout).
        ASSERT_NO_FATAL_FAILURE(start(c, 0, false));
        target = -1;
        int32_t usedBefore = 0;
        for (int i = 0; i < maxInserts && target < 0; ++i)
        {
            const int levels = depth(c);
            const int32_t before = this->alloc().lastBlock;
            ASSERT_EQ(insert(c, i), 0) << i << ": " << qdx::last_error();
            if (levels >= c.minDepth && this->alloc().lastBlock - before >= c.failingAllocation
                && (depth(c) > levels) == c.rootSplits)
            {
                target = i;
                usedBefore = before;
            }
        }
        ASSERT_GE(target, 0) << "no insert needs that many blocks";

        // The second run places the tree so that exactly the chosen block of
        // that insert is the first one past the limit or in a data file not
        // made yet.
        const int32_t boundary =
            c.limitMb > 0 ? c.limitMb * 1048576 / 4096 - 1 : qdx::fileset_blocks_per_file(this->fs_);
        const int padding = boundary + 1 - c.failingAllocation - usedBefore;
        ASSERT_GE(padding, 0);
        ASSERT_NO_FATAL_FAILURE(start(c, padding, true));
        if (c.limitMb > 0)
        {
            ASSERT_EQ(qdx::fileset_limit(this->fs_, this->kind_), boundary);
        }
        std::vector<int> accepted;
        for (int i = 0; i < target; ++i)
        {
            ASSERT_EQ(insert(c, i), 0) << i << ": " << qdx::last_error();
            accepted.push_back(i);
        }
        const qdx::AllocRecord before = this->alloc();
        ASSERT_EQ(before.lastBlock, padding + usedBefore);
        ASSERT_EQ(before.freeCount, 0);

        failNextCreate = c.limitMb == 0;
        qdx::set_error(0);
        EXPECT_EQ(insert(c, target), -1);
        EXPECT_EQ(qdx::last_error(), c.limitMb > 0 ? 180013 : 2);
        failNextCreate = false;
        ASSERT_NO_FATAL_FAILURE(expectKeys(c, accepted, {target}));
        const qdx::AllocRecord after = this->alloc();
        EXPECT_EQ(after.lastBlock - after.freeCount, before.lastBlock) << "blocks in use changed";

        // Deletes still go through.
        kept.clear();
        gone.assign(1, target);
        for (const int i : accepted)
        {
            if (i % 3 == 0)
            {
                EXPECT_EQ(erase(c, i), 0) << i << ": " << qdx::last_error();
                gone.push_back(i);
            }
            else
                kept.push_back(i);
        }
    }
};
} // namespace qdxtest
