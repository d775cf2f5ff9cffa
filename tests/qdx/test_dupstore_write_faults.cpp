// Row-id lists of the duplicate stores while their block cache holds three
// blocks and one write of the driver fails: with so small a cache, a fetch
// must first write a dirty block out to make room, and when that write fails,
// the fetch (and the call it serves) fails. A script of adds that grow the
// lists' segments, removals that empty lists, releases of the emptied lists
// and adds to them again is run once to count its writes, then once with each
// write in turn failing (that write alone: the cache keeps the block dirty
// and writes it later). Whatever write fails, a call that reports failure
// leaves its list holding what it held, and afterwards, and from the files
// again, every list holds exactly what the calls that succeeded put there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "btree.h"
#include "cache.h"
#include "dupstore.h"
#include "error.h"
#include "fileset.h"
#include "segstore.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
// The driver's writes: counted while armed, and write number writeFailAt
// fails (its first half lands).
qdxtest::DriverFaults& g_fault = qdxtest::driverFaults();

constexpr int32_t kIndex = 7;
constexpr int kLists = 12;

struct StoreCase
{
    const char* what;
    int selector;
    int width;
    int chunk;
    int idsPerList;  // enough for segments of several slots, spread over several blocks
    int atOnce = 0;  // chain blocks a new run takes (0: the tuning table's)
};

const StoreCase kCases[] = {
    // 31 slots of one id to a block: segments of 1, 3 and 9 slots.
    { "row-id-chain store", DUPSTORE_CHAIN, 128, 1, 8 },
    // 31 slots of 16 ids to a block: segments of 1, 3 and 9 slots.
    { "row-id-tree store", DUPSTORE_TREE, 8, 16, 60 },
};

// A chain store whose new runs take one block each.
const StoreCase kOneBlockRuns{ "row-id chain, runs of one block", DUPSTORE_CHAIN, 128, 1, 0, 1 };

