// Record heap over a real cache set in a temporary folder, with KELTA's plain
// files as the driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "heap.h"
#include "kelta.h"
#include "locks.h"
#include "tuning.h"
#include "support/QdxCoreTestSupport.h"

using namespace qdx;

namespace
{
using Bytes = std::vector<uint8_t>;

constexpr int32_t kTag = 7;

Bytes pattern(int n, uint32_t seed)
{
    Bytes b(static_cast<size_t>(n));
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

uint32_t insertRecord(CacheSet* cs, HeapDesc* h, const Bytes& b)
{
    return heap_insert(cs, kTag, h, b.data(), static_cast<int>(b.size()));
}

// Reads the record at `a` whole into `out`, which keeps 0xEE bytes unless a
// live record was read; gives the read's result (1: a live record).
int readRecord(CacheSet* cs, const HeapDesc& h, uint32_t a, Bytes& out, uint32_t* next = nullptr)
{
    int length = -1;
    out.assign(70000, 0xEE);
    const int r = heap_read(cs, kTag, &h, a, out.data(), static_cast<int>(out.size()), &length, next);
    if (r == 1) out.resize(static_cast<size_t>(length));
    return r;
}

// Blocks reached from a heap's first block through the next links, in order
// (at most 100): the blocks a reader following the links would enter.
std::vector<int32_t> linkedBlocks(CacheSet* cs, const HeapDesc& h)
{
    std::vector<int32_t> chain;
    for (int32_t b = h.firstBlock; b != 0 && chain.size() < 100;) {
        chain.push_back(b);
        auto* d = static_cast<uint8_t*>(cache_fetch(cs, h.blockKind, b, kTag));
        EXPECT_NE(d, nullptr) << last_error();
        if (d == nullptr) break;
        b = static_cast<int32_t>(d[4] | d[5] << 8 | d[6] << 16 | d[7] << 24);
        cache_release(cs, d, CACHE_UNPIN);
    }
    return chain;
}

class HeapTest : public qdxtest::CoreFilesTest<>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        // A small cache, so blocks go to the files and come back from them.
        set_tuning_value(cache_size_key(PDB), 4);
        createFiles("qdx_heap_");
        if (cs_ == nullptr) return;
        bs_ = cache_block_size(cs_);
        ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
    }

    // Closes and reopens the caches and files: everything must come back from disk.
    void reopen() { reopenFiles(); }

    uint32_t addr(int32_t block, int offset) const
    {
        return static_cast<uint32_t>(block) << h_.shift | static_cast<uint32_t>(offset / 8);
    }

    uint32_t insert(const Bytes& b) { return insertRecord(cs_, &h_, b); }

    // Reads a live record whole; -1 when the read does not give one.
    int read(uint32_t a, Bytes& out, uint32_t* next = nullptr) { return readRecord(cs_, h_, a, out, next); }

    // Changes bytes of a block through the cache, as a damaged file would.
    void poke(int32_t block, int offset, const Bytes& bytes)
    {
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, PDB, block, kTag));
        ASSERT_NE(d, nullptr) << last_error();
        std::memcpy(d + offset, bytes.data(), bytes.size());
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
    }

    // Sets a block's link to the next block of its chain (0: none).
    void pokeNextLink(int32_t block, uint32_t to)
    {
        poke(block, 4, {static_cast<uint8_t>(to), static_cast<uint8_t>(to >> 8), 0, 0});
    }

    Bytes peek(int32_t block, int offset, int n)
    {
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, PDB, block, kTag));
        EXPECT_NE(d, nullptr) << last_error();
        if (d == nullptr) return {};
        Bytes out(d + offset, d + offset + n);
        cache_release(cs_, d, CACHE_UNPIN);
        return out;
    }

    // Blocks of a heap's chain, first to last, through the next links.
    std::vector<int32_t> chainOf(const HeapDesc& h) { return linkedBlocks(cs_, h); }

    // A second heap of three blocks, each block holding one record of
    // pattern(3000, i); fills in its chain and record addresses.
    void buildThreeBlocks(HeapDesc* h, std::vector<int32_t>* chain, std::vector<uint32_t>* records)
    {
        ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, h), 0) << last_error();
        for (uint32_t i = 0; i < 3; ++i) {
            records->push_back(insertRecord(cs_, h, pattern(3000, i)));
            ASSERT_NE(records->back(), 0u) << last_error();
        }
        ASSERT_EQ(h->blockCount, 3);
        *chain = chainOf(*h);
        ASSERT_EQ(chain->size(), 3u);
    }

    // h_ and another heap of three blocks each, the other built first: their
    // chains and the records buildThreeBlocks wrote in each.
    struct TwoHeaps
    {
        HeapDesc other{};
        std::vector<int32_t> chain, otherChain;
        std::vector<uint32_t> records, otherRecords;
    };
    void buildBesideAnother(TwoHeaps* two)
    {
        buildThreeBlocks(&two->other, &two->otherChain, &two->otherRecords);
        if (!HasFatalFailure())
            buildThreeBlocks(&h_, &two->chain, &two->records);
    }

    // The records buildThreeBlocks wrote are all still there.
    void expectRecords(const HeapDesc& h, const std::vector<uint32_t>& records, const char* whose)
    {
        for (uint32_t i = 0; i < records.size(); ++i) {
            Bytes data;
            EXPECT_EQ(readRecord(cs_, h, records[i], data), 1) << last_error();
            EXPECT_TRUE(data == pattern(3000, i)) << "record " << i << " of " << whose;
        }
    }

    // Takes n blocks of the heap's kind and gives them back unpinned (they
    // stay allocated): all must differ, and none may be one of `owned`.
    std::vector<int32_t> takeBlocks(size_t n, const std::vector<int32_t>& owned)
    {
        std::vector<void*> pinned;
        std::vector<int32_t> taken;
        for (size_t i = 0; i < n; ++i) {
            int32_t b = 0;
            void* d = cache_allocate(cs_, PDB, 0, &b);
            EXPECT_NE(d, nullptr) << last_error();
            if (d == nullptr) break;
            pinned.push_back(d);
            EXPECT_EQ(std::count(taken.begin(), taken.end(), b), 0) << "block " << b << " handed out twice";
            EXPECT_EQ(std::count(owned.begin(), owned.end(), b), 0) << "block " << b << " still has an owner";
            taken.push_back(b);
        }
        for (void* d : pinned) cache_release(cs_, d, CACHE_UNPIN);
        return taken;
    }

    // Walks the heap from its first record: live records by address, and the
    // number of free records met. Fails the test on a read error.
    std::map<uint32_t, Bytes> walk(int* freeRecords)
    {
        std::map<uint32_t, Bytes> live;
        *freeRecords = 0;
        uint32_t a = heap_first_address(&h_);
        for (int guard = 0; guard < 1000000; ++guard) {
            Bytes data;
            uint32_t next = 0;
            const int r = read(a, data, &next);
            if (r == 2) return live;
            EXPECT_GE(r, 0) << "walk read at " << a << ": " << last_error();
            if (r < 0) return live;
            if (r == 1) live[a] = data;
            else ++*freeRecords;
            EXPECT_GT(next, a) << "following address goes backwards";
            a = next;
        }
        ADD_FAILURE() << "walk does not end";
        return live;
    }

    int bs_ = 0;
    HeapDesc h_{};
};

TEST_F(HeapTest, CreateLaysOutTheDescriptor)
{
    Bytes raw(sizeof h_);
    std::memcpy(raw.data(), &h_, sizeof h_);
    ASSERT_EQ(bs_, 4096);
    const int32_t first = h_.firstBlock;
    const Bytes head = {static_cast<uint8_t>(first), 0, 0, 0,   // first block
                        static_cast<uint8_t>(first), 0, 0, 0,   // last block
                        1, 0, 0, 0,                             // block count
                        8, 0, 0, 0,                             // write offset
                        0, 0, 0, 0,                             // records
                        8, 0, 2, 0, 9, 0, PDB, 0,               // unit, width, shift, kind
                        0, 0, 0, 0};                            // free count
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 32), head);
    EXPECT_EQ(Bytes(raw.begin() + 32, raw.end()), Bytes(512, 0));
    EXPECT_EQ(peek(first, 0, 8), Bytes(8, 0)) << "block header of the first block";

    // Only 2-byte lengths and the six kinds are accepted.
    HeapDesc other{};
    set_error(0);
    EXPECT_EQ(heap_create(cs_, kTag, PDB, 4, &other), -1);
    EXPECT_EQ(last_error(), 21101);
    EXPECT_EQ(heap_create(cs_, kTag, 6, 2, &other), -1);
    EXPECT_EQ(heap_create(cs_, kTag, -1, 2, &other), -1);
    EXPECT_EQ(heap_create(nullptr, kTag, PDB, 2, &other), -1);
    EXPECT_EQ(heap_create(cs_, kTag, PDB, 2, nullptr), -1);
    // Each of the six, the first and last included, makes a heap of that
    // kind that keeps its records.
    const Bytes record = pattern(40, 3);
    for (int kind = SDB; kind <= MDB; ++kind) {
        HeapDesc made{};
        ASSERT_EQ(heap_create(cs_, kTag, kind, 2, &made), 0) << "kind " << kind << ": " << last_error();
        EXPECT_EQ(made.blockKind, kind);
        const uint32_t a = insertRecord(cs_, &made, record);
        ASSERT_NE(a, 0u) << "kind " << kind << ": " << last_error();
        Bytes back;
        EXPECT_EQ(readRecord(cs_, made, a, back), 1) << "kind " << kind;
        EXPECT_EQ(back, record) << "kind " << kind;
    }
}

