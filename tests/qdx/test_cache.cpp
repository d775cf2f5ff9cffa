// Block caches over a real file set in a temporary folder, reached through
// KELTA's plain-file functions wrapped in a counting driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "kelta.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace
{
// ---- counting driver over KELTA's plain files -------------------------------

std::atomic<int> readCalls{0};
std::atomic<int> writeCalls{0};
std::atomic<int> syncWrites{0};
std::atomic<bool> failReads{false};
std::atomic<bool> failWrites{false};

int spyRead(int fd, void* buffer, int count)
{
    ++readCalls;
    if (failReads) return 0;
    return f_read(fd, buffer, count);
}

// Every write in order: the file it went to (its descriptor), where, how
// many bytes and whether it asked for the commit.
struct WriteCall
{
    int fd;
    long offset;
    int count;
    bool sync;
};
std::vector<WriteCall> writeLog;

int spyWrite(int fd, const void* buffer, int count, int sync)
{
    ++writeCalls;
    if (sync != 0) ++syncWrites;
    writeLog.push_back({ fd, static_cast<long>(::lseek(fd, 0, SEEK_CUR)), count, sync != 0 });
    if (failWrites) return 0;
    return f_write(fd, buffer, count, sync);
}

FileDriverEntry spyDriver()
{
    FileDriverEntry e = qdxtest::makeFioDriver();
    e.read = spyRead;
    e.write = spyWrite;
    return e;
}

void resetSpy()
{
    readCalls = 0;
    writeCalls = 0;
    syncWrites = 0;
    writeLog.clear();
    failReads = false;
    failWrites = false;
}

using Bytes = std::vector<unsigned char>;

bool allZero(const unsigned char* p, int n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// ---- fixture ---------------------------------------------------------------

class CacheTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        locks_create();
        const FileDriverEntry e = spyDriver();
        ASSERT_EQ(drivers_register(&e, 1), 0);
    }

    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);  // 2047 blocks of 4096 bytes per file
        dir_ = qdxtest::freshPath(::testing::TempDir(), "qdx_cache_").string();
        driver_ = driver_find("fio");
        ASSERT_GE(driver_, 0);
        resetSpy();
    }

    void TearDown() override
    {
        resetSpy();
        if (cs_ != nullptr) cacheset_close(cs_);
        if (fs_ != nullptr) fileset_close(fs_);
        qdxtest::removeFolder(dir_);
    }

    static void setCapacity(int capacity)
    {
        for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(cache_size_key(k), capacity);
    }

    void create()
    {
        fs_ = fileset_create(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << last_error();
        cs_ = cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << last_error();
        bs_ = cache_block_size(cs_);
    }

    void reopen()
    {
        ASSERT_EQ(cacheset_close(cs_), 0) << last_error();
        cs_ = nullptr;
        fileset_close(fs_);
        fs_ = fileset_open(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr) << last_error();
        cs_ = cacheset_make(fs_);
        ASSERT_NE(cs_, nullptr) << last_error();
    }

    std::string fileName(int n) const
    {
        char name[512];
        EXPECT_TRUE(fileset_file_name(dir_.c_str(), n, name, sizeof name));
        std::string s = name;
        std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }

    // Reads a block straight from its file, past the library; false when the
    // file or the block is not there.
    bool onDisk(int kind, int32_t block, Bytes& out) const
    {
        const int perFile = fileset_blocks_per_file(fs_);
        const int file = fileset_file_number(fs_, kind, (block - 1) / perFile + 1);
        if (file < 0) return false;
        const int fd = ::open(fileName(file).c_str(), O_RDONLY);
        if (fd < 0) return false;
        out.assign(static_cast<size_t>(bs_), 0);
        const off_t offset = static_cast<off_t>((block - 1) % perFile + 1) * bs_;
        const ssize_t got = ::pread(fd, out.data(), out.size(), offset);
        ::close(fd);
        return got == bs_;
    }

    bool diskEquals(int kind, int32_t block, const Bytes& expected) const
    {
        Bytes got;
        return onDisk(kind, block, got) && got == expected;
    }

    AllocRecord diskAlloc(int kind) const
    {
        AllocRecord r{-1, -1, -1};
        const int fd = ::open(fileName(0).c_str(), O_RDONLY);
        if (fd < 0) return r;
        unsigned char p[12];
        if (::pread(fd, p, 12, 112 + 12 * kind) == 12)
        {
            std::memcpy(&r.lastBlock, p, 4);
            std::memcpy(&r.firstFree, p + 4, 4);
            std::memcpy(&r.freeCount, p + 8, 4);
        }
        ::close(fd);
        return r;
    }

    // Allocates, fills with a pattern and writes a block; returns its number.
    int32_t allocWritten(int kind, unsigned char fill, int32_t tag = 0)
    {
        int32_t b = 0;
        auto* d = static_cast<unsigned char*>(cache_allocate(cs_, kind, tag, &b));
        EXPECT_NE(d, nullptr) << last_error();
        if (d == nullptr) return 0;
        std::memset(d, fill, static_cast<size_t>(bs_));
        EXPECT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
        return b;
    }

    Bytes filled(unsigned char fill) const { return Bytes(static_cast<size_t>(bs_), fill); }

    std::string dir_;
    int driver_ = -1;
    FileSet* fs_ = nullptr;
    CacheSet* cs_ = nullptr;
    int bs_ = 0;
};

// ---- model-based run ---------------------------------------------------------

struct ModelKind
{
    int kind;
    std::map<int32_t, Bytes> live;   // allocated blocks and their contents
    std::vector<int32_t> freeList;   // back = first free block
    int32_t last = 0;
};

struct Held
{
    int kind;
    int32_t block;
    unsigned char* data;
};

class CacheModelTest : public CacheTest, public ::testing::WithParamInterface<std::tuple<bool, unsigned>>
{
};