std::vector<uint8_t> idOf(int width, uint32_t v)
{
    std::vector<uint8_t> id(static_cast<size_t>(width), 0);
    for (int i = 0; i < 4; ++i) id[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    return id;
}

// Slots of the data blocks of the segment store of the duplicate store at
// address in use and on free runs, by the segment store's header and the
// runs its free table names.
void segmentSlotsOf(CacheSet* cs, int selector, int32_t address, int64_t& total, int64_t& free)
{
    // A chain store names its segment store in its own header.
    int32_t header = address;
    if (selector == DUPSTORE_CHAIN) {
        auto* h = static_cast<uint8_t*>(cache_fetch(cs, ODB, address, kIndex));
        ASSERT_NE(h, nullptr) << last_error();
        header = seg_rd32(h + 12);
        cache_release(cs, h, CACHE_UNPIN);
    }
    SegStore seg;
    ASSERT_EQ(segstore_open(&seg, cs, kIndex, ODB, header), 0) << last_error();
    total = static_cast<int64_t>(seg.dataCount) * seg.slotsPerBlock;
    free = 0;
    for (const OverflowRef& head : seg.freeTable) {
        int guard = 0;
        for (OverflowRef r = head; r.block != 0;) {
            ASSERT_LT(++guard, 1000000) << "a free run list goes round";
            free += r.len;
            auto* d = static_cast<uint8_t*>(cache_fetch(cs, ODB, r.block, kIndex));
            ASSERT_NE(d, nullptr) << last_error();
            r = ovref_read(d + SEG_BLOCK_HEADER + static_cast<size_t>(r.pos - 1) * seg.slotSize + 1);
            cache_release(cs, d, CACHE_UNPIN);
        }
    }
}

// The blocks of the chain store at address as its header and blocks name
// them: those on the list of all chain blocks and those on the free list.
void chainBlocksOf(CacheSet* cs, int32_t address, std::vector<int32_t>& all, std::vector<int32_t>& free)
{
    all.clear();
    free.clear();
    auto* h = static_cast<uint8_t*>(cache_fetch(cs, ODB, address, kIndex));
    ASSERT_NE(h, nullptr) << last_error();
    const int32_t heads[2] = {seg_rd32(h + 4), seg_rd32(h + 8)};
    cache_release(cs, h, CACHE_UNPIN);
    std::vector<int32_t>* lists[2] = {&all, &free};
    for (int l = 0; l < 2; ++l) {
        for (int32_t b = heads[l]; b != 0;) {
            ASSERT_LT(lists[l]->size(), 100000u) << "a list of chain blocks goes round";
            lists[l]->push_back(b);
            auto* d = static_cast<uint8_t*>(cache_fetch(cs, BDB, b, kIndex));
            ASSERT_NE(d, nullptr) << last_error();
            b = seg_rd32(d + 4 * l);
            cache_release(cs, d, CACHE_UNPIN);
        }
    }
}

// Every block of the chain store at address is on its free list, once: none
// is left taken.
void expectEveryChainBlockFreeIn(CacheSet* cs, int32_t address)
{
    std::vector<int32_t> all;
    std::vector<int32_t> free;
    ASSERT_NO_FATAL_FAILURE(chainBlocksOf(cs, address, all, free));
    std::sort(all.begin(), all.end());
    std::sort(free.begin(), free.end());
    EXPECT_EQ(std::adjacent_find(free.begin(), free.end()), free.end()) << "a block is free twice";
    EXPECT_EQ(free, all) << "chain blocks left taken";
}

class DupStoreWriteFaults : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    void TearDown() override
    {
        // Closing reads and writes with the driver working.
        g_fault = qdxtest::DriverFaults{};
        dupstore_close(store_);
        store_ = nullptr;
        FaultyFilesTest::TearDown();
    }

    // New files and a new store with every list empty.
    void start(const StoreCase& c)
    {
        dupstore_close(store_);
        store_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_dupstore_wfault_", 3));
        if (c.atOnce > 0) set_tuning_value(KVT_ORL_CBLK_CNT, c.atOnce);
        case_ = c;
        address_ = dupstore_create(cs_, c.selector, c.width, 0, kIndex, c.chunk);
        ASSERT_GT(address_, 0) << last_error();
        ASSERT_NO_FATAL_FAILURE(openStore());
        std::memset(refs_, 0, sizeof refs_);
        for (auto& m : model_) m.clear();
        failedCalls_ = 0;
        releaseFailed_ = false;
    }

    void openStore()
    {
        store_ = dupstore_open(cs_, case_.selector, case_.width, 0, kIndex, address_, case_.chunk);
        ASSERT_NE(store_, nullptr) << last_error();
    }

    int32_t count(int k) const { return static_cast<int32_t>(model_[k].size()); }

    // The data blocks of the segment store as its header block holds them.
    int32_t dataBlocks()
    {
        SegStore seg;
        EXPECT_EQ(segstore_open(&seg, cs_, kIndex, ODB, address_), 0) << last_error();
        return seg.dataCount;
    }

    // Three dirty blocks of another owner fill the cache of the given kind:
    // every fetch that follows writes one out first.
    void fillCache(BlockKind kind = ODB)
    {
        for (int i = 0; i < 3; ++i) {
            int32_t block = 0;
            void* d = cache_allocate(cs_, kind, kIndex + 2, &block);
            ASSERT_NE(d, nullptr) << last_error();
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
        }
    }

    // List k holds exactly the ids of its model, in order.
    void expectList(int k, const std::string& when)
    {
        SCOPED_TRACE(when + ", list " + std::to_string(k));
        const int32_t n = count(k);
        ASSERT_EQ(dupstore_count(store_, refs_[k], n), n) << last_error();
        std::vector<uint8_t> raw(static_cast<size_t>(n + 1) * case_.width);
        ASSERT_EQ(dupstore_collect_raw(store_, refs_[k], n, raw.data(), nullptr), n) << last_error();
        std::vector<uint8_t> want;
        for (const uint32_t v : model_[k]) {
            const auto id = idOf(case_.width, v);
            want.insert(want.end(), id.begin(), id.end());
        }
        raw.resize(want.size());
        if (case_.selector == DUPSTORE_CHAIN && ovref_is_large(ovref_read(refs_[k]))) {
            // A chain keeps its ids in order within each block only.
            std::vector<std::vector<uint8_t>> got;
            for (size_t at = 0; at < raw.size(); at += static_cast<size_t>(case_.width))
                got.emplace_back(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at) + case_.width);
            std::sort(got.begin(), got.end(), [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
                return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
            });
            raw.clear();
            for (const auto& id : got) raw.insert(raw.end(), id.begin(), id.end());
        }
        ASSERT_TRUE(raw == want) << "the list holds other ids than were added";
    }

    // The calls of the script keep the model: a call that succeeds changed
    // its list, one that fails must have left it as it was (the caller, a
    // B-tree leaf, keeps the list's count unchanged then), and only the call
    // during which the write failed may fail: after it, writes work. The
    // handle is then closed and opened again, as the index of a call that
    // failed is, so that the store goes on from what its blocks hold. Writes
    // that a check makes to get room are neither counted nor failed.
    void checked(int k, int rc, int failedBefore, const char* call)
    {
        if (rc >= 0) return;
        ++failedCalls_;
        const std::string when = std::string("after a failed ") + call;
        EXPECT_GT(g_fault.writesFailed, failedBefore) << when << " of list " << k << " (" << last_error()
                                                << "): no write failed during it";
        const bool armed = g_fault.writesArmed;
        g_fault.writesArmed = false;
        dupstore_close(store_);
        store_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(openStore());
        expectList(k, when);
        g_fault.writesArmed = armed;
    }
    void add(int k, uint32_t v)
    {
        const int failedBefore = g_fault.writesFailed;
        const int rc = dupstore_add(store_, refs_[k], count(k), idOf(case_.width, v).data());
        if (rc == 0) model_[k].insert(v);
        checked(k, rc, failedBefore, "add");
    }
    void remove(int k, uint32_t v)
    {
        const int failedBefore = g_fault.writesFailed;
        const int rc = dupstore_remove(store_, refs_[k], count(k), idOf(case_.width, v).data());
        if (rc == 0) model_[k].erase(v);
        checked(k, rc, failedBefore, "remove");
    }
    // As a B-tree leaf refills its last inline place: an id that left the
    // list is the caller's also when the call failed afterwards.
    void takeFirst(int k)
    {
        const int failedBefore = g_fault.writesFailed;
        std::vector<uint8_t> out(static_cast<size_t>(case_.width));
        bool taken = false;
        const int rc = dupstore_take_first(store_, refs_[k], count(k), out.data(), &taken);
        if (taken) {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(out[static_cast<size_t>(i)]) << (8 * i);
            EXPECT_EQ(model_[k].erase(v), 1u) << "list " << k << " gave an id it did not hold";
        }
        checked(k, rc, failedBefore, "take-first");
    }
    // As a B-tree leaf gives up the list of a key left with no overflow ids.
    void release(int k)
    {
        const int failedBefore = g_fault.writesFailed;
        const int rc = dupstore_release(store_, refs_[k]);
        if (rc < 0) releaseFailed_ = true;
        checked(k, rc, failedBefore, "release");
    }

    // The script: the lists grow one id at a time in turn, so that their
    // segments grow and move among the store's blocks; every other list is
    // emptied and released, the others lose half their ids; then every list
    // takes new ids (a released list's reference is whatever its release
    // left).
    void runScript()
    {
        for (int i = 0; i < case_.idsPerList; ++i)
            for (int k = 0; k < kLists; ++k) add(k, static_cast<uint32_t>(k * 1000 + i));
        for (int k = 0; k < kLists; ++k) {
            const std::set<uint32_t> before = model_[k];
            size_t left = before.size();
            for (const uint32_t v : before) {
                if (k % 2 == 1 && left <= before.size() / 2) break;
                remove(k, v);
                --left;
            }
            if (model_[k].empty()) release(k);
        }
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < kLists; ++k) add(k, static_cast<uint32_t>(k * 1000 + 500 + i));
    }

    void chainBlocks(std::vector<int32_t>& all, std::vector<int32_t>& free)
    {
        ASSERT_NO_FATAL_FAILURE(chainBlocksOf(cs_, address_, all, free));
    }

    void expectEveryChainBlockFree() { ASSERT_NO_FATAL_FAILURE(expectEveryChainBlockFreeIn(cs_, address_)); }

    void segmentSlots(int64_t& total, int64_t& free)
    {
        ASSERT_NO_FATAL_FAILURE(segmentSlotsOf(cs_, case_.selector, address_, total, free));
    }

    void expectAllLists(const std::string& when)
    {
        for (int k = 0; k < kLists; ++k) {
            expectList(k, when);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    StoreCase case_{};
    DupStore* store_ = nullptr;
    int32_t address_ = 0;
    uint8_t refs_[kLists][DUPSTORE_REF_SIZE] = {};
    std::set<uint32_t> model_[kLists];
    int failedCalls_ = 0;
    bool releaseFailed_ = false;
};

// A segment's release and a new segment's allocation each change a data
// block (the run's tag) and the store's free table in the header block. When
// the header's fetch fails after the tag changed (the write that was to make
// room failed), a release that reports failure leaves the key's reference on
// a run marked free, and an allocation leaves the header naming a run in use
// for the next handle: either way a later add meets a tag it does not expect
// (22004).
TEST_F(DupStoreWriteFaults, OneFailedWriteLeavesEveryListWhole)
{
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start(c));
        g_fault = qdxtest::DriverFaults{};
        g_fault.writesArmed = true;
        runScript();
        g_fault.writesArmed = false;
        ASSERT_FALSE(HasFailure());
        ASSERT_EQ(failedCalls_, 0);
        const int writes = g_fault.writes;
        ASSERT_GT(writes, 20) << "the script must write blocks out to make room";
        RecordProperty(std::string(c.what) + " writes", writes);

        int failedRuns = 0;
        for (int n = 1; n <= writes; ++n) {
            const std::string run = "write " + std::to_string(n) + " of " + std::to_string(writes) + " fails";
            SCOPED_TRACE(run);
            ASSERT_NO_FATAL_FAILURE(start(c));
            g_fault = qdxtest::DriverFaults{};
            g_fault.writeFailAt = n;
            g_fault.writesArmed = true;
            runScript();
            g_fault.writesArmed = false;
            ASSERT_FALSE(HasFailure());
            if (failedCalls_ > 0) ++failedRuns;
            ASSERT_NO_FATAL_FAILURE(expectAllLists("after the script"));
            // Every list takes one more id, and the files hold what the
            // cache did.
            for (int k = 0; k < kLists; ++k) {
                ASSERT_EQ(dupstore_add(store_, refs_[k], count(k), idOf(c.width, 900 + k).data()), 0)
                    << "list " << k << ": " << last_error();
                model_[k].insert(static_cast<uint32_t>(900 + k));
            }
            dupstore_close(store_);
            store_ = nullptr;
            ASSERT_NO_FATAL_FAILURE(reopenFiles());
            ASSERT_NO_FATAL_FAILURE(openStore());
            ASSERT_NO_FATAL_FAILURE(expectAllLists("from the files"));
        }
        // The failing writes made calls fail: the sweep saw failures.
        EXPECT_GT(failedRuns, writes / 4);
    }
}

