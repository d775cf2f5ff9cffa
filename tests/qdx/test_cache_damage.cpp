// Block caches over workspaces whose file 0 or free lists were damaged, and
// over a file set that runs out of room for a kind's next file: no block may
// be handed out that does not exist, that is in use already, or that the
// files cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache.h"
#include "error.h"
#include "fileset.h"
#include "tuning.h"
#include "workspace.h"
#include "support/QdxCoreTestSupport.h"
#include "support/QdxTestSupport.h"

using namespace qdx;

namespace
{
constexpr int kDamaged = 20102;
constexpr int kNoRoomForFile = 20003;
constexpr long kAllocRecords = 112;  // file 0: six 12-byte records, kind order
constexpr int32_t kBlocksPerFile = 2047;  // 8 MB files of 4096-byte blocks

struct Record
{
    int32_t last;
    int32_t firstFree;
    int32_t freeCount;
};

class CacheDamageTest : public qdxtest::FioDriverTest<>
{
protected:
    void SetUp() override
    {
        reset_tuning_table();
        root_ = qdxtest::freshFolder(::testing::TempDir(), "qdx_cache_damage_").string();
        dir_ = root_ + "/ws";
        driver_ = driver_find("fio");
        ASSERT_GE(driver_, 0);
    }

    void TearDown() override
    {
        if (ws_ != nullptr) workspace_close(ws_);
        reset_tuning_table();
        qdxtest::removeFolder(root_);
    }

    // A new, closed workspace of 8 MB files.
    void create()
    {
        std::filesystem::remove_all(dir_);
        QdxWorkspaceInfo info = default_workspace_info();
        info.file_size_mb = 8;
        ASSERT_EQ(workspace_create(dir_.c_str(), info, driver_), 0) << last_error();
    }

    void open()
    {
        ws_ = workspace_open(dir_.c_str(), nullptr, driver_);
        ASSERT_NE(ws_, nullptr) << last_error();
    }

    void close()
    {
        ASSERT_EQ(workspace_close(ws_), 0) << last_error();
        ws_ = nullptr;
    }

    void patch(const std::string& file, long offset, const void* bytes, size_t size)
    {
        FILE* f = std::fopen((dir_ + "/" + file).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes, 1, size, f), size);
        std::fclose(f);
    }

    void writeRecord(int kind, const Record& r)
    {
        const int32_t v[3] = {r.last, r.firstFree, r.freeCount};
        patch("0.qdx", kAllocRecords + 12 * kind, v, sizeof v);
    }

    Record readRecord(int kind) const
    {
        std::ifstream in(dir_ + "/0.qdx", std::ios::binary);
        in.seekg(kAllocRecords + 12 * kind);
        int32_t v[3] = {};
        in.read(reinterpret_cast<char*>(v), sizeof v);
        return {v[0], v[1], v[2]};
    }

    // Every file of the workspace folder with its bytes.
    std::map<std::string, std::string> folderBytes() const
    {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
        {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().filename().string()] =
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        return out;
    }

    // Allocates a block of a kind and writes its number into its first four
    // bytes; 0 when the allocation fails.
    int32_t allocateStamped(int kind)
    {
        int32_t block = 0;
        auto* p = static_cast<unsigned char*>(cache_allocate(ws_->caches, kind, 0, &block));
        if (p == nullptr) return 0;
        std::memcpy(p, &block, sizeof block);
        EXPECT_EQ(cache_release(ws_->caches, p, CACHE_WRITE), 0) << last_error();
        return block;
    }

    // The stamp in block b of a kind; -1 when it cannot be fetched.
    int32_t stampOf(int kind, int32_t b)
    {
        auto* p = static_cast<unsigned char*>(cache_fetch(ws_->caches, kind, b, 0));
        if (p == nullptr) return -1;
        int32_t v = 0;
        std::memcpy(&v, p, sizeof v);
        cache_release(ws_->caches, p, CACHE_UNPIN);
        return v;
    }

    std::string root_;
    std::string dir_;
    int driver_ = -1;
    QdxWorkspace* ws_ = nullptr;
};