// Random allocate / fetch / write / free / flush / reopen against a plain
// copy of every block, on caches of 3 to 6 buffers with 16 hash buckets, so
// that eviction, write-back, hash chains and free-list reuse all happen.
TEST_P(CacheModelTest, MatchesPlainCopy)
{
    const bool writeBack = std::get<0>(GetParam());
    const unsigned seed = std::get<1>(GetParam());
    set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack ? 1 : 0);
    setCapacity(4);
    set_tuning_value(KVT_CACHE_SIZE_SDB, 3);
    set_tuning_value(KVT_CACHE_SIZE_BDB, 6);
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(hash_size_key(k), 16);
    create();

    std::mt19937 rng(seed);
    auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<ModelKind> model = {{SDB, {}, {}, 0}, {IDB, {}, {}, 0}, {BDB, {}, {}, 0}};
    std::vector<Held> held;

    auto heldCount = [&](int kind) {
        return std::count_if(held.begin(), held.end(), [&](const Held& h) { return h.kind == kind; });
    };
    auto isHeld = [&](int kind, int32_t b) {
        return std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.kind == kind && h.block == b; });
    };
    auto pickFree = [&](ModelKind& m, int32_t& out) {  // a live block nobody holds
        std::vector<int32_t> c;
        for (auto& [b, _] : m.live)
            if (!isHeld(m.kind, b)) c.push_back(b);
        if (c.empty()) return false;
        out = c[static_cast<size_t>(rnd(static_cast<int>(c.size())))];
        return true;
    };
    auto scribble = [&](unsigned char* d, Bytes& copy) {
        const int n = 1 + rnd(8);
        for (int i = 0; i < n; ++i)
        {
            const int at = rnd(bs_);
            const auto v = static_cast<unsigned char>(rng());
            d[at] = v;
            copy[static_cast<size_t>(at)] = v;
        }
    };
    auto writeRelease = [&](ModelKind& m, int32_t b, unsigned char* d) {
        scribble(d, m.live[b]);
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
        if (!writeBack)
        {
            EXPECT_TRUE(diskEquals(m.kind, b, m.live[b])) << "kind " << m.kind << " block " << b;
        }
    };
    auto checkDisk = [&](const ModelKind& m) {
        for (auto& [b, bytes] : m.live) EXPECT_TRUE(diskEquals(m.kind, b, bytes)) << "kind " << m.kind << " block " << b;
    };
    auto checkAlloc = [&](const ModelKind& m) {
        const AllocRecord r = diskAlloc(m.kind);
        EXPECT_EQ(r.lastBlock, m.last);
        EXPECT_EQ(r.freeCount, static_cast<int32_t>(m.freeList.size()));
        EXPECT_EQ(r.firstFree, m.freeList.empty() ? 0 : m.freeList.back());
    };
    auto releaseAllHeld = [&]() {
        for (const Held& h : held) ASSERT_EQ(cache_release(cs_, h.data, CACHE_UNPIN), 0);
        held.clear();
    };

    for (int step = 0; step < 2500 && !HasFatalFailure(); ++step)
    {
        SCOPED_TRACE("step " + std::to_string(step));
        ModelKind& m = model[static_cast<size_t>(rnd(3))];
        const int op = rnd(100);
        if (op < 22)
        {
            // Allocate: the freed block that was freed last, else the next one.
            int32_t b = 0;
            auto* d = static_cast<unsigned char*>(cache_allocate(cs_, m.kind, 0, &b));
            ASSERT_NE(d, nullptr) << last_error();
            const int32_t expected = m.freeList.empty() ? m.last + 1 : m.freeList.back();
            ASSERT_EQ(b, expected);
            if (m.freeList.empty())
                m.last = b;
            else
                m.freeList.pop_back();
            ASSERT_TRUE(allZero(d, bs_));
            m.live[b] = Bytes(static_cast<size_t>(bs_), 0);
            if (!writeBack)
            {
                EXPECT_TRUE(diskEquals(m.kind, b, m.live[b]));
            }
            if (heldCount(m.kind) < 2 && rnd(4) == 0)
                held.push_back({m.kind, b, d});
            else if (rnd(2) == 0)
                writeRelease(m, b, d);
            else
                ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
        }
        else if (op < 55)
        {
            int32_t b = 0;
            if (!pickFree(m, b)) continue;
            auto* d = static_cast<unsigned char*>(cache_fetch(cs_, m.kind, b, 0));
            ASSERT_NE(d, nullptr) << last_error();
            ASSERT_EQ(0, std::memcmp(d, m.live[b].data(), static_cast<size_t>(bs_))) << "kind " << m.kind << " block " << b;
            const int what = rnd(10);
            if (what < 4)
                writeRelease(m, b, d);
            else if (what < 8 || heldCount(m.kind) >= 2)
                ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
            else
                held.push_back({m.kind, b, d});
        }
        else if (op < 65)
        {
            int32_t b = 0;
            if (!pickFree(m, b)) continue;
            void* d = cache_fetch(cs_, m.kind, b, 0);
            ASSERT_NE(d, nullptr) << last_error();
            ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0) << last_error();
            m.live.erase(b);
            m.freeList.push_back(b);
        }
        else if (op < 75)
        {
            if (held.empty()) continue;
            const size_t i = static_cast<size_t>(rnd(static_cast<int>(held.size())));
            const Held h = held[i];
            held.erase(held.begin() + static_cast<long>(i));
            ModelKind& hm = *std::find_if(model.begin(), model.end(), [&](const ModelKind& x) { return x.kind == h.kind; });
            if (rnd(2) == 0)
                writeRelease(hm, h.block, h.data);
            else
                ASSERT_EQ(cache_release(cs_, h.data, CACHE_UNPIN), 0);
        }
        else if (op < 79)
        {
            // A second pin on a held block: same buffer, and it cannot be written.
            if (held.empty()) continue;
            const Held& h = held[static_cast<size_t>(rnd(static_cast<int>(held.size())))];
            void* d = cache_fetch(cs_, h.kind, h.block, 0);
            ASSERT_EQ(d, h.data);
            set_error(0);
            EXPECT_EQ(cache_release(cs_, d, CACHE_WRITE), -1);
            EXPECT_EQ(last_error(), 20105);
            ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
        }
        else if (op < 86)
        {
            ASSERT_EQ(cache_flush(cs_, m.kind, 0, rnd(2) == 0), 0) << last_error();
            checkDisk(m);
            checkAlloc(m);
        }
        else if (op < 92)
        {
            const bool withSdb = rnd(2) == 0;
            ASSERT_EQ(cache_flush_all(cs_, rnd(2) == 0, withSdb), 0) << last_error();
            for (const ModelKind& k : model)
            {
                if (k.kind == SDB && !withSdb) continue;
                checkDisk(k);
                checkAlloc(k);
            }
        }
        else if (op < 95)
        {
            releaseAllHeld();
            reopen();
            for (const ModelKind& k : model)
            {
                checkDisk(k);
                checkAlloc(k);
            }
        }
        else
        {
            set_error(0);
            EXPECT_EQ(cache_fetch(cs_, m.kind, m.last + 1 + rnd(3), 0), nullptr);
            EXPECT_EQ(last_error(), 20103);
        }
    }
    releaseAllHeld();
    ASSERT_EQ(cacheset_close(cs_), 0);
    cs_ = nullptr;
    for (const ModelKind& k : model)
    {
        checkDisk(k);
        checkAlloc(k);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CacheModelTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 3u, 4u)));