// Sizes and placement of single records.
TEST_F(HeapTest, RecordSizesAndPlacement)
{
    struct Case
    {
        int size;
        int units;  // total size in units
    };
    uint32_t a = heap_first_address(&h_);
    Bytes none;
    EXPECT_EQ(read(a, none), 2) << "an empty heap ends at once";
    for (const Case& c : {Case{0, 1}, Case{5, 1}, Case{6, 2}, Case{13, 2}, Case{14, 3}, Case{1000, 126}}) {
        const Bytes data = pattern(c.size, static_cast<uint32_t>(c.size));
        const uint32_t got = insert(data);
        EXPECT_EQ(got, a) << c.size;
        uint32_t next = 0;
        Bytes back;
        ASSERT_EQ(read(got, back, &next), 1) << c.size;
        EXPECT_EQ(back, data);
        EXPECT_EQ(next, a + static_cast<uint32_t>(c.units)) << "total of " << c.size << " bytes";
        a = next;
    }
    // Byte layout of the 5-byte record at offset 16: tag, length, data, one zero.
    const Bytes five = pattern(5, 5);
    Bytes expect = {'t', 5, 0};
    expect.insert(expect.end(), five.begin(), five.end());
    EXPECT_EQ(peek(h_.firstBlock, 16, 8), expect);
    EXPECT_EQ(h_.recordCount, 6);

    // The end of the heap.
    EXPECT_EQ(read(a, none), 2);
    int length = 0;
    EXPECT_EQ(heap_length(cs_, kTag, &h_, a, &length), 2);
    EXPECT_EQ(heap_length(cs_, kTag, &h_, heap_first_address(&h_) + 1, &length), 1);
    EXPECT_EQ(length, 5);
}

TEST_F(HeapTest, FreedSpaceIsReusedBySizeClass)
{
    const uint32_t a = insert(pattern(6, 1));   // 16 bytes
    const uint32_t guard = insert(pattern(6, 2));
    ASSERT_EQ(guard, a + 2);
    ASSERT_EQ(heap_delete(cs_, kTag, &h_, a), 0);
    EXPECT_EQ(h_.freeCount, 1);
    EXPECT_EQ(h_.freeHeads[1], a) << "16 bytes: class 1";
    EXPECT_EQ(h_.recordCount, 1);

    // 5 bytes take the first unit; the unit behind it stays free.
    const Bytes five = pattern(5, 3);
    EXPECT_EQ(insert(five), a);
    EXPECT_EQ(h_.freeCount, 1);
    EXPECT_EQ(h_.freeHeads[0], a + 1);
    EXPECT_EQ(h_.freeHeads[1], 0u);
    Bytes back;
    uint32_t next = 0;
    EXPECT_EQ(read(a, back, &next), 1);
    EXPECT_EQ(back, five);
    EXPECT_EQ(next, a + 1);
    EXPECT_EQ(read(a + 1, back, &next), 0) << "an 8-byte free record";
    EXPECT_EQ(next, guard);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t c) { return c == 0xEE; }))
        << "reading a free record copies nothing into the caller's buffer";
    const Bytes freeRecord = {'f', 5, 0, 0, 0, 0, 0};  // length = total - 3, end of its class list
    const int off = static_cast<int>((a + 1) & ((1u << h_.shift) - 1)) * 8;
    EXPECT_EQ(peek(h_.firstBlock, off, 7), freeRecord);

    // A larger request skips classes that are too small and takes from a larger one.
    const uint32_t big = insert(pattern(100, 4));  // 104 bytes, 13 units
    ASSERT_EQ(heap_delete(cs_, kTag, &h_, big), 0);
    EXPECT_EQ(h_.freeHeads[12], big);
    EXPECT_EQ(insert(pattern(20, 5)), big) << "24 bytes from the 104-byte region";
    EXPECT_EQ(h_.freeHeads[9], big + 3) << "80 bytes left: class 9";
    int frees = 0;
    walk(&frees);
    EXPECT_EQ(frees, h_.freeCount);
}

TEST_F(HeapTest, UpdateInPlaceOrMoved)
{
    const uint32_t a = insert(pattern(100, 1));  // 104 bytes
    const uint32_t after = insert(pattern(8, 2));
    const Bytes smaller = pattern(10, 3);        // 16 bytes
    EXPECT_EQ(heap_update(cs_, kTag, &h_, a, smaller.data(), 10), a);
    Bytes back;
    uint32_t next = 0;
    EXPECT_EQ(read(a, back, &next), 1);
    EXPECT_EQ(back, smaller);
    EXPECT_EQ(next, a + 2);
    EXPECT_EQ(read(next, back, &next), 0) << "the rest of the region is free";
    EXPECT_EQ(next, after);
    // The padding behind the shorter data is zero again, not what the
    // longer record left there.
    Bytes layout = {'t', 10, 0};
    layout.insert(layout.end(), smaller.begin(), smaller.end());
    layout.insert(layout.end(), 3, 0);
    const int off = static_cast<int>(a & ((1u << h_.shift) - 1)) * 8;
    EXPECT_EQ(peek(h_.firstBlock, off, 16), layout);

    // The same total size is rewritten in place too.
    const Bytes same = pattern(13, 5);
    EXPECT_EQ(heap_update(cs_, kTag, &h_, a, same.data(), 13), a);
    EXPECT_EQ(read(a, back), 1);
    EXPECT_EQ(back, same);

    const Bytes larger = pattern(300, 4);
    const uint32_t moved = heap_update(cs_, kTag, &h_, a, larger.data(), 300);
    ASSERT_NE(moved, 0u);
    EXPECT_NE(moved, a);
    EXPECT_EQ(read(moved, back), 1);
    EXPECT_EQ(back, larger);
    EXPECT_EQ(read(a, back), 0) << "the old region is free";
    EXPECT_EQ(h_.recordCount, 2);

    // Updating or deleting something that is not a live record fails.
    set_error(0);
    EXPECT_EQ(heap_update(cs_, kTag, &h_, a, smaller.data(), 10), 0u);
    EXPECT_EQ(last_error(), 21102);
    EXPECT_EQ(heap_delete(cs_, kTag, &h_, a), -1);
    EXPECT_EQ(last_error(), 21102);
}