// Allocation records read from file 0 when the workspace opens: one that
// cannot be true refuses the open with the damage code and leaves every file
// as it was; records at the edges of what is possible open.
TEST_F(CacheDamageTest, AllocationRecordsAreCheckedWhenTheWorkspaceOpens)
{
    // 16 data files at most, each of 2047 blocks.
    constexpr int32_t most = 16 * kBlocksPerFile;
    struct Case
    {
        const char* what;
        int kind;
        Record record;
        bool opens;
    };
    const Case cases[] = {
        {"last block below 0", IDB, {-1, 0, 0}, false},
        {"last block of the workspace header kind below 0", SDB, {-5, 0, 0}, false},
        {"last block beyond what the files can hold", IDB, {most + 1, 0, 0}, false},
        {"last block at the largest number", MDB, {INT32_MAX, 0, 0}, false},
        {"free head below 0", IDB, {5, -1, 1}, false},
        {"free head beyond the last block", IDB, {5, 6, 1}, false},
        {"free count below 0", ODB, {5, 2, -1}, false},
        {"free count beyond the last block", IDB, {5, 2, 6}, false},
        {"free head without a count", BDB, {5, 2, 0}, false},
        {"free count without a head", PDB, {5, 0, 1}, false},
        {"the most blocks the files can hold", IDB, {most, 0, 0}, true},
        {"every block in use on the free list", IDB, {5, 5, 5}, true},
        {"an empty kind", MDB, {0, 0, 0}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        create();
        writeRecord(c.kind, c.record);
        const auto before = folderBytes();
        set_error(0);
        ws_ = workspace_open(dir_.c_str(), nullptr, driver_);
        if (c.opens)
        {
            EXPECT_NE(ws_, nullptr) << last_error();
            if (ws_ != nullptr) close();
            continue;
        }
        EXPECT_EQ(ws_, nullptr);
        EXPECT_EQ(last_error(), kDamaged);
        if (ws_ != nullptr) close();
        EXPECT_TRUE(folderBytes() == before) << "a refused open changed the files";
    }
}

// IDB blocks 2 and 3 freed (the list 3 -> 2), then block 3's link on the file
// changed. A damaged link is refused where it is met, the list stays as it
// was, and no block is ever handed out twice; an intact list hands out 3,
// then 2, then a new block.
TEST_F(CacheDamageTest, DamagedFreeListLinksAreRefused)
{
    struct Case
    {
        const char* what;
        int32_t link;  // block 3's first int32 on the file
        std::vector<int32_t> expected;  // blocks handed out by four allocations (0: refused)
    };
    const Case cases[] = {
        {"intact", 2, {3, 2, 4, 5}},
        {"link to itself", 3, {0, 0, 0, 0}},
        {"link ends the list early", 0, {0, 0, 0, 0}},
        {"link beyond the last block", 99, {0, 0, 0, 0}},
        {"negative link", -7, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        create();
        open();
        for (int32_t expected = 1; expected <= 3; ++expected) ASSERT_EQ(allocateStamped(IDB), expected);
        for (int32_t b : {2, 3})
        {
            void* p = cache_fetch(ws_->caches, IDB, b, 0);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(cache_release(ws_->caches, p, CACHE_FREE), 0);
        }
        close();
        ASSERT_EQ(readRecord(IDB).firstFree, 3);
        patch("1.qdx", 3 * 4096, &c.link, sizeof c.link);
        const Record before = readRecord(IDB);

        open();
        std::vector<int32_t> got;
        std::multiset<int32_t> handedOut;
        for (size_t n = 0; n < c.expected.size(); ++n)
        {
            set_error(0);
            const int32_t b = allocateStamped(IDB);
            got.push_back(b);
            if (b == 0)
                EXPECT_EQ(last_error(), kDamaged);
            else
                handedOut.insert(b);
        }
        EXPECT_EQ(got, c.expected);
        for (int32_t b : handedOut) EXPECT_EQ(handedOut.count(b), 1u) << "block " << b << " handed out twice";
        // The first block keeps its owner's stamp: nothing took it over.
        EXPECT_EQ(stampOf(IDB, 1), 1);
        close();
        if (c.expected[0] == 0)
        {
            const Record after = readRecord(IDB);
            EXPECT_EQ(after.last, before.last);
            EXPECT_EQ(after.firstFree, before.firstFree);
            EXPECT_EQ(after.freeCount, before.freeCount);
        }
    }
}

// A block on the free list that a stale reference has fetched and still
// holds is not handed out: the allocation fails with the damage code and the
// list stays as it was; once the holder lets go the block is handed out.
TEST_F(CacheDamageTest, FreeBlockStillHeldIsNotHandedOut)
{
    create();
    open();
    for (int32_t expected = 1; expected <= 2; ++expected) ASSERT_EQ(allocateStamped(IDB), expected);
    void* p = cache_fetch(ws_->caches, IDB, 2, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(cache_release(ws_->caches, p, CACHE_FREE), 0);
    void* stale = cache_fetch(ws_->caches, IDB, 2, 0);
    ASSERT_NE(stale, nullptr) << last_error();
    set_error(0);
    EXPECT_EQ(allocateStamped(IDB), 0);
    EXPECT_EQ(last_error(), kDamaged);
    ASSERT_EQ(cache_release(ws_->caches, stale, CACHE_UNPIN), 0);
    EXPECT_EQ(allocateStamped(IDB), 2);
    EXPECT_EQ(allocateStamped(IDB), 3);
    close();
    const Record r = readRecord(IDB);
    EXPECT_EQ(r.last, 3);
    EXPECT_EQ(r.freeCount, 0);
}

// A workspace of at most 8 data files: file 0, one file each for ODB, BDB,
// PDB and MDB, which leaves IDB three files of 2047 blocks. The block after
// them is refused when it is allocated, with 20003 and nothing changed; every
// block handed out before stays readable, and all of them are on the files
// after a sync, a close and an open. With and without write-back.
TEST_F(CacheDamageTest, AllocationStopsWhereTheFileSetIsFull)
{
    constexpr int32_t idbCapacity = 3 * kBlocksPerFile;
    for (const int writeBack : {1, 0})
    {
        SCOPED_TRACE(writeBack);
        reset_tuning_table();
        set_tuning_value(KVT_FILE_MAX_CREATE_COUNT, 8);
        set_tuning_value(KVT_WRITE_MODE_CACHE, writeBack);
        create();
        open();
        for (int kind : {ODB, BDB, PDB, MDB}) ASSERT_EQ(allocateStamped(kind), 1) << kind;
        ASSERT_EQ(workspace_sync(ws_), 0) << last_error();

        for (int32_t expected = 1; expected <= idbCapacity; ++expected)
            ASSERT_EQ(allocateStamped(IDB), expected) << last_error();
        for (int attempt = 0; attempt < 2; ++attempt)
        {
            set_error(0);
            int32_t block = -7;
            EXPECT_EQ(cache_allocate(ws_->caches, IDB, 0, &block), nullptr);
            EXPECT_EQ(block, -7);
            EXPECT_EQ(last_error(), kNoRoomForFile);
        }
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/8.qdx"));

        // Everything handed out before still reads back, evicted or not, and
        // the kind's free list and the other kinds go on working.
        for (int32_t b : {1, kBlocksPerFile, kBlocksPerFile + 1, idbCapacity - 1, idbCapacity})
            EXPECT_EQ(stampOf(IDB, b), b) << b;
        {
            void* p = cache_fetch(ws_->caches, IDB, 100, 0);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(cache_release(ws_->caches, p, CACHE_FREE), 0);
        }
        EXPECT_EQ(allocateStamped(IDB), 100);
        EXPECT_EQ(allocateStamped(ODB), 2);
        EXPECT_EQ(workspace_sync(ws_), 0) << last_error();
        close();

        open();
        int32_t lost = 0;
        for (int32_t b = 1; b <= idbCapacity; ++b)
            if (stampOf(IDB, b) != b) ++lost;
        EXPECT_EQ(lost, 0);
        for (int kind : {ODB, BDB, PDB, MDB}) EXPECT_EQ(stampOf(kind, 1), 1) << kind;
        EXPECT_EQ(stampOf(ODB, 2), 2);
        close();
    }
}
} // namespace