// Large lists (chains of blocks, row-id trees) under the same sweep: lists
// that pass from segments to the large form, take ids out of order, lose
// ids by removal and take-first, are released and made again. Whatever
// write fails, a call that reports failure leaves its list as it was, every
// list then holds what the calls that succeeded left, and once every list is
// released every slot of the segment store is on a free run and every chain
// block is back on the free list, once.
TEST_F(DupStoreWriteFaults, OneFailedWriteLeavesEveryLargeListWhole)
{
    const StoreCase cases[] = {
        // 31 ids to a chain block; a list goes large at its 31st id.
        {"row-id chain, runs of one block", DUPSTORE_CHAIN, 128, 1, 75, 1},
        {"row-id chain, runs of two blocks", DUPSTORE_CHAIN, 128, 1, 75, 2},
        // 3 slots of 16 ids to a block: a list goes large at its 33rd id.
        {"row-id tree", DUPSTORE_TREE, 64, 16, 150},
    };
    constexpr int kLarge = 2;
    auto script = [&](const StoreCase& c) {
        for (int i = 0; i < c.idsPerList; ++i)
            for (int k = 0; k < kLarge; ++k) add(k, static_cast<uint32_t>(k * 1000 + 2 * i));
        for (int i = 0; i < 12; ++i)
            for (int k = 0; k < kLarge; ++k) add(k, static_cast<uint32_t>(k * 1000 + 6 * i + 1));
        for (int k = 0; k < kLarge; ++k) {
            const std::set<uint32_t> before = model_[k];
            int at = 0;
            for (const uint32_t v : before)
                if (at++ % 3 == 0) remove(k, v);
            for (int i = 0; i < 3; ++i) takeFirst(k);
        }
        // List 1 is emptied (an id whose removal failed is removed again)
        // and released.
        while (!model_[1].empty()) {
            const std::set<uint32_t> before = model_[1];
            for (const uint32_t v : before) remove(1, v);
        }
        release(1);
        // List 0 goes on in its chain or tree while list 1 is made again in
        // segments (the blocks of both compete for the cache).
        for (int i = 0; i < 70; ++i) {
            add(0, static_cast<uint32_t>(5000 + i));
            add(1, static_cast<uint32_t>(1000 + i));
        }
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.what);
        int writes = 0;
        for (int n = 0; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
            ASSERT_NO_FATAL_FAILURE(start(c));
            ASSERT_NO_FATAL_FAILURE(fillCache());
            g_fault = qdxtest::DriverFaults{};
            g_fault.writeFailAt = n;
            g_fault.writesArmed = true;
            script(c);
            g_fault.writesArmed = false;
            ASSERT_FALSE(HasFailure());
            if (n == 0) {
                ASSERT_EQ(failedCalls_, 0);
                writes = g_fault.writes;
                ASSERT_GT(writes, 20);
                ASSERT_TRUE(ovref_is_large(ovref_read(refs_[0])));
                ASSERT_TRUE(ovref_is_large(ovref_read(refs_[1])));
            }
            ASSERT_NO_FATAL_FAILURE(expectAllLists("after the script"));
            dupstore_close(store_);
            store_ = nullptr;
            ASSERT_NO_FATAL_FAILURE(reopenFiles());
            ASSERT_NO_FATAL_FAILURE(openStore());
            ASSERT_NO_FATAL_FAILURE(expectAllLists("from the files"));
            for (int k = 0; k < kLists; ++k) {
                ASSERT_EQ(dupstore_release(store_, refs_[k]), 0) << last_error();
                model_[k].clear();
            }
            int64_t slots = 0;
            int64_t freeSlots = 0;
            ASSERT_NO_FATAL_FAILURE(segmentSlots(slots, freeSlots));
            EXPECT_EQ(freeSlots, slots) << "segment slots left taken";
            // (A release that failed part-way is not followed here.)
            if (c.selector == DUPSTORE_CHAIN && !releaseFailed_) {
                ASSERT_NO_FATAL_FAILURE(expectEveryChainBlockFree());
            }
            if (HasFailure()) return;
        }
    }
}

// An add to a chain whose blocks are all full takes a new run of blocks
// (here one block, from the free list), fills it, links it after the chain's
// last block and writes the store's header, whose free list then no longer
// names it. Whatever read fails from some point of that add on, the add
// either succeeds or leaves the chain as it was and the run on the free
// list: the run used to stay linked when the header could not be read, so
// that the list held one id more than its count and the header still named
// the block free, to be handed out again; or to stay taken, named by no
// list, when filling or linking it failed.
TEST_F(DupStoreWriteFaults, AddThatFailsWhileLinkingANewRunLeavesTheChainAsItWas)
{
    const StoreCase& chain = kOneBlockRuns;
    constexpr int kFull = 62;  // two full blocks of 31 ids
    int points = 0;
    for (int n = 0; n <= points; ++n) {
        SCOPED_TRACE("reads fail from read " + std::to_string(n) + " of " + std::to_string(points));
        ASSERT_NO_FATAL_FAILURE(start(chain));
        for (int i = 0; i < kFull; ++i) add(0, static_cast<uint32_t>(i));
        for (int i = 0; i < kFull; ++i) add(1, static_cast<uint32_t>(1000 + i));
        ASSERT_TRUE(ovref_is_large(ovref_read(refs_[0])));
        release(1);
        model_[1].clear();
        ASSERT_EQ(failedCalls_, 0);
        // Dirty blocks of another owner fill both caches: the header and the
        // chain's blocks come from the files, and make room first.
        ASSERT_NO_FATAL_FAILURE(fillCache());
        ASSERT_NO_FATAL_FAILURE(fillCache(BDB));
        g_fault = qdxtest::DriverFaults{};
        g_fault.readsLeft = n > 0 ? n - 1 : -1;
        const int rc = dupstore_add(store_, refs_[0], count(0), idOf(chain.width, 5000).data());
        const qdxtest::DriverFaults seen = g_fault;
        g_fault = qdxtest::DriverFaults{};
        if (n == 0) {
            ASSERT_EQ(rc, 0) << last_error();
            points = seen.reads;
            ASSERT_GE(points, 2) << "the add must read blocks";
        }
        if (rc == 0) {
            model_[0].insert(5000);
        } else {
            // As the index of a call that failed is: opened again.
            dupstore_close(store_);
            store_ = nullptr;
            ASSERT_NO_FATAL_FAILURE(openStore());
        }
        ASSERT_NO_FATAL_FAILURE(expectList(0, "after the add"));
        // More runs: none may take a block the chain holds.
        for (int i = 0; i < kFull; ++i) add(0, static_cast<uint32_t>(6000 + i));
        for (int i = 0; i < kFull; ++i) add(1, static_cast<uint32_t>(1000 + i));
        ASSERT_EQ(failedCalls_, 0) << "a call failed with the driver working";
        ASSERT_NO_FATAL_FAILURE(expectAllLists("after more runs"));
        for (int k = 0; k < 2; ++k) ASSERT_EQ(dupstore_release(store_, refs_[k]), 0) << last_error();
        ASSERT_NO_FATAL_FAILURE(expectEveryChainBlockFree());
        if (HasFailure()) return;
    }
}