// ---- edge cases ----------------------------------------------------------------

TEST_F(CacheTest, AllPinnedRefusesThenEvictsExactlyTheUnpinnedBuffer)
{
    setCapacity(3);
    create();
    int32_t b[4];
    unsigned char* d[3];
    for (int i = 0; i < 4; ++i) b[i] = allocWritten(IDB, static_cast<unsigned char>(0x10 + i));
    // Blocks 1..3 fill the cache after block 4 pushed block 1 out.
    for (int i = 0; i < 3; ++i)
    {
        d[i] = static_cast<unsigned char*>(cache_fetch(cs_, IDB, b[i + 1], 0));
        ASSERT_NE(d[i], nullptr) << last_error();
    }
    const int readsBefore = readCalls;
    set_error(0);
    EXPECT_EQ(cache_fetch(cs_, IDB, b[0], 0), nullptr);
    EXPECT_EQ(last_error(), 20109);
    EXPECT_EQ(readCalls, readsBefore);

    // The middle one is released after a change; the fetch takes its buffer
    // (writing the change first) and leaves the two pinned ones alone.
    d[1][0] = 0x77;
    ASSERT_EQ(cache_release(cs_, d[1], CACHE_WRITE), 0);
    auto* again = static_cast<unsigned char*>(cache_fetch(cs_, IDB, b[0], 0));
    ASSERT_EQ(again, d[1]);
    EXPECT_EQ(again[5], 0x10);
    Bytes expected = filled(0x12);
    expected[0] = 0x77;
    EXPECT_TRUE(diskEquals(IDB, b[2], expected));
    EXPECT_EQ(d[0][0], 0x11);
    EXPECT_EQ(d[2][0], 0x13);
    for (unsigned char* p : {d[0], d[2], again}) EXPECT_EQ(cache_release(cs_, p, CACHE_UNPIN), 0);
}

TEST_F(CacheTest, LeaveToPinPastTheCapacityMakesBuffersOnlyWhileGiven)
{
    setCapacity(3);
    create();
    int32_t b[6];
    for (int i = 0; i < 6; ++i) b[i] = allocWritten(IDB, static_cast<unsigned char>(0x20 + i));
    std::vector<unsigned char*> pinned;
    for (int i = 0; i < 3; ++i)
    {
        pinned.push_back(static_cast<unsigned char*>(cache_fetch(cs_, IDB, b[i], 0)));
        ASSERT_NE(pinned.back(), nullptr) << last_error();
    }
    // Leaves nest: two given, one taken back, still given.
    ASSERT_EQ(cache_allow_pins_past_capacity(cs_, IDB, true), 0);
    ASSERT_EQ(cache_allow_pins_past_capacity(cs_, IDB, true), 0);
    ASSERT_EQ(cache_allow_pins_past_capacity(cs_, IDB, false), 0);
    // Every buffer pinned: a fourth and fifth are made and read.
    for (int i = 3; i < 5; ++i)
    {
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, IDB, b[i], 0));
        ASSERT_NE(d, nullptr) << last_error();
        EXPECT_EQ(d[0], 0x20 + i);
        pinned.push_back(d);
    }
    ASSERT_EQ(cache_allow_pins_past_capacity(cs_, IDB, false), 0);
    set_error(0);
    EXPECT_EQ(cache_allow_pins_past_capacity(cs_, IDB, false), -1);
    EXPECT_EQ(last_error(), 20111);
    // Without leave, the five buffers are the cache's: with all of them
    // pinned a fetch is refused, and one released is the one evicted.
    set_error(0);
    EXPECT_EQ(cache_fetch(cs_, IDB, b[5], 0), nullptr);
    EXPECT_EQ(last_error(), 20109);
    ASSERT_EQ(cache_release(cs_, pinned[1], CACHE_UNPIN), 0);
    auto* sixth = static_cast<unsigned char*>(cache_fetch(cs_, IDB, b[5], 0));
    ASSERT_EQ(sixth, pinned[1]);
    EXPECT_EQ(sixth[0], 0x25);
    pinned[1] = sixth;
    for (unsigned char* p : pinned) EXPECT_EQ(cache_release(cs_, p, CACHE_UNPIN), 0);
}

TEST_F(CacheTest, AllocateAfterFreeReusesTheBlockZeroed)
{
    for (const int writeBack : {1, 0})
    {
        SCOPED_TRACE(writeBack);
        TearDown();
        SetUp();
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack);
        setCapacity(3);
        create();
        std::vector<int32_t> blocks;
        for (int i = 0; i < 5; ++i) blocks.push_back(allocWritten(ODB, static_cast<unsigned char>(0xA0 + i)));
        for (const int32_t b : {blocks[1], blocks[3]})
        {
            void* d = cache_fetch(cs_, ODB, b, 0);
            ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0) << last_error();
        }
        reopen();  // the free list survives a close
        // On disk a free block holds the next free block's number, then zeros.
        for (const auto& [block, next] : {std::pair{blocks[3], blocks[1]}, std::pair{blocks[1], 0}})
        {
            Bytes expected = filled(0);
            std::memcpy(expected.data(), &next, sizeof next);
            EXPECT_TRUE(diskEquals(ODB, block, expected)) << block;
        }
        for (const int32_t expected : {blocks[3], blocks[1], 6})
        {
            int32_t b = 0;
            auto* d = static_cast<unsigned char*>(cache_allocate(cs_, ODB, 0, &b));
            ASSERT_NE(d, nullptr) << last_error();
            EXPECT_EQ(b, expected);
            EXPECT_TRUE(allZero(d, bs_));
            ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
        }
        ASSERT_EQ(cache_flush(cs_, ODB, 0, false), 0);
        const AllocRecord r = diskAlloc(ODB);
        EXPECT_EQ(r.lastBlock, 6);
        EXPECT_EQ(r.firstFree, 0);
        EXPECT_EQ(r.freeCount, 0);
        EXPECT_TRUE(diskEquals(ODB, blocks[1], filled(0)));
    }
}

