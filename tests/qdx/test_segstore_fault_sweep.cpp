// A scripted run of segment-store changes (segments taken, rewritten, moved to
// longer ones and given back; whole blocks taken and freed; flushes) beside
// dirty blocks of another owner, on caches of three buffers, with and without
// write-back. Each run makes one device fault: the n-th write fails, or every
// read from the n-th on. The script stops at the first call that fails; the
// caches are then closed and everything is read back from the files:
//  - every change reported as made is there, a failed one wholly or not at all;
//  - the slots of the store's blocks of runs are each in exactly one segment
//    or free run, and every block of the kind is owned exactly once (the
//    store's header and lists, the other owner, the kind's free list);
//  - everything can then be freed and the store dropped, which leaves just
//    the other owner's blocks in use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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
constexpr int kDataBytes = 127;  // 31 slots of 128 bytes to a 4096-byte block
constexpr int kOthers = 3;

using Bytes = std::vector<uint8_t>;

// What the files must hold of a segment, a whole block or a block of the
// other owner: its bytes, or (after a change that failed) either of two.
struct Expect
{
    Bytes now;
    Bytes alt;  // empty: none
    bool matches(const uint8_t* p, size_t n) const
    {
        const auto same = [&](const Bytes& b) {
            return !b.empty() && b.size() <= n && std::memcmp(p, b.data(), b.size()) == 0;
        };
        return same(now) || same(alt);
    }
};

struct Segment
{
    OverflowRef ref;
    Expect bytes;
};

struct WholeBlock
{
    int32_t block = 0;
    Expect bytes;  // the bytes after the block's 8-byte header
};

Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    return b;
}

