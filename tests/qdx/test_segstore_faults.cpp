// The segment store's changes of its block lists (a block taken for a new
// segment run or handed out whole, a whole block freed) while the cache holds
// three blocks, all dirty and none of them the store's: every block the call
// fetches must first have another written out, and one of those writes fails.
// The call either fails with the store as it was, or succeeds; the header in
// the files then describes both lists exactly (a drop walks them and checks
// every block's state and the counts).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cache.h"
#include "error.h"
#include "fileset.h"
#include "segstore.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
qdxtest::DriverFaults& g_fault = qdxtest::driverFaults();

constexpr int32_t kTag = 7;
constexpr int32_t kOtherTag = 9;
constexpr int kDataBytes = 127;  // 31 slots to a 4096-byte block

void expectSameStore(const SegStore& got, const SegStore& want, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(got.dataHead, want.dataHead);
    EXPECT_EQ(got.dataCount, want.dataCount);
    EXPECT_EQ(got.freeHead, want.freeHead);
    EXPECT_EQ(got.freeCount, want.freeCount);
    for (int i = 0; i < SEG_CLASSES; ++i) {
        EXPECT_EQ(got.freeTable[i].block, want.freeTable[i].block) << "class " << i;
        EXPECT_EQ(got.freeTable[i].pos, want.freeTable[i].pos) << "class " << i;
        EXPECT_EQ(got.freeTable[i].len, want.freeTable[i].len) << "class " << i;
    }
}

class SegStoreFaults : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    // New files and a store whose data-block list is c b d0 (d0 the block
    // the creation added, its whole run free) and whose free-block list is a;
    // with write-back, or with every change written at once.
    void start(bool writeBack = true)
    {
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_segstore_fault_", 3));
        if (!writeBack) {
            set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
            ASSERT_NO_FATAL_FAILURE(reopenFiles());
        }
        header_ = segstore_create(cs_, kTag, ODB, kDataBytes);
        ASSERT_GT(header_, 0) << last_error();
        ASSERT_EQ(segstore_open(&s_, cs_, kTag, ODB, header_), 0) << last_error();
        d0_ = s_.dataHead;
        int32_t* whole[] = {&a_, &b_, &c_};
        for (int32_t* w : whole) {
            uint8_t* data = segstore_new_block(&s_, w);
            ASSERT_NE(data, nullptr) << last_error();
            ASSERT_EQ(cache_release(cs_, data, CACHE_WRITE), 0);
        }
        ASSERT_NO_FATAL_FAILURE(hold(a_));
        ASSERT_EQ(segstore_free_block(&s_, a_, held_), 0) << last_error();
        ASSERT_EQ(s_.freeHead, a_);
        ASSERT_EQ(s_.dataHead, c_);
    }

    // Fills the cache with three dirty blocks of another owner, so that the
    // header and every data block must be read again, each after a write.
    void fillCache()
    {
        for (int i = 0; i < 3; ++i) {
            int32_t block = 0;
            void* d = cache_allocate(cs_, ODB, kOtherTag, &block);
            ASSERT_NE(d, nullptr) << last_error();
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
        }
        ASSERT_FALSE(cache_holds_block(cs_, ODB, header_));
    }

    // The files hold the store as the handle does, and both of its lists
    // are whole (a drop walks them first and frees nothing otherwise).
    void expectFilesMatch(const std::string& what)
    {
        SCOPED_TRACE(what);
        const SegStore held = s_;
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        SegStore fromFiles;
        ASSERT_EQ(segstore_open(&fromFiles, cs_, kTag, ODB, header_), 0) << last_error();
        expectSameStore(fromFiles, held, "the header in the files");
        EXPECT_EQ(segstore_drop(&fromFiles), 0) << last_error();
    }

    // The blocks of the store's kind in use by the allocation record in the
    // files; they are closed and opened again first.
    int32_t blocksInUse()
    {
        EXPECT_NO_FATAL_FAILURE(reopenFiles());
        AllocRecord r{};
        EXPECT_EQ(fileset_read_alloc(fs_, ODB, &r), 0) << last_error();
        return r.lastBlock - r.freeCount;
    }

    // The slots on the handle's free-run lists, every run followed through
    // the link in its first slot.
    int freeSlots()
    {
        int total = 0;
        for (int c = 0; c < SEG_CLASSES; ++c) {
            OverflowRef r = s_.freeTable[c];
            for (int steps = 0; r.block != 0; ++steps) {
                if (steps > s_.slotsPerBlock) {
                    ADD_FAILURE() << "free-run list of class " << c << " does not end";
                    return -1;
                }
                auto* b = static_cast<uint8_t*>(cache_fetch(cs_, ODB, r.block, kTag));
                if (b == nullptr) {
                    ADD_FAILURE() << "block " << r.block << ": " << last_error();
                    return -1;
                }
                const uint8_t* slot = b + SEG_BLOCK_HEADER + (r.pos - 1) * s_.slotSize;
                EXPECT_EQ(slot[0], 'f') << "class " << c << " run at " << r.pos;
                total += r.len;
                const OverflowRef next{seg_rd32(slot + 1), seg_rd16(slot + 5), seg_rd16(slot + 7)};
                EXPECT_EQ(cache_release(cs_, b, CACHE_UNPIN), 0);
                r = next;
            }
        }
        return total;
    }