// Records running across block ends: the header in the last unit of a block,
// a record ending exactly at a block end, and a record spanning many blocks.
TEST_F(HeapTest, RecordsContinueInTheNextBlock)
{
    const int32_t first = h_.firstBlock;
    const uint32_t filler = insert(pattern(bs_ - 16 - 3, 1));  // ends 8 bytes before the block end
    ASSERT_EQ(h_.writeOffset, bs_ - 8);
    const Bytes twenty = pattern(20, 2);
    const uint32_t a = insert(twenty);
    ASSERT_EQ(a, addr(first, bs_ - 8));
    const int32_t second = h_.lastBlock;
    ASSERT_NE(second, first);
    EXPECT_EQ(h_.blockCount, 2);
    EXPECT_EQ(h_.writeOffset, 24);
    // Tag, length and 5 bytes in the first block, 15 bytes and one zero in the next.
    Bytes expect = {'t', 20, 0};
    expect.insert(expect.end(), twenty.begin(), twenty.begin() + 5);
    EXPECT_EQ(peek(first, bs_ - 8, 8), expect);
    Bytes rest(twenty.begin() + 5, twenty.end());
    rest.push_back(0);
    EXPECT_EQ(peek(second, 8, 16), rest);
    // Block headers: previous and next links.
    EXPECT_EQ(peek(first, 0, 8), Bytes({0, 0, 0, 0, static_cast<uint8_t>(second), 0, 0, 0}));
    EXPECT_EQ(peek(second, 0, 8), Bytes({static_cast<uint8_t>(first), 0, 0, 0, 0, 0, 0, 0}));

    reopen();
    Bytes back;
    uint32_t next = 0;
    ASSERT_EQ(read(a, back, &next), 1) << last_error();
    EXPECT_EQ(back, twenty);
    EXPECT_EQ(next, addr(second, 24));

    // A record that fills the second block exactly: the next one starts at
    // offset 8 of a third block, which exists already.
    const Bytes exact = pattern(bs_ - 24 - 3 - 5, 3);  // total bs - 24 - 0 -> ends at the block end
    ASSERT_EQ(bs_ - 24, (3 + static_cast<int>(exact.size()) + 7) / 8 * 8);
    const uint32_t b = insert(exact);
    ASSERT_EQ(b, addr(second, 24));
    EXPECT_EQ(h_.blockCount, 3);
    EXPECT_EQ(h_.writeOffset, 8);
    ASSERT_EQ(read(b, back, &next), 1);
    EXPECT_EQ(back, exact);
    EXPECT_EQ(next, addr(h_.lastBlock, 8));
    EXPECT_EQ(read(next, back), 2);

    // The longest record spans many blocks and is refused one byte later.
    const Bytes longest = pattern(65525, 4);
    const uint32_t c = insert(longest);
    ASSERT_NE(c, 0u) << last_error();
    EXPECT_EQ(h_.blockCount, 3 + 65528 / (bs_ - 8));
    set_error(0);
    EXPECT_EQ(insert(pattern(65526, 5)), 0u);
    EXPECT_EQ(last_error(), 21104);
    reopen();
    ASSERT_EQ(read(c, back), 1) << last_error();
    EXPECT_EQ(back, longest);
    ASSERT_EQ(read(filler, back), 1);
    EXPECT_EQ(back.size(), static_cast<size_t>(bs_ - 19));
}

// heap_read_fit reads what fits the buffer like heap_read and reports a
// longer live record as 3 with its length, recording nothing; records inside
// one block and records running on into the next one alike.
TEST_F(HeapTest, ReadFitMeasuresWhatDoesNotFit)
{
    const Bytes small = pattern(40, 1);
    const Bytes filler = pattern(bs_ - 8 - 48 - 16 - 3, 2);  // leaves 16 bytes after it
    const Bytes spanning = pattern(300, 3);
    const Bytes gone = pattern(10, 4);
    const uint32_t a = insert(small);
    const uint32_t f = insert(filler);
    const uint32_t s = insert(spanning);
    const uint32_t g = insert(gone);
    ASSERT_TRUE(a != 0 && f != 0 && s != 0 && g != 0) << last_error();
    ASSERT_NE(s >> h_.shift, g >> h_.shift) << "the third record should run into a second block";
    ASSERT_EQ(heap_delete(cs_, kTag, &h_, g), 0);
    const uint32_t end = addr(h_.lastBlock, h_.writeOffset);

    struct Case
    {
        const char* name;
        uint32_t address;
        int room;
        int result;
        const Bytes* data;  // the record expected in the buffer (result 1)
        int length;         // the length reported (results 1 and 3)
    };
    const Case cases[] = {
        {"fits, one block", a, 40, 1, &small, 40},
        {"too small, one block", a, 39, 3, nullptr, 40},
        {"fits, two blocks", s, 1000, 1, &spanning, 300},
        {"too small, two blocks", s, 299, 3, nullptr, 300},
        {"free record", g, 1000, 0, nullptr, -1},
        {"end of the heap", end, 1000, 2, nullptr, -1},
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pass == 0 ? " (cached)" : " (from disk)"));
            Bytes buffer(static_cast<size_t>(c.room), 0xEE);
            int length = -1;
            set_error(0);
            EXPECT_EQ(heap_read_fit(cs_, kTag, &h_, c.address, buffer.data(), c.room, &length), c.result);
            EXPECT_EQ(last_error(), 0);
            if (c.length >= 0) {
                EXPECT_EQ(length, c.length);
            }
            if (c.data != nullptr) {
                EXPECT_TRUE(std::equal(c.data->begin(), c.data->end(), buffer.begin()));
            }
            if (c.result == 3) {
                EXPECT_EQ(buffer, Bytes(static_cast<size_t>(c.room), 0xEE)) << "nothing copied";
            }
        }
        reopen();
    }
    // A damaged record is still a failure with the heap's code.
    poke(static_cast<int32_t>(a >> h_.shift), 8 * static_cast<int>(a & ((1u << h_.shift) - 1)), {'x'});
    Bytes buffer(100);
    int length = 0;
    set_error(0);
    EXPECT_EQ(heap_read_fit(cs_, kTag, &h_, a, buffer.data(), 100, &length), -1);
    EXPECT_EQ(last_error(), 21102);
}

TEST_F(HeapTest, DestroyFreesTheChainAndClearStartsAgain)
{
    for (int i = 0; i < 5; ++i) insert(pattern(3000, static_cast<uint32_t>(i)));
    ASSERT_EQ(h_.blockCount, 4);
    std::vector<int32_t> chain;
    for (int32_t b = h_.firstBlock; b != 0;) {
        chain.push_back(b);
        const Bytes hdr = peek(b, 4, 4);
        b = static_cast<int32_t>(hdr[0] | hdr[1] << 8 | hdr[2] << 16 | hdr[3] << 24);
    }
    ASSERT_EQ(chain.size(), 4u);

    ASSERT_EQ(heap_clear(cs_, kTag, &h_), 0) << last_error();
    EXPECT_EQ(h_.recordCount, 0);
    EXPECT_EQ(h_.blockCount, 1);
    EXPECT_EQ(h_.writeOffset, 8);
    Bytes none;
    EXPECT_EQ(read(heap_first_address(&h_), none), 2);

    const int32_t clearedFirst = h_.firstBlock;
    ASSERT_EQ(heap_destroy(cs_, kTag, &h_), 0) << last_error();
    EXPECT_EQ(h_.firstBlock, 0);
    // Every block of the old chain is back on the kind's free list, with the
    // block the cleared heap began with.
    chain.push_back(clearedFirst);
    std::vector<int32_t> reused;
    for (size_t i = 0; i < chain.size(); ++i) {
        int32_t b = 0;
        void* d = cache_allocate(cs_, PDB, 0, &b);
        ASSERT_NE(d, nullptr);
        reused.push_back(b);
        cache_release(cs_, d, CACHE_UNPIN);
    }
    std::sort(chain.begin(), chain.end());
    std::sort(reused.begin(), reused.end());
    EXPECT_EQ(reused, chain);
    set_error(0);
    EXPECT_EQ(heap_insert(cs_, kTag, &h_, "x", 1), 0u) << "a destroyed heap takes nothing";
    EXPECT_EQ(last_error(), 21101);
}

// A damaged chain fails the destroy with the record code before any block is
// freed: a next link that leads back into the chain or into another heap, a
// previous field that does not name the block before, a chain that ends
// before its last block, or one longer than its block count. The descriptor
// is left as it was, so a retry cannot free a block twice; the blocks taken
// afterwards, also as the first blocks of new heaps, are all different and
// belong to neither heap; both heaps keep their records.
TEST_F(HeapTest, DamagedChainFailsDestroyWithNothingFreed)
{
    enum Damage
    {
        NextLink,      // the next link of `at` names block `to` of a chain
        PreviousLink,  // the previous field of `at` names a block of no chain
        FewerCounted,  // the descriptor counts `to` blocks
    };
    const struct
    {
        const char* name;
        Damage damage;
        size_t at, to;
        bool intoOther;  // `to` is a position in the other heap's chain
        bool endsEarly;  // the next link of `at` is 0
    } cases[] = {
        {"first block links to itself", NextLink, 0, 0, false, false},
        {"second block links back to the first", NextLink, 1, 0, false, false},
        {"second block links into another heap", NextLink, 1, 1, true, false},
        {"second block is linked as the last", NextLink, 1, 0, false, true},
        {"third block names a stranger before it", PreviousLink, 2, 0, false, false},
        {"chain longer than its block count", FewerCounted, 0, 2, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoHeaps two;
        buildBesideAnother(&two);
        if (HasFatalFailure()) return;
        auto& [other, chain, otherChain, records, otherRecords] = two;
        const Bytes header = peek(chain[c.at], 0, 8);
        switch (c.damage) {
        case NextLink: {
            const auto to = c.endsEarly ? 0u : static_cast<uint32_t>((c.intoOther ? otherChain : chain)[c.to]);
            pokeNextLink(chain[c.at], to);
            break;
        }
        case PreviousLink:
            poke(chain[c.at], 0, {0x55, 0x01, 0, 0});
            break;
        case FewerCounted:
            h_.blockCount = static_cast<int32_t>(c.to);
            break;
        }
        const HeapDesc before = h_;

        for (int attempt = 0; attempt < 2; ++attempt) {
            set_error(0);
            EXPECT_EQ(heap_destroy(cs_, kTag, &h_), -1) << "attempt " << attempt;
            EXPECT_EQ(last_error(), 21102) << "attempt " << attempt;
            EXPECT_EQ(std::memcmp(&h_, &before, sizeof h_), 0) << "the descriptor changed";
        }
        std::vector<int32_t> owned = chain;
        owned.insert(owned.end(), otherChain.begin(), otherChain.end());
        takeBlocks(chain.size(), owned);
        std::vector<int32_t> firsts;
        for (int i = 0; i < 3; ++i) {
            HeapDesc fresh{};
            ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &fresh), 0) << last_error();
            EXPECT_EQ(std::count(owned.begin(), owned.end(), fresh.firstBlock), 0) << "first block of a new heap";
            owned.push_back(fresh.firstBlock);
        }
        // Mended, the damaged heap reads back whole: none of its blocks was freed.
        poke(chain[c.at], 0, header);
        h_.blockCount = 3;
        expectRecords(h_, records, "the damaged heap");
        expectRecords(other, otherRecords, "the other heap");
    }
}