// A clear of a chain store frees every chain block, walking the list of all
// of them, and then empties the free list. Whatever write fails during the
// clear (three dirty blocks of another owner fill the chain blocks' cache, so
// that every fetch writes one out), the blocks the clear did free are named
// by no list of the store afterwards: the header used to keep naming them
// on its free list when the walk stopped part-way, and on both lists when it
// could not be written after the walk, and a later run took a block from
// there that the cache handed out again too. Every block on the free list is on
// the list of all chain blocks, and the store, cleared again, takes lists.
TEST_F(DupStoreWriteFaults, ChainBlocksAClearFreedAreOnNoListWhateverWriteFails)
{
    const StoreCase& chain = kOneBlockRuns;
    int writes = 0;
    for (int n = 0; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
        ASSERT_NO_FATAL_FAILURE(start(chain));
        // Three chains of four blocks; the second is given up, its blocks
        // free.
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 100; ++i) add(k, static_cast<uint32_t>(k * 1000 + i));
        release(1);
        model_[1].clear();
        ASSERT_EQ(failedCalls_, 0);
        std::vector<int32_t> allBefore;
        std::vector<int32_t> freeBefore;
        ASSERT_NO_FATAL_FAILURE(chainBlocks(allBefore, freeBefore));
        ASSERT_FALSE(freeBefore.empty());
        ASSERT_NO_FATAL_FAILURE(fillCache(BDB));
        g_fault = qdxtest::DriverFaults{};
        g_fault.writeFailAt = n;
        g_fault.writesArmed = true;
        const int rc = dupstore_clear(store_);
        g_fault.writesArmed = false;
        if (n == 0) {
            ASSERT_EQ(rc, 0) << last_error();
            writes = g_fault.writes;
            ASSERT_GE(writes, 2) << "the clear must write blocks out to make room";
        }
        g_fault = qdxtest::DriverFaults{};
        std::memset(refs_, 0, sizeof refs_);
        for (auto& m : model_) m.clear();
        // As the index of a call that failed is: opened again.
        dupstore_close(store_);
        store_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(openStore());
        std::vector<int32_t> all;
        std::vector<int32_t> free;
        ASSERT_NO_FATAL_FAILURE(chainBlocks(all, free));
        std::sort(all.begin(), all.end());
        for (const int32_t b : free)
            EXPECT_TRUE(std::binary_search(all.begin(), all.end(), b))
                << "chain block " << b << " is on the free list but was freed";
        if (rc == 0) {
            EXPECT_TRUE(all.empty() && free.empty());
        }
        // A new list takes its blocks while another owner takes blocks of
        // the same kind: none may be both.
        for (int i = 0; i < 100; ++i) add(0, static_cast<uint32_t>(i));
        for (int i = 0; i < 8; ++i) {
            int32_t block = 0;
            auto* d = static_cast<uint8_t*>(cache_allocate(cs_, BDB, kIndex + 2, &block));
            ASSERT_NE(d, nullptr) << last_error();
            std::memset(d, 0x5A, static_cast<size_t>(cache_block_size(cs_)));
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
        }
        for (int i = 0; i < 100; ++i) add(2, static_cast<uint32_t>(2000 + i));
        ASSERT_EQ(failedCalls_, 0) << "a call failed with the driver working";
        ASSERT_NO_FATAL_FAILURE(expectAllLists("after the clear"));
        ASSERT_EQ(dupstore_clear(store_), 0) << last_error();
        if (HasFailure()) return;
    }
}

// The pages of a large row-id tree are whole data blocks of the store's
// segment store. A removal that empties a leaf frees it, and with it the page
// above when the leaf was that page's only child: the leaf's block then waits
// until the tree gives back its last pin, and both are freed in turn. With
// ids 255 bytes wide a page holds 15, and a few hundred make a tree of three
// levels. Whatever write fails during such a removal (the cache holds three
// dirty blocks of another owner, so that every fetch writes one out), the
// list then holds what the calls that succeeded left, and once it is emptied
// and released the segment store's data-block list holds the blocks it had
// before the list was made: no page stays taken. So too when the store is
// cleared right after the removal and the list is made and emptied again, and
// when the handle is closed and opened again before the list is emptied. A
// page whose free failed used to stay on that list, named by no page, while
// the removal succeeded.
TEST_F(DupStoreWriteFaults, PagesARemovalFreesGoBackWhateverWriteFails)
{
    const StoreCase wide{"row-id tree of 255-byte ids", DUPSTORE_TREE, 255, 16, 0};
    constexpr int kIds = 300;
    int32_t before = 0;
    // New files and store; list 0 takes kIds ids and loses the first `removed`.
    auto build = [&](int removed) {
        ASSERT_NO_FATAL_FAILURE(start(wide));
        before = dataBlocks();
        for (int i = 0; i < kIds; ++i) add(0, static_cast<uint32_t>(i));
        for (int i = 0; i < removed; ++i) remove(0, static_cast<uint32_t>(i));
        ASSERT_EQ(failedCalls_, 0);
    };

    // A first run finds the first removal that frees one page and the first
    // that frees two.
    struct Target
    {
        const char* what;
        int pagesFreed;
        int id = -1;
    };
    Target targets[] = {{"a removal that frees a leaf", 1}, {"a removal that frees a leaf and its parent", 2}};
    ASSERT_NO_FATAL_FAILURE(build(0));
    for (int i = 0; i < kIds; ++i) {
        const int32_t pages = dataBlocks();
        remove(0, static_cast<uint32_t>(i));
        for (Target& t : targets)
            if (t.id < 0 && pages - dataBlocks() == t.pagesFreed) t.id = i;
    }
    ASSERT_EQ(dataBlocks(), before + 1) << "an emptied tree is its root page alone";

    // What follows the removal, with every write working: the list is
    // emptied and released, or the store is cleared and the list is made
    // and emptied again.
    auto emptyList = [&]() {
        const std::set<uint32_t> left = model_[0];
        for (const uint32_t v : left) remove(0, v);
        release(0);
        EXPECT_EQ(count(0), 0);
    };
    struct After
    {
        const char* what;
        bool clear;
        bool reopen;
    };
    const After afters[] = {{"the list is emptied", false, false},
                            {"the store is cleared", true, false},
                            {"the handle is closed and opened again", false, true}};

    for (const Target& t : targets) {
        SCOPED_TRACE(t.what);
        ASSERT_GT(t.id, 0) << "no removal frees that many pages";
        for (const After& a : afters) {
            SCOPED_TRACE(a.what);
            int writes = 0;
            // Run 0 has no fault and counts the writes of the removal.
            for (int n = 0; n <= writes; ++n) {
                SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
                ASSERT_NO_FATAL_FAILURE(build(t.id));
                ASSERT_NO_FATAL_FAILURE(fillCache());
                g_fault = qdxtest::DriverFaults{};
                g_fault.writeFailAt = n;
                g_fault.writesArmed = true;
                remove(0, static_cast<uint32_t>(t.id));
                g_fault.writesArmed = false;
                if (n == 0) {
                    writes = g_fault.writes;
                    ASSERT_GE(writes, 2) << "the removal must write blocks out to make room";
                }
                const int failedBefore = failedCalls_;
                if (a.clear) {
                    // Before any other call of the tree: a page whose free
                    // failed may still be waiting.
                    ASSERT_EQ(dupstore_clear(store_), 0) << last_error();
                    ASSERT_EQ(dataBlocks(), 1);
                    std::memset(refs_[0], 0, DUPSTORE_REF_SIZE);
                    model_[0].clear();
                    for (int i = 0; i < kIds; ++i) add(0, static_cast<uint32_t>(i));
                    ASSERT_NO_FATAL_FAILURE(expectList(0, "made again after the clear"));
                } else {
                    if (a.reopen) {
                        dupstore_close(store_);
                        store_ = nullptr;
                        ASSERT_NO_FATAL_FAILURE(openStore());
                    }
                    ASSERT_NO_FATAL_FAILURE(expectList(0, "after the removal"));
                }
                emptyList();
                EXPECT_EQ(failedCalls_, failedBefore) << "a call failed with every write working";
                EXPECT_EQ(dataBlocks(), before) << "pages left taken";
                if (HasFailure()) return;
            }
        }
    }
}

