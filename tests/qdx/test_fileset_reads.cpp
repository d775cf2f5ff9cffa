// The file set's reads that take several pieces at once: the start of file 0
// at open (one read, with the old piece-by-piece failures for a file cut
// short), runs of blocks in one read, and the best-effort preread.
#include "driver.h"
#include "error.h"
#include "fileset.h"
#include "tuning.h"

#include "kelta.h"
#include "support/QdxTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace
{
constexpr int kSentinel = 4242;
constexpr int kBlock = 4096;
constexpr int kPerFile = 2047;  // blocks per file of 4096-byte blocks and 8 MB files

Bytes pattern(uint8_t seed)
{
    Bytes b(kBlock);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

class FileSetReads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qdx::reset_tuning_table();
        qdx::set_tuning_value(qdx::KVT_BLK_SIZE, kBlock);
        qdx::set_tuning_value(qdx::KVT_FILE_MAX_SIZE, 8);
        FileDriverEntry e = qdxtest::makeFioDriver();
        ASSERT_EQ(qdx::drivers_register(&e, 1), 0);
        driver_ = qdx::driver_find("fio");
        dir_ = qdxtest::freshPath(::testing::TempDir(), "qdx_fileset_reads_");
    }

    void TearDown() override
    {
        qdx::drivers_clear();
        qdx::reset_tuning_table();
        qdxtest::removeFolder(dir_.string());
    }

    // The IDB blocks makeBlocks writes: 1, 2 and kPerFile + 1 (the first of
    // the kind's second file), holding patterns 1, 2 and 3.
    static constexpr int32_t kWritten[] = {1, 2, kPerFile + 1};

    // A workspace with the kWritten blocks.
    void makeBlocks()
    {
        qdx::FileSet* set = qdx::fileset_create(dir_.c_str(), driver_);
        ASSERT_NE(set, nullptr) << qdx::last_error();
        for (int i = 0; i < 3; ++i)
        {
            const Bytes p = pattern(static_cast<uint8_t>(i + 1));
            ASSERT_EQ(qdx::fileset_write_block(set, qdx::IDB, kWritten[i], p.data()), 0);
        }
        qdx::fileset_close(set);
    }

    // Opens the workspace through a "fio" driver whose reads go to `read`.
    qdx::FileSet* openWithRead(int (*read)(int, void*, int))
    {
        qdx::drivers_clear();
        FileDriverEntry e = qdxtest::makeFioDriver();
        e.read = read;
        EXPECT_EQ(qdx::drivers_register(&e, 1), 0);
        return qdx::fileset_open(dir_.c_str(), qdx::driver_find("fio"));
    }

    fs::path dir_;
    int driver_ = -1;
};

TEST_F(FileSetReads, FileZeroCutShortFailsAsPieceByPieceReadsDo)
{
    // Header 0..8, settings 8..76, file table 76..112: a file shorter than
    // the three together still names the first piece that is not there, or
    // the header's damage when the header is whole.
    struct Case
    {
        const char* label;
        long length;
        bool badMagic;
        int code;
    } cases[] = {
        {"inside the header", 5, false, 4},
        {"inside the settings", 50, false, 4},
        {"inside the file table", 100, false, 4},
        {"bad magic, cut inside the settings", 50, true, 20005},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir_);
        makeBlocks();
        const fs::path zero = dir_ / "0.qdx";
        if (c.badMagic)
        {
            std::fstream io(zero, std::ios::binary | std::ios::in | std::ios::out);
            io.put('\x36');
        }
        fs::resize_file(zero, static_cast<uintmax_t>(c.length));
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::fileset_open(dir_.c_str(), driver_), nullptr);
        EXPECT_EQ(qdx::last_error(), c.code);
    }
}