class SegStoreFaultSweep : public qdxtest::FaultyFilesTest<::testing::Test>
{
protected:
    // New files (write-back or not) with a store and the other owner's
    // blocks, each of those written once.
    void start(bool writeBack)
    {
        ASSERT_NO_FATAL_FAILURE(restartFiles("qdx_segstore_sweep_", 3));
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack ? 1 : 0);
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        header_ = segstore_create(cs_, kTag, ODB, kDataBytes);
        ASSERT_GT(header_, 0) << last_error();
        ASSERT_EQ(segstore_open(&s_, cs_, kTag, ODB, header_), 0) << last_error();
        segs_.clear();
        wholes_.clear();
        others_.clear();
        seed_ = 0;
        for (int i = 0; i < kOthers; ++i) {
            int32_t block = 0;
            auto* d = static_cast<uint8_t*>(cache_allocate(cs_, ODB, kOtherTag, &block));
            ASSERT_NE(d, nullptr) << last_error();
            const Bytes v = pattern(static_cast<size_t>(blockSize()), ++seed_);
            std::memcpy(d, v.data(), v.size());
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
            others_.push_back(WholeBlock{block, Expect{v, {}}});
        }
    }

    int blockSize() const { return cache_block_size(cs_); }
    size_t segBytes(int len) const { return static_cast<size_t>(len) * static_cast<size_t>(s_.slotSize) - 1; }

    // ---- the script's calls: 0 made, -1 failed (the model says what a
    // failed one may have left) ----

    int allocate(const std::string& name, int len)
    {
        OverflowRef ref;
        uint8_t* data = nullptr;
        if (segstore_allocate(&s_, len, &ref, &data) != 0) return -1;
        const Bytes v = pattern(segBytes(len), ++seed_);
        std::memcpy(data, v.data(), v.size());
        // Taken: a failed write leaves the data in the cache for a later one.
        segs_[name] = Segment{ref, Expect{v, {}}};
        return segstore_release(&s_, ref, data, true);
    }

    int rewrite(const std::string& name)
    {
        Segment& g = segs_.at(name);
        uint8_t* data = nullptr;
        if (segstore_load(&s_, g.ref, &data) != 0) return -1;
        const Bytes v = pattern(segBytes(g.ref.len), ++seed_);
        std::memcpy(data, v.data(), v.size());
        const int rc = segstore_release(&s_, g.ref, data, true);
        g.bytes = rc == 0 ? Expect{v, {}} : Expect{v, g.bytes.now};
        return rc;
    }

    int resize(const std::string& name, int added)
    {
        Segment& g = segs_.at(name);
        OverflowRef ref = g.ref;
        if (segstore_resize(&s_, &ref, added) != 0) return -1;
        g.ref = ref;
        return 0;
    }

    int freeSegment(const std::string& name)
    {
        if (segstore_free(&s_, segs_.at(name).ref) != 0) return -1;
        segs_.erase(name);
        return 0;
    }

    int takeWhole(const std::string& name)
    {
        int32_t block = 0;
        uint8_t* data = segstore_new_block(&s_, &block);
        if (data == nullptr) return -1;
        const Bytes v = pattern(static_cast<size_t>(blockSize() - SEG_BLOCK_HEADER), ++seed_);
        std::memcpy(data + SEG_BLOCK_HEADER, v.data(), v.size());
        wholes_[name] = WholeBlock{block, Expect{v, {}}};
        return cache_release(cs_, data, CACHE_WRITE);
    }

    int freeWhole(const std::string& name)
    {
        const int32_t block = wholes_.at(name).block;
        uint8_t* data = segstore_fetch_block(&s_, block);
        if (data == nullptr) return -1;
        if (segstore_free_block(&s_, block, data) != 0) return -1;
        wholes_.erase(name);
        return 0;
    }

    int touchOther(int i)
    {
        WholeBlock& o = others_[static_cast<size_t>(i)];
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, ODB, o.block, kOtherTag));
        if (d == nullptr) return -1;
        const Bytes v = pattern(static_cast<size_t>(blockSize()), ++seed_);
        std::memcpy(d, v.data(), v.size());
        const int rc = cache_release(cs_, d, CACHE_WRITE);
        o.bytes = rc == 0 ? Expect{v, {}} : Expect{v, o.bytes.now};
        return rc;
    }

    int flushAll() { return cache_flush_all(cs_, true, false); }
    int flushAndDrop() { return cache_flush(cs_, ODB, 0, true); }

    // Runs the script until a call fails: 0 when none did.
    int runScript()
    {
        using Step = std::function<int(SegStoreFaultSweep&)>;
        const Step steps[] = {
            [](SegStoreFaultSweep& t) { return t.allocate("A", 3); },
            [](SegStoreFaultSweep& t) { return t.touchOther(0); },
            [](SegStoreFaultSweep& t) { return t.allocate("B", 5); },
            [](SegStoreFaultSweep& t) { return t.allocate("C", 2); },
            [](SegStoreFaultSweep& t) { return t.takeWhole("W1"); },
            [](SegStoreFaultSweep& t) { return t.touchOther(1); },
            [](SegStoreFaultSweep& t) { return t.resize("A", 2); },
            [](SegStoreFaultSweep& t) { return t.freeSegment("B"); },
            [](SegStoreFaultSweep& t) { return t.rewrite("C"); },
            [](SegStoreFaultSweep& t) { return t.allocate("D", 31); },  // a data block of its own
            [](SegStoreFaultSweep& t) { return t.flushAll(); },
            [](SegStoreFaultSweep& t) { return t.touchOther(2); },
            [](SegStoreFaultSweep& t) { return t.freeWhole("W1"); },
            [](SegStoreFaultSweep& t) { return t.allocate("E", 4); },  // in B's run
            [](SegStoreFaultSweep& t) { return t.takeWhole("W2"); },   // W1 again
            [](SegStoreFaultSweep& t) { return t.rewrite("D"); },
            [](SegStoreFaultSweep& t) { return t.flushAndDrop(); },
            [](SegStoreFaultSweep& t) { return t.resize("E", 10); },
            [](SegStoreFaultSweep& t) { return t.freeSegment("A"); },
            [](SegStoreFaultSweep& t) { return t.takeWhole("W3"); },  // a new block of the kind
            [](SegStoreFaultSweep& t) { return t.touchOther(0); },
            [](SegStoreFaultSweep& t) { return t.freeSegment("D"); },
            [](SegStoreFaultSweep& t) { return t.freeWhole("W2"); },
            [](SegStoreFaultSweep& t) { return t.allocate("F", 20); },
            [](SegStoreFaultSweep& t) { return t.rewrite("E"); },
        };
        for (const Step& step : steps)
            if (step(*this) != 0) return -1;
        return 0;
    }

    // Every block of the kind in use is owned once: the store's header, a
    // block of one of its lists, a block of the other owner; the rest of
    // 1..last is the kind's free list, whose chain holds its count.
    void expectEveryBlockOwnedOnce(const std::vector<int32_t>& storeBlocks)
    {
        AllocRecord r{};
        ASSERT_EQ(fileset_read_alloc(fs_, ODB, &r), 0) << last_error();
        std::map<int32_t, std::string> owner;
        const auto own = [&](int32_t b, const std::string& who) {
            EXPECT_TRUE(b >= 1 && b <= r.lastBlock) << who << " block " << b << " outside 1.." << r.lastBlock;
            const auto [it, fresh] = owner.emplace(b, who);
            EXPECT_TRUE(fresh) << "block " << b << " owned by " << it->second << " and by " << who;
        };
        if (header_ != 0) own(header_, "the store's header");
        for (int32_t b : storeBlocks) own(b, "the store's lists");
        for (const WholeBlock& o : others_) own(o.block, "the other owner");
        Bytes block(static_cast<size_t>(blockSize()));
        int32_t at = r.firstFree;
        int32_t count = 0;
        while (at != 0 && count <= r.lastBlock) {
            own(at, "the kind's free list");
            ++count;
            ASSERT_EQ(fileset_read_block(fs_, ODB, at, block.data()), 0) << last_error();
            std::memcpy(&at, block.data(), sizeof at);
        }
        EXPECT_EQ(count, r.freeCount) << "the kind's free list holds another count than its record";
        EXPECT_EQ(static_cast<int32_t>(owner.size()), r.lastBlock) << "blocks of the kind owned by nothing";
    }

    // The store and the other owner's blocks as the files hold them.
    void expectFilesMatchModel()
    {
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        ASSERT_EQ(segstore_open(&s_, cs_, kTag, ODB, header_), 0) << last_error();
        for (const WholeBlock& o : others_) {
            auto* d = static_cast<uint8_t*>(cache_fetch(cs_, ODB, o.block, kOtherTag));
            ASSERT_NE(d, nullptr) << last_error();
            EXPECT_TRUE(o.bytes.matches(d, static_cast<size_t>(blockSize()))) << "other owner's block " << o.block;
            ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
        }
        // Both lists, each block in its state.
        std::vector<int32_t> dataList, freeList;
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<int32_t>& out = pass == 0 ? dataList : freeList;
            int32_t at = pass == 0 ? s_.dataHead : s_.freeHead;
            const int32_t count = pass == 0 ? s_.dataCount : s_.freeCount;
            while (at != 0 && static_cast<int32_t>(out.size()) <= count) {
                auto* b = static_cast<uint8_t*>(cache_fetch(cs_, ODB, at, kTag));
                ASSERT_NE(b, nullptr) << last_error();
                EXPECT_EQ(seg_rd16(b), 0x4321) << "block " << at;
                EXPECT_EQ(b[2], pass == 0 ? 'u' : 'f') << "block " << at;
                out.push_back(at);
                at = seg_rd32(b + 4);
                ASSERT_EQ(cache_release(cs_, b, CACHE_UNPIN), 0);
            }
            EXPECT_EQ(static_cast<int32_t>(out.size()), count) << (pass == 0 ? "data" : "free") << "-block list";
            EXPECT_EQ(at, 0) << (pass == 0 ? "data" : "free") << "-block list does not end at its count";
        }
        std::vector<int32_t> all = dataList;
        all.insert(all.end(), freeList.begin(), freeList.end());
        ASSERT_NO_FATAL_FAILURE(expectEveryBlockOwnedOnce(all));

        // Whole blocks on the data-block list with their bytes.
        std::set<int32_t> runBlocks(dataList.begin(), dataList.end());
        for (const auto& [name, w] : wholes_) {
            EXPECT_EQ(runBlocks.erase(w.block), 1u) << "whole block " << name << " not on the data-block list";
            uint8_t* b = segstore_fetch_block(&s_, w.block);
            ASSERT_NE(b, nullptr) << name << ": " << last_error();
            EXPECT_TRUE(w.bytes.matches(b + SEG_BLOCK_HEADER, static_cast<size_t>(blockSize() - SEG_BLOCK_HEADER)))
                << "whole block " << name;
            ASSERT_EQ(cache_release(cs_, b, CACHE_UNPIN), 0);
        }
        // Every slot of the blocks of runs lies in one segment or free run.
        std::map<int32_t, std::vector<int>> slots;
        for (int32_t b : runBlocks) slots[b].assign(static_cast<size_t>(s_.slotsPerBlock) + 1, 0);
        const auto take = [&](const OverflowRef& r, const std::string& who) {
            auto it = slots.find(r.block);
            if (it == slots.end()) {
                ADD_FAILURE() << who << " in block " << r.block << ", no block of runs";
                return;
            }
            for (int i = r.pos; i < r.pos + r.len && i <= s_.slotsPerBlock; ++i)
                if (++it->second[static_cast<size_t>(i)] > 1)
                    ADD_FAILURE() << "slot " << i << " of block " << r.block << " taken twice, last by " << who;
        };
        for (const auto& [name, g] : segs_) {
            uint8_t* data = nullptr;
            ASSERT_EQ(segstore_load(&s_, g.ref, &data), 0) << "segment " << name << ": " << last_error();
            EXPECT_TRUE(g.bytes.matches(data, segBytes(g.ref.len))) << "segment " << name;
            ASSERT_EQ(segstore_release(&s_, g.ref, data, false), 0);
            take(g.ref, "segment " + name);
        }
        for (int c = 0; c < SEG_CLASSES; ++c) {
            OverflowRef r = s_.freeTable[c];
            for (int steps = 0; r.block != 0; ++steps) {
                ASSERT_LE(steps, s_.slotsPerBlock * s_.dataCount) << "free-run list " << c << " does not end";
                auto* b = static_cast<uint8_t*>(cache_fetch(cs_, ODB, r.block, kTag));
                ASSERT_NE(b, nullptr) << last_error();
                const uint8_t* slot = b + SEG_BLOCK_HEADER + (r.pos - 1) * s_.slotSize;
                EXPECT_EQ(slot[0], 'f') << "free run " << r.block << "/" << r.pos;
                take(r, "a free run");
                const OverflowRef next{seg_rd32(slot + 1), seg_rd16(slot + 5), seg_rd16(slot + 7)};
                ASSERT_EQ(cache_release(cs_, b, CACHE_UNPIN), 0);
                r = next;
            }
        }
        for (const auto& [b, v] : slots)
            for (int i = 1; i <= s_.slotsPerBlock; ++i)
                EXPECT_EQ(v[static_cast<size_t>(i)], 1) << "slot " << i << " of block " << b << " in no run";
    }

    // Everything freed and the store dropped: only the other owner's blocks
    // stay in use.
    void expectAllCanBeFreed()
    {
        std::vector<std::string> names;
        for (const auto& [name, g] : segs_) names.push_back(name);
        for (const std::string& n : names) ASSERT_EQ(freeSegment(n), 0) << n << ": " << last_error();
        names.clear();
        for (const auto& [name, w] : wholes_) names.push_back(name);
        for (const std::string& n : names) ASSERT_EQ(freeWhole(n), 0) << n << ": " << last_error();
        // Runs from every free run again, then nothing of the store.
        ASSERT_EQ(allocate("G", 31), 0) << last_error();
        ASSERT_EQ(takeWhole("W4"), 0) << last_error();
        ASSERT_EQ(segstore_drop(&s_), 0) << last_error();
        header_ = 0;
        segs_.clear();
        wholes_.clear();
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        ASSERT_NO_FATAL_FAILURE(expectEveryBlockOwnedOnce({}));
    }

    SegStore s_{};
    int32_t header_ = 0;
    int seed_ = 0;
    std::map<std::string, Segment> segs_;
    std::map<std::string, WholeBlock> wholes_;
    std::vector<WholeBlock> others_;
};

TEST_F(SegStoreFaultSweep, EveryFaultLeavesTheFilesWhole)
{
    for (const bool writeBack : {true, false}) {
        SCOPED_TRACE(writeBack ? "write-back" : "written at once");
        for (const qdxtest::DriverFaultKind& f : qdxtest::kDriverFaultKinds) {
            SCOPED_TRACE(f.what);
            int faults = 0;
            for (int n = 0; n <= faults; ++n) {
                SCOPED_TRACE("fault " + std::to_string(n) + " of " + std::to_string(faults));
                ASSERT_NO_FATAL_FAILURE(start(writeBack));
                g_fault = qdxtest::DriverFaults{};
                if (n > 0) f.arm(n);
                g_fault.writesArmed = true;
                const int rc = runScript();
                if (n == 0) {
                    ASSERT_EQ(rc, 0) << last_error();
                    faults = f.count();
                    ASSERT_GE(faults, 10) << "the script must write and read blocks";
                }
                g_fault = qdxtest::DriverFaults{};
                ASSERT_NO_FATAL_FAILURE(expectFilesMatchModel());
                ASSERT_NO_FATAL_FAILURE(expectAllCanBeFreed());
                if (HasFailure()) return;
            }
        }
    }
}
} // namespace