// A list given up whole (its key removed) frees every page of its row-id
// tree, or every block of its chain (each goes onto the chain free list as
// the walk reaches it). Whatever read or write fails during that release,
// the reference then names the whole list (nothing was freed) or nothing: it
// used to keep naming a root page already freed, which the store could hand
// out again to another list and a later release would free a second time.
// A list kept that way stays whole while another list takes blocks. The
// pages a failed release could not free go back at a later call of the same
// handle.
TEST_F(DupStoreWriteFaults, AListGivenUpWholeIsKeptWholeOrGoneWhateverFails)
{
    const StoreCase stores[] = {
        {"row-id tree of 255-byte ids", DUPSTORE_TREE, 255, 16, 0},  // three levels of pages
        {"row-id chain of 128-byte ids", DUPSTORE_CHAIN, 128, 1, 0},  // ten chain blocks
    };
    constexpr int kIds = 300;
    struct Mode
    {
        const char* what;
        bool reads;  // reads fail from the n-th on; otherwise write n fails
    };
    const Mode modes[] = {{"a write fails", false}, {"reads fail", true}};
    for (const StoreCase& wide : stores)
    for (const Mode& mode : modes) {
        SCOPED_TRACE(std::string(wide.what) + ", " + mode.what);
        int points = 0;
        // Run 0 has no fault and counts the release's reads or writes.
        for (int n = 0; n <= points; ++n) {
            SCOPED_TRACE("from fault point " + std::to_string(n) + " of " + std::to_string(points));
            ASSERT_NO_FATAL_FAILURE(start(wide));
            // (The pages of a row-id tree are data blocks of the store.)
            const bool tree = wide.selector == DUPSTORE_TREE;
            const int32_t before = tree ? dataBlocks() : 0;
            for (int i = 0; i < kIds; ++i) add(0, static_cast<uint32_t>(i));
            ASSERT_EQ(failedCalls_, 0);
            ASSERT_NO_FATAL_FAILURE(fillCache());
            g_fault = qdxtest::DriverFaults{};
            if (mode.reads)
                g_fault.readsLeft = n > 0 ? n - 1 : -1;
            else {
                g_fault.writeFailAt = n;
                g_fault.writesArmed = true;
            }
            const int rc = dupstore_release(store_, refs_[0]);
            const qdxtest::DriverFaults seen = g_fault;
            g_fault = qdxtest::DriverFaults{};
            if (n == 0) {
                ASSERT_EQ(rc, 0) << last_error();
                points = mode.reads ? seen.reads : seen.writes;
                ASSERT_GE(points, 2);
            }
            const bool gone = ovref_is_empty(ovref_read(refs_[0]));
            if (rc == 0) {
                EXPECT_TRUE(gone) << "a release that succeeded left its reference";
            }
            if (gone)
                model_[0].clear();
            else
                ASSERT_NO_FATAL_FAILURE(expectList(0, "after a release that failed and kept the list"));

            // Another list takes blocks, freed ones among them; the first is
            // then released again when it was kept.
            for (int i = 0; i < kIds; ++i) add(1, static_cast<uint32_t>(1000 + i));
            if (!gone) {
                ASSERT_NO_FATAL_FAILURE(expectList(0, "kept, after another list took blocks"));
                EXPECT_EQ(dupstore_release(store_, refs_[0]), 0) << last_error();
                model_[0].clear();
            }
            ASSERT_NO_FATAL_FAILURE(expectList(1, "made after the release"));
            EXPECT_EQ(dupstore_release(store_, refs_[1]), 0) << last_error();
            EXPECT_EQ(failedCalls_, 0) << "a call failed with the driver working";
            if (tree) {
                EXPECT_EQ(dataBlocks(), before) << "pages left taken";
            }
            EXPECT_EQ(dupstore_drop(store_), 0) << last_error();
            if (HasFailure()) return;
        }
    }
}
} // namespace

namespace
{
// A B-tree that keeps duplicates (two row ids inline in each leaf entry, the
// rest in its key's overflow list) while every block change is written at
// once: a write that fails then leaves its block changed in the cache, to be
// written again later, and the call that made the change fails. The leaf
// entry's count must follow what the list holds in memory, or the list's
// last id drops out of every search, or the entry counts an id the list
// lost (a stale or empty id comes back).
class DupListWriteThrough : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    static constexpr int kKeys = 4;

    struct Store
    {
        const char* what;
        int selector;
        int width;
        int chunk;
        int toLarge;  // key 0's ids (2 inline) after which an add turns its list large
    };

    static constexpr Store kStores[] = {
        // 31 ids to a chain block, one id to a segment slot: a list goes
        // large at its 30th id.
        {"row-id-chain store", DUPSTORE_CHAIN, 128, 1, 32},
        // 3 slots of 16 ids to a block: a list goes large at its 33rd id; a
        // tree page holds 31 ids.
        {"row-id-tree store", DUPSTORE_TREE, 64, 16, 34},
    };

    void TearDown() override
    {
        g_fault = qdxtest::DriverFaults{};
        btree_close(ctx_);
        ctx_ = nullptr;
        FaultyFilesTest::TearDown();
        set_tuning_value(KVT_WRITE_MODE_CACHE, 1);
    }

    static std::string keyOf(int k) { return "key" + std::to_string(k); }