TEST_F(CacheTest, WriteBackDecidesWhenABlockReachesTheFile)
{
    struct Case
    {
        int writeBack;
        bool inFileAfterRelease;
    };
    for (const Case c : {Case{1, false}, Case{0, true}})
    {
        SCOPED_TRACE(c.writeBack);
        TearDown();
        SetUp();
        set_tuning_value(KVT_WRITE_MODE_CACHE, c.writeBack);
        create();
        const int32_t first = allocWritten(PDB, 0x11);
        ASSERT_EQ(cache_flush_all(cs_, true), 0);
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, first, 0));
        ASSERT_NE(d, nullptr);
        std::memset(d, 0x5A, static_cast<size_t>(bs_));
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
        const int32_t second = allocWritten(PDB, 0x22);
        EXPECT_EQ(diskEquals(PDB, first, filled(0x5A)), c.inFileAfterRelease);
        EXPECT_EQ(diskEquals(PDB, second, filled(0x22)), c.inFileAfterRelease);
        EXPECT_EQ(diskAlloc(PDB).lastBlock, c.inFileAfterRelease ? 2 : 1);

        ASSERT_EQ(cache_flush_all(cs_, true), 0);
        EXPECT_TRUE(diskEquals(PDB, first, filled(0x5A)));
        EXPECT_TRUE(diskEquals(PDB, second, filled(0x22)));
        EXPECT_EQ(diskAlloc(PDB).lastBlock, 2);
    }
}

// Dirty blocks next to each other are written as runs, and a run never
// crosses into the next file: blocks on both sides of a file's end (and a
// clean block bridging a gap) reach their own places in their own files.
TEST_F(CacheTest, WrittenRunsStopAtTheEndOfAFile)
{
    set_tuning_value(KVT_WRITE_MODE_CACHE, 1);
    setCapacity(64);
    create();
    const int perFile = fileset_blocks_per_file(fs_);
    ASSERT_EQ(perFile, 2047);
    for (int32_t b = 1; b <= perFile + 6; ++b)
    {
        ASSERT_EQ(allocWritten(PDB, 0x01), b);
        if (b % 32 == 0)
        {
            ASSERT_EQ(cache_flush_all(cs_, true), 0) << last_error();
        }
    }
    ASSERT_EQ(cache_flush_all(cs_, true), 0) << last_error();
    // Rewrite every block from perFile - 5 to perFile + 6 but one in the
    // middle of the first file's part, which stays clean in the cache.
    const int32_t clean = perFile - 2;
    for (int32_t b = perFile - 5; b <= perFile + 6; ++b)
    {
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
        ASSERT_NE(d, nullptr) << last_error();
        if (b == clean)
        {
            ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
            continue;
        }
        std::memset(d, static_cast<unsigned char>(b & 0xFF), static_cast<size_t>(bs_));
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
    }
    const size_t before = writeLog.size();
    ASSERT_EQ(cache_flush_all(cs_, true), 0) << last_error();
    // Two runs of six blocks, one in each file; the first takes the clean
    // block along.
    std::vector<WriteCall> runs;
    for (size_t i = before; i < writeLog.size(); ++i)
        if (writeLog[i].count > bs_) runs.push_back(writeLog[i]);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].count, 6 * bs_);
    EXPECT_EQ(runs[1].count, 6 * bs_);
    EXPECT_NE(runs[0].fd, runs[1].fd);
    EXPECT_EQ(runs[0].offset, static_cast<long>(perFile - 5) * bs_);
    EXPECT_EQ(runs[1].offset, static_cast<long>(bs_));
    for (int32_t b = perFile - 6; b <= perFile + 6; ++b)
    {
        const bool rewritten = b >= perFile - 5 && b != clean;
        EXPECT_TRUE(diskEquals(PDB, b, filled(rewritten ? static_cast<unsigned char>(b & 0xFF) : 0x01))) << b;
    }
    reopen();
    for (int32_t b = perFile - 6; b <= perFile + 6; ++b)
    {
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
        ASSERT_NE(d, nullptr) << last_error();
        const bool rewritten = b >= perFile - 5 && b != clean;
        EXPECT_EQ(Bytes(d, d + bs_), filled(rewritten ? static_cast<unsigned char>(b & 0xFF) : 0x01)) << b;
        ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    }
}

TEST_F(CacheTest, ReleaseChecksThePins)
{
    create();
    int32_t b = 0;
    void* d = cache_allocate(cs_, MDB, 0, &b);
    ASSERT_NE(d, nullptr);
    struct Step
    {
        int request;
        int result;
        int code;
    };
    // One pin: write succeeds, then nothing is held any more.
    for (const Step s : {Step{CACHE_WRITE, 0, 0}, Step{CACHE_WRITE, -1, 20105}, Step{CACHE_UNPIN, -1, 20106},
                         Step{CACHE_FREE, -1, 20107}, Step{7, -1, 20111}})
    {
        set_error(0);
        EXPECT_EQ(cache_release(cs_, d, s.request), s.result) << s.request;
        EXPECT_EQ(last_error(), s.code) << s.request;
    }
    // Two pins on one buffer: neither write nor free.
    void* p1 = cache_fetch(cs_, MDB, b, 0);
    void* p2 = cache_fetch(cs_, MDB, b, 0);
    ASSERT_EQ(p1, p2);
    for (const Step s : {Step{CACHE_WRITE, -1, 20105}, Step{CACHE_FREE, -1, 20107}, Step{CACHE_UNPIN, 0, 0},
                         Step{CACHE_FREE, 0, 0}})
    {
        set_error(0);
        EXPECT_EQ(cache_release(cs_, p1, s.request), s.result) << s.request;
        EXPECT_EQ(last_error(), s.code) << s.request;
    }
}