TEST_F(FileSetReads, RunsOfBlocksAndPrereadsReadWhatWasWritten)
{
    makeBlocks();
    qdx::FileSet* set = qdx::fileset_open(dir_.c_str(), driver_);
    ASSERT_NE(set, nullptr) << qdx::last_error();

    Bytes two(2 * kBlock);
    ASSERT_EQ(qdx::fileset_read_blocks(set, qdx::IDB, 1, 2, two.data()), 0);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + kBlock), pattern(1));
    EXPECT_EQ(Bytes(two.begin() + kBlock, two.end()), pattern(2));
    // A run across two files is refused.
    EXPECT_EQ(qdx::fileset_read_blocks(set, qdx::IDB, kPerFile, 2, two.data()), -1);
    EXPECT_EQ(qdx::last_error(), 20001);

    // Prereads never report anything, whatever they meet, and the reads
    // after them give the blocks as written.
    struct Case
    {
        const char* label;
        int kind;
        int first;
        int count;
    } cases[] = {
        {"two written blocks", qdx::IDB, 1, 2},
        {"across two files", qdx::IDB, kPerFile, 2},
        {"past the end of the last file", qdx::IDB, kPerFile + 1, 4},
        {"a kind without files", qdx::PDB, 1, 2},
        {"a single block", qdx::IDB, 1, 1},
        {"block 0", qdx::IDB, 0, 2},
        {"ending at the highest block number", qdx::IDB, std::numeric_limits<int>::max() - 1, 2},
        {"past the highest block number", qdx::IDB, std::numeric_limits<int>::max(), 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::fileset_preread(set, c.kind, c.first, c.count), 0);
        EXPECT_EQ(qdx::last_error(), kSentinel);
        Bytes one(kBlock);
        ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2, one.data()), 0);
        EXPECT_EQ(one, pattern(2));
        ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, kPerFile + 1, one.data()), 0);
        EXPECT_EQ(one, pattern(3));
    }

    // A run of one block is a run like any other, the very first block of
    // the kind included: it reads and writes that block alone.
    Bytes one(kBlock);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(kWritten[i]);
        ASSERT_EQ(qdx::fileset_read_blocks(set, qdx::IDB, kWritten[i], 1, one.data()), 0) << qdx::last_error();
        EXPECT_EQ(one, pattern(static_cast<uint8_t>(i + 1)));
    }
    const Bytes fresh = pattern(9);
    ASSERT_EQ(qdx::fileset_write_blocks(set, qdx::IDB, 1, 1, fresh.data()), 0) << qdx::last_error();
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 1, one.data()), 0);
    EXPECT_EQ(one, fresh);
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, 2, one.data()), 0);
    EXPECT_EQ(one, pattern(2));
    qdx::fileset_close(set);
}

// Blocks share a file when they fall in the same stretch of kPerFile blocks
// counted from 1; a block number below 1 lies in no file at all.
TEST_F(FileSetReads, SameFileFollowsTheStretchesOfBlocks)
{
    makeBlocks();
    qdx::FileSet* set = qdx::fileset_open(dir_.c_str(), driver_);
    ASSERT_NE(set, nullptr) << qdx::last_error();
    struct Case
    {
        int a;
        int b;
        bool same;
    } cases[] = {
        {1, 1, true},
        {1, kPerFile, true},
        {kPerFile, 1, true},
        {kPerFile, kPerFile + 1, false},
        {kPerFile + 1, 2 * kPerFile, true},
        {2 * kPerFile, 2 * kPerFile + 1, false},
        {0, 1, false},
        {1, 0, false},
        {0, 0, false},
        {-1, -2, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.a << " and " << c.b);
        EXPECT_EQ(qdx::fileset_same_file(set, c.a, c.b), c.same);
    }
    EXPECT_FALSE(qdx::fileset_same_file(nullptr, 1, 1));
    qdx::fileset_close(set);
}

// A run of blocks must lie in one file of the kind and hold a block at
// least: a write or read of any other run is refused with 20001 and touches
// nothing.
TEST_F(FileSetReads, RunsOutsideOneFileAreRefused)
{
    makeBlocks();
    qdx::FileSet* set = qdx::fileset_open(dir_.c_str(), driver_);
    ASSERT_NE(set, nullptr) << qdx::last_error();
    const uintmax_t firstFileSize = fs::file_size(dir_ / "1.qdx");
    struct Case
    {
        const char* label;
        int first;
        int count;
    } cases[] = {
        {"across two files", kPerFile, 2},
        {"no blocks", 2, 0},
        {"a negative count", 2, -1},
        {"from block 0", 0, 2},
        {"past the highest block number", std::numeric_limits<int>::max(), 2},
    };
    Bytes run(2 * kBlock, 0xEE);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::fileset_write_blocks(set, qdx::IDB, c.first, c.count, run.data()), -1);
        EXPECT_EQ(qdx::last_error(), 20001);
        qdx::set_error(kSentinel);
        EXPECT_EQ(qdx::fileset_read_blocks(set, qdx::IDB, c.first, c.count, run.data()), -1);
        EXPECT_EQ(qdx::last_error(), 20001);
        EXPECT_EQ(run, Bytes(2 * kBlock, 0xEE));
    }
    Bytes one(kBlock);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, kWritten[i], one.data()), 0);
        EXPECT_EQ(one, pattern(static_cast<uint8_t>(i + 1)));
    }
    qdx::fileset_close(set);
    EXPECT_EQ(fs::file_size(dir_ / "1.qdx"), firstFileSize);
}