// A record running on into the next block follows its block's next link:
// a link that damage turned to the block itself, back to an earlier block
// of the chain or into another heap does not lead to the block that names
// this one before it. Reads and updates of the record fail instead of
// reading those bytes as the record's, or writing the record over them.
TEST_F(HeapTest, MisdirectedContinuationLinkFailsTheRecord)
{
    const struct
    {
        const char* name;
        int to;          // position in the chain the link names
        bool intoOther;  // of the other heap's chain
    } cases[] = {
        {"to its own block", 1, false},
        {"back to the first block", 0, false},
        {"into another heap", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoHeaps two;
        buildBesideAnother(&two);
        if (HasFatalFailure()) return;
        auto& [other, chain, otherChain, records, otherRecords] = two;
        // The third record starts in the second block and ends in the third.
        const uint32_t spanning = records[2];
        ASSERT_EQ(static_cast<int32_t>(spanning >> h_.shift), chain[1]);
        ASSERT_GT(8 * static_cast<int>(spanning & ((1u << h_.shift) - 1)) + 3003, bs_);
        const Bytes header = peek(chain[1], 0, 8);
        pokeNextLink(chain[1], static_cast<uint32_t>((c.intoOther ? otherChain : chain)[static_cast<size_t>(c.to)]));

        Bytes data;
        set_error(0);
        EXPECT_EQ(read(spanning, data), -1);
        EXPECT_EQ(last_error(), 21102);
        int length = 0;
        set_error(0);
        EXPECT_EQ(heap_read_fit(cs_, kTag, &h_, spanning, data.data(), static_cast<int>(data.size()), &length), -1);
        EXPECT_EQ(last_error(), 21102);
        const Bytes update = pattern(3000, 9);
        set_error(0);
        EXPECT_EQ(heap_update(cs_, kTag, &h_, spanning, update.data(), 3000), 0u);
        EXPECT_EQ(last_error(), 21102);
        expectRecords(other, otherRecords, "the other heap");

        // Mended, the heap reads back as it was.
        poke(chain[1], 0, header);
        expectRecords(h_, records, "the damaged heap");
    }

    // A record that ends exactly at its block's end gives the next block's
    // first address as the one after it: a misdirected link fails that too.
    HeapDesc other{};
    std::vector<int32_t> otherChain;
    std::vector<uint32_t> otherRecords;
    buildThreeBlocks(&other, &otherChain, &otherRecords);
    if (HasFatalFailure()) return;
    ASSERT_EQ(heap_clear(cs_, kTag, &h_), 0) << last_error();
    const uint32_t toEnd = insert(pattern(bs_ - 8 - 3, 4));
    ASSERT_EQ(h_.blockCount, 2);
    pokeNextLink(h_.firstBlock, static_cast<uint32_t>(otherChain[1]));
    Bytes data;
    uint32_t next = 0;
    EXPECT_EQ(read(toEnd, data), 1) << last_error();
    set_error(0);
    EXPECT_EQ(read(toEnd, data, &next), -1);
    EXPECT_EQ(last_error(), 21102);
}

// A descriptor that counts more blocks than its chain holds is destroyed up
// to its last block and no further, also when that block's next link names a
// block of another heap: the chain's blocks come back, the other heap keeps
// its blocks and its records.
TEST_F(HeapTest, DestroyStopsAtTheLastBlockOfAnOvercountedChain)
{
    for (const bool intoOther : {false, true}) {
        SCOPED_TRACE(intoOther ? "last block links into another heap" : "last block links nowhere");
        TwoHeaps two;
        buildBesideAnother(&two);
        if (HasFatalFailure()) return;
        auto& [other, chain, otherChain, records, otherRecords] = two;
        if (intoOther) {
            pokeNextLink(chain[2], static_cast<uint32_t>(otherChain[0]));
        }
        h_.blockCount = 4;

        EXPECT_EQ(heap_destroy(cs_, kTag, &h_), 0) << last_error();
        EXPECT_EQ(h_.firstBlock, 0);
        std::vector<int32_t> reused = takeBlocks(chain.size(), otherChain);
        std::sort(chain.begin(), chain.end());
        std::sort(reused.begin(), reused.end());
        EXPECT_EQ(reused, chain);
        expectRecords(other, otherRecords, "the other heap");
    }
}

// A clear that fails on a damaged chain leaves the heap as it was: another
// heap created afterwards gets none of its blocks, and an update through the
// failed heap's descriptor does not touch the other heap's records.
TEST_F(HeapTest, FailedClearLeavesTheHeapItsBlocks)
{
    HeapDesc own{};
    std::vector<int32_t> chain;
    std::vector<uint32_t> records;
    buildThreeBlocks(&own, &chain, &records);
    if (HasFatalFailure()) return;
    poke(chain[2], 0, {0x55, 0, 0, 0});
    const HeapDesc before = own;
    set_error(0);
    EXPECT_EQ(heap_clear(cs_, kTag, &own), -1);
    EXPECT_EQ(last_error(), 21102);
    EXPECT_EQ(std::memcmp(&own, &before, sizeof own), 0);

    HeapDesc other{};
    ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &other), 0) << last_error();
    const Bytes fill = pattern(4085, 40);
    const Bytes mine = pattern(40, 41);
    ASSERT_NE(heap_insert(cs_, kTag, &other, fill.data(), 4085), 0u);
    const uint32_t at = heap_insert(cs_, kTag, &other, mine.data(), 40);
    ASSERT_NE(at, 0u);
    const Bytes small(10, 0x11);
    EXPECT_EQ(heap_update(cs_, kTag, &own, records[0], small.data(), 10), records[0]) << last_error();
    Bytes back(100);
    int length = 0;
    ASSERT_EQ(heap_read(cs_, kTag, &other, at, back.data(), 100, &length, nullptr), 1);
    back.resize(static_cast<size_t>(length));
    EXPECT_TRUE(back == mine) << "the other heap's record was overwritten";
}

// A cache failure once the first block is freed (here the second block is
// pinned by someone else, so it cannot be freed) fails the destroy and still
// zeroes the descriptor: a retry then frees nothing, and the freed block is
// handed out only once.
TEST_F(HeapTest, DestroyFailingMidwayForgetsTheChain)
{
    HeapDesc own{};
    std::vector<int32_t> chain;
    std::vector<uint32_t> records;
    buildThreeBlocks(&own, &chain, &records);
    if (HasFatalFailure()) return;
    void* held = cache_fetch(cs_, PDB, chain[1], kTag);
    ASSERT_NE(held, nullptr);
    set_error(0);
    EXPECT_EQ(heap_destroy(cs_, kTag, &own), -1);
    EXPECT_EQ(last_error(), 20107);
    ASSERT_EQ(cache_release(cs_, held, CACHE_UNPIN), 0);
    EXPECT_EQ(own.firstBlock, 0);
    EXPECT_EQ(own.blockCount, 0);
    set_error(0);
    EXPECT_EQ(heap_destroy(cs_, kTag, &own), -1);
    EXPECT_EQ(last_error(), 21101);
    // The destroy gave its own pin of the block back: it can be freed now.
    held = cache_fetch(cs_, PDB, chain[1], kTag);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(cache_release(cs_, held, CACHE_FREE), 0) << last_error();
    const std::vector<int32_t> taken = takeBlocks(4, {});
    EXPECT_EQ(std::count(taken.begin(), taken.end(), chain[0]), 1) << "the block the destroy freed";
    EXPECT_EQ(std::count(taken.begin(), taken.end(), chain[1]), 1);
}