TEST_F(CacheTest, RefusesBadArguments)
{
    create();
    int32_t b = 0;
    void* d = cache_allocate(cs_, IDB, 0, &b);
    ASSERT_NE(d, nullptr);

    // A second workspace's cache set, for a buffer handed to the wrong one.
    const std::string otherDir = dir_ + "_other";
    FileSet* otherFs = fileset_create(otherDir.c_str(), driver_);
    ASSERT_NE(otherFs, nullptr);
    CacheSet* other = cacheset_make(otherFs);
    ASSERT_NE(other, nullptr);

    alignas(16) unsigned char plain[512] = {};
    const int readsBefore = readCalls;
    struct Case
    {
        const char* what;
        std::function<bool()> failed;
        int code;
    };
    const Case cases[] = {
        {"null set fetch", [&] { return cache_fetch(nullptr, IDB, 1, 0) == nullptr; }, 20501},
        {"kind 6", [&] { return cache_fetch(cs_, 6, 1, 0) == nullptr; }, 20502},
        {"kind -1", [&] { return cache_allocate(cs_, -1, 0, &b) == nullptr; }, 20502},
        {"block 0", [&] { return cache_fetch(cs_, IDB, 0, 0) == nullptr; }, 20101},
        {"block above last", [&] { return cache_fetch(cs_, IDB, 2, 0) == nullptr; }, 20103},
        {"empty kind", [&] { return cache_fetch(cs_, ODB, 1, 0) == nullptr; }, 20103},
        {"null block out", [&] { return cache_allocate(cs_, IDB, 0, nullptr) == nullptr; }, 20101},
        {"not a buffer", [&] { return cache_release(cs_, plain + 256, CACHE_UNPIN) == -1; }, 20104},
        {"other cache set", [&] { return cache_release(other, d, CACHE_UNPIN) == -1; }, 20108},
        // Holding the block-store lock takes the short way of a release; a
        // buffer of another set is still refused there and keeps its pin.
        {"other cache set under the block-store lock",
         [&] {
             const LockGuard held(LockId::BlockStore);
             return cache_release(other, d, CACHE_UNPIN) == -1;
         },
         20108},
        {"null data", [&] { return cache_release(cs_, nullptr, CACHE_UNPIN) == -1; }, 20101},
        {"null set release", [&] { return cache_release(nullptr, d, CACHE_UNPIN) == -1; }, 20501},
        {"null set flush", [&] { return cache_flush(nullptr, IDB, 0, false) == -1; }, 20501},
        {"flush kind 9", [&] { return cache_flush(cs_, 9, 0, false) == -1; }, 20502},
        {"null set flush all", [&] { return cache_flush_all(nullptr, false) == -1; }, 20501},
        {"null set close", [&] { return cacheset_close(nullptr) == -1; }, 20501},
    };
    for (const Case& c : cases)
    {
        set_error(0);
        EXPECT_TRUE(c.failed()) << c.what;
        EXPECT_EQ(last_error(), c.code) << c.what;
    }
    // Refused fetches never reach the file.
    EXPECT_EQ(readCalls, readsBefore);
    EXPECT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);

    ASSERT_EQ(cacheset_close(other), 0);
    fileset_close(otherFs);
    std::error_code ec;
    std::filesystem::remove_all(otherDir, ec);
}

// A buffer whose pin was given back still holds its block, for the block and
// kind it was handed out for, until a drop or another block takes it; no
// other block, kind, or missing buffer or cache set is answered for.
TEST_F(CacheTest, StillHoldsAnswersOnlyForTheBlockInTheBuffer)
{
    setCapacity(3);
    create();
    const int32_t b1 = allocWritten(IDB, 0x31);
    const int32_t b2 = allocWritten(IDB, 0x32);
    const LockGuard held(LockId::BlockStore);
    void* d = cache_fetch(cs_, IDB, b1, 0);
    ASSERT_NE(d, nullptr) << last_error();
    ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    struct Case
    {
        const char* what;
        const CacheSet* cs;
        const void* data;
        int kind;
        int32_t block;
        bool holds;
    };
    const Case cases[] = {
        {"the block it holds", cs_, d, IDB, b1, true},
        {"another block", cs_, d, IDB, b2, false},
        {"another kind", cs_, d, MDB, b1, false},
        {"no buffer", cs_, nullptr, IDB, b1, false},
        {"no cache set", nullptr, d, IDB, b1, false},
    };
    for (const Case& c : cases) EXPECT_EQ(cache_still_holds(c.cs, c.data, c.kind, c.block), c.holds) << c.what;

    // Every buffer of the kind goes back to the spares.
    ASSERT_EQ(cache_flush(cs_, IDB, 0, true), 0) << last_error();
    EXPECT_FALSE(cache_still_holds(cs_, d, IDB, b1));

    // Fetched again, then its buffer taken for newer blocks.
    d = cache_fetch(cs_, IDB, b1, 0);
    ASSERT_NE(d, nullptr) << last_error();
    ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    ASSERT_TRUE(cache_still_holds(cs_, d, IDB, b1));
    for (int i = 0; i < 3; ++i) allocWritten(IDB, static_cast<unsigned char>(0x40 + i));
    EXPECT_FALSE(cache_still_holds(cs_, d, IDB, b1));
}

// A cache whose hash starts with fewer buckets than it makes buffers: the
// table grows while buffers are made, evicted, freed onto the spare list and
// reused, and every block is still found with its contents (write-back and
// write-through alike).
TEST_F(CacheTest, HashGrowsWithTheBuffers)
{
    for (int writeBack : {1, 0})
    {
        SCOPED_TRACE(writeBack);
        TearDown();
        SetUp();
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack);
        set_tuning_value(KVT_CACHE_SIZE_PDB, 300);
        set_tuning_value(KVT_HASH_SIZE_PDB, 16);
        create();
        std::map<int32_t, unsigned char> live;
        auto expectAll = [&]() {
            for (const auto& [b, fill] : live)
            {
                auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
                ASSERT_NE(d, nullptr) << "block " << b << ": " << last_error();
                EXPECT_TRUE(d[0] == fill && d[bs_ - 1] == fill) << "block " << b;
                ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
            }
        };
        // Growing past 16, 32, ... buckets, then evicting beyond 300 buffers.
        for (int i = 1; i <= 700; ++i)
        {
            const auto fill = static_cast<unsigned char>(i * 7);
            const int32_t b = allocWritten(PDB, fill);
            ASSERT_EQ(b, i);
            live[b] = fill;
            if (i == 40 || i == 200) expectAll();
        }
        expectAll();
        // Freed blocks and flushed ones leave the hash; the allocations that
        // follow take the freed numbers and reuse the spare buffers.
        for (int32_t b = 650; b <= 700; ++b)
        {
            void* d = cache_fetch(cs_, PDB, b, 0);
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0) << last_error();
            live.erase(b);
        }
        ASSERT_EQ(cache_flush(cs_, PDB, 0, true), 0) << last_error();
        for (int i = 0; i < 51; ++i)
        {
            const auto fill = static_cast<unsigned char>(0x80 + i);
            const int32_t b = allocWritten(PDB, fill);
            ASSERT_GE(b, 650);
            ASSERT_LE(b, 700);
            live[b] = fill;
        }
        expectAll();
        reopen();
        expectAll();
    }
}