    // New files, caches that write every change at once, and an empty tree
    // over the store.
    void start(const Store& s)
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        closeFiles();
        reset_tuning_table();
        set_tuning_value(KVT_BLK_SIZE, 4096);
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), 16);
        set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
        ASSERT_NO_FATAL_FAILURE(createFiles("qdx_duplist_wthrough_"));
        store_ = s;
        rec_ = QdxCatalogRecord{};
        rec_.def.inlineCount = 2;
        rec_.def.overflowParam = static_cast<int16_t>(s.chunk);
        rec_.def.overflowStore = static_cast<int16_t>(s.selector);
        rec_.def.rowidWidth = static_cast<int16_t>(s.width);
        rec_.def.dataType = QDX_DT_BYTE_VARCHAR;
        rec_.def.varcharLength = 16;
        rec_.number = kIndex;
        rec_.fieldCount = 1;
        rec_.secondaryWidth = static_cast<int16_t>(secondary_);
        std::strcpy(rec_.name, "d");
        ASSERT_EQ(btree_create(cs_, 2, &rec_), 0) << last_error();
        ASSERT_NO_FATAL_FAILURE(openTree());
        for (auto& m : model_) m.clear();
    }

    void openTree()
    {
        ctx_ = btree_open(cs_, 2, &rec_);
        ASSERT_NE(ctx_, nullptr) << last_error();
    }

    // The tree closed, the caches written out and every block read again
    // from the files.
    void reopen()
    {
        btree_close(ctx_);
        ctx_ = nullptr;
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        ASSERT_NO_FATAL_FAILURE(openTree());
    }

    // The row id of v. With a secondary part (secondary_ bytes), v's top
    // byte is its first byte and the rest of v the main part: the ids v and
    // v + (s << 24) share their main part and are ordered by s.
    std::vector<uint8_t> rowid(uint32_t v) const
    {
        std::vector<uint8_t> id = idOf(store_.width, v);
        if (secondary_ > 0) {
            id[3] = 0;
            id[static_cast<size_t>(store_.width - secondary_)] = static_cast<uint8_t>(v >> 24);
        }
        return id;
    }
    uint32_t valueOf(const uint8_t* id) const
    {
        uint32_t v = 0;
        std::memcpy(&v, id, 4);
        if (secondary_ > 0) v = (v & 0xFFFFFFu) | static_cast<uint32_t>(id[store_.width - secondary_]) << 24;
        return v;
    }

    int insert(int k, uint32_t v)
    {
        const std::string key = keyOf(k);
        return btree_insert(ctx_, key.c_str(), rowid(v).data());
    }
    int erase(int k, uint32_t v)
    {
        const std::string key = keyOf(k);
        return btree_delete(ctx_, key.c_str(), rowid(v).data());
    }
    // Key k's ids olds (ascending, one main part) rewritten as news where
    // they stand, in one call; *handled tells whether they were.
    int rewrite(int k, const std::vector<uint32_t>& olds, const std::vector<uint32_t>& news, bool* handled)
    {
        const std::string key = keyOf(k);
        std::vector<std::vector<uint8_t>> ids;
        for (const uint32_t v : olds) ids.push_back(rowid(v));
        for (const uint32_t v : news) ids.push_back(rowid(v));
        std::vector<const void*> keys(olds.size(), key.c_str());
        std::vector<const void*> o;
        std::vector<const void*> n;
        for (size_t i = 0; i < olds.size(); ++i) {
            o.push_back(ids[i].data());
            n.push_back(ids[olds.size() + i].data());
        }
        std::vector<uint8_t> h(olds.size(), 0);
        const int rc = btree_rewrite_sorted(ctx_, keys.data(), o.data(), n.data(), static_cast<int>(olds.size()),
                                            h.data());
        *handled = std::all_of(h.begin(), h.end(), [](uint8_t x) { return x == 1; });
        return rc;
    }
    // The pairs of key k with the ids vs in one call: ids that lie in its
    // list one after another leave it together.
    int eraseAll(int k, const std::vector<uint32_t>& vs)
    {
        const std::string key = keyOf(k);
        std::vector<std::vector<uint8_t>> ids;
        std::vector<const void*> keys;
        std::vector<const void*> idPtrs;
        for (const uint32_t v : vs) ids.push_back(rowid(v));
        for (const auto& id : ids) {
            keys.push_back(key.c_str());
            idPtrs.push_back(id.data());
        }
        return btree_delete_sorted(ctx_, keys.data(), idPtrs.data(), static_cast<int>(vs.size()), nullptr);
    }

    // Key k's row ids as a search of it gives them (their values, sorted),
    // and the count its leaf entry holds.
    void idsOf(int k, std::vector<uint32_t>& got, int& counted)
    {
        got.clear();
        counted = -1;
        BTreeSearchState* st = btree_search_new(ctx_);
        ASSERT_NE(st, nullptr);
        const std::string key = keyOf(k);
        ASSERT_EQ(btree_search_start(st, BTS_EQUAL, key.c_str(), nullptr), 0) << last_error();
        ASSERT_EQ(btree_set_direction(st, 0), 0);
        const int on = btree_next_key(st);
        if (on == 1) {
            counted = btree_current_count(st);
            const void* id = nullptr;
            int w = 0;
            int r = 0;
            while ((r = btree_fetch_rowid(st, &id, &w)) == 1) got.push_back(valueOf(static_cast<const uint8_t*>(id)));
            EXPECT_EQ(r, 0) << last_error();
        }
        btree_search_free(st);
        ASSERT_GE(on, 0) << last_error();
        std::sort(got.begin(), got.end());
    }

    // Every key but `changed` holds exactly the ids of its model; `changed`
    // holds those of its model but for the ids of `touched`, each of which
    // it may hold or not (the call that failed may have made its change or
    // not), and *holds receives its ids. Each entry counts exactly the ids a
    // search of its key finds.
    void expectKeys(const std::string& when, int changed, const std::set<uint32_t>& touched,
                    std::set<uint32_t>* holds)
    {
        SCOPED_TRACE(when);
        for (int k = 0; k < kKeys; ++k) {
            SCOPED_TRACE("key " + std::to_string(k));
            std::vector<uint32_t> got;
            int counted = 0;
            ASSERT_NO_FATAL_FAILURE(idsOf(k, got, counted));
            EXPECT_EQ(static_cast<size_t>(counted), got.size()) << "the entry counts other ids than the list holds";
            ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "an id is found twice";
            std::set<uint32_t> want = model_[k];
            if (k == changed) {
                *holds = std::set<uint32_t>(got.begin(), got.end());
                for (const uint32_t v : touched) {
                    if (holds->count(v) != 0)
                        want.insert(v);
                    else
                        want.erase(v);
                }
            }
            ASSERT_EQ(got, std::vector<uint32_t>(want.begin(), want.end())) << "the key's other ids changed";
        }
    }

    // Key k's i-th id; the ids go in in this order, the keys in turn. Key
    // 0's inline ids are idAt(0, 0) and idAt(0, 1) in either store (the
    // first two in, and the two smallest).
    static uint32_t idAt(int k, int i) { return static_cast<uint32_t>(k * 10000 + 10 * i + 5); }

    // New files and tree over the store, key 0 with `ids` ids, keys 1 to 3
    // with 8 and 20 (segments sharing blocks with key 0's) and 60 (a large
    // list).
    void build(const Store& s, int ids)
    {
        ASSERT_NO_FATAL_FAILURE(start(s));
        const int counts[kKeys] = {ids, 8, 20, 60};
        const int most = *std::max_element(counts, counts + kKeys);
        for (int i = 0; i < most; ++i)
            for (int k = 0; k < kKeys; ++k) {
                if (i >= counts[k]) continue;
                ASSERT_EQ(insert(k, idAt(k, i)), 0) << last_error();
                model_[k].insert(idAt(k, i));
            }
    }

    // A change of key 0: it takes the ids olds out and puts the ids news in
    // (an add, a removal, or a rewrite of ids where they stand), after key 0
    // took the ids extra.
    struct Change
    {
        std::set<uint32_t> olds;
        std::set<uint32_t> news;
        std::function<int()> call;
        std::vector<uint32_t> extra;
    };

    // Runs the change on a new tree (build, key 0 with `ids` ids and the
    // change's extra ones) with write 1, 2, ... of the change failing in
    // turn, until a run in which none did. A rewrite that failed leaves key
    // 0 with its old ids or its new ones, never some of each; an add or a
    // removal of several ids may have placed or taken each or not. The
    // change is then completed with the writes working: ids added or removed
    // one by one, a rewrite made again. Once every id of every key is gone,
    // no block of the store stays taken. *failingRuns counts the runs in
    // which the change failed.
    void sweep(const Store& s, int ids, const Change& c, int* failingRuns)
    {
        *failingRuns = 0;
        const bool rewrite = !c.olds.empty() && !c.news.empty();
        std::set<uint32_t> touched = c.olds;
        touched.insert(c.news.begin(), c.news.end());
        for (int n = 1;; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of the change fails");
            ASSERT_NO_FATAL_FAILURE(build(s, ids));
            for (const uint32_t v : c.extra) {
                ASSERT_EQ(insert(0, v), 0) << last_error();
                model_[0].insert(v);
            }
            std::set<uint32_t> after = model_[0];
            for (const uint32_t v : c.olds) after.erase(v);
            after.insert(c.news.begin(), c.news.end());

            g_fault = qdxtest::DriverFaults{};
            g_fault.writeFailAt = n;
            g_fault.writesArmed = true;
            const int rc = c.call();
            g_fault.writesArmed = false;
            const bool failed = g_fault.writesFailed > 0;
            g_fault = qdxtest::DriverFaults{};
            if (!failed) {
                ASSERT_EQ(rc, 0) << "the change failed with every write working: " << last_error();
            } else if (rc != 0) {
                ++*failingRuns;
            }

            std::set<uint32_t> holds;
            ASSERT_NO_FATAL_FAILURE(expectKeys("in the open tree", 0, touched, &holds));
            if (rc == 0) {
                EXPECT_EQ(holds, after) << "the change succeeded but did not change the key";
            }
            bool rewritten = false;
            if (rewrite) {
                std::set<uint32_t> part;
                for (const uint32_t v : touched)
                    if (holds.count(v) != 0) part.insert(v);
                rewritten = part == c.news;
                EXPECT_TRUE(rewritten || part == c.olds) << "the key holds some old ids and some new ones";
            }
            std::set<uint32_t> fromFiles;
            ASSERT_NO_FATAL_FAILURE(reopen());
            ASSERT_NO_FATAL_FAILURE(expectKeys("from the files", 0, touched, &fromFiles));
            EXPECT_EQ(fromFiles, holds) << "the files hold another state of the key than the cache did";
            if (HasFailure()) return;
            // The change made again completes it.
            if (rewrite) {
                if (!rewritten) {
                    ASSERT_EQ(c.call(), 0) << last_error();
                }
            } else {
                for (const uint32_t v : c.news) ASSERT_EQ(insert(0, v), 0) << last_error();
                for (const uint32_t v : c.olds) {
                    if (holds.count(v) != 0) {
                        ASSERT_EQ(erase(0, v), 0) << last_error();
                    }
                }
            }
            model_[0] = after;
            ASSERT_NO_FATAL_FAILURE(expectKeys("after the change made again", -1, touched, &holds));
            // Once every id is gone, no slot of the segment store (nor page
            // of a row-id tree, a whole data block of it) stays taken, and
            // every chain block is back on the chain store's free list.
            for (int k = 0; k < kKeys; ++k)
                for (const uint32_t v : model_[k]) ASSERT_EQ(erase(k, v), 0) << last_error();
            int64_t slots = 0;
            int64_t freeSlots = 0;
            const int32_t address = dupstore_address(ctx_->overflow);
            ASSERT_NO_FATAL_FAILURE(segmentSlotsOf(cs_, s.selector, address, slots, freeSlots));
            EXPECT_EQ(freeSlots, slots) << "segment slots left taken";
            if (s.selector == DUPSTORE_CHAIN) {
                ASSERT_NO_FATAL_FAILURE(expectEveryChainBlockFreeIn(cs_, address));
            }
            if (HasFailure() || !failed) return;
        }
    }

    // sweep() over a change that at least one failing write must make fail;
    // `what` names the change in the message when none did.
    void sweepExpectingFailures(const Store& s, int ids, const Change& c, const char* what)
    {
        int failingRuns = 0;
        sweep(s, ids, c, &failingRuns);
        EXPECT_GT(failingRuns, 0) << "no failed write made the " << what << " fail";
    }

    // Blocks in use of each kind, by the allocation records the files hold
    // once the tree is closed and the caches written out (the tree is
    // opened again).
    void blocksInUse(std::vector<int32_t>& inUse)
    {
        inUse.assign(BLOCK_KIND_COUNT, -1);
        ASSERT_NO_FATAL_FAILURE(reopen());
        for (int kind = 0; kind < BLOCK_KIND_COUNT; ++kind) {
            AllocRecord a{};
            ASSERT_EQ(fileset_read_alloc(fs_, kind, &a), 0) << last_error();
            inUse[static_cast<size_t>(kind)] = a.lastBlock - a.freeCount;
        }
    }

    Store store_{};
    QdxCatalogRecord rec_{};
    BTreeContext* ctx_ = nullptr;
    std::set<uint32_t> model_[kKeys];
    int secondary_ = 0;  // bytes of a row id's secondary part
};