// Random inserts, updates, deletes and reads against a map of address to
// bytes; every so often a full walk and a reopen from disk.
TEST_F(HeapTest, MatchesModel)
{
    std::map<uint32_t, Bytes> model;
    std::mt19937 rng(99);
    auto randomSize = [&]() -> int {
        const unsigned r = rng() % 100;
        if (r < 50) return static_cast<int>(rng() % 40);
        if (r < 85) return static_cast<int>(rng() % 1100);
        if (r < 97) return static_cast<int>(rng() % 5000);
        return 65000 + static_cast<int>(rng() % 526);
    };
    auto pick = [&]() { auto it = model.begin(); std::advance(it, rng() % model.size()); return it->first; };

    for (int step = 0; step < 2500; ++step) {
        const unsigned op = rng() % 10;
        if (op < 4 || model.empty()) {
            const Bytes data = pattern(randomSize(), rng());
            const uint32_t a = insert(data);
            ASSERT_NE(a, 0u) << "step " << step << ": " << last_error();
            ASSERT_EQ(model.count(a), 0u) << "address given twice";
            model[a] = data;
        } else if (op < 6) {
            const uint32_t a = pick();
            const Bytes data = pattern(randomSize(), rng());
            const uint32_t b = heap_update(cs_, kTag, &h_, a, data.data(), static_cast<int>(data.size()));
            ASSERT_NE(b, 0u) << "step " << step << ": " << last_error();
            if (b != a) {
                ASSERT_EQ(model.count(b), 0u);
            }
            model.erase(a);
            model[b] = data;
        } else if (op < 8) {
            const uint32_t a = pick();
            ASSERT_EQ(heap_delete(cs_, kTag, &h_, a), 0) << "step " << step << ": " << last_error();
            model.erase(a);
        } else {
            const uint32_t a = pick();
            Bytes back;
            ASSERT_EQ(read(a, back), 1) << "step " << step << ": " << last_error();
            ASSERT_EQ(back, model[a]);
        }
        ASSERT_EQ(h_.recordCount, static_cast<int>(model.size()));
        if (step % 250 == 249) {
            int frees = 0;
            const auto live = walk(&frees);
            ASSERT_TRUE(live == model) << "walk differs at step " << step;
            EXPECT_EQ(frees, h_.freeCount);
        }
        if (step % 800 == 799) reopen();
    }
    // Everything deleted: a walk meets only free records.
    for (const auto& [a, data] : std::map<uint32_t, Bytes>(model)) ASSERT_EQ(heap_delete(cs_, kTag, &h_, a), 0);
    int frees = 0;
    EXPECT_TRUE(walk(&frees).empty());
    EXPECT_EQ(h_.recordCount, 0);
}

// Damaged blocks and descriptors fail cleanly with the heap's codes.
// A record that needs several new blocks when the files allow only some of
// them fails with the limit's code and leaves the heap as it was: the blocks
// it took are given back (later records get them), the chain ends where it
// did, and every record reads as before.
TEST_F(HeapTest, AppendStoppedByTheLimitGivesBackItsBlocks)
{
    closeFiles();
    set_tuning_value(KVT_LIMIT_MODE, 1);
    for (int k = 0; k < BLOCK_KIND_COUNT; ++k) set_tuning_value(limit_size_key(k), 1);  // 255 blocks
    createFiles("qdx_heap_limit_");
    ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
    const uint32_t first = insert(pattern(100, 1));
    ASSERT_NE(first, 0u);
    // All but two blocks of the limit taken by others.
    int32_t b = 0;
    do {
        void* d = cache_allocate(cs_, PDB, kTag + 1, &b);
        ASSERT_NE(d, nullptr) << last_error();
        ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0);
    } while (b < 253);
    const HeapDesc before = h_;
    const std::vector<int32_t> chainBefore = chainOf(h_);
    set_error(0);
    EXPECT_EQ(insert(pattern(4 * bs_, 2)), 0u);  // needs four more blocks
    EXPECT_EQ(last_error(), 180013);
    EXPECT_EQ(std::memcmp(&h_, &before, sizeof h_), 0);
    EXPECT_EQ(chainOf(h_), chainBefore);
    Bytes back;
    ASSERT_EQ(read(first, back), 1) << last_error();
    EXPECT_EQ(back, pattern(100, 1));
    // A record that needs two new blocks takes the two given back.
    const uint32_t fits = insert(pattern(2 * bs_, 3));
    ASSERT_NE(fits, 0u) << last_error();
    EXPECT_EQ(h_.blockCount, before.blockCount + 2);
    for (int32_t block : chainOf(h_)) EXPECT_LE(block, 255);
    reopen();
    ASSERT_EQ(read(fits, back), 1) << last_error();
    EXPECT_EQ(back, pattern(2 * bs_, 3));
    ASSERT_EQ(read(first, back), 1) << last_error();
    EXPECT_EQ(back, pattern(100, 1));
}

// Appends that link in new blocks while the cache writes every change at once
// and one write of the driver fails: whichever write it is (a new block, the
// link in the block before it, or the record's bytes), the append reports the
// failure instead of handing out an address, gives back the blocks it took,
// and the heap still reads its earlier record and takes the same append
// afterwards.
class HeapWriteFaultTest : public qdxtest::FaultyFilesTest<>
{
protected:
    // New files written through at once, and a heap holding one record.
    void start()
    {
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        set_tuning_value(KVT_WRITE_MODE_CACHE, 0);
        ASSERT_NO_FATAL_FAILURE(createFiles("qdx_heap_wfault_"));
        h_ = HeapDesc{};
        ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
        first_ = append(pattern(3000, 1));
        ASSERT_NE(first_, 0u) << last_error();
    }

    uint32_t append(const Bytes& b) { return insertRecord(cs_, &h_, b); }

    // The driver counts writes from here on, failing write number failAt
    // (0: none), until disarmWrites.
    static void armWrites(int failAt = 0)
    {
        qdxtest::DriverFaults& faults = qdxtest::driverFaults();
        faults = qdxtest::DriverFaults{};
        faults.writesArmed = true;
        faults.writeFailAt = failAt;
    }
    static void disarmWrites() { qdxtest::driverFaults().writesArmed = false; }

    // For each write 1, 2, ... `writes` in turn, new files (start) and
    // `change` run with that write failing; the one write must have failed,
    // and `check` is handed what `change` returned.
    template <class Change, class Check>
    void failEachWrite(int writes, Change change, Check check)
    {
        for (int at = 1; at <= writes; ++at)
        {
            SCOPED_TRACE("write " + std::to_string(at) + " of " + std::to_string(writes) + " fails");
            ASSERT_NO_FATAL_FAILURE(start());
            armWrites(at);
            const auto result = change();
            disarmWrites();
            ASSERT_EQ(qdxtest::driverFaults().writesFailed, 1);
            ASSERT_NO_FATAL_FAILURE(check(result));
        }
    }

    // The live record at `a`; nothing when the read does not give one.
    Bytes read(uint32_t a)
    {
        Bytes out;
        return readRecord(cs_, h_, a, out) == 1 ? out : Bytes{};
    }

    HeapDesc h_{};
    uint32_t first_ = 0;
};

TEST_F(HeapWriteFaultTest, AFailedWriteOfAnAppendIsReported)
{
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    const Bytes big = pattern(9000, 2);  // two more blocks after the first record's
    ASSERT_NO_FATAL_FAILURE(start());
    const int32_t blocksBefore = h_.blockCount;
    armWrites();
    ASSERT_NE(append(big), 0u) << last_error();
    disarmWrites();
    ASSERT_GE(h_.blockCount, blocksBefore + 2);
    const HeapDesc appended = h_;
    const int writes = faults.writes;
    ASSERT_GE(writes, 4) << "too few writes to sweep";

    failEachWrite(writes, [&] { return append(big); }, [&](uint32_t a) {
        EXPECT_EQ(a, 0u) << "the append gave an address although a write of it failed";
        EXPECT_EQ(read(first_), pattern(3000, 1));
        const uint32_t again = append(big);
        ASSERT_NE(again, 0u) << last_error();
        EXPECT_EQ(read(again), big);
        // The blocks the failed append took were given back: the retry
        // takes the same ones as the append that never failed.
        EXPECT_EQ(h_.blockCount, appended.blockCount);
        EXPECT_EQ(h_.lastBlock, appended.lastBlock) << "blocks of the failed append leaked";
    });
}