// Random fetches, rewrites, frees and reallocations over many more blocks
// than buffers: every fetch evicts, re-enters or finds a buffer, so entries
// leave and join the hash table's probe runs in every order while it grows
// from 16 slots; each block must keep reading back its last contents.
TEST_F(CacheTest, RandomTrafficKeepsEveryBlockFindable)
{
    set_tuning_value(KVT_WRITE_MODE_CACHE, 1);
    set_tuning_value(KVT_CACHE_SIZE_PDB, 50);
    set_tuning_value(KVT_HASH_SIZE_PDB, 16);
    create();
    std::mt19937 rng(11);
    std::map<int32_t, unsigned char> live;
    std::vector<int32_t> freed;
    for (int i = 1; i <= 400; ++i) live[allocWritten(PDB, static_cast<unsigned char>(i))] = static_cast<unsigned char>(i);
    for (int step = 0; step < 6000 && !HasFatalFailure(); ++step)
    {
        // Mostly a small hot set, sometimes anywhere, so that hits and misses mix.
        const int32_t b = rng() % 4 != 0 ? static_cast<int32_t>(1 + rng() % 60) : static_cast<int32_t>(1 + rng() % 400);
        const auto it = live.find(b);
        if (it == live.end()) continue;
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
        ASSERT_NE(d, nullptr) << "block " << b << ": " << last_error();
        ASSERT_TRUE(d[0] == it->second && d[bs_ - 1] == it->second) << "block " << b << " step " << step;
        const unsigned op = rng() % 10;
        if (op < 3)
        {
            const auto fill = static_cast<unsigned char>(rng());
            std::memset(d, fill, static_cast<size_t>(bs_));
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
            it->second = fill;
        }
        else if (op == 3 && live.size() > 100)
        {
            ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0) << last_error();
            live.erase(it);
            freed.push_back(b);
        }
        else
        {
            ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
        }
        if (!freed.empty() && rng() % 8 == 0)
        {
            // The block freed last comes back first.
            const auto fill = static_cast<unsigned char>(rng());
            const int32_t again = allocWritten(PDB, fill);
            ASSERT_EQ(again, freed.back());
            freed.pop_back();
            live[again] = fill;
        }
    }
    reopen();
    for (const auto& [b, fill] : live)
    {
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, b, 0));
        ASSERT_NE(d, nullptr) << "block " << b << ": " << last_error();
        EXPECT_TRUE(d[0] == fill && d[bs_ - 1] == fill) << "block " << b;
        ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    }
}

TEST_F(CacheTest, CacheSettingsAreChecked)
{
    struct Case
    {
        int capacity;
        int hashSize;
        int code;  // 0: made
    };
    for (const Case c : {Case{2, 256, 120005}, Case{3, 15, 20113}, Case{64, 0, 20113}, Case{64, 100, 20101},
                         Case{3, 16, 0}, Case{100000, 256, 0}})
    {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.hashSize));
        TearDown();
        SetUp();
        fs_ = fileset_create(dir_.c_str(), driver_);
        ASSERT_NE(fs_, nullptr);
        set_tuning_value(KVT_CACHE_SIZE_PDB, c.capacity);
        set_tuning_value(KVT_HASH_SIZE_PDB, c.hashSize);
        set_error(0);
        cs_ = cacheset_make(fs_);
        EXPECT_EQ(cs_ != nullptr, c.code == 0);
        EXPECT_EQ(last_error(), c.code);
    }
    // The large cache works: more blocks than the configured buckets, all
    // cached at once and found again.
    ASSERT_NE(cs_, nullptr);
    bs_ = cache_block_size(cs_);
    for (int i = 1; i <= 3000; ++i) ASSERT_EQ(allocWritten(PDB, static_cast<unsigned char>(i)), i);
    const int readsBefore = readCalls;
    for (int i = 1; i <= 3000; ++i)
    {
        auto* d = static_cast<unsigned char*>(cache_fetch(cs_, PDB, i, 0));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d[100], static_cast<unsigned char>(i));
        ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    }
    EXPECT_EQ(readCalls, readsBefore);
}

// A flush of all kinds writes the changed allocation records of the index
// kinds together: kinds that changed get their new records, the unchanged
// ones between them keep theirs, and a record that stays unchanged later is
// not written again.
TEST_F(CacheTest, FlushOfAllKindsWritesEveryChangedRecord)
{
    create();
    // ODB and BDB (between IDB and PDB) hold blocks already on the files.
    allocWritten(ODB, 0x21);
    allocWritten(ODB, 0x22);
    allocWritten(BDB, 0x23);
    ASSERT_EQ(cache_flush_all(cs_, false), 0) << last_error();
    ASSERT_EQ(diskAlloc(ODB).lastBlock, 2);
    ASSERT_EQ(diskAlloc(BDB).lastBlock, 1);

    allocWritten(IDB, 0x31);
    for (int i = 0; i < 3; ++i) allocWritten(PDB, 0x41);
    allocWritten(MDB, 0x51);
    const int32_t freed = allocWritten(MDB, 0x52);
    void* d = cache_fetch(cs_, MDB, freed, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0);
    ASSERT_EQ(cache_flush_all(cs_, true), 0) << last_error();
    struct Expect
    {
        int kind;
        AllocRecord rec;
    };
    for (const Expect& e : {Expect{IDB, {1, 0, 0}}, Expect{ODB, {2, 0, 0}}, Expect{BDB, {1, 0, 0}},
                            Expect{PDB, {3, 0, 0}}, Expect{MDB, {2, freed, 1}}, Expect{SDB, {0, 0, 0}}})
    {
        SCOPED_TRACE(e.kind);
        const AllocRecord got = diskAlloc(e.kind);
        EXPECT_EQ(got.lastBlock, e.rec.lastBlock);
        EXPECT_EQ(got.firstFree, e.rec.firstFree);
        EXPECT_EQ(got.freeCount, e.rec.freeCount);
    }
    EXPECT_TRUE(diskEquals(MDB, 1, filled(0x51)));
    // Nothing changed since: a further flush writes nothing.
    const int writes = writeCalls;
    ASSERT_EQ(cache_flush_all(cs_, true), 0);
    EXPECT_EQ(writeCalls, writes);
}