// A removal from key 0's overflow list (a segment, or the large form: a
// chain of blocks or a row-id tree), of two ids of the list in one call, or
// of an inline id that an id of the list replaces, while key 0 shares the store with keys whose lists are
// segments in the same blocks and a large list; every write of the removal
// fails in turn. Whatever write fails, every entry counts exactly the ids
// its list holds, key 0 has lost each removed id or kept it and holds its
// other ids, every other key holds its own, in the open tree and the same
// from the files; and the removal made again with the writes working
// completes it. A removal from the list whose block could not be written
// back used to leave the id out of the list in memory while the entry
// still counted it: a search found an empty id in its place; so did a
// removal of several ids from a row-id tree.
TEST_F(DupListWriteThrough, FailedWriteOfARemovalKeepsEntryAndListTogether)
{
    const struct
    {
        const char* what;
        int ids;  // key 0's ids, 2 of them inline
    } forms[] = {{"segment list", 12}, {"large list", 100}};
    const struct
    {
        const char* what;
        std::vector<uint32_t> ids;
    } removals[] = {{"an id of the list", {idAt(0, 6)}},
                    {"two ids of the list in one call", {idAt(0, 6), idAt(0, 7)}},
                    {"an inline id", {idAt(0, 0)}}};
    for (const Store& s : kStores)
    for (const auto& f : forms)
    for (const auto& r : removals) {
        SCOPED_TRACE(std::string(s.what) + ", " + f.what + ", removal of " + r.what);
        Change c;
        c.olds = std::set<uint32_t>(r.ids.begin(), r.ids.end());
        c.call = [&] { return r.ids.size() == 1 ? erase(0, r.ids[0]) : eraseAll(0, r.ids); };
        sweepExpectingFailures(s, f.ids, c, "removal");
        if (HasFailure()) return;
    }
}