// A creation whose write fails gives its first block back: the creation
// made once writes work again takes the block a creation that never failed
// takes.
TEST_F(HeapWriteFaultTest, AFailedCreationGivesItsBlockBack)
{
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    ASSERT_NO_FATAL_FAILURE(start());
    armWrites();
    HeapDesc clean{};
    ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &clean), 0) << last_error();
    disarmWrites();
    const int writes = faults.writes;
    ASSERT_GE(writes, 2) << "too few writes to sweep";

    auto create = [&] {
        HeapDesc failed{};
        return heap_create(cs_, kTag, PDB, 2, &failed);
    };
    failEachWrite(writes, create, [&](int rc) {
        EXPECT_EQ(rc, -1);
        HeapDesc again{};
        ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &again), 0) << last_error();
        EXPECT_EQ(again.firstBlock, clean.firstBlock) << "the block of the failed creation leaked";
    });
}

// Reads that fail from some point on, over a cache of four blocks, while an
// insert takes the front of a free record spanning several blocks: by the time
// the rest of that record is made a free record of its own, the first block
// has left the cache and must be read again. Whichever read fails, an insert
// that reports failure leaves the free lists as they were, and the insert
// done once reads work again takes the freed space.
class HeapReadFaultTest : public qdxtest::FaultyFilesTest<>
{
protected:
    void SetUp() override
    {
        qdxtest::FaultyFilesTest<>::SetUp();
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        set_tuning_value(cache_size_key(PDB), 4);
        ASSERT_NO_FATAL_FAILURE(createFiles("qdx_heap_rfault_"));
        ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
    }

    HeapDesc h_{};
};

TEST_F(HeapReadFaultTest, AFailedInsertKeepsTheFreeSpaceItWasToTake)
{
    const uint32_t big = insertRecord(cs_, &h_, pattern(65000, 1));
    ASSERT_NE(big, 0u) << last_error();
    ASSERT_NE(insertRecord(cs_, &h_, pattern(100, 2)), 0u) << last_error();
    ASSERT_EQ(heap_delete(cs_, kTag, &h_, big), 0) << last_error();
    ASSERT_GE(h_.blockCount, 5) << "the free record should span more blocks than the cache holds";
    const HeapDesc before = h_;
    const Bytes small = pattern(100, 3);
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    uint32_t a = 0;
    int failures = 0;
    for (int reads = 0; reads < 100 && a == 0; ++reads)
    {
        SCOPED_TRACE("reads fail after " + std::to_string(reads));
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        faults = qdxtest::DriverFaults{};
        faults.readsLeft = reads;
        a = insertRecord(cs_, &h_, small);
        faults.readsLeft = -1;
        if (a != 0) break;
        ++failures;
        ASSERT_EQ(std::memcmp(&h_, &before, sizeof h_), 0) << "a failed insert changed the heap's free lists";
    }
    ASSERT_GT(failures, 1) << "no read of the insert failed";
    EXPECT_EQ(a, big) << "the insert did not take the freed space";
    Bytes back;
    ASSERT_EQ(readRecord(cs_, h_, a, back), 1) << last_error();
    EXPECT_EQ(back, small);
}

// Reads that fail from some point on while a record longer than the cache is
// appended: the append is undone once blocks it linked in have left the
// cache, when the heap's last block may have left it too. Whichever read
// fails, no block the heap's next links lead to is handed out again (a link
// into a freed block would lead a reader into blocks another owner gets;
// blocks that could not be read to be freed are lost instead), the earlier
// record reads as before, and the append done once reads work again keeps
// its record across a reopen.
TEST_F(HeapReadFaultTest, AFailedLongAppendLeavesNoLinkToAFreedBlock)
{
    const Bytes first = pattern(100, 1);
    const uint32_t a = insertRecord(cs_, &h_, first);
    ASSERT_NE(a, 0u) << last_error();
    const int bs = cache_block_size(cs_);
    const Bytes big = pattern(7 * bs, 2);  // eight new blocks over a cache of four
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    int failures = 0;
    bool done = false;
    for (int reads = 0; reads < 100 && !done; ++reads) {
        SCOPED_TRACE("reads fail after " + std::to_string(reads));
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        faults = qdxtest::DriverFaults{};
        faults.readsLeft = reads;
        const uint32_t at = insertRecord(cs_, &h_, big);
        faults.readsLeft = -1;
        done = at != 0;
        if (done) break;
        ++failures;
        const std::vector<int32_t> linked = linkedBlocks(cs_, h_);
        ASSERT_TRUE(std::find(linked.begin(), linked.end(), h_.lastBlock) != linked.end());
        for (int i = 0; i < 12; ++i) {
            int32_t taken = 0;
            void* d = cache_allocate(cs_, PDB, kTag + 1, &taken);
            ASSERT_NE(d, nullptr) << last_error();
            ASSERT_EQ(cache_release(cs_, d, CACHE_WRITE), 0) << last_error();
            EXPECT_EQ(std::count(linked.begin(), linked.end(), taken), 0)
                << "block " << taken << " is handed out while the heap's links lead to it";
        }
        Bytes back;
        ASSERT_EQ(readRecord(cs_, h_, a, back), 1) << last_error();
        EXPECT_EQ(back, first);
    }
    ASSERT_TRUE(done) << "the append never succeeded";
    ASSERT_GT(failures, 0) << "no read of the append failed";
    const uint32_t again = insertRecord(cs_, &h_, big);
    ASSERT_NE(again, 0u) << last_error();
    ASSERT_NO_FATAL_FAILURE(reopenFiles());
    Bytes back;
    ASSERT_EQ(readRecord(cs_, h_, again, back), 1) << last_error();
    EXPECT_EQ(back, big);
}

// Deletes, updates and inserts over a heap of 4096-byte blocks that already
// holds records (one running over several blocks) and a free record, while a
// write or a read of the driver fails. Whatever fails, afterwards the heap's
// blocks and descriptor agree (every live record counted, every free record
// on the list of its class and no other), the records not touched read as
// they were, and the address the caller keeps (the new one on success, the
// one it passed in on failure) names a live record holding the old or the
// new data.
class HeapFaultSweepTest : public qdxtest::FaultyFilesTest<>
{
protected:
    struct Op
    {
        const char* name;
        enum Kind { Delete, Update, Insert } kind;
        int target;  // index into records_ (delete and update)
        int size;    // new data length (update and insert)
        // Whether the read sweep runs it. A move whose new copy is bigger
        // than the cache is not: when reads stop before the old record is
        // freed, the copy's first block has left the cache and cannot be read
        // to give the copy back either (it leaks; the old record stays).
        bool sweepReads = true;
    };

    // What an operation left for its caller.
    struct Outcome
    {
        bool ok = false;
        uint32_t address = 0;
    };