TEST_F(CacheTest, FlushOfAllKindsLeavesSdbUnlessAsked)
{
    create();
    const int32_t header = allocWritten(SDB, 0x31);
    const int32_t index = allocWritten(IDB, 0x32);
    const int savedSync = fileset_sync(fs_);

    // Plain flush of all kinds: index blocks out, SDB stays in memory.
    ASSERT_EQ(cache_flush_all(cs_, false), 0);
    EXPECT_TRUE(diskEquals(IDB, index, filled(0x32)));
    EXPECT_EQ(diskAlloc(IDB).lastBlock, 1);
    EXPECT_FALSE(diskEquals(SDB, header, filled(0x31)));
    EXPECT_EQ(diskAlloc(SDB).lastBlock, 0);
    EXPECT_EQ(syncWrites, 0);

    // The synchronising flush with SDB: everything, every write with sync.
    auto* d = static_cast<unsigned char*>(cache_fetch(cs_, IDB, index, 0));
    d[0] = 0x99;
    ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
    const int writesBefore = writeCalls;
    ASSERT_EQ(cache_flush_all(cs_, true, true), 0);
    EXPECT_TRUE(diskEquals(SDB, header, filled(0x31)));
    EXPECT_EQ(diskAlloc(SDB).lastBlock, 1);
    Bytes changed = filled(0x32);
    changed[0] = 0x99;
    EXPECT_TRUE(diskEquals(IDB, index, changed));
    EXPECT_GE(writeCalls - writesBefore, 3);  // IDB block, SDB block, SDB record (at least)
    // Every file written ends with a committing write.
    std::map<int, bool> committed;
    for (size_t i = static_cast<size_t>(writesBefore); i < writeLog.size(); ++i)
        committed[writeLog[i].fd] = writeLog[i].sync;
    for (const auto& [fd, sync] : committed) EXPECT_TRUE(sync) << "descriptor " << fd;
    EXPECT_EQ(fileset_sync(fs_), savedSync);

    // Nothing is dirty any more: a further flush writes nothing.
    const int writesAfter = writeCalls;
    ASSERT_EQ(cache_flush_all(cs_, true, true), 0);
    EXPECT_EQ(writeCalls, writesAfter);
}

// A synchronising flush commits each data file once, after the last block
// written to it and before the allocation records (which say those blocks
// are in use) are written; with the sync flag on for every write, each write
// commits by itself.
TEST_F(CacheTest, SynchronisingFlushCommitsEveryFileBeforeTheRecords)
{
    for (const bool syncEveryWrite : { false, true })
    {
        SCOPED_TRACE(syncEveryWrite ? "sync on every write" : "sync flag off");
        TearDown();
        SetUp();
        create();
        // Blocks of three kinds (three data files); the changed ones lie far
        // enough apart that a kind's blocks take more than one write.
        std::map<std::pair<int, int32_t>, Bytes> blocks;
        unsigned char fill = 0x10;
        for (const int kind : { IDB, ODB, PDB })
            for (int i = 0; i < 60; ++i)
            {
                const int32_t b = allocWritten(kind, ++fill);
                blocks[{ kind, b }] = filled(fill);
            }
        ASSERT_EQ(cache_flush_all(cs_, false), 0);
        for (auto& [where, bytes] : blocks)
        {
            if (where.second != 2 && where.second != 3 && where.second != 30 && where.second != 58) continue;
            auto* d = static_cast<unsigned char*>(cache_fetch(cs_, where.first, where.second, 0));
            ASSERT_NE(d, nullptr);
            d[5] = bytes[5] = 0x77;
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
        }
        int32_t extra = 0;
        void* e = cache_allocate(cs_, MDB, 0, &extra);  // changes MDB's allocation record
        ASSERT_NE(e, nullptr);
        std::memset(e, 0x44, static_cast<size_t>(bs_));
        ASSERT_EQ(cache_release(cs_, e, CACHE_WRITE), 0);

        fileset_set_sync(fs_, syncEveryWrite ? 1 : 0);
        writeLog.clear();
        ASSERT_EQ(cache_flush_all(cs_, true), 0) << last_error();
        EXPECT_EQ(fileset_sync(fs_), syncEveryWrite ? 1 : 0);

        // The allocation records: the writes at 112.. of file 0.
        size_t records = writeLog.size();
        for (size_t i = 0; i < writeLog.size(); ++i)
            if (writeLog[i].offset >= 112 && writeLog[i].offset < 112 + 12 * BLOCK_KIND_COUNT && records == writeLog.size())
                records = i;
        ASSERT_LT(records, writeLog.size());
        EXPECT_TRUE(writeLog[records].sync);
        std::map<int, int> plain, commits;
        std::map<int, size_t> lastPlain, lastCommit;
        for (size_t i = 0; i < records; ++i)
        {
            const WriteCall& w = writeLog[i];
            (w.sync ? commits : plain)[w.fd]++;
            (w.sync ? lastCommit : lastPlain)[w.fd] = i;
        }
        if (syncEveryWrite)
            EXPECT_TRUE(plain.empty());
        else
        {
            EXPECT_EQ(plain.size(), 4u);  // the MDB block's file too
            for (const auto& [fd, n] : plain)
            {
                SCOPED_TRACE(fd);
                // One commit; a file the flush created has its creation's too.
                EXPECT_GE(commits[fd], 1);
                EXPECT_LE(commits[fd], 2);
                EXPECT_GT(lastCommit[fd], lastPlain[fd]);
            }
            int plainWrites = 0;
            for (const auto& [fd, n] : plain) plainWrites += n;
            EXPECT_GE(plainWrites, 7);  // two runs of each kind at least, and the MDB block
        }

        // The data is there, and the files still open as they were.
        reopen();
        for (const auto& [where, bytes] : blocks)
            EXPECT_TRUE(diskEquals(where.first, where.second, bytes)) << where.first << " " << where.second;
        EXPECT_TRUE(diskEquals(MDB, extra, filled(0x44)));
        EXPECT_EQ(diskAlloc(MDB).lastBlock, extra);
    }
}