// An add to key 0 (no list yet, its list a segment, a segment so full that
// the add makes the list anew in the large form, or the large form with
// room or, in the chain store, with every block full, so that the add takes
// a new run of blocks and links it after the chain), of an id above every
// other or below every other (in the row-id-tree store it then takes an
// inline place and the largest inline id goes into the list), under the
// same sweep.
// Whatever write fails, every entry counts exactly the ids its list holds,
// key 0 holds the new id or not and its other ids, and every other key its
// own, and once every id is gone no segment slot, tree page or chain block
// stays taken. A list made anew as a row-id tree whose page could not be
// written, or as a chain whose store header could not be written, used to
// keep the page or the chain's blocks taken with nothing naming them. An
// add to a
// chain whose block (or whose link to a new run) could not be written back
// used to leave the id in the chain in memory while the entry did not count
// it: the chain's last id, another row's, dropped out of every search. The
// first id of a new list whose segment could not be written back used to
// leave the segment taken with nothing naming it.
TEST_F(DupListWriteThrough, FailedWriteOfAnAddKeepsEntryAndListTogether)
{
    const struct
    {
        const char* what;
        int ids;  // key 0's ids, 2 of them inline
    } forms[] = {{"inline ids only", 2},
                 {"segment list", 12},
                 {"segment list the add turns large", 0},
                 {"large list", 100},
                 {"large list, chain blocks full", 126}};
    const struct
    {
        const char* what;
        uint32_t id;
    } adds[] = {{"above every other", idAt(0, 900)}, {"below every other", 1}};
    for (const Store& s : kStores)
    for (const auto& f : forms)
    for (const auto& a : adds) {
        SCOPED_TRACE(std::string(s.what) + ", " + f.what + ", add of an id " + a.what);
        Change c;
        c.news = {a.id};
        c.call = [&] { return insert(0, a.id); };
        sweepExpectingFailures(s, f.ids == 0 ? s.toLarge : f.ids, c, "add");
        if (HasFailure()) return;
    }
}

// A rewrite of key 0's row ids of one main part where they stand (row ids
// with a 4-byte secondary part: the new ids differ from the old ones there),
// under the same sweep: a run of two ids in key 0's list (a segment, or a
// chain of blocks, the two in one block or in two; a row-id tree list is
// not rewritten in place), or, in the
// row-id-chain store, whose inline ids keep no order, a run of one inline id
// and one id of the list. Whatever write fails, key 0 then holds its old
// ids or its new ones, never some of each, in the open tree and the same
// from the files. A rewrite whose list block could not be written back used
// to keep the new ids in the list in memory and stop before the inline one:
// the key held a new id of the list with the old inline id; and a rewrite
// over two chain blocks stopped at the first block whose write failed, the
// other keeping its old id.
TEST_F(DupListWriteThrough, FailedWriteOfARewriteLeavesTheOldIdsOrTheNew)
{
    constexpr uint32_t kSecond = 1u << 24;  // the secondary part's step
    const struct
    {
        const char* what;
        int selector;
        int ids;        // key 0's ids, 2 of them inline
        uint32_t main;  // the run's main part: an id of key 0 and one more
    } rows[] = {
        {"segment list, a run in the list", DUPSTORE_CHAIN, 12, idAt(0, 6)},
        {"segment list, a run inline and in the list", DUPSTORE_CHAIN, 12, idAt(0, 1)},
        {"large list, a run inline and in the list", DUPSTORE_CHAIN, 100, idAt(0, 1)},
        // The run's second id goes into the chain's last block, the first
        // one being in a full block.
        {"large list, a run in two chain blocks", DUPSTORE_CHAIN, 100, idAt(0, 10)},
        {"segment list, a run in the list", DUPSTORE_TREE, 12, idAt(0, 6)},
    };
    secondary_ = 4;
    for (const auto& row : rows) {
        const Store& s = kStores[row.selector == DUPSTORE_CHAIN ? 0 : 1];
        ASSERT_EQ(s.selector, row.selector);
        SCOPED_TRACE(std::string(s.what) + ", " + row.what);
        const std::vector<uint32_t> olds = {row.main, row.main + kSecond};
        const std::vector<uint32_t> news = {row.main + 2 * kSecond, row.main + 3 * kSecond};
        Change c;
        c.olds = std::set<uint32_t>(olds.begin(), olds.end());
        c.news = std::set<uint32_t>(news.begin(), news.end());
        c.extra = {row.main + kSecond};
        c.call = [&] {
            bool handled = false;
            const int rc = rewrite(0, olds, news, &handled);
            EXPECT_TRUE(handled || rc != 0) << "a rewrite that succeeded left the ids as they were";
            return rc;
        };
        sweepExpectingFailures(s, row.ids, c, "rewrite");
        if (HasFailure()) return;
    }
}

// A second tree made beside the first (its root page, and its overflow store
// when it keeps one) while every block change is written at once, with write
// 1, 2, ... of the creation failing in turn. A creation that fails leaves
// every kind of block as many in use as before: the root page used to stay
// taken, named by nothing, when its own write failed, and so did a chain
// store's header block, and its segment store too when the header's last
// write failed.
TEST_F(DupListWriteThrough, FailedCreationLeavesNoBlockTaken)
{
    const struct
    {
        const char* what;
        int selector;  // -1: no overflow store
    } forms[] = {{"no overflow store", -1},
                 {"row-id-chain store", DUPSTORE_CHAIN},
                 {"row-id-tree store", DUPSTORE_TREE}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.what);
        int failingRuns = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of the creation fails");
            ASSERT_NO_FATAL_FAILURE(start(kStores[0]));
            std::vector<int32_t> before;
            ASSERT_NO_FATAL_FAILURE(blocksInUse(before));
            QdxCatalogRecord rec = rec_;
            rec.number = kIndex + 1;
            rec.root = 0;
            rec.overflow = 0;
            rec.def.overflowParam = static_cast<int16_t>(f.selector < 0 ? 0 : 1);
            rec.def.overflowStore = static_cast<int16_t>(f.selector < 0 ? 0 : f.selector);
            g_fault = qdxtest::DriverFaults{};
            g_fault.writeFailAt = n;
            g_fault.writesArmed = true;
            const int rc = btree_create(cs_, 2, &rec);
            g_fault.writesArmed = false;
            const bool failed = g_fault.writesFailed > 0;
            g_fault = qdxtest::DriverFaults{};
            if (!failed) {
                ASSERT_EQ(rc, 0) << "the creation failed with every write working: " << last_error();
                break;
            }
            if (rc == 0) continue;
            ++failingRuns;
            std::vector<int32_t> after;
            ASSERT_NO_FATAL_FAILURE(blocksInUse(after));
            EXPECT_EQ(after, before) << "a failed creation left blocks taken";
            if (HasFailure()) return;
        }
        EXPECT_GT(failingRuns, 0) << "no failed write made the creation fail";
    }
}
} // namespace