public:
    // The caller's fetch of a whole block it is about to free.
    void hold(int32_t block)
    {
        held_ = segstore_fetch_block(&s_, block);
        heldBlock_ = block;
        ASSERT_NE(held_, nullptr) << last_error();
    }

    SegStore s_{};
    uint8_t* held_ = nullptr;
    int32_t heldBlock_ = 0;
    int32_t header_ = 0;
    int32_t d0_ = 0, a_ = 0, b_ = 0, c_ = 0;
};

// The changes under test, as the store's callers make them: 0 when the call
// succeeded, -1 when it failed; whatever the call handed out pinned is given
// back.
int takeWhole(SegStoreFaults& t)
{
    int32_t block = 0;
    uint8_t* data = segstore_new_block(&t.s_, &block);
    if (data == nullptr) return -1;
    EXPECT_EQ(cache_release(t.s_.cs, data, CACHE_WRITE), 0);
    return 0;
}

int takeRun(SegStoreFaults& t)
{
    OverflowRef ref;
    uint8_t* data = nullptr;
    if (segstore_allocate(&t.s_, t.s_.slotsPerBlock, &ref, &data) != 0) return -1;
    EXPECT_EQ(segstore_release(&t.s_, ref, data, true), 0) << last_error();
    return 0;
}

// The caller fetched the block before (held_).
int freeHeld(SegStoreFaults& t) { return segstore_free_block(&t.s_, t.heldBlock_, t.held_); }

struct ListChange
{
    const char* what;
    void (*prepare)(SegStoreFaults&);  // before the cache is filled
    int (*change)(SegStoreFaults&);
};

const ListChange kChanges[] = {
    {"a whole block from the free-block list", [](SegStoreFaults&) {}, takeWhole},
    // The free-block list is emptied first.
    {"a whole block new to the store", [](SegStoreFaults& t) { ASSERT_EQ(takeWhole(t), 0); }, takeWhole},
    // d0's whole run is taken first.
    {"a run that needs a data block from the free-block list", [](SegStoreFaults& t) { ASSERT_EQ(takeRun(t), 0); },
     takeRun},
    {"freeing the data-block list's head", [](SegStoreFaults& t) { t.hold(t.c_); }, freeHeld},
    {"freeing a block behind the head", [](SegStoreFaults& t) { t.hold(t.b_); }, freeHeld},
};

// Each change fetches the header and one or two data blocks, each fetch after
// a write. With each of those writes failing in turn, the change is all or
// nothing. One that fetched the header after marking a block failed with the
// handle changed and the files' header as before: a block taken from the
// free-block list still named as its head ('u' on the free list) or a freed
// block still on the data-block list ('f' there), and a drop failed 22003; a
// new block named by no list; a block freed behind the head left its
// neighbour unlinked while the count still held it (22005).
TEST_F(SegStoreFaults, ListChangeIsAllOrNothingWhateverWriteFails)
{
    for (const ListChange& c : kChanges) {
        SCOPED_TRACE(c.what);
        // A first run counts the writes the change makes.
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
        ASSERT_NO_FATAL_FAILURE(fillCache());
        g_fault = qdxtest::DriverFaults{};
        g_fault.writesArmed = true;
        ASSERT_EQ(c.change(*this), 0) << last_error();
        g_fault.writesArmed = false;
        const int writes = g_fault.writes;
        ASSERT_GE(writes, 2) << "the change must write blocks out to make room";
        ASSERT_NO_FATAL_FAILURE(expectFilesMatch("without a fault"));

        const int partsBefore =
            ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
            ASSERT_NO_FATAL_FAILURE(start());
            ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
            ASSERT_NO_FATAL_FAILURE(fillCache());
            const SegStore before = s_;
            g_fault = qdxtest::DriverFaults{};
            g_fault.writeFailAt = n;
            g_fault.writesArmed = true;
            const int rc = c.change(*this);
            g_fault.writesArmed = false;
            EXPECT_EQ(g_fault.writesFailed, 1);
            if (rc != 0) expectSameStore(s_, before, "a failed call changed the handle");
            ASSERT_NO_FATAL_FAILURE(expectFilesMatch(rc == 0 ? "after the call" : "after the failed call"));
            // One failing write is enough to show a case's fault.
            if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() > partsBefore)
                break;
        }
    }
}