TEST_F(CacheTest, FlushByOwnerTagWritesAndDropsOnlyThatOwner)
{
    create();
    const int32_t mine = allocWritten(BDB, 0x41, 7);
    const int32_t theirs = allocWritten(BDB, 0x42, 8);
    ASSERT_EQ(cache_flush(cs_, BDB, 7, true), 0);
    EXPECT_TRUE(diskEquals(BDB, mine, filled(0x41)));
    EXPECT_FALSE(diskEquals(BDB, theirs, filled(0x42)));

    // The dropped block is read back from its file; the other is still cached.
    int reads = readCalls;
    void* d = cache_fetch(cs_, BDB, theirs, 8);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(readCalls, reads);
    ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    auto* m = static_cast<unsigned char*>(cache_fetch(cs_, BDB, mine, 7));
    ASSERT_NE(m, nullptr);
    EXPECT_GT(readCalls, reads);
    EXPECT_EQ(m[17], 0x41);
    ASSERT_EQ(cache_release(cs_, m, CACHE_UNPIN), 0);
}

TEST_F(CacheTest, SizeLimitRefusesTheBlockAfterTheLimit)
{
    set_tuning_value(KVT_LIMIT_MODE, 1);
    set_tuning_value(KVT_LIMIT_SIZE_IDB, 1);  // 1 MB of 4096-byte blocks: 255 blocks
    set_tuning_value(KVT_LIMIT_SIZE_ODB, 0);  // none at all
    create();
    ASSERT_EQ(fileset_limit(fs_, IDB), 255);
    for (int i = 1; i <= 255; ++i)
    {
        int32_t b = 0;
        void* d = cache_allocate(cs_, IDB, 0, &b);
        ASSERT_NE(d, nullptr) << i;
        ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
    }
    int32_t b = 0;
    set_error(0);
    EXPECT_EQ(cache_allocate(cs_, IDB, 0, &b), nullptr);
    EXPECT_EQ(last_error(), 180013);
    set_error(0);
    EXPECT_EQ(cache_allocate(cs_, ODB, 0, &b), nullptr);
    EXPECT_EQ(last_error(), 180013);

    // A freed block below the limit can still be had again.
    void* d = cache_fetch(cs_, IDB, 100, 0);
    ASSERT_EQ(cache_release(cs_, d, CACHE_FREE), 0);
    ASSERT_NE(d = cache_allocate(cs_, IDB, 0, &b), nullptr);
    EXPECT_EQ(b, 100);
    ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
}

TEST_F(CacheTest, DriverFailuresLeaveTheCacheConsistent)
{
    setCapacity(3);
    create();
    int32_t blocks[4];
    for (int i = 0; i < 4; ++i) blocks[i] = allocWritten(IDB, static_cast<unsigned char>(0x61 + i));
    // blocks[0] was evicted and written; blocks 1..3 are cached and dirty.

    // A failed read gives no buffer, and a later fetch reads the real block.
    failReads = true;
    set_error(0);
    EXPECT_EQ(cache_fetch(cs_, IDB, blocks[0], 0), nullptr);
    EXPECT_EQ(last_error(), 4);
    failReads = false;
    auto* d = static_cast<unsigned char*>(cache_fetch(cs_, IDB, blocks[0], 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d[9], 0x61);
    ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);

    // A failed write at eviction fails the fetch; the victim keeps its data
    // and is written by the next flush.
    d = static_cast<unsigned char*>(cache_fetch(cs_, IDB, blocks[3], 0));
    d[0] = 0xEE;
    ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
    failWrites = true;
    set_error(0);
    int32_t b = 0;
    EXPECT_EQ(cache_allocate(cs_, IDB, 0, &b), nullptr);
    EXPECT_EQ(last_error(), 5);
    set_error(0);
    EXPECT_EQ(cache_flush(cs_, IDB, 0, false), -1);
    EXPECT_EQ(last_error(), 5);
    failWrites = false;
    ASSERT_EQ(cache_flush(cs_, IDB, 0, false), 0);
    for (int i = 1; i < 4; ++i)
    {
        Bytes expected = filled(static_cast<unsigned char>(0x61 + i));
        if (i == 3) expected[0] = 0xEE;
        EXPECT_TRUE(diskEquals(IDB, blocks[i], expected)) << i;
    }
    EXPECT_EQ(diskAlloc(IDB).lastBlock, 4);

    // Without write-back a failed write is reported by the release, the pin
    // is given up, and the block still reaches the file at the next flush.
    TearDown();
    SetUp();
    set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
    create();
    const int32_t one = allocWritten(MDB, 0x01);
    d = static_cast<unsigned char*>(cache_fetch(cs_, MDB, one, 0));
    d[1] = 0x02;
    failWrites = true;
    set_error(0);
    EXPECT_EQ(cache_release(cs_, d, CACHE_WRITE), -1);
    EXPECT_EQ(last_error(), 5);
    // A failed allocation is undone: the block number is not used up.
    EXPECT_EQ(cache_allocate(cs_, MDB, 0, &b), nullptr);
    failWrites = false;
    set_error(0);
    EXPECT_EQ(cache_release(cs_, d, CACHE_UNPIN), -1);
    EXPECT_EQ(last_error(), 20106);
    ASSERT_EQ(cache_flush(cs_, MDB, 0, false), 0);
    Bytes expected = filled(0x01);
    expected[1] = 0x02;
    EXPECT_TRUE(diskEquals(MDB, one, expected));
    d = static_cast<unsigned char*>(cache_allocate(cs_, MDB, 0, &b));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(b, 2);
    ASSERT_EQ(cache_release(cs_, d, CACHE_UNPIN), 0);
}

// Threads working on different kinds of one cache set share its file set:
// the block-store lock keeps them apart.
TEST_F(CacheTest, ThreadsShareOneCacheSet)
{
    ASSERT_TRUE(locks_exist());
    setCapacity(4);
    create();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int k = IDB; k <= MDB; ++k)
    {
        threads.emplace_back([this, k, &failures] {
            std::vector<int32_t> mine;
            for (int i = 0; i < 300; ++i)
            {
                int32_t b = 0;
                auto* d = static_cast<unsigned char*>(cache_allocate(cs_, k, k, &b));
                if (d == nullptr || b != i + 1) { ++failures; return; }
                std::memset(d, k * 16 + (i % 16), static_cast<size_t>(bs_));
                if (cache_release(cs_, d, CACHE_WRITE) != 0) ++failures;
                mine.push_back(b);
            }
            for (int32_t b : mine)
            {
                auto* d = static_cast<unsigned char*>(cache_fetch(cs_, k, b, k));
                if (d == nullptr || d[bs_ - 1] != k * 16 + ((b - 1) % 16)) ++failures;
                if (d != nullptr && cache_release(cs_, d, CACHE_UNPIN) != 0) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}
} // namespace