// The sizes of the reads the "fio" driver of PrereadTakesOneReadForTheRun is
// asked for.
std::vector<int>& readSizes()
{
    static std::vector<int> sizes;
    return sizes;
}

int recordingRead(int fd, void* buffer, int count)
{
    readSizes().push_back(count);
    return f_read(fd, buffer, count);
}

// A preread takes a run of two to four blocks of one file in a single read,
// so a cold start finds them in memory; anything else is left to the reads
// that follow and reads nothing. The first kind (SDB, which a workspace
// open prereads) is served like any other.
TEST_F(FileSetReads, PrereadTakesOneReadForTheRun)
{
    makeBlocks();
    {
        qdx::FileSet* set = qdx::fileset_open(dir_.c_str(), driver_);
        ASSERT_NE(set, nullptr) << qdx::last_error();
        const Bytes p = pattern(9);
        for (int b = 1; b <= 3; ++b) ASSERT_EQ(qdx::fileset_write_block(set, qdx::SDB, b, p.data()), 0);
        qdx::fileset_close(set);
    }
    qdx::FileSet* set = openWithRead(recordingRead);
    ASSERT_NE(set, nullptr) << qdx::last_error();

    struct Case
    {
        const char* label;
        int kind;
        int first;
        int count;
        int bytes;  // the one read expected, 0: none
    } cases[] = {
        {"two blocks", qdx::IDB, 1, 2, 2 * kBlock},
        {"four blocks", qdx::IDB, 1, 4, 4 * kBlock},
        {"five blocks", qdx::IDB, 1, 5, 0},
        {"a single block", qdx::IDB, 1, 1, 0},
        {"across two files", qdx::IDB, kPerFile, 2, 0},
        {"three blocks of the first kind", qdx::SDB, 1, 3, 3 * kBlock},
        {"a kind past the last", qdx::BLOCK_KIND_COUNT, 1, 2, 0},
        {"a negative kind", -1, 1, 2, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        readSizes().clear();
        EXPECT_EQ(qdx::fileset_preread(set, c.kind, c.first, c.count), 0);
        if (c.bytes == 0)
            EXPECT_TRUE(readSizes().empty());
        else
            EXPECT_EQ(readSizes(), std::vector<int>{c.bytes});
    }
    qdx::fileset_close(set);
}

// Fails the two reads an open makes to take the start of file 0 at once (the
// head of the file, then the control area), as a device that cannot serve
// them would; every other read goes through.
int wholeControlFailingRead(int fd, void* buffer, int count)
{
    if (count == qdx::kFileZeroHead || count == 112) return 0;  // 112: header, settings and file table
    return f_read(fd, buffer, count);
}

// An open whose one read of the control area fails reads it piece by piece
// and finds the same workspace.
TEST_F(FileSetReads, ControlAreaReadPieceByPieceGivesTheSameWorkspace)
{
    makeBlocks();
    qdx::FileSet* set = openWithRead(wholeControlFailingRead);
    ASSERT_NE(set, nullptr) << qdx::last_error();
    EXPECT_EQ(qdx::fileset_block_size(set), kBlock);
    EXPECT_EQ(qdx::fileset_blocks_per_file(set), kPerFile);
    EXPECT_EQ(qdx::fileset_file_count(set), 3);
    EXPECT_EQ(qdx::fileset_kind_file_count(set, qdx::IDB), 2);
    EXPECT_EQ(std::string(qdx::fileset_name(set)), dir_.filename().string().substr(0, 31));
    Bytes one(kBlock);
    ASSERT_EQ(qdx::fileset_read_block(set, qdx::IDB, kPerFile + 1, one.data()), 0);
    EXPECT_EQ(one, pattern(3));
    qdx::fileset_close(set);
}
} // namespace