// A caller that frees a whole block may hold other blocks of the store
// pinned. The block before it on the data-block list, pinned by the caller,
// cannot be written (20105): the call fails with nothing changed and leaves
// the caller's pin alone, where it used to leave that block unlinked in the
// cache and pinned once more (the next free of the block then found it on no
// list, 22005). Any other block pinned takes the cache past its three
// buffers, which the call is allowed.
TEST_F(SegStoreFaults, FreeWholeBlockWhileTheCallerHoldsAnother)
{
    struct Case
    {
        const char* what;
        int32_t SegStoreFaults::*pinned;
        int expectRc;
        int expectCode;
    };
    const Case cases[] = {
        {"the block before it", &SegStoreFaults::c_, -1, 20105},
        {"a block elsewhere on the list", &SegStoreFaults::d0_, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        uint8_t* other = segstore_fetch_block(&s_, this->*c.pinned);
        ASSERT_NE(other, nullptr) << last_error();
        const SegStore before = s_;
        ASSERT_NO_FATAL_FAILURE(hold(b_));
        set_error(0);
        EXPECT_EQ(segstore_free_block(&s_, b_, held_), c.expectRc);
        if (c.expectRc != 0) {
            EXPECT_EQ(last_error(), c.expectCode);
            expectSameStore(s_, before, "a failed call changed the handle");
        } else {
            EXPECT_EQ(s_.freeHead, b_);
        }
        EXPECT_EQ(cache_release(cs_, other, CACHE_UNPIN), 0) << last_error();
        if (c.expectRc != 0) {
            // The caller's pin given back, the block before it is as it was
            // and pinned by no one: the free goes through.
            ASSERT_NO_FATAL_FAILURE(hold(b_));
            EXPECT_EQ(segstore_free_block(&s_, b_, held_), 0) << last_error();
            EXPECT_EQ(s_.freeHead, b_);
        }
        ASSERT_NO_FATAL_FAILURE(expectFilesMatch("after the call"));
    }
}

// A block on neither of the store's lists (here one freed already, fetched
// by the caller as it stands) is refused: the call fails with 22005 (an
// invalid reference), the lists as they were and the caller's pin given back.
TEST_F(SegStoreFaults, FreeOfABlockOnNoListIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto* raw = static_cast<uint8_t*>(cache_fetch(cs_, ODB, a_, kTag));
    ASSERT_NE(raw, nullptr) << last_error();
    const SegStore before = s_;
    set_error(0);
    EXPECT_EQ(segstore_free_block(&s_, a_, raw), -1);
    EXPECT_EQ(last_error(), 22005);
    expectSameStore(s_, before, "a refused free changed the handle");
    ASSERT_NO_FATAL_FAILURE(expectFilesMatch("after the refused free"));
}

// A clear frees every data block of both lists and gives the store one new
// data block whose slots are one free run; a drop frees every data block and
// then the header. With write-back every block either fetches must first have
// another written out; without it every change is written at once. Whatever
// write fails, or from whichever read on the reads fail, a call
// that fails leaves the header in the files naming exactly the blocks the
// store still has, each list whole: every block of the kind in use is the
// header, a block of the store's lists or one of the cache's three; the call
// can then be made again. A clear that succeeds leaves one data block, its
// whole run free, and after a drop only the cache's three blocks are in use.
// A call that failed to fetch a block part-way used to leave the header
// naming the blocks it had freed (a drop then met a freed block, 22006), and
// one that could not fetch the header after freeing them all left the header
// as it was. A drop whose write-at-once of the freed header failed used to
// fail with the header freed all the same, so that the drop made again freed
// it a second time (and the header no longer opened, 22002).
TEST_F(SegStoreFaults, ClearOrDropLeavesTheHeaderNamingWhatTheStoreHas)
{
    struct Call
    {
        const char* what;
        int (*call)(SegStore*);
        bool keepsStore;
    };
    const Call kCalls[] = {{"clear", segstore_clear, true}, {"drop", segstore_drop, false}};
    constexpr int32_t kCacheBlocks = 3;  // fillCache's blocks of another owner
    // The store as the files hold it is the one the handle describes and
    // names every block of its kind in use but the cache's; a clear that
    // succeeded left one data block whose whole run is free.
    auto expectStore = [&](const SegStore& held, bool cleared) {
        const int32_t inUse = blocksInUse();
        SegStore fromFiles;
        ASSERT_EQ(segstore_open(&fromFiles, cs_, kTag, ODB, header_), 0) << last_error();
        expectSameStore(fromFiles, held, "the header in the files");
        EXPECT_EQ(inUse, 1 + fromFiles.dataCount + fromFiles.freeCount + kCacheBlocks)
            << "blocks in use that the store does not name";
        if (!cleared) return;
        EXPECT_EQ(fromFiles.dataCount, 1);
        EXPECT_EQ(fromFiles.freeCount, 0);
        for (int c = 0; c < SEG_CLASSES; ++c) {
            const OverflowRef& r = fromFiles.freeTable[c];
            const bool whole = c == fromFiles.highClass;
            EXPECT_EQ(r.block, whole ? fromFiles.dataHead : 0) << "class " << c;
            EXPECT_EQ(r.pos, whole ? 1 : 0) << "class " << c;
            EXPECT_EQ(r.len, whole ? fromFiles.slotsPerBlock : 0) << "class " << c;
        }
    };

    for (const bool writeBack : {true, false}) {
        SCOPED_TRACE(writeBack ? "write-back" : "written at once");
        for (const Call& call : kCalls) {
            SCOPED_TRACE(call.what);
            for (const qdxtest::DriverFaultKind& f : qdxtest::kDriverFaultKinds) {
                SCOPED_TRACE(f.what);
                // Run 0 has no fault and counts those the others make.
                int faults = 0;
                for (int n = 0; n <= faults; ++n) {
                    SCOPED_TRACE("fault " + std::to_string(n) + " of " + std::to_string(faults));
                    ASSERT_NO_FATAL_FAILURE(start(writeBack));
                    ASSERT_NO_FATAL_FAILURE(fillCache());
                    g_fault = qdxtest::DriverFaults{};
                    if (n > 0) f.arm(n);
                    g_fault.writesArmed = true;
                    const int rc = call.call(&s_);
                    if (n == 0) {
                        ASSERT_EQ(rc, 0) << last_error();
                        faults = f.count();
                        ASSERT_GE(faults, 4) << "the call must read the blocks and write others out";
                    }
                    g_fault = qdxtest::DriverFaults{};
                    SCOPED_TRACE(rc == 0 ? "the call succeeded" : "the call failed");
                    SegStore again = s_;
                    if (rc != 0) {
                        ASSERT_NO_FATAL_FAILURE(expectStore(s_, false));
                        ASSERT_EQ(segstore_open(&again, cs_, kTag, ODB, header_), 0) << last_error();
                        ASSERT_EQ(call.call(&again), 0) << last_error();
                    }
                    if (call.keepsStore) {
                        ASSERT_NO_FATAL_FAILURE(expectStore(again, true));
                        ASSERT_EQ(segstore_open(&again, cs_, kTag, ODB, header_), 0) << last_error();
                        ASSERT_EQ(segstore_drop(&again), 0) << last_error();
                    }
                    EXPECT_EQ(blocksInUse(), kCacheBlocks) << "blocks left taken after the drop";
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// A creation takes the header block and then the first data block, each
// after a dirty block of another owner was written out to make room in the
// cache of three. Whatever write fails, a creation that fails leaves no block
// of the kind taken (it used to keep the header block, named by nothing,
// when the data block could not be had), and one that succeeds gives a store
// that opens and drops.
TEST_F(SegStoreFaults, FailedCreateLeavesNoBlockTaken)
{
    constexpr int32_t kCacheBlocks = 3;  // fillCache's blocks of another owner
    int writes = 0;
    for (int n = 0; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_segstore_fault_", 3));
        header_ = 0;
        ASSERT_NO_FATAL_FAILURE(fillCache());
        g_fault = qdxtest::DriverFaults{};
        g_fault.writeFailAt = n;
        g_fault.writesArmed = true;
        header_ = segstore_create(cs_, kTag, ODB, kDataBytes);
        g_fault.writesArmed = false;
        if (n == 0) {
            ASSERT_GT(header_, 0) << last_error();
            writes = g_fault.writes;
            ASSERT_GE(writes, 4) << "both blocks must be had by writing others out";
        } else {
            EXPECT_EQ(g_fault.writesFailed, 1);
        }
        g_fault = qdxtest::DriverFaults{};
        if (header_ == 0) {
            EXPECT_EQ(blocksInUse(), kCacheBlocks) << "blocks left taken by the failed creation";
            continue;
        }
        ASSERT_EQ(segstore_open(&s_, cs_, kTag, ODB, header_), 0) << last_error();
        EXPECT_EQ(s_.dataCount, 1);
        ASSERT_EQ(segstore_drop(&s_), 0) << last_error();
        EXPECT_EQ(blocksInUse(), kCacheBlocks) << "blocks left taken after the drop";
    }
}

// Without write-back every change of a resize is written at once: the
// header as the new segment is taken, the new segment's block with the data
// copied in, then the old segment's block and the header as it is freed.
// Whichever write fails, a resize that fails leaves the reference, its data
// and the store's block lists unchanged, and every slot of the store's one
// block of runs but the segment's on a free-run list; it used to keep the new
// segment taken and named by nothing when the write of its data failed. One
// that succeeds moved the data into a longer segment.
TEST_F(SegStoreFaults, FailedResizeLeavesNoSlotTaken)
{
    constexpr int kLen = 2;
    const size_t bytes = static_cast<size_t>(kLen) * (kDataBytes + 1) - 1;
    const auto expectData = [&](const OverflowRef& ref) {
        uint8_t* data = nullptr;
        ASSERT_EQ(segstore_load(&s_, ref, &data), 0) << last_error();
        for (size_t i = 0; i < bytes; ++i)
            if (data[i] != static_cast<uint8_t>(i * 7 + 1)) {
                ADD_FAILURE() << "data byte " << i;
                break;
            }
        EXPECT_EQ(segstore_release(&s_, ref, data, false), 0) << last_error();
    };
    int writes = 0;
    for (int n = 0; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
        ASSERT_NO_FATAL_FAILURE(start());
        set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        ASSERT_EQ(segstore_open(&s_, cs_, kTag, ODB, header_), 0) << last_error();
        OverflowRef ref;
        uint8_t* data = nullptr;
        ASSERT_EQ(segstore_allocate(&s_, kLen, &ref, &data), 0) << last_error();
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_EQ(segstore_release(&s_, ref, data, true), 0) << last_error();
        const SegStore before = s_;
        const OverflowRef old = ref;
        g_fault = qdxtest::DriverFaults{};
        g_fault.writeFailAt = n;
        g_fault.writesArmed = true;
        const int rc = segstore_resize(&s_, &ref, 1);
        g_fault.writesArmed = false;
        if (n == 0) {
            ASSERT_EQ(rc, 0) << last_error();
            writes = g_fault.writes;
            ASSERT_GE(writes, 4) << "every change must be written at once";
        } else {
            EXPECT_EQ(g_fault.writesFailed, 1);
        }
        g_fault = qdxtest::DriverFaults{};
        if (rc != 0) {
            EXPECT_EQ(s_.dataHead, before.dataHead);
            EXPECT_EQ(s_.dataCount, before.dataCount);
            EXPECT_EQ(s_.freeHead, before.freeHead);
            EXPECT_EQ(s_.freeCount, before.freeCount);
            EXPECT_EQ(ref.block, old.block);
            EXPECT_EQ(ref.pos, old.pos);
            EXPECT_EQ(ref.len, old.len);
        } else {
            EXPECT_EQ(ref.len, kLen + 1);
        }
        EXPECT_EQ(freeSlots(), s_.slotsPerBlock - ref.len) << "slots neither free nor in the segment";
        ASSERT_NO_FATAL_FAILURE(expectData(ref));
        ASSERT_NO_FATAL_FAILURE(expectFilesMatch(rc == 0 ? "after the resize" : "after the failed resize"));
    }
}

// A caller may hold a block of the store pinned while the store is cleared.
// The cache refuses to free that block (20107), which stops the clear after
// the blocks before it on the lists: the header then names the rest, the
// caller's pin is left alone, and once it is given back a clear goes
// through. Such a clear used to leave the header naming the blocks it had
// freed, and the pinned block pinned once more.
TEST_F(SegStoreFaults, ClearWhileTheCallerHoldsABlock)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The data-block list is c b d0, the free-block list a: c goes first.
    ASSERT_NO_FATAL_FAILURE(hold(b_));
    set_error(0);
    EXPECT_EQ(segstore_clear(&s_), -1);
    EXPECT_EQ(last_error(), 20107);
    EXPECT_EQ(s_.dataHead, b_);
    EXPECT_EQ(s_.dataCount, 2);
    EXPECT_EQ(s_.freeHead, a_);
    EXPECT_EQ(s_.freeCount, 1);
    // The caller's pin is its only one: the block can be freed with it.
    ASSERT_EQ(segstore_free_block(&s_, b_, held_), 0) << last_error();
    ASSERT_NO_FATAL_FAILURE(expectFilesMatch("after the failed clear"));

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(hold(b_));
    ASSERT_EQ(segstore_clear(&s_), -1);
    ASSERT_EQ(cache_release(cs_, held_, CACHE_UNPIN), 0) << last_error();
    ASSERT_EQ(segstore_clear(&s_), 0) << last_error();
    EXPECT_EQ(s_.dataCount, 1);
    EXPECT_EQ(s_.freeCount, 0);
    ASSERT_NO_FATAL_FAILURE(expectFilesMatch("after the clear"));
}

// A caller holding the header pinned makes the cache refuse to free it once
// the drop has freed every data block: the drop fails with 20107, leaves the
// caller's pin alone and gives back its own, and the header, kept, names
// what the store has left (nothing). Once the caller lets go, the store
// opened from that header drops, and only the cache's blocks stay in use.
// Such a drop used to keep its pin on the header (no later drop could free
// it) and leave it naming the blocks it had freed.
TEST_F(SegStoreFaults, DropWhileTheCallerHoldsTheHeader)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int32_t cacheBlocks = blocksInUse() - 1 - s_.dataCount - s_.freeCount;
    // The count opened the files again: the handle is taken from the new cache.
    ASSERT_EQ(segstore_open(&s_, cs_, kTag, ODB, header_), 0) << last_error();
    auto* caller = static_cast<uint8_t*>(cache_fetch(cs_, ODB, header_, kTag));
    ASSERT_NE(caller, nullptr) << last_error();
    set_error(0);
    EXPECT_EQ(segstore_drop(&s_), -1);
    EXPECT_EQ(last_error(), 20107);
    EXPECT_EQ(s_.dataCount, 0);
    EXPECT_EQ(s_.freeCount, 0);
    ASSERT_EQ(cache_release(cs_, caller, CACHE_UNPIN), 0) << last_error();
    SegStore again;
    ASSERT_EQ(segstore_open(&again, cs_, kTag, ODB, header_), 0) << last_error();
    expectSameStore(again, s_, "the header the failed drop kept");
    ASSERT_EQ(segstore_drop(&again), 0) << last_error();
    EXPECT_EQ(blocksInUse(), cacheBlocks) << "blocks left taken after the drop";
}

// A store header whose sizes are not those a creation on this block size
// gives, or whose list heads or counts are negative, is refused with 22002
// (each field damaged alone, the others as made).
TEST_F(SegStoreFaults, OpenRefusesADamagedHeader)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The header as damaged is refused; with its first `size` bytes put back
    // from `saved`, the store opens again.
    const auto expectRefusedUntilRestored = [&](const uint8_t* saved, size_t size) {
        SegStore opened;
        set_error(0);
        EXPECT_EQ(segstore_open(&opened, cs_, kTag, ODB, header_), -1);
        EXPECT_EQ(last_error(), 22002);
        ASSERT_NO_FATAL_FAILURE(
            patchCachedBlock(ODB, header_, kTag, [&](uint8_t* h) { std::memcpy(h, saved, size); }));
        ASSERT_EQ(segstore_open(&opened, cs_, kTag, ODB, header_), 0) << last_error();
    };
    struct Case
    {
        const char* what;
        int offset;
        int width;
        int32_t value;
    };
    const Case cases[] = {
        {"magic", 0, 2, 0x2223},
        {"slot size", 2, 2, 200},
        {"slots per block", 4, 2, 30},
        {"highest class", 6, 2, 4},
        {"negative data-block list head", 8, 4, -1},
        {"negative data-block count", 12, 4, -2},
        {"negative free-block list head", 16, 4, -3},
        {"negative free-block count", 20, 4, -4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        uint8_t saved[24];
        ASSERT_NO_FATAL_FAILURE(patchCachedBlock(ODB, header_, kTag, [&](uint8_t* h) {
            std::memcpy(saved, h, sizeof saved);
            if (c.width == 2)
                seg_wr16(h + c.offset, static_cast<uint16_t>(c.value));
            else
                seg_wr32(h + c.offset, c.value);
        }));
        expectRefusedUntilRestored(saved, sizeof saved);
        if (HasFatalFailure()) return;
    }
    // Sizes that agree with one another and with the block size, but whose
    // slot has no room for a free run's link beside its tag byte, are
    // refused too: a free run at a block's end would be written past it.
    uint8_t saved[8];
    const int slot = SEG_MIN_DATA_BYTES;
    const int perBlock = (cache_block_size(cs_) - SEG_BLOCK_HEADER) / slot;
    ASSERT_NO_FATAL_FAILURE(patchCachedBlock(ODB, header_, kTag, [&](uint8_t* h) {
        std::memcpy(saved, h, sizeof saved);
        seg_wr16(h + 2, static_cast<uint16_t>(slot));
        seg_wr16(h + 4, static_cast<uint16_t>(perBlock));
        seg_wr16(h + 6, static_cast<uint16_t>(seg_class(perBlock)));
    }));
    expectRefusedUntilRestored(saved, sizeof saved);
}

// A release names the store, the run and the data the load handed out; one
// that lacks any of them is refused with 22001 and the run stays pinned, as
// is a load without its store or its out pointer. A fetch of block 0 is
// refused as a bad reference.
TEST_F(SegStoreFaults, MissingArgumentsAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(start());
    OverflowRef ref;
    uint8_t* data = nullptr;
    ASSERT_EQ(segstore_allocate(&s_, 2, &ref, &data), 0) << last_error();
    struct Case
    {
        const char* what;
        SegStore* s;
        OverflowRef ref;
        uint8_t* data;
    };
    const Case cases[] = {
        {"no store", nullptr, ref, data},
        {"no data", &s_, ref, nullptr},
        {"position 0", &s_, OverflowRef{ref.block, 0, ref.len}, data},
    };
    for (const Case& c : cases)
    {
        set_error(0);
        EXPECT_EQ(segstore_release(c.s, c.ref, c.data, true), -1) << c.what;
        EXPECT_EQ(last_error(), 22001) << c.what;
    }
    // A load that lacks the store or the place for the data pointer is
    // refused the same way, without pinning the run again.
    uint8_t* loaded = nullptr;
    const struct
    {
        const char* what;
        SegStore* s;
        uint8_t** out;
    } loads[] = {{"load with no store", nullptr, &loaded}, {"load with nowhere to put the data", &s_, nullptr}};
    for (const auto& c : loads)
    {
        set_error(0);
        EXPECT_EQ(segstore_load(c.s, ref, c.out), -1) << c.what;
        EXPECT_EQ(last_error(), 22001) << c.what;
        EXPECT_EQ(loaded, nullptr) << c.what;
    }
    // A clear or a drop without a store, or of one never opened (no cache
    // set), is refused the same way.
    SegStore unopened;
    for (SegStore* s : {static_cast<SegStore*>(nullptr), &unopened})
    {
        SCOPED_TRACE(s == nullptr ? "no store" : "store never opened");
        set_error(0);
        EXPECT_EQ(segstore_clear(s), -1);
        EXPECT_EQ(last_error(), 22001);
        set_error(0);
        EXPECT_EQ(segstore_drop(s), -1);
        EXPECT_EQ(last_error(), 22001);
    }
    // Still pinned once: the write goes through.
    EXPECT_EQ(segstore_release(&s_, ref, data, true), 0) << last_error();
    // Block 0 is no block of the store.
    set_error(0);
    EXPECT_EQ(segstore_fetch_block(&s_, 0), nullptr);
    EXPECT_EQ(last_error(), 22005);
}
} // namespace