    // Fresh files (writes at once when writeThrough; a cache of four blocks)
    // and the records: 100, 20000 (over several blocks), 300 and 100 bytes,
    // with a free record of 504 bytes between the second and the third.
    void start(bool writeThrough)
    {
        reset_tuning_table();
        set_tuning_value(KVT_BLK_SIZE, 4096);
        set_tuning_value(KVT_FILE_MAX_SIZE, 8);
        set_tuning_value(cache_size_key(PDB), 4);
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeThrough ? 0 : 1);
        ASSERT_NO_FATAL_FAILURE(createFiles("qdx_heap_sweep_"));
        h_ = HeapDesc{};
        ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
        records_.clear();
        uint32_t gap = 0;
        const int sizes[] = {100, 20000, 500, 300, 100};
        for (int i = 0; i < 5; ++i) {
            const Bytes b = pattern(sizes[i], 100 + static_cast<uint32_t>(i));
            const uint32_t a = insertRecord(cs_, &h_, b);
            ASSERT_NE(a, 0u) << last_error();
            if (i == 2) gap = a;
            else records_.push_back({a, b});
        }
        ASSERT_EQ(heap_delete(cs_, kTag, &h_, gap), 0) << last_error();
        ASSERT_GE(h_.blockCount, 6);
    }

    Outcome run(const Op& op)
    {
        const Bytes fresh = pattern(op.size, 7);
        const uint32_t target = op.kind == Op::Insert ? 0 : records_[static_cast<size_t>(op.target)].first;
        Outcome out;
        switch (op.kind) {
        case Op::Delete:
            out.ok = heap_delete(cs_, kTag, &h_, target) == 0;
            out.address = target;
            break;
        case Op::Update:
            out.address = heap_update(cs_, kTag, &h_, target, fresh.data(), op.size);
            out.ok = out.address != 0;
            if (!out.ok) out.address = target;
            break;
        case Op::Insert:
            out.address = insertRecord(cs_, &h_, fresh);
            out.ok = out.address != 0;
            break;
        }
        return out;
    }

    // The uint32 at byte `offset` of the record at address a.
    uint32_t wordAt(uint32_t a, int offset)
    {
        const auto block = static_cast<int32_t>(a >> h_.shift);
        const int off = static_cast<int>(a & ((1u << h_.shift) - 1)) * 8 + offset;
        auto* d = static_cast<uint8_t*>(cache_fetch(cs_, PDB, block, kTag));
        EXPECT_NE(d, nullptr) << last_error();
        if (d == nullptr) return 0;
        uint32_t v;
        std::memcpy(&v, d + off, sizeof v);
        cache_release(cs_, d, CACHE_UNPIN);
        return v;
    }

    // Walks the heap and its free lists (see the class comment); gives the
    // live records by address.
    std::map<uint32_t, Bytes> checkHeap()
    {
        std::map<uint32_t, Bytes> live;
        std::map<uint32_t, int> freeTotals;  // free records met on the walk, with their sizes
        uint32_t a = heap_first_address(&h_);
        for (int guard = 0;; ++guard) {
            if (guard == 10000) {
                ADD_FAILURE() << "walk does not end";
                return live;
            }
            Bytes data;
            uint32_t next = 0;
            const int r = readRecord(cs_, h_, a, data, &next);
            if (r == 2) break;
            if (r < 0) {
                ADD_FAILURE() << "walk read at " << a << ": " << last_error();
                return live;
            }
            if (r == 1) {
                live[a] = data;
            } else {
                int length = 0;
                EXPECT_EQ(heap_length(cs_, kTag, &h_, a, &length), 1) << last_error();
                freeTotals[a] = length + 3;
            }
            a = next;
        }
        EXPECT_EQ(static_cast<int>(live.size()), h_.recordCount) << "live records and the record count differ";
        std::set<uint32_t> listed;
        for (int cls = 0; cls < HEAP_CLASSES; ++cls) {
            for (uint32_t f = h_.freeHeads[cls]; f != 0; f = wordAt(f, 3)) {
                const auto it = freeTotals.find(f);
                if (it == freeTotals.end() || !listed.insert(f).second) {
                    ADD_FAILURE() << "class " << cls << " lists " << f << ", not a free record or listed twice";
                    break;
                }
                const int units = it->second / 8;
                EXPECT_EQ(cls, units <= HEAP_CLASSES ? units - 1 : HEAP_CLASSES - 1) << "free record " << f;
            }
        }
        EXPECT_EQ(static_cast<int>(listed.size()), h_.freeCount) << "listed records and the free count differ";
        EXPECT_EQ(listed.size(), freeTotals.size()) << "a free record is on no list";
        return live;
    }

    // Checks the heap after op gave `out` (faults off by now).
    void check(const Op& op, const Outcome& out)
    {
        const std::map<uint32_t, Bytes> live = checkHeap();
        size_t others = 0;
        for (size_t i = 0; i < records_.size(); ++i) {
            if (op.kind != Op::Insert && static_cast<int>(i) == op.target) continue;
            ++others;
            const auto it = live.find(records_[i].first);
            EXPECT_TRUE(it != live.end() && it->second == records_[i].second) << "record " << i << " was lost";
        }
        const Bytes fresh = pattern(op.size, 7);
        const auto it = live.find(out.address);
        const bool named = out.address != 0 && it != live.end();
        switch (op.kind) {
        case Op::Delete:
            EXPECT_FALSE(out.ok && named) << "a deleted record is still live";
            if (named) {
                EXPECT_EQ(it->second, records_[static_cast<size_t>(op.target)].second);
            }
            EXPECT_EQ(live.size(), others + (named ? 1 : 0));
            break;
        case Op::Update:
            ASSERT_TRUE(named) << "the address the caller keeps does not name a live record";
            EXPECT_TRUE(it->second == fresh || (!out.ok && it->second == records_[static_cast<size_t>(op.target)].second))
                << "the record holds neither its old nor its new data";
            EXPECT_EQ(live.size(), others + 1);
            break;
        case Op::Insert:
            if (out.ok) {
                EXPECT_TRUE(named && it->second == fresh) << "the inserted record does not read back";
            }
            EXPECT_EQ(live.size(), others + (out.ok ? 1 : 0));
            break;
        }
    }

    static const std::vector<Op>& ops()
    {
        static const std::vector<Op> table = {
            {"delete", Op::Delete, 0, 0},
            {"delete over blocks", Op::Delete, 1, 0},
            {"shrink in place", Op::Update, 0, 50},
            {"shrink in place over blocks", Op::Update, 1, 12000},
            {"rewrite in place over blocks", Op::Update, 1, 20000},
            {"move into the free record", Op::Update, 0, 200},
            {"move to the end", Op::Update, 2, 2000},
            {"move onto new blocks", Op::Update, 0, 13000},
            {"move over blocks onto new blocks", Op::Update, 1, 30000, false},
            {"insert into the free record", Op::Insert, 0, 200},
        };
        return table;
    }

    HeapDesc h_{};
    std::vector<std::pair<uint32_t, Bytes>> records_;
};

TEST_F(HeapFaultSweepTest, AFailedWriteKeepsTheHeapWhole)
{
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    for (const Op& op : ops()) {
        SCOPED_TRACE(op.name);
        ASSERT_NO_FATAL_FAILURE(start(true));
        faults = qdxtest::DriverFaults{};
        faults.writesArmed = true;
        ASSERT_TRUE(run(op).ok) << last_error();
        faults.writesArmed = false;
        const int writes = faults.writes;
        ASSERT_GE(writes, 1);
        for (int at = 1; at <= writes; ++at) {
            SCOPED_TRACE("write " + std::to_string(at) + " of " + std::to_string(writes) + " fails");
            ASSERT_NO_FATAL_FAILURE(start(true));
            faults = qdxtest::DriverFaults{};
            faults.writesArmed = true;
            faults.writeFailAt = at;
            const Outcome out = run(op);
            faults.writesArmed = false;
            ASSERT_EQ(faults.writesFailed, 1);
            EXPECT_FALSE(out.ok) << "a failed write was not reported";
            ASSERT_NO_FATAL_FAILURE(check(op, out));
            // What the files hold once the blocks left dirty are written.
            ASSERT_NO_FATAL_FAILURE(reopenFiles());
            ASSERT_NO_FATAL_FAILURE(check(op, out));
        }
    }
}

TEST_F(HeapFaultSweepTest, AFailedReadKeepsTheHeapWhole)
{
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    for (const bool writeThrough : {false, true}) {
        for (const Op& op : ops()) {
            if (!op.sweepReads) continue;
            SCOPED_TRACE(std::string(op.name) + (writeThrough ? ", written at once" : ", written back"));
            int failures = 0;
            bool done = false;
            for (int reads = 0; reads < 200 && !done; ++reads) {
                SCOPED_TRACE("reads fail after " + std::to_string(reads));
                ASSERT_NO_FATAL_FAILURE(start(writeThrough));
                ASSERT_NO_FATAL_FAILURE(reopenFiles());
                faults = qdxtest::DriverFaults{};
                faults.readsLeft = reads;
                const Outcome out = run(op);
                faults.readsLeft = -1;
                done = out.ok;
                if (!done) ++failures;
                ASSERT_NO_FATAL_FAILURE(check(op, out));
            }
            EXPECT_TRUE(done) << "the operation never succeeded";
            EXPECT_GT(failures, 0) << "no read of the operation failed";
        }
    }
}

// A clear whose reads stop part-way (here the freed blocks have left the
// cache when the new heap's first block is taken from the kind's free list)
// fails with the heap as it was, or with a new empty heap: never with a
// descriptor that names no heap, which would fail every later call on it.
// Either heap takes a new record and keeps it across a reopen.
TEST_F(HeapFaultSweepTest, AFailedReadOfAClearLeavesAHeap)
{
    qdxtest::DriverFaults& faults = qdxtest::driverFaults();
    int failures = 0;
    bool done = false;
    for (int reads = 0; reads < 200 && !done; ++reads) {
        SCOPED_TRACE("reads fail after " + std::to_string(reads));
        ASSERT_NO_FATAL_FAILURE(start(false));
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        faults = qdxtest::DriverFaults{};
        faults.readsLeft = reads;
        done = heap_clear(cs_, kTag, &h_) == 0;
        faults.readsLeft = -1;
        if (!done) ++failures;
        const std::map<uint32_t, Bytes> live = checkHeap();
        if (done || h_.recordCount == 0) {
            EXPECT_TRUE(live.empty());
        } else {
            for (const auto& [a, data] : records_) {
                const auto it = live.find(a);
                EXPECT_TRUE(it != live.end() && it->second == data) << "record at " << a << " was lost";
            }
        }
        const Bytes fresh = pattern(300, 9);
        const uint32_t a = insertRecord(cs_, &h_, fresh);
        ASSERT_NE(a, 0u) << last_error();
        ASSERT_NO_FATAL_FAILURE(reopenFiles());
        Bytes back;
        EXPECT_EQ(readRecord(cs_, h_, a, back), 1) << last_error();
        EXPECT_EQ(back, fresh);
        ASSERT_NO_FATAL_FAILURE(checkHeap());
    }
    EXPECT_TRUE(done) << "the clear never succeeded";
    EXPECT_GT(failures, 0) << "no read of the clear failed";
}

TEST_F(HeapTest, DamageIsRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(uint32_t a, uint32_t b, int offA)> damage;  // a: 20-byte record, b: 6-byte record deleted
        std::function<bool(uint32_t a, uint32_t b)> call;               // true when the call failed
        int code;
    };
    Bytes buf;
    const std::vector<Case> cases = {
        {"unknown tag", [&](uint32_t, uint32_t, int off) { poke(h_.firstBlock, off, {'x'}); },
         [&](uint32_t a, uint32_t) { return read(a, buf) == -1; }, 21102},
        {"length past the write offset", [&](uint32_t, uint32_t, int off) { poke(h_.firstBlock, off + 1, {0xF0, 0x0F}); },
         [&](uint32_t a, uint32_t) { return read(a, buf) == -1; }, 21102},
        {"length above the longest record", [&](uint32_t, uint32_t, int off) { poke(h_.firstBlock, off + 1, {0xFF, 0xFF}); },
         [&](uint32_t a, uint32_t) { int n; return heap_length(cs_, kTag, &h_, a, &n) == -1; }, 21102},
        {"free record with an odd length", [&](uint32_t, uint32_t b, int) { poke(h_.firstBlock, 8 * static_cast<int>(b & 511) + 1, {6, 0}); },
         [&](uint32_t, uint32_t b) { return read(b, buf) == -1; }, 21102},
        {"free record smaller than its class", [&](uint32_t, uint32_t b, int) { poke(h_.firstBlock, 8 * static_cast<int>(b & 511) + 1, {5, 0}); },
         [&](uint32_t, uint32_t) { return insert(pattern(6, 1)) == 0; }, 21103},
        {"free list head on a live record", [&](uint32_t a, uint32_t, int) { h_.freeHeads[1] = a; },
         [&](uint32_t, uint32_t) { return insert(pattern(6, 1)) == 0; }, 21102},
        {"free list head on a block header", [&](uint32_t, uint32_t, int) { h_.freeHeads[1] = static_cast<uint32_t>(h_.firstBlock) << h_.shift; },
         [&](uint32_t, uint32_t) { return insert(pattern(6, 1)) == 0; }, 21102},
        {"buffer too small", [](uint32_t, uint32_t, int) {},
         [&](uint32_t a, uint32_t) { uint8_t small[19]; int n; return heap_read(cs_, kTag, &h_, a, small, 19, &n, nullptr) == -1; }, 21103},
        {"address on a block header", [](uint32_t, uint32_t, int) {},
         [&](uint32_t, uint32_t) { return read(static_cast<uint32_t>(h_.firstBlock) << h_.shift, buf) == -1; }, 21101},
        {"descriptor with another unit", [&](uint32_t, uint32_t, int) { h_.unit = 4; },
         [&](uint32_t a, uint32_t) { return read(a, buf) == -1; }, 21101},
        {"write offset beyond the block", [&](uint32_t, uint32_t, int) { h_.writeOffset = bs_; },
         [&](uint32_t, uint32_t) { return insert(pattern(3, 1)) == 0; }, 21101},
        {"missing descriptor", [](uint32_t, uint32_t, int) {},
         [&](uint32_t a, uint32_t) { return heap_delete(cs_, kTag, nullptr, a) == -1; }, 21101},
        {"missing data", [](uint32_t, uint32_t, int) {},
         [&](uint32_t, uint32_t) { return heap_insert(cs_, kTag, &h_, nullptr, 4) == 0; }, 21101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(heap_clear(cs_, kTag, &h_), 0) << last_error();
        const uint32_t a = insert(pattern(20, 1));
        const uint32_t b = insert(pattern(6, 2));
        insert(pattern(6, 3));
        ASSERT_EQ(heap_delete(cs_, kTag, &h_, b), 0);
        const HeapDesc before = h_;
        c.damage(a, b, 8 * static_cast<int>(a & ((1u << h_.shift) - 1)));
        set_error(0);
        EXPECT_TRUE(c.call(a, b));
        EXPECT_EQ(last_error(), c.code);
        h_ = before;
    }
    // A record whose continuation link was cut reads as damaged, not past the chain.
    ASSERT_EQ(heap_clear(cs_, kTag, &h_), 0);
    insert(pattern(bs_ - 16 - 3, 1));
    const uint32_t spanning = insert(pattern(100, 2));
    insert(pattern(bs_, 3));
    poke(h_.firstBlock, 4, {0, 0, 0, 0});
    set_error(0);
    EXPECT_EQ(read(spanning, buf), -1);
    EXPECT_EQ(last_error(), 21102);
    // A record that ends exactly at its block's end lies whole in the block,
    // but the address after it is the next block's: with the link cut, a
    // read that asks for that address fails. (A new heap: the damaged one
    // cannot be cleared.)
    ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
    const uint32_t toEnd = insert(pattern(bs_ - 8 - 3, 4));
    ASSERT_EQ(h_.blockCount, 2);
    poke(h_.firstBlock, 4, {0, 0, 0, 0});
    EXPECT_EQ(read(toEnd, buf), 1) << last_error();
    uint32_t next = 0;
    set_error(0);
    EXPECT_EQ(read(toEnd, buf, &next), -1);
    EXPECT_EQ(last_error(), 21102);
}

// Random bytes of the chain's blocks damaged: every operation afterwards
// either works or fails with a heap or cache code, and none reads or writes
// outside a block (run under the address sanitizer to see the latter).
TEST_F(HeapTest, RandomDamageFailsCleanly)
{
    std::mt19937 rng(5);
    const std::set<int> allowed = {21101, 21102, 21103, 21104, 20101, 20103};
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            // Destroying a damaged heap may stop at a broken link; a new heap is taken then.
            set_error(0);
            if (heap_destroy(cs_, kTag, &h_) != 0) {
                EXPECT_TRUE(allowed.count(last_error())) << last_error();
            }
            ASSERT_EQ(heap_create(cs_, kTag, PDB, 2, &h_), 0) << last_error();
        }
        std::vector<uint32_t> addresses;
        for (int i = 0; i < 40; ++i) {
            const int n = static_cast<int>(rng() % (i % 5 == 0 ? 5000 : 60));
            addresses.push_back(insert(pattern(n, rng())));
        }
        for (int i = 0; i < 40; i += 3) heap_delete(cs_, kTag, &h_, addresses[static_cast<size_t>(i)]);
        std::vector<int32_t> chain;
        for (int32_t b = h_.firstBlock; b > 0 && static_cast<int>(chain.size()) < h_.blockCount;) {
            chain.push_back(b);
            const Bytes link = peek(b, 4, 4);
            b = static_cast<int32_t>(link[0] | link[1] << 8 | link[2] << 16 | static_cast<uint32_t>(link[3]) << 24);
        }
        for (int k = 0; k < 6; ++k) {
            const int32_t block = chain[rng() % chain.size()];
            // Mostly record bytes, sometimes the block header's links.
            const int off = rng() % 4 == 0 ? static_cast<int>(rng() % 8) : static_cast<int>(rng() % static_cast<unsigned>(bs_));
            poke(block, off, {static_cast<uint8_t>(rng())});
        }
        auto check = [&](bool ok, const char* what) {
            if (!ok) {
                EXPECT_TRUE(allowed.count(last_error())) << what << " failed with " << last_error();
            }
        };
        uint32_t a = heap_first_address(&h_);
        for (int steps = 0; steps < 5000; ++steps) {
            Bytes data;
            uint32_t next = 0;
            set_error(0);
            const int r = read(a, data, &next);
            check(r >= 0, "walk");
            if (r < 0 || r == 2 || next <= a) break;
            a = next;
        }
        for (uint32_t x : addresses) {
            Bytes data;
            set_error(0);
            check(read(x, data) >= 0, "read");
            const Bytes fresh = pattern(static_cast<int>(rng() % 200), rng());
            set_error(0);
            switch (rng() % 3) {
            case 0: check(heap_delete(cs_, kTag, &h_, x) == 0, "delete"); break;
            case 1: check(heap_update(cs_, kTag, &h_, x, fresh.data(), static_cast<int>(fresh.size())) != 0, "update"); break;
            default: check(insert(fresh) != 0, "insert"); break;
            }
        }
    }
}
} // namespace
